// The lazy condition codes at run time: the flags that a recorded kind and
// its values (cc_dst, cc_src, cc_src2) stand for, and the EFLAGS register
// read and loaded through that lazy state.
//
// Each derivation routine truncates its inputs to the operand width first,
// except where the kind's rule looks at a whole word (the MUL overflow test
// and the carry that INC and DEC keep).  The translator knows the kinds
// statically most of the time and tests conditions without calling these;
// they run when a block reads flags that it did not compute itself.
#include "util/osdep.h"

#include <array>
#include <bit>

#include "target/i386/cc-op.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

constexpr uint32_t F_C = X86_EFLAGS_CF;
constexpr uint32_t F_P = X86_EFLAGS_PF;
constexpr uint32_t F_A = X86_EFLAGS_AF;
constexpr uint32_t F_Z = X86_EFLAGS_ZF;
constexpr uint32_t F_S = X86_EFLAGS_SF;
constexpr uint32_t F_O = X86_EFLAGS_OF;
constexpr uint32_t F_ARITH = X86_EFLAGS_ARITH;
constexpr uint32_t F_DF = X86_EFLAGS_DF;

template <unsigned W> constexpr uint32_t trunc(uint32_t v)
{
    if constexpr (W == 32) {
        return v;
    } else {
        return v & ((1u << W) - 1);
    }
}

// PF: the low byte of the result has an even number of set bits.
constexpr uint32_t parity(uint32_t v)
{
    return (std::popcount(v & 0xff) & 1) ? 0 : F_P;
}

// The top bit of v at width W moved to bit 7 (SF) or bit 11 (OF).
template <unsigned W> constexpr uint32_t top_to_sf(uint32_t v)
{
    return (v >> (W - 1) & 1) * F_S;
}
template <unsigned W> constexpr uint32_t top_to_of(uint32_t v)
{
    return (v >> (W - 1) & 1) * F_O;
}

// PF, ZF and SF of a result, the part common to most kinds.
template <unsigned W> constexpr uint32_t pzs(uint32_t dst)
{
    return parity(dst) | (trunc<W>(dst) == 0 ? F_Z : 0) | top_to_sf<W>(dst);
}

template <unsigned W> constexpr uint32_t all_add(uint32_t dst, uint32_t src)
{
    dst = trunc<W>(dst);
    src = trunc<W>(src);
    uint32_t a = trunc<W>(dst - src);
    return (dst < src ? F_C : 0) | ((dst ^ src ^ a) & F_A) | top_to_of<W>((a ^ src ^ ~0u) & (src ^ dst)) |
           pzs<W>(dst);
}

template <unsigned W> constexpr uint32_t all_adc(uint32_t dst, uint32_t src, uint32_t src2)
{
    dst = trunc<W>(dst);
    src = trunc<W>(src);
    src2 = trunc<W>(src2);
    uint32_t a = trunc<W>(dst - src - src2);
    bool cf = src2 ? dst <= src : dst < src;
    return (cf ? F_C : 0) | ((dst ^ src ^ a) & F_A) | top_to_of<W>((a ^ src ^ ~0u) & (src ^ dst)) |
           pzs<W>(dst);
}

template <unsigned W> constexpr uint32_t all_sub(uint32_t dst, uint32_t src)
{
    dst = trunc<W>(dst);
    src = trunc<W>(src);
    uint32_t m = trunc<W>(dst + src);
    return (m < src ? F_C : 0) | ((dst ^ m ^ src) & F_A) | top_to_of<W>((m ^ src) & (m ^ dst)) | pzs<W>(dst);
}

template <unsigned W> constexpr uint32_t all_sbb(uint32_t dst, uint32_t src, uint32_t src2)
{
    dst = trunc<W>(dst);
    src = trunc<W>(src);
    src2 = trunc<W>(src2);
    uint32_t m = trunc<W>(dst + src + src2);
    bool cf = src2 ? m <= src : m < src;
    return (cf ? F_C : 0) | ((dst ^ m ^ src) & F_A) | top_to_of<W>((m ^ src) & (m ^ dst)) | pzs<W>(dst);
}

template <unsigned W> constexpr uint32_t all_logic(uint32_t dst)
{
    return pzs<W>(dst);
}

// INC and DEC keep the carry from before in cc_src, as held.
template <unsigned W> constexpr uint32_t all_inc(uint32_t dst, uint32_t src)
{
    dst = trunc<W>(dst);
    return src | ((dst ^ (dst - 1)) & F_A) | (dst == (1u << (W - 1)) ? F_O : 0) | pzs<W>(dst);
}

template <unsigned W> constexpr uint32_t all_dec(uint32_t dst, uint32_t src)
{
    dst = trunc<W>(dst);
    return src | ((dst ^ (dst + 1)) & F_A) | (dst == (1u << (W - 1)) - 1 ? F_O : 0) | pzs<W>(dst);
}

