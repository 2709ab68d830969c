// The trace helper of guest memory accesses in translated code.
#include "util/osdep.h"

#include "cputlb-internal.h"
#include "exec/helper-trace-mem.h"
#include "tcg/tcg.h"
#include "trace/control.h"

void helper_trace_guest_mem_before_exec_proxy(CPUArchState *env, uint32_t vaddr, uint32_t info)
{
    trace_guest_mem_before_exec_proxy(cputlb_env_cpu(env), vaddr, uint8_t(info));
}

// Touches no translator global.
static const HelperInfo trace_mem_helper[] = {
    {reinterpret_cast<void *>(&helper_trace_guest_mem_before_exec_proxy),
     "trace_guest_mem_before_exec_proxy", HELPER_NO_GLOBALS, 0x4},
};
TCG_HELPER_TABLE(trace_mem_helper)
