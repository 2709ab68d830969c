// Hierarchical bitmaps.
//
// Every level keeps the invariant in both directions: bit j of level L-1 is
// set exactly when word j of level L is non-zero.  Setting a range may only
// add upper bits; clearing may only remove the upper bit of a word that
// became entirely zero.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>

#include "crypto/hash.h"
#include "trace/trace-util.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/hbitmap.h"

namespace {

constexpr int LAST_LEVEL = HBITMAP_LEVELS - 1;
constexpr uint64_t WORD_BITS = 32;
constexpr uint32_t SENTINEL = UINT32_C(0x80000000);

// Entries needed for bytes at 2^granularity bytes each, rounded up without
// overflowing near 2^64.
uint64_t entries_for(uint64_t bytes, int32_t granularity)
{
    uint64_t whole = bytes >> granularity;
    return whole + ((bytes & ((UINT64_C(1) << granularity) - 1)) != 0);
}

// Words of the level above one that has `words` words.
uint64_t upper_words(uint64_t words)
{
    return std::max<uint64_t>(DIV_ROUND_UP(words, WORD_BITS), 1);
}

// Bits start..last of one word, as 32-bit arithmetic: a range that ends at
// bit 31 wraps 2 << 31 to 0 and still yields the right mask.
uint32_t elem_mask(uint64_t start, uint64_t last)
{
    assert((last >> HBITMAP_BITS_PER_LEVEL) == (start >> HBITMAP_BITS_PER_LEVEL));
    assert(start <= last);
    return (UINT32_C(2) << (last & (WORD_BITS - 1))) - (UINT32_C(1) << (start & (WORD_BITS - 1)));
}

// True when the word changed.
bool hb_set_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    uint32_t old = *elem;
    *elem |= elem_mask(start, last);
    return old != *elem;
}

// Sets entries start..last of a level and the words' bits above it.  True
// when a first or last word changed or a middle word was zero, which is
// when the level above may lack a bit.
bool hb_set_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    uint64_t pos = start >> HBITMAP_BITS_PER_LEVEL;
    uint64_t lastpos = last >> HBITMAP_BITS_PER_LEVEL;
    uint32_t *words = hb->levels[level];
    bool changed = false;

    if (pos < lastpos) {
        uint64_t next = (start | (WORD_BITS - 1)) + 1;
        changed |= hb_set_elem(&words[pos], start, next - 1);
        for (uint64_t i = pos + 1; i < lastpos; i++) {
            changed |= words[i] == 0;
            words[i] = UINT32_MAX;
        }
        start = lastpos << HBITMAP_BITS_PER_LEVEL;
    }
    changed |= hb_set_elem(&words[lastpos], start, last);

    if (level > 0 && changed) {
        hb_set_between(hb, level - 1, pos, lastpos);
    }
    return changed;
}

// True when the word was non-zero and became zero.
bool hb_reset_elem(uint32_t *elem, uint64_t start, uint64_t last)
{
    uint32_t old = *elem;
    *elem &= ~elem_mask(start, last);
    return old != 0 && *elem == 0;
}

// Clears entries start..last of a level; the level above loses only the
// bits of words that became entirely zero.
bool hb_reset_between(HBitmap *hb, int level, uint64_t start, uint64_t last)
{
    uint64_t pos = start >> HBITMAP_BITS_PER_LEVEL;
    uint64_t lastpos = last >> HBITMAP_BITS_PER_LEVEL;
    uint32_t *words = hb->levels[level];
    bool changed = false;

    if (pos < lastpos) {
        uint64_t next = (start | (WORD_BITS - 1)) + 1;
        if (hb_reset_elem(&words[pos], start, next - 1)) {
            changed = true;
        } else {
            pos++;
        }
        for (uint64_t i = next >> HBITMAP_BITS_PER_LEVEL; i < lastpos; i++) {
            changed |= words[i] != 0;
            words[i] = 0;
        }
        if (hb_reset_elem(&words[lastpos], lastpos << HBITMAP_BITS_PER_LEVEL, last)) {
            changed = true;
        } else {
            lastpos--;
        }
    } else {
        changed = hb_reset_elem(&words[pos], start, last);
    }

    // Whenever something was blanked, pos <= lastpos here.
    if (level > 0 && changed) {
        assert(pos <= lastpos);
        hb_reset_between(hb, level - 1, pos, lastpos);
    }
    return changed;
}

