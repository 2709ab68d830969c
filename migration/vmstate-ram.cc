// The migration ids of RAM blocks: guest RAM sections name each block by
// the id its region's registration gives it.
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

void vmstate_unregister_ram(MemoryRegion *mr, Device *dev)
{
    ram_block_unset_idstr(mr->ram_block);
}
