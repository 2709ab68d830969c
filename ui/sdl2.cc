// The SDL2 front end: windows, the event loop, pointer grab, hot keys and
// the caption (see ui/sdl2.h).
//
// Grab: on by a left-button release in relative mode, the G hot key, full
// screen, or automatically in absolute mode when the pointer enters the
// window; off by G (not in full screen), leaving full screen unless it was
// grabbed before, losing the focus (not in full screen), the pointer
// touching the window's edge in absolute mode, the console hot keys, or
// the switch back to relative mode.
#include "util/osdep.h"

#include "ui/sdl2.h"

#include <SDL_syswm.h>

#include <cassert>
#include <cstring>

#include "sysemu/datadir.h"
#include "sysemu/default-devices.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "sysemu/version.h"
#include "ui/input.h"
#include "util/module.h"
#include "util/notify.h"

// Runs the windows of all consoles from one shared state. sdl2_display_init fills it, registers a
// display listener for each console and adds the pointer-mode notifier; after that each refresh
// calls sdl2_poll_events, which empties SDL's queue and passes the events to handlers that find
// their console by window id. The handlers send input to the guest or change grab, full screen and
// visibility. The flags gui_grab, absolute_enabled and guest_cursor choose the cursor shown, and
// the first two also let motion through to the guest.
Sdl2State sdl2;

#ifdef ZYVA_SANITIZE
// The D-Bus library that SDL's X11 driver starts keeps a buffer for the
// life of the process: no leak of this program's.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
#endif

