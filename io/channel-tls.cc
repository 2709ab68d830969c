// The TLS channel: the session's ciphertext goes through the master, and
// the handshake runs as a task whose steps re-arm one watch on the master
// while the session waits to send or to receive.
#include "util/osdep.h"

#include <sys/uio.h>

#include "io/channel-tls.h"
#include "trace/trace-io.h"
#include "util/error.h"

namespace {

// Stands in for a socket send under the session. Trouble is reported as -1 with errno, so the
// master's codes are translated: EAGAIN for a wait, which tls_readv and tls_writev test for, and
// EIO for any real failure.
ssize_t tls_write_handler(const char *buf, size_t len, void *opaque)
{
    auto *tioc = static_cast<ZIOChannelTLS *>(opaque);
    ssize_t ret = zio_channel_write(tioc->master, buf, len, nullptr);
    if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

// The receiving twin of tls_write_handler, with the same errno mapping. A return of 0, the
// master's end of stream, goes through unchanged.
ssize_t tls_read_handler(char *buf, size_t len, void *opaque)
{
    auto *tioc = static_cast<ZIOChannelTLS *>(opaque);
    ssize_t ret = zio_channel_read(tioc->master, buf, len, nullptr);
    if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
        errno = EAGAIN;
        return -1;
    }
    if (ret < 0) {
        errno = EIO;
        return -1;
    }
    return ret;
}

// Builds the channel for either end; the server passes no hostname and the client no aclname.
// Returns null when no session can be made, leaving errp to zcrypto_tls_session_new.
ZIOChannelTLS *tls_new(ZIOChannel *master, ZCryptoTLSCreds *creds, const char *hostname,
                       const char *aclname, CryptoTLSCredsEndpoint endpoint, Error **errp)
{
    auto *tioc = ZIO_CHANNEL_TLS(object_new(TYPE_ZIO_CHANNEL_TLS));
    if (endpoint == CRYPTO_TLS_CREDS_ENDPOINT_CLIENT &&
        zio_channel_has_feature(master, ZIO_FEATURE_SHUTDOWN)) {
        zio_channel_set_feature(ZIO_CHANNEL(tioc), ZIO_FEATURE_SHUTDOWN);
    }
    tioc->master = master;
    // Taken before the session is made, because the failure path below unrefs the channel and
    // tls_finalize then drops this reference.
    object_ref(OBJECT(master));
    tioc->session = zcrypto_tls_session_new(creds, hostname, aclname, endpoint, errp);
    if (!tioc->session) {
        // Drops the master's reference with the channel.
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    // The channel itself is the opaque pointer, which is how both handlers reach tioc->master.
    zcrypto_tls_session_set_callbacks(tioc->session, tls_write_handler, tls_read_handler, tioc);
    return tioc;
}

// What one round of the handshake leaves for the next while a watch is pending. The watch has no
// destroy callback, so tls_handshake_io must free the record.
struct HandshakeData {
    ZIOTask *task;
    GMainContext *context;
};

gboolean tls_handshake_io(ZIOChannel *ioc, GIOCondition condition, void *user_data);

// Runs one step of the handshake, then either completes the task or arms a watch for the next
// step, never both. Rounds go through the main loop: watch, tls_handshake_io, then this function
// again.
void tls_handshake_task(ZIOChannelTLS *ioc, ZIOTask *task, GMainContext *context)
{
    Error *err = nullptr;
    if (zcrypto_tls_session_handshake(ioc->session, &err) < 0) {
        trace_zio_channel_tls_handshake_fail(ioc);
        zio_task_set_error(task, err);
        zio_task_complete(task);
        return;
    }
    ZCryptoTLSSessionHandshakeStatus status =
        zcrypto_tls_session_get_handshake_status(ioc->session);
    if (status != ZCRYPTO_TLS_HANDSHAKE_COMPLETE) {
        auto *data = g_new0(HandshakeData, 1);
        data->task = task;
        data->context = context;
        if (context) {
            // Held for the pending callback, which hands the context on to the next round and then
            // gives this reference back.
            g_main_context_ref(context);
        }
        // A session that wants to send waits for a writable master; any other unfinished state
        // waits for input. Swapping the two could leave both peers waiting.
        GIOCondition condition = status == ZCRYPTO_TLS_HANDSHAKE_SENDING ? G_IO_OUT : G_IO_IN;
        trace_zio_channel_tls_handshake_pending(ioc, int(status));
        zio_channel_add_watch_full(ioc->master, condition, tls_handshake_io, data, nullptr,
                                   context);
        return;
    }
    trace_zio_channel_tls_handshake_complete(ioc);
    // A completed handshake does not yet mean that the peer is acceptable; that is decided here. A
    // refusal reaches the caller as an error on the task, which completes in both cases.
    if (zcrypto_tls_session_check_credentials(ioc->session, &err) < 0) {
        trace_zio_channel_tls_credentials_deny(ioc);
        zio_task_set_error(task, err);
    } else {
        trace_zio_channel_tls_credentials_allow(ioc);
    }
    zio_task_complete(task);
}

gboolean tls_handshake_io(ZIOChannel *ioc, GIOCondition condition, void *user_data)
{
    auto *data = static_cast<HandshakeData *>(user_data);
    ZIOTask *task = data->task;
    GMainContext *context = data->context;
    g_free(data);
    // ioc is the master the watch was put on, so the TLS channel is taken from the task.
    auto *tioc = ZIO_CHANNEL_TLS(zio_task_get_source(task));
    tls_handshake_task(tioc, task, context);
    // Released only after the next round has run, since that round may take a reference for a new
    // watch.
    if (context) {
        g_main_context_unref(context);
    }
    // One watch serves one round: the next may need the other direction, so tls_handshake_task
    // arms a fresh one.
    return FALSE;
}

ZIOChannelTLS *tls_of(ZIOChannel *ioc)
{
    return ZIO_CHANNEL_TLS(ioc);
}

// Fills the buffers in order with decrypted bytes. Data already read wins over a wait: with two
// buffers of 10, a full first one and EAGAIN on the second give 10, not ZIO_CHANNEL_WOULD_BLOCK.
ssize_t tls_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds, size_t *nfds,
                  Error **errp)
{
    ZIOChannelTLS *tioc = tls_of(ioc);
    ssize_t got = 0;
    for (size_t i = 0; i < niov; i++) {
        ssize_t ret = zcrypto_tls_session_read(tioc->session, static_cast<char *>(iov[i].iov_base),
                                               iov[i].iov_len);
        if (ret < 0) {
            if (errno == EAGAIN) {
                return got ? got : ZIO_CHANNEL_WOULD_BLOCK;
            }
            error_set_errno(errp, errno, "Cannot read from TLS channel");
            return -1;
        }
        got += ret;
        // Stopping at a short read keeps the bytes contiguous across the buffers.
        if (size_t(ret) < iov[i].iov_len) {
            break;
        }
    }
    return got;
}

// Encrypts the buffers in order and may accept only part of them; the count returned is of plain
// text, not of ciphertext sent.
ssize_t tls_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds, size_t nfds,
                   Error **errp)
{
    ZIOChannelTLS *tioc = tls_of(ioc);
    ssize_t done = 0;
    for (size_t i = 0; i < niov; i++) {
        ssize_t ret = zcrypto_tls_session_write(
            tioc->session, static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
        if (ret <= 0) {
            if (ret < 0 && errno == EAGAIN) {
                return done ? done : ZIO_CHANNEL_WOULD_BLOCK;
            }
            // Nothing written is a failure too.
            error_set_errno(errp, ret < 0 ? errno : EIO, "Cannot write to TLS channel");
            return -1;
        }
        done += ret;
        if (size_t(ret) < iov[i].iov_len) {
            break;
        }
    }
    return done;
}

// Blocking mode, like the other transport settings below, is passed to the master, which carries
// the bytes.
int tls_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp)
{
    return zio_channel_set_blocking(tls_of(ioc)->master, enabled, errp);
}

