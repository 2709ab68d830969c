// The string compare, CRC32, carry-less multiply and AES helpers on a bare
// CPU state against the host's own instructions (each family skipped when
// the host lacks it), plus the published check values: the CRC-32C of
// "123456789" and the AES-128 example of FIPS-197.
//
// The string compares run every control byte over every pair of valid
// lengths (explicit forms, including the out-of-range and most negative
// lengths) and every pair of terminator positions (implicit forms), with
// operands drawn from a small alphabet so that sets, ranges and needles
// match often; ECX or XMM0 and CF ZF SF OF are compared.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <x86intrin.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-v128.h"

namespace {

CPUX86State env;

bool upper_untouched(const VectorRegister &r)
{
    for (int i = 16; i < 64; i++) {
        if (r.b[i] != kUpperFill) {
            return false;
        }
    }
    return true;
}

constexpr uint32_t kFlagMask = X86_EFLAGS_CF | X86_EFLAGS_ZF | X86_EFLAGS_SF | X86_EFLAGS_OF;

// ---- String compares on the host ----

struct HostStr {
    uint32_t ecx = 0;
    V128 mask{};
    uint32_t flags = 0;
};

#pragma GCC push_options
#pragma GCC target("sse4.2")

template <int kCtrl> HostStr host_estri(V128 a, V128 b, uint32_t la, uint32_t ls)
{
    HostStr h;
    uint64_t fl;
    asm("pcmpestri %[c], %[b], %[a]\n\tpushfq\n\tpopq %[fl]"
        : "=c"(h.ecx), [fl] "=r"(fl)
        : [a] "x"(a.m), [b] "x"(b.m), "a"(la), "d"(ls), [c] "i"(kCtrl)
        : "cc");
    h.flags = uint32_t(fl) & kFlagMask;
    return h;
}

template <int kCtrl> HostStr host_estrm(V128 a, V128 b, uint32_t la, uint32_t ls)
{
    HostStr h;
    uint64_t fl;
    asm("pcmpestrm %[c], %[b], %[a]\n\tpushfq\n\tpopq %[fl]"
        : "=Yz"(h.mask.m), [fl] "=r"(fl)
        : [a] "x"(a.m), [b] "x"(b.m), "a"(la), "d"(ls), [c] "i"(kCtrl)
        : "cc");
    h.flags = uint32_t(fl) & kFlagMask;
    return h;
}

template <int kCtrl> HostStr host_istri(V128 a, V128 b, uint32_t, uint32_t)
{
    HostStr h;
    uint64_t fl;
    asm("pcmpistri %[c], %[b], %[a]\n\tpushfq\n\tpopq %[fl]"
        : "=c"(h.ecx), [fl] "=r"(fl)
        : [a] "x"(a.m), [b] "x"(b.m), [c] "i"(kCtrl)
        : "cc");
    h.flags = uint32_t(fl) & kFlagMask;
    return h;
}

template <int kCtrl> HostStr host_istrm(V128 a, V128 b, uint32_t, uint32_t)
{
    HostStr h;
    uint64_t fl;
    asm("pcmpistrm %[c], %[b], %[a]\n\tpushfq\n\tpopq %[fl]"
        : "=Yz"(h.mask.m), [fl] "=r"(fl)
        : [a] "x"(a.m), [b] "x"(b.m), [c] "i"(kCtrl)
        : "cc");
    h.flags = uint32_t(fl) & kFlagMask;
    return h;
}

uint32_t host_crc32(uint32_t crc, uint32_t data, int bits)
{
    switch (bits) {
    case 8:
        return _mm_crc32_u8(crc, uint8_t(data));
    case 16:
        return _mm_crc32_u16(crc, uint16_t(data));
    default:
        return _mm_crc32_u32(crc, data);
    }
}

#pragma GCC pop_options

using HostStrFn = HostStr (*)(V128, V128, uint32_t, uint32_t);

struct StrForms {
    HostStrFn estri[256], estrm[256], istri[256], istrm[256];
};

template <size_t... I> StrForms make_forms(std::index_sequence<I...>)
{
    return StrForms{{host_estri<int(I)>...}, {host_estrm<int(I)>...}, {host_istri<int(I)>...},
                    {host_istrm<int(I)>...}};
}

const StrForms kHostForms = make_forms(std::make_index_sequence<256>());

bool host_has(const char *feature)
{
    __builtin_cpu_init();
    if (std::string(feature) == "sse4.2") {
        return __builtin_cpu_supports("sse4.2");
    }
    if (std::string(feature) == "aes") {
        return __builtin_cpu_supports("aes");
    }
    return __builtin_cpu_supports("pclmul");
}

// Operands from a small alphabet, with and without the top bit, so that
// every aggregation finds matches and the signed forms differ from the
// unsigned ones.
V128 draw(std::mt19937 &rng, bool words, unsigned zero_at)
{
    static const uint16_t kAlphabet[] = {1, 2, 3, 0x7f, 0x80, 0xfe, 0x7fff, 0x8001};
    V128 v{};
    const unsigned n = words ? 8 : 16;
    for (unsigned k = 0; k < n; k++) {
        uint16_t e = kAlphabet[rng() % (words ? 8 : 6)];
        if (k == zero_at) {
            e = 0;
        }
        if (words) {
            v.w[k] = e;
        } else {
            v.b[k] = uint8_t(e);
        }
    }
    return v;
}

struct EmuForm {
    void (*helper)(CPUX86State *, VectorRegister *, VectorRegister *, uint32_t);
    bool mask;
};

// Runs one form on the bare state; true when it agrees with the host.
bool same_as_host(const EmuForm &f, HostStrFn host, uint32_t ctrl, V128 a, V128 b, uint32_t la,
                  uint32_t ls, std::string *why)
{
    const HostStr want = host(a, b, la, ls);
    VectorRegister ra = to_reg(a), rb = to_reg(b);
    env.regs[R_EAX] = la;
    env.regs[R_EDX] = ls;
    env.regs[R_ECX] = 0xdeadbeef;
    env.xmm_regs[0] = to_reg(V128{});
    env.cc_src = 0;
    f.helper(&env, &ra, &rb, ctrl);
    const uint32_t flags = uint32_t(env.cc_src);
    bool ok = flags == want.flags;
    if (f.mask) {
        ok = ok && hex(from_reg(env.xmm_regs[0])) == hex(want.mask) &&
             upper_untouched(env.xmm_regs[0]);
    } else {
        ok = ok && env.regs[R_ECX] == want.ecx;
    }
    ok = ok && hex(from_reg(ra)) == hex(a) && hex(from_reg(rb)) == hex(b);
    if (!ok) {
        char s[200];
        snprintf(s, sizeof(s),
                 "ctrl %02x a %s b %s la %d ls %d: host ecx %u flags %03x mask %s, emulator ecx %u "
                 "flags %03x mask %s",
                 ctrl, hex(a).c_str(), hex(b).c_str(), int(la), int(ls), want.ecx, want.flags,
                 hex(want.mask).c_str(), env.regs[R_ECX], flags,
                 hex(from_reg(env.xmm_regs[0])).c_str());
        *why = s;
    }
    return ok;
}

TEST(SseString, ExplicitLengthFormsMatchTheHostForEveryControlByte)
{
    if (!host_has("sse4.2")) {
        GTEST_SKIP() << "the host has no SSE4.2";
    }
    std::mt19937 rng(18);
    const EmuForm index{helper_pcmpestri_xmm, false}, mask{helper_pcmpestrm_xmm, true};
    // Every in-range length, then out of range both ways and the most
    // negative value, whose magnitude cannot be negated in 32 bits.
    std::vector<uint32_t> lengths;
    for (uint32_t l = 0; l <= 16; l++) {
        lengths.push_back(l);
    }
    for (uint32_t l : {uint32_t(-1), uint32_t(-7), uint32_t(-16), uint32_t(-17), 17u, 0x7fffffffu,
                       0x80000000u, 0x80000001u}) {
        lengths.push_back(l);
    }
    int failures = 0;
    for (uint32_t ctrl = 0; ctrl < 256 && failures < 20; ctrl++) {
        const bool words = ctrl & 1;
        for (uint32_t la : lengths) {
            for (uint32_t ls : lengths) {
                const V128 a = draw(rng, words, 99), b = draw(rng, words, 99);
                std::string why;
                if (!same_as_host(index, kHostForms.estri[ctrl], ctrl, a, b, la, ls, &why) ||
                    !same_as_host(mask, kHostForms.estrm[ctrl], ctrl, a, b, la, ls, &why)) {
                    ADD_FAILURE() << why;
                    failures++;
                }
            }
        }
    }
}

TEST(SseString, ImplicitLengthFormsMatchTheHostForEveryControlByte)
{
    if (!host_has("sse4.2")) {
        GTEST_SKIP() << "the host has no SSE4.2";
    }
    std::mt19937 rng(42);
    const EmuForm index{helper_pcmpistri_xmm, false}, mask{helper_pcmpistrm_xmm, true};
    int failures = 0;
    for (uint32_t ctrl = 0; ctrl < 256 && failures < 20; ctrl++) {
        const bool words = ctrl & 1;
        const unsigned n = words ? 8 : 16;
        for (unsigned za = 0; za <= n; za++) {
            for (unsigned zb = 0; zb <= n; zb++) {
                for (int rep = 0; rep < 2; rep++) {
                    const V128 a = draw(rng, words, za), b = draw(rng, words, zb);
                    std::string why;
                    if (!same_as_host(index, kHostForms.istri[ctrl], ctrl, a, b, 0, 0, &why) ||
                        !same_as_host(mask, kHostForms.istrm[ctrl], ctrl, a, b, 0, 0, &why)) {
                        ADD_FAILURE() << why;
                        failures++;
                    }
                }
            }
        }
    }
}

V128 bytes_of(const char *s)
{
    V128 v{};
    memcpy(v.b, s, strnlen(s, 16));
    return v;
}

// A needle whose head matches the tail of a text valid to its last byte is
// reported at that position, the way a search over consecutive 16-byte
// blocks finds a match that straddles two of them.
TEST(SseString, EqualOrderedReportsAMatchRunningOffTheEnd)
{
    VectorRegister needle = to_reg(bytes_of("xyz")), text = to_reg(bytes_of("aaaaaaaaaaaaaaxy"));
    env.regs[R_EAX] = 3;
    env.regs[R_EDX] = 16;
    helper_pcmpestri_xmm(&env, &needle, &text, 0x0c); // bytes, equal ordered, least significant
    EXPECT_EQ(env.regs[R_ECX], 14u);
    EXPECT_EQ(env.cc_src, X86_EFLAGS_CF | X86_EFLAGS_SF);

    // With the text shorter than the register the partial match is no match.
    env.regs[R_EDX] = 15;
    helper_pcmpestri_xmm(&env, &needle, &text, 0x0c);
    EXPECT_EQ(env.regs[R_ECX], 16u);
    EXPECT_EQ(env.cc_src, X86_EFLAGS_SF | X86_EFLAGS_ZF);
}

TEST(SseString, EdgeCases)
{
    // The most negative EAX counts as 16 valid bytes: no SF.
    VectorRegister a = to_reg(bytes_of("abc")), b = to_reg(bytes_of("zzzzzzzzzzzzzzzz"));
    env.regs[R_EAX] = 0x80000000;
    env.regs[R_EDX] = 16;
    helper_pcmpestri_xmm(&env, &a, &b, 0x00);
    EXPECT_EQ(env.cc_src & X86_EFLAGS_SF, 0u);

    // Implicit, equal any, a three-byte set and a text without a zero: SF,
    // no ZF; no match is ECX 16 with CF clear.
    helper_pcmpistri_xmm(&env, &a, &b, 0x00);
    EXPECT_EQ(env.cc_src, X86_EFLAGS_SF);
    EXPECT_EQ(env.regs[R_ECX], 16u);

    // An empty needle matches at 0.
    VectorRegister empty = to_reg(V128{});
    helper_pcmpistri_xmm(&env, &empty, &b, 0x0c);
    EXPECT_EQ(env.regs[R_ECX], 0u);

    // Masked negative with three valid text bytes inverts only bits 0-2.
    VectorRegister three = to_reg(bytes_of("abq"));
    helper_pcmpistrm_xmm(&env, &a, &three, 0x30);
    EXPECT_EQ(env.xmm_regs[0].q[0], 0x4u);
    EXPECT_EQ(env.xmm_regs[0].q[1], 0u);

    // The element-mask form for words fills whole words.
    V128 wa{}, wb{};
    wa.w[0] = 7;
    wb.w[0] = 7;
    wb.w[1] = 8;
    wb.w[2] = 7;
    for (int k = 3; k < 8; k++) {
        wb.w[k] = 9;
    }
    VectorRegister ra = to_reg(wa), rb = to_reg(wb);
    helper_pcmpistrm_xmm(&env, &ra, &rb, 0x41);
    const uint16_t want[8] = {0xffff, 0, 0xffff, 0, 0, 0, 0, 0};
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(env.xmm_regs[0].w[k], want[k]) << k;
    }
}

