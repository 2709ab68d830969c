// The x86 target cannot compare or combine CPU models.
#include "util/osdep.h"

#include "sysemu/cpu-model.h"
#include "util/error.h"

// Refuses CPU model comparison and baseline alike: either call leaves both models unread, puts a
// generic error in errp and returns null, so callers must take a null result as failure.
CpuModelCompareInfo *arch_query_cpu_model_comparison(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                     Error **errp)
{
    error_set_generic(errp, "this feature or command is not currently supported");
    return nullptr;
}

CpuModelBaselineInfo *arch_query_cpu_model_baseline(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                    Error **errp)
{
    error_set_generic(errp, "this feature or command is not currently supported");
    return nullptr;
}
