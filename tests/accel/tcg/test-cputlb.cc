// The soft TLB: installation and its tags, the victim TLB, large pages,
// flushes, dirty tracking, the load/store slow paths across pages and on
// device pages, and instruction-fetch translation.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "cputlb-fixture.h"
#include "exec/cpu_ldst.h"
#include "exec/ram_addr.h"
#include "memory/ram-fixture.h"
#include "sysemu/runstate.h"

namespace {

class SoftTlb : public ::testing::Test {
protected:
    void SetUp() override { tlb_fixture_setup(); }
    void TearDown() override { tlb_fixture_teardown(); }

    // The slot comes from address bits 12 to 19, so pages 0x100000 apart share one: 0x1000 and
    // 0x101000 both use slot 1. Tests rely on this to force evictions.
    CPUTLBEntry *entry(int m, uint32_t vaddr) { return &tlb()->tlb_table[m][(vaddr >> 12) & 255]; }
    CPUTLB *tlb() { return &tlbt.env->tlb; }
    // Installs an entry without going through tlb_fill, so tlbt.fills counts only the walks that
    // the helpers start.
    void install(uint32_t vaddr, hwaddr paddr, int prot, int m = 0, uint64_t size = 4096)
    {
        rcu_read_lock();
        tlb_set_page(tlbt.cpu, vaddr, paddr, prot, m, size);
        rcu_read_unlock();
    }
    // An entry that allows just one kind of access still counts as valid here; all three tags must
    // be empty.
    static bool invalid(const CPUTLBEntry *e)
    {
        return e->addr_read == TLB_TAG_NONE && e->addr_write == TLB_TAG_NONE &&
               e->addr_code == TLB_TAG_NONE;
    }
    MemOpIdx oi(MemOp op = MO_UB) { return make_memop_idx(op, 0); }
};

constexpr int RWX = PAGE_READ | PAGE_WRITE | PAGE_EXEC;

TEST_F(SoftTlb, ResetLeavesEveryEntryInvalid)
{
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        for (const CPUTLBEntry &e : tlb()->tlb_table[m]) {
            ASSERT_TRUE(invalid(&e));
        }
        for (const CPUTLBEntry &e : tlb()->victim_tlb[m]) {
            ASSERT_TRUE(invalid(&e));
        }
    }
    EXPECT_EQ(tlb()->large_page_addr, TLB_TAG_NONE);
    // With a zero mask any address reduces to 0, which is not TLB_TAG_NONE, so no page counts as
    // lying in a large page.
    EXPECT_EQ(tlb()->large_page_mask, 0u);
    EXPECT_EQ(tlb()->victim_next, 0u);
}

TEST_F(SoftTlb, ReadOnlyPageLetsAStoreReachThePageWalk)
{
    install(0x5000, 0x1000, PAGE_READ);
    CPUTLBEntry *e = entry(0, 0x5000);
    EXPECT_EQ(e->addr_read, 0x5000u);
    EXPECT_EQ(e->addr_write, TLB_TAG_NONE);
    EXPECT_EQ(e->addr_code, TLB_TAG_NONE);
    // The addend is the host address minus the guest address, so adding it to any address in the
    // page gives the host byte, relying on unsigned wraparound.
    EXPECT_EQ(uintptr_t(0x5000 + e->addend), uintptr_t(tlbt.ram_host + 0x1000));

    tlbt.ram_host[0x1004] = 0x5a;
    EXPECT_EQ(helper_ldub_mmu(tlbt.env, 0x5004, oi(), 0), 0x5au);
    EXPECT_EQ(tlbt.fills, 0);
    // tlbt.map is empty, so the walk that the store starts must end in the fault jump. The fill
    // counted below is that failed walk; nothing was installed.
    if (sigsetjmp(tlbt.cpu->jmp_env, 0) == 0) {
        helper_stb_mmu(tlbt.env, 0x5004, 1, oi(), 0);
        FAIL() << "the store did not fault";
    }
    EXPECT_EQ(tlbt.fills, 1);
    EXPECT_EQ(tlbt.last_fill_access, ACCESS_STORE);
    EXPECT_EQ(tlbt.ram_host[0x1004], 0x5a);
}

TEST_F(SoftTlb, TagsFollowTheKindOfMemory)
{
    struct Case {
        const char *name;
        hwaddr paddr;
        uint32_t read, write, code;
    };
    // All cases use one virtual page, so each install replaces the entry before it, and the check
    // after the loop sees the device's entry, the last one.
    const uint32_t v = 0x7000;
    const Case cases[] = {
        {"ram", 0x2000, v, v, v},
        {"rom", ROM_BASE, v, v | TLB_MMIO, v},
        {"rom device in rom mode", ROMD_BASE, v, v | TLB_MMIO, v},
        {"device", DEV_BASE, v | TLB_MMIO, v | TLB_MMIO, v | TLB_MMIO},
    };
    for (const Case &c : cases) {
        install(v, c.paddr, RWX);
        CPUTLBEntry *e = entry(0, v);
        EXPECT_EQ(e->addr_read, c.read) << c.name;
        EXPECT_EQ(e->addr_write, c.write) << c.name;
        EXPECT_EQ(e->addr_code, c.code) << c.name;
    }
    // A pure I/O page has no host base.
    EXPECT_EQ(entry(0, v)->addend, uint64_t(0) - v);
}

