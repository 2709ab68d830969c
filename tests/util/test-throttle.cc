// I/O throttling: configuration checks, the leaky-bucket arithmetic on a
// simulated clock, conversion from and to the schema's limits record, and
// the read and write timers on an event-loop context.
#include "util/osdep.h"

#include "util/throttle.h"

#include <chrono>
#include <functional>
#include <ratio>
#include <string>

#include <gtest/gtest.h>

#include "block/aio.h"
#include "util/error.h"
#include "zapi-gen/zapi-types-block-core.h"

namespace {

constexpr int64_t NS = 1000000000;

ThrottleConfig config(std::function<void(ThrottleConfig &)> edit)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    edit(cfg);
    return cfg;
}

// The message of a failed check, or "" when the configuration is valid.
std::string validate(const ThrottleConfig &cfg)
{
    Error *err = nullptr;
    bool ok = throttle_is_valid(&cfg, &err);
    EXPECT_EQ(ok, err == nullptr);
    std::string msg = err ? error_get_message(err) : "";
    error_free(err);
    return msg;
}

TEST(ThrottleConfig, InitLeavesEverythingOffWithBurstLengthOne)
{
    ThrottleState ts;
    memset(&ts, 0xa5, sizeof(ts));
    throttle_init(&ts);
    EXPECT_EQ(ts.previous_leak, 0);
    EXPECT_EQ(ts.cfg.op_size, 0u);
    for (const ThrottleBucket &bkt : ts.cfg.buckets) {
        EXPECT_EQ(bkt.avg, 0u);
        EXPECT_EQ(bkt.max, 0u);
        EXPECT_EQ(bkt.level, 0.0);
        EXPECT_EQ(bkt.burst_level, 0.0);
        EXPECT_EQ(bkt.burst_length, 1u);
    }
    EXPECT_FALSE(throttle_enabled(&ts.cfg));
    EXPECT_EQ(validate(ts.cfg), "");
    ThrottleConfig on = config([](ThrottleConfig &c) { c.buckets[THROTTLE_OPS_WRITE].avg = 1; });
    EXPECT_TRUE(throttle_enabled(&on));
}

TEST(ThrottleConfig, ChecksRunInOrderWithTheirMessages)
{
    const std::string mixed = "bps/iops/max total values and read/write values cannot be used"
                              " at the same time";
    struct Case {
        const char *what;
        std::function<void(ThrottleConfig &)> edit;
        std::string error;
    };
    const Case cases[] = {
        {"bps-total with bps-read",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_BPS_TOTAL].avg = 10;
             c.buckets[THROTTLE_BPS_READ].avg = 10;
         },
         mixed},
        {"iops-total-max with iops-write-max",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_OPS_TOTAL].max = 10;
             c.buckets[THROTTLE_OPS_WRITE].max = 10;
         },
         mixed},
        {"bps-total with iops-read",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_BPS_TOTAL].avg = 10;
             c.buckets[THROTTLE_OPS_READ].avg = 10;
         },
         ""},
        {"iops-size alone", [](ThrottleConfig &c) { c.op_size = 4096; },
         "iops size requires an iops value to be set"},
        {"iops-size with iops-write",
         [](ThrottleConfig &c) {
             c.op_size = 4096;
             c.buckets[THROTTLE_OPS_WRITE].avg = 10;
         },
         ""},
        {"average at the limit",
         [](ThrottleConfig &c) { c.buckets[THROTTLE_BPS_WRITE].avg = THROTTLE_VALUE_MAX; }, ""},
        {"average above the limit",
         [](ThrottleConfig &c) { c.buckets[THROTTLE_BPS_WRITE].avg = THROTTLE_VALUE_MAX + 1; },
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {"burst rate above the limit",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_OPS_READ].avg = 1;
             c.buckets[THROTTLE_OPS_READ].max = THROTTLE_VALUE_MAX + 1;
         },
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {"burst length 0", [](ThrottleConfig &c) { c.buckets[THROTTLE_BPS_READ].burst_length = 0; },
         "the burst length cannot be 0"},
        {"burst length without burst rate",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_BPS_READ].avg = 10;
             c.buckets[THROTTLE_BPS_READ].burst_length = 2;
         },
         "burst length set without burst rate"},
        {"burst length 11 at 10^14",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_BPS_TOTAL].avg = 1;
             c.buckets[THROTTLE_BPS_TOTAL].max = 100000000000000;
             c.buckets[THROTTLE_BPS_TOTAL].burst_length = 11;
         },
         "burst length too high for this burst rate"},
        {"burst length 10 at 10^14",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_BPS_TOTAL].avg = 1;
             c.buckets[THROTTLE_BPS_TOTAL].max = 100000000000000;
             c.buckets[THROTTLE_BPS_TOTAL].burst_length = 10;
         },
         ""},
        {"burst rate without average",
         [](ThrottleConfig &c) { c.buckets[THROTTLE_OPS_TOTAL].max = 10; },
         "bps_max/iops_max require corresponding bps/iops values"},
        {"burst rate below average",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_OPS_TOTAL].avg = 10;
             c.buckets[THROTTLE_OPS_TOTAL].max = 9;
         },
         "bps_max/iops_max cannot be lower than bps/iops"},
        {"buckets are checked in index order",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_BPS_TOTAL].max = 10; // no average
             c.buckets[THROTTLE_BPS_READ].burst_length = 0;
         },
         "bps_max/iops_max require corresponding bps/iops values"},
        {"within a bucket the range comes first",
         [](ThrottleConfig &c) {
             c.buckets[THROTTLE_OPS_READ].max = THROTTLE_VALUE_MAX + 1;
             c.buckets[THROTTLE_OPS_READ].burst_length = 0;
         },
         "bps/iops/max values must be within [0, 1000000000000000]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(validate(config(c.edit)), c.error) << c.what;
    }
}

