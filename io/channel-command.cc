// Command channels over a pair of descriptors to a child process.  A
// spawned child runs "/bin/sh -c"-style argument vectors with a stream
// socket on each standard stream the open flags ask for, so that a
// shutdown can wake a reader or writer blocked on a child that never
// reads or writes; closing the channel reaps it without ever blocking.
#include "util/osdep.h"

#include "io/channel-command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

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

namespace {

// A one-way stream like a pipe (fds[0] reads, fds[1] writes), but one
// that shutdown() works on.
int stream_pair(int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
        return -1;
    }
    shutdown(fds[0], SHUT_WR);
    shutdown(fds[1], SHUT_RD);
    return 0;
}

void close_pair(int fds[2])
{
    for (int i = 0; i < 2; i++) {
        if (fds[i] != -1) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

// The child's standard streams: a pipe end where the flags ask for one,
// /dev/null for an unused stdin or stdout; stderr is inherited and
// descriptors from 3 up are closed.  0 or an errno.
int child_streams(posix_spawn_file_actions_t *fa, const int to_child[2], const int from_child[2])
{
    int err = to_child[0] != -1 ? posix_spawn_file_actions_adddup2(fa, to_child[0], STDIN_FILENO)
                                : posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null",
                                                                   O_RDONLY, 0);
    if (err) {
        return err;
    }
    err = from_child[1] != -1
              ? posix_spawn_file_actions_adddup2(fa, from_child[1], STDOUT_FILENO)
              : posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err) {
        return err;
    }
    return posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
}

// The child starts with no blocked signals and SIGPIPE at its default,
// whatever the program set for itself.
int child_signals(posix_spawnattr_t *attr)
{
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    int err = posix_spawnattr_setsigmask(attr, &none);
    if (!err) {
        err = posix_spawnattr_setsigdefault(attr, &pipe);
    }
    if (!err) {
        err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return err;
}

void child_exited(GPid, gint, gpointer)
{
}

// Reaps an exited child now; a running one is left to a child watch,
// which reaps it when it exits.
void reap(ZIOChannelCommand *cioc)
{
    if (cioc->pid <= 0) {
        return;
    }
    auto pid = static_cast<pid_t>(cioc->pid);
    cioc->pid = -1;
    int status;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        g_child_watch_add(pid, child_exited, nullptr);
    }
}

} // namespace

ZIOChannelCommand *zio_channel_command_new_spawn(const char *const argv[], int flags, Error **errp)
{
    const int access = flags & O_ACCMODE;
    const bool writes = access == O_WRONLY || access == O_RDWR;
    const bool reads = access == O_RDONLY || access == O_RDWR;
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};

    if (writes && stream_pair(to_child) < 0) {
        error_set_errno(errp, errno, "Unable to open stdin pipe");
        return nullptr;
    }
    if (reads && stream_pair(from_child) < 0) {
        error_set_errno(errp, errno, "Unable to open stdout pipe");
        close_pair(to_child);
        return nullptr;
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    pid_t pid = -1;
    int err = child_streams(&fa, to_child, from_child);
    if (!err) {
        err = child_signals(&attr);
    }
    if (!err) {
        err = posix_spawn(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (err) {
        error_set_errno(errp, err, "Unable to spawn command");
        close_pair(to_child);
        close_pair(from_child);
        return nullptr;
    }

    // The parent keeps the write end of stdin and the read end of stdout.
    if (to_child[0] != -1) {
        close(to_child[0]);
    }
    if (from_child[1] != -1) {
        close(from_child[1]);
    }
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(to_child[1], from_child[0], pid);
    zio_channel_set_feature(ZIO_CHANNEL(cioc), ZIO_FEATURE_SHUTDOWN);
    return cioc;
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
    auto *cioc = ZIO_CHANNEL_COMMAND(ioc);
    int err = zio_channel_command_release(cioc);
    reap(cioc);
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

// Spawned children's streams are sockets; descriptors given by a caller
// may be pipes, which refuse.
static int zio_channel_command_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    auto *cioc = ZIO_CHANNEL_COMMAND(ioc);
    const bool rd = how != ZIO_SHUTDOWN_WRITE;
    const bool wr = how != ZIO_SHUTDOWN_READ;
    int ret = 0;
    if (cioc->readfd != -1 && cioc->readfd == cioc->writefd) {
        ret = shutdown(cioc->readfd, rd && wr ? SHUT_RDWR : rd ? SHUT_RD : SHUT_WR);
    } else {
        if (rd && cioc->readfd != -1) {
            ret = shutdown(cioc->readfd, SHUT_RD);
        }
        if (wr && cioc->writefd != -1 && ret == 0) {
            ret = shutdown(cioc->writefd, SHUT_WR);
        }
    }
    if (ret < 0) {
        error_set_errno(errp, errno, "Unable to shutdown command");
        return -1;
    }
    return 0;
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
    auto *cioc = ZIO_CHANNEL_COMMAND(obj);
    zio_channel_command_release(cioc);
    reap(cioc);
}

static void zio_channel_command_class_init(ObjectClass *klass, void *)
{
    auto *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_command_writev;
    ioc_klass->io_readv = zio_channel_command_readv;
    ioc_klass->io_set_blocking = zio_channel_command_set_blocking;
    ioc_klass->io_close = zio_channel_command_close;
    ioc_klass->io_shutdown = zio_channel_command_shutdown;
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