// cc_src is the operand shifted by one less than the count.
template <unsigned W> constexpr uint32_t all_shl(uint32_t dst, uint32_t src)
{
    return (src >> (W - 1) & 1) | top_to_of<W>(src ^ dst) | pzs<W>(dst);
}

template <unsigned W> constexpr uint32_t all_sar(uint32_t dst, uint32_t src)
{
    return (src & 1) | top_to_of<W>(src ^ dst) | pzs<W>(dst);
}

// cc_src is non-zero exactly when the product did not fit; tested whole.
template <unsigned W> constexpr uint32_t all_mul(uint32_t dst, uint32_t src)
{
    uint32_t cf = src != 0;
    return cf | cf * F_O | pzs<W>(dst);
}

template <unsigned W> constexpr uint32_t all_bmilg(uint32_t dst, uint32_t src)
{
    return (trunc<W>(src) == 0 ? F_C : 0) | (trunc<W>(dst) == 0 ? F_Z : 0) | top_to_sf<W>(dst);
}

template <unsigned W> constexpr uint32_t c_add(uint32_t dst, uint32_t src)
{
    return trunc<W>(dst) < trunc<W>(src);
}

template <unsigned W> constexpr uint32_t c_adc(uint32_t dst, uint32_t src, uint32_t src2)
{
    dst = trunc<W>(dst);
    src = trunc<W>(src);
    return trunc<W>(src2) ? dst <= src : dst < src;
}

template <unsigned W> constexpr uint32_t c_sub(uint32_t dst, uint32_t src)
{
    src = trunc<W>(src);
    return trunc<W>(dst + src) < src;
}

template <unsigned W> constexpr uint32_t c_sbb(uint32_t dst, uint32_t src, uint32_t src2)
{
    src = trunc<W>(src);
    uint32_t m = trunc<W>(dst + src + src2);
    return trunc<W>(src2) ? m <= src : m < src;
}

template <unsigned W> constexpr uint32_t c_shl(uint32_t src)
{
    return src >> (W - 1) & 1;
}

template <unsigned W> constexpr uint32_t c_bmilg(uint32_t src)
{
    return trunc<W>(src) == 0;
}

using Derive = uint32_t (*)(uint32_t dst, uint32_t src, uint32_t src2);

// One routine per kind and width for the whole flags word, indexed by kind.
// The Q kinds and DYNAMIC are never stored: their flags read as 0.
#define SIZED(name)                                                                               \
    [](uint32_t d, uint32_t s, uint32_t s2) { return name<8>(d, s, s2); },                        \
        [](uint32_t d, uint32_t s, uint32_t s2) { return name<16>(d, s, s2); },                   \
        [](uint32_t d, uint32_t s, uint32_t s2) { return name<32>(d, s, s2); }, none
#define SIZED2(name)                                                                              \
    [](uint32_t d, uint32_t s, uint32_t) { return name<8>(d, s); },                               \
        [](uint32_t d, uint32_t s, uint32_t) { return name<16>(d, s); },                          \
        [](uint32_t d, uint32_t s, uint32_t) { return name<32>(d, s); }, none
#define SIZED1(name)                                                                              \
    [](uint32_t d, uint32_t, uint32_t) { return name<8>(d); },                                    \
        [](uint32_t d, uint32_t, uint32_t) { return name<16>(d); },                               \
        [](uint32_t d, uint32_t, uint32_t) { return name<32>(d); }, none

constexpr Derive none = [](uint32_t, uint32_t, uint32_t) { return 0u; };

constexpr std::array<Derive, CC_OP_NB> compute_all_table = {
    none,                                                  // DYNAMIC
    [](uint32_t, uint32_t s, uint32_t) { return s; },       // EFLAGS
    SIZED2(all_mul),
    SIZED2(all_add),
    SIZED(all_adc),
    SIZED2(all_sub),
    SIZED(all_sbb),
    SIZED1(all_logic),
    SIZED2(all_inc),
    SIZED2(all_dec),
    SIZED2(all_shl),
    SIZED2(all_sar),
    SIZED2(all_bmilg),
    [](uint32_t d, uint32_t s, uint32_t) { return (s & ~F_C) | (d != 0 ? F_C : 0); }, // ADCX
    [](uint32_t, uint32_t s, uint32_t s2) { return (s & ~F_O) | (s2 != 0 ? F_O : 0); }, // ADOX
    [](uint32_t d, uint32_t s, uint32_t s2) {                                          // ADCOX
        return (s & ~(F_C | F_O)) | (d != 0 ? F_C : 0) | (s2 != 0 ? F_O : 0);
    },
    [](uint32_t, uint32_t, uint32_t) { return F_Z | F_P; },          // CLR
    [](uint32_t, uint32_t s, uint32_t) { return s == 0 ? F_Z : 0; }, // POPCNT
};

#undef SIZED
#undef SIZED1
#undef SIZED2

