// Guest time: the virtual CPU clock, instruction counting with its budget,
// adaptive shift and warp, the test protocol's clock, vCPU throttling and
// the "timer" saved state.
//
// Readers of guest time take the sequence counter of guest_clock_state
// without a lock and retry when a writer interfered; every writer holds the
// big lock.  zyva_icount itself is advanced only by the vCPU thread that
// ran the instructions, so a plain atomic store is enough.
#include "util/osdep.h"

#include "sysemu/cpu-timers.h"

#include <time.h>

#include <algorithm>
#include <x86intrin.h>

#include "block/aio.h"
#include "exec/cpu-exec.h"
#include "hw/core/cpu.h"
#include "migration/vmstate.h"
#include "sysemu/cpus.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "sysemu/ztest.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"

GuestClockState guest_clock_state = {.vm_clock_warp_start = -1};
std::atomic<int> use_icount{0};
std::atomic<int> icount_shift{0};
bool icount_sleep = true;
bool icount_align = false;

ZyvaOptsList zyva_icount_opts = {
    .name = "icount",
    .implied_opt_name = "shift",
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "shift", .type = ZYVA_OPT_STRING},
        {.name = "align", .type = ZYVA_OPT_BOOL},
        {.name = "sleep", .type = ZYVA_OPT_BOOL},
        {.name = "rr", .type = ZYVA_OPT_STRING},
        {.name = "rrfile", .type = ZYVA_OPT_STRING},
        {.name = "rrsnapshot", .type = ZYVA_OPT_STRING},
        {},
    },
};

namespace {

// The adaptive shift compares guest and host time every 1 s of host time
// and every 0.1 s of guest time.
constexpr int64_t ICOUNT_RT_PERIOD_MS = 1000;
constexpr int64_t ICOUNT_VM_PERIOD_NS = 100000000;
constexpr int ICOUNT_MAX_SHIFT = 10;
// The largest budget in ns when no timer is nearer.
constexpr int64_t ICOUNT_MAX_DEADLINE = 0x7fffffff;
constexpr int64_t CPU_THROTTLE_TIMESLICE_NS = 10000000;

int64_t icount_last_delta;
bool icount_sleep_warned;
std::atomic<int> throttle_percentage{0};
Timer *throttle_timer;

GuestClockState &gs = guest_clock_state;

int64_t host_clock_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The host clock's reading inside the guest clock's sequence lock.  The
// time stamp counter behind it is read out of order with the memory
// accesses around it, so a reader could take its reading after a writer's
// yet see the old sequence count, and a clock stopped at the writer's
// reading would then run back.  The writer's reading follows its odd count
// (a full fence); a reader's precedes its second look at the count.
int64_t host_clock_ns_for_writer()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    _mm_lfence();
    return host_clock_ns();
}

int64_t host_clock_ns_for_reader()
{
    int64_t now = host_clock_ns();
    _mm_lfence();
    return now;
}

int64_t host_ticks()
{
    return int64_t(__rdtsc());
}

int64_t icount_executed(CPUState *cpu)
{
    return cpu->icount_budget - (cpu->icount_decr.u16.low + cpu->icount_extra);
}

int64_t icount_get_raw_locked()
{
    CPUState *cpu = current_cpu;
    if (cpu && cpu->running.load()) {
        if (!cpu->can_do_io) {
            error_report("Bad icount read");
            exit(1);
        }
        // Take into account what has run so far.
        icount_update(cpu);
    }
    return gs.zyva_icount.load(std::memory_order_relaxed);
}

int64_t icount_get_locked()
{
    int64_t icount = icount_get_raw_locked();
    return std::atomic_ref(gs.zyva_icount_bias).load(std::memory_order_relaxed) +
           icount_to_ns(icount);
}

// Readers of the seqlock load while a writer may store: both go through
// relaxed atomics, and the sequence decides which value counts.
int64_t clock_get_locked()
{
    int64_t time = std::atomic_ref(gs.cpu_clock_offset).load(std::memory_order_relaxed);
    if (std::atomic_ref(gs.ticks_enabled).load(std::memory_order_relaxed)) {
        time += host_clock_ns_for_reader();
    }
    return time;
}

