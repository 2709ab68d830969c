// I/O statistics of block backends (see include/block/accounting.h).
#include "util/osdep.h"

#include "block/accounting.h"

#include <atomic>
#include <cassert>

#include "sysemu/ztest.h"
#include "util/timer.h"
#include "zapi-gen/zapi-builtin-types.h"

namespace {

// Chosen once: the first record set up under the test accelerator switches
// every later reading to the virtual clock.
std::atomic<ClockType> clock_type{ZYVA_CLOCK_REALTIME};
// What every request takes under the test accelerator.
constexpr int64_t ZTEST_LATENCY_NS = 1000000;

// Both ends of a request must be read from the same clock, or their difference is no latency.
int64_t acct_now()
{
    return zyva_clock_get_ns(clock_type.load(std::memory_order_relaxed));
}

} // namespace

// With n boundaries there are n + 1 bins: the first takes what lies below b[0], the last is
// open-ended, and a boundary value belongs to the bin above it. For boundaries 10, 50, 100, a
// latency of 50 starts with lo 0 and hi 2, moves lo to 1 and is counted in bins[2], the range from
// 50 up to 100.
void block_latency_histogram_account(BlockLatencyHistogram *hist, uint64_t latency)
{
    // Null bins mean that no histogram is set for this type.
    if (!hist->bins) {
        return;
    }
    // A histogram set from an empty list has one bin and no boundaries; last would be -1 below.
    if (hist->nbins == 1) {
        hist->bins[0]++;
        return;
    }
    uint64_t *b = hist->boundaries;
    int last = hist->nbins - 2;
    if (latency < b[0]) {
        hist->bins[0]++;
        return;
    }
    if (latency >= b[last]) {
        hist->bins[hist->nbins - 1]++;
        return;
    }
    // b[lo] <= latency < b[hi]
    int lo = 0;
    int hi = last;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (latency < b[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    hist->bins[lo + 1]++;
}

namespace {

// Shared end of successful and failed requests. The histogram counts both, while total time, last
// access and the intervals take a failure only if account_failed is set.
void account_done(BlockAcctStats *stats, BlockAcctCookie *cookie, bool failed)
{
    int64_t now = acct_now();
    int64_t latency = now - cookie->start_time_ns;
    if (ztest_enabled()) {
        latency = ZTEST_LATENCY_NS;
    }
    assert(cookie->type < BLOCK_MAX_IOTYPE);

    zyva_mutex_lock(&stats->lock);
    if (failed) {
        stats->failed_ops[cookie->type]++;
    } else {
        // Bytes count only on success.
        stats->nr_bytes[cookie->type] += cookie->bytes;
        stats->nr_ops[cookie->type]++;
    }
    block_latency_histogram_account(&stats->latency_histogram[cookie->type], uint64_t(latency));
    if (!failed || stats->account_failed) {
        stats->total_time_ns[cookie->type] += latency;
        stats->last_access_time_ns = now;
        for (BlockAcctTimedStats *s = stats->intervals; s; s = s->next) {
            timed_average_account(&s->latency[cookie->type], latency);
        }
    }
    zyva_mutex_unlock(&stats->lock);
}

} // namespace

void block_acct_init(BlockAcctStats *stats)
{
    zyva_mutex_init(&stats->lock);
    if (ztest_enabled()) {
        // The switch holds for the whole process, so it has to come before requests are started or
        // intervals added: those keep the clock they began with.
        clock_type.store(ZYVA_CLOCK_VIRTUAL, std::memory_order_relaxed);
    }
}

void block_acct_setup(BlockAcctStats *stats, bool account_invalid, bool account_failed)
{
    stats->account_invalid = account_invalid;
    stats->account_failed = account_failed;
}

void block_acct_cleanup(BlockAcctStats *stats)
{
    BlockAcctTimedStats *s = stats->intervals;
    while (s) {
        // Read before the free, which takes the link with it.
        BlockAcctTimedStats *next = s->next;
        g_free(s);
        s = next;
    }
    stats->intervals = nullptr;
    block_latency_histograms_clear(stats);
    zyva_mutex_destroy(&stats->lock);
}

void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length)
{
    auto *s = g_new0(BlockAcctTimedStats, 1);
    // Lets block_acct_queue_depth reach the lock from the interval alone.
    s->stats = stats;
    s->interval_length = interval_length;
    zyva_mutex_lock(&stats->lock);
    s->next = stats->intervals;
    stats->intervals = s;
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        // The length is in seconds and is widened before the multiplication: 60 s gives
        // 60000000000 ns, more than 32 bits hold.
        timed_average_init(&s->latency[i], clock_type.load(std::memory_order_relaxed),
                           uint64_t(interval_length) * 1000000000);
    }
    zyva_mutex_unlock(&stats->lock);
}

// Null yields the first interval, and null comes back after the last, so a loop must stop there or
// it starts over.
BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s)
{
    return s ? s->next : stats->intervals;
}

// Touches only the cookie; the statistics change when the request is passed to block_acct_done or
// block_acct_failed.
void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    cookie->bytes = bytes;
    cookie->start_time_ns = acct_now();
    cookie->type = type;
}

void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    account_done(stats, cookie, false);
}

void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    account_done(stats, cookie, true);
}

// Takes no cookie: an invalid request adds neither bytes nor latency, and counts as an access only
// if account_invalid is set.
void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    zyva_mutex_lock(&stats->lock);
    stats->invalid_ops[type]++;
    if (stats->account_invalid) {
        stats->last_access_time_ns = acct_now();
    }
    zyva_mutex_unlock(&stats->lock);
}

void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests)
{
    assert(type < BLOCK_MAX_IOTYPE);
    zyva_mutex_lock(&stats->lock);
    stats->merged[type] += num_requests;
    zyva_mutex_unlock(&stats->lock);
}

int64_t block_acct_idle_time_ns(BlockAcctStats *stats)
{
    return acct_now() - stats->last_access_time_ns;
}

// Summed latency over elapsed time is the average number of requests in flight: four requests of
// 0.5 s each within 1 s give 2.0.
double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    uint64_t elapsed;
    zyva_mutex_lock(&stats->stats->lock);
    uint64_t sum = timed_average_sum(&stats->latency[type], &elapsed);
    zyva_mutex_unlock(&stats->stats->lock);
    return double(sum) / double(elapsed);
}

int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type, uint64List *boundaries)
{
    uint64_t prev = 0;
    int count = 0;
    for (uint64List *e = boundaries; e; e = e->next) {
        // Boundaries must rise strictly and start above zero. The whole list is checked before
        // anything is replaced, so a rejected one such as 10, 50, 50 leaves the old histogram
        // intact.
        if (e->value <= prev) {
            return -EINVAL;
        }
        prev = e->value;
        count++;
    }

    BlockLatencyHistogram *hist = &stats->latency_histogram[type];
    hist->nbins = count + 1;
    g_free(hist->boundaries);
    hist->boundaries = g_new(uint64_t, count);
    int i = 0;
    for (uint64List *e = boundaries; e; e = e->next) {
        hist->boundaries[i++] = e->value;
    }
    g_free(hist->bins);
    // Counts start from zero, as old ones don't fit the new boundaries.
    hist->bins = g_new0(uint64_t, hist->nbins);
    return 0;
}

void block_latency_histograms_clear(BlockAcctStats *stats)
{
    for (BlockLatencyHistogram &hist : stats->latency_histogram) {
        g_free(hist.bins);
        g_free(hist.boundaries);
        // Nulls the freed pointers, which also turns histogram accounting off until new boundaries
        // are set.
        hist = {};
    }
}
