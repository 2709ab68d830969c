// The I/O APIC's state and class, for its own files and tests.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/i386/ioapic.h"
#include "hw/sysbus.h"

struct Monitor;

#define IOAPIC_COMMON(obj) OBJECT_CHECK(IOAPICCommonState, (obj), TYPE_IOAPIC_COMMON)
#define IOAPIC_COMMON_CLASS(klass)                                                                 \
    OBJECT_CLASS_CHECK(IOAPICCommonClass, (klass), TYPE_IOAPIC_COMMON)
#define IOAPIC_COMMON_GET_CLASS(obj) OBJECT_GET_CLASS(IOAPICCommonClass, (obj), TYPE_IOAPIC_COMMON)

inline constexpr int MAX_IOAPICS = 1;

// Register window offsets (only offset & 0xff decodes).
inline constexpr uint64_t IOAPIC_IOREGSEL = 0x00;
inline constexpr uint64_t IOAPIC_IOWIN = 0x10;
inline constexpr uint64_t IOAPIC_EOI = 0x40;

// Registers behind IOWIN.
inline constexpr uint8_t IOAPIC_REG_ID = 0x00;
inline constexpr uint8_t IOAPIC_REG_VER = 0x01;
inline constexpr uint8_t IOAPIC_REG_ARB = 0x02;
inline constexpr uint8_t IOAPIC_REG_REDTBL_BASE = 0x10;

// Redirection entry fields.
inline constexpr int IOAPIC_LVT_DEST_SHIFT = 56;
inline constexpr int IOAPIC_LVT_DEST_IDX_SHIFT = 48;
inline constexpr uint64_t IOAPIC_LVT_MASKED = 1ull << 16;
inline constexpr uint64_t IOAPIC_LVT_TRIGGER_MODE = 1ull << 15;
inline constexpr uint64_t IOAPIC_LVT_REMOTE_IRR = 1ull << 14;
inline constexpr uint64_t IOAPIC_LVT_POLARITY = 1ull << 13;
inline constexpr uint64_t IOAPIC_LVT_DELIV_STATUS = 1ull << 12;
inline constexpr uint64_t IOAPIC_LVT_DEST_MODE = 1ull << 11;
inline constexpr int IOAPIC_LVT_DELIV_MODE_SHIFT = 8;
inline constexpr uint64_t IOAPIC_RO_BITS = IOAPIC_LVT_REMOTE_IRR | IOAPIC_LVT_DELIV_STATUS;
inline constexpr int IOAPIC_DM_EXTINT = 7;
inline constexpr int IOAPIC_ID_SHIFT = 24;
inline constexpr uint32_t IOAPIC_ID_MASK = 0x0f;
inline constexpr int IOAPIC_VER_ENTRIES_SHIFT = 16;

struct IOAPICCommonState {
    SysBusDevice busdev;
    MemoryRegion io_memory;
    uint8_t id;
    uint8_t ioregsel;
    uint32_t irr;
    uint64_t ioredtbl[IOAPIC_NUM_PINS];
    uint8_t version;
};

struct IOAPICCommonClass {
    SysBusDeviceClass parent_class;

    DeviceRealize *realize;
    int (*pre_save)(IOAPICCommonState *s);
    int (*post_load)(IOAPICCommonState *s);
};

extern IOAPICCommonState *ioapic_table[MAX_IOAPICS];
extern int ioapic_no;

void ioapic_reset_common(Device *dev);
void ioapic_print_info(IOAPICCommonState *s, Monitor *mon);