TEST(ThrottleLimits, GivenMembersOverwriteTheirFieldsAndAreValidated)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_READ].avg = 77; // not given below: kept

    ThrottleLimits limits = {};
    limits.has_bps_total = true;
    limits.bps_total = 1000;
    limits.has_bps_total_max = true;
    limits.bps_total_max = 5000;
    limits.has_bps_total_max_length = true;
    limits.bps_total_max_length = 3;
    limits.has_iops_size = true;
    limits.iops_size = 512;
    throttle_limits_to_config(&limits, &cfg, &error_abort);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_TOTAL].avg, 1000u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_TOTAL].max, 5000u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_TOTAL].burst_length, 3u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_READ].avg, 77u);
    EXPECT_EQ(cfg.op_size, 512u);

    // A combination the checks refuse reports their message.
    ThrottleLimits mixed = {};
    mixed.has_bps_read = true;
    mixed.bps_read = 10;
    Error *err = nullptr;
    throttle_limits_to_config(&mixed, &cfg, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err),
                 "bps/iops/max total values and read/write values cannot be used at the same time");
    error_free(err);
}

TEST(ThrottleLimits, OversizedBurstLengthsNameTheirLimit)
{
    struct Case {
        bool ThrottleLimits::*has;
        int64_t ThrottleLimits::*value;
        BucketType bucket;
        const char *name;
    };
    const Case cases[] = {
        {&ThrottleLimits::has_bps_total_max_length, &ThrottleLimits::bps_total_max_length,
         THROTTLE_BPS_TOTAL, "bps-total-max-length"},
        {&ThrottleLimits::has_bps_read_max_length, &ThrottleLimits::bps_read_max_length,
         THROTTLE_BPS_READ, "bps-read-max-length"},
        {&ThrottleLimits::has_bps_write_max_length, &ThrottleLimits::bps_write_max_length,
         THROTTLE_BPS_WRITE, "bps-write-max-length"},
        {&ThrottleLimits::has_iops_total_max_length, &ThrottleLimits::iops_total_max_length,
         THROTTLE_OPS_TOTAL, "iops-total-max-length"},
        {&ThrottleLimits::has_iops_read_max_length, &ThrottleLimits::iops_read_max_length,
         THROTTLE_OPS_READ, "iops-read-max-length"},
        {&ThrottleLimits::has_iops_write_max_length, &ThrottleLimits::iops_write_max_length,
         THROTTLE_OPS_WRITE, "iops-write-max-length"},
    };
    for (const Case &c : cases) {
        ThrottleConfig cfg;
        throttle_config_init(&cfg);
        ThrottleLimits limits = {};
        limits.has_iops_write = true;
        limits.iops_write = 50;
        limits.*c.has = true;
        limits.*c.value = int64_t(UINT32_MAX) + 1;
        Error *err = nullptr;
        throttle_limits_to_config(&limits, &cfg, &err);
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_EQ(std::string(error_get_message(err)),
                  std::string(c.name) + " value must be in the range [0, 4294967295]");
        error_free(err);
        // Averages come first and stay set; the bad length does not.
        EXPECT_EQ(cfg.buckets[THROTTLE_OPS_WRITE].avg, 50u);
        EXPECT_EQ(cfg.buckets[c.bucket].burst_length, 1u);
    }

    // The largest length passes the range check and reaches validation.
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    ThrottleLimits limits = {};
    limits.has_bps_read = true;
    limits.bps_read = 1;
    limits.has_bps_read_max = true;
    limits.bps_read_max = 1;
    limits.has_bps_read_max_length = true;
    limits.bps_read_max_length = UINT32_MAX;
    throttle_limits_to_config(&limits, &cfg, &error_abort);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_READ].burst_length, uint64_t(UINT32_MAX));
}

