// Stand-ins of the x86 run-time helpers that come with later work: MMX,
// 3DNow!, SSE to SSE4.2, AES, carry-less multiply and CRC32.  They exist so
// that the helper table links; the decoder refuses every instruction that would reach them, so
// none is called from generated code.  Should one be reached all the same,
// it raises #UD at the calling instruction (the helpers without the CPU
// state do nothing and return 0).  Replaced by the SIMD helpers.
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "target/i386/helper.h"
#include "util/log.h"

namespace {

// Records an invalid-opcode exception and leaves for the execution loop; it does not come back to
// the helper. retaddr is the place in the generated code that called the helper, from which the
// guest state at that instruction is restored, so the guest sees the fault at the instruction
// itself and not after it.
ZYVA_NORETURN void later_raise_ud(CPUX86State *env, uintptr_t retaddr)
{
    CPUState *cs = x86_env_cpu(env);
    // The message depends on the log mask, the exception does not: the guest gets #UD either way.
    if (zyva_log_mask_has(LOG_UNIMP)) {
        zyva_log("x86: helper of an unimplemented instruction reached\n");
    }
    cs->exception_index = X86_EXCP_UD;
    // #UD pushes no error code, so a value left from an earlier fault is cleared.
    env->error_code = 0;
    // Marks a fault raised by the CPU, not an INT instruction. The next-instruction address
    // matters only for the latter, hence the 0 below.
    env->exception_is_int = 0;
    env->exception_next_eip = 0;
    // Has to be the last step: it does not return, so the exception fields must be complete by
    // now.
    cpu_loop_exit_restore(cs, retaddr);
}

} // namespace

