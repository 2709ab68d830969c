// Socket channels and the generic transfers over them, against real
// loopback peers: one-shot reads and writes, the "all" transfers waiting in
// a private loop and in coroutines, adoption, accept, controls, and the
// asynchronous set-up completing in a chosen main context.
#include "util/osdep.h"

#include "io/channel-socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "io-test.h"
#include "scm-rights.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-context.h"
#include "util/sockets.h"
#include "util/trace-capture.h"

#include <pthread.h>
#include <signal.h>

namespace {

ZIOChannel *chan(ZIOChannelSocket *sioc)
{
    return ZIO_CHANNEL(sioc);
}

// A socket channel over the client end of a loopback pair; the server end
// is the plain peer.
struct Connected {
    LoopbackPair pair;
    ZIOChannelSocket *sioc;

    // The channel owns pair.client from here on, so the destructor closes the server end alone;
    // closing the client too would hit a number that may have been reused.
    Connected() { sioc = zio_channel_socket_new_fd(pair.client, &error_abort); }
    ~Connected()
    {
        object_unref(OBJECT(sioc));
        if (pair.server >= 0) {
            close(pair.server);
        }
    }
    void close_peer()
    {
        close(pair.server);
        pair.server = -1;
    }
};

TEST(ChannelSocket, ReadAllFailsWhenThePeerClosesEarly)
{
    Connected c;
    ASSERT_EQ(write(c.pair.server, "abc", 3), 3);
    c.close_peer();

    char buf[10];
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_read_all(chan(c.sioc), buf, sizeof(buf), &err), -1);
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all bytes were read");
}

