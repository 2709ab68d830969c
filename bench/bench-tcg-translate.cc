// Translation cost of typical blocks (per block and per op, with the heap
// allocations of a steady-state translation counted), and the quality of
// the code: host instructions per op of an integer-heavy block.
#include "util/osdep.h"

#include "exec/exec-all.h"
#include "tcg/tcg-code-buffer.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"
#include "util/error.h"

#include "host-block-path.h"

#include <benchmark/benchmark.h>

#include <atomic>

// Heap allocations of the whole program, counted through the C library's
// own entry point.  A sanitizer brings its own allocator, which calls this
// before its run-time is ready: the count stays out of those builds.
static std::atomic<uint64_t> malloc_calls;
#if !defined(ZYVA_SANITIZE) && !defined(ZYVA_TSAN)
extern "C" void *__libc_malloc(size_t size);
extern "C" void *malloc(size_t size)
{
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
constexpr bool kCountsMallocs = true;
#else
constexpr bool kCountsMallocs = false;
#endif

namespace {

struct BenchEnv {
    uint32_t regs[8];
    uint32_t eip;
    uint32_t cc_src, cc_dst, cc_op;
    uint8_t mem[256];
};

TCGv_i32 cpu_regs[8];
TCGv_i32 cpu_eip, cpu_cc_src, cpu_cc_dst, cpu_cc_op;

void bench_init()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    tcg_exec_init(64 * 1024 * 1024, &error_abort);
    tcg_ctx = &tcg_init_ctx;
    static const char *const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    for (int i = 0; i < 8; i++) {
        cpu_regs[i] = tcg_global_mem_new_i32(cpu_env, offsetof(BenchEnv, regs) + 4 * i, names[i]);
    }
    cpu_eip = tcg_global_mem_new_i32(cpu_env, offsetof(BenchEnv, eip), "eip");
    cpu_cc_src = tcg_global_mem_new_i32(cpu_env, offsetof(BenchEnv, cc_src), "cc_src");
    cpu_cc_dst = tcg_global_mem_new_i32(cpu_env, offsetof(BenchEnv, cc_dst), "cc_dst");
    cpu_cc_op = tcg_global_mem_new_i32(cpu_env, offsetof(BenchEnv, cc_op), "cc_op");
}

// The shape of a translated guest block: per instruction an insn_start,
// register arithmetic with lazy flags, a few host-memory accesses, and a
// conditional exit at the end.
void build_block(int insns)
{
    TCGContext *s = tcg_ctx;
    tcg_start_block(s);
    for (int i = 0; i < insns; i++) {
        tcg_gen_insn_start(0x1000 + 3 * uint32_t(i), uint32_t(i & 7));
        TCGv_i32 a = cpu_regs[i & 7], b = cpu_regs[(i + 3) & 7];
        TCGv_i32 t = tcg_temp_new_i32();
        switch (i % 6) {
        case 0:
            tcg_gen_add_i32(t, a, b);
            tcg_gen_mov_i32(cpu_cc_src, b);
            tcg_gen_mov_i32(a, t);
            tcg_gen_mov_i32(cpu_cc_dst, t);
            break;
        case 1:
            tcg_gen_xori_i32(t, a, 0x5a5a);
            tcg_gen_shli_i32(a, t, 3);
            tcg_gen_mov_i32(cpu_cc_dst, a);
            break;
        case 2:
            tcg_gen_ld_i32(t, cpu_env, int64_t(offsetof(BenchEnv, mem) + 4 * (i & 31)));
            tcg_gen_sub_i32(a, a, t);
            tcg_gen_mov_i32(cpu_cc_dst, a);
            break;
        case 3:
            tcg_gen_setcond_i32(TCG_COND_LTU, t, a, b);
            tcg_gen_add_i32(b, b, t);
            break;
        case 4:
            tcg_gen_andi_i32(t, a, 0xff00);
            tcg_gen_or_i32(b, b, t);
            tcg_gen_st_i32(b, cpu_env, int64_t(offsetof(BenchEnv, mem) + 4 * (i & 31)));
            break;
        default:
            tcg_gen_mul_i32(t, a, b);
            tcg_gen_movi_i32(cpu_cc_op, 5);
            tcg_gen_mov_i32(a, t);
            break;
        }
        tcg_temp_free_i32(t);
    }
    TCGLabel *l = gen_new_label();
    tcg_gen_brcondi_i32(TCG_COND_EQ, cpu_cc_dst, 0, l);
    tcg_gen_movi_i32(cpu_eip, 0x2000);
    tcg_gen_exit_tb(0);
    gen_set_label(l);
    tcg_gen_movi_i32(cpu_eip, 0x3000);
    tcg_gen_exit_tb(0);
}

int count_ops()
{
    int n = 0;
    TCG_FOREACH_OP(op, tcg_ctx) {
        n++;
    }
    return n;
}

int translate(TranslationBlock *tb)
{
    TCGContext *s = tcg_ctx;
    memset(tb, 0, sizeof(*tb));
    tb->tc.ptr = s->code_gen_ptr;
    s->tb_jump_reset_offsets = tb->jmp_reset_offset;
    s->tb_jump_insn_offsets = tb->jmp_target_arg;
    return tcg_gen_code(s, tb);
}

void BM_TranslateBlock(benchmark::State &state)
{
    bench_init();
    int insns = int(state.range(0));
    TranslationBlock tb;
    // Warm up: the arena's chunks are allocated once.
    build_block(insns);
    int ops = count_ops();
    translate(&tb);

    uint64_t mallocs_before = malloc_calls.load();
    for (auto _ : state) {
        build_block(insns);
        benchmark::DoNotOptimize(translate(&tb));
    }
    uint64_t mallocs = malloc_calls.load() - mallocs_before;
    state.counters["ops"] = ops;
    state.counters["ops_per_s"] =
        benchmark::Counter(double(ops) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ns_per_op"] = benchmark::Counter(
        double(ops) * double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (kCountsMallocs) {
        state.counters["mallocs_per_block"] = double(mallocs) / double(state.iterations());
    }
}
BENCHMARK(BM_TranslateBlock)->Arg(4)->Arg(16)->Arg(64);

// Emission alone of the bit-field and serial atomic emitters, which pick
// their ops by field position and access size: a fixed mix of 32- and
// 64-bit forms per pass, in a block that runs alone.
void BM_EmitFieldsAndAtomics(benchmark::State &state)
{
    bench_init();
    TCGContext *s = tcg_ctx;
    constexpr unsigned fields[][2] = {{0, 8}, {8, 8}, {4, 12}, {16, 16}, {3, 5}, {24, 8}, {1, 30}};
    constexpr MemOp memops[] = {MO_UB, MO_SW, MO_UL, MO_Q};
    int ops = 0;
    for (auto _ : state) {
        tcg_start_block(s);
        s->block_cflags = 0;
        TCGv_i32 a = cpu_regs[0], b = cpu_regs[1], r = cpu_regs[2];
        TCGv_i64 A = tcg_temp_new_i64(), B = tcg_temp_new_i64(), R = tcg_temp_new_i64();
        tcg_gen_extu_i32_i64(A, a);
        tcg_gen_extu_i32_i64(B, b);
        for (const auto &f : fields) {
            tcg_gen_deposit_i32(r, a, b, f[0], f[1]);
            tcg_gen_deposit_z_i32(r, a, f[0], f[1]);
            tcg_gen_extract_i32(r, a, f[0], f[1]);
            tcg_gen_sextract_i32(r, a, f[0], f[1]);
            tcg_gen_deposit_i64(R, A, B, f[0] + 16, f[1]);
            tcg_gen_deposit_z_i64(R, A, f[0] + 16, f[1]);
            tcg_gen_extract_i64(R, A, f[0] + 16, f[1]);
            tcg_gen_sextract_i64(R, A, f[0] + 16, f[1]);
        }
        for (MemOp m : memops) {
            if (m != MO_Q) {
                tcg_gen_atomic_cmpxchg_i32(r, a, b, r, 0, m);
                tcg_gen_atomic_fetch_add_i32(r, a, b, 0, m);
            }
            tcg_gen_atomic_cmpxchg_i64(R, a, B, R, 0, m);
            tcg_gen_atomic_xor_fetch_i64(R, a, B, 0, m);
        }
        tcg_temp_free_i64(A);
        tcg_temp_free_i64(B);
        tcg_temp_free_i64(R);
        ops = count_ops();
    }
    state.counters["ops"] = ops;
    state.counters["ns_per_op"] =
        benchmark::Counter(double(ops) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmitFieldsAndAtomics);

// Code quality, reported as counters: host instructions and bytes per op
// of the list as the emitters built it.
void BM_HostInstructionsPerOp(benchmark::State &state)
{
    bench_init();
    TranslationBlock tb;
    int ops = 0, size = 0;
    for (auto _ : state) {
        build_block(64);
        ops = count_ops();
        size = translate(&tb);
    }
    int insns = host_block_path::count_host_insns(tb.tc.ptr, size_t(size));
    state.counters["ops"] = ops;
    state.counters["host_insns"] = insns;
    state.counters["host_insns_per_op"] = double(insns) / ops;
    state.counters["host_bytes_per_op"] = double(size) / ops;
}
BENCHMARK(BM_HostInstructionsPerOp);

}  // namespace
