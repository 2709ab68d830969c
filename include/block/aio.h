// Event-loop contexts.
//
// An AioContext is one event loop's worth of work: bottom halves (deferred
// callbacks), handlers of event notifiers and descriptors, one timer list per
// clock, coroutines queued to be entered in it, an optional thread pool and a
// recursive lock.  It is driven either as a glib event source (the record
// starts with the GSource, so the context is the source) or directly with
// aio_poll.  Any thread may schedule bottom halves, notify, queue coroutines
// or register handlers; only the thread that runs the context polls and
// dispatches it.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <cassert>

#include <glib.h>

#include "util/event-notifier.h"
#include "util/lockcnt.h"
#include "util/thread.h"
#include "util/timer.h"

struct Error;
struct AioContext;
struct AioHandler;
struct BottomHalf;
struct Coroutine;
struct ZyvaThreadPool;
struct BlockNode;

using BottomHalfFunc = void(void *opaque);
using IOHandler = void(void *opaque);
// A busy-polling handler: looks for work and does it; true on progress.
using AioPollFn = bool(void *opaque);
using EventNotifierHandler = void(EventNotifier *e);

// The record is allocated zero-filled by g_source_new, so every field below
// starts at 0 / null before aio_context_new initialises it.
struct AioContext {
    GSource source;

    // Taken by aio_context_acquire/release; serialises users of the
    // context across threads.
    ZyvaRecMutex lock;

    // Handlers, newest first; walked under a count of list_lock.
    std::atomic<AioHandler *> first_handler;

    // Bit 0: the glib loop is about to block on this context; each blocking
    // aio_poll adds 2 while it waits.  Non-zero means a waiter may sleep.
    std::atomic<uint32_t> notify_me;

    // Guards the bottom-half and handler lists: walkers count themselves,
    // nodes are freed only by the last one.
    ZyvaLockCnt list_lock;

    // Bottom halves, newest first.
    std::atomic<BottomHalf *> first_bh;

    // aio_notify signalled the notifier and no one acknowledged it yet.
    std::atomic<bool> notified;
    EventNotifier notifier;

    // Coroutines queued by aio_co_schedule, a lock-free stack linked
    // through the coroutine's scheduling link; entered by co_schedule_bh.
    std::atomic<Coroutine *> scheduled_coroutines;
    BottomHalf *co_schedule_bh;

    // Created on first use by aio_get_thread_pool; touched only in the
    // context's thread.
    ZyvaThreadPool *thread_pool;

    TimerListGroup tlg;

    // While non-zero, handlers registered as external are left out of waits.
    std::atomic<int32_t> external_disable_cnt;
    // Busy polling before a blocking wait: the current time, adapted by
    // the polling thread alone, and its bounds, which any thread may set.
    int64_t poll_ns;
    // The last polling stretch ended with work done, after which a queue
    // may have taken work without a kick: the next blocking round looks.
    bool poll_recheck;
    std::atomic<int64_t> poll_max_ns;
    std::atomic<int64_t> poll_grow;
    std::atomic<int64_t> poll_shrink;
    // Thread-pool requests of this context not yet completed.  While there
    // are any, a blocking poll first spins (the adapted polling time, at
    // most pool_poll_max_ns) for a bottom half: the completion is then
    // taken without the worker writing the notifier or this thread
    // sleeping, even where the handlers cannot be polled.
    std::atomic<int32_t> pool_requests;
    // Set with poll_max_ns by aio_context_set_poll_params; a default for
    // contexts that never set it.
    std::atomic<int64_t> pool_poll_max_ns;
};

static_assert(offsetof(AioContext, source) == 0, "the context is its own GSource");

// One deferred callback.  Created with the context's list lock held and
// freed only by the context's bottom-half pass.
struct BottomHalf {
    AioContext *ctx;
    BottomHalfFunc *cb;
    void *opaque;
    // Set before the node is published; changed only by the last walker.
    BottomHalf *next;
    std::atomic<bool> scheduled;
    std::atomic<bool> idle;
    std::atomic<bool> deleted;
};

