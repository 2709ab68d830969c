// Guest time: the virtual CPU clock, instruction counting and the warp of
// the virtual clock over idle periods, throttling of the vCPUs, and the
// "timer" saved-state section.
//
// Without instruction counting the virtual clock is host time that stands
// still while the machine is stopped.  With it (-icount), each executed
// guest instruction advances guest time by 2^icount_shift ns.  Readers on
// any thread go through a sequence counter; writers hold the big lock.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/fprintf-fn.h"
#include "util/seqlock.h"
#include "util/timer.h"

struct CPUState;
struct Error;
struct ZyvaOpts;
struct ZyvaOptsList;
struct VMStateDescription;

struct GuestClockState {
    // Added to the host time-stamp counter while ticks run; the frozen
    // count while they do not.
    int64_t cpu_ticks_offset;
    // Guards cpu_clock_offset, zyva_icount_bias and vm_clock_warp_start.
    ZyvaSeqLock clock_seqlock;
    // Added to the host monotonic clock while ticks run; the frozen guest
    // time while they do not.
    int64_t cpu_clock_offset;
    int32_t ticks_enabled;
    // Always 0; kept for the saved-state layout.
    int64_t dummy;
    // Added to the instruction time, in ns.
    int64_t zyva_icount_bias;
    // Guest instructions executed so far; written only by the vCPU thread
    // that ran them.
    std::atomic<int64_t> zyva_icount;
    // Virtual-realtime clock at which a pending warp began; -1: none.
    int64_t vm_clock_warp_start;
    // Adaptive mode only.
    Timer *icount_rt_timer;
    Timer *icount_vm_timer;
    // Only while sleeping is allowed.
    Timer *icount_warp_timer;
};

extern GuestClockState guest_clock_state;

// 0 off, 1 fixed shift, 2 adaptive shift.
extern std::atomic<int> use_icount;
// ns per instruction are 2^icount_shift.
extern std::atomic<int> icount_shift;
extern bool icount_sleep;
// Read by the execution loop's clock alignment.
extern bool icount_align;

// The "icount" option group: shift, align, sleep and the record/replay keys.
extern ZyvaOptsList zyva_icount_opts;

// Reads the "icount" options at start-up; the first error ends it.
void configure_icount(ZyvaOpts *opts, Error **errp);
// Sets up the sequence counter, registers the "timer" saved state and
// creates the throttle timer.  Called once by start-up.
void cpu_ticks_init();
// Start and freeze guest time (machine start and stop).
void cpu_enable_ticks();
void cpu_disable_ticks();

// The virtual clock without instruction counting, in ns.
int64_t cpu_get_clock();
// The virtual clock with instruction counting, in ns.
int64_t icount_get();
// Executed guest instructions.  Read from inside generated code by a vCPU
// that may not do I/O: "Bad icount read", exit status 1.
int64_t icount_get_raw();
int64_t icount_to_ns(int64_t icount);

// Accounts the vCPU's executed instructions.
void icount_update(CPUState *cpu);
// Before and after each run of a vCPU under instruction counting: hand out
// the budget up to the next virtual-clock deadline (taking the replay lock),
// then account it (releasing the lock).
void prepare_icount_for_run(CPUState *cpu);
void process_icount_data(CPUState *cpu);
// Per pass of the round-robin vCPU thread.
void handle_icount_deadline();
void account_warp_timer();
// After each main-loop wait and when a virtual-clock list's first deadline
// moved earlier: lets the virtual clock jump over idle time.
void start_warp_timer();
// Notification hook of the timer lists.
void zyva_timer_notify_cb(void *opaque, ClockType type);

// The "timer" saved-state section, registered by cpu_ticks_init.
extern const VMStateDescription vmstate_timers;

// Advances the virtual clock to dest for the test protocol, running the
// virtual timers that fall due on the way.  Only while ztest_enabled().
void ztest_clock_warp(int64_t dest);

// Migration's vCPU throttling; the percentage is clamped to 1..99.
void cpu_throttle_set(int new_throttle_pct);
void cpu_throttle_stop();
bool cpu_throttle_active();
int cpu_throttle_get_percentage();

// The drift lines of the "jit" information command.
void dump_drift_info(void *f, fprintf_function cpu_fprintf);

// The names the clock code reads them by.
inline int64_t cpu_get_icount()
{
    return icount_get();
}
inline void zyva_start_warp_timer()
{
    start_warp_timer();
}
