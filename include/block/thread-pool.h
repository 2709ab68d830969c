// Worker threads for blocking host calls.
//
// Each event-loop context owns at most one pool (aio_get_thread_pool).  A
// request is submitted from the context's thread, its work function runs
// on a worker thread, and its completion callback runs back in the
// context's thread from a bottom half, with the context released around
// the callback.  A pool has at most 64 workers; a worker idle for 10 s ends.
#pragma once

#include "util/osdep.h"

#include "block/aio.h"

struct ZyvaThreadPool;

// Runs on a worker; the result goes unchanged to the completion callback
// (negative errno values by convention).
using ThreadPoolFunc = int(void *opaque);

// A pool of the context (the main loop's when null).
ZyvaThreadPool *thread_pool_new(AioContext *ctx);
// Stops every worker before it returns.  No request may be outstanding.
// Nothing for null.
void thread_pool_free(ZyvaThreadPool *pool);

// Queues func(arg); cb(opaque, result) runs in the pool's context once it
// has run (or was cancelled).  The block stays valid until then.
BlockAcb *thread_pool_submit_aio(ZyvaThreadPool *pool, ThreadPoolFunc *func, void *arg,
                                 BlockCompletionFunc *cb, void *opaque);
// From a coroutine: runs func(arg) on a worker and returns its result.
int thread_pool_submit_co(ZyvaThreadPool *pool, ThreadPoolFunc *func, void *arg);
// Without a completion callback.
void thread_pool_submit(ZyvaThreadPool *pool, ThreadPoolFunc *func, void *arg);

// A request that no worker has taken yet completes with -ECANCELED and its
// work function never runs; one already taken is not affected.
void thread_pool_cancel(BlockAcb *acb);
AioContext *thread_pool_get_aio_context(BlockAcb *acb);
