// Checks and small pieces shared by the string/port I/O, control-transfer
// and system instruction translators: instruction offsets, the privilege
// and mode checks that raise at the instruction start, SVM intercept
// checks, helper-call constants and the instruction-counting markers.
#pragma once

#include "util/osdep.h"

#include "exec/exec-all.h"
#include "helper-gen.h"
#include "translate-internal.h"

// Offsets from the CS base: of the instruction's first byte, of the byte
// after what has been fetched so far (the next instruction once the
// instruction's bytes are all consumed), and the instruction length.
static inline uint32_t insn_eip(const X86DisasContext *s)
{
    return s->insn_start - s->cs_base;
}
static inline uint32_t next_eip(const X86DisasContext *s)
{
    return s->decode_pc - s->cs_base;
}
static inline int32_t insn_length(const X86DisasContext *s)
{
    return int32_t(s->decode_pc - s->insn_start);
}

// The block is translated for instruction counting: I/O-like accesses are
// bracketed by the can-do-I/O markers.
static inline bool uses_icount(const X86DisasContext *s)
{
    return (tb_cflags(s->base.tb) & CF_USE_ICOUNT) != 0;
}

// Protected mode outside VM86: where far transfers go through helpers and
// the system instructions are allowed at all.
static inline bool protected_not_vm86(const X86DisasContext *s)
{
    return s->pe && !s->vm86;
}

// The operand-size code of the far-transfer helpers: 0 for 16-bit, 1 for
// 32-bit operands (the address-size code of the SVM helpers likewise).
static inline int32_t size_code(MemOp size)
{
    return int32_t(size) - 1;
}

// #GP(0) at the instruction start unless CPL is 0; true when it raised.
static inline bool refuse_unless_cpl0(X86DisasContext *s)
{
    if (s->cpl == 0) {
        return false;
    }
    gen_raise(s, X86_EXCP_GP, insn_eip(s));
    return true;
}

// #UD at the instruction start in real and VM86 mode; true when it raised.
static inline bool refuse_unless_protected(X86DisasContext *s)
{
    if (protected_not_vm86(s)) {
        return false;
    }
    gen_raise_ud(s);
    return true;
}

// Commits the lazy-flags kind and stores the instruction's offset, so that
// a helper sees the guest state of the instruction start.
static inline void sync_eip_for_helper(X86DisasContext *s)
{
    flush_cc_op(s);
    gen_set_eip_imm(s, insn_eip(s));
}

// A helper-call constant; the caller frees it.
static inline TCGv_i32 const_i32(int32_t v)
{
    return tcg_const_i32(v);
}

// SVM intercept check with exit code `code`; emits nothing outside an SVM
// guest.
static inline void emit_svm_intercept(X86DisasContext *s, uint32_t code)
{
    if (!(s->tb_flags & X86_HFLAG_SVM_GUEST)) {
        return;
    }
    sync_eip_for_helper(s);
    TCGv_i32 c = tcg_const_i32(int32_t(code));
    TCGv_i64 param = tcg_const_i64(0);
    gen_helper_svm_check_intercept_param(cpu_env, c, param);
    tcg_temp_free_i64(param);
    tcg_temp_free_i32(c);
}

// Ends the block after the instruction: EIP = the next offset, plain end.
static inline void end_block_after(X86DisasContext *s)
{
    gen_set_eip_imm(s, next_eip(s));
    gen_block_end(s);
}
