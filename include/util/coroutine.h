// Coroutines: request handling written as straight-line code that suspends
// while it waits.
//
// Each coroutine runs on its own fiber with a 1 MiB stack.  Entering it
// switches to its fiber; yielding switches back to whoever entered it.  A
// coroutine is bound to an event-loop context only by where it was last
// entered: waking it (aio_co_wake, block/aio.h) enters it again there, at
// once when the waker runs in that context, else through the context's
// queue of scheduled coroutines.
//
// Misuse ends the program: yielding outside a coroutine, entering one that
// runs or is scheduled, ending one that holds coroutine locks.
#pragma once

#include "util/osdep.h"

#include "util/timer.h"

struct AioContext;
struct Coroutine;

using CoroutineEntry = void(void *opaque);

// A coroutine that runs entry(opaque) when first entered; taken from the
// pools when possible.  Never fails.
Coroutine *zyva_coroutine_create(CoroutineEntry *entry, void *opaque);
// Runs `co` in `ctx` until it yields or ends, then every coroutine it woke
// meanwhile (in the order they were woken, each before the ones already
// pending).  Call only from ctx's thread.
void zyva_aio_coroutine_enter(AioContext *ctx, Coroutine *co);
// The same in the calling thread's current context.
void zyva_coroutine_enter(Coroutine *co);
// Enters `co` unless it runs or waits in a nested enter.
void zyva_coroutine_enter_if_inactive(Coroutine *co);
// Suspends the calling coroutine until it is entered again.
void zyva_coroutine_yield();
// The calling coroutine; outside coroutines, the thread's own record (the
// first call turns the thread into a fiber).
Coroutine *zyva_coroutine_self();
// Whether the caller runs inside a coroutine.  Never turns the thread into
// a fiber.
bool zyva_in_coroutine();
// Whether `co` runs or waits in a nested enter (it has a caller).
bool zyva_coroutine_entered(Coroutine *co);
// Suspends the calling coroutine until `type` has advanced by `ns`, on a
// timer of the calling thread's current context.  Waking it by other means
// meanwhile ends the program.
void zyva_co_sleep_ns(ClockType type, int64_t ns);
