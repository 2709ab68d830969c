// SVM on the x86 test machine: a small hypervisor snippet enables SVM,
// runs a nested guest with VMRUN from a VMCB the test prepares, and goes on
// after the #VMEXIT; the test reads the exit record from the VMCB.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "isa-pic-fixture.h"
#include "target/i386/svm.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"
#include "util/main-loop.h"

namespace {

// A model with SVM.
constexpr const char *SVM_MODEL = "phenom";

constexpr uint32_t VMCB = 0x20000;
constexpr uint32_t HSAVE = 0x21000;
constexpr uint32_t IOPM = 0x22000;  // 12 KiB
constexpr uint32_t MSRPM = 0x25000; // 8 KiB
constexpr uint32_t GUEST_IDT = 0x28000;
constexpr uint32_t GUEST_ESP = 0x5000;

// The guest's code starts at snippet offset 0x200; its page-fault handler
// at 0x300.
constexpr uint32_t GUEST_OFFSET = 0x200;
constexpr uint32_t HANDLER_OFFSET = 0x300;

// The hypervisor: SVME on, the host-save area, VMRUN; after the #VMEXIT
// a read of CR0 and a CPUID, which nothing may intercept outside the
// guest, then success.
constexpr const char *HOST = R"(
        mov ecx, 0xc0000080
        rdmsr
        or eax, 0x1000
        wrmsr
        mov ecx, 0xc0010117
        mov eax, 0x21000
        xor edx, edx
        wrmsr
        mov eax, 0x20000
        vmrun
        mov eax, cr0
        cpuid
        stgi
        EXIT 0
)";

uint64_t bit(unsigned n)
{
    return uint64_t(1) << n;
}

constexpr unsigned INTERCEPT_CPUID = SVM_EXIT_CPUID - SVM_EXIT_INTR;
constexpr unsigned INTERCEPT_HLT = 0x78 - SVM_EXIT_INTR;
constexpr unsigned INTERCEPT_SHUTDOWN = SVM_EXIT_SHUTDOWN - SVM_EXIT_INTR;

void write_segment(X86Machine &m, uint32_t at, const X86SegmentCache &sc)
{
    m.write16(at, uint16_t(sc.selector));
    m.write16(at + 2, svm_pack_attrib(sc.flags));
    m.write32(at + 4, sc.limit);
    m.write32(at + 8, sc.base);
    m.write32(at + 12, 0);
}

void write64(X86Machine &m, uint32_t at, uint64_t v)
{
    m.write32(at, uint32_t(v));
    m.write32(at + 4, uint32_t(v >> 32));
}

uint64_t read64(X86Machine &m, uint32_t at)
{
    return m.read32(at) | (uint64_t(m.read32(at + 4)) << 32);
}

// A guest in the hypervisor's own flat segments, at the guest code with
// its own stack and an IDT whose only gate is the page-fault handler.  A
// triple fault of the guest exits (instead of resetting the machine).
void prepare_guest(X86Machine &m, uint64_t intercepts)
{
    CPUX86State *env = m.env();
    const int segs[] = {R_ES, R_CS, R_SS, R_DS};
    const uint32_t offsets[] = {VMCB_SAVE_ES, VMCB_SAVE_CS, VMCB_SAVE_SS, VMCB_SAVE_DS};
    for (int i = 0; i < 4; i++) {
        write_segment(m, VMCB + offsets[i], env->segs[segs[i]]);
    }
    m.write32(VMCB + VMCB_SAVE_GDTR + 4, env->gdt.limit);
    write64(m, VMCB + VMCB_SAVE_GDTR + 8, env->gdt.base);
    m.write32(VMCB + VMCB_SAVE_IDTR + 4, 0x7ff);
    write64(m, VMCB + VMCB_SAVE_IDTR + 8, GUEST_IDT);
    write64(m, VMCB + VMCB_SAVE_CR0, env->cr[0]);
    write64(m, VMCB + VMCB_SAVE_CR4, env->cr[4]);
    write64(m, VMCB + VMCB_SAVE_EFER, X86_EFER_SVME);
    write64(m, VMCB + VMCB_SAVE_RFLAGS, 2);
    write64(m, VMCB + VMCB_SAVE_RIP, x86_snippet_eip(X86Mode::Kernel, GUEST_OFFSET));
    write64(m, VMCB + VMCB_SAVE_RSP, GUEST_ESP);
    write64(m, VMCB + VMCB_SAVE_DR7, 0x400);
    write64(m, VMCB + VMCB_IOPM_BASE, IOPM);
    write64(m, VMCB + VMCB_MSRPM_BASE, MSRPM);
    write64(m, VMCB + VMCB_INTERCEPT, intercepts | bit(INTERCEPT_SHUTDOWN));
    // CR0 reads exit in the guest (which never reads it); the intercept
    // word stays loaded after the #VMEXIT, where the host's read of CR0
    // must not exit.
    m.write16(VMCB + VMCB_INTERCEPT_CR_READ, 1);

    // Vector 14: a 32-bit interrupt gate to the handler.
    const uint32_t handler = x86_snippet_eip(X86Mode::Kernel, HANDLER_OFFSET);
    const uint32_t gate = GUEST_IDT + 14 * 8;
    m.write32(gate, (uint32_t(X86_SEL_CODE32) << 16) | (handler & 0xffff));
    m.write32(gate + 4, (handler & 0xffff0000) | 0x8e00);
}