TEST_F(SoftTlb, PageCleanForOneClientIsNotDirtyUntilAllSeeItWritten)
{
    // The dirty bitmap is indexed by RAM address, not by guest physical address, hence the
    // region's own base plus the offset.
    ram_addr_t page = memory_region_get_ram_addr(tlbt.ram) + 0x3000;
    // One client's cleared bit is enough to send stores down the slow path, while the read tag
    // stays plain.
    cpu_physical_memory_test_and_clear_dirty(page, 4096, DIRTY_MEMORY_NV2A);
    install(0x9000, 0x3000, RWX);
    EXPECT_EQ(entry(0, 0x9000)->addr_write, 0x9000u | TLB_NOTDIRTY);
    EXPECT_EQ(entry(0, 0x9000)->addr_read, 0x9000u);

    // The not-dirty path stores, marks the page dirty and switches the tag
    // back to fast writes.
    helper_le_stl_mmu(tlbt.env, 0x9010, 0xdeadbeef, oi(MO_UL), 0);
    uint32_t stored;
    memcpy(&stored, tlbt.ram_host + 0x3010, 4);
    EXPECT_EQ(stored, 0xdeadbeefu);
    EXPECT_TRUE(cpu_physical_memory_get_dirty_flag(page, DIRTY_MEMORY_NV2A));
    EXPECT_EQ(entry(0, 0x9000)->addr_write, 0x9000u);
}

TEST_F(SoftTlb, ResetDirtyMarksOnlyEntriesOfTheHostRange)
{
    install(0x1000, 0x1000, RWX);
    install(0x2000, 0x2000, RWX);
    install(0x3000, DEV_BASE, RWX);
    // The range is given in host addresses, so an entry is matched by where it points and not by
    // its guest page. The device entry has no host base and keeps its tag.
    tlb_reset_dirty(tlbt.cpu, uintptr_t(tlbt.ram_host + 0x2000), 0x1000);
    EXPECT_EQ(entry(0, 0x1000)->addr_write, 0x1000u);
    EXPECT_EQ(entry(0, 0x2000)->addr_write, 0x2000u | TLB_NOTDIRTY);
    EXPECT_EQ(entry(0, 0x3000)->addr_write, 0x3000u | TLB_MMIO);
    // Unlike the reset, this takes a guest virtual address, and any offset in the page will do:
    // 0x2abc selects 0x2000.
    tlb_set_dirty(tlbt.cpu, 0x2abc);
    EXPECT_EQ(entry(0, 0x2000)->addr_write, 0x2000u);
}

// The not-dirty path decides from the bitmap, then switches the entries;
// a vCPU that write-protected the page for code in between skipped them
// as they were still not-dirty.  The switch leaves such an entry
// protected, in the main table and in the victim TLB.
TEST_F(SoftTlb, SetDirtyKeepsAnEntryWhosePageWasProtectedForCodeSinceTheLook)
{
    ram_addr_t page = memory_region_get_ram_addr(tlbt.ram) + 0x2000;
    install(0x2000, 0x2000, RWX);
    install(0x102000, 0x2000, RWX);  // same slot: 0x2000 goes to the victim TLB
    CPUTLBEntry *main = entry(0, 0x102000);
    // Every install uses up a victim slot, even when it displaces nothing valid. The first install
    // took slot 0, so the page displaced by the second is in slot 1.
    CPUTLBEntry *victim = &tlb()->victim_tlb[0][1];
    ASSERT_EQ(victim->addr_read, 0x2000u);
    ASSERT_EQ(main->addr_write, 0x102000u);
    ASSERT_EQ(victim->addr_write, 0x2000u);

    // What another vCPU's protection does with the translator in use.
    tlb_protect_code(page);
    // Both virtual pages point to the same host page, so this one range reaches the main entry and
    // the victim together.
    tlb_reset_dirty(tlbt.cpu, uintptr_t(tlbt.ram_host + 0x2000), 0x1000);
    ASSERT_EQ(main->addr_write, 0x102000u | TLB_NOTDIRTY);
    ASSERT_EQ(victim->addr_write, 0x2000u | TLB_NOTDIRTY);
    // The stale decisions of stores that looked before the protection.
    tlb_set_dirty(tlbt.cpu, 0x102abc);
    tlb_set_dirty(tlbt.cpu, 0x2abc);
    EXPECT_EQ(main->addr_write, 0x102000u | TLB_NOTDIRTY);
    EXPECT_EQ(victim->addr_write, 0x2000u | TLB_NOTDIRTY);

    // Once the page holds no code the entries write straight to RAM again.
    tlb_unprotect_code(page);
    tlb_set_dirty(tlbt.cpu, 0x102abc);
    tlb_set_dirty(tlbt.cpu, 0x2abc);
    EXPECT_EQ(main->addr_write, 0x102000u);
    EXPECT_EQ(victim->addr_write, 0x2000u);
}

