// The x86 translator's frame and condition codes on the test machine: block
// ends under the trap flag, breakpoints and RF, the log of refused opcodes,
// code-fetch faults inside a block, and every condition code after the
// flag-setting instructions against the host CPU's own flags.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

#include "hw/core/cpu.h"
#include "target/i386/x86-conditions.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-log-capture.h"
#include "util/error.h"
#include "util/log.h"

namespace {

constexpr uint32_t CODE = 0x10000;

X86RunResult run_code(X86Machine &m, std::vector<uint8_t> code, uint32_t at = CODE)
{
    code.push_back(0xf4); // HLT
    m.load(at, code);
    return m.run(10000);
}

TEST(X86Translate, TrapFlagEndsEveryBlockAfterOneInstruction)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    m.set_eflags(X86_EFLAGS_TF);
    m.reg(R_EAX) = 0;
    // inc eax; inc eax
    X86RunResult r = run_code(m, {0xff, 0xc0, 0xff, 0xc0});
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_DB);
    EXPECT_EQ(r.eip, CODE + 2);
    EXPECT_EQ(m.reg(R_EAX), 1u);
    EXPECT_TRUE(m.env()->dr[6] & X86_DR6_BS);
}

TEST(X86Translate, DebuggerBreakpointStopsBeforeTheInstruction)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.reg(R_EAX) = 0;
    ASSERT_EQ(cpu_breakpoint_insert(m.cs(), CODE + 2, BP_DEBUGGER, nullptr), 0);
    X86RunResult r = run_code(m, {0xff, 0xc0, 0xff, 0xc0});
    ASSERT_EQ(r.stop, X86Stop::Debug) << x86_stop_name(r.stop);
    EXPECT_EQ(r.eip, CODE + 2);
    EXPECT_EQ(m.reg(R_EAX), 1u);
}

// DR0 armed as an instruction breakpoint at addr.
void arm_dr0(X86Machine &m, uint32_t addr)
{
    m.env()->dr[0] = addr;
    cpu_x86_install_dr7(m.env(), 0x1); // L0, execution, one byte
}

TEST(X86Translate, RfSuppressesOnlyTheDebugRegisterBreakpointAtTheBlockStart)
{
    for (bool debugger : {false, true}) {
        X86Machine m;
        m.enter_protected(CODE);
        m.trap_exceptions(true);
        m.set_eflags(X86_EFLAGS_RF);
        m.reg(R_EAX) = 0;
        if (debugger) {
            ASSERT_EQ(cpu_breakpoint_insert(m.cs(), CODE, BP_DEBUGGER, nullptr), 0);
        } else {
            arm_dr0(m, CODE);
        }
        X86RunResult r = run_code(m, {0xff, 0xc0, 0xff, 0xc0});
        if (!debugger) {
            EXPECT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
            EXPECT_EQ(m.reg(R_EAX), 2u);
        } else {
            EXPECT_EQ(r.stop, X86Stop::Debug) << x86_stop_name(r.stop);
            EXPECT_EQ(r.eip, CODE);
            EXPECT_EQ(m.reg(R_EAX), 0u);
        }
    }
}

TEST(X86Translate, RfEndsWithItsBlockAcrossAChainedJump)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    m.set_eflags(X86_EFLAGS_RF);
    m.reg(R_EAX) = 0;
    // inc eax; jmp short next; next: inc eax -- the breakpoint at the
    // second INC must hit: RF covered only the first instruction.
    arm_dr0(m, CODE + 4);
    X86RunResult r = run_code(m, {0xff, 0xc0, 0xeb, 0x00, 0xff, 0xc0});
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_DB);
    EXPECT_EQ(r.eip, CODE + 4);
    EXPECT_EQ(m.reg(R_EAX), 1u);
}

