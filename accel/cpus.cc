// vCPU threads, the big lock and the kick.
//
// A vCPU runs on one of three kinds of thread: its own translator thread
// ("CPU %d/TCG", multi-threaded mode), the single round-robin translator
// thread shared by every vCPU ("ALL CPUs/TCG", the default), or the dummy
// thread of an accelerator that runs no guest code ("CPU %d/DUMMY").  Each
// holds the big lock except while guest code runs and while it waits.
//
// Wake-up protocol.  An idle thread sleeps on its vCPU's halt_cond with the
// big lock; everything that gives a vCPU something to do (work, a stop, an
// interrupt, a resume) changes the vCPU's state first and then kicks it:
// zyva_cpu_kick broadcasts halt_cond and, for the translator, calls
// cpu_exit, whose exit marker ends the running chain of blocks at the next
// block start.  A sleeper re-tests its predicate under the big lock after
// every wake-up, and a kick that comes while the thread is awake is caught
// by that test or by exit_request, so no host signal is needed.  Kickers
// need not hold the big lock: each kick counts itself and broadcasts under
// a leaf lock of its own, and a sleeper reads the count before its test and
// goes to sleep only if the count is unchanged under that lock, so a kick
// between the test and the wait is not lost (halt_wait).
//
// Removal of a vCPU: the per-vCPU and dummy threads leave their loop once
// the vCPU is unplugged and cannot run, so cpu_remove_sync joins them; the
// round-robin thread serves the other vCPUs on, so it only marks the
// unplugged vCPU not created and signals vcpu_created_cond, on which
// cpu_remove_sync waits.
#include "util/osdep.h"

#include <atomic>

#include "cpus-internal.h"
#include "exec/cpu-exec.h"
#include "exec/memory.h"
#include "hw/core/cpu.h"
#include "monitor/gdbstub.h"
#include "sysemu/sysemu.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/hax.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "sysemu/tcg.h"
#include "tcg/tcg.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/oslib.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/timer.h"

// Usable from load time on: main and tests take it before any set-up.
constinit ZyvaMutex big_lock{PTHREAD_MUTEX_INITIALIZER, true};

bool mttcg_enabled = false;
std::atomic<bool> parallel_cpus{false};

