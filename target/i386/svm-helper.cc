// The SVM instructions and #VMEXIT: VMRUN with event injection, VMLOAD,
// VMSAVE, STGI, CLGI, VMMCALL, SKINIT, INVLPGA, the intercept checks and
// the I/O and MSR permission maps.
//
// VMRUN performs no consistency checks of the guest state it loads: a
// hypervisor that hands over nonsense gets the faults of that nonsense.
#include "util/osdep.h"

#include "target/i386/svm.h"

#include "excp-helper.h"
#include "exec/cpu-exec.h"
#include "exec/cputlb.h"
#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "seg-helper.h"
#include "target/i386/helper.h"
#include "util/log.h"

namespace {

// Where the MSR permission map keeps the two bits of each MSR range: bit
// offset 2 * (index - first) + base.
struct MsrMapRange {
    // First MSR number of the range. Subtracting it from ECX gives the index within the range.
    uint32_t first;
    // Counted in bits from the start of the map, not bytes: 0x4000 is byte 0x800.
    uint32_t base;
};
// The three ranges are packed back to back in the map. An MSR that none of them covers has no bits
// there, and msr_access_intercepted treats it as intercepted.
constexpr MsrMapRange msr_map_ranges[] = {
    {0x00000000, 0x0000},
    {0xc0000000, 0x4000},
    {0xc0010000, 0x8000},
};
// MSRs per range. At two bits each a range fills 0x4000 bits, which is why the bases above are
// 0x4000 apart.
constexpr uint32_t MSR_MAP_RANGE_SIZE = 0x2000;

// Writes one full segment record at a physical address. The host-save area uses the same record
// layout as the VMCB, so the same function serves both.
void svm_write_segment(CPUState *cs, uint64_t addr, const X86SegmentCache &sc)
{
    x86_stw_phys(cs, addr + VMCB_SEG_SELECTOR, sc.selector);
    x86_stw_phys(cs, addr + VMCB_SEG_ATTRIB, svm_pack_attrib(sc.flags));
    x86_stl_phys(cs, addr + VMCB_SEG_LIMIT, sc.limit);
    x86_stq_phys(cs, addr + VMCB_SEG_BASE, sc.base);
}

// Fills a cache without touching the hidden flags, so a caller that loads one of the six segment
// registers has to go through svm_load_segment instead.
void svm_read_segment(CPUState *cs, uint64_t addr, X86SegmentCache *sc)
{
    sc->selector = x86_lduw_phys(cs, addr + VMCB_SEG_SELECTOR);
    sc->flags = svm_unpack_attrib(uint16_t(x86_lduw_phys(cs, addr + VMCB_SEG_ATTRIB)));
    sc->limit = x86_ldl_phys(cs, addr + VMCB_SEG_LIMIT);
    // The base field is 64 bits wide; this CPU's bases are 32.
    sc->base = uint32_t(x86_ldq_phys(cs, addr + VMCB_SEG_BASE));
}

void svm_load_segment(CPUX86State *env, uint64_t addr, int seg_reg)
{
    // Read into a local first: writing env->segs directly would skip the hidden-flag update (CPL
    // from SS, CODE32 from CS) that x86_set_segment performs.
    X86SegmentCache sc;
    svm_read_segment(x86_env_cpu(env), addr, &sc);
    x86_set_segment(env, seg_reg, sc.selector, sc.base, sc.limit, sc.flags);
}

// GDTR and IDTR use the segment record layout, but just its base and limit. The selector and
// attribute fields in memory are left as they were.
void svm_write_table(CPUState *cs, uint64_t addr, const X86SegmentCache &sc)
{
    x86_stq_phys(cs, addr + VMCB_SEG_BASE, sc.base);
    x86_stl_phys(cs, addr + VMCB_SEG_LIMIT, sc.limit);
}

// Leaves the selector and flags of the cache unchanged, the counterpart of svm_write_table.
void svm_read_table(CPUState *cs, uint64_t addr, X86SegmentCache *sc)
{
    sc->base = uint32_t(x86_ldq_phys(cs, addr + VMCB_SEG_BASE));
    sc->limit = x86_ldl_phys(cs, addr + VMCB_SEG_LIMIT);
}

// The segment registers that VMRUN and #VMEXIT switch, with their records.
struct SegmentRecord {
    // Index into env->segs (R_ES and so on).
    int seg;
    // Offset of the record from the start of a VMCB, and equally from the start of the host-save
    // area.
    uint64_t offset;
};
// FS, GS, TR and LDTR are not in the list: VMRUN and #VMEXIT leave them as they are, and a
// hypervisor moves them itself with VMLOAD and VMSAVE.
constexpr SegmentRecord switched_segments[] = {
    {R_ES, VMCB_SAVE_ES},
    {R_CS, VMCB_SAVE_CS},
    {R_SS, VMCB_SAVE_SS},
    {R_DS, VMCB_SAVE_DS},
};

// Gates the SVM log lines. Some of them read the VMCB just to build the message, so the test also
// spares those reads.
bool in_asm_logged()
{
    return zyva_log_mask_has(CPU_LOG_TB_IN_ASM);
}

// True when the MSR intercept exits for the access in param (0 read, 1
// write) to the MSR in ECX.
bool msr_access_intercepted(CPUX86State *env, uint64_t param)
{
    CPUState *cs = x86_env_cpu(env);
    const uint32_t ecx = env->regs[R_ECX];
    for (const MsrMapRange &r : msr_map_ranges) {
        // The unsigned subtraction checks both bounds at once: an ECX below the start of the range
        // wraps to a huge value and fails the comparison.
        if (ecx - r.first < MSR_MAP_RANGE_SIZE) {
            // The map's address is read from the VMCB at each check, unlike the intercept words,
            // which VMRUN copies into env.
            const uint64_t map = x86_ldq_phys(cs, env->vm_vmcb + VMCB_MSRPM_BASE);
            // Example: ECX 0xc0000080 is index 0x80 of the second range, so bit 2 * 0x80 + 0x4000
            // = 0x4100, in byte 0x820. A read tests bit 0 of that byte and a write bit 1.
            const uint32_t bit = 2 * (ecx - r.first) + r.base;
            const uint32_t byte = x86_ldub_phys(cs, map + bit / 8);
            // param is 0 or 1; anything else tests no bit of the byte.
            const uint64_t shift = (bit % 8) + param;
            // The bound comes first because shifting a 32-bit value by 32 or more is undefined.
            // For params 0 and 1 the shift is at most 7, since bit is even.
            return shift < 8 && (byte & (1u << shift)) != 0;
        }
    }
    // An MSR outside the map's ranges always exits.
    return true;
}

// Maps an exit code to its intercept bit. Codes come in families, each with its own mask in env,
// and the bit number is the code's distance from the start of its family. For example, type 0x14
// is a write of CR4 and tests bit 4 of intercept_cr_write. param matters for the MSR code alone.
bool intercepted(CPUX86State *env, uint32_t type, uint64_t param)
{
    if (type <= 0x08) {
        return env->intercept_cr_read & (1u << type);
    }
    if (type >= 0x10 && type <= 0x18) {
        return env->intercept_cr_write & (1u << (type - 0x10));
    }
    if (type >= 0x20 && type <= 0x27) {
        return env->intercept_dr_read & (1u << (type - 0x20));
    }
    if (type >= 0x30 && type <= 0x37) {
        return env->intercept_dr_write & (1u << (type - 0x30));
    }
    // One code per exception vector: a page fault, vector 14, arrives as SVM_EXIT_EXCP_BASE + 14
    // and tests bit 14.
    if (type >= SVM_EXIT_EXCP_BASE && type <= SVM_EXIT_EXCP_BASE + 0x1f) {
        return env->intercept_exceptions & (1u << (type - SVM_EXIT_EXCP_BASE));
    }
    // Has to come before the general range below, which would exit on the intercept bit alone and
    // ignore the permission map. Here the bit merely enables the lookup.
    if (type == SVM_EXIT_MSR) {
        return (env->intercept & (uint64_t(1) << SVM_INTERCEPT_MSR_PROT)) &&
               msr_access_intercepted(env, param);
    }
    if (type >= SVM_EXIT_INTR && type < SVM_EXIT_INTR + 64) {
        return env->intercept & (uint64_t(1) << (type - SVM_EXIT_INTR));
    }
    // No general intercept bit stands for other codes.
    return false;
}

// retaddr must be GETPC() evaluated in the helper that generated code called. Evaluated in here,
// it would give an address inside that helper, from which no guest instruction can be found.
ZYVA_NORETURN void raise_ud(CPUX86State *env, uintptr_t retaddr)
{
    x86_raise_exception_noerr_ra(env, X86_EXCP_UD, retaddr);
}

// Event injection of VMRUN, from the VMCB's EVENTINJ.
void inject_event(CPUX86State *env)
{
    CPUState *cs = x86_env_cpu(env);
    const uint32_t event_inj = x86_ldl_phys(cs, env->vm_vmcb + VMCB_EVENT_INJ);
    // Without the valid bit nothing is injected and the guest simply starts at the EIP that VMRUN
    // loaded.
    if (!(event_inj & SVM_EVTINJ_VALID)) {
        return;
    }
    const int vector = int(event_inj & SVM_EVTINJ_VEC_MASK);
    const int32_t error = int32_t(x86_ldl_phys(cs, env->vm_vmcb + VMCB_EVENT_INJ_ERR));
    const bool log = in_asm_logged();
    if (log) {
        zyva_log("Injecting(%#hx): ", uint16_t(event_inj & SVM_EVTINJ_VALID_ERR));
    }
    // The error-code-valid bit does not decide whether a code is pushed:
    // delivery pushes one by the vector.
    switch (event_inj & SVM_EVTINJ_TYPE_MASK) {
    // An external interrupt is delivered at once, inside VMRUN, while the types below leave their
    // event in exception_index for the execution loop. With is_hw set, no error code is pushed,
    // whatever the VMCB holds.
    case SVM_EVTINJ_TYPE_INTR:
        cs->exception_index = vector;
        env->pending_error_code = error;
        env->pending_is_soft_int = 0;
        env->pending_next_eip = target_ulong(-1);
        if (log) {
            zyva_log("INTR");
        }
        x86_do_interrupt_hw(env, vector, 1);
        if (log) {
            zyva_log(" %#x %#x\n", cs->exception_index, uint32_t(error));
        }
        // Delivered here: nothing is left for the execution loop, which
        // would otherwise deliver the vector a second time.
        cs->exception_index = -1;
        return;
    case SVM_EVTINJ_TYPE_NMI:
        // The vector field of EVENTINJ is ignored for this type.
        cs->exception_index = X86_EXCP_NMI;
        env->pending_error_code = error;
        env->pending_is_soft_int = 0;
        env->pending_next_eip = env->eip;
        if (log) {
            zyva_log("NMI");
        }
        // Does not return, so the case needs no break. The helper is abandoned here, which is why
        // helper_vmrun completes the guest state before it injects.
        cpu_loop_exit(cs);
    // Marked as not a software interrupt, so the DPL of the gate is not checked on delivery.
    case SVM_EVTINJ_TYPE_EXEPT:
        cs->exception_index = vector;
        env->pending_error_code = error;
        env->pending_is_soft_int = 0;
        env->pending_next_eip = target_ulong(-1);
        if (log) {
            zyva_log("EXEPT");
        }
        cpu_loop_exit(cs);
    case SVM_EVTINJ_TYPE_SOFT:
        cs->exception_index = vector;
        env->pending_error_code = error;
        env->pending_is_soft_int = 1;
        // A software interrupt pushes next_eip as its return address. env->eip already holds the
        // RIP from the VMCB, so the handler returns to exactly that address.
        env->pending_next_eip = env->eip;
        if (log) {
            zyva_log("SOFT");
        }
        cpu_loop_exit(cs);
    default:
        // Types 1, 5, 6 and 7 inject nothing.
        if (log) {
            zyva_log(" %#x %#x\n", cs->exception_index, uint32_t(error));
        }
        return;
    }
}

} // namespace

