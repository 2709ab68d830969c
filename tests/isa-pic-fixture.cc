#include "util/osdep.h"

#include "isa-pic-fixture.h"

#include "exec/address-spaces.h"
#include "exec/ioport.h"
#include "hw/intc/i8259.h"
#include "hw/isa/isa.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace test_pic {

namespace {

int out_level;
IrqLine *out_line;

void record_output(void *, int, int level)
{
    out_level = level;
    irq_set_level(out_line, level);
}

// Holds the big lock for the fixture's work unless the caller does.
class BigLock {
public:
    BigLock() : taken_(!zyva_mutex_iothread_locked())
    {
        if (taken_) {
            zyva_mutex_lock_iothread();
        }
    }
    ~BigLock()
    {
        if (taken_) {
            zyva_mutex_unlock_iothread();
        }
    }

private:
    bool taken_;
};

IrqLine **the_pair()
{
    static IrqLine **irqs = [] {
        ISABus *bus = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        IrqLine **lines = i8259_init(bus, zyva_allocate_irq(record_output, nullptr, 0));
        isa_bus_irqs(bus, lines);
        return lines;
    }();
    return irqs;
}

// ICW1 (edge, cascade, ICW4 follows), ICW2 (vector base), ICW3, ICW4
// (8086 mode, auto EOI), then OCW1 with nothing masked.
void init_chip(uint16_t base, uint8_t vector_base, uint8_t icw3)
{
    cpu_outb(base, 0x11);
    cpu_outb(base + 1, vector_base);
    cpu_outb(base + 1, icw3);
    cpu_outb(base + 1, 0x03);
    cpu_outb(base + 1, 0x00);
}

void init_pair(uint8_t master_base)
{
    IrqLine **lines = the_pair();
    for (int i = 0; i < 16; i++) {
        irq_set_level(lines[i], 0);
    }
    init_chip(0x20, master_base, 0x04);
    init_chip(0xa0, 0x70, 0x02);
}

} // namespace

void request_vector(int vector)
{
    BigLock lock;
    init_pair(uint8_t(vector & 0xf8));
    irq_set_level(the_pair()[vector & 7], 1);
}

void clear()
{
    BigLock lock;
    init_pair(0x08);
}

IrqLine **isa_irqs()
{
    BigLock lock;
    return the_pair();
}

int output_level()
{
    return out_level;
}

void connect_output(IrqLine *line)
{
    out_line = line;
}

NoPic::NoPic() : saved_(pic_master_device)
{
    pic_master_device = nullptr;
}

NoPic::~NoPic()
{
    pic_master_device = saved_;
}

} // namespace test_pic
