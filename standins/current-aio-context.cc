// The calling thread's event-loop context, until I/O threads exist: a
// thread that runs its own context records it here, every other thread
// gets the main loop's.
#include "util/osdep.h"

#include "block/aio.h"
#include "standins/current-aio-context.h"

namespace {

thread_local AioContext *current_aio_context;

} // namespace

void standin_set_current_aio_context(AioContext *ctx)
{
    current_aio_context = ctx;
}

// Not inlined: a coroutine that moved to another thread must read its new
// thread's slot, not a cached address of the old one.
__attribute__((noinline)) AioContext *zyva_get_current_aio_context()
{
    AioContext *ctx = current_aio_context;
    return ctx ? ctx : zyva_get_aio_context();
}
