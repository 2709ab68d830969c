// The x86 vCPU's saved state: the "cpu" description with its nested
// records and subsections, and the hooks that convert the x87 state
// between its in-memory form and the saved one and repair the state after
// a load.
#include "util/osdep.h"

#include <algorithm>
#include <span>

#include "exec/cputlb.h"
#include "hw/boards.h"
#include "hw/i386/pc.h"
#include "migration/vmstate.h"
#include "sysemu/tcg.h"
#include "target/i386/cpu-object.h"
#include "target/i386/fpu-control.h"
#include "util/error-report.h"

namespace {

// A uint64 member of a record under the name the stream carries.
#define X86_VMSTATE_U64(name_, state_, member_)                                                    \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = (name_), .offset = offsetof(state_, member_), .size = sizeof(uint64_t),            \
        .info = &vmstate_info_uint64, .flags = VMS_SINGLE,                                         \
    }

// ---- Nested records ----

const VMStateField vmstate_segment_fields[] = {
    VMSTATE_UINT32(selector, X86SegmentCache),
    VMSTATE_UINT32(base, X86SegmentCache),
    VMSTATE_UINT32(limit, X86SegmentCache),
    VMSTATE_UINT32(flags, X86SegmentCache),
    VMSTATE_END_OF_LIST(),
};

// One layout serves the six segment registers as well as LDT, TR, GDT and IDT in the main field
// list, so a change here alters ten records on the stream at once. Each is four 32-bit words in
// the order listed: selector, base, limit, flags.
const VMStateDescription vmstate_segment = {
    .name = "segment",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_segment_fields,
};

// A VectorRegister is never sent whole. Its eight quadwords are cut into three records over the
// same storage: q[0] and q[1] here, q[2] and q[3] in the ymmh record, q[4] to q[7] in the zmmh
// record. Each slice can then be versioned or left out without moving the others.
const VMStateField vmstate_xmm_reg_fields[] = {
    X86_VMSTATE_U64("_q_ZMMReg[0]", VectorRegister, q[0]),
    X86_VMSTATE_U64("_q_ZMMReg[1]", VectorRegister, q[1]),
    VMSTATE_END_OF_LIST(),
};

// Used for the XMM slice in every version of the main section that can still be loaded.
const VMStateDescription vmstate_xmm_reg = {
    .name = "xmm_reg",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_xmm_reg_fields,
};

