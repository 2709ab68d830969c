// One COLO checkpoint of the Xbox (the dirty-RAM guest stamping 48 MiB of
// its 64 MiB each round) between two programs over loopback TCP, request
// to loaded as the primary traces it, beside a plain 64 MiB transfer over
// a loopback TCP socket in the same run.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell-run.h"

namespace {

constexpr int CHECKPOINTS = 10;
constexpr size_t TRANSFER = size_t(64) << 20;

// The checkpoints' seconds, measured once by the session script.
const std::vector<double> &checkpoint_seconds()
{
    static const std::vector<double> times = [] {
        char tmpl[] = "/tmp/zyva-bench-colo-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string out = bench_shell::capture(
            std::string(PYTHON3 " " COLO_TEST " " ZYVA_BINARY " none ") + dir +
                " bench_checkpoints " XBOX_DIRTY " " + std::to_string(CHECKPOINTS),
            600);
        bench_shell::sh("rm -rf " + dir);
        std::vector<double> t;
        std::istringstream in(out);
        for (double v; in >> v;) {
            t.push_back(v);
        }
        return t;
    }();
    return times;
}

void BM_ColoCheckpointXbox(benchmark::State &state)
{
    const std::vector<double> &times = checkpoint_seconds();
    if (times.size() < size_t(CHECKPOINTS)) {
        state.SkipWithError("the COLO session did not finish");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        state.SetIterationTime(times[i++ % times.size()]);
    }
}
BENCHMARK(BM_ColoCheckpointXbox)->Iterations(CHECKPOINTS)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// A listening loopback socket and its port, or -1.
int listen_loopback(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 ||
        listen(fd, 1) < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

void BM_LoopbackTcp64MiBBaseline(benchmark::State &state)
{
    std::vector<char> data(TRANSFER, 0x5a);
    for (auto _ : state) {
        uint16_t port;
        int lfd = listen_loopback(&port);
        if (lfd < 0) {
            state.SkipWithError("no loopback socket");
            return;
        }
        size_t got = 0;
        std::thread reader([&] {
            int fd = accept(lfd, nullptr, nullptr);
            std::vector<char> buf(1 << 20);
            for (ssize_t n; fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0;) {
                got += size_t(n);
            }
            if (fd >= 0) {
                close(fd);
            }
        });
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        for (size_t done = 0; ok && done < TRANSFER;) {
            ssize_t n = write(fd, data.data() + done, TRANSFER - done);
            ok = n > 0;
            done += ok ? size_t(n) : 0;
        }
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            // The reader waits for a connection that never came.
            shutdown(lfd, SHUT_RDWR);
        }
        reader.join();
        close(lfd);
        if (!ok || got != TRANSFER) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TRANSFER));
}
BENCHMARK(BM_LoopbackTcp64MiBBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
