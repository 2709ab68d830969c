// The packed-integer arithmetic of MMX, SSE2, SSSE3 and SSE4.1: shifts,
// wrapping and saturating sums, minimum and maximum, bitwise operations,
// compares, multiplies, averages, sums of absolute differences, horizontal
// sums, sign and absolute value, PTEST, PHMINPOSUW and MPSADBW.
//
// Each family is one row below and becomes an MMX helper (64-bit operands)
// and an XMM helper (the low 128 bits of the slot); the element type of
// the row says the lane width and whether the lanes are signed.  Wrapping
// arithmetic is done in unsigned types or in int after promotion from a
// narrower type, so no guest value makes the host overflow a signed type;
// shift counts are compared with the lane width before shifting.
#include "util/osdep.h"

#include <type_traits>

#include "ops-sse-lanes.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

// ---- Lane-by-lane rows ----

// Each row: the helper family, the lane type, the result of destination
// lane a and source lane b.
#define LANEWISE(name, T, expr)                                     \
    template <class R> void name##_lanes(R *d, const R *s)          \
    {                                                               \
        lanewise<T>(d, s, [](T a, T b) { return expr; });           \
    }
#define LANEWISE_BOTH(name, T, expr) \
    LANEWISE(name, T, expr)          \
    SSE_INT_BOTH(name, name##_lanes)
#define LANEWISE_XMM(name, T, expr) \
    LANEWISE(name, T, expr)         \
    SSE_INT_XMM(name, name##_lanes)

template <class T> T all_ones_if(bool c)
{
    return c ? T(~T(0)) : T(0);
}

// Negation modulo the lane width (the most negative value stays).
template <class T> T wrap_negate(T v)
{
    using U = std::make_unsigned_t<T>;
    return T(U(0) - U(v));
}

template <class T> T sign_apply(T a, T b)
{
    return b < 0 ? wrap_negate(a) : b == 0 ? T(0) : a;
}

template <class T> T wrap_abs(T v)
{
    return v < 0 ? wrap_negate(v) : v;
}

} // namespace

LANEWISE_BOTH(paddb, uint8_t, a + b)
LANEWISE_BOTH(paddw, uint16_t, a + b)
LANEWISE_BOTH(paddl, uint32_t, a + b)
LANEWISE_BOTH(paddq, uint64_t, a + b)
LANEWISE_BOTH(psubb, uint8_t, a - b)
LANEWISE_BOTH(psubw, uint16_t, a - b)
LANEWISE_BOTH(psubl, uint32_t, a - b)
LANEWISE_BOTH(psubq, uint64_t, a - b)

LANEWISE_BOTH(paddusb, uint8_t, saturate<uint8_t>(int64_t(a) + b))
LANEWISE_BOTH(paddsb, int8_t, saturate<int8_t>(int64_t(a) + b))
LANEWISE_BOTH(psubusb, uint8_t, saturate<uint8_t>(int64_t(a) - b))
LANEWISE_BOTH(psubsb, int8_t, saturate<int8_t>(int64_t(a) - b))
LANEWISE_BOTH(paddusw, uint16_t, saturate<uint16_t>(int64_t(a) + b))
LANEWISE_BOTH(paddsw, int16_t, saturate<int16_t>(int64_t(a) + b))
LANEWISE_BOTH(psubusw, uint16_t, saturate<uint16_t>(int64_t(a) - b))
LANEWISE_BOTH(psubsw, int16_t, saturate<int16_t>(int64_t(a) - b))

LANEWISE_BOTH(pminub, uint8_t, b < a ? b : a)
LANEWISE_BOTH(pmaxub, uint8_t, b > a ? b : a)
LANEWISE_BOTH(pminsw, int16_t, b < a ? b : a)
LANEWISE_BOTH(pmaxsw, int16_t, b > a ? b : a)
LANEWISE_XMM(pminsb, int8_t, b < a ? b : a)
LANEWISE_XMM(pmaxsb, int8_t, b > a ? b : a)
LANEWISE_XMM(pminuw, uint16_t, b < a ? b : a)
LANEWISE_XMM(pmaxuw, uint16_t, b > a ? b : a)
LANEWISE_XMM(pminsd, int32_t, b < a ? b : a)
LANEWISE_XMM(pmaxsd, int32_t, b > a ? b : a)
LANEWISE_XMM(pminud, uint32_t, b < a ? b : a)
LANEWISE_XMM(pmaxud, uint32_t, b > a ? b : a)

LANEWISE_BOTH(pand, uint64_t, a & b)
LANEWISE_BOTH(pandn, uint64_t, ~a & b)
LANEWISE_BOTH(por, uint64_t, a | b)
LANEWISE_BOTH(pxor, uint64_t, a ^ b)

LANEWISE_BOTH(pcmpgtb, int8_t, all_ones_if<int8_t>(a > b))
LANEWISE_BOTH(pcmpgtw, int16_t, all_ones_if<int16_t>(a > b))
LANEWISE_BOTH(pcmpgtl, int32_t, all_ones_if<int32_t>(a > b))
LANEWISE_XMM(pcmpgtq, int64_t, all_ones_if<int64_t>(a > b))
LANEWISE_BOTH(pcmpeqb, uint8_t, all_ones_if<uint8_t>(a == b))
LANEWISE_BOTH(pcmpeqw, uint16_t, all_ones_if<uint16_t>(a == b))
LANEWISE_BOTH(pcmpeql, uint32_t, all_ones_if<uint32_t>(a == b))
LANEWISE_XMM(pcmpeqq, uint64_t, all_ones_if<uint64_t>(a == b))

// Products of 16-bit lanes are formed in 32 bits: signed ones fit int32,
// unsigned ones are made in uint32 (65535 x 65535 overflows int).
LANEWISE_BOTH(pmullw, uint16_t, uint32_t(a) * b)
LANEWISE_BOTH(pmulhw, int16_t, (int32_t(a) * b) >> 16)
LANEWISE_BOTH(pmulhuw, uint16_t, (uint32_t(a) * b) >> 16)
LANEWISE_XMM(pmulld, uint32_t, uint32_t(uint64_t(a) * b))
LANEWISE_BOTH(pmulhrsw, int16_t, ((int32_t(a) * b + 0x4000) >> 15))

LANEWISE_BOTH(pavgb, uint8_t, (uint32_t(a) + b + 1) >> 1)
LANEWISE_BOTH(pavgw, uint16_t, (uint32_t(a) + b + 1) >> 1)

LANEWISE_BOTH(psignb, int8_t, sign_apply(a, b))
LANEWISE_BOTH(psignw, int16_t, sign_apply(a, b))
LANEWISE_BOTH(psignd, int32_t, sign_apply(a, b))
LANEWISE_BOTH(pabsb, int8_t, wrap_abs(b))
LANEWISE_BOTH(pabsw, int16_t, wrap_abs(b))
LANEWISE_BOTH(pabsd, int32_t, wrap_abs(b))

// ---- Shifts ----

namespace {

uint64_t low_quad(const void *slot)
{
    uint64_t v;
    memcpy(&v, slot, sizeof(v));
    return v;
}

// The count is the source's whole low quad: any count of the lane width or
// more clears every lane, so no host shift reaches the lane width.
template <class T, class R> void shift_right_logical(R *d, const R *s)
{
    const uint64_t count = low_quad(s);
    constexpr uint64_t width = sizeof(T) * 8;
    lanewise<T>(d, d, [count](T a, T) { return count >= width ? T(0) : T(a >> count); });
}

template <class T, class R> void shift_left(R *d, const R *s)
{
    const uint64_t count = low_quad(s);
    constexpr uint64_t width = sizeof(T) * 8;
    lanewise<T>(d, d, [count](T a, T) { return count >= width ? T(0) : T(a << count); });
}

// Counts above width - 1 act as width - 1: each lane becomes its sign fill.
template <class T, class R> void shift_right_arithmetic(R *d, const R *s)
{
    const uint64_t raw = low_quad(s);
    constexpr uint64_t width = sizeof(T) * 8;
    const unsigned count = unsigned(raw >= width ? width - 1 : raw);
    lanewise<T>(d, d, [count](T a, T) { return T(a >> count); });
}

template <class R> void psrlw_op(R *d, const R *s) { shift_right_logical<uint16_t>(d, s); }
template <class R> void psrld_op(R *d, const R *s) { shift_right_logical<uint32_t>(d, s); }
template <class R> void psrlq_op(R *d, const R *s) { shift_right_logical<uint64_t>(d, s); }
template <class R> void psllw_op(R *d, const R *s) { shift_left<uint16_t>(d, s); }
template <class R> void pslld_op(R *d, const R *s) { shift_left<uint32_t>(d, s); }
template <class R> void psllq_op(R *d, const R *s) { shift_left<uint64_t>(d, s); }
template <class R> void psraw_op(R *d, const R *s) { shift_right_arithmetic<int16_t>(d, s); }
template <class R> void psrad_op(R *d, const R *s) { shift_right_arithmetic<int32_t>(d, s); }

// The byte shifts take their count from the source's low long (the
// decoder puts the immediate there).  Counts of 16 or more clear the
// register; the count is read unsigned, so a value the decoder never
// passes (bit 31 set) clears it too instead of indexing outside it.
uint32_t byte_shift_count(const VectorRegister *s)
{
    const uint32_t count = s->l[0];
    return count > 16 ? 16 : count;
}

} // namespace

SSE_INT_BOTH(psrlw, psrlw_op)
SSE_INT_BOTH(psrld, psrld_op)
SSE_INT_BOTH(psrlq, psrlq_op)
SSE_INT_BOTH(psllw, psllw_op)
SSE_INT_BOTH(pslld, pslld_op)
SSE_INT_BOTH(psllq, psllq_op)
SSE_INT_BOTH(psraw, psraw_op)
SSE_INT_BOTH(psrad, psrad_op)

void helper_psrldq_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    const uint32_t count = byte_shift_count(s);
    const auto a = load_lanes(d);
    auto r = zero_lanes<VectorRegister>();
    for (uint32_t i = 0; i + count < 16; i++) {
        r.b[i] = a.b[i + count];
    }
    store_lanes(d, r);
}

