// A vCPU with a soft TLB over a small machine, for the soft-TLB tests.
//
// Physical map: RAM 0x0-0xffff, read-only RAM ("ROM") 0x100000-0x100fff, a
// device 0x200000-0x200fff that records its accesses, a ROM device
// 0x300000-0x300fff.  The page walk (tlb_fill) reads a table of virtual
// pages; a page missing from it raises a "guest fault": a long jump to the
// vCPU's jmp_env with exception_index 14.
#pragma once

#include "util/osdep.h"

#include <setjmp.h>

#include <vector>

#include "exec/cpu-defs.h"
#include "exec/cputlb.h"
#include "exec/memory.h"
#include "exec/phys-dispatch.h"
#include "hw/core/cpu.h"

struct CPUArchState {
    uint32_t regs[8];
    uint8_t pad[TLB_ENV_OFFSET - 8 * sizeof(uint32_t)];
    CPUTLB tlb;
};
static_assert(offsetof(CPUArchState, tlb) == TLB_ENV_OFFSET);

struct TlbTestCPU {
    CPUState parent_obj;
    CPUArchState env;
};
static_assert(offsetof(TlbTestCPU, env) == sizeof(CPUState));

inline constexpr hwaddr RAM_BASE = 0x0;
inline constexpr uint64_t RAM_SIZE = 0x10000;
inline constexpr hwaddr ROM_BASE = 0x100000;
inline constexpr hwaddr DEV_BASE = 0x200000;
inline constexpr hwaddr ROMD_BASE = 0x300000;
inline constexpr int TEST_FAULT = 14;

struct TestMapping {
    uint32_t vpage;
    hwaddr ppage;
    int prot;
    uint64_t size = 4096;
};

struct DevAccess {
    hwaddr addr;
    unsigned size;
    bool is_write;
    uint64_t value;
};

struct TlbFixtureState {
    TlbTestCPU *tcpu;
    CPUState *cpu;
    CPUArchState *env;
    std::vector<TestMapping> map;
    std::vector<DevAccess> dev_log;
    int fills;
    AccessKind last_fill_access;
    uint32_t last_fill_addr;
    MemoryRegion *root, *ram, *rom, *dev, *romd;
    AddressSpace *as;
    CPUAddressSpace *cpuas;
    uint8_t *ram_host;
};

// The one fixture of the program (tlb_fill reaches it).
extern TlbFixtureState tlbt;

// The translator's start-up (block caches, code buffer, prologue), once.
void tlb_fixture_tcg_init();
// Builds the machine and the vCPU; the caller then holds the big lock.
void tlb_fixture_setup();
void tlb_fixture_teardown();
// The value the device returns for a read of size bytes at offset addr.
uint64_t dev_read_value(hwaddr addr, unsigned size);
