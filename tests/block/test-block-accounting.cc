// I/O statistics of block backends under the test accelerator, where the
// accounting clock is the virtual one and every request takes 1 ms: totals
// by request type, failed and invalid requests with their switches, the
// interval averages, and the latency histograms.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "block/accounting.h"
#include "exec/cpu-common.h"
#include "hw/timer/timer-clock.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi-gen/zapi-builtin-types.h"

namespace {

constexpr int64_t MS = 1000000;

class BlockAcctTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            module_call_init(MODULE_INIT_ZOM);
            exec_memory_init();
        });
        timer_clock_init();
    }
    void SetUp() override
    {
        ASSERT_TRUE(ztest_enabled());
        stats_ = new BlockAcctStats{};
        block_acct_init(stats_);
    }
    void TearDown() override
    {
        block_acct_cleanup(stats_);
        delete stats_;
    }

    void warp(int64_t ns) { ztest_clock_warp(vclock() + ns); }

    void request(BlockAcctType type, int64_t bytes, bool failed)
    {
        BlockAcctCookie c;
        block_acct_start(stats_, &c, bytes, type);
        // The clock's own time does not count: every request takes 1 ms.
        warp(5 * MS);
        if (failed) {
            block_acct_failed(stats_, &c);
        } else {
            block_acct_done(stats_, &c);
        }
    }

    BlockAcctStats *stats_ = nullptr;
};

TEST_F(BlockAcctTest, DoneRequestsCountBytesOperationsAndOneMillisecondEach)
{
    request(BLOCK_ACCT_READ, 4096, false);
    request(BLOCK_ACCT_READ, 512, false);
    request(BLOCK_ACCT_WRITE, 1024, false);
    request(BLOCK_ACCT_FLUSH, 0, false);
    EXPECT_EQ(stats_->nr_bytes[BLOCK_ACCT_READ], 4608u);
    EXPECT_EQ(stats_->nr_ops[BLOCK_ACCT_READ], 2u);
    EXPECT_EQ(stats_->total_time_ns[BLOCK_ACCT_READ], uint64_t(2 * MS));
    EXPECT_EQ(stats_->nr_bytes[BLOCK_ACCT_WRITE], 1024u);
    EXPECT_EQ(stats_->nr_ops[BLOCK_ACCT_FLUSH], 1u);
    EXPECT_EQ(stats_->last_access_time_ns, vclock());
    warp(7 * MS);
    EXPECT_EQ(block_acct_idle_time_ns(stats_), 7 * MS);
}

