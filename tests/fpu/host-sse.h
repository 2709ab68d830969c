// The host's SSE, AVX and F16C instructions as an outside oracle for the
// software floating-point library.
//
// Each call loads MXCSR with the rounding mode and the FTZ/DAZ bits asked for
// (all exceptions masked, flags clear), runs one instruction and reads the
// flags back, all inside one asm statement so that the compiler can neither
// move the operation out of the window nor fold it at compile time.
#pragma once

#include <bit>
#include <cstdint>

#include "fpu/softfloat.h"

namespace host {

// The five IEEE flags, at the same bit positions in MXCSR and FloatStatus.
inline constexpr uint8_t ieee_flags = float_flag_invalid | float_flag_divbyzero |
                                      float_flag_overflow | float_flag_underflow |
                                      float_flag_inexact;

// One floating-point environment, given to both sides of a comparison: mxcsr_for() turns it into a
// control word for the processor, status_for() into a FloatStatus for the software library. A test
// should pass the same Mode to both, or the results and flags are not comparable.
struct Mode {
    // Must be one of the values 0 to 3, because it is shifted straight into the two-bit RC field.
    // A value of 4 would land in bit 15 and switch on flush-to-zero instead of choosing a
    // rounding.
    FloatRoundingMode rounding;
    // Flushes results: a tiny result that would be denormal becomes a zero of the same sign.
    bool ftz;
    // Flushes operands: a denormal input is read as a zero of the same sign before the operation
    // starts.
    bool daz;
};

// Builds the complete control word from nothing, so no setting of the calling thread leaks into
// the measured instruction. For example, rounding 3 with both flush bits gives 0x1f80 | 0x6000 |
// 0x8000 | 0x40 = 0xffc0, while rounding 0 without them gives plain 0x1f80.
inline uint32_t mxcsr_for(Mode m)
{
    // All six exceptions masked; RC in bits 13-14 uses the same numbering as
    // FloatRoundingMode 0-3.
    uint32_t csr = 0x1f80 | ((uint32_t)m.rounding << 13);
    // Bit 15 is FTZ. It takes effect only while the underflow exception is masked, which the base
    // value 0x1f80 ensures.
    if (m.ftz) {
        csr |= 1u << 15;
    }
    // Bit 6 is DAZ. It sits between the sticky flags in bits 0-5 and the exception masks in bits
    // 7-12, so it disturbs neither.
    if (m.daz) {
        csr |= 1u << 6;
    }
    // Bits 0-5 are still zero here. These flags are sticky, so starting from zero is what lets a
    // helper blame each flag it reads back on its own instruction.
    return csr;
}

// The software counterpart of mxcsr_for(). Fields that are not assigned keep their
// value-initialised state, so each call starts a fresh status rather than carrying something over
// from an earlier operation.
inline FloatStatus status_for(Mode m)
{
    FloatStatus s{};
    s.rounding_mode = m.rounding;
    // Result flushing pairs with FTZ and input flushing with DAZ. Swapping the two would go
    // unnoticed for normal numbers and show up only with denormals.
    s.flush_to_zero = m.ftz;
    s.flush_inputs_to_zero = m.daz;
    return s;
}

// What one instruction produced, together with the flags it raised. T follows the helper: a
// floating-point bit pattern for arithmetic, an integer for float-to-integer conversions, a
// FloatRelation for the COMI forms and a bool for the predicate compares.
template <typename T> struct Result {
    T value;
    uint8_t flags; // the five IEEE flags only
};

// Drops everything in MXCSR that is not an IEEE flag: the masks, the rounding field, the flush
// bits and also the denormal-operand flag in bit 1, which has no place in ieee_flags. For example,
// 0x1fa2 has the inexact and denormal flags set and comes back as 0x20, inexact alone.
inline uint8_t ieee_of(uint32_t csr)
{
    // The mask lies within the low six bits, so narrowing to uint8_t loses nothing.
    return csr & ieee_flags;
}

// ---- Scalar arithmetic ------------------------------------------------------

#define HOST_SSE_BINOP(NAME, INSN, T, F)                                                           \
    inline Result<T> NAME(T a, T b, Mode m)                                                        \
    {                                                                                              \
        F x = std::bit_cast<F>(a), y = std::bit_cast<F>(b);                                        \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " %[y], %[x]\n\t"                                   \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : [x] "+x"(x), [saved] "=m"(saved), [out] "=m"(out)                           \
                     : [y] "x"(y), [csr] "m"(csr));                                                \
        return {std::bit_cast<T>(x), ieee_of(out)};                                                \
    }

