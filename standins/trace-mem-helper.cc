// Stand-in for the trace helper of guest memory accesses in translated code.
#include "util/osdep.h"

#include "hw/core/cpu.h"
#include "standins/trace-mem-helper.h"
#include "tcg/tcg.h"
#include "trace/control.h"

// The x86 vCPU record holds its CPUState first and the architectural state
// directly after it.
static CPUState *env_cpu(CPUArchState *env)
{
    return reinterpret_cast<CPUState *>(reinterpret_cast<char *>(env) -
                                        ROUND_UP(sizeof(CPUState), 16));
}

void helper_trace_guest_mem_before_exec_proxy(CPUArchState *env, uint32_t vaddr, uint32_t info)
{
    trace_guest_mem_before_exec_proxy(env_cpu(env), vaddr, uint8_t(info));
}

// Touches no translator global.
static const HelperInfo trace_mem_helper[] = {
    {reinterpret_cast<void *>(&helper_trace_guest_mem_before_exec_proxy),
     "trace_guest_mem_before_exec_proxy", HELPER_NO_GLOBALS, 0x4},
};
TCG_HELPER_TABLE(trace_mem_helper)