TEST_F(SoftTlb, WatchpointTrapsDataButNeverFetch)
{
    CPUWatchpoint wp{};
    wp.vaddr = 0x4100;
    wp.len = 4;
    wp.flags = BP_ACCESS_WRITE;
    tlbt.cpu->watchpoints.first = tlbt.cpu->watchpoints.last = &wp;
    // The watchpoint is for writes, and a page installed without PAGE_WRITE cannot trigger it, so
    // its reads stay on the fast path.
    install(0x4000, 0x4000, PAGE_READ | PAGE_EXEC);
    EXPECT_EQ(entry(0, 0x4000)->addr_read, 0x4000u);
    install(0x4000, 0x4000, RWX);
    // Once the page is writable, reads take the slow path as well, although the watchpoint names
    // only writes.
    EXPECT_EQ(entry(0, 0x4000)->addr_read, 0x4000u | TLB_MMIO);
    EXPECT_EQ(entry(0, 0x4000)->addr_write, 0x4000u | TLB_MMIO);
    EXPECT_EQ(entry(0, 0x4000)->addr_code, 0x4000u);
    // wp lives in this stack frame, so the list must let go of it before the test returns.
    tlbt.cpu->watchpoints.first = tlbt.cpu->watchpoints.last = nullptr;
}

TEST_F(SoftTlb, LargePagesWidenOneRegionAndPageFlushesInsideItFlushAll)
{
    install(0x00400000, 0x0000, RWX, 0, 4 << 20);
    EXPECT_EQ(tlb()->large_page_addr, 0x00400000u);
    EXPECT_EQ(tlb()->large_page_mask, 0xffc00000u);
    // One region has to cover both large pages. 0x00400000 and 0x00c00000 differ in bit 23, so the
    // mask is widened from 0xffc00000 until that bit is out, which gives 0xff000000: the 16 MiB
    // from address 0.
    install(0x00c00000, 0x0000, RWX, 0, 4 << 20);
    EXPECT_EQ(tlb()->large_page_addr, 0x00000000u);
    EXPECT_EQ(tlb()->large_page_mask, 0xff000000u);

    install(0x02005000, 0x5000, RWX);
    uint64_t flushes = tlb()->tlb_flush_count.load();
    // No page was installed at 0x00801000, but it lies inside the widened region, so the whole TLB
    // is flushed. That takes 0x02005000 too, which is outside the region.
    tlb_flush_page(tlbt.cpu, 0x00801000);
    EXPECT_EQ(tlb()->tlb_flush_count.load(), flushes + 1);
    EXPECT_TRUE(invalid(entry(0, 0x02005000)));
    EXPECT_EQ(tlb()->large_page_addr, TLB_TAG_NONE);

    // Outside any large page only that page goes.
    install(0x02005000, 0x5000, RWX);
    install(0x02006000, 0x6000, RWX);
    tlb_flush_page(tlbt.cpu, 0x02005abc);
    // The count is unchanged because flushing a single page does not count as a full flush.
    EXPECT_EQ(tlb()->tlb_flush_count.load(), flushes + 1);
    EXPECT_TRUE(invalid(entry(0, 0x02005000)));
    EXPECT_EQ(entry(0, 0x02006000)->addr_read, 0x02006000u);
}

TEST_F(SoftTlb, InstallationsEvictIntoVictimSlotsRoundRobinAcrossIndexes)
{
    // Ten installations into slot 1 of alternating MMU indexes.
    for (uint32_t i = 0; i < 10; i++) {
        // The step of 1 MiB keeps the main slot the same, so from the third install on each one
        // displaces the previous page of its own MMU index.
        install(0x1000 + (i << 20), 0x1000, RWX, int(i % 2));
    }
    // One counter serves all indexes and is not wrapped at the number of victim slots, which is
    // eight: value 8 selects slot 0 and value 9 slot 1.
    EXPECT_EQ(tlb()->victim_next, 10u);
    // The ninth (index 0) evicted the seventh's page into slot 0; the
    // tenth (index 1) evicted the eighth's into slot 1.
    EXPECT_EQ(tlb()->victim_tlb[0][0].addr_read, 0x1000u + (6u << 20));
    EXPECT_EQ(tlb()->victim_tlb[1][1].addr_read, 0x1000u + (7u << 20));
}

TEST_F(SoftTlb, VictimHitSwapsTheEntryBackWithoutAPageWalk)
{
    tlbt.ram_host[0x1008] = 0x11;
    tlbt.ram_host[0x2008] = 0x22;
    install(0x1000, 0x1000, RWX);
    install(0x101000, 0x2000, RWX);  // same slot: 0x1000 goes to the victim TLB
    EXPECT_EQ(entry(0, 0x1000)->addr_read, 0x101000u);

    EXPECT_EQ(helper_ldub_mmu(tlbt.env, 0x1008, oi(), 0), 0x11u);
    EXPECT_EQ(tlbt.fills, 0);
    EXPECT_EQ(entry(0, 0x1000)->addr_read, 0x1000u);
    // The hit exchanges the two entries in place, so 0x101000 now sits in the victim slot that
    // 0x1000 left. The next load finds it there and swaps them again, still without a walk.
    EXPECT_EQ(tlb()->victim_tlb[0][1].addr_read, 0x101000u);
    EXPECT_EQ(helper_ldub_mmu(tlbt.env, 0x101008, oi(), 0), 0x22u);
    EXPECT_EQ(tlbt.fills, 0);
}

