// Breakpoints and watchpoints of a vCPU: list order, insertion checks,
// removal, code invalidation, the watchpoint check with its two ways of
// leaving guest code, the CPU-owned veto, and the watch region's accesses.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <ios>
#include <string>
#include <vector>

#include "cpu-fixture.h"
#include "exec/exec-all.h"
#include "exec/phys-dispatch.h"
#include "physmem-fixture.h"
#include "soft-tlb-env.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "sysemu/cpu-timers.h"
#include "tb-probe.h"
#include "util/main-loop.h"

// ---- Guest-target hooks of this program: a watchpoint hit restores the
// state of the instruction that made the access ----

namespace {
// Counts the calls of restore_state_to_opc, and restored_pc keeps the first data word of the
// latest one. Both outlive a test, so SetUp sets the count back to 0.
int restores;
uint32_t restored_pc;
}  // namespace

// Being called at all is a failure here: g_error ends the program, so a check that cannot tie its
// access to a translated block does not pass unnoticed.
void cpu_get_tb_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base, uint32_t *flags)
{
    g_error("every access of this program comes from a block");
}

// Records the call instead of restoring registers. data[0] is the guest pc kept with the
// instruction, so for the fixture's block restored_pc becomes 0x7800.
void restore_state_to_opc(CPUState *cpu, TranslationBlock *tb, const uint32_t *data)
{
    restores++;
    restored_pc = data[0];
}

// Fatal as well. Tests that expect a one-instruction replay only look at cflags_next_tb and then
// call the check a second time, so no block has to be generated.
void gen_intermediate_code(CPUState *cpu, TranslationBlock *tb)
{
    g_error("no translation in this program");
}

namespace {

// The distinctive value in the other field shows whether the check passes the attributes of the
// access on to the watchpoint's hitattrs.
constexpr MemTxAttrs ATTRS_TAGGED{.unspecified = 0, .secure = 0, .other = 0x15};

// One vCPU whose virtual page 0x7000 is physical page 0x10000 of its
// address space, a page of RAM.
class WatchpointTest : public PhysTest {
protected:
    void SetUp() override
    {
        PhysTest::SetUp();
        root_ = make_container("wp-root", UINT64_MAX);
        ram_ = make_ram("wp-ram", 0x1000);
        // Offset n in the RAM region is physical 0x10000 + n and, through pages_, virtual 0x7000 +
        // n. The tests move between these three forms, for example 0x20, 0x10020 and 0x7020.
        memory_region_add_subregion(root_, 0x10000, ram_);
        for (int i = 0; i < 0x1000; i++) {
            // Byte n holds the low eight bits of n ^ 0x5a, so offset 0x10 holds 0x4a. Neighbouring
            // bytes differ, which exposes an access that lands at the wrong offset.
            ram_bytes(ram_)[i] = uint8_t(i ^ 0x5a);
        }
        tcpu_ = test_cpu_new(TYPE_TEST_CPU, {root_});
        tcpu_->pages = pages_;
        tcpu_->nr_pages = ARRAY_SIZE(pages_);
        cpu_ = CPU(tcpu_);
        // The check is given only an offset, and the address it matches is built on this one:
        // offset 0x802 is reported as a hit at 0x7802.
        cpu_->mem_io_vaddr = 0x7000;
        // check_watchpoint has no CPU parameter and works on current_cpu, so this must be set
        // before a check can hit.
        current_cpu = cpu_;
        // The accesses come from the one instruction of a translated block
        // at 0x7800.
        code_ = tb_probe(memory_region_get_ram_addr(ram_) + 0x800, 4, 0x7800);
        // A host address inside the probe's block. The check goes from it to the block that made
        // the access, which it then restores and invalidates.
        cpu_->mem_io_pc = code_->host_pc();
        restores = 0;
    }

    void TearDown() override
    {
        // The block goes first, while the RAM it was made for and the vCPU still exist.
        // current_cpu is cleared before the vCPU is deleted so that it does not dangle.
        code_.reset();
        current_cpu = nullptr;
        test_cpu_delete(tcpu_);
        PhysTest::TearDown();
    }

