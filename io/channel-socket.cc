// Socket channels.
//
// Every way a socket enters a channel except accept goes through
// zio_channel_socket_set_fd, which records both addresses.  The
// asynchronous forms run the synchronous ones on an I/O task's worker
// thread with private copies of the addresses, freed once the task has
// completed.
#include "util/osdep.h"

#include "io/channel-socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "io/channel-watch.h"
#include "trace/trace-io.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/oslib.h"
#include "util/sockets.h"
#include "zapi/clone-visitor.h"
#include "zapi-gen/zapi-visit-sockets.h"

// Presents connected, listening and datagram sockets as channels: a descriptor is opened or handed
// in, its addresses are recorded, and the class slots then transfer, shut down, watch and close
// it. A new channel has no descriptor until a connect, listen, dgram or fd call supplies one, or
// accept fills it in from a listener. The fd field is the state they share: -1 means none, and
// both the close slot and the finalizer restore it, so one socket is not closed twice. Features
// set on the way are consulted later, as the listening one decides whether closing must also clean
// up the listener's address.
ZIOChannelSocket *zio_channel_socket_new()
{
    auto *sioc = ZIO_CHANNEL_SOCKET(object_new(TYPE_ZIO_CHANNEL_SOCKET));
    zio_channel_set_feature(ZIO_CHANNEL(sioc), ZIO_FEATURE_SHUTDOWN);
    trace_zio_channel_socket_new(sioc);
    return sioc;
}

// Local sockets carry descriptors beside their bytes.
static void zio_channel_socket_note_family(ZIOChannelSocket *sioc)
{
    // The local address is tested because the remote one is blanked on an unconnected socket,
    // while the local one still carries the family. It must therefore be filled in before this is
    // called.
    if (sioc->local_addr.ss_family == AF_UNIX) {
        zio_channel_set_feature(ZIO_CHANNEL(sioc), ZIO_FEATURE_FD_PASSING);
    }
}

// Attaches fd and records its addresses without ever closing it: on failure the descriptor stays
// with the caller. A channel that already has one is refused and keeps it.
static int zio_channel_socket_set_fd(ZIOChannelSocket *sioc, int fd, Error **errp)
{
    if (sioc->fd != -1) {
        error_set_generic(errp, "Socket is already open");
        return -1;
    }

    sioc->fd = fd;
    // Both lengths go in as the room available and come back as the size of the address, so they
    // must be reset before each query.
    sioc->remote_addr_len = sizeof(sioc->remote_addr);
    sioc->local_addr_len = sizeof(sioc->local_addr);

    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&sioc->remote_addr),
                    &sioc->remote_addr_len) < 0) {
        // Listeners and unconnected datagram sockets have no peer, which is no error here. Their
        // remote address is recorded as all zeros, whose family is AF_UNSPEC, at full length.
        if (errno != ENOTCONN) {
            error_set_errno(errp, errno, "Unable to query remote socket address");
            // Without this the finalizer would close a descriptor that the caller still owns.
            sioc->fd = -1;
            return -1;
        }
        memset(&sioc->remote_addr, 0, sizeof(sioc->remote_addr));
        sioc->remote_addr_len = sizeof(sioc->remote_addr);
    }

    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sioc->local_addr),
                    &sioc->local_addr_len) < 0) {
        error_set_errno(errp, errno, "Unable to query local socket address");
        sioc->fd = -1;
        return -1;
    }
    zio_channel_socket_note_family(sioc);
    return 0;
}

// Takes ownership of fd only on success. On failure zio_channel_socket_set_fd has put -1 back, so
// dropping the channel leaves the caller's descriptor open.
ZIOChannelSocket *zio_channel_socket_new_fd(int fd, Error **errp)
{
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    if (zio_channel_socket_set_fd(sioc, fd, errp) < 0) {
        object_unref(OBJECT(sioc));
        return nullptr;
    }
    trace_zio_channel_socket_new_fd(sioc, fd);
    return sioc;
}

// Converts the address recorded when the socket was attached; the kernel is not asked again, so a
// later change of address does not show.
SocketAddress *zio_channel_socket_get_local_address(ZIOChannelSocket *sioc, Error **errp)
{
    return socket_sockaddr_to_address(&sioc->local_addr, sioc->local_addr_len, errp);
}

SocketAddress *zio_channel_socket_get_remote_address(ZIOChannelSocket *sioc, Error **errp)
{
    return socket_sockaddr_to_address(&sioc->remote_addr, sioc->remote_addr_len, errp);
}

