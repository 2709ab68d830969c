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

MemdevList *zmp_query_memdev(Error **errp)
{
    not_available(errp, "query-memdev");
    return nullptr;
}
