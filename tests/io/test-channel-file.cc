// File and command channels, and picking the kind for a descriptor.
#include "util/osdep.h"

#include "io/channel-command.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>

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
        // mkdtemp writes the chosen name into its argument, so the template must be a writable
        // array and not a string literal.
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
    // Two before the end of ten bytes is position 8, so the next read asks for three bytes and
    // gets two, and the one after it gets 0 for end of file.
    EXPECT_EQ(zio_channel_io_seek(chan(fioc), -2, SEEK_END, &error_abort), 8);
    EXPECT_EQ(zio_channel_read(chan(fioc), buf, 3, &error_abort), 2);
    EXPECT_EQ(zio_channel_read(chan(fioc), buf, 3, &error_abort), 0);

    // Cork and delay are no-ops; shutdown is refused.
    zio_channel_set_cork(chan(fioc), true);
    zio_channel_set_delay(chan(fioc), false);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_shutdown(chan(fioc), ZIO_SHUTDOWN_BOTH, &err), -1);
    EXPECT_EQ(take_error(err), "Data path shutdown not supported");

    // Saved because close sets the field to -1, and the number is needed to show that the
    // descriptor itself is gone.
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
    // The channel owns fds[0] from here and closes it when the last reference goes; fds[1] stays
    // the test's to close.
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
    // Would-block is a return value and not an error: with error_abort passed, setting an error
    // would end the program.
    EXPECT_EQ(zio_channel_read(chan(fioc), buf, sizeof(buf), &error_abort),
              ZIO_CHANNEL_WOULD_BLOCK);

    // The pauses make read_all meet an empty pipe before the first piece and most likely between
    // the two, so it has to wait on the non-blocking descriptor and carry on after three bytes.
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
    // The writer has closed its end, so end of file comes before the first byte, which this
    // variant reports as 0 instead of an error.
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
    // dup takes the lowest free number, normally the one just given up, so a channel that still
    // remembered fds[0] would close the duplicate here.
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
    // The channel takes over pair.client; the server end is closed by hand, as LoopbackPair has no
    // destructor.
    ZIOChannel *sock_ioc = zio_channel_new_fd(pair.client, &error_abort);
    EXPECT_NE(object_dynamic_cast(OBJECT(sock_ioc), TYPE_ZIO_CHANNEL_SOCKET), nullptr);
    object_unref(OBJECT(sock_ioc));
    close(pair.server);
}

