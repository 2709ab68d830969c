// SSE floating-point helpers on XMM registers: arithmetic, minimum and
// maximum, square root, reciprocals, compares (into masks and into EFLAGS),
// the SSE3 horizontal and alternating forms, SSE4.1 rounding and dot
// products.  The conversions are in ops-sse-fp-convert.cc.
//
// Every operation runs under sse_float_status, whose rounding and flush
// settings follow MXCSR.  The flags it raises stay in that record: they are
// never copied into MXCSR and no SIMD floating-point exception is raised.
//
// Forms: ps four singles, ss the single in L0, pd two doubles, sd the
// double in Q0.  Scalar forms leave the rest of the destination alone; only
// the horizontal forms rewrite the whole 64-byte slot.
#include "util/osdep.h"

#include "fpu/softfloat.h"
#include "softfloat-host.h"
#include "target/i386/helper.h"

namespace {

constexpr float32 kOne32 = 0x3f800000;

// Lane access of one format: singles in s[], doubles in d[].
struct Single {
    using T = float32;
    static constexpr int kLanes = 4;
    static T &at(VectorRegister *r, int i) { return r->s[i]; }
    static constexpr T kAllOnes = 0xffffffffu;
};
struct Double {
    using T = float64;
    static constexpr int kLanes = 2;
    static T &at(VectorRegister *r, int i) { return r->d[i]; }
    static constexpr T kAllOnes = ~UINT64_C(0);
};

// d = op(d, s) lane by lane, over every lane (packed) or lane 0 (scalar).
template <typename F, typename Op>
void lanewise(CPUX86State *env, VectorRegister *d, VectorRegister *s, bool scalar, Op op)
{
    const int n = scalar ? 1 : F::kLanes;
    for (int i = 0; i < n; i++) {
        F::at(d, i) = op(F::at(d, i), F::at(s, i), &env->sse_float_status);
    }
}

// Minimum and maximum through the signalling less-than: a NaN on either
// side, equal values and zeros of either sign all give the source operand,
// returned as it is (a signalling NaN source is not made quiet).  With DAZ
// the operand returned is the one the compare saw: a denormal comes back as
// the zero of its sign, as on the hardware.
//   min(d, s) = d when d < s, else s;  max(d, s) = d when s < d, else s.
template <typename T>
T min_max(T d, T s, bool max, FloatStatus *st, T (*flush)(T, FloatStatus *),
          bool (*lt)(T, T, FloatStatus *))
{
    d = flush(d, st);
    s = flush(s, st);
    return (max ? lt(s, d, st) : lt(d, s, st)) ? d : s;
}

float32 min32(float32 d, float32 s, FloatStatus *st)
{
    return min_max(d, s, false, st, float32_flush_input_denormal, float32_lt);
}
float32 max32(float32 d, float32 s, FloatStatus *st)
{
    return min_max(d, s, true, st, float32_flush_input_denormal, float32_lt);
}
float64 min64(float64 d, float64 s, FloatStatus *st)
{
    return min_max(d, s, false, st, float64_flush_input_denormal, float64_lt);
}
float64 max64(float64 d, float64 s, FloatStatus *st)
{
    return min_max(d, s, true, st, float64_flush_input_denormal, float64_lt);
}

// The host unit's shortcut taken here rather than inside the entry point,
// so that the common case is the helper alone; the entry point, called
// only when the shortcut declines, tries it again (a few integer tests) and
// declines again.
template <softfloat_host::HostOp op, typename T, T (*soft)(T, T, FloatStatus *)>
T host_first(T a, T b, FloatStatus *st)
{
    if (T r; float_host_op(op, a, b, st, &r)) {
        return r;
    }
    return soft(a, b, st);
}

using softfloat_host::HostOp;
constexpr auto add32 = host_first<HostOp::add, float32, float32_add>;
constexpr auto sub32 = host_first<HostOp::sub, float32, float32_sub>;
constexpr auto mul32 = host_first<HostOp::mul, float32, float32_mul>;
constexpr auto add64 = host_first<HostOp::add, float64, float64_add>;
constexpr auto sub64 = host_first<HostOp::sub, float64, float64_sub>;
constexpr auto mul64 = host_first<HostOp::mul, float64, float64_mul>;

float32 sqrt32(float32, float32 b, FloatStatus *st)
{
    return float32_sqrt(b, st);
}
float64 sqrt64(float64, float64 b, FloatStatus *st)
{
    return float64_sqrt(b, st);
}

// The reciprocals are the correctly rounded IEEE results, not the
// hardware's 12-bit approximation: 1/x, and 1/sqrt(x) as two roundings.
float32 rcp32(float32, float32 b, FloatStatus *st)
{
    return float32_div(kOne32, b, st);
}
float32 rsqrt32(float32, float32 b, FloatStatus *st)
{
    return float32_div(kOne32, float32_sqrt(b, st), st);
}

} // namespace

