// The per-vCPU enabled test of the generated emitters.
#pragma once

#include "util/osdep.h"
#include <atomic>

#include "hw/core/cpu.h"
#include "trace/event.h"

// Whether bit is set in the vCPU's active trace bitmap.
static inline bool trace_vcpu_bit_on(const CPUState *cpu, uint32_t bit)
{
    return bit < 32 && (cpu->trace_dstate.load(std::memory_order_relaxed) >> bit & 1) != 0;
}
