// System-management mode on the x86 test machine: an SMI saves the state
// at the top of SMRAM and starts the handler at SMBASE:0x8000; RSM
// restores the saved state, relocates SMBASE when the handler asks for it,
// and keeps an interrupted NMI handler's blocking.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/core/cpu.h"
#include "target/i386/smm.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-log-capture.h"
#include "target/i386/x86-snippet.h"

namespace {

constexpr uint32_t DEFAULT_SMBASE = 0x30000;

// A handler assembled for SMBASE:0x8000 (16-bit code).
void load_handler(X86Machine &m, uint32_t smbase, const std::string &body)
{
    std::string error;
    auto bytes = x86_assemble("bits 16\norg 0x8000\n" + body, &error);
    ASSERT_FALSE(bytes.empty()) << error;
    m.load(smbase + 0x8000, bytes);
}

// The handler stops the run with status 1 inside SMM, then goes on with
// its tail when run again.
std::string stop_then(const std::string &tail)
{
    return "mov al, 1\nout 0xf4, al\nhlt\n" + tail;
}

class SmmTest : public ::testing::Test {
  protected:
    X86Machine m_;

    // Protected mode at the snippet, with values in the registers that the
    // save map holds, and an SMI pending.
    void start(const std::string &body)
    {
        ASSERT_TRUE(x86_start_snippet(m_, X86Mode::Kernel, body));
        for (int r = 0; r < 8; r++) {
            if (r != R_ESP) {
                m_.reg(r) = 0x11111111u * uint32_t(r + 1);
            }
        }
        m_.env()->dr[6] = 0xffff0ff1;
        m_.env()->dr[7] = 0x00000500;
        m_.env()->cr[2] = 0x1234;
        cpu_interrupt(m_.cs(), CPU_INTERRUPT_SMI);
    }

    uint32_t saved(uint32_t smbase, uint32_t offset) { return m_.read32(smbase + 0x8000 + offset); }
};

TEST_F(SmmTest, EntrySavesTheStateAndStartsTheHandlerInBigRealMode)
{
    start("mov al, 0\nout 0xf4, al\nhlt\n");
    load_handler(m_, DEFAULT_SMBASE, stop_then("rsm\n"));
    const uint32_t esp = m_.reg(R_ESP);
    const uint32_t cr0 = m_.env()->cr[0];
    X86RunResult r = m_.run();
    ASSERT_EQ(r.stop, X86Stop::Exit);
    ASSERT_EQ(r.status, 1);

    CPUX86State *env = m_.env();
    EXPECT_NE(env->hflags & X86_HFLAG_SMM, 0u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x3000u);
    EXPECT_EQ(env->segs[R_CS].base, DEFAULT_SMBASE);
    EXPECT_EQ(env->eflags, 0x2u);
    EXPECT_EQ(env->cr[0] & (X86_CR0_PE | X86_CR0_PG), 0u);
    EXPECT_EQ(env->cr[4], 0u);
    EXPECT_EQ(env->dr[7], 0x400u);
    EXPECT_EQ(x86_cpl(env), 0);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        EXPECT_EQ(env->segs[seg].selector, 0u) << seg;
        EXPECT_EQ(env->segs[seg].base, 0u) << seg;
        EXPECT_EQ(env->segs[seg].limit, 0xffffffffu) << seg;
        EXPECT_EQ(env->segs[seg].flags, 0x809300u) << seg;
    }

    // The fixture's flat segments: code 0x00cf9b00, data 0x00cf9300; the
    // attribute words keep flag bits 8-15 and 20-23.
    const uint32_t gdt_base = X86_FIXTURE_GDT;
    struct Field {
        const char *name;
        uint32_t offset;
        uint32_t value;
    };
    const Field fields[] = {
        {"CR0", 0x7ffc, cr0},
        {"EFLAGS", 0x7ff4, 0x2},
        {"EIP", 0x7ff0, X86_SNIPPET_BASE},
        {"EDI", 0x7fec, 0x88888888},
        {"ESI", 0x7fe8, 0x77777777},
        {"EBP", 0x7fe4, 0x66666666},
        {"ESP", 0x7fe0, esp},
        {"EBX", 0x7fdc, 0x44444444},
        {"EDX", 0x7fd8, 0x33333333},
        {"ECX", 0x7fd4, 0x22222222},
        {"EAX", 0x7fd0, 0x11111111},
        {"DR6", 0x7fcc, 0xffff0ff1},
        {"DR7", 0x7fc8, 0x500},
        {"TR", 0x7fc4, X86_SEL_TSS},
        {"ES", 0x7fa8, X86_SEL_DATA32},
        {"CS", 0x7fac, X86_SEL_CODE32},
        {"SS", 0x7fb0, X86_SEL_DATA32},
        {"ES attributes", 0x7f84, 0xc093},
        {"ES limit", 0x7f88, 0xffffffff},
        {"CS attributes", 0x7f90, 0xc09b},
        {"CS base", 0x7f98, 0},
        {"GDTR base", 0x7f74, gdt_base},
        {"DS attributes", 0x7f2c, 0xc093},
        {"GS limit", 0x7f48, 0xffffffff},
        {"CR4", 0x7f14, 0},
        {"revision", 0x7efc, SMM_REVISION_ID},
        {"SMBASE", 0x7ef8, DEFAULT_SMBASE},
    };
    for (const Field &f : fields) {
        EXPECT_EQ(saved(DEFAULT_SMBASE, f.offset), f.value) << f.name;
    }
}

