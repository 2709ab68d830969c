// The thread pool of event-loop contexts, until the pool itself lands: no
// context can have one yet.
#include "util/osdep.h"

#include "block/aio.h"

ZyvaThreadPool *thread_pool_new(AioContext *ctx)
{
    g_error("the thread pool is not available in this build");
}

void thread_pool_free(ZyvaThreadPool *pool)
{
    g_assert(pool == nullptr);
}
