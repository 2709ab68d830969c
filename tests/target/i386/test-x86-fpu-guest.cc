// x87 code through the translator.  First the decoder's own rules on small
// guests (operand order of the ST(i) forms, FLD ST(i), FCMOVcc, FCOMI, the
// device-not-available rules of CR0.EM, CR0.TS and CR0.MP); then x87
// programs run natively and in the emulator from the same random inputs
// under each control word, comparing the FXSAVE image the program ends with
// and the values it stored.
//
// Not compared, by design: the status word's exception bits, ES and B (the
// exceptions stay in the library's flags; ZE is compared at the helper
// level), C1 (never reports rounding), the instruction and operand pointers
// and the opcode (not kept), MXCSR and the XMM registers (not x87 state),
// the bytes of the FXSAVE image that this CPU leaves unwritten.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ios>
#include <random>
#include <string>
#include <vector>

#include "oracle-guest.h"
#include "oracle-native.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"

namespace {

// ---- The decoder's rules ----

std::vector<uint32_t> run_reports(const std::string &body, const char *model = "pentium3",
                                  X86RunResult *result = nullptr)
{
    // The machine gets 16 MiB of RAM and lives just for this call, so what a caller learns about
    // the run has to come back through the report list or the result pointer.
    X86Machine m(16 << 20, model);
    EXPECT_TRUE(x86_start_snippet(m, X86Mode::Kernel, body));
    // With trapping on, an exception in the guest ends run() with X86Stop::Exception and its
    // vector. The tests that expect a fault rely on this, since their snippets install no
    // handlers.
    m.trap_exceptions(true);
    X86RunResult r = m.run();
    // A caller that passes a result pointer judges the stop itself, which is how the fault tests
    // use this function. Without one, a stop other than Exit fails the test here, so a snippet
    // that died early shows its vector and not merely a short report list.
    if (result != nullptr) {
        *result = r;
    } else {
        EXPECT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " vector " << r.vector;
    }
    return m.reports();
}

TEST(X87Decode, RegisterFormsOfDcAndDeTakeTheirOperandsInTheirOrder)
{
    // After the two loads ST0 is 3 and ST1 is 10. DC E9 gives 10 - 3 = 7 and DC E1 gives 3 - 10 =
    // -7, so a decoder that swapped the two forms would exchange the signs. DE F9 gives 10 / 3,
    // which FISTP rounds to 3.
    auto r = run_reports(R"(
        fninit
        fild dword [ten]
        fild dword [three]
        db 0xdc, 0xe9          ; reg 5: ST1 = ST1 - ST0
        fxch st1
        fistp dword [out]
        REPORT [out]
        fild dword [ten]
        fild dword [three]
        db 0xdc, 0xe1          ; reg 4: ST1 = ST0 - ST1
        fxch st1
        fistp dword [out]
        REPORT [out]
        fild dword [ten]
        fild dword [three]
        db 0xde, 0xf9          ; DIVP reg 7: ST1 = ST1 / ST0, pop
        fistp dword [out]
        REPORT [out]
        fnstsw ax
        and eax, 0x3800
        REPORT eax
        EXIT 0
    ten: dd 10
    three: dd 3
    out: dd 0
    )");
    // The last value is TOP in place. The first two blocks push two values and pop one, the third
    // pushes two and pops two, so two values remain and TOP has gone from 0 down to 6. A missing
    // or extra pop in the DE form would change it.
    std::vector<uint32_t> want = {7, uint32_t(-7), 3, 6u << 11};
    EXPECT_EQ(r, want);
}

TEST(X87Decode, FldOfAStackRegisterCopiesItsValueBeforeThePush)
{
    // FLD ST1 has to fetch its operand before TOP moves. Once the push is done, ST1 names the old
    // ST0, so a late read would report 3 where 2 is expected.
    auto r = run_reports(R"(
        fninit
        fild dword [a]
        fild dword [b]
        fild dword [c]          ; ST0 = 3, ST1 = 2, ST2 = 1
        fld st1                 ; pushes 2
        fistp dword [out]
        REPORT [out]
        fld1                    ; constants push
        fldz
        fxam                    ; +0: C3
        fnstsw ax
        and eax, 0x4700
        REPORT eax
        db 0xdb, 0xe0           ; FNENI: nothing
        db 0xdb, 0xe4           ; FNSETPM: nothing
        EXIT 0
    a: dd 1
    b: dd 2
    c: dd 3
    out: dd 0
    )");
    // The mask 0x4700 keeps C0, C1, C2 and C3. FXAM of +0 sets C3 (0x4000), and C1 stays clear
    // because the sign is positive. Reaching EXIT after that also shows that DB E0 and DB E4
    // decode without a fault.
    std::vector<uint32_t> want = {2, 0x4000};
    EXPECT_EQ(r, want);
}

TEST(X87Decode, ConditionalMovesAndEflagsComparesReadAndWriteTheFlags)
{
    // The flags come from integer ADD instructions, so the conditional moves have to see flags
    // that the translator may still hold in unevaluated form. FIST stores without popping, which
    // lets the same ST0 be looked at before and after the move that is taken.
    auto r = run_reports(R"(
        fninit
        fld1
        fldz                    ; ST0 = 0, ST1 = 1
        mov eax, 1
        add eax, 1              ; CF clear, ZF clear
        fcmovb st0, st1         ; not taken
        setc bl
        movzx ebx, bl
        REPORT ebx
        fist dword [out]
        REPORT [out]
        fcmovnb st0, st1        ; taken
        fist dword [out]
        REPORT [out]
        mov eax, 0x7fffffff
        add eax, 1              ; OF set
        fldz                    ; ST0 = 0 < ST1 = 1
        fcomi st0, st1
        setc al
        seto ah
        movzx eax, ax
        REPORT eax
        fucomip st0, st1        ; 0 vs 1 again, then pop
        setz al
        movzx eax, al
        REPORT eax
        fnstsw ax
        and eax, 0x3800
        REPORT eax
        EXIT 0
    out: dd 0
    )");
    // The value 0x0101 has CF from 0 < 1 in its low byte and OF in the next. That OF is left from
    // 0x7fffffff + 1, so FCOMI has to keep it. Three pushes and the one pop of FUCOMIP leave TOP
    // at 6.
    std::vector<uint32_t> want = {0, 0, 1, 0x0101, 0, 6u << 11};
    EXPECT_EQ(r, want);
}

// One instruction under one setting of CR0, with the outcome expected. The name becomes the suffix
// of the test's name, so it has to be unique and made of characters gtest accepts.
struct NmCase {
    const char *name;
    uint32_t cr0_bits; // set on top of the fixture's CR0
    const char *insn;
    int vector; // -1: runs
};

class X87DeviceNotAvailable : public ::testing::TestWithParam<NmCase> {};

TEST_P(X87DeviceNotAvailable, FollowsCr0)
{
    const NmCase &c = GetParam();
    // CR0 is changed by OR, so bits that the fixture set stay set. AT 0x20 places the instruction
    // under test at a fixed offset, whatever the length of the code before it, and the EIP check
    // below depends on that offset.
    std::string body = "mov eax, cr0\nor eax, " + std::to_string(c.cr0_bits) +
                       "\nmov cr0, eax\nAT 0x20\n" + c.insn + "\nEXIT 0\n";
    X86RunResult r;
    // The reports are dropped. Passing &r also keeps run_reports from failing the cases in which
    // an exception is the right outcome.
    run_reports(body, "pentium3", &r);
    if (c.vector < 0) {
        EXPECT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " " << r.vector;
    } else {
        // This has to be an ASSERT: the vector and EIP mean something only if the run stopped on
        // an exception. The EIP expected is that of the instruction itself, as for a fault.
        ASSERT_EQ(r.stop, X86Stop::Exception);
        EXPECT_EQ(r.vector, c.vector);
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x20));
    }
}

