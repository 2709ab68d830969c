// Coroutines: the core (create, enter, yield, terminate), the record pools,
// scheduling into event-loop contexts and sleeping on a clock.
//
// A coroutine may be resumed by a different thread than the one that
// suspended it, so no function here keeps the address of a thread-local
// across a switch: thread-locals are read through the out-of-line accessors
// below, whose calls the compiler can neither inline nor merge.
#include "util/osdep.h"

#include "util/coroutine.h"

#include <atomic>

#include "block/aio.h"
#include "host/fiber.h"
#include "trace/trace-util.h"
#include "util/coroutine-int.h"
#include "util/notify.h"
#include "util/thread.h"

namespace {

// The thread's own record: the thread as a fiber, never with a caller.
struct Leader {
    Coroutine co{};
    ~Leader() { zyva_fiber_delete(co.fiber); }
};

// A thread's allocation pool: a plain stack, freed when the thread ends.
struct AllocPool {
    Coroutine *head;
    uint32_t size;
    bool cleanup_registered;
    Notifier cleanup;
};

thread_local Coroutine *current;
thread_local Leader leader;
thread_local constinit AllocPool alloc_pool{};

// Records released by any thread: a lock-free stack that is pushed one by
// one and taken whole.
std::atomic<Coroutine *> release_pool;
std::atomic<uint32_t> release_pool_size;

[[gnu::noipa]] Coroutine *get_current()
{
    asm volatile("");
    return current;
}

[[gnu::noipa]] void set_current(Coroutine *co)
{
    asm volatile("");
    current = co;
}

[[gnu::noipa]] Coroutine *get_leader()
{
    asm volatile("");
    return &leader.co;
}

[[gnu::noipa]] AllocPool *get_alloc_pool()
{
    asm volatile("");
    return &alloc_pool;
}

[[noreturn]] void already_scheduled(const char *func, const char *scheduled)
{
    fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", func, scheduled);
    abort();
}

CoroutineAction coroutine_switch(Coroutine *from, Coroutine *to, CoroutineAction action)
{
    set_current(to);
    to->action = action;
    zyva_fiber_switch(from->fiber, to->fiber);
    // Whoever switched back here stored the action in `from`.
    return from->action;
}

// The start routine of every coroutine fiber.  A record taken from a pool
// and entered again resumes inside this loop and runs its new entry.
void coroutine_trampoline(void *opaque)
{
    auto *co = static_cast<Coroutine *>(opaque);
    for (;;) {
        co->entry(co->entry_arg);
        coroutine_switch(co, co->caller.load(std::memory_order_relaxed), COROUTINE_TERMINATE);
    }
}

Coroutine *coroutine_new()
{
    auto *co = new Coroutine{};
    co->fiber = zyva_fiber_new(coroutine_trampoline, co, ZYVA_FIBER_STACK_SIZE);
    return co;
}

void coroutine_delete(Coroutine *co)
{
    zyva_fiber_delete(co->fiber);
    delete co;
}

void coroutine_pool_cleanup(Notifier *n, void *data)
{
    AllocPool *pool = get_alloc_pool();
    while (Coroutine *co = pool->head) {
        pool->head = co->pool_next;
        coroutine_delete(co);
    }
    pool->size = 0;
}

// Every record that enters the allocation pool is freed when the thread
// ends, whichever way it got there.
void alloc_pool_register_cleanup(AllocPool *pool)
{
    if (pool->cleanup_registered) {
        return;
    }
    pool->cleanup_registered = true;
    pool->cleanup.notify = coroutine_pool_cleanup;
    zyva_thread_atexit_add(&pool->cleanup);
}

void coroutine_release(Coroutine *co)
{
    co->caller.store(nullptr, std::memory_order_relaxed);

    if (release_pool_size.load(std::memory_order_relaxed) < COROUTINE_POOL_BATCH_SIZE * 2) {
        Coroutine *head = release_pool.load(std::memory_order_relaxed);
        do {
            co->pool_next = head;
        } while (!release_pool.compare_exchange_weak(head, co, std::memory_order_release,
                                                     std::memory_order_relaxed));
        release_pool_size.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    AllocPool *pool = get_alloc_pool();
    if (pool->size < COROUTINE_POOL_BATCH_SIZE) {
        alloc_pool_register_cleanup(pool);
        co->pool_next = pool->head;
        pool->head = co;
        pool->size++;
        return;
    }

    coroutine_delete(co);
}

} // namespace

uint32_t coroutine_release_pool_size()
{
    return release_pool_size.load(std::memory_order_relaxed);
}

uint32_t coroutine_alloc_pool_size()
{
    return get_alloc_pool()->size;
}

Coroutine *zyva_coroutine_create(CoroutineEntry *entry, void *opaque)
{
    AllocPool *pool = get_alloc_pool();
    Coroutine *co = pool->head;

    if (!co && release_pool_size.load(std::memory_order_relaxed) > COROUTINE_POOL_BATCH_SIZE) {
        alloc_pool_register_cleanup(pool);
        pool->size = release_pool_size.exchange(0, std::memory_order_relaxed);
        pool->head = release_pool.exchange(nullptr, std::memory_order_acquire);
        co = pool->head;
    }

    if (co) {
        pool->head = co->pool_next;
        // The size is an estimate that may run short of the stack.
        if (pool->size > 0) {
            pool->size--;
        }
    } else {
        co = coroutine_new();
    }

    co->entry = entry;
    co->entry_arg = opaque;
    co->co_queue_wakeup_head = nullptr;
    co->co_queue_wakeup_tail = nullptr;
    return co;
}

void zyva_aio_coroutine_enter(AioContext *ctx, Coroutine *co)
{
    Coroutine *self = zyva_coroutine_self();

    // The local list of coroutines to enter, first in first out.
    co->co_queue_next = nullptr;
    Coroutine *pending = co;

    while (pending) {
        Coroutine *to = pending;
        pending = to->co_queue_next;

        const char *scheduled = to->scheduled.load(std::memory_order_seq_cst);
        trace_zyva_aio_coroutine_enter(ctx, self, to, to->entry_arg);
        // Entering it now would enter it a second time later.
        if (scheduled) {
            already_scheduled(__func__, scheduled);
        }
        if (to->caller.load(std::memory_order_relaxed)) {
            fprintf(stderr, "Co-routine re-entered recursively\n");
            abort();
        }

        to->caller.store(self, std::memory_order_relaxed);
        // Ordered before anything that publishes `to` (a wait queue, a
        // timer), so a waker elsewhere finds the context it runs in.
        to->ctx.store(ctx, std::memory_order_release);

        CoroutineAction ret = coroutine_switch(self, to, COROUTINE_ENTER);

        // What `to` woke runs next, in its order, before what was pending.
        if (Coroutine *woken = to->co_queue_wakeup_head) {
            to->co_queue_wakeup_tail->co_queue_next = pending;
            pending = woken;
            to->co_queue_wakeup_head = nullptr;
            to->co_queue_wakeup_tail = nullptr;
        }

        switch (ret) {
        case COROUTINE_YIELD:
            break;
        case COROUTINE_TERMINATE:
            g_assert(!to->locks_held);
            trace_zyva_coroutine_terminate(to);
            coroutine_release(to);
            break;
        default:
            abort();
        }
    }
}

void zyva_coroutine_enter(Coroutine *co)
{
    zyva_aio_coroutine_enter(zyva_get_current_aio_context(), co);
}

void zyva_coroutine_enter_if_inactive(Coroutine *co)
{
    if (!zyva_coroutine_entered(co)) {
        zyva_coroutine_enter(co);
    }
}

void zyva_coroutine_yield()
{
    Coroutine *self = zyva_coroutine_self();
    Coroutine *to = self->caller.load(std::memory_order_relaxed);

    trace_zyva_coroutine_yield(self, to);
    if (!to) {
        fprintf(stderr, "Co-routine is yielding to no one\n");
        abort();
    }
    self->caller.store(nullptr, std::memory_order_relaxed);
    coroutine_switch(self, to, COROUTINE_YIELD);
}

Coroutine *zyva_coroutine_self()
{
    Coroutine *self = get_current();
    if (!self) {
        self = get_leader();
        if (!self->fiber) {
            self->fiber = zyva_fiber_new_thread();
        }
        set_current(self);
    }
    return self;
}

bool zyva_in_coroutine()
{
    Coroutine *self = get_current();
    return self && self->caller.load(std::memory_order_relaxed);
}

bool zyva_coroutine_entered(Coroutine *co)
{
    return co->caller.load(std::memory_order_relaxed) != nullptr;
}

void aio_co_schedule(AioContext *ctx, Coroutine *co)
{
    trace_aio_co_schedule(ctx, co);
    const char *expected = nullptr;
    if (!co->scheduled.compare_exchange_strong(expected, __func__)) {
        already_scheduled(__func__, expected);
    }

    Coroutine *head = ctx->scheduled_coroutines.load(std::memory_order_relaxed);
    do {
        co->co_scheduled_next = head;
    } while (!ctx->scheduled_coroutines.compare_exchange_weak(head, co, std::memory_order_release,
                                                               std::memory_order_relaxed));
    bh_schedule(ctx->co_schedule_bh);
}

void co_schedule_bh_cb(void *opaque)
{
    auto *ctx = static_cast<AioContext *>(opaque);

    // The stack holds the newest first; reversed, they run in the order
    // they were scheduled.
    Coroutine *co = ctx->scheduled_coroutines.exchange(nullptr, std::memory_order_acquire);
    Coroutine *in_order = nullptr;
    while (co) {
        Coroutine *next = co->co_scheduled_next;
        co->co_scheduled_next = in_order;
        in_order = co;
        co = next;
    }

    while (in_order) {
        co = in_order;
        // Entering may schedule `co` again, which rewrites its link.
        in_order = co->co_scheduled_next;
        trace_aio_co_schedule_bh_cb(ctx, co);
        aio_context_acquire(ctx);
        co->scheduled.store(nullptr, std::memory_order_seq_cst);
        zyva_coroutine_enter(co);
        aio_context_release(ctx);
    }
}

void aio_co_wake(Coroutine *co)
{
    aio_co_enter(co->ctx.load(std::memory_order_acquire), co);
}

void aio_co_enter(AioContext *ctx, Coroutine *co)
{
    if (ctx != zyva_get_current_aio_context()) {
        aio_co_schedule(ctx, co);
        return;
    }

    if (zyva_in_coroutine()) {
        // Runs when the current coroutine yields or ends.
        Coroutine *self = zyva_coroutine_self();
        g_assert(self != co);
        co->co_queue_next = nullptr;
        if (self->co_queue_wakeup_tail) {
            self->co_queue_wakeup_tail->co_queue_next = co;
        } else {
            self->co_queue_wakeup_head = co;
        }
        self->co_queue_wakeup_tail = co;
        return;
    }

    aio_context_acquire(ctx);
    zyva_aio_coroutine_enter(ctx, co);
    aio_context_release(ctx);
}

namespace {

void co_sleep_cb(void *opaque)
{
    auto *co = static_cast<Coroutine *>(opaque);
    co->scheduled.store(nullptr, std::memory_order_seq_cst);
    aio_co_wake(co);
}

} // namespace

void zyva_co_sleep_ns(ClockType type, int64_t ns)
{
    AioContext *ctx = zyva_get_current_aio_context();
    Coroutine *co = zyva_coroutine_self();

    const char *expected = nullptr;
    if (!co->scheduled.compare_exchange_strong(expected, __func__)) {
        already_scheduled(__func__, expected);
    }

    Timer *ts = aio_timer_new(ctx, type, SCALE_NS, co_sleep_cb, co);
    timer_mod(ts, zyva_clock_get_ns(type) + ns);
    zyva_coroutine_yield();
    timer_del(ts);
    timer_free(ts);
}
