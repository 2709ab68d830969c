// The machine-protocol commands "trace-event-get-state" and
// "trace-event-set-state".
#include "util/osdep.h"

#include "hw/core/cpu.h"
#include "zapi-gen/zapi-commands-trace.h"
#include "trace/control.h"
#include "util/error.h"

namespace {

// The vCPU of a request's "vcpu" argument; null with the error set.  The
// index comes from the client: anything beyond the CPU index range names no
// vCPU.
CPUState *get_cpu(int64_t vcpu, Error **errp)
{
    CPUState *cpu = nullptr;
    if (vcpu >= INT32_MIN && vcpu <= INT32_MAX) {
        cpu = cpu_by_index(static_cast<int>(vcpu));
    }
    if (!cpu) {
        error_set_generic(errp, "invalid vCPU index %u", static_cast<unsigned>(vcpu));
    }
    return cpu;
}

// For a plain name: the event must exist, and be per-vCPU when a vCPU is
// given.  Patterns pass.
bool check_events(bool has_vcpu, bool ignore_unavailable, bool is_pattern, const char *name,
                  Error **errp)
{
    if (!is_pattern) {
        TraceEvent *ev = trace_find_event(name);
        if (!ev) {
            error_set_generic(errp, "unknown event \"%s\"", name);
            return false;
        }
        if (has_vcpu && !trace_event_is_vcpu(ev)) {
            error_set_generic(errp, "event \"%s\" is not vCPU-specific", name);
            return false;
        }
        if (!ignore_unavailable && !trace_event_get_state_static(ev)) {
            error_set_generic(errp, "event \"%s\" is disabled", name);
            return false;
        }
        return true;
    }
    if (ignore_unavailable) {
        return true;
    }
    TraceEventCursor iter;
    trace_event_iter_init(&iter, name);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        if (!trace_event_get_state_static(ev)) {
            error_set_generic(errp, "event \"%s\" is disabled", trace_event_get_name(ev));
            return false;
        }
    }
    return true;
}

} // namespace

TraceEventInfoList *zmp_trace_event_get_state(const char *name, bool has_vcpu,
                                                     int64_t vcpu, Error **errp)
{
    CPUState *cpu = nullptr;
    if (has_vcpu) {
        cpu = get_cpu(vcpu, errp);
        if (!cpu) {
            return nullptr;
        }
    }
    bool is_pattern = trace_text_is_pattern(name);
    // Compiled-out events are reported as unavailable, not refused.
    if (!check_events(has_vcpu, true, is_pattern, name, errp)) {
        return nullptr;
    }

    TraceEventInfoList *events = nullptr;
    TraceEventCursor iter;
    trace_event_iter_init(&iter, name);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        bool is_vcpu = trace_event_is_vcpu(ev);
        if (has_vcpu && !is_vcpu) {
            continue;
        }
        auto *value = g_new0(TraceEventInfo, 1);
        value->name = g_strdup(trace_event_get_name(ev));
        value->vcpu = is_vcpu;
        if (!trace_event_get_state_static(ev)) {
            value->state = TRACE_EVENT_STATE_UNAVAILABLE;
        } else if (has_vcpu ? trace_event_vcpu_state_on(cpu, ev) : trace_event_state_on(ev)) {
            value->state = TRACE_EVENT_STATE_ENABLED;
        } else {
            value->state = TRACE_EVENT_STATE_DISABLED;
        }
        // Each entry goes in front, so the reply lists the events backwards.
        auto *elem = g_new0(TraceEventInfoList, 1);
        elem->value = value;
        elem->next = events;
        events = elem;
    }
    return events;
}

void zmp_trace_event_set_state(const char *name, bool enable, bool has_ignore_unavailable,
                               bool ignore_unavailable, bool has_vcpu, int64_t vcpu,
                               Error **errp)
{
    CPUState *cpu = nullptr;
    if (has_vcpu) {
        cpu = get_cpu(vcpu, errp);
        if (!cpu) {
            return;
        }
    }
    bool is_pattern = trace_text_is_pattern(name);
    if (!check_events(has_vcpu, has_ignore_unavailable && ignore_unavailable, is_pattern, name,
                      errp)) {
        return;
    }

    TraceEventCursor iter;
    trace_event_iter_init(&iter, name);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        if (!trace_event_get_state_static(ev)) {
            continue;
        }
        if (has_vcpu) {
            if (trace_event_is_vcpu(ev)) {
                trace_event_switch_vcpu(cpu, ev, enable);
            }
            continue;
        }
        trace_event_switch(ev, enable);
    }
}
