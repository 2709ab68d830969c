// The x87 arithmetic, compare and conversion helpers against the host's own
// x87 unit: each helper runs on the test machine's CPU state and the same
// instruction runs natively through inline assembly, over a table of
// special values (zeros, denormals, the extremes, infinities, both kinds of
// NaN, integer bounds) under every rounding mode and precision.
//
// Compared: the result's bits, and of the status word what this unit keeps
// (IE and ZE of the divisions, IE of FSQRT, FSCALE and the partial
// remainders; C0 C2 C3 of the compares; all four codes of FXAM and the
// partial remainders).  Not compared, by design: the other exception bits
// (they stay in the library's flags) and C1 outside FXAM and the partial
// remainders (never reports rounding).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fpu/softfloat.h"
#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"

namespace {

// One 80-bit value as raw fields: the significand with its explicit integer bit on top, then the
// sign in bit 15 and an exponent biased by 0x3fff. For instance {0xc000000000000000, 0xbfff} has
// the sign set, exponent 0 and significand 1.5, so it is -1.5. Keeping raw bits lets the tables
// hold NaN payloads and encodings that no arithmetic would produce.
struct F80 {
    uint64_t sig;
    uint16_t se;
};

Float80 to_lib(F80 v)
{
    // Starting from a zeroed Float80 leaves nothing indeterminate beyond the two fields set here.
    // The bits are copied as they are, so a signalling NaN stays signalling.
    Float80 r{};
    r.significand = v.sig;
    r.sign_exponent = v.se;
    return r;
}

// The host's 10-byte image, 16-byte slots.
struct alignas(16) HostF80 {
    // The field order is the memory order that fldt and fstpt use on this little-endian machine:
    // eight significand bytes, then the two of sign and exponent. Those instructions transfer only
    // ten bytes, so the padding keeps its zeros.
    uint64_t sig = 0;
    uint16_t se = 0;
    uint8_t pad[6] = {};
};

HostF80 to_host(F80 v)
{
    HostF80 h;
    h.sig = v.sig;
    h.se = v.se;
    return h;
}

// Tests pick entries by index (kValues[2] is 1, [4] is 1/3, [12] the smallest denormal, [16] to
// [19] the NaNs), so a new value belongs at the end. An insertion in the middle would silently
// change what those tests exercise.
const F80 kValues[] = {
    {0, 0x0000},                        // +0
    {0, 0x8000},                        // -0
    {0x8000000000000000, 0x3fff},       // 1
    {0xc000000000000000, 0xbfff},       // -1.5
    {0xaaaaaaaaaaaaaaab, 0x3ffd},       // 1/3
    {0xc000000000000000, 0x4000},       // 3
    {0xc90fdaa22168c235, 0x4000},       // pi
    {0xffffffffffffffff, 0x3fff},       // just under 2
    {0x8000000000000801, 0x4010},       // rounding-sensitive at 24 and 53 bits
    {0xffffffffffffffff, 0x7ffe},       // largest finite
    {0xffffffffffffffff, 0xfffe},       // most negative finite
    {0x8000000000000000, 0x0001},       // smallest normal
    {0x0000000000000001, 0x0000},       // smallest denormal
    {0x4000000000000000, 0x8000},       // negative denormal
    {0x8000000000000000, 0x7fff},       // +inf
    {0x8000000000000000, 0xffff},       // -inf
    {0xc000000000000000, 0x7fff},       // quiet NaN
    {0xc000000000001234, 0xffff},       // negative quiet NaN with a payload
    {0x8000000000000001, 0x7fff},       // signalling NaN
    {0xa000000000000000, 0xffff},       // negative signalling NaN
};

// Control words: all exceptions masked, each rounding control and
// precision control.
std::vector<uint16_t> control_words()
{
    // The host functions load these words into the real unit, which is why the exceptions must
    // stay masked: an unmasked one would be delivered as a fault at the next waiting x87
    // instruction, such as the fstpt that stores the result.
    std::vector<uint16_t> cws;
    for (uint16_t rc = 0; rc < 4; rc++) {
        // Precision control 1 is the reserved encoding and is left out, which makes twelve words
        // in total. Rounding 0 with precision 3 gives 0x037f, the word FNINIT sets; rounding 3
        // with precision 0 gives 0x0c7f, toward zero at 24 bits.
        for (uint16_t pc : {0, 2, 3}) {
            cws.push_back(uint16_t(0x3f | 0x40 | (pc << 8) | (rc << 10)));
        }
    }
    return cws;
}

// Compares encodings, not values: +0 and -0 differ here, and a NaN matches only a NaN with the
// same sign and payload. A floating-point comparison would get both of these the wrong way round
// for this purpose.
bool same_bits(Float80 got, HostF80 want)
{
    return got.significand == want.sig && got.sign_exponent == want.se;
}

std::string show(uint16_t se, uint64_t sig)
{
    // The longest text is four digits, a colon, sixteen digits and the terminator, 22 bytes, so
    // nothing is cut off.
    char b[40];
    snprintf(b, sizeof(b), "%04x:%016llx", se, static_cast<unsigned long long>(sig));
    return b;
}

// ---- The host side ----

struct HostOut {
    HostF80 v;
    uint16_t sw = 0;
};

// ST0 = a, ST1 = b, then D8 modrm (the ST0, ST(1) form), result ST0.
template <int kModrm> HostOut host_d8(F80 a, F80 b, uint16_t cw)
{
    // The modrm byte is a template argument because the "i" constraint needs a compile-time
    // constant to paste into the instruction stream.
    HostF80 ha = to_host(a), hb = to_host(b);
    HostOut o;
    // b is loaded first so that a ends on top. Loading and storing the 80-bit format raises no
    // exception even for a signalling NaN, so the status word read right after the operation shows
    // that operation alone. The last fstp drops b, and the closing fninit gives the compiler's own
    // x87 code an empty stack and the default control word back.
    asm volatile("fninit\n\t"
                 "fldcw %[cw]\n\t"
                 "fldt %[b]\n\t"
                 "fldt %[a]\n\t"
                 ".byte 0xd8, %c[m]\n\t"
                 "fnstsw %[sw]\n\t"
                 "fstpt %[out]\n\t"
                 "fstp %%st(0)\n\t"
                 "fninit\n\t"
                 : [out] "=m"(o.v), [sw] "=m"(o.sw)
                 : [a] "m"(ha), [b] "m"(hb), [cw] "m"(cw), [m] "i"(kModrm)
                 : "memory");
    return o;
}

using HostBinary = HostOut (*)(F80, F80, uint16_t);

// ---- The emulator side ----

class FpuArith : public ::testing::Test {
  protected:
    X86Machine m;
    CPUX86State *env() { return m.env(); }

    void SetUp() override
    {
        // The CPU state needs a mode before helpers run on it, and FNINIT then gives the x87 part
        // a known start. Most tests run it again for each case, since a status word or a TOP left
        // from the previous case would leak into the comparison.
        m.enter_protected(0x20000);
        helper_fninit(env());
    }

    // ST0 = a (pushed over a stack where b is ST1), FT0 = b.
    void load_two(F80 a, F80 b, uint16_t cw)
    {
        // The control word must be loaded after FNINIT, which resets it. The registers are written
        // directly and not through a load helper, so the bits arrive unconverted. b goes to two
        // places because the two-operand helpers read FT0, while FSCALE and the partial remainders
        // read ST1. Starting from TOP 0, the two pushes leave TOP at 6.
        helper_fninit(env());
        helper_fldcw(env(), cw);
        helper_fpush(env());
        env()->fpregs[env()->fptop].d = to_lib(b);
        helper_fpush(env());
        env()->fpregs[env()->fptop].d = to_lib(a);
        env()->ft0 = to_lib(b);
    }

