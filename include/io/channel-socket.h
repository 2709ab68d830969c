// Socket channels ("zio-channel-socket"): a stream or datagram socket that
// is connected, listening, set up for datagrams, adopted from an existing
// descriptor or accepted from a listening channel.
//
// Connect, listen and datagram set-up exist synchronously and as I/O tasks
// (io/task.h) run on an "io-task-worker" thread; the task's callback runs
// in the given main context (null: the default one) and learns the outcome
// with zio_task_propagate_error().  While a task runs, only its worker
// touches the channel.
//
// Writes use MSG_NOSIGNAL: a gone peer is an EPIPE failure, not a signal.
#pragma once

#include "io/channel.h"
#include "io/task.h"

#include <sys/socket.h>

#include "zapi-gen/zapi-types-sockets.h"

#define TYPE_ZIO_CHANNEL_SOCKET "zio-channel-socket"

struct ZIOChannelSocket {
    ZIOChannel parent;
    // -1 when the channel has no socket.
    int fd;
    struct sockaddr_storage local_addr;
    socklen_t local_addr_len;
    // All zero when the socket is not connected.
    struct sockaddr_storage remote_addr;
    socklen_t remote_addr_len;
    // The last read that asked for descriptors lost some: its control data
    // was cut short, and none of that read's descriptors was kept.
    bool fds_truncated;
};

#define ZIO_CHANNEL_SOCKET(obj) OBJECT_CHECK(ZIOChannelSocket, (obj), TYPE_ZIO_CHANNEL_SOCKET)

// An empty channel (fd -1) with ZIO_FEATURE_SHUTDOWN.
ZIOChannelSocket *zio_channel_socket_new();
// A channel owning fd (its blocking mode is kept), or null with an error;
// fd is not closed on failure.
ZIOChannelSocket *zio_channel_socket_new_fd(int fd, Error **errp);

// 0, or -1 with an error.
int zio_channel_socket_connect_sync(ZIOChannelSocket *ioc, SocketAddress *addr, Error **errp);
void zio_channel_socket_connect_async(ZIOChannelSocket *ioc, SocketAddress *addr,
                                      ZIOTaskFunc *callback, void *opaque,
                                      GDestroyNotify destroy, GMainContext *context);
// Binds and listens; sets ZIO_FEATURE_LISTENING.
int zio_channel_socket_listen_sync(ZIOChannelSocket *ioc, SocketAddress *addr, Error **errp);
void zio_channel_socket_listen_async(ZIOChannelSocket *ioc, SocketAddress *addr,
                                     ZIOTaskFunc *callback, void *opaque, GDestroyNotify destroy,
                                     GMainContext *context);
// local may be null (any address, ephemeral port).
int zio_channel_socket_dgram_sync(ZIOChannelSocket *ioc, SocketAddress *local_addr,
                                  SocketAddress *remote_addr, Error **errp);
void zio_channel_socket_dgram_async(ZIOChannelSocket *ioc, SocketAddress *local_addr,
                                    SocketAddress *remote_addr, ZIOTaskFunc *callback,
                                    void *opaque, GDestroyNotify destroy, GMainContext *context);

// A new channel for the next connection (caller owns the reference), or
// null with an error; a non-blocking listener with nothing pending fails
// ("Unable to accept connection", EAGAIN).
ZIOChannelSocket *zio_channel_socket_accept(ZIOChannelSocket *ioc, Error **errp);

// New records of the socket's own and peer address, or null with an error.
SocketAddress *zio_channel_socket_get_local_address(ZIOChannelSocket *ioc, Error **errp);
SocketAddress *zio_channel_socket_get_remote_address(ZIOChannelSocket *ioc, Error **errp);
