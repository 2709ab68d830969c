// The TLS channel: creation fails closed with this build's session layer;
// with the tests' pass-through session the handshake waits on the master
// as the session asks and plaintext passes both ways.
#include "util/osdep.h"

#include "crypto/tls-test-session.h"
#include "io-test.h"
#include "io/channel-tls.h"

#include <sys/socket.h>

#include <atomic>

namespace {

// Loads the count atomically, so a test can compare it before and after a call. The cast from void
// is unchecked: obj must be the address of an Object.
uint32_t refs(void *obj)
{
    return std::atomic_ref<uint32_t>(static_cast<Object *>(obj)->ref).load();
}

// Each test gets a fresh connected pair, a and b, to wrap in TLS channels or use bare. The fixture
// keeps its own reference to both until TearDown, so a test unrefs just the TLS channels it made.
class ChannelTlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = zio_channel_socket_new_fd(sv[0], &error_abort);
        b = zio_channel_socket_new_fd(sv[1], &error_abort);
        // One thread plays both ends, so a blocking call could wait for ever on a peer that can't
        // run. The would-block check and the loop that fills a's buffer also rely on this.
        zio_channel_set_blocking(ZIO_CHANNEL(a), false, &error_abort);
        zio_channel_set_blocking(ZIO_CHANNEL(b), false, &error_abort);
    }
    void TearDown() override
    {
        // The session ops outlast the test that set them. Without this reset the creation test,
        // which expects failure, would depend on test order.
        zcrypto_tls_session_set_ops(nullptr);
        object_unref(OBJECT(a));
        object_unref(OBJECT(b));
    }

    // Turns the task's outcome into an int: 0 means still pending, 1 success, -1 failure. opaque
    // must point to an int that outlives the handshake.
    static void done_cb(ZIOTask *task, void *opaque)
    {
        auto *r = static_cast<int *>(opaque);
        Error *err = nullptr;
        *r = zio_task_propagate_error(task, &err) ? -1 : 1;
        error_free(err);
    }

    ZIOChannelSocket *a = nullptr;
    ZIOChannelSocket *b = nullptr;
};

TEST_F(ChannelTlsTest, CreationFailsAndLeavesTheMasterAsItWas)
{
    // Taken before both attempts, so a reference to the master that either failure path kept would
    // show up as a higher count.
    uint32_t before = refs(a);
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_tls_new_server(ZIO_CHANNEL(a), nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_EQ(zio_channel_tls_new_client(ZIO_CHANNEL(a), nullptr, "localhost", &err), nullptr);
    EXPECT_EQ(take_error(err), "TLS requires GNUTLS support");
    EXPECT_EQ(refs(a), before);
}

TEST_F(ChannelTlsTest, OnlyTheClientTakesTheShutdownFeature)
{
    zcrypto_tls_session_set_ops(&tls_test::ops);
    ZIOChannelTLS *client = zio_channel_tls_new_client(ZIO_CHANNEL(a), nullptr, "h", &error_abort);
    ZIOChannelTLS *server =
        zio_channel_tls_new_server(ZIO_CHANNEL(b), nullptr, nullptr, &error_abort);
    EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(client), ZIO_FEATURE_SHUTDOWN));
    // Compares the whole mask, so any feature on the server fails the test, not just shutdown.
    EXPECT_EQ(ZIO_CHANNEL(server)->features, 0u);
    object_unref(OBJECT(client));
    object_unref(OBJECT(server));
}