void helper_pslldq_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    const uint32_t count = byte_shift_count(s);
    const auto a = load_lanes(d);
    auto r = zero_lanes<VectorRegister>();
    for (uint32_t i = count; i < 16; i++) {
        r.b[i] = a.b[i - count];
    }
    store_lanes(d, r);
}

// ---- Widening and pairwise multiplies, sums of differences ----

namespace {

// Quad k = the unsigned (signed) product of long 2k of each operand.
template <class T, class R> void multiply_even_longs(R *d, const R *s)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<R> r;
    for (size_t k = 0; k < OperandLanes<R>::template count<uint64_t>; k++) {
        const int64_t x = a.template get<T>(2 * k), y = b.template get<T>(2 * k);
        r.template set<uint64_t>(k, uint64_t(x) * uint64_t(y));
    }
    store_lanes(d, r);
}

template <class R> void pmuludq_op(R *d, const R *s) { multiply_even_longs<uint32_t>(d, s); }
template <class R> void pmuldq_op(R *d, const R *s) { multiply_even_longs<int32_t>(d, s); }

// Each product of two signed words fits int32; their sum is taken modulo
// 2^32 (two products of 0x8000 x 0x8000 give 0x80000000).
template <class R> void pmaddwd_op(R *d, const R *s)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<R> r;
    for (size_t i = 0; i < OperandLanes<R>::template count<uint32_t>; i++) {
        const int32_t lo = int32_t(a.template get<int16_t>(2 * i)) * b.template get<int16_t>(2 * i);
        const int32_t hi =
            int32_t(a.template get<int16_t>(2 * i + 1)) * b.template get<int16_t>(2 * i + 1);
        r.template set<uint32_t>(i, uint32_t(lo) + uint32_t(hi));
    }
    store_lanes(d, r);
}

