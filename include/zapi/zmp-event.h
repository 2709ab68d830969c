// Asynchronous events of the machine protocol: the common part of every
// event message and the hook through which events leave the system.
//
// An event message is {"timestamp": {"seconds": S, "microseconds": U},
// "event": NAME, "data": {...}}; "data" is present only for events with
// members, and is added by the emitter of that event.
#pragma once

#include "util/osdep.h"

struct Error;
struct ZDict;

// Receives every event: its number in the schema's event enumeration and
// the message (borrowed: an emitter that keeps it takes its own reference).
using ZmpEventFuncEmit = void (*)(int event, ZDict *dict, Error **errp);

// Stored once at start-up by the monitor; events raised before are dropped.
void zmp_event_set_emitter(ZmpEventFuncEmit emit);
// The emitter, or null while none is set.  Safe from any thread.
ZmpEventFuncEmit zmp_event_get_emitter();

// A new message holding "event" (a copy of name) and "timestamp" from the
// host's wall clock (both members -1 when the clock cannot be read).
ZDict *zmp_event_build_dict(const char *event_name);
