// The helper through which translated code reports "guest_mem_before_exec".
//
// Stand-in: the x86 CPU model will define where its architectural state
// lies in the vCPU record; until then the helper assumes the layout below.
#pragma once

#include "util/osdep.h"

struct CPUArchState;

// Reports the access at guest address vaddr with its trace info byte for
// the vCPU that owns env.
void helper_trace_guest_mem_before_exec_proxy(CPUArchState *env, uint32_t vaddr, uint32_t info);
