// The Xbox board with a virtio network function on a UDP socket back end,
// run as a user runs the program: the test image
// (guests/xbox-virtio-net.asm) sets the receive filter through the control
// queue, sends two frames and logs those it receives; net-peer.py is the
// other UDP end and the monitor client, and the oracle for every byte and
// every filter decision.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "command-output.h"
#include "gl-probe.h"
#include "program-run.h"

namespace {

using namespace zyva_test;

TEST(XboxVirtioNet, TheTestImageSortsThePeersFrames)
{
    // The board's graphics processor needs OpenGL.
    ZYVA_SKIP_WITHOUT_GL();
    TempDir dir("virtio-net-xbox");
    std::string img = read_file(VIRTIO_NET_GUEST);
    ASSERT_EQ(img.size(), 65536u);
    ASSERT_TRUE(write_file(dir.path("xbox-virtio-net.bin"), img));
    int status = -1;
    std::string out = command_output("timeout 120 " PYTHON3 " " NET_PEER " " ZYVA_BINARY
                                     " xbox-virtio-net.bin '" + dir.dir() + "' " ZMP_CLIENT,
                                     &status);
    EXPECT_EQ(out, "PASS\n") << read_file(dir.path("stderr.txt"));
    EXPECT_EQ(status, 0);
}

} // namespace
