// Integer helpers that translated code does not expand inline: DIV and
// IDIV, the BCD adjustments, PDEP and PEXT, rotate through carry,
// CMPXCHG8B, BOUND, and the write probe of ENTER.
//
// Division never divides on the host where the host would trap: the
// divisor is checked for 0 and the quotient range is tested in a wider
// type (for the 64-bit dividend of IDIV r/m32, the one overflowing case,
// the most negative dividend by -1, is caught before dividing), so a guest
// division can only raise #DE, never SIGFPE.  #DE is raised before any
// register changes.
//
// The BCD, CMPXCHG8B and rotate helpers leave the complete new arithmetic
// flags in cc_src (the translator then treats them as explicit flags);
// AAM and AAD leave their result byte in cc_dst for the 8-bit logic kind.
#include "util/osdep.h"

#include <bit>

#include "excp-helper.h"
#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "exec/cputlb.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

constexpr uint32_t CF = X86_EFLAGS_CF;
constexpr uint32_t PF = X86_EFLAGS_PF;
constexpr uint32_t AF = X86_EFLAGS_AF;
constexpr uint32_t ZF = X86_EFLAGS_ZF;
constexpr uint32_t SF = X86_EFLAGS_SF;
constexpr uint32_t OF = X86_EFLAGS_OF;

uint32_t parity(uint32_t v)
{
    return (std::popcount(v & 0xff) & 1) ? 0 : PF;
}

// ZF, PF and SF of an 8-bit result.
uint32_t zps8(uint32_t v)
{
    return (v == 0 ? ZF : 0) | parity(v) | (v & 0x80 ? SF : 0);
}

void set_ax(CPUX86State *env, uint32_t ax)
{
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | (ax & 0xffff);
}

void set_dx(CPUX86State *env, uint32_t dx)
{
    env->regs[R_EDX] = (env->regs[R_EDX] & ~0xffffu) | (dx & 0xffff);
}

ZYVA_NORETURN void divide_error(CPUX86State *env, uintptr_t retaddr)
{
    x86_raise_exception_noerr_ra(env, X86_EXCP_DE, retaddr);
}

uint64_t load_u64(CPUX86State *env, uint32_t addr, uintptr_t retaddr)
{
    return helper_le_ldq_mmu(env, addr, make_memop_idx(MO_LE | MO_64, x86_cpu_mmu_index(env)), retaddr);
}

void store_u64(CPUX86State *env, uint32_t addr, uint64_t val, uintptr_t retaddr)
{
    helper_le_stq_mmu(env, addr, val, make_memop_idx(MO_LE | MO_64, x86_cpu_mmu_index(env)), retaddr);
}

} // namespace

// ---- Division ----

void helper_divb_AL(CPUX86State *env, uint32_t divisor)
{
    uint32_t num = env->regs[R_EAX] & 0xffff;
    uint32_t den = divisor & 0xff;
    if (den == 0) {
        divide_error(env, GETPC());
    }
    uint32_t q = num / den;
    if (q > 0xff) {
        divide_error(env, GETPC());
    }
    set_ax(env, ((num % den) << 8) | q);
}

void helper_idivb_AL(CPUX86State *env, uint32_t divisor)
{
    int32_t num = int16_t(env->regs[R_EAX]);
    int32_t den = int8_t(divisor);
    if (den == 0) {
        divide_error(env, GETPC());
    }
    // 16-bit dividends divide safely in 32 bits.
    int32_t q = num / den;
    if (q != int8_t(q)) {
        divide_error(env, GETPC());
    }
    int32_t r = num % den;
    set_ax(env, (uint32_t(r & 0xff) << 8) | uint32_t(q & 0xff));
}

void helper_divw_AX(CPUX86State *env, uint32_t divisor)
{
    uint32_t num = (env->regs[R_EAX] & 0xffff) | ((env->regs[R_EDX] & 0xffff) << 16);
    uint32_t den = divisor & 0xffff;
    if (den == 0) {
        divide_error(env, GETPC());
    }
    uint32_t q = num / den;
    if (q > 0xffff) {
        divide_error(env, GETPC());
    }
    set_ax(env, q);
    set_dx(env, num % den);
}