TEST_F(SoftTlb, VictimWithAFlagIsNeverFoundByThePage)
{
    install(0x1000, DEV_BASE, RWX);
    install(0x101000, 0x2000, RWX);
    // The tag is compared whole, flags included, so the device entry stored as 0x1000 | TLB_MMIO
    // does not match the bare page. The arguments 0 and 1 are the MMU index and the main slot.
    EXPECT_FALSE(victim_tlb_hit(tlbt.env, 0, 1, TLB_TAG_READ, 0x1000));
    EXPECT_TRUE(victim_tlb_hit(tlbt.env, 0, 1, TLB_TAG_READ, 0x1000 | TLB_MMIO));
}

TEST_F(SoftTlb, PageFlushClearsEveryIndexAndEveryVictimIncludingFlaggedEntries)
{
    // For each index the second install pushes 0x8000 into a victim slot, and the third pushes
    // 0x108000 out and puts 0x8000 back, so the flush has to find the page in both tables.
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        install(0x8000, m == 1 ? DEV_BASE : 0x8000, RWX, m);
        install(0x108000, 0x9000, RWX, m);  // 0x8000 goes to a victim slot
        install(0x8000, 0x8000, RWX, m);
    }
    // Flags the RAM entries as not dirty, while index 1 already has a victim flagged as a device.
    // The flush must compare page numbers without the flags or it would miss them.
    tlb_reset_dirty(tlbt.cpu, uintptr_t(tlbt.ram_host + 0x8000), 0x1000);
    tlb_flush_page(tlbt.cpu, 0x8123);
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        EXPECT_TRUE(invalid(entry(m, 0x8000))) << m;
        for (const CPUTLBEntry &e : tlb()->victim_tlb[m]) {
            EXPECT_NE(e.addr_read & TLB_PAGE_MASK, 0x8000u) << m;
        }
    }
    // The other page's victims stay.
    int others = 0;
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        for (const CPUTLBEntry &e : tlb()->victim_tlb[m]) {
            others += e.addr_read == 0x108000u;
        }
    }
    // One 0x108000 was displaced for each of the three indexes, and a flush of 0x8000 must leave
    // them all.
    EXPECT_EQ(others, 3);
}

TEST_F(SoftTlb, ByIndexFlushesTouchOnlyTheListedIndexes)
{
    for (int m = 0; m < MMU_INDEX_COUNT; m++) {
        install(0x6000, 0x6000, RWX, m);
    }
    // The mask has one bit per MMU index, so 1u << 1 names index 1 alone.
    tlb_flush_page_by_indexes(tlbt.cpu, 0x6000, 1u << 1);
    EXPECT_FALSE(invalid(entry(0, 0x6000)));
    EXPECT_TRUE(invalid(entry(1, 0x6000)));
    EXPECT_FALSE(invalid(entry(2, 0x6000)));
    tlb_flush_by_indexes(tlbt.cpu, (1u << 0) | (1u << 2));
    EXPECT_TRUE(invalid(entry(0, 0x6000)));
    EXPECT_TRUE(invalid(entry(2, 0x6000)));
}

// Walks the list without a lock, which relies on no other thread adding or running work for this
// vCPU meanwhile.
int queued_items(CPUState *cpu)
{
    int n = 0;
    for (RunOnCpuWork *w = cpu->queued_work_first.load(); w; w = w->next) {
        n++;
    }
    return n;
}

// From another thread, full and by-index flushes are queued to the vCPU,
// and requests for what is already pending queue nothing more.
TEST_F(SoftTlb, CrossThreadFlushRequestsCoalesceUntilTheWorkRuns)
{
    CPUState *cpu = tlbt.cpu;
    install(0x6000, 0x6000, RWX, 1);
    cpu->created.store(true);  // running on a thread that is not this one

    tlb_flush(cpu);
    tlb_flush(cpu);
    EXPECT_EQ(queued_items(cpu), 1);
    EXPECT_EQ(cpu->pending_tlb_flush.load(), ALL_MMU_INDEXES);
    // Queuing alone changes no entry; the page stays usable until the vCPU processes its work.
    EXPECT_FALSE(invalid(entry(1, 0x6000)));
    process_queued_cpu_work(cpu);
    EXPECT_EQ(cpu->pending_tlb_flush.load(), 0u);
    EXPECT_TRUE(invalid(entry(1, 0x6000)));
    // Running the work cleared the pending mask, so a new request must be queued again. Were the
    // mask left set, this flush would be lost.
    tlb_flush(cpu);
    EXPECT_EQ(queued_items(cpu), 1);
    process_queued_cpu_work(cpu);

    install(0x6000, 0x6000, RWX, 0);
    tlb_flush_by_indexes(cpu, 1u << 1);
    tlb_flush_by_indexes(cpu, 1u << 1);
    EXPECT_EQ(queued_items(cpu), 1);
    // Index 1 is already pending but index 0 is not, so a second item is needed, and the pending
    // mask becomes 0b11, which is 3.
    tlb_flush_by_indexes(cpu, (1u << 0) | (1u << 1));
    EXPECT_EQ(queued_items(cpu), 2);
    EXPECT_EQ(cpu->pending_tlb_flush.load(), 3u);
    process_queued_cpu_work(cpu);
    EXPECT_EQ(cpu->pending_tlb_flush.load(), 0u);
    EXPECT_TRUE(invalid(entry(0, 0x6000)));
    tlb_flush_by_indexes(cpu, 1u << 1);
    EXPECT_EQ(queued_items(cpu), 1);
    process_queued_cpu_work(cpu);

    // Page flushes are queued each time, without bookkeeping.
    install(0x6000, 0x6000, RWX, 0);
    tlb_flush_page(cpu, 0x6000);
    tlb_flush_page(cpu, 0x6000);
    EXPECT_EQ(queued_items(cpu), 2);
    EXPECT_EQ(cpu->pending_tlb_flush.load(), 0u);
    process_queued_cpu_work(cpu);
    EXPECT_TRUE(invalid(entry(0, 0x6000)));
    cpu->created.store(false);
}