// A block whose taken Jcc is chained into a block that is then rewritten
// reaches the new code: invalidating the target undoes the chained branch.
TEST(X86Translate, ChainedConditionalBranchIntoRewrittenCodeRunsTheNewCode)
{
    constexpr uint32_t B = CODE + 0x100, C = CODE + 0x200;
    constexpr int N = 100;
    std::vector<uint8_t> code(0x210, 0xf4);
    auto put = [&](uint32_t at, std::vector<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), code.begin() + (at - CODE));
    };
    // A: dec ecx; jnz B (near); hlt
    put(CODE, {0x49, 0x0f, 0x85, 0xf9, 0x00, 0x00, 0x00, 0xf4});
    // B: add eax,1; cmp ecx,N; jne A; jmp C
    put(B, {0x05, 0x01, 0x00, 0x00, 0x00, 0x81, 0xf9, N, 0x00, 0x00, 0x00, 0x0f, 0x85, 0xef,
            0xfe, 0xff, 0xff, 0xe9, 0xea, 0x00, 0x00, 0x00});
    // C: mov dword [B+1],2; jmp A
    put(C, {0xc7, 0x05, 0x01, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0xe9, 0xeb, 0xfd, 0xff,
            0xff});
    X86Machine m;
    m.enter_protected(CODE);
    m.reg(R_EAX) = 0;
    m.reg(R_ECX) = 2 * N;
    m.load(CODE, code);
    X86RunResult r = m.run(10000);
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);
    EXPECT_EQ(r.eip, CODE + 8);
    // Passes with ECX from 2N-1 down to N add 1, the N-1 after the rewrite 2.
    EXPECT_EQ(m.reg(R_EAX), uint32_t(N + 2 * (N - 1)));
}

TEST(X86Translate, RefusedOpcodeRaisesUdAndLogsItsBytes)
{
    X86LogCapture log(LOG_UNIMP);

    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    // ds prefix, then the unassigned opcode 0f 04
    X86RunResult r = run_code(m, {0x3e, 0x0f, 0x04});
    log.stop();

    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_UD);
    EXPECT_EQ(r.eip, CODE);
    const std::string text = log.text();
    EXPECT_NE(text.find("ILLOPC: 00010000: 3e 0f 04\n"), std::string::npos) << text;
}

// The byte counts of the blocks in an "in_asm" log, in order, whose last
// instructions are last_size bytes long: the log lists one instruction a
// line, "0x%08x:  text".
std::vector<int> logged_block_sizes(const std::string &text, int last_size)
{
    std::vector<int> sizes;
    size_t pos = 0;
    while ((pos = text.find("IN: ", pos)) != std::string::npos) {
        pos = text.find('\n', pos);
        unsigned long first = 0, last = 0;
        bool any = false;
        // Instruction lines until the blank line after the block.
        while (pos != std::string::npos && text.compare(pos + 1, 2, "0x") == 0) {
            const unsigned long addr = strtoul(text.c_str() + pos + 1, nullptr, 16);
            first = any ? first : addr;
            last = addr;
            any = true;
            pos = text.find('\n', pos + 1);
        }
        sizes.push_back(any ? int(last - first) + last_size : 0);
    }
    return sizes;
}

TEST(X86Translate, BlockEndsWithTheInstructionThatReaches4064Bytes)
{
    X86LogCapture log(CPU_LOG_TB_IN_ASM);

    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    // 420 ten-byte instructions: ds ds ds lea eax, [eax+eax*4+0x12345678]
    std::vector<uint8_t> code;
    for (int i = 0; i < 420; i++) {
        code.insert(code.end(), {0x3e, 0x3e, 0x3e, 0x8d, 0x84, 0x80, 0x78, 0x56, 0x34, 0x12});
    }
    X86RunResult r = run_code(m, code);
    log.stop();
    ASSERT_EQ(r.stop, X86Stop::Halt) << x86_stop_name(r.stop);

    const std::string text = log.text();
    const std::vector<int> sizes = logged_block_sizes(text, 10);
    ASSERT_FALSE(sizes.empty());
    // The 407th instruction ends at 4070, the first end at or past 4064.
    EXPECT_EQ(sizes[0], 4070);
}

// Paging on with every page of the first 4 MiB identity-mapped except one.
void enable_paging_without(X86Machine &m, uint32_t missing_page)
{
    const uint32_t pd = 0x20000, pt = 0x21000;
    m.write32(pd, pt | 7);
    for (uint32_t i = 0; i < 1024; i++) {
        m.write32(pt + 4 * i, (i << 12) == missing_page ? 0 : (i << 12) | 7);
    }
    cpu_x86_update_cr3(m.env(), pd);
    cpu_x86_update_cr0(m.env(), m.env()->cr[0] | X86_CR0_PG);
}

TEST(X86Translate, FetchFaultOnTheNextPageReportsTheInstructionThatCrosses)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    enable_paging_without(m, 0x11000);
    m.reg(R_EAX) = 0;
    // Three INCs end the page; the DS prefix at its last byte starts an
    // instruction whose opcode lies on the missing page.
    m.load(0x10ffc, std::vector<uint8_t>{0x40, 0x40, 0x40, 0x3e});
    m.env()->eip = 0x10ffc;
    X86RunResult r = m.run(1000);
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_PF);
    EXPECT_EQ(r.eip, 0x10fffu);
    EXPECT_EQ(m.env()->cr[2], 0x11000u);
    EXPECT_EQ(m.reg(R_EAX), 3u);
}

