// The execution loop of a translator vCPU: find or translate the block for
// the current guest state, chain it to the block that led here, run it, and
// between blocks deliver interrupts and exceptions, until something needs
// the vCPU thread.
//
// Generated code and helpers come back by siglongjmp to jmp_env (set with
// sigsetjmp(env, 0): the signal mask is never changed here).  From that
// sigsetjmp on, no object with a destructor is live in these frames, locks
// are taken and released by plain calls, and every local that changes after
// the sigsetjmp and is read after a jump back is volatile.
#include "util/osdep.h"

#include "exec/cpu-exec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "exec/exec-all.h"
#include "exec/tb-hash.h"
#include "hw/core/cpu.h"
#include "hw/i386/apic.h"
#include "monitor/disas.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/replay.h"
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "util/timer.h"

// ---------------------------------------------------------------------------
// Clock alignment under "icount align".

namespace {

struct SyncClocks {
    // Guest clock minus host clock, ns.
    int64_t diff_clk;
    // Instructions left at the last check.
    int64_t last_cpu_icount;
    // Host (virtual real-time) clock at entry, ns.
    int64_t realtime_clock;
};

// Guest more than 3 ms ahead: the host thread sleeps it off.
constexpr int64_t VM_CLOCK_ADVANCE = 3000000;
// At most one late warning per 2 s of host time, 100 in all.
constexpr int64_t THRESHOLD_REDUCE = 2000000000;
constexpr int MAX_NB_PRINTS = 100;

// The late-warning state; only vCPU threads touch it, and only while
// "icount align" is on (which needs one round-robin thread).
float threshold_delay;
int64_t last_realtime_clock;
int nb_prints;

int64_t cpu_icount_left(const CPUState *cpu)
{
    return cpu->icount_extra + cpu->icount_decr.u16.low;
}

void sleep_host_ns(int64_t ns)
{
    struct timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

void align_clocks(volatile SyncClocks *sc, CPUState *cpu)
{
    if (!icount_align) {
        return;
    }
    int64_t left = cpu_icount_left(cpu);
    sc->diff_clk = sc->diff_clk + icount_to_ns(sc->last_cpu_icount - left);
    sc->last_cpu_icount = left;
    if (sc->diff_clk > VM_CLOCK_ADVANCE) {
        // Whole milliseconds, as the alignment promises no better.
        sleep_host_ns(sc->diff_clk / 1000000 * 1000000);
        sc->diff_clk = 0;
    }
}

void print_delay(const volatile SyncClocks *sc)
{
    if (sc->realtime_clock - last_realtime_clock < THRESHOLD_REDUCE ||
        nb_prints >= MAX_NB_PRINTS) {
        return;
    }
    float late = float(-sc->diff_clk) / 1e9f;
    if (late > threshold_delay || late < threshold_delay - 1.5f) {
        threshold_delay = float(-sc->diff_clk / 1000000000 + 1);
        printf("Warning: The guest is now late by %.1f to %.1f seconds\n",
               double(threshold_delay - 1), double(threshold_delay));
        nb_prints++;
        last_realtime_clock = sc->realtime_clock;
    }
}

void init_delay_params(volatile SyncClocks *sc, CPUState *cpu)
{
    if (!icount_align) {
        return;
    }
    sc->realtime_clock = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL_RT);
    sc->diff_clk = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) - sc->realtime_clock;
    sc->last_cpu_icount = cpu_icount_left(cpu);
    int64_t d = sc->diff_clk;
    int64_t cur = max_delay.load(std::memory_order_relaxed);
    while (d < cur && !max_delay.compare_exchange_weak(cur, d)) {
    }
    cur = max_advance.load(std::memory_order_relaxed);
    while (d > cur && !max_advance.compare_exchange_weak(cur, d)) {
    }
    print_delay(sc);
}

uint32_t interrupt_request_of(const CPUState *cpu)
{
    return std::atomic_ref<const uint32_t>(cpu->interrupt_request).load(std::memory_order_relaxed);
}

void clear_interrupt_request(CPUState *cpu, uint32_t mask)
{
    std::atomic_ref<uint32_t>(cpu->interrupt_request).fetch_and(~mask);
}

