// I/O channels: one bidirectional byte-stream interface over sockets, file
// descriptors, pipes to a child command and a growable memory buffer.
//
// "zio-channel" is the abstract base type; each kind ("zio-channel-socket",
// "zio-channel-file", "zio-channel-buffer", "zio-channel-command") is a
// subtype that fills the slots of ZIOChannelClass.  Channels are reference
// counted objects: zio_channel_close() releases the transport, the last
// object_unref() frees the object.
//
// Results of every read and write: a byte count (0 is end of stream for a
// read, a short count is normal), ZIO_CHANNEL_WOULD_BLOCK when a
// non-blocking channel can move nothing now, or -1 with *errp set.
//
// The "all" transfers loop until every byte moved.  When a channel would
// block they wait: inside a coroutine by yielding until the channel's
// event-loop context sees it ready (zio_channel_yield), otherwise by
// running a private main loop on the channel's watch (zio_channel_wait),
// which blocks the calling thread and nothing else.
//
// A channel has no lock: one thread at a time uses it (the main loop, the
// thread of the event-loop context it is attached to, or an I/O task's
// worker while the task runs).  At most one coroutine waits to read and one
// to write.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

#include <glib.h>

#include "block/aio.h"
#include "zom/object.h"

struct Error;

#define TYPE_ZIO_CHANNEL "zio-channel"

struct ZIOChannel;
struct ZIOChannelClass;

#define ZIO_CHANNEL(obj) OBJECT_CHECK(ZIOChannel, (obj), TYPE_ZIO_CHANNEL)
#define ZIO_CHANNEL_CLASS(klass) OBJECT_CLASS_CHECK(ZIOChannelClass, (klass), TYPE_ZIO_CHANNEL)
#define ZIO_CHANNEL_GET_CLASS(obj) OBJECT_GET_CLASS(ZIOChannelClass, (obj), TYPE_ZIO_CHANNEL)

// Returned by reads and writes of a non-blocking channel that could move
// nothing without blocking.
inline constexpr ssize_t ZIO_CHANNEL_WOULD_BLOCK = -2;

// Feature bit numbers (for zio_channel_has_feature / set_feature).
enum ZIOChannelFeature : int {
    // No kind on this host sets it: transfers that carry descriptors are
    // refused.
    ZIO_FEATURE_FD_PASSING = 0,
    // Every socket channel.
    ZIO_FEATURE_SHUTDOWN = 1,
    // A socket channel after a successful listen.
    ZIO_FEATURE_LISTENING = 2,
};

enum ZIOChannelShutdown : int {
    ZIO_SHUTDOWN_BOTH = 0,
    ZIO_SHUTDOWN_READ = 1,
    ZIO_SHUTDOWN_WRITE = 2,
};

// The watch callback of the whole I/O layer: the channel, the conditions
// that hold (glib's G_IO_IN 1, G_IO_PRI 2, G_IO_OUT 4, and G_IO_HUP /
// G_IO_ERR when asked for), the user data.  True keeps the watch, false
// removes it.
using ZIOChannelFunc = gboolean(ZIOChannel *ioc, GIOCondition condition, void *data);

// glib keeps a source's callback as a GSourceFunc; the channel sources call
// it back with the ZIOChannelFunc signature.  These convert between the two
// (for g_source_set_callback on a zio_channel_create_watch source).
inline GSourceFunc zio_channel_func_to_source(ZIOChannelFunc *func)
{
    return reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func));
}
inline ZIOChannelFunc *zio_channel_func_from_source(GSourceFunc func)
{
    return reinterpret_cast<ZIOChannelFunc *>(reinterpret_cast<void (*)()>(func));
}

struct ZIOChannel {
    Object parent;

    // Bit set of ZIOChannelFeature numbers; 0 at creation.
    unsigned int features;
    // Owned; every watch created for the channel carries it as its name.
    char *name;
    // Context in which coroutine waits register their handlers; null means
    // the main loop's I/O-handler context.
    AioContext *ctx;
    // The coroutines suspended until the channel is readable / writable.
    Coroutine *read_coroutine;
    Coroutine *write_coroutine;
};

struct ZIOChannelClass {
    ObjectClass parent;

    // Called without a presence test: every kind fills these five.
    // fds/nfds are the descriptors to pass (refused before the call when
    // the channel cannot pass descriptors).
    ssize_t (*io_writev)(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                         size_t nfds, Error **errp);
    // fds/nfds, when given, receive a new array of passed descriptors.
    ssize_t (*io_readv)(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                        size_t *nfds, Error **errp);
    int (*io_close)(ZIOChannel *ioc, Error **errp);
    // A new, unattached source that fires when the condition holds.
    GSource *(*io_create_watch)(ZIOChannel *ioc, GIOCondition condition);
    int (*io_set_blocking)(ZIOChannel *ioc, bool enabled, Error **errp);

