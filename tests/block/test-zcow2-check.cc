// The zcow2 consistency check on broken fixture images: the messages on
// standard error, the counters, and what each repair mode mends; and the
// repair at open of an image whose lazy writer was killed.
#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zcow2-test.h"

#include <sys/stat.h>

#include "block/block-backend.h"
#include "block/shell-fixture.h"
#include "block/snapshot.h"

namespace {

constexpr int64_t CS = 65536;
constexpr uint64_t REFBLOCK = ZCOW2_FIXTURE_REFBLOCK_CLUSTER * CS;

struct CheckRun {
    int ret;
    BdrvCheckResult res;
    std::string messages;
};

class Zcow2CheckTest : public Zcow2Test {
protected:
    CheckRun check(const char *name, int fix)
    {
        CheckRun r{};
        BlockBackend *blk = open_blk(name, BDRV_O_CHECK | (fix ? BDRV_O_RDWR : 0));
        EXPECT_NE(blk, nullptr);
        if (!blk) {
            return r;
        }
        testing::internal::CaptureStderr();
        r.ret = bdrv_zcow2.check(blk_bs(blk), &r.res, BdrvCheckMode(fix));
        r.messages = testing::internal::GetCapturedStderr();
        blk_unref(blk);
        return r;
    }

    BlockBackend *open_blk(const char *name, int flags, const char *extra = nullptr)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        if (extra) {
            zdict_put_str(options, "lazy-refcounts", extra);
        }
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(path(name).c_str(), nullptr, options, flags, &err);
        EXPECT_EQ(take_error(err), "");
        return blk;
    }

    void write(const char *name, int64_t offset, const std::vector<uint8_t> &data)
    {
        BlockBackend *blk = open_blk(name, BDRV_O_RDWR);
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ(blk_pwrite(blk, offset, data.data(), int(data.size()), 0), int(data.size()));
        blk_unref(blk);
    }

    void expect_clean(const char *name)
    {
        CheckRun r = check(name, 0);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.messages, "");
        EXPECT_EQ(r.res.corruptions, 0);
        EXPECT_EQ(r.res.leaks, 0);
        EXPECT_EQ(r.res.check_errors, 0);
    }

    // Without reading it: a broken repair once made it 8 TiB long.
    int64_t file_size(const char *name)
    {
        struct stat st;
        return stat(path(name).c_str(), &st) ? -1 : int64_t(st.st_size);
    }

    static bool patch_be16(const std::string &file, uint64_t offset, uint16_t v)
    {
        uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        return zcow2_fixture_patch(file, offset, b, 2);
    }

    // The host offset of the L2 entry for guest cluster 0.
    uint64_t l2_entry_offset(const char *name)
    {
        std::vector<uint8_t> f = zcow2_fixture_read(path(name));
        return zc_be64(&f[ZCOW2_FIXTURE_L1_CLUSTER * CS]) & L1E_OFFSET_MASK;
    }

    static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> d(n);
        for (size_t i = 0; i < n; i++) {
            d[i] = uint8_t(seed + i * 13 + i / 509);
        }
        return d;
    }
};

TEST_F(Zcow2CheckTest, ACleanImageReportsNothing)
{
    make("c.zcow2", Zcow2Fixture{});
    write("c.zcow2", 3 * CS, pattern(2 * CS, 1));
    CheckRun r = check("c.zcow2", 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, "");
    EXPECT_EQ(r.res.corruptions + r.res.leaks + r.res.check_errors, 0);
    // Header, refcount table and block, L1, one L2 table and two data clusters.
    EXPECT_EQ(r.res.image_end_offset, 7 * CS);
    EXPECT_EQ(r.res.allocated_clusters, 2u);
    EXPECT_EQ(r.res.total_clusters, 1024u);
    EXPECT_EQ(r.res.fragmented_clusters, 0u);
}