TEST(ThrottleLimits, ConfigRoundTripsThroughTheRecord)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        cfg.buckets[i].avg = 100 + i;
        cfg.buckets[i].max = 1000 + i;
        cfg.buckets[i].burst_length = 2 + i;
    }
    cfg.op_size = 4096;
    ThrottleLimits limits;
    memset(&limits, 0, sizeof(limits));
    throttle_config_to_limits(&cfg, &limits);
    EXPECT_TRUE(limits.has_iops_size && limits.has_bps_write_max_length && limits.has_iops_total);
    EXPECT_EQ(limits.bps_total, 100);
    EXPECT_EQ(limits.bps_write_max, 1002);
    EXPECT_EQ(limits.iops_total_max_length, 5);
    EXPECT_EQ(limits.iops_write, 105);
    EXPECT_EQ(limits.iops_size, 4096);

    ThrottleConfig back;
    throttle_config_init(&back);
    // Total and per-side limits together do not validate, but every field
    // is still taken over before the check.
    Error *err = nullptr;
    throttle_limits_to_config(&limits, &back, &err);
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(memcmp(&back, &cfg, sizeof(cfg)), 0);
}

TEST(ThrottleBucket, AverageAloneLetsATenthOfASecondPass)
{
    ThrottleBucket bkt = {.avg = 100, .max = 0, .level = 10, .burst_level = 0, .burst_length = 1};
    EXPECT_EQ(throttle_compute_wait(&bkt), 0);
    bkt.level = 20;
    EXPECT_EQ(throttle_compute_wait(&bkt), NS / 10);
    throttle_leak_bucket(&bkt, NS / 20);
    EXPECT_DOUBLE_EQ(bkt.level, 15.0);
    EXPECT_EQ(throttle_compute_wait(&bkt), NS / 20);
    throttle_leak_bucket(&bkt, 10 * NS);
    EXPECT_EQ(bkt.level, 0.0);

    ThrottleBucket off = {.avg = 0, .max = 0, .level = 1e12, .burst_level = 0, .burst_length = 1};
    EXPECT_EQ(throttle_compute_wait(&off), 0);
}

TEST(ThrottleBucket, BurstRateLimitsItsOwnLevel)
{
    ThrottleBucket bkt = {.avg = 100, .max = 1000, .level = 0, .burst_level = 0, .burst_length = 5};
    // The burst level may exceed max / 10 by nothing.
    bkt.level = bkt.burst_level = 100;
    EXPECT_EQ(throttle_compute_wait(&bkt), 0);
    bkt.level = bkt.burst_level = 150;
    EXPECT_EQ(throttle_compute_wait(&bkt), NS * 50 / 1000);
    // The main bucket is max × burst_length deep; past it the average rules.
    bkt.level = 5100;
    EXPECT_EQ(throttle_compute_wait(&bkt), NS * 100 / 100);
    // Leaking lowers each level at its own rate.
    bkt.level = 1000;
    bkt.burst_level = 1000;
    throttle_leak_bucket(&bkt, NS / 2);
    EXPECT_DOUBLE_EQ(bkt.level, 950.0);
    EXPECT_DOUBLE_EQ(bkt.burst_level, 500.0);
}

TEST(ThrottleState, LeakingFollowsTheClockAndIgnoresStandstill)
{
    ThrottleState ts;
    throttle_init(&ts);
    ts.cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1000;
    ts.cfg.buckets[THROTTLE_BPS_TOTAL].level = 500;
    throttle_leak(&ts, NS / 10);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_TOTAL].level, 400.0);
    throttle_leak(&ts, NS / 10);
    throttle_leak(&ts, NS / 20); // backwards: nothing leaks
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_TOTAL].level, 400.0);
    EXPECT_EQ(ts.previous_leak, NS / 20);
    throttle_leak(&ts, NS / 20 + NS / 10);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_TOTAL].level, 300.0);
}

