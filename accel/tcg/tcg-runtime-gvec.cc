// Out-of-line vector helpers.  The element-wise arithmetic, logic, shifts
// and compares work in 16-byte units with the host's 128-bit vector
// instructions (aligned accesses: the generic vector layer keeps operands
// of 16 bytes or more 16-byte aligned), and in one 8-byte unit when 8 bytes
// are left; the saturating helpers go element by element.  Each source
// unit is read before the same unit of the destination is written, so the
// destination may be a source.  After the operation the destination is
// zeroed in 8-byte words from oprsz up to maxsz, never further.
#include "util/osdep.h"

#include "tcg/tcg-runtime-gvec.h"

#include "tcg/tcg-gvec-desc.h"

#include <climits>
#include <limits>
#include <type_traits>

namespace {

// The host vector types of 16 and 8 bytes per element type; they may alias
// the CPU state's other views of the same bytes.
template <class E>
struct VecOf;
// The template above is declared without a body, so an element type that has no VEC_OF line fails
// to compile instead of picking a wrong lane layout. Both vector widths come from the same E,
// which keeps the 16-byte loop and the 8-byte remainder on identical lanes.
#define VEC_OF(E)                                                   \
    template <>                                                     \
    struct VecOf<E> {                                               \
        typedef E v16 __attribute__((vector_size(16), may_alias)); \
        typedef E v8 __attribute__((vector_size(8), may_alias));   \
    };
// Signedness is part of the lane type because the operators depend on it: an 8-bit lane of 0x80
// shifted right by 1 gives 0xc0 as int8_t and 0x40 as uint8_t, and it compares below 0 only in the
// signed form.
VEC_OF(uint8_t)
VEC_OF(uint16_t)
VEC_OF(uint32_t)
VEC_OF(uint64_t)
VEC_OF(int8_t)
VEC_OF(int16_t)
VEC_OF(int32_t)
VEC_OF(int64_t)
#undef VEC_OF
template <class E>
using Vec16 = typename VecOf<E>::v16;
// For 64-bit elements this is a vector of a single lane, so the same operator code serves it.
template <class E>
using Vec8 = typename VecOf<E>::v8;

// Zeroes the bytes of d from oprsz up to maxsz, the last step of the vector loops here. Both sizes
// have to be multiples of 8, as each store covers a whole word and a size in between would let the
// last one run past maxsz.
void clear_high(void *d, uint32_t oprsz, uint32_t desc)
{
    uint32_t maxsz = simd_maxsz(desc);
    // With oprsz 8 and maxsz 32 this stores at offsets 8, 16 and 24; with equal sizes it stores
    // nothing.
    for (uint32_t i = oprsz; i < maxsz; i += 8) {
        *reinterpret_cast<Vec8<uint64_t> *>(static_cast<char *>(d) + i) = Vec8<uint64_t>{0};
    }
}

// Views the bytes at p + i as a V. The offset i counts bytes, not lanes or units, and the address
// must meet V's own alignment, 16 bytes for a Vec16. It returns a reference, so the same call
// serves as the source and as the target of an assignment.
template <class V>
V &at(void *p, uint32_t i)
{
    return *reinterpret_cast<V *>(static_cast<char *>(p) + i);
}

// Every lane of the vector holds the scalar.
template <class V, class E>
V splat(E x)
{
    V v{};
    // E must be the lane type of V, since the lane count comes from its size: 16 lanes for uint8_t
    // in a 16-byte vector, 1 for uint64_t in an 8-byte one.
    for (size_t k = 0; k < sizeof(V) / sizeof(E); k++) {
        v[k] = x;
    }
    return v;
}

// d = op(a, b) in 16-byte units, then one 8-byte unit when 8 bytes are left.
template <class E, class Op>
void vec3(void *d, void *a, void *b, uint32_t desc, Op op)
{
    uint32_t oprsz = simd_oprsz(desc);
    uint32_t i = 0;
    // An oprsz of 24 takes one pass here and leaves i at 16 for the 8-byte step; an oprsz of 8
    // skips the loop. Using d as a source works when it is exactly a or b. If it overlapped one at
    // a shifted offset, a store could change a unit that is still to be read.
    for (; i + 16 <= oprsz; i += 16) {
        at<Vec16<E>>(d, i) = op(at<Vec16<E>>(a, i), at<Vec16<E>>(b, i));
    }
    // The remainder is taken to be exactly 8 bytes, so oprsz must be a multiple of 8: any smaller
    // remainder would still read and write a full 8-byte unit.
    if (i < oprsz) {
        at<Vec8<E>>(d, i) = op(at<Vec8<E>>(a, i), at<Vec8<E>>(b, i));
    }
    clear_high(d, oprsz, desc);
}

// The one-source form of vec3, with the same size and alignment rules. Op has to accept both
// vector widths, which is why the callers pass lambdas with auto parameters.
template <class E, class Op>
void vec2(void *d, void *a, uint32_t desc, Op op)
{
    uint32_t oprsz = simd_oprsz(desc);
    uint32_t i = 0;
    for (; i + 16 <= oprsz; i += 16) {
        at<Vec16<E>>(d, i) = op(at<Vec16<E>>(a, i));
    }
    if (i < oprsz) {
        at<Vec8<E>>(d, i) = op(at<Vec8<E>>(a, i));
    }
    clear_high(d, oprsz, desc);
}

// d = op(a, the scalar in every lane).
template <class E, class Op>
void vec2s(void *d, void *a, uint64_t b, uint32_t desc, Op op)
{
    uint32_t oprsz = simd_oprsz(desc);
    // E(b) keeps the low bits that fit the lane: a scalar of 0x1234 becomes 0x34 in every uint8_t
    // lane. Both widths are built once, ahead of the loop, because b does not change.
    Vec16<E> s16 = splat<Vec16<E>>(E(b));
    Vec8<E> s8 = splat<Vec8<E>>(E(b));
    uint32_t i = 0;
    for (; i + 16 <= oprsz; i += 16) {
        // The scalar is the right-hand operand, so a subtraction gives a - b and not b - a.
        at<Vec16<E>>(d, i) = op(at<Vec16<E>>(a, i), s16);
    }
    if (i < oprsz) {
        at<Vec8<E>>(d, i) = op(at<Vec8<E>>(a, i), s8);
    }
    clear_high(d, oprsz, desc);
}

// Element by element, for the saturating operations.
template <class E, class Op>
void each3(void *d, void *a, void *b, uint32_t desc, Op op)
{
    uint32_t oprsz = simd_oprsz(desc);
    // No separate remainder step is needed: the element sizes used, 1 to 8 bytes, all divide an
    // oprsz that is a multiple of 8.
    for (uint32_t i = 0; i < oprsz; i += sizeof(E)) {
        E x, y;
        // Copying through locals puts no alignment demand on the operands, and having both x and y
        // in hand before d is written lets d be a or b.
        memcpy(&x, static_cast<char *>(a) + i, sizeof(E));
        memcpy(&y, static_cast<char *>(b) + i, sizeof(E));
        E r = op(x, y);
        memcpy(static_cast<char *>(d) + i, &r, sizeof(E));
    }
    clear_high(d, oprsz, desc);
}

// Signed saturation of a sum or difference formed in a wider integer.
template <class E>
E clamp_wide(int64_t v)
{
    using L = std::numeric_limits<E>;
    // For int8_t, 100 + 100 arrives as 200 and gives 127, while -100 - 100 arrives as -200 and
    // gives -128. The bounds are compared as int64_t, before narrowing, because E(v) alone would
    // wrap.
    return v < int64_t(L::min()) ? L::min() : v > int64_t(L::max()) ? L::max() : E(v);
}

// The int64_t sum is exact for elements of up to 32 bits. A 64-bit element could overflow it, so
// that width goes through ssadd_full.
template <class E>
E ssadd_wide(E x, E y) { return clamp_wide<E>(int64_t(x) + int64_t(y)); }
template <class E>
E sssub_wide(E x, E y) { return clamp_wide<E>(int64_t(x) - int64_t(y)); }

// Full-width signed: the wrapped result, or the bound on overflow.
template <class E>
E ssadd_full(E x, E y)
{
    using U = std::make_unsigned_t<E>;
    // The addition is done unsigned because signed overflow is undefined in C++, while the
    // unsigned sum wraps.
    E r = E(U(x) + U(y));
    // A sum can overflow only when both operands have the same sign, and it did if the result's
    // sign differs from theirs. INT32_MAX + 1 wraps to INT32_MIN: the signs of x and y agree, r is
    // negative, so the answer is INT32_MAX.
    if (((x ^ y) >= 0) && ((r ^ x) < 0)) {
        // The wrapped sign is the opposite of the true one, so a negative r means the sum was too
        // large and a non-negative r means it was too small.
        r = r < 0 ? std::numeric_limits<E>::max() : std::numeric_limits<E>::min();
    }
    return r;
}
template <class E>
E sssub_full(E x, E y)
{
    using U = std::make_unsigned_t<E>;
    E r = E(U(x) - U(y));
    // A difference can overflow only when the operands' signs differ, and it did if the result's
    // sign is not that of x. For 0 - INT32_MIN, r wraps to INT32_MIN, which is negative where x is
    // not, so the answer is INT32_MAX.
    if (((x ^ y) < 0) && ((r ^ x) < 0)) {
        r = r < 0 ? std::numeric_limits<E>::max() : std::numeric_limits<E>::min();
    }
    return r;
}

template <class E>
E usadd(E x, E y)
{
    // Narrow elements are added as int, so the cast back to E is what makes the sum wrap and the
    // test below work. For uint8_t, 200 + 100 becomes 44, which is less than 200, and the result
    // is 255.
    E r = E(x + y);
    return r < x ? std::numeric_limits<E>::max() : r;
}
template <class E>
E ussub(E x, E y)
{
    // Comparing before subtracting means the difference never wraps: 5 - 7 gives 0.
    return x < y ? E(0) : E(x - y);
}

// Stores the 4- or 8-byte pattern over oprsz bytes; a zero pattern stores
// nothing and leaves every byte to the tail clear.
template <class E>
void dup_fill(void *d, uint32_t desc, E c)
{
    uint32_t oprsz = simd_oprsz(desc);
    if (c == 0) {
        oprsz = 0;
    } else {
        // The pattern is repeated from offset 0, so its bytes have to be laid out already for the
        // narrower lanes; the dup8 and dup16 helpers do that before calling.
        for (uint32_t i = 0; i < oprsz; i += sizeof(E)) {
            memcpy(static_cast<char *>(d) + i, &c, sizeof(E));
        }
    }
    clear_high(d, oprsz, desc);
}

// Lane-wise masks of the compares are signed vectors of the lane width;
// the cast keeps their bits.
#define CMP_LAMBDA(op) [](auto x, auto y) { return decltype(x)(x op y); }

}  // namespace