    // Looks the register up through the current TOP, so after a helper that pops this is the new
    // top of the stack, not the register that was ST0 before.
    Float80 st0() { return env()->fpregs[env()->fptop].d; }
};

constexpr uint16_t kIE = 0x1, kZE = 0x4;
// C3 stands apart from the other three codes because TOP occupies bits 11 to 13 between them.
// Together they are 0x4700, the literal that some tests below use.
constexpr uint16_t kC0 = 0x100, kC1 = 0x200, kC2 = 0x400, kC3 = 0x4000;
constexpr uint16_t kConditionCodes = kC0 | kC1 | kC2 | kC3;

struct BinaryOp {
    const char *name;
    void (*helper)(CPUX86State *);
    HostBinary host;
    uint16_t reported; // the exception bits the helper puts in the status word
};

// The modrm byte is 0xc0 plus eight times the operation number plus the register, here ST(1). Add
// is operation 0 and gives 0xc1; divide is operation 6 and gives 0xf1. The helper in a row must
// compute in the same direction as the encoding, which matters for the subtract and divide pairs.
const BinaryOp kBinaryOps[] = {
    {"fadd", helper_fadd_ST0_FT0, host_d8<0xc1>, 0},
    {"fmul", helper_fmul_ST0_FT0, host_d8<0xc9>, 0},
    {"fsub", helper_fsub_ST0_FT0, host_d8<0xe1>, 0},
    {"fsubr", helper_fsubr_ST0_FT0, host_d8<0xe9>, 0},
    {"fdiv", helper_fdiv_ST0_FT0, host_d8<0xf1>, kIE | kZE},
    {"fdivr", helper_fdivr_ST0_FT0, host_d8<0xf9>, kIE | kZE},
};

TEST_F(FpuArith, BasicOperationsMatchTheHost)
{
    int failures = 0;
    for (const BinaryOp &op : kBinaryOps) {
        for (uint16_t cw : control_words()) {
            for (F80 a : kValues) {
                for (F80 b : kValues) {
                    HostOut want = op.host(a, b, cw);
                    // The helper works in place on ST0, so both operands are loaded afresh for
                    // each case.
                    load_two(a, b, cw);
                    op.helper(env());
                    Float80 got = st0();
                    std::string where = std::string(op.name) + " cw " + std::to_string(cw) +
                                        " " + show(a.se, a.sig) + " " + show(b.se, b.sig);
                    if (!same_bits(got, want.v)) {
                        ADD_FAILURE() << where << ": host " << show(want.v.se, want.v.sig)
                                      << ", emulator "
                                      << show(got.sign_exponent, got.significand);
                        failures++;
                    }
                    // Where reported is 0 the expected value is 0 whatever the host says: infinity
                    // minus infinity sets IE in the host's word, but the helper must leave it out
                    // of fpus. For the divisions both bits have to agree with the host.
                    EXPECT_EQ(env()->fpus & (kIE | kZE), want.sw & op.reported) << where;
                    // Only differences in the result count towards this limit. It ends the test
                    // after twenty, so that a broken helper does not print one message for each of
                    // the 28,800 combinations.
                    ASSERT_LT(failures, 20);
                }
            }
        }
    }
}

// ---- Arithmetic with a memory operand ----

// binary32 and binary64 operands: the specials, and the edges of the host
// unit's shortcut (smallest normal, largest finite, just around 2^-895 where
// binary64 residuals stop, values that round at 24 and 53 bits).
const uint32_t kMemory32[] = {
    0x00000000, 0x80000000, 0x3f800000, 0xbfc00000, 0x3eaaaaab, 0x40490fdb, 0x3f800001,
    0x4b000001, 0x00800000, 0x80800001, 0x7f7fffff, 0xff7ffffe, 0x00000001, 0x807fffff,
    0x7f800000, 0xff800000, 0x7fc00000, 0xffc01234, 0x7f800001, 0xffa00005,
};
// Entries are raw bits, so the signalling NaNs reach the instruction intact. The operand
// 0x0800000000000000 has exponent field 128 and so is 2^(128 - 1023) = 2^-895; the entry after it
// is the largest value below that edge.
const uint64_t kMemory64[] = {
    0x0000000000000000, 0x8000000000000000, 0x3ff0000000000000, 0xbff8000000000000,
    0x3fd5555555555555, 0x400921fb54442d18, 0x3ff0000000000001, 0x4330000000000001,
    0x0010000000000000, 0x8010000000000001, 0x0800000000000000, 0x07ffffffffffffff,
    0x0810000000000001, 0x7fefffffffffffff, 0xffeffffffffffffe, 0x36a0000000000001,
    0x0000000000000001, 0x800fffffffffffff, 0x7ff0000000000000, 0xfff0000000000000,
    0x7ff8000000000000, 0xfff8000000001234, 0x7ff0000000000001, 0xfff4000000000abc,
};

// ST0 values for the memory forms: the 80-bit table and every binary64
// operand as loaded (those are the ones the shortcut takes).
std::vector<F80> memory_form_st0_values()
{
    // Gives 44 values, the 20 of the 80-bit table and 24 loaded ones. Values that occur in both
    // are simply tested twice.
    std::vector<F80> v(std::begin(kValues), std::end(kValues));
    for (uint64_t b : kMemory64) {
        HostF80 h;
        // Loading binary64 is exact under any precision control, but it does quiet signalling
        // NaNs. The signalling 80-bit operands therefore come only from kValues. A binary64
        // denormal becomes a normal number here, because the 80-bit exponent range is far wider.
        asm volatile("fninit\n\tfldl %[v]\n\tfstpt %[o]\n\tfninit" : [o] "=m"(h) : [v] "m"(b)
                     : "memory");
        v.push_back({h.sig, h.se});
    }
    return v;
}

// ST0 = a, then the memory form on b; result ST0.
#define HOST_MEMORY_FORM(name, insn, type)                                                 \
    HostOut name(F80 a, type b, uint16_t cw)                                               \
    {                                                                                      \
        HostF80 ha = to_host(a);                                                           \
        HostOut o;                                                                         \
        asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\t" insn " %[b]\n\t"             \
                     "fnstsw %[sw]\n\tfstpt %[out]\n\tfninit"                              \
                     : [out] "=m"(o.v), [sw] "=m"(o.sw)                                     \
                     : [a] "m"(ha), [b] "m"(b), [cw] "m"(cw)                                \
                     : "memory");                                                          \
        return o;                                                                          \
    }
// The suffix in the instruction name must match the size of the type: for these forms s reads four
// bytes and l reads eight. The operand is passed as an integer so that no compiler-generated
// floating-point load can quiet a signalling NaN before the instruction under test sees it.
HOST_MEMORY_FORM(host_fadds, "fadds", uint32_t)
HOST_MEMORY_FORM(host_fmuls, "fmuls", uint32_t)
HOST_MEMORY_FORM(host_fsubs, "fsubs", uint32_t)
HOST_MEMORY_FORM(host_fsubrs, "fsubrs", uint32_t)
HOST_MEMORY_FORM(host_fdivs, "fdivs", uint32_t)
HOST_MEMORY_FORM(host_fdivrs, "fdivrs", uint32_t)
HOST_MEMORY_FORM(host_faddl, "faddl", uint64_t)
HOST_MEMORY_FORM(host_fmull, "fmull", uint64_t)
HOST_MEMORY_FORM(host_fsubl, "fsubl", uint64_t)
HOST_MEMORY_FORM(host_fsubrl, "fsubrl", uint64_t)
HOST_MEMORY_FORM(host_fdivl, "fdivl", uint64_t)
HOST_MEMORY_FORM(host_fdivrl, "fdivrl", uint64_t)

// One memory form: the combined helper, the host instruction, and the same
// operation through FT0 (the load helper, then the ST0, FT0 helper).
template <typename Bits> struct MemoryForm {
    // Bits is the unsigned integer of the operand's width. The template keeps the helper, the host
    // function and the FT0 loader of one row at the same width, so mixing a 32-bit with a 64-bit
    // function does not compile.
    const char *name;
    void (*helper)(CPUX86State *, Bits);
    HostOut (*host)(F80, Bits, uint16_t);
    void (*load_ft0)(CPUX86State *, Bits);
    void (*through_ft0)(CPUX86State *);
    uint16_t reported;
};

const MemoryForm<uint32_t> kMemoryForms32[] = {
    {"fadd m32", helper_fadd_ST0_m32, host_fadds, helper_flds_FT0, helper_fadd_ST0_FT0, 0},
    {"fmul m32", helper_fmul_ST0_m32, host_fmuls, helper_flds_FT0, helper_fmul_ST0_FT0, 0},
    {"fsub m32", helper_fsub_ST0_m32, host_fsubs, helper_flds_FT0, helper_fsub_ST0_FT0, 0},
    {"fsubr m32", helper_fsubr_ST0_m32, host_fsubrs, helper_flds_FT0, helper_fsubr_ST0_FT0, 0},
    {"fdiv m32", helper_fdiv_ST0_m32, host_fdivs, helper_flds_FT0, helper_fdiv_ST0_FT0,
     kIE | kZE},
    {"fdivr m32", helper_fdivr_ST0_m32, host_fdivrs, helper_flds_FT0, helper_fdivr_ST0_FT0,
     kIE | kZE},
};
// The last helper in a row is the same as in the 32-bit table: once the operand sits in FT0 as an
// 80-bit value, its original width no longer matters. Only the loader differs.
const MemoryForm<uint64_t> kMemoryForms64[] = {
    {"fadd m64", helper_fadd_ST0_m64, host_faddl, helper_fldl_FT0, helper_fadd_ST0_FT0, 0},
    {"fmul m64", helper_fmul_ST0_m64, host_fmull, helper_fldl_FT0, helper_fmul_ST0_FT0, 0},
    {"fsub m64", helper_fsub_ST0_m64, host_fsubl, helper_fldl_FT0, helper_fsub_ST0_FT0, 0},
    {"fsubr m64", helper_fsubr_ST0_m64, host_fsubrl, helper_fldl_FT0, helper_fsubr_ST0_FT0, 0},
    {"fdiv m64", helper_fdiv_ST0_m64, host_fdivl, helper_fldl_FT0, helper_fdiv_ST0_FT0,
     kIE | kZE},
    {"fdivr m64", helper_fdivr_ST0_m64, host_fdivrl, helper_fldl_FT0, helper_fdivr_ST0_FT0,
     kIE | kZE},
};

TEST_F(FpuArith, MemoryOperandFormsMatchTheHost)
{
    const std::vector<F80> st0s = memory_form_st0_values();
    int failures = 0;
    // Generic in both arguments so that one body serves the 32-bit and the 64-bit tables.
    auto check = [&](const auto &forms, const auto &operands) {
        for (const auto &op : forms) {
            for (uint16_t cw : control_words()) {
                for (F80 a : st0s) {
                    for (const auto b : operands) {
                        HostOut want = op.host(a, b, cw);
                        // ST1 and FT0 receive +0 and not b. A helper that took its operand from
                        // FT0 instead of its argument would compute with zero and disagree with
                        // the host.
                        load_two(a, kValues[0], cw);
                        op.helper(env(), b);
                        Float80 got = st0();
                        std::string where = std::string(op.name) + " cw " + std::to_string(cw) +
                                            " " + show(a.se, a.sig) + " " +
                                            std::to_string(uint64_t(b));
                        if (!same_bits(got, want.v)) {
                            ADD_FAILURE() << where << ": host " << show(want.v.se, want.v.sig)
                                          << ", emulator "
                                          << show(got.sign_exponent, got.significand);
                            failures++;
                        }
                        EXPECT_EQ(env()->fpus & (kIE | kZE), want.sw & op.reported) << where;
                        // Inside a lambda this returns from the lambda only. If the 32-bit tables
                        // reach the limit, the second call still starts, runs one case and stops
                        // at the same assertion, because the counter is shared.
                        ASSERT_LT(failures, 20);
                    }
                }
            }
        }
    };
    check(kMemoryForms32, kMemory32);
    check(kMemoryForms64, kMemory64);
}

// What the x87 state holds after one form.
struct X87After {
    // The status word and the library's flags are kept apart because they carry different things:
    // fpus holds what the helper reports to the program, flags what the softfloat library has
    // accumulated. An operation can change one without the other, so both are compared.
    Float80 st0;
    uint16_t fpus;
    uint8_t flags;
    uint32_t fptop;
    uint8_t tags[8];
};

// The combined helper leaves what loading into FT0 and operating on it
// leaves: result, status word (with unmasked exceptions too), the library's
// flags (accumulated onto what was there), TOP and tags; with ST0 empty as
// with it valid (nothing checks the stack); on the host unit's shortcut and
// forced through the software path.  Operands: the tables and seeded random
// ones, mostly near 1 with random low bits (the shortcut's ground), some
// with any exponent.
TEST_F(FpuArith, MemoryOperandFormsMatchLoadingThroughFt0)
{
    // The fixed seed makes the operands the same on every run, and the standard defines this
    // generator's output exactly, so a failure can be reproduced on another machine.
    std::mt19937_64 rng(87);
    std::vector<uint32_t> f32(std::begin(kMemory32), std::end(kMemory32));
    std::vector<uint64_t> f64(std::begin(kMemory64), std::end(kMemory64));
    for (int i = 0; i < 24; i++) {
        const uint64_t r = rng();
        // Every fourth operand takes the random bits as they are, so it can have any exponent. The
        // others keep the sign, the lowest exponent bit and the fraction: 0x3f000000 has exponent
        // field 126, and the kept bit can raise it to 127, so the magnitude lies from 0.5 up to
        // just under 2.
        f32.push_back(i % 4 == 0 ? uint32_t(r) : uint32_t(0x3f000000 | (r & 0x80ffffff)));
        // The same scheme in binary64: the mask keeps the sign, bit 52 and the 52 fraction bits,
        // and the fixed part 0x3fe makes the magnitude again at least 0.5 and below 2.
        f64.push_back(i % 4 == 0 ? r : (0x3fe0000000000000 | (r & 0x801fffffffffffff)));
    }
    std::vector<uint16_t> cws = control_words();
    for (uint16_t cw : control_words()) {
        // Clears the six mask bits and keeps bit 6 and both control fields, so 0x037f becomes
        // 0x0340. Such words are used only where one helper is compared with another; the host
        // functions are not called with them.
        cws.push_back(uint16_t(cw & ~0x3f)); // every exception unmasked
    }
    const std::vector<F80> st0s = memory_form_st0_values();
    // Prepares one complete state, runs the given helper calls and captures the outcome. Both
    // routes go through here with the same arguments, so a difference can come only from the calls
    // themselves.
    auto run = [&](auto emit, F80 a, uint16_t cw, bool empty, uint8_t flags_before) {
        helper_fninit(env());
        helper_fldcw(env(), cw);
        // Without the push TOP stays 0 and the value is written into a register that FNINIT has
        // marked empty. The helpers are expected to compute with it all the same.
        if (!empty) {
            helper_fpush(env());
        }
        env()->fpregs[env()->fptop].d = to_lib(a);
        // FT0 starts with 1/3, a value unrelated to the operand. The two-call route overwrites it
        // with its load; a combined helper that read FT0 by mistake would produce a visibly
        // different result.
        env()->ft0 = to_lib(kValues[4]);
        // Set last, directly before the calls, so that none of the preparation can alter the flags
        // the calls start from.
        env()->fpu_float_status.exception_flags = flags_before;
        emit(env());
        X87After r{st0(), env()->fpus, env()->fpu_float_status.exception_flags, env()->fptop, {}};
        memcpy(r.tags, env()->fptags, sizeof(r.tags));
        return r;
    };
    int failures = 0;
    auto check = [&](const auto &forms, const auto &operands, bool soft) {
        for (const auto &op : forms) {
            for (uint16_t cw : cws) {
                for (size_t ai = 0; ai < st0s.size(); ai++) {
                    for (const auto b : operands) {
                        const F80 a = st0s[ai];
                        // Roughly one case in five runs with ST0 empty. The choice depends only on
                        // the operands, so the two runs that are compared agree on it. For example
                        // ai = 3 with b = 2 gives 5 and is an empty case.
                        const bool empty = (ai + size_t(b)) % 5 == 0;
                        // A third of the ST0 values start with inexact already set. A helper that
                        // stored its flags instead of adding them would lose that bit whenever its
                        // own result is exact.
                        const uint8_t before = ai % 3 == 0 ? uint8_t(float_flag_inexact) : 0;
                        X87After got = run([&](CPUX86State *e) { op.helper(e, b); }, a, cw,
                                           empty, before);
                        X87After want = run(
                            [&](CPUX86State *e) {
                                op.load_ft0(e, b);
                                op.through_ft0(e);
                            },
                            a, cw, empty, before);
                        const bool same =
                            got.st0.significand == want.st0.significand &&
                            got.st0.sign_exponent == want.st0.sign_exponent &&
                            got.fpus == want.fpus && got.flags == want.flags &&
                            got.fptop == want.fptop && memcmp(got.tags, want.tags, 8) == 0;
                        if (!same) {
                            ADD_FAILURE()
                                << op.name << (soft ? " soft" : "") << " cw " << cw << " "
                                << show(a.se, a.sig) << " " << uint64_t(b) << ": through FT0 "
                                << show(want.st0.sign_exponent, want.st0.significand) << " sw "
                                << want.fpus << " flags " << int(want.flags) << ", combined "
                                << show(got.st0.sign_exponent, got.st0.significand) << " sw "
                                << got.fpus << " flags " << int(got.flags);
                            failures++;
                        }
                        // A plain return, not an assertion, so that control comes back to the loop
                        // below and the global switch is still reset at the end of the test.
                        if (failures >= 20) {
                            return;
                        }
                    }
                }
            }
        }
    };
    for (bool soft : {false, true}) {
        // This switch is global and not part of the CPU state, so it outlives the test object. It
        // has to be false again on leaving, or later tests in the same process would run through
        // the software path only.
        softfloat_host_unit_disabled = soft;
        check(kMemoryForms32, f32, soft);
        check(kMemoryForms64, f64, soft);
    }
    softfloat_host_unit_disabled = false;
}

// FSQRT: on the shortcut as forced through the software path, the same
// result, codes and flags (a negative operand sets C2 either way).
TEST_F(FpuArith, SqrtOnTheHostUnitMatchesTheSoftwarePath)
{
    std::vector<uint16_t> cws = control_words();
    // This word goes beyond the table: every exception unmasked and bit 6 clear as well, with
    // rounding to nearest at 24 bits.
    cws.push_back(0x0000);
    std::vector<F80> values = memory_form_st0_values();
    // The size is taken before the loop because the loop appends to the same vector. The first 44
    // entries already hold both signs, so flipping the sign of each one gives every magnitude with
    // either sign.
    const size_t positive = values.size();
    for (size_t i = 0; i < positive; i++) {
        values.push_back({values[i].sig, uint16_t(values[i].se ^ 0x8000)});
    }
    for (uint16_t cw : cws) {
        for (F80 v : values) {
            X87After out[2];
            for (int soft = 0; soft < 2; soft++) {
                softfloat_host_unit_disabled = soft != 0;
                helper_fninit(env());
                helper_fldcw(env(), cw);
                helper_fpush(env());
                env()->fpregs[env()->fptop].d = to_lib(v);
                // Presetting C0 and C3 makes the handling of old codes visible: if one path
                // cleared them and the other kept them, the two status words would differ.
                env()->fpus = kC0 | kC3;
                helper_fsqrt(env());
                out[soft] = {st0(), env()->fpus, env()->fpu_float_status.exception_flags,
                             env()->fptop, {}};
            }
            // Reset before the expectations, so the switch is back in its normal position whatever
            // they report.
            softfloat_host_unit_disabled = false;
            const std::string where = "cw " + std::to_string(cw) + " " + show(v.se, v.sig);
            EXPECT_EQ(out[0].st0.significand, out[1].st0.significand) << where;
            EXPECT_EQ(out[0].st0.sign_exponent, out[1].st0.sign_exponent) << where;
            EXPECT_EQ(out[0].fpus, out[1].fpus) << where;
            EXPECT_EQ(out[0].flags, out[1].flags) << where;
        }
    }
}

// ---- Register forms and integer operands ----

// The register-form operands: the memory forms' ST0 values and every
// binary32 operand as loaded (the 24-bit shortcut's ground and edges).
std::vector<F80> register_form_values()
{
    // Gives 64 values, the 44 of the memory forms and 20 loaded from binary32. Used for both
    // operands they make 4,096 pairs, and with 18 forms and 12 control words nearly 885,000 cases,
    // so each value added here costs noticeable time.
    std::vector<F80> v = memory_form_st0_values();
    for (uint32_t b : kMemory32) {
        HostF80 h;
        asm volatile("fninit\n\tflds %[v]\n\tfstpt %[o]\n\tfninit" : [o] "=m"(h) : [v] "m"(b)
                     : "memory");
        v.push_back({h.sig, h.se});
    }
    return v;
}

// ST0 = a, ST1 = b, ST2 = c, then the instruction kOp kModrm; ST0 and ST1
// after it (for the popping forms ST1 is c).
struct HostRegisterOut {
    // Both registers are kept because the result may land in either. Faddp with a = 1, b = 3 and c
    // = pi writes 4 into ST1 and pops, so st0 holds 4 and st1 holds pi.
    HostF80 st0, st1;
    uint16_t sw = 0;
};
template <int kOp, int kModrm> HostRegisterOut host_register_form(F80 a, F80 b, F80 c, uint16_t cw)
{
    HostF80 ha = to_host(a), hb = to_host(b), hc = to_host(c);
    HostRegisterOut o;
    // The status word is stored before the two fstpt, which pop, so its TOP field is the one the
    // instruction left. After three loads TOP is 5: a non-popping form leaves 5 and a popping one
    // 6.
    asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[c]\n\tfldt %[b]\n\tfldt %[a]\n\t"
                 ".byte %c[op], %c[m]\n\t"
                 "fnstsw %[sw]\n\tfstpt %[o0]\n\tfstpt %[o1]\n\tfninit"
                 : [o0] "=m"(o.st0), [o1] "=m"(o.st1), [sw] "=m"(o.sw)
                 : [a] "m"(ha), [b] "m"(hb), [c] "m"(hc), [cw] "m"(cw), [op] "i"(kOp),
                   [m] "i"(kModrm)
                 : "memory");
    return o;
}

// One register form with ST(1): the helper the translator picks for the
// encoding, and the encoding on the host.
struct RegisterForm {
    const char *name;
    void (*helper)(CPUX86State *, int32_t);
    HostRegisterOut (*host)(F80, F80, F80, uint16_t);
    uint16_t reported;
};

// The reversed names in the DC and DE rows are intended. D8 e1 computes ST0 - ST1 into ST0, while
// DC e1 computes ST0 - ST1 into ST1; seen from the destination ST1 that is the reversed
// subtraction, hence helper_fsubr_STN_ST0. The division rows follow the same pattern.
const RegisterForm kRegisterForms[] = {
    {"fadd st0,st1", helper_fadd_ST0_STN, host_register_form<0xd8, 0xc1>, 0},
    {"fmul st0,st1", helper_fmul_ST0_STN, host_register_form<0xd8, 0xc9>, 0},
    {"fsub st0,st1", helper_fsub_ST0_STN, host_register_form<0xd8, 0xe1>, 0},
    {"fsubr st0,st1", helper_fsubr_ST0_STN, host_register_form<0xd8, 0xe9>, 0},
    {"fdiv st0,st1", helper_fdiv_ST0_STN, host_register_form<0xd8, 0xf1>, kIE | kZE},
    {"fdivr st0,st1", helper_fdivr_ST0_STN, host_register_form<0xd8, 0xf9>, kIE | kZE},
    {"dc c1", helper_fadd_STN_ST0, host_register_form<0xdc, 0xc1>, 0},
    {"dc c9", helper_fmul_STN_ST0, host_register_form<0xdc, 0xc9>, 0},
    {"dc e1", helper_fsubr_STN_ST0, host_register_form<0xdc, 0xe1>, 0},
    {"dc e9", helper_fsub_STN_ST0, host_register_form<0xdc, 0xe9>, 0},
    {"dc f1", helper_fdivr_STN_ST0, host_register_form<0xdc, 0xf1>, kIE | kZE},
    {"dc f9", helper_fdiv_STN_ST0, host_register_form<0xdc, 0xf9>, kIE | kZE},
    {"de c1", helper_faddp_STN_ST0, host_register_form<0xde, 0xc1>, 0},
    {"de c9", helper_fmulp_STN_ST0, host_register_form<0xde, 0xc9>, 0},
    {"de e1", helper_fsubrp_STN_ST0, host_register_form<0xde, 0xe1>, 0},
    {"de e9", helper_fsubp_STN_ST0, host_register_form<0xde, 0xe9>, 0},
    {"de f1", helper_fdivrp_STN_ST0, host_register_form<0xde, 0xf1>, kIE | kZE},
    {"de f9", helper_fdivp_STN_ST0, host_register_form<0xde, 0xf9>, kIE | kZE},
};

TEST_F(FpuArith, RegisterFormsMatchTheHost)
{
    const std::vector<F80> values = register_form_values();
    // Pi sits below the two operands and is not touched by the operation. It shows up as ST1 after
    // a popping form, which proves that exactly one register was popped.
    const F80 c = kValues[6];
    int failures = 0;
    for (const RegisterForm &op : kRegisterForms) {
        for (uint16_t cw : control_words()) {
            for (F80 a : values) {
                for (F80 b : values) {
                    const HostRegisterOut want = op.host(a, b, c, cw);
                    helper_fninit(env());
                    helper_fldcw(env(), cw);
                    // Pushed in reverse, so that a ends as ST0, b as ST1 and c as ST2, the same
                    // layout as on the host.
                    for (F80 v : {c, b, a}) {
                        helper_fpush(env());
                        env()->fpregs[env()->fptop].d = to_lib(v);
                    }
                    op.helper(env(), 1);
                    const Float80 got0 = st0();
                    // Register numbers wrap modulo 8: with TOP at 7, ST1 is physical register 0.
                    const Float80 got1 = env()->fpregs[(env()->fptop + 1) & 7].d;
                    // The host's word carries TOP in bits 11 to 13. In the emulator's state TOP
                    // lives in fptop and fpus does not contain it, so the two parts are compared
                    // separately.
                    const uint32_t want_top = (want.sw >> 11) & 7;
                    const bool same = same_bits(got0, want.st0) && same_bits(got1, want.st1) &&
                                      env()->fptop == want_top &&
                                      (env()->fpus & (kIE | kZE)) == (want.sw & op.reported);
                    if (!same) {
                        ADD_FAILURE() << op.name << " cw " << cw << " " << show(a.se, a.sig)
                                      << " " << show(b.se, b.sig) << ": host "
                                      << show(want.st0.se, want.st0.sig) << " "
                                      << show(want.st1.se, want.st1.sig) << " sw " << want.sw
                                      << ", emulator "
                                      << show(got0.sign_exponent, got0.significand) << " "
                                      << show(got1.sign_exponent, got1.significand) << " sw "
                                      << env()->fpus << " top " << env()->fptop;
                        failures++;
                    }
                    ASSERT_LT(failures, 20);
                }
            }
        }
    }
}

// 16- and 32-bit integer operands: the small ones, the edges of exactness
// in 24 bits, the extremes of each width.
const int32_t kIntegers32[] = {
    0,          1,          -1,         3,         -7,         10,
    0x7fff,     -0x8000,    0xffffff,   0x1000000, 0x1000001,  -0x1000001,
    0x7ffffff5, 0x7fffffff, INT32_MIN,  0x12345678, -0x3ffffffd,
};
// Narrow operands go to the same helper as the 32-bit ones, so what matters here is sign
// extension: -0x8000 must arrive as -32768 and not as 32768.
const int16_t kIntegers16[] = {0, 1, -1, 3, -7, 1000, -12345, 0x7fff, -0x8000};

// For the integer instructions the suffixes mean other sizes than for the floating-point ones: s
// is a 16-bit operand and l a 32-bit one. The types passed here must follow that, or the
// instruction would read past the operand.
HOST_MEMORY_FORM(host_fiadds, "fiadds", int16_t)
HOST_MEMORY_FORM(host_fimuls, "fimuls", int16_t)
HOST_MEMORY_FORM(host_fisubs, "fisubs", int16_t)
HOST_MEMORY_FORM(host_fisubrs, "fisubrs", int16_t)
HOST_MEMORY_FORM(host_fidivs, "fidivs", int16_t)
HOST_MEMORY_FORM(host_fidivrs, "fidivrs", int16_t)
HOST_MEMORY_FORM(host_fiaddl, "fiaddl", int32_t)
HOST_MEMORY_FORM(host_fimull, "fimull", int32_t)
HOST_MEMORY_FORM(host_fisubl, "fisubl", int32_t)
HOST_MEMORY_FORM(host_fisubrl, "fisubrl", int32_t)
HOST_MEMORY_FORM(host_fidivl, "fidivl", int32_t)
HOST_MEMORY_FORM(host_fidivrl, "fidivrl", int32_t)
#undef HOST_MEMORY_FORM

struct IntegerForm {
    // One helper serves both widths because the operand is widened to 32 bits before the call; on
    // the host each width is its own instruction, hence the two function pointers.
    const char *name;
    void (*helper)(CPUX86State *, int32_t);
    HostOut (*host16)(F80, int16_t, uint16_t);
    HostOut (*host32)(F80, int32_t, uint16_t);
    void (*through_ft0)(CPUX86State *);
    uint16_t reported;
};

const IntegerForm kIntegerForms[] = {
    {"fiadd", helper_fadd_ST0_i32, host_fiadds, host_fiaddl, helper_fadd_ST0_FT0, 0},
    {"fimul", helper_fmul_ST0_i32, host_fimuls, host_fimull, helper_fmul_ST0_FT0, 0},
    {"fisub", helper_fsub_ST0_i32, host_fisubs, host_fisubl, helper_fsub_ST0_FT0, 0},
    {"fisubr", helper_fsubr_ST0_i32, host_fisubrs, host_fisubrl, helper_fsubr_ST0_FT0, 0},
    {"fidiv", helper_fdiv_ST0_i32, host_fidivs, host_fidivl, helper_fdiv_ST0_FT0, kIE | kZE},
    {"fidivr", helper_fdivr_ST0_i32, host_fidivrs, host_fidivrl, helper_fdivr_ST0_FT0,
     kIE | kZE},
};

TEST_F(FpuArith, IntegerOperandFormsMatchTheHost)
{
    const std::vector<F80> st0s = register_form_values();
    int failures = 0;
    // The host's answer is passed in ready, because the two widths have different function types.
    // The lambda itself then needs to know the width only for its message.
    auto check = [&](const IntegerForm &op, F80 a, int32_t b, uint16_t cw, HostOut want,
                     int width) {
        load_two(a, kValues[0], cw);
        op.helper(env(), b);
        const Float80 got = st0();
        if (!same_bits(got, want.v) || (env()->fpus & (kIE | kZE)) != (want.sw & op.reported)) {
            ADD_FAILURE() << op.name << " m" << width << " cw " << cw << " " << show(a.se, a.sig)
                          << " " << b << ": host " << show(want.v.se, want.v.sig) << " sw "
                          << want.sw << ", emulator " << show(got.sign_exponent, got.significand)
                          << " sw " << env()->fpus;
            failures++;
        }
    };
    for (const IntegerForm &op : kIntegerForms) {
        for (uint16_t cw : control_words()) {
            for (F80 a : st0s) {
                for (int16_t b : kIntegers16) {
                    check(op, a, b, cw, op.host16(a, b, cw), 16);
                }
                for (int32_t b : kIntegers32) {
                    check(op, a, b, cw, op.host32(a, b, cw), 32);
                }
                // Checked once per ST0 value and outside the lambda, so it ends the whole test. Up
                // to 26 cases run between two checks, and the count can therefore go somewhat past
                // twenty.
                ASSERT_LT(failures, 20);
            }
        }
    }
}

// What the whole register stack holds after one form.
struct X87Stack {
    // The registers are stored by physical number and not by distance from TOP. A register that
    // has been popped therefore stays visible, and a write to the wrong register shows even if ST0
    // is right.
    Float80 regs[8];
    uint16_t fpus;
    uint8_t flags;
    uint32_t fptop;
    uint8_t tags[8];

