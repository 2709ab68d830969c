// The architectural state of the emulated 32-bit x86 processor and the
// vCPU record that embeds it.
//
// CPUX86State (the target's CPUArchState) is what translated code reaches
// through its env pointer and what every run-time helper receives first.
// X86CPU starts with the generic CPUState, then env, then the CPU's
// configuration.  Both are standard-layout records: generated code and the
// execution loop address their fields by constant offsets.
//
// Every "target word" is an unsigned 32-bit value.  Fields that only a
// 64-bit (long mode) processor would use are kept so that saved states
// carry them, but never take effect.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "exec/cpu-defs.h"
#include "fpu/softfloat-types.h"
#include "hw/core/cpu.h"
#include "target/i386/cc-op.h"
#include "util/notify.h"

struct MemoryRegion;
struct Device;
// The device record under the name the CPU's peripheral calls use.
using DeviceState = Device;

using target_ulong = uint32_t;
using target_long = int32_t;

#define TYPE_X86_CPU "i386-cpu"
#define X86_CPU_TYPE_SUFFIX "-" TYPE_X86_CPU
#define X86_CPU_TYPE_NAME(name) (name X86_CPU_TYPE_SUFFIX)

// ---- Registers, segments, EFLAGS ----

inline constexpr int R_EAX = 0;
inline constexpr int R_ECX = 1;
inline constexpr int R_EDX = 2;
inline constexpr int R_EBX = 3;
inline constexpr int R_ESP = 4;
inline constexpr int R_EBP = 5;
inline constexpr int R_ESI = 6;
inline constexpr int R_EDI = 7;
inline constexpr int CPU_NB_REGS = 8;

inline constexpr int R_ES = 0;
inline constexpr int R_CS = 1;
inline constexpr int R_SS = 2;
inline constexpr int R_DS = 3;
inline constexpr int R_FS = 4;
inline constexpr int R_GS = 5;
inline constexpr int X86_NB_SEGS = 6;

inline constexpr uint32_t X86_EFLAGS_CF = 0x00000001;
inline constexpr uint32_t X86_EFLAGS_FIXED = 0x00000002; // bit 1 always reads 1
inline constexpr uint32_t X86_EFLAGS_PF = 0x00000004;
inline constexpr uint32_t X86_EFLAGS_AF = 0x00000010;
inline constexpr uint32_t X86_EFLAGS_ZF = 0x00000040;
inline constexpr uint32_t X86_EFLAGS_SF = 0x00000080;
inline constexpr uint32_t X86_EFLAGS_TF = 0x00000100;
inline constexpr uint32_t X86_EFLAGS_IF = 0x00000200;
inline constexpr uint32_t X86_EFLAGS_DF = 0x00000400;
inline constexpr uint32_t X86_EFLAGS_OF = 0x00000800;
inline constexpr uint32_t X86_EFLAGS_IOPL = 0x00003000;
inline constexpr int X86_EFLAGS_IOPL_SHIFT = 12;
inline constexpr uint32_t X86_EFLAGS_NT = 0x00004000;
inline constexpr uint32_t X86_EFLAGS_RF = 0x00010000;
inline constexpr uint32_t X86_EFLAGS_VM = 0x00020000;
inline constexpr uint32_t X86_EFLAGS_AC = 0x00040000;
inline constexpr uint32_t X86_EFLAGS_VIF = 0x00080000;
inline constexpr uint32_t X86_EFLAGS_VIP = 0x00100000;
inline constexpr uint32_t X86_EFLAGS_ID = 0x00200000;
// CF PF AF ZF SF OF: the flags kept lazily while translated code runs.
inline constexpr uint32_t X86_EFLAGS_ARITH = 0x000008d5;
// The arithmetic flags and DF: what eflags lacks between the execution
// loop's entry and exit hooks.
inline constexpr uint32_t X86_EFLAGS_LAZY = 0x00000cd5;

// ---- Hidden flags (hflags, hflags2) ----

inline constexpr uint32_t X86_HFLAG_CPL = 0x3;
inline constexpr uint32_t X86_HFLAG_IRQ_SHADOW = 0x8;
inline constexpr uint32_t X86_HFLAG_CODE32 = 0x10;
inline constexpr uint32_t X86_HFLAG_STACK32 = 0x20;
inline constexpr uint32_t X86_HFLAG_ADDSEG = 0x40;
inline constexpr uint32_t X86_HFLAG_PROTECTED = 0x80;
inline constexpr uint32_t X86_HFLAG_CR0_MP = 0x200;
inline constexpr uint32_t X86_HFLAG_CR0_EM = 0x400;
inline constexpr uint32_t X86_HFLAG_CR0_TS = 0x800;
inline constexpr uint32_t X86_HFLAG_LONG_MODE = 0x4000;
inline constexpr uint32_t X86_HFLAG_CODE64 = 0x8000;
inline constexpr uint32_t X86_HFLAG_SMM = 0x80000;
inline constexpr uint32_t X86_HFLAG_SVME = 0x100000;
inline constexpr uint32_t X86_HFLAG_SVM_GUEST = 0x200000;
inline constexpr uint32_t X86_HFLAG_OSFXSR = 0x400000;
inline constexpr uint32_t X86_HFLAG_SMAP = 0x800000;
inline constexpr uint32_t X86_HFLAG_IO_BREAKPOINT = 0x1000000;
inline constexpr uint32_t X86_HFLAG_MPX_ENABLED = 0x2000000;
inline constexpr uint32_t X86_HFLAG_MPX_IN_USE = 0x4000000;
// Shift counts of the multi-bit and copied fields.
inline constexpr int X86_HFLAG_CODE32_SHIFT = 4;
inline constexpr int X86_HFLAG_STACK32_SHIFT = 5;
inline constexpr int X86_HFLAG_ADDSEG_SHIFT = 6;
inline constexpr int X86_HFLAG_PROTECTED_SHIFT = 7;
inline constexpr int X86_HFLAG_CR0_MP_SHIFT = 9; // CR0.MP is bit 1: shift left by 8
// Positions of the block key that carry EFLAGS bits instead (TF 8, IOPL
// 12-13, RF 16, VM 17, AC 18): hflags itself keeps them 0.
inline constexpr uint32_t X86_HFLAG_EFLAGS_KEY_BITS =
    X86_EFLAGS_TF | X86_EFLAGS_IOPL | X86_EFLAGS_RF | X86_EFLAGS_VM | X86_EFLAGS_AC;

inline constexpr uint32_t X86_HFLAG2_GIF = 0x1;
inline constexpr uint32_t X86_HFLAG2_HOST_IF = 0x2;
inline constexpr uint32_t X86_HFLAG2_NMI_BLOCKED = 0x4;
inline constexpr uint32_t X86_HFLAG2_VIRTUAL_INTR = 0x8;
inline constexpr uint32_t X86_HFLAG2_SMM_NMI_BLOCKED = 0x10;
inline constexpr uint32_t X86_HFLAG2_MPX_PRESERVE = 0x20;