    // Runs the check the way an access in translated code would, with this
    // function as the execution loop: true when the check left guest code.
    bool check_leaves_guest_code(int offset, int len, int kind, MemTxAttrs attrs = ATTRS_TAGGED)
    {
        // sigsetjmp returns 0 when called directly and nonzero when the check jumps back. The
        // buffer is usable only while this stack frame exists, so the check has to run from this
        // same function.
        if (sigsetjmp(cpu_->jmp_env, 0)) {
            leave_loop();
            return true;
        }
        check_watchpoint(offset, len, attrs, kind);
        return false;
    }

    // What the execution loop does after the jump.
    void leave_loop()
    {
        // The lock state is noted before the lock is released, so a test can still assert it
        // afterwards. Leaving the lock held would carry it over into the next check of the same
        // test.
        locked_at_exit_ = tb_lock_held();
        if (locked_at_exit_) {
            tb_unlock();
        }
    }

    // Follows the list from its head and returns the addresses in that order, so comparisons cover
    // both the contents and the order.
    std::vector<uint64_t> watch_addresses() const
    {
        std::vector<uint64_t> out;
        for (CPUWatchpoint *wp = cpu_->watchpoints.first; wp; wp = wp->entry.next) {
            out.push_back(wp->vaddr);
        }
        return out;
    }

    // The only translation the vCPU has. An address outside 0x7000..0x7fff, such as 0x9000, counts
    // as unmapped.
    static constexpr TestPage pages_[] = {{0x7000, 0x10000, false}};

    MemoryRegion *root_ = nullptr;
    MemoryRegion *ram_ = nullptr;
    TestCPU *tcpu_ = nullptr;
    CPUState *cpu_ = nullptr;
    // Written only when a check jumps out. After a check that returns normally it still has its
    // earlier value, so it is meaningful only after a true result from check_leaves_guest_code.
    bool locked_at_exit_ = false;
    TbProbePtr code_;

    // Whether a flush of translated code was queued to the vCPU; runs it,
    // after another flush, so that it finds nothing to do.
    bool flush_queued()
    {
        if (!cpu_->queued_work_first.load()) {
            return false;
        }
        tb_ctx.tb_flush_count.fetch_add(1);
        // The work runs with the iothread lock held. The lock is taken, and later released, only
        // if the caller did not have it already, so the caller's lock state is the same
        // afterwards.
        bool locked = zyva_mutex_iothread_locked();
        if (!locked) {
            zyva_mutex_lock_iothread();
        }
        // This also empties the queue, so a second call returns true only if something was queued
        // in between.
        process_queued_cpu_work(cpu_);
        if (!locked) {
            zyva_mutex_unlock_iothread();
        }
        return true;
    }
};

// ---- Insertion and removal ----

TEST_F(WatchpointTest, EmptyOrWrappingRangesAreRejected)
{
    struct Case {
        uint64_t addr;
        uint64_t len;
        int result;
        const char *message;
    };
    // UINT64_MAX - 15 is 0xfffffffffffffff0. With 32 bytes the last one would be at 0xf, past the
    // wrap; with 16 it is at 0xffffffffffffffff, which still fits.
    const Case cases[] = {
        {0x7000, 0, -EINVAL, "tried to set invalid watchpoint at 7000, len=0\n"},
        {UINT64_MAX - 15, 32, -EINVAL,
         "tried to set invalid watchpoint at fffffffffffffff0, len=32\n"},
        // The last byte is the last address: no wrap.
        {UINT64_MAX - 15, 16, 0, ""},
        {0x7000, 1, 0, ""},
    };
    for (const Case &c : cases) {
        // Starts as null in each round, so a rejected insertion can be seen to leave the caller's
        // pointer alone.
        CPUWatchpoint *wp = nullptr;
        testing::internal::CaptureStderr();
        int ret = cpu_watchpoint_insert(cpu_, c.addr, c.len, BP_ACCESS_WRITE, &wp);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.result) << std::hex << c.addr << " " << c.len;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        if (c.result == 0) {
            ASSERT_NE(wp, nullptr);
            EXPECT_EQ(wp->vaddr, c.addr);
            EXPECT_EQ(wp->len, c.len);
            EXPECT_EQ(wp->flags, BP_ACCESS_WRITE);
            EXPECT_TRUE(err.empty()) << err;
            // Takes the accepted watchpoint out again, so each case starts from an empty list and
            // the final check on the list head holds.
            cpu_watchpoint_remove_by_ref(cpu_, wp);
        } else {
            EXPECT_EQ(wp, nullptr);
        }
    }
    EXPECT_EQ(cpu_->watchpoints.first, nullptr);
}

