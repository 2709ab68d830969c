// The MMX and SSE integer helpers on a bare CPU state against the host's
// own instructions (intrinsics), each row skipped when the host lacks its
// extension.  Operands: the lane extremes (0, 1, 0x7f, 0x80, 0xff and the
// wider bounds), small shift counts and counts past the lane width, and
// random values; every binary row also runs with one register as both
// operands.  XMM rows check bytes 16-63 of the slot: cleared by the
// helpers that build the whole register, untouched by the others.
#include "util/osdep.h"

#include <setjmp.h>

#include <gtest/gtest.h>
#include <x86intrin.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-v128.h"

namespace {

// The helper tables and the single-instruction tests share this one CPU state, and no test resets
// it. The tests themselves write two fields: xmm_regs[0], which carries the blend mask, and
// cc_src, which is preset before PTEST. The masked store tests use the state inside their own
// X86Machine instead.
CPUX86State env;

// The value is padded to sixteen digits, so 1 prints as 0000000000000001 and lanes line up between
// the host and helper values of a message. Sixteen digits and the terminator take 17 of the 20
// bytes.
std::string hex64(uint64_t v)
{
    char s[20];
    snprintf(s, sizeof(s), "%016llx", static_cast<unsigned long long>(v));
    return s;
}

// What a helper is expected to do with bytes 16-63 of its destination slot. Kept is checked
// against the fill pattern kUpperFill, so it holds only for registers that went in with that
// pattern, as those built by to_reg do.
enum class Upper { Kept, Cleared };

bool upper_is(const VectorRegister &r, Upper u)
{
    // The two expectations can be told apart only while kUpperFill is not zero. Bytes 0-15 are
    // left out here because the callers compare them with the host result.
    const uint8_t want = u == Upper::Kept ? kUpperFill : 0;
    for (int i = 16; i < 64; i++) {
        if (r.b[i] != want) {
            return false;
        }
    }
    return true;
}

// Maps the extension name of a table row to a CPU check. The builtin takes a string literal, so
// the name is compared branch by branch instead of being passed on. A name without a branch gives
// false, and its rows are then skipped silently, so an extension new to the tables needs a branch
// here too.
bool host_has(const char *feature)
{
    // Fills in the CPU data that __builtin_cpu_supports reads. Calling it again on each query does
    // no harm.
    __builtin_cpu_init();
    const std::string f = feature;
    // SSE2 is part of the x86-64 baseline, and the 64-bit MMX moves used below exist only there,
    // so no run-time check is needed.
    if (f == "sse2") {
        return true;
    }
    if (f == "ssse3") {
        return __builtin_cpu_supports("ssse3");
    }
    if (f == "sse4.1") {
        return __builtin_cpu_supports("sse4.1");
    }
    if (f == "sse4.2") {
        return __builtin_cpu_supports("sse4.2");
    }
    if (f == "sse4a") {
        return __builtin_cpu_supports("sse4a");
    }
    return false;
}

// Operand values: lane extremes in every width, shift counts, random.
std::vector<V128> operands()
{
    // The order of the list matters: 17 shift counts come first, then 13 * 13 = 169 pattern pairs,
    // then 200 random values, 386 in all. XmmHelpersMatchTheHost relies on the first 17 being
    // counts and on indexes 40 to 56 being pattern pairs.
    std::vector<V128> v;
    auto quads = [&](uint64_t lo, uint64_t hi) {
        V128 x;
        x.q[0] = lo;
        x.q[1] = hi;
        v.push_back(x);
    };
    // The counts straddle the lane widths 16, 32 and 64. The last two have a low long of 1 and 0,
    // so a helper that reads 32 bits of the count would shift by 1 or not at all, where the whole
    // quad asks for a count past any lane width.
    for (uint64_t c : {0ull, 1ull, 3ull, 7ull, 8ull, 15ull, 16ull, 17ull, 31ull, 32ull, 33ull, 63ull,
                       64ull, 65ull, 200ull, 0x100000001ull, 0x8000000000000000ull}) {
        quads(c, 0x0123456789abcdefull);
    }
    const uint64_t patterns[] = {0,
                                 ~0ull,
                                 0x8080808080808080ull,
                                 0x7f7f7f7f7f7f7f7full,
                                 0x0101010101010101ull,
                                 0x80007fff8000ffffull,
                                 0x8000800080008000ull,
                                 0x7fffffff80000000ull,
                                 0x8000000000000000ull,
                                 0x7fffffffffffffffull,
                                 0xff00ff0001807f80ull,
                                 0x0001000200030004ull,
                                 0x00ff80017f00fe02ull};
    // Both loops run over the full list, so each pattern meets each other one in both orders, and
    // itself, as low and high quad.
    for (uint64_t a : patterns) {
        for (uint64_t b : patterns) {
            quads(a, b);
        }
    }
    // The fixed seed gives the same values on each run, so a failure can be reproduced from its
    // message.
    std::mt19937_64 rng(110);
    for (int i = 0; i < 200; i++) {
        quads(rng(), rng());
    }
    return v;
}

const std::vector<V128> kOperands = operands();

// ---- The host's instructions ----

#pragma GCC push_options
#pragma GCC target("ssse3,sse4.1,sse4.2,sse4a")

// Rows: helper family, host extension, the host result from __m64 A, B.
#define MMX_ROWS(X)                                   \
    X(psrlw, "sse2", _mm_srl_pi16(A, B))              \
    X(psraw, "sse2", _mm_sra_pi16(A, B))              \
    X(psllw, "sse2", _mm_sll_pi16(A, B))              \
    X(psrld, "sse2", _mm_srl_pi32(A, B))              \
    X(psrad, "sse2", _mm_sra_pi32(A, B))              \
    X(pslld, "sse2", _mm_sll_pi32(A, B))              \
    X(psrlq, "sse2", _mm_srl_si64(A, B))              \
    X(psllq, "sse2", _mm_sll_si64(A, B))              \
    X(paddb, "sse2", _mm_add_pi8(A, B))               \
    X(paddw, "sse2", _mm_add_pi16(A, B))              \
    X(paddl, "sse2", _mm_add_pi32(A, B))              \
    X(paddq, "sse2", _mm_add_si64(A, B))              \
    X(psubb, "sse2", _mm_sub_pi8(A, B))               \
    X(psubw, "sse2", _mm_sub_pi16(A, B))              \
    X(psubl, "sse2", _mm_sub_pi32(A, B))              \
    X(psubq, "sse2", _mm_sub_si64(A, B))              \
    X(paddusb, "sse2", _mm_adds_pu8(A, B))            \
    X(paddsb, "sse2", _mm_adds_pi8(A, B))             \
    X(psubusb, "sse2", _mm_subs_pu8(A, B))            \
    X(psubsb, "sse2", _mm_subs_pi8(A, B))             \
    X(paddusw, "sse2", _mm_adds_pu16(A, B))           \
    X(paddsw, "sse2", _mm_adds_pi16(A, B))            \
    X(psubusw, "sse2", _mm_subs_pu16(A, B))           \
    X(psubsw, "sse2", _mm_subs_pi16(A, B))            \
    X(pminub, "sse2", _mm_min_pu8(A, B))              \
    X(pmaxub, "sse2", _mm_max_pu8(A, B))              \
    X(pminsw, "sse2", _mm_min_pi16(A, B))             \
    X(pmaxsw, "sse2", _mm_max_pi16(A, B))             \
    X(pand, "sse2", _mm_and_si64(A, B))               \
    X(pandn, "sse2", _mm_andnot_si64(A, B))           \
    X(por, "sse2", _mm_or_si64(A, B))                 \
    X(pxor, "sse2", _mm_xor_si64(A, B))               \
    X(pcmpgtb, "sse2", _mm_cmpgt_pi8(A, B))           \
    X(pcmpgtw, "sse2", _mm_cmpgt_pi16(A, B))          \
    X(pcmpgtl, "sse2", _mm_cmpgt_pi32(A, B))          \
    X(pcmpeqb, "sse2", _mm_cmpeq_pi8(A, B))           \
    X(pcmpeqw, "sse2", _mm_cmpeq_pi16(A, B))          \
    X(pcmpeql, "sse2", _mm_cmpeq_pi32(A, B))          \
    X(pmullw, "sse2", _mm_mullo_pi16(A, B))           \
    X(pmulhuw, "sse2", _mm_mulhi_pu16(A, B))          \
    X(pmulhw, "sse2", _mm_mulhi_pi16(A, B))           \
    X(pavgb, "sse2", _mm_avg_pu8(A, B))               \
    X(pavgw, "sse2", _mm_avg_pu16(A, B))              \
    X(pmuludq, "sse2", _mm_mul_su32(A, B))            \
    X(pmaddwd, "sse2", _mm_madd_pi16(A, B))           \
    X(psadbw, "sse2", _mm_sad_pu8(A, B))              \
    X(packsswb, "sse2", _mm_packs_pi16(A, B))         \
    X(packuswb, "sse2", _mm_packs_pu16(A, B))         \
    X(packssdw, "sse2", _mm_packs_pi32(A, B))         \
    X(punpcklbw, "sse2", _mm_unpacklo_pi8(A, B))      \
    X(punpcklwd, "sse2", _mm_unpacklo_pi16(A, B))     \
    X(punpckldq, "sse2", _mm_unpacklo_pi32(A, B))     \
    X(punpckhbw, "sse2", _mm_unpackhi_pi8(A, B))      \
    X(punpckhwd, "sse2", _mm_unpackhi_pi16(A, B))     \
    X(punpckhdq, "sse2", _mm_unpackhi_pi32(A, B))     \
    X(phaddw, "ssse3", _mm_hadd_pi16(A, B))           \
    X(phaddd, "ssse3", _mm_hadd_pi32(A, B))           \
    X(phaddsw, "ssse3", _mm_hadds_pi16(A, B))         \
    X(phsubw, "ssse3", _mm_hsub_pi16(A, B))           \
    X(phsubd, "ssse3", _mm_hsub_pi32(A, B))           \
    X(phsubsw, "ssse3", _mm_hsubs_pi16(A, B))         \
    X(pabsb, "ssse3", _mm_abs_pi8(B))                 \
    X(pabsw, "ssse3", _mm_abs_pi16(B))                \
    X(pabsd, "ssse3", _mm_abs_pi32(B))                \
    X(pmaddubsw, "ssse3", _mm_maddubs_pi16(A, B))     \
    X(pmulhrsw, "ssse3", _mm_mulhrs_pi16(A, B))       \
    X(pshufb, "ssse3", _mm_shuffle_pi8(A, B))         \
    X(psignb, "ssse3", _mm_sign_pi8(A, B))            \
    X(psignw, "ssse3", _mm_sign_pi16(A, B))           \
    X(psignd, "ssse3", _mm_sign_pi32(A, B))

// Rows: helper family, host extension, the host result from __m128i A, B,
// and what happens to bytes 16-63 of the slot.
#define XMM_ROWS(X)                                                   \
    X(psrlw, "sse2", _mm_srl_epi16(A, B), Kept)                       \
    X(psraw, "sse2", _mm_sra_epi16(A, B), Kept)                       \
    X(psllw, "sse2", _mm_sll_epi16(A, B), Kept)                       \
    X(psrld, "sse2", _mm_srl_epi32(A, B), Kept)                       \
    X(psrad, "sse2", _mm_sra_epi32(A, B), Kept)                       \
    X(pslld, "sse2", _mm_sll_epi32(A, B), Kept)                       \
    X(psrlq, "sse2", _mm_srl_epi64(A, B), Kept)                       \
    X(psllq, "sse2", _mm_sll_epi64(A, B), Kept)                       \
    X(paddb, "sse2", _mm_add_epi8(A, B), Kept)                        \
    X(paddw, "sse2", _mm_add_epi16(A, B), Kept)                       \
    X(paddl, "sse2", _mm_add_epi32(A, B), Kept)                       \
    X(paddq, "sse2", _mm_add_epi64(A, B), Kept)                       \
    X(psubb, "sse2", _mm_sub_epi8(A, B), Kept)                        \
    X(psubw, "sse2", _mm_sub_epi16(A, B), Kept)                       \
    X(psubl, "sse2", _mm_sub_epi32(A, B), Kept)                       \
    X(psubq, "sse2", _mm_sub_epi64(A, B), Kept)                       \
    X(paddusb, "sse2", _mm_adds_epu8(A, B), Kept)                     \
    X(paddsb, "sse2", _mm_adds_epi8(A, B), Kept)                      \
    X(psubusb, "sse2", _mm_subs_epu8(A, B), Kept)                     \
    X(psubsb, "sse2", _mm_subs_epi8(A, B), Kept)                      \
    X(paddusw, "sse2", _mm_adds_epu16(A, B), Kept)                    \
    X(paddsw, "sse2", _mm_adds_epi16(A, B), Kept)                     \
    X(psubusw, "sse2", _mm_subs_epu16(A, B), Kept)                    \
    X(psubsw, "sse2", _mm_subs_epi16(A, B), Kept)                     \
    X(pminub, "sse2", _mm_min_epu8(A, B), Kept)                       \
    X(pmaxub, "sse2", _mm_max_epu8(A, B), Kept)                       \
    X(pminsw, "sse2", _mm_min_epi16(A, B), Kept)                      \
    X(pmaxsw, "sse2", _mm_max_epi16(A, B), Kept)                      \
    X(pminsb, "sse4.1", _mm_min_epi8(A, B), Kept)                     \
    X(pmaxsb, "sse4.1", _mm_max_epi8(A, B), Kept)                     \
    X(pminuw, "sse4.1", _mm_min_epu16(A, B), Kept)                    \
    X(pmaxuw, "sse4.1", _mm_max_epu16(A, B), Kept)                    \
    X(pminsd, "sse4.1", _mm_min_epi32(A, B), Kept)                    \
    X(pmaxsd, "sse4.1", _mm_max_epi32(A, B), Kept)                    \
    X(pminud, "sse4.1", _mm_min_epu32(A, B), Kept)                    \
    X(pmaxud, "sse4.1", _mm_max_epu32(A, B), Kept)                    \
    X(pand, "sse2", _mm_and_si128(A, B), Kept)                        \
    X(pandn, "sse2", _mm_andnot_si128(A, B), Kept)                    \
    X(por, "sse2", _mm_or_si128(A, B), Kept)                          \
    X(pxor, "sse2", _mm_xor_si128(A, B), Kept)                        \
    X(pcmpgtb, "sse2", _mm_cmpgt_epi8(A, B), Kept)                    \
    X(pcmpgtw, "sse2", _mm_cmpgt_epi16(A, B), Kept)                   \
    X(pcmpgtl, "sse2", _mm_cmpgt_epi32(A, B), Kept)                   \
    X(pcmpgtq, "sse4.2", _mm_cmpgt_epi64(A, B), Kept)                 \
    X(pcmpeqb, "sse2", _mm_cmpeq_epi8(A, B), Kept)                    \
    X(pcmpeqw, "sse2", _mm_cmpeq_epi16(A, B), Kept)                   \
    X(pcmpeql, "sse2", _mm_cmpeq_epi32(A, B), Kept)                   \
    X(pcmpeqq, "sse4.1", _mm_cmpeq_epi64(A, B), Kept)                 \
    X(pmullw, "sse2", _mm_mullo_epi16(A, B), Kept)                    \
    X(pmulhuw, "sse2", _mm_mulhi_epu16(A, B), Kept)                   \
    X(pmulhw, "sse2", _mm_mulhi_epi16(A, B), Kept)                    \
    X(pmulld, "sse4.1", _mm_mullo_epi32(A, B), Kept)                  \
    X(pavgb, "sse2", _mm_avg_epu8(A, B), Kept)                        \
    X(pavgw, "sse2", _mm_avg_epu16(A, B), Kept)                       \
    X(pmuludq, "sse2", _mm_mul_epu32(A, B), Kept)                     \
    X(pmuldq, "sse4.1", _mm_mul_epi32(A, B), Kept)                    \
    X(pmaddwd, "sse2", _mm_madd_epi16(A, B), Kept)                    \
    X(psadbw, "sse2", _mm_sad_epu8(A, B), Kept)                       \
    X(packsswb, "sse2", _mm_packs_epi16(A, B), Cleared)               \
    X(packuswb, "sse2", _mm_packus_epi16(A, B), Cleared)              \
    X(packssdw, "sse2", _mm_packs_epi32(A, B), Cleared)               \
    X(packusdw, "sse4.1", _mm_packus_epi32(A, B), Cleared)            \
    X(punpcklbw, "sse2", _mm_unpacklo_epi8(A, B), Cleared)            \
    X(punpcklwd, "sse2", _mm_unpacklo_epi16(A, B), Cleared)           \
    X(punpckldq, "sse2", _mm_unpacklo_epi32(A, B), Cleared)           \
    X(punpcklqdq, "sse2", _mm_unpacklo_epi64(A, B), Cleared)          \
    X(punpckhbw, "sse2", _mm_unpackhi_epi8(A, B), Cleared)            \
    X(punpckhwd, "sse2", _mm_unpackhi_epi16(A, B), Cleared)           \
    X(punpckhdq, "sse2", _mm_unpackhi_epi32(A, B), Cleared)           \
    X(punpckhqdq, "sse2", _mm_unpackhi_epi64(A, B), Cleared)          \
    X(phaddw, "ssse3", _mm_hadd_epi16(A, B), Kept)                    \
    X(phaddd, "ssse3", _mm_hadd_epi32(A, B), Kept)                    \
    X(phaddsw, "ssse3", _mm_hadds_epi16(A, B), Kept)                  \
    X(phsubw, "ssse3", _mm_hsub_epi16(A, B), Kept)                    \
    X(phsubd, "ssse3", _mm_hsub_epi32(A, B), Kept)                    \
    X(phsubsw, "ssse3", _mm_hsubs_epi16(A, B), Kept)                  \
    X(pabsb, "ssse3", _mm_abs_epi8(B), Kept)                          \
    X(pabsw, "ssse3", _mm_abs_epi16(B), Kept)                         \
    X(pabsd, "ssse3", _mm_abs_epi32(B), Kept)                         \
    X(pmaddubsw, "ssse3", _mm_maddubs_epi16(A, B), Kept)              \
    X(pmulhrsw, "ssse3", _mm_mulhrs_epi16(A, B), Kept)                \
    X(pshufb, "ssse3", _mm_shuffle_epi8(A, B), Cleared)               \
    X(psignb, "ssse3", _mm_sign_epi8(A, B), Kept)                     \
    X(psignw, "ssse3", _mm_sign_epi16(A, B), Kept)                    \
    X(psignd, "ssse3", _mm_sign_epi32(A, B), Kept)                    \
    X(pmovsxbw, "sse4.1", _mm_cvtepi8_epi16(B), Kept)                 \
    X(pmovsxbd, "sse4.1", _mm_cvtepi8_epi32(B), Kept)                 \
    X(pmovsxbq, "sse4.1", _mm_cvtepi8_epi64(B), Kept)                 \
    X(pmovsxwd, "sse4.1", _mm_cvtepi16_epi32(B), Kept)                \
    X(pmovsxwq, "sse4.1", _mm_cvtepi16_epi64(B), Kept)                \
    X(pmovsxdq, "sse4.1", _mm_cvtepi32_epi64(B), Kept)                \
    X(pmovzxbw, "sse4.1", _mm_cvtepu8_epi16(B), Kept)                 \
    X(pmovzxbd, "sse4.1", _mm_cvtepu8_epi32(B), Kept)                 \
    X(pmovzxbq, "sse4.1", _mm_cvtepu8_epi64(B), Kept)                 \
    X(pmovzxwd, "sse4.1", _mm_cvtepu16_epi32(B), Kept)                \
    X(pmovzxwq, "sse4.1", _mm_cvtepu16_epi64(B), Kept)                \
    X(pmovzxdq, "sse4.1", _mm_cvtepu32_epi64(B), Kept)                \
    X(phminposuw, "sse4.1", _mm_minpos_epu16(B), Kept)                \
    X(pblendvb, "sse4.1", _mm_blendv_epi8(A, B, M), Kept)             \
    X(blendvps, "sse4.1", _mm_castps_si128(_mm_blendv_ps(             \
                              _mm_castsi128_ps(A), _mm_castsi128_ps(B), \
                              _mm_castsi128_ps(M))), Kept)             \
    X(blendvpd, "sse4.1", _mm_castpd_si128(_mm_blendv_pd(             \
                              _mm_castsi128_pd(A), _mm_castsi128_pd(B), \
                              _mm_castsi128_pd(M))), Kept)

// The row's expression names A and B literally, so the locals must keep these names. The cast of A
// to void covers rows such as pabsb that read B alone. MMX registers share their storage with the
// x87 stack, so _mm_empty has to run before any x87 code does, and it comes after the result has
// been moved to an integer.
#define HOST_MMX(name, feature, expr)                              \
    uint64_t host_mmx_##name(uint64_t a, uint64_t b)               \
    {                                                              \
        const __m64 A = _mm_cvtsi64_m64(int64_t(a));               \
        const __m64 B = _mm_cvtsi64_m64(int64_t(b));               \
        (void)A;                                                   \
        const uint64_t r = uint64_t(_mm_cvtm64_si64(expr));        \
        _mm_empty();                                               \
        return r;                                                  \
    }
// Expanding inside the pushed target options lets the intrinsics compile even if the build's own
// baseline lacks the extension. Whether the host can run them is a separate question, which the
// table tests put to host_has before they call a row.
MMX_ROWS(HOST_MMX)
#undef HOST_MMX

// M is XMM register 0, the implicit mask of the variable blends.
#define HOST_XMM(name, feature, expr, upper)                       \
    V128 host_xmm_##name(V128 a, V128 b, V128 m)                   \
    {                                                              \
        const __m128i A = a.m, B = b.m, M = m.m;                   \
        (void)A;                                                   \
        (void)M;                                                   \
        V128 r;                                                    \
        r.m = expr;                                                \
        return r;                                                  \
    }
XMM_ROWS(HOST_XMM)
#undef HOST_XMM

template <int kImm> uint64_t host_pshufw(uint64_t a)
{
    // The intrinsic needs its immediate as a compile-time constant, so there is one instantiation
    // per value. Two bits of kImm select the source of each result word, lowest word first: 0x1b
    // holds 3, 2, 1, 0 in that order and reverses the four words.
    const uint64_t r = uint64_t(_mm_cvtm64_si64(_mm_shuffle_pi16(_mm_cvtsi64_m64(int64_t(a)), kImm)));
    _mm_empty();
    return r;
}

// Joins a above b into 16 bytes, shifts right by kImm bytes and keeps the low 8. With kImm 3 the
// result is bytes 3-7 of b followed by bytes 0-2 of a; 8 gives a itself, and 16 or more gives 0.
template <int kImm> uint64_t host_palignr_mmx(uint64_t a, uint64_t b)
{
    const uint64_t r = uint64_t(_mm_cvtm64_si64(
        _mm_alignr_pi8(_mm_cvtsi64_m64(int64_t(a)), _mm_cvtsi64_m64(int64_t(b)), kImm)));
    _mm_empty();
    return r;
}

// The immediate forms of the XMM rows.
template <int kImm> struct HostImm {
    // The members share one signature, destination first and source second, so that they all fit
    // the HostXmmImm tables. Where an instruction reads just one of the two, the other parameter
    // stays unnamed.
    static __m128i pshufd(__m128i, __m128i b) { return _mm_shuffle_epi32(b, kImm); }
    static __m128i pshuflw(__m128i, __m128i b) { return _mm_shufflelo_epi16(b, kImm); }
    static __m128i pshufhw(__m128i, __m128i b) { return _mm_shufflehi_epi16(b, kImm); }
    static __m128i shufps(__m128i a, __m128i b)
    {
        // The casts between integer and floating-point vectors reinterpret the bits and convert
        // nothing, so operands that happen to be NaN patterns pass through unchanged.
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), kImm));
    }
    static __m128i shufpd(__m128i a, __m128i b)
    {
        // All 256 values of kImm get instantiated, but the compiler accepts only the two bits this
        // instruction reads, hence the mask; kImm 5 becomes 1. The blendps, blendpd and mpsadbw
        // members mask for the same reason, with 4, 2 and 3 bits.
        return _mm_castpd_si128(
            _mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), kImm & 3));
    }
    // The 16-byte counterpart of host_palignr_mmx: kImm 16 yields a, and 32 or more yields zero.
    static __m128i palignr(__m128i a, __m128i b) { return _mm_alignr_epi8(a, b, kImm); }
    // The two byte shifts work on the destination and count in bytes, not bits. A count of 16 or
    // more clears the register, so the large immediates are meaningful cases and not repeats of
    // small ones.
    static __m128i psrldq(__m128i a, __m128i) { return _mm_srli_si128(a, kImm); }
    static __m128i pslldq(__m128i a, __m128i) { return _mm_slli_si128(a, kImm); }
    // Bit n of the immediate takes word n from b, a clear bit keeps the word of a. 0x81 thus
    // replaces words 0 and 7.
    static __m128i pblendw(__m128i a, __m128i b) { return _mm_blend_epi16(a, b, kImm); }
    static __m128i blendps(__m128i a, __m128i b)
    {
        return _mm_castps_si128(
            _mm_blend_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), kImm & 15));
    }
    static __m128i blendpd(__m128i a, __m128i b)
    {
        return _mm_castpd_si128(
            _mm_blend_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), kImm & 3));
    }
    // Bit 2 of the immediate moves the start of the window in a by 4 bytes, and bits 0-1 choose
    // the 4-byte group of b that is compared at eight successive offsets. With 5 the window starts
    // at byte 4 of a and the group is bytes 4-7 of b.
    static __m128i mpsadbw(__m128i a, __m128i b) { return _mm_mpsadbw_epu8(a, b, kImm & 7); }
};

