// Event-loop contexts, bottom halves and the wake-up protocol.
//
// notify_me protocol: a waiter raises notify_me before it computes its
// time-out and lowers it after the wait; a scheduler writes its data, issues
// a full barrier and reads notify_me, and pays for signalling the notifier
// only when it is non-zero.  Work scheduled while notify_me is 0 is found by
// the bottom-half pass that follows every wait.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <cassert>

#include "block/aio.h"
#include "block/thread-pool.h"
#include "util/error.h"

namespace {

// An idle bottom half keeps a wait at most this long.
constexpr int64_t IDLE_BH_TIMEOUT_NS = 10000000;

// The longest spin for thread-pool completions of a context whose polling
// was never set: enough for a worker's wake-up and a 128 KiB copy on a
// loaded host.
constexpr int64_t POOL_POLL_DEFAULT_MAX_NS = 65536;

// Keeps the bottom-half list alive while it is walked outside aio_poll.
struct ListWalk {
    explicit ListWalk(AioContext *ctx) : ctx(ctx) { zyva_lockcnt_inc(&ctx->list_lock); }
    ~ListWalk() { zyva_lockcnt_dec(&ctx->list_lock); }
    ListWalk(const ListWalk &) = delete;
    ListWalk &operator=(const ListWalk &) = delete;
    AioContext *ctx;
};

BottomHalf *bh_link(AioContext *ctx, BottomHalfFunc *cb, void *opaque, bool oneshot)
{
    BottomHalf *bh = new BottomHalf{.ctx = ctx, .cb = cb, .opaque = opaque, .next = nullptr};
    bh->scheduled.store(oneshot, std::memory_order_relaxed);
    bh->idle.store(false, std::memory_order_relaxed);
    bh->deleted.store(oneshot, std::memory_order_relaxed);
    zyva_lockcnt_lock(&ctx->list_lock);
    bh->next = ctx->first_bh.load(std::memory_order_relaxed);
    // Publishes the filled record to walkers that hold no lock.
    ctx->first_bh.store(bh, std::memory_order_release);
    zyva_lockcnt_unlock(&ctx->list_lock);
    return bh;
}

void event_notifier_dummy_cb(EventNotifier *e) {}

// Busy polling is not done on this host; never called.
bool event_notifier_poll(void *opaque)
{
    return false;
}

void aio_timerlist_notify(void *opaque, ClockType type)
{
    aio_notify(static_cast<AioContext *>(opaque));
}

AioContext *source_ctx(GSource *source)
{
    return reinterpret_cast<AioContext *>(source);
}

gboolean aio_ctx_prepare(GSource *source, gint *timeout)
{
    AioContext *ctx = source_ctx(source);
    ctx->notify_me.fetch_or(1);
    // The time-out is computed after notify_me is raised, so a bottom half
    // scheduled from now on either is seen here or wakes the poll.
    *timeout = zyva_timeout_ns_to_ms(aio_compute_timeout(ctx));
    if (aio_prepare_sockets(ctx)) {
        *timeout = 0;
    }
    return *timeout == 0;
}

gboolean aio_ctx_check(GSource *source)
{
    AioContext *ctx = source_ctx(source);
    ctx->notify_me.fetch_and(~1u);
    aio_notify_accept(ctx);
    {
        ListWalk walk(ctx);
        for (BottomHalf *bh = ctx->first_bh.load(std::memory_order_acquire); bh; bh = bh->next) {
            if (bh->scheduled.load()) {
                return true;
            }
        }
    }
    return aio_handlers_pending(ctx) || timerlistgroup_deadline_ns(&ctx->tlg) == 0;
}

gboolean aio_ctx_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    AioContext *ctx = source_ctx(source);
    assert(callback == NULL);
    // The toolkit loop skips check for a source whose prepare reported it
    // ready, so the wait's bit may still be raised here: lowered now, the
    // bottom halves and wake-ups that dispatching schedules cost no
    // notifier write (the next prepare raises it again before any wait).
    ctx->notify_me.fetch_and(~1u);
    aio_notify_accept(ctx);
    aio_dispatch(ctx);
    return G_SOURCE_CONTINUE;
}

