// Commit on a three-layer testcow chain over host files: the commit job of
// the middle into a read-only base, the active commit and the synchronous
// commit; reads through the top are the same before and after, and the
// base is writable only while the job runs.  The synchronous commit of a
// zcow node over recording nodes empties it only once the copy is flushed.
#include "util/osdep.h"

#include "block/commit.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "event-log.h"
#include "testcow-chain.h"

namespace {

// Each test gets its own three-layer chain of image files and an event log that starts empty, so
// the last log entry belongs to the job the test started. Tests open the top by name and reach the
// middle and the base through the backing links.
class CommitTest : public TestcowChainTest {
protected:
    void SetUp() override
    {
        // This calls BlockTest's SetUp directly, so the chain has to be made here; the log starts
        // last, which keeps events of the setup out of it.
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
    // Only consistent reads are asked for here. Tests that write through the link call link(top)
    // without a mask.
    BlockChild *c = link(top, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> before = contents(c);
    BlockNode *mid = top->backing->bs;
    BlockNode *base = mid->backing->bs;
    // Checked first so that the two later checks mean something: the base turns writable once the
    // job exists and read-only again when it ends.
    ASSERT_TRUE(bdrv_is_read_only(base));
    commit_start("c", top, base, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &error_abort);
    EXPECT_FALSE(bdrv_is_read_only(base));
    // The job is gone from the lookup only once it has finished, so the completion event is
    // already the last one logged. rfind(text, 0) == 0 is a prefix test, as the event carries more
    // fields after the device.
    ASSERT_TRUE(run_until([] { return block_job_find("c") == nullptr; }));
    ASSERT_FALSE(event_log().empty());
    EXPECT_EQ(event_log().back().rfind("BLOCK_JOB_COMPLETED device=\"c\"", 0), 0u)
        << event_log().back();
    ASSERT_NE(top->backing, nullptr);
    EXPECT_EQ(top->backing->bs, base);
    EXPECT_TRUE(bdrv_is_read_only(base));
    EXPECT_EQ(contents(c), before);
    // The top is let go before it is opened again, so that the backing link seen below comes from
    // the name stored in its image and not from the nodes in memory.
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
    // The refused start leaves no job behind: the same id "c" is free for the real start that
    // follows.
    commit_start("c", top, mid, mid, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &err);
    EXPECT_EQ(take_error(err), "Invalid files for merge: top and base are the same");
    commit_start("c", top, base, mid, 1, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &error_abort);
    // Nothing runs the loop between start and cancel, so the job cannot finish first. The call
    // returns with the job ended, which is why the event is checked without run_until.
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
    // Two links down: the active commit goes past the middle and folds both upper layers into the
    // base.
    BlockNode *base = top->backing->bs->backing->bs;
    // The false argument turns off automatic completion, so the job stops at READY and waits for
    // block_job_complete. The log is empty until then, which makes the first event the one to wait
    // for.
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
    // Cluster 8 was written to the top and cluster 9 was not. Both must be absent from the middle
    // beforehand, or the checks after the commit would prove nothing.
    EXPECT_FALSE(testcow_allocated(mid, 8 * CLUSTER));
    EXPECT_FALSE(testcow_allocated(mid, 9 * CLUSTER));
    ASSERT_EQ(bdrv_commit(top), 0);
    EXPECT_TRUE(testcow_allocated(mid, 8 * CLUSTER));
    // Only what the node holds is copied.
    EXPECT_FALSE(testcow_allocated(mid, 9 * CLUSTER));
    EXPECT_EQ(top->backing->bs, mid);
    EXPECT_TRUE(bdrv_is_read_only(mid));
    EXPECT_EQ(contents(c), before);
    // The base is the last layer and has no backing node to commit into, hence -ENOTSUP.
    BlockNode *base = mid->backing->bs;
    EXPECT_EQ(bdrv_commit(base), -ENOTSUP);
    unlink_child(c);
}

struct SyncCommitCase {
    const char *name;
    // Which node fails, and how; REC_OP_MAX: none.
    bool on_backing;
    // This operation returns -EIO on the chosen node. With REC_OP_MAX nothing is injected and
    // on_backing is not looked at.
    RecordingOp op;
    int want;
    // Whether the top still holds its cluster: 1, 0, or -1 when the top's
    // own failure leaves that to its format.
    int top_kept;
};

// googletest finds this overload by argument lookup and prints the case's name in place of its raw
// bytes.
void PrintTo(const SyncCommitCase &c, std::ostream *os)
{
    *os << c.name;
}

// A zcow node, which can empty itself, holding one cluster over a file and a
// backing node that are recording nodes, so that either may fail.
class SyncCommitFaultTest : public BlockTest, public ::testing::WithParamInterface<SyncCommitCase> {
protected:
    static constexpr int64_t SIZE = 1 << 20;
    static constexpr int64_t CLUSTER = 4096;
    // The fixture holds its own references to top_file and backing, which TearDown drops; top goes
    // away with the link c.
    BlockNode *top_file = nullptr;
    BlockNode *backing = nullptr;
    BlockNode *top = nullptr;
    BlockChild *c = nullptr;

    void SetUp() override
    {
        BlockTest::SetUp();
        char path[] = "/tmp/zyva-commit-XXXXXX";
        int fd = g_mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        Error *err = nullptr;
        bdrv_img_create(path, "zcow", nullptr, nullptr, nullptr, SIZE, 0, true, &err);
        gchar *image = nullptr;
        gsize len = 0;
        bool read = g_file_get_contents(path, &image, &len, nullptr);
        // The file is removed before the assertions, so a failed one leaves nothing in /tmp. From
        // here on the image lives in memory only.
        g_unlink(path);
        ASSERT_EQ(take_error(err), "");
        ASSERT_TRUE(read);

        // These settings apply to the next recording_open, so they come before it. The length is
        // rounded up to whole sectors, 1000 bytes becoming 1024, and so has room for the whole
        // image copied in below.
        recording_next().length = recording_next().stored = ROUND_UP(uint64_t(len), 512);
        recording_next().grows = true;
        top_file = recording_open("top-file");
        std::copy(image, image + len, recording_state(top_file)->data.begin());
        g_free(image);
        // Without the reset the backing node would take over the length and growth meant for the
        // top's file.
        recording_reset_config();
        backing = recording_open("backing");

        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow");
        zdict_put_str(options, "file", "top-file");
        // Null keeps the open from attaching a backing node by itself; the recording node is
        // attached explicitly afterwards.
        zdict_put_null(options, "backing");
        top = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        bdrv_set_backing_hd(top, backing, &error_abort);
        c = link(top);
        std::vector<uint8_t> data(CLUSTER, 'T');
        // Cluster 8 covers bytes 32768 to 36863. It is written while no fault is set, so each case
        // begins with the data in the top alone.
        ASSERT_EQ(bdrv_pwrite(c, 8 * CLUSTER, data.data(), int(CLUSTER)), int(CLUSTER));
    }
    void TearDown() override
    {
        // Faults are cleared before the top is closed, since closing may still write or flush
        // through these nodes.
        for (BlockNode *bs : {top_file, backing}) {
            std::fill(std::begin(recording_state(bs)->inject),
                      std::end(recording_state(bs)->inject), 0);
        }
        unlink_child(c);
        bdrv_unref(top_file);
        bdrv_unref(backing);
    }
    bool top_holds_the_cluster()
    {
        int64_t n = 0;
        // An error from the query is negative and so counts as not holding the cluster.
        return bdrv_is_allocated(top, 8 * CLUSTER, CLUSTER, &n) == 1;
    }
    bool backing_holds_the_cluster()
    {
        // Looks at the node's stored bytes directly, so an injected fault cannot change the
        // answer.
        const std::vector<uint8_t> &d = recording_state(backing)->data;
        return std::all_of(d.begin() + 8 * CLUSTER, d.begin() + 9 * CLUSTER,
                           [](uint8_t b) { return b == 'T'; });
    }
};

TEST_P(SyncCommitFaultTest, TheTopIsEmptiedOnlyOnceTheCopyIsStable)
{
    const SyncCommitCase &k = GetParam();
    ASSERT_TRUE(top_holds_the_cluster());
    if (k.op != REC_OP_MAX) {
        RecordingState *st = recording_state(k.on_backing ? backing : top_file);
        st->inject[k.op] = -EIO;
        // Both flush steps fail, so the flush fails whichever of them the block layer reaches
        // first.
        if (k.op == REC_FLUSH_DISK) {
            st->inject[REC_FLUSH_OS] = -EIO;
        }
    }
    EXPECT_EQ(bdrv_commit(top), k.want);
    if (k.top_kept >= 0) {
        EXPECT_EQ(top_holds_the_cluster(), k.top_kept == 1);
    }
    // Reads through the top see the cluster either way.
    std::vector<uint8_t> buf(CLUSTER);
    ASSERT_EQ(bdrv_pread(c, 8 * CLUSTER, buf.data(), int(CLUSTER)), int(CLUSTER));
    EXPECT_EQ(buf, std::vector<uint8_t>(CLUSTER, 'T'));
    // This holds even when the backing flush failed: the copy had been written by then, it just
    // was not known to be stable.
    EXPECT_TRUE(backing_holds_the_cluster());
    EXPECT_EQ(top->backing->bs, backing);
}

// In BackingFlushFails the copy is written, its flush returns -EIO, and the top must still hold
// the cluster. In the last two the fault hits the top's own file after the copy, so only the error
// code and the readable data are checked.
const SyncCommitCase sync_commit_cases[] = {
    {"NoFault", false, REC_OP_MAX, 0, 0},
    {"BackingFlushFails", true, REC_FLUSH_DISK, -EIO, 1},
    {"EmptyingFails", false, REC_WRITE, -EIO, -1},
    {"TopFlushFails", false, REC_FLUSH_DISK, -EIO, -1},
};

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SyncCommitFaultTest, ::testing::ValuesIn(sync_commit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
