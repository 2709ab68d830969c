// Record and replay of the Xbox waiting on its graphics processor's
// command thread: the image counts its polls until a drawn picture's
// semaphore, until each notify interrupt and until the release after its
// answer, and sums the picture the first notify wrote back.  The thread's
// work reaches the guest where the log puts it, so every replay prints
// the recording's counts.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "xbox-image-replay.h"

namespace {

using namespace zyva_test;

constexpr int ROUNDS = 4;

class PullerReplay : public XboxImageReplay {
protected:
    PullerReplay() : XboxImageReplay(XBOX_PULLER, "replay-puller") {}
};

TEST_F(PullerReplay, ReplaysSeeTheCommandThreadsWorkAtThePollOfTheRecording)
{
    std::string recorded = record();
    ASSERT_EQ(count_of(recorded, "draw "), 1) << recorded;
    ASSERT_EQ(count_of(recorded, "notify "), ROUNDS) << recorded;
    ASSERT_EQ(count_of(recorded, "release "), ROUNDS) << recorded;
    ASSERT_EQ(count_of(recorded, "surface "), 1) << recorded;
    // The clear and the triangle are in RAM: not the sum of a blank surface.
    EXPECT_EQ(recorded.find("surface 00000000"), std::string::npos) << recorded;
    expect_replays_print(recorded, 3);
}

} // namespace
