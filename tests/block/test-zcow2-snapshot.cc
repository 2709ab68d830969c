// zcow2 internal snapshots through the block layer's snapshot functions:
// data and copied flags across create, revert and delete; the snapshot
// table as the file holds it (ids, extra data, large VM states); garbled
// tables refused with an error; every scenario ends with a clean check.
#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zcow2-test.h"

#include "block/block-backend.h"
#include "block/snapshot.h"
#include "util/option.h"

namespace {

// Offsets in these tests are given in clusters of this size. It has to match the cluster size of a
// default Zcow2Fixture, because the raw-file checks and the alignment cases count on 64 KiB.
constexpr int64_t CS = 65536;

// ret is the check call's own result and is separate from what the check found: a damaged snapshot
// entry still gives ret 0 with res.corruptions at 1.
struct CheckRun {
    int ret;
    BdrvCheckResult res;
    std::string messages;
};

// The i / 331 term breaks the 256-byte period that i * 7 alone would have, so clusters of one
// pattern differ. With seed 1, byte 0 is 1, while byte 65536 is 1 + 0 + 197 = 198. A shorter
// pattern with the same seed is a prefix of a longer one, so pattern(CS, 1) matches the first
// cluster of pattern(2 * CS, 1).
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) {
        d[i] = uint8_t(seed + i * 7 + i / 331);
    }
    return d;
}

// The id stays empty, since the create call fills it in. The dates and the clock are fixed so that
// a reopened image can be compared with exact values; the clock is 3723.004 seconds, or 1 h 2 min
// 3.004 s.
BlockSnapshotInfo snapshot_info(const char *name, uint64_t vm_state_size = 0)
{
    BlockSnapshotInfo sn = {};
    g_strlcpy(sn.name, name, sizeof(sn.name));
    sn.vm_state_size = vm_state_size;
    sn.date_sec = 1700000000;
    sn.date_nsec = 123456000;
    sn.vm_clock_nsec = 3723004000000ULL;
    return sn;
}

// Data goes in and out through a BlockBackend, while the file_be helpers look at the raw file
// behind it. The header fields used by number are the L1 size at 36, the L1 table offset at 40,
// the snapshot count at 60 and the snapshot table offset at 64. A raw read sees what has reached
// the file, so a test must flush, close, or count on the operation itself to write its tables
// first.
class Zcow2SnapshotTest : public Zcow2Test {
protected:
    // EXPECT is used because ASSERT cannot return from a function that yields a value. A failed
    // open therefore comes back as null, and the caller has to test for it.
    BlockBackend *open_blk(const char *name, int flags, const char *json = "{}")
    {
        ZDict *options = opts(json);
        zdict_put_str(options, "driver", "zcow2");
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(path(name).c_str(), nullptr, options, flags, &err);
        EXPECT_EQ(take_error(err), "");
        return blk;
    }

