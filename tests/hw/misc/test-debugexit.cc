// "isa-debug-exit" through its port: the exit status a write makes, the
// window its properties place, and a window outside the port space.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "exec/ioport.h"
#include "hw/isa/isa-fixture.h"
#include "hw/zdev-properties.h"
#include "take-error.h"
#include "util/main-loop.h"

namespace {

// The port ends the program without a word: standard error stays empty.
constexpr const char *NOTHING_PRINTED = "^$";

class DebugExitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        zyva_mutex_lock_iothread();
        bus_ = isa_fixture_bus();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // The realize's error, "" when it succeeds (a failed realize drops the
    // device itself).
    std::string add(uint32_t iobase, uint32_t iosize)
    {
        ISADevice *dev = isa_create(bus_, "isa-debug-exit");
        zdev_prop_set_uint32(DEVICE(dev), "iobase", iobase);
        zdev_prop_set_uint32(DEVICE(dev), "iosize", iosize);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        return take_error(err);
    }

    ISABus *bus_ = nullptr;
};

TEST_F(DebugExitTest, AByteWriteExitsWithTheValueShiftedAndOdd)
{
    ASSERT_EQ(add(0x501, 2), "");
    EXPECT_EXIT(cpu_outb(0x501, 0x10), ::testing::ExitedWithCode(0x21), NOTHING_PRINTED);
    EXPECT_EXIT(cpu_outb(0x502, 0x00), ::testing::ExitedWithCode(1), NOTHING_PRINTED);
}

TEST_F(DebugExitTest, TheHostKeepsTheStatusModulo256)
{
    ASSERT_EQ(add(0xf4, 4), "");
    // (0x12345680 << 1) | 1 = 0x2468ad01.
    EXPECT_EXIT(cpu_outl(0xf4, 0x12345680), ::testing::ExitedWithCode(0x01), NOTHING_PRINTED);
    EXPECT_EXIT(cpu_outw(0xf6, 0x7f), ::testing::ExitedWithCode(0xff), NOTHING_PRINTED);
}

TEST_F(DebugExitTest, ReadsAnswerAsAnUnassignedPort)
{
    ASSERT_EQ(add(0x600, 1), "");
    EXPECT_EQ(cpu_inb(0x600), 0xff);
}

std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

TEST_F(DebugExitTest, AWindowOutsideThePortSpaceFailsTheRealize)
{
    struct Case {
        uint32_t iobase, iosize;
    } cases[] = {{0xffff, 2}, {0x10000, 1}, {0x700, 0}};
    for (const Case &c : cases) {
        std::string want = "isa-debug-exit: a window of " + hex(c.iosize) + " ports at " +
                           hex(c.iobase) + " does not fit the I/O space";
        EXPECT_EQ(add(c.iobase, c.iosize), want);
    }
}

} // namespace
