// The vmdk driver's image facts (create type, CIDs, one description per
// extent), the debug events it raises on an extent's file node, and the
// order in which new grains and their table entries reach the file.
#include "util/osdep.h"

#include "block-fixture.h"
#include "util/iov.h"
#include "zapi-gen/zapi-types-block-core.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct ExtentFacts {
    std::string file; // the name's last component
    std::string format;
    int64_t virtual_size;
    int64_t cluster_size; // 0: none given
    bool compressed;
    bool operator==(const ExtentFacts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const ExtentFacts &f)
{
    return os << f.file << " " << f.format << " " << f.virtual_size << " " << f.cluster_size << " "
              << f.compressed;
}

// The driver's own events, without the block layer's request events on the
// same node.
std::vector<int> driver_events(const std::vector<int> &all)
{
    std::vector<int> out;
    for (int e : all) {
        if (e < BLKDEBUG_EVENT_PWRITEV_RMW_HEAD || e > BLKDEBUG_EVENT_PWRITEV_DONE) {
            out.push_back(e);
        }
    }
    return out;
}

class VmdkInfoTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        char tmpl[] = "/tmp/zyva-vmdk-info-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }

    std::string create(const char *name, const char *options, uint64_t size)
    {
        std::string path = dir_ + "/" + name;
        Error *err = nullptr;
        bdrv_img_create(path.c_str(), "vmdk", nullptr, nullptr, options, size, 0, true, &err);
        EXPECT_EQ(take_error(err), "");
        return path;
    }

    static std::vector<uint8_t> file_bytes(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }

    // A recording node named "rec" holding the image's bytes, growing as a
    // host file does.
    static BlockNode *recording_image(const std::vector<uint8_t> &image)
    {
        recording_next().length = image.size();
        recording_next().stored = image.size();
        recording_next().grows = true;
        BlockNode *rec = recording_open("rec");
        std::copy(image.begin(), image.end(), recording_state(rec)->data.begin());
        return rec;
    }

    static BlockNode *open_vmdk_on_rec()
    {
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts("{\"driver\":\"vmdk\",\"file\":\"rec\"}"),
                                  BDRV_O_RDWR, &err);
        EXPECT_NE(bs, nullptr) << take_error(err);
        return bs;
    }

    // The bytes of a recording node as an image file of its own, opened
    // read-only: what a crash at this point would leave.
    BlockNode *open_copy(RecordingState *rs, const char *name)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(rs->data.data()),
                   std::streamsize(rs->data.size()));
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(path.c_str(), nullptr, opts("{\"driver\":\"vmdk\"}"), 0, &err);
        EXPECT_NE(bs, nullptr) << take_error(err);
        return bs;
    }

    // Reads through a link of its own, leaving bs as it was.
    static std::string read_back(BlockNode *bs, int64_t offset, int len)
    {
        bdrv_ref(bs);
        BlockChild *c = link(bs, BLK_PERM_CONSISTENT_READ);
        std::string buf(size_t(len), '?');
        EXPECT_EQ(bdrv_pread(c, offset, buf.data(), len), len);
        unlink_child(c);
        return buf;
    }

    std::string dir_;
};

