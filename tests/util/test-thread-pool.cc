// Thread pools: submission and completion in the context, coroutine
// submission, cancelling, the worker limit and stopping the workers.
#include "util/osdep.h"

#include "block/thread-pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include <pthread.h>

#include "aio-thread.h"
#include "block/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/thread.h"

namespace {

// The host's count of this process's threads.
int host_thread_count()
{
    int n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        n++;
    }
    return n;
}

// Waits (up to 5 s) for the host thread count to reach `want`.
bool wait_for_thread_count(int want)
{
    for (int i = 0; i < 5000 && host_thread_count() != want; i++) {
        g_usleep(1000);
    }
    return host_thread_count() == want;
}

class ThreadPoolTest : public ::testing::Test {
public:
    void SetUp() override
    {
        baseline_threads = host_thread_count();
        ctx = aio_context_new(&error_abort);
        pool = aio_get_thread_pool(ctx);
    }
    void TearDown() override
    {
        // Frees the pool, which stops its workers.
        aio_context_unref(ctx);
        EXPECT_TRUE(wait_for_thread_count(baseline_threads));
    }

    // Polls until `done` holds (at most 10 s of waiting).
    template <typename Pred>
    void poll_until(Pred done)
    {
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < deadline) {
            aio_poll(ctx, false);
            g_usleep(100);
        }
        ASSERT_TRUE(done());
    }

    int baseline_threads = 0;
    AioContext *ctx = nullptr;
    ZyvaThreadPool *pool = nullptr;
};

// One request's record of what happened to it.
struct Job {
    int result = 0;
    ZyvaEvent *gate = nullptr;
    std::atomic<bool> started{false};
    std::atomic<bool> ran{false};
    pthread_t worker{};
    int completed_with = 1;
    int completions = 0;
    pthread_t completed_on{};
};

int job_work(void *opaque)
{
    auto *job = static_cast<Job *>(opaque);
    job->worker = pthread_self();
    job->started.store(true);
    if (job->gate) {
        zyva_event_wait(job->gate);
    }
    job->ran.store(true);
    return job->result;
}

void job_done(void *opaque, int ret)
{
    auto *job = static_cast<Job *>(opaque);
    job->completed_with = ret;
    job->completions++;
    job->completed_on = pthread_self();
}

BlockAcb *submit(ZyvaThreadPool *pool, Job *job)
{
    return thread_pool_submit_aio(pool, job_work, job, job_done, job);
}

TEST_F(ThreadPoolTest, WorkRunsOnAWorkerAndCompletesInTheContext)
{
    static const int results[] = {0, 7, -EIO, INT32_MIN, INT32_MAX};
    std::vector<Job> jobs(ARRAY_SIZE(results));
    for (size_t i = 0; i < jobs.size(); i++) {
        jobs[i].result = results[i];
        BlockAcb *acb = submit(pool, &jobs[i]);
        EXPECT_EQ(thread_pool_get_aio_context(acb), ctx);
        EXPECT_EQ(acb->aiocb_info->get_aio_context(acb), ctx);
    }
    poll_until([&] {
        for (Job &j : jobs) {
            if (!j.completions) {
                return false;
            }
        }
        return true;
    });
    for (Job &j : jobs) {
        EXPECT_EQ(j.completed_with, j.result);
        EXPECT_EQ(j.completions, 1);
        EXPECT_FALSE(pthread_equal(j.worker, pthread_self()));
        EXPECT_TRUE(pthread_equal(j.completed_on, pthread_self()));
    }
}

TEST_F(ThreadPoolTest, SubmitWithoutCallbackRunsTheWork)
{
    Job job;
    thread_pool_submit(pool, job_work, &job);
    poll_until([&] { return job.ran.load(); });
    // The request is released by the completion pass.
    poll_until([&] { return !aio_poll(ctx, false); });
}

