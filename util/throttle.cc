// I/O throttling with leaky buckets.
//
// A bucket's level rises by what is accounted and leaks at its average
// rate; a request waits while the level is above the bucket's size.  With
// a burst rate the bucket is max × burst_length deep, so bursts at up to
// max pass until it fills, and a second level leaking at max keeps bursts
// from exceeding max itself.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <iterator>

#include "block/aio.h"
#include "util/error.h"
#include "util/throttle.h"
#include "zapi-gen/zapi-types-block-core.h"

namespace {

constexpr double NANOSECONDS_PER_SECOND = 1000000000.0;

// The buckets a request of each side fills and waits on.
constexpr BucketType side_buckets[2][4] = {
    {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_READ, THROTTLE_OPS_READ},
    {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_WRITE, THROTTLE_OPS_WRITE},
};

// Where each bucket's limits sit in the schema record, in bucket order.
struct LimitMembers {
    bool ThrottleLimits::*has_avg;
    int64_t ThrottleLimits::*avg;
    bool ThrottleLimits::*has_max;
    int64_t ThrottleLimits::*max;
    bool ThrottleLimits::*has_length;
    int64_t ThrottleLimits::*length;
    const char *length_name;
};

// Pastes the field name into the six member pointers and joins the name with its suffix, so
// bps_total yields has_bps_total_max_length and the text "bps-total-max-length". The order must
// follow the fields of LimitMembers.
#define LIMIT_MEMBERS(field, name)                                                                 \
    {                                                                                              \
        &ThrottleLimits::has_##field, &ThrottleLimits::field, &ThrottleLimits::has_##field##_max,  \
            &ThrottleLimits::field##_max, &ThrottleLimits::has_##field##_max_length,               \
            &ThrottleLimits::field##_max_length, name "-max-length"                                \
    }

// Rows are picked by bucket number, so their order must match the values of BucketType. A swapped
// row would still compile but would apply one bucket's limits to another.
constexpr LimitMembers limit_members[BUCKETS_COUNT] = {
    LIMIT_MEMBERS(bps_total, "bps-total"), LIMIT_MEMBERS(bps_read, "bps-read"),
    LIMIT_MEMBERS(bps_write, "bps-write"), LIMIT_MEMBERS(iops_total, "iops-total"),
    LIMIT_MEMBERS(iops_read, "iops-read"), LIMIT_MEMBERS(iops_write, "iops-write"),
};

#undef LIMIT_MEMBERS

// Gives the nanoseconds until `extra` units have leaked away at `limit` units per second: 50 units
// over at a limit of 100 give 500,000,000 ns. The limit must not be zero, which
// throttle_compute_wait() ensures before each call. The cast drops fractions of a nanosecond.
int64_t wait_for_extra(uint64_t limit, double extra)
{
    return int64_t(NANOSECONDS_PER_SECOND * extra / double(limit));
}

// The burst level is fed only when the burst length exceeds 1, the same condition under which it
// is leaked and checked. The three places must agree, or the level would grow without draining.
void add_to_bucket(ThrottleBucket *bkt, double units)
{
    bkt->level += units;
    if (bkt->burst_length > 1) {
        bkt->burst_level += units;
    }
}

// Disarms, frees and then clears the timer, so that throttle_timers_are_initialized() reports
// false afterwards. The timer must exist, so destroying it twice trips the assertion.
void throttle_timer_destroy(Timer **timer)
{
    assert(*timer != NULL);
    timer_del(*timer);
    timer_free(*timer);
    *timer = nullptr;
}

} // namespace

// Drains both levels for the elapsed time. With avg 100 and 250 ms gone, 25 units leak: a level of
// 40 drops to 15, and a level of 10 stops at 0. The floor at zero keeps idle time from building up
// credit beyond the bucket's size.
void throttle_leak_bucket(ThrottleBucket *bkt, int64_t delta_ns)
{
    // The product is taken in floating point, since a large rate times a nanosecond count could
    // overflow 64-bit integers.
    double leak = double(bkt->avg) * double(delta_ns) / NANOSECONDS_PER_SECOND;
    bkt->level = std::max(bkt->level - leak, 0.0);
    if (bkt->burst_length > 1) {
        leak = double(bkt->max) * double(delta_ns) / NANOSECONDS_PER_SECOND;
        bkt->burst_level = std::max(bkt->burst_level - leak, 0.0);
    }
}