// Pattern of the stubs that receive env. GETPC() is written out in each helper and not inside
// later_raise_ud, because it yields the return address of the function it stands in; one level
// deeper it would point into the helper and not into the generated code, and the guest EIP could
// not be recovered. The register operands are unnamed because they are neither read nor written.
void helper_psrlw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psraw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psllw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psrld_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psrad_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pslld_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psrlq_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psllq_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// The _mmx stubs take MmxRegister operands and the _xmm stubs further down VectorRegister ones.
// They are separate functions with separate parameter types, so replacing one form leaves the
// other raising #UD.
void helper_paddb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddl_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddq_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubl_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubq_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// The saturating forms have stubs of their own beside the wrapping ones above, for signed and
// unsigned elements, since the helper table refers to each by name.
void helper_paddusb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddsb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubusb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubsb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddusw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubusw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminub_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxub_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// Even the plain bitwise operations raise the exception; none of them is quietly treated as a
// no-op.
void helper_pand_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pandn_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_por_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pxor_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpgtb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpgtw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpgtl_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpeqb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpeqw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpeql_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmullw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// Has no _xmm twin below: this rounding multiply is a 3DNow! instruction and works on MMX
// registers only.
void helper_pmulhrw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmulhuw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmulhw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pavgb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pavgw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmuludq_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaddwd_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psadbw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// The additional uint32_t is ignored as well, so this store instruction touches no guest memory
// before the fault.
void helper_maskmov_mmx(CPUX86State *env, MmxRegister *, MmxRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

// Without env there is no CPU to record an exception in, so this stub cannot use later_raise_ud.
// It returns normally and the destination register keeps its old contents.
void helper_movl_mm_T0_mmx(MmxRegister *, uint32_t)
{
}

// Also without env: neither the registers nor the immediate are looked at, and execution goes on
// after the call.
void helper_pshufw_mmx(MmxRegister *, MmxRegister *, int32_t)
{
}

// Has a result type but no return statement. That is valid only because later_raise_ud is declared
// ZYVA_NORETURN; if it could return, control would run off the end of a non-void function, which
// is undefined behaviour.
uint32_t helper_pmovmskb_mmx(CPUX86State *env, MmxRegister *)
{
    // No mask value ever reaches the caller, as control leaves through the execution loop.
    later_raise_ud(env, GETPC());
}

void helper_packsswb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_packuswb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_packssdw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpcklbw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpcklwd_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckldq_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckhbw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckhwd_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckhdq_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// From here to helper_pswapd come the 3DNow! operations. They exist for MMX registers only, so
// their names carry no register suffix.
void helper_pi2fd(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pi2fw(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pf2id(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pf2iw(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfacc(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfadd(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfcmpeq(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfcmpge(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfcmpgt(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfmax(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfmin(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfmul(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfnacc(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfpnacc(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfrcp(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfrsqrt(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfsub(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pfsubr(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pswapd(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// From here to helper_palignr_mmx the operations come in two forms, and each has an _xmm twin
// below.
void helper_phaddw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phaddd_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phaddsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phsubw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phsubd_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phsubsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pabsb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pabsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pabsd_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaddubsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmulhrsw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pshufb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psignb_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psignw_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psignd_mmx(CPUX86State *env, MmxRegister *, MmxRegister *)
{
    later_raise_ud(env, GETPC());
}

// The int32_t is the shift count encoded in the instruction. It has to stay in the signature even
// though it is unused, because the generated call passes four arguments.
void helper_palignr_mmx(CPUX86State *env, MmxRegister *, MmxRegister *, int32_t)
{
    later_raise_ud(env, GETPC());
}

// The XMM forms start here. VectorRegister is also the type of the env->xmm_regs entries that the
// register dump prints, and as the stubs write nothing, a dump taken after the fault shows the
// values from before the instruction.
void helper_psrlw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psraw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psllw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psrld_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psrad_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pslld_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psrlq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psllq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// The two whole-register byte shifts, this one and helper_pslldq_xmm, have no MMX counterpart.
void helper_psrldq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pslldq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddl_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubl_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddusb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddsb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubusb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubsb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddusw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_paddsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubusw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psubsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminub_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxub_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pand_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pandn_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_por_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pxor_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpgtb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpgtw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpgtl_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpeqb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpeqw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpeql_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmullw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmulhuw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmulhw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pavgb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pavgw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmuludq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaddwd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psadbw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// Same shape as helper_maskmov_mmx: the trailing uint32_t is unused and nothing is stored.
void helper_maskmov_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

// This stub and the five shuffles after it get no env, so they return without effect where their
// neighbours raise #UD. An implementation that has to fault would need env added to the signature
// and to the declaration in helper.h as well.
void helper_movl_mm_T0_xmm(VectorRegister *, uint32_t)
{
}

void helper_shufps(VectorRegister *, VectorRegister *, int32_t)
{
}

void helper_shufpd(VectorRegister *, VectorRegister *, int32_t)
{
}

// An empty body means that the destination is left as it was; it does not become a copy of the
// source, not even for an immediate that selects every element in its own place.
void helper_pshufd_xmm(VectorRegister *, VectorRegister *, int32_t)
{
}

void helper_pshuflw_xmm(VectorRegister *, VectorRegister *, int32_t)
{
}

void helper_pshufhw_xmm(VectorRegister *, VectorRegister *, int32_t)
{
}

// The bit-field instructions come in two encodings. The _r form takes its field position and
// length from a register, the _i form from two immediates, hence the differing parameter lists.
void helper_extrq_r(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_extrq_i(CPUX86State *env, VectorRegister *, int32_t, int32_t)
{
    later_raise_ud(env, GETPC());
}

void helper_insertq_r(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// The longest parameter list here: two registers and both immediates, none of which is used.
void helper_insertq_i(CPUX86State *env, VectorRegister *, VectorRegister *, int32_t, int32_t)
{
    later_raise_ud(env, GETPC());
}

// Like helper_pmovmskb_mmx, this and the next two stubs promise a uint32_t yet never produce one;
// they depend on the no-return attribute of later_raise_ud in the same way.
uint32_t helper_movmskps(CPUX86State *env, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

uint32_t helper_movmskpd(CPUX86State *env, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

uint32_t helper_pmovmskb_xmm(CPUX86State *env, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_packsswb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_packuswb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_packssdw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpcklbw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpcklwd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckldq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckhbw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckhwd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckhdq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// The quadword interleaves exist for XMM only, since an MMX register holds a single quadword and
// has nothing to interleave.
void helper_punpcklqdq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_punpckhqdq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phaddw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phaddd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phaddsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phsubw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phsubd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phsubsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pabsb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pabsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pabsd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaddubsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmulhrsw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pshufb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psignb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psignw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_psignd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_palignr_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, int32_t)
{
    later_raise_ud(env, GETPC());
}

// The instruction has a third, implicit operand, the mask in XMM0. It is not a parameter here or
// in the two blends that follow; an implementation would reach it through env->xmm_regs[0].
void helper_pblendvb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_blendvps_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_blendvpd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// PTEST delivers its result in EFLAGS and not in a register. The stub leaves cc_op, cc_src and
// cc_dst alone, so no flag is changed on its account.
void helper_ptest_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// The sign-extending forms and, after them, the zero-extending ones. The two letters at the end
// give the source and destination element sizes, so each size pair is a helper of its own.
void helper_pmovsxbw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovsxbd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovsxbq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovsxwd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovsxwq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovsxdq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovzxbw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovzxbd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovzxbq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovzxwd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovzxwq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmovzxdq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmuldq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpeqq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_packusdw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminsb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminsd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminuw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pminud_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxsb_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxsd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxuw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmaxud_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_pmulld_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_phminposuw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// The immediate is a uint32_t here but an int32_t in helper_palignr_xmm and the shuffles. The type
// has to follow the declaration in helper.h; with another one this would be an overload, and the
// declared function would stay undefined.
void helper_blendps_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

void helper_blendpd_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

void helper_pblendw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

void helper_mpsadbw_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpgtq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// The explicit-length string compares also take lengths from EAX and EDX, which are not parameters
// but part of env. The index form delivers its result in ECX, and neither that register nor the
// flags are written here.
void helper_pcmpestri_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpestrm_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

// The implicit-length forms find the end of each string by a zero element and so need no length
// registers; the signature is nevertheless the same as that of the explicit-length pair.
void helper_pcmpistri_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

void helper_pcmpistrm_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

// The one stub that both lacks env and has a result. All three arguments are ignored, so the
// running checksum is lost and not passed through: a call with 0xffffffff as the first argument
// still gives 0.
uint32_t helper_crc32(uint32_t, uint32_t, uint32_t)
{
    return 0;
}

// The AES rounds have no software fallback here. Code that uses them gets #UD, just as on a CPU
// without the instructions.
void helper_aesdec_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_aesdeclast_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_aesenc_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_aesenclast_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

void helper_aesimc_xmm(CPUX86State *env, VectorRegister *, VectorRegister *)
{
    later_raise_ud(env, GETPC());
}

// Unlike the AES stubs above, this takes the instruction's immediate as a fourth parameter, which
// is ignored.
void helper_aeskeygenassist_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}

// The immediate would choose which quadword of each operand is multiplied; the fault comes before
// any such choice, so every value behaves alike.
void helper_pclmulqdq_xmm(CPUX86State *env, VectorRegister *, VectorRegister *, uint32_t)
{
    later_raise_ud(env, GETPC());
}
