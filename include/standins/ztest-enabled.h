// Whether the test-protocol accelerator runs the machine.
//
// Stand-in until the accelerators land: it never does.
#pragma once

#include "util/osdep.h"

bool ztest_enabled();