// The every-vCPU forms flush the source at once (or, synchronised, as
// exclusive work on it) and queue the flush to every other vCPU.
TEST_F(SoftTlb, AllCpusFlushesRunOnTheSourceAndQueueOnTheOthers)
{
    auto *other = new TlbTestCPU{};
    CPUState *ocpu = &other->parent_obj;
    ocpu->env_ptr = &other->env;
    // All-ones bytes make every tag invalid. Left at zero, the tags would match page 0. This vCPU
    // has no address space whose first commit would flush it.
    memset(other->env.tlb.tlb_table, 0xff, sizeof(other->env.tlb.tlb_table));
    memset(other->env.tlb.victim_tlb, 0xff, sizeof(other->env.tlb.victim_tlb));
    other->env.tlb.large_page_addr = TLB_TAG_NONE;
    ocpu->created.store(true);
    cpu_list_add(tlbt.cpu);
    cpu_list_add(ocpu);
    // Writes the entry by hand, since the second vCPU has no address space through which a page
    // could be installed.
    auto put = [](CPUArchState *env, uint32_t page) {
        CPUTLBEntry *e = &env->tlb.tlb_table[0][(page >> 12) & 255];
        e->addr_read = e->addr_write = e->addr_code = page;
        e->addend = 0;
        return e;
    };

    CPUTLBEntry *mine = put(tlbt.env, 0x6000);
    CPUTLBEntry *theirs = put(&other->env, 0x6000);
    // The source is not marked as created, so its own flush runs at once, while the other vCPU,
    // which is, gets a queued item.
    tlb_flush_page_all_cpus(tlbt.cpu, 0x6000);
    EXPECT_TRUE(invalid(mine));
    EXPECT_FALSE(invalid(theirs));
    EXPECT_EQ(queued_items(tlbt.cpu), 0);
    EXPECT_EQ(queued_items(ocpu), 1);
    process_queued_cpu_work(ocpu);
    EXPECT_TRUE(invalid(theirs));

    put(tlbt.env, 0x6000);
    put(&other->env, 0x6000);
    tlb_flush_by_indexes_all_cpus_synced(tlbt.cpu, 1u << 0);
    // Not even the source's own entries go before every vCPU is out of
    // generated code.
    EXPECT_FALSE(invalid(mine));
    EXPECT_EQ(queued_items(tlbt.cpu), 1);
    EXPECT_EQ(queued_items(ocpu), 1);
    process_queued_cpu_work(ocpu);
    EXPECT_TRUE(invalid(theirs));
    // The pending bookkeeping is for single-vCPU requests only.
    EXPECT_EQ(ocpu->pending_tlb_flush.load(), 0u);

    // The other vCPU must leave the list before it is deleted, or a later walk over the listed
    // vCPUs would reach freed memory.
    cpu_list_remove(ocpu);
    cpu_list_remove(tlbt.cpu);
    tlbt.cpu->created.store(false);
    // The source's entries go only now, when its own queued item runs.
    process_queued_cpu_work(tlbt.cpu);
    EXPECT_TRUE(invalid(mine));
    delete other;
}

TEST_F(SoftTlb, FlushCountTotalSumsTheListedVcpus)
{
    // The fixture does not put its vCPU on the list, and the total covers only listed ones. The
    // check uses a difference because setup has already flushed this vCPU.
    cpu_list_add(tlbt.cpu);
    uint64_t before = tlb_flush_count_total();
    tlb_flush(tlbt.cpu);
    tlb_flush(tlbt.cpu);
    EXPECT_EQ(tlb_flush_count_total(), before + 2);
    cpu_list_remove(tlbt.cpu);
}

// ---- Slow paths ----

