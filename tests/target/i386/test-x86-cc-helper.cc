// The lazy condition codes against the host CPU: every flag-setting
// operation runs natively with PUSHF capturing its flags, the same
// operation is recorded as the lazy kind and values the translator stores
// for it, and cc_compute_all / cc_compute_c must give the host's flags,
// each operation's architecturally undefined flags masked.  The 8-bit
// kinds are checked over every operand pair and carry-in.
#include "util/osdep.h"

#include <cpuid.h>

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

#include "target/i386/cc-op.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"

namespace {

// Short names for the six arithmetic flags, used below in starting images, masks and expected
// values.
constexpr uint32_t CF = X86_EFLAGS_CF, PF = X86_EFLAGS_PF, AF = X86_EFLAGS_AF,
                   ZF = X86_EFLAGS_ZF, SF = X86_EFLAGS_SF, OF = X86_EFLAGS_OF;
// Host flags are cut to this mask before comparison, since PUSHF also returns bits no lazy kind
// computes, such as IF and the always-one bit 1.
constexpr uint32_t ARITH = X86_EFLAGS_ARITH;

// ---- The host side ----
//
// The asm moves rsp below the red zone before pushing, and touches the
// flags only between POPF and PUSHF.
#define HOST_FLAGS_BEGIN "lea -128(%%rsp), %%rsp\n\tpush %[f]\n\tpopfq\n\t"
// Push and pop pair up on both sides of the instruction, so adding 128 puts rsp back exactly.
// While the instruction runs rsp is still 128 lower, so operands have to sit in registers: one
// addressed from rsp would be read from the wrong place.
#define HOST_FLAGS_END "\n\tpushfq\n\tpop %[f]\n\tlea 128(%%rsp), %%rsp"

// Result of one native instruction, before any masking.
struct HostResult {
    // Zero-extended from the operand width; the 8-bit multiplies put the whole 16-bit AX here.
    uint32_t value;
    // The low half of the pushed RFLAGS, system bits included, so users mask it with ARITH or
    // something narrower.
    uint32_t flags;
};

// The variable f is 64 bits wide because push and pop move whole registers. It carries flags_in
// into the instruction and the resulting flags out. ADC and SBB take their carry-in from CF of
// flags_in: 0xff + 0 with CF set gives value 0 with CF and ZF set. POPF would also load DF or TF,
// so flags_in should hold arithmetic flags alone.
#define HOST_BINOP8(name, insn)                                                     \
    HostResult name(uint32_t a, uint32_t b, uint32_t flags_in)                      \
    {                                                                               \
        uint64_t f = flags_in | X86_EFLAGS_FIXED;                                   \
        uint8_t x = uint8_t(a), y = uint8_t(b);                                     \
        asm(HOST_FLAGS_BEGIN insn " %[y], %[x]" HOST_FLAGS_END                      \
            : [x] "+q"(x), [f] "+r"(f)                                              \
            : [y] "q"(y)                                                            \
            : "cc", "memory");                                                      \
        return {x, uint32_t(f)};                                                    \
    }
HOST_BINOP8(host_add8, "addb")
HOST_BINOP8(host_adc8, "adcb")
HOST_BINOP8(host_sub8, "subb")
HOST_BINOP8(host_sbb8, "sbbb")
HOST_BINOP8(host_and8, "andb")
HOST_BINOP8(host_or8, "orb")
HOST_BINOP8(host_xor8, "xorb")

HostResult host_cmp8(uint32_t a, uint32_t b, uint32_t flags_in)
{
    // CMP sets the flags of SUB and drops the difference, so the subtraction runs and its value is
    // then discarded.
    HostResult r = host_sub8(a, b, flags_in);
    // The destination of a CMP keeps a. The lazy side therefore cannot take the difference from
    // r.value and works it out itself.
    r.value = a & 0xff;
    return r;
}

// The unnamed second parameter gives unary operations the same signature as binary ones, so both
// fit Case::host. INC and DEC do not write CF, so the CF loaded from flags_in comes back in the
// result.
#define HOST_UNOP8(name, insn)                                                      \
    HostResult name(uint32_t a, uint32_t, uint32_t flags_in)                        \
    {                                                                               \
        uint64_t f = flags_in | X86_EFLAGS_FIXED;                                   \
        uint8_t x = uint8_t(a);                                                     \
        asm(HOST_FLAGS_BEGIN insn " %[x]" HOST_FLAGS_END                            \
            : [x] "+q"(x), [f] "+r"(f)                                              \
            :                                                                       \
            : "cc", "memory");                                                      \
        return {x, uint32_t(f)};                                                    \
    }
HOST_UNOP8(host_inc8, "incb")
HOST_UNOP8(host_dec8, "decb")
HOST_UNOP8(host_neg8, "negb")

#define HOST_SHIFT8(name, insn)                                                     \
    HostResult name(uint32_t a, uint32_t count, uint32_t flags_in)                  \
    {                                                                               \
        uint64_t f = flags_in | X86_EFLAGS_FIXED;                                   \
        uint8_t x = uint8_t(a);                                                     \
        uint8_t c = uint8_t(count);                                                 \
        asm(HOST_FLAGS_BEGIN insn " %%cl, %[x]" HOST_FLAGS_END                      \
            : [x] "+q"(x), [f] "+r"(f)                                              \
            : "c"(c)                                                                \
            : "cc", "memory");                                                      \
        return {x, uint32_t(f)};                                                    \
    }
HOST_SHIFT8(host_shl8, "shlb")
HOST_SHIFT8(host_shr8, "shrb")
HOST_SHIFT8(host_sar8, "sarb")

// MUL and IMUL of AL: the value is the 16-bit product.
#define HOST_MUL8(name, insn)                                                       \
    HostResult name(uint32_t a, uint32_t b, uint32_t flags_in)                      \
    {                                                                               \
        uint64_t f = flags_in | X86_EFLAGS_FIXED;                                   \
        uint16_t ax = uint8_t(a);                                                   \
        uint8_t y = uint8_t(b);                                                     \
        asm(HOST_FLAGS_BEGIN insn " %[y]" HOST_FLAGS_END                            \
            : "+a"(ax), [f] "+r"(f)                                                 \
            : [y] "q"(y)                                                            \
            : "cc", "memory");                                                      \
        return {ax, uint32_t(f)};                                                   \
    }
HOST_MUL8(host_mul8, "mulb")
HOST_MUL8(host_imul8, "imulb")

// ---- What the translator records for each operation ----

struct Lazy {
    // Passed in this order to helper_cc_compute_all and helper_cc_compute_c. What src and src2
    // mean depends on op: an operand, a carry, a shifted operand or a high half.
    uint32_t dst, src, src2;
    // The CC_OP_ kind that selects how the three values are read.
    int op;
};

// Extends the low byte by its sign and ignores the rest: 0x80 becomes 0xffffff80 and 0x7f stays
// 0x7f.
uint32_t sext8(uint32_t v)
{
    return uint32_t(int32_t(int8_t(v)));
}

// The sum and one addend determine the other addend, so a need not be kept. A carry shows as a sum
// below b: 0xff + 1 records dst 0 and src 1.
Lazy lazy_add(uint32_t a, uint32_t b, uint32_t, HostResult r)
{
    return {r.value, b, 0, CC_OP_ADDB};
}
// The carry-in has to be kept, because dst and src can coincide for different flags: 0 + 5 + 0
// gives 5 without a carry, while 0xff + 5 + 1 also gives 5 but with one.
Lazy lazy_adc(uint32_t a, uint32_t b, uint32_t cin, HostResult r)
{
    return {r.value, b, cin, CC_OP_ADCB};
}
// Shared by SUB and CMP, hence a - b rather than r.value. The difference is not cut to a byte: 0 -
// 1 records 0xffffffff, and the byte kind must still give the flags of 0xff.
Lazy lazy_sub(uint32_t a, uint32_t b, uint32_t, HostResult r)
{
    return {uint32_t(a - b), b, 0, CC_OP_SUBB};
}
// As with ADC, src2 separates cases that otherwise look alike: 0xff - 0xff - 0 and 0 - 0xff - 1
// both leave 0 with src 0xff, but the second borrows.
Lazy lazy_sbb(uint32_t a, uint32_t b, uint32_t cin, HostResult r)
{
    return {r.value, b, cin, CC_OP_SBBB};
}
Lazy lazy_neg(uint32_t a, uint32_t, uint32_t, HostResult r)
{
    // NEG is 0 - a: minuend 0, subtrahend a.
    return {r.value, a, 0, CC_OP_SUBB};
}
// CF and OF are zero after AND, OR and XOR, and the other defined flags follow from the result, so
// no operand is kept.
Lazy lazy_logic(uint32_t, uint32_t, uint32_t, HostResult r)
{
    return {r.value, 0, 0, CC_OP_LOGICB};
}
// INC leaves CF alone, so src holds the carry from before instead of an operand. It has to equal
// the CF the host started with: 0xff with cin 0 wraps to 0 and sets ZF, yet CF stays clear.
Lazy lazy_inc(uint32_t, uint32_t, uint32_t cin, HostResult r)
{
    return {r.value, cin, 0, CC_OP_INCB};
}
// Keeps the old carry like INC but needs its own kind, since overflow shows at another result:
// 0x7f after DEC, 0x80 after INC.
Lazy lazy_dec(uint32_t, uint32_t, uint32_t cin, HostResult r)
{
    return {r.value, cin, 0, CC_OP_DECB};
}
// Shifts keep the operand shifted by count - 1 (the count already masked
// to 5 bits).
Lazy lazy_shl(uint32_t a, uint32_t count, uint32_t, HostResult r)
{
    // Bit 7 of src is the last bit shifted out: 0x81 by 1 records src 0x81 and dst 0x02, so CF is
    // 1, and the differing top bits give OF. A count of 0 would make count - 1 wrap to an invalid
    // shift, so callers start at 1.
    return {r.value, (a & 0xff) << (count - 1), 0, CC_OP_SHLB};
}
// SHR uses the SAR kind, as both take CF from bit 0 of src and, for a count of 1, OF from a change
// of the top bit. For 0x80 by 1, SHR leaves 0x40 and sets OF, where SAR leaves 0xc0 and does not.
Lazy lazy_shr(uint32_t a, uint32_t count, uint32_t, HostResult r)
{
    return {r.value, (a & 0xff) >> (count - 1), 0, CC_OP_SARB};
}
// Sign extension comes before the shift so that counts beyond the width still shift out copies of
// the sign: 0x80 by 20 gives src 0xffffffff, whose bit 0 matches the host's CF of 1.
Lazy lazy_sar(uint32_t a, uint32_t count, uint32_t, HostResult r)
{
    return {r.value, uint32_t(int32_t(sext8(a)) >> (count - 1)), 0, CC_OP_SARB};
}
// cc_src is zero exactly when the product fits AL (unsigned: AH = 0;
// signed: AX is AL sign-extended).
Lazy lazy_mul(uint32_t, uint32_t, uint32_t, HostResult r)
{
    // 0x10 * 0x10 is 0x100, so src is 0x100 and CF and OF are set; 0x0f * 0x11 is 0xff, so src is
    // 0 and both are clear.
    return {r.value, r.value & 0xff00, 0, CC_OP_MULB};
}
Lazy lazy_imul(uint32_t, uint32_t, uint32_t, HostResult r)
{
    // The difference is zero when AL alone carries the signed product. 0xff * 1 gives AX 0xffff,
    // and -1 - (-1) is 0; 2 * 0x40 gives 0x0080, and 128 - (-128) is 256, an overflow.
    return {r.value, uint32_t(int32_t(int16_t(r.value)) - int32_t(sext8(r.value))), 0, CC_OP_MULB};
}

// Chooses the range of the second operand: every byte for Pairs, a single 0 for Unary, and 1 to 31
// for ShiftCounts.
enum class Operands { Pairs, Unary, ShiftCounts };

// Ties a native operation to the function that builds its lazy record.
struct Case {
    const char *name;
    HostResult (*host)(uint32_t a, uint32_t b, uint32_t flags_in);
    // Receives the host's result, so a record usually takes dst from there. The flags are what is
    // being tested, not the arithmetic result.
    Lazy (*lazy)(uint32_t a, uint32_t b, uint32_t cin, HostResult r);
    Operands operands;
    // The flags the architecture defines for this operation.
    uint32_t defined;
};

// CMP shares its recorder with SUB, and AND, OR and XOR share one too. The masks drop AF for the
// logic operations and keep just CF and OF for the multiplies. The shift rows list ARITH, and
// defined_flags narrows that by count.
const Case cases[] = {
    {"add", host_add8, lazy_add, Operands::Pairs, ARITH},
    {"adc", host_adc8, lazy_adc, Operands::Pairs, ARITH},
    {"sub", host_sub8, lazy_sub, Operands::Pairs, ARITH},
    {"cmp", host_cmp8, lazy_sub, Operands::Pairs, ARITH},
    {"sbb", host_sbb8, lazy_sbb, Operands::Pairs, ARITH},
    {"neg", host_neg8, lazy_neg, Operands::Unary, ARITH},
    {"and", host_and8, lazy_logic, Operands::Pairs, ARITH & ~AF},
    {"or", host_or8, lazy_logic, Operands::Pairs, ARITH & ~AF},
    {"xor", host_xor8, lazy_logic, Operands::Pairs, ARITH & ~AF},
    {"inc", host_inc8, lazy_inc, Operands::Unary, ARITH},
    {"dec", host_dec8, lazy_dec, Operands::Unary, ARITH},
    {"shl", host_shl8, lazy_shl, Operands::ShiftCounts, ARITH},
    {"shr", host_shr8, lazy_shr, Operands::ShiftCounts, ARITH},
    {"sar", host_sar8, lazy_sar, Operands::ShiftCounts, ARITH},
    {"mul", host_mul8, lazy_mul, Operands::Pairs, CF | OF},
    {"imul", host_imul8, lazy_imul, Operands::Pairs, CF | OF},
};

// Shifts define OF only for a count of 1 and never AF; SHL and SHR leave
// CF undefined once the count reaches the operand width.
uint32_t defined_flags(const Case &c, uint32_t count)
{
    // For these operations the second argument is an ordinary operand, not a count, and must not
    // affect the mask.
    if (c.operands != Operands::ShiftCounts) {
        return c.defined;
    }
    uint32_t d = c.defined & ~AF;
    if (count != 1) {
        d &= ~OF;
    }
    // SAR is exempt because it goes on shifting out copies of the sign, so its CF stays defined
    // for large counts. The row is recognised by its host function.
    if (count >= 8 && c.host != host_sar8) {
        d &= ~CF;
    }
    return d;
}

class LazyFlags8 : public testing::TestWithParam<Case> {};

// For a Pairs row this makes 2 * 256 * 256 = 131072 comparisons. Mismatches are counted and only
// the first is described, which keeps a broken kind from flooding the output.
TEST_P(LazyFlags8, MatchesHostFlagsForEveryOperandAndCarryIn)
{
    const Case &c = GetParam();
    uint32_t a_end = 256;
    uint32_t b_begin = 0, b_end = 256;
    // One pass with b = 0, which the unary host and lazy functions ignore.
    if (c.operands == Operands::Unary) {
        b_end = 1;
    } else if (c.operands == Operands::ShiftCounts) {
        // A count of 0 leaves the flags alone: the translator records
        // nothing for it.
        b_begin = 1;
        // The end is exclusive, so counts run to 31, the largest the CPU's 5-bit count mask lets
        // through.
        b_end = 32;
    }
    int mismatches = 0;
    std::string first;
    for (uint32_t cin = 0; cin <= 1; cin++) {
        // The other flags start inverted from the carry, so that a flag the
        // operation keeps is visible either way.
        uint32_t flags_in = cin ? CF : (ARITH & ~CF);
        for (uint32_t a = 0; a < a_end; a++) {
            for (uint32_t b = b_begin; b < b_end; b++) {
                HostResult r = c.host(a, b, flags_in);
                Lazy l = c.lazy(a, b, cin, r);
                // For shifts b is the count; for the other rows defined_flags ignores it.
                uint32_t mask = defined_flags(c, b);
                uint32_t want = r.flags & mask;
                uint32_t all = helper_cc_compute_all(l.dst, l.src, l.src2, l.op);
                uint32_t carry = helper_cc_compute_c(l.dst, l.src, l.src2, l.op);
                // Three ways to fail: a defined flag differs, a bit outside ARITH is set even
                // though this flag test is masked, or the separate carry helper disagrees. CF is
                // bit 0, so the carry must be exactly 0 or 1 and not merely non-zero.
                bool bad = (all & mask) != want || (all & ~ARITH) != 0 ||
                           ((mask & CF) && carry != (r.flags & CF));
                // The left side is tested first, so the counter moves on mismatches alone and the
                // text is built once.
                if (bad && mismatches++ == 0) {
                    char buf[160];
                    snprintf(buf, sizeof(buf),
                             "a=%#x b=%#x cin=%u: host flags %#x, computed %#x, carry %u "
                             "(mask %#x)",
                             a, b, cin, r.flags & ARITH, all, carry, mask);
                    first = buf;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << c.name << ": first mismatch " << first;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LazyFlags8, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) {
                             // GoogleTest appends this to the test name, so the names in the table
                             // must stay unique and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

// ---- Wider and special kinds ----

// A spread of 32-bit values: the edges of every width and a pseudo-random
// walk.
std::vector<uint32_t> sample_values32()
{
    // With the 200 values appended below, callers get 219 values, or 47961 ordered pairs.
    std::vector<uint32_t> v = {0,          1,          2,          0x7f,       0x80,
                               0xff,       0x100,      0x7fff,     0x8000,     0xffff,
                               0x10000,    0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe,
                               0xffffffff, 0x0f0f0f0f, 0xf0f0f0f0, 0x12345678};
    // The start must not be zero, because the xorshift steps map zero to itself. A constant start
    // gives the same values on each run, so a failure can be repeated.
    uint32_t x = 0x9e3779b9;
    for (int i = 0; i < 200; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v.push_back(x);
    }
    return v;
}

// Here the parameter a is itself the instruction's destination, as no narrowing is needed at 32
// bits.
#define HOST_BINOP32(name, insn)                                                    \
    HostResult name(uint32_t a, uint32_t b, uint32_t flags_in)                      \
    {                                                                               \
        uint64_t f = flags_in | X86_EFLAGS_FIXED;                                   \
        asm(HOST_FLAGS_BEGIN insn " %[y], %[x]" HOST_FLAGS_END                      \
            : [x] "+r"(a), [f] "+r"(f)                                              \
            : [y] "r"(b)                                                            \
            : "cc", "memory");                                                      \
        return {a, uint32_t(f)};                                                    \
    }
HOST_BINOP32(host_add32, "addl")
HOST_BINOP32(host_adc32, "adcl")
HOST_BINOP32(host_sub32, "subl")
HOST_BINOP32(host_sbb32, "sbbl")

#define HOST_BINOP16(name, insn)                                                    \
    HostResult name(uint32_t a, uint32_t b, uint32_t flags_in)                      \
    {                                                                               \
        uint64_t f = flags_in | X86_EFLAGS_FIXED;                                   \
        uint16_t x = uint16_t(a), y = uint16_t(b);                                  \
        asm(HOST_FLAGS_BEGIN insn " %[y], %[x]" HOST_FLAGS_END                      \
            : [x] "+r"(x), [f] "+r"(f)                                              \
            : [y] "r"(y)                                                            \
            : "cc", "memory");                                                      \
        return {x, uint32_t(f)};                                                    \
    }
HOST_BINOP16(host_add16, "addw")
HOST_BINOP16(host_adc16, "adcw")
HOST_BINOP16(host_sub16, "subw")
HOST_BINOP16(host_sbb16, "sbbw")

TEST(LazyFlagsWide, AddSubtractWithCarryAt16And32BitsMatchTheHost)
{
    // One row per instruction and lazy kind. No mask is needed, since these additions and
    // subtractions define all six flags.
    struct Wide {
        const char *name;
        HostResult (*host)(uint32_t, uint32_t, uint32_t);
        CcOp op;
        // Tells whether the kind reads a carry from src2; rows without one get 0 there even when
        // the host starts with CF set.
        bool carry_in;
    };
    const Wide wide[] = {
        {"addw", host_add16, CC_OP_ADDW, false}, {"adcw", host_adc16, CC_OP_ADCW, true},
        {"subw", host_sub16, CC_OP_SUBW, false}, {"sbbw", host_sbb16, CC_OP_SBBW, true},
        {"addl", host_add32, CC_OP_ADDL, false}, {"adcl", host_adc32, CC_OP_ADCL, true},
        {"subl", host_sub32, CC_OP_SUBL, false}, {"sbbl", host_sbb32, CC_OP_SBBL, true},
    };
    std::vector<uint32_t> vals = sample_values32();
    for (const Wide &w : wide) {
        int mismatches = 0;
        for (uint32_t cin = 0; cin <= 1; cin++) {
            for (uint32_t a : vals) {
                for (uint32_t b : vals) {
                    // The carry-in doubles as the starting flag image, which works because CF is
                    // bit 0.
                    HostResult r = w.host(a, b, cin);
                    // At 16 bits b is passed uncut while r.value is already narrowed. With b =
                    // 0x10000 ADDW adds 0, so the W kinds must ignore the upper half of src or
                    // they would see a carry that never happened.
                    uint32_t all = helper_cc_compute_all(r.value, b, w.carry_in ? cin : 0, w.op);
                    uint32_t carry = helper_cc_compute_c(r.value, b, w.carry_in ? cin : 0, w.op);
                    if (all != (r.flags & ARITH) || carry != (r.flags & CF)) {
                        // The first mismatch of a row is reported with its operands, and the total
                        // is checked once the loops end.
                        if (mismatches++ == 0) {
                            ADD_FAILURE() << w.name << " a=" << std::hex << a << " b=" << b
                                          << " cin=" << cin << ": host " << (r.flags & ARITH)
                                          << ", computed " << all;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << w.name;
    }
}

// The other sized kinds at 16 and 32 bits: the host instruction at the
// width of T (the assembler takes the size from the registers).
template <class T> struct Wide {
    // Operand width in bits. T is expected to be uint16_t or uint32_t, as size below treats every
    // width other than 16 as the L size.
    static constexpr unsigned W = sizeof(T) * 8;
    // The 32-bit case is separate because shifting 1u by 32 is not a valid shift. For uint16_t
    // this gives 0xffff.
    static constexpr uint32_t mask = W == 32 ? ~0u : (1u << W) - 1;
    // Given to cc_op_sized together with a byte kind to name the same kind at this width.
    static constexpr int size = W == 16 ? CC_SIZE_W : CC_SIZE_L;


    // AND is the one logic instruction run at these widths.
    static HostResult logic(uint32_t a, uint32_t b, uint32_t f_in)
    {
        uint64_t f = f_in | X86_EFLAGS_FIXED;
        T x = T(a), y = T(b);
        asm(HOST_FLAGS_BEGIN "and %[y], %[x]" HOST_FLAGS_END : [x] "+r"(x), [f] "+r"(f) : [y] "r"(y) : "cc", "memory");
        return {x, uint32_t(f)};
    }
    static HostResult inc(uint32_t a, uint32_t, uint32_t f_in)
    {
        uint64_t f = f_in | X86_EFLAGS_FIXED;
        T x = T(a);
        asm(HOST_FLAGS_BEGIN "inc %[x]" HOST_FLAGS_END : [x] "+r"(x), [f] "+r"(f) : : "cc", "memory");
        return {x, uint32_t(f)};
    }
    static HostResult dec(uint32_t a, uint32_t, uint32_t f_in)
    {
        uint64_t f = f_in | X86_EFLAGS_FIXED;
        T x = T(a);
        asm(HOST_FLAGS_BEGIN "dec %[x]" HOST_FLAGS_END : [x] "+r"(x), [f] "+r"(f) : : "cc", "memory");
        return {x, uint32_t(f)};
    }
// The CPU masks the count to 5 bits, not to the operand width, so counts of 16 to 31 really do
// shift a 16-bit operand all the way out.
#define WIDE_SHIFT(name, insn)                                                                      \
    static HostResult name(uint32_t a, uint32_t count, uint32_t f_in)                               \
    {                                                                                               \
        uint64_t f = f_in | X86_EFLAGS_FIXED;                                                       \
        T x = T(a);                                                                                 \
        uint8_t c = uint8_t(count);                                                                 \
        asm(HOST_FLAGS_BEGIN insn " %%cl, %[x]" HOST_FLAGS_END : [x] "+r"(x), [f] "+r"(f) : "c"(c) : "cc", "memory");                                  \
        return {x, uint32_t(f)};                                                                    \
    }
    WIDE_SHIFT(shl, "shl")
    WIDE_SHIFT(shr, "shr")
    WIDE_SHIFT(sar, "sar")
#undef WIDE_SHIFT
    // One-operand MUL and IMUL: the value is the low half, high the other.
    static HostResult mul(uint32_t a, uint32_t b, uint32_t f_in, uint32_t *high, bool is_signed)
    {
        uint64_t f = f_in | X86_EFLAGS_FIXED;
        // The product is written across both halves, so the 0 in hi is just a defined starting
        // value for the read-write operand.
        T lo = T(a), hi = 0, y = T(b);
        if (is_signed) {
            asm(HOST_FLAGS_BEGIN "imul %[y]" HOST_FLAGS_END : "+a"(lo), "+d"(hi), [f] "+r"(f) : [y] "r"(y) : "cc", "memory");
        } else {
            asm(HOST_FLAGS_BEGIN "mul %[y]" HOST_FLAGS_END : "+a"(lo), "+d"(hi), [f] "+r"(f) : [y] "r"(y) : "cc", "memory");
        }
        *high = hi;
        return {lo, uint32_t(f)};
    }
};

// Returns the number of mismatches, which the test expects to be 0. Host operands are narrowed
// inside Wide, while the lazy values are built here from the same samples.
template <class T> int check_wide_kinds()
{
    using H = Wide<T>;
    constexpr unsigned W = H::W;
    int mismatches = 0;
    // Compares one record with one host result under mask. The arguments a and b appear only in
    // the message, and for shifts b is the count.
    auto check = [&](const char *what, uint32_t a, uint32_t b, Lazy l, HostResult r, uint32_t mask) {
        uint32_t all = helper_cc_compute_all(l.dst, l.src, l.src2, l.op);
        uint32_t carry = helper_cc_compute_c(l.dst, l.src, l.src2, l.op);
        if ((all & mask) != (r.flags & mask) || ((mask & CF) && carry != (r.flags & CF))) {
            if (mismatches++ == 0) {
                ADD_FAILURE() << what << W << std::hex << " a=" << a << " b=" << b << ": host "
                              << (r.flags & ARITH) << ", computed " << all << " carry " << carry
                              << " (mask " << mask << ")";
            }
        }
    };
    std::vector<uint32_t> vals = sample_values32();
    for (uint32_t cin = 0; cin <= 1; cin++) {
        // The host's CF must equal cin, because the INC and DEC records below pass cin as the
        // carry to keep.
        uint32_t f_in = cin ? CF : (ARITH & ~CF);
        for (uint32_t a : vals) {
            // Cut to the width so that the recorded shift operand holds no bits the host
            // instruction never saw.
            uint32_t am = a & H::mask;
            HostResult r = H::inc(a, 0, f_in);
            check("inc", a, 0, {r.value, cin, 0, cc_op_sized(CC_OP_INCB, H::size)}, r, ARITH);
            r = H::dec(a, 0, f_in);
            check("dec", a, 0, {r.value, cin, 0, cc_op_sized(CC_OP_DECB, H::size)}, r, ARITH);
            for (uint32_t count = 1; count < 32; count++) {
                // AF is never compared for shifts, and OF only for a count of 1.
                uint32_t mask = ARITH & ~AF & ~(count == 1 ? 0 : OF);
                // Drops CF once SHL or SHR has shifted the whole operand out. At 32 bits this
                // never applies, as counts stop at 31.
                uint32_t shift_mask = count >= W ? mask & ~CF : mask;
                r = H::shl(a, count, f_in);
                check("shl", a, count, {r.value, am << (count - 1), 0, cc_op_sized(CC_OP_SHLB, H::size)}, r,
                      shift_mask);
                r = H::shr(a, count, f_in);
                check("shr", a, count, {r.value, am >> (count - 1), 0, cc_op_sized(CC_OP_SARB, H::size)}, r,
                      shift_mask);
                // Sign-extends from the operand's own width, so that 0x8000 at 16 bits still
                // yields a 1 in bit 0 of src at a count of 31.
                int32_t sa = W == 16 ? int32_t(int16_t(a)) : int32_t(a);
                r = H::sar(a, count, f_in);
                // Uses mask and not shift_mask, as SAR keeps CF defined at every count tried here.
                check("sar", a, count,
                      {r.value, uint32_t(sa >> (count - 1)), 0, cc_op_sized(CC_OP_SARB, H::size)}, r, mask);
            }
            for (uint32_t b : vals) {
                r = H::logic(a, b, f_in);
                check("and", a, b, {r.value, 0, 0, cc_op_sized(CC_OP_LOGICB, H::size)}, r, ARITH & ~AF);
                uint32_t high;
                r = H::mul(a, b, f_in, &high, false);
                // Unsigned overflow means a non-zero high half: 0x100 * 0x100 at 16 bits leaves
                // low 0 and high 1. This check must precede the signed multiply, which overwrites
                // high.
                check("mul", a, b, {r.value, high, 0, cc_op_sized(CC_OP_MULB, H::size)}, r, CF | OF);
                r = H::mul(a, b, f_in, &high, true);
                // Non-zero exactly when the high half is not the low half's
                // sign extension.
                uint32_t sign_fill = (r.value >> (W - 1) & 1) ? H::mask : 0;
                // At 16 bits 0xffff * 1 is -1, so both halves are 0xffff and the XOR gives 0.
                // 0x7fff * 2 leaves low 0xfffe and high 0; the fill is 0xffff, so src is non-zero
                // and overflow is set.
                check("imul", a, b, {r.value, (high & H::mask) ^ sign_fill, 0, cc_op_sized(CC_OP_MULB, H::size)},
                      r, CF | OF);
            }
        }
    }
    return mismatches;
}

TEST(LazyFlagsWide, LogicIncDecShiftsAndMultipliesAt16And32BitsMatchTheHost)
{
    EXPECT_EQ(check_wide_kinds<uint16_t>(), 0);
    EXPECT_EQ(check_wide_kinds<uint32_t>(), 0);
}

// Tests bits of EBX in CPUID leaf 7, subleaf 0. If the host does not offer that leaf the answer is
// false, and callers skip their test.
bool host_has_leaf7_ebx(uint32_t bit)
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return ebx & bit;
}

TEST(LazyFlagsWide, PopcntSetsOnlyZeroFlagForZero)
{
    std::vector<uint32_t> vals = sample_values32();
    for (uint32_t v : vals) {
        // All arithmetic flags start set, so a flag POPCNT should clear cannot pass by having been
        // clear already.
        uint64_t f = ARITH | X86_EFLAGS_FIXED;
        uint32_t r;
        asm(HOST_FLAGS_BEGIN "popcntl %[v], %[r]" HOST_FLAGS_END
            : [r] "=&r"(r), [f] "+r"(f)
            : [v] "r"(v)
            : "cc", "memory");
        // The kind works from the operand in src rather than the count, so dst can be 0. For v = 0
        // the expected value is ZF alone, otherwise 0.
        EXPECT_EQ(helper_cc_compute_all(0, v, 0, CC_OP_POPCNT), f & ARITH) << std::hex << v;
        EXPECT_EQ(helper_cc_compute_c(0, v, 0, CC_OP_POPCNT), 0u);
    }
}

TEST(LazyFlagsWide, ZeroingXorGivesTheClearKindsFlags)
{
    // Starts with flags set that XOR must clear, so the comparison shows the instruction's effect
    // and not leftovers.
    uint64_t f = CF | OF | SF | X86_EFLAGS_FIXED;
    uint32_t r = 0x1234;
    asm(HOST_FLAGS_BEGIN "xorl %[r], %[r]" HOST_FLAGS_END : [r] "+r"(r), [f] "+r"(f) : : "cc", "memory");
    // AF is undefined after XOR.
    EXPECT_EQ(helper_cc_compute_all(0, 0, 0, CC_OP_CLR), f & ARITH & ~AF);
    EXPECT_EQ(helper_cc_compute_c(0, 0, 0, CC_OP_CLR), 0u);
}

TEST(LazyFlagsWide, BitManipulationGroupMatchesBlsrAndBlsmsk)
{
    if (!host_has_leaf7_ebx(1u << 3)) {
        GTEST_SKIP() << "the host has no BMI1";
    }
    std::vector<uint32_t> vals = sample_values32();
    for (uint32_t v : vals) {
        // Both instructions feed the same kind, with the result in dst and the operand in src.
        for (int which = 0; which < 2; which++) {
            uint64_t f = ARITH | X86_EFLAGS_FIXED;
            uint32_t r;
            if (which == 0) {
                asm(HOST_FLAGS_BEGIN "blsrl %[v], %[r]" HOST_FLAGS_END
                    : [r] "=&r"(r), [f] "+r"(f)
                    : [v] "r"(v)
                    : "cc", "memory");
            } else {
                asm(HOST_FLAGS_BEGIN "blsmskl %[v], %[r]" HOST_FLAGS_END
                    : [r] "=&r"(r), [f] "+r"(f)
                    : [v] "r"(v)
                    : "cc", "memory");
            }
            // AF and PF are undefined.
            uint32_t mask = CF | ZF | SF | OF;
            // CF reports a zero operand while ZF and SF follow the result. For v = 0 BLSR gives 0
            // with CF and ZF, and BLSMSK gives 0xffffffff with CF and SF. For v = 0x80 BLSR gives
            // 0 with ZF alone.
            EXPECT_EQ(helper_cc_compute_all(r, v, 0, CC_OP_BMILGL) & mask, f & mask)
                << (which ? "blsmsk " : "blsr ") << std::hex << v;
            EXPECT_EQ(helper_cc_compute_c(r, v, 0, CC_OP_BMILGL), f & CF);
        }
    }
}

// ADCX and ADOX change one flag and keep the image of the others; the new
// carry (or overflow) is what the translator computes from the operands.
TEST(LazyFlagsWide, AdcxAndAdoxReplaceOneFlagOfTheHeldImage)
{
    if (!host_has_leaf7_ebx(1u << 19)) {
        GTEST_SKIP() << "the host has no ADX";
    }
    std::vector<uint32_t> vals = sample_values32();
    // Starts with neither carry flag, with both, with CF alone and with OF alone, so that reading
    // or replacing the wrong one shows up.
    for (uint32_t flags_in : {0u, ARITH, CF | ZF, OF | PF}) {
        for (uint32_t a : vals) {
            // Derives a second operand that varies with a, wrapping at 32 bits, instead of looping
            // over pairs; a = 0 gives b = 7.
            uint32_t b = a * 0x9e3779b9u + 7;
            uint64_t fx = flags_in | X86_EFLAGS_FIXED, fo = fx;
            uint32_t x = a, o = a;
            asm(HOST_FLAGS_BEGIN "adcxl %[y], %[x]" HOST_FLAGS_END
                : [x] "+r"(x), [f] "+r"(fx)
                : [y] "r"(b)
                : "cc", "memory");
            asm(HOST_FLAGS_BEGIN "adoxl %[y], %[x]" HOST_FLAGS_END
                : [x] "+r"(o), [f] "+r"(fo)
                : [y] "r"(b)
                : "cc", "memory");
            // The sum is formed in 64 bits so that its carry lands in bit 32. ADCX takes its
            // carry-in from CF.
            uint32_t carry_out = uint32_t((uint64_t(a) + b + (flags_in & CF ? 1 : 0)) >> 32);
            // ADOX uses OF as a plain unsigned carry, both in and out, so this is again bit 32 of
            // the sum and not signed overflow.
            uint32_t over_out = uint32_t((uint64_t(a) + b + (flags_in & OF ? 1 : 0)) >> 32);
            // The new carry goes in dst and the old image in src, whose own CF must be replaced:
            // CF | ZF held with a new carry of 0 leaves ZF alone.
            EXPECT_EQ(helper_cc_compute_all(carry_out, flags_in, 0, CC_OP_ADCX), fx & ARITH);
            EXPECT_EQ(helper_cc_compute_c(carry_out, flags_in, 0, CC_OP_ADCX), fx & CF);
            // ADOX passes its new flag in src2, leaving CF to come from the held image.
            EXPECT_EQ(helper_cc_compute_all(0, flags_in, over_out, CC_OP_ADOX), fo & ARITH);
            EXPECT_EQ(helper_cc_compute_c(0, flags_in, over_out, CC_OP_ADOX), fo & CF);
            // No single instruction gives this combined state, so the expected value is put
            // together by hand from the held image and the two new flags.
            EXPECT_EQ(helper_cc_compute_all(carry_out, flags_in, over_out, CC_OP_ADCOX),
                      (flags_in & ~(CF | OF)) | (carry_out ? CF : 0) | (over_out ? OF : 0));
        }
    }
}

TEST(LazyFlagsKinds, DynamicAndQuadKindsAndOutOfRangeGiveZero)
{
    // The non-zero src and src2 would show up if one of these kinds computed flags from them. The
    // casts to int let enumerators and plain numbers share one list.
    for (int op : {int(CC_OP_DYNAMIC), int(CC_OP_ADDQ), int(CC_OP_SUBQ), int(CC_OP_LOGICQ), -1, 51, 1000}) {
        EXPECT_EQ(helper_cc_compute_all(0, 0xffffffff, 1, op), 0u) << op;
    }
    EXPECT_EQ(helper_cc_compute_c(0, 0, 0, CC_OP_DYNAMIC), 0u);
    EXPECT_EQ(helper_cc_compute_c(0, 1, 0, CC_OP_ADDQ), 0u);
    // The carry of the Q kinds whose rule does not depend on the width.
    EXPECT_EQ(helper_cc_compute_c(0, 5, 0, CC_OP_MULQ), 1u);
    // INC hands back the carry held in src, and SAR takes bit 0 of src, so the 3 on the next line
    // also has to give exactly 1.
    EXPECT_EQ(helper_cc_compute_c(0, 1, 0, CC_OP_INCQ), 1u);
    EXPECT_EQ(helper_cc_compute_c(0, 3, 0, CC_OP_SARQ), 1u);
    // The held image of the EFLAGS kind, other bits as held.
    EXPECT_EQ(helper_cc_compute_all(0, 0x8d5 | 0x100, 0, CC_OP_EFLAGS), 0x9d5u);
    EXPECT_EQ(helper_cc_compute_c(0, 0x8d5, 0, CC_OP_EFLAGS), 1u);
}

// The MUL overflow test looks at all 32 bits of cc_src, not at the width.
TEST(LazyFlagsKinds, MultiplyOverflowTestsTheWholeSourceWord)
{
    // 0x100 lies above the byte and 0x10000 on the next line above the 16-bit word. A helper that
    // first cut cc_src to the operand width would report no overflow.
    EXPECT_EQ(helper_cc_compute_all(0x01, 0x100, 0, CC_OP_MULB) & (CF | OF), CF | OF);
    EXPECT_EQ(helper_cc_compute_c(0x01, 0x10000, 0, CC_OP_MULW), 1u);
}

} // namespace

namespace {

// ---- EFLAGS through the lazy state ----

CPUX86State flags_env;

TEST(EflagsHelpers, WriteThenReadShowsVmAndRfAsZeroAndBitOneSet)
{
    CPUX86State *env = &flags_env;
    // Starting from zero means that the system bits found in eflags afterwards came from the
    // write.
    env->eflags = 0;
    uint32_t value = X86_EFLAGS_VM | X86_EFLAGS_RF | X86_EFLAGS_IF | X86_EFLAGS_DF | X86_EFLAGS_CF |
                     X86_EFLAGS_ZF;
    // The mask names system bits alone, yet the value's DF and arithmetic flags must take effect
    // too, since they go to df and the lazy state.
    helper_write_eflags(env, value, X86_EFLAGS_VM | X86_EFLAGS_RF | X86_EFLAGS_IF);
    EXPECT_EQ(env->cc_op, CC_OP_EFLAGS);
    EXPECT_EQ(env->cc_src, X86_EFLAGS_CF | X86_EFLAGS_ZF);
    // DF is held as a step: -1 when set, 1 when clear.
    EXPECT_EQ(env->df, -1);
    // The arithmetic flags and DF are not stored in eflags itself.
    EXPECT_EQ(env->eflags, X86_EFLAGS_VM | X86_EFLAGS_RF | X86_EFLAGS_IF | X86_EFLAGS_FIXED);
    EXPECT_EQ(helper_read_eflags(env),
              X86_EFLAGS_IF | X86_EFLAGS_DF | X86_EFLAGS_CF | X86_EFLAGS_ZF | X86_EFLAGS_FIXED);
    // Unlike helper_read_eflags, this one keeps VM and RF as they are stored.
    EXPECT_EQ(x86_compute_eflags(env), env->eflags | X86_EFLAGS_DF | X86_EFLAGS_CF | X86_EFLAGS_ZF);

    // Outside the mask nothing but the lazy part changes.
    helper_write_eflags(env, X86_EFLAGS_OF, 0);
    EXPECT_EQ(env->eflags, X86_EFLAGS_VM | X86_EFLAGS_RF | X86_EFLAGS_IF | X86_EFLAGS_FIXED);
    // The value has no DF, so the direction returns to forward even under an empty mask.
    EXPECT_EQ(env->df, 1);
    // The new image replaces the old one as a whole: CF and ZF from the first write are gone.
    EXPECT_EQ(cpu_x86_compute_arith_flags(env, env->cc_op), X86_EFLAGS_OF);
}

TEST(EflagsHelpers, SingleBitHelpers)
{
    // The same flags_env serves both EflagsHelpers tests. Each one sets the state it checks, so
    // neither depends on the other having run.
    CPUX86State *env = &flags_env;
    // RF starts set so that helper_reset_rf has something to clear, and so that the first check
    // can show STI and STAC leaving it alone.
    env->eflags = X86_EFLAGS_FIXED | X86_EFLAGS_RF;
    helper_sti(env);
    helper_stac(env);
    EXPECT_EQ(env->eflags, X86_EFLAGS_FIXED | X86_EFLAGS_RF | X86_EFLAGS_IF | X86_EFLAGS_AC);
    helper_cli(env);
    helper_clac(env);
    helper_reset_rf(env);
    EXPECT_EQ(env->eflags, X86_EFLAGS_FIXED);
    // TS is held in cr[0] and again in hflags. Both start set because CLTS must clear the two
    // together, while the protected-mode bit in each has to survive.
    env->cr[0] = X86_CR0_PE | X86_CR0_TS;
    env->hflags = X86_HFLAG_CR0_TS | X86_HFLAG_PROTECTED;
    helper_clts(env);
    EXPECT_EQ(env->cr[0], X86_CR0_PE);
    EXPECT_EQ(env->hflags, X86_HFLAG_PROTECTED);
}

} // namespace
