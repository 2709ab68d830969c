// Stand-in for the generated emitter of DEVICE_DELETED.
#include "util/osdep.h"

#include "standins/zapi-event-device-deleted.h"
#include "zapi/zmp-event.h"
#include "zobject/zdict.h"

namespace {

// The generated event enumeration will fix the real number.
constexpr int ZAPI_EVENT_DEVICE_DELETED = 8;

} // namespace

void zapi_event_send_device_deleted(bool has_device, const char *device, const char *path,
                                    Error **errp)
{
    ZmpEventFuncEmit emit = zmp_event_get_emitter();
    if (!emit) {
        return;
    }
    ZDict *dict = zmp_event_build_dict("DEVICE_DELETED");
    ZDict *data = zdict_new();
    if (has_device) {
        zdict_put_str(data, "device", device);
    }
    zdict_put_str(data, "path", path);
    zdict_put_obj(dict, "data", data);
    emit(ZAPI_EVENT_DEVICE_DELETED, dict, errp);
    zobject_unref(dict);
}