void tls_set_delay(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_delay(tls_of(ioc)->master, enabled);
}

void tls_set_cork(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_cork(tls_of(ioc)->master, enabled);
}

int tls_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    return zio_channel_shutdown(tls_of(ioc)->master, how, errp);
}

int tls_close(ZIOChannel *ioc, Error **errp)
{
    return zio_channel_close(tls_of(ioc)->master, errp);
}

void tls_set_aio_fd_handler(ZIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                            IOHandler *io_write, void *opaque)
{
    zio_channel_set_aio_fd_handler(tls_of(ioc)->master, ctx, io_read, io_write, opaque);
}

GSource *tls_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    return zio_channel_create_watch(tls_of(ioc)->master, condition);
}

void tls_finalize(Object *obj)
{
    ZIOChannelTLS *tioc = ZIO_CHANNEL_TLS(obj);
    object_unref(OBJECT(tioc->master));
    zcrypto_tls_session_free(tioc->session);
}

void tls_class_init(ObjectClass *klass, void *)
{
    auto *ioc_klass = ZIO_CHANNEL_CLASS(klass);
    ioc_klass->io_writev = tls_writev;
    ioc_klass->io_readv = tls_readv;
    ioc_klass->io_set_blocking = tls_set_blocking;
    ioc_klass->io_set_delay = tls_set_delay;
    ioc_klass->io_set_cork = tls_set_cork;
    ioc_klass->io_close = tls_close;
    ioc_klass->io_shutdown = tls_shutdown;
    ioc_klass->io_create_watch = tls_create_watch;
    ioc_klass->io_set_aio_fd_handler = tls_set_aio_fd_handler;
}

const TypeRegistration tls_info = {
    .name = TYPE_ZIO_CHANNEL_TLS,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_size = sizeof(ZIOChannelTLS),
    .instance_finalize = tls_finalize,
    .class_init = tls_class_init,
};

void tls_register_types()
{
    type_register_static(&tls_info);
}

} // namespace

type_init(tls_register_types)

    ZIOChannelTLS *zio_channel_tls_new_server(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                              const char *aclname, Error **errp)
{
    ZIOChannelTLS *tioc =
        tls_new(master, creds, nullptr, aclname, CRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
    if (tioc) {
        trace_zio_channel_tls_new_server(tioc, master, creds, aclname ? aclname : "<none>");
    }
    return tioc;
}

ZIOChannelTLS *zio_channel_tls_new_client(ZIOChannel *master, ZCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp)
{
    ZIOChannelTLS *tioc =
        tls_new(master, creds, hostname, nullptr, CRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
    if (tioc) {
        trace_zio_channel_tls_new_client(tioc, master, creds, hostname ? hostname : "<none>");
    }
    return tioc;
}

// Runs the first step at once in the caller's thread, so func may be called before this returns if
// that step fails or finishes the handshake. Later steps run in the given context.
void zio_channel_tls_handshake(ZIOChannelTLS *ioc, ZIOTaskFunc *func, void *opaque,
                               GDestroyNotify destroy, GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(ioc), func, opaque, destroy);
    trace_zio_channel_tls_handshake_start(ioc);
    tls_handshake_task(ioc, task, context);
}

ZCryptoTLSSession *zio_channel_tls_get_session(ZIOChannelTLS *ioc)
{
    return ioc->session;
}
