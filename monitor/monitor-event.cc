// Machine-protocol events: the emit hook that delivers every event to the
// negotiated sessions, and the throttling of the noisy ones.
//
// A throttled key (the event, for two events also a member of its data)
// sends its first event at once and starts a period; later events of the
// period only replace the one held back, which goes out when the period
// ends and starts the next.  A period without events ends the throttling,
// so the next event goes at once again.  monitor_lock guards the table and
// every state; delivery happens under it.
#include "util/osdep.h"

#include "monitor/monitor-internal.h"

#include "sysemu/ztest.h"
#include "trace/trace-monitor.h"
#include "util/timer.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"

namespace {

constexpr int64_t kThrottleNs = 1000000000;

// The throttling period of each event, 0 when it is not throttled.
int64_t event_period(int event)
{
    switch (event) {
    case ZAPI_EVENT_WATCHDOG:
    case ZAPI_EVENT_QUORUM_FAILURE:
    case ZAPI_EVENT_QUORUM_REPORT_BAD:
    case ZAPI_EVENT_VSERPORT_CHANGE:
    case ZAPI_EVENT_BALLOON_CHANGE:
    case ZAPI_EVENT_RTC_CHANGE:
        return kThrottleNs;
    default:
        return 0;
    }
}

// One throttled key while its period runs.
struct MonitorZapiEventState {
    int event;
    // The event's "data" (a reference), or null.
    ZDict *data;
    // The latest event held back, or null.
    ZDict *zdict;
    Timer *timer;
};

GHashTable *monitor_zapi_event_state;
ClockType event_clock;

// The data member that keys an event beside its number, or null.
const char *key_member(int event)
{
    switch (event) {
    case ZAPI_EVENT_VSERPORT_CHANGE:
        return "id";
    case ZAPI_EVENT_QUORUM_REPORT_BAD:
        return "node-name";
    default:
        return nullptr;
    }
}

const char *key_text(const MonitorZapiEventState *s)
{
    const char *text = s->data ? zdict_get_try_str(s->data, key_member(s->event)) : nullptr;
    return text ? text : "";
}

guint event_state_hash(gconstpointer key)
{
    const auto *s = static_cast<const MonitorZapiEventState *>(key);
    guint h = guint(s->event) * 255;
    if (key_member(s->event)) {
        h += g_str_hash(key_text(s));
    }
    return h;
}

gboolean event_state_equal(gconstpointer a, gconstpointer b)
{
    const auto *x = static_cast<const MonitorZapiEventState *>(a);
    const auto *y = static_cast<const MonitorZapiEventState *>(b);
    if (x->event != y->event) {
        return false;
    }
    return !key_member(x->event) || strcmp(key_text(x), key_text(y)) == 0;
}

// Delivers now; the caller holds monitor_lock.
void monitor_zapi_event_emit(int event, ZDict *zdict)
{
    trace_monitor_protocol_event_emit(event, zdict);
    for (Monitor *mon = mon_list.first; mon; mon = mon->link.next) {
        if (monitor_is_zmp(mon) && monitor_zmp_in_command_mode(mon)) {
            monitor_json_emitter(mon, zdict);
        }
    }
}

void monitor_zapi_event_handler(void *opaque)
{
    auto *state = static_cast<MonitorZapiEventState *>(opaque);
    trace_monitor_protocol_event_handler(state->event, state->zdict);
    zyva_mutex_lock(&monitor_lock);
    if (state->zdict) {
        int64_t now = zyva_clock_get_ns(event_clock);
        monitor_zapi_event_emit(state->event, state->zdict);
        zobject_unref(state->zdict);
        state->zdict = nullptr;
        timer_mod_ns(state->timer, now + event_period(state->event));
    } else {
        g_hash_table_remove(monitor_zapi_event_state, state);
        zobject_unref(state->data);
        timer_free(state->timer);
        g_free(state);
    }
    zyva_mutex_unlock(&monitor_lock);
}

void monitor_zapi_event_queue(int event, ZDict *zdict, Error **)
{
    g_assert(event >= 0 && event < ZAPI_EVENT__MAX);
    int64_t period = event_period(event);
    trace_monitor_protocol_event_queue(event, zdict, period);

    zyva_mutex_lock(&monitor_lock);
    if (!period) {
        monitor_zapi_event_emit(event, zdict);
        zyva_mutex_unlock(&monitor_lock);
        return;
    }
    auto *data = const_cast<ZDict *>(zobject_to<ZDict>(zdict_get(zdict, "data")));
    MonitorZapiEventState key = {.event = event, .data = data, .zdict = nullptr, .timer = nullptr};
    auto *state =
        static_cast<MonitorZapiEventState *>(g_hash_table_lookup(monitor_zapi_event_state, &key));
    if (state) {
        zobject_unref(state->zdict);
        zobject_ref(zdict);
        state->zdict = zdict;
    } else {
        int64_t now = zyva_clock_get_ns(event_clock);
        monitor_zapi_event_emit(event, zdict);
        state = g_new0(MonitorZapiEventState, 1);
        state->event = event;
        zobject_ref(data);
        state->data = data;
        state->timer = timer_new_ns(event_clock, monitor_zapi_event_handler, state);
        g_hash_table_add(monitor_zapi_event_state, state);
        timer_mod_ns(state->timer, now + period);
    }
    zyva_mutex_unlock(&monitor_lock);
}

} // namespace

void monitor_zapi_event_init()
{
    // The test accelerator's harness owns the virtual clock, so tests can
    // step through the periods.
    event_clock = ztest_enabled() ? ZYVA_CLOCK_VIRTUAL : ZYVA_CLOCK_REALTIME;
    monitor_zapi_event_state = g_hash_table_new(event_state_hash, event_state_equal);
    zmp_event_set_emitter(monitor_zapi_event_queue);
}
