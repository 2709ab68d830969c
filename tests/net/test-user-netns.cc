// The "user" back-end serving a real Linux guest: zyva in a namespace of
// its own (zh: lo only, with dnsmasq and python servers on 127.0.0.1)
// and the guest's namespace (zg) on the tap zt, where 10.0.2.0/24 exists
// only.  Nothing reaches any other address.  Needs root, /dev/net/tun and
// ip netns, udhcpc, dhclient, dig and dnsmasq; skips naming what is
// missing.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "net/user-netns-session.h"

namespace {

TEST(UserNetns, ALinuxGuestGetsItsLeaseAndReachesTheHost)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    if (std::string tool = zyva_test::missing_tool({"udhcpc", "dhclient", "dig", "dnsmasq"});
        !tool.empty()) {
        GTEST_SKIP() << "needs " << tool;
    }
    zyva_test::expect_user_session_passes(USER_SESSION, "ztu", "user", "", 300);
}

// A helper server that never says it is ready is ended with the failure
// it raises: its session gets no helper to end and leaves nothing behind.
TEST(UserNetns, AHelperThatIsNeverReadyEndsWithItsFailure)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    zyva_test::Netns ns("ztur");
    ASSERT_TRUE(ns.ok());
    zyva_test::TempDir dir("user-helper");
    const char *script =
        "import os, sys\n"
        "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
        "from usernet import Fail, Server\n"
        "try:\n"
        "    Server(sys.argv[2], 'import time; print(\"busy\", flush=True); time.sleep(600)')\n"
        "except Fail as e:\n"
        "    print('refused:', e)\n";
    ASSERT_TRUE(zyva_test::write_file(dir.path("helper.py"), script));
    zyva_test::ProgramRun r =
        zyva_test::run_command(dir.dir(), PYTHON3 " helper.py " USER_SESSION " " + ns.name(), 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("refused: helper ", 0), 0u) << r.out;
    ZYVA_EXPECT_NETNS_EMPTY(ns);
}

// IPv6 and TFTP for the same kind of guest: router and neighbour
// discovery (rdisc6, ndisc6), pings, UDP and TCP through fec0::2 to the
// host's ::1 (a curl download, MSS 1440 in tcpdump, checksums and ICMPv6
// errors in tshark), a host forward over IPv4 with IPv6 on, a DHCPv6
// information request, and tftp-hpa and curl fetching files over IPv4 and
// IPv6, also with one in ten of the guest's acknowledgements dropped by
// nftables, and a client that repeats one ACK getting no more DATA than
// one resend beyond dnsmasq's count.  Only ::1 and 127.0.0.1 are used on the host side; fec0::/64
// and 10.0.2.0/24 exist only on the tap.
class User6Netns : public ::testing::TestWithParam<const char *> {};

TEST_P(User6Netns, ALinuxGuestGetsIpv6AndTftp)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    if (std::string tool = zyva_test::missing_tool(
            {"rdisc6", "ndisc6", "tftp", "curl", "nft", "tcpdump", "tshark", "dnsmasq"});
        !tool.empty()) {
        GTEST_SKIP() << "needs " << tool;
    }
    zyva_test::expect_user_session_passes(USER6_SESSION, "ztu6", "user6",
                                          std::string(" ") + GetParam(), 300);
}

// "on": the host's resolv.conf has an IPv6 server, so advertisements
// carry the DNS option.
INSTANTIATE_TEST_SUITE_P(HostDns6, User6Netns, ::testing::Values("off", "on"));

} // namespace
