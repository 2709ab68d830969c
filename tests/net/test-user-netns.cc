// The "user" back-end serving a real Linux guest: zyva in a namespace of
// its own (zh: lo only, with dnsmasq and python servers on 127.0.0.1)
// and the guest's namespace (zg) on the tap zt, where 10.0.2.0/24 exists
// only.  Nothing reaches any other address.  Needs root, /dev/net/tun and
// ip netns, udhcpc, dhclient, dig and dnsmasq; skips naming what is
// missing.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "net/netns.h"
#include "program-run.h"

namespace {

TEST(UserNetns, ALinuxGuestGetsItsLeaseAndReachesTheHost)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    for (const char *tool : {"udhcpc", "dhclient", "dig", "dnsmasq"}) {
        if (zyva_test::netns_sh(std::string("command -v ") + tool + " >/dev/null", 10) != 0) {
            GTEST_SKIP() << "needs " << tool;
        }
    }
    zyva_test::Netns zh("ztuh");
    zyva_test::Netns zg("ztug");
    ASSERT_TRUE(zh.ok() && zg.ok());
    ASSERT_TRUE(zh.add_tap("zt"));
    zyva_test::TempDir dir("user");
    zyva_test::ProgramRun r =
        zyva_test::run_command(dir.dir(),
                               std::string(PYTHON3 " " USER_SESSION " " ZYVA_BINARY " ") +
                                   dir.dir() + " " + zh.name() + " " + zg.name(),
                               300);
    EXPECT_EQ(r.out, "PASS\n") << r.err << zyva_test::read_file(dir.dir() + "/err.txt");
    EXPECT_EQ(r.status, 0);
}

// IPv6 and TFTP for the same kind of guest: router and neighbour
// discovery (rdisc6, ndisc6), pings, UDP and TCP through fec0::2 to the
// host's ::1 (a curl download, MSS 1440 in tcpdump, checksums and ICMPv6
// errors in tshark), a host forward over IPv4 with IPv6 on, a DHCPv6
// information request, and tftp-hpa and curl fetching files over IPv4 and
// IPv6, also with one in ten of the guest's acknowledgements dropped by
// nftables.  Only ::1 and 127.0.0.1 are used on the host side; fec0::/64
// and 10.0.2.0/24 exist only on the tap.
class User6Netns : public ::testing::TestWithParam<const char *> {};

TEST_P(User6Netns, ALinuxGuestGetsIpv6AndTftp)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    for (const char *tool : {"rdisc6", "ndisc6", "tftp", "curl", "nft", "tcpdump", "tshark"}) {
        if (zyva_test::netns_sh(std::string("command -v ") + tool + " >/dev/null", 10) != 0) {
            GTEST_SKIP() << "needs " << tool;
        }
    }
    zyva_test::Netns zh("ztu6h");
    zyva_test::Netns zg("ztu6g");
    ASSERT_TRUE(zh.ok() && zg.ok());
    ASSERT_TRUE(zh.add_tap("zt"));
    zyva_test::TempDir dir("user6");
    zyva_test::ProgramRun r =
        zyva_test::run_command(dir.dir(),
                               std::string(PYTHON3 " " USER6_SESSION " " ZYVA_BINARY " ") +
                                   dir.dir() + " " + zh.name() + " " + zg.name() + " " + GetParam(),
                               300);
    EXPECT_EQ(r.out, "PASS\n") << r.err << zyva_test::read_file(dir.dir() + "/err.txt");
    EXPECT_EQ(r.status, 0);
}

// "on": the host's resolv.conf has an IPv6 server, so advertisements
// carry the DNS option.
INSTANTIATE_TEST_SUITE_P(HostDns6, User6Netns, ::testing::Values("off", "on"));

} // namespace