    // Optional.
    int (*io_shutdown)(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp);
    void (*io_set_cork)(ZIOChannel *ioc, bool enabled);
    void (*io_set_delay)(ZIOChannel *ioc, bool enabled);
    // whence: 0 (SEEK_SET), 1 (SEEK_CUR), 2 (SEEK_END).  The new offset.
    off_t (*io_seek)(ZIOChannel *ioc, off_t offset, int whence, Error **errp);

    // Needed by coroutine waits: registers the two handlers (null removes
    // that direction) on ctx.  The buffer kind leaves it empty and must not
    // be waited on in a coroutine.
    void (*io_set_aio_fd_handler)(ZIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                  IOHandler *io_write, void *opaque);
};

// Features and name.
bool zio_channel_has_feature(ZIOChannel *ioc, ZIOChannelFeature feature);
void zio_channel_set_feature(ZIOChannel *ioc, ZIOChannelFeature feature);
// Replaces the name with a copy of `name` (null clears it).
void zio_channel_set_name(ZIOChannel *ioc, const char *name);

// One transfer.  The descriptor arguments may be null; given to a channel
// without ZIO_FEATURE_FD_PASSING they fail with EINVAL "Channel does not
// support file descriptor passing" without transferring anything.
ssize_t zio_channel_readv_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp);
ssize_t zio_channel_writev_full(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, Error **errp);
ssize_t zio_channel_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t zio_channel_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t zio_channel_read(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp);
ssize_t zio_channel_write(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp);

// Every byte.  The caller's vector is never changed.
// 1 when every byte was read, 0 at an end of stream before the first byte,
// -1 on error or at an end of stream after some bytes ("Unexpected
// end-of-file before all bytes were read").  A zero-length vector gives 1.
int zio_channel_readv_all_eof(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                              Error **errp);
// 0 when every byte was read, -1 on error or at any end of stream.
int zio_channel_readv_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
// 0 when every byte was written, -1 at the first failure.
int zio_channel_writev_all(ZIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int zio_channel_read_all_eof(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp);
int zio_channel_read_all(ZIOChannel *ioc, char *buf, size_t buflen, Error **errp);
int zio_channel_write_all(ZIOChannel *ioc, const char *buf, size_t buflen, Error **errp);

// Controls.
int zio_channel_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp);
// Releases the transport, not the object.
int zio_channel_close(ZIOChannel *ioc, Error **errp);
// -1 "Data path shutdown not supported" for kinds without the slot.
int zio_channel_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp);
// Nothing for kinds without the slot.
void zio_channel_set_cork(ZIOChannel *ioc, bool enabled);
// false turns the transmit delay (Nagle) off.
void zio_channel_set_delay(ZIOChannel *ioc, bool enabled);
// -1 "Channel does not support random access" for kinds without the slot.
off_t zio_channel_io_seek(ZIOChannel *ioc, off_t offset, int whence, Error **errp);

// Watches.  The source holds a reference to the channel; it is named with
// the channel's name when it has one.
GSource *zio_channel_create_watch(ZIOChannel *ioc, GIOCondition condition);
// Creates the watch, attaches it to `context` (null: the default context)
// and returns its id; the context holds the only reference.
guint zio_channel_add_watch_full(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc *func,
                                 void *user_data, GDestroyNotify notify, GMainContext *context);
guint zio_channel_add_watch(ZIOChannel *ioc, GIOCondition condition, ZIOChannelFunc *func,
                            void *user_data, GDestroyNotify notify);
// As zio_channel_add_watch_full, returning the attached source with one
// reference that the caller owns (g_source_destroy + g_source_unref).
GSource *zio_channel_add_watch_source(ZIOChannel *ioc, GIOCondition condition,
                                      ZIOChannelFunc *func, void *user_data,
                                      GDestroyNotify notify, GMainContext *context);

// Event-loop contexts and waiting.
void zio_channel_set_aio_fd_handler(ZIOChannel *ioc, AioContext *ctx, IOHandler *io_read,
                                    IOHandler *io_write, void *opaque);
// No coroutine may be waiting (asserted).
void zio_channel_attach_aio_context(ZIOChannel *ioc, AioContext *ctx);
// Forgets waiting coroutines without waking them.
void zio_channel_detach_aio_context(ZIOChannel *ioc);
// In a coroutine only: suspends it until G_IO_IN or G_IO_OUT holds.
void zio_channel_yield(ZIOChannel *ioc, GIOCondition condition);
// Blocks the calling thread in a private main loop until the condition
// holds.  Not in a coroutine.
void zio_channel_wait(ZIOChannel *ioc, GIOCondition condition);
