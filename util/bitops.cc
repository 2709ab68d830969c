// Bit search over plain bitmaps of 32-bit words.
#include "util/osdep.h"

#include "util/bitops.h"

#include <atomic>

namespace {

uint32_t load_word(const uint32_t *p)
{
    return bitmap_word_ref(p).load(std::memory_order_relaxed);
}

// Bits 0 .. n-1 of a word, for 1 <= n <= 32.
constexpr uint32_t low_bits(uint32_t n)
{
    return UINT32_MAX >> (BITS_PER_WORD - n);
}

// The words as searched: the bitmap itself for set bits, its complement
// for clear bits.
template <bool Zero>
uint32_t search_word(const uint32_t *p)
{
    uint32_t w = load_word(p);
    return Zero ? ~w : w;
}

template <bool Zero>
uint32_t find_next(const uint32_t *addr, uint32_t size, uint32_t offset)
{
    if (offset >= size) {
        return size;
    }

    // From here on `result` is the index of bit 0 of the word at p and
    // `size` counts the bits left from there.
    const uint32_t *p = addr + bit_word(offset);
    uint32_t result = offset - offset % BITS_PER_WORD;
    size -= result;
    offset %= BITS_PER_WORD;

    if (offset) {
        uint32_t tmp = search_word<Zero>(p++) & bitmap_first_word_mask(offset);
        if (size < BITS_PER_WORD) {
            tmp &= low_bits(size);
            return tmp ? result + ctz32(tmp) : result + size;
        }
        if (tmp) {
            return result + ctz32(tmp);
        }
        size -= BITS_PER_WORD;
        result += BITS_PER_WORD;
    }

    // Sparse maps (dirty pages of idle memory) are mostly zero: test four
    // words at a time and fall back to single words once one of the last
    // three is non-zero.  Only the set-bit search gains from it.
    if constexpr (!Zero) {
        while (size >= 4 * BITS_PER_WORD) {
            uint32_t tmp = load_word(p);
            if (tmp) {
                return result + ctz32(tmp);
            }
            if (load_word(p + 1) | load_word(p + 2) | load_word(p + 3)) {
                break;
            }
            p += 4;
            result += 4 * BITS_PER_WORD;
            size -= 4 * BITS_PER_WORD;
        }
    }

    while (size >= BITS_PER_WORD) {
        uint32_t tmp = search_word<Zero>(p++);
        if (tmp) {
            return result + ctz32(tmp);
        }
        result += BITS_PER_WORD;
        size -= BITS_PER_WORD;
    }

    if (!size) {
        return result;
    }
    uint32_t tmp = search_word<Zero>(p) & low_bits(size);
    return tmp ? result + ctz32(tmp) : result + size;
}

} // namespace

uint32_t find_next_bit(const uint32_t *addr, uint32_t size, uint32_t offset)
{
    return find_next<false>(addr, size, offset);
}

uint32_t find_next_zero_bit(const uint32_t *addr, uint32_t size, uint32_t offset)
{
    return find_next<true>(addr, size, offset);
}

uint32_t find_last_bit(const uint32_t *addr, uint32_t size)
{
    uint32_t words = size / BITS_PER_WORD;

    if (size % BITS_PER_WORD) {
        uint32_t tmp = load_word(addr + words) & low_bits(size % BITS_PER_WORD);
        if (tmp) {
            return words * BITS_PER_WORD + (BITS_PER_WORD - 1 - clz32(tmp));
        }
    }
    while (words) {
        words--;
        uint32_t tmp = load_word(addr + words);
        if (tmp) {
            return words * BITS_PER_WORD + (BITS_PER_WORD - 1 - clz32(tmp));
        }
    }
    return size;
}