void helper_idivw_AX(CPUX86State *env, uint32_t divisor)
{
    // 32-bit dividends divide safely in 64 bits (INT32_MIN / -1 included).
    int64_t num = int32_t((env->regs[R_EAX] & 0xffff) | ((env->regs[R_EDX] & 0xffff) << 16));
    int64_t den = int16_t(divisor);
    if (den == 0) {
        divide_error(env, GETPC());
    }
    int64_t q = num / den;
    if (q != int16_t(q)) {
        divide_error(env, GETPC());
    }
    set_ax(env, uint32_t(q));
    set_dx(env, uint32_t(num % den));
}

void helper_divl_EAX(CPUX86State *env, uint32_t divisor)
{
    uint64_t num = env->regs[R_EAX] | (uint64_t(env->regs[R_EDX]) << 32);
    if (divisor == 0) {
        divide_error(env, GETPC());
    }
    uint64_t q = num / divisor;
    if (q > 0xffffffff) {
        divide_error(env, GETPC());
    }
    env->regs[R_EAX] = uint32_t(q);
    env->regs[R_EDX] = uint32_t(num % divisor);
}

void helper_idivl_EAX(CPUX86State *env, uint32_t divisor)
{
    int64_t num = int64_t(env->regs[R_EAX] | (uint64_t(env->regs[R_EDX]) << 32));
    int64_t den = int32_t(divisor);
    if (den == 0) {
        divide_error(env, GETPC());
    }
    // INT64_MIN / -1 is the one 64-bit division the host cannot do; its
    // quotient is far out of range anyway.
    if (den == -1 && num == INT64_MIN) {
        divide_error(env, GETPC());
    }
    int64_t q = num / den;
    if (q != int32_t(q)) {
        divide_error(env, GETPC());
    }
    env->regs[R_EAX] = uint32_t(q);
    env->regs[R_EDX] = uint32_t(num % den);
}

// ---- Decimal adjustment ----

// The translator raises #DE itself for a base of 0.
void helper_aam(CPUX86State *env, int32_t base)
{
    uint32_t al = env->regs[R_EAX] & 0xff;
    uint32_t b = uint32_t(base) & 0xff;
    if (b == 0) {
        divide_error(env, GETPC());
    }
    uint32_t ah = al / b;
    al = al % b;
    set_ax(env, al | (ah << 8));
    env->cc_dst = al;
}

void helper_aad(CPUX86State *env, int32_t base)
{
    uint32_t al = env->regs[R_EAX] & 0xff;
    uint32_t ah = (env->regs[R_EAX] >> 8) & 0xff;
    al = (ah * (uint32_t(base) & 0xff) + al) & 0xff;
    set_ax(env, al);
    env->cc_dst = al;
}

void helper_aaa(CPUX86State *env)
{
    uint32_t eflags = cpu_x86_compute_arith_flags(env, env->cc_op);
    uint32_t al = env->regs[R_EAX] & 0xff;
    uint32_t ah = (env->regs[R_EAX] >> 8) & 0xff;
    if ((al & 0xf) > 9 || (eflags & AF)) {
        uint32_t carry = al > 0xf9;
        al = (al + 6) & 0xf;
        ah = (ah + 1 + carry) & 0xff;
        eflags |= CF | AF;
    } else {
        eflags &= ~(CF | AF);
        al &= 0xf;
    }
    set_ax(env, al | (ah << 8));
    env->cc_src = eflags;
}

void helper_aas(CPUX86State *env)
{
    uint32_t eflags = cpu_x86_compute_arith_flags(env, env->cc_op);
    uint32_t al = env->regs[R_EAX] & 0xff;
    uint32_t ah = (env->regs[R_EAX] >> 8) & 0xff;
    if ((al & 0xf) > 9 || (eflags & AF)) {
        uint32_t borrow = al < 6;
        al = (al - 6) & 0xf;
        ah = (ah - 1 - borrow) & 0xff;
        eflags |= CF | AF;
    } else {
        eflags &= ~(CF | AF);
        al &= 0xf;
    }
    set_ax(env, al | (ah << 8));
    env->cc_src = eflags;
}

