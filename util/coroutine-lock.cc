// Coroutine queues, mutexes and read/write locks.
//
// CoMutex: `locked` counts the holder and every locker that announced
// itself.  A locker announces itself (increments `locked`) before it queues
// a wait record, which opens a window in which an unlocker sees a waiter
// counted but none queued.  The hand-off closes it: the unlocker publishes
// a hand-off number, and exactly one party, the unlocker that withdraws it
// again or the locker that takes it by compare-and-swap, pops and wakes the
// next waiter.  So the pop stack has one user at a time.
#include "util/osdep.h"

#include "util/coroutine-lock.h"

#include <atomic>

#include "block/aio.h"
#include "trace/trace-util.h"
#include "util/coroutine-int.h"

namespace {

// Bounded spinning while another thread holds the mutex briefly.
constexpr int CO_MUTEX_SPIN_LIMIT = 1000;

Coroutine *co_queue_pop(CoQueue *queue)
{
    Coroutine *co = queue->head;
    if (co) {
        queue->head = co->co_queue_next;
        if (!queue->head) {
            queue->tail = nullptr;
        }
        co->co_queue_next = nullptr;
    }
    return co;
}

void co_mutex_lock_object(void *object)
{
    zyva_co_mutex_lock(static_cast<CoMutex *>(object));
}

void co_mutex_unlock_object(void *object)
{
    zyva_co_mutex_unlock(static_cast<CoMutex *>(object));
}

void push_waiter(CoMutex *mutex, CoWaitRecord *w)
{
    w->co = zyva_coroutine_self();
    CoWaitRecord *head = mutex->from_push.load(std::memory_order_relaxed);
    do {
        w->next = head;
    } while (!mutex->from_push.compare_exchange_weak(head, w, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

// Only the party responsible for the next wake-up calls this.
CoWaitRecord *pop_waiter(CoMutex *mutex)
{
    CoWaitRecord *to_pop = mutex->to_pop.load(std::memory_order_relaxed);
    if (!to_pop) {
        // The push stack holds the newest first; moving it over record by
        // record restores arrival order.
        CoWaitRecord *w = mutex->from_push.exchange(nullptr, std::memory_order_acquire);
        while (w) {
            CoWaitRecord *next = w->next;
            w->next = to_pop;
            to_pop = w;
            w = next;
        }
    }
    if (to_pop) {
        mutex->to_pop.store(to_pop->next, std::memory_order_relaxed);
    }
    return to_pop;
}

// The test a locker applies before it takes a published hand-off, and an
// unlocker after it published one: yes unless both waiter stacks hold
// entries.  With both empty the unlocker therefore withdraws and retries
// until the late locker has queued itself, and then wakes it.
bool waiter_test(CoMutex *mutex)
{
    return !(mutex->to_pop.load(std::memory_order_relaxed) &&
             mutex->from_push.load(std::memory_order_relaxed));
}

// Hands the mutex to the waiter.  The record lives on the waiter's stack:
// it is not touched once the waiter may run.
void co_mutex_wake(CoMutex *mutex, CoWaitRecord *w)
{
    Coroutine *co = w->co;
    mutex->ctx.store(co->ctx.load(std::memory_order_acquire), std::memory_order_relaxed);
    aio_co_wake(co);
}

void co_mutex_lock_slowpath(AioContext *ctx, CoMutex *mutex)
{
    Coroutine *self = zyva_coroutine_self();
    CoWaitRecord w;

    trace_zyva_co_mutex_lock_entry(mutex, self);
    push_waiter(mutex, &w);

    // An unlocker may have found nobody queued and published a hand-off
    // meanwhile: whoever takes it wakes the next waiter.
    uint32_t old_handoff = mutex->handoff.load(std::memory_order_seq_cst);
    if (old_handoff && waiter_test(mutex) &&
        mutex->handoff.compare_exchange_strong(old_handoff, 0, std::memory_order_seq_cst)) {
        CoWaitRecord *to_wake = pop_waiter(mutex);
        if (to_wake->co == self) {
            // This coroutine is the next in line: it holds the mutex.
            g_assert(to_wake == &w);
            mutex->ctx.store(ctx, std::memory_order_relaxed);
            return;
        }
        co_mutex_wake(mutex, to_wake);
    }

    zyva_coroutine_yield();
    trace_zyva_co_mutex_lock_return(mutex, self);
}

} // namespace

void zyva_co_queue_init(CoQueue *queue)
{
    queue->head = nullptr;
    queue->tail = nullptr;
}

void zyva_co_queue_wait(CoQueue *queue, ZyvaLockable *lock)
{
    Coroutine *self = zyva_coroutine_self();
    self->co_queue_next = nullptr;
    if (queue->tail) {
        queue->tail->co_queue_next = self;
    } else {
        queue->head = self;
    }
    queue->tail = self;

    if (lock) {
        lock->unlock(lock->object);
    }
    zyva_coroutine_yield();
    g_assert(zyva_in_coroutine());
    if (lock) {
        lock->lock(lock->object);
    }
}

bool zyva_co_queue_next(CoQueue *queue)
{
    g_assert(zyva_in_coroutine());
    Coroutine *next = co_queue_pop(queue);
    if (!next) {
        return false;
    }
    aio_co_wake(next);
    return true;
}

bool zyva_co_queue_restart_all(CoQueue *queue)
{
    g_assert(zyva_in_coroutine());
    bool woke = false;
    while (zyva_co_queue_next(queue)) {
        woke = true;
    }
    return woke;
}

bool zyva_co_enter_next(CoQueue *queue, ZyvaLockable *lock)
{
    Coroutine *next = co_queue_pop(queue);
    if (!next) {
        return false;
    }
    if (lock) {
        lock->unlock(lock->object);
    }
    aio_co_wake(next);
    if (lock) {
        lock->lock(lock->object);
    }
    return true;
}

bool zyva_co_queue_empty(CoQueue *queue)
{
    return queue->head == nullptr;
}

void zyva_co_mutex_init(CoMutex *mutex)
{
    mutex->locked.store(0, std::memory_order_relaxed);
    mutex->ctx.store(nullptr, std::memory_order_relaxed);
    mutex->from_push.store(nullptr, std::memory_order_relaxed);
    mutex->to_pop.store(nullptr, std::memory_order_relaxed);
    mutex->handoff.store(0, std::memory_order_relaxed);
    mutex->sequence.store(0, std::memory_order_relaxed);
    mutex->holder.store(nullptr, std::memory_order_relaxed);
}

void zyva_co_mutex_lock(CoMutex *mutex)
{
    AioContext *ctx = zyva_get_current_aio_context();
    Coroutine *self = zyva_coroutine_self();
    int spins = 0;
    uint32_t waiters;

retry_fast_path:
    waiters = 0;
    if (mutex->locked.compare_exchange_strong(waiters, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        goto uncontended;
    }
    // One holder and nobody queued: a short section in another thread is
    // cheaper to wait out than a suspension.  The count is not reset by a
    // retry, so this spins at most 999 times in all.
    while (waiters == 1 && ++spins < CO_MUTEX_SPIN_LIMIT) {
        if (mutex->ctx.load(std::memory_order_relaxed) == ctx) {
            break;
        }
        if (mutex->locked.load(std::memory_order_relaxed) == 0) {
            goto retry_fast_path;
        }
        __builtin_ia32_pause();
        waiters = mutex->locked.load(std::memory_order_relaxed);
    }

    if (mutex->locked.fetch_add(1, std::memory_order_acquire) == 0) {
        goto uncontended;
    }
    co_mutex_lock_slowpath(ctx, mutex);
    goto taken;

uncontended:
    trace_zyva_co_mutex_lock_uncontended(mutex, self);
    mutex->ctx.store(ctx, std::memory_order_relaxed);

taken:
    mutex->holder.store(self, std::memory_order_relaxed);
    self->locks_held++;
}

void zyva_co_mutex_unlock(CoMutex *mutex)
{
    Coroutine *self = zyva_coroutine_self();

    trace_zyva_co_mutex_unlock_entry(mutex, self);
    g_assert(mutex->locked);
    g_assert(mutex->holder == self);
    g_assert(zyva_in_coroutine());

    mutex->ctx.store(nullptr, std::memory_order_relaxed);
    mutex->holder.store(nullptr, std::memory_order_relaxed);
    self->locks_held--;
    if (mutex->locked.fetch_sub(1, std::memory_order_release) == 1) {
        // No waiter.
        return;
    }

    for (;;) {
        CoWaitRecord *to_wake = pop_waiter(mutex);
        if (to_wake) {
            co_mutex_wake(mutex, to_wake);
            break;
        }

        // A locker counted itself but has not queued yet: let it find a
        // hand-off, unless the waiter test sends this unlocker round again.
        uint32_t our_handoff = mutex->sequence.load(std::memory_order_relaxed) + 1;
        if (our_handoff == 0) {
            our_handoff = 1;
        }
        mutex->sequence.store(our_handoff, std::memory_order_relaxed);
        mutex->handoff.exchange(our_handoff, std::memory_order_seq_cst);
        if (!waiter_test(mutex)) {
            break;
        }
        // A failed withdrawal means a locker took the hand-off and wakes
        // the next waiter itself.
        if (!mutex->handoff.compare_exchange_strong(our_handoff, 0, std::memory_order_seq_cst)) {
            break;
        }
    }

    trace_zyva_co_mutex_unlock_return(mutex, self);
}

ZyvaLockable zyva_make_lockable(CoMutex *mutex)
{
    return ZyvaLockable{mutex, co_mutex_lock_object, co_mutex_unlock_object};
}

void zyva_co_rwlock_init(CoRwlock *lock)
{
    lock->pending_writer = 0;
    lock->reader.store(0, std::memory_order_relaxed);
    zyva_co_mutex_init(&lock->mutex);
    zyva_co_queue_init(&lock->queue);
}

void zyva_co_rwlock_rdlock(CoRwlock *lock)
{
    Coroutine *self = zyva_coroutine_self();
    ZyvaLockable mutex = zyva_make_lockable(&lock->mutex);

    zyva_co_mutex_lock(&lock->mutex);
    // A waiting writer goes first.
    while (lock->pending_writer) {
        zyva_co_queue_wait(&lock->queue, &mutex);
    }
    lock->reader.fetch_add(1, std::memory_order_relaxed);
    zyva_co_mutex_unlock(&lock->mutex);

    // The read side runs without the mutex but still counts as a lock.
    self->locks_held++;
}

void zyva_co_rwlock_wrlock(CoRwlock *lock)
{
    ZyvaLockable mutex = zyva_make_lockable(&lock->mutex);

    zyva_co_mutex_lock(&lock->mutex);
    lock->pending_writer++;
    while (lock->reader.load(std::memory_order_relaxed)) {
        zyva_co_queue_wait(&lock->queue, &mutex);
    }
    lock->pending_writer--;
    // The write side keeps the mutex, whose lock counts in locks_held.
}

void zyva_co_rwlock_unlock(CoRwlock *lock)
{
    Coroutine *self = zyva_coroutine_self();

    g_assert(zyva_in_coroutine());
    if (!lock->reader.load(std::memory_order_relaxed)) {
        // A writer leaves: every waiter may go on.
        zyva_co_queue_restart_all(&lock->queue);
    } else {
        self->locks_held--;
        zyva_co_mutex_lock(&lock->mutex);
        int32_t readers = lock->reader.fetch_sub(1, std::memory_order_relaxed) - 1;
        g_assert(lock->reader >= 0);
        // The last reader lets one waiter in (a writer, if one waits).
        if (readers == 0) {
            zyva_co_queue_next(&lock->queue);
        }
    }
    zyva_co_mutex_unlock(&lock->mutex);
}

void zyva_co_rwlock_downgrade(CoRwlock *lock)
{
    Coroutine *self = zyva_coroutine_self();

    // The caller holds the write side, so no reader is inside.
    g_assert(lock->reader == 0);
    lock->reader.fetch_add(1, std::memory_order_relaxed);
    zyva_co_mutex_unlock(&lock->mutex);
    self->locks_held++;
}

void zyva_co_rwlock_upgrade(CoRwlock *lock)
{
    Coroutine *self = zyva_coroutine_self();
    ZyvaLockable mutex = zyva_make_lockable(&lock->mutex);

    zyva_co_mutex_lock(&lock->mutex);
    g_assert(lock->reader > 0);
    lock->reader.fetch_sub(1, std::memory_order_relaxed);
    lock->pending_writer++;
    while (lock->reader.load(std::memory_order_relaxed)) {
        zyva_co_queue_wait(&lock->queue, &mutex);
    }
    lock->pending_writer--;
    // The read side's count gives way to the mutex's.
    self->locks_held--;
}
