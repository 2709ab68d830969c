// The NBD server in process: the wire layer's names and error mapping,
// exports (size, registry, removal modes, medium removal) and the
// nbd-server-* commands through the machine-protocol dispatcher.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "block-fixture.h"
#include "page-cache.h"
#include "util/trace-capture.h"
#include "crypto/tls-test-session.h"
#include "block/block-backend.h"
#include "block/nbd.h"
#include "block/named-backend.h"
#include "io/channel-buffer.h"
#include "io/channel-socket.h"
#include "monitor/hmp.h"
#include "sysemu/iothread.h"
#include "take-error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/sockets.h"
#include "zapi-gen/zapi-commands-block.h"
#include "zmp-reply.h"
#include "zom/object-interfaces.h"
#include "zom/object.h"

namespace {

// Codes without a table entry must give a placeholder text and not a null pointer. They include
// gaps between known codes, such as command 5, which a lookup bounded by the highest code alone
// would miss.
TEST(NbdNames, EveryTableGivesItsText)
{
    EXPECT_STREQ(nbd_option_name(NBD_OPT_GO), "go");
    EXPECT_STREQ(nbd_option_name(4), "<unknown>");
    EXPECT_STREQ(nbd_option_name(NBD_OPT_SET_META_CONTEXT), "set meta context");
    EXPECT_STREQ(nbd_reply_name(NBD_REP_ERR_BLOCK_SIZE_REQD), "block size required");
    EXPECT_STREQ(nbd_reply_name(NBD_REP_ERR_BIT | 9), "<unknown>");
    EXPECT_STREQ(nbd_info_name(NBD_INFO_BLOCK_SIZE), "block size");
    EXPECT_STREQ(nbd_info_name(4), "<unknown>");
    EXPECT_STREQ(nbd_command_name(NBD_CMD_WRITE_ZEROES), "write zeroes");
    EXPECT_STREQ(nbd_command_name(5), "<unknown>");
    EXPECT_STREQ(nbd_command_name(8), "<unknown>");
    // The top bit of a chunk type marks an error, so 0x8003 and 3 are both unknown but get
    // different placeholders.
    EXPECT_STREQ(nbd_chunk_type_name(0x8003), "<unknown error>");
    EXPECT_STREQ(nbd_chunk_type_name(3), "<unknown>");
    EXPECT_STREQ(nbd_chunk_type_name(NBD_REPLY_TYPE_ERROR_OFFSET), "error at offset");
    EXPECT_STREQ(nbd_error_name(108), "ESHUTDOWN");
    EXPECT_STREQ(nbd_error_name(7), "<unknown>");
}

TEST(NbdErrno, HostCodesMapByName)
{
    // The wire numbers are fixed by the protocol while the host's may differ, so the host column
    // uses names and the wire column literals. Several host codes share one wire code: EROFS is
    // sent as 1 like EPERM, and codes without a counterpart, such as ENOENT and EBUSY, become 22.
    const struct {
        int host;
        uint32_t wire;
    } rows[] = {{0, 0},       {EPERM, 1},   {EROFS, 1},      {EIO, 5},
                {ENOMEM, 12}, {EINVAL, 22}, {ENOENT, 22},    {EBUSY, 22},
                {EFBIG, 28},  {ENOSPC, 28}, {EOVERFLOW, 75}, {ESHUTDOWN, 108}};
    for (const auto &r : rows) {
        EXPECT_EQ(nbd_errno_from_host(r.host), r.wire) << r.host;
    }
    EXPECT_EQ(nbd_errno_to_host(75), EOVERFLOW);
    EXPECT_EQ(nbd_errno_to_host(108), ESHUTDOWN);
    EXPECT_EQ(nbd_errno_to_host(28), ENOSPC);
    // A wire code outside the table is read as EINVAL.
    EXPECT_EQ(nbd_errno_to_host(99), EINVAL);
}

// The object types, once per process.
void init_types()
{
    // The comma expression makes the module call part of the static's initialisation. The skip
    // test and the server suites can therefore both call this, in whichever order they run.
    static bool once = (module_call_init(MODULE_INIT_ZOM), true);
    (void)once;
}

TEST(NbdSkip, DiscardsInPiecesAndStopsAtTheEnd)
{
    init_types();
    ZIOChannelBuffer *buf = zio_channel_buffer_new(0);
    ZIOChannel *ioc = ZIO_CHANNEL(buf);
    // One byte more than the long skip below takes. After it a single byte is left, so a skip of 2
    // runs into the end and must fail.
    std::string data(100001, 'x');
    ASSERT_EQ(zio_channel_write_all(ioc, data.data(), data.size(), &error_abort), 0);
    // The buffer has one offset for writing and reading. It stands at the end after the write and
    // has to be rewound before anything can be read back.
    buf->offset = 0;
    EXPECT_EQ(nbd_skip_bytes(ioc, 0, &error_abort), 0);
    EXPECT_EQ(buf->offset, 0u);
    EXPECT_EQ(nbd_skip_bytes(ioc, 100000, &error_abort), 0);
    EXPECT_EQ(buf->offset, 100000u);
    Error *err = nullptr;
    EXPECT_EQ(nbd_skip_bytes(ioc, 2, &err), -EIO);
    EXPECT_NE(take_error(err), "");
    object_unref(OBJECT(buf));
}

// Server and test share one thread, so the server makes progress only while pump() runs the main
// loop. The send helpers just put bytes in the socket; read_exact() and reply() pump until the
// answer has come. A plain blocking read on fd_ would hang unless the server has already finished
// or serves from an I/O thread.
class NbdServerTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        init_types();
        BlockTest::SetUpTestSuite();
    }
    void TearDown() override
    {
        // The server goes first, so that its exports are gone before the backends they were made
        // from. Stopping is also accepted when no server runs, which lets every test share this
        // step.
        zmp_nbd_server_stop(nullptr);
        for (BlockBackend *b : backends_) {
            // Takes the name out of the monitor's registry before the reference kept by drive() is
            // dropped.
            monitor_remove_blk(b);
            blk_unref(b);
        }
    }

    // The caller owns the returned reference and must drop it with bdrv_unref().
    BlockNode *null_node(int64_t size = 1 << 20)
    {
        std::string json = "{\"driver\": \"null-co\", \"size\": " + std::to_string(size) + "}";
        return bdrv_open("null-co://", nullptr, opts(json.c_str()), BDRV_O_RDWR, &error_abort);
    }

    BlockBackend *drive(const char *name)
    {
        BlockNode *bs = null_node();
        BlockBackend *blk = named_backend(name, bs);
        // The backend keeps the node from here on, so the local reference is given up and a test
        // handles the drive through its backend or name.
        bdrv_unref(bs);
        backends_.push_back(blk);
        return blk;
    }

    // A connection from a socket pair; the test speaks through fd_.
    void connect_client()
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_ = sv[0];
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[1], &error_abort);
        // A null export makes the server negotiate: the client picks its export by name. The null
        // credentials mean no TLS.
        nbd_client_new(nullptr, sioc, nullptr, nullptr, closed);
        // The server's client holds its own reference to the channel, which thus lives as long as
        // the connection.
        object_unref(OBJECT(sioc));
    }

    // Close callback for the clients made here: it drops the reference that creation gave,
    // whichever way the negotiation ended.
    static void closed(NbdClient *client, bool) { nbd_client_put(client); }

    // Runs the main loop, bounded, until cond holds.
    template <class F> bool pump(F cond)
    {
        zyva_mutex_lock_iothread();
        // At most 10000 rounds with a sleep of 100 microseconds each, so a condition that stays
        // false costs a second or a little more. Tests pass one that is always false to give the
        // server that time to finish its work.
        for (int i = 0; i < 10000 && !cond(); i++) {
            main_loop_wait(true);
            g_usleep(100);
        }
        zyva_mutex_unlock_iothread();
        // The condition is evaluated once more after the loop, so it must bear being called again
        // after it has held.
        return cond();
    }

    void send_go(const char *name)
    {
        // Client flags, option header, name length, name and the count of information requests.
        // The name must fit in 256 bytes, as nothing here checks it.
        uint8_t buf[4 + 16 + 4 + 256 + 2];
        nbd_put32(buf, NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES);
        size_t n = strlen(name);
        nbd_put64(buf + 4, NBD_OPTS_MAGIC);
        nbd_put32(buf + 12, NBD_OPT_GO);
        // The option's length covers the name length field, the name and the request count: 7 for
        // "e", in a message of 27 bytes.
        nbd_put32(buf + 16, uint32_t(4 + n + 2));
        nbd_put32(buf + 20, uint32_t(n));
        memcpy(buf + 24, name, n);
        // No particular information is requested.
        nbd_put16(buf + 24 + n, 0);
        ASSERT_EQ(write(fd_, buf, 26 + n), ssize_t(26 + n));
    }
    // NBD_OPT_GO for name, past the greeting's 18 bytes and the INFO
    // replies to the ACK.
    void go(const char *name)
    {
        send_go(name);
        // The client's bytes may be sent before the greeting is read, but the greeting has to be
        // taken off the stream first or reply() would parse it as a reply header.
        read_exact(18);
        for (;;) {
            auto r = reply();
            if (r.first != NBD_REP_INFO) {
                // A closed connection makes reply() return type 0, which ends the loop here as a
                // failure instead of spinning. The assertion leaves only this helper, so callers
                // wrap it in ASSERT_NO_FATAL_FAILURE.
                ASSERT_EQ(r.first, NBD_REP_ACK);
                return;
            }
        }
    }

    // Reads n bytes from the test's end, running the main loop (bounded)
    // while they are on their way; fewer when the server closed.
    std::string read_exact(size_t n)
    {
        std::string got;
        bool eof = false;
        pump([&] {
            char buf[4096];
            // Starts at -1 so that a round with nothing left to read is not taken for the 0 of an
            // end of stream.
            ssize_t r = -1;
            while (got.size() < n &&
                   (r = recv(fd_, buf, std::min(sizeof(buf), n - got.size()), MSG_DONTWAIT)) > 0) {
                got.append(buf, size_t(r));
            }
            if (r == 0) {
                eof = true;
            }
            return got.size() == n || eof;
        });
        return got;
    }

    void send_bytes(const std::string &b)
    {
        ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size()));
    }

    static std::string option(uint32_t opt, const std::string &data = "")
    {
        // The magic takes 8 bytes, the option 4 and the data length 4. Callers append the data
        // unpadded, so the lengths inside it must agree with this one.
        uint8_t hdr[16];
        nbd_put64(hdr, NBD_OPTS_MAGIC);
        nbd_put32(hdr + 8, opt);
        nbd_put32(hdr + 12, uint32_t(data.size()));
        return std::string(reinterpret_cast<char *>(hdr), 16) + data;
    }

    // The 20-byte header of the next option reply: its type and payload.
    std::pair<uint32_t, std::string> reply()
    {
        std::string h = read_exact(20);
        if (h.size() != 20) {
            // Type 0 matches none of the reply types the tests look for, so a closed connection
            // fails their checks.
            return {0, "closed"};
        }
        auto *p = reinterpret_cast<const uint8_t *>(h.data());
        // The type is at byte 12 and the payload length at byte 16, after the magic and the echoed
        // option. A connection cut inside the payload gives a shorter string.
        return {nbd_get32(p + 12), read_exact(nbd_get32(p + 16))};
    }

    // Holds one reference for each backend made by drive(), released in TearDown().
    std::vector<BlockBackend *> backends_;
    // The test's end of the current connection. The fixture does not close it, so each test does,
    // which is also how the server learns that the client has gone.
    int fd_ = -1;
};