// Unsigned destination bytes times signed source bytes, pairs summed and
// saturated to a signed word.
template <class R> void pmaddubsw_op(R *d, const R *s)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<R> r;
    for (size_t i = 0; i < OperandLanes<R>::template count<uint16_t>; i++) {
        const int32_t sum = int32_t(a.b[2 * i]) * int8_t(b.b[2 * i]) +
                            int32_t(a.b[2 * i + 1]) * int8_t(b.b[2 * i + 1]);
        r.template set<int16_t>(i, saturate<int16_t>(sum));
    }
    store_lanes(d, r);
}

// Per 64-bit group: the sum of the eight absolute byte differences,
// zero-extended.
template <class R> void psadbw_op(R *d, const R *s)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<R> r;
    for (size_t k = 0; k < OperandLanes<R>::template count<uint64_t>; k++) {
        uint64_t sum = 0;
        for (size_t i = 8 * k; i < 8 * k + 8; i++) {
            sum += a.b[i] > b.b[i] ? a.b[i] - b.b[i] : b.b[i] - a.b[i];
        }
        r.template set<uint64_t>(k, sum);
    }
    store_lanes(d, r);
}

// ---- Horizontal sums ----

// The low half of the result pairs up the destination's lanes (2i with
// 2i + 1), the high half the source's.
template <class T, class R, class F> void horizontal(R *d, const R *s, F f)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    OperandLanes<R> r;
    constexpr size_t half = OperandLanes<R>::template count<T> / 2;
    for (size_t i = 0; i < half; i++) {
        r.template set<T>(i, T(f(a.template get<T>(2 * i), a.template get<T>(2 * i + 1))));
        r.template set<T>(half + i, T(f(b.template get<T>(2 * i), b.template get<T>(2 * i + 1))));
    }
    store_lanes(d, r);
}

