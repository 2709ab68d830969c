// Dirty-memory tracking: the per-client bitmaps, their block boundaries,
// range rounding, snapshots, the write-marking paths and concurrent use.
#include "util/osdep.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/exec-all.h"
#include "hw/core/cpu.h"
#include "ram-fixture.h"
#include "soft-tlb-env.h"
#include "tb-probe.h"
#include "sysemu/tcg.h"

namespace {

// Each bitmap bit stands for one page of this size, so a block that spans 8 GiB holds 2097152
// bits.
constexpr ram_addr_t PAGE = 4096;
// The RAM address of the first page of the second bitmap block (8 GiB).
constexpr ram_addr_t BLOCK_EDGE = (ram_addr_t)DIRTY_MEMORY_BLOCK_SIZE * PAGE;

// The bitmaps are global and keep their bits from one test to the next. SetUp therefore cleans the
// areas that the tests use: 256 pages from address 0 and 64 pages on either side of the block
// boundary.
class DirtyMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ram_test_init();
        // Bitmaps for two blocks and a bit more: no RAM is needed behind
        // pages for their bits.
        ram_list_lock();
        // The arguments are page counts, old and new. Growing requires the RAM list lock, and 64
        // pages more than one block is enough to bring in the second block.
        dirty_memory_extend(0, DIRTY_MEMORY_BLOCK_SIZE + 64);
        ram_list_unlock();
        clean_all_clients(0, 256 * PAGE);
        clean_all_clients(BLOCK_EDGE - 64 * PAGE, 128 * PAGE);
    }

    // Also serves the derived fixture, which turns the flag on in its SetUp and calls this at the
    // end of its TearDown.
    void TearDown() override { tcg_allowed.store(false); }

    // Reads the pages one at a time through the single-page query, so a result does not depend on
    // the range functions under test.
    static std::vector<bool> pages(ram_addr_t start, unsigned n, unsigned client)
    {
        std::vector<bool> v;
        for (unsigned i = 0; i < n; i++) {
            v.push_back(cpu_physical_memory_get_dirty_flag(start + i * PAGE, client));
        }
        return v;
    }
};