uint32_t host_pmovmskb_mmx(uint64_t a)
{
    const uint32_t r = uint32_t(_mm_movemask_pi8(_mm_cvtsi64_m64(int64_t(a))));
    _mm_empty();
    return r;
}

// The sign bits of one register at three lane widths: 16 bits for bytes, 4 for longs, 2 for quads.
struct HostMasks {
    uint32_t pmovmskb, movmskps, movmskpd;
};

HostMasks host_masks(V128 a)
{
    // Bit n of a mask is the top bit of lane n. A low quad of 0x8000000000000000 under a zero high
    // quad gives 0x80, 2 and 1, since the same bit tops byte 7, long 1 and quad 0.
    return {uint32_t(_mm_movemask_epi8(a.m)), uint32_t(_mm_movemask_ps(_mm_castsi128_ps(a.m))),
            uint32_t(_mm_movemask_pd(_mm_castsi128_pd(a.m)))};
}

// CF and ZF of PTEST destination, source.
uint32_t host_ptest(V128 a, V128 b)
{
    // CF is set when b has no bit outside a, ZF when a and b have no bit in common. A zero b
    // therefore sets both. The other flag bits stay 0 in the result, so comparing it with the
    // whole of cc_src also checks that the helper clears them.
    return (_mm_testc_si128(a.m, b.m) ? X86_EFLAGS_CF : 0) |
           (_mm_testz_si128(a.m, b.m) ? X86_EFLAGS_ZF : 0);
}

