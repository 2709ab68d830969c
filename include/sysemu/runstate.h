// The machine's run state, the system requests that the main loop carries
// out, and the notifier lists around them.
//
// The machine is always in one RunState and moves only along a fixed table
// of allowed transitions.  Devices, vCPU threads, the monitor and the user
// interface ask for system-wide actions (shutdown, reset, suspend, wake-up,
// power-down, debug stop, stop in a state) from wherever they run; the
// requests are only recorded here, and the main thread carries them out
// after each main-loop pass in a fixed order (main_loop_should_exit).
//
// Locking: the run state, the handler and notifier lists and the actions
// belong to the big lock.  The pending shutdown and exit status are atomic
// (a signal handler writes them); the stop request has a lock of its own,
// because vm_stop may run on a vCPU thread.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-run-state.h"

struct Notifier;

// ---- Settings that the command line writes ----

// Start the machine once it is built (-S clears it; a failed -loadvm too).
extern int autostart;
// -no-shutdown: a shutdown request stops the machine in "shutdown" instead
// of ending the program.
extern int no_shutdown;
// -no-reboot: a reset request ends the program like a shutdown.
extern int no_reboot;
// -singlestep is `singlestep` of exec/translator.h; query-status reports it.

// ---- Run states ----

// Why a shutdown or reset was asked for.
enum ShutdownCause : int {
    SHUTDOWN_CAUSE_NONE = 0,
    // The emulator itself cannot go on (code run outside RAM and ROM).
    SHUTDOWN_CAUSE_HOST_ERROR = 1,
    // A machine-protocol or monitor command (quit, system_reset).
    SHUTDOWN_CAUSE_HOST_ZMP = 2,
    // SIGINT, SIGTERM or SIGHUP.
    SHUTDOWN_CAUSE_HOST_SIGNAL = 3,
    // The display window was closed.
    SHUTDOWN_CAUSE_HOST_UI = 4,
    SHUTDOWN_CAUSE_GUEST_SHUTDOWN = 5,
    SHUTDOWN_CAUSE_GUEST_RESET = 6,
    SHUTDOWN_CAUSE_GUEST_PANIC = 7,
};

// The guest asked for it, as the SHUTDOWN and RESET events report.
constexpr bool shutdown_caused_by_guest(ShutdownCause cause)
{
    return cause > SHUTDOWN_CAUSE_HOST_UI;
}

enum WakeupReason : int {
    WAKEUP_REASON_NONE = 0,
    // Real-time clock alarm.
    WAKEUP_REASON_RTC = 1,
    // Power-management timer.
    WAKEUP_REASON_PMTIMER = 2,
    // Input, serial data, the monitor.
    WAKEUP_REASON_OTHER = 3,
};

// Whether the table allows the move (from equal to to is not a move and
// is always allowed by runstate_set).
bool runstate_transition_allowed(RunState from, RunState to);
bool runstate_check(RunState state);
RunState runstate_get();
bool runstate_is_running();
// Internal error or shutdown: the machine must be reset before it runs.
bool runstate_needs_reset();
// Setting the current state does nothing; a move the table does not allow
// prints "invalid runstate transition: 'FROM' -> 'TO'" and aborts.
void runstate_set(RunState new_state);
// Copies the current state's name with its terminating zero when it fits
// in size bytes; false (nothing copied) otherwise.
bool runstate_store(char *str, size_t size);

// ---- Handlers of run-state changes ----

typedef void VMChangeStateHandler(void *opaque, int running, RunState state);
struct VMChangeStateEntry;

// The newest handler is called first; the caller keeps the entry to delete
// it.
VMChangeStateEntry *zyva_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque);
void zyva_del_vm_change_state_handler(VMChangeStateEntry *e);
// Calls every handler; a handler may delete its own entry.
void vm_state_notify(int running, RunState state);

// ---- Requests (any thread) ----

void zyva_system_shutdown_request(ShutdownCause cause);
// For the handlers of SIGINT, SIGTERM and SIGHUP: a shutdown request with
// cause SHUTDOWN_CAUSE_HOST_SIGNAL that only stores the request and wakes
// the main loop (async-signal-safe).
void zyva_system_killed(int signal);
// Under -no-reboot this is a shutdown request with the cause.  The calling
// vCPU stops.
void zyva_system_reset_request(ShutdownCause cause);
// Ignored while suspended.  The calling vCPU stops.
void zyva_system_suspend_request();
// Taken only while suspended and when the reason is enabled; the machine
// counts as running from the request on.
void zyva_system_wakeup_request(WakeupReason reason);
// Every reason but none starts enabled.
void zyva_system_wakeup_enable(WakeupReason reason, bool enabled);
void zyva_system_powerdown_request();
// A vCPU stopped for the debugger.
void zyva_system_debug_request();
// A stop in a run state: prepare takes the request's lock, so the caller
// can make the request atomic with its own bookkeeping; request stores the
// state and releases it.  zyva_vmstop_requested takes a pending stop.
void zyva_system_vmstop_request_prepare();
void zyva_system_vmstop_request(RunState state);
bool zyva_vmstop_requested(RunState *state);

// A shutdown that ends the program even under -no-shutdown: after the
// orderly clean-up main returns status.  The first status asked for is
// kept.
void zyva_system_shutdown_request_status(ShutdownCause cause, int status);
// That status, or -1 when none was asked for.
int zyva_shutdown_request_status();
// Whether a shutdown was asked for and the main loop has not taken it yet
// (start-up waits give up on it; async-signal-safe).
bool zyva_shutdown_pending();

// Takes the pending reset's cause (SHUTDOWN_CAUSE_NONE: none), as the main
// loop does before it resets.
ShutdownCause zyva_reset_requested();

// ---- Notifier lists ----

void zyva_register_suspend_notifier(Notifier *notifier);
// Notified with a pointer to the WakeupReason.
void zyva_register_wakeup_notifier(Notifier *notifier);
void zyva_register_powerdown_notifier(Notifier *notifier);
// Notified at process exit (main registers zyva_run_exit_notifiers).
void zyva_add_exit_notifier(Notifier *notifier);
void zyva_remove_exit_notifier(Notifier *notifier);
void zyva_run_exit_notifiers();

// Set once the machine and its -device devices exist.
extern bool machine_init_done;
// Runs the notifier at once, with no data, when creation is already done;
// otherwise when start-up declares it done.
void zyva_add_machine_init_done_notifier(Notifier *notifier);
void zyva_remove_machine_init_done_notifier(Notifier *notifier);
void zyva_run_machine_init_done_notifiers();

// ---- Actions on the main thread ----

// The machine class's reset hook, or every registered reset handler; a
// cause other than none sends the RESET event.
void zyva_system_reset(ShutdownCause cause);
void zyva_system_suspend();
void zyva_system_powerdown();
// Stops the machine in "guest-panicked" and, without -no-shutdown, asks for
// a shutdown.  Takes info (may be null).
void zyva_system_guest_panicked(GuestPanicInformation *info);

// ---- The main loop ----

// Carries out the pending requests in their fixed order; true when the
// program is to leave the main loop.
bool main_loop_should_exit();
// Waits for events and carries out requests until a shutdown ends it.
void main_loop();