// The carry alone.  Kinds whose rule does not depend on the width answer
// the same for all four sizes, Q included; CLR and POPCNT carry nothing.
constexpr Derive c_src_nonzero = [](uint32_t, uint32_t s, uint32_t) -> uint32_t { return s != 0; };
constexpr Derive c_src_held = [](uint32_t, uint32_t s, uint32_t) { return s; };
constexpr Derive c_src_bit0 = [](uint32_t, uint32_t s, uint32_t) { return s & 1; };
constexpr Derive c_dst_held = [](uint32_t d, uint32_t, uint32_t) { return d; };

#define CSIZED2(name)                                                                             \
    [](uint32_t d, uint32_t s, uint32_t) { return name<8>(d, s); },                               \
        [](uint32_t d, uint32_t s, uint32_t) { return name<16>(d, s); },                          \
        [](uint32_t d, uint32_t s, uint32_t) { return name<32>(d, s); }, none
#define CSIZED3(name)                                                                             \
    [](uint32_t d, uint32_t s, uint32_t s2) { return name<8>(d, s, s2); },                        \
        [](uint32_t d, uint32_t s, uint32_t s2) { return name<16>(d, s, s2); },                   \
        [](uint32_t d, uint32_t s, uint32_t s2) { return name<32>(d, s, s2); }, none
#define CSRC(name)                                                                                \
    [](uint32_t, uint32_t s, uint32_t) { return name<8>(s); },                                    \
        [](uint32_t, uint32_t s, uint32_t) { return name<16>(s); },                               \
        [](uint32_t, uint32_t s, uint32_t) { return name<32>(s); }, none
#define SAME4(f) f, f, f, f

constexpr std::array<Derive, CC_OP_NB> compute_c_table = {
    none,       // DYNAMIC
    c_src_bit0, // EFLAGS
    SAME4(c_src_nonzero),
    CSIZED2(c_add),
    CSIZED3(c_adc),
    CSIZED2(c_sub),
    CSIZED3(c_sbb),
    SAME4(none), // LOGIC
    SAME4(c_src_held),
    SAME4(c_src_held),
    CSRC(c_shl),
    SAME4(c_src_bit0),
    CSRC(c_bmilg),
    c_dst_held, // ADCX
    c_src_bit0, // ADOX
    c_dst_held, // ADCOX
    none,       // CLR
    none,       // POPCNT
};

#undef CSIZED2
#undef CSIZED3
#undef CSRC
#undef SAME4

static_assert(compute_all_table[CC_OP_POPCNT](0, 0, 0) == F_Z);
static_assert(compute_all_table[CC_OP_ADDB](0x00, 0x01, 0) == (F_C | F_Z | F_A | F_P));
static_assert(compute_c_table[CC_OP_SARQ](0, 3, 0) == 1 && compute_c_table[CC_OP_ADDQ](0, 1, 0) == 0);

} // namespace

uint32_t helper_cc_compute_all(uint32_t dst, uint32_t src1, uint32_t src2, int32_t op)
{
    if (op < 0 || op >= CC_OP_NB) {
        return 0;
    }
    return compute_all_table[op](dst, src1, src2);
}

uint32_t helper_cc_compute_c(uint32_t dst, uint32_t src1, uint32_t src2, int32_t op)
{
    if (op < 0 || op >= CC_OP_NB) {
        return 0;
    }
    return compute_c_table[op](dst, src1, src2);
}

uint32_t cpu_x86_compute_arith_flags(CPUX86State *env, int op)
{
    return helper_cc_compute_all(env->cc_dst, env->cc_src, env->cc_src2, op);
}

void x86_load_eflags(CPUX86State *env, uint32_t value, uint32_t update_mask)
{
    env->cc_src = value & F_ARITH;
    env->cc_op = CC_OP_EFLAGS;
    env->df = (value & F_DF) ? -1 : 1;
    env->eflags = (env->eflags & ~update_mask) | (value & update_mask) | X86_EFLAGS_FIXED;
}

void helper_write_eflags(CPUX86State *env, uint32_t value, uint32_t update_mask)
{
    x86_load_eflags(env, value, update_mask);
}

// VM and RF always read as 0 here (PUSHF does not show them).
uint32_t helper_read_eflags(CPUX86State *env)
{
    return cpu_x86_compute_arith_flags(env, env->cc_op) | (uint32_t(env->df) & F_DF) |
           (env->eflags & ~(X86_EFLAGS_VM | X86_EFLAGS_RF));
}

// None of the single-bit helpers checks privilege: the translator does.
void helper_clts(CPUX86State *env)
{
    env->cr[0] &= ~X86_CR0_TS;
    env->hflags &= ~X86_HFLAG_CR0_TS;
}

void helper_reset_rf(CPUX86State *env)
{
    env->eflags &= ~X86_EFLAGS_RF;
}

void helper_cli(CPUX86State *env)
{
    env->eflags &= ~X86_EFLAGS_IF;
}

void helper_sti(CPUX86State *env)
{
    env->eflags |= X86_EFLAGS_IF;
}

void helper_clac(CPUX86State *env)
{
    env->eflags &= ~X86_EFLAGS_AC;
}

void helper_stac(CPUX86State *env)
{
    env->eflags |= X86_EFLAGS_AC;
}