void aio_ctx_finalize(GSource *source)
{
    AioContext *ctx = source_ctx(source);
    thread_pool_free(ctx->thread_pool);
    assert(ctx->scheduled_coroutines.load() == nullptr);
    bh_delete(ctx->co_schedule_bh);

    zyva_lockcnt_lock(&ctx->list_lock);
    assert(!zyva_lockcnt_count(&ctx->list_lock));
    while (BottomHalf *bh = ctx->first_bh.load(std::memory_order_relaxed)) {
        // Every owner deleted its bottom halves before dropping the context.
        assert(bh->deleted.load());
        ctx->first_bh.store(bh->next, std::memory_order_relaxed);
        delete bh;
    }
    zyva_lockcnt_unlock(&ctx->list_lock);

    aio_set_event_notifier(ctx, &ctx->notifier, false, nullptr, nullptr);
    aio_free_deleted_handlers(ctx);
    event_notifier_cleanup(&ctx->notifier);
    zyva_rec_mutex_destroy(&ctx->lock);
    zyva_lockcnt_destroy(&ctx->list_lock);
    timerlistgroup_deinit(&ctx->tlg);
}

GSourceFuncs aio_source_funcs = {
    .prepare = aio_ctx_prepare,
    .check = aio_ctx_check,
    .dispatch = aio_ctx_dispatch,
    .finalize = aio_ctx_finalize,
};

} // namespace

// Contexts.

AioContext *aio_context_new(Error **errp)
{
    // The notifier comes first, so a refusal leaves nothing to undo.
    EventNotifier notifier;
    int ret = event_notifier_init(&notifier, false);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Failed to initialize event notifier");
        return nullptr;
    }

    auto *ctx = reinterpret_cast<AioContext *>(g_source_new(&aio_source_funcs, sizeof(AioContext)));
    ctx->notifier = notifier;
    g_source_set_can_recurse(&ctx->source, true);
    zyva_lockcnt_init(&ctx->list_lock);
    ctx->co_schedule_bh = aio_bh_new(ctx, co_schedule_bh_cb, ctx);
    ctx->scheduled_coroutines.store(nullptr);
    aio_set_event_notifier(ctx, &ctx->notifier, false, event_notifier_dummy_cb,
                           event_notifier_poll);
    ctx->thread_pool = nullptr;
    zyva_rec_mutex_init(&ctx->lock);
    timerlistgroup_init(&ctx->tlg, aio_timerlist_notify, ctx);
    ctx->poll_ns = 0;
    ctx->poll_recheck = false;
    ctx->poll_max_ns = 0;
    ctx->poll_grow = 0;
    ctx->poll_shrink = 0;
    ctx->pool_requests = 0;
    ctx->pool_poll_max_ns = POOL_POLL_DEFAULT_MAX_NS;
    return ctx;
}

void aio_context_ref(AioContext *ctx)
{
    g_source_ref(&ctx->source);
}

void aio_context_unref(AioContext *ctx)
{
    g_source_unref(&ctx->source);
}

GSource *aio_get_g_source(AioContext *ctx)
{
    g_source_ref(&ctx->source);
    return &ctx->source;
}

void aio_context_acquire(AioContext *ctx)
{
    zyva_rec_mutex_lock(&ctx->lock);
}

void aio_context_release(AioContext *ctx)
{
    zyva_rec_mutex_unlock(&ctx->lock);
}

ZyvaThreadPool *aio_get_thread_pool(AioContext *ctx)
{
    if (!ctx->thread_pool) {
        ctx->thread_pool = thread_pool_new(ctx);
    }
    return ctx->thread_pool;
}

void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow, int64_t shrink,
                                 Error **errp)
{
    ctx->poll_max_ns.store(max_ns, std::memory_order_relaxed);
    ctx->poll_grow.store(grow, std::memory_order_relaxed);
    ctx->poll_shrink.store(shrink, std::memory_order_relaxed);
    ctx->pool_poll_max_ns.store(max_ns, std::memory_order_relaxed);
    // A sleeping poll picks the new bounds up at once.
    aio_notify(ctx);
}

// Bottom halves.

BottomHalf *aio_bh_new(AioContext *ctx, BottomHalfFunc *cb, void *opaque)
{
    return bh_link(ctx, cb, opaque, false);
}

