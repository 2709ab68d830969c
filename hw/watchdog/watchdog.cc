// The watchdog action and the -watchdog model list.
#include "util/osdep.h"

#include "hw/nmi.h"
#include "sysemu/runstate.h"
#include "sysemu/watchdog.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-run-state.h"
#include "zapi-gen/zapi-events-run-state.h"
#include "zapi/util.h"

namespace {

// Holds the list of known watchdog models and the single action taken when a watchdog fires.
// Models join the list through watchdog_add_model, and watchdog_select searches it by name, so
// registration has to come before selection. Both watchdog_action_parse and the monitor command
// change the action through watchdog_set_action. watchdog_perform_action reads it when called, so
// a change applies from the next firing on.
WatchdogAction watchdog_action = WATCHDOG_ACTION_RESET;
// Linked through each model's own next field without copying, so a registered model must outlive
// its use here.
WatchdogTimerModel *watchdog_models;

void print_models()
{
    for (const WatchdogTimerModel *m = watchdog_models; m; m = m->next) {
        fprintf(stderr, "\t%s\t%s\n", m->wdt_name, m->wdt_description);
    }
}

} // namespace

void watchdog_add_model(WatchdogTimerModel *model)
{
    // slot points at the link to fill, not at a model, so an empty list needs no special case.
    WatchdogTimerModel **slot = &watchdog_models;
    while (*slot) {
        slot = &(*slot)->next;
    }
    // The new model becomes the tail. Add a model once only: adding the tail again would link it
    // to itself, and the walks would never end.
    model->next = nullptr;
    *slot = model;
}

// Returns 0 once a device option set is made, 1 for an unknown name and 2 when only the list was
// asked for.
int watchdog_select(const char *name)
{
    if (!strcmp(name, "?") || !strcmp(name, "help")) {
        print_models();
        return 2;
    }
    for (const WatchdogTimerModel *m = watchdog_models; m; m = m->next) {
        if (!g_ascii_strcasecmp(name, m->wdt_name)) {
            // A new id-less set: it cannot clash with an existing one.
            ZyvaOpts *opts = zyva_opts_create(zyva_find_opts("device"), nullptr, false,
                                              &error_abort);
            zyva_opt_set(opts, "driver", name, &error_abort);
            return 0;
        }
    }
    fprintf(stderr, "Unknown -watchdog device. Supported devices are:\n");
    print_models();
    return 1;
}

int watchdog_action_parse(const char *name)
{
    // Lower case makes "Reset" and "reset" parse alike; the copy is freed on either return.
    g_autofree char *lower = g_ascii_strdown(name, -1);
    // With no error object passed, a bad name shows only as -1, and the current action stays as it
    // was.
    int action = zapi_enum_parse(&WatchdogAction_lookup, lower, -1, nullptr);
    if (action < 0) {
        return -1;
    }
    watchdog_set_action(static_cast<WatchdogAction>(action));
    return 0;
}

void watchdog_set_action(WatchdogAction action)
{
    watchdog_action = action;
}

WatchdogAction watchdog_get_action()
{
    return watchdog_action;
}

void zmp_watchdog_set_action(WatchdogAction action, Error **errp)
{
    watchdog_set_action(action);
}

void watchdog_perform_action()
{
    switch (watchdog_action) {
    case WATCHDOG_ACTION_RESET:
        zapi_event_send_watchdog(WATCHDOG_ACTION_RESET, &error_abort);
        zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        break;
    case WATCHDOG_ACTION_SHUTDOWN:
        zapi_event_send_watchdog(WATCHDOG_ACTION_SHUTDOWN, &error_abort);
        zyva_system_powerdown_request();
        break;
    case WATCHDOG_ACTION_POWEROFF:
        // The program ends through the main loop's orderly shutdown, so
        // block devices are flushed and the log closed; exit status 0.
        zapi_event_send_watchdog(WATCHDOG_ACTION_POWEROFF, &error_abort);
        zyva_system_shutdown_request_status(SHUTDOWN_CAUSE_GUEST_SHUTDOWN, 0);
        break;
    case WATCHDOG_ACTION_PAUSE:
        // The stop is prepared first, so the event and the stop it
        // announces cannot be split by another stop request.
        zyva_system_vmstop_request_prepare();
        zapi_event_send_watchdog(WATCHDOG_ACTION_PAUSE, &error_abort);
        zyva_system_vmstop_request(RUN_STATE_WATCHDOG);
        break;
    case WATCHDOG_ACTION_DEBUG:
        zapi_event_send_watchdog(WATCHDOG_ACTION_DEBUG, &error_abort);
        // Debug only reports; no change of run state is requested.
        fprintf(stderr, "watchdog: timer fired\n");
        break;
    case WATCHDOG_ACTION_NONE:
        zapi_event_send_watchdog(WATCHDOG_ACTION_NONE, &error_abort);
        break;
    case WATCHDOG_ACTION_INJECT_NMI:
        zapi_event_send_watchdog(WATCHDOG_ACTION_INJECT_NMI, &error_abort);
        nmi_monitor_handle(0, nullptr);
        break;
    default:
        // An action without a case above ends here, so a new enum value needs its own.
        g_assert_not_reached();
    }
}