uint64_t host_extrq(V128 a, V128 b)
{
    V128 r;
    // The register form takes its control from the low quad of b: length in byte 0, index in byte
    // 1. Only quad 0 is returned because the instruction leaves the other one undefined.
    r.m = _mm_extract_si64(a.m, b.m);
    return r.q[0];
}

uint64_t host_insertq(V128 a, V128 b)
{
    V128 r;
    // Here quad 0 of b is the data to insert, and the control sits in quad 1: length in byte 8,
    // index in byte 9.
    r.m = _mm_insert_si64(a.m, b.m);
    return r.q[0];
}

template <int kLen, int kIdx> uint64_t host_extrqi(V128 a)
{
    V128 r;
    // The intrinsic takes length before index, while helper_extrq_i and helper_insertq_i take
    // index before length; callers of both have to swap the pair.
    r.m = _mm_extracti_si64(a.m, kLen, kIdx);
    return r.q[0];
}

template <int kLen, int kIdx> uint64_t host_insertqi(V128 a, V128 b)
{
    V128 r;
    r.m = _mm_inserti_si64(a.m, b.m, kLen, kIdx);
    return r.q[0];
}

#pragma GCC pop_options

// ---- The table of binary rows ----

struct MmxRow {
    const char *name;
    const char *feature;
    // The helper works in place: the first register is both operand A and the result, so a caller
    // has to keep its own copy of A for the host call.
    void (*helper)(CPUX86State *, MmxRegister *, MmxRegister *);
    // The host function gets its operands by value and returns the low 64 bits, which are the
    // whole MMX register.
    uint64_t (*host)(uint64_t, uint64_t);
};

