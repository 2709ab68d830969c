// The calling thread's event-loop context, until I/O threads exist.
#pragma once

struct AioContext;

// Makes `ctx` the calling thread's current context (null: the main loop's
// again), as an I/O thread does for the context it runs.
void standin_set_current_aio_context(AioContext *ctx);
