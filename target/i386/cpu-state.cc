// Services on one x86 CPU's state: control-register writes with their
// hidden-flag and TLB consequences, the A20 gate, the MPX hidden flags, the
// execution loop's entry and exit hooks, the hidden flags recomputed from
// the registers, and physical accesses in the address space of the CPU's
// mode.
#include "util/osdep.h"

#include "exec/cputlb.h"
#include "exec/memory.h"
#include "target/i386/cpu.h"
#include "util/log.h"

// clang-format off
const char *const cc_op_str[CC_OP_NB] = {
    "DYNAMIC", "EFLAGS",
    "MULB",    "MULW",   "MULL",   "MULQ",
    "ADDB",    "ADDW",   "ADDL",   "ADDQ",
    "ADCB",    "ADCW",   "ADCL",   "ADCQ",
    "SUBB",    "SUBW",   "SUBL",   "SUBQ",
    "SBBB",    "SBBW",   "SBBL",   "SBBQ",
    "LOGICB",  "LOGICW", "LOGICL", "LOGICQ",
    "INCB",    "INCW",   "INCL",   "INCQ",
    "DECB",    "DECW",   "DECL",   "DECQ",
    "SHLB",    "SHLW",   "SHLL",   "SHLQ",
    "SARB",    "SARW",   "SARL",   "SARQ",
    "BMILGB",  "BMILGW", "BMILGL", "BMILGQ",
    "ADCX",    "ADOX",   "ADCOX",
    "CLR",
    nullptr, // POPCNT has no dump name
};
// clang-format on

const char *cc_op_name(int op)
{
    // Out-of-range values give null, and so does the valid POPCNT operation, whose table entry is
    // null. Callers must handle a null name in both cases.
    if (op < 0 || op >= CC_OP_NB) {
        return nullptr;
    }
    return cc_op_str[op];
}

// Moves the lazily kept flags out of eflags for the run: the arithmetic bits go to cc_src and the
// direction becomes a step of -1 or 1. Between this and x86_cpu_exec_exit, eflags alone is not the
// full register.
void x86_cpu_exec_enter(CPUState *cs)
{
    CPUX86State *env = x86_cpu_env(cs);
    env->cc_src = env->eflags & X86_EFLAGS_ARITH;
    env->df = (env->eflags & X86_EFLAGS_DF) ? -1 : 1;
    // This operation code says that cc_src already holds the flag bits themselves, so nothing
    // needs deriving from operands.
    env->cc_op = CC_OP_EFLAGS;
    // Must come last, since the lines above read bits that are cleared here.
    env->eflags &= ~X86_EFLAGS_LAZY;
}

void x86_cpu_exec_exit(CPUState *cs)
{
    CPUX86State *env = x86_cpu_env(cs);
    // Puts the complete register back into eflags, so code outside the execution loop can read it
    // directly.
    env->eflags = x86_compute_eflags(env);
}

// Derives both MPX flags from CR4, XCR0, the privilege level and the bound configuration, so it
// has to run again after any of these changes.
void cpu_sync_bndcs_hflags(CPUX86State *env)
{
    uint32_t hflags = env->hflags;
    uint32_t hflags2 = env->hflags2;
    // Privilege level 3 uses the user configuration register; levels 0 to 2 use the MSR.
    uint64_t bndcsr = (hflags & X86_HFLAG_CPL) == 3 ? env->bndcs_regs.cfgu : env->msr_bndcfgs;

    // The enabled flag needs all three: OSXSAVE in CR4, the BNDCSR state in XCR0, and the enable
    // bit in the selected configuration. The preserve flag below depends on the configuration
    // alone.
    if ((env->cr[4] & X86_CR4_OSXSAVE) && (env->xcr0 & XSTATE_BNDCSR_MASK) &&
        (bndcsr & BNDCFG_ENABLE)) {
        hflags |= X86_HFLAG_MPX_ENABLED;
    } else {
        hflags &= ~X86_HFLAG_MPX_ENABLED;
    }
    if (bndcsr & BNDCFG_BNDPRESERVE) {
        hflags2 |= X86_HFLAG2_MPX_PRESERVE;
    } else {
        hflags2 &= ~X86_HFLAG2_MPX_PRESERVE;
    }
    env->hflags = hflags;
    env->hflags2 = hflags2;
}