// Each use defines eight helpers: four lane widths with a vector as second operand and four with a
// scalar. Unsigned lanes serve signed values too, since the low bits of a sum, difference or
// product are the same in both. Lanes wrap separately: with 8-bit lanes 200 + 100 leaves 44 and
// carries nothing into the next lane.
#define GVEC_ARITH(name, op)                                                      \
    void helper_gvec_##name##8(void *d, void *a, void *b, uint32_t desc)          \
    {                                                                             \
        vec3<uint8_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });      \
    }                                                                             \
    void helper_gvec_##name##16(void *d, void *a, void *b, uint32_t desc)         \
    {                                                                             \
        vec3<uint16_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });     \
    }                                                                             \
    void helper_gvec_##name##32(void *d, void *a, void *b, uint32_t desc)         \
    {                                                                             \
        vec3<uint32_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });     \
    }                                                                             \
    void helper_gvec_##name##64(void *d, void *a, void *b, uint32_t desc)         \
    {                                                                             \
        vec3<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });     \
    }                                                                             \
    void helper_gvec_##name##s8(void *d, void *a, uint64_t b, uint32_t desc)      \
    {                                                                             \
        vec2s<uint8_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });     \
    }                                                                             \
    void helper_gvec_##name##s16(void *d, void *a, uint64_t b, uint32_t desc)     \
    {                                                                             \
        vec2s<uint16_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });    \
    }                                                                             \
    void helper_gvec_##name##s32(void *d, void *a, uint64_t b, uint32_t desc)     \
    {                                                                             \
        vec2s<uint32_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });    \
    }                                                                             \
    void helper_gvec_##name##s64(void *d, void *a, uint64_t b, uint32_t desc)     \
    {                                                                             \
        vec2s<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x op y; });    \
    }
