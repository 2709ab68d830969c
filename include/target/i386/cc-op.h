// Lazy condition-code kinds of the x86 target.
//
// Flag-setting instructions record what they did (the kind, cc_op) and up
// to three values (cc_dst, cc_src, cc_src2); the arithmetic flags are
// derived only when something reads them.  Sized kinds come in groups of
// four, B W L Q (8, 16, 32, 64 bits), numbered consecutively, so the size
// code of a sized kind is its distance from the first kind of its group.
// The numbers are part of the saved state and of the translator's
// instruction-start records (where 0 means "not known statically"): never
// renumber them.
#pragma once

#include <cstdint>

enum CcOp : int32_t {
    CC_OP_DYNAMIC = 0, // known only at run time; never stored in cc_op
    CC_OP_EFLAGS = 1,  // cc_src holds the flags in their EFLAGS positions

    CC_OP_MULB = 2,
    CC_OP_MULW,
    CC_OP_MULL,
    CC_OP_MULQ,

    CC_OP_ADDB = 6,
    CC_OP_ADDW,
    CC_OP_ADDL,
    CC_OP_ADDQ,

    CC_OP_ADCB = 10,
    CC_OP_ADCW,
    CC_OP_ADCL,
    CC_OP_ADCQ,

    CC_OP_SUBB = 14,
    CC_OP_SUBW,
    CC_OP_SUBL,
    CC_OP_SUBQ,

    CC_OP_SBBB = 18,
    CC_OP_SBBW,
    CC_OP_SBBL,
    CC_OP_SBBQ,

    CC_OP_LOGICB = 22,
    CC_OP_LOGICW,
    CC_OP_LOGICL,
    CC_OP_LOGICQ,

    CC_OP_INCB = 26,
    CC_OP_INCW,
    CC_OP_INCL,
    CC_OP_INCQ,

    CC_OP_DECB = 30,
    CC_OP_DECW,
    CC_OP_DECL,
    CC_OP_DECQ,

    CC_OP_SHLB = 34,
    CC_OP_SHLW,
    CC_OP_SHLL,
    CC_OP_SHLQ,

    CC_OP_SARB = 38,
    CC_OP_SARW,
    CC_OP_SARL,
    CC_OP_SARQ,

    CC_OP_BMILGB = 42,
    CC_OP_BMILGW,
    CC_OP_BMILGL,
    CC_OP_BMILGQ,

    CC_OP_ADCX = 46,   // cc_dst: new CF; cc_src: flags image
    CC_OP_ADOX = 47,   // cc_src: flags image; cc_src2: new OF
    CC_OP_ADCOX = 48,  // cc_dst: new CF; cc_src: flags image; cc_src2: new OF
    CC_OP_CLR = 49,    // ZF and PF set, the rest clear
    CC_OP_POPCNT = 50, // ZF from cc_src, the rest clear

    CC_OP_NB = 51,
};

// Operand-size codes: 0 byte, 1 word, 2 long, 3 quad.
inline constexpr int CC_SIZE_B = 0;
inline constexpr int CC_SIZE_W = 1;
inline constexpr int CC_SIZE_L = 2;
inline constexpr int CC_SIZE_Q = 3;

// Whether op is one of the four-size groups MUL .. BMILG.
constexpr bool cc_op_is_sized(int op)
{
    return op >= CC_OP_MULB && op <= CC_OP_BMILGQ;
}

// The size code of a sized kind (0..3).
constexpr int cc_op_size(int op)
{
    return (op - CC_OP_MULB) & 3;
}

// The first kind (B) of op's group.
constexpr CcOp cc_op_group(int op)
{
    return CcOp(op - cc_op_size(op));
}

// The kind of group `group_first` at size code `size`
// (e.g. cc_op_sized(CC_OP_ADDB, CC_SIZE_L) == CC_OP_ADDL).
constexpr CcOp cc_op_sized(CcOp group_first, int size)
{
    return CcOp(int(group_first) + size);
}

// Operand width in bits of a size code.
constexpr int cc_size_bits(int size)
{
    return 8 << size;
}

// The name of a kind for state dumps ("DYNAMIC", "EFLAGS", "MULB", ...
// "CLR"); null for POPCNT, which has none, and for numbers outside 0..50.
const char *cc_op_name(int op);

static_assert(CC_OP_NB == 51);
static_assert(cc_op_size(CC_OP_SUBL) == CC_SIZE_L && cc_op_group(CC_OP_SARW) == CC_OP_SARB);
static_assert(cc_op_is_sized(CC_OP_BMILGQ) && !cc_op_is_sized(CC_OP_ADCX) &&
              !cc_op_is_sized(CC_OP_EFLAGS));
