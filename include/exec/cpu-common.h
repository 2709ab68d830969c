// Guest physical memory as the CPU, the loaders and old device code see it:
// set-up of the memory system, buffer access to address_space_memory,
// writes that also patch ROM, and the host mappings of guest memory with
// the waiters for the single bounce buffer.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"

struct BottomHalf;

// Start-up, once, before any region is made: the special regions of the
// page map, the two global address spaces and the map-client lock.
void exec_memory_init();

// address_space_rw on address_space_memory without attributes; the result
// is dropped.  A length of 0 or less does nothing.
void cpu_physical_memory_rw(hwaddr addr, uint8_t *buf, int32_t len, bool is_write);

// Writes into RAM and ROM alike (also read-only RAM and ROM devices in ROM
// mode) and skips every other region in the range; for loaders.
void cpu_physical_memory_write_rom(AddressSpace *as, hwaddr addr, const uint8_t *buf, int32_t len);
// Nothing to do on this host: the instruction cache is coherent, and
// translated code is invalidated through the dirty tracking instead.
void cpu_flush_icache_range(hwaddr start, int32_t len);

// Whether the byte at phys_addr is neither RAM nor a ROM device in ROM mode.
bool cpu_physical_memory_is_io(hwaddr phys_addr);

// address_space_map/unmap on address_space_memory.
void *cpu_physical_memory_map(hwaddr addr, hwaddr *plen, bool is_write);
void cpu_physical_memory_unmap(void *buffer, hwaddr len, bool is_write, hwaddr access_len);

// A caller whose map request got null queues a bottom half that is
// scheduled once when the bounce buffer is free (at once when it is free
// already); each registration is consumed by that one scheduling.
void map_client_register(BottomHalf *bh);
// Removes the first registration of bh still queued.
void map_client_unregister(BottomHalf *bh);