void cpu_x86_update_cr0(CPUX86State *env, uint32_t new_cr0)
{
    CPUState *cs = x86_env_cpu(env);
    if (zyva_log_mask_has(CPU_LOG_MMU)) {
        zyva_log("CR0 update: CR0=0x%08x\n", new_cr0);
    }
    // XOR leaves only the bits that change. Going from 0x80000001 to 0x80010001 leaves 0x00010000,
    // the WP bit, so cached translations are dropped; a change of TS alone keeps them.
    if ((new_cr0 ^ env->cr[0]) & (X86_CR0_PG | X86_CR0_WP | X86_CR0_PE)) {
        tlb_flush(cs);
    }
    // ET is forced on whatever the guest writes, so it reads back as set.
    new_cr0 |= X86_CR0_ET;
    env->cr[0] = new_cr0;

    uint32_t hf = env->hflags;
    hf = (hf & ~X86_HFLAG_PROTECTED) | ((new_cr0 & X86_CR0_PE) << X86_HFLAG_PROTECTED_SHIFT);
    // Without protection, segment bases must be added to addresses, so the flag is forced on.
    // Setting PE does not clear it here; recompute_hflags works it out from the segments.
    if (!(new_cr0 & X86_CR0_PE)) {
        hf |= X86_HFLAG_ADDSEG;
    }
    // MP, EM and TS are bits 1 to 3 of CR0 and sit side by side in the hidden flags too, so one
    // shift moves all three: bit 1 moves up by the MP position minus 1.
    hf = (hf & ~(X86_HFLAG_CR0_MP | X86_HFLAG_CR0_EM | X86_HFLAG_CR0_TS)) |
         ((new_cr0 << (X86_HFLAG_CR0_MP_SHIFT - 1)) &
          (X86_HFLAG_CR0_MP | X86_HFLAG_CR0_EM | X86_HFLAG_CR0_TS));
    env->hflags = hf;
}

void cpu_x86_update_cr3(CPUX86State *env, uint32_t new_cr3)
{
    env->cr[3] = new_cr3;
    // With paging off, the new value is only stored. The flush is not lost, because turning paging
    // on later changes PG and makes cpu_x86_update_cr0 flush.
    if (env->cr[0] & X86_CR0_PG) {
        if (zyva_log_mask_has(CPU_LOG_MMU)) {
            zyva_log("CR3 update: CR3=%08x\n", new_cr3);
        }
        tlb_flush(x86_env_cpu(env));
    }
}

void cpu_x86_update_cr4(CPUX86State *env, uint32_t new_cr4)
{
    // The CR4 bits that affect how addresses are translated or checked; changing any of them
    // flushes the TLB. The assertion pins the combined value, so adding a bit means updating it
    // too.
    constexpr uint32_t flush_bits =
        X86_CR4_PSE | X86_CR4_PAE | X86_CR4_PGE | X86_CR4_LA57 | X86_CR4_SMEP | X86_CR4_SMAP;
    static_assert(flush_bits == 0x3010b0);
    if ((new_cr4 ^ env->cr[4]) & flush_bits) {
        tlb_flush(x86_env_cpu(env));
    }

    uint32_t hflags = env->hflags;
    // Bits for features this CPU model lacks are removed before the value is stored, and the
    // hidden flags are taken from the reduced value. A guest setting OSFXSR without SSE thus gets
    // neither the bit nor the flag.
    if (!(env->features[FEAT_1_EDX] & CPUID_SSE)) {
        new_cr4 &= ~X86_CR4_OSFXSR;
    }
    hflags &= ~X86_HFLAG_OSFXSR;
    if (new_cr4 & X86_CR4_OSFXSR) {
        hflags |= X86_HFLAG_OSFXSR;
    }
    if (!(env->features[FEAT_7_0_EBX] & CPUID_7_0_EBX_SMAP)) {
        new_cr4 &= ~X86_CR4_SMAP;
    }
    hflags &= ~X86_HFLAG_SMAP;
    if (new_cr4 & X86_CR4_SMAP) {
        hflags |= X86_HFLAG_SMAP;
    }
    if (!(env->features[FEAT_7_0_ECX] & CPUID_7_0_ECX_PKU)) {
        new_cr4 &= ~X86_CR4_PKE;
    }
    env->cr[4] = new_cr4;
    env->hflags = hflags;
    // Must follow both stores above, because it reads CR4 and the hidden flags back from env and
    // then writes the flags again.
    cpu_sync_bndcs_hflags(env);
}