// Adds TLS credentials for both endpoints and an exported drive to the server fixture. "tlss" is
// what the server uses; "tlsc" is there to be refused.
class NbdTlsTest : public NbdServerTest {
protected:
    void SetUp() override
    {
        NbdServerTest::SetUp();
        tls_test::register_creds();
        zcrypto_tls_session_set_ops(&tls_test::ops);
        ASSERT_NE(object_new_with_props(TYPE_TLS_CREDS_TEST, object_get_objects_root(), "tlss",
                                        &error_abort, "endpoint", "server", nullptr),
                  nullptr);
        ASSERT_NE(object_new_with_props(TYPE_TLS_CREDS_TEST, object_get_objects_root(), "tlsc",
                                        &error_abort, "endpoint", "client", nullptr),
                  nullptr);
        drive("d0");
    }
    void TearDown() override
    {
        // The server stops while the session operations and credentials still exist; they are
        // removed once no listener refers to them.
        NbdServerTest::TearDown();
        zcrypto_tls_session_set_ops(nullptr);
        user_creatable_del("tlss", nullptr);
        user_creatable_del("tlsc", nullptr);
    }

    void start_tls_server()
    {
        // Port 0 lets the kernel choose a free one. The connections come from socket pairs
        // instead, but an export can be added by command only while a server is running.
        SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
        nbd_server_start(addr, "tlss", &error_abort);
        zapi_free_SocketAddress(addr);
        zmp_nbd_server_add("d0", true, "e", false, false, &error_abort);
    }