// These are the architectural positions in CR0: MP is bit 1, EM bit 2 and TS bit 3.
constexpr uint32_t MP = 2, EM = 4, TS = 8;

// The table separates two rules. An x87 instruction takes vector 7 when EM or TS is set, even a
// control one such as FNINIT. FWAIT ignores EM and takes it only when MP and TS are both set, so
// TS alone and EM alone let it run.
const NmCase nm_cases[] = {
    {"FnstswAxWithTs", TS, "fnstsw ax", 7},
    {"FninitWithEm", EM, "fninit", 7},
    {"FldWithTs", TS, "fld dword [0x9000]", 7},
    {"FwaitWithTsOnly", TS, "fwait", -1},
    {"FwaitWithMpAndTs", MP | TS, "fwait", 7},
    {"FwaitWithEmOnly", EM, "fwait", -1},
    {"FldWithMpOnly", MP, "fld dword [0x9000]", -1},
};

INSTANTIATE_TEST_SUITE_P(X87, X87DeviceNotAvailable, ::testing::ValuesIn(nm_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// FWAIT and FNOP report a pending unmasked exception as #MF with CR0.NE.
TEST(X87Decode, PendingUnmaskedExceptionIsReportedAtTheNextWait)
{
    // FWAIT and FNOP reach the check for pending exceptions by different routes in the instruction
    // set: FWAIT is an opcode of its own, while FNOP is an x87 instruction with no other effect.
    for (const char *wait : {"fwait", "fnop"}) {
        X86RunResult r;
        // OR with 0x20 sets CR0.NE. The control word 0x037b is the FNINIT value 0x037f with bit 2,
        // the zero-divide mask, cleared. The NOP between the division and offset 0x40 shows that
        // ordinary instructions don't trigger the report.
        std::string body = std::string(R"(
            mov eax, cr0
            or eax, 0x20
            mov cr0, eax
            fninit
            fldcw [cw]
            fld1
            fldz
            fdivp st1, st0          ; 1 / 0 with ZE unmasked: pending, not raised
            nop
            AT 0x40
            )") + wait + R"(
            EXIT 0
        cw: dw 0x037b
        )";
        run_reports(body, "pentium3", &r);
        ASSERT_EQ(r.stop, X86Stop::Exception) << wait;
        EXPECT_EQ(r.vector, X86_EXCP_MF) << wait;
        // The EIP has to be that of the waiting instruction at 0x40. The address of FDIVP would
        // mean the division had raised the exception at once.
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40)) << wait;
    }
}

