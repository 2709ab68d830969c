// Read-copy-update: grace periods, the reader registry and the "call_rcu"
// thread that runs deferred callbacks in batches.
#include "util/osdep.h"

#include "util/rcu.h"

#include <atomic>

#include "util/error-report.h"
#include "util/main-loop.h"

#if defined(__linux__) && !defined(ZYVA_TSAN) && !defined(__SANITIZE_THREAD__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#define RCU_HAVE_MEMBARRIER 1
#endif

constinit std::atomic<uint32_t> rcu_gp_ctr{RCU_GP_LOCKED};
// Fences until rcu_init has registered the process-wide barrier.
constinit std::atomic<bool> rcu_readers_fence{true};
constinit ZyvaEvent rcu_gp_event{};
thread_local constinit rcu_reader_data rcu_reader{};

namespace {

// One grace period at a time.  Taken before the registry lock.
constinit ZyvaMutex rcu_sync_lock{};
// Guards the registry and every record's link.
constinit ZyvaMutex rcu_registry_lock{};
rcu_reader_data *registry;
// Set once by rcu_init.
bool membarrier_registered;

// A callback batch is taken once this many are pending, or after at most
// RCU_CALL_MAX_WAITS sleeps of RCU_CALL_WAIT_US once at least one is.
constexpr int32_t RCU_CALL_MIN_SIZE = 30;
constexpr int RCU_CALL_MAX_WAITS = 5;
constexpr gulong RCU_CALL_WAIT_US = 10000;

// Callback queue: many producers, one consumer (the "call_rcu" thread).
// Producers exchange `tail` and then link through the old tail, so a node
// can be queued but not yet reachable; the permanent dummy keeps the queue
// from ever running empty under the consumer.
constinit RcuHead dummy{};
// Consumer only.
RcuHead *head = &dummy;
constinit std::atomic<std::atomic<RcuHead *> *> tail{&dummy.next};
constinit std::atomic<int32_t> rcu_call_count;
// Set by call_rcu; starts free.
constinit ZyvaEvent rcu_call_ready_event{};

void registry_insert(rcu_reader_data **list, rcu_reader_data *reader)
{
    reader->next = *list;
    if (*list) {
        (*list)->pprev = &reader->next;
    }
    *list = reader;
    reader->pprev = list;
}

void registry_remove(rcu_reader_data *reader)
{
    if (reader->next) {
        reader->next->pprev = reader->pprev;
    }
    *reader->pprev = reader->next;
}

#ifdef RCU_HAVE_MEMBARRIER
long sys_membarrier(int cmd)
{
    return syscall(__NR_membarrier, cmd, 0, 0);
}
#endif

// Registers this process for the expedited barrier and tries it once, so a
// filter that lets one command through but not the other is caught here.
bool register_membarrier()
{
#ifdef RCU_HAVE_MEMBARRIER
    return sys_membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
           sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0;
#else
    return false;
#endif
}

// The writer's half of the pair with rcu_reader_barrier.  With membarrier,
// every thread of the process that runs user code meanwhile runs a full
// barrier before the call returns (a sleeping one gets the same from its
// context switch): whatever a reader stored before that point is seen by
// this thread's loads after the call, and whatever this thread stored before
// the call is seen by the reader's loads after that point.
void rcu_writer_barrier()
{
    if (rcu_readers_fence.load(std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return;
    }
#ifdef RCU_HAVE_MEMBARRIER
    // Registered at start-up and inherited across fork: not expected to
    // fail.
    if (sys_membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        return;
    }
    error_report("rcu: the process-wide memory barrier failed: %s", strerror(errno));
#endif
    // Readers run without fences: going on could free what they still read.
    abort();
}

// Whether the reader is inside a section that began before the current
// phase.
bool rcu_gp_ongoing(const rcu_reader_data *reader)
{
    // Acquire, against the release that ends the section: once it is seen
    // ended, its reads come before whatever the writer frees next.
    uint32_t v = reader->ctr.load(std::memory_order_acquire);
    return v != 0 && v != rcu_gp_ctr.load(std::memory_order_relaxed);
}

// Returns once no registered reader holds up the current phase.  The
// registry lock is held on entry and on return, and dropped while asleep.
void wait_for_readers()
{
    rcu_reader_data *qsreaders = nullptr;

    for (;;) {
        // Reset before looking, so a reader that leaves after the look
        // still wakes the wait below.
        zyva_event_reset(&rcu_gp_event);

        for (rcu_reader_data *r = registry; r; r = r->next) {
            r->waiting.store(true, std::memory_order_relaxed);
        }
        // Paired with the reader's barriers, two orderings:
        // - A reader whose ctr store this look misses entered after the
        //   barrier point, so its loads see every pointer published before
        //   this call (rcu_read_lock).
        // - Against rcu_read_unlock's store of 0 then look at `waiting`:
        //   whichever side stored first, at the barrier point, has its store
        //   seen by the other side's load.  Either the look below sees the
        //   section ended, or the reader sees `waiting` and wakes the wait.
        rcu_writer_barrier();

        for (rcu_reader_data *r = registry, *next; r; r = next) {
            next = r->next;
            if (!rcu_gp_ongoing(r)) {
                registry_remove(r);
                registry_insert(&qsreaders, r);
                r->waiting.store(false, std::memory_order_relaxed);
            }
        }
        if (!registry) {
            break;
        }

        // Readers may register meanwhile: they join the registry with ctr 0
        // and move on the next pass.
        zyva_mutex_unlock(&rcu_registry_lock);
        zyva_event_wait(&rcu_gp_event);
        zyva_mutex_lock(&rcu_registry_lock);
    }

    registry = qsreaders;
    if (registry) {
        registry->pprev = &registry;
    }
}

void enqueue(RcuHead *node)
{
    node->next.store(nullptr, std::memory_order_relaxed);
    std::atomic<RcuHead *> *old_tail = tail.exchange(&node->next);
    old_tail->store(node);
}

// The next queued node, or null when the first one is still being linked
// by its producer.
RcuHead *try_dequeue()
{
    for (;;) {
        // The consumer only dequeues callbacks it has counted.
        if (head == &dummy && tail.load() == &dummy.next) {
            abort();
        }
        RcuHead *node = head;
        RcuHead *next = node->next.load(std::memory_order_acquire);
        if (!next) {
            return nullptr;
        }
        head = next;
        if (node != &dummy) {
            return node;
        }
        // The dummy goes back to the end so the last real node gets a
        // successor and can be taken too.
        enqueue(&dummy);
    }
}

// Waits for a counted node that a producer is still linking.  The big lock
// is dropped meanwhile.
RcuHead *wait_dequeue()
{
    RcuHead *node = try_dequeue();
    if (node) {
        return node;
    }
    zyva_mutex_unlock_iothread();
    // Every producer sets the event after linking its node.  The event may
    // also come from a later producer while an earlier one is still linking,
    // so the wait repeats until the node is there.
    while (!node) {
        zyva_event_reset(&rcu_call_ready_event);
        node = try_dequeue();
        if (!node) {
            zyva_event_wait(&rcu_call_ready_event);
            node = try_dequeue();
        }
    }
    zyva_mutex_lock_iothread();
    return node;
}

void *call_rcu_thread(void *opaque)
{
    (void)opaque;
    rcu_register_thread();

    for (;;) {
        int tries = 0;
        int32_t n = rcu_call_count.load();

        while (n == 0 || (n < RCU_CALL_MIN_SIZE && ++tries <= RCU_CALL_MAX_WAITS)) {
            g_usleep(RCU_CALL_WAIT_US);
            if (n == 0) {
                zyva_event_reset(&rcu_call_ready_event);
                n = rcu_call_count.load();
                if (n == 0) {
                    zyva_event_wait(&rcu_call_ready_event);
                }
            }
            n = rcu_call_count.load();
        }

        // Only the callbacks counted now are run after this grace period.
        rcu_call_count.fetch_sub(n);
        synchronize_rcu();
        zyva_mutex_lock_iothread();
        while (n-- > 0) {
            RcuHead *node = wait_dequeue();
            node->func(node);
        }
        zyva_mutex_unlock_iothread();
    }
    return nullptr;
}

struct RcuDrain {
    RcuHead rcu;
    ZyvaEvent done;
};

void rcu_drain_done(RcuHead *head)
{
    zyva_event_set(&container_of(head, RcuDrain, rcu)->done);
}

__attribute__((constructor)) void rcu_init_at_load()
{
    rcu_init();
}

} // namespace

void synchronize_rcu()
{
    zyva_mutex_lock(&rcu_sync_lock);
    // Protected pointers are written before the flip.  The barrier that
    // pairs with the readers is the one in wait_for_readers, after the flip
    // and before every look at a counter.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    zyva_mutex_lock(&rcu_registry_lock);

    if (registry) {
        // A reader that read the counter just before a flip may publish
        // it only after this writer looked.  With one flip per grace period
        // that stale phase would equal the next period's counter and the
        // reader would pass for new; the second flip waits for it.
        rcu_gp_ctr.fetch_xor(RCU_GP_CTR);
        wait_for_readers();
        rcu_gp_ctr.fetch_xor(RCU_GP_CTR);
        wait_for_readers();
    }

    zyva_mutex_unlock(&rcu_registry_lock);
    zyva_mutex_unlock(&rcu_sync_lock);
}

void call_rcu(RcuHead *head, RcuCbFunc *func)
{
    head->func = func;
    enqueue(head);
    rcu_call_count.fetch_add(1);
    zyva_event_set(&rcu_call_ready_event);
}

void rcu_register_thread()
{
    g_assert(rcu_reader.ctr == 0);
    g_assert(!rcu_reader.registered);
    rcu_reader.registered = true;
    zyva_mutex_lock(&rcu_registry_lock);
    registry_insert(&registry, &rcu_reader);
    zyva_mutex_unlock(&rcu_registry_lock);
}

void rcu_unregister_thread()
{
    g_assert(rcu_reader.registered);
    zyva_mutex_lock(&rcu_registry_lock);
    registry_remove(&rcu_reader);
    zyva_mutex_unlock(&rcu_registry_lock);
    rcu_reader.registered = false;
}

void rcu_init()
{
    zyva_mutex_init(&rcu_sync_lock);
    zyva_mutex_init(&rcu_registry_lock);
    zyva_event_init(&rcu_gp_event, true);
    zyva_event_init(&rcu_call_ready_event, false);

    // No other thread reads yet, so no section is split between the modes.
    membarrier_registered = register_membarrier();
    rcu_readers_fence.store(!membarrier_registered, std::memory_order_relaxed);

    ZyvaThread thread;
    zyva_thread_create(&thread, "call_rcu", call_rcu_thread, nullptr, ZYVA_THREAD_DETACHED);

    rcu_register_thread();
}

void rcu_force_fences_for_testing(bool on)
{
    rcu_readers_fence.store(on || !membarrier_registered, std::memory_order_relaxed);
}

// The queue runs in order: once a marker's callback has run, so has every
// one queued before it.
void drain_call_rcu(int rounds)
{
    const bool locked = zyva_mutex_iothread_locked();
    if (locked) {
        zyva_mutex_unlock_iothread();
    }
    for (int i = 0; i < rounds; i++) {
        RcuDrain drain;
        zyva_event_init(&drain.done, false);
        call_rcu(&drain.rcu, rcu_drain_done);
        zyva_event_wait(&drain.done);
        zyva_event_destroy(&drain.done);
    }
    if (locked) {
        zyva_mutex_lock_iothread();
    }
}