// A coroutine waits in its own context, so this one runs in an I/O thread
// whose context owns the pool.
TEST(ThreadPoolCoroutineTest, CoroutineSubmissionReturnsTheResult)
{
    int baseline = host_thread_count();
    {
        struct Call {
            ZyvaThreadPool *pool = nullptr;
            Job job;
            int ret = 1;
            std::atomic<bool> done{false};
            ZyvaEvent finished;
        } call;
        call.job.result = -ENOSPC;
        zyva_event_init(&call.finished, false);
        // Declared after the record, so it is joined before the record goes.
        AioThread io;
        bool done_after_enter = true;
        io.run_sync([&] {
            call.pool = aio_get_thread_pool(io.ctx);
            zyva_coroutine_enter(zyva_coroutine_create([](void *opaque) {
                auto *c = static_cast<Call *>(opaque);
                c->ret = thread_pool_submit_co(c->pool, job_work, &c->job);
                c->done.store(true);
                zyva_event_set(&c->finished);
            }, &call));
            done_after_enter = call.done.load();
        });
        EXPECT_FALSE(done_after_enter);
        zyva_event_wait(&call.finished);
        EXPECT_EQ(call.ret, -ENOSPC);
        EXPECT_FALSE(pthread_equal(call.job.worker, io.thread.thread));
    }
    // The I/O thread and the pool's worker are gone again.
    EXPECT_TRUE(wait_for_thread_count(baseline));
}

TEST_F(ThreadPoolTest, ManyJobs)
{
    constexpr int N = 2000;
    std::vector<Job> jobs(N);
    for (int i = 0; i < N; i++) {
        jobs[i].result = i;
        submit(pool, &jobs[i]);
    }
    int64_t sum = 0;
    poll_until([&] {
        for (Job &j : jobs) {
            if (!j.completions) {
                return false;
            }
        }
        return true;
    });
    for (Job &j : jobs) {
        EXPECT_EQ(j.completions, 1);
        sum += j.completed_with;
    }
    EXPECT_EQ(sum, int64_t{N} * (N - 1) / 2);
}

TEST_F(ThreadPoolTest, IdleWorkerTakesTheNextRequest)
{
    Job first;
    submit(pool, &first);
    poll_until([&] { return first.completions == 1; });
    EXPECT_EQ(host_thread_count(), baseline_threads + 1);

    Job second;
    submit(pool, &second);
    poll_until([&] { return second.completions == 1; });
    EXPECT_EQ(host_thread_count(), baseline_threads + 1);
    EXPECT_TRUE(pthread_equal(first.worker, second.worker));
}

TEST_F(ThreadPoolTest, SixtyFifthRequestWaitsAndCanBeCancelled)
{
    ZyvaEvent gate;
    zyva_event_init(&gate, false);
    std::vector<Job> blockers(64);
    for (Job &j : blockers) {
        j.gate = &gate;
        j.result = 1;
        submit(pool, &j);
    }
    poll_until([&] {
        for (Job &j : blockers) {
            if (!j.started.load()) {
                return false;
            }
        }
        return true;
    });
    EXPECT_EQ(host_thread_count(), baseline_threads + 64);

    Job queued;
    BlockAcb *acb = submit(pool, &queued);
    for (int i = 0; i < 20; i++) {
        aio_poll(ctx, false);
        g_usleep(1000);
    }
    EXPECT_FALSE(queued.started.load());
    EXPECT_EQ(host_thread_count(), baseline_threads + 64);

    acb->aiocb_info->cancel_async(acb);
    poll_until([&] { return queued.completions == 1; });
    EXPECT_EQ(queued.completed_with, -ECANCELED);

    zyva_event_set(&gate);
    poll_until([&] {
        for (Job &j : blockers) {
            if (!j.completions) {
                return false;
            }
        }
        return true;
    });
    EXPECT_FALSE(queued.started.load());
    for (Job &j : blockers) {
        EXPECT_EQ(j.completed_with, 1);
    }
    zyva_event_destroy(&gate);
}