TEST(ChannelSocket, ReadAllEofAtACleanEndBeforeAnyByte)
{
    Connected c;
    c.close_peer();
    char buf[4];
    Error *err = nullptr;
    // The eof variant has three results: 1 when all was read, 0 for an end before the first byte,
    // -1 for a failure. Here err must stay unset, and the plain read_all then turns the same end
    // of stream into an error.
    EXPECT_EQ(zio_channel_read_all_eof(chan(c.sioc), buf, sizeof(buf), &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(zio_channel_read_all(chan(c.sioc), buf, sizeof(buf), &err), -1);
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all bytes were read");
}

TEST(ChannelSocket, ZeroLengthReadAllDoesNotTouchTheChannel)
{
    // No descriptor at all: any read would fail.
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    // An empty request counts as fully read, which is 1 here and 0 from readv_all; a 0 from the
    // eof variant would be taken for end of file.
    EXPECT_EQ(zio_channel_readv_all_eof(chan(sioc), nullptr, 0, &error_abort), 1);
    EXPECT_EQ(zio_channel_readv_all(chan(sioc), nullptr, 0, &error_abort), 0);
    char c;
    EXPECT_EQ(zio_channel_read_all(chan(sioc), &c, 0, &error_abort), 0);
    object_unref(OBJECT(sioc));
}

TEST(ChannelSocket, ReadAllOnANonBlockingSocketWaitsInAPrivateLoop)
{
    Connected c;
    zio_channel_set_blocking(chan(c.sioc), false, &error_abort);
    // Three parts of 3, 4 and 5 bytes fill the 12-byte buffer. The pause before the first one
    // means the reader finds nothing at first and has to wait.
    std::thread peer([fd = c.pair.server] {
        for (const char *part : {"hel", "lo, ", "world"}) {
            g_usleep(20000);
            EXPECT_EQ(write(fd, part, strlen(part)), static_cast<ssize_t>(strlen(part)));
        }
    });
    // The wait runs the channel's watch alone, not the default context.
    bool idle_ran = false;
    // This source is ready from the start, so a single pass of the default context during the wait
    // would set idle_ran.
    guint idle = g_idle_add(
        [](gpointer opaque) -> gboolean {
            *static_cast<bool *>(opaque) = true;
            return FALSE;
        },
        &idle_ran);
    char buf[12] = {};
    EXPECT_EQ(zio_channel_read_all(chan(c.sioc), buf, sizeof(buf), &error_abort), 0);
    peer.join();
    EXPECT_EQ(std::string(buf, 12), "hello, world");
    EXPECT_FALSE(idle_ran);
    // It is still attached, having not run, and points at a local variable, so it must go before
    // the test returns.
    g_source_remove(idle);
}

TEST(ChannelSocket, WriteAllOnANonBlockingSocketWaitsForRoom)
{
    Connected c;
    // With a small send buffer the megabyte cannot go out in one piece, so write_all has to wait
    // for the peer and resume at the right byte.
    int small = 4096;
    setsockopt(c.pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    zio_channel_set_blocking(chan(c.sioc), false, &error_abort);

    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        // Neighbouring bytes differ, stepping by 7 modulo 256, so data resumed one byte too early
        // or too late would show up in the comparison.
        data[i] = static_cast<char>(i * 7);
    }
    std::string got;
    std::thread peer([&got, fd = c.pair.server, n = data.size()] {
        char buf[65536];
        while (got.size() < n) {
            ssize_t r = read(fd, buf, sizeof(buf));
            if (r <= 0) {
                break;
            }
            got.append(buf, r);
        }
    });
    EXPECT_EQ(zio_channel_write_all(chan(c.sioc), data.data(), data.size(), &error_abort), 0);
    peer.join();
    // A plain truth check, as a failed comparison of the strings would print a megabyte of binary
    // data.
    EXPECT_TRUE(got == data);
}

TEST(ChannelSocket, ShortFirstElementEndsTheRead)
{
    Connected c;
    ASSERT_EQ(write(c.pair.server, "ab", 2), 2);
    char a[4] = {}, b[4] = {'x', 'x', 'x', 'x'};
    struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    // The socket is blocking and the peer stays open, so going on to the second element after the
    // short first one would hang. The untouched x bytes show that it was not filled.
    EXPECT_EQ(zio_channel_readv(chan(c.sioc), iov, 2, &error_abort), 2);
    EXPECT_EQ(std::string(a, 2), "ab");
    EXPECT_EQ(std::string(b, 4), "xxxx");
}

TEST(ChannelSocket, WouldBlockAfterSomeBytesReturnsTheBytes)
{
    Connected c;
    zio_channel_set_blocking(chan(c.sioc), false, &error_abort);
    char a[4], b[4];
    struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    // Nothing has been sent, so there are no bytes to report and the answer is would-block,
    // without an error being set.
    EXPECT_EQ(zio_channel_readv(chan(c.sioc), iov, 2, &error_abort), ZIO_CHANNEL_WOULD_BLOCK);

    ASSERT_EQ(write(c.pair.server, "abcd", 4), 4);
    // Wait until the bytes are there so the second element would block.
    struct pollfd pfd = {c.pair.client, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    // Four bytes fill the first element and the second finds nothing. The count must win over
    // would-block, or the caller would not learn about bytes already taken from the socket.
    EXPECT_EQ(zio_channel_readv(chan(c.sioc), iov, 2, &error_abort), 4);
}

TEST(ChannelSocket, PeerCloseReadsZero)
{
    Connected c;
    c.close_peer();
    char buf[4];
    EXPECT_EQ(zio_channel_read(chan(c.sioc), buf, sizeof(buf), &error_abort), 0);
}

TEST(ChannelSocket, WritingToAClosedPeerFailsWithEpipeNotASignal)
{
    Connected c;
    c.close_peer();
    // The first write may still be accepted; the reset makes a later one fail.
    Error *err = nullptr;
    ssize_t r = 0;
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = zio_channel_write(chan(c.sioc), "x", 1, &err);
        g_usleep(1000);
    }
    EXPECT_EQ(r, -1);
    std::string msg = take_error(err);
    // The errno depends on timing: ECONNRESET when the write is the first to meet the reset, EPIPE
    // once the socket is known to be broken.
    EXPECT_TRUE(msg == with_strerror("Unable to write to socket", EPIPE) ||
                msg == with_strerror("Unable to write to socket", ECONNRESET))
        << msg;
}

TEST(ChannelSocket, DescriptorPassingIsRefused)
{
    Connected c;
    int fds[1] = {0};
    struct iovec iov = {const_cast<char *>("x"), 1};
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_writev_full(chan(c.sioc), &iov, 1, fds, 1, &err), -1);
    EXPECT_EQ(take_error(err),
              with_strerror("Channel does not support file descriptor passing", EINVAL));
    int *got = nullptr;
    size_t ngot = 0;
    // iov still points at a string literal and no data is waiting, so the refusal has to come
    // before the socket is read at all.
    EXPECT_EQ(zio_channel_readv_full(chan(c.sioc), &iov, 1, &got, &ngot, &err), -1);
    EXPECT_EQ(take_error(err),
              with_strerror("Channel does not support file descriptor passing", EINVAL));
}

bool fd_is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A socket channel over one end of a Unix socket pair.
struct LocalPair {
    int peer = -1;
    ZIOChannelSocket *sioc = nullptr;

    LocalPair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peer = sv[1];
        // The channel takes over sv[0]; peer stays with this struct and is closed by the
        // destructor.
        sioc = zio_channel_socket_new_fd(sv[0], &error_abort);
    }
    ~LocalPair()
    {
        object_unref(OBJECT(sioc));
        close(peer);
    }
};

