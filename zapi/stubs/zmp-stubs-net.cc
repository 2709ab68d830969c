// Stubs of the network commands until the networking layer implements them;
// the file goes when that layer lands.
#include "util/osdep.h"

#include "util/error.h"
#include "monitor/monitor-internal.h"
#include "zapi-gen/zapi-commands-net.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

void zmp_set_link(const char *name, bool up, Error **errp)
{
    not_available(errp, "set_link");
}

void zmp_netdev_del(const char *id, Error **errp)
{
    not_available(errp, "netdev_del");
}

RxFilterInfoList *zmp_query_rx_filter(bool has_name, const char *name, Error **errp)
{
    not_available(errp, "query-rx-filter");
    return nullptr;
}

// Registered by the monitor beside the schema's commands.
void zmp_netdev_add(ZDict *args, ZObject **ret, Error **errp)
{
    not_available(errp, "netdev_add");
}
