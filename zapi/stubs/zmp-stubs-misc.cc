// Stubs of the general machine-protocol commands until their owners
// (guest memory dumps, the Xen devices and the VM generation id)
// implement them; each goes when its owner lands.  Every
// stub fails, so a client sees the command exists but is not served yet.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}

} // namespace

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

void zmp_xen_load_devices_state(const char *filename, Error **errp)
{
    not_available(errp, "xen-load-devices-state");
}

GuidInfo *zmp_query_vm_generation_id(Error **errp)
{
    not_available(errp, "query-vm-generation-id");
    return nullptr;
}
