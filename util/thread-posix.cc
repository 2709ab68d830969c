// Threads, mutexes, conditions and semaphores on pthreads.
#include "util/osdep.h"

#include "util/thread.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <ranges>
#include <vector>

#include "trace/trace-util.h"
#include "util/notify.h"
#include "util/oslib.h"
#include "thread-internal.h"

struct ZyvaThreadData {
    // The host name to give the thread (with debug-threads), or null.
    char *name;
    void *(*start_routine)(void *);
    void *arg;
    ZyvaThreadMode mode;
    // Run by the thread itself as it ends; only that thread touches them.
    NotifierList exit;
    // Written by the thread before it ends; read by the joiner after
    // pthread_join, which orders the two.
    void *result;
};

namespace {

// The calling thread's record: null in the main thread and in threads not
// created here.
thread_local constinit ZyvaThreadData *zyva_thread_data = nullptr;

// Exit notifiers of the main thread and of threads not created here, run
// from the process exit hook.  Like every notifier list it takes no lock:
// those threads serialise their registrations.
NotifierList main_thread_exit;
bool main_thread_exit_hooked;

// Set by the option that asks for named threads (-name debug-threads=on):
// threads created from then on carry their names, cut to the host's 15
// characters.
std::atomic<bool> name_threads;

void run_main_thread_exit()
{
    notifier_list_notify(&main_thread_exit, nullptr);
}

void *zyva_thread_start(void *args)
{
    auto *data = static_cast<ZyvaThreadData *>(args);
    zyva_thread_data = data;
    if (data->name) {
        zyva_set_host_thread_name(pthread_self(), data->name);
        g_free(data->name);
        data->name = nullptr;
    }
    zyva_thread_exit(data->start_routine(data->arg));
}

} // namespace

void zyva_thread_fatal(int err, const char *func)
{
    char buf[256];
    fprintf(stderr, "zyva: %s: %s\n", func, strerror_r(err, buf, sizeof(buf)));
    abort();
}

