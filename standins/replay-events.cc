// Stand-in for switching record/replay's event queue on and off around a
// machine stop: without record or replay there is no queue.
#include "util/osdep.h"

#include "standins/replay-events.h"

void replay_enable_events() {}

void replay_disable_events() {}