TEST(ThrottleState, AccountingFillsTheBucketsOfItsSide)
{
    ThrottleState ts;
    throttle_init(&ts);
    ts.cfg.op_size = 4096;
    ts.cfg.buckets[THROTTLE_OPS_WRITE].burst_length = 2;
    throttle_account(&ts, true, 16384);
    throttle_account(&ts, true, 1024);
    const ThrottleBucket *b = ts.cfg.buckets;
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_TOTAL].level, 17408.0);
    EXPECT_DOUBLE_EQ(b[THROTTLE_BPS_WRITE].level, 17408.0);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_TOTAL].level, 5.0);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_WRITE].level, 5.0);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_WRITE].burst_level, 5.0);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_TOTAL].burst_level, 0.0);
    EXPECT_EQ(b[THROTTLE_BPS_READ].level, 0.0);
    EXPECT_EQ(b[THROTTLE_OPS_READ].level, 0.0);

    // Without an operation size every request is one operation; a partial
    // one counts in proportion.
    throttle_account(&ts, false, 6144);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_READ].level, 1.5);
    ts.cfg.op_size = 0;
    throttle_account(&ts, false, 1 << 20);
    EXPECT_DOUBLE_EQ(b[THROTTLE_OPS_READ].level, 2.5);
}

TEST(ThrottleState, ARequestWaitsForTheSlowestOfItsBuckets)
{
    ThrottleState ts;
    throttle_init(&ts);
    ts.cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1000;
    ts.cfg.buckets[THROTTLE_OPS_WRITE].avg = 10;
    throttle_account(&ts, true, 50);
    throttle_account(&ts, true, 50);
    throttle_account(&ts, true, 50);
    // Bytes: 50 over at 1000/s; operations: 2 over at 10/s.
    EXPECT_EQ(throttle_compute_wait_for(&ts, true), NS / 5);
    // Reads do not wait on the write operations.
    EXPECT_EQ(throttle_compute_wait_for(&ts, false), NS / 20);
}

// Issues requests of `size` as fast as the state allows over a simulated
// clock from *now until `until` ns; returns the bytes issued and leaves
// *now at the end.
uint64_t run_simulated(ThrottleState *ts, bool is_write, uint64_t size, int64_t *now, int64_t until)
{
    uint64_t issued = 0;
    while (*now < until) {
        throttle_leak(ts, *now);
        int64_t wait = throttle_compute_wait_for(ts, is_write);
        if (wait) {
            *now += wait;
            continue;
        }
        throttle_account(ts, is_write, size);
        issued += size;
    }
    return issued;
}

