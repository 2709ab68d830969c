// Hierarchical bitmaps: set, reset and iteration across levels and
// granularities, counting, truncation, merging, meta bitmaps and the
// serialised form.
#include "util/osdep.h"

#include "util/hbitmap.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace {

// Exercises HBitmap, a stack of bit arrays in which a set bit on one level means that the matching
// 32-bit word one level down is not zero. Maps come from make, whose owning pointer frees them
// through this deleter; the tests change them by byte ranges and compare counts and the positions
// from iterate with values worked out by hand or kept in a plain vector. check_levels reads the
// words directly, so a broken upper level shows even where the public results still agree. Ranges
// and counts are in bytes, and an entry covers 1 << granularity of them.
struct HBitmapDeleter {
    void operator()(HBitmap *hb) const
    {
        // The meta bitmap has to go first, because hb->meta can't be read once hb itself is freed.
        // Tests that create one therefore leave it to this deleter.
        if (hb->meta) {
            hbitmap_free_meta(hb);
        }
        hbitmap_free(hb);
    }
};
using HBitmapPtr = std::unique_ptr<HBitmap, HBitmapDeleter>;

HBitmapPtr make(uint64_t bytes, int32_t granularity)
{
    return HBitmapPtr(hbitmap_alloc(bytes, granularity));
}

// Checks the level invariant both ways, the sentinel, and that no bit is
// set outside the levels' used words or beyond size; returns a description
// of the first violation, or "".
std::string check_levels(const HBitmap *hb)
{
    // Bit 31 of the single top word stays set even in an empty map, so it is tested on its own and
    // left out of the comparison below.
    if (!(hb->levels[0][0] & 0x80000000u)) {
        return "sentinel lost";
    }
    for (int lev = HBITMAP_LEVELS - 1; lev > 0; lev--) {
        // Walks each bit the upper level has room for, not just those with a word below. With
        // sizes 2 and 33, bits 33 to 63 have no word under them and must be clear.
        for (uint64_t j = 0; j < hb->sizes[lev - 1] * 32; j++) {
            bool upper = (hb->levels[lev - 1][j / 32] >> (j % 32)) & 1;
            if (lev == 1 && j == 31) {
                continue; // the sentinel
            }
            // The bound is tested first, so a bit without a word below counts as zero and the
            // level is not read past its end.
            bool nonzero = j < hb->sizes[lev] && hb->levels[lev][j] != 0;
            if (upper != nonzero) {
                return "level " + std::to_string(lev - 1) + " bit " + std::to_string(j) +
                       " disagrees with the word below";
            }
        }
    }
    // With 40 entries the tail is 8, so the last word shifted right by 8 must be 0. A tail of 0
    // means the last word is used in full and there is nothing to check.
    uint64_t tail = hb->size % 32;
    if (tail && hb->levels[HBITMAP_LEVELS - 1][hb->sizes[HBITMAP_LEVELS - 1] - 1] >> tail) {
        return "bits set beyond size";
    }
    return "";
}

// Collects the first byte of each set entry from the byte position first onwards, in the order the
// iterator yields them. A negative position ends the walk, so an empty map gives an empty vector.
std::vector<int64_t> iterate(const HBitmap *hb, uint64_t first = 0)
{
    std::vector<int64_t> out;
    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb, first);
    for (int64_t pos; (pos = hbitmap_iter_next(&hbi)) >= 0;) {
        out.push_back(pos);
    }
    return out;
}

