// The display core with recording listeners and devices: rectangle
// clamping, visibility, surface replacement, format checks, the refresh
// interval and the host-geometry debounce.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "recording-listener.h"
#include "util/timer.h"

namespace {

// Drives the display core through listeners and devices that log what reaches them, then compares
// the log with expected strings. A test makes its consoles with new_graphic, which ties each one
// to a RecordingDevice, attaches listeners, and drains their logs with take(), so every comparison
// covers only what happened since the last drain. Time-driven work is forced by moving a timer to
// the present and running the clock's timers, so no test has to sleep. The display state is
// global, so TearDown closes the consoles a test made.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        timer_clock_init();
    }
    // The consoles outlive the test's devices: they are closed at its end.
    void TearDown() override
    {
        for (ZyvaConsole *con : made) {
            graphic_console_close(con);
        }
    }
    // The device serves twice, as the hook table and as the opaque pointer handed to those hooks.
    // The console is also put in made, since TearDown closes only what it finds there.
    ZyvaConsole *new_graphic(RecordingDevice *dev, int w, int h)
    {
        ZyvaConsole *con = graphic_console_init(nullptr, 0, &dev->ops, dev);
        zyva_console_resize(con, w, h);
        made.push_back(con);
        return con;
    }
    std::vector<ZyvaConsole *> made;
    // Runs the display refresh once, now.
    void refresh()
    {
        DisplayState *ds = display_state_get();
        // The timer must exist already, so tests attach a listener before calling this. A failed
        // ASSERT in a helper leaves only the helper, not the test that called it.
        ASSERT_NE(ds->gui_timer, nullptr);
        timer_mod(ds->gui_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME));
        zyva_clock_run_timers(ZYVA_CLOCK_REALTIME);
    }
};

TEST_F(ConsoleTest, UpdatesAreClampedToTheSurface)
{
    RecordingDevice dev;
    ZyvaConsole *con = new_graphic(&dev, 40, 30);
    RecordingListener l(con);
    l.attach();
    // Attaching may log events of its own; draining them here keeps them out of the first
    // comparison.
    l.take();
    struct Case {
        int x, y, w, h;
        const char *got;
    };
    // A negative origin moves to 0 without shortening the size: y -3 with height 5 gives 0 and 5,
    // not 2. The size is then cut to what is left of the 40x30 surface: height 50 from y 10
    // becomes 30 - 10 = 20. For x 100 the origin stops at 40, which leaves width 0.
    const Case cases[] = {
        {-5, 10, 50, 50, "update 0 10 40 20"},
        {10, -3, 5, 5, "update 10 0 5 5"},
        // Entirely to the right: an empty rectangle at the edge.
        {100, 0, 10, 10, "update 40 0 0 10"},
        {0, 0, 40, 30, "update 0 0 40 30"},
    };
    for (const Case &c : cases) {
        display_gfx_update(con, c.x, c.y, c.w, c.h);
        EXPECT_EQ(l.take(), std::vector<std::string>{c.got}) << c.x << "," << c.y;
    }
}

TEST_F(ConsoleTest, UpdatesOfAnInvisibleConsoleAreDropped)
{
    RecordingDevice dev_a, dev_b;
    ZyvaConsole *a = new_graphic(&dev_a, 64, 48);
    ZyvaConsole *b = new_graphic(&dev_b, 64, 48);
    // The active console is global state, so it is set explicitly before the unbound listener
    // attaches.
    console_select(unsigned(a->index));
    // Unbound: it shows the active console, a.
    RecordingListener l;
    l.attach();
    l.take();
    display_gfx_update(b, 0, 0, 8, 8);
    EXPECT_TRUE(l.take().empty());
    EXPECT_FALSE(zyva_console_is_visible(b));
    // A surface replacement of a is seen by the listener that shows it.
    console_replace_surface(a, display_surface_create(32, 16));
    EXPECT_EQ(l.take(), std::vector<std::string>{"switch 32x16"});
    // The new surface is stored although nobody hears of it: selecting b further down reports
    // 32x16, not the original 64x48.
    console_replace_surface(b, display_surface_create(32, 16));
    EXPECT_TRUE(l.take().empty());
    // Selecting b switches the unbound listener and shows its picture.
    console_select(unsigned(b->index));
    EXPECT_EQ(l.take(), (std::vector<std::string>{"switch 32x16", "update 0 0 32 16"}));
}

