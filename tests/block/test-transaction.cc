// "transaction" through the machine-protocol dispatcher over recording
// nodes: all actions or none, the roll-back of bitmaps and backup jobs, the
// completion-mode refusals, and grouped backups that fail together.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "block/blockjob.h"
#include "block/dirty-bitmap.h"
#include "event-log.h"
#include "sysemu/iothread.h"
#include "util/module.h"
#include "temp-file.h"
#include "zmp-reply.h"

namespace {

// The reply to a transaction that went through: an empty return object, with nothing about the
// single actions.
constexpr const char *OK = R"({"return": {}})";

// Builds the request text. The actions are pasted in as they are, so several need commas between
// them and an empty string gives "actions": []. The final "}}" closes the arguments and the
// request, after the optional properties.
std::string txn(const std::string &actions, const char *props = nullptr)
{
    std::string req = R"({"execute": "transaction", "arguments": {"actions": [)" + actions + "]";
    if (props) {
        req += std::string(R"(, "properties": )") + props;
    }
    return req + "}}";
}

// The description goes in without JSON escaping, so it may hold single quotes, as in 'none', but
// no double quotes or backslashes.
std::string error_reply(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
}

// Two source and target pairs, so that a request can hold two backups at once. Tests send requests
// built by txn, compare the reply, and then look at bitmaps, jobs and logged events for what is
// left of each action.
class TransactionTest : public BlockTest {
protected:
    // The fixture holds one reference to each node and backend from SetUp to TearDown, whatever
    // the requests do with them.
    BlockNode *src[2] = {};
    BlockNode *dst[2] = {};
    BlockBackend *blk[2] = {};

    void SetUp() override
    {
        BlockTest::SetUp();
        const char *src_names[2] = {"src0", "src1"};
        const char *dst_names[2] = {"dst0", "dst1"};
        for (int i = 0; i < 2; i++) {
            src[i] = recording_open(src_names[i]);
            dst[i] = recording_open(dst_names[i]);
            // The bytes run from 1 to 251 and start again, so byte 250 is 251 and byte 251 is 1.
            // No byte is zero, and the period does not line up with sectors or clusters.
            std::vector<uint8_t> &data = recording_state(src[i])->data;
            for (size_t j = 0; j < data.size(); j++) {
                data[j] = uint8_t(1 + j % 251);
            }
            // The backend shares every permission, so that the jobs can use the same node beside
            // it.
            blk[i] = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
            ASSERT_EQ(blk_insert_bs(blk[i], src[i], &error_abort), 0);
        }
        event_log_start();
    }
    void TearDown() override
    {
        // Jobs go first, because a test may end with one still copying between the nodes that are
        // released below. The synchronous cancel returns when the job is over; an id without a job
        // is passed over.
        for (const char *id : {"b0", "b1"}) {
            if (BlockJob *job = block_job_find(id)) {
                block_job_cancel_sync(job);
            }
        }
        event_log_stop();
        for (int i = 0; i < 2; i++) {
            blk_unref(blk[i]);
            bdrv_unref(src[i]);
            bdrv_unref(dst[i]);
        }
    }
    // Runs the main context in this thread until pred holds, for 30 s at most. Jobs advance
    // through these polls. The last call of pred decides the result, so false means that the time
    // ran out.
    template <typename P> static bool run_until(P pred)
    {
        int64_t deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (!pred() && g_get_monotonic_time() < deadline) {
            // The poll does not block, so the deadline is looked at even when nothing happens; the
            // short sleep keeps an idle wait from spinning.
            if (!aio_poll(zyva_get_aio_context(), false)) {
                g_usleep(100);
            }
        }
        return pred();
    }
    void guest_write(int i, int64_t offset, int64_t bytes, uint8_t value)
    {
        std::vector<uint8_t> buf(size_t(bytes), value);
        ASSERT_GE(blk_pwrite(blk[i], offset, buf.data(), int(bytes), 0), 0);
    }
    // rfind with position 0 can match just at the start of a line. Callers give as much of the
    // line as matters: the event name alone, or the device and error too.
    bool logged(const std::string &start)
    {
        for (const std::string &line : event_log()) {
            if (line.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    // Action i copies src{i} to dst{i} as job b{i}, the ids TearDown looks for. The extra text
    // lands inside "data" after the last member, so it must begin with a comma, as in , "speed":
    // 65536.
    static std::string backup(int i, const char *extra = "")
    {
        std::string n = std::to_string(i);
        return R"({"type": "blockdev-backup", "data": {"job-id": "b)" + n + R"(", "device": "src)" +
               n + R"(", "target": "dst)" + n + R"(", "sync": "full")" + extra + "}}";
    }
};

