// Stubs of the migration commands whose owners are not built yet: the
// outgoing and incoming starts and cancel, and COLO's commands.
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

void zmp_migrate_cancel(Error **errp)
{
    not_available(errp, "migrate_cancel");
}

void zmp_migrate(const char *uri, bool has_blk, bool blk, bool has_inc, bool inc, bool has_detach,
                 bool detach, Error **errp)
{
    not_available(errp, "migrate");
}

void zmp_migrate_incoming(const char *uri, Error **errp)
{
    not_available(errp, "migrate-incoming");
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