// Bits 128 to 255 of the register. The main list reads this slice only from version 12 on, so it
// has to stay apart from the XMM record that version 11 streams also carry.
const VMStateField vmstate_ymmh_reg_fields[] = {
    X86_VMSTATE_U64("_q_ZMMReg[2]", VectorRegister, q[2]),
    X86_VMSTATE_U64("_q_ZMMReg[3]", VectorRegister, q[3]),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ymmh_reg = {
    .name = "ymmh_reg",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ymmh_reg_fields,
};

// The upper 256 bits, sent only inside the AVX-512 subsection. avx512_needed tests these same four
// quadwords, so the two must keep agreeing on which part of the register they cover.
const VMStateField vmstate_zmmh_reg_fields[] = {
    X86_VMSTATE_U64("_q_ZMMReg[4]", VectorRegister, q[4]),
    X86_VMSTATE_U64("_q_ZMMReg[5]", VectorRegister, q[5]),
    X86_VMSTATE_U64("_q_ZMMReg[6]", VectorRegister, q[6]),
    X86_VMSTATE_U64("_q_ZMMReg[7]", VectorRegister, q[7]),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_zmmh_reg = {
    .name = "zmmh_reg",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_zmmh_reg_fields,
};

// Base and mask go out as a pair per variable range, so the array is interleaved on the stream:
// base 0, mask 0, base 1, mask 1 and so on.
const VMStateField vmstate_mtrr_var_fields[] = {
    VMSTATE_UINT64(base, X86MtrrVar),
    VMSTATE_UINT64(mask, X86MtrrVar),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_mtrr_var = {
    .name = "mtrr_var",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_mtrr_var_fields,
};

// Lower bound first, then upper bound. mpx_needed looks at both, since either one being nonzero is
// enough to require the record.
const VMStateField vmstate_bnd_regs_fields[] = {
    VMSTATE_UINT64(lb, X86BoundRegister),
    VMSTATE_UINT64(ub, X86BoundRegister),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_bnd_regs = {
    .name = "bnd_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_bnd_regs_fields,
};

// One x87 register on the stream: its 64-bit significand (an MMX value
// when it holds one), then its 16-bit sign and exponent.
struct X86FpregTmp {
    // VMSTATE_WITH_TMP allocates this temporary and stores the address of the real register here
    // before running the hooks. The macro relies on the pointer being the first member and having
    // this name. It is borrowed, and is absent from the field list, so no host address reaches the
    // stream.
    FpuRegister *parent;
    // Together the two values make up the 80-bit register: 64 bits here and 16 in tmp_exp. They
    // are valid only between a hook and the field transfer next to it.
    uint64_t tmp_mant;
    uint16_t tmp_exp;
};

// Runs before the temporary's fields are written, filling them from the register behind parent.
// Without it the stream would carry whatever the temporary happened to hold.
int fpreg_pre_save(void *opaque)
{
    X86FpregTmp *tmp = static_cast<X86FpregTmp *>(opaque);
    tmp->tmp_mant = tmp->parent->d.significand;
    tmp->tmp_exp = tmp->parent->d.sign_exponent;
    return 0;
}

// The mirror of fpreg_pre_save: it runs once both temporaries have been read and stores them in
// the register. The bits are copied unchanged, so NaNs, denormals and MMX contents survive a round
// trip exactly.
int fpreg_post_load(void *opaque, int version)
{
    X86FpregTmp *tmp = static_cast<X86FpregTmp *>(opaque);
    tmp->parent->d.significand = tmp->tmp_mant;
    tmp->parent->d.sign_exponent = tmp->tmp_exp;
    return 0;
}

const VMStateField vmstate_fpreg_tmp_fields[] = {
    VMSTATE_UINT64(tmp_mant, X86FpregTmp),
    VMSTATE_UINT16(tmp_exp, X86FpregTmp),
    VMSTATE_END_OF_LIST(),
};

// Describes the temporary, not the register, so both hooks receive an X86FpregTmp pointer. Passing
// an FpuRegister to them directly would misread memory.
const VMStateDescription vmstate_fpreg_tmp = {
    .name = "fpreg_tmp",
    .pre_load = nullptr,
    .post_load = fpreg_post_load,
    .pre_save = fpreg_pre_save,
    .fields = vmstate_fpreg_tmp_fields,
};

// The single entry bridges the two types: the outer record is handed an FpuRegister, and the macro
// switches to the temporary for the actual transfer.
const VMStateField vmstate_fpreg_fields[] = {
    VMSTATE_WITH_TMP(FpuRegister, X86FpregTmp, vmstate_fpreg_tmp),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_fpreg = {
    .name = "fpreg",
    .fields = vmstate_fpreg_fields,
};

// ---- The hooks ----

X86CPU *cpu_of(void *opaque)
{
    return static_cast<X86CPU *>(opaque);
}

// Real-mode segments are saved with DPL 0, whatever a guest left in the
// caches.
void repair_real_mode_dpl(CPUX86State *env)
{
    // The shift binds tighter than the mask, so this reads the two DPL bits of CS. CS alone
    // decides, but all six segments are then cleared together. With CR0.PE set nothing is touched,
    // because DPL is then meaningful. A second call finds CS already at 0 and does nothing.
    if (!(env->cr[0] & X86_CR0_PE) && (env->segs[R_CS].flags >> X86_DESC_DPL_SHIFT & 3) != 0) {
        for (int seg : {R_CS, R_DS, R_ES, R_FS, R_GS, R_SS}) {
            env->segs[seg].flags &= ~X86_DESC_DPL_MASK;
        }
    }
}

// Runs before the main fields are written and fills the *_vmstate members, which exist only to be
// transferred. The segment repair, by contrast, changes the live env, so a guest that keeps
// running after a save sees it too.
int x86_cpu_pre_save(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    // In memory the x87 stack top lives apart from the status word; on the stream it sits in bits
    // 11 to 13, as in the hardware register. With fptop 5 and fpus 0x0041 the result is 0x2800 |
    // 0x0041 = 0x2841. Clearing 0x3800 first keeps stale top bits from mixing in.
    env->fpus_vmstate = uint16_t((env->fpus & ~0x3800) | ((env->fptop & 7) << 11));
    // The loop below only ORs bits in, so leftovers from an earlier save or load must be cleared
    // here.
    env->fptag_vmstate = 0;
    for (int i = 0; i < 8; i++) {
        // The sense is inverted: a stream bit is 1 where the in-memory tag is 0. If only fptags[0]
        // is 0 and the other seven are 1, the byte becomes 0x01.
        env->fptag_vmstate |= uint16_t((!env->fptags[i]) << i);
    }
    // Zero marks the register layout written by the fpreg record. The load hook refuses any other
    // value.
    env->fpregs_format_vmstate = 0;
    repair_real_mode_dpl(env);
    return 0;
}

// Runs after the fields and subsections have been read into env. The checks come first, so a
// refused state returns -EINVAL before any conversion is done, though the raw values are already
// in place. After them the order matters: segments before the privilege level, old breakpoints out
// before new ones go in, and the TLB flush last.
int x86_cpu_post_load(void *opaque, int version_id)
{
    X86CPU *cpu = cpu_of(opaque);
    CPUState *cs = CPU(cpu);
    CPUX86State *env = &cpu->env;

    // Zero on either side means unknown or not requested and disables the check. When both are set
    // they must match exactly: 2600000 against 2600001 is refused. A stream without the TSC
    // frequency subsection leaves env->tsc_khz as it was before the load.
    if (env->tsc_khz && env->configured_tsc_khz && env->tsc_khz != env->configured_tsc_khz) {
        error_report("Mismatch between user-specified TSC frequency and migrated TSC frequency");
        return -EINVAL;
    }
    if (env->fpregs_format_vmstate) {
        error_report("Unsupported old non-softfloat CPU state");
        return -EINVAL;
    }
    // mce_banks holds four registers for each of MCE_BANKS_DEF banks: a
    // capability naming more would send machine-check accesses past it.
    unsigned banks = unsigned(env->mcg_cap & 0xff);
    // The low byte of mcg_cap can name up to 255 banks, so the limit has to be checked before
    // anything indexes by it. A count equal to the limit is accepted.
    if (banks > MCE_BANKS_WORDS / 4) {
        error_report("Unsupported machine-check capability: %u banks, at most %d", banks,
                     MCE_BANKS_WORDS / 4);
        return -EINVAL;
    }

    // Must precede the hflags update, which takes the privilege level from SS. A real-mode state
    // arriving with DPL 3 in CS and SS would otherwise leave the CPU at CPL 3.
    repair_real_mode_dpl(env);
    // The CPL bits that came with hflags are discarded and rebuilt from the DPL of SS, so the two
    // cannot disagree after a load. The other flag bits are kept as received.
    env->hflags =
        (env->hflags & ~X86_HFLAG_CPL) | ((env->segs[R_SS].flags >> X86_DESC_DPL_SHIFT) & 3);

    // Undoes the packing of the save hook: 0x2841 gives a top of (0x2841 >> 11) & 7 = 5 and a
    // status word of 0x0041.
    env->fptop = (env->fpus_vmstate >> 11) & 7;
    env->fpus = uint16_t(env->fpus_vmstate & ~0x3800);
    // Flips the stream's sense back to the in-memory one: 0x01 becomes 0xfe, so fptags[0] is 0 and
    // the rest are 1. The flip is done in place, so running it twice on one loaded value would
    // invert the tags; a later save rebuilds the member from scratch.
    env->fptag_vmstate ^= 0xff;
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = (env->fptag_vmstate >> i) & 1;
    }

    // The load wrote fpuc, mxcsr and the debug registers straight into env, bypassing the code
    // that normally acts on such writes. Under TCG the state derived from them lives in this
    // process and has to be rebuilt.
    if (tcg_enabled()) {
        cpu_x86_apply_fpu_control(env);
        cpu_x86_apply_mxcsr(env);
        // Drops what the debug registers held before the load had armed. The BP_CPU_OWNED filter
        // leaves breakpoints with other owners, such as a debugger's, in place.
        cpu_breakpoint_remove_all(cs, BP_CPU_OWNED);
        cpu_watchpoint_remove_all(cs, BP_CPU_OWNED);
        // The installer arms what the new value enables beyond the old
        // one: present it with nothing enabled.
        uint32_t dr7 = env->dr[7];
        // The low eight bits are the local and global enables of the four breakpoints. With a
        // loaded value of 0x403 the old value becomes 0x400, so the installer sees breakpoint 0
        // being enabled. Left at 0x403, old and new would be equal and nothing would be armed.
        env->dr[7] = dr7 & ~0xffu;
        cpu_x86_install_dr7(env, dr7);
    }
    // Cached translations belong to the previous CR0, CR3, CR4 and A20 mask. This stands outside
    // the TCG branch, so it runs for every accelerator.
    tlb_flush(cs);
    return 0;
}

// ---- Subsections ----

bool any_nonzero(std::span<const uint64_t> values)
{
    // An empty span yields false, and the scan stops at the first nonzero value. Fixed-size arrays
    // convert to the span implicitly, so callers pass no length.
    return std::any_of(values.begin(), values.end(), [](uint64_t v) { return v != 0; });
}

// The pattern for the predicates below: a subsection is written only when its state differs from
// the idle value. This keeps the stream loadable by a destination that does not know the
// subsection, as long as the guest never used the feature. A skipped subsection leaves the
// destination's field unchanged.
bool async_pf_msr_needed(void *opaque)
{
    return cpu_of(opaque)->env.async_pf_en_msr != 0;
}

bool pv_eoi_msr_needed(void *opaque)
{
    return cpu_of(opaque)->env.pv_eoi_en_msr != 0;
}

bool steal_time_msr_needed(void *opaque)
{
    return cpu_of(opaque)->env.steal_time_msr != 0;
}

// The last opcode, instruction pointer and data pointer travel together, so any one being nonzero
// sends all three.
bool fpop_ip_dp_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    return env->fpop != 0 || env->fpip != 0 || env->fpdp != 0;
}

bool tsc_adjust_needed(void *opaque)
{
    return cpu_of(opaque)->env.tsc_adjust != 0;
}

bool tscdeadline_needed(void *opaque)
{
    return cpu_of(opaque)->env.tsc_deadline != 0;
}

// The idle value here is the default constant rather than zero. A guest that cleared the register
// to 0 therefore still gets it saved; a test against zero would lose that write.
bool misc_enable_needed(void *opaque)
{
    return cpu_of(opaque)->env.msr_ia32_misc_enable != MSR_IA32_MISC_ENABLE_DEFAULT;
}

bool feature_control_needed(void *opaque)
{
    return cpu_of(opaque)->env.msr_ia32_feature_control != 0;
}

// One nonzero control, status, counter or event selector sends the whole group, so counters are
// restored along with the controls that govern them. A counter holding a value while everything is
// disabled also counts.
bool pmu_enable_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    return env->msr_fixed_ctr_ctrl || env->msr_global_ctrl || env->msr_global_status ||
           env->msr_global_ovf_ctrl || any_nonzero(env->msr_fixed_counters) ||
           any_nonzero(env->msr_gp_counters) || any_nonzero(env->msr_gp_evtsel);
}

// Bounds left in a register are enough to require the subsection, even when the configuration and
// status values are all zero.
bool mpx_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    for (const X86BoundRegister &b : env->bnd_regs) {
        if (b.lb || b.ub) {
            return true;
        }
    }
    return env->bndcs_regs.cfgu || env->bndcs_regs.sts || env->msr_bndcfgs;
}

// The guest OS id alone triggers the save, so a guest that has identified itself but not yet set
// up the hypercall value is covered.
bool hyperv_hypercall_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    return env->msr_hv_hypercall || env->msr_hv_guest_os_id;
}