TEST_F(SoftTlb, LoadAcrossAPageSplitsIntoTwoAlignedWords)
{
    tlbt.map = {{0x1000, 0x1000, RWX}, {0x2000, 0x2000, RWX}};
    // The first four bytes end page 0x1000 and the last four begin page 0x2000. The little-endian
    // load at 0x1ffe joins the upper half of word 0xa3a2a1a0 with the lower half of 0xb3b2b1b0,
    // which gives 0xb1b0a3a2.
    const uint8_t bytes[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xb2, 0xb3};
    memcpy(tlbt.ram_host + 0x1ffc, bytes, 8);
    EXPECT_EQ(helper_le_ldul_mmu(tlbt.env, 0x1ffe, oi(MO_UL), 0), 0xb1b0a3a2u);
    EXPECT_EQ(helper_be_ldul_mmu(tlbt.env, 0x1ffe, oi(MO_UL | MO_BE), 0), 0xa2a3b0b1u);
    // The eight bytes run from 0x1ffd to 0x2004. The last was never written, so the top byte is
    // zero.
    EXPECT_EQ(helper_le_ldq_mmu(tlbt.env, 0x1ffd, oi(MO_Q), 0), 0x00b3b2b1b0a3a2a1u);
    EXPECT_EQ(helper_le_ldsw_mmu(tlbt.env, 0x1fff, oi(MO_SW), 0), int64_t(int16_t(0xb0a3)));
    // Each page is walked once, by the first load; the other three loads hit.
    EXPECT_EQ(tlbt.fills, 2);
}

TEST_F(SoftTlb, StoreAcrossIntoAReadOnlyPageFaultsBeforeAnyByte)
{
    tlbt.map = {{0x1000, 0x1000, RWX}, {0x2000, 0x2000, PAGE_READ}};
    tlbt.ram_host[0x1fff] = 0x11;
    tlbt.ram_host[0x2000] = 0x22;
    if (sigsetjmp(tlbt.cpu->jmp_env, 0) == 0) {
        // The low byte 0xaa belongs to the writable page and 0xbb to the read-only one. Both pages
        // must be checked before the first byte is stored, or the faulting store would leave
        // 0x1fff changed.
        helper_le_stw_mmu(tlbt.env, 0x1fff, 0xbbaa, oi(MO_UW), 0);
        FAIL() << "no fault";
    }
    EXPECT_EQ(tlbt.last_fill_addr, 0x2000u);
    EXPECT_EQ(tlbt.ram_host[0x1fff], 0x11);
    EXPECT_EQ(tlbt.ram_host[0x2000], 0x22);

    // The failed walk installed nothing for the second page, so the next store walks again and
    // sees the new permission.
    tlbt.map[1].prot = RWX;
    helper_be_stl_mmu(tlbt.env, 0x1ffe, 0x01020304, oi(MO_UL | MO_BE), 0);
    const uint8_t want[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(memcmp(tlbt.ram_host + 0x1ffe, want, 4), 0);
}

// A store whose alignment requirement is met (2 bytes for a 4-byte store)
// may still cross a page; its byte stores carry no requirement of their
// own, so the odd ones do not fault as unaligned.
TEST_F(SoftTlb, CrossingStoreWithAWeakerAlignmentIsWrittenBytewise)
{
    tlbt.map = {{0x1000, 0x1000, RWX}, {0x2000, 0x2000, RWX}};
    helper_le_stl_mmu(tlbt.env, 0x1ffe, 0x44332211, oi(MO_UL | MO_ALIGN_2), 0);
    const uint8_t want[] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(memcmp(tlbt.ram_host + 0x1ffe, want, 4), 0);
    EXPECT_EQ(helper_le_ldul_mmu(tlbt.env, 0x1ffe, oi(MO_UL | MO_ALIGN_2), 0), 0x44332211u);
}

TEST_F(SoftTlb, MisalignedLoadInsideOnePageIsOneHostLoad)
{
    tlbt.map = {{0x1000, 0x1000, RWX}};
    for (int i = 0; i < 16; i++) {
        tlbt.ram_host[0x1100 + i] = uint8_t(i);
    }
    // Each byte holds its own offset, so the load at 0x1103 covers bytes 03 to 0a, with 03 lowest
    // for little-endian and highest for big-endian.
    EXPECT_EQ(helper_le_ldq_mmu(tlbt.env, 0x1103, oi(MO_Q), 0), 0x0a09080706050403u);
    EXPECT_EQ(helper_be_ldq_mmu(tlbt.env, 0x1103, oi(MO_Q | MO_BE), 0), 0x030405060708090au);
}

TEST_F(SoftTlb, DeviceLoadsAreAlignedRegionReads)
{
    tlbt.map = {{0x7000, DEV_BASE, RWX}};
    EXPECT_EQ(helper_le_ldul_mmu(tlbt.env, 0x7010, oi(MO_UL), 0), dev_read_value(0x10, 4));
    ASSERT_EQ(tlbt.dev_log.size(), 1u);
    EXPECT_EQ(tlbt.dev_log[0].addr, 0x10u);
    EXPECT_EQ(tlbt.dev_log[0].size, 4u);

    tlbt.dev_log.clear();
    // A misaligned load becomes two aligned reads, at offsets 0 and 4. The device returns
    // 0x43424140 and 0x47464544, and the middle four bytes make 0x45444342.
    EXPECT_EQ(helper_le_ldul_mmu(tlbt.env, 0x7002, oi(MO_UL), 0), dev_read_value(0x2, 4));
    ASSERT_EQ(tlbt.dev_log.size(), 2u);
    EXPECT_EQ(tlbt.dev_log[0].addr, 0x0u);
    EXPECT_EQ(tlbt.dev_log[1].addr, 0x4u);

    tlbt.dev_log.clear();
    // The device is little-endian and returns 0x6160 for offset 0x20, so a big-endian load must
    // give 0x6061.
    uint64_t be = helper_be_lduw_mmu(tlbt.env, 0x7020, oi(MO_UW | MO_BE), 0);
    EXPECT_EQ(be, uint64_t(__builtin_bswap16(uint16_t(dev_read_value(0x20, 2)))));
    EXPECT_EQ(tlbt.cpu->mem_io_vaddr, 0x7020u);
}

TEST_F(SoftTlb, DeviceStoresAreAlignedOrBytewiseInIncreasingOrder)
{
    tlbt.map = {{0x7000, DEV_BASE, RWX}};
    // The big-endian bytes 11 22 33 44 make 0x44332211 for a little-endian device. The last
    // argument is the return address, which the I/O path records in mem_io_pc.
    helper_be_stl_mmu(tlbt.env, 0x7008, 0x11223344, oi(MO_UL | MO_BE), 0x1234);
    ASSERT_EQ(tlbt.dev_log.size(), 1u);
    EXPECT_TRUE(tlbt.dev_log[0].is_write);
    EXPECT_EQ(tlbt.dev_log[0].value, 0x44332211u);
    EXPECT_EQ(tlbt.cpu->mem_io_pc, 0x1234u);

    tlbt.dev_log.clear();
    // Unlike a load, a misaligned store cannot be widened to aligned words, as that would write
    // registers the guest did not name. It arrives as bytes 44, 33, 22, 11 at offsets 0x11 to
    // 0x14.
    helper_le_stl_mmu(tlbt.env, 0x7011, 0x11223344, oi(MO_UL), 0);
    ASSERT_EQ(tlbt.dev_log.size(), 4u);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(tlbt.dev_log[i].addr, 0x11u + i);
        EXPECT_EQ(tlbt.dev_log[i].size, 1u);
        EXPECT_EQ(tlbt.dev_log[i].value, (0x11223344u >> (8 * i)) & 0xff);
    }
}