namespace {

thread_local constinit bool iothread_locked = false;

constinit ZyvaCond vcpu_created_cond{PTHREAD_COND_INITIALIZER, true};
constinit ZyvaCond vcpu_paused_cond{PTHREAD_COND_INITIALIZER, true};
ZyvaThread io_thread;

// The multi-threaded default of this guest: not converted.
constexpr bool default_mttcg_enabled = false;

// The round-robin thread: the vCPU it runs right now (null between vCPUs),
// its time-slice timer (null while stopped), and the thread and halt
// condition that every vCPU of it shares.  Guarded by the big lock except
// current_rr_cpu.
std::atomic<CPUState *> current_rr_cpu{nullptr};
Timer *tcg_kick_timer;
ZyvaThread *rr_thread;
ZyvaCond *rr_halt_cond;
int32_t rr_thread_id;
bool tcg_region_inited;

// Kicks of any halt condition so far, counted under halt_kick_lock.  One
// count for all of them: a sleeper that sees another vCPU's kick only
// tests its predicate once more.  The lock is a leaf, taken last, so a
// kicker may hold any other.
constinit ZyvaMutex halt_kick_lock{PTHREAD_MUTEX_INITIALIZER, true};
std::atomic<uint64_t> halt_kicks{0};

// 100 ms of virtual time.
constexpr int64_t TCG_KICK_PERIOD = 100000000;

bool cpu_has_queued_work(CPUState *cpu)
{
    return cpu->queued_work_first.load(std::memory_order_acquire) != nullptr;
}

void vcpu_thread_enter(CPUState *cpu)
{
    zyva_thread_get_self(cpu->thread);
    cpu->thread_id = zyva_get_thread_id();
}

// The first steps of a vCPU's own thread "CPU <index>/<kind>" that needs no
// set-up before the big lock: the vCPU is created, awake and current here.
// The caller signals vcpu_created_cond once its own set-up is done.
void vcpu_thread_begin(CPUState *cpu, const char *kind)
{
    char name[16];
    snprintf(name, sizeof(name), "CPU %d/%s", cpu->cpu_index, kind);
    zyva_set_host_thread_name(pthread_self(), name);
    rcu_register_thread();

    zyva_mutex_lock_iothread();
    vcpu_thread_enter(cpu);
    cpu->created.store(true, std::memory_order_release);
    cpu->halted = 0;
    current_cpu = cpu;
}

// The last steps of a vCPU's own thread: the vCPU is no longer created,
// which its remover waits for, and the big lock is released.
void vcpu_thread_leave(CPUState *cpu)
{
    current_cpu = nullptr;
    cpu->created.store(false, std::memory_order_release);
    zyva_cond_signal(&vcpu_created_cond);
    zyva_mutex_unlock_iothread();
    rcu_unregister_thread();
}

// ---- The round-robin kick timer ----

int64_t tcg_next_kick()
{
    return zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + TCG_KICK_PERIOD;
}

// Ends the time slice of the vCPU the round-robin thread runs.  Read twice:
// a vCPU published meanwhile is kicked too (a spurious kick only ends a
// slice early).
void kick_rr_cpu()
{
    CPUState *cpu;
    do {
        cpu = current_rr_cpu.load(std::memory_order_acquire);
        if (cpu) {
            cpu_exit(cpu);
        }
    } while (cpu != current_rr_cpu.load(std::memory_order_acquire));
}

void kick_tcg_thread(void *opaque)
{
    timer_mod(tcg_kick_timer, tcg_next_kick());
    kick_rr_cpu();
}

bool more_than_one_cpu()
{
    CPUState *first = first_cpu.load(std::memory_order_acquire);
    return first && CPU_NEXT(first);
}

void start_tcg_kick_timer()
{
    g_assert(!mttcg_enabled);
    if (!tcg_kick_timer && more_than_one_cpu()) {
        tcg_kick_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, kick_tcg_thread, nullptr);
        timer_mod(tcg_kick_timer, tcg_next_kick());
    }
}

void stop_tcg_kick_timer()
{
    g_assert(!mttcg_enabled);
    if (tcg_kick_timer) {
        timer_del(tcg_kick_timer);
        timer_free(tcg_kick_timer);
        tcg_kick_timer = nullptr;
    }
}

// ---- Waiting for work ----

// Read under the big lock before testing whether to sleep.  Acquire: a
// kick that is counted here had changed the state before, and the test
// sees that.
uint64_t halt_kicks_before_test()
{
    return halt_kicks.load(std::memory_order_acquire);
}

// Sleeps on cond, with the big lock held on entry and on return, unless
// some kick came after `seen` was read.
void halt_wait(ZyvaCond *cond, uint64_t seen)
{
    zyva_mutex_unlock(&big_lock);
    zyva_mutex_lock(&halt_kick_lock);
    if (halt_kicks.load(std::memory_order_relaxed) == seen) {
        zyva_cond_wait(cond, &halt_kick_lock);
    }
    zyva_mutex_unlock(&halt_kick_lock);
    zyva_mutex_lock(&big_lock);
}

void wait_io_event_common(CPUState *cpu)
{
    if (cpu->stop) {
        zyva_cpu_stop(cpu, false);
    }
    process_queued_cpu_work(cpu);
}

void rr_wait_io_event(CPUState *cpu)
{
    for (;;) {
        uint64_t seen = halt_kicks_before_test();
        if (!all_cpu_threads_idle()) {
            break;
        }
        stop_tcg_kick_timer();
        halt_wait(rr_halt_cond, seen);
    }
    start_tcg_kick_timer();
    if (cpu) {
        wait_io_event_common(cpu);
    }
}