// ---- Control registers, EFER ----

inline constexpr uint32_t X86_CR0_PE = 1u << 0;
inline constexpr uint32_t X86_CR0_MP = 1u << 1;
inline constexpr uint32_t X86_CR0_EM = 1u << 2;
inline constexpr uint32_t X86_CR0_TS = 1u << 3;
inline constexpr uint32_t X86_CR0_ET = 1u << 4;
inline constexpr uint32_t X86_CR0_NE = 1u << 5;
inline constexpr uint32_t X86_CR0_WP = 1u << 16;
inline constexpr uint32_t X86_CR0_AM = 1u << 18;
inline constexpr uint32_t X86_CR0_NW = 1u << 29;
inline constexpr uint32_t X86_CR0_CD = 1u << 30;
inline constexpr uint32_t X86_CR0_PG = 1u << 31;

inline constexpr uint32_t X86_CR4_VME = 1u << 0;
inline constexpr uint32_t X86_CR4_PVI = 1u << 1;
inline constexpr uint32_t X86_CR4_TSD = 1u << 2;
inline constexpr uint32_t X86_CR4_DE = 1u << 3;
inline constexpr uint32_t X86_CR4_PSE = 1u << 4;
inline constexpr uint32_t X86_CR4_PAE = 1u << 5;
inline constexpr uint32_t X86_CR4_MCE = 1u << 6;
inline constexpr uint32_t X86_CR4_PGE = 1u << 7;
inline constexpr uint32_t X86_CR4_PCE = 1u << 8;
inline constexpr uint32_t X86_CR4_OSFXSR = 1u << 9;
inline constexpr uint32_t X86_CR4_OSXMMEXCPT = 1u << 10;
inline constexpr uint32_t X86_CR4_UMIP = 1u << 11;
inline constexpr uint32_t X86_CR4_LA57 = 1u << 12;
inline constexpr uint32_t X86_CR4_VMXE = 1u << 13;
inline constexpr uint32_t X86_CR4_SMXE = 1u << 14;
inline constexpr uint32_t X86_CR4_FSGSBASE = 1u << 16;
inline constexpr uint32_t X86_CR4_PCIDE = 1u << 17;
inline constexpr uint32_t X86_CR4_OSXSAVE = 1u << 18;
inline constexpr uint32_t X86_CR4_SMEP = 1u << 20;
inline constexpr uint32_t X86_CR4_SMAP = 1u << 21;
inline constexpr uint32_t X86_CR4_PKE = 1u << 22;

inline constexpr uint64_t X86_EFER_SCE = 1u << 0;
inline constexpr uint64_t X86_EFER_LME = 1u << 8;
inline constexpr uint64_t X86_EFER_LMA = 1u << 10;
inline constexpr uint64_t X86_EFER_NXE = 1u << 11;
inline constexpr uint64_t X86_EFER_SVME = 1u << 12;
inline constexpr uint64_t X86_EFER_FFXSR = 1u << 14;

// ---- Debug registers ----

inline constexpr uint32_t X86_DR6_B0 = 1u << 0; // B0..B3: bits 0-3
inline constexpr uint32_t X86_DR6_BD = 1u << 13;
inline constexpr uint32_t X86_DR6_BS = 1u << 14;
inline constexpr uint32_t X86_DR6_BT = 1u << 15;
inline constexpr uint32_t X86_DR6_FIXED_1 = 0xffff0ff0;
inline constexpr uint32_t X86_DR7_GD = 1u << 13;
inline constexpr uint32_t X86_DR7_FIXED_1 = 0x00000400;
inline constexpr int X86_DR7_TYPE_SHIFT = 16;
inline constexpr int X86_DR7_LEN_SHIFT = 18;
// DR7 type field values (bits 16+4i and 17+4i).
inline constexpr int X86_DR7_TYPE_BP_INST = 0;
inline constexpr int X86_DR7_TYPE_DATA_WR = 1;
inline constexpr int X86_DR7_TYPE_IO_RW = 2;
inline constexpr int X86_DR7_TYPE_DATA_RW = 3;

// ---- Segment descriptors (second word, e2) ----

inline constexpr uint32_t X86_DESC_A_MASK = 1u << 8; // accessed
inline constexpr uint32_t X86_DESC_W_MASK = 1u << 9; // data: writable
inline constexpr uint32_t X86_DESC_R_MASK = 1u << 9; // code: readable
inline constexpr uint32_t X86_DESC_TSS_BUSY_MASK = 1u << 9;
inline constexpr uint32_t X86_DESC_E_MASK = 1u << 10;  // data: expand-down
inline constexpr uint32_t X86_DESC_C_MASK = 1u << 10;  // code: conforming
inline constexpr uint32_t X86_DESC_CS_MASK = 1u << 11; // code segment
inline constexpr int X86_DESC_TYPE_SHIFT = 8;
inline constexpr uint32_t X86_DESC_TYPE_MASK = 15u << 8;
inline constexpr uint32_t X86_DESC_S_MASK = 1u << 12; // code or data
inline constexpr int X86_DESC_DPL_SHIFT = 13;
inline constexpr uint32_t X86_DESC_DPL_MASK = 3u << 13;
inline constexpr uint32_t X86_DESC_P_MASK = 1u << 15; // present
inline constexpr uint32_t X86_DESC_AVL_MASK = 1u << 20;
inline constexpr uint32_t X86_DESC_L_MASK = 1u << 21; // 64-bit code
inline constexpr int X86_DESC_B_SHIFT = 22;
inline constexpr uint32_t X86_DESC_B_MASK = 1u << 22; // 32-bit code or stack
inline constexpr uint32_t X86_DESC_G_MASK = 1u << 23; // page granular limit

// ---- Exception vectors ----

inline constexpr int X86_EXCP_DE = 0;
inline constexpr int X86_EXCP_DB = 1;
inline constexpr int X86_EXCP_NMI = 2;
inline constexpr int X86_EXCP_BP = 3;
inline constexpr int X86_EXCP_OF = 4;
inline constexpr int X86_EXCP_BR = 5;
inline constexpr int X86_EXCP_UD = 6;
inline constexpr int X86_EXCP_NM = 7;
inline constexpr int X86_EXCP_DF = 8;
inline constexpr int X86_EXCP_CSO = 9; // coprocessor segment overrun
inline constexpr int X86_EXCP_TS = 10;
inline constexpr int X86_EXCP_NP = 11;
inline constexpr int X86_EXCP_SS = 12;
inline constexpr int X86_EXCP_GP = 13;
inline constexpr int X86_EXCP_PF = 14;
inline constexpr int X86_EXCP_MF = 16;
inline constexpr int X86_EXCP_AC = 17;
inline constexpr int X86_EXCP_MC = 18;
inline constexpr int X86_EXCP_XM = 19;
// exception_index values 0x100 .. 0xffff request a #VMEXIT whose exit code
// is the value minus this base.
inline constexpr int X86_EXCP_VMEXIT = 0x100;

