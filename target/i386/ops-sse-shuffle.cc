// The data-rearranging helpers of MMX and SSE to SSE4.1 and SSE4a: packs
// with saturation, unpacks, shuffles, the byte shuffle, PALIGNR, blends,
// sign and zero extension, move masks, the masked store, the 32-bit
// insert of MOVD, and the SSE4a bit-field extract and insert.
//
// Results are built in a temporary from copies of the operands.  The
// helpers that build the whole register this way (shuffles, unpacks,
// packs, PSHUFB, PALIGNR) clear bytes 16-63 of an XMM destination slot;
// the others leave them.
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"
#include "ops-sse-lanes.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

// ---- Packs and unpacks ----

// The destination's lanes saturated to To, in order, then the source's.
template <class From, class To, class R> void pack(R *d, const R *s)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<R> r;
    constexpr size_t n = OperandLanes<R>::template count<From>;
    for (size_t i = 0; i < n; i++) {
        r.template set<To>(i, saturate<To>(a.template get<From>(i)));
        r.template set<To>(n + i, saturate<To>(b.template get<From>(i)));
    }
    store_clearing_upper(d, r);
}

template <class R> void packsswb_op(R *d, const R *s) { pack<int16_t, int8_t>(d, s); }
template <class R> void packuswb_op(R *d, const R *s) { pack<int16_t, uint8_t>(d, s); }
template <class R> void packssdw_op(R *d, const R *s) { pack<int32_t, int16_t>(d, s); }
template <class R> void packusdw_op(R *d, const R *s) { pack<int32_t, uint16_t>(d, s); }

enum class Half { Low, High };

// Interleaves one half of each operand, destination lane first.
template <class T, Half H, class R> void unpack(R *d, const R *s)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<R> r;
    constexpr size_t half = OperandLanes<R>::template count<T> / 2;
    constexpr size_t base = H == Half::High ? half : 0;
    for (size_t i = 0; i < half; i++) {
        r.template set<T>(2 * i, a.template get<T>(base + i));
        r.template set<T>(2 * i + 1, b.template get<T>(base + i));
    }
    store_clearing_upper(d, r);
}

template <class R> void punpcklbw_op(R *d, const R *s) { unpack<uint8_t, Half::Low>(d, s); }
template <class R> void punpcklwd_op(R *d, const R *s) { unpack<uint16_t, Half::Low>(d, s); }
template <class R> void punpckldq_op(R *d, const R *s) { unpack<uint32_t, Half::Low>(d, s); }
template <class R> void punpcklqdq_op(R *d, const R *s) { unpack<uint64_t, Half::Low>(d, s); }
template <class R> void punpckhbw_op(R *d, const R *s) { unpack<uint8_t, Half::High>(d, s); }
template <class R> void punpckhwd_op(R *d, const R *s) { unpack<uint16_t, Half::High>(d, s); }
template <class R> void punpckhdq_op(R *d, const R *s) { unpack<uint32_t, Half::High>(d, s); }
template <class R> void punpckhqdq_op(R *d, const R *s) { unpack<uint64_t, Half::High>(d, s); }

// ---- Byte shuffle and alignment ----

// Byte i: 0 when bit 7 of source byte i is set, else the destination byte
// that the source byte's low bits select.
template <class R> void pshufb_op(R *d, const R *s)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    constexpr size_t n = sizeof(a.b);
    OperandLanes<R> r;
    for (size_t i = 0; i < n; i++) {
        r.b[i] = (b.b[i] & 0x80) ? 0 : a.b[b.b[i] & (n - 1)];
    }
    store_clearing_upper(d, r);
}

