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

BalloonInfo *zmp_query_balloon(Error **errp)
{
    not_available(errp, "query-balloon");
    return nullptr;
}

void zmp_balloon(int64_t value, Error **errp)
{
    not_available(errp, "balloon");
}