GVEC_ARITH(add, +)
GVEC_ARITH(sub, -)
GVEC_ARITH(mul, *)
#undef GVEC_ARITH

#define GVEC_PER_SIZE_2(name, expr)                                                              \
    void helper_gvec_##name##8(void *d, void *a, uint32_t desc) { vec2<uint8_t>(d, a, desc, expr); } \
    void helper_gvec_##name##16(void *d, void *a, uint32_t desc) { vec2<uint16_t>(d, a, desc, expr); } \
    void helper_gvec_##name##32(void *d, void *a, uint32_t desc) { vec2<uint32_t>(d, a, desc, expr); } \
    void helper_gvec_##name##64(void *d, void *a, uint32_t desc) { vec2<uint64_t>(d, a, desc, expr); }
GVEC_PER_SIZE_2(neg, [](auto x) { return -x; })
#undef GVEC_PER_SIZE_2

// Shifts by the descriptor's data field, which the expansion keeps below
// the element width.
#define GVEC_SHIFT(name, op, E)                                            \
    void helper_gvec_##name(void *d, void *a, uint32_t desc)               \
    {                                                                      \
        int n = simd_data(desc);                                           \
        vec2<E>(d, a, desc, [n](auto x) { return x op n; });               \
    }
GVEC_SHIFT(shl8i, <<, uint8_t)
GVEC_SHIFT(shl16i, <<, uint16_t)
GVEC_SHIFT(shl32i, <<, uint32_t)
GVEC_SHIFT(shl64i, <<, uint64_t)
GVEC_SHIFT(shr8i, >>, uint8_t)
GVEC_SHIFT(shr16i, >>, uint16_t)
GVEC_SHIFT(shr32i, >>, uint32_t)
GVEC_SHIFT(shr64i, >>, uint64_t)
GVEC_SHIFT(sar8i, >>, int8_t)
GVEC_SHIFT(sar16i, >>, int16_t)
GVEC_SHIFT(sar32i, >>, int32_t)
GVEC_SHIFT(sar64i, >>, int64_t)
#undef GVEC_SHIFT