// Set entries among first..last (inclusive).
uint64_t hb_count_between(const HBitmap *hb, uint64_t first, uint64_t last)
{
    HBitmapIter hbi;
    uint64_t count = 0;
    uint64_t end = last + 1;
    uint64_t end_word = end / WORD_BITS;
    uint32_t cur;
    int64_t pos;

    hbitmap_iter_init(&hbi, hb, first << hb->granularity);
    for (;;) {
        pos = hbitmap_iter_next_word(&hbi, &cur);
        if (pos < 0 || uint64_t(pos) >= end_word) {
            break;
        }
        count += ctpop32(cur);
    }
    if (pos >= 0 && uint64_t(pos) == end_word) {
        // The word that holds end: only the bits below it.
        count += ctpop32(cur & ((UINT32_C(1) << (end % WORD_BITS)) - 1));
    }
    return count;
}

// Set entries of the whole bitmap.
uint64_t hb_count_all(const HBitmap *hb)
{
    return hb->size ? hb_count_between(hb, 0, hb->size - 1) : 0;
}

// The next non-empty word of the last level, found through the levels above;
// 0 when none is left.
uint32_t hbitmap_iter_skip_words(HBitmapIter *hbi)
{
    uint64_t pos = hbi->pos;
    const HBitmap *hb = hbi->hb;
    int i = LAST_LEVEL;
    uint32_t cur;

    // The sentinel of level 0 ends this walk.
    do {
        i--;
        pos >>= HBITMAP_BITS_PER_LEVEL;
        cur = hbi->cur[i] & hb->levels[i][pos];
    } while (cur == 0);

    if (i == 0 && cur == SENTINEL) {
        return 0;
    }
    for (; i < LAST_LEVEL; i++) {
        assert(cur);
        pos = (pos << HBITMAP_BITS_PER_LEVEL) + ctz32(cur);
        hbi->cur[i] = cur & (cur - 1);
        cur = hb->levels[i + 1][pos];
    }
    hbi->pos = pos;
    trace_hbitmap_iter_skip_words(hb, hbi, (long long)pos, (unsigned long)cur);
    assert(cur);
    return cur;
}

// Geometry of a serialised range: its first word of the last level and the
// number of words.
void serialization_chunk(const HBitmap *hb, uint64_t start, uint64_t count, uint64_t *first_el,
                         uint64_t *el_count)
{
    uint64_t last = start + count - 1;
    [[maybe_unused]] uint64_t gran = hbitmap_serialization_align(hb);

    assert((start & (gran - 1)) == 0);
    assert((last >> hb->granularity) < hb->size);
    if ((last >> hb->granularity) != hb->size - 1) {
        assert((count & (gran - 1)) == 0);
    }
    uint64_t first_word = (start >> hb->granularity) / WORD_BITS;
    uint64_t last_word = (last >> hb->granularity) / WORD_BITS;
    *first_el = first_word;
    *el_count = last_word - first_word + 1;
}

// Entries at and beyond size in the last word are not part of the bitmap:
// loading may have filled them, and iteration must not report them.
void mask_tail(HBitmap *hb, uint64_t first_el, uint64_t el_count)
{
    uint64_t tail_bits = hb->size % WORD_BITS;
    uint64_t last_word = hb->sizes[LAST_LEVEL] - 1;
    if (tail_bits && first_el + el_count - 1 == last_word) {
        hb->levels[LAST_LEVEL][last_word] &= (UINT32_C(1) << tail_bits) - 1;
    }
}

