// Record and replay of the Xbox's vertical blank: the image polls the
// graphics processor's pending blank eight times and prints how many polls
// each took.  The blank comes from the virtual clock, so the counts are the
// same in the recording and in every replay of its log; one raised by the
// display's refresh on the host's clock would fall between other polls.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "xbox-image-replay.h"

namespace {

using namespace zyva_test;

constexpr int BLANKS = 8;

class VblankReplay : public XboxImageReplay {
protected:
    VblankReplay() : XboxImageReplay(XBOX_VBLANK, "replay-vblank") {}
};

TEST_F(VblankReplay, ReplaysSeeEachBlankAtThePollOfTheRecording)
{
    std::string recorded = record();
    ASSERT_EQ(count_of(recorded, "blank "), BLANKS) << recorded;
    expect_replays_print(recorded, 2);
}

} // namespace
