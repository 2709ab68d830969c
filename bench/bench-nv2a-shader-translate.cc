// The NV2A's shader translators, each beside its baseline in the same run:
//   BM_VshTranslate136      a 136-slot vertex program translated (prelude,
//                           slots, epilogue), beside BM_VshSnprintfLines:
//                           as many lines formatted with snprintf into a
//                           std::string;
//   BM_CombinerTranslate8   four texture stages, eight combiner stages and
//                           the final combiner translated to a fragment
//                           shader, beside BM_CombinerSnprintfLines.
// Both translations run once per program-cache miss; the counters give
// lines per second so that the pairs compare directly.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "hw/xbox/nv2a/shader-setup.h"
#include "zobject/zstring.h"

namespace {

// Sets a slot field: word, lowest bit, width, value.
void put(uint32_t *slot, int word, int bit, int width, uint32_t v)
{
    uint32_t mask = ((1u << width) - 1) << bit;
    slot[word] = (slot[word] & ~mask) | ((v << bit) & mask);
}

// A program of MADs and DP4s over temporaries, inputs and constants, every
// third slot paired with an RSQ, every fifth writing an output.
struct Program {
    uint32_t slots[SHADER_PROGRAM_SLOTS][4] = {};

    Program()
    {
        for (int i = 0; i < SHADER_PROGRAM_SLOTS; i++) {
            uint32_t *s = slots[i];
            put(s, 1, 21, 4, i % 2 ? 4 : 7);      // MAD or DP4
            put(s, 1, 13, 8, i % 96);             // constant
            put(s, 1, 9, 4, i % 16);              // input register
            put(s, 1, 0, 8, 0x1B);                // A swizzle xyzw
            put(s, 2, 26, 2, 2);                  // A from the input
            put(s, 2, 17, 8, 0x1B);               // B swizzle xyzw
            put(s, 2, 11, 2, 3);                  // B from the constant
            put(s, 2, 2, 8, i % 3 ? 0x1B : 0xAA); // C swizzle
            put(s, 2, 0, 2, (i % 12) >> 2);       // C register
            put(s, 3, 30, 2, i & 3);
            put(s, 3, 28, 2, 1);            // C from a temporary
            put(s, 3, 24, 4, 0xF);          // MAC mask
            put(s, 3, 20, 4, (i + 2) % 12); // destination
            if (i % 3 == 0) {
                put(s, 1, 25, 3, 4); // RSQ
                put(s, 3, 16, 4, 8);
            }
            if (i % 5 == 0) {
                put(s, 3, 12, 4, 0xF);
                put(s, 3, 11, 1, 1);
                put(s, 3, 3, 8, 9 + i % 4); // oT0-oT3
            }
        }
        put(slots[SHADER_PROGRAM_SLOTS - 1], 3, 0, 1, 1);
    }
};

CombinerSetup full_setup()
{
    auto in = [](uint32_t reg, bool alpha, uint32_t map) {
        return reg | (alpha ? 0x10u : 0u) | (map << 5);
    };
    auto inputs = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (a << 24) | (b << 16) | (c << 8) | d;
    };
    auto output = [](uint32_t ab, uint32_t cd, uint32_t sum, uint32_t flags, uint32_t map) {
        return cd | (ab << 4) | (sum << 8) | flags | (map << 15);
    };
    CombinerSetup s = {};
    s.combiner_control = 8 | (1u << 12) | (1u << 16);
    s.texture_modes = 1 | (2 << 5) | (6 << 10) | (17 << 15);
    s.texture_inputs = (1u << 16) | (2u << 20);
    for (int i = 0; i < 8; i++) {
        s.color_inputs[i] =
            inputs(in(12, false, 0), in(8 + i % 4, false, 0), in(1, false, 0), in(5, false, 1));
        s.color_outputs[i] = output(13, 0, 12, i % 2 ? 1u << 14 : 0u, i % 3);
        s.alpha_inputs[i] =
            inputs(in(12, true, 0), in(2, true, 0), in(13, false, 2), in(3, true, 0));
        s.alpha_outputs[i] = output(0, 13, 12, i % 2 ? 1u << 13 : 0u, 0);
    }
    s.final_abcd = inputs(in(3, true, 0), in(12, false, 0), in(3, false, 0), in(14, false, 0));
    s.final_efg = inputs(in(13, false, 0), in(1, false, 0), in(12, true, 0), 0);
    s.alpha_kill[0] = true;
    s.alpha_test = true;
    s.alpha_func = 4;
    s.window_clip_count = 2;
    return s;
}

size_t lines_in(const char *text)
{
    size_t n = 0;
    for (; *text; text++) {
        n += *text == '\n';
    }
    return n;
}

size_t vsh_lines()
{
    static const Program program;
    ZString *header = zstring_new();
    ZString *body = zstring_new();
    vsh_emit_program(program.slots, SHADER_PROGRAM_SLOTS, false, header, body);
    size_t n = lines_in(zstring_get_str(header)) + lines_in(zstring_get_str(body));
    zobject_unref(header);
    zobject_unref(body);
    return n;
}

size_t combiner_lines()
{
    CombinerSetup s = full_setup();
    ZString *text = combiner_translate(&s);
    size_t n = text ? lines_in(zstring_get_str(text)) : 0;
    if (text) {
        zobject_unref(text);
    }
    return n;
}

// The baseline: n lines of operation-like text, one snprintf each.
void snprintf_lines(benchmark::State &state, size_t n)
{
    static constexpr const char *names[] = {"MAD", "DP4", "RSQ", "MOV"};
    for (auto _ : state) {
        std::string out;
        char line[128];
        for (size_t i = 0; i < n; i++) {
            int len = snprintf(line, sizeof(line), "  %s(R%zu%s, v%zu%s, c[%zu], R%zu);\n",
                               names[i & 3], i % 12, ",xyzw", i % 16, ".xy", i % 192, i % 11);
            out.append(line, size_t(len));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["lines"] = double(n);
    state.counters["lines/s"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_VshTranslate136(benchmark::State &state)
{
    static const Program program;
    size_t n = vsh_lines();
    if (n == 0) {
        state.SkipWithError("the program was not translated");
        return;
    }
    for (auto _ : state) {
        ZString *header = zstring_new();
        ZString *body = zstring_new();
        bool ok = vsh_emit_program(program.slots, SHADER_PROGRAM_SLOTS, false, header, body);
        benchmark::DoNotOptimize(ok);
        zobject_unref(header);
        zobject_unref(body);
    }
    state.counters["lines"] = double(n);
    state.counters["lines/s"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VshTranslate136);

void BM_VshSnprintfLines(benchmark::State &state)
{
    snprintf_lines(state, vsh_lines());
}
BENCHMARK(BM_VshSnprintfLines);

void BM_CombinerTranslate8(benchmark::State &state)
{
    CombinerSetup s = full_setup();
    size_t n = combiner_lines();
    if (n == 0) {
        state.SkipWithError("the setup was not translated");
        return;
    }
    for (auto _ : state) {
        ZString *text = combiner_translate(&s);
        benchmark::DoNotOptimize(text);
        zobject_unref(text);
    }
    state.counters["lines"] = double(n);
    state.counters["lines/s"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CombinerTranslate8);

void BM_CombinerSnprintfLines(benchmark::State &state)
{
    snprintf_lines(state, combiner_lines());
}
BENCHMARK(BM_CombinerSnprintfLines);

} // namespace
