// The 16550A-compatible UART core and its ISA wrapper.
//
// SerialState is the register model: eight byte registers, 16-byte receive
// and transmit FIFOs, five prioritised interrupt sources on one line, modem
// control and status lines, break and loopback.  Devices embed or allocate
// it; the ISA device "isa-serial" and the port-I/O and memory-mapped
// helpers below put it on a bus.
//
// A device that embeds a core binds `chr` (a character-device property),
// sets `base_rate`, calls serial_realize_core(), creates an 8-byte I/O
// region over serial_io_ops with the core as opaque, and binds `irq`
// whenever it likes: driving an unbound line does nothing.
//
// Everything runs under the big lock.
#pragma once

#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "exec/memory.h"
#include "hw/irq.h"
#include "migration/vmstate.h"
#include "util/fifo8.h"
#include "util/timer.h"

struct Chardev;
struct Error;
struct ISABus;

#define TYPE_ISA_SERIAL "isa-serial"

// Line status register bits that callers test.
inline constexpr uint8_t UART_LSR_THRE = 0x20;
inline constexpr uint8_t UART_LSR_TEMT = 0x40;

// Bytes in each FIFO.
inline constexpr uint32_t UART_FIFO_LENGTH = 16;

struct SerialState {
    // Divisor latch: low byte DLL, high byte DLM.
    uint16_t divider;
    // Receive buffer while the FIFOs are off.
    uint8_t rbr;
    uint8_t thr;
    // The byte being handed to the back-end.
    uint8_t tsr;
    uint8_t ier;
    uint8_t iir;
    uint8_t lcr;
    uint8_t mcr;
    uint8_t lsr;
    uint8_t msr;
    uint8_t scr;
    // The bits of the last FCR write that stay (mask 0xC9).
    uint8_t fcr;
    // Copy of fcr taken for the saved state.
    uint8_t fcr_vmstate;
    // A THR-empty interrupt is pending; reading IIR can clear it while
    // LSR THRE stays set.  -1 while loading: absent from the stream.
    int32_t thr_ipending;
    IrqLine *irq;
    CharFrontEnd chr;
    // Break state (LCR bit 6) last sent to the back-end.
    int break_enable;
    // Memory-mapped variant: register index = address >> reg_shift.
    int reg_shift;
    // Input clock / 16: bits per second at divisor 1.
    int base_rate;
    // Times the byte in tsr waited for a writable back-end; 0 = none.
    uint32_t tsr_retry;
    // Main-loop source of the pending writable watch, 0 = none.
    uint32_t watch_tag;
    // Non-zero: each receive first requests a system wake-up.
    uint32_t wakeup;

    Fifo8 recv_fifo;
    Fifo8 xmit_fifo;
    // 1, 4, 8 or 14.
    uint8_t recv_trigger;

    Timer *fifo_timeout_timer;
    int timeout_ipending;
    // One character frame at the current speed and format, in ns.
    uint64_t char_time_ns;
    // -1: the back-end has no modem lines; 0 polling off; 1 on.
    int poll_msl;
    Timer *modem_status_poll;
    MemoryRegion io;
};

extern const VMStateDescription vmstate_serial;
// The port-I/O register window (register = address & 7, 1-byte accesses).
extern const MemoryRegionOps serial_io_ops;
// Memory-mapped windows indexed by DeviceEndian.
extern const MemoryRegionOps serial_mm_ops[3];

// Sets up a core whose chr is bound and base_rate set.  False with "Can't
// create serial device, empty char device" (nothing done) without a
// back-end.
bool serial_realize_core(SerialState *s, Error **errp);
// Detaches the front end (the back-end stays), frees timers and FIFOs and
// unregisters the reset handler.
void serial_exit_core(SerialState *s);
void serial_reset(void *opaque);
void serial_set_frequency(SerialState *s, uint32_t frequency);

// Register access, for devices that wrap the core in their own windows.
uint64_t serial_ioport_read(void *opaque, hwaddr addr, unsigned size);
void serial_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);

// A UART at base in the I/O space io; ends the program without a back-end
// or when chr already has its front end.
SerialState *serial_init(int base, IrqLine *irq, int baudbase, Chardev *chr, MemoryRegion *io);
// A memory-mapped UART with register spacing 1 << regshift; ends the
// program as serial_init() does.
SerialState *serial_mm_init(MemoryRegion *address_space, hwaddr base, int regshift, IrqLine *irq,
                            int baudbase, Chardev *chr, DeviceEndian end);

// "isa-serial" number index on bus, bound to chr; ends the program when
// chr already has its front end or the realize fails.
void serial_isa_init(ISABus *bus, int index, Chardev *chr);
// One "isa-serial" for each configured serial back-end from..to-1.
void serial_hds_isa_init(ISABus *bus, int from, int to);