bool log_exec_at(uint32_t pc)
{
    return zyva_log_mask_has(CPU_LOG_EXEC) && zyva_log_in_addr_range(pc);
}

} // namespace

std::atomic<int64_t> max_delay{0};
std::atomic<int64_t> max_advance{0};

// ---------------------------------------------------------------------------
// Chaining.

void tb_set_jmp_target(TranslationBlock *tb, int n, uintptr_t addr)
{
    tb_target_set_jmp_target(reinterpret_cast<uintptr_t>(tb->tc.ptr) + tb->jmp_target_arg[n], addr);
}

void tb_add_jump(TranslationBlock *tb, int n, TranslationBlock *next)
{
    assert(n < int(ARRAY_SIZE(tb->jmp_list_next)));
    assert_tb_locked();
    if (tb->jmp_list_next[n] != 0) {
        // Another thread chained this jump first.
        return;
    }
    if (log_exec_at(tb->pc)) {
        zyva_log("Linking TBs %p [%08x] index %d -> %p [%08x]\n", static_cast<void *>(tb->tc.ptr),
                 tb->pc, n, static_cast<void *>(next->tc.ptr), next->pc);
    }
    tb_set_jmp_target(tb, n, reinterpret_cast<uintptr_t>(next->tc.ptr));
    tb->jmp_list_next[n] = next->jmp_list_first;
    next->jmp_list_first = tb_link_make(tb, unsigned(n));
}

// ---------------------------------------------------------------------------
// Running one block.

// Enters the block through the prologue; the result is the address of the
// last block entered plus its exit index, or 0.
static uintptr_t cpu_tb_exec(CPUState *cpu, TranslationBlock *tb)
{
    if (log_exec_at(tb->pc)) {
        zyva_log("Trace %d: %p [%08x/%08x/%#x] %s\n", cpu->cpu_index,
                 static_cast<void *>(tb->tc.ptr), tb->cs_base, tb->pc, tb->flags,
                 lookup_symbol(tb->pc));
    }
    if (zyva_log_mask_has(CPU_LOG_TB_CPU) && zyva_log_in_addr_range(tb->pc)) {
        zyva_log_lock();
        FILE *f = zyva_logfile.load();
        if (f != nullptr) {
            cpu_dump_state(cpu, f, file_fprintf, CPU_DUMP_CCOP);
        }
        zyva_log_unlock();
    }

    cpu->can_do_io = use_icount.load(std::memory_order_relaxed) ? 0 : 1;
    using Prologue = uintptr_t (*)(CPUArchState *env, const void *code);
    auto prologue = reinterpret_cast<Prologue>(tcg_init_ctx.code_gen_prologue);
    uintptr_t ret = prologue(cpu->env_ptr, tb->tc.ptr);
    cpu->can_do_io = 1;

    if ((ret & TB_EXIT_MASK) > TB_EXIT_IDX1) {
        // That block was entered but stopped at its prologue: the guest pc
        // goes back to its start.
        auto *last = reinterpret_cast<TranslationBlock *>(ret & ~TB_EXIT_MASK);
        if (log_exec_at(last->pc)) {
            zyva_log("Stopped execution of TB chain before %p [%08x] %s\n",
                     static_cast<void *>(last->tc.ptr), last->pc, lookup_symbol(last->pc));
        }
        CPUClass *cc = CPU_GET_CLASS(cpu);
        if (cc->synchronize_from_tb) {
            cc->synchronize_from_tb(cpu, last);
        } else {
            assert(cc->set_pc);
            cc->set_pc(cpu, last->pc);
        }
    }
    return ret;
}

// Runs at most max instructions of orig's code once, in a one-shot block.
static void cpu_exec_nocache(CPUState *cpu, int max, TranslationBlock *orig, bool ignore_icount)
{
    uint32_t cflags = curr_cflags() | CF_NOCACHE;
    if (ignore_icount) {
        cflags &= ~CF_USE_ICOUNT;
    }
    cflags |= uint32_t(std::min(max, int(CF_COUNT_MASK)));

    tb_lock();
    TranslationBlock *tb = tb_gen_code(cpu, orig->pc, orig->cs_base, orig->flags, cflags);
    tb->orig_tb = orig;
    tb_unlock();

    cpu_tb_exec(cpu, tb);

    tb_lock();
    tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
    tb_remove(tb);
    tb_unlock();
}