// The operands are in AT&T order, source first, so the instruction computes x = x op y: subss(a,
// b) is a - b and divss(a, b) is a / b. The square roots fit the same two-operand shape, but their
// result comes from the source alone, which is why they carry a trailing underscore and get
// one-argument wrappers below. The caller's MXCSR is put back before the asm ends, so flags raised
// here do not show in it afterwards.
HOST_SSE_BINOP(addss, "addss", float32, float)
HOST_SSE_BINOP(subss, "subss", float32, float)
HOST_SSE_BINOP(mulss, "mulss", float32, float)
HOST_SSE_BINOP(divss, "divss", float32, float)
HOST_SSE_BINOP(sqrtss_, "sqrtss", float32, float)
HOST_SSE_BINOP(addsd, "addsd", float64, double)
HOST_SSE_BINOP(subsd, "subsd", float64, double)
HOST_SSE_BINOP(mulsd, "mulsd", float64, double)
HOST_SSE_BINOP(divsd, "divsd", float64, double)
HOST_SSE_BINOP(sqrtsd_, "sqrtsd", float64, double)
#undef HOST_SSE_BINOP

inline Result<float32> sqrtss(float32 a, Mode m)
{
    // The second argument is the one whose root is taken. The first only fills the destination
    // register, whose low lane is overwritten; passing a again gives that register a defined
    // value.
    return sqrtss_(a, a, m);
}
inline Result<float64> sqrtsd(float64 a, Mode m)
{
    // As in the single-precision wrapper, only the second argument affects the result.
    return sqrtsd_(a, a, m);
}

// a * b + c in one rounding (FMA3).
#define HOST_FMA(NAME, INSN, T, F)                                                                 \
    inline Result<T> NAME(T a, T b, T c, Mode m)                                                   \
    {                                                                                              \
        F x = std::bit_cast<F>(a), y = std::bit_cast<F>(b), z = std::bit_cast<F>(c);               \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " %[y], %[x], %[z]\n\t"                             \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : [z] "+x"(z), [saved] "=m"(saved), [out] "=m"(out)                           \
                     : [x] "x"(x), [y] "x"(y), [csr] "m"(csr));                                    \
        return {std::bit_cast<T>(z), ieee_of(out)};                                                \
    }

// In the 231 form the destination is the addend: z = x * y + z. That is why z is the read-write
// operand and the factors are plain inputs. The product is not rounded before the addition, so the
// result and the inexact flag can differ from mulss() followed by addss(). The processor must have
// FMA3; these helpers do not check for it.
HOST_FMA(fmadd_ss, "vfmadd231ss", float32, float)
HOST_FMA(fmadd_sd, "vfmadd231sd", float64, double)
#undef HOST_FMA

// ROUNDSS/ROUNDSD with the rounding taken from MXCSR (imm 4), reporting
// inexact.
#define HOST_ROUND(NAME, INSN, T, F)                                                               \
    inline Result<T> NAME(T a, Mode m)                                                             \
    {                                                                                              \
        F x = std::bit_cast<F>(a);                                                                 \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " $4, %[x], %[x]\n\t"                               \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : [x] "+x"(x), [saved] "=m"(saved), [out] "=m"(out)                           \
                     : [csr] "m"(csr));                                                            \
        return {std::bit_cast<T>(x), ieee_of(out)};                                                \
    }

HOST_ROUND(roundss, "roundss", float32, float)
HOST_ROUND(roundsd, "roundsd", float64, double)
#undef HOST_ROUND

// ---- Conversions ---------------------------------------------------------------

#define HOST_CVT_FF(NAME, INSN, TI, FI, TO, FO)                                                    \
    inline Result<TO> NAME(TI a, Mode m)                                                           \
    {                                                                                              \
        FI x = std::bit_cast<FI>(a);                                                               \
        FO y = 0;                                                                                  \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " %[x], %[y]\n\t"                                   \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : [y] "+x"(y), [saved] "=m"(saved), [out] "=m"(out)                           \
                     : [x] "x"(x), [csr] "m"(csr));                                                \
        return {std::bit_cast<TO>(y), ieee_of(out)};                                               \
    }

