// Range and whole-map operations on plain bitmaps.
#include "util/osdep.h"

#include "util/bitmap.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t MAP_BITS = 300;  // ten words, the last one partial
constexpr uint32_t MAP_WORDS = bits_to_words(MAP_BITS);

// The bit-by-bit meaning of a word array.
std::vector<bool> bits_of(const uint32_t *map, uint32_t nbits)
{
    std::vector<bool> bits(nbits);
    for (uint32_t i = 0; i < nbits; i++) {
        bits[i] = (map[i / 32] >> (i % 32)) & 1;
    }
    return bits;
}

std::vector<uint32_t> random_words(std::mt19937 &rng, size_t n)
{
    std::vector<uint32_t> w(n);
    for (uint32_t &x : w) {
        x = rng();
    }
    return w;
}

TEST(BitmapRange, SetTouchesOnlyTheWordsOfTheRange)
{
    uint32_t map[3] = {};
    bitmap_set(map, 30, 4);
    EXPECT_EQ(map[0], 0xc0000000u);
    EXPECT_EQ(map[1], 0x00000003u);
    EXPECT_EQ(map[2], 0u);

    uint32_t amap[3] = {};
    bitmap_set_atomic(amap, 30, 4);
    EXPECT_EQ(amap[0], 0xc0000000u);
    EXPECT_EQ(amap[1], 0x00000003u);
    EXPECT_EQ(amap[2], 0u);
}

TEST(BitmapRange, CountZeroChangesNothing)
{
    uint32_t map[2] = {0x12345678, 0x9abcdef0};
    bitmap_set(map, 7, 0);
    bitmap_clear(map, 7, 0);
    bitmap_set_atomic(map, 32, 0);
    EXPECT_FALSE(bitmap_test_and_clear_atomic(map, 7, 0));
    EXPECT_EQ(map[0], 0x12345678u);
    EXPECT_EQ(map[1], 0x9abcdef0u);
}

// Every range operation against the oracle, over ranges that start and end
// at and around word boundaries, on maps with random contents.
TEST(BitmapRange, AgreesWithOracle)
{
    std::mt19937 rng(4142);
    static constexpr int32_t edges[] = {0, 1, 5, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 200, 299};
    for (int32_t start : edges) {
        for (int32_t end : edges) {
            if (end < start) {
                continue;
            }
            const int32_t nr = end - start;
            SCOPED_TRACE(testing::Message() << "start " << start << " nr " << nr);
            const std::vector<uint32_t> orig = random_words(rng, MAP_WORDS);
            const std::vector<bool> before = bits_of(orig.data(), MAP_WORDS * 32);
            std::vector<bool> set_oracle = before, clear_oracle = before;
            bool any_in_range = false;
            for (int32_t i = start; i < end; i++) {
                any_in_range |= before[i];
                set_oracle[i] = true;
                clear_oracle[i] = false;
            }

            std::vector<uint32_t> m = orig;
            bitmap_set(m.data(), start, nr);
            ASSERT_EQ(bits_of(m.data(), MAP_WORDS * 32), set_oracle);

            m = orig;
            bitmap_set_atomic(m.data(), start, nr);
            ASSERT_EQ(bits_of(m.data(), MAP_WORDS * 32), set_oracle);

            m = orig;
            bitmap_clear(m.data(), start, nr);
            ASSERT_EQ(bits_of(m.data(), MAP_WORDS * 32), clear_oracle);

            m = orig;
            ASSERT_EQ(bitmap_test_and_clear_atomic(m.data(), start, nr), any_in_range);
            ASSERT_EQ(bits_of(m.data(), MAP_WORDS * 32), clear_oracle);
        }
    }
}

TEST(BitmapRange, TestAndClearFindsABitOnlyInThePartialLastWord)
{
    // Range 10..69: words 0 and 1 are clear, the only set bit of the range
    // is bit 68 (word 2); the bits of word 2 outside the range survive.
    uint32_t map[3] = {0x000003ff, 0, 0xfffffff0 | 0x10};
    EXPECT_TRUE(bitmap_test_and_clear_atomic(map, 10, 60));
    EXPECT_EQ(map[0], 0x000003ffu);
    EXPECT_EQ(map[1], 0u);
    EXPECT_EQ(map[2], 0xffffffc0u);
    EXPECT_FALSE(bitmap_test_and_clear_atomic(map, 10, 60));
}