TEST_F(VmdkInfoTest, SpecificInfoDescribesEveryExtent)
{
    constexpr int64_t MiB = 1 << 20;
    constexpr int64_t GiB = 1LL << 30;
    struct Case {
        const char *subformat;
        uint64_t size;
        std::vector<ExtentFacts> extents;
    } cases[] = {
        {"monolithicSparse", 16 * MiB, {{"a.vmdk", "SPARSE", 16 * MiB, 65536, false}}},
        {"streamOptimized", 16 * MiB, {{"a.vmdk", "SPARSE", 16 * MiB, 65536, true}}},
        {"monolithicFlat", 16 * MiB, {{"a-flat.vmdk", "FLAT", 16 * MiB, 0, false}}},
        {"twoGbMaxExtentSparse",
         5 * GiB,
         {{"a-s001.vmdk", "SPARSE", 2 * GiB, 65536, false},
          {"a-s002.vmdk", "SPARSE", 2 * GiB, 65536, false},
          {"a-s003.vmdk", "SPARSE", GiB, 65536, false}}},
        {"twoGbMaxExtentFlat",
         3 * GiB,
         {{"a-f001.vmdk", "FLAT", 2 * GiB, 0, false}, {"a-f002.vmdk", "FLAT", GiB, 0, false}}},
    };
    for (const Case &c : cases) {
        (void)system(("rm -f " + dir_ + "/*").c_str());
        std::string path =
            create("a.vmdk", (std::string("subformat=") + c.subformat).c_str(), c.size);
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(path.c_str(), nullptr, opts("{\"driver\":\"vmdk\"}"), 0, &err);
        ASSERT_NE(bs, nullptr) << c.subformat << ": " << take_error(err);
        ImageInfoSpecific *spec = bdrv_get_specific_info(bs);
        ASSERT_NE(spec, nullptr);
        ASSERT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_VMDK);
        ImageInfoSpecificVmdk *v = spec->u.vmdk.data;
        EXPECT_STREQ(v->create_type, c.subformat);
        EXPECT_EQ(v->parent_cid, 0xffffffff) << c.subformat;
        EXPECT_NE(v->cid, 0xfffffffe) << c.subformat;
        std::vector<ExtentFacts> got;
        for (ImageInfoList *l = v->extents; l; l = l->next) {
            std::string file = l->value->filename;
            got.push_back({file.substr(file.rfind('/') + 1), l->value->format,
                           l->value->virtual_size,
                           l->value->has_cluster_size ? l->value->cluster_size : 0,
                           l->value->has_compressed && l->value->compressed});
        }
        EXPECT_EQ(got, c.extents) << c.subformat;
        zapi_free_ImageInfoSpecific(spec);
        bdrv_unref(bs);
    }
}

TEST_F(VmdkInfoTest, DebugEventsMarkTableAndGrainTraffic)
{
    struct Case {
        const char *subformat;
        std::vector<int> write_events; // a first write of 4 KiB into a grain
        std::vector<int> read_events;  // reading it back
    } cases[] = {
        {"monolithicSparse",
         {BLKDEBUG_EVENT_L2_LOAD, BLKDEBUG_EVENT_COW_READ, BLKDEBUG_EVENT_COW_WRITE,
          BLKDEBUG_EVENT_WRITE_AIO},
         {BLKDEBUG_EVENT_READ_AIO}},
        // The grain is written whole, compressed with its fill.
        {"streamOptimized",
         {BLKDEBUG_EVENT_L2_LOAD, BLKDEBUG_EVENT_COW_READ, BLKDEBUG_EVENT_COW_WRITE,
          BLKDEBUG_EVENT_WRITE_COMPRESSED},
         {BLKDEBUG_EVENT_READ_COMPRESSED}},
    };
    for (const Case &c : cases) {
        std::string path =
            create("e.vmdk", (std::string("subformat=") + c.subformat).c_str(), 1 << 20);
        BlockNode *rec = recording_image(file_bytes(path));
        RecordingState *rs = recording_state(rec);
        BlockNode *bs = open_vmdk_on_rec();
        ASSERT_NE(bs, nullptr) << c.subformat;
        BlockChild *child = link(bs);
        std::vector<uint8_t> buf(4096, 0x5a);
        rs->events.clear();
        ASSERT_EQ(bdrv_pwrite(child, 65536, buf.data(), int(buf.size())), int(buf.size()));
        EXPECT_EQ(driver_events(rs->events), c.write_events) << c.subformat;
        // The table entry goes to the file at the flush.
        rs->events.clear();
        ASSERT_EQ(bdrv_flush(bs), 0);
        EXPECT_EQ(driver_events(rs->events),
                  (std::vector<int>{BLKDEBUG_EVENT_FLUSH_TO_OS, BLKDEBUG_EVENT_L2_UPDATE,
                                    BLKDEBUG_EVENT_FLUSH_TO_DISK}))
            << c.subformat;
        rs->events.clear();
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(bdrv_pread(child, 65536, back.data(), int(back.size())), int(back.size()));
        EXPECT_EQ(driver_events(rs->events), c.read_events) << c.subformat;
        EXPECT_EQ(back, buf) << c.subformat;
        unlink_child(child);
        bdrv_unref(rec);
        unlink(path.c_str());
    }
}

// Where the grains of a sparse image start in its file: writes before it
// are metadata (header, descriptor, directories and tables).
int64_t grains_start(const std::vector<uint8_t> &image)
{
    uint64_t sectors;
    memcpy(&sectors, image.data() + 4 + 60, 8);
    return int64_t(GUINT64_FROM_LE(sectors)) * 512;
}

