// The generic vector operations run on the host: every operation at every
// element size, expanded three ways (AVX2, AVX alone, no host vectors) and
// compared byte for byte with a scalar reference, tail and neighbouring
// bytes included, the host code of the modes without AVX2 read back for
// AVX2 instructions; the choice of expansion on the op list; the
// descriptor.
#include "util/osdep.h"

#include "tcg/i386/tcg-host-probe.h"
#include "tcg/tcg-op-gvec.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg-runtime-gvec.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <ios>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host-code.h"
#include "tcg-test-util.h"
#include "x86-disassembler.h"

namespace {

// The CPU state of these tests: three 256-byte vector registers with
// 64-byte guards around each, and the scalar operand.  16-byte aligned as
// the helpers' accesses need.
constexpr uint32_t REG = 256 + 64;
// The layout comes to a at 64, b at 384, d at 704 and the scalar at 1024, in a state of 1088
// bytes. Each offset is a multiple of 64, so it meets the alignment rule of the expanders for
// every size used here.
constexpr uint32_t A_OFS = 64;
constexpr uint32_t B_OFS = A_OFS + REG;
constexpr uint32_t D_OFS = B_OFS + REG;
constexpr uint32_t SCALAR_OFS = D_OFS + REG;
// The runner hands this to the generated code in place of tcgtest::TestEnv, so cpu_env points at
// bytes[0] and the offsets above are CPU state offsets as they stand.
struct alignas(64) VecEnv {
    uint8_t bytes[SCALAR_OFS + 64];
};

// features is the set of host features left visible while the mode runs; the two AVX bits are what
// tells the modes apart.
struct Mode {
    const char *name;
    uint32_t features;
};
const Mode modes[] = {
    {"avx2", TCG_HOST_ALL},
    {"avx", TCG_HOST_ALL & ~TCG_HOST_AVX2},
    {"novec", TCG_HOST_ALL & ~(TCG_HOST_AVX1 | TCG_HOST_AVX2)},
};

// Narrows the visible host features for one scope. The destructor goes back to TCG_HOST_ALL, not
// to the mask found at construction, so two of these must not be nested: the inner one would lift
// the outer one's mask when it ends.
class FeatureMask {
  public:
    explicit FeatureMask(uint32_t mask) { tcg_host_features_mask_for_testing(mask); }
    ~FeatureMask() { tcg_host_features_mask_for_testing(TCG_HOST_ALL); }
};

struct Sizes {
    uint32_t oprsz, maxsz;
};
// Pairs of operation size and register size; where maxsz is larger, the bytes between must come
// out zero. 48 splits into 32 + 16. 160 would take five 32-byte steps, which is past the inline
// limit that VectorTypeRules checks, and 256 is the largest size the descriptor can hold.
const Sizes sizes[] = {{8, 8}, {8, 16}, {16, 32}, {48, 64}, {64, 64}, {160, 256}, {256, 256}};

uint64_t elem_mask(unsigned vece)
{
    // vece is the log2 of the element's bytes, so an element has 8 << vece bits: MO_16 gives (1 <<
    // 16) - 1 = 0xffff. MO_64 is taken apart because a shift by 64 is undefined.
    return vece == MO_64 ? ~uint64_t(0) : (uint64_t(1) << (8 << vece)) - 1;
}

int64_t sext(unsigned vece, uint64_t x)
{
    // The element is moved up until its sign bit is bit 63, then shifted back arithmetically. For
    // a byte 0x80 both shifts are by 56 and the result is -128. Bits of x above the element are
    // pushed out, so x need not be masked.
    int bits = 8 << vece;
    return bits == 64 ? int64_t(x) : int64_t(x << (64 - bits)) >> (64 - bits);
}

uint64_t get_elem(const uint8_t *p, unsigned vece)
{
    // Starting from zero matters: the copy fills the low 1 << vece bytes on this little-endian
    // host and leaves the rest, so the element comes back zero-extended.
    uint64_t v = 0;
    memcpy(&v, p, size_t(1) << vece);
    return v;
}

void put_elem(uint8_t *p, unsigned vece, uint64_t v)
{
    // Stores the low 1 << vece bytes of v and drops the rest; the neighbouring elements are not
    // touched.
    memcpy(p, &v, size_t(1) << vece);
}

// One operation: how to emit it and what it means for one element (x from
// a, y from b or the scalar, both zero-extended; the result is masked).
struct OpCase {
    const char *name;
    // Both bounds are included. The plain bitwise operations give the same bytes at any element
    // size, so their entries stop at MO_8, and dup_i32 stops at MO_32 because its operand has no
    // more bits.
    unsigned min_vece, max_vece;
    // Emits the ops for one operation on offsets into the CPU state. All forms share this
    // signature; an operation ignores the operands it has no use for.
    std::function<void(unsigned vece, uint32_t d, uint32_t a, uint32_t b, uint32_t oprsz,
                       uint32_t maxsz, int64_t imm)>
        emit;
    // May return garbage above the element, as reference() masks the result. When it is null,
    // reference() takes the expected element from a + 8 instead, which is what dup_mem needs.
    std::function<uint64_t(unsigned vece, uint64_t x, uint64_t y, int64_t imm)> ref;
    // Immediates to try; for shifts a function of the element size.
    std::function<std::vector<int64_t>(unsigned vece)> imms;
    // When false, reference() passes the scalar's low element as y instead of the element of b.
    bool uses_b = true;
};

std::vector<int64_t> no_imm(unsigned)
{
    // One dummy value, so that the loop over immediates still runs the operation once.
    return {0};
}

std::vector<int64_t> shift_counts(unsigned vece)
{
    // The smallest count, one in the middle and the largest legal one: 1, 3, 7 for bytes and 1, 3,
    // 63 for 64-bit elements.
    return {1, 3, (8 << vece) - 1};
}

std::vector<int64_t> sar_counts(unsigned vece)
{
    // The 64-bit arithmetic shift is expanded differently around half the element:
    // ExpansionFollowsTheHostAndTheSize sees a blend at 32 and a compare at 40. The counts
    // therefore sit on both sides of 32 and on it.
    if (vece == MO_64) {
        return {1, 31, 32, 33, 63};
    }
    return shift_counts(vece);
}

uint64_t sat_signed(unsigned vece, __int128 v)
{
    // v is 128 bits wide so that the sum or difference of two 64-bit elements is exact before it
    // is clamped. For bytes max is 127 and min is -128, so 100 + 100 = 200 gives 127.
    __int128 max = (__int128(1) << ((8 << vece) - 1)) - 1;
    __int128 min = -max - 1;
    return uint64_t(v > max ? max : v < min ? min : v);
}

uint64_t cmp_ref(TCGCond c, unsigned vece, uint64_t x, uint64_t y)
{
    // The operands arrive zero-extended, which suits the unsigned conditions; the signed ones need
    // these copies. With bytes x = 0xff and y = 1, LT holds (-1 < 1) and LTU does not (255 < 1).
    int64_t sx = sext(vece, x), sy = sext(vece, y);
    bool r = false;
    switch (c) {
    case TCG_COND_NEVER: r = false; break;
    case TCG_COND_ALWAYS: r = true; break;
    case TCG_COND_EQ: r = x == y; break;
    case TCG_COND_NE: r = x != y; break;
    case TCG_COND_LT: r = sx < sy; break;
    case TCG_COND_GE: r = sx >= sy; break;
    case TCG_COND_LE: r = sx <= sy; break;
    case TCG_COND_GT: r = sx > sy; break;
    case TCG_COND_LTU: r = x < y; break;
    case TCG_COND_GEU: r = x >= y; break;
    case TCG_COND_LEU: r = x <= y; break;
    case TCG_COND_GTU: r = x > y; break;
    }
    // A true comparison sets every bit of the element, not just bit 0; the caller's mask cuts the
    // 64 ones down to the element size.
    return r ? ~uint64_t(0) : 0;
}

// The scalar of the "s" forms comes from the CPU state, so that no
// constant folding hides the replication.
TCGv_i64 load_scalar()
{
    // All 64 bits are loaded whatever the element size, so the expansion itself has to pick the
    // low element. The temp belongs to the caller, who must free it or tcg_check_temp_count()
    // reports a leak.
    TCGv_i64 c = tcg_temp_new_i64();
    tcg_gen_ld_i64(c, cpu_env, SCALAR_OFS);
    return c;
}

// These macros bend the expanders' different parameter lists to the one signature of OpCase::emit.
// OP3 passes both vector operands and drops the immediate.
#define OP3(fn) [](unsigned v, uint32_t d, uint32_t a, uint32_t b, uint32_t o, uint32_t m, int64_t) { fn(v, d, a, b, o, m); }
#define OP2(fn) [](unsigned v, uint32_t d, uint32_t a, uint32_t, uint32_t o, uint32_t m, int64_t) { fn(v, d, a, o, m); }
// The immediate comes last in the common signature but goes before the sizes in the expander's
// call.
#define OPI(fn) [](unsigned v, uint32_t d, uint32_t a, uint32_t, uint32_t o, uint32_t m, int64_t i) { fn(v, d, a, i, o, m); }
// The scalar temp is created and freed around the call, so the leak check that follows sees what
// the expander itself left behind.
#define OPS(fn)                                                                              \
    [](unsigned v, uint32_t d, uint32_t a, uint32_t, uint32_t o, uint32_t m, int64_t) {      \
        TCGv_i64 c = load_scalar();                                                          \
        fn(v, d, a, c, o, m);                                                                \
        tcg_temp_free_i64(c);                                                                \
    }
// One condition gives a whole table entry: its name, the emitter and the reference all derive from
// the same token, so they cannot drift apart.
#define CMP(cond)                                                                            \
    {"cmp_" #cond, MO_8, MO_64,                                                             \
     [](unsigned v, uint32_t d, uint32_t a, uint32_t b, uint32_t o, uint32_t m, int64_t) {   \
         tcg_gen_gvec_cmp(TCG_COND_##cond, v, d, a, b, o, m);                                \
     },                                                                                      \
     [](unsigned v, uint64_t x, uint64_t y, int64_t) { return cmp_ref(TCG_COND_##cond, v, x, y); }, \
     no_imm}

const std::vector<OpCase> &op_cases()
{
    // Built on the first call and kept. A null imms marks the entries whose immediate is the
    // scalar from the CPU state, and a null ref marks dup_mem.
    static const std::vector<OpCase> cases = {
        {"mov", MO_8, MO_64, OP2(tcg_gen_gvec_mov), [](unsigned, uint64_t x, uint64_t, int64_t) { return x; }, no_imm, false},
        {"not", MO_8, MO_64, OP2(tcg_gen_gvec_not), [](unsigned, uint64_t x, uint64_t, int64_t) { return ~x; }, no_imm, false},
        {"neg", MO_8, MO_64, OP2(tcg_gen_gvec_neg), [](unsigned, uint64_t x, uint64_t, int64_t) { return -x; }, no_imm, false},
        {"add", MO_8, MO_64, OP3(tcg_gen_gvec_add), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x + y; }, no_imm},
        {"sub", MO_8, MO_64, OP3(tcg_gen_gvec_sub), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x - y; }, no_imm},
        {"mul", MO_8, MO_64, OP3(tcg_gen_gvec_mul), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x * y; }, no_imm},
        {"ssadd", MO_8, MO_64, OP3(tcg_gen_gvec_ssadd),
         [](unsigned v, uint64_t x, uint64_t y, int64_t) { return sat_signed(v, __int128(sext(v, x)) + sext(v, y)); }, no_imm},
        {"sssub", MO_8, MO_64, OP3(tcg_gen_gvec_sssub),
         [](unsigned v, uint64_t x, uint64_t y, int64_t) { return sat_signed(v, __int128(sext(v, x)) - sext(v, y)); }, no_imm},
        {"usadd", MO_8, MO_64, OP3(tcg_gen_gvec_usadd),
         [](unsigned v, uint64_t x, uint64_t y, int64_t) {
             // The sum is taken in 128 bits because at MO_64 it may carry out: ~0 + 1 would wrap
             // to 0 and pass for a small result, where here it exceeds the mask and is clamped to
             // ~0.
             unsigned __int128 s = (unsigned __int128)x + y;
             return s > elem_mask(v) ? elem_mask(v) : uint64_t(s);
         }, no_imm},
        {"ussub", MO_8, MO_64, OP3(tcg_gen_gvec_ussub),
         [](unsigned, uint64_t x, uint64_t y, int64_t) { return x < y ? 0 : x - y; }, no_imm},
        {"and", MO_8, MO_8, OP3(tcg_gen_gvec_and), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x & y; }, no_imm},
        {"or", MO_8, MO_8, OP3(tcg_gen_gvec_or), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x | y; }, no_imm},
        {"xor", MO_8, MO_8, OP3(tcg_gen_gvec_xor), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x ^ y; }, no_imm},
        {"andc", MO_8, MO_8, OP3(tcg_gen_gvec_andc), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x & ~y; }, no_imm},
        {"orc", MO_8, MO_8, OP3(tcg_gen_gvec_orc), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x | ~y; }, no_imm},
        {"adds", MO_8, MO_64, OPS(tcg_gen_gvec_adds), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x + y; }, no_imm, false},
        {"subs", MO_8, MO_64, OPS(tcg_gen_gvec_subs), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x - y; }, no_imm, false},
        {"muls", MO_8, MO_64, OPS(tcg_gen_gvec_muls), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x * y; }, no_imm, false},
        {"ands", MO_8, MO_64, OPS(tcg_gen_gvec_ands), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x & y; }, no_imm, false},
        {"xors", MO_8, MO_64, OPS(tcg_gen_gvec_xors), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x ^ y; }, no_imm, false},
        {"ors", MO_8, MO_64, OPS(tcg_gen_gvec_ors), [](unsigned, uint64_t x, uint64_t y, int64_t) { return x | y; }, no_imm, false},
        // The constant forms get the scalar's value as a translation-time
        // constant: imm is the CPU state's scalar, set by the runner.
        {"addi", MO_8, MO_64, OPI(tcg_gen_gvec_addi), [](unsigned, uint64_t x, uint64_t, int64_t i) { return x + uint64_t(i); }, nullptr, false},
        {"muli", MO_8, MO_64, OPI(tcg_gen_gvec_muli), [](unsigned, uint64_t x, uint64_t, int64_t i) { return x * uint64_t(i); }, nullptr, false},
        {"andi", MO_8, MO_64, OPI(tcg_gen_gvec_andi), [](unsigned, uint64_t x, uint64_t, int64_t i) { return x & uint64_t(i); }, nullptr, false},
        {"xori", MO_8, MO_64, OPI(tcg_gen_gvec_xori), [](unsigned, uint64_t x, uint64_t, int64_t i) { return x ^ uint64_t(i); }, nullptr, false},
        {"ori", MO_8, MO_64, OPI(tcg_gen_gvec_ori), [](unsigned, uint64_t x, uint64_t, int64_t i) { return x | uint64_t(i); }, nullptr, false},
        {"shli", MO_8, MO_64, OPI(tcg_gen_gvec_shli),
         [](unsigned, uint64_t x, uint64_t, int64_t n) { return x << n; }, shift_counts, false},
        {"shri", MO_8, MO_64, OPI(tcg_gen_gvec_shri),
         [](unsigned, uint64_t x, uint64_t, int64_t n) { return x >> n; }, shift_counts, false},
        {"sari", MO_8, MO_64, OPI(tcg_gen_gvec_sari),
         [](unsigned v, uint64_t x, uint64_t, int64_t n) { return uint64_t(sext(v, x) >> n); }, sar_counts, false},
        // Duplicates: the element comes from the scalar (dup_i32, dup_i64,
        // the constant forms) or from the first element of a (dup_mem).
        {"dup_i32", MO_8, MO_32,
         [](unsigned v, uint32_t d, uint32_t, uint32_t, uint32_t o, uint32_t m, int64_t) {
             // Loads the low 32 bits at SCALAR_OFS. The reference reads its element from the same
             // address, so both see the same low bits.
             TCGv_i32 c = tcg_temp_new_i32();
             tcg_gen_ld_i32(c, cpu_env, SCALAR_OFS);
             tcg_gen_gvec_dup_i32(v, d, o, m, c);
             tcg_temp_free_i32(c);
         },
         [](unsigned, uint64_t, uint64_t y, int64_t) { return y; }, no_imm, false},
        {"dup_i64", MO_8, MO_64,
         [](unsigned v, uint32_t d, uint32_t, uint32_t, uint32_t o, uint32_t m, int64_t) {
             TCGv_i64 c = load_scalar();
             tcg_gen_gvec_dup_i64(v, d, o, m, c);
             tcg_temp_free_i64(c);
         },
         [](unsigned, uint64_t, uint64_t y, int64_t) { return y; }, no_imm, false},
        {"dupi", MO_8, MO_64,
         [](unsigned v, uint32_t d, uint32_t, uint32_t, uint32_t o, uint32_t m, int64_t i) {
             // The constant forms come as one function per element size, and each cast keeps the
             // low element of the 64-bit immediate. The reference returns all of i and relies on
             // the mask in reference() for the same cut.
             switch (v) {
             case MO_8: tcg_gen_gvec_dup8i(d, o, m, uint8_t(i)); break;
             case MO_16: tcg_gen_gvec_dup16i(d, o, m, uint16_t(i)); break;
             case MO_32: tcg_gen_gvec_dup32i(d, o, m, uint32_t(i)); break;
             default: tcg_gen_gvec_dup64i(d, o, m, uint64_t(i)); break;
             }
         },
         [](unsigned, uint64_t, uint64_t, int64_t i) { return uint64_t(i); }, nullptr, false},
        {"dup_mem", MO_8, MO_64,
         [](unsigned v, uint32_t d, uint32_t a, uint32_t, uint32_t o, uint32_t m, int64_t) {
             // The source is the element 8 bytes into a. When the operation runs in place and is
             // longer than 8 bytes, the destination covers that source, so an expansion that read
             // it again after its first store would still have to find the same value there.
             tcg_gen_gvec_dup_mem(v, d, a + 8, o, m);
         },
         nullptr, no_imm, false},
        CMP(NEVER), CMP(ALWAYS), CMP(EQ), CMP(NE), CMP(LT), CMP(GE), CMP(LE), CMP(GT),
        CMP(LTU), CMP(GEU), CMP(LEU), CMP(GTU),
    };
    return cases;
}