TEST(ChannelSocket, ALocalSocketPassesDescriptorsBothWays)
{
    LocalPair c;
    ASSERT_TRUE(zio_channel_has_feature(chan(c.sioc), ZIO_FEATURE_FD_PASSING));
    int p[2];
    ASSERT_EQ(pipe(p), 0);

    // Out: the peer receives duplicates of both.
    int out_fds[2] = {p[0], p[1]};
    struct iovec iov = {const_cast<char *>("ab"), 2};
    ASSERT_EQ(zio_channel_writev_full(chan(c.sioc), &iov, 1, out_fds, 2, &error_abort), 2);
    char buf[8];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    struct iovec riov = {buf, sizeof(buf)};
    struct msghdr msg = {};
    msg.msg_iov = &riov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ASSERT_EQ(recvmsg(c.peer, &msg, 0), 2);
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(cmsg, nullptr);
    ASSERT_EQ(cmsg->cmsg_len, CMSG_LEN(2 * sizeof(int)));
    int peer_fds[2];
    memcpy(peer_fds, CMSG_DATA(cmsg), sizeof(peer_fds));
    // These are duplicates, so closing them leaves the pipe ends in p open for the second half.
    close(peer_fds[0]);
    close(peer_fds[1]);

    // In: a new close-on-exec descriptor on the same pipe.
    ASSERT_EQ(send_with_fds(c.peer, "z", {p[1]}), 1);
    int *fds = nullptr;
    size_t nfds = 0;
    iov = {buf, sizeof(buf)};
    // The channel allocates the array and hands over both it and the descriptors in it: the caller
    // closes each one and frees the array with g_free.
    ASSERT_EQ(zio_channel_readv_full(chan(c.sioc), &iov, 1, &fds, &nfds, &error_abort), 1);
    ASSERT_EQ(nfds, 1u);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(fds[0], "!", 1), 1);
    ASSERT_EQ(read(p[0], buf, 1), 1);
    EXPECT_EQ(buf[0], '!');
    close(fds[0]);
    g_free(fds);

    // More than sixteen: refused on the way out, dropped on the way in.
    std::vector<int> many(17, p[1]);
    Error *err = nullptr;
    iov = {const_cast<char *>("c"), 1};
    EXPECT_EQ(zio_channel_writev_full(chan(c.sioc), &iov, 1, many.data(), many.size(), &err), -1);
    EXPECT_EQ(take_error(err), with_strerror("Only 16 FDs can be sent, got 17", EINVAL));
    ASSERT_EQ(send_with_fds(c.peer, "z", many), 1);
    // The lowest descriptor the sixteen that arrive would take.
    int probe = dup(p[1]);
    // dup gives the lowest free number and the close frees it again, so a descriptor left open by
    // the receive below would occupy it.
    close(probe);
    fds = nullptr;
    nfds = 0;
    iov = {buf, sizeof(buf)};
    // The data byte is still delivered; the seventeen descriptors are more than the receiver
    // takes, so the count stays 0, the array stays null, and the ones the kernel did install must
    // be closed again.
    ASSERT_EQ(zio_channel_readv_full(chan(c.sioc), &iov, 1, &fds, &nfds, &error_abort), 1);
    EXPECT_EQ(nfds, 0u);
    EXPECT_EQ(fds, nullptr);
    EXPECT_FALSE(fd_is_open(probe));
    close(p[0]);
    close(p[1]);
}

