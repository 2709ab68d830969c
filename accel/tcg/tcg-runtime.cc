// Run-time helpers of the code generator: the integer operations that the
// op emitters fall back to when the host lacks an instruction, the
// indirect-jump lookup and the exit to exclusive execution.
//
// The division helpers are total: generated code must never make the host
// trap, so a divisor of 0 gives a quotient of 0 and leaves the dividend as
// the remainder, and the most negative value divided by -1 gives itself
// (remainder 0), the result of the wrapped two's-complement arithmetic.
#include "util/osdep.h"

#include "tcg/tcg-runtime.h"

#include <bit>
#include <climits>

#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "monitor/disas.h"
#include "hw/core/cpu.h"
#include "util/log.h"

int32_t helper_div_i32(int32_t a, int32_t b)
{
    if (b == 0) {
        return 0;
    }
    if (a == INT32_MIN && b == -1) {
        return a;
    }
    return a / b;
}

int32_t helper_rem_i32(int32_t a, int32_t b)
{
    if (b == 0) {
        return a;
    }
    if (b == -1) {
        return 0;
    }
    return a % b;
}

uint32_t helper_divu_i32(uint32_t a, uint32_t b)
{
    return b == 0 ? 0 : a / b;
}

uint32_t helper_remu_i32(uint32_t a, uint32_t b)
{
    return b == 0 ? a : a % b;
}

int64_t helper_div_i64(int64_t a, int64_t b)
{
    if (b == 0) {
        return 0;
    }
    if (a == INT64_MIN && b == -1) {
        return a;
    }
    return a / b;
}

int64_t helper_rem_i64(int64_t a, int64_t b)
{
    if (b == 0) {
        return a;
    }
    if (b == -1) {
        return 0;
    }
    return a % b;
}

uint64_t helper_divu_i64(uint64_t a, uint64_t b)
{
    return b == 0 ? 0 : a / b;
}

uint64_t helper_remu_i64(uint64_t a, uint64_t b)
{
    return b == 0 ? a : a % b;
}

uint64_t helper_shl_i64(uint64_t a, uint64_t b)
{
    return a << (b & 63);
}

uint64_t helper_shr_i64(uint64_t a, uint64_t b)
{
    return a >> (b & 63);
}

int64_t helper_sar_i64(int64_t a, int64_t b)
{
    return a >> (b & 63);
}

uint64_t helper_muluh_i64(uint64_t a, uint64_t b)
{
    return uint64_t((unsigned __int128)a * b >> 64);
}

int64_t helper_mulsh_i64(int64_t a, int64_t b)
{
    // The unsigned product, corrected for each negative factor.
    uint64_t hi = helper_muluh_i64(uint64_t(a), uint64_t(b));
    if (a < 0) {
        hi -= uint64_t(b);
    }
    if (b < 0) {
        hi -= uint64_t(a);
    }
    return int64_t(hi);
}

uint32_t helper_clz_i32(uint32_t a, uint32_t b)
{
    return a ? uint32_t(std::countl_zero(a)) : b;
}

uint32_t helper_ctz_i32(uint32_t a, uint32_t b)
{
    return a ? uint32_t(std::countr_zero(a)) : b;
}

uint64_t helper_clz_i64(uint64_t a, uint64_t b)
{
    return a ? uint64_t(std::countl_zero(a)) : b;
}

uint64_t helper_ctz_i64(uint64_t a, uint64_t b)
{
    return a ? uint64_t(std::countr_zero(a)) : b;
}

uint64_t helper_clrsb_i64(uint64_t a)
{
    // Leading bits equal to the sign, without the sign itself.
    uint64_t x = a ^ uint64_t(int64_t(a) >> 63);
    return uint64_t(std::countl_zero(x)) - 1;
}

uint32_t helper_clrsb_i32(uint32_t a)
{
    return uint32_t(helper_clrsb_i64(uint64_t(int64_t(int32_t(a)))) - 32);
}

uint32_t helper_ctpop_i32(uint32_t arg)
{
    return uint32_t(std::popcount(arg));
}

uint64_t helper_ctpop_i64(uint64_t arg)
{
    return uint64_t(std::popcount(arg));
}

// The vCPU whose record holds env: every target's architectural state
// directly follows its CPUState.
static CPUState *owner_cpu(CPUArchState *env)
{
    return reinterpret_cast<CPUState *>(reinterpret_cast<char *>(env) - sizeof(CPUState));
}

const void *helper_lookup_tb_ptr(CPUArchState *env)
{
    CPUState *cpu = owner_cpu(env);
    uint32_t pc, cs_base, flags;
    TranslationBlock *tb = tb_lookup_cpu_state(cpu, &pc, &cs_base, &flags, curr_cflags());
    if (tb == nullptr) {
        // The epilogue returns 0: the execution loop translates the block.
        return tcg_ctx->code_gen_epilogue;
    }
    if (zyva_log_mask_has(CPU_LOG_EXEC) && zyva_log_in_addr_range(pc)) {
        zyva_log("Chain %d: %p [%08x/%08x/%#x] %s\n", cpu->cpu_index,
                 static_cast<void *>(tb->tc.ptr), cs_base, pc, flags, lookup_symbol(pc));
    }
    return tb->tc.ptr;
}

void helper_exit_atomic(CPUArchState *env)
{
    cpu_loop_exit_atomic(owner_cpu(env), GETPC());
}

// Pure functions of their arguments: the calls may be dropped when their
// result is unused, and globals stay in their registers across them.
inline constexpr uint32_t PURE = HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS;

#define ROW(name, flags, sizemask) \
    {reinterpret_cast<void *>(&helper_##name), #name, (flags), (sizemask)}
static const HelperInfo tcg_runtime_helpers[] = {
    ROW(div_i32, PURE, 0x2a),
    ROW(rem_i32, PURE, 0x2a),
    ROW(divu_i32, PURE, 0x0),
    ROW(remu_i32, PURE, 0x0),
    ROW(div_i64, PURE, 0x3f),
    ROW(rem_i64, PURE, 0x3f),
    ROW(divu_i64, PURE, 0x15),
    ROW(remu_i64, PURE, 0x15),
    ROW(shl_i64, PURE, 0x15),
    ROW(shr_i64, PURE, 0x15),
    ROW(sar_i64, PURE, 0x3f),
    ROW(mulsh_i64, PURE, 0x3f),
    ROW(muluh_i64, PURE, 0x15),
    ROW(clz_i32, PURE, 0x0),
    ROW(ctz_i32, PURE, 0x0),
    ROW(clz_i64, PURE, 0x15),
    ROW(ctz_i64, PURE, 0x15),
    ROW(clrsb_i32, PURE, 0x0),
    ROW(clrsb_i64, PURE, 0x5),
    ROW(ctpop_i32, PURE, 0x0),
    ROW(ctpop_i64, PURE, 0x5),
    // Reads globals (the guest pc) but never writes them.
    ROW(lookup_tb_ptr, HELPER_NO_WRITE_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0x5),
    // Leaves generated code; the guest state it reads must be in memory.
    ROW(exit_atomic, HELPER_NO_WRITE_GLOBALS, 0x4),
};
#undef ROW
TCG_HELPER_TABLE(tcg_runtime_helpers)
