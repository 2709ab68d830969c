// Native asynchronous transfers of the host file drivers: one io_uring per
// node, whose completions reach the node's event-loop context through the
// ring's registered eventfd.
#pragma once

#include "util/osdep.h"

#include "block/block-int.h"

struct IoUringState;

enum IoUringType : int {
    IO_URING_READ = 0x01,
    IO_URING_WRITE = 0x02,
};

// Null when the host cannot set up a ring.
IoUringState *io_uring_state_new();
// The state must not be attached to a context.
void io_uring_state_free(IoUringState *s);
// From plug to unplug, transfers started wait in the submission queue
// (until it fills) and go in together at unplug.
void io_uring_state_plug(IoUringState *s);
void io_uring_state_unplug(IoUringState *s);
bool io_uring_state_plugged(const IoUringState *s);
void io_uring_state_attach_context(IoUringState *s, AioContext *ctx);
void io_uring_state_detach_context(IoUringState *s, AioContext *ctx);
// Starts a transfer of the whole vector at offset; cb runs in the attached
// context with 0 or -errno.  Vectors of one element whose memory suits
// the node are used in place, others go through a bounce buffer.  Null
// when the request could not be started.
BlockAcb *io_uring_state_submit(BlockNode *bs, IoUringState *s, int fd, int64_t offset,
                                IOVector *qiov, bool bounce_unaligned, BlockCompletionFunc *cb,
                                void *opaque, IoUringType type);