// Debugger entries go in at the head and others at the tail. The list grows as 1000, then 2000
// 1000, then 3000 2000 1000, and finally 3000 2000 1000 4000. Breakpoints follow the same rule.
TEST_F(WatchpointTest, DebuggerEntriesComeFirstNewestFirst)
{
    cpu_watchpoint_insert(cpu_, 0x1000, 4, BP_ACCESS_READ, nullptr);
    cpu_watchpoint_insert(cpu_, 0x2000, 4, BP_ACCESS_READ | BP_DEBUGGER, nullptr);
    cpu_watchpoint_insert(cpu_, 0x3000, 4, BP_ACCESS_READ | BP_DEBUGGER, nullptr);
    cpu_watchpoint_insert(cpu_, 0x4000, 4, BP_ACCESS_READ, nullptr);
    EXPECT_EQ(watch_addresses(), (std::vector<uint64_t>{0x3000, 0x2000, 0x1000, 0x4000}));

    cpu_breakpoint_insert(cpu_, 0x10, 0, nullptr);
    cpu_breakpoint_insert(cpu_, 0x20, BP_DEBUGGER, nullptr);
    cpu_breakpoint_insert(cpu_, 0x30, BP_DEBUGGER, nullptr);
    cpu_breakpoint_insert(cpu_, 0x40, 0, nullptr);
    std::vector<uint64_t> pcs;
    for (CPUBreakpoint *bp = cpu_->breakpoints.first; bp; bp = bp->entry.next) {
        pcs.push_back(bp->pc);
    }
    EXPECT_EQ(pcs, (std::vector<uint64_t>{0x30, 0x20, 0x10, 0x40}));
}

TEST_F(WatchpointTest, InsertAndRemoveFlushTheTlbPage)
{
    // A cached TLB entry would let accesses to the page take the fast path without meeting the new
    // watchpoint. The entry for 0x8000 is the control: only the page that holds 0x7abc may be
    // flushed.
    auto env = soft_tlb_env_attach(cpu_);
    static uint8_t host[2][4096];
    CPUTLBEntry *e = soft_tlb_put_ram(env.get(), 0x7000, host[0]);
    CPUTLBEntry *other = soft_tlb_put_ram(env.get(), 0x8000, host[1]);
    CPUWatchpoint *wp;
    cpu_watchpoint_insert(cpu_, 0x7abc, 8, BP_ACCESS_READ, &wp);
    EXPECT_TRUE(soft_tlb_entry_invalid(e));
    EXPECT_FALSE(soft_tlb_entry_invalid(other));

    // The insertion invalidated this entry, so it has to be filled again; otherwise the check
    // after the removal would pass without any flush.
    soft_tlb_put_ram(env.get(), 0x7000, host[0]);
    EXPECT_EQ(cpu_watchpoint_remove(cpu_, 0x7abc, 8, BP_ACCESS_READ), 0);
    EXPECT_TRUE(soft_tlb_entry_invalid(e));
    EXPECT_FALSE(soft_tlb_entry_invalid(other));
    // env is owned by this function and freed on return, while the vCPU lives until TearDown.
    // Clearing the pointer keeps the vCPU from referring to freed memory.
    cpu_->env_ptr = nullptr;
}

