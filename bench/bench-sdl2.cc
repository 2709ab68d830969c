// The SDL2 front end's 2D update and present of a 640x480 frame on SDL's
// offscreen driver, whole and as eight bands of lines in one refresh, beside
// a program using SDL alone to show the same frame on the same renderer:
// update the texture (whole, or band by band), clear, copy the texture into
// the window and present.  The label names SDL's renderer.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "ui/sdl2.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

Sdl2Console *front_end()
{
    static Sdl2Console *scon = [] {
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        static const GraphicHwOps ops = {};
        ZyvaConsole *con = graphic_console_init(nullptr, 0, &ops, nullptr);
        zyva_console_resize(con, 640, 480);
        static DisplayOptions opts = {};
        opts.type = DISPLAY_TYPE_SDL;
        sdl2_display_init(display_state_init(), &opts);
        return &sdl2.consoles[0];
    }();
    return scon;
}

void BM_Sdl2UpdateAndPresent(benchmark::State &state)
{
    Sdl2Console *scon = front_end();
    for (auto _ : state) {
        sdl2_2d_update(&scon->dcl, 0, 0, 640, 480);
        sdl2_2d_present(scon);
    }
}
BENCHMARK(BM_Sdl2UpdateAndPresent);

// A display update that reports its changed lines as separate bands.
void BM_Sdl2EightBandsAndPresent(benchmark::State &state)
{
    Sdl2Console *scon = front_end();
    for (auto _ : state) {
        for (int band = 0; band < 8; band++) {
            sdl2_2d_update(&scon->dcl, 0, band * 60, 640, 60);
        }
        sdl2_2d_present(scon);
    }
}
BENCHMARK(BM_Sdl2EightBandsAndPresent);

// What any program must do to show the frame: the window is cleared and
// the texture drawn into it before each present.
void sdl_alone_present(Sdl2Console *scon)
{
    SDL_RenderClear(scon->real_renderer);
    SDL_RenderCopy(scon->real_renderer, scon->texture, nullptr, nullptr);
    SDL_RenderPresent(scon->real_renderer);
}

void renderer_label(benchmark::State &state, Sdl2Console *scon)
{
    SDL_RendererInfo info = {};
    if (SDL_GetRendererInfo(scon->real_renderer, &info) == 0 && info.name) {
        state.SetLabel(info.name);
    }
}

void BM_SdlAloneUpdateAndPresent(benchmark::State &state)
{
    Sdl2Console *scon = front_end();
    DisplaySurface *s = scon->surface;
    for (auto _ : state) {
        SDL_UpdateTexture(scon->texture, nullptr, surface_data(s), surface_stride(s));
        sdl_alone_present(scon);
    }
    renderer_label(state, scon);
}
BENCHMARK(BM_SdlAloneUpdateAndPresent);

void BM_SdlAloneEightBandsAndPresent(benchmark::State &state)
{
    Sdl2Console *scon = front_end();
    DisplaySurface *s = scon->surface;
    for (auto _ : state) {
        for (int band = 0; band < 8; band++) {
            SDL_Rect rect = {0, band * 60, 640, 60};
            const auto *src = static_cast<uint8_t *>(surface_data(s)) +
                              size_t(band * 60) * size_t(surface_stride(s));
            SDL_UpdateTexture(scon->texture, &rect, src, surface_stride(s));
        }
        sdl_alone_present(scon);
    }
    renderer_label(state, scon);
}
BENCHMARK(BM_SdlAloneEightBandsAndPresent);

} // namespace
