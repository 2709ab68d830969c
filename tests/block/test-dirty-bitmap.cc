// Dirty bitmaps of a node: marking by writes, granules, successors, clear
// with undo, resize, status and the digest against python3's hashlib.
#include "util/osdep.h"

#include "block/dirty-bitmap.h"

#include <cstdio>
#include <string>
#include <vector>

#include "block-fixture.h"

namespace {

// The node uses the null driver, which stores nothing: writes matter here only for the bits they
// set. Each test calls open_node once, with the disk size it needs, before it creates bitmaps.
class DirtyBitmapTest : public BlockTest {
protected:
    BlockNode *bs = nullptr;
    BlockChild *child = nullptr;

    void open_node(int64_t size)
    {
        std::string json = "{\"driver\": \"null-co\", \"size\": " + std::to_string(size) + "}";
        bs = bdrv_open(nullptr, nullptr, opts(json.c_str()), BDRV_O_RDWR, &error_abort);
        child = link(bs);
    }
    void TearDown() override
    {
        // TearDown also runs when a test stops before open_node, and then there is no link to
        // drop.
        if (child) {
            unlink_child(child);
        }
    }
    // Folds the byte count of a successful write into 0 and passes a negative errno through, so
    // callers compare with 0 or with an exact error.
    int write(int64_t offset, int bytes)
    {
        std::vector<uint8_t> buf(size_t(bytes), 0xa5);
        int ret = bdrv_pwrite(child, offset, buf.data(), bytes);
        return ret < 0 ? ret : 0;
    }
    static std::vector<int64_t> dirty_offsets(DirtyBitmap *bm)
    {
        std::vector<int64_t> out;
        DirtyBitmapIter *it = bdrv_dirty_iter_new(bm);
        // The iterator yields the start offset of each dirty granule and a negative value at the
        // end. It is freed here, before a caller can release the bitmap it walks.
        for (int64_t off; (off = bdrv_dirty_iter_next(it)) >= 0;) {
            out.push_back(off);
        }
        bdrv_dirty_iter_free(it);
        return out;
    }
};

TEST_F(DirtyBitmapTest, WritesMarkWholeGranulesAtEachGranularity)
{
    open_node(1 << 20);
    // count is in bytes, not granules, and offsets lists the granule starts. One byte at 65535
    // stays in granule 0 and counts 65536; two bytes there cross into granule 1 and count 131072.
    struct Case {
        uint32_t granularity;
        int64_t offset;
        int bytes;
        int64_t count;
        std::vector<int64_t> offsets;
    } cases[] = {
        {65536, 65535, 1, 65536, {0}},         {65536, 65535, 2, 131072, {0, 65536}},
        {4096, 8192, 512, 4096, {8192}},       {512, 1024, 1536, 1536, {1024, 1536, 2048}},
        {1 << 20, 1 << 19, 512, 1 << 20, {0}},
    };
    for (const Case &c : cases) {
        DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, c.granularity, "b", &error_abort);
        ASSERT_EQ(write(c.offset, c.bytes), 0);
        EXPECT_EQ(bdrv_get_dirty_count(bm), c.count) << c.granularity;
        EXPECT_EQ(dirty_offsets(bm), c.offsets) << c.granularity;
        EXPECT_EQ(bdrv_dirty_bitmap_granularity(bm), c.granularity);
        // The offset need not start a granule: asking for 65535 answers for granule 0.
        EXPECT_EQ(bdrv_get_dirty_locked(bs, bm, c.offset), 1);
        bdrv_reset_dirty_bitmap(bm, 0, 1 << 20);
        EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
        EXPECT_EQ(bdrv_dirty_bitmap_next_zero(bm, 0), 0);
        // Releasing the bitmap frees the name "b" for the next round, which would otherwise be
        // refused as a duplicate.
        bdrv_release_dirty_bitmap(bs, bm);
    }
}

TEST_F(DirtyBitmapTest, NamesAreUniqueAnonymousOnesAreNot)
{
    open_node(1 << 20);
    DirtyBitmap *a = bdrv_create_dirty_bitmap(bs, 65536, "a", &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs, 65536, "a", &err), nullptr);
    EXPECT_EQ(take_error(err), "Bitmap already exists: a");
    // A null name makes an anonymous bitmap, and two of them can exist on one node.
    DirtyBitmap *x = bdrv_create_dirty_bitmap(bs, 65536, nullptr, &error_abort);
    DirtyBitmap *y = bdrv_create_dirty_bitmap(bs, 65536, nullptr, &error_abort);
    // The refused duplicate has not replaced or removed the first bitmap.
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "a"), a);
    // Newest first.
    EXPECT_EQ(bdrv_dirty_bitmap_next(bs, nullptr), y);
    EXPECT_EQ(bdrv_dirty_bitmap_next(bs, y), x);
    bdrv_release_dirty_bitmap(bs, x);
    bdrv_release_dirty_bitmap(bs, y);
    // Close releases the named one.
}

