// Range and whole-map operations on plain bitmaps of 32-bit words.
#include "util/osdep.h"

#include "util/bitmap.h"

#include <atomic>

namespace {

// Gives atomic access to a word of an ordinary array. Plain updates such as bitmap_set bypass it
// and must not run alongside other writers of the same word.
std::atomic_ref<uint32_t> word_ref(uint32_t *p)
{
    return std::atomic_ref<uint32_t>(*p);
}

// Whole words of an nbits map, and whether a partial last word follows.
uint32_t full_words(int32_t nbits)
{
    g_assert(nbits >= 0);
    return static_cast<uint32_t>(nbits) / BITS_PER_WORD;
}

bool has_partial_word(int32_t nbits)
{
    return static_cast<uint32_t>(nbits) % BITS_PER_WORD != 0;
}

// Rounds up where full_words rounds down: 40 bits give 2 words here and 1 there. Functions that
// use this count process the last word whole, including its bits past nbits.
uint32_t all_words(int32_t nbits)
{
    g_assert(nbits >= 0);
    return static_cast<uint32_t>(bits_to_words(static_cast<uint32_t>(nbits)));
}

// Calls fn(word, mask) for each word that bits [start, start + nr) touch,
// with the mask of the range's bits in that word.
template <typename Fn>
void for_each_range_word(uint32_t *map, int32_t start, int32_t nr, Fn fn)
{
    g_assert(start >= 0 && nr >= 0);
    uint32_t *p = map + bit_word(start);
    const uint32_t end = static_cast<uint32_t>(start) + static_cast<uint32_t>(nr);
    uint32_t left = nr;
    uint32_t bits = BITS_PER_WORD - start % BITS_PER_WORD;
    uint32_t mask = bitmap_first_word_mask(start);

    // Start 30 with nr 40 gives bits 30..31 of word 0, all of word 1, and 6 bits left over for
    // word 2. With nr 0 both the loop and the tail are skipped, so fn is not called.
    while (left >= bits) {
        fn(p, mask);
        left -= bits;
        bits = BITS_PER_WORD;
        mask = UINT32_MAX;
        p++;
    }
    if (left) {
        // The mask still carries the lower limit if the range starts and ends inside one word:
        // start 4 with nr 3 keeps bits 4..6.
        fn(p, mask & bitmap_last_word_mask(end));
    }
}

} // namespace

void bitmap_set(uint32_t *map, int32_t start, int32_t nr)
{
    for_each_range_word(map, start, nr, [](uint32_t *p, uint32_t mask) { *p |= mask; });
}

void bitmap_clear(uint32_t *map, int32_t start, int32_t nr)
{
    for_each_range_word(map, start, nr, [](uint32_t *p, uint32_t mask) { *p &= ~mask; });
}

