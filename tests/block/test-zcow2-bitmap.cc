// Persistent dirty bitmaps in zcow2 images: what close writes, byte by byte;
// what open loads again; the in-use flag across an unclean stop; removal;
// admission; and directories and tables broken in every way a file can
// break them.
#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zcow2-test.h"

#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

// The tests take an image through open, change and close, then read the file's raw bytes with a
// small parser of their own, so what the driver writes is not judged by what the driver loads.
// Images come about in two ways: the driver stores bitmaps itself, or a directory, table and data
// are placed by hand, which allows layouts the driver would refuse. Bitmaps reach the file when
// the node closes, is reopened read-only or is inactivated, so the order of closing and reading
// matters. While a writable node is active, its stored flags read 3 and not 2.
constexpr uint64_t DISK = 64 << 20;

// The bitmaps extension and directory of an image file, parsed here.
struct StoredBitmap {
    uint64_t table_offset;
    uint32_t table_size;
    uint32_t flags;
    uint8_t type;
    uint8_t granularity_bits;
    std::string name;
};

// The count comes from the header extension and the entries from the directory itself, so a test
// can compare the two. A false present means that the header has no bitmaps extension at all, as
// after the last bitmap is removed.
struct StoredBitmaps {
    bool present = false;
    uint32_t nb_bitmaps = 0;
    uint64_t dir_size = 0;
    uint64_t dir_offset = 0;
    std::vector<StoredBitmap> entries;
};

// Finds the bitmaps extension behind the header, then follows its offset to the directory. Callers
// pass files whose directory lies inside the file and whose entries carry no extra data, because
// offsets and lengths are taken as they stand.
StoredBitmaps read_bitmaps(const std::vector<uint8_t> &f)
{
    StoredBitmaps out;
    uint32_t cluster_size = 1u << zc_be32(&f[ZH_CLUSTER_BITS]);
    size_t pos = zc_be32(&f[ZH_HEADER_LENGTH]);
    // Extensions sit in the first cluster, so the walk goes on only while an 8-byte magic and
    // length still fit there; the end magic normally stops it sooner.
    while (pos + 8 <= cluster_size) {
        uint32_t magic = zc_be32(&f[pos]);
        uint32_t len = zc_be32(&f[pos + 4]);
        if (magic == ZCOW2_EXT_MAGIC_END) {
            break;
        }
        if (magic == ZCOW2_EXT_MAGIC_BITMAPS) {
            out.present = true;
            // The payload starts at pos + 8: a 32-bit count, four bytes skipped, then the 64-bit
            // directory size and offset. make_with_directory writes the same layout.
            out.nb_bitmaps = zc_be32(&f[pos + 8]);
            out.dir_size = zc_be64(&f[pos + 16]);
            out.dir_offset = zc_be64(&f[pos + 24]);
        }
        // The stored length leaves out both the 8-byte extension header and the padding to a
        // multiple of 8: a length of 24 moves on by 32, a length of 5 by 16.
        pos += 8 + ((len + 7) & ~7u);
    }
    // The directory's byte size ends this loop, not the bitmap count, so a count that disagrees
    // with the entries stays visible to the caller.
    for (uint64_t p = out.dir_offset; out.present && p < out.dir_offset + out.dir_size;) {
        StoredBitmap e{zc_be64(&f[p]), zc_be32(&f[p + 8]), zc_be32(&f[p + 12]), f[p + 16],
                       f[p + 17], ""};
        uint16_t name_size = zc_be16(&f[p + 18]);
        // The name directly follows the 24 fixed bytes and has no terminator, hence the explicit
        // length.
        e.name.assign(reinterpret_cast<const char *>(&f[p + 24]), name_size);
        out.entries.push_back(e);
        // Entries are padded to 8 bytes: a one-letter name gives 24 + 1, rounded up to 32, and so
        // does the three-letter "off".
        p += (24 + name_size + 7) & ~uint64_t(7);
    }
    return out;
}