// The destination:source pair as one number, destination above, shifted
// right by shift bytes; the low operand width of it is the result.  Done
// byte by byte, so a shift of twice the width or more simply gives 0.
template <class R> void palignr(R *d, const R *s, uint32_t shift)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    constexpr size_t n = sizeof(a.b);
    uint8_t pair[2 * n];
    memcpy(pair, b.b, n);
    memcpy(pair + n, a.b, n);
    OperandLanes<R> r;
    for (size_t i = 0; i < n; i++) {
        r.b[i] = shift < 2 * n - i ? pair[i + shift] : 0;
    }
    store_clearing_upper(d, r);
}

// ---- Move masks ----

// Bit i of the result: the top bit of lane i.
template <class T, class R> uint32_t move_mask(const R *s)
{
    const auto v = load_lanes(s);
    uint32_t bits = 0;
    for (size_t i = 0; i < OperandLanes<R>::template count<T>; i++) {
        bits |= uint32_t(v.template get<T>(i) >> (sizeof(T) * 8 - 1)) << i;
    }
    return bits;
}

// ---- Masked store ----

// Byte i of data goes to address + i (wrapping at 4 GiB) when bit 7 of mask
// byte i is set, one guest byte store at a time in ascending order: a fault
// leaves the lower bytes written.  An all-zero mask touches no memory.
template <class R>
void masked_store(CPUX86State *env, const R *data, const R *mask, uint32_t addr, uintptr_t ra)
{
    const auto v = load_lanes(data), m = load_lanes(mask);
    const MemOpIdx oi = make_memop_idx(MO_8, unsigned(x86_cpu_mmu_index(env)));
    for (uint32_t i = 0; i < sizeof(v.b); i++) {
        if (m.b[i] & 0x80) {
            helper_stb_mmu(env, addr + i, v.b[i], oi, ra);
        }
    }
}

// ---- Blends and extension ----

// Lane i from the source when the top bit of lane i of mask is set.
template <class T> void blend_by_top_bit(VectorRegister *d, const VectorRegister *s,
                                         const VectorRegister *mask)
{
    const auto m = load_lanes(mask);
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<VectorRegister> r;
    for (size_t i = 0; i < OperandLanes<VectorRegister>::count<T>; i++) {
        const bool take = m.get<T>(i) >> (sizeof(T) * 8 - 1);
        r.set<T>(i, take ? b.get<T>(i) : a.get<T>(i));
    }
    store_lanes(d, r);
}

// Lane i from the source when bit i of the immediate is set.
template <class T> void blend_by_imm(VectorRegister *d, const VectorRegister *s, uint32_t imm)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<VectorRegister> r;
    for (size_t i = 0; i < OperandLanes<VectorRegister>::count<T>; i++) {
        r.set<T>(i, ((imm >> i) & 1) ? b.get<T>(i) : a.get<T>(i));
    }
    store_lanes(d, r);
}

// The low source lanes of type From widened to every lane of type To
// (From's signedness says sign or zero extension).
template <class From, class To> void extend(VectorRegister *d, const VectorRegister *s)
{
    const auto b = load_lanes(s);
    OperandLanes<VectorRegister> r;
    for (size_t i = 0; i < OperandLanes<VectorRegister>::count<To>; i++) {
        r.set<To>(i, To(b.get<From>(i)));
    }
    store_lanes(d, r);
}

// ---- SSE4a bit fields ----

// Index and length are 6-bit fields; a length of 0 means 64.  The mask is
// built without shifting a 64-bit value by 64.
uint64_t field_mask(uint32_t length)
{
    length &= 0x3f;
    return length == 0 ? ~uint64_t(0) : (uint64_t(1) << length) - 1;
}

void extract_field(VectorRegister *d, uint32_t index, uint32_t length)
{
    d->q[0] = (d->q[0] >> (index & 0x3f)) & field_mask(length);
}

void insert_field(VectorRegister *d, uint64_t value, uint32_t index, uint32_t length)
{
    const uint64_t mask = field_mask(length);
    const unsigned at = index & 0x3f;
    d->q[0] = (d->q[0] & ~(mask << at)) | ((value & mask) << at);
}

} // namespace