void helper_gvec_mov(void *d, void *a, uint32_t desc)
{
    // memcpy must not be given overlapping buffers, so a move onto itself skips the copy. The tail
    // still has to be cleared in that case, as maxsz may be larger than oprsz.
    uint32_t oprsz = simd_oprsz(desc);
    if (d != a) {
        memcpy(d, a, oprsz);
    }
    clear_high(d, oprsz, desc);
}

// Bitwise operations give the same bits whatever the lane width, so this helper and the logical
// ones below use 64-bit lanes for every element size.
void helper_gvec_not(void *d, void *a, uint32_t desc)
{
    vec2<uint64_t>(d, a, desc, [](auto x) { return ~x; });
}

void helper_gvec_and(void *d, void *a, void *b, uint32_t desc)
{
    vec3<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x & y; });
}
void helper_gvec_or(void *d, void *a, void *b, uint32_t desc)
{
    vec3<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x | y; });
}
void helper_gvec_xor(void *d, void *a, void *b, uint32_t desc)
{
    vec3<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x ^ y; });
}
// The second operand is the one inverted: a byte of 0xff in a with 0x0f in b gives 0xf0.
void helper_gvec_andc(void *d, void *a, void *b, uint32_t desc)
{
    vec3<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x & ~y; });
}
// Here too b is inverted, not a: a byte of 0x00 in a with 0x0f in b gives 0xf0.
void helper_gvec_orc(void *d, void *a, void *b, uint32_t desc)
{
    vec3<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x | ~y; });
}

// The scalar is applied as one 64-bit pattern in this helper and the two after it. A narrower
// value is not repeated across the word here, so the caller has to pass it already replicated.
void helper_gvec_ands(void *d, void *a, uint64_t b, uint32_t desc)
{
    vec2s<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x & y; });
}
void helper_gvec_xors(void *d, void *a, uint64_t b, uint32_t desc)
{
    vec2s<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x ^ y; });
}
void helper_gvec_ors(void *d, void *a, uint64_t b, uint32_t desc)
{
    vec2s<uint64_t>(d, a, b, desc, [](auto x, auto y) { return x | y; });
}

// A true lane becomes all ones and a false one all zeros, so the result can be used directly as a
// bit mask. S sets the signedness of the comparison: with 8-bit lanes, 0x80 against 0x01 gives
// 0xff for lt, as -128 < 1, but 0x00 for ltu, as 128 is not below 1.
#define GVEC_CMP(name, op, S, U)                                                     \
    void helper_gvec_##name##8(void *d, void *a, void *b, uint32_t desc)            \
    {                                                                               \
        vec3<S##8_t>(d, a, b, desc, CMP_LAMBDA(op));                                \
    }                                                                               \
    void helper_gvec_##name##16(void *d, void *a, void *b, uint32_t desc)           \
    {                                                                               \
        vec3<S##16_t>(d, a, b, desc, CMP_LAMBDA(op));                               \
    }                                                                               \
    void helper_gvec_##name##32(void *d, void *a, void *b, uint32_t desc)           \
    {                                                                               \
        vec3<S##32_t>(d, a, b, desc, CMP_LAMBDA(op));                               \
    }                                                                               \
    void helper_gvec_##name##64(void *d, void *a, void *b, uint32_t desc)           \
    {                                                                               \
        vec3<S##64_t>(d, a, b, desc, CMP_LAMBDA(op));                               \
    }
