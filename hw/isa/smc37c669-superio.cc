// The "smc37c669-superio" chip: one parallel port at 0x3BC (IRQ 7, DMA 3),
// two serial ports at 0x3F8 (IRQ 4) and 0x2F8 (IRQ 3), a floppy controller
// at 0x3F0 (IRQ 6, DMA 2), the keyboard controller and no IDE controller.
#include "util/osdep.h"

#include "hw/isa/superio.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Answers, for each function of the chip, whether it exists and which port base, IRQ and DMA
// channel it has. The callbacks return constants picked at most by index and do not read sio, so
// every instance of the chip gives the same answers. smc37c669_class_init hands them to the parent
// type through the tables of SuperIoClass, each with the number of indexes it covers. Only the
// enabled callbacks put a limit on index, so the other answers mean something only for an index
// that is enabled.
bool get_parallel_enabled(SuperIoDevice *sio, uint8_t index)
{
    return index == 0;
}

uint16_t get_parallel_iobase(SuperIoDevice *sio, uint8_t index)
{
    return 0x3bc;
}

unsigned int get_parallel_irq(SuperIoDevice *sio, uint8_t index)
{
    return 7;
}

unsigned int get_parallel_dma(SuperIoDevice *sio, uint8_t index)
{
    return 3;
}

bool get_serial_enabled(SuperIoDevice *sio, uint8_t index)
{
    return index < 2;
}

// Index 0 gives 0x3f8 and each other index 0x2f8; get_serial_irq splits the same way, so a port
// keeps its matching IRQ.
uint16_t get_serial_iobase(SuperIoDevice *sio, uint8_t index)
{
    return index ? 0x2f8 : 0x3f8;
}

unsigned int get_serial_irq(SuperIoDevice *sio, uint8_t index)
{
    return index ? 3 : 4;
}

bool get_fdc_enabled(SuperIoDevice *sio, uint8_t index)
{
    return index == 0;
}

uint16_t get_fdc_iobase(SuperIoDevice *sio, uint8_t index)
{
    return 0x3f0;
}

unsigned int get_fdc_irq(SuperIoDevice *sio, uint8_t index)
{
    return 6;
}

unsigned int get_fdc_dma(SuperIoDevice *sio, uint8_t index)
{
    return 2;
}

void smc37c669_class_init(ObjectClass *klass, void *data)
{
    SuperIoClass *sc = ISA_SUPERIO_CLASS(klass);

    sc->parallel = {
        .count = 1,
        .is_enabled = get_parallel_enabled,
        .get_iobase = get_parallel_iobase,
        .get_irq = get_parallel_irq,
        .get_dma = get_parallel_dma,
    };
    // No DMA callback is set for the serial ports. The count must agree with the limit in
    // get_serial_enabled.
    sc->serial = {
        .count = 2,
        .is_enabled = get_serial_enabled,
        .get_iobase = get_serial_iobase,
        .get_irq = get_serial_irq,
    };
    sc->floppy = {
        .count = 1,
        .is_enabled = get_fdc_enabled,
        .get_iobase = get_fdc_iobase,
        .get_irq = get_fdc_irq,
        .get_dma = get_fdc_dma,
    };
    // With a count of 0 there is no index to ask about, so no callbacks are set.
    sc->ide.count = 0;
}

const TypeRegistration smc37c669_type_info = {
    .name = TYPE_SMC37C669_SUPERIO,
    .parent = TYPE_ISA_SUPERIO,
    .instance_size = sizeof(SuperIoDevice),
    .class_size = sizeof(SuperIoClass),
    .class_init = smc37c669_class_init,
};

void smc37c669_register_types()
{
    type_register_static(&smc37c669_type_info);
}

} // namespace

type_init(smc37c669_register_types)