    bool operator==(const X87Stack &o) const
    {
        // Compared field by field, so that padding inside Float80 or between the members takes no
        // part.
        for (int i = 0; i < 8; i++) {
            if (regs[i].significand != o.regs[i].significand ||
                regs[i].sign_exponent != o.regs[i].sign_exponent) {
                return false;
            }
        }
        return fpus == o.fpus && flags == o.flags && fptop == o.fptop &&
               memcmp(tags, o.tags, sizeof(tags)) == 0;
    }
};

std::string show(const X87Stack &s)
{
    std::string r = "top " + std::to_string(s.fptop) + " sw " + std::to_string(s.fpus) +
                    " flags " + std::to_string(s.flags) + " tags";
    // One digit per physical register, 0 for a valid and 1 for an empty one, in the same order as
    // the values that follow. With TOP 5, the sixth digit and the sixth value belong to ST0.
    for (uint8_t t : s.tags) {
        r += char('0' + t);
    }
    for (const Float80 &v : s.regs) {
        r += " " + show(v.sign_exponent, v.significand);
    }
    return r;
}

// Each register and integer form on the shortcut leaves the stack, status
// word, flags, TOP and tags that it leaves forced through the software path,
// and, where the translator used two calls (through FT0, or the operation
// then the pop), what those leave: with exceptions masked and unmasked, ST0
// or the other register empty (nothing checks the stack), ST(i) being ST0,
// ST1 or an empty ST2.  Operands: the tables and seeded random ones, mostly
// binary64 or binary32 values near 1 (the shortcut's ground), some with any
// exponent or any significand.
TEST_F(FpuArith, RegisterAndIntegerFormsMatchTheSoftwarePathAndTheTwoCalls)
{
    std::mt19937_64 rng(81);
    std::vector<F80> values = register_form_values();
    for (int i = 0; i < 24; i++) {
        const uint64_t r = rng();
        // The sign comes from the top bit of the random number. The cases below force that bit to
        // 1 in the significand, so it would otherwise be wasted.
        const uint16_t sign = uint16_t((r >> 63) << 15);
        switch (i % 4) {
        case 0: // any exponent, any significand with the integer bit
            // The remainder lies from 0 to 0x7ffe, which keeps infinities and NaNs out of the
            // random values; the tables already contain those. An exponent of 0 gives a
            // pseudo-denormal.
            values.push_back({r | (1ull << 63), uint16_t(sign | (rng() % 0x7fff))});
            break;
        case 1: // binary32 near 1
            // Clearing the low 40 of 64 bits leaves a 24-bit significand, which is what binary32
            // can hold, at exponent 0: a magnitude from 1 to just under 2.
            values.push_back({(r | (1ull << 63)) & ~((1ull << 40) - 1), uint16_t(sign | 0x3fff)});
            break;
        default: // binary64 near 1
            // Clearing the low 11 bits leaves the 53 of binary64. The lowest random bit, which the
            // mask drops from the significand, chooses between the exponents -1 and 0.
            values.push_back({(r | (1ull << 63)) & ~((1ull << 11) - 1),
                              uint16_t(sign | uint16_t(0x3ffe + (r & 1)))});
            break;
        }
    }
    std::vector<int32_t> ints(std::begin(kIntegers32), std::end(kIntegers32));
    for (int i = 0; i < 8; i++) {
        // A shift by 0 to 30 places spreads the magnitudes. Without it nearly every random integer
        // would need close to 31 bits, and small operands would be rare.
        ints.push_back(int32_t(rng()) >> (rng() % 31));
    }
    std::vector<uint16_t> cws = control_words();
    for (uint16_t cw : control_words()) {
        cws.push_back(uint16_t(cw & ~0x3f)); // every exception unmasked
    }

    // ST0 = a, ST1 = b, ST2 = a value left in an empty register; empty
    // marks ST0 (1) or ST1 (2) empty besides.
    auto run = [&](auto emit, F80 a, F80 b, uint16_t cw, int empty, uint8_t flags_before) {
        helper_fninit(env());
        helper_fldcw(env(), cw);
        env()->fpregs[(env()->fptop - 3) & 7].d = to_lib(kValues[4]);
        // From TOP 0 the three pushes go to the physical registers 7, 6 and 5, so a is in register
        // 5, b in 6 and the first value, 1, in 7.
        for (F80 v : {kValues[2], b, a}) {
            helper_fpush(env());
            env()->fpregs[env()->fptop].d = to_lib(v);
        }
        // Tags are changed only after the pushes, which would mark the registers valid again. ST2
        // keeps its value and merely counts as empty, so a form with ST(2) still has a known
        // operand.
        env()->fptags[(env()->fptop + 2) & 7] = 1;
        if (empty == 1) {
            env()->fptags[env()->fptop] = 1;
        } else if (empty == 2) {
            env()->fptags[(env()->fptop + 1) & 7] = 1;
        }
        env()->fpu_float_status.exception_flags = flags_before;
        emit(env());
        X87Stack s{};
        for (int i = 0; i < 8; i++) {
            s.regs[i] = env()->fpregs[i].d;
        }
        s.fpus = env()->fpus;
        s.flags = env()->fpu_float_status.exception_flags;
        s.fptop = env()->fptop;
        memcpy(s.tags, env()->fptags, sizeof(s.tags));
        return s;
    };
    // The shortcut's result against the software path's and the two calls'.
    int failures = 0;
    // The callables are generic parameters so that nullptr can stand for "no two-call form to
    // compare with".
    auto compare = [&](const std::string &name, auto combined, auto two_calls, F80 a, F80 b,
                       uint16_t cw, size_t seed) {
        // The seed picks which register is marked empty: 0 for neither, 1 for ST0, 2 for ST1. All
        // runs of one comparison share the choice.
        const int empty = int(seed % 3);
        const uint8_t before = seed % 4 == 0 ? uint8_t(float_flag_inexact) : 0;
        // The combined helper runs once on each path, and the switch is back to false before
        // anything is reported. The two-call run further down therefore goes through the shortcut
        // too.
        softfloat_host_unit_disabled = false;
        const X87Stack got = run(combined, a, b, cw, empty, before);
        softfloat_host_unit_disabled = true;
        const X87Stack soft = run(combined, a, b, cw, empty, before);
        softfloat_host_unit_disabled = false;
        if (!(got == soft)) {
            ADD_FAILURE() << name << " cw " << cw << " " << show(a.se, a.sig) << " "
                          << show(b.se, b.sig) << " empty " << empty << ": software path "
                          << show(soft) << ", shortcut " << show(got);
            failures++;
        }
        // The branch has to be discarded at compile time: with nullptr as the argument, the call
        // inside run would not compile.
        if constexpr (!std::is_same_v<decltype(two_calls), std::nullptr_t>) {
            const X87Stack want = run(two_calls, a, b, cw, empty, before);
            if (!(got == want)) {
                ADD_FAILURE() << name << " cw " << cw << " " << show(a.se, a.sig) << " "
                              << show(b.se, b.sig) << " empty " << empty << ": two calls "
                              << show(want) << ", one " << show(got);
                failures++;
            }
        }
    };

    // ST0 op ST(i) against FT0 = ST(i), then the FT0 form.
    struct St0Form {
        const char *name;
        void (*helper)(CPUX86State *, int32_t);
        void (*through_ft0)(CPUX86State *);
    };
    const St0Form st0_forms[] = {
        {"fadd st0,st(i)", helper_fadd_ST0_STN, helper_fadd_ST0_FT0},
        {"fmul st0,st(i)", helper_fmul_ST0_STN, helper_fmul_ST0_FT0},
        {"fsub st0,st(i)", helper_fsub_ST0_STN, helper_fsub_ST0_FT0},
        {"fsubr st0,st(i)", helper_fsubr_ST0_STN, helper_fsubr_ST0_FT0},
        {"fdiv st0,st(i)", helper_fdiv_ST0_STN, helper_fdiv_ST0_FT0},
        {"fdivr st0,st(i)", helper_fdivr_ST0_STN, helper_fdivr_ST0_FT0},
    };
    // ST(i) op ST0, and its popping form against it followed by the pop.
    struct StnForm {
        const char *name;
        void (*helper)(CPUX86State *, int32_t);
        void (*popping)(CPUX86State *, int32_t);
    };
    // The popping helper must compute in the same direction as the plain one in its row, because
    // the test replays it as the plain helper followed by a pop.
    const StnForm stn_forms[] = {
        {"fadd st(i),st0", helper_fadd_STN_ST0, helper_faddp_STN_ST0},
        {"fmul st(i),st0", helper_fmul_STN_ST0, helper_fmulp_STN_ST0},
        {"fsub st(i),st0", helper_fsub_STN_ST0, helper_fsubp_STN_ST0},
        {"fsubr st(i),st0", helper_fsubr_STN_ST0, helper_fsubrp_STN_ST0},
        {"fdiv st(i),st0", helper_fdiv_STN_ST0, helper_fdivp_STN_ST0},
        {"fdivr st(i),st0", helper_fdivr_STN_ST0, helper_fdivrp_STN_ST0},
    };
    for (uint16_t cw : cws) {
        for (size_t ai = 0; ai < values.size(); ai++) {
            for (size_t bi = 0; bi < values.size(); bi++) {
                const F80 a = values[ai], b = values[bi];
                // Spreads the register number, the empty register and the earlier flags over the
                // operand pairs instead of multiplying the running time by every combination. For
                // ai = 1, bi = 0 and cw = 0x037f (895) the seed is 902: modulo 4 that is 2, so
                // ST(i) is ST0, and modulo 3 it is 2, so ST1 is marked empty.
                const size_t seed = ai * 7 + bi * 3 + cw;
                const int32_t i = int32_t(seed % 4 == 3 ? 2 : seed % 4 == 2 ? 0 : 1);
                for (const St0Form &f : st0_forms) {
                    compare(
                        f.name, [&](CPUX86State *e) { f.helper(e, i); },
                        [&](CPUX86State *e) {
                            helper_fmov_FT0_STN(e, i);
                            f.through_ft0(e);
                        },
                        a, b, cw, seed);
                }
                for (const StnForm &f : stn_forms) {
                    // The plain form was one call already, so it is compared with the software
                    // path only.
                    compare(f.name, [&](CPUX86State *e) { f.helper(e, i); }, nullptr, a, b, cw,
                            seed);
                    compare(
                        std::string(f.name) + " pop", [&](CPUX86State *e) { f.popping(e, i); },
                        [&](CPUX86State *e) {
                            // Operation first, then the pop, since the pop changes which register
                            // ST(i) names. With i = 0 the result is written to ST0 and popped at
                            // once; it is still checked, because the comparison covers all eight
                            // physical registers.
                            f.helper(e, i);
                            helper_fpop(e);
                        },
                        a, b, cw, seed);
                }
                // A plain return suffices here: compare has already put the global switch back to
                // false.
                if (failures >= 20) {
                    return;
                }
            }
            for (size_t bi = 0; bi < ints.size(); bi++) {
                const int32_t b = ints[bi];
                for (const IntegerForm &f : kIntegerForms) {
                    // The integer is captured by the lambdas and not passed as a register operand.
                    // ST1 only gets +0 in these cases.
                    compare(
                        f.name, [&](CPUX86State *e) { f.helper(e, b); },
                        [&](CPUX86State *e) {
                            helper_fildl_FT0(e, b);
                            f.through_ft0(e);
                        },
                        values[ai], kValues[0], cw, ai * 5 + bi + cw);
                }
            }
            if (failures >= 20) {
                return;
            }
        }
    }
}

// ---- Compares ----

template <int kModrm> uint32_t host_compare_flags(F80 a, F80 b)
{
    // Runs the compares that report straight into the processor flags: DB f1 is fcomi and DB e9 is
    // fucomi, both with ST(1). The result is the flags word, of which the caller looks at ZF, PF
    // and CF only.
    HostF80 ha = to_host(a), hb = to_host(b);
    uint64_t flags;
    asm volatile("fninit\n\t"
                 "fldt %[b]\n\t"
                 "fldt %[a]\n\t"
                 ".byte 0xdb, %c[m]\n\t"
                 "pushfq\n\t"
                 "popq %[f]\n\t"
                 "fninit\n\t"
                 : [f] "=r"(flags)
                 : [a] "m"(ha), [b] "m"(hb), [m] "i"(kModrm)
                 : "memory", "cc");
    return uint32_t(flags);
}

template <int kModrm> uint16_t host_compare_sw(F80 a, F80 b)
{
    // The counterpart for compares that report in the status word. D8 d1 is fcom with ST(1); it
    // does not pop, and the final fninit clears both registers.
    HostF80 ha = to_host(a), hb = to_host(b);
    uint16_t sw;
    asm volatile("fninit\n\t"
                 "fldt %[b]\n\t"
                 "fldt %[a]\n\t"
                 ".byte 0xd8, %c[m]\n\t"
                 "fnstsw %[sw]\n\t"
                 "fninit\n\t"
                 : [sw] "=m"(sw)
                 : [a] "m"(ha), [b] "m"(hb), [m] "i"(kModrm)
                 : "memory");
    return sw;
}

uint16_t host_fucom_sw(F80 a, F80 b)
{
    // Needs its own function because fucom is encoded under the first byte DD, which the D8
    // template cannot emit.
    HostF80 ha = to_host(a), hb = to_host(b);
    uint16_t sw;
    asm volatile("fninit\n\t"
                 "fldt %[b]\n\t"
                 "fldt %[a]\n\t"
                 "fucom %%st(1)\n\t"
                 "fnstsw %[sw]\n\t"
                 "fninit\n\t"
                 : [sw] "=m"(sw)
                 : [a] "m"(ha), [b] "m"(hb)
                 : "memory");
    return sw;
}

TEST_F(FpuArith, ComparesMatchTheHost)
{
    constexpr uint16_t kCodes = 0x4500; // C0 C2 C3
    // ZF is 0x40, PF 0x04 and CF 0x01. An unordered compare sets all three, just as it sets C3, C2
    // and C0 in the status word.
    constexpr uint32_t kZpc = 0x45;
    for (F80 a : kValues) {
        for (F80 b : kValues) {
            std::string where = show(a.se, a.sig) + " vs " + show(b.se, b.sig);
            load_two(a, b, 0x37f);
            helper_fcom_ST0_FT0(env());
            EXPECT_EQ(env()->fpus & kCodes, host_compare_sw<0xd1>(a, b) & kCodes)
                << "fcom " << where;
            // Loaded again although the compare leaves the operands in place: FNINIT inside clears
            // the codes, so that those of the previous compare cannot pass for the result of this
            // one.
            load_two(a, b, 0x37f);
            helper_fucom_ST0_FT0(env());
            EXPECT_EQ(env()->fpus & kCodes, host_fucom_sw(a, b) & kCodes) << "fucom " << where;

            load_two(a, b, 0x37f);
            // With this value of cc_op the flags are held as a plain flags word in cc_src, and the
            // helper can replace some bits and keep the rest. Without it the preset below would
            // not be read as flags.
            env()->cc_op = CC_OP_EFLAGS;
            env()->cc_src = 0x800 | 0x80 | 0x10; // OF SF AF survive
            helper_fcomi_ST0_FT0(env());
            EXPECT_EQ(env()->cc_src & kZpc, host_compare_flags<0xf1>(a, b) & kZpc)
                << "fcomi " << where;
            EXPECT_EQ(env()->cc_src & 0x890, 0x890u) << "fcomi " << where;
            load_two(a, b, 0x37f);
            env()->cc_op = CC_OP_EFLAGS;
            // Starts with ZF, PF and CF clear, so any that are set afterwards come from the
            // helper.
            env()->cc_src = 0;
            helper_fucomi_ST0_FT0(env());
            EXPECT_EQ(env()->cc_src & kZpc, host_compare_flags<0xe9>(a, b) & kZpc)
                << "fucomi " << where;
        }
    }
}

// C1 is left as it was by the compares (the host clears it).
TEST_F(FpuArith, FcomKeepsC1)
{
    // 1 against a quiet NaN is unordered and sets C0, C2 and C3, 0x4500; with the C1 set
    // beforehand that makes 0x4700. The exact comparison also shows that the invalid flag such a
    // compare raises does not appear in fpus.
    load_two(kValues[2], kValues[16], 0x37f);
    env()->fpus = 0x0200;
    helper_fcom_ST0_FT0(env());
    EXPECT_EQ(env()->fpus, 0x4700);
}

// ---- Conversions to memory formats ----

const F80 kIntegerCases[] = {
    {0, 0},
    {0, 0x8000},
    {0xc000000000000000, 0x3fff},       // 1.5
    {0xa000000000000000, 0x4000},       // 2.5
    {0x8000000000000000, 0xbffe},       // -0.5
    {0xc000000000000000, 0xbffe},       // -0.75
    {0xfffe000000000000, 0x400d},       // 32767
    {0x8000000000000000, 0xc00e},       // -32768
    {0x8001000000000000, 0xc00e},       // -32769
    {0xc350000000000000, 0x400f},       // 100000
    {0xfffffffe00000000, 0x401d},       // 2147483647
    {0x8000000000000000, 0xc01e},       // -2^31
    {0xb2d05e0000000000, 0x401e},       // 3e9
    {0xb2d05e0000000000, 0xc01e},       // -3e9
    {0xfffffffffffffffe, 0x403d},       // 2^63 - 2 (exactly)
    {0xffffffffffffffff, 0x403d},       // 2^63 - 1 (exactly)
    {0x8000000000000000, 0xc03e},       // -2^63
    {0x8000000000000000, 0x403e},       // 2^63
    {0xc000000000000000, 0x403f},       // 1.5 x 2^64
    {0x8000000000000000, 0x7fff},       // +inf
    {0xc000000000000000, 0x7fff},       // NaN
    {0x8000000000000001, 0x7fff},       // signalling NaN
    {0x4000000000000000, 0x0000},       // denormal
    {0xffffffffffffffff, 0x7ffe},       // largest finite
};

// The i fields are stored with the rounding of the control word, the t fields with truncation. For
// 2.5 under rounding up, i16 is 3 and t16 is 2.
struct HostInts {
    int16_t i16, t16;
    int32_t i32, t32;
    int64_t i64, t64;
    uint32_t f32;
    uint64_t f64;
};

HostInts host_stores(F80 v, uint16_t cw)
{
    HostF80 h = to_host(v);
    HostInts r{};
    // Only fists and fistl can store without popping. The 64-bit store and the truncating ones
    // exist only as popping instructions, so a copy of the value is pushed before each of them.
    // The final fstpl consumes the original, and the stack never holds more than two values.
    asm volatile("fninit\n\t"
                 "fldcw %[cw]\n\t"
                 "fldt %[v]\n\t"
                 "fists %[i16]\n\t"
                 "fistl %[i32]\n\t"
                 "fld %%st(0)\n\t"
                 "fistpll %[i64]\n\t"
                 "fld %%st(0)\n\t"
                 "fisttps %[t16]\n\t"
                 "fld %%st(0)\n\t"
                 "fisttpl %[t32]\n\t"
                 "fld %%st(0)\n\t"
                 "fisttpll %[t64]\n\t"
                 "fld %%st(0)\n\t"
                 "fstps %[f32]\n\t"
                 "fstpl %[f64]\n\t"
                 "fninit\n\t"
                 : [i16] "=m"(r.i16), [t16] "=m"(r.t16), [i32] "=m"(r.i32), [t32] "=m"(r.t32),
                   [i64] "=m"(r.i64), [t64] "=m"(r.t64), [f32] "=m"(r.f32), [f64] "=m"(r.f64)
                 : [v] "m"(h), [cw] "m"(cw)
                 : "memory");
    return r;
}

TEST_F(FpuArith, StoresMatchTheHost)
{
    for (uint16_t cw : control_words()) {
        for (F80 v : kIntegerCases) {
            for (F80 x : {v}) {
                HostInts want = host_stores(x, cw);
                std::string where = "cw " + std::to_string(cw) + " " + show(x.se, x.sig);
                // One load serves all eight helpers, since these stores read ST0 and do not pop
                // it.
                load_two(x, x, cw);
                // A value that does not fit gives the most negative integer of the width: 100000
                // stores as -32768 here and as 100000 in the 32-bit form. The input -32769 is just
                // out of range and gives the same -32768 that the input -32768 gives legitimately.
                EXPECT_EQ(helper_fist_ST0(env()), want.i16) << "fist " << where;
                EXPECT_EQ(helper_fistl_ST0(env()), want.i32) << "fistl " << where;
                EXPECT_EQ(helper_fistll_ST0(env()), want.i64) << "fistll " << where;
                EXPECT_EQ(helper_fistt_ST0(env()), want.t16) << "fistt " << where;
                EXPECT_EQ(helper_fisttl_ST0(env()), want.t32) << "fisttl " << where;
                EXPECT_EQ(helper_fisttll_ST0(env()), want.t64) << "fisttll " << where;
                EXPECT_EQ(helper_fsts_ST0(env()), want.f32) << "fsts " << where;
                EXPECT_EQ(helper_fstl_ST0(env()), want.f64) << "fstl " << where;
            }
        }
    }
}

// The integer stores that overflow leave invalid in the library's flags,
// together with what was there before.
TEST_F(FpuArith, OverflowingIntegerStoresAccumulateInvalid)
{
    load_two(kIntegerCases[12], kIntegerCases[12], 0x37f); // 3e9
    // Inexact is set beforehand to show that the helper adds invalid to the flags and does not
    // replace them.
    env()->fpu_float_status.exception_flags = float_flag_inexact;
    EXPECT_EQ(uint32_t(helper_fistl_ST0(env())), 0x80000000u);
    EXPECT_EQ(env()->fpu_float_status.exception_flags, float_flag_inexact | float_flag_invalid);
    env()->fpu_float_status.exception_flags = 0;
    EXPECT_EQ(uint32_t(helper_fisttl_ST0(env())), 0x80000000u);
    EXPECT_EQ(env()->fpu_float_status.exception_flags, float_flag_invalid);
    // The 16-bit store of 1e5 saturates to -32768 with no flag of its own.
    load_two(kIntegerCases[9], kIntegerCases[9], 0x37f);
    env()->fpu_float_status.exception_flags = 0;
    EXPECT_EQ(helper_fist_ST0(env()), -32768);
    // 100000 is an integer and fits into 32 bits, so there is nothing to round and neither inexact
    // nor invalid appears.
    EXPECT_EQ(env()->fpu_float_status.exception_flags, 0);
}

uint64_t host_load32(uint32_t bits, HostF80 *out)
{
    // Taking the operand as bits keeps a signalling NaN signalling up to the load, which then
    // quiets it: 0x7f800001 becomes 7fff:c000010000000000. The helper under test has to do the
    // same conversion.
    asm volatile("fninit\n\tflds %[v]\n\tfstpt %[o]\n\tfninit" : [o] "=m"(*out) : [v] "m"(bits)
                 : "memory");
    return 0;
}

void host_load64(uint64_t bits, HostF80 *out)
{
    asm volatile("fninit\n\tfldl %[v]\n\tfstpt %[o]\n\tfninit" : [o] "=m"(*out) : [v] "m"(bits)
                 : "memory");
}

TEST_F(FpuArith, LoadsMatchTheHost)
{
    // The denormals matter most here, since they have to be normalised: 0x00000001 is 2^-149 and
    // loads as the normal number 3f6a:8000000000000000.
    const uint32_t f32s[] = {0,          0x80000000, 0x3f800000, 0x00000001, 0x807fffff,
                             0x7f7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0x7f800001,
                             0xffa00005, 0x00800000};
    for (uint32_t b : f32s) {
        HostF80 want;
        host_load32(b, &want);
        helper_fninit(env());
        helper_flds_ST0(env(), b);
        EXPECT_TRUE(same_bits(st0(), want)) << std::hex << b;
    }
    const uint64_t f64s[] = {0,
                             0x8000000000000000,
                             0x3ff0000000000000,
                             0x0000000000000001,
                             0x800fffffffffffff,
                             0x7fefffffffffffff,
                             0x7ff0000000000000,
                             0x7ff8000000000000,
                             0x7ff0000000000001,
                             0xfff4000000000abc};
    for (uint64_t b : f64s) {
        HostF80 want;
        host_load64(b, &want);
        helper_fninit(env());
        helper_fldl_ST0(env(), b);
        EXPECT_TRUE(same_bits(st0(), want)) << std::hex << b;
    }
    // The 64-bit significand holds every int64_t exactly, so no rounding is involved. INT64_MIN,
    // whose magnitude does not fit into the signed type, must come out as c03e:8000000000000000.
    for (int64_t v : {int64_t(0), int64_t(-1), INT64_MIN, INT64_MAX, int64_t(12345678901)}) {
        HostF80 want;
        asm volatile("fninit\n\tfildll %[v]\n\tfstpt %[o]\n\tfninit"
                     : [o] "=m"(want)
                     : [v] "m"(v)
                     : "memory");
        helper_fninit(env());
        helper_fildll_ST0(env(), v);
        EXPECT_TRUE(same_bits(st0(), want)) << v;
    }
}

// ---- Extended-precision unary operations ----

// ST0 = a, ST1 = b, the control word and the status word's codes preset,
// then D9 modrm; result ST0.
template <int kModrm> HostOut host_d9(F80 a, F80 b, uint16_t cw, uint16_t codes = 0)
{
    HostF80 ha = to_host(a), hb = to_host(b);
    // The 32-bit environment image of FNINIT with these words in it.
    uint32_t image[7];
    // Taken right after FNINIT, the image says that the registers are empty and no exception is
    // pending; only the first two words are changed below.
    asm volatile("fninit\n\tfnstenv %[e]" : [e] "=m"(image) : : "memory");
    image[0] = cw;
    // The status word has no load instruction of its own, so the codes enter through the
    // environment image. They must not contain bits 11 to 13: those are TOP, and here it has to
    // stay 0.
    image[1] = codes;
    HostOut o;
    asm volatile("fldenv %[e]\n\t"
                 "fldt %[b]\n\t"
                 "fldt %[a]\n\t"
                 ".byte 0xd9, %c[m]\n\t"
                 "fnstsw %[sw]\n\t"
                 "fstpt %[out]\n\t"
                 "fninit\n\t"
                 : [out] "=m"(o.v), [sw] "=m"(o.sw)
                 : [a] "m"(ha), [b] "m"(hb), [e] "m"(image), [m] "i"(kModrm)
                 : "memory");
    return o;
}

TEST_F(FpuArith, SquareRootRoundAndScaleMatchTheHost)
{
    // FSCALE drops the fraction of the scale, which the third entry exercises: it scales by 2^173.
    const F80 scales[] = {
        {0x8000000000000000, 0x4000}, // 2
        {0xc000000000000000, 0xc000}, // -3
        {0xad70000000000000, 0x4006}, // 173.5
        {0, 0},
    };
    for (uint16_t cw : control_words()) {
        for (F80 a : kValues) {
            std::string where = "cw " + std::to_string(cw) + " " + show(a.se, a.sig);
            HostOut want = host_d9<0xfa>(a, a, cw);
            load_two(a, a, cw);
            helper_fsqrt(env());
            EXPECT_TRUE(same_bits(st0(), want.v))
                << "fsqrt " << where << " host " << show(want.v.se, want.v.sig);
            EXPECT_EQ(env()->fpus & kIE, want.sw & kIE) << "fsqrt " << where;
            want = host_d9<0xfc>(a, a, cw);
            load_two(a, a, cw);
            helper_frndint(env());
            EXPECT_TRUE(same_bits(st0(), want.v))
                << "frndint " << where << " host " << show(want.v.se, want.v.sig);
            // A NaN scale is copied into ST0 here, unlike the host: tested apart.
            if ((a.se & 0x7fff) == 0x7fff && (a.sig << 1) != 0) {
                // Reached for a NaN in a. The shift above drops the integer bit, so an infinity,
                // whose other bits are zero, does not come here and is scaled like the finite
                // values.
                continue;
            }
            for (F80 n : scales) {
                want = host_d9<0xfd>(a, n, cw);
                load_two(a, n, cw);
                helper_fscale(env());
                EXPECT_TRUE(same_bits(st0(), want.v))
                    << "fscale " << where << " by " << show(n.se, n.sig) << " host "
                    << show(want.v.se, want.v.sig);
                EXPECT_EQ(env()->fpus & kIE, want.sw & kIE)
                    << "fscale " << where << " by " << show(n.se, n.sig);
            }
        }
    }
}

// Encodings the processor no longer supports: a nonzero exponent without
// the integer bit.  Every operation takes them as invalid.
const F80 kUnsupported[] = {
    {0, 0x7fff},                  // pseudo-infinity
    {0, 0xffff},                  // negative pseudo-infinity
    {0x4000000000000000, 0x7fff}, // pseudo-NaN, quiet form
    {0x0000000000000001, 0xffff}, // pseudo-NaN, signalling form
    {0x4000000000000000, 0x4000}, // unnormal
    {0x4000000000000000, 0xc000}, // negative unnormal
    {0, 0x3fff},                  // unnormal without significand bits
    {0x7fffffffffffffff, 0x0001}, // unnormal at the smallest exponent
};

// Exponent 0 with the integer bit: the value of a normal number.
const F80 kPseudoDenormals[] = {
    {0x8000000000000000, 0x0000},
    {0xc000000000000001, 0x8000},
};

TEST_F(FpuArith, UnsupportedEncodingsAreInvalidLikeOnTheHost)
{
    const F80 others[] = {kValues[2], kValues[3], kValues[0], kValues[12], kValues[14],
                          kValues[16], kValues[18], kPseudoDenormals[0]};
    // The host's answer is computed by the caller, so one lambda can serve operations with
    // different host templates. The expected bits are not written down anywhere in this test; the
    // processor supplies them.
    auto check = [&](const char *name, void (*helper)(CPUX86State *), HostOut want, F80 a,
                     F80 b, uint16_t reported) {
        load_two(a, b, 0x37f);
        helper(env());
        const std::string where = std::string(name) + " " + show(a.se, a.sig) + " " +
                                  show(b.se, b.sig);
        EXPECT_TRUE(same_bits(st0(), want.v)) << where << ": host " << show(want.v.se, want.v.sig)
                                              << ", emulator "
                                              << show(st0().sign_exponent, st0().significand);
        EXPECT_EQ(env()->fpus & reported, want.sw & reported) << where;
    };
    for (F80 u : kUnsupported) {
        check("fsqrt", helper_fsqrt, host_d9<0xfa>(u, u, 0x37f), u, u, kIE);
        for (F80 v : others) {
            // ST1 the unsupported scale, then ST0 the unsupported operand.
            check("fscale", helper_fscale, host_d9<0xfd>(v, u, 0x37f), v, u, kIE);
            // Both orders are needed because the two operands of these operations are not
            // interchangeable, and either one alone must make the operation invalid.
            check("fscale", helper_fscale, host_d9<0xfd>(u, v, 0x37f), u, v, kIE);
            check("fdiv", helper_fdiv_ST0_FT0, host_d8<0xf1>(v, u, 0x37f), v, u, kIE | kZE);
            check("fdiv", helper_fdiv_ST0_FT0, host_d8<0xf1>(u, v, 0x37f), u, v, kIE | kZE);
        }
    }
}

// ---- Partial remainders ----

struct RemainderOp {
    const char *name;
    void (*helper)(CPUX86State *);
    HostOut (*host)(F80, F80, uint16_t, uint16_t);
};

const RemainderOp kRemainderOps[] = {
    {"fprem", helper_fprem, host_d9<0xf8>},
    {"fprem1", helper_fprem1, host_d9<0xf5>},
};

// Where a loop on C2 stops: the value, the status word of its last step,
// and whether the first step was partial.
struct RemainderLoop {
    F80 v;
    uint16_t sw;
    bool first_partial;
};

// Enough for the widest exponent gap at 32 bits a step.
constexpr int kMaxRemainderSteps = 1100;
// Every step starts from all four codes set, so that a code the step
// leaves alone shows.
constexpr uint16_t kPresetCodes = kConditionCodes;

template <typename Step> RemainderLoop loop_until_c2_clears(F80 a, Step step)
{
    RemainderLoop l{a, 0, false};
    // The widest gap runs from the largest finite value, exponent 16383, down to the smallest
    // denormal, 2^-16445: 32828 bits, or 1026 steps of 32. If C2 is still set at the limit, the
    // last word is returned with it and differs from one that ended normally.
    for (int i = 0; i < kMaxRemainderSteps; i++) {
        HostOut o = step(l.v);
        // The partial result becomes the next dividend, while the divisor stays fixed in the
        // caller's lambda. The steps in between are not compared, because how far a partial step
        // reduces the value is left to the implementation.
        l.v = {o.v.sig, o.v.se};
        l.sw = o.sw;
        if (i == 0) {
            l.first_partial = (o.sw & kC2) != 0;
        }
        if (!(o.sw & kC2)) {
            break;
        }
    }
    return l;
}

F80 scaled(F80 v, int by)
{
    // Adds to the exponent field without touching the sign, which works as long as the sum stays
    // within 15 bits. The largest use below is 0x4000 + 16000 = 32384, still under 0x7fff.
    return {v.sig, uint16_t(v.se + by)};
}

TEST_F(FpuArith, PartialRemainderLoopsEndOnTheHostsRemainder)
{
    const F80 pi = kValues[6], third = kValues[4], two = {0x8000000000000000, 0x4000};
    const F80 e = {0xadf85458a2bb4a9b, 0x4000};
    const F80 neg_pi = {pi.sig, 0xc000}, neg_two = {two.sig, 0xc000};
    const F80 den = {0x0000000123456789, 0x0000}, den1 = kValues[12];
    // The codes carry the low quotient bits: C0 is bit 2, C3 bit 1 and C1 bit 0. For 7 / 2 FPREM
    // truncates to 3, leaves 1 and sets C3 and C1. FPREM1 rounds 3.5 to the even 4, leaves -1 and
    // sets C0 alone. Values on both sides of a tie therefore check the rounding and the codes
    // together.
    const F80 cases[][2] = {
        {{0xe000000000000000, 0x4001}, two}, // 7 / 2: quotient 3.5
        {{0xa000000000000000, 0x4001}, two}, // 5 / 2: a tie to even
        {{0xc000000000000000, 0x4000}, two}, // 3 / 2: 1.5
        {{0xd000000000000000, 0xc002}, two}, // -13 / 2
        {{0xe000000000000000, 0x4001}, neg_two},
        {{0x8000000000000001, 0x3fff}, two}, // just above 1: FPREM1 goes negative
        {{0xc000000000000000, 0x3ffe}, kValues[2]}, // 0.75 / 1, a gap of -1
        {{0x8000000000000000, 0x3ffe}, kValues[2]}, // 0.5 / 1, a tie at a gap of -1
        {{0xc000000000000000, 0x3ffd}, kValues[2]}, // 0.375 / 1, a gap of -2
        {pi, pi},
        {neg_pi, pi},
        {pi, third},
        {kValues[7], third},
        {scaled(pi, 62), e},
        {scaled(pi, 63), e}, // the widest gap done in one step
        {scaled(pi, 64), e}, // the narrowest partial one
        {scaled(neg_pi, 95), e},
        {scaled(pi, 96), e},
        {scaled(pi, 2000), e},   // past the binary64 range
        {scaled(pi, 2000), neg_pi},
        {kValues[9], third},     // the largest finite value
        {kValues[10], kValues[8]},
        {kValues[9], den1},      // the widest gap there is
        {scaled(e, -16000), scaled(pi, -16010)}, // below the binary64 range
        {scaled(pi, 16000), scaled(e, -16000)},
        {{0x8000000000000000, 0x0002}, den1}, // a gap of 64 after normalising
        {{0x8000000000003039, 0x0003}, {3, 0}},
        {{0x7234567890abcdef, 0x0000}, den},
        {kValues[11], den},
        {kPseudoDenormals[0], e},
        {e, kPseudoDenormals[0]},
        {kPseudoDenormals[1], den1},
        // The library's cases.
        {kValues[0], e},
        {kValues[1], e},
        {e, kValues[0]},
        {kValues[0], kValues[1]},
        {kValues[14], e},
        {e, kValues[14]},
        {neg_pi, kValues[15]},
        {den, kValues[14]},
        {kValues[14], kValues[14]},
        {kValues[16], e},
        {e, kValues[17]},
        {kValues[18], e},
        {e, kValues[19]},
        {kValues[16], kValues[19]},
        {kValues[14], kValues[16]},
        {kValues[18], kValues[0]},
        {kUnsupported[0], e},
        {e, kUnsupported[4]},
        {kUnsupported[2], kValues[16]},
    };
    std::vector<std::pair<F80, F80>> pairs;
    for (const auto &c : cases) {
        pairs.push_back({c[0], c[1]});
    }
    // And random ones over gaps from -2 to 300.
    std::mt19937_64 rng(87);
    for (int i = 0; i < 300; i++) {
        const uint16_t eb = uint16_t(0x3f00 + rng() % 0x200);
        // The gap is between -2 and 300, so some pairs need no reduction and some need several
        // steps. The exponents stay far from both ends of the range, and the forced integer bit
        // makes both operands normal numbers.
        const uint16_t ea = uint16_t(eb - 2 + int(rng() % 303));
        const F80 a = {rng() | 0x8000000000000000, uint16_t(ea | (rng() & 0x8000))};
        const F80 b = {rng() | 0x8000000000000000, uint16_t(eb | (rng() & 0x8000))};
        pairs.push_back({a, b});
    }

    int failures = 0;
    for (const RemainderOp &op : kRemainderOps) {
        for (const auto &[a, b] : pairs) {
            const std::string where =
                std::string(op.name) + " " + show(a.se, a.sig) + " " + show(b.se, b.sig);
            RemainderLoop want = loop_until_c2_clears(a, [&](F80 x) {
                return op.host(x, b, 0x37f, kPresetCodes);
            });
            RemainderLoop got = loop_until_c2_clears(a, [&](F80 x) {
                load_two(x, b, 0x37f);
                // Set after load_two, whose FNINIT would clear it again. It also means that IE in
                // the final word stems from the last step alone, as it does on the host.
                env()->fpus = kPresetCodes;
                op.helper(env());
                HostOut o;
                o.v = {st0().significand, st0().sign_exponent};
                o.sw = env()->fpus;
                return o;
            });
            // The documentation leaves C0 and C3 open for a NaN result.
            const bool nan = (want.v.se & 0x7fff) == 0x7fff;
            const uint16_t compared = nan ? (kC1 | kC2 | kIE) : (kConditionCodes | kIE);
            if (want.v.sig != got.v.sig || want.v.se != got.v.se ||
                (want.sw & compared) != (got.sw & compared) ||
                want.first_partial != got.first_partial) {
                ADD_FAILURE() << where << ": host " << show(want.v.se, want.v.sig) << " sw "
                              << std::hex << want.sw << (want.first_partial ? " partial" : "")
                              << ", emulator " << show(got.v.se, got.v.sig) << " sw "
                              << got.sw << (got.first_partial ? " partial" : "");
                failures++;
            }
            ASSERT_LT(failures, 20);
        }
    }
}

// ---- Constants and classification ----

TEST_F(FpuArith, ConstantsMatchTheHostUnderNearest)
{
    // The order must match that of the instructions in the block below, because the two lists are
    // paired by index only.
    void (*const helpers[])(CPUX86State *) = {helper_fld1_ST0,   helper_fldl2t_ST0,
                                              helper_fldl2e_ST0, helper_fldpi_ST0,
                                              helper_fldlg2_ST0, helper_fldln2_ST0,
                                              helper_fldz_ST0};
    HostF80 want[7];
    asm volatile("fninit\n\t"
                 "fld1\n\tfstpt %0\n\t"
                 "fldl2t\n\tfstpt %1\n\t"
                 "fldl2e\n\tfstpt %2\n\t"
                 "fldpi\n\tfstpt %3\n\t"
                 "fldlg2\n\tfstpt %4\n\t"
                 "fldln2\n\tfstpt %5\n\t"
                 "fldz\n\tfstpt %6\n\t"
                 : "=m"(want[0]), "=m"(want[1]), "=m"(want[2]), "=m"(want[3]), "=m"(want[4]),
                   "=m"(want[5]), "=m"(want[6])
                 :
                 : "memory");
    for (int i = 0; i < 7; i++) {
        // Rounding to nearest, toward zero and down, all against the one set of host values taken
        // under nearest. The helpers are thus expected to return the same constants whatever the
        // rounding control says.
        for (uint16_t cw : {0x037f, 0x0f7f, 0x077f}) {
            helper_fninit(env());
            helper_fldcw(env(), cw);
            // The constant helpers only write ST0; making room on the stack is a separate call
            // that has to come first.
            helper_fpush(env());
            helpers[i](env());
            EXPECT_TRUE(same_bits(st0(), want[i])) << i << " cw " << cw;
        }
    }
}

TEST_F(FpuArith, FxamMatchesTheHostOnValidRegisters)
{
    std::vector<F80> values(std::begin(kValues), std::end(kValues));
    values.insert(values.end(), std::begin(kUnsupported), std::end(kUnsupported));
    values.insert(values.end(), std::begin(kPseudoDenormals), std::end(kPseudoDenormals));
    for (F80 a : values) {
        HostF80 h = to_host(a);
        uint16_t sw;
        asm volatile("fninit\n\tfldt %[a]\n\tfxam\n\tfnstsw %[sw]\n\tfninit"
                     : [sw] "=m"(sw)
                     : [a] "m"(h)
                     : "memory");
        // FXAM puts the sign in C1, and the other three codes give the class, so unlike for most
        // operations here all four bits are compared with the host.
        load_two(a, a, 0x37f);
        helper_fxam_ST0(env());
        EXPECT_EQ(env()->fpus & kConditionCodes, sw & kConditionCodes) << show(a.se, a.sig);
    }
    // An empty register is classified by the value it still holds.
    load_two(kValues[2], kValues[2], 0x37f);
    // Marks ST0 empty but leaves its value, 1, in place. The helper answers 0x0400, a normal
    // number, where a processor has a code of its own for an empty register, C3 with C0. That is
    // why this case has no host side.
    helper_ffree_STN(env(), 0);
    helper_fxam_ST0(env());
    EXPECT_EQ(env()->fpus & 0x4700, 0x0400);
}

// ---- Packed BCD ----

struct Bcd {
    // Bytes 0 to 8 hold eighteen decimal digits, two to a byte with the lowest pair first; the
    // sign is the top bit of byte 9.
    uint8_t b[10];
};

Bcd host_fbstp(F80 v, uint16_t cw)
{
    HostF80 h = to_host(v);
    Bcd out{};
    asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[v]\n\tfbstp %[o]\n\tfninit"
                 : [o] "=m"(out)
                 : [v] "m"(h), [cw] "m"(cw)
                 : "memory");
    return out;
}

