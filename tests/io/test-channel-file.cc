// File and command channels, and picking the kind for a descriptor.
#include "util/osdep.h"

#include "io/channel-command.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "io-test.h"
#include "util/main-context.h"

namespace {

ZIOChannel *chan(void *ioc)
{
    return ZIO_CHANNEL(ioc);
}

// A scratch directory removed at the end.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/zyva-io-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

TEST(ChannelFile, OpenWriteSeekRead)
{
    TempDir dir;
    std::string file = dir.path + "/state";
    ZIOChannelFile *fioc =
        zio_channel_file_new_path(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &error_abort);
    ASSERT_NE(fioc, nullptr);
    EXPECT_NE(fcntl(fioc->fd, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(zio_channel_write_all(chan(fioc), "0123456789", 10, &error_abort), 0);
    EXPECT_EQ(zio_channel_io_seek(chan(fioc), 4, SEEK_SET, &error_abort), 4);
    char buf[3];
    EXPECT_EQ(zio_channel_read_all(chan(fioc), buf, 3, &error_abort), 0);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(zio_channel_io_seek(chan(fioc), -2, SEEK_END, &error_abort), 8);
    EXPECT_EQ(zio_channel_read(chan(fioc), buf, 3, &error_abort), 2);
    EXPECT_EQ(zio_channel_read(chan(fioc), buf, 3, &error_abort), 0);

    // Cork and delay are no-ops; shutdown is refused.
    zio_channel_set_cork(chan(fioc), true);
    zio_channel_set_delay(chan(fioc), false);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_shutdown(chan(fioc), ZIO_SHUTDOWN_BOTH, &err), -1);
    EXPECT_EQ(take_error(err), "Data path shutdown not supported");

    int fd = fioc->fd;
    EXPECT_EQ(zio_channel_close(chan(fioc), &error_abort), 0);
    EXPECT_EQ(fioc->fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    object_unref(OBJECT(fioc));
}

TEST(ChannelFile, OpenFailureNamesThePath)
{
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_file_new_path("/nonexistent/zyva/x", O_RDONLY, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), with_strerror("Unable to open /nonexistent/zyva/x", ENOENT));
}

TEST(ChannelFile, SeekOnAPipeFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelFile *fioc = zio_channel_file_new_fd(fds[0]);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_io_seek(chan(fioc), 5, SEEK_CUR, &err), -1);
    EXPECT_EQ(take_error(err), with_strerror("Unable to seek to offset 5 whence 1 in file", ESPIPE));
    object_unref(OBJECT(fioc));
    close(fds[1]);
}

TEST(ChannelFile, NonBlockingPipeReadWouldBlockAndReadAllWaits)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelFile *fioc = zio_channel_file_new_fd(fds[0]);
    zio_channel_set_blocking(chan(fioc), false, &error_abort);
    char buf[6];
    EXPECT_EQ(zio_channel_read(chan(fioc), buf, sizeof(buf), &error_abort),
              ZIO_CHANNEL_WOULD_BLOCK);

    std::thread writer([w = fds[1]] {
        g_usleep(20000);
        EXPECT_EQ(write(w, "abc", 3), 3);
        g_usleep(20000);
        EXPECT_EQ(write(w, "def", 3), 3);
        close(w);
    });
    EXPECT_EQ(zio_channel_read_all(chan(fioc), buf, sizeof(buf), &error_abort), 0);
    writer.join();
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(zio_channel_read_all_eof(chan(fioc), buf, 1, &error_abort), 0);
    object_unref(OBJECT(fioc));
}

TEST(ChannelFile, WriteToAPipeWithoutReaderFails)
{
    // The program ignores SIGPIPE from start-up; so does this test.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    ZIOChannelFile *fioc = zio_channel_file_new_fd(fds[1]);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_write(chan(fioc), "x", 1, &err), -1);
    EXPECT_EQ(take_error(err), with_strerror("Unable to write to file", EPIPE));
    object_unref(OBJECT(fioc));
}

