// The atomic read-modify-write helpers of generated code: the guest address
// is translated through the soft TLB as a store, one sequentially
// consistent host atomic operation works directly on guest RAM, and the
// dirty tracking of the page is completed.
//
// Atomicity between vCPUs rests only on the host operation.  What the host
// cannot do atomically (operands on I/O pages, operands that are not
// naturally aligned) leaves generated code with EXCP_ATOMIC, and the
// execution loop runs the instruction again while every other vCPU is
// stopped.  Guest RAM is host memory aligned like the guest address, so an
// aligned guest operand is an aligned host operand.
#include "util/osdep.h"

#include <atomic>

#include "cputlb-internal.h"
#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "exec/cputlb.h"
#include "exec/ram_addr.h"
#include "hw/core/cpu.h"
#include "tcg/tcg.h"

namespace {

// The not-dirty write of one helper; prepared only for a clean page.
struct AtomicNotDirty {
    NotDirtyWrite ndi;
    bool active;
};

// The host address of the operand, after the page's translated code (if
// any) has been dropped.  Does not return for faults, I/O pages and
// misaligned operands.
void *atomic_tlb_lookup(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr,
                        AtomicNotDirty *nd)
{
    CPUState *cpu = cputlb_env_cpu(env);
    unsigned mmu_idx = get_mmuidx(oi);
    MemOp op = get_memop(oi);
    unsigned index = tlb_index(addr);
    CPUTLBEntry *e = &env_tlb(env)->tlb_table[mmu_idx][index];
    uint32_t t = tlb_read_write_tag(e);
    unsigned n = 1u << (op & MO_SIZE);

    unsigned a = memop_alignment_bits(op);
    if (addr & ((1u << a) - 1)) {
        cpu_unaligned_access(cpu, addr, ACCESS_STORE, int(mmu_idx), retaddr);
    }
    // Never split: the whole instruction runs alone instead.
    if (addr & (n - 1)) {
        cpu_loop_exit_atomic(cpu, retaddr);
    }
    if (!tlb_hit(t, addr)) {
        if (!victim_tlb_hit(env, int(mmu_idx), int(index), TLB_TAG_WRITE, addr & TLB_PAGE_MASK)) {
            tlb_fill(cpu, addr, int(n), ACCESS_STORE, int(mmu_idx), retaddr);
        }
        t = tlb_read_write_tag(e) & ~TLB_INVALID;
    }
    if (t & TLB_MMIO) {
        cpu_loop_exit_atomic(cpu, retaddr);
    }
    // The operation also reads: a page that is not readable, or readable as
    // another page, must show the guest its read fault.
    if (e->addr_read != (t & ~TLB_NOTDIRTY)) {
        tlb_fill(cpu, addr, int(n), ACCESS_LOAD, int(mmu_idx), retaddr);
        cpu_loop_exit_atomic(cpu, retaddr);
    }

    void *host = reinterpret_cast<void *>(uintptr_t(addr) + uintptr_t(e->addend));
    nd->active = false;
    if (t & TLB_NOTDIRTY) {
        nd->active = true;
        memory_notdirty_write_prepare(&nd->ndi, cpu, addr, ram_addr_of_host_ptr(host), n);
    }
    return host;
}

void atomic_complete(AtomicNotDirty *nd)
{
    if (nd->active) {
        memory_notdirty_write_complete(&nd->ndi);
    }
}

template <typename S> S swap_if(S v, bool be)
{
    return be ? byte_reverse(v) : v;
}

enum class Rmw { fetch_add, fetch_and, fetch_or, fetch_xor, add_fetch, and_fetch, or_fetch,
                 xor_fetch, xchg };

// The operand of S bytes at host in guest byte order BE; returns the
// helper's result in guest order.
template <typename S, bool BE, Rmw OP> S atomic_rmw(void *host, S val)
{
    std::atomic_ref<S> ref(*static_cast<S *>(host));
    S raw_val = swap_if(val, BE);

    switch (OP) {
    case Rmw::xchg:
        return swap_if(ref.exchange(raw_val), BE);
    case Rmw::fetch_and:
        return swap_if(ref.fetch_and(raw_val), BE);
    case Rmw::fetch_or:
        return swap_if(ref.fetch_or(raw_val), BE);
    case Rmw::fetch_xor:
        return swap_if(ref.fetch_xor(raw_val), BE);
    // Bitwise operations commute with the byte reversal.
    case Rmw::and_fetch:
        return S(swap_if(ref.fetch_and(raw_val), BE) & val);
    case Rmw::or_fetch:
        return S(swap_if(ref.fetch_or(raw_val), BE) | val);
    case Rmw::xor_fetch:
        return S(swap_if(ref.fetch_xor(raw_val), BE) ^ val);
    case Rmw::fetch_add:
    case Rmw::add_fetch: {
        S old;
        if constexpr (!BE) {
            old = ref.fetch_add(val);
        } else {
            // Addition does not commute with the reversal: loop.
            S raw = ref.load();
            do {
                old = byte_reverse(raw);
            } while (!ref.compare_exchange_weak(raw, byte_reverse(S(old + val))));
        }
        return OP == Rmw::fetch_add ? old : S(old + val);
    }
    }
    g_assert_not_reached();
}

template <typename S, bool BE> S atomic_cmpxchg(void *host, S cmpv, S newv)
{
    std::atomic_ref<S> ref(*static_cast<S *>(host));
    S expected = swap_if(cmpv, BE);
    ref.compare_exchange_strong(expected, swap_if(newv, BE));
    return swap_if(expected, BE);
}

// The operand type of each size suffix.
template <int N> struct OperandOf;
template <> struct OperandOf<1> { using type = uint8_t; };
template <> struct OperandOf<2> { using type = uint16_t; };
template <> struct OperandOf<4> { using type = uint32_t; };
template <> struct OperandOf<8> { using type = uint64_t; };

template <typename T, int N, bool BE, Rmw OP>
T rmw_helper(CPUArchState *env, uint32_t addr, T val, MemOpIdx oi, uintptr_t retaddr)
{
    using S = typename OperandOf<N>::type;
    AtomicNotDirty nd;
    void *host = atomic_tlb_lookup(env, addr, oi, retaddr, &nd);
    S r = atomic_rmw<S, BE, OP>(host, S(val));
    atomic_complete(&nd);
    return T(r);
}

template <typename T, int N, bool BE>
T cmpxchg_helper(CPUArchState *env, uint32_t addr, T cmpv, T newv, MemOpIdx oi,
                 uintptr_t retaddr)
{
    using S = typename OperandOf<N>::type;
    AtomicNotDirty nd;
    void *host = atomic_tlb_lookup(env, addr, oi, retaddr, &nd);
    S r = atomic_cmpxchg<S, BE>(host, S(cmpv), S(newv));
    atomic_complete(&nd);
    return T(r);
}

} // namespace

