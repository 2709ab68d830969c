// placeholder: being written
#include "util/osdep.h"