    // Returns the error text so that callers can compare it exactly. If the open succeeds against
    // expectation, the unref keeps the image from staying open for the rest of the test.
    std::string open_blk_fails(const char *name, int flags)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(path(name).c_str(), nullptr, options, flags, &err);
        EXPECT_EQ(blk, nullptr);
        blk_unref(blk);
        return take_error(err);
    }

    // A failed ASSERT leaves this helper, not the test that called it, so the test runs on. The
    // length is passed as an int, which limits data to less than 2 GiB.
    static void write(BlockBackend *blk, int64_t offset, const std::vector<uint8_t> &data)
    {
        ASSERT_EQ(blk_pwrite(blk, offset, data.data(), int(data.size()), 0), int(data.size()));
    }

    // The buffer starts as zeros, and after a failed read it is still returned; the failure itself
    // is recorded by the EXPECT.
    static std::vector<uint8_t> read(BlockBackend *blk, int64_t offset, size_t n)
    {
        std::vector<uint8_t> d(n);
        EXPECT_EQ(blk_pread(blk, offset, d.data(), int(n)), int(n));
        return d;
    }

    // The id is picked during the create call and read back from sn, so want_id checks the
    // numbering as well as the creation.
    static void create(BlockBackend *blk, const char *name, const char *want_id,
                       uint64_t vm_state_size = 0)
    {
        BlockSnapshotInfo sn = snapshot_info(name, vm_state_size);
        ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
        EXPECT_STREQ(sn.id_str, want_id);
    }

    static std::vector<BlockSnapshotInfo> list(BlockNode *bs)
    {
        BlockSnapshotInfo *tab = nullptr;
        int n = bdrv_snapshot_list(bs, &tab);
        EXPECT_GE(n, 0);
        // A negative n is an error code. Clamping it to 0 gives an empty vector instead of a range
        // that ends before it begins. The records are copied out before the array is freed.
        std::vector<BlockSnapshotInfo> out(tab, tab + std::max(n, 0));
        g_free(tab);
        return out;
    }

    // Calls the driver's check directly to get the counters and the messages apart. A non-zero fix
    // is passed on as the check mode and also opens the image for writing.
    CheckRun check(const char *name, int fix = 0)
    {
        CheckRun r{};
        BlockBackend *blk = open_blk(name, BDRV_O_CHECK | (fix ? BDRV_O_RDWR : 0));
        EXPECT_NE(blk, nullptr);
        if (!blk) {
            return r;
        }
        // Capturing begins after the open, so messages holds just what the check prints and
        // expect_clean can demand an empty string.
        testing::internal::CaptureStderr();
        r.ret = bdrv_zcow2.check(blk_bs(blk), &r.res, BdrvCheckMode(fix));
        r.messages = testing::internal::GetCapturedStderr();
        blk_unref(blk);
        return r;
    }

    // Opens the image a second time by name, so callers drop their own backend first. That way the
    // check sees the tables as closing left them.
    void expect_clean(const char *name)
    {
        CheckRun r = check(name);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.messages, "");
        EXPECT_EQ(r.res.corruptions, 0);
        EXPECT_EQ(r.res.leaks, 0);
        EXPECT_EQ(r.res.check_errors, 0);
    }

    // Reads the whole file anew on each call, so the value is current but the call is not cheap.
    // The temporary vector lives until the end of the full expression, long enough for zc_be64 to
    // read from it. The offset is not checked against the file size.
    uint64_t file_be64(const char *name, uint64_t offset)
    {
        return zc_be64(&zcow2_fixture_read(path(name))[offset]);
    }
    uint32_t file_be32(const char *name, uint64_t offset)
    {
        return zc_be32(&zcow2_fixture_read(path(name))[offset]);
    }
    // The active L1 table's first entry, and the L2 entry of guest cluster
    // 0 it leads to.
    uint64_t active_l1_entry(const char *name) { return file_be64(name, file_be64(name, 40)); }
    // The mask strips flag bits such as the copied flag, which would otherwise corrupt the offset.
    // Following L1 entry 0 is enough here: an L2 table of 8192 eight-byte entries maps 512 MiB,
    // more than the 64 MiB image.
    uint64_t active_l2_entry(const char *name)
    {
        return file_be64(name, active_l1_entry(name) & L1E_OFFSET_MASK);
    }
    // The table's first entry starts at this offset. Within an entry the tests use the L1 offset
    // at 0, L1 size at 8, id length at 12, name length at 14, 32-bit VM state size at 32 and extra
    // data size at 36. The extra data begins at 40, followed by the id and then the name, neither
    // with a terminator.
    uint64_t table_offset(const char *name) { return file_be64(name, 64); }

    // An image with A in clusters 0-1 and 5, snapshot "one" (id 1) of it,
    // then B over cluster 0.
    void make_a_snapshot_b(const char *name)
    {
        make(name, Zcow2Fixture{});
        BlockBackend *blk = open_blk(name, BDRV_O_RDWR);
        ASSERT_NE(blk, nullptr);
        write(blk, 0, pattern(2 * CS, 1));
        write(blk, 5 * CS, pattern(CS, 2));
        create(blk, "one", "1");
        // Cluster 0 and its L2 table are shared with the snapshot at this point, so the write has
        // to copy both. Afterwards the two views have separate L2 tables, while clusters 1 and 5
        // stay shared.
        write(blk, 0, pattern(CS, 9));
        blk_unref(blk);
    }
};