// Like MmxRow, with the blend mask added. The host function receives the mask as its third
// argument, whereas the helper has no parameter for it, so the caller must also store it in
// env.xmm_regs[0].
struct XmmRow {
    const char *name;
    const char *feature;
    void (*helper)(CPUX86State *, VectorRegister *, VectorRegister *);
    V128 (*host)(V128, V128, V128);
    Upper upper;
};

// Pastes the family name into both function names: psrlw becomes {"psrlw", "sse2",
// helper_psrlw_mmx, host_mmx_psrlw}. The expression is dropped, as HOST_MMX has already compiled
// it, so a new line in MMX_ROWS is enough to add a host function and its table row together.
#define MMX_ROW(name, feature, expr) {#name, feature, helper_##name##_mmx, host_mmx_##name},
const MmxRow kMmxRows[] = {MMX_ROWS(MMX_ROW)};
#undef MMX_ROW

// The last word is the macro's parameter, so Upper::upper turns into Upper::Kept or Upper::Cleared
// as the row says.
#define XMM_ROW(name, feature, expr, upper) \
    {#name, feature, helper_##name##_xmm, host_xmm_##name, Upper::upper},
const XmmRow kXmmRows[] = {XMM_ROWS(XMM_ROW)};
#undef XMM_ROW

TEST(SseInt, MmxHelpersMatchTheHost)
{
    for (const MmxRow &row : kMmxRows) {
        if (!host_has(row.feature)) {
            continue;
        }
        int failures = 0;
        for (const V128 &a : kOperands) {
            // Quad 0 is the destination and both quads take a turn as the source. The second turn
            // gives two registers with equal values; for the shift count operands it shifts a
            // count by itself, such as 3 by 3 in psllw, which is 24.
            for (const uint64_t b : {a.q[1], a.q[0]}) {
                MmxRegister d, s;
                d.q = a.q[0];
                s.q = b;
                row.helper(&env, &d, &s);
                const uint64_t want = row.host(a.q[0], b);
                // The counter is evaluated only after a mismatch and is shared with the
                // single-register check below, so a broken helper reports at most five cases per
                // row and does not flood the log.
                if (d.q != want && failures++ < 5) {
                    ADD_FAILURE() << row.name << "_mmx " << hex64(a.q[0]) << ", " << hex64(b)
                                  << ": host " << hex64(want) << ", helper " << hex64(d.q);
                }
            }
            // One register as both operands.
            MmxRegister same;
            // With both pointers on one register, a helper that writes a result lane before it has
            // read the same lane as a source goes wrong, which two separate registers cannot show.
            // Lane-moving rows such as the packs and unpacks are the most exposed.
            same.q = a.q[1];
            row.helper(&env, &same, &same);
            const uint64_t want = row.host(a.q[1], a.q[1]);
            if (same.q != want && failures++ < 5) {
                ADD_FAILURE() << row.name << "_mmx on one register " << hex64(a.q[1]) << ": host "
                              << hex64(want) << ", helper " << hex64(same.q);
            }
        }
    }
}

TEST(SseInt, XmmHelpersMatchTheHost)
{
    // Seeds the blend masks. They are drawn for all rows that run, so the masks a row sees also
    // depend on how many rows before it were skipped.
    std::mt19937_64 rng(1);
    for (const XmmRow &row : kXmmRows) {
        if (!host_has(row.feature)) {
            continue;
        }
        int failures = 0;
        for (size_t i = 0; i < kOperands.size(); i++) {
            // The first operands hold shift counts in their low quad: they
            // serve as sources.
            V128 a = kOperands[i];
            // 7 and the list size 386 have no common factor, so the index runs through the whole
            // list once, and it never lands on i itself. Operand 17, for example, is paired with
            // operand 120.
            V128 b = kOperands[(i * 7 + 1) % kOperands.size()];
            // 17 is the length of the count list at the start of operands(); the two must change
            // together. Operands 40 to 56 serve as the values to shift, because the counts
            // themselves are small numbers with few bits set.
            if (i < 17) {
                b = a;
                a = kOperands[40 + i];
            }
            V128 m;
            m.q[0] = rng();
            m.q[1] = rng();
            // Must be in place before the helper runs, since the variable blends read their mask
            // from this register. The host call below gets the same m; rows without a mask ignore
            // it.
            env.xmm_regs[0] = to_reg(m);
            VectorRegister d = to_reg(a), s = to_reg(b);
            row.helper(&env, &d, &s);
            const V128 want = row.host(a, b, m);
            // A row fails if either the 16 result bytes or the rest of the slot is wrong. The
            // suffix in the message marks the second case, where the two printed values may well
            // be equal.
            if ((hex(from_reg(d)) != hex(want) || !upper_is(d, row.upper)) && failures++ < 5) {
                ADD_FAILURE() << row.name << "_xmm " << hex(a) << ", " << hex(b) << " mask "
                              << hex(m) << ": host " << hex(want) << ", helper "
                              << hex(from_reg(d)) << (upper_is(d, row.upper) ? "" : " (bytes 16-63)");
            }
            // Starts from b, not a, so for the first 17 operands a shift count is shifted by
            // itself. env.xmm_regs[0] still holds m, which is what lets the blends be compared
            // here too.
            VectorRegister same = to_reg(b);
            row.helper(&env, &same, &same);
            const V128 want_same = row.host(b, b, m);
            if (hex(from_reg(same)) != hex(want_same) && failures++ < 5) {
                ADD_FAILURE() << row.name << "_xmm on one register " << hex(b) << ": host "
                              << hex(want_same) << ", helper " << hex(from_reg(same));
            }
        }
    }
}

// The shift rows of the table take the count from the source's whole low
// quad; these counts are placed there directly, with the other quad
// non-zero to show that it takes no part.
TEST(SseInt, ShiftCountsPastTheLaneWidth)
{
    for (const XmmRow &row : kXmmRows) {
        const std::string n = row.name;
        // Picks the rows by the shape of the name: five letters starting with ps. Besides the
        // eight shifts this admits psubb, psubw, psubl and psubq, which are simply compared with
        // the host on the same operands. All these rows are SSE2, so host_has is not asked.
        if (n.size() != 5 || n[0] != 'p' || n[1] != 's') {
            continue;
        }
        // 0x100000000 has a zero low long, so a helper that reads just 32 bits of the count would
        // leave the value unshifted where the host clears it.
        for (uint64_t count : {0ull, 1ull, 15ull, 16ull, 31ull, 32ull, 63ull, 64ull, 200ull,
                               0x100000000ull, 0xffffffffffffffffull}) {
            V128 a, b;
            // The top bit is set so that arithmetic shifts past the width have a sign to spread:
            // psraw by 200 turns the word 0x8123 into 0xffff and 0x4567 into 0.
            a.q[0] = 0x8123456789abcdefull;
            a.q[1] = 0xfedcba9876543210ull;
            b.q[0] = count;
            b.q[1] = 1;
            VectorRegister d = to_reg(a), s = to_reg(b);
            row.helper(&env, &d, &s);
            // The third argument fills the mask parameter and has no effect, because none of the
            // selected rows is a blend.
            EXPECT_EQ(hex(from_reg(d)), hex(row.host(a, b, a))) << n << " count " << count;
        }
    }
}

// ---- Immediate forms over every immediate ----

using HostXmmImm = __m128i (*)(__m128i, __m128i);

// Tables of host functions indexed by the immediate. They turn a loop variable into the
// compile-time constant the intrinsics need: entry n is the instantiation for n.
struct ImmForms {
    HostXmmImm pshufd[256], pshuflw[256], pshufhw[256], shufps[256], shufpd[256], palignr[256],
        psrldq[256], pslldq[256], pblendw[256], blendps[256], blendpd[256], mpsadbw[256];
    uint64_t (*pshufw[256])(uint64_t);
    uint64_t (*palignr_mmx[256])(uint64_t, uint64_t);
};

// Each pack expansion fills one array with the instantiations for 0 to 255. The initializers are
// matched by position, so they have to follow the member order of ImmForms; the XMM tables share
// one type, and swapping two of them would compile without complaint.
template <size_t... I> ImmForms make_imm_forms(std::index_sequence<I...>)
{
    return ImmForms{{HostImm<int(I)>::pshufd...},  {HostImm<int(I)>::pshuflw...},
                    {HostImm<int(I)>::pshufhw...}, {HostImm<int(I)>::shufps...},
                    {HostImm<int(I)>::shufpd...},  {HostImm<int(I)>::palignr...},
                    {HostImm<int(I)>::psrldq...},  {HostImm<int(I)>::pslldq...},
                    {HostImm<int(I)>::pblendw...}, {HostImm<int(I)>::blendps...},
                    {HostImm<int(I)>::blendpd...}, {HostImm<int(I)>::mpsadbw...},
                    {host_pshufw<int(I)>...},      {host_palignr_mmx<int(I)>...}};
}

const ImmForms kImm = make_imm_forms(std::make_index_sequence<256>());

// One immediate-form instruction. The helpers differ in whether they take the CPU state and in the
// signedness of the immediate; run hides that behind one signature so the test can loop over the
// rows.
struct ImmRow {
    const char *name;
    const char *feature;
    // Points to the first of the 256 entries of a table in kImm, so host[imm] is the function for
    // that immediate.
    HostXmmImm const *host;
    void (*run)(VectorRegister *, VectorRegister *, uint32_t);
    Upper upper;
};

// The lambdas capture nothing, which is what allows them to convert to plain function pointers;
// they can still pass env because it is a namespace-scope variable.
const ImmRow kImmRows[] = {
    {"pshufd", "sse2", kImm.pshufd,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_pshufd_xmm(d, s, int32_t(i)); },
     Upper::Cleared},
    {"pshuflw", "sse2", kImm.pshuflw,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_pshuflw_xmm(d, s, int32_t(i)); },
     Upper::Cleared},
    {"pshufhw", "sse2", kImm.pshufhw,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_pshufhw_xmm(d, s, int32_t(i)); },
     Upper::Cleared},
    {"shufps", "sse2", kImm.shufps,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_shufps(d, s, int32_t(i)); },
     Upper::Cleared},
    {"shufpd", "sse2", kImm.shufpd,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_shufpd(d, s, int32_t(i)); },
     Upper::Cleared},
    {"palignr", "ssse3", kImm.palignr,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) {
         helper_palignr_xmm(&env, d, s, int32_t(i));
     },
     Upper::Cleared},
    // The byte shifts: the decoder puts the immediate into the source's
    // low long.
    {"psrldq", "sse2", kImm.psrldq,
     [](VectorRegister *d, VectorRegister *, uint32_t i) {
         // Zero-initialized, so that the immediate in the low long is the only non-zero part of
         // the count operand. The source passed in by the test is not used, as the host form
         // shifts the destination alone.
         VectorRegister count{};
         count.l[0] = i;
         helper_psrldq_xmm(&env, d, &count);
     },
     Upper::Kept},
    {"pslldq", "sse2", kImm.pslldq,
     [](VectorRegister *d, VectorRegister *, uint32_t i) {
         VectorRegister count{};
         count.l[0] = i;
         helper_pslldq_xmm(&env, d, &count);
     },
     Upper::Kept},
    {"pblendw", "sse4.1", kImm.pblendw,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_pblendw_xmm(&env, d, s, i); },
     Upper::Kept},
    {"blendps", "sse4.1", kImm.blendps,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_blendps_xmm(&env, d, s, i); },
     Upper::Kept},
    {"blendpd", "sse4.1", kImm.blendpd,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_blendpd_xmm(&env, d, s, i); },
     Upper::Kept},
    {"mpsadbw", "sse4.1", kImm.mpsadbw,
     [](VectorRegister *d, VectorRegister *s, uint32_t i) { helper_mpsadbw_xmm(&env, d, s, i); },
     Upper::Cleared},
};

