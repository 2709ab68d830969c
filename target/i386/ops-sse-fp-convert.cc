// SSE conversions between singles, doubles and signed 32-bit integers, in
// XMM registers, MMX registers and general registers.
//
// Rounding forms use the MXCSR mode of sse_float_status, the truncating
// (cvtt) forms round toward zero.  A conversion to integer that is invalid
// (a NaN, an infinity, a value out of range after rounding) gives the
// integer indefinite 0x80000000 whatever the operand's sign.
#include "util/osdep.h"

#include "fpu/softfloat-helpers.h"
#include "fpu/softfloat.h"
#include "target/i386/helper.h"

namespace {

constexpr int32_t kIndefinite = INT32_MIN;

// Runs one conversion with the accumulated flags cleared, to see whether it
// alone raised invalid; the flags are then its own ORed with the earlier.
template <typename V>
int32_t to_int32(CPUX86State *env, V v, int32_t (*convert)(V, FloatStatus *))
{
    FloatStatus *st = &env->sse_float_status;
    const uint8_t before = st->exception_flags;
    st->exception_flags = 0;
    int32_t r = convert(v, st);
    if (st->exception_flags & float_flag_invalid) {
        r = kIndefinite;
    }
    st->exception_flags = uint8_t(st->exception_flags | before);
    return r;
}

int32_t s2i(CPUX86State *env, float32 v)
{
    return to_int32(env, v, float32_to_int32);
}
int32_t s2i_trunc(CPUX86State *env, float32 v)
{
    return to_int32(env, v, float32_to_int32_round_to_zero);
}
int32_t d2i(CPUX86State *env, float64 v)
{
    return to_int32(env, v, float64_to_int32);
}
int32_t d2i_trunc(CPUX86State *env, float64 v)
{
    return to_int32(env, v, float64_to_int32_round_to_zero);
}

// A NaN crosses formats as the instruction defines: sign and the top
// fraction bits kept, made quiet (invalid for a signalling one).  The
// library carries it unsilenced, and a double whose kept fraction bits are
// all zero would come back from it as the default NaN, sign lost.
float64 widen(CPUX86State *env, float32 v)
{
    FloatStatus *st = &env->sse_float_status;
    float64 r = float32_to_float64(v, st);
    return float32_is_signaling_nan(v, st) ? float64_silence_nan(r, st) : r;
}

float32 narrow(CPUX86State *env, float64 v)
{
    FloatStatus *st = &env->sse_float_status;
    if ((v & ~(UINT64_C(1) << 63)) > UINT64_C(0x7ff0000000000000)) {
        if (float64_is_signaling_nan(v, st)) {
            float_raise(float_flag_invalid, st);
        }
        return float32(v >> 63 << 31) | 0x7fc00000u | float32((v >> 29) & 0x3fffff);
    }
    return float64_to_float32(v, st);
}

} // namespace

// ---- Between singles and doubles ----

void helper_cvtps2pd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    // Both singles are read first: d and s may be one register.
    const float32 a = s->s[0], b = s->s[1];
    d->d[0] = widen(env, a);
    d->d[1] = widen(env, b);
}

void helper_cvtpd2ps(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    const float32 a = narrow(env, s->d[0]);
    const float32 b = narrow(env, s->d[1]);
    d->s[0] = a;
    d->s[1] = b;
    d->q[1] = 0;
}

void helper_cvtss2sd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    d->d[0] = widen(env, s->s[0]);
}

void helper_cvtsd2ss(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    d->s[0] = narrow(env, s->d[0]);
}

// ---- From integers ----

void helper_cvtdq2ps(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    for (int i = 0; i < 4; i++) {
        d->s[i] = int32_to_float32(int32_t(s->l[i]), &env->sse_float_status);
    }
}

void helper_cvtdq2pd(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    const int32_t a = int32_t(s->l[0]), b = int32_t(s->l[1]);
    d->d[0] = int32_to_float64(a, &env->sse_float_status);
    d->d[1] = int32_to_float64(b, &env->sse_float_status);
}

void helper_cvtpi2ps(CPUX86State *env, VectorRegister *d, MmxRegister *s)
{
    d->s[0] = int32_to_float32(int32_t(s->l[0]), &env->sse_float_status);
    d->s[1] = int32_to_float32(int32_t(s->l[1]), &env->sse_float_status);
}

void helper_cvtpi2pd(CPUX86State *env, VectorRegister *d, MmxRegister *s)
{
    d->d[0] = int32_to_float64(int32_t(s->l[0]), &env->sse_float_status);
    d->d[1] = int32_to_float64(int32_t(s->l[1]), &env->sse_float_status);
}

void helper_cvtsi2ss(CPUX86State *env, VectorRegister *d, uint32_t v)
{
    d->s[0] = int32_to_float32(int32_t(v), &env->sse_float_status);
}

void helper_cvtsi2sd(CPUX86State *env, VectorRegister *d, uint32_t v)
{
    d->d[0] = int32_to_float64(int32_t(v), &env->sse_float_status);
}

// ---- To integers ----

void helper_cvtps2dq(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    for (int i = 0; i < 4; i++) {
        d->l[i] = uint32_t(s2i(env, s->s[i]));
    }
}

void helper_cvttps2dq(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    for (int i = 0; i < 4; i++) {
        d->l[i] = uint32_t(s2i_trunc(env, s->s[i]));
    }
}

void helper_cvtpd2dq(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    const int32_t a = d2i(env, s->d[0]), b = d2i(env, s->d[1]);
    d->l[0] = uint32_t(a);
    d->l[1] = uint32_t(b);
    d->q[1] = 0;
}

void helper_cvttpd2dq(CPUX86State *env, VectorRegister *d, VectorRegister *s)
{
    const int32_t a = d2i_trunc(env, s->d[0]), b = d2i_trunc(env, s->d[1]);
    d->l[0] = uint32_t(a);
    d->l[1] = uint32_t(b);
    d->q[1] = 0;
}

void helper_cvtps2pi(CPUX86State *env, MmxRegister *d, VectorRegister *s)
{
    d->l[0] = uint32_t(s2i(env, s->s[0]));
    d->l[1] = uint32_t(s2i(env, s->s[1]));
}

void helper_cvttps2pi(CPUX86State *env, MmxRegister *d, VectorRegister *s)
{
    d->l[0] = uint32_t(s2i_trunc(env, s->s[0]));
    d->l[1] = uint32_t(s2i_trunc(env, s->s[1]));
}

void helper_cvtpd2pi(CPUX86State *env, MmxRegister *d, VectorRegister *s)
{
    d->l[0] = uint32_t(d2i(env, s->d[0]));
    d->l[1] = uint32_t(d2i(env, s->d[1]));
}

void helper_cvttpd2pi(CPUX86State *env, MmxRegister *d, VectorRegister *s)
{
    d->l[0] = uint32_t(d2i_trunc(env, s->d[0]));
    d->l[1] = uint32_t(d2i_trunc(env, s->d[1]));
}

int32_t helper_cvtss2si(CPUX86State *env, VectorRegister *s)
{
    return s2i(env, s->s[0]);
}

int32_t helper_cvttss2si(CPUX86State *env, VectorRegister *s)
{
    return s2i_trunc(env, s->s[0]);
}

int32_t helper_cvtsd2si(CPUX86State *env, VectorRegister *s)
{
    return d2i(env, s->d[0]);
}

int32_t helper_cvttsd2si(CPUX86State *env, VectorRegister *s)
{
    return d2i_trunc(env, s->d[0]);
}