// The result points into b.entries, so it is good only as long as b lives unchanged; a name that
// is not there gives null.
const StoredBitmap *find(const StoredBitmaps &b, const std::string &name)
{
    for (const StoredBitmap &e : b.entries) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// Table entries are returned raw. 0 stands for a range without set bits, 1 for a range with all
// bits set, and otherwise the value is the file offset of the cluster that holds the bits.
std::vector<uint64_t> read_table(const std::vector<uint8_t> &f, const StoredBitmap &e)
{
    std::vector<uint64_t> t;
    for (uint32_t i = 0; i < e.table_size; i++) {
        t.push_back(zc_be64(&f[e.table_offset + 8 * i]));
    }
    return t;
}

// A directory entry to be written by hand.
struct DirEntry {
    // This has no default because 0 is itself one of the refused values; the other defaults make
    // an enabled bitmap that loads.
    uint64_t table_offset;
    // One entry is enough for the defaults: 64 MiB in granules of 64 KiB is 1024 bits, or 128
    // bytes, well within one 64 KiB cluster.
    uint32_t table_size = 1;
    // Bit 0 means in use and bit 1 means auto, which loads the bitmap enabled. So 2 is a cleanly
    // stored enabled bitmap, 3 one left in use, and 0 a disabled one.
    uint32_t flags = 2;
    uint8_t type = 1;
    uint8_t granularity_bits = 16;
    std::string name = "a";
    uint32_t extra_data_size = 0;
};

// Packs the entries back to back in the layout that read_bitmaps parses. No value is checked, so
// that a bad type, granularity or offset reaches the file as given.
std::vector<uint8_t> dir_bytes(const std::vector<DirEntry> &entries)
{
    std::vector<uint8_t> d;
    for (const DirEntry &e : entries) {
        size_t at = d.size();
        // The growth is zero-filled, which supplies both the extra data and the padding. With 8
        // bytes of extra data and a one-letter name, 24 + 8 + 1 rounds up to 40.
        d.resize(at + ((24 + e.extra_data_size + e.name.size() + 7) & ~size_t(7)), 0);
        zc_put_be64(&d[at], e.table_offset);
        zc_put_be32(&d[at + 8], e.table_size);
        zc_put_be32(&d[at + 12], e.flags);
        d[at + 16] = e.type;
        d[at + 17] = e.granularity_bits;
        zc_put_be16(&d[at + 18], uint16_t(e.name.size()));
        zc_put_be32(&d[at + 20], e.extra_data_size);
        memcpy(&d[at + 24 + e.extra_data_size], e.name.data(), e.name.size());
    }
    return d;
}

// The offsets below hold for images of 64 KiB clusters. Tests that choose another cluster size let
// the driver place directory and tables, and find them through read_bitmaps.
class Zcow2BitmapTest : public Zcow2Test {
protected:
    static constexpr uint64_t CS = 65536;
    // Where hand-built images keep their directory, table and data.
    static constexpr uint64_t DIR_AT = 4 * CS;
    // The table comes one cluster after the directory, so a directory longer than 64 KiB runs over
    // it and has to be built with an empty table.
    static constexpr uint64_t TABLE_AT = 5 * CS;
    static constexpr uint64_t DATA_AT = 6 * CS;

    // A fixture image of 64 KiB clusters with a hand-built directory at
    // DIR_AT (dir_size overrides its length), clusters appended after the
    // fixture's four.
    void make_with_directory(const char *name, const std::vector<uint8_t> &dir,
                             uint32_t nb_bitmaps, const std::vector<uint64_t> &table = {0},
                             const std::vector<uint8_t> &data = {},
                             uint64_t dir_size = UINT64_MAX)
    {
        std::vector<uint8_t> ext(24, 0);
        zc_put_be32(&ext[0], nb_bitmaps);
        // UINT64_MAX stands for the true length. Other values make the extension disagree with the
        // directory bytes, which is how entries get cut short.
        zc_put_be64(&ext[8], dir_size == UINT64_MAX ? dir.size() : dir_size);
        zc_put_be64(&ext[16], DIR_AT);
        Zcow2Fixture f;
        // Close sets this same bit when it stores bitmaps, so the hand-built header announces its
        // extension as a stored one does.
        f.autoclear_features = ZCOW2_AUTOCLEAR_BITMAPS;
        f.extensions.push_back({ZCOW2_EXT_MAGIC_BITMAPS, ext});
        make(name, f);
        std::vector<uint8_t> bytes = zcow2_fixture_read(path(name));
        // The directory is appended right behind the fixture. Were the fixture any longer, the
        // copy below would overwrite part of it.
        ASSERT_EQ(bytes.size(), DIR_AT);
        // The file ends at DATA_AT without data and one cluster later with it, unless a long
        // directory reaches further. It is therefore at least DATA_AT long, which keeps the table
        // writes and the empty data copy below in range.
        bytes.resize(std::max(DATA_AT + (data.empty() ? 0 : CS), DIR_AT + dir.size()), 0);
        std::copy(dir.begin(), dir.end(), bytes.begin() + DIR_AT);
        for (size_t i = 0; i < table.size(); i++) {
            // The table goes in after the directory and would overwrite it where the two overlap.
            zc_put_be64(&bytes[TABLE_AT + 8 * i], table[i]);
        }
        std::copy(data.begin(), data.end(), bytes.begin() + DATA_AT);
        ASSERT_TRUE(zcow2_fixture_patch(path(name), 0, bytes.data(), bytes.size()));
    }

    // Adds a persistent bitmap through the management command.
    static DirtyBitmap *add_persistent(BlockNode *bs, const char *name, uint32_t granularity)
    {
        Error *err = nullptr;
        zmp_block_dirty_bitmap_add(bdrv_get_node_name(bs), name, true, granularity, true, true,
                                   false, false, &err);
        // A refusal is recorded here without ending the test, so callers assert that the returned
        // pointer is not null before they use it.
        EXPECT_EQ(take_error(err), "");
        return bdrv_find_dirty_bitmap(bs, name);
    }

    struct CheckRun {
        int ret;
        BdrvCheckResult res;
        std::string messages;
    };
    CheckRun check(const char *name)
    {
        // Zeroed so that a failed open returns defined values. The open is tested with EXPECT and
        // an early return because ASSERT macros work only in functions that return void.
        CheckRun r{};
        BlockNode *bs = open(name, BDRV_O_CHECK);
        EXPECT_NE(bs, nullptr);
        if (!bs) {
            return r;
        }
        // The capture begins after the open, so messages holds what the check itself prints and
        // nothing from loading.
        testing::internal::CaptureStderr();
        r.ret = bdrv_zcow2.check(bs, &r.res, BdrvCheckMode(0));
        r.messages = testing::internal::GetCapturedStderr();
        bdrv_unref(bs);
        return r;
    }
    // The image must be closed before this is called, since the check opens it by itself and
    // should see the stored state.
    void expect_clean(const char *name)
    {
        CheckRun r = check(name);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.messages, "");
        EXPECT_EQ(r.res.corruptions + r.res.leaks + r.res.check_errors, 0);
    }

    // An image of 4 KiB clusters holding bitmap "b" (granularity 512,
    // four table entries of 16 MiB each) with bits 0, 9, 10 and, in the
    // third entry's range, bit 24 set.
    void make_stored_b(const char *name)
    {
        Zcow2Fixture f;
        // A 4 KiB cluster holds 32768 bits, and at 512 bytes a bit that covers 16 MiB, so the 64
        // MiB disk needs four table entries.
        f.cluster_bits = 12;
        make(name, f);
        BlockNode *bs = open(name, BDRV_O_RDWR);
        ASSERT_NE(bs, nullptr);
        DirtyBitmap *b = add_persistent(bs, "b", 512);
        ASSERT_NE(b, nullptr);
        bdrv_set_dirty_bitmap(b, 0, 512);
        // The length of 513 spills one byte into the next granule, so bits 9 and 10 are both set.
        bdrv_set_dirty_bitmap(b, 9 * 512, 513);
        // 32 MiB is where the third entry's range begins, and a single byte is enough to mark its
        // whole granule, bit 24 of that range.
        bdrv_set_dirty_bitmap(b, (32 << 20) + 24 * 512, 1);
        // Dropping the last reference closes the node, and the close is what stores the bitmap;
        // until then the file does not hold these bits.
        bdrv_unref(bs);
    }
};

