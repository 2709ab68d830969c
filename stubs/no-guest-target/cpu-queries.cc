// The CPU-model queries of the machine protocol for a program that brings
// its own target: it has no CPU models to show.
#include "util/osdep.h"

#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"

CpuDefinitionInfoList *zmp_query_cpu_definitions(Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "query-cpu-definitions");
    return nullptr;
}

CpuModelExpansionInfo *zmp_query_cpu_model_expansion(CpuModelExpansionType type,
                                                     CpuModelInfo *model, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet",
                      "query-cpu-model-expansion");
    return nullptr;
}