TEST(ChannelSocket, SeekIsNotSupportedAndShutdownIs)
{
    Connected c;
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_io_seek(chan(c.sioc), 0, SEEK_SET, &err), -1);
    EXPECT_EQ(take_error(err), "Channel does not support random access");
    EXPECT_TRUE(zio_channel_has_feature(chan(c.sioc), ZIO_FEATURE_SHUTDOWN));
    EXPECT_FALSE(zio_channel_has_feature(chan(c.sioc), ZIO_FEATURE_FD_PASSING));

    EXPECT_EQ(zio_channel_shutdown(chan(c.sioc), ZIO_SHUTDOWN_WRITE, &error_abort), 0);
    char buf[4];
    EXPECT_EQ(read(c.pair.server, buf, sizeof(buf)), 0);
}

TEST(ChannelSocket, DelayFalseSetsNoDelay)
{
    Connected c;
    // Asks the kernel through the raw descriptor, not the channel. The sense is inverted: delay
    // false means TCP_NODELAY 1. The starting -1 would show a failed query.
    auto nodelay = [&] {
        int v = -1;
        socklen_t len = sizeof(v);
        getsockopt(c.pair.client, IPPROTO_TCP, TCP_NODELAY, &v, &len);
        return v;
    };
    zio_channel_set_delay(chan(c.sioc), false);
    EXPECT_EQ(nodelay(), 1);
    zio_channel_set_delay(chan(c.sioc), true);
    EXPECT_EQ(nodelay(), 0);
    // Corking does nothing here, and says nothing.
    zio_channel_set_cork(chan(c.sioc), true);
}

TEST(ChannelSocket, AdoptingAnUnconnectedSocketGivesAZeroRemoteAddress)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // An unconnected socket has no peer, and that must not count as an error: error_abort would
    // end the program. The address is left zeroed, with the length of a whole sockaddr_storage,
    // 128 bytes.
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fd, &error_abort);
    EXPECT_EQ(sioc->remote_addr_len, 128u);
    static const sockaddr_storage zero = {};
    EXPECT_EQ(memcmp(&sioc->remote_addr, &zero, sizeof(zero)), 0);
    EXPECT_EQ(sioc->fd, fd);
    object_unref(OBJECT(sioc));
    // Finalization closed it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(ChannelSocket, AdoptingANonSocketFails)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Error *err = nullptr;
    // Asking for the peer's address is where a pipe is found out, which is why the message speaks
    // of the remote address.
    EXPECT_EQ(zio_channel_socket_new_fd(fds[0], &err), nullptr);
    EXPECT_EQ(take_error(err), with_strerror("Unable to query remote socket address", ENOTSOCK));
    // The caller still owns the descriptor.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(ChannelSocket, CloseTwiceSucceeds)
{
    Connected c;
    EXPECT_EQ(zio_channel_close(chan(c.sioc), &error_abort), 0);
    EXPECT_EQ(c.sioc->fd, -1);
    // With fd at -1 there is nothing left to close, so the repeat reports success.
    EXPECT_EQ(zio_channel_close(chan(c.sioc), &error_abort), 0);
}

