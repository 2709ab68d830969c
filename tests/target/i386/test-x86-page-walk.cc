// The page walk on the x86 test machine: page tables written into its RAM,
// the walk run directly for one access, and then the soft-TLB entry it
// installed (where it points, what it allows), the accessed and dirty bits
// it left in RAM, or the page fault it recorded.
#include "util/osdep.h"

#include <setjmp.h>

#include <gtest/gtest.h>

#include <functional>

#include "exec/cputlb.h"
#include "page-walk.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-fixture.h"

namespace {

constexpr int READ = ACCESS_LOAD, WRITE = ACCESS_STORE, FETCH = ACCESS_FETCH;
// KSMAP and KERNEL both check a supervisor access. They differ on user pages, where the same read
// faults under KSMAP and succeeds under KERNEL.
constexpr int KSMAP = X86_MMU_KSMAP_IDX, USER = X86_MMU_USER_IDX, KERNEL = X86_MMU_KNOSMAP_IDX;

constexpr uint32_t P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40, PS = 0x80;
constexpr uint64_t NX = 1ull << 63;

// Table addresses: 32-bit paging uses PD and PT; PAE uses PDPT, PAE_PD and
// PAE_PT.  Mapped pages lie at 0x100000 and up.
constexpr uint32_t PD = 0x10000, PT = 0x11000;
constexpr uint32_t PDPT = 0x12000, PAE_PD = 0x13000, PAE_PT = 0x14000;
constexpr uint32_t PAGE = 0x100000;

// The machine is a member, so each test starts with its own RAM and TLB. Tests that expect a
// not-present fault simply leave the tables unwritten.
class PageWalk : public testing::Test {
  public:
    X86Machine m;

    void SetUp() override
    {
        m.enter_protected(0x20000);
        // With all bits set the mask lets every address bit through. The A20 tests clear bit 20 in
        // it.
        env()->a20_mask = -1;
    }

    CPUX86State *env() { return m.env(); }

    // CR4 and CR3 are replaced but CR0 is only added to, so a second call switches modes while CR0
    // bits set earlier stay set.
    void paging32(uint32_t cr4 = 0, uint32_t cr0_extra = 0)
    {
        env()->cr[4] = cr4;
        env()->cr[3] = PD;
        env()->cr[0] |= X86_CR0_PG | X86_CR0_PE | cr0_extra;
    }

    void paging_pae(uint64_t efer = 0, uint32_t cr4_extra = 0)
    {
        env()->efer = efer;
        env()->cr[4] = X86_CR4_PAE | cr4_extra;
        env()->cr[3] = PDPT;
        env()->cr[0] |= X86_CR0_PG | X86_CR0_PE;
    }

    void write64(uint32_t addr, uint64_t v)
    {
        m.write32(addr, uint32_t(v));
        m.write32(addr + 4, uint32_t(v >> 32));
    }

    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t read64(uint32_t addr) { return m.read32(addr) | uint64_t(m.read32(addr + 4)) << 32; }

    // One 4 KiB page through PD and PT (every directory entry points at
    // the one table PT).
    void map32(uint32_t linear, uint32_t phys, uint32_t pde_flags, uint32_t pte_flags)
    {
        // Example: linear 0x00403000 uses directory entry 1 (PD + 4) and table entry 3 (PT + 12).
        // Because the table is shared, addresses 4 MiB apart use the same table entry, and mapping
        // one overwrites the other's.
        m.write32(PD + (linear >> 22) * 4, PT | pde_flags);
        m.write32(PT + ((linear >> 12) & 0x3ff) * 4, phys | pte_flags);
    }

    void map_pae(uint32_t linear, uint64_t phys, uint64_t pde_flags, uint64_t pte_flags)
    {
        // The pointer entry gets only the present bit. Access rights come from the two lower
        // levels, and setting other bits here could itself cause a fault.
        write64(PDPT + (linear >> 30) * 8, PAE_PD | P);
        write64(PAE_PD + ((linear >> 21) & 0x1ff) * 8, PAE_PT | pde_flags);
        write64(PAE_PT + ((linear >> 12) & 0x1ff) * 8, phys | pte_flags);
    }

