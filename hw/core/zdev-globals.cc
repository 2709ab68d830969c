// Global property defaults: -global options and the compatibility tables
// of the machine and the accelerator, applied to every new device.
#include "util/osdep.h"

#include <vector>

#include "hw/zdev-properties.h"
#include "util/error-report.h"
#include "util/error.h"

namespace {

// In registration order; records live for the whole process, so the list
// is never freed.
std::vector<GlobalPropertyDefault *> &global_props()
{
    static auto *list = new std::vector<GlobalPropertyDefault *>;
    return *list;
}

} // namespace

void zdev_prop_register_global(GlobalPropertyDefault *prop)
{
    global_props().push_back(prop);
}

void zdev_prop_register_compat(const char *driver, const char *property, const char *value)
{
    GlobalPropertyDefault *prop = g_new0(GlobalPropertyDefault, 1);
    prop->driver = driver;
    prop->property = property;
    prop->value = value;
    prop->errp = &error_abort;
    zdev_prop_register_global(prop);
}

void zdev_prop_register_global_list(const GlobalPropertyDefault *props)
{
    for (const GlobalPropertyDefault *p = props; p && p->driver; p++) {
        zdev_prop_register_compat(p->driver, p->property, p->value);
    }
}

void zdev_prop_register_global_array(GlobalPropertyDefault *props)
{
    for (GlobalPropertyDefault *p = props; p->driver; p++) {
        zdev_prop_register_global(p);
    }
}

// Runs after every instance init hook, so a default overrides both the
// static defaults and what the hooks set; a later record for the same
// property wins.
void zdev_prop_set_globals(Device *dev)
{
    auto &list = global_props();
    for (size_t i = 0; i < list.size(); i++) {
        GlobalPropertyDefault *prop = list[i];
        if (!object_dynamic_cast(OBJECT(dev), prop->driver)) {
            continue;
        }
        prop->used = true;

        Error *err = nullptr;
        object_property_parse(OBJECT(dev), prop->value, prop->property, &err);
        if (!err) {
            continue;
        }
        error_prepend(&err, "can't apply global %s.%s=%s: ", prop->driver, prop->property,
                      prop->value);
        // A device plugged at run time must not end the program: only
        // user defaults can fail there, and they only warn.
        if (dev->hotplugged || !prop->errp) {
            g_assert(prop->user_provided);
            warn_report_err(err);
        } else {
            error_propagate(prop->errp, err);
        }
    }
}

bool zdev_prop_check_globals()
{
    bool ret = false;
    for (GlobalPropertyDefault *prop : global_props()) {
        if (!prop->user_provided || prop->used) {
            continue;
        }
        ObjectClass *oc =
            object_class_dynamic_cast(object_class_by_name(prop->driver), TYPE_DEVICE);
        if (!oc) {
            warn_report("global %s.%s has invalid class name", prop->driver, prop->property);
            ret = true;
            continue;
        }
        // A device of a hotpluggable class may still be plugged later.
        if (!DEVICE_CLASS(oc)->hotpluggable) {
            warn_report("global %s.%s=%s not used", prop->driver, prop->property, prop->value);
            ret = true;
        }
    }
    return ret;
}