// ---- CRC32 ----

TEST(Crc32, CheckValueOfTheCastagnoliPolynomial)
{
    EXPECT_EQ(helper_crc32(0, 0, 8), 0u);
    uint32_t crc = 0xffffffff;
    for (const char *p = "123456789"; *p; p++) {
        crc = helper_crc32(crc, uint8_t(*p), 8);
    }
    EXPECT_EQ(~crc, 0xe3069283u);
}

TEST(Crc32, MatchesTheHostForEachWidth)
{
    if (!host_has("sse4.2")) {
        GTEST_SKIP() << "the host has no SSE4.2";
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; i++) {
        const uint32_t crc = rng(), data = rng();
        for (int bits : {8, 16, 32}) {
            // Bits of data above the width do not take part.
            EXPECT_EQ(helper_crc32(crc, data, uint32_t(bits)), host_crc32(crc, data, bits))
                << bits << " " << crc << " " << data;
        }
    }
}

// ---- Carry-less multiply and AES on the host ----

#pragma GCC push_options
#pragma GCC target("pclmul,aes")

template <int kImm> V128 host_clmul(V128 a, V128 b)
{
    V128 r;
    r.m = _mm_clmulepi64_si128(a.m, b.m, kImm);
    return r;
}

template <int kImm> V128 host_keygen(V128 a)
{
    V128 r;
    r.m = _mm_aeskeygenassist_si128(a.m, kImm);
    return r;
}

