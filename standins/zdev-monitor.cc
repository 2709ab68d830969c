// Stand-in for device creation from option sets (see
// standins/zdev-monitor.h).
#include "util/osdep.h"

#include "hw/zdev-core.h"
#include "standins/zdev-monitor.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zom/object.h"

int zdev_device_help(ZyvaOpts *opts)
{
    const char *driver = zyva_opt_get(opts, "driver");
    if (driver && (!strcmp(driver, "help") || !strcmp(driver, "?"))) {
        GSList *list = object_class_get_list_sorted(TYPE_DEVICE, false);
        for (GSList *el = list; el; el = el->next) {
            error_printf("name \"%s\"\n", object_class_get_name(static_cast<ObjectClass *>(el->data)));
        }
        g_slist_free(list);
        return 1;
    }
    if (driver && zyva_opt_has_help_opt(opts)) {
        error_printf("properties of \"%s\" are not listed in this build\n", driver);
        return 1;
    }
    return 0;
}

Device *zdev_device_add(ZyvaOpts *opts, Error **errp)
{
    error_set_generic(errp, "devices cannot be created from -device in this build yet");
    return nullptr;
}