void icount_adjust()
{
    if (!runstate_is_running()) {
        return;
    }
    seqlock_write_begin(&gs.clock_seqlock);
    int64_t cur_time = clock_get_locked();
    // The shift decides guest time: under record/replay it must follow
    // the recorded host time, as the warp does.
    if (replay_mode.load() == REPLAY_MODE_RECORD) {
        cur_time = replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, cur_time);
    } else if (replay_mode.load() == REPLAY_MODE_PLAY) {
        cur_time = replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT);
    }
    int64_t cur_icount = icount_get_locked();
    // A replayed reading is the log's, anywhere in 64 bits: the distance
    // and its doubling are worked in 128 so that none of it overflows.
    const __int128 delta = __int128(cur_icount) - cur_time;
    const __int128 last_delta = icount_last_delta;
    int shift = icount_shift.load();
    if (delta > 0 && last_delta + ICOUNT_VM_PERIOD_NS < 2 * delta && shift > 0) {
        // The guest runs ahead of the host: slow guest time down.
        shift--;
    }
    if (delta < 0 && last_delta - ICOUNT_VM_PERIOD_NS > 2 * delta && shift < ICOUNT_MAX_SHIFT) {
        // The guest falls behind: speed guest time up.
        shift++;
    }
    icount_shift.store(shift);
    icount_last_delta = int64_t(std::clamp<__int128>(delta, INT64_MIN, INT64_MAX));
    // Guest time stays continuous across the change of shift.
    std::atomic_ref(gs.zyva_icount_bias)
        .store(cur_icount - (gs.zyva_icount.load() << shift), std::memory_order_relaxed);
    seqlock_write_end(&gs.clock_seqlock);
}

void icount_adjust_rt(void *opaque)
{
    timer_mod(gs.icount_rt_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL_RT) + ICOUNT_RT_PERIOD_MS);
    icount_adjust();
}

void icount_adjust_vm(void *opaque)
{
    timer_mod(gs.icount_vm_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + ICOUNT_VM_PERIOD_NS);
    icount_adjust();
}

int64_t icount_round(int64_t count)
{
    int shift = icount_shift.load();
    return (count + (int64_t(1) << shift) - 1) >> shift;
}

void icount_warp_rt()
{
    // Read vm_clock_warp_start consistently; a writer may be in progress.
    int64_t warp_start;
    uint32_t seq;
    do {
        seq = seqlock_read_begin(&gs.clock_seqlock);
        warp_start = std::atomic_ref(gs.vm_clock_warp_start).load(std::memory_order_relaxed);
    } while (seqlock_read_retry(&gs.clock_seqlock, seq));
    if (warp_start == -1) {
        return;
    }

    seqlock_write_begin(&gs.clock_seqlock);
    if (runstate_is_running()) {
        int64_t clock = clock_get_locked();
        if (replay_mode.load() == REPLAY_MODE_RECORD) {
            clock = replay_save_clock(REPLAY_CLOCK_VIRTUAL_RT, clock);
        } else if (replay_mode.load() == REPLAY_MODE_PLAY) {
            clock = replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT);
        }
        int64_t warp_delta = clock - gs.vm_clock_warp_start;
        if (use_icount.load() == 2) {
            // Never let the instruction time pass the host time.
            int64_t cur_icount = icount_get_locked();
            int64_t delta = clock - cur_icount;
            warp_delta = std::min(warp_delta, delta);
        }
        std::atomic_ref(gs.zyva_icount_bias).fetch_add(warp_delta, std::memory_order_relaxed);
    }
    std::atomic_ref(gs.vm_clock_warp_start).store(-1, std::memory_order_relaxed);
    seqlock_write_end(&gs.clock_seqlock);

    if (zyva_clock_expired(ZYVA_CLOCK_VIRTUAL)) {
        zyva_clock_notify(ZYVA_CLOCK_VIRTUAL);
    }
}

void icount_timer_cb(void *opaque)
{
    icount_warp_rt();
}

// Cleared before the vCPU looks at the deadline again, so that a change
// after this point queues a new wake-up.
void icount_wakeup(CPUState *cpu, RunOnCpuData data)
{
    std::atomic_ref(cpu->icount_wakeup_queued).store(false);
}

// ---- Throttling ----