TEST_F(SoftTlb, RomWritesGoToTheRomRegionAndLeaveTheBytes)
{
    tlbt.map = {{0x3000, ROM_BASE, RWX}};
    uint8_t *rom = static_cast<uint8_t *>(memory_region_get_ram_ptr(tlbt.rom));
    // Set through the host pointer, which the region's read-only flag does not affect; the guest's
    // store of 0x12 must then be dropped.
    rom[0x10] = 0x77;
    helper_stb_mmu(tlbt.env, 0x3010, 0x12, oi(), 0);
    EXPECT_EQ(rom[0x10], 0x77);
    EXPECT_EQ(helper_ldub_mmu(tlbt.env, 0x3010, oi(), 0), 0x77u);
}

TEST_F(SoftTlb, WriteInvalidatingPageServesOneStoreThenRefills)
{
    tlbt.map = {{0x1000, 0x1000, RWX | PAGE_WRITE_INV}};
    helper_stb_mmu(tlbt.env, 0x1000, 1, oi(), 0);
    EXPECT_EQ(tlbt.fills, 1);
    EXPECT_EQ(tlbt.ram_host[0x1000], 1);
    // The first store left no usable write tag, so even another byte of the same page needs a
    // second walk. The read tag stays valid, which is why the load below adds none.
    helper_stb_mmu(tlbt.env, 0x1001, 2, oi(), 0);
    EXPECT_EQ(tlbt.fills, 2);
    EXPECT_EQ(tlbt.ram_host[0x1001], 2);
    // Loads are not affected.
    EXPECT_EQ(helper_ldub_mmu(tlbt.env, 0x1001, oi(), 0), 2u);
    EXPECT_EQ(tlbt.fills, 2);
}

TEST_F(SoftTlb, SignExtendingWrappers)
{
    tlbt.map = {{0x1000, 0x1000, RWX}};
    // The first two bytes are 0xff80 or 0x80ff depending on the order, both negative. All four
    // read the same either way, so both 32-bit loads expect 0x80ffff80.
    memcpy(tlbt.ram_host + 0x1000, "\x80\xff\xff\x80", 4);
    EXPECT_EQ(helper_ldsb_mmu(tlbt.env, 0x1000, oi(MO_SB), 0), -128);
    EXPECT_EQ(helper_le_ldsw_mmu(tlbt.env, 0x1000, oi(MO_SW), 0), int64_t(int16_t(0xff80)));
    EXPECT_EQ(helper_be_ldsw_mmu(tlbt.env, 0x1000, oi(MO_SW | MO_BE), 0), int64_t(int16_t(0x80ff)));
    EXPECT_EQ(helper_le_ldsl_mmu(tlbt.env, 0x1000, oi(MO_SL), 0), int64_t(int32_t(0x80ffff80)));
    EXPECT_EQ(helper_be_ldsl_mmu(tlbt.env, 0x1000, oi(MO_SL | MO_BE), 0), int64_t(int32_t(0x80ffff80)));
}

