// Trace-event registry and switches.
#include "util/osdep.h"

#include <atomic>
#include <cassert>
#include <vector>

#include "hw/core/cpu.h"
#include "trace/control.h"
#include "trace/trace-root.h"
#include "util/error-report.h"
#include "util/log.h"

// Keeps the registry of trace events and switches them on or off, for the whole program or per
// vCPU. Tables are registered at start-up, and a cursor then walks them for lookup by name,
// pattern matching and vCPU set-up and tear-down. Three levels of state must agree: the total of
// enabled pairs, which serves as a quick gate, the count in each event, and the bit mask of each
// vCPU. A per-vCPU switch changes the counts and a pending mask first, then has the pending mask
// copied to the active one.
std::atomic<uint32_t> trace_enabled_pairs{0};

namespace {

// The group tables in registration order; filled at start-up only.
std::vector<TraceEvent *const *> event_groups;
uint32_t next_id;
uint32_t next_vcpu_id;

void counter_add(std::atomic<uint16_t> *c, int delta)
{
    // A delta of -1 becomes 65535, and unsigned addition wraps, so the count drops by one: 3 +
    // 65535 = 65538, which is 2 in 16 bits.
    c->fetch_add(static_cast<uint16_t>(delta), std::memory_order_relaxed);
}

void pairs_add(int delta)
{
    trace_enabled_pairs.fetch_add(static_cast<uint32_t>(delta), std::memory_order_relaxed);
}

// Makes the pending bits active: on the vCPU's own thread once it runs.
void trace_vcpu_apply_pending(CPUState *vcpu, RunOnCpuData)
{
    // Copies the whole mask, so one run picks up several pending changes and a repeated run does
    // no harm.
    vcpu->trace_dstate.store(vcpu->trace_dstate_delayed.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    // Code translated under the old state must be looked up again.
    for (auto &entry : vcpu->tb_jmp_cache) {
        entry.store(nullptr, std::memory_order_relaxed);
    }
}

// Whether the CPU list holds at most one vCPU, the one being realised.
bool adding_first_cpu()
{
    cpus_lock_take();
    size_t count = 0;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        count++;
    }
    cpus_lock_drop();
    // An empty list counts as the first CPU too.
    return count <= 1;
}

} // namespace

void trace_register_event_table(TraceEvent *const *events)
{
    for (TraceEvent *const *ev = events; *ev; ev++) {
        (*ev)->id = next_id++;
        if (!trace_event_is_vcpu(*ev)) {
            continue;
        }
        // The number becomes a bit position in the vCPU masks, so it has to stay below the limit.
        if (next_vcpu_id < TRACE_VCPU_EVENT_MAX) {
            (*ev)->vcpu_id = next_vcpu_id++;
        } else {
            warn_report("too many vcpu trace events; dropping '%s'", (*ev)->name);
        }
    }
    // Stores the pointer, not a copy, so the table must outlive the registry. Its null entry ends
    // the walk later.
    event_groups.push_back(events);
}

TraceEvent *trace_find_event(const char *name)
{
    assert(name != NULL);
    TraceEventCursor iter;
    trace_event_iter_init(&iter, nullptr);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        if (strcmp(trace_event_get_name(ev), name) == 0) {
            return ev;
        }
    }
    return nullptr;
}

void trace_event_iter_init(TraceEventCursor *iter, const char *pattern)
{
    iter->event = 0;
    iter->group = 0;
    iter->pattern = pattern;
}

TraceEvent *trace_event_iter_next(TraceEventCursor *iter)
{
    while (iter->group < event_groups.size()) {
        TraceEvent *ev = event_groups[iter->group][iter->event];
        // The null entry ends a group: the cursor moves to the start of the next one, which also
        // steps over empty groups.
        if (!ev) {
            iter->event = 0;
            iter->group++;
            continue;
        }
        // Advances before the match test, so a rejected event isn't looked at again and the next
        // call resumes after a returned one.
        iter->event++;
        if (!iter->pattern || trace_pattern_match(iter->pattern, trace_event_get_name(ev))) {
            return ev;
        }
    }
    return nullptr;
}

bool trace_pattern_match(const char *pat, const char *name)
{
    // Iterative glob: on a mismatch after a "*", let that "*" swallow one
    // more character of the name.  Linear in practice, where a recursive
    // walk is exponential in the number of stars.
    const char *star = nullptr;
    const char *resume = nullptr;
    // With "a*c" and "abcc", the star first takes nothing, then "b", then "bc" once the pattern
    // runs out with a "c" left over. The last "c" then matches and the result is true.
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat == *name) {
            pat++;
            name++;
        } else if (star) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "ab*" accepts "ab".
    while (*pat == '*') {
        pat++;
    }
    return *pat == '\0';
}

bool trace_text_is_pattern(const char *str)
{
    assert(str != NULL);
    return strchr(str, '*') != nullptr;
}

