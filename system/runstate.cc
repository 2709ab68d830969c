// The run-state machine, the system requests and their handling after each
// main-loop pass, and the suspend, wake-up, power-down, exit and
// machine-init-done notifier lists.
#include "util/osdep.h"

#include <array>
#include <atomic>

#include "exec/translator.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/reset.h"
#include "sysemu/cpus.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "trace/trace-root.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/thread.h"
#include "zapi-gen/zapi-commands-run-state.h"
#include "zapi-gen/zapi-events-run-state.h"
#include "zapi/util.h"

// Records what the machine should do next and carries it out from the main loop. Request functions
// may run in vCPU threads, device code or a signal handler; they store a flag or cause and wake
// the loop, and main_loop_should_exit takes the stored requests in a fixed order on each pass. The
// actions it starts pause vCPUs, run notifier lists and send events. State changes made here go
// through runstate_set, which ends the program on a pair the transition table lacks, so a new path
// between states needs a table row first.
int autostart = 1;
// Nonzero makes a shutdown request stop the machine instead of ending the main loop, unless an
// exit status was asked for as well.
int no_shutdown;
// Nonzero turns a reset request into a shutdown request with the same cause.
int no_reboot;
bool machine_init_done;

// One registered callback in a singly linked list; the list owns the entry until
// zyva_del_vm_change_state_handler frees it.
struct VMChangeStateEntry {
    VMChangeStateHandler *cb;
    void *opaque;
    VMChangeStateEntry *next;
};

namespace {

// ---- The transition table ----

struct RunStateTransition {
    RunState from;
    RunState to;
};

// Each row allows one direction only: RUNNING to SAVE_VM and SAVE_VM to RUNNING are two rows. No
// row goes from a state to itself, because runstate_set returns before it looks at the matrix in
// that case.
constexpr RunStateTransition runstate_transitions[] = {
    {RUN_STATE_DEBUG, RUN_STATE_RUNNING},
    {RUN_STATE_DEBUG, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_DEBUG, RUN_STATE_PRELAUNCH},
    {RUN_STATE_DEBUG, RUN_STATE_SUSPENDED},

    {RUN_STATE_INMIGRATE, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_INMIGRATE, RUN_STATE_IO_ERROR},
    {RUN_STATE_INMIGRATE, RUN_STATE_PAUSED},
    {RUN_STATE_INMIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_INMIGRATE, RUN_STATE_SHUTDOWN},
    {RUN_STATE_INMIGRATE, RUN_STATE_SUSPENDED},
    {RUN_STATE_INMIGRATE, RUN_STATE_WATCHDOG},
    {RUN_STATE_INMIGRATE, RUN_STATE_GUEST_PANICKED},
    {RUN_STATE_INMIGRATE, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_INMIGRATE, RUN_STATE_PRELAUNCH},
    {RUN_STATE_INMIGRATE, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_INMIGRATE, RUN_STATE_COLO},

    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_PAUSED},
    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_INTERNAL_ERROR, RUN_STATE_PRELAUNCH},

    {RUN_STATE_IO_ERROR, RUN_STATE_RUNNING},
    {RUN_STATE_IO_ERROR, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_IO_ERROR, RUN_STATE_PRELAUNCH},

    {RUN_STATE_PAUSED, RUN_STATE_RUNNING},
    {RUN_STATE_PAUSED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_PAUSED, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_PAUSED, RUN_STATE_PRELAUNCH},
    {RUN_STATE_PAUSED, RUN_STATE_COLO},

    {RUN_STATE_POSTMIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_POSTMIGRATE, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH},

    {RUN_STATE_PRELAUNCH, RUN_STATE_RUNNING},
    {RUN_STATE_PRELAUNCH, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_PRELAUNCH, RUN_STATE_INMIGRATE},

    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_RUNNING},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_PAUSED},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_POSTMIGRATE},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH},
    {RUN_STATE_FINISH_MIGRATE, RUN_STATE_COLO},

    {RUN_STATE_RESTORE_VM, RUN_STATE_RUNNING},
    {RUN_STATE_RESTORE_VM, RUN_STATE_PRELAUNCH},

    {RUN_STATE_COLO, RUN_STATE_RUNNING},

    {RUN_STATE_RUNNING, RUN_STATE_DEBUG},
    {RUN_STATE_RUNNING, RUN_STATE_INTERNAL_ERROR},
    {RUN_STATE_RUNNING, RUN_STATE_IO_ERROR},
    {RUN_STATE_RUNNING, RUN_STATE_PAUSED},
    {RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_RUNNING, RUN_STATE_RESTORE_VM},
    {RUN_STATE_RUNNING, RUN_STATE_SAVE_VM},
    {RUN_STATE_RUNNING, RUN_STATE_SHUTDOWN},
    {RUN_STATE_RUNNING, RUN_STATE_WATCHDOG},
    {RUN_STATE_RUNNING, RUN_STATE_GUEST_PANICKED},
    {RUN_STATE_RUNNING, RUN_STATE_COLO},
    {RUN_STATE_RUNNING, RUN_STATE_SUSPENDED},

    {RUN_STATE_SAVE_VM, RUN_STATE_RUNNING},

    {RUN_STATE_SHUTDOWN, RUN_STATE_PAUSED},
    {RUN_STATE_SHUTDOWN, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_SHUTDOWN, RUN_STATE_PRELAUNCH},

    {RUN_STATE_SUSPENDED, RUN_STATE_RUNNING},
    {RUN_STATE_SUSPENDED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_SUSPENDED, RUN_STATE_PRELAUNCH},
    {RUN_STATE_SUSPENDED, RUN_STATE_COLO},

    {RUN_STATE_WATCHDOG, RUN_STATE_RUNNING},
    {RUN_STATE_WATCHDOG, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_WATCHDOG, RUN_STATE_PRELAUNCH},
    {RUN_STATE_WATCHDOG, RUN_STATE_COLO},

    {RUN_STATE_GUEST_PANICKED, RUN_STATE_RUNNING},
    {RUN_STATE_GUEST_PANICKED, RUN_STATE_FINISH_MIGRATE},
    {RUN_STATE_GUEST_PANICKED, RUN_STATE_PRELAUNCH},
};
// Adding or removing a row means changing this number too, so the table cannot grow or shrink
// unnoticed.
static_assert(ARRAY_SIZE(runstate_transitions) == 68);

