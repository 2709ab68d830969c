// Stubs of the user-interface commands that no part of this build serves:
// the remote-display ones, and those the input layer has not taken yet.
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

MouseInfoList *zmp_query_mice(Error **errp)
{
    not_available(errp, "query-mice");
    return nullptr;
}

void zmp_send_key(KeyValueList *keys, bool has_hold_time, int64_t hold_time, Error **errp)
{
    not_available(errp, "send-key");
}

void zmp_input_send_event(bool has_device, const char *device, bool has_head, int64_t head,
                          InputEventList *events, Error **errp)
{
    not_available(errp, "input-send-event");
}