TEST(SseInt, ImmediateFormsMatchTheHostForEveryImmediate)
{
    for (const ImmRow &row : kImmRows) {
        if (!host_has(row.feature)) {
            continue;
        }
        // The immediate's bits above the ones an instruction reads are
        // ignored by it; the helpers are given the immediate as decoded.
        const std::string n = row.name;
        // The limits are the number of values the instruction tells apart: 2 bits for shufpd and
        // blendpd, 4 for blendps, 3 for mpsadbw. They agree with the masks in HostImm, where table
        // entries from the limit on repeat the earlier ones.
        const uint32_t limit = n == "shufpd" || n == "blendpd" ? 4 : n == "blendps" ? 16
                               : n == "mpsadbw"                  ? 8
                                                                 : 256;
        int failures = 0;
        for (uint32_t imm = 0; imm < limit; imm++) {
            // A step of 11 keeps 36 of the 386 operands, enough given up to 256 immediates per
            // row. The source is taken from the other end of the list, so operand 0 meets operand
            // 385, and no operand meets itself.
            for (size_t i = 0; i < kOperands.size(); i += 11) {
                const V128 a = kOperands[i], b = kOperands[kOperands.size() - 1 - i];
                V128 want;
                want.m = row.host[imm](a.m, b.m);
                VectorRegister d = to_reg(a), s = to_reg(b);
                row.run(&d, &s, imm);
                if ((hex(from_reg(d)) != hex(want) || !upper_is(d, row.upper)) && failures++ < 5) {
                    ADD_FAILURE() << n << " imm " << imm << " " << hex(a) << ", " << hex(b)
                                  << ": host " << hex(want) << ", helper " << hex(from_reg(d));
                }
            }
        }
    }
}

