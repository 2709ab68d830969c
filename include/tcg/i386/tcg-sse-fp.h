// Binary32/binary64 add, subtract and multiply of two CPU-state slots, on
// the low element or on every lane of 16 bytes, computed inline on the
// host's unit (op x86_sse_fp), with an out-of-line call of the
// translator's helper for every case the inline test declines.
//
// The op has no register arguments; it clobbers what a call clobbers.  Its
// constants: the destination and source slots' offsets from env, the packed
// descriptor, the offset from env of the slots' FloatStatus and the helper
// helper(env, env + dest, env + src).
//
// Inline, with the result written to the destination's low element or all
// its lanes, when for every lane:
//   - the status rounds to nearest-even and its inexact flag is already
//     raised (so the result's own inexactness changes no flag: it need not
//     be derived here);
//   - neither operand is a denormal (for binary64 and the packed forms nor
//     the smallest normal magnitude, which the helper takes with the same
//     result);
//   - the result's biased exponent lies in [result_floor, the maximum), or
//     (scalar only) the result is a zero that may stand (for a product:
//     only when an operand is zero).  Infinite and NaN operands give
//     infinite or NaN results, which this declines.
// Everything else is the helper's.  The translator sets result_floor and
// the zero rule from the floating-point library's own shortcut, so this
// accepts a subset of what that shortcut accepts and nothing more.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

enum class TCGSseFpOp : uint8_t { add, sub, mul };

struct TCGSseFpDesc {
    TCGSseFpOp op;
    bool is_double;
    // A zero result stands only when an operand is zero.
    bool zero_needs_zero_operand;
    uint16_t result_floor;
    // Every lane of the 16 bytes rather than the low element.
    bool packed;
};

constexpr TCGArg tcg_sse_fp_pack(TCGSseFpDesc d)
{
    return TCGArg(uint8_t(d.op)) | TCGArg(d.is_double) << 8 |
           TCGArg(d.zero_needs_zero_operand) << 9 | TCGArg(d.packed) << 10 |
           TCGArg(d.result_floor) << 16;
}

constexpr TCGSseFpDesc tcg_sse_fp_unpack(TCGArg a)
{
    return TCGSseFpDesc{TCGSseFpOp(a & 0xff), bool((a >> 8) & 1), bool((a >> 9) & 1),
                        uint16_t(a >> 16), bool((a >> 10) & 1)};
}
static_assert(tcg_sse_fp_unpack(tcg_sse_fp_pack({TCGSseFpOp::mul, true, true, 0x7fe, true}))
                  .result_floor == 0x7fe);
static_assert(tcg_sse_fp_unpack(tcg_sse_fp_pack({TCGSseFpOp::sub, false, false, 2, true})).packed);

// The void(env, dest, src) helper of the declined cases.
using TCGSseFpHelper = void (*)(void *, void *, void *);

// Whether the backend emits the op: it uses the VEX forms.
bool tcg_sse_fp_supported();

// Backend side: the inline sequence; its stubs follow the block
// (tcg_out_sse_fp_stubs, before the constant pool).
void tcg_out_sse_fp(TCGContext *s, const TCGArg *args);