// Does nothing outside a guest. When the intercept is set it does not return, so a helper must
// call it before changing any state: the instruction then exits as if it had not begun.
void cpu_svm_check_intercept(CPUX86State *env, uint32_t type, uint64_t param, uintptr_t retaddr)
{
    if (!(env->hflags & X86_HFLAG_SVM_GUEST)) {
        return;
    }
    if (intercepted(env, type, param)) {
        cpu_svm_vmexit(env, type, param, retaddr);
    }
}

// Requests an exit but does not perform it: code and information are parked in exception_index and
// pending_error_code, and control goes back to the execution loop, where x86_cpu_do_interrupt
// carries out the switch. Never returns to its caller.
void cpu_svm_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1, uintptr_t retaddr)
{
    CPUState *cs = x86_env_cpu(env);
    // Must come first: it brings env->eip back to the instruction that exits, and both the log
    // line and the RIP later saved in the VMCB are taken from there.
    cpu_restore_state(cs, retaddr, true);
    if (in_asm_logged()) {
        zyva_log("vmexit(%08x, %016llx, %016llx, %08x)!\n", exit_code,
                 static_cast<unsigned long long>(exit_info_1),
                 static_cast<unsigned long long>(
                     x86_ldq_phys(cs, env->vm_vmcb + VMCB_EXIT_INFO_2)),
                 env->eip);
    }
    cs->exception_index = int32_t(X86_EXCP_VMEXIT + exit_code);
    env->pending_error_code = int32_t(uint32_t(exit_info_1));
    // A pending exception is dropped.
    env->old_exception = -1;
    cpu_loop_exit(cs);
}

