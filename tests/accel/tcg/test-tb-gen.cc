// Block generation with a minimal translator of this program's own: each
// guest instruction is a run of stores into env, so the host code per
// instruction is large and known.  Shows the key, the page links, the
// restore of the state from a host address inside generated code, the
// lookup by key and through the jump cache, and the split of a block whose
// host code would pass 64 KiB.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ios>
#include <string>
#include <thread>
#include <vector>

#include "accel/tcg/tb-cache.h"
#include "cputlb-fixture.h"
#include "exec/exec-all.h"
#include "exec/ram_addr.h"
#include "exec/tb-hash.h"
#include "hw/core/cpu.h"
#include "sysemu/tcg.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/main-loop.h"

namespace {

// What the translator makes of the guest code at any pc.
struct Program {
    unsigned insns = 4;           // instructions per block (before cflags' limit)
    unsigned stores_per_insn = 1;
    uint32_t insn_bytes = 4;
} program;

uint32_t key_pc;
uint32_t key_flags;

}  // namespace

// ---- Guest-target hooks of this program ----

void cpu_get_tb_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base, uint32_t *flags)
{
    *pc = key_pc;
    *cs_base = 0;
    *flags = key_flags;
}

void restore_state_to_opc(CPUState *cpu, TranslationBlock *tb, const uint32_t *data)
{
    cpu->env_ptr->regs[0] = data[0];
    cpu->env_ptr->regs[1] = data[1];
}

void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb)
{
    unsigned max = tb_cflags(tb) & CF_COUNT_MASK;
    unsigned n = program.insns;
    if (max && max < n) {
        n = max;
    }
    TCGv_i32 v = tcg_temp_new_i32();
    for (unsigned i = 0; i < n; i++) {
        // Second words go up and down.
        tcg_gen_insn_start(tb->pc + i * program.insn_bytes, (i % 3) * 100 + i);
        for (unsigned k = 0; k < program.stores_per_insn; k++) {
            tcg_gen_movi_i32(v, int32_t(i * 1000 + k));
            tcg_gen_st_i32(v, cpu_env, intptr_t(offsetof(CPUArchState, regs) + 4 * (2 + (i + k) % 6)));
        }
    }
    tcg_temp_free_i32(v);
    tcg_gen_exit_tb(0);
    tb->size = uint16_t(n * program.insn_bytes);
    tb->icount = uint16_t(n);
}

namespace {

class TbGenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tlb_fixture_tcg_init();
        tcg_region_init();
        tcg_register_thread();
    }

    void SetUp() override
    {
        tlb_fixture_setup();
        // Guest code runs from RAM mapped one to one.
        for (uint32_t page = 0; page < RAM_SIZE; page += 0x1000) {
            tlbt.map.push_back({page, page, PAGE_READ | PAGE_EXEC});
        }
        program = Program{};
        key_flags = 0;
    }
    void TearDown() override
    {
        tb_lock_reset();
        tlb_fixture_teardown();
    }

    TranslationBlock *gen_(uint32_t pc, uint32_t cflags = 0)
    {
        tb_lock();
        TranslationBlock *tb = tb_gen_code(cpu(), pc, 0, key_flags, cflags);
        tb_unlock();
        return tb;
    }

    static CPUState *cpu() { return tlbt.cpu; }
    static uint32_t *regs() { return tlbt.env->regs; }
};

TEST_F(TbGenTest, BlockCarriesItsKeyAndIsFoundByIt)
{
    key_flags = 0x40;
    TranslationBlock *tb = gen_(0x2000, 3 | CF_PARALLEL);
    EXPECT_EQ(tb->pc, 0x2000u);
    EXPECT_EQ(tb->flags, 0x40u);
    EXPECT_EQ(tb->cflags, 3u | CF_PARALLEL);
    EXPECT_EQ(tb->icount, 3u);
    EXPECT_EQ(tb->size, 12u);
    EXPECT_EQ(tb->page_addr[0], 0x2000u);
    EXPECT_EQ(tb->page_addr[1], TB_PAGE_ADDR_NONE);
    EXPECT_EQ(tb->jmp_list_first, tb_link_make(tb, 2));
    EXPECT_EQ(uintptr_t(tb) & 3, 0u);
    // The code lies after the header, the next block after the code and
    // its restore data.
    EXPECT_GT(uintptr_t(tb->tc.ptr), uintptr_t(tb));
    EXPECT_GT(tb->tc.size, 0u);

    EXPECT_EQ(tb_htable_lookup(cpu(), 0x2000, 0, 0x40, 3 | CF_PARALLEL), tb);
    // Every other key field misses.
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x2000, 0, 0x41, 3 | CF_PARALLEL), nullptr);
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x2000, 0, 0x40, 3), nullptr);
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x2000, 4, 0x40, 3 | CF_PARALLEL), nullptr);
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x2004, 0, 0x40, 3 | CF_PARALLEL), nullptr);
    cpu()->trace_dstate.store(1);
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x2000, 0, 0x40, 3 | CF_PARALLEL), nullptr);
    cpu()->trace_dstate.store(0);

    tb_lock();
    EXPECT_EQ(tb_find_by_tc(uintptr_t(tb->tc.ptr) + tb->tc.size - 1), tb);
    EXPECT_EQ(tb_find_by_tc(uintptr_t(tb->tc.ptr) + tb->tc.size), nullptr);
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_unlock();
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x2000, 0, 0x40, 3 | CF_PARALLEL), nullptr);
}

