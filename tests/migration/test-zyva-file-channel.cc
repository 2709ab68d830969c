// Saved-state streams over I/O channels: whole vectors through a peer
// that takes one byte at a time, the return path in both directions, and
// shutdown of a channel without the feature.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Owns both ends of a connected pair. A test that hands an end to a channel must set its slot to
// -1, or the destructor would close a descriptor that the channel closes too.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
};

// The channel types; a write to a closed peer must fail, not kill.
const bool types_ready = [] {
    // Runs as a static initializer, so the types are registered before main starts any test.
    module_call_init(MODULE_INIT_ZOM);
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

ZIOChannel *socket_channel(int fd)
{
    // The channel takes over the descriptor. With error_abort a failure ends the program here, so
    // callers need not check the result.
    return ZIO_CHANNEL(zio_channel_socket_new_fd(fd, &error_abort));
}

TEST(ZyvaFileChannelTest, AVectorArrivesWholeAndInOrderThroughAByteAtATimePeer)
{
    SocketPair pair;
    int sndbuf = 4096;
    // A send buffer far smaller than the 63000 bytes sent forces the vector out in pieces, with
    // breaks inside entries.
    ASSERT_EQ(setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
    ZIOChannel *ioc = socket_channel(pair.fd[0]);
    pair.fd[0] = -1;
    // Non-blocking, so that the writer meets would-block and waits.
    zio_channel_set_blocking(ioc, false, &error_abort);

    std::vector<std::vector<uint8_t>> parts(3);
    size_t total = 0;
    for (size_t i = 0; i < parts.size(); i++) {
        parts[i].resize(20000 + i * 1000);
        for (size_t j = 0; j < parts[i].size(); j++) {
            // The pattern starts at i and repeats every 256 bytes: part 0 begins 0, 7, 14 and part
            // 1 begins 1, 8, 15. Swapped parts or a lost piece therefore show up in the
            // comparison.
            parts[i][j] = uint8_t(j * 7 + i);
        }
        total += parts[i].size();
    }

    std::vector<uint8_t> received;
    std::thread reader([&] {
        uint8_t byte;
        // Stopping at the total lets the thread finish without waiting for end of stream; a failed
        // read or an early close ends it too.
        while (received.size() < total && read(pair.fd[1], &byte, 1) == 1) {
            received.push_back(byte);
        }
    });

    ZYVAFile *f = zyva_file_open_channel_output(ioc);
    // Drops the test's own reference. The stream is still written below, so it has to keep the
    // channel alive itself.
    object_unref(OBJECT(ioc));
    for (auto &p : parts) {
        zyva_file_put_buffer_async(f, p.data(), p.size(), false);
    }
    zyva_file_flush(f);
    EXPECT_EQ(zyva_file_get_error(f), 0);
    // 20000 + 21000 + 22000 = 63000 bytes.
    EXPECT_EQ(zyva_file_tell(f), int64_t(total));
    EXPECT_EQ(zyva_file_close(f), 0);
    // The thread fills the vector without a lock, so it may be looked at only after the join.
    reader.join();

    std::vector<uint8_t> expected;
    for (auto &p : parts) {
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(received, expected);
}

TEST(ZyvaFileChannelTest, TheReturnPathWorksBothWaysAndTheStreamsCloseIndependently)
{
    SocketPair pair;
    ZIOChannel *a = socket_channel(pair.fd[0]);
    ZIOChannel *b = socket_channel(pair.fd[1]);
    pair.fd[0] = pair.fd[1] = -1;

    ZYVAFile *a_out = zyva_file_open_channel_output(a);
    ZYVAFile *b_in = zyva_file_open_channel_input(b);
    object_unref(OBJECT(a));
    object_unref(OBJECT(b));
    // Each return path runs against its stream: the one of the input b_in is written, and the one
    // of the output a_out is read.
    ZYVAFile *b_back = zyva_file_get_return_path(b_in);
    ZYVAFile *a_back = zyva_file_get_return_path(a_out);
    ASSERT_NE(b_back, nullptr);
    ASSERT_NE(a_back, nullptr);
    EXPECT_TRUE(zyva_file_is_writable(b_back));
    EXPECT_FALSE(zyva_file_is_writable(a_back));

    zyva_file_put_be32(a_out, 0x01020304);
    zyva_file_flush(a_out);
    EXPECT_EQ(zyva_file_get_be32(b_in), 0x01020304u);

    // The forward streams go; their return paths still carry data.
    EXPECT_EQ(zyva_file_close(a_out), 0);
    EXPECT_EQ(zyva_file_close(b_in), 0);
    zyva_file_put_be32(b_back, 0xa0b0c0d0);
    zyva_file_flush(b_back);
    EXPECT_EQ(zyva_file_get_error(b_back), 0);
    EXPECT_EQ(zyva_file_get_be32(a_back), 0xa0b0c0d0u);
    EXPECT_EQ(zyva_file_get_error(a_back), 0);

    // Closing the last stream closes the transport: the peer sees the end.
    EXPECT_EQ(zyva_file_close(b_back), 0);
    // The byte itself does not matter; the read is made so that end of stream latches the error
    // checked next.
    zyva_file_get_byte(a_back);
    EXPECT_EQ(zyva_file_get_error(a_back), -EIO);
    zyva_file_close(a_back);
}

TEST(ZyvaFileChannelTest, AFileChannelShutdownReturnsZeroAndLeavesItOpen)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ZIOChannel *ioc = ZIO_CHANNEL(zio_channel_file_new_fd(fds[1]));
    ZYVAFile *f = zyva_file_open_channel_output(ioc);
    object_unref(OBJECT(ioc));
    // Zero here does not mean that anything was shut down: the byte written afterwards still
    // reaches the pipe.
    EXPECT_EQ(zyva_file_shutdown(f), 0);
    zyva_file_put_byte(f, 0x5a);
    zyva_file_flush(f);
    EXPECT_EQ(zyva_file_get_error(f), 0);
    uint8_t byte = 0;
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 0x5a);
    zyva_file_close(f);
    close(fds[0]);
}

TEST(ZyvaFileChannelTest, AFailedWriteBecomesEio)
{
    SocketPair pair;
    ZIOChannel *ioc = socket_channel(pair.fd[0]);
    pair.fd[0] = -1;
    // The peer must be gone before the flush. The four bytes put below are only buffered, so the
    // flush is what meets the broken connection, and the stream reports -EIO whatever the socket's
    // own error was.
    close(pair.fd[1]);
    pair.fd[1] = -1;
    ZYVAFile *f = zyva_file_open_channel_output(ioc);
    object_unref(OBJECT(ioc));
    zyva_file_put_be32(f, 1);
    zyva_file_flush(f);
    EXPECT_EQ(zyva_file_get_error(f), -EIO);
    zyva_file_close(f);
}

} // namespace
