// Generic super I/O chips: one ISA device that, at realize, creates the
// classic PC peripherals as its children from a class record that each
// concrete chip fills: up to three parallel ports, up to four serial ports,
// a floppy controller, the keyboard controller and optionally an IDE
// controller.
//
// A chip's parallel and serial ports take the back-ends of -parallel and
// -serial by index; an index without one gets a new "null" back-end named
// "discarding-parallel%d" or "discarding-serial%d", which also names the
// child.  A back-end that already has its front end (or a multiplexer with
// all its front ends) fails the chip's realize; a child that fails to
// realize ends the program.
#pragma once

#include "util/osdep.h"

#include "hw/isa/isa.h"

#define TYPE_ISA_SUPERIO "isa-superio"
#define TYPE_FDC37M81X_SUPERIO "fdc37m81x-superio"
#define TYPE_SMC37C669_SUPERIO "smc37c669-superio"

inline constexpr int SUPERIO_MAX_PARALLEL = 3;
inline constexpr int SUPERIO_MAX_SERIAL = 4;

struct SuperIoDevice;

// One function group of a chip.  An absent is_enabled means every
// instance is present; an absent get_iobase or get_irq leaves the child's
// default.  get_dma is never consulted by the realize.
struct SuperIoFuncs {
    size_t count;
    bool (*is_enabled)(SuperIoDevice *sio, uint8_t index);
    uint16_t (*get_iobase)(SuperIoDevice *sio, uint8_t index);
    unsigned int (*get_irq)(SuperIoDevice *sio, uint8_t index);
    unsigned int (*get_dma)(SuperIoDevice *sio, uint8_t index);
};

struct SuperIoClass {
    DeviceClass parent_class;

    SuperIoFuncs parallel;
    SuperIoFuncs serial;
    SuperIoFuncs floppy;
    SuperIoFuncs ide;
};

struct SuperIoDevice {
    ISADevice parent_obj;

    ISADevice *parallel[SUPERIO_MAX_PARALLEL];
    ISADevice *serial[SUPERIO_MAX_SERIAL];
    ISADevice *floppy;
    ISADevice *kbc;
    ISADevice *ide;
};

#define ISA_SUPERIO(obj) OBJECT_CHECK(SuperIoDevice, (obj), TYPE_ISA_SUPERIO)
#define ISA_SUPERIO_CLASS(klass) OBJECT_CLASS_CHECK(SuperIoClass, (klass), TYPE_ISA_SUPERIO)
#define ISA_SUPERIO_GET_CLASS(obj) OBJECT_GET_CLASS(SuperIoClass, (obj), TYPE_ISA_SUPERIO)