// An INC ending its page looks no further for what follows: the next page
// is missing, and the fault belongs to the instruction there.
TEST(X86Translate, IncAtTheEndOfAPageDoesNotTouchTheNextPage)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    enable_paging_without(m, 0x11000);
    m.reg(R_EAX) = 0xffffffff;
    m.reg(R_EBX) = 1;
    m.reg(R_EDX) = 0x7fffffff;
    // add eax,ebx; jmp to the next instruction; inc edx: the INC starts a
    // block with the ADD's carry to keep.
    m.load(0x10ffb, std::vector<uint8_t>{0x01, 0xd8, 0xeb, 0x00, 0x42});
    m.env()->eip = 0x10ffb;
    X86RunResult r = m.run(1000);
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_PF);
    EXPECT_EQ(r.eip, 0x11000u);
    EXPECT_EQ(m.env()->cr[2], 0x11000u);
    EXPECT_EQ(m.reg(R_EDX), 0x80000000u);
    const uint32_t arith = m.eflags() & X86_EFLAGS_ARITH;
    EXPECT_EQ(arith, X86_EFLAGS_CF | X86_EFLAGS_PF | X86_EFLAGS_AF | X86_EFLAGS_SF | X86_EFLAGS_OF)
        << std::hex << arith;
}

TEST(X86Translate, DataFaultInsideABlockRestoresEipAndThePendingFlagsKind)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    enable_paging_without(m, 0x200000);
    m.reg(R_EAX) = 0xffffffff;
    m.reg(R_EBX) = 1;
    // add eax, ebx; mov ecx, [0x200000] -- the kind of the ADD is not
    // stored yet when the load faults.
    X86RunResult r = run_code(m, {0x01, 0xd8, 0x8b, 0x0d, 0x00, 0x00, 0x20, 0x00});
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_PF);
    EXPECT_EQ(r.eip, CODE + 2);
    EXPECT_EQ(m.reg(R_EAX), 0u);
    const uint32_t arith = m.eflags() & X86_EFLAGS_ARITH;
    EXPECT_EQ(arith, X86_EFLAGS_CF | X86_EFLAGS_PF | X86_EFLAGS_AF | X86_EFLAGS_ZF)
        << std::hex << arith;
}

TEST(X86Translate, LengthFaultOnTheNextPageIsAPageFaultFirst)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.trap_exceptions(true);
    enable_paging_without(m, 0x11000);
    // Fifteen prefixes end the page; the sixteenth byte would lie on the
    // missing page.
    m.load(0x10ff1, std::vector<uint8_t>(15, 0x3e));
    m.env()->eip = 0x10ff1;
    X86RunResult r = m.run(1000);
    ASSERT_EQ(r.stop, X86Stop::Exception) << x86_stop_name(r.stop);
    EXPECT_EQ(r.vector, X86_EXCP_PF);
    EXPECT_EQ(r.eip, 0x10ff1u);
    EXPECT_EQ(m.env()->cr[2], 0x11000u);
}

// Runs code up to a debugger breakpoint at stop_at and tells whether the
// interrupt shadow is in force there.
bool shadow_at(const std::vector<uint8_t> &code, uint32_t stop_at)
{
    X86Machine m;
    m.enter_protected(CODE);
    m.reg(R_EAX) = X86_SEL_DATA32;
    EXPECT_EQ(cpu_breakpoint_insert(m.cs(), stop_at, BP_DEBUGGER, nullptr), 0);
    X86RunResult r = run_code(m, code);
    EXPECT_EQ(r.stop, X86Stop::Debug) << x86_stop_name(r.stop);
    EXPECT_EQ(r.eip, stop_at);
    return m.env()->hflags & X86_HFLAG_IRQ_SHADOW;
}

TEST(X86Translate, ShadowFollowsStiAndMovSsForOneInstruction)
{
    // sti | nop
    EXPECT_TRUE(shadow_at({0xfb, 0x90}, CODE + 1));
    // sti; nop | nop
    EXPECT_FALSE(shadow_at({0xfb, 0x90, 0x90}, CODE + 2));
    // mov ss, ax | nop
    EXPECT_TRUE(shadow_at({0x8e, 0xd0, 0x90}, CODE + 2));
    // mov ss, ax; mov ss, ax | nop: the second one ends the shadow
    EXPECT_FALSE(shadow_at({0x8e, 0xd0, 0x8e, 0xd0, 0x90}, CODE + 4));
}