// Iterates the default context until pid is reaped: an exited child that
// nobody waited for still answers signal 0.  Bounded by the test's
// time-out, not by a clock.
void wait_reaped(pid_t pid)
{
    while (kill(pid, 0) == 0) {
        // Blocks until a source is ready, so the loop does not spin. The reaping itself is driven
        // by sources of the default context, which is why it has to be iterated here.
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(errno, ESRCH);
}

// Runs a shell command over a spawned channel: what it was sent, then
// everything it printed until end of file.
std::string run_shell(const std::string &command, int flags, const std::string &input)
{
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    ZIOChannelCommand *cioc = zio_channel_command_new_spawn(argv, flags, &error_abort);
    EXPECT_GT(cioc->pid, 0);
    auto pid = static_cast<pid_t>(cioc->pid);
    if (!input.empty()) {
        EXPECT_EQ(zio_channel_write_all(chan(cioc), input.data(), input.size(), &error_abort),
                  0);
    }
    // Holds for O_RDWR alone. A filter such as tr ends at end of input, so without this the read
    // loop below would wait for ever. Setting the field to -1 keeps the later channel close from
    // closing the number again. The two descriptors must differ, or the read side would be closed
    // as well.
    if (cioc->writefd != -1 && cioc->readfd != -1) {
        // End of input for a filter.
        close(cioc->writefd);
        cioc->writefd = -1;
    }
    std::string out;
    if (cioc->readfd != -1) {
        char buf[256];
        ssize_t n;
        // Reads the descriptor directly until 0, which comes when the child's side has closed its
        // output; closing the channel earlier would lose that output.
        while ((n = read(cioc->readfd, buf, sizeof(buf))) > 0) {
            out.append(buf, size_t(n));
        }
    }
    EXPECT_EQ(zio_channel_close(chan(cioc), &error_abort), 0);
    EXPECT_EQ(cioc->pid, -1);
    object_unref(OBJECT(cioc));
    // Reaping before returning also means the command's effects are complete, so a file written by
    // one call can be read by the next.
    wait_reaped(pid);
    return out;
}

TEST(ChannelCommand, SpawnedPipesFollowTheOpenFlags)
{
    TempDir dir;
    const std::string file = dir.path + "/out";
    EXPECT_EQ(run_shell("tr a-z A-Z", O_RDWR, "round trip\n"), "ROUND TRIP\n");
    // Read only: stdin is empty.
    EXPECT_EQ(run_shell("echo from child; cat", O_RDONLY, ""), "from child\n");
    EXPECT_EQ(run_shell("cat > '" + file + "'", O_WRONLY, "to the file"), "");
    EXPECT_EQ(run_shell("cat '" + file + "'", O_RDONLY, ""), "to the file");
}

TEST(ChannelCommand, TheChildStartsWithCleanDescriptorsAndSignals)
{
    // The parent gets three things a child could inherit: a pipe without close-on-exec, SIGUSR1
    // blocked and SIGPIPE ignored. Each of these would pass through fork and exec to the child
    // unless the spawn undoes it.
    int extra[2];
    ASSERT_EQ(pipe(extra), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    struct sigaction ignore = {}, old_pipe;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    // Bit 13 of the masks is SIGPIPE (mask 0x1000); SigBlk must be empty.
    const std::string check = "test -e /proc/self/fd/" + std::to_string(extra[1]) +
                              " && echo inherited || echo closed; "
                              "grep -E '^SigBlk' /proc/self/status; "
                              "ign=$(sed -n 's/^SigIgn:\\t//p' /proc/self/status); "
                              "[ $((0x$ign & 4096)) -ne 0 ] && echo pipe ignored || "
                              "echo pipe default";
    const std::string out = run_shell(check, O_RDONLY, "");

    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(extra[0]);
    close(extra[1]);
    EXPECT_EQ(out, "closed\nSigBlk:\t0000000000000000\npipe default\n");
}

TEST(ChannelCommand, ASpawnFailureIsReported)
{
    const char *argv[] = {"/nonexistent/zyva-command", nullptr};
    Error *err = nullptr;
    // A missing program is reported by the spawn call itself, with its errno, and not later
    // through an exit status.
    EXPECT_EQ(zio_channel_command_new_spawn(argv, O_RDWR, &err), nullptr);
    EXPECT_EQ(take_error(err), with_strerror("Unable to spawn command", ENOENT));
}

TEST(ChannelCommand, CloseLeavesARunningChildToBeReapedLater)
{
    // exec replaces the shell, so pid is the sleep itself and the SIGKILL below leaves no orphan.
    // A close that waited for the child would hold the test for 1000 seconds.
    const char *argv[] = {"/bin/sh", "-c", "exec sleep 1000", nullptr};
    ZIOChannelCommand *cioc = zio_channel_command_new_spawn(argv, O_WRONLY, &error_abort);
    auto pid = static_cast<pid_t>(cioc->pid);
    EXPECT_EQ(zio_channel_close(chan(cioc), &error_abort), 0);
    object_unref(OBJECT(cioc));
    // Still running: close did not wait for it.
    EXPECT_EQ(kill(pid, 0), 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    wait_reaped(pid);
}

TEST(ChannelCommand, TalksToARealChildOverPipes)
{
    // The child is started by glib; the channel gets the pipes and the pid.
    const char *argv[] = {"/bin/cat", nullptr};
    GPid pid;
    int in_fd, out_fd;
    GError *gerr = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD glib would arrange the reaping itself and the channel
    // could not wait for pid.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                         &in_fd, &out_fd, nullptr, &gerr));
    // The write side comes first: in_fd is the child's standard input.
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(in_fd, out_fd, pid);
    EXPECT_EQ(zio_channel_write_all(chan(cioc), "round trip", 10, &error_abort), 0);
    char buf[10];
    // Asks for exactly the ten bytes sent, since cat gives no end of file while its input is open.
    EXPECT_EQ(zio_channel_read_all(chan(cioc), buf, sizeof(buf), &error_abort), 0);
    EXPECT_EQ(std::string(buf, 10), "round trip");
    EXPECT_EQ(zio_channel_close(chan(cioc), &error_abort), 0);
    EXPECT_EQ(cioc->readfd, -1);
    EXPECT_EQ(cioc->writefd, -1);
    object_unref(OBJECT(cioc));
    // The channel reaps the child it was given.
    wait_reaped(pid);
    g_spawn_close_pid(pid);
}

TEST(ChannelCommand, OneDescriptorForBothDirectionsIsClosedOnce)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A pid of -1 stands for no child, so the close below has just the descriptor to deal with.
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
    // Polls for about a second at most. The handler leaves the byte unread, so the descriptor
    // stays ready and more than one call is possible; hence the test for greater than zero.
    for (int i = 0; i < 1000 && !calls; i++) {
        aio_poll(ctx, false);
        g_usleep(1000);
    }
    EXPECT_GT(calls, 0);
    // The handler must go while the descriptor is open and calls is still in scope.
    zio_channel_set_aio_fd_handler(chan(cioc), ctx, nullptr, nullptr, nullptr);
    object_unref(OBJECT(cioc));
    close(sv[1]);
}

TEST(ChannelCommand, FailedCloseForgetsBothDescriptors)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(fds[1], fds[0], -1);
    // Makes the channel's close of its read side fail; the write side must be closed all the same,
    // as the last check on fds[1] shows.
    close(fds[0]);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_close(chan(cioc), &err), -1);
    EXPECT_EQ(take_error(err), with_strerror("Unable to close command", EBADF));
    EXPECT_EQ(cioc->readfd, -1);
    EXPECT_EQ(cioc->writefd, -1);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    object_unref(OBJECT(cioc));
}