void helper_daa(CPUX86State *env)
{
    uint32_t old = cpu_x86_compute_arith_flags(env, env->cc_op);
    uint32_t al = env->regs[R_EAX] & 0xff;
    uint32_t old_al = al;
    uint32_t eflags = 0;
    if ((al & 0xf) > 9 || (old & AF)) {
        al = (al + 6) & 0xff;
        eflags |= AF;
    }
    if (old_al > 0x99 || (old & CF)) {
        al = (al + 0x60) & 0xff;
        eflags |= CF;
    }
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffu) | al;
    env->cc_src = eflags | zps8(al);
}

void helper_das(CPUX86State *env)
{
    uint32_t old = cpu_x86_compute_arith_flags(env, env->cc_op);
    uint32_t al = env->regs[R_EAX] & 0xff;
    uint32_t old_al = al;
    uint32_t eflags = 0;
    if ((al & 0xf) > 9 || (old & AF)) {
        eflags |= AF;
        if (al < 6 || (old & CF)) {
            eflags |= CF;
        }
        al = (al - 6) & 0xff;
    }
    if (old_al > 0x99 || (old & CF)) {
        al = (al - 0x60) & 0xff;
        eflags |= CF;
    }
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffu) | al;
    env->cc_src = eflags | zps8(al);
}

// ---- Bit deposit and extract ----

uint32_t helper_pdep(uint32_t src, uint32_t mask)
{
    uint32_t dest = 0;
    for (uint32_t i = 0; mask != 0; i++) {
        int o = std::countr_zero(mask);
        mask &= mask - 1;
        dest |= ((src >> i) & 1) << o;
    }
    return dest;
}

uint32_t helper_pext(uint32_t src, uint32_t mask)
{
    uint32_t dest = 0;
    for (uint32_t i = 0; mask != 0; i++) {
        int o = std::countr_zero(mask);
        mask &= mask - 1;
        dest |= ((src >> o) & 1) << i;
    }
    return dest;
}

// ---- Rotate through carry ----
//
// The translator puts the explicit flags into cc_src before the call; the
// rotate updates CF and OF there.  A count that reduces to 0 changes
// nothing, flags included.  Bits of the result above the width are not
// meaningful.

namespace {

template <unsigned W> uint32_t reduce_count(uint32_t count)
{
    count &= 0x1f;
    if constexpr (W == 8) {
        return count % 9;
    } else if constexpr (W == 16) {
        return count % 17;
    } else {
        return count;
    }
}

template <unsigned W> uint32_t rcl(CPUX86State *env, uint32_t value, uint32_t count)
{
    count = reduce_count<W>(count);
    if (count == 0) {
        return value;
    }
    constexpr uint32_t mask = W == 32 ? ~0u : (1u << W) - 1;
    uint32_t eflags = env->cc_src;
    uint32_t src = value & mask;
    uint32_t res = (src << count) | ((eflags & CF) << (count - 1));
    if (count > 1) {
        res |= src >> (W + 1 - count);
    }
    uint32_t new_cf = (src >> (W - count)) & 1;
    uint32_t new_of = ((src ^ res) >> (W - 1)) & 1;
    env->cc_src = (eflags & ~(CF | OF)) | new_cf | (new_of ? OF : 0);
    return res;
}

template <unsigned W> uint32_t rcr(CPUX86State *env, uint32_t value, uint32_t count)
{
    count = reduce_count<W>(count);
    if (count == 0) {
        return value;
    }
    constexpr uint32_t mask = W == 32 ? ~0u : (1u << W) - 1;
    uint32_t eflags = env->cc_src;
    uint32_t src = value & mask;
    uint32_t res = (src >> count) | ((eflags & CF) << (W - count));
    if (count > 1) {
        res |= src << (W + 1 - count);
    }
    uint32_t new_cf = (src >> (count - 1)) & 1;
    uint32_t new_of = ((src ^ res) >> (W - 1)) & 1;
    env->cc_src = (eflags & ~(CF | OF)) | new_cf | (new_of ? OF : 0);
    return res;
}

} // namespace

uint32_t helper_rclb(CPUX86State *env, uint32_t value, uint32_t count)
{
    return rcl<8>(env, value, count);
}

uint32_t helper_rclw(CPUX86State *env, uint32_t value, uint32_t count)
{
    return rcl<16>(env, value, count);
}

uint32_t helper_rcll(CPUX86State *env, uint32_t value, uint32_t count)
{
    return rcl<32>(env, value, count);
}