TEST(BitmapRange, TestAndClearOfCleanWholeWordsIsFalse)
{
    uint32_t map[4] = {0xffffffff, 0, 0, 0xffffffff};
    EXPECT_FALSE(bitmap_test_and_clear_atomic(map, 32, 64));
    EXPECT_EQ(map[0], 0xffffffffu);
    EXPECT_EQ(map[3], 0xffffffffu);
}

TEST(BitmapRange, CopyAndClearMovesWholeWords)
{
    uint32_t src[3] = {0x1, 0x80000000, 0xffffffff};
    uint32_t dst[3] = {0xdead, 0xbeef, 0x5a5a};
    // 40 bits occupy two words; the third is neither read nor written.
    bitmap_copy_and_clear_atomic(dst, src, 40);
    EXPECT_EQ(dst[0], 0x1u);
    EXPECT_EQ(dst[1], 0x80000000u);
    EXPECT_EQ(dst[2], 0x5a5au);
    EXPECT_EQ(src[0], 0u);
    EXPECT_EQ(src[1], 0u);
    EXPECT_EQ(src[2], 0xffffffffu);
}

TEST(BitmapRangeDeathTest, NegativeStartOrCountAborts)
{
    uint32_t map[2] = {};
    EXPECT_DEATH(bitmap_set(map, -1, 2), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_clear(map, 0, -1), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_set_atomic(map, -5, 1), "start >= 0 && nr >= 0");
    EXPECT_DEATH(bitmap_test_and_clear_atomic(map, 3, -3), "start >= 0 && nr >= 0");
}

// Whole-map queries ignore the bits past nbits; the writing operations
// process whole words.
TEST(BitmapWhole, AgreesWithOracle)
{
    std::mt19937 rng(2142);
    static constexpr int32_t sizes[] = {0, 1, 31, 32, 33, 64, 100, 300};
    for (int32_t nbits : sizes) {
        const size_t words = bits_to_words(nbits) + 1;
        for (int round = 0; round < 40; round++) {
            SCOPED_TRACE(testing::Message() << "nbits " << nbits << " round " << round);
            std::vector<uint32_t> a = random_words(rng, words), b = random_words(rng, words);
            // Sparse, dense, empty, full and equal maps all need to occur.
            switch (round % 8) {
            case 0: for (auto &w : a) w = 0; break;
            case 1: for (auto &w : a) w = UINT32_MAX; break;
            case 2: b = a; break;
            case 3: for (size_t i = 0; i < words; i++) { a[i] &= rng() & rng(); b[i] &= rng() & rng(); } break;
            case 4: b = a; b[words - 1] ^= 0x80000000; break;  // differ only past nbits
            default: break;
            }
            const std::vector<bool> ab = bits_of(a.data(), nbits), bb = bits_of(b.data(), nbits);
            bool empty = true, full = true, intersects = false;
            uint32_t count = 0;
            for (int32_t i = 0; i < nbits; i++) {
                empty &= !ab[i];
                full &= ab[i];
                intersects |= ab[i] && bb[i];
                count += ab[i];
            }
            ASSERT_EQ(bitmap_is_empty(a.data(), nbits), empty);
            ASSERT_EQ(bitmap_is_full(a.data(), nbits), full);
            ASSERT_EQ(bitmap_equal(a.data(), b.data(), nbits), ab == bb);
            ASSERT_EQ(bitmap_intersects(a.data(), b.data(), nbits), intersects);
            ASSERT_EQ(bitmap_count_one(a.data(), nbits), count);

            const size_t used = bits_to_words(nbits);
            std::vector<uint32_t> d(words, 0x5a5a5a5a);
            bitmap_complement(d.data(), a.data(), nbits);
            for (int32_t i = 0; i < nbits; i++) {
                ASSERT_EQ(test_bit(i, d.data()), !ab[i]) << i;
            }
            if (nbits % 32) {
                ASSERT_EQ(d[used - 1] & ~bitmap_last_word_mask(nbits), 0u) << "complement masks";
            }
            ASSERT_EQ(d[used], 0x5a5a5a5au);

            // Result words are computed in full, the last included.
            struct LogicCase {
                const char *name;
                uint32_t (*word)(uint32_t, uint32_t);
            };
            static constexpr LogicCase logic[] = {
                {"and", [](uint32_t x, uint32_t y) { return x & y; }},
                {"or", [](uint32_t x, uint32_t y) { return x | y; }},
                {"xor", [](uint32_t x, uint32_t y) { return x ^ y; }},
                {"andnot", [](uint32_t x, uint32_t y) { return x & ~y; }},
            };
            for (const LogicCase &op : logic) {
                SCOPED_TRACE(op.name);
                std::fill(d.begin(), d.end(), 0x5a5a5a5a);
                bool ret = false;
                if (op.name == std::string("and")) {
                    ret = bitmap_and(d.data(), a.data(), b.data(), nbits);
                } else if (op.name == std::string("or")) {
                    bitmap_or(d.data(), a.data(), b.data(), nbits);
                } else if (op.name == std::string("xor")) {
                    bitmap_xor(d.data(), a.data(), b.data(), nbits);
                } else {
                    ret = bitmap_andnot(d.data(), a.data(), b.data(), nbits);
                }
                uint32_t any = 0;
                for (size_t k = 0; k < used; k++) {
                    ASSERT_EQ(d[k], op.word(a[k], b[k])) << k;
                    any |= d[k];
                }
                ASSERT_EQ(d[used], 0x5a5a5a5au);
                if (op.name == std::string("and") || op.name == std::string("andnot")) {
                    ASSERT_EQ(ret, any != 0);
                }
            }

            std::fill(d.begin(), d.end(), 0x5a5a5a5a);
            bitmap_copy(d.data(), a.data(), nbits);
            for (size_t k = 0; k < used; k++) {
                ASSERT_EQ(d[k], a[k]);
            }
            ASSERT_EQ(d[used], 0x5a5a5a5au);
        }
    }
}