TEST_F(TbGenTest, JumpCacheAnswersAndAnInvalidEntryFallsThrough)
{
    TranslationBlock *tb = gen_(0x3000);
    key_pc = 0x3000;
    uint32_t pc, cs_base, flags;
    uint32_t idx = tb_jmp_cache_hash_func(0x3000);
    EXPECT_EQ(cpu()->tb_jmp_cache[idx].load(), nullptr);
    EXPECT_EQ(tb_lookup_cpu_state(cpu(), &pc, &cs_base, &flags, 0), tb);
    EXPECT_EQ(pc, 0x3000u);
    // The hash-table hit filled the jump cache.
    EXPECT_EQ(cpu()->tb_jmp_cache[idx].load(), tb);

    // A stale entry with CF_INVALID never matches: the lookup goes to the
    // table, which finds the new block and puts it in place.
    TranslationBlock *tb2 = gen_(0x3000, 0);
    tb_lock();
    // Take the first block out of the table without touching this vCPU's
    // cache (it is on no CPU list).
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_unlock();
    ASSERT_EQ(cpu()->tb_jmp_cache[idx].load(), tb);
    EXPECT_EQ(tb_lookup_cpu_state(cpu(), &pc, &cs_base, &flags, 0), tb2);
    EXPECT_EQ(cpu()->tb_jmp_cache[idx].load(), tb2);

    // Another mask misses both.
    EXPECT_EQ(tb_lookup_cpu_state(cpu(), &pc, &cs_base, &flags, CF_USE_ICOUNT), nullptr);
    tb_lock();
    tb_phys_invalidate(tb2, TB_PAGE_ADDR_NONE);
    tb_unlock();
}

TEST_F(TbGenTest, BlockWhoseLastByteIsInTheNextPageIsListedInBoth)
{
    // One instruction of 8 bytes that starts 4 bytes before a page end.
    program.insns = 1;
    program.insn_bytes = 8;
    TranslationBlock *tb = gen_(0x4ffc);
    EXPECT_EQ(tb->page_addr[0], 0x4000u);
    EXPECT_EQ(tb->page_addr[1], 0x5000u);
    EXPECT_NE(page_find(0x5)->first_tb, 0u);
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x4ffc, 0, 0, 0), tb);
    // The next virtual page now maps elsewhere: the same key misses.
    tlbt.map[5].ppage = 0x8000;
    tlb_flush(cpu());
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x4ffc, 0, 0, 0), nullptr);
    tlbt.map[5].ppage = 0x5000;
    tlb_flush(cpu());
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x4ffc, 0, 0, 0), tb);
    // One that ends exactly at the page end has one page.
    program.insn_bytes = 4;
    TranslationBlock *tb2 = gen_(0x6ffc);
    EXPECT_EQ(tb2->page_addr[1], TB_PAGE_ADDR_NONE);
    tb_lock();
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_phys_invalidate(tb2, TB_PAGE_ADDR_NONE);
    tb_unlock();
}

