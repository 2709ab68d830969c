// x87 loads and stores in every memory format: binary32 and binary64,
// 16-, 32- and 64-bit integers (rounded by the control word or truncated),
// the 80-bit image and packed BCD.
//
// Loads finish reading guest memory before the stack changes, so a fault
// leaves the stack as it was.  Integer stores return the value; translated
// code stores it and pops.
#include "util/osdep.h"

#include "fpu-helper.h"
#include "target/i386/helper.h"

namespace {

// Runs a conversion with the accumulated flags cleared and reports whether
// it raised invalid; afterwards the flags are its own ORed with those
// accumulated before.
template <typename F>
auto convert_noting_invalid(CPUX86State *env, bool *invalid, F convert)
{
    FloatStatus *st = &env->fpu_float_status;
    const uint8_t before = st->exception_flags;
    st->exception_flags = 0;
    auto v = convert(st);
    *invalid = (st->exception_flags & float_flag_invalid) != 0;
    st->exception_flags = uint8_t(st->exception_flags | before);
    return v;
}

// The 16-bit stores: a result outside -32768..32767 (a NaN included, which
// the conversion saturates) becomes -32768 with no flag of its own.
int32_t to_int16_range(int32_t v)
{
    return v == int32_t(int16_t(v)) ? v : -32768;
}

// FLD from binary32 and binary64 is exact, and a signalling NaN arrives
// quiet (with invalid), as the x87 loads it.  The operand of an arithmetic
// form stays signalling in FT0: the operation's NaN rule prefers a quiet
// NaN to a signalling one.
Float80 widened_quiet(Float80 v, FloatStatus *st)
{
    return float80_silence_nan(v, st);
}

// A signalling ST0 is quieted before it is narrowed, so that its sign and
// upper payload survive even when the payload's set bits lie below what
// the narrow format keeps (the conversion would give the default NaN).
Float80 quiet_for_narrowing(Float80 v, FloatStatus *st)
{
    if (float80_is_signaling_nan(v, st)) {
        st->exception_flags |= float_flag_invalid;
        return float80_silence_nan(v, st);
    }
    return v;
}

// An unsigned 64-bit integer as an exact Float80.
Float80 uint64_to_float80_exact(uint64_t v)
{
    if (v == 0) {
        return make_f80(0, 0);
    }
    const int shift = __builtin_clzll(v);
    return make_f80(uint16_t(0x3fff + 63 - shift), v << shift);
}

} // namespace

// ---- Loads ----

void helper_flds_FT0(CPUX86State *env, uint32_t bits)
{
    env->ft0 = float32_to_float80(bits, &env->fpu_float_status);
}

void helper_fldl_FT0(CPUX86State *env, uint64_t bits)
{
    env->ft0 = float64_to_float80(bits, &env->fpu_float_status);
}

void helper_fildl_FT0(CPUX86State *env, int32_t v)
{
    env->ft0 = int32_to_float80(v);
}

void helper_flds_ST0(CPUX86State *env, uint32_t bits)
{
    fpu_push_value(env, widened_quiet(float32_to_float80(bits, &env->fpu_float_status),
                                      &env->fpu_float_status));
}

void helper_fldl_ST0(CPUX86State *env, uint64_t bits)
{
    fpu_push_value(env, widened_quiet(float64_to_float80(bits, &env->fpu_float_status),
                                      &env->fpu_float_status));
}

void helper_fildl_ST0(CPUX86State *env, int32_t v)
{
    fpu_push_value(env, int32_to_float80(v));
}

void helper_fildll_ST0(CPUX86State *env, int64_t v)
{
    fpu_push_value(env, int64_to_float80(v));
}

void helper_fldt_ST0(CPUX86State *env, uint32_t addr)
{
    Float80 v = fpu_load_f80(env, addr, GETPC());
    fpu_push_value(env, v);
}

// ---- Stores ----

uint32_t helper_fsts_ST0(CPUX86State *env)
{
    FloatStatus *st = &env->fpu_float_status;
    return float80_to_float32(quiet_for_narrowing(fpu_st(env, 0), st), st);
}

uint64_t helper_fstl_ST0(CPUX86State *env)
{
    FloatStatus *st = &env->fpu_float_status;
    return float80_to_float64(quiet_for_narrowing(fpu_st(env, 0), st), st);
}

int32_t helper_fist_ST0(CPUX86State *env)
{
    return to_int16_range(float80_to_int32(fpu_st(env, 0), &env->fpu_float_status));
}

