// Draws through the whole GPU path beside the same draws issued directly
// with GL on the same context, in the same run:
//   BM_PushedDraws/N    a push buffer of draws of N vertices each (draw
//                       ranges over a vertex array: begin, ranges, end),
//                       through the pusher, the puller, the 3D class and
//                       GL, ended by a semaphore release the bench waits
//                       for in guest RAM (which writes the colour surface
//                       back first);
//   BM_DirectGlDraws/N  as many glDrawArrays of N vertices with one
//                       pass-through program and the vertices in a GL
//                       buffer, into a framebuffer object of the same size,
//                       ended by one glReadPixels of the surface.
// Small draws (3 vertices) show the cost per draw call, large ones (16320
// vertices) the cost per vertex.  Counters: draws_per_s, vertices_per_s,
// and gl_thread_us_per_draw, the CPU time of the puller thread (which runs
// both the pushed draws and the baseline's GL calls) per draw: steadier
// than the rates on a loaded host.
// The GPU is the real one on the board's AGP bus with 64 MiB of guest RAM
// and the EGL context on llvmpipe with a fixed thread count.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/xbox/nv2a/nv2a-int.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "nv2a-bench-device.h"
#include "xbox-pci-side.h"
#include "zom/object.h"

namespace {

constexpr uint64_t RAM_SIZE = 64 << 20;
constexpr uint32_t PB_BASE = 0x100000;
constexpr uint32_t PB_SIZE = 0x100000;
constexpr hwaddr PB_INST = 0x10;
constexpr hwaddr KELVIN_INST = 0x1000;
constexpr hwaddr WHOLE_RAM_DMA = 0x1100;
constexpr hwaddr SEMAPHORE_DMA = 0x1110;
constexpr uint32_t COLOR_OFFSET = 0x400000;
constexpr uint32_t ZETA_OFFSET = 0x800000;
constexpr uint32_t VERTEX_BASE = 0xC00000;
constexpr uint32_t SEMAPHORE_BASE = 0x200000;
constexpr unsigned WIDTH = 256, HEIGHT = 256, PITCH = WIDTH * 4;
constexpr uint32_t STRIDE = 20;          // four floats of position, a B G R A colour
constexpr uint32_t MAX_VERTICES = 16320; // 64 ranges of 255

// Draws per push (and per baseline batch): many small ones, a few large.
int draws_per_push(uint32_t n)
{
    return n <= 3 ? 256 : 4;
}

uint32_t f(float v)
{
    return std::bit_cast<uint32_t>(v);
}

using Methods = std::vector<std::pair<uint32_t, uint32_t>>;

// A strip of small triangles over the surface: vertex i of triangle t.
void store_vertices(uint8_t *ram)
{
    std::vector<uint32_t> w;
    for (uint32_t v = 0; v < MAX_VERTICES; v++) {
        uint32_t t = v / 3, k = v % 3;
        float x = -1 + float(t % 64) / 32, y = -1 + float(t / 64 % 64) / 32;
        float dx = k == 1 ? 1.0f / 32 : 0, dy = k == 2 ? 1.0f / 32 : 0;
        w.insert(w.end(), {f(x + dx), f(y + dy), f(0), f(1), 0xFF000000u | (t * 0x10101u)});
    }
    memcpy(ram + VERTEX_BASE, w.data(), w.size() * 4);
}

struct Gpu {
    NV2AState *d;
    uint32_t release = 0;
};

// The GPU with channel 0 ready, a 3D object on subchannel 1 and its
// surfaces, vertex layout and a pass-through fixed-function state.
Gpu &gpu()
{
    static Gpu *g = [] {
        auto *s = new Gpu{nv2a_bench_device(RAM_SIZE)};
        NV2AState *d = s->d;

        nv2a_bench_start_kelvin_channel(d, PB_INST, PB_BASE, PB_SIZE, KELVIN_INST);
        nv2a_bench_dma_object(d, WHOLE_RAM_DMA, 0, uint32_t(RAM_SIZE - 1));
        nv2a_bench_dma_object(d, SEMAPHORE_DMA, SEMAPHORE_BASE, 0xFFF);

        uint32_t fmt = 4 | (2u << 4) | (1u << 8) | (6u << 16) | (5u << 24);
        Methods m = {{0x194, uint32_t(WHOLE_RAM_DMA)},
                     {0x198, uint32_t(WHOLE_RAM_DMA)},
                     {0x19C, uint32_t(WHOLE_RAM_DMA)},
                     {0x1A4, uint32_t(SEMAPHORE_DMA)},
                     {0x200, WIDTH << 16},
                     {0x204, HEIGHT << 16},
                     {0x208, fmt},
                     {0x20C, PITCH | (PITCH << 16)},
                     {0x210, COLOR_OFFSET},
                     {0x214, ZETA_OFFSET},
                     {0x358, 0x01010101},
                     {0x288, 0x04},
                     {0x28C, 0x14 << 8}};
        for (uint32_t i = 0; i < 16; i++) {
            m.push_back({0x1760 + 4 * i, 2});
        }
        m.insert(m.end(), {{0x1760, 2 | (4 << 4) | (STRIDE << 8)},
                           {0x176C, 0 | (4 << 4) | (STRIDE << 8)},
                           {0x1720, VERTEX_BASE},
                           {0x172C, VERTEX_BASE + 16}});
        const float w = WIDTH / 2.0f, h = HEIGHT / 2.0f;
        const float composite[16] = {w, 0, 0, w, 0, -h, 0, h, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1};
        for (uint32_t j = 0; j < 16; j++) {
            m.push_back({0x680 + 4 * j, f(composite[j])});
        }
        if (!nv2a_bench_run_methods(d, m)) {
            fprintf(stderr, "the GL thread did not run the set-up's methods\n");
            exit(1);
        }
        store_vertices(d->guest_ram_host);
        zyva_mutex_unlock_iothread();
        return s;
    }();
    return *g;
}

// draws_per_push(n) draws of n vertices and a semaphore release, from get 0.
void push_draws(Gpu &g, uint32_t n)
{
    NV2AState *d = g.d;
    std::vector<uint32_t> w;
    for (int i = 0; i < draws_per_push(n); i++) {
        w.insert(w.end(), {nv2a_bench_incr(1, 0x17FC, 1), 5});
        uint32_t ranges = (n + 254) / 255;
        w.push_back(0x40000000 | nv2a_bench_incr(1, 0x1810, ranges));
        for (uint32_t r = 0; r < ranges; r++) {
            uint32_t count = std::min<uint32_t>(255, n - 255 * r);
            w.push_back(255 * r | (count - 1) << 24);
        }
        w.insert(w.end(), {nv2a_bench_incr(1, 0x17FC, 1), 0});
    }
    g.release++;
    w.insert(w.end(), {nv2a_bench_incr(1, 0x1D6C, 2), 0, g.release});
    memcpy(d->guest_ram_host + PB_BASE, w.data(), w.size() * 4);
    d->channel_pointers[0].get = 0;
    d->pfifo.cache1.method_count = 0;
    user_block_write(d, 0x40, 0, 4);
    user_block_write(d, 0x40, uint32_t(w.size() * 4), 4);
}

void wait_release(Gpu &g)
{
    const volatile uint32_t *sem =
        reinterpret_cast<const volatile uint32_t *>(g.d->guest_ram_host + SEMAPHORE_BASE);
    while (*sem != g.release) {
        zyva_mutex_unlock_iothread();
        std::this_thread::yield();
        zyva_mutex_lock_iothread();
    }
}

// The CPU time the puller thread has used, in nanoseconds.
double gl_thread_cpu_ns(NV2AState *d)
{
    clockid_t clock;
    timespec ts = {};
    if (pthread_getcpuclockid(d->pfifo.puller.thread, &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

void counters(benchmark::State &state, uint64_t draws, uint32_t n, double gl_thread_ns)
{
    state.counters["draws_per_s"] = benchmark::Counter(double(draws), benchmark::Counter::kIsRate);
    state.counters["vertices_per_s"] =
        benchmark::Counter(double(draws) * n, benchmark::Counter::kIsRate);
    state.counters["gl_thread_us_per_draw"] = draws ? gl_thread_ns / 1e3 / double(draws) : 0;
}

void BM_PushedDraws(benchmark::State &state)
{
    Gpu &g = gpu();
    uint32_t n = uint32_t(state.range(0));
    zyva_mutex_lock_iothread();
    uint64_t before = nv2a_limit_count(g.d, NV2A_LIMIT_DRAW) +
                      nv2a_limit_count(g.d, NV2A_LIMIT_VERTEX) +
                      nv2a_limit_count(g.d, NV2A_LIMIT_SHADER);
    uint64_t draws = 0;
    double cpu_before = gl_thread_cpu_ns(g.d);
    for (auto _ : state) {
        push_draws(g, n);
        wait_release(g);
        draws += uint64_t(draws_per_push(n));
    }
    double gl_thread_ns = gl_thread_cpu_ns(g.d) - cpu_before;
    uint64_t after = nv2a_limit_count(g.d, NV2A_LIMIT_DRAW) +
                     nv2a_limit_count(g.d, NV2A_LIMIT_VERTEX) +
                     nv2a_limit_count(g.d, NV2A_LIMIT_SHADER);
    zyva_mutex_unlock_iothread();
    if (after != before) {
        state.SkipWithError("draws were skipped");
    }
    counters(state, draws, n, gl_thread_ns);
}
BENCHMARK(BM_PushedDraws)->Arg(3)->Arg(MAX_VERTICES)->UseRealTime();

// The baseline's GL objects, made once on the GPU's context.
struct DirectGl {
    GLuint fbo = 0, rb = 0, program = 0, vao = 0, vbo = 0;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(PITCH * HEIGHT);
};

GLuint compile(GLenum type, const char *text)
{
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    return s;
}

void direct_setup(NV2AState *d, void *opaque)
{
    auto *gl = static_cast<DirectGl *>(opaque);
    glGenFramebuffers(1, &gl->fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, gl->fbo);
    glGenRenderbuffers(1, &gl->rb);
    glBindRenderbuffer(GL_RENDERBUFFER, gl->rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, WIDTH, HEIGHT);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, gl->rb);
    gl->program = glCreateProgram();
    GLuint vs = compile(GL_VERTEX_SHADER, "#version 330\n"
                                          "layout(location = 0) in vec4 pos;\n"
                                          "layout(location = 1) in vec4 col;\n"
                                          "out vec4 c;\n"
                                          "void main() { gl_Position = pos; c = col; }\n");
    GLuint fs = compile(GL_FRAGMENT_SHADER, "#version 330\n"
                                            "in vec4 c;\n"
                                            "out vec4 o;\n"
                                            "void main() { o = c; }\n");
    glAttachShader(gl->program, vs);
    glAttachShader(gl->program, fs);
    glLinkProgram(gl->program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    glGenVertexArrays(1, &gl->vao);
    glBindVertexArray(gl->vao);
    glGenBuffers(1, &gl->vbo);
    glBindBuffer(GL_ARRAY_BUFFER, gl->vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(MAX_VERTICES) * STRIDE,
                 d->guest_ram_host + VERTEX_BASE, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, STRIDE, nullptr);
    glVertexAttribPointer(1, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, STRIDE,
                          reinterpret_cast<void *>(16));
}

struct DirectRun {
    DirectGl *gl;
    uint32_t n;
};

void direct_draws(NV2AState *, void *opaque)
{
    auto *run = static_cast<DirectRun *>(opaque);
    DirectGl *gl = run->gl;
    GLint fbo = 0, program = 0, vao = 0, viewport[4] = {};
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fbo);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glBindFramebuffer(GL_FRAMEBUFFER, gl->fbo);
    glViewport(0, 0, WIDTH, HEIGHT);
    glUseProgram(gl->program);
    glBindVertexArray(gl->vao);
    for (int i = 0; i < draws_per_push(run->n); i++) {
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(run->n));
    }
    glReadPixels(0, 0, WIDTH, HEIGHT, GL_BGRA, GL_UNSIGNED_BYTE, gl->pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(fbo));
    glUseProgram(GLuint(program));
    glBindVertexArray(GLuint(vao));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

void BM_DirectGlDraws(benchmark::State &state)
{
    Gpu &g = gpu();
    static DirectGl gl;
    static bool made = false;
    zyva_mutex_lock_iothread();
    if (!made) {
        made = pgraph_run_on_gl_thread(g.d, direct_setup, &gl);
    }
    if (!made) {
        zyva_mutex_unlock_iothread();
        state.SkipWithError("the GL thread did not run the set-up");
        return;
    }
    DirectRun run{&gl, uint32_t(state.range(0))};
    uint64_t draws = 0;
    double cpu_before = gl_thread_cpu_ns(g.d);
    for (auto _ : state) {
        if (!pgraph_run_on_gl_thread(g.d, direct_draws, &run)) {
            state.SkipWithError("the GL thread did not run the draws");
            break;
        }
        draws += uint64_t(draws_per_push(run.n));
    }
    double gl_thread_ns = gl_thread_cpu_ns(g.d) - cpu_before;
    zyva_mutex_unlock_iothread();
    counters(state, draws, run.n, gl_thread_ns);
}
BENCHMARK(BM_DirectGlDraws)->Arg(3)->Arg(MAX_VERTICES)->UseRealTime();

} // namespace