// Page-fault error-code bits.
inline constexpr uint32_t X86_PF_ERROR_P = 1u << 0;
inline constexpr uint32_t X86_PF_ERROR_W = 1u << 1;
inline constexpr uint32_t X86_PF_ERROR_U = 1u << 2;
inline constexpr uint32_t X86_PF_ERROR_RSVD = 1u << 3;
inline constexpr uint32_t X86_PF_ERROR_I = 1u << 4;
inline constexpr uint32_t X86_PF_ERROR_PK = 1u << 5;

// Page-table entry bits.
inline constexpr uint64_t X86_PG_PRESENT = 1u << 0;
inline constexpr uint64_t X86_PG_RW = 1u << 1;
inline constexpr uint64_t X86_PG_USER = 1u << 2;
inline constexpr uint64_t X86_PG_PWT = 1u << 3;
inline constexpr uint64_t X86_PG_PCD = 1u << 4;
inline constexpr uint64_t X86_PG_ACCESSED = 1u << 5;
inline constexpr uint64_t X86_PG_DIRTY = 1u << 6;
inline constexpr uint64_t X86_PG_PSE = 1u << 7;
inline constexpr uint64_t X86_PG_GLOBAL = 1u << 8;
inline constexpr uint64_t X86_PG_PSE_PAT = 1u << 12;
inline constexpr uint64_t X86_PG_NX = 1ull << 63;

// Interrupt-request bits of the x86 CPU beyond the generic ones (HARD,
// POLL, SMI, NMI, INIT, MCE come from the generic list).
inline constexpr uint32_t CPU_INTERRUPT_TPR = 0x8;
inline constexpr uint32_t CPU_INTERRUPT_VIRQ = 0x100;
inline constexpr uint32_t CPU_INTERRUPT_SIPI = 0x800;

// ---- Model-specific registers ----

inline constexpr uint32_t MSR_IA32_TSC = 0x10;
inline constexpr uint32_t MSR_IA32_APICBASE = 0x1b;
inline constexpr uint32_t MSR_IA32_FEATURE_CONTROL = 0x3a;
inline constexpr uint32_t MSR_TSC_ADJUST = 0x3b;
inline constexpr uint32_t MSR_IA32_SPEC_CTRL = 0x48;
inline constexpr uint32_t MSR_IA32_BIOS_SIGN_ID = 0x8b;
inline constexpr uint32_t MSR_IA32_UCODE_REV = 0x8b;
inline constexpr uint32_t MSR_SMI_COUNT = 0x34;
inline constexpr uint32_t MSR_MTRRcap = 0xfe;
inline constexpr uint32_t MSR_IA32_SYSENTER_CS = 0x174;
inline constexpr uint32_t MSR_IA32_SYSENTER_ESP = 0x175;
inline constexpr uint32_t MSR_IA32_SYSENTER_EIP = 0x176;
inline constexpr uint32_t MSR_MCG_CAP = 0x179;
inline constexpr uint32_t MSR_MCG_STATUS = 0x17a;
inline constexpr uint32_t MSR_MCG_CTL = 0x17b;
inline constexpr uint32_t MSR_MCG_EXT_CTL = 0x4d0;
inline constexpr uint32_t MSR_P6_EVNTSEL0 = 0x186;
inline constexpr uint32_t MSR_IA32_PERF_STATUS = 0x198;
inline constexpr uint32_t MSR_IA32_MISC_ENABLE = 0x1a0;
inline constexpr uint64_t MSR_IA32_MISC_ENABLE_DEFAULT = 1; // fast strings
inline constexpr uint64_t MSR_IA32_MISC_ENABLE_MWAIT = 1u << 18;
inline constexpr uint32_t MSR_MTRRphysBase0 = 0x200; // base/mask pairs 0x200..0x20f
inline constexpr uint32_t MSR_MTRRfix64K_00000 = 0x250;
inline constexpr uint32_t MSR_MTRRfix16K_80000 = 0x258;
inline constexpr uint32_t MSR_MTRRfix16K_A0000 = 0x259;
inline constexpr uint32_t MSR_MTRRfix4K_C0000 = 0x268; // 0x268..0x26f
inline constexpr uint32_t MSR_PAT = 0x277;
inline constexpr uint32_t MSR_MTRRdefType = 0x2ff;
inline constexpr uint32_t MSR_CORE_PERF_FIXED_CTR0 = 0x309;
inline constexpr uint32_t MSR_CORE_PERF_FIXED_CTR_CTRL = 0x38d;
inline constexpr uint32_t MSR_CORE_PERF_GLOBAL_STATUS = 0x38e;
inline constexpr uint32_t MSR_CORE_PERF_GLOBAL_CTRL = 0x38f;
inline constexpr uint32_t MSR_CORE_PERF_GLOBAL_OVF_CTRL = 0x390;
inline constexpr uint32_t MSR_MC0_CTL = 0x400;
inline constexpr uint32_t MSR_IA32_BNDCFGS = 0xd90;
inline constexpr uint32_t MSR_IA32_XSS = 0xda0;
inline constexpr uint32_t MSR_IA32_TSC_DEADLINE = 0x6e0;
inline constexpr uint32_t MSR_IA32_PKRS = 0x6e1;
inline constexpr uint32_t MSR_EFER = 0xc0000080;
inline constexpr uint32_t MSR_STAR = 0xc0000081;
inline constexpr uint32_t MSR_LSTAR = 0xc0000082;
inline constexpr uint32_t MSR_CSTAR = 0xc0000083;
inline constexpr uint32_t MSR_FMASK = 0xc0000084;
inline constexpr uint32_t MSR_FSBASE = 0xc0000100;
inline constexpr uint32_t MSR_GSBASE = 0xc0000101;
inline constexpr uint32_t MSR_KERNELGSBASE = 0xc0000102;
inline constexpr uint32_t MSR_TSC_AUX = 0xc0000103;
inline constexpr uint32_t MSR_VM_HSAVE_PA = 0xc0010117;

inline constexpr int MSR_MTRRcap_VCNT = 8;
inline constexpr uint64_t MSR_MTRRcap_FIXRANGE_SUPPORT = 1u << 8;
inline constexpr uint64_t MSR_MTRRcap_WC_SUPPORTED = 1u << 10;
inline constexpr uint64_t MCG_CTL_P = 1u << 8;
inline constexpr uint64_t MCG_SER_P = 1u << 24;
inline constexpr uint64_t MCG_LMCE_P = 1u << 27;
inline constexpr int MCE_BANKS_DEF = 10;
inline constexpr uint64_t MCE_CAP_DEF = MCG_CTL_P | MCG_SER_P;
inline constexpr uint64_t MCG_STATUS_RIPV = 1u << 0;
inline constexpr uint64_t MCG_STATUS_EIPV = 1u << 1;
inline constexpr uint64_t MCG_STATUS_MCIP = 1u << 2;
inline constexpr uint64_t MCG_STATUS_LMCE = 1u << 3;
inline constexpr uint64_t MCG_EXT_CTL_LMCE_EN = 1u << 0;