TEST_F(Zcow2CheckTest, AnL1EntryCopiedWithoutATableIsCorruption)
{
    const uint64_t l1 = ZCOW2_FIXTURE_L1_CLUSTER * CS;
    struct Case {
        const char *what;
        bool written; // guest cluster 0 first
        void (*make)(const std::string &file);
    };
    const Case cases[] = {
        {"the flag alone", false,
         [](const std::string &file) {
             ASSERT_TRUE(zcow2_fixture_patch_be64(file, l1, ZCOW_OFLAG_COPIED));
         }},
        // The first half of an entry that had a table: the rest reads as
        // zeroes, and the table and its data are cut off too.
        {"a file cut inside its L1 table", true,
         [](const std::string &file) { ASSERT_EQ(truncate(file.c_str(), off_t(l1 + 4)), 0); }},
    };
    const std::string report = "ERROR OFLAG_COPIED L2 cluster: l1_index=0 "
                               "l1_entry=8000000000000000 refcount=0\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make("c.zcow2", Zcow2Fixture{});
        if (c.written) {
            write("c.zcow2", 0, pattern(CS, 3));
        }
        c.make(path("c.zcow2"));

        CheckRun r = check("c.zcow2", 0);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.messages, report);
        EXPECT_EQ(r.res.corruptions, 1);

        // A write there is refused, and the image marked corrupt.
        BlockBackend *blk = open_blk("c.zcow2", BDRV_O_RDWR);
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> data = pattern(4096, 4);
        testing::internal::CaptureStderr();
        EXPECT_EQ(blk_pwrite(blk, 0, data.data(), int(data.size()), 0), -EIO);
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find("L2 table offset 0 with the copied flag (L1 index: 0)"),
                  std::string::npos)
            << messages;
        blk_unref(blk);
        EXPECT_EQ(zcow2_fixture_read(path("c.zcow2"))[79] & 2, 2);

        r = check("c.zcow2", BDRV_FIX_ERRORS);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.messages, "Repairing" + report.substr(5));
        EXPECT_EQ(r.res.corruptions, 0);
        EXPECT_EQ(r.res.corruptions_fixed, 1);
        expect_clean("c.zcow2");
        write("c.zcow2", 0, data);
    }
}

TEST_F(Zcow2CheckTest, ReferencesPastTheEndOfTheFileAreCorruptionsThatRepairDrops)
{
    Zcow2Fixture f;
    f.size = 1ULL << 30; // two L1 entries
    make("p.zcow2", f);
    write("p.zcow2", 0, pattern(CS, 5));
    const uint64_t l2 = l2_entry_offset("p.zcow2");
    // Far enough out for a refcount array of 2 GiB, one of 1 TiB, and a
    // compressed cluster; then an L2 table.
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("p.zcow2"), l2 + 8, ZCOW_OFLAG_COPIED | 4ULL << 40));
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("p.zcow2"), l2 + 16, ZCOW_OFLAG_COPIED | 1ULL << 55));
    ASSERT_TRUE(
        zcow2_fixture_patch_be64(path("p.zcow2"), l2 + 24, ZCOW_OFLAG_COMPRESSED | 5ULL << 40));
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("p.zcow2"), ZCOW2_FIXTURE_L1_CLUSTER * CS + 8,
                                         ZCOW_OFLAG_COPIED | 6ULL << 40));
    const int64_t length = file_size("p.zcow2");
    const std::string report =
        " l2_entry=8000040000000000: Cluster is past the end of the image file; L2 entry "
        "corrupted\n"
        "%s l2_entry=8080000000000000: Cluster is past the end of the image file; L2 entry "
        "corrupted\n"
        "%s l2_entry=4000050000000000: Compressed cluster is past the end of the image file; L2 "
        "entry corrupted\n"
        "%s l2_offset=60000000000: Table is past the end of the image file; L1 entry corrupted\n";
    auto with = [&](const std::string &word) {
        std::string text = word + report;
        for (size_t at; (at = text.find("%s")) != std::string::npos;) {
            text.replace(at, 2, word);
        }
        return text;
    };

    CheckRun r = check("p.zcow2", 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, with("ERROR"));
    EXPECT_EQ(r.res.corruptions, 4);
    EXPECT_EQ(r.res.check_errors, 0);

    r = check("p.zcow2", BDRV_FIX_LEAKS | BDRV_FIX_ERRORS);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, with("Repairing"));
    EXPECT_EQ(r.res.corruptions, 0);
    EXPECT_EQ(r.res.corruptions_fixed, 4);
    EXPECT_EQ(r.res.check_errors, 0);
    expect_clean("p.zcow2");
    EXPECT_EQ(file_size("p.zcow2"), length);

    // What the dropped entries mapped reads as zeroes, as it did.
    BlockBackend *blk = open_blk("p.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data(4 * CS);
    ASSERT_EQ(blk_pread(blk, 0, data.data(), int(data.size())), int(data.size()));
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + CS), pattern(CS, 5));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + CS, data.end()), std::vector<uint8_t>(3 * CS));
    blk_unref(blk);
}

