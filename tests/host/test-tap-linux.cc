// The Linux TAP adapter: a burst from the host comes out in order, at most
// one buffer's worth of frames waiting at a time.  The test moves itself
// into a network namespace of its own, where its interface is the only
// one besides lo; no frame leaves it.  Needs root and /dev/net/tun.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "host/tap-linux.h"
#include "host/tap-host-end.h"

namespace {

std::vector<uint8_t> numbered_frame(int i)
{
    std::vector<uint8_t> f(60, 0);
    memset(f.data(), 0xff, 6);
    f[6] = 0x02;
    f[12] = 0x88;
    f[13] = 0xb5;
    f[14] = uint8_t(i);
    return f;
}

// Waits (bounded) for the adapter's semaphore and takes one frame.
int take_frame(TapAdapter *tap, TapBuffer **buf, int timeout_ms)
{
    struct pollfd pfd = {tap_adapter_semaphore_fd(tap), POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) != 1) {
        return 0;
    }
    uint64_t count;
    EXPECT_EQ(read(pfd.fd, &count, sizeof(count)), ssize_t(sizeof(count)));
    return tap_adapter_read(tap, buf);
}

TEST(TapLinux, ABurstIsDeliveredInOrderThirtyTwoAtATime)
{
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    if (unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "needs unshare(CLONE_NEWNET): " << strerror(errno);
    }
    TapAdapter *tap = nullptr;
    const char *what = "";
    ASSERT_EQ(tap_adapter_open(&tap, "zt0", &what), 0) << what;
    EXPECT_STREQ(tap_adapter_ifname(tap), "zt0");
    bool ipv6_off = true;
    int fd = tap_host_end("zt0", &ipv6_off);
    EXPECT_TRUE(ipv6_off);
    ASSERT_GE(fd, 0);

    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; i++) {
        std::vector<uint8_t> f = numbered_frame(i);
        ASSERT_EQ(send(fd, f.data(), f.size(), 0), ssize_t(f.size()));
    }
    std::vector<TapBuffer *> held;
    std::vector<int> order;
    for (int i = 0; i < TAP_NUM_BUFFERS; i++) {
        TapBuffer *buf = nullptr;
        int size = take_frame(tap, &buf, 30000);
        ASSERT_EQ(size, 60) << i;
        order.push_back(buf->data[14]);
        held.push_back(buf);
    }
    // Every buffer is held: nothing more can be read.
    TapBuffer *extra = nullptr;
    EXPECT_EQ(take_frame(tap, &extra, 200), 0);
    for (TapBuffer *buf : held) {
        tap_adapter_free_buffer(tap, buf);
    }
    for (int i = TAP_NUM_BUFFERS; i < kFrames; i++) {
        TapBuffer *buf = nullptr;
        ASSERT_EQ(take_frame(tap, &buf, 30000), 60) << i;
        order.push_back(buf->data[14]);
        tap_adapter_free_buffer(tap, buf);
    }
    for (int i = 0; i < kFrames; i++) {
        EXPECT_EQ(order[i], i);
    }
    close(fd);
    // Stops the reader, which waits on the interface.
    tap_adapter_close(tap);

    // The interface is free again.
    ASSERT_EQ(tap_adapter_open(&tap, "zt0", &what), 0) << what;
    TapAdapter *second = nullptr;
    EXPECT_EQ(tap_adapter_open(&second, "zt0", &what), -EBUSY);
    EXPECT_STREQ(what, "TUNSETIFF");
    tap_adapter_close(tap);
}

} // namespace
