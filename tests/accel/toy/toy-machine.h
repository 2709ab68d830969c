// A machine for toy programs: RAM at guest address 0, a counter device, a
// toy vCPU, and a run loop that drives cpu_exec on the calling thread as a
// vCPU thread would (queued work between runs, the instruction budget
// refilled under instruction counting).
#pragma once

#include "util/osdep.h"

#include <span>
#include <vector>

#include "exec/memory.h"
#include "toy-cpu.h"

// Where the counter device lies: each 32-bit read returns the number of
// reads before it; a write sets the count.
inline constexpr uint32_t TOY_MMIO_BASE = 0x10000000;
inline constexpr uint32_t TOY_MMIO_SIZE = 0x1000;

// Object types, the memory system and the translator with a 1 MiB code
// buffer; once per process.  With own_thread (the default) the calling
// thread becomes a translating thread and runs vCPUs itself; otherwise
// vCPUs get vCPU threads and the calling thread runs the main loop.  A
// program chooses one for all its machines.
void toy_machine_init(bool own_thread = true);

struct ToyCounter {
    MemoryRegionOps ops;
    MemoryRegion mr;
    uint32_t count;
};

class ToyMachine {
  public:
    // ram_size bytes of RAM at 0; the vCPU starts at pc.  Needs the big
    // lock not held.  With vcpu_thread the vCPU runs on a vCPU thread
    // (round-robin unless the thread model is "multi") once the machine
    // starts; run() is then not used.
    // With memory_of, the vCPU works in that machine's memory instead of
    // its own.
    explicit ToyMachine(uint32_t ram_size = 0x10000, uint32_t pc = 0x1000,
                        bool vcpu_thread = false, ToyMachine *memory_of = nullptr);
    ~ToyMachine();
    ToyMachine(const ToyMachine &) = delete;
    ToyMachine &operator=(const ToyMachine &) = delete;

    void load(uint32_t addr, std::span<const uint32_t> words);
    uint8_t *ram() { return ram_host_; }
    uint32_t ram_size() const { return ram_size_; }
    uint32_t read32(uint32_t addr) const;
    CPUState *cpu() { return CPU(cpu_); }
    CPUArchState *env() { return &cpu_->env; }
    ToyCounter &counter() { return *counter_; }

    // Runs until the vCPU halts (EXCP_HLT, EXCP_HALTED), stops for the
    // debugger or stops itself; returns the last exit code, or -1 after
    // max_runs returns of cpu_exec without any of these.
    int run(int max_runs = 1000000);
    // Returns of cpu_exec during the last run.
    int runs() const { return runs_; }

  private:
    MemoryRegion *root_;
    MemoryRegion *ram_mr_;
    uint8_t *ram_host_;
    uint32_t ram_size_;
    ToyCounter *counter_;
    ToyCPU *cpu_;
    bool vcpu_thread_;
    int runs_ = 0;
};
