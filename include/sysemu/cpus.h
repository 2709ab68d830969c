// vCPU threads and the machine's run control.
//
// Every vCPU runs on a host thread of its own ("CPU %d/TCG", multi-threaded
// translator), or all of them on one round-robin thread ("ALL CPUs/TCG",
// the default), or on the test accelerator's dummy thread ("CPU %d/DUMMY").
// The threads hold the big lock except while guest code runs and while they
// wait on a condition.  An idle vCPU sleeps on its halt condition; a kick
// (zyva_cpu_kick) broadcasts that condition and asks the vCPU to leave
// generated code (cpu_exit); no host signal is involved.
//
// Lock order: the replay lock before the big lock; the big lock before the
// translation-block lock, the CPU-list lock and a vCPU's work mutex.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "zapi-gen/zapi-types-run-state.h"

struct CPUState;
struct Error;
struct ZyvaOpts;

// ---- The big lock and thread identity (accel/cpus.cc; run control in
// accel/run-control.cc) ----

// Once by main, after zyva_init_cpu_list and before main takes the big lock:
// the conditions of vCPU start and pause, and the main thread's identity.
// The big lock itself is usable from load time on.
void zyva_init_cpu_loop();

// zyva_mutex_lock_iothread, zyva_mutex_unlock_iothread and
// zyva_mutex_iothread_locked are in util/main-loop.h.

// Whether the calling thread is the vCPU's thread.
bool zyva_cpu_is_self(CPUState *cpu);
// Whether the calling thread runs a vCPU (current_cpu is set and its thread
// is the caller).
bool zyva_in_vcpu_thread();

// ---- Thread model ----

// One host thread per vCPU (true) or one round-robin thread for all
// (false).  Fixed before the first vCPU thread starts.
extern bool mttcg_enabled;
// vCPUs may run guest code at the same time, so translated code needs real
// barriers and atomics (CF_PARALLEL).  Set when the first per-vCPU thread
// starts.
extern std::atomic<bool> parallel_cpus;

// Applies the translator's "thread" option ("multi" or "single"; absent, or
// no options: round-robin).  "multi" with instruction counting fails with
// "No MTTCG when icount is enabled"; another value with "Invalid 'thread'
// setting %s".
void zyva_tcg_configure(ZyvaOpts *opts, Error **errp);
// Applies one "thread" value (null: the default); what zyva_tcg_configure
// does with the option's value.
void zyva_tcg_configure_thread(const char *value, Error **errp);

// Starts the vCPU's thread (stopped: it runs once the machine starts) and
// returns once the thread runs.  The caller holds the big lock.
void zyva_init_vcpu(CPUState *cpu);

// ---- One vCPU ----

// Wakes the vCPU's thread and makes it leave generated code.  Any thread.
void zyva_cpu_kick(CPUState *cpu);
// The host-level wake-up of the vCPU's thread: a hook for the hardware
// accelerator; nothing for the translator and the dummy thread, which
// sleep only on their halt condition.
void zyva_cpu_kick_thread(CPUState *cpu);
// The calling vCPU stops itself (on its own thread, big lock held); with
// exit it also leaves the execution loop at its next check.
void zyva_cpu_stop(CPUState *cpu, bool exit);
// Stops the calling thread's vCPU, if it runs one.
void cpu_stop_current();

// Predicates of the vCPU loops; the caller holds the big lock.
bool cpu_is_stopped(CPUState *cpu);
bool cpu_can_run(CPUState *cpu);
bool cpu_thread_is_idle(CPUState *cpu);
bool all_cpu_threads_idle();

// The execution loop bracketed by cpu_exec_start and cpu_exec_end, on the
// vCPU's own thread without the big lock; its exit code.
int tcg_cpu_exec(CPUState *cpu);

// The vCPU thread of an accelerator without guest execution (the test
// accelerator): it sleeps on its halt condition while it has no stop or
// work to handle, until it is unplugged.
void zyva_dummy_start_vcpu(CPUState *cpu);

// ---- Pause, resume, removal ----

// Stops every vCPU and returns when all are stopped; the caller's own vCPU
// stops at once.  Big lock held (released while waiting).
void pause_all_vcpus();
void resume_all_vcpus();
bool all_vcpus_paused();
void cpu_resume(CPUState *cpu);
// Stops and removes the vCPU from its thread and returns when the thread no
// longer uses it.  Big lock held (released while waiting).
void cpu_remove_sync(CPUState *cpu);

// ---- The machine's run state ----

// Stop in the run state: vCPUs paused, vm-change-state handlers told, the
// "STOP" event sent; then block devices drained and flushed (the flush
// result is returned).  On a vCPU thread only a request for the main loop
// is recorded and 0 returned.
int vm_stop(RunState state);
int vm_stop_force_state(RunState state);
int vm_shutdown();
// -1 when the machine already runs (with a pending stop request: "STOP" and
// "RESUME" are sent); else it becomes running, "RESUME" is sent and 0
// returned, with the vCPUs still paused.
int vm_prepare_start();
void vm_start();
int do_vm_stop(RunState state, bool send_stop);

// The fatal report of device models: message, every vCPU's registers,
// abort.
ZYVA_NORETURN void hw_error(const char *fmt, ...) ZYVA_PRINTF(1, 2);

// Register synchronisation with a hardware accelerator; nothing under the
// translator.
void cpu_synchronize_state(CPUState *cpu);
void cpu_synchronize_post_reset(CPUState *cpu);
void cpu_synchronize_post_init(CPUState *cpu);
void cpu_synchronize_pre_loadvm(CPUState *cpu);
void cpu_synchronize_all_states();
void cpu_synchronize_all_post_reset();
void cpu_synchronize_all_post_init();
void cpu_synchronize_all_pre_loadvm();
