// The SSE4.2 string and text compares (PCMPESTRI, PCMPESTRM, PCMPISTRI,
// PCMPISTRM), CRC32, the carry-less multiply PCLMULQDQ and the AES round
// instructions.  All work on the low 16 bytes of their XMM slots and leave
// bytes 16-63 alone.
//
// String compares.  The control byte selects the element (bits 0-1:
// unsigned byte, unsigned word, signed byte, signed word), the aggregation
// (bits 2-3), the polarity (bits 4-5) and the output form (bit 6).  The
// first operand (the register) is the set, range list or needle; the
// second is the text, and bit j of the intermediate result speaks of its
// element j.  Valid lengths come from EAX and EDX (their magnitude,
// saturated; the most negative value counts as too large) or from the
// first zero element.  Flags go to cc_src as an EFLAGS image: CF result
// not zero, ZF text shorter than the register, SF set shorter than the
// register, OF result bit 0.
//
// Equal ordered keeps the matches that run off the end of the register: a
// needle whose leading elements match the last elements of a text that is
// valid to its end sets those bits, as string searches over consecutive
// blocks need.
#include "util/osdep.h"

#include <array>
#include <bit>
#include <cstring>

#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

// ---- String compares ----

struct StrOperand {
    int32_t e[16];
};

enum Aggregation : uint32_t { EQUAL_ANY = 0, RANGES = 1, EQUAL_EACH = 2, EQUAL_ORDERED = 3 };
enum Polarity : uint32_t { POSITIVE = 0, NEGATIVE = 1, MASKED_POSITIVE = 2, MASKED_NEGATIVE = 3 };

constexpr uint32_t CTRL_WORDS = 0x01;
constexpr uint32_t CTRL_SIGNED = 0x02;
constexpr uint32_t CTRL_MOST_SIGNIFICANT = 0x40; // index forms; mask forms: element mask

unsigned element_count(uint32_t ctrl)
{
    return (ctrl & CTRL_WORDS) ? 8 : 16;
}

StrOperand read_elements(const VectorRegister *r, uint32_t ctrl)
{
    StrOperand o;
    for (unsigned k = 0; k < element_count(ctrl); k++) {
        switch (ctrl & 3) {
        case 0:
            o.e[k] = r->b[k];
            break;
        case 1:
            o.e[k] = r->w[k];
            break;
        case 2:
            o.e[k] = int8_t(r->b[k]);
            break;
        default:
            o.e[k] = int16_t(r->w[k]);
            break;
        }
    }
    return o;
}

// The magnitude of a length register, saturated to the element count;
// computed in unsigned arithmetic, so 0x80000000 is simply too large.
unsigned explicit_length(uint32_t reg, unsigned count)
{
    const uint32_t magnitude = int32_t(reg) < 0 ? 0u - reg : reg;
    return magnitude > count ? count : unsigned(magnitude);
}

unsigned implicit_length(const StrOperand &o, unsigned count)
{
    for (unsigned k = 0; k < count; k++) {
        if (o.e[k] == 0) {
            return k;
        }
    }
    return count;
}

// The intermediate result after polarity; cc_src gets the flags.
uint32_t string_compare(CPUX86State *env, const VectorRegister *d, const VectorRegister *s,
                        uint32_t ctrl, unsigned ld, unsigned ls)
{
    const unsigned n = element_count(ctrl);
    const StrOperand a = read_elements(d, ctrl), b = read_elements(s, ctrl);
    const uint32_t all = (1u << n) - 1;
    uint32_t r = 0;

    switch ((ctrl >> 2) & 3) {
    case EQUAL_ANY:
        for (unsigned j = 0; j < ls; j++) {
            for (unsigned i = 0; i < ld; i++) {
                if (a.e[i] == b.e[j]) {
                    r |= 1u << j;
                    break;
                }
            }
        }
        break;
    case RANGES:
        for (unsigned j = 0; j < ls; j++) {
            for (unsigned i = 0; i + 1 < ld; i += 2) {
                if (a.e[i] <= b.e[j] && b.e[j] <= a.e[i + 1]) {
                    r |= 1u << j;
                    break;
                }
            }
        }
        break;
    case EQUAL_EACH:
        for (unsigned j = 0; j < n; j++) {
            const bool in_d = j < ld, in_s = j < ls;
            if (in_d != in_s) {
                continue;
            }
            if (!in_d || a.e[j] == b.e[j]) {
                r |= 1u << j;
            }
        }
        break;
    case EQUAL_ORDERED:
        // Bit j: the needle matches from text element j on, as far as the
        // needle or the register goes; a needle element past the text's
        // valid length never matches.
        for (unsigned j = 0; j < n; j++) {
            bool match = true;
            for (unsigned i = 0; i < ld && j + i < n; i++) {
                if (j + i >= ls || a.e[i] != b.e[j + i]) {
                    match = false;
                    break;
                }
            }
            if (match) {
                r |= 1u << j;
            }
        }
        break;
    }

    switch ((ctrl >> 4) & 3) {
    case NEGATIVE:
        r ^= all;
        break;
    case MASKED_NEGATIVE:
        r ^= (1u << ls) - 1;
        break;
    default:
        break;
    }

    env->cc_src = (ld < n ? X86_EFLAGS_SF : 0) | (ls < n ? X86_EFLAGS_ZF : 0) |
                  (r != 0 ? X86_EFLAGS_CF : 0) | ((r & 1) ? X86_EFLAGS_OF : 0);
    return r;
}

