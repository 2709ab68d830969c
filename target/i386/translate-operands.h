// ModR/M pieces and operand access shared by the integer instruction
// translators: the fields of the ModR/M byte, the r/m operand as a
// destination (a register, or memory whose address is in scratch_a0), and
// the lazy-flags kind of an operation at an operand size.
#pragma once

#include "util/osdep.h"

#include "translate-families.h"
#include "translate-internal.h"

static inline bool has_lock(const X86DisasContext *s)
{
    return (s->prefixes & PFX_LOCK) != 0;
}

static inline int modrm_mod(int modrm)
{
    return (modrm >> 6) & 3;
}

static inline int modrm_reg(int modrm)
{
    return (modrm >> 3) & 7;
}

static inline int modrm_rm(int modrm)
{
    return modrm & 7;
}

static inline bool modrm_is_reg(int modrm)
{
    return (modrm >> 6) == 3;
}

// The r/m operand as a destination: register rm, or X86_OPERAND_MEM with
// the memory operand's address formed in scratch_a0.
static inline int modrm_dest(X86DisasContext *s, int modrm)
{
    if (modrm_is_reg(modrm)) {
        return modrm & 7;
    }
    gen_modrm_address(s, modrm);
    return X86_OPERAND_MEM;
}

// value = the operand at dest (register, or memory at scratch_a0).
static inline void load_operand(X86DisasContext *s, MemOp size, TCGv_i32 value, int dest)
{
    if (dest == X86_OPERAND_MEM) {
        gen_mem_load(s, size, value, scratch_a0);
    } else {
        gen_reg_load(s, size, value, dest);
    }
}

// The lazy-flags kind of an operation group at an operand size.
static inline CcOp sized(CcOp group, MemOp size)
{
    return cc_op_sized(group, int(size));
}
