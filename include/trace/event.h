// The record of one trace event and the global count that every emitter
// tests first.  The generated headers include this; the control interface
// is in trace/control.h.
#pragma once

#include "util/osdep.h"

#include <atomic>

// vcpu_id of an event that is not per-vCPU.
inline constexpr uint32_t TRACE_VCPU_EVENT_NONE = UINT32_MAX;

// One per event, generated with its emitter.  id and vcpu_id are assigned at
// registration, which happens at start-up before any other thread exists;
// later they are only read.
struct TraceEvent {
    uint32_t id;
    // Bit number in the vCPUs' trace bitmaps, or TRACE_VCPU_EVENT_NONE.
    uint32_t vcpu_id;
    const char *name;
    // False for an event compiled out; it can never be enabled.
    bool sstate;
    // Shared with the emitter: 0 or 1 for an ordinary event; for a per-vCPU
    // event the number of vCPUs it is enabled for (1 while it was enabled
    // before any vCPU existed).
    std::atomic<uint16_t> *dstate;
};

// Number of enabled (event) and (event, vCPU) pairs; 0 makes every trace
// point one load and compare.
extern std::atomic<uint32_t> trace_enabled_pairs;
