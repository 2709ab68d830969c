// The name table of an enumeration: value texts indexed by value.
#pragma once

#include "zapi/util.h"
