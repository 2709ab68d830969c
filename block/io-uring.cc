// Native asynchronous transfers through io_uring.
//
// A request is one read or write SQE over a single buffer: the caller's
// element itself, or a bounce buffer for longer vectors and for memory
// that O_DIRECT cannot take.  The ring signals its registered eventfd; the
// handler drains the completion queue without blocking, resubmits the rest
// of short transfers and completes the others.  A full submission queue is
// submitted and its completions collected before the next entry is taken.
// While the node is plugged, entries wait in the submission queue and go
// in with one system call at unplug.
#include "util/osdep.h"

#include "io-uring.h"

#include <liburing.h>

#include <atomic>

#include "util/iov.h"
#include "util/oslib.h"

namespace {

constexpr unsigned RING_ENTRIES = 128;

} // namespace

struct IoUringState {
    struct io_uring ring;
    EventNotifier notifier;
    // The context whose lock guards the ring.  Set by attach and cleared by
    // detach, which hold that context; the handler reads it unlocked.
    std::atomic<AioContext *> ctx;
    // Submitted and not yet completed.
    unsigned in_flight;
    bool plugged;
};

namespace {

struct IoUringAcb {
    BlockAcb common;
    IoUringState *s;
    int fd;
    int64_t offset;
    IOVector *qiov;
    // The memory the transfer uses and how much of it is done.
    struct iovec iov;
    size_t done;
    void *bounce;
    bool is_read;
};

const BlockAcbInfo io_uring_acb_info = {
    .cancel_async = nullptr,
    .get_aio_context = nullptr,
    .aiocb_size = sizeof(IoUringAcb),
};

void process_completions(IoUringState *s);

void prep_sqe(IoUringState *s, IoUringAcb *acb)
{
    struct io_uring_sqe *sqe;
    while (!(sqe = io_uring_get_sqe(&s->ring))) {
        // Full: what is queued goes in, and its completions come out.
        io_uring_submit_and_wait(&s->ring, 1);
        process_completions(s);
    }
    void *base = static_cast<char *>(acb->iov.iov_base) + acb->done;
    unsigned len = unsigned(acb->iov.iov_len - acb->done);
    uint64_t off = uint64_t(acb->offset) + acb->done;
    if (acb->is_read) {
        io_uring_prep_read(sqe, acb->fd, base, len, off);
    } else {
        io_uring_prep_write(sqe, acb->fd, base, len, off);
    }
    io_uring_sqe_set_data(sqe, acb);
}

// The entry is in the queue: it goes in now or with a later submission.
void submit(IoUringState *s)
{
    int ret;
    while ((ret = io_uring_submit(&s->ring)) == -EAGAIN || ret == -EBUSY || ret == -EINTR) {
        process_completions(s);
    }
}

void complete(IoUringAcb *acb, int ret)
{
    if (acb->bounce) {
        if (acb->is_read && ret == 0) {
            zyva_iovec_from_buf(acb->qiov, 0, acb->bounce, acb->qiov->size);
        }
        zyva_vfree(acb->bounce);
    }
    acb->common.cb(acb->common.opaque, ret);
    aio_unref(acb);
}

void handle_cqe(IoUringState *s, IoUringAcb *acb, int res)
{
    if (res == -EINTR || res == -EAGAIN) {
        prep_sqe(s, acb);
        s->in_flight++;
        submit(s);
        return;
    }
    if (res < 0) {
        complete(acb, res == -EDQUOT ? -ENOSPC : res);
        return;
    }
    if (res == 0) {
        if (acb->is_read) {
            // The end of the file: the rest reads as zeroes.
            memset(static_cast<char *>(acb->iov.iov_base) + acb->done, 0,
                   acb->iov.iov_len - acb->done);
            complete(acb, 0);
        } else {
            complete(acb, -EIO);
        }
        return;
    }
    acb->done += size_t(res);
    if (acb->done < acb->iov.iov_len) {
        prep_sqe(s, acb);
        s->in_flight++;
        submit(s);
        return;
    }
    complete(acb, 0);
}

void process_completions(IoUringState *s)
{
    struct io_uring_cqe *cqe;
    while (io_uring_peek_cqe(&s->ring, &cqe) == 0) {
        auto *acb = static_cast<IoUringAcb *>(io_uring_cqe_get_data(cqe));
        int res = cqe->res;
        io_uring_cqe_seen(&s->ring, cqe);
        s->in_flight--;
        handle_cqe(s, acb, res);
    }
}

// The context's own thread polls it without its lock while a thread that
// holds the lock may poll it too (a drain from the main loop), so the ring
// is only read under that lock.  A handler that finds the ring gone to
// another context leaves the notifier set for that context's handler.
void completion_cb(EventNotifier *e)
{
    IoUringState *s = container_of(e, IoUringState, notifier);
    AioContext *ctx = s->ctx.load(std::memory_order_acquire);
    if (!ctx) {
        return;
    }
    aio_context_acquire(ctx);
    if (s->ctx.load(std::memory_order_relaxed) == ctx) {
        event_notifier_test_and_clear(e);
        process_completions(s);
    }
    aio_context_release(ctx);
}

// Busy polling of the completion ring, with the same lock rule.  The
// eventfd stays set and its handler later finds nothing.
bool completion_poll(void *opaque)
{
    IoUringState *s = container_of(static_cast<EventNotifier *>(opaque), IoUringState, notifier);
    AioContext *ctx = s->ctx.load(std::memory_order_acquire);
    if (!ctx) {
        return false;
    }
    bool progress = false;
    aio_context_acquire(ctx);
    if (s->ctx.load(std::memory_order_relaxed) == ctx && io_uring_cq_ready(&s->ring)) {
        process_completions(s);
        progress = true;
    }
    aio_context_release(ctx);
    return progress;
}

} // namespace