using TransitionMatrix = std::array<std::array<bool, RUN_STATE__MAX>, RUN_STATE__MAX>;

// Built when the program is compiled, so that every program and test has it
// before its first state change.
constexpr TransitionMatrix runstate_valid_transitions = [] {
    TransitionMatrix m{};
    // The matrix starts all false, so a pair is forbidden unless a row names it. The lookup is
    // then one index operation, with the old state first and the new one second.
    for (const RunStateTransition &t : runstate_transitions) {
        m[t.from][t.to] = true;
    }
    return m;
}();

RunState current_run_state = RUN_STATE_PRELAUNCH;
// Newest entry first, as additions go in at the head.
VMChangeStateEntry *vm_change_state_head;

// ---- Pending requests ----

// Written by signal handlers too: a lock-free atomic.
std::atomic<int> shutdown_requested{SHUTDOWN_CAUSE_NONE};
// An atomic built on a hidden lock could deadlock when a signal handler interrupts the thread that
// holds that lock.
static_assert(std::atomic<int>::is_always_lock_free);
// -1 means that no status was asked for; 0 is a real status and counts as a request.
std::atomic<int> exit_status_requested{-1};
// Big lock; atomic because a vCPU can ask for a reset before the machine
// holds it (a triple fault in a bare test loop).
std::atomic<int> reset_requested{SHUTDOWN_CAUSE_NONE};
std::atomic<bool> suspend_requested{false};
std::atomic<int> wakeup_reason{WAKEUP_REASON_NONE};
std::atomic<bool> powerdown_requested{false};
// A signal's shutdown request, not yet in the record/replay log (the
// handler cannot write it): the main loop logs it when it takes it.
std::atomic<bool> signal_shutdown_unlogged{false};
std::atomic<bool> debug_requested{false};
// Every reason starts enabled except WAKEUP_REASON_NONE, which stands for "no wake-up pending" in
// wakeup_reason and so must not be a reason itself.
uint32_t wakeup_reason_mask = ~(1u << WAKEUP_REASON_NONE);

