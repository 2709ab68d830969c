// The 3DNow! helpers: two single-precision floats (or two 32-bit integers)
// per MMX register, element 0 the low long.
//
// The float operations run in the soft-float library under the CPU's
// mmx_float_status, which nothing configures: round to nearest even, no
// flushing, and its accumulated flags are never read.  The reciprocal and
// reciprocal square root are correctly rounded, which is why the
// refinement steps (PFRCPIT1, PFRSQIT1, PFRCPIT2) are plain copies done by
// the MOVQ helper.  Minimum and maximum keep the destination element when
// their comparison is false (a NaN on either side, or equal values
// including +0 and -0).
//
// Also here: the integer forms that exist only with 3DNow! (PMULHRW,
// PSWAPD).  PAVGUSB is the MMX PAVGB helper.
#include "util/osdep.h"

#include "fpu/softfloat.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

constexpr float32 kFloat32One = 0x3f800000;
constexpr uint32_t kFloat32Sign = 0x80000000;

// Both result elements from the operands as they were on entry.
template <class F> void each_element(MmxRegister *d, const MmxRegister *s, F f)
{
    const MmxRegister a = *d, b = *s;
    d->l[0] = f(a.l[0], b.l[0]);
    d->l[1] = f(a.l[1], b.l[1]);
}

void set_pair(MmxRegister *d, uint32_t lo, uint32_t hi)
{
    d->l[0] = lo;
    d->l[1] = hi;
}

uint32_t all_ones_if(bool c)
{
    return c ? 0xffffffffu : 0;
}

} // namespace

// ---- Conversions ----

void helper_pi2fd(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const MmxRegister b = *s;
    set_pair(d, int32_to_float32(int32_t(b.l[0]), st), int32_to_float32(int32_t(b.l[1]), st));
}

// Signed words 0 and 2 of the source.
void helper_pi2fw(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const MmxRegister b = *s;
    set_pair(d, int32_to_float32(int16_t(b.w[0]), st), int32_to_float32(int16_t(b.w[2]), st));
}

// Truncating; out of range and NaN as the library's conversion answers.
void helper_pf2id(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const MmxRegister b = *s;
    set_pair(d, uint32_t(float32_to_int32_round_to_zero(b.l[0], st)),
             uint32_t(float32_to_int32_round_to_zero(b.l[1], st)));
}

// The truncated integer saturated to a signed word, sign-extended.
void helper_pf2iw(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const MmxRegister b = *s;
    auto word = [st](float32 v) {
        const int32_t i = float32_to_int32_round_to_zero(v, st);
        return uint32_t(i < -32768 ? -32768 : i > 32767 ? 32767 : i);
    };
    set_pair(d, word(b.l[0]), word(b.l[1]));
}

// ---- Arithmetic ----

void helper_pfadd(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return float32_add(x, y, st); });
}

void helper_pfsub(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return float32_sub(x, y, st); });
}

void helper_pfsubr(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return float32_sub(y, x, st); });
}

void helper_pfmul(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return float32_mul(x, y, st); });
}

// Accumulations: element 0 from the destination's pair, element 1 from the
// source's.
void helper_pfacc(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const MmxRegister a = *d, b = *s;
    set_pair(d, float32_add(a.l[0], a.l[1], st), float32_add(b.l[0], b.l[1], st));
}

void helper_pfnacc(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const MmxRegister a = *d, b = *s;
    set_pair(d, float32_sub(a.l[0], a.l[1], st), float32_sub(b.l[0], b.l[1], st));
}

void helper_pfpnacc(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const MmxRegister a = *d, b = *s;
    set_pair(d, float32_sub(a.l[0], a.l[1], st), float32_add(b.l[0], b.l[1], st));
}

// ---- Minimum, maximum, compares ----

void helper_pfmin(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return float32_lt(y, x, st) ? y : x; });
}

void helper_pfmax(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return float32_lt(x, y, st) ? y : x; });
}

void helper_pfcmpeq(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return all_ones_if(float32_eq_quiet(x, y, st)); });
}

// Destination >= source, as source <= destination.
void helper_pfcmpge(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return all_ones_if(float32_le(y, x, st)); });
}

void helper_pfcmpgt(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    each_element(d, s, [st](float32 x, float32 y) { return all_ones_if(float32_lt(y, x, st)); });
}

// ---- Reciprocals: of source element 0, into both elements ----

void helper_pfrcp(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    const float32 r = float32_div(kFloat32One, s->l[0], &env->mmx_float_status);
    set_pair(d, r, r);
}

// 1 / sqrt(|s0|), each step rounded, with the sign of s0.
void helper_pfrsqrt(CPUX86State *env, MmxRegister *d, MmxRegister *s)
{
    FloatStatus *st = &env->mmx_float_status;
    const float32 v = s->l[0];
    const float32 root = float32_sqrt(v & ~kFloat32Sign, st);
    const float32 r = float32_div(kFloat32One, root, st) | (v & kFloat32Sign);
    set_pair(d, r, r);
}

// ---- Integer forms ----

// High 16 bits of each signed word product, rounded.
void helper_pmulhrw_mmx(CPUX86State *, MmxRegister *d, MmxRegister *s)
{
    const MmxRegister a = *d, b = *s;
    for (int i = 0; i < 4; i++) {
        d->w[i] = uint16_t((int32_t(int16_t(a.w[i])) * int16_t(b.w[i]) + 0x8000) >> 16);
    }
}

void helper_pswapd(CPUX86State *, MmxRegister *d, MmxRegister *s)
{
    const MmxRegister b = *s;
    set_pair(d, b.l[1], b.l[0]);
}