// Play mode, after a pass that ran cpu, with the log position, the
// instruction count and the kick count the pass began with.  The log's
// next event may be one that only another thread takes (a clock reading, a
// checkpoint of the main loop): a pass that ran no instruction and took
// nothing sleeps until the log moves or some other kick comes, rather than
// passing again at once; and a halted vCPU passes once more after a pass
// that did something, so that each wait follows a pass that found nothing
// (replay_vcpu_idle).  A kick since the pass began (a stop, queued work, an
// interrupt, the log's move) brought something that pass may not have
// seen: then the thread does not sleep, and the next pass looks.
void replay_rr_wait_io_event(CPUState *cpu, uint64_t position, int64_t icount, uint64_t kicks)
{
    if (replay_log_position() == position && icount_get_raw() == icount &&
        replay_vcpu_idle(cpu, position)) {
        stop_tcg_kick_timer();
        halt_wait(rr_halt_cond, kicks);
        replay_vcpu_busy();
        start_tcg_kick_timer();
    }
    wait_io_event_common(cpu);
}

void wait_io_event(CPUState *cpu)
{
    for (uint64_t seen = halt_kicks_before_test(); cpu_thread_is_idle(cpu);
         seen = halt_kicks_before_test()) {
        halt_wait(cpu->halt_cond, seen);
    }
    wait_io_event_common(cpu);
}

// Called by a vCPU's thread, with the big lock, just before it lets the
// lock go to run the vCPU.
void enter_unlocked_exec(CPUState *cpu)
{
    cpu->exec_unlocked = true;
}

// Called by a vCPU's thread when it has retaken the big lock after running
// the vCPU.  One that stopped itself inside its block counts as paused only
// from now on (all_vcpus_paused), so a pause waiting for it must hear of it;
// under the big lock, the pause's check and its wait cannot straddle this.
void notify_left_exec(CPUState *cpu)
{
    cpu->exec_unlocked = false;
    if (cpu->stopped) {
        zyva_cond_broadcast(&vcpu_paused_cond);
    }
}

void cpu_handle_guest_debug(CPUState *cpu)
{
    gdb_set_stop_cpu(cpu);
    zyva_system_debug_request();
    cpu->stopped = true;
}

// The first unplugged vCPU that can no longer run is given up by the
// round-robin thread; returns it, or null.  Its remover may free it as soon
// as the big lock is released, so the caller must not keep it selected.
CPUState *reap_unplugged_cpus()
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (cpu->unplug && !cpu_can_run(cpu) && cpu->created.load(std::memory_order_relaxed)) {
            cpu->created.store(false, std::memory_order_release);
            zyva_cond_signal(&vcpu_created_cond);
            return cpu;
        }
    }
    return nullptr;
}

// ---- Thread bodies ----

// c, or the first vCPU after it that the round-robin thread has not given
// up.  The thread keeps no pointer to a vCPU it gave up once it releases
// the big lock: the remover frees the vCPU as soon as it holds the lock.
// A vCPU it still serves cannot go meanwhile, since only this thread lets
// cpu_remove_sync return.
CPUState *rr_live(CPUState *c)
{
    while (c && !c->created.load(std::memory_order_relaxed)) {
        c = CPU_NEXT(c);
    }
    return c;
}