    // A connection with the server's credentials, past the greeting.
    void connect_tls_client()
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_ = sv[0];
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[1], &error_abort);
        // The lookup hands back a borrowed pointer, so there is nothing to release here.
        auto *creds =
            ZCRYPTO_TLS_CREDS(object_resolve_path_component(object_get_objects_root(), "tlss"));
        nbd_client_new(nullptr, sioc, creds, nullptr, closed);
        object_unref(OBJECT(sioc));
        // Unlike send_go(), this sends the client flags by themselves, so the tests can go on with
        // whatever option() builds.
        ASSERT_EQ(read_exact(18).size(), 18u);
        uint8_t flags[4];
        nbd_put32(flags, NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES);
        send_bytes(std::string(reinterpret_cast<char *>(flags), 4));
    }

    // The data of NBD_OPT_GO: a 4-byte name length, the name and a 2-byte count of zero
    // information requests, so "e" gives 7 bytes.
    static std::string go_data(const char *name)
    {
        std::string d(4, '\0');
        nbd_put32(reinterpret_cast<uint8_t *>(d.data()), uint32_t(strlen(name)));
        return d + name + std::string(2, '\0');
    }
};

TEST_F(NbdTlsTest, OptionsBeforeStarttlsNeedTlsThenGoAndReadRunOverIt)
{
    start_tls_server();
    connect_tls_client();
    send_bytes(option(NBD_OPT_GO, go_data("e")));
    auto r = reply();
    EXPECT_EQ(r.first, NBD_REP_ERR_TLS_REQD);
    EXPECT_EQ(r.second, "Option 0x7not permitted before TLS");

    // The test session's handshake: the client speaks first.  Sent at
    // once, since the server waits for it inside the main loop this test
    // runs.
    send_bytes(option(NBD_OPT_STARTTLS) + "C");
    EXPECT_EQ(reply().first, NBD_REP_ACK);
    // The server's half of the handshake follows the acknowledgement. It must be read here or it
    // would shift every later reply by one byte.
    EXPECT_EQ(read_exact(1), "S");

    // The test session passes bytes through unchanged, so the plain helpers keep working on the
    // raw socket after the handshake. The option refused before is now accepted on the same
    // connection.
    send_bytes(option(NBD_OPT_GO, go_data("e")));
    for (;;) {
        r = reply();
        if (r.first != NBD_REP_INFO) {
            break;
        }
    }
    ASSERT_EQ(r.first, NBD_REP_ACK);
    // A request is 28 bytes: magic, flags at 4, type at 6, handle at 8, offset at 16 and length at
    // 24, all big-endian. A write's data would follow directly.
    uint8_t req[28];
    nbd_put32(req, NBD_REQUEST_MAGIC);
    nbd_put16(req + 4, 0);
    nbd_put16(req + 6, NBD_CMD_READ);
    nbd_put64(req + 8, 42);
    nbd_put64(req + 16, 0);
    nbd_put32(req + 24, 512);
    send_bytes(std::string(reinterpret_cast<char *>(req), 28));
    // Structured replies were not negotiated, so the answer is the 16-byte simple header, with the
    // error at 4 and the handle at 8, and then the data.
    std::string simple = read_exact(16);
    ASSERT_EQ(simple.size(), 16u);
    auto *p = reinterpret_cast<const uint8_t *>(simple.data());
    EXPECT_EQ(nbd_get32(p), NBD_SIMPLE_REPLY_MAGIC);
    EXPECT_EQ(nbd_get32(p + 4), 0u);
    EXPECT_EQ(nbd_get64(p + 8), 42u);
    EXPECT_EQ(read_exact(512).size(), 512u);
    close(fd_);
    // Lets the server notice the hang-up and drop its client before TearDown() takes the
    // credentials away.
    pump([] { return false; });
}

TEST_F(NbdTlsTest, ExportNameBeforeStarttlsEndsTheConnection)
{
    start_tls_server();
    connect_tls_client();
    send_bytes(option(NBD_OPT_EXPORT_NAME, "e"));
    // The protocol defines no error reply for this option, so the server can refuse it just by
    // hanging up, and no bytes arrive.
    EXPECT_EQ(read_exact(1), "");
    close(fd_);
}

TEST_F(NbdTlsTest, ClientCredentialsAreRefused)
{
    Error *err = nullptr;
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    nbd_server_start(addr, "tlsc", &err);
    zapi_free_SocketAddress(addr);
    EXPECT_EQ(take_error(err), "Expecting TLS credentials with a server endpoint");
    // No listener may be left behind when the credentials are refused.
    EXPECT_EQ(nbd_server_port(), -1);
}

TEST_F(NbdServerTest, ExplicitSizeIsRoundedDownToSectors)
{
    BlockNode *bs = null_node();
    NbdExport *exp =
        nbd_export_new(bs, 0, 1000, NBD_FLAG_READ_ONLY, nullptr, false, nullptr, &error_abort);
    // 1000 bytes hold one whole sector of 512; the remaining 488 are not exported.
    EXPECT_EQ(exp->size, 512);
    nbd_export_put(exp);
    bdrv_unref(bs);
}

TEST_F(NbdServerTest, ReadOnlyExportAsksNoWritePermission)
{
    BlockNode *bs = null_node();
    NbdExport *exp =
        nbd_export_new(bs, 0, -1, NBD_FLAG_READ_ONLY, nullptr, false, nullptr, &error_abort);
    uint64_t perm, shared;
    blk_get_perm(exp->blk, &perm, &shared);
    EXPECT_EQ(perm, BLK_PERM_CONSISTENT_READ);
    EXPECT_EQ(shared, 0x17u);
    // A size of -1 exports the whole node, here the default 1 MiB of null_node().
    EXPECT_EQ(exp->size, 1 << 20);
    // Naming with none an unnamed export only takes and drops a reference.
    nbd_export_set_name(exp, nullptr);
    // The creator's reference is the one left, so the put below ends the export.
    EXPECT_EQ(exp->refcount, 1);
    nbd_export_put(exp);
    bdrv_unref(bs);
}