SSE_INT_BOTH(packsswb, packsswb_op)
SSE_INT_BOTH(packuswb, packuswb_op)
SSE_INT_BOTH(packssdw, packssdw_op)
SSE_INT_XMM(packusdw, packusdw_op)
SSE_INT_BOTH(punpcklbw, punpcklbw_op)
SSE_INT_BOTH(punpcklwd, punpcklwd_op)
SSE_INT_BOTH(punpckldq, punpckldq_op)
SSE_INT_XMM(punpcklqdq, punpcklqdq_op)
SSE_INT_BOTH(punpckhbw, punpckhbw_op)
SSE_INT_BOTH(punpckhwd, punpckhwd_op)
SSE_INT_BOTH(punpckhdq, punpckhdq_op)
SSE_INT_XMM(punpckhqdq, punpckhqdq_op)
SSE_INT_BOTH(pshufb, pshufb_op)

void helper_palignr_mmx(CPUX86State *, MmxRegister *d, MmxRegister *s, int32_t shift)
{
    palignr(d, s, uint32_t(shift));
}

void helper_palignr_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s, int32_t shift)
{
    palignr(d, s, uint32_t(shift));
}

// ---- Shuffles: order holds 2-bit lane selectors, f0 in bits 0-1 ----

void helper_pshufw_mmx(MmxRegister *d, MmxRegister *s, int32_t order)
{
    const auto b = load_lanes(s);
    OperandLanes<MmxRegister> r;
    for (int i = 0; i < 4; i++) {
        r.set<uint16_t>(i, b.get<uint16_t>((order >> (2 * i)) & 3));
    }
    store_lanes(d, r);
}

void helper_pshufd_xmm(VectorRegister *d, VectorRegister *s, int32_t order)
{
    const auto b = load_lanes(s);
    OperandLanes<VectorRegister> r;
    for (int i = 0; i < 4; i++) {
        r.set<uint32_t>(i, b.get<uint32_t>((order >> (2 * i)) & 3));
    }
    store_clearing_upper(d, r);
}

// Words 0-3 shuffled, quad 1 copied.
void helper_pshuflw_xmm(VectorRegister *d, VectorRegister *s, int32_t order)
{
    const auto b = load_lanes(s);
    auto r = b;
    for (int i = 0; i < 4; i++) {
        r.set<uint16_t>(i, b.get<uint16_t>((order >> (2 * i)) & 3));
    }
    store_clearing_upper(d, r);
}

// Quad 0 copied, words 4-7 shuffled among themselves.
void helper_pshufhw_xmm(VectorRegister *d, VectorRegister *s, int32_t order)
{
    const auto b = load_lanes(s);
    auto r = b;
    for (int i = 0; i < 4; i++) {
        r.set<uint16_t>(4 + i, b.get<uint16_t>(4 + ((order >> (2 * i)) & 3)));
    }
    store_clearing_upper(d, r);
}

// Longs 0 and 1 from the destination, 2 and 3 from the source.
void helper_shufps(VectorRegister *d, VectorRegister *s, int32_t order)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<VectorRegister> r;
    r.set<uint32_t>(0, a.get<uint32_t>(order & 3));
    r.set<uint32_t>(1, a.get<uint32_t>((order >> 2) & 3));
    r.set<uint32_t>(2, b.get<uint32_t>((order >> 4) & 3));
    r.set<uint32_t>(3, b.get<uint32_t>((order >> 6) & 3));
    store_clearing_upper(d, r);
}

void helper_shufpd(VectorRegister *d, VectorRegister *s, int32_t order)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<VectorRegister> r;
    r.set<uint64_t>(0, a.get<uint64_t>(order & 1));
    r.set<uint64_t>(1, b.get<uint64_t>((order >> 1) & 1));
    store_clearing_upper(d, r);
}

// ---- Move masks, masked stores, MOVD into a register ----

