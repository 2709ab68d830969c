// The block cache's structures with hand-made blocks: the hashes, the page
// lists and the code bitmap, the incoming-jump lists, the host-address tree,
// the jump cache, range invalidation, and the restore data.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <ios>
#include <memory>
#include <vector>

#include "accel/tcg/tb-cache.h"
#include "exec/exec-all.h"
#include "exec/tb-hash.h"
#include "hw/core/cpu.h"
#include "sysemu/cpu-timers.h"
#include "tcg/tcg.h"

// ---- Guest-target hooks of this program ----

namespace {
uint32_t restored[TARGET_INSN_START_WORDS];
int restore_calls;
}  // namespace

void cpu_get_tb_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base, uint32_t *flags)
{
    *pc = 0;
    *cs_base = 0;
    *flags = 0;
}

void restore_state_to_opc(CPUState *cpu, TranslationBlock *tb, const uint32_t *data)
{
    restored[0] = data[0];
    restored[1] = data[1];
    restore_calls++;
}

void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb)
{
    g_error("no translation in this program");
}

namespace {

// A block header with room for code (a jump displacement at offsets 4 and
// 12) and restore data after it.
struct FakeBlock {
    TranslationBlock tb;
    alignas(16) uint8_t code[256];
};

class TbCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tb_cache_init();
        tb_lock();
    }
    void TearDown() override
    {
        // Leave nothing linked for the next test.
        for (auto &b : blocks_) {
            tb_phys_invalidate(&b->tb, TB_PAGE_ADDR_NONE);
            if (in_tree_(b.get())) {
                tb_remove(&b->tb);
            }
        }
        tb_unlock();
    }

    bool in_tree_(FakeBlock *b)
    {
        return g_tree_lookup(tb_ctx.tb_tree, &b->tb.tc) == &b->tb;
    }

    // A linked block of size guest bytes at RAM address phys (pc the same).
    TranslationBlock *make_(uint32_t pc, uint16_t size, uint32_t flags = 0, bool link = true)
    {
        blocks_.push_back(std::make_unique<FakeBlock>());
        FakeBlock *b = blocks_.back().get();
        TranslationBlock *tb = &b->tb;
        memset(tb, 0, sizeof(*tb));
        tb->pc = pc;
        tb->size = size;
        tb->icount = 1;
        tb->flags = flags;
        tb->tc.ptr = b->code;
        tb->tc.size = 32;
        tb->jmp_reset_offset[0] = 8;
        tb->jmp_reset_offset[1] = 16;
        tb->jmp_target_arg[0] = 4;
        tb->jmp_target_arg[1] = 12;
        tb->jmp_list_first = tb_link_make(tb, 2);
        tb->page_addr[0] = tb->page_addr[1] = TB_PAGE_ADDR_NONE;
        if (link) {
            tb_page_addr_t page2 = TB_PAGE_ADDR_NONE;
            if (((pc + size - 1) & TB_PAGE_MASK) != (pc & TB_PAGE_MASK)) {
                page2 = (pc + size - 1) & TB_PAGE_MASK;
            }
            tb_link_page(tb, pc, page2);
            g_tree_insert(tb_ctx.tb_tree, &tb->tc, tb);
        }
        return tb;
    }

    // Chains jump n of from to to, as the execution loop does.
    static void chain_(TranslationBlock *from, unsigned n, TranslationBlock *to)
    {
        int32_t disp = int32_t(uintptr_t(to->tc.ptr) - (uintptr_t(from->tc.ptr) + from->jmp_target_arg[n] + 4));
        memcpy(from->tc.ptr + from->jmp_target_arg[n], &disp, 4);
        from->jmp_list_next[n] = to->jmp_list_first;
        to->jmp_list_first = tb_link_make(from, n);
    }

    // Where jump n of tb leads now.
    static uintptr_t jump_target_(const TranslationBlock *tb, unsigned n)
    {
        int32_t disp;
        memcpy(&disp, tb->tc.ptr + tb->jmp_target_arg[n], 4);
        return uintptr_t(tb->tc.ptr) + tb->jmp_target_arg[n] + 4 + intptr_t(disp);
    }

    // The blocks on a page's list, first to last.
    static std::vector<TranslationBlock *> page_list_(tb_page_addr_t page)
    {
        std::vector<TranslationBlock *> v;
        PageDesc *p = page_find(page >> TB_PAGE_BITS);
        for (uintptr_t l = p ? p->first_tb : 0; l; l = tb_link_ptr(l)->page_next[tb_link_tag(l)]) {
            v.push_back(tb_link_ptr(l));
        }
        return v;
    }

    static bool invalid_(const TranslationBlock *tb)
    {
        return (tb_cflags(tb) & CF_INVALID) != 0;
    }

    std::vector<std::unique_ptr<FakeBlock>> blocks_;
};

