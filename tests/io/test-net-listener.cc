// Network listeners on 127.0.0.1 with kernel-picked ports and real
// clients: accept callbacks, the blocking wait, names and disconnect.
#include "util/osdep.h"

#include "io/net-listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io-test.h"

namespace {

// Opens a listener on a port picked by the kernel, which a test then learns through local_port().
// The address is freed as soon as the open returns, and the caller owns the returned reference.
ZIONetListener *open_loopback()
{
    ZIONetListener *listener = zio_net_listener_new();
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    EXPECT_EQ(zio_net_listener_open_sync(listener, addr, &error_abort), 0);
    zapi_free_SocketAddress(addr);
    return listener;
}

// Collects what the callbacks deliver and owns one reference to each channel, given back in the
// destructor. It serves as the callback's opaque, so it has to stay in scope while the listener
// can still call back.
struct Clients {
    std::vector<ZIOChannelSocket *> got;
    bool released = false;
    ~Clients()
    {
        for (auto *c : got) {
            object_unref(OBJECT(c));
        }
    }
};

void on_client(ZIONetListener *, ZIOChannelSocket *sioc, void *opaque)
{
    // The pointer is kept after the callback returns, so it needs a reference of its own;
    // ~Clients() drops it.
    object_ref(OBJECT(sioc));
    static_cast<Clients *>(opaque)->got.push_back(sioc);
}

void on_release(void *opaque)
{
    static_cast<Clients *>(opaque)->released = true;
}

// Runs ctx until n clients came; bounded to five seconds.
void run_until_clients(GMainContext *ctx, Clients &c, size_t n)
{
    run_context_until(ctx, [&] { return c.got.size() >= n; });
}

TEST(NetListener, ListensOnLoopbackPortZeroAndCallsBackForEachClient)
{
    ZIONetListener *listener = open_loopback();
    ASSERT_EQ(listener->count, 1u);
    EXPECT_TRUE(zio_net_listener_is_connected(listener));
    uint16_t port = local_port(listener->sockets[0]);
    ASSERT_NE(port, 0);

    Clients c;
    zio_net_listener_set_client_func(listener, on_client, &c, on_release);
    // Both connects finish from the kernel's listen queue, before the context has run and accepted
    // anything.
    int a = loopback_connect(port);
    int b = loopback_connect(port);
    run_until_clients(nullptr, c, 2);
    ASSERT_EQ(c.got.size(), 2u);

    // Queued connections are accepted in the order they arrived, so the first channel belongs to
    // the first client.
    ASSERT_EQ(write(a, "A", 1), 1);
    char ch = 0;
    // Makes the read below wait for the byte itself, as no main loop runs at this point to retry
    // it.
    zio_channel_set_blocking(ZIO_CHANNEL(c.got[0]), true, &error_abort);
    EXPECT_EQ(zio_channel_read_all(ZIO_CHANNEL(c.got[0]), &ch, 1, &error_abort), 0);
    EXPECT_EQ(ch, 'A');

    // Replacing the callback releases the old opaque.
    zio_net_listener_set_client_func(listener, nullptr, nullptr, nullptr);
    EXPECT_TRUE(c.released);
    // Without a callback there is nobody to hand clients to, so the accept watch is gone as well.
    EXPECT_EQ(listener->watches[0], nullptr);

    close(a);
    close(b);
    object_unref(OBJECT(listener));
}

TEST(NetListener, CallbackRunsInTheGivenContext)
{
    ZIONetListener *listener = open_loopback();
    GMainContext *ctx = g_main_context_new();
    Clients c;
    zio_net_listener_set_client_func_full(listener, on_client, &c, nullptr, ctx);
    int a = loopback_connect(local_port(listener->sockets[0]));
    // The client is already pending, so a watch attached to the default context by mistake would
    // deliver it within these 50 passes.
    for (int i = 0; i < 50; i++) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    EXPECT_TRUE(c.got.empty());
    run_until_clients(ctx, c, 1);
    EXPECT_EQ(c.got.size(), 1u);
    close(a);
    object_unref(OBJECT(listener));
    // Released last, since the listener's accept watch was attached to this context.
    g_main_context_unref(ctx);
}

TEST(NetListener, WaitClientReturnsTheFirstAndClosesASecondOfTheSameWait)
{
    ZIONetListener *listener = open_loopback();
    uint16_t port = local_port(listener->sockets[0]);
    Clients c;
    // Installed so that the wait has accept watches to set aside and bring back, and so that a
    // client leaking to the callback would show in c.got.
    zio_net_listener_set_client_func(listener, on_client, &c, nullptr);

    // Two listening sockets, so both clients can be taken in one pass.
    ZIOChannelSocket *second = zio_channel_socket_new();
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(second, addr, &error_abort), 0);
    zapi_free_SocketAddress(addr);
    // The callback is already set when this socket is added, and the check of watches[1] below
    // shows that it is covered too.
    zio_net_listener_add(listener, second);
    object_unref(OBJECT(second));