// A range over several pages is watched on each of them.
TEST_F(WatchpointTest, InsertAndRemoveFlushEveryPageOfTheRange)
{
    // The flag is global. exchange returns the old value, which the last line of the test puts
    // back.
    bool was_enabled = tcg_allowed.exchange(true);
    auto env = soft_tlb_env_attach(cpu_);
    static uint8_t host[4096];
    // Fills entries for five pages, 0x6000 to 0xa000, so that the watched range has an untouched
    // neighbour on each side.
    auto map_pages = [&] {
        for (uint32_t page = 0x6000; page <= 0xa000; page += 0x1000) {
            soft_tlb_put_ram(env.get(), page, host);
        }
    };
    auto flushed = [&] {
        std::vector<uint32_t> pages;
        for (uint32_t page = 0x6000; page <= 0xa000; page += 0x1000) {
            if (soft_tlb_entry_invalid(soft_tlb_entry(env.get(), page))) {
                pages.push_back(page);
            }
        }
        return pages;
    };
    // The range starts at 0x7ffc and its last byte is 0x7ffc + 0x1008 - 1 = 0x9003. It takes four
    // bytes of the first page, all of the second and four bytes of the third.
    const std::vector<uint32_t> range = {0x7000, 0x8000, 0x9000};
    CPUWatchpoint *wp;
    map_pages();
    cpu_watchpoint_insert(cpu_, 0x7ffc, 0x1008, BP_ACCESS_WRITE, &wp);
    EXPECT_EQ(flushed(), range);
    map_pages();
    cpu_watchpoint_remove_by_ref(cpu_, wp);
    EXPECT_EQ(flushed(), range);
    // Still zero after an insertion and a removal: the three pages were flushed one by one,
    // without a flush of the whole TLB.
    EXPECT_EQ(env->tlb.tlb_flush_count.load(), 0u);

    // Far too many pages to flush one by one, up to the top of memory.
    cpu_watchpoint_insert(cpu_, 0x1000, UINT64_MAX - 0xfff, BP_ACCESS_READ, &wp);
    // The range ends exactly at UINT64_MAX, so it passes the wrap check. Insertion costs one full
    // flush, and the removal below adds the second.
    EXPECT_EQ(env->tlb.tlb_flush_count.load(), 1u);
    cpu_watchpoint_remove_by_ref(cpu_, wp);
    EXPECT_EQ(env->tlb.tlb_flush_count.load(), 2u);
    cpu_->env_ptr = nullptr;
    tcg_allowed.store(was_enabled);
}

TEST_F(WatchpointTest, RemovalMatchesAddressLengthAndFlagsButNotHits)
{
    CPUWatchpoint *wp;
    cpu_watchpoint_insert(cpu_, 0x7800, 4, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS, &wp);
    // The hit puts BP_HIT_READ into the same flags word that removal compares. The calls below
    // pass the flags without it, so the comparison has to ignore the hit bits.
    ASSERT_TRUE(check_leaves_guest_code(0x800, 4, BP_ACCESS_READ));
    ASSERT_TRUE(wp->flags & BP_HIT_READ);

    // Each failing call differs from the inserted watchpoint in one respect: first the length, 8
    // instead of 4, then the missing BP_STOP_BEFORE_ACCESS.
    EXPECT_EQ(cpu_watchpoint_remove(cpu_, 0x7800, 8, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS),
              -ENOENT);
    EXPECT_EQ(cpu_watchpoint_remove(cpu_, 0x7800, 4, BP_ACCESS_READ), -ENOENT);
    EXPECT_EQ(cpu_watchpoint_remove(cpu_, 0x7800, 4, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS), 0);
    EXPECT_EQ(cpu_->watchpoints.first, nullptr);
    // It was the recorded hit: nothing may point at it any more.
    EXPECT_EQ(cpu_->watchpoint_hit, nullptr);
    EXPECT_EQ(cpu_watchpoint_remove(cpu_, 0x7800, 4, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS),
              -ENOENT);
}

