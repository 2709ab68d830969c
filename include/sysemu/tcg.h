// Whether the translator (the tcg accelerator) is in use: its class's
// allowed flag (accel/tcg/tcg-all.cc), set when configure_accelerator
// starts it.
#pragma once

#include "util/osdep.h"

#include <atomic>

// Set once at accelerator configuration, before any vCPU runs.
extern std::atomic<bool> tcg_allowed;

static inline bool tcg_enabled()
{
    return tcg_allowed.load(std::memory_order_relaxed);
}
