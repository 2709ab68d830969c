// The machine's two global address spaces and their root regions, made
// once at start-up by exec_memory_init (exec/cpu-common.h) and kept for the
// whole run.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"

// "system": a container of 2^64 bytes, the root of address_space_memory.
MemoryRegion *get_system_memory();
// "io": 0x10000 ports whose unclaimed reads give all ones and whose
// unclaimed writes are dropped; the root of address_space_io.
MemoryRegion *get_system_io();

// "memory": guest physical memory.
extern AddressSpace address_space_memory;
// "I/O": the x86 port space.
extern AddressSpace address_space_io;