// The stop request's own lock; ready from load time on.
struct VmStopRequest {
    ZyvaMutex lock;
    // RUN_STATE__MAX is no real state and marks that no stop is pending.
    RunState state = RUN_STATE__MAX;
    VmStopRequest() { zyva_mutex_init(&lock); }
};
VmStopRequest vmstop;

NotifierList suspend_notifiers;
NotifierList wakeup_notifiers;
NotifierList powerdown_notifiers;
NotifierList exit_notifiers;
NotifierList machine_init_done_notifiers;

// A request made by a vCPU stops that vCPU until the main loop has acted.
// The vCPU makes the request and stops in one step under the big lock, so
// that the main loop never acts on the request while the vCPU still counts
// as running.
void stop_calling_vcpu()
{
    if (zyva_in_vcpu_thread()) {
        cpu_stop_current();
    }
}

const char *runstate_name(RunState state)
{
    return zapi_enum_lookup(&RunState_lookup, state);
}

} // namespace

// ---- Run states ----

bool runstate_transition_allowed(RunState from, RunState to)
{
    // Both values index the matrix, so an out-of-range state must stop here. Asking about a state
    // and itself gives false, although runstate_set accepts that as a no-op.
    g_assert(from < RUN_STATE__MAX && to < RUN_STATE__MAX);
    return runstate_valid_transitions[from][to];
}

bool runstate_check(RunState state)
{
    return current_run_state == state;
}

RunState runstate_get()
{
    return current_run_state;
}

bool runstate_is_running()
{
    return runstate_check(RUN_STATE_RUNNING);
}

bool runstate_needs_reset()
{
    // These two states have no row leading straight to RUNNING: the guest has to pass through
    // another state first, such as PRELAUNCH, which the reset in main_loop_should_exit sets.
    return runstate_check(RUN_STATE_INTERNAL_ERROR) || runstate_check(RUN_STATE_SHUTDOWN);
}

void runstate_set(RunState new_state)
{
    g_assert(new_state < RUN_STATE__MAX);
    if (current_run_state == new_state) {
        return;
    }
    // A forbidden change is a programming error, not a runtime condition: both names are reported
    // and the program aborts with the old state still in place. SHUTDOWN to RUNNING ends here, for
    // example, while SHUTDOWN to PRELAUNCH passes.
    if (!runstate_valid_transitions[current_run_state][new_state]) {
        error_report("invalid runstate transition: '%s' -> '%s'", runstate_name(current_run_state),
                     runstate_name(new_state));
        abort();
    }
    trace_runstate_set(new_state);
    current_run_state = new_state;
}

bool runstate_store(char *str, size_t size)
{
    const char *name = runstate_name(current_run_state);
    // The length includes the terminating zero, so a name of seven letters needs a size of at
    // least 8. If it does not fit, the buffer is left untouched rather than filled with a cut-off
    // name.
    size_t len = strlen(name) + 1;
    if (len > size) {
        return false;
    }
    memcpy(str, name, len);
    return true;
}

StatusInfo *zmp_query_status(Error **errp)
{
    // The caller owns the result. The query cannot fail, so errp is never set.
    auto *info = g_new0(StatusInfo, 1);
    info->running = runstate_is_running();
    info->singlestep = singlestep.load();
    info->status = current_run_state;
    return info;
}

// ---- Handlers of run-state changes ----

VMChangeStateEntry *zyva_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque)
{
    auto *e = g_new0(VMChangeStateEntry, 1);
    e->cb = cb;
    e->opaque = opaque;
    e->next = vm_change_state_head;
    vm_change_state_head = e;
    return e;
}

void zyva_del_vm_change_state_handler(VMChangeStateEntry *e)
{
    // The walk keeps the address of the link that points to the entry, so removing the head needs
    // no special case. An entry that is not in the list is neither unlinked nor freed.
    for (VMChangeStateEntry **slot = &vm_change_state_head; *slot; slot = &(*slot)->next) {
        if (*slot == e) {
            *slot = e->next;
            g_free(e);
            return;
        }
    }
}

void vm_state_notify(int running, RunState state)
{
    trace_vm_state_notify(running, state);
    for (VMChangeStateEntry *e = vm_change_state_head, *next; e; e = next) {
        // The successor is read before the call, because a callback may delete its own entry,
        // which frees it. Deleting the following entry from a callback is not covered by this.
        next = e->next;
        e->cb(e->opaque, running, state);
    }
}

