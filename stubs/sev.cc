// No secure encrypted virtualisation in this build: the SEV queries of the
// machine protocol fail for every program, whatever its guest target.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

SevInfo *zmp_query_sev(Error **errp)
{
    error_set_generic(errp, "SEV feature is not available");
    return nullptr;
}

SevLaunchMeasureInfo *zmp_query_sev_launch_measure(Error **errp)
{
    error_set_generic(errp, "Measurement is not available");
    return nullptr;
}

SevCapability *zmp_query_sev_capabilities(Error **errp)
{
    error_set_generic(errp, "SEV feature is not available");
    return nullptr;
}