TEST(SseInt, MmxImmediateFormsMatchTheHost)
{
    // Looked up once and applied to palignr alone; pshufw comes from SSE, which an x86-64 host
    // has.
    const bool ssse3 = host_has("ssse3");
    for (uint32_t imm = 0; imm < 256; imm++) {
        for (size_t i = 0; i < kOperands.size(); i += 13) {
            const V128 &a = kOperands[i];
            MmxRegister d, s;
            // The shuffle replaces the whole destination and reads only the source, so this filler
            // must be gone afterwards; a word left unwritten would show up as 0x1111.
            d.q = 0x1111111111111111ull;
            s.q = a.q[0];
            helper_pshufw_mmx(&d, &s, int32_t(imm));
            EXPECT_EQ(d.q, kImm.pshufw[imm](a.q[0])) << "pshufw " << imm;
            if (ssse3) {
                // The destination supplies the upper half of the 16 joined bytes and the source
                // the lower, in the argument order of host_palignr_mmx.
                d.q = a.q[0];
                s.q = a.q[1];
                helper_palignr_mmx(&env, &d, &s, int32_t(imm));
                EXPECT_EQ(d.q, kImm.palignr_mmx[imm](a.q[0], a.q[1])) << "palignr " << imm;
            }
        }
    }
}

