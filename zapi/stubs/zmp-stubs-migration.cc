// Stubs of the COLO migration commands, whose owner is not built yet.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-migration.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

void zmp_x_colo_lost_heartbeat(Error **errp)
{
    not_available(errp, "x-colo-lost-heartbeat");
}

void zmp_xen_set_replication(bool enable, bool primary, bool has_failover, bool failover,
                             Error **errp)
{
    not_available(errp, "xen-set-replication");
}

ReplicationStatus *zmp_query_xen_replication_status(Error **errp)
{
    not_available(errp, "query-xen-replication-status");
    return nullptr;
}

void zmp_xen_colo_do_checkpoint(Error **errp)
{
    not_available(errp, "xen-colo-do-checkpoint");
}