std::string program(const char *guest, const char *handler)
{
    return std::string(HOST) + "AT " + std::to_string(GUEST_OFFSET) + "\n" + guest + "\nAT " +
           std::to_string(HANDLER_OFFSET) + "\n" + handler + "\n";
}

using Setup = std::function<void(X86Machine &)>;

struct SvmCase {
    const char *name;
    const char *guest;
    uint64_t intercepts;
    Setup setup;
    uint32_t exit_code;
    uint64_t exit_info_1;
    // Snippet offset of the guest RIP saved at the #VMEXIT.
    uint32_t rip_offset;
    // Exit information 2 when it is an EIP: this many bytes after the
    // guest's start (the instruction after the intercepted one); 0: the
    // value VMRUN cleared.
    uint32_t next_eip_length = 0;
    std::vector<uint32_t> guest_reports = {};
};

void PrintTo(const SvmCase &c, std::ostream *os)
{
    *os << c.name;
}

class SvmExitTest : public ::testing::TestWithParam<SvmCase> {};

constexpr const char *HANDLER = R"(
        pop eax
        out 0xf0, eax
        hlt
)";

TEST_P(SvmExitTest, ExitsToTheHostWithItsRecord)
{
    const SvmCase &c = GetParam();
    X86Machine m(1 << 20, SVM_MODEL);
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, program(c.guest, HANDLER)));
    prepare_guest(m, c.intercepts);
    if (c.setup) {
        c.setup(m);
    }
    x86_expect_exit_with_reports(m, c.guest_reports);

    EXPECT_EQ(m.read32(VMCB + VMCB_EXIT_CODE), c.exit_code);
    EXPECT_EQ(read64(m, VMCB + VMCB_EXIT_INFO_1), c.exit_info_1);
    const uint64_t info2 =
        c.next_eip_length ? x86_snippet_eip(X86Mode::Kernel, GUEST_OFFSET) + c.next_eip_length
                          : 0;
    EXPECT_EQ(read64(m, VMCB + VMCB_EXIT_INFO_2), info2);
    EXPECT_EQ(read64(m, VMCB + VMCB_SAVE_RIP), x86_snippet_eip(X86Mode::Kernel, c.rip_offset));
    EXPECT_EQ(m.read32(VMCB + VMCB_EVENT_INJ), 0u);

    // Back in the host: the instruction after VMRUN ran, outside the
    // guest, with its own stack.
    CPUX86State *env = m.env();
    EXPECT_FALSE(env->hflags & X86_HFLAG_SVM_GUEST);
    EXPECT_EQ(env->intercept, 0u);
    EXPECT_EQ(env->intercept_cr_read, 1u);
    EXPECT_TRUE(env->hflags2 & X86_HFLAG2_GIF); // STGI after the exit
    EXPECT_EQ(m.reg(R_ESP), 0x6000u);
}

