// The splitter of interrupt lines: every output follows the input, and the
// line count is checked at realize.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/split-irq.h"
#include "zdev-test.h"

namespace {

// Hangs recording lines on the outputs of a splitter, sets its single input and compares the
// recorded pairs of output number and level. realize_with() sets the line count and realizes the
// device, handing back the error text, or an empty string on success. SetUp creates the device
// unrealized, because the count must be set before realize and the tests use different ones.
struct Seen {
    int n;
    int level;
    bool operator==(const Seen &) const = default;
};
std::vector<Seen> seen;

void record(void *opaque, int n, int level)
{
    // n is the number the line was allocated with, which tells the outputs apart.
    seen.push_back({n, level});
}

std::string realize_with(Device *dev, int lines)
{
    // The property itself takes 0 and 16 without an error; only the realize below refuses them.
    object_property_set_int(OBJECT(dev), lines, "num-lines", &error_abort);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    return take_error(err);
}

class SplitIrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        seen.clear();
        dev = DEVICE(object_new(TYPE_SPLIT_IRQ));
    }

    void TearDown() override
    {
        // A device that was never realized has no parent to leave. The creation reference is kept
        // by the fixture and dropped separately, before the output lines are freed.
        if (OBJECT(dev)->parent) {
            object_unparent(OBJECT(dev));
        }
        object_unref(OBJECT(dev));
        for (IrqLine *line : outs) {
            object_unparent(OBJECT(line));
            irq_free(line);
        }
    }

    Device *dev;
    std::vector<IrqLine *> outs;
};

TEST_F(SplitIrqTest, EveryOutputFollowsTheInputInOrder)
{
    ASSERT_EQ(realize_with(dev, 3), "");
    for (int i = 0; i < 3; i++) {
        outs.push_back(zyva_allocate_irq(record, nullptr, i));
        zdev_connect_gpio_out(dev, i, outs.back());
    }
    irq_set_level(zdev_get_gpio_in(dev, 0), 5);
    irq_set_level(zdev_get_gpio_in(dev, 0), 0);
    // Levels pass unchanged, not reduced to 0 or 1.
    EXPECT_EQ(seen, (std::vector<Seen>{{0, 5}, {1, 5}, {2, 5}, {0, 0}, {1, 0}, {2, 0}}));
}

TEST_F(SplitIrqTest, TheLineCountIsCheckedAtRealize)
{
    // The upper bound is exclusive, so 15 is the largest count. The good count comes last because
    // one device runs through the cases: a refused realize can be tried again, but after a success
    // it stays realized.
    const struct {
        int lines;
        const char *error;
    } cases[] = {
        {0, "IRQ splitter number of lines 0 is not between 1 and 16"},
        {16, "IRQ splitter number of lines 16 is not between 1 and 16"},
        {15, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(realize_with(dev, c.lines), c.error);
        EXPECT_EQ(dev->realized, c.error[0] == '\0');
    }
    // Outputs are numbered from 0, so 14 is the last of 15.
    EXPECT_NE(object_property_find(OBJECT(dev), "unnamed-gpio-out[14]", nullptr), nullptr);
    EXPECT_FALSE(DEVICE_GET_CLASS(dev)->user_creatable);
}

TEST_F(SplitIrqTest, DefaultsToOneLine)
{
    EXPECT_EQ(object_property_get_uint(OBJECT(dev), "num-lines", &error_abort), 1u);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_NE(object_property_find(OBJECT(dev), "unnamed-gpio-out[0]", nullptr), nullptr);
    EXPECT_EQ(object_property_find(OBJECT(dev), "unnamed-gpio-out[1]", nullptr), nullptr);
}

} // namespace
