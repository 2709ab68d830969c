// The power-management control and status ports 0xB2 and 0xB3 of the PC
// chipset, through which firmware and operating systems signal the chipset
// (typically to raise a system-management interrupt).  Not a device: a
// power-management function embeds the record and maps the ports with
// apm_init.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"

struct PCIDevice;
struct VMStateDescription;

inline constexpr uint16_t APM_CNT_IOPORT = 0xb2;
inline constexpr uint16_t APM_STS_IOPORT = 0xb3;

// Told of every control-port write, after apmc holds the value, on the
// thread that wrote the port.
typedef void (*apm_ctrl_changed_t)(uint32_t val, void *arg);

struct APMState {
    uint8_t apmc;
    uint8_t apms;

    apm_ctrl_changed_t callback;
    void *arg;
    MemoryRegion io;
};

// Keeps the callback (may be null) and maps the two ports at 0xB2 of the
// I/O space of dev's bus.
void apm_init(PCIDevice *dev, APMState *apm, apm_ctrl_changed_t callback, void *arg);

// "APM State": for owners to embed in their own saved state (with
// VMSTATE_STRUCT); it has no registration of its own.
extern const VMStateDescription vmstate_apm;