// Adopts a socket just opened for the channel; closes it when that fails.
static int zio_channel_socket_adopt_new(ZIOChannelSocket *sioc, int fd, Error **errp)
{
    if (zio_channel_socket_set_fd(sioc, fd, errp) < 0) {
        // Nobody else knows this descriptor, so it would leak. This also covers a channel that was
        // already open: the new socket is closed and the old one stays in place.
        close(fd);
        return -1;
    }
    return 0;
}

// Blocks the calling thread until the connection is made or has failed;
// zio_channel_socket_connect_async runs this same function on a worker. The "complete" trace means
// only that the socket connected, as adopting it can still fail.
int zio_channel_socket_connect_sync(ZIOChannelSocket *sioc, SocketAddress *addr, Error **errp)
{
    trace_zio_channel_socket_connect_sync(sioc, addr);
    int fd = socket_connect(addr, errp);
    if (fd < 0) {
        trace_zio_channel_socket_connect_fail(sioc);
        return -1;
    }
    trace_zio_channel_socket_connect_complete(sioc, fd);
    return zio_channel_socket_adopt_new(sioc, fd, errp);
}

int zio_channel_socket_listen_sync(ZIOChannelSocket *sioc, SocketAddress *addr, Error **errp)
{
    trace_zio_channel_socket_listen_sync(sioc, addr);
    int fd = socket_listen(addr, errp);
    if (fd < 0) {
        trace_zio_channel_socket_listen_fail(sioc);
        return -1;
    }
    trace_zio_channel_socket_listen_complete(sioc, fd);
    if (zio_channel_socket_adopt_new(sioc, fd, errp) < 0) {
        return -1;
    }
    // Set only once the channel owns the socket. The close slot and the finalizer look at this
    // feature to decide whether to call socket_listen_cleanup.
    zio_channel_set_feature(ZIO_CHANNEL(sioc), ZIO_FEATURE_LISTENING);
    return 0;
}

int zio_channel_socket_dgram_sync(ZIOChannelSocket *sioc, SocketAddress *local_addr,
                                  SocketAddress *remote_addr, Error **errp)
{
    trace_zio_channel_socket_dgram_sync(sioc, local_addr, remote_addr);
    // socket_dgram takes the remote address first, the reverse of this function's own order; both
    // have the same type, so the compiler would not notice a swap.
    int fd = socket_dgram(remote_addr, local_addr, errp);
    if (fd < 0) {
        trace_zio_channel_socket_dgram_fail(sioc);
        return -1;
    }
    trace_zio_channel_socket_dgram_complete(sioc, fd);
    return zio_channel_socket_adopt_new(sioc, fd, errp);
}

// Asynchronous forms.

static SocketAddress *zio_socket_address_copy(SocketAddress *addr)
{
    return zapi_clone(addr, visit_type_SocketAddress);
}

static void zio_socket_address_free(gpointer opaque)
{
    zapi_free_SocketAddress(static_cast<SocketAddress *>(opaque));
}

// Runs on the worker thread. The return value can be ignored because err carries the outcome to
// the task: it stays null on success.
static void zio_channel_socket_connect_worker(ZIOTask *task, void *opaque)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    Error *err = nullptr;
    zio_channel_socket_connect_sync(sioc, static_cast<SocketAddress *>(opaque), &err);
    zio_task_set_error(task, err);
}

void zio_channel_socket_connect_async(ZIOChannelSocket *sioc, SocketAddress *addr,
                                      ZIOTaskFunc *callback, void *opaque,
                                      GDestroyNotify destroy, GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(sioc), callback, opaque, destroy);
    // The caller may free or change addr as soon as this function returns, while the worker may
    // still be reading; hence the copy, which is handed over together with its free function.
    SocketAddress *copy = zio_socket_address_copy(addr);

    trace_zio_channel_socket_connect_async(sioc, addr);
    zio_task_run_in_thread(task, zio_channel_socket_connect_worker, copy,
                           zio_socket_address_free, context);
}

// Works like the connect worker: the result travels only through the task's error, and the channel
// is the task's source object.
static void zio_channel_socket_listen_worker(ZIOTask *task, void *opaque)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    Error *err = nullptr;
    zio_channel_socket_listen_sync(sioc, static_cast<SocketAddress *>(opaque), &err);
    zio_task_set_error(task, err);
}

void zio_channel_socket_listen_async(ZIOChannelSocket *sioc, SocketAddress *addr,
                                     ZIOTaskFunc *callback, void *opaque, GDestroyNotify destroy,
                                     GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(sioc), callback, opaque, destroy);
    SocketAddress *copy = zio_socket_address_copy(addr);

    trace_zio_channel_socket_listen_async(sioc, addr);
    zio_task_run_in_thread(task, zio_channel_socket_listen_worker, copy,
                           zio_socket_address_free, context);
}

