// The block job core with a test job type: creation errors, the status and
// verb tables, events with manual finalize and dismiss, cancellation,
// transactions, the error policy and the rate limiter.
#include "util/osdep.h"

#include "block/blockjob.h"

#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "event-log.h"
#include "util/ratelimit.h"

namespace {

// Runs until told to finish (or cancelled), then ends with `result`.
struct TestJob {
    BlockJob common;
    bool should_finish;
    int result;
    int committed, aborted, cleaned;
    int64_t last_set_speed;
};

void test_job_exit(BlockJob *job, void *)
{
    auto *s = reinterpret_cast<TestJob *>(job);
    block_job_completed(job, s->result);
}

void test_job_start(BlockJob *job)
{
    auto *s = reinterpret_cast<TestJob *>(job);
    job->len = 100;
    while (!s->should_finish && !block_job_is_cancelled(job)) {
        job->offset++;
        block_job_sleep_ns(job, 0);
    }
    block_job_defer_to_main_loop(job, test_job_exit, nullptr);
}

void test_job_set_speed(BlockJob *job, int64_t speed, Error **errp)
{
    if (speed < 0) {
        error_set_generic(errp, "Invalid parameter '%s'", "speed");
        return;
    }
    reinterpret_cast<TestJob *>(job)->last_set_speed = speed;
}

void test_job_complete(BlockJob *job, Error **)
{
    reinterpret_cast<TestJob *>(job)->should_finish = true;
}

const BlockJobDriver test_driver = {
    .instance_size = sizeof(TestJob),
    .job_type = BLOCK_JOB_TYPE_MIRROR,
    .set_speed = test_job_set_speed,
    .start = test_job_start,
    .complete = test_job_complete,
    .commit = [](BlockJob *j) { reinterpret_cast<TestJob *>(j)->committed++; },
    .abort = [](BlockJob *j) { reinterpret_cast<TestJob *>(j)->aborted++; },
    .clean = [](BlockJob *j) { reinterpret_cast<TestJob *>(j)->cleaned++; },
};

const BlockJobDriver no_speed_driver = {
    .instance_size = sizeof(TestJob),
    .job_type = BLOCK_JOB_TYPE_STREAM,
    .start = test_job_start,
};

class BlockJobTest : public BlockTest {
protected:
    std::vector<BlockNode *> nodes;