static TranslationBlock *tb_find(CPUState *cpu, TranslationBlock *last, int tb_exit,
                                 uint32_t cf_mask)
{
    bool acquired_tb_lock = false;
    uint32_t pc, cs_base, flags;
    TranslationBlock *tb = tb_lookup_cpu_state(cpu, &pc, &cs_base, &flags, cf_mask);
    if (tb == nullptr) {
        tb_lock();
        acquired_tb_lock = true;
        // Another vCPU may have translated it meanwhile.
        tb = tb_htable_lookup(cpu, pc, cs_base, flags, cf_mask);
        if (tb == nullptr) {
            tb = tb_gen_code(cpu, pc, cs_base, flags, cf_mask);
        }
        cpu->tb_jmp_cache[tb_jmp_cache_hash_func(pc)].store(tb, std::memory_order_relaxed);
    }
    // A direct jump into a block that spans two pages would survive a change
    // of its second page's mapping.
    if (tb->page_addr[1] != TB_PAGE_ADDR_NONE) {
        last = nullptr;
    }
    if (last != nullptr && !zyva_log_mask_has(CPU_LOG_TB_NOCHAIN)) {
        if (!acquired_tb_lock) {
            tb_lock();
            acquired_tb_lock = true;
        }
        if (!(tb_cflags(tb) & CF_INVALID)) {
            tb_add_jump(last, tb_exit, tb);
        }
    }
    if (acquired_tb_lock) {
        tb_unlock();
    }
    return tb;
}

static void cpu_loop_exec_tb(CPUState *cpu, TranslationBlock *tb, TranslationBlock **last_tb,
                             int *tb_exit)
{
    uintptr_t ret = cpu_tb_exec(cpu, tb);
    TranslationBlock *b = reinterpret_cast<TranslationBlock *>(ret & ~TB_EXIT_MASK);
    *tb_exit = int(ret & TB_EXIT_MASK);
    if (uintptr_t(*tb_exit) != TB_EXIT_REQUESTED) {
        *last_tb = b;
        return;
    }
    *last_tb = nullptr;
    if (int32_t(std::atomic_ref<uint32_t>(cpu->icount_decr.u32).load()) < 0) {
        // Someone asked the vCPU out; cpu_handle_interrupt clears the mark.
        return;
    }
    // The instruction budget is used up: refill it from icount_extra.
    assert(use_icount.load(std::memory_order_relaxed));
    icount_update(cpu);
    int64_t left = std::min<int64_t>(0xffff, cpu->icount_budget);
    cpu->icount_decr.u16.low = uint16_t(left);
    cpu->icount_extra = cpu->icount_budget - left;
    if (cpu->icount_extra == 0 && left > 0) {
        // Fewer instructions remain than b holds: run exactly those.
        cpu_exec_nocache(cpu, int(left), b, false);
    }
}

// ---------------------------------------------------------------------------
// Between blocks.

// True when the vCPU stays halted.
static bool cpu_handle_halt(CPUState *cpu)
{
    if (!cpu->halted) {
        return false;
    }
    if ((interrupt_request_of(cpu) & CPU_INTERRUPT_POLL) && replay_interrupt()) {
        zyva_mutex_lock_iothread();
        apic_poll_irq(cpu);
        clear_interrupt_request(cpu, CPU_INTERRUPT_POLL);
        zyva_mutex_unlock_iothread();
    }
    if (!cpu_has_work(cpu)) {
        return true;
    }
    // Others read it without the big lock (the monitor, idle tests).
    std::atomic_ref(cpu->halted).store(0, std::memory_order_relaxed);
    return false;
}