TEST(ChannelFile, FailedCloseStillForgetsTheDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelFile *fioc = zio_channel_file_new_fd(fds[0]);
    // Closed behind the channel's back: its close fails.
    close(fds[0]);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_close(chan(fioc), &err), -1);
    EXPECT_EQ(take_error(err), with_strerror("Unable to close file", EBADF));
    EXPECT_EQ(fioc->fd, -1);
    // A descriptor that reuses the number is not closed by finalization.
    int reuse = dup(fds[1]);
    object_unref(OBJECT(fioc));
    EXPECT_NE(fcntl(reuse, F_GETFD), -1);
    close(reuse);
    close(fds[1]);
}

TEST(ChannelFile, NewFdPicksTheKind)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannel *pipe_ioc = zio_channel_new_fd(fds[0], &error_abort);
    EXPECT_NE(object_dynamic_cast(OBJECT(pipe_ioc), TYPE_ZIO_CHANNEL_FILE), nullptr);
    object_unref(OBJECT(pipe_ioc));
    close(fds[1]);

    LoopbackPair pair;
    ZIOChannel *sock_ioc = zio_channel_new_fd(pair.client, &error_abort);
    EXPECT_NE(object_dynamic_cast(OBJECT(sock_ioc), TYPE_ZIO_CHANNEL_SOCKET), nullptr);
    object_unref(OBJECT(sock_ioc));
    close(pair.server);
}

TEST(ChannelCommand, SpawnIsNotSupported)
{
    const char *argv[] = {"cat", nullptr};
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_command_new_spawn(argv, O_RDWR, &err), nullptr);
    EXPECT_EQ(take_error(err),
              with_strerror("Command spawn not supported on this platform", ENOSYS));
}

TEST(ChannelCommand, TalksToARealChildOverPipes)
{
    // The child is started by glib; the channel only gets the pipes.
    const char *argv[] = {"/bin/cat", nullptr};
    GPid pid;
    int in_fd, out_fd;
    GError *gerr = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                         &in_fd, &out_fd, nullptr, &gerr));
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(in_fd, out_fd, pid);
    EXPECT_EQ(zio_channel_write_all(chan(cioc), "round trip", 10, &error_abort), 0);
    char buf[10];
    EXPECT_EQ(zio_channel_read_all(chan(cioc), buf, sizeof(buf), &error_abort), 0);
    EXPECT_EQ(std::string(buf, 10), "round trip");
    EXPECT_EQ(zio_channel_close(chan(cioc), &error_abort), 0);
    EXPECT_EQ(cioc->readfd, -1);
    EXPECT_EQ(cioc->writefd, -1);
    object_unref(OBJECT(cioc));
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    g_spawn_close_pid(pid);
}

TEST(ChannelCommand, OneDescriptorForBothDirectionsIsClosedOnce)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(sv[0], sv[0], -1);
    EXPECT_EQ(zio_channel_write_all(chan(cioc), "ab", 2, &error_abort), 0);
    char buf[2];
    ASSERT_EQ(read(sv[1], buf, 2), 2);
    // A second close of the same number would fail with EBADF.
    EXPECT_EQ(zio_channel_close(chan(cioc), &error_abort), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
    object_unref(OBJECT(cioc));
    close(sv[1]);
}

void count_call(void *opaque)
{
    ++*static_cast<int *>(opaque);
}

TEST(ChannelCommand, OneDescriptorKeepsBothHandlers)
{
    // One registration per descriptor: registering the write side must not
    // drop the read side's handler.
    AioContext *ctx = test_main_aio_context();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(sv[0], sv[0], -1);
    int calls = 0;
    zio_channel_set_aio_fd_handler(chan(cioc), ctx, count_call, nullptr, &calls);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    for (int i = 0; i < 1000 && !calls; i++) {
        aio_poll(ctx, false);
        g_usleep(1000);
    }
    EXPECT_GT(calls, 0);
    zio_channel_set_aio_fd_handler(chan(cioc), ctx, nullptr, nullptr, nullptr);
    object_unref(OBJECT(cioc));
    close(sv[1]);
}

TEST(ChannelCommand, FailedCloseForgetsBothDescriptors)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(fds[1], fds[0], -1);
    close(fds[0]);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_close(chan(cioc), &err), -1);
    EXPECT_EQ(take_error(err), with_strerror("Unable to close command", EBADF));
    EXPECT_EQ(cioc->readfd, -1);
    EXPECT_EQ(cioc->writefd, -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    object_unref(OBJECT(cioc));
}

} // namespace