void index_result(CPUX86State *env, uint32_t r, uint32_t ctrl)
{
    if (r == 0) {
        env->regs[R_ECX] = element_count(ctrl);
        return;
    }
    env->regs[R_ECX] = (ctrl & CTRL_MOST_SIGNIFICANT) ? 31 - std::countl_zero(r)
                                                      : std::countr_zero(r);
}

// Into XMM register 0: the bits zero-extended, or each element all ones or
// zero by its bit.
void mask_result(CPUX86State *env, uint32_t r, uint32_t ctrl)
{
    VectorRegister &x0 = env->xmm_regs[0];
    if (!(ctrl & CTRL_MOST_SIGNIFICANT)) {
        x0.q[0] = r;
        x0.q[1] = 0;
        return;
    }
    for (unsigned k = 0; k < element_count(ctrl); k++) {
        const bool set = (r >> k) & 1;
        if (ctrl & CTRL_WORDS) {
            x0.w[k] = set ? 0xffff : 0;
        } else {
            x0.b[k] = set ? 0xff : 0;
        }
    }
}

uint32_t explicit_compare(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t ctrl)
{
    const unsigned n = element_count(ctrl);
    return string_compare(env, d, s, ctrl, explicit_length(env->regs[R_EAX], n),
                          explicit_length(env->regs[R_EDX], n));
}

uint32_t implicit_compare(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t ctrl)
{
    const unsigned n = element_count(ctrl);
    return string_compare(env, d, s, ctrl, implicit_length(read_elements(d, ctrl), n),
                          implicit_length(read_elements(s, ctrl), n));
}

// ---- CRC-32C ----

// The reflected Castagnoli polynomial, one byte per table step (the same
// as eight steps of the bitwise division).
constexpr uint32_t kCrc32cPoly = 0x82f63b78;

constexpr std::array<uint32_t, 256> make_crc32c_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ ((c & 1) ? kCrc32cPoly : 0);
        }
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrc32cTable = make_crc32c_table();

// ---- AES ----

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    while (b != 0) {
        if (b & 1) {
            p ^= a;
        }
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return p;
}