    int a = loopback_connect(port);
    int b = loopback_connect(local_port(listener->sockets[1]));
    // Both are pending before the wait starts.
    g_usleep(20000);
    ZIOChannelSocket *got = zio_net_listener_wait_client(listener);
    ASSERT_NE(got, nullptr);
    // The client callback saw neither; the watches are back.
    EXPECT_TRUE(c.got.empty());
    EXPECT_NE(listener->watches[0], nullptr);
    EXPECT_NE(listener->watches[1], nullptr);

    // One peer talks to the returned channel; the other was closed.
    int kept = -1, dropped = -1;
    // The remote port of the accepted channel is the local port of the client socket at the other
    // end. Comparing it with getsockname() for a and b tells which of the two was returned.
    uint16_t got_remote = ntohs(reinterpret_cast<sockaddr_in *>(&got->remote_addr)->sin_port);
    for (int fd : {a, b}) {
        struct sockaddr_in sin;
        socklen_t len = sizeof(sin);
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
        (ntohs(sin.sin_port) == got_remote ? kept : dropped) = fd;
    }
    ASSERT_NE(kept, -1);
    ASSERT_NE(dropped, -1);
    struct pollfd pfd = {dropped, POLLIN, 0};
    // Waits up to five seconds for something to read on the unreturned client; an end of file
    // counts as readable, so a close wakes it.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char buf[1];
    ssize_t r = read(dropped, buf, 1);
    // Closed by the listener (end of file), not left for the callback.
    if (r == 0) {
        EXPECT_TRUE(c.got.empty());
    } else {
        // Only one of the two was ready in that pass: the other is taken by
        // the re-armed accept watch instead.
        run_until_clients(nullptr, c, 1);
        EXPECT_EQ(c.got.size(), 1u);
    }

    object_unref(OBJECT(got));
    close(a);
    close(b);
    object_unref(OBJECT(listener));
}