void cpu_throttle_thread(CPUState *cpu, RunOnCpuData opaque)
{
    int pct_int = throttle_percentage.load();
    if (pct_int) {
        double pct = double(pct_int) / 100;
        double throttle_ratio = pct / (1 - pct);
        // Truncated to a 32-bit integer, then to whole microseconds.
        int64_t sleeptime_ns = int32_t(throttle_ratio * CPU_THROTTLE_TIMESLICE_NS);
        zyva_mutex_unlock_iothread();
        g_usleep(gulong(sleeptime_ns / 1000));
        zyva_mutex_lock_iothread();
    }
    std::atomic_ref(cpu->throttle_thread_scheduled).store(false);
}

void cpu_throttle_timer_tick(void *opaque)
{
    // Stopping the throttle also stops the timer.
    int pct_int = throttle_percentage.load();
    if (!pct_int) {
        return;
    }
    CPUState *cpu;
    CPU_FOREACH (cpu) {
        if (!std::atomic_ref(cpu->throttle_thread_scheduled).exchange(true)) {
            async_run_on_cpu(cpu, cpu_throttle_thread, RunOnCpuData{.host_ptr = nullptr});
        }
    }
    double pct = double(pct_int) / 100;
    timer_mod(throttle_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL_RT) +
                                  int64_t(CPU_THROTTLE_TIMESLICE_NS / (1 - pct)));
}

// ---- Saved state ----

bool icount_state_needed(void *opaque)
{
    return use_icount.load() != 0;
}

bool warp_timer_state_needed(void *opaque)
{
    return static_cast<GuestClockState *>(opaque)->icount_warp_timer != nullptr;
}

bool adjust_timers_state_needed(void *opaque)
{
    return static_cast<GuestClockState *>(opaque)->icount_rt_timer != nullptr;
}