// Contexts.
// Returns null with the error set when the host refuses an eventfd.  The
// caller owns the one reference.
AioContext *aio_context_new(Error **errp);
void aio_context_ref(AioContext *ctx);
void aio_context_unref(AioContext *ctx);
// The context as an event source, with a new reference.
GSource *aio_get_g_source(AioContext *ctx);
void aio_context_acquire(AioContext *ctx);
void aio_context_release(AioContext *ctx);
// Created on first call; the caller runs in the context's thread.
ZyvaThreadPool *aio_get_thread_pool(AioContext *ctx);
// Longest busy poll before a blocking aio_poll sleeps (0: none); the time
// grows by `grow` (0: doubles) while events come within it and shrinks by
// `shrink` (0: back to none) after a longer wait.  max_ns also bounds the
// spin for thread-pool completions (0: none).
void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow, int64_t shrink,
                                 Error **errp);

// The calling thread's context: its I/O thread's, else the main loop's.
AioContext *zyva_get_current_aio_context();
// The main loop's context (null before zyva_init_main_loop).
AioContext *zyva_get_aio_context();

// Bottom halves.
// Unscheduled; the context is not woken.
BottomHalf *aio_bh_new(AioContext *ctx, BottomHalfFunc *cb, void *opaque);
// Runs cb once, soon, and frees the record.
void aio_bh_schedule_oneshot(AioContext *ctx, BottomHalfFunc *cb, void *opaque);
// Scheduling twice before the bottom half runs runs it once.
void bh_schedule(BottomHalf *bh);
// Runs within 10 ms of a poll, without waking the context.
void bh_schedule_idle(BottomHalf *bh);
void bh_cancel(BottomHalf *bh);
// The context frees the record later; callable from the bottom half's own
// callback.
void bh_delete(BottomHalf *bh);
void aio_bh_call(BottomHalf *bh);
// One pass over the bottom halves; the caller holds a count of list_lock.
// True when a bottom half that is not idle ran.
bool aio_bh_poll(AioContext *ctx);

// Wake-ups.
// Wakes a waiter of the context, if there is one; any thread.  Costs a
// barrier and one read when nobody waits.
void aio_notify(AioContext *ctx);
void aio_notify_accept(AioContext *ctx);
// Nanoseconds the context may sleep: 0 when a bottom half is due, else the
// nearest timer (at most 10 ms while an idle bottom half waits), else -1.
int64_t aio_compute_timeout(AioContext *ctx);

// Coroutines in contexts (defined by the coroutine layer).
void aio_co_schedule(AioContext *ctx, Coroutine *co);
void aio_co_wake(Coroutine *co);
void aio_co_enter(AioContext *ctx, Coroutine *co);
// The callback of ctx->co_schedule_bh (opaque is the context): enters the
// coroutines of ctx->scheduled_coroutines in the order they were queued.
void co_schedule_bh_cb(void *opaque);

// Handlers (the polling layer).  Both end with aio_notify, so a waiting
// poll picks up the change.
// A null notify handler removes the notifier's handler.
void aio_set_event_notifier(AioContext *ctx, EventNotifier *notifier, bool is_external,
                            EventNotifierHandler *io_read, AioPollFn *io_poll);
void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *notifier,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end);
// Both handlers null removes the descriptor's handlers.  The descriptor is
// also a poll record of the context's event source, so the glib loop wakes
// for it.
void aio_set_fd_handler(AioContext *ctx, int fd, bool is_external, IOHandler *io_read,
                        IOHandler *io_write, AioPollFn *io_poll, void *opaque);
// Frees handlers removed while the list was walked, unless someone walks
// it still (the context's finalisation, after its last poll).
void aio_free_deleted_handlers(AioContext *ctx);
// Nothing for glib's path to check in advance: the descriptors are its
// own poll records.  Always false on this host.
bool aio_prepare_sockets(AioContext *ctx);
bool aio_handlers_pending(AioContext *ctx);
// A spin for thread-pool completions before a wait on the context's
// descriptors, as a blocking aio_poll makes one; for an event loop that
// makes that wait itself (the main loop's).  While a request is in flight
// it spins the context's adapted polling time, at most pool_poll_max_ns and
// the wait's time-out, for a bottom half or timer of the context to become
// due; descriptors that become ready meanwhile wait for the wait after it.
// Prepare and finish run where the context is polled (in the program, with
// the big lock held); the spin itself takes neither the big lock nor the
// replay lock.
struct AioPoolSpin {
    // 0: no spin this round.
    int64_t max_ns;
    int64_t spin_ns;
    int64_t start_ns;
};
// timeout_ns: the wait's own (-1: none; 0: no spin).
AioPoolSpin aio_pool_spin_prepare(AioContext *ctx, int64_t timeout_ns);
// True when something came: the wait after it should not sleep.
bool aio_pool_spin_run(AioContext *ctx, AioPoolSpin *spin);
// After the wait: adapts the polling time to how long the two took.
void aio_pool_spin_finish(AioContext *ctx, const AioPoolSpin &spin);
// One non-blocking dispatch pass (the event source's dispatch hook).
void aio_dispatch(AioContext *ctx);
// Runs one round of the context; with `blocking`, sleeps until something
// happens.  True when a bottom half that is not idle, a handler other than
// the context's own notifier, or a timer ran.
bool aio_poll(AioContext *ctx, bool blocking);

