// Frames through a pair of socket back-ends, beside their floor in the
// same run.
//
// Pair: bursts of 32 frames of 1514 bytes from a client behind a connect=
// back-end, over loopback TCP, to a sink behind the listen= back-end that
// accepted it, all on this thread's main loop (goal: 70% of the floor).
//
// Floor: the same bytes, each frame behind its 4-byte big-endian length,
// over a plain loopback TCP pair: one vectored send per frame, then reads
// of at most 69632 bytes that walk the lengths until every frame is in.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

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
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(Sink),
    .receive = sink_receive,
};

void init_once()
{
    static bool done;
    if (!done) {
        net_bench::init_process();
        signal(SIGPIPE, SIG_IGN);
        done = true;
    }
}

uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// "" or the refusal.
std::string netdev(const std::string &text)
{
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_from_string(&zyva_netdev_opts, text.c_str(), true, &err);
    if (opts && net_client_init(opts, true, &err) == 0) {
        return "";
    }
    std::string msg = err ? error_get_message(err) : "netdev";
    error_free(err);
    return msg;
}

void BM_SocketBackendPair(benchmark::State &state)
{
    init_once();
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    std::string err = netdev("socket,id=bl,listen=" + addr);
    if (err.empty()) {
        err = netdev("socket,id=bc,connect=" + addr);
    }
    if (!err.empty()) {
        state.SkipWithError(err.c_str());
        net_cleanup();
        return;
    }
    NetClientState *listener = net_find_netdev("bl");
    auto *sink = reinterpret_cast<Sink *>(net_client_new(&sink_info, listener, "sink", "sink"));
    auto *source =
        reinterpret_cast<Sink *>(net_client_new(&sink_info, net_find_netdev("bc"), "src", "src"));
    while (listener->link_down) {
        main_loop_wait(false);
    }
    std::vector<uint8_t> f = frame();
    for (auto _ : state) {
        uint64_t want = sink->frames + kBurst;
        for (int i = 0; i < kBurst; i++) {
            net_send_packet(&source->nc, f.data(), f.size());
        }
        while (sink->frames < want) {
            main_loop_wait(false);
        }
    }
    if (memcmp(sink->last, f.data(), kFrame) != 0) {
        state.SkipWithError("the sink got another frame");
    }
    state.SetBytesProcessed(state.iterations() * kBurst * kFrame);
    net_cleanup();
    zyva_opts_reset(&zyva_netdev_opts);
}
BENCHMARK(BM_SocketBackendPair)->UseRealTime();

// A connected loopback pair, both ends non-blocking with Nagle off.
bool tcp_pair(int fds[2])
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0 || listen(lfd, 1) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len) < 0) {
        close(lfd);
        return false;
    }
    fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fds[0], reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
        close(lfd);
        close(fds[0]);
        return false;
    }
    fds[1] = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    int one = 1;
    for (int i = 0; i < 2; i++) {
        setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
    }
    return fds[1] >= 0;
}

void BM_PlainTcpPairWithLengths(benchmark::State &state)
{
    int fds[2];
    if (!tcp_pair(fds)) {
        state.SkipWithError("loopback pair");
        return;
    }
    std::vector<uint8_t> f = frame();
    std::vector<uint8_t> buf(NET_BUFSIZE);
    std::vector<uint8_t> last(kFrame);
    uint32_t len = htonl(kFrame);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++) {
            struct iovec iov[] = {{&len, 4}, {f.data(), f.size()}};
            if (writev(fds[0], iov, 2) != ssize_t(4 + kFrame)) {
                state.SkipWithError("short write");
                break;
            }
        }
        // Walk the lengths as the bytes come: offset within the current
        // record (length field, then payload).
        int frames = 0;
        size_t at = 0;
        while (frames < kBurst) {
            struct pollfd pfd = {.fd = fds[1], .events = POLLIN, .revents = 0};
            poll(&pfd, 1, -1);
            ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
            for (ssize_t i = 0; i < n;) {
                size_t step = std::min<size_t>(n - i, at < 4 ? 4 - at : 4 + kFrame - at);
                if (at >= 4) {
                    memcpy(last.data() + at - 4, buf.data() + i, step);
                }
                at += step;
                i += step;
                if (at == 4 + kFrame) {
                    at = 0;
                    frames++;
                }
            }
        }
    }
    benchmark::DoNotOptimize(last.data());
    state.SetBytesProcessed(state.iterations() * kBurst * kFrame);
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_PlainTcpPairWithLengths)->UseRealTime();

} // namespace
