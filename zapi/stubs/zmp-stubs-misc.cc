// Stubs of the general machine-protocol commands until their owners (the
// monitor, CPU execution, the memory system and the machine
// start-up) implement them; each goes when its owner
// lands.  Every stub fails, so a client sees the command exists but is not
// served yet.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

void zmp_zmp_capabilities(bool has_enable, ZMPCapabilityList *enable, Error **errp)
{
    not_available(errp, "zmp_capabilities");
}

VersionInfo *zmp_query_version(Error **errp)
{
    not_available(errp, "query-version");
    return nullptr;
}

CommandInfoList *zmp_query_commands(Error **errp)
{
    not_available(errp, "query-commands");
    return nullptr;
}

void zmp_add_client(const char *protocol, const char *fdname, bool has_skipauth, bool skipauth,
                    bool has_tls, bool tls, Error **errp)
{
    not_available(errp, "add_client");
}

NameInfo *zmp_query_name(Error **errp)
{
    not_available(errp, "query-name");
    return nullptr;
}

KvmInfo *zmp_query_kvm(Error **errp)
{
    not_available(errp, "query-kvm");
    return nullptr;
}

UuidInfo *zmp_query_uuid(Error **errp)
{
    not_available(errp, "query-uuid");
    return nullptr;
}

EventInfoList *zmp_query_events(Error **errp)
{
    not_available(errp, "query-events");
    return nullptr;
}

void zmp_quit(Error **errp)
{
    not_available(errp, "quit");
}

void zmp_stop(Error **errp)
{
    not_available(errp, "stop");
}

void zmp_system_reset(Error **errp)
{
    not_available(errp, "system_reset");
}

void zmp_system_powerdown(Error **errp)
{
    not_available(errp, "system_powerdown");
}

void zmp_cpu_add(int64_t id, Error **errp)
{
    not_available(errp, "cpu-add");
}

void zmp_cont(Error **errp)
{
    not_available(errp, "cont");
}

void zmp_system_wakeup(Error **errp)
{
    not_available(errp, "system_wakeup");
}

char *zmp_human_monitor_command(const char *command_line, bool has_cpu_index, int64_t cpu_index,
                                Error **errp)
{
    not_available(errp, "human-monitor-command");
    return nullptr;
}

ObjectPropertyInfoList *zmp_zom_list(const char *path, Error **errp)
{
    not_available(errp, "zom-list");
    return nullptr;
}

ZObject *zmp_zom_get(const char *path, const char *property, Error **errp)
{
    not_available(errp, "zom-get");
    return nullptr;
}

void zmp_zom_set(const char *path, const char *property, ZObject *value, Error **errp)
{
    not_available(errp, "zom-set");
}

void zmp_change(const char *device, const char *target, bool has_arg, const char *arg, Error **errp)
{
    not_available(errp, "change");
}

ObjectTypeInfoList *zmp_zom_list_types(bool has_implements, const char *implements,
                                       bool has_abstract, bool abstract, Error **errp)
{
    not_available(errp, "zom-list-types");
    return nullptr;
}

ObjectPropertyInfoList *zmp_device_list_properties(const char *z_typename, Error **errp)
{
    not_available(errp, "device-list-properties");
    return nullptr;
}

ObjectPropertyInfoList *zmp_zom_list_properties(const char *z_typename, Error **errp)
{
    not_available(errp, "zom-list-properties");
    return nullptr;
}

void zmp_device_del(const char *id, Error **errp)
{
    not_available(errp, "device_del");
}

void zmp_dump_guest_memory(bool paging, const char *protocol, bool has_detach, bool detach,
                           bool has_begin, int64_t begin, bool has_length, int64_t length,
                           bool has_format, DumpGuestMemoryFormat format, Error **errp)
{
    not_available(errp, "dump-guest-memory");
}

DumpQueryResult *zmp_query_dump(Error **errp)
{
    not_available(errp, "query-dump");
    return nullptr;
}

DumpGuestMemoryCapability *zmp_query_dump_guest_memory_capability(Error **errp)
{
    not_available(errp, "query-dump-guest-memory-capability");
    return nullptr;
}

void zmp_dump_skeys(const char *filename, Error **errp)
{
    not_available(errp, "dump-skeys");
}

void zmp_object_add(const char *zom_type, const char *id, bool has_props, ZObject *props,
                    Error **errp)
{
    not_available(errp, "object-add");
}

void zmp_object_del(const char *id, Error **errp)
{
    not_available(errp, "object-del");
}

void zmp_getfd(const char *fdname, Error **errp)
{
    not_available(errp, "getfd");
}

void zmp_closefd(const char *fdname, Error **errp)
{
    not_available(errp, "closefd");
}

CpuModelCompareInfo *zmp_query_cpu_model_comparison(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                    Error **errp)
{
    not_available(errp, "query-cpu-model-comparison");
    return nullptr;
}

CpuModelBaselineInfo *zmp_query_cpu_model_baseline(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                   Error **errp)
{
    not_available(errp, "query-cpu-model-baseline");
    return nullptr;
}

AddFdInfo *zmp_add_fd(bool has_fdset_id, int64_t fdset_id, bool has_opaque, const char *opaque,
                      Error **errp)
{
    not_available(errp, "add-fd");
    return nullptr;
}

void zmp_remove_fd(int64_t fdset_id, bool has_fd, int64_t fd, Error **errp)
{
    not_available(errp, "remove-fd");
}

FdsetInfoList *zmp_query_fdsets(Error **errp)
{
    not_available(errp, "query-fdsets");
    return nullptr;
}

ACPIOSTInfoList *zmp_query_acpi_ospm_status(Error **errp)
{
    not_available(errp, "query-acpi-ospm-status");
    return nullptr;
}

void zmp_xen_load_devices_state(const char *filename, Error **errp)
{
    not_available(errp, "xen-load-devices-state");
}

GICCapabilityList *zmp_query_gic_capabilities(Error **errp)
{
    not_available(errp, "query-gic-capabilities");
    return nullptr;
}

GuidInfo *zmp_query_vm_generation_id(Error **errp)
{
    not_available(errp, "query-vm-generation-id");
    return nullptr;
}

void zmp_x_oob_test(bool lock, Error **errp)
{
    not_available(errp, "x-oob-test");
}
