// placeholder: being written (the stub answers until the real command lands)
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {
void not_available(Error **errp, const char *command)
{
    error_set_generic(errp, "The command %s is not available in this build yet", command);
}
} // namespace

HotpluggableCPUList *zmp_query_hotpluggable_cpus(Error **errp)
{
    not_available(errp, "query-hotpluggable-cpus");
    return nullptr;
}
