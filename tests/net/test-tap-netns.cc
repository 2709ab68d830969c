// The TAP back-end against real TAP interfaces: two Linux hosts in
// namespaces of their own, joined through zyva's hub 0.  Needs root,
// /dev/net/tun and ip netns; skips naming what is missing.  Everything
// runs in namespaces this test makes (zyva's has only lo and its taps):
// no traffic leaves them.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "net/netns-processes.h"
#include "net/netns.h"
#include "program-run.h"

namespace {

// The session's result; mode "netdev" builds the link from -netdev.
void run_session(const char *mode)
{
    zyva_test::Netns zh("ztzh");
    zyva_test::Netns g1("ztg1");
    zyva_test::Netns g2("ztg2");
    ASSERT_TRUE(zh.ok() && g1.ok() && g2.ok());
    ASSERT_TRUE(zh.add_tap("za"));
    ASSERT_TRUE(zh.add_tap("zb"));
    zyva_test::TempDir dir("tap");
    zyva_test::ProgramRun r = zyva_test::run_command(
        dir.dir(),
        std::string(PYTHON3 " " TAP_SESSION " " ZYVA_BINARY " ") + dir.dir() + " " + zh.name() +
            " " + g1.name() + " " + g2.name() + " " + mode,
        300);
    EXPECT_EQ(r.out, "PASS\n") << r.err << zyva_test::read_file(dir.dir() + "/err.txt");
    EXPECT_EQ(r.status, 0);
    for (const zyva_test::Netns *ns : {&zh, &g1, &g2}) {
        ZYVA_EXPECT_NETNS_EMPTY(*ns);
    }
}

TEST(TapNetns, TwoHostsTalkThroughHubZero)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    run_session("net");
}

TEST(TapNetns, NetdevTapsOnHubportsBuildTheSameLink)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    run_session("netdev");
}

// The commonest TAP line names no scripts with "no" or an empty value: the
// tap opens, as it does without them.
TEST(TapNetns, NoScriptLinesOpenTheTap)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    zyva_test::Netns zh("ztsc");
    ASSERT_TRUE(zh.ok());
    ASSERT_TRUE(zh.add_tap("tap0"));
    zyva_test::TempDir dir("tap-script");
    ASSERT_TRUE(zyva_test::write_file(dir.path("cmds.txt"), "info network\nquit\n"));
    for (const char *scripts :
         {",script=no,downscript=no", ",script=,downscript=", ",downscript=no", ""}) {
        SCOPED_TRACE(scripts);
        zyva_test::ProgramRun r =
            zyva_test::run_command(dir.dir(),
                                   "sh -c 'ip netns exec " + zh.name() +
                                       " " ZYVA_BINARY " -machine none -nodefaults -display none "
                                       "-netdev tap,id=t0,ifname=tap0" +
                                       scripts + " -monitor stdio <cmds.txt'",
                                   60);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("t0: index=0,type=tap,tap: ifname=tap0\r\n"), std::string::npos)
            << r.out;
        ZYVA_EXPECT_NETNS_EMPTY(zh);
    }
}

} // namespace
