// The core machine-protocol commands: identity and version queries, run
// control, the object-model commands, property listings, object-add and
// object-del, the remote-display commands (this system has no remote
// display, so they fail), client hand-over and a few queries.  They run on
// the main thread with the big lock held for the current monitor, except
// x-oob-test, which may run out of band.
#include "util/osdep.h"

#include <climits>
#include <ctime>

#include "block/aio.h"
#include "block/block.h"
#include "chardev/char.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/boards.h"
#include "hw/zdev-core.h"
#include "monitor/monitor-internal.h"
#include "monitor/monitor.h"
#include "block/block-backend.h"
#include "monitor/dump.h"
#include "sysemu/cpus.h"
#include "sysemu/iothread.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "sysemu/version.h"
#include "util/error.h"
#include "util/thread.h"
#include "util/uuid.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-commands-ui.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"
#include "zom/object-interfaces.h"

namespace {

constexpr int64_t kVersionMajor = 2;
constexpr int64_t kVersionMinor = 12;
constexpr int64_t kVersionMicro = 0;

// Posted by x-oob-test with lock false, waited on with lock true.
ZyvaSemaphore *x_oob_test_sem = [] {
    auto *sem = new ZyvaSemaphore;
    zyva_sem_init(sem, 0);
    return sem;
}();

void feature_disabled(Error **errp, const char *feature)
{
    error_set_generic(errp, "The feature '%s' is not enabled", feature);
}

void invalid_parameter(Error **errp, const char *name)
{
    error_set_generic(errp, "Invalid parameter '%s'", name);
}

// The remote-display protocol "spice" is never in use here.
bool zyva_using_spice(Error **errp)
{
    error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "SPICE is not in use");
    return false;
}

// The remote display's own calls: no VNC display exists (-ENODEV).
int vnc_display_password(const char *id, const char *password)
{
    return -ENODEV;
}

int vnc_display_pw_expire(const char *id, time_t expires)
{
    return -ENODEV;
}

} // namespace

// ---- Identity ----

NameInfo *zmp_query_name(Error **errp)
{
    auto *info = g_new0(NameInfo, 1);
    if (zyva_name) {
        info->has_name = true;
        info->name = g_strdup(zyva_name);
    }
    return info;
}

VersionInfo *zmp_query_version(Error **errp)
{
    auto *info = g_new0(VersionInfo, 1);
    info->zyva = g_new0(VersionTriple, 1);
    info->zyva->major = kVersionMajor;
    info->zyva->minor = kVersionMinor;
    info->zyva->micro = kVersionMicro;
    info->package = g_strdup(zyva_build_id());
    return info;
}

KvmInfo *zmp_query_kvm(Error **errp)
{
    // This system has no KVM accelerator.
    return g_new0(KvmInfo, 1);
}

UuidInfo *zmp_query_uuid(Error **errp)
{
    ZyvaUUID uuid;
    memcpy(uuid.data, zyva_uuid, sizeof(uuid.data));
    auto *info = g_new0(UuidInfo, 1);
    info->UUID = zyva_uuid_unparse_strdup(&uuid);
    return info;
}

// No generation-id device is built: a later one registers the "vmgenid"
// type with a "guid" property and is found here unchanged.
GuidInfo *zmp_query_vm_generation_id(Error **errp)
{
    Object *obj = object_resolve_path_type("", "vmgenid", nullptr);
    if (!obj) {
        error_set_generic(errp, "VM Generation ID device not found");
        return nullptr;
    }
    auto *info = g_new0(GuidInfo, 1);
    info->guid = object_property_get_str(obj, "guid", errp);
    if (!info->guid) {
        zapi_free_GuidInfo(info);
        return nullptr;
    }
    return info;
}

// ---- Run control ----

void zmp_quit(Error **errp)
{
    no_shutdown = 0;
    zyva_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP);
}

void zmp_stop(Error **errp)
{
    if (dump_in_progress()) {
        error_set_generic(errp, "There is a dump in process, please wait.");
        return;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        // The machine does not start when the migration ends.
        autostart = 0;
        return;
    }
    vm_stop(RUN_STATE_PAUSED);
}

void zmp_cont(Error **errp)
{
    if (dump_in_progress()) {
        error_set_generic(errp, "There is a dump in process, please wait.");
        return;
    }
    if (runstate_needs_reset()) {
        error_set_generic(errp, "Resetting the Virtual Machine is required");
        return;
    }
    if (runstate_check(RUN_STATE_SUSPENDED)) {
        // A suspended guest is woken by system_wakeup.
        return;
    }
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        blk_iostatus_reset(blk);
    }
    Error *local_err = nullptr;
    bdrv_invalidate_cache_all(&local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        autostart = 1;
        return;
    }
    vm_start();
}

