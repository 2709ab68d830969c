// Network namespaces and TAP interfaces that a test makes for itself, with
// unique names, removed when the test ends whatever its outcome.  Traffic
// only ever runs inside them (and on 127.0.0.0/8); nothing here touches
// the host's own interfaces.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zyva_test {

// Runs a shell command bounded to timeout_s seconds; its exit status, or
// -1 when it was killed or could not run.
inline int netns_sh(const std::string &cmd, int timeout_s = 30)
{
    std::string bounded = "timeout -k 5 " + std::to_string(timeout_s) + " sh -c '" + cmd + "'";
    int st = system(bounded.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The first line a shell command bounded to timeout_s seconds writes to
// standard output or standard error, and its exit status (-1 when it was
// killed or could not run).
inline int netns_sh_line(const std::string &cmd, std::string *line, int timeout_s = 30)
{
    std::string bounded = "timeout -k 5 " + std::to_string(timeout_s) + " sh -c '" + cmd + "' 2>&1";
    line->clear();
    FILE *f = popen(bounded.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        out += buf;
    }
    int st = pclose(f);
    *line = out.substr(0, out.find('\n'));
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What the namespace tests need and this machine lacks, or "".  A
// namespace that can be made but not entered (in a chroot whose root is
// no mount point of its own, "ip netns exec" cannot make / a slave) counts
// as missing: every test runs its programs through "ip netns exec".
inline std::string netns_missing()
{
    if (geteuid() != 0) {
        return "root";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "/dev/net/tun";
    }
    std::string probe = "ztprobe" + std::to_string(getpid());
    std::string why;
    if (netns_sh_line("ip netns add " + probe, &why, 10) != 0) {
        return "network namespaces (ip netns add: " + why + ")";
    }
    int st = netns_sh_line("ip netns exec " + probe + " true", &why, 10);
    netns_sh("ip netns del " + probe + " 2>/dev/null", 10);
    if (st != 0) {
        return "network namespaces that can be entered (ip netns exec: " + why + ")";
    }
    return "";
}

#define ZYVA_SKIP_WITHOUT_NETNS()                                                                  \
    do {                                                                                           \
        std::string missing_ = zyva_test::netns_missing();                                         \
        if (!missing_.empty()) {                                                                   \
            GTEST_SKIP() << "needs " << missing_;                                                  \
        }                                                                                          \
    } while (0)

// A namespace named "<prefix><pid>" with its loopback up.
class Netns {
public:
    explicit Netns(const std::string &prefix) : name_(prefix + std::to_string(getpid()))
    {
        netns_sh("ip netns del " + name_ + " 2>/dev/null", 10);
        ok_ = netns_sh("ip netns add " + name_, 10) == 0 &&
              netns_sh("ip -n " + name_ + " link set lo up", 10) == 0;
    }
    // What still runs in the namespace goes with it: a daemon that left
    // its session (a DHCP client that went to the background) or a helper
    // of a script that was killed would otherwise outlive the test.
    ~Netns()
    {
        netns_sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -KILL 2>/dev/null", 10);
        netns_sh("ip netns del " + name_ + " 2>/dev/null", 10);
    }
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    // A persistent TAP interface in this namespace.
    bool add_tap(const std::string &ifname)
    {
        return netns_sh("ip -n " + name_ + " tuntap add dev " + ifname + " mode tap", 10) == 0;
    }

private:
    std::string name_;
    bool ok_ = false;
};

} // namespace zyva_test
