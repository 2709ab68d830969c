// Stand-in for the run state, its change handlers and the main loop's stop
// and debug requests.  Used under the big lock, like the run-state machine
// it stands for; the requests are only recorded (and the main loop woken)
// for whoever runs the main loop to read back.
#include "util/osdep.h"

#include "sysemu/runstate.h"
#include "util/main-loop.h"

struct VMChangeStateEntry {
    VMChangeStateHandler *cb;
    void *opaque;
    VMChangeStateEntry *next;
};

namespace {

bool vm_running = true;
RunState current_run_state = RUN_STATE_RUNNING;
VMChangeStateEntry *handlers;
// RUN_STATE__MAX: none.
RunState vmstop_requested = RUN_STATE__MAX;
bool debug_requested;

} // namespace

bool runstate_is_running()
{
    return vm_running;
}

VMChangeStateEntry *zyva_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque)
{
    auto *e = g_new0(VMChangeStateEntry, 1);
    e->cb = cb;
    e->opaque = opaque;
    VMChangeStateEntry **slot = &handlers;
    while (*slot) {
        slot = &(*slot)->next;
    }
    *slot = e;
    return e;
}

void zyva_del_vm_change_state_handler(VMChangeStateEntry *e)
{
    for (VMChangeStateEntry **slot = &handlers; *slot; slot = &(*slot)->next) {
        if (*slot == e) {
            *slot = e->next;
            g_free(e);
            return;
        }
    }
}

void runstate_set(RunState state)
{
    current_run_state = state;
    vm_running = state == RUN_STATE_RUNNING;
}

RunState runstate_get()
{
    return current_run_state;
}

void vm_state_notify(int running, RunState state)
{
    for (VMChangeStateEntry *e = handlers, *next; e; e = next) {
        next = e->next;
        e->cb(e->opaque, running, state);
    }
}

void runstate_standin_set_running(bool running, RunState state)
{
    if (vm_running == running) {
        return;
    }
    runstate_set(state);
    vm_running = running;
    vm_state_notify(running, state);
}

void zyva_system_vmstop_request_prepare() {}

void zyva_system_vmstop_request(RunState state)
{
    vmstop_requested = state;
    zyva_notify_event();
}

bool zyva_vmstop_requested(RunState *state)
{
    if (vmstop_requested == RUN_STATE__MAX) {
        return false;
    }
    *state = vmstop_requested;
    vmstop_requested = RUN_STATE__MAX;
    return true;
}

void zyva_system_debug_request()
{
    debug_requested = true;
    zyva_notify_event();
}

bool zyva_debug_requested()
{
    bool r = debug_requested;
    debug_requested = false;
    return r;
}