uint32_t helper_rcrb(CPUX86State *env, uint32_t value, uint32_t count)
{
    return rcr<8>(env, value, count);
}

uint32_t helper_rcrw(CPUX86State *env, uint32_t value, uint32_t count)
{
    return rcr<16>(env, value, count);
}

uint32_t helper_rcrl(CPUX86State *env, uint32_t value, uint32_t count)
{
    return rcr<32>(env, value, count);
}

// ---- CMPXCHG8B ----

// The store always happens, the old value written back on a mismatch, so
// that a read-only page faults either way.
void helper_cmpxchg8b_unlocked(CPUX86State *env, uint32_t addr)
{
    uintptr_t ra = GETPC();
    uint32_t eflags = cpu_x86_compute_arith_flags(env, env->cc_op);
    uint64_t cmpv = env->regs[R_EAX] | (uint64_t(env->regs[R_EDX]) << 32);
    uint64_t newv = env->regs[R_EBX] | (uint64_t(env->regs[R_ECX]) << 32);
    uint64_t oldv = load_u64(env, addr, ra);
    if (oldv == cmpv) {
        store_u64(env, addr, newv, ra);
        eflags |= ZF;
    } else {
        store_u64(env, addr, oldv, ra);
        env->regs[R_EAX] = uint32_t(oldv);
        env->regs[R_EDX] = uint32_t(oldv >> 32);
        eflags &= ~ZF;
    }
    env->cc_src = eflags;
}

// One atomic compare-and-exchange on guest memory: nothing is stored on a
// mismatch.
void helper_cmpxchg8b(CPUX86State *env, uint32_t addr)
{
    uintptr_t ra = GETPC();
    uint32_t eflags = cpu_x86_compute_arith_flags(env, env->cc_op);
    uint64_t cmpv = env->regs[R_EAX] | (uint64_t(env->regs[R_EDX]) << 32);
    uint64_t newv = env->regs[R_EBX] | (uint64_t(env->regs[R_ECX]) << 32);
    MemOpIdx oi = make_memop_idx(MO_LE | MO_64, x86_cpu_mmu_index(env));
    uint64_t oldv = helper_atomic_cmpxchgq_le_mmu(env, addr, cmpv, newv, oi, ra);
    if (oldv == cmpv) {
        eflags |= ZF;
    } else {
        env->regs[R_EAX] = uint32_t(oldv);
        env->regs[R_EDX] = uint32_t(oldv >> 32);
        eflags &= ~ZF;
    }
    env->cc_src = eflags;
}

// ---- BOUND ----

namespace {

ZYVA_NORETURN void bound_range_exceeded(CPUX86State *env, uintptr_t retaddr)
{
    if (env->hflags & X86_HFLAG_MPX_ENABLED) {
        env->bndcs_regs.sts = 0;
    }
    x86_raise_exception_noerr_ra(env, X86_EXCP_BR, retaddr);
}

} // namespace

void helper_boundw(CPUX86State *env, uint32_t addr, int32_t index)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    int32_t low = int16_t(helper_le_lduw_mmu(env, addr, make_memop_idx(MO_LE | MO_16, mmu_idx), ra));
    int32_t high =
        int16_t(helper_le_lduw_mmu(env, addr + 2, make_memop_idx(MO_LE | MO_16, mmu_idx), ra));
    int32_t v = int16_t(index);
    if (v < low || v > high) {
        bound_range_exceeded(env, ra);
    }
}

void helper_boundl(CPUX86State *env, uint32_t addr, int32_t index)
{
    uintptr_t ra = GETPC();
    int mmu_idx = x86_cpu_mmu_index(env);
    int32_t low = int32_t(helper_le_ldul_mmu(env, addr, make_memop_idx(MO_LE | MO_32, mmu_idx), ra));
    int32_t high =
        int32_t(helper_le_ldul_mmu(env, addr + 4, make_memop_idx(MO_LE | MO_32, mmu_idx), ra));
    if (index < low || index > high) {
        bound_range_exceeded(env, ra);
    }
}

// Faults as a store to the linear address at the current privilege would,
// but stores nothing: ENTER checks that its final stack pointer can be
// written before it changes any state.
void helper_probe_write(CPUX86State *env, uint32_t addr)
{
    tlb_probe_write(env, addr, 1, x86_cpu_mmu_index(env), GETPC());
}
