// "split-irq": one input line and N outputs that all follow it, so that
// one source can drive several interrupt inputs.  "num-lines" (1 to
// MAX_SPLIT_LINES - 1) is set before realize.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "hw/zdev-core.h"

#define TYPE_SPLIT_IRQ "split-irq"

inline constexpr int MAX_SPLIT_LINES = 16;

struct SplitIrq {
    Device parent_obj;

    // The unnamed GPIO outputs, declared at realize.
    IrqLine *out_irq[MAX_SPLIT_LINES];
    // "num-lines".
    uint16_t num_lines;
};
static_assert(std::is_standard_layout_v<SplitIrq> &&
              std::is_trivially_default_constructible_v<SplitIrq>);

#define SPLIT_IRQ(obj) OBJECT_CHECK(SplitIrq, (obj), TYPE_SPLIT_IRQ)
