// RAM registration for migration until migration lands: only the block id
// that registration gives.
#include "util/osdep.h"

#include "exec/memory.h"
#include "exec/ramblock.h"
#include "migration/vmstate.h"

void vmstate_register_ram(MemoryRegion *mr, Device *dev)
{
    ram_block_set_idstr(mr->ram_block, memory_region_name(mr), dev);
}

void vmstate_register_ram_global(MemoryRegion *mr)
{
    vmstate_register_ram(mr, nullptr);
}