// Equality does not depend on signedness, so one unsigned set is enough; the orderings need a
// signed and an unsigned set. Greater-than is lt with a and b exchanged.
GVEC_CMP(eq, ==, uint, uint)
GVEC_CMP(ne, !=, uint, uint)
GVEC_CMP(lt, <, int, int)
GVEC_CMP(le, <=, int, int)
GVEC_CMP(ltu, <, uint, uint)
GVEC_CMP(leu, <=, uint, uint)
#undef GVEC_CMP

#define GVEC_SAT(name, fn8, fn16, fn32, fn64, S)                                            \
    void helper_gvec_##name##8(void *d, void *a, void *b, uint32_t desc)                   \
    {                                                                                      \
        each3<S##8_t>(d, a, b, desc, fn8<S##8_t>);                                         \
    }                                                                                      \
    void helper_gvec_##name##16(void *d, void *a, void *b, uint32_t desc)                  \
    {                                                                                      \
        each3<S##16_t>(d, a, b, desc, fn16<S##16_t>);                                      \
    }                                                                                      \
    void helper_gvec_##name##32(void *d, void *a, void *b, uint32_t desc)                  \
    {                                                                                      \
        each3<S##32_t>(d, a, b, desc, fn32<S##32_t>);                                      \
    }                                                                                      \
    void helper_gvec_##name##64(void *d, void *a, void *b, uint32_t desc)                  \
    {                                                                                      \
        each3<S##64_t>(d, a, b, desc, fn64<S##64_t>);                                      \
    }
GVEC_SAT(ssadd, ssadd_wide, ssadd_wide, ssadd_full, ssadd_full, int)
GVEC_SAT(sssub, sssub_wide, sssub_wide, sssub_full, sssub_full, int)
GVEC_SAT(usadd, usadd, usadd, usadd, usadd, uint)
GVEC_SAT(ussub, ussub, ussub, ussub, ussub, uint)
#undef GVEC_SAT

void helper_gvec_dup8(void *d, uint32_t desc, uint32_t c)
{
    // The multiplication copies the low byte into all four: 0x1ab is masked to 0xab and becomes
    // 0xabababab. Without the mask the higher bits of c would be added into the neighbouring
    // bytes.
    dup_fill<uint32_t>(d, desc, 0x01010101u * (c & 0xff));
}
void helper_gvec_dup16(void *d, uint32_t desc, uint32_t c)
{
    // Same scheme with two halves: 0x1234 becomes 0x12341234.
    dup_fill<uint32_t>(d, desc, 0x00010001u * (c & 0xffff));
}
void helper_gvec_dup32(void *d, uint32_t desc, uint32_t c)
{
    dup_fill<uint32_t>(d, desc, c);
}
void helper_gvec_dup64(void *d, uint32_t desc, uint64_t c)
{
    // This needs the 8-byte pattern, since the two halves of c may differ.
    dup_fill<uint64_t>(d, desc, c);
}

// They neither read nor write translator globals: the vectors they touch
// are reached through the pointers.
#define ROW(name, sizemask) \
    {reinterpret_cast<void *>(&helper_gvec_##name), "gvec_" #name, HELPER_NO_GLOBALS, (sizemask)},
// Size masks: bit 2n set for a 64-bit argument n (pointers, 64-bit scalars).
#define ROW_3(name) ROW(name, 0x54)
// Slot 0 is the return value, so the arguments count from 1. 0x14 has bits 2 and 4 set, for the
// pointers d and a, and the 32-bit desc in slot 3 stays clear.
#define ROW_2(name) ROW(name, 0x14)
// The 64-bit scalar b fills slot 3, where the three-vector helpers have a pointer, so the mask is
// the same.
#define ROW_2S(name) ROW(name, 0x54)
// Only d is 64 bits wide here; desc and c are both 32-bit.
#define ROW_DUP32(name) ROW(name, 0x04)
// The list macros supply the rows, so a helper added to a list also needs a definition above whose
// signature matches that list's size mask. dup64 has its own row because its last argument is
// 64-bit: 0x44 marks d in slot 1 and c in slot 3, with desc between them clear.
static const HelperInfo tcg_runtime_gvec_helpers[] = {
    TCG_GVEC_HELPERS_3(ROW_3) TCG_GVEC_HELPERS_2(ROW_2) TCG_GVEC_HELPERS_2S(ROW_2S)
        TCG_GVEC_HELPERS_DUP32(ROW_DUP32) ROW(dup64, 0x44)};
#undef ROW
#undef ROW_3
#undef ROW_2
#undef ROW_2S
#undef ROW_DUP32
// Stops the build when the lists and the declared count drift apart.
static_assert(ARRAY_SIZE(tcg_runtime_gvec_helpers) == TCG_GVEC_HELPER_COUNT);
TCG_HELPER_TABLE(tcg_runtime_gvec_helpers)