void cpu_set_a20_state(X86CPU *cpu, bool open)
{
    CPUX86State *env = &cpu->env;
    CPUState *cs = &cpu->parent_obj;
    // The gate's state is not stored separately; bit 20 of the address mask is the state. If it
    // already matches, the costly flush is avoided.
    bool is_open = (env->a20_mask >> 20) & 1;
    if (open == is_open) {
        return;
    }
    if (zyva_log_mask_has(CPU_LOG_MMU)) {
        zyva_log("A20 update: a20=%d\n", open ? 1 : 0);
    }
    // Translated code may hold addresses made with the old mask: leave it,
    // and forget every translation.
    cpu_interrupt(cs, CPU_INTERRUPT_EXITTB);
    tlb_flush(cs);
    // Open means all ones. Closed clears bit 20 only, so address 0x100000 wraps to 0 and 0x300000
    // becomes 0x200000.
    env->a20_mask = open ? -1 : int32_t(0xffefffff);
}

// Hides the APIC from the guest's CPUID leaf 1 by clearing its EDX bit in this CPU's feature
// words; the other features stay as they are.
void clear_apic_flag(CPUX86State *env)
{
    env->features[FEAT_1_EDX] &= ~CPUID_APIC;
}

void recompute_hflags(CPUX86State *env)
{
    // Old bits inside this mask survive and the rest start at zero. The steps below only OR bits
    // in, so a stale bit let through by the mask would never be cleared.
    constexpr uint32_t kept = 0xffbd000c;
    uint32_t hflags = env->hflags & kept;
    // The current privilege level is taken from the descriptor privilege level of the stack
    // segment.
    hflags |= (env->segs[R_SS].flags >> X86_DESC_DPL_SHIFT) & X86_HFLAG_CPL;
    hflags |= (env->cr[0] & X86_CR0_PE) << X86_HFLAG_PROTECTED_SHIFT;
    hflags |= (env->cr[0] << (X86_HFLAG_CR0_MP_SHIFT - 1)) &
              (X86_HFLAG_CR0_MP | X86_HFLAG_CR0_EM | X86_HFLAG_CR0_TS);
    // These bits have the same positions in both words, so they are copied without a shift.
    hflags |= env->eflags & (X86_EFLAGS_TF | X86_EFLAGS_IOPL | X86_EFLAGS_VM);
    if (env->cr[4] & X86_CR4_OSFXSR) {
        hflags |= X86_HFLAG_OSFXSR;
    }
    if (env->efer & X86_EFER_LMA) {
        hflags |= X86_HFLAG_LONG_MODE;
    }
    // A long-mode code segment fixes the code and stack size flags regardless of the segments' B
    // bits. In the other branch each size comes from the B bit of CS or SS, shifted down to its
    // flag.
    if ((hflags & X86_HFLAG_LONG_MODE) && (env->segs[R_CS].flags & X86_DESC_L_MASK)) {
        hflags |= X86_HFLAG_CODE32 | X86_HFLAG_STACK32 | X86_HFLAG_CODE64;
    } else {
        hflags |= (env->segs[R_CS].flags >> (X86_DESC_B_SHIFT - X86_HFLAG_CODE32_SHIFT)) &
                  X86_HFLAG_CODE32;
        hflags |= (env->segs[R_SS].flags >> (X86_DESC_B_SHIFT - X86_HFLAG_STACK32_SHIFT)) &
                  X86_HFLAG_STACK32;
        // Real mode, virtual-8086 mode and 16-bit code always add segment bases. This test reads
        // the CODE32 flag, so it has to come after that flag is computed.
        if (!(env->cr[0] & X86_CR0_PE) || (env->eflags & X86_EFLAGS_VM) ||
            !(hflags & X86_HFLAG_CODE32)) {
            // For 32-bit protected code, the OR of the bases is zero only if DS, ES and SS all
            // start at 0. A single base of 0x10000 is enough to require the addition.
            hflags |= X86_HFLAG_ADDSEG;
        } else if ((env->segs[R_DS].base | env->segs[R_ES].base | env->segs[R_SS].base) != 0) {
            hflags |= X86_HFLAG_ADDSEG;
        }
    }
    env->hflags = hflags;
}

