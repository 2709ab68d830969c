// "or-irq": N input lines and one output line whose level is the logical
// OR of the inputs, so that several sources can share one interrupt input.
// Board code sets "num-lines" (at most MAX_OR_LINES - 1) before realize.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "hw/zdev-core.h"

#define TYPE_OR_IRQ "or-irq"

inline constexpr int MAX_OR_LINES = 16;

struct OrIrqState {
    Device parent_obj;

    // The unnamed GPIO output.
    IrqLine *out_irq;
    // The current level of each input; saved state.
    bool levels[MAX_OR_LINES];
    // "num-lines".
    uint16_t num_lines;
};
static_assert(std::is_standard_layout_v<OrIrqState> &&
              std::is_trivially_default_constructible_v<OrIrqState>);

#define OR_IRQ(obj) OBJECT_CHECK(OrIrqState, (obj), TYPE_OR_IRQ)
