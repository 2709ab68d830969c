// Stubs of the user-interface commands until the user interface implements
// them; the file goes when it lands.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-ui.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

void zmp_screendump(const char *filename, bool has_device, const char *device, bool has_head,
                    int64_t head, Error **errp)
{
    not_available(errp, "screendump");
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