namespace {

// Left Ctrl and left Alt.
constexpr int HOTKEY_MODIFIERS = KMOD_LCTRL | KMOD_LALT;
// A longer caption is cut by snprintf, still with its terminator.
constexpr size_t CAPTION_BYTES = 1024;

// Both notifiers stay linked in lists after sdl2_display_init returns, so they need static
// storage.
Notifier mouse_mode_notifier;
Notifier sdl2_exit_notifier;

// Clears the pointers as well, so it can run again at exit after a cursor change has already freed
// the sprite.
void free_guest_sprite()
{
    if (sdl2.guest_sprite) {
        SDL_FreeCursor(sdl2.guest_sprite);
        sdl2.guest_sprite = nullptr;
    }
    if (sdl2.guest_sprite_surface) {
        SDL_FreeSurface(sdl2.guest_sprite_surface);
        sdl2.guest_sprite_surface = nullptr;
    }
}

bool hotkey_modifiers_held()
{
    const int mod = SDL_GetModState();
    if (ctrl_grab) {
        return mod & KMOD_RCTRL;
    }
    // Each modifier in the mask has to be held and others don't matter: with alt_grab, Ctrl and
    // Alt without left Shift are not enough.
    const int mask = alt_grab ? HOTKEY_MODIFIERS | KMOD_LSHIFT : HOTKEY_MODIFIERS;
    return (mod & mask) == mask;
}

Sdl2Console *get_scon_from_window(uint32_t window_id)
{
    SDL_Window *window = SDL_GetWindowFromID(window_id);
    for (int i = 0; i < sdl2.num_outputs; i++) {
        // Consoles without a window have a null real_window, which would equal a failed lookup;
        // hence the test of window first. Events for a window already destroyed thus yield null,
        // and the handlers ignore them.
        if (window && sdl2.consoles[i].real_window == window) {
            return &sdl2.consoles[i];
        }
    }
    return nullptr;
}

void sdl_hide_cursor(Sdl2Console *scon)
{
    if (!cursor_hide) {
        return;
    }
    SDL_ShowCursor(SDL_DISABLE);
    SDL_SetCursor(sdl2.sdl_cursor_hidden);
    // Relative motion needs SDL's relative mode, in which the pointer can't stop at a screen edge.
    // In absolute mode its position is what the guest gets, so that mode stays off.
    if (!input_is_absolute()) {
        SDL_SetRelativeMouseMode(SDL_TRUE);
    }
}

void sdl_show_cursor(Sdl2Console *scon)
{
    if (!cursor_hide) {
        return;
    }
    if (!input_is_absolute()) {
        SDL_SetRelativeMouseMode(SDL_FALSE);
    }
    // The guest's cursor is shown only while the pointer works for the guest; otherwise the host's
    // normal one returns.
    if (sdl2.guest_cursor && (sdl2.gui_grab || input_is_absolute() || sdl2.absolute_enabled)) {
        SDL_SetCursor(sdl2.guest_sprite);
    } else {
        SDL_SetCursor(sdl2.sdl_cursor_normal);
    }
    SDL_ShowCursor(SDL_ENABLE);
}

// Grabs when the host pointer lies strictly inside the window.
void absolute_mouse_grab(Sdl2Console *scon)
{
    if (!scon->real_window) {
        return;
    }
    int mouse_x, mouse_y, scr_w, scr_h;
    SDL_GetMouseState(&mouse_x, &mouse_y);
    SDL_GetWindowSize(scon->real_window, &scr_w, &scr_h);
    // In a window 640 wide, x from 1 to 638 counts as inside. The edge is left out because
    // handle_mousemotion releases the grab there.
    if (mouse_x > 0 && mouse_x < scr_w - 1 && mouse_y > 0 && mouse_y < scr_h - 1) {
        sdl2_grab_start(scon);
    }
}

// absolute_enabled is the mode this front end last acted on, so a notification without a real
// change does nothing. The first console stands for all of them, since the grab state is shared.
void sdl_mouse_mode_change(Notifier *notify, void *data)
{
    if (!sdl2.num_outputs) {
        return;
    }
    Sdl2Console *scon = &sdl2.consoles[0];
    if (input_is_absolute()) {
        if (!sdl2.absolute_enabled) {
            sdl2.absolute_enabled = true;
            SDL_SetRelativeMouseMode(SDL_FALSE);
            absolute_mouse_grab(scon);
        }
    } else if (sdl2.absolute_enabled) {
        if (!sdl2.gui_fullscreen) {
            // Called while absolute_enabled is still set, which sdl_show_cursor reads when it
            // picks the cursor.
            sdl2_grab_end(scon);
        }
        sdl2.absolute_enabled = false;
    }
}

// Buttons go first and motion second, both under one sync. dx and dy count only in relative mode
// without a guest cursor; x and y are the position in the window.
void sdl_send_mouse_event(Sdl2Console *scon, int dx, int dy, int x, int y, int state)
{
    // Buttons not listed get mask 0, which input_update_buttons skips; the wheel is sent by
    // handle_mousewheel.
    static const uint32_t bmap[INPUT_BUTTON__MAX] = {
        [INPUT_BUTTON_LEFT] = SDL_BUTTON(SDL_BUTTON_LEFT),
        [INPUT_BUTTON_MIDDLE] = SDL_BUTTON(SDL_BUTTON_MIDDLE),
        [INPUT_BUTTON_RIGHT] = SDL_BUTTON(SDL_BUTTON_RIGHT),
    };
    ZyvaConsole *con = scon->dcl.con;
    if (sdl2.prev_button_state != state) {
        input_update_buttons(con, bmap, uint32_t(sdl2.prev_button_state), uint32_t(state));
        sdl2.prev_button_state = state;
    }
    if (input_is_absolute()) {
        input_queue_abs(con, INPUT_AXIS_X, x, 0, surface_width(scon->surface));
        input_queue_abs(con, INPUT_AXIS_Y, y, 0, surface_height(scon->surface));
    } else {
        // With a guest cursor the movement is measured from the guest's position, not taken from
        // SDL. Example: guest_x 100 and x 105 give a move of 5, and guest_x becomes 105, the base
        // for the next event.
        if (sdl2.guest_cursor) {
            x -= sdl2.guest_x;
            y -= sdl2.guest_y;
            sdl2.guest_x += x;
            sdl2.guest_y += y;
            dx = x;
            dy = y;
        }
        input_queue_rel(con, INPUT_AXIS_X, dx);
        input_queue_rel(con, INPUT_AXIS_Y, dy);
    }
    input_event_sync();
}

void toggle_full_screen(Sdl2Console *scon)
{
    sdl2.gui_fullscreen = !sdl2.gui_fullscreen;
    if (sdl2.gui_fullscreen) {
        SDL_SetWindowFullscreen(scon->real_window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        // Saved before the grab below changes it, so that leaving full screen releases the pointer
        // only if it was free on entry.
        sdl2.gui_saved_grab = sdl2.gui_grab;
        sdl2_grab_start(scon);
    } else {
        if (!sdl2.gui_saved_grab) {
            sdl2_grab_end(scon);
        }
        SDL_SetWindowFullscreen(scon->real_window, 0);
    }
    sdl2_redraw(scon);
}

void handle_keydown(SDL_Event *ev)
{
    Sdl2Console *scon = get_scon_from_window(ev->key.windowID);
    if (!scon) {
        return;
    }
    // Repeats are left out so that holding a hot key acts once. A repeat still does not reach the
    // guest, because gui_keysym stays set.
    if (!scon->ignore_hotkeys && hotkey_modifiers_held() && !ev->key.repeat) {
        switch (ev->key.keysym.scancode) {
        case SDL_SCANCODE_2:
        case SDL_SCANCODE_3:
        case SDL_SCANCODE_4:
        case SDL_SCANCODE_5:
        case SDL_SCANCODE_6:
        case SDL_SCANCODE_7:
        case SDL_SCANCODE_8:
        case SDL_SCANCODE_9: {
            if (sdl2.gui_grab) {
                sdl2_grab_end(scon);
            }
            // Key 2 gives 1, the second console, and key 9 gives 8. If that console does not
            // exist, gui_keysym stays as it was and the key can go to the guest.
            const int win = ev->key.keysym.scancode - SDL_SCANCODE_1;
            if (win < sdl2.num_outputs) {
                Sdl2Console *other = &sdl2.consoles[win];
                other->hidden = !other->hidden;
                if (other->real_window) {
                    if (other->hidden) {
                        SDL_HideWindow(other->real_window);
                    } else {
                        SDL_ShowWindow(other->real_window);
                    }
                }
                sdl2.gui_keysym = true;
            }
            break;
        }
        case SDL_SCANCODE_F:
            toggle_full_screen(scon);
            sdl2.gui_keysym = true;
            break;
        case SDL_SCANCODE_G:
            sdl2.gui_keysym = true;
            // In full screen with the grab on, neither branch runs: the key is swallowed and the
            // grab stays.
            if (!sdl2.gui_grab) {
                sdl2_grab_start(scon);
            } else if (!sdl2.gui_fullscreen) {
                sdl2_grab_end(scon);
            }
            break;
        case SDL_SCANCODE_U:
            // Back to the guest's size.
            sdl2_window_destroy(scon);
            sdl2_window_create(scon);
            // The new window's renderer has no texture or logical size yet, and the switch to the
            // same surface sets up both. It finds the window in place and the size unchanged, so
            // it neither creates nor resizes one.
            sdl2_2d_switch(&scon->dcl, scon->surface);
            sdl2.gui_keysym = true;
            break;
        default:
            break;
        }
    }
    if (!sdl2.gui_keysym) {
        sdl2_process_key(scon, &ev->key);
    }
}

void handle_keyup(SDL_Event *ev)
{
    Sdl2Console *scon = get_scon_from_window(ev->key.windowID);
    if (!scon) {
        return;
    }
    // Any release re-arms the hot keys that a focus or enter event had blocked.
    scon->ignore_hotkeys = false;
    // Keys typed while the modifiers stay held after a hot key do not
    // reach the guest.
    if (!hotkey_modifiers_held()) {
        sdl2.gui_keysym = false;
    }
    if (!sdl2.gui_keysym) {
        sdl2_process_key(scon, &ev->key);
    }
}

void handle_textinput(SDL_Event *ev)
{
    Sdl2Console *scon = get_scon_from_window(ev->text.windowID);
    // Graphic consoles get their keys through sdl2_process_key, so their text events would be the
    // same input twice.
    if (!scon || zyva_console_is_graphic(scon->dcl.con)) {
        return;
    }
    text_console_put_string(scon->dcl.con, ev->text.text, int(strlen(ev->text.text)));
}

void handle_mousemotion(SDL_Event *ev)
{
    Sdl2Console *scon = get_scon_from_window(ev->motion.windowID);
    if (!scon || !zyva_console_is_graphic(scon->dcl.con)) {
        return;
    }
    if (input_is_absolute() || sdl2.absolute_enabled) {
        int scr_w, scr_h;
        SDL_GetWindowSize(scon->real_window, &scr_w, &scr_h);
        const int max_x = scr_w - 1;
        const int max_y = scr_h - 1;
        const int x = ev->motion.x;
        const int y = ev->motion.y;
        // Release and grab can't both happen for one event: the first needs the pointer on an
        // edge, the second strictly inside. In a window 640 wide, x 639 releases and x 638 may
        // grab.
        if (sdl2.gui_grab && !sdl2.gui_fullscreen &&
            (x == 0 || y == 0 || x == max_x || y == max_y)) {
            sdl2_grab_end(scon);
        }
        if (!sdl2.gui_grab && x > 0 && x < max_x && y > 0 && y < max_y) {
            sdl2_grab_start(scon);
        }
    }
    // Otherwise the pointer belongs to the host, and moving across the window must not move the
    // guest's.
    if (sdl2.gui_grab || input_is_absolute() || sdl2.absolute_enabled) {
        sdl_send_mouse_event(scon, ev->motion.xrel, ev->motion.yrel, ev->motion.x, ev->motion.y,
                             int(ev->motion.state));
    }
}

void handle_mousebutton(SDL_Event *ev)
{
    Sdl2Console *scon = get_scon_from_window(ev->button.windowID);
    if (!scon || !zyva_console_is_graphic(scon->dcl.con)) {
        return;
    }
    SDL_MouseButtonEvent *bev = &ev->button;
    // The click that takes the grab stays with the host: neither its press nor its release is
    // passed on.
    if (!sdl2.gui_grab && !input_is_absolute()) {
        if (ev->type == SDL_MOUSEBUTTONUP && bev->button == SDL_BUTTON_LEFT) {
            sdl2_grab_start(scon);
        }
        return;
    }
    // SDL reports the state as of the last pump, which may be ahead of this event. After a quick
    // click it can already be 0 while the press is still being handled, so the event's own button
    // is set or cleared by hand.
    int buttonstate = int(SDL_GetMouseState(nullptr, nullptr));
    if (ev->type == SDL_MOUSEBUTTONDOWN) {
        buttonstate |= int(SDL_BUTTON(bev->button));
    } else {
        buttonstate &= ~int(SDL_BUTTON(bev->button));
    }
    sdl_send_mouse_event(scon, 0, 0, bev->x, bev->y, buttonstate);
}

void handle_mousewheel(SDL_Event *ev)
{
    Sdl2Console *scon = get_scon_from_window(ev->wheel.windowID);
    if (!scon || !zyva_console_is_graphic(scon->dcl.con)) {
        return;
    }
    // The wheel is a pair of buttons to the guest. One event makes one click however large wheel.y
    // is, and purely horizontal scrolling is ignored.
    InputButton btn;
    if (ev->wheel.y > 0) {
        btn = INPUT_BUTTON_WHEEL_UP;
    } else if (ev->wheel.y < 0) {
        btn = INPUT_BUTTON_WHEEL_DOWN;
    } else {
        return;
    }
    input_queue_btn(scon->dcl.con, btn, true);
    // A sync between press and release keeps them two separate steps; in one batch they could
    // cancel each other out.
    input_event_sync();
    input_queue_btn(scon->dcl.con, btn, false);
    input_event_sync();
}

// The window-close choice: a closed graphic window ends the program unless
// -display sdl,window_close=off (or -no-quit) says otherwise.
void request_close()
{
    if (sdl2.opts->has_window_close && !sdl2.opts->window_close) {
        return;
    }
    no_shutdown = 0;
    zyva_system_shutdown_request(SHUTDOWN_CAUSE_HOST_UI);
}

void handle_windowevent(SDL_Event *ev)
{
    Sdl2Console *scon = get_scon_from_window(ev->window.windowID);
    if (!scon) {
        return;
    }
    switch (ev->window.event) {
    case SDL_WINDOWEVENT_RESIZED: {
        // The new window size is offered to the console's display, and the current picture is
        // redrawn at the new scale meanwhile.
        ZyvaUIInfo info = {};
        info.width = uint32_t(ev->window.data1);
        info.height = uint32_t(ev->window.data2);
        display_set_ui_info(scon->dcl.con, &info);
        sdl2_redraw(scon);
        break;
    }
    case SDL_WINDOWEVENT_EXPOSED:
        sdl2_redraw(scon);
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_ENTER:
        if (!sdl2.gui_grab && (input_is_absolute() || sdl2.absolute_enabled)) {
            absolute_mouse_grab(scon);
        }
        // A window opened by a hot key gets that key again: it waits for
        // the next release.
        scon->ignore_hotkeys = hotkey_modifiers_held();
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        if (sdl2.gui_grab && !sdl2.gui_fullscreen) {
            sdl2_grab_end(scon);
        }
        break;
    case SDL_WINDOWEVENT_RESTORED:
        display_listener_set_interval(&scon->dcl, GUI_REFRESH_INTERVAL_DEFAULT);
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        display_listener_set_interval(&scon->dcl, SDL2_REFRESH_INTERVAL_MINIMIZED);
        break;
    case SDL_WINDOWEVENT_CLOSE:
        // A text console's window is only hidden, so its number hot key can show it again.
        if (zyva_console_is_graphic(scon->dcl.con)) {
            request_close();
        } else {
            SDL_HideWindow(scon->real_window);
            scon->hidden = true;
        }
        break;
    // Keeps hidden in step with the real window, since the hot keys toggle it and
    // sdl2_window_create reads it.
    case SDL_WINDOWEVENT_SHOWN:
        scon->hidden = false;
        break;
    case SDL_WINDOWEVENT_HIDDEN:
        scon->hidden = true;
        break;
    }
}

// SDL's video subsystem stays up to the process's end: shutting it down
// would unload the libraries of its driver, leaving what they keep for the
// process unattributable to any of them.
void sdl2_cleanup(Notifier *n, void *data)
{
    free_guest_sprite();
}

ZyvaDisplay sdl2_display = {
    .type = DISPLAY_TYPE_SDL,
    .early_init = sdl2_display_early_init,
    .init = sdl2_display_init,
};

void sdl2_register()
{
    zyva_display_register(&sdl2_display);
}

} // namespace

type_init(sdl2_register)

void sdl2_update_caption(Sdl2Console *scon)
{
    const char *status = "";
    // A stopped machine is shown in preference to the grab hint. The hints have to be kept in step
    // with the keys that hotkey_modifiers_held accepts.
    if (!runstate_is_running()) {
        status = " [Stopped]";
    } else if (sdl2.gui_grab) {
        if (alt_grab) {
            status = " - Press Ctrl-Alt-Shift-G to exit grab";
        } else if (ctrl_grab) {
            status = " - Press Right-Ctrl-G to exit grab";
        } else {
            status = " - Press Ctrl-Alt-G to exit grab";
        }
    }
    char win_title[CAPTION_BYTES];
    // With a name the console's number is added, which tells several windows apart: name "vm1" and
    // console 0 end in "(vm1-0)".
    if (zyva_name) {
        snprintf(win_title, sizeof(win_title), "%s (%s: %s) (%s-%d)%s", "Vorda", "Revision",
                 zyva_build_id(), zyva_name, scon->idx, status);
    } else {
        snprintf(win_title, sizeof(win_title), "%s (%s: %s)%s", "Vorda", "Revision",
                 zyva_build_id(), status);
    }
    if (scon->real_window) {
        SDL_SetWindowTitle(scon->real_window, win_title);
    }
}

void sdl2_grab_start(Sdl2Console *scon)
{
    ZyvaConsole *con = scon ? scon->dcl.con : nullptr;
    // Accepts a null scon. Text consoles and consoles without a window are never grabbed.
    if (!con || !zyva_console_is_graphic(con) || !scon->real_window) {
        return;
    }
    // Without the input focus there is nothing to grab.
    if (!(SDL_GetWindowFlags(scon->real_window) & SDL_WINDOW_INPUT_FOCUS)) {
        return;
    }
    if (sdl2.guest_cursor) {
        SDL_SetCursor(sdl2.guest_sprite);
        if (!input_is_absolute() && !sdl2.absolute_enabled) {
            // In relative mode the host pointer is moved to where the guest's cursor is, so that
            // the two start together and the first move is not a jump.
            SDL_WarpMouseInWindow(scon->real_window, sdl2.guest_x, sdl2.guest_y);
        }
    } else {
        sdl_hide_cursor(scon);
    }
    SDL_SetWindowGrab(scon->real_window, SDL_TRUE);
    // Set before the caption is updated, as the caption shows the grab hint from this flag.
    sdl2.gui_grab = true;
    sdl2_update_caption(scon);
}

void sdl2_grab_end(Sdl2Console *scon)
{
    if (scon->real_window) {
        SDL_SetWindowGrab(scon->real_window, SDL_FALSE);
    }
    // Cleared first, because both the cursor choice and the caption below read it. Unlike
    // sdl2_grab_start, this function needs a scon that is not null.
    sdl2.gui_grab = false;
    sdl_show_cursor(scon);
    sdl2_update_caption(scon);
}

// Needs a surface for the size and does nothing without one. The caller makes sure there is no
// window yet. If SDL can't make the window, real_window and real_renderer stay null, and the
// drawing code checks for that.
void sdl2_window_create(Sdl2Console *scon)
{
    if (!scon->surface) {
        return;
    }
    assert(!scon->real_window);
    uint32_t flags = sdl2.gui_fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_RESIZABLE;
    // A hidden console still gets its window, just not shown, so that the hot key has something to
    // show.
    if (scon->hidden) {
        flags |= SDL_WINDOW_HIDDEN;
    }
    scon->real_window = SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                         surface_width(scon->surface),
                                         surface_height(scon->surface), flags);
    if (!scon->real_window) {
        fprintf(stderr, "Could not create the SDL window: %s\n", SDL_GetError());
        return;
    }
    scon->real_renderer = SDL_CreateRenderer(scon->real_window, -1, 0);
    sdl2_update_caption(scon);
}

