// The console's picture through a saved state: a flash image (guests/
// xbox-nv2a-scene.asm) draws through the 3D class and sets a mode; after
// savevm and -loadvm in a new process, and after a live migration, the
// screendump equals the saved one and the guest's next draw gives the
// same picture as in a run never saved; so it does after the machine was
// stopped and continued many times.  A stream without the device's and the
// AGP bridge's sections (as made before they had them) still loads, with a
// warning.  Checked by nv2a-snapshot.py over the machine protocol.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "gl-probe.h"
#include "program-run.h"
#include "temp-file.h"

namespace {

class Nv2aSnapshot : public ::testing::TestWithParam<const char *> {};

TEST_P(Nv2aSnapshot, Scenario)
{
    ZYVA_SKIP_WITHOUT_GL();
    setenv("ZYVA_AUDIO_DRV", "none", 1);
    zyva_test::TempDir tmp("nv2a-snapshot");
    const std::string cmd = std::string(PYTHON3 " " NV2A_SNAPSHOT " " ZYVA_BINARY " " TOOLS_DIR
                                                " " XBOX_GUEST_DIR "/xbox-nv2a-scene.bin '") +
                            tmp.dir() + "' " + GetParam();
    zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 240);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Nv2aSnapshot,
                         ::testing::Values("loadvm", "migrate", "stop_cont", "old_stream"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
