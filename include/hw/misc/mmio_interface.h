// "mmio_interface": maps host memory as RAM over part of an I/O region, so
// that code fetches and accesses there go straight to the memory.  The
// memory system creates it when a region hands out a pointer for direct
// execution; a user cannot.
//
// "start", "end" and "ro" are ordinary properties; the pointer properties
// "host_ptr" and "subregion" have no text form and are set by board code
// (mmio_interface_set_pointers) before realize.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/zdev-core.h"

#define TYPE_MMIO_INTERFACE "mmio_interface"

struct MMIOInterface {
    Device parent_obj;

    // The region the window is mapped into (a MemoryRegion).
    void *subregion;
    // The window: a RAM region named "ram" over host_ptr.
    MemoryRegion ram_mem;
    // Inclusive byte range of the window inside subregion.
    uint64_t start;
    uint64_t end;
    bool ro;
    void *host_ptr;
};

#define MMIO_INTERFACE(obj) OBJECT_CHECK(MMIOInterface, (obj), TYPE_MMIO_INTERFACE)

// Sets "host_ptr" and "subregion"; only before realize.
void mmio_interface_set_pointers(MMIOInterface *s, void *host_ptr, MemoryRegion *subregion);