void sdl2_window_destroy(Sdl2Console *scon)
{
    if (!scon->real_window) {
        return;
    }
    // Goes from texture to renderer to window. SDL destroys a renderer's textures along with it,
    // so a texture freed after its renderer would be freed twice.
    if (scon->texture) {
        SDL_DestroyTexture(scon->texture);
        scon->texture = nullptr;
    }
    if (scon->real_renderer) {
        SDL_DestroyRenderer(scon->real_renderer);
        scon->real_renderer = nullptr;
    }
    SDL_DestroyWindow(scon->real_window);
    scon->real_window = nullptr;
}

void sdl2_window_resize(Sdl2Console *scon)
{
    if (!scon->real_window) {
        return;
    }
    SDL_SetWindowSize(scon->real_window, surface_width(scon->surface),
                      surface_height(scon->surface));
}

void sdl2_redraw(Sdl2Console *scon)
{
    sdl2_2d_redraw(scon);
}

// Whichever console refreshes first empties the queue for all windows, while the idle count and
// refresh interval it changes are those of the console passed in.
void sdl2_poll_events(Sdl2Console *scon)
{
    const int running = runstate_is_running();
    // Running and stopped machines have different captions; comparing with the last state avoids
    // setting the title on each refresh.
    if (scon->last_vm_running != running) {
        scon->last_vm_running = running;
        sdl2_update_caption(scon);
    }
    // Only keys, text and pointer events count as activity. Window events and a quit request leave
    // the poll idle.
    bool idle = true;
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
        switch (ev.type) {
        case SDL_KEYDOWN:
            idle = false;
            handle_keydown(&ev);
            break;
        case SDL_KEYUP:
            idle = false;
            handle_keyup(&ev);
            break;
        case SDL_TEXTINPUT:
            idle = false;
            handle_textinput(&ev);
            break;
        case SDL_QUIT:
            request_close();
            break;
        case SDL_MOUSEMOTION:
            idle = false;
            handle_mousemotion(&ev);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            idle = false;
            handle_mousebutton(&ev);
            break;
        case SDL_MOUSEWHEEL:
            idle = false;
            handle_mousewheel(&ev);
            break;
        case SDL_WINDOWEVENT:
            handle_windowevent(&ev);
            break;
        default:
            break;
        }
    }
    if (!idle) {
        scon->idle_counter = 0;
        scon->dcl.update_interval = SDL2_REFRESH_INTERVAL_BUSY;
        return;
    }
    // The count stops at the limit and the interval is set only on reaching it. With a limit of 3,
    // the third quiet poll in a row goes back to the default rate, and later ones leave the
    // interval alone.
    if (uint64_t(scon->idle_counter) < SDL2_MAX_IDLE_COUNT) {
        scon->idle_counter++;
        if (uint64_t(scon->idle_counter) >= SDL2_MAX_IDLE_COUNT) {
            scon->dcl.update_interval = GUI_REFRESH_INTERVAL_DEFAULT;
        }
    }
}

