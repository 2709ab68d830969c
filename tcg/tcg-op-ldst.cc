// Guest memory access, barrier and atomic op emitters.
//
// A guest access is one op that carries its value, its address and the
// memory-op descriptor with the MMU index; the backend expands it into the
// soft-TLB lookup.  Read-modify-write operations are a plain load, operation
// and store between two full fences in blocks that run alone, and one atomic
// helper call in blocks compiled for parallel vCPUs.
#include "util/osdep.h"

#include <cassert>
#include <type_traits>

#include "hw/core/cpu.h"
#include "exec/cpu_ldst.h"
#include "exec/exec-all.h"
#include "exec/helper-trace-mem.h"
#include "tcg/tcg-op.h"
#include "tcg-op-width.h"
#include "trace/control.h"
#include "trace/trace-root.h"

// The orderings the x86 guest keeps: all but a later load passing an
// earlier store.
static constexpr unsigned TCG_GUEST_DEFAULT_MO = TCG_MO_ALL & ~TCG_MO_ST_LD;

void tcg_gen_mb(unsigned type)
{
    // Even a block that runs alone keeps its fences: device threads (an I/O
    // thread, the main loop) read and write guest memory beside a lone vCPU,
    // and drivers order their side of a ring against them with a fence.
    tcg_gen_op1(INDEX_op_mb, type);
}

// A serial read-modify-write orders as the host atomic of the parallel form
// does: no earlier access passes it and it passes no later one.
static void serial_atomic_fence()
{
    tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
}

// Fences only what the guest requires and the host does not already keep.
static void tcg_gen_required_barrier(unsigned type)
{
    type &= TCG_GUEST_DEFAULT_MO;
    type &= ~unsigned(TCG_TARGET_DEFAULT_MO);
    if (type) {
        tcg_gen_mb(type | TCG_BAR_SC);
    }
}

MemOp canonicalize_memop(MemOp op, bool is64, bool is_store)
{
    (void)memop_alignment_bits(op);
    unsigned m = op;
    switch (m & MO_SIZE) {
    case MO_8:
        m &= ~unsigned(MO_BSWAP);
        break;
    case MO_16:
        break;
    case MO_32:
        if (!is64) {
            m &= ~unsigned(MO_SIGN);
        }
        break;
    case MO_64:
        if (!is64) {
            tcg_abort();
        }
        break;
    }
    if (is_store) {
        m &= ~unsigned(MO_SIGN);
    }
    return MemOp(m);
}

static MemOp without_sign(MemOp op)
{
    return MemOp(op & ~unsigned(MO_SIGN));
}

// Size, sign, byte order, and bit 4 for a store.
static uint8_t guest_mem_info(MemOp op, bool is_store)
{
    return uint8_t((op & 0x0f) | (is_store ? 0x10 : 0));
}

// The per-access trace hook: the translation-time event is logged now; the
// run-time one becomes a helper call before the access.
static void gen_guest_mem_trace(TCGv_i32 addr, uint8_t info)
{
    CPUState *cpu = tcg_ctx->cpu;
    trace_guest_mem_before_trans(cpu, info);
    if (trace_event_vcpu_state_on(cpu, &TRACE_GUEST_MEM_BEFORE_EXEC_EV)) {
        TCGv_i32 t_info = tcg_const_i32(info);
        TCGTemp *args[3] = {tcg_handle_to_temp(cpu_env), tcg_handle_to_temp(addr),
                            tcg_handle_to_temp(t_info)};
        tcg_gen_callN(reinterpret_cast<void *>(&helper_trace_guest_mem_before_exec_proxy),
                      nullptr, 3, args);
        tcg_temp_free_i32(t_info);
    }
}

static void gen_guest_access(TCGOpcode opc, TCGArg val, TCGv_i32 addr, unsigned idx,
                             MemOp memop, bool is64, bool is_store)
{
    tcg_gen_required_barrier(is_store ? TCG_MO_LD_ST | TCG_MO_ST_ST : TCG_MO_LD_LD | TCG_MO_ST_LD);
    memop = canonicalize_memop(memop, is64, is_store);
    gen_guest_mem_trace(addr, guest_mem_info(memop, is_store));
    tcg_gen_op3(opc, val, tcg_handle_arg(addr), make_memop_idx(memop, idx));
}

