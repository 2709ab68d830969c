// Watches over descriptors: level-triggered socket watches, the conditions
// they report, accept readiness, descriptor-pair watches and hang-ups, and
// watches made in one thread for a context another thread runs.
#include "util/osdep.h"

#include "io/channel-command.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "io/channel-watch.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "io-test.h"

namespace {

// What a watch saw, and how many more times it stays armed.
struct Seen {
    int calls = 0;
    unsigned last = 0;
    int keep = 1000;
};

gboolean record(ZIOChannel *, GIOCondition cond, void *opaque)
{
    auto *s = static_cast<Seen *>(opaque);
    s->calls++;
    s->last = cond;
    return --s->keep > 0;
}

// A private context, iterated without blocking.
struct Loop {
    GMainContext *ctx = g_main_context_new();
    ~Loop() { g_main_context_unref(ctx); }
    void run(int passes)
    {
        for (int i = 0; i < passes; i++) {
            g_main_context_iteration(ctx, FALSE);
        }
    }
    guint watch(ZIOChannel *ioc, unsigned cond, Seen *s)
    {
        return zio_channel_add_watch_full(ioc, GIOCondition(cond), record, s, nullptr, ctx);
    }
};

struct SocketPair {
    LoopbackPair pair;
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(pair.client, &error_abort);
    ~SocketPair()
    {
        object_unref(OBJECT(sioc));
        close(pair.server);
    }
    ZIOChannel *ioc() { return ZIO_CHANNEL(sioc); }
};

// A command channel over two pipes, as to and from a child: the channel
// writes to_child[1] and reads from_child[0]; the test holds the other ends.
struct CommandPipes {
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    ZIOChannelCommand *cioc = nullptr;