uint32_t trace_vcpu_event_total()
{
    return next_vcpu_id;
}

bool trace_event_get_state_static(const TraceEvent *ev)
{
    assert(ev != NULL);
    return ev->sstate;
}

bool trace_event_state_on(const TraceEvent *ev)
{
    return trace_enabled_pairs.load(std::memory_order_relaxed) != 0 &&
           ev->dstate->load(std::memory_order_relaxed) != 0;
}

bool trace_event_vcpu_state_on(const CPUState *vcpu, const TraceEvent *ev)
{
    assert(trace_event_is_vcpu(ev));
    return trace_enabled_pairs.load(std::memory_order_relaxed) != 0 &&
           trace_vcpu_bit_on(vcpu, trace_event_get_vcpu_id(ev));
}

void trace_event_switch(TraceEvent *ev, bool enable)
{
    assert(trace_event_get_state_static(ev));
    // While no vCPU exists there is no mask to change, so the event falls through to the early
    // form, which keeps a plain 0 or 1 in the event's count.
    if (trace_event_is_vcpu(ev) && first_cpu.load(std::memory_order_acquire)) {
        CPUState *vcpu;
        CPU_FOREACH(vcpu) {
            trace_event_switch_vcpu(vcpu, ev, enable);
        }
        return;
    }
    trace_event_switch_early(ev, enable);
}

void trace_event_switch_early(TraceEvent *ev, bool enable)
{
    bool was_on = ev->dstate->load(std::memory_order_relaxed) != 0;
    // Returning when nothing changes keeps the total of pairs in step with the event.
    if (was_on == enable) {
        return;
    }
    pairs_add(enable ? 1 : -1);
    ev->dstate->store(enable ? 1 : 0, std::memory_order_relaxed);
}

void trace_event_switch_vcpu(CPUState *vcpu, TraceEvent *ev, bool enable)
{
    assert(trace_event_get_state_static(ev));
    assert(trace_event_is_vcpu(ev));
    uint32_t bit = trace_event_get_vcpu_id(ev);
    if (trace_vcpu_bit_on(vcpu, bit) == enable) {
        return;
    }
    pairs_add(enable ? 1 : -1);
    counter_add(ev->dstate, enable ? 1 : -1);
    if (enable) {
        // Bit 3 gives the mask 8: it is or-ed in to enable, and its complement is and-ed to
        // disable, leaving the other bits alone.
        vcpu->trace_dstate_delayed.fetch_or(1u << bit, std::memory_order_relaxed);
    } else {
        vcpu->trace_dstate_delayed.fetch_and(~(1u << bit), std::memory_order_relaxed);
    }
    // A created vCPU applies the mask on its own thread. Before that it has no thread to take the
    // work, so the mask is applied here.
    if (vcpu->created.load(std::memory_order_acquire)) {
        async_run_on_cpu(vcpu, trace_vcpu_apply_pending, RunOnCpuData{.host_ptr = nullptr});
    } else {
        trace_vcpu_apply_pending(vcpu, RunOnCpuData{.host_ptr = nullptr});
    }
}

void trace_init_vcpu(CPUState *vcpu)
{
    TraceEventCursor iter;
    trace_event_iter_init(&iter, nullptr);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        if (!trace_event_is_vcpu(ev) || !trace_event_get_state_static(ev) ||
            ev->dstate->load(std::memory_order_relaxed) == 0) {
            continue;
        }
        if (adding_first_cpu()) {
            // Enabled before any vCPU existed: move the state onto this one.
            assert(*ev->dstate == 1);
            // The switch below adds 1 to both counts again. Without taking the early 1 away first,
            // a single vCPU would be counted twice. For later vCPUs the count stays and simply
            // grows.
            ev->dstate->store(0, std::memory_order_relaxed);
            pairs_add(-1);
        }
        trace_event_switch_vcpu(vcpu, ev, true);
    }
    // Comes after the bits are set, so the new vCPU's own enter event can already be traced.
    // trace_fini_vcpu mirrors this by emitting the exit event before it clears them.
    trace_guest_cpu_enter(vcpu);
}

void trace_fini_vcpu(CPUState *vcpu)
{
    trace_guest_cpu_exit(vcpu);
    TraceEventCursor iter;
    trace_event_iter_init(&iter, nullptr);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        if (trace_event_is_vcpu(ev) && trace_event_get_state_static(ev) &&
            trace_vcpu_bit_on(vcpu, trace_event_get_vcpu_id(ev))) {
            // Goes through the normal switch so that the event's count and the total both lose
            // this vCPU's share.
            trace_event_switch_vcpu(vcpu, ev, false);
        }
    }
}

void trace_guest_mem_before_exec_proxy(CPUState *vcpu, uint64_t vaddr, uint8_t info)
{
    trace_detail::log_guest_mem_before_exec(vcpu, vaddr, info);
}
