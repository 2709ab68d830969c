// Schema records of the trace-event commands "trace-event-get-state" and
// "trace-event-set-state", as plain records, and their handlers.
//
// Stand-in: the generated schema bindings replace this with their own
// records, free functions and the marshallers that call the handlers.
#pragma once

#include "util/osdep.h"

struct Error;

// Numbered as sent.
enum TraceEventState : int32_t {
    TRACE_EVENT_STATE_UNAVAILABLE = 0,
    TRACE_EVENT_STATE_DISABLED = 1,
    TRACE_EVENT_STATE_ENABLED = 2,
    TRACE_EVENT_STATE__MAX = 3,
};

struct TraceEventStateEntry {
    char *name;            // "name"
    TraceEventState state; // "state"
    bool vcpu;             // "vcpu": whether the event is per-vCPU
};

struct TraceEventStateEntryList {
    TraceEventStateEntryList *next;
    TraceEventStateEntry *value;
};

void zapi_free_TraceEventStateEntry(TraceEventStateEntry *obj);
void zapi_free_TraceEventStateEntryList(TraceEventStateEntryList *obj);

// "trace-event-get-state" (name, optional vcpu).
TraceEventStateEntryList *zmp_trace_event_get_state(const char *name, bool has_vcpu,
                                                     int64_t vcpu, Error **errp);
// "trace-event-set-state" (name, enable, optional ignore-unavailable,
// optional vcpu).
void zmp_trace_event_set_state(const char *name, bool enable, bool has_ignore_unavailable,
                               bool ignore_unavailable, bool has_vcpu, int64_t vcpu,
                               Error **errp);