TEST_F(TbGenTest, RestoreFromGeneratedCodeRoundTrips)
{
    program.insns = 6;
    program.stores_per_insn = 3;
    TranslationBlock *tb = gen_(0x7000);
    TCGContext *s = tcg_ctx;
    // A return address one byte before each instruction's end, from the
    // code generator's record (the last end is the end of the code).
    for (unsigned i = 0; i < tb->icount; i++) {
        uintptr_t host = uintptr_t(tb->tc.ptr) + s->insn_end_offsets[i] - 1;
        regs()[0] = 0;
        regs()[1] = 0;
        ASSERT_TRUE(cpu_restore_state(cpu(), host, false)) << i;
        EXPECT_EQ(regs()[0], 0x7000 + 4 * i);
        EXPECT_EQ(regs()[1], (i % 3) * 100 + i);
    }
    // Outside the code buffer: nothing restored, no lock taken.
    regs()[0] = 0x55;
    int local;
    EXPECT_FALSE(cpu_restore_state(cpu(), uintptr_t(&local), false));
    EXPECT_EQ(regs()[0], 0x55u);
    tb_lock();
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_unlock();
}

TEST_F(TbGenTest, OneShotBlockLeavesTheTreeWhenRestored)
{
    TranslationBlock *tb = gen_(0x8000, CF_NOCACHE | 1);
    uintptr_t host = uintptr_t(tb->tc.ptr) + tcg_ctx->insn_end_offsets[0] - 1;
    ASSERT_TRUE(cpu_restore_state(cpu(), host, true));
    EXPECT_TRUE(tb_cflags(tb) & CF_INVALID);
    tb_lock();
    EXPECT_EQ(tb_find_by_tc(host), nullptr);
    tb_unlock();
}

TEST_F(TbGenTest, BlockPastSixtyFourKiBOfHostCodeIsSplit)
{
    // Some hundred bytes of host code per instruction: 512 instructions
    // would need far more than 64 KiB.
    program.insns = 512;
    program.stores_per_insn = 40;
    TranslationBlock *tb = gen_(0x9000);
    EXPECT_LT(tb->tc.size, 0xffffu);
    EXPECT_LT(tb->icount, 512u);
    EXPECT_GE(tb->icount, 1u);
    // Halved, not cut anywhere: 512 / 2^k.
    EXPECT_EQ(512u % tb->icount, 0u);
    EXPECT_EQ(tb->size, 4u * tb->icount);
    // The limit was that translation's only: the key keeps cflags.
    EXPECT_EQ(tb->cflags, 0u);
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x9000, 0, 0, 0), tb);
    // Its restore data is whole: the last instruction is found.
    uintptr_t last = uintptr_t(tb->tc.ptr) + tcg_ctx->insn_end_offsets[tb->icount - 1] - 1;
    ASSERT_TRUE(cpu_restore_state(cpu(), last, false));
    EXPECT_EQ(regs()[0], 0x9000 + 4u * (tb->icount - 1));

    // The next block starts where this one stopped, translated the same way.
    TranslationBlock *next = gen_(0x9000 + tb->size);
    EXPECT_EQ(next->icount, tb->icount);
    tb_lock();
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_phys_invalidate(next, TB_PAGE_ADDR_NONE);
    tb_unlock();
}

TEST_F(TbGenTest, CodeGeneratorRefusesCodeOfSixtyFourKiB)
{
    program.insns = 400;
    program.stores_per_insn = 40;
    TCGContext *s = tcg_ctx;
    tb_lock();
    TranslationBlock *tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    memset(tb, 0, sizeof(*tb));
    tb->pc = 0xa000;
    tb->tc.ptr = s->code_gen_ptr;
    tcg_start_block(s);
    gen_intermediate_code(cpu(), tb);
    uint16_t resets[2] = {0xffff, 0xffff};
    uintptr_t args[2] = {};
    s->tb_jump_reset_offsets = resets;
    s->tb_jump_insn_offsets = args;
    EXPECT_EQ(tcg_gen_code(s, tb), TCG_GEN_CODE_TOO_LARGE);
    tb_unlock();
}

TEST_F(TbGenTest, InfoJitReportsTheCache)
{
    TranslationBlock *tb = gen_(0xb000, 2);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    dump_exec_info(f, fprintf);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    EXPECT_EQ(text.rfind("Translation buffer state:\ngen code size       ", 0), 0u) << text;
    EXPECT_NE(text.find("\nTB count            "), std::string::npos);
    EXPECT_NE(text.find("TB hash buckets     "), std::string::npos);
    EXPECT_NE(text.find("\nStatistics:\nTB flush count      "), std::string::npos);
    EXPECT_NE(text.find("\n[TCG profiler not compiled]\n"), std::string::npos);
    tb_lock();
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_unlock();
}

