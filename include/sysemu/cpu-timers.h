// What the clocks and timers use of CPU execution: the guest clocks,
// instruction counting and the warp timer.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/timer.h"

// Non-zero while instruction counting is on.
extern std::atomic<int> use_icount;

// The instruction-count clock in ns.
int64_t cpu_get_icount();
// The virtual CPU clock in ns.
int64_t cpu_get_clock();
// Called when the first virtual-clock expiry moved earlier; lets the
// virtual clock advance while the vCPUs idle under instruction counting.
void zyva_start_warp_timer();
// Notify callback of the main loop's timer lists.
void zyva_timer_notify_cb(void *opaque, ClockType type);