namespace {
// Carries two addresses through the single opaque pointer that a worker receives. Both are private
// copies owned by this structure.
struct ZIOChannelSocketDGramWorkerData {
    SocketAddress *localAddr;
    SocketAddress *remoteAddr;
};
} // namespace

static void zio_channel_socket_dgram_worker_free(gpointer opaque)
{
    auto *data = static_cast<ZIOChannelSocketDGramWorkerData *>(opaque);
    zapi_free_SocketAddress(data->localAddr);
    zapi_free_SocketAddress(data->remoteAddr);
    // Pairs with g_new0 in zio_channel_socket_dgram_async, so the two must change together.
    g_free(data);
}

static void zio_channel_socket_dgram_worker(ZIOTask *task, void *opaque)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    auto *data = static_cast<ZIOChannelSocketDGramWorkerData *>(opaque);
    Error *err = nullptr;
    zio_channel_socket_dgram_sync(sioc, data->localAddr, data->remoteAddr, &err);
    zio_task_set_error(task, err);
}

// Returns before the socket exists; success or failure is known only from the task passed to the
// callback.
void zio_channel_socket_dgram_async(ZIOChannelSocket *sioc, SocketAddress *local_addr,
                                    SocketAddress *remote_addr, ZIOTaskFunc *callback,
                                    void *opaque, GDestroyNotify destroy, GMainContext *context)
{
    ZIOTask *task = zio_task_new(OBJECT(sioc), callback, opaque, destroy);
    auto *data = g_new0(ZIOChannelSocketDGramWorkerData, 1);

    data->localAddr = zio_socket_address_copy(local_addr);
    data->remoteAddr = zio_socket_address_copy(remote_addr);
    trace_zio_channel_socket_dgram_async(sioc, local_addr, remote_addr);
    zio_task_run_in_thread(task, zio_channel_socket_dgram_worker, data,
                           zio_channel_socket_dgram_worker_free, context);
}

// Takes one connection from the listener ioc and returns it as a new channel with its own
// descriptor. A non-blocking listener with nothing pending gets null and an error here, not
// ZIO_CHANNEL_WOULD_BLOCK.
ZIOChannelSocket *zio_channel_socket_accept(ZIOChannelSocket *ioc, Error **errp)
{
    ZIOChannelSocket *cioc = zio_channel_socket_new();
    // Accepting fills in the peer address itself, so this path sets the lengths and does the
    // remaining steps of zio_channel_socket_set_fd by hand.
    cioc->remote_addr_len = sizeof(cioc->remote_addr);
    cioc->local_addr_len = sizeof(cioc->local_addr);

    for (;;) {
        trace_zio_channel_socket_accept(ioc);
        cioc->fd = zyva_accept(ioc->fd, reinterpret_cast<struct sockaddr *>(&cioc->remote_addr),
                               &cioc->remote_addr_len);
        if (cioc->fd >= 0) {
            break;
        }
        // A signal arrived before a connection did; the listener is unaffected, so it is asked
        // again.
        if (errno == EINTR) {
            continue;
        }
        // The error is recorded before the trace and the unref, either of which could change
        // errno.
        error_set_errno(errp, errno, "Unable to accept connection");
        trace_zio_channel_socket_accept_fail(ioc);
        object_unref(OBJECT(cioc));
        return nullptr;
    }

    if (getsockname(cioc->fd, reinterpret_cast<struct sockaddr *>(&cioc->local_addr),
                    &cioc->local_addr_len) < 0) {
        error_set_errno(errp, errno, "Unable to query local socket address");
        // The accepted descriptor is already stored in the channel, so the finalizer closes it;
        // closing it here as well would close it twice.
        object_unref(OBJECT(cioc));
        return nullptr;
    }

    zio_channel_socket_note_family(cioc);
    trace_zio_channel_socket_accept_complete(ioc, cioc, cioc->fd);
    return cioc;
}

// Class slots.

// At most this many descriptors travel with one message, as many as a
// socket character device keeps; a message with more (or a control part
// cut short) loses all of them.
constexpr size_t ZIO_CHANNEL_SOCKET_MAX_FDS = 16;

// Calls fn(fds, n) with each block of descriptors in the message's control
// part (unaligned: read them with memcpy).
template <typename Fn> static void zio_channel_socket_cmsg_fds(struct msghdr *msg, Fn fn)
{
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
            // The length counts the header, which CMSG_LEN(0) takes off again. On 64-bit Linux
            // three descriptors give a cmsg_len of 28, and (28 - 16) / 4 = 3.
            fn(CMSG_DATA(cmsg), (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        }
    }
}

