// The 8254 programmable interval timer: three counters clocked at
// 1,193,182 Hz behind four I/O ports.
//
// The counters are not stepped.  Each one remembers the virtual-clock time
// at which its count was loaded, and every read or output query works out
// the elapsed input ticks from the clock.  Only counter 0 has a timer (it
// fires at each output transition and drives the output line); counter 2's
// gate and output belong to the PC speaker port, which reaches them
// through pit_set_gate and pit_get_channel_info.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/isa/isa.h"
#include "util/thread.h"

struct IrqLine;
struct Timer;

#define TYPE_PIT_COMMON "pit-common"
#define TYPE_ISA_PIT "isa-pit"

// The input clock of every counter.
inline constexpr int PIT_FREQ = 1193182;

struct PITChannelState {
    // Initial count, 1..65536 (a written 0 means 65536).
    int32_t count;
    // What a counter-latch command captured.
    uint16_t latched_count;
    // 0: nothing latched; else the access mode (1, 2 or 3) in which the
    // latched value is still to be read.
    uint8_t count_latched;
    // 1: a status byte waits to be read.
    uint8_t status_latched;
    uint8_t status;
    // Read and write access states: 1 low byte, 2 high byte, 3 word with
    // the low byte next, 4 word with the high byte next.
    uint8_t read_state;
    uint8_t write_state;
    // Low byte of a word write, kept until the high byte comes.
    uint8_t write_latch;
    // Access mode of the control word: 1 LSB, 2 MSB, 3 LSB then MSB.
    uint8_t rw_mode;
    // Counter mode 0-7.
    uint8_t mode;
    // Kept and reported; the counters always count in binary.
    uint8_t bcd;
    uint8_t gate;
    // Virtual-clock ns at which counting (re)started.
    int64_t count_load_time;
    // Virtual-clock ns of the next output transition, -1 for none.
    int64_t next_transition_time;
    // Counter 0 only: null on counters 1 and 2.
    Timer *irq_timer;
    IrqLine *irq;
    // 1: counter 0's interrupt is held off by the enable input.
    uint32_t irq_disabled;
};

struct PITCommonState {
    ISADevice dev;
    MemoryRegion ioports;
    uint32_t iobase;
    PITChannelState channels[3];
    // Guards the channels.  Port reads take it alone, without the big
    // lock, so that a guest polling the counters or the speaker port does
    // not wait on the main loop; everything else takes it inside the big
    // lock.  A spin lock: it is held for a few hundred nanoseconds, and a
    // polling vCPU put to sleep behind counter 0's timer would wait for
    // the host to schedule it again.
    ZyvaSpin lock;
};

// What pit_get_channel_info reports of one counter.
struct PITChannelInfo {
    int gate;
    int mode;
    int initial_count;
    int out;
};

struct PITCommonClass {
    DeviceClass parent_class;

    void (*set_channel_gate)(PITCommonState *s, PITChannelState *sc, int val);
    void (*get_channel_info)(PITCommonState *s, PITChannelState *sc, PITChannelInfo *info);
    void (*pre_save)(PITCommonState *s);
    void (*post_load)(PITCommonState *s);
};

#define PIT_COMMON(obj) OBJECT_CHECK(PITCommonState, (obj), TYPE_PIT_COMMON)
#define PIT_COMMON_CLASS(klass) OBJECT_CLASS_CHECK(PITCommonClass, (klass), TYPE_PIT_COMMON)
#define PIT_COMMON_GET_CLASS(obj) OBJECT_GET_CLASS(PITCommonClass, (obj), TYPE_PIT_COMMON)

// Creates and realizes an "isa-pit" at base on bus.  Counter 0's output
// goes to alt_irq when one is given, else to ISA IRQ isa_irq.
ISADevice *pit_init(ISABus *bus, int base, int isa_irq, IrqLine *alt_irq);

// Sets the gate input (0 or 1) of counter channel (0-2).
void pit_set_gate(ISADevice *dev, int channel, int val);
// Gate, mode, initial count and output level of counter channel now.
void pit_get_channel_info(ISADevice *dev, int channel, PITChannelInfo *info);

// The saved-state description "i8254" that "pit-common" registers.
extern const VMStateDescription vmstate_pit_common;