TEST_F(ConsoleTest, ResizeKeepsAnAllocatedSurfaceOfTheSameSize)
{
    RecordingDevice dev;
    ZyvaConsole *con = new_graphic(&dev, 100, 50);
    DisplaySurface *first = zyva_console_surface(con);
    EXPECT_FALSE(is_buffer_shared(first));
    zyva_console_resize(con, 100, 50);
    // Comparing pointers shows that the surface was kept, not replaced by an equal one.
    EXPECT_EQ(zyva_console_surface(con), first);
    // The surface wraps this memory, so the array must outlive it. The stride of 400 is 100 pixels
    // of 4 bytes.
    static uint8_t pixels[100 * 50 * 4];
    console_replace_surface(con,
                            display_surface_create_from(100, 50, ZYVA_PIXMAN_X8R8G8B8, 400, pixels));
    EXPECT_TRUE(is_buffer_shared(zyva_console_surface(con)));
    // A shared surface is replaced even at the same size.
    zyva_console_resize(con, 100, 50);
    EXPECT_FALSE(is_buffer_shared(zyva_console_surface(con)));
}

TEST_F(ConsoleTest, FormatCheckAsksEveryListenerOfTheConsole)
{
    RecordingDevice dev;
    ZyvaConsole *con = new_graphic(&dev, 16, 16);
    RecordingListener plain(con);
    plain.attach();
    // Without a check only the native 32-bit format.
    EXPECT_TRUE(display_gfx_check_format(con, ZYVA_PIXMAN_X8R8G8B8));
    EXPECT_FALSE(display_gfx_check_format(con, ZYVA_PIXMAN_R5G6B5));
    // The hook is set after attaching, and the next check already uses it. R5G6B5 turns from
    // refused to accepted, while R8G8B8X8 is refused by the hook itself.
    plain.ops.dpy_gfx_check_format = zyva_pixman_check_format;
    EXPECT_TRUE(display_gfx_check_format(con, ZYVA_PIXMAN_R5G6B5));
    EXPECT_FALSE(display_gfx_check_format(con, ZYVA_PIXMAN_R8G8B8X8));
}

TEST_F(ConsoleTest, RefreshRunsAtTheShortestIntervalAndTellsTheDevices)
{
    RecordingDevice dev;
    ZyvaConsole *con = new_graphic(&dev, 16, 16);
    RecordingListener fast(con), slow(con);
    // Only fast asks for an interval. The minimum over the listeners is 10, and slow counts with
    // the default, as the last part of the test shows.
    fast.dcl.update_interval = 10;
    fast.attach();
    slow.attach();
    refresh();
    DisplayState *ds = display_state_get();
    EXPECT_EQ(ds->update_interval, 10u);
    ASSERT_FALSE(dev.intervals.empty());
    EXPECT_EQ(dev.intervals.back(), 10u);
    // The timer keeps nanoseconds and last_update milliseconds, hence the division.
    EXPECT_EQ(timer_expire_time_ns(ds->gui_timer) / 1000000, int64_t(ds->last_update + 10));
    EXPECT_GE(fast.refreshes, 1);
    EXPECT_GE(slow.refreshes, 1);

    // The same interval again tells nobody.
    dev.intervals.clear();
    refresh();
    EXPECT_TRUE(dev.intervals.empty());

    // With fast gone, the next refresh works out the minimum again. It rises from 10 to the
    // default, and the device is told exactly once.
    display_listener_unregister(&fast.dcl);
    refresh();
    EXPECT_EQ(ds->update_interval, GUI_REFRESH_INTERVAL_DEFAULT);
    EXPECT_EQ(dev.intervals, std::vector<uint64_t>{GUI_REFRESH_INTERVAL_DEFAULT});
}

TEST_F(ConsoleTest, AShorterIntervalBringsTheNextRefreshForward)
{
    RecordingDevice dev;
    ZyvaConsole *con = new_graphic(&dev, 16, 16);
    RecordingListener l(con);
    l.attach();
    refresh();
    DisplayState *ds = display_state_get();
    ASSERT_EQ(ds->update_interval, GUI_REFRESH_INTERVAL_DEFAULT);
    display_listener_set_interval(&l.dcl, 4);
    // The timer moves at once, without a refresh in between, and the 4 ms count from the last
    // refresh, not from now.
    EXPECT_EQ(timer_expire_time_ns(ds->gui_timer) / 1000000, int64_t(ds->last_update + 4));
    // A longer one waits for the next refresh.
    display_listener_set_interval(&l.dcl, 500);
    EXPECT_EQ(timer_expire_time_ns(ds->gui_timer) / 1000000, int64_t(ds->last_update + 4));
    // After this refresh the interval is the default and not 500, so a slow listener does not
    // stretch it past the default.
    refresh();
    EXPECT_EQ(ds->update_interval, GUI_REFRESH_INTERVAL_DEFAULT);
}