class FpuBcd : public FpuArith {
  protected:
    static constexpr uint32_t kAddr = 0x9000;
    Bcd store(F80 v, uint16_t cw)
    {
        load_two(v, v, cw);
        helper_fbst_ST0(env(), kAddr);
        Bcd out;
        for (int i = 0; i < 10; i++) {
            // The helper writes to guest memory and not to a buffer, so the bytes are fetched back
            // one at a time from the machine.
            out.b[i] = m.read8(kAddr + uint32_t(i));
        }
        return out;
    }
};

TEST_F(FpuBcd, StoresMatchTheHostIndefiniteIncluded)
{
    // Under nearest, -12.5 rounds to the even -12: byte 0 is 0x12 and byte 9 is 0x80. Rounding
    // down makes it -13. The limit is 10^18 - 1, the largest value of eighteen digits, so the
    // entries around 10^18 decide between a number and the indefinite pattern.
    const F80 cases[] = {
        {0, 0},
        {0, 0x8000},
        {0xc800000000000000, 0xc002},       // -12.5
        {0x9999999999999999, 0xbffd},       // -0.3, rounds to -0 or -1
        {0xc000000000000000, 0xbffe},       // -0.75
        {0xde0b6b3a763fffff, 0x403a},       // just under 10^18 - 1 at 64 bits (rounds)
        {0xde0b6b3a763ffff0, 0x403a},       // 999999999999999984
        {0xde0b6b3a76400000, 0x403a},       // 10^18
        {0xde0b6b3a76400000, 0xc03a},       // -10^18
        {0x8000000000000000, 0x403e},       // 2^63
        {0x8000000000000000, 0xc03e},       // -2^63
        {0x8000000000000000, 0x7fff},       // +inf
        {0x8000000000000000, 0xffff},       // -inf
        {0xc000000000000000, 0x7fff},       // NaN
        {0xc000000000000000, 0xffff},       // negative NaN
        {0x8000000000000001, 0x7fff},       // signalling NaN
        {0xab54a98ceb1f0ad2, 0x4036},       // 12345678901234567.x
        {0xfffffffffffffffe, 0x403d},       // 2^63 - 2
    };
    for (uint16_t cw : {0x037f, 0x077f, 0x0b7f, 0x0f7f}) {
        for (F80 v : cases) {
            Bcd want = host_fbstp(v, cw);
            env()->fpu_float_status.exception_flags = 0;
            Bcd got = store(v, cw);
            EXPECT_EQ(memcmp(got.b, want.b, 10), 0)
                << "cw " << cw << " " << show(v.se, v.sig) << ": byte 9 host " << int(want.b[9])
                << " emulator " << int(got.b[9]) << ", byte 7 host " << int(want.b[7])
                << " emulator " << int(got.b[7]) << ", byte 0 host " << int(want.b[0])
                << " emulator " << int(got.b[0]);
        }
    }
}

