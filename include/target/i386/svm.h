// The secure virtual machine of the x86 CPU: the layout of the VMCB fields
// this CPU model reads and writes, the intercept checks that the other
// helpers and the execution loop call, and #VMEXIT.
//
// A nested guest shares the host's translation: there is no nested paging,
// no ASID and no guest PAT.  Every VMCB, host-save-area and permission-map
// access is a physical access.
#pragma once

#include "util/osdep.h"

#include "target/i386/cpu.h"

// VMCB control area (offsets from the VMCB base).
inline constexpr uint64_t VMCB_INTERCEPT_CR_READ = 0x000;
inline constexpr uint64_t VMCB_INTERCEPT_CR_WRITE = 0x002;
inline constexpr uint64_t VMCB_INTERCEPT_DR_READ = 0x004;
inline constexpr uint64_t VMCB_INTERCEPT_DR_WRITE = 0x006;
inline constexpr uint64_t VMCB_INTERCEPT_EXCEPTIONS = 0x008;
inline constexpr uint64_t VMCB_INTERCEPT = 0x00c;
inline constexpr uint64_t VMCB_IOPM_BASE = 0x040;
inline constexpr uint64_t VMCB_MSRPM_BASE = 0x048;
inline constexpr uint64_t VMCB_TSC_OFFSET = 0x050;
inline constexpr uint64_t VMCB_TLB_CTL = 0x05c;
inline constexpr uint64_t VMCB_INT_CTL = 0x060;
inline constexpr uint64_t VMCB_INT_VECTOR = 0x064;
inline constexpr uint64_t VMCB_INT_STATE = 0x068;
inline constexpr uint64_t VMCB_EXIT_CODE = 0x070;
inline constexpr uint64_t VMCB_EXIT_INFO_1 = 0x078;
inline constexpr uint64_t VMCB_EXIT_INFO_2 = 0x080;
inline constexpr uint64_t VMCB_EXIT_INT_INFO = 0x088;
inline constexpr uint64_t VMCB_EXIT_INT_INFO_ERR = 0x08c;
inline constexpr uint64_t VMCB_EVENT_INJ = 0x0a8;
inline constexpr uint64_t VMCB_EVENT_INJ_ERR = 0x0ac;

// VMCB state-save area (also the layout of the host-save area).
inline constexpr uint64_t VMCB_SAVE_ES = 0x400;
inline constexpr uint64_t VMCB_SAVE_CS = 0x410;
inline constexpr uint64_t VMCB_SAVE_SS = 0x420;
inline constexpr uint64_t VMCB_SAVE_DS = 0x430;
inline constexpr uint64_t VMCB_SAVE_FS = 0x440;
inline constexpr uint64_t VMCB_SAVE_GS = 0x450;
inline constexpr uint64_t VMCB_SAVE_GDTR = 0x460;
inline constexpr uint64_t VMCB_SAVE_LDTR = 0x470;
inline constexpr uint64_t VMCB_SAVE_IDTR = 0x480;
inline constexpr uint64_t VMCB_SAVE_TR = 0x490;
inline constexpr uint64_t VMCB_SAVE_CPL = 0x4cb;
inline constexpr uint64_t VMCB_SAVE_EFER = 0x4d0;
inline constexpr uint64_t VMCB_SAVE_CR4 = 0x548;
inline constexpr uint64_t VMCB_SAVE_CR3 = 0x550;
inline constexpr uint64_t VMCB_SAVE_CR0 = 0x558;
inline constexpr uint64_t VMCB_SAVE_DR7 = 0x560;
inline constexpr uint64_t VMCB_SAVE_DR6 = 0x568;
inline constexpr uint64_t VMCB_SAVE_RFLAGS = 0x570;
inline constexpr uint64_t VMCB_SAVE_RIP = 0x578;
inline constexpr uint64_t VMCB_SAVE_RSP = 0x5d8;
inline constexpr uint64_t VMCB_SAVE_RAX = 0x5f8;
inline constexpr uint64_t VMCB_SAVE_STAR = 0x600;
inline constexpr uint64_t VMCB_SAVE_SYSENTER_CS = 0x628;
inline constexpr uint64_t VMCB_SAVE_SYSENTER_ESP = 0x630;
inline constexpr uint64_t VMCB_SAVE_SYSENTER_EIP = 0x638;
inline constexpr uint64_t VMCB_SAVE_CR2 = 0x640;

// A segment record: selector, packed attributes, limit, base.
inline constexpr uint64_t VMCB_SEG_SELECTOR = 0x0;
inline constexpr uint64_t VMCB_SEG_ATTRIB = 0x2;
inline constexpr uint64_t VMCB_SEG_LIMIT = 0x4;
inline constexpr uint64_t VMCB_SEG_BASE = 0x8;

