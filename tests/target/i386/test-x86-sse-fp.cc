// The SSE floating-point helpers against the host's SSE unit: each helper
// runs on a bare CPU state, the same instruction runs natively through
// inline assembly under the same MXCSR, over tables of special values
// (zeros, denormals, the extremes, infinities, both kinds of NaN, integer
// bounds) under every rounding mode with and without DAZ and FZ.
//
// Compared: all 16 bytes of the result (and that bytes 16-63 of the slot
// keep their contents), and the library's exception flags against the
// flags the host leaves in MXCSR; the helpers' flags stay in the library's
// record and MXCSR never changes.  Where this unit differs from the
// hardware on purpose, the expectation is adjusted exactly:
// - of two NaN operands the result is the one with the larger significand
//   (a quiet one before a signalling one), made quiet, where the hardware
//   takes the first;
// - RCP and RSQRT are the correctly rounded 1/x and 1/sqrt(x), checked
//   against the host's DIVPS and SQRTPS and near the host's approximation;
// - dot products add in lane order from +0, checked against the host's
//   scalar multiply and add in that order;
// - a result flushed by FZ raises the library's output-denormal flag in
//   place of underflow and precision; ROUND's bit 3 is not looked at.
#include "util/osdep.h"

#include <cpuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fpu/softfloat.h"
#include "target/i386/cpu.h"
#include "target/i386/fpu-control.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-log-capture.h"
#include "tcg/i386/tcg-sse-fp.h"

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

// The SSE3 and SSE4.1 instructions run natively only where the host has
// them (CPUID leaf 1 ECX bits 0 and 19); SSE2 is always there.
bool host_has_sse3()
{
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE3);
}
bool host_has_sse41()
{
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSE4_1);
}

#define REQUIRE_HOST(cond)                                                                         \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            GTEST_SKIP() << "the host lacks " #cond;                                              \
        }                                                                                          \
    } while (0)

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
    0x00ffffff, 0x3f7ffffe,                         // FZ: tiny products round to normal
    0x3f7fffff, 0x7f7ffffe, 0x1f800000, 0x5f7fffff, // onto the smallest normal, past the largest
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
    UINT64_C(0x001fffffffffffff), UINT64_C(0x3feffffffffffffe),
    // Onto the smallest normal and past the largest finite value, and
    // results around 2^-895.
    UINT64_C(0x3fefffffffffffff), UINT64_C(0x7feffffffffffffe), UINT64_C(0x1ff0000000000000),
    UINT64_C(0x5fefffffffffffff), UINT64_C(0x0800000000000000), UINT64_C(0x07ffffffffffffff),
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

// The five exception flags; the library never raises the denormal-operand
// flag (0x02).
constexpr uint32_t kComparedFlags = 0x3d;

// The library's flags against the host's MXCSR flags, where they are meant
// to agree: a result flushed by FZ raises the library's output-denormal flag
// in place of underflow and precision, and ROUND's bit 3, which only
// suppresses the precision flag, is not looked at.
bool same_flags(uint8_t lib, uint32_t host, bool round_bit3)
{
    uint32_t mask = kComparedFlags;
    if (lib & float_flag_output_denormal) {
        mask &= ~uint32_t(float_flag_underflow | float_flag_inexact);
    }
    if (round_bit3) {
        mask &= ~uint32_t(float_flag_inexact);
    }
    return (lib & mask) == (host & mask);
}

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

