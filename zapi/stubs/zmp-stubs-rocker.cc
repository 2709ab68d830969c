// The rocker switch queries: this system has no rocker switch, so each
// fails as a feature that is not enabled.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-rocker.h"

namespace {

void no_rocker(Error **errp)
{
    error_set_generic(errp, "The feature '%s' is not enabled", "rocker");
}

} // namespace

RockerSwitch *zmp_query_rocker(const char *name, Error **errp)
{
    no_rocker(errp);
    return nullptr;
}

RockerPortList *zmp_query_rocker_ports(const char *name, Error **errp)
{
    no_rocker(errp);
    return nullptr;
}

RockerOfDpaFlowList *zmp_query_rocker_of_dpa_flows(const char *name, bool has_tbl_id,
                                                   uint32_t tbl_id, Error **errp)
{
    no_rocker(errp);
    return nullptr;
}

RockerOfDpaGroupList *zmp_query_rocker_of_dpa_groups(const char *name, bool has_type, uint8_t type,
                                                     Error **errp)
{
    no_rocker(errp);
    return nullptr;
}