void *zyva_tcg_rr_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);

    zyva_set_host_thread_name(pthread_self(), "ALL CPUs/TCG");
    rcu_register_thread();
    tcg_register_thread();

    zyva_mutex_lock_iothread();
    vcpu_thread_enter(cpu);
    rr_thread_id = cpu->thread_id;
    cpu->created.store(true, std::memory_order_release);
    cpu->can_do_io = 1;
    zyva_cond_signal(&vcpu_created_cond);

    // Until the machine starts, only the vCPUs' work is handled.
    for (;;) {
        uint64_t seen = halt_kicks_before_test();
        CPUState *first = rr_live(first_cpu.load(std::memory_order_acquire));
        if (first && !first->stopped) {
            break;
        }
        halt_wait(rr_halt_cond, seen);
        CPUState *each;
        CPU_FOREACH(each) {
            if (each->created.load(std::memory_order_relaxed)) {
                current_cpu = each;
                wait_io_event_common(each);
            }
        }
        // vCPUs removed before the machine ever ran.
        while (reap_unplugged_cpus()) {
        }
        current_cpu = nullptr;
    }

    start_tcg_kick_timer();
    cpu = rr_live(first_cpu.load(std::memory_order_acquire));
    current_cpu = cpu;
    if (cpu) {
        // The first pass runs no vCPU and goes to the wait, which handles
        // queued work.
        cpu->exit_request.store(true, std::memory_order_relaxed);
    }

    for (;;) {
        zyva_mutex_unlock_iothread();
        replay_mutex_lock();
        zyva_mutex_lock_iothread();
        const bool play = replay_mode.load() == REPLAY_MODE_PLAY;
        const uint64_t pass_kicks = halt_kicks_before_test();
        const uint64_t pass_position = play ? replay_vcpu_pass_begin() : 0;
        const int64_t pass_icount = play ? icount_get_raw() : 0;
        bool pass_ran = false;
        if (!current_cpu) {
            current_cpu = cpu ? cpu : rr_live(first_cpu.load(std::memory_order_acquire));
        }
        // The clock work runs as some vCPU of this thread; with none left
        // there is nothing to account.
        if (current_cpu) {
            account_warp_timer();
            handle_icount_deadline();
        }
        replay_mutex_unlock();

        if (!cpu) {
            cpu = rr_live(first_cpu.load(std::memory_order_acquire));
        }

        while (cpu && !cpu_has_queued_work(cpu) &&
               !cpu->exit_request.load(std::memory_order_relaxed)) {
            current_rr_cpu.exchange(cpu, std::memory_order_acq_rel);
            current_cpu = cpu;
            zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, !(cpu->singlestep_enabled & SSTEP_NOTIMER));

            if (cpu_can_run(cpu)) {
                pass_ran = true;
                enter_unlocked_exec(cpu);
                zyva_mutex_unlock_iothread();
                prepare_icount_for_run(cpu);
                int r = tcg_cpu_exec(cpu);
                process_icount_data(cpu);
                zyva_mutex_lock_iothread();
                notify_left_exec(cpu);

                if (r == EXCP_DEBUG) {
                    cpu_handle_guest_debug(cpu);
                    break;
                }
                if (r == EXCP_ATOMIC) {
                    enter_unlocked_exec(cpu);
                    zyva_mutex_unlock_iothread();
                    cpu_exec_step_atomic(cpu);
                    zyva_mutex_lock_iothread();
                    notify_left_exec(cpu);
                    break;
                }
            } else if (cpu->stop) {
                if (cpu->unplug) {
                    cpu = rr_live(CPU_NEXT(cpu));
                }
                break;
            }
            cpu = rr_live(CPU_NEXT(cpu));
        }

        current_rr_cpu.store(nullptr, std::memory_order_release);
        if (cpu && cpu->exit_request.load(std::memory_order_relaxed)) {
            cpu->exit_request.exchange(false, std::memory_order_acq_rel);
        }

        CPUState *waiter = cpu ? cpu : rr_live(first_cpu.load(std::memory_order_acquire));
        if (play && waiter && !cpu_is_stopped(waiter)) {
            // A pass that did not run the vCPU (a kick, queued work) is
            // followed by one that does.
            if (pass_ran) {
                replay_rr_wait_io_event(waiter, pass_position, pass_icount, pass_kicks);
            } else {
                wait_io_event_common(waiter);
            }
        } else {
            rr_wait_io_event(waiter);
        }
        if (CPUState *gone = reap_unplugged_cpus()) {
            cpu = rr_live(cpu);
            if (current_cpu == gone) {
                current_cpu = cpu;
            }
        }
    }
    return nullptr;
}