template <class R> void phaddw_op(R *d, const R *s)
{
    horizontal<uint16_t>(d, s, [](uint16_t x, uint16_t y) { return x + y; });
}
template <class R> void phaddd_op(R *d, const R *s)
{
    horizontal<uint32_t>(d, s, [](uint32_t x, uint32_t y) { return x + y; });
}
template <class R> void phaddsw_op(R *d, const R *s)
{
    horizontal<int16_t>(d, s, [](int16_t x, int16_t y) { return saturate<int16_t>(x + y); });
}
template <class R> void phsubw_op(R *d, const R *s)
{
    horizontal<uint16_t>(d, s, [](uint16_t x, uint16_t y) { return x - y; });
}
template <class R> void phsubd_op(R *d, const R *s)
{
    horizontal<uint32_t>(d, s, [](uint32_t x, uint32_t y) { return x - y; });
}
template <class R> void phsubsw_op(R *d, const R *s)
{
    horizontal<int16_t>(d, s, [](int16_t x, int16_t y) { return saturate<int16_t>(x - y); });
}

} // namespace

SSE_INT_BOTH(pmuludq, pmuludq_op)
SSE_INT_XMM(pmuldq, pmuldq_op)
SSE_INT_BOTH(pmaddwd, pmaddwd_op)
SSE_INT_BOTH(pmaddubsw, pmaddubsw_op)
SSE_INT_BOTH(psadbw, psadbw_op)
SSE_INT_BOTH(phaddw, phaddw_op)
SSE_INT_BOTH(phaddd, phaddd_op)
SSE_INT_BOTH(phaddsw, phaddsw_op)
SSE_INT_BOTH(phsubw, phsubw_op)
SSE_INT_BOTH(phsubd, phsubd_op)
SSE_INT_BOTH(phsubsw, phsubsw_op)

// ---- SSE4.1 searches and tests ----

// The smallest unsigned source word and its index; among equal minima the
// lowest index.  The rest of the low 128 bits becomes 0.
void helper_phminposuw_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    const auto b = load_lanes(s);
    uint16_t min = b.get<uint16_t>(0);
    uint16_t index = 0;
    for (uint16_t i = 1; i < 8; i++) {
        if (b.get<uint16_t>(i) < min) {
            min = b.get<uint16_t>(i);
            index = i;
        }
    }
    auto r = zero_lanes<VectorRegister>();
    r.set<uint16_t>(0, min);
    r.set<uint16_t>(1, index);
    store_lanes(d, r);
}

// Word j: the sum of the absolute differences of the four destination
// bytes from offset + j and the four source bytes of the selected group.
void helper_mpsadbw_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    const auto a = load_lanes(d), b = load_lanes(s);
    const uint32_t src_off = (imm & 3) * 4;
    const uint32_t dst_off = imm & 4;
    OperandLanes<VectorRegister> r;
    for (uint32_t j = 0; j < 8; j++) {
        uint32_t sum = 0;
        for (uint32_t k = 0; k < 4; k++) {
            const int diff = int(a.b[dst_off + j + k]) - int(b.b[src_off + k]);
            sum += uint32_t(diff < 0 ? -diff : diff);
        }
        r.set<uint16_t>(j, uint16_t(sum));
    }
    store_clearing_upper(d, r);
}

// ZF when source AND destination is zero, CF when source AND NOT
// destination is; the lazy kind is CC_OP_EFLAGS, so the other arithmetic
// flags read as 0.
void helper_ptest_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    const uint64_t and0 = s->q[0] & d->q[0], and1 = s->q[1] & d->q[1];
    const uint64_t andn0 = s->q[0] & ~d->q[0], andn1 = s->q[1] & ~d->q[1];
    env->cc_src = ((andn0 | andn1) == 0 ? X86_EFLAGS_CF : 0) |
                  ((and0 | and1) == 0 ? X86_EFLAGS_ZF : 0);
}