const SvmCase svm_cases[] = {
    {"CpuidIntercepted", "cpuid", bit(INTERCEPT_CPUID), nullptr, SVM_EXIT_CPUID, 0,
     GUEST_OFFSET},
    // A 2-byte IN from 0x71 checks bits 1 and 2 of the map's word at
    // 0x0e: bit 2 (port 0x72) alone intercepts it.
    {"TwoByteInCoversTheNextPortsBit", "in ax, 0x71", bit(SVM_INTERCEPT_IOIO_PROT),
     [](X86Machine &m) { m.write8(IOPM + 0x0e, 0x04); }, SVM_EXIT_IOIO, 0x00710021, GUEST_OFFSET,
     3},
    // No bit for the port: the IN runs, the HLT after it exits.
    {"PortWithoutItsBitRuns", "in al, 0x71\nhlt", bit(SVM_INTERCEPT_IOIO_PROT) | bit(INTERCEPT_HLT),
     [](X86Machine &m) { m.write8(IOPM + 0x0e, 0x01); }, 0x78, 0, GUEST_OFFSET + 2},
    // The exit information of a port at or above 0x8000 has a zero upper
    // half.
    {"HighPortExitInfoWidenedWithZeros", "mov dx, 0x9000\nin al, dx", bit(SVM_INTERCEPT_IOIO_PROT),
     [](X86Machine &m) { m.write8(IOPM + 0x9000 / 8, 0x01); }, SVM_EXIT_IOIO, 0x90000011,
     GUEST_OFFSET + 4, 5},
    // MSR 0xc0000080: bit 0 (read) of the map's byte 0x820.
    {"MsrReadIntercepted", "mov ecx, 0xc0000080\nrdmsr", bit(SVM_INTERCEPT_MSR_PROT),
     [](X86Machine &m) { m.write8(MSRPM + 0x820, 0x01); }, SVM_EXIT_MSR, 0, GUEST_OFFSET + 5},
    // The odd bit intercepts writes only: the read runs.
    {"MsrWriteUsesTheOddBit", "mov ecx, 0xc0000080\nrdmsr\nwrmsr", bit(SVM_INTERCEPT_MSR_PROT),
     [](X86Machine &m) { m.write8(MSRPM + 0x820, 0x02); }, SVM_EXIT_MSR, 1, GUEST_OFFSET + 7},
    {"MsrOutsideTheMapAlwaysExits", "mov ecx, 0x40000000\nrdmsr", bit(SVM_INTERCEPT_MSR_PROT),
     nullptr, SVM_EXIT_MSR, 0, GUEST_OFFSET + 5},
    // VMMCALL without its intercept is #UD, which the exception
    // intercepts take.
    {"UndefinedOpcodeIntercepted", "vmmcall", 0,
     [](X86Machine &m) { m.write32(VMCB + VMCB_INTERCEPT_EXCEPTIONS, 1u << X86_EXCP_UD); },
     SVM_EXIT_EXCP_BASE + X86_EXCP_UD, 0, GUEST_OFFSET},
    // An injected page fault with the error-code-valid bit clear: the
    // vector decides, error code 2 is pushed before the first guest
    // instruction runs.
    {"InjectedPageFaultPushesItsErrorCode", "cpuid", bit(INTERCEPT_HLT) | bit(INTERCEPT_CPUID),
     [](X86Machine &m) {
         m.write32(VMCB + VMCB_EVENT_INJ, SVM_EVTINJ_VALID | SVM_EVTINJ_TYPE_EXEPT | 14);
         m.write32(VMCB + VMCB_EVENT_INJ_ERR, 2);
     },
     0x78, 0, HANDLER_OFFSET + 3, 0, {2}},
};

INSTANTIATE_TEST_SUITE_P(Svm, SvmExitTest, ::testing::ValuesIn(svm_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class SvmTest : public ::testing::Test {
  protected:
    X86Machine m{1 << 20, SVM_MODEL};

    void start(const char *guest, uint64_t intercepts)
    {
        ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, program(guest, HANDLER)));
        prepare_guest(m, intercepts);
    }
};