TEST(HBitmapAlloc, LevelSizesFollowTheEntryCount)
{
    struct Case {
        uint64_t bytes;
        int32_t granularity;
        uint64_t size;
        uint64_t sizes[HBITMAP_LEVELS];
    };
    // Each size is the one to its right divided by 32 and rounded up, with a minimum of 1. For
    // 1025 entries that is 33 words, then 2, then 1 up to the top; a map of no entries still has
    // one word per level.
    const Case cases[] = {
        {0, 0, 0, {1, 1, 1, 1, 1, 1, 1}},
        {1, 0, 1, {1, 1, 1, 1, 1, 1, 1}},
        {32, 0, 32, {1, 1, 1, 1, 1, 1, 1}},
        {33, 0, 33, {1, 1, 1, 1, 1, 1, 2}},
        {1025, 0, 1025, {1, 1, 1, 1, 1, 2, 33}},
        // Rounded up to whole entries.
        {4097, 12, 2, {1, 1, 1, 1, 1, 1, 1}},
        {(1 << 20) + 1, 0, (1 << 20) + 1, {1, 1, 1, 2, 33, 1025, 32769}},
        // The last byte of the 64-bit space in one entry.
        {UINT64_MAX, 63, 2, {1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        HBitmapPtr hb = make(c.bytes, c.granularity);
        EXPECT_EQ(hb->size, c.size);
        for (int i = 0; i < HBITMAP_LEVELS; i++) {
            EXPECT_EQ(hb->sizes[i], c.sizes[i]) << "level " << i;
        }
        EXPECT_TRUE(hbitmap_empty(hb.get()));
        EXPECT_EQ(hb->levels[0][0], 0x80000000u);
        EXPECT_EQ(check_levels(hb.get()), "");
    }
}

TEST(HBitmapAllocDeathTest, RejectsBadGranularityAndOversizedMaps)
{
    EXPECT_DEATH(hbitmap_alloc(1, 64), "granularity >= 0 && granularity < 64");
    // At granularity 0 a byte is an entry, so this asks for one entry more than 1 << 34.
    EXPECT_DEATH(hbitmap_alloc((UINT64_C(1) << 34) + 1, 0),
                 "size <= \\(\\(uint64_t\\)1 << HBITMAP_LOG_MAX_SIZE\\)");
}

TEST(HBitmapSet, CountIsInBytesOfWholeEntries)
{
    // 2048 entries of 512 bytes each. Setting a single byte below therefore counts as 512.
    HBitmapPtr hb = make(1 << 20, 9);
    hbitmap_set(hb.get(), 0, 1);
    EXPECT_EQ(hbitmap_count(hb.get()), 512u);
    EXPECT_TRUE(hbitmap_get(hb.get(), 511));
    EXPECT_FALSE(hbitmap_get(hb.get(), 512));
    // A range that straddles two entries covers both.
    hbitmap_set(hb.get(), 1023, 2);
    // Bytes 1023 and 1024 lie in entries 1 and 2, which join entry 0 from the first call.
    EXPECT_EQ(hbitmap_count(hb.get()), 3u * 512);
    EXPECT_EQ(iterate(hb.get()), (std::vector<int64_t>{0, 512, 1024}));
}

TEST(HBitmapSet, CountGrowsOnlyByNewEntries)
{
    HBitmapPtr hb = make(256, 0);
    hbitmap_set(hb.get(), 0, 32);
    EXPECT_EQ(hbitmap_count(hb.get()), 32u);
    // Entry 31 is set already and entry 32 opens the next word, so two entries are passed but the
    // count rises by one.
    hbitmap_set(hb.get(), 31, 2);
    EXPECT_EQ(hbitmap_count(hb.get()), 33u);
    hbitmap_set(hb.get(), 0, 33);
    EXPECT_EQ(hbitmap_count(hb.get()), 33u);
    // An empty range changes nothing, also at the very start.
    hbitmap_set(hb.get(), 0, 0);
    // A last byte worked out as start + count - 1 would wrap round for this range, which is why
    // the empty case is tried at position 0.
    hbitmap_reset(hb.get(), 0, 0);
    EXPECT_EQ(hbitmap_count(hb.get()), 33u);
    EXPECT_EQ(check_levels(hb.get()), "");
}

TEST(HBitmapReset, UpperBitGoesOnlyWithTheLastEntryOfItsWord)
{
    HBitmapPtr hb = make(1 << 12, 0);
    hbitmap_set(hb.get(), 64, 32); // word 2 of the last level
    // Bit n here stands for word n of the last level. The pointer stays usable through the test
    // because the map is never resized.
    const uint32_t *level5 = hb->levels[HBITMAP_LEVELS - 2];
    EXPECT_EQ(level5[0], 1u << 2);
    // Entries 80 to 95 remain, so word 2 is still not zero and its upper bit has to stay. Clearing
    // it now would hide them from iteration.
    hbitmap_reset(hb.get(), 64, 16);
    EXPECT_EQ(level5[0], 1u << 2);
    EXPECT_EQ(hbitmap_count(hb.get()), 16u);
    hbitmap_reset(hb.get(), 80, 16);
    EXPECT_EQ(level5[0], 0u);
    EXPECT_TRUE(hbitmap_empty(hb.get()));
    EXPECT_EQ(check_levels(hb.get()), "");
}

TEST(HBitmapReset, MultiWordRangesKeepPartlySetEndWords)
{
    HBitmapPtr hb = make(1 << 12, 0);
    hbitmap_set(hb.get(), 0, 32 * 8);
    // Clears the top of word 1, words 2..5 and the bottom of word 6.
    hbitmap_reset(hb.get(), 40, 32 * 5);
    // Words 0 to 7 were in use, giving 0xff. Entries 40 to 199 are cleared, which empties only
    // words 2 to 5, and 0xff without bits 2 to 5 is 0xc3.
    EXPECT_EQ(hb->levels[HBITMAP_LEVELS - 2][0], 0xc3u);
    EXPECT_EQ(hbitmap_count(hb.get()), 32u * 8 - 32 * 5);
    EXPECT_EQ(check_levels(hb.get()), "");
    hbitmap_reset_all(hb.get());
    EXPECT_TRUE(hbitmap_empty(hb.get()));
    // Clearing everything must put the sentinel back, or leave it alone; a plain zero fill of the
    // top word would lose it.
    EXPECT_EQ(hb->levels[0][0], 0x80000000u);
    EXPECT_EQ(iterate(hb.get()), std::vector<int64_t>{});
}

TEST(HBitmapDeathTest, RangesBeyondTheEndAbort)
{
    HBitmapPtr hb = make(100, 0);
    // The last byte touched is 99 + 2 - 1 = 100, one past the final entry. Ranges are not clipped
    // to the map.
    EXPECT_DEATH(hbitmap_set(hb.get(), 99, 2), "last < hb->size");
    EXPECT_DEATH(hbitmap_reset(hb.get(), 100, 1), "last < hb->size");
    EXPECT_DEATH(hbitmap_get(hb.get(), 100), "pos < hb->size");
    HBitmapIter hbi;
    // Starting an iterator exactly at the end aborts too, rather than giving an iterator with
    // nothing to return.
    EXPECT_DEATH(hbitmap_iter_init(&hbi, hb.get(), 100), "pos < hb->size");
}

// Random ranges of every length class on maps that use four or five
// levels, checked against a plain vector of entries after every operation.
TEST(HBitmapModel, RandomSetsAndResetsMatchAPlainEntryArray)
{
    struct Shape {
        uint64_t entries;
        int32_t granularity;
    };
    // The first two entry counts leave the last word partly used, while 32 * 32 * 32 fills whole
    // words on each level it needs.
    const Shape shapes[] = {{(1 << 20) + 7, 0}, {70001, 3}, {32 * 32 * 32, 9}};
    // The fixed seed makes each run draw the same operations, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.entries);
        const int32_t g = shape.granularity;
        HBitmapPtr hb = make(shape.entries << g, g);
        std::vector<bool> ref(shape.entries);
        uint64_t ref_count = 0;
        for (int op = 0; op < 400; op++) {
            uint64_t lens[] = {1, 31, 33, 1000, 40000};
            // Picks a length class first and then a length from 1 up to it. The cap matters for
            // the map of 32768 entries, where 40000 would not fit.
            uint64_t len = std::min<uint64_t>(1 + rng() % lens[rng() % 5], shape.entries);
            // Leaves room for len entries, so the range can't run past the end and trip the abort.
            uint64_t first = rng() % (shape.entries - len + 1);
            bool set = rng() % 2;
            // Byte ranges that start and end inside the entries.
            uint64_t start = (first << g) + (g ? rng() % (UINT64_C(1) << g) : 0);
            // end is exclusive and moves back by less than one entry, so end - 1 still falls in
            // entry first + len - 1.
            uint64_t end = ((first + len) << g) - (g ? rng() % (UINT64_C(1) << g) : 0);
            // Happens only for a single entry. With g = 3 and first = 2, start may be 20 and end
            // 18; end becomes 21, which keeps the range non-empty and inside entry 2.
            if (end <= start) {
                end = start + 1;
            }
            (set ? hbitmap_set : hbitmap_reset)(hb.get(), start, end - start);
            for (uint64_t e = start >> g; e <= (end - 1) >> g; e++) {
                // Both counts compare with the old value, so they must run before ref[e] is
                // overwritten. Entries that already had the wanted value leave the total alone.
                ref_count += set && !ref[e];
                ref_count -= !set && ref[e];
                ref[e] = set;
            }
            ASSERT_EQ(hbitmap_count(hb.get()), ref_count << g);
            // The level check visits the whole map, so it runs on every fiftieth operation and
            // once more after the loop.
            if (op % 50 == 0) {
                ASSERT_EQ(check_levels(hb.get()), "");
            }
        }
        ASSERT_EQ(check_levels(hb.get()), "");
        std::vector<int64_t> want;
        for (uint64_t e = 0; e < shape.entries; e++) {
            if (ref[e]) {
                want.push_back(int64_t(e << g));
            }
        }
        EXPECT_EQ(iterate(hb.get()), want);
        for (int probe = 0; probe < 200; probe++) {
            uint64_t e = rng() % shape.entries;
            uint64_t byte = (e << g) + (g ? rng() % (UINT64_C(1) << g) : 0);
            ASSERT_EQ(hbitmap_get(hb.get(), byte), ref[e]);
            uint64_t z = e;
            while (z < shape.entries && ref[z]) {
                z++;
            }
            // The answer is -1 when no clear entry follows, the probed byte itself when its own
            // entry is clear, and otherwise the first byte of the clear entry. With g = 3 and byte
            // 43 in entry 5, that is 43 if entry 5 is clear, or 56 if 5 and 6 are set and 7 is
            // clear.
            int64_t want_zero = z == shape.entries ? -1 : z == e ? int64_t(byte) : int64_t(z << g);
            ASSERT_EQ(hbitmap_next_zero(hb.get(), byte), want_zero) << "from entry " << e;
        }
    }
}

TEST(HBitmapIter, StartsAtTheGivenEntryAndSkipsLaterClears)
{
    HBitmapPtr hb = make(1 << 16, 0);
    // Entries 39, 40 and 41 share word 1, so a start at 40 has to mask off the lower bits of its
    // own word as well as skip word 0.
    for (uint64_t e : {3, 39, 40, 41, 100, 5000, 40000}) {
        hbitmap_set(hb.get(), e, 1);
    }
    EXPECT_EQ(iterate(hb.get(), 40), (std::vector<int64_t>{40, 41, 100, 5000, 40000}));

    HBitmapIter hbi;
    hbitmap_iter_init(&hbi, hb.get(), 40);
    // Entry 41 is cleared only after this call has been to its word. An iterator relying on a
    // private copy of that word would still return 41.
    EXPECT_EQ(hbitmap_iter_next(&hbi), 40);
    hbitmap_reset(hb.get(), 41, 1);   // same word, ahead: skipped
    hbitmap_reset(hb.get(), 5000, 1); // another word, ahead: skipped
    hbitmap_set(hb.get(), 10, 1);     // behind: not seen
    EXPECT_EQ(hbitmap_iter_next(&hbi), 100);
    EXPECT_EQ(hbitmap_iter_next(&hbi), 40000);
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
    // An exhausted iterator may be asked again and keeps answering -1.
    EXPECT_EQ(hbitmap_iter_next(&hbi), -1);
}

TEST(HBitmapIter, NextWordHandsOutWholeWordsOnce)
{
    HBitmapPtr hb = make(1 << 16, 4);
    hbitmap_set(hb.get(), 16 * 5, 16 * 2);   // entries 5, 6: word 0
    hbitmap_set(hb.get(), 16 * 32 * 70, 16); // entry 2240: word 70
    HBitmapIter hbi;
    uint32_t cur = 1;
    // Starts at entry 6, so bit 5 of the same word must be missing from the first word handed out.
    hbitmap_iter_init(&hbi, hb.get(), 16 * 6);
    EXPECT_EQ(hbitmap_iter_next_word(&hbi, &cur), 0);
    EXPECT_EQ(cur, 1u << 6);
    // The return value is the index of the word on the last level, not a byte position: entry 2240
    // is 70 * 32, bit 0 of word 70.
    EXPECT_EQ(hbitmap_iter_next_word(&hbi, &cur), 70);
    EXPECT_EQ(cur, 1u);
    EXPECT_EQ(hbitmap_iter_next_word(&hbi, &cur), -1);
    // cur still held 1 from word 70, so the 0 shows that the call that ends the walk writes it
    // too.
    EXPECT_EQ(cur, 0u);
}

TEST(HBitmapNextZero, FullMapsAndClearStartEntries)
{
    // 100 entries use only 4 bits of the last word. The 28 unused bits are clear and must not be
    // reported as a zero entry.
    HBitmapPtr full = make(100, 0);
    hbitmap_set(full.get(), 0, 100);
    EXPECT_EQ(hbitmap_next_zero(full.get(), 0), -1);
    EXPECT_EQ(hbitmap_next_zero(full.get(), 99), -1);

    HBitmapPtr hb = make(1 << 20, 9);
    hbitmap_set(hb.get(), 0, 4096);
    // 4096 bytes fill entries 0 to 7, so the first clear one is entry 8, at byte 8 * 512.
    EXPECT_EQ(hbitmap_next_zero(hb.get(), 0), 4096);
    // A start inside a clear entry is itself the answer.
    EXPECT_EQ(hbitmap_next_zero(hb.get(), 4096 + 17), 4096 + 17);
}

TEST(HBitmapTruncate, ShrinkingClearsTheCutEntries)
{
    HBitmapPtr hb = make(5000, 0);
    hbitmap_set(hb.get(), 0, 5000);
    hbitmap_truncate(hb.get(), 1000);
    EXPECT_EQ(hb->size, 1000u);
    // 1000 entries are 31 full words and 8 bits, hence 32 words. Those 24 spare bits must be
    // cleared as well, or they would come back when the map grows.
    EXPECT_EQ(hb->sizes[HBITMAP_LEVELS - 1], 32u);
    EXPECT_EQ(hbitmap_count(hb.get()), 1000u);
    EXPECT_EQ(check_levels(hb.get()), "");
    hbitmap_truncate(hb.get(), 5000);
    EXPECT_EQ(hb->sizes[HBITMAP_LEVELS - 1], 157u);
    // The regrown entries read as clear, so the count stays at what survived the cut.
    EXPECT_EQ(hbitmap_count(hb.get()), 1000u);
    EXPECT_EQ(hbitmap_next_zero(hb.get(), 0), 1000);
    EXPECT_EQ(check_levels(hb.get()), "");
    // Growing across a level boundary and setting in the new part.
    hbitmap_truncate(hb.get(), 1 << 20);
    hbitmap_set(hb.get(), (1 << 20) - 1, 1);
    // 999 is the last of the surviving entries. The next set one is the very last of the map,
    // reached only if the levels above were extended and linked to it.
    EXPECT_EQ(iterate(hb.get(), 999), (std::vector<int64_t>{999, (1 << 20) - 1}));
    EXPECT_EQ(check_levels(hb.get()), "");
}

TEST(HBitmapTruncate, PartialEntriesRoundUpAndTheMetaBitmapFollows)
{
    HBitmapPtr hb = make(1 << 16, 9);
    HBitmap *meta = hbitmap_create_meta(hb.get(), 8);
    // One meta bit covers 8 entries of 512 bytes, which is 4096 bytes or 1 << 12. The 65536 bytes
    // of the map then need 16 meta entries.
    EXPECT_EQ(meta->granularity, 9 + 3);
    EXPECT_EQ(meta->size, 16u);
    hbitmap_set(hb.get(), 0, 1 << 16);
    hbitmap_truncate(hb.get(), 1000); // two entries, the second partial
    EXPECT_EQ(hb->size, 2u);
    // 1000 bytes round up to 2 entries, and the count reports them whole, as 1024 bytes.
    EXPECT_EQ(hbitmap_count(hb.get()), 1024u);
    EXPECT_EQ(hb->meta->size, 1u);
}

TEST(HBitmapMerge, OrsSameShapedMapsAndRefusesOthers)
{
    HBitmapPtr a = make(1 << 16, 2);
    HBitmapPtr b = make(1 << 16, 2);
    // Bytes 100 to 999 are entries 25 to 249 with no partial ends, so the count is exactly 900.
    hbitmap_set(b.get(), 100, 900);
    hbitmap_set(b.get(), 60000, 8);
    EXPECT_TRUE(hbitmap_merge(a.get(), b.get()));
    EXPECT_EQ(hbitmap_count(a.get()), hbitmap_count(b.get()));
    EXPECT_EQ(iterate(a.get()), iterate(b.get()));

    hbitmap_set(a.get(), 0, 4);
    hbitmap_reset(b.get(), 100, 900);
    EXPECT_TRUE(hbitmap_merge(a.get(), b.get()));
    // The merge adds to a and takes nothing away: the 900 bytes just reset in b stay set in a, and
    // the 8 that both maps hold are counted once.
    EXPECT_EQ(hbitmap_count(a.get()), 4u + 900 + 8);
    EXPECT_EQ(check_levels(a.get()), "");

    // Each of the two differs from a in one argument to make, the byte size or the granularity,
    // and either is enough for a refusal that leaves a as it was.
    HBitmapPtr other_size = make(1 << 15, 2);
    HBitmapPtr other_gran = make(1 << 16, 3);
    hbitmap_set(other_size.get(), 0, 8);
    hbitmap_set(other_gran.get(), 0, 8);
    uint64_t before = hbitmap_count(a.get());
    EXPECT_FALSE(hbitmap_merge(a.get(), other_size.get()));
    EXPECT_FALSE(hbitmap_merge(a.get(), other_gran.get()));
    EXPECT_EQ(hbitmap_count(a.get()), before);
}

// Returns the first byte of each marked chunk and then clears the marks, so a call reports only
// changes since the one before. The map must already have a meta bitmap.
std::vector<int64_t> meta_chunks(HBitmap *hb)
{
    std::vector<int64_t> out = iterate(hb->meta);
    hbitmap_reset(hb->meta, 0, hb->meta->size << hb->meta->granularity);
    return out;
}

TEST(HBitmapMeta, EveryChangedEntryMarksItsChunks)
{
    HBitmapPtr hb = make(1 << 16, 0);
    hbitmap_create_meta(hb.get(), 256);
    hbitmap_set(hb.get(), 300, 10);
    // Entries 300 to 309 all lie in the chunk of 256 entries that starts at 256.
    EXPECT_EQ(meta_chunks(hb.get()), (std::vector<int64_t>{256}));
    // Nothing changes: no mark.
    hbitmap_set(hb.get(), 300, 10);
    hbitmap_reset(hb.get(), 1000, 10);
    EXPECT_EQ(meta_chunks(hb.get()), std::vector<int64_t>{});
    // Clearing one entry of a word that keeps others set is a change.
    hbitmap_reset(hb.get(), 305, 1);
    EXPECT_EQ(meta_chunks(hb.get()), (std::vector<int64_t>{256}));

    // Only a middle word of the range changes (partly set before, full
    // after); the end words were full already.
    hbitmap_set(hb.get(), 512, 32);
    hbitmap_set(hb.get(), 544, 1);
    hbitmap_set(hb.get(), 576, 32);
    // Drops the marks left by the setup; they name chunk 512 too and would hide a missing mark
    // from the next call.
    meta_chunks(hb.get());
    hbitmap_set(hb.get(), 512, 96);
    EXPECT_EQ(meta_chunks(hb.get()), (std::vector<int64_t>{512}));

    // A range over chunk boundaries marks each chunk it touches.
    hbitmap_set(hb.get(), 1000, 600);
    // Entries 1000 to 1599 touch the end of chunk 768, all of 1024 and 1280, and the start of
    // 1536.
    EXPECT_EQ(meta_chunks(hb.get()), (std::vector<int64_t>{768, 1024, 1280, 1536}));
}

TEST(HBitmapMetaDeathTest, ChunkSizeMustBeAPowerOfTwo)
{
    HBitmapPtr hb = make(1 << 16, 0);
    // 3000 & 2999 is not 0. A chunk has to be a power of two to be expressed as extra granularity.
    EXPECT_DEATH(hbitmap_create_meta(hb.get(), 3000), "chunk_size & \\(chunk_size - 1\\)");
}

TEST(HBitmapSerialize, WordsGoOutLittleEndian)
{
    HBitmapPtr hb = make(64, 0);
    hbitmap_set(hb.get(), 0, 1);
    hbitmap_set(hb.get(), 9, 1);
    ASSERT_EQ(hbitmap_serialization_size(hb.get(), 0, 64), 8u);
    uint8_t buf[8];
    hbitmap_serialize_part(hb.get(), buf, 0, 64);
    // Bits 0 and 9 make the word 0x201, whose low byte comes first in the buffer whatever the
    // host's byte order. The second word is all zero.
    const uint8_t want[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(buf, want, 8), 0);
}

TEST(HBitmapSerialize, AlignmentSizesAndLimits)
{
    HBitmapPtr hb = make(1000 << 4, 4);
    EXPECT_TRUE(hbitmap_is_serializable(hb.get()));
    // Parts are cut at multiples of 64 entries, which is 1024 bytes here and takes two 32-bit
    // words in the stream.
    EXPECT_EQ(hbitmap_serialization_align(hb.get()), 64u << 4);
    EXPECT_EQ(hbitmap_serialization_size(hb.get(), 0, 0), 0u);
    EXPECT_EQ(hbitmap_serialization_size(hb.get(), 0, 64 << 4), 8u);
    // The range that reaches the last entry may be any length.
    EXPECT_EQ(hbitmap_serialization_size(hb.get(), 960 << 4, 40 << 4), 8u);
    EXPECT_EQ(hbitmap_serialization_size(hb.get(), 0, 1000 << 4), 32u * 4);
    // The alignment is 64 << granularity. At 57 that is 1 << 63, the largest power of two in 64
    // bits; at 58 it would no longer fit.
    EXPECT_TRUE(hbitmap_is_serializable(make(1, 57).get()));
    EXPECT_FALSE(hbitmap_is_serializable(make(1, 58).get()));
}

TEST(HBitmapSerializeDeathTest, MisalignedRangesAbort)
{
    HBitmapPtr hb = make(1000, 0);
    // A start of 32 sits on a word boundary, but the rule is 64 entries, so it is refused.
    EXPECT_DEATH(hbitmap_serialization_size(hb.get(), 32, 64), "\\(start & \\(gran - 1\\)\\) == 0");
    EXPECT_DEATH(hbitmap_serialization_size(hb.get(), 0, 100), "\\(count & \\(gran - 1\\)\\) == 0");
    // Entry 960 + 41 - 1 = 1000 is one past the end. A count of 40 would be accepted, since it
    // stops at the last entry.
    EXPECT_DEATH(hbitmap_serialization_size(hb.get(), 960, 41),
                 "\\(last >> hb->granularity\\) < hb->size");
}

TEST(HBitmapSerialize, RoundTripsInPartsRebuildTheLevels)
{
    const uint64_t entries = 100000; // not a multiple of 32
    HBitmapPtr src = make(entries << 1, 1);
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        uint64_t e = rng() % entries;
        uint64_t n = std::min<uint64_t>(1 + rng() % 200, entries - e);
        hbitmap_set(src.get(), e << 1, n << 1);
    }
    HBitmapPtr dst = make(entries << 1, 1);
    // 16 units of 128 bytes make parts of 2048 bytes, or 1024 entries. The final part has 1344
    // bytes, 672 entries, which is not a multiple of 64 and passes only because it reaches the
    // end.
    const uint64_t chunk = hbitmap_serialization_align(src.get()) * 16;
    const uint64_t total = entries << 1;
    for (uint64_t start = 0; start < total; start += chunk) {
        uint64_t count = std::min(chunk, total - start);
        std::vector<uint8_t> buf(hbitmap_serialization_size(src.get(), start, count));
        hbitmap_serialize_part(src.get(), buf.data(), start, count);
        hbitmap_deserialize_part(dst.get(), buf.data(), start, count, false);
    }
    // The parts were loaded with finish set to false, so this call has to come before anything
    // that counts or iterates.
    hbitmap_deserialize_finish(dst.get());
    EXPECT_EQ(hbitmap_count(dst.get()), hbitmap_count(src.get()));
    EXPECT_EQ(iterate(dst.get()), iterate(src.get()));
    EXPECT_EQ(check_levels(dst.get()), "");

    // Zeroes and ones over parts, finished at once.
    hbitmap_deserialize_zeroes(dst.get(), 0, total, true);
    EXPECT_TRUE(hbitmap_empty(dst.get()));
    EXPECT_EQ(check_levels(dst.get()), "");
    hbitmap_deserialize_ones(dst.get(), 128, 128, true);
    // 128 bytes at granularity 1 are 64 entries, the smallest aligned part.
    EXPECT_EQ(iterate(dst.get()).size(), 64u);
    EXPECT_EQ(check_levels(dst.get()), "");
}

