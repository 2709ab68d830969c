// The helper through which translated code reports "guest_mem_before_exec"
// for a guest memory access.
#pragma once

#include "util/osdep.h"

struct CPUArchState;

// Reports the access at guest address vaddr with its trace info byte for
// the vCPU that owns env.
void helper_trace_guest_mem_before_exec_proxy(CPUArchState *env, uint32_t vaddr, uint32_t info);