// ---- Faulting memory operands ----

// Identity paging of the first 4 MiB with the page at 0x21000 not present.
const char *kPaging =
    "mov eax, 0x100000\nmov cr3, eax\nmov eax, cr0\nor eax, 0x80000000\nmov cr0, eax\n";

// Builds a page directory at 0x100000 whose entry 0 points to a table at 0x101000. The low bits 3
// mean present and writable, and the snippets run in kernel mode, so no user bit is needed. This
// has to be written before the guest turns on paging with the code in kPaging.
void map_with_a_hole(X86Machine &m)
{
    m.write32(0x100000, 0x101000 | 3);
    for (uint32_t i = 0; i < 1024; i++) {
        uint32_t page = i << 12;
        // The entry for 0x21000 is left zero, so touching any byte of that page raises a page
        // fault, while 0x20fff and 0x22000 on either side stay usable. The operands below are
        // placed around these two edges.
        m.write32(0x101000 + 4 * i, page == 0x21000 ? 0 : page | 3);
    }
}

// The result of a run together with the x87 stack position at the stop. In fptags 0 stands for a
// valid register and 1 for an empty one.
struct FaultRun {
    X86RunResult r;
    uint32_t fptop;
    uint8_t tag_of_st0;
};

FaultRun run_faulting(X86Machine &m, const std::string &body)
{
    map_with_a_hole(m);
    EXPECT_TRUE(x86_start_snippet(m, X86Mode::Kernel, std::string(kPaging) + body));
    m.trap_exceptions(true);
    FaultRun f;
    f.r = m.run();
    // Read after the run, so these show the state the fault left behind. The tag is looked up
    // through the TOP found at that moment, not through the one the test expects.
    f.fptop = m.env()->fptop;
    f.tag_of_st0 = m.env()->fptags[f.fptop];
    return f;
}

TEST(X87Faults, LoadsFaultBeforeTheStackChanges)
{
    // The operands cross the edge at different points. The tword at 0x20ffa has 6 bytes before the
    // hole and 4 in it, so its significand is split, and FBLD at 0x20ff8 has just its last 2 bytes
    // in the hole. The FILD operand lies wholly inside.
    for (const char *load : {"fld tword [0x20ffa]", "fld qword [0x20ffc]", "fbld [0x20ff8]",
                             "fild dword [0x21000]"}) {
        X86Machine m;
        FaultRun f = run_faulting(m, std::string("fninit\nfld1\nAT 0x40\n") + load + "\nEXIT 0");
        ASSERT_EQ(f.r.stop, X86Stop::Exception) << load;
        EXPECT_EQ(f.r.vector, 14) << load;
        EXPECT_EQ(f.r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40)) << load;
        // FLD1 moved TOP from 0 to 7. If the load had pushed before its memory access, TOP would
        // be 6 and register 6 would be marked valid, which the next check also rules out.
        EXPECT_EQ(f.fptop, 7u) << load;
        EXPECT_EQ(m.env()->fptags[6], 1) << load;
    }
}

TEST(X87Faults, StoresFaultBeforeThePop)
{
    // For the tword at 0x20ff8 the 8-byte significand fits before the hole and the sign and
    // exponent fall into it, so the fault comes after part of the store has been possible. The pop
    // still must not have happened.
    for (const char *store : {"fistp dword [0x21000]", "fstp qword [0x20ffc]",
                              "fstp tword [0x20ff8]", "fisttp word [0x21000]"}) {
        X86Machine m;
        FaultRun f = run_faulting(m, std::string("fninit\nfld1\nAT 0x40\n") + store + "\nEXIT 0");
        ASSERT_EQ(f.r.stop, X86Stop::Exception) << store;
        EXPECT_EQ(f.r.vector, 14) << store;
        EXPECT_EQ(f.r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40)) << store;
        EXPECT_EQ(f.fptop, 7u) << store;
        // Together with TOP at 7 this says the 1.0 is still on the stack, so a handler that maps
        // the page can restart the store.
        EXPECT_EQ(f.tag_of_st0, 0) << store;
    }
}

