// The virtual clock of the device tests in this directory: the ztest
// accelerator owns it, so a test moves it exactly and runs the timers that
// fall due on the way.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include "hw/boards.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/ztest.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"

inline void uart_clock_init()
{
    static Machine *ms = [] {
        zyva_init_main_loop(&error_abort);
        auto *m = g_new0(Machine, 1);
        AccelClass *ac = accel_find("ztest");
        EXPECT_NE(ac, nullptr);
        EXPECT_EQ(accel_init_machine(ac, m), 0);
        return m;
    }();
    ASSERT_NE(ms->accelerator, nullptr);
    ASSERT_TRUE(ztest_enabled());
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
}

inline void uart_clock_step(int64_t ns)
{
    ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + ns);
}