TEST_F(FpuBcd, IndefiniteAccumulatesInvalid)
{
    env()->fpu_float_status.exception_flags = 0;
    // 10^18 needs nineteen digits, which makes it the smallest integer that no longer fits.
    Bcd got = store({0xde0b6b3a76400000, 0x403a}, 0x37f);
    const uint8_t indefinite[10] = {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0xff};
    EXPECT_EQ(memcmp(got.b, indefinite, 10), 0);
    EXPECT_TRUE(env()->fpu_float_status.exception_flags & float_flag_invalid);
}

TEST_F(FpuBcd, LoadsMatchTheHost)
{
    // In byte 9 only the top bit counts, so 0x7f means positive and 0xff negative. The fifth entry
    // reads 0987654321 from its fifth byte down to its first and loads as +987654321; the last one
    // is -1250.
    const Bcd cases[] = {
        {{0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, // 0x0a taken as ten
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}}, // -0
        {{0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x00}},
        {{0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0xff}},
        {{0x21, 0x43, 0x65, 0x87, 0x09, 0, 0, 0, 0, 0x7f}},
        {{0x50, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x80}},
    };
    for (const Bcd &c : cases) {
        HostF80 want;
        asm volatile("fninit\n\tfbld %[v]\n\tfstpt %[o]\n\tfninit"
                     : [o] "=m"(want)
                     : [v] "m"(c)
                     : "memory");
        for (uint32_t i = 0; i < 10; i++) {
            m.write8(kAddr + i, c.b[i]);
        }
        helper_fninit(env());
        helper_fbld_ST0(env(), kAddr);
        EXPECT_TRUE(same_bits(st0(), want)) << int(c.b[0]) << " " << int(c.b[9]);
    }
}