V128 host_aes(int op, V128 a, V128 b)
{
    V128 r;
    switch (op) {
    case 0:
        r.m = _mm_aesenc_si128(a.m, b.m);
        break;
    case 1:
        r.m = _mm_aesenclast_si128(a.m, b.m);
        break;
    case 2:
        r.m = _mm_aesdec_si128(a.m, b.m);
        break;
    case 3:
        r.m = _mm_aesdeclast_si128(a.m, b.m);
        break;
    default:
        r.m = _mm_aesimc_si128(b.m);
        break;
    }
    return r;
}

#pragma GCC pop_options

V128 random_v128(std::mt19937 &rng)
{
    V128 v;
    for (uint32_t &l : v.l) {
        l = rng();
    }
    return v;
}

TEST(Pclmulqdq, SmallProductAndEveryQuadSelectionMatchTheHost)
{
    V128 three{};
    three.q[0] = 3;
    VectorRegister d = to_reg(three), s = to_reg(three);
    helper_pclmulqdq_xmm(&env, &d, &s, 0);
    EXPECT_EQ(d.q[0], 5u);
    EXPECT_EQ(d.q[1], 0u);
    EXPECT_TRUE(upper_untouched(d));

    if (!host_has("pclmul")) {
        GTEST_SKIP() << "the host has no PCLMULQDQ";
    }
    using Clmul = V128 (*)(V128, V128);
    const std::pair<uint32_t, Clmul> forms[] = {{0x00, host_clmul<0x00>},
                                                {0x01, host_clmul<0x01>},
                                                {0x10, host_clmul<0x10>},
                                                {0x11, host_clmul<0x11>}};
    std::mt19937 rng(3);
    for (int i = 0; i < 500; i++) {
        V128 a = random_v128(rng), b = random_v128(rng);
        if (i == 0) {
            a.q[0] = a.q[1] = b.q[0] = b.q[1] = ~uint64_t(0);
        }
        for (const auto &[imm, host] : forms) {
            const V128 want = host(a, b);
            VectorRegister rd = to_reg(a), rs = to_reg(b);
            helper_pclmulqdq_xmm(&env, &rd, &rs, imm);
            EXPECT_EQ(hex(from_reg(rd)), hex(want)) << imm << " " << hex(a) << " " << hex(b);
        }
    }
}

