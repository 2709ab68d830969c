// The OR gate of interrupt lines: the OR of the inputs on every change,
// levels as booleans, reset, saved state and the line limit.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/or-irq.h"
#include "migration/vmstate.h"
#include "zdev-test.h"

namespace {

// Places an OR gate device between inputs set by the test and one output line that records what it
// receives. make() creates, sizes, realizes and wires the gate, drive() sets an input, and the
// shared list then holds one entry for each time the gate drove its output. The line count is set
// before realize, where it is checked.
std::vector<int> out_levels;

void record_out(void *opaque, int n, int level)
{
    out_levels.push_back(level);
}

class OrIrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        out_levels.clear();
    }

    void TearDown() override
    {
        // Both pointers are still null if a test ends before make(). The gate goes first, so that
        // it is gone when the line it drives is freed.
        if (dev) {
            object_unparent(OBJECT(dev));
        }
        if (out) {
            object_unparent(OBJECT(out));
            irq_free(out);
        }
    }

    // A realized gate of n lines whose output is recorded.
    void make(int n)
    {
        dev = DEVICE(object_new(TYPE_OR_IRQ));
        object_property_set_int(OBJECT(dev), n, "num-lines", &error_abort);
        object_property_set_bool(OBJECT(dev), true, "realized", &error_abort);
        // The realized device is held by its parent in the object tree, so the creation reference
        // can go; TearDown later unparents it.
        object_unref(OBJECT(dev));
        out = zyva_allocate_irq(record_out, nullptr, 0);
        zdev_connect_gpio_out(dev, 0, out);
    }

    void drive(int line, int level) { irq_set_level(zdev_get_gpio_in(dev, line), level); }

    Device *dev = nullptr;
    IrqLine *out = nullptr;
};

TEST_F(OrIrqTest, OutputIsTheOrOfTheInputsOnEveryChange)
{
    make(3);
    drive(0, 1);
    drive(2, 1);
    drive(0, 0);
    drive(2, 0);
    // Driven on every input change, also when the OR stays the same.
    EXPECT_EQ(out_levels, (std::vector<int>{1, 1, 1, 0}));
}

TEST_F(OrIrqTest, AnyNonZeroLevelCountsAsOne)
{
    make(2);
    drive(1, 5);
    // Negative levels count as high too. The stored levels are booleans, so the output is 1 and
    // never the 5 or -3 put in.
    drive(0, -3);
    drive(1, 0);
    EXPECT_EQ(out_levels, (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(OR_IRQ(dev)->levels[0]);
}

TEST_F(OrIrqTest, ResetClearsTheLevelsButLeavesTheOutput)
{
    make(2);
    drive(0, 1);
    drive(1, 1);
    device_reset(dev);
    // Still two entries: the reset itself drives nothing.
    EXPECT_EQ(out_levels, (std::vector<int>{1, 1}));
    for (bool level : OR_IRQ(dev)->levels) {
        EXPECT_FALSE(level);
    }
    // Input 1 was high before the reset; now nothing is.
    drive(0, 0);
    // Had the reset kept input 1, this drive would have given 1.
    EXPECT_EQ(out_levels, (std::vector<int>{1, 1, 0}));
}

TEST_F(OrIrqTest, TheLevelsAreSavedState)
{
    make(1);
    const VMStateDescription *vmsd = zdev_get_vmsd(dev);
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "or-irq");
    EXPECT_EQ(vmsd->version_id, 1);
    EXPECT_EQ(vmsd->minimum_version_id, 1);
    EXPECT_STREQ(vmsd->fields[0].name, "levels");
    EXPECT_EQ(vmsd->fields[0].offset, offsetof(OrIrqState, levels));
    // The whole array is saved, whatever the line count; this gate has just one line.
    EXPECT_EQ(vmsd->fields[0].num, MAX_OR_LINES);
    EXPECT_EQ(vmsd->fields[1].name, nullptr);
    EXPECT_EQ(vmstate_registration_count(vmsd, dev), 1);
    EXPECT_FALSE(DEVICE_GET_CLASS(dev)->user_creatable);
}

TEST_F(OrIrqTest, DefaultsToOneLineAndHoldsAtMostFifteen)
{
    Device *fresh = DEVICE(object_new(TYPE_OR_IRQ));
    EXPECT_EQ(object_property_get_uint(OBJECT(fresh), "num-lines", &error_abort), 1u);
    object_property_set_int(OBJECT(fresh), 16, "num-lines", &error_abort);
    // The limit is strict, so 16 lines die and 15 is the largest gate. The death happens in a
    // child process, which leaves fresh unrealized here and one unref enough to drop it.
    EXPECT_DEATH(object_property_set_bool(OBJECT(fresh), true, "realized", nullptr),
                 "s->num_lines < MAX_OR_LINES");
    object_unref(OBJECT(fresh));

    make(15);
    drive(14, 1);
    EXPECT_EQ(out_levels, (std::vector<int>{1}));
}

} // namespace
