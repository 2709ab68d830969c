// The test-protocol accelerator's in-use flag until the accelerators land.
#include "util/osdep.h"

#include "standins/ztest-enabled.h"

bool ztest_enabled()
{
    return false;
}