void *zyva_tcg_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);

    g_assert(!use_icount.load());

    char name[16];
    snprintf(name, sizeof(name), "CPU %d/TCG", cpu->cpu_index);
    zyva_set_host_thread_name(pthread_self(), name);
    rcu_register_thread();
    tcg_register_thread();

    zyva_mutex_lock_iothread();
    vcpu_thread_enter(cpu);
    cpu->created.store(true, std::memory_order_release);
    cpu->can_do_io = 1;
    current_cpu = cpu;
    zyva_cond_signal(&vcpu_created_cond);

    // The first run returns at once, so that queued work is handled.
    cpu->exit_request.store(true, std::memory_order_relaxed);

    do {
        if (cpu_can_run(cpu)) {
            enter_unlocked_exec(cpu);
            zyva_mutex_unlock_iothread();
            int r = tcg_cpu_exec(cpu);
            zyva_mutex_lock_iothread();
            notify_left_exec(cpu);
            switch (r) {
            case EXCP_DEBUG:
                cpu_handle_guest_debug(cpu);
                break;
            case EXCP_HALTED:
                // Only a halted vCPU leaves the loop with this code.
                g_assert(cpu->halted);
                break;
            case EXCP_ATOMIC:
                enter_unlocked_exec(cpu);
                zyva_mutex_unlock_iothread();
                cpu_exec_step_atomic(cpu);
                zyva_mutex_lock_iothread();
                notify_left_exec(cpu);
                break;
            default:
                break;
            }
        }
        cpu->exit_request.exchange(false, std::memory_order_acq_rel);
        wait_io_event(cpu);
    } while (!cpu->unplug || cpu_can_run(cpu));

    vcpu_thread_leave(cpu);
    return nullptr;
}

void *zyva_dummy_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);

    vcpu_thread_begin(cpu, "DUMMY");
    cpu->can_do_io = 1;
    zyva_cond_signal(&vcpu_created_cond);

    do {
        for (uint64_t seen = halt_kicks_before_test();
             !cpu->unplug && !cpu->stop && !cpu_has_queued_work(cpu);
             seen = halt_kicks_before_test()) {
            halt_wait(cpu->halt_cond, seen);
        }
        wait_io_event_common(cpu);
    } while (!cpu->unplug);

    vcpu_thread_leave(cpu);
    return nullptr;
}

// The HAX thread: the driver runs the vCPU between its exits.
void *zyva_hax_cpu_thread_fn(void *arg)
{
    CPUState *cpu = static_cast<CPUState *>(arg);

    vcpu_thread_begin(cpu, "HAX");
    hax_vcpu_setup(cpu);
    zyva_cond_signal(&vcpu_created_cond);

    do {
        if (cpu_can_run(cpu)) {
            if (hax_run_until_exit(cpu) == EXCP_DEBUG) {
                cpu_handle_guest_debug(cpu);
            }
        }
        wait_io_event(cpu);
    } while (!cpu->unplug || cpu_can_run(cpu));

    vcpu_thread_leave(cpu);
    return nullptr;
}

void start_thread(CPUState *cpu, const char *name, void *(*fn)(void *))
{
    cpu->thread = g_new0(ZyvaThread, 1);
    cpu->halt_cond = g_new0(ZyvaCond, 1);
    zyva_cond_init(cpu->halt_cond);
    zyva_thread_create(cpu->thread, name, fn, cpu, ZYVA_THREAD_JOINABLE);
}

void zyva_tcg_init_vcpu(CPUState *cpu)
{
    if (!tcg_region_inited) {
        // The thread model is known by now.
        tcg_region_inited = true;
        tcg_region_init();
    }

    if (!mttcg_enabled && rr_thread) {
        cpu->thread = rr_thread;
        cpu->halt_cond = rr_halt_cond;
        cpu->thread_id = rr_thread_id;
        cpu->can_do_io = 1;
        cpu->created.store(true, std::memory_order_release);
        return;
    }

    if (mttcg_enabled) {
        parallel_cpus.store(true);
        char name[16];
        snprintf(name, sizeof(name), "CPU %d/TCG", cpu->cpu_index);
        start_thread(cpu, name, zyva_tcg_cpu_thread_fn);
        return;
    }
    // The shared thread and condition are published before the thread
    // runs: a kick may come from the thread's first steps on.
    rr_thread = g_new0(ZyvaThread, 1);
    rr_halt_cond = g_new0(ZyvaCond, 1);
    zyva_cond_init(rr_halt_cond);
    cpu->thread = rr_thread;
    cpu->halt_cond = rr_halt_cond;
    zyva_thread_create(rr_thread, "ALL CPUs/TCG", zyva_tcg_rr_cpu_thread_fn, cpu,
                       ZYVA_THREAD_JOINABLE);
}

} // namespace