TEST_F(TransactionTest, AnEmptyListSucceeds)
{
    // The second request shows that grouped mode asks nothing of a list without actions.
    EXPECT_TRUE(zmp_reply_is(txn("").c_str(), OK));
    EXPECT_TRUE(zmp_reply_is(txn("", R"({"completion-mode": "grouped"})").c_str(), OK));
}

TEST_F(TransactionTest, ALastAbortUndoesEveryAction)
{
    // The bitmap exists before the write, so the write makes it dirty. Without a count above zero,
    // an undone clear could not be told from one that was kept.
    DirtyBitmap *keep = bdrv_create_dirty_bitmap(src[0], 4096, "keep", &error_abort);
    guest_write(0, 8192, 4096, 0x55);
    const int64_t count = bdrv_get_dirty_count(keep);
    ASSERT_GT(count, 0);

    EXPECT_TRUE(zmp_reply_is(
        txn(R"({"type": "block-dirty-bitmap-add", "data": {"node": "src0", "name": "new"}},
               {"type": "block-dirty-bitmap-clear", "data": {"node": "src0", "name": "keep"}},)" +
            backup(0) + R"(, {"type": "abort", "data": {}})")
            .c_str(),
        error_reply("Transaction aborted using Abort action").c_str()));
    // Each action before the abort is checked for its own undo: the added bitmap is gone, the
    // cleared one is the same object with its old count, and the backup's job no longer exists.
    EXPECT_EQ(bdrv_find_dirty_bitmap(src[0], "new"), nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(src[0], "keep"), keep);
    EXPECT_EQ(bdrv_get_dirty_count(keep), count);
    EXPECT_EQ(block_job_find("b0"), nullptr);
    // The drained sections of the prepares have all ended.
    EXPECT_EQ(src[0]->quiesce_counter, 0);

    // The same two bitmap actions without the abort take effect, so the checks above did not pass
    // merely because the actions do nothing.
    EXPECT_TRUE(zmp_reply_is(
        txn(R"({"type": "block-dirty-bitmap-clear", "data": {"node": "src0", "name": "keep"}},
               {"type": "block-dirty-bitmap-add", "data": {"node": "src0", "name": "new"}})")
            .c_str(),
        OK));
    EXPECT_EQ(bdrv_get_dirty_count(keep), 0);
    EXPECT_NE(bdrv_find_dirty_bitmap(src[0], "new"), nullptr);
}

TEST_F(TransactionTest, AFailingPrepareStopsTheRequestWithItsOwnError)
{
    // The later bitmap-add is never prepared; the earlier backup's job goes.
    EXPECT_TRUE(zmp_reply_is(
        txn(backup(0) + R"(, {"type": "block-dirty-bitmap-clear",
                              "data": {"node": "src0", "name": "none"}},
               {"type": "block-dirty-bitmap-add", "data": {"node": "src1", "name": "late"}})")
            .c_str(),
        error_reply("Dirty bitmap 'none' not found").c_str()));
    // The backup came before the failing action and was undone; the add came after it and left no
    // bitmap on src1.
    EXPECT_EQ(block_job_find("b0"), nullptr);
    EXPECT_EQ(bdrv_find_dirty_bitmap(src[1], "late"), nullptr);
    EXPECT_EQ(src[0]->quiesce_counter, 0);
    // The job was removed with the request and not run to its end, so it must not announce a
    // completion.
    EXPECT_FALSE(logged("BLOCK_JOB_COMPLETED"));
}

