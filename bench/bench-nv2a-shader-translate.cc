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
#include "nv2a-shader-setups.h"
#include "zobject/zstring.h"

namespace {

// The heavy program and combiner setup the NV2A benchmarks share.
struct Program {
    uint32_t slots[SHADER_PROGRAM_SLOTS][4] = {};
    Program() { nv2a_bench::fill_program(slots); }
};

CombinerSetup full_setup()
{
    CombinerSetup s = {};
    nv2a_bench::fill_combiners(s);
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