TEST_F(SoftTlb, HelperTablesHoldTheFamilyAtTheirSlots)
{
    EXPECT_EQ(guest_load_helpers[MO_UB], &helper_ldub_mmu);
    EXPECT_EQ(guest_load_helpers[MO_BE | MO_UL], &helper_be_ldul_mmu);
    EXPECT_EQ(guest_load_helpers[MO_LE | MO_Q], &helper_le_ldq_mmu);
    // These slots have no helper, so code that picks one by its operation bits must not call
    // through them.
    for (unsigned i : {4u, 5u, 6u, 7u, 8u, 12u, 13u, 14u, 15u}) {
        EXPECT_EQ(guest_load_helpers[i], nullptr) << i;
        EXPECT_EQ(guest_store_helpers[i], nullptr) << i;
    }
    tlbt.map = {{0x1000, 0x1000, RWX}};
    // Only the low 16 bits may be stored: the upper 0xffff is ignored, and 0xab comes first in
    // big-endian order.
    guest_store_helpers[MO_BE | MO_UW](tlbt.env, 0x1000, 0xffffabcd, oi(MO_UW | MO_BE), 0);
    EXPECT_EQ(tlbt.ram_host[0x1000], 0xab);
    EXPECT_EQ(tlbt.ram_host[0x1001], 0xcd);
}

// ---- Instruction fetch ----

TEST_F(SoftTlb, FetchAnywhereInAPageHitsItsEntry)
{
    tlbt.map = {{0x1000, 0x5000, RWX}};
    ram_addr_t base = memory_region_get_ram_addr(tlbt.ram);
    EXPECT_EQ(get_page_addr_code(tlbt.env, 0x1000), base + 0x5000);
    EXPECT_EQ(tlbt.fills, 1);
    // The result keeps the offset within the page, and any offset has to hit the entry that the
    // first fetch installed, odd ones and the last byte included.
    EXPECT_EQ(get_page_addr_code(tlbt.env, 0x1800), base + 0x5800);
    EXPECT_EQ(get_page_addr_code(tlbt.env, 0x1fff), base + 0x5fff);
    EXPECT_EQ(tlbt.fills, 1);
    tlbt.ram_host[0x5abc] = 0x90;
    // A data read through the code tag uses the same entry, so it costs no walk either.
    EXPECT_EQ(helper_ldub_cmmu(tlbt.env, 0x1abc, oi(), 0), 0x90u);
    EXPECT_EQ(tlbt.fills, 1);
}

TEST_F(SoftTlb, FetchFromRomAndRomDeviceInRomModeGivesTheirRamAddress)
{
    tlbt.map = {{0x1000, ROM_BASE, PAGE_READ | PAGE_EXEC}, {0x2000, ROMD_BASE, RWX}};
    // The result is an address in the RAM of the region concerned, so each is compared with its
    // own region's base and not with the guest physical address.
    EXPECT_EQ(get_page_addr_code(tlbt.env, 0x1004), memory_region_get_ram_addr(tlbt.rom) + 4);
    EXPECT_EQ(get_page_addr_code(tlbt.env, 0x2004), memory_region_get_ram_addr(tlbt.romd) + 4);
}

// Code outside RAM or ROM: a device, and a ROM device in programming mode
// (which has no host base), both end with a shutdown request of status 1
// and leave the vCPU's loop, never with "Bad ram pointer".
TEST_F(SoftTlb, FetchOutsideRamOrRomRequestsShutdownWithStatusOne)
{
    // With ROM mode off, reads go to the device callbacks, so the page has no memory to execute
    // from, just like the device at 0x1000.
    memory_region_rom_device_set_romd(tlbt.romd, false);
    tlbt.map = {{0x1000, DEV_BASE, RWX}, {0x2000, ROMD_BASE, RWX}};
    for (uint32_t pc : {0x1000u, 0x2000u}) {
        current_cpu = nullptr;
        testing::internal::CaptureStderr();
        // The fetch does not return, so the capture is collected after the if, where both the jump
        // and a wrong return arrive. No object with a destructor may be created between this call
        // and the jump, since the jump would skip it.
        if (sigsetjmp(tlbt.cpu->jmp_env, 0) == 0) {
            get_page_addr_code(tlbt.env, pc);
            ADD_FAILURE() << "returned";
        }
        std::string err = testing::internal::GetCapturedStderr();
        char want[64];
        snprintf(want, sizeof(want), "Trying to execute code outside RAM or ROM at 0x%08x", pc);
        EXPECT_NE(err.find(want), std::string::npos) << err;
        EXPECT_NE(err.find("Execution cannot continue; stopping here."), std::string::npos);
        EXPECT_EQ(zyva_shutdown_request_status(), 1);
    }
}

} // namespace
