// RAM-block notifications until NUMA configuration lands: no notifier
// exists, so they are only counted.
#include "util/osdep.h"

#include "standins/ram-block-notify.h"

std::atomic<uint64_t> ram_block_notify_add_count{0};
std::atomic<uint64_t> ram_block_notify_remove_count{0};

void ram_block_notify_add(void *host, size_t size)
{
    ram_block_notify_add_count.fetch_add(1, std::memory_order_relaxed);
}

void ram_block_notify_remove(void *host, size_t size)
{
    ram_block_notify_remove_count.fetch_add(1, std::memory_order_relaxed);
}
