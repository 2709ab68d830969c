// Stubs of the general machine-protocol commands until their owners
// (the Xen devices and the VM generation id)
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

GuidInfo *zmp_query_vm_generation_id(Error **errp)
{
    not_available(errp, "query-vm-generation-id");
    return nullptr;
}