// Element values near the bounds, where saturation, sign and carry go
// wrong; the rest random.
uint64_t pick_elem(std::mt19937_64 &rng, unsigned vece)
{
    uint64_t m = elem_mask(vece);
    // The value with just the sign bit set. For bytes m is 0xff and top is 0x80, so the list below
    // becomes 0, 1, 0xff, 0xfe, 0x80, 0x7f, 0x81 and 2.
    uint64_t top = (m >> 1) + 1;
    const uint64_t special[] = {0, 1, m, m - 1, top, top - 1, top + 1, 2};
    uint64_t r = rng();
    // One draw decides twice: bit 0 chooses between special and random, and the next three bits
    // index the eight special values.
    if (r & 1) {
        return special[(r >> 1) % 8];
    }
    return rng() & m;
}

// The VEX forms that came with AVX2, all with prefix 66: the 256-bit
// integer operations of maps 0F, 0F38 and 0F3A (the moves, conversions and
// float forms of AVX excepted), and those new with AVX2 at every width.
struct Avx2Opcodes {
    // Map and opcode together name the operation, since the same opcode byte means different
    // things in different maps.
    unsigned map; // VEX.mmmmm: 1 = 0F, 2 = 0F38, 3 = 0F3A
    // An inclusive range of opcodes; a single opcode has first equal to last.
    uint8_t first, last;
    // True for operations that did not exist before AVX2, where the 128-bit form counts as well.
    // False where AVX already had the 128-bit form, so that only the 256-bit one tells.
    bool any_width;
};
// The gaps are deliberate. In map 0F, for instance, 0x6e, 0x6f, 0xd6 and 0xe7 are moves and 0xe6
// is a conversion, which AVX has at its own widths. Rows may stand in any order, as one match is
// enough.
constexpr Avx2Opcodes avx2_opcodes[] = {
    {1, 0x60, 0x6d, false}, // punpck*, pack*, pcmpgt*
    {1, 0x70, 0x76, false}, // pshufd, shifts by an immediate, pcmpeq*
    {1, 0xd1, 0xd5, false}, // shifts, paddq, pmullw
    {1, 0xd7, 0xe5, false}, // pmovmskb, psubus*, pand, pandn, pmin*, pmax*, pavg*, psra*, pmulh*
    {1, 0xe8, 0xfe, false}, // psubs*, pminsw, por, padds*, pmaxsw, pxor, shifts, psub*, padd*
    {2, 0x00, 0x0b, false}, // pshufb to pmulhrsw
    {2, 0x1c, 0x1e, false}, // pabs*
    {2, 0x20, 0x25, false}, // pmovsx*
    {2, 0x28, 0x2b, false}, // pmuldq, pcmpeqq, movntdqa, packusdw
    {2, 0x30, 0x35, false}, // pmovzx*
    {2, 0x37, 0x40, false}, // pcmpgtq, pmin*, pmax*, pmulld
    {2, 0x36, 0x36, true},  // vpermd
    {2, 0x45, 0x47, true},  // vpsrlv*, vpsravd, vpsllv*
    {2, 0x58, 0x5a, true},  // vpbroadcastd, vpbroadcastq, vbroadcasti128
    {2, 0x78, 0x79, true},  // vpbroadcastb, vpbroadcastw
    {3, 0x00, 0x02, true},  // vpermq, vpermpd, vpblendd
    {3, 0x0e, 0x0f, false}, // pblendw, palignr
    {3, 0x38, 0x39, true},  // vinserti128, vextracti128
    {3, 0x46, 0x46, true},  // vperm2i128
    {3, 0x4c, 0x4c, false}, // pblendvb
};

