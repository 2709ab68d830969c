// The channel base type: result conventions, the one-shot and "all"
// transfers, watches and the two ways of waiting for readiness.
//
// Waiting.  An "all" transfer that meets ZIO_CHANNEL_WOULD_BLOCK waits for
// the direction it needs and tries again.  Inside a coroutine the coroutine
// is parked in read_coroutine / write_coroutine and the channel's handlers
// for that direction are registered on its event-loop context; the handler
// that fires takes the coroutine out, re-registers (so the other direction's
// registration stays while its coroutine still waits) and wakes it.
// Outside a coroutine the thread runs a private main loop holding only the
// channel's watch, so nothing else of the program runs meanwhile.
#include "util/osdep.h"

#include "io/channel.h"

#include <cassert>

#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"

bool zio_channel_has_feature(ZIOChannel *ioc, ZIOChannelFeature feature)
{
    return ioc->features & (1u << feature);
}

void zio_channel_set_feature(ZIOChannel *ioc, ZIOChannelFeature feature)
{
    ioc->features |= 1u << feature;
}

void zio_channel_set_name(ZIOChannel *ioc, const char *name)
{
    g_free(ioc->name);
    ioc->name = g_strdup(name);
}

ssize_t zio_channel_readv_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);

    if ((fds || nfds) && !zio_channel_has_feature(ioc, ZIO_FEATURE_FD_PASSING)) {
        error_set_errno(errp, EINVAL, "Channel does not support file descriptor passing");
        return -1;
    }
    return klass->io_readv(ioc, iov, niov, fds, nfds, errp);
}

ssize_t zio_channel_writev_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);

    if ((fds || nfds) && !zio_channel_has_feature(ioc, ZIO_FEATURE_FD_PASSING)) {
        error_set_errno(errp, EINVAL, "Channel does not support file descriptor passing");
        return -1;
    }
    return klass->io_writev(ioc, iov, niov, fds, nfds, errp);
}

ssize_t zio_channel_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return zio_channel_readv_full(ioc, iov, niov, nullptr, nullptr, errp);
}

ssize_t zio_channel_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    return zio_channel_writev_full(ioc, iov, niov, nullptr, 0, errp);
}

ssize_t zio_channel_read(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_readv(ioc, &iov, 1, errp);
}

ssize_t zio_channel_write(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = buflen};
    return zio_channel_writev(ioc, &iov, 1, errp);
}

// Waits for the condition in whichever way suits the caller.
static void zio_channel_wait_any(ZIOChannel *ioc, GIOCondition condition)
{
    if (zyva_in_coroutine()) {
        zio_channel_yield(ioc, condition);
    } else {
        zio_channel_wait(ioc, condition);
    }
}

// A private copy of the whole vector, trimmed from the front as bytes move,
// so that the caller's array is never changed.
namespace {
struct IovCursor {
    struct iovec *base;
    struct iovec *iov;
    unsigned int niov;

    IovCursor(const struct iovec *src, size_t nsrc)
    {
        base = g_new(struct iovec, nsrc ? nsrc : 1);
        niov = iov_copy(base, nsrc, src, nsrc, 0, iov_size(src, nsrc));
        iov = base;
    }
    ~IovCursor() { g_free(base); }
    IovCursor(const IovCursor &) = delete;
    IovCursor &operator=(const IovCursor &) = delete;
};
} // namespace

int zio_channel_readv_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                              Error **errp)
{
    IovCursor cur(iov, niov);
    bool partial = false;

    while (cur.niov > 0) {
        ssize_t len = zio_channel_readv(ioc, cur.iov, cur.niov, errp);
        if (len == ZIO_CHANNEL_WOULD_BLOCK) {
            zio_channel_wait_any(ioc, G_IO_IN);
            continue;
        }
        if (len < 0) {
            return -1;
        }
        if (len == 0) {
            if (partial) {
                error_set_generic(errp, "Unexpected end-of-file before all bytes were read");
                return -1;
            }
            return 0;
        }
        partial = true;
        iov_discard_front(&cur.iov, &cur.niov, len);
    }
    return 1;
}

int zio_channel_readv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    int ret = zio_channel_readv_all_eof(ioc, iov, niov, errp);
    if (ret == 0) {
        error_set_generic(errp, "Unexpected end-of-file before all bytes were read");
        return -1;
    }
    return ret == 1 ? 0 : ret;
}

int zio_channel_writev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp)
{
    IovCursor cur(iov, niov);

    while (cur.niov > 0) {
        ssize_t len = zio_channel_writev(ioc, cur.iov, cur.niov, errp);
        if (len == ZIO_CHANNEL_WOULD_BLOCK) {
            zio_channel_wait_any(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            return -1;
        }
        iov_discard_front(&cur.iov, &cur.niov, len);
    }
    return 0;
}

int zio_channel_read_all_eof(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_readv_all_eof(ioc, &iov, 1, errp);
}

int zio_channel_read_all(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = buf, .iov_len = buflen};
    return zio_channel_readv_all(ioc, &iov, 1, errp);
}

int zio_channel_write_all(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp)
{
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = buflen};
    return zio_channel_writev_all(ioc, &iov, 1, errp);
}

int zio_channel_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp)
{
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_set_blocking(ioc, enabled, errp);
}

int zio_channel_close(ZIOChannel *ioc, Error **errp)
{
    return ZIO_CHANNEL_GET_CLASS(ioc)->io_close(ioc, errp);
}

int zio_channel_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);

    if (!klass->io_shutdown) {
        error_set_generic(errp, "Data path shutdown not supported");
        return -1;
    }
    return klass->io_shutdown(ioc, how, errp);
}

void zio_channel_set_cork(ZIOChannel *ioc, bool enabled)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    if (klass->io_set_cork) {
        klass->io_set_cork(ioc, enabled);
    }
}