TEST(NetListener, WaitClientBlocksUntilAClientConnects)
{
    ZIONetListener *listener = open_loopback();
    uint16_t port = local_port(listener->sockets[0]);
    int client = -1;
    // The 30 ms delay lets the wait begin with no client pending, so it really has to block.
    std::thread connector([&] {
        g_usleep(30000);
        client = loopback_connect(port);
    });
    ZIOChannelSocket *got = zio_net_listener_wait_client(listener);
    // The wait can return while the thread is still inside loopback_connect(). Joining first makes
    // sure that client has been written before it is read here.
    connector.join();
    ASSERT_NE(got, nullptr);
    // Success is 0 for the write-all call, not the number of bytes written.
    EXPECT_EQ(zio_channel_write_all(ZIO_CHANNEL(got), "ok", 2, &error_abort), 0);
    char buf[2];
    ASSERT_EQ(read(client, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    close(client);
    object_unref(OBJECT(got));
    object_unref(OBJECT(listener));
}

// The predicate takes no argument, so its answer has to live outside the test. It is atomic
// because the asker thread sets it while the waiting thread reads it.
std::atomic<bool> give_up_now{false};

bool give_up_when_told()
{
    return give_up_now.load();
}

// A wait gives up when asked: at once when the answer is already yes, and
// soon after it turns to yes on another thread, with neither a client nor
// a signal to wake it.  The accept watches come back either way.
TEST(NetListener, WaitClientGivesUpWhenAsked)
{
    ZIONetListener *listener = open_loopback();
    Clients c;
    zio_net_listener_set_client_func(listener, on_client, &c, nullptr);

    give_up_now = true;
    EXPECT_EQ(zio_net_listener_wait_client(listener, give_up_when_told), nullptr);
    EXPECT_NE(listener->watches[0], nullptr);

    // Taken back before the thread starts, or the second wait would end at once like the first and
    // prove nothing about a later change.
    give_up_now = false;
    std::thread asker([] {
        g_usleep(30000);
        give_up_now = true;
    });
    EXPECT_EQ(zio_net_listener_wait_client(listener, give_up_when_told), nullptr);
    asker.join();
    EXPECT_NE(listener->watches[0], nullptr);

    // A client afterwards goes to the callback.
    int a = loopback_connect(local_port(listener->sockets[0]));
    run_until_clients(nullptr, c, 1);
    EXPECT_EQ(c.got.size(), 1u);
    close(a);
    object_unref(OBJECT(listener));
}

TEST(NetListener, NamesItsSockets)
{
    ZIONetListener *named = zio_net_listener_new();
    zio_net_listener_set_name(named, "nbd");
    SocketAddress *addr = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_net_listener_open_sync(named, addr, &error_abort), 0);
    EXPECT_STREQ(named->sockets[0]->parent.name, "nbd-listen");
    object_unref(OBJECT(named));

    ZIONetListener *unnamed = zio_net_listener_new();
    // The same address serves again because port 0 asks for a new free port at each open. It stays
    // with the test throughout and is freed once, after both.
    ASSERT_EQ(zio_net_listener_open_sync(unnamed, addr, &error_abort), 0);
    // No name is made up for an unnamed listener: the field stays null instead of holding a bare
    // "-listen".
    EXPECT_EQ(unnamed->sockets[0]->parent.name, nullptr);
    object_unref(OBJECT(unnamed));
    zapi_free_SocketAddress(addr);
}

TEST(NetListener, FailsWhenNoAddressCanListen)
{
    uint16_t port;
    // Holds the port for the whole test, so the one address given to the listener cannot be bound.
    int busy = loopback_listen(&port);
    ZIONetListener *listener = zio_net_listener_new();
    SocketAddress *addr = inet_address("127.0.0.1", std::to_string(port).c_str());
    Error *err = nullptr;
    EXPECT_EQ(zio_net_listener_open_sync(listener, addr, &err), -1);
    // The wording depends on the system, so only the presence of a message is checked.
    EXPECT_NE(take_error(err), "");
    // A failed open leaves no half-open socket behind in the listener.
    EXPECT_EQ(listener->count, 0u);
    EXPECT_FALSE(zio_net_listener_is_connected(listener));
    zapi_free_SocketAddress(addr);
    object_unref(OBJECT(listener));
    close(busy);
}

TEST(NetListener, DisconnectClosesTheSocketsAndIsHarmlessTwice)
{
    ZIONetListener *listener = open_loopback();
    Clients c;
    zio_net_listener_set_client_func(listener, on_client, &c, nullptr);
    // Has to be read before the disconnect, after which the socket's fd is -1 and has no port to
    // ask for.
    uint16_t port = local_port(listener->sockets[0]);
    zio_net_listener_disconnect(listener);
    EXPECT_FALSE(zio_net_listener_is_connected(listener));
    EXPECT_EQ(listener->sockets[0]->fd, -1);
    EXPECT_EQ(listener->watches[0], nullptr);
    zio_net_listener_disconnect(listener);
    // Disconnecting closes the sockets but keeps their entries, which is why sockets[0] could
    // still be looked at above.
    EXPECT_EQ(listener->count, 1u);

    // Nobody listens there any more.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), -1);
    // Loopback refuses at once when nothing listens on the port, so this shows the kernel socket
    // is closed and not just the fields reset.
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);
    object_unref(OBJECT(listener));
}

} // namespace