TEST_F(WatchpointTest, RemoveAllTakesThoseSharingABitWithTheMask)
{
    // One shared bit is enough. BP_CPU_OWNED takes the first and third watchpoints whatever their
    // access kinds, and further down also the breakpoint at 0x30, which carries BP_DEBUGGER too.
    cpu_watchpoint_insert(cpu_, 0x1000, 4, BP_ACCESS_READ | BP_CPU_OWNED, nullptr);
    cpu_watchpoint_insert(cpu_, 0x2000, 4, BP_ACCESS_READ | BP_DEBUGGER, nullptr);
    cpu_watchpoint_insert(cpu_, 0x3000, 4, BP_ACCESS_WRITE | BP_CPU_OWNED, nullptr);
    cpu_watchpoint_remove_all(cpu_, BP_CPU_OWNED);
    EXPECT_EQ(watch_addresses(), (std::vector<uint64_t>{0x2000}));

    cpu_breakpoint_insert(cpu_, 0x10, BP_CPU_OWNED, nullptr);
    cpu_breakpoint_insert(cpu_, 0x20, BP_DEBUGGER, nullptr);
    cpu_breakpoint_insert(cpu_, 0x30, BP_CPU_OWNED | BP_DEBUGGER, nullptr);
    cpu_breakpoint_remove_all(cpu_, BP_CPU_OWNED);
    ASSERT_NE(cpu_->breakpoints.first, nullptr);
    EXPECT_EQ(cpu_->breakpoints.first->pc, 0x20u);
    // With one entry left, head and tail must agree. A stale tail would make the next insertion at
    // the end link to a removed entry.
    EXPECT_EQ(cpu_->breakpoints.first, cpu_->breakpoints.last);
}

TEST_F(WatchpointTest, BreakpointsInvalidateCodeAtTheirPhysicalAddress)
{
    ram_addr_t ram = memory_region_get_ram_addr(ram_);
    // The probe covers the single byte at RAM offset 0x123, which the vCPU sees at 0x7123. The
    // fixture's block at offset 0x800 is in the same page and shows that invalidation goes by
    // address, not by page.
    TbProbePtr at = tb_probe(ram + 0x123, 1, 0x7123);
    CPUBreakpoint *bp;
    EXPECT_EQ(cpu_breakpoint_insert(cpu_, 0x7123, BP_DEBUGGER, &bp), 0);
    EXPECT_EQ(bp->pc, 0x7123u);
    EXPECT_EQ(bp->flags, BP_DEBUGGER);
    // Physical 0x10123.
    EXPECT_TRUE(at->invalid());
    EXPECT_FALSE(code_->invalid());

    // An unmapped pc has no code to drop.
    TbProbePtr again = tb_probe(ram + 0x123, 1, 0x7123);
    cpu_breakpoint_insert(cpu_, 0x9000, 0, nullptr);
    EXPECT_FALSE(again->invalid());

    // Removals that find nothing, because of the flags or the pc, must not drop code. Only the
    // successful removal invalidates the block, since code made while the breakpoint was set must
    // not be reused.
    EXPECT_EQ(cpu_breakpoint_remove(cpu_, 0x7123, 0), -ENOENT);
    EXPECT_EQ(cpu_breakpoint_remove(cpu_, 0x7124, BP_DEBUGGER), -ENOENT);
    EXPECT_FALSE(again->invalid());
    EXPECT_EQ(cpu_breakpoint_remove(cpu_, 0x7123, BP_DEBUGGER), 0);
    EXPECT_TRUE(again->invalid());
    EXPECT_EQ(cpu_breakpoint_remove(cpu_, 0x7123, BP_DEBUGGER), -ENOENT);
}

TEST_F(WatchpointTest, SingleStepFlushesCodeOnlyOnAChange)
{
    bool was_enabled = tcg_allowed.exchange(true);
    cpu_single_step(cpu_, 1);
    EXPECT_EQ(cpu_->singlestep_enabled, 1);
    // flush_queued drains the queue as well as reporting on it, so the false result after the
    // repeated cpu_single_step means that call queued nothing of its own.
    EXPECT_TRUE(flush_queued());
    cpu_single_step(cpu_, 1);
    EXPECT_FALSE(flush_queued());
    cpu_single_step(cpu_, 0);
    EXPECT_EQ(cpu_->singlestep_enabled, 0);
    EXPECT_TRUE(flush_queued());
    tcg_allowed.store(was_enabled);
}

// ---- The watchpoint check ----