    BlockNode *node()
    {
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts("{\"driver\": \"null-co\"}"), BDRV_O_RDWR,
                                  &error_abort);
        nodes.push_back(bs);
        return bs;
    }
    void TearDown() override
    {
        event_log_stop();
        for (BlockNode *bs : nodes) {
            bdrv_unref(bs);
        }
    }
    TestJob *create(const char *id, int flags = 0, BlockJobTxn *txn = nullptr,
                    const BlockJobDriver *drv = &test_driver)
    {
        return static_cast<TestJob *>(block_job_create(id, drv, txn, node(), 0, BLK_PERM_ALL, 0,
                                                       flags, nullptr, nullptr, &error_abort));
    }
    // Runs the main loop, bounded, until pred holds.
    template <typename P> static bool run_until(P pred)
    {
        for (int i = 0; i < 100000 && !pred(); i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        return pred();
    }
    static std::string verb_error(BlockJob *job, BlockJobVerb verb)
    {
        Error *err = nullptr;
        block_job_apply_verb(job, verb, &err);
        return err ? take_error(err) : "";
    }
};

TEST_F(BlockJobTest, CreationErrors)
{
    struct Case {
        const char *id;
        int flags;
        const char *error;
    } cases[] = {
        {nullptr, 0, "An explicit job ID is required for this node"},
        {"j", BLOCK_JOB_INTERNAL, "Cannot specify job ID for internal block job"},
        {"1job", 0, "Invalid job ID '1job'"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(block_job_create(c.id, &test_driver, nullptr, node(), 0, BLK_PERM_ALL, 0, c.flags,
                                   nullptr, nullptr, &err),
                  nullptr);
        EXPECT_EQ(take_error(err), c.error);
    }
    TestJob *a = create("a");
    Error *err = nullptr;
    EXPECT_EQ(block_job_create("a", &test_driver, nullptr, node(), 0, BLK_PERM_ALL, 0, 0, nullptr,
                               nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Job ID 'a' already in use");
    BlockNode *busy = a->common.blk ? blk_bs(a->common.blk) : nullptr;
    EXPECT_EQ(block_job_create("b", &test_driver, nullptr, busy, 0, BLK_PERM_ALL, 0, 0, nullptr,
                               nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Device '' is in use");
    // A job that never started goes straight to null on cancel.
    block_job_cancel(&a->common, false);
    EXPECT_EQ(block_job_find("a"), nullptr);
}

TEST_F(BlockJobTest, SpeedNeedsALimiter)
{
    TestJob *s = create("s", 0, nullptr, &no_speed_driver);
    Error *err = nullptr;
    block_job_set_speed(&s->common, 100, &err);
    EXPECT_EQ(take_error(err), "this feature or command is not currently supported");
    block_job_cancel(&s->common, false);

    TestJob *t = create("t");
    block_job_set_speed(&t->common, -1, &err);
    EXPECT_EQ(take_error(err), "Invalid parameter 'speed'");
    block_job_set_speed(&t->common, 4096, &error_abort);
    EXPECT_EQ(t->common.speed, 4096);
    block_job_cancel(&t->common, false);
}

TEST_F(BlockJobTest, VerbTableAndManualFinalizeDismissEvents)
{
    event_log_start();
    TestJob *s = create("j", BLOCK_JOB_MANUAL_FINALIZE | BLOCK_JOB_MANUAL_DISMISS);
    BlockJob *job = &s->common;
    EXPECT_EQ(verb_error(job, BLOCK_JOB_VERB_COMPLETE),
              "Job 'j' in state 'created' cannot accept command verb 'complete'");
    block_job_start(job);
    EXPECT_EQ(job->status, BLOCK_JOB_STATUS_RUNNING);
    Error *err = nullptr;
    block_job_complete(job, &err);
    EXPECT_EQ(take_error(err), "Job 'j' in state 'running' cannot accept command verb 'complete'");
    block_job_user_resume(job, &err);
    EXPECT_EQ(take_error(err), "Can't resume a job that was not paused");

    block_job_user_pause(job, &error_abort);
    BlockJobInfo *info = block_job_query(job, &error_abort);
    EXPECT_TRUE(info->paused);
    zapi_free_BlockJobInfo(info);
    block_job_user_pause(job, &err);
    EXPECT_EQ(take_error(err), "Job is already paused");
    ASSERT_TRUE(run_until([&] { return job->status == BLOCK_JOB_STATUS_PAUSED; }));
    block_job_user_resume(job, &error_abort);
    ASSERT_TRUE(run_until([&] { return job->status == BLOCK_JOB_STATUS_RUNNING; }));

    s->should_finish = true;
    ASSERT_TRUE(run_until([&] { return job->status == BLOCK_JOB_STATUS_PENDING; }));
    EXPECT_EQ(verb_error(job, BLOCK_JOB_VERB_DISMISS),
              "Job 'j' in state 'pending' cannot accept command verb 'dismiss'");
    block_job_finalize(job, &error_abort);
    EXPECT_EQ(job->status, BLOCK_JOB_STATUS_CONCLUDED);
    EXPECT_EQ(s->committed, 1);
    EXPECT_EQ(s->cleaned, 1);
    block_job_user_resume(job, &err);
    EXPECT_EQ(take_error(err), "Can't resume a job that was not paused");
    ASSERT_EQ(event_log().size(), 2u);
    EXPECT_EQ(event_log()[0], "BLOCK_JOB_PENDING id=\"j\" type=\"mirror\"");
    EXPECT_EQ(event_log()[1].rfind("BLOCK_JOB_COMPLETED device=\"j\"", 0), 0u) << event_log()[1];
    block_job_dismiss(&job, &error_abort);
    EXPECT_EQ(job, nullptr);
    EXPECT_EQ(block_job_find("j"), nullptr);
}

TEST_F(BlockJobTest, CancelSendsCancelledAfterPending)
{
    event_log_start();
    TestJob *s = create("c");
    block_job_start(&s->common);
    EXPECT_EQ(block_job_cancel_sync(&s->common), -ECANCELED);
    EXPECT_EQ(block_job_find("c"), nullptr);
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0].rfind("BLOCK_JOB_CANCELLED device=\"c\"", 0), 0u) << event_log()[0];
}

TEST_F(BlockJobTest, AFailingMemberCancelsItsTransaction)
{
    event_log_start();
    BlockJobTxn *txn = block_job_txn_new();
    TestJob *a = create("a", 0, txn);
    TestJob *b = create("b", 0, txn);
    block_job_txn_unref(txn);
    block_job_start(&a->common);
    block_job_start(&b->common);
    b->result = -EIO;
    b->should_finish = true;
    ASSERT_TRUE(run_until([&] { return block_job_find("a") == nullptr; }));
    EXPECT_EQ(block_job_find("b"), nullptr);
    ASSERT_EQ(event_log().size(), 2u);
    std::string all = event_log()[0] + "\n" + event_log()[1];
    EXPECT_NE(all.find("BLOCK_JOB_CANCELLED device=\"a\""), std::string::npos) << all;
    EXPECT_NE(all.find("BLOCK_JOB_COMPLETED device=\"b\" error=\"Input/output error\""),
              std::string::npos)
        << all;
}

TEST_F(BlockJobTest, ErrorActionStopsOnEnospc)
{
    event_log_start();
    TestJob *s = create("e");
    BlockJob *job = &s->common;
    EXPECT_EQ(block_job_error_action(job, BLOCKDEV_ON_ERROR_ENOSPC, false, EIO),
              BLOCK_ERROR_ACTION_REPORT);
    EXPECT_EQ(block_job_error_action(job, BLOCKDEV_ON_ERROR_ENOSPC, false, ENOSPC),
              BLOCK_ERROR_ACTION_STOP);
    EXPECT_TRUE(job->user_paused);
    EXPECT_EQ(job->iostatus, BLOCK_DEVICE_IO_STATUS_NOSPACE);
    EXPECT_EQ(event_log().back(),
              "BLOCK_JOB_ERROR action=\"stop\" device=\"e\" operation=\"write\"");
    block_job_user_resume(job, &error_abort);
    EXPECT_EQ(job->iostatus, BLOCK_DEVICE_IO_STATUS_OK);
    block_job_cancel(job, false);
}

TEST_F(BlockJobTest, ReadyPausesIntoStandby)
{
    TestJob *s = create("r");
    BlockJob *job = &s->common;
    block_job_start(job);
    block_job_event_ready(job);
    block_job_user_pause(job, &error_abort);
    ASSERT_TRUE(run_until([&] { return job->status == BLOCK_JOB_STATUS_STANDBY; }));
    Error *err = nullptr;
    block_job_complete(job, &err);
    EXPECT_EQ(take_error(err), "Job 'r' in state 'standby' cannot accept command verb 'complete'");
    block_job_user_resume(job, &error_abort);
    ASSERT_TRUE(run_until([&] { return job->status == BLOCK_JOB_STATUS_READY; }));
    block_job_complete(job, &error_abort);
    ASSERT_TRUE(run_until([&] { return block_job_find("r") == nullptr; }));
}

// The limiter against a clock the test moves: 10 units per slice of 100.
TEST(RateLimiterTest, QuotaPerSliceOnATestClock)
{
    RateLimiter rl = {};
    ratelimit_set_speed(&rl, 100, 100000000);
    EXPECT_EQ(rl.slice_quota, 10);
    EXPECT_EQ(ratelimit_calculate_delay_at(&rl, 5, 1000), 0);
    // At the quota the slice end moves and the delay runs up to it.
    EXPECT_EQ(ratelimit_calculate_delay_at(&rl, 5, 2000), 100000000 - 1000);
    EXPECT_EQ(ratelimit_calculate_delay_at(&rl, 10, 3000), 200000000 - 2000);
    // A slice that has ended starts afresh.
    EXPECT_EQ(ratelimit_calculate_delay_at(&rl, 1, 300000000), 0);
    ratelimit_set_speed(&rl, 1, 100000000);
    EXPECT_EQ(rl.slice_quota, 1);
}

} // namespace
