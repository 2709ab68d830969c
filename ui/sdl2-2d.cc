// The SDL2 front end's 2D renderer: a streaming texture of the console
// surface's format; every changed rectangle is copied into it, and once a
// refresh (or at a redraw) the whole texture is presented, scaled to the
// window (the logical size is the guest's resolution).
#include "util/osdep.h"

#include <cassert>

#include "ui/sdl2.h"

// Draws the console surface through an SDL texture in two stages. sdl2_2d_update copies a changed
// rectangle into the texture and only marks a present as due, and sdl2_2d_refresh does one present
// for all rectangles gathered. sdl2_2d_switch replaces the texture whenever the surface changes,
// then uses sdl2_2d_redraw to fill and show it. Until both a surface and a texture exist, updates
// and presents do nothing.
void sdl2_2d_update(DisplayChangeListener *dcl, int x, int y, int w, int h)
{
    // The cast needs dcl to be the first member of Sdl2Console.
    auto *scon = reinterpret_cast<Sdl2Console *>(dcl);
    DisplaySurface *surf = scon->surface;
    assert(!scon->opengl);
    if (!surf || !scon->texture) {
        return;
    }
    if (w > 0 && h > 0) {
        SDL_Rect rect = {x, y, w, h};
        // Address of the rectangle's first pixel: at x 10, y 2 with 4 bytes per pixel and a stride
        // of 2560 it is 40 + 5120 = 5160 bytes in. The full stride is passed on too, so that SDL
        // steps over the rest of each row.
        const auto *src = static_cast<uint8_t *>(surface_data(surf)) +
                          size_t(x) * size_t(surface_bytes_per_pixel(surf)) +
                          size_t(y) * size_t(surface_stride(surf));
        SDL_UpdateTexture(scon->texture, &rect, src, surface_stride(surf));
    }
    scon->present_pending = true;
}

void sdl2_2d_present(Sdl2Console *scon)
{
    assert(!scon->opengl);
    scon->present_pending = false;
    if (!scon->surface || !scon->texture) {
        return;
    }
    // The logical size can leave bars beside the picture; the clear wipes them as well.
    SDL_RenderClear(scon->real_renderer);
    SDL_RenderCopy(scon->real_renderer, scon->texture, nullptr, nullptr);
    SDL_RenderPresent(scon->real_renderer);
}

void sdl2_2d_switch(DisplayChangeListener *dcl, DisplaySurface *new_surface)
{
    auto *scon = reinterpret_cast<Sdl2Console *>(dcl);
    DisplaySurface *old_surface = scon->surface;
    assert(!scon->opengl);
    // Set before the window calls below, which take their size from scon->surface.
    scon->surface = new_surface;
    // The texture has the old surface's size and format, so it is dropped on each switch.
    if (scon->texture) {
        SDL_DestroyTexture(scon->texture);
        scon->texture = nullptr;
    }
    if (!new_surface) {
        sdl2_window_destroy(scon);
        return;
    }
    if (!scon->real_window) {
        // Resized only when the guest's resolution changes, so a switch at the same size keeps the
        // window as the user sized it.
        sdl2_window_create(scon);
    } else if (old_surface && (surface_width(old_surface) != surface_width(new_surface) ||
                               surface_height(old_surface) != surface_height(new_surface))) {
        sdl2_window_resize(scon);
    }
    // Without a window or renderer there is nowhere to draw; the surface is still remembered for a
    // later attempt.
    if (!scon->real_renderer) {
        return;
    }
    SDL_RenderSetLogicalSize(scon->real_renderer, surface_width(new_surface),
                             surface_height(new_surface));
    uint32_t format;
    // These cases must match sdl2_2d_check_format: a format accepted there but absent here ends in
    // the assert.
    switch (uint32_t(new_surface->format)) {
    case ZYVA_PIXMAN_X1R5G5B5:
        format = SDL_PIXELFORMAT_ARGB1555;
        break;
    case ZYVA_PIXMAN_R5G6B5:
        format = SDL_PIXELFORMAT_RGB565;
        break;
    case ZYVA_PIXMAN_X8R8G8B8:
        format = SDL_PIXELFORMAT_ARGB8888;
        break;
    case ZYVA_PIXMAN_B8G8R8X8:
        format = SDL_PIXELFORMAT_BGRX8888;
        break;
    case ZYVA_PIXMAN_R8G8B8X8:
        format = SDL_PIXELFORMAT_RGBA8888;
        break;
    default:
        g_assert_not_reached();
    }
    scon->texture = SDL_CreateTexture(scon->real_renderer, format, SDL_TEXTUREACCESS_STREAMING,
                                      surface_width(new_surface), surface_height(new_surface));
    // A new texture holds no picture yet, so the whole surface is copied and shown at once.
    sdl2_2d_redraw(scon);
}

void sdl2_2d_refresh(DisplayChangeListener *dcl)
{
    auto *scon = reinterpret_cast<Sdl2Console *>(dcl);
    assert(!scon->opengl);
    graphic_hw_update(dcl->con);
    // The rectangles of this refresh (and any since the last) in one present.
    if (scon->present_pending) {
        sdl2_2d_present(scon);
    }
    sdl2_poll_events(scon);
}

void sdl2_2d_redraw(Sdl2Console *scon)
{
    assert(!scon->opengl);
    if (!scon->surface) {
        return;
    }
    // Marks a present as due, which the direct call after it clears again, so the next refresh
    // does not repeat it.
    sdl2_2d_update(&scon->dcl, 0, 0, surface_width(scon->surface), surface_height(scon->surface));
    sdl2_2d_present(scon);
}

bool sdl2_2d_check_format(DisplayChangeListener *dcl, pixman_format_code_t format)
{
    // The formats a texture takes as they are.
    switch (uint32_t(format)) {
    case ZYVA_PIXMAN_X1R5G5B5:
    case ZYVA_PIXMAN_R5G6B5:
    case ZYVA_PIXMAN_X8R8G8B8:
    case ZYVA_PIXMAN_B8G8R8X8:
        return true;
    }
    return false;
}

const DisplayChangeListenerOps sdl2_2d_ops = {
    .dpy_name = "sdl2-2d",
    .dpy_refresh = sdl2_2d_refresh,
    .dpy_gfx_update = sdl2_2d_update,
    .dpy_gfx_switch = sdl2_2d_switch,
    .dpy_gfx_check_format = sdl2_2d_check_format,
    .dpy_mouse_set = sdl2_mouse_warp,
    .dpy_cursor_define = sdl2_mouse_define,
};
