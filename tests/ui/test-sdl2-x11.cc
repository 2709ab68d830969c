// The SDL2 front end on SDL's X11 driver, against an X server of the test's
// own: the pointer grab, which needs the input focus that only a real
// display server gives, and the window's picture, captured with xwd by the
// window's caption, against the console's PPM screendump.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "../hw/display/vga-test-device.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "input-recorder.h"
#include "sdl2-fixture.h"
#include "sysemu/sysemu.h"
#include "temp-file.h"
#include "xvfb-server.h"
#include "zapi-gen/zapi-commands-ui.h"

namespace {

// Stopped when the program exits.
XvfbServer *server()
{
    static XvfbServer s;
    return &s;
}

class Sdl2X11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(server()->up()) << "Xvfb did not start (Debian package xvfb)";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        zdev_test_init();
        zyva_mutex_lock_iothread();
        timer_clock_init();
        // The VGA device's console is console 0; with a guest name each
        // window's caption is its own.
        device = vga_test_device();
        zyva_name = "x11";
        zyva_mutex_unlock_iothread();
    }
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        world = &Sdl2World::get("x11");
        // The newest window took the focus as it mapped: give it to
        // console 0's and wait for it, bounded.
        SDL_SetWindowInputFocus(scon(0)->real_window);
        for (int i = 0; i < 300 && !has_focus(0); i++) {
            sdl2_poll_events(scon(0));
            SDL_Delay(10);
        }
        ASSERT_TRUE(has_focus(0));
    }
    void TearDown() override
    {
        if (sdl2.gui_grab) {
            sdl2_grab_end(scon(0));
        }
        zyva_mutex_unlock_iothread();
    }
    // The server's own events (those of a grab refresh the modifier state
    // from its keyboard) go first, then the key with its modifiers.
    void x11_key(SDL_Scancode sc, bool down, int mods = 0)
    {
        for (int i = 0; i < 5; i++) {
            sdl2_poll_events(scon(0));
            SDL_Delay(5);
        }
        key(0, sc, down, mods);
    }
    static bool has_focus(int i)
    {
        return SDL_GetWindowFlags(scon(i)->real_window) & SDL_WINDOW_INPUT_FOCUS;
    }
    void motion(int x, int y)
    {
        SDL_Event ev = {};
        ev.type = SDL_MOUSEMOTION;
        ev.motion.windowID = window_id(0);
        ev.motion.x = x;
        ev.motion.y = y;
        push(0, ev);
    }

    static VgaTestDevice *device;
    Sdl2World *world = nullptr;
};

VgaTestDevice *Sdl2X11Test::device;

TEST_F(Sdl2X11Test, CtrlAltGTakesAndReleasesTheGrab)
{
    InputRecorder kbd("kbd", INPUT_EVENT_MASK_KEY);
    ASSERT_FALSE(sdl2.gui_grab);
    x11_key(SDL_SCANCODE_G, true, CTRL_ALT);
    EXPECT_TRUE(sdl2.gui_grab);
    EXPECT_NE(std::string(SDL_GetWindowTitle(scon(0)->real_window)).find(" - Press Ctrl-Alt-G to exit grab"),
              std::string::npos);
    x11_key(SDL_SCANCODE_G, false, CTRL_ALT);
    x11_key(SDL_SCANCODE_G, true, CTRL_ALT);
    EXPECT_FALSE(sdl2.gui_grab);
    x11_key(SDL_SCANCODE_G, false, CTRL_ALT);
    EXPECT_TRUE(kbd.take().empty());
    x11_key(SDL_SCANCODE_LCTRL, false, KMOD_LALT);
    x11_key(SDL_SCANCODE_LALT, false);
    EXPECT_EQ(kbd.take().size(), 4u);
}

