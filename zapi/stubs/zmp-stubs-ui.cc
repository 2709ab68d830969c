// Stubs of the remote-display commands: no remote-display server is built
// in.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-ui.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

void zmp_set_password(const char *protocol, const char *password, bool has_connected,
                      const char *connected, Error **errp)
{
    not_available(errp, "set_password");
}

void zmp_expire_password(const char *protocol, const char *time, Error **errp)
{
    not_available(errp, "expire_password");
}

SpiceInfo *zmp_query_spice(Error **errp)
{
    not_available(errp, "query-spice");
    return nullptr;
}

VncInfo *zmp_query_vnc(Error **errp)
{
    not_available(errp, "query-vnc");
    return nullptr;
}

VncInfo2List *zmp_query_vnc_servers(Error **errp)
{
    not_available(errp, "query-vnc-servers");
    return nullptr;
}

void zmp_change_vnc_password(const char *password, Error **errp)
{
    not_available(errp, "change-vnc-password");
}