// ---- Stack rules ----

TEST_F(FpuArith, NinePushesWrapAndOverwriteWithoutReport)
{
    // The first push goes from TOP 0 to register 7, the eighth to register 0, and the ninth comes
    // back to register 7, where 9 replaces the 1.
    for (int i = 0; i < 9; i++) {
        helper_fildl_ST0(env(), i + 1);
    }
    EXPECT_EQ(env()->fptop, 7u);
    EXPECT_EQ(env()->fptags[7], 0);
    EXPECT_EQ(helper_fistl_ST0(env()), 9);
    // The exact comparison shows that the overflow sets neither IE nor any other status bit: the
    // word consists of TOP alone.
    EXPECT_EQ(helper_fnstsw(env()), 7u << 11);
}

TEST_F(FpuArith, ZeroDivisorSetsZeAndZeroOverZeroIeWithEsAndBWhenUnmasked)
{
    const F80 minus_zero = {0, 0x8000};
    load_two(kValues[2], minus_zero, 0x37f);
    helper_fdiv_ST0_FT0(env());
    // The mask keeps the exception bits, ES (0x80) and B (0x8000) and leaves out TOP and the
    // codes, which do not matter here. With ZE masked the word shows 0x04 alone; unmasked it is
    // 0x8084, B and ES on top of ZE.
    EXPECT_EQ(helper_fnstsw(env()) & 0x80ff, 0x0004u);
    load_two(kValues[2], minus_zero, 0x37b); // ZE unmasked
    helper_fdiv_ST0_FT0(env());
    EXPECT_EQ(helper_fnstsw(env()) & 0x80ff, 0x8084u);
    // 0/0 is invalid, not a division by zero: IE, and with it unmasked ES and B.
    load_two(kValues[0], kValues[0], 0x37f);
    helper_fdivr_ST0_FT0(env());
    EXPECT_EQ(helper_fnstsw(env()) & 0x80ff, 0x0001u);
    load_two(kValues[0], kValues[0], 0x37e); // IE unmasked
    helper_fdivr_ST0_FT0(env());
    EXPECT_EQ(helper_fnstsw(env()) & 0x80ff, 0x8081u);
}