TEST_F(NbdServerTest, CommandsRefuseInOrder)
{
    drive("d0");
    // The device exists, so the refusal can only be about the server. The steps below depend on
    // the state left by those before them, and reordering them changes the expected errors.
    EXPECT_TRUE(
        zmp_reply_is("{'execute': 'nbd-server-add', 'arguments': {'device': 'd0'}}",
                     "{'error': {'class': 'GenericError', 'desc': 'NBD server not running'}}"));
    EXPECT_TRUE(zmp_reply_is(
        "{'execute': 'nbd-server-start', 'arguments': {'addr': {'type': 'inet', 'data': "
        "{'host': '127.0.0.1', 'port': '0'}}, 'tls-creds': 'x'}}",
        "{'error': {'class': 'GenericError', 'desc': \"No TLS credentials with id 'x'\"}}"));
    // The failed start must leave nothing half open, or the next start would be told that a server
    // is running.
    EXPECT_EQ(nbd_server_port(), -1);
    EXPECT_TRUE(zmp_reply_is("{'execute': 'nbd-server-start', 'arguments': {'addr': {'type': "
                             "'inet', 'data': {'host': '127.0.0.1', 'port': '0'}}}}",
                             "{'return': {}}"));
    EXPECT_GT(nbd_server_port(), 0);
    EXPECT_TRUE(zmp_reply_is(
        "{'execute': 'nbd-server-start', 'arguments': {'addr': {'type': 'inet', 'data': "
        "{'host': '127.0.0.1', 'port': '0'}}}}",
        "{'error': {'class': 'GenericError', 'desc': 'NBD server already running'}}"));
    EXPECT_TRUE(
        zmp_reply_is("{'execute': 'nbd-server-add', 'arguments': {'device': 'd0', 'name': 'e'}}",
                     "{'return': {}}"));
    EXPECT_TRUE(zmp_reply_is(
        "{'execute': 'nbd-server-add', 'arguments': {'device': 'd0', 'name': 'e'}}",
        "{'error': {'class': 'GenericError', 'desc': \"NBD server already has export named "
        "'e'\"}}"));
    EXPECT_TRUE(
        zmp_reply_is("{'execute': 'nbd-server-remove', 'arguments': {'name': 'f'}}",
                     "{'error': {'class': 'GenericError', 'desc': \"Export 'f' is not found\"}}"));
    EXPECT_TRUE(zmp_reply_is("{'execute': 'nbd-server-remove', 'arguments': {'name': 'e'}}",
                             "{'return': {}}"));
    EXPECT_EQ(nbd_export_find("e"), nullptr);
    EXPECT_TRUE(zmp_reply_is("{'execute': 'nbd-server-stop'}", "{'return': {}}"));
    // Stopping twice is no error; TearDown() relies on this and stops once more.
    EXPECT_TRUE(zmp_reply_is("{'execute': 'nbd-server-stop'}", "{'return': {}}"));
    EXPECT_EQ(nbd_server_port(), -1);
}

TEST_F(NbdServerTest, SafeRemovalRefusesWhileAClientIsBoundHardRemovalFreesTheName)
{
    drive("d0");
    Error *err = nullptr;
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    nbd_server_start(addr, nullptr, &error_abort);
    zapi_free_SocketAddress(addr);
    zmp_nbd_server_add("d0", true, "e", false, false, &error_abort);
    // A borrowed pointer: the test takes no reference and must not follow it after the hard
    // removal below.
    NbdExport *exp = nbd_export_find("e");
    ASSERT_NE(exp, nullptr);

    connect_client();
    send_go("e");
    // The server binds the client when it handles the option, so the removal has to wait for that;
    // without a bound client, safe mode would have nothing to refuse.
    ASSERT_TRUE(pump([&] { return !exp->clients.empty(); }));

    zmp_nbd_server_remove("e", true, NBD_SERVER_REMOVE_MODE_SAFE, &err);
    EXPECT_EQ(take_error(err), "export 'e' still in use");
    // The refusal leaves the export registered and unchanged.
    EXPECT_EQ(nbd_export_find("e"), exp);

    zmp_nbd_server_remove("e", true, NBD_SERVER_REMOVE_MODE_HARD, &error_abort);
    EXPECT_EQ(nbd_export_find("e"), nullptr);
    // The name is free at once.
    zmp_nbd_server_add("d0", true, "e", false, false, &error_abort);
    EXPECT_NE(nbd_export_find("e"), nullptr);
    // The client was shut down: the test's end sees the end of stream
    // after the handshake's bytes.
    char buf[4096];
    ssize_t n;
    // A blocking read will do here without the main loop: the greeting and the option replies are
    // already in the socket, and the shutdown put the end of stream behind them.
    while ((n = read(fd_, buf, sizeof(buf))) > 0) {
    }
    EXPECT_EQ(n, 0);
    close(fd_);
    // Gives the server time to let go of the client that was shut down, before TearDown() stops
    // it.
    pump([] { return false; });
}

TEST_F(NbdServerTest, SeventeenthPipelinedRequestWaitsForASlot)
{
    BlockNode *bs = recording_open("rec0");
    RecordingState *rs = recording_state(bs);
    NbdExport *exp = nbd_export_new(bs, 0, -1, 0, nullptr, false, nullptr, &error_abort);
    nbd_export_set_name(exp, "r");
    // Naming gave the registry its own reference, so the export outlives the creator's.
    // nbd_export_close_all() ends it below.
    nbd_export_put(exp);

    // Made by hand and not by connect_client(), since the server's end is needed below to count
    // its unread bytes.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_ = sv[0];
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[1], &error_abort);
    nbd_client_new(nullptr, sioc, nullptr, nullptr, closed);
    object_unref(OBJECT(sioc));
    ASSERT_NO_FATAL_FAILURE(go("r"));

    // Writes are held from here on, so each one the server starts keeps its request slot until
    // they are released.
    rs->hold_writes = true;
    std::string reqs;
    for (int i = 0; i < 17; i++) {
        uint8_t req[28];
        nbd_put32(req, NBD_REQUEST_MAGIC);
        nbd_put16(req + 4, 0);
        nbd_put16(req + 6, NBD_CMD_WRITE);
        // Every request has its own handle, sector and fill letter: the first writes 'a' at 0, the
        // seventeenth 'q' at 8192. All 17 go out in one write of 9180 bytes.
        nbd_put64(req + 8, uint64_t(i));
        nbd_put64(req + 16, uint64_t(i) * 512);
        nbd_put32(req + 24, 512);
        reqs += std::string(reinterpret_cast<char *>(req), 28) + std::string(512, char('a' + i));
    }
    send_bytes(reqs);
    ASSERT_TRUE(pump([&] { return rs->held.size() == 16; }));
    // The 17th request is still unread in the socket.
    pump([] { return false; });
    int pending = 0;
    ASSERT_EQ(ioctl(sv[1], FIONREAD, &pending), 0);
    // One header and its data, all 540 bytes: without a free slot the server does not read even
    // the header, and the client is held back by the socket.
    EXPECT_EQ(pending, 28 + 512);
    EXPECT_EQ(rs->held.size(), 16u);

    recording_release(bs);
    // A successful write is answered by the 16-byte header alone, so 17 replies make 272 bytes.
    // The last one can come only after a slot has been freed.
    std::string replies = read_exact(17 * 16);
    EXPECT_EQ(replies.size(), 17u * 16);
    EXPECT_EQ(rs->max_writes_running, 16);
    // The first byte of the seventeenth sector shows that the delayed request kept its own data.
    EXPECT_EQ(rs->data[16 * 512], 'a' + 16);
    close(fd_);
    pump([] { return false; });
    nbd_export_close_all();
    bdrv_unref(bs);
}