// ---- Hashes ----

TEST(TbHash, Func7MatchesTheReferenceValues)
{
    // Computed independently (python) from the algorithm's definition.
    struct Case {
        uint64_t a0, b0;
        uint32_t e, f, g, h;
    };
    constexpr Case cases[] = {
        {0, 0, 0, 0, 0, 0x1654b803},
        {0x123456789, 0x1000, 0x40, 0x80000, 0, 0x9c2b5f7f},
        {0xfffffffff000, 0xffffffff, 0xffffffff, 0xaffff, 0xffffffff, 0x08875521},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tb_hash_func7(c.a0, c.b0, c.e, c.f, c.g), c.h) << std::hex << c.a0;
    }
    // Flags outside the key do not change the hash.
    EXPECT_EQ(tb_hash_func(0x1000, 0x1000, 0, CF_PARALLEL | CF_INVALID | CF_NOCACHE, 0),
              tb_hash_func(0x1000, 0x1000, 0, CF_PARALLEL, 0));
}

TEST(TbHash, JumpCacheGroupsOnePagePerSixtyFourEntries)
{
    for (uint32_t page : {0x0u, 0x1000u, 0x7ffff000u, 0xfffff000u, 0x12345000u}) {
        uint32_t first = tb_jmp_cache_hash_page(page);
        EXPECT_EQ(first, (((page >> 6) ^ (page >> 12)) & 0xfc0u));
        for (uint32_t off = 0; off < 0x1000; off += 0x3d) {
            uint32_t i = tb_jmp_cache_hash_func(page + off);
            EXPECT_GE(i, first);
            EXPECT_LT(i, first + 64);
        }
    }
}

// ---- Page lists and the code bitmap ----

TEST(PageMap, ThirtySixBitRamAddressesGiveSixteenFirstLevelSlots)
{
    EXPECT_EQ(page_map_layout.v_l1_bits, 4u);
    EXPECT_EQ(page_map_layout.v_l1_size, 16u);
    EXPECT_EQ(page_map_layout.v_l1_shift, 20u);
    EXPECT_EQ(page_map_layout.v_l2_levels, 1);
    // A first level that would be narrower than 4 bits takes 10 more.
    EXPECT_EQ(page_map_layout_for(22).v_l1_bits, 12u);
    EXPECT_EQ(page_map_layout_for(22).v_l2_levels, 0);
}

TEST_F(TbCacheTest, BlockEndingAtThePageEndHasOnePageOtherwiseTwo)
{
    TranslationBlock *one = make_(0x10ff0, 0x10);
    TranslationBlock *two = make_(0x20ff0, 0x11);
    EXPECT_EQ(one->page_addr[0], 0x10000u);
    EXPECT_EQ(one->page_addr[1], TB_PAGE_ADDR_NONE);
    EXPECT_EQ(two->page_addr[0], 0x20000u);
    EXPECT_EQ(two->page_addr[1], 0x21000u);
    EXPECT_EQ(page_list_(0x20000), std::vector<TranslationBlock *>{two});
    EXPECT_EQ(page_list_(0x21000), std::vector<TranslationBlock *>{two});
    EXPECT_EQ(page_list_(0x11000), std::vector<TranslationBlock *>{});
}

TEST_F(TbCacheTest, LinkingDropsThePageBitmap)
{
    make_(0x30000, 8);
    for (uint32_t i = 0; i < SMC_BITMAP_USE_THRESHOLD; i++) {
        tb_invalidate_phys_page_fast(0x30800, 4);
    }
    PageDesc *p = page_find(0x30);
    ASSERT_NE(p->code_bitmap, nullptr);
    make_(0x30100, 8);
    EXPECT_EQ(p->code_bitmap, nullptr);
    EXPECT_EQ(p->code_write_count, 0u);
}

