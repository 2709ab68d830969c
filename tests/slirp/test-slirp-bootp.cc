#include "slirp-fixture.h"