// The arithmetic on a memory operand faults at the instruction with ST0 and
// the status word as they were.
TEST(X87Faults, ArithmeticOnAFaultingOperandLeavesSt0)
{
    // The list mixes real and integer operands, reversed and plain forms, and places the operand
    // both across the edge and inside the hole. FIDIVR at 0x20fff, for example, has one byte on
    // each side.
    for (const char *op : {"fadd dword [0x21000]", "fdivr qword [0x20ffc]", "fmul qword [0x21000]",
                           "fsub dword [0x20ffe]", "fiadd dword [0x20ffd]", "fidivr word [0x20fff]",
                           "fimul word [0x21000]", "fisubr dword [0x21000]"}) {
        X86Machine m;
        FaultRun f = run_faulting(m, std::string("fninit\nfld1\nAT 0x40\n") + op + "\nEXIT 0");
        ASSERT_EQ(f.r.stop, X86Stop::Exception) << op;
        EXPECT_EQ(f.r.vector, 14) << op;
        EXPECT_EQ(f.r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40)) << op;
        EXPECT_EQ(f.fptop, 7u) << op;
        // FLD1 put its value into physical register 7. The sign and exponent 0x3fff with
        // significand 0x8000000000000000 are 1.0 in extended format, so both parts are compared
        // bit for bit.
        const Float80 st0 = m.env()->fpregs[7].d;
        EXPECT_EQ(st0.sign_exponent, 0x3fff) << op;
        EXPECT_EQ(st0.significand, 0x8000000000000000ull) << op;
        // The status word was cleared by FNINIT, so a nonzero value here would mean the operation
        // had run, or had raised a flag, before the operand was read.
        EXPECT_EQ(m.env()->fpus, 0) << op;
    }
}

// Images move one field at a time: what lies before the hole is written.
TEST(X87Faults, ImagesAndBcdStoresFaultingPartWayKeepWhatWasWritten)
{
    {
        // FBSTP writes 10 bytes from 0x21ffa to 0x22003: the first 6 lie in the hole, and the
        // last, the sign byte, in the mapped page after it. Seeding that byte with 0x55 makes the
        // write visible, and FCHS makes the value -1 so that the sign byte is 0x80.
        X86Machine m;
        m.write8(0x22003, 0x55);
        FaultRun f = run_faulting(m, "fninit\nfld1\nfchs\nAT 0x40\nfbstp [0x21ffa]\nEXIT 0");
        ASSERT_EQ(f.r.stop, X86Stop::Exception);
        EXPECT_EQ(f.r.vector, 14);
        EXPECT_EQ(m.read8(0x22003), 0x80); // the sign byte goes first
        // The value hasn't been popped although part of the result is already in memory.
        EXPECT_EQ(f.fptop, 7u);
    }
    X86Machine m;
    // The address 0x20f80 is 16-byte aligned, so the alignment check passes, and the hole begins
    // 128 bytes into the 512-byte image. The control word 0x0b7f differs from the FNINIT value, so
    // finding it at offset 0 shows that it was stored by this FXSAVE.
    FaultRun g = run_faulting(m, "fninit\nfldcw [cw]\nAT 0x40\nfxsave [0x20f80]\nEXIT 0\n"
                                 "cw: dw 0x0b7f");
    ASSERT_EQ(g.r.stop, X86Stop::Exception);
    EXPECT_EQ(g.r.vector, 14);
    EXPECT_EQ(g.r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40));
    EXPECT_EQ(m.read16(0x20f80), 0x0b7f);
}

// ---- Native against emulated ----

using Bytes = std::vector<uint8_t>;
// The physical address in the guest where the snippet and its data are loaded. The program itself
// runs at the host region's addresses, so Emulator uses this base for loading and reading back,
// and host_ for registers.
constexpr uint32_t GUEST_REGION = 0x100000;

// Offsets in the data area of the programs (EBX points at its start).
constexpr uint32_t IN_DOUBLES = 0x00;  // 8 binary64 inputs
// The programs address these fields by literal offsets from EBX, so a change to a constant here
// has to be made in the assembly text as well.
constexpr uint32_t IN_CW = 0x80;       // the control word
// The four integers fill 0x90 to 0x9f. Some programs also read parts of them as 16-bit integers,
// as one 64-bit integer or as binary32 values.
constexpr uint32_t IN_INTS = 0x90;     // 4 int32 inputs
// A second control word that is the same in every round, for code whose result must not depend on
// the one under test.
constexpr uint32_t IN_CW_NEAREST = 0xa0; // 0x037f
constexpr uint32_t OUT = 0x100;        // what the program stores, 0x100 bytes
// An FXSAVE image takes 512 bytes, so the data area ends at 0x400, the size of the buffer the test
// allocates. The offset has to stay a multiple of 16.
constexpr uint32_t IMAGE = 0x200;      // the closing FXSAVE image