// Whether the n-byte instruction at p is one of those.
bool needs_avx2(const uint8_t *p, size_t n)
{
    unsigned map, l, pp;
    uint8_t opcode;
    // The length tests keep the reads inside the instruction. As an example, c5 fd fe c1 is vpaddd
    // on ymm registers: 0xfd has L = 1 and pp = 1, and opcode 0xfe lies in the fifth row. With f9
    // as second byte L is 0, the xmm form, and the answer is no.
    if (n >= 3 && p[0] == 0xc5) {
        // Two bytes: map 0F implied, then R vvvv L pp.
        map = 1;
        l = (p[1] >> 2) & 1;
        pp = p[1] & 3;
        opcode = p[2];
    } else if (n >= 4 && p[0] == 0xc4) {
        // Three bytes: R X B mmmmm, then W vvvv L pp.
        map = p[1] & 0x1f;
        // The third byte is laid out like the second byte of the short form in its low seven bits,
        // so L and pp sit at the same places; the opcode moves one byte further.
        l = (p[2] >> 2) & 1;
        pp = p[2] & 3;
        opcode = p[3];
    } else {
        // Without one of the two VEX prefixes the instruction is not among the forms of the table.
        return false;
    }
    // pp = 1 stands for the prefix 66, which all table rows assume. The same opcode under another
    // prefix is a different instruction and must not match.
    if (pp != 1) {
        return false;
    }
    for (const Avx2Opcodes &o : avx2_opcodes) {
        // L = 1 means 256 bits. For rows without any_width, a 128-bit form passes as plain AVX.
        if (o.map == map && opcode >= o.first && opcode <= o.last && (l || o.any_width)) {
            return true;
        }
    }
    return false;
}

// The first instruction of tb's host code (its constants excluded) that
// needs AVX2, or that does not decode; empty when there is none.
std::string avx2_code_in(const TranslationBlock &tb)
{
    // Shared by all calls, so the many blocks of the big test do not set up a disassembler each.
    static Disassembler dis;
    const uint8_t *code = tb.tc.ptr;
    // Start of the constants placed after the code, or null when the block has none. It lives in
    // the shared context and not in tb, so this function has to be called right after tb was
    // generated, before another translation.
    const uint8_t *data = tcg_ctx->code_gen_data;
    // Decoding stops where the constants begin, because data bytes read as instructions could look
    // like AVX2 code or fail to decode.
    size_t size = data ? size_t(data - code) : tb.tc.size;
    for (const DisassembledInsn &insn : dis.decode(code, size)) {
        // An instruction that does not decode counts as a finding too; otherwise it could hide an
        // AVX2 form, and the decoder might be out of step with the code after it.
        if (insn.text.find("(bad)") != std::string::npos ||
            needs_avx2(code + insn.offset, insn.size)) {
            return "+" + std::to_string(insn.offset) + " " + insn.text + " (" +
                   hex(code + insn.offset, insn.size) + ")";
        }
    }
    return "";
}

// Shared by the tests that execute their code: fill() prepares a state, reference() computes what
// it should become and run_one() translates, runs and compares.
class GvecRun : public ::testing::Test {
  protected:
    void SetUp() override { tcgtest::init(); }

    // Random bytes everywhere, bound-heavy elements in the sources.
    void fill(VecEnv &env, unsigned vece, std::mt19937_64 &rng)
    {
        // The guards, the destination and the tail get random bytes as well. A stray write or a
        // tail that was not cleared then shows up as a difference, which it might not do against
        // zeros.
        for (auto &b : env.bytes) {
            b = uint8_t(rng());
        }
        // The sources are filled over their whole 256 bytes, not just oprsz, so an operation that
        // works past its size produces visible results.
        for (uint32_t ofs : {A_OFS, B_OFS}) {
            for (uint32_t i = 0; i < 256; i += 1u << vece) {
                put_elem(env.bytes + ofs + i, vece, pick_elem(rng, vece));
            }
        }
        // The low element is a picked value and the bits above it are random, so a scalar that is
        // replicated without being cut to the element size gives wrong lanes. The % binds tighter
        // than <<: the count is 8, 16 or 32, and 0 at MO_64, where 64 would be undefined.
        put_elem(env.bytes + SCALAR_OFS, MO_64, pick_elem(rng, vece) | (rng() << (8 << vece) % 64));
    }

    // The expected state after op; d may be a.
    VecEnv reference(const OpCase &c, const VecEnv &in, unsigned vece, uint32_t d, uint32_t a,
                     uint32_t b, Sizes sz, int64_t imm)
    {
        // Everything outside the destination is expected to stay as it was, so the result starts
        // as a copy. Elements are read from in and written to out, which keeps the in-place case
        // right even after earlier elements have been stored.
        VecEnv out = in;
        uint64_t scalar = get_elem(in.bytes + SCALAR_OFS, vece);
        for (uint32_t i = 0; i < sz.oprsz; i += 1u << vece) {
            uint64_t x = get_elem(in.bytes + a + i, vece);
            uint64_t y = c.uses_b ? get_elem(in.bytes + b + i, vece) : scalar;
            // The immediate is cut to the element size, as the constant forms get a full 64-bit
            // value. Shift counts pass unchanged: the largest, 63, is well below the 64-bit mask,
            // and 7 below 0xff.
            uint64_t r = c.ref ? c.ref(vece, x, y, imm & int64_t(elem_mask(vece)))
                               : get_elem(in.bytes + a + 8, vece);
            put_elem(out.bytes + d + i, vece, r & elem_mask(vece));
        }
        // The tail from oprsz to maxsz must be zero. With equal sizes the length is 0 and nothing
        // is cleared.
        memset(out.bytes + d + sz.oprsz, 0, sz.maxsz - sz.oprsz);
        return out;
    }

    // Translates and runs one operation; empty when it matched.
    std::string run_one(const OpCase &c, unsigned vece, Sizes sz, int64_t imm, bool in_place,
                        std::mt19937_64 &rng)
    {
        // Static, but filled anew on every call, so nothing carries over from the operation
        // before.
        static VecEnv env;
        fill(env, vece, rng);
        uint32_t d = in_place ? A_OFS : D_OFS;
        // Entries without imms take the scalar just filled in as their constant, so this has to
        // come after fill(). They thereby get varied values although the caller passes 0.
        int64_t value = c.imms ? imm : int64_t(get_elem(env.bytes + SCALAR_OFS, MO_64));
        // Computed before the code runs, because the run overwrites env, including the source when
        // d is a.
        VecEnv want = reference(c, env, vece, d, A_OFS, B_OFS, sz, value);

        tcgtest::start();
        tcg_gen_insn_start(0, 0);
        c.emit(vece, d, A_OFS, B_OFS, sz.oprsz, sz.maxsz, value);
        // Asked right after the emitter, while no other temps have been made in this block, so a
        // count above zero is the operation's own.
        if (tcg_check_temp_count()) {
            return "a temp leaked";
        }
        // Ends the block and hands control back to the runner; without it the generated code would
        // have no exit.
        tcg_gen_exit_tb(0);
        TranslationBlock tb;
        if (tcgtest::gen(&tb) < 0) {
            return "no code";
        }
        // Right results from an AVX2 instruction prove nothing on a host
        // that has AVX2: the code itself must do without.
        if (!host_has_avx2) {
            // Done before the block is executed, so that a wrong choice of instruction is reported
            // as such and not as a difference in bytes.
            std::string avx2 = avx2_code_in(tb);
            if (!avx2.empty()) {
                return "AVX2 code: " + avx2;
            }
        }
        tcgtest::run(tb, reinterpret_cast<tcgtest::TestEnv *>(&env));
        // The whole state is compared: sources, guards and scalar must be unchanged, not just the
        // destination right.
        for (uint32_t i = 0; i < sizeof(env.bytes); i++) {
            if (env.bytes[i] != want.bytes[i]) {
                char buf[128];
                // The second number is relative to the destination. For sizes 16/32, d+20 points
                // at the tail, d-3 at a write before the register and d+40 at one behind it.
                snprintf(buf, sizeof(buf), "byte %d (d%+d): got %02x want %02x", int(i),
                         int(i) - int(d), env.bytes[i], want.bytes[i]);
                return buf;
            }
        }
        return "";
    }
};

