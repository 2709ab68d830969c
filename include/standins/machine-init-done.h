// The machine-init-done list: listeners that run once the machine and its
// -device devices exist.
//
// Stand-in for the part of start-up that owns the list; used on the main
// thread.
#pragma once

#include "util/osdep.h"

struct Notifier;

// Set once machine creation is done.
extern bool machine_init_done;

// Adds the notifier; runs it at once when creation is already done.  It
// stays on the list until notifier_remove().
void zyva_add_machine_init_done_notifier(Notifier *notify);
// Start-up declares machine creation done and runs the list.
void zyva_run_machine_init_done_notifiers();