    // Returns 0 once an entry is installed and 1 once a fault is recorded. It calls the walk
    // without looking in the TLB first, so table or control register changes take effect on the
    // next call without a flush.
    int walk(uint32_t addr, int access, int mmu_idx)
    {
        return x86_cpu_handle_mmu_fault(m.cs(), addr, 0, access, mmu_idx);
    }

    // The slot is chosen by the low bits of the page number, so another page can occupy it.
    // Nothing here checks the tag; use readable, writable or executable for that.
    const CPUTLBEntry &entry(uint32_t addr, int mmu_idx)
    {
        return env()->tlb.tlb_table[mmu_idx][(addr >> 12) & (TLB_SIZE - 1)];
    }

    // The RAM byte that the installed entry reaches for addr.
    uint32_t mapped_phys(uint32_t addr, int mmu_idx)
    {
        const CPUTLBEntry &e = entry(addr, mmu_idx);
        // The addend turns a guest page address into a host pointer, and subtracting the RAM base
        // leaves the physical page. The low 12 bits of addr are dropped, so the result is page
        // aligned. It means something only after a successful walk.
        uintptr_t host = uintptr_t(addr & ~0xfffu) + uintptr_t(e.addend);
        return uint32_t(host - uintptr_t(m.ram()));
    }

    // The masked tag must equal the page address, so an entry for another page in the same slot,
    // or one that withholds this kind of access, gives false.
    bool readable(uint32_t addr, int mmu_idx) { return (entry(addr, mmu_idx).addr_read & TLB_HIT_MASK) == (addr & ~0xfffu); }
    bool writable(uint32_t addr, int mmu_idx)
    {
        return (entry(addr, mmu_idx).addr_write & TLB_HIT_MASK) == (addr & ~0xfffu);
    }
    bool executable(uint32_t addr, int mmu_idx)
    {
        return (entry(addr, mmu_idx).addr_code & TLB_HIT_MASK) == (addr & ~0xfffu);
    }