uint32_t helper_pmovmskb_mmx(CPUX86State *, MmxRegister *s)
{
    return move_mask<uint8_t>(s);
}

uint32_t helper_pmovmskb_xmm(CPUX86State *, VectorRegister *s)
{
    return move_mask<uint8_t>(s);
}

uint32_t helper_movmskps(CPUX86State *, VectorRegister *s)
{
    return move_mask<uint32_t>(s);
}

uint32_t helper_movmskpd(CPUX86State *, VectorRegister *s)
{
    return move_mask<uint64_t>(s);
}

void helper_maskmov_mmx(CPUX86State *env, MmxRegister *data, MmxRegister *mask, uint32_t addr)
{
    masked_store(env, data, mask, addr, GETPC());
}

void helper_maskmov_xmm(CPUX86State *env, VectorRegister *data, VectorRegister *mask,
                        uint32_t addr)
{
    masked_store(env, data, mask, addr, GETPC());
}

// Long 0 = value, the operand's other longs 0.
void helper_movl_mm_T0_mmx(MmxRegister *d, uint32_t value)
{
    auto r = zero_lanes<MmxRegister>();
    r.set<uint32_t>(0, value);
    store_lanes(d, r);
}

void helper_movl_mm_T0_xmm(VectorRegister *d, uint32_t value)
{
    auto r = zero_lanes<VectorRegister>();
    r.set<uint32_t>(0, value);
    store_lanes(d, r);
}

// ---- Blends (XMM register 0 is the implicit mask of the variable forms) ----

void helper_pblendvb_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    blend_by_top_bit<uint8_t>(d, s, &env->xmm_regs[0]);
}

void helper_blendvps_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    blend_by_top_bit<uint32_t>(d, s, &env->xmm_regs[0]);
}

void helper_blendvpd_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    blend_by_top_bit<uint64_t>(d, s, &env->xmm_regs[0]);
}

void helper_pblendw_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    blend_by_imm<uint16_t>(d, s, imm);
}

void helper_blendps_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    blend_by_imm<uint32_t>(d, s, imm);
}

void helper_blendpd_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    blend_by_imm<uint64_t>(d, s, imm);
}

// ---- Sign and zero extension ----

#define EXTEND(name, From, To)                                                  \
    void helper_##name##_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s) \
    {                                                                           \
        extend<From, To>(d, s);                                                 \
    }
EXTEND(pmovsxbw, int8_t, int16_t)
EXTEND(pmovsxbd, int8_t, int32_t)
EXTEND(pmovsxbq, int8_t, int64_t)
EXTEND(pmovsxwd, int16_t, int32_t)
EXTEND(pmovsxwq, int16_t, int64_t)
EXTEND(pmovsxdq, int32_t, int64_t)
EXTEND(pmovzxbw, uint8_t, uint16_t)
EXTEND(pmovzxbd, uint8_t, uint32_t)
EXTEND(pmovzxbq, uint8_t, uint64_t)
EXTEND(pmovzxwd, uint16_t, uint32_t)
EXTEND(pmovzxwq, uint16_t, uint64_t)
EXTEND(pmovzxdq, uint32_t, uint64_t)
#undef EXTEND

// ---- SSE4a: quad 0 only, quad 1 of the destination left as it is ----

// Length in source byte 0, index in byte 1.
void helper_extrq_r(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    extract_field(d, s->b[1], s->b[0]);
}

void helper_extrq_i(CPUX86State *, VectorRegister *d, int32_t index, int32_t length)
{
    extract_field(d, uint32_t(index), uint32_t(length));
}

// Length in source byte 8, index in byte 9; the field comes from source
// quad 0.
void helper_insertq_r(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    insert_field(d, s->q[0], s->b[9], s->b[8]);
}

void helper_insertq_i(CPUX86State *, VectorRegister *d, VectorRegister *s, int32_t index,
                      int32_t length)
{
    insert_field(d, s->q[0], uint32_t(index), uint32_t(length));
}