    CommandPipes()
    {
        if (pipe(to_child) == 0 && pipe(from_child) == 0) {
            cioc = zio_channel_command_new_pid(to_child[1], from_child[0], -1);
        }
        EXPECT_NE(cioc, nullptr);
    }
    ~CommandPipes()
    {
        if (cioc) {
            object_unref(OBJECT(cioc));
        }
        for (int fd : {to_child[0], from_child[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    ZIOChannel *ioc() { return ZIO_CHANNEL(cioc); }
    // Closes the child's read end: the channel's write side is broken.
    void close_child_reader()
    {
        close(to_child[0]);
        to_child[0] = -1;
    }
};

TEST(ChannelWatch, EmptyConditionNeverFires)
{
    SocketPair p;
    Loop loop;
    Seen s;
    ASSERT_EQ(write(p.pair.server, "x", 1), 1);
    loop.watch(p.ioc(), 0, &s);
    loop.run(5);
    EXPECT_EQ(s.calls, 0);
}

TEST(ChannelWatch, WritableSocketFiresEveryPassUntilTheCallbackSaysStop)
{
    SocketPair p;
    Loop loop;
    Seen s;
    s.keep = 3;
    loop.watch(p.ioc(), G_IO_OUT, &s);
    loop.run(10);
    EXPECT_EQ(s.calls, 3);
    EXPECT_EQ(s.last, unsigned(G_IO_OUT));
}

TEST(ChannelWatch, ReadWatchReportsInAloneAndSetsTheSocketNonBlocking)
{
    SocketPair p;
    Loop loop;
    Seen s;
    s.keep = 1;
    EXPECT_EQ(fcntl(p.pair.client, F_GETFL) & O_NONBLOCK, 0);
    loop.watch(p.ioc(), G_IO_IN, &s);
    EXPECT_NE(fcntl(p.pair.client, F_GETFL) & O_NONBLOCK, 0);
    loop.run(3);
    EXPECT_EQ(s.calls, 0);
    ASSERT_EQ(write(p.pair.server, "x", 1), 1);
    for (int i = 0; i < 100 && !s.calls; i++) {
        g_main_context_iteration(loop.ctx, FALSE);
        g_usleep(1000);
    }
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.last, unsigned(G_IO_IN));
}

TEST(ChannelWatch, PendingConnectionMakesAListenerReadable)
{
    uint16_t port;
    int lfd = loopback_listen(&port);
    ZIOChannelSocket *lioc = zio_channel_socket_new_fd(lfd, &error_abort);
    Loop loop;
    Seen s;
    s.keep = 1;
    loop.watch(ZIO_CHANNEL(lioc), G_IO_IN, &s);
    loop.run(3);
    EXPECT_EQ(s.calls, 0);
    int client = loopback_connect(port);
    for (int i = 0; i < 100 && !s.calls; i++) {
        g_main_context_iteration(loop.ctx, FALSE);
        g_usleep(1000);
    }
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.last, unsigned(G_IO_IN));
    close(client);
    object_unref(OBJECT(lioc));
}

TEST(ChannelWatch, WatchCarriesTheChannelName)
{
    SocketPair p;
    GSource *unnamed = zio_channel_create_watch(p.ioc(), G_IO_IN);
    EXPECT_EQ(g_source_get_name(unnamed), nullptr);
    g_source_unref(unnamed);

    zio_channel_set_name(p.ioc(), "serial0");
    GSource *named = zio_channel_create_watch(p.ioc(), G_IO_IN);
    EXPECT_STREQ(g_source_get_name(named), "serial0");
    g_source_unref(named);
}

TEST(ChannelWatch, WatchKeepsTheChannelAlive)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannelFile *fioc = zio_channel_file_new_fd(fds[0]);
    GSource *src = zio_channel_create_watch(ZIO_CHANNEL(fioc), G_IO_IN);
    object_unref(OBJECT(fioc));
    // Still open: the watch holds a reference.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    g_source_unref(src);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

TEST(ChannelWatch, PairWatchForInFiresOnTheReadDescriptorAlone)
{
    CommandPipes p;
    ASSERT_NE(p.cioc, nullptr);
    Loop loop;
    Seen s;
    s.keep = 1;
    // The write descriptor is writable, but nobody asked about it.
    loop.watch(p.ioc(), G_IO_IN, &s);
    loop.run(3);
    EXPECT_EQ(s.calls, 0);
    ASSERT_EQ(write(p.from_child[1], "x", 1), 1);
    loop.run(3);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.last, unsigned(G_IO_IN));

    Seen out;
    out.keep = 1;
    loop.watch(p.ioc(), G_IO_OUT, &out);
    loop.run(3);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.last, unsigned(G_IO_OUT));
}

TEST(ChannelWatch, APipeWhosePeerIsGoneWakesItsWatchOnceAndTheTransferSeesIt)
{
    // A pipe whose writer is gone polls as hang-up only, and the write end
    // of one whose reader is gone as an error only.  A watch that asked for
    // the hang-up gets it; one that did not is called with what it asked
    // for, and its transfer sees the end of file or the failure, instead of
    // the loop waking on every pass for nothing.
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char *name;
        bool read_end;
        unsigned condition;
        unsigned reported;
    };
    const Case cases[] = {
        {"hang-up reaches a callback that asked for it", true, G_IO_IN | G_IO_HUP, G_IO_HUP},
        {"unrequested hang-up wakes the read callback", true, G_IO_IN, G_IO_IN},
        {"write watch on a pipe without reader", false, G_IO_OUT, G_IO_OUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        int kept = c.read_end ? fds[0] : fds[1];
        close(c.read_end ? fds[1] : fds[0]);
        ZIOChannelFile *fioc = zio_channel_file_new_fd(kept);
        Loop loop;
        Seen s;
        s.keep = 1;
        loop.watch(ZIO_CHANNEL(fioc), c.condition, &s);
        loop.run(3);
        EXPECT_EQ(s.calls, 1);
        EXPECT_EQ(s.last, c.reported);
        if (c.read_end) {
            char ch;
            EXPECT_EQ(zio_channel_read(ZIO_CHANNEL(fioc), &ch, 1, &error_abort), 0);
        } else {
            Error *err = nullptr;
            EXPECT_EQ(zio_channel_write(ZIO_CHANNEL(fioc), "x", 1, &err), -1);
            EXPECT_EQ(take_error(err), with_strerror("Unable to write to file", EPIPE));
        }
        object_unref(OBJECT(fioc));
    }
}

TEST(ChannelWatch, PairReadWatchIgnoresABrokenWriteSide)
{
    CommandPipes p;
    ASSERT_NE(p.cioc, nullptr);
    p.close_child_reader();
    Loop loop;
    Seen s;
    s.keep = 1;
    loop.watch(p.ioc(), G_IO_IN, &s);
    loop.run(3);
    EXPECT_EQ(s.calls, 0);
}

// A context that another thread runs, as an I/O thread runs its own, until
// the record goes; passes counts the iterations it has finished.
struct ThreadLoop {
    GMainContext *ctx = g_main_context_new();
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread runner{[this] {
        while (!stop.load()) {
            g_main_context_iteration(ctx, TRUE);
            passes.fetch_add(1, std::memory_order_relaxed);
        }
    }};
    ~ThreadLoop()
    {
        stop.store(true);
        g_main_context_wakeup(ctx);
        runner.join();
        g_main_context_unref(ctx);
    }
};

// What a watch that stops at its first call saw.  Only called_in is shared
// while the loop runs, and relaxed, so that nothing but the watch itself
// orders the two threads; the rest is read once the loop has stopped.
struct Fired {
    std::thread::id maker = std::this_thread::get_id();
    const std::atomic<int> *passes = nullptr;
    std::atomic<int> called_in{0}; // one past the loop's pass of the first call
    int calls = 0;
    unsigned last = 0;
    bool elsewhere = false;
};

gboolean fire_once(ZIOChannel *, GIOCondition cond, void *opaque)
{
    auto *f = static_cast<Fired *>(opaque);
    f->calls++;
    f->last = cond;
    f->elsewhere = std::this_thread::get_id() != f->maker;
    f->called_in.store(f->passes->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return FALSE;
}

// A watch made and filled in here, attached to a context the other thread
// polls: that thread checks and dispatches it and takes it off its context,
// and the maker, which kept a reference (as a character device keeps its
// hang-up watch), drops the last one: the record is finalised and freed
// here after the other thread read it.  Under the thread sanitizer this
// shows each hand-over of the record to be ordered.
TEST(ChannelWatch, WatchServedByAnotherThreadsContextIsFreedByItsMaker)
{
    struct Case {
        const char *name;
        bool pair;
    };
    constexpr Case cases[] = {{"socket", false}, {"descriptor pair", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sockets;
        CommandPipes pipes;
        ASSERT_NE(pipes.cioc, nullptr);
        ZIOChannel *ioc = c.pair ? pipes.ioc() : sockets.ioc();
        Fired f;
        {
            ThreadLoop loop;
            f.passes = &loop.passes;
            GSource *watch = zio_channel_create_watch(ioc, G_IO_OUT);
            g_source_set_callback(watch, zio_channel_func_to_source(fire_once), &f, nullptr);
            g_source_attach(watch, loop.ctx);
            // Far beyond any run: only a watch that never fires reaches it.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            auto called_in = [&] { return f.called_in.load(std::memory_order_relaxed); };
            while (called_in() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            // Once that pass is over the loop holds no reference any more:
            // the watch is off its context and the one left is the maker's.
            while (loop.passes.load(std::memory_order_relaxed) < called_in() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            EXPECT_NE(called_in(), 0);
            EXPECT_TRUE(g_source_is_destroyed(watch));
            g_source_unref(watch);
        }
        EXPECT_EQ(f.calls, 1);
        EXPECT_EQ(f.last, unsigned(G_IO_OUT));
        EXPECT_TRUE(f.elsewhere);
    }
}

} // namespace