// ---- The big lock ----

void zyva_mutex_lock_iothread()
{
    g_assert(!zyva_mutex_iothread_locked());
    zyva_mutex_lock(&big_lock);
    iothread_locked = true;
}

void zyva_mutex_unlock_iothread()
{
    g_assert(zyva_mutex_iothread_locked());
    iothread_locked = false;
    zyva_mutex_unlock(&big_lock);
}

bool zyva_mutex_iothread_locked()
{
    return iothread_locked;
}

void zyva_init_cpu_loop()
{
    // The big lock and the conditions are initialised statically.
    zyva_thread_get_self(&io_thread);
}

bool zyva_cpu_is_self(CPUState *cpu)
{
    return cpu->thread && zyva_thread_is_self(cpu->thread);
}

bool zyva_in_vcpu_thread()
{
    return current_cpu && zyva_cpu_is_self(current_cpu);
}

// ---- Thread model ----

void zyva_tcg_configure_thread(const char *value, Error **errp)
{
    if (!value) {
        mttcg_enabled = default_mttcg_enabled;
        return;
    }
    if (strcmp(value, "multi") == 0) {
        if (use_icount.load()) {
            error_set_generic(errp, "No MTTCG when icount is enabled");
            return;
        }
        warn_report("Guest not yet converted to MTTCG - you may get unexpected results");
        mttcg_enabled = true;
        return;
    }
    if (strcmp(value, "single") == 0) {
        mttcg_enabled = false;
        return;
    }
    error_set_generic(errp, "Invalid 'thread' setting %s", value);
}

void zyva_tcg_configure(ZyvaOpts *opts, Error **errp)
{
    zyva_tcg_configure_thread(opts ? zyva_opt_get(opts, "thread") : nullptr, errp);
}

void zyva_init_vcpu(CPUState *cpu)
{
    g_assert(zyva_mutex_iothread_locked());
    cpu->nr_cores = smp_cores;
    cpu->nr_threads = smp_threads;
    cpu->stopped = true;

    if (!cpu->as) {
        // A CPU model that builds no address spaces of its own sees its
        // memory root.
        cpu->num_ases = 1;
        cpu_address_space_init(cpu, 0, "cpu-memory", cpu->memory);
    }

    if (hax_enabled()) {
        char name[16];
        snprintf(name, sizeof(name), "CPU %d/HAX", cpu->cpu_index);
        start_thread(cpu, name, zyva_hax_cpu_thread_fn);
    } else if (tcg_enabled()) {
        zyva_tcg_init_vcpu(cpu);
    } else {
        zyva_dummy_start_vcpu(cpu);
    }

    while (!cpu->created.load(std::memory_order_acquire)) {
        zyva_cond_wait(&vcpu_created_cond, &big_lock);
    }
}

void zyva_dummy_start_vcpu(CPUState *cpu)
{
    char name[16];
    snprintf(name, sizeof(name), "CPU %d/DUMMY", cpu->cpu_index);
    start_thread(cpu, name, zyva_dummy_cpu_thread_fn);
}

// ---- One vCPU ----

namespace {

// Wakes the sleeper of the vCPU's halt condition; see halt_wait.
void wake_halt_cond(CPUState *cpu)
{
    if (!cpu->halt_cond) {
        return;
    }
    zyva_mutex_lock(&halt_kick_lock);
    halt_kicks.fetch_add(1, std::memory_order_release);
    zyva_cond_broadcast(cpu->halt_cond);
    zyva_mutex_unlock(&halt_kick_lock);
}

} // namespace

void zyva_cpu_kick(CPUState *cpu)
{
    wake_halt_cond(cpu);
    if (tcg_enabled()) {
        cpu_exit(cpu);
        // Nothing unless the round-robin thread runs some vCPU.
        kick_rr_cpu();
        return;
    }
    if (hax_enabled()) {
        // The driver's run call returns at the next exit; the run loop
        // then sees the request.
        cpu->exit_request.store(true);
    }
    zyva_cpu_kick_thread(cpu);
}