// Reads once and returns the byte count, 0 at the end of a stream. When descriptors arrive, *fds
// becomes a GLib-allocated array of *nfds entries, and the caller takes over both the array and
// the open descriptors in it.
static ssize_t zio_channel_socket_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int **fds, size_t *nfds, Error **errp)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(ioc);
    // The buffer needs the alignment of a cmsghdr because the CMSG macros read headers straight
    // out of it.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * ZIO_CHANNEL_SOCKET_MAX_FDS)];
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = niov;
    int flags = 0;
    // Descriptors are accepted only if the caller can take both the array and its count. Otherwise
    // no control buffer is offered, and the kernel installs none in this process.
    if (fds && nfds) {
        *fds = nullptr;
        *nfds = 0;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // Marks received descriptors close-on-exec as they are created, which leaves no gap in
        // which another thread's fork and exec could inherit them.
        flags = MSG_CMSG_CLOEXEC;
    }

    ssize_t ret;
    do {
        ret = recvmsg(sioc->fd, &msg, flags);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ZIO_CHANNEL_WOULD_BLOCK;
        }
        error_set_errno(errp, errno, "Unable to read from socket");
        return -1;
    }
    // A control part cut short lost descriptors: none of them is kept.
    const bool truncated = msg.msg_flags & MSG_CTRUNC;
    if (fds && nfds) {
        // Lets the owner of the channel tell lost descriptors from a message that had none, as
        // *nfds is 0 in both cases. Reads that do not ask for descriptors leave the earlier value
        // alone.
        sioc->fds_truncated = truncated;
    }
    // Also covers the case where no control buffer was given, so the code below can rely on fds
    // and nfds being non-null.
    if (!msg.msg_controllen) {
        return ret;
    }
    zio_channel_socket_cmsg_fds(&msg, [&](const unsigned char *data, size_t n) {
        if (truncated) {
            // The descriptors that did fit are already open in this process, so each one must be
            // closed or it would leak.
            for (size_t i = 0; i < n; i++) {
                int fd;
                memcpy(&fd, data + i * sizeof(int), sizeof(fd));
                close(fd);
            }
            return;
        }
        *fds = g_renew(int, *fds, *nfds + n);
        // Appends, since a message may hold several blocks: after a block of 2, a block of 3 grows
        // the array to 5 and is copied in at index 2.
        memcpy(*fds + *nfds, data, n * sizeof(int));
        *nfds += n;
    });
    return ret;
}

// Sends once and may accept fewer bytes than the vector holds; the caller continues from the
// returned count. The descriptors in fds are duplicated for the receiver, so the caller still owns
// and closes its own.
static ssize_t zio_channel_socket_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int *fds, size_t nfds, Error **errp)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(ioc);
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * ZIO_CHANNEL_SOCKET_MAX_FDS)];
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = niov;
    if (nfds) {
        // Must come before the copy below, because control has room for exactly this many.
        if (nfds > ZIO_CHANNEL_SOCKET_MAX_FDS) {
            error_set_errno(errp, EINVAL, "Only %zu FDs can be sent, got %zu",
                            ZIO_CHANNEL_SOCKET_MAX_FDS, nfds);
            return -1;
        }
        // Clears the padding too, so no leftover stack bytes sit in the control part.
        memset(control, 0, sizeof(control));
        msg.msg_control = control;
        // The buffer length includes the trailing padding, while cmsg_len below does not: on
        // 64-bit Linux three descriptors take 32 and 28 bytes. The receiver derives its count from
        // the latter.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * nfds);
    }

    ssize_t ret;
    do {
        // A gone peer is an EPIPE failure, not a signal.
        ret = sendmsg(sioc->fd, &msg, MSG_NOSIGNAL);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        // Nothing was sent, descriptors included, so the caller can repeat the whole call once the
        // socket is writable.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ZIO_CHANNEL_WOULD_BLOCK;
        }
        error_set_errno(errp, errno, "Unable to write to socket");
        return -1;
    }
    return ret;
}

static int zio_channel_socket_set_blocking(ZIOChannel *ioc, bool enabled, Error **)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(ioc);
    if (enabled) {
        zyva_set_block(sioc->fd);
    } else {
        zyva_set_nonblock(sioc->fd);
    }
    return 0;
}