void zio_channel_set_delay(ZIOChannel *ioc, bool enabled)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    if (klass->io_set_delay) {
        klass->io_set_delay(ioc, enabled);
    }
}

off_t zio_channel_io_seek(ZIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);

    if (!klass->io_seek) {
        error_set_generic(errp, "Channel does not support random access");
        return -1;
    }
    return klass->io_seek(ioc, offset, whence, errp);
}

GSource *zio_channel_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    GSource *source = ZIO_CHANNEL_GET_CLASS(ioc)->io_create_watch(ioc, condition);
    if (ioc->name) {
        g_source_set_name(source, ioc->name);
    }
    return source;
}

guint zio_channel_add_watch_full(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc *func,
                                 void *user_data, GDestroyNotify notify, GMainContext *context)
{
    GSource *source = zio_channel_create_watch(ioc, condition);
    // The sources' dispatch functions call it back with its own signature.
    g_source_set_callback(source, zio_channel_func_to_source(func), user_data, notify);
    guint id = g_source_attach(source, context);
    g_source_unref(source);
    return id;
}

guint zio_channel_add_watch(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc *func,
                            void *user_data, GDestroyNotify notify)
{
    return zio_channel_add_watch_full(ioc, condition, func, user_data, notify, nullptr);
}

GSource *zio_channel_add_watch_source(ZIOChannel *ioc, GIOCondition condition,
                                      ZIOChannelFunc *func, void *user_data,
                                      GDestroyNotify notify, GMainContext *context)
{
    guint id = zio_channel_add_watch_full(ioc, condition, func, user_data, notify, context);
    GSource *source = g_main_context_find_source_by_id(context, id);
    g_source_ref(source);
    return source;
}

void zio_channel_set_aio_fd_handler(ZIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                    IOHandler *io_write, void *opaque)
{
    ZIOChannelClass *klass = ZIO_CHANNEL_GET_CLASS(ioc);
    // Buffer channels have no descriptor to wait on and never block.
    assert(klass->io_set_aio_fd_handler);
    klass->io_set_aio_fd_handler(ioc, ctx, io_read, io_write, opaque);
}

static void zio_channel_wake_reader(void *opaque);
static void zio_channel_wake_writer(void *opaque);

static void zio_channel_update_aio_handlers(ZIOChannel *ioc)
{
    IOHandler *rd = ioc->read_coroutine ? zio_channel_wake_reader : nullptr;
    IOHandler *wr = ioc->write_coroutine ? zio_channel_wake_writer : nullptr;
    AioContext *ctx = ioc->ctx ? ioc->ctx : iohandler_get_aio_context();
    zio_channel_set_aio_fd_handler(ioc, ctx, rd, wr, ioc);
}

static void zio_channel_wake_reader(void *opaque)
{
    ZIOChannel *ioc = static_cast<ZIOChannel *>(opaque);
    Coroutine *co = ioc->read_coroutine;

    ioc->read_coroutine = nullptr;
    zio_channel_update_aio_handlers(ioc);
    aio_co_wake(co);
}

static void zio_channel_wake_writer(void *opaque)
{
    ZIOChannel *ioc = static_cast<ZIOChannel *>(opaque);
    Coroutine *co = ioc->write_coroutine;

    ioc->write_coroutine = nullptr;
    zio_channel_update_aio_handlers(ioc);
    aio_co_wake(co);
}

void zio_channel_attach_aio_context(ZIOChannel *ioc, AioContext *ctx)
{
    assert(!ioc->read_coroutine);
    assert(!ioc->write_coroutine);
    ioc->ctx = ctx;
}

void zio_channel_detach_aio_context(ZIOChannel *ioc)
{
    ioc->read_coroutine = nullptr;
    ioc->write_coroutine = nullptr;
    zio_channel_update_aio_handlers(ioc);
    ioc->ctx = nullptr;
}

void zio_channel_yield(ZIOChannel *ioc, GIOCondition condition)
{
    assert(zyva_in_coroutine());
    if (condition == G_IO_IN) {
        assert(!ioc->read_coroutine);
        ioc->read_coroutine = zyva_coroutine_self();
    } else if (condition == G_IO_OUT) {
        assert(!ioc->write_coroutine);
        ioc->write_coroutine = zyva_coroutine_self();
    } else {
        abort();
    }
    zio_channel_update_aio_handlers(ioc);
    zyva_coroutine_yield();
}

static gboolean zio_channel_wait_done(ZIOChannel *, GIOCondition, void *opaque)
{
    g_main_loop_quit(static_cast<GMainLoop *>(opaque));
    return FALSE;
}

void zio_channel_wait(ZIOChannel *ioc, GIOCondition condition)
{
    GMainContext *ctxt = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(ctxt, TRUE);
    GSource *source = zio_channel_create_watch(ioc, condition);

    g_source_set_callback(source, zio_channel_func_to_source(zio_channel_wait_done), loop,
                          nullptr);
    g_source_attach(source, ctxt);
    g_main_loop_run(loop);

    g_source_unref(source);
    g_main_loop_unref(loop);
    g_main_context_unref(ctxt);
}

static void zio_channel_finalize(Object *obj)
{
    ZIOChannel *ioc = ZIO_CHANNEL(obj);
    g_free(ioc->name);
    ioc->name = nullptr;
}

static const TypeRegistration zio_channel_info = {
    .name = TYPE_ZIO_CHANNEL,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZIOChannel),
    .instance_finalize = zio_channel_finalize,
    .abstract = true,
    .class_size = sizeof(ZIOChannelClass),
};

static void zio_channel_register_types()
{
    type_register_static(&zio_channel_info);
}

type_init(zio_channel_register_types)