TEST(ChannelSocket, ListenAcceptAndAddresses)
{
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    // Port 0 lets the kernel pick a free port, which local_port then reads from the bound address.
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, &error_abort), 0);
    zapi_free_SocketAddress(addr);
    EXPECT_TRUE(zio_channel_has_feature(chan(lioc), ZIO_FEATURE_LISTENING));
    uint16_t port = local_port(lioc);
    ASSERT_NE(port, 0);

    int client = loopback_connect(port);
    ZIOChannelSocket *cioc = zio_channel_socket_accept(lioc, &error_abort);
    ASSERT_NE(cioc, nullptr);

    SocketAddress *local = zio_channel_socket_get_local_address(cioc, &error_abort);
    EXPECT_EQ(local->type, SOCKET_ADDRESS_TYPE_INET);
    EXPECT_STREQ(local->u.inet.host, "127.0.0.1");
    // An accepted socket shares the listener's port, and its remote port is the client's own local
    // one, read below with getsockname.
    EXPECT_EQ(std::string(local->u.inet.port), std::to_string(port));
    zapi_free_SocketAddress(local);

    struct sockaddr_in csin;
    socklen_t clen = sizeof(csin);
    getsockname(client, reinterpret_cast<sockaddr *>(&csin), &clen);
    SocketAddress *remote = zio_channel_socket_get_remote_address(cioc, &error_abort);
    EXPECT_EQ(std::string(remote->u.inet.port), std::to_string(ntohs(csin.sin_port)));
    zapi_free_SocketAddress(remote);

    EXPECT_EQ(zio_channel_write_all(chan(cioc), "ping", 4, &error_abort), 0);
    char buf[4];
    ASSERT_EQ(read(client, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    close(client);
    object_unref(OBJECT(cioc));
    object_unref(OBJECT(lioc));
}

// An empty handler is needed because SIG_IGN would discard the signal and leave the accept
// blocked.
void ignore_signal(int) {}

// Counts occurrences, not lines; the two agree while a line holds the text once. The search
// resumes one character past the start of the last match.
size_t count_lines_with(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        n++;
    }
    return n;
}

TEST(ChannelSocket, InterruptedAcceptIsRetriedWithATraceLineForEachTry)
{
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, &error_abort), 0);
    zapi_free_SocketAddress(addr);

    // No SA_RESTART: a signal makes the blocked accept fail with EINTR.
    struct sigaction sa = {}, old;
    sa.sa_handler = ignore_signal;
    sigaction(SIGUSR1, &sa, &old);

    TraceCapture trace({"zio_channel_socket_accept", "zio_channel_socket_accept_complete"});
    ZIOChannelSocket *cioc = nullptr;
    std::thread acceptor([&] { cioc = zio_channel_socket_accept(lioc, &error_abort); });
    // A signal that lands before the accept has begun interrupts nothing, so five are sent 20 ms
    // apart and the check asks for just two starts, the first try and one retry.
    for (int i = 0; i < 5; i++) {
        g_usleep(20000);
        pthread_kill(acceptor.native_handle(), SIGUSR1);
    }
    // The interruptions are retried inside the channel, so a real connection is what ends the
    // accept and lets the join return.
    int client = loopback_connect(local_port(lioc));
    acceptor.join();
    std::string text = trace.stop();
    // After the join, so that no signal meant for the acceptor can meet the default action, which
    // would end the program.
    sigaction(SIGUSR1, &old, nullptr);

    ASSERT_NE(cioc, nullptr);
    EXPECT_GE(count_lines_with(text, "Socket accept start"), 2u) << text;
    EXPECT_EQ(count_lines_with(text, "Socket accept complete"), 1u) << text;
    close(client);
    object_unref(OBJECT(cioc));
    object_unref(OBJECT(lioc));
}

