// Shared set-up of the RAM, dirty-tracking and page-map tests.
#pragma once

#include "util/osdep.h"

#include <mutex>
#include <string>

#include "exec/phys-dispatch.h"
#include "exec/ram_addr.h"
#include "exec/ramblock.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "take-error.h"

// Registers the object-model types and makes the special regions, once per
// process.
inline void ram_test_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        module_call_init(MODULE_INIT_ZOM);
        io_mem_init();
    });
}

// Holds the big lock, which every change of the memory map needs.
struct BigLock {
    BigLock() { zyva_mutex_lock_iothread(); }
    ~BigLock() { zyva_mutex_unlock_iothread(); }
    BigLock(const BigLock &) = delete;
    BigLock &operator=(const BigLock &) = delete;
};

// Marks every page of [start, start + length) clean for every client.
inline void clean_all_clients(ram_addr_t start, ram_addr_t length)
{
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        cpu_physical_memory_test_and_clear_dirty(start, length, c);
    }
}