bool hyperv_vapic_needed(void *opaque)
{
    return cpu_of(opaque)->env.msr_hv_vapic != 0;
}

bool hyperv_time_needed(void *opaque)
{
    return cpu_of(opaque)->env.msr_hv_tsc != 0;
}

bool hyperv_crash_needed(void *opaque)
{
    return any_nonzero(cpu_of(opaque)->env.msr_hv_crash_params);
}

// Both conditions are needed: a nonzero value is left out when the CPU was configured without
// hv_runtime.
bool hyperv_runtime_needed(void *opaque)
{
    X86CPU *cpu = cpu_of(opaque);
    return cpu->hv_runtime && cpu->env.msr_hv_runtime != 0;
}

bool hyperv_synic_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    return env->msr_hv_synic_control || env->msr_hv_synic_evt_page || env->msr_hv_synic_msg_page ||
           any_nonzero(env->msr_hv_synic_sint);
}

// Timers count as used if any has a configuration or a count, so a programmed count with a zero
// configuration is kept.
bool hyperv_stimer_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    return any_nonzero(env->msr_hv_stimer_config) || any_nonzero(env->msr_hv_stimer_count);
}

// Looks only at what the main section cannot carry: the opmasks and q[4] to q[7]. A guest that
// fills only q[0] to q[3] answers false here, since those quadwords travel in the main list.
bool avx512_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    if (any_nonzero(env->opmask_regs)) {
        return true;
    }
    for (const VectorRegister &x : env->xmm_regs) {
        if (x.q[4] || x.q[5] || x.q[6] || x.q[7]) {
            return true;
        }
    }
    return false;
}