TEST_F(TransactionTest, BitmapClearRefusals)
{
    DirtyBitmap *bm = bdrv_create_dirty_bitmap(src[0], 4096, "bm", &error_abort);
    const std::string clear =
        R"({"type": "block-dirty-bitmap-clear", "data": {"node": "src0", "name": "bm"}})";
    // The bitmap is put into one refusing state at a time and taken out again before the next, so
    // each reply can name just one reason. The last request succeeds, which shows that the
    // refusals left the bitmap usable.
    bdrv_dirty_bitmap_set_locked(bm, true);
    EXPECT_TRUE(zmp_reply_is(txn(clear).c_str(), error_reply("Cannot modify a locked bitmap").c_str()));
    bdrv_dirty_bitmap_set_locked(bm, false);
    bdrv_disable_dirty_bitmap(bm);
    EXPECT_TRUE(zmp_reply_is(txn(clear).c_str(), error_reply("Cannot clear a disabled bitmap").c_str()));
    bdrv_enable_dirty_bitmap(bm);
    bdrv_dirty_bitmap_set_readonly(bm, true);
    EXPECT_TRUE(zmp_reply_is(txn(clear).c_str(), error_reply("Cannot clear a readonly bitmap").c_str()));
    bdrv_dirty_bitmap_set_readonly(bm, false);
    EXPECT_TRUE(zmp_reply_is(txn(clear).c_str(), OK));
}

