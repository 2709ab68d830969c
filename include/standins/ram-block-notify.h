// RAM-block notifiers, told about the host range of every RAM block that
// comes and goes.
//
// Stand-in until NUMA configuration lands: nothing registers a notifier, so
// the calls only count.
#pragma once

#include "util/osdep.h"

#include <atomic>

void ram_block_notify_add(void *host, size_t size);
void ram_block_notify_remove(void *host, size_t size);

// Calls so far, for tests.
extern std::atomic<uint64_t> ram_block_notify_add_count;
extern std::atomic<uint64_t> ram_block_notify_remove_count;
