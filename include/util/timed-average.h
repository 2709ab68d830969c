// Minimum, maximum, sum and average of the values seen during a recent
// window of time, for latency statistics.
//
// Two windows of period × 4 / 3 run half a period apart; values go into
// both and are read from the older one, which has seen between 2/3 and 4/3
// of the requested period.  No locking: callers serialise every use.
#pragma once

#include "util/osdep.h"

#include "util/timer.h"

struct TimedAverageWindow {
    // All ones while empty.
    uint64_t min;
    uint64_t max;
    uint64_t sum;
    uint64_t count;
    // Nanoseconds of the clock at which the window starts over.
    int64_t expiration;
};

struct TimedAverage {
    // Nanoseconds: the requested period × 4 / 3.
    uint64_t period;
    TimedAverageWindow windows[2];
    // Index of the oldest window, the one read.
    uint32_t current;
    ClockType clock_type;
};

// period is in nanoseconds and must not be 0.
void timed_average_init(TimedAverage *ta, ClockType clock_type, uint64_t period);
void timed_average_account(TimedAverage *ta, uint64_t value);
// Of the oldest window: 0 while it is empty.
uint64_t timed_average_min(TimedAverage *ta);
uint64_t timed_average_max(TimedAverage *ta);
// Sum / count by integer division, or 0.
uint64_t timed_average_avg(TimedAverage *ta);
// The oldest window's sum; *elapsed (when given) the nanoseconds since that
// window started.
uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed);