// ---- Move masks, PTEST, MOVD into a register ----

TEST(SseInt, MoveMasksAndPtestMatchTheHost)
{
    const bool sse41 = host_has("sse4.1");
    for (size_t i = 0; i < kOperands.size(); i++) {
        const V128 &a = kOperands[i];
        // The step of 5 shares no factor with 386, so each operand serves once as the second
        // operand of PTEST, and never opposite itself.
        const V128 &b = kOperands[(i * 5 + 3) % kOperands.size()];
        VectorRegister r = to_reg(a);
        const HostMasks want = host_masks(a);
        EXPECT_EQ(helper_pmovmskb_xmm(&env, &r), want.pmovmskb) << hex(a);
        EXPECT_EQ(helper_movmskps(&env, &r), want.movmskps) << hex(a);
        EXPECT_EQ(helper_movmskpd(&env, &r), want.movmskpd) << hex(a);
        MmxRegister m;
        m.q = a.q[0];
        EXPECT_EQ(helper_pmovmskb_mmx(&env, &m), host_pmovmskb_mmx(a.q[0])) << hex(a);
        if (sse41) {
            VectorRegister rd = to_reg(a), rs = to_reg(b);
            // A value PTEST cannot produce. If the helper merged its flags into the old ones, or
            // stored nothing, the stale bits would break the comparison.
            env.cc_src = 0xffff;
            helper_ptest_xmm(&env, &rd, &rs);
            EXPECT_EQ(env.cc_src, host_ptest(a, b)) << hex(a) << " " << hex(b);
        }
    }
}

TEST(SseInt, MovdIntoARegisterClearsTheRestOfTheOperandOnly)
{
    MmxRegister m;
    // Starting from all ones makes any bit the helper forgets to clear visible. The expected
    // result is the 32-bit value zero-extended to the operand: 64 bits for MMX, 128 for XMM, with
    // the slot above that left as it was.
    m.q = ~0ull;
    helper_movl_mm_T0_mmx(&m, 0x12345678);
    EXPECT_EQ(m.q, 0x12345678ull);
    V128 ones;
    memset(ones.b, 0xff, 16);
    VectorRegister x = to_reg(ones);
    helper_movl_mm_T0_xmm(&x, 0x9abcdef0);
    EXPECT_EQ(x.q[0], 0x9abcdef0ull);
    EXPECT_EQ(x.q[1], 0ull);
    EXPECT_TRUE(upper_is(x, Upper::Kept));
}

// ---- SSE4a ----

// Fields with index + length <= 64 (the rest is undefined on the host);
// length 0 stands for 64, so only with index 0.  Quad 1 of the result is
// undefined on the host and not compared.
TEST(SseInt, BitFieldExtractAndInsertMatchTheHost)
{
    if (!host_has("sse4a")) {
        GTEST_SKIP() << "the host has no SSE4a";
    }
    std::mt19937_64 rng(4);
    for (uint32_t length = 0; length < 64; length++) {
        // Length 0 counts as 64 in the bound, which leaves it index 0 only. Length 63 gets indexes
        // 0 and 1, and length 1 gets all 64.
        for (uint32_t index = 0; index + (length == 0 ? 64 : length) <= 64; index++) {
            V128 a, b;
            a.q[0] = rng();
            a.q[1] = rng();
            b.q[0] = rng();
            b.q[1] = rng();
            // The two instructions look for their control in different quads, so each gets its own
            // copy of b. The random remainder stays: in ctl_i quad 0 is the data to insert, and in
            // both copies the unused control bits must not matter. Length 5, for instance, is
            // stored in ctl_e as 0xc5.
            V128 ctl_e = b, ctl_i = b;
            ctl_e.b[0] = uint8_t(length | 0xc0); // bits above the field's 6 are ignored
            ctl_e.b[1] = uint8_t(index);
            ctl_i.b[8] = uint8_t(length);
            ctl_i.b[9] = uint8_t(index | 0xc0);

            VectorRegister d = to_reg(a), s = to_reg(ctl_e);
            helper_extrq_r(&env, &d, &s);
            EXPECT_EQ(d.q[0], host_extrq(a, ctl_e)) << "extrq " << length << " " << index;
            // The host leaves this quad undefined, so the expectation is the helper's own rule,
            // that quad 1 keeps its old value.
            EXPECT_EQ(d.q[1], a.q[1]);
            d = to_reg(a);
            // The host's immediate form would need constants, so the register form with the same
            // field supplies the expected value. The register is rebuilt first because the
            // previous call has overwritten it.
            helper_extrq_i(&env, &d, int32_t(index), int32_t(length));
            EXPECT_EQ(d.q[0], host_extrq(a, ctl_e)) << "extrq_i " << length << " " << index;

            d = to_reg(a);
            s = to_reg(ctl_i);
            helper_insertq_r(&env, &d, &s);
            EXPECT_EQ(d.q[0], host_insertq(a, ctl_i)) << "insertq " << length << " " << index;
            EXPECT_EQ(d.q[1], a.q[1]);
            d = to_reg(a);
            // s still holds ctl_i. The field now comes from the arguments, and only quad 0 of s
            // matters as data.
            helper_insertq_i(&env, &d, &s, int32_t(index), int32_t(length));
            EXPECT_EQ(d.q[0], host_insertq(a, ctl_i)) << "insertq_i " << length << " " << index;
        }
    }
    // The immediate encodings of the host, for a few fields.
    V128 a, b;
    a.q[0] = 0x0123456789abcdefull;
    b.q[0] = 0xfedcba9876543210ull;
    a.q[1] = b.q[1] = 0;
    VectorRegister d = to_reg(a), s = to_reg(b);
    // Index 8, length 16: dropping the low 8 bits of 0x0123456789abcdef and keeping 16 leaves
    // 0xabcd.
    helper_extrq_i(&env, &d, 8, 16);
    EXPECT_EQ(d.q[0], (host_extrqi<16, 8>(a)));
    d = to_reg(a);
    helper_insertq_i(&env, &d, &s, 0, 0);
    EXPECT_EQ(d.q[0], (host_insertqi<0, 0>(a, b))) << "length 0 is 64";
    d = to_reg(a);
    // 60 + 4 reaches exactly bit 64, the highest place where a 4-bit field still fits.
    helper_insertq_i(&env, &d, &s, 60, 4);
    EXPECT_EQ(d.q[0], (host_insertqi<4, 60>(a, b)));
}

