// Commit on a three-layer testcow chain over host files: the commit job of
// the middle into a read-only base, the active commit and the synchronous
// commit; reads through the top are the same before and after, and the
// base is writable only while the job runs.
#include "util/osdep.h"

#include "block/commit.h"

#include <string>
#include <vector>

#include "event-log.h"
#include "testcow-chain.h"

namespace {

class CommitTest : public TestcowChainTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        make_chain(3);
        event_log_start();
    }
    void TearDown() override
    {
        event_log_stop();
        remove_chain();
    }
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