TEST_F(Zcow2SnapshotTest, RevertRestoresTheDataAndDeleteGivesBackTheCopiedFlags)
{
    make("r.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("r.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(2 * CS, 1));
    write(blk, 5 * CS, pattern(CS, 2));
    // The flag checks below read the raw file, so cached tables have to be written out first.
    blk_flush(blk);
    ASSERT_TRUE(active_l1_entry("r.zcow2") & ZCOW_OFLAG_COPIED);
    ASSERT_TRUE(active_l2_entry("r.zcow2") & ZCOW_OFLAG_COPIED);

    create(blk, "one", "1");
    // Everything is shared now: no copied flag in the active tables.
    EXPECT_FALSE(active_l1_entry("r.zcow2") & ZCOW_OFLAG_COPIED);
    // No flush comes before these reads, so creating the snapshot must itself have brought the
    // cleared flags to the file.
    EXPECT_FALSE(active_l2_entry("r.zcow2") & ZCOW_OFLAG_COPIED);
    EXPECT_EQ(file_be32("r.zcow2", 60), 1u);

    write(blk, 0, pattern(CS, 9));
    // Guest cluster 64 had no data when the snapshot was taken. After the revert it must read as
    // zeros, which shows that mappings added later are dropped and not just that old ones return.
    write(blk, 64 * CS, pattern(CS, 3));
    EXPECT_TRUE(read(blk, 0, CS) == pattern(CS, 9));

    Error *err = nullptr;
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "one", &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_TRUE(read(blk, 0, 2 * CS) == pattern(2 * CS, 1));
    EXPECT_TRUE(read(blk, 5 * CS, CS) == pattern(CS, 2));
    EXPECT_TRUE(read(blk, 64 * CS, CS) == std::vector<uint8_t>(CS, 0));
    blk_unref(blk);
    expect_clean("r.zcow2");

    blk = open_blk("r.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    // This delete goes by id, with no name, while the revert above went by name. With the snapshot
    // gone, the remaining clusters have one user again, and that is what allows the copied flags
    // checked below to return.
    ASSERT_EQ(bdrv_snapshot_delete(blk_bs(blk), "1", nullptr, &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_TRUE(list(blk_bs(blk)).empty());
    EXPECT_TRUE(read(blk, 0, 2 * CS) == pattern(2 * CS, 1));
    blk_unref(blk);
    EXPECT_EQ(file_be32("r.zcow2", 60), 0u);
    EXPECT_TRUE(active_l1_entry("r.zcow2") & ZCOW_OFLAG_COPIED);
    EXPECT_TRUE(active_l2_entry("r.zcow2") & ZCOW_OFLAG_COPIED);
    // The snapshot's L1 table, the table and the clusters only it held are
    // free again: no leak.
    expect_clean("r.zcow2");
}

TEST_F(Zcow2SnapshotTest, ASnapshotSurvivesReopeningWithItsRecord)
{
    make("s.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("s.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(CS, 4));
    // A state above 4 GiB does not fit the entry's 32-bit field.
    const uint64_t big_state = (1ULL << 32) + 4096;
    // No VM state is saved here; the size is merely recorded. That is enough to test how the entry
    // stores it.
    create(blk, "first", "1", big_state);
    create(blk, "second", "2");
    blk_unref(blk);

    const uint64_t table = table_offset("s.zcow2");
    // The narrow field holds 0, not a truncated size: the low 32 bits of big_state would be 4096.
    // The real size is in the extra data, which is 16 bytes long: the 64-bit state size at 40 and
    // the disk size at 48, here 64 MiB.
    EXPECT_EQ(file_be32("s.zcow2", table + 32), 0u);
    EXPECT_EQ(file_be32("s.zcow2", table + 36), 16u);
    EXPECT_EQ(file_be64("s.zcow2", table + 40), big_state);
    EXPECT_EQ(file_be64("s.zcow2", table + 48), uint64_t(64 << 20));

    blk = open_blk("s.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    std::vector<BlockSnapshotInfo> sns = list(blk_bs(blk));
    ASSERT_EQ(sns.size(), 2u);
    EXPECT_STREQ(sns[0].id_str, "1");
    EXPECT_STREQ(sns[0].name, "first");
    EXPECT_EQ(sns[0].vm_state_size, big_state);
    EXPECT_EQ(sns[0].date_sec, 1700000000u);
    EXPECT_EQ(sns[0].date_nsec, 123456000u);
    EXPECT_EQ(sns[0].vm_clock_nsec, 3723004000000ULL);
    EXPECT_STREQ(sns[1].id_str, "2");
    EXPECT_STREQ(sns[1].name, "second");
    EXPECT_EQ(sns[1].vm_state_size, 0u);
    blk_unref(blk);
    expect_clean("s.zcow2");
}

TEST_F(Zcow2SnapshotTest, TheNextIdFollowsTheLargestNumericId)
{
    make("i.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("i.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    create(blk, "a", "1");
    create(blk, "b", "2");
    create(blk, "c", "3");
    // Ids as another writer may have left them.
    BlockNode *bs = blk_bs(blk);
    Zcow2State *s = zcow2_state(bs);
    const char *ids[] = {"1", "7", "abc"};
    for (int i = 0; i < 3; i++) {
        // The in-memory entry owns its id as a GLib string, so the old one is released with g_free
        // and the new one is a g_strdup copy, not a pointer to the literal.
        g_free(s->snapshots[i].id_str);
        s->snapshots[i].id_str = g_strdup(ids[i]);
    }
    // The new ids exist only in memory until the table is written. Without this step the reopened
    // image would show 1, 2 and 3 again, and the next id would be 4.
    ASSERT_EQ(run_co(bs, [&] { return zcow2_write_snapshots(bs); }), 0);
    blk_unref(blk);

    blk = open_blk("i.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    // The largest numeric id is 7, and "abc" does not count as a number, so the next id is 8.
    // Counting the three entries would give 4 instead.
    create(blk, "d", "8");
    std::vector<BlockSnapshotInfo> sns = list(blk_bs(blk));
    ASSERT_EQ(sns.size(), 4u);
    EXPECT_STREQ(sns[2].id_str, "abc");
    EXPECT_STREQ(sns[3].name, "d");
    blk_unref(blk);
    expect_clean("i.zcow2");
}

TEST_F(Zcow2SnapshotTest, MatchingByIdAndName)
{
    make("m.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("m.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    create(blk, "2", "1"); // its name is the next one's id
    create(blk, "same", "2");
    create(blk, "same", "3");
    BlockNode *bs = blk_bs(blk);

    BlockSnapshotInfo sn;
    // The first in the list whose id or name is the text.
    ASSERT_EQ(bdrv_snapshot_find(bs, &sn, "2"), 0);
    // The text "2" is the name of the first snapshot and the id of the second. List order decides,
    // not a preference for ids, so the snapshot with id 1 is found.
    EXPECT_STREQ(sn.id_str, "1");
    EXPECT_EQ(bdrv_snapshot_find(bs, &sn, "none"), -ENOENT);

    Error *err = nullptr;
    // One snapshot has the id "2" and another has the name "2", but none has both, so the search
    // fails.
    EXPECT_FALSE(bdrv_snapshot_find_by_id_and_name(bs, "2", "2", &sn, &err));
    EXPECT_TRUE(bdrv_snapshot_find_by_id_and_name(bs, "3", "same", &sn, &err));
    EXPECT_STREQ(sn.id_str, "3");
    // A null id leaves the name as the sole condition. Ids 2 and 3 share the name "same", and the
    // earlier one is returned.
    EXPECT_TRUE(bdrv_snapshot_find_by_id_and_name(bs, nullptr, "same", &sn, &err));
    EXPECT_STREQ(sn.id_str, "2");
    EXPECT_EQ(take_error(err), "");

    // Both given: both must match.
    EXPECT_EQ(bdrv_snapshot_delete(bs, "2", "2", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "Can't find the snapshot");
    // A name alone deletes the first of that name.
    ASSERT_EQ(bdrv_snapshot_delete(bs, nullptr, "same", &err), 0);
    // A text that is no id is tried as a name.
    ASSERT_EQ(bdrv_snapshot_delete_by_id_or_name(bs, "same", &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(bdrv_snapshot_delete_by_id_or_name(bs, "none", &err), -ENOENT);
    EXPECT_EQ(take_error(err), "Can't find the snapshot");
    // The first deletion by the name "same" took id 2, and the second took id 3, by then the first
    // of that name. Id 1, whose name is "2", is left.
    std::vector<BlockSnapshotInfo> sns = list(bs);
    ASSERT_EQ(sns.size(), 1u);
    EXPECT_STREQ(sns[0].id_str, "1");
    blk_unref(blk);
    expect_clean("m.zcow2");
}

TEST_F(Zcow2SnapshotTest, ASnapshotOfAnotherDiskSizeIsNotLoaded)
{
    make_a_snapshot_b("d.zcow2");
    // The disk size the entry's extra data records.
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("d.zcow2"), table_offset("d.zcow2") + 48, 32 << 20));
    // Taken after the patch, so the comparison at the end shows that the refused revert wrote
    // nothing although the image was open for writing.
    std::vector<uint8_t> before = zcow2_fixture_read(path("d.zcow2"));

    BlockBackend *blk = open_blk("d.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    // The entry now records 32 MiB against the image's 64 MiB. The specific reason goes to stderr,
    // while err carries just the general text for the error code, so both are checked.
    EXPECT_EQ(bdrv_snapshot_goto(blk_bs(blk), "1", &err), -ENOTSUP);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("zcow2: Loading snapshots with different disk size is not implemented"),
              std::string::npos)
        << printed;
    EXPECT_EQ(take_error(err), "Failed to load snapshot: Operation not supported");
    EXPECT_TRUE(read(blk, 0, CS) == pattern(CS, 9));
    blk_unref(blk);
    EXPECT_TRUE(zcow2_fixture_read(path("d.zcow2")) == before);
    // A snapshot with another disk size is valid in the format; the check must not count it as
    // corruption.
    expect_clean("d.zcow2");
}

TEST_F(Zcow2SnapshotTest, EntriesWithShortOrLongExtraDataRead)
{
    // Each case rewrites the one entry in place: fixed part, extra data,
    // id "1", name "x".
    const struct {
        // With 8 or more bytes of extra data the 64-bit size wins over the 32-bit field, which is
        // set to 0x1234 in each case. From 16 bytes on, the disk size is present as well.
        uint32_t extra_size;
        uint64_t want_vm_state;
    } cases[] = {
        {0, 0x1234},  // the 32-bit field
        {8, 0x5678},  // the extra data's 64-bit size
        {24, 0x5678}, // bytes past the known 16 are skipped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra_size);
        make_a_snapshot_b("e.zcow2");
        const uint64_t table = table_offset("e.zcow2");
        // The size is the 40-byte fixed part, the extra data, and one byte each for id and name:
        // 42, 50 or 66 bytes. Bytes not set below keep 0xEE, so a reader that took them for the id
        // or name would return the wrong text.
        std::vector<uint8_t> entry(40 + c.extra_size + 2, 0xEE);
        std::vector<uint8_t> old = zcow2_fixture_read(path("e.zcow2"));
        // The first 32 bytes keep the real L1 offset and size, without which the revert below
        // could not work. The id and name lengths inside them are then overwritten with 1.
        std::copy(old.begin() + long(table), old.begin() + long(table) + 32, entry.begin());
        zc_put_be16(&entry[12], 1);
        zc_put_be16(&entry[14], 1);
        zc_put_be32(&entry[32], 0x1234);
        zc_put_be32(&entry[36], c.extra_size);
        // Without extra data, byte 40 is already the id, so these fields must be written only when
        // the declared size covers them.
        if (c.extra_size >= 8) {
            zc_put_be64(&entry[40], 0x5678);
        }
        if (c.extra_size >= 16) {
            zc_put_be64(&entry[48], 64 << 20);
        }
        // The id follows the extra data directly. With 24 bytes of it, the id sits at 64 and the
        // name at 65; a reader that assumed 16 bytes would look for them at 56 and 57.
        entry[40 + c.extra_size] = '1';
        entry[41 + c.extra_size] = 'x';
        ASSERT_TRUE(zcow2_fixture_patch(path("e.zcow2"), table, entry.data(), entry.size()));

        BlockBackend *blk = open_blk("e.zcow2", BDRV_O_RDWR);
        ASSERT_NE(blk, nullptr);
        std::vector<BlockSnapshotInfo> sns = list(blk_bs(blk));
        ASSERT_EQ(sns.size(), 1u);
        EXPECT_STREQ(sns[0].id_str, "1");
        EXPECT_STREQ(sns[0].name, "x");
        EXPECT_EQ(sns[0].vm_state_size, c.want_vm_state);
        // Without a recorded disk size the current one is taken.
        Error *err = nullptr;
        ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "x", &err), 0);
        EXPECT_EQ(take_error(err), "");
        EXPECT_TRUE(read(blk, 0, CS) == pattern(CS, 1));
        blk_unref(blk);
        expect_clean("e.zcow2");
    }
}

TEST_F(Zcow2SnapshotTest, LoadTmpShowsTheSnapshotOnAReadOnlyNode)
{
    make_a_snapshot_b("t.zcow2");
    std::vector<uint8_t> before = zcow2_fixture_read(path("t.zcow2"));

    // Flags of 0 open the image read-only, which loading a snapshot temporarily requires; the
    // writable open further down is refused.
    BlockBackend *blk = open_blk("t.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    EXPECT_TRUE(read(blk, 0, CS) == pattern(CS, 9));
    EXPECT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), "9", nullptr, &err), -ENOENT);
    EXPECT_EQ(take_error(err), "Can't find snapshot");
    EXPECT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "snapshot_id and name are both NULL");
    ASSERT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(blk_bs(blk), "one", &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_TRUE(read(blk, 0, 2 * CS) == pattern(2 * CS, 1));
    EXPECT_TRUE(read(blk, 5 * CS, CS) == pattern(CS, 2));
    blk_unref(blk);
    // The node showed the snapshot's data, yet the file is byte for byte the same: the switch
    // happened in memory and not in the header or the refcounts.
    EXPECT_TRUE(zcow2_fixture_read(path("t.zcow2")) == before);

    blk = open_blk("t.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(bdrv_snapshot_load_tmp(blk_bs(blk), "1", nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Device is not readonly");
    blk_unref(blk);
    expect_clean("t.zcow2");
}

TEST_F(Zcow2SnapshotTest, GarbledTablesAreRefusedAtOpen)
{
    const struct {
        const char *what;
        uint64_t offset_in_entry; // or, with in_header, in the header
        bool in_header;
        int width;
        // A value of 0 stands for the table's real offset plus 8, which is known only once the
        // image has been made. A case that needs a literal 0 cannot be expressed this way.
        uint64_t value;
        const char *error;
    } cases[] = {
        {"extra data past the table limit", 36, false, 4, 0xFFFFFFF0,
         "Could not read snapshots: File too large"},
        {"too many snapshots", 60, true, 4, 65537, "Snapshot table too large"},
        {"an unaligned table", 64, true, 8, 0, "Snapshot table offset invalid"},
        // Aligned and small enough, but past the end of the file.
        {"a table outside the file", 64, true, 8, 0x7FFFFFFFFFFF0000ULL,
         "Could not read snapshots: Invalid argument"},
        {"a name running past the end of the file", 14, false, 2, 0xFFFF,
         "Could not read snapshots: Invalid argument"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The table is the file's last cluster.
        make("g.zcow2", Zcow2Fixture{});
        BlockBackend *blk = open_blk("g.zcow2", BDRV_O_RDWR);
        ASSERT_NE(blk, nullptr);
        create(blk, "one", "1");
        blk_unref(blk);
        // Header fields are at fixed places, while entry fields are relative to the snapshot
        // table, whose offset is read from the image made in this round.
        uint64_t at = c.in_header ? c.offset_in_entry : table_offset("g.zcow2") + c.offset_in_entry;
        uint64_t value = c.value ? c.value : table_offset("g.zcow2") + 8;
        // The on-disk fields are big-endian, so the high byte comes first. In the one 16-bit case,
        // the name starts 57 bytes into the table's cluster, and 65535 more bytes end past that
        // last cluster.
        const uint8_t be16[2] = {uint8_t(value >> 8), uint8_t(value)};
        bool ok = c.width == 8   ? zcow2_fixture_patch_be64(path("g.zcow2"), at, value)
                  : c.width == 4 ? zcow2_fixture_patch_be32(path("g.zcow2"), at, uint32_t(value))
                                 : zcow2_fixture_patch(path("g.zcow2"), at, be16, 2);
        ASSERT_TRUE(ok);
        // The read-only and the writable open must both refuse the table with the same text, so
        // neither mode may skip a check.
        EXPECT_EQ(open_blk_fails("g.zcow2", 0), c.error);
        EXPECT_EQ(open_blk_fails("g.zcow2", BDRV_O_RDWR), c.error);
    }
}

TEST_F(Zcow2SnapshotTest, AnEntryStartingAtTheTableLimitIsRefused)
{
    // The first entry's extra data ends exactly at the 64 MiB limit; a
    // second entry there, in a sparse file long enough for its 2.25 GiB
    // of extra data, would carry the table past what its size can hold.
    make("g.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("g.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    create(blk, "one", "1");
    blk_unref(blk);
    const uint64_t table = table_offset("g.zcow2");
    const uint64_t limit = table + (64ULL << 20);
    const uint32_t second_extra = 0x90000000;
    ASSERT_TRUE(zcow2_fixture_patch_be32(path("g.zcow2"), 60, 2));
    // The entry is 40 bytes fixed, the extra data, 1 byte of id and 3 bytes of name. Taking 40 and
    // 4 off the extra data makes the entry exactly 64 MiB, so the next one starts right at the
    // limit.
    ASSERT_TRUE(zcow2_fixture_patch_be32(path("g.zcow2"), table + 36, (64u << 20) - 40 - 4));
    ASSERT_TRUE(zcow2_fixture_patch_be32(path("g.zcow2"), limit + 36, second_extra));
    // One byte past the second entry's extra data makes the file long enough, and the gap before
    // it reads as zeros. Without it the open could fail because the file ends too soon, with
    // another error than the limit's.
    ASSERT_TRUE(zcow2_fixture_patch(path("g.zcow2"), limit + 40 + second_extra + 8, "x", 1));
    EXPECT_EQ(open_blk_fails("g.zcow2", 0), "Could not read snapshots: File too large");
    EXPECT_EQ(open_blk_fails("g.zcow2", BDRV_O_RDWR), "Could not read snapshots: File too large");
}

TEST_F(Zcow2SnapshotTest, ASnapshotNamingTheActiveL1TableIsRefused)
{
    // A garbled entry points at the active L1 table with fewer entries
    // than it has: neither revert nor delete may follow it.
    for (bool revert : {true, false}) {
        SCOPED_TRACE(revert ? "revert" : "delete");
        make_a_snapshot_b("a.zcow2");
        const uint64_t table = table_offset("a.zcow2");
        ASSERT_GE(file_be32("a.zcow2", 36), 1u);
        // The entry now shares its L1 offset with the active table, and the next patch sets its
        // size to 0. Following it would treat the active table as one belonging to the snapshot
        // alone: a revert could overwrite it and a delete could free it.
        ASSERT_TRUE(zcow2_fixture_patch_be64(path("a.zcow2"), table + 0, file_be64("a.zcow2", 40)));
        ASSERT_TRUE(zcow2_fixture_patch_be32(path("a.zcow2"), table + 8, 0));
        BlockBackend *blk = open_blk("a.zcow2", BDRV_O_RDWR);
        ASSERT_NE(blk, nullptr);
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        int ret = revert ? bdrv_snapshot_goto(blk_bs(blk), "1", &err)
                         : bdrv_snapshot_delete(blk_bs(blk), "1", nullptr, &err);
        // The message may arrive on stderr or through err depending on the operation, so the two
        // are joined before the search.
        std::string printed = testing::internal::GetCapturedStderr() + take_error(err);
        EXPECT_EQ(ret, -EIO);
        EXPECT_NE(printed.find("is the active L1 table's"), std::string::npos) << printed;
        EXPECT_TRUE(read(blk, 0, CS) == pattern(CS, 9));
        blk_unref(blk);
    }
}

TEST_F(Zcow2SnapshotTest, ABrokenSnapshotL1TableIsReportedNotFollowed)
{
    const struct {
        const char *what;
        uint64_t offset_in_entry;
        int width;
        uint64_t value;
        const char *check_message; // %s: the patched value as printed
        const char *goto_error;
    } cases[] = {
        {"unaligned", 0, 8, 0x30200,
         "ERROR snapshot 1 (one) l1_offset=0x30200: L1 table is not cluster aligned; snapshot "
         "table entry corrupted\n",
         "Snapshot L1 table offset invalid"},
        {"too large", 8, 4, 0x500000,
         "ERROR snapshot 1 (one) l1_size=0x500000: L1 table is too large; snapshot table entry "
         "corrupted\n",
         "Snapshot L1 table too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make_a_snapshot_b("b.zcow2");
        uint64_t at = table_offset("b.zcow2") + c.offset_in_entry;
        bool ok = c.width == 4 ? zcow2_fixture_patch_be32(path("b.zcow2"), at, uint32_t(c.value))
                               : zcow2_fixture_patch_be64(path("b.zcow2"), at, c.value);
        ASSERT_TRUE(ok);

        CheckRun r = check("b.zcow2");
        EXPECT_EQ(r.ret, 0);
        // The first message; the clusters only the snapshot named leak.
        EXPECT_EQ(r.messages.substr(0, strlen(c.check_message)), c.check_message) << r.messages;
        // The bad entry counts as one corruption. Since its L1 table is not followed, clusters
        // that only the snapshot used have a refcount but no visible user and are reported as
        // leaks.
        EXPECT_EQ(r.res.corruptions, 1);
        EXPECT_GT(r.res.leaks, 0);

        BlockBackend *blk = open_blk("b.zcow2", BDRV_O_RDWR);
        ASSERT_NE(blk, nullptr);
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_LT(bdrv_snapshot_goto(blk_bs(blk), "1", &err), 0);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find(c.goto_error), std::string::npos) << printed;
        // Drops the revert's error so that err is empty again for the delete. The revert's
        // specific text was looked for on stderr; the delete's is expected in err itself.
        take_error(err);
        EXPECT_LT(bdrv_snapshot_delete(blk_bs(blk), "1", nullptr, &err), 0);
        EXPECT_EQ(take_error(err), c.goto_error);
        EXPECT_TRUE(read(blk, 0, CS) == pattern(CS, 9));
        blk_unref(blk);
    }
}

TEST_F(Zcow2SnapshotTest, AnUnalignedL2OffsetInASnapshotStopsTheDelete)
{
    make_a_snapshot_b("u.zcow2");
    uint64_t sn_l1 = file_be64("u.zcow2", table_offset("u.zcow2"));
    uint64_t l2 = file_be64("u.zcow2", sn_l1);
    // A zero entry would mean that there is no L2 table, and the patched value would then not be a
    // damaged form of a real offset.
    ASSERT_NE(l2, 0u);
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("u.zcow2"), sn_l1, l2 | 0x200));

    BlockBackend *blk = open_blk("u.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    // Setting 0x200 moves the offset off its 64 KiB boundary. The delete must stop there instead
    // of lowering refcounts from whatever lies at that place.
    EXPECT_EQ(bdrv_snapshot_delete(blk_bs(blk), "1", nullptr, &err), -EIO);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("unaligned (L1 index: 0)"), std::string::npos) << printed;
    EXPECT_EQ(take_error(err), "Failed to free the cluster and L1 table: Input/output error");
    blk_unref(blk);
}

TEST_F(Zcow2SnapshotTest, WritesIntoSnapshotTablesAreCaught)
{
    make_a_snapshot_b("o.zcow2");
    const uint64_t table = table_offset("o.zcow2");
    const uint64_t sn_l1 = file_be64("o.zcow2", table);
    // Guest cluster 0 was rewritten: its old L2 table is the snapshot's only.
    const uint64_t sn_l2 = file_be64("o.zcow2", sn_l1) & L1E_OFFSET_MASK;
    // The overlap results below tell active from inactive tables, so the snapshot's L2 table must
    // really be a different one.
    ASSERT_NE(sn_l2, active_l1_entry("o.zcow2") & L1E_OFFSET_MASK);

    // Turning every overlap check on makes the inactive L1 and L2 tables count whatever the
    // defaults are.
    BlockBackend *blk = open_blk("o.zcow2", BDRV_O_RDWR, R"({"overlap-check": "all"})");
    ASSERT_NE(blk, nullptr);
    BlockNode *bs = blk_bs(blk);
    // The 0 means that no kind of metadata is exempt. The result is the flag of the kind that the
    // 512 bytes would hit. The lambda holds bs by reference, so it is valid only while this node
    // is open.
    auto overlap = [&](uint64_t offset) {
        return run_co(bs, [&] { return zcow2_check_metadata_overlap(bs, 0, int64_t(offset), 512); });
    };
    EXPECT_EQ(overlap(table), ZCOW2_OL_SNAPSHOT_TABLE);
    EXPECT_EQ(overlap(sn_l1), ZCOW2_OL_INACTIVE_L1);
    EXPECT_EQ(overlap(sn_l2), ZCOW2_OL_INACTIVE_L2);
    blk_unref(blk);

    // A garbled L1 offset near the top of the offsets does not wrap round
    // to cover the start of the file.
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("o.zcow2"), table, 0xFFFFFFFFFFFF0000ULL));
    blk = open_blk("o.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    bs = blk_bs(blk);
    // Offset 0 really does hold the header, so that kind is exempted and any other hit would come
    // from the garbled entry. Its offset is 65536 below 2^64: adding one cluster in 64 bits gives
    // 0, which a careless end computation could take for the start of the file.
    EXPECT_EQ(run_co(bs, [&] { return zcow2_check_metadata_overlap(bs, ZCOW2_OL_MAIN_HEADER, 0,
                                                                   512); }),
              0);
    blk_unref(blk);
}

TEST_F(Zcow2SnapshotTest, CompressedClustersAreSharedAndFreedAgain)
{
    make("c.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("c.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> packed(CS, 'p');
    ASSERT_GE(blk_pwrite_compressed(blk, 0, packed.data(), int(CS)), 0);
    create(blk, "c", "1");
    // Overwriting the compressed cluster takes away the active view's reference while the snapshot
    // keeps its own. The check that follows would show a refcount that dropped too far or not at
    // all.
    write(blk, 0, pattern(CS, 5));
    blk_unref(blk);
    expect_clean("c.zcow2");

    blk = open_blk("c.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "1", &err), 0);
    EXPECT_TRUE(read(blk, 0, CS) == packed);
    ASSERT_EQ(bdrv_snapshot_delete(blk_bs(blk), nullptr, "c", &err), 0);
    EXPECT_EQ(take_error(err), "");
    // The snapshot is gone, so the active table is now the sole user of the compressed data.
    // Reading it again shows that the delete dropped one reference and did not free the data.
    EXPECT_TRUE(read(blk, 0, CS) == packed);
    blk_unref(blk);
    expect_clean("c.zcow2");
}

TEST_F(Zcow2SnapshotTest, DowngradeExpandsZeroClustersOfSnapshotsToo)
{
    make("z.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("z.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    write(blk, 0, pattern(3 * CS, 6));
    // Cluster 1 is a preallocated zero cluster in both views; cluster 2
    // becomes one in the active view only, over the snapshot's data.
    ASSERT_EQ(blk_pwrite_zeroes(blk, CS, int(CS), 0), 0);
    create(blk, "z", "1");
    // Gives the active view its own L2 table, so the zeroing of cluster 2 below is recorded there
    // and not in the snapshot's table.
    write(blk, 0, pattern(CS, 7));
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2 * CS, int(CS), 0), 0);
    blk_unref(blk);

    blk = open_blk("z.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    ZyvaOpts *o = zyva_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
    // Version 2 has no zero flag for clusters, so the downgrade must replace such entries by
    // something a version 2 reader understands, in the snapshot's tables as well as in the active
    // ones.
    zyva_opt_set(o, "compat", "0.10", &error_abort);
    EXPECT_EQ(bdrv_zcow2.amend_options(blk_bs(blk), o, nullptr, nullptr), 0);
    zyva_opts_del(o);
    blk_unref(blk);
    EXPECT_EQ(file_be32("z.zcow2", 4), 2u);
    expect_clean("z.zcow2");

    blk = open_blk("z.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_snapshot_goto(blk_bs(blk), "1", &err), 0);
    EXPECT_TRUE(read(blk, 0, CS) == pattern(CS, 6));
    EXPECT_TRUE(read(blk, CS, CS) == std::vector<uint8_t>(CS, 0));
    // Zeroing the active view's cluster did not zero the snapshot's data.
    std::vector<uint8_t> orig = pattern(3 * CS, 6);
    // The comparison takes the tail of the three-cluster pattern because a fresh pattern(CS, 6)
    // differs there: the third cluster begins with 6 + 395 = 401, which is 145 as a byte, not 6.
    EXPECT_TRUE(read(blk, 2 * CS, CS) == std::vector<uint8_t>(orig.begin() + 2 * CS, orig.end()));
    blk_unref(blk);
    expect_clean("z.zcow2");
}

} // namespace

namespace {

TEST_F(Zcow2SnapshotTest, TheVmStateBelongsToTheSnapshot)
{
    make("v.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("v.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    BlockNode *bs = blk_bs(blk);
    std::vector<uint8_t> state = pattern(3 * CS, 8);
    ASSERT_EQ(bdrv_save_vmstate(bs, state.data(), 0, int(state.size())), int(state.size()));
    create(blk, "vm", "1", state.size());

    // The active image no longer holds it; reverting brings it back.
    std::vector<uint8_t> back(state.size());
    // The load still succeeds with the full length after the snapshot; the state simply reads as
    // zeros.
    ASSERT_EQ(bdrv_load_vmstate(bs, back.data(), 0, int(back.size())), int(back.size()));
    EXPECT_TRUE(back == std::vector<uint8_t>(state.size(), 0));
    Error *err = nullptr;
    ASSERT_EQ(bdrv_snapshot_goto(bs, "vm", &err), 0);
    ASSERT_EQ(bdrv_load_vmstate(bs, back.data(), 0, int(back.size())), int(back.size()));
    EXPECT_TRUE(back == state);
    EXPECT_EQ(list(bs)[0].vm_state_size, state.size());
    blk_unref(blk);
    expect_clean("v.zcow2");
}

TEST_F(Zcow2SnapshotTest, TheTableHoldsAtMost65536Snapshots)
{
    make("f.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("f.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    Zcow2State *s = zcow2_state(blk_bs(blk));
    // The count is refused before any entry is looked at.
    s->nb_snapshots = 65536;
    BlockSnapshotInfo sn = snapshot_info("full");
    EXPECT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), -EFBIG);
    // The count has to return to 0 before the node closes, because the state claims 65536 entries
    // that were never created.
    s->nb_snapshots = 0;
    blk_unref(blk);
    expect_clean("f.zcow2");
}

} // namespace