void throttle_leak(ThrottleState *ts, int64_t now)
{
    int64_t delta_ns = now - ts->previous_leak;
    // The timestamp moves even when the clock stood still or went back, so the next leak is
    // measured from the latest reading. A negative interval must not reach the buckets, as it
    // would raise their levels.
    ts->previous_leak = now;
    if (delta_ns <= 0) {
        return;
    }
    for (ThrottleBucket &bkt : ts->cfg.buckets) {
        throttle_leak_bucket(&bkt, delta_ns);
    }
}

// Works on the levels as they stand, so throttle_leak() has to run first for the result to reflect
// the current time. With avg 100 and no max the bucket holds 10 units, so a level of 35 is 25 over
// and waits 250,000,000 ns.
int64_t throttle_compute_wait(const ThrottleBucket *bkt)
{
    // An average of zero means the bucket sets no limit; returning here also keeps the zero out of
    // the division in wait_for_extra().
    if (!bkt->avg) {
        return 0;
    }
    double bucket_size, burst_bucket_size;
    if (!bkt->max) {
        // A tenth of a second of the average, so short bursts pass.
        bucket_size = double(bkt->avg) / 10;
        burst_bucket_size = 0;
    } else {
        // Validated: the product stays within THROTTLE_VALUE_MAX.
        bucket_size = double(bkt->max * bkt->burst_length);
        // The burst level has a tenth of a second of max as its slack. With avg 100, max 1000 and
        // length 5 the main bucket holds 5000 units and the burst bucket 100, so a burst level of
        // 300 waits 200,000,000 ns even while the main level fits.
        burst_bucket_size = double(bkt->max) / 10;
    }

    double extra = bkt->level - bucket_size;
    if (extra > 0) {
        return wait_for_extra(bkt->avg, extra);
    }
    // Reached only when the average level fits. A max with a burst length of 1 has no second
    // level: the main bucket is then simply max units deep.
    if (bkt->burst_length > 1) {
        assert(bkt->max > 0);
        extra = bkt->burst_level - burst_bucket_size;
        if (extra > 0) {
            return wait_for_extra(bkt->max, extra);
        }
    }
    return 0;
}

// A request has to satisfy the total buckets and those of its own side, so the longest of the four
// waits decides. `is_write` serves as the row index: false is read, true is write.
int64_t throttle_compute_wait_for(const ThrottleState *ts, bool is_write)
{
    int64_t max_wait = 0;
    for (BucketType index : side_buckets[is_write]) {
        max_wait = std::max(max_wait, throttle_compute_wait(&ts->cfg.buckets[index]));
    }
    return max_wait;
}

void throttle_init(ThrottleState *ts)
{
    // Clears the levels and the timestamp too; with every average at zero the state throttles
    // nothing until throttle_config() installs limits.
    memset(ts, 0, sizeof(*ts));
    throttle_config_init(&ts->cfg);
}

// A burst length of 1 is the neutral value. Leaving it at zero would make throttle_is_valid()
// refuse the configuration.
void throttle_config_init(ThrottleConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    for (ThrottleBucket &bkt : cfg->buckets) {
        bkt.burst_length = 1;
    }
}

// Builds both timers from the clock, callbacks and opaque pointer saved in `tt`, so moving to
// another context takes a detach followed by this call. Existing timers must be detached first, as
// their pointers are overwritten here. Slot 0 is the read side and slot 1 the write side, matching
// the `is_write` index used when scheduling.
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context)
{
    tt->timers[0] =
        aio_timer_new(new_context, tt->clock_type, SCALE_NS, tt->read_timer_cb, tt->timer_opaque);
    tt->timers[1] =
        aio_timer_new(new_context, tt->clock_type, SCALE_NS, tt->write_timer_cb, tt->timer_opaque);
}