void zmp_system_reset(Error **errp)
{
    zyva_system_reset_request(SHUTDOWN_CAUSE_HOST_ZMP);
}

void zmp_system_powerdown(Error **errp)
{
    zyva_system_powerdown_request();
}

void zmp_system_wakeup(Error **errp)
{
    zyva_system_wakeup_request(WAKEUP_REASON_OTHER);
}

void zmp_cpu_add(int64_t id, Error **errp)
{
    MachineClass *mc = current_machine ? MACHINE_GET_CLASS(current_machine) : nullptr;
    if (!mc || !mc->hot_add_cpu) {
        error_set_generic(errp, "Not supported");
        return;
    }
    mc->hot_add_cpu(id, errp);
}

namespace {

// True when some monitor negotiated out-of-band execution: only an
// out-of-band request can post the semaphore while an in-band one waits.
bool oob_monitor_exists()
{
    zyva_mutex_lock(&monitor_lock);
    bool found = false;
    for (Monitor *mon = mon_list.first; mon && !found; mon = mon->link.next) {
        found = monitor_is_zmp(mon) && mon->zmp_caps[ZMP_CAPABILITY_OOB];
    }
    zyva_mutex_unlock(&monitor_lock);
    return found;
}

} // namespace

void zmp_x_oob_test(bool lock, Error **errp)
{
    if (lock) {
        // A post that came first is taken at once.
        if (zyva_sem_timedwait(x_oob_test_sem, 0) == 0) {
            return;
        }
        if (!oob_monitor_exists()) {
            error_set_generic(errp, "No monitor has the 'oob' capability enabled: nothing "
                                    "could release the lock");
            return;
        }
        zyva_sem_wait(x_oob_test_sem);
        return;
    }
    if (!mon_iothread) {
        zyva_sem_post(x_oob_test_sem);
        return;
    }
    // The release waits until this request's reply is queued (it is, by
    // the time the monitor I/O thread runs its next bottom half), so the
    // request it releases always answers after it.
    aio_bh_schedule_oneshot(
        iothread_get_aio_context(mon_iothread), [](void *) { zyva_sem_post(x_oob_test_sem); },
        nullptr);
}

// ---- The object model ----

ObjectPropertyInfoList *zmp_zom_list(const char *path, Error **errp)
{
    bool ambiguous = false;
    Object *obj = object_resolve_path(path, &ambiguous);
    if (!obj) {
        if (ambiguous) {
            error_set_generic(errp, "Path '%s' is ambiguous", path);
        } else {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        }
        return nullptr;
    }
    ObjectPropertyInfoList *list = nullptr;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        auto *entry = g_new0(ObjectPropertyInfoList, 1);
        entry->value = g_new0(ObjectPropertyInfo, 1);
        entry->value->name = g_strdup(prop->name);
        entry->value->type = g_strdup(prop->type);
        entry->next = list;
        list = entry;
    }
    return list;
}

ZObject *zmp_zom_get(const char *path, const char *property, Error **errp)
{
    Object *obj = object_resolve_path(path, nullptr);
    if (!obj) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        return nullptr;
    }
    return object_property_get_as_value(obj, property, errp);
}

void zmp_zom_set(const char *path, const char *property, ZObject *value, Error **errp)
{
    Object *obj = object_resolve_path(path, nullptr);
    if (!obj) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        return;
    }
    object_property_set_from_value(obj, value, property, errp);
}