void zyva_mutex_init(ZyvaMutex *mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef ZYVA_DEBUG
    // Relocking a held mutex or unlocking someone else's aborts instead of
    // hanging or corrupting the lock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
#endif
    int err = pthread_mutex_init(&mutex->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    mutex->initialized = true;
}

void zyva_mutex_destroy(ZyvaMutex *mutex)
{
    g_assert(mutex->initialized);
    mutex->initialized = false;
    pthread_mutex_destroy(&mutex->lock);
}

void zyva_mutex_lock(ZyvaMutex *mutex, const char *file, int line)
{
    g_assert(mutex->initialized);
    trace_zyva_mutex_lock(mutex, file, line);
    int err = pthread_mutex_lock(&mutex->lock);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    trace_zyva_mutex_locked(mutex, file, line);
}

int zyva_mutex_trylock(ZyvaMutex *mutex, const char *file, int line)
{
    g_assert(mutex->initialized);
    int err = pthread_mutex_trylock(&mutex->lock);
    if (err == EBUSY) {
        return -EBUSY;
    }
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    trace_zyva_mutex_locked(mutex, file, line);
    return 0;
}

void zyva_mutex_unlock(ZyvaMutex *mutex, const char *file, int line)
{
    g_assert(mutex->initialized);
    trace_zyva_mutex_unlock(mutex, file, line);
    int err = pthread_mutex_unlock(&mutex->lock);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
}

void zyva_rec_mutex_init(ZyvaRecMutex *mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int err = pthread_mutex_init(&mutex->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    mutex->initialized = true;
}

namespace {

// The re-entrant mutexes the calling thread holds, with the depth of each.
// The thread counts its own relocks, and the pthread mutex is locked once,
// by the outermost lock: a coroutine runs on a stack of its own on the
// thread that holds the lock (an event-loop context's lock is held around
// entering it, and the coroutine takes it again), and the thread sanitizer,
// which keeps a lock set per stack, would take such a relock for a second
// owner, stop tracking the mutex and see the thread's stack hold it for
// ever.  Stacks of one thread share this record, so a relock on any of
// them is only counted.
struct HeldRecMutex {
    ZyvaRecMutex *mutex;
    unsigned depth;
};
thread_local std::vector<HeldRecMutex> held_rec_mutexes;

HeldRecMutex *held_by_this_thread(const ZyvaRecMutex *mutex)
{
    auto it = std::ranges::find(held_rec_mutexes, mutex, &HeldRecMutex::mutex);
    return it == held_rec_mutexes.end() ? nullptr : &*it;
}

} // namespace

void zyva_rec_mutex_destroy(ZyvaRecMutex *mutex)
{
    g_assert(mutex->initialized);
    mutex->initialized = false;
    // A mutex made later at the same address is not held.
    std::erase_if(held_rec_mutexes, [&](const HeldRecMutex &h) { return h.mutex == mutex; });
    pthread_mutex_destroy(&mutex->lock);
}

void zyva_rec_mutex_lock(ZyvaRecMutex *mutex)
{
    g_assert(mutex->initialized);
    if (HeldRecMutex *h = held_by_this_thread(mutex)) {
        h->depth++;
        return;
    }
    int err = pthread_mutex_lock(&mutex->lock);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    held_rec_mutexes.push_back({mutex, 1});
}

int zyva_rec_mutex_trylock(ZyvaRecMutex *mutex)
{
    g_assert(mutex->initialized);
    if (HeldRecMutex *h = held_by_this_thread(mutex)) {
        h->depth++;
        return 0;
    }
    int err = pthread_mutex_trylock(&mutex->lock);
    if (err == EBUSY) {
        return -EBUSY;
    }
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    held_rec_mutexes.push_back({mutex, 1});
    return 0;
}

void zyva_rec_mutex_unlock(ZyvaRecMutex *mutex)
{
    g_assert(mutex->initialized);
    HeldRecMutex *h = held_by_this_thread(mutex);
    if (h && --h->depth > 0) {
        return;
    }
    if (h) {
        held_rec_mutexes.erase(held_rec_mutexes.begin() + (h - held_rec_mutexes.data()));
    }
    // Not held here: the pthread mutex refuses, and that is fatal.
    int err = pthread_mutex_unlock(&mutex->lock);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
}

void zyva_cond_init(ZyvaCond *cond)
{
    int err = pthread_cond_init(&cond->cond, nullptr);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    cond->initialized = true;
}

void zyva_cond_destroy(ZyvaCond *cond)
{
    g_assert(cond->initialized);
    cond->initialized = false;
    pthread_cond_destroy(&cond->cond);
}

void zyva_cond_signal(ZyvaCond *cond)
{
    g_assert(cond->initialized);
    pthread_cond_signal(&cond->cond);
}

void zyva_cond_broadcast(ZyvaCond *cond)
{
    g_assert(cond->initialized);
    pthread_cond_broadcast(&cond->cond);
}

void zyva_cond_wait(ZyvaCond *cond, ZyvaMutex *mutex, const char *file, int line)
{
    g_assert(cond->initialized);
    g_assert(mutex->initialized);
    trace_zyva_mutex_unlock(mutex, file, line);
    int err = pthread_cond_wait(&cond->cond, &mutex->lock);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    trace_zyva_mutex_locked(mutex, file, line);
}

void zyva_sem_init(ZyvaSemaphore *sem, int init)
{
    if (sem_init(&sem->sem, 0, init) < 0) {
        zyva_thread_fatal(errno, __func__);
    }
    sem->initialized = true;
}

void zyva_sem_destroy(ZyvaSemaphore *sem)
{
    g_assert(sem->initialized);
    sem->initialized = false;
    sem_destroy(&sem->sem);
}

void zyva_sem_post(ZyvaSemaphore *sem)
{
    g_assert(sem->initialized);
    sem_post(&sem->sem);
}

void zyva_sem_wait(ZyvaSemaphore *sem)
{
    g_assert(sem->initialized);
    int rc;
    do {
        rc = sem_wait(&sem->sem);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        zyva_thread_fatal(errno, __func__);
    }
}

int zyva_sem_timedwait(ZyvaSemaphore *sem, int ms)
{
    g_assert(sem->initialized);
    constexpr int64_t ns_per_s = 1000000000;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A deadline before the clock's epoch (a large negative wait early after
    // boot) would not be a valid time: it is simply already past.
    int64_t deadline =
        std::max<int64_t>(0, ts.tv_sec * ns_per_s + ts.tv_nsec + int64_t{ms} * 1000000);
    ts.tv_sec = deadline / ns_per_s;
    ts.tv_nsec = deadline % ns_per_s;

    int rc;
    do {
        // Tries first, so a deadline already past only tries.
        rc = sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &ts);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        return 0;
    }
    if (errno == ETIMEDOUT) {
        return -1;
    }
    zyva_thread_fatal(errno, __func__);
}

void zyva_thread_create(ZyvaThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, ZyvaThreadMode mode)
{
    auto *data = g_new0(ZyvaThreadData, 1);
    // Named by the thread itself, which owns the copy.
    data->name = name && name_threads.load() ? g_strdup(name) : nullptr;
    data->start_routine = start_routine;
    data->arg = arg;
    data->mode = mode;
    notifier_list_init(&data->exit);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (mode == ZYVA_THREAD_DETACHED) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    int err = pthread_create(&thread->thread, &attr, zyva_thread_start, data);
    pthread_attr_destroy(&attr);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    // A detached thread may already have ended and freed its record.
    thread->data = mode == ZYVA_THREAD_DETACHED ? nullptr : data;
}

void *zyva_thread_join(ZyvaThread *thread)
{
    ZyvaThreadData *data = thread->data;
    if (!data) {
        return nullptr;
    }
    int err = pthread_join(thread->thread, nullptr);
    if (err) {
        zyva_thread_fatal(err, __func__);
    }
    void *result = data->result;
    g_free(data);
    return result;
}

void zyva_thread_exit(void *retval)
{
    ZyvaThreadData *data = zyva_thread_data;
    g_assert(data != nullptr);
    notifier_list_notify(&data->exit, nullptr);
    if (data->mode == ZYVA_THREAD_DETACHED) {
        g_free(data);
    } else {
        data->result = retval;
    }
    zyva_thread_data = nullptr;
    pthread_exit(retval);
}

void zyva_thread_get_self(ZyvaThread *thread)
{
    ZyvaThreadData *data = zyva_thread_data;
    thread->data = data && data->mode == ZYVA_THREAD_JOINABLE ? data : nullptr;
    thread->thread = pthread_self();
}

bool zyva_thread_is_self(ZyvaThread *thread)
{
    return pthread_equal(thread->thread, pthread_self());
}

void zyva_thread_atexit_add(Notifier *notifier)
{
    ZyvaThreadData *data = zyva_thread_data;
    if (data) {
        notifier_list_add(&data->exit, notifier);
        return;
    }
    if (!main_thread_exit_hooked) {
        main_thread_exit_hooked = true;
        atexit(run_main_thread_exit);
    }
    notifier_list_add(&main_thread_exit, notifier);
}

void zyva_thread_atexit_remove(Notifier *notifier)
{
    notifier_remove(notifier);
}

void zyva_thread_naming(bool enable)
{
    name_threads = enable;
}
