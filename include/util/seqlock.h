// Sequence counters: readers of data that writers change under some other
// lock read it without locking and retry when a writer overlapped them.
//
// The count is odd while a writer is inside.  The data itself must be read
// and written through relaxed atomics, since readers race with writers by
// design and only the count tells them whether what they read holds.
#pragma once

#include "util/osdep.h"

#include <atomic>

struct ZyvaSeqLock {
    std::atomic<uint32_t> sequence;
};

static inline void seqlock_init(ZyvaSeqLock *sl)
{
    sl->sequence.store(0, std::memory_order_relaxed);
}

// Writers are serialised by the caller's lock, so the count has one writer
// at a time.
static inline void seqlock_write_begin(ZyvaSeqLock *sl)
{
    sl->sequence.store(sl->sequence.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
    // The odd count is visible before any change to the data.
    std::atomic_thread_fence(std::memory_order_release);
}

static inline void seqlock_write_end(ZyvaSeqLock *sl)
{
    // Every change to the data is visible before the even count.
    sl->sequence.store(sl->sequence.load(std::memory_order_relaxed) + 1,
                       std::memory_order_release);
}

// The count with its low bit cleared: a reader that starts while a writer
// is inside therefore always fails seqlock_read_retry.
static inline uint32_t seqlock_read_begin(const ZyvaSeqLock *sl)
{
    return sl->sequence.load(std::memory_order_acquire) & ~1u;
}

// True when the data read since seqlock_read_begin may be inconsistent.
static inline bool seqlock_read_retry(const ZyvaSeqLock *sl, uint32_t start)
{
    // The data reads complete before the count is read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    return sl->sequence.load(std::memory_order_relaxed) != start;
}
