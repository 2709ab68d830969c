// Trace events: registration, lookup and the switches that enable them,
// globally or for single vCPUs, from the command line, event files, the
// monitor and the machine protocol.
//
// The control functions run on the main thread.  Emitters run on any thread
// and only read the counters and their vCPU's active bitmap.
#pragma once

#include "util/osdep.h"
#include "trace/event.h"

struct CPUState;

// At most this many per-vCPU events get a bit of the vCPUs' bitmaps.
inline constexpr uint32_t TRACE_VCPU_EVENT_MAX = 32;

// Walks the events in registration order; pattern null means all of them.
struct TraceEventCursor {
    size_t event;
    size_t group;
    const char *pattern;
};

// Appends a null-ended group table, giving its events the next ids and
// per-vCPU bits.  Called from the trace start-up list.
void trace_register_event_table(TraceEvent *const *events);

// The first event of exactly that name, or null.
TraceEvent *trace_find_event(const char *name);
void trace_event_iter_init(TraceEventCursor *iter, const char *pattern);
TraceEvent *trace_event_iter_next(TraceEventCursor *iter);
// Glob match with "*" as the only wildcard.
bool trace_pattern_match(const char *pat, const char *name);
bool trace_text_is_pattern(const char *str);
// The number of per-vCPU bit numbers given out.
uint32_t trace_vcpu_event_total();

static inline uint32_t trace_event_get_id(const TraceEvent *ev)
{
    return ev->id;
}

static inline uint32_t trace_event_get_vcpu_id(const TraceEvent *ev)
{
    return ev->vcpu_id;
}

static inline const char *trace_event_get_name(const TraceEvent *ev)
{
    return ev->name;
}

static inline bool trace_event_is_vcpu(const TraceEvent *ev)
{
    return ev->vcpu_id != TRACE_VCPU_EVENT_NONE;
}

bool trace_event_get_state_static(const TraceEvent *ev);
bool trace_event_state_on(const TraceEvent *ev);
bool trace_event_vcpu_state_on(const CPUState *vcpu, const TraceEvent *ev);

// Enables or disables an event; a per-vCPU event for every vCPU once vCPUs
// exist.
void trace_event_switch(TraceEvent *ev, bool enable);
// The global switch only, for use before any vCPU exists.
void trace_event_switch_early(TraceEvent *ev, bool enable);
void trace_event_switch_vcpu(CPUState *vcpu, TraceEvent *ev, bool enable);

// Called when a vCPU is realised and unrealised.
void trace_init_vcpu(CPUState *vcpu);
void trace_fini_vcpu(CPUState *vcpu);

// Emits "guest_mem_before_exec" for translated code, which has already
// decided that the event is on for the vCPU.
void trace_guest_mem_before_exec_proxy(CPUState *vcpu, uint64_t vaddr, uint8_t info);

// "help" or "?" lists the events (and ends the program when no monitor is
// current); "[-]name" or "[-]pattern" enables ("-": disables) events.
void trace_apply_event_spec(const char *str);
void trace_print_event_names();
// Applies every line of an event file; null does nothing.  A file that
// cannot be read ends the program with status 1.
void trace_read_event_file(const char *fname);
// Sends the log backend's output to the named file (null: no change).
void trace_init_file(const char *file);
bool trace_init_backends();