// Sizes of the MSR-backed arrays.
inline constexpr int MAX_FIXED_COUNTERS = 3;
inline constexpr int MAX_GP_COUNTERS = 18;
inline constexpr int HV_CRASH_PARAMS = 5;
inline constexpr int HV_SINT_COUNT = 16;
inline constexpr int HV_STIMER_COUNT = 4;
inline constexpr int MAX_RTIT_ADDRS = 8;
inline constexpr int MCE_BANKS_WORDS = 40; // mce_banks: 10 banks of 4 MSRs
inline constexpr int MSR_MTRR_FIXED_COUNT = 11;
inline constexpr int MSR_MTRR_VAR_COUNT = 8;

// ---- CPUID configuration ----

enum FeatureWord : int {
    FEAT_1_EDX = 0,
    FEAT_1_ECX,
    FEAT_7_0_EBX,
    FEAT_7_0_ECX,
    FEAT_7_0_EDX,
    FEAT_8000_0001_EDX,
    FEAT_8000_0001_ECX,
    FEAT_8000_0007_EDX,
    FEAT_8000_0008_EBX,
    FEAT_C000_0001_EDX,
    FEAT_KVM,
    FEAT_KVM_HINTS,
    FEAT_4000_0003_EAX,
    FEAT_4000_0003_EBX,
    FEAT_4000_0003_EDX,
    FEAT_8000_000A_EDX,
    FEAT_D_1_EAX,
    FEAT_6_EAX,
    FEAT_D_0_EAX,
    FEAT_D_0_EDX,
    FEATURE_WORDS,
};
static_assert(FEATURE_WORDS == 20);

using FeatureWordArray = uint32_t[FEATURE_WORDS];

// Feature bits that the translator and the helpers test.
inline constexpr uint32_t CPUID_FP87 = 1u << 0;
inline constexpr uint32_t CPUID_VME = 1u << 1;
inline constexpr uint32_t CPUID_DE = 1u << 2;
inline constexpr uint32_t CPUID_PSE = 1u << 3;
inline constexpr uint32_t CPUID_TSC = 1u << 4;
inline constexpr uint32_t CPUID_MSR = 1u << 5;
inline constexpr uint32_t CPUID_PAE = 1u << 6;
inline constexpr uint32_t CPUID_MCE = 1u << 7;
inline constexpr uint32_t CPUID_CX8 = 1u << 8;
inline constexpr uint32_t CPUID_APIC = 1u << 9;
inline constexpr uint32_t CPUID_SEP = 1u << 11;
inline constexpr uint32_t CPUID_MTRR = 1u << 12;
inline constexpr uint32_t CPUID_PGE = 1u << 13;
inline constexpr uint32_t CPUID_MCA = 1u << 14;
inline constexpr uint32_t CPUID_CMOV = 1u << 15;
inline constexpr uint32_t CPUID_PAT = 1u << 16;
inline constexpr uint32_t CPUID_PSE36 = 1u << 17;
inline constexpr uint32_t CPUID_PN = 1u << 18;
inline constexpr uint32_t CPUID_CLFLUSH = 1u << 19;
inline constexpr uint32_t CPUID_DTS = 1u << 21;
inline constexpr uint32_t CPUID_ACPI = 1u << 22;
inline constexpr uint32_t CPUID_MMX = 1u << 23;
inline constexpr uint32_t CPUID_FXSR = 1u << 24;
inline constexpr uint32_t CPUID_SSE = 1u << 25;
inline constexpr uint32_t CPUID_SSE2 = 1u << 26;
inline constexpr uint32_t CPUID_SS = 1u << 27;
inline constexpr uint32_t CPUID_HT = 1u << 28;
inline constexpr uint32_t CPUID_TM = 1u << 29;
inline constexpr uint32_t CPUID_IA64 = 1u << 30;
inline constexpr uint32_t CPUID_PBE = 1u << 31;

inline constexpr uint32_t CPUID_EXT_SSE3 = 1u << 0;
inline constexpr uint32_t CPUID_EXT_PCLMULQDQ = 1u << 1;
inline constexpr uint32_t CPUID_EXT_DTES64 = 1u << 2;
inline constexpr uint32_t CPUID_EXT_MONITOR = 1u << 3;
inline constexpr uint32_t CPUID_EXT_DSCPL = 1u << 4;
inline constexpr uint32_t CPUID_EXT_VMX = 1u << 5;
inline constexpr uint32_t CPUID_EXT_SMX = 1u << 6;
inline constexpr uint32_t CPUID_EXT_EST = 1u << 7;
inline constexpr uint32_t CPUID_EXT_TM2 = 1u << 8;
inline constexpr uint32_t CPUID_EXT_SSSE3 = 1u << 9;
inline constexpr uint32_t CPUID_EXT_CID = 1u << 10;
inline constexpr uint32_t CPUID_EXT_FMA = 1u << 12;
inline constexpr uint32_t CPUID_EXT_CX16 = 1u << 13;
inline constexpr uint32_t CPUID_EXT_XTPR = 1u << 14;
inline constexpr uint32_t CPUID_EXT_PDCM = 1u << 15;
inline constexpr uint32_t CPUID_EXT_PCID = 1u << 17;
inline constexpr uint32_t CPUID_EXT_DCA = 1u << 18;
inline constexpr uint32_t CPUID_EXT_SSE41 = 1u << 19;
inline constexpr uint32_t CPUID_EXT_SSE42 = 1u << 20;
inline constexpr uint32_t CPUID_EXT_X2APIC = 1u << 21;
inline constexpr uint32_t CPUID_EXT_MOVBE = 1u << 22;
inline constexpr uint32_t CPUID_EXT_POPCNT = 1u << 23;
inline constexpr uint32_t CPUID_EXT_TSC_DEADLINE_TIMER = 1u << 24;
inline constexpr uint32_t CPUID_EXT_AES = 1u << 25;
inline constexpr uint32_t CPUID_EXT_XSAVE = 1u << 26;
inline constexpr uint32_t CPUID_EXT_OSXSAVE = 1u << 27;
inline constexpr uint32_t CPUID_EXT_AVX = 1u << 28;
inline constexpr uint32_t CPUID_EXT_F16C = 1u << 29;
inline constexpr uint32_t CPUID_EXT_RDRAND = 1u << 30;
inline constexpr uint32_t CPUID_EXT_HYPERVISOR = 1u << 31;