TEST_F(SvmTest, InterruptShadowIsRecordedAndCleared)
{
    start("mov ax, ss\nmov ss, ax\ncpuid", bit(INTERCEPT_CPUID));
    x86_expect_exit_with_reports(m, {});
    EXPECT_EQ(m.read32(VMCB + VMCB_EXIT_CODE), SVM_EXIT_CPUID);
    EXPECT_EQ(m.read32(VMCB + VMCB_INT_STATE), 1u);
    EXPECT_FALSE(m.env()->hflags & X86_HFLAG_IRQ_SHADOW);
}

TEST_F(SvmTest, NoShadowRecordsZero)
{
    start("cpuid", bit(INTERCEPT_CPUID));
    m.write32(VMCB + VMCB_INT_STATE, 0xffffffff);
    x86_expect_exit_with_reports(m, {});
    EXPECT_EQ(m.read32(VMCB + VMCB_INT_STATE), 0u);
}

TEST_F(SvmTest, GuestStateIsSavedAndHostStateRestored)
{
    start("mov eax, 0x1234\nmov esp, 0x4800\ncpuid", bit(INTERCEPT_CPUID));
    m.reg(R_EBX) = 0x55;
    x86_expect_exit_with_reports(m, {});
    EXPECT_EQ(read64(m, VMCB + VMCB_SAVE_RAX), 0x1234u);
    EXPECT_EQ(read64(m, VMCB + VMCB_SAVE_RSP), 0x4800u);
    EXPECT_EQ(m.read8(VMCB + VMCB_SAVE_CPL), 0u);
    EXPECT_EQ(m.read16(VMCB + VMCB_SAVE_CS), X86_SEL_CODE32);
    // The host's EAX is what VMRUN held: the VMCB address (then CPUID's
    // answer overwrote it); its IDT is its own again.
    EXPECT_EQ(m.env()->idt.limit, 0u);
    EXPECT_EQ(read64(m, HSAVE + VMCB_SAVE_RAX), VMCB);
    EXPECT_EQ(m.env()->efer & X86_EFER_SVME, X86_EFER_SVME);
}

// A guest at CPL 0 sees its own exceptions through its IDT when they are
// not intercepted: the page-fault handler runs for an injected #PF only
// when the hypervisor asks; the exit interrupt information of a delivered
// event has its valid bit clear.
TEST_F(SvmTest, DeliveredInjectionLeavesNoValidExitInterruptInfo)
{
    start("cpuid", bit(INTERCEPT_HLT));
    m.write32(VMCB + VMCB_EVENT_INJ, SVM_EVTINJ_VALID | SVM_EVTINJ_TYPE_EXEPT | 14);
    x86_expect_exit_with_reports(m, {0});
    EXPECT_EQ(m.read32(VMCB + VMCB_EXIT_INT_INFO) & SVM_EVTINJ_VALID, 0u);
}

// An injected external interrupt is delivered through the guest's IDT by
// VMRUN itself, once, with no error code.
TEST_F(SvmTest, InjectedExternalInterruptIsDeliveredOnce)
{
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, program("hlt", HANDLER) + R"(
AT 0x380
        REPORT 0x30
        REPORT dword [esp + 4]
        hlt
)"));
    prepare_guest(m, bit(INTERCEPT_HLT));
    const uint32_t handler = x86_snippet_eip(X86Mode::Kernel, 0x380);
    const uint32_t gate = GUEST_IDT + 0x30 * 8;
    m.write32(gate, (uint32_t(X86_SEL_CODE32) << 16) | (handler & 0xffff));
    m.write32(gate + 4, (handler & 0xffff0000) | 0x8e00);
    m.write32(VMCB + VMCB_EVENT_INJ, SVM_EVTINJ_VALID | SVM_EVTINJ_TYPE_INTR | 0x30);
    // The frame's EIP is the guest's first instruction, which never ran.
    x86_expect_exit_with_reports(m, {0x30, x86_snippet_eip(X86Mode::Kernel, GUEST_OFFSET)});
    EXPECT_EQ(m.read32(VMCB + VMCB_EXIT_CODE), 0x78u);
    EXPECT_EQ(m.read32(VMCB + VMCB_EXIT_INT_INFO) & SVM_EVTINJ_VALID, 0u);
}

