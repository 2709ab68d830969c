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

// Stand-in control: changes the running flag and, when it changed, calls
// every handler with it.  A handler may delete its own entry.
void runstate_standin_set_running(bool running, RunState state);
