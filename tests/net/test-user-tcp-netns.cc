// TCP of the "user" back-end serving a real Linux guest: zyva in a
// namespace of its own (zh: lo only, with the host's servers on
// 127.0.0.1) and the guest's namespace (zg) on the tap zt, where
// 10.0.2.0/24 exists only.  Nothing reaches any other address.  Needs
// root, /dev/net/tun and ip netns, udhcpc, curl, tcpdump, tshark, iperf3
// and python3's pyftpdlib; skips naming what is missing.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "net/netns.h"
#include "program-run.h"

namespace {

TEST(UserTcpNetns, ALinuxGuestTalksTcpToTheHostAndIsReachedThroughForwards)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    for (const char *tool : {"udhcpc", "curl", "tcpdump", "tshark", "iperf3"}) {
        if (zyva_test::netns_sh(std::string("command -v ") + tool + " >/dev/null", 10) != 0) {
            GTEST_SKIP() << "needs " << tool;
        }
    }
    if (zyva_test::netns_sh(PYTHON3 " -c \"import pyftpdlib\" 2>/dev/null", 10) != 0) {
        GTEST_SKIP() << "needs python3-pyftpdlib";
    }
    zyva_test::Netns zh("ztth");
    zyva_test::Netns zg("zttg");
    ASSERT_TRUE(zh.ok() && zg.ok());
    ASSERT_TRUE(zh.add_tap("zt"));
    zyva_test::TempDir dir("usertcp");
    zyva_test::ProgramRun r =
        zyva_test::run_command(dir.dir(),
                               std::string(PYTHON3 " " TCP_SESSION " " ZYVA_BINARY " ") +
                                   dir.dir() + " " + zh.name() + " " + zg.name(),
                               600);
    EXPECT_EQ(r.out, "PASS\n") << r.err << zyva_test::read_file(dir.dir() + "/err.txt");
    EXPECT_EQ(r.status, 0);
}

} // namespace
