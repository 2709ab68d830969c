// The x86-64 host as the code generator sees it: register numbers, what
// the backend implements, its constant constraint classes and its memory
// order.  Self-contained so that "tcg/tcg.h" may include it or not.
#pragma once

#include "util/osdep.h"

// Register numbers: the low three bits go into ModRM/SIB/opcode fields,
// bit 3 into the REX or VEX extension bits; 16 and above are vector
// registers (XMM, or YMM for 256-bit types).
enum TCGReg : int {
    TCG_REG_EAX = 0,
    TCG_REG_ECX,
    TCG_REG_EDX,
    TCG_REG_EBX,
    TCG_REG_ESP,
    TCG_REG_EBP,
    TCG_REG_ESI,
    TCG_REG_EDI,
    TCG_REG_R8,
    TCG_REG_R9,
    TCG_REG_R10,
    TCG_REG_R11,
    TCG_REG_R12,
    TCG_REG_R13,
    TCG_REG_R14,
    TCG_REG_R15,
    TCG_REG_XMM0,
    TCG_REG_XMM1,
    TCG_REG_XMM2,
    TCG_REG_XMM3,
    TCG_REG_XMM4,
    TCG_REG_XMM5,
    TCG_REG_XMM6,
    TCG_REG_XMM7,
    TCG_REG_XMM8,
    TCG_REG_XMM9,
    TCG_REG_XMM10,
    TCG_REG_XMM11,
    TCG_REG_XMM12,
    TCG_REG_XMM13,
    TCG_REG_XMM14,
    TCG_REG_XMM15,
};

using TCGRegSet = uint32_t;

inline constexpr TCGRegSet TCG_GENERAL_REGS = 0x0000ffffu;
inline constexpr TCGRegSet TCG_VECTOR_REGS = 0xffff0000u;

// The "env" pointer lives here in all generated code.
inline constexpr TCGReg TCG_AREG0 = TCG_REG_R14;
inline constexpr TCGReg TCG_REG_CALL_STACK = TCG_REG_ESP;

// Host CPU features, probed once by tcg_host_init and read-only afterwards.
extern bool host_has_bmi1;
extern bool host_has_bmi2;
extern bool host_has_lzcnt;
extern bool host_has_popcnt;
extern bool host_has_movbe;
extern bool host_has_avx1;
extern bool host_has_avx2;

// What the backend implements directly; the op emitters expand the rest.
#define TCG_TARGET_HAS_div_i32 0
#define TCG_TARGET_HAS_rem_i32 0
#define TCG_TARGET_HAS_div2_i32 1
#define TCG_TARGET_HAS_rot_i32 1
#define TCG_TARGET_HAS_ext8s_i32 1
#define TCG_TARGET_HAS_ext16s_i32 1
#define TCG_TARGET_HAS_ext8u_i32 1
#define TCG_TARGET_HAS_ext16u_i32 1
#define TCG_TARGET_HAS_bswap16_i32 1
#define TCG_TARGET_HAS_bswap32_i32 1
#define TCG_TARGET_HAS_not_i32 1
#define TCG_TARGET_HAS_neg_i32 1
#define TCG_TARGET_HAS_andc_i32 host_has_bmi1
#define TCG_TARGET_HAS_orc_i32 0
#define TCG_TARGET_HAS_eqv_i32 0
#define TCG_TARGET_HAS_nand_i32 0
#define TCG_TARGET_HAS_nor_i32 0
#define TCG_TARGET_HAS_clz_i32 1
#define TCG_TARGET_HAS_ctz_i32 1
#define TCG_TARGET_HAS_ctpop_i32 host_has_popcnt
#define TCG_TARGET_HAS_deposit_i32 1
#define TCG_TARGET_HAS_extract_i32 1
#define TCG_TARGET_HAS_sextract_i32 1
#define TCG_TARGET_HAS_movcond_i32 1
#define TCG_TARGET_HAS_add2_i32 1
#define TCG_TARGET_HAS_sub2_i32 1
#define TCG_TARGET_HAS_mulu2_i32 1
#define TCG_TARGET_HAS_muls2_i32 1
#define TCG_TARGET_HAS_muluh_i32 0
#define TCG_TARGET_HAS_mulsh_i32 0
#define TCG_TARGET_HAS_goto_ptr 1
#define TCG_TARGET_HAS_direct_jump 1