HOST_CVT_FF(cvtss2sd, "cvtss2sd", float32, float, float64, double)
HOST_CVT_FF(cvtsd2ss, "cvtsd2ss", float64, double, float32, float)
#undef HOST_CVT_FF

// Float to integer; INSN is e.g. "cvtss2si" and the register width picks the
// 32- or 64-bit form.
#define HOST_CVT_FI(NAME, INSN, TI, FI, TO)                                                        \
    inline Result<TO> NAME(TI a, Mode m)                                                           \
    {                                                                                              \
        FI x = std::bit_cast<FI>(a);                                                               \
        TO y;                                                                                      \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " %[x], %[y]\n\t"                                   \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : [y] "=r"(y), [saved] "=m"(saved), [out] "=m"(out)                           \
                     : [x] "x"(x), [csr] "m"(csr));                                                \
        return {y, ieee_of(out)};                                                                  \
    }

HOST_CVT_FI(cvtss2si32, "cvtss2si", float32, float, int32_t)
HOST_CVT_FI(cvtss2si64, "cvtss2si", float32, float, int64_t)
HOST_CVT_FI(cvttss2si32, "cvttss2si", float32, float, int32_t)
HOST_CVT_FI(cvttss2si64, "cvttss2si", float32, float, int64_t)
HOST_CVT_FI(cvtsd2si32, "cvtsd2si", float64, double, int32_t)
HOST_CVT_FI(cvtsd2si64, "cvtsd2si", float64, double, int64_t)
HOST_CVT_FI(cvttsd2si32, "cvttsd2si", float64, double, int32_t)
HOST_CVT_FI(cvttsd2si64, "cvttsd2si", float64, double, int64_t)
// AVX-512F unsigned forms.
HOST_CVT_FI(cvtss2usi32, "vcvtss2usi", float32, float, uint32_t)
HOST_CVT_FI(cvtss2usi64, "vcvtss2usi", float32, float, uint64_t)
HOST_CVT_FI(cvttss2usi32, "vcvttss2usi", float32, float, uint32_t)
HOST_CVT_FI(cvttss2usi64, "vcvttss2usi", float32, float, uint64_t)
HOST_CVT_FI(cvtsd2usi32, "vcvtsd2usi", float64, double, uint32_t)
HOST_CVT_FI(cvtsd2usi64, "vcvtsd2usi", float64, double, uint64_t)
HOST_CVT_FI(cvttsd2usi32, "vcvttsd2usi", float64, double, uint32_t)
HOST_CVT_FI(cvttsd2usi64, "vcvttsd2usi", float64, double, uint64_t)
#undef HOST_CVT_FI

// Integer to float, SSE forms (the result register's upper lanes are don't
// care).
#define HOST_CVT_IF(NAME, INSN, TI, TO, FO)                                                        \
    inline Result<TO> NAME(TI a, Mode m)                                                           \
    {                                                                                              \
        FO y = 0;                                                                                  \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " %[x], %[y]\n\t"                                   \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : [y] "+x"(y), [saved] "=m"(saved), [out] "=m"(out)                           \
                     : [x] "r"(a), [csr] "m"(csr));                                                \
        return {std::bit_cast<TO>(y), ieee_of(out)};                                               \
    }

HOST_CVT_IF(cvtsi2ss32, "cvtsi2ssl", int32_t, float32, float)
HOST_CVT_IF(cvtsi2ss64, "cvtsi2ssq", int64_t, float32, float)
HOST_CVT_IF(cvtsi2sd32, "cvtsi2sdl", int32_t, float64, double)
HOST_CVT_IF(cvtsi2sd64, "cvtsi2sdq", int64_t, float64, double)
#undef HOST_CVT_IF

// AVX-512F unsigned integer to float (three-operand forms).
#define HOST_CVT_UF(NAME, INSN, TI, TO, FO)                                                        \
    inline Result<TO> NAME(TI a, Mode m)                                                           \
    {                                                                                              \
        FO y = 0;                                                                                  \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " %[x], %[y], %[y]\n\t"                             \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : [y] "+v"(y), [saved] "=m"(saved), [out] "=m"(out)                           \
                     : [x] "r"(a), [csr] "m"(csr));                                                \
        return {std::bit_cast<TO>(y), ieee_of(out)};                                               \
    }

