// The vCPU record and the global CPU list.
//
// Stand-in: only the fields and services that the utility and trace layers
// use until the CPU execution subsystem provides the real record.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/memattrs.h"
#include "util/intrusive-tailq.h"

struct AddressSpace;
struct CPUAddressSpace;
struct MemoryRegion;
struct TranslationBlock;
struct CPUState;

// Watchpoint flags.
inline constexpr int32_t BP_ACCESS_READ = 0x01;
inline constexpr int32_t BP_ACCESS_WRITE = 0x02;
inline constexpr int32_t BP_STOP_BEFORE_ACCESS = 0x04;
inline constexpr int32_t BP_DEBUGGER = 0x10;
inline constexpr int32_t BP_CPU_OWNED = 0x20;
inline constexpr int32_t BP_HIT_READ = 0x40;
inline constexpr int32_t BP_HIT_WRITE = 0x80;

// One watched range of guest virtual addresses.
struct CPUWatchpoint {
    uint64_t vaddr;
    uint64_t len;
    // Virtual address and attributes of the last hit.
    uint64_t hitaddr;
    MemTxAttrs hitattrs;
    int32_t flags;
    ITailLink<CPUWatchpoint> entry;
};

// Entries of the translation-block jump cache.
inline constexpr size_t TB_JMP_CACHE_SIZE = 4096;

// The data word passed to work run on a vCPU.
union RunOnCpuData {
    int32_t host_int;
    uintptr_t host_ulong;
    void *host_ptr;
};

using RunOnCpuFunc = void (*)(CPUState *cpu, RunOnCpuData data);

struct CPUState {
    // Set once the vCPU's thread runs; work for it is queued from then on.
    std::atomic<bool> created{false};
    // -1 until cpu_list_add assigns one.
    int32_t cpu_index = -1;
    // Next vCPU of the CPU list; changed under the CPU-list lock.
    std::atomic<CPUState *> next{nullptr};
    // Active per-vCPU trace event bits, changed only on the vCPU's own
    // thread once it runs; and the bits that become active at its next safe
    // point.
    std::atomic<uint32_t> trace_dstate{0};
    std::atomic<uint32_t> trace_dstate_delayed{0};
    std::atomic<TranslationBlock *> tb_jmp_cache[TB_JMP_CACHE_SIZE]{};

    // Memory-system glue, owned by the vCPU's own thread.
    // Guest virtual address of the current I/O access.
    uint64_t mem_io_vaddr = 0;
    ITailHead<CPUWatchpoint> watchpoints{};
    // The vCPU's address spaces (num_ases of them); index 0 is also `as`.
    CPUAddressSpace *cpu_ases = nullptr;
    int32_t num_ases = 0;
    AddressSpace *as = nullptr;
    MemoryRegion *memory = nullptr;
};

// The first vCPU of the CPU list, or null.
extern std::atomic<CPUState *> first_cpu;
// The vCPU the calling thread runs, or null.
extern thread_local CPUState *current_cpu;

#define CPU_NEXT(cpu) ((cpu)->next.load(std::memory_order_acquire))
#define CPU_FOREACH(cpu) \
    for ((cpu) = first_cpu.load(std::memory_order_acquire); (cpu); (cpu) = CPU_NEXT(cpu))

void cpus_lock_take();
void cpus_lock_drop();

// Adds cpu at the end of the list; assigns the next free index when its
// index is -1.
void cpu_list_add(CPUState *cpu);
// Unlinks cpu and sets its index to -1; nothing when it is not linked.
void cpu_list_remove(CPUState *cpu);
// The vCPU with that index, or null.
CPUState *cpu_by_index(int index);

// Runs func on the vCPU's thread without waiting.
void async_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);
// Runs func on the vCPU's thread while every other vCPU is outside
// translated code; returns at once.
void async_safe_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);