#define SSE_FP_FOUR_FORMS(name, op32, op64)                                                        \
    void helper_##name##ps(CPUX86State *env, VectorRegister *d, VectorRegister *s)                 \
    {                                                                                              \
        lanewise<Single>(env, d, s, false, op32);                                                  \
    }                                                                                              \
    void helper_##name##ss(CPUX86State *env, VectorRegister *d, VectorRegister *s)                 \
    {                                                                                              \
        lanewise<Single>(env, d, s, true, op32);                                                   \
    }                                                                                              \
    void helper_##name##pd(CPUX86State *env, VectorRegister *d, VectorRegister *s)                 \
    {                                                                                              \
        lanewise<Double>(env, d, s, false, op64);                                                  \
    }                                                                                              \
    void helper_##name##sd(CPUX86State *env, VectorRegister *d, VectorRegister *s)                 \
    {                                                                                              \
        lanewise<Double>(env, d, s, true, op64);                                                   \
    }

SSE_FP_FOUR_FORMS(add, add32, add64)
SSE_FP_FOUR_FORMS(sub, sub32, sub64)
SSE_FP_FOUR_FORMS(mul, mul32, mul64)
SSE_FP_FOUR_FORMS(div, float32_div, float64_div)
SSE_FP_FOUR_FORMS(min, min32, min64)
SSE_FP_FOUR_FORMS(max, max32, max64)
SSE_FP_FOUR_FORMS(sqrt, sqrt32, sqrt64)

void helper_rcpps(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    lanewise<Single>(env, d, s, false, rcp32);
}

void helper_rcpss(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    lanewise<Single>(env, d, s, true, rcp32);
}

void helper_rsqrtps(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    lanewise<Single>(env, d, s, false, rsqrt32);
}

void helper_rsqrtss(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    lanewise<Single>(env, d, s, true, rsqrt32);
}

// ---- Compares ----

namespace {

// The eight predicates of the compare immediate, each on the comparison
// that decides which NaN operands raise invalid: lt, le, nlt and nle
// signal for any NaN, the others only for a signalling one.
template <typename T> struct Predicates {
    bool (*eq_quiet)(T, T, FloatStatus *);
    bool (*lt)(T, T, FloatStatus *);
    bool (*le)(T, T, FloatStatus *);
    bool (*unordered_quiet)(T, T, FloatStatus *);
};
constexpr Predicates<float32> kPred32{float32_eq_quiet, float32_lt, float32_le,
                                      float32_unordered_quiet};
constexpr Predicates<float64> kPred64{float64_eq_quiet, float64_lt, float64_le,
                                      float64_unordered_quiet};

const Predicates<float32> &predicates_of(float32)
{
    return kPred32;
}
const Predicates<float64> &predicates_of(float64)
{
    return kPred64;
}

template <typename T>
bool holds(const Predicates<T> &p, int which, T a, T b, FloatStatus *st)
{
    switch (which) {
    case 0: return p.eq_quiet(a, b, st);
    case 1: return p.lt(a, b, st);
    case 2: return p.le(a, b, st);
    case 3: return p.unordered_quiet(a, b, st);
    case 4: return !p.eq_quiet(a, b, st);
    case 5: return !p.lt(a, b, st);
    case 6: return !p.le(a, b, st);
    default: return !p.unordered_quiet(a, b, st);
    }
}

template <typename F>
void compare(CPUX86State *env, VectorRegister *d, VectorRegister *s, int which, bool scalar)
{
    const Predicates<typename F::T> &p = predicates_of(typename F::T{});
    const int n = scalar ? 1 : F::kLanes;
    for (int i = 0; i < n; i++) {
        F::at(d, i) = holds(p, which, F::at(d, i), F::at(s, i), &env->sse_float_status)
                          ? F::kAllOnes
                          : 0;
    }
}

} // namespace

