// Word primitives, single-bit operations and bit search.
#include "util/osdep.h"

#include "util/bitops.h"

#include <ios>
#include <random>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

namespace {

// Reference counts computed bit by bit.
int slow_ctz(uint32_t w)
{
    // The bound n < 32 is tested before the shift, so a zero word ends the loop with 32 and the
    // shift count never reaches the word's width, which would be undefined. For 0x00000100 the
    // loop stops at n = 8.
    int n = 0;
    while (n < 32 && !(w & (UINT32_C(1) << n))) {
        n++;
    }
    return n;
}

// Walks a single one down from the top bit. For 0x0000ffff it passes sixteen clear bits and
// returns 16; a zero word gives 32, again because the bound is tested first.
int slow_clz(uint32_t w)
{
    int n = 0;
    while (n < 32 && !(w & (UINT32_C(0x80000000) >> n))) {
        n++;
    }
    return n;
}

int slow_popcount(uint32_t w)
{
    int n = 0;
    for (int i = 0; i < 32; i++) {
        n += (w >> i) & 1;
    }
    return n;
}

TEST(WordPrimitives, EdgeValues)
{
    // The fields after the word are the results expected of ctz32, clz32, cto32 and ctpop32, in
    // that order. cto counts ones upward from bit 0, so 0x7fffffff gives 31 and 0xfffffffe gives
    // 0.
    struct Case {
        uint32_t w;
        int ctz, clz, cto, pop;
    };
    // The rows for zero and for all ones pin the ends of the range: a count that runs through the
    // whole word must answer 32, not 31 or something undefined.
    static constexpr Case cases[] = {
        {0x00000000, 32, 32, 0, 0},
        {0xffffffff, 0, 0, 32, 32},
        {0x00000001, 0, 31, 1, 1},
        {0x80000000, 31, 0, 0, 1},
        {0x00000100, 8, 23, 0, 1},
        {0x0000ffff, 0, 16, 16, 16},
        {0x7fffffff, 0, 1, 31, 31},
        {0xfffffffe, 1, 0, 0, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.w);
        EXPECT_EQ(ctz32(c.w), c.ctz);
        EXPECT_EQ(clz32(c.w), c.clz);
        EXPECT_EQ(cto32(c.w), c.cto);
        EXPECT_EQ(ctpop32(c.w), c.pop);
    }
}

TEST(WordPrimitives, RandomWordsAgreeWithBitByBitCount)
{
    // The fixed seed makes each run draw the same words, so a failure can be repeated.
    std::mt19937 rng(142);
    for (int i = 0; i < 2000; i++) {
        // Sparse and dense words both occur.
        uint32_t w = rng();
        // ANDing three random words leaves a bit set one time in eight, about 4 ones per word;
        // ORing three leaves it clear one time in eight, about 28 ones. The remaining third keeps
        // about 16. Without this, long runs of equal bits would be rare.
        if (i % 3 == 0) {
            w &= rng() & rng();
        } else if (i % 3 == 1) {
            w |= rng() | rng();
        }
        ASSERT_EQ(ctz32(w), slow_ctz(w)) << w;
        ASSERT_EQ(clz32(w), slow_clz(w)) << w;
        // The trailing ones of w are the trailing zeros of ~w, so slow_ctz serves as the reference
        // here too. All ones becomes ~w = 0 and gives 32.
        ASSERT_EQ(cto32(w), slow_ctz(~w)) << w;
        ASSERT_EQ(ctpop32(w), slow_popcount(w)) << w;
    }
}

TEST(Masks, FirstAndLastWord)
{
    EXPECT_EQ(bitmap_first_word_mask(0), 0xffffffffu);
    // Only the position inside the word counts: 33 is bit 1 of its word, so bit 0 alone is masked
    // off.
    EXPECT_EQ(bitmap_first_word_mask(33), 0xfffffffeu);
    EXPECT_EQ(bitmap_first_word_mask(31), 0x80000000u);
    // A map that ends on a word boundary keeps its whole last word.
    EXPECT_EQ(bitmap_last_word_mask(32), 0xffffffffu);
    EXPECT_EQ(bitmap_last_word_mask(64), 0xffffffffu);
    EXPECT_EQ(bitmap_last_word_mask(1), 0x00000001u);
    // A 40-bit map uses 40 - 32 = 8 bits of its last word, hence 0xff.
    EXPECT_EQ(bitmap_last_word_mask(40), 0x000000ffu);
    EXPECT_EQ(bits_to_words(0), 0u);
    EXPECT_EQ(bits_to_words(1), 1u);
    EXPECT_EQ(bits_to_words(32), 1u);
    // The word count rounds up, so one bit past a boundary costs a whole further word.
    EXPECT_EQ(bits_to_words(33), 2u);
}

TEST(SingleBit, SetClearChangeTestAcrossWords)
{
    uint32_t map[3] = {};
    set_bit(0, map);
    set_bit(31, map);
    set_bit(32, map);
    // Bit 95 is bit 31 of word 2, as 95 = 2 * 32 + 31. The atomic variant has to use the same
    // numbering as set_bit.
    set_bit_atomic(95, map);
    EXPECT_EQ(map[0], 0x80000001u);
    EXPECT_EQ(map[1], 0x00000001u);
    EXPECT_EQ(map[2], 0x80000000u);
    EXPECT_TRUE(test_bit(95, map));
    EXPECT_FALSE(test_bit(94, map));

    clear_bit(31, map);
    // Bit 33 is clear and becomes set, then bit 32 is set and becomes clear, so map[1] goes from 1
    // through 3 to 2.
    change_bit(33, map);
    change_bit(32, map);
    EXPECT_EQ(map[0], 0x00000001u);
    EXPECT_EQ(map[1], 0x00000002u);

    // Both calls return the bit as it was before the change, so setting twice gives false then
    // true, and clearing twice gives true then false. Bit 95 in the same word must survive all
    // four.
    EXPECT_FALSE(test_and_set_bit(64, map));
    EXPECT_TRUE(test_and_set_bit(64, map));
    EXPECT_TRUE(test_and_clear_bit(64, map));
    EXPECT_FALSE(test_and_clear_bit(64, map));
    EXPECT_EQ(map[2], 0x80000000u);
}

// A map of `size` bits with random contents, and the same bits as an oracle.
// Bits past `size` in the last word are set to junk that every search must
// ignore.
struct RandomMap {
    std::vector<uint32_t> words;
    std::vector<bool> bits;

