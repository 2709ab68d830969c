// Record and replay of the Xbox sleeping through its USB controllers'
// frames: the image brings up both root hubs, enables the game controller's
// port by a reset, then halts between the first controller's start-of-frame
// interrupts and prints the sum of the time stamp counter and the frame
// number seen at each.  Guest time moves on by warps of the clock while the
// processor idles; every replay of the log warps where the recording did,
// so it prints the recording's sums and ends as it ended.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "xbox-image-replay.h"

namespace {

using namespace zyva_test;

constexpr int LINES = 4;

class UsbFramesReplay : public XboxImageReplay {
protected:
    // The board's default game controller, which -nodefaults leaves out.
    UsbFramesReplay()
        : XboxImageReplay(XBOX_USB_FRAMES, "replay-usb", " -device usb-xbox-gamepad,port=1")
    {
    }
};

TEST_F(UsbFramesReplay, ReplaysSeeEachFrameAtTheGuestTimeOfTheRecording)
{
    std::string recorded = record();
    ASSERT_EQ(count_of(recorded, "hub ok"), 1) << recorded;
    ASSERT_EQ(count_of(recorded, "port 1 enabled"), 1) << recorded;
    ASSERT_EQ(count_of(recorded, "frames "), LINES) << recorded;
    expect_replays_print(recorded, 4);
}

} // namespace
