// The accelerator framework: the "accel" type, choosing and starting an
// accelerator from the machine's "accel" option, and the fixed answers of
// what this build does not contain.
#include "util/osdep.h"

#include <algorithm>

#include "sysemu/accel.h"

#include "hw/boards.h"
#include "hw/zdev-properties.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-misc.h"

unsigned long tcg_tb_size;

namespace {

// Accelerator names are read into a buffer of this size: longer names are
// cut to one byte less.
constexpr size_t ACCEL_NAME_BUF = 10;

const TypeRegistration accel_type = {
    .name = TYPE_ACCEL,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(AccelState),
    .class_size = sizeof(AccelClass),
};

void accel_register_types()
{
    type_register_static(&accel_type);
}

// The "accel" value of the machine options; null when the group or the
// value is missing.
const char *machine_accel_option()
{
    ZyvaOptsList *list = zyva_find_opts_err("machine", nullptr);
    ZyvaOpts *opts = list ? zyva_opts_find(list, nullptr) : nullptr;
    return opts ? zyva_opt_get(opts, "accel") : nullptr;
}

// Copies the name up to the next ':' or the end into buf, cut to
// size - 1 characters; returns the position after the whole name.
const char *read_accel_name(char *buf, size_t size, const char *p)
{
    size_t n = strcspn(p, ":");
    size_t copy = std::min(n, size - 1);
    memcpy(buf, p, copy);
    buf[copy] = 0;
    return p + n;
}

} // namespace

type_init(accel_register_types)

AccelClass *accel_find(const char *opt_name)
{
    g_autofree char *class_name = g_strdup_printf("%s" ACCEL_CLASS_SUFFIX, opt_name);
    ObjectClass *oc = object_class_by_name(class_name);
    return oc ? ACCEL_CLASS(oc) : nullptr;
}

int accel_init_machine(AccelClass *acc, Machine *ms)
{
    ObjectClass *oc = OBJECT_CLASS(acc);
    AccelState *accel = ACCEL(object_new(object_class_get_name(oc)));
    ms->accelerator = accel;
    acc->allowed->store(true);
    int ret = acc->init_machine(ms);
    if (ret < 0) {
        ms->accelerator = nullptr;
        acc->allowed->store(false);
        object_unref(OBJECT(accel));
    }
    return ret;
}

void accel_register_compat_props(AccelState *accel)
{
    AccelClass *ac = ACCEL_GET_CLASS(accel);
    zdev_prop_register_global_list(ac->global_props);
}

void configure_accelerator(Machine *ms)
{
    const char *accel = machine_accel_option();
    if (!accel) {
        accel = "tcg";
    }
    bool init_failed = false;
    AccelClass *acc = nullptr;
    int ret = -1;
    for (const char *p = accel; ret < 0 && *p;) {
        if (*p == ':') {
            p++;
        }
        char buf[ACCEL_NAME_BUF];
        p = read_accel_name(buf, sizeof(buf), p);
        acc = accel_find(buf);
        if (!acc) {
            continue;
        }
        if (acc->available && !acc->available()) {
            printf("%s not supported for this target\n", acc->name);
            continue;
        }
        ret = accel_init_machine(acc, ms);
        if (ret < 0) {
            init_failed = true;
            error_report("failed to initialize %s: %s", acc->name, strerror(-ret));
        }
    }
    if (ret < 0) {
        if (!init_failed) {
            error_report("-machine accel=%s: No accelerator found", accel);
        }
        exit(1);
    }
    if (init_failed) {
        error_report("Back to %s accelerator", acc->name);
    }
}

int kvm_available()
{
    return 0;
}

int xen_available()
{
    return 0;
}

TargetInfo *zmp_query_target(Error **errp)
{
    TargetInfo *info = g_new0(TargetInfo, 1);
    info->arch = g_strdup("i386");
    return info;
}