void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context, ClockType clock_type,
                          ZyvaTimerCB *read_timer_cb, ZyvaTimerCB *write_timer_cb,
                          void *timer_opaque)
{
    memset(tt, 0, sizeof(*tt));
    tt->clock_type = clock_type;
    tt->read_timer_cb = read_timer_cb;
    tt->write_timer_cb = write_timer_cb;
    tt->timer_opaque = timer_opaque;
    // Comes last because the timers are created from the fields stored just above.
    throttle_timers_attach_aio_context(tt, aio_context);
}

// Removes the timers but keeps the clock, callbacks and opaque pointer, which is what lets
// throttle_timers_attach_aio_context() build them again.
void throttle_timers_detach_aio_context(ThrottleTimers *tt)
{
    for (Timer *&timer : tt->timers) {
        throttle_timer_destroy(&timer);
    }
}

void throttle_timers_destroy(ThrottleTimers *tt)
{
    throttle_timers_detach_aio_context(tt);
}

bool throttle_timers_are_initialized(const ThrottleTimers *tt)
{
    // Looking at one slot is enough, because attaching and detaching handle both timers together.
    return tt->timers[0] != nullptr;
}

// Looking at the averages is enough for a valid configuration, since throttle_is_valid() refuses a
// max without an average.
bool throttle_enabled(const ThrottleConfig *cfg)
{
    return std::any_of(std::begin(cfg->buckets), std::end(cfg->buckets),
                       [](const ThrottleBucket &bkt) { return bkt.avg > 0; });
}

// Checks that a configuration is usable before the wait arithmetic relies on it, and reports the
// first failure through `errp`. A total limit excludes a read or write limit of the same kind, but
// a bps total may stand beside an iops read limit.
bool throttle_is_valid(const ThrottleConfig *cfg, Error **errp)
{
    const ThrottleBucket *b = cfg->buckets;
    bool bps_flag =
        b[THROTTLE_BPS_TOTAL].avg && (b[THROTTLE_BPS_READ].avg || b[THROTTLE_BPS_WRITE].avg);
    bool ops_flag =
        b[THROTTLE_OPS_TOTAL].avg && (b[THROTTLE_OPS_READ].avg || b[THROTTLE_OPS_WRITE].avg);
    bool bps_max_flag =
        b[THROTTLE_BPS_TOTAL].max && (b[THROTTLE_BPS_READ].max || b[THROTTLE_BPS_WRITE].max);
    bool ops_max_flag =
        b[THROTTLE_OPS_TOTAL].max && (b[THROTTLE_OPS_READ].max || b[THROTTLE_OPS_WRITE].max);
    if (bps_flag || ops_flag || bps_max_flag || ops_max_flag) {
        error_set_generic(errp, "bps/iops/max total values and read/write values"
                                " cannot be used at the same time");
        return false;
    }

    if (cfg->op_size && !b[THROTTLE_OPS_TOTAL].avg && !b[THROTTLE_OPS_READ].avg &&
        !b[THROTTLE_OPS_WRITE].avg) {
        error_set_generic(errp, "iops size requires an iops value to be set");
        return false;
    }

    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const ThrottleBucket *bkt = &b[i];
        if (bkt->avg > THROTTLE_VALUE_MAX || bkt->max > THROTTLE_VALUE_MAX) {
            error_set_generic(errp, "bps/iops/max values must be within [0, %lld]",
                              (long long)THROTTLE_VALUE_MAX);
            return false;
        }
        if (!bkt->burst_length) {
            error_set_generic(errp, "the burst length cannot be 0");
            return false;
        }
        if (bkt->burst_length > 1 && !bkt->max) {
            error_set_generic(errp, "burst length set without burst rate");
            return false;
        }
        // Dividing instead of multiplying keeps the test itself from overflowing; the `bkt->max`
        // check before it guards against division by zero.
        if (bkt->max && bkt->burst_length > THROTTLE_VALUE_MAX / bkt->max) {
            error_set_generic(errp, "burst length too high for this burst rate");
            return false;
        }
        if (bkt->max && !bkt->avg) {
            error_set_generic(errp, "bps_max/iops_max require corresponding bps/iops values");
            return false;
        }
        if (bkt->max && bkt->max < bkt->avg) {
            error_set_generic(errp, "bps_max/iops_max cannot be lower than bps/iops");
            return false;
        }
    }
    return true;
}

