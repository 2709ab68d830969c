// Stubs of the rocker switch queries until the virtio devices and backends
// provide their answers; the file goes when they land.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-rocker.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

RockerSwitch *zmp_query_rocker(const char *name, Error **errp)
{
    not_available(errp, "query-rocker");
    return nullptr;
}

RockerPortList *zmp_query_rocker_ports(const char *name, Error **errp)
{
    not_available(errp, "query-rocker-ports");
    return nullptr;
}

RockerOfDpaFlowList *zmp_query_rocker_of_dpa_flows(const char *name, bool has_tbl_id,
                                                   uint32_t tbl_id, Error **errp)
{
    not_available(errp, "query-rocker-of-dpa-flows");
    return nullptr;
}

RockerOfDpaGroupList *zmp_query_rocker_of_dpa_groups(const char *name, bool has_type, uint8_t type,
                                                     Error **errp)
{
    not_available(errp, "query-rocker-of-dpa-groups");
    return nullptr;
}