TEST(HBitmapSerialize, LoadedBitsBeyondTheEndAreDropped)
{
    // 40 entries: the second word has only 8 of them.
    HBitmapPtr hb = make(40, 0);
    hbitmap_deserialize_ones(hb.get(), 0, 40, true);
    EXPECT_EQ(hbitmap_count(hb.get()), 40u);
    // Kept as the reference for the second map, which must end up the same although its input has
    // all 64 bits set.
    std::vector<int64_t> all = iterate(hb.get());
    ASSERT_EQ(all.size(), 40u);
    EXPECT_EQ(all.back(), 39);
    EXPECT_EQ(hbitmap_next_zero(hb.get(), 0), -1);
    EXPECT_EQ(check_levels(hb.get()), "");

    // The same through loaded data with every bit set.
    HBitmapPtr loaded = make(40, 0);
    const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    hbitmap_deserialize_part(loaded.get(), ones, 0, 40, true);
    EXPECT_EQ(iterate(loaded.get()), all);
    // Growing later does not bring the dropped bits back.
    hbitmap_truncate(loaded.get(), 64);
    EXPECT_EQ(iterate(loaded.get()), all);
    // Entries 40 to 63 now belong to the map, so leftover bits in the second word would move this
    // answer.
    EXPECT_EQ(hbitmap_next_zero(loaded.get(), 0), 40);
}

TEST(HBitmapDigest, IsTheSha256OfTheBitArray)
{
    // Expected values from Python's hashlib over the same bytes.
    HBitmapPtr empty = make(0, 0);
    char *d = hbitmap_digest(empty.get(), &error_abort);
    EXPECT_STREQ(d, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
    // The digest string belongs to the caller, and d is reused below, so it is released first.
    g_free(d);

    HBitmapPtr hb = make(64, 0);
    hbitmap_set(hb.get(), 0, 1);
    hbitmap_set(hb.get(), 9, 1);
    d = hbitmap_digest(hb.get(), &error_abort);
    EXPECT_STREQ(d, "494ea659823c4b2beb4bb7d05bfc7e505afe4815bb7ab8e4d1810e9f3787ce68");
    g_free(d);
}

} // namespace