TEST_F(DirtyBitmapTest, SuccessorAbdicateAndReclaim)
{
    open_node(1 << 20);
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    ASSERT_EQ(write(0, 512), 0);
    // From here the parent is frozen and later writes are recorded in the successor, so the parent
    // keeps granule 0 alone while the write to granule 3 lands in the other.
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, bm, &error_abort), 0);
    EXPECT_EQ(bdrv_dirty_bitmap_status(bm), DIRTY_BITMAP_STATUS_FROZEN);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirty_bitmap_create_successor(bs, bm, &err), -1);
    EXPECT_EQ(take_error(err), "Cannot create a successor for a bitmap that is currently frozen");
    ASSERT_EQ(write(65536 * 3, 512), 0);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
    EXPECT_EQ(bdrv_get_dirty_count(bm->successor), 65536);

    // Reclaim merges the successor's bits into the parent, which keeps its identity: granules 0
    // and 3 together make 2 * 65536. The successor is gone afterwards, so a second reclaim fails.
    DirtyBitmap *parent = bdrv_reclaim_dirty_bitmap(bs, bm, &error_abort);
    EXPECT_EQ(parent, bm);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 2 * 65536);
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bs, bm, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot reclaim a successor when none is present");

    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, bm, &error_abort), 0);
    ASSERT_EQ(write(65536 * 7, 512), 0);
    // Abdicate is the opposite outcome: the successor takes over the name and the parent is
    // dropped with its bits for granules 0 and 3. bm must not be used after this call.
    DirtyBitmap *next = bdrv_dirty_bitmap_abdicate(bs, bm, &error_abort);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), next);
    EXPECT_EQ(dirty_offsets(next), std::vector<int64_t>{65536 * 7});
    EXPECT_EQ(bdrv_dirty_bitmap_abdicate(bs, next, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot relinquish control if there's no successor present");
    // Only one bitmap is left.
    EXPECT_EQ(bdrv_dirty_bitmap_next(bs, next), nullptr);
}

// The states are stacked one on another to show which one is reported: frozen wins over locked,
// and locked over disabled.
TEST_F(DirtyBitmapTest, StatusOrderAndDisabledSuccessor)
{
    open_node(1 << 20);
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    EXPECT_EQ(bdrv_dirty_bitmap_status(bm), DIRTY_BITMAP_STATUS_ACTIVE);
    bdrv_disable_dirty_bitmap(bm);
    EXPECT_EQ(bdrv_dirty_bitmap_status(bm), DIRTY_BITMAP_STATUS_DISABLED);
    ASSERT_EQ(write(0, 512), 0);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    bdrv_dirty_bitmap_set_locked(bm, true);
    EXPECT_EQ(bdrv_dirty_bitmap_status(bm), DIRTY_BITMAP_STATUS_LOCKED);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bs, bm, &error_abort), 0);
    EXPECT_EQ(bdrv_dirty_bitmap_status(bm), DIRTY_BITMAP_STATUS_FROZEN);
    // The successor of a disabled bitmap starts disabled too, so this write leaves no mark until
    // the successor is enabled explicitly.
    ASSERT_EQ(write(0, 512), 0);
    EXPECT_EQ(bdrv_get_dirty_count(bm->successor), 0);
    bdrv_dirty_bitmap_enable_successor(bm);
    ASSERT_EQ(write(0, 512), 0);
    EXPECT_EQ(bdrv_get_dirty_count(bm->successor), 65536);
    // The successor is merged back and the lock lifted, so that the node closes with its bitmap
    // neither frozen nor locked.
    bdrv_reclaim_dirty_bitmap(bs, bm, &error_abort);
    bdrv_dirty_bitmap_set_locked(bm, false);
}

TEST_F(DirtyBitmapTest, ReadOnlyBitmapRefusesWritesAndDiscards)
{
    open_node(1 << 20);
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    bdrv_dirty_bitmap_set_readonly(bm, true);
    EXPECT_TRUE(bdrv_has_readonly_bitmaps(bs));
    // The write itself fails with -EPERM, since it could not be recorded in the bitmap. The same
    // write passes once the flag is cleared.
    EXPECT_EQ(write(0, 512), -EPERM);
    bdrv_dirty_bitmap_set_readonly(bm, false);
    EXPECT_EQ(write(0, 512), 0);
    bdrv_dirty_bitmap_set_persistent(bm, true);
    EXPECT_TRUE(bdrv_has_changed_persistent_bitmaps(bs));
    // Making the bitmap anonymous takes away its persistence along with its name. It is then
    // released by hand, as the other tests do with anonymous bitmaps.
    bdrv_dirty_bitmap_make_anon(bm);
    EXPECT_FALSE(bdrv_dirty_bitmap_get_persistent(bm));
    bdrv_release_dirty_bitmap(bs, bm);
}