// ---- Requests ----

void zyva_system_shutdown_request(ShutdownCause cause)
{
    trace_zyva_system_shutdown_request(cause);
    replay_shutdown_request(cause);
    // The cause is stored before the loop is woken, so the pass that follows finds it. Only the
    // latest cause is kept if several requests arrive before the loop takes one.
    shutdown_requested.store(cause);
    zyva_notify_event();
}

void zyva_system_killed(int signal)
{
    // No trace, no replay log: neither is safe in a signal handler.  The
    // wake-up writes to a descriptor; the interrupted code keeps its errno.
    int saved_errno = errno;
    signal_shutdown_unlogged.store(true);
    shutdown_requested.store(SHUTDOWN_CAUSE_HOST_SIGNAL);
    zyva_notify_event();
    errno = saved_errno;
}

void zyva_system_shutdown_request_status(ShutdownCause cause, int status)
{
    int none = -1;
    // The first status wins: requests with 3 and then 5 leave 3, since the exchange succeeds only
    // while the value is still -1. It comes before the shutdown request so that the main loop sees
    // the status when it takes the cause.
    exit_status_requested.compare_exchange_strong(none, status);
    zyva_system_shutdown_request(cause);
}

int zyva_shutdown_request_status()
{
    return exit_status_requested.load();
}

bool zyva_shutdown_pending()
{
    return shutdown_requested.load() != SHUTDOWN_CAUSE_NONE;
}

void zyva_system_reset_request(ShutdownCause cause)
{
    // A triple fault asks from guest code, without the big lock.
    BigLockIfNeeded lock(zyva_in_vcpu_thread());
    // The choice is made when the request arrives; after that a reset under no_reboot is an
    // ordinary shutdown and follows the same rules, no_shutdown included.
    if (no_reboot) {
        shutdown_requested.store(cause);
    } else {
        reset_requested.store(cause);
    }
    stop_calling_vcpu();
    zyva_notify_event();
}

ShutdownCause zyva_reset_requested()
{
    // Takes the request and clears it in one step, so a cause stored by another thread is either
    // returned now or kept for the next call.
    return static_cast<ShutdownCause>(reset_requested.exchange(SHUTDOWN_CAUSE_NONE));
}

void zyva_system_suspend_request()
{
    if (runstate_check(RUN_STATE_SUSPENDED)) {
        return;
    }
    BigLockIfNeeded lock(zyva_in_vcpu_thread());
    suspend_requested.store(true);
    stop_calling_vcpu();
    zyva_notify_event();
}

void zyva_system_wakeup_request(WakeupReason reason)
{
    trace_system_wakeup_request(reason);
    // Only a suspended machine can be woken. As the state becomes RUNNING below, a second request
    // before the main loop runs returns here and the first reason is kept.
    if (!runstate_check(RUN_STATE_SUSPENDED)) {
        return;
    }
    if (!(wakeup_reason_mask & (1u << reason))) {
        return;
    }
    // The state changes at once, but the vCPUs are resumed only when the main loop finds the
    // reason, resets the machine and runs the wake-up notifiers.
    runstate_set(RUN_STATE_RUNNING);
    wakeup_reason.store(reason);
    zyva_notify_event();
}

void zyva_system_wakeup_enable(WakeupReason reason, bool enabled)
{
    if (enabled) {
        wakeup_reason_mask |= 1u << reason;
    } else {
        wakeup_reason_mask &= ~(1u << reason);
    }
}

void zyva_system_powerdown_request()
{
    trace_zyva_system_powerdown_request();
    powerdown_requested.store(true);
    zyva_notify_event();
}

void zyva_system_debug_request()
{
    debug_requested.store(true);
    zyva_notify_event();
}

void zyva_system_vmstop_request_prepare()
{
    // Leaves the lock held on return. The same thread must follow with zyva_system_vmstop_request,
    // which releases it; until then the main loop blocks in zyva_vmstop_requested, so nothing done
    // in between can be overtaken by the stop.
    zyva_mutex_lock(&vmstop.lock);
}

void zyva_system_vmstop_request(RunState state)
{
    // Must run with the lock taken by zyva_system_vmstop_request_prepare. A request not yet taken
    // by the main loop is overwritten.
    vmstop.state = state;
    zyva_mutex_unlock(&vmstop.lock);
    zyva_notify_event();
}

