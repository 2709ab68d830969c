// The stream job on a three-layer testcow chain over host files: reads
// through the top are the same before and after, the streamed layers leave
// the chain, and a read-only top is writable only while the job runs.
#include "util/osdep.h"

#include "block/stream.h"

#include <string>
#include <vector>

#include "event-log.h"
#include "testcow-chain.h"

namespace {

class StreamTest : public TestcowChainTest {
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
