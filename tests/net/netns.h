// Network namespaces and TAP interfaces that a test makes for itself, with
// unique names, removed when the test ends whatever its outcome.  Traffic
// only ever runs inside them (and on 127.0.0.0/8); nothing here touches
// the host's own interfaces.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace zyva_test {

// Runs a shell command bounded to timeout_s seconds; its exit status, or
// -1 when it was killed or could not run.
inline int netns_sh(const std::string &cmd, int timeout_s = 30)
{
    std::string bounded = "timeout -k 5 " + std::to_string(timeout_s) + " sh -c '" + cmd + "'";
    int st = system(bounded.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What the namespace tests need and this machine lacks, or "".
inline std::string netns_missing()
{
    if (geteuid() != 0) {
        return "root";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "/dev/net/tun";
    }
    std::string probe = "ztprobe" + std::to_string(getpid());
    if (netns_sh("ip netns add " + probe + " 2>/dev/null", 10) != 0) {
        return "ip netns add";
    }
    netns_sh("ip netns del " + probe, 10);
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
    ~Netns() { netns_sh("ip netns del " + name_ + " 2>/dev/null", 10); }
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
