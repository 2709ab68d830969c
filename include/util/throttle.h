// I/O throttling with leaky buckets.
//
// Six buckets limit bytes and operations per second, for reads and writes
// together (total), reads alone and writes alone.  Each bucket has an
// average rate and optionally a burst rate that may be kept up for a number
// of seconds.  The caller asks throttle_schedule_timer before issuing a
// request; when it must wait, the read or write timer is armed for the
// moment the buckets have leaked enough, and the request is issued from the
// timer's callback.  Whatever is issued is accounted with throttle_account.
//
// No locking here: callers serialise every use of a state and its timers.
// The timer callbacks run in the event-loop context the timers were
// created on.
#pragma once

#include "util/osdep.h"

#include "util/timer.h"

struct AioContext;
struct Error;
struct ThrottleLimits;

// Indexes into ThrottleConfig::buckets.
enum BucketType : int32_t {
    THROTTLE_BPS_TOTAL = 0,
    THROTTLE_BPS_READ = 1,
    THROTTLE_BPS_WRITE = 2,
    THROTTLE_OPS_TOTAL = 3,
    THROTTLE_OPS_READ = 4,
    THROTTLE_OPS_WRITE = 5,
    BUCKETS_COUNT = 6,
};

// The largest average or burst rate, and the largest burst rate × burst
// length.
inline constexpr uint64_t THROTTLE_VALUE_MAX = UINT64_C(1000000000000000);

struct ThrottleBucket {
    // Units per second; 0: this bucket does not limit.
    uint64_t avg;
    // Burst rate in units per second; 0: no burst rate.
    uint64_t max;
    // Units accounted and not yet leaked at avg.
    double level;
    // The same at max; kept only when burst_length > 1.
    double burst_level;
    // Seconds for which max may be kept up; 1 by default.
    uint64_t burst_length;
};

struct ThrottleConfig {
    ThrottleBucket buckets[BUCKETS_COUNT];
    // Bytes per operation; 0: every request is one operation.
    uint64_t op_size;
};

struct ThrottleState {
    ThrottleConfig cfg;
    // Nanoseconds of the clock at the last leak.
    int64_t previous_leak;
};

struct ThrottleTimers {
    // Index 0 for reads, 1 for writes.
    Timer *timers[2];
    ClockType clock_type;
    ZyvaTimerCB *read_timer_cb;
    ZyvaTimerCB *write_timer_cb;
    void *timer_opaque;
};

void throttle_init(ThrottleState *ts);
// All zero, every burst_length 1.
void throttle_config_init(ThrottleConfig *cfg);

// The timers live on ctx's timer list of clock_type.
void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context, ClockType clock_type,
                          ZyvaTimerCB *read_timer_cb, ZyvaTimerCB *write_timer_cb,
                          void *timer_opaque);
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context);
// Both disarm and free the timers, which must exist.
void throttle_timers_detach_aio_context(ThrottleTimers *tt);
void throttle_timers_destroy(ThrottleTimers *tt);
bool throttle_timers_are_initialized(const ThrottleTimers *tt);

bool throttle_enabled(const ThrottleConfig *cfg);
bool throttle_is_valid(const ThrottleConfig *cfg, Error **errp);

// Takes a copy of cfg with empty buckets; leaking starts at the clock's
// current time.
void throttle_config(ThrottleState *ts, ClockType clock_type, const ThrottleConfig *cfg);
void throttle_config_copy(const ThrottleState *ts, ThrottleConfig *cfg);

// True when a request of that side must wait; the side's timer is then
// armed (once: an armed timer is left alone).
bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt, bool is_write);
// Adds an issued request of size bytes to the buckets of its side.
void throttle_account(ThrottleState *ts, bool is_write, uint64_t size);

// Every limit given in the record overwrites its field; the result is
// validated.  On failure the fields set so far stay set.
void throttle_limits_to_config(const ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp);
// Fills every member and marks it present.
void throttle_config_to_limits(const ThrottleConfig *cfg, ThrottleLimits *var);

// The arithmetic behind throttle_schedule_timer, for callers that keep
// their own time.
//
// Leaks every bucket for the time since the previous leak; a clock that
// has not moved forward leaks nothing.
void throttle_leak(ThrottleState *ts, int64_t now);
void throttle_leak_bucket(ThrottleBucket *bkt, int64_t delta_ns);
// Nanoseconds until the bucket lets a request through; 0: none.
int64_t throttle_compute_wait(const ThrottleBucket *bkt);
// The longest wait of the four buckets of a side.
int64_t throttle_compute_wait_for(const ThrottleState *ts, bool is_write);
