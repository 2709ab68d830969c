// Stubs of the run-state commands until program start-up ("query-status")
// and the watchdog devices ("watchdog-set-action") implement them.  Each
// goes when its owner lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-run-state.h"

StatusInfo *zmp_query_status(Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet", "query-status");
    return nullptr;
}

void watchdog_set_action(WatchdogAction action, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "watchdog-set-action");
}
