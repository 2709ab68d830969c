// What a guest watchdog does when it fires, and the -watchdog model list.
//
// The action is chosen with -watchdog-action, the monitor's
// "watchdog_action" or the machine protocol's "watchdog-set-action", and
// carried out by watchdog_perform_action, which a watchdog device calls
// when its timer expires.  Everything here runs under the big lock.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-run-state.h"

// A watchdog device model that -watchdog can name.
struct WatchdogTimerModel {
    const char *wdt_name;
    const char *wdt_description;
    WatchdogTimerModel *next;
};

// Adds a model to the list that -watchdog searches (in registration order).
void watchdog_add_model(WatchdogTimerModel *model);

// -watchdog NAME.  "?" and "help" list the models on standard error and
// return 2; a known model (matched ignoring case) becomes a -device set with
// that driver and gives 0; anything else prints "Unknown -watchdog device.
// Supported devices are:" with the list and returns 1.  Start-up ends with
// status 1 for 1 and 0 for 2.
int watchdog_select(const char *name);

// Selects the action by name, ignoring case: 0, or -1 for an unknown name
// (the action stays as it was).
int watchdog_action_parse(const char *name);
void watchdog_set_action(WatchdogAction action);
WatchdogAction watchdog_get_action();

// Sends the WATCHDOG event and carries out the current action.
void watchdog_perform_action();