// Virtual interrupt control.
inline constexpr uint32_t V_TPR_MASK = 0x0f;
inline constexpr uint32_t V_IRQ_MASK = 1u << 8;
inline constexpr uint32_t V_INTR_MASKING_MASK = 1u << 24;

// Event injection.
inline constexpr uint32_t SVM_EVTINJ_VEC_MASK = 0xff;
inline constexpr uint32_t SVM_EVTINJ_TYPE_SHIFT = 8;
inline constexpr uint32_t SVM_EVTINJ_TYPE_MASK = 7u << SVM_EVTINJ_TYPE_SHIFT;
inline constexpr uint32_t SVM_EVTINJ_TYPE_INTR = 0u << SVM_EVTINJ_TYPE_SHIFT;
inline constexpr uint32_t SVM_EVTINJ_TYPE_NMI = 2u << SVM_EVTINJ_TYPE_SHIFT;
inline constexpr uint32_t SVM_EVTINJ_TYPE_EXEPT = 3u << SVM_EVTINJ_TYPE_SHIFT;
inline constexpr uint32_t SVM_EVTINJ_TYPE_SOFT = 4u << SVM_EVTINJ_TYPE_SHIFT;
inline constexpr uint32_t SVM_EVTINJ_VALID_ERR = 1u << 11;
inline constexpr uint32_t SVM_EVTINJ_VALID = 1u << 31;

// Exit codes known outside the translator.
inline constexpr uint32_t SVM_EXIT_EXCP_BASE = 0x040;
inline constexpr uint32_t SVM_EXIT_INTR = 0x060;
inline constexpr uint32_t SVM_EXIT_SMI = 0x062;
inline constexpr uint32_t SVM_EXIT_INIT = 0x063;
inline constexpr uint32_t SVM_EXIT_VINTR = 0x064;
inline constexpr uint32_t SVM_EXIT_CPUID = 0x072;
inline constexpr uint32_t SVM_EXIT_SWINT = 0x075;
inline constexpr uint32_t SVM_EXIT_INVLPGA = 0x07a;
inline constexpr uint32_t SVM_EXIT_IOIO = 0x07b;
inline constexpr uint32_t SVM_EXIT_MSR = 0x07c;
inline constexpr uint32_t SVM_EXIT_SHUTDOWN = 0x07f;
inline constexpr uint32_t SVM_EXIT_VMRUN = 0x080;
inline constexpr uint32_t SVM_EXIT_VMMCALL = 0x081;
inline constexpr uint32_t SVM_EXIT_VMLOAD = 0x082;
inline constexpr uint32_t SVM_EXIT_VMSAVE = 0x083;
inline constexpr uint32_t SVM_EXIT_STGI = 0x084;
inline constexpr uint32_t SVM_EXIT_CLGI = 0x085;
inline constexpr uint32_t SVM_EXIT_SKINIT = 0x086;

// Bits of the general intercept word: bit n intercepts exit code 0x60 + n.
inline constexpr unsigned SVM_INTERCEPT_IOIO_PROT = SVM_EXIT_IOIO - SVM_EXIT_INTR;
inline constexpr unsigned SVM_INTERCEPT_MSR_PROT = SVM_EXIT_MSR - SVM_EXIT_INTR;

// The packed attributes of a VMCB segment record from a segment cache's
// flags (flags bits 8-15 and 20-23), and back.
constexpr uint16_t svm_pack_attrib(uint32_t flags)
{
    return uint16_t(((flags >> 8) & 0xff) | ((flags >> 12) & 0x0f00));
}
constexpr uint32_t svm_unpack_attrib(uint16_t attrib)
{
    return ((uint32_t(attrib) & 0xff) << 8) | ((uint32_t(attrib) & 0x0f00) << 12);
}

// Leaves to the SVM host with #VMEXIT when the intercept of exit code type
// is enabled; nothing outside an SVM guest.  param is the exit information
// 1 (for the MSR intercept: 0 read, 1 write).
void cpu_svm_check_intercept(CPUX86State *env, uint32_t type, uint64_t param, uintptr_t retaddr);
// Requests a #VMEXIT (exception_index 0x100 + code, the exit information 1
// in the pending error code) and leaves translated code.
ZYVA_NORETURN void cpu_svm_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1,
                                  uintptr_t retaddr);
// Performs the #VMEXIT that cpu_svm_vmexit requested: saves the guest into
// the VMCB and reloads the host from the host-save area.
void x86_svm_do_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1);