void load_le32(uint32_t *dst, const uint8_t *src, uint64_t words)
{
    for (uint64_t i = 0; i < words; i++, src += 4) {
        dst[i] = uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 |
                 uint32_t(src[3]) << 24;
    }
}

void store_le32(uint8_t *dst, const uint32_t *src, uint64_t words)
{
    for (uint64_t i = 0; i < words; i++, dst += 4) {
        dst[0] = uint8_t(src[i]);
        dst[1] = uint8_t(src[i] >> 8);
        dst[2] = uint8_t(src[i] >> 16);
        dst[3] = uint8_t(src[i] >> 24);
    }
}

} // namespace

HBitmap *hbitmap_alloc(uint64_t size, int32_t granularity)
{
    HBitmap *hb = g_new0(HBitmap, 1);

    assert(granularity >= 0 && granularity < 64);
    size = entries_for(size, granularity);
    assert(size <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));

    hb->size = size;
    hb->granularity = granularity;
    for (int i = HBITMAP_LEVELS; i-- > 0;) {
        size = upper_words(size);
        hb->sizes[i] = size;
        hb->levels[i] = g_new0(uint32_t, size);
    }
    assert(size == 1);
    hb->levels[0][0] |= SENTINEL;
    return hb;
}

void hbitmap_free(HBitmap *hb)
{
    assert(!hb->meta);
    for (int i = HBITMAP_LEVELS; i-- > 0;) {
        g_free(hb->levels[i]);
    }
    g_free(hb);
}

bool hbitmap_empty(const HBitmap *hb)
{
    return hb->count == 0;
}

int32_t hbitmap_granularity(const HBitmap *hb)
{
    return hb->granularity;
}

uint64_t hbitmap_count(const HBitmap *hb)
{
    return hb->count << hb->granularity;
}

void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t first = start >> hb->granularity;
    uint64_t last = (start + count - 1) >> hb->granularity;

    trace_hbitmap_set(hb, (unsigned long long)start, (unsigned long long)count,
                      (unsigned long long)first, (unsigned long long)last);
    assert(last < hb->size);

    uint64_t added = last - first + 1 - hb_count_between(hb, first, last);
    hb->count += added;
    hb_set_between(hb, LAST_LEVEL, first, last);
    // The meta bitmap records every change of an entry, including those in
    // partly set middle words, which the level walk does not report.
    if (added && hb->meta) {
        hbitmap_set(hb->meta, start, count);
    }
}

void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return;
    }
    uint64_t first = start >> hb->granularity;
    uint64_t last = (start + count - 1) >> hb->granularity;

    trace_hbitmap_reset(hb, (unsigned long long)start, (unsigned long long)count,
                        (unsigned long long)first, (unsigned long long)last);
    assert(last < hb->size);

    uint64_t removed = hb_count_between(hb, first, last);
    hb->count -= removed;
    hb_reset_between(hb, LAST_LEVEL, first, last);
    // A cleared entry is a change too, even when its word keeps other bits.
    if (removed && hb->meta) {
        hbitmap_set(hb->meta, start, count);
    }
}

void hbitmap_reset_all(HBitmap *hb)
{
    for (int i = HBITMAP_LEVELS; --i >= 1;) {
        memset(hb->levels[i], 0, hb->sizes[i] * sizeof(uint32_t));
    }
    hb->levels[0][0] = SENTINEL;
    hb->count = 0;
}

bool hbitmap_get(const HBitmap *hb, uint64_t item)
{
    uint64_t pos = item >> hb->granularity;
    assert(pos < hb->size);
    return hb->levels[LAST_LEVEL][pos / WORD_BITS] & (UINT32_C(1) << (pos % WORD_BITS));
}

