// The stack's clock, alone in its file so that tests can replace it.
#include "util/osdep.h"

#include "slirp/slirp.h"
#include "util/timer.h"

uint32_t slirp_clock_ms()
{
    return uint32_t(zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) / SCALE_MS);
}