const VMStateField vmstate_icount_warp_timer_fields[] = {
    VMSTATE_INT64(vm_clock_warp_start, GuestClockState),
    VMSTATE_TIMER_PTR(icount_warp_timer, GuestClockState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_icount_warp_timer = {
    .name = "timer/icount/warp_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = warp_timer_state_needed,
    .fields = vmstate_icount_warp_timer_fields,
};

const VMStateField vmstate_icount_adjust_timers_fields[] = {
    VMSTATE_TIMER_PTR(icount_rt_timer, GuestClockState),
    VMSTATE_TIMER_PTR(icount_vm_timer, GuestClockState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_icount_adjust_timers = {
    .name = "timer/icount/timers",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = adjust_timers_state_needed,
    .fields = vmstate_icount_adjust_timers_fields,
};

const VMStateDescription *const vmstate_icount_subsections[] = {
    &vmstate_icount_warp_timer,
    &vmstate_icount_adjust_timers,
    nullptr,
};

const VMStateField vmstate_icount_fields[] = {
    VMSTATE_INT64(zyva_icount_bias, GuestClockState),
    VMSTATE_INT64(zyva_icount, GuestClockState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_icount = {
    .name = "timer/icount",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = icount_state_needed,
    .fields = vmstate_icount_fields,
    .subsections = vmstate_icount_subsections,
};

const VMStateField vmstate_timers_fields[] = {
    VMSTATE_INT64(cpu_ticks_offset, GuestClockState),
    VMSTATE_INT64(dummy, GuestClockState),
    VMSTATE_INT64_V(cpu_clock_offset, GuestClockState, 2),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const vmstate_timers_subsections[] = {
    &vmstate_icount,
    nullptr,
};

} // namespace

const VMStateDescription vmstate_timers = {
    .name = "timer",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = vmstate_timers_fields,
    .subsections = vmstate_timers_subsections,
};

// ---- Options ----

void configure_icount(ZyvaOpts *opts, Error **errp)
{
    const char *option = zyva_opt_get(opts, "shift");
    if (!option) {
        if (zyva_opt_get(opts, "align")) {
            error_set_generic(errp, "Please specify shift option when using align");
        }
        return;
    }

    icount_sleep = zyva_opt_get_bool(opts, "sleep", true);
    if (icount_sleep && !gs.icount_warp_timer) {
        gs.icount_warp_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL_RT, icount_timer_cb, nullptr);
    }

    icount_align = zyva_opt_get_bool(opts, "align", false);
    if (icount_align && !icount_sleep) {
        error_set_generic(errp, "align=on and sleep=off are incompatible");
        return;
    }

    if (strcmp(option, "auto") != 0) {
        // A 32-bit number in 0..62: 2^shift ns per instruction must fit the
        // 64-bit clock arithmetic.
        int32_t shift;
        if (zyva_strtolong(option, nullptr, 0, &shift) != 0 || shift < 0 || shift > 62) {
            error_set_generic(errp, "icount: Invalid shift value");
            return;
        }
        icount_shift.store(shift);
        use_icount.store(1);
        return;
    }
    if (icount_align) {
        error_set_generic(errp, "shift=auto and align=on are incompatible");
        return;
    }
    if (!icount_sleep) {
        error_set_generic(errp, "shift=auto and sleep=off are incompatible");
        return;
    }

    use_icount.store(2);
    // A guess at 125 MIPS; the adaptive timers correct it.
    icount_shift.store(3);
    gs.vm_clock_warp_start = -1;
    gs.icount_rt_timer = timer_new_ms(ZYVA_CLOCK_VIRTUAL_RT, icount_adjust_rt, nullptr);
    timer_mod(gs.icount_rt_timer, zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL_RT) + ICOUNT_RT_PERIOD_MS);
    gs.icount_vm_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, icount_adjust_vm, nullptr);
    timer_mod(gs.icount_vm_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + ICOUNT_VM_PERIOD_NS);
}

void cpu_ticks_init()
{
    seqlock_init(&gs.clock_seqlock);
    vmstate_register_with_alias_id(nullptr, 0, &vmstate_timers, &gs, -1, 0, nullptr);
    throttle_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL_RT, cpu_throttle_timer_tick, nullptr);
}

// ---- Clocks ----

void cpu_enable_ticks()
{
    seqlock_write_begin(&gs.clock_seqlock);
    if (!gs.ticks_enabled) {
        gs.cpu_ticks_offset -= host_ticks();
        std::atomic_ref(gs.cpu_clock_offset)
            .store(gs.cpu_clock_offset - host_clock_ns_for_writer(), std::memory_order_relaxed);
        std::atomic_ref(gs.ticks_enabled).store(1, std::memory_order_relaxed);
    }
    seqlock_write_end(&gs.clock_seqlock);
}

void cpu_disable_ticks()
{
    seqlock_write_begin(&gs.clock_seqlock);
    if (gs.ticks_enabled) {
        gs.cpu_ticks_offset += host_ticks();
        std::atomic_ref(gs.cpu_clock_offset)
            .store(gs.cpu_clock_offset + host_clock_ns_for_writer(), std::memory_order_relaxed);
        std::atomic_ref(gs.ticks_enabled).store(0, std::memory_order_relaxed);
    }
    seqlock_write_end(&gs.clock_seqlock);
}

int64_t cpu_get_clock()
{
    int64_t ti;
    uint32_t seq;
    do {
        seq = seqlock_read_begin(&gs.clock_seqlock);
        ti = clock_get_locked();
    } while (seqlock_read_retry(&gs.clock_seqlock, seq));
    return ti;
}

int64_t icount_get()
{
    int64_t icount;
    uint32_t seq;
    do {
        seq = seqlock_read_begin(&gs.clock_seqlock);
        icount = icount_get_locked();
    } while (seqlock_read_retry(&gs.clock_seqlock, seq));
    return icount;
}

int64_t icount_get_raw()
{
    return icount_get_raw_locked();
}

int64_t icount_to_ns(int64_t icount)
{
    return icount << icount_shift.load(std::memory_order_relaxed);
}

// ---- The vCPU's budget ----

void icount_update(CPUState *cpu)
{
    int64_t executed = icount_executed(cpu);
    cpu->icount_budget -= executed;
    // Single writer: the vCPU thread that ran the instructions.
    gs.zyva_icount.store(gs.zyva_icount.load(std::memory_order_relaxed) + executed,
                         std::memory_order_relaxed);
}

void prepare_icount_for_run(CPUState *cpu)
{
    if (!use_icount.load()) {
        return;
    }
    // What the last run left must have been accounted.
    g_assert(cpu->icount_decr.u16.low == 0);
    g_assert(cpu->icount_extra == 0);

    int64_t limit;
    if (replay_mode.load() == REPLAY_MODE_PLAY) {
        limit = replay_get_instructions();
    } else {
        int64_t deadline = zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL);
        // No timer (negative) or one too far away.
        if (deadline < 0 || deadline > ICOUNT_MAX_DEADLINE) {
            deadline = ICOUNT_MAX_DEADLINE;
        }
        limit = icount_round(deadline);
    }
    cpu->icount_budget = limit;
    int64_t decr = std::min<int64_t>(limit, 0xffff);
    cpu->icount_decr.u16.low = uint16_t(decr);
    cpu->icount_extra = limit - decr;

    replay_mutex_lock();
}

void process_icount_data(CPUState *cpu)
{
    if (!use_icount.load()) {
        return;
    }
    icount_update(cpu);
    // Whatever is left of the budget is handed out again next time.
    cpu->icount_decr.u16.low = 0;
    cpu->icount_extra = 0;
    cpu->icount_budget = 0;
    replay_account_executed_instructions();
    replay_mutex_unlock();
}

void handle_icount_deadline()
{
    g_assert(zyva_in_vcpu_thread());
    if (!use_icount.load()) {
        return;
    }
    if (zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL) == 0) {
        if (replay_mode.load() == REPLAY_MODE_PLAY) {
            // The timers run where the log has their checkpoint, and the
            // loops are woken only then: until that point a wake-up found
            // nothing to run, and this vCPU's own one, a kick, sent it
            // round again at once instead of waiting for the log to move.
            const uint64_t position = replay_log_position();
            zyva_clock_run_timers(ZYVA_CLOCK_VIRTUAL);
            if (replay_log_position() != position) {
                zyva_clock_notify_expired(ZYVA_CLOCK_VIRTUAL);
            }
            return;
        }
        // Wake the event loops with a timer due (the clock does not count
        // for their waits), then run what fell due here.  Waking every loop
        // for each due timer cost a write and a wake-up for nothing, and
        // the main loop's wake-ups were turns with the replay lock and, when
        // recording, events of the log.
        zyva_clock_notify_expired(ZYVA_CLOCK_VIRTUAL);
        zyva_clock_run_timers(ZYVA_CLOCK_VIRTUAL);
    } else if (replay_mode.load() == REPLAY_MODE_PLAY) {
        // The recording ran virtual timers here that this run lacks (one
        // armed by a live request, such as a monitor's key release): the
        // log's checkpoint is taken all the same, or replay would stall.
        replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
    }
}

