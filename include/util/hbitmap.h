// Hierarchical bitmaps: a bit array over a large byte range with upper
// levels that let searches skip empty stretches fast.
//
// Entry i of the bit array (the last level) covers bytes
// [i << granularity, (i + 1) << granularity).  Above it sit six more levels
// of 32-bit words; bit j of a level is set exactly when word j of the level
// below is non-zero.  Level 0 is one word whose bit 31 is a sentinel that is
// never cleared, so the iterator's upward search needs no bounds check.
//
// Positions and lengths given to the operations are in bytes.  There is no
// locking inside: callers serialise every use of a bitmap and its iterators.
#pragma once

#include "util/osdep.h"

struct Error;

// The largest bitmap has 2^34 entries; each level word covers 32 words of
// the level below.
inline constexpr int HBITMAP_LOG_MAX_SIZE = 34;
inline constexpr int HBITMAP_LEVELS = 7;
inline constexpr int HBITMAP_BITS_PER_LEVEL = 5;

struct HBitmap {
    // Entries of the last level.
    uint64_t size;
    // Set entries below size.
    uint64_t count;
    // log2 of the bytes per entry, 0 to 63.
    int32_t granularity;
    // Marks the chunks that set or reset changed, or null.
    HBitmap *meta;
    // Level 0 (one word) to level 6 (the bit array).
    uint32_t *levels[HBITMAP_LEVELS];
    // Word counts of the levels.
    uint64_t sizes[HBITMAP_LEVELS];
};

// Walks the set entries in ascending order.  Levels are read lazily:
// entries cleared after the start are skipped, entries set behind the
// current position are not seen.
struct HBitmapIter {
    const HBitmap *hb;
    int32_t granularity;
    // Index of the current word of the last level.
    uint64_t pos;
    // Per level, the bits of the current word not yet visited.
    uint32_t cur[HBITMAP_LEVELS];
};

HBitmap *hbitmap_alloc(uint64_t size, int32_t granularity);
// The bitmap must have no meta bitmap.
void hbitmap_free(HBitmap *hb);

bool hbitmap_empty(const HBitmap *hb);
int32_t hbitmap_granularity(const HBitmap *hb);
// Bytes covered by set entries.
uint64_t hbitmap_count(const HBitmap *hb);

// Set or clear the entries covering [start, start + count); the range must
// lie below the end of the bitmap.  An empty range changes nothing.
void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count);
// Clears every entry; the meta bitmap is left alone.
void hbitmap_reset_all(HBitmap *hb);

bool hbitmap_get(const HBitmap *hb, uint64_t item);
// First byte position at or after start whose entry is clear, or -1; start
// itself when its own entry is clear.
int64_t hbitmap_next_zero(const HBitmap *hb, uint64_t start);

// first must lie below the end of the bitmap.
void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first);
// Byte position of the next set entry, or -1 at the end.
int64_t hbitmap_iter_next(HBitmapIter *hbi);
// Index of the next non-empty word of the last level with its unvisited
// bits in *p_cur, or -1 with *p_cur 0.
int64_t hbitmap_iter_next_word(HBitmapIter *hbi, uint32_t *p_cur);

// Resizes to size bytes; entries beyond a smaller size are cleared.  A meta
// bitmap follows.
void hbitmap_truncate(HBitmap *hb, uint64_t size);

// ORs b into a; false, with a unchanged, when their sizes or granularities
// differ.  a's meta bitmap is not marked.
bool hbitmap_merge(HBitmap *a, const HBitmap *b);

// Attaches a meta bitmap with one entry per chunk_size bytes (a power of
// two); the bitmap must have none yet.  Its owner clears the entries it has
// consumed with hbitmap_reset.
HBitmap *hbitmap_create_meta(HBitmap *hb, int32_t chunk_size);
void hbitmap_free_meta(HBitmap *hb);

// Serialisation moves whole words of the last level, 4 bytes each,
// little-endian: byte k of the data holds entries 8k to 8k+7 of the range.
// Ranges start on a multiple of hbitmap_serialization_align and are a
// multiple of it long unless they reach the last entry.
bool hbitmap_is_serializable(const HBitmap *hb);
uint64_t hbitmap_serialization_align(const HBitmap *hb);
uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count);
// buf holds hbitmap_serialization_size bytes.
void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count);
// Loading touches only the last level; the upper levels and the count are
// rebuilt when finish is true or by a later hbitmap_deserialize_finish.
// Entries beyond the end of the bitmap are never loaded.
void hbitmap_deserialize_part(HBitmap *hb, const uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish);
void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_finish(HBitmap *hb);

// Lower-case hex SHA-256 of the words of the last level (g_free it), or
// null with errp set.
char *hbitmap_digest(const HBitmap *hb, Error **errp);