TEST_F(Zcow2CheckTest, ARefcountBlockPastTheEndIsDroppedByARebuild)
{
    make("b.zcow2", Zcow2Fixture{});
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("b.zcow2"), ZCOW2_FIXTURE_REFTABLE_CLUSTER * CS + 8,
                                         8ULL << 40));
    CheckRun r = check("b.zcow2", 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, "ERROR refcount block 1 is outside image\n");
    EXPECT_EQ(r.res.corruptions, 1);

    r = check("b.zcow2", BDRV_FIX_LEAKS | BDRV_FIX_ERRORS);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages.rfind("Repairing refcount block 1 is outside image\n"
                               "Rebuilding refcount structure\n",
                               0),
              0u)
        << r.messages;
    EXPECT_EQ(r.res.corruptions, 0);
    EXPECT_EQ(r.res.corruptions_fixed, 1);
    expect_clean("b.zcow2");
    // Not grown to the block: a new structure after the old one.
    EXPECT_LE(file_size("b.zcow2"), 8 * CS);
}

TEST_F(Zcow2CheckTest, ARaisedRefcountIsALeakFreedByLeakRepair)
{
    make("l.zcow2", Zcow2Fixture{});
    ASSERT_TRUE(patch_be16(path("l.zcow2"), REFBLOCK, 2)); // the header cluster
    CheckRun r = check("l.zcow2", 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, "Leaked cluster 0 refcount=2 reference=1\n");
    EXPECT_EQ(r.res.leaks, 1);
    EXPECT_EQ(r.res.corruptions, 0);

    r = check("l.zcow2", BDRV_FIX_LEAKS);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, "Leaked cluster 0 refcount=2 reference=1\n"
                          "Repairing cluster 0 refcount=2 reference=1\n");
    EXPECT_EQ(r.res.leaks, 0);
    EXPECT_EQ(r.res.leaks_fixed, 1);
    expect_clean("l.zcow2");
    EXPECT_EQ(zc_be16(&zcow2_fixture_read(path("l.zcow2"))[REFBLOCK]), 1);
}

