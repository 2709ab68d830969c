// The user-mode stack's TCP beside its floor in the same run: zyva in a
// namespace of its own (zh: lo and a veth end), a guest namespace (zg) on
// its tap zt (10.0.2.15) and on the veth's other end.  iperf3 from zg to a
// server in zh, through the stack (10.0.2.2, which the stack maps to
// 127.0.0.1) and over the veth pair, both directions (goal: 0.3x of the
// veth's rate each way); 1000 connect-and-close cycles through the stack's
// NAT beside the same over the veth (goal: 0.3x).  Only the namespaces'
// own addresses and 127.0.0.1 are used.  Needs root, ip netns, iperf3 and
// python3; each benchmark reports why it skips.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "shell-run.h"

namespace {

using bench_shell::capture;
using bench_shell::sh;

// The sum's bits per second of an iperf3 -J report (the receiver's).
double iperf_bps(const std::string &json)
{
    size_t at = json.find("\"sum_received\"");
    if (at == std::string::npos) {
        return 0;
    }
    at = json.find("\"bits_per_second\"", at);
    if (at == std::string::npos) {
        return 0;
    }
    return strtod(json.c_str() + json.find(':', at) + 1, nullptr);
}

// Accepts and closes connections on 0.0.0.0:PORT until killed.
constexpr const char *kAcceptLoop = "import socket\n"
                                    "l = socket.socket()\n"
                                    "l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                    "l.bind((\"0.0.0.0\", 7001))\n"
                                    "l.listen(128)\n"
                                    "while True:\n"
                                    "    c, _ = l.accept()\n"
                                    "    c.close()\n";

// 1000 connections to ADDR:7001, each closed at once; prints seconds.
constexpr const char *kCycles =
    "import socket, sys, time\n"
    "t = time.monotonic()\n"
    "for i in range(1000):\n"
    "    s = socket.create_connection((sys.argv[1], 7001), timeout=10)\n"
    "    s.close()\n"
    "print(time.monotonic() - t)\n";

class Session {
public:
    Session()
    {
        if (geteuid() != 0) {
            why_ = "needs root";
            return;
        }
        if (sh("command -v iperf3 >/dev/null && command -v ip >/dev/null", 10) != 0) {
            why_ = "needs iperf3 and ip";
            return;
        }
        std::string pid = std::to_string(getpid());
        zh_ = "zbth" + pid;
        zg_ = "zbtg" + pid;
        dir_ = "/tmp/zbt" + pid;
        bool ok = sh("mkdir -p " + dir_) == 0 && sh("ip netns add " + zh_) == 0 &&
                  sh("ip netns add " + zg_) == 0 && sh("ip -n " + zh_ + " link set lo up") == 0 &&
                  sh("ip -n " + zg_ + " link set lo up") == 0 &&
                  sh("ip -n " + zh_ + " tuntap add dev zt mode tap") == 0 &&
                  sh("ip -n " + zh_ + " link add zv type veth peer name zv netns " + zg_) == 0 &&
                  sh("ip -n " + zh_ + " addr add 10.9.0.1/24 dev zv") == 0 &&
                  sh("ip -n " + zg_ + " addr add 10.9.0.2/24 dev zv") == 0 &&
                  sh("ip -n " + zh_ + " link set zv up") == 0 &&
                  sh("ip -n " + zg_ + " link set zv up") == 0;
        if (!ok) {
            why_ = "could not make the namespaces";
            return;
        }
        std::string monitor = "unix:" + dir_ + "/m.sock,server=on,wait=off";
        zyva_ = fork();
        if (zyva_ == 0) {
            execlp("ip", "ip", "netns", "exec", zh_.c_str(), ZYVA_BINARY, "-machine", "none",
                   "-nodefaults", "-display", "none", "-netdev", "user,id=u", "-netdev",
                   "tap,id=t,ifname=zt", "-netdev", "hubport,id=p0,hubid=0,netdev=u", "-netdev",
                   "hubport,id=p1,hubid=0,netdev=t", "-monitor", monitor.c_str(), nullptr);
            _exit(127);
        }
        // zyva holds the tap once its monitor is up; then the tap moves to
        // the guest.
        for (int i = 0; i < 200 && access((dir_ + "/m.sock").c_str(), F_OK) != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sh("ip -n " + zh_ + " link set zt netns " + zg_);
        ok = sh("ip -n " + zg_ + " link set zt up") == 0 &&
             sh("ip -n " + zg_ + " addr add 10.0.2.15/24 dev zt") == 0 &&
             sh("ip -n " + zg_ + " route add default via 10.0.2.2") == 0 &&
             sh("ip netns exec " + zh_ + " iperf3 -s -D -I " + dir_ + "/iperf.pid") == 0;
        FILE *f = fopen((dir_ + "/accept.py").c_str(), "w");
        FILE *g = fopen((dir_ + "/cycles.py").c_str(), "w");
        ok = ok && f && g;
        if (f) {
            fputs(kAcceptLoop, f);
            fclose(f);
        }
        if (g) {
            fputs(kCycles, g);
            fclose(g);
        }
        accept_ = fork();
        if (accept_ == 0) {
            execlp("ip", "ip", "netns", "exec", zh_.c_str(), "python3",
                   (dir_ + "/accept.py").c_str(), nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!ok) {
            why_ = "could not start the session";
        }
    }
    ~Session()
    {
        if (!zh_.empty()) {
            sh("kill $(cat " + dir_ + "/iperf.pid) 2>/dev/null");
        }
        for (pid_t p : {accept_, zyva_}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        if (!zh_.empty()) {
            sh("ip netns del " + zg_ + " 2>/dev/null; ip netns del " + zh_ +
               " 2>/dev/null; rm -rf " + dir_);
        }
    }
    const std::string &why() const { return why_; }
    double iperf(const char *server, bool reverse)
    {
        std::string json = capture("ip netns exec " + zg_ + " iperf3 -J -t 3 -c " + server +
                                   (reverse ? " -R" : ""));
        return iperf_bps(json);
    }
    double cycles(const char *server)
    {
        std::string out =
            capture("ip netns exec " + zg_ + " python3 " + dir_ + "/cycles.py " + server);
        return strtod(out.c_str(), nullptr);
    }

private:
    std::string why_, zh_, zg_, dir_;
    pid_t zyva_ = -1, accept_ = -1;
};

Session &session()
{
    static Session s;
    return s;
}

// Arguments: through the stack (1) or over the veth (0); reverse (1).
void BM_Iperf3(benchmark::State &state)
{
    Session &s = session();
    if (!s.why().empty()) {
        state.SkipWithError(s.why().c_str());
        return;
    }
    const char *server = state.range(0) ? "10.0.2.2" : "10.9.0.1";
    double bps = 0;
    for (auto _ : state) {
        bps = s.iperf(server, state.range(1));
        if (bps <= 0) {
            state.SkipWithError("iperf3 failed");
            return;
        }
    }
    state.counters["Mbit/s"] = bps / 1e6;
}
BENCHMARK(BM_Iperf3)
    ->ArgNames({"stack", "reverse"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ConnectClose1000(benchmark::State &state)
{
    Session &s = session();
    if (!s.why().empty()) {
        state.SkipWithError(s.why().c_str());
        return;
    }
    const char *server = state.range(0) ? "10.0.2.2" : "10.9.0.1";
    double secs = 0;
    for (auto _ : state) {
        secs = s.cycles(server);
        if (secs <= 0) {
            state.SkipWithError("the cycles failed");
            return;
        }
    }
    state.counters["cycles/s"] = 1000 / secs;
}
BENCHMARK(BM_ConnectClose1000)
    ->ArgNames({"stack"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