TEST_F(WatchpointTest, AHitBeforeTheAccessStopsWithTheDebugException)
{
    CPUWatchpoint *wp;
    cpu_watchpoint_insert(cpu_, 0x7800, 4, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS, &wp);

    // The access covers 0x7802..0x7803, inside the watched 0x7800..0x7803. The recorded hit
    // address is where the access starts, 0x7802, not where the watchpoint starts.
    ASSERT_TRUE(check_leaves_guest_code(0x802, 2, BP_ACCESS_READ));
    EXPECT_EQ(cpu_->exception_index, EXCP_DEBUG);
    EXPECT_EQ(cpu_->watchpoint_hit, wp);
    EXPECT_EQ(wp->flags & BP_HIT, BP_HIT_READ);
    EXPECT_EQ(wp->hitaddr, 0x7802u);
    EXPECT_EQ(wp->hitattrs.other, ATTRS_TAGGED.other);
    EXPECT_TRUE(locked_at_exit_);
    // The block that made the access is restored and dropped.
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(restored_pc, 0x7800u);
    EXPECT_TRUE(code_->invalid());
    // The exception is raised before the access takes place, so no special block is requested to
    // complete it.
    EXPECT_EQ(cpu_->cflags_next_tb, CF_NEXT_NONE);
}

TEST_F(WatchpointTest, AHitAfterTheAccessReplaysOneInstructionThenInterrupts)
{
    struct Case {
        bool parallel;
        int icount;
        uint32_t cflags;
    };
    // The value 0x1 is common to all three cases. parallel_cpus adds 0x80000 to it and use_icount
    // adds 0x20000.
    const Case cases[] = {
        {false, 0, 0x1},
        {true, 0, 0x80001},
        {false, 1, 0x20001},
    };
    for (const Case &c : cases) {
        parallel_cpus.store(c.parallel);
        use_icount.store(c.icount);
        CPUWatchpoint *wp;
        cpu_watchpoint_insert(cpu_, 0x7800, 4, BP_ACCESS_WRITE, &wp);
        // Any value other than -1 would do; it makes the reset by the check visible. Clearing
        // interrupt_request likewise lets the later comparison see only what the replay raises.
        cpu_->exception_index = 7;
        cpu_->interrupt_request = 0;

        ASSERT_TRUE(check_leaves_guest_code(0x800, 4, BP_ACCESS_WRITE));
        EXPECT_EQ(cpu_->exception_index, -1);
        EXPECT_EQ(cpu_->cflags_next_tb, c.cflags);
        EXPECT_EQ(wp->flags & BP_HIT, BP_HIT_WRITE);
        EXPECT_TRUE(locked_at_exit_);

        // The replayed access finds the hit recorded: it completes and
        // the debug interrupt follows.
        EXPECT_FALSE(check_leaves_guest_code(0x800, 4, BP_ACCESS_WRITE));
        EXPECT_EQ(cpu_->interrupt_request, CPU_INTERRUPT_DEBUG);
        EXPECT_FALSE(tb_lock_held());

        cpu_->watchpoint_hit = nullptr;
        // No execution loop runs here to consume the request for the replay block, so it is
        // withdrawn by hand before the next case.
        cpu_->cflags_next_tb = CF_NEXT_NONE;
        cpu_watchpoint_remove_by_ref(cpu_, wp);
    }
    parallel_cpus.store(false);
    use_icount.store(0);
}

TEST_F(WatchpointTest, OnlyOverlappingAccessesOfAWatchedKindHit)
{
    // Watches 0x7800..0x7803.
    struct Case {
        int offset;
        int len;
        int kind;
        int32_t wp_flags;
        bool hit;
    };
    // Offsets are relative to 0x7000. Four bytes at 0x7fd reach 0x800, the first watched byte,
    // while four at 0x7fc stop one byte short. A kind hits if the watchpoint's flags include it.
    const Case cases[] = {
        {0x7fc, 4, BP_ACCESS_READ, BP_ACCESS_READ, false}, // ends at 0x7ff
        {0x7fd, 4, BP_ACCESS_READ, BP_ACCESS_READ, true},  // ends at 0x800
        {0x803, 1, BP_ACCESS_READ, BP_ACCESS_READ, true},
        {0x804, 8, BP_ACCESS_READ, BP_ACCESS_READ, false},
        {0x800, 4, BP_ACCESS_WRITE, BP_ACCESS_READ, false},
        {0x800, 4, BP_ACCESS_READ, BP_ACCESS_WRITE, false},
        {0x801, 1, BP_ACCESS_WRITE, BP_ACCESS_READ | BP_ACCESS_WRITE, true},
    };
    for (const Case &c : cases) {
        CPUWatchpoint *wp;
        cpu_watchpoint_insert(cpu_, 0x7800, 4, c.wp_flags | BP_STOP_BEFORE_ACCESS, &wp);
        // A stale hit flag is cleared by a check that does not match.
        wp->flags |= BP_HIT_READ;

        bool left = check_leaves_guest_code(c.offset, c.len, c.kind);
        EXPECT_EQ(left, c.hit) << std::hex << c.offset << " " << c.len << " " << c.kind;
        if (!c.hit) {
            EXPECT_EQ(wp->flags & BP_HIT, 0) << std::hex << c.offset;
        }
        cpu_->watchpoint_hit = nullptr;
        cpu_watchpoint_remove_by_ref(cpu_, wp);
    }
}