TEST(ThrottleSimulation, LongRunRateStaysWithinOnePercentOfTheAverage)
{
    struct Case {
        const char *what;
        BucketType bucket;
        bool is_write;
        uint64_t avg, max, burst_length, size, op_size;
        // Units issued per byte of request size.
        double units_per_request;
    };
    const Case cases[] = {
        {"bytes, total, small requests", THROTTLE_BPS_TOTAL, false, 1000000, 0, 1, 4096, 0, 4096},
        {"bytes, write, requests above a tenth of a second", THROTTLE_BPS_WRITE, true, 10000, 0, 1,
         3000, 0, 3000},
        {"operations, read", THROTTLE_OPS_READ, false, 250, 0, 1, 512, 0, 1},
        {"operations, total, by operation size", THROTTLE_OPS_TOTAL, true, 100, 0, 1, 16384, 4096,
         4},
        {"bytes, total, with bursts", THROTTLE_BPS_TOTAL, true, 100000, 1000000, 3, 4096, 0, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ThrottleState ts;
        throttle_init(&ts);
        ts.cfg.buckets[c.bucket].avg = c.avg;
        ts.cfg.buckets[c.bucket].max = c.max;
        ts.cfg.buckets[c.bucket].burst_length = c.burst_length;
        ts.cfg.op_size = c.op_size;
        ASSERT_EQ(validate(ts.cfg), "");
        // Let any burst allowance run out before measuring.
        int64_t now = 0;
        run_simulated(&ts, c.is_write, c.size, &now, 60 * NS);
        const int64_t start = now;
        uint64_t issued = run_simulated(&ts, c.is_write, c.size, &now, start + 1000 * NS);
        double units = double(issued) / double(c.size) * c.units_per_request;
        double rate = units / (double(now - start) / NS);
        EXPECT_NEAR(rate, double(c.avg), 0.01 * double(c.avg));
    }
}

TEST(ThrottleSimulation, BurstsRunAtTheBurstRateForTheBurstLength)
{
    // 1000 B/s on average, bursts of 10000 B/s for 4 s, 100-byte requests.
    ThrottleState ts;
    throttle_init(&ts);
    ThrottleBucket &bkt = ts.cfg.buckets[THROTTLE_BPS_READ];
    bkt.avg = 1000;
    bkt.max = 10000;
    bkt.burst_length = 4;
    ASSERT_EQ(validate(ts.cfg), "");

    int64_t now = 0;
    uint64_t first_second = run_simulated(&ts, false, 100, &now, NS);
    // The burst rate, plus the tenth of a second the burst level lets by.
    EXPECT_NEAR(double(first_second), 10000 + 1000, 200);
    uint64_t next_three = run_simulated(&ts, false, 100, &now, 4 * NS);
    EXPECT_NEAR(double(next_three), 30000, 300);
    // The main bucket (max × length, leaking at avg) fills after
    // (40000 - 1100) / (10000 - 1000) s, about 4.32 s: then the average rules.
    run_simulated(&ts, false, 100, &now, 5 * NS);
    uint64_t later = run_simulated(&ts, false, 100, &now, 15 * NS);
    EXPECT_NEAR(double(later), 10 * 1000, 100);
}

struct TimerFixture {
    AioContext *ctx = nullptr;
    ThrottleTimers tt;
    int reads = 0;
    int writes = 0;

    static void read_cb(void *opaque) { static_cast<TimerFixture *>(opaque)->reads++; }
    static void write_cb(void *opaque) { static_cast<TimerFixture *>(opaque)->writes++; }
};

class ThrottleTimersTest : public ::testing::Test, public TimerFixture {
public:
    void SetUp() override { ctx = aio_context_new(&error_abort); }
    void TearDown() override { aio_context_unref(ctx); }
    void *fixture() { return static_cast<TimerFixture *>(this); }
};

TEST_F(ThrottleTimersTest, AWaitingSideArmsItsTimerOnceAndItFiresInTheContext)
{
    throttle_timers_init(&tt, ctx, ZYVA_CLOCK_REALTIME, read_cb, write_cb, fixture());
    EXPECT_TRUE(throttle_timers_are_initialized(&tt));

    ThrottleConfig cfg =
        config([](ThrottleConfig &c) { c.buckets[THROTTLE_BPS_TOTAL].avg = 1000; });
    ThrottleState ts;
    throttle_init(&ts);
    throttle_config(&ts, ZYVA_CLOCK_REALTIME, &cfg);
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, false));
    throttle_account(&ts, false, 150); // 50 over: 50 ms

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, false));
    ASSERT_TRUE(timer_pending(tt.timers[0]));
    EXPECT_FALSE(timer_pending(tt.timers[1]));
    int64_t expire = timer_expire_time_ns(tt.timers[0]);
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, false));
    EXPECT_EQ(timer_expire_time_ns(tt.timers[0]), expire);
    // Writes share the total bucket and get their own timer.
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, true));
    EXPECT_TRUE(timer_pending(tt.timers[1]));

    while (reads == 0 || writes == 0) {
        aio_poll(ctx, true);
    }
    double waited_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited_ms, 45);
    EXPECT_LT(waited_ms, 1000);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, false));

    throttle_timers_destroy(&tt);
    EXPECT_FALSE(throttle_timers_are_initialized(&tt));
    EXPECT_EQ(tt.timers[1], nullptr);
}

TEST_F(ThrottleTimersTest, TimersMoveToAnotherContext)
{
    AioContext *other = aio_context_new(&error_abort);
    throttle_timers_init(&tt, ctx, ZYVA_CLOCK_REALTIME, read_cb, write_cb, fixture());
    timer_mod(tt.timers[1], zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) + 1000);
    // Detaching disarms.
    throttle_timers_detach_aio_context(&tt);
    EXPECT_FALSE(throttle_timers_are_initialized(&tt));
    throttle_timers_attach_aio_context(&tt, other);
    timer_mod(tt.timers[1], zyva_clock_get_ns(ZYVA_CLOCK_REALTIME));
    while (aio_poll(ctx, false)) {
    }
    EXPECT_EQ(writes, 0);
    while (writes == 0) {
        aio_poll(other, true);
    }
    throttle_timers_destroy(&tt);
    aio_context_unref(other);
}

TEST_F(ThrottleTimersTest, DetachingTwiceIsAContractViolation)
{
    throttle_timers_init(&tt, ctx, ZYVA_CLOCK_REALTIME, read_cb, write_cb, fixture());
    throttle_timers_detach_aio_context(&tt);
    EXPECT_DEATH(throttle_timers_detach_aio_context(&tt), "\\*timer != NULL");
}

} // namespace
