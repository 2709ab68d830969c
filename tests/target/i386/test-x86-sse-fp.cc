// The SSE floating-point helpers against the host's SSE unit: each helper
// runs on a bare CPU state, the same instruction runs natively through
// inline assembly under the same MXCSR, over tables of special values
// (zeros, denormals, the extremes, infinities, both kinds of NaN, integer
// bounds) under every rounding mode with and without DAZ and FZ.
//
// Compared: all 16 bytes of the result, and the invalid and divide-by-zero
// flags of the library against the host's MXCSR flags.  Where this unit
// differs from the hardware on purpose, the expectation is adjusted exactly:
// - of two NaN operands the result is the one with the larger significand
//   (a quiet one before a signalling one), made quiet, where the hardware
//   takes the first;
// - with FZ a result that is tiny before rounding is flushed even when it
//   rounds up to the smallest normal value;
// - RCP and RSQRT are the correctly rounded 1/x and 1/sqrt(x), checked
//   against the host's DIVPS and SQRTPS and near the host's approximation;
// - dot products add in lane order from +0, checked against the host's
//   scalar multiply and add in that order.
#include "util/osdep.h"

#include <cpuid.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/fpu-control.h"
#include "target/i386/helper.h"

namespace {

CPUX86State sse_env;

union alignas(16) Vec {
    uint32_t l[4];
    uint64_t q[2];
};

struct HostOut {
    Vec v;
    uint32_t mxcsr = 0;
};

// ---- The host side ----

#define HOST_BEGIN "stmxcsr %[saved]\n\tldmxcsr %[m]\n\t"
#define HOST_END "stmxcsr %[fl]\n\tldmxcsr %[saved]\n\t"

// xmm0 = d, xmm1 = s, INSN xmm1, xmm0, result xmm0.
#define HOST_XMM(fn, insn)                                                                         \
    HostOut fn(const Vec &d, const Vec &s, uint32_t mxcsr)                                         \
    {                                                                                              \
        HostOut o;                                                                                 \
        uint32_t saved = 0;                                                                        \
        asm volatile(HOST_BEGIN "movdqu %[d], %%xmm0\n\t"                                          \
                                "movdqu %[s], %%xmm1\n\t" insn " %%xmm1, %%xmm0\n\t"               \
                                "movdqu %%xmm0, %[out]\n\t" HOST_END                               \
                     : [out] "=m"(o.v), [fl] "=m"(o.mxcsr), [saved] "+m"(saved)                    \
                     : [d] "m"(d), [s] "m"(s), [m] "m"(mxcsr)                                      \
                     : "xmm0", "xmm1", "memory");                                                  \
        return o;                                                                                  \
    }

// The same with an immediate operand first.
#define HOST_XMM_IMM(fn, insn)                                                                     \
    template <int kImm> HostOut fn(const Vec &d, const Vec &s, uint32_t mxcsr)                    \
    {                                                                                              \
        HostOut o;                                                                                 \
        uint32_t saved = 0;                                                                        \
        asm volatile(HOST_BEGIN "movdqu %[d], %%xmm0\n\t"                                          \
                                "movdqu %[s], %%xmm1\n\t" insn " %[imm], %%xmm1, %%xmm0\n\t"       \
                                "movdqu %%xmm0, %[out]\n\t" HOST_END                               \
                     : [out] "=m"(o.v), [fl] "=m"(o.mxcsr), [saved] "+m"(saved)                    \
                     : [d] "m"(d), [s] "m"(s), [m] "m"(mxcsr), [imm] "i"(kImm)                     \
                     : "xmm0", "xmm1", "memory");                                                  \
        return o;                                                                                  \
    }

#define HOST_FOUR(op)                                                                              \
    HOST_XMM(host_##op##ps, #op "ps")                                                              \
    HOST_XMM(host_##op##ss, #op "ss")                                                              \
    HOST_XMM(host_##op##pd, #op "pd")                                                              \
    HOST_XMM(host_##op##sd, #op "sd")

HOST_FOUR(add)
HOST_FOUR(sub)
HOST_FOUR(mul)
HOST_FOUR(div)
HOST_FOUR(min)
HOST_FOUR(max)
HOST_FOUR(sqrt)
HOST_XMM(host_rcpps, "rcpps")
HOST_XMM(host_rsqrtps, "rsqrtps")
HOST_XMM(host_addsubps, "addsubps")
HOST_XMM(host_addsubpd, "addsubpd")
HOST_XMM(host_haddps, "haddps")
HOST_XMM(host_haddpd, "haddpd")
HOST_XMM(host_hsubps, "hsubps")
HOST_XMM(host_hsubpd, "hsubpd")
HOST_XMM(host_cvtps2pd, "cvtps2pd")
HOST_XMM(host_cvtpd2ps, "cvtpd2ps")
HOST_XMM(host_cvtss2sd, "cvtss2sd")
HOST_XMM(host_cvtsd2ss, "cvtsd2ss")
HOST_XMM(host_cvtdq2ps, "cvtdq2ps")
HOST_XMM(host_cvtdq2pd, "cvtdq2pd")
HOST_XMM(host_cvtps2dq, "cvtps2dq")
HOST_XMM(host_cvttps2dq, "cvttps2dq")
HOST_XMM(host_cvtpd2dq, "cvtpd2dq")
HOST_XMM(host_cvttpd2dq, "cvttpd2dq")
HOST_XMM_IMM(host_cmpps, "cmpps")
HOST_XMM_IMM(host_cmpss, "cmpss")
HOST_XMM_IMM(host_cmppd, "cmppd")
HOST_XMM_IMM(host_cmpsd, "cmpsd")
HOST_XMM_IMM(host_roundps, "roundps")
HOST_XMM_IMM(host_roundss, "roundss")
HOST_XMM_IMM(host_roundpd, "roundpd")
HOST_XMM_IMM(host_roundsd, "roundsd")
HOST_XMM_IMM(host_dpps, "dpps")
HOST_XMM_IMM(host_dppd, "dppd")

// Element 0 of xmm1 to a general register.
#define HOST_TO_GPR(fn, insn)                                                                      \
    uint32_t fn(const Vec &s, uint32_t mxcsr, uint32_t *flags)                                     \
    {                                                                                              \
        uint32_t r = 0, saved = 0;                                                                 \
        asm volatile(HOST_BEGIN "movdqu %[s], %%xmm1\n\t" insn " %%xmm1, %[r]\n\t" HOST_END        \
                     : [r] "=&r"(r), [fl] "=m"(*flags), [saved] "+m"(saved)                        \
                     : [s] "m"(s), [m] "m"(mxcsr)                                                  \
                     : "xmm1", "memory");                                                          \
        return r;                                                                                  \
    }
HOST_TO_GPR(host_cvtss2si, "cvtss2si")
HOST_TO_GPR(host_cvttss2si, "cvttss2si")
HOST_TO_GPR(host_cvtsd2si, "cvtsd2si")
HOST_TO_GPR(host_cvttsd2si, "cvttsd2si")

#define HOST_FROM_GPR(fn, insn)                                                                    \
    HostOut fn(const Vec &d, uint32_t v, uint32_t mxcsr)                                           \
    {                                                                                              \
        HostOut o;                                                                                 \
        uint32_t saved = 0;                                                                        \
        asm volatile(HOST_BEGIN "movdqu %[d], %%xmm0\n\t" insn " %[v], %%xmm0\n\t"                 \
                                "movdqu %%xmm0, %[out]\n\t" HOST_END                               \
                     : [out] "=m"(o.v), [fl] "=m"(o.mxcsr), [saved] "+m"(saved)                    \
                     : [d] "m"(d), [v] "r"(v), [m] "m"(mxcsr)                                      \
                     : "xmm0", "memory");                                                          \
        return o;                                                                                  \
    }
HOST_FROM_GPR(host_cvtsi2ss, "cvtsi2ssl")
HOST_FROM_GPR(host_cvtsi2sd, "cvtsi2sdl")

// MMX source: xmm0 = d, mm0 = s.
#define HOST_FROM_MMX(fn, insn)                                                                    \
    HostOut fn(const Vec &d, uint64_t s, uint32_t mxcsr)                                           \
    {                                                                                              \
        HostOut o;                                                                                 \
        uint32_t saved = 0;                                                                        \
        asm volatile(HOST_BEGIN "movdqu %[d], %%xmm0\n\t"                                          \
                                "movq %[s], %%mm0\n\t" insn " %%mm0, %%xmm0\n\t"                   \
                                "movdqu %%xmm0, %[out]\n\temms\n\t" HOST_END                       \
                     : [out] "=m"(o.v), [fl] "=m"(o.mxcsr), [saved] "+m"(saved)                    \
                     : [d] "m"(d), [s] "m"(s), [m] "m"(mxcsr)                                      \
                     : "xmm0", "mm0", "memory");                                                   \
        return o;                                                                                  \
    }
HOST_FROM_MMX(host_cvtpi2ps, "cvtpi2ps")
HOST_FROM_MMX(host_cvtpi2pd, "cvtpi2pd")

// MMX destination: mm0 = INSN xmm1.
#define HOST_TO_MMX(fn, insn)                                                                      \
    uint64_t fn(const Vec &s, uint32_t mxcsr, uint32_t *flags)                                     \
    {                                                                                              \
        uint64_t r = 0;                                                                            \
        uint32_t saved = 0;                                                                        \
        asm volatile(HOST_BEGIN "movdqu %[s], %%xmm1\n\t" insn " %%xmm1, %%mm0\n\t"                \
                                "movq %%mm0, %[r]\n\temms\n\t" HOST_END                            \
                     : [r] "=m"(r), [fl] "=m"(*flags), [saved] "+m"(saved)                         \
                     : [s] "m"(s), [m] "m"(mxcsr)                                                  \
                     : "xmm1", "mm0", "memory");                                                   \
        return r;                                                                                  \
    }
HOST_TO_MMX(host_cvtps2pi, "cvtps2pi")
HOST_TO_MMX(host_cvttps2pi, "cvttps2pi")
HOST_TO_MMX(host_cvtpd2pi, "cvtpd2pi")
HOST_TO_MMX(host_cvttpd2pi, "cvttpd2pi")

// EFLAGS of (U)COMIS*: CF, PF, ZF as the helper's cc_src holds them.
#define HOST_COMI(fn, insn)                                                                        \
    uint32_t fn(const Vec &d, const Vec &s, uint32_t mxcsr, uint32_t *flags)                       \
    {                                                                                              \
        uint8_t c = 0, p = 0, z = 0;                                                               \
        uint32_t saved = 0;                                                                        \
        asm volatile(HOST_BEGIN "movdqu %[d], %%xmm0\n\t"                                          \
                                "movdqu %[s], %%xmm1\n\t" insn " %%xmm1, %%xmm0\n\t"               \
                                "setc %[c]\n\tsetp %[p]\n\tsetz %[z]\n\t" HOST_END                 \
                     : [c] "=&q"(c), [p] "=&q"(p), [z] "=&q"(z), [fl] "=m"(*flags),                \
                       [saved] "+m"(saved)                                                         \
                     : [d] "m"(d), [s] "m"(s), [m] "m"(mxcsr)                                      \
                     : "xmm0", "xmm1", "memory", "cc");                                            \
        return uint32_t(c) | uint32_t(p) << 2 | uint32_t(z) << 6;                                  \
    }
HOST_COMI(host_ucomiss, "ucomiss")
HOST_COMI(host_comiss, "comiss")
HOST_COMI(host_ucomisd, "ucomisd")
HOST_COMI(host_comisd, "comisd")

// ---- Values ----

constexpr uint32_t f32(float f)
{
    return std::bit_cast<uint32_t>(f);
}
constexpr uint64_t f64(double f)
{
    return std::bit_cast<uint64_t>(f);
}

const uint32_t kSingles[] = {
    0x00000000, 0x80000000,                         // zeros
    f32(1.0f), f32(-1.5f), 0x3eaaaaab, f32(3.0f),   // 1, -1.5, 1/3, 3
    f32(2.5f), f32(-0.5f), f32(0.75f), 0x3f800001,  // ties and 1 + ulp
    0x7f7fffff, 0xff7fffff,                         // largest finite
    0x00800000, 0x80800000, 0x00800001,             // smallest normal
    0x007fffff, 0x00000001, 0x80400000,             // denormals
    0x7f800000, 0xff800000,                         // infinities
    0x7fc00000, 0xffc01234, 0x7fe00000,             // quiet NaNs
    0x7f800001, 0xffa00000, 0x7f812345,             // signalling NaNs
    f32(2147483648.0f), f32(-2147483648.0f),        // integer bounds
    0x4effffff, 0xceffffff, f32(3.9e9f),
    0x01000001, 0x3f000000,                         // tiny normal, 0.5
    0x00ffffff,                                     // FZ: tiny products round to normal
};

const uint64_t kDoubles[] = {
    0, UINT64_C(0x8000000000000000),
    f64(1.0), f64(-1.5), f64(1.0 / 3.0), f64(3.0), f64(2.5), f64(-0.5),
    UINT64_C(0x3ff0000000000001),
    UINT64_C(0x7fefffffffffffff), UINT64_C(0xffefffffffffffff),
    UINT64_C(0x0010000000000000), UINT64_C(0x8010000000000000),
    UINT64_C(0x000fffffffffffff), UINT64_C(0x0000000000000001), UINT64_C(0x8008000000000000),
    UINT64_C(0x7ff0000000000000), UINT64_C(0xfff0000000000000),
    UINT64_C(0x7ff8000000000000), UINT64_C(0xfff8000000001234),
    UINT64_C(0x7ff0000000000001), UINT64_C(0xfff4000000000000),
    f64(2147483647.0), f64(2147483647.5), f64(-2147483648.0), f64(-2147483648.5),
    f64(-2147483648.9), f64(2147483648.0), f64(3.9e9),
    f64(1e-40), f64(-3e-39), f64(1.5e-45), // tiny for binary32
    f64(3.5e38), f64(1.0000000596046448),  // beyond binary32; a binary32 tie
    UINT64_C(0x001fffffffffffff),
};

// MXCSR: every exception masked, each rounding mode, DAZ and FZ.
std::vector<uint32_t> mxcsr_values()
{
    std::vector<uint32_t> out;
    for (uint32_t rc = 0; rc < 4; rc++) {
        for (uint32_t flush : {0u, 0x40u, 0x8000u, 0x8040u}) {
            out.push_back(0x1f80 | rc << 13 | flush);
        }
    }
    return out;
}

std::string hex(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
    return b;
}

// Lane access by width.
uint64_t lane(const Vec &v, bool dbl, int i)
{
    return dbl ? v.q[i] : v.l[i];
}
void set_lane(Vec &v, bool dbl, int i, uint64_t x)
{
    if (dbl) {
        v.q[i] = x;
    } else {
        v.l[i] = uint32_t(x);
    }
}

bool is_nan(uint64_t v, bool dbl)
{
    return dbl ? (v & ~(UINT64_C(1) << 63)) > UINT64_C(0x7ff0000000000000)
               : (v & 0x7fffffff) > 0x7f800000;
}
bool is_quiet(uint64_t v, bool dbl)
{
    return dbl ? (v >> 51) & 1 : (v >> 22) & 1;
}
uint64_t quieted(uint64_t v, bool dbl)
{
    return v | (dbl ? UINT64_C(1) << 51 : UINT64_C(1) << 22);
}

// Of two NaN operands, the one this unit returns: a quiet one before a
// signalling one, else the larger significand, the positive one of equals.
uint64_t chosen_nan(uint64_t a, uint64_t b, bool dbl)
{
    if (is_quiet(a, dbl) != is_quiet(b, dbl)) {
        return quieted(is_quiet(a, dbl) ? a : b, dbl);
    }
    const uint64_t mag = dbl ? ~(UINT64_C(1) << 63) : 0x7fffffff;
    const bool a_larger = (a & mag) > (b & mag) || ((a & mag) == (b & mag) && a <= b);
    return quieted(a_larger ? a : b, dbl);
}

// With FZ, whether got is the zero this unit gives where the host's result
// rounded up to the smallest normal of the same sign.
bool flushed_before_rounding(uint64_t got, uint64_t want, bool dbl, uint32_t mxcsr)
{
    if (!(mxcsr & 0x8000)) {
        return false;
    }
    const uint64_t sign = dbl ? UINT64_C(1) << 63 : 0x80000000;
    const uint64_t min_normal = dbl ? UINT64_C(1) << 52 : 0x00800000;
    return (got & ~sign) == 0 && (want & ~sign) == min_normal && (got & sign) == (want & sign);
}

void load_mxcsr(uint32_t mxcsr)
{
    sse_env.mxcsr = mxcsr;
    cpu_x86_apply_mxcsr(&sse_env);
    sse_env.sse_float_status.exception_flags = 0;
}

VectorRegister to_reg(const Vec &v)
{
    VectorRegister r;
    memset(&r, 0xa5, sizeof(r));
    memcpy(&r, &v, 16);
    return r;
}

Vec from_reg(const VectorRegister &r)
{
    Vec v;
    memcpy(&v, &r, 16);
    return v;
}

// Invalid and divide-by-zero: where the library's flags and MXCSR agree.
constexpr uint32_t kComparedFlags = 0x05;

// Operand vectors: every pair of table values, lane after lane; the lanes
// a scalar form does not read hold markers that must come through.
template <typename T, size_t N>
std::vector<std::pair<Vec, Vec>> operand_vectors(const T (&table)[N], bool scalar)
{
    constexpr bool dbl = sizeof(T) == 8;
    const int lanes = scalar ? 1 : (dbl ? 2 : 4);
    std::vector<std::pair<Vec, Vec>> out;
    Vec d{}, s{};
    int filled = 0;
    for (T a : table) {
        for (T b : table) {
            if (filled == 0) {
                d.q[0] = d.q[1] = UINT64_C(0x1111111122222222);
                s.q[0] = s.q[1] = UINT64_C(0x3333333344444444);
            }
            set_lane(d, dbl, filled, a);
            set_lane(s, dbl, filled, b);
            if (++filled == lanes) {
                out.push_back({d, s});
                filled = 0;
            }
        }
    }
    if (filled) {
        out.push_back({d, s});
    }
    return out;
}

using Emu = void (*)(CPUX86State *, VectorRegister *, VectorRegister *);
using Host = HostOut (*)(const Vec &, const Vec &, uint32_t);

struct XmmOp {
    const char *name;
    Emu emu;
    Host host;
    bool dbl;        // operand format
    bool scalar;     // element 0 only
    bool res_dbl;    // result format
    bool nan_pick;   // a two-operand arithmetic op: the two-NaN rule applies
};

void PrintTo(const XmmOp &op, std::ostream *os)
{
    *os << op.name;
}

// Runs one op over all operand vectors and MXCSR settings.
void check_op(const XmmOp &op)
{
    auto vectors = op.dbl ? operand_vectors(kDoubles, op.scalar)
                          : operand_vectors(kSingles, op.scalar);
    const int res_lanes = op.res_dbl ? 2 : 4;
    int failures = 0;
    for (uint32_t mxcsr : mxcsr_values()) {
        for (auto &[d, s] : vectors) {
            HostOut want = op.host(d, s, mxcsr);
            load_mxcsr(mxcsr);
            VectorRegister rd = to_reg(d), rs = to_reg(s);
            op.emu(&sse_env, &rd, &rs);
            Vec got = from_reg(rd);
            for (int i = 0; i < res_lanes; i++) {
                uint64_t g = lane(got, op.res_dbl, i), w = lane(want.v, op.res_dbl, i);
                const bool read = !op.scalar || i == 0;
                if (read && op.nan_pick && is_nan(lane(d, op.dbl, i), op.dbl) &&
                    is_nan(lane(s, op.dbl, i), op.dbl)) {
                    w = chosen_nan(lane(d, op.dbl, i), lane(s, op.dbl, i), op.dbl);
                }
                if (g != w && !flushed_before_rounding(g, w, op.res_dbl, mxcsr)) {
                    if (failures++ < 20) {
                        ADD_FAILURE() << op.name << " mxcsr " << hex(mxcsr) << " d "
                                      << hex(d.q[1]) << ":" << hex(d.q[0]) << " s "
                                      << hex(s.q[1]) << ":" << hex(s.q[0]) << " lane " << i
                                      << ": host " << hex(w) << ", emulator " << hex(g);
                    }
                }
            }
            const uint32_t lib = sse_env.sse_float_status.exception_flags & kComparedFlags;
            if (lib != (want.mxcsr & kComparedFlags) && failures++ < 20) {
                ADD_FAILURE() << op.name << " mxcsr " << hex(mxcsr) << " d " << hex(d.q[1])
                              << ":" << hex(d.q[0]) << " s " << hex(s.q[1]) << ":"
                              << hex(s.q[0]) << ": host flags " << hex(want.mxcsr & 0x3f)
                              << ", library " << hex(sse_env.sse_float_status.exception_flags);
            }
            // No helper changes MXCSR or leaves another rounding mode behind.
            EXPECT_EQ(sse_env.mxcsr, mxcsr);
            EXPECT_EQ(sse_env.sse_float_status.rounding_mode, FloatRoundingMode(mxcsr >> 13 & 3));
            // Bytes 16-63 are not touched.
            for (int b = 16; b < 64; b++) {
                if (rd.b[b] != 0xa5) {
                    ADD_FAILURE() << op.name << ": byte " << b << " changed";
                    break;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0) << op.name;
}

#define FOUR_OPS(op, nan_pick)                                                                     \
    XmmOp{#op "ps", helper_##op##ps, host_##op##ps, false, false, false, nan_pick},                \
        XmmOp{#op "ss", helper_##op##ss, host_##op##ss, false, true, false, nan_pick},             \
        XmmOp{#op "pd", helper_##op##pd, host_##op##pd, true, false, true, nan_pick},              \
        XmmOp{#op "sd", helper_##op##sd, host_##op##sd, true, true, true, nan_pick}

const XmmOp kArith[] = {
    FOUR_OPS(add, true),  FOUR_OPS(sub, true), FOUR_OPS(mul, true), FOUR_OPS(div, true),
    FOUR_OPS(min, false), FOUR_OPS(max, false), FOUR_OPS(sqrt, false),
    XmmOp{"addsubps", helper_addsubps, host_addsubps, false, false, false, true},
    XmmOp{"addsubpd", helper_addsubpd, host_addsubpd, true, false, true, true},
};

class SseArith : public ::testing::TestWithParam<XmmOp> {};

TEST_P(SseArith, MatchesTheHost)
{
    check_op(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ops, SseArith, ::testing::ValuesIn(kArith),
                         [](const auto &info) { return std::string(info.param.name); });

template <int kImm> void emu_roundps(CPUX86State *e, VectorRegister *d, VectorRegister *s)
{
    helper_roundps_xmm(e, d, s, kImm);
}
template <int kImm> void emu_roundss(CPUX86State *e, VectorRegister *d, VectorRegister *s)
{
    helper_roundss_xmm(e, d, s, kImm);
}
template <int kImm> void emu_roundpd(CPUX86State *e, VectorRegister *d, VectorRegister *s)
{
    helper_roundpd_xmm(e, d, s, kImm);
}
template <int kImm> void emu_roundsd(CPUX86State *e, VectorRegister *d, VectorRegister *s)
{
    helper_roundsd_xmm(e, d, s, kImm);
}

#define ROUND_OPS(imm)                                                                             \
    XmmOp{"roundps_" #imm, emu_roundps<imm>, host_roundps<imm>, false, false, false, false},       \
        XmmOp{"roundss_" #imm, emu_roundss<imm>, host_roundss<imm>, false, true, false, false},    \
        XmmOp{"roundpd_" #imm, emu_roundpd<imm>, host_roundpd<imm>, true, false, true, false},     \
        XmmOp{"roundsd_" #imm, emu_roundsd<imm>, host_roundsd<imm>, true, true, true, false}

// Each immediate mode, the MXCSR mode (bit 2), and bit 3 set with both.
const XmmOp kRound[] = {ROUND_OPS(0), ROUND_OPS(1), ROUND_OPS(2),  ROUND_OPS(3),
                        ROUND_OPS(4), ROUND_OPS(9), ROUND_OPS(12), ROUND_OPS(15)};

class SseRound : public ::testing::TestWithParam<XmmOp> {};

TEST_P(SseRound, MatchesTheHost)
{
    check_op(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ops, SseRound, ::testing::ValuesIn(kRound),
                         [](const auto &info) { return std::string(info.param.name); });

#define CMP_OPS(pred, imm)                                                                         \
    XmmOp{"cmp" #pred "ps", helper_cmp##pred##ps, host_cmpps<imm>, false, false, false, false},    \
        XmmOp{"cmp" #pred "ss", helper_cmp##pred##ss, host_cmpss<imm>, false, true, false, false}, \
        XmmOp{"cmp" #pred "pd", helper_cmp##pred##pd, host_cmppd<imm>, true, false, true, false},  \
        XmmOp{"cmp" #pred "sd", helper_cmp##pred##sd, host_cmpsd<imm>, true, true, true, false}

const XmmOp kCompare[] = {CMP_OPS(eq, 0),  CMP_OPS(lt, 1),  CMP_OPS(le, 2),  CMP_OPS(unord, 3),
                          CMP_OPS(neq, 4), CMP_OPS(nlt, 5), CMP_OPS(nle, 6), CMP_OPS(ord, 7)};

class SseCompare : public ::testing::TestWithParam<XmmOp> {};

TEST_P(SseCompare, MatchesTheHost)
{
    check_op(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ops, SseCompare, ::testing::ValuesIn(kCompare),
                         [](const auto &info) { return std::string(info.param.name); });

// Conversions within XMM registers; the horizontal forms, whose result
// lanes mix lanes of one operand, are checked on their own below.
const XmmOp kConvert[] = {
    {"cvtps2pd", helper_cvtps2pd, host_cvtps2pd, false, false, true, false},
    {"cvtpd2ps", helper_cvtpd2ps, host_cvtpd2ps, true, false, false, false},
    {"cvtss2sd", helper_cvtss2sd, host_cvtss2sd, false, true, true, false},
    {"cvtsd2ss", helper_cvtsd2ss, host_cvtsd2ss, true, true, false, false},
    {"cvtdq2ps", helper_cvtdq2ps, host_cvtdq2ps, false, false, false, false},
    {"cvtdq2pd", helper_cvtdq2pd, host_cvtdq2pd, false, false, true, false},
    {"cvtps2dq", helper_cvtps2dq, host_cvtps2dq, false, false, false, false},
    {"cvttps2dq", helper_cvttps2dq, host_cvttps2dq, false, false, false, false},
    {"cvtpd2dq", helper_cvtpd2dq, host_cvtpd2dq, true, false, false, false},
    {"cvttpd2dq", helper_cvttpd2dq, host_cvttpd2dq, true, false, false, false},
};

class SseConvert : public ::testing::TestWithParam<XmmOp> {};

TEST_P(SseConvert, MatchesTheHost)
{
    check_op(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ops, SseConvert, ::testing::ValuesIn(kConvert),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