void aio_bh_schedule_oneshot(AioContext *ctx, BottomHalfFunc *cb, void *opaque)
{
    bh_link(ctx, cb, opaque, true);
    aio_notify(ctx);
}

void bh_schedule(BottomHalf *bh)
{
    // Once scheduled, the node may run, delete itself and be freed in its
    // context's thread: nothing of it is read after the exchange.
    AioContext *ctx = bh->ctx;
    bh->idle.store(false, std::memory_order_relaxed);
    // The exchange orders the caller's writes before the callback reads
    // them, and makes a second schedule before the run a no-op.
    if (!bh->scheduled.exchange(true)) {
        aio_notify(ctx);
    }
}

void bh_schedule_idle(BottomHalf *bh)
{
    bh->idle.store(true, std::memory_order_relaxed);
    bh->scheduled.store(true);
}

void bh_cancel(BottomHalf *bh)
{
    bh->scheduled.store(false);
}

void bh_delete(BottomHalf *bh)
{
    bh->scheduled.store(false);
    bh->deleted.store(true);
}

void aio_bh_call(BottomHalf *bh)
{
    bh->cb(bh->opaque);
}

bool aio_bh_poll(AioContext *ctx)
{
    bool progress = false;
    bool deleted = false;

    // Newest first: bottom halves run from the most recently created to
    // the oldest, whatever the order in which they were scheduled; those
    // created during the pass wait for the next one.
    BottomHalf *next;
    for (BottomHalf *bh = ctx->first_bh.load(std::memory_order_acquire); bh; bh = next) {
        next = bh->next;
        // A reschedule from inside the callback sets the flag again and
        // runs the node on the next pass, not in this one.
        if (bh->scheduled.exchange(false)) {
            if (!bh->idle.load(std::memory_order_relaxed)) {
                progress = true;
            }
            bh->idle.store(false, std::memory_order_relaxed);
            aio_bh_call(bh);
        }
        if (bh->deleted.load()) {
            deleted = true;
        }
    }

    // Only the last walker frees: nobody else can hold a pointer to a node.
    if (deleted && zyva_lockcnt_dec_if_lock(&ctx->list_lock)) {
        BottomHalf *prev = nullptr;
        BottomHalf *bh = ctx->first_bh.load(std::memory_order_relaxed);
        while (bh) {
            BottomHalf *after = bh->next;
            if (bh->deleted.load() && !bh->scheduled.load()) {
                if (prev) {
                    prev->next = after;
                } else {
                    ctx->first_bh.store(after, std::memory_order_relaxed);
                }
                delete bh;
            } else {
                prev = bh;
            }
            bh = after;
        }
        zyva_lockcnt_inc_and_unlock(&ctx->list_lock);
    }
    return progress;
}

// Wake-ups.

void aio_notify(AioContext *ctx)
{
    // Orders the caller's writes (a scheduled flag, a queued coroutine)
    // before the read of notify_me; pairs with the waiter's raise of
    // notify_me before it looks for work.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ctx->notify_me.load(std::memory_order_relaxed)) {
        event_notifier_set(&ctx->notifier);
        ctx->notified.store(true);
    }
}

void aio_notify_accept(AioContext *ctx)
{
    if (ctx->notified.exchange(false)) {
        event_notifier_test_and_clear(&ctx->notifier);
    }
}

int64_t aio_compute_timeout(AioContext *ctx)
{
    uint64_t timeout = UINT64_MAX; // -1: no limit
    {
        ListWalk walk(ctx);
        for (BottomHalf *bh = ctx->first_bh.load(std::memory_order_acquire); bh; bh = bh->next) {
            if (!bh->scheduled.load()) {
                continue;
            }
            if (!bh->idle.load(std::memory_order_relaxed)) {
                return 0;
            }
            timeout = IDLE_BH_TIMEOUT_NS;
        }
    }
    int64_t deadline = timerlistgroup_deadline_ns(&ctx->tlg);
    if (deadline == 0) {
        return 0;
    }
    // Unsigned, so a missing deadline (-1) loses to any real value.
    return int64_t(std::min(timeout, uint64_t(deadline)));
}
