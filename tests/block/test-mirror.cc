// The mirror job between recording nodes: ready after the first clean
// flush, cancel after ready leaves an equal target without replacement,
// complete replaces the source under its backend, ready is announced once
// after an error, a failing flush or failing writes do not keep a cancelled
// job alive, and a speed limit bounds what is copied before a pause.
#include "util/osdep.h"

#include "block/mirror.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "event-log.h"
#include "sysemu/iothread.h"
#include "util/module.h"

namespace {

class MirrorTest : public BlockTest {
protected:
    BlockNode *src = nullptr;
    BlockNode *dst = nullptr;
    BlockBackend *blk = nullptr;

    void SetUp() override
    {
        BlockTest::SetUp();
        src = recording_open("src");
        dst = recording_open("dst");
        std::vector<uint8_t> &data = recording_state(src)->data;
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = uint8_t(i * 7 + i / 4096);
        }
        blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk, src, &error_abort), 0);
        event_log_start();
    }
    void TearDown() override
    {
        // A failed test leaves its job behind.
        if (BlockJob *job = block_job_find("m")) {
            block_job_cancel_sync(job);
        }
        event_log_stop();
        blk_unref(blk);
        bdrv_unref(src);
        bdrv_unref(dst);
    }
    void start(BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT)
    {
        mirror_start("m", src, dst, nullptr, 0, 65536, 0, MIRROR_SYNC_MODE_FULL,
                     MIRROR_LEAVE_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, on_target_error, true,
                     nullptr, &error_abort);
    }
    // Runs the main loop until pred holds, for at most 30 s.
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
    static int count(const char *prefix)
    {
        return int(std::count_if(event_log().begin(), event_log().end(),
                                 [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }));
    }
    static bool has_event(const char *prefix) { return count(prefix) > 0; }
    bool same_data() { return recording_state(src)->data == recording_state(dst)->data; }
    // Bytes of data the target has been written.
    int64_t written() const
    {
        int64_t bytes = 0;
        for (const RecordingEntry &e : recording_state(dst)->log) {
            bytes += e.op == REC_WRITE ? e.bytes : 0;
        }
        return bytes;
    }
};

TEST_F(MirrorTest, CancelAfterReadyLeavesAnEqualTargetWithoutReplacement)
{
    start();
    ASSERT_TRUE(run_until([] { return has_event("BLOCK_JOB_READY"); }));
    BlockJob *job = block_job_find("m");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->status, BLOCK_JOB_STATUS_READY);
    // The guest keeps writing; the job follows.
    std::vector<uint8_t> buf(4096, 0x5a);
    ASSERT_GE(blk_pwrite(blk, 8192, buf.data(), int(buf.size()), 0), 0);
    block_job_cancel(job, false);
    ASSERT_TRUE(run_until([] { return block_job_find("m") == nullptr; }));
    EXPECT_TRUE(has_event("BLOCK_JOB_COMPLETED device=\"m\"")) << event_log().back();
    EXPECT_FALSE(has_event("BLOCK_JOB_CANCELLED"));
    EXPECT_TRUE(same_data());
    EXPECT_EQ(blk_bs(blk), src);
}

// The job's hook moves the target inside the source's own move, which
// holds the new context; both directions keep the job copying.
TEST_F(MirrorTest, TheTargetFollowsTheSourceToAnIoThreadAndBack)
{
    static bool types = (module_call_init(MODULE_INIT_ZOM), true);
    (void)types;
    IOThread *iothread = iothread_create("mirror-io", &error_abort);
    AioContext *io = iothread_get_aio_context(iothread);
    AioContext *main_ctx = zyva_get_aio_context();
    start();
    ASSERT_TRUE(run_until([] { return has_event("BLOCK_JOB_READY"); }));

    aio_context_acquire(main_ctx);
    blk_set_aio_context(blk, io);
    aio_context_release(main_ctx);
    EXPECT_EQ(bdrv_get_aio_context(src), io);
    EXPECT_EQ(bdrv_get_aio_context(dst), io);

    // A guest write served in the I/O thread reaches the target there.
    std::vector<uint8_t> buf(4096, 0x6b);
    aio_context_acquire(io);
    EXPECT_GE(blk_pwrite(blk, 12288, buf.data(), int(buf.size()), 0), 0);
    blk_set_aio_context(blk, main_ctx);
    aio_context_release(io);
    EXPECT_EQ(bdrv_get_aio_context(src), main_ctx);
    EXPECT_EQ(bdrv_get_aio_context(dst), main_ctx);

    BlockJob *job = block_job_find("m");
    ASSERT_NE(job, nullptr);
    block_job_cancel(job, false);
    ASSERT_TRUE(run_until([] { return block_job_find("m") == nullptr; }));
    EXPECT_TRUE(has_event("BLOCK_JOB_COMPLETED device=\"m\"")) << event_log().back();
    EXPECT_TRUE(same_data());
    iothread_destroy(iothread);
}

