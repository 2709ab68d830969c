// Target-specific CPU-model queries of the machine protocol.
#pragma once

#include "util/osdep.h"

struct CpuModelBaselineInfo;
struct CpuModelCompareInfo;
struct CpuModelInfo;
struct Error;

// query-cpu-model-comparison and query-cpu-model-baseline; NULL with errp
// set when the target cannot answer.
CpuModelCompareInfo *arch_query_cpu_model_comparison(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                     Error **errp);
CpuModelBaselineInfo *arch_query_cpu_model_baseline(CpuModelInfo *modela, CpuModelInfo *modelb,
                                                    Error **errp);
