// Range and whole-map operations on plain bitmaps of 32-bit words.
//
// A map of n bits occupies bits_to_words(n) words (see util/bitops.h).  The
// tests, counts and searches ignore the bits at n and above in the last word.
// The logic operations that write a destination (and, or, xor, andnot, copy)
// process whole words, the last one unmasked; only bitmap_complement masks
// it.
//
// The *_atomic operations may run while other threads set bits of the same
// words with atomic OR (vCPUs marking pages dirty) and one thread harvests
// them; everything else needs exclusive access to the map.
#pragma once

#include "util/osdep.h"

#include "util/bitops.h"

// Range operations: bits start .. start + nr - 1.  start and nr must not be
// negative.
void bitmap_set(uint32_t *map, int32_t start, int32_t nr);
void bitmap_set_atomic(uint32_t *map, int32_t start, int32_t nr);
void bitmap_clear(uint32_t *map, int32_t start, int32_t nr);

// Clears the range atomically; true when any bit of it was set.
bool bitmap_test_and_clear_atomic(uint32_t *map, int32_t start, int32_t nr);

// Moves the words that hold nr bits from src to dst, exchanging each source
// word atomically with zero so that no concurrently set bit is lost.
void bitmap_copy_and_clear_atomic(uint32_t *dst, uint32_t *src, int32_t nr);

// Whole-map operations over nbits bits (nbits must not be negative).
bool bitmap_is_empty(const uint32_t *map, int32_t nbits);
bool bitmap_is_full(const uint32_t *map, int32_t nbits);
bool bitmap_equal(const uint32_t *a, const uint32_t *b, int32_t nbits);
void bitmap_complement(uint32_t *dst, const uint32_t *src, int32_t nbits);
// bitmap_and and bitmap_andnot return true when any result word is non-zero.
bool bitmap_and(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits);
void bitmap_or(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits);
void bitmap_xor(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits);
bool bitmap_andnot(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits);
bool bitmap_intersects(const uint32_t *a, const uint32_t *b, int32_t nbits);
uint32_t bitmap_count_one(const uint32_t *map, int32_t nbits);
void bitmap_copy(uint32_t *dst, const uint32_t *src, int32_t nbits);

// Start of nr clear bits at or after start, below size, with
// (index & align_mask) == 0.  When there is none, the end of the first
// aligned candidate that did not fit: a value above size (capped at
// UINT32_MAX).
uint32_t bitmap_find_next_zero_area(const uint32_t *map, uint32_t size, uint32_t start,
                                    uint32_t nr, uint32_t align_mask);
