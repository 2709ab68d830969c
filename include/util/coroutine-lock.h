// Waiting primitives for coroutines: queues, a mutex and a read/write lock.
//
// Waiters are suspended coroutines and are always woken with aio_co_wake,
// so each resumes in its own context and thread.  CoMutex is safe when the
// contending coroutines run in different threads and costs one atomic
// operation per lock and unlock when they do not contend.  A CoQueue and a
// CoRwlock's fields are guarded by the mutex their users hold (queue waits
// release it while suspended).
#pragma once

#include "util/osdep.h"

#include <atomic>

struct AioContext;
struct Coroutine;

// A first-in first-out list of coroutines waiting for a condition, linked
// through the coroutines themselves.
struct CoQueue {
    Coroutine *head;
    Coroutine *tail;
};

// A lock that a queue wait releases while it is suspended and takes again
// afterwards.
struct ZyvaLockable {
    void *object;
    void (*lock)(void *object);
    void (*unlock)(void *object);
};

// One waiter of a CoMutex, on the waiting coroutine's stack.
struct CoWaitRecord {
    Coroutine *co;
    CoWaitRecord *next;
};

// All zero after zyva_co_mutex_init.
struct CoMutex {
    // Coroutines that hold or want the mutex: 0 free, 1 held without
    // contention.
    std::atomic<uint32_t> locked;
    // The context the holder runs in (null when free): a locker in that
    // same context does not spin, the holder cannot run meanwhile.
    std::atomic<AioContext *> ctx;
    // New waiters push themselves here, lock-free.
    std::atomic<CoWaitRecord *> from_push;
    // Waiters in arrival order, refilled from from_push; only the one party
    // responsible for the next wake-up touches it.
    std::atomic<CoWaitRecord *> to_pop;
    // 0, or the number of a hand-off that an unlocker published because it
    // found no waiter queued yet although one was counted.
    std::atomic<uint32_t> handoff;
    // Source of hand-off numbers (never 0 when published); the unlocker's.
    std::atomic<uint32_t> sequence;
    std::atomic<Coroutine *> holder;
};

struct CoRwlock {
    // Writers waiting for the readers to leave; guarded by `mutex`.
    int32_t pending_writer;
    // Readers inside.  Changed under `mutex`; a reader that leaves reads it
    // without the mutex (it is non-zero while that reader is inside).
    std::atomic<int32_t> reader;
    CoMutex mutex;
    CoQueue queue;
};

void zyva_co_queue_init(CoQueue *queue);
// Appends the calling coroutine at the tail, releases `lock` (if not null)
// and yields; takes the lock again once woken.
void zyva_co_queue_wait(CoQueue *queue, ZyvaLockable *lock);
// Wakes the first waiter; false when there was none.  From a coroutine.
bool zyva_co_queue_next(CoQueue *queue);
// Wakes every waiter, in order; false when there was none.  From a
// coroutine.
bool zyva_co_queue_restart_all(CoQueue *queue);
// For use outside coroutines: wakes the first waiter with `lock` (if not
// null) released meanwhile; false, without touching the lock, when there
// was none.
bool zyva_co_enter_next(CoQueue *queue, ZyvaLockable *lock);
bool zyva_co_queue_empty(CoQueue *queue);

void zyva_co_mutex_init(CoMutex *mutex);
// From a coroutine; may suspend it until the holder unlocks.
void zyva_co_mutex_lock(CoMutex *mutex);
// From the coroutine that holds the mutex.
void zyva_co_mutex_unlock(CoMutex *mutex);
// The mutex as a lock for queue waits.
ZyvaLockable zyva_make_lockable(CoMutex *mutex);

void zyva_co_rwlock_init(CoRwlock *lock);
// The read side runs without the mutex; a reader arriving while a writer
// waits queues behind the writer.
void zyva_co_rwlock_rdlock(CoRwlock *lock);
// The write side keeps the mutex.
void zyva_co_rwlock_wrlock(CoRwlock *lock);
void zyva_co_rwlock_unlock(CoRwlock *lock);
// Reader to writer: waits for the other readers to leave.
void zyva_co_rwlock_upgrade(CoRwlock *lock);
// Writer to reader.
void zyva_co_rwlock_downgrade(CoRwlock *lock);