bool xss_needed(void *opaque)
{
    return cpu_of(opaque)->env.xss != 0;
}

// Only a PC machine whose class says so saves the TSC frequency; any other
// machine (the empty one, "none") answers no rather than failing a cast.
bool tsc_khz_needed(void *opaque)
{
    // The cheap test comes first, so the machine lookup happens only when there is a frequency to
    // save.
    if (cpu_of(opaque)->env.tsc_khz == 0) {
        return false;
    }
    Object *machine = zdev_get_machine();
    if (!machine) {
        return false;
    }
    // The dynamic cast returns null for a class that is not a PC machine, where the checked
    // PC_MACHINE_CLASS cast could abort. The short-circuit keeps that second cast for classes
    // already known to fit.
    ObjectClass *oc = object_class_dynamic_cast(object_get_class_of(machine), TYPE_PC_MACHINE);
    return oc && PC_MACHINE_CLASS(oc)->save_tsc_khz;
}

bool msr_smi_count_needed(void *opaque)
{
    return cpu_of(opaque)->env.msr_smi_count != 0;
}

bool spec_ctrl_needed(void *opaque)
{
    return cpu_of(opaque)->env.spec_ctrl != 0;
}

// As with the Hyper-V runtime, the value is sent only if the CPU was configured for the feature,
// here lmce.
bool mcg_ext_ctl_needed(void *opaque)
{
    X86CPU *cpu = cpu_of(opaque);
    return cpu->lmce && cpu->env.mcg_ext_ctl != 0;
}