void zyva_cpu_kick_thread(CPUState *cpu)
{
    // The translator's and the dummy thread sleep only on their halt
    // condition, which the kick broadcast already.
}

void zyva_cpu_stop(CPUState *cpu, bool exit)
{
    g_assert(zyva_cpu_is_self(cpu));
    cpu->stop = false;
    cpu->stopped = true;
    if (exit) {
        cpu_exit(cpu);
    }
    zyva_cond_broadcast(&vcpu_paused_cond);
}

void cpu_stop_current()
{
    if (current_cpu) {
        // A vCPU stops itself from guest code too, without the big lock.
        BigLockIfNeeded lock;
        zyva_cpu_stop(current_cpu, true);
    }
}

bool cpu_is_stopped(CPUState *cpu)
{
    return cpu->stopped || !runstate_is_running();
}

bool cpu_can_run(CPUState *cpu)
{
    return !cpu->stop && !cpu_is_stopped(cpu);
}

bool cpu_thread_is_idle(CPUState *cpu)
{
    if (cpu->stop || cpu_has_queued_work(cpu)) {
        return false;
    }
    if (cpu_is_stopped(cpu)) {
        return true;
    }
    // Set by the vCPU thread outside the big lock.
    return std::atomic_ref(cpu->halted).load(std::memory_order_relaxed) && !cpu_has_work(cpu);
}

bool all_cpu_threads_idle()
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (!cpu_thread_is_idle(cpu)) {
            return false;
        }
    }
    return true;
}

int tcg_cpu_exec(CPUState *cpu)
{
    cpu_exec_start(cpu);
    int ret = cpu_exec(cpu);
    cpu_exec_end(cpu);
    return ret;
}

// ---- Pause, resume and removal ----

void pause_all_vcpus()
{
    CPUState *cpu;

    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, false);
    CPU_FOREACH(cpu) {
        if (zyva_cpu_is_self(cpu)) {
            zyva_cpu_stop(cpu, true);
        } else {
            cpu->stop = true;
            zyva_cpu_kick(cpu);
        }
    }

    // The vCPUs may need the replay lock to stop.
    replay_mutex_unlock();
    while (!all_vcpus_paused()) {
        zyva_cond_wait(&vcpu_paused_cond, &big_lock);
        CPU_FOREACH(cpu) {
            zyva_cpu_kick(cpu);
        }
    }
    // The replay lock comes before the big lock.
    zyva_mutex_unlock_iothread();
    replay_mutex_lock();
    zyva_mutex_lock_iothread();
}

bool all_vcpus_paused()
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        // A vCPU that stopped itself from a device callback is marked
        // stopped while its thread still finishes the translated block: it
        // is paused only once its thread holds the big lock again, else a
        // reset done now races the end of that block (and is overwritten
        // by it).  A pause made inside the vCPU's own block cannot wait
        // for its end.
        if (!cpu->stopped || (cpu->exec_unlocked && !zyva_cpu_is_self(cpu))) {
            return false;
        }
    }
    return true;
}

void cpu_resume(CPUState *cpu)
{
    cpu->stop = false;
    cpu->stopped = false;
    zyva_cpu_kick(cpu);
}

void resume_all_vcpus()
{
    CPUState *cpu;
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    CPU_FOREACH(cpu) {
        cpu_resume(cpu);
    }
}

void cpu_remove_sync(CPUState *cpu)
{
    cpu->stop = true;
    cpu->unplug = true;
    zyva_cpu_kick(cpu);
    if (tcg_enabled() && !mttcg_enabled) {
        // The shared thread goes on serving the other vCPUs: it gives this
        // one up by clearing created.
        while (cpu->created.load(std::memory_order_acquire)) {
            zyva_cond_wait(&vcpu_created_cond, &big_lock);
        }
        return;
    }
    zyva_mutex_unlock_iothread();
    zyva_thread_join(cpu->thread);
    zyva_mutex_lock_iothread();
    g_free(cpu->thread);
    cpu->thread = nullptr;
    zyva_cond_destroy(cpu->halt_cond);
    g_free(cpu->halt_cond);
    cpu->halt_cond = nullptr;
}