// Performs the world switch in a fixed order: guest state into the VMCB, guest mode off, host
// state from the host-save area, then the exit record. The guest must be saved completely before
// the first host value is loaded, because both live in the same env fields.
void x86_svm_do_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1)
{
    CPUState *cs = x86_env_cpu(env);
    const uint64_t vmcb = env->vm_vmcb;
    const uint64_t hsave = env->vm_hsave;

    // The interrupt shadow belongs to the guest: it moves into the VMCB and is cleared here so
    // that the host does not resume with interrupts held off.
    if (env->hflags & X86_HFLAG_IRQ_SHADOW) {
        x86_stl_phys(cs, vmcb + VMCB_INT_STATE, 1);
        env->hflags &= ~X86_HFLAG_IRQ_SHADOW;
    } else {
        x86_stl_phys(cs, vmcb + VMCB_INT_STATE, 0);
    }

    // The guest into the VMCB.
    for (const SegmentRecord &r : switched_segments) {
        svm_write_segment(cs, vmcb + r.offset, env->segs[r.seg]);
    }
    svm_write_table(cs, vmcb + VMCB_SAVE_GDTR, env->gdt);
    svm_write_table(cs, vmcb + VMCB_SAVE_IDTR, env->idt);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_EFER, env->efer);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_CR0, env->cr[0]);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_CR2, env->cr[2]);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_CR3, env->cr[3]);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_CR4, env->cr[4]);
    // Read, modified and written back, so that the fields of the control word other than the
    // virtual TPR and the pending bit keep what the hypervisor put there.
    uint32_t int_ctl = x86_ldl_phys(cs, vmcb + VMCB_INT_CTL);
    int_ctl &= ~(V_TPR_MASK | V_IRQ_MASK);
    int_ctl |= env->v_tpr & V_TPR_MASK;
    // A request still set here was not taken by the guest. Keeping V_IRQ set makes the next VMRUN
    // of this VMCB raise it again. The test has to precede the cpu_reset_interrupt below, which
    // drops the request.
    if (cs->interrupt_request & CPU_INTERRUPT_VIRQ) {
        int_ctl |= V_IRQ_MASK;
    }
    x86_stl_phys(cs, vmcb + VMCB_INT_CTL, int_ctl);
    // The arithmetic flags and DF are held in lazy form, so the full value has to be computed:
    // env->eflags alone does not have them.
    x86_stq_phys(cs, vmcb + VMCB_SAVE_RFLAGS, x86_compute_eflags(env));
    x86_stq_phys(cs, vmcb + VMCB_SAVE_RIP, env->eip);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_RSP, env->regs[R_ESP]);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_RAX, env->regs[R_EAX]);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_DR7, env->dr[7]);
    x86_stq_phys(cs, vmcb + VMCB_SAVE_DR6, env->dr[6]);
    // Has to be stored before the host segments are loaded, because loading SS changes the CPL.
    x86_stb_phys(cs, vmcb + VMCB_SAVE_CPL, uint8_t(x86_cpl(env)));

    // Leave guest mode.
    env->hflags2 &= ~(X86_HFLAG2_HOST_IF | X86_HFLAG2_VIRTUAL_INTR);
    // With this flag clear, cpu_svm_check_intercept returns at once, so host instructions are no
    // longer tested against the guest's intercepts.
    env->hflags &= ~X86_HFLAG_SVM_GUEST;
    env->intercept = 0;
    env->intercept_exceptions = 0;
    cpu_reset_interrupt(cs, CPU_INTERRUPT_VIRQ);
    env->tsc_offset = 0;

    // The host from the host-save area.
    svm_read_table(cs, hsave + VMCB_SAVE_GDTR, &env->gdt);
    svm_read_table(cs, hsave + VMCB_SAVE_IDTR, &env->idt);
    // PE is forced on, so the host resumes in protected mode even if the saved CR0 has the bit
    // clear.
    cpu_x86_update_cr0(env, uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_CR0)) | X86_CR0_PE);
    cpu_x86_update_cr4(env, uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_CR4)));
    cpu_x86_update_cr3(env, uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_CR3)));
    x86_load_efer(env, x86_ldq_phys(cs, hsave + VMCB_SAVE_EFER));
    // Cleared first because the load below leaves VM out of its mask: VM then stays 0 and the host
    // never resumes in virtual-8086 mode, whatever the saved flags say.
    env->eflags = 0;
    x86_load_eflags(env, uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_RFLAGS)),
                    ~X86_EFLAGS_VM);
    for (const SegmentRecord &r : switched_segments) {
        svm_load_segment(env, hsave + r.offset, r.seg);
    }
    // The address after VMRUN, as helper_vmrun stored it. Of the general registers just ESP and
    // EAX are switched: the others still hold the guest's values when the host resumes.
    env->eip = uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_RIP));
    env->regs[R_ESP] = uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_RSP));
    env->regs[R_EAX] = uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_RAX));
    env->dr[6] = uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_DR6));
    env->dr[7] = uint32_t(x86_ldq_phys(cs, hsave + VMCB_SAVE_DR7));

    // The exit record; an injected event that was not delivered is
    // reported as the exit interrupt information.
    x86_stq_phys(cs, vmcb + VMCB_EXIT_CODE, exit_code);
    x86_stq_phys(cs, vmcb + VMCB_EXIT_INFO_1, exit_info_1);
    x86_stl_phys(cs, vmcb + VMCB_EXIT_INT_INFO, x86_ldl_phys(cs, vmcb + VMCB_EVENT_INJ));
    x86_stl_phys(cs, vmcb + VMCB_EXIT_INT_INFO_ERR, x86_ldl_phys(cs, vmcb + VMCB_EVENT_INJ_ERR));
    // Cleared after the copy above, so that running the same VMCB again does not inject this event
    // a second time unless the hypervisor writes a new one.
    x86_stl_phys(cs, vmcb + VMCB_EVENT_INJ, 0);

    // The host resumes with the global interrupt flag clear and has to execute STGI to set it.
    env->hflags2 &= ~X86_HFLAG2_GIF;
}

