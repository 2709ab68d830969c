// The socket back-end in the program, driven by socket-session.py:
// descriptors handed in through the machine protocol and inherited by
// number, a listener and a connector restarted in turn, and three
// instances on one multicast group.  Everything runs on 127.0.0.1 and Unix
// sockets.  The multicast session runs in a network namespace of the test
// whose only interface is lo (multicast switched on), with the group joined
// on 127.0.0.1; it needs root and ip netns, and skips naming what is
// missing.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "net/netns-processes.h"
#include "net/netns.h"
#include "program-run.h"

namespace {

std::string session(const std::string &dir, const char *scenario)
{
    return std::string(PYTHON3 " " SOCKET_SESSION " " ZYVA_BINARY " " ZMP_CLIENT " ") + dir + " " +
           scenario;
}

TEST(SocketSession, HandedInAndInheritedSocketsJoinOneHub)
{
    zyva_test::TempDir dir("netsock-fd");
    zyva_test::ProgramRun r = zyva_test::run_command(dir.dir(), session(dir.dir(), "fd"), 120);
    EXPECT_EQ(r.out, "PASS\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST(SocketSession, ListenerAndConnectorCarryFramesAndBothRestart)
{
    zyva_test::TempDir dir("netsock-stream");
    zyva_test::ProgramRun r = zyva_test::run_command(dir.dir(), session(dir.dir(), "stream"), 120);
    EXPECT_EQ(r.out, "PASS\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST(SocketSession, ThreeMulticastInstancesFormOneSegment)
{
    ZYVA_SKIP_WITHOUT_NETNS();
    zyva_test::Netns ns("ztmc");
    ASSERT_TRUE(ns.ok());
    ASSERT_EQ(zyva_test::netns_sh("ip -n " + ns.name() + " link set lo multicast on"), 0);
    zyva_test::TempDir dir("netsock-mcast");
    zyva_test::ProgramRun r = zyva_test::run_command(
        dir.dir(), "ip netns exec " + ns.name() + " " + session(dir.dir(), "mcast"), 120);
    EXPECT_EQ(r.out, "PASS\n") << r.err;
    EXPECT_EQ(r.status, 0);
    ZYVA_EXPECT_NETNS_EMPTY(ns);
}

} // namespace