    // One word more than the size needs is allocated, so there is junk past the end even when the
    // size is a multiple of 32. With size 32, bits 32 to 63 are junk. The generator is taken by
    // reference so that successive maps differ.
    RandomMap(std::mt19937 &rng, uint32_t size, unsigned density_percent)
        : words(bits_to_words(size) + 1), bits(size)
    {
        for (uint32_t i = 0; i < size; i++) {
            // The remainder lies in 0 to 99, so density 0 sets no bit and density 100 sets them
            // all.
            if (rng() % 100 < density_percent) {
                bits[i] = true;
                set_bit(i, words.data());
            }
        }
        for (uint32_t i = size; i < words.size() * 32; i++) {
            if (rng() & 1) {
                set_bit(i, words.data());
            }
        }
    }

    // An offset at or past the end skips the loop and returns the size, which is also the answer
    // for "not found".
    uint32_t next(uint32_t offset, bool value) const
    {
        for (uint32_t i = offset; i < bits.size(); i++) {
            if (bits[i] == value) {
                return i;
            }
        }
        return static_cast<uint32_t>(bits.size());
    }

    uint32_t last() const
    {
        // The comparison sees i before the decrement, so the body runs from size - 1 down to 0 and
        // not at all for an empty map, although i is unsigned.
        for (uint32_t i = static_cast<uint32_t>(bits.size()); i-- > 0;) {
            if (bits[i]) {
                return i;
            }
        }
        return static_cast<uint32_t>(bits.size());
    }
};

TEST(BitSearch, AgreesWithOracleOnRandomMaps)
{
    std::mt19937 rng(1142);
    // Sizes around word and 4-word block boundaries; densities from empty
    // to full so that long runs of zero and of one words occur.
    static constexpr uint32_t sizes[] = {1, 5, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130,
                                         255, 256, 257, 300, 511, 1000};
    static constexpr unsigned densities[] = {0, 1, 5, 50, 95, 99, 100};
    for (uint32_t size : sizes) {
        for (unsigned density : densities) {
            RandomMap m(rng, size, density);
            SCOPED_TRACE(testing::Message() << "size " << size << " density " << density);
            // Runs two past the size, so that offsets equal to it and beyond it are covered as
            // well.
            for (uint32_t offset = 0; offset <= size + 2; offset++) {
                ASSERT_EQ(find_next_bit(m.words.data(), size, offset), m.next(offset, true))
                    << "offset " << offset;
                ASSERT_EQ(find_next_zero_bit(m.words.data(), size, offset), m.next(offset, false))
                    << "offset " << offset;
            }
            ASSERT_EQ(find_last_bit(m.words.data(), size), m.last());
            ASSERT_EQ(find_first_bit(m.words.data(), size), m.next(0, true));
            ASSERT_EQ(find_first_zero_bit(m.words.data(), size), m.next(0, false));
        }
    }
}

TEST(BitSearch, SingleBitFoundFromEveryOffsetUpToIt)
{
    uint32_t map[8] = {};
    // Bit 200 is bit 8 of word 6, so a search from 0 has to cross six zero words before it meets
    // anything.
    set_bit(200, map);
    for (uint32_t offset = 0; offset <= 200; offset++) {
        ASSERT_EQ(find_next_bit(map, 256, offset), 200u) << offset;
    }
    EXPECT_EQ(find_next_bit(map, 256, 201), 256u);
    EXPECT_EQ(find_last_bit(map, 256), 200u);
    EXPECT_EQ(find_last_bit(map, 200), 200u);  // none below 200: the size
    EXPECT_EQ(find_last_bit(map, 201), 200u);
}

TEST(BitSearch, OffsetAtOrPastSizeGivesSize)
{
    uint32_t map[2] = {0xffffffff, 0xffffffff};
    EXPECT_EQ(find_next_bit(map, 40, 40), 40u);
    // Bit 63 is set in the map, but it lies past the 40 bits searched, so the answer is the size
    // and not the offset.
    EXPECT_EQ(find_next_bit(map, 40, 63), 40u);
    EXPECT_EQ(find_next_zero_bit(map, 40, 0), 40u);
    EXPECT_EQ(find_next_bit(map, 0, 0), 0u);
    EXPECT_EQ(find_last_bit(map, 0), 0u);
}

TEST(BitSearch, IgnoresBitsAtAndAboveSize)
{
    uint32_t map[2] = {0, 0xffffff00};
    EXPECT_EQ(find_next_bit(map, 40, 0), 40u);
    EXPECT_EQ(find_last_bit(map, 40), 40u);
    // Bits 32 to 39 are clear and bit 40 is set. With size 40 the answer 40 means "none"; with
    // size 41 the same number is a real find.
    EXPECT_EQ(find_next_bit(map, 41, 0), 40u);
    map[0] = 0xffffffff;
    map[1] = 0x000000ff;
    // The mirror image for zeros: bits 0 to 39 are set and the clear bits from 40 on must not be
    // reported.
    EXPECT_EQ(find_next_zero_bit(map, 40, 3), 40u);
}

TEST(BitSearch, ReachesTopOfThe32BitRange)
{
    // A map of 2^32 - 1 bits whose only set bit is the last: the indexes
    // near the top must not wrap.
    // The 512 MiB map is mapped lazily; only its last page is touched.
    const uint32_t size = UINT32_MAX;
    // The rounding up must not be done in 32 bits: adding 31 to 2^32 - 1 would wrap to 30 and give
    // no words at all.
    const size_t bytes = bits_to_words(size) * sizeof(uint32_t);
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *map = static_cast<uint32_t *>(mem);
    set_bit(size - 1, map);
    EXPECT_EQ(find_next_bit(map, size, size - 40), size - 1);
    EXPECT_EQ(find_last_bit(map, size), size - 1);
    // The one bit left to search is set, so no zero is found and the result is the size itself,
    // UINT32_MAX.
    EXPECT_EQ(find_next_zero_bit(map, size, size - 1), size);
    EXPECT_EQ(find_next_zero_bit(map, size, size - 70), size - 70);
    munmap(mem, bytes);
}

} // namespace
