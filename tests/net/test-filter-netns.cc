// Net filters on real TAP interfaces: captures read by capinfos and
// tshark, a mirror and a redirector with python3 peers on Unix-socket
// devices, a buffer, two instances whose redirectors cross, and two
// instances bridged by a socket link on 127.0.0.1 with a capture.  Needs
// root, /dev/net/tun and ip netns; skips naming what is missing.  The
// hosts live in namespaces this test makes (zyva's has only lo and its
// taps): no traffic leaves them.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "net/netns-processes.h"
#include "net/netns.h"
#include "program-run.h"

namespace {

void run_session(const char *mode)
{
    zyva_test::Netns zh("ztfh");
    zyva_test::Netns g1("ztf1");
    zyva_test::Netns g2("ztf2");
    ASSERT_TRUE(zh.ok() && g1.ok() && g2.ok());
    ASSERT_TRUE(zh.add_tap("za"));
    ASSERT_TRUE(zh.add_tap("zb"));
    zyva_test::TempDir dir("filter");
    zyva_test::ProgramRun r = zyva_test::run_command(
        dir.dir(),
        std::string(PYTHON3 " " FILTER_SESSION " " ZYVA_BINARY " ") + dir.dir() + " " + zh.name() +
            " " + g1.name() + " " + g2.name() + " " + mode,
        300);
    EXPECT_EQ(r.out, "PASS\n") << r.err << zyva_test::read_file(dir.dir() + "/one-err.txt")
                               << zyva_test::read_file(dir.dir() + "/a-err.txt")
                               << zyva_test::read_file(dir.dir() + "/b-err.txt");
    EXPECT_EQ(r.status, 0);
    for (const zyva_test::Netns *ns : {&zh, &g1, &g2}) {
        ZYVA_EXPECT_NETNS_EMPTY(*ns);
    }
}

TEST(FilterNetns, DumpMirrorRedirectorAndBufferOnOneInstance)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    run_session("one");
}

TEST(FilterNetns, TwoInstancesWhoseRedirectorsCrossForwardPings)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    run_session("cross");
}

TEST(FilterNetns, CrossingRedirectorsWithTheVnetHeaderLength)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    run_session("cross-vnet");
}

TEST(FilterNetns, TwoInstancesOverASocketLinkWithACaptureAndARestartedPeer)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    run_session("socket");
}

} // namespace
