// The VGA display update of a 1024x768 frame of 32 bits converted into an
// allocated surface, whole and with one dirty page, beside a memcpy of the
// frame.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "exec/cpu-common.h"
#include "hw/display/vga.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

constexpr int WIDTH = 1024;
constexpr int HEIGHT = 768;
constexpr size_t FRAME = size_t(WIDTH) * HEIGHT * 4;

// A front end that shows no format directly, so every line is converted.
DisplayChangeListenerOps listener_ops = {
    .dpy_name = "bench",
    .dpy_gfx_check_format = [](DisplayChangeListener *, pixman_format_code_t) { return false; },
};

VgaCommonState *vga()
{
    static VgaCommonState *s = [] {
        module_call_init(MODULE_INIT_ZOM);
        // The process is the main thread of a program: it holds the big lock.
        zyva_mutex_lock_iothread();
        exec_memory_init();
        zyva_init_main_loop(&error_abort);
        auto *v = g_new0(VgaCommonState, 1);
        v->vram_size_mb = 16;
        vga_common_reset(v);
        vga_common_init(v, nullptr, true);
        v->con = graphic_console_init(nullptr, 0, v->hw_ops, v);
        static DisplayChangeListener dcl = {};
        dcl.ops = &listener_ops;
        dcl.con = v->con;
        display_listener_register(&dcl);
        const uint16_t regs[][2] = {{VBE_DISPI_INDEX_XRES, WIDTH},
                                    {VBE_DISPI_INDEX_YRES, HEIGHT},
                                    {VBE_DISPI_INDEX_BPP, 32},
                                    {VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED}};
        for (auto &r : regs) {
            vbe_ioport_write_index(v, 0, r[0]);
            vbe_ioport_write_data(v, 0, r[1]);
        }
        // Display on.
        vga_ioport_read(v, 0x3da);
        vga_ioport_write(v, 0x3c0, 0x20);
        for (size_t i = 0; i < FRAME; i++) {
            v->vram_ptr[i] = uint8_t(i * 13);
        }
        vga_update_display(v);
        vga_update_display(v);
        return v;
    }();
    return s;
}

void BM_VgaUpdateFull(benchmark::State &state)
{
    VgaCommonState *s = vga();
    for (auto _ : state) {
        // A mode change makes the next update a full one.
        s->graphic_mode = -1;
        vga_update_display(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FRAME));
}
BENCHMARK(BM_VgaUpdateFull);

void BM_VgaUpdateOneDirtyPage(benchmark::State &state)
{
    VgaCommonState *s = vga();
    for (auto _ : state) {
        memory_region_set_dirty(&s->vram, 0x123456, 1);
        vga_update_display(s);
    }
}
BENCHMARK(BM_VgaUpdateOneDirtyPage);

void BM_MemcpyOfTheFrame(benchmark::State &state)
{
    std::vector<uint8_t> src(FRAME, 1), dst(FRAME);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), FRAME);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FRAME));
}
BENCHMARK(BM_MemcpyOfTheFrame);

} // namespace
