// The websocket channel against outside clients on 127.0.0.1: curl for the
// upgrade handshake and its refusals, python3-websockets for frames, pings,
// the close of a text frame and a flood to a reader that never reads.
#include "util/osdep.h"

#include "io-test.h"
#include "io/channel-websock.h"
#include "loopback-socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>

namespace {

// Accepts one client at a time on a loopback port, runs the handshake and
// then echoes (or, with `reading` off, never reads).
struct Harness {
    int lfd = -1;
    uint16_t port = 0;
    bool reading = true;
    ZIOChannelWebsock *ws = nullptr;
    // Reset to 0 for each accepted client, and poll() acts on ws only once it is nonzero. The
    // value outlives drop(), so a test can still read -1 after the refused channel is gone.
    int handshake = 0; // 1 done, -1 refused
    std::string handshake_error;

    Harness()
    {
        lfd = loopback_listen(&port);
        // Lets accept4() in poll() return -1 at once when no client waits; blocking there would
        // also stall the main context that run() drives.
        fcntl(lfd, F_SETFL, O_NONBLOCK);
    }
    ~Harness()
    {
        drop();
        close(lfd);
    }
    void drop()
    {
        if (ws) {
            // Closing comes before the reference is given up. The null pointer afterwards makes a
            // repeated call harmless, as when the destructor follows a drop made by poll().
            zio_channel_close(ZIO_CHANNEL(ws), nullptr);
            object_unref(OBJECT(ws));
            ws = nullptr;
        }
    }

    // Completion callback of the handshake task, with the Harness as its opaque. A failed
    // handshake leaves its message in handshake_error for the test to compare.
    static void done(ZIOTask *task, void *opaque)
    {
        auto *h = static_cast<Harness *>(opaque);
        Error *err = nullptr;
        if (zio_task_propagate_error(task, &err)) {
            h->handshake = -1;
            h->handshake_error = take_error(err);
            return;
        }
        h->handshake = 1;
    }

    // One pass: accept a waiting client, echo what the channel has.
    void poll()
    {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // A new client replaces the one before it. The old result is cleared before the new
            // handshake starts, or a leftover -1 would drop the new channel and a leftover 1 would
            // read from it too early.
            drop();
            handshake = 0;
            ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fd, &error_abort);
            zio_channel_set_blocking(ZIO_CHANNEL(sioc), false, &error_abort);
            ws = zio_channel_websock_new_server(ZIO_CHANNEL(sioc));
            // The harness gives up its own reference to the socket channel and from here on
            // reaches it only through ws.
            object_unref(OBJECT(sioc));
            zio_channel_websock_handshake(ws, done, this, nullptr);
        }
        // A refused client has had its reply: the end of the stream follows.
        if (ws && handshake == -1) {
            drop();
        }
        if (ws && handshake == 1) {
            // Keeps the flush watch armed, as a user's watch would.
            g_source_unref(zio_channel_create_watch(ZIO_CHANNEL(ws), G_IO_IN));
            // With reading off the decoded bytes stay inside the channel, which is what the flood
            // test measures.
            if (reading) {
                char buf[16384];
                ssize_t n = zio_channel_read(ZIO_CHANNEL(ws), buf, sizeof(buf), nullptr);
                // Would-block, end of stream and errors all give no bytes to echo, so the pass
                // just ends and the next one tries again.
                if (n > 0) {
                    zio_channel_write_all(ZIO_CHANNEL(ws), buf, size_t(n), nullptr);
                }
            }
        }
    }

    // Runs cmd (with $PORT set) while serving; its standard output.
    std::string run(const std::string &cmd)
    {
        // Exporting the port serves both kinds of client: the shell expands $PORT in the command,
        // and a Python script finds it in os.environ.
        std::string line = "export PORT=" + std::to_string(port) + "; " + cmd;
        int out[2];
        // Both pipe ends close by themselves at exec. The copy that dup2() makes on descriptor 1
        // does not carry the flag, so the shell keeps just its standard output.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
            // Reached only if execl() fails. _exit() leaves without running the exit handlers or
            // flushing the stdio buffers copied from the test process.
            _exit(127);
        }
        close(out[1]);
        // The drain loop below must stop at an empty pipe. A blocking read would wait for a client
        // that is itself waiting for poll() to serve it.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        std::string got;
        int status = 0;
        // Each pass sleeps a millisecond, so a client that never exits ends the loop after at
        // least 30 seconds, with whatever output it gave so far.
        for (int i = 0; i < 30000; i++) {
            poll();
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            char buf[4096];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof(buf))) > 0) {
                got.append(buf, size_t(n));
            }
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The client may have written between the last drain and its exit, so the pipe is
                // emptied once more before the loop ends.
                while ((n = read(out[0], buf, sizeof(buf))) > 0) {
                    got.append(buf, size_t(n));
                }
                break;
            }
            g_usleep(1000);
        }
        close(out[0]);
        return got;
    }
};

