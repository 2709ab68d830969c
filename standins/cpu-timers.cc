// The guest clocks and instruction counting, until CPU execution exists:
// there are no vCPUs, the virtual CPU clock follows the host's monotonic
// clock, and instruction counting is off unless a test turns it on.
#include "util/osdep.h"

#include <ctime>

#include "sysemu/cpu-timers.h"
#include "util/main-loop.h"

std::atomic<int> use_icount{0};

int64_t cpu_get_clock()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t icount_get()
{
    return cpu_get_clock();
}

void start_warp_timer()
{
    // Warping only matters to idle vCPUs, and there are none.
}

void zyva_timer_notify_cb(void *opaque, ClockType type)
{
    // Under instruction counting a virtual-clock change would kick a vCPU;
    // with no vCPU there is nobody to kick.
    if (!use_icount.load() || type != ZYVA_CLOCK_VIRTUAL) {
        zyva_notify_event();
    }
}
