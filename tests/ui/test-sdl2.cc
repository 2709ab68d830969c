// The SDL2 front end on SDL's offscreen driver, with host events pushed
// into its windows: keys to zcodes, text input to text consoles, the hot
// keys, the caption, the refresh intervals, closing windows and the
// renderer's surface switches.  The pointer grab needs the input focus,
// which only a real display server gives: test-sdl2-x11 covers it.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "input-recorder.h"
#include "sdl2-fixture.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "sysemu/version.h"

namespace {

class Sdl2Test : public ::testing::Test {
protected:
    void SetUp() override { world = &Sdl2World::get("offscreen"); }
    Sdl2World *world = nullptr;
};

TEST_F(Sdl2Test, TextConsolesStartHiddenAndGraphicOnesShown)
{
    EXPECT_FALSE(scon(0)->hidden);
    EXPECT_TRUE(scon(TEXT)->hidden);
    EXPECT_TRUE(SDL_GetWindowFlags(scon(TEXT)->real_window) & SDL_WINDOW_HIDDEN);
    EXPECT_FALSE(SDL_GetWindowFlags(scon(0)->real_window) & SDL_WINDOW_HIDDEN);
    int w, h;
    SDL_GetWindowSize(scon(SMALL)->real_window, &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
    // No native window on this driver.
    EXPECT_EQ(zyva_console_get_window_id(scon(0)->dcl.con), 0);
}

TEST_F(Sdl2Test, KeysReachTheGuestAsZcodes)
{
    InputRecorder kbd("kbd", INPUT_EVENT_MASK_KEY);
    key(0, SDL_SCANCODE_A, true);
    key(0, SDL_SCANCODE_A, false);
    key(0, SDL_SCANCODE_RCTRL, true);
    key(0, SDL_SCANCODE_RCTRL, false);
    key(0, SDL_SCANCODE_KP_ENTER, true);
    // Past the USB usages: no zcode.
    key(0, SDL_SCANCODE_AUDIOREWIND, true);
    EXPECT_EQ(kbd.take(), (std::vector<std::string>{"key a down", "sync", "key a up", "sync",
                                                    "key ctrl_r down", "sync", "key ctrl_r up",
                                                    "sync", "key kp_enter down", "sync"}));
    key(0, SDL_SCANCODE_KP_ENTER, false);
}

TEST_F(Sdl2Test, TextConsolesTakeTextAndTerminalKeys)
{
    world->read_bytes.clear();
    SDL_Event ev = {};
    ev.type = SDL_TEXTINPUT;
    ev.text.windowID = window_id(TEXT);
    strcpy(ev.text.text, "hi");
    push(TEXT, ev);
    key(TEXT, SDL_SCANCODE_RETURN, true);
    key(TEXT, SDL_SCANCODE_RETURN, false);
    key(TEXT, SDL_SCANCODE_UP, true);
    key(TEXT, SDL_SCANCODE_A, true); // printable keys come as text instead
    EXPECT_EQ(world->read_bytes, "hi\n\033[A");
    // With Ctrl, Up scrolls the history instead of sending bytes.
    world->read_bytes.clear();
    key(TEXT, SDL_SCANCODE_LCTRL, true);
    key(TEXT, SDL_SCANCODE_UP, true, KMOD_LCTRL);
    key(TEXT, SDL_SCANCODE_LCTRL, false);
    EXPECT_EQ(world->read_bytes, "");
}

TEST_F(Sdl2Test, CtrlAltDigitsToggleTheOtherConsolesWindows)
{
    InputRecorder kbd("kbd", INPUT_EVENT_MASK_KEY);
    // Ctrl-Alt-3 shows the text console's window, Ctrl-Alt-2 hides console 1's.
    ASSERT_TRUE(scon(TEXT)->hidden);
    key(0, SDL_SCANCODE_3, true, CTRL_ALT);
    EXPECT_FALSE(scon(TEXT)->hidden);
    EXPECT_FALSE(SDL_GetWindowFlags(scon(TEXT)->real_window) & SDL_WINDOW_HIDDEN);
    key(0, SDL_SCANCODE_3, false, CTRL_ALT);
    key(0, SDL_SCANCODE_3, true, CTRL_ALT);
    EXPECT_TRUE(scon(TEXT)->hidden);
    key(0, SDL_SCANCODE_3, false, CTRL_ALT);
    key(0, SDL_SCANCODE_2, true, CTRL_ALT);
    EXPECT_TRUE(scon(SMALL)->hidden);
    key(0, SDL_SCANCODE_2, false, CTRL_ALT);
    key(0, SDL_SCANCODE_2, true, CTRL_ALT);
    EXPECT_FALSE(scon(SMALL)->hidden);
    key(0, SDL_SCANCODE_2, false, CTRL_ALT);
    // Neither the hot keys nor their releases reached the guest.
    EXPECT_TRUE(kbd.take().empty());
    key(0, SDL_SCANCODE_LALT, false, KMOD_LCTRL);
    key(0, SDL_SCANCODE_LCTRL, false);
    EXPECT_EQ(kbd.take(),
              (std::vector<std::string>{"key alt up", "sync", "key ctrl up", "sync"}));

    // Ctrl-Alt-1 is no hot key; Ctrl-Alt-9 names no console here.
    key(0, SDL_SCANCODE_1, true, CTRL_ALT);
    key(0, SDL_SCANCODE_9, true, CTRL_ALT);
    EXPECT_EQ(kbd.take(), (std::vector<std::string>{"key 1 down", "sync", "key 9 down", "sync"}));
    key(0, SDL_SCANCODE_1, false);
    key(0, SDL_SCANCODE_9, false);
    // An auto-repeat is no hot key either.
    key(0, SDL_SCANCODE_2, true, CTRL_ALT, true);
    EXPECT_FALSE(scon(SMALL)->hidden);
    key(0, SDL_SCANCODE_2, false);
}

TEST_F(Sdl2Test, HotKeysAreIgnoredWhenTheFocusCameWithTheModifiersHeld)
{
    InputRecorder kbd("kbd", INPUT_EVENT_MASK_KEY);
    SDL_SetModState(SDL_Keymod(CTRL_ALT));
    window_event(0, SDL_WINDOWEVENT_FOCUS_GAINED);
    EXPECT_TRUE(scon(0)->ignore_hotkeys);
    key(0, SDL_SCANCODE_2, true, CTRL_ALT);
    EXPECT_FALSE(scon(SMALL)->hidden);
    EXPECT_EQ(kbd.take(), (std::vector<std::string>{"key 2 down", "sync"}));
    key(0, SDL_SCANCODE_2, false, CTRL_ALT);
    EXPECT_FALSE(scon(0)->ignore_hotkeys);
    kbd.take();
}

TEST_F(Sdl2Test, GNeverReachesTheGuestWhileTheModifiersStayHeld)
{
    InputRecorder kbd("kbd", INPUT_EVENT_MASK_KEY);
    key(0, SDL_SCANCODE_G, true, CTRL_ALT);
    key(0, SDL_SCANCODE_G, false, CTRL_ALT);
    key(0, SDL_SCANCODE_G, true, CTRL_ALT);
    key(0, SDL_SCANCODE_G, false, CTRL_ALT);
    EXPECT_TRUE(kbd.take().empty());
    key(0, SDL_SCANCODE_LCTRL, false, KMOD_LALT);
    key(0, SDL_SCANCODE_LALT, false);
    EXPECT_EQ(kbd.take(),
              (std::vector<std::string>{"key ctrl up", "sync", "key alt up", "sync"}));
    // The offscreen windows have no input focus: nothing to grab.
    EXPECT_FALSE(sdl2.gui_grab);
}

TEST_F(Sdl2Test, TheCaptionNamesTheProductTheBuildAndTheRunState)
{
    const std::string base = std::string("Vorda (Revision: ") + zyva_build_id() + ")";
    sdl2_poll_events(scon(0));
    EXPECT_EQ(SDL_GetWindowTitle(scon(0)->real_window), base);
    runstate_set(RUN_STATE_PAUSED);
    sdl2_poll_events(scon(0));
    EXPECT_EQ(SDL_GetWindowTitle(scon(0)->real_window), base + " [Stopped]");
    runstate_set(RUN_STATE_RUNNING);
    zyva_name = "guest";
    sdl2_update_caption(scon(2));
    EXPECT_EQ(SDL_GetWindowTitle(scon(2)->real_window), base + " (guest-2)");
    zyva_name = nullptr;
    sdl2_update_caption(scon(2));
}

TEST_F(Sdl2Test, TheRefreshSlowsDownWhenIdleAndMinimised)
{
    Sdl2Console *s = scon(0);
    key(0, SDL_SCANCODE_B, true);
    EXPECT_EQ(s->dcl.update_interval, SDL2_REFRESH_INTERVAL_BUSY);
    for (int i = 0; i < 3; i++) {
        sdl2_poll_events(s);
        EXPECT_EQ(s->dcl.update_interval, SDL2_REFRESH_INTERVAL_BUSY) << i;
    }
    sdl2_poll_events(s);
    EXPECT_EQ(s->dcl.update_interval, GUI_REFRESH_INTERVAL_DEFAULT);
    // Window events are no user input.
    window_event(0, SDL_WINDOWEVENT_MINIMIZED);
    EXPECT_EQ(s->dcl.update_interval, SDL2_REFRESH_INTERVAL_MINIMIZED);
    window_event(0, SDL_WINDOWEVENT_RESTORED);
    EXPECT_EQ(s->dcl.update_interval, GUI_REFRESH_INTERVAL_DEFAULT);
    key(0, SDL_SCANCODE_B, false);
}

TEST_F(Sdl2Test, ClosingWindows)
{
    // A text console's window hides.
    window_event(TEXT, SDL_WINDOWEVENT_SHOWN);
    EXPECT_FALSE(scon(TEXT)->hidden);
    window_event(TEXT, SDL_WINDOWEVENT_CLOSE);
    EXPECT_TRUE(scon(TEXT)->hidden);
    EXPECT_FALSE(zyva_shutdown_pending());
    // A graphic one does nothing with window-close off.
    world->opts.has_window_close = true;
    world->opts.window_close = false;
    window_event(0, SDL_WINDOWEVENT_CLOSE);
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    push(0, quit);
    EXPECT_FALSE(zyva_shutdown_pending());
    // Else it asks for a shutdown, even under -no-shutdown.
    world->opts.has_window_close = false;
    no_shutdown = 1;
    window_event(0, SDL_WINDOWEVENT_CLOSE);
    EXPECT_TRUE(zyva_shutdown_pending());
    EXPECT_EQ(no_shutdown, 0);
    EXPECT_TRUE(main_loop_should_exit());
}

TEST_F(Sdl2Test, SurfaceSwitchesResizeTheWindowOnlyForANewSize)
{
    ZyvaConsole *con = scon(0)->dcl.con;
    int w, h;
    console_replace_surface(con, display_surface_create(640, 480));
    SDL_GetWindowSize(scon(0)->real_window, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_NE(scon(0)->texture, nullptr);
    zyva_console_resize(con, 800, 600);
    SDL_GetWindowSize(scon(0)->real_window, &w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    // r8g8b8x8 shows, though a device may not hand it over directly.
    static uint32_t pixels[16 * 16];
    EXPECT_FALSE(display_gfx_check_format(con, ZYVA_PIXMAN_R8G8B8X8));
    EXPECT_TRUE(display_gfx_check_format(con, ZYVA_PIXMAN_B8G8R8X8));
    console_replace_surface(con, display_surface_create_from(16, 16, ZYVA_PIXMAN_R8G8B8X8, 64,
                                                             reinterpret_cast<uint8_t *>(pixels)));
    EXPECT_NE(scon(0)->texture, nullptr);
    display_gfx_update(con, 0, 0, 16, 16);
    zyva_console_resize(con, 640, 480);
}

TEST_F(Sdl2Test, AnUpdateBeforeTheFirstSwitchDoesNothing)
{
    Sdl2Console lone = {};
    lone.dcl.ops = &sdl2_2d_ops;
    sdl2_2d_update(&lone.dcl, 0, 0, 10, 10);
    sdl2_2d_redraw(&lone);
    EXPECT_EQ(lone.real_window, nullptr);
}

// Changed rectangles go into the texture; the window shows them at the
// refresh, once for all of them.
TEST_F(Sdl2Test, UpdatesWaitForTheRefreshToBePresented)
{
    ZyvaConsole *con = scon(0)->dcl.con;
    sdl2_2d_refresh(&scon(0)->dcl);
    ASSERT_FALSE(scon(0)->present_pending);
    display_gfx_update(con, 0, 0, 16, 8);
    display_gfx_update(con, 0, 100, 16, 8);
    EXPECT_TRUE(scon(0)->present_pending);
    sdl2_2d_refresh(&scon(0)->dcl);
    EXPECT_FALSE(scon(0)->present_pending);
    // A redraw shows the texture at once.
    display_gfx_update(con, 0, 0, 16, 8);
    sdl2_2d_redraw(scon(0));
    EXPECT_FALSE(scon(0)->present_pending);
}

TEST_F(Sdl2Test, TheWheelIsAPressAndARelease)
{
    InputRecorder mouse("mouse", INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL);
    SDL_Event ev = {};
    ev.type = SDL_MOUSEWHEEL;
    ev.wheel.windowID = window_id(0);
    ev.wheel.y = -1;
    push(0, ev);
    EXPECT_EQ(mouse.take(), (std::vector<std::string>{"btn wheel-down down", "sync",
                                                      "btn wheel-down up", "sync"}));
}

} // namespace