static inline bool aio_handler_enabled(AioContext *ctx, bool is_external)
{
    return !is_external || !ctx->external_disable_cnt.load();
}
static inline void aio_disable_external(AioContext *ctx)
{
    ctx->external_disable_cnt.fetch_add(1);
}
static inline void aio_enable_external(AioContext *ctx)
{
    int32_t old = ctx->external_disable_cnt.fetch_sub(1);
    assert(old > 0);
    if (old == 1) {
        // Let a waiting poll take the external handlers back in.
        aio_notify(ctx);
    }
}

// Timers of a context.
static inline void aio_timer_init(AioContext *ctx, Timer *ts, ClockType type, int32_t scale,
                                  ZyvaTimerCB *cb, void *opaque)
{
    timer_init(ts, ctx->tlg.tl[type], scale, cb, opaque);
}
static inline Timer *aio_timer_new(AioContext *ctx, ClockType type, int32_t scale, ZyvaTimerCB *cb,
                                   void *opaque)
{
    return timer_new_tl(ctx->tlg.tl[type], scale, cb, opaque);
}

// Waiting in the main loop for work done in another context.
struct AioWait {
    // Threads polling the main loop while they wait; non-zero means the
    // other side kicks the main loop when it finishes.
    std::atomic<uint32_t> num_waiters;
};

// Makes a blocking aio_poll of the main context return, if anyone waits.
void aio_wait_kick(AioWait *wait);
// Runs fn(opaque) in ctx and returns when it has run; from the main loop
// thread.
void aio_wait_bh_oneshot(AioContext *ctx, BottomHalfFunc *fn, void *opaque);

// Polls until cond() is false.  In the context's home thread it polls the
// context itself, and goes on while a poll makes progress.  Otherwise (only
// from the main loop thread, with ctx acquired once) it polls the main
// context with ctx released while cond() holds, and then ctx without
// blocking until that makes no progress.  Returns whether it waited.
template <typename Cond> bool aio_wait_while(AioWait *wait, AioContext *ctx, Cond cond)
{
    bool waited = false;
    bool busy = true;
    if (ctx == zyva_get_current_aio_context()) {
        while (cond() || busy) {
            bool blocking = cond();
            busy = aio_poll(ctx, blocking);
            waited |= blocking || busy;
        }
        return waited;
    }
    assert(zyva_get_current_aio_context() == zyva_get_aio_context());
    wait->num_waiters.fetch_add(1);
    while (busy) {
        if (cond()) {
            // Whatever this poll did, the condition is tested again.
            aio_context_release(ctx);
            aio_poll(zyva_get_aio_context(), true);
            aio_context_acquire(ctx);
            waited = true;
        } else {
            busy = aio_poll(ctx, false);
            waited |= busy;
        }
    }
    wait->num_waiters.fetch_sub(1);
    return waited;
}

// Control block of one asynchronous request: the front of a larger record
// whose size the kind gives.
struct BlockAcb;
using BlockCompletionFunc = void(void *opaque, int ret);

struct BlockAcbInfo {
    void (*cancel_async)(BlockAcb *acb);
    AioContext *(*get_aio_context)(BlockAcb *acb);
    size_t aiocb_size;
};

struct BlockAcb {
    const BlockAcbInfo *aiocb_info;
    BlockNode *bs;
    BlockCompletionFunc *cb;
    void *opaque;
    int32_t refcnt;
};

// A zero-filled record of the kind's size with refcnt 1.
void *aio_get(const BlockAcbInfo *aiocb_info, BlockNode *bs, BlockCompletionFunc *cb,
              void *opaque);
void aio_ref(void *p);
void aio_unref(void *p);
