// The COLO packet comparator: 100,000 identical TCP segment pairs through a
// colo-compare object, beside memcmp of their payloads.
//
// The object runs in its iothread with its three socket devices connected
// over loopback to this program: a writer thread sends the secondary's and
// the primary's streams in alternating batches (well below the comparator's
// list limit), and this thread reads the released frames from the output
// until all are out.  Each iteration uses a fresh connection (its source
// port), so every pair goes through the full comparison.  The floor is the
// comparison the object cannot avoid: memcmp over each pair's payload.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chardev/char.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "zom/object-interfaces.h"

#include "net-bench-fixture.h"

namespace {

constexpr int kPairs = 100000;
constexpr size_t kPayload = 256;
// Pairs per batch of each stream: far below the 1025 packets a list holds.
constexpr int kBatch = 64;
constexpr size_t kEth = 14;
constexpr size_t kIp = 20;
constexpr size_t kTcp = 20;
constexpr size_t kFrame = kEth + kIp + kTcp + kPayload;
constexpr size_t kFramed = 4 + kFrame;
// A stalled comparator ends the run instead of hanging it.
constexpr int kStallMs = 60000;

void init_once()
{
    net_bench::init_process();
    signal(SIGPIPE, SIG_IGN);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// kPairs framed segments of one connection, consecutive in sequence.
std::vector<uint8_t> build_stream()
{
    std::vector<uint8_t> out(kFramed * kPairs);
    for (int i = 0; i < kPairs; i++) {
        uint8_t *f = out.data() + kFramed * size_t(i);
        put_be32(f, uint32_t(kFrame));
        uint8_t *eth = f + 4;
        memcpy(eth, "\x52\x54\x00\x00\x00\x02\x52\x54\x00\x00\x00\x01\x08\x00", kEth);
        uint8_t *ip = eth + kEth;
        ip[0] = 0x45;
        put_be16(ip + 2, uint16_t(kIp + kTcp + kPayload));
        ip[8] = 64;
        ip[9] = 6;
        memcpy(ip + 12, "\x0a\x00\x00\x02\x0a\x00\x00\x01", 8);
        uint8_t *tcp = ip + kIp;
        put_be16(tcp + 2, 80);
        put_be32(tcp + 4, uint32_t(1 + kPayload * size_t(i)));
        put_be32(tcp + 8, 1);
        tcp[12] = 0x50;
        tcp[13] = 0x18;
        put_be16(tcp + 14, 0x2000);
        for (size_t b = 0; b < kPayload; b++) {
            tcp[kTcp + b] = uint8_t(i + b * 7);
        }
    }
    return out;
}

void set_source_port(std::vector<uint8_t> &stream, uint16_t port)
{
    for (int i = 0; i < kPairs; i++) {
        put_be16(stream.data() + kFramed * size_t(i) + 4 + kEth + kIp, port);
    }
}

int listen_loopback(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) || listen(fd, 1)) {
        abort();
    }
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

void send_all(int fd, const uint8_t *buf, size_t len)
{
    while (len) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        buf += n;
        len -= size_t(n);
    }
}

Object *add_object(const std::string &text)
{
    ZyvaOpts *opts = zyva_opts_from_string(&zyva_object_opts, text.c_str(), true, &error_abort);
    Object *obj = user_creatable_add_opts(opts, &error_abort);
    // "/objects" keeps it.
    object_unref(obj);
    return obj;
}

struct Rig {
    int listeners[3];
    int peers[3];
    Chardev *devs[3];

    Rig()
    {
        const char *names[3] = {"p", "s", "o"};
        for (int i = 0; i < 3; i++) {
            uint16_t port;
            listeners[i] = listen_loopback(&port);
            std::string text = std::string("socket,id=") + names[i] +
                               ",host=127.0.0.1,port=" + std::to_string(port) + ",reconnect=1";
            ZyvaOpts *opts =
                zyva_opts_from_string(&zyva_chardev_opts, text.c_str(), true, &error_abort);
            devs[i] = zyva_chr_new_from_opts(opts, &error_abort);
            zyva_opts_del(opts);
        }
        // Reconnecting devices make their first attempt once the machine
        // is up (at once when created later).
        if (!machine_init_done) {
            zyva_run_machine_init_done_notifiers();
        }
        for (int i = 0; i < 3; i++) {
            while (!object_property_get_bool(OBJECT(devs[i]), "connected", &error_abort)) {
                main_loop_wait(false);
            }
            peers[i] = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
        }
        add_object("iothread,id=t");
        add_object("colo-compare,id=c,primary_in=p,secondary_in=s,outdev=o,iothread=t");
    }

    ~Rig()
    {
        user_creatable_del("c", &error_abort);
        user_creatable_del("t", &error_abort);
        for (int i = 0; i < 3; i++) {
            object_unparent(OBJECT(devs[i]));
            close(peers[i]);
            close(listeners[i]);
        }
    }

    // Reads framed output until count frames came; false on a stall.
    bool drain(int count)
    {
        std::vector<uint8_t> buf(1 << 20);
        size_t have = 0;
        int frames = 0;
        while (frames < count) {
            struct pollfd pfd = {.fd = peers[2], .events = POLLIN, .revents = 0};
            if (poll(&pfd, 1, kStallMs) <= 0) {
                return false;
            }
            ssize_t n = recv(peers[2], buf.data() + have, buf.size() - have, 0);
            if (n <= 0) {
                return false;
            }
            have += size_t(n);
            size_t at = 0;
            while (have - at >= 4) {
                uint32_t len = uint32_t(buf[at]) << 24 | uint32_t(buf[at + 1]) << 16 |
                               uint32_t(buf[at + 2]) << 8 | buf[at + 3];
                if (have - at < 4 + len) {
                    break;
                }
                at += 4 + len;
                frames++;
            }
            memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
        return true;
    }
};

void BM_ColoCompareTcpPairs(benchmark::State &state)
{
    init_once();
    std::vector<uint8_t> stream = build_stream();
    Rig rig;
    uint16_t port = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        set_source_port(stream, port++);
        state.ResumeTiming();
        std::thread writer([&rig, &stream] {
            for (int i = 0; i < kPairs; i += kBatch) {
                size_t at = kFramed * size_t(i);
                size_t len = kFramed * size_t(std::min(kBatch, kPairs - i));
                send_all(rig.peers[1], stream.data() + at, len);
                send_all(rig.peers[0], stream.data() + at, len);
            }
        });
        bool ok = rig.drain(kPairs);
        if (!ok) {
            // Unblocks the writer.
            shutdown(rig.peers[0], SHUT_RDWR);
            shutdown(rig.peers[1], SHUT_RDWR);
        }
        writer.join();
        if (!ok) {
            state.SkipWithError("the comparator stalled");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPairs);
}
BENCHMARK(BM_ColoCompareTcpPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcmpPayloadPairs(benchmark::State &state)
{
    std::vector<uint8_t> primary = build_stream();
    std::vector<uint8_t> secondary = primary;
    constexpr size_t payload_at = 4 + kEth + kIp + kTcp;
    for (auto _ : state) {
        int equal = 0;
        for (int i = 0; i < kPairs; i++) {
            size_t at = kFramed * size_t(i) + payload_at;
            equal += memcmp(primary.data() + at, secondary.data() + at, kPayload) == 0;
        }
        benchmark::DoNotOptimize(equal);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPairs);
}
BENCHMARK(BM_MemcmpPayloadPairs)->Unit(benchmark::kMillisecond);

} // namespace
