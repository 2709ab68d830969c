// Bit operations on plain bitmaps: word primitives, fields of a word, single
// bits, bit search.
//
// A plain bitmap is an array of 32-bit words; bit n is bit n % 32 of word
// n / 32.  The width is fixed at 32 bits everywhere (dirty-page maps, the
// hierarchical bitmaps and their serialised forms depend on it), whatever the
// host's native word is.
//
// The search functions and test_bit() read words with relaxed atomic loads,
// so they may run while other threads set bits with the atomic operations
// (dirty-page tracking does this); they see each word either before or after
// a concurrent change.  The plain set/clear/change operations need exclusive
// access to the word they touch.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <bit>
#include <cassert>

inline constexpr uint32_t BITS_PER_WORD = 32;

// Word index and in-word mask of bit nr.
constexpr uint64_t bit_word(uint64_t nr) { return nr / BITS_PER_WORD; }
constexpr uint32_t bit_mask(uint64_t nr) { return UINT32_C(1) << (nr % BITS_PER_WORD); }

// Number of words that hold nbits bits.
constexpr uint64_t bits_to_words(uint64_t nbits) { return (nbits + BITS_PER_WORD - 1) / BITS_PER_WORD; }

// Mask of the bits of the first word of a range starting at bit start: bit
// start % 32 and everything above it.
constexpr uint32_t bitmap_first_word_mask(uint64_t start)
{
    return UINT32_MAX << (start % BITS_PER_WORD);
}

// Mask of the bits of the last word of a map or range that ends before bit
// end: all ones when end is a multiple of 32, so a whole last word counts.
constexpr uint32_t bitmap_last_word_mask(uint64_t end)
{
    return UINT32_MAX >> ((0 - end) % BITS_PER_WORD);
}

// Count trailing zeros, leading zeros, trailing ones and set bits of a word.
// A zero word has 32 trailing and 32 leading zeros.
constexpr int ctz32(uint32_t w) { return std::countr_zero(w); }
constexpr int clz32(uint32_t w) { return std::countl_zero(w); }
constexpr int cto32(uint32_t w) { return ctz32(~w); }
constexpr int ctpop32(uint32_t w) { return std::popcount(w); }

// Fields of a 64-bit word: the length bits from bit start upwards.  Every
// field needs start >= 0, length > 0 and start + length <= 64; callers pass
// fields fixed by a format or an instruction, so a field outside the word is
// a programming error and an assertion.  No shift here is by 64.

// The field, zero-extended.
constexpr uint64_t extract64(uint64_t value, int start, int length)
{
    assert(start >= 0 && length > 0 && length <= 64 - start);
    return (value >> start) & (~UINT64_C(0) >> (64 - length));
}

// The field, sign-extended from its top bit.
constexpr int64_t sextract64(uint64_t value, int start, int length)
{
    assert(start >= 0 && length > 0 && length <= 64 - start);
    // Move the field to the top, then shift it back arithmetically.
    return int64_t(value << (64 - length - start)) >> (64 - length);
}

// value with the field replaced by the low length bits of field.
constexpr uint64_t deposit64(uint64_t value, int start, int length, uint64_t field)
{
    assert(start >= 0 && length > 0 && length <= 64 - start);
    uint64_t mask = (~UINT64_C(0) >> (64 - length)) << start;
    return (value & ~mask) | ((field << start) & mask);
}

// Relaxed atomic view of one bitmap word.  Loads never write, so viewing a
// const map this way is sound.
inline std::atomic_ref<uint32_t> bitmap_word_ref(const uint32_t *p)
{
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(p));
}

inline void set_bit(uint64_t nr, uint32_t *addr)
{
    addr[bit_word(nr)] |= bit_mask(nr);
}

// Sets the bit with an atomic OR; safe against other atomic writers and
// harvesting readers of the same word.
inline void set_bit_atomic(uint64_t nr, uint32_t *addr)
{
    std::atomic_ref<uint32_t>(addr[bit_word(nr)]).fetch_or(bit_mask(nr));
}

inline void clear_bit(uint64_t nr, uint32_t *addr)
{
    addr[bit_word(nr)] &= ~bit_mask(nr);
}

inline void change_bit(uint64_t nr, uint32_t *addr)
{
    addr[bit_word(nr)] ^= bit_mask(nr);
}

inline bool test_bit(uint64_t nr, const uint32_t *addr)
{
    return bitmap_word_ref(addr + bit_word(nr)).load(std::memory_order_relaxed) & bit_mask(nr);
}

// Non-atomic read-modify-write forms; they return the bit's old value.
inline bool test_and_set_bit(uint64_t nr, uint32_t *addr)
{
    uint32_t *p = addr + bit_word(nr);
    uint32_t old = *p;
    *p = old | bit_mask(nr);
    return old & bit_mask(nr);
}

inline bool test_and_clear_bit(uint64_t nr, uint32_t *addr)
{
    uint32_t *p = addr + bit_word(nr);
    uint32_t old = *p;
    *p = old & ~bit_mask(nr);
    return old & bit_mask(nr);
}

// Index of the first set (or clear) bit at or after offset, below size; size
// when there is none, also when offset >= size.  Bits at and above size in
// the last word are ignored.
uint32_t find_next_bit(const uint32_t *addr, uint32_t size, uint32_t offset);
uint32_t find_next_zero_bit(const uint32_t *addr, uint32_t size, uint32_t offset);

// Index of the highest set bit below size, or size when none is set.
uint32_t find_last_bit(const uint32_t *addr, uint32_t size);

inline uint32_t find_first_bit(const uint32_t *addr, uint32_t size)
{
    return find_next_bit(addr, size, 0);
}

inline uint32_t find_first_zero_bit(const uint32_t *addr, uint32_t size)
{
    return find_next_zero_bit(addr, size, 0);
}
