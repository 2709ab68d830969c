// A rate limiter over time slices: each slice may dispatch a quota of
// units; whoever goes over waits until the slice that the excess reaches
// has ended.
#pragma once

#include "util/osdep.h"

#include <algorithm>

#include "util/timer.h"

struct RateLimiter {
    int64_t slice_quota;
    int64_t slice_ns;
    int64_t slice_start_time;
    int64_t slice_end_time;
    int64_t dispatched;
};

// The delay in nanoseconds before more may be sent after n units, 0 when
// none; the realtime clock's now.
inline int64_t ratelimit_calculate_delay_at(RateLimiter *limit, uint64_t n, int64_t now)
{
    if (limit->slice_end_time < now) {
        // Previous, possibly extended, slice finished; reset the accounting.
        limit->slice_start_time = now;
        limit->slice_end_time = now + limit->slice_ns;
        limit->dispatched = 0;
    }
    limit->dispatched += int64_t(n);
    if (limit->dispatched < limit->slice_quota) {
        return 0;
    }
    limit->slice_end_time =
        limit->slice_start_time +
        int64_t(double(limit->slice_ns) * (double(limit->dispatched) / double(limit->slice_quota)));
    return limit->slice_end_time - now;
}

inline int64_t ratelimit_calculate_delay(RateLimiter *limit, uint64_t n)
{
    return ratelimit_calculate_delay_at(limit, n, zyva_clock_get_ns(ZYVA_CLOCK_REALTIME));
}

// speed is in units per second.
inline void ratelimit_set_speed(RateLimiter *limit, uint64_t speed, uint64_t slice_ns)
{
    limit->slice_ns = int64_t(slice_ns);
    limit->slice_quota =
        std::max<int64_t>(int64_t(double(speed) * (double(slice_ns) / 1000000000.0)), 1);
}