TEST_F(ConsoleTest, GeometryChangesCollapseIntoOneCallASecondAfterTheLast)
{
    RecordingDevice dev;
    ZyvaConsole *con = new_graphic(&dev, 16, 16);
    ZyvaUIInfo info = {0, 0, 800, 600};
    // Read before the call, so the lower bound of a second holds however long the call takes.
    const int64_t before = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
    EXPECT_EQ(display_set_ui_info(con, &info), 0);
    ASSERT_TRUE(timer_pending(con->ui_timer));
    const int64_t armed = timer_expire_time_ns(con->ui_timer);
    EXPECT_GE(armed / 1000000, before + 1000);
    // The same geometry again leaves the timer alone.
    EXPECT_EQ(display_set_ui_info(con, &info), 0);
    EXPECT_EQ(timer_expire_time_ns(con->ui_timer), armed);
    info.width = 1024;
    EXPECT_EQ(display_set_ui_info(con, &info), 0);
    // The new width arms the timer again. Equality is allowed because both calls may read the same
    // time.
    EXPECT_GE(timer_expire_time_ns(con->ui_timer), armed);
    // The second has not passed yet, so running the timers must not reach the device.
    zyva_clock_run_timers(ZYVA_CLOCK_REALTIME);
    EXPECT_TRUE(dev.infos.empty());

    // Pulls the expiry to now instead of waiting. The single call carries the last geometry,
    // 1024x600; the 800 never arrives.
    timer_mod(con->ui_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME));
    zyva_clock_run_timers(ZYVA_CLOCK_REALTIME);
    ASSERT_EQ(dev.infos.size(), 1u);
    EXPECT_EQ(dev.infos[0].width, 1024u);
    EXPECT_EQ(dev.infos[0].height, 600u);

    RecordingDevice no_info(false);
    ZyvaConsole *other = new_graphic(&no_info, 16, 16);
    EXPECT_FALSE(display_ui_info_supported(other));
    EXPECT_EQ(display_set_ui_info(other, &info), -1);
}

TEST_F(ConsoleTest, MessageSurfaceCentresGreyTextOnBlack)
{
    // "I" alone on a 24 x 48 surface: cell column (3 - 1) / 2 = 1, row (3 - 1) / 2 = 1.
    DisplaySurface *s = display_surface_create_message(24, 48, "\xdb");
    const auto *px = static_cast<const uint32_t *>(surface_data(s));
    // 0xDB is the full block.
    EXPECT_EQ(px[20 * 24 + 10] & 0xffffff, 0xaaaaaau);
    EXPECT_EQ(px[20 * 24 + 2] & 0xffffff, 0u);
    EXPECT_EQ(px[2 * 24 + 10] & 0xffffff, 0u);
    display_surface_free(s);
}

TEST_F(ConsoleTest, LabelsNameTheDeviceOrTheDefault)
{
    RecordingDevice dev;
    ZyvaConsole *con = new_graphic(&dev, 16, 16);
    // The caller owns the returned string, and g_autofree releases it when the test ends.
    g_autofree char *label = zyva_console_get_label(con);
    EXPECT_STREQ(label, "VGA");
    EXPECT_EQ(zyva_console_lookup_by_index(unsigned(con->index)), con);
    EXPECT_EQ(zyva_console_get_width(con, 1), 16);
    // With no console given, a result of -1 would be the fallback, so this requires that some
    // console answered.
    EXPECT_EQ(zyva_console_get_height(nullptr, -1) >= 0, true);
}

TEST_F(ConsoleTest, UnknownDeviceNamesFailTheLookup)
{
    Error *err = nullptr;
    EXPECT_EQ(zyva_console_lookup_by_device_name("no-such-device", 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_STREQ(error_get_message(err), "Device 'no-such-device' not found");
    error_free(err);
}

} // namespace