inline constexpr uint32_t CPUID_EXT2_SYSCALL = 1u << 11;
inline constexpr uint32_t CPUID_EXT2_NX = 1u << 20;
inline constexpr uint32_t CPUID_EXT2_MMXEXT = 1u << 22;
inline constexpr uint32_t CPUID_EXT2_FFXSR = 1u << 25;
inline constexpr uint32_t CPUID_EXT2_PDPE1GB = 1u << 26;
inline constexpr uint32_t CPUID_EXT2_RDTSCP = 1u << 27;
inline constexpr uint32_t CPUID_EXT2_LM = 1u << 29;
inline constexpr uint32_t CPUID_EXT2_3DNOWEXT = 1u << 30;
inline constexpr uint32_t CPUID_EXT2_3DNOW = 1u << 31;
// The FEAT_8000_0001_EDX bits that AMD processors copy from FEAT_1_EDX.
inline constexpr uint32_t CPUID_EXT2_AMD_ALIASES = 0x0183f3ff;

inline constexpr uint32_t CPUID_EXT3_LAHF_LM = 1u << 0;
inline constexpr uint32_t CPUID_EXT3_CMP_LEG = 1u << 1;
inline constexpr uint32_t CPUID_EXT3_SVM = 1u << 2;
inline constexpr uint32_t CPUID_EXT3_EXTAPIC = 1u << 3;
inline constexpr uint32_t CPUID_EXT3_CR8LEG = 1u << 4;
inline constexpr uint32_t CPUID_EXT3_ABM = 1u << 5;
inline constexpr uint32_t CPUID_EXT3_SSE4A = 1u << 6;
inline constexpr uint32_t CPUID_EXT3_MISALIGNSSE = 1u << 7;
inline constexpr uint32_t CPUID_EXT3_3DNOWPREFETCH = 1u << 8;
inline constexpr uint32_t CPUID_EXT3_OSVW = 1u << 9;
inline constexpr uint32_t CPUID_EXT3_IBS = 1u << 10;
inline constexpr uint32_t CPUID_EXT3_XOP = 1u << 11;
inline constexpr uint32_t CPUID_EXT3_SKINIT = 1u << 12;
inline constexpr uint32_t CPUID_EXT3_WDT = 1u << 13;
inline constexpr uint32_t CPUID_EXT3_LWP = 1u << 15;
inline constexpr uint32_t CPUID_EXT3_FMA4 = 1u << 16;
inline constexpr uint32_t CPUID_EXT3_TCE = 1u << 17;
inline constexpr uint32_t CPUID_EXT3_NODEID = 1u << 19;
inline constexpr uint32_t CPUID_EXT3_TBM = 1u << 21;
inline constexpr uint32_t CPUID_EXT3_TOPOEXT = 1u << 22;
inline constexpr uint32_t CPUID_EXT3_PERFCORE = 1u << 23;
inline constexpr uint32_t CPUID_EXT3_PERFNB = 1u << 24;

inline constexpr uint32_t CPUID_7_0_EBX_FSGSBASE = 1u << 0;
inline constexpr uint32_t CPUID_7_0_EBX_TSC_ADJUST = 1u << 1;
inline constexpr uint32_t CPUID_7_0_EBX_BMI1 = 1u << 3;
inline constexpr uint32_t CPUID_7_0_EBX_HLE = 1u << 4;
inline constexpr uint32_t CPUID_7_0_EBX_AVX2 = 1u << 5;
inline constexpr uint32_t CPUID_7_0_EBX_SMEP = 1u << 7;
inline constexpr uint32_t CPUID_7_0_EBX_BMI2 = 1u << 8;
inline constexpr uint32_t CPUID_7_0_EBX_ERMS = 1u << 9;
inline constexpr uint32_t CPUID_7_0_EBX_INVPCID = 1u << 10;
inline constexpr uint32_t CPUID_7_0_EBX_RTM = 1u << 11;
inline constexpr uint32_t CPUID_7_0_EBX_MPX = 1u << 14;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512F = 1u << 16;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512DQ = 1u << 17;
inline constexpr uint32_t CPUID_7_0_EBX_RDSEED = 1u << 18;
inline constexpr uint32_t CPUID_7_0_EBX_ADX = 1u << 19;
inline constexpr uint32_t CPUID_7_0_EBX_SMAP = 1u << 20;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512IFMA = 1u << 21;
inline constexpr uint32_t CPUID_7_0_EBX_PCOMMIT = 1u << 22;
inline constexpr uint32_t CPUID_7_0_EBX_CLFLUSHOPT = 1u << 23;
inline constexpr uint32_t CPUID_7_0_EBX_CLWB = 1u << 24;
inline constexpr uint32_t CPUID_7_0_EBX_INTEL_PT = 1u << 25;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512PF = 1u << 26;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512ER = 1u << 27;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512CD = 1u << 28;
inline constexpr uint32_t CPUID_7_0_EBX_SHA_NI = 1u << 29;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512BW = 1u << 30;
inline constexpr uint32_t CPUID_7_0_EBX_AVX512VL = 1u << 31;

inline constexpr uint32_t CPUID_7_0_ECX_AVX512_VBMI = 1u << 1;
inline constexpr uint32_t CPUID_7_0_ECX_UMIP = 1u << 2;
inline constexpr uint32_t CPUID_7_0_ECX_PKU = 1u << 3;
inline constexpr uint32_t CPUID_7_0_ECX_OSPKE = 1u << 4;
inline constexpr uint32_t CPUID_7_0_ECX_LA57 = 1u << 16;
inline constexpr uint32_t CPUID_7_0_ECX_RDPID = 1u << 22;

inline constexpr uint32_t CPUID_7_0_EDX_SPEC_CTRL = 1u << 26;

inline constexpr uint32_t CPUID_XSAVE_XSAVEOPT = 1u << 0;
inline constexpr uint32_t CPUID_XSAVE_XSAVEC = 1u << 1;
inline constexpr uint32_t CPUID_XSAVE_XGETBV1 = 1u << 2;
inline constexpr uint32_t CPUID_XSAVE_XSAVES = 1u << 3;

inline constexpr uint32_t CPUID_6_EAX_ARAT = 1u << 2;

inline constexpr uint32_t CPUID_APM_INVTSC = 1u << 8;

inline constexpr uint32_t CPUID_SVM_NPT = 1u << 0;
inline constexpr uint32_t CPUID_SVM_NRIPSAVE = 1u << 3;

// Vendor words (characters 0-3, 4-7, 8-11, first character in bits 0-7).
inline constexpr uint32_t CPUID_VENDOR_INTEL_1 = 0x756e6547; // "Genu"
inline constexpr uint32_t CPUID_VENDOR_INTEL_2 = 0x49656e69; // "ineI"
inline constexpr uint32_t CPUID_VENDOR_INTEL_3 = 0x6c65746e; // "ntel"
inline constexpr uint32_t CPUID_VENDOR_AMD_1 = 0x68747541;   // "Auth"
inline constexpr uint32_t CPUID_VENDOR_AMD_2 = 0x69746e65;   // "enti"
inline constexpr uint32_t CPUID_VENDOR_AMD_3 = 0x444d4163;   // "cAMD"
#define CPUID_VENDOR_INTEL "GenuineIntel"
#define CPUID_VENDOR_AMD "AuthenticAMD"

