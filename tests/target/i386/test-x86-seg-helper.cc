// Protected-mode segment loads, LLDT, LTR, the descriptor probes and the
// I/O permission bitmap, called directly on a CPU whose descriptor tables
// lie in the test machine's RAM.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>

#include "seg-helper.h"
#include "target/i386/helper.h"
#include "target/i386/x86-system-fixture.h"

namespace {

// Each test builds its own descriptors, LDT, page tables or TSS bytes in guest memory, sets the
// privilege level where it matters, and then invokes a helper inside call(), which turns a raised
// exception into a SysFault that can be compared. What the helper changed is then read back from
// env or from the tables. Two case tables drive the load and probe tests, and the rest are written
// out singly. Steps within a test share one CPU, so a later check often depends on the descriptor,
// flags or TR limit an earlier step left.
class SegHelperTest : public X86SystemTest {};

struct LoadSegCase {
    const char *name;
    int cpl;
    int seg;
    uint16_t selector;
    // The value is the high descriptor dword without its base and limit bits. Zero suits the cases
    // whose selector is null or outside its table, which have no slot to fill.
    uint32_t attr; // 0: leave the GDT slot empty
    SysFault expect;
};

// Descriptor attributes: type, S, DPL and P of e2, flags nibble 32-bit.
constexpr uint32_t RW_DATA_DPL0 = 0x00409300;
constexpr uint32_t RO_DATA_DPL0 = 0x00409100;
constexpr uint32_t RW_DATA_DPL3 = 0x0040f300;
// Gives 0x00405300. DPL 2 lies between CPL 0 and RPL 3, so a load with that pair is refused on the
// RPL alone.
constexpr uint32_t RW_DATA_DPL2_NP = 0x0040d300 & ~X86_DESC_P_MASK;
constexpr uint32_t RW_DATA_DPL0_NP = RW_DATA_DPL0 & ~X86_DESC_P_MASK;
constexpr uint32_t EXEC_ONLY_DPL0 = 0x00409900;
// Differs from READ_CODE_DPL0 just in the conforming bit (0x400), which lifts the DPL check, so
// the same load passes at CPL 3 with one and faults with the other.
constexpr uint32_t READ_CONFORMING_DPL0 = 0x00409f00;
constexpr uint32_t READ_CODE_DPL0 = 0x00409b00;
constexpr uint32_t LDT_DESC = 0x00008200;
constexpr uint32_t TSS32_AVAIL = 0x00008900;

// Expected error codes drop the RPL but keep the table bit: SYS_FREE | 3 reports SYS_FREE, while
// 0x0c, entry 1 of the LDT, reports 0x0c. SS needs RPL and DPL both equal to CPL; data and
// non-conforming code need a DPL no lower than the larger of CPL and RPL. A segment that is not
// present gives #SS for SS and #NP for DS.
const LoadSegCase load_seg_cases[] = {
    {"NullSs", 0, R_SS, 0, 0, fault(X86_EXCP_GP, 0)},
    {"NullSsWithRpl", 3, R_SS, 3, 0, fault(X86_EXCP_GP, 0)},
    {"NullDsLoads", 3, R_DS, 3, 0, no_fault()},
    {"BeyondGdt", 0, R_DS, 0x1000, 0, fault(X86_EXCP_GP, 0x1000)},
    {"SystemDescriptor", 0, R_DS, SYS_FREE, LDT_DESC, fault(X86_EXCP_GP, SYS_FREE)},
    {"SsReadOnly", 0, R_SS, SYS_FREE, RO_DATA_DPL0, fault(X86_EXCP_GP, SYS_FREE)},
    {"SsCode", 0, R_SS, SYS_FREE, READ_CODE_DPL0, fault(X86_EXCP_GP, SYS_FREE)},
    {"SsRplNotCpl", 0, R_SS, SYS_FREE | 1, RW_DATA_DPL0, fault(X86_EXCP_GP, SYS_FREE)},
    {"SsDplNotCpl", 3, R_SS, SYS_FREE | 3, RW_DATA_DPL0, fault(X86_EXCP_GP, SYS_FREE)},
    {"SsNotPresent", 0, R_SS, SYS_FREE, RW_DATA_DPL0_NP, fault(X86_EXCP_SS, SYS_FREE)},
    {"SsLoads", 3, R_SS, SYS_FREE | 3, RW_DATA_DPL3, no_fault()},
    {"DsNotPresent", 0, R_DS, SYS_FREE, RW_DATA_DPL0_NP, fault(X86_EXCP_NP, SYS_FREE)},
    // The privilege check comes before the presence check.
    {"DsNotPresentTooPrivileged", 3, R_DS, SYS_FREE | 3, RW_DATA_DPL0_NP,
     fault(X86_EXCP_GP, SYS_FREE)},
    {"DsNotPresentDplBelowRpl", 0, R_DS, SYS_FREE | 3, RW_DATA_DPL2_NP,
     fault(X86_EXCP_GP, SYS_FREE)},
    {"DsExecuteOnly", 0, R_DS, SYS_FREE, EXEC_ONLY_DPL0, fault(X86_EXCP_GP, SYS_FREE)},
    {"DsDataDplBelowCpl", 3, R_DS, SYS_FREE | 3, RW_DATA_DPL0, fault(X86_EXCP_GP, SYS_FREE)},
    {"DsDataDplBelowRpl", 0, R_DS, SYS_FREE | 3, RW_DATA_DPL0, fault(X86_EXCP_GP, SYS_FREE)},
    {"DsReadableConformingDpl0AtCpl3", 3, R_DS, SYS_FREE | 3, READ_CONFORMING_DPL0, no_fault()},
    {"DsReadableCodeDpl0AtCpl3", 3, R_DS, SYS_FREE | 3, READ_CODE_DPL0,
     fault(X86_EXCP_GP, SYS_FREE)},
    {"FsLdtBeyondLimit", 0, R_FS, 0x0c, 0, fault(X86_EXCP_GP, 0x0c)},
};

class LoadSegTable : public SegHelperTest, public ::testing::WithParamInterface<LoadSegCase> {};

TEST_P(LoadSegTable, FaultsOrLoads)
{
    const LoadSegCase &c = GetParam();
    enter(c.cpl);
    if (c.attr != 0) {
        set_gdt(c.selector, 0x12340000, 0xfff, c.attr);
    }
    // A copy, not a reference: the helper may change the live register, and the fault branch
    // compares against the state before the call.
    const X86SegmentCache before = env->segs[c.seg];
    SysFault f = call([&] { helper_load_seg(env, c.seg, c.selector); });
    EXPECT_EQ(f, c.expect);
    const X86SegmentCache &sc = env->segs[c.seg];
    // A negative vector stands for no fault, so this branch takes the cases that expect an
    // exception.
    if (c.expect.vector >= 0) {
        // Nothing of the register changes before a fault.
        EXPECT_EQ(sc.selector, before.selector);
        EXPECT_EQ(sc.flags, before.flags);
        return;
    }
    EXPECT_EQ(sc.selector, c.selector);
    // Selectors 0 to 3 are all null. NullDsLoads uses 3: the register keeps the selector 3 but
    // gets an empty base, limit and flags.
    if ((c.selector & 0xfffc) == 0) {
        EXPECT_EQ(sc.base, 0u);
        EXPECT_EQ(sc.limit, 0u);
        EXPECT_EQ(sc.flags, 0u);
    } else {
        EXPECT_EQ(sc.base, 0x12340000u);
        EXPECT_EQ(sc.limit, 0xfffu);
        // The descriptor is read again after the load, so the cached flags are compared with what
        // memory holds now, including an accessed bit the helper may have set.
        EXPECT_EQ(sc.flags, gdt_e2(c.selector));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadSegTable, ::testing::ValuesIn(load_seg_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SegHelperTest, LoadSetsTheAccessedBitInTheDescriptor)
{
    // Starts from 0x00409200, accessed bit clear, so that finding the bit in memory and in the
    // cached flags shows that the load set it in both.
    set_gdt(SYS_FREE, 0, 0xffff, RW_DATA_DPL0 & ~X86_DESC_A_MASK);
    ASSERT_EQ(call([&] { helper_load_seg(env, R_ES, SYS_FREE); }), no_fault());
    EXPECT_TRUE(gdt_e2(SYS_FREE) & X86_DESC_A_MASK);
    EXPECT_TRUE(env->segs[R_ES].flags & X86_DESC_A_MASK);
}

// With the GDT on a read-only page and CR0.WP set, the write-back shows as
// a page fault: it happens exactly when the accessed bit was clear.
TEST_F(SegHelperTest, OnlyAClearAccessedBitIsWrittenBack)
{
    // One page table maps the first 4 MiB onto itself, so the tables keep their addresses once
    // paging is on. The page that starts at SYS_GDT alone loses its write permission.
    constexpr uint32_t pd = 0x50000, pt = 0x51000;
    for (uint32_t i = 0; i < 1024; i++) {
        m.write32(pd + 4 * i, 0);
        uint32_t pte = (i << 12) | 0x63; // present, writable, accessed, dirty
        if ((i << 12) == SYS_GDT) {
            pte &= ~uint32_t(X86_PG_RW);
        }
        m.write32(pt + 4 * i, pte);
    }
    m.write32(pd, pt | 0x63);
    set_gdt(SYS_FREE, 0, 0xffff, RW_DATA_DPL0);
    set_gdt(SYS_FREE + 8, 0, 0xffff, RW_DATA_DPL0 & ~X86_DESC_A_MASK);
    // CR3 must point at the directory before CR0.PG turns translation on. WP is needed too:
    // without it a supervisor write to a read-only page succeeds and the write-back would go
    // unseen.
    cpu_x86_update_cr3(env, pd);
    cpu_x86_update_cr0(env, env->cr[0] | X86_CR0_PG | X86_CR0_WP);
    EXPECT_EQ(call([&] { helper_load_seg(env, R_ES, SYS_FREE); }), no_fault());
    EXPECT_EQ(call([&] { helper_load_seg(env, R_ES, SYS_FREE + 8); }),
              fault(X86_EXCP_PF, X86_PF_ERROR_P | X86_PF_ERROR_W));
    // The faulting address is the high dword of the second descriptor, 4 bytes into it, where the
    // accessed bit lives. ES still holds the first selector, so the failed load left it alone.
    EXPECT_EQ(env->cr[2], SYS_GDT + SYS_FREE + 8 + 4);
    EXPECT_EQ(env->segs[R_ES].selector, SYS_FREE);
}

TEST_F(SegHelperTest, LoadSsMakesItsDplTheCplAndSetsStack32)
{
    enter(3);
    // The D/B bit (0x00400000) is clear here, so STACK32 must go off. Loading SYS_DATA3 afterwards
    // turns it on again, which covers both directions.
    set_gdt(SYS_FREE, 0, 0xffff, 0x0000f300); // 16-bit data, DPL 3
    ASSERT_EQ(call([&] { helper_load_seg(env, R_SS, SYS_FREE | 3); }), no_fault());
    EXPECT_EQ(x86_cpl(env), 3);
    EXPECT_FALSE(env->hflags & X86_HFLAG_STACK32);
    load(R_SS, SYS_DATA3);
    EXPECT_TRUE(env->hflags & X86_HFLAG_STACK32);
}

TEST_F(SegHelperTest, LoadDsWithANonZeroBaseSetsAddseg)
{
    // Confirms that the flag starts clear, so the check at the end shows that the load with base
    // 0x1000 set it.
    EXPECT_FALSE(env->hflags & X86_HFLAG_ADDSEG);
    set_gdt(SYS_FREE, 0x1000, 0xffff, RW_DATA_DPL0);
    ASSERT_EQ(call([&] { helper_load_seg(env, R_DS, SYS_FREE); }), no_fault());
    EXPECT_TRUE(env->hflags & X86_HFLAG_ADDSEG);
}

TEST_F(SegHelperTest, LtrMarksTheGdtEntryBusyWhileTrKeepsTheAvailableType)
{
    set_gdt(SYS_FREE, SYS_TSS2, 0x67, TSS32_AVAIL);
    ASSERT_EQ(call([&] { helper_ltr(env, SYS_FREE); }), no_fault());
    // Bits 8-11 are the descriptor type: 9 is an available 32-bit TSS and 11 a busy one. Code that
    // reads the type from TR must therefore expect 9 even while the GDT says 11.
    EXPECT_EQ((gdt_e2(SYS_FREE) >> 8) & 0xf, 11u);
    EXPECT_EQ((env->tr.flags >> 8) & 0xf, 9u);
    EXPECT_EQ(env->tr.selector, SYS_FREE);
    EXPECT_EQ(env->tr.base, SYS_TSS2);
    EXPECT_EQ(env->tr.limit, 0x67u);
    // Now busy: a second LTR of the same selector is refused.
    EXPECT_EQ(call([&] { helper_ltr(env, SYS_FREE); }), fault(X86_EXCP_GP, SYS_FREE));
}

TEST_F(SegHelperTest, LtrAndLldtRefusals)
{
    // Three slots: a TSS that is not present, a present LDT and an LDT that is not present. LLDT
    // on the first gives #GP rather than #NP, so the type is checked before presence. A selector
    // with bit 2 set names the LDT, which neither instruction accepts, and the bit stays in the
    // error code.
    set_gdt(SYS_FREE, SYS_TSS2, 0x67, TSS32_AVAIL & ~X86_DESC_P_MASK);
    set_gdt(SYS_FREE + 8, SYS_LDT, 0xff, LDT_DESC);
    set_gdt(SYS_FREE + 16, SYS_LDT, 0xff, LDT_DESC & ~X86_DESC_P_MASK);
    EXPECT_EQ(call([&] { helper_ltr(env, SYS_FREE); }), fault(X86_EXCP_NP, SYS_FREE));
    EXPECT_EQ(call([&] { helper_ltr(env, SYS_FREE + 8); }), fault(X86_EXCP_GP, SYS_FREE + 8));
    EXPECT_EQ(call([&] { helper_ltr(env, SYS_FREE | 4); }), fault(X86_EXCP_GP, SYS_FREE | 4));
    EXPECT_EQ(call([&] { helper_ltr(env, 0x1000); }), fault(X86_EXCP_GP, 0x1000));
    EXPECT_EQ(call([&] { helper_lldt(env, SYS_FREE); }), fault(X86_EXCP_GP, SYS_FREE));
    EXPECT_EQ(call([&] { helper_lldt(env, SYS_FREE + 16); }), fault(X86_EXCP_NP, SYS_FREE + 16));
    EXPECT_EQ(call([&] { helper_lldt(env, (SYS_FREE + 8) | 4); }),
              fault(X86_EXCP_GP, (SYS_FREE + 8) | 4));
}

TEST_F(SegHelperTest, LldtLoadsTheLdtAndASegmentComesFromIt)
{
    set_gdt(SYS_FREE, SYS_LDT, 0xff, LDT_DESC);
    // Selector 0x0c is index 1 with the table bit set and RPL 0, so it picks the entry at offset 8
    // of the LDT. The limit 0xff covers its bytes 8 to 15.
    set_desc(SYS_LDT, 0x08, 0x5000, 0xfff, RW_DATA_DPL0);
    ASSERT_EQ(call([&] { helper_lldt(env, SYS_FREE); }), no_fault());
    EXPECT_EQ(env->ldt.base, SYS_LDT);
    EXPECT_EQ(env->ldt.limit, 0xffu);
    ASSERT_EQ(call([&] { helper_load_seg(env, R_GS, 0x0c); }), no_fault());
    EXPECT_EQ(env->segs[R_GS].base, 0x5000u);
    // A null LDT: base and limit 0, so the same selector now faults.
    ASSERT_EQ(call([&] { helper_lldt(env, 0); }), no_fault());
    EXPECT_EQ(env->ldt.limit, 0u);
    EXPECT_EQ(call([&] { helper_load_seg(env, R_GS, 0x0c); }), fault(X86_EXCP_GP, 0x0c));
}

// ---- Descriptor probes ----

struct ProbeCase {
    const char *name;
    int cpl;
    uint16_t selector;
    uint32_t attr;
    // The raw 20-bit limit field, counted in 4 KiB units when the attributes have the G bit.
    uint32_t limit;
    bool lar, lsl, verr, verw; // ZF of each
};

// The system types differ in what the probes accept: LAR takes a TSS and a call gate, LSL takes
// the TSS but not the gate, which has no limit, and both refuse an interrupt gate. VERR and VERW
// refuse them all.
constexpr uint32_t BUSY_TSS32_DPL3 = 0x0000eb00;
constexpr uint32_t CALL_GATE_DPL3 = 0x0000ec00;
constexpr uint32_t WRITABLE_DPL2 = 0x0040d300;
constexpr uint32_t INT_GATE_DPL3 = 0x0000ee00;

// Except for conforming code, DPL must be at least the larger of CPL and RPL. LdtRplAboveDpl runs
// at CPL 0 but fails because RPL 3 exceeds DPL 0. A refused probe clears ZF and raises no
// exception.
const ProbeCase probe_cases[] = {
    {"NullSelector", 0, 0, 0, 0, false, false, false, false},
    {"BeyondTable", 0, 0x1000, 0, 0, false, false, false, false},
    {"BusyTss32Dpl3", 3, SYS_FREE | 3, BUSY_TSS32_DPL3, 0x67, true, true, false, false},
    {"CallGateDpl3", 3, SYS_FREE | 3, CALL_GATE_DPL3, 0, true, false, false, false},
    {"InterruptGate", 0, SYS_FREE, INT_GATE_DPL3, 0, false, false, false, false},
    {"WritableDpl2AtCpl3", 3, SYS_FREE | 3, WRITABLE_DPL2, 0xfff, false, false, false, false},
    {"WritableDpl2AtCpl0", 0, SYS_FREE, WRITABLE_DPL2, 0xfff, true, true, true, true},
    {"ReadOnlyData", 0, SYS_FREE, RO_DATA_DPL0, 0xfff, true, true, true, false},
    {"ExecuteOnlyCode", 0, SYS_FREE, EXEC_ONLY_DPL0, 0xfff, true, true, false, false},
    {"ConformingDpl0AtCpl3", 3, SYS_FREE | 3, READ_CONFORMING_DPL0, 0xfff, true, true, true, false},
    {"PageGranular", 0, SYS_FREE, RW_DATA_DPL0 | X86_DESC_G_MASK, 0xfffff, true, true, true, true},
    {"LdtRplAboveDpl", 0, SYS_FREE | 3, LDT_DESC, 0xff, false, false, false, false},
};

class ProbeTable : public SegHelperTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTable, ZeroFlagAndResult)
{
    const ProbeCase &c = GetParam();
    enter(c.cpl);
    if (c.attr != 0) {
        set_gdt(c.selector, 0x2000, c.limit, c.attr);
    }
    // The other arithmetic flags survive every probe.
    env->cc_src = X86_EFLAGS_CF | X86_EFLAGS_OF;
    // Used for the expected values just where a probe succeeds; for a null or out-of-range
    // selector the value read here plays no part.
    const uint32_t e2 = gdt_e2(c.selector);
    uint32_t lar = 0, lsl = 0;
    ASSERT_EQ(call([&] { lar = helper_lar(env, c.selector); }), no_fault());
    EXPECT_EQ(bool(eflags() & X86_EFLAGS_ZF), c.lar) << "lar";
    // The mask keeps the attribute bits and drops the base bits and the high limit nibble. For
    // PageGranular the dword 0x00cf9300 becomes 0x00c09300.
    EXPECT_EQ(lar, c.lar ? (e2 & 0x00f0ff00) : 0u);
    EXPECT_TRUE(eflags() & X86_EFLAGS_CF);
    ASSERT_EQ(call([&] { lsl = helper_lsl(env, c.selector); }), no_fault());
    // The probes run on the same flags, so each must write ZF itself. For CallGateDpl3, LAR has
    // just set it and LSL has to clear it.
    EXPECT_EQ(bool(eflags() & X86_EFLAGS_ZF), c.lsl) << "lsl";
    if (c.lsl) {
        // The constant fits the one page-granular case: limit 0xfffff scales to (0xfffff << 12) |
        // 0xfff = 0xffffffff. Another granular case with a smaller limit would need the scaling
        // computed here.
        EXPECT_EQ(lsl, (e2 & X86_DESC_G_MASK) ? 0xffffffffu : c.limit);
    } else {
        EXPECT_EQ(lsl, 0u);
    }
    ASSERT_EQ(call([&] { helper_verr(env, c.selector); }), no_fault());
    EXPECT_EQ(bool(eflags() & X86_EFLAGS_ZF), c.verr) << "verr";
    ASSERT_EQ(call([&] { helper_verw(env, c.selector); }), no_fault());
    EXPECT_EQ(bool(eflags() & X86_EFLAGS_ZF), c.verw) << "verw";
    EXPECT_TRUE(eflags() & X86_EFLAGS_OF);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeTable, ::testing::ValuesIn(probe_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- I/O permission bitmap ----

TEST_F(SegHelperTest, IoBitmapChecksEveryBitOfTheAccess)
{
    // Bits 6-9 of the word at map offset 0 cover a 4-byte access at port 6.
    m.write16(SYS_TSS + 0x68, 0x0040);
    // With bit 6 set, the 4-byte access at port 6 hits it first, the byte at port 5 misses it, and
    // the word at port 5 hits it with its second byte.
    EXPECT_EQ(call([&] { helper_check_iol(env, 6); }), fault(X86_EXCP_GP, 0));
    EXPECT_EQ(call([&] { helper_check_iob(env, 5); }), no_fault());
    EXPECT_EQ(call([&] { helper_check_iow(env, 5); }), fault(X86_EXCP_GP, 0));
    // Bit 9 is the last byte of the access at port 6 and lies in the second map byte, so a check
    // of the first byte alone would miss it. Bit 10, set further on, is just past the access.
    m.write16(SYS_TSS + 0x68, 0x0200);
    EXPECT_EQ(call([&] { helper_check_iol(env, 6); }), fault(X86_EXCP_GP, 0));
    EXPECT_EQ(call([&] { helper_check_iob(env, 9); }), fault(X86_EXCP_GP, 0));
    EXPECT_EQ(call([&] { helper_check_iob(env, 8); }), no_fault());
    m.write16(SYS_TSS + 0x68, 0x0400);
    EXPECT_EQ(call([&] { helper_check_iol(env, 6); }), no_fault());
    // A port number above 16 bits uses its low 16 bits.
    m.write16(SYS_TSS + 0x68, 0x0001);
    EXPECT_EQ(call([&] { helper_check_iob(env, 0x10000); }), fault(X86_EXCP_GP, 0));
}

TEST_F(SegHelperTest, IoBitmapAtTheTopPortReadsTheByteAfterIt)
{
    // Port 0xffff: byte 0x68 + 0x1fff, bit 7, and the byte that follows.
    m.write8(SYS_TSS + 0x68 + 0x1fff, 0x80);
    EXPECT_EQ(call([&] { helper_check_iob(env, 0xffff); }), fault(X86_EXCP_GP, 0));
    m.write8(SYS_TSS + 0x68 + 0x1fff, 0x00);
    EXPECT_EQ(call([&] { helper_check_iob(env, 0xffff); }), no_fault());
    m.write8(SYS_TSS + 0x68 + 0x2000, 0x01);
    // The word access needs bit 7 of the last map byte, which is clear, and bit 0 of the byte
    // after it, which is set.
    EXPECT_EQ(call([&] { helper_check_iow(env, 0xffff); }), fault(X86_EXCP_GP, 0));
    // The limit must cover both bytes read.
    env->tr.limit = 0x68 + 0x1fff;
    // Even a one-byte access needs both map bytes inside the limit: the second is at 0x68 +
    // 0x2000, one past it.
    EXPECT_EQ(call([&] { helper_check_iob(env, 0xffff); }), fault(X86_EXCP_GP, 0));
}

TEST_F(SegHelperTest, IoBitmapNeedsAPresent32BitTssOfAtLeast104Bytes)
{
    m.write16(SYS_TSS + 0x66, 0x60); // a map at 0x60: the zero LDT selector word
    env->tr.limit = 103;
    EXPECT_EQ(call([&] { helper_check_iob(env, 0); }), no_fault());
    env->tr.limit = 102;
    EXPECT_EQ(call([&] { helper_check_iob(env, 0); }), fault(X86_EXCP_GP, 0));
    // Restores the length that passed above, so that the next two faults come from the TSS type
    // and the present bit.
    env->tr.limit = 103;
    env->tr.flags = 0x00008100; // a 16-bit TSS has no bitmap
    EXPECT_EQ(call([&] { helper_check_iob(env, 0); }), fault(X86_EXCP_GP, 0));
    env->tr.flags = 0x00000900; // not present
    EXPECT_EQ(call([&] { helper_check_iob(env, 0); }), fault(X86_EXCP_GP, 0));
    // A map base past the limit.
    env->tr.flags = 0x00008900;
    // 0x68 is 104, one more than the limit of 103.
    m.write16(SYS_TSS + 0x66, 0x68);
    EXPECT_EQ(call([&] { helper_check_iob(env, 0); }), fault(X86_EXCP_GP, 0));
}

// ---- The stack of a privilege level in the TSS ----

TEST_F(SegHelperTest, TssStackOfBothLayouts)
{
    // In the 32-bit layout the slot of level p holds ESP at 4 + 8p and SS at 8 + 8p, so level 2
    // uses offsets 20 and 24.
    m.write32(SYS_TSS + 4 + 8 * 2, 0x12345678);
    m.write16(SYS_TSS + 8 + 8 * 2, 0x0abc);
    uint32_t ss = 0, esp = 0;
    ASSERT_EQ(call([&] { x86_tss_get_stack(env, &ss, &esp, 2, 0); }), no_fault());
    EXPECT_EQ(esp, 0x12345678u);
    EXPECT_EQ(ss, 0x0abcu);

    // A 16-bit TSS: SP at 2 + 4p, SS at 4 + 4p; the upper half of ESP is 0.
    env->tr = {SYS_FREE, SYS_TSS2, 0x2b, 0x00008100};
    m.write16(SYS_TSS2 + 2 + 4, 0xfedc);
    m.write16(SYS_TSS2 + 4 + 4, 0x0123);
    ASSERT_EQ(call([&] { x86_tss_get_stack(env, &ss, &esp, 1, 0); }), no_fault());
    // esp still held 0x12345678 from the first call, so this also shows that the upper half is
    // cleared, not left over.
    EXPECT_EQ(esp, 0xfedcu);
    EXPECT_EQ(ss, 0x0123u);
    // The slot of level 2 ends at byte 13: limit 12 is too short.
    env->tr.limit = 12;
    EXPECT_EQ(call([&] { x86_tss_get_stack(env, &ss, &esp, 2, 0); }), fault(X86_EXCP_TS, SYS_FREE));
}

// TR without a present 16- or 32-bit TSS (which only a loaded SMM save area
// or VMCB produces) is an invalid-TSS fault for the guest, not the end of
// the emulation.
TEST_F(SegHelperTest, TrWithoutAPresentTssRaisesInvalidTss)
{
    struct {
        // In order: an available TSS that is not present, a busy 32-bit TSS, an LDT, a data
        // segment and an empty value. The busy type is refused because a loaded TR keeps the
        // available type.
        uint32_t flags;
    } cases[] = {{0x00000900}, {0x00008b00}, {0x00008200}, {0x00009300}, {0}};
    for (auto c : cases) {
        // The selector carries RPL 3 to show that the error code leaves those bits out.
        env->tr = {SYS_TSS_SEL | 3, SYS_TSS, 0x67, c.flags};
        uint32_t ss, esp;
        EXPECT_EQ(call([&] { x86_tss_get_stack(env, &ss, &esp, 0, 0); }),
                  fault(X86_EXCP_TS, SYS_TSS_SEL))
            << std::hex << c.flags;
    }
}

} // namespace
