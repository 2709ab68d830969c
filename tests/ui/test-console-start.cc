// The console table from an empty start: the shared surface of listeners
// without a console, and where graphic and text consoles go.  These need a
// process whose table is still empty, so they live in a program of their
// own and run in this order.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "chardev/char.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "hw/zdev-core.h"
#include "recording-listener.h"

namespace {

class ConsoleStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        timer_clock_init();
        zyva_console_early_init();
    }
};

Chardev *new_vc()
{
    return zyva_chardev_new(nullptr, TYPE_CHARDEV_VC, nullptr, &error_abort);
}

TEST_F(ConsoleStartTest, ListenersWithoutAConsoleShareOneMessageSurface)
{
    ASSERT_EQ(zyva_console_lookup_by_index(0), nullptr);
    RecordingListener a, b;
    a.attach();
    b.attach();
    ASSERT_NE(a.surface, nullptr);
    EXPECT_EQ(a.surface, b.surface);
    EXPECT_EQ(surface_width(a.surface), 640);
    EXPECT_EQ(surface_height(a.surface), 480);
}

TEST_F(ConsoleStartTest, GraphicConsolesOfTheBoardGoBeforeTextConsoles)
{
    ASSERT_EQ(zyva_console_lookup_by_index(0), nullptr);
    // The consoles keep the devices.
    new_vc();
    new_vc();
    ZyvaConsole *t0 = zyva_console_lookup_by_index(0);
    ZyvaConsole *t1 = zyva_console_lookup_by_index(1);
    ASSERT_NE(t1, nullptr);
    EXPECT_FALSE(zyva_console_is_graphic(t0));

    static const GraphicHwOps ops = {};
    int dev;
    ZyvaConsole *g = graphic_console_init(nullptr, 0, &ops, &dev);
    EXPECT_EQ(g->index, 0);
    EXPECT_EQ(t0->index, 1);
    EXPECT_EQ(t1->index, 2);
    EXPECT_EQ(zyva_console_lookup_by_index(1), t0);
    // The first graphic console became the active one.
    EXPECT_EQ(zyva_console_get_index(nullptr), 0);

    // Once the machine is built a display device is hot-plugged: appended.
    zdev_machine_creation_done();
    ZyvaConsole *hot = graphic_console_init(nullptr, 1, &ops, &dev);
    EXPECT_EQ(hot->index, 3);

    // A closed console goes to the next device, with its index, head and
    // the old picture's size.
    zyva_console_resize(hot, 320, 200);
    graphic_console_close(hot);
    EXPECT_EQ(surface_width(zyva_console_surface(hot)), 320);
    EXPECT_EQ(zyva_console_find_unused(), hot);
    ZyvaConsole *again = graphic_console_init(nullptr, 0, &ops, &dev);
    EXPECT_EQ(again, hot);
    EXPECT_EQ(again->index, 3);
    EXPECT_EQ(again->head, 1u);
    EXPECT_EQ(surface_width(zyva_console_surface(again)), 320);
    EXPECT_EQ(surface_height(zyva_console_surface(again)), 200);
}

} // namespace
