// Stand-in for the saved-state registry: keeps the registrations that the
// device layer makes, and nothing else.
#include "util/osdep.h"

#include "migration/vmstate.h"

namespace {

struct Registration {
    const VMStateDescription *vmsd;
    const void *opaque;
    int instance_id;
};

GArray *registrations()
{
    static GArray *list = g_array_new(false, false, sizeof(Registration));
    return list;
}

} // namespace

const VMStateInfo vmstate_info_bool = {.name = "bool"};
const VMStateInfo vmstate_info_int32 = {.name = "int32"};
const VMStateInfo vmstate_info_uint32 = {.name = "uint32"};
const VMStateInfo vmstate_info_int64 = {.name = "int64"};
const VMStateInfo vmstate_info_timer = {.name = "timer"};

int vmstate_register_with_alias_id(Device *dev, int instance_id, const VMStateDescription *vmsd,
                                   void *opaque, int alias_id, int required_for_version,
                                   Error **errp)
{
    Registration r = {vmsd, opaque, instance_id};
    g_array_append_val(registrations(), r);
    return 0;
}

void vmstate_unregister(Device *dev, const VMStateDescription *vmsd, void *opaque)
{
    GArray *list = registrations();
    for (guint i = list->len; i-- > 0;) {
        const Registration &r = g_array_index(list, Registration, i);
        if (r.vmsd == vmsd && r.opaque == opaque) {
            g_array_remove_index(list, i);
        }
    }
}

bool vmstate_check_only_migratable(const VMStateDescription *vmsd)
{
    return true;
}

int vmstate_registration_count(const VMStateDescription *vmsd, const void *opaque)
{
    GArray *list = registrations();
    int count = 0;
    for (guint i = 0; i < list->len; i++) {
        const Registration &r = g_array_index(list, Registration, i);
        count += r.vmsd == vmsd && r.opaque == opaque;
    }
    return count;
}

int vmstate_registration_instance_id(const VMStateDescription *vmsd, const void *opaque)
{
    GArray *list = registrations();
    for (guint i = 0; i < list->len; i++) {
        const Registration &r = g_array_index(list, Registration, i);
        if (r.vmsd == vmsd && r.opaque == opaque) {
            return r.instance_id;
        }
    }
    return -2;
}