// Runs one op over the operand vectors (by default every pair of the
// op's table) and all MXCSR settings, with the flags in preset raised
// beforehand on both sides.
void check_op(const XmmOp &op, uint8_t preset = 0,
              const std::vector<std::pair<Vec, Vec>> *given = nullptr)
{
    const auto vectors = given ? *given
                               : op.dbl ? operand_vectors(kDoubles, op.scalar)
                                        : operand_vectors(kSingles, op.scalar);
    const int res_lanes = op.res_dbl ? 2 : 4;
    int failures = 0;
    for (uint32_t mxcsr : mxcsr_values()) {
        for (auto &[d, s] : vectors) {
            // The library's flags sit where MXCSR has them.
            HostOut want = op.host(d, s, mxcsr | preset);
            load_mxcsr(mxcsr);
            sse_env.sse_float_status.exception_flags = preset;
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
                if (g != w) {
                    if (failures++ < 20) {
                        ADD_FAILURE() << op.name << " mxcsr " << hex(mxcsr) << " d "
                                      << hex(d.q[1]) << ":" << hex(d.q[0]) << " s "
                                      << hex(s.q[1]) << ":" << hex(s.q[0]) << " lane " << i
                                      << ": host " << hex(w) << ", emulator " << hex(g);
                    }
                }
            }
            const std::string_view name = op.name;
            const bool round_bit3 =
                name.starts_with("round") && (atoi(name.data() + name.find('_') + 1) & 8);
            if (!same_flags(sse_env.sse_float_status.exception_flags, want.mxcsr, round_bit3) &&
                failures++ < 20) {
                ADD_FAILURE() << op.name << " mxcsr " << hex(mxcsr) << " d " << hex(d.q[1])
                              << ":" << hex(d.q[0]) << " s " << hex(s.q[1]) << ":"
                              << hex(s.q[0]) << ": host flags " << hex(want.mxcsr & 0x3f)
                              << ", library " << hex(sse_env.sse_float_status.exception_flags);
            }
            // No helper changes MXCSR or leaves another rounding mode behind.
            EXPECT_EQ(sse_env.mxcsr, mxcsr);
            EXPECT_EQ(sse_env.sse_float_status.exception_flags & preset, preset);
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
    if (std::string_view(GetParam().name).starts_with("addsub")) {
        REQUIRE_HOST(host_has_sse3());
    }
    check_op(GetParam());
}

// The helpers take the host unit's shortcut themselves: with it switched
// off, every result byte and flag must come out the same.
TEST_P(SseArith, SoftwarePathGivesTheSameResultAndFlags)
{
    const XmmOp &op = GetParam();
    auto vectors = op.dbl ? operand_vectors(kDoubles, op.scalar)
                          : operand_vectors(kSingles, op.scalar);
    int failures = 0;
    for (uint32_t mxcsr : mxcsr_values()) {
        for (auto &[d, s] : vectors) {
            VectorRegister out[2], src = to_reg(s);
            uint8_t flags[2];
            for (int soft = 0; soft < 2; soft++) {
                load_mxcsr(mxcsr);
                out[soft] = to_reg(d);
                softfloat_host_unit_disabled = soft == 1;
                op.emu(&sse_env, &out[soft], &src);
                softfloat_host_unit_disabled = false;
                flags[soft] = sse_env.sse_float_status.exception_flags;
            }
            if ((memcmp(&out[0], &out[1], sizeof(out[0])) != 0 || flags[0] != flags[1]) &&
                failures++ < 20) {
                const Vec fast = from_reg(out[0]), soft = from_reg(out[1]);
                ADD_FAILURE() << op.name << " mxcsr " << hex(mxcsr) << " d " << hex(d.q[1])
                              << ":" << hex(d.q[0]) << " s " << hex(s.q[1]) << ":"
                              << hex(s.q[0]) << ": shortcut " << hex(fast.q[1]) << ":"
                              << hex(fast.q[0]) << " flags " << hex(flags[0]) << ", software "
                              << hex(soft.q[1]) << ":" << hex(soft.q[0]) << " flags "
                              << hex(flags[1]);
            }
        }
    }
    EXPECT_EQ(failures, 0) << op.name;
}

INSTANTIATE_TEST_SUITE_P(Ops, SseArith, ::testing::ValuesIn(kArith),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Through the translator ----
//
// ADDSS, ADDSD, SUBSS, SUBSD, MULSS and MULSD are translated to a sequence
// on the host's unit that calls the helper only for what it declines (and
// it declines everything until the inexact flag has been raised).  Here
// they run as one-instruction guest programs on the test machine (one run
// each: the flags are not visible to the guest): against the host as the
// helpers are; against the helper run with the host unit switched off (the
// software path, which is also what the translator emits then); and into
// every register from a register or memory.

constexpr uint32_t kGuestCode = 0x10000;
constexpr uint32_t kGuestData = 0x20000;

X86Machine &sse_machine()
{
    static X86Machine *m = new X86Machine(1 << 20);
    return *m;
}

struct GuestInsn {
    uint8_t prefix; // F3 ss, F2 sd, 66 pd, 0 for none (ps)
    uint8_t opcode; // 0F xx
    bool memory;    // source [esi]
    int dest;
    int src;
    bool operator==(const GuestInsn &) const = default;
};

std::vector<uint8_t> guest_program(const GuestInsn &g)
{
    const uint8_t modrm = uint8_t(g.memory ? 0x06 | g.dest << 3 : 0xc0 | g.dest << 3 | g.src);
    // The instruction, then the exit port and HLT.
    std::vector<uint8_t> code = {0x0f, g.opcode, modrm, 0xb0, 0x00, 0xe6, 0xf4, 0xf4};
    if (g.prefix) {
        code.insert(code.begin(), g.prefix);
    }
    return code;
}

// The program at kGuestCode; loading it again drops its translation.
GuestInsn guest_loaded;
bool guest_loaded_valid;

// Runs g (loading it when another program is there) on the machine's
// registers: d into dest, s into src or memory, e's MXCSR and flags; d and
// e's flags get what the guest left.
void run_guest(const GuestInsn &g, CPUX86State *e, VectorRegister *d, const VectorRegister *s)
{
    X86Machine &m = sse_machine();
    if (!guest_loaded_valid || !(guest_loaded == g)) {
        m.load(kGuestCode, guest_program(g));
        guest_loaded = g;
        guest_loaded_valid = true;
    }
    m.enter_protected(kGuestCode, 0);
    cpu_x86_update_cr4(m.env(), m.env()->cr[4] | X86_CR4_OSFXSR);
    CPUX86State *env = m.env();
    for (int r = 0; r < 8; r++) {
        memset(&env->xmm_regs[r], 0x5a + r, sizeof(env->xmm_regs[r]));
    }
    if (g.memory) {
        memcpy(m.ram() + kGuestData, s, 16);
        m.reg(R_ESI) = kGuestData;
    } else {
        env->xmm_regs[g.src] = *s;
    }
    env->xmm_regs[g.dest] = *d;
    env->mxcsr = e->mxcsr;
    cpu_x86_apply_mxcsr(env);
    env->sse_float_status.exception_flags = e->sse_float_status.exception_flags;

    const X86RunResult r = m.run();
    ASSERT_EQ(r.stop, X86Stop::Exit);
    *d = env->xmm_regs[g.dest];
    e->sse_float_status.exception_flags = env->sse_float_status.exception_flags;
    EXPECT_EQ(env->mxcsr, e->mxcsr);
    // The other registers keep their contents.
    for (int r = 0; r < 8; r++) {
        if (r == g.dest || (!g.memory && r == g.src)) {
            continue;
        }
        VectorRegister filler;
        memset(&filler, 0x5a + r, sizeof(filler));
        EXPECT_EQ(memcmp(&env->xmm_regs[r], &filler, sizeof(filler)), 0) << "xmm" << r;
    }
}

template <uint8_t kPrefix, uint8_t kOpcode, bool kMemory>
void guest_op(CPUX86State *e, VectorRegister *d, VectorRegister *s)
{
    run_guest(GuestInsn{kPrefix, kOpcode, kMemory, 0, 1}, e, d, s);
}

#define GUEST_FORMS(op, opcode)                                                                    \
    XmmOp{#op "ss", guest_op<0xf3, opcode, false>, host_##op##ss, false, true, false, true},       \
        XmmOp{#op "sd", guest_op<0xf2, opcode, false>, host_##op##sd, true, true, true, true},     \
        XmmOp{#op "ps", guest_op<0x00, opcode, false>, host_##op##ps, false, false, false, true},  \
        XmmOp{#op "pd", guest_op<0x66, opcode, false>, host_##op##pd, true, false, true, true}

const XmmOp kGuestArith[] = {GUEST_FORMS(add, 0x58), GUEST_FORMS(sub, 0x5c),
                             GUEST_FORMS(mul, 0x59)};

// The values around the inline test's bounds (a run per case is slow, so
// fewer than the helpers' tables): zeros, values near 1, the largest
// finite and the binade below it, the smallest normal (a binary64 operand
// the inline test leaves to the helper) and the values just above it,
// results of biased exponent
// 2 (the lowest kept) and 1, binary64 products around biased exponent 128
// (the lowest kept there), a denormal, an infinity and NaNs of both kinds.
const uint32_t kGuestSingles[] = {
    0x00000000, 0x80000000, f32(1.0f), f32(-1.5f), 0x3eaaaaab, 0x3f800001, 0x3f7fffff,
    0x3f000001, 0x7f7fffff, 0xff7fffff, 0x7f7ffffe, 0x7f000000, 0x00800000, 0x80800000,
    0x00800001, 0x01000000, 0x01000001, 0x00ffffff, 0x1f800000, 0x5f7fffff, 0x007fffff,
    0x7f800000, 0x7fc00000, 0x7f800001,
};
const uint64_t kGuestDoubles[] = {
    0, UINT64_C(0x8000000000000000), f64(1.0), f64(-1.5), f64(1.0 / 3.0),
    UINT64_C(0x3ff0000000000001), UINT64_C(0x3fefffffffffffff), UINT64_C(0x3fe0000000000001),
    UINT64_C(0x7fefffffffffffff), UINT64_C(0xffefffffffffffff), UINT64_C(0x7feffffffffffffe),
    UINT64_C(0x7fe0000000000000), UINT64_C(0x0010000000000000), UINT64_C(0x8010000000000000),
    UINT64_C(0x0010000000000001), UINT64_C(0x0020000000000000), UINT64_C(0x0020000000000001),
    UINT64_C(0x001fffffffffffff), UINT64_C(0x0800000000000000), UINT64_C(0x0800000000000001),
    UINT64_C(0x07ffffffffffffff), UINT64_C(0x1ff0000000000000), UINT64_C(0x5fefffffffffffff),
    UINT64_C(0x000fffffffffffff), UINT64_C(0x7ff0000000000000), UINT64_C(0x7ff8000000000000),
    UINT64_C(0x7ff0000000000001),
};

// Scalar forms: every pair of the table.  Packed forms decide for the
// whole register, so each pair goes into one lane (each lane in turn) with
// an inexact pair the inline test keeps in the others.
template <typename T, size_t N>
std::vector<std::pair<Vec, Vec>> guest_vectors_of(const T (&table)[N], bool scalar, T fill_d,
                                                  T fill_s)
{
    if (scalar) {
        return operand_vectors(table, true);
    }
    constexpr bool dbl = sizeof(T) == 8;
    const int lanes = dbl ? 2 : 4;
    std::vector<std::pair<Vec, Vec>> out;
    int at = 0;
    for (T a : table) {
        for (T b : table) {
            Vec d{}, s{};
            for (int i = 0; i < lanes; i++) {
                set_lane(d, dbl, i, i == at ? a : fill_d);
                set_lane(s, dbl, i, i == at ? b : fill_s);
            }
            out.push_back({d, s});
            at = (at + 1) % lanes;
        }
    }
    return out;
}

std::vector<std::pair<Vec, Vec>> guest_vectors(const XmmOp &op)
{
    return op.dbl ? guest_vectors_of(kGuestDoubles, op.scalar, f64(1.5), f64(1.0 / 3.0))
                  : guest_vectors_of(kGuestSingles, op.scalar, f32(1.5f), uint32_t(0x3eaaaaab));
}

class SseTranslated : public ::testing::TestWithParam<XmmOp> {};

// With inexact raised before: the case the inline sequence takes (without,
// every case is the helper's, which the helpers' own comparison covers).
TEST_P(SseTranslated, MatchesTheHostWithInexactRaised)
{
    const auto vectors = guest_vectors(GetParam());
    check_op(GetParam(), float_flag_inexact, &vectors);
}

// MXCSR and flags raised before, for the comparison with the software
// path: nearest-even with and without DAZ and FZ, masked and unmasked (the
// unit raises no SIMD exception either way), with inexact raised; no flag
// and every flag raised; the other rounding modes.
struct SoftCase {
    uint32_t mxcsr;
    uint8_t preset;
};
std::vector<SoftCase> soft_cases()
{
    std::vector<SoftCase> out;
    for (uint32_t flush : {0u, 0x40u, 0x8000u, 0x8040u}) {
        for (uint32_t masks : {0x1f80u, 0u}) {
            out.push_back({masks | flush, uint8_t(float_flag_inexact)});
        }
    }
    out.push_back({0x1f80, 0});
    out.push_back({0x1f80, 0x3f});
    for (uint32_t rc = 1; rc < 4; rc++) {
        out.push_back({0x1f80 | rc << 13, uint8_t(float_flag_inexact)});
    }
    return out;
}

TEST_P(SseTranslated, InlineGivesTheSoftwarePathsResultAndFlags)
{
    const XmmOp &op = GetParam();
    const auto vectors = guest_vectors(op);
    // The helper of the same name.
    const XmmOp *helper = std::find_if(std::begin(kArith), std::end(kArith), [&](const XmmOp &h) {
        return std::string_view(h.name) == op.name;
    });
    ASSERT_NE(helper, std::end(kArith)) << op.name;
    int failures = 0;
    for (const auto &[mxcsr, preset] : soft_cases()) {
        for (auto &[d, s] : vectors) {
            VectorRegister out[2], src = to_reg(s);
            uint8_t flags[2];
            for (int soft = 0; soft < 2; soft++) {
                load_mxcsr(mxcsr);
                sse_env.sse_float_status.exception_flags = preset;
                out[soft] = to_reg(d);
                softfloat_host_unit_disabled = soft == 1;
                (soft ? helper->emu : op.emu)(&sse_env, &out[soft], &src);
                softfloat_host_unit_disabled = false;
                flags[soft] = sse_env.sse_float_status.exception_flags;
            }
            if ((memcmp(&out[0], &out[1], sizeof(out[0])) != 0 || flags[0] != flags[1]) &&
                failures++ < 20) {
                const Vec fast = from_reg(out[0]), soft = from_reg(out[1]);
                ADD_FAILURE() << op.name << " mxcsr " << hex(mxcsr) << " preset "
                              << hex(preset) << " d " << hex(d.q[0]) << " s " << hex(s.q[0])
                              << ": inline " << hex(fast.q[1]) << ":" << hex(fast.q[0])
                              << " flags " << hex(flags[0]) << ", software "
                              << hex(soft.q[1]) << ":" << hex(soft.q[0]) << " flags "
                              << hex(flags[1]);
            }
        }
    }
    EXPECT_EQ(failures, 0) << op.name;
}

INSTANTIATE_TEST_SUITE_P(Ops, SseTranslated, ::testing::ValuesIn(kGuestArith),
                         [](const auto &info) { return std::string(info.param.name); });

// Every destination and source register, the two the same included, with a
// register and a memory source: the result lands in the destination alone,
// as the helper computes it.
TEST(SseTranslatedRegisters, EveryDestinationAndSource)
{
    struct Row {
        uint8_t prefix, opcode;
        Emu helper;
    };
    const Row rows[] = {
        {0xf3, 0x58, helper_addss}, {0xf2, 0x58, helper_addsd}, {0x00, 0x58, helper_addps},
        {0x66, 0x58, helper_addpd}, {0xf3, 0x5c, helper_subss}, {0xf2, 0x5c, helper_subsd},
        {0x00, 0x5c, helper_subps}, {0x66, 0x5c, helper_subpd}, {0xf3, 0x59, helper_mulss},
        {0xf2, 0x59, helper_mulsd}, {0x00, 0x59, helper_mulps}, {0x66, 0x59, helper_mulpd}};
    // Normal values in every lane of both formats: 1.5+ as a double, 2+ as
    // singles; a third in both.
    Vec d{}, s{};
    d.q[0] = d.q[1] = UINT64_C(0x3ff8000140000001);
    s.q[0] = s.q[1] = UINT64_C(0x3fd555553eaaaaab);
    for (const Row &row : rows) {
        for (bool memory : {false, true}) {
            for (int dest = 0; dest < 8; dest++) {
                for (int src = 0; src < (memory ? 1 : 8); src++) {
                    const GuestInsn g{row.prefix, row.opcode, memory, dest, src};
                    load_mxcsr(0x1f80);
                    sse_env.sse_float_status.exception_flags = float_flag_inexact;
                    VectorRegister want = to_reg(d), got = to_reg(d), in = to_reg(s);
                    // The same register on both sides reads the destination.
                    VectorRegister helper_src = !memory && src == dest ? want : in;
                    row.helper(&sse_env, &want, &helper_src);
                    const uint8_t want_flags = sse_env.sse_float_status.exception_flags;
                    sse_env.sse_float_status.exception_flags = float_flag_inexact;
                    VectorRegister guest_src = !memory && src == dest ? got : in;
                    run_guest(g, &sse_env, &got, &guest_src);
                    EXPECT_EQ(memcmp(&want, &got, sizeof(want)), 0)
                        << hex(row.prefix) << " " << hex(row.opcode) << " xmm" << dest
                        << (memory ? ", [esi]" : ", xmm" + std::to_string(src));
                    EXPECT_EQ(sse_env.sse_float_status.exception_flags, want_flags);
                }
            }
        }
    }
}

// Asked first thing in a process, before anything was translated, the
// query answers what the host has (the compiler's own probe checks AVX and
// that the OS saves its state).
TEST(SseHostUnit, TheFirstQueryAnswersForTheHost)
{
    const bool avx = __builtin_cpu_supports("avx");
    EXPECT_EQ(tcg_sse_fp_supported(), avx);
}

// Add, subtract and multiply become the inline op where the host has it,
// and only while the host unit is switched on; divide stays a helper call.
TEST(SseTranslatedRegisters, ArithmeticIsTranslatedInline)
{
    if (!tcg_sse_fp_supported()) {
        GTEST_SKIP() << "the host lacks AVX";
    }
    struct Row {
        GuestInsn insn;
        bool disabled;
        bool inline_op;
    };
    const Row rows[] = {
        {{0xf3, 0x58, false, 2, 3}, false, true}, {{0xf2, 0x59, true, 4, 0}, false, true},
        {{0xf3, 0x5c, false, 7, 7}, false, true}, {{0x66, 0x58, false, 2, 3}, false, true},
        {{0x00, 0x59, true, 5, 0}, false, true},  {{0xf3, 0x58, false, 2, 3}, true, false},
        {{0x00, 0x58, false, 2, 3}, true, false}, {{0xf3, 0x5e, false, 2, 3}, false, false},
        {{0x00, 0x5e, false, 2, 3}, false, false},
    };
    for (const Row &row : rows) {
        // A fresh translation under the row's switch.
        guest_loaded_valid = false;
        X86LogCapture log(CPU_LOG_TB_OP);
        load_mxcsr(0x1f80);
        VectorRegister d = to_reg(Vec{}), s = to_reg(Vec{});
        softfloat_host_unit_disabled = row.disabled;
        run_guest(row.insn, &sse_env, &d, &s);
        softfloat_host_unit_disabled = false;
        const std::string ops = log.text();
        ASSERT_NE(ops.find("----"), std::string::npos) << "no translation";
        EXPECT_EQ(ops.find("x86_sse_fp") != std::string::npos, row.inline_op)
            << hex(row.insn.prefix) << " " << hex(row.insn.opcode)
            << (row.disabled ? " with the host unit off" : "");
    }
}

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
    REQUIRE_HOST(host_has_sse41());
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

// ---- Horizontal forms ----
//
// Their lanes combine two lanes of one operand, so the two-NaN rule is
// applied to those pairs; and they rewrite the whole slot, bytes 16-63
// becoming zero.

struct HorizontalOp {
    const char *name;
    Emu emu;
    Host host;
    bool dbl;
};

void PrintTo(const HorizontalOp &op, std::ostream *os)
{
    *os << op.name;
}

class SseHorizontal : public ::testing::TestWithParam<HorizontalOp> {};

TEST_P(SseHorizontal, MatchesTheHost)
{
    REQUIRE_HOST(host_has_sse3());
    const HorizontalOp &op = GetParam();
    auto vectors = op.dbl ? operand_vectors(kDoubles, false) : operand_vectors(kSingles, false);
    const int lanes = op.dbl ? 2 : 4;
    int failures = 0;
    for (uint32_t mxcsr : mxcsr_values()) {
        for (auto &[d, s] : vectors) {
            HostOut want = op.host(d, s, mxcsr);
            load_mxcsr(mxcsr);
            VectorRegister rd = to_reg(d), rs = to_reg(s);
            op.emu(&sse_env, &rd, &rs);
            Vec got = from_reg(rd);
            for (int i = 0; i < lanes; i++) {
                // Lane i of the result: lanes 2i' and 2i'+1 of d (first half)
                // or of s (second half).
                const Vec &src = i < lanes / 2 ? d : s;
                const int j = 2 * (i % (lanes / 2));
                const uint64_t a = lane(src, op.dbl, j), b = lane(src, op.dbl, j + 1);
                uint64_t w = lane(want.v, op.dbl, i), g = lane(got, op.dbl, i);
                if (is_nan(a, op.dbl) && is_nan(b, op.dbl)) {
                    w = chosen_nan(a, b, op.dbl);
                }
                if (g != w && failures++ < 20) {
                    ADD_FAILURE() << op.name << " mxcsr " << hex(mxcsr) << " lane " << i
                                  << " of " << hex(a) << ", " << hex(b) << ": host " << hex(w)
                                  << ", emulator " << hex(g);
                }
            }
            EXPECT_TRUE(same_flags(sse_env.sse_float_status.exception_flags, want.mxcsr, false))
                << op.name << " " << hex(sse_env.sse_float_status.exception_flags) << " host "
                << hex(want.mxcsr);
            for (int b = 16; b < 64; b++) {
                ASSERT_EQ(rd.b[b], 0) << op.name << " byte " << b;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

const HorizontalOp kHorizontal[] = {
    {"haddps", helper_haddps, host_haddps, false},
    {"haddpd", helper_haddpd, host_haddpd, true},
    {"hsubps", helper_hsubps, host_hsubps, false},
    {"hsubpd", helper_hsubpd, host_hsubpd, true},
};

INSTANTIATE_TEST_SUITE_P(Ops, SseHorizontal, ::testing::ValuesIn(kHorizontal),
                         [](const auto &info) { return std::string(info.param.name); });

// The horizontal forms read both operands before writing: the same
// register on both sides.
TEST(SseHorizontalAliased, SameRegisterOnBothSides)
{
    load_mxcsr(0x1f80);
    VectorRegister r{};
    r.s[0] = f32(1.0f);
    r.s[1] = f32(2.0f);
    r.s[2] = f32(3.0f);
    r.s[3] = f32(4.0f);
    helper_haddps(&sse_env, &r, &r);
    EXPECT_EQ(r.s[0], f32(3.0f));
    EXPECT_EQ(r.s[1], f32(7.0f));
    EXPECT_EQ(r.s[2], f32(3.0f));
    EXPECT_EQ(r.s[3], f32(7.0f));
}

// ---- Conversions to and from general and MMX registers ----

struct ToGprOp {
    const char *name;
    int32_t (*emu)(CPUX86State *, VectorRegister *);
    uint32_t (*host)(const Vec &, uint32_t, uint32_t *);
    bool dbl;
};

TEST(SseConvertGpr, ToIntegerMatchesTheHost)
{
    const ToGprOp ops[] = {
        {"cvtss2si", helper_cvtss2si, host_cvtss2si, false},
        {"cvttss2si", helper_cvttss2si, host_cvttss2si, false},
        {"cvtsd2si", helper_cvtsd2si, host_cvtsd2si, true},
        {"cvttsd2si", helper_cvttsd2si, host_cvttsd2si, true},
    };
    for (const ToGprOp &op : ops) {
        for (uint32_t mxcsr : mxcsr_values()) {
            const size_t n = op.dbl ? std::size(kDoubles) : std::size(kSingles);
            for (size_t k = 0; k < n; k++) {
                Vec s{};
                s.q[1] = UINT64_C(0x7ff0000000000001); // not read
                set_lane(s, op.dbl, 0, op.dbl ? kDoubles[k] : kSingles[k]);
                uint32_t host_flags = 0;
                const uint32_t want = op.host(s, mxcsr, &host_flags);
                load_mxcsr(mxcsr);
                VectorRegister rs = to_reg(s);
                const uint32_t got = uint32_t(op.emu(&sse_env, &rs));
                EXPECT_EQ(got, want) << op.name << " mxcsr " << hex(mxcsr) << " of "
                                     << hex(s.q[0]);
                EXPECT_TRUE(same_flags(sse_env.sse_float_status.exception_flags, host_flags, false))
                    << op.name << " of " << hex(s.q[0]);
            }
        }
    }
}

const uint32_t kIntegers[] = {0,          1,          0xffffffff, 0x7fffffff, 0x80000000,
                              0x80000001, 0x01000001, 0xfeffffff, 0x00ffffff, 0x12345678,
                              0x7fffffc0, 0x7fffff80, 0xc0000001, 16777217,   3};

TEST(SseConvertGpr, FromIntegerMatchesTheHost)
{
    struct Op {
        const char *name;
        void (*emu)(CPUX86State *, VectorRegister *, uint32_t);
        HostOut (*host)(const Vec &, uint32_t, uint32_t);
    };
    const Op ops[] = {{"cvtsi2ss", helper_cvtsi2ss, host_cvtsi2ss},
                      {"cvtsi2sd", helper_cvtsi2sd, host_cvtsi2sd}};
    for (const Op &op : ops) {
        for (uint32_t mxcsr : mxcsr_values()) {
            for (uint32_t v : kIntegers) {
                Vec d{};
                d.q[0] = d.q[1] = UINT64_C(0x1111111122222222);
                HostOut want = op.host(d, v, mxcsr);
                load_mxcsr(mxcsr);
                VectorRegister rd = to_reg(d);
                op.emu(&sse_env, &rd, v);
                Vec got = from_reg(rd);
                EXPECT_EQ(got.q[0], want.v.q[0]) << op.name << " mxcsr " << hex(mxcsr) << " of "
                                                 << hex(v);
                EXPECT_EQ(got.q[1], want.v.q[1]) << op.name;
                EXPECT_TRUE(same_flags(sse_env.sse_float_status.exception_flags, want.mxcsr, false))
                    << op.name << " of " << hex(v);
            }
        }
    }
}

TEST(SseConvertMmx, FromMmxMatchesTheHost)
{
    struct Op {
        const char *name;
        void (*emu)(CPUX86State *, VectorRegister *, MmxRegister *);
        HostOut (*host)(const Vec &, uint64_t, uint32_t);
    };
    const Op ops[] = {{"cvtpi2ps", helper_cvtpi2ps, host_cvtpi2ps},
                      {"cvtpi2pd", helper_cvtpi2pd, host_cvtpi2pd}};
    for (const Op &op : ops) {
        for (uint32_t mxcsr : mxcsr_values()) {
            for (uint32_t lo : kIntegers) {
                for (uint32_t hi : kIntegers) {
                    Vec d{};
                    d.q[0] = d.q[1] = UINT64_C(0x1111111122222222);
                    MmxRegister m;
                    m.l[0] = lo;
                    m.l[1] = hi;
                    HostOut want = op.host(d, m.q, mxcsr);
                    load_mxcsr(mxcsr);
                    VectorRegister rd = to_reg(d);
                    op.emu(&sse_env, &rd, &m);
                    Vec got = from_reg(rd);
                    ASSERT_EQ(got.q[0], want.v.q[0]) << op.name << " of " << hex(m.q);
                    ASSERT_EQ(got.q[1], want.v.q[1]) << op.name << " of " << hex(m.q);
                    ASSERT_TRUE(
                        same_flags(sse_env.sse_float_status.exception_flags, want.mxcsr, false))
                        << op.name << " of " << hex(m.q);
                }
            }
        }
    }
}

TEST(SseConvertMmx, ToMmxMatchesTheHost)
{
    struct Op {
        const char *name;
        void (*emu)(CPUX86State *, MmxRegister *, VectorRegister *);
        uint64_t (*host)(const Vec &, uint32_t, uint32_t *);
        bool dbl;
    };
    const Op ops[] = {{"cvtps2pi", helper_cvtps2pi, host_cvtps2pi, false},
                      {"cvttps2pi", helper_cvttps2pi, host_cvttps2pi, false},
                      {"cvtpd2pi", helper_cvtpd2pi, host_cvtpd2pi, true},
                      {"cvttpd2pi", helper_cvttpd2pi, host_cvttpd2pi, true}};
    for (const Op &op : ops) {
        auto vectors = op.dbl ? operand_vectors(kDoubles, false) : operand_vectors(kSingles, false);
        for (uint32_t mxcsr : mxcsr_values()) {
            for (auto &[d, s] : vectors) {
                uint32_t host_flags = 0;
                const uint64_t want = op.host(s, mxcsr, &host_flags);
                load_mxcsr(mxcsr);
                VectorRegister rs = to_reg(s);
                MmxRegister m;
                m.q = UINT64_C(0x5555555555555555);
                op.emu(&sse_env, &m, &rs);
                ASSERT_EQ(m.q, want) << op.name << " mxcsr " << hex(mxcsr) << " of "
                                     << hex(s.q[1]) << ":" << hex(s.q[0]);
                ASSERT_TRUE(same_flags(sse_env.sse_float_status.exception_flags, host_flags, false))
                    << op.name;
            }
        }
    }
}

// ---- Scalar compares into EFLAGS ----

TEST(SseComi, MatchesTheHost)
{
    struct Op {
        const char *name;
        Emu emu;
        uint32_t (*host)(const Vec &, const Vec &, uint32_t, uint32_t *);
        bool dbl;
    };
    const Op ops[] = {{"ucomiss", helper_ucomiss, host_ucomiss, false},
                      {"comiss", helper_comiss, host_comiss, false},
                      {"ucomisd", helper_ucomisd, host_ucomisd, true},
                      {"comisd", helper_comisd, host_comisd, true}};
    for (const Op &op : ops) {
        auto vectors = op.dbl ? operand_vectors(kDoubles, true) : operand_vectors(kSingles, true);
        for (uint32_t mxcsr : {0x1f80u, 0x1fc0u}) {
            for (auto &[d, s] : vectors) {
                uint32_t host_flags = 0;
                const uint32_t want = op.host(d, s, mxcsr, &host_flags);
                load_mxcsr(mxcsr);
                VectorRegister rd = to_reg(d), rs = to_reg(s);
                sse_env.cc_src = 0xdead;
                op.emu(&sse_env, &rd, &rs);
                ASSERT_EQ(sse_env.cc_src, want) << op.name << " mxcsr " << hex(mxcsr) << " "
                                                << hex(d.q[0]) << " " << hex(s.q[0]);
                ASSERT_TRUE(same_flags(sse_env.sse_float_status.exception_flags, host_flags, false))
                    << op.name << " " << hex(d.q[0]) << " " << hex(s.q[0]);
                const VectorRegister before = to_reg(d);
                ASSERT_EQ(memcmp(&rd, &before, sizeof(rd)), 0) << op.name;
            }
        }
    }
}

// ---- Reciprocals ----
//
// Correctly rounded: RCP is the host's 1.0 / x and RSQRT its
// 1.0 / sqrt(x), both by DIVPS (and SQRTPS) under the same MXCSR; and for
// normal operands and results, within the hardware approximation's
// 1.5 * 2^-12 relative error of the host's RCPPS and RSQRTPS.

HOST_XMM(host_divps_again, "divps")

TEST(SseReciprocal, CorrectlyRoundedAndNearTheHostApproximation)
{
    const Vec ones = {{f32(1.0f), f32(1.0f), f32(1.0f), f32(1.0f)}};
    auto vectors = operand_vectors(kSingles, false);
    for (uint32_t mxcsr : mxcsr_values()) {
        for (auto &[d, s] : vectors) {
            const Vec want_rcp = host_divps_again(ones, s, mxcsr).v;
            const Vec want_rsqrt = host_divps_again(ones, host_sqrtps(d, s, mxcsr).v, mxcsr).v;
            const Vec approx_rcp = host_rcpps(d, s, mxcsr).v;
            const Vec approx_rsqrt = host_rsqrtps(d, s, mxcsr).v;

            load_mxcsr(mxcsr);
            VectorRegister r1 = to_reg(d), r2 = to_reg(d), rs = to_reg(s);
            helper_rcpps(&sse_env, &r1, &rs);
            helper_rsqrtps(&sse_env, &r2, &rs);
            const Vec got_rcp = from_reg(r1), got_rsqrt = from_reg(r2);
            for (int i = 0; i < 4; i++) {
                ASSERT_EQ(got_rcp.l[i], want_rcp.l[i])
                    << "rcpps of " << hex(s.l[i]) << " mxcsr " << hex(mxcsr) << ": "
                    << hex(got_rcp.l[i]) << " want " << hex(want_rcp.l[i]);
                ASSERT_EQ(got_rsqrt.l[i], want_rsqrt.l[i])
                    << "rsqrtps of " << hex(s.l[i]) << " mxcsr " << hex(mxcsr);
                const auto normal = [](uint32_t v) {
                    return ((v >> 23) & 0xff) != 0 && ((v >> 23) & 0xff) != 0xff;
                };
                const std::pair<uint32_t, uint32_t> pairs[] = {
                    {got_rcp.l[i], approx_rcp.l[i]}, {got_rsqrt.l[i], approx_rsqrt.l[i]}};
                for (auto [exact, approx] : pairs) {
                    if (normal(s.l[i]) && normal(exact) && normal(approx)) {
                        const double e = std::bit_cast<float>(exact);
                        const double a = std::bit_cast<float>(approx);
                        EXPECT_LE(std::fabs(a - e), 1.5 * std::ldexp(std::fabs(e), -12))
                            << hex(s.l[i]);
                    }
                }
            }
        }
    }
}

TEST(SseReciprocal, ScalarFormsKeepTheUpperLanes)
{
    load_mxcsr(0x1f80);
    VectorRegister d = to_reg(Vec{{1, 2, 3, 4}});
    VectorRegister s = to_reg(Vec{{f32(4.0f), f32(0.0f), 0, 0}});
    helper_rcpss(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], f32(0.25f));
    EXPECT_EQ(d.l[1], 2u);
    EXPECT_EQ(d.l[3], 4u);
    EXPECT_EQ(sse_env.sse_float_status.exception_flags, 0);
    s.s[0] = 0; // +0: +inf with divide-by-zero
    helper_rcpss(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], 0x7f800000u);
    EXPECT_TRUE(sse_env.sse_float_status.exception_flags & float_flag_divbyzero);
    s.s[0] = f32(16.0f);
    helper_rsqrtss(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], f32(0.25f));
    s.s[0] = f32(-4.0f); // the default NaN with invalid
    sse_env.sse_float_status.exception_flags = 0;
    helper_rsqrtss(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], 0xffc00000u);
    EXPECT_EQ(sse_env.sse_float_status.exception_flags & float_flag_invalid, float_flag_invalid);
    EXPECT_EQ(d.l[2], 3u);
}

// ---- Dot products ----

template <int kImm> void emu_dpps(CPUX86State *e, VectorRegister *d, VectorRegister *s)
{
    helper_dpps_xmm(e, d, s, kImm);
}
template <int kImm> void emu_dppd(CPUX86State *e, VectorRegister *d, VectorRegister *s)
{
    helper_dppd_xmm(e, d, s, kImm);
}

// Operands whose products and sums are exact, with no zero sum, so the
// order of the additions cannot show: the host's DPPS is the oracle as is.
TEST(SseDotProduct, ExactSumsMatchTheHost)
{
    REQUIRE_HOST(host_has_sse41());
    const Vec d = {{f32(1.5f), f32(-2.0f), f32(3.0f), f32(0.25f)}};
    const Vec s = {{f32(2.0f), f32(5.0f), f32(-0.5f), f32(8.0f)}};
    Vec dd{}, sd{};
    dd.q[0] = f64(1.5);
    dd.q[1] = f64(-3.0);
    sd.q[0] = f64(4.0);
    sd.q[1] = f64(0.5);
    struct Case {
        const char *name;
        Emu emu;
        Host host;
        bool dbl;
    };
    const Case cases[] = {
        {"dpps f1", emu_dpps<0xf1>, host_dpps<0xf1>, false},
        {"dpps ff", emu_dpps<0xff>, host_dpps<0xff>, false},
        {"dpps 3c", emu_dpps<0x3c>, host_dpps<0x3c>, false},
        {"dpps 96", emu_dpps<0x96>, host_dpps<0x96>, false},
        {"dpps 1f", emu_dpps<0x1f>, host_dpps<0x1f>, false},
        {"dppd 31", emu_dppd<0x31>, host_dppd<0x31>, true},
        {"dppd 22", emu_dppd<0x22>, host_dppd<0x22>, true},
        {"dppd 13", emu_dppd<0x13>, host_dppd<0x13>, true},
        {"dppd 33", emu_dppd<0x33>, host_dppd<0x33>, true},
    };
    for (const Case &c : cases) {
        const Vec &a = c.dbl ? dd : d, &b = c.dbl ? sd : s;
        for (uint32_t mxcsr : mxcsr_values()) {
            HostOut want = c.host(a, b, mxcsr);
            load_mxcsr(mxcsr);
            VectorRegister ra = to_reg(a), rb = to_reg(b);
            c.emu(&sse_env, &ra, &rb);
            Vec got = from_reg(ra);
            EXPECT_EQ(got.q[0], want.v.q[0]) << c.name << " mxcsr " << hex(mxcsr);
            EXPECT_EQ(got.q[1], want.v.q[1]) << c.name << " mxcsr " << hex(mxcsr);
        }
    }
}

HOST_XMM(host_mulss_again, "mulss")
HOST_XMM(host_addss_again, "addss")

// Where the order shows: the sum is formed from +0 in lane order, each step
// rounded, as the host's MULSS and ADDSS give it, not the hardware's
// pairwise sum.
TEST(SseDotProduct, SumsInLaneOrder)
{
    REQUIRE_HOST(host_has_sse41());
    const Vec d = {{f32(1e8f), f32(1.0f), f32(-1e8f), f32(1.0f)}};
    const Vec s = {{f32(1.0f), f32(3.0f), f32(1.0f), f32(3.0f)}};
    for (uint32_t mxcsr : mxcsr_values()) {
        Vec r{};
        for (int i = 0; i < 4; i++) {
            Vec pa{}, pb{};
            pa.l[0] = d.l[i];
            pb.l[0] = s.l[i];
            Vec p = host_mulss_again(pa, pb, mxcsr).v;
            r = host_addss_again(r, p, mxcsr).v;
        }
        load_mxcsr(mxcsr);
        VectorRegister rd = to_reg(d), rs = to_reg(s);
        helper_dpps_xmm(&sse_env, &rd, &rs, 0xf5);
        EXPECT_EQ(rd.l[0], r.l[0]) << hex(mxcsr);
        EXPECT_EQ(rd.l[1], 0u);
        EXPECT_EQ(rd.l[2], r.l[0]);
        EXPECT_EQ(rd.l[3], 0u);
    }
    // In lane order only the first 3 is lost (1e8 + 3 rounds to 1e8), the
    // last one added to the cancelled sum; pairwise both are lost.
    load_mxcsr(0x1f80);
    VectorRegister rd = to_reg(d), rs = to_reg(s);
    helper_dpps_xmm(&sse_env, &rd, &rs, 0xf1);
    EXPECT_EQ(rd.s[0], f32(3.0f));
    EXPECT_EQ(host_dpps<0xf1>(d, s, 0x1f80).v.l[0], f32(0.0f));

    // A sum of negative zero products starts from +0 and stays +0.
    const Vec nz = {{0x80000000, 0x80000000, 0, 0}};
    const Vec one = {{f32(1.0f), f32(1.0f), 0, 0}};
    rd = to_reg(nz);
    rs = to_reg(one);
    helper_dpps_xmm(&sse_env, &rd, &rs, 0x31);
    EXPECT_EQ(rd.l[0], 0u);
}

// ---- The cases named by the instruction set's rules ----

TEST(SseEdges, MinimumReturnsTheSource)
{
    load_mxcsr(0x1f80);
    VectorRegister d = to_reg(Vec{{0x7fc00000, 7, 8, 9}}), s = to_reg(Vec{{f32(2.0f), 0, 0, 0}});
    helper_minss(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], f32(2.0f));
    EXPECT_EQ(d.l[1], 7u);
    EXPECT_TRUE(sse_env.sse_float_status.exception_flags & float_flag_invalid);
    d.s[0] = f32(1.0f);
    s.s[0] = 0x7f800001; // a signalling NaN source comes back unchanged
    helper_minss(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], 0x7f800001u);
    d = to_reg(Vec{{0, 0x80000000, 0, 0x80000000}});
    s = to_reg(Vec{{0x80000000, 0, 0x80000000, 0}});
    helper_minps(&sse_env, &d, &s);
    EXPECT_EQ(from_reg(d).q[0], from_reg(s).q[0]);
    EXPECT_EQ(from_reg(d).q[1], from_reg(s).q[1]);
}

TEST(SseEdges, RoundWithBitThreeUsesTheImmediateModeOnce)
{
    load_mxcsr(0x1f80 | 2 << 13); // MXCSR: up
    VectorRegister d = to_reg(Vec{{0, 5, 6, 7}}), s = to_reg(Vec{{f32(1.5f), 0, 0, 0}});
    helper_roundss_xmm(&sse_env, &d, &s, 0x09);
    EXPECT_EQ(d.s[0], f32(1.0f));
    EXPECT_EQ(d.l[1], 5u);
    EXPECT_EQ(sse_env.sse_float_status.rounding_mode, float_round_up);
    helper_roundss_xmm(&sse_env, &d, &s, 0x04);
    EXPECT_EQ(d.s[0], f32(2.0f));
}

TEST(SseEdges, ConversionsToIntegerGiveTheIndefinite)
{
    load_mxcsr(0x1f80);
    const uint32_t indefinite[] = {f32(3.9e9f), 0xff800000, 0x7fc00000, 0xffc00000,
                                   f32(-2147483904.0f)};
    for (uint32_t v : indefinite) {
        sse_env.sse_float_status.exception_flags = 0;
        VectorRegister s = to_reg(Vec{{v, 0, 0, 0}});
        EXPECT_EQ(uint32_t(helper_cvttss2si(&sse_env, &s)), 0x80000000u) << hex(v);
        EXPECT_EQ(sse_env.sse_float_status.exception_flags, float_flag_invalid) << hex(v);
    }
    sse_env.sse_float_status.exception_flags = 0;
    VectorRegister s = to_reg(Vec{{f32(-2147483648.0f), 0, 0, 0}});
    EXPECT_EQ(uint32_t(helper_cvttss2si(&sse_env, &s)), 0x80000000u);
    EXPECT_EQ(sse_env.sse_float_status.exception_flags, 0);
    // Earlier flags are kept across a conversion.
    sse_env.sse_float_status.exception_flags = float_flag_divbyzero;
    s.s[0] = f32(1.5f);
    EXPECT_EQ(helper_cvtss2si(&sse_env, &s), 2);
    EXPECT_EQ(sse_env.sse_float_status.exception_flags, float_flag_divbyzero | float_flag_inexact);
}

TEST(SseEdges, NarrowingClearsTheHighQuadScalarKeepsIt)
{
    load_mxcsr(0x1f80);
    Vec src{};
    src.q[0] = f64(1.0);
    src.q[1] = f64(-2.0);
    VectorRegister d = to_reg(Vec{{1, 2, 3, 4}}), s = to_reg(src);
    helper_cvtpd2ps(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], f32(1.0f));
    EXPECT_EQ(d.s[1], f32(-2.0f));
    EXPECT_EQ(d.q[1], 0u);
    d = to_reg(Vec{{1, 2, 3, 4}});
    helper_cvtsd2ss(&sse_env, &d, &s);
    EXPECT_EQ(d.s[0], f32(1.0f));
    EXPECT_EQ(d.l[1], 2u);
    EXPECT_EQ(d.l[2], 3u);
    EXPECT_EQ(d.l[3], 4u);
    // Widening with the same register on both sides reads both singles first.
    VectorRegister r = to_reg(Vec{{f32(1.0f), f32(2.0f), 0, 0}});
    helper_cvtps2pd(&sse_env, &r, &r);
    EXPECT_EQ(r.d[0], f64(1.0));
    EXPECT_EQ(r.d[1], f64(2.0));
}

// FZ judges a result tiny after rounding, as the hardware does: a product
// below the smallest normal that rounds up to it stands, with precision
// raised and no underflow; one that stays below it is flushed.
TEST(SseEdges, FlushToZeroJudgesAfterRounding)
{
    struct Case {
        uint32_t a, b, mxcsr, want;
    };
    const Case cases[] = {
        {0x007fffff, 0x3f800001, 0x9f80, 0x00800000}, // nearest
        {0x00800001, 0x3f7ffffe, 0x9f80, 0x00800000},
        {0x807fffff, 0x3f800001, 0xbf80, 0x80800000}, // down
        {0x007fffff, 0x3f800001, 0xdf80, 0x00800000}, // up
        {0x007fffff, 0x3f7fffff, 0x9f80, 0x00000000}, // stays tiny
        {0x007fffff, 0x3f800001, 0xff80, 0x00000000}, // toward zero
    };
    for (const Case &c : cases) {
        const Vec d = {{c.a, 0, 0, 0}}, s = {{c.b, 0, 0, 0}};
        const HostOut want = host_mulss(d, s, c.mxcsr);
        ASSERT_EQ(want.v.l[0], c.want) << hex(c.a) << " * " << hex(c.b);
        load_mxcsr(c.mxcsr);
        VectorRegister rd = to_reg(d), rs = to_reg(s);
        helper_mulss(&sse_env, &rd, &rs);
        EXPECT_EQ(rd.l[0], c.want) << hex(c.a) << " * " << hex(c.b) << " mxcsr " << hex(c.mxcsr);
        EXPECT_TRUE(same_flags(sse_env.sse_float_status.exception_flags, want.mxcsr, false))
            << hex(c.a) << " * " << hex(c.b) << " mxcsr " << hex(c.mxcsr) << ": host "
            << hex(want.mxcsr & 0x3f) << ", library "
            << hex(sse_env.sse_float_status.exception_flags);
    }
}

// Two NaN operands: the larger significand wins (the hardware takes the
// first operand); a quiet one wins over a signalling one.
TEST(SseEdges, TwoNanOperands)
{
    load_mxcsr(0x1f80);
    const Vec d = {{0x7fc00001, 0x7f800001, 0xffc00005, 0x7fc00000}};
    const Vec s = {{0x7fc00002, 0x7fc00000, 0x7fc00005, 0x7f812345}};
    VectorRegister rd = to_reg(d), rs = to_reg(s);
    helper_addps(&sse_env, &rd, &rs);
    EXPECT_EQ(rd.l[0], 0x7fc00002u);
    EXPECT_EQ(rd.l[1], 0x7fc00000u);
    EXPECT_EQ(rd.l[2], 0x7fc00005u); // equal significands: the positive one
    EXPECT_EQ(rd.l[3], 0x7fc00000u);
    EXPECT_EQ(host_addps(d, s, 0x1f80).v.l[0], 0x7fc00001u);
}

} // namespace