bool have(const char *check)
{
    return system(check) == 0;
}

// Builds a command for run(), whose shell expands $PORT. Carriage returns are stripped and the
// Date header is removed because it changes from run to run; -m 10 bounds a server that does not
// answer.
std::string curl(const std::string &path, const std::string &headers)
{
    return "curl -s -i -m 10 " + headers + " http://127.0.0.1:$PORT" + path +
           " | tr -d '\\r' | grep -v '^Date:'";
}

// The values ask for tolerant parsing: Upgrade is the second item of a list, WebSocket is in mixed
// case, and binary comes after a protocol that the reply does not pick.
const char kUpgradeHeaders[] =
    "-H 'Connection: keep-alive, Upgrade' -H 'Upgrade: WebSocket' "
    "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 13' "
    "-H 'Sec-WebSocket-Protocol: chat, binary'";

class ChannelWebsockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have("command -v curl >/dev/null")) {
            GTEST_SKIP() << "curl is not installed";
        }
    }
};

TEST_F(ChannelWebsockTest, Rfc6455SampleKeyIsAccepted)
{
    Harness h;
    // curl waits for the body of a 101 reply; the time limit ends it.
    std::string out = h.run("curl -s -i -m 2 " + std::string(kUpgradeHeaders) +
                            " http://127.0.0.1:$PORT/ | tr -d '\\r' | grep -v '^Date:'");
    // RFC 6455 pairs this accept value with the sample key, so the hash is checked against an
    // outside reference. Comparing the whole text also fixes the header order and that binary
    // alone is chosen.
    EXPECT_EQ(out, "HTTP/1.1 101 Switching Protocols\n"
                   "Server: ZYVA VNC\n"
                   "Upgrade: websocket\n"
                   "Connection: Upgrade\n"
                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n"
                   "Sec-WebSocket-Protocol: binary\n"
                   "\n");
    EXPECT_EQ(h.handshake, 1);
}

TEST_F(ChannelWebsockTest, RefusalsAreAnsweredBeforeTheTaskFails)
{
    // Each case pairs the status the client sees with the error the task reports. The last one
    // bypasses curl to send 16 + 3 + 4096 = 4115 bytes without a blank line, which passes the
    // 4096-byte limit before the headers end.
    const struct {
        std::string cmd;
        std::string status;
        std::string error;
    } cases[] = {
        {curl("/x", kUpgradeHeaders), "HTTP/1.1 404 Not Found", "Unexpected HTTP path /x"},
        {curl("/", "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                   "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
                   "-H 'Sec-WebSocket-Version: 13'"),
         "HTTP/1.1 400 Bad Request", "Missing websocket protocol header data"},
        {curl("/", "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
                   "-H 'Sec-WebSocket-Key: short' -H 'Sec-WebSocket-Version: 13' "
                   "-H 'Sec-WebSocket-Protocol: binary'"),
         "HTTP/1.1 400 Bad Request", "Key length '5' was not as expected '24'"},
        {"/usr/bin/python3 -c \"import socket,os;"
         "s=socket.create_connection(('127.0.0.1',int(os.environ['PORT'])));"
         "s.sendall(b'GET / HTTP/1.1\\r\\nX: '+b'a'*4096);"
         "print(s.recv(4096).decode().splitlines()[0])\"",
         "HTTP/1.1 413 Request Entity Too Large", "End of headers not found in first 4096 bytes"},
    };
    for (const auto &c : cases) {
        // A fresh harness per case, so a -1 or an error text cannot be left over from the case
        // before.
        Harness h;
        std::string out = h.run(c.cmd);
        EXPECT_NE(out.find(c.status), std::string::npos) << out;
        EXPECT_EQ(h.handshake, -1) << c.status;
        EXPECT_EQ(h.handshake_error, c.error);
    }
}

class ChannelWebsockPythonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tries the import with the same interpreter path that client() runs; a package installed
        // for another Python would not help.
        if (!have("/usr/bin/python3 -c 'import websockets' 2>/dev/null")) {
            GTEST_SKIP() << "python3-websockets is not installed";
        }
    }
    static std::string client(const char *scenario)
    {
        return std::string("/usr/bin/python3 ") + WEBSOCK_CLIENT + " $PORT " + scenario;
    }
};

TEST_F(ChannelWebsockPythonTest, EchoesFramesAndAnswersPings)
{
    Harness h;
    std::string out = h.run(client("echo"));
    // 125 is the longest payload that fits the one-byte length, 126 the first that needs the
    // 16-bit form, and 10000 exceeds the 8192 bytes that one channel write takes in the frame test
    // below.
    EXPECT_EQ(out, "protocol binary\n"
                   "echo 1 True\n"
                   "echo 125 True\n"
                   "echo 126 True\n"
                   "echo 10000 True\n"
                   "pong ok\n");
}

TEST_F(ChannelWebsockPythonTest, TextFrameClosesWith1003)
{
    Harness h;
    // 1003 is the RFC 6455 status for a data type the endpoint does not accept.
    EXPECT_EQ(h.run(client("text")), "protocol binary\nclosed 1003\n");
}

TEST_F(ChannelWebsockPythonTest, ReaderThatNeverReadsBoundsTheDecodedInput)
{
    Harness h;
    h.reading = false;
    std::string out = h.run(client("flood"));
    EXPECT_EQ(out, "protocol binary\nsent 1048576\n");
    ASSERT_NE(h.ws, nullptr);
    // The lower bound proves that data was decoded at all; without it an idle channel would pass
    // the limit below.
    EXPECT_GT(h.ws->decoded_input.offset, 0u);
    // 68 * 1024 is 69632 bytes, a small part of the 1048576 that the client sent, so decoding has
    // to stop while nobody reads.
    EXPECT_LE(h.ws->decoded_input.offset, 68u * 1024);
}