void tcg_gen_guest_ld_i32(TCGv_i32 val, TCGv_i32 addr, unsigned idx, MemOp memop)
{
    gen_guest_access(INDEX_op_zyva_ld_i32, tcg_handle_arg(val), addr, idx, memop, false, false);
}

void tcg_gen_guest_st_i32(TCGv_i32 val, TCGv_i32 addr, unsigned idx, MemOp memop)
{
    gen_guest_access(INDEX_op_zyva_st_i32, tcg_handle_arg(val), addr, idx, memop, false, true);
}

void tcg_gen_guest_ld_i64(TCGv_i64 val, TCGv_i32 addr, unsigned idx, MemOp memop)
{
    gen_guest_access(INDEX_op_zyva_ld_i64, tcg_handle_arg(val), addr, idx, memop, true, false);
}

void tcg_gen_guest_st_i64(TCGv_i64 val, TCGv_i32 addr, unsigned idx, MemOp memop)
{
    gen_guest_access(INDEX_op_zyva_st_i64, tcg_handle_arg(val), addr, idx, memop, true, true);
}

void tcg_gen_ext_memop_i32(TCGv_i32 ret, TCGv_i32 val, MemOp memop)
{
    switch (memop & MO_SSIZE) {
    case MO_UB:
        tcg_gen_ext8u_i32(ret, val);
        break;
    case MO_SB:
        tcg_gen_ext8s_i32(ret, val);
        break;
    case MO_UW:
        tcg_gen_ext16u_i32(ret, val);
        break;
    case MO_SW:
        tcg_gen_ext16s_i32(ret, val);
        break;
    default:
        tcg_gen_mov_i32(ret, val);
        break;
    }
}

void tcg_gen_ext_memop_i64(TCGv_i64 ret, TCGv_i64 val, MemOp memop)
{
    switch (memop & MO_SSIZE) {
    case MO_UB:
        tcg_gen_ext8u_i64(ret, val);
        break;
    case MO_SB:
        tcg_gen_ext8s_i64(ret, val);
        break;
    case MO_UW:
        tcg_gen_ext16u_i64(ret, val);
        break;
    case MO_SW:
        tcg_gen_ext16s_i64(ret, val);
        break;
    case MO_UL:
        tcg_gen_ext32u_i64(ret, val);
        break;
    case MO_SL:
        tcg_gen_ext32s_i64(ret, val);
        break;
    default:
        tcg_gen_mov_i64(ret, val);
        break;
    }
}

// ---------------------------------------------------------------------------
// Atomic helper tables.

// One call emitter per atomic helper: gen_helper_atomic_cmpxchgl_le and so
// on.  Values are 32-bit for the byte, 16- and 32-bit helpers and 64-bit for
// the 8-byte ones.
template <class T>
using AtomicValue = std::conditional_t<sizeof(T) == 8, TCGv_i64, TCGv_i32>;