// Accesses made in system management mode are marked secure, and that mark selects the address
// space in x86_asidx_from_attrs.
MemTxAttrs cpu_get_mem_attrs(const CPUX86State *env)
{
    MemTxAttrs attrs{};
    attrs.secure = (env->hflags & X86_HFLAG_SMM) != 0;
    return attrs;
}

int x86_asidx_from_attrs(CPUState *cs, MemTxAttrs attrs)
{
    // A CPU built without the SMM address space makes its SMM accesses in
    // its only one.
    return attrs.secure && cs->num_ases > 1 ? 1 : 0;
}

namespace {

// Picks the address space for the CPU's current mode, index 1 for SMM if there is one and index 0
// otherwise. The load and store helpers below all go through it.
AddressSpace *x86_mode_as(CPUState *cs, MemTxAttrs attrs)
{
    return cpu_get_address_space(cs, x86_asidx_from_attrs(cs, attrs));
}

} // namespace

// Like its siblings, it reads the mode at each call, so the same address can reach different
// memory inside and outside SMM. No access status is passed back to the caller.
uint32_t x86_ldub_phys(CPUState *cs, hwaddr addr)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    return address_space_ldub(x86_mode_as(cs, attrs), addr, attrs, nullptr);
}

// The wider helpers use little-endian accessors, so values come out in x86 byte order whatever the
// host's is.
uint32_t x86_lduw_phys(CPUState *cs, hwaddr addr)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    return address_space_lduw_le(x86_mode_as(cs, attrs), addr, attrs, nullptr);
}

uint32_t x86_ldl_phys(CPUState *cs, hwaddr addr)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    return address_space_ldl_le(x86_mode_as(cs, attrs), addr, attrs, nullptr);
}

uint64_t x86_ldq_phys(CPUState *cs, hwaddr addr)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    return address_space_ldq_le(x86_mode_as(cs, attrs), addr, attrs, nullptr);
}

void x86_stb_phys(CPUState *cs, hwaddr addr, uint8_t val)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    address_space_stb(x86_mode_as(cs, attrs), addr, val, attrs, nullptr);
}

void x86_stw_phys(CPUState *cs, hwaddr addr, uint32_t val)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    address_space_stw_le(x86_mode_as(cs, attrs), addr, val, attrs, nullptr);
}

void x86_stl_phys(CPUState *cs, hwaddr addr, uint32_t val)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    address_space_stl_le(x86_mode_as(cs, attrs), addr, val, attrs, nullptr);
}

void x86_stq_phys(CPUState *cs, hwaddr addr, uint64_t val)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    address_space_stq_le(x86_mode_as(cs, attrs), addr, val, attrs, nullptr);
}

// Differs from x86_stl_phys in the accessor used, so the two are not interchangeable.
void x86_stl_phys_notdirty(CPUState *cs, hwaddr addr, uint32_t val)
{
    MemTxAttrs attrs = cpu_get_mem_attrs(x86_cpu_env(cs));
    address_space_stl_notdirty(x86_mode_as(cs, attrs), addr, val, attrs, nullptr);
}
