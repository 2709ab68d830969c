// The Xbox board with virtio serial, balloon, entropy and keyboard
// functions, run as a user runs the program: the test image
// (guests/xbox-virtio-misc.asm) goes through the serial control handshake,
// echoes the peer's bytes, inflates the balloon, posts statistics, takes
// rate-limited entropy and reads keys; misc-harness.py is the entropy
// daemon, the port's peer and the monitor client, and the oracle for every
// byte the guest logs.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "command-output.h"
#include "gl-probe.h"
#include "program-run.h"

namespace {

using namespace zyva_test;

TEST(XboxVirtioMisc, TheTestImageDrivesSerialBalloonEntropyAndKeyboard)
{
    // The board's graphics processor needs OpenGL.
    ZYVA_SKIP_WITHOUT_GL();
    TempDir dir("virtio-misc-xbox");
    std::string img = read_file(VIRTIO_MISC_GUEST);
    ASSERT_EQ(img.size(), 65536u);
    ASSERT_TRUE(write_file(dir.path("xbox-virtio-misc.bin"), img));
    int status = -1;
    std::string out = command_output("timeout 600 " PYTHON3 " " MISC_HARNESS " " ZYVA_BINARY
                                     " xbox-virtio-misc.bin '" + dir.dir() + "' " ZMP_CLIENT,
                                     &status);
    EXPECT_EQ(out, "PASS\n") << read_file(dir.path("stderr.txt"));
    EXPECT_EQ(status, 0);
}

} // namespace
