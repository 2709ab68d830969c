// The CPU list, work run on a vCPU's own thread, and exclusive sections.
//
// Exclusive sections.  pending_cpus is 0 while none is asked for; a thread
// that starts one sets it to 1, counts every vCPU that is inside generated
// code (running), marks each counted one has_waiter and kicks it, stores
// 1 + the count and sleeps until every counted vCPU left generated code and
// took itself off the count (cpu_exec_end).  It stays 1 while the section
// runs.  A vCPU entering generated code stores running and then reads
// pending_cpus, the starter stores pending_cpus and then reads running,
// each with a full barrier between: so either the starter sees the vCPU
// running (and waits for it), or the vCPU sees the pending section (and
// waits for its end unless it was counted).  That way the fast path of a
// vCPU costs a store, a barrier and a load, and the lock is taken only when
// a section is pending.
//
// Lock order: the big lock before cpu_list_mutex and before a vCPU's
// work_mutex.
#include "util/osdep.h"

#include <atomic>

#include "cpus-internal.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "util/main-loop.h"
#include "util/thread.h"

std::atomic<CPUState *> first_cpu{nullptr};
thread_local CPUState *current_cpu;

namespace {

// Usable from load time on, so that nothing has to run first in tests.
constinit ZyvaMutex cpu_list_mutex{PTHREAD_MUTEX_INITIALIZER, true};
constinit ZyvaCond exclusive_cond{PTHREAD_COND_INITIALIZER, true};
constinit ZyvaCond exclusive_resume_cond{PTHREAD_COND_INITIALIZER, true};
constinit ZyvaCond work_done_cond{PTHREAD_COND_INITIALIZER, true};

// 0: no exclusive section; else 1 + the vCPUs still to leave generated
// code.  Decremented only under cpu_list_mutex.
std::atomic<int> pending_cpus{0};
// Set once an index was assigned automatically; cleared when the list
// becomes empty again, since no index of the list can then clash.
bool cpu_index_auto_assigned;

// The last vCPU of the list, or null; under cpu_list_mutex.
CPUState *cpu_list_last()
{
    CPUState *last = nullptr;
    for (CPUState *c = first_cpu.load(std::memory_order_relaxed); c;
         c = c->node.load(std::memory_order_relaxed)) {
        last = c;
    }
    return last;
}

// The number of listed vCPUs, which is the next free index while all
// indexes are automatic (only the last vCPU can be removed).
int cpu_get_free_index()
{
    int count = 0;
    for (CPUState *c = first_cpu.load(std::memory_order_relaxed); c;
         c = c->node.load(std::memory_order_relaxed)) {
        count++;
    }
    cpu_index_auto_assigned = true;
    return count;
}

// Returns once no exclusive section is pending; under cpu_list_mutex.
void exclusive_idle()
{
    while (pending_cpus.load(std::memory_order_relaxed)) {
        zyva_cond_wait(&exclusive_resume_cond, &cpu_list_mutex);
    }
}

// Returns only when no exclusive section is in progress.
void finish_safe_work(CPUState *cpu)
{
    cpu_exec_start(cpu);
    cpu_exec_end(cpu);
}

} // namespace

void zyva_init_cpu_list()
{
    // The lock and the conditions are initialised statically.
    pending_cpus.store(0);
}

void cpu_list_lock()
{
    zyva_mutex_lock(&cpu_list_mutex);
}

void cpu_list_unlock()
{
    zyva_mutex_unlock(&cpu_list_mutex);
}

void cpus_lock_take()
{
    cpu_list_lock();
}

void cpus_lock_drop()
{
    cpu_list_unlock();
}

void cpu_list_add(CPUState *cpu)
{
    zyva_mutex_lock(&cpu_list_mutex);
    if (cpu->cpu_index == UNASSIGNED_CPU_INDEX) {
        cpu->cpu_index = cpu_get_free_index();
        g_assert(cpu->cpu_index != UNASSIGNED_CPU_INDEX);
    } else {
        g_assert(!cpu_index_auto_assigned);
    }
    cpu->node.store(nullptr, std::memory_order_relaxed);
    CPUState *last = cpu_list_last();
    // Published with release: a lock-free walker sees the vCPU whole.
    (last ? last->node : first_cpu).store(cpu, std::memory_order_release);
    zyva_mutex_unlock(&cpu_list_mutex);

    finish_safe_work(cpu);
}

void cpu_list_remove(CPUState *cpu)
{
    zyva_mutex_lock(&cpu_list_mutex);
    std::atomic<CPUState *> *link = &first_cpu;
    CPUState *c;
    while ((c = link->load(std::memory_order_relaxed)) && c != cpu) {
        link = &c->node;
    }
    if (!c) {
        // Not in the list.
        zyva_mutex_unlock(&cpu_list_mutex);
        return;
    }
    g_assert(!(cpu_index_auto_assigned && cpu != cpu_list_last()));
    link->store(cpu->node.load(std::memory_order_relaxed), std::memory_order_release);
    // A walker that stands on the vCPU still reaches the rest of the list:
    // its link is left as it was.
    cpu->cpu_index = UNASSIGNED_CPU_INDEX;
    if (!first_cpu.load(std::memory_order_relaxed)) {
        cpu_index_auto_assigned = false;
    }
    zyva_mutex_unlock(&cpu_list_mutex);
}

