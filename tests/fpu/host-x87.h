// The host's x87 unit as an outside oracle for the 80-bit extended format.
//
// Each call loads the control word with the rounding mode and precision
// asked for (all exceptions masked), clears the exception flags, runs the
// instruction on operands loaded from memory, stores the result and reads the
// status word, all inside one asm statement so that the compiler can neither
// move the operation out of the window nor fold it.  The x87 stack is left as
// it was found.
#pragma once

#include <cstdint>
#include <cstring>

#include "fpu/softfloat.h"

namespace x87 {

// The five IEEE flags, at the same bit positions in the x87 status word and
// FloatStatus (the denormal-operand and stack-fault bits are not compared).
inline constexpr uint8_t ieee_flags = float_flag_invalid | float_flag_divbyzero |
                                      float_flag_overflow | float_flag_underflow |
                                      float_flag_inexact;

// One environment for a comparison. control_word_for turns it into hardware settings and
// status_for into the soft library's, so a test that gives the same Mode to both sides compares
// like with like. A new field has to be handled in both functions.
struct Mode {
    // Applies to the arithmetic, frndint, fscale and the fstp and fistp stores. The fisttp stores
    // truncate whatever this holds: 2.75 gives 2 under any mode, while fistp32 gives 3 under
    // nearest-even. Values must stay within 0-3, because control_word_for shifts them into a
    // two-bit field.
    FloatRoundingMode rounding;
    // Shortens the significand only for fadd, fsub, fmul, fdiv and fsqrt; the other instructions
    // here ignore it. The exponent keeps its full 15 bits, so with 32 the sum 1 + 2^-30 rounds to
    // 1 under nearest-even and raises inexact, yet a product of 2^200 does not overflow.
    int8_t precision; // 32, 64 or 80
};

// Builds the value for fldcw. Nearest-even with precision 80 gives 0x3f | 0x300 = 0x33f, and with
// precision 64 it gives 0x23f. Any precision other than 32 or 64 selects the full 64-bit
// significand, so a wrong width is not reported.
inline uint16_t control_word_for(Mode m)
{
    // Precision control: 00 = 24 bits, 10 = 53 bits, 11 = 64 bits.  Rounding
    // control uses the numbering of FloatRoundingMode 0-3.
    uint16_t pc = m.precision == 32 ? 0 : m.precision == 64 ? 2 : 3;
    // The low six bits mask the six x87 exceptions, so a faulting operation delivers its default
    // result and sets a flag instead of trapping in the test process. Precision goes to bits 8-9
    // and rounding to bits 10-11.
    return (uint16_t)(0x3f | (pc << 8) | ((uint16_t)m.rounding << 10));
}

// The soft-library counterpart of control_word_for. Make a new status for each operation: the
// hardware side clears its flags before every instruction, so flags left over from an earlier soft
// call would show up as a difference.
inline FloatStatus status_for(Mode m)
{
    FloatStatus s{};
    s.rounding_mode = m.rounding;
    // The library takes the width itself, 32, 64 or 80, where the control word needs the two-bit
    // code.
    s.extended_rounding_precision = m.precision;
    return s;
}

// The 10 bytes of an extended value as the x87 loads and stores them.
struct Mem80 {
    // Little-endian: bytes 0-7 hold the significand with its explicit integer bit, bytes 8-9 the
    // sign and the 15-bit exponent. 1.0 has significand 0x8000000000000000 and sign_exponent
    // 0x3fff, so it is stored as seven zero bytes, 80, ff, 3f. The size must stay 10, since fldt
    // reads and fstpt writes exactly that many bytes.
    unsigned char bytes[10];
};

// Copies the two fields separately, so the image does not depend on the order or padding of
// Float80. No floating-point conversion takes place, and odd encodings and signalling NaNs reach
// the instruction bit for bit.
inline Mem80 to_mem(Float80 a)
{
    Mem80 m;
    memcpy(m.bytes, &a.significand, 8);
    memcpy(m.bytes + 8, &a.sign_exponent, 2);
    return m;
}

// The inverse of to_mem. The bits are taken over unchanged, so a comparison with a soft result can
// be exact, down to the sign of zero and a NaN's payload.
inline Float80 from_mem(const Mem80 &m)
{
    Float80 a{};
    memcpy(&a.significand, m.bytes, 8);
    memcpy(&a.sign_exponent, m.bytes + 8, 2);
    return a;
}

// What an instruction delivered together with the flags it raised. T is Float80 for arithmetic and
// loads, FloatRelation for compares and the destination type for stores. Check both members: an
// invalid fistp32 stores the most negative integer, which is also the correct result for -2^31,
// and only the invalid flag tells the two apart.
template <typename T> struct Result {
    T value;
    uint8_t flags; // the five IEEE flags only
};

// Drops the rest of the status word: the denormal-operand and stack-fault bits, the condition
// codes and the stack top. An inexact result that was rounded up may read 0x0220, where 0x0200 is
// C1; the mask leaves 0x20, inexact alone.
inline uint8_t ieee_of(uint16_t sw)
{
    return sw & ieee_flags;
}

// st0 = a, st1 = b, then INSN st(1), st: st0 = a op b.
#define X87_BINOP(NAME, INSN)                                                                      \
    inline Result<Float80> NAME(Float80 a, Float80 b, Mode m)                                      \
    {                                                                                              \
        Mem80 x = to_mem(a), y = to_mem(b), z;                                                     \
        uint16_t cw = control_word_for(m), saved, sw;                                              \
        asm volatile("fnstcw %[saved]\n\t"                                                         \
                     "fldcw %[cw]\n\t"                                                             \
                     "fnclex\n\t"                                                                  \
                     "fldt %[y]\n\t"                                                               \
                     "fldt %[x]\n\t" INSN " %%st(1), %%st\n\t"                                     \
                     "fstpt %[z]\n\t"                                                              \
                     "fstp %%st(0)\n\t"                                                            \
                     "fnstsw %[sw]\n\t"                                                            \
                     "fnclex\n\t"                                                                  \
                     "fldcw %[saved]"                                                              \
                     : [z] "=m"(z), [saved] "=m"(saved), [sw] "=m"(sw)                             \
                     : [x] "m"(x), [y] "m"(y), [cw] "m"(cw)                                        \
                     : "st", "st(1)");                                                             \
        return {from_mem(z), ieee_of(sw)};                                                         \
    }

// In the expansions b is pushed before a, which puts a in st0; the order matters for fsub and
// fdiv. The 80-bit loads and the 80-bit store neither round nor signal, even for a signalling NaN,
// so the flags read belong to the instruction under test. The status is stored before the second
// fnclex, and that fnclex comes before the saved control word returns, because a flag still
// pending under an unmasked word would trap at a later x87 instruction.
X87_BINOP(fadd, "fadd")
X87_BINOP(fsub, "fsub")
X87_BINOP(fmul, "fmul")
X87_BINOP(fdiv, "fdiv")
#undef X87_BINOP

// One-operand instructions on st0.
#define X87_UNOP(NAME, INSN)                                                                       \
    inline Result<Float80> NAME(Float80 a, Mode m)                                                 \
    {                                                                                              \
        Mem80 x = to_mem(a), z;                                                                    \
        uint16_t cw = control_word_for(m), saved, sw;                                              \
        asm volatile("fnstcw %[saved]\n\t"                                                         \
                     "fldcw %[cw]\n\t"                                                             \
                     "fnclex\n\t"                                                                  \
                     "fldt %[x]\n\t" INSN "\n\t"                                                   \
                     "fstpt %[z]\n\t"                                                              \
                     "fnstsw %[sw]\n\t"                                                            \
                     "fnclex\n\t"                                                                  \
                     "fldcw %[saved]"                                                              \
                     : [z] "=m"(z), [saved] "=m"(saved), [sw] "=m"(sw)                             \
                     : [x] "m"(x), [cw] "m"(cw)                                                    \
                     : "st");                                                                      \
        return {from_mem(z), ieee_of(sw)};                                                         \
    }

X87_UNOP(fsqrt, "fsqrt")
X87_UNOP(frndint, "frndint")
#undef X87_UNOP

// The IEEE remainder a rem b: fprem1 reduces by at most 2^63 per step and
// reports an incomplete reduction in C2, so it is repeated until done.
inline Result<Float80> fprem1(Float80 a, Float80 b, Mode m)
{
    // y is loaded first so that x, the dividend, ends up in st0. The quotient is rounded to the
    // nearest integer, not truncated: 5 rem 3 uses quotient 2 and gives -1, where fmod would give
    // 2.
    Mem80 x = to_mem(a), y = to_mem(b), z;
    // The remainder is exact, so neither the rounding nor the precision of m changes it. The
    // control word is still needed for its exception masks.
    uint16_t cw = control_word_for(m), saved, sw;
    // The test of 0x400 looks at bit 10 of the status word, C2. An unfinished pass leaves a
    // partial remainder in st0 with the divisor still in st1, so the loop can go straight back to
    // fprem1. For operands about 2^16000 apart that takes hundreds of passes. The numeric label
    // may occur repeatedly in the assembly, which lets the compiler inline the function more than
    // once. ax and the condition codes are clobbered by the loop test.
    asm volatile("fnstcw %[saved]\n\t"
                 "fldcw %[cw]\n\t"
                 "fnclex\n\t"
                 "fldt %[y]\n\t"
                 "fldt %[x]\n\t"
                 "1:\n\t"
                 "fprem1\n\t"
                 "fnstsw %%ax\n\t"
                 "testw $0x400, %%ax\n\t"
                 "jnz 1b\n\t"
                 "fstpt %[z]\n\t"
                 "fstp %%st(0)\n\t"
                 "fnstsw %[sw]\n\t"
                 "fnclex\n\t"
                 "fldcw %[saved]"
                 : [z] "=m"(z), [saved] "=m"(saved), [sw] "=m"(sw)
                 : [x] "m"(x), [y] "m"(y), [cw] "m"(cw)
                 : "ax", "cc", "st", "st(1)");
    return {from_mem(z), ieee_of(sw)};
}

// a * 2^n.
inline Result<Float80> fscale(Float80 a, int32_t n, Mode m)
{
    // n needs no conversion here, because fildl reads the 32-bit integer from memory and extended
    // holds it exactly.
    Mem80 x = to_mem(a), z;
    uint16_t cw = control_word_for(m), saved, sw;
    // fscale takes the exponent from st1, so n is loaded before x. It leaves n on the stack, hence
    // the extra fstp. The result is rounded only when it leaves the normal range: 1.0 with n =
    // -16445 gives the smallest denormal exactly, while n = -16446 is a tie that nearest-even
    // rounds to zero with underflow and inexact.
    asm volatile("fnstcw %[saved]\n\t"
                 "fldcw %[cw]\n\t"
                 "fnclex\n\t"
                 "fildl %[n]\n\t"
                 "fldt %[x]\n\t"
                 "fscale\n\t"
                 "fstpt %[z]\n\t"
                 "fstp %%st(0)\n\t"
                 "fnstsw %[sw]\n\t"
                 "fnclex\n\t"
                 "fldcw %[saved]"
                 : [z] "=m"(z), [saved] "=m"(saved), [sw] "=m"(sw)
                 : [x] "m"(x), [n] "m"(n), [cw] "m"(cw)
                 : "st", "st(1)");
    return {from_mem(z), ieee_of(sw)};
}

// fcomi (signalling) and fucomi (quiet) of a with b as a FloatRelation.
#define X87_COMI(NAME, INSN)                                                                       \
    inline Result<FloatRelation> NAME(Float80 a, Float80 b)                                        \
    {                                                                                              \
        Mem80 x = to_mem(a), y = to_mem(b);                                                        \
        uint16_t cw = control_word_for({float_round_nearest_even, 80}), saved, sw;                 \
        bool zf, pf, cf;                                                                           \
        asm volatile("fnstcw %[saved]\n\t"                                                         \
                     "fldcw %[cw]\n\t"                                                             \
                     "fnclex\n\t"                                                                  \
                     "fldt %[y]\n\t"                                                               \
                     "fldt %[x]\n\t" INSN " %%st(1), %%st\n\t"                                     \
                     "fstp %%st(0)\n\t"                                                            \
                     "fnstsw %[sw]\n\t"                                                            \
                     "fnclex\n\t"                                                                  \
                     "fldcw %[saved]"                                                              \
                     : "=@ccz"(zf), "=@ccp"(pf), "=@ccc"(cf), [saved] "=m"(saved), [sw] "=m"(sw)   \
                     : [x] "m"(x), [y] "m"(y), [cw] "m"(cw)                                        \
                     : "st", "st(1)");                                                             \
        FloatRelation r = pf   ? relation_unordered                                                \
                          : zf ? relation_equal                                                    \
                          : cf ? relation_less                                                     \
                               : relation_greater;                                                 \
        return {r, ieee_of(sw)};                                                                   \
    }

// The instruction pops a and the following fstp pops b. An unordered result sets ZF, PF and CF
// together, so PF has to be tested first; otherwise a NaN would read as equal. CF alone means a <
// b. The x87 instructions after the compare leave EFLAGS untouched, so the flag outputs are still
// valid at the end of the asm. No rounding mode is taken because a compare does not round.
X87_COMI(fcomi, "fcomip")
X87_COMI(fucomi, "fucomip")
#undef X87_COMI

// Loads that convert to extended: integers (exact) and binary32/binary64.
#define X87_LOAD(NAME, INSN, T)                                                                    \
    inline Result<Float80> NAME(T a)                                                               \
    {                                                                                              \
        Mem80 z;                                                                                   \
        uint16_t cw = control_word_for({float_round_nearest_even, 80}), saved, sw;                 \
        asm volatile("fnstcw %[saved]\n\t"                                                         \
                     "fldcw %[cw]\n\t"                                                             \
                     "fnclex\n\t" INSN " %[a]\n\t"                                                 \
                     "fstpt %[z]\n\t"                                                              \
                     "fnstsw %[sw]\n\t"                                                            \
                     "fnclex\n\t"                                                                  \
                     "fldcw %[saved]"                                                              \
                     : [z] "=m"(z), [saved] "=m"(saved), [sw] "=m"(sw)                             \
                     : [a] "m"(a), [cw] "m"(cw)                                                    \
                     : "st");                                                                      \
        return {from_mem(z), ieee_of(sw)};                                                         \
    }

X87_LOAD(fild32, "fildl", int32_t)
X87_LOAD(fild64, "fildll", int64_t)
X87_LOAD(fld32, "flds", float32)
X87_LOAD(fld64, "fldl", float64)
#undef X87_LOAD

// Stores that convert from extended under the control word's rounding.
#define X87_STORE(NAME, INSN, T)                                                                   \
    inline Result<T> NAME(Float80 a, Mode m)                                                       \
    {                                                                                              \
        Mem80 x = to_mem(a);                                                                       \
        T z;                                                                                       \
        uint16_t cw = control_word_for(m), saved, sw;                                              \
        asm volatile("fnstcw %[saved]\n\t"                                                         \
                     "fldcw %[cw]\n\t"                                                             \
                     "fnclex\n\t"                                                                  \
                     "fldt %[x]\n\t" INSN " %[z]\n\t"                                              \
                     "fnstsw %[sw]\n\t"                                                            \
                     "fnclex\n\t"                                                                  \
                     "fldcw %[saved]"                                                              \
                     : [z] "=m"(z), [saved] "=m"(saved), [sw] "=m"(sw)                             \
                     : [x] "m"(x), [cw] "m"(cw)                                                    \
                     : "st");                                                                      \
        return {z, ieee_of(sw)};                                                                   \
    }

X87_STORE(fstp32, "fstps", float32)
X87_STORE(fstp64, "fstpl", float64)
X87_STORE(fistp32, "fistpl", int32_t)
X87_STORE(fistp64, "fistpll", int64_t)
X87_STORE(fisttp32, "fisttpl", int32_t)
X87_STORE(fisttp64, "fisttpll", int64_t)
#undef X87_STORE

} // namespace x87