TEST_F(DirtyBitmapTest, ClearWithBackupAndUndoRestoresTheBits)
{
    open_node(1 << 20);
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    ASSERT_EQ(write(65536 * 2, 65536 * 3), 0);
    HBitmap *backup = nullptr;
    // With a non-null argument the old bits are handed out in backup rather than discarded. The
    // undo below takes them back, so the test does not free backup itself.
    bdrv_clear_dirty_bitmap(bm, &backup);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    bdrv_undo_clear_dirty_bitmap(bm, backup);
    EXPECT_EQ(dirty_offsets(bm), (std::vector<int64_t>{65536 * 2, 65536 * 3, 65536 * 4}));
    // With a null argument no copy is kept and this clear cannot be undone.
    bdrv_clear_dirty_bitmap(bm, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
}

TEST_F(DirtyBitmapTest, ResizeDropsBitsBeyondTheNewEnd)
{
    open_node(1 << 20);
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    ASSERT_EQ(write(0, 512), 0);
    // The last sector lies in granule 15 of 16. Halving the size leaves granules 0 to 7, so only
    // the bit of granule 0 survives.
    ASSERT_EQ(write((1 << 20) - 512, 512), 0);
    bdrv_dirty_bitmap_truncate(bs, 1 << 19);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bm), 1 << 19);
    // Growing again must bring clean granules: the bit dropped from granule 15 does not come back.
    bdrv_dirty_bitmap_truncate(bs, 1 << 20);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
}

TEST_F(DirtyBitmapTest, QueryListsNewestFirstWithStatus)
{
    open_node(1 << 20);
    bdrv_create_dirty_bitmap(bs, 4096, "old", &error_abort);
    DirtyBitmap *anon = bdrv_create_dirty_bitmap(bs, 65536, nullptr, &error_abort);
    // One write of 100 bytes marks a whole granule in both bitmaps, which counts as 65536 in the
    // anonymous one and 4096 in "old".
    ASSERT_EQ(write(0, 100), 0);
    BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs);
    // Exactly two entries are required before they are read; a shorter list would make the checks
    // below follow a null pointer.
    ASSERT_TRUE(list && list->next && !list->next->next);
    EXPECT_FALSE(list->value->has_name);
    EXPECT_EQ(list->value->count, 65536);
    EXPECT_STREQ(list->next->value->name, "old");
    EXPECT_EQ(list->next->value->granularity, 4096u);
    EXPECT_EQ(list->next->value->count, 4096);
    EXPECT_EQ(list->next->value->status, DIRTY_BITMAP_STATUS_ACTIVE);
    zapi_free_BlockDirtyInfoList(list);
    bdrv_release_dirty_bitmap(bs, anon);
}

TEST_F(DirtyBitmapTest, DefaultGranularityFollowsTheClusterSize)
{
    open_node(1 << 20);
    // The null driver reports no cluster size.
    EXPECT_EQ(bdrv_get_default_bitmap_granularity(bs), 65536u);
}

// The digest is SHA-256 of the last level's words as they lie in memory,
// little-endian: python3 builds the same bytes from the dirty granules.
TEST_F(DirtyBitmapTest, Sha256MatchesPython)
{
    // 4 MiB in granules of 64 KiB gives 64 bits, exactly one 64-bit word, which is why the script
    // packs a single value.
    open_node(4 << 20);
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    ASSERT_EQ(write(0, 512), 0);
    ASSERT_EQ(write(65536 * 9, 65536 * 2), 0);
    // Granule 63 sets the word's top bit, so the writes cover both ends of the word as well as the
    // neighbouring bits 9 and 10.
    ASSERT_EQ(write(65536 * 63, 512), 0);
    char *digest = bdrv_dirty_bitmap_sha256(bm, &error_abort);
    std::string cmd = "python3 -c \"import hashlib,struct\n"
                      "bits=[0,9,10,63]\nw=0\nfor b in bits: w|=1<<b\n"
                      "print(hashlib.sha256(struct.pack('<Q',w)).hexdigest())\"";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[128] = {};
    // The 64 hex digits and the newline fit well within the buffer. If python3 cannot run there is
    // no output, and the test stops here rather than comparing an empty string.
    ASSERT_NE(fgets(out, sizeof(out), p), nullptr);
    pclose(p);
    std::string expect(out);
    // fgets keeps the newline, which has to go before the comparison.
    expect.erase(expect.find_last_not_of('\n') + 1);
    EXPECT_EQ(std::string(digest), expect);
    // The digest string belongs to the caller and is freed with g_free.
    g_free(digest);
}

} // namespace