// ---- Work on a vCPU ----

void queue_work_on_cpu(CPUState *cpu, RunOnCpuWork *wi)
{
    zyva_mutex_lock(&cpu->work_mutex);
    wi->next = nullptr;
    wi->done = false;
    if (cpu->queued_work_last) {
        cpu->queued_work_last->next = wi;
    } else {
        cpu->queued_work_first.store(wi, std::memory_order_release);
    }
    cpu->queued_work_last = wi;
    zyva_mutex_unlock(&cpu->work_mutex);

    zyva_cpu_kick(cpu);
}

void do_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data, ZyvaMutex *mutex)
{
    if (zyva_cpu_is_self(cpu)) {
        func(cpu, data);
        return;
    }

    RunOnCpuWork wi{};
    wi.func = func;
    wi.data = data;
    queue_work_on_cpu(cpu, &wi);
    while (!std::atomic_ref<bool>(wi.done).load(std::memory_order_acquire)) {
        CPUState *self_cpu = current_cpu;
        zyva_cond_wait(&work_done_cond, mutex);
        current_cpu = self_cpu;
    }
}

void run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data)
{
    do_run_on_cpu(cpu, func, data, &big_lock);
}

namespace {

void queue_async(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data, bool exclusive)
{
    RunOnCpuWork *wi = g_new0(RunOnCpuWork, 1);
    wi->func = func;
    wi->data = data;
    wi->free_after = true;
    wi->exclusive = exclusive;
    queue_work_on_cpu(cpu, wi);
}

} // namespace

void async_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data)
{
    queue_async(cpu, func, data, false);
}

void async_safe_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data)
{
    queue_async(cpu, func, data, true);
}

void process_queued_cpu_work(CPUState *cpu)
{
    if (!cpu->queued_work_first.load(std::memory_order_acquire)) {
        return;
    }

    zyva_mutex_lock(&cpu->work_mutex);
    while (RunOnCpuWork *wi = cpu->queued_work_first.load(std::memory_order_relaxed)) {
        cpu->queued_work_first.store(wi->next, std::memory_order_relaxed);
        if (!wi->next) {
            cpu->queued_work_last = nullptr;
        }
        zyva_mutex_unlock(&cpu->work_mutex);
        if (wi->exclusive) {
            // Exclusive sections are started without the big lock: a vCPU
            // that must leave generated code may need it on the way out.
            zyva_mutex_unlock_iothread();
            start_exclusive();
            wi->func(cpu, wi->data);
            end_exclusive();
            zyva_mutex_lock_iothread();
        } else {
            wi->func(cpu, wi->data);
        }
        zyva_mutex_lock(&cpu->work_mutex);
        if (wi->free_after) {
            g_free(wi);
        } else {
            // From here on the waiting caller owns the item.
            std::atomic_ref<bool>(wi->done).exchange(true, std::memory_order_acq_rel);
        }
    }
    zyva_mutex_unlock(&cpu->work_mutex);
    zyva_cond_broadcast(&work_done_cond);
}

// ---- Exclusive sections ----

void start_exclusive()
{
    zyva_mutex_lock(&cpu_list_mutex);
    exclusive_idle();

    pending_cpus.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    int running_cpus = 0;
    CPUState *other;
    CPU_FOREACH(other) {
        if (other->running.load(std::memory_order_relaxed)) {
            other->has_waiter = true;
            running_cpus++;
            zyva_cpu_kick(other);
        }
    }

    pending_cpus.store(running_cpus + 1, std::memory_order_relaxed);
    while (pending_cpus.load(std::memory_order_relaxed) > 1) {
        zyva_cond_wait(&exclusive_cond, &cpu_list_mutex);
    }
    zyva_mutex_unlock(&cpu_list_mutex);
}

void end_exclusive()
{
    zyva_mutex_lock(&cpu_list_mutex);
    pending_cpus.store(0, std::memory_order_relaxed);
    zyva_cond_broadcast(&exclusive_resume_cond);
    zyva_mutex_unlock(&cpu_list_mutex);
}

void cpu_exec_start(CPUState *cpu)
{
    cpu->running.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!pending_cpus.load(std::memory_order_relaxed)) {
        return;
    }

    zyva_mutex_lock(&cpu_list_mutex);
    if (!cpu->has_waiter) {
        // Not counted by the pending section: stay out of generated code
        // until it ended.
        cpu->running.store(false, std::memory_order_relaxed);
        exclusive_idle();
        cpu->running.store(true, std::memory_order_relaxed);
    }
    // Counted: the section waits for this vCPU's cpu_exec_end.
    zyva_mutex_unlock(&cpu_list_mutex);
}

void cpu_exec_end(CPUState *cpu)
{
    cpu->running.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!pending_cpus.load(std::memory_order_relaxed)) {
        return;
    }

    zyva_mutex_lock(&cpu_list_mutex);
    if (cpu->has_waiter) {
        cpu->has_waiter = false;
        if (pending_cpus.fetch_sub(1, std::memory_order_relaxed) - 1 == 1) {
            zyva_cond_signal(&exclusive_cond);
        }
    }
    zyva_mutex_unlock(&cpu_list_mutex);
}