TEST_F(TbCacheTest, TenthWriteBuildsTheBitmapWhichThenSparesWritesBesideCode)
{
    TranslationBlock *tb = make_(0x40000, 0x20);
    PageDesc *p = page_find(0x40);
    for (uint32_t i = 1; i < SMC_BITMAP_USE_THRESHOLD; i++) {
        tb_invalidate_phys_page_fast(0x40800, 1);
        EXPECT_EQ(p->code_bitmap, nullptr) << i;
        EXPECT_EQ(p->code_write_count, i);
    }
    tb_invalidate_phys_page_fast(0x40800, 1);
    ASSERT_NE(p->code_bitmap, nullptr);
    EXPECT_EQ(p->code_bitmap[0], 0xffffffffu);
    EXPECT_EQ(p->code_bitmap[1], 0u);
    EXPECT_FALSE(invalid_(tb));
    // Right after the code: spared.
    tb_invalidate_phys_page_fast(0x40020, 8);
    EXPECT_FALSE(invalid_(tb));
    // Its last byte.
    tb_invalidate_phys_page_fast(0x4001f, 1);
    EXPECT_TRUE(invalid_(tb));
    // The page lost its last block: no bitmap, counting starts again.
    EXPECT_EQ(p->code_bitmap, nullptr);
    EXPECT_EQ(p->code_write_count, 0u);
}

TEST_F(TbCacheTest, WritesBeforeTheBitmapInvalidateTheWrittenCode)
{
    TranslationBlock *tb = make_(0x48000, 0x20);
    tb_invalidate_phys_page_fast(0x48004, 4);
    EXPECT_TRUE(invalid_(tb));
    EXPECT_EQ(page_find(0x48)->code_bitmap, nullptr);
}

TEST_F(TbCacheTest, EightByteWriteTestsBits28To35)
{
    // Blocks at bytes 20..27 and 36..43 of the page: a write at 28 of 8
    // bytes touches neither.
    TranslationBlock *a = make_(0x50014, 8);
    TranslationBlock *b = make_(0x50024, 8);
    for (uint32_t i = 0; i < SMC_BITMAP_USE_THRESHOLD; i++) {
        tb_invalidate_phys_page_fast(0x50800, 1);
    }
    ASSERT_NE(page_find(0x50)->code_bitmap, nullptr);
    tb_invalidate_phys_page_fast(0x5001c, 8);
    EXPECT_FALSE(invalid_(a));
    EXPECT_FALSE(invalid_(b));
    // One byte further reaches b.
    tb_invalidate_phys_page_fast(0x5001d, 8);
    EXPECT_FALSE(invalid_(a));
    EXPECT_TRUE(invalid_(b));
}

TEST_F(TbCacheTest, BitmapOfASecondPageCoversItsHead)
{
    TranslationBlock *tb = make_(0x60ff8, 0x10);
    for (uint32_t i = 0; i < SMC_BITMAP_USE_THRESHOLD; i++) {
        tb_invalidate_phys_page_fast(0x61800, 1);
    }
    PageDesc *p = page_find(0x61);
    ASSERT_NE(p->code_bitmap, nullptr);
    EXPECT_EQ(p->code_bitmap[0], 0xffu);
    tb_invalidate_phys_page_fast(0x61008, 1);
    EXPECT_FALSE(invalid_(tb));
    tb_invalidate_phys_page_fast(0x61007, 1);
    EXPECT_TRUE(invalid_(tb));
    EXPECT_EQ(page_list_(0x60000), std::vector<TranslationBlock *>{});
}

// ---- Range invalidation ----

TEST_F(TbCacheTest, RangeInvalidatesExactlyTheOverlappingBlocks)
{
    TranslationBlock *before = make_(0x70000, 0x10);   // [0x70000, 0x70010)
    TranslationBlock *inside = make_(0x70010, 0x10);   // [0x70010, 0x70020)
    TranslationBlock *after = make_(0x70020, 0x10);    // [0x70020, 0x70030)
    TranslationBlock *across = make_(0x70ff0, 0x20);   // into 0x71000
    TranslationBlock *next_page = make_(0x71020, 0x10);

    tb_invalidate_phys_range(0x70010, 0x70020);
    EXPECT_FALSE(invalid_(before));
    EXPECT_TRUE(invalid_(inside));
    EXPECT_FALSE(invalid_(after));

    // A range over two pages reaches the tail of a crossing block.
    tb_invalidate_phys_range(0x71008, 0x71028);
    EXPECT_TRUE(invalid_(across));
    EXPECT_TRUE(invalid_(next_page));
    EXPECT_EQ(page_list_(0x70000), (std::vector<TranslationBlock *>{after, before}));
    EXPECT_EQ(page_list_(0x71000), std::vector<TranslationBlock *>{});
    // An invalidated block stays in the tree for a vCPU still in its code.
    EXPECT_TRUE(in_tree_(blocks_[1].get()));
}