TEST_F(TransactionTest, GroupedModeIsRefusedByTheActionsThatCannotJoin)
{
    // The bitmap "g" does not exist, yet its clear is answered with the mode error. The refusal
    // thus comes before an action looks at its data, which needs to be well formed but not
    // workable.
    const struct {
        const char *kind;
        const char *data;
    } cases[] = {
        {"block-dirty-bitmap-add", R"({"node": "src0", "name": "g"})"},
        {"block-dirty-bitmap-clear", R"({"node": "src0", "name": "g"})"},
        {"blockdev-snapshot", R"({"node": "src0", "overlay": "dst0"})"},
        {"blockdev-snapshot-sync", R"({"device": "src0", "snapshot-file": "/nonexistent"})"},
        {"blockdev-snapshot-internal-sync", R"({"device": "src0", "name": "s"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string action =
            std::string(R"({"type": ")") + c.kind + R"(", "data": )" + c.data + "}";
        EXPECT_TRUE(zmp_reply_is(
            txn(action, R"({"completion-mode": "grouped"})").c_str(),
            error_reply(std::string("Action '") + c.kind +
                        "' does not support Transaction property completion-mode = grouped")
                .c_str()));
    }
    // The refused add has not made its bitmap either.
    EXPECT_EQ(bdrv_find_dirty_bitmap(src[0], "g"), nullptr);
}

TEST_F(TransactionTest, AnInternalSnapshotOfANodeWithoutThemUndoesTheRequest)
{
    // The bitmap added first is removed again.
    EXPECT_TRUE(zmp_reply_is(
        txn(R"({"type": "block-dirty-bitmap-add", "data": {"node": "src0", "name": "s"}},
               {"type": "blockdev-snapshot-internal-sync", "data": {"device": "src0", "name": "s"}})")
            .c_str(),
        error_reply("Block format 'recording' used by device 'src0' does not support internal "
                    "snapshots")
            .c_str()));
    // The bitmap was added by an action that succeeded, so its absence shows the roll-back and not
    // a failed add.
    EXPECT_EQ(bdrv_find_dirty_bitmap(src[0], "s"), nullptr);
    EXPECT_EQ(src[0]->quiesce_counter, 0);
}

// The bitmap added by the request is frozen by the incremental backup of a
// later action when the abort of the add runs; it still goes.
TEST_F(TransactionTest, AnAddedBitmapGoesEvenWhenALaterBackupFroze)
{
    // Mode "existing" uses the target as it stands, so the file has to be there, with its size,
    // before the request. It is 1 MiB of zeroes.
    zyva_test::TempFile target("txn-target", std::vector<uint8_t>(1 << 20));
    const std::string actions =
        R"({"type": "block-dirty-bitmap-add", "data": {"node": "src0", "name": "inc"}},
           {"type": "drive-backup", "data": {"job-id": "b0", "device": "src0", "target": ")" +
        target.path() + R"(", "format": "raw", "mode": "existing", "sync": "incremental",
                         "bitmap": "inc"}})";
    // The same actions are sent twice, first with an abort. The second request can succeed only if
    // the first has freed both the bitmap name "inc" and the job id "b0".
    EXPECT_TRUE(zmp_reply_is(txn(actions + R"(, {"type": "abort", "data": {}})").c_str(),
                             error_reply("Transaction aborted using Abort action").c_str()));
    EXPECT_EQ(bdrv_find_dirty_bitmap(src[0], "inc"), nullptr);
    EXPECT_EQ(block_job_find("b0"), nullptr);

    // Without the abort the job runs with the new bitmap frozen under it.
    EXPECT_TRUE(zmp_reply_is(txn(actions).c_str(), OK));
    DirtyBitmap *bm = bdrv_find_dirty_bitmap(src[0], "inc");
    ASSERT_NE(bm, nullptr);
    // A job that can no longer be found has ended; whether it ended well is told by the event
    // checked next.
    ASSERT_TRUE(run_until([] { return block_job_find("b0") == nullptr; }));
    EXPECT_TRUE(logged("BLOCK_JOB_COMPLETED"));
    // A successful backup hands the name to the bitmap's successor, which
    // is not frozen.
    bm = bdrv_find_dirty_bitmap(src[0], "inc");
    // The bitmap was looked up again after the job's end, since the name now belongs to another
    // bitmap than the pointer taken before.
    ASSERT_NE(bm, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_frozen(bm));
}

// The source's context and the target's would both have to be held.
TEST_F(TransactionTest, ABackupBetweenTwoContextsIsRefused)
{
    // The comma expression runs the module initialisation when the static is first set, thus once
    // per process, and before iothread_create needs the registered types.
    static bool types = (module_call_init(MODULE_INIT_ZOM), true);
    (void)types;
    IOThread *iothread = iothread_create("txn-io", &error_abort);
    AioContext *ctx = iothread_get_aio_context(iothread);
    // A node is moved while the context it is in at that time is held: the main context on the way
    // out, and the IO thread's on the way back.
    aio_context_acquire(zyva_get_aio_context());
    bdrv_set_aio_context(dst[0], ctx);
    aio_context_release(zyva_get_aio_context());
    EXPECT_TRUE(zmp_reply_is(
        txn(backup(0)).c_str(),
        error_reply("Backup between two IO threads is not implemented").c_str()));
    EXPECT_EQ(block_job_find("b0"), nullptr);
    EXPECT_EQ(src[0]->quiesce_counter, 0);
    // The target returns to the main context before the IO thread is destroyed, and TearDown can
    // then release it like the other nodes.
    aio_context_acquire(ctx);
    bdrv_set_aio_context(dst[0], zyva_get_aio_context());
    aio_context_release(ctx);
    iothread_destroy(iothread);
}

// b1 fails at its first write to the target; b0, slowed to a cluster a
// second, is still copying then.
TEST_F(TransactionTest, AFailingGroupedBackupCancelsItsSibling)
{
    // The error is injected into writes to dst1 alone, so b0 has no failure of its own and can end
    // early just through the group.
    recording_state(dst[1])->inject[REC_WRITE] = -EIO;
    // The reply is still a success: the request is over once the jobs have started, and the write
    // error comes later, while they run.
    EXPECT_TRUE(zmp_reply_is(txn(backup(0, R"(, "speed": 65536)") + ", " + backup(1),
                                 R"({"completion-mode": "grouped"})")
                                 .c_str(),
                             OK));
    // Both jobs have to be gone before the log is read, since b0 ends as a consequence of b1's
    // failure.
    ASSERT_TRUE(run_until(
        [] { return block_job_find("b0") == nullptr && block_job_find("b1") == nullptr; }));
    EXPECT_TRUE(logged("BLOCK_JOB_CANCELLED device=\"b0\""));
    // A job that fails by itself is logged as completed with an error; the cancelled event is for
    // the sibling that was stopped.
    EXPECT_TRUE(logged("BLOCK_JOB_COMPLETED device=\"b1\" error=\"Input/output error\""));
}

TEST_F(TransactionTest, AFailingIndividualBackupLeavesItsSiblingRunning)
{
    recording_state(dst[1])->inject[REC_WRITE] = -EIO;
    // Without properties the jobs are independent of each other, and b1's failure does not reach
    // b0.
    EXPECT_TRUE(zmp_reply_is(txn(backup(0, R"(, "speed": 65536)") + ", " + backup(1)).c_str(), OK));
    ASSERT_TRUE(run_until([] { return block_job_find("b1") == nullptr; }));
    EXPECT_TRUE(logged("BLOCK_JOB_COMPLETED device=\"b1\" error=\"Input/output error\""));
    // The wait above ended with b1 alone. At 65536 bytes a second b0 is still copying, and
    // TearDown cancels it.
    EXPECT_NE(block_job_find("b0"), nullptr);
    EXPECT_FALSE(logged("BLOCK_JOB_CANCELLED device=\"b0\""));
}

} // namespace