TEST_F(SmmTest, RsmRestoresTheInterruptedState)
{
    start("out 0xf0, eax\nmov eax, ebx\nout 0xf0, eax\nmov al, 0\nout 0xf4, al\nhlt\n");
    // The handler clobbers what it may: RSM brings it all back.
    load_handler(m_, DEFAULT_SMBASE, R"(
        mov eax, 0xdead
        mov ebx, 0xbeef
        mov esp, 0x100
        std
        rsm
    )");
    CPUX86State *env = m_.env();
    const X86SegmentCache cs_before = env->segs[R_CS];
    const X86SegmentCache tr_before = env->tr;
    const X86SegmentCache gdt_before = env->gdt;
    const uint32_t esp_before = m_.reg(R_ESP);

    x86_expect_exit_with_reports(m_, {0x11111111, 0x44444444});
    EXPECT_EQ(env->hflags & X86_HFLAG_SMM, 0u);
    EXPECT_EQ(env->segs[R_CS].selector, cs_before.selector);
    // The attribute word holds no limit bits: the limit is restored whole
    // from its own slot.
    EXPECT_EQ(env->segs[R_CS].flags, cs_before.flags & ~0x000f0000u);
    EXPECT_EQ(env->segs[R_CS].limit, cs_before.limit);
    EXPECT_NE(env->hflags & X86_HFLAG_CODE32, 0u);
    EXPECT_NE(env->hflags & X86_HFLAG_PROTECTED, 0u);
    EXPECT_EQ(env->tr.selector, tr_before.selector);
    EXPECT_EQ(env->tr.base, tr_before.base);
    EXPECT_EQ(env->tr.flags, tr_before.flags);
    EXPECT_EQ(env->gdt.base, gdt_before.base);
    EXPECT_EQ(env->gdt.limit, gdt_before.limit);
    EXPECT_EQ(m_.reg(R_ESP), esp_before);
    EXPECT_EQ(env->eflags & X86_EFLAGS_DF, 0u);
    EXPECT_EQ(env->dr[6], 0xffff0ff1u);
    EXPECT_EQ(env->dr[7], 0x500u);
    EXPECT_EQ(env->smbase, DEFAULT_SMBASE);
}

TEST_F(SmmTest, RelocatedSmbaseTakesEffectAtTheNextSmi)
{
    start("mov al, 0\nout 0xf4, al\nhlt\n");
    load_handler(m_, DEFAULT_SMBASE, "mov dword [cs:0xfef8], 0xa0000\nrsm\n");
    x86_expect_exit_with_reports(m_, {});
    EXPECT_EQ(m_.env()->smbase, 0xa0000u);

    // The next SMI saves between 0xa0000 + 0xfef8 and 0xa0000 + 0xffff and
    // starts at 0xa8000.
    start("mov al, 0\nout 0xf4, al\nhlt\n");
    const uint32_t cr0 = m_.env()->cr[0];
    load_handler(m_, 0xa0000, stop_then("rsm\n"));
    X86RunResult r = m_.run();
    ASSERT_EQ(r.stop, X86Stop::Exit);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(m_.env()->segs[R_CS].selector, 0xa000u);
    EXPECT_EQ(m_.env()->segs[R_CS].base, 0xa0000u);
    EXPECT_EQ(saved(0xa0000, 0x7ef8), 0xa0000u);
    EXPECT_EQ(saved(0xa0000, 0x7ff0), X86_SNIPPET_BASE);
    EXPECT_EQ(saved(0xa0000, 0x7ffc), cr0);
}