bool intel_pt_needed(void *opaque)
{
    CPUX86State *env = &cpu_of(opaque)->env;
    return env->msr_rtit_ctrl || env->msr_rtit_status || env->msr_rtit_output_base ||
           env->msr_rtit_output_mask || env->msr_rtit_cr3_match || any_nonzero(env->msr_rtit_addrs);
}

// Defines two constants per use: a field array with its terminator appended, and the description
// pointing at it. The name must begin with "cpu/", since the loader recognises a subsection by its
// parent's name as prefix. Argument order is stream order, so rearranging or inserting fields
// breaks existing streams.
#define X86_SUBSECTION(var_, name_, needed_, ...)                                                  \
    const VMStateField var_##_fields[] = {__VA_ARGS__, VMSTATE_END_OF_LIST()};                     \
    const VMStateDescription var_ = {                                                              \
        .name = (name_),                                                                           \
        .version_id = 1,                                                                           \
        .minimum_version_id = 1,                                                                   \
        .needed = (needed_),                                                                       \
        .fields = var_##_fields,                                                                   \
    }

X86_SUBSECTION(vmstate_async_pf_msr, "cpu/async_pf_msr", async_pf_msr_needed,
               VMSTATE_UINT64(env.async_pf_en_msr, X86CPU));
// The quoted string is the identity on the stream, and here it differs from the variable's name.
// The variable can be renamed freely; the string cannot.
X86_SUBSECTION(vmstate_pv_eoi_msr, "cpu/async_pv_eoi_msr", pv_eoi_msr_needed,
               VMSTATE_UINT64(env.pv_eoi_en_msr, X86CPU));
X86_SUBSECTION(vmstate_steal_time_msr, "cpu/steal_time_msr", steal_time_msr_needed,
               VMSTATE_UINT64(env.steal_time_msr, X86CPU));
X86_SUBSECTION(vmstate_fpop_ip_dp, "cpu/fpop_ip_dp", fpop_ip_dp_needed,
               VMSTATE_UINT16(env.fpop, X86CPU), VMSTATE_UINT64(env.fpip, X86CPU),
               VMSTATE_UINT64(env.fpdp, X86CPU));
X86_SUBSECTION(vmstate_msr_tsc_adjust, "cpu/msr_tsc_adjust", tsc_adjust_needed,
               VMSTATE_UINT64(env.tsc_adjust, X86CPU));
X86_SUBSECTION(vmstate_msr_tscdeadline, "cpu/msr_tscdeadline", tscdeadline_needed,
               VMSTATE_UINT64(env.tsc_deadline, X86CPU));
X86_SUBSECTION(vmstate_msr_ia32_misc_enable, "cpu/msr_ia32_misc_enable", misc_enable_needed,
               VMSTATE_UINT64(env.msr_ia32_misc_enable, X86CPU));
X86_SUBSECTION(vmstate_msr_ia32_feature_control, "cpu/msr_ia32_feature_control",
               feature_control_needed, VMSTATE_UINT64(env.msr_ia32_feature_control, X86CPU));
