// Timed averages over two overlapping windows.
#include "util/osdep.h"

#include <cassert>

#include "util/timed-average.h"

namespace {

void window_reset(TimedAverageWindow *w)
{
    w->min = UINT64_MAX;
    w->max = 0;
    w->sum = 0;
    w->count = 0;
}

// Restarts an expired window one period on, keeping its phase even when
// several periods went by unseen.
void update_expiration(TimedAverageWindow *w, int64_t now, int64_t period)
{
    int64_t elapsed = (now - w->expiration) % period;
    w->expiration = now + period - elapsed;
}

void check_expirations(TimedAverage *ta, int64_t now)
{
    int64_t period = int64_t(ta->period);
    assert(period > 0);
    for (TimedAverageWindow &w : ta->windows) {
        if (w.expiration <= now) {
            window_reset(&w);
            update_expiration(&w, now, period);
        }
    }
    // The window that expires first is the oldest; the second on a tie.
    ta->current = ta->windows[0].expiration < ta->windows[1].expiration ? 0 : 1;
}

TimedAverageWindow *current_window(TimedAverage *ta)
{
    check_expirations(ta, zyva_clock_get_ns(ta->clock_type));
    return &ta->windows[ta->current];
}

} // namespace

void timed_average_init(TimedAverage *ta, ClockType clock_type, uint64_t period)
{
    int64_t now = zyva_clock_get_ns(clock_type);

    // Every later check divides by the period.
    assert(period > 0);
    ta->period = period * 4 / 3;
    ta->clock_type = clock_type;
    for (TimedAverageWindow &w : ta->windows) {
        window_reset(&w);
    }
    // The second window starts half a period after the first.
    ta->windows[0].expiration = now + int64_t(ta->period / 2);
    ta->windows[1].expiration = now + int64_t(ta->period);
    ta->current = 0;
}

void timed_average_account(TimedAverage *ta, uint64_t value)
{
    check_expirations(ta, zyva_clock_get_ns(ta->clock_type));
    for (TimedAverageWindow &w : ta->windows) {
        w.count++;
        w.sum += value;
        if (value < w.min) {
            w.min = value;
        }
        if (value > w.max) {
            w.max = value;
        }
    }
}

uint64_t timed_average_min(TimedAverage *ta)
{
    TimedAverageWindow *w = current_window(ta);
    return w->count ? w->min : 0;
}

uint64_t timed_average_max(TimedAverage *ta)
{
    return current_window(ta)->max;
}

uint64_t timed_average_avg(TimedAverage *ta)
{
    TimedAverageWindow *w = current_window(ta);
    return w->count ? w->sum / w->count : 0;
}

uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed)
{
    int64_t now = zyva_clock_get_ns(ta->clock_type);
    check_expirations(ta, now);
    TimedAverageWindow *w = &ta->windows[ta->current];
    if (elapsed) {
        *elapsed = uint64_t(int64_t(ta->period) - (w->expiration - now));
    }
    return w->sum;
}
