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

namespace {

// An AF_PACKET socket that sends on ifname, brought up with IPv6 off so
// that the kernel sends nothing of its own; -1 on failure.
int host_side(const char *ifname)
{
    std::string knob = std::string("/proc/sys/net/ipv6/conf/") + ifname + "/disable_ipv6";
    int k = open(knob.c_str(), O_WRONLY | O_CLOEXEC);
    if (k >= 0) {
        EXPECT_EQ(write(k, "1", 1), 1);
        close(k);
    }
    int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    g_strlcpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name));
    if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) < 0) {
        return -1;
    }
    ifr.ifr_flags |= IFF_UP;
    int up = ioctl(ctl, SIOCSIFFLAGS, &ifr);
    close(ctl);
    if (up < 0) {
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = if_nametoindex(ifname);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) < 0) {
        return -1;
    }
    return fd;
}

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
    int fd = host_side("zt0");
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
