// Debugger memory reads of 2048 bytes ("m" packets) over a Unix-domain
// socket to the program's stub, beside a bare echo of the same sizes over
// the same kind of socket, in the same run.  The program runs as a child:
// the CPU-only machine with 64 MiB of RAM, stopped.
// Counter: round_trips_per_second.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace {

const char request[] = "$m1000,800#f2";
// "+", "$", 4096 hex digits, "#", two digits.
constexpr size_t REPLY = 1 + 1 + 4096 + 3;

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

void StubMemoryRead(benchmark::State &state)
{
    const std::string dir =
        std::string(g_get_tmp_dir()) + "/zyva-bench-gdb-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string sock = dir + "/gdb.sock";
    const std::string gdb = "unix:" + sock + ",server=on,wait=off";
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
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
            close(fd);
            fd = -1;
            g_usleep(10000);
        }
    }
    if (fd < 0) {
        state.SkipWithError("no stub");
    } else {
        std::vector<char> buf(REPLY);
        for (auto _ : state) {
            if (write(fd, request, sizeof(request) - 1) < 0 || !read_n(fd, buf.data(), REPLY) ||
                write(fd, "+", 1) != 1) {
                state.SkipWithError("lost the stub");
                break;
            }
        }
        close(fd);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    unlink(sock.c_str());
    rmdir(dir.c_str());
    state.counters["round_trips_per_second"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(StubMemoryRead)->UseRealTime();

void BareEcho(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread echo([fd = sv[1]] {
        std::vector<char> reply(REPLY, '0');
        char req[sizeof(request) - 1];
        char ack;
        while (read_n(fd, req, sizeof(req))) {
            if (write(fd, reply.data(), reply.size()) < 0 || !read_n(fd, &ack, 1)) {
                break;
            }
        }
    });
    std::vector<char> buf(REPLY);
    for (auto _ : state) {
        if (write(sv[0], request, sizeof(request) - 1) < 0 || !read_n(sv[0], buf.data(), REPLY) ||
            write(sv[0], "+", 1) != 1) {
            state.SkipWithError("lost the echo");
            break;
        }
    }
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    state.counters["round_trips_per_second"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BareEcho)->UseRealTime();

} // namespace