#define TCG_TARGET_HAS_extrl_i64_i32 0
#define TCG_TARGET_HAS_extrh_i64_i32 0
#define TCG_TARGET_HAS_div_i64 0
#define TCG_TARGET_HAS_rem_i64 0
#define TCG_TARGET_HAS_div2_i64 1
#define TCG_TARGET_HAS_rot_i64 1
#define TCG_TARGET_HAS_ext8s_i64 1
#define TCG_TARGET_HAS_ext16s_i64 1
#define TCG_TARGET_HAS_ext32s_i64 1
#define TCG_TARGET_HAS_ext8u_i64 1
#define TCG_TARGET_HAS_ext16u_i64 1
#define TCG_TARGET_HAS_ext32u_i64 1
#define TCG_TARGET_HAS_bswap16_i64 1
#define TCG_TARGET_HAS_bswap32_i64 1
#define TCG_TARGET_HAS_bswap64_i64 1
#define TCG_TARGET_HAS_not_i64 1
#define TCG_TARGET_HAS_neg_i64 1
#define TCG_TARGET_HAS_andc_i64 host_has_bmi1
#define TCG_TARGET_HAS_orc_i64 0
#define TCG_TARGET_HAS_eqv_i64 0
#define TCG_TARGET_HAS_nand_i64 0
#define TCG_TARGET_HAS_nor_i64 0
#define TCG_TARGET_HAS_clz_i64 1
#define TCG_TARGET_HAS_ctz_i64 1
#define TCG_TARGET_HAS_ctpop_i64 host_has_popcnt
#define TCG_TARGET_HAS_deposit_i64 1
#define TCG_TARGET_HAS_extract_i64 1
#define TCG_TARGET_HAS_sextract_i64 0
#define TCG_TARGET_HAS_movcond_i64 1
#define TCG_TARGET_HAS_add2_i64 1
#define TCG_TARGET_HAS_sub2_i64 1
#define TCG_TARGET_HAS_mulu2_i64 1
#define TCG_TARGET_HAS_muls2_i64 1
#define TCG_TARGET_HAS_muluh_i64 0
#define TCG_TARGET_HAS_mulsh_i64 0

// Vector types exist only with AVX (V64, V128) and AVX2 (V256).
#define TCG_TARGET_HAS_v64 host_has_avx1
#define TCG_TARGET_HAS_v128 host_has_avx1
#define TCG_TARGET_HAS_v256 host_has_avx2

// Bit fields the backend does in one instruction: byte and word moves
// into the low registers, and the high-byte registers AH..BH.
static inline bool TCG_TARGET_deposit_valid(unsigned ofs, unsigned len)
{
    return (ofs == 0 && len == 8) || (ofs == 8 && len == 8) || (ofs == 0 && len == 16);
}
#define TCG_TARGET_deposit_i32_valid(ofs, len) TCG_TARGET_deposit_valid((ofs), (len))
#define TCG_TARGET_deposit_i64_valid(ofs, len) TCG_TARGET_deposit_valid((ofs), (len))
#define TCG_TARGET_extract_i32_valid(ofs, len) ((ofs) == 8 && (len) == 8)
#define TCG_TARGET_extract_i64_valid(ofs, len) \
    (((ofs) == 8 && (len) == 8) || ((ofs) + (len)) == 32)

// Orderings the host keeps by itself: all but a later load passing an
// earlier store (TCG_MO_ST_LD), which alone needs a fence.
#define TCG_TARGET_DEFAULT_MO 0x0d

// Constant classes of the constraint letters, above the generic kinds.
enum : uint16_t {
    CT_IMM_S32 = 0x100,     // equals its sign-extended low 32 bits
    CT_IMM_U32 = 0x200,     // equals its zero-extended low 32 bits
    CT_IMM_NOT_S32 = 0x400, // its complement equals its sign-extended low 32 bits
    CT_IMM_OPSIZE = 0x800,  // equals the operation width: 32 or 64
};

// Chains a block: retargets the direct jump whose 32-bit displacement lies
// at jmp_addr (4-byte aligned, so the store is atomic) to addr.
void tb_target_set_jmp_target(uintptr_t jmp_addr, uintptr_t addr);