#define SSE_FP_COMPARE(pred, which)                                                                \
    void helper_cmp##pred##ps(CPUX86State *env, VectorRegister *d, VectorRegister *s)              \
    {                                                                                              \
        compare<Single>(env, d, s, which, false);                                                  \
    }                                                                                              \
    void helper_cmp##pred##ss(CPUX86State *env, VectorRegister *d, VectorRegister *s)              \
    {                                                                                              \
        compare<Single>(env, d, s, which, true);                                                   \
    }                                                                                              \
    void helper_cmp##pred##pd(CPUX86State *env, VectorRegister *d, VectorRegister *s)              \
    {                                                                                              \
        compare<Double>(env, d, s, which, false);                                                  \
    }                                                                                              \
    void helper_cmp##pred##sd(CPUX86State *env, VectorRegister *d, VectorRegister *s)              \
    {                                                                                              \
        compare<Double>(env, d, s, which, true);                                                   \
    }

SSE_FP_COMPARE(eq, 0)
SSE_FP_COMPARE(lt, 1)
SSE_FP_COMPARE(le, 2)
SSE_FP_COMPARE(unord, 3)
SSE_FP_COMPARE(neq, 4)
SSE_FP_COMPARE(nlt, 5)
SSE_FP_COMPARE(nle, 6)
SSE_FP_COMPARE(ord, 7)

namespace {

// cc_src for CC_OP_EFLAGS by relation (less, equal, greater, unordered):
// CF; ZF; nothing; ZF, PF and CF.  OF, SF and AF read as 0.
uint32_t relation_flags(FloatRelation r)
{
    switch (r) {
    case relation_less: return 0x01;
    case relation_equal: return 0x40;
    case relation_greater: return 0x00;
    default: return 0x45;
    }
}

} // namespace

void helper_ucomiss(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    env->cc_src = relation_flags(float32_compare_quiet(d->s[0], s->s[0], &env->sse_float_status));
}

void helper_comiss(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    env->cc_src = relation_flags(float32_compare(d->s[0], s->s[0], &env->sse_float_status));
}

void helper_ucomisd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    env->cc_src = relation_flags(float64_compare_quiet(d->d[0], s->d[0], &env->sse_float_status));
}

void helper_comisd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    env->cc_src = relation_flags(float64_compare(d->d[0], s->d[0], &env->sse_float_status));
}

// ---- SSE3 ----

// Even lanes subtract, odd lanes add.
void helper_addsubps(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    FloatStatus *st = &env->sse_float_status;
    d->s[0] = float32_sub(d->s[0], s->s[0], st);
    d->s[1] = float32_add(d->s[1], s->s[1], st);
    d->s[2] = float32_sub(d->s[2], s->s[2], st);
    d->s[3] = float32_add(d->s[3], s->s[3], st);
}

void helper_addsubpd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    FloatStatus *st = &env->sse_float_status;
    d->d[0] = float64_sub(d->d[0], s->d[0], st);
    d->d[1] = float64_add(d->d[1], s->d[1], st);
}