    // Error codes add up from 1 (page present), 2 (write), 4 (user), 8 (reserved bit) and 0x10
    // (fetch). CR2 is cleared first so that an address from an earlier fault cannot pass the
    // check. A failed ASSERT_EQ leaves only this helper, and the calling test goes on.
    void expect_fault(uint32_t addr, int access, int mmu_idx, int32_t error_code)
    {
        env()->cr[2] = 0;
        ASSERT_EQ(walk(addr, access, mmu_idx), 1);
        EXPECT_EQ(m.cs()->exception_index, X86_EXCP_PF);
        EXPECT_EQ(env()->error_code, error_code);
        EXPECT_EQ(env()->cr[2], addr);
    }
};

TEST_F(PageWalk, PagingOffWithTheA20GateClosedFoldsBit20)
{
    env()->a20_mask = ~0x100000;
    // Paging is still off, so the address is used directly: 0x100345 with bit 20 cleared is 0x345,
    // in physical page 0.
    ASSERT_EQ(walk(0x100000 + 0x345, READ, KERNEL), 0);
    EXPECT_EQ(mapped_phys(0x100000, KERNEL), 0u);
    EXPECT_TRUE(readable(0x100000, KERNEL) && writable(0x100000, KERNEL) && executable(0x100000, KERNEL));
}

TEST_F(PageWalk, FourKiBPageSetsAccessedInBothLevelsAndDirtyOnWrite)
{
    paging32();
    uint32_t linear = 0x00403000;
    map32(linear, PAGE, P | RW, P | RW);
    ASSERT_EQ(walk(linear + 0x10, WRITE, KERNEL), 0);
    EXPECT_EQ(mapped_phys(linear, KERNEL), PAGE);
    // The directory entry gains A but not D; only the entry that maps the page records the write.
    EXPECT_EQ(m.read32(PD + 4), PT | P | RW | A);
    EXPECT_EQ(m.read32(PT + 3 * 4), PAGE | P | RW | A | D);
    EXPECT_TRUE(writable(linear, KERNEL));
}

TEST_F(PageWalk, CleanPageIsEnteredReadOnlyUntilTheFirstWriteSetsDirty)
{
    paging32();
    uint32_t linear = 0x00401000;
    map32(linear, PAGE, P | RW, P | RW);
    ASSERT_EQ(walk(linear, READ, KERNEL), 0);
    EXPECT_EQ(m.read32(PT + 4), PAGE | P | RW | A);
    EXPECT_TRUE(readable(linear, KERNEL));
    // Withholding write permission forces the first store back into the walk, which is where D
    // gets set. An entry writable at once would let the page change with D still clear.
    EXPECT_FALSE(writable(linear, KERNEL));
    ASSERT_EQ(walk(linear, WRITE, KERNEL), 0);
    EXPECT_EQ(m.read32(PT + 4), PAGE | P | RW | A | D);
    EXPECT_TRUE(writable(linear, KERNEL));
}

TEST_F(PageWalk, FourMiBPageMapsTheFourKiBPageThatHoldsTheAddress)
{
    paging32(X86_CR4_PSE);
    m.write32(PD + 1 * 4, 0x00800000 | P | RW | PS | A | D);
    // Directory entry 1 maps from 0x00800000, and the offset 0x12345 gives 0x00812345, so the
    // installed page is 0x00812000.
    ASSERT_EQ(walk(0x00400000 + 0x12345, READ, KERNEL), 0);
    EXPECT_EQ(mapped_phys(0x00412000, KERNEL), 0x00812000u);
    // Without PSE the PS bit is ignored and the entry points at a table.
    env()->cr[4] = 0;
    m.write32(PD + 2 * 4, PT | P | RW | PS);
    m.write32(PT, PAGE | P | RW);
    ASSERT_EQ(walk(0x00800000, READ, KERNEL), 0);
    EXPECT_EQ(mapped_phys(0x00800000, KERNEL), PAGE);
}

TEST_F(PageWalk, TwoMiBPaePageMaps)
{
    paging_pae();
    write64(PDPT, PAE_PD | P);
    write64(PAE_PD + 1 * 8, 0x00a00000 | P | RW | PS);
    // Address 0x0021f007 is offset 0x1f007 into directory entry 1, giving page 0x00a1f000. CR4.PSE
    // is clear here: PAE honours PS without it. The directory entry maps the page itself, so it
    // takes both A and D.
    ASSERT_EQ(walk(0x00200000 + 0x1f000 + 7, WRITE, KERNEL), 0);
    EXPECT_EQ(mapped_phys(0x0021f000, KERNEL), 0x00a1f000u);
    EXPECT_EQ(read64(PAE_PD + 8), uint64_t(0x00a00000 | P | RW | PS | A | D));
}

TEST_F(PageWalk, NotPresentFaultErrorCodes)
{
    paging32();
    struct Row {
        int access, mmu_idx;
        uint32_t cr4;
        int32_t error_code;
    } rows[] = {
        {READ, KERNEL, 0, 0},        {WRITE, KERNEL, 0, 2},
        {READ, USER, 0, 4},          {WRITE, USER, 0, 6},
        {FETCH, KERNEL, 0, 0},       {FETCH, USER, 0, 4},
        {FETCH, KERNEL, X86_CR4_SMEP, 0x10}, {FETCH, USER, X86_CR4_SMEP, 0x14},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "access " << r.access << " mmu " << r.mmu_idx << " cr4 " << r.cr4);
        env()->cr[4] = r.cr4;
        // Bit 0 stays clear in every row because no directory entry was written. A fetch looks
        // like a read unless SMEP is on, which adds 0x10.
        expect_fault(0x00400000, r.access, r.mmu_idx, r.error_code);
    }
}

TEST_F(PageWalk, FetchFaultsCarryTheInstructionBitOnlyWithPaeAndNx)
{
    paging_pae();
    // PDPT entry 0 not present.
    expect_fault(0x1000, FETCH, KERNEL, 0);
    env()->efer = X86_EFER_NXE;
    expect_fault(0x1000, FETCH, KERNEL, 0x10);
}