static void zio_channel_socket_set_delay(ZIOChannel *ioc, bool enabled)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(ioc);
    // The option is the inverse of the argument: allowing delay means turning TCP_NODELAY off. The
    // result is not checked, so on a socket that is not TCP the call simply has no effect.
    int v = enabled ? 0 : 1;
    setsockopt(sioc->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

static void zio_channel_socket_set_cork(ZIOChannel *ioc, bool enabled)
{
    socket_set_cork(ZIO_CHANNEL_SOCKET(ioc)->fd, enabled ? 1 : 0);
}

static int zio_channel_socket_close(ZIOChannel *ioc, Error **errp)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(ioc);
    if (sioc->fd == -1) {
        return 0;
    }
    // Has to happen while the descriptor is still open, since the cleanup is given the socket
    // itself. A failure is only reported and does not stop the close.
    if (zio_channel_has_feature(ioc, ZIO_FEATURE_LISTENING)) {
        // A Unix listener's file goes with it.
        Error *err = nullptr;
        socket_listen_cleanup(sioc->fd, &err);
        if (err) {
            error_report_err(err);
        }
    }
    // close() frees the descriptor even when it reports a failure.
    int ret = close(sioc->fd);
    // Saved at once, before a later call can overwrite it.
    int saved = errno;
    sioc->fd = -1;
    if (ret < 0) {
        error_set_errno(errp, saved, "Unable to close socket");
        return -1;
    }
    return 0;
}

static int zio_channel_socket_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(ioc);
    int sockhow;

    switch (how) {
    case ZIO_SHUTDOWN_READ:
        sockhow = SHUT_RD;
        break;
    case ZIO_SHUTDOWN_WRITE:
        sockhow = SHUT_WR;
        break;
    // Every other value shuts down both directions, so sockhow is set on each path.
    default:
        sockhow = SHUT_RDWR;
        break;
    }
    // The descriptor stays open and owned by the channel; shutting down wakes threads blocked on
    // the socket but does not replace closing it.
    if (shutdown(sioc->fd, sockhow) < 0) {
        error_set_errno(errp, errno, "Unable to shutdown socket");
        return -1;
    }
    return 0;
}

static GSource *zio_channel_socket_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    return zio_watch_new_socket(ioc, ZIO_CHANNEL_SOCKET(ioc)->fd, condition);
}

static void zio_channel_socket_set_aio_fd_handler(ZIOChannel *ioc, AioContext *ctx,
                                                  IOHandler *io_read, IOHandler *io_write,
                                                  void *opaque)
{
    aio_set_fd_handler(ctx, ZIO_CHANNEL_SOCKET(ioc)->fd, false, io_read, io_write, nullptr,
                       opaque);
}

// Gives "no descriptor" its value before any attach; zio_channel_socket_set_fd would otherwise
// refuse the first socket as already open.
static void zio_channel_socket_init(Object *obj)
{
    ZIO_CHANNEL_SOCKET(obj)->fd = -1;
}

// Does the work of the close slot for a channel dropped while still open, including failed
// accepts, but has no caller to return a close error to.
static void zio_channel_socket_finalize(Object *obj)
{
    auto *sioc = ZIO_CHANNEL_SOCKET(obj);
    if (sioc->fd == -1) {
        return;
    }
    if (zio_channel_has_feature(ZIO_CHANNEL(sioc), ZIO_FEATURE_LISTENING)) {
        Error *err = nullptr;
        socket_listen_cleanup(sioc->fd, &err);
        if (err) {
            error_report_err(err);
        }
    }
    close(sioc->fd);
    sioc->fd = -1;
}

// Installs the socket versions of the channel operations. No io_seek is set, as a socket has no
// position.
static void zio_channel_socket_class_init(ObjectClass *klass, void *)
{
    auto *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_socket_writev;
    ioc_klass->io_readv = zio_channel_socket_readv;
    ioc_klass->io_set_blocking = zio_channel_socket_set_blocking;
    ioc_klass->io_close = zio_channel_socket_close;
    ioc_klass->io_shutdown = zio_channel_socket_shutdown;
    ioc_klass->io_set_cork = zio_channel_socket_set_cork;
    ioc_klass->io_set_delay = zio_channel_socket_set_delay;
    ioc_klass->io_create_watch = zio_channel_socket_create_watch;
    ioc_klass->io_set_aio_fd_handler = zio_channel_socket_set_aio_fd_handler;
}

static const TypeRegistration zio_channel_socket_info = {
    .name = TYPE_ZIO_CHANNEL_SOCKET,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_size = sizeof(ZIOChannelSocket),
    .instance_init = zio_channel_socket_init,
    .instance_finalize = zio_channel_socket_finalize,
    .class_init = zio_channel_socket_class_init,
};

static void zio_channel_socket_register_types()
{
    type_register_static(&zio_channel_socket_info);
}

type_init(zio_channel_socket_register_types)
