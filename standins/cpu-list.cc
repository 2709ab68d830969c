// The global CPU list and the work queue of a vCPU, reduced to what the
// utility and trace layers need: there are no vCPU threads yet, so work for
// a vCPU runs at once on the calling thread.
#include "util/osdep.h"

#include <mutex>

#include "hw/core/cpu.h"

std::atomic<CPUState *> first_cpu{nullptr};
thread_local CPUState *current_cpu;

namespace {

std::mutex cpu_list_mutex;

// Lowest index that no listed vCPU uses; the caller holds the lock.
int32_t cpu_get_free_index()
{
    int32_t index = 0;
    for (;;) {
        bool used = false;
        CPUState *some;
        CPU_FOREACH(some) {
            if (some->cpu_index == index) {
                used = true;
                break;
            }
        }
        if (!used) {
            return index;
        }
        index++;
    }
}

} // namespace

void cpus_lock_take()
{
    cpu_list_mutex.lock();
}

void cpus_lock_drop()
{
    cpu_list_mutex.unlock();
}

void cpu_list_add(CPUState *cpu)
{
    std::lock_guard guard(cpu_list_mutex);
    if (cpu->cpu_index == -1) {
        cpu->cpu_index = cpu_get_free_index();
    }
    cpu->node.store(nullptr, std::memory_order_relaxed);
    std::atomic<CPUState *> *link = &first_cpu;
    while (CPUState *c = link->load(std::memory_order_relaxed)) {
        link = &c->node;
    }
    link->store(cpu, std::memory_order_release);
}

void cpu_list_remove(CPUState *cpu)
{
    std::lock_guard guard(cpu_list_mutex);
    std::atomic<CPUState *> *link = &first_cpu;
    while (CPUState *c = link->load(std::memory_order_relaxed)) {
        if (c == cpu) {
            link->store(CPU_NEXT(c), std::memory_order_release);
            cpu->node.store(nullptr, std::memory_order_relaxed);
            cpu->cpu_index = -1;
            return;
        }
        link = &c->node;
    }
}

void async_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data)
{
    func(cpu, data);
}