TEST_F(PageWalk, ReservedBitFaults)
{
    struct Row {
        const char *what;
        std::function<void(PageWalk *)> setup;
        uint32_t addr;
    };
    // RAM is not cleared between rows, so each setup must rewrite every entry its walk reads,
    // along with the paging mode.
    const Row rows[] = {
        {"PAE table entry with NX while EFER.NXE is clear",
         [](PageWalk *t) {
             t->paging_pae();
             t->map_pae(0x1000, PAGE, P | RW, P | RW | NX);
         },
         0x1000},
        {"PAE pointer entry with NX even when EFER.NXE is set",
         [](PageWalk *t) {
             t->paging_pae(X86_EFER_NXE);
             t->write64(PDPT, PAE_PD | P | NX);
         },
         0x1000},
        {"PAE entry above the 36-bit physical width",
         [](PageWalk *t) {
             t->paging_pae();
             // Bit 36 is the first bit beyond a 36-bit physical address.
             t->map_pae(0x1000, PAGE | (1ull << 36), P | RW, P | RW);
         },
         0x1000},
        {"2 MiB PAE page with bit 13 set",
         [](PageWalk *t) {
             t->paging_pae();
             t->write64(PDPT, PAE_PD | P);
             t->write64(PAE_PD, 0x00a00000 | 0x2000 | P | RW | PS);
         },
         0x1000},
        {"4 MiB page with bit 21 set",
         [](PageWalk *t) {
             t->paging32(X86_CR4_PSE);
             // A 4 MiB page base starts at bit 22, which leaves bit 21 reserved.
             t->m.write32(PD, 0x00200000 | P | RW | PS);
         },
         0x1000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.setup(this);
        // P and RSVD for a supervisor read.
        expect_fault(r.addr, READ, KERNEL, 9);
    }
}

TEST_F(PageWalk, UserPagesAndSmap)
{
    paging32();
    map32(0x00400000, PAGE, P | RW | US, P | RW | US | A | D);
    // With SMAP in force a supervisor read of a user page faults (P set).
    expect_fault(0x00400000, READ, KSMAP, 1);
    ASSERT_EQ(walk(0x00400000, READ, KERNEL), 0);
    ASSERT_EQ(walk(0x00400000, READ, USER), 0);
    // A supervisor page is out of reach of user code.
    map32(0x00401000, PAGE, P | RW | US, P | RW | A | D);
    expect_fault(0x00401000, READ, USER, 5);
    // Either level without US makes the page a supervisor page.
    map32(0x00800000, PAGE, P | RW, P | RW | US | A | D);
    // This mapping reuses table entry 0, now with US set, so only directory entry 2 denies user
    // access. The code is 1 + 2 + 4.
    expect_fault(0x00800000, WRITE, USER, 7);
}

TEST_F(PageWalk, ReadOnlyPageAndWriteProtect)
{
    paging32();
    map32(0x00400000, PAGE, P | RW | US, P | US | A | D);
    // With CR0.WP clear, a supervisor write ignores the missing RW bit, while a user write to the
    // same page still faults.
    ASSERT_EQ(walk(0x00400000, WRITE, KERNEL), 0);
    EXPECT_TRUE(writable(0x00400000, KERNEL));
    expect_fault(0x00400000, WRITE, USER, 7);
    env()->cr[0] |= X86_CR0_WP;
    expect_fault(0x00400000, WRITE, KERNEL, 3);
    expect_fault(0x00400000, WRITE, USER, 7);
}

TEST_F(PageWalk, NoExecuteAndSmep)
{
    paging_pae(X86_EFER_NXE);
    map_pae(0x1000, PAGE, P | RW | US, P | RW | US | A | D | NX);
    ASSERT_EQ(walk(0x1000, READ, KERNEL), 0);
    // The read succeeds, yet the entry withholds execution, so a later fetch has to walk again and
    // fault.
    EXPECT_FALSE(executable(0x1000, KERNEL));
    expect_fault(0x1000, FETCH, KERNEL, 0x11);
    map_pae(0x2000, PAGE, P | RW | US, P | RW | US | A | D);
    // The bit is added with OR because assigning CR4 would drop PAE and change the table format.
    env()->cr[4] |= X86_CR4_SMEP;
    // SMEP: supervisor code must not run from user pages; user code may.
    expect_fault(0x2000, FETCH, KERNEL, 0x11);
    ASSERT_EQ(walk(0x2000, FETCH, USER), 0);
    EXPECT_TRUE(executable(0x2000, USER));
}

TEST_F(PageWalk, PaePointerEntryAboveFourGiBWrapsToItsLowAddress)
{
    paging_pae();
    // Bit 32 lies within the 36-bit width, so it raises no reserved-bit fault. It is lost when the
    // address is cut to 32 bits, which leaves PAE_PD.
    write64(PDPT, (uint64_t(1) << 32) | PAE_PD | P);
    write64(PAE_PD, PAE_PT | P | RW);
    write64(PAE_PT + 8, PAGE | P | RW);
    ASSERT_EQ(walk(0x1000, READ, KERNEL), 0);
    EXPECT_EQ(mapped_phys(0x1000, KERNEL), PAGE);
    // The directory entry got its accessed bit at the wrapped address.
    EXPECT_EQ(read64(PAE_PD), uint64_t(PAE_PT | P | RW | A));
}

TEST_F(PageWalk, InterceptedPageFaultLeavesItsAddressInTheVmcb)
{
    paging32();
    constexpr uint32_t vmcb = 0x30000;
    env()->vm_vmcb = vmcb;
    env()->intercept_exceptions = 1u << X86_EXCP_PF;
    // A marker value shows that CR2 is left alone when the fault is intercepted. For that reason
    // expect_fault, which requires CR2 to hold the address, cannot be used here.
    env()->cr[2] = 0x1234;
    ASSERT_EQ(walk(0x00456000, WRITE, KERNEL), 1);
    EXPECT_EQ(env()->error_code, 2);
    EXPECT_EQ(env()->cr[2], 0x1234u);
    EXPECT_EQ(read64(vmcb + 0x80), 0x00456000u);
}

TEST_F(PageWalk, A20GateAppliesToTableAddresses)
{
    paging32();
    // CR3 holds 0x110000, which the mask folds to PD at 0x10000. The tables are written only at
    // the folded address, so an unmasked walk would not find them.
    env()->cr[3] = PD | 0x100000;
    env()->a20_mask = ~0x100000;
    map32(0x00400000, PAGE, P | RW, P | RW | A | D);
    ASSERT_EQ(walk(0x00400000, READ, KERNEL), 0);
    // PAGE is 0x100000: the final address is folded as well.
    EXPECT_EQ(mapped_phys(0x00400000, KERNEL), 0u);
}

} // namespace

