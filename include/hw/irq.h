// Interrupt lines: the smallest wire of the emulated machine.
//
// A line is an object of type "irq" that calls its receiver's handler with
// the level a sender drives.  Lines are reference counted like every
// object: a device's GPIO input line is owned by the device through a child
// property, a line returned by the allocators below belongs to the caller
// until it is handed on.  A line array is a plain g_new array of line
// pointers that its owner frees.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "zom/object.h"

#define TYPE_IRQ "irq"

// The receiver of a line: its opaque pointer, the line's number and the
// level driven.
typedef void (*IrqHandler)(void *opaque, int n, int level);

struct IrqLine {
    Object parent_obj;
    IrqHandler handler;
    void *opaque;
    int32_t n;
};
static_assert(std::is_standard_layout_v<IrqLine> &&
              std::is_trivially_default_constructible_v<IrqLine>);

#define IRQ_LINE(obj) OBJECT_CHECK(IrqLine, (obj), TYPE_IRQ)

// A new line numbered n.
IrqLine *zyva_allocate_irq(IrqHandler handler, void *opaque, int n);
// count new lines numbered 0 .. count - 1.
IrqLine **irq_allocate_array(IrqHandler handler, void *opaque, int count);
// Grows lines (null: none, and n_old is taken as 0) by count new lines
// numbered n_old .. n_old + count - 1; returns the (moved) array.
IrqLine **irq_extend_array(IrqLine **lines, int n_old, IrqHandler handler, void *opaque, int count);
// Drops the caller's reference.
void irq_free(IrqLine *line);
// irq_free() of each line, then frees the array itself.
void irq_free_array(IrqLine **lines, int count);

// Calls the line's handler; a null line is ignored.
void irq_set_level(IrqLine *line, int level);

inline void irq_raise(IrqLine *line)
{
    irq_set_level(line, 1);
}

// Raises target at once (lines start low, so the inverse of low) and
// returns a line that drives target with the logical inverse of each level.
IrqLine *irq_invert(IrqLine *target);
// A line that drives first and then second with each level; both must be
// given.
IrqLine *irq_split(IrqLine *first, IrqLine *second);
// count lines; line i forwards each level to (*target)[i] as the slot holds
// it at that moment, and does nothing while the slot is null.  Lets a
// device hand out lines before their receivers exist.
IrqLine **irq_proxy(IrqLine ***target, int count);
// For each line i: a saved copy takes over line i's handler, opaque pointer
// and number, then line i calls handler with the address of the copy's
// slot (an IrqLine **) as opaque, so that handler can look at the level and
// forward it with irq_set_level(*slot, level).
void irq_intercept_lines(IrqLine **lines, IrqHandler handler, int count);