// ---- Warp ----

void start_warp_timer()
{
    if (!use_icount.load()) {
        return;
    }
    // Nothing to do if the machine is stopped, the vCPUs run or the
    // harness owns the clock.
    if (!runstate_is_running() || ztest_enabled()) {
        return;
    }
    // Whether the vCPUs are idle also depends on other threads: a wake-up
    // the main loop queued for the vCPU thread may still wait for it.  The
    // recorder logs the warp's start only where it found them idle, and the
    // player starts a warp exactly where the log has one, whatever its own
    // threads are doing at that instruction: a player that judged idleness
    // itself could skip a warp of the recording, leave its clock reading
    // and warp timer out, and then wait for ever at the log's next timer
    // checkpoint of the virtual real-time clock.
    if (replay_mode.load() != REPLAY_MODE_PLAY && !all_cpu_threads_idle()) {
        return;
    }
    if (!replay_checkpoint(CHECKPOINT_CLOCK_WARP_START)) {
        return;
    }

    int64_t clock = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL_RT);
    int64_t deadline = zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL);
    if (deadline < 0) {
        if (!icount_sleep && !icount_sleep_warned) {
            icount_sleep_warned = true;
            warn_report("icount sleep disabled and no active timers");
        }
        return;
    }
    if (deadline == 0) {
        zyva_clock_notify(ZYVA_CLOCK_VIRTUAL);
        return;
    }
    if (!icount_sleep) {
        // Jump to the next deadline at once: the guest sees no idle time.
        seqlock_write_begin(&gs.clock_seqlock);
        std::atomic_ref(gs.zyva_icount_bias).fetch_add(deadline, std::memory_order_relaxed);
        seqlock_write_end(&gs.clock_seqlock);
        zyva_clock_notify(ZYVA_CLOCK_VIRTUAL);
        return;
    }
    // Let guest time follow host time until the deadline; the warp timer
    // adds the host time that passed meanwhile.
    seqlock_write_begin(&gs.clock_seqlock);
    if (gs.vm_clock_warp_start == -1 || gs.vm_clock_warp_start > clock) {
        std::atomic_ref(gs.vm_clock_warp_start).store(clock, std::memory_order_relaxed);
    }
    seqlock_write_end(&gs.clock_seqlock);
    timer_mod_anticipate(gs.icount_warp_timer, clock + deadline);
}