// Size and byte order of each suffix.
#define ATOMIC_N_b 1
#define ATOMIC_N_w_le 2
#define ATOMIC_N_w_be 2
#define ATOMIC_N_l_le 4
#define ATOMIC_N_l_be 4
#define ATOMIC_N_q_le 8
#define ATOMIC_N_q_be 8
#define ATOMIC_BE_b false
#define ATOMIC_BE_w_le false
#define ATOMIC_BE_w_be true
#define ATOMIC_BE_l_le false
#define ATOMIC_BE_l_be true
#define ATOMIC_BE_q_le false
#define ATOMIC_BE_q_be true

#define DEFINE_CMPXCHG(op, sfx, T)                                                         \
    T helper_atomic_##op##sfx##_mmu(CPUArchState *env, uint32_t addr, T cmpv, T newv,      \
                                    uint32_t oi, uintptr_t retaddr)                        \
    {                                                                                      \
        return cmpxchg_helper<T, ATOMIC_N_##sfx, ATOMIC_BE_##sfx>(env, addr, cmpv, newv,   \
                                                                  oi, retaddr);            \
    }                                                                                      \
    T helper_atomic_##op##sfx(CPUArchState *env, uint32_t addr, T cmpv, T newv, uint32_t oi) \
    {                                                                                      \
        return cmpxchg_helper<T, ATOMIC_N_##sfx, ATOMIC_BE_##sfx>(env, addr, cmpv, newv,   \
                                                                  oi, GETPC());            \
    }
#define DEFINE_RMW(op, sfx, T)                                                             \
    T helper_atomic_##op##sfx##_mmu(CPUArchState *env, uint32_t addr, T val, uint32_t oi,  \
                                    uintptr_t retaddr)                                     \
    {                                                                                      \
        return rmw_helper<T, ATOMIC_N_##sfx, ATOMIC_BE_##sfx, Rmw::op>(env, addr, val, oi, \
                                                                       retaddr);           \
    }                                                                                      \
    T helper_atomic_##op##sfx(CPUArchState *env, uint32_t addr, T val, uint32_t oi)        \
    {                                                                                      \
        return rmw_helper<T, ATOMIC_N_##sfx, ATOMIC_BE_##sfx, Rmw::op>(env, addr, val, oi, \
                                                                       GETPC());           \
    }
#define DEFINE_RMW_OP(op) ATOMIC_HELPER_SIZES(DEFINE_RMW, op)
ATOMIC_HELPER_SIZES(DEFINE_CMPXCHG, cmpxchg)
ATOMIC_HELPER_RMW_OPS(DEFINE_RMW_OP)

// They may read globals but never write them.  Size masks: only the state
// pointer is 64-bit, except for the 8-byte forms, whose result and values
// are 64-bit too.
#define CMPXCHG_ROW(op, sfx, T)                                                          \
    {reinterpret_cast<void *>(&helper_atomic_##op##sfx), "atomic_" #op #sfx,             \
     HELPER_NO_WRITE_GLOBALS, sizeof(T) == 8 ? 0x145u : 0x4u},
#define RMW_ROW(op, sfx, T)                                                              \
    {reinterpret_cast<void *>(&helper_atomic_##op##sfx), "atomic_" #op #sfx,             \
     HELPER_NO_WRITE_GLOBALS, sizeof(T) == 8 ? 0x45u : 0x4u},
#define RMW_OP_ROWS(op) ATOMIC_HELPER_SIZES(RMW_ROW, op)

static const HelperInfo atomic_helpers[] = {
    ATOMIC_HELPER_SIZES(CMPXCHG_ROW, cmpxchg)
    ATOMIC_HELPER_RMW_OPS(RMW_OP_ROWS)
};
static_assert(ARRAY_SIZE(atomic_helpers) == 70);
TCG_HELPER_TABLE(atomic_helpers)