TEST_F(ChannelTlsTest, HandshakeThenPlaintextBothWays)
{
    zcrypto_tls_session_set_ops(&tls_test::ops);
    ZIOChannelTLS *client = zio_channel_tls_new_client(ZIO_CHANNEL(a), nullptr, "h", &error_abort);
    ZIOChannelTLS *server =
        zio_channel_tls_new_server(ZIO_CHANNEL(b), nullptr, nullptr, &error_abort);
    int rc = 0, rs = 0;
    zio_channel_tls_handshake(server, done_cb, &rs, nullptr, nullptr);
    zio_channel_tls_handshake(client, done_cb, &rc, nullptr, nullptr);
    // done_cb stores a non-zero value on failure too, so a failed handshake ends the wait and is
    // caught by the checks below.
    ASSERT_TRUE(run_context_until(nullptr, [&] { return rc && rs; }));
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(rs, 1);

    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(client), "ping", 4, &error_abort), 0);
    // Four of the eight zeroed bytes get overwritten, so buf[4] stays 0 and ends the string for
    // EXPECT_STREQ.
    char buf[8] = {};
    ASSERT_EQ(zio_channel_read_all(ZIO_CHANNEL(server), buf, 4, &error_abort), 0);
    EXPECT_STREQ(buf, "ping");
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(server), "pong", 4, &error_abort), 0);
    ASSERT_EQ(zio_channel_read_all(ZIO_CHANNEL(client), buf, 4, &error_abort), 0);
    EXPECT_STREQ(buf, "pong");
    // Nothing more: the read would block.
    EXPECT_EQ(zio_channel_read(ZIO_CHANNEL(client), buf, 1, nullptr), ZIO_CHANNEL_WOULD_BLOCK);

    // A vector read that blocks after its first element returns what it got.
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(server), "ab", 2, &error_abort), 0);
    char x[2], y[2];
    // Room for four bytes with two pending: x is filled, y finds nothing, and the result is 2
    // rather than would-block.
    struct iovec iov[] = {{x, 2}, {y, 2}};
    EXPECT_EQ(zio_channel_readv(ZIO_CHANNEL(client), iov, 2, &error_abort), 2);
    object_unref(OBJECT(client));
    object_unref(OBJECT(server));
}

TEST_F(ChannelTlsTest, HandshakeWaitsForWhatTheSessionAsks)
{
    zcrypto_tls_session_set_ops(&tls_test::ops);
    // Fill a's send buffer: a is not writable until b drains it.
    char junk[4096] = {};
    size_t filled = 0;
    while (true) {
        ssize_t n = zio_channel_write(ZIO_CHANNEL(a), junk, sizeof(junk), nullptr);
        if (n <= 0) {
            break;
        }
        // Counts the bytes accepted, short writes included, so the drain below knows when b has
        // read them all.
        filled += size_t(n);
    }
    tls_test::next_script() = {ZCRYPTO_TLS_HANDSHAKE_SENDING, ZCRYPTO_TLS_HANDSHAKE_RECVING,
                               ZCRYPTO_TLS_HANDSHAKE_COMPLETE};
    // Completes at the third step; no bytes of its own.
    ZIOChannelTLS *tioc =
        zio_channel_tls_new_server(ZIO_CHANNEL(a), nullptr, nullptr, &error_abort);
    int r = 0;
    zio_channel_tls_handshake(tioc, done_cb, &r, nullptr, nullptr);
    // Waiting for G_IO_OUT on a full socket: nothing happens.
    for (int i = 0; i < 20; i++) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(r, 0);
    // Draining the peer makes room; then the step waits for G_IO_IN.
    size_t drained = 0;
    while (drained < filled) {
        ssize_t n = zio_channel_read(ZIO_CHANNEL(b), junk, sizeof(junk), nullptr);
        if (n <= 0) {
            g_usleep(1000);
            continue;
        }
        drained += size_t(n);
    }
    for (int i = 0; i < 20; i++) {
        g_main_context_iteration(nullptr, FALSE);
    }
    // Still 0 though a is writable again: b has sent nothing yet, so the second step has no input
    // to wake it.
    EXPECT_EQ(r, 0);
    ASSERT_EQ(zio_channel_write(ZIO_CHANNEL(b), "x", 1, &error_abort), 1);
    ASSERT_TRUE(run_context_until(nullptr, [&] { return r != 0; }));
    EXPECT_EQ(r, 1);
    object_unref(OBJECT(tioc));
}

} // namespace
