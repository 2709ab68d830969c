// I/O statistics of a block backend.
//
// The devices, the DMA helpers and the disk exerciser account their own
// requests: a cookie is filled when a request starts (block_acct_start) and
// reported done or failed when it ends; requests refused before they start
// count as invalid, requests a device merged into others as merged.  The
// record keeps totals per request type, the time of the last access, latency
// averages over intervals and optional latency histograms.
//
// Time is the accounting clock: realtime, or the virtual clock once a
// statistics record was set up under the test accelerator, where every
// request takes exactly 1 ms.  Completions run in the backend's context and
// queries on the main thread: the lock guards every counter, interval
// average and histogram count.
#pragma once

#include "util/osdep.h"

#include "util/thread.h"
#include "util/timed-average.h"

struct uint64List;

enum BlockAcctType : int {
    BLOCK_ACCT_READ = 0,
    BLOCK_ACCT_WRITE = 1,
    BLOCK_ACCT_FLUSH = 2,
    BLOCK_MAX_IOTYPE = 3,
};

struct BlockAcctStats;

// Latency averages over one interval length.
struct BlockAcctTimedStats {
    BlockAcctStats *stats;
    TimedAverage latency[BLOCK_MAX_IOTYPE];
    // Seconds.
    uint32_t interval_length;
    BlockAcctTimedStats *next;
};

// Bin 0 counts latencies below boundaries[0], bin i those in
// [boundaries[i - 1], boundaries[i]), the last bin the rest.  Off while bins
// is null.
struct BlockLatencyHistogram {
    int nbins;
    uint64_t *boundaries; // nbins - 1 values, strictly increasing, above 0
    uint64_t *bins;
};

struct BlockAcctStats {
    ZyvaMutex lock;
    uint64_t nr_bytes[BLOCK_MAX_IOTYPE];
    uint64_t nr_ops[BLOCK_MAX_IOTYPE];
    uint64_t invalid_ops[BLOCK_MAX_IOTYPE];
    uint64_t failed_ops[BLOCK_MAX_IOTYPE];
    uint64_t total_time_ns[BLOCK_MAX_IOTYPE];
    uint64_t merged[BLOCK_MAX_IOTYPE];
    // Accounting-clock nanoseconds; 0 until a request counts for time.
    int64_t last_access_time_ns;
    // Newest first.
    BlockAcctTimedStats *intervals;
    bool account_invalid;
    bool account_failed;
    BlockLatencyHistogram latency_histogram[BLOCK_MAX_IOTYPE];
};

struct BlockAcctCookie {
    int64_t bytes;
    int64_t start_time_ns;
    BlockAcctType type;
};

void block_acct_init(BlockAcctStats *stats);
void block_acct_setup(BlockAcctStats *stats, bool account_invalid, bool account_failed);
void block_acct_cleanup(BlockAcctStats *stats);
void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length);
// Newest first; null starts and ends the walk.
BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s);
// Fills the cookie only: no lock, no counter.
void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type);
void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type);
void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests);
int64_t block_acct_idle_time_ns(BlockAcctStats *stats);
// The latency sum of the interval's current window over its elapsed time.
double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type);
// 0, or -EINVAL (histogram unchanged) unless the boundaries rise strictly
// from above 0; an empty list gives one bin.
int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type, uint64List *boundaries);
void block_latency_histograms_clear(BlockAcctStats *stats);
// Counts one latency in its bin (nothing while the histogram is off); the
// caller holds the statistics lock.
void block_latency_histogram_account(BlockLatencyHistogram *hist, uint64_t latency_ns);