TEST(Aes, RoundsMatchTheHost)
{
    if (!host_has("aes")) {
        GTEST_SKIP() << "the host has no AES instructions";
    }
    void (*const helpers[])(CPUX86State *, VectorRegister *, VectorRegister *) = {
        helper_aesenc_xmm, helper_aesenclast_xmm, helper_aesdec_xmm, helper_aesdeclast_xmm,
        helper_aesimc_xmm};
    std::mt19937 rng(5);
    for (int i = 0; i < 500; i++) {
        const V128 a = random_v128(rng), b = random_v128(rng);
        for (int op = 0; op < 5; op++) {
            VectorRegister rd = to_reg(a), rs = to_reg(b);
            helpers[op](&env, &rd, &rs);
            EXPECT_EQ(hex(from_reg(rd)), hex(host_aes(op, a, b))) << op;
            EXPECT_TRUE(upper_untouched(rd));
            // The same register as state and key.
            VectorRegister same = to_reg(a);
            helpers[op](&env, &same, &same);
            EXPECT_EQ(hex(from_reg(same)), hex(host_aes(op, a, a))) << op;
        }
        using Keygen = V128 (*)(V128);
        const std::pair<uint32_t, Keygen> keygens[] = {
            {0x00, host_keygen<0x00>}, {0x01, host_keygen<0x01>}, {0x36, host_keygen<0x36>},
            {0xff, host_keygen<0xff>}};
        for (const auto &[imm, host] : keygens) {
            const V128 want = host(b);
            VectorRegister rd = to_reg(a), rs = to_reg(b);
            helper_aeskeygenassist_xmm(&env, &rd, &rs, imm);
            EXPECT_EQ(hex(from_reg(rd)), hex(want)) << imm;
        }
    }
}