TEST_F(GvecRun, EveryOperationMatchesTheScalarReferenceInEveryMode)
{
    // A fixed seed makes runs repeatable. The generator is shared by all cases, so adding or
    // reordering entries changes the data of the cases after them.
    std::mt19937_64 rng(2318);
    int failures = 0;
    for (const Mode &mode : modes) {
        // Lives for one pass of the loop, so the mask is lifted before the next mode sets its own.
        FeatureMask mask(mode.features);
        for (const OpCase &c : op_cases()) {
            for (unsigned vece = c.min_vece; vece <= c.max_vece; vece++) {
                // Entries with a null imms run once; the 0 is a placeholder that run_one()
                // replaces by the scalar.
                std::vector<int64_t> imms = c.imms ? c.imms(vece) : std::vector<int64_t>{0};
                for (Sizes sz : sizes) {
                    for (int64_t imm : imms) {
                        for (bool in_place : {false, true}) {
                            std::string err = run_one(c, vece, sz, imm, in_place, rng);
                            // The counter moves only on an error, because && skips it otherwise.
                            // The first 20 failures are printed and the rest just counted, which
                            // the check at the end still catches.
                            if (!err.empty() && failures++ < 20) {
                                ADD_FAILURE() << mode.name << " " << c.name << " vece " << vece
                                              << " " << sz.oprsz << "/" << sz.maxsz << " imm "
                                              << imm << (in_place ? " in place" : "") << ": "
                                              << err;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// The reading of the code finds what the AVX2 expansion emits (a 256-bit
// integer op, a broadcast at 128 bits), and nothing in that of AVX alone.
TEST_F(GvecRun, TheCodeReadingFindsTheAvx2Forms)
{
    // The two AVX2 cases need code that really uses AVX2, which a host without it cannot be asked
    // for.
    if (!(tcg_host_probed_features() & TCG_HOST_AVX2)) {
        GTEST_SKIP() << "the host has no AVX2";
    }
    const uint32_t avx2 = TCG_HOST_ALL, avx = TCG_HOST_ALL & ~TCG_HOST_AVX2;
    auto add32 = [] { tcg_gen_gvec_add(MO_32, D_OFS, A_OFS, B_OFS, 32, 32); };
    // At 16 bytes nothing is 256 bits wide, so the broadcast of the scalar is the one thing that
    // can be found. This covers the any_width rows, as add32 covers the others.
    auto adds8 = [] {
        TCGv_i64 c = load_scalar();
        tcg_gen_gvec_adds(MO_8, D_OFS, A_OFS, c, 16, 16);
        tcg_temp_free_i64(c);
    };
    struct {
        const char *what;
        uint32_t features;
        std::function<void()> emit;
        const char *found; // in the text of the first AVX2 instruction, "" for none
    } cases[] = {
        {"add32 32 bytes", avx2, add32, "vpaddd ymm"},
        {"add32 32 bytes, AVX", avx, add32, ""},
        {"adds8 16 bytes", avx2, adds8, "vpbroadcastb xmm"},
        {"adds8 16 bytes, AVX", avx, adds8, ""},
    };
    for (const auto &c : cases) {
        FeatureMask mask(c.features);
        tcgtest::start();
        tcg_gen_insn_start(0, 0);
        c.emit();
        tcg_gen_exit_tb(0);
        TranslationBlock tb;
        ASSERT_GT(tcgtest::gen(&tb), 0) << c.what;
        // Any 256-bit loads before the add are plain AVX and are passed over, so the first hit is
        // expected to be the operation itself.
        std::string first = avx2_code_in(tb);
        if (*c.found) {
            EXPECT_NE(first.find(c.found), std::string::npos) << c.what << ": " << first;
        } else {
            // An empty text also means that all of the code decoded.
            EXPECT_EQ(first, "") << c.what;
        }
    }
}

// A 16-byte element repeated over oprsz bytes, with and without host
// vectors, then the tail.
TEST_F(GvecRun, DuplicatesASixteenByteElement)
{
    std::mt19937_64 rng(16);
    for (const Mode &mode : modes) {
        FeatureMask mask(mode.features);
        for (Sizes sz : {Sizes{16, 16}, Sizes{32, 32}, Sizes{48, 64}, Sizes{64, 128}}) {
            static VecEnv env;
            fill(env, MO_8, rng);
            VecEnv want = env;
            for (uint32_t i = 0; i < sz.oprsz; i++) {
                // The 16 source bytes begin 8 into a and repeat: byte 15 comes from a + 23 and
                // byte 16 from a + 8 again. That start is a multiple of 8 but not of 16, so the
                // load cannot count on 16-byte alignment.
                want.bytes[D_OFS + i] = env.bytes[A_OFS + 8 + i % 16];
            }
            memset(want.bytes + D_OFS + sz.oprsz, 0, sz.maxsz - sz.oprsz);

            tcgtest::start();
            tcg_gen_insn_start(0, 0);
            // Element size 4 means 1 << 4 = 16 bytes, one step beyond MO_64, so it does not fit an
            // integer temp.
            tcg_gen_gvec_dup_mem(4, D_OFS, A_OFS + 8, sz.oprsz, sz.maxsz);
            EXPECT_EQ(tcg_check_temp_count(), 0);
            tcg_gen_exit_tb(0);
            TranslationBlock tb;
            ASSERT_GT(tcgtest::gen(&tb), 0);
            if (!host_has_avx2) {
                EXPECT_EQ(avx2_code_in(tb), "") << mode.name << " " << sz.oprsz;
            }
            tcgtest::run(tb, reinterpret_cast<tcgtest::TestEnv *>(&env));
            EXPECT_EQ(memcmp(env.bytes, want.bytes, sizeof(env.bytes)), 0)
                << mode.name << " " << sz.oprsz << "/" << sz.maxsz;
        }
    }
}

// ---------------------------------------------------------------------------
// The choice of expansion, read off the op list.

// Occurrences of an op ("add_vec/256" for a vector op of that width) or of
// a call of the named helper ("call gvec_add64").
int count_ops(const std::string &what)
{
    int n = 0;
    TCG_FOREACH_OP(op, tcg_ctx) {
        const TCGOpDef &def = tcg_op_defs[op->opc];
        std::string name = def.name;
        // The width goes on vector ops alone, so integer ops keep names such as add_i64. The
        // length field counts doublings of 64 bits: 0, 1 and 2 give /64, /128 and /256.
        if (def.flags & TCG_OPF_VECTOR) {
            name += "/" + std::to_string(64 << TCGOP_VECL(op));
        }
        if (op->opc == INDEX_op_call) {
            // A call op holds its outputs, then its inputs, then the function's address, so the
            // address stands at the sum of the two counts. Calls all share one opcode, which is
            // why the helper's name replaces the op's.
            const char *h = tcg_helper_name(tcg_ctx, reinterpret_cast<void *>(
                                                         op->args[TCGOP_CALLO(op) + TCGOP_CALLI(op)]));
            name = std::string("call ") + (h ? h : "?");
        }
        // The comparison adds 1 for a match and 0 otherwise; the whole name has to agree, so
        // add_vec/128 is not counted under add_vec/256.
        n += name == what;
    }
    return n;
}

struct ChoiceCase {
    const char *what;
    uint32_t features;
    std::function<void()> emit;
    // Only the ops named here are checked; others may occur freely. A count of 0 states that the
    // op must be absent.
    std::vector<std::pair<const char *, int>> counts;
};

TEST(GvecChoice, ExpansionFollowsTheHostAndTheSize)
{
    const uint32_t avx2 = TCG_HOST_ALL, avx = TCG_HOST_ALL & ~TCG_HOST_AVX2,
                   novec = TCG_HOST_ALL & ~(TCG_HOST_AVX1 | TCG_HOST_AVX2);
    // The counts include the tail. In the first entry 16/32 takes two loads for a and b and one
    // add, but two stores: one for the result and one for the zeros that dupi_vec makes. In the
    // second, 48/64 likewise stores 16 bytes twice, once as result and once as tail.
    const ChoiceCase cases[] = {
        {"add32 16/32: one 16-byte step, one 16-byte zero store", avx2,
         [] { tcg_gen_gvec_add(MO_32, D_OFS, A_OFS, B_OFS, 16, 32); },
         {{"ld_vec/128", 2}, {"add_vec/128", 1}, {"st_vec/128", 2}, {"dupi_vec/128", 1}}},
        {"48 bytes: one 32-byte and one 16-byte step", avx2,
         [] { tcg_gen_gvec_add(MO_32, D_OFS, A_OFS, B_OFS, 48, 64); },
         {{"add_vec/256", 1}, {"add_vec/128", 1}, {"st_vec/256", 1}, {"st_vec/128", 2}}},
        {"48 bytes at 128 bits only: three 16-byte steps", avx,
         [] { tcg_gen_gvec_add(MO_32, D_OFS, A_OFS, B_OFS, 48, 64); },
         {{"add_vec/128", 3}, {"add_vec/256", 0}}},
        {"sari64 48 bytes: 256 bits only, so no vectors and too long for integers", avx2,
         [] { tcg_gen_gvec_sari(MO_64, D_OFS, A_OFS, 40, 48, 64); },
         {{"call gvec_sar64i", 1}, {"sari_vec/256", 0}}},
        {"sari64 64 bytes: two 32-byte steps", avx2,
         [] { tcg_gen_gvec_sari(MO_64, D_OFS, A_OFS, 40, 64, 64); },
         {{"cmp_vec/256", 2}, {"st_vec/256", 2}}},
        {"sari64 by 32 takes the blend", avx2,
         [] { tcg_gen_gvec_sari(MO_64, D_OFS, A_OFS, 32, 32, 32); },
         {{"x86_blend_vec/256", 1}, {"sari_vec/256", 1}, {"cmp_vec/256", 0}}},
        {"256 bytes never inline", avx2,
         [] { tcg_gen_gvec_add(MO_8, D_OFS, A_OFS, B_OFS, 256, 256); },
         {{"call gvec_add8", 1}, {"add_vec/256", 0}}},
        {"no AVX: 16 bytes of add64 are two 64-bit steps", novec,
         [] { tcg_gen_gvec_add(MO_64, D_OFS, A_OFS, B_OFS, 16, 16); },
         {{"add_i64", 2}, {"st_i64", 2}}},
        {"no AVX: 64 bytes of add64 call the helper", novec,
         [] { tcg_gen_gvec_add(MO_64, D_OFS, A_OFS, B_OFS, 64, 128); },
         {{"call gvec_add64", 1}, {"ld_i64", 0}, {"movi_i32", 1}}},
        {"mul64 has no vector form", avx2,
         [] { tcg_gen_gvec_mul(MO_64, D_OFS, A_OFS, B_OFS, 32, 32); },
         {{"mul_i64", 4}, {"mul_vec/256", 0}}},
        {"no AVX: cmp GT of words calls lt16", novec,
         [] { tcg_gen_gvec_cmp(TCG_COND_GT, MO_16, D_OFS, A_OFS, B_OFS, 16, 16); },
         {{"call gvec_lt16", 1}}},
        {"cmp64 without vectors: setcond and neg", novec,
         [] { tcg_gen_gvec_cmp(TCG_COND_LEU, MO_64, D_OFS, A_OFS, B_OFS, 32, 32); },
         {{"setcond_i64", 4}, {"neg_i64", 4}}},
        {"usadd32 16 bytes: four 32-bit saturating adds with vectors too", avx2,
         [] { tcg_gen_gvec_usadd(MO_32, D_OFS, A_OFS, B_OFS, 16, 16); },
         {{"movcond_i32", 4}, {"add_vec/128", 0}}},
        {"ssadd always calls its helper", avx2,
         [] { tcg_gen_gvec_ssadd(MO_8, D_OFS, A_OFS, B_OFS, 16, 16); },
         {{"call gvec_ssadd8", 1}}},
        {"neg never uses vectors (no neg_vec on this host)", avx2,
         [] { tcg_gen_gvec_neg(MO_32, D_OFS, A_OFS, 16, 16); },
         {{"neg_i32", 4}, {"sub_vec/128", 0}}},
        {"not uses vectors though prefer_int64", avx2,
         [] { tcg_gen_gvec_not(MO_8, D_OFS, A_OFS, 32, 32); },
         {{"xor_vec/256", 1}}},
        {"mov 8 bytes prefers a 64-bit integer move", avx2,
         [] { tcg_gen_gvec_mov(MO_8, D_OFS, A_OFS, 8, 8); },
         {{"ld_i64", 1}, {"ld_vec/64", 0}}},
        {"a zero constant covers the tail in one pass", novec,
         [] { tcg_gen_gvec_dup8i(D_OFS, 8, 16, 0); },
         {{"st_i64", 2}, {"movi_i64", 1}}},
        {"dup_i32 of 32-bit elements, 16 bytes, no vectors: four 4-byte stores", novec,
         [] {
             // The temp never gets a value, which is fine here because the ops are counted and the
             // block is not run.
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_gvec_dup_i32(MO_32, D_OFS, 16, 16, t);
             tcg_temp_free_i32(t);
         },
         {{"st_i32", 4}}},
        {"dup_i32 of 32-bit elements, 32 bytes, no vectors: insert, four 8-byte stores", novec,
         [] {
             // Here two 32-bit copies are first joined in a 64-bit temp, so 32 bytes need four
             // stores instead of eight. At 16 bytes the case above expects the elements to be
             // stored one by one.
             TCGv_i32 t = tcg_temp_new_i32();
             tcg_gen_gvec_dup_i32(MO_32, D_OFS, 32, 32, t);
             tcg_temp_free_i32(t);
         },
         {{"extu_i32_i64", 1}, {"st_i64", 4}}},
        {"dup_mem of a 16-byte element twice", avx,
         [] { tcg_gen_gvec_dup_mem(4, D_OFS, A_OFS, 32, 32); },
         {{"ld_vec/128", 1}, {"st_vec/128", 2}}},
        {"shli by 0 with d == a is only the tail", avx2,
         [] { tcg_gen_gvec_shli(MO_8, A_OFS, A_OFS, 0, 16, 32); },
         {{"st_vec/128", 1}, {"ld_vec/128", 0}}},
    };
    // The table can be built before this, since its entries merely hold functions; ops are emitted
    // later, by c.emit().
    tcgtest::init();
    if (!(tcg_host_probed_features() & TCG_HOST_AVX2)) {
        GTEST_SKIP() << "the host has no AVX2";
    }
    for (const ChoiceCase &c : cases) {
        FeatureMask mask(c.features);
        tcgtest::start();
        c.emit();
        // The list is read without calling gen(), so the counts show what the expander chose and
        // not what a later pass made of it.
        EXPECT_EQ(tcg_check_temp_count(), 0) << c.what;
        for (const auto &[op, n] : c.counts) {
            EXPECT_EQ(count_ops(op), n) << c.what << ": " << op << "\n" << tcgtest::logged_ops(tcg_ctx);
        }
    }
}

TEST(GvecChoice, VectorTypeRules)
{
    tcgtest::init();
    if (!(tcg_host_probed_features() & TCG_HOST_AVX2)) {
        GTEST_SKIP() << "the host has no AVX2";
    }
    FeatureMask mask(TCG_HOST_ALL);
    // TCGType(0) in want stands for no vector type, and TCGOpcode(0) in op for no particular op
    // being required. 144 bytes are four 32-byte steps and one of 16 and still pass, while 160 are
    // five of 32 and do not. A 64-bit sari of 48 bytes fails because the last 16 would need a
    // 128-bit form.
    struct {
        TCGOpcode op;
        unsigned vece;
        uint32_t size;
        bool prefer_int64;
        TCGType want;
    } cases[] = {
        {INDEX_op_add_vec, MO_8, 32, false, TCG_TYPE_V256},
        {INDEX_op_add_vec, MO_8, 144, false, TCG_TYPE_V256},
        {INDEX_op_add_vec, MO_8, 160, false, TCGType(0)},
        {INDEX_op_add_vec, MO_8, 16, false, TCG_TYPE_V128},
        {INDEX_op_add_vec, MO_8, 8, false, TCG_TYPE_V64},
        {INDEX_op_add_vec, MO_64, 8, true, TCGType(0)},
        {INDEX_op_sari_vec, MO_64, 48, false, TCGType(0)},
        {INDEX_op_sari_vec, MO_64, 64, false, TCG_TYPE_V256},
        {INDEX_op_neg_vec, MO_8, 32, false, TCGType(0)},
        {INDEX_op_mul_vec, MO_64, 32, false, TCGType(0)},
        {TCGOpcode(0), MO_8, 64, true, TCG_TYPE_V256},
        {TCGOpcode(0), MO_8, 8, true, TCGType(0)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gvec_choose_vector_type(c.op, c.vece, c.size, c.prefer_int64), c.want)
            << tcg_op_defs[c.op].name << " vece " << c.vece << " size " << c.size;
    }
}

// ---------------------------------------------------------------------------
// The descriptor and the size rules.

TEST(GvecDesc, FieldsRoundTrip)
{
    // Sizes are stored as units of 8 less one: 16 gives 16 / 8 - 1 = 1 in bits 0 to 4, and 32
    // gives 3 in bits 5 to 9. The remaining 22 bits hold the data, so -1 sets all of them.
    uint32_t d = simd_desc_make(16, 32, -1);
    EXPECT_EQ(d & 31, 1u);
    EXPECT_EQ((d >> 5) & 31, 3u);
    EXPECT_EQ(d >> 10, (1u << 22) - 1);
    EXPECT_EQ(simd_data(d), -1);
    // The upper limits: 256 / 8 - 1 = 31 just fills five bits, and 2097151 is 2^21 - 1, the
    // largest signed 22-bit value. The last check below takes the smallest, -2^21.
    d = simd_desc_make(256, 256, 2097151);
    EXPECT_EQ((d >> 5) & 31, 31u);
    EXPECT_EQ(simd_oprsz(d), 256u);
    EXPECT_EQ(simd_maxsz(d), 256u);
    EXPECT_EQ(simd_data(d), 2097151);
    EXPECT_EQ(simd_data(simd_desc_make(8, 8, -2097152)), -2097152);
}

TEST(GvecDescDeathTest, RefusesWhatItCannotEncode)
{
    // One more than the largest data value; in 22 bits it would read back as -2097152.
    EXPECT_DEATH(simd_desc_make(16, 32, 2097152), "data == sextract");
    EXPECT_DEATH(simd_desc_make(12, 32, 0), "oprsz % 8 == 0");
    // 264 is a multiple of 8, but it is beyond 256: 264 / 8 - 1 = 32 needs a sixth bit and would
    // spill into the data field.
    EXPECT_DEATH(simd_desc_make(16, 264, 0), "maxsz % 8 == 0");
    // 0 would encode as 256, and oprsz above maxsz would let the helper
    // write past the register.
    EXPECT_DEATH(simd_desc_make(0, 16, 0), "oprsz > 0 && oprsz <= maxsz");
    EXPECT_DEATH(simd_desc_make(8, 0, 0), "oprsz > 0 && oprsz <= maxsz");
    EXPECT_DEATH(simd_desc_make(32, 16, 0), "oprsz > 0 && oprsz <= maxsz");
}

TEST(GvecDescDeathTest, OutOfLineCallsCheckTheDescriptor)
{
    // Each death check executes its statement in a child process, so the half-built block it
    // leaves behind does not disturb this one.
    tcgtest::init();
    // A translator may call these directly, past the expanders' checks.
    EXPECT_DEATH(
        {
            tcgtest::start();
            tcg_gen_gvec_3_ool(D_OFS, A_OFS, B_OFS, 32, 16, 0, gen_helper_gvec_add8);
        },
        "oprsz > 0 && oprsz <= maxsz");
    EXPECT_DEATH(
        {
            tcgtest::start();
            tcg_gen_gvec_2_ool(D_OFS, A_OFS, 0, 16, 0, gen_helper_gvec_not);
        },
        "oprsz > 0 && oprsz <= maxsz");
}

TEST(GvecDescDeathTest, SizeAlignmentAndOverlapRules)
{
    tcgtest::init();
    // Begins a fresh block for each attempt, so that the sizes and offsets are the only thing that
    // varies between the checks.
    auto add = [](uint32_t d, uint32_t a, uint32_t o, uint32_t m) {
        tcgtest::start();
        tcg_gen_gvec_add(MO_8, d, a, B_OFS, o, m);
    };
    // 24 is neither 8 nor a multiple of 16. The expected texts are regular expressions, hence the
    // escaped parentheses, bars and plus signs.
    EXPECT_DEATH(add(D_OFS, A_OFS, 24, 32), "\\(oprsz & opr_align\\) == 0");
    // The alignment follows maxsz, not oprsz: 8 bytes would be fine at this offset, but the tail
    // up to 16 asks for an offset that is a multiple of 16.
    EXPECT_DEATH(add(D_OFS + 8, A_OFS, 8, 16), "\\(ofs & max_align\\) == 0");
    EXPECT_DEATH(add(D_OFS, A_OFS, 16, 8), "oprsz <= maxsz");
    // Partial overlap of destination and source over maxsz.
    EXPECT_DEATH(add(A_OFS + 16, A_OFS, 16, 32), "d == a \\|\\| d \\+ s <= a");
    // For bytes the legal counts are 0 to 7, so 8 is the first one refused.
    EXPECT_DEATH(
        {
            tcgtest::start();
            tcg_gen_gvec_shli(MO_8, D_OFS, A_OFS, 8, 16, 16);
        },
        "shift >= 0 && shift < \\(8 << vece\\)");
}

TEST(GvecDesc, EightByteOperationsNeedOnlyEightByteAlignment)
{
    tcgtest::init();
    tcgtest::start();
    // The counterpart of the refusal above: the same kind of offset is accepted once maxsz is 8 as
    // well.
    tcg_gen_gvec_add(MO_8, D_OFS + 8, A_OFS + 8, B_OFS + 8, 8, 8);
    EXPECT_EQ(tcg_check_temp_count(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Packed-lane and saturating integer callbacks, against per-lane scalar
// arithmetic on random 64-bit values.

namespace {

// Per-lane reference: op on each lane of width bits.
uint64_t per_lane(unsigned bits, uint64_t a, uint64_t b,
                  const std::function<uint64_t(uint64_t, uint64_t)> &op)
{
    // Lanes are cut out before op sees them and its result is cut again, so nothing crosses a
    // border. Adding 0x01ff and 0x0001 by bytes gives 0xff + 1 = 0x00 in lane 0 and 1 in lane 1,
    // thus 0x0100. Width 64 avoids the undefined shift by 64.
    uint64_t m = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    uint64_t r = 0;
    for (unsigned i = 0; i < 64; i += bits) {
        r |= (op((a >> i) & m, (b >> i) & m) & m) << i;
    }
    return r;
}

struct LaneCase {
    const char *name;
    unsigned bits;
    // n is the shift count and is ignored by the other forms. Shifts work on a and negations on b,
    // so lane must read x or y to match.
    std::function<void(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int n)> emit;
    std::function<uint64_t(uint64_t x, uint64_t y, int n, unsigned bits)> lane;
    // Makes the test try several counts; otherwise the case runs once with n = 0.
    bool shift;
};

uint64_t sext_lane(uint64_t x, unsigned bits)
{
    // As sext(), but with the width given in bits and the result unsigned: 0x80 at 8 bits gives
    // 0xffffffffffffff80. bits must be from 1 to 64.
    return uint64_t(int64_t(x << (64 - bits)) >> (64 - bits));
}

const LaneCase lane_cases[] = {
    {"add8", 8, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { gen_lanes_add8_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x + y; }, false},
    {"add16", 16, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { gen_lanes_add16_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x + y; }, false},
    {"add32", 32, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { gen_lanes_add32_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x + y; }, false},
    {"sub8", 8, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { gen_lanes_sub8_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x - y; }, false},
    {"sub16", 16, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { gen_lanes_sub16_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x - y; }, false},
    {"sub32", 32, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { gen_lanes_sub32_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x - y; }, false},
    {"neg8", 8, [](TCGv_i64 d, TCGv_i64, TCGv_i64 b, int) { gen_lanes_neg8_i64(d, b); },
     [](uint64_t, uint64_t y, int, unsigned) { return -y; }, false},
    {"neg16", 16, [](TCGv_i64 d, TCGv_i64, TCGv_i64 b, int) { gen_lanes_neg16_i64(d, b); },
     [](uint64_t, uint64_t y, int, unsigned) { return -y; }, false},
    {"neg32", 32, [](TCGv_i64 d, TCGv_i64, TCGv_i64 b, int) { gen_lanes_neg32_i64(d, b); },
     [](uint64_t, uint64_t y, int, unsigned) { return -y; }, false},
    {"shl8i", 8, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64, int n) { gen_lanes_shl8i_i64(d, a, n); },
     [](uint64_t x, uint64_t, int n, unsigned) { return x << n; }, true},
    {"shl16i", 16, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64, int n) { gen_lanes_shl16i_i64(d, a, n); },
     [](uint64_t x, uint64_t, int n, unsigned) { return x << n; }, true},
    {"shr8i", 8, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64, int n) { gen_lanes_shr8i_i64(d, a, n); },
     [](uint64_t x, uint64_t, int n, unsigned) { return x >> n; }, true},
    {"shr16i", 16, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64, int n) { gen_lanes_shr16i_i64(d, a, n); },
     [](uint64_t x, uint64_t, int n, unsigned) { return x >> n; }, true},
    {"sar8i", 8, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64, int n) { gen_lanes_sar8i_i64(d, a, n); },
     [](uint64_t x, uint64_t, int n, unsigned bits) { return uint64_t(int64_t(sext_lane(x, bits)) >> n); },
     true},
    {"sar16i", 16, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64, int n) { gen_lanes_sar16i_i64(d, a, n); },
     [](uint64_t x, uint64_t, int n, unsigned bits) { return uint64_t(int64_t(sext_lane(x, bits)) >> n); },
     true},
    {"usadd64", 64, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { tcg_gen_usadd_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x + y < x ? ~uint64_t(0) : x + y; }, false},
    {"ussub64", 64, [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) { tcg_gen_ussub_i64(d, a, b); },
     [](uint64_t x, uint64_t y, int, unsigned) { return x < y ? 0 : x - y; }, false},
    {"usadd32", 32,
     [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) {
         // The 32-bit forms work on narrow temps, so the low halves are taken out first. The
         // result is zero-extended, which leaves the upper half of d zero; the test masks its
         // expected value to match.
         TCGv_i32 x = tcg_temp_new_i32(), y = tcg_temp_new_i32(), r = tcg_temp_new_i32();
         tcg_gen_extrl_i64_i32(x, a);
         tcg_gen_extrl_i64_i32(y, b);
         tcg_gen_usadd_i32(r, x, y);
         tcg_gen_extu_i32_i64(d, r);
         tcg_temp_free_i32(x);
         tcg_temp_free_i32(y);
         tcg_temp_free_i32(r);
     },
     [](uint64_t x, uint64_t y, int, unsigned) {
         // A wrapped sum is smaller than either operand: 0xffffffff + 1 gives 0, which is below
         // 0xffffffff, so the result is clamped.
         return uint32_t(x + y) < uint32_t(x) ? 0xffffffffu : uint32_t(x + y);
     },
     false},
    {"ussub32", 32,
     [](TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, int) {
         TCGv_i32 x = tcg_temp_new_i32(), y = tcg_temp_new_i32(), r = tcg_temp_new_i32();
         tcg_gen_extrl_i64_i32(x, a);
         tcg_gen_extrl_i64_i32(y, b);
         tcg_gen_ussub_i32(r, x, y);
         tcg_gen_extu_i32_i64(d, r);
         tcg_temp_free_i32(x);
         tcg_temp_free_i32(y);
         tcg_temp_free_i32(r);
     },
     [](uint64_t x, uint64_t y, int, unsigned) {
         // The comparison comes first because the difference would wrap: 1 - 2 must give 0, not
         // 0xffffffff.
         return uint32_t(x) < uint32_t(y) ? 0 : uint32_t(x - y);
     },
     false},
};

TEST(Lanes, EveryCallbackMatchesPerLaneArithmetic)
{
    tcgtest::init();
    std::mt19937_64 rng(5133);
    for (const LaneCase &c : lane_cases) {
        std::vector<int> counts = c.shift ? std::vector<int>{1, 3, int(c.bits) - 1}
                                          : std::vector<int>{0};
        for (int n : counts) {
            tcgtest::start();
            tcg_gen_insn_start(0, 0);
            TCGv_i64 d = tcg_temp_new_i64();
            // The inputs are globals 0 and 1 and the result goes by way of a fresh temp into
            // global 2, so the inputs are still intact when a mismatch is printed.
            c.emit(d, tcgtest::g64[0], tcgtest::g64[1], n);
            tcg_gen_mov_i64(tcgtest::g64[2], d);
            tcg_temp_free_i64(d);
            EXPECT_EQ(tcg_check_temp_count(), 0) << c.name;
            tcg_gen_exit_tb(0);
            TranslationBlock tb;
            ASSERT_GT(tcgtest::gen(&tb), 0);
            // The 32-bit saturating forms see only the low lane.
            unsigned lane_bits = c.bits;
            auto mask = [&](uint64_t v) {
                // Picks out usadd32 and ussub32 by the first letter and the width. add32 and sub32
                // work on both lanes and keep all 64 bits. A new 32-bit case whose name starts
                // with u would be cut to the low half too.
                return (c.name[0] == 'u' && c.bits == 32) ? uint64_t(uint32_t(v)) : v;
            };
            // The block is translated once and run on 200 inputs, as they come from the state and
            // not from constants.
            for (int k = 0; k < 200; k++) {
                tcgtest::TestEnv env{};
                // Lanes near the top bit and the bounds, then random ones.
                env.g64[0] = k < 8 ? per_lane(lane_bits, 0, 0, [&](uint64_t, uint64_t) {
                    // The operation ignores its arguments, so per_lane() simply copies one value
                    // into every lane, cut to the lane's width. For bytes k = 2 gives 0x7e, k = 3
                    // gives 0xbd and k = 7 gives 0x1b9, which becomes 0xb9.
                    return uint64_t(k) * 0x3f;
                }) : rng();
                // On every third round b is a run of ones from bit 0 up: all 64 for k = 0, 61 for
                // k = 3. Full lanes provoke carries and saturation; the % keeps the shift below
                // 64.
                env.g64[1] = k % 3 ? rng() : ~uint64_t(0) >> (k % 64);
                tcgtest::run(tb, &env);
                uint64_t want = mask(per_lane(lane_bits, env.g64[0], env.g64[1],
                                              [&](uint64_t x, uint64_t y) {
                                                  return c.lane(x, y, n, lane_bits);
                                              }));
                ASSERT_EQ(env.g64[2], want) << c.name << " n=" << n << " a=" << std::hex
                                            << env.g64[0] << " b=" << env.g64[1];
            }
        }
    }
}

// The worked values.
TEST(Lanes, CarriesBorrowsAndSignsStayInTheirLane)
{
    // Expected values are written out here instead of computed, so they also guard against a
    // mistake shared by the callbacks and per_lane(). For neg16 the two middle lanes are zero and
    // must remain so, while the outer 1s turn into 0xffff.
    struct {
        const char *name;
        // A plain function pointer is enough: the three-operand callbacks fit directly, and the
        // lambdas that drop an operand or fix a count capture nothing.
        void (*emit)(TCGv_i64, TCGv_i64, TCGv_i64);
        uint64_t a, b, want;
    } cases[] = {
        {"add8 carry stays in lane 0", gen_lanes_add8_i64, 0xff, 0x01, 0},
        {"add8 into the top bit", gen_lanes_add8_i64, 0x7f, 0x01, 0x80},
        {"sub8 borrows per lane", gen_lanes_sub8_i64, 0, 0x0101010101010101, ~uint64_t(0)},
        {"neg16", [](TCGv_i64 d, TCGv_i64, TCGv_i64 b) { gen_lanes_neg16_i64(d, b); }, 0,
         0x0001000000000001, 0xffff00000000ffff},
        {"shl8 by 1 of the top bits", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { gen_lanes_shl8i_i64(d, a, 1); },
         0x8080808080808080, 0, 0},
        {"shr8 by 7 of the top bits", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { gen_lanes_shr8i_i64(d, a, 7); },
         0x8080808080808080, 0, 0x0101010101010101},
        {"sar8 by 7", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { gen_lanes_sar8i_i64(d, a, 7); },
         0x8000000000000080, 0, 0xff000000000000ff},
        {"sar8 by 1 of 0x40", [](TCGv_i64 d, TCGv_i64 a, TCGv_i64) { gen_lanes_sar8i_i64(d, a, 1); },
         0x40, 0, 0x20},
        {"ussub64 of 1 and 2", tcg_gen_ussub_i64, 1, 2, 0},
    };
    tcgtest::init();
    for (const auto &c : cases) {
        tcgtest::start();
        tcg_gen_insn_start(0, 0);
        TCGv_i64 d = tcg_temp_new_i64();
        c.emit(d, tcgtest::g64[0], tcgtest::g64[1]);
        tcg_gen_mov_i64(tcgtest::g64[2], d);
        tcg_temp_free_i64(d);
        tcg_gen_exit_tb(0);
        TranslationBlock tb;
        ASSERT_GT(tcgtest::gen(&tb), 0);
        tcgtest::TestEnv env{};
        env.g64[0] = c.a;
        env.g64[1] = c.b;
        tcgtest::run(tb, &env);
        EXPECT_EQ(env.g64[2], c.want) << c.name;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The expanders and call emitters that no operation of this layer uses:
// form 4, the destination as input, the immediate in a temp, and the
// five-pointer and pointer-passing calls.  Test helpers stand in the
// helper table beside the real ones.

namespace {

// What the last call of a test helper received.
struct CallRecord {
    // Pointers in the order of the helper's parameters; slots beyond its count are null.
    void *p[6];
    uint64_t scalar;
    uint32_t desc;
};
// Written when the generated code runs, not when it is translated. The tests clear it beforehand,
// so an old record cannot pass for a new call.
CallRecord last_call;

// d = (a & b) | (~a & c) over oprsz bytes, then the tail.
void helper_test_bitsel(void *d, void *a, void *b, void *c, uint32_t desc)
{
    auto *dd = static_cast<uint8_t *>(d);
    auto *aa = static_cast<uint8_t *>(a);
    auto *bb = static_cast<uint8_t *>(b);
    auto *cc = static_cast<uint8_t *>(c);
    // Sizes come from the descriptor alone, as the caller passes no others. Byte i of the result
    // depends on byte i of the inputs, so d may be one of them.
    for (uint32_t i = 0; i < simd_oprsz(desc); i++) {
        dd[i] = uint8_t((aa[i] & bb[i]) | (~aa[i] & cc[i]));
    }
    // The helper has to clear the tail itself, since an out-of-line call leaves the whole of maxsz
    // to it.
    memset(dd + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}

// d += a << n, n in the 64-bit temp.
void helper_test_shladd(void *d, void *a, uint64_t n, uint32_t desc)
{
    // Noted so that the test can tell that the immediate arrived, apart from the result being
    // right.
    last_call.scalar = n;
    // Works in 64-bit elements, for which oprsz being a multiple of 8 is enough. The old value of
    // d is read before the sum is stored over it, because d is an operand too.
    for (uint32_t i = 0; i < simd_oprsz(desc); i += 8) {
        uint64_t x, y;
        memcpy(&x, static_cast<uint8_t *>(a) + i, 8);
        memcpy(&y, static_cast<uint8_t *>(d) + i, 8);
        y += x << n;
        memcpy(static_cast<uint8_t *>(d) + i, &y, 8);
    }
    memset(static_cast<uint8_t *>(d) + simd_oprsz(desc), 0, simd_maxsz(desc) - simd_oprsz(desc));
}

void helper_test_record5(void *d, void *a, void *b, void *c, void *x, uint32_t desc)
{
    // Notes the arguments and leaves the memory behind the pointers alone, so the tests may pass
    // addresses that are not valid.
    last_call = {{d, a, b, c, x, nullptr}, 0, desc};
}

void helper_test_record4(void *d, void *a, void *b, void *c, uint32_t desc)
{
    last_call = {{d, a, b, c, nullptr, nullptr}, 0, desc};
}

void helper_test_record3(void *d, void *a, void *b, uint32_t desc)
{
    last_call = {{d, a, b, nullptr, nullptr, nullptr}, 0, desc};
}

// Every helper that an emitter below calls has an entry here, and a new one needs its own. The
// flag fits because they touch just last_call and the memory their pointers name.
const HelperInfo test_gvec_helpers[] = {
    {reinterpret_cast<void *>(&helper_test_record3), "test_record3", HELPER_NO_GLOBALS, 0},
    {reinterpret_cast<void *>(&helper_test_bitsel), "test_bitsel", HELPER_NO_GLOBALS, 0},
    {reinterpret_cast<void *>(&helper_test_shladd), "test_shladd", HELPER_NO_GLOBALS, 0},
    {reinterpret_cast<void *>(&helper_test_record5), "test_record5", HELPER_NO_GLOBALS, 0},
    {reinterpret_cast<void *>(&helper_test_record4), "test_record4", HELPER_NO_GLOBALS, 0},
};
TCG_HELPER_TABLE(test_gvec_helpers)

void call(void *fn, std::initializer_list<TCGTemp *> args)
{
    // The temps are passed in the order of the helper's C parameters, the descriptor last. Nothing
    // checks the list against the function's signature, so the two must be kept in step by hand.
    tcg_gen_gvec_call(fn, args);
}

void gen_test_bitsel(TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_i32 desc)
{
    call(reinterpret_cast<void *>(&helper_test_bitsel),
         {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(b),
          tcg_handle_to_temp(c), tcg_handle_to_temp(desc)});
}

void gen_test_shladd(TCGv_ptr d, TCGv_ptr a, TCGv_i64 n, TCGv_i32 desc)
{
    // Here the third argument is a 64-bit value and not a pointer, in line with n in
    // helper_test_shladd.
    call(reinterpret_cast<void *>(&helper_test_shladd),
         {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(n),
          tcg_handle_to_temp(desc)});
}

void gen_test_record5(TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_ptr x, TCGv_i32 desc)
{
    call(reinterpret_cast<void *>(&helper_test_record5),
         {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(b),
          tcg_handle_to_temp(c), tcg_handle_to_temp(x), tcg_handle_to_temp(desc)});
}

void gen_test_record3(TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_i32 desc)
{
    call(reinterpret_cast<void *>(&helper_test_record3),
         {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(b),
          tcg_handle_to_temp(desc)});
}

void gen_test_record4(TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_i32 desc)
{
    call(reinterpret_cast<void *>(&helper_test_record4),
         {tcg_handle_to_temp(d), tcg_handle_to_temp(a), tcg_handle_to_temp(b),
          tcg_handle_to_temp(c), tcg_handle_to_temp(desc)});
}

void bitsel_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_i64 c)
{
    // a & b is saved in t before d is written, so d may be the same temp as any input. With a =
    // 0xf0, b = 0xaa and c = 0x55, t is 0xa0, c & ~a is 0x05 and the result is 0xa5.
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_and_i64(t, a, b);
    tcg_gen_andc_i64(d, c, a);
    tcg_gen_or_i64(d, d, t);
    tcg_temp_free_i64(t);
}

void bitsel_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b, TCGv_i32 c)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_and_i32(t, a, b);
    tcg_gen_andc_i32(d, c, a);
    tcg_gen_or_i32(d, d, t);
    tcg_temp_free_i32(t);
}

void bitsel_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_vec c)
{
    // The temp takes its width from d, so one callback serves all vector sizes. The element size
    // is passed as 0 because bitwise operations do not depend on it.
    TCGv_vec t = tcg_temp_new_vec_matching(d);
    tcg_gen_and_vec(0, t, a, b);
    tcg_gen_andc_vec(0, d, c, a);
    tcg_gen_or_vec(0, d, d, t);
    tcg_temp_free_vec(t);
}

void shladd_i64(TCGv_i64 d, TCGv_i64 a, int64_t n)
{
    // d is read as well as written, so the shifted value needs a temp of its own. The expander
    // must have loaded d beforehand, which dest_is_input in the records asks for.
    TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_shli_i64(t, a, n);
    tcg_gen_add_i64(d, d, t);
    tcg_temp_free_i64(t);
}

void shladd_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t n)
{
    TCGv_vec t = tcg_temp_new_vec_matching(d);
    tcg_gen_shli_vec(vece, t, a, n);
    tcg_gen_add_vec(vece, d, d, t);
    tcg_temp_free_vec(t);
}

// Form 4 with every way of expanding it; C_OFS is the scalar's area.
constexpr uint32_t C_OFS = SCALAR_OFS;

// Each record leaves the expander fewer ways: 64-bit integers or vectors, then 32-bit integers,
// then the helper alone. All three name the helper, which takes over where a size is too long to
// inline.
const GVecExpand4 bitsel_records[] = {
    {.fn_i64 = bitsel_i64, .fn_vec = bitsel_vec, .fno = gen_test_bitsel},
    {.fn_i32 = bitsel_i32, .fno = gen_test_bitsel},
    {.fno = gen_test_bitsel},
};

// The first record can be inlined, and vec_opcode names the op a vector type must support to be
// chosen. The second has no inline callback, so every size goes through the helper with the
// immediate in a temp. The element size is 64 bits, as the helper assumes.
const GVecExpand2i shladd_records[] = {
    {.fn_i64 = shladd_i64, .fn_vec = shladd_vec, .fno_imm = gen_test_shladd,
     .vec_opcode = INDEX_op_shli_vec, .vece = MO_64, .dest_is_input = true},
    {.fno_imm = gen_test_shladd, .vece = MO_64, .dest_is_input = true},
};

}  // namespace

TEST_F(GvecRun, FormFourAndTheDestinationAsInput)
{
    std::mt19937_64 rng(4);
    for (const Mode &mode : modes) {
        FeatureMask mask(mode.features);
        // The sizes stop at 64 because the third operand lies in the scalar's area, which is 64
        // bytes long.
        for (Sizes sz : {Sizes{8, 16}, Sizes{16, 32}, Sizes{32, 32}, Sizes{48, 64}, Sizes{64, 64}}) {
            for (const GVecExpand4 &g : bitsel_records) {
                static VecEnv env;
                fill(env, MO_8, rng);
                VecEnv want = env;
                for (uint32_t i = 0; i < sz.oprsz; i++) {
                    uint8_t a = env.bytes[A_OFS + i], b = env.bytes[B_OFS + i],
                            c = env.bytes[C_OFS + i];
                    want.bytes[D_OFS + i] = uint8_t((a & b) | (~a & c));
                }
                memset(want.bytes + D_OFS + sz.oprsz, 0, sz.maxsz - sz.oprsz);
                tcgtest::start();
                tcg_gen_insn_start(0, 0);
                tcg_gen_gvec_4(D_OFS, A_OFS, B_OFS, C_OFS, sz.oprsz, sz.maxsz, &g);
                EXPECT_EQ(tcg_check_temp_count(), 0);
                tcg_gen_exit_tb(0);
                TranslationBlock tb;
                ASSERT_GT(tcgtest::gen(&tb), 0);
                tcgtest::run(tb, reinterpret_cast<tcgtest::TestEnv *>(&env));
                EXPECT_EQ(memcmp(env.bytes, want.bytes, sizeof(env.bytes)), 0)
                    << mode.name << " bitsel " << (&g - bitsel_records) << " " << sz.oprsz;
            }
            for (const GVecExpand2i &g : shladd_records) {
                static VecEnv env;
                fill(env, MO_64, rng);
                VecEnv want = env;
                for (uint32_t i = 0; i < sz.oprsz; i += 8) {
                    uint64_t a = get_elem(env.bytes + A_OFS + i, MO_64);
                    uint64_t d = get_elem(env.bytes + D_OFS + i, MO_64);
                    // The expected value uses the old d from env, which the run has not yet
                    // changed; 5 is the immediate passed to tcg_gen_gvec_2i below.
                    put_elem(want.bytes + D_OFS + i, MO_64, d + (a << 5));
                }
                memset(want.bytes + D_OFS + sz.oprsz, 0, sz.maxsz - sz.oprsz);
                // Cleared for each run, so a 5 left over from an earlier one cannot satisfy the
                // check at the end.
                last_call.scalar = 0;
                tcgtest::start();
                tcg_gen_insn_start(0, 0);
                tcg_gen_gvec_2i(D_OFS, A_OFS, sz.oprsz, sz.maxsz, 5, &g);
                EXPECT_EQ(tcg_check_temp_count(), 0);
                tcg_gen_exit_tb(0);
                TranslationBlock tb;
                ASSERT_GT(tcgtest::gen(&tb), 0);
                tcgtest::run(tb, reinterpret_cast<tcgtest::TestEnv *>(&env));
                EXPECT_EQ(memcmp(env.bytes, want.bytes, sizeof(env.bytes)), 0)
                    << mode.name << " shladd " << (&g - shladd_records) << " " << sz.oprsz;
                // True for the second record, whose helper must have run in every mode. The first
                // may be expanded inline, so nothing is claimed about its call.
                if (&g != shladd_records) {
                    // Without fno the immediate reaches fno_imm in a temp.
                    EXPECT_EQ(last_call.scalar, 5u);
                }
            }
        }
    }
}

TEST_F(GvecRun, CallEmittersPassPointersIntoTheStateAndTheDescriptor)
{
    // The contents do not matter here, since the recording helpers look at addresses alone; the
    // state just has to exist so that offsets can be turned into pointers.
    static VecEnv env;
    uint8_t *base = env.bytes;
    auto run = [&](const std::function<void()> &emit) {
        // If the helper is not reached, the record stays all null and the checks after run() fail.
        // An assertion inside this lambda leaves the lambda, not the test, so those checks are
        // made in that case too.
        last_call = {};
        tcgtest::start();
        tcg_gen_insn_start(0, 0);
        emit();
        EXPECT_EQ(tcg_check_temp_count(), 0);
        tcg_gen_exit_tb(0);
        TranslationBlock tb;
        ASSERT_GT(tcgtest::gen(&tb), 0);
        tcgtest::run(tb, reinterpret_cast<tcgtest::TestEnv *>(&env));
    };

    // The five offsets are all different and the data is negative, so swapped arguments or a lost
    // sign would be noticed.
    run([] { tcg_gen_gvec_5_ool(D_OFS, A_OFS, B_OFS, 0, SCALAR_OFS, 32, 64, -7, gen_test_record5); });
    EXPECT_EQ(last_call.p[0], base + D_OFS);
    EXPECT_EQ(last_call.p[1], base + A_OFS);
    EXPECT_EQ(last_call.p[2], base + B_OFS);
    // Offset 0 is env itself.
    EXPECT_EQ(last_call.p[3], base);
    EXPECT_EQ(last_call.p[4], base + SCALAR_OFS);
    EXPECT_EQ(last_call.desc, simd_desc_make(32, 64, -7));

    // The offsets are deliberately not in ascending order, and 16 lies in the guard before a: the
    // emitter just adds each to env.
    run([] { tcg_gen_gvec_4_ool(A_OFS, B_OFS, D_OFS, 16, 8, 8, 3, gen_test_record4); });
    EXPECT_EQ(last_call.p[0], base + A_OFS);
    EXPECT_EQ(last_call.p[3], base + 16);
    EXPECT_EQ(simd_oprsz(last_call.desc), 8u);
    EXPECT_EQ(simd_data(last_call.desc), 3);

    // The pointer forms hand the caller's pointer temp on untouched.
    run([] {
        // The pointer temp is set through a 64-bit integer handle with the same offset, which
        // works because host pointers are 64 bits wide. 0x1234 is no real address, but the helper
        // stores it without following it.
        TCGv_ptr p = tcg_temp_new_ptr();
        tcg_gen_movi_i64(TCGv_i64{p.off}, int64_t(0x1234));
        tcg_gen_gvec_3_ptr(D_OFS, A_OFS, B_OFS, p, 16, 16, 0, gen_test_record4);
        tcg_temp_free_ptr(p);
    });
    EXPECT_EQ(last_call.p[2], base + B_OFS);
    EXPECT_EQ(last_call.p[3], reinterpret_cast<void *>(0x1234));
    run([] {
        TCGv_ptr p = tcg_temp_new_ptr();
        tcg_gen_movi_i64(TCGv_i64{p.off}, int64_t(0x5678));
        tcg_gen_gvec_4_ptr(D_OFS, A_OFS, B_OFS, 0, p, 16, 16, 0, gen_test_record5);
        tcg_temp_free_ptr(p);
    });
    // The offset operand 0 still becomes env, while the caller's pointer takes the fifth place,
    // after the four offsets.
    EXPECT_EQ(last_call.p[3], base);
    EXPECT_EQ(last_call.p[4], reinterpret_cast<void *>(0x5678));
    run([] {
        TCGv_ptr p = tcg_temp_new_ptr();
        tcg_gen_movi_i64(TCGv_i64{p.off}, int64_t(0x9abc));
        tcg_gen_gvec_2_ptr(D_OFS, A_OFS, p, 16, 32, 1, gen_test_record3);
        tcg_temp_free_ptr(p);
    });
    EXPECT_EQ(last_call.p[1], base + A_OFS);
    EXPECT_EQ(last_call.p[2], reinterpret_cast<void *>(0x9abc));
    // The whole descriptor is compared, so both sizes and the data value 1 are covered at once.
    EXPECT_EQ(last_call.desc, simd_desc_make(16, 32, 1));
}