namespace {

// The soft-TLB fill raises the recorded fault through the nesting rule: a
// page fault while one is being delivered is a double fault.
TEST_F(PageWalk, FillRaisesThePageFaultThroughTheNestingRule)
{
    paging32();
    CPUState *cs = m.cs();
    for (int delivering : {-1, int(X86_EXCP_PF)}) {
        env()->old_exception = delivering;
        // Reset on each pass so that the second one cannot succeed on the first one's result.
        cs->exception_index = -1;
        // The direct call returns 0 and runs the body. tlb_fill then leaves by a long jump back to
        // here with a nonzero value, which skips the body and goes on to the checks.
        if (sigsetjmp(cs->jmp_env, 0) == 0) {
            tlb_fill(cs, 0x00400000, 4, ACCESS_STORE, KERNEL, 0);
            FAIL() << "tlb_fill returned";
        }
        if (delivering == -1) {
            EXPECT_EQ(cs->exception_index, X86_EXCP_PF);
            EXPECT_EQ(env()->error_code, 2);
        } else {
            // The double fault replaces the page fault's error code 2 with 0, but CR2 still holds
            // the address that faulted.
            EXPECT_EQ(cs->exception_index, X86_EXCP_DF);
            EXPECT_EQ(env()->error_code, 0);
        }
        EXPECT_EQ(env()->cr[2], 0x00400000u);
    }
}

} // namespace