TEST_F(Zcow2BitmapTest, CloseWritesTheBitsAsTheFormatLaysThemOut)
{
    make_stored_b("s.zcow2");
    // A disabled, empty bitmap beside it.
    BlockNode *bs = open("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    DirtyBitmap *off = add_persistent(bs, "off", 65536);
    ASSERT_NE(off, nullptr);
    bdrv_disable_dirty_bitmap(off);
    bdrv_unref(bs);

    std::vector<uint8_t> f = zcow2_fixture_read(path("s.zcow2"));
    EXPECT_EQ(zc_be64(&f[ZH_AUTOCLEAR_FEATURES]), ZCOW2_AUTOCLEAR_BITMAPS);
    StoredBitmaps sb = read_bitmaps(f);
    ASSERT_TRUE(sb.present);
    EXPECT_EQ(sb.nb_bitmaps, 2u);
    EXPECT_EQ(sb.dir_offset % 4096, 0u);
    // Each entry is 24 fixed bytes plus a name padded to 8, so "b" and "off" take 32 each and the
    // directory 64.
    EXPECT_EQ(sb.dir_size, 24u + 8 + 24 + 8);
    const StoredBitmap *b = find(sb, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flags, 2u); // auto, not in use
    EXPECT_EQ(b->type, 1);
    EXPECT_EQ(b->granularity_bits, 9);
    ASSERT_EQ(b->table_size, 4u);
    std::vector<uint64_t> t = read_table(f, *b);
    // No bit lies in 16-32 MiB or 48-64 MiB, so these entries stay 0 and take no data cluster.
    EXPECT_EQ(t[1], 0u);
    EXPECT_EQ(t[3], 0u);
    ASSERT_NE(t[0], 0u);
    ASSERT_NE(t[2], 0u);
    std::vector<uint8_t> want0(4096, 0), want2(4096, 0);
    want0[0] = 0x01; // bit 0
    want0[1] = 0x06; // bits 9 and 10
    want2[3] = 0x01; // bit 24 of the third range
    // The whole cluster is compared, so a stray bit anywhere in the 16 MiB range fails too.
    EXPECT_TRUE(std::equal(want0.begin(), want0.end(), f.begin() + int64_t(t[0])));
    EXPECT_TRUE(std::equal(want2.begin(), want2.end(), f.begin() + int64_t(t[2])));

    // No set bits: an all-zero table and no data cluster.
    const StoredBitmap *o = find(sb, "off");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->flags, 0u);
    EXPECT_EQ(o->granularity_bits, 16);
    EXPECT_EQ(read_table(f, *o), std::vector<uint64_t>{0});
    expect_clean("s.zcow2");
}