TEST_F(TbCacheTest, WritesToPagesWithoutCodeEndQuietly)
{
    int before = tb_ctx.tb_phys_invalidate_count;
    tb_invalidate_phys_page_fast(0xfff000000ull, 4);
    tb_invalidate_phys_range(0x7f000000, 0x7f003000);
    // Beyond the RAM addresses the page map covers.
    tb_invalidate_phys_range(0x1000000000ull, 0x1000001000ull);
    EXPECT_EQ(tb_ctx.tb_phys_invalidate_count, before);
}

// ---- Invalidation of one block and the jump lists ----

TEST_F(TbCacheTest, InvalidatingABlockUnchainsTheJumpsIntoItOnce)
{
    TranslationBlock *target = make_(0x80000, 0x10);
    TranslationBlock *a = make_(0x80100, 0x10);
    TranslationBlock *b = make_(0x80200, 0x10);
    TranslationBlock *c = make_(0x80300, 0x10);
    chain_(a, 0, target);
    chain_(b, 1, target);
    chain_(target, 0, c);
    ASSERT_EQ(jump_target_(a, 0), uintptr_t(target->tc.ptr));

    int count = tb_ctx.tb_phys_invalidate_count;
    tb_phys_invalidate(target, TB_PAGE_ADDR_NONE);
    EXPECT_TRUE(invalid_(target));
    EXPECT_EQ(tb_ctx.tb_phys_invalidate_count, count + 1);
    // The jumps into it lead to their own exits again.
    EXPECT_EQ(jump_target_(a, 0), uintptr_t(a->tc.ptr + a->jmp_reset_offset[0]));
    EXPECT_EQ(jump_target_(b, 1), uintptr_t(b->tc.ptr + b->jmp_reset_offset[1]));
    EXPECT_EQ(a->jmp_list_next[0], 0u);
    EXPECT_EQ(b->jmp_list_next[1], 0u);
    EXPECT_EQ(target->jmp_list_first, tb_link_make(target, 2));
    // Its own jump left c's list, which is closed again.
    EXPECT_EQ(target->jmp_list_next[0], 0u);
    EXPECT_EQ(c->jmp_list_first, tb_link_make(c, 2));

    // A second invalidation changes nothing.
    tb_phys_invalidate(target, TB_PAGE_ADDR_NONE);
    EXPECT_EQ(tb_ctx.tb_phys_invalidate_count, count + 1);
}

TEST_F(TbCacheTest, LeavingAnIncomingListKeepsTheOthers)
{
    TranslationBlock *target = make_(0x90000, 0x10);
    TranslationBlock *a = make_(0x90100, 0x10);
    TranslationBlock *b = make_(0x90200, 0x10);
    TranslationBlock *c = make_(0x90300, 0x10);
    chain_(a, 0, target);
    chain_(b, 0, target);
    chain_(c, 1, target);
    // b sits in the middle of the circle.
    tb_phys_invalidate(b, TB_PAGE_ADDR_NONE);
    std::vector<uintptr_t> rest;
    for (uintptr_t e = target->jmp_list_first; tb_link_tag(e) != 2;
         e = tb_link_ptr(e)->jmp_list_next[tb_link_tag(e)]) {
        rest.push_back(e);
    }
    EXPECT_EQ(rest, (std::vector<uintptr_t>{tb_link_make(c, 1), tb_link_make(a, 0)}));
    EXPECT_EQ(b->jmp_list_next[0], 0u);
}