void helper_svm_check_intercept_param(CPUX86State *env, uint32_t type, uint64_t param)
{
    cpu_svm_check_intercept(env, type, param, GETPC());
}

// Tests the I/O permission map, one bit per port, and exits if any port of the access has its bit
// set. It calls cpu_svm_vmexit directly, since the intercept bit alone does not decide. param is
// the exit information without the port number, with the access size in bytes in bits 4 to 6.
void helper_svm_check_io(CPUX86State *env, uint32_t port, uint32_t param, uint32_t next_eip_addend)
{
    if (!(env->intercept & (uint64_t(1) << SVM_INTERCEPT_IOIO_PROT))) {
        return;
    }
    CPUState *cs = x86_env_cpu(env);
    const uint64_t map = x86_ldq_phys(cs, env->vm_vmcb + VMCB_IOPM_BASE);
    // One bit per byte accessed: sizes 1, 2 and 4 give masks 1, 3 and 0xf.
    const uint32_t mask = (1u << ((param >> 4) & 7)) - 1;
    port &= 0xffff;
    // Sixteen bits are read because an access can straddle two bytes of the map. A 4-byte access
    // at port 0x3f7 reads from byte 0x7e and tests 0xf << 7 = 0x780, bits 7 to 10. Port 0xffff
    // reads bytes 0x1fff and 0x2000.
    if (x86_lduw_phys(cs, map + port / 8) & (mask << (port & 7))) {
        // Stored before the exit because cpu_svm_vmexit does not return. It is the address of the
        // instruction after the I/O, which the hypervisor can use to skip it.
        x86_stq_phys(cs, env->vm_vmcb + VMCB_EXIT_INFO_2, uint32_t(env->eip + next_eip_addend));
        cpu_svm_vmexit(env, SVM_EXIT_IOIO, param | (port << 16), GETPC());
    }
}