TEST_F(FpuArith, IncrementAndDecrementOfTopWrapAndClearTheCodes)
{
    // TOP is modulo 8, so 7 goes up to 0 and then back down to 7. The word is expected to be 0
    // after the increment, so the four codes set beforehand must be gone as well.
    env()->fptop = 7;
    env()->fpus = 0x4700;
    helper_fincstp(env());
    EXPECT_EQ(helper_fnstsw(env()), 0u);
    helper_fdecstp(env());
    EXPECT_EQ(helper_fnstsw(env()), 7u << 11);
}

TEST_F(FpuArith, ControlWordSelectsRoundingAndPrecision)
{
    // 0x0c7f: toward zero, 24-bit precision.
    load_two(kValues[2], kValues[4], 0x0c7f); // 1 + 1/3
    helper_fadd_ST0_FT0(env());
    // The sum has the significand 0xaaaaaaaa and so on. Cut to 24 bits it is 0xaaaaaa, while
    // rounding to nearest would give 0xaaaaab, because the bits cut off start with 1. The zeros
    // below show the precision and the last digit the rounding, so one value checks both fields.
    EXPECT_EQ(st0().significand, 0xaaaaaa0000000000ull);
    EXPECT_EQ(st0().sign_exponent, 0x3fff);
}

} // namespace
