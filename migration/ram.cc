// Guest RAM in a migration.
#include "util/osdep.h"

#include "migration/ram.h"

#include "exec/ramblock.h"
#include "util/rcu.h"

MigrationStats ram_counters;
XbzrleCacheStats xbzrle_counters;

uint64_t ram_bytes_total()
{
    uint64_t total = 0;
    rcu_read_lock();
    RAMBlock *block;
    RAMBLOCK_FOREACH (block) {
        total += block->used_length.load(std::memory_order_relaxed);
    }
    rcu_read_unlock();
    return total;
}

uint64_t ram_bytes_remaining()
{
    // No RAM migration state exists until RAM sending runs.
    return 0;
}

int xbzrle_cache_resize(int64_t new_size, Error **errp)
{
    // No cache exists before the first XBZRLE migration sets one up.
    return 0;
}