TEST_F(MirrorTest, CompleteReplacesTheSourceUnderItsBackend)
{
    start();
    ASSERT_TRUE(run_until([] { return has_event("BLOCK_JOB_READY"); }));
    block_job_complete(block_job_find("m"), &error_abort);
    ASSERT_TRUE(run_until([] { return block_job_find("m") == nullptr; }));
    EXPECT_TRUE(has_event("BLOCK_JOB_COMPLETED device=\"m\""));
    EXPECT_TRUE(same_data());
    EXPECT_EQ(blk_bs(blk), dst);
    // Reads now come from the target.
    int reads = recording_count(dst, REC_READ);
    std::vector<uint8_t> buf(512);
    ASSERT_GE(blk_pread(blk, 0, buf.data(), 512), 0);
    EXPECT_EQ(recording_count(dst, REC_READ), reads + 1);
}

TEST_F(MirrorTest, ReadyIsAnnouncedOnceAfterAnIgnoredError)
{
    start(BLOCKDEV_ON_ERROR_IGNORE);
    ASSERT_TRUE(run_until([] { return has_event("BLOCK_JOB_READY"); }));
    recording_state(dst)->inject[REC_WRITE] = -EIO;
    std::vector<uint8_t> buf(4096, 0x33);
    ASSERT_GE(blk_pwrite(blk, 65536, buf.data(), int(buf.size()), 0), 0);
    ASSERT_TRUE(run_until([] { return has_event("BLOCK_JOB_ERROR"); }));
    recording_state(dst)->inject[REC_WRITE] = 0;
    // Back in sync: the job stays ready without a second announcement.
    BlockJob *job = block_job_find("m");
    auto synced = [&] { return same_data() && job->status == BLOCK_JOB_STATUS_READY; };
    ASSERT_TRUE(run_until(synced));
    // Long enough for the job's next clean points.
    int64_t until = g_get_monotonic_time() + 300000;
    run_until([&] { return g_get_monotonic_time() > until; });
    EXPECT_EQ(count("BLOCK_JOB_READY"), 1);
    block_job_complete(job, &error_abort);
    ASSERT_TRUE(run_until([] { return block_job_find("m") == nullptr; }));
    EXPECT_TRUE(same_data());
}

TEST_F(MirrorTest, ACancelEndsAJobWhoseTargetFlushKeepsFailing)
{
    recording_state(dst)->inject[REC_FLUSH_DISK] = -EIO;
    recording_state(dst)->inject[REC_FLUSH_OS] = -EIO;
    start(BLOCKDEV_ON_ERROR_IGNORE);
    ASSERT_TRUE(run_until([] { return count("BLOCK_JOB_ERROR") >= 3; }));
    EXPECT_FALSE(has_event("BLOCK_JOB_READY"));
    block_job_cancel(block_job_find("m"), false);
    ASSERT_TRUE(run_until([] { return block_job_find("m") == nullptr; }));
    EXPECT_TRUE(has_event("BLOCK_JOB_CANCELLED device=\"m\""));
    EXPECT_EQ(blk_bs(blk), src);
}