TEST_F(Zcow2BitmapTest, OpenLoadsTheBitmapsAndMarksThemInUseUntilClose)
{
    make_stored_b("s.zcow2");
    BlockNode *bs = open("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    DirtyBitmap *b = bdrv_find_dirty_bitmap(bs, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistent(b));
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(b));
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_EQ(bdrv_dirty_bitmap_granularity(b), 512u);
    // The dirty count is in bytes, not bits: four granules of 512 make 2048.
    EXPECT_EQ(bdrv_get_dirty_count(b), 4 * 512);
    bdrv_dirty_bitmaps_lock(bs);
    for (int64_t at : {int64_t(0), int64_t(9 * 512), int64_t(10 * 512),
                       int64_t((32 << 20) + 24 * 512)}) {
        EXPECT_TRUE(bdrv_get_dirty_locked(bs, b, at)) << at;
    }
    bdrv_dirty_bitmaps_unlock(bs);
    // The file is read while the node is still open, since the in-use flag has to be on disk
    // before a crash could happen.
    StoredBitmaps sb = read_bitmaps(zcow2_fixture_read(path("s.zcow2")));
    ASSERT_EQ(sb.entries.size(), 1u);
    EXPECT_EQ(sb.entries[0].flags, 3u); // in use while the node runs

    // A write the bitmap records is stored at close.
    std::vector<uint8_t> data(512, 0x77);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    // The backend keeps the node alive from here on, so this does not close it; blk_unref below
    // does, and that close stores the bitmap.
    bdrv_unref(bs);
    ASSERT_EQ(blk_pwrite(blk, 20 << 20, data.data(), 512, 0), 512);
    blk_unref(blk);
    sb = read_bitmaps(zcow2_fixture_read(path("s.zcow2")));
    ASSERT_EQ(sb.entries.size(), 1u);
    EXPECT_EQ(sb.entries[0].flags, 2u);
    bs = open("s.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    // The write at 20 MiB falls in the second entry's range, which was empty until now, so this
    // close also had to give that range its first data cluster.
    EXPECT_EQ(bdrv_get_dirty_count(bdrv_find_dirty_bitmap(bs, "b")), 5 * 512);
    bdrv_unref(bs);
    expect_clean("s.zcow2");
}

TEST_F(Zcow2BitmapTest, AReadOnlyOpenLoadsReadOnlyBitmapsAndLeavesTheFileAlone)
{
    make_stored_b("s.zcow2");
    std::vector<uint8_t> before = zcow2_fixture_read(path("s.zcow2"));
    BlockNode *bs = open("s.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    DirtyBitmap *b = bdrv_find_dirty_bitmap(bs, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_EQ(bdrv_get_dirty_count(b), 4 * 512);
    // The comparison comes after the close, so it covers both a read-only open and a read-only
    // close that write nothing.
    bdrv_unref(bs);
    EXPECT_TRUE(zcow2_fixture_read(path("s.zcow2")) == before);
}

TEST_F(Zcow2BitmapTest, ReopeningReadOnlyStoresAndReadWriteMarksInUseAgain)
{
    make_stored_b("s.zcow2");
    BlockNode *bs = open("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    DirtyBitmap *b = bdrv_find_dirty_bitmap(bs, "b");
    ASSERT_NE(b, nullptr);
    // 40 MiB lies in the third entry's range, 32-48 MiB, so the bit joins bit 24 in the same data
    // cluster and table entry 2 stays nonzero.
    bdrv_set_dirty_bitmap(b, 40 << 20, 512);

    // The reopen stores the bitmap but keeps the object, so b is still valid afterwards and only
    // turns read-only.
    ASSERT_EQ(bdrv_reopen(bs, 0, &error_abort), 0);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(b));
    StoredBitmaps sb = read_bitmaps(zcow2_fixture_read(path("s.zcow2")));
    ASSERT_EQ(sb.entries.size(), 1u);
    EXPECT_EQ(sb.entries[0].flags, 2u);
    EXPECT_EQ(read_table(zcow2_fixture_read(path("s.zcow2")), sb.entries[0]).at(2) != 0, true);

    // Going back to read-write has to put the in-use flag on disk again, or a later crash would
    // leave an outdated bitmap that looks current.
    ASSERT_EQ(bdrv_reopen(bs, BDRV_O_RDWR, &error_abort), 0);
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_EQ(read_bitmaps(zcow2_fixture_read(path("s.zcow2"))).entries.at(0).flags, 3u);
    bdrv_unref(bs);

    bs = open("s.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(bdrv_find_dirty_bitmap(bs, "b")), 5 * 512);
    bdrv_unref(bs);
    expect_clean("s.zcow2");
}

TEST_F(Zcow2BitmapTest, AnInactiveOpenHoldsBitmapsReadOnlyUntilActivated)
{
    make_stored_b("s.zcow2");
    std::vector<uint8_t> before = zcow2_fixture_read(path("s.zcow2"));
    // Read-write but inactive: the node may not touch the file yet, so no in-use flag is written
    // and the bitmap is held read-only.
    BlockNode *bs = open("s.zcow2", BDRV_O_RDWR | BDRV_O_INACTIVE);
    ASSERT_NE(bs, nullptr);
    DirtyBitmap *b = bdrv_find_dirty_bitmap(bs, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_TRUE(zcow2_fixture_read(path("s.zcow2")) == before);

    // Activation keeps the loaded bitmap and marks it in use.
    bdrv_invalidate_cache(bs, &error_abort);
    // The same object has to survive activation; here, unlike after an inactivation, pointers
    // taken earlier stay good.
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), b);
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_EQ(bdrv_get_dirty_count(b), 4 * 512);
    EXPECT_EQ(read_bitmaps(zcow2_fixture_read(path("s.zcow2"))).entries.at(0).flags, 3u);
    bdrv_unref(bs);
    EXPECT_EQ(read_bitmaps(zcow2_fixture_read(path("s.zcow2"))).entries.at(0).flags, 2u);
    expect_clean("s.zcow2");
}

TEST_F(Zcow2BitmapTest, InactivationStoresTheBitmapsAndActivationLoadsThemAgain)
{
    make_stored_b("s.zcow2");
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "zcow2");
    BlockBackend *blk =
        blk_new_open(path("s.zcow2").c_str(), nullptr, options, BDRV_O_RDWR, &error_abort);
    // The node is borrowed from the backend, so the test drops no reference of its own; blk_unref
    // at the end closes it.
    BlockNode *bs = blk_bs(blk);
    bdrv_set_dirty_bitmap(bdrv_find_dirty_bitmap(bs, "b"), 40 << 20, 512);
    // As a migration's target backend is.
    blk_set_force_allow_inactivate(blk);

    ASSERT_EQ(bdrv_inactivate_all(), 0);
    // Inactivation drops the bitmap after storing it, so pointers to it are dead and it must be
    // looked up again after activation.
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), nullptr);
    EXPECT_EQ(read_bitmaps(zcow2_fixture_read(path("s.zcow2"))).entries.at(0).flags, 2u);

    bdrv_invalidate_cache(bs, &error_abort);
    DirtyBitmap *b = bdrv_find_dirty_bitmap(bs, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_EQ(bdrv_get_dirty_count(b), 5 * 512);
    EXPECT_EQ(read_bitmaps(zcow2_fixture_read(path("s.zcow2"))).entries.at(0).flags, 3u);
    blk_unref(blk);
    EXPECT_EQ(read_bitmaps(zcow2_fixture_read(path("s.zcow2"))).entries.at(0).flags, 2u);
    expect_clean("s.zcow2");
}