static void cpu_handle_debug_exception(CPUState *cpu)
{
    // This stop answers a debug interrupt still pending too: a single step
    // that ends on a watchpoint's instruction raises both, and the stale
    // one would stop the next step before it ran anything.
    cpu_reset_interrupt(cpu, CPU_INTERRUPT_DEBUG);
    if (cpu->watchpoint_hit == nullptr) {
        for (CPUWatchpoint *wp = cpu->watchpoints.first; wp; wp = wp->entry.next) {
            wp->flags &= ~BP_HIT;
        }
    }
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc->debug_excp_handler) {
        cc->debug_excp_handler(cpu);
    }
}

// True when cpu_exec must return *ret.
static bool cpu_handle_exception(CPUState *cpu, int *ret)
{
    if (cpu->exception_index < 0) {
        if (replay_has_exception() && cpu_icount_left(cpu) == 0) {
            // Let the logged exception happen: one instruction, uncounted.
            cpu_exec_nocache(cpu, 1, tb_find(cpu, nullptr, 0, curr_cflags()), true);
        }
        if (cpu->exception_index < 0) {
            return false;
        }
    }
    if (cpu->exception_index >= EXCP_INTERRUPT) {
        *ret = cpu->exception_index;
        if (*ret == EXCP_DEBUG) {
            cpu_handle_debug_exception(cpu);
        }
        cpu->exception_index = -1;
        return true;
    }
    if (replay_exception()) {
        CPUClass *cc = CPU_GET_CLASS(cpu);
        zyva_mutex_lock_iothread();
        if (cc->do_interrupt) {
            cc->do_interrupt(cpu);
        }
        zyva_mutex_unlock_iothread();
        cpu->exception_index = -1;
        return false;
    }
    if (!replay_has_interrupt()) {
        // Give the main loop a chance to run first.
        *ret = EXCP_INTERRUPT;
        return true;
    }
    return false;
}

