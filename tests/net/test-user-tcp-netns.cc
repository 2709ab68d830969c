// TCP of the "user" back-end serving a real Linux guest: zyva in a
// namespace of its own (zh: lo only, with the host's servers on
// 127.0.0.1) and the guest's namespace (zg) on the tap zt, where
// 10.0.2.0/24 exists only.  Nothing reaches any other address.  Needs
// root, /dev/net/tun and ip netns, udhcpc, curl, tcpdump, tshark, iperf3
// and python3's pyftpdlib; skips naming what is missing.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "net/user-netns-session.h"

namespace {

TEST(UserTcpNetns, ALinuxGuestTalksTcpToTheHostAndIsReachedThroughForwards)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    if (std::string tool =
            zyva_test::missing_tool({"udhcpc", "curl", "tcpdump", "tshark", "iperf3"});
        !tool.empty()) {
        GTEST_SKIP() << "needs " << tool;
    }
    if (zyva_test::netns_sh(PYTHON3 " -c \"import pyftpdlib\" 2>/dev/null", 10) != 0) {
        GTEST_SKIP() << "needs python3-pyftpdlib";
    }
    zyva_test::expect_user_session_passes(TCP_SESSION, "ztt", "usertcp", "", 600);
}

} // namespace
