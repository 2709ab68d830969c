// The host unit shortcut's settings.
#include "util/osdep.h"

#include "softfloat-host.h"

bool softfloat_host_unit_disabled = false;

// Read once at start-up; an operation that runs before this is set takes the
// software path for binary64 products, quotients and roots.
const bool softfloat_host::kHostFma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
}();