#define DEFINE_GEN_CMPXCHG(op, sfx, T)                                                    \
    static void gen_helper_atomic_##op##sfx(AtomicValue<T> ret, TCGv_ptr env,             \
                                            TCGv_i32 addr, AtomicValue<T> cmpv,           \
                                            AtomicValue<T> newv, TCGv_i32 oi)             \
    {                                                                                     \
        TCGTemp *args[5] = {tcg_handle_to_temp(env), tcg_handle_to_temp(addr),            \
                            tcg_handle_to_temp(cmpv), tcg_handle_to_temp(newv),           \
                            tcg_handle_to_temp(oi)};                                      \
        tcg_gen_callN(reinterpret_cast<void *>(&helper_atomic_##op##sfx),                 \
                      tcg_handle_to_temp(ret), 5, args);                                  \
    }
#define DEFINE_GEN_RMW(op, sfx, T)                                                        \
    static void gen_helper_atomic_##op##sfx(AtomicValue<T> ret, TCGv_ptr env,             \
                                            TCGv_i32 addr, AtomicValue<T> val,            \
                                            TCGv_i32 oi)                                  \
    {                                                                                     \
        TCGTemp *args[4] = {tcg_handle_to_temp(env), tcg_handle_to_temp(addr),            \
                            tcg_handle_to_temp(val), tcg_handle_to_temp(oi)};             \
        tcg_gen_callN(reinterpret_cast<void *>(&helper_atomic_##op##sfx),                 \
                      tcg_handle_to_temp(ret), 4, args);                                  \
    }
#define DEFINE_GEN_RMW_OP(op) ATOMIC_HELPER_SIZES(DEFINE_GEN_RMW, op)
ATOMIC_HELPER_SIZES(DEFINE_GEN_CMPXCHG, cmpxchg)
ATOMIC_HELPER_RMW_OPS(DEFINE_GEN_RMW_OP)
#undef DEFINE_GEN_CMPXCHG
#undef DEFINE_GEN_RMW
#undef DEFINE_GEN_RMW_OP

using GenAtomicCx32 = void (*)(TCGv_i32, TCGv_ptr, TCGv_i32, TCGv_i32, TCGv_i32, TCGv_i32);
using GenAtomicCx64 = void (*)(TCGv_i64, TCGv_ptr, TCGv_i32, TCGv_i64, TCGv_i64, TCGv_i32);
using GenAtomicOp32 = void (*)(TCGv_i32, TCGv_ptr, TCGv_i32, TCGv_i32, TCGv_i32);
using GenAtomicOp64 = void (*)(TCGv_i64, TCGv_ptr, TCGv_i32, TCGv_i64, TCGv_i32);

// Indexed by memop & (MO_SIZE | MO_BSWAP): byte, then the little-endian and
// big-endian 16-, 32- and 64-bit forms.  A byte-swapped byte (entry 8)
// cannot occur after canonicalisation.
template <class G32, class G64>
struct AtomicTable {
    G32 gen32[16];
    G64 gen64[16];
};

template <class G32, class G64>
static constexpr AtomicTable<G32, G64> make_atomic_table(G32 b, G32 w_le, G32 l_le, G32 w_be,
                                                         G32 l_be, G64 q_le, G64 q_be)
{
    AtomicTable<G32, G64> t{};
    t.gen32[MO_8] = b;
    t.gen32[MO_LE | MO_16] = w_le;
    t.gen32[MO_LE | MO_32] = l_le;
    t.gen32[MO_BE | MO_16] = w_be;
    t.gen32[MO_BE | MO_32] = l_be;
    t.gen64[MO_LE | MO_64] = q_le;
    t.gen64[MO_BE | MO_64] = q_be;
    return t;
}

using CmpxchgTable = AtomicTable<GenAtomicCx32, GenAtomicCx64>;
using RmwTable = AtomicTable<GenAtomicOp32, GenAtomicOp64>;

#define ATOMIC_TABLE(op)                                                                  \
    make_atomic_table(gen_helper_atomic_##op##b, gen_helper_atomic_##op##w_le,            \
                      gen_helper_atomic_##op##l_le, gen_helper_atomic_##op##w_be,         \
                      gen_helper_atomic_##op##l_be, gen_helper_atomic_##op##q_le,         \
                      gen_helper_atomic_##op##q_be)

static constexpr CmpxchgTable table_cmpxchg = ATOMIC_TABLE(cmpxchg);
static constexpr RmwTable table_fetch_add = ATOMIC_TABLE(fetch_add);
static constexpr RmwTable table_fetch_and = ATOMIC_TABLE(fetch_and);
static constexpr RmwTable table_fetch_or = ATOMIC_TABLE(fetch_or);
static constexpr RmwTable table_fetch_xor = ATOMIC_TABLE(fetch_xor);
static constexpr RmwTable table_add_fetch = ATOMIC_TABLE(add_fetch);
static constexpr RmwTable table_and_fetch = ATOMIC_TABLE(and_fetch);
static constexpr RmwTable table_or_fetch = ATOMIC_TABLE(or_fetch);
static constexpr RmwTable table_xor_fetch = ATOMIC_TABLE(xor_fetch);
static constexpr RmwTable table_xchg = ATOMIC_TABLE(xchg);
#undef ATOMIC_TABLE

static unsigned atomic_table_index(MemOp memop)
{
    return memop & (MO_SIZE | MO_BSWAP);
}

static bool block_is_parallel()
{
    return (tcg_ctx->block_cflags & CF_PARALLEL) != 0;
}

// Calls an atomic helper from a table with args and then the operand that
// carries the memory op (without its sign) and the MMU index.
template <class Gen, class... Args>
static void gen_atomic_helper_call(Gen gen, MemOp memop, unsigned idx, Args... args)
{
    assert(gen != nullptr);
    TCGv_i32 oi = tcg_const_i32(int32_t(make_memop_idx(without_sign(memop), idx)));
    gen(args..., oi);
    tcg_temp_free_i32(oi);
}

// ---------------------------------------------------------------------------
// Compare-and-swap.

// A block that runs alone compares and swaps with a plain load, select and
// store (memop already canonical).  The store happens also when the
// comparison fails: it writes back the value just loaded.
template <class TV>
static void expand_serial_cmpxchg(TV ret, TCGv_i32 addr, TV cmpv, TV newv, unsigned idx,
                                  MemOp memop)
{
    using W = TcgWidth<TV>;
    TV t1 = W::temp_new();
    TV t2 = W::temp_new();
    W::ext_memop(t2, cmpv, MemOp(memop & MO_SIZE));
    serial_atomic_fence();
    W::guest_ld(t1, addr, idx, without_sign(memop));
    W::movcond(TCG_COND_EQ, t2, t1, t2, newv, t1);
    W::guest_st(t2, addr, idx, memop);
    serial_atomic_fence();
    W::temp_free(t2);
    if (memop & MO_SIGN) {
        W::ext_memop(ret, t1, memop);
    } else {
        W::mov(ret, t1);
    }
    W::temp_free(t1);
}

void tcg_gen_atomic_cmpxchg_i32(TCGv_i32 ret, TCGv_i32 addr, TCGv_i32 cmpv, TCGv_i32 newv,
                                unsigned idx, MemOp memop)
{
    memop = canonicalize_memop(memop, false, false);

    if (!block_is_parallel()) {
        expand_serial_cmpxchg(ret, addr, cmpv, newv, idx, memop);
        return;
    }

    gen_atomic_helper_call(table_cmpxchg.gen32[atomic_table_index(memop)], memop, idx, ret, cpu_env,
                           addr, cmpv, newv);
    if (memop & MO_SIGN) {
        tcg_gen_ext_memop_i32(ret, ret, memop);
    }
}

void tcg_gen_atomic_cmpxchg_i64(TCGv_i64 ret, TCGv_i32 addr, TCGv_i64 cmpv, TCGv_i64 newv,
                                unsigned idx, MemOp memop)
{
    memop = canonicalize_memop(memop, true, false);

    if (!block_is_parallel()) {
        expand_serial_cmpxchg(ret, addr, cmpv, newv, idx, memop);
        return;
    }

    if ((memop & MO_SIZE) == MO_64) {
        gen_atomic_helper_call(table_cmpxchg.gen64[atomic_table_index(memop)], memop, idx, ret,
                               cpu_env, addr, cmpv, newv);
        return;
    }

    // Narrower accesses go through the 32-bit helpers.
    TCGv_i32 c32 = tcg_temp_new_i32();
    TCGv_i32 n32 = tcg_temp_new_i32();
    TCGv_i32 r32 = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(c32, cmpv);
    tcg_gen_extrl_i64_i32(n32, newv);
    tcg_gen_atomic_cmpxchg_i32(r32, addr, c32, n32, idx, without_sign(memop));
    tcg_temp_free_i32(c32);
    tcg_temp_free_i32(n32);
    tcg_gen_extu_i32_i64(ret, r32);
    tcg_temp_free_i32(r32);
    if (memop & MO_SIGN) {
        tcg_gen_ext_memop_i64(ret, ret, memop);
    }
}

// ---------------------------------------------------------------------------
// Fetch-and-op, op-and-fetch and exchange.

// Whether the emitter returns the value stored rather than the one found.
enum class AtomicResult { old_value, new_value };

template <class TV>
static void expand_serial_rmw(TV ret, TCGv_i32 addr, TV val, unsigned idx, MemOp memop,
                              AtomicResult result, void (*gen)(TV, TV, TV))
{
    using W = TcgWidth<TV>;
    memop = canonicalize_memop(memop, W::is64, false);
    TV t1 = W::temp_new();
    TV t2 = W::temp_new();
    serial_atomic_fence();
    W::guest_ld(t1, addr, idx, without_sign(memop));
    gen(t2, t1, val);
    W::guest_st(t2, addr, idx, memop);
    serial_atomic_fence();
    // An op-and-fetch result is cut to the access size like a load.
    W::ext_memop(ret, result == AtomicResult::new_value ? t2 : t1, memop);
    W::temp_free(t1);
    W::temp_free(t2);
}

static void expand_atomic_rmw_i32(TCGv_i32 ret, TCGv_i32 addr, TCGv_i32 val, unsigned idx,
                                  MemOp memop, const RmwTable &table)
{
    memop = canonicalize_memop(memop, false, false);
    gen_atomic_helper_call(table.gen32[atomic_table_index(memop)], memop, idx, ret, cpu_env, addr,
                           val);
    if (memop & MO_SIGN) {
        tcg_gen_ext_memop_i32(ret, ret, memop);
    }
}

static void expand_atomic_rmw_i64(TCGv_i64 ret, TCGv_i32 addr, TCGv_i64 val, unsigned idx,
                                  MemOp memop, const RmwTable &table)
{
    memop = canonicalize_memop(memop, true, false);

    if ((memop & MO_SIZE) == MO_64) {
        gen_atomic_helper_call(table.gen64[atomic_table_index(memop)], memop, idx, ret, cpu_env,
                               addr, val);
        return;
    }

    TCGv_i32 v32 = tcg_temp_new_i32();
    TCGv_i32 r32 = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(v32, val);
    expand_atomic_rmw_i32(r32, addr, v32, idx, without_sign(memop), table);
    tcg_temp_free_i32(v32);
    tcg_gen_extu_i32_i64(ret, r32);
    tcg_temp_free_i32(r32);
    if (memop & MO_SIGN) {
        tcg_gen_ext_memop_i64(ret, ret, memop);
    }
}

// The exchange stores the operand itself.
template <class TV> static void gen_second(TV ret, TV, TV b)
{
    TcgWidth<TV>::mov(ret, b);
}

#define GEN_ATOMIC_RMW_WIDTH(name, N, op, result)                                                  \
    void tcg_gen_atomic_##name##_i##N(TCGv_i##N ret, TCGv_i32 addr, TCGv_i##N val, unsigned idx,   \
                                      MemOp memop)                                                 \
    {                                                                                              \
        if (block_is_parallel()) {                                                                 \
            expand_atomic_rmw_i##N(ret, addr, val, idx, memop, table_##name);                      \
        } else {                                                                                   \
            expand_serial_rmw<TCGv_i##N>(ret, addr, val, idx, memop, AtomicResult::result, op);    \
        }                                                                                          \
    }
#define GEN_ATOMIC_RMW(name, op32, op64, result)                                                   \
    GEN_ATOMIC_RMW_WIDTH(name, 32, op32, result)                                                   \
    GEN_ATOMIC_RMW_WIDTH(name, 64, op64, result)

GEN_ATOMIC_RMW(fetch_add, tcg_gen_add_i32, tcg_gen_add_i64, old_value)
GEN_ATOMIC_RMW(fetch_and, tcg_gen_and_i32, tcg_gen_and_i64, old_value)
GEN_ATOMIC_RMW(fetch_or, tcg_gen_or_i32, tcg_gen_or_i64, old_value)
GEN_ATOMIC_RMW(fetch_xor, tcg_gen_xor_i32, tcg_gen_xor_i64, old_value)
GEN_ATOMIC_RMW(add_fetch, tcg_gen_add_i32, tcg_gen_add_i64, new_value)
GEN_ATOMIC_RMW(and_fetch, tcg_gen_and_i32, tcg_gen_and_i64, new_value)
GEN_ATOMIC_RMW(or_fetch, tcg_gen_or_i32, tcg_gen_or_i64, new_value)
GEN_ATOMIC_RMW(xor_fetch, tcg_gen_xor_i32, tcg_gen_xor_i64, new_value)
GEN_ATOMIC_RMW(xchg, gen_second<TCGv_i32>, gen_second<TCGv_i64>, old_value)
#undef GEN_ATOMIC_RMW
#undef GEN_ATOMIC_RMW_WIDTH