// Checks the log from `from` on: no table write while a data write since
// the last flush may not be on the disk.  Counts the table writes.
int check_tables_follow_flushed_data(const RecordingState *rs, size_t from, int64_t grains)
{
    bool unflushed = false;
    int table_writes = 0;
    for (size_t i = from; i < rs->log.size(); i++) {
        const RecordingEntry &r = rs->log[i];
        if (r.op == REC_FLUSH_DISK) {
            unflushed = false;
        } else if (r.op == REC_WRITE && r.offset >= grains) {
            unflushed = true;
        } else if (r.op == REC_WRITE) {
            EXPECT_FALSE(unflushed) << "table write at " << r.offset << ", entry " << i;
            table_writes++;
        }
    }
    return table_writes;
}

constexpr int GRAIN = 65536;

TEST_F(VmdkInfoTest, AllocatingWritesCostNoFlushAndTheirTablesFollowTheData)
{
    // 64 MiB: two grain tables of 32 MiB.
    std::vector<uint8_t> image = file_bytes(create("w.vmdk", nullptr, 64 << 20));
    const int64_t grains = grains_start(image);
    BlockNode *rec = recording_image(image);
    RecordingState *rs = recording_state(rec);
    BlockNode *bs = open_vmdk_on_rec();
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    // The first write also gives the image a new CID, with a flush of its own.
    std::string first(GRAIN, 'a');
    ASSERT_EQ(bdrv_pwrite(c, 0, first.data(), GRAIN), GRAIN);
    size_t start = rs->log.size();
    constexpr int N = 40;
    // By turns in the two tables, grain after grain in each.
    auto grain_offset = [](int i) { return int64_t(i % 2) * (32 << 20) + int64_t(i / 2) * GRAIN; };
    for (int i = 1; i < N; i++) {
        std::string data(GRAIN, char('a' + i % 26));
        ASSERT_EQ(bdrv_pwrite(c, grain_offset(i), data.data(), GRAIN), GRAIN);
    }
    EXPECT_EQ(recording_count(rec, REC_FLUSH_DISK), 1) << "allocating writes flushed";
    // Reads see the entries the file does not have yet.
    for (int i = 0; i < N; i++) {
        EXPECT_TRUE(read_back(bs, grain_offset(i), GRAIN) == std::string(GRAIN, char('a' + i % 26)))
            << "grain " << i;
    }
    // Stopped here, the file holds the data but no entry points to it.
    BlockNode *crashed = open_copy(rs, "before-flush.vmdk");
    ASSERT_NE(crashed, nullptr);
    for (int i = 0; i < N; i++) {
        EXPECT_TRUE(read_back(crashed, grain_offset(i), GRAIN) == std::string(GRAIN, '\0'))
            << "grain " << i;
    }
    bdrv_unref(crashed);

    ASSERT_EQ(bdrv_flush(bs), 0);
    EXPECT_EQ(recording_count(rec, REC_FLUSH_DISK), 3) << "a flush before the tables, one after";
    // One run of entries per table, in the table and its redundant copy.
    EXPECT_EQ(check_tables_follow_flushed_data(rs, start, grains), 4);
    BlockNode *flushed = open_copy(rs, "after-flush.vmdk");
    ASSERT_NE(flushed, nullptr);
    for (int i = 0; i < N; i++) {
        EXPECT_TRUE(read_back(flushed, grain_offset(i), GRAIN) ==
                    std::string(GRAIN, char('a' + i % 26)))
            << "grain " << i;
    }
    BdrvCheckResult result = {};
    EXPECT_EQ(bdrv_check(flushed, &result, BdrvCheckMode(0)), 0);
    EXPECT_EQ(result.corruptions, 0);
    bdrv_unref(flushed);
    // Nothing new: the next flush writes no table.
    size_t before = rs->log.size();
    ASSERT_EQ(bdrv_flush(bs), 0);
    EXPECT_EQ(check_tables_follow_flushed_data(rs, before, grains), 0);
    unlink_child(c);
    bdrv_unref(rec);
}