// Saves the host, loads intercepts and guest state from the VMCB at EAX, then injects an event if
// one is requested. The order matters throughout, since host and guest share the env fields and
// the injection may not return.
void helper_vmrun(CPUX86State *env, int32_t aflag, int32_t next_eip_addend)
{
    CPUState *cs = x86_env_cpu(env);
    cpu_svm_check_intercept(env, SVM_EXIT_VMRUN, 0, GETPC());

    // Both address sizes take EAX: this CPU has no 64-bit mode.
    const uint64_t vmcb = env->regs[R_EAX];
    if (in_asm_logged()) {
        zyva_log("vmrun! %08x\n", uint32_t(vmcb));
    }
    // Kept for the whole run of the guest: the map lookups, the exit path and the event injection
    // find the VMCB through it.
    env->vm_vmcb = vmcb;

    // The host into the host-save area.
    const uint64_t hsave = env->vm_hsave;
    svm_write_table(cs, hsave + VMCB_SAVE_GDTR, env->gdt);
    svm_write_table(cs, hsave + VMCB_SAVE_IDTR, env->idt);
    x86_stq_phys(cs, hsave + VMCB_SAVE_CR0, env->cr[0]);
    x86_stq_phys(cs, hsave + VMCB_SAVE_CR2, env->cr[2]);
    x86_stq_phys(cs, hsave + VMCB_SAVE_CR3, env->cr[3]);
    x86_stq_phys(cs, hsave + VMCB_SAVE_CR4, env->cr[4]);
    x86_stq_phys(cs, hsave + VMCB_SAVE_DR6, env->dr[6]);
    x86_stq_phys(cs, hsave + VMCB_SAVE_DR7, env->dr[7]);
    x86_stq_phys(cs, hsave + VMCB_SAVE_EFER, env->efer);
    x86_stq_phys(cs, hsave + VMCB_SAVE_RFLAGS, x86_compute_eflags(env));
    for (const SegmentRecord &r : switched_segments) {
        svm_write_segment(cs, hsave + r.offset, env->segs[r.seg]);
    }
    // Points past VMRUN, so that after #VMEXIT the host continues with the next instruction rather
    // than entering the guest again.
    x86_stq_phys(cs, hsave + VMCB_SAVE_RIP, uint32_t(env->eip + uint32_t(next_eip_addend)));
    x86_stq_phys(cs, hsave + VMCB_SAVE_RSP, env->regs[R_ESP]);
    x86_stq_phys(cs, hsave + VMCB_SAVE_RAX, env->regs[R_EAX]);

    // The intercepts of the guest.
    env->intercept = x86_ldq_phys(cs, vmcb + VMCB_INTERCEPT);
    env->intercept_cr_read = uint16_t(x86_lduw_phys(cs, vmcb + VMCB_INTERCEPT_CR_READ));
    env->intercept_cr_write = uint16_t(x86_lduw_phys(cs, vmcb + VMCB_INTERCEPT_CR_WRITE));
    env->intercept_dr_read = uint16_t(x86_lduw_phys(cs, vmcb + VMCB_INTERCEPT_DR_READ));
    env->intercept_dr_write = uint16_t(x86_lduw_phys(cs, vmcb + VMCB_INTERCEPT_DR_WRITE));
    env->intercept_exceptions = x86_ldl_phys(cs, vmcb + VMCB_INTERCEPT_EXCEPTIONS);
    env->hflags |= X86_HFLAG_SVM_GUEST;
    env->tsc_offset = x86_ldq_phys(cs, vmcb + VMCB_TSC_OFFSET);

    // The guest.
    svm_read_table(cs, vmcb + VMCB_SAVE_GDTR, &env->gdt);
    svm_read_table(cs, vmcb + VMCB_SAVE_IDTR, &env->idt);
    // Starts at 0 so that an exit which does not set it, unlike an I/O exit, does not show a value
    // from an earlier run.
    x86_stq_phys(cs, vmcb + VMCB_EXIT_INFO_2, 0);
    cpu_x86_update_cr0(env, uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_CR0)));
    cpu_x86_update_cr4(env, uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_CR4)));
    cpu_x86_update_cr3(env, uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_CR3)));
    env->cr[2] = uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_CR2));

    const uint32_t int_ctl = x86_ldl_phys(cs, vmcb + VMCB_INT_CTL);
    env->hflags2 &= ~(X86_HFLAG2_HOST_IF | X86_HFLAG2_VIRTUAL_INTR);
    if (int_ctl & V_INTR_MASKING_MASK) {
        env->v_tpr = uint8_t(int_ctl & V_TPR_MASK);
        env->hflags2 |= X86_HFLAG2_VIRTUAL_INTR;
        // env->eflags still holds the host's flags here, and it is the host's IF that must be
        // recorded. Moved below the RFLAGS load, this would pick up the guest's.
        if (env->eflags & X86_EFLAGS_IF) {
            env->hflags2 |= X86_HFLAG2_HOST_IF;
        }
    }

    x86_load_efer(env, x86_ldq_phys(cs, vmcb + VMCB_SAVE_EFER));
    // Unlike on #VMEXIT, the mask below covers VM as well, so a guest can start in virtual-8086
    // mode.
    env->eflags = 0;
    x86_load_eflags(env, uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_RFLAGS)), ~0u);

    for (const SegmentRecord &r : switched_segments) {
        svm_load_segment(env, vmcb + r.offset, r.seg);
    }
    env->eip = uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_RIP));
    env->regs[R_ESP] = uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_RSP));
    // The remaining general registers are not in the VMCB and pass from host to guest unchanged,
    // so the hypervisor loads them before VMRUN.
    env->regs[R_EAX] = uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_RAX));
    env->dr[7] = uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_DR7));
    env->dr[6] = uint32_t(x86_ldq_phys(cs, vmcb + VMCB_SAVE_DR6));

    // Flush-all is the only TLB control honoured; without ASIDs the other
    // requests have nothing to act on.
    if (x86_ldub_phys(cs, vmcb + VMCB_TLB_CTL) == 1) {
        tlb_flush(cs);
    }

    env->hflags2 |= X86_HFLAG2_GIF;
    // Raised before the injection, because inject_event may leave through cpu_loop_exit and
    // nothing after it would run.
    if (int_ctl & V_IRQ_MASK) {
        cpu_interrupt(cs, CPU_INTERRUPT_VIRQ);
    }

    inject_event(env);
}

