// A minimal vCPU model for the tests of the CPU base type, the CPU list and
// the vCPU threads: a CPU type without guest code whose has_work and reset
// the test steers, and whose realize can start the vCPU's thread (the dummy
// thread while the translator is not in use).
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "hw/core/cpu.h"

#define TYPE_CPUS_TEST_CPU "cpus-test-cpu"
// Like the above, with no reset operation of its own or the base's.
#define TYPE_CPUS_TEST_CPU_NORESET "cpus-test-cpu-noreset"
// Its realize fails with "test realize failure".
#define TYPE_CPUS_TEST_CPU_BROKEN "cpus-test-cpu-broken"

struct CpusTestCPU {
    CPUState parent_obj;
    std::atomic<bool> has_work;
    int resets;
    // Static properties for the feature-parser test.
    uint32_t prop_a;
    uint32_t prop_c;
};

#define CPUS_TEST_CPU(obj) OBJECT_CHECK(CpusTestCPU, (obj), TYPE_CPUS_TEST_CPU)

// Object types and the memory system, once per process.  Leaves the
// translator off: vCPU threads are dummy threads.
void cpus_test_init();

// A new vCPU of the type, realized; with start_thread its thread runs (it
// starts stopped).  The caller holds the big lock.
CpusTestCPU *cpus_test_cpu_new(const char *type = TYPE_CPUS_TEST_CPU, bool start_thread = true);
// Removes the vCPU from its thread (when it has one), unrealizes and frees
// it.  The caller holds the big lock.
void cpus_test_cpu_delete(CpusTestCPU *cpu);

// Polls pred with the big lock released for at most about 5 s; true once it
// held.  The caller holds the big lock.
template <typename Pred> bool cpus_test_wait_unlocked(Pred pred);

// ---- implementation of the template ----

#include <chrono>
#include <thread>

#include "util/main-loop.h"

template <typename Pred> bool cpus_test_wait_unlocked(Pred pred)
{
    for (int i = 0; i < 5000; i++) {
        zyva_mutex_unlock_iothread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zyva_mutex_lock_iothread();
        if (pred()) {
            return true;
        }
    }
    return false;
}