// XSAVE state components.
inline constexpr int XSTATE_FP_BIT = 0;
inline constexpr int XSTATE_SSE_BIT = 1;
inline constexpr int XSTATE_YMM_BIT = 2;
inline constexpr int XSTATE_BNDREGS_BIT = 3;
inline constexpr int XSTATE_BNDCSR_BIT = 4;
inline constexpr int XSTATE_OPMASK_BIT = 5;
inline constexpr int XSTATE_ZMM_HI256_BIT = 6;
inline constexpr int XSTATE_HI16_ZMM_BIT = 7;
inline constexpr int XSTATE_PKRU_BIT = 9;
inline constexpr uint64_t XSTATE_FP_MASK = 1u << XSTATE_FP_BIT;
inline constexpr uint64_t XSTATE_SSE_MASK = 1u << XSTATE_SSE_BIT;
inline constexpr uint64_t XSTATE_YMM_MASK = 1u << XSTATE_YMM_BIT;
inline constexpr uint64_t XSTATE_BNDREGS_MASK = 1u << XSTATE_BNDREGS_BIT;
inline constexpr uint64_t XSTATE_BNDCSR_MASK = 1u << XSTATE_BNDCSR_BIT;
inline constexpr uint64_t XSTATE_OPMASK_MASK = 1u << XSTATE_OPMASK_BIT;
inline constexpr uint64_t XSTATE_ZMM_HI256_MASK = 1u << XSTATE_ZMM_HI256_BIT;
inline constexpr uint64_t XSTATE_HI16_ZMM_MASK = 1u << XSTATE_HI16_ZMM_BIT;
inline constexpr uint64_t XSTATE_PKRU_MASK = 1u << XSTATE_PKRU_BIT;
inline constexpr int XSAVE_COMPONENTS = 10;

// Bound configuration (BNDCFGU, BNDCFGS) bits.
inline constexpr uint64_t BNDCFG_ENABLE = 1;
inline constexpr uint64_t BNDCFG_BNDPRESERVE = 2;
inline constexpr uint64_t BNDCFG_BDIR_MASK = ~uint64_t(0xfff);

// ---- MMU indexes ----

inline constexpr int X86_MMU_KSMAP_IDX = 0; // supervisor, SMAP checks
inline constexpr int X86_MMU_USER_IDX = 1;
inline constexpr int X86_MMU_KNOSMAP_IDX = 2; // supervisor, no SMAP checks
static_assert(MMU_INDEX_COUNT == 3);

// ---- Register slots ----

// 8 bytes viewed as bytes, words, dwords, one quad or two floats;
// element k at byte offset k times its size (little-endian host).
union MmxRegister {
    uint8_t b[8];
    uint16_t w[4];
    uint32_t l[2];
    uint64_t q;
    uint32_t s[2]; // float32 bits
};
static_assert(sizeof(MmxRegister) == 8);

// A physical x87 register: a Float80, or an MMX register in its low
// 8 bytes.
union FpuRegister {
    Float80 d;
    MmxRegister mmx;
};
static_assert(sizeof(FpuRegister) == 16);

// 64 bytes; SSE uses the low 16.
union alignas(16) VectorRegister {
    uint8_t b[64];
    uint16_t w[32];
    uint32_t l[16];
    uint64_t q[8];
    uint32_t s[16]; // float32 bits
    uint64_t d[8];  // float64 bits
};
static_assert(sizeof(VectorRegister) == 64);

// A segment register's cache, or LDTR, TR, GDTR, IDTR.
struct X86SegmentCache {
    uint32_t selector;
    uint32_t base;
    // Byte granular: already expanded when the descriptor's G bit is set.
    uint32_t limit;
    // The descriptor's second word as loaded.
    uint32_t flags;
};
static_assert(sizeof(X86SegmentCache) == 16);

struct X86BoundRegister {
    uint64_t lb;
    uint64_t ub;
};

struct X86BoundConfig {
    uint64_t cfgu;
    uint64_t sts;
};

struct X86MtrrVar {
    uint64_t base;
    uint64_t mask;
};

// The breakpoint or watchpoint armed for one of DR0..DR3; which one the
// slot holds follows the DR7 type of that register.
union X86DebugPoint {
    CPUBreakpoint *bp;
    CPUWatchpoint *wp;
};

// ---- The state record ----

// The size of everything before the soft TLB: the reset-cleared registers
// from regs to nmi_pending.  Checked below; grows only with new fields.
inline constexpr size_t X86_ENV_RESET_SIZE = 0x8df;

struct CPUArchState {
    // General state.
    target_ulong regs[CPU_NB_REGS];
    target_ulong eip;
    // Between the execution loop's entry and exit hooks: without CF PF AF
    // ZF SF OF DF (X86_EFLAGS_LAZY), which cc_* and df hold.
    target_ulong eflags;
    target_ulong cc_dst;
    target_ulong cc_src;
    target_ulong cc_src2;
    int32_t cc_op; // a CcOp
    int32_t df;    // +1 or -1
    uint32_t hflags;
    uint32_t hflags2;

    // Segments and descriptor tables.
    X86SegmentCache segs[X86_NB_SEGS];
    X86SegmentCache ldt;
    X86SegmentCache tr;
    X86SegmentCache gdt;
    X86SegmentCache idt;

    // Control state.
    target_ulong cr[5];
    int32_t a20_mask;
    X86BoundRegister bnd_regs[4];
    X86BoundConfig bndcs_regs;
    uint64_t msr_bndcfgs;
    uint64_t efer;

    // x87, MMX, SSE.
    uint32_t fptop;
    uint16_t fpus; // without TOP, which fptop holds
    uint16_t fpuc;
    uint8_t fptags[8]; // 1: empty
    FpuRegister fpregs[8];
    uint16_t fpop;
    uint64_t fpip;
    uint64_t fpdp;
    FloatStatus fpu_float_status;
    Float80 ft0;
    FloatStatus mmx_float_status;
    FloatStatus sse_float_status;
    uint32_t mxcsr;
    VectorRegister xmm_regs[8];
    VectorRegister xmm_scratch;
    MmxRegister mmx_scratch;
    uint64_t opmask_regs[8];