int64_t hbitmap_next_zero(const HBitmap *hb, uint64_t start)
{
    uint64_t entry = start >> hb->granularity;
    assert((start >> hb->granularity) < hb->size);

    uint64_t pos = entry / WORD_BITS;
    uint64_t sz = hb->sizes[LAST_LEVEL];
    uint32_t cur = hb->levels[LAST_LEVEL][pos] | ((UINT32_C(1) << (entry % WORD_BITS)) - 1);
    while (cur == UINT32_MAX) {
        if (++pos >= sz) {
            return -1;
        }
        cur = hb->levels[LAST_LEVEL][pos];
    }
    uint64_t res = pos * WORD_BITS + cto32(cur);
    if (res >= hb->size) {
        return -1;
    }
    res <<= hb->granularity;
    if (res < start) {
        assert(((start - res) >> hb->granularity) == 0);
        return int64_t(start);
    }
    return int64_t(res);
}

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first)
{
    uint64_t pos = first >> hb->granularity;
    assert(pos < hb->size);

    hbi->hb = hb;
    hbi->granularity = hb->granularity;
    hbi->pos = pos >> HBITMAP_BITS_PER_LEVEL;
    for (int i = HBITMAP_LEVELS; i-- > 0;) {
        uint32_t bit = pos & (WORD_BITS - 1);
        pos >>= HBITMAP_BITS_PER_LEVEL;
        // Drop the bits before the start; above the last level also the
        // word's own bit, since that word is walked below already.
        hbi->cur[i] = hb->levels[i][pos] & ~((UINT32_C(1) << bit) - 1);
        if (i != LAST_LEVEL) {
            hbi->cur[i] &= ~(UINT32_C(1) << bit);
        }
    }
}

int64_t hbitmap_iter_next(HBitmapIter *hbi)
{
    uint32_t cur = hbi->cur[LAST_LEVEL] & hbi->hb->levels[LAST_LEVEL][hbi->pos];
    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            return -1;
        }
    }
    // Consume the lowest set bit.
    hbi->cur[LAST_LEVEL] = cur & (cur - 1);
    uint64_t item = hbi->pos * WORD_BITS + ctz32(cur);
    return int64_t(item << hbi->granularity);
}

int64_t hbitmap_iter_next_word(HBitmapIter *hbi, uint32_t *p_cur)
{
    uint32_t cur = hbi->cur[LAST_LEVEL];
    if (cur == 0) {
        cur = hbitmap_iter_skip_words(hbi);
        if (cur == 0) {
            *p_cur = 0;
            return -1;
        }
    }
    hbi->cur[LAST_LEVEL] = 0;
    *p_cur = cur;
    return int64_t(hbi->pos);
}

void hbitmap_truncate(HBitmap *hb, uint64_t size)
{
    uint64_t num_elements = entries_for(size, hb->granularity);
    assert(num_elements <= ((uint64_t)1 << HBITMAP_LOG_MAX_SIZE));
    if (num_elements == hb->size) {
        return;
    }

    bool shrink = num_elements < hb->size;
    if (shrink) {
        // Both ends in whole entries; the byte arithmetic wraps consistently
        // when the old end is 2^64.
        uint64_t start = num_elements << hb->granularity;
        uint64_t fix_count = (hb->size << hb->granularity) - start;
        assert(fix_count);
        hbitmap_reset(hb, start, fix_count);
    }

    hb->size = num_elements;
    uint64_t words = num_elements;
    for (int i = HBITMAP_LEVELS; i-- > 0;) {
        words = upper_words(words);
        if (hb->sizes[i] == words) {
            break;
        }
        uint64_t old = hb->sizes[i];
        hb->sizes[i] = words;
        hb->levels[i] = g_renew(uint32_t, hb->levels[i], words);
        if (!shrink) {
            memset(&hb->levels[i][old], 0, (words - old) * sizeof(uint32_t));
        }
    }
    if (hb->meta) {
        hbitmap_truncate(hb->meta, hb->size << hb->granularity);
    }
}