TEST_F(Zcow2BitmapTest, ABitmapLeftInUseIsSkippedSilentlyAndReplacedByTheNextStore)
{
    make_stored_b("s.zcow2");
    // The file as a writer that stopped without closing left it.
    BlockNode *bs = open("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    // Copied while the node is open, so the flags in it read 3. The orderly close that follows
    // stores 2, and writing the copy back undoes that.
    std::vector<uint8_t> crashed = zcow2_fixture_read(path("s.zcow2"));
    bdrv_unref(bs);
    ASSERT_TRUE(zcow2_fixture_patch(path("s.zcow2"), 0, crashed.data(), crashed.size()));
    ASSERT_EQ(read_bitmaps(crashed).entries.at(0).flags, 3u);

    // Its clusters still count: the check finds nothing wrong.
    expect_clean("s.zcow2");

    testing::internal::CaptureStderr();
    bs = open("s.zcow2", BDRV_O_RDWR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), nullptr);
    // A new persistent bitmap of that name is not admitted...
    Error *err = nullptr;
    // Admission goes by the names in the file, so the stale bitmap blocks its name although no
    // bitmap of that name is loaded.
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs, "b", 512, &err));
    EXPECT_NE(take_error(err).find("Bitmap with the same name is already stored"),
              std::string::npos);
    // ...but one made persistent replaces the stale one at close.
    DirtyBitmap *b = bdrv_create_dirty_bitmap(bs, 1024, "b", &error_abort);
    bdrv_dirty_bitmap_set_persistent(b, true);
    bdrv_set_dirty_bitmap(b, 0, 1);
    bdrv_unref(bs);

    StoredBitmaps sb = read_bitmaps(zcow2_fixture_read(path("s.zcow2")));
    ASSERT_EQ(sb.entries.size(), 1u);
    EXPECT_EQ(sb.entries[0].flags, 2u);
    EXPECT_EQ(sb.entries[0].granularity_bits, 10);
    expect_clean("s.zcow2"); // the stale table and data were freed
}

