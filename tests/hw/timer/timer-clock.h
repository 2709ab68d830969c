// The virtual clock of the timer and clock tests: the ztest accelerator
// owns it, so it moves only when a test warps it, running the timers that
// fall due on the way.  The main loop (whose timer lists the devices use)
// is made with it.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>

#include "hw/boards.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/ztest.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"

// The accelerator and its virtual clock alone, for a program that made
// its main loop already.
inline void ztest_clock_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the whole run: the accelerator hangs off it.
        static Machine *m = g_new0(Machine, 1);
        AccelClass *ac = accel_find("ztest");
        ASSERT_NE(ac, nullptr);
        ASSERT_EQ(accel_init_machine(ac, m), 0);
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    });
    ASSERT_TRUE(ztest_enabled());
}

inline void timer_clock_init()
{
    static std::once_flag once;
    std::call_once(once, [] { zyva_init_main_loop(&error_abort); });
    ztest_clock_init();
}

inline int64_t vclock()
{
    return zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
}

// Moves the virtual clock to dest (never back).
inline void warp_to(int64_t dest)
{
    ztest_clock_warp(dest);
}