// The arrays go out at full length whatever the guest uses, so changing MAX_FIXED_COUNTERS or
// MAX_GP_COUNTERS changes the size of this record.
X86_SUBSECTION(vmstate_msr_architectural_pmu, "cpu/msr_architectural_pmu", pmu_enable_needed,
               VMSTATE_UINT64(env.msr_fixed_ctr_ctrl, X86CPU),
               VMSTATE_UINT64(env.msr_global_ctrl, X86CPU),
               VMSTATE_UINT64(env.msr_global_status, X86CPU),
               VMSTATE_UINT64(env.msr_global_ovf_ctrl, X86CPU),
               VMSTATE_UINT64_ARRAY(env.msr_fixed_counters, X86CPU, MAX_FIXED_COUNTERS),
               VMSTATE_UINT64_ARRAY(env.msr_gp_counters, X86CPU, MAX_GP_COUNTERS),
               VMSTATE_UINT64_ARRAY(env.msr_gp_evtsel, X86CPU, MAX_GP_COUNTERS));
X86_SUBSECTION(vmstate_mpx, "cpu/mpx", mpx_needed,
               VMSTATE_STRUCT_ARRAY(env.bnd_regs, X86CPU, 4, 1, vmstate_bnd_regs, X86BoundRegister),
               VMSTATE_UINT64(env.bndcs_regs.cfgu, X86CPU),
               VMSTATE_UINT64(env.bndcs_regs.sts, X86CPU), VMSTATE_UINT64(env.msr_bndcfgs, X86CPU));
X86_SUBSECTION(vmstate_msr_hyperv_hypercall, "cpu/msr_hyperv_hypercall", hyperv_hypercall_needed,
               VMSTATE_UINT64(env.msr_hv_guest_os_id, X86CPU),
               VMSTATE_UINT64(env.msr_hv_hypercall, X86CPU));
X86_SUBSECTION(vmstate_msr_hyperv_vapic, "cpu/msr_hyperv_vapic", hyperv_vapic_needed,
               VMSTATE_UINT64(env.msr_hv_vapic, X86CPU));
X86_SUBSECTION(vmstate_msr_hyperv_time, "cpu/msr_hyperv_time", hyperv_time_needed,
               VMSTATE_UINT64(env.msr_hv_tsc, X86CPU));
X86_SUBSECTION(vmstate_msr_hyperv_crash, "cpu/msr_hyperv_crash", hyperv_crash_needed,
               VMSTATE_UINT64_ARRAY(env.msr_hv_crash_params, X86CPU, HV_CRASH_PARAMS));
X86_SUBSECTION(vmstate_msr_hyperv_runtime, "cpu/msr_hyperv_runtime", hyperv_runtime_needed,
               VMSTATE_UINT64(env.msr_hv_runtime, X86CPU));
X86_SUBSECTION(vmstate_msr_hyperv_synic, "cpu/msr_hyperv_synic", hyperv_synic_needed,
               VMSTATE_UINT64(env.msr_hv_synic_control, X86CPU),
               VMSTATE_UINT64(env.msr_hv_synic_evt_page, X86CPU),
               VMSTATE_UINT64(env.msr_hv_synic_msg_page, X86CPU),
               VMSTATE_UINT64_ARRAY(env.msr_hv_synic_sint, X86CPU, HV_SINT_COUNT));
X86_SUBSECTION(vmstate_msr_hyperv_stimer, "cpu/msr_hyperv_stimer", hyperv_stimer_needed,
               VMSTATE_UINT64_ARRAY(env.msr_hv_stimer_config, X86CPU, HV_STIMER_COUNT),
               VMSTATE_UINT64_ARRAY(env.msr_hv_stimer_count, X86CPU, HV_STIMER_COUNT));
// The eight opmasks come first, then the top slice of each of the eight registers. The slice
// writes to the same env.xmm_regs elements as the main list without disturbing their lower
// quadwords.
X86_SUBSECTION(vmstate_avx512, "cpu/avx512", avx512_needed,
               VMSTATE_UINT64_ARRAY(env.opmask_regs, X86CPU, 8),
               VMSTATE_STRUCT_ARRAY(env.xmm_regs, X86CPU, 8, 0, vmstate_zmmh_reg, VectorRegister));