// Installs a configuration with empty buckets, whatever levels `cfg` carried. The clock should be
// the one the timers use, because throttle_schedule_timer() subtracts this timestamp from its own
// reading.
void throttle_config(ThrottleState *ts, ClockType clock_type, const ThrottleConfig *cfg)
{
    ts->cfg = *cfg;
    for (ThrottleBucket &bkt : ts->cfg.buckets) {
        bkt.level = 0;
        bkt.burst_level = 0;
    }
    ts->previous_leak = zyva_clock_get_ns(clock_type);
}

void throttle_config_copy(const ThrottleState *ts, ThrottleConfig *cfg)
{
    *cfg = ts->cfg;
}

// Returns false when a request of this side may go ahead now, and true when it has to wait for the
// side's timer. Nothing is charged here; the buckets fill only through throttle_account().
bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt, bool is_write)
{
    int64_t now = zyva_clock_get_ns(tt->clock_type);
    // Leaking comes first, or the wait would be computed from stale levels and come out too long.
    throttle_leak(ts, now);
    int64_t wait = throttle_compute_wait_for(ts, is_write);
    if (!wait) {
        return false;
    }
    // An armed timer already wakes the waiters of this side.
    if (timer_pending(tt->timers[is_write])) {
        return true;
    }
    // The timer takes an absolute deadline, so the wait is added to the same clock reading that
    // the leak used.
    timer_mod(tt->timers[is_write], now + wait);
    return true;
}

void throttle_account(ThrottleState *ts, bool is_write, uint64_t size)
{
    // A request larger than the operation size counts as several.
    double units = 1.0;
    // With an operation size of 4096, a request of 10240 bytes costs 2.5 operations, while one of
    // 512 bytes still costs 1. An operation size of zero turns this scaling off.
    if (ts->cfg.op_size && size > ts->cfg.op_size) {
        units = double(size) / double(ts->cfg.op_size);
    }
    // The row alternates between bps and ops buckets: positions 0 and 2 take bytes, positions 1
    // and 3 take operations.
    const BucketType *buckets = side_buckets[is_write];
    add_to_bucket(&ts->cfg.buckets[buckets[0]], double(size));
    add_to_bucket(&ts->cfg.buckets[buckets[2]], double(size));
    add_to_bucket(&ts->cfg.buckets[buckets[1]], units);
    add_to_bucket(&ts->cfg.buckets[buckets[3]], units);
}

// Overlays the limits present in `arg` on `cfg`, leaving absent ones as they were, so `cfg` must
// already be initialized or hold the settings to be changed. It is modified in place before
// validation, so after an error its contents should not be installed.
void throttle_limits_to_config(const ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp)
{
    ThrottleBucket *b = cfg->buckets;
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        if (arg->*limit_members[i].has_avg) {
            b[i].avg = uint64_t(arg->*limit_members[i].avg);
        }
    }
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        if (arg->*limit_members[i].has_max) {
            b[i].max = uint64_t(arg->*limit_members[i].max);
        }
    }
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        if (!(arg->*limit_members[i].has_length)) {
            continue;
        }
        int64_t length = arg->*limit_members[i].length;
        // Checked on the signed 64-bit value, before the conversion for the bucket could hide an
        // oversized length.
        if (length > int64_t(UINT_MAX)) {
            error_set_generic(errp, "%s value must be in the range [0, %u]",
                              limit_members[i].length_name, UINT_MAX);
            return;
        }
        b[i].burst_length = uint64_t(length);
    }
    if (arg->has_iops_size) {
        cfg->op_size = uint64_t(arg->iops_size);
    }
    throttle_is_valid(cfg, errp);
}

// Marks every limit as present, including zeros, so feeding the result back through
// throttle_limits_to_config() overwrites each field rather than keeping old values.
void throttle_config_to_limits(const ThrottleConfig *cfg, ThrottleLimits *var)
{
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const LimitMembers &m = limit_members[i];
        var->*m.avg = int64_t(cfg->buckets[i].avg);
        var->*m.max = int64_t(cfg->buckets[i].max);
        var->*m.length = int64_t(cfg->buckets[i].burst_length);
        var->*m.has_avg = var->*m.has_max = var->*m.has_length = true;
    }
    var->iops_size = int64_t(cfg->op_size);
    var->has_iops_size = true;
}