// The first aligned index >= start with `nr` clear bits, by brute force.
// An empty area is placed at the first clear bit at or after start, aligned.
uint64_t zero_area_oracle(const std::vector<bool> &bits, uint32_t start, uint32_t nr, uint32_t mask)
{
    const uint64_t size = bits.size();
    if (nr == 0) {
        uint64_t index = start;
        while (index < size && bits[index]) {
            index++;
        }
        index = (index + mask) & ~uint64_t{mask};
        return index <= size ? index : UINT64_MAX;
    }
    for (uint64_t index = start; index <= size; index++) {
        if (index & mask) {
            continue;
        }
        if (index + nr > size) {
            return UINT64_MAX;
        }
        bool clear = true;
        for (uint64_t i = index; i < index + nr && clear; i++) {
            clear = !bits[i];
        }
        if (clear) {
            return index;
        }
    }
    return UINT64_MAX;
}

TEST(BitmapZeroArea, AgreesWithOracleAndIsAligned)
{
    std::mt19937 rng(3142);
    static constexpr uint32_t masks[] = {0, 1, 3, 7, 31};
    for (int round = 0; round < 60; round++) {
        std::vector<uint32_t> map = random_words(rng, MAP_WORDS);
        for (uint32_t &w : map) {
            w &= rng() & rng();  // sparse, so that areas exist
        }
        const std::vector<bool> bits = bits_of(map.data(), MAP_BITS);
        for (uint32_t mask : masks) {
            for (uint32_t nr : {0u, 1u, 2u, 5u, 9u, 40u}) {
                const uint32_t start = rng() % MAP_BITS;
                SCOPED_TRACE(testing::Message() << "round " << round << " mask " << mask
                                                << " nr " << nr << " start " << start);
                const uint32_t got = bitmap_find_next_zero_area(map.data(), MAP_BITS, start, nr, mask);
                const uint64_t want = zero_area_oracle(bits, start, nr, mask);
                if (want == UINT64_MAX) {
                    ASSERT_GT(got, MAP_BITS);
                } else {
                    ASSERT_EQ(got, want);
                    ASSERT_EQ(got & mask, 0u);
                }
            }
        }
    }
}

TEST(BitmapZeroArea, NoRoomGivesEndOfTheFailedCandidate)
{
    uint32_t map[1] = {0x0000ffff};
    // Bits 16..31 are clear; 20 bits from 16 would end at 36 > 32.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 32, 0, 20, 0), 36u);
    EXPECT_EQ(bitmap_find_next_zero_area(map, 32, 0, 16, 0), 16u);
    // Aligned to 8 from a start of 17: candidate 24, 24 + 8 = 32 fits.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 32, 17, 8, 7), 24u);
    EXPECT_EQ(bitmap_find_next_zero_area(map, 32, 17, 9, 7), 33u);
}

