// The stream job on a three-layer testcow chain over host files: reads
// through the top are the same before and after, the streamed layers leave
// the chain, and a read-only top is writable only while the job runs.
#include "util/osdep.h"

#include "block/stream.h"

#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/aio.h"
#include "event-log.h"

namespace {

constexpr int64_t CLUSTER = 4096;
constexpr int64_t SIZE = 1 << 20;

class StreamTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        char tmpl[] = "/tmp/zyva-stream-XXXXXX";
        dir_ = mkdtemp(tmpl);
        base_ = dir_ + "/base.img";
        mid_ = dir_ + "/mid.cow";
        top_ = dir_ + "/top.cow";
        create(base_, "raw", nullptr, nullptr);
        create(mid_, "testcow", "base.img", "raw");
        create(top_, "testcow", "mid.cow", "testcow");
        fill(base_, "raw", 0, SIZE, 'b');
        fill(mid_, "testcow", CLUSTER, 3 * CLUSTER, 'm');
        fill(top_, "testcow", 2 * CLUSTER, CLUSTER, 't');
        event_log_start();
    }
    void TearDown() override
    {
        event_log_stop();
        system(("rm -rf " + dir_).c_str());
    }
    static void create(const std::string &path, const char *fmt, const char *backing,
                       const char *backing_fmt)
    {
        Error *err = nullptr;
        bdrv_img_create(path.c_str(), fmt, backing, backing_fmt, nullptr, SIZE, 0, true, &err);
        ASSERT_EQ(take_error(err), "");
    }
    static BlockNode *open(const std::string &path, const char *fmt, int flags)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", fmt);
        return bdrv_open(path.c_str(), nullptr, options, flags, &error_abort);
    }
    static void fill(const std::string &path, const char *fmt, int64_t offset, int64_t bytes,
                     uint8_t value)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", fmt);
        zdict_put_null(options, "backing");
        BlockNode *bs = bdrv_open(path.c_str(), nullptr, options, BDRV_O_RDWR, &error_abort);
        BlockChild *c = link(bs);
        std::vector<uint8_t> buf(size_t(bytes), value);
        ASSERT_EQ(bdrv_pwrite(c, offset, buf.data(), int(bytes)), int(bytes));
        unlink_child(c);
    }
    static std::vector<uint8_t> contents(BlockChild *c)
    {
        std::vector<uint8_t> buf(SIZE);
        EXPECT_EQ(bdrv_pread(c, 0, buf.data(), int(SIZE)), int(SIZE));
        return buf;
    }
    template <typename P> static bool run_until(P pred)
    {
        int64_t deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (!pred() && g_get_monotonic_time() < deadline) {
            if (!aio_poll(zyva_get_aio_context(), false)) {
                g_usleep(100);
            }
        }
        return pred();
    }

    std::string dir_, base_, mid_, top_;
};

TEST_F(StreamTest, WholeChainLeavesAReadOnlyTopWithoutBacking)
{
    BlockNode *top = open(top_, "testcow", 0);
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> before = contents(c);
    EXPECT_TRUE(bdrv_is_read_only(top));
    stream_start("s", top, nullptr, nullptr, 0, BLOCKDEV_ON_ERROR_REPORT, &error_abort);
    EXPECT_FALSE(bdrv_is_read_only(top));
    ASSERT_TRUE(run_until([] { return block_job_find("s") == nullptr; }));
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0].rfind("BLOCK_JOB_COMPLETED device=\"s\"", 0), 0u) << event_log()[0];
    EXPECT_EQ(top->backing, nullptr);
    EXPECT_TRUE(bdrv_is_read_only(top));
    EXPECT_EQ(contents(c), before);
    EXPECT_TRUE(testcow_allocated(top, 0));
    EXPECT_TRUE(testcow_allocated(top, SIZE - CLUSTER));
    unlink_child(c);

    // The image itself records no backing file any more.
    BlockNode *again = open(top_, "testcow", 0);
    EXPECT_EQ(again->backing, nullptr);
    EXPECT_EQ(again->backing_file, "");
    bdrv_unref(again);
}

TEST_F(StreamTest, DownToABaseDropsOnlyTheMiddle)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> before = contents(c);
    BlockNode *base = top->backing->bs->backing->bs;
    stream_start("s", top, base, base->filename.c_str(), 0, BLOCKDEV_ON_ERROR_REPORT, &error_abort);
    ASSERT_TRUE(run_until([] { return block_job_find("s") == nullptr; }));
    ASSERT_NE(top->backing, nullptr);
    EXPECT_EQ(top->backing->bs, base);
    EXPECT_EQ(contents(c), before);
    // Only what the middle held was pulled up.
    EXPECT_TRUE(testcow_allocated(top, CLUSTER));
    EXPECT_FALSE(testcow_allocated(top, 8 * CLUSTER));
    unlink_child(c);
}

TEST_F(StreamTest, NoBackingCompletesAtOnceAndCancelKeepsTheChain)
{
    BlockNode *base = open(base_, "raw", BDRV_O_RDWR);
    BlockChild *bc = link(base, BLK_PERM_CONSISTENT_READ);
    stream_start("s", base, nullptr, nullptr, 0, BLOCKDEV_ON_ERROR_REPORT, &error_abort);
    ASSERT_TRUE(run_until([] { return block_job_find("s") == nullptr; }));
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_COMPLETED device=\"s\"", 0), 0u);
    unlink_child(bc);

    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    BlockNode *mid = top->backing->bs;
    // A tiny speed keeps the job going until the cancel.
    stream_start("s", top, nullptr, nullptr, 1, BLOCKDEV_ON_ERROR_REPORT, &error_abort);
    block_job_cancel_sync(block_job_find("s"));
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_CANCELLED device=\"s\"", 0), 0u)
        << event_log().back();
    ASSERT_NE(top->backing, nullptr);
    EXPECT_EQ(top->backing->bs, mid);
    unlink_child(c);
}

} // namespace