TEST_F(BlockAcctTest, FailedRequestsCountForTimeOnlyWithTheirSwitch)
{
    block_acct_setup(stats_, false, false);
    EXPECT_EQ(stats_->last_access_time_ns, 0);
    block_acct_add_interval(stats_, 60);
    uint64List b = {.next = nullptr, .value = 10};
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_WRITE, &b), 0);

    request(BLOCK_ACCT_WRITE, 512, true);
    EXPECT_EQ(stats_->failed_ops[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats_->nr_ops[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(stats_->nr_bytes[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(stats_->total_time_ns[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(stats_->last_access_time_ns, 0);
    EXPECT_EQ(timed_average_max(&stats_->intervals->latency[BLOCK_ACCT_WRITE]), 0u);
    // The histogram counts failures in any case.
    EXPECT_EQ(stats_->latency_histogram[BLOCK_ACCT_WRITE].bins[1], 1u);

    block_acct_setup(stats_, false, true);
    request(BLOCK_ACCT_WRITE, 512, true);
    EXPECT_EQ(stats_->failed_ops[BLOCK_ACCT_WRITE], 2u);
    EXPECT_EQ(stats_->total_time_ns[BLOCK_ACCT_WRITE], uint64_t(MS));
    EXPECT_EQ(stats_->last_access_time_ns, vclock());
    EXPECT_EQ(timed_average_max(&stats_->intervals->latency[BLOCK_ACCT_WRITE]), uint64_t(MS));
}

TEST_F(BlockAcctTest, InvalidRequestsTouchOnlyTheirCountAndTheAccessTime)
{
    block_acct_setup(stats_, false, true);
    block_acct_invalid(stats_, BLOCK_ACCT_READ);
    EXPECT_EQ(stats_->invalid_ops[BLOCK_ACCT_READ], 1u);
    EXPECT_EQ(stats_->last_access_time_ns, 0);

    block_acct_setup(stats_, true, true);
    warp(3 * MS);
    block_acct_invalid(stats_, BLOCK_ACCT_READ);
    EXPECT_EQ(stats_->invalid_ops[BLOCK_ACCT_READ], 2u);
    EXPECT_EQ(stats_->last_access_time_ns, vclock());
    EXPECT_EQ(stats_->total_time_ns[BLOCK_ACCT_READ], 0u);
    EXPECT_EQ(stats_->nr_ops[BLOCK_ACCT_READ], 0u);

    block_acct_merge_done(stats_, BLOCK_ACCT_WRITE, 3);
    EXPECT_EQ(stats_->merged[BLOCK_ACCT_WRITE], 3u);
}

TEST_F(BlockAcctTest, IntervalsAreListedNewestFirstAndFedWithLatencies)
{
    block_acct_add_interval(stats_, 60);
    block_acct_add_interval(stats_, 3600);
    BlockAcctTimedStats *first = block_acct_interval_next(stats_, nullptr);
    ASSERT_NE(first, nullptr);
    BlockAcctTimedStats *second = block_acct_interval_next(stats_, first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->interval_length, 3600u);
    EXPECT_EQ(second->interval_length, 60u);
    EXPECT_EQ(block_acct_interval_next(stats_, second), nullptr);

    request(BLOCK_ACCT_READ, 512, false);
    request(BLOCK_ACCT_READ, 512, false);
    for (BlockAcctTimedStats *s : {first, second}) {
        EXPECT_EQ(timed_average_avg(&s->latency[BLOCK_ACCT_READ]), uint64_t(MS));
        EXPECT_EQ(timed_average_sum(&s->latency[BLOCK_ACCT_READ], nullptr), uint64_t(2 * MS));
    }
    // The read window of a 60 s interval began half of its 80 s period
    // before the interval was added, 10 ms ago.
    EXPECT_DOUBLE_EQ(block_acct_queue_depth(second, BLOCK_ACCT_READ),
                     double(2 * MS) / double(40000000000 + 10 * MS));
}

uint64List *boundary_list(const std::vector<uint64_t> &values)
{
    uint64List *head = nullptr;
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        auto *e = g_new0(uint64List, 1);
        e->value = *it;
        e->next = head;
        head = e;
    }
    return head;
}

void free_list(uint64List *l)
{
    while (l) {
        uint64List *next = l->next;
        g_free(l);
        l = next;
    }
}

TEST_F(BlockAcctTest, HistogramBinsSplitAtTheBoundaries)
{
    BlockLatencyHistogram hist = {};
    uint64_t bounds[] = {10, 50, 100};
    hist.nbins = 4;
    hist.boundaries = bounds;
    uint64_t bins[4] = {};
    hist.bins = bins;
    struct Case {
        uint64_t latency;
        int bin;
    };
    constexpr Case cases[] = {{0, 0},  {9, 0},   {10, 1},   {49, 1},        {50, 2},
                              {99, 2}, {100, 3}, {1000, 3}, {UINT64_MAX, 3}};
    for (const Case &c : cases) {
        uint64_t before[4];
        memcpy(before, bins, sizeof(bins));
        block_latency_histogram_account(&hist, c.latency);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(bins[i], before[i] + (i == c.bin)) << c.latency << " bin " << i;
        }
    }
}

TEST_F(BlockAcctTest, HistogramSettingRefusesBoundariesThatDoNotRise)
{
    uint64List *good = boundary_list({500000, 2000000});
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, good), 0);
    request(BLOCK_ACCT_READ, 512, false);
    const BlockLatencyHistogram &h = stats_->latency_histogram[BLOCK_ACCT_READ];
    ASSERT_EQ(h.nbins, 3);
    EXPECT_EQ(h.bins[1], 1u);

    for (const std::vector<uint64_t> &bad :
         {std::vector<uint64_t>{10, 10}, std::vector<uint64_t>{0}, std::vector<uint64_t>{5, 3}}) {
        uint64List *l = boundary_list(bad);
        EXPECT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, l), -EINVAL);
        free_list(l);
        // The old histogram and its counts stay.
        EXPECT_EQ(h.nbins, 3);
        EXPECT_EQ(h.bins[1], 1u);
    }

    // A new setting starts counting from zero; no boundaries is one bin.
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, nullptr), 0);
    EXPECT_EQ(h.nbins, 1);
    EXPECT_EQ(h.bins[0], 0u);
    request(BLOCK_ACCT_READ, 512, false);
    request(BLOCK_ACCT_READ, 512, true);
    EXPECT_EQ(h.bins[0], 2u);

    block_latency_histograms_clear(stats_);
    EXPECT_EQ(h.bins, nullptr);
    EXPECT_EQ(h.nbins, 0);
    free_list(good);
}

} // namespace
