// Commit on a three-layer testcow chain over host files: the commit job of
// the middle into a read-only base, the active commit and the synchronous
// commit; reads through the top are the same before and after, and the
// base is writable only while the job runs.
#include "util/osdep.h"

#include "block/commit.h"

#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/aio.h"
#include "event-log.h"

namespace {

constexpr int64_t CLUSTER = 4096;
constexpr int64_t SIZE = 1 << 20;

class CommitTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        char tmpl[] = "/tmp/zyva-commit-XXXXXX";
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

TEST_F(CommitTest, MiddleIntoAReadOnlyBaseLeavesTheChain)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> before = contents(c);
    BlockNode *mid = top->backing->bs;
    BlockNode *base = mid->backing->bs;
    ASSERT_TRUE(bdrv_is_read_only(base));
    commit_start("c", top, base, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &error_abort);
    EXPECT_FALSE(bdrv_is_read_only(base));
    ASSERT_TRUE(run_until([] { return block_job_find("c") == nullptr; }));
    ASSERT_FALSE(event_log().empty());
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_COMPLETED device=\"c\"", 0), 0u)
        << event_log().back();
    ASSERT_NE(top->backing, nullptr);
    EXPECT_EQ(top->backing->bs, base);
    EXPECT_TRUE(bdrv_is_read_only(base));
    EXPECT_EQ(contents(c), before);
    unlink_child(c);
    // The top's image now names the base.
    BlockNode *again = open(top_, "testcow", 0);
    ASSERT_NE(again->backing, nullptr);
    EXPECT_EQ(again->backing->bs->filename, base_);
    bdrv_unref(again);
}

TEST_F(CommitTest, CancelRestoresTheChainAndTheBaseFlags)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    BlockNode *mid = top->backing->bs;
    BlockNode *base = mid->backing->bs;
    Error *err = nullptr;
    commit_start("c", top, mid, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &err);
    EXPECT_EQ(take_error(err), "Invalid files for merge: top and base are the same");
    commit_start("c", top, base, mid, 1, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &error_abort);
    block_job_cancel_sync(block_job_find("c"));
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_CANCELLED device=\"c\"", 0), 0u);
    EXPECT_EQ(top->backing->bs, mid);
    EXPECT_TRUE(bdrv_is_read_only(base));
    unlink_child(c);
}

TEST_F(CommitTest, ActiveCommitReplacesTheTopByTheBase)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> before = contents(c);
    BlockNode *base = top->backing->bs->backing->bs;
    commit_active_start("a", top, base, BLOCK_JOB_DEFAULT, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr,
                        nullptr, nullptr, false, &error_abort);
    ASSERT_TRUE(run_until([] { return !event_log().empty(); }));
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_READY device=\"a\"", 0), 0u)
        << event_log().back();
    block_job_complete(block_job_find("a"), &error_abort);
    ASSERT_TRUE(run_until([] { return block_job_find("a") == nullptr; }));
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_COMPLETED device=\"a\" len=", 0), 0u)
        << event_log().back();
    // The link now reads the base, which holds everything.
    EXPECT_EQ(c->bs, base);
    EXPECT_EQ(contents(c), before);
    unlink_child(c);
}

TEST_F(CommitTest, SynchronousCommitCopiesWhatTheNodeHolds)
{
    BlockNode *top = open(top_, "testcow", BDRV_O_RDWR);
    BlockChild *c = link(top);
    std::vector<uint8_t> data(CLUSTER, 'T');
    ASSERT_EQ(bdrv_pwrite(c, 8 * CLUSTER, data.data(), int(CLUSTER)), int(CLUSTER));
    std::vector<uint8_t> before = contents(c);
    BlockNode *mid = top->backing->bs;
    EXPECT_FALSE(testcow_allocated(mid, 8 * CLUSTER));
    EXPECT_FALSE(testcow_allocated(mid, 9 * CLUSTER));
    ASSERT_EQ(bdrv_commit(top), 0);
    EXPECT_TRUE(testcow_allocated(mid, 8 * CLUSTER));
    // Only what the node holds is copied.
    EXPECT_FALSE(testcow_allocated(mid, 9 * CLUSTER));
    EXPECT_EQ(top->backing->bs, mid);
    EXPECT_TRUE(bdrv_is_read_only(mid));
    EXPECT_EQ(contents(c), before);
    BlockNode *base = mid->backing->bs;
    EXPECT_EQ(bdrv_commit(base), -ENOTSUP);
    unlink_child(c);
}

} // namespace
