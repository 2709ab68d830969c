// The SDL2 front end: one host window per console, drawn by an SDL
// renderer, with the host keyboard, mouse and window events fed back into
// the input layer and the text consoles; pointer grab, hot keys, the
// caption and a refresh rate that drops while the user is idle.
//
// Everything runs on the main thread inside the display refresh timer,
// under the big lock.
#pragma once

#include "util/osdep.h"

#include <SDL.h>

#include "ui/console.h"

struct Sdl2Console {
    // Bound to this console; ops are the 2D table.
    DisplayChangeListener dcl;
    DisplaySurface *surface;
    SDL_Texture *texture;
    SDL_Window *real_window;
    SDL_Renderer *real_renderer;
    int idx;
    int last_vm_running;
    // Text consoles start hidden.
    bool hidden;
    // No OpenGL path is built: always false.
    bool opengl;
    // Refreshes without user input, counted up to 4.
    int idle_counter;
    // The hot-key modifiers were held when the window got the focus.
    bool ignore_hotkeys;
    // The texture changed since the window last showed it.
    bool present_pending;
};

// The front end's state, for its own files and for tests.
struct Sdl2State {
    Sdl2Console *consoles;
    int num_outputs;
    DisplayOptions *opts;
    bool gui_grab;
    bool gui_fullscreen;
    bool gui_saved_grab;
    // A hot key was used and its modifiers are still held.
    bool gui_keysym;
    bool absolute_enabled;
    bool guest_cursor;
    int guest_x, guest_y;
    SDL_Cursor *guest_sprite;
    SDL_Surface *guest_sprite_surface;
    SDL_Cursor *sdl_cursor_normal;
    SDL_Cursor *sdl_cursor_hidden;
    int prev_button_state;
};
extern Sdl2State sdl2;

// Refresh intervals, in milliseconds.
inline constexpr uint64_t SDL2_REFRESH_INTERVAL_BUSY = 10;
inline constexpr uint64_t SDL2_MAX_IDLE_COUNT = 4;
inline constexpr uint64_t SDL2_REFRESH_INTERVAL_MINIMIZED = 500;

void sdl2_display_early_init(DisplayOptions *o);
void sdl2_display_init(DisplayState *ds, DisplayOptions *o);

void sdl2_window_create(Sdl2Console *scon);
void sdl2_window_destroy(Sdl2Console *scon);
void sdl2_window_resize(Sdl2Console *scon);
void sdl2_redraw(Sdl2Console *scon);
void sdl2_update_caption(Sdl2Console *scon);
void sdl2_grab_start(Sdl2Console *scon);
void sdl2_grab_end(Sdl2Console *scon);
void sdl2_poll_events(Sdl2Console *scon);
void sdl2_mouse_warp(DisplayChangeListener *dcl, int x, int y, int on);
void sdl2_mouse_define(DisplayChangeListener *dcl, ZyvaCursor *c);

// The 2D renderer (ui/sdl2-2d.cc).
extern const DisplayChangeListenerOps sdl2_2d_ops;
void sdl2_2d_refresh(DisplayChangeListener *dcl);
void sdl2_2d_update(DisplayChangeListener *dcl, int x, int y, int w, int h);
void sdl2_2d_switch(DisplayChangeListener *dcl, DisplaySurface *new_surface);
void sdl2_2d_redraw(Sdl2Console *scon);
// Shows the texture in the window now.
void sdl2_2d_present(Sdl2Console *scon);
bool sdl2_2d_check_format(DisplayChangeListener *dcl, pixman_format_code_t format);

// Key input (ui/sdl2-input.cc).
void sdl2_process_key(Sdl2Console *scon, SDL_KeyboardEvent *ev);
void sdl2_reset_keys(Sdl2Console *scon);
