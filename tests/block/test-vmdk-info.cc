// The vmdk driver's image facts (create type, CIDs, one description per
// extent) and the debug events it raises on an extent's file node.
#include "util/osdep.h"

#include "block-fixture.h"
#include "util/iov.h"
#include "zapi-gen/zapi-types-block-core.h"

#include <fstream>
#include <iterator>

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
          BLKDEBUG_EVENT_WRITE_AIO, BLKDEBUG_EVENT_L2_UPDATE},
         {BLKDEBUG_EVENT_READ_AIO}},
        // The grain is written whole, compressed with its fill.
        {"streamOptimized",
         {BLKDEBUG_EVENT_L2_LOAD, BLKDEBUG_EVENT_COW_READ, BLKDEBUG_EVENT_COW_WRITE,
          BLKDEBUG_EVENT_WRITE_COMPRESSED, BLKDEBUG_EVENT_L2_UPDATE},
         {BLKDEBUG_EVENT_READ_COMPRESSED}},
    };
    for (const Case &c : cases) {
        std::string path =
            create("e.vmdk", (std::string("subformat=") + c.subformat).c_str(), 1 << 20);
        std::ifstream f(path, std::ios::binary);
        std::vector<uint8_t> image{std::istreambuf_iterator<char>(f),
                                   std::istreambuf_iterator<char>()};
        recording_next().length = 4 << 20;
        recording_next().stored = 4 << 20;
        recording_next().grows = true;
        BlockNode *rec = recording_open("rec");
        RecordingState *rs = recording_state(rec);
        std::copy(image.begin(), image.end(), rs->data.begin());
        rs->cfg.length = image.size();
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts("{\"driver\":\"vmdk\",\"file\":\"rec\"}"),
                                  BDRV_O_RDWR, &err);
        ASSERT_NE(bs, nullptr) << c.subformat << ": " << take_error(err);
        BlockChild *child = link(bs);
        std::vector<uint8_t> buf(4096, 0x5a);
        rs->events.clear();
        ASSERT_EQ(bdrv_pwrite(child, 65536, buf.data(), int(buf.size())), int(buf.size()));
        EXPECT_EQ(driver_events(rs->events), c.write_events) << c.subformat;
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

} // namespace