HOST_CVT_UF(cvtusi2ss32, "vcvtusi2ssl", uint32_t, float32, float)
HOST_CVT_UF(cvtusi2ss64, "vcvtusi2ssq", uint64_t, float32, float)
HOST_CVT_UF(cvtusi2sd32, "vcvtusi2sdl", uint32_t, float64, double)
HOST_CVT_UF(cvtusi2sd64, "vcvtusi2sdq", uint64_t, float64, double)
#undef HOST_CVT_UF

// F16C: binary32 to binary16 with MXCSR rounding (imm 4), and back.
inline Result<float16> cvtps2ph(float32 a, Mode m)
{
    // Reinterprets the bits without converting the value, so NaN payloads and signed zeros reach
    // the instruction as given.
    float x = std::bit_cast<float>(a);
    uint32_t y;
    // csr is the only one of the three set here. The asm stores the caller's control word in saved
    // and the one left by the conversion in out.
    uint32_t csr = mxcsr_for(m), saved, out;
    // The result is moved to a general register after the caller's MXCSR is restored, which is
    // harmless because vmovd neither reads nor changes MXCSR. Example: 0x3f801000 is 1 + 2^-11,
    // halfway between two binary16 values. Rounding 0 (nearest even) gives 0x3c00 and rounding 2
    // (up) gives 0x3c01, both inexact.
    asm volatile("stmxcsr %[saved]\n\t"
                 "ldmxcsr %[csr]\n\t"
                 "vcvtps2ph $4, %[x], %[x]\n\t"
                 "stmxcsr %[out]\n\t"
                 "ldmxcsr %[saved]\n\t"
                 "vmovd %[x], %[y]"
                 : [x] "+x"(x), [y] "=r"(y), [saved] "=m"(saved), [out] "=m"(out)
                 : [csr] "m"(csr));
    // The conversion packs 16-bit results side by side and vmovd copies 32 bits, so y holds two of
    // them. The cast keeps the low one, which belongs to a.
    return {(float16)y, ieee_of(out)};
}

// The widening direction. Each binary16 number is exactly representable in binary32, so the
// rounding mode cannot change the result. For example, the smallest denormal 0x0001 is 2^-24 and
// becomes the normal number 0x33800000.
inline Result<float32> cvtph2ps(float16 a, Mode m)
{
    // vmovd takes a 32-bit register, hence the wider copy.
    uint32_t in = a;
    float y;
    uint32_t csr = mxcsr_for(m), saved, out;
    // The load comes before the window because it does not depend on MXCSR. It also zeroes the
    // register above bit 31, so the upper two of the four converted lanes are zeros and add no
    // flags. As y is written before the last inputs are read, it is marked early-clobber.
    asm volatile("vmovd %[in], %[y]\n\t"
                 "stmxcsr %[saved]\n\t"
                 "ldmxcsr %[csr]\n\t"
                 "vcvtph2ps %[y], %[y]\n\t"
                 "stmxcsr %[out]\n\t"
                 "ldmxcsr %[saved]"
                 : [y] "=&x"(y), [saved] "=m"(saved), [out] "=m"(out)
                 : [in] "r"(in), [csr] "m"(csr));
    // The low lane holds the converted value; it goes back to its bit pattern so that tests can
    // compare it exactly, NaNs included.
    return {std::bit_cast<float32>(y), ieee_of(out)};
}

// ---- Comparisons -----------------------------------------------------------------

// COMISS/UCOMISS and the SD forms as a FloatRelation.
#define HOST_COMI(NAME, INSN, T, F)                                                                \
    inline Result<FloatRelation> NAME(T a, T b, Mode m)                                            \
    {                                                                                              \
        F x = std::bit_cast<F>(a), y = std::bit_cast<F>(b);                                        \
        uint32_t csr = mxcsr_for(m), saved, out;                                                   \
        bool zf, pf, cf;                                                                           \
        asm volatile("stmxcsr %[saved]\n\t"                                                        \
                     "ldmxcsr %[csr]\n\t" INSN " %[y], %[x]\n\t"                                   \
                     "stmxcsr %[out]\n\t"                                                          \
                     "ldmxcsr %[saved]"                                                            \
                     : "=@ccz"(zf), "=@ccp"(pf), "=@ccc"(cf), [saved] "=m"(saved), [out] "=m"(out) \
                     : [x] "x"(x), [y] "x"(y), [csr] "m"(csr));                                    \
        FloatRelation r = pf   ? relation_unordered                                                \
                          : zf ? relation_equal                                                    \
                          : cf ? relation_less                                                     \
                               : relation_greater;                                                 \
        return {r, ieee_of(out)};                                                                  \
    }

