// Worker thread pools of event-loop contexts.
//
// Submit, completion and cancel run in the context's thread; workers touch
// only the request queue and the counts (under the pool lock) and the
// request's state and result.  A request's result is written before its
// state becomes done and read after the state was seen done.
#include "util/osdep.h"

#include "block/thread-pool.h"

#include <atomic>

#include "trace/trace-util.h"
#include "util/coroutine.h"
#include "util/thread.h"

namespace {

enum ThreadPoolState : int32_t {
    THREAD_QUEUED = 0,
    THREAD_ACTIVE = 1,
    THREAD_DONE = 2,
};

constexpr int MAX_WORKERS = 64;
// A worker idle this long ends.
constexpr int WORKER_IDLE_MS = 10000;

struct ThreadPoolRequest {
    BlockAcb common;
    ZyvaThreadPool *pool;
    ThreadPoolFunc *func;
    void *arg;
    // ThreadPoolState; written by a worker, read in the context's thread.
    int32_t state;
    int ret;
    // Link of the request queue (pool lock).
    ThreadPoolRequest *queue_next;
    // Links of the all-requests list (context thread only).
    ThreadPoolRequest *all_next;
    ThreadPoolRequest **all_pprev;
};

std::atomic_ref<int32_t> request_state(ThreadPoolRequest *req)
{
    return std::atomic_ref<int32_t>(req->state);
}

const BlockAcbInfo thread_pool_aiocb_info = {
    .cancel_async = thread_pool_cancel,
    .get_aio_context = thread_pool_get_aio_context,
    .aiocb_size = sizeof(ThreadPoolRequest),
};

} // namespace

struct ZyvaThreadPool {
    AioContext *ctx;
    BottomHalf *completion_bh;
    ZyvaMutex lock;
    ZyvaCond worker_stopped;
    // One unit per queued request and one per stop request.
    ZyvaSemaphore sem;
    int max_threads;
    BottomHalf *new_thread_bh;

    // Every request not yet completed, newest first (context thread only).
    ThreadPoolRequest *head;

    // Guarded by `lock`.
    ThreadPoolRequest *queue_head;
    ThreadPoolRequest **queue_tail;
    int32_t cur_threads;
    int32_t idle_threads;
    int32_t new_threads;     // to be created
    int32_t pending_threads; // created, not yet running
    bool stopping;
};

namespace {

void *worker_thread(void *opaque);

// With the lock held.  A starting worker creates the next one itself, so
// threads are never created in a loop under the lock.
void do_spawn_thread(ZyvaThreadPool *pool)
{
    if (!pool->new_threads) {
        return;
    }
    pool->new_threads--;
    pool->pending_threads++;
    ZyvaThread thread;
    zyva_thread_create(&thread, "worker", worker_thread, pool, ZYVA_THREAD_DETACHED);
}

void spawn_thread_bh_fn(void *opaque)
{
    auto *pool = static_cast<ZyvaThreadPool *>(opaque);
    zyva_mutex_lock(&pool->lock);
    do_spawn_thread(pool);
    zyva_mutex_unlock(&pool->lock);
}

// With the lock held.  Creation happens in the context's thread (never on
// the submitter's, which may be a vCPU), or by a worker still starting.
void spawn_thread(ZyvaThreadPool *pool)
{
    pool->cur_threads++;
    pool->new_threads++;
    if (!pool->pending_threads) {
        bh_schedule(pool->new_thread_bh);
    }
}

void *worker_thread(void *opaque)
{
    auto *pool = static_cast<ZyvaThreadPool *>(opaque);

    zyva_mutex_lock(&pool->lock);
    pool->pending_threads--;
    do_spawn_thread(pool);

    while (!pool->stopping) {
        int ret;
        do {
            pool->idle_threads++;
            zyva_mutex_unlock(&pool->lock);
            ret = zyva_sem_timedwait(&pool->sem, WORKER_IDLE_MS);
            zyva_mutex_lock(&pool->lock);
            pool->idle_threads--;
        } while (ret == -1 && pool->queue_head);
        if (ret == -1 || pool->stopping) {
            break;
        }

        ThreadPoolRequest *req = pool->queue_head;
        g_assert(req);
        pool->queue_head = req->queue_next;
        if (!pool->queue_head) {
            pool->queue_tail = &pool->queue_head;
        }
        request_state(req).store(THREAD_ACTIVE, std::memory_order_relaxed);
        zyva_mutex_unlock(&pool->lock);

        ret = req->func(req->arg);
        req->ret = ret;
        request_state(req).store(THREAD_DONE, std::memory_order_release);

        zyva_mutex_lock(&pool->lock);
        bh_schedule(pool->completion_bh);
    }

    pool->cur_threads--;
    zyva_cond_signal(&pool->worker_stopped);
    zyva_mutex_unlock(&pool->lock);
    return nullptr;
}

void all_requests_unlink(ThreadPoolRequest *req)
{
    if (req->all_next) {
        req->all_next->all_pprev = req->all_pprev;
    }
    *req->all_pprev = req->all_next;
}

void thread_pool_completion_bh(void *opaque)
{
    auto *pool = static_cast<ZyvaThreadPool *>(opaque);

    aio_context_acquire(pool->ctx);
restart:
    for (ThreadPoolRequest *req = pool->head, *next; req; req = next) {
        next = req->all_next;
        if (request_state(req).load(std::memory_order_acquire) != THREAD_DONE) {
            continue;
        }

        trace_thread_pool_complete(pool, req, req->common.opaque, req->ret);
        all_requests_unlink(req);
        pool->ctx->pool_requests.fetch_sub(1, std::memory_order_relaxed);

        if (!req->common.cb) {
            aio_unref(req);
            continue;
        }

        // The callback may poll the loop waiting for another request that
        // completed meanwhile: it must find this bottom half scheduled.
        bh_schedule(pool->completion_bh);
        aio_context_release(pool->ctx);
        req->common.cb(req->common.opaque, req->ret);
        aio_context_acquire(pool->ctx);
        // The walk starts over anyway.
        bh_cancel(pool->completion_bh);
        aio_unref(req);
        goto restart;
    }
    aio_context_release(pool->ctx);
}

struct ThreadPoolCo {
    Coroutine *co;
    int ret;
};

void thread_pool_co_cb(void *opaque, int ret)
{
    auto *co = static_cast<ThreadPoolCo *>(opaque);
    co->ret = ret;
    aio_co_wake(co->co);
}

} // namespace

