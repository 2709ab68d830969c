// Read-copy-update: threads read shared structures without locks while
// writers replace them, freeing an old copy only after every reader that
// might still see it has left its read-side section.
//
// A reader thread registers once (rcu_register_thread) and brackets each
// use of protected pointers with rcu_read_lock/rcu_read_unlock; sections
// nest.  A writer publishes the new copy, then either waits for a grace
// period (synchronize_rcu) or hands the old copy to call_rcu, whose thread
// frees batches after a grace period with the big lock held.
// synchronize_rcu must not be called inside a read-side section.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/thread.h"

// The grace-period counter: bit 0 is always set, so a reader's ctr is never
// 0 inside a section; bit 1 is the phase, flipped twice per grace period.
inline constexpr uint32_t RCU_GP_LOCKED = 1;
inline constexpr uint32_t RCU_GP_CTR = 2;

// One per thread.
struct rcu_reader_data {
    // 0 outside a read-side section, else the counter read on entry.
    std::atomic<uint32_t> ctr;
    // A writer waits for this reader to leave its section.
    std::atomic<bool> waiting;
    // Nesting depth; touched only by the owning thread.
    uint32_t depth;
    // In the registry; touched only by the owning thread.  A second
    // insertion of the same record would link it to itself.
    bool registered;
    // Registry link, guarded by the registry lock.
    rcu_reader_data *next;
    rcu_reader_data **pprev;
};

extern std::atomic<uint32_t> rcu_gp_ctr;
// Set by a reader leaving its section while a writer waits for it.
extern ZyvaEvent rcu_gp_event;
extern thread_local constinit rcu_reader_data rcu_reader;

// Readers and writers pair their barriers in one of two ways, chosen once
// by rcu_init.  With the kernel's process-wide barrier (membarrier), the
// writer has every thread of the process run a full barrier wherever it
// stands, so a reader only keeps the compiler from moving its accesses:
// its section costs no fence.  Where that barrier is unavailable (an old
// kernel, a container that filters the call) or unseen by the thread
// sanitizer, both sides run full fences and this stays true.
extern std::atomic<bool> rcu_readers_fence;

// The reader's half of the pair: against a writer that runs its own half
// meanwhile, this thread's accesses before it are ordered before those
// after it.  The fence-free side is laid out straight: a taken branch on it
// costs about as much as the rest of the section.
static inline void rcu_reader_barrier()
{
    if (rcu_readers_fence.load(std::memory_order_relaxed)) [[unlikely]] {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

static inline void rcu_read_lock()
{
    rcu_reader_data *p_rcu_reader = &rcu_reader;
    if (p_rcu_reader->depth++ > 0) {
        return;
    }
    p_rcu_reader->ctr.store(rcu_gp_ctr.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The ctr store is seen by a writer before this thread reads any
    // protected pointer.
    rcu_reader_barrier();
}

static inline void rcu_read_unlock()
{
    rcu_reader_data *p_rcu_reader = &rcu_reader;
    g_assert(p_rcu_reader->depth != 0);
    if (--p_rcu_reader->depth > 0) {
        return;
    }
    // Release: every read of the section comes before the writer sees it
    // ended.  The barrier orders the store before the look at `waiting`,
    // against the writer's store of `waiting` before its look at ctr.
    p_rcu_reader->ctr.store(0, std::memory_order_release);
    rcu_reader_barrier();
    if (p_rcu_reader->waiting.load(std::memory_order_relaxed)) {
        p_rcu_reader->waiting.store(false, std::memory_order_relaxed);
        zyva_event_set(&rcu_gp_event);
    }
}

// Returns when every read-side section that had begun before the call has
// ended.
void synchronize_rcu();

struct RcuHead;
using RcuCbFunc = void(RcuHead *head);

// Embedded in every object handed to call_rcu.
struct RcuHead {
    std::atomic<RcuHead *> next;
    RcuCbFunc *func;
};

// Queues the object: func(head) runs on the "call_rcu" thread after a later
// grace period, with the big lock held.  Any thread may call it, also inside
// a read-side section.
void call_rcu(RcuHead *head, RcuCbFunc *func);

// Returns once every callback queued before the call has run, and, with
// more rounds, those they queued in turn.  The big lock, when the caller
// holds it, is given up meanwhile (the callbacks take it).
void drain_call_rcu(int rounds = 2);

// Every thread that reads under RCU registers once, outside any section;
// the main thread is registered at load time.  Registering a registered
// thread, or unregistering one that is not, aborts.
void rcu_register_thread();
void rcu_unregister_thread();

// Runs at load time, before main.
void rcu_init();

// For tests: forces both sides onto full fences, or back to the process-wide
// barrier where rcu_init could register it.  Only while no other thread is
// inside or entering a read-side section.
void rcu_force_fences_for_testing(bool on);