TEST_F(ThreadPoolTest, CancellingAnActiveRequestHasNoEffect)
{
    ZyvaEvent gate;
    zyva_event_init(&gate, false);
    Job job;
    job.gate = &gate;
    job.result = 42;
    BlockAcb *acb = submit(pool, &job);
    poll_until([&] { return job.started.load(); });
    thread_pool_cancel(acb);
    for (int i = 0; i < 10; i++) {
        aio_poll(ctx, false);
    }
    EXPECT_EQ(job.completions, 0);
    zyva_event_set(&gate);
    poll_until([&] { return job.completions == 1; });
    EXPECT_EQ(job.completed_with, 42);
    zyva_event_destroy(&gate);
}

// A callback that polls the context until another request has completed.
struct Nested {
    AioContext *ctx;
    Job inner;
    bool inner_seen_in_callback = false;
    int outer_completions = 0;
};

void nested_outer_done(void *opaque, int ret)
{
    auto *n = static_cast<Nested *>(opaque);
    n->outer_completions++;
    for (int i = 0; i < 100 && !n->inner.completions; i++) {
        aio_poll(n->ctx, false);
    }
    n->inner_seen_in_callback = n->inner.completions == 1;
}

TEST_F(ThreadPoolTest, CallbackPollingTheContextCompletesOtherRequests)
{
    Nested n{ctx};
    std::atomic<int> ran{0};
    struct Work {
        std::atomic<int> *ran;
    } work{&ran};
    auto count_work = [](void *opaque) {
        static_cast<Work *>(opaque)->ran->fetch_add(1);
        return 0;
    };
    // Two idle workers first: they take the requests below without the
    // context running (it creates workers).
    ZyvaEvent gate;
    zyva_event_init(&gate, false);
    Job warm[2];
    for (Job &j : warm) {
        j.gate = &gate;
        submit(pool, &j);
    }
    poll_until([&] { return warm[0].started.load() && warm[1].started.load(); });
    zyva_event_set(&gate);
    poll_until([&] { return warm[0].completions && warm[1].completions; });
    zyva_event_destroy(&gate);

    // Both are done before the completion pass runs; the newer one (the
    // outer) is found first.
    thread_pool_submit_aio(pool, count_work, &work, job_done, &n.inner);
    thread_pool_submit_aio(pool, count_work, &work, nested_outer_done, &n);
    while (ran.load() < 2) {
        g_usleep(100);
    }
    // The workers mark the requests done right after the work returns.
    g_usleep(50 * 1000);
    poll_until([&] { return n.outer_completions == 1; });
    EXPECT_TRUE(n.inner_seen_in_callback);
    EXPECT_EQ(n.inner.completions, 1);
}

TEST(ThreadPoolFreeTest, FreeingStopsEveryWorker)
{
    int baseline = host_thread_count();
    AioContext *ctx = aio_context_new(&error_abort);
    ZyvaThreadPool *pool = thread_pool_new(ctx);

    std::vector<Job> jobs(8);
    ZyvaEvent gate;
    zyva_event_init(&gate, false);
    for (Job &j : jobs) {
        j.gate = &gate;
        submit(pool, &j);
    }
    // Workers are created from the context, one after another.
    for (int i = 0; i < 5000 && host_thread_count() < baseline + 8; i++) {
        aio_poll(ctx, false);
        g_usleep(1000);
    }
    EXPECT_EQ(host_thread_count(), baseline + 8);
    zyva_event_set(&gate);
    for (int i = 0; i < 10000; i++) {
        bool all = true;
        for (Job &j : jobs) {
            all &= j.completions == 1;
        }
        if (all) {
            break;
        }
        aio_poll(ctx, false);
        g_usleep(100);
    }

    thread_pool_free(pool);
    // The workers have left their loops; the host reaps them shortly.
    EXPECT_TRUE(wait_for_thread_count(baseline));
    thread_pool_free(nullptr);
    aio_context_unref(ctx);
    zyva_event_destroy(&gate);
}

} // namespace
