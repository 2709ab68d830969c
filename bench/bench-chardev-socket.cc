// Throughput of the socket character device over loopback.
//
// Each iteration sends 4 MiB from a peer thread into a TCP connection and
// reads it back on a second peer thread.  In the middle sits either the
// device (a listening "chardev-socket" whose front end writes every byte it
// receives back through the device, all on this thread's main loop) or, as
// the floor, a plain relay on this thread: poll, recv of at most 4096
// bytes, send it all back.  Both read in the same 4096-byte steps, so the
// difference is the cost of the device's watches, front-end calls and
// write path.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"

namespace {

constexpr size_t kBytes = 4 << 20;

void init_once()
{
    static bool done;
    if (!done) {
        module_call_init(MODULE_INIT_ZOM);
        signal(SIGPIPE, SIG_IGN);
        done = true;
    }
}

int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        abort();
    }
    return fd;
}

// The peer: one thread writes kBytes into fd, another reads them back.
struct Peer {
    std::thread writer;
    std::thread reader;

    explicit Peer(int fd)
    {
        writer = std::thread([fd] {
            std::vector<char> buf(65536, 'z');
            size_t sent = 0;
            while (sent < kBytes) {
                ssize_t n = send(fd, buf.data(), std::min(buf.size(), kBytes - sent), 0);
                if (n <= 0) {
                    abort();
                }
                sent += size_t(n);
            }
        });
        reader = std::thread([fd] {
            std::vector<char> buf(65536);
            size_t got = 0;
            while (got < kBytes) {
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    abort();
                }
                got += size_t(n);
            }
        });
    }
    void join()
    {
        writer.join();
        reader.join();
    }
};

// ---- the device ----

struct EchoFrontEnd {
    CharFrontEnd fe{};
    size_t received = 0;

    static int can_read(void *) { return 4096; }
    static void read(void *opaque, const uint8_t *buf, int size)
    {
        auto *f = static_cast<EchoFrontEnd *>(opaque);
        f->received += size_t(size);
        zyva_chr_fe_write_all(&f->fe, buf, size);
    }
};

void BM_SocketChardevEcho(benchmark::State &state)
{
    init_once();
    ZyvaOpts *opts = zyva_opts_from_string(
        &zyva_chardev_opts, "socket,id=bench,host=127.0.0.1,port=0,server=on,wait=off,delay=off",
        true, &error_abort);
    Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
    zyva_opts_del(opts);
    std::string name = chr->filename;
    size_t end = name.rfind(",server");
    size_t colon = name.rfind(':', end);
    uint16_t port = uint16_t(std::stoi(name.substr(colon + 1, end - colon - 1)));

    EchoFrontEnd fe;
    zyva_chr_fe_init(&fe.fe, chr, &error_abort);
    zyva_chr_fe_set_handlers(&fe.fe, EchoFrontEnd::can_read, EchoFrontEnd::read, nullptr, nullptr,
                             &fe, nullptr, true);
    int client = connect_loopback(port);
    while (!object_property_get_bool(OBJECT(chr), "connected", &error_abort)) {
        g_main_context_iteration(nullptr, TRUE);
    }

    for (auto _ : state) {
        fe.received = 0;
        Peer peer(client);
        while (fe.received < kBytes) {
            g_main_context_iteration(nullptr, TRUE);
        }
        peer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    close(client);
    zyva_chr_fe_deinit(&fe.fe, true);
}
BENCHMARK(BM_SocketChardevEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the plain relay ----

void BM_PlainSocketRelay(benchmark::State &state)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    listen(lfd, 1);
    socklen_t len = sizeof(sin);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len);
    int client = connect_loopback(ntohs(sin.sin_port));
    int server = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    close(lfd);

    for (auto _ : state) {
        Peer peer(client);
        size_t relayed = 0;
        char buf[4096];
        while (relayed < kBytes) {
            struct pollfd pfd = {.fd = server, .events = POLLIN, .revents = 0};
            poll(&pfd, 1, -1);
            ssize_t n = recv(server, buf, sizeof(buf), 0);
            if (n <= 0) {
                continue;
            }
            relayed += size_t(n);
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = send(server, buf + off, size_t(n - off), MSG_NOSIGNAL);
                if (w > 0) {
                    off += w;
                } else {
                    struct pollfd out = {.fd = server, .events = POLLOUT, .revents = 0};
                    poll(&out, 1, -1);
                }
            }
        }
        peer.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    close(client);
    close(server);
}
BENCHMARK(BM_PlainSocketRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