// In a guest whose hypervisor intercepts VMMCALL the first call does not return. Otherwise the
// instruction is an invalid opcode.
void helper_vmmcall(CPUX86State *env)
{
    cpu_svm_check_intercept(env, SVM_EXIT_VMMCALL, 0, GETPC());
    raise_ud(env, GETPC());
}

// Loads the state that VMRUN does not switch, from the VMCB whose physical address is in EAX. That
// need not be the one in env->vm_vmcb, which stays unchanged.
void helper_vmload(CPUX86State *env, int32_t aflag)
{
    CPUState *cs = x86_env_cpu(env);
    cpu_svm_check_intercept(env, SVM_EXIT_VMLOAD, 0, GETPC());
    const uint64_t addr = env->regs[R_EAX];
    if (in_asm_logged()) {
        zyva_log("vmload! %08x\nFS: %016llx | %08x\n", uint32_t(addr),
                 static_cast<unsigned long long>(
                     x86_ldq_phys(cs, addr + VMCB_SAVE_FS + VMCB_SEG_BASE)),
                 env->segs[R_FS].base);
    }
    svm_load_segment(env, addr + VMCB_SAVE_FS, R_FS);
    svm_load_segment(env, addr + VMCB_SAVE_GS, R_GS);
    // TR and LDTR are read straight into env: they are not among env->segs and no hidden flags
    // depend on them.
    svm_read_segment(cs, addr + VMCB_SAVE_TR, &env->tr);
    svm_read_segment(cs, addr + VMCB_SAVE_LDTR, &env->ldt);
    env->star = uint32_t(x86_ldq_phys(cs, addr + VMCB_SAVE_STAR));
    env->sysenter_cs = uint32_t(x86_ldq_phys(cs, addr + VMCB_SAVE_SYSENTER_CS));
    env->sysenter_esp = uint32_t(x86_ldq_phys(cs, addr + VMCB_SAVE_SYSENTER_ESP));
    env->sysenter_eip = uint32_t(x86_ldq_phys(cs, addr + VMCB_SAVE_SYSENTER_EIP));
}