TEST_F(TbCacheTest, LastBlockOfAPageEmptiesItsList)
{
    TranslationBlock *tb = make_(0xa0000, 0x10);
    make_(0xa0100, 0x10);
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    EXPECT_EQ(page_list_(0xa0000).size(), 1u);
    tb_invalidate_phys_range(0xa0000, 0xa1000);
    EXPECT_TRUE(page_list_(0xa0000).empty());
    EXPECT_EQ(page_find(0xa0)->code_bitmap, nullptr);
}

// ---- The tree by host address ----

TEST_F(TbCacheTest, TreeFindsTheBlockContainingAHostAddress)
{
    TranslationBlock *tb = make_(0xb0000, 0x10);
    uintptr_t start = uintptr_t(tb->tc.ptr);
    EXPECT_EQ(tb_find_by_tc(start), tb);
    EXPECT_EQ(tb_find_by_tc(start + tb->tc.size - 1), tb);
    // The end belongs to the next block, or none.
    EXPECT_EQ(tb_find_by_tc(start + tb->tc.size), nullptr);
    EXPECT_EQ(tb_find_by_tc(start - 1), nullptr);
    tb_remove(tb);
    EXPECT_EQ(tb_find_by_tc(start), nullptr);
}

TEST(TbTree, ComparisonOrdersRangesAndPlacesAddresses)
{
    uint8_t buf[64];
    TranslationBlock::tb_tc r{buf + 16, 16};
    TranslationBlock::tb_tc lo{buf, 16};
    struct Case {
        uint8_t *p;
        int expect;  // lookup key against r
    };
    for (Case c : {Case{buf + 15, -1}, Case{buf + 16, 0}, Case{buf + 31, 0}, Case{buf + 32, 1}}) {
        TranslationBlock::tb_tc key{c.p, 0};
        EXPECT_EQ(tb_tc_cmp(&key, &r), c.expect);
        EXPECT_EQ(tb_tc_cmp(&r, &key), -c.expect);
    }
    EXPECT_EQ(tb_tc_cmp(&lo, &r), -1);
    EXPECT_EQ(tb_tc_cmp(&r, &lo), 1);
    EXPECT_EQ(tb_tc_cmp(&r, &r), 0);
}

// ---- The jump cache ----

TEST_F(TbCacheTest, FlushJmpCacheClearsThePageAndThePageBefore)
{
    CPUState cpu;
    TranslationBlock *tb = make_(0xc0000, 0x10, 0, false);
    for (auto &e : cpu.tb_jmp_cache) {
        e.store(tb);
    }
    uint32_t addr = 0x12345678;
    tb_flush_jmp_cache(&cpu, addr);
    uint32_t g1 = tb_jmp_cache_hash_page(addr - 0x1000);
    uint32_t g2 = tb_jmp_cache_hash_page(addr);
    size_t cleared = 0;
    for (uint32_t i = 0; i < TB_JMP_CACHE_SIZE; i++) {
        bool in_groups = (i >= g1 && i < g1 + 64) || (i >= g2 && i < g2 + 64);
        EXPECT_EQ(cpu.tb_jmp_cache[i].load() == nullptr, in_groups) << i;
        cleared += cpu.tb_jmp_cache[i].load() == nullptr;
    }
    EXPECT_EQ(cleared, 128u);
    cpu_tb_jmp_cache_clear(&cpu);
    for (auto &e : cpu.tb_jmp_cache) {
        EXPECT_EQ(e.load(), nullptr);
    }
}

// ---- Restore data ----

TEST(Sleb128, RoundTripsInTheShortestForm)
{
    struct Case {
        int32_t v;
        size_t len;
    };
    constexpr Case cases[] = {{0, 1},      {1, 1},       {63, 1},        {64, 2},
                              {-1, 1},     {-64, 1},     {-65, 2},       {8191, 2},
                              {8192, 3},   {-8193, 3},   {INT32_MAX, 5}, {INT32_MIN, 5},
                              {0x7ffff, 3}, {-0x10000, 3}};
    for (const Case &c : cases) {
        uint8_t buf[8] = {};
        uint8_t *end = encode_sleb128(buf, c.v);
        EXPECT_EQ(size_t(end - buf), c.len) << c.v;
        const uint8_t *p = buf;
        EXPECT_EQ(decode_sleb128(&p), c.v);
        EXPECT_EQ(p, end);
    }
    // The bytes themselves: 64 needs a continuation because bit 6 is the
    // sign.
    uint8_t buf[4];
    encode_sleb128(buf, 64);
    EXPECT_EQ(buf[0], 0xc0);
    EXPECT_EQ(buf[1], 0x00);
    encode_sleb128(buf, -2);
    EXPECT_EQ(buf[0], 0x7e);
}