TEST_F(VmdkInfoTest, ATableLeavingTheCacheTakesItsEntriesAfterAFlush)
{
    // 1 GiB: 32 tables of 32 MiB, 16 of them cached.  A new grain in each
    // of 20 tables: the 17th table to come in sends an earlier one out.
    std::vector<uint8_t> image = file_bytes(create("c.vmdk", nullptr, 1 << 30));
    const int64_t grains = grains_start(image);
    BlockNode *rec = recording_image(image);
    RecordingState *rs = recording_state(rec);
    BlockNode *bs = open_vmdk_on_rec();
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    std::string data(4096, 'x');
    ASSERT_EQ(bdrv_pwrite(c, 0, data.data(), 4096), 4096);
    int flushes = recording_count(rec, REC_FLUSH_DISK);
    size_t start = rs->log.size();
    constexpr int TABLES = 20;
    for (int t = 1; t < TABLES; t++) {
        data.assign(4096, char('a' + t));
        ASSERT_EQ(bdrv_pwrite(c, int64_t(t) << 25, data.data(), 4096), 4096) << "table " << t;
    }
    EXPECT_GT(recording_count(rec, REC_FLUSH_DISK), flushes) << "no table left the cache";
    EXPECT_GT(check_tables_follow_flushed_data(rs, start, grains), 0);
    // Every grain reads back, from a table in the cache or loaded again,
    // and reading tables in sends more out.
    for (int round = 0; round < 2; round++) {
        for (int t = 0; t < TABLES; t++) {
            EXPECT_TRUE(read_back(bs, int64_t(t) << 25, 4096) ==
                        std::string(4096, t ? char('a' + t) : 'x'))
                << "table " << t;
            EXPECT_TRUE(read_back(bs, (int64_t(t) << 25) + 4096, 4096) == std::string(4096, '\0'))
                << "table " << t;
        }
    }
    ASSERT_EQ(bdrv_flush(bs), 0);
    check_tables_follow_flushed_data(rs, start, grains);
    BlockNode *flushed = open_copy(rs, "c-after.vmdk");
    ASSERT_NE(flushed, nullptr);
    for (int t = 0; t < TABLES; t++) {
        EXPECT_TRUE(read_back(flushed, int64_t(t) << 25, 4096) ==
                    std::string(4096, t ? char('a' + t) : 'x'))
            << "table " << t;
    }
    bdrv_unref(flushed);
    unlink_child(c);
    bdrv_unref(rec);
}

TEST_F(VmdkInfoTest, AFailedFlushWritesNoTableAndTheNextOneDoes)
{
    std::vector<uint8_t> image = file_bytes(create("f.vmdk", nullptr, 16 << 20));
    const int64_t grains = grains_start(image);
    BlockNode *rec = recording_image(image);
    RecordingState *rs = recording_state(rec);
    BlockNode *bs = open_vmdk_on_rec();
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    // The first write's new CID is flushed at once, and its grain with it.
    std::string data(GRAIN, 'q');
    ASSERT_EQ(bdrv_pwrite(c, 0, data.data(), GRAIN), GRAIN);
    ASSERT_EQ(bdrv_flush(bs), 0);
    size_t start = rs->log.size();
    ASSERT_EQ(bdrv_pwrite(c, GRAIN, data.data(), GRAIN), GRAIN);
    rs->inject[REC_FLUSH_DISK] = -EIO;
    EXPECT_EQ(bdrv_flush(bs), -EIO);
    EXPECT_EQ(check_tables_follow_flushed_data(rs, start, grains), 0);
    rs->inject[REC_FLUSH_DISK] = 0;
    EXPECT_TRUE(read_back(bs, GRAIN, GRAIN) == data);
    ASSERT_EQ(bdrv_flush(bs), 0);
    EXPECT_EQ(check_tables_follow_flushed_data(rs, start, grains), 2);
    BlockNode *flushed = open_copy(rs, "f-after.vmdk");
    ASSERT_NE(flushed, nullptr);
    EXPECT_TRUE(read_back(flushed, GRAIN, GRAIN) == data);
    bdrv_unref(flushed);
    unlink_child(c);
    bdrv_unref(rec);
}

// Closed without a flush of its own, the image still has every entry.
TEST_F(VmdkInfoTest, CloseWritesTheTables)
{
    std::vector<uint8_t> image = file_bytes(create("z.vmdk", nullptr, 16 << 20));
    BlockNode *rec = recording_image(image);
    RecordingState *rs = recording_state(rec);
    BlockNode *bs = open_vmdk_on_rec();
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    std::string data(3 * GRAIN, 'z');
    ASSERT_EQ(bdrv_pwrite(c, 0, data.data(), int(data.size())), int(data.size()));
    unlink_child(c);
    BlockNode *closed = open_copy(rs, "z-closed.vmdk");
    ASSERT_NE(closed, nullptr);
    EXPECT_TRUE(read_back(closed, 0, int(data.size())) == data);
    bdrv_unref(closed);
    bdrv_unref(rec);
}

} // namespace