TEST(ChannelSocket, AcceptWithNothingPendingOnANonBlockingListenerFails)
{
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, &error_abort), 0);
    zapi_free_SocketAddress(addr);
    zio_channel_set_blocking(chan(lioc), false, &error_abort);
    Error *err = nullptr;
    // Unlike EINTR, EAGAIN is not retried: it comes back as an ordinary error with a null channel.
    EXPECT_EQ(zio_channel_socket_accept(lioc, &err), nullptr);
    EXPECT_EQ(take_error(err), with_strerror("Unable to accept connection", EAGAIN));
    object_unref(OBJECT(lioc));
}

TEST(ChannelSocket, AdoptingIntoAnOpenChannelIsRefused)
{
    Connected c;
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, &error_abort), 0);
    Error *err = nullptr;
    // With port 0 a second listen would get a port of its own, so the refusal comes from the
    // channel already having a descriptor and not from the address being in use.
    EXPECT_EQ(zio_channel_socket_listen_sync(lioc, addr, &err), -1);
    EXPECT_EQ(take_error(err), "Socket is already open");
    zapi_free_SocketAddress(addr);
    object_unref(OBJECT(lioc));
}

TEST(ChannelSocket, ConnectToAPortWithoutListenerFails)
{
    uint16_t port;
    int lfd = loopback_listen(&port);
    close(lfd);
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", std::to_string(port).c_str());
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_socket_connect_sync(sioc, addr, &err), -1);
    EXPECT_NE(take_error(err), "");
    EXPECT_EQ(sioc->fd, -1);
    zapi_free_SocketAddress(addr);
    object_unref(OBJECT(sioc));
}

// Asynchronous set-up: the completion runs in the context it was given.
struct AsyncResult {
    GMainContext *expected = nullptr;
    bool done = false;
    bool in_context = false;
    bool on_this_thread = false;
    // Taken when the record is made, which is on the test's thread; a callback run from a worker
    // thread would differ.
    std::thread::id thread = std::this_thread::get_id();
    std::string error;
    bool released = false;
};

void async_done(ZIOTask *task, void *opaque)
{
    auto *r = static_cast<AsyncResult *>(opaque);
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        r->error = take_error(err);
    }
    r->in_context = g_main_context_is_owner(r->expected);
    r->on_this_thread = std::this_thread::get_id() == r->thread;
    r->done = true;
}

void async_release(void *opaque)
{
    static_cast<AsyncResult *>(opaque)->released = true;
}

// Runs ctx until the result is in; bounded to five seconds.
void run_until_done(GMainContext *ctx, AsyncResult &r)
{
    ASSERT_TRUE(run_context_until(ctx, [&] { return r.done; }));
}

