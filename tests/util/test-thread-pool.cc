// Thread pools: submission and completion in the context, coroutine
// submission, cancelling, the worker limit and stopping the workers.
#include "util/osdep.h"

#include "block/thread-pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "aio-thread.h"
#include "trace-capture.h"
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

// Waits (up to 30 s: the threads of a pool end one by one, slowly on a
// loaded machine) for the host thread count to reach `want`.  Once reached
// is enough: a second count may already see a thread that another part of
// the program starts meanwhile.
bool wait_for_thread_count(int want)
{
    for (int i = 0; i < 30000; i++) {
        if (host_thread_count() == want) {
            return true;
        }
        g_usleep(1000);
    }
    return false;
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
    // The request is released by the completion pass, which the worker
    // schedules only after the work returned.
    poll_until([&] { return ctx->pool_requests.load() == 0; });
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

// Blocking polls while requests run.  The context also watches a
// descriptor without a poll function, as the main loop's does, so its
// handlers cannot be polled and only the spin for completions can serve.
class ThreadPoolSpinTest : public ThreadPoolTest {
public:
    // Long enough that a completion comes within the spin on any host.
    static constexpr int64_t SPIN_NS = 10'000'000'000;

    void SetUp() override
    {
        ThreadPoolTest::SetUp();
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        aio_set_fd_handler(ctx, fds[0], false, [](void *) {}, nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        aio_set_fd_handler(ctx, fds[0], false, nullptr, nullptr, nullptr, nullptr);
        while (aio_poll(ctx, false)) {
        }
        close(fds[0]);
        close(fds[1]);
        ThreadPoolTest::TearDown();
    }

    // Spinning for completions up to max_ns (0: never), starting at the
    // maximum.
    void set_spin(int64_t max_ns)
    {
        aio_context_set_poll_params(ctx, max_ns, 0, 0, &error_abort);
        ctx->poll_ns = max_ns;
    }

    // Blocking polls until `done` holds (at most 10 s of them).
    template <typename Pred>
    void wait_until(Pred done)
    {
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done() && g_get_monotonic_time() < deadline) {
            aio_poll(ctx, true);
        }
        ASSERT_TRUE(done());
    }

    // n workers that are idle when it returns, so no request below waits
    // for one to be created.
    void warm_workers(int n)
    {
        ZyvaEvent gate;
        zyva_event_init(&gate, false);
        std::vector<Job> jobs(n);
        for (Job &j : jobs) {
            j.gate = &gate;
            submit(pool, &j);
        }
        poll_until([&] {
            for (Job &j : jobs) {
                if (!j.started.load()) {
                    return false;
                }
            }
            return true;
        });
        zyva_event_set(&gate);
        poll_until([&] {
            for (Job &j : jobs) {
                if (!j.completions) {
                    return false;
                }
            }
            return true;
        });
        zyva_event_destroy(&gate);
    }

    int fds[2] = {-1, -1};
};

TEST_F(ThreadPoolSpinTest, CompletionsThatComeWhileTheContextSpinsRunOnceAndInOrder)
{
    struct Case {
        const char *name;
        int64_t max_ns;
        bool spins;
    };
    static constexpr Case cases[] = {
        {"spinning", SPIN_NS, true},
        {"not spinning", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_spin(c.max_ns);

        struct Run {
            AioContext *ctx;
            Job jobs[3];
            ZyvaEvent gates[3];
            std::vector<int> order;
            std::atomic<int> callbacks{0};
        } run{ctx};
        struct Done {
            Run *run;
            int index;
        } done[3];
        for (int i = 0; i < 3; i++) {
            zyva_event_init(&run.gates[i], false);
            run.jobs[i].gate = &run.gates[i];
            run.jobs[i].result = 10 + i;
            done[i] = {&run, i};
        }
        auto on_done = [](void *opaque, int ret) {
            auto *d = static_cast<Done *>(opaque);
            Job &job = d->run->jobs[d->index];
            job_done(&job, ret);
            d->run->order.push_back(d->index);
            if (d->index == 0) {
                // Runs on the next pass, before a completion that comes later.
                aio_bh_schedule_oneshot(d->run->ctx, [](void *opaque) {
                    static_cast<Run *>(opaque)->order.push_back(-1);
                }, d->run);
            }
            d->run->callbacks.fetch_add(1);
        };

        warm_workers(3);
        TraceCapture trace({"aio_poll_pool_spin"});
        for (int i = 0; i < 3; i++) {
            thread_pool_submit_aio(pool, job_work, &run.jobs[i], on_done, &done[i]);
        }
        EXPECT_EQ(ctx->pool_requests.load(), 3);
        // Each request is let go once the one before it has completed: it
        // then completes while the context waits.
        std::thread release([&run] {
            for (int i = 0; i < 3; i++) {
                for (int t = 0; t < 10000 && run.callbacks.load() < i; t++) {
                    g_usleep(1000);
                }
                zyva_event_set(&run.gates[i]);
            }
        });
        wait_until([&] { return run.order.size() == 4; });
        release.join();
        std::vector<std::string> spins = trace_lines(trace.stop(), "aio_poll_pool_spin");

        EXPECT_EQ(run.order, (std::vector<int>{0, -1, 1, 2}));
        for (Job &job : run.jobs) {
            EXPECT_EQ(job.completions, 1);
            EXPECT_EQ(job.completed_with, job.result);
            EXPECT_TRUE(pthread_equal(job.completed_on, pthread_self()));
        }
        EXPECT_EQ(ctx->pool_requests.load(), 0);
        if (c.spins) {
            // The last request was the only thing left to wait for: what
            // ended the last spin was its completion.
            ASSERT_FALSE(spins.empty());
            EXPECT_NE(spins.back().find(" came 1"), std::string::npos) << spins.back();
        } else {
            EXPECT_TRUE(spins.empty()) << spins.front();
        }
        for (ZyvaEvent &gate : run.gates) {
            zyva_event_destroy(&gate);
        }
    }
}

TEST_F(ThreadPoolSpinTest, AContextWithNoRequestInFlightSleepsWithoutSpinning)
{
    set_spin(SPIN_NS);
    // A request with a callback and one without, both completed.
    Job with_cb;
    Job without_cb;
    submit(pool, &with_cb);
    thread_pool_submit(pool, job_work, &without_cb);
    wait_until([&] { return with_cb.completions == 1 && without_cb.ran.load(); });
    wait_until([&] { return ctx->pool_requests.load() == 0; });
    ctx->poll_ns = SPIN_NS;

    TraceCapture trace({"aio_poll_pool_spin"});
    std::atomic<bool> woken{false};
    std::thread waker([&] {
        g_usleep(2000);
        aio_bh_schedule_oneshot(ctx, [](void *opaque) {
            static_cast<std::atomic<bool> *>(opaque)->store(true);
        }, &woken);
    });
    wait_until([&] { return woken.load(); });
    waker.join();
    EXPECT_TRUE(trace_lines(trace.stop(), "aio_poll_pool_spin").empty());
    // Rounds that did not spin leave the spin's time alone.
    EXPECT_EQ(ctx->poll_ns, SPIN_NS);
}

TEST_F(ThreadPoolSpinTest, TheSpinTimeStartsWithAShortWaitAndEndsAfterALongOne)
{
    // Unset polling: the context's own default bound.
    EXPECT_GT(ctx->pool_poll_max_ns.load(), 0);
    set_spin(SPIN_NS);
    ctx->poll_ns = 0;
    Job quick;
    submit(pool, &quick);
    wait_until([&] { return quick.completions == 1; });
    // The waits were within the bound: the spin starts at 4 us, and may
    // have grown since.
    EXPECT_GE(ctx->poll_ns, 4000);

    // A bound below what the next wait takes ends spinning (poll-shrink 0).
    aio_context_set_poll_params(ctx, 1000, 0, 0, &error_abort);
    ZyvaEvent gate;
    zyva_event_init(&gate, false);
    Job slow;
    slow.gate = &gate;
    submit(pool, &slow);
    std::thread release([&] {
        g_usleep(5000);
        zyva_event_set(&gate);
    });
    wait_until([&] { return slow.completions == 1; });
    release.join();
    EXPECT_EQ(ctx->poll_ns, 0);
    zyva_event_destroy(&gate);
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
