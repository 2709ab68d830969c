// The run state, as far as the memory system needs it: whether the machine
// runs, and handlers for every change between running and stopped.
//
// Stand-in: the program's run-state machine will own these.  Until then the
// machine counts as running from the start, and runstate_standin_set_running
// plays the part of starting or stopping it.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-run-state.h"

typedef void VMChangeStateHandler(void *opaque, int running, RunState state);
struct VMChangeStateEntry;

bool runstate_is_running();
// The caller keeps the entry to delete it; handlers run in registration
// order.
VMChangeStateEntry *zyva_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque);
void zyva_del_vm_change_state_handler(VMChangeStateEntry *e);

// Sets the run state (running exactly in RUN_STATE_RUNNING) without telling
// the handlers; vm_state_notify tells them.  A handler may delete its own
// entry.
void runstate_set(RunState state);
RunState runstate_get();
void vm_state_notify(int running, RunState state);

// Stand-in control: changes the running flag and, when it changed, sets the
// state and calls every handler with it.
void runstate_standin_set_running(bool running, RunState state);

// Requests for the main loop, which carries them out between its waits.
// A vCPU thread asks for a stop in a run state (prepare, then request);
// zyva_vmstop_requested reads and clears a pending one.
void zyva_system_vmstop_request_prepare();
void zyva_system_vmstop_request(RunState state);
bool zyva_vmstop_requested(RunState *state);
// A vCPU stopped for the debugger; zyva_debug_requested reads and clears.
void zyva_system_debug_request();
bool zyva_debug_requested();