TEST(BitmapZeroArea, AlignmentNearTheTopDoesNotWrap)
{
    // A clear map of 2^32 - 32 bits, mapped lazily.  From a start near the
    // top, the aligned candidate lies beyond 2^32: the answer must say "no
    // room" instead of wrapping around to index 0.
    const uint32_t size = 0xffffffe0u;
    const size_t bytes = bits_to_words(size) * sizeof(uint32_t);
    void *mem = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    const auto *map = static_cast<const uint32_t *>(mem);
    EXPECT_GT(bitmap_find_next_zero_area(map, size, 0xffffffd1u, 4, 0xff), size);
    EXPECT_EQ(bitmap_find_next_zero_area(map, size, 0xffffffc1u, 4, 0xf), 0xffffffd0u);
    munmap(mem, bytes);
}

// Each writer sets its own bits, in runs of three that straddle word
// boundaries, so that every word is shared with other writers.
std::vector<std::thread> run_writers(uint32_t *map, int32_t nbits, int writers,
                                     std::atomic<int> &running)
{
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([=, &running] {
            for (int32_t i = 0; i + 3 <= nbits; i += 3) {
                if ((i / 3) % writers != w) {
                    continue;
                }
                if ((i / 3) % 2) {
                    bitmap_set_atomic(map, i, 3);
                } else {
                    for (int32_t j = i; j < i + 3; j++) {
                        set_bit_atomic(j, map);
                    }
                }
            }
            running.fetch_sub(1);
        });
    }
    return threads;
}

// Harvesting by word exchange while writers set bits: every bit shows up
// exactly once, in some snapshot or in what is left at the end.
TEST(BitmapAtomic, CopyAndClearWhileSettingLosesNoBit)
{
    constexpr int32_t NBITS = 3 * 65536;
    constexpr int WRITERS = 4;
    std::vector<uint32_t> map(bits_to_words(NBITS));
    std::vector<uint32_t> harvested(bits_to_words(NBITS));
    std::vector<uint32_t> snap(bits_to_words(NBITS));
    std::atomic<int> running{WRITERS};

    std::vector<std::thread> writers = run_writers(map.data(), NBITS, WRITERS, running);
    bool more = true;
    uint32_t twice = 0;
    while (more) {
        more = running.load() > 0;  // one last pass after the writers end
        bitmap_copy_and_clear_atomic(snap.data(), map.data(), NBITS);
        for (size_t k = 0; k < snap.size(); k++) {
            twice |= harvested[k] & snap[k];
            harvested[k] |= snap[k];
        }
    }
    for (std::thread &t : writers) {
        t.join();
    }
    EXPECT_EQ(twice, 0u) << "bits reported twice";
    EXPECT_TRUE(bitmap_is_full(harvested.data(), NBITS));
    EXPECT_TRUE(bitmap_is_empty(map.data(), NBITS));
}

// Clearing ranges atomically while writers set bits must never clear a bit
// outside the range, and a range found clean at the end was reported dirty
// at least once.
TEST(BitmapAtomic, TestAndClearWhileSettingKeepsOtherBits)
{
    constexpr int32_t NBITS = 3 * 65536;
    constexpr int WRITERS = 4;
    // Ranges of 30 bits from 20 in every 64: bits 20..49, crossing a word.
    auto in_range = [](int32_t i) { return i % 64 >= 20 && i % 64 < 50; };
    std::vector<uint32_t> map(bits_to_words(NBITS));
    std::vector<bool> reported(NBITS / 64 + 1);
    std::atomic<int> running{WRITERS};

    std::vector<std::thread> writers = run_writers(map.data(), NBITS, WRITERS, running);
    bool more = true;
    while (more) {
        more = running.load() > 0;
        for (int32_t base = 0; base + 50 <= NBITS; base += 64) {
            if (bitmap_test_and_clear_atomic(map.data(), base + 20, 30)) {
                reported[base / 64] = true;
            }
        }
    }
    for (std::thread &t : writers) {
        t.join();
    }
    for (int32_t i = 0; i < NBITS; i++) {
        if (!in_range(i)) {
            ASSERT_TRUE(test_bit(i, map.data())) << "lost bit " << i;
        } else {
            ASSERT_FALSE(test_bit(i, map.data())) << "range bit left set " << i;
            ASSERT_TRUE(reported[i / 64]) << "range never reported dirty " << i;
        }
    }
}

} // namespace