void bitmap_set_atomic(uint32_t *map, int32_t start, int32_t nr)
{
    g_assert(start >= 0 && nr >= 0);
    uint32_t *p = map + bit_word(start);
    const uint32_t end = static_cast<uint32_t>(start) + static_cast<uint32_t>(nr);
    uint32_t left = nr;
    uint32_t bits = BITS_PER_WORD - start % BITS_PER_WORD;
    uint32_t mask = bitmap_first_word_mask(start);

    // A first word shared with bits outside the range needs a real atomic OR.
    if (left > bits) {
        word_ref(p).fetch_or(mask);
        left -= bits;
        bits = BITS_PER_WORD;
        mask = UINT32_MAX;
        p++;
    }

    // Whole words end up all ones whatever concurrent writers do, so a
    // relaxed store suffices; the final OR or fence orders them.
    if (bits == BITS_PER_WORD) {
        while (left >= BITS_PER_WORD) {
            word_ref(p).store(UINT32_MAX, std::memory_order_relaxed);
            left -= BITS_PER_WORD;
            p++;
        }
    }

    // Also reached by a range that never left an unaligned first word; mask then still cuts off
    // the bits below start.
    if (left) {
        word_ref(p).fetch_or(mask & bitmap_last_word_mask(end));
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// Clears the range and returns whether a bit in it was set. A word's old value and its clearing
// come from one atomic operation, so a bit set concurrently is either reported here or left in the
// map for a later call.
bool bitmap_test_and_clear_atomic(uint32_t *map, int32_t start, int32_t nr)
{
    g_assert(start >= 0 && nr >= 0);
    uint32_t *p = map + bit_word(start);
    const uint32_t end = static_cast<uint32_t>(start) + static_cast<uint32_t>(nr);
    uint32_t left = nr;
    uint32_t bits = BITS_PER_WORD - start % BITS_PER_WORD;
    uint32_t mask = bitmap_first_word_mask(start);
    uint32_t dirty = 0;

    if (left > bits) {
        dirty |= word_ref(p).fetch_and(~mask) & mask;
        left -= bits;
        bits = BITS_PER_WORD;
        mask = UINT32_MAX;
        p++;
    }

    // Skip the write on clean words: most of a dirty map is clean, and a
    // store would pull every cache line into exclusive state.
    if (bits == BITS_PER_WORD) {
        while (left >= BITS_PER_WORD) {
            if (word_ref(p).load(std::memory_order_relaxed)) {
                dirty |= word_ref(p).exchange(0);
            }
            left -= BITS_PER_WORD;
            p++;
        }
    }

    if (left) {
        mask &= bitmap_last_word_mask(end);
        dirty |= word_ref(p).fetch_and(~mask) & mask;
    } else if (!dirty) {
        // A non-zero dirty means a sequentially consistent fetch_and or exchange has already run.
        // A pass over clean words may have done only relaxed loads, so it needs the fence.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return dirty != 0;
}

// Each word is taken atomically, but the map as a whole is not a snapshot: a bit set in src after
// its word was swapped stays there for the next call. dst is written plainly, so no other thread
// may use it meanwhile.
void bitmap_copy_and_clear_atomic(uint32_t *dst, uint32_t *src, int32_t nr)
{
    const uint32_t words = all_words(nr);
    for (uint32_t i = 0; i < words; i++) {
        dst[i] = word_ref(&src[i]).exchange(0);
    }
}

bool bitmap_is_empty(const uint32_t *map, int32_t nbits)
{
    const uint32_t words = full_words(nbits);
    for (uint32_t k = 0; k < words; k++) {
        if (map[k]) {
            return false;
        }
    }
    // The order matters: if nbits is a multiple of 32, map[words] lies past the map and must not
    // be read. For 40 bits, word 0 is tested whole and word 1 only in its low 8 bits.
    return !has_partial_word(nbits) || !(map[words] & bitmap_last_word_mask(nbits));
}

bool bitmap_is_full(const uint32_t *map, int32_t nbits)
{
    const uint32_t words = full_words(nbits);
    for (uint32_t k = 0; k < words; k++) {
        if (~map[k]) {
            return false;
        }
    }
    // Inverting first turns clear bits into ones, so the mask can drop those past nbits. A map of
    // 0 bits counts as full as well as empty.
    return !has_partial_word(nbits) || !(~map[words] & bitmap_last_word_mask(nbits));
}

bool bitmap_equal(const uint32_t *a, const uint32_t *b, int32_t nbits)
{
    const uint32_t words = full_words(nbits);
    for (uint32_t k = 0; k < words; k++) {
        if (a[k] != b[k]) {
            return false;
        }
    }
    return !has_partial_word(nbits) || !((a[words] ^ b[words]) & bitmap_last_word_mask(nbits));
}

void bitmap_complement(uint32_t *dst, const uint32_t *src, int32_t nbits)
{
    const uint32_t words = full_words(nbits);
    for (uint32_t k = 0; k < words; k++) {
        dst[k] = ~src[k];
    }
    if (has_partial_word(nbits)) {
        // Masking after the inversion leaves the bits past nbits zero in dst, whatever src held
        // there.
        dst[words] = ~src[words] & bitmap_last_word_mask(nbits);
    }
}

// The returned flag covers whole words, so a common bit past nbits in the last word also makes it
// true. bitmap_intersects masks that word and writes no map.
bool bitmap_and(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits)
{
    const uint32_t words = all_words(nbits);
    uint32_t any = 0;
    for (uint32_t k = 0; k < words; k++) {
        dst[k] = a[k] & b[k];
        any |= dst[k];
    }
    return any != 0;
}

void bitmap_or(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits)
{
    const uint32_t words = all_words(nbits);
    for (uint32_t k = 0; k < words; k++) {
        dst[k] = a[k] | b[k];
    }
}

void bitmap_xor(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits)
{
    const uint32_t words = all_words(nbits);
    for (uint32_t k = 0; k < words; k++) {
        dst[k] = a[k] ^ b[k];
    }
}

// Keeps the bits of a that b lacks: 1100 and 1010 give 0100. The flag covers whole words, as in
// bitmap_and.
bool bitmap_andnot(uint32_t *dst, const uint32_t *a, const uint32_t *b, int32_t nbits)
{
    const uint32_t words = all_words(nbits);
    uint32_t any = 0;
    for (uint32_t k = 0; k < words; k++) {
        dst[k] = a[k] & ~b[k];
        any |= dst[k];
    }
    return any != 0;
}

bool bitmap_intersects(const uint32_t *a, const uint32_t *b, int32_t nbits)
{
    const uint32_t words = full_words(nbits);
    for (uint32_t k = 0; k < words; k++) {
        if (a[k] & b[k]) {
            return true;
        }
    }
    return has_partial_word(nbits) && (a[words] & b[words] & bitmap_last_word_mask(nbits));
}

uint32_t bitmap_count_one(const uint32_t *map, int32_t nbits)
{
    const uint32_t words = full_words(nbits);
    uint32_t count = 0;
    for (uint32_t k = 0; k < words; k++) {
        count += ctpop32(map[k]);
    }
    if (has_partial_word(nbits)) {
        count += ctpop32(map[words] & bitmap_last_word_mask(nbits));
    }
    return count;
}

void bitmap_copy(uint32_t *dst, const uint32_t *src, int32_t nbits)
{
    // The last word is copied whole, and memcpy requires that the maps do not overlap.
    memcpy(dst, src, all_words(nbits) * sizeof(uint32_t));
}

// Finds the first aligned run of nr clear bits at or after start. align_mask is a power of two
// minus one, or 0 for no alignment. Failure shows as a result above size, capped at UINT32_MAX.
uint32_t bitmap_find_next_zero_area(const uint32_t *map, uint32_t size, uint32_t start,
                                    uint32_t nr, uint32_t align_mask)
{
    // Candidates are computed in 64 bits: aligning an index near the top
    // of the 32-bit range must not wrap around to a small, bogus index.
    for (;;) {
        uint64_t index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~static_cast<uint64_t>(align_mask);
        const uint64_t end = index + nr;
        if (end > size) {
            return static_cast<uint32_t>(MIN(end, static_cast<uint64_t>(UINT32_MAX)));
        }
        // A set bit inside the candidate spoils it, and the search restarts just past that bit.
        // With bits 0..9 and 18 set, nr 8 and align_mask 7, bit 10 rounds up to 16, bit 18 spoils
        // 16..23, and the search from 19 returns 24.
        const uint32_t i = find_next_bit(map, static_cast<uint32_t>(end), static_cast<uint32_t>(index));
        if (i < end) {
            start = i + 1;
            continue;
        }
        return static_cast<uint32_t>(index);
    }
}