// null-co and null-aio leave read buffers as they are, and so does a node
// above one: what a read sends is the zeroes of an untouched buffer, never
// the bytes an earlier write of the client carried, whatever buffer the
// server hands the request.
TEST_F(NbdServerTest, AReadTheNodeLeavesUntouchedSendsZeroesNotAnEarlierWrite)
{
    const char *nodes[] = {
        R"({"driver": "null-co", "size": 1048576})",
        R"({"driver": "null-aio", "size": 1048576})",
        R"({"driver": "raw", "file": {"driver": "null-co", "size": 1048576}})",
        R"({"driver": "null-co", "size": 1048576, "read-zeroes": true})",
    };
    // Reads and writes both start at offset 0, so a read covers the very range the client has just
    // filled with 'w'.
    auto request = [](uint16_t type, uint64_t handle, uint32_t len) {
        uint8_t req[28];
        nbd_put32(req, NBD_REQUEST_MAGIC);
        nbd_put16(req + 4, 0);
        nbd_put16(req + 6, type);
        nbd_put64(req + 8, handle);
        nbd_put64(req + 16, 0);
        nbd_put32(req + 24, len);
        return std::string(reinterpret_cast<char *>(req), 28);
    };
    for (const char *json : nodes) {
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts(json), BDRV_O_RDWR, &error_abort);
        NbdExport *exp = nbd_export_new(bs, 0, -1, 0, nullptr, false, nullptr, &error_abort);
        nbd_export_set_name(exp, "n");
        nbd_export_put(exp);
        connect_client();
        // The name "n" can be used for each node in turn because nbd_export_close_all() frees it
        // at the end of the round.
        ASSERT_NO_FATAL_FAILURE(go("n"));
        // Reads as long as, shorter than and longer than the write before
        // them.
        const uint32_t write_len = 8192;
        const uint32_t read_lens[] = {8192, 512, 65536};
        uint64_t handle = 1;
        for (uint32_t read_len : read_lens) {
            send_bytes(request(NBD_CMD_WRITE, handle, write_len) + std::string(write_len, 'w'));
            std::string r = read_exact(16);
            ASSERT_EQ(r.size(), 16u) << json;
            EXPECT_EQ(nbd_get32(reinterpret_cast<const uint8_t *>(r.data()) + 4), 0u) << json;
            handle++;
            send_bytes(request(NBD_CMD_READ, handle, read_len));
            r = read_exact(16 + read_len);
            ASSERT_EQ(r.size(), 16u + read_len) << json;
            EXPECT_EQ(nbd_get32(reinterpret_cast<const uint8_t *>(r.data()) + 4), 0u) << json;
            // Compared as a truth value, so that a failure does not print up to 64 KiB of data.
            EXPECT_TRUE(r.substr(16) == std::string(read_len, '\0'))
                << json << ": read of " << read_len;
            handle++;
        }
        close(fd_);
        pump([] { return false; });
        nbd_export_close_all();
        bdrv_unref(bs);
    }
}

// Moves bs from the I/O thread's context ctx back to the main one, in
// ctx's thread as a node moves; false when that thread did not do it in 30 s.
bool move_home_from(AioContext *ctx, BlockNode *bs)
{
    struct Move {
        BlockNode *bs;
        // Set in the I/O thread and polled in the caller's, hence atomic.
        std::atomic<bool> done{false};
    } move{bs};
    // The callback gets a pointer to move on this stack, so it must not touch it after setting
    // done, which is what lets this function return.
    aio_bh_schedule_oneshot(
        ctx,
        [](void *opaque) {
            auto *m = static_cast<Move *>(opaque);
            AioContext *old = bdrv_get_aio_context(m->bs);
            aio_context_acquire(old);
            bdrv_set_aio_context(m->bs, zyva_get_aio_context());
            // Releases the context that was locked. After the move the node reports the main
            // context, so asking it again here would unlock the wrong one.
            aio_context_release(old);
            m->done = true;
        },
        &move);
    for (int i = 0; i < 30000 && !move.done; i++) {
        // Just sleeps and does not run the main loop, as the work happens in the other thread;
        // 30000 waits of 1 ms make the 30 s.
        g_usleep(1000);
    }
    return move.done;
}