// Runs a program on the emulated CPU at the same linear addresses the host uses, so that EBX and
// any address the program computes are equal on both sides.
class Emulator : public OracleGuest {
  public:
    explicit Emulator(uint32_t host_region) : OracleGuest(host_region, GUEST_REGION)
    {
    }

    // Runs code with EBX at the data area; false when it did not reach its
    // end.  data is the data area before and after.
    bool run(const Bytes &code, Bytes &data)
    {
        Bytes c = code;
        // INT3 marks the end of the program. It is added here and not by the caller, because the
        // native side gets the code without it.
        c.push_back(0xcc);
        m_.load(GUEST_REGION + ORACLE_SNIPPET, c);
        m_.load(GUEST_REGION + ORACLE_DATA, data);
        load_user_code32();
        load_user_data32();
        m_.reg(R_EBX) = host_ + ORACLE_DATA;
        m_.reg(R_ESP) = host_ + ORACLE_ESP32;
        // Sets IF and the reserved bit 1, which reads as one, and starts with the arithmetic flags
        // clear. The flags that programs push or test then come from their own instructions.
        m_.set_eflags(0x202);
        m_.env()->eip = host_ + ORACLE_SNIPPET;
        X86RunResult r = m_.run(100, 1000);
        // The data area is copied back before the stop is judged, so the caller has the memory
        // contents of a failed run too.
        data.assign(m_.ram() + GUEST_REGION + ORACLE_DATA,
                    m_.ram() + GUEST_REGION + ORACLE_DATA + data.size());
        // Success needs vector 3 with EIP at the added INT3 itself. Checking the address as well
        // rejects a breakpoint reached anywhere else.
        return r.stop == X86Stop::Exception && r.vector == 3 &&
               r.eip == host_ + ORACLE_SNIPPET + code.size();
    }
};

// One program of the comparison. It can show a result in two ways: by storing it at 0x100 to 0x1ff
// from EBX, or by leaving it on the x87 stack, where the closing image picks it up.
struct Program {
    const char *name;
    const char *source; // 32-bit code; EBX = the data area
    // The mask leaves out C1 (0x0200), B and the low byte with the exception bits. A program can
    // narrow it further: 0x7900 also drops C2 (0x0400).
    uint16_t status_mask = 0x7d00; // C0 C2 C3 and TOP
};