// ---------------------------------------------------------------------------
// Conditions against the host.

struct FlagOp {
    const char *what;
    std::vector<uint8_t> bytes; // operates on EAX/AL/AX with EBX/BL/BX
    bool of_defined;
};

const FlagOp flag_ops[] = {
    {"add32", {0x01, 0xd8}, true},        {"add16", {0x66, 0x01, 0xd8}, true},
    {"add8", {0x00, 0xd8}, true},         {"sub32", {0x29, 0xd8}, true},
    {"sub16", {0x66, 0x29, 0xd8}, true},  {"sub8", {0x28, 0xd8}, true},
    {"cmp32", {0x39, 0xd8}, true},        {"cmp8", {0x38, 0xd8}, true},
    {"adc32", {0x11, 0xd8}, true},        {"adc8", {0x10, 0xd8}, true},
    {"sbb32", {0x19, 0xd8}, true},        {"sbb16", {0x66, 0x19, 0xd8}, true},
    {"and32", {0x21, 0xd8}, true},        {"or8", {0x08, 0xd8}, true},
    {"xor16", {0x66, 0x31, 0xd8}, true},  {"test32", {0x85, 0xd8}, true},
    {"inc32", {0xff, 0xc0}, true},        {"inc8", {0xfe, 0xc0}, true},
    {"dec16", {0x66, 0xff, 0xc8}, true},  {"neg32", {0xf7, 0xd8}, true},
    {"neg8", {0xf6, 0xd8}, true},         {"shl32 1", {0xd1, 0xe0}, true},
    {"shl8 3", {0xc0, 0xe0, 0x03}, false}, {"sar32 5", {0xc1, 0xf8, 0x05}, false},
    {"sar16 1", {0x66, 0xd1, 0xf8}, true}, {"xor self", {0x31, 0xc0}, true},
};

const uint32_t operand_values[] = {0,          1,          0x7f,       0x80,       0xff,
                                   0x7fff,     0x8000,     0xffff,     0x7fffffff, 0x80000000,
                                   0xffffffff, 0x12345678, 0xfedcba98};