// The S-box from its definition: the multiplicative inverse (0 for 0)
// followed by the affine map.
constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> s{};
    for (unsigned x = 0; x < 256; x++) {
        uint8_t inv = 0;
        for (unsigned y = 1; y < 256 && x != 0; y++) {
            if (gf_mul(uint8_t(x), uint8_t(y)) == 1) {
                inv = uint8_t(y);
                break;
            }
        }
        uint8_t v = inv;
        for (int k = 1; k <= 4; k++) {
            v ^= uint8_t((inv << k) | (inv >> (8 - k)));
        }
        s[x] = uint8_t(v ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> make_inv_sbox(const std::array<uint8_t, 256> &s)
{
    std::array<uint8_t, 256> inv{};
    for (unsigned x = 0; x < 256; x++) {
        inv[s[x]] = uint8_t(x);
    }
    return inv;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
constexpr std::array<uint8_t, 256> kInvSbox = make_inv_sbox(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);

// Result byte i comes from state byte kShiftRows[i] (byte i is row i mod 4
// of column i div 4).
constexpr uint8_t kShiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
constexpr uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

using AesState = std::array<uint8_t, 16>;

AesState load_state(const VectorRegister *r)
{
    AesState s;
    memcpy(s.data(), r->b, 16);
    return s;
}

void store_state(VectorRegister *r, const AesState &s)
{
    memcpy(r->b, s.data(), 16);
}

AesState shift_and_substitute(const AesState &in, const uint8_t (&rows)[16],
                              const std::array<uint8_t, 256> &box)
{
    AesState out;
    for (int i = 0; i < 16; i++) {
        out[i] = box[in[rows[i]]];
    }
    return out;
}

// Each column times the fixed polynomial with coefficients m (rotated per
// row).
AesState mix_columns(const AesState &in, const uint8_t (&m)[4])
{
    AesState out;
    for (int c = 0; c < 4; c++) {
        const uint8_t *col = &in[4 * c];
        for (int r = 0; r < 4; r++) {
            out[4 * c + r] = uint8_t(gf_mul(col[r], m[0]) ^ gf_mul(col[(r + 1) & 3], m[1]) ^
                                     gf_mul(col[(r + 2) & 3], m[2]) ^
                                     gf_mul(col[(r + 3) & 3], m[3]));
        }
    }
    return out;
}

constexpr uint8_t kMix[4] = {2, 3, 1, 1};
constexpr uint8_t kInvMix[4] = {14, 11, 13, 9};

void add_round_key(VectorRegister *d, AesState state, const AesState &key)
{
    for (int i = 0; i < 16; i++) {
        state[i] ^= key[i];
    }
    store_state(d, state);
}

uint32_t sub_word(uint32_t w)
{
    return uint32_t(kSbox[w & 0xff]) | uint32_t(kSbox[(w >> 8) & 0xff]) << 8 |
           uint32_t(kSbox[(w >> 16) & 0xff]) << 16 | uint32_t(kSbox[w >> 24]) << 24;
}

uint32_t rot_word(uint32_t w)
{
    return (w >> 8) | (w << 24);
}

} // namespace

// ---- String compares ----

void helper_pcmpestri_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t ctrl)
{
    index_result(env, explicit_compare(env, d, s, ctrl), ctrl);
}

void helper_pcmpestrm_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t ctrl)
{
    mask_result(env, explicit_compare(env, d, s, ctrl), ctrl);
}

void helper_pcmpistri_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t ctrl)
{
    index_result(env, implicit_compare(env, d, s, ctrl), ctrl);
}

void helper_pcmpistrm_xmm(CPUX86State *env, VectorRegister *d, VectorRegister *s, uint32_t ctrl)
{
    mask_result(env, implicit_compare(env, d, s, ctrl), ctrl);
}

// ---- CRC32 ----

// The low bits (8, 16 or 32) of data folded into crc, least significant
// byte first; no inversion here (the guest does it).
uint32_t helper_crc32(uint32_t crc, uint32_t data, uint32_t bits)
{
    const uint32_t bytes = bits >= 32 ? 4 : bits / 8;
    for (uint32_t k = 0; k < bytes; k++) {
        crc = (crc >> 8) ^ kCrc32cTable[(crc ^ (data >> (8 * k))) & 0xff];
    }
    return crc;
}

// ---- Carry-less multiply ----

// The 128-bit XOR-product of the selected quads: a shifted left by every
// set bit position of b.
void helper_pclmulqdq_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s, uint32_t imm)
{
    const uint64_t a = d->q[imm & 1];
    const uint64_t b = s->q[(imm >> 4) & 1];
    uint64_t lo = 0, hi = 0;
    for (unsigned k = 0; k < 64; k++) {
        if ((b >> k) & 1) {
            lo ^= a << k;
            hi ^= k == 0 ? 0 : a >> (64 - k);
        }
    }
    d->q[0] = lo;
    d->q[1] = hi;
}

// ---- AES: destination is the state, source the round key ----

void helper_aesenc_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    const AesState key = load_state(s);
    add_round_key(d, mix_columns(shift_and_substitute(load_state(d), kShiftRows, kSbox), kMix),
                  key);
}

void helper_aesenclast_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    const AesState key = load_state(s);
    add_round_key(d, shift_and_substitute(load_state(d), kShiftRows, kSbox), key);
}

void helper_aesdec_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    const AesState key = load_state(s);
    add_round_key(
        d, mix_columns(shift_and_substitute(load_state(d), kInvShiftRows, kInvSbox), kInvMix), key);
}

void helper_aesdeclast_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    const AesState key = load_state(s);
    add_round_key(d, shift_and_substitute(load_state(d), kInvShiftRows, kInvSbox), key);
}

void helper_aesimc_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s)
{
    store_state(d, mix_columns(load_state(s), kInvMix));
}

void helper_aeskeygenassist_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s,
                                uint32_t imm)
{
    const uint32_t x1 = sub_word(s->l[1]), x3 = sub_word(s->l[3]);
    d->l[0] = x1;
    d->l[1] = rot_word(x1) ^ (imm & 0xff);
    d->l[2] = x3;
    d->l[3] = rot_word(x3) ^ (imm & 0xff);
}