TEST(ChannelSocket, AsyncConnectCompletesInTheGivenContext)
{
    uint16_t port;
    int lfd = loopback_listen(&port);
    GMainContext *ctx = g_main_context_new();
    AsyncResult r;
    r.expected = ctx;

    ZIOChannelSocket *sioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", std::to_string(port).c_str());
    zio_channel_socket_connect_async(sioc, addr, async_done, &r, async_release, ctx);
    // The caller's address may go at once: the task has its own copy.
    zapi_free_SocketAddress(addr);

    // The default context never runs it.
    for (int i = 0; i < 50; i++) {
        // The connect may well finish during these 50 ms, but its completion must stay queued on
        // ctx, which nobody has iterated yet.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    EXPECT_FALSE(r.done);

    run_until_done(ctx, r);
    EXPECT_TRUE(r.in_context);
    EXPECT_TRUE(r.on_this_thread);
    EXPECT_TRUE(r.released);
    EXPECT_EQ(r.error, "");
    ASSERT_NE(sioc->fd, -1);

    int server = accept(lfd, nullptr, nullptr);
    EXPECT_EQ(zio_channel_write_all(chan(sioc), "hi", 2, &error_abort), 0);
    char buf[2];
    ASSERT_EQ(read(server, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");

    close(server);
    close(lfd);
    object_unref(OBJECT(sioc));
    g_main_context_unref(ctx);
}

TEST(ChannelSocket, AsyncConnectFailureReachesTheCallback)
{
    uint16_t port;
    close(loopback_listen(&port));
    GMainContext *ctx = g_main_context_new();
    AsyncResult r;
    r.expected = ctx;
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", std::to_string(port).c_str());
    zio_channel_socket_connect_async(sioc, addr, async_done, &r, nullptr, ctx);
    zapi_free_SocketAddress(addr);
    run_until_done(ctx, r);
    EXPECT_NE(r.error, "");
    EXPECT_EQ(sioc->fd, -1);
    object_unref(OBJECT(sioc));
    g_main_context_unref(ctx);
}

TEST(ChannelSocket, AsyncListenAndDgramCompleteInTheDefaultContext)
{
    AsyncResult lr;
    lr.expected = g_main_context_default();
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    // A null context stands for the default one, which is what lr.expected names.
    zio_channel_socket_listen_async(lioc, addr, async_done, &lr, nullptr, nullptr);
    zapi_free_SocketAddress(addr);
    run_until_done(nullptr, lr);
    EXPECT_EQ(lr.error, "");
    EXPECT_TRUE(lr.in_context);
    EXPECT_TRUE(zio_channel_has_feature(chan(lioc), ZIO_FEATURE_LISTENING));
    EXPECT_NE(local_port(lioc), 0);
    object_unref(OBJECT(lioc));

    // A datagram socket towards a plain UDP peer, an empty datagram too.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(peer, reinterpret_cast<sockaddr *>(&sin), &len);

    AsyncResult dr;
    dr.expected = g_main_context_default();
    ZIOChannelSocket *dioc = zio_channel_socket_new();
    SocketAddress *remote = inet_address("127.0.0.1", std::to_string(ntohs(sin.sin_port)).c_str());
    SocketAddress *local = inet_address("127.0.0.1", "0");
    zio_channel_socket_dgram_async(dioc, local, remote, async_done, &dr, nullptr, nullptr);
    zapi_free_SocketAddress(remote);
    zapi_free_SocketAddress(local);
    run_until_done(nullptr, dr);
    ASSERT_EQ(dr.error, "");

    EXPECT_EQ(zio_channel_write(chan(dioc), "dgram", 5, &error_abort), 5);
    // For datagrams a zero-length write still sends a packet. If it were skipped, the second recv
    // below would block; its 0 means an empty datagram, not end of file.
    EXPECT_EQ(zio_channel_write(chan(dioc), "", 0, &error_abort), 0);
    char buf[16];
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 0);
    close(peer);
    object_unref(OBJECT(dioc));
}

// Coroutine waits: the coroutine parks in the channel and the context's
// handler resumes it.

struct CoRead {
    ZIOChannel *ioc;
    char buf[8] = {};
    // Neither 0 nor -1, so a result that was not set cannot pass for one.
    int ret = 99;
    bool done = false;
};

void co_read_all(void *opaque)
{
    auto *r = static_cast<CoRead *>(opaque);
    // Run inside a coroutine, this yields instead of waiting in a private loop, so control returns
    // to the test while r must stay alive until done is set.
    r->ret = zio_channel_read_all(r->ioc, r->buf, sizeof(r->buf), &error_abort);
    r->done = true;
}

struct CoWrite {
    ZIOChannel *ioc;
    std::string data;
    int ret = 99;
    bool done = false;
};

void co_write_all(void *opaque)
{
    auto *w = static_cast<CoWrite *>(opaque);
    w->ret = zio_channel_write_all(w->ioc, w->data.data(), w->data.size(), &error_abort);
    w->done = true;
}

// Polls ctx without blocking until done() holds; bounded to five seconds.
template <typename Pred>
bool poll_until(AioContext *ctx, Pred done)
{
    for (int i = 0; i < 5000 && !done(); i++) {
        aio_poll(ctx, false);
        if (!done()) {
            g_usleep(1000);
        }
    }
    return done();
}

TEST(ChannelSocket, ReadAllInACoroutineYieldsAndIsResumedByTheContext)
{
    AioContext *ctx = test_main_aio_context();
    Connected c;
    zio_channel_set_blocking(chan(c.sioc), false, &error_abort);
    zio_channel_attach_aio_context(chan(c.sioc), ctx);

    CoRead r{chan(c.sioc)};
    // Runs until the first yield: nothing has been sent, so the read parks and the enter returns
    // with done still false.
    zyva_coroutine_enter(zyva_coroutine_create(co_read_all, &r));
    EXPECT_FALSE(r.done);
    EXPECT_NE(c.sioc->parent.read_coroutine, nullptr);

    // Half the bytes: the coroutine runs, reads them and parks again.
    ASSERT_EQ(write(c.pair.server, "abcd", 4), 4);
    // Coroutine and test share one thread, so once buf[3] is seen the coroutine has yielded again;
    // seeing 'd' without done means that half was stored and the wait began anew.
    ASSERT_TRUE(poll_until(ctx, [&] { return r.buf[3] == 'd'; }));
    EXPECT_FALSE(r.done);
    EXPECT_EQ(std::string(r.buf, 4), "abcd");
    EXPECT_NE(c.sioc->parent.read_coroutine, nullptr);
    ASSERT_EQ(write(c.pair.server, "efgh", 4), 4);
    ASSERT_TRUE(poll_until(ctx, [&] { return r.done; }));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(std::string(r.buf, 8), "abcdefgh");

    // Takes the channel off ctx before c goes out of scope and its descriptor is closed.
    zio_channel_detach_aio_context(chan(c.sioc));
}

TEST(ChannelSocket, WakingTheReaderKeepsTheWaitingWriter)
{
    AioContext *ctx = test_main_aio_context();
    Connected c;
    int small = 4096;
    // Together with a peer that does not read, this makes the megabyte write park part way.
    setsockopt(c.pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    zio_channel_set_blocking(chan(c.sioc), false, &error_abort);
    zio_channel_attach_aio_context(chan(c.sioc), ctx);

    CoWrite w{chan(c.sioc), std::string(1 << 20, 'w')};
    zyva_coroutine_enter(zyva_coroutine_create(co_write_all, &w));
    ASSERT_FALSE(w.done);
    ASSERT_NE(c.sioc->parent.write_coroutine, nullptr);

    CoRead r{chan(c.sioc)};
    // Both directions now wait on the same descriptor, each with its own coroutine, and must share
    // one registration there.
    zyva_coroutine_enter(zyva_coroutine_create(co_read_all, &r));
    ASSERT_FALSE(r.done);

    ASSERT_EQ(write(c.pair.server, "12345678", 8), 8);
    ASSERT_TRUE(poll_until(ctx, [&] { return r.done; }));
    EXPECT_EQ(std::string(r.buf, 8), "12345678");
    EXPECT_FALSE(w.done);
    // Waking the reader must drop the read handler and keep the write handler; if both went, the
    // writer would not be resumed.
    EXPECT_NE(c.sioc->parent.write_coroutine, nullptr);

    // Draining the peer lets the writer finish through its registration.
    size_t drained = 0;
    char buf[65536];
    ASSERT_TRUE(poll_until(ctx, [&] {
        // Must not block: the writer runs on this same thread, inside aio_poll. Each call takes at
        // most 64 KiB, so emptying the megabyte needs 16 calls or more.
        ssize_t n = recv(c.pair.server, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            drained += n;
        }
        // Both conditions are needed, since write_all finishes when the kernel has taken the last
        // bytes, while some of them may still wait unread at the peer.
        return w.done && drained == w.data.size();
    }));
    EXPECT_EQ(w.ret, 0);
    zio_channel_detach_aio_context(chan(c.sioc));
}

} // namespace
