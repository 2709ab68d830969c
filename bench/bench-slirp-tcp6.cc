// TCP over IPv6 through the user-mode stack beside TCP over IPv4 in the
// same run (goal: within 10%): zyva in a namespace of its own (zh: lo
// only, an HTTP server on 127.0.0.1 and one on ::1) and a guest namespace
// (zg) on its tap zt (10.0.2.15 and fec0::15).  The guest's curl downloads
// a 64 MiB file from http://10.0.2.2:8000/ and http://[fec0::2]:8000/,
// which the stack maps to the host's loopback addresses.  Only the
// namespaces' own addresses, 127.0.0.1 and ::1 are used.  Needs root, ip
// netns, curl and python3; each benchmark reports why it skips.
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

constexpr long kBlobBytes = 64L << 20;

using bench_shell::capture;
using bench_shell::sh;

// Serves DIR on ADDR:8000 (either family) quietly until killed.
constexpr const char *kHttp = "import functools, http.server, socket, sys\n"
                              "class S(http.server.ThreadingHTTPServer):\n"
                              "    address_family = socket.getaddrinfo(sys.argv[1], 0)[0][0]\n"
                              "class H(http.server.SimpleHTTPRequestHandler):\n"
                              "    def log_message(self, *args):\n"
                              "        pass\n"
                              "h = functools.partial(H, directory=sys.argv[2])\n"
                              "S((sys.argv[1], 8000), h).serve_forever()\n";

class Session {
public:
    Session()
    {
        if (geteuid() != 0) {
            why_ = "needs root";
            return;
        }
        if (sh("command -v curl >/dev/null && command -v ip >/dev/null && "
               "command -v python3 >/dev/null",
               10) != 0) {
            why_ = "needs curl, ip and python3";
            return;
        }
        std::string pid = std::to_string(getpid());
        zh_ = "zb6h" + pid;
        zg_ = "zb6g" + pid;
        dir_ = "/tmp/zb6" + pid;
        bool ok = sh("mkdir -p " + dir_ + "/www") == 0 &&
                  sh("head -c " + std::to_string(kBlobBytes) + " /dev/urandom > " + dir_ +
                     "/www/blob") == 0 &&
                  sh("ip netns add " + zh_) == 0 && sh("ip netns add " + zg_) == 0 &&
                  sh("ip -n " + zh_ + " link set lo up") == 0 &&
                  sh("ip -n " + zg_ + " link set lo up") == 0 &&
                  sh("ip -n " + zh_ + " tuntap add dev zt mode tap") == 0;
        FILE *f = ok ? fopen((dir_ + "/serve.py").c_str(), "w") : nullptr;
        if (!f) {
            why_ = "could not make the namespaces";
            return;
        }
        fputs(kHttp, f);
        fclose(f);
        std::string monitor = "unix:" + dir_ + "/m.sock,server=on,wait=off";
        zyva_ = fork();
        if (zyva_ == 0) {
            execlp("ip", "ip", "netns", "exec", zh_.c_str(), ZYVA_BINARY, "-machine", "none",
                   "-nodefaults", "-display", "none", "-netdev", "user,id=u", "-netdev",
                   "tap,id=t,ifname=zt", "-netdev", "hubport,id=p0,hubid=0,netdev=u", "-netdev",
                   "hubport,id=p1,hubid=0,netdev=t", "-monitor", monitor.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 2; i++) {
            http_[i] = fork();
            if (http_[i] == 0) {
                execlp("ip", "ip", "netns", "exec", zh_.c_str(), "python3",
                       (dir_ + "/serve.py").c_str(), i ? "::1" : "127.0.0.1",
                       (dir_ + "/www").c_str(), nullptr);
                _exit(127);
            }
        }
        // zyva holds the tap once its monitor is up; then the tap moves to
        // the guest.  No duplicate address detection: the address is usable
        // at once.
        for (int i = 0; i < 200 && access((dir_ + "/m.sock").c_str(), F_OK) != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ok = sh("ip -n " + zh_ + " link set zt netns " + zg_) == 0 &&
             sh("ip -n " + zg_ + " link set zt up") == 0 &&
             sh("ip -n " + zg_ + " addr add 10.0.2.15/24 dev zt") == 0 &&
             sh("ip -n " + zg_ + " -6 addr add fec0::15/64 dev zt nodad") == 0;
        if (!ok) {
            why_ = "could not start the session";
            return;
        }
        // Both servers answer through the stack before any run counts.
        for (const char *url : {"http://10.0.2.2:8000/", "http://[fec0::2]:8000/"}) {
            bool up = false;
            for (int i = 0; i < 100 && !up; i++) {
                std::string cmd = "ip netns exec " + zg_ +
                                  " curl -gsf --noproxy \"*\" --max-time 5 -o /dev/null \"" + url +
                                  "\"";
                up = sh(cmd, 10) == 0;
                if (!up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            if (!up) {
                why_ = std::string("no answer from ") + url;
                return;
            }
        }
    }
    ~Session()
    {
        for (pid_t p : {http_[0], http_[1], zyva_}) {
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
    // Seconds for the whole download, or 0 when it failed or came short.
    double download(const char *host)
    {
        std::string out = capture("ip netns exec " + zg_ +
                                      " curl -gsf --noproxy \"*\" --max-time 100 -o /dev/null "
                                      "-w \"%{size_download} %{time_total}\" \"http://" +
                                      host + ":8000/blob\"",
                                  120);
        char *end = nullptr;
        long size = strtol(out.c_str(), &end, 10);
        if (size != kBlobBytes) {
            return 0;
        }
        return strtod(end, nullptr);
    }

private:
    std::string why_, zh_, zg_, dir_;
    pid_t zyva_ = -1, http_[2] = {-1, -1};
};

Session &session()
{
    static Session s;
    return s;
}

// Argument: over IPv6 (1) or IPv4 (0).
void BM_Download64MiB(benchmark::State &state)
{
    Session &s = session();
    if (!s.why().empty()) {
        state.SkipWithError(s.why().c_str());
        return;
    }
    const char *host = state.range(0) ? "[fec0::2]" : "10.0.2.2";
    for (auto _ : state) {
        double secs = s.download(host);
        if (secs <= 0) {
            state.SkipWithError("the download failed");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlobBytes);
}
BENCHMARK(BM_Download64MiB)
    ->ArgNames({"ipv6"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