TEST_F(MirrorTest, APauseTakesEffectWithinOneSliceUnderASpeedLimit)
{
    // Two granules a slice of 100 ms.
    constexpr int64_t GRANULE = 65536;
    constexpr int64_t QUOTA = 2 * GRANULE;
    mirror_start("m", src, dst, nullptr, QUOTA * 10, GRANULE, 0, MIRROR_SYNC_MODE_FULL,
                 MIRROR_LEAVE_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 true, nullptr, &error_abort);
    BlockJob *job = block_job_find("m");
    ASSERT_NE(job, nullptr);
    // The first pause comes before the main loop ran; the later ones in the
    // middle of the copy.
    for (int round = 0; round < 3; round++) {
        int64_t before = written();
        block_job_user_pause(job, &error_abort);
        ASSERT_TRUE(run_until([&] { return job->paused; })) << "round " << round;
        int64_t at_pause = written();
        EXPECT_LE(at_pause - before, QUOTA) << "round " << round;
        ASSERT_LT(at_pause, int64_t(recording_state(src)->data.size()));
        block_job_user_resume(job, &error_abort);
        ASSERT_TRUE(run_until([&] { return written() > at_pause; })) << "round " << round;
    }
    block_job_set_speed(job, 0, &error_abort);
    ASSERT_TRUE(run_until([] { return has_event("BLOCK_JOB_READY"); }));
    EXPECT_TRUE(same_data());
}

struct CancelOnErrorCase {
    const char *name;
    BlockdevOnError policy;
    int error;
    bool force;
    // The job's I/O status when it ends, or null when it may be either: a
    // forced cancel need not meet the error again.
    const char *io_status;
};

void PrintTo(const CancelOnErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class MirrorCancelOnErrorTest : public MirrorTest,
                                public ::testing::WithParamInterface<CancelOnErrorCase> {
protected:
    // How the job ends when cancelled while its target writes keep failing,
    // on stderr. A job that spins instead would hang the test, so this runs
    // in a child process that an alarm ends.
    void cancel_after_error()
    {
        alarm(90);
        const CancelOnErrorCase &c = GetParam();
        recording_state(dst)->inject[REC_WRITE] = -c.error;
        start(c.policy);
        BlockJob *job = block_job_find("m");
        if (!job || !run_until([&] { return has_event("BLOCK_JOB_ERROR") && job->paused; })) {
            fprintf(stderr, "the job did not stop on the error\n");
            _exit(1);
        }
        block_job_ref(job);
        block_job_cancel(job, c.force);
        // Held here, the job stays listed after its end.
        bool ended = run_until([&] { return job->status == BLOCK_JOB_STATUS_NULL; });
        fprintf(stderr, "ended=%d cancelled=%d completed=%d ret=%d io-status=%s source-kept=%d\n",
                ended, count("BLOCK_JOB_CANCELLED device=\"m\""), count("BLOCK_JOB_COMPLETED"),
                job->ret, zapi_enum_lookup(&BlockDeviceIoStatus_lookup, job->iostatus),
                blk_bs(blk) == src);
        block_job_unref(job);
        _exit(0);
    }
};

TEST_P(MirrorCancelOnErrorTest, ACancelEndsTheJobAndKeepsTheError)
{
    const CancelOnErrorCase &c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string want = "ended=1 cancelled=1 completed=0 ret=" + std::to_string(-ECANCELED) +
                       " io-status=" + (c.io_status ? c.io_status : "[a-z]+") + " source-kept=1";
    EXPECT_EXIT(cancel_after_error(), testing::ExitedWithCode(0), want);
}

const CancelOnErrorCase cancel_on_error_cases[] = {
    {"Stop", BLOCKDEV_ON_ERROR_STOP, EIO, false, "failed"},
    {"Enospc", BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, false, "nospace"},
    {"StopForced", BLOCKDEV_ON_ERROR_STOP, EIO, true, nullptr},
    {"EnospcForced", BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, true, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Policies, MirrorCancelOnErrorTest,
                         ::testing::ValuesIn(cancel_on_error_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MirrorTest, IncrementalSyncIsRefused)
{
    Error *err = nullptr;
    mirror_start("m", src, dst, nullptr, 0, 0, 0, MIRROR_SYNC_MODE_INCREMENTAL,
                 MIRROR_LEAVE_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 true, nullptr, &err);
    EXPECT_EQ(take_error(err), "Sync mode 'incremental' not supported");
    Error *err2 = nullptr;
    mirror_start("m", src, dst, nullptr, 0, 0, -1, MIRROR_SYNC_MODE_FULL,
                 MIRROR_LEAVE_BACKING_CHAIN, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                 true, nullptr, &err2);
    EXPECT_EQ(take_error(err2), "Invalid parameter 'buf-size'");
    EXPECT_EQ(blk_bs(blk), src);
}

} // namespace
