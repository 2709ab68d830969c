// Inclusive 64-bit ranges and sorted lists of them that merge on insertion.
//
// A Range covers [lob, upb], both ends included, so it can reach the top of
// the 64-bit space.  The empty range is the one pair with lob == upb + 1
// (modulo 2^64); any other pair with lob > upb is invalid.
#pragma once

#include "util/osdep.h"

struct Range {
    uint64_t lob;  // inclusive lower bound
    uint64_t upb;  // inclusive upper bound
};

static inline void range_invariant(const Range *range)
{
    g_assert(range->lob <= range->upb || range->lob == range->upb + 1);
}

static inline bool range_is_empty(const Range *range)
{
    range_invariant(range);
    return range->upb < range->lob;
}

static inline void range_make_empty(Range *range)
{
    *range = Range{1, 0};
    g_assert(range_is_empty(range));
}

static inline bool range_contains(const Range *range, uint64_t val)
{
    return val >= range->lob && val <= range->upb;
}

// [lob, upb], both included; the result must not be empty.
static inline void range_set_bounds(Range *range, uint64_t lob, uint64_t upb)
{
    range->lob = lob;
    range->upb = upb;
    g_assert(!range_is_empty(range));
}

static inline Range range_make(uint64_t lob, uint64_t upb)
{
    Range r;
    range_set_bounds(&r, lob, upb);
    return r;
}

static inline uint64_t range_lob(const Range *range)
{
    g_assert(!range_is_empty(range));
    return range->lob;
}

static inline uint64_t range_upb(const Range *range)
{
    g_assert(!range_is_empty(range));
    return range->upb;
}

// Widens `range` to cover `extend_by`; an empty addition changes nothing and
// an empty range becomes a copy of the addition.
void range_extend(Range *range, const Range *extend_by);

// Merges the non-empty `data` (ownership passes, allocated with g_new/g_malloc)
// into `list`, a GList of owned Range records sorted ascending with no two
// overlapping or adjacent.  Returns the possibly new head.
GList *range_list_insert(GList *list, Range *data);