// Called when the guest moves its cursor or shows or hides it. In relative mode the host pointer
// follows; in absolute mode the host leads, so it is not warped.
void sdl2_mouse_warp(DisplayChangeListener *dcl, int x, int y, int on)
{
    auto *scon = reinterpret_cast<Sdl2Console *>(dcl);
    if (!zyva_console_is_graphic(scon->dcl.con)) {
        return;
    }
    if (on) {
        if (!sdl2.guest_cursor) {
            sdl_show_cursor(scon);
        }
        if (sdl2.gui_grab || input_is_absolute() || sdl2.absolute_enabled) {
            SDL_SetCursor(sdl2.guest_sprite);
            if (!input_is_absolute() && !sdl2.absolute_enabled && scon->real_window) {
                SDL_WarpMouseInWindow(scon->real_window, x, y);
            }
        }
    } else if (sdl2.gui_grab) {
        sdl_hide_cursor(scon);
    }
    // Stored last, because the test above needs the previous state. guest_x and guest_y become the
    // base from which sdl_send_mouse_event measures the next move.
    sdl2.guest_cursor = on;
    sdl2.guest_x = x;
    sdl2.guest_y = y;
}

void sdl2_mouse_define(DisplayChangeListener *dcl, ZyvaCursor *c)
{
    free_guest_sprite();
    // Pixels are 32 bits with alpha in the top byte, then red, green and blue. The pitch is 4
    // bytes per pixel: 256 for a cursor 64 wide.
    sdl2.guest_sprite_surface = SDL_CreateRGBSurfaceFrom(c->data, c->width, c->height, 32,
                                                         c->width * 4, 0xff0000, 0x00ff00, 0xff,
                                                         0xff000000);
    if (!sdl2.guest_sprite_surface) {
        fprintf(stderr, "Failed to make rgb surface from %p\n", static_cast<void *>(c));
        return;
    }
    sdl2.guest_sprite = SDL_CreateColorCursor(sdl2.guest_sprite_surface, c->hot_x, c->hot_y);
    if (!sdl2.guest_sprite) {
        fprintf(stderr, "Failed to make color cursor from %p\n", static_cast<void *>(c));
        return;
    }
    // Shown at once if the guest's cursor is in use now; otherwise the next grab or cursor change
    // picks it up.
    if (sdl2.guest_cursor && (sdl2.gui_grab || input_is_absolute() || sdl2.absolute_enabled)) {
        SDL_SetCursor(sdl2.guest_sprite);
    }
}