void account_warp_timer()
{
    if (!use_icount.load() || !icount_sleep) {
        return;
    }
    if (!runstate_is_running()) {
        return;
    }
    if (!replay_checkpoint(CHECKPOINT_CLOCK_WARP_ACCOUNT)) {
        return;
    }
    timer_del(gs.icount_warp_timer);
    icount_warp_rt();
}

void zyva_timer_notify_cb(void *opaque, ClockType type)
{
    if (!use_icount.load() || type != ZYVA_CLOCK_VIRTUAL) {
        zyva_notify_event();
        return;
    }
    if (zyva_in_vcpu_thread()) {
        // A vCPU thread changed a timer: its budget must end at the new
        // deadline.
        zyva_cpu_kick(current_cpu);
        return;
    }
    CPUState *cpu = first_cpu.load();
    // An idle vCPU thread wakes up and recomputes its budget; one queued
    // wake-up serves any number of changes (a long clock step re-arms
    // timers without end while the vCPU cannot run).
    if (cpu && !std::atomic_ref(cpu->icount_wakeup_queued).exchange(true)) {
        async_run_on_cpu(cpu, icount_wakeup, RunOnCpuData{.host_ptr = nullptr});
    }
}

void ztest_clock_warp(int64_t dest)
{
    g_assert(ztest_enabled());
    int64_t clock = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    AioContext *aio_context = zyva_get_aio_context();
    while (clock < dest) {
        int64_t deadline = zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL);
        // Unsigned, so that no deadline (-1) never wins.
        int64_t warp = int64_t(std::min(uint64_t(dest - clock), uint64_t(deadline)));
        seqlock_write_begin(&gs.clock_seqlock);
        std::atomic_ref(gs.zyva_icount_bias).fetch_add(warp, std::memory_order_relaxed);
        seqlock_write_end(&gs.clock_seqlock);
        zyva_clock_run_timers(ZYVA_CLOCK_VIRTUAL);
        if (aio_context) {
            timerlist_run_timers(aio_context->tlg.tl[ZYVA_CLOCK_VIRTUAL]);
        }
        clock = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    }
    zyva_clock_notify(ZYVA_CLOCK_VIRTUAL);
}

// ---- Throttling ----

void cpu_throttle_set(int new_throttle_pct)
{
    new_throttle_pct = std::clamp(new_throttle_pct, 1, 99);
    throttle_percentage.store(new_throttle_pct);
    timer_mod(throttle_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL_RT) + CPU_THROTTLE_TIMESLICE_NS);
}

void cpu_throttle_stop()
{
    throttle_percentage.store(0);
}

bool cpu_throttle_active()
{
    return cpu_throttle_get_percentage() != 0;
}

int cpu_throttle_get_percentage()
{
    return throttle_percentage.load();
}

// ---- Monitor ----

void dump_drift_info(void *f, fprintf_function cpu_fprintf)
{
    if (!use_icount.load()) {
        return;
    }
    cpu_fprintf(f, "Host - Guest clock  %lli ms\n",
                (long long)((cpu_get_clock() - icount_get()) / SCALE_MS));
    if (icount_align) {
        cpu_fprintf(f, "Max guest delay     %lli ms\n", (long long)(-max_delay.load() / SCALE_MS));
        cpu_fprintf(f, "Max guest advance   %lli ms\n", (long long)(max_advance.load() / SCALE_MS));
    } else {
        cpu_fprintf(f, "Max guest delay     NA\n");
        cpu_fprintf(f, "Max guest advance   NA\n");
    }
}