    // Model-specific registers and timers.
    uint32_t sysenter_cs;
    target_ulong sysenter_esp;
    target_ulong sysenter_eip;
    uint64_t star;
    uint64_t vm_hsave;
    uint64_t tsc;
    uint64_t tsc_adjust;
    uint64_t tsc_deadline;
    uint64_t tsc_aux;
    uint64_t xcr0;
    uint64_t mcg_status;
    uint64_t msr_ia32_misc_enable;
    uint64_t msr_ia32_feature_control;
    uint64_t msr_fixed_ctr_ctrl;
    uint64_t msr_global_ctrl;
    uint64_t msr_global_status;
    uint64_t msr_global_ovf_ctrl;
    uint64_t msr_fixed_counters[MAX_FIXED_COUNTERS];
    uint64_t msr_gp_counters[MAX_GP_COUNTERS];
    uint64_t msr_gp_evtsel[MAX_GP_COUNTERS];
    uint64_t pat;
    uint32_t smbase;
    uint64_t msr_smi_count;
    uint32_t pkru;
    uint64_t spec_ctrl;
    uint64_t system_time_msr;
    uint64_t wall_clock_msr;
    uint64_t steal_time_msr;
    uint64_t async_pf_en_msr;
    uint64_t pv_eoi_en_msr;
    uint64_t msr_hv_hypercall;
    uint64_t msr_hv_guest_os_id;
    uint64_t msr_hv_tsc;
    uint64_t msr_hv_vapic;
    uint64_t msr_hv_crash_params[HV_CRASH_PARAMS];
    uint64_t msr_hv_runtime;
    uint64_t msr_hv_synic_control;
    uint64_t msr_hv_synic_evt_page;
    uint64_t msr_hv_synic_msg_page;
    uint64_t msr_hv_synic_sint[HV_SINT_COUNT];
    uint64_t msr_hv_stimer_config[HV_STIMER_COUNT];
    uint64_t msr_hv_stimer_count[HV_STIMER_COUNT];
    uint64_t msr_rtit_ctrl;
    uint64_t msr_rtit_status;
    uint64_t msr_rtit_output_base;
    uint64_t msr_rtit_output_mask;
    uint64_t msr_rtit_cr3_match;
    uint64_t msr_rtit_addrs[MAX_RTIT_ADDRS];

    // The pending event: exception_index of CPUState is the vector.  Each
    // field is known by two names: the interrupt-delivery code calls them
    // pending_*.
    union {
        int32_t error_code;
        int32_t pending_error_code;
    };
    union {
        int32_t exception_is_int; // non-zero: INT n, INT3, INTO
        int32_t pending_is_soft_int;
    };
    union {
        target_ulong exception_next_eip; // EIP after the interrupting instruction
        target_ulong pending_next_eip;
    };
    target_ulong dr[8];
    X86DebugPoint dr_points[4];
    int32_t old_exception; // vector being delivered, -1 when none

    // SVM.
    uint64_t vm_vmcb;
    uint64_t tsc_offset;
    uint64_t intercept;
    uint16_t intercept_cr_read;
    uint16_t intercept_cr_write;
    uint16_t intercept_dr_read;
    uint16_t intercept_dr_write;
    uint32_t intercept_exceptions;
    uint8_t v_tpr;
    uint8_t nmi_injected;
    uint8_t nmi_pending;

    // ---- Not cleared by reset ----

    uint8_t tlb_pad[TLB_ENV_OFFSET - X86_ENV_RESET_SIZE];
    CPUTLB tlb;

    // CPUID configuration.
    uint32_t min_level;
    uint32_t min_xlevel;
    uint32_t min_xlevel2;
    uint32_t level;
    uint32_t xlevel;
    uint32_t xlevel2;
    uint32_t cpuid_vendor1;
    uint32_t cpuid_vendor2;
    uint32_t cpuid_vendor3;
    uint32_t cpuid_version;
    FeatureWordArray features;
    FeatureWordArray explicit_features;
    uint32_t cpuid_model[12]; // brand string, 48 characters

    uint64_t mtrr_fixed[MSR_MTRR_FIXED_COUNT];
    uint64_t mtrr_deftype;
    X86MtrrVar mtrr_var[MSR_MTRR_VAR_COUNT];

    // Kept only for the saved state.
    uint32_t mp_state;
    int32_t exception_injected;
    int32_t interrupt_injected;
    uint8_t soft_interrupt;
    uint8_t has_error_code;
    uint32_t sipi_vector;

    int64_t tsc_khz;            // 0: unknown
    int64_t configured_tsc_khz; // "tsc-frequency"

    uint64_t mcg_cap;
    uint64_t mcg_ctl;
    uint64_t mcg_ext_ctl;
    // Four MSRs per bank from 0x400: CTL, STATUS, ADDR, MISC.
    uint64_t mce_banks[MCE_BANKS_WORDS];
    uint64_t xstate_bv;

    uint16_t fpus_vmstate;
    uint16_t fptag_vmstate;
    uint16_t fpregs_format_vmstate;
    uint64_t xss;
};
using CPUX86State = CPUArchState;

static_assert(std::is_standard_layout_v<CPUX86State>);
static_assert(offsetof(CPUX86State, tlb_pad) == X86_ENV_RESET_SIZE,
              "update X86_ENV_RESET_SIZE to the end of nmi_pending");
static_assert(offsetof(CPUX86State, tlb) == TLB_ENV_OFFSET);

// ---- The vCPU record ----

struct X86CPU {
    CPUState parent_obj;
    CPUX86State env;

    // Configuration (the CPU properties).
    uint32_t apic_id; // 0xffffffff: unassigned
    int32_t thread_id;
    int32_t core_id;
    int32_t socket_id;
    int32_t node_id;
    bool enable_pmu;
    uint32_t hyperv_spinlock_attempts;
    bool hyperv_relaxed_timing;
    bool hyperv_vapic;
    bool hyperv_time;
    bool hyperv_crash;
    bool hyperv_reset;
    bool hyperv_vpindex;
    bool hv_runtime;
    bool hyperv_synic;
    bool hyperv_stimer;
    bool hyperv_frequencies;
    bool check_cpuid;
    bool enforce_cpuid;
    bool expose_kvm;
    uint32_t phys_bits; // 0: chosen at realize
    bool host_phys_bits;
    bool fill_mtrr_mask;
    bool full_cpuid_auto_level;
    char *hyperv_vendor_id;
    bool cpuid_0xb;
    bool lmce;
    bool l3_cache;
    bool kvm_no_smi_migration;
    bool vmware_cpuid_freq;
    bool tcg_cpuid;
    int32_t hv_max_vps;
    bool migratable;
    bool host_cache_info;
    bool enable_all_supported;

    FeatureWordArray filtered_features;

    DeviceState *lapic;
    MemoryRegion *smm_root;
    MemoryRegion *smm_ram_alias;
    MemoryRegion *smram_alias;
    Notifier machine_done;
};
ZYVA_CPU_LAYOUT_CHECK(X86CPU, parent_obj, env);
static_assert(std::is_standard_layout_v<X86CPU>);

#define X86_CPU(obj) OBJECT_CHECK(X86CPU, (obj), TYPE_X86_CPU)

inline X86CPU *x86_env_get_cpu(CPUX86State *env)
{
    return reinterpret_cast<X86CPU *>(reinterpret_cast<char *>(env) - offsetof(X86CPU, env));
}

inline CPUState *x86_env_cpu(CPUX86State *env)
{
    return &x86_env_get_cpu(env)->parent_obj;
}

inline CPUX86State *x86_cpu_env(CPUState *cs)
{
    return &reinterpret_cast<X86CPU *>(cs)->env;
}

