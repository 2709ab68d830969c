// The SEV queries of the machine protocol for a program that brings its
// own target: SEV is never available.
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