// A child that neither reads nor writes leaves a blocked writer and a
// blocked reader; the shutdown wakes both.
TEST(ChannelCommand, AShutdownWakesReadsAndWritesBlockedOnASilentChild)
{
    // As the program does: a write to a shut-down stream fails instead.
    struct sigaction ignore = {}, old_pipe;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    const char *argv[] = {"/bin/sh", "-c", "exec sleep 1000", nullptr};
    ZIOChannelCommand *cioc = zio_channel_command_new_spawn(argv, O_RDWR, &error_abort);
    EXPECT_TRUE(zio_channel_has_feature(chan(cioc), ZIO_FEATURE_SHUTDOWN));
    auto pid = static_cast<pid_t>(cioc->pid);
    // Starts at 1 so that the 0 checked below can have come from nothing but the read.
    ssize_t read_result = 1;
    bool write_failed = false;
    std::thread reader([&] {
        char c;
        read_result = zio_channel_read(chan(cioc), &c, 1, nullptr);
    });
    std::thread writer([&] {
        std::string block(1 << 20, 'x');
        // More than any socket buffer holds: the write blocks.
        write_failed = zio_channel_write_all(chan(cioc), block.data(), block.size(), nullptr) < 0;
    });
    // The order against the two threads does not matter: a read or write begun after the shutdown
    // ends the same way, with 0 for the read and a failure for the write.
    EXPECT_EQ(zio_channel_shutdown(chan(cioc), ZIO_SHUTDOWN_BOTH, &error_abort), 0);
    reader.join();
    writer.join();
    EXPECT_EQ(read_result, 0);
    EXPECT_TRUE(write_failed);
    // After the joins, as both threads use the channel and its descriptors until then.
    EXPECT_EQ(zio_channel_close(chan(cioc), &error_abort), 0);
    object_unref(OBJECT(cioc));
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    wait_reaped(pid);
}

TEST(ChannelCommand, GivenPipesRefuseAShutdown)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelCommand *cioc = zio_channel_command_new_pid(fds[1], fds[0], -1);
    EXPECT_FALSE(zio_channel_has_feature(chan(cioc), ZIO_FEATURE_SHUTDOWN));
    Error *err = nullptr;
    // shutdown works on sockets; these are pipes, so the call fails with ENOTSOCK, in line with
    // the missing feature flag.
    EXPECT_EQ(zio_channel_shutdown(chan(cioc), ZIO_SHUTDOWN_BOTH, &err), -1);
    EXPECT_EQ(take_error(err), with_strerror("Unable to shutdown command", ENOTSOCK));
    object_unref(OBJECT(cioc));
}

} // namespace