void sdl2_display_early_init(DisplayOptions *o)
{
    assert(o->type == DISPLAY_TYPE_SDL);
}

void sdl2_display_init(DisplayState *ds, DisplayOptions *o)
{
    assert(o->type == DISPLAY_TYPE_SDL);
    sdl2.opts = o;
    // The program's own signal handlers stay: SDL installs none.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE)) {
        fprintf(stderr, "Could not initialize SDL(%s) - exiting\n", SDL_GetError());
        exit(1);
    }
    // Without a window system SDL falls back to drivers that show nothing;
    // only a user who asked for one of them gets it, anyone else would wait
    // on a machine with no window and no monitor.
    const char *chosen = getenv("SDL_VIDEODRIVER");
    const char *driver = SDL_GetCurrentVideoDriver();
    if ((!chosen || !*chosen) && driver &&
        (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0)) {
        fprintf(stderr, "Could not initialize SDL(No available video device) - exiting\n");
        exit(1);
    }
    SDL_SetHint(SDL_HINT_GRAB_KEYBOARD, "1");

    int count = 0;
    // Counts up to the first index without a console, so the indexes are expected to run from 0
    // without a gap.
    while (zyva_console_lookup_by_index(unsigned(count))) {
        count++;
    }
    sdl2.num_outputs = count;
    // With no console the array stays null and no notifier is added, so nothing later touches it.
    if (!count) {
        return;
    }
    // Windows are made full screen from the start.
    if (o->has_full_screen && o->full_screen) {
        // Set before the listeners are registered, as sdl2_window_create reads it.
        sdl2.gui_fullscreen = true;
    }
    // Listeners are registered by their address inside this array, so it must not be moved or
    // resized afterwards.
    sdl2.consoles = g_new0(Sdl2Console, size_t(count));
    for (int i = 0; i < count; i++) {
        Sdl2Console *scon = &sdl2.consoles[i];
        ZyvaConsole *con = zyva_console_lookup_by_index(unsigned(i));
        assert(con != NULL);
        // Text consoles start hidden and are opened with the number hot keys.
        scon->hidden = !zyva_console_is_graphic(con);
        scon->idx = i;
        scon->opengl = false;
        scon->dcl.ops = &sdl2_2d_ops;
        scon->dcl.con = con;
        // Comes after the fields above, because the callbacks use them as soon as the listener is
        // active; the window may exist once this returns.
        display_listener_register(&scon->dcl);

        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo fails unless the version is filled in first.
        SDL_VERSION(&info.version);
        if (scon->real_window && SDL_GetWindowWMInfo(scon->real_window, &info)) {
            // Stays 0 when the window does not belong to X11.
            int window_id = 0;
#if defined(SDL_VIDEO_DRIVER_X11)
            if (info.subsystem == SDL_SYSWM_X11) {
                window_id = int(info.info.x11.window);
            }
#endif
            zyva_console_set_window_id(con, window_id);
        }
    }

    if (char *filename = zyva_find_file(ZYVA_FILE_TYPE_BIOS, "zyva-icon.bmp")) {
        SDL_Surface *image = SDL_LoadBMP(filename);
        if (image) {
            // White pixels of the icon are made transparent. A missing or unreadable icon file is
            // passed over and the start goes on.
            const uint32_t colorkey = SDL_MapRGB(image->format, 255, 255, 255);
            SDL_SetColorKey(image, SDL_TRUE, colorkey);
            if (sdl2.consoles[0].real_window) {
                SDL_SetWindowIcon(sdl2.consoles[0].real_window, image);
            }
            SDL_FreeSurface(image);
        }
        g_free(filename);
    }

    mouse_mode_notifier.notify = sdl_mouse_mode_change;
    input_add_mouse_mode_notifier(&mouse_mode_notifier);
    sdl2.gui_grab = false;
    // One zero byte is the only row of an 8 by 1 cursor, as both image and mask. Zero in both
    // means transparent, which makes the cursor invisible.
    static uint8_t hidden_data = 0;
    sdl2.sdl_cursor_hidden = SDL_CreateCursor(&hidden_data, &hidden_data, 8, 1, 0, 0);
    // Taken before any other cursor is set here, so that releasing the grab can bring the host's
    // own back.
    sdl2.sdl_cursor_normal = SDL_GetCursor();
    sdl2_exit_notifier.notify = sdl2_cleanup;
    zyva_add_exit_notifier(&sdl2_exit_notifier);
}