// ---- Small derived values ----

inline int x86_cpl(const CPUX86State *env)
{
    return int(env->hflags & X86_HFLAG_CPL);
}

// The MMU index of guest data accesses: user at CPL 3; supervisor without
// SMAP checks when SMAP is off or EFLAGS.AC is set; else with them.
inline int x86_cpu_mmu_index(const CPUX86State *env)
{
    if ((env->hflags & X86_HFLAG_CPL) == 3) {
        return X86_MMU_USER_IDX;
    }
    if (!(env->hflags & X86_HFLAG_SMAP) || (env->eflags & X86_EFLAGS_AC)) {
        return X86_MMU_KNOSMAP_IDX;
    }
    return X86_MMU_KSMAP_IDX;
}

// Stores a segment register's cache and updates the hidden flags that
// depend on it (CODE32 and CODE64 for CS, CPL for SS, STACK32 and ADDSEG
// for all).
inline void x86_load_segment_cache(CPUX86State *env, int seg_reg, uint32_t selector, uint32_t base,
                                   uint32_t limit, uint32_t flags)
{
    X86SegmentCache *sc = &env->segs[seg_reg];
    sc->selector = selector;
    sc->base = base;
    sc->limit = limit;
    sc->flags = flags;

    uint32_t hf = env->hflags;
    if (seg_reg == R_CS) {
        hf = (hf & ~(X86_HFLAG_CODE32 | X86_HFLAG_CODE64)) |
             ((flags >> (X86_DESC_B_SHIFT - X86_HFLAG_CODE32_SHIFT)) & X86_HFLAG_CODE32);
    }
    if (seg_reg == R_SS) {
        hf = (hf & ~X86_HFLAG_CPL) | ((flags >> X86_DESC_DPL_SHIFT) & 3);
    }
    hf = (hf & ~X86_HFLAG_STACK32) |
         ((env->segs[R_SS].flags >> (X86_DESC_B_SHIFT - X86_HFLAG_STACK32_SHIFT)) &
          X86_HFLAG_STACK32);
    bool addseg;
    if (hf & X86_HFLAG_CODE64) {
        addseg = false;
    } else {
        addseg = !(env->cr[0] & X86_CR0_PE) || (env->eflags & X86_EFLAGS_VM) ||
                 !(hf & X86_HFLAG_CODE32) ||
                 (env->segs[R_DS].base | env->segs[R_ES].base | env->segs[R_SS].base) != 0;
    }
    hf = (hf & ~X86_HFLAG_ADDSEG) | (addseg ? X86_HFLAG_ADDSEG : 0);
    env->hflags = hf;
}

// ---- Services of the lazy condition codes and the debug registers ----

// The arithmetic flags (CF PF AF ZF SF OF) that the lazy state of kind op
// stands for.
uint32_t cpu_x86_compute_arith_flags(CPUX86State *env, int op);
// Loads EFLAGS: the arithmetic flags go to the lazy state as explicit
// flags and DF to df whatever the mask; the other bits change only where
// update_mask is set; bit 1 is forced.
void x86_load_eflags(CPUX86State *env, uint32_t eflags, uint32_t update_mask);
// Installs a new DR7, re-arming the breakpoints and watchpoints of DR0-DR3.
void cpu_x86_install_dr7(CPUX86State *env, uint32_t new_dr7);

// The complete EFLAGS value while the arithmetic flags are held lazily.
inline uint32_t x86_compute_eflags(CPUX86State *env)
{
    return env->eflags | cpu_x86_compute_arith_flags(env, env->cc_op) |
           (uint32_t(env->df) & X86_EFLAGS_DF);
}

// ---- CPUID ----

// The four registers CPUID gives for leaf index (EAX) and subleaf count
// (ECX), from the CPU's configuration as realize left it, its topology and
// CR4.  An unknown leaf gives zeros; a leaf above its range's limit is
// answered as the highest basic leaf.
void cpu_x86_cpuid(CPUX86State *env, uint32_t index, uint32_t count, uint32_t *eax, uint32_t *ebx,
                   uint32_t *ecx, uint32_t *edx);
// The width of the APIC-id field of count units (0 for 1).
unsigned apicid_bitwidth_for_count(unsigned count);
// The host processor's own CPUID answer.
void host_cpuid(uint32_t function, uint32_t count, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                uint32_t *edx);

// ---- State services ----

// Control-register writes with their hidden-flag and soft-TLB consequences.
void cpu_x86_update_cr0(CPUX86State *env, uint32_t new_cr0);
void cpu_x86_update_cr3(CPUX86State *env, uint32_t new_cr3);
void cpu_x86_update_cr4(CPUX86State *env, uint32_t new_cr4);
// Loads EFER with the hidden flags that follow it (LONG_MODE, SVME).
void x86_load_efer(CPUX86State *env, uint64_t val);
// The A20 gate input: closed masks bit 20 of every physical address.
void cpu_set_a20_state(X86CPU *cpu, bool open);
// Recomputes X86_HFLAG_MPX_ENABLED and X86_HFLAG2_MPX_PRESERVE.
void cpu_sync_bndcs_hflags(CPUX86State *env);
// The execution loop's entry and exit hooks: EFLAGS lazy in between.
void x86_cpu_exec_enter(CPUState *cs);
void x86_cpu_exec_exit(CPUState *cs);
// Recomputes hflags from the registers after an accelerator loaded them.
void recompute_hflags(CPUX86State *env);
// Called by the local APIC when its base register disables it.
void clear_apic_flag(CPUX86State *env);
// The memory attributes of the CPU's accesses (secure in SMM), and the
// address space they select: 1 "cpu-smm" when secure, else 0 (also when
// the CPU has no SMM address space).
MemTxAttrs cpu_get_mem_attrs(const CPUX86State *env);
int x86_asidx_from_attrs(CPUState *cs, MemTxAttrs attrs);

// Little-endian physical loads and stores through the address space of
// the CPU's mode; the memory system's result is ignored.
uint32_t x86_ldub_phys(CPUState *cs, hwaddr addr);
uint32_t x86_lduw_phys(CPUState *cs, hwaddr addr);
uint32_t x86_ldl_phys(CPUState *cs, hwaddr addr);
uint64_t x86_ldq_phys(CPUState *cs, hwaddr addr);
void x86_stb_phys(CPUState *cs, hwaddr addr, uint8_t val);
void x86_stw_phys(CPUState *cs, hwaddr addr, uint32_t val);
void x86_stl_phys(CPUState *cs, hwaddr addr, uint32_t val);
void x86_stq_phys(CPUState *cs, hwaddr addr, uint64_t val);
// The same store, without marking the page dirty for translated code.
void x86_stl_phys_notdirty(CPUState *cs, hwaddr addr, uint32_t val);

// The names of the lazy condition-code kinds for state dumps, by kind
// (null for POPCNT).
extern const char *const cc_op_str[CC_OP_NB];
