// File channels over one descriptor, and zio_channel_new_fd().
#include "util/osdep.h"

#include "io/channel-file.h"

#include <fcntl.h>
#include <unistd.h>

#include "io/channel-fd.h"
#include "io/channel-socket.h"
#include "io/channel-watch.h"
#include "trace/trace-io.h"
#include "util/error.h"
#include "util/oslib.h"
#include "util/sockets.h"

// Puts the channel interface over one plain descriptor, which the channel owns once it is stored
// and closes at the latest when it is finalized. Reads, writes, blocking mode and closing pass
// through the shared zio_fd_* helpers, while seeking calls lseek directly. The value -1 marks a
// channel without a descriptor: the init function sets it before a constructor stores a real one,
// and closing restores it, so that finalizing a closed channel closes nothing. zio_channel_new_fd
// chooses between this type and a socket channel by asking what the descriptor is.
ZIOChannelFile *zio_channel_file_new_fd(int fd)
{
    auto *ioc = ZIO_CHANNEL_FILE(object_new(TYPE_ZIO_CHANNEL_FILE));
    ioc->fd = fd;
    trace_zio_channel_file_new_fd(ioc, fd);
    return ioc;
}

// Opens the file before creating the object, so a failed open leaves nothing to release. The mode
// counts only when the flags can create a file.
ZIOChannelFile *zio_channel_file_new_path(const char *path, int flags, mode_t mode,
                                          Error **errp)
{
    int fd = zyva_open(path, flags, mode);
    if (fd < 0) {
        error_set_errno(errp, errno, "Unable to open %s", path);
        return nullptr;
    }
    auto *ioc = ZIO_CHANNEL_FILE(object_new(TYPE_ZIO_CHANNEL_FILE));
    ioc->fd = fd;
    trace_zio_channel_file_new_path(ioc, path, flags, static_cast<int>(mode), fd);
    return ioc;
}

// Returns null only for a socket whose addresses cannot be queried; the descriptor then still
// belongs to the caller.
ZIOChannel *zio_channel_new_fd(int fd, Error **errp)
{
    if (fd_is_socket(fd)) {
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fd, errp);
        return sioc ? ZIO_CHANNEL(sioc) : nullptr;
    }
    return ZIO_CHANNEL(zio_channel_file_new_fd(fd));
}

static ssize_t zio_channel_file_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                      int **, size_t *, Error **errp)
{
    return zio_fd_readv(ZIO_CHANNEL_FILE(ioc)->fd, iov, niov, "Unable to read from file", errp);
}

// An empty vector moves nothing and returns 0.
static ssize_t zio_channel_file_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                       int *, size_t, Error **errp)
{
    return zio_fd_writev(ZIO_CHANNEL_FILE(ioc)->fd, iov, niov, "Unable to write to file", errp);
}

static int zio_channel_file_set_blocking(ZIOChannel *ioc, bool enabled, Error **)
{
    zio_fd_set_blocking(ZIO_CHANNEL_FILE(ioc)->fd, enabled);
    return 0;
}

// Returns the resulting position from the start of the file, not the offset passed in: at position
// 100, seeking -20 with SEEK_CUR gives 80. Pipes and terminals fail here.
static off_t zio_channel_file_seek(ZIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    off_t ret = lseek(ZIO_CHANNEL_FILE(ioc)->fd, offset, whence);
    if (ret == static_cast<off_t>(-1)) {
        error_set_errno(errp, errno, "Unable to seek to offset %lld whence %d in file",
                        static_cast<long long>(offset), whence);
        return -1;
    }
    return ret;
}

// Closing twice succeeds, since the first call leaves -1 behind even if it reported an error.
static int zio_channel_file_close(ZIOChannel *ioc, Error **errp)
{
    int err = zio_fd_close(&ZIO_CHANNEL_FILE(ioc)->fd);
    if (err) {
        error_set_errno(errp, err, "Unable to close file");
        return -1;
    }
    return 0;
}

static GSource *zio_channel_file_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    return zio_watch_new_handle(ioc, ZIO_CHANNEL_FILE(ioc)->fd, condition);
}

// One descriptor serves both directions, so both handlers go into a single registration.
static void zio_channel_file_set_aio_fd_handler(ZIOChannel *ioc, AioContext *ctx,
                                                IOHandler *io_read, IOHandler *io_write,
                                                void *opaque)
{
    aio_set_fd_handler(ctx, ZIO_CHANNEL_FILE(ioc)->fd, false, io_read, io_write, nullptr,
                       opaque);
}

// 0 is a valid descriptor, so "none" has to be set explicitly.
static void zio_channel_file_init(Object *obj)
{
    ZIO_CHANNEL_FILE(obj)->fd = -1;
}

// A close error is dropped here, as a finalizer has no way to return it; callers who care must
// close first.
static void zio_channel_file_finalize(Object *obj)
{
    zio_fd_close(&ZIO_CHANNEL_FILE(obj)->fd);
}

static void zio_channel_file_class_init(ObjectClass *klass, void *)
{
    auto *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_file_writev;
    ioc_klass->io_readv = zio_channel_file_readv;
    ioc_klass->io_set_blocking = zio_channel_file_set_blocking;
    ioc_klass->io_seek = zio_channel_file_seek;
    ioc_klass->io_close = zio_channel_file_close;
    ioc_klass->io_create_watch = zio_channel_file_create_watch;
    ioc_klass->io_set_aio_fd_handler = zio_channel_file_set_aio_fd_handler;
}

static const TypeRegistration zio_channel_file_info = {
    .name = TYPE_ZIO_CHANNEL_FILE,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_size = sizeof(ZIOChannelFile),
    .instance_init = zio_channel_file_init,
    .instance_finalize = zio_channel_file_finalize,
    .class_init = zio_channel_file_class_init,
};

static void zio_channel_file_register_types()
{
    type_register_static(&zio_channel_file_info);
}

type_init(zio_channel_file_register_types)
