// The SDL2 front end over three consoles, made once per process: graphic
// consoles 0 (640x480) and 1 (320x200), and the text console 2 of a vc, with helpers that push host events into a window and
// run the front end's event pass.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "ui/sdl2.h"

struct Sdl2World {
    static constexpr int CONSOLES = 3;
    Chardev *vc = nullptr;
    CharFrontEnd fe = {};
    std::string read_bytes;
    DisplayOptions opts = {};

    static Sdl2World &get(const char *driver)
    {
        static Sdl2World *world;
        static std::once_flag once;
        std::call_once(once, [driver] {
            setenv("SDL_VIDEODRIVER", driver, 0);
            zdev_test_init();
            timer_clock_init();
            zyva_console_early_init();
            world = new Sdl2World;
            world->build();
        });
        return *world;
    }

    void build()
    {
        static const GraphicHwOps ops = {};
        ZyvaConsole *g0 = graphic_console_init(nullptr, 0, &ops, this);
        zyva_console_resize(g0, 640, 480);
        vc = zyva_chardev_new("vc-under-test", TYPE_CHARDEV_VC, nullptr, &error_abort);
        ZyvaConsole *g2 = graphic_console_init(nullptr, 1, &ops, this);
        zyva_console_resize(g2, 320, 200);
        // The board's graphic consoles come before the text console.
        EXPECT_EQ(zyva_console_get_index(g2), zyva_console_get_index(g0) + 1);
        EXPECT_FALSE(zyva_console_is_graphic(
            zyva_console_lookup_by_index(unsigned(zyva_console_get_index(g2) + 1))));
        DisplayState *ds = display_state_init();
        opts.type = DISPLAY_TYPE_SDL;
        sdl2_display_init(ds, &opts);
        EXPECT_GE(sdl2.num_outputs, CONSOLES);
        EXPECT_TRUE(zyva_chr_fe_init(&fe, vc, &error_abort));
        zyva_chr_fe_set_handlers(
            &fe, [](void *) { return 64; },
            [](void *o, const uint8_t *buf, int len) {
                static_cast<std::string *>(o)->append(reinterpret_cast<const char *>(buf),
                                                      size_t(len));
            },
            nullptr, nullptr, &read_bytes, nullptr, true);
    }
};

inline constexpr int SMALL = 1;
inline constexpr int TEXT = 2;

inline Sdl2Console *scon(int i)
{
    return &sdl2.consoles[i];
}

inline uint32_t window_id(int i)
{
    return SDL_GetWindowID(scon(i)->real_window);
}

// One host event into window i, then the front end's pass over it.
inline void push(int i, SDL_Event ev)
{
    ASSERT_EQ(SDL_PushEvent(&ev), 1) << SDL_GetError();
    sdl2_poll_events(scon(i));
}

inline void key(int i, SDL_Scancode sc, bool down, int mods = 0, bool repeat = false)
{
    SDL_SetModState(SDL_Keymod(mods));
    SDL_Event ev = {};
    ev.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    ev.key.windowID = window_id(i);
    ev.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    ev.key.repeat = repeat;
    ev.key.keysym.scancode = sc;
    push(i, ev);
}

inline void window_event(int i, SDL_WindowEventID what, int data1 = 0, int data2 = 0)
{
    SDL_Event ev = {};
    ev.type = SDL_WINDOWEVENT;
    ev.window.windowID = window_id(i);
    ev.window.event = uint8_t(what);
    ev.window.data1 = data1;
    ev.window.data2 = data2;
    push(i, ev);
}

inline constexpr int CTRL_ALT = KMOD_LCTRL | KMOD_LALT;
