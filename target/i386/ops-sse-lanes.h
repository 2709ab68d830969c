// What the MMX and SSE integer helpers share: an operand copied out of its
// register slot as a run of lanes, read and written element by element.
//
// Every helper copies its operands into Lanes values before it writes
// anything, so the destination and the source may be the same slot (the
// register form with reg equal to rm) and the result never depends on the
// order in which elements are produced.  An MMX operand is 8 bytes, an
// XMM operand the low 16 bytes of its 64-byte slot; store() leaves the
// slot's other bytes as they are, store_clearing_upper() zeroes bytes
// 16-63 (the helpers that build the whole slot in a temporary).
//
// Elements go through memcpy on the little-endian host, so lane i of type
// T is bytes i * sizeof(T) onwards, as the architecture numbers them.
#pragma once

#include "util/osdep.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "target/i386/cpu.h"

template <size_t N> struct Lanes {
    alignas(16) uint8_t b[N];

    template <class T> static constexpr size_t count = N / sizeof(T);

    template <class T> T get(size_t i) const
    {
        T v;
        memcpy(&v, b + i * sizeof(T), sizeof(T));
        return v;
    }
    template <class T> void set(size_t i, T v) { memcpy(b + i * sizeof(T), &v, sizeof(T)); }
};

// The operand width of a register slot type.
template <class R> inline constexpr size_t kOperandBytes = 16;
template <> inline constexpr size_t kOperandBytes<MmxRegister> = 8;

template <class R> using OperandLanes = Lanes<kOperandBytes<R>>;

template <class R> OperandLanes<R> load_lanes(const R *r)
{
    OperandLanes<R> v;
    memcpy(v.b, r, sizeof(v.b));
    return v;
}

template <class R> OperandLanes<R> zero_lanes()
{
    OperandLanes<R> v;
    memset(v.b, 0, sizeof(v.b));
    return v;
}

template <class R> void store_lanes(R *r, const OperandLanes<R> &v)
{
    memcpy(r, v.b, sizeof(v.b));
}

// As store_lanes; an XMM slot also has bytes 16-63 cleared.
template <class R> void store_clearing_upper(R *r, const OperandLanes<R> &v)
{
    if constexpr (!std::is_same_v<R, MmxRegister>) {
        memset(reinterpret_cast<uint8_t *>(r) + sizeof(v.b), 0, sizeof(R) - sizeof(v.b));
    }
    store_lanes(r, v);
}

// The exact value v clamped to the range of T.
template <class T> T saturate(int64_t v)
{
    constexpr int64_t lo = std::numeric_limits<T>::min();
    constexpr int64_t hi = std::numeric_limits<T>::max();
    return T(v < lo ? lo : v > hi ? hi : v);
}

// Element i of the result is f(destination element i, source element i).
template <class T, class R, class F> void lanewise(R *d, const R *s, F f)
{
    const OperandLanes<R> a = load_lanes(d);
    const OperandLanes<R> b = load_lanes(s);
    OperandLanes<R> r;
    for (size_t i = 0; i < OperandLanes<R>::template count<T>; i++) {
        r.template set<T>(i, T(f(a.template get<T>(i), b.template get<T>(i))));
    }
    store_lanes(d, r);
}

// Each family as its MMX and its XMM helper, both calling fn<slot type>.
#define SSE_INT_MMX(name, fn)                                               \
    void helper_##name##_mmx(CPUX86State *, MmxRegister *d, MmxRegister *s) \
    {                                                                       \
        fn<MmxRegister>(d, s);                                              \
    }
#define SSE_INT_XMM(name, fn)                                                     \
    void helper_##name##_xmm(CPUX86State *, VectorRegister *d, VectorRegister *s) \
    {                                                                             \
        fn<VectorRegister>(d, s);                                                 \
    }
#define SSE_INT_BOTH(name, fn) SSE_INT_MMX(name, fn) SSE_INT_XMM(name, fn)