bool zyva_vmstop_requested(RunState *state)
{
    zyva_mutex_lock(&vmstop.lock);
    *state = vmstop.state;
    // Putting the marker back consumes the request, so each one is acted on once. *state is
    // written in either case and is a real state only when the result is true.
    vmstop.state = RUN_STATE__MAX;
    zyva_mutex_unlock(&vmstop.lock);
    return *state < RUN_STATE__MAX;
}

// ---- Notifier lists ----

void zyva_register_suspend_notifier(Notifier *notifier)
{
    notifier_list_add(&suspend_notifiers, notifier);
}

void zyva_register_wakeup_notifier(Notifier *notifier)
{
    notifier_list_add(&wakeup_notifiers, notifier);
}

void zyva_register_powerdown_notifier(Notifier *notifier)
{
    notifier_list_add(&powerdown_notifiers, notifier);
}

void zyva_add_exit_notifier(Notifier *notifier)
{
    notifier_list_add(&exit_notifiers, notifier);
}

void zyva_remove_exit_notifier(Notifier *notifier)
{
    notifier_remove(notifier);
}

void zyva_run_exit_notifiers()
{
    notifier_list_notify(&exit_notifiers, nullptr);
}

void zyva_add_machine_init_done_notifier(Notifier *notifier)
{
    notifier_list_add(&machine_init_done_notifiers, notifier);
    // A notifier added after start-up has missed the list run, so it is called right here, before
    // the function returns.
    if (machine_init_done) {
        notifier->notify(notifier, nullptr);
    }
}

void zyva_remove_machine_init_done_notifier(Notifier *notifier)
{
    notifier_remove(notifier);
}

void zyva_run_machine_init_done_notifiers()
{
    // Set before the list runs, so that a notifier registered by one of the callbacks is called at
    // once instead of depending on the walk in progress.
    machine_init_done = true;
    notifier_list_notify(&machine_init_done_notifiers, nullptr);
}

// ---- Actions ----

void zyva_system_reset(ShutdownCause cause)
{
    // Without a machine object, or with a class that has no reset of its own, the registered reset
    // handlers run directly. A class reset replaces that call, so running the handlers is then its
    // own job.
    MachineClass *mc = current_machine ? MACHINE_GET_CLASS(current_machine) : nullptr;
    cpu_synchronize_all_states();
    if (mc && mc->reset) {
        mc->reset();
    } else {
        reset_handlers_run();
    }
    // SHUTDOWN_CAUSE_NONE marks a reset nobody asked for, such as the one at start-up or on
    // wake-up, and sends no event.
    if (cause != SHUTDOWN_CAUSE_NONE) {
        zapi_event_send_reset(shutdown_caused_by_guest(cause), &error_abort);
    }
    cpu_synchronize_all_post_reset();
}

void zyva_system_suspend()
{
    // The vCPUs stop before the notifiers run, and the state changes after them, so a notifier
    // still sees the previous run state.
    pause_all_vcpus();
    notifier_list_notify(&suspend_notifiers, nullptr);
    runstate_set(RUN_STATE_SUSPENDED);
    zapi_event_send_suspend(&error_abort);
}

void zyva_system_powerdown()
{
    zapi_event_send_powerdown(&error_abort);
    notifier_list_notify(&powerdown_notifiers, nullptr);
}

// Takes ownership of info, which may be null, and frees it at the end. The machine is first
// stopped as GUEST_PANICKED; unless no_shutdown is set, a second event announces the power-off and
// a shutdown request follows.
void zyva_system_guest_panicked(GuestPanicInformation *info)
{
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("Guest crashed");
    }
    if (current_cpu && zyva_in_vcpu_thread()) {
        current_cpu->crash_occurred = true;
    }
    zapi_event_send_guest_panicked(GUEST_PANIC_ACTION_PAUSE, info != nullptr, info, &error_abort);
    vm_stop(RUN_STATE_GUEST_PANICKED);
    if (!no_shutdown) {
        zapi_event_send_guest_panicked(GUEST_PANIC_ACTION_POWEROFF, info != nullptr, info,
                                       &error_abort);
        zyva_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_PANIC);
    }
    if (!info) {
        return;
    }
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        if (info->type == GUEST_PANIC_INFORMATION_TYPE_HYPER_V) {
            const GuestPanicInformationHyperV &hv = info->u.hyper_v;
            zyva_log("\nHV crash parameters: (%#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64
                     " %#" PRIx64 ")\n",
                     hv.arg1, hv.arg2, hv.arg3, hv.arg4, hv.arg5);
        } else if (info->type == GUEST_PANIC_INFORMATION_TYPE_S390) {
            const GuestPanicInformationS390 &s = info->u.s390;
            zyva_log(" on cpu %d: %s\nPSW: 0x%016" PRIx64 " 0x%016" PRIx64 "\n", s.core,
                     zapi_enum_lookup(&S390CrashReason_lookup, s.reason), s.psw_mask, s.psw_addr);
        }
    }
    zapi_free_GuestPanicInformation(info);
}

