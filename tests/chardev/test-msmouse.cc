// The serial mouse: the Microsoft protocol's packets for motion and
// buttons, the middle button's extension byte and the bounded queue.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input-chardev-test.h"

namespace {

// Sends relative motion and button events to the mouse and compares the bytes its front end
// receives. Motion adds up inside the device until input_sync turns it into a packet, and take()
// hands over what has arrived since the last call. Setting fe_.room to 0 holds packets back in the
// device's queue, and open_up lets them out again.
class MsmouseTest : public InputChardevTest {
protected:
    MsmouseTest() : InputChardevTest("mouse", TYPE_CHARDEV_MSMOUSE) {}

    void move(int64_t dx, int64_t dy) { send_motion(INPUT_EVENT_KIND_REL, dx, dy); }

    void button(InputButton b, bool down)
    {
        send_button(b, down);
        input_sync();
    }
};

TEST_F(MsmouseTest, NoOpenedEventAndWritesAreTakenWithoutEffect)
{
    EXPECT_EQ(chr_->be_open, 0);
    EXPECT_TRUE(fe_.events.empty());
    EXPECT_EQ(fe_.write("ATZ\r\n"), 5);
    EXPECT_TRUE(take().empty());
}

TEST_F(MsmouseTest, MotionPackets)
{
    struct Case {
        int64_t dx, dy;
        Bytes packet;
    };
    // The low six bits of each delta fill bytes two and three, and the top two go into the first
    // byte, X in bits 0-1 and Y in bits 2-3. For 5 and -3 (0xfd) that gives 0x40 | 0x0c, 0x05,
    // 0x3d.
    const Case cases[] = {
        {5, -3, {0x4c, 0x05, 0x3d}},
        {0, 0, {0x40, 0x00, 0x00}},
        {-1, 1, {0x43, 0x3f, 0x01}},
        {127, -128, {0x49, 0x3f, 0x00}},
        // Only the low 8 bits of a delta go out.
        {0x1c5, 0x100, {0x43, 0x05, 0x00}},
        {INT64_MAX, INT64_MIN, {0x43, 0x3f, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dx);
        move(c.dx, c.dy);
        EXPECT_EQ(take(), c.packet);
    }
}

TEST_F(MsmouseTest, MotionAddsUpUntilTheNextPacket)
{
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 2);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_X, 3);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, -1);
    send_move(INPUT_EVENT_KIND_REL, INPUT_AXIS_Y, -2);
    input_sync();
    EXPECT_EQ(take(), (Bytes{0x4c, 0x05, 0x3d}));
    // The next packet starts from zero.
    input_sync();
    EXPECT_TRUE(take().empty());
    move(0, 0);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00}));
}

TEST_F(MsmouseTest, LeftAndRightButtons)
{
    // Left sets 0x20 and right 0x10 in the first byte, so both held give 0x70.
    button(INPUT_BUTTON_LEFT, true);
    EXPECT_EQ(take(), (Bytes{0x60, 0x00, 0x00}));
    button(INPUT_BUTTON_RIGHT, true);
    EXPECT_EQ(take(), (Bytes{0x70, 0x00, 0x00}));
    button(INPUT_BUTTON_LEFT, false);
    EXPECT_EQ(take(), (Bytes{0x50, 0x00, 0x00}));
    button(INPUT_BUTTON_RIGHT, false);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00}));
}

TEST_F(MsmouseTest, MiddleButtonAddsAFourthByteUntilItsReleaseIsReported)
{
    button(INPUT_BUTTON_MIDDLE, true);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00, 0x20}));
    move(1, 0);
    EXPECT_EQ(take(), (Bytes{0x40, 0x01, 0x00, 0x20}));
    button(INPUT_BUTTON_MIDDLE, false);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00, 0x00}));
    move(1, 0);
    EXPECT_EQ(take(), (Bytes{0x40, 0x01, 0x00}));
    // Wheel buttons are not part of the protocol.
    button(INPUT_BUTTON_WHEEL_UP, true);
    EXPECT_EQ(take(), (Bytes{0x40, 0x00, 0x00}));
}

TEST_F(MsmouseTest, AFullQueueDropsWholePackets)
{
    fe_.room = 0;
    for (int i = 0; i < 11; i++) {
        move(i + 1, 0);
    }
    // Ten 3-byte packets fit the 32-byte queue; the eleventh does not.
    fe_.open_up(4);
    EXPECT_EQ(take(), (Bytes{0x40, 0x01, 0x00, 0x40}));
    fe_.open_up();
    const Bytes rest = take();
    // Ten packets make 30 bytes, and 4 have been read. What is left starts with the X byte of the
    // second packet and ends with the tenth, whose X is 0x0a.
    ASSERT_EQ(rest.size(), 26u);
    EXPECT_EQ(rest[0], 0x02);
    EXPECT_EQ(rest[rest.size() - 2], 0x0a);

    // A 4-byte packet needs four free bytes.
    fe_.room = 0;
    for (int i = 0; i < 10; i++) {
        move(1, 0);
    }
    button(INPUT_BUTTON_MIDDLE, true);
    fe_.open_up();
    // The ten motions fill 30 of the 32 bytes, so the button's packet is dropped whole and no part
    // of it is queued.
    EXPECT_EQ(take().size(), 30u);
}

TEST_F(MsmouseTest, RemovedMouseHearsNoMore)
{
    object_unparent(OBJECT(chr_));
    chr_ = nullptr;
    move(1, 1);
    EXPECT_TRUE(take().empty());
}

} // namespace