bool hbitmap_merge(HBitmap *a, const HBitmap *b)
{
    if (a->size != b->size || a->granularity != b->granularity) {
        return false;
    }
    if (hbitmap_count(b) == 0) {
        return true;
    }
    // Every level ORs cleanly: a word is non-zero in the result exactly when
    // it is in a or in b, which is what the ORed upper bits say.
    for (int i = HBITMAP_LEVELS; i-- > 0;) {
        for (uint64_t j = 0; j < a->sizes[i]; j++) {
            a->levels[i][j] |= b->levels[i][j];
        }
    }
    a->count = hb_count_all(a);
    return true;
}

HBitmap *hbitmap_create_meta(HBitmap *hb, int32_t chunk_size)
{
    assert(!(chunk_size & (chunk_size - 1)));
    assert(!hb->meta);
    hb->meta =
        hbitmap_alloc(hb->size << hb->granularity, hb->granularity + ctz32(uint32_t(chunk_size)));
    return hb->meta;
}

void hbitmap_free_meta(HBitmap *hb)
{
    assert(hb->meta);
    hbitmap_free(hb->meta);
    hb->meta = nullptr;
}

bool hbitmap_is_serializable(const HBitmap *hb)
{
    // An aligned range must be at least 64 entries, and 64 << granularity
    // must fit 64 bits.
    return hb->granularity < 64 - 6;
}

uint64_t hbitmap_serialization_align(const HBitmap *hb)
{
    assert(hbitmap_is_serializable(hb));
    return UINT64_C(64) << hb->granularity;
}

uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count)
{
    if (count == 0) {
        return 0;
    }
    uint64_t first_el, el_count;
    serialization_chunk(hb, start, count, &first_el, &el_count);
    return el_count * sizeof(uint32_t);
}

void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count)
{
    uint64_t first_el, el_count;
    serialization_chunk(hb, start, count, &first_el, &el_count);
    store_le32(buf, &hb->levels[LAST_LEVEL][first_el], el_count);
}

void hbitmap_deserialize_part(HBitmap *hb, const uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish)
{
    uint64_t first_el, el_count;
    serialization_chunk(hb, start, count, &first_el, &el_count);
    load_le32(&hb->levels[LAST_LEVEL][first_el], buf, el_count);
    mask_tail(hb, first_el, el_count);
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    uint64_t first_el, el_count;
    serialization_chunk(hb, start, count, &first_el, &el_count);
    memset(&hb->levels[LAST_LEVEL][first_el], 0, el_count * sizeof(uint32_t));
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish)
{
    uint64_t first_el, el_count;
    serialization_chunk(hb, start, count, &first_el, &el_count);
    memset(&hb->levels[LAST_LEVEL][first_el], 0xff, el_count * sizeof(uint32_t));
    mask_tail(hb, first_el, el_count);
    if (finish) {
        hbitmap_deserialize_finish(hb);
    }
}

void hbitmap_deserialize_finish(HBitmap *hb)
{
    uint64_t size = hb->sizes[LAST_LEVEL];
    for (int lev = LAST_LEVEL; lev > 0; lev--) {
        uint64_t prev = size;
        size = upper_words(size);
        memset(hb->levels[lev - 1], 0, size * sizeof(uint32_t));
        for (uint64_t j = 0; j < prev; j++) {
            if (hb->levels[lev][j]) {
                hb->levels[lev - 1][j / WORD_BITS] |= UINT32_C(1) << (j % WORD_BITS);
            }
        }
    }
    hb->levels[0][0] |= SENTINEL;
    hb->count = hb_count_all(hb);
}

char *hbitmap_digest(const HBitmap *hb, Error **errp)
{
    char *digest = nullptr;
    size_t len = hb->sizes[LAST_LEVEL] * sizeof(uint32_t);
    if (zcrypto_hash_digest(ZCRYPTO_HASH_ALG_SHA256,
                            reinterpret_cast<const char *>(hb->levels[LAST_LEVEL]), len, &digest,
                            errp) < 0) {
        return nullptr;
    }
    return digest;
}
