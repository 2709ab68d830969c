// Timed averages: the statistics of the oldest window and how the two
// windows take turns.  Time is moved on by shifting the windows' expiry
// times back, so the tests do not sleep; the real clock only adds the
// microseconds the test itself takes.
#include "util/osdep.h"

#include "util/timed-average.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t MS = 1000000;
constexpr uint64_t PERIOD = 1000 * MS; // one second requested

void advance(TimedAverage *ta, int64_t ns)
{
    for (TimedAverageWindow &w : ta->windows) {
        w.expiration -= ns;
    }
}

TEST(TimedAverage, EmptyWindowsReportZeroes)
{
    TimedAverage ta;
    timed_average_init(&ta, ZYVA_CLOCK_REALTIME, PERIOD);
    EXPECT_EQ(ta.period, PERIOD * 4 / 3);
    EXPECT_EQ(timed_average_min(&ta), 0u);
    EXPECT_EQ(timed_average_max(&ta), 0u);
    EXPECT_EQ(timed_average_avg(&ta), 0u);
    EXPECT_EQ(timed_average_sum(&ta, nullptr), 0u);
}

TEST(TimedAverage, StatisticsOfTheValuesAccounted)
{
    TimedAverage ta;
    timed_average_init(&ta, ZYVA_CLOCK_REALTIME, PERIOD);
    for (uint64_t v : {7, 3, 12, 5}) {
        timed_average_account(&ta, v);
    }
    EXPECT_EQ(timed_average_min(&ta), 3u);
    EXPECT_EQ(timed_average_max(&ta), 12u);
    EXPECT_EQ(timed_average_avg(&ta), 27u / 4); // integer division
    EXPECT_EQ(timed_average_sum(&ta, nullptr), 27u);
}

TEST(TimedAverage, TheOldestWindowIsReadAndExpiredWindowsStartOver)
{
    TimedAverage ta;
    timed_average_init(&ta, ZYVA_CLOCK_REALTIME, PERIOD);
    const int64_t period = int64_t(ta.period);
    // The first window is half a period old from the start.
    uint64_t elapsed = 0;
    timed_average_sum(&ta, &elapsed);
    EXPECT_NEAR(double(elapsed), double(period / 2), 50.0 * MS);

    timed_average_account(&ta, 10);
    // Past the first window's end: it starts over, the second is read.
    advance(&ta, period / 2 + 10 * MS);
    EXPECT_EQ(timed_average_max(&ta), 10u);
    EXPECT_EQ(ta.current, 1u);
    timed_average_account(&ta, 20);
    EXPECT_EQ(timed_average_avg(&ta), 15u);
    timed_average_sum(&ta, &elapsed);
    EXPECT_NEAR(double(elapsed), double(period / 2 + 10 * MS), 50.0 * MS);

    // Past the second window's end: the first, which saw only 20, is read.
    advance(&ta, period / 2);
    EXPECT_EQ(ta.current, 1u); // not re-read yet
    EXPECT_EQ(timed_average_min(&ta), 20u);
    EXPECT_EQ(ta.current, 0u);
    EXPECT_EQ(timed_average_sum(&ta, nullptr), 20u);
}

TEST(TimedAverage, LongGapsKeepTheWindowsPhase)
{
    TimedAverage ta;
    timed_average_init(&ta, ZYVA_CLOCK_REALTIME, PERIOD);
    const int64_t period = int64_t(ta.period);
    timed_average_account(&ta, 99);
    int64_t before[2] = {ta.windows[0].expiration, ta.windows[1].expiration};
    advance(&ta, 7 * period + period / 4);
    EXPECT_EQ(timed_average_max(&ta), 0u);
    for (int i = 0; i < 2; i++) {
        int64_t shifted = before[i] - (7 * period + period / 4);
        EXPECT_EQ((ta.windows[i].expiration - shifted) % period, 0) << "window " << i;
    }
    // Still half a period apart, the older one read.
    int64_t gap = ta.windows[1 - ta.current].expiration - ta.windows[ta.current].expiration;
    EXPECT_EQ(gap, period - period / 2);
}

TEST(TimedAverageDeathTest, AZeroPeriodIsRefused)
{
    TimedAverage ta;
    EXPECT_DEATH(timed_average_init(&ta, ZYVA_CLOCK_REALTIME, 0), "period > 0");
}

} // namespace