// Frames seen by the raw peer of a socket pair.
TEST(ChannelWebsockFrames, LengthFormsAndTheOutputLimit)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[0], &error_abort);
    zio_channel_set_blocking(ZIO_CHANNEL(sioc), false, &error_abort);
    ZIOChannelWebsock *ws = zio_channel_websock_new_server(ZIO_CHANNEL(sioc));
    object_unref(OBJECT(sioc));
    int done = 0;
    zio_channel_websock_handshake(
        ws,
        [](ZIOTask *task, void *opaque) {
            *static_cast<int *>(opaque) = zio_task_propagate_error(task, nullptr) ? -1 : 1;
        },
        &done, nullptr);
    // The request and, right behind it, a masked binary frame "abcd".
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
    // 0x82 is a final binary frame, and 0x84 is the mask bit plus length 4. The key 1, 2, 3, 4
    // follows, then each letter XORed with its key byte, so unmasking gives "abcd".
    const uint8_t frame[] = {0x82, 0x84, 1, 2, 3, 4, 'a' ^ 1, 'b' ^ 2, 'c' ^ 3, 'd' ^ 4};
    // The frame travels in the same write as the request. Bytes read past the end of the headers
    // must therefore reach the frame decoder instead of being lost with the request.
    req.append(reinterpret_cast<const char *>(frame), sizeof(frame));
    ASSERT_EQ(write(sv[1], req.data(), req.size()), ssize_t(req.size()));
    ASSERT_TRUE(run_context_until(nullptr, [&] { return done != 0; }));
    ASSERT_EQ(done, 1);
    char reply[1024];
    ssize_t n = read(sv[1], reply, sizeof(reply));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply, size_t(n)).rfind("HTTP/1.1 101 Switching Protocols", 0), 0u);

    // Zeroed and longer than the four bytes expected, so the text is terminated for the string
    // comparison.
    char got[8] = {};
    EXPECT_EQ(zio_channel_read(ZIO_CHANNEL(ws), got, sizeof(got), &error_abort), 4);
    EXPECT_STREQ(got, "abcd");

    std::string big(10000, 'x');
    EXPECT_EQ(zio_channel_write(ZIO_CHANNEL(ws), big.data(), 125, &error_abort), 125);
    EXPECT_EQ(zio_channel_write(ZIO_CHANNEL(ws), big.data(), 126, &error_abort), 126);
    // A single write takes at most 8192 bytes here and returns that short count; the other 1808
    // would be left for the caller to send again.
    EXPECT_EQ(zio_channel_write(ZIO_CHANNEL(ws), big.data(), big.size(), &error_abort), 8192);
    std::string wire;
    run_context_until(nullptr, [&] {
        char buf[16384];
        ssize_t k;
        while ((k = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            wire.append(buf, size_t(k));
        }
        return wire.size() >= 2 + 125 + 4 + 126 + 4 + 8192;
    });
    // Server frames carry no mask key, so the headers are 2, 4 and 4 bytes: 127 + 130 + 8196 =
    // 8453 bytes in all.
    ASSERT_EQ(wire.size(), 2u + 125 + 4 + 126 + 4 + 8192);
    auto byte = [&](size_t i) { return uint8_t(wire[i]); };
    EXPECT_EQ(byte(0), 0x82);
    EXPECT_EQ(byte(1), 125);
    EXPECT_EQ(byte(127), 0x82);
    EXPECT_EQ(byte(128), 126);
    EXPECT_EQ(byte(129) << 8 | byte(130), 126);
    // The first two frames take 127 and 130 bytes, so the third starts at offset 257. Its length
    // bytes are 0x20 0x00, big-endian for 8192.
    size_t third = 127 + 4 + 126;
    EXPECT_EQ(byte(third + 1), 126);
    EXPECT_EQ(byte(third + 2) << 8 | byte(third + 3), 8192);

    // An unmasked client frame ends the stream with status 1002.
    const uint8_t unmasked[] = {0x82, 0x01, 'z', 0, 0, 0};
    ASSERT_EQ(write(sv[1], unmasked, sizeof(unmasked)), ssize_t(sizeof(unmasked)));
    Error *err = nullptr;
    ssize_t r = ZIO_CHANNEL_WOULD_BLOCK;
    // The predicate runs more than once a pass: read only until an answer.
    run_context_until(nullptr, [&] {
        if (r == ZIO_CHANNEL_WOULD_BLOCK) {
            r = zio_channel_read(ZIO_CHANNEL(ws), got, sizeof(got), &err);
        }
        return r != ZIO_CHANNEL_WOULD_BLOCK;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(take_error(err), "client websocket frames must be masked");
    // The close frame is 0x88, a length byte, then the status in network order: 1002 arrives as
    // 0x03 0xEA, hence the minimum of four bytes.
    n = read(sv[1], reply, sizeof(reply));
    ASSERT_GE(n, 4);
    EXPECT_EQ(uint8_t(reply[0]), 0x88);
    EXPECT_EQ(uint8_t(reply[2]) << 8 | uint8_t(reply[3]), 1002);
    object_unref(OBJECT(ws));
    close(sv[1]);
}

} // namespace