TEST_F(DirtyMemoryTest, RangeAcrossABitmapBlockBoundaryUsesBothBlocks)
{
    ram_addr_t start = BLOCK_EDGE - 2 * PAGE;
    cpu_physical_memory_set_dirty_range(start, 4 * PAGE, 1 << DIRTY_MEMORY_VGA);

    // Two of the dirty pages belong to the first block and two to the second. The clean page at
    // each end shows that the range did not spread.
    EXPECT_EQ(pages(start - PAGE, 6, DIRTY_MEMORY_VGA),
              (std::vector<bool>{false, true, true, true, true, false}));
    EXPECT_TRUE(cpu_physical_memory_all_dirty(start, 4 * PAGE, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(cpu_physical_memory_all_dirty(start, 5 * PAGE, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(cpu_physical_memory_get_dirty(start, 4 * PAGE, DIRTY_MEMORY_MIGRATION));

    // Clears one page on each side of the boundary. The result tells whether anything was dirty,
    // so the same call made again returns false.
    EXPECT_TRUE(cpu_physical_memory_test_and_clear_dirty(start + PAGE, 2 * PAGE, DIRTY_MEMORY_VGA));
    EXPECT_EQ(pages(start, 4, DIRTY_MEMORY_VGA), (std::vector<bool>{true, false, false, true}));
    EXPECT_FALSE(
        cpu_physical_memory_test_and_clear_dirty(start + PAGE, 2 * PAGE, DIRTY_MEMORY_VGA));
}

// A range covers the pages from start >> 12 up to (start + length + 4095) >> 12.
TEST_F(DirtyMemoryTest, RangesCoverTheirRoundedPages)
{
    struct Case {
        ram_addr_t start;
        ram_addr_t length;
        std::vector<bool> dirty; // pages 0 to 3
    };
    // For start 0xfff and length 2 the end is (0xfff + 2 + 0xfff) >> 12 = 2, so pages 0 and 1 are
    // covered. Length 0 at 0x1800 still covers page 1, because the end rounds up to 2.
    const Case cases[] = {
        {0xfff, 2, {true, true, false, false}},        {0x1800, 0, {false, true, false, false}},
        {0x2000, 0x1000, {false, false, true, false}}, {0x2001, 0x1000, {false, false, true, true}},
        {0, 0x4000, {true, true, true, true}},
    };
    for (const Case &c : cases) {
        clean_all_clients(0, 4 * PAGE);
        cpu_physical_memory_set_dirty_range(c.start, c.length, 1 << DIRTY_MEMORY_NV2A);
        EXPECT_EQ(pages(0, 4, DIRTY_MEMORY_NV2A), c.dirty) << c.start << "+" << c.length;
        EXPECT_TRUE(cpu_physical_memory_get_dirty(c.start, c.length, DIRTY_MEMORY_NV2A));
        EXPECT_TRUE(cpu_physical_memory_all_dirty(c.start, c.length, DIRTY_MEMORY_NV2A));
    }
}

TEST_F(DirtyMemoryTest, TestAndClearOfNothingClearsNothing)
{
    // Marking with length 0 sets page 1, as rounding dictates, but test-and-clear treats length 0
    // as empty: it reports nothing and leaves the bit in place.
    cpu_physical_memory_set_dirty_range(0x1800, 0, 1 << DIRTY_MEMORY_VGA);
    EXPECT_FALSE(cpu_physical_memory_test_and_clear_dirty(0x1800, 0, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(cpu_physical_memory_get_dirty_flag(0x1800, DIRTY_MEMORY_VGA));
}

TEST_F(DirtyMemoryTest, EmptyMaskMarksNothing)
{
    cpu_physical_memory_set_dirty_range(0, 4 * PAGE, 0);
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        EXPECT_FALSE(cpu_physical_memory_get_dirty(0, 4 * PAGE, c));
    }
}

TEST_F(DirtyMemoryTest, AGpuClearMakesThePageCleanDespiteTheOtherClients)
{
    cpu_physical_memory_set_dirty_range(PAGE, PAGE, DIRTY_CLIENTS_ALL);
    EXPECT_FALSE(cpu_physical_memory_is_clean(PAGE));
    EXPECT_EQ(cpu_physical_memory_range_includes_clean(PAGE, PAGE, DIRTY_CLIENTS_ALL), 0);

    // Taking one client's bit away is enough for the page to count as clean, although the others
    // keep theirs. Writes then have to be tracked again for that client.
    EXPECT_TRUE(cpu_physical_memory_test_and_clear_dirty(PAGE, PAGE, DIRTY_MEMORY_NV2A));
    EXPECT_TRUE(cpu_physical_memory_is_clean(PAGE));
    EXPECT_EQ(cpu_physical_memory_range_includes_clean(PAGE, PAGE, DIRTY_CLIENTS_ALL),
              1 << DIRTY_MEMORY_NV2A);
    // The result is a mask of those requested clients that have a clean page in the range. The
    // client just cleared is not in this request, so the answer is 0.
    EXPECT_EQ(cpu_physical_memory_range_includes_clean(
                  PAGE, PAGE, (1 << DIRTY_MEMORY_VGA) | (1 << DIRTY_MEMORY_MIGRATION)),
              0);
}

TEST_F(DirtyMemoryTest, ClearDirtyRangeClearsEveryClient)
{
    cpu_physical_memory_set_dirty_range(0, 2 * PAGE, DIRTY_CLIENTS_ALL);
    cpu_physical_memory_clear_dirty_range(0, PAGE);
    EXPECT_EQ(cpu_physical_memory_range_includes_clean(0, PAGE, DIRTY_CLIENTS_ALL),
              DIRTY_CLIENTS_ALL);
    EXPECT_EQ(cpu_physical_memory_range_includes_clean(PAGE, PAGE, DIRTY_CLIENTS_ALL), 0);
}

TEST_F(DirtyMemoryTest, PagesBeyondTheBitmapsAreNeverDirty)
{
    // This is 16 TiB, far past the end of the bitmaps. Setting there has no effect, and queries
    // answer as for clean pages instead of reading outside the arrays.
    ram_addr_t far = (ram_addr_t)1 << 44;
    cpu_physical_memory_set_dirty_range(far, 8 * PAGE, DIRTY_CLIENTS_ALL);
    EXPECT_FALSE(cpu_physical_memory_get_dirty(far, 8 * PAGE, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(cpu_physical_memory_all_dirty(far, PAGE, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(cpu_physical_memory_test_and_clear_dirty(far, PAGE, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(cpu_physical_memory_is_clean(far));
    // A range that starts in RAM and runs past the bitmaps.
    ram_addr_t edge = (ram_addr_t)(DIRTY_MEMORY_BLOCK_SIZE * 2) * PAGE - PAGE;
    // Only the first of the 16 pages has a bit, as the last page of the second block. It is marked
    // and later cleared, while the pages after it go on reading as clean.
    cpu_physical_memory_set_dirty_range(edge, 16 * PAGE, 1 << DIRTY_MEMORY_VGA);
    EXPECT_TRUE(cpu_physical_memory_get_dirty_flag(edge, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(cpu_physical_memory_all_dirty(edge, 2 * PAGE, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(cpu_physical_memory_test_and_clear_dirty(edge, 16 * PAGE, DIRTY_MEMORY_VGA));
}

TEST_F(DirtyMemoryTest, GrowingTheBitmapsKeepsEveryBit)
{
    cpu_physical_memory_set_dirty_range(BLOCK_EDGE + PAGE, PAGE, 1 << DIRTY_MEMORY_MIGRATION);
    // Kept only to compare addresses. Growing publishes a new table, and the old one may be freed
    // once its readers are done, so it must not be dereferenced later.
    DirtyMemoryBlocks *before = ram_list.dirty_memory[DIRTY_MEMORY_MIGRATION].load();
    ram_list_lock();
    // One page more than two blocks requires a third. The bit set in the second block must survive
    // the change of tables, and the new block must start clean.
    dirty_memory_extend(DIRTY_MEMORY_BLOCK_SIZE + 64, 2 * DIRTY_MEMORY_BLOCK_SIZE + 1);
    ram_list_unlock();
    DirtyMemoryBlocks *after = ram_list.dirty_memory[DIRTY_MEMORY_MIGRATION].load();
    EXPECT_NE(before, after);
    EXPECT_GE(after->num_blocks, 3u);
    EXPECT_TRUE(cpu_physical_memory_get_dirty_flag(BLOCK_EDGE + PAGE, DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(cpu_physical_memory_get_dirty(2 * BLOCK_EDGE, PAGE, DIRTY_MEMORY_MIGRATION));
}

// A snapshot covers whole 32-page words but consumes only the pages asked
// for: the neighbours in the same words stay dirty for the next caller.
TEST_F(DirtyMemoryTest, SnapshotCoversWholeWordsAndClearsOnlyTheRequestedPages)
{
    cpu_physical_memory_set_dirty_range(0, 64 * PAGE, 1 << DIRTY_MEMORY_VGA);

    // The request ends at page 15 plus 0x10 bytes and rounds up to take in page 15 as well: eleven
    // pages, 5 to 15. The snapshot itself widens to the 32-page word that contains them, pages 0
    // to 31.
    DirtyBitmapSnapshot *snap =
        cpu_physical_memory_snapshot_and_clear_dirty(5 * PAGE + 0x10, 10 * PAGE, DIRTY_MEMORY_VGA);
    EXPECT_EQ(snap->start, 0u);
    EXPECT_EQ(snap->end, 32 * PAGE);
    EXPECT_TRUE(cpu_physical_memory_snapshot_get_dirty(snap, 0, PAGE));
    EXPECT_TRUE(cpu_physical_memory_snapshot_get_dirty(snap, 5 * PAGE, 11 * PAGE));
    EXPECT_TRUE(cpu_physical_memory_snapshot_get_dirty(snap, 31 * PAGE, PAGE));

    std::vector<bool> expect(32, true);
    for (int p = 5; p <= 15; p++) {
        expect[p] = false;
    }
    EXPECT_EQ(pages(0, 32, DIRTY_MEMORY_VGA), expect);
    // The second word, pages 32 to 63, was outside the snapshot and keeps all its bits.
    EXPECT_TRUE(cpu_physical_memory_all_dirty(32 * PAGE, 32 * PAGE, DIRTY_MEMORY_VGA));
    g_free(snap);

    // The consumed pages read as clean in the next snapshot.
    snap = cpu_physical_memory_snapshot_and_clear_dirty(0, 32 * PAGE, DIRTY_MEMORY_VGA);
    EXPECT_FALSE(cpu_physical_memory_snapshot_get_dirty(snap, 5 * PAGE, 11 * PAGE));
    // One dirty page is enough for a true answer: page 5 was consumed by the first snapshot, but
    // page 4 was still dirty when the second was taken.
    EXPECT_TRUE(cpu_physical_memory_snapshot_get_dirty(snap, 4 * PAGE, 2 * PAGE));
    EXPECT_FALSE(cpu_physical_memory_get_dirty(0, 32 * PAGE, DIRTY_MEMORY_VGA));
    g_free(snap);
}

TEST_F(DirtyMemoryTest, SnapshotAcrossABitmapBlockBoundary)
{
    // The request runs from 40 pages before the boundary to 40 after it. Rounded outward to
    // multiples of 32, the snapshot covers 64 pages on each side and takes its bits from both
    // blocks.
    ram_addr_t start = BLOCK_EDGE - 40 * PAGE;
    cpu_physical_memory_set_dirty_range(BLOCK_EDGE - PAGE, 2 * PAGE, 1 << DIRTY_MEMORY_NV2A);
    DirtyBitmapSnapshot *snap =
        cpu_physical_memory_snapshot_and_clear_dirty(start, 80 * PAGE, DIRTY_MEMORY_NV2A);
    EXPECT_EQ(snap->start, BLOCK_EDGE - 64 * PAGE);
    EXPECT_EQ(snap->end, BLOCK_EDGE + 64 * PAGE);
    EXPECT_TRUE(cpu_physical_memory_snapshot_get_dirty(snap, BLOCK_EDGE - PAGE, PAGE));
    EXPECT_TRUE(cpu_physical_memory_snapshot_get_dirty(snap, BLOCK_EDGE, PAGE));
    EXPECT_FALSE(cpu_physical_memory_snapshot_get_dirty(snap, BLOCK_EDGE + PAGE, 20 * PAGE));
    EXPECT_FALSE(cpu_physical_memory_get_dirty(start, 80 * PAGE, DIRTY_MEMORY_NV2A));
    // A query that starts below the snapshot is a caller error and aborts. The death test runs it
    // in a child process, so snap is still valid here and has to be freed.
    EXPECT_DEATH(cpu_physical_memory_snapshot_get_dirty(snap, snap->start - PAGE, PAGE),
                 "start >= snap->start");
    g_free(snap);
}

// Setters and a harvester work on the same words at once; no bit may be
// lost between a set and the harvest.
TEST_F(DirtyMemoryTest, ConcurrentSettersLoseNoBitToTheHarvester)
{
    constexpr unsigned NPAGES = 256;
    constexpr unsigned NTHREADS = 4;
    std::atomic<bool> done{false};
    // Not protected by a lock: only the harvester thread touches it until that thread is joined,
    // and after that only the main thread.
    std::vector<bool> harvested(NPAGES, false);

    auto harvest = [&] {
        DirtyBitmapSnapshot *snap =
            cpu_physical_memory_snapshot_and_clear_dirty(0, NPAGES * PAGE, DIRTY_MEMORY_VGA);
        for (unsigned p = 0; p < NPAGES; p++) {
            if (cpu_physical_memory_snapshot_get_dirty(snap, p * PAGE, PAGE)) {
                harvested[p] = true;
            }
        }
        g_free(snap);
    };
    std::thread harvester([&] {
        // Every thread that works on the bitmaps registers with RCU first and unregisters before
        // it ends, since the tables it reads are reclaimed through RCU.
        rcu_register_thread();
        while (!done.load()) {
            harvest();
        }
        rcu_unregister_thread();
    });
    std::vector<std::thread> setters;
    for (unsigned t = 0; t < NTHREADS; t++) {
        setters.emplace_back([t] {
            rcu_register_thread();
            // Thread t takes pages t, t + 4, t + 8 and so on. All four threads thus set bits in
            // the same 32-bit words, which is where an update that is not atomic would lose some.
            for (unsigned p = t; p < NPAGES; p += NTHREADS) {
                cpu_physical_memory_set_dirty_range(p * PAGE, 1, 1 << DIRTY_MEMORY_VGA);
                std::this_thread::yield();
            }
            rcu_unregister_thread();
        });
    }
    for (std::thread &s : setters) {
        s.join();
    }
    // Set only after all setters are joined. The harvester may already have made its last pass by
    // then, so one more harvest after its join collects the bits that remain.
    done.store(true);
    harvester.join();
    harvest();
    for (unsigned p = 0; p < NPAGES; p++) {
        EXPECT_TRUE(harvested[p]) << p;
    }
}

// Adds 16 pages of real RAM and a listed vCPU, for the tests in which a change of dirty bits has
// to reach the soft TLB.
class DirtyMemoryWithRamTest : public DirtyMemoryTest {
protected:
    void SetUp() override
    {
        DirtyMemoryTest::SetUp();
        memory_region_init(&owner_, nullptr, "dirty-ram", 0x10000);
        block_ = ram_block_alloc_fixed(0x10000, false, &owner_, &error_abort);
        clean_all_clients(block_->offset, 0x10000);
        // The dirty functions take no vCPU argument. Being on the CPU list is what lets a reset
        // find this one's soft TLB.
        cpu_list_add(&cpu_);
        tcg_allowed.store(true);
    }

    void TearDown() override
    {
        cpu_list_remove(&cpu_);
        ram_block_free(block_);
        {
            // Unparenting the owner needs the big lock. The inner scope releases it before the
            // base TearDown runs, and the block is freed before the region that owns it.
            BigLock lock;
            object_unparent(OBJECT(&owner_));
        }
        DirtyMemoryTest::TearDown();
    }

    MemoryRegion owner_{};
    RAMBlock *block_ = nullptr;
    CPUState cpu_;
};

// The soft TLB is reset over whole pages, also when the range starts
// inside one.
TEST_F(DirtyMemoryWithRamTest, ClearingDirtyPagesResetsTheSoftTlbOverWholePages)
{
    auto env = soft_tlb_env_attach(&cpu_);
    // Writes fresh entries for four consecutive pages, which also removes any not-dirty flag left
    // by an earlier step.
    auto map_pages = [&] {
        for (uint32_t i = 0; i < 4; i++) {
            soft_tlb_put_ram(env.get(), 0x400000 + i * 0x1000, block_->host + i * 0x1000);
        }
    };
    // Which of the four pages now take the not-dirty path.
    auto not_dirty = [&] {
        std::vector<bool> v;
        for (uint32_t i = 0; i < 4; i++) {
            v.push_back(soft_tlb_entry(env.get(), 0x400000 + i * 0x1000)->addr_write & TLB_NOTDIRTY);
        }
        return v;
    };
    ram_addr_t base = block_->offset;
    cpu_physical_memory_set_dirty_range(base + 0x1000, 0x2000, 1 << DIRTY_MEMORY_VGA);

    map_pages();
    // Two bytes from 0x1fff touch the end of page 1 and the start of page 2. Both entries must be
    // flagged in full, although the range begins at the last byte of page 1.
    EXPECT_TRUE(cpu_physical_memory_test_and_clear_dirty(base + 0x1fff, 2, DIRTY_MEMORY_VGA));
    EXPECT_EQ(not_dirty(), (std::vector<bool>{false, true, true, false}));

    // Nothing was dirty: the soft TLB is left alone.
    map_pages();
    EXPECT_FALSE(cpu_physical_memory_test_and_clear_dirty(base + 0x1fff, 2, DIRTY_MEMORY_VGA));
    EXPECT_EQ(not_dirty(), (std::vector<bool>{false, false, false, false}));

    DirtyBitmapSnapshot *snap =
        cpu_physical_memory_snapshot_and_clear_dirty(base, 0x4000, DIRTY_MEMORY_VGA);
    // No page was dirty any more, yet all four entries are flagged: a snapshot resets the soft TLB
    // for its range without looking at the bits, unlike test-and-clear.
    EXPECT_EQ(not_dirty(), (std::vector<bool>{true, true, true, true}));
    g_free(snap);
    cpu_.env_ptr = nullptr;
}

TEST_F(DirtyMemoryWithRamTest, NotDirtyWriteInvalidatesCodeUntilEveryClientHasThePage)
{
    ram_addr_t addr = block_->offset + 0x2010;
    // Translated code over the bytes written; linking it write-protects the
    // page (clears its code bit).
    TbProbePtr code = tb_probe(addr + 2, 4);
    // Another block keeps the page protected once the first is gone.
    TbProbePtr other = tb_probe(addr + 0x100, 4);

    auto env = soft_tlb_env_attach(&cpu_);
    CPUTLBEntry *e = soft_tlb_put_ram(env.get(), 0x400000, block_->host + 0x2000);
    e->addr_write |= TLB_NOTDIRTY;
    NotDirtyWrite ndi;
    // The store covers addr to addr + 3 and the probe's code starts at addr + 2, so they overlap.
    // The lock is held from here until the matching complete call, and ndi carries that fact
    // between the two.
    memory_notdirty_write_prepare(&ndi, &cpu_, 0x400010, addr, 4);
    EXPECT_TRUE(ndi.locked);
    EXPECT_TRUE(tb_lock_held());
    EXPECT_TRUE(code->invalid());
    memory_notdirty_write_complete(&ndi);
    EXPECT_FALSE(tb_lock_held());
    // The write marks the page for these three clients but leaves the code client out, because the
    // block at addr + 0x100 is still there and needs the protection.
    for (unsigned c : {DIRTY_MEMORY_VGA, DIRTY_MEMORY_MIGRATION, DIRTY_MEMORY_NV2A}) {
        EXPECT_TRUE(cpu_physical_memory_get_dirty_flag(addr, c)) << c;
    }
    // The code client still has the page clean: stores keep the slow path.
    EXPECT_TRUE(cpu_physical_memory_is_clean(addr));
    EXPECT_EQ(e->addr_write, 0x400000u | TLB_NOTDIRTY);

    TbProbePtr later = tb_probe(addr + 2, 4);
    // With the code bit set by hand, prepare takes no lock and drops no code. The later block
    // survives although the store overlaps it, which shows that the bit alone decides.
    cpu_physical_memory_set_dirty_range(addr, 1, 1 << DIRTY_MEMORY_CODE);
    memory_notdirty_write_prepare(&ndi, &cpu_, 0x400010, addr, 4);
    EXPECT_FALSE(ndi.locked);
    memory_notdirty_write_complete(&ndi);
    EXPECT_FALSE(later->invalid());
    // Every client has the page now: stores go straight to RAM again.
    EXPECT_EQ(e->addr_write, 0x400000u);
    cpu_.env_ptr = nullptr;
}

TEST_F(DirtyMemoryWithRamTest, RangesOfTwoBlocksCannotResetTheSoftTlb)
{
    MemoryRegion other_owner{};
    memory_region_init(&other_owner, nullptr, "dirty-ram-2", 0x1000);
    RAMBlock *other = ram_block_alloc_fixed(0x1000, false, &other_owner, &error_abort);
    // The allocator may place the two blocks in either order. The lower start and the higher end
    // give a range that begins in one block and whose last byte is in the other, which the reset
    // refuses.
    ram_addr_t from = MIN(block_->offset, other->offset);
    ram_addr_t to = MAX(block_->offset + 0x10000, other->offset + 0x1000);
    EXPECT_DEATH(tlb_reset_dirty_range_all(from, to - from),
                 "block == zyva_get_ram_block\\(end - 1\\)");
    ram_block_free(other);
    // Held until the function returns, so it covers the unparenting. other_owner lives on this
    // stack and must be released before then, after the block that refers to it.
    BigLock lock;
    object_unparent(OBJECT(&other_owner));
}

} // namespace