IoUringState *io_uring_state_new()
{
    auto *s = g_new0(IoUringState, 1);
    s->notifier.fd = -1;
    if (event_notifier_init(&s->notifier, 0) < 0) {
        g_free(s);
        return nullptr;
    }
    if (io_uring_queue_init(RING_ENTRIES, &s->ring, 0) < 0) {
        event_notifier_cleanup(&s->notifier);
        g_free(s);
        return nullptr;
    }
    if (io_uring_register_eventfd(&s->ring, event_notifier_get_handle(&s->notifier)) < 0) {
        io_uring_queue_exit(&s->ring);
        event_notifier_cleanup(&s->notifier);
        g_free(s);
        return nullptr;
    }
    return s;
}

void io_uring_state_free(IoUringState *s)
{
    g_assert(!s->ctx.load(std::memory_order_relaxed));
    io_uring_queue_exit(&s->ring);
    event_notifier_cleanup(&s->notifier);
    g_free(s);
}

void io_uring_state_plug(IoUringState *s)
{
    s->plugged = true;
}

bool io_uring_state_plugged(const IoUringState *s)
{
    return s->plugged;
}

void io_uring_state_unplug(IoUringState *s)
{
    s->plugged = false;
    if (io_uring_sq_ready(&s->ring)) {
        submit(s);
    }
}

void io_uring_state_attach_context(IoUringState *s, AioContext *ctx)
{
    s->ctx.store(ctx, std::memory_order_release);
    aio_set_event_notifier(ctx, &s->notifier, false, completion_cb, completion_poll);
}

void io_uring_state_detach_context(IoUringState *s, AioContext *ctx)
{
    aio_set_event_notifier(ctx, &s->notifier, false, nullptr, nullptr);
    s->ctx.store(nullptr, std::memory_order_release);
}

BlockAcb *io_uring_state_submit(BlockNode *bs, IoUringState *s, int fd, int64_t offset,
                                IOVector *qiov, bool bounce_unaligned, BlockCompletionFunc *cb,
                                void *opaque, IoUringType type)
{
    auto *acb = static_cast<IoUringAcb *>(aio_get(&io_uring_acb_info, bs, cb, opaque));
    acb->s = s;
    acb->fd = fd;
    acb->offset = offset;
    acb->qiov = qiov;
    acb->is_read = type == IO_URING_READ;

    bool in_place = qiov->niov == 1 && !(bounce_unaligned && !bdrv_iovec_is_aligned(bs, qiov));
    if (in_place) {
        acb->iov = qiov->iov[0];
    } else {
        acb->bounce = bdrv_try_blockalign(bs, qiov->size);
        if (!acb->bounce) {
            aio_unref(acb);
            return nullptr;
        }
        if (!acb->is_read) {
            zyva_iovec_to_buf(qiov, 0, acb->bounce, qiov->size);
        }
        acb->iov = {.iov_base = acb->bounce, .iov_len = qiov->size};
    }

    prep_sqe(s, acb);
    s->in_flight++;
    // Only new transfers wait for unplug; the rest of a short one goes in
    // at once, as whoever polls for it may hold the plug.
    if (!s->plugged) {
        submit(s);
    }
    return &acb->common;
}
