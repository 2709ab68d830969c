// The coroutine record, for the coroutine layer itself: the core, its locks
// and their tests.  Other code uses the functions of util/coroutine.h.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/coroutine.h"

struct ZyvaFiber;

enum CoroutineAction : int32_t {
    COROUTINE_YIELD = 1,
    COROUTINE_TERMINATE = 2,
    COROUTINE_ENTER = 3,
};

// How many records the pools keep: the process-wide release pool up to
// twice the batch, each thread's allocation pool up to one batch, which it
// refills from the release pool once that holds more than a batch.
inline constexpr uint32_t COROUTINE_POOL_BATCH_SIZE = 64;

struct Coroutine {
    CoroutineEntry *entry;
    void *entry_arg;
    // The coroutine that entered this one and that it yields to; null while
    // it does not run.  Read by zyva_coroutine_entered from any thread.
    std::atomic<Coroutine *> caller;
    // Link of the pools' stacks.
    Coroutine *pool_next;
    // Coroutine locks held; touched only by the coroutine itself.
    uint64_t locks_held;
    // The context it was last entered in (read by aio_co_wake anywhere).
    std::atomic<AioContext *> ctx;
    // Null, or the name of who queued it for a later entry
    // ("aio_co_schedule", "zyva_co_sleep_ns"): the guard against double
    // wake-ups across threads.
    std::atomic<const char *> scheduled;
    // Link of a CoQueue, of an enter's local list and of a wake-up queue;
    // a coroutine is on at most one of them.
    Coroutine *co_queue_next;
    // Coroutines woken while this one runs, first in first out; entered
    // when it yields or ends.  Touched only on the thread that runs it.
    Coroutine *co_queue_wakeup_head;
    Coroutine *co_queue_wakeup_tail;
    // Link of the context's scheduled_coroutines stack.
    Coroutine *co_scheduled_next;

    // The fiber it runs on (for a thread's own record, the thread itself).
    ZyvaFiber *fiber;
    // The action of the last switch into this coroutine.
    CoroutineAction action;
};

// Pool sizes as estimates (each count and its stack are exchanged
// separately): the process-wide one and the calling thread's.
uint32_t coroutine_release_pool_size();
uint32_t coroutine_alloc_pool_size();