// Every program starts from FNINIT and the control word of the start and
// ends with FXSAVE and FNINIT (the host's unit is left as it was found).
const Program kPrograms[] = {
    {"ArithmeticOnMemoryOperands", R"(
        fld qword [ebx + 0]
        fadd qword [ebx + 8]
        fld qword [ebx + 16]
        fmul st0, st1
        fsub dword [ebx + 0x98]
        fdivr qword [ebx + 24]
        fsubr qword [ebx + 32]
        fxch st1
        fdiv qword [ebx + 40]
        fiadd dword [ebx + 0x90]
        fimul word [ebx + 0x94]
        fisub dword [ebx + 0x98]
        fidivr word [ebx + 0x9c]
        fst qword [ebx + 0x100]
        fst dword [ebx + 0x108]
        fxch st1
        fstp qword [ebx + 0x110]
        fld st0
        fstp tword [ebx + 0x120]
    )"},
    // Every arithmetic form on a binary32 and on a binary64 operand, the
    // dword ones on the high halves of the doubles (sensible floats).
    {"RealMemoryOperandsOfBothWidths", R"(
        fld qword [ebx + 0]
        fadd dword [ebx + 12]
        fmul dword [ebx + 20]
        fsub dword [ebx + 28]
        fsubr dword [ebx + 36]
        fdiv dword [ebx + 44]
        fdivr dword [ebx + 52]
        fst qword [ebx + 0x100]
        fadd qword [ebx + 8]
        fmul qword [ebx + 16]
        fsub qword [ebx + 24]
        fsubr qword [ebx + 32]
        fdiv qword [ebx + 40]
        fdivr qword [ebx + 48]
        fst qword [ebx + 0x108]
        fld qword [ebx + 56]
        fdiv dword [ebx + 0x98]
        fmul qword [ebx + 0]
        fstp qword [ebx + 0x110]
        fld qword [ebx + 8]
        fabs
        fsqrt
        fstp dword [ebx + 0x118]
    )"},
    // Every arithmetic form on two stack registers, either way, popping or
    // not, and on 16- and 32-bit integers.
    {"RegisterFormsEveryWayAndIntegerOperands", R"(
        fld qword [ebx + 0]
        fld qword [ebx + 8]
        fld qword [ebx + 16]
        fadd st0, st1
        fmul st0, st2
        fsub st0, st1
        fsubr st0, st2
        fdiv st0, st1
        fdivr st0, st2
        fadd st0, st0
        fadd st2, st0
        fmul st1, st0
        fsub st2, st0
        fsubr st1, st0
        fdiv st2, st0
        fdivr st1, st0
        fld qword [ebx + 24]
        faddp st3, st0
        fld qword [ebx + 32]
        fmulp st2, st0
        fld qword [ebx + 40]
        fsubp st1, st0
        fld qword [ebx + 48]
        fsubrp st2, st0
        fld qword [ebx + 56]
        fdivp st1, st0
        fld qword [ebx + 8]
        fdivrp st3, st0
        fiadd dword [ebx + 0x90]
        fimul word [ebx + 0x94]
        fisub word [ebx + 0x98]
        fisubr dword [ebx + 0x9c]
        fxch st1
        fidiv dword [ebx + 0x94]
        fidivr word [ebx + 0x90]
        fiadd word [ebx + 0x9c]
        fimul dword [ebx + 0x98]
        fxch st2
        fisub dword [ebx + 0x90]
        fisubr word [ebx + 0x94]
        fidiv word [ebx + 0x98]
        fidivr dword [ebx + 0x9c]
    )"},
    {"StackRegisterForms", R"(
        fld qword [ebx + 0]
        fld qword [ebx + 8]
        fld qword [ebx + 16]
        fld qword [ebx + 24]
        fadd st0, st2
        fsub st0, st3
        fsubr st0, st1
        fadd st3, st0
        db 0xdc, 0xe2          ; ST2 = ST0 - ST2
        db 0xdc, 0xea          ; ST2 = ST2 - ST0
        db 0xdc, 0xf3          ; ST3 = ST0 / ST3
        db 0xdc, 0xfb          ; ST3 = ST3 / ST0
        fmul st1, st0
        db 0xde, 0xe1          ; SUBRP
        db 0xde, 0xe9          ; SUBP
        db 0xde, 0xf1          ; DIVRP
        fld st0
        fchs
        fabs
        fxch st1
        fst st3                ; into an empty register, which becomes valid
        fstp st2
        ffree st5
        fincstp
        fdecstp
    )"},
    {"IntegerAndRoundingStores", R"(
        fld qword [ebx + 0]
        fist word [ebx + 0x100]
        fist dword [ebx + 0x104]
        fld st0
        fistp qword [ebx + 0x108]
        fld st0
        fisttp word [ebx + 0x110]
        fld st0
        fisttp dword [ebx + 0x114]
        fld st0
        fisttp qword [ebx + 0x118]
        fld st0
        frndint
        fstp qword [ebx + 0x120]
        fld st0
        fbstp tword [ebx + 0x130]
        fbld tword [ebx + 0x130]
        fld qword [ebx + 8]
        fmul qword [ebx + 16]
        fistp dword [ebx + 0x140]
        fild word [ebx + 0x94]
        fild qword [ebx + 0x90]
        fild dword [ebx + 0x98]
    )"},
    {"ComparesIntoStatusAndFlags", R"(
        fld qword [ebx + 0]
        fld qword [ebx + 8]
        fcom st1
        fnstsw ax
        and eax, 0x4500
        mov [ebx + 0x100], eax
        fucom st1
        fnstsw ax
        and eax, 0x4500
        mov [ebx + 0x104], eax
        fcom qword [ebx + 16]
        fnstsw ax
        and eax, 0x4500
        mov [ebx + 0x108], eax
        ficom dword [ebx + 0x90]
        fnstsw ax
        and eax, 0x4500
        mov [ebx + 0x10c], eax
        ftst
        fnstsw ax
        and eax, 0x4500
        mov [ebx + 0x110], eax
        fcomi st0, st1
        pushfd
        pop eax
        and eax, 0x45
        mov [ebx + 0x114], eax
        fucomi st0, st1
        setb [ebx + 0x118]
        setz [ebx + 0x119]
        setp [ebx + 0x11a]
        fld st1
        fcmovb st0, st2
        fcmove st0, st1
        fcmovnu st0, st2
        fcmovnbe st0, st1
        fcomip st0, st2
        fucompp
        fld qword [ebx + 24]
        fld qword [ebx + 32]
        fcomp st1
        fld qword [ebx + 40]
        fcompp
    )"},
    // The constants are exact whatever the rounding control (the host
    // rounds them by it): loaded under round-to-nearest.
    {"ConstantsAndExtendedUnaryOperations", R"(
        fldcw [ebx + 0xa0]
        fld1
        fldl2t
        fldl2e
        fldpi
        fldlg2
        fldln2
        fldz
        fxam
        fnstsw ax
        and eax, 0x4700
        mov [ebx + 0x100], eax
        fstp st0
        fstp st0
        fstp st0
        fstp st0
        fstp st0
        fldcw [ebx + 0x80]
        fld qword [ebx + 0]
        fabs
        fsqrt
        fild dword [ebx + 0x90]   ; FXTRACT takes the exponent field as it is:
        fxtract                   ; only normal numbers and zeros here
        fild word [ebx + 0x94]
        fld qword [ebx + 24]
        fscale
        fxam
        fnstsw ax
        and eax, 0x4700
        mov [ebx + 0x104], eax
    )",
     0x7900}, // FSQRT of a negative: C2 here, undefined on the host
};