TEST_F(Sdl2X11Test, ALeftClickInRelativeModeGrabsAndLosingTheFocusReleases)
{
    InputRecorder mouse("mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL);
    input_handler_activate(mouse.state);
    SDL_Event ev = {};
    ev.type = SDL_MOUSEBUTTONUP;
    ev.button.windowID = window_id(0);
    ev.button.button = SDL_BUTTON_LEFT;
    push(0, ev);
    EXPECT_TRUE(sdl2.gui_grab);
    // The click that grabbed is not the guest's.
    EXPECT_TRUE(mouse.take().empty());
    window_event(0, SDL_WINDOWEVENT_FOCUS_LOST);
    EXPECT_FALSE(sdl2.gui_grab);
}

TEST_F(Sdl2X11Test, InAbsoluteModeTheEdgeOfTheWindowEndsTheGrab)
{
    InputRecorder tablet("tablet", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS);
    input_handler_activate(tablet.state);
    ASSERT_TRUE(sdl2.absolute_enabled);
    motion(100, 100);
    EXPECT_TRUE(sdl2.gui_grab);
    const std::vector<std::string> got = tablet.take();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "abs x " + std::to_string(input_scale_axis(100, 0, 640, 0, 0x7fff)));
    motion(0, 50);
    EXPECT_FALSE(sdl2.gui_grab);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    input_handler_deactivate(tablet.state);
}

TEST_F(Sdl2X11Test, TheWindowShowsTheScreendumpPicture)
{
    VgaCommonState *s = &device->vga;
    cpu_outw(VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_XRES);
    cpu_outw(VBE_DISPI_IOPORT_DATA, 640);
    cpu_outw(VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_YRES);
    cpu_outw(VBE_DISPI_IOPORT_DATA, 480);
    cpu_outw(VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_BPP);
    cpu_outw(VBE_DISPI_IOPORT_DATA, 32);
    cpu_outw(VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_ENABLE);
    cpu_outw(VBE_DISPI_IOPORT_DATA, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
    cpu_inb(0x3da);
    cpu_outb(0x3c0, 0x20);
    for (int y = 0; y < 480; y++) {
        for (int x = 0; x < 640; x++) {
            const uint32_t px = uint32_t(x * 255 / 639) << 16 | uint32_t(y * 255 / 479) << 8 |
                                uint32_t((x ^ y) & 0xff);
            memcpy(s->vram_ptr + (y * 640 + x) * 4, &px, 4);
        }
    }
    sdl2_2d_refresh(&scon(0)->dcl);
    int w, h;
    SDL_GetWindowSize(scon(0)->real_window, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    // Nothing covers the window: the server keeps no contents of covered parts.
    for (int i = 1; i < sdl2.num_outputs; i++) {
        SDL_HideWindow(scon(i)->real_window);
    }
    SDL_RaiseWindow(scon(0)->real_window);
    zyva_test::TempFile ppm("x11-dump", "");
    zmp_screendump(ppm.path().c_str(), false, nullptr, false, 0, &error_abort);
    zyva_test::TempFile xwd("x11-window", "");
    const std::string caption = SDL_GetWindowTitle(scon(0)->real_window);
    const std::string capture = "xwd -silent -display " + server()->display() + " -name '" +
                                caption + "' -out " + xwd.path();
    const std::string compare =
        std::string("python3 ") + ZYVA_XWD_COMPARE + " " + xwd.path() + " " + ppm.path();
    // The server shows a frame once the window is mapped and exposed:
    // present again until the capture shows it, a bounded number of times.
    int result = -1;
    for (int attempt = 0; attempt < 50 && result != 0; attempt++) {
        for (int i = 0; i < 5; i++) {
            sdl2_2d_redraw(scon(0));
            sdl2_poll_events(scon(0));
            SDL_Delay(10);
        }
        ASSERT_EQ(system(capture.c_str()), 0) << capture;
        result = system((compare + " >/dev/null").c_str());
    }
    EXPECT_EQ(system(compare.c_str()), 0) << compare;
}

} // namespace
