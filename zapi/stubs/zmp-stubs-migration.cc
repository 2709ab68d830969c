// Stubs of the migration commands until the migration subsystem
// implements them; the file goes when it lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-migration.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

MigrationInfo *zmp_query_migrate(Error **errp)
{
    not_available(errp, "query-migrate");
    return nullptr;
}

void zmp_migrate_set_capabilities(MigrationCapabilityStatusList *capabilities, Error **errp)
{
    not_available(errp, "migrate-set-capabilities");
}

MigrationCapabilityStatusList *zmp_query_migrate_capabilities(Error **errp)
{
    not_available(errp, "query-migrate-capabilities");
    return nullptr;
}

void zmp_migrate_set_parameters(MigrateSetParameters *arg, Error **errp)
{
    not_available(errp, "migrate-set-parameters");
}

MigrationParameters *zmp_query_migrate_parameters(Error **errp)
{
    not_available(errp, "query-migrate-parameters");
    return nullptr;
}

void zmp_migrate_start_postcopy(Error **errp)
{
    not_available(errp, "migrate-start-postcopy");
}

void zmp_x_colo_lost_heartbeat(Error **errp)
{
    not_available(errp, "x-colo-lost-heartbeat");
}

void zmp_migrate_cancel(Error **errp)
{
    not_available(errp, "migrate_cancel");
}

void zmp_migrate_continue(MigrationStatus state, Error **errp)
{
    not_available(errp, "migrate-continue");
}

void zmp_migrate_set_downtime(double value, Error **errp)
{
    not_available(errp, "migrate_set_downtime");
}

void zmp_migrate_set_speed(int64_t value, Error **errp)
{
    not_available(errp, "migrate_set_speed");
}

void zmp_migrate_set_cache_size(int64_t value, Error **errp)
{
    not_available(errp, "migrate-set-cache-size");
}

int64_t zmp_query_migrate_cache_size(Error **errp)
{
    not_available(errp, "query-migrate-cache-size");
    return 0;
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