int32_t helper_fistt_ST0(CPUX86State *env)
{
    return to_int16_range(
        float80_to_int32_round_to_zero(fpu_st(env, 0), &env->fpu_float_status));
}

// The 32- and 64-bit stores give the integer indefinite (the most negative
// value) wherever the conversion is invalid, whatever it saturated to.
int32_t helper_fistl_ST0(CPUX86State *env)
{
    bool invalid;
    const Float80 v = fpu_st(env, 0);
    int32_t r = convert_noting_invalid(env, &invalid,
                                       [v](FloatStatus *st) { return float80_to_int32(v, st); });
    return invalid ? INT32_MIN : r;
}

int32_t helper_fisttl_ST0(CPUX86State *env)
{
    bool invalid;
    const Float80 v = fpu_st(env, 0);
    int32_t r = convert_noting_invalid(
        env, &invalid, [v](FloatStatus *st) { return float80_to_int32_round_to_zero(v, st); });
    return invalid ? INT32_MIN : r;
}

int64_t helper_fistll_ST0(CPUX86State *env)
{
    bool invalid;
    const Float80 v = fpu_st(env, 0);
    int64_t r = convert_noting_invalid(env, &invalid,
                                       [v](FloatStatus *st) { return float80_to_int64(v, st); });
    return invalid ? INT64_MIN : r;
}

int64_t helper_fisttll_ST0(CPUX86State *env)
{
    bool invalid;
    const Float80 v = fpu_st(env, 0);
    int64_t r = convert_noting_invalid(
        env, &invalid, [v](FloatStatus *st) { return float80_to_int64_round_to_zero(v, st); });
    return invalid ? INT64_MIN : r;
}

void helper_fstt_ST0(CPUX86State *env, uint32_t addr)
{
    fpu_store_f80(env, addr, fpu_st(env, 0), GETPC());
}

// ---- Packed BCD ----

// Bytes 8 down to 0 give 18 digits, two a byte, the high nibble the more
// significant; nibbles above 9 are taken at their value (the sum wraps
// modulo 2^64).  Bit 7 of byte 9 is the sign; its other bits are ignored.
void helper_fbld_ST0(CPUX86State *env, uint32_t addr)
{
    const uintptr_t ra = GETPC();
    uint64_t value = 0;
    for (int i = 8; i >= 0; i--) {
        uint32_t b = fpu_ldub(env, addr + uint32_t(i), ra);
        value = value * 100 + (b >> 4) * 10 + (b & 15);
    }
    Float80 v = uint64_to_float80_exact(value);
    if (fpu_ldub(env, addr + 9, ra) & 0x80) {
        v.sign_exponent ^= F80_SIGN;
    }
    fpu_push_value(env, v);
}

// ST0 rounded by the control word.  A NaN, an infinity, an invalid encoding
// or a rounded magnitude of 10^18 or more has no 18-digit form: the packed
// BCD indefinite is written (bytes 7-9 C0 FF FF, bytes 0-6 zero) and
// invalid is accumulated.  Byte 9 goes first; a fault part-way leaves the
// bytes already written.
void helper_fbst_ST0(CPUX86State *env, uint32_t addr)
{
    constexpr int64_t kLimit = 1000000000000000000ll; // 10^18
    const uintptr_t ra = GETPC();
    const Float80 st0 = fpu_st(env, 0);
    bool invalid;
    const int64_t v = convert_noting_invalid(
        env, &invalid, [st0](FloatStatus *st) { return float80_to_int64(st0, st); });
    if (invalid || v >= kLimit || v <= -kLimit) {
        env->fpu_float_status.exception_flags |= float_flag_invalid;
        fpu_stb(env, addr + 9, 0xff, ra);
        fpu_stb(env, addr + 8, 0xff, ra);
        fpu_stb(env, addr + 7, 0xc0, ra);
        for (uint32_t i = 0; i < 7; i++) {
            fpu_stb(env, addr + i, 0, ra);
        }
        return;
    }
    // The sign is the operand's: -0, and a negative value that rounds to
    // zero, keep it.
    fpu_stb(env, addr + 9, (st0.sign_exponent & F80_SIGN) ? 0x80 : 0, ra);
    uint64_t mag = uint64_t(v < 0 ? -v : v);
    for (uint32_t i = 0; i < 9; i++) {
        uint32_t pair = uint32_t(mag % 100);
        mag /= 100;
        fpu_stb(env, addr + i, ((pair / 10) << 4) | (pair % 10), ra);
    }
}
