// The user-mode stack's UDP path, beside its floor in the same run: a
// 64-byte datagram from a guest client on hub 0 through a "user" stack to
// an echo socket on 127.0.0.1 and the echo's answer back to the guest as
// a frame, beside the same round trip between two loopback UDP sockets
// (goal: 0.3x of the floor's rate).  Only 127.0.0.1 is used.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "net/hub.h"
#include "net/net.h"
#include "slirp/slirp.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

constexpr size_t kPayload = 64;

struct Guest {
    NetClientState nc;
    uint64_t frames;
};

ssize_t guest_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    reinterpret_cast<Guest *>(nc)->frames++;
    return ssize_t(size);
}

const NetClientInfo guest_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Guest),
    .receive = guest_receive,
};

uint16_t cksum(const uint8_t *p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i += 2) {
        sum += uint32_t(p[i]) << 8 | (i + 1 < len ? p[i + 1] : 0);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint16_t(~sum);
}

int udp_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A guest frame: UDP from 10.0.2.15:4000 to 10.0.2.2:port.
std::vector<uint8_t> udp_frame(uint16_t port)
{
    std::vector<uint8_t> f(14 + 20 + 8 + kPayload, 0);
    const uint8_t dst[6] = {0x52, 0x55, 10, 0, 2, 2};
    const uint8_t src[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src, 6);
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    ip[0] = 0x45;
    ip[2] = 0;
    ip[3] = uint8_t(20 + 8 + kPayload);
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t s[4] = {10, 0, 2, 15}, d[4] = {10, 0, 2, 2};
    memcpy(ip + 12, s, 4);
    memcpy(ip + 16, d, 4);
    uint16_t sum = cksum(ip, 20);
    ip[10] = uint8_t(sum >> 8);
    ip[11] = uint8_t(sum);
    uint8_t *u = ip + 20;
    u[0] = 4000 >> 8;
    u[1] = 4000 & 0xFF;
    u[2] = uint8_t(port >> 8);
    u[3] = uint8_t(port);
    u[5] = uint8_t(8 + kPayload);
    return f;
}

// The guest's ARP announcement, so that answers need no resolution.
std::vector<uint8_t> announcement()
{
    std::vector<uint8_t> f(42, 0);
    memset(&f[0], 0xff, 6);
    const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
    memcpy(&f[6], mac, 6);
    const uint8_t head[10] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
    memcpy(&f[12], head, sizeof(head));
    memcpy(&f[22], mac, 6);
    const uint8_t ip[4] = {10, 0, 2, 15};
    memcpy(&f[28], ip, 4);
    memcpy(&f[38], ip, 4);
    return f;
}

// Runs the stack's poll until the guest holds want frames.
bool stack_until(Guest *g, uint64_t want)
{
    for (int i = 0; i < 1000 && g->frames < want; i++) {
        GArray *fds = g_array_new(FALSE, FALSE, sizeof(GPollFD));
        uint32_t timeout = UINT32_MAX;
        slirp_fill_pollfds(fds, &timeout);
        g_poll(reinterpret_cast<GPollFD *>(fds->data), fds->len, 1000);
        slirp_process_pollfds(fds, 0);
        g_array_free(fds, TRUE);
    }
    return g->frames >= want;
}

void BM_StackUdpRoundTrip(benchmark::State &state)
{
    // Clients deliver only while the machine runs; the stack's
    // router-advertisement timer lives on the main loop's lists.
    runstate_set(RUN_STATE_RUNNING);
    static const bool clocks = (init_clocks(nullptr), true);
    (void)clocks;
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_from_string(&zyva_net_opts, "user", true, &err);
    if (!opts || net_client_init(opts, false, &err) < 0) {
        state.SkipWithError("no user stack");
        return;
    }
    auto *g = reinterpret_cast<Guest *>(
        net_client_new(&guest_info, net_hub_port_add(0, nullptr, nullptr), "guest", "guest"));
    uint16_t port;
    int echo = udp_socket(&port);
    std::vector<uint8_t> ann = announcement();
    net_send_packet(&g->nc, ann.data(), int(ann.size()));
    std::vector<uint8_t> f = udp_frame(port);
    uint8_t buf[2048];
    for (auto _ : state) {
        net_send_packet(&g->nc, f.data(), int(f.size()));
        sockaddr_in peer;
        socklen_t len = sizeof(peer);
        ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&peer), &len);
        sendto(echo, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&peer), len);
        if (!stack_until(g, g->frames + 1)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    close(echo);
    net_cleanup();
    zyva_opts_reset(&zyva_net_opts);
}
BENCHMARK(BM_StackUdpRoundTrip);

// The floor: the same 64-byte round trip between two loopback sockets.
void BM_LoopbackUdpRoundTrip(benchmark::State &state)
{
    uint16_t pa, pb;
    int a = udp_socket(&pa);
    int b = udp_socket(&pb);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(pb);
    uint8_t buf[2048] = {};
    for (auto _ : state) {
        sendto(a, buf, kPayload, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        sockaddr_in peer;
        socklen_t len = sizeof(peer);
        ssize_t n = recvfrom(b, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&peer), &len);
        sendto(b, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&peer), len);
        benchmark::DoNotOptimize(recv(a, buf, sizeof(buf), 0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    close(a);
    close(b);
}
BENCHMARK(BM_LoopbackUdpRoundTrip);

} // namespace

BENCHMARK_MAIN();