TEST_F(NbdServerTest, MovingTheNodeBetweenContextsLosesNoRequest)
{
    BlockNode *bs = null_node();
    NbdExport *exp = nbd_export_new(bs, 0, -1, 0, nullptr, false, nullptr, &error_abort);
    nbd_export_set_name(exp, "n");
    nbd_export_put(exp);
    connect_client();
    ASSERT_NO_FATAL_FAILURE(go("n"));
    // Builds n reads of 4096 bytes at consecutive offsets, with handles from base upwards. The
    // base tells the two rounds apart.
    auto reads = [](int n, int base) {
        std::string reqs;
        for (int i = 0; i < n; i++) {
            uint8_t req[28];
            nbd_put32(req, NBD_REQUEST_MAGIC);
            nbd_put16(req + 4, 0);
            nbd_put16(req + 6, NBD_CMD_READ);
            nbd_put64(req + 8, uint64_t(base + i));
            nbd_put64(req + 16, uint64_t(i) * 4096);
            nbd_put32(req + 24, 4096);
            reqs += std::string(reinterpret_cast<char *>(req), 28);
        }
        return reqs;
    };
    // Replies of n reads, in any order: their handles.
    auto handles = [](const std::string &bytes, int n) {
        std::set<uint64_t> got;
        // Each good reply takes 16 + 4096 = 4112 bytes, so the i-th starts at i * 4112. Collecting
        // the handles in a set makes a duplicate show up as a missing one.
        for (int i = 0; i < n && bytes.size() >= size_t(i + 1) * (16 + 4096); i++) {
            auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + size_t(i) * (16 + 4096);
            if (nbd_get32(p) == NBD_SIMPLE_REPLY_MAGIC && nbd_get32(p + 4) == 0) {
                got.insert(nbd_get64(p + 8));
            }
        }
        return got;
    };
    IOThread *iothread = iothread_create("nbd-io", &error_abort);
    AioContext *ctx = iothread_get_aio_context(iothread);

    // Requests already sent when the node moves are served in the new
    // context.
    send_bytes(reads(8, 0));
    // The main context's lock is held for the move, which runs in the main thread because that is
    // the node's present home.
    aio_context_acquire(zyva_get_aio_context());
    bdrv_set_aio_context(bs, ctx);
    aio_context_release(zyva_get_aio_context());
    // The export follows its node, and with it the client that is already connected.
    EXPECT_EQ(exp->ctx, ctx);
    // The I/O thread serves these reads, so the test can block in recv() without pumping. The
    // time-out turns a lost request into a failure instead of a hang.
    struct timeval tv = {30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string got;
    char buf[8192];
    while (got.size() < 8 * (16 + 4096)) {
        ssize_t r = recv(fd_, buf, sizeof(buf), 0);
        ASSERT_GT(r, 0);
        got.append(buf, size_t(r));
    }
    EXPECT_EQ(handles(got, 8).size(), 8u);

    // And back, with requests on their way; a node moves in its old
    // context's thread.
    send_bytes(reads(8, 100));
    ASSERT_TRUE(move_home_from(ctx, bs));
    EXPECT_EQ(exp->ctx, zyva_get_aio_context());
    // The export is home again, so the replies need the main loop, which read_exact() runs.
    got = read_exact(8 * (16 + 4096));
    std::set<uint64_t> h = handles(got, 8);
    EXPECT_EQ(h.size(), 8u);
    // The set is ordered, so its lowest member being 100 shows that no reply of the first round
    // turned up late.
    EXPECT_EQ(*h.begin(), 100u);
    close(fd_);
    pump([] { return false; });
    nbd_export_close_all();
    bdrv_unref(bs);
    // Destroyed last, after the node and its export have left the thread's context.
    iothread_destroy(iothread);
}

// A raw file export read as a client reads it, with the export in the main
// loop's context and in an I/O thread's: a read the page cache holds is
// done at once (never through the pool), one it does not hold through the
// pool, and both send the file's bytes; a read past the export's end is
// refused and the connection goes on; a read past the end of a file that
// shrank sends zeroes; a failing read sends the host's error.
TEST_F(NbdServerTest, AFileExportReadsTheFileFromTheCacheOrTheDisk)
{
    constexpr size_t SIZE = 1 << 20;
    char tmpl[] = "/tmp/zyva-nbd-file-XXXXXX";
    int tfd = mkstemp(tmpl);
    ASSERT_GE(tfd, 0);
    std::string image = tmpl;
    std::string bytes(SIZE, '\0');
    for (size_t i = 0; i < SIZE; i++) {
        // Keeps bits 13 to 20 of the product, so the contents vary along the file and data taken
        // from a wrong offset does not compare equal.
        bytes[i] = char((i * 2654435761u) >> 13);
    }
    ASSERT_EQ(write(tfd, bytes.data(), SIZE), ssize_t(SIZE));
    close(tfd);

    auto request = [](uint64_t handle, uint64_t from, uint32_t len) {
        uint8_t req[28];
        nbd_put32(req, NBD_REQUEST_MAGIC);
        nbd_put16(req + 4, 0);
        nbd_put16(req + 6, NBD_CMD_READ);
        nbd_put64(req + 8, handle);
        nbd_put64(req + 16, from);
        nbd_put32(req + 24, len);
        return std::string(reinterpret_cast<char *>(req), 28);
    };
    for (bool in_iothread : {false, true}) {
        SCOPED_TRACE(in_iothread ? "I/O thread" : "main loop");
        // The first round leaves the file 6000 bytes short, so each round restores its size and
        // contents. The write also puts the pages in the page cache, where the first read below
        // expects them.
        ASSERT_EQ(truncate(image.c_str(), SIZE), 0);
        int fd = open(image.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, bytes.data(), SIZE, 0), ssize_t(SIZE));
        close(fd);
        std::string json =
            R"({"driver": "raw", "file": {"driver": "file", "filename": ")" + image + R"("}})";
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts(json.c_str()), 0, &error_abort);
        NbdExport *exp =
            nbd_export_new(bs, 0, -1, NBD_FLAG_READ_ONLY, nullptr, false, nullptr, &error_abort);
        nbd_export_set_name(exp, "f");
        nbd_export_put(exp);
        connect_client();
        // The handshake has to be over before the node moves, because go() waits for its replies
        // by running the main loop.
        ASSERT_NO_FATAL_FAILURE(go("f"));
        IOThread *iothread = nullptr;
        if (in_iothread) {
            iothread = iothread_create("nbd-file-io", &error_abort);
            aio_context_acquire(zyva_get_aio_context());
            bdrv_set_aio_context(bs, iothread_get_aio_context(iothread));
            aio_context_release(zyva_get_aio_context());
            struct timeval tv = {30, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        // An I/O thread answers without the main loop: a blocking read
        // (bounded by the time-out above) takes its replies.
        auto receive = [&](size_t n) {
            if (!in_iothread) {
                return read_exact(n);
            }
            std::string got;
            char buf[8192];
            while (got.size() < n) {
                ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - got.size()), 0);
                if (r <= 0) {
                    break;
                }
                got.append(buf, size_t(r));
            }
            return got;
        };
        // The reply's error code and its data.
        uint64_t handle = 1;
        auto read = [&](uint64_t from, uint32_t len) -> std::pair<uint32_t, std::string> {
            send_bytes(request(handle, from, len));
            std::string h = receive(16);
            EXPECT_EQ(h.size(), 16u);
            if (h.size() != 16) {
                // Stands for no reply at all and differs from the error codes expected below.
                return {~0u, ""};
            }
            auto *p = reinterpret_cast<const uint8_t *>(h.data());
            EXPECT_EQ(nbd_get32(p), NBD_SIMPLE_REPLY_MAGIC);
            EXPECT_EQ(nbd_get64(p + 8), handle);
            handle++;
            uint32_t err = nbd_get32(p + 4);
            // An error reply has no data behind it; waiting for some would stall, and leaving out
            // a good reply's data would put the next header out of step.
            return {err, err ? "" : receive(len)};
        };

        {
            TraceCapture trace({"file_read_cached", "paio_submit"});
            auto r = read(8192, 4096);
            EXPECT_EQ(r.first, 0u);
            EXPECT_TRUE(r.second == bytes.substr(8192, 4096));
            std::string log = trace.stop();
            // The trace must show the whole count coming from the cache; the absence of
            // paio_submit then shows that the pool was not used.
            EXPECT_NE(log.find("count 4096 ret 4096"), std::string::npos) << log;
            EXPECT_EQ(log.find("paio_submit"), std::string::npos) << log;
        }
        // The host's read-ahead may bring the pages back between the check
        // and the read: a few tries, each read checked, until one finds
        // the range out of the cache.
        for (int attempt = 0; attempt < 5; attempt++) {
            ASSERT_TRUE(page_cache_drop(image));
            // Sampled between the drop and the read, to tell a range that was back already from
            // one the read had to fetch.
            bool held = page_cache_holds_any(image, 512 * 1024, 4096);
            TraceCapture trace({"paio_submit"});
            auto r = read(512 * 1024, 4096);
            EXPECT_EQ(r.first, 0u);
            EXPECT_TRUE(r.second == bytes.substr(512 * 1024, 4096));
            std::string log = trace.stop();
            bool pooled = log.find("paio_submit") != std::string::npos;
            // Stops when the pool was used, when the pages were back and nothing can be shown, or
            // at the fifth try. A range that was out of the cache and still did not use the pool
            // is tried again, and fails the test on the last try.
            if (held || pooled || attempt == 4) {
                if (!held) {
                    EXPECT_TRUE(pooled) << log;
                }
                break;
            }
        }
        // Past the export's end: refused, and the connection goes on.
        EXPECT_EQ(read(SIZE - 512, 1024).first, uint32_t(NBD_EINVAL));
        // A correct answer here also shows that the refusal left no stray bytes in the stream.
        EXPECT_EQ(read(0, 4096).second, bytes.substr(0, 4096));
        // Past the end of the file, which shrank after the export began.
        ASSERT_EQ(truncate(image.c_str(), SIZE - 6000), 0);
        // The file now ends 6000 bytes early, so of these 8192 bytes the first 2192 come from it
        // and the rest must be zeroes. The export keeps its old size and does not refuse the
        // range.
        auto r = read(SIZE - 8192, 8192);
        EXPECT_EQ(r.first, 0u);
        EXPECT_TRUE(r.second == bytes.substr(SIZE - 8192, 2192) + std::string(6000, '\0'));
        // The node's descriptor now reads a directory: the host's error.
        int nfd = -1;
        // Looks for the node's descriptor by its link in /proc. The test has closed its own
        // descriptors for the image, so a match belongs to the node.
        for (int i = 3; i < 1024 && nfd < 0; i++) {
            char link[64], target[4096];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", i);
            ssize_t n = readlink(link, target, sizeof(target) - 1);
            // readlink() does not terminate the string, so the target is built from the returned
            // length.
            if (n > 0 && image == std::string(target, size_t(n))) {
                nfd = i;
            }
        }
        ASSERT_GE(nfd, 0);
        int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
        // dup2() replaces the file behind the same number, so the node goes on using its
        // descriptor and reading from it now gives EISDIR.
        ASSERT_GE(dup2(dir, nfd), 0);
        close(dir);
        EXPECT_EQ(read(4096, 4096).first, nbd_errno_from_host(EISDIR));

        if (iothread) {
            // Back home before the export goes, as a device's node would.
            ASSERT_TRUE(move_home_from(iothread_get_aio_context(iothread), bs));
        }
        close(fd_);
        pump([] { return false; });
        nbd_export_close_all();
        bdrv_unref(bs);
        // The thread may go only after the node is closed; the main loop round has none to
        // destroy.
        if (iothread) {
            iothread_destroy(iothread);
        }
    }
    unlink(image.c_str());
}