TEST_F(WatchpointTest, TheClassAdjustsTheAddressBeforeMatching)
{
    CPUWatchpoint *wp;
    cpu_watchpoint_insert(cpu_, 0x7800, 1, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS, &wp);
    EXPECT_FALSE(check_leaves_guest_code(0x805, 1, BP_ACCESS_READ));

    // The mask rounds addresses down to a multiple of 8, so 0x7805 becomes 0x7800 and now matches
    // the one-byte watchpoint. The hit address is the adjusted one.
    tcpu_->adjust_mask = ~uint64_t(7);
    EXPECT_TRUE(check_leaves_guest_code(0x805, 1, BP_ACCESS_READ));
    EXPECT_EQ(wp->hitaddr, 0x7800u);
}

TEST_F(WatchpointTest, AVetoedCpuOwnedHitLetsTheAccessComplete)
{
    CPUWatchpoint *owned;
    CPUWatchpoint *other;
    cpu_watchpoint_insert(cpu_, 0x7800, 4, BP_ACCESS_READ | BP_CPU_OWNED | BP_STOP_BEFORE_ACCESS,
                          &owned);
    tcpu_->veto = true;
    EXPECT_FALSE(check_leaves_guest_code(0x800, 4, BP_ACCESS_READ));
    EXPECT_EQ(owned->flags & BP_HIT, 0);
    EXPECT_EQ(cpu_->watchpoint_hit, nullptr);
    // The class hook was asked once and refused. The refusal must leave no trace: no hit flag, no
    // recorded hit and no lock held.
    EXPECT_EQ(tcpu_->debug_check_calls, 1);
    EXPECT_FALSE(tb_lock_held());

    // The check goes on with the next watchpoint, which is not the CPU's.
    cpu_watchpoint_insert(cpu_, 0x7802, 1, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS, &other);
    EXPECT_TRUE(check_leaves_guest_code(0x800, 4, BP_ACCESS_READ));
    EXPECT_EQ(cpu_->watchpoint_hit, other);
    EXPECT_EQ(owned->flags & BP_HIT, 0);
    // Only one more call than before, although two watchpoints overlapped the access: the hook is
    // consulted for the BP_CPU_OWNED one alone.
    EXPECT_EQ(tcpu_->debug_check_calls, 2);

    // Accepted, the CPU's own watchpoint hits like any other.
    cpu_->watchpoint_hit = nullptr;
    tcpu_->veto = false;
    EXPECT_TRUE(check_leaves_guest_code(0x800, 4, BP_ACCESS_READ));
    // Both watchpoints overlap the access, but owned was inserted first and comes earlier in the
    // list. The check leaves at the first accepted hit and does not reach other.
    EXPECT_EQ(cpu_->watchpoint_hit, owned);
    EXPECT_EQ(owned->flags & BP_HIT, BP_HIT_READ);
}

TEST_F(WatchpointTest, NoVcpuMeansNoCheck)
{
    cpu_watchpoint_insert(cpu_, 0x7800, 4, BP_ACCESS_READ | BP_STOP_BEFORE_ACCESS, nullptr);
    // The watchpoint would match, so only the missing vCPU can explain the normal return. The
    // helper keeps using cpu_ for its jump buffer and is not affected.
    current_cpu = nullptr;
    EXPECT_FALSE(check_leaves_guest_code(0x800, 4, BP_ACCESS_READ));
}

// ---- The watch region ----

