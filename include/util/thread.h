// Threads, locks and events: every thread of the program is created here and
// every mutex, condition, semaphore and one-shot event is one of these types.
//
// The layer is a thin shell over pthreads.  When the host refuses something
// the program cannot go on without (a thread, a lock, a wait), it prints
// "zyva: <function>: <host message>" and aborts.  Using an object that was
// never initialised, or was destroyed, is an assertion failure.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include <pthread.h>
#include <semaphore.h>

struct Notifier;

// A non-recursive mutex: a thread that locks a ZyvaMutex it holds deadlocks
// (debug builds detect that and abort instead).
struct ZyvaMutex {
    pthread_mutex_t lock;
    std::atomic<bool> initialized;
};

// A re-entrant mutex (the lock of each event-loop context).
struct ZyvaRecMutex {
    pthread_mutex_t lock;
    std::atomic<bool> initialized;
};

// Always used with a ZyvaMutex.  Wake-ups may be spurious: callers loop on
// their predicate.
struct ZyvaCond {
    pthread_cond_t cond;
    std::atomic<bool> initialized;
};

struct ZyvaSemaphore {
    sem_t sem;
    std::atomic<bool> initialized;
};

// One-shot event for any number of setters and waiters.  `value` is 0 (set),
// 1 (free) or -1 (busy: a waiter sleeps on it).  It is a plain int32_t so the
// kernel can sleep on its address; every access goes through
// std::atomic_ref.
struct ZyvaEvent {
    int32_t value;
    std::atomic<bool> initialized;
};

enum ZyvaThreadMode : uint16_t {
    ZYVA_THREAD_JOINABLE = 0,
    ZYVA_THREAD_DETACHED = 1,
};

// The record of one thread created by zyva_thread_create (private).
struct ZyvaThreadData;

// A handle on a thread, usually embedded in its owner's record.  `data` is
// set only for joinable threads created here: the main thread, threads not
// created here and detached threads (which free their record themselves
// when they end, so a handle must not point at it) have null.
struct ZyvaThread {
    pthread_t thread;
    ZyvaThreadData *data;
};

// Mutexes.  `file` and `line` name the caller's source position for the
// trace events; they default to the call site.
void zyva_mutex_init(ZyvaMutex *mutex);
void zyva_mutex_destroy(ZyvaMutex *mutex);
void zyva_mutex_lock(ZyvaMutex *mutex, const char *file = __builtin_FILE(),
                     int line = __builtin_LINE());
// 0 when taken, -EBUSY when the mutex is held (by anyone, the caller too).
int zyva_mutex_trylock(ZyvaMutex *mutex, const char *file = __builtin_FILE(),
                       int line = __builtin_LINE());
void zyva_mutex_unlock(ZyvaMutex *mutex, const char *file = __builtin_FILE(),
                       int line = __builtin_LINE());

void zyva_rec_mutex_init(ZyvaRecMutex *mutex);
void zyva_rec_mutex_destroy(ZyvaRecMutex *mutex);
void zyva_rec_mutex_lock(ZyvaRecMutex *mutex);
// 0 when taken, non-zero when another thread holds it.
int zyva_rec_mutex_trylock(ZyvaRecMutex *mutex);
void zyva_rec_mutex_unlock(ZyvaRecMutex *mutex);

void zyva_cond_init(ZyvaCond *cond);
void zyva_cond_destroy(ZyvaCond *cond);
void zyva_cond_signal(ZyvaCond *cond);
void zyva_cond_broadcast(ZyvaCond *cond);
// The caller holds `mutex`; it is released while sleeping and held again on
// return.
void zyva_cond_wait(ZyvaCond *cond, ZyvaMutex *mutex, const char *file = __builtin_FILE(),
                    int line = __builtin_LINE());

// Semaphores count up to SEM_VALUE_MAX (0x7fffffff).
void zyva_sem_init(ZyvaSemaphore *sem, int init);
void zyva_sem_destroy(ZyvaSemaphore *sem);
void zyva_sem_post(ZyvaSemaphore *sem);
void zyva_sem_wait(ZyvaSemaphore *sem);
// 0 when a unit was taken, -1 when `ms` milliseconds (of the monotonic
// clock) ran out first; 0 ms only tries.
int zyva_sem_timedwait(ZyvaSemaphore *sem, int ms);

void zyva_event_init(ZyvaEvent *ev, bool init);
void zyva_event_destroy(ZyvaEvent *ev);
// Wakes every waiter.  Costs no system call when nobody waits.
void zyva_event_set(ZyvaEvent *ev);
// A set event becomes free; a free or busy one stays as it is.
void zyva_event_reset(ZyvaEvent *ev);
// Returns at once when the event is set, else sleeps until it is.
void zyva_event_wait(ZyvaEvent *ev);

// Threads.  The name is not applied to the host thread.
void zyva_thread_create(ZyvaThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, ZyvaThreadMode mode);
// The start routine's result (or zyva_thread_exit's); NULL at once for a
// detached thread.
void *zyva_thread_join(ZyvaThread *thread);
// Ends the calling thread after running its exit notifiers.
ZYVA_NORETURN void zyva_thread_exit(void *retval);
void zyva_thread_get_self(ZyvaThread *thread);
bool zyva_thread_is_self(ZyvaThread *thread);
// A notifier run (with data NULL) when the calling thread ends; for the main
// thread and threads not created here, when the process exits.
void zyva_thread_atexit_add(Notifier *notifier);
void zyva_thread_atexit_remove(Notifier *notifier);
// Records the wish for named threads, which this host does not give.
void zyva_thread_naming(bool enable);

// Spin locks for very short sections that never sleep.
struct ZyvaSpin {
    std::atomic<uint32_t> value; // 0 free, 1 held
};

static inline void zyva_spin_init(ZyvaSpin *spin)
{
    spin->value.store(0, std::memory_order_relaxed);
}

static inline void zyva_spin_lock(ZyvaSpin *spin)
{
    while (spin->value.exchange(1, std::memory_order_acquire)) {
        // Spin on plain reads so the cache line stays shared until it frees.
        while (spin->value.load(std::memory_order_relaxed)) {
            __builtin_ia32_pause();
        }
    }
}

static inline void zyva_spin_unlock(ZyvaSpin *spin)
{
    spin->value.store(0, std::memory_order_release);
}