// VMSAVE writes FS, GS, TR, LDTR and the four MSRs to the area in EAX;
// VMLOAD reads them back from another area.
TEST_F(SvmTest, VmsaveAndVmloadMoveTheExtraState)
{
    constexpr uint32_t SAVE_AREA = 0x2a000;
    constexpr uint32_t LOAD_AREA = 0x2b000;
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, R"(
        mov ecx, 0xc0000080
        rdmsr
        or eax, 0x1000
        wrmsr
        mov ecx, 0x175
        mov eax, 0x7100
        xor edx, edx
        wrmsr
        mov eax, 0x2a000
        vmsave
        mov eax, 0x2b000
        vmload
        EXIT 0
)"));
    CPUX86State *env = m.env();
    m.load_seg(R_FS, 0x10, 0x1234000, 0xfffff, 0x00c09300);
    // What VMLOAD finds: GS 0x2b based at 0x5000, a TR record, SYSENTER_EIP.
    const X86SegmentCache gs = {0x2b, 0x5000, 0xffff, 0x0000f300};
    write_segment(m, LOAD_AREA + VMCB_SAVE_FS, env->segs[R_FS]);
    write_segment(m, LOAD_AREA + VMCB_SAVE_GS, gs);
    const X86SegmentCache tr = {0x30, 0x900, 0x2067, 0x00008b00};
    write_segment(m, LOAD_AREA + VMCB_SAVE_TR, tr);
    write64(m, LOAD_AREA + VMCB_SAVE_SYSENTER_EIP, 0xffffffffc0de0000ull);
    x86_expect_exit_with_reports(m, {});

    EXPECT_EQ(m.read16(SAVE_AREA + VMCB_SAVE_FS), 0x10);
    EXPECT_EQ(m.read16(SAVE_AREA + VMCB_SAVE_FS + 2), svm_pack_attrib(0x00c09300));
    EXPECT_EQ(read64(m, SAVE_AREA + VMCB_SAVE_FS + 8), 0x1234000u);
    EXPECT_EQ(read64(m, SAVE_AREA + VMCB_SAVE_SYSENTER_ESP), 0x7100u);
    EXPECT_EQ(m.read16(SAVE_AREA + VMCB_SAVE_TR), X86_SEL_TSS);

    EXPECT_EQ(env->segs[R_GS].selector, 0x2bu);
    EXPECT_EQ(env->segs[R_GS].base, 0x5000u);
    EXPECT_EQ(env->segs[R_GS].flags, 0x0000f300u);
    EXPECT_EQ(env->tr.limit, 0x2067u);
    // The MSR values keep their low 32 bits; an area without a value
    // clears the others.
    EXPECT_EQ(env->sysenter_eip, 0xc0de0000u);
    EXPECT_EQ(env->sysenter_esp, 0u);
}

// With GIF clear a pending external interrupt waits, whatever EFLAGS.IF
// says; STGI lets it in before the next instruction.
TEST_F(SvmTest, ClearedGifHoldsInterruptsUntilStgi)
{
    ASSERT_TRUE(x86_start_snippet(m, X86Mode::Kernel, R"(
        mov ecx, 0xc0000080
        rdmsr
        or eax, 0x1000
        wrmsr
        lidt [idtr]
        clgi
        sti
        nop
        nop
        REPORT 1
        stgi
        REPORT 3
        cli
        EXIT 0
AT 0x100
        REPORT 2
        iret
AT 0x120
idtr:   dw 0x7ff
        dd 0x29000
)"));
    const uint32_t handler = x86_snippet_eip(X86Mode::Kernel, 0x100);
    m.write32(0x29000 + 0x30 * 8, (uint32_t(X86_SEL_CODE32) << 16) | (handler & 0xffff));
    m.write32(0x29000 + 0x30 * 8 + 4, (handler & 0xffff0000) | 0x8e00);
    test_pic::request_vector(0x30);
    zyva_mutex_lock_iothread();
    cpu_interrupt(m.cs(), CPU_INTERRUPT_HARD);
    zyva_mutex_unlock_iothread();
    x86_expect_exit_with_reports(m, {1, 2, 3});
}

} // namespace