// Needs no host support, since the results are known in advance: length 0 means 64 bits, so the
// insert yields the source quad and the extract leaves the destination as it was. The zeroed quad
// 1 of b is what supplies length 0 and index 0.
TEST(SseInt, InsertWithLengthZeroReplacesTheWholeQuad)
{
    V128 a{}, b{};
    a.q[0] = 0x1111111111111111ull;
    b.q[0] = 0x89abcdef01234567ull; // length byte 8 and index byte 9 are 0
    VectorRegister d = to_reg(a), s = to_reg(b);
    helper_insertq_r(&env, &d, &s);
    EXPECT_EQ(d.q[0], b.q[0]);
    d = to_reg(a);
    helper_extrq_i(&env, &d, 0, 0);
    EXPECT_EQ(d.q[0], a.q[0]);
}

// ---- Masked stores on guest memory ----

class MaskedStore : public ::testing::Test {
  protected:
    // Each test gets a fresh machine with its own CPU state and memory, so paging switched on in
    // one test does not reach the other.
    X86Machine m;
    void SetUp() override { m.enter_protected(0x20000); }

    // Identity paging of the first 4 MiB with the page at kHole absent.
    static constexpr uint32_t kHole = 0x21000;
    void map_with_a_hole()
    {
        // Directory entry 0 points to a page table at 0x101000; the low bits 3 mark it present and
        // writable.
        m.write32(0x100000, 0x101000 | 3);
        for (uint32_t i = 0; i < 1024; i++) {
            const uint32_t page = i << 12;
            // 1024 entries of 4 KiB cover the 4 MiB. The page at 0x21000 has index 0x21, so the
            // zero, not-present entry lands at 0x101084.
            m.write32(0x101000 + 4 * i, page == kHole ? 0 : page | 3);
        }
        // The tables are complete and CR3 is loaded before the paging bit goes on, so the first
        // translated access already finds a valid directory.
        cpu_x86_update_cr3(m.env(), 0x100000);
        cpu_x86_update_cr0(m.env(), m.env()->cr[0] | X86_CR0_PG);
    }

    // The exception the call raised, or -1.
    template <class F> int raised(F &&fn)
    {
        m.cs()->exception_index = -1;
        // sigsetjmp returns 0 on the direct call, and a raised exception comes back here with a
        // non-zero value by a jump to jmp_env. That jump skips destructors, so fn must not hold
        // objects that need them; the callers' lambdas capture by reference only. The 0 argument
        // leaves the signal mask out of the saved state.
        if (sigsetjmp(m.cs()->jmp_env, 0) == 0) {
            fn();
            return -1;
        }
        return m.cs()->exception_index;
    }
};

// Byte by byte in ascending order: the bytes below the absent page are
// written before the fault; a mask that selects nothing touches nothing.
TEST_F(MaskedStore, AFaultLeavesTheLowerBytesWritten)
{
    map_with_a_hole();
    // 0x20ffc puts bytes 0-3 at the end of the present page and byte 4 on the first address of the
    // absent one.
    const uint32_t addr = kHole - 4;
    memset(m.ram() + addr, 0xee, 4);
    V128 data, mask;
    for (int i = 0; i < 16; i++) {
        data.b[i] = uint8_t(0x30 + i);
    }
    // Bit 7 alone selects a byte, so 0x80 is the smallest mask value that asks for a write, here
    // for all 16 bytes.
    memset(mask.b, 0x80, 16);
    VectorRegister d = to_reg(data), k = to_reg(mask);
    EXPECT_EQ(raised([&] { helper_maskmov_xmm(m.env(), &d, &k, addr); }), X86_EXCP_PF);
    // CR2 has to name the byte that failed, four past the address passed in, which shows that the
    // access was not checked as one 16-byte block from its start.
    EXPECT_EQ(m.env()->cr[2], kHole);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(m.read8(addr + i), 0x30 + i) << i;
    }

    V128 none{};
    VectorRegister z = to_reg(none);
    // The address lies in the absent page itself, so a single access, even a read, would fault; -1
    // says that none happened. The MMX form is put to the same test below.
    EXPECT_EQ(raised([&] { helper_maskmov_xmm(m.env(), &d, &z, kHole); }), -1);
    MmxRegister md, mz;
    md.q = ~0ull;
    mz.q = 0;
    EXPECT_EQ(raised([&] { helper_maskmov_mmx(m.env(), &md, &mz, kHole); }), -1);
}

TEST_F(MaskedStore, WritesTheSelectedBytesOnly)
{
    constexpr uint32_t kAddr = 0x9000;
    // Covers the 16 bytes of the XMM store and the 16 after it, which first show that nothing is
    // written past the operand and then take the MMX store. Paging is not turned on here, so the
    // address is also the offset into RAM.
    memset(m.ram() + kAddr, 0xee, 32);
    V128 data, mask{};
    for (int i = 0; i < 16; i++) {
        data.b[i] = uint8_t(0x10 + i);
    }
    mask.b[0] = 0x80;
    mask.b[5] = 0xff;
    mask.b[6] = 0x7f; // bit 7 clear: not written
    mask.b[15] = 0x81;
    VectorRegister d = to_reg(data), k = to_reg(mask);
    helper_maskmov_xmm(m.env(), &d, &k, kAddr);
    for (uint32_t i = 0; i < 32; i++) {
        // Follows the mask: 0x80, 0xff and 0x81 have bit 7 set and 0x7f does not. Offsets from 16
        // on must still read 0xee.
        const bool written = i == 0 || i == 5 || i == 15;
        EXPECT_EQ(m.read8(kAddr + i), written ? 0x10 + i : 0xee) << i;
    }
    MmxRegister md, mk;
    md.q = 0x8877665544332211ull;
    // Selects the first and last of the eight bytes, so 0x11 and 0x88 are stored, and the byte
    // after the first keeps its 0xee.
    mk.q = 0x8000000000000080ull;
    helper_maskmov_mmx(m.env(), &md, &mk, kAddr + 16);
    EXPECT_EQ(m.read8(kAddr + 16), 0x11);
    EXPECT_EQ(m.read8(kAddr + 17), 0xee);
    EXPECT_EQ(m.read8(kAddr + 23), 0x88);
}

} // namespace