// ---- The main loop ----

bool main_loop_should_exit()
{
    // Handles what is pending and returns true only when the program should end. Flags are cleared
    // before or while they are acted on, except the wake-up reason, which stays set until its
    // notifiers have run.
    if (debug_requested.exchange(false)) {
        vm_stop(RUN_STATE_DEBUG);
    }
    // The flag is cleared only once the replay checkpoint agrees; otherwise the request stays
    // pending and is tried again on the next pass.
    if (suspend_requested.load() && replay_checkpoint(CHECKPOINT_SUSPEND_REQUESTED)) {
        suspend_requested.store(false);
        zyva_system_suspend();
    }
    auto cause = static_cast<ShutdownCause>(shutdown_requested.exchange(SHUTDOWN_CAUSE_NONE));
    if (signal_shutdown_unlogged.exchange(false) && cause == SHUTDOWN_CAUSE_HOST_SIGNAL) {
        // Logged where it is taken, so that a replay of a recording ended
        // by a signal ends at the same instruction instead of waiting at
        // the log's end for ever.
        replay_shutdown_request(cause);
    }
    if (cause != SHUTDOWN_CAUSE_NONE) {
        zapi_event_send_shutdown(shutdown_caused_by_guest(cause), &error_abort);
        // An exit status asked for ends the program even under -no-shutdown.
        if (!no_shutdown || exit_status_requested.load() >= 0) {
            return true;
        }
        // With no_shutdown the machine stays in SHUTDOWN and the loop goes on, so the requests
        // below are still handled in this pass.
        vm_stop(RUN_STATE_SHUTDOWN);
    }
    if (reset_requested.load() != SHUTDOWN_CAUSE_NONE &&
        replay_checkpoint(CHECKPOINT_RESET_REQUESTED)) {
        ShutdownCause reset_cause = zyva_reset_requested();
        pause_all_vcpus();
        zyva_system_reset(reset_cause);
        resume_all_vcpus();
        // After a reset the guest is back at its start, so a stopped machine becomes PRELAUNCH:
        // one reset in SHUTDOWN can then be started again. A running machine stays running, and an
        // incoming migration keeps its own state.
        if (!runstate_check(RUN_STATE_RUNNING) && !runstate_check(RUN_STATE_INMIGRATE)) {
            runstate_set(RUN_STATE_PRELAUNCH);
        }
    }
    auto reason = static_cast<WakeupReason>(wakeup_reason.load());
    if (reason != WAKEUP_REASON_NONE) {
        pause_all_vcpus();
        zyva_system_reset(SHUTDOWN_CAUSE_NONE);
        // The notifiers run after the reset, so what they set up is not wiped by it. They get a
        // pointer to a local copy of the reason, valid only during the call.
        notifier_list_notify(&wakeup_notifiers, &reason);
        wakeup_reason.store(WAKEUP_REASON_NONE);
        resume_all_vcpus();
        zapi_event_send_wakeup(&error_abort);
    }
    if (powerdown_requested.exchange(false)) {
        zyva_system_powerdown();
    }
    RunState stop_state;
    // Checked last, so a stop asked for during this pass, by a notifier for example, is still
    // carried out before the loop waits again.
    if (zyva_vmstop_requested(&stop_state)) {
        vm_stop(stop_state);
    }
    return false;
}

void main_loop()
{
    // Requests are checked before the first wait, so one made during start-up takes effect without
    // waiting for an event.
    while (!main_loop_should_exit()) {
        main_loop_wait(false);
    }
}
