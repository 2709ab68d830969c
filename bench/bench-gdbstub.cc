// Debugger memory reads of 2048 bytes ("m" packets) over TCP loopback to
// the program's stub, beside a bare echo of the same sizes over TCP
// loopback, in the same run.  The program runs as a child: the CPU-only
// machine with 64 MiB of RAM, stopped.
// Counter: round_trips_per_second.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const char request[] = "$m1000,800#f2";
// "+", "$", 4096 hex digits, "#", two digits.
constexpr size_t REPLY = 1 + 1 + 4096 + 3;

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

void no_delay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A listening loopback socket on a port of the system's choice.
int listen_any(int *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_port(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

bool read_n(int fd, char *buf, size_t n)
{
    for (size_t got = 0; got < n;) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

// One request, its reply and the acknowledgement.
bool round_trip(int fd, std::vector<char> &buf)
{
    return write(fd, request, sizeof(request) - 1) == ssize_t(sizeof(request) - 1) &&
           read_n(fd, buf.data(), REPLY) && write(fd, "+", 1) == 1;
}

void StubMemoryRead(benchmark::State &state)
{
    // A port that was free a moment ago.
    int port;
    close(listen_any(&port));
    const std::string gdb = "tcp:127.0.0.1:" + std::to_string(port);
    const char *argv[] = {ZYVA_BINARY, "-machine",      "none",        "-m",       "64M",
                          "-cpu",      "486,apic-id=0", "-nodefaults", "-display", "none",
                          "-S",        "-gdb",          gdb.c_str(),   nullptr};
    pid_t pid;
    if (posix_spawn(&pid, ZYVA_BINARY, nullptr, nullptr, const_cast<char **>(argv), environ)) {
        state.SkipWithError("cannot start the program");
        return;
    }
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; i++) {
        fd = connect_port(port);
        if (fd < 0) {
            g_usleep(10000);
        }
    }
    if (fd < 0) {
        state.SkipWithError("no stub");
    } else {
        std::vector<char> buf(REPLY);
        for (auto _ : state) {
            if (!round_trip(fd, buf)) {
                state.SkipWithError("lost the stub");
                break;
            }
        }
        close(fd);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    state.counters["round_trips_per_second"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(StubMemoryRead)->UseRealTime();

void BareEcho(benchmark::State &state)
{
    int port;
    const int lfd = listen_any(&port);
    const int client = connect_port(port);
    const int server = accept(lfd, nullptr, nullptr);
    close(lfd);
    no_delay(server);
    std::thread echo([server] {
        std::vector<char> reply(REPLY, '0');
        char req[sizeof(request) - 1];
        char ack;
        while (read_n(server, req, sizeof(req))) {
            if (write(server, reply.data(), reply.size()) < 0 || !read_n(server, &ack, 1)) {
                break;
            }
        }
    });
    std::vector<char> buf(REPLY);
    for (auto _ : state) {
        if (!round_trip(client, buf)) {
            state.SkipWithError("lost the echo");
            break;
        }
    }
    shutdown(client, SHUT_RDWR);
    echo.join();
    close(client);
    close(server);
    state.counters["round_trips_per_second"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BareEcho)->UseRealTime();

} // namespace
