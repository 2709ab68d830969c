// Interrupt lines and arrays of lines.
#include "util/osdep.h"

#include "hw/irq.h"

namespace {

void irq_invert_handler(void *opaque, int n, int level)
{
    auto *target = static_cast<IrqLine *>(opaque);
    irq_set_level(target, !level);
}

// A split line carries its two targets in the same allocation, so that
// they go with it.
struct SplitLine {
    IrqLine line;
    IrqLine *targets[2];
};

void irq_split_handler(void *opaque, int n, int level)
{
    auto **targets = static_cast<IrqLine **>(opaque);
    irq_set_level(targets[0], level);
    irq_set_level(targets[1], level);
}

// opaque is the slot that will hold the target array; n is the line's
// index in it.
void irq_proxy_handler(void *opaque, int n, int level)
{
    IrqLine **targets = *static_cast<IrqLine ***>(opaque);
    if (targets) {
        irq_set_level(targets[n], level);
    }
}

const TypeRegistration irq_type_info = {
    .name = TYPE_IRQ,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(IrqLine),
};

void irq_register_types()
{
    type_register_static(&irq_type_info);
}

} // namespace

type_init(irq_register_types)

    IrqLine *zyva_allocate_irq(IrqHandler handler, void *opaque, int n)
{
    IrqLine *line = IRQ_LINE(object_new(TYPE_IRQ));
    line->handler = handler;
    line->opaque = opaque;
    line->n = n;
    return line;
}

IrqLine **irq_extend_array(IrqLine **lines, int n_old, IrqHandler handler, void *opaque, int count)
{
    g_assert(count >= 0);
    if (!lines) {
        n_old = 0;
    }
    g_assert(n_old >= 0);
    lines = g_renew(IrqLine *, lines, size_t(n_old) + size_t(count));
    for (int i = 0; i < count; i++) {
        lines[n_old + i] = zyva_allocate_irq(handler, opaque, n_old + i);
    }
    return lines;
}

IrqLine **irq_allocate_array(IrqHandler handler, void *opaque, int count)
{
    return irq_extend_array(nullptr, 0, handler, opaque, count);
}

void irq_free(IrqLine *line)
{
    object_unref(OBJECT(line));
}

void irq_free_array(IrqLine **lines, int count)
{
    for (int i = 0; i < count; i++) {
        irq_free(lines[i]);
    }
    g_free(lines);
}

void irq_set_level(IrqLine *line, int level)
{
    if (!line) {
        return;
    }
    line->handler(line->opaque, line->n, level);
}

IrqLine *irq_invert(IrqLine *target)
{
    // The target is low, like every new line; its inverse is high.
    irq_set_level(target, 1);
    return zyva_allocate_irq(irq_invert_handler, target, 0);
}

IrqLine *irq_split(IrqLine *first, IrqLine *second)
{
    g_assert(first && second);
    auto *split = g_new0(SplitLine, 1);
    object_initialize(split, sizeof(*split), TYPE_IRQ);
    OBJECT(split)->free = g_free;
    split->targets[0] = first;
    split->targets[1] = second;
    split->line.handler = irq_split_handler;
    split->line.opaque = split->targets;
    split->line.n = 0;
    return &split->line;
}

IrqLine **irq_proxy(IrqLine ***target, int count)
{
    return irq_allocate_array(irq_proxy_handler, target, count);
}

// The saved lines live as long as the intercepted ones, which are never
// released while intercepted.
void irq_intercept_lines(IrqLine **lines, IrqHandler handler, int count)
{
    IrqLine **saved = irq_allocate_array(nullptr, nullptr, count);
    for (int i = 0; i < count; i++) {
        saved[i]->handler = lines[i]->handler;
        saved[i]->opaque = lines[i]->opaque;
        saved[i]->n = lines[i]->n;
        lines[i]->handler = handler;
        lines[i]->opaque = &saved[i];
    }
}