X86_SUBSECTION(vmstate_xss, "cpu/xss", xss_needed, VMSTATE_UINT64(env.xss, X86CPU));
// Signed, unlike its neighbours. When present, this value is what the load hook compares with the
// configured frequency.
X86_SUBSECTION(vmstate_tsc_khz, "cpu/tsc_khz", tsc_khz_needed, VMSTATE_INT64(env.tsc_khz, X86CPU));
X86_SUBSECTION(vmstate_msr_smi_count, "cpu/msr_smi_count", msr_smi_count_needed,
               VMSTATE_UINT64(env.msr_smi_count, X86CPU));
X86_SUBSECTION(vmstate_spec_ctrl, "cpu/spec_ctrl", spec_ctrl_needed,
               VMSTATE_UINT64(env.spec_ctrl, X86CPU));
X86_SUBSECTION(vmstate_mcg_ext_ctl, "cpu/mcg_ext_ctl", mcg_ext_ctl_needed,
               VMSTATE_UINT64(env.mcg_ext_ctl, X86CPU));
X86_SUBSECTION(vmstate_intel_pt, "cpu/intel_pt", intel_pt_needed,
               VMSTATE_UINT64(env.msr_rtit_ctrl, X86CPU),
               VMSTATE_UINT64(env.msr_rtit_status, X86CPU),
               VMSTATE_UINT64(env.msr_rtit_output_base, X86CPU),
               VMSTATE_UINT64(env.msr_rtit_output_mask, X86CPU),
               VMSTATE_UINT64(env.msr_rtit_cr3_match, X86CPU),
               VMSTATE_UINT64_ARRAY(env.msr_rtit_addrs, X86CPU, MAX_RTIT_ADDRS));

// The null entry ends the list. A subsection defined above but missing here would be neither saved
// nor accepted on load. Those whose predicate holds are written in this order, after the main
// fields.
const VMStateDescription *const x86_cpu_subsections[] = {
    &vmstate_async_pf_msr,
    &vmstate_pv_eoi_msr,
    &vmstate_steal_time_msr,
    &vmstate_fpop_ip_dp,
    &vmstate_msr_tsc_adjust,
    &vmstate_msr_tscdeadline,
    &vmstate_msr_ia32_misc_enable,
    &vmstate_msr_ia32_feature_control,
    &vmstate_msr_architectural_pmu,
    &vmstate_mpx,
    &vmstate_msr_hyperv_hypercall,
    &vmstate_msr_hyperv_vapic,
    &vmstate_msr_hyperv_time,
    &vmstate_msr_hyperv_crash,
    &vmstate_msr_hyperv_runtime,
    &vmstate_msr_hyperv_synic,
    &vmstate_msr_hyperv_stimer,
    &vmstate_avx512,
    &vmstate_xss,
    &vmstate_tsc_khz,
    &vmstate_msr_smi_count,
    &vmstate_spec_ctrl,
    &vmstate_mcg_ext_ctl,
    &vmstate_intel_pt,
    nullptr,
};

} // namespace

