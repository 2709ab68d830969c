// Command channels over a pair of descriptors to a child process.  No child
// is ever spawned here (spawning always fails) and none is waited for.
#include "util/osdep.h"

#include "io/channel-command.h"

#include "io/channel-fd.h"
#include "io/channel-watch.h"
#include "trace/trace-io.h"
#include "util/error.h"

ZIOChannelCommand *zio_channel_command_new_pid(int writefd, int readfd, int64_t pid)
{
    auto *ioc = ZIO_CHANNEL_COMMAND(object_new(TYPE_ZIO_CHANNEL_COMMAND));
    ioc->readfd = readfd;
    ioc->writefd = writefd;
    ioc->pid = pid;
    trace_zio_channel_command_new_pid(ioc, writefd, readfd, static_cast<int>(pid));
    return ioc;
}

ZIOChannelCommand *zio_channel_command_new_spawn(const char *const[], int, Error **errp)
{
    error_set_errno(errp, ENOSYS, "Command spawn not supported on this platform");
    return nullptr;
}

static ssize_t zio_channel_command_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int **, size_t *, Error **errp)
{
    return zio_fd_readv(ZIO_CHANNEL_COMMAND(ioc)->readfd, iov, niov, "Unable to read from command",
                        errp);
}

static ssize_t zio_channel_command_writev(ZIOChannel *ioc, const struct iovec *iov,
                                          size_t niov, int *, size_t, Error **errp)
{
    return zio_fd_writev(ZIO_CHANNEL_COMMAND(ioc)->writefd, iov, niov,
                         "Unable to write to command", errp);
}

static int zio_channel_command_set_blocking(ZIOChannel *ioc, bool enabled, Error **)
{
    auto *cioc = ZIO_CHANNEL_COMMAND(ioc);
    for (int fd : {cioc->writefd, cioc->readfd}) {
        if (fd != -1) {
            zio_fd_set_blocking(fd, enabled);
        }
    }
    return 0;
}

// Closes both descriptors (a shared one once) and forgets them whatever
// close() says; the first failing close's errno, or 0.
static int zio_channel_command_release(ZIOChannelCommand *cioc)
{
    if (cioc->writefd == cioc->readfd) {
        cioc->writefd = -1;
    }
    int err = zio_fd_close(&cioc->readfd);
    int write_err = zio_fd_close(&cioc->writefd);
    return err ? err : write_err;
}

static int zio_channel_command_close(ZIOChannel *ioc, Error **errp)
{
    int err = zio_channel_command_release(ZIO_CHANNEL_COMMAND(ioc));
    if (err) {
        error_set_errno(errp, err, "Unable to close command");
        return -1;
    }
    return 0;
}

static GSource *zio_channel_command_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    auto *cioc = ZIO_CHANNEL_COMMAND(ioc);
    return zio_watch_new_handle_pair(ioc, cioc->readfd, cioc->writefd, condition);
}

// A context keeps one registration per descriptor, so a single descriptor
// for both directions takes both handlers in one call.
static void zio_channel_command_set_aio_fd_handler(ZIOChannel *ioc, AioContext *ctx,
                                                   IOHandler *io_read, IOHandler *io_write,
                                                   void *opaque)
{
    auto *cioc = ZIO_CHANNEL_COMMAND(ioc);
    if (cioc->readfd == cioc->writefd) {
        aio_set_fd_handler(ctx, cioc->readfd, false, io_read, io_write, nullptr, opaque);
        return;
    }
    aio_set_fd_handler(ctx, cioc->readfd, false, io_read, nullptr, nullptr, opaque);
    aio_set_fd_handler(ctx, cioc->writefd, false, nullptr, io_write, nullptr, opaque);
}

static void zio_channel_command_init(Object *obj)
{
    auto *cioc = ZIO_CHANNEL_COMMAND(obj);
    cioc->readfd = -1;
    cioc->writefd = -1;
    cioc->pid = -1;
}

static void zio_channel_command_finalize(Object *obj)
{
    zio_channel_command_release(ZIO_CHANNEL_COMMAND(obj));
}

static void zio_channel_command_class_init(ObjectClass *klass, void *)
{
    auto *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_command_writev;
    ioc_klass->io_readv = zio_channel_command_readv;
    ioc_klass->io_set_blocking = zio_channel_command_set_blocking;
    ioc_klass->io_close = zio_channel_command_close;
    ioc_klass->io_create_watch = zio_channel_command_create_watch;
    ioc_klass->io_set_aio_fd_handler = zio_channel_command_set_aio_fd_handler;
}

static const TypeRegistration zio_channel_command_info = {
    .name = TYPE_ZIO_CHANNEL_COMMAND,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_size = sizeof(ZIOChannelCommand),
    .instance_init = zio_channel_command_init,
    .instance_finalize = zio_channel_command_finalize,
    .class_init = zio_channel_command_class_init,
};

static void zio_channel_command_register_types()
{
    type_register_static(&zio_channel_command_info);
}

type_init(zio_channel_command_register_types)
