// Main-loop passes for tests that run both ends of a migration on the
// test's own thread.
#pragma once

#include "util/osdep.h"

#include "util/main-loop.h"
#include "util/timer.h"

constexpr int64_t PUMP_WAIT_MS = 60000;

// Runs the main loop until pred holds, at most PUMP_WAIT_MS; false if it
// never does.  The passes do not block: a wait with nothing to wake it
// would not see the deadline.
template <typename Pred> bool pump_until(Pred pred)
{
    const int64_t deadline = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + PUMP_WAIT_MS;
    while (!pred()) {
        if (zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) > deadline) {
            return false;
        }
        main_loop_wait(true);
        g_usleep(1000);
    }
    return true;
}