TEST_F(NbdServerTest, AMetaContextChosenForOneExportDoesNotApplyToAnother)
{
    drive("d0");
    drive("d1");
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    nbd_server_start(addr, nullptr, &error_abort);
    zapi_free_SocketAddress(addr);
    zmp_nbd_server_add("d0", true, "a", false, false, &error_abort);
    zmp_nbd_server_add("d1", true, "b", false, false, &error_abort);

    auto name = [](const char *n) {
        std::string d(4, '\0');
        // A 4-byte length and the name, the form in which both options below carry an export name.
        nbd_put32(reinterpret_cast<uint8_t *>(d.data()), uint32_t(strlen(n)));
        return d + n;
    };
    auto status = [&](uint64_t handle) {
        uint8_t req[28];
        nbd_put32(req, NBD_REQUEST_MAGIC);
        nbd_put16(req + 4, 0);
        nbd_put16(req + 6, NBD_CMD_BLOCK_STATUS);
        nbd_put64(req + 8, handle);
        nbd_put64(req + 16, 0);
        nbd_put32(req + 24, 4096);
        send_bytes(std::string(reinterpret_cast<char *>(req), 28));
        // A chunk header is 20 bytes, with the type at 6 and the payload length at 16. The result
        // pairs the type with the payload.
        std::string h = read_exact(20);
        auto *p = reinterpret_cast<const uint8_t *>(h.data());
        return std::make_pair(nbd_get16(p + 6), read_exact(nbd_get32(p + 16)));
    };
    // Both rounds choose the context for "a" and differ only in the export they then open, so the
    // second must lose the choice.
    for (const char *bind : {"a", "b"}) {
        connect_client();
        read_exact(18);
        uint8_t flags[4];
        nbd_put32(flags, NBD_FLAG_C_FIXED_NEWSTYLE | NBD_FLAG_C_NO_ZEROES);
        send_bytes(std::string(reinterpret_cast<char *>(flags), 4));
        // Has to come before the context is chosen, since block status is sent in structured
        // chunks.
        send_bytes(option(NBD_OPT_STRUCTURED_REPLY));
        ASSERT_EQ(reply().first, NBD_REP_ACK);
        std::string q = "base:allocation";
        std::string count(4, '\0'), qlen(4, '\0');
        nbd_put32(reinterpret_cast<uint8_t *>(count.data()), 1);
        nbd_put32(reinterpret_cast<uint8_t *>(qlen.data()), uint32_t(q.size()));
        // The name, the number of queries, and one query with its length: 5 + 4 + 4 + 15 = 28
        // bytes of data.
        send_bytes(option(NBD_OPT_SET_META_CONTEXT, name("a") + count + qlen + q));
        auto r = reply();
        ASSERT_EQ(r.first, NBD_REP_META_CONTEXT);
        ASSERT_EQ(reply().first, NBD_REP_ACK);
        send_bytes(option(NBD_OPT_GO, name(bind) + std::string(2, '\0')));
        for (;;) {
            r = reply();
            if (r.first != NBD_REP_INFO) {
                ASSERT_EQ(r.first, NBD_REP_ACK);
                break;
            }
        }
        auto st = status(1);
        if (!strcmp(bind, "a")) {
            EXPECT_EQ(st.first, NBD_REPLY_TYPE_BLOCK_STATUS);
            // The context id takes 4 bytes and one extent 8, a length and its flags. The single
            // extent covers all 4096 bytes asked for.
            ASSERT_EQ(st.second.size(), 12u);
            EXPECT_EQ(nbd_get32(reinterpret_cast<const uint8_t *>(st.second.data()) + 4), 4096u);
        } else {
            EXPECT_EQ(st.first, NBD_REPLY_TYPE_ERROR);
            // The text starts after a 4-byte error code and a 2-byte message length.
            EXPECT_EQ(st.second.substr(6), "CMD_BLOCK_STATUS not negotiated");
        }
        close(fd_);
        pump([] { return false; });
    }
}