ZyvaThreadPool *thread_pool_new(AioContext *ctx)
{
    if (!ctx) {
        ctx = zyva_get_aio_context();
    }

    auto *pool = g_new0(ZyvaThreadPool, 1);
    pool->ctx = ctx;
    pool->completion_bh = aio_bh_new(ctx, thread_pool_completion_bh, pool);
    zyva_mutex_init(&pool->lock);
    zyva_cond_init(&pool->worker_stopped);
    zyva_sem_init(&pool->sem, 0);
    pool->max_threads = MAX_WORKERS;
    pool->new_thread_bh = aio_bh_new(ctx, spawn_thread_bh_fn, pool);
    pool->head = nullptr;
    pool->queue_head = nullptr;
    pool->queue_tail = &pool->queue_head;
    return pool;
}

void thread_pool_free(ZyvaThreadPool *pool)
{
    if (!pool) {
        return;
    }

    g_assert(pool->head == nullptr);

    zyva_mutex_lock(&pool->lock);
    // Workers not created yet never will be.
    bh_delete(pool->new_thread_bh);
    pool->cur_threads -= pool->new_threads;
    pool->new_threads = 0;

    pool->stopping = true;
    while (pool->cur_threads > 0) {
        zyva_sem_post(&pool->sem);
        zyva_cond_wait(&pool->worker_stopped, &pool->lock);
    }
    zyva_mutex_unlock(&pool->lock);

    bh_delete(pool->completion_bh);
    zyva_sem_destroy(&pool->sem);
    zyva_cond_destroy(&pool->worker_stopped);
    zyva_mutex_destroy(&pool->lock);
    g_free(pool);
}

BlockAcb *thread_pool_submit_aio(ZyvaThreadPool *pool, ThreadPoolFunc *func, void *arg,
                                 BlockCompletionFunc *cb, void *opaque)
{
    auto *req =
        static_cast<ThreadPoolRequest *>(aio_get(&thread_pool_aiocb_info, nullptr, cb, opaque));
    req->func = func;
    req->arg = arg;
    request_state(req).store(THREAD_QUEUED, std::memory_order_relaxed);
    req->pool = pool;

    req->all_next = pool->head;
    if (pool->head) {
        pool->head->all_pprev = &req->all_next;
    }
    pool->head = req;
    req->all_pprev = &pool->head;
    pool->ctx->pool_requests.fetch_add(1, std::memory_order_relaxed);

    trace_thread_pool_submit(pool, req, arg);

    zyva_mutex_lock(&pool->lock);
    if (pool->idle_threads == 0 && pool->cur_threads < pool->max_threads) {
        spawn_thread(pool);
    }
    req->queue_next = nullptr;
    *pool->queue_tail = req;
    pool->queue_tail = &req->queue_next;
    zyva_mutex_unlock(&pool->lock);
    zyva_sem_post(&pool->sem);
    return &req->common;
}

int thread_pool_submit_co(ZyvaThreadPool *pool, ThreadPoolFunc *func, void *arg)
{
    ThreadPoolCo tpc = {zyva_coroutine_self(), -EINPROGRESS};
    g_assert(zyva_in_coroutine());
    thread_pool_submit_aio(pool, func, arg, thread_pool_co_cb, &tpc);
    zyva_coroutine_yield();
    return tpc.ret;
}

void thread_pool_submit(ZyvaThreadPool *pool, ThreadPoolFunc *func, void *arg)
{
    thread_pool_submit_aio(pool, func, arg, nullptr, nullptr);
}

void thread_pool_cancel(BlockAcb *acb)
{
    ThreadPoolRequest *req = container_of(acb, ThreadPoolRequest, common);
    ZyvaThreadPool *pool = req->pool;

    trace_thread_pool_cancel(req, acb->opaque);

    zyva_mutex_lock(&pool->lock);
    // Taking a unit without waiting means no worker is about to take this
    // request: each queued request has one unit.
    if (request_state(req).load(std::memory_order_relaxed) == THREAD_QUEUED &&
        zyva_sem_timedwait(&pool->sem, 0) == 0) {
        ThreadPoolRequest **link = &pool->queue_head;
        while (*link != req) {
            link = &(*link)->queue_next;
        }
        *link = req->queue_next;
        if (pool->queue_tail == &req->queue_next) {
            pool->queue_tail = link;
        }
        req->ret = -ECANCELED;
        request_state(req).store(THREAD_DONE, std::memory_order_release);
        bh_schedule(pool->completion_bh);
    }
    zyva_mutex_unlock(&pool->lock);
}

AioContext *thread_pool_get_aio_context(BlockAcb *acb)
{
    return container_of(acb, ThreadPoolRequest, common)->pool->ctx;
}