// The host's flags after the op on these operands: the same bytes run
// natively (they mean the same in 64-bit code).
class HostFlags {
  public:
    HostFlags()
    {
        code_ = static_cast<uint8_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~HostFlags()
    {
        if (code_ != MAP_FAILED) {
            munmap(code_, 4096);
        }
    }
    bool ok() const { return code_ != MAP_FAILED; }

    uint32_t run(const FlagOp &op, uint32_t a, uint32_t b, bool carry)
    {
        std::vector<uint8_t> c = {0x53};           // push rbx
        put_mov(c, 0xb8, a);                       // mov eax, a
        put_mov(c, 0xbb, b);                       // mov ebx, b
        c.push_back(carry ? 0xf9 : 0xf8);          // stc / clc
        c.insert(c.end(), op.bytes.begin(), op.bytes.end());
        c.insert(c.end(), {0x9c, 0x58, 0x5b, 0xc3}); // pushfq; pop rax; pop rbx; ret
        memcpy(code_, c.data(), c.size());
        __builtin___clear_cache(reinterpret_cast<char *>(code_),
                                reinterpret_cast<char *>(code_ + c.size()));
        return uint32_t(reinterpret_cast<uint64_t (*)()>(code_)());
    }

    static void put_mov(std::vector<uint8_t> &c, uint8_t opcode, uint32_t v)
    {
        c.push_back(opcode);
        for (int i = 0; i < 4; i++) {
            c.push_back(uint8_t(v >> (8 * i)));
        }
    }

  private:
    uint8_t *code_;
};

constexpr uint32_t RESULTS = 0x40000;

// One guest program for all operand pairs of an op: each pair sets the
// operands and the carry, runs the op and stores all sixteen SETcc results;
// with split, a jump between the op and the SETccs makes the conditions
// start a block of their own, where the lazy kind is only known at run time.
std::vector<uint8_t> condition_program(const FlagOp &op, bool carry, bool split)
{
    std::vector<uint8_t> c;
    uint32_t slot = RESULTS;
    for (uint32_t a : operand_values) {
        for (uint32_t b : operand_values) {
            HostFlags::put_mov(c, 0xb8, a);
            HostFlags::put_mov(c, 0xbb, b);
            c.push_back(carry ? 0xf9 : 0xf8);
            c.insert(c.end(), op.bytes.begin(), op.bytes.end());
            if (split) {
                c.insert(c.end(), {0xeb, 0x00}); // jmp to the next instruction
            }
            for (int cc = 0; cc < 16; cc++, slot++) {
                // setcc [slot]
                c.insert(c.end(), {0x0f, uint8_t(0x90 + cc), 0x05});
                for (int i = 0; i < 4; i++) {
                    c.push_back(uint8_t(slot >> (8 * i)));
                }
            }
        }
    }
    return c;
}

TEST(X86TranslateConditions, EveryConditionAfterEveryFlagOpMatchesTheHost)
{
    HostFlags host;
    ASSERT_TRUE(host.ok());
    X86Machine m;
    m.trap_exceptions(true);
    for (const FlagOp &op : flag_ops) {
        for (bool carry : {false, true}) {
            for (bool split : {false, true}) {
                m.enter_protected(CODE);
                X86RunResult r = run_code(m, condition_program(op, carry, split));
                ASSERT_EQ(r.stop, X86Stop::Halt) << op.what << ": " << x86_stop_name(r.stop);
                uint32_t slot = RESULTS;
                for (uint32_t a : operand_values) {
                    for (uint32_t b : operand_values) {
                        const uint32_t fl = host.run(op, a, b, carry);
                        for (int cc = 0; cc < 16; cc++, slot++) {
                            const int test = cc >> 1;
                            if (!op.of_defined && (test == 0 || test == 6 || test == 7)) {
                                continue;
                            }
                            ASSERT_EQ(m.read8(slot), x86_condition_holds(cc, fl) ? 1 : 0)
                                << op.what << " a=0x" << std::hex << a << " b=0x" << b
                                << " carry=" << carry << " split=" << split << " cc=" << cc
                                << " host flags=0x" << fl;
                        }
                    }
                }
            }
        }
    }
}

// A memory INC or DEC that faults right at the start of a block, where the
// kind is only known at run time, leaves the flags of the op before it: the
// carry it keeps is prepared before the access and must not show.
TEST(X86TranslateConditions, IncDecFaultingAtABlockStartLeavesTheFlagsBefore)
{
    HostFlags host;
    ASSERT_TRUE(host.ok());
    constexpr uint32_t MISSING = 0x200000;
    struct Target {
        const char *what;
        std::vector<uint8_t> bytes; // the ModR/M byte's [disp32] follows
    } targets[] = {
        {"inc dword", {0xff, 0x05}},
        {"dec word", {0x66, 0xff, 0x0d}},
        {"lock dec byte", {0xf0, 0xfe, 0x0d}},
        {"lock inc dword", {0xf0, 0xff, 0x05}},
    };
    const uint32_t pairs[][2] = {{0, 0}, {1, 0xffffffff}, {0x7f, 0x80}, {0x80000000, 0x12345678}};
    X86Machine m;
    m.trap_exceptions(true);
    for (const FlagOp &op : flag_ops) {
        for (const Target &t : targets) {
            for (bool carry : {false, true}) {
                for (const auto &[a, b] : pairs) {
                    std::vector<uint8_t> c;
                    HostFlags::put_mov(c, 0xb8, a);
                    HostFlags::put_mov(c, 0xbb, b);
                    c.push_back(carry ? 0xf9 : 0xf8);
                    c.insert(c.end(), op.bytes.begin(), op.bytes.end());
                    c.insert(c.end(), {0xeb, 0x00}); // jmp to the next instruction
                    const uint32_t at = CODE + uint32_t(c.size());
                    c.insert(c.end(), t.bytes.begin(), t.bytes.end());
                    for (int i = 0; i < 4; i++) {
                        c.push_back(uint8_t(MISSING >> (8 * i)));
                    }
                    m.enter_protected(CODE);
                    enable_paging_without(m, MISSING);
                    X86RunResult r = run_code(m, c);
                    const std::string where = std::string(op.what) + " then " + t.what +
                                              " carry=" + std::to_string(carry) + " a=" +
                                              std::to_string(a) + " b=" + std::to_string(b);
                    ASSERT_EQ(r.stop, X86Stop::Exception) << where << ": " << x86_stop_name(r.stop);
                    ASSERT_EQ(r.vector, X86_EXCP_PF) << where;
                    ASSERT_EQ(r.eip, at) << where;
                    // The flags the conditions read.
                    const uint32_t mask = X86_EFLAGS_CF | X86_EFLAGS_PF | X86_EFLAGS_ZF |
                                          X86_EFLAGS_SF | (op.of_defined ? X86_EFLAGS_OF : 0);
                    ASSERT_EQ(m.eflags() & mask, host.run(op, a, b, carry) & mask)
                        << where << std::hex << " guest 0x" << m.eflags();
                }
            }
        }
    }
}

} // namespace