TEST_F(WatchpointTest, WatchRegionAccessesReachTheVcpuAddressSpace)
{
    uint64_t v = 0;
    ASSERT_EQ(memory_region_dispatch_read(&io_mem_watch, 0x10010, &v, 4, MEMTXATTRS_UNSPECIFIED),
              MEMTX_OK);
    uint32_t expect;
    // Copies the bytes in host order. On a little-endian host the bytes 4a 4b 48 49 at offset 0x10
    // give 0x49484b4a.
    memcpy(&expect, ram_bytes(ram_) + 0x10, 4);
    EXPECT_EQ(v, expect);

    ASSERT_EQ(memory_region_dispatch_write(&io_mem_watch, 0x10020, 0x1122334455667788, 8,
                                           MEMTXATTRS_UNSPECIFIED),
              MEMTX_OK);
    const uint8_t le[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(memcmp(ram_bytes(ram_) + 0x20, le, 8), 0);

    // With no vCPU there is no address space to access.
    current_cpu = nullptr;
    EXPECT_EQ(memory_region_dispatch_read(&io_mem_watch, 0x10010, &v, 4, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
}

TEST_F(WatchpointTest, WatchRegionAccessesUseTheAddressSpaceTheAttributesSelect)
{
    MemoryRegion *root1 = make_container("wp-root1", UINT64_MAX);
    MemoryRegion *ram1 = make_ram("wp-ram1", 0x1000);
    memory_region_add_subregion(root1, 0x10000, ram1);
    // A uniform fill makes the source of a read obvious: two bytes from here are 0x3c3c, while the
    // same offset in ram_ holds 0x4a and 0x4b.
    memset(ram_bytes(ram1), 0x3c, 0x1000);
    // The order of the roots is the order of the address spaces. Attributes with secure set select
    // the second one, and so reach ram1 at the same physical address.
    TestCPU *two = test_cpu_new(TYPE_TEST_CPU, {root_, root1});
    current_cpu = CPU(two);
    const MemTxAttrs secure{.unspecified = 0, .secure = 1, .other = 0};
    uint8_t first = ram_bytes(ram_)[0x30];

    uint64_t v = 0;
    ASSERT_EQ(memory_region_dispatch_read(&io_mem_watch, 0x10010, &v, 2, secure), MEMTX_OK);
    EXPECT_EQ(v, 0x3c3cu);
    ASSERT_EQ(memory_region_dispatch_write(&io_mem_watch, 0x10030, 0xa5, 1, secure), MEMTX_OK);
    EXPECT_EQ(ram_bytes(ram1)[0x30], 0xa5);
    EXPECT_EQ(ram_bytes(ram_)[0x30], first);

    // TearDown and later accesses expect the fixture's vCPU, and current_cpu must not point at two
    // once it is deleted.
    current_cpu = cpu_;
    test_cpu_delete(two);
}

TEST_F(WatchpointTest, AStopBeforeTheAccessLeavesMemoryUntouched)
{
    // Virtual 0x7020 is where the write to physical 0x10020 falls: the watch region checks the
    // offset within the page, 0x20, against mem_io_vaddr 0x7000.
    cpu_watchpoint_insert(cpu_, 0x7020, 8, BP_ACCESS_WRITE | BP_STOP_BEFORE_ACCESS, nullptr);
    uint8_t before[8];
    memcpy(before, ram_bytes(ram_) + 0x20, 8);

    volatile bool left = false;
    // The jump target is set up here because the write goes through the region's own handler,
    // which runs the check itself, rather than through check_leaves_guest_code.
    if (sigsetjmp(cpu_->jmp_env, 0)) {
        leave_loop();
        left = true;
    } else {
        memory_region_dispatch_write(&io_mem_watch, 0x10020, 0xffffffffffffffff, 8,
                                     MEMTXATTRS_UNSPECIFIED);
    }
    EXPECT_TRUE(left);
    EXPECT_EQ(cpu_->exception_index, EXCP_DEBUG);
    // The old bytes start with 0x7a and none of them is 0xff, so even a partial write of the
    // all-ones value would show.
    EXPECT_EQ(memcmp(ram_bytes(ram_) + 0x20, before, 8), 0);
}

} // namespace