class RestoreTest : public ::testing::Test {
protected:
    // A block at pc 0x1000 whose instructions have the given start words and
    // host end offsets, its restore data after tc.size bytes of code.
    void build_(std::initializer_list<std::array<uint32_t, 3>> rows)
    {
        memset(&b_.tb, 0, sizeof(b_.tb));
        b_.tb.pc = 0x1000;
        b_.tb.tc.ptr = b_.code;
        b_.tb.tc.size = 100;
        uint8_t *p = b_.code + b_.tb.tc.size;
        uint32_t prev[3] = {b_.tb.pc, 0, 0};
        for (const auto &r : rows) {
            for (int j = 0; j < 3; j++) {
                p = encode_sleb128(p, int32_t(r[j] - prev[j]));
                prev[j] = r[j];
            }
            b_.tb.icount++;
        }
        restore_calls = 0;
    }
    int restore_(uintptr_t host_offset)
    {
        return cpu_restore_state_from_tb(&cpu_, &b_.tb, uintptr_t(b_.code) + host_offset, false);
    }

    CPUState cpu_;
    struct {
        TranslationBlock tb;
        uint8_t code[256];
    } b_;
};

TEST_F(RestoreTest, OneInstructionHasOneRow)
{
    build_({{0x1000, 7, 40}});
    // Return addresses below tc.ptr + 2 are not in the block.
    EXPECT_EQ(restore_(0), -1);
    EXPECT_EQ(restore_(1), -1);
    EXPECT_EQ(restore_(2), 0);
    EXPECT_EQ(restored[0], 0x1000u);
    EXPECT_EQ(restored[1], 7u);
    EXPECT_EQ(restore_(41), 0);
    // Past the last end offset nothing is found.
    EXPECT_EQ(restore_(42), -1);
    EXPECT_EQ(restore_calls, 2);
}

TEST_F(RestoreTest, HostAddressPicksTheFirstInstructionEndingAfterIt)
{
    // Second words go up and down (negative deltas).
    build_({{0x1000, 5, 10}, {0x1004, 2, 30}, {0x1008, 0x80000000, 31}, {0x1010, 1, 90}});
    struct Case {
        uintptr_t host;
        int32_t insn;  // -1: none
    };
    const uint32_t pcs[] = {0x1000, 0x1004, 0x1008, 0x1010};
    const uint32_t w1[] = {5, 2, 0x80000000, 1};
    for (Case c : {Case{11, 0}, Case{12, 1}, Case{31, 1}, Case{32, 2}, Case{33, 3}, Case{91, 3},
                   Case{92, -1}}) {
        int r = restore_(c.host);
        if (c.insn < 0) {
            EXPECT_EQ(r, -1) << c.host;
            continue;
        }
        ASSERT_EQ(r, 0) << c.host;
        EXPECT_EQ(restored[0], pcs[c.insn]) << c.host;
        EXPECT_EQ(restored[1], w1[c.insn]) << c.host;
    }
}

TEST_F(RestoreTest, ResettingTheCountGivesBackTheUnfinishedInstructions)
{
    build_({{0x1000, 0, 10}, {0x1004, 0, 20}, {0x1008, 0, 30}, {0x100c, 0, 40}, {0x1010, 0, 50}});
    b_.tb.cflags = CF_USE_ICOUNT;
    use_icount.store(1);
    for (uint16_t k = 0; k < 5; k++) {
        cpu_.icount_decr.u16.low = 100;
        // A fault in instruction k: n - k instructions back.
        ASSERT_EQ(cpu_restore_state_from_tb(&cpu_, &b_.tb, uintptr_t(b_.code) + 10 * k + 5, true),
                  0);
        EXPECT_EQ(cpu_.icount_decr.u16.low, 100 + 5 - k) << k;
    }
    // Without reset_icount the budget stays.
    cpu_.icount_decr.u16.low = 100;
    cpu_restore_state_from_tb(&cpu_, &b_.tb, uintptr_t(b_.code) + 5, false);
    EXPECT_EQ(cpu_.icount_decr.u16.low, 100);
    use_icount.store(0);
}

}  // namespace