// True when cpu_exec must leave for exception_index.
static bool cpu_handle_interrupt(CPUState *cpu, TranslationBlock **last_tb)
{
    // Clear the exit mark before reading the requests (a full barrier): a
    // request made after this point is seen by the next block prologue.
    std::atomic_ref<uint16_t>(cpu->icount_decr.u16.high).exchange(0);

    if (interrupt_request_of(cpu) != 0) {
        zyva_mutex_lock_iothread();
        uint32_t req = interrupt_request_of(cpu);
        if (cpu->singlestep_enabled & SSTEP_NOIRQ) {
            req &= ~CPU_INTERRUPT_SSTEP_MASK;
        }
        if (req & CPU_INTERRUPT_DEBUG) {
            clear_interrupt_request(cpu, CPU_INTERRUPT_DEBUG);
            cpu->exception_index = EXCP_DEBUG;
            zyva_mutex_unlock_iothread();
            return true;
        }
        if (replay_mode.load(std::memory_order_relaxed) == REPLAY_MODE_PLAY &&
            !replay_has_interrupt()) {
            // The log has no interrupt here: only the exit request counts.
        } else if (req & CPU_INTERRUPT_HALT) {
            replay_interrupt();
            clear_interrupt_request(cpu, CPU_INTERRUPT_HALT);
            std::atomic_ref(cpu->halted).store(1, std::memory_order_relaxed);
            cpu->exception_index = EXCP_HLT;
            zyva_mutex_unlock_iothread();
            return true;
        } else if (req & CPU_INTERRUPT_INIT) {
            replay_interrupt();
            CPUClass *cc = CPU_GET_CLASS(cpu);
            if (cc->cpu_exec_init) {
                cc->cpu_exec_init(cpu);
            } else {
                clear_interrupt_request(cpu, CPU_INTERRUPT_INIT);
                std::atomic_ref(cpu->halted).store(1, std::memory_order_relaxed);
            }
            // The whole state changed: the loop starts over from it, and
            // a vCPU that waits now leaves as halted.
            cpu->exception_index = cpu->halted ? EXCP_HALTED : EXCP_INTERRUPT;
            zyva_mutex_unlock_iothread();
            return true;
        } else {
            CPUClass *cc = CPU_GET_CLASS(cpu);
            if (cc->cpu_exec_interrupt && cc->cpu_exec_interrupt(cpu, int(req))) {
                replay_interrupt();
                cpu->exception_index = -1;
                // The guest control flow changed: chain nothing to it.
                *last_tb = nullptr;
            }
            req = interrupt_request_of(cpu);
        }
        if (req & CPU_INTERRUPT_EXITTB) {
            clear_interrupt_request(cpu, CPU_INTERRUPT_EXITTB);
            *last_tb = nullptr;
        }
        zyva_mutex_unlock_iothread();
    }

    if (cpu->exit_request.load(std::memory_order_relaxed) ||
        (use_icount.load(std::memory_order_relaxed) && cpu_icount_left(cpu) == 0)) {
        cpu->exit_request.store(false, std::memory_order_relaxed);
        if (cpu->exception_index == -1) {
            cpu->exception_index = EXCP_INTERRUPT;
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The loop.

int cpu_exec(CPUState *cpu)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    int ret = EXCP_INTERRUPT;
    volatile SyncClocks sc = {};

    current_cpu = cpu;
    if (cpu_handle_halt(cpu)) {
        return EXCP_HALTED;
    }

    rcu_read_lock();
    if (cc->cpu_exec_enter) {
        cc->cpu_exec_enter(cpu);
    }
    init_delay_params(&sc, cpu);

    if (sigsetjmp(cpu->jmp_env, 0) != 0) {
        // Back from cpu_loop_exit.  cpu and cc were not changed since the
        // sigsetjmp, so their values are intact.
        assert(cpu == current_cpu);
        assert(cc == CPU_GET_CLASS(cpu));
        tb_lock_reset();
        if (zyva_mutex_iothread_locked()) {
            zyva_mutex_unlock_iothread();
        }
    }

    // ret is written only right before the loop ends, never before a jump
    // back, so it need not be volatile.
    while (!cpu_handle_exception(cpu, &ret)) {
        TranslationBlock *last_tb = nullptr;
        int tb_exit = 0;
        while (!cpu_handle_interrupt(cpu, &last_tb)) {
            uint32_t cflags = cpu->cflags_next_tb;
            if (cflags == CF_NEXT_NONE) {
                cflags = curr_cflags();
            } else {
                // For this one block only.
                cpu->cflags_next_tb = CF_NEXT_NONE;
            }
            TranslationBlock *tb = tb_find(cpu, last_tb, tb_exit, cflags);
            cpu_loop_exec_tb(cpu, tb, &last_tb, &tb_exit);
            align_clocks(&sc, cpu);
        }
    }

    if (cc->cpu_exec_exit) {
        cc->cpu_exec_exit(cpu);
    }
    rcu_read_unlock();
    return ret;
}

void cpu_exec_step_atomic(CPUState *cpu)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    // One instruction, not parallel; the key mask is the same.
    const uint32_t cflags = 1;

    // The section starts before the block is looked up: outside it a flush
    // of another vCPU could discard the block between lookup and run.
    // Plain loads and stores are atomic while no other vCPU runs.
    start_exclusive();
    parallel_cpus.store(false);

    if (sigsetjmp(cpu->jmp_env, 0) == 0) {
        uint32_t pc, cs_base, flags;
        TranslationBlock *tb = tb_lookup_cpu_state(cpu, &pc, &cs_base, &flags, cflags);
        if (tb == nullptr) {
            tb_lock();
            tb = tb_htable_lookup(cpu, pc, cs_base, flags, cflags);
            if (tb == nullptr) {
                tb = tb_gen_code(cpu, pc, cs_base, flags, cflags);
            }
            tb_unlock();
        }
        if (cc->cpu_exec_enter) {
            cc->cpu_exec_enter(cpu);
        }
        cpu_tb_exec(cpu, tb);
        if (cc->cpu_exec_exit) {
            cc->cpu_exec_exit(cpu);
        }
    } else {
        // Also when the block, its translation or the lookup left by a jump.
        tb_lock_reset();
        if (zyva_mutex_iothread_locked()) {
            zyva_mutex_unlock_iothread();
        }
    }
    parallel_cpus.store(true);
    end_exclusive();
}
