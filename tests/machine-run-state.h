// The machine's run state for tests that have no main loop: start it, or
// stop and start it as vm_stop and vm_start do, without any vCPU.
#pragma once

#include "util/osdep.h"

#include "sysemu/runstate.h"

// Makes the machine count as running; from a state that cannot go there
// directly (shutdown, internal error) it passes through prelaunch, as a
// reset would take it.
inline void test_machine_set_running()
{
    if (runstate_is_running()) {
        return;
    }
    if (!runstate_transition_allowed(runstate_get(), RUN_STATE_RUNNING)) {
        runstate_set(RUN_STATE_PRELAUNCH);
    }
    runstate_set(RUN_STATE_RUNNING);
}

// Moves to `state` and tells the change-state handlers when the running
// flag changes.
inline void test_machine_change(bool running, RunState state)
{
    if (runstate_is_running() == running) {
        return;
    }
    if (running) {
        test_machine_set_running();
    } else {
        runstate_set(state);
    }
    vm_state_notify(running, state);
}