TEST_F(NbdServerTest, AConnectionBoundAtCreationGetsTheOldStyleGreeting)
{
    BlockNode *bs = null_node();
    NbdExport *exp =
        nbd_export_new(bs, 0, -1, NBD_FLAG_READ_ONLY, nullptr, false, nullptr, &error_abort);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_ = sv[0];
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[1], &error_abort);
    // Passing an export binds the client at once. There is no option phase: size and flags come in
    // the greeting and the client sends nothing first.
    nbd_client_new(exp, sioc, nullptr, nullptr, closed);
    object_unref(OBJECT(sioc));
    std::string g = read_exact(NBD_OLDSTYLE_GREETING_SIZE);
    ASSERT_EQ(g.size(), size_t(NBD_OLDSTYLE_GREETING_SIZE));
    auto *p = reinterpret_cast<const uint8_t *>(g.data());
    EXPECT_EQ(g.substr(0, 8), "NBDMAGIC");
    EXPECT_EQ(nbd_get64(p + 8), NBD_CLIENT_MAGIC);
    EXPECT_EQ(nbd_get64(p + 16), 1u << 20);
    EXPECT_EQ(nbd_get32(p + 24), 0x6Du | NBD_FLAG_READ_ONLY);
    // The first 28 bytes are two magics of 8, the size of 8 and flags of 4; the rest of the 152 is
    // zero padding.
    EXPECT_EQ(g.substr(28), std::string(124, '\0'));
    EXPECT_EQ(exp->clients.size(), 1u);
    close(fd_);
    // The client must be off the export's list before the test gives up its own reference.
    pump([&] { return exp->clients.empty(); });
    EXPECT_TRUE(exp->clients.empty());
    nbd_export_put(exp);
    bdrv_unref(bs);
}

TEST_F(NbdServerTest, HumanMonitorRowsCallTheCommands)
{
    drive("d0");
    // Looks up the table row and calls its handler directly with a null monitor. The arguments
    // belong to this lambda, which frees them after the call.
    auto run = [](const char *name, const char *json) {
        const HmpCommand *cmd = hmp_find_command(name);
        ASSERT_NE(cmd, nullptr);
        ASSERT_NE(cmd->cmd, nullptr) << name;
        ZDict *args = zobject_to<ZDict>(zobject_from_json(json, &error_abort));
        cmd->cmd(nullptr, args);
        zobject_unref(args);
    };
    run("nbd_server_start", "{'uri': '127.0.0.1:0'}");
    EXPECT_GT(nbd_server_port(), 0);
    run("nbd_server_add", "{'device': 'd0', 'name': 'e', 'writable': true}");
    NbdExport *exp = nbd_export_find("e");
    ASSERT_NE(exp, nullptr);
    // The writable argument is what keeps the read-only flag off; the export made by 'all' below
    // gets it.
    EXPECT_EQ(exp->nbdflags, 0);
    run("nbd_server_remove", "{'name': 'e', 'force': true}");
    EXPECT_EQ(nbd_export_find("e"), nullptr);
    run("nbd_server_stop", "{}");
    EXPECT_EQ(nbd_server_port(), -1);
    // -a exports every drive with a medium under its own name.
    run("nbd_server_start", "{'uri': '127.0.0.1:0', 'all': true}");
    EXPECT_NE(nbd_export_find("d0"), nullptr);
    EXPECT_EQ(nbd_export_find("d0")->nbdflags, NBD_FLAG_READ_ONLY);
}

// A port past the last is refused before the resolver, which would wrap it
// to another port and listen there.
TEST_F(NbdServerTest, APortPastTheLastIsRefused)
{
    // 65536 is the first number past the last port and would wrap to 0, which means any free port;
    // 99999 would wrap to 34463.
    for (const char *uri : {"127.0.0.1:99999", "127.0.0.1:65536"}) {
        SCOPED_TRACE(uri);
        Error *err = nullptr;
        SocketAddress *addr = socket_parse(uri, &error_abort);
        nbd_server_start(addr, nullptr, &err);
        zapi_free_SocketAddress(addr);
        // The address and its colon take 10 characters, so uri + 10 is the port as it was written.
        EXPECT_EQ(take_error(err), std::string("port ") + (uri + 10) + " out of range");
        EXPECT_EQ(nbd_server_port(), -1);
    }
}

TEST_F(NbdServerTest, MediumRemovalClosesTheExport)
{
    BlockBackend *blk = drive("d0");
    SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
    nbd_server_start(addr, nullptr, &error_abort);
    zapi_free_SocketAddress(addr);
    // Without a name the export takes the device's, so it is found as "d0".
    zmp_nbd_server_add("d0", false, nullptr, true, true, &error_abort);
    NbdExport *exp = nbd_export_find("d0");
    ASSERT_NE(exp, nullptr);
    EXPECT_EQ(exp->nbdflags, 0);
    // The export closes as a side effect of this call, so exp must not be used afterwards; the
    // check goes by name.
    blk_remove_bs(blk);
    EXPECT_EQ(nbd_export_find("d0"), nullptr);
}

} // namespace