// The instruction compares x with y, so the relation reads as a against b: 1 against 2 sets only
// CF and gives relation_less. An unordered pair sets ZF, PF and CF together, so PF has to be
// tested first or a NaN would be taken for equal. The MXCSR store and reload leave the processor's
// condition flags alone, so they are still valid when the asm ends. COMI raises invalid for a
// quiet NaN as well, UCOMI only for a signaling one.
HOST_COMI(comiss, "comiss", float32, float)
HOST_COMI(ucomiss, "ucomiss", float32, float)
HOST_COMI(comisd, "comisd", float64, double)
HOST_COMI(ucomisd, "ucomisd", float64, double)
#undef HOST_COMI

// VCMPSS/VCMPSD with a predicate immediate; true when the mask is set.
template <int Predicate> inline Result<bool> cmpss(float32 a, float32 b, Mode m)
{
    float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
    uint32_t csr = mxcsr_for(m), saved, out;
    // In AT&T order the predicate comes first and the left-hand operand after y, so this evaluates
    // a predicate b and not the reverse. The order matters for the less-than forms. The predicate
    // is encoded in the instruction itself, and the "i" constraint needs a compile-time constant,
    // hence the template parameter.
    asm volatile("stmxcsr %[saved]\n\t"
                 "ldmxcsr %[csr]\n\t"
                 "vcmpss %[p], %[y], %[x], %[x]\n\t"
                 "stmxcsr %[out]\n\t"
                 "ldmxcsr %[saved]"
                 : [x] "+x"(x), [saved] "=m"(saved), [out] "=m"(out)
                 : [y] "x"(y), [csr] "m"(csr), [p] "i"(Predicate));
    // The instruction leaves all ones or all zeros in the low lane. It is tested as an integer
    // because all ones, seen as a float, is a NaN. For example, cmpss with cmp_lt_oq on 1 and 2
    // leaves 0xffffffff, so the value is true; with a NaN operand it leaves 0 and the value is
    // false.
    return {std::bit_cast<uint32_t>(x) != 0, ieee_of(out)};
}

// The double-precision twin of cmpss(), with the same operand order and the same need for a
// constant predicate.
template <int Predicate> inline Result<bool> cmpsd(float64 a, float64 b, Mode m)
{
    double x = std::bit_cast<double>(a), y = std::bit_cast<double>(b);
    uint32_t csr = mxcsr_for(m), saved, out;
    asm volatile("stmxcsr %[saved]\n\t"
                 "ldmxcsr %[csr]\n\t"
                 "vcmpsd %[p], %[y], %[x], %[x]\n\t"
                 "stmxcsr %[out]\n\t"
                 "ldmxcsr %[saved]"
                 : [x] "+x"(x), [saved] "=m"(saved), [out] "=m"(out)
                 : [y] "x"(y), [csr] "m"(csr), [p] "i"(Predicate));
    // The mask is 64 bits wide here, so the whole low lane is examined.
    return {std::bit_cast<uint64_t>(x) != 0, ieee_of(out)};
}

// VCMP predicate numbers.
inline constexpr int cmp_eq_oq = 0, cmp_lt_os = 1, cmp_le_os = 2, cmp_unord_q = 3;
// Adding 16 to a predicate keeps its truth table and swaps how it treats quiet NaNs: equality is
// quiet as 0 and signaling as 16, less-than is signaling as 1 and quiet as 17. The signaling forms
// raise invalid for any NaN operand, the quiet ones only for a signaling NaN, so each pair should
// differ in flags and not in value. Numbers above 7 exist only in the VEX and EVEX encodings,
// which the compare helpers use.
inline constexpr int cmp_eq_os = 16, cmp_lt_oq = 17, cmp_le_oq = 18, cmp_unord_s = 19;

} // namespace host