namespace {

// The stream has no per-field tags, so order and width are the format. Entries marked 12 (xcr0,
// xstate_bv and the YMM slice) are skipped for a version 11 stream and keep their earlier values;
// lower marks such as the 8 on mtrr_var are met by every accepted version. The *_vmstate entries
// carry the converted x87 state and mean nothing without the two hooks. CR1 is absent because the
// architecture reserves it.
const VMStateField vmstate_x86_cpu_fields[] = {
    VMSTATE_UINT32_ARRAY(env.regs, X86CPU, CPU_NB_REGS),
    VMSTATE_UINT32(env.eip, X86CPU),
    VMSTATE_UINT32(env.eflags, X86CPU),
    VMSTATE_UINT32(env.hflags, X86CPU),
    VMSTATE_UINT16(env.fpuc, X86CPU),
    VMSTATE_UINT16(env.fpus_vmstate, X86CPU),
    VMSTATE_UINT16(env.fptag_vmstate, X86CPU),
    VMSTATE_UINT16(env.fpregs_format_vmstate, X86CPU),
    VMSTATE_STRUCT_ARRAY(env.fpregs, X86CPU, 8, 0, vmstate_fpreg, FpuRegister),
    VMSTATE_STRUCT_ARRAY(env.segs, X86CPU, 6, 0, vmstate_segment, X86SegmentCache),
    VMSTATE_STRUCT(env.ldt, X86CPU, 0, vmstate_segment, X86SegmentCache),
    VMSTATE_STRUCT(env.tr, X86CPU, 0, vmstate_segment, X86SegmentCache),
    VMSTATE_STRUCT(env.gdt, X86CPU, 0, vmstate_segment, X86SegmentCache),
    VMSTATE_STRUCT(env.idt, X86CPU, 0, vmstate_segment, X86SegmentCache),
    VMSTATE_UINT32(env.sysenter_cs, X86CPU),
    VMSTATE_UINT32(env.sysenter_esp, X86CPU),
    VMSTATE_UINT32(env.sysenter_eip, X86CPU),
    VMSTATE_UINT32(env.cr[0], X86CPU),
    VMSTATE_UINT32(env.cr[2], X86CPU),
    VMSTATE_UINT32(env.cr[3], X86CPU),
    VMSTATE_UINT32(env.cr[4], X86CPU),
    VMSTATE_UINT32_ARRAY(env.dr, X86CPU, 8),
    VMSTATE_INT32(env.a20_mask, X86CPU),
    VMSTATE_UINT32(env.mxcsr, X86CPU),
    VMSTATE_STRUCT_ARRAY(env.xmm_regs, X86CPU, 8, 0, vmstate_xmm_reg, VectorRegister),
    VMSTATE_UINT32(env.smbase, X86CPU),
    VMSTATE_UINT64(env.pat, X86CPU),
    VMSTATE_UINT32(env.hflags2, X86CPU),
    VMSTATE_UINT64(env.vm_hsave, X86CPU),
    VMSTATE_UINT64(env.vm_vmcb, X86CPU),
    VMSTATE_UINT64(env.tsc_offset, X86CPU),
    VMSTATE_UINT64(env.intercept, X86CPU),
    VMSTATE_UINT16(env.intercept_cr_read, X86CPU),
    VMSTATE_UINT16(env.intercept_cr_write, X86CPU),
    VMSTATE_UINT16(env.intercept_dr_read, X86CPU),
    VMSTATE_UINT16(env.intercept_dr_write, X86CPU),
    VMSTATE_UINT32(env.intercept_exceptions, X86CPU),
    VMSTATE_UINT8(env.v_tpr, X86CPU),
    VMSTATE_UINT64_ARRAY(env.mtrr_fixed, X86CPU, MSR_MTRR_FIXED_COUNT),
    VMSTATE_UINT64(env.mtrr_deftype, X86CPU),
    VMSTATE_STRUCT_ARRAY(env.mtrr_var, X86CPU, MSR_MTRR_VAR_COUNT, 8, vmstate_mtrr_var, X86MtrrVar),
    VMSTATE_INT32(env.interrupt_injected, X86CPU),
    VMSTATE_UINT32(env.mp_state, X86CPU),
    VMSTATE_UINT64(env.tsc, X86CPU),
    VMSTATE_INT32(env.exception_injected, X86CPU),
    VMSTATE_UINT8(env.soft_interrupt, X86CPU),
    VMSTATE_UINT8(env.nmi_injected, X86CPU),
    VMSTATE_UINT8(env.nmi_pending, X86CPU),
    VMSTATE_UINT8(env.has_error_code, X86CPU),
    VMSTATE_UINT32(env.sipi_vector, X86CPU),
    VMSTATE_UINT64(env.mcg_cap, X86CPU),
    VMSTATE_UINT64(env.mcg_status, X86CPU),
    VMSTATE_UINT64(env.mcg_ctl, X86CPU),
    VMSTATE_UINT64_ARRAY(env.mce_banks, X86CPU, MCE_BANKS_WORDS),
    VMSTATE_UINT64(env.tsc_aux, X86CPU),
    VMSTATE_UINT64(env.system_time_msr, X86CPU),
    VMSTATE_UINT64(env.wall_clock_msr, X86CPU),
    VMSTATE_UINT64_V(env.xcr0, X86CPU, 12),
    VMSTATE_UINT64_V(env.xstate_bv, X86CPU, 12),
    VMSTATE_STRUCT_ARRAY(env.xmm_regs, X86CPU, 8, 12, vmstate_ymmh_reg, VectorRegister),
    VMSTATE_END_OF_LIST(),
};

} // namespace

// Saving runs the pre-save hook, then the fields, then the subsections whose predicate says yes;
// loading reads fields and subsections and then runs the post-load hook. Streams of version 11 and
// 12 are accepted and others refused. Optional state is better added as a subsection, which leaves
// both numbers alone.
const VMStateDescription vmstate_x86_cpu = {
    .name = "cpu",
    .version_id = 12,
    .minimum_version_id = 11,
    .post_load = x86_cpu_post_load,
    .pre_save = x86_cpu_pre_save,
    .fields = vmstate_x86_cpu_fields,
    .subsections = x86_cpu_subsections,
};
