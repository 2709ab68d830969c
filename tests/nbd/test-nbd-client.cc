// The client library against other servers: nbdkit over a socket pair in
// each mode it offers, and a small python server for the fallbacks.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "block/nbd.h"
#include "crypto/tls-test-session.h"
#include "io/channel-tls.h"
#include "io/channel-socket.h"
#include "io/channel.h"
#include "take-error.h"
#include "util/module.h"
#include "util/sockets.h"
#include "zapi-gen/zapi-types-sockets.h"
#include "zom/object-interfaces.h"
#include "zom/object.h"

namespace {

// Each test gets its channel into ioc_ and, where a server is started, its process into pid_, by
// spawn() or by hand. It then negotiates on ioc_, and read_works() checks that requests flow
// afterwards. TearDown() works from those two fields alone, so it also cleans up after an
// assertion that ended the test half way.
class NbdClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { module_call_init(MODULE_INIT_ZOM); }
    void TearDown() override
    {
        if (ioc_) {
            object_unref(OBJECT(ioc_));
        }
        if (pid_ > 0) {
            // The child may have exited already. Its pid stays reserved until waitpid() reaps it,
            // so the signal cannot reach some other process.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Runs argv with one end of a socket pair as its standard input and
    // output; the test's channel is the other end.
    void spawn(std::vector<const char *> argv)
    {
        int sv[2];
        // Close-on-exec keeps the two original descriptors out of the server program. The copies
        // dup2() makes at 0 and 1 do not inherit the flag, so the server holds nothing but its own
        // end and sees end of file when the test closes.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // execvp() needs a null-terminated array. argv was taken by value, so callers pass just
        // the words.
        argv.push_back(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            execvp(argv[0], const_cast<char **>(argv.data()));
            // _exit() skips the exit handlers and the stdio buffers copied from the test process.
            // The test then sees a failed exec as a closed connection.
            _exit(127);
        }
        // With this copy left open, a read after the server's death would wait forever instead of
        // reporting end of file.
        close(sv[1]);
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[0], &error_abort);
        ioc_ = ZIO_CHANNEL(sioc);
    }

    // Sends one 512-byte read and takes its reply in the form that info says was agreed, so info
    // must be the one filled in by the negotiation on ioc_. The data is consumed but not compared.
    void read_works(const NbdExportInfo &info)
    {
        NbdRequest req;
        req.handle = 7;
        req.from = 4096;
        req.len = 512;
        req.type = NBD_CMD_READ;
        ASSERT_EQ(nbd_send_request(ioc_, &req), 0);
        NbdReply reply;
        // The message streamed into an assertion is evaluated when the assertion fails, so
        // take_error() runs there with the error set.
        Error *err = nullptr;
        ASSERT_EQ(nbd_receive_reply(ioc_, &reply, &err), 1) << take_error(err);
        EXPECT_EQ(reply.handle, 7u);
        char buf[512];
        if (info.structured_reply) {
            EXPECT_EQ(reply.magic, NBD_STRUCTURED_REPLY_MAGIC);
            // One chunk has to complete the reply, since no second one is read.
            EXPECT_EQ(reply.flags & NBD_REPLY_FLAG_DONE, NBD_REPLY_FLAG_DONE);
            // The payload is sized from the chunk header: a data chunk carries an offset before
            // its 512 bytes, so a fixed 512 would leave bytes in the stream.
            std::vector<char> payload(reply.length);
            ASSERT_EQ(zio_channel_read_all(ioc_, payload.data(), payload.size(), nullptr), 0);
        } else {
            EXPECT_EQ(reply.magic, NBD_SIMPLE_REPLY_MAGIC);
            EXPECT_EQ(reply.error, 0u);
            ASSERT_EQ(zio_channel_read_all(ioc_, buf, sizeof(buf), nullptr), 0);
        }
    }

    // TearDown() signals positive values alone, as kill(-1) would go to every process the user may
    // signal.
    pid_t pid_ = -1;
    // Owned reference, dropped in TearDown(); null until a server is connected.
    ZIOChannel *ioc_ = nullptr;
};

TEST_F(NbdClientTest, ALongExportNameIsSentWholeAndOnePastTheProtocolLimitIsRefused)
{
    // With -s nbdkit serves a single connection on its standard input and output, and
    // --exit-with-parent ends it if the test process dies before TearDown().
    spawn({"nbdkit", "-s", "--exit-with-parent", "memory", "64M"});
    const std::string longer(300, 'n');
    NbdExportInfo info;
    info.structured_reply = true;
    info.base_allocation = true;
    Error *err = nullptr;
    ASSERT_EQ(nbd_receive_negotiate(ioc_, longer.c_str(), nullptr, nullptr, nullptr, &info, &err),
              0)
        << take_error(err);
    EXPECT_EQ(info.size, 64u << 20);
    read_works(info);

    // The connection is past its handshake by now and the server will send no second greeting. The
    // refusal must therefore come from the length check, before the client waits for input.
    const std::string too_long(NBD_MAX_STRING_SIZE + 1, 'n');
    NbdExportInfo other;
    EXPECT_EQ(
        nbd_receive_negotiate(ioc_, too_long.c_str(), nullptr, nullptr, nullptr, &other, &err),
        -EINVAL);
    EXPECT_EQ(take_error(err), "export name too long to send to server");
}

TEST_F(NbdClientTest, GoWithStructuredRepliesAndBaseAllocation)
{
    spawn({"nbdkit", "-s", "--exit-with-parent", "memory", "64M"});
    NbdExportInfo info;
    info.request_sizes = true;
    info.structured_reply = true;
    info.base_allocation = true;
    Error *err = nullptr;
    ASSERT_EQ(nbd_receive_negotiate(ioc_, nullptr, nullptr, nullptr, nullptr, &info, &err), 0)
        << take_error(err);
    EXPECT_EQ(info.size, 64u << 20);
    EXPECT_TRUE(info.structured_reply);
    EXPECT_TRUE(info.base_allocation);
    EXPECT_TRUE(info.flags & NBD_FLAG_HAS_FLAGS);
    read_works(info);
}

TEST_F(NbdClientTest, WithoutStructuredReplies)
{
    spawn({"nbdkit", "-s", "--exit-with-parent", "--no-sr", "memory", "64M"});
    NbdExportInfo info;
    // Both fields are requests on the way in and results on the way out: they enter true and come
    // back false from a server that lacks the feature.
    info.structured_reply = true;
    info.base_allocation = true;
    Error *err = nullptr;
    ASSERT_EQ(nbd_receive_negotiate(ioc_, nullptr, nullptr, nullptr, nullptr, &info, &err), 0)
        << take_error(err);
    EXPECT_FALSE(info.structured_reply);
    // Block status arrives in structured chunks, so the context cannot be had without structured
    // replies.
    EXPECT_FALSE(info.base_allocation);
    EXPECT_EQ(info.size, 64u << 20);
    read_works(info);
}

TEST_F(NbdClientTest, OldStyle)
{
    spawn({"nbdkit", "-s", "--exit-with-parent", "-o", "memory", "64M"});
    NbdExportInfo info;
    Error *err = nullptr;
    ASSERT_EQ(nbd_receive_negotiate(ioc_, nullptr, nullptr, nullptr, nullptr, &info, &err), 0)
        << take_error(err);
    EXPECT_EQ(info.size, 64u << 20);
    EXPECT_TRUE(info.flags & NBD_FLAG_HAS_FLAGS);
    read_works(info);
}

TEST_F(NbdClientTest, OldStyleRefusesExportNames)
{
    spawn({"nbdkit", "-s", "--exit-with-parent", "-o", "memory", "64M"});
    NbdExportInfo info;
    Error *err = nullptr;
    // An old-style greeting leaves no room for a name. A null name passes, as in the test above,
    // while "x" is refused.
    EXPECT_EQ(nbd_receive_negotiate(ioc_, "x", nullptr, nullptr, nullptr, &info, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Server does not support export names");
}

TEST_F(NbdClientTest, GoUnsupportedFallsBackToListAndExportName)
{
    spawn({"/usr/bin/python3", NBD_FAKE_SERVER, "unsup-go"});
    NbdExportInfo info;
    info.structured_reply = true;
    Error *err = nullptr;
    ASSERT_EQ(nbd_receive_negotiate(ioc_, nullptr, nullptr, nullptr, nullptr, &info, &err), 0)
        << take_error(err);
    EXPECT_EQ(info.size, 1u << 20);
    EXPECT_EQ(info.flags, 3);
    EXPECT_FALSE(info.structured_reply);
}

TEST_F(NbdClientTest, FirstByteZeroIsAClosedConnection)
{
    spawn({"/usr/bin/python3", NBD_FAKE_SERVER, "zero"});
    NbdExportInfo info;
    Error *err = nullptr;
    EXPECT_EQ(nbd_receive_negotiate(ioc_, nullptr, nullptr, nullptr, nullptr, &info, &err),
              -EINVAL);
    EXPECT_EQ(take_error(err), "Server connection closed unexpectedly");
}

// The server is reached over TCP, so the test fills in pid_ and ioc_ itself and TearDown() works
// as it does after spawn().
TEST_F(NbdClientTest, AgainstThisServer)
{
    char tmpl[] = "/tmp/zyva-nbd-client-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string img = dir + "/raw.img";
    FILE *f = fopen(img.c_str(), "w");
    // Extending the empty file gives a sparse 1 MiB image that reads as zeroes.
    ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
    fclose(f);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        dup2(out[1], 1);
        execl(BLK_TOOL, BLK_TOOL, "serve", "--name", "e", "-f", "raw", img.c_str(), nullptr);
        _exit(127);
    }
    // With the parent's write end closed, fscanf() gets end of file if the child fails, rather
    // than blocking.
    close(out[1]);
    FILE *in = fdopen(out[0], "r");
    int port = -1;
    // Waiting for this line also keeps the test from connecting before the server has announced
    // its port.
    ASSERT_EQ(fscanf(in, "port %d", &port), 1);
    fclose(in);

    ZIOChannelSocket *sioc = zio_channel_socket_new();
    SocketAddress *addr = socket_parse(("127.0.0.1:" + std::to_string(port)).c_str(), &error_abort);
    ASSERT_EQ(zio_channel_socket_connect_sync(sioc, addr, &error_abort), 0);
    zapi_free_SocketAddress(addr);
    ioc_ = ZIO_CHANNEL(sioc);

    NbdExportInfo info;
    info.request_sizes = true;
    info.structured_reply = true;
    info.base_allocation = true;
    Error *err = nullptr;
    ASSERT_EQ(nbd_receive_negotiate(ioc_, "e", nullptr, nullptr, nullptr, &info, &err), 0)
        << take_error(err);
    EXPECT_EQ(info.size, 1u << 20);
    EXPECT_EQ(info.flags, 0x6D | NBD_FLAG_READ_ONLY | NBD_FLAG_SEND_DF);
    EXPECT_EQ(info.min_block, 512u);
    EXPECT_EQ(info.opt_block, 4096u);
    EXPECT_EQ(info.max_block, 33554432u);
    EXPECT_TRUE(info.base_allocation);
    EXPECT_EQ(info.context_id, 0u);
    read_works(info);
    system(("rm -rf " + dir).c_str());
}

TEST_F(NbdClientTest, StarttlsHandsBackTheTlsChannel)
{
    tls_test::register_creds();
    // The session operations are process-wide, so they are set back to null at the end for the
    // tests that follow.
    zcrypto_tls_session_set_ops(&tls_test::ops);
    Object *creds = object_new_with_props(TYPE_TLS_CREDS_TEST, object_get_objects_root(), "tlsc",
                                          &error_abort, "endpoint", "client", nullptr);
    spawn({"/usr/bin/python3", NBD_FAKE_SERVER, "tls"});
    NbdExportInfo info;
    ZIOChannel *tioc = nullptr;
    Error *err = nullptr;
    EXPECT_EQ(nbd_receive_negotiate(ioc_, nullptr, ZCRYPTO_TLS_CREDS(creds), nullptr, nullptr,
                                    &info, &err),
              -EINVAL);
    EXPECT_EQ(take_error(err), "Output I/O channel required for TLS");
    // The same connection is used again and its greeting is still there to be read, so the refused
    // call above must have consumed nothing.
    ASSERT_EQ(nbd_receive_negotiate(ioc_, nullptr, ZCRYPTO_TLS_CREDS(creds), "localhost", &tioc,
                                    &info, &err),
              0)
        << take_error(err);
    ASSERT_NE(tioc, nullptr);
    EXPECT_NE(object_dynamic_cast(OBJECT(tioc), TYPE_ZIO_CHANNEL_TLS), nullptr);
    EXPECT_EQ(info.size, 2u << 20);
    // tioc is a reference of the test's own, separate from ioc_, and goes before the operations
    // and credentials it was set up with.
    object_unref(OBJECT(tioc));
    zcrypto_tls_session_set_ops(nullptr);
    user_creatable_del("tlsc", nullptr);
}

TEST_F(NbdClientTest, KernelDeviceIsUnsupported)
{
    Error *err = nullptr;
    NbdExportInfo info;
    EXPECT_EQ(nbd_init(-1, nullptr, &info, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "nbd_init is only supported on Linux");
    EXPECT_EQ(nbd_client(-1), -ENOTSUP);
    EXPECT_EQ(nbd_disconnect(-1), -ENOTSUP);
}

} // namespace