// The horizontal forms read both operands (which may be the same register)
// into a zeroed temporary and store the whole slot.
void helper_haddps(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    FloatStatus *st = &env->sse_float_status;
    VectorRegister r{};
    r.s[0] = float32_add(d->s[0], d->s[1], st);
    r.s[1] = float32_add(d->s[2], d->s[3], st);
    r.s[2] = float32_add(s->s[0], s->s[1], st);
    r.s[3] = float32_add(s->s[2], s->s[3], st);
    *d = r;
}

void helper_hsubps(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    FloatStatus *st = &env->sse_float_status;
    VectorRegister r{};
    r.s[0] = float32_sub(d->s[0], d->s[1], st);
    r.s[1] = float32_sub(d->s[2], d->s[3], st);
    r.s[2] = float32_sub(s->s[0], s->s[1], st);
    r.s[3] = float32_sub(s->s[2], s->s[3], st);
    *d = r;
}

void helper_haddpd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    FloatStatus *st = &env->sse_float_status;
    VectorRegister r{};
    r.d[0] = float64_add(d->d[0], d->d[1], st);
    r.d[1] = float64_add(s->d[0], s->d[1], st);
    *d = r;
}

void helper_hsubpd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    FloatStatus *st = &env->sse_float_status;
    VectorRegister r{};
    r.d[0] = float64_sub(d->d[0], d->d[1], st);
    r.d[1] = float64_sub(s->d[0], s->d[1], st);
    *d = r;
}

// ---- SSE4.1 rounding and dot products ----

namespace {

// Rounds lanes 0..n-1 of s into d to integral values.  Immediate bit 2
// keeps the MXCSR mode, else bits 0-1 choose one for this instruction only.
// Bit 3 (precision-exception suppression) has nothing to suppress here:
// flags never leave the status record.
template <typename F, typename Round>
void round_lanes(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t imm, int n,
                 Round round)
{
    static constexpr FloatRoundingMode kModes[4] = {float_round_nearest_even, float_round_down,
                                                    float_round_up, float_round_to_zero};
    FloatStatus *st = &env->sse_float_status;
    const FloatRoundingMode saved = st->rounding_mode;
    if (!(imm & 4)) {
        st->rounding_mode = kModes[imm & 3];
    }
    for (int i = 0; i < n; i++) {
        F::at(d, i) = round(F::at(s, i), st);
    }
    st->rounding_mode = saved;
}

} // namespace

void helper_roundps_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    round_lanes<Single>(env, d, s, imm, 4, float32_round_to_int);
}

void helper_roundss_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    round_lanes<Single>(env, d, s, imm, 1, float32_round_to_int);
}

void helper_roundpd_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    round_lanes<Double>(env, d, s, imm, 2, float64_round_to_int);
}

void helper_roundsd_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    round_lanes<Double>(env, d, s, imm, 1, float64_round_to_int);
}

// Dot products: the products chosen by imm bits 4-7 (4-5) are added to +0
// strictly in lane order, each product and each sum rounded; the sum goes
// to the lanes chosen by bits 0-3 (0-1), the other lanes become 0.  The
// hardware adds the products pairwise instead, so the last bit (and the
// sign of a zero sum) can differ.
void helper_dpps_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    FloatStatus *st = &env->sse_float_status;
    float32 r = 0;
    for (int i = 0; i < 4; i++) {
        if (imm & (0x10u << i)) {
            r = float32_add(r, float32_mul(d->s[i], s->s[i], st), st);
        }
    }
    for (int i = 0; i < 4; i++) {
        d->s[i] = (imm & (1u << i)) ? r : 0;
    }
}

void helper_dppd_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    FloatStatus *st = &env->sse_float_status;
    float64 r = 0;
    for (int i = 0; i < 2; i++) {
        if (imm & (0x10u << i)) {
            r = float64_add(r, float64_mul(d->d[i], s->d[i], st), st);
        }
    }
    for (int i = 0; i < 2; i++) {
        d->d[i] = (imm & (1u << i)) ? r : 0;
    }
}