// FIPS-197 appendix C.1: the key schedule through AESKEYGENASSIST, ten
// rounds each way, the decryption keys through AESIMC.
TEST(Aes, Fips197Aes128Example)
{
    V128 key, plain, cipher;
    for (int i = 0; i < 16; i++) {
        key.b[i] = uint8_t(i);
        plain.b[i] = uint8_t(i * 0x11);
    }
    const uint8_t want[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    memcpy(cipher.b, want, 16);

    static const uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    VectorRegister rk[11];
    rk[0] = to_reg(key);
    for (int r = 1; r <= 10; r++) {
        VectorRegister assist;
        helper_aeskeygenassist_xmm(&env, &assist, &rk[r - 1], kRcon[r - 1]);
        rk[r] = rk[r - 1];
        uint32_t t = assist.l[3];
        for (int k = 0; k < 4; k++) {
            rk[r].l[k] = rk[r - 1].l[k] ^ t;
            t = rk[r].l[k];
        }
    }
    EXPECT_EQ(rk[10].l[3], 0xc5302b4du); // the schedule's last word, bytes 4d 2b 30 c5

    VectorRegister state = to_reg(plain);
    for (int i = 0; i < 16; i++) {
        state.b[i] ^= rk[0].b[i];
    }
    for (int r = 1; r < 10; r++) {
        helper_aesenc_xmm(&env, &state, &rk[r]);
    }
    helper_aesenclast_xmm(&env, &state, &rk[10]);
    EXPECT_EQ(hex(from_reg(state)), hex(cipher));

    for (int i = 0; i < 16; i++) {
        state.b[i] ^= rk[10].b[i];
    }
    for (int r = 9; r >= 1; r--) {
        VectorRegister dk;
        helper_aesimc_xmm(&env, &dk, &rk[r]);
        helper_aesdec_xmm(&env, &state, &dk);
    }
    helper_aesdeclast_xmm(&env, &state, &rk[0]);
    EXPECT_EQ(hex(from_reg(state)), hex(plain));
}

} // namespace
