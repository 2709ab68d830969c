// Record and replay of the Xbox's vertical blank: the image polls the
// graphics processor's pending blank eight times and prints how many polls
// each took.  The blank comes from the virtual clock, so the counts are the
// same in the recording and in every replay of its log; one raised by the
// display's refresh on the host's clock would fall between other polls.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "gl-probe.h"
#include "program-run.h"
#include "temp-file.h"

namespace {

using namespace zyva_test;

constexpr int BLANKS = 8;
// The guest's exit through isa-debug-exit with value 0x21.
constexpr int GUEST_STATUS = 67;
// A whole run, even on a loaded machine under the sanitizers.
constexpr int RUN_SECONDS = 240;

class VblankReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board's graphics processor needs OpenGL.
        ZYVA_SKIP_WITHOUT_GL();
        ASSERT_TRUE(write_file(dir_.path("xbox-vblank.bin"), read_file(XBOX_VBLANK)));
    }

    ProgramRun run(const std::string &rr, const std::string &out)
    {
        return run_command(dir_.dir(),
                           ZYVA_BINARY " -machine xbox -bios xbox-vblank.bin -nodefaults "
                                       "-display none -device isa-debug-exit -debugcon file:" +
                               out + " -icount shift=7," + rr,
                           RUN_SECONDS);
    }

    TempDir dir_{"replay-vblank"};
};

int count_of(const std::string &text, const std::string &word)
{
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        n++;
    }
    return n;
}

TEST_F(VblankReplay, ReplaysSeeEachBlankAtThePollOfTheRecording)
{
    ProgramRun rec = run("rr=record,rrfile=r.log", "rec.txt");
    std::string recorded = read_file(dir_.path("rec.txt"));
    ASSERT_EQ(rec.status, GUEST_STATUS) << rec.err << recorded;
    ASSERT_EQ(count_of(recorded, "blank "), BLANKS) << recorded;

    for (int round = 0; round < 2; round++) {
        ProgramRun rep = run("rr=replay,rrfile=r.log", "rep.txt");
        std::string replayed = take_file(dir_.path("rep.txt"));
        EXPECT_EQ(rep.status, GUEST_STATUS) << "replay " << round << ": " << rep.err << replayed;
        EXPECT_EQ(replayed, recorded) << "replay " << round;
    }
}

} // namespace