namespace {

struct TypeListing {
    ObjectTypeInfoList *list;
};

void add_type_info(ObjectClass *klass, void *opaque)
{
    auto *listing = static_cast<TypeListing *>(opaque);
    auto *info = g_new0(ObjectTypeInfo, 1);
    info->name = g_strdup(object_class_get_name(klass));
    if (object_class_is_abstract(klass)) {
        info->has_abstract = info->abstract = true;
    }
    if (ObjectClass *parent = object_class_get_parent(klass)) {
        info->has_parent = true;
        info->parent = g_strdup(object_class_get_name(parent));
    }
    auto *entry = g_new0(ObjectTypeInfoList, 1);
    entry->value = info;
    entry->next = listing->list;
    listing->list = entry;
}

ObjectPropertyInfo *property_info(const char *name, const char *type, const char *description)
{
    auto *info = g_new0(ObjectPropertyInfo, 1);
    info->name = g_strdup(name);
    info->type = g_strdup(type);
    if (description) {
        info->has_description = true;
        info->description = g_strdup(description);
    }
    return info;
}

// A static property of the class or an ancestor below "device" describes
// itself; one whose kind can neither be set nor create the property is not
// listed (null).  Any other property takes the given type and description.
ObjectPropertyInfo *make_device_property_info(ObjectClass *klass, const char *name,
                                              const char *default_type, const char *description)
{
    ObjectClass *device_class = object_class_by_name(TYPE_DEVICE);
    for (ObjectClass *k = klass; k && k != device_class; k = object_class_get_parent(k)) {
        for (const DeviceProperty *prop = DEVICE_CLASS(k)->props; prop && prop->name; prop++) {
            if (strcmp(name, prop->name) != 0) {
                continue;
            }
            if (!prop->info->set && !prop->info->create) {
                return nullptr;
            }
            return property_info(prop->name, default_type ? default_type : prop->info->name,
                                 prop->info->description);
        }
    }
    return property_info(name, default_type, description);
}

bool hidden_device_property(const char *name)
{
    static constexpr const char *hidden[] = {"type", "realized", "hotpluggable", "hotplugged",
                                             "parent_bus"};
    for (const char *h : hidden) {
        if (strcmp(name, h) == 0) {
            return true;
        }
    }
    return g_str_has_prefix(name, "legacy-");
}

void prepend(ObjectPropertyInfoList **list, ObjectPropertyInfo *info)
{
    auto *entry = g_new0(ObjectPropertyInfoList, 1);
    entry->value = info;
    entry->next = *list;
    *list = entry;
}

} // namespace

ObjectTypeInfoList *zmp_zom_list_types(bool has_implements, const char *implements,
                                       bool has_abstract, bool abstract, Error **errp)
{
    TypeListing listing = {};
    object_class_foreach(add_type_info, has_implements ? implements : nullptr,
                         has_abstract && abstract, &listing);
    return listing.list;
}

ObjectPropertyInfoList *zmp_device_list_properties(const char *z_typename, Error **errp)
{
    ObjectClass *klass = object_class_by_name(z_typename);
    if (!klass) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", z_typename);
        return nullptr;
    }
    if (!object_class_dynamic_cast(klass, TYPE_DEVICE)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "typename", "device");
        return nullptr;
    }
    if (object_class_is_abstract(klass)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "typename",
                          "non-abstract device type");
        return nullptr;
    }
    Object *obj = object_new(z_typename);
    ObjectPropertyInfoList *list = nullptr;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, obj);
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        if (hidden_device_property(prop->name)) {
            continue;
        }
        if (ObjectPropertyInfo *info =
                make_device_property_info(klass, prop->name, prop->type, prop->description)) {
            prepend(&list, info);
        }
    }
    object_unref(obj);
    return list;
}

ObjectPropertyInfoList *zmp_zom_list_properties(const char *z_typename, Error **errp)
{
    ObjectClass *klass = object_class_by_name(z_typename);
    if (!klass) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Class '%s' not found", z_typename);
        return nullptr;
    }
    if (!object_class_dynamic_cast(klass, TYPE_OBJECT)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "typename", "object");
        return nullptr;
    }
    Object *obj = nullptr;
    ObjectPropertyIterator iter;
    if (object_class_is_abstract(klass)) {
        object_class_property_iter_init(&iter, klass);
    } else {
        obj = object_new(z_typename);
        object_property_iter_init(&iter, obj);
    }
    ObjectPropertyInfoList *list = nullptr;
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        prepend(&list, property_info(prop->name, prop->type, prop->description));
    }
    object_unref(obj);
    return list;
}

void zmp_object_add(const char *zom_type, const char *id, bool has_props, ZObject *props,
                    Error **errp)
{
    ZDict *pdict;
    if (has_props) {
        pdict = const_cast<ZDict *>(zobject_to<ZDict>(props));
        if (!pdict) {
            error_set_generic(errp, "Invalid parameter type for '%s', expected: %s", "props",
                              "dict");
            return;
        }
        zobject_ref(pdict);
    } else {
        pdict = zdict_new();
    }
    Visitor *v = zobject_input_visitor_new(pdict);
    Object *obj = user_creatable_add_type(zom_type, id, pdict, v, errp);
    visit_free(v);
    if (obj) {
        object_unref(obj);
    }
    zobject_unref(pdict);
}

void zmp_object_del(const char *id, Error **errp)
{
    user_creatable_del(id, errp);
}

// ---- Queries ----

ACPIOSTInfoList *zmp_query_acpi_ospm_status(Error **errp)
{
    bool ambiguous = false;
    Object *obj = object_resolve_path_type("", TYPE_ACPI_DEVICE_IF, &ambiguous);
    if (!obj) {
        error_set_generic(errp, "command is not supported, missing ACPI device");
        return nullptr;
    }
    ACPIOSTInfoList *head = nullptr;
    ACPIOSTInfoList **prev = &head;
    AcpiDeviceIfClass *adevc = ACPI_DEVICE_IF_GET_CLASS(obj);
    adevc->ospm_status(ACPI_DEVICE_IF(obj), &prev);
    return head;
}