// Wraps a program so that it begins from a known unit and ends with its state in memory. The
// offsets 0x80 and 0x200 are IN_CW and IMAGE. FXSAVE has to come before the last FNINIT, which
// would otherwise wipe the state to be compared.
std::string program_source(const char *body)
{
    return std::string("bits 32\n"
                       "fninit\n"
                       "fldcw [ebx + 0x80]\n") +
           body +
           "\nfxsave [ebx + 0x200]\n"
           "fninit\n";
}

// Returns a random number about one time in three and otherwise an entry of the table, because the
// edge cases matter more here than the ordinary values.
double pick_double(std::mt19937 &rng)
{
    // The values sit at the edges of the conversions: ties such as 0.5 and 2.5, binary64
    // denormals, infinities, a NaN, and numbers near the integer limits. For instance 32767.5
    // rounds to nearest as 32768, which overflows an int16, but truncates to 32767, which fits.
    static const double special[] = {0.0, -0.0, 1.0, -1.5, 0.1, 3.0, 1e300, -1e300, 1e-310,
                                     -2.5e-320, 2147483647.5, -2147483648.5, 1e18, -9.3e18,
                                     32767.5, 65536.25, 0.5, 2.5, -0.5,
                                     __builtin_inf(), -__builtin_inf(), __builtin_nan("")};
    if (rng() % 3 == 0) {
        // The integer divided by 65536 lies within 32768 of zero and has 16 fraction bits. Scaling
        // by 2^-20 to 2^19 then spreads the results from tiny fractions to about 2^34, beyond the
        // int32 range.
        return std::ldexp(double(int32_t(rng())) / 65536.0, int(rng() % 40) - 20);
    }
    return special[rng() % std::size(special)];
}