TEST_F(Zcow2CheckTest, AZeroedRefcountBlockNeedsARebuild)
{
    make("z.zcow2", Zcow2Fixture{});
    write("z.zcow2", 0, pattern(CS, 2));
    std::vector<uint8_t> zeroes(CS, 0);
    ASSERT_TRUE(zcow2_fixture_patch(path("z.zcow2"), REFBLOCK, zeroes.data(), zeroes.size()));

    CheckRun r = check("z.zcow2", BDRV_FIX_LEAKS);
    EXPECT_EQ(r.ret, -EIO);
    EXPECT_NE(r.messages.find("ERROR cluster 0 refcount=0 reference=1\n"), std::string::npos)
        << r.messages;
    EXPECT_NE(r.messages.find("ERROR need to rebuild refcount structures\n"), std::string::npos);
    EXPECT_EQ(r.res.check_errors, 1);

    r = check("z.zcow2", BDRV_FIX_LEAKS | BDRV_FIX_ERRORS);
    EXPECT_EQ(r.ret, 0) << r.messages;
    EXPECT_NE(r.messages.find("Rebuilding refcount structure\n"), std::string::npos);
    // The old table and block are leaked by the rebuild and freed.
    EXPECT_NE(r.messages.find("Repairing cluster 1 refcount=1 reference=0\n"), std::string::npos)
        << r.messages;
    EXPECT_NE(r.messages.find("Repairing cluster 2 refcount=1 reference=0\n"), std::string::npos)
        << r.messages;
    EXPECT_EQ(r.res.corruptions, 0);
    EXPECT_EQ(r.res.leaks, 0);
    EXPECT_GT(r.res.corruptions_fixed, 0);
    expect_clean("z.zcow2");

    // The header names the new table; the data is intact.
    std::vector<uint8_t> f = zcow2_fixture_read(path("z.zcow2"));
    EXPECT_NE(zc_be64(&f[48]), uint64_t(CS));
    BlockBackend *blk = open_blk("z.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(CS);
    EXPECT_EQ(blk_pread(blk, 0, back.data(), int(CS)), int(CS));
    EXPECT_TRUE(back == pattern(CS, 2));
    blk_unref(blk);
}

// Every refcount width: a clean run of data clusters, then one refcount in
// its middle zeroed, found by the comparison and by the copied-flag walk
// alike.
TEST_F(Zcow2CheckTest, AZeroedRefcountInARunIsFoundAtEveryWidth)
{
    constexpr int DATA_CLUSTERS = 40;
    constexpr int TARGET = 17; // guest cluster; mid-word for the narrow widths
    for (int order = 0; order <= 6; order++) {
        SCOPED_TRACE("refcount order " + std::to_string(order));
        Zcow2Fixture fx;
        fx.refcount_order = order;
        std::string name = "w" + std::to_string(order) + ".zcow2";
        make(name.c_str(), fx);
        write(name.c_str(), 0, pattern(DATA_CLUSTERS * CS, uint8_t(order)));
        expect_clean(name.c_str());

        uint64_t l2 = l2_entry_offset(name.c_str());
        std::vector<uint8_t> f = zcow2_fixture_read(path(name.c_str()));
        uint64_t entry = zc_be64(&f[l2 + 8 * TARGET]);
        uint64_t last = (zc_be64(&f[l2 + 8 * (DATA_CLUSTERS - 1)]) & L2E_OFFSET_MASK) / CS;
        uint64_t cluster = (entry & L2E_OFFSET_MASK) / CS;
        // Clear the entry's bits; wide entries are big-endian, so their
        // low byte is the last.
        const int bits = 1 << order;
        uint64_t byte = REFBLOCK + (bits >= 8 ? (cluster + 1) * (bits / 8) - 1 : cluster * bits / 8);
        uint8_t v = f[byte];
        v = bits >= 8 ? 0 : uint8_t(v & ~(((1u << bits) - 1) << (cluster * bits % 8)));
        ASSERT_TRUE(zcow2_fixture_patch(path(name.c_str()), byte, &v, 1));

        CheckRun r = check(name.c_str(), 0);
        EXPECT_EQ(r.ret, 0);
        char want[256];
        snprintf(want, sizeof(want),
                 "ERROR cluster %llu refcount=0 reference=1\n"
                 "ERROR OFLAG_COPIED data cluster: l2_entry=%llx refcount=0\n",
                 (unsigned long long)cluster, (unsigned long long)entry);
        EXPECT_EQ(r.messages, want);
        EXPECT_EQ(r.res.corruptions, 2);
        EXPECT_EQ(r.res.leaks, 0);
        EXPECT_EQ(r.res.check_errors, 0);
        EXPECT_EQ(r.res.allocated_clusters, uint64_t(DATA_CLUSTERS));
        EXPECT_EQ(r.res.image_end_offset, int64_t(last + 1) * CS);
    }
}

// Small clusters: hundreds of L2 tables and refcount blocks, more than
// the check holds at once.  Refcounts zeroed in the first and in the last
// table's clusters are each found once, in cluster order, then in table
// order by the copied-flag walk.
TEST_F(Zcow2CheckTest, ZeroedRefcountsAmongManyTablesAreFoundInOrder)
{
    constexpr uint64_t SMALL = 512;
    Error *err = nullptr;
    bdrv_img_create(path("m.zcow2").c_str(), "zcow2", nullptr, nullptr,
                    "cluster_size=512,preallocation=metadata", 20 << 20, 0, true, &err);
    ASSERT_EQ(take_error(err), "");
    expect_clean("m.zcow2");

    std::vector<uint8_t> f = zcow2_fixture_read(path("m.zcow2"));
    uint32_t l1_size = zc_be32(&f[36]);
    uint64_t l1 = zc_be64(&f[40]), reftable = zc_be64(&f[48]);
    ASSERT_EQ(l1_size, 640u);
    struct Target {
        uint64_t cluster, entry;
    } targets[2];
    const std::pair<uint32_t, int> where[2] = {{0, 5}, {l1_size - 1, 63}};
    for (int t = 0; t < 2; t++) {
        uint64_t l2 = zc_be64(&f[l1 + 8 * where[t].first]) & L1E_OFFSET_MASK;
        uint64_t entry = zc_be64(&f[l2 + 8 * uint64_t(where[t].second)]);
        uint64_t cluster = (entry & L2E_OFFSET_MASK) / SMALL;
        uint64_t block = zc_be64(&f[reftable + 8 * (cluster / 256)]);
        ASSERT_TRUE(patch_be16(path("m.zcow2"), block + 2 * (cluster % 256), 0));
        targets[t] = {cluster, entry};
    }
    // More refcount blocks than are read ahead; the last target in a late one.
    ASSERT_GT(targets[1].cluster / 256, 128u);
    ASSERT_LT(targets[0].cluster, targets[1].cluster);

    std::string want;
    char line[256];
    for (const Target &t : targets) {
        snprintf(line, sizeof(line), "ERROR cluster %llu refcount=0 reference=1\n",
                 (unsigned long long)t.cluster);
        want += line;
    }
    for (const Target &t : targets) {
        snprintf(line, sizeof(line), "ERROR OFLAG_COPIED data cluster: l2_entry=%llx refcount=0\n",
                 (unsigned long long)t.entry);
        want += line;
    }
    CheckRun r = check("m.zcow2", 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, want);
    EXPECT_EQ(r.res.corruptions, 4);
    EXPECT_EQ(r.res.check_errors, 0);
    EXPECT_EQ(r.res.allocated_clusters, uint64_t(20 << 20) / SMALL);
}

// A run of data clusters broken by one entry mapping the run's last
// cluster again, at places inside and at the edges of the groups of
// entries compared at once: the break is seen wherever it falls.  More
// data lies after the run, so that a run taken too long would count
// clusters the image has.
TEST_F(Zcow2CheckTest, ARunBrokenAnywhereCountsTheClustersMapped)
{
    constexpr int DATA_CLUSTERS = 40;
    for (int p : {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 37, 38}) {
        SCOPED_TRACE("broken at entry " + std::to_string(p));
        std::string name = "b" + std::to_string(p) + ".zcow2";
        make(name.c_str(), Zcow2Fixture{});
        write(name.c_str(), 0, pattern(DATA_CLUSTERS * CS, uint8_t(p)));
        write(name.c_str(), 64 * CS, pattern(16 * CS, uint8_t(p + 1)));
        uint64_t l2 = l2_entry_offset(name.c_str());
        std::vector<uint8_t> f = zcow2_fixture_read(path(name.c_str()));
        uint64_t last = zc_be64(&f[l2 + 8 * (DATA_CLUSTERS - 1)]);
        uint64_t lost = (zc_be64(&f[l2 + 8 * uint64_t(p)]) & L2E_OFFSET_MASK) / CS;
        ASSERT_TRUE(zcow2_fixture_patch_be64(path(name.c_str()), l2 + 8 * uint64_t(p), last));

        CheckRun r = check(name.c_str(), 0);
        EXPECT_EQ(r.ret, 0);
        char want[256];
        snprintf(want, sizeof(want),
                 "Leaked cluster %llu refcount=1 reference=0\n"
                 "ERROR cluster %llu refcount=1 reference=2\n",
                 (unsigned long long)lost,
                 (unsigned long long)((last & L2E_OFFSET_MASK) / CS));
        EXPECT_EQ(r.messages, want);
        EXPECT_EQ(r.res.leaks, 1);
        EXPECT_EQ(r.res.corruptions, 1);
        EXPECT_EQ(r.res.allocated_clusters, uint64_t(DATA_CLUSTERS + 16));
        EXPECT_EQ(r.res.fragmented_clusters, 2u); // the later data follows the run
    }
}

// One entry of a run whose copied flag disagrees with the rest and with
// its refcount, at places inside the groups of entries compared at once:
// set among shared clusters (a snapshot holds them) or cleared among
// clusters of refcount 1.  The copied-flag walk reports it.
TEST_F(Zcow2CheckTest, ACopiedFlagOddOneOutInARunIsReported)
{
    constexpr int DATA_CLUSTERS = 40;
    for (bool shared : {false, true}) {
        for (int p : {6, 13, 30}) {
            SCOPED_TRACE(std::string(shared ? "set" : "cleared") + " at entry " +
                         std::to_string(p));
            std::string name = "f" + std::to_string(shared) + std::to_string(p) + ".zcow2";
            make(name.c_str(), Zcow2Fixture{});
            write(name.c_str(), 0, pattern(DATA_CLUSTERS * CS, uint8_t(p)));
            if (shared) {
                BlockBackend *blk = open_blk(name.c_str(), BDRV_O_RDWR);
                ASSERT_NE(blk, nullptr);
                BlockSnapshotInfo sn = {};
                g_strlcpy(sn.name, "held", sizeof(sn.name));
                ASSERT_GE(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
                blk_unref(blk);
            }
            expect_clean(name.c_str());
            uint64_t l2 = l2_entry_offset(name.c_str());
            uint64_t entry = zc_be64(&zcow2_fixture_read(path(name.c_str()))[l2 + 8 * p]);
            ASSERT_EQ((entry & ZCOW_OFLAG_COPIED) != 0, !shared);
            entry ^= ZCOW_OFLAG_COPIED;
            ASSERT_TRUE(zcow2_fixture_patch_be64(path(name.c_str()), l2 + 8 * uint64_t(p), entry));

            CheckRun r = check(name.c_str(), 0);
            EXPECT_EQ(r.ret, 0);
            char want[256];
            snprintf(want, sizeof(want),
                     "ERROR OFLAG_COPIED data cluster: l2_entry=%llx refcount=%d\n",
                     (unsigned long long)entry, shared ? 2 : 1);
            EXPECT_EQ(r.messages, want);
            EXPECT_EQ(r.res.corruptions, 1);
            EXPECT_EQ(r.res.leaks, 0);
        }
    }
}

TEST_F(Zcow2CheckTest, ACompressedEntryWithTheCopiedFlagIsOneCorruption)
{
    make("k.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("k.zcow2", BDRV_O_RDWR);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> packed(CS, 'p');
    ASSERT_GE(blk_pwrite_compressed(blk, 0, packed.data(), int(CS)), 0);
    blk_unref(blk);
    uint64_t at = l2_entry_offset("k.zcow2");
    uint64_t entry = zc_be64(&zcow2_fixture_read(path("k.zcow2"))[at]);
    ASSERT_TRUE(entry & ZCOW_OFLAG_COMPRESSED);
    ASSERT_TRUE(zcow2_fixture_patch_be64(path("k.zcow2"), at, entry | ZCOW_OFLAG_COPIED));

    CheckRun r = check("k.zcow2", 0);
    EXPECT_EQ(r.ret, 0);
    char want[128];
    snprintf(want, sizeof(want),
             "ERROR: cluster %lld: copied flag must never be set for compressed clusters\n",
             (long long)((entry | ZCOW_OFLAG_COPIED) >> 16));
    // Its clusters are still counted: no refcount message.
    EXPECT_EQ(r.messages, want);
    EXPECT_EQ(r.res.corruptions, 1);
    EXPECT_EQ(r.res.leaks, 0);
    EXPECT_EQ(r.res.compressed_clusters, 1u);
}

TEST_F(Zcow2CheckTest, ASharedClusterLosesItsCopiedFlagWithErrorRepair)
{
    make("s.zcow2", Zcow2Fixture{});
    write("s.zcow2", 0, pattern(CS, 3));
    uint64_t at = l2_entry_offset("s.zcow2");
    uint64_t entry = zc_be64(&zcow2_fixture_read(path("s.zcow2"))[at]);
    ASSERT_TRUE(entry & ZCOW_OFLAG_COPIED);
    uint64_t data_cluster = (entry & L2E_OFFSET_MASK) / CS;
    ASSERT_TRUE(patch_be16(path("s.zcow2"), REFBLOCK + 2 * data_cluster, 2));

    char data_msg[160];
    snprintf(data_msg, sizeof(data_msg), "OFLAG_COPIED data cluster: l2_entry=%llx refcount=2\n",
             (unsigned long long)entry);
    char leak_msg[80];
    snprintf(leak_msg, sizeof(leak_msg), "Leaked cluster %llu refcount=2 reference=1\n",
             (unsigned long long)data_cluster);
    CheckRun r = check("s.zcow2", 0);
    EXPECT_EQ(r.messages, std::string(leak_msg) + "ERROR " + data_msg);
    EXPECT_EQ(r.res.corruptions, 1);
    EXPECT_EQ(r.res.leaks, 1);

    // The report pass and the repair pass both see the leak, which error
    // repair alone leaves.
    r = check("s.zcow2", BDRV_FIX_ERRORS);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.messages, std::string(leak_msg) + leak_msg + "Repairing " + data_msg);
    EXPECT_EQ(r.res.corruptions_fixed, 1);
    EXPECT_EQ(r.res.leaks, 1);
    EXPECT_EQ(zc_be64(&zcow2_fixture_read(path("s.zcow2"))[at]), entry & ~ZCOW_OFLAG_COPIED);
}

TEST_F(Zcow2CheckTest, ADirtyImageIsRepairedByItsNextReadWriteOpen)
{
    Zcow2Fixture f;
    f.compatible_features = ZCOW2_COMPAT_LAZY_REFCOUNTS;
    make("d.zcow2", f);
    // A writer that stops without closing: its refcounts never reached the
    // file, the dirty bit did.
    BlockBackend *blk = open_blk("d.zcow2", BDRV_O_RDWR, "on");
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite(blk, 5 * CS, pattern(2 * CS, 4).data(), int(2 * CS), 0), int(2 * CS));
    ASSERT_EQ(blk_flush(blk), 0);
    std::vector<uint8_t> crashed = zcow2_fixture_read(path("d.zcow2"));
    blk_unref(blk);
    ASSERT_TRUE(zc_be64(&crashed[72]) & ZCOW2_INCOMPAT_DIRTY);
    // Only the first four clusters counted, as the fixture wrote them.
    std::fill(crashed.begin() + REFBLOCK + 8, crashed.begin() + REFBLOCK + CS, 0);
    ASSERT_TRUE(zcow2_fixture_patch(path("d.zcow2"), 0, crashed.data(), crashed.size()));

    // Read-only: left dirty and unchanged.
    blk = open_blk("d.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
    EXPECT_TRUE(zcow2_fixture_read(path("d.zcow2")) == crashed);

    testing::internal::CaptureStderr();
    blk = open_blk("d.zcow2", BDRV_O_RDWR);
    std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_NE(blk, nullptr);
    EXPECT_NE(messages.find("Rebuilding refcount structure\n"), std::string::npos) << messages;
    std::vector<uint8_t> back(2 * CS);
    EXPECT_EQ(blk_pread(blk, 5 * CS, back.data(), int(back.size())), int(back.size()));
    EXPECT_TRUE(back == pattern(2 * CS, 4));
    blk_unref(blk);
    EXPECT_FALSE(zc_be64(&zcow2_fixture_read(path("d.zcow2"))[72]) & ZCOW2_INCOMPAT_DIRTY);
    expect_clean("d.zcow2");
}

} // namespace

namespace {

// A writer in another process, killed with the image open under lazy
// refcounts: its last metadata never reached the file.
TEST_F(Zcow2CheckTest, AnImageLeftByAKilledLazyWriterIsRepairedByTheNextReadWriteOpen)
{
    make("k.zcow2", Zcow2Fixture{});
    ShellResult r = shell_run(dir_, "$T io -o lazy-refcounts=on k.zcow2 "
                                    "'write -P 0x5a 320k 128k' flush 'write -P 0x6b 1M 64k' "
                                    "'sigraise 9' >/dev/null; echo $?");
    // The shell's own "Killed" may come first.
    ASSERT_TRUE(r.out.ends_with("137\n")) << r.out;
    std::vector<uint8_t> killed = zcow2_fixture_read(path("k.zcow2"));
    ASSERT_TRUE(zc_be64(&killed[ZH_INCOMPATIBLE_FEATURES]) & ZCOW2_INCOMPAT_DIRTY);

    // Read-only: left dirty and unchanged.
    BlockBackend *blk = open_blk("k.zcow2", 0);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
    EXPECT_TRUE(zcow2_fixture_read(path("k.zcow2")) == killed);

    testing::internal::CaptureStderr();
    blk = open_blk("k.zcow2", BDRV_O_RDWR);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(blk, nullptr);
    // What was flushed reads back.
    std::vector<uint8_t> back(128 << 10);
    EXPECT_EQ(blk_pread(blk, 320 << 10, back.data(), int(back.size())), int(back.size()));
    EXPECT_TRUE(back == std::vector<uint8_t>(128 << 10, 0x5a));
    blk_unref(blk);
    EXPECT_FALSE(zc_be64(&zcow2_fixture_read(path("k.zcow2"))[ZH_INCOMPATIBLE_FEATURES]) &
                 ZCOW2_INCOMPAT_DIRTY);
    expect_clean("k.zcow2");
}

} // namespace