CpuModelCompareInfo *zmp_query_cpu_model_comparison(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                    Error **errp)
{
    error_set_generic(errp, "this feature or command is not currently supported");
    return nullptr;
}

CpuModelBaselineInfo *zmp_query_cpu_model_baseline(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                   Error **errp)
{
    error_set_generic(errp, "this feature or command is not currently supported");
    return nullptr;
}

void zmp_dump_skeys(const char *filename, Error **errp)
{
    feature_disabled(errp, "dump-skeys");
}

GICCapabilityList *zmp_query_gic_capabilities(Error **errp)
{
    feature_disabled(errp, "query-gic-capabilities");
    return nullptr;
}

// ---- Remote displays and client hand-over ----

void zmp_set_password(const char *protocol, const char *password, bool has_connected,
                      const char *connected, Error **errp)
{
    if (has_connected && strcmp(connected, "fail") != 0 && strcmp(connected, "disconnect") != 0 &&
        strcmp(connected, "keep") != 0) {
        invalid_parameter(errp, "connected");
        return;
    }
    if (strcmp(protocol, "spice") == 0) {
        zyva_using_spice(errp);
        return;
    }
    if (strcmp(protocol, "vnc") == 0) {
        if (has_connected && strcmp(connected, "keep") != 0) {
            // VNC cannot drop or refuse its connected clients.
            invalid_parameter(errp, "connected");
            return;
        }
        if (vnc_display_password(nullptr, password) < 0) {
            error_set_generic(errp, "Could not set password");
        }
        return;
    }
    invalid_parameter(errp, "protocol");
}

void zmp_expire_password(const char *protocol, const char *time_text, Error **errp)
{
    time_t when;
    if (strcmp(time_text, "now") == 0) {
        when = 0;
    } else if (strcmp(time_text, "never") == 0) {
        when = time_t(INT64_MAX);
    } else if (time_text[0] == '+') {
        when = time(nullptr) + time_t(g_ascii_strtoll(time_text + 1, nullptr, 10));
    } else {
        when = time_t(g_ascii_strtoll(time_text, nullptr, 10));
    }
    if (strcmp(protocol, "spice") == 0) {
        zyva_using_spice(errp);
        return;
    }
    if (strcmp(protocol, "vnc") == 0) {
        if (vnc_display_pw_expire(nullptr, when) < 0) {
            error_set_generic(errp, "Could not set password");
        }
        return;
    }
    invalid_parameter(errp, "protocol");
}

void zmp_change(const char *device, const char *target, bool has_arg, const char *arg, Error **errp)
{
    if (strcmp(device, "vnc") == 0) {
        feature_disabled(errp, "vnc");
        return;
    }
    zmp_blockdev_change_medium(true, device, false, nullptr, target, has_arg, arg, false,
                               BlockdevChangeReadOnlyMode(0), errp);
}

SpiceInfo *zmp_query_spice(Error **errp)
{
    // Never reached: the monitor removes the command.
    zyva_using_spice(errp);
    return nullptr;
}

VncInfo *zmp_query_vnc(Error **errp)
{
    feature_disabled(errp, "vnc");
    return nullptr;
}

VncInfo2List *zmp_query_vnc_servers(Error **errp)
{
    feature_disabled(errp, "vnc");
    return nullptr;
}

void zmp_change_vnc_password(const char *password, Error **errp)
{
    feature_disabled(errp, "vnc");
}

void zmp_add_client(const char *protocol, const char *fdname, bool has_skipauth, bool skipauth,
                    bool has_tls, bool tls, Error **errp)
{
    int fd = monitor_get_fd(monitor_cur(), fdname, errp);
    if (fd < 0) {
        return;
    }
    if (strcmp(protocol, "spice") == 0) {
        zyva_using_spice(errp);
        close(fd);
        return;
    }
    Chardev *chr = zyva_chr_find(protocol);
    if (!chr) {
        error_set_generic(errp, "protocol '%s' is invalid", protocol);
        close(fd);
        return;
    }
    if (zyva_chr_add_client(chr, fd) < 0) {
        error_set_generic(errp, "failed to add client");
        close(fd);
    }
}

void zmp_client_migrate_info(const char *protocol, const char *hostname, bool has_port,
                             int64_t port, bool has_tls_port, int64_t tls_port,
                             bool has_cert_subject, const char *cert_subject, Error **errp)
{
    if (strcmp(protocol, "spice") != 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", "protocol", "spice");
        return;
    }
    zyva_using_spice(errp);
}