TEST_F(Zcow2BitmapTest, RemovingBitmapsFreesTheirClusters)
{
    make_stored_b("s.zcow2");
    BlockNode *bs = open("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(add_persistent(bs, "c", 65536), nullptr);
    bdrv_unref(bs);
    ASSERT_EQ(read_bitmaps(zcow2_fixture_read(path("s.zcow2"))).nb_bitmaps, 2u);

    bs = open("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    Error *err = nullptr;
    zmp_block_dirty_bitmap_remove(bdrv_get_node_name(bs), "b", &err);
    EXPECT_EQ(take_error(err), "");
    // The image no longer names it even before close.
    StoredBitmaps sb = read_bitmaps(zcow2_fixture_read(path("s.zcow2")));
    ASSERT_EQ(sb.entries.size(), 1u);
    EXPECT_EQ(sb.entries[0].name, "c");
    // Absent names are no error.
    bdrv_remove_persistent_dirty_bitmap(bs, "none", &error_abort);
    bdrv_unref(bs);
    expect_clean("s.zcow2");

    bs = open("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "b"), nullptr);
    zmp_block_dirty_bitmap_remove(bdrv_get_node_name(bs), "c", &err);
    EXPECT_EQ(take_error(err), "");
    bdrv_unref(bs);
    std::vector<uint8_t> f = zcow2_fixture_read(path("s.zcow2"));
    // With the last bitmap gone, the extension and its autoclear bit must go as well, not stay
    // behind with a count of 0.
    EXPECT_FALSE(read_bitmaps(f).present);
    EXPECT_EQ(zc_be64(&f[ZH_AUTOCLEAR_FEATURES]), 0u);
    expect_clean("s.zcow2");
}

TEST_F(Zcow2BitmapTest, AdmissionRefusesWhatTheImageCannotHold)
{
    Zcow2Fixture v2;
    v2.version = 2;
    make("v2.zcow2", v2);
    make_stored_b("s.zcow2");
    struct Case {
        const char *image;
        std::string name;
        uint32_t granularity;
        const char *reason;
    } cases[] = {
        {"v2.zcow2", "x", 65536, "Cannot store dirty bitmaps in zcow2 v2 files"},
        {"s.zcow2", std::string(1024, 'n'), 65536, "Name length exceeds maximum (1023 characters)"},
        {"s.zcow2", "b", 65536, "Bitmap with the same name is already stored"},
    };
    for (const Case &c : cases) {
        BlockNode *bs = open(c.image, BDRV_O_RDWR);
        ASSERT_NE(bs, nullptr);
        Error *err = nullptr;
        EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs, c.name.c_str(), c.granularity, &err));
        // The full text is compared, prefix included, so each refusal must name the bitmap and the
        // node and give exactly its own reason.
        EXPECT_EQ(take_error(err), "Can't make bitmap '" + c.name + "' persistent in '" +
                                       bdrv_get_device_or_node_name(bs) + "': " + c.reason);
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2BitmapTest, TheCoarsestGranularityIsAdmittedWithTheLargestClusters)
{
    Zcow2Fixture f;
    f.cluster_bits = 21;
    make("c.zcow2", f);
    BlockNode *bs = open("c.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    // A 2 MiB cluster holds 2^24 bits, and at 2^31 bytes a bit one table entry spans 2^55 bytes,
    // so the size arithmetic has to be done in 64 bits.
    EXPECT_TRUE(bdrv_can_store_new_dirty_bitmap(bs, "g", 1u << 31, &error_abort));
    DirtyBitmap *g = bdrv_create_dirty_bitmap(bs, 1u << 31, "g", &error_abort);
    bdrv_dirty_bitmap_set_persistent(g, true);
    bdrv_set_dirty_bitmap(g, 0, 1);
    bdrv_unref(bs);
    bs = open("c.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    g = bdrv_find_dirty_bitmap(bs, "g");
    ASSERT_NE(g, nullptr);
    bdrv_dirty_bitmaps_lock(bs);
    // One 2 GiB granule is larger than the 64 MiB disk, so setting byte 0 makes the last byte
    // dirty as well.
    EXPECT_TRUE(bdrv_get_dirty_locked(bs, g, int64_t(DISK) - 1));
    bdrv_dirty_bitmaps_unlock(bs);
    bdrv_unref(bs);
}

TEST_F(Zcow2BitmapTest, TheBitmapAfterTheLastOneTheImageCanHoldIsRefused)
{
    // 65535 bitmaps left in use: none is loaded, all stay.
    std::vector<DirEntry> full;
    for (int i = 0; i < 65535; i++) {
        // Because entries in use are not loaded, neither the repeated name nor the table offset
        // past the end of the file stops the open.
        full.push_back(DirEntry{.table_offset = 64 * CS, .flags = 3, .name = "x"});
    }
    // At 32 bytes an entry the directory takes 2097120 bytes and runs across TABLE_AT, so the
    // table is left empty; its default single entry would overwrite part of the directory.
    make_with_directory("full.zcow2", dir_bytes(full), 65535, {});
    BlockNode *bs = open("full.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    Error *err = nullptr;
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs, "y", 65536, &err));
    EXPECT_NE(take_error(err).find(": Maximum number of persistent bitmaps is already reached"),
              std::string::npos);
    // Made persistent anyway: close cannot store it and says so.
    DirtyBitmap *y = bdrv_create_dirty_bitmap(bs, 65536, "y", &error_abort);
    bdrv_dirty_bitmap_set_persistent(y, true);
    // The store happens inside bdrv_unref, which returns no error, so the failure can be seen only
    // in what it prints.
    testing::internal::CaptureStderr();
    bdrv_unref(bs);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("Too many persistent bitmaps"), std::string::npos) << messages;
    EXPECT_NE(messages.find("Persistent bitmaps are lost for node"), std::string::npos);
    // The failed store leaves the old directory in place, with its full count.
    EXPECT_EQ(read_bitmaps(zcow2_fixture_read(path("full.zcow2"))).nb_bitmaps, 65535u);
}

TEST_F(Zcow2BitmapTest, TheCheckCountsTheClustersOfABitmapLeftInUse)
{
    // Never loaded, so only the check reads its table: one good data
    // cluster, one broken entry.
    std::vector<uint8_t> data(CS, 0xff);
    DirEntry e{.table_offset = TABLE_AT, .table_size = 2, .flags = 3};
    // The second entry has both an offset and the all-ones bit, which the format does not allow;
    // it makes up the one corruption expected below.
    make_with_directory("u.zcow2", dir_bytes({e}), 1, {DATA_AT, DATA_AT | 1}, data);
    // The fixture does not count the appended clusters, so each gets a big-endian 16-bit refcount
    // of 1, at bytes 8, 10 and 12 of the refcount block for clusters 4, 5 and 6. Otherwise they
    // would be referenced without a count and add to the corruptions.
    for (uint64_t cluster : {DIR_AT / CS, TABLE_AT / CS, DATA_AT / CS}) {
        uint8_t one[2] = {0, 1};
        ASSERT_TRUE(zcow2_fixture_patch(path("u.zcow2"),
                                        ZCOW2_FIXTURE_REFBLOCK_CLUSTER * CS + 2 * cluster, one, 2));
    }
    CheckRun r = check("u.zcow2");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, "");
    EXPECT_EQ(r.res.corruptions, 1);
    EXPECT_EQ(r.res.leaks, 0);

    // A table outside the file ends the count with an error: its
    // reference past the end, then its read.
    e.table_offset = 64 * CS;
    make_with_directory("o.zcow2", dir_bytes({e}), 1, {});
    r = check("o.zcow2");
    EXPECT_EQ(r.ret, -EINVAL);
    EXPECT_EQ(r.res.corruptions, 2);
}

TEST_F(Zcow2BitmapTest, BrokenDirectoriesAndTablesAreRefusedAtOpen)
{
    DirEntry good{.table_offset = TABLE_AT};
    // Breaks one field in a copy of the good entry, so the refusal can be put down to that field;
    // good itself stays unchanged for the next case.
    auto with = [&](auto change) {
        DirEntry e = good;
        change(e);
        return dir_bytes({e});
    };
    std::vector<uint8_t> two = dir_bytes({good, DirEntry{.table_offset = TABLE_AT, .name = "b"}});
    std::vector<uint8_t> three = dir_bytes({good, DirEntry{.table_offset = TABLE_AT, .name = "b"},
                                            DirEntry{.table_offset = TABLE_AT, .name = "c"}});
    std::vector<uint8_t> long_name = dir_bytes({good});
    // Patched into the finished bytes, because dir_bytes takes the length from the name itself. 24
    // + 100 is beyond the entry's 32 bytes.
    zc_put_be16(&long_name[18], 100); // the name would run past the directory
    const std::string constraints = "Bitmap 'a' doesn't satisfy the constraints";
    struct Case {
        const char *what;
        std::vector<uint8_t> dir;
        uint32_t nb_bitmaps;
        // Values that break the format are refused when the table is read. 64 * CS is well formed
        // but lies outside the file, so it gets past that step and fails with the other message,
        // when the data is read.
        std::vector<uint64_t> table;
        // 20 ends inside the first entry's 24 fixed bytes, 40 leaves 8 bytes after a whole entry
        // of 32, and 4 * CS reaches past the end of the six-cluster file.
        uint64_t dir_size;
        std::string error;
    } cases[] = {
        {"count 2, one entry", dir_bytes({good}), 2, {0}, UINT64_MAX,
         "Less bitmaps found than specified in header extension"},
        {"count 2, three entries", three, 2, {0}, UINT64_MAX,
         "More bitmaps found than specified in header extension"},
        {"granularity bits 8", with([](DirEntry &e) { e.granularity_bits = 8; }), 1, {0},
         UINT64_MAX, constraints},
        {"granularity bits 32", with([](DirEntry &e) { e.granularity_bits = 32; }), 1, {0},
         UINT64_MAX, constraints},
        {"type 2", with([](DirEntry &e) { e.type = 2; }), 1, {0}, UINT64_MAX, constraints},
        {"flag bit 2", with([](DirEntry &e) { e.flags |= 4; }), 1, {0}, UINT64_MAX,
         constraints},
        {"1024-byte name", with([](DirEntry &e) { e.name = std::string(1024, 'a'); }), 1, {0},
         UINT64_MAX, "Bitmap '" + std::string(1024, 'a') + "' doesn't satisfy the constraints"},
        {"unaligned table", with([](DirEntry &e) { e.table_offset += 512; }), 1, {0},
         UINT64_MAX, constraints},
        {"no table", with([](DirEntry &e) { e.table_offset = 0; }), 1, {0}, UINT64_MAX,
         constraints},
        {"empty table", with([](DirEntry &e) { e.table_size = 0; }), 1, {0}, UINT64_MAX,
         constraints},
        {"extra data", with([](DirEntry &e) { e.extra_data_size = 8; }), 1, {0}, UINT64_MAX,
         "Bitmap extra data is not supported"},
        {"entry cut short", dir_bytes({good}), 1, {0}, 20, "Broken bitmap directory"},
        {"name past the end", long_name, 1, {0}, UINT64_MAX, "Broken bitmap directory"},
        {"bytes after the last entry", two, 1, {0}, 40, "Broken bitmap directory"},
        {"directory past the end of the file", dir_bytes({good}), 1, {0}, 4 * CS,
         "Failed to read bitmap directory"},
        {"table past the end of the file",
         with([](DirEntry &e) { e.table_offset = 64 * CS; }), 1, {0}, UINT64_MAX,
         "Could not read bitmap_table table from image for bitmap 'a'"},
        {"reserved table bits", dir_bytes({good}), 1, {DATA_AT | 2}, UINT64_MAX,
         "Could not read bitmap_table table from image for bitmap 'a'"},
        {"all-ones with an offset", dir_bytes({good}), 1, {DATA_AT | 1}, UINT64_MAX,
         "Could not read bitmap_table table from image for bitmap 'a'"},
        {"unaligned data cluster", dir_bytes({good}), 1, {DATA_AT + 512}, UINT64_MAX,
         "Could not read bitmap_table table from image for bitmap 'a'"},
        {"data cluster past the end of the file", dir_bytes({good}), 1, {64 * CS}, UINT64_MAX,
         "Could not read bitmap 'a' from image"},
        {"table larger than the bitmap", with([](DirEntry &e) { e.table_size = 2; }), 1,
         {0, 0}, UINT64_MAX, "Could not read bitmap 'a' from image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make_with_directory("g.zcow2", c.dir, c.nb_bitmaps, c.table, {}, c.dir_size);
        // A read-only open must refuse as well, although it would store nothing. Both opens use
        // the same file, so the first refusal must not change what the second one finds.
        for (int flags : {0, BDRV_O_RDWR}) {
            std::string err = open_fails("g.zcow2", flags);
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
}

TEST_F(Zcow2BitmapTest, HandBuiltTablesLoadAsTheFormatSays)
{
    // Entry 0 all ones without a data cluster: the whole range is set.
    make_with_directory("ones.zcow2", dir_bytes({DirEntry{.table_offset = TABLE_AT}}), 1, {1});
    BlockNode *bs = open("ones.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    DirtyBitmap *a = bdrv_find_dirty_bitmap(bs, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(a), int64_t(DISK));
    bdrv_unref(bs);

    // A data cluster: bit k of the disk at byte k / 8, least significant
    // bit first; a flags word without the auto bit loads disabled.
    std::vector<uint8_t> data(CS, 0);
    data[0] = 0x81;   // bits 0 and 7
    // 1024 granules fill 128 bytes, so byte 127 is the last one in use, and its top bit is 127 * 8
    // + 7 = 1023.
    data[127] = 0x80; // bit 1023, the disk's last granule
    DirEntry e{.table_offset = TABLE_AT, .flags = 0};
    make_with_directory("bits.zcow2", dir_bytes({e}), 1, {DATA_AT}, data);
    bs = open("bits.zcow2", 0);
    ASSERT_NE(bs, nullptr);
    a = bdrv_find_dirty_bitmap(bs, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(a));
    EXPECT_EQ(bdrv_get_dirty_count(a), 3 * 65536);
    bdrv_dirty_bitmaps_lock(bs);
    EXPECT_TRUE(bdrv_get_dirty_locked(bs, a, 0));
    EXPECT_TRUE(bdrv_get_dirty_locked(bs, a, 7 * 65536));
    EXPECT_TRUE(bdrv_get_dirty_locked(bs, a, int64_t(DISK) - 1));
    // Granule 1 is clear in 0x81. With the bits taken in the opposite order, 0 and 7 would still
    // look right because that byte is symmetric; the 0x80 in byte 127 is what tells the orders
    // apart.
    EXPECT_FALSE(bdrv_get_dirty_locked(bs, a, 65536));
    bdrv_dirty_bitmaps_unlock(bs);
    bdrv_unref(bs);

    // In use: not loaded and nothing said.
    e.flags = 3;
    make_with_directory("used.zcow2", dir_bytes({e}), 1, {DATA_AT}, data);
    // The same data loaded a moment ago with flags 0, so the missing bitmap below is due to the
    // in-use flag alone.
    testing::internal::CaptureStderr();
    bs = open("used.zcow2", 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "a"), nullptr);
    bdrv_unref(bs);
}

} // namespace