TEST(X87Native, ProgramsMatchTheHost)
{
    OracleNative &n = oracle_native();
    if (!n.usable()) {
        GTEST_SKIP() << "no executable memory below 4 GiB";
    }
    static_assert((ORACLE_DATA & 15) == 0, "FXSAVE needs a 16-byte aligned image");
    // One emulator serves all the programs. State doesn't leak from one run to the next through
    // the x87 unit, since each source starts with FNINIT, and run() reloads the code, the data and
    // the registers it uses.
    Emulator emu(n.region_addr());
    // All six exceptions are masked in these. The first four go through the rounding modes
    // nearest, down, up and toward zero at full precision. 0x007f and 0x027f select 24-bit and
    // 53-bit precision, and 0x0c7f combines 24 bits with rounding toward zero.
    const uint16_t cws[] = {0x037f, 0x077f, 0x0b7f, 0x0f7f, 0x007f, 0x027f, 0x0c7f};
    for (const Program &p : kPrograms) {
        std::string error;
        Bytes code = x86_assemble(program_source(p.source), &error);
        ASSERT_FALSE(code.empty()) << p.name << ": " << error;
        // Seeding from the name keeps a program's inputs independent of its place in the table and
        // of the programs run before it.
        std::mt19937 rng(uint32_t(std::hash<std::string>()(p.name)));
        int failures = 0;
        // With 96 rounds over 7 control words, each word is used 13 or 14 times. The loop gives up
        // on a program after three failing rounds, which keeps the log readable.
        for (int round = 0; round < 96 && failures < 3; round++) {
            Bytes data(0x400, 0);
            for (uint32_t i = 0; i < 8; i++) {
                double d = pick_double(rng);
                memcpy(&data[IN_DOUBLES + 8 * i], &d, 8);
            }
            const uint16_t cw = cws[round % std::size(cws)];
            memcpy(&data[IN_CW], &cw, 2);
            const uint16_t nearest = 0x037f;
            memcpy(&data[IN_CW_NEAREST], &nearest, 2);
            for (uint32_t i = 0; i < 4; i++) {
                // The right shift by 0 to 30 varies the magnitude and keeps the sign. A shift of
                // 30 leaves a value from -2 to 1, while small shifts leave numbers that overflow
                // 16-bit stores.
                int32_t v = int32_t(rng()) >> (rng() % 31);
                memcpy(&data[IN_INTS + 4 * i], &v, 4);
            }
            // The host works on its own copy in the region. The vector data stays as generated, so
            // the emulator later starts from the same bytes.
            memcpy(n.data(), data.data(), data.size());
            OracleRegs regs{};
            regs.r[R_EBX] = n.region_addr() + ORACLE_DATA;
            // The same bytes run here in Long64 mode and in the emulator with 32-bit segments, so
            // a program may use only encodings that mean the same in both. Addresses based on EBX
            // do. The one-byte INC and DEC don't, being REX prefixes in 64-bit code.
            OracleOutcome o = n.run(OracleMode::Long64, code, regs);
            ASSERT_EQ(o.vector, -1) << p.name;
            Bytes want(n.data(), n.data() + data.size());
            // run() overwrites its argument, so it gets a copy of the inputs and returns the
            // emulator's memory in it.
            Bytes got = data;
            ASSERT_TRUE(emu.run(code, got)) << p.name;

            std::string where = std::string(p.name) + " cw " + std::to_string(cw) + " round " +
                                std::to_string(round);
            bool ok = true;
            auto u16 = [](const Bytes &b, uint32_t off) { return uint16_t(b[off] | b[off + 1] << 8); };
            // The image: control word, status word (masked), abridged tags,
            // the eight registers' 10 bytes.
            if (u16(want, IMAGE) != u16(got, IMAGE)) {
                ADD_FAILURE() << where << ": control word";
                ok = false;
            }
            if ((u16(want, IMAGE + 2) & p.status_mask) != (u16(got, IMAGE + 2) & p.status_mask)) {
                ADD_FAILURE() << where << ": status word host 0x" << std::hex
                              << u16(want, IMAGE + 2) << ", emulator 0x" << u16(got, IMAGE + 2);
                ok = false;
            }
            // The byte at offset 4 has one bit for each physical register, set when the register
            // isn't empty.
            if (want[IMAGE + 4] != got[IMAGE + 4]) {
                ADD_FAILURE() << where << ": tags host 0x" << std::hex << int(want[IMAGE + 4])
                              << ", emulator 0x" << int(got[IMAGE + 4]);
                ok = false;
            }
            // Only valid registers: empty ones hold whatever was left.
            const uint32_t top = (u16(want, IMAGE + 2) >> 11) & 7;
            for (uint32_t r = 0; r < 8; r++) {
                // The image holds the registers in stack order, 16 bytes apart from offset 32,
                // while the tag bits go by physical number. With TOP 6, for example, ST3 is
                // physical register 1, so its bit is bit 1.
                const uint32_t off = IMAGE + 32 + 16 * r;
                if (!((want[IMAGE + 4] >> ((top + r) & 7)) & 1)) {
                    continue;
                }
                // Just 10 bytes of each 16-byte slot belong to the register. The other 6 are
                // reserved and aren't compared.
                if (memcmp(&want[off], &got[off], 10) != 0) {
                    uint64_t ws, gs;
                    memcpy(&ws, &want[off], 8);
                    memcpy(&gs, &got[off], 8);
                    ADD_FAILURE() << where << ": ST" << r << " host " << std::hex
                                  << u16(want, off + 8) << ":" << ws << ", emulator "
                                  << u16(got, off + 8) << ":" << gs;
                    ok = false;
                }
            }
            // The buffer starts out zeroed on both sides, so bytes that a program doesn't store to
            // are equal, and the whole output range can be compared without knowing which parts
            // are used.
            for (uint32_t off = OUT; off < IMAGE; off++) {
                if (want[off] != got[off]) {
                    uint64_t ws, gs;
                    // Rounds down to the 8-byte unit around the differing byte, so that the
                    // message shows the whole stored value when it is a double or a qword.
                    const uint32_t q = off & ~7u;
                    memcpy(&ws, &want[q], 8);
                    memcpy(&gs, &got[q], 8);
                    ADD_FAILURE() << where << ": stored byte 0x" << std::hex << off << " host 0x"
                                  << int(want[off]) << ", emulator 0x" << int(got[off])
                                  << "; quad host 0x" << ws << ", emulator 0x" << gs;
                    ok = false;
                    // One wrong result usually differs in several bytes, so reporting stops at the
                    // first.
                    break;
                }
            }
            if (!ok) {
                // Counts failing rounds, however many mismatches a round reported.
                failures++;
            }
        }
    }
}

} // namespace
