// Generic vector operations as the host runs them: a 32-byte xor and a
// 32-byte add of 64-bit elements as one AVX2 step, as the 64-bit integer
// loop (host vectors masked off) and as the out-of-line helper call, and a
// 128-byte add with AVX2 against its helper (integer loops stop at 32
// bytes).  Each block holds the operation 16 times; the counters give the
// time per operation and the host code bytes per operation.
#include "util/osdep.h"

#include "exec/exec-all.h"
#include "tcg/i386/tcg-host-probe.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg-runtime-gvec.h"
#include "tcg/tcg.h"
#include "util/error.h"

#include <benchmark/benchmark.h>

namespace {

constexpr uint32_t A_OFS = 0, B_OFS = 256, D_OFS = 512;
constexpr int REPEAT = 16;

struct alignas(64) BenchEnv {
    uint8_t bytes[768];
};

void bench_init()
{
    static bool done;
    if (!done) {
        done = true;
        tcg_exec_init(16 * 1024 * 1024, &error_abort);
    }
}

enum class How { avx2, int64, helper };

using Emit = void (*)(uint32_t oprsz, How how);

void emit_xor(uint32_t oprsz, How how)
{
    if (how == How::helper) {
        tcg_gen_gvec_3_ool(D_OFS, A_OFS, B_OFS, oprsz, oprsz, 0, gen_helper_gvec_xor);
    } else {
        tcg_gen_gvec_xor(MO_64, D_OFS, A_OFS, B_OFS, oprsz, oprsz);
    }
}

void emit_add64(uint32_t oprsz, How how)
{
    if (how == How::helper) {
        tcg_gen_gvec_3_ool(D_OFS, A_OFS, B_OFS, oprsz, oprsz, 0, gen_helper_gvec_add64);
    } else {
        tcg_gen_gvec_add(MO_64, D_OFS, A_OFS, B_OFS, oprsz, oprsz);
    }
}

// Translates the block of REPEAT operations; its host code size.
int build(Emit emit, uint32_t oprsz, How how, TranslationBlock *tb)
{
    tcg_host_features_mask_for_testing(how == How::int64 ? TCG_HOST_ALL & ~(TCG_HOST_AVX1 | TCG_HOST_AVX2)
                                                         : TCG_HOST_ALL);
    TCGContext *s = &tcg_init_ctx;
    tcg_ctx = s;
    tcg_start_block(s);
    tcg_gen_insn_start(0, 0);
    for (int i = 0; i < REPEAT; i++) {
        emit(oprsz, how);
    }
    tcg_gen_exit_tb(0);
    memset(tb, 0, sizeof(*tb));
    tb->tc.ptr = s->code_gen_ptr;
    s->tb_jump_reset_offsets = tb->jmp_reset_offset;
    s->tb_jump_insn_offsets = tb->jmp_target_arg;
    int size = tcg_gen_code(s, tb);
    tcg_host_features_mask_for_testing(TCG_HOST_ALL);
    return size;
}

void run_op(benchmark::State &state, Emit emit, uint32_t oprsz, How how)
{
    bench_init();
    if (how == How::avx2 && !(tcg_host_probed_features() & TCG_HOST_AVX2)) {
        state.SkipWithError("the host has no AVX2");
        return;
    }
    TranslationBlock tb;
    int size = build(emit, oprsz, how, &tb);
    if (size < 0) {
        state.SkipWithError("no code");
        return;
    }
    static BenchEnv env;
    for (size_t i = 0; i < sizeof(env.bytes); i++) {
        env.bytes[i] = uint8_t(i * 7);
    }
    auto enter = reinterpret_cast<uintptr_t (*)(void *, const void *)>(
        tcg_init_ctx.code_gen_prologue);
    for (auto _ : state) {
        benchmark::DoNotOptimize(enter(&env, tb.tc.ptr));
    }
    state.counters["ns_per_op"] =
        benchmark::Counter(double(state.iterations()) * REPEAT,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["code_bytes_per_op"] = double(size) / REPEAT;
}

void BM_Xor32_Avx2(benchmark::State &s) { run_op(s, emit_xor, 32, How::avx2); }
void BM_Xor32_Int64(benchmark::State &s) { run_op(s, emit_xor, 32, How::int64); }
void BM_Xor32_Helper(benchmark::State &s) { run_op(s, emit_xor, 32, How::helper); }
void BM_Add64x32_Avx2(benchmark::State &s) { run_op(s, emit_add64, 32, How::avx2); }
void BM_Add64x32_Int64(benchmark::State &s) { run_op(s, emit_add64, 32, How::int64); }
void BM_Add64x32_Helper(benchmark::State &s) { run_op(s, emit_add64, 32, How::helper); }
void BM_Add64x128_Avx2(benchmark::State &s) { run_op(s, emit_add64, 128, How::avx2); }
void BM_Add64x128_Helper(benchmark::State &s) { run_op(s, emit_add64, 128, How::helper); }

BENCHMARK(BM_Xor32_Avx2);
BENCHMARK(BM_Xor32_Int64);
BENCHMARK(BM_Xor32_Helper);
BENCHMARK(BM_Add64x32_Avx2);
BENCHMARK(BM_Add64x32_Int64);
BENCHMARK(BM_Add64x32_Helper);
BENCHMARK(BM_Add64x128_Avx2);
BENCHMARK(BM_Add64x128_Helper);

}  // namespace