// The inverse of helper_vmload, over the same fields. It writes memory at the address in EAX and
// leaves the CPU state as it is.
void helper_vmsave(CPUX86State *env, int32_t aflag)
{
    CPUState *cs = x86_env_cpu(env);
    cpu_svm_check_intercept(env, SVM_EXIT_VMSAVE, 0, GETPC());
    const uint64_t addr = env->regs[R_EAX];
    if (in_asm_logged()) {
        zyva_log("vmsave! %08x\nFS: %016llx | %08x\n", uint32_t(addr),
                 static_cast<unsigned long long>(
                     x86_ldq_phys(cs, addr + VMCB_SAVE_FS + VMCB_SEG_BASE)),
                 env->segs[R_FS].base);
    }
    svm_write_segment(cs, addr + VMCB_SAVE_FS, env->segs[R_FS]);
    svm_write_segment(cs, addr + VMCB_SAVE_GS, env->segs[R_GS]);
    svm_write_segment(cs, addr + VMCB_SAVE_TR, env->tr);
    svm_write_segment(cs, addr + VMCB_SAVE_LDTR, env->ldt);
    x86_stq_phys(cs, addr + VMCB_SAVE_STAR, uint32_t(env->star));
    x86_stq_phys(cs, addr + VMCB_SAVE_SYSENTER_CS, env->sysenter_cs);
    x86_stq_phys(cs, addr + VMCB_SAVE_SYSENTER_ESP, env->sysenter_esp);
    x86_stq_phys(cs, addr + VMCB_SAVE_SYSENTER_EIP, env->sysenter_eip);
}

// Sets the flag that #VMEXIT and CLGI clear. VMRUN sets it too, on entry to the guest.
void helper_stgi(CPUX86State *env)
{
    cpu_svm_check_intercept(env, SVM_EXIT_STGI, 0, GETPC());
    env->hflags2 |= X86_HFLAG2_GIF;
}

void helper_clgi(CPUX86State *env)
{
    cpu_svm_check_intercept(env, SVM_EXIT_CLGI, 0, GETPC());
    env->hflags2 &= ~X86_HFLAG2_GIF;
}

void helper_skinit(CPUX86State *env)
{
    cpu_svm_check_intercept(env, SVM_EXIT_SKINIT, 0, GETPC());
    // Secure init is not provided.
    raise_ud(env, GETPC());
}

void helper_invlpga(CPUX86State *env, int32_t aflag)
{
    cpu_svm_check_intercept(env, SVM_EXIT_INVLPGA, 0, GETPC());
    // The ASID in ECX has no meaning without ASIDs: the page goes for all.
    tlb_flush_page(x86_env_cpu(env), env->regs[R_EAX]);
}
