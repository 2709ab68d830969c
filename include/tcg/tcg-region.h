// Code regions: the part of the code buffer after the prologue, split so
// that every translating thread fills its own region without locking.
//
// Each region is followed by an inaccessible guard page.  Region 0 also
// owns the unaligned head of the buffer and the last region the pages left
// over by the rounding of the stride.  The operations themselves are
// declared in "tcg/tcg.h".
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"
#include "util/thread.h"

#include <atomic>

struct TCGRegionState {
    // Guards the fields below and the hand-out of regions.
    ZyvaMutex lock;
    uint8_t *start;          // usable buffer, after the prologue
    uint8_t *start_aligned;  // start rounded up to a page
    uint8_t *end;            // end of the last region (before its guard page)
    size_t count;
    size_t size;             // usable bytes of a region
    size_t stride;           // distance between region starts
    size_t current;          // next region to hand out
    // Usable bytes of regions left behind since the last reset, each
    // without its high-water margin.
    size_t retired_size;
};
extern TCGRegionState tcg_region_state;

// How many regions a buffer of split_size bytes (after the prologue) gets
// for the configured vCPUs and thread mode.
size_t tcg_region_count(size_t split_size);

// The stride of a split into n regions of a buffer whose usable part starts
// at start and has split_size bytes: a page multiple, 0 when fewer than two
// pages per region remain.
size_t tcg_region_stride(uintptr_t start, size_t split_size, size_t n, size_t page);

// Bounds of region i.
void tcg_region_bounds(size_t i, uint8_t **pstart, uint8_t **pend);

// code_gen_ptr is advanced by its own thread without a lock while the code
// statistics read it, under the region lock, from another thread: every
// write and every foreign read goes through these.
static inline uint8_t *tcg_code_gen_ptr_load(TCGContext *s)
{
    return std::atomic_ref<uint8_t *>(s->code_gen_ptr).load(std::memory_order_relaxed);
}
static inline void tcg_code_gen_ptr_store(TCGContext *s, uint8_t *p)
{
    std::atomic_ref<uint8_t *>(s->code_gen_ptr).store(p, std::memory_order_relaxed);
}
