// Net delivery, each beside its floor in the same run.
//
// Hub: a 1514-byte frame from a client through hub 0 to three sink clients,
// beside copying that frame into three buffers (goal: within 3x).
//
// TAP: 32 frames of 1514 bytes sent on a TAP interface (an AF_PACKET
// socket on the host side) and taken by a sink client behind the tap
// back-end, through its reader thread and the main loop, beside a plain
// read() loop on a second TAP interface fed the same way (goal: 70%).  The
// program moves itself into a network namespace of its own first, so the
// interfaces and their frames exist nowhere else; it needs root and
// /dev/net/tun, and reports an error without them.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/tap-host-end.h"
#include "net/hub.h"
#include "net/net.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"

#include "net-bench-fixture.h"

namespace {

using net_bench::frame;
using net_bench::kBurst;
using net_bench::kFrame;
using net_bench::Sink;
using net_bench::sink_receive;

const NetClientInfo sink_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Sink),
    .receive = sink_receive,
};

const NetClientInfo source_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(Sink),
    .receive = sink_receive,
};

void init_once()
{
    net_bench::init_process();
}

void BM_HubToThreeSinks(benchmark::State &state)
{
    init_once();
    auto *source = reinterpret_cast<Sink *>(
        net_client_new(&source_info, net_hub_port_add(0, nullptr, nullptr), "src", "src"));
    Sink *sinks[3];
    for (Sink *&s : sinks) {
        s = reinterpret_cast<Sink *>(
            net_client_new(&sink_info, net_hub_port_add(0, nullptr, nullptr), "sink", nullptr));
    }
    std::vector<uint8_t> f = frame();
    for (auto _ : state) {
        net_send_packet(&source->nc, f.data(), f.size());
    }
    for (Sink *s : sinks) {
        if (s->frames != uint64_t(state.iterations())) {
            state.SkipWithError("a sink missed frames");
        }
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
    net_cleanup();
}
BENCHMARK(BM_HubToThreeSinks);

void BM_MemcpyIntoThreeBuffers(benchmark::State &state)
{
    std::vector<uint8_t> f = frame();
    static uint8_t bufs[3][kFrame];
    for (auto _ : state) {
        for (auto &b : bufs) {
            memcpy(b, f.data(), f.size());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_MemcpyIntoThreeBuffers);

// The namespace, entered once; "" or what failed.
std::string enter_own_netns()
{
    static std::string result = [] {
        if (unshare(CLONE_NEWNET) != 0) {
            return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        }
        return std::string();
    }();
    return result;
}

void send_burst(int fd, const std::vector<uint8_t> &f)
{
    for (int i = 0; i < kBurst; i++) {
        if (send(fd, f.data(), f.size(), 0) != ssize_t(f.size())) {
            abort();
        }
    }
}

void BM_TapBackendToSink(benchmark::State &state)
{
    std::string err = enter_own_netns();
    if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    init_once();
    Error *local_err = nullptr;
    ZyvaOpts *opts =
        zyva_opts_from_string(&zyva_netdev_opts, "tap,id=bt,ifname=zbench0", true, &local_err);
    if (!opts || net_client_init(opts, true, &local_err) < 0) {
        state.SkipWithError(local_err ? error_get_message(local_err) : "tap");
        return;
    }
    auto *sink =
        reinterpret_cast<Sink *>(net_client_new(&sink_info, net_find_netdev("bt"), "sink", "sink"));
    int fd = tap_host_end("zbench0");
    if (fd < 0) {
        state.SkipWithError("zbench0 host side");
        net_cleanup();
        return;
    }
    std::vector<uint8_t> f = frame();
    for (auto _ : state) {
        uint64_t want = sink->frames + kBurst;
        send_burst(fd, f);
        while (sink->frames < want) {
            main_loop_wait(false);
        }
    }
    state.SetBytesProcessed(state.iterations() * kBurst * kFrame);
    close(fd);
    net_cleanup();
    zyva_opts_del(opts);
}
BENCHMARK(BM_TapBackendToSink)->UseRealTime();

void BM_TapReadLoop(benchmark::State &state)
{
    std::string err = enter_own_netns();
    if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    g_strlcpy(ifr.ifr_name, "zbench1", sizeof(ifr.ifr_name));
    if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) < 0) {
        state.SkipWithError("/dev/net/tun");
        return;
    }
    int fd = tap_host_end("zbench1");
    if (fd < 0) {
        state.SkipWithError("zbench1 host side");
        close(tun);
        return;
    }
    std::vector<uint8_t> f = frame();
    uint8_t buf[2048];
    for (auto _ : state) {
        send_burst(fd, f);
        for (int got = 0; got < kBurst;) {
            if (read(tun, buf, sizeof(buf)) == ssize_t(kFrame)) {
                got++;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kBurst * kFrame);
    close(fd);
    close(tun);
}
BENCHMARK(BM_TapReadLoop)->UseRealTime();

} // namespace
