// Safe work on a vCPU until vCPU threads exist: nothing runs translated
// code, so the work runs at once on the calling thread.
#include "util/osdep.h"

#include "hw/core/cpu.h"

void async_safe_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data)
{
    func(cpu, data);
}