TEST_F(SmmTest, ClearedRevisionBitKeepsSmbaseAndAnEditedEipIsWhereRsmResumes)
{
    start("mov al, 2\nout 0xf4, al\nhlt\nAT 0x20\nmov al, 0\nout 0xf4, al\nhlt\n");
    load_handler(m_, DEFAULT_SMBASE,
                 "mov dword [cs:0xfef8], 0x70000\n"
                 "and dword [cs:0xfefc], ~0x20000\n"
                 "mov dword [cs:0xfff0], " +
                     std::to_string(x86_snippet_eip(X86Mode::Kernel, 0x20)) + "\nrsm\n");
    x86_expect_exit_with_reports(m_, {});
    EXPECT_EQ(m_.env()->smbase, DEFAULT_SMBASE);
}

struct NmiCase {
    const char *name;
    bool blocked_before;
};

class SmmNmiTest : public SmmTest, public ::testing::WithParamInterface<NmiCase> {};

TEST_P(SmmNmiTest, NmisAreBlockedInSmmAndAnInterruptedHandlerStaysBlocked)
{
    const NmiCase &c = GetParam();
    start("mov al, 0\nout 0xf4, al\nhlt\n");
    load_handler(m_, DEFAULT_SMBASE, stop_then("rsm\n"));
    CPUX86State *env = m_.env();
    if (c.blocked_before) {
        env->hflags2 |= X86_HFLAG2_NMI_BLOCKED;
    }
    X86RunResult r = m_.run();
    ASSERT_EQ(r.stop, X86Stop::Exit);
    ASSERT_EQ(r.status, 1);
    EXPECT_NE(env->hflags2 & X86_HFLAG2_NMI_BLOCKED, 0u);
    EXPECT_EQ((env->hflags2 & X86_HFLAG2_SMM_NMI_BLOCKED) != 0, c.blocked_before);

    x86_expect_exit_with_reports(m_, {});
    EXPECT_EQ((env->hflags2 & X86_HFLAG2_NMI_BLOCKED) != 0, c.blocked_before);
    EXPECT_EQ(env->hflags2 & X86_HFLAG2_SMM_NMI_BLOCKED, 0u);
}

INSTANTIATE_TEST_SUITE_P(Smm, SmmNmiTest,
                         ::testing::Values(NmiCase{"Unblocked", false}, NmiCase{"InNmiHandler", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SmmTest, AnSmiInSmmWaitsForRsm)
{
    start("mov al, 0\nout 0xf4, al\nhlt\n");
    // Counts its entries in a word of SMRAM.
    load_handler(m_, DEFAULT_SMBASE, "inc dword [cs:0x7000]\n" + stop_then("rsm\n"));
    X86RunResult r = m_.run();
    ASSERT_EQ(r.stop, X86Stop::Exit);
    ASSERT_EQ(r.status, 1);
    cpu_interrupt(m_.cs(), CPU_INTERRUPT_SMI);

    // Inside SMM the SMI stays pending; RSM lets it in at once.
    r = m_.run();
    ASSERT_EQ(r.stop, X86Stop::Exit);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(m_.read32(DEFAULT_SMBASE + 0x7000), 2u);
    EXPECT_NE(m_.env()->hflags & X86_HFLAG_SMM, 0u);
    x86_expect_exit_with_reports(m_, {});
}

TEST_F(SmmTest, EntryAndRsmAreLoggedWithTheRegisterDump)
{
    start("mov al, 0\nout 0xf4, al\nhlt\n");
    load_handler(m_, DEFAULT_SMBASE, "rsm\n");
    X86LogCapture log(CPU_LOG_INT);
    x86_expect_exit_with_reports(m_, {});
    const std::string text = log.text();
    const size_t enter = text.find("SMM: enter\nEAX=11111111 ");
    const size_t leave = text.find("SMM: after RSM\nEAX=11111111 ");
    ASSERT_NE(enter, std::string::npos) << text;
    ASSERT_NE(leave, std::string::npos) << text;
    EXPECT_LT(enter, leave);
    // The dumps carry the condition-code fields; the one after RSM shows
    // the restored protected-mode code segment (its flags without the
    // limit bits, which the attribute word does not hold).
    EXPECT_NE(text.find("CCS=", enter), std::string::npos);
    EXPECT_NE(text.find("CS =0008 00000000 ffffffff 00c09b00 DPL=0 CS32", leave), std::string::npos)
        << text;
}

TEST_F(SmmTest, RsmOutsideSmmIsInvalid)
{
    m_.trap_exceptions(true);
    ASSERT_TRUE(x86_start_snippet(m_, X86Mode::Kernel, "rsm\n"));
    X86RunResult r;
    x86_expect_exception_at(m_, X86Mode::Kernel, X86_EXCP_UD, 0, &r);
}

} // namespace
