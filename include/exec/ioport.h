// The x86 I/O port space: port access by the monitor and the test protocol,
// and port lists, through which a device describes its ports as a table of
// ranges with 8-, 16- or 32-bit callbacks and maps them as few I/O regions
// at a base port.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"

// One entry of a device's port table.  A table is sorted by offset and ends
// with an entry whose size is 0 (PORTIO_END_OF_LIST).
struct MemoryRegionPortio {
    // Relative to the list's base port.
    uint32_t offset;
    // In ports.
    uint32_t len;
    // Access size in bytes: 1, 2 or 4.
    uint32_t size;
    // Callbacks get the absolute port.
    uint32_t (*read)(void *opaque, uint32_t address);
    void (*write)(void *opaque, uint32_t address, uint32_t data);
    // The first port of the region the entry is mapped in; set by mapping.
    uint32_t base;
};

#define PORTIO_END_OF_LIST()                                                                       \
    {                                                                                              \
    }

struct PortioList {
    const MemoryRegionPortio *ports;
    Object *owner;
    // Where the regions are mapped; null until portio_list_add.
    MemoryRegion *address_space;
    // Regions made so far.
    uint32_t nr;
    // One slot per table entry.
    MemoryRegion **regions;
    void *opaque;
    const char *name;
    bool flush_coalesced_mmio;
};

// Reads of unclaimed ports give all ones of the access width; writes are
// dropped.  The operations of the "io" root.
extern const MemoryRegionOps unassigned_io_ops;

void cpu_outb(uint32_t addr, uint8_t val);
void cpu_outw(uint32_t addr, uint16_t val);
void cpu_outl(uint32_t addr, uint32_t val);
uint8_t cpu_inb(uint32_t addr);
uint16_t cpu_inw(uint32_t addr);
uint32_t cpu_inl(uint32_t addr);

// The table and the name are kept, not copied.
void portio_list_init(PortioList *piolist, Object *owner, const MemoryRegionPortio *callbacks,
                      void *opaque, const char *name);
void portio_list_set_flush_coalesced(PortioList *piolist);
// Unparents the regions; they must have been unmapped (portio_list_del).
void portio_list_destroy(PortioList *piolist);
// Maps the table at port `start` of address_space; entries whose ports
// touch or overlap share one region.
void portio_list_add(PortioList *piolist, MemoryRegion *address_space, uint32_t start);
void portio_list_del(PortioList *piolist);