// Two vCPU threads go in and out of "generated code" (between
// cpu_exec_start and cpu_exec_end) and serve their work queues; the flush
// requested from this thread runs only while neither is inside, once for
// two requests made with the same count.
TEST_F(TbGenTest, FlushRunsAsExclusiveWorkWhileOtherThreadsRun)
{
    TranslationBlock *tb = gen_(0xc000);
    ASSERT_EQ(tb_htable_lookup(cpu(), 0xc000, 0, 0, 0), tb);

    constexpr int N = 2;
    CPUState vcpus[N];
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::atomic<long> sections{0};
    for (CPUState &c : vcpus) {
        c.tb_jmp_cache[tb_jmp_cache_hash_func(0xc000)].store(tb);
        cpu_list_add(&c);
    }
    // The vCPU threads need the big lock to serve their queues.
    zyva_mutex_unlock_iothread();
    std::vector<std::thread> threads;
    for (CPUState &c : vcpus) {
        threads.emplace_back([&, cpu = &c] {
            current_cpu = cpu;
            while (!stop.load()) {
                cpu_exec_start(cpu);
                uint32_t before = tb_ctx.tb_flush_count.load();
                for (int i = 0; i < 100; i++) {
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                }
                if (tb_ctx.tb_flush_count.load() != before) {
                    violations++;
                }
                cpu_exec_end(cpu);
                sections++;
                zyva_mutex_lock_iothread();
                process_queued_cpu_work(cpu);
                zyva_mutex_unlock_iothread();
            }
            current_cpu = nullptr;
        });
    }
    while (sections.load() < 100) {
        std::this_thread::yield();
    }
    uint32_t count = tb_ctx.tb_flush_count.load();
    tcg_allowed.store(true);
    tb_flush(&vcpus[1]);
    tb_flush(&vcpus[0]);
    // Bounded: both requests are served within seconds.
    for (int i = 0; i < 5000 && (vcpus[0].queued_work_first.load() ||
                                 vcpus[1].queued_work_first.load() ||
                                 tb_ctx.tb_flush_count.load() == count);
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    zyva_mutex_lock_iothread();
    // Last added first.
    for (int i = N - 1; i >= 0; i--) {
        cpu_list_remove(&vcpus[i]);
    }

    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(tb_ctx.tb_flush_count.load(), count + 1);
    // Everything is gone: the table, the page lists, the jump caches.
    EXPECT_EQ(tb_htable_lookup(cpu(), 0xc000, 0, 0, 0), nullptr);
    EXPECT_EQ(page_find(0xc)->first_tb, 0u);
    for (CPUState &c : vcpus) {
        EXPECT_EQ(c.tb_jmp_cache[tb_jmp_cache_hash_func(0xc000)].load(), nullptr);
    }
    tb_lock();
    EXPECT_EQ(tb_find_by_tc(uintptr_t(tb->tc.ptr)), nullptr);
    tb_unlock();
    // The code buffer starts again: new blocks are made and found.
    TranslationBlock *fresh = gen_(0xc000);
    EXPECT_EQ(tb_htable_lookup(cpu(), 0xc000, 0, 0, 0), fresh);
    tb_lock();
    tb_phys_invalidate(fresh, TB_PAGE_ADDR_NONE);
    tb_unlock();
}

// A guest write into the code of the very block that performs it (the
// access's return address lies inside the block).
TEST_F(TbGenTest, WriteIntoTheRunningBlockRerunsTheWritingInstructionAlone)
{
    program.insns = 4;
    program.stores_per_insn = 2;
    TranslationBlock *tb = gen_(0xd000);
    CPUState *c = cpu();
    current_cpu = c;
    // The write is made by instruction 2.
    c->mem_io_pc = uintptr_t(tb->tc.ptr) + tcg_ctx->insn_end_offsets[2] - 1;
    c->cflags_next_tb = CF_NEXT_NONE;
    regs()[0] = 0;

    volatile bool left = false;
    tb_lock();
    if (sigsetjmp(c->jmp_env, 0)) {
        left = true;
    } else {
        tb_invalidate_phys_page_range(0xd004, 0xd008, true);
    }
    tb_lock_reset();
    EXPECT_TRUE(left);
    EXPECT_TRUE(tb_cflags(tb) & CF_INVALID);
    EXPECT_EQ(c->cflags_next_tb, 1u | curr_cflags());
    EXPECT_EQ(c->exception_index, -1);
    // The state is that of the writing instruction.
    EXPECT_EQ(regs()[0], 0xd008u);

    // A block of one instruction is invalidated and execution goes on.
    program.insns = 1;
    TranslationBlock *one = gen_(0xe000, 1);
    c->mem_io_pc = uintptr_t(one->tc.ptr) + tcg_ctx->insn_end_offsets[0] - 1;
    c->cflags_next_tb = CF_NEXT_NONE;
    tb_lock();
    tb_invalidate_phys_page_range(0xe000, 0xe004, true);
    tb_unlock();
    EXPECT_TRUE(tb_cflags(one) & CF_INVALID);
    EXPECT_EQ(c->cflags_next_tb, CF_NEXT_NONE);

    // A write that does not come from generated code only invalidates.
    TranslationBlock *other = gen_(0xd000);
    c->mem_io_pc = 0;
    tb_lock();
    tb_invalidate_phys_page_range(0xd000, 0xd001, true);
    tb_unlock();
    EXPECT_TRUE(tb_cflags(other) & CF_INVALID);
    EXPECT_EQ(c->cflags_next_tb, CF_NEXT_NONE);
    current_cpu = tlbt.cpu;
}

// A write that leaves a page without blocks gives that page, and only that
// page, back to the stores that skip the invalidation: the next page's
// blocks stay cached and must keep it protected, whatever the offset of
// the write.
TEST_F(TbGenTest, WriteThatEmptiesAPageUnprotectsThatPageOnly)
{
    struct {
        uint32_t pc;    // the block on the first page
        uint32_t write; // the bytes written, in its code
        uint32_t len;
    } cases[] = {
        {0xa000, 0xa000, 4},
        {0xa800, 0xa802, 2},
        {0xaffc, 0xafff, 1},
    };
    program.insns = 1;
    for (const auto &c : cases) {
        for (tb_page_addr_t index : {0xa, 0xb}) {
            PageDesc *p = page_find(index);
            ASSERT_TRUE(!p || !p->first_tb) << "blocks left on page " << index;
        }
        TranslationBlock *first = gen_(c.pc);
        TranslationBlock *next = gen_(0xb000);
        const ram_addr_t page = first->page_addr[0];
        const ram_addr_t next_page = next->page_addr[0];
        ASSERT_EQ(next_page, page + 0x1000);
        EXPECT_FALSE(cpu_physical_memory_get_dirty(page, 0x2000, DIRTY_MEMORY_CODE));

        const ram_addr_t at = page + (c.write & 0xfff);
        tb_lock();
        tb_invalidate_phys_page_range(at, at + c.len, false);
        tb_unlock();
        EXPECT_TRUE(tb_cflags(first) & CF_INVALID) << std::hex << c.write;
        EXPECT_EQ(page_find(page >> TB_PAGE_BITS)->first_tb, 0u);
        EXPECT_TRUE(cpu_physical_memory_all_dirty(page, 0x1000, DIRTY_MEMORY_CODE))
            << std::hex << c.write;
        EXPECT_FALSE(cpu_physical_memory_get_dirty(next_page, 0x1000, DIRTY_MEMORY_CODE))
            << std::hex << c.write;
        EXPECT_FALSE(tb_cflags(next) & CF_INVALID);

        // Emptying the next page in turn gives it back too.
        tb_lock();
        tb_invalidate_phys_range(next_page, next_page + 0x1000);
        tb_unlock();
        EXPECT_TRUE(cpu_physical_memory_all_dirty(next_page, 0x1000, DIRTY_MEMORY_CODE));
    }
}

// The next page of a crossing block faults while the table is searched:
// the guest fault leaves the lookup by a long jump, which must find no
// read section of the table still open on this thread.
TEST_F(TbGenTest, SecondPageFaultDuringLookupLeavesNoReadSectionOpen)
{
    program.insns = 1;
    program.insn_bytes = 8;
    TranslationBlock *tb = gen_(0x4ffc);
    ASSERT_EQ(tb->page_addr[1], 0x5000u);
    tlbt.map[5].prot = 0;
    tlb_flush(cpu());

    uint32_t depth = rcu_reader.depth;
    volatile bool faulted = false;
    if (sigsetjmp(cpu()->jmp_env, 0)) {
        faulted = true;
    } else {
        tb_htable_lookup(cpu(), 0x4ffc, 0, 0, 0);
    }
    EXPECT_TRUE(faulted);
    EXPECT_EQ(cpu()->exception_index, TEST_FAULT);
    EXPECT_EQ(rcu_reader.depth, depth);

    tlbt.map[5].prot = PAGE_READ | PAGE_EXEC;
    tlb_flush(cpu());
    EXPECT_EQ(tb_htable_lookup(cpu(), 0x4ffc, 0, 0, 0), tb);
    tb_lock();
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_unlock();
}

}  // namespace
