/*
 * Builds and tears down a one-vCPU machine whose soft TLB the tests drive, with its parts, the
 * page table and the access log kept in the global tlbt. A TLB miss in a helper reaches tlb_fill,
 * which searches tlbt.map and either installs the page or long-jumps to the vCPU's jmp_env, so a
 * test that expects a fault must call sigsetjmp first. Reads and writes that reach the device
 * callbacks are appended to tlbt.dev_log. Setup returns with the big lock held and teardown
 * releases it, so the two must run in pairs on one thread.
 */
#include "util/osdep.h"

#include "cputlb-fixture.h"

#include <mutex>

#include "exec/exec-all.h"
#include "memory/ram-fixture.h"
#include "sysemu/tcg.h"
#include "util/error.h"
#include "util/rcu.h"

TlbFixtureState tlbt;

// For offset 0x10 and size 4 the bytes are 0x50 to 0x53, which gives 0x53525150.
uint64_t dev_read_value(hwaddr addr, unsigned size)
{
    // Every byte names its offset: little-endian bytes addr, addr + 1, ...
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        v |= uint64_t(uint8_t(0x40 + addr + i)) << (8 * i);
    }
    return v;
}

namespace {

uint64_t dev_read(void *opaque, hwaddr addr, unsigned size)
{
    uint64_t v = dev_read_value(addr, size);
    tlbt.dev_log.push_back({addr, size, false, v});
    return v;
}

void dev_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    tlbt.dev_log.push_back({addr, size, true, data});
}

const MemoryRegionOps dev_ops = {
    .read = dev_read,
    .write = dev_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

} // namespace

// The test's page walk.
void tlb_fill(CPUState *cpu, uint32_t addr, int size, AccessKind access, int mmu_idx,
              uintptr_t retaddr)
{
    tlbt.fills++;
    tlbt.last_fill_access = access;
    tlbt.last_fill_addr = addr;
    // Indexed by access, so the order must follow the values of AccessKind.
    static const int need[] = {PAGE_READ, PAGE_WRITE, PAGE_EXEC};
    for (const TestMapping &m : tlbt.map) {
        // The mask needs m.size to be a power of two and m.vpage to be aligned to it. An entry
        // without the needed permission is passed over, so a later one for the same page can still
        // match.
        if (m.vpage == (addr & ~(uint32_t(m.size) - 1)) && (m.prot & need[access])) {
            rcu_read_lock();
            // Only the page around addr is installed: with 4 MiB mapped from 0x400000 to physical
            // 0, address 0x405123 installs page 0x405000 at 0x5000.
            tlb_set_page(cpu, addr & TLB_PAGE_MASK, m.ppage + (addr & (uint32_t(m.size) - 1) & TLB_PAGE_MASK),
                         m.prot, mmu_idx, m.size);
            rcu_read_unlock();
            return;
        }
    }
    cpu->exception_index = TEST_FAULT;
    siglongjmp(cpu->jmp_env, 1);
}

int cpu_mmu_index(CPUState *cpu, bool ifetch)
{
    return 0;
}

void tlb_fixture_tcg_init()
{
    static std::once_flag once;
    std::call_once(once, [] { tcg_exec_init(4 * 1024 * 1024, &error_abort); });
}

void tlb_fixture_setup()
{
    ram_test_init();
    tlb_fixture_tcg_init();
    zyva_mutex_lock_iothread();
    tcg_allowed.store(true);

    // Zero-filled, and a zero tag would match page 0, so the TLB must not be used before the flush
    // that the listener's registration brings.
    tlbt.tcpu = new TlbTestCPU{};
    tlbt.cpu = &tlbt.tcpu->parent_obj;
    tlbt.env = &tlbt.tcpu->env;
    tlbt.cpu->env_ptr = tlbt.env;
    // tlbt outlives each test, so the table, log and count are emptied here. The last_fill fields
    // are not, and mean something only after a fill.
    tlbt.map.clear();
    tlbt.dev_log.clear();
    tlbt.fills = 0;

    tlbt.root = g_new0(MemoryRegion, 1);
    memory_region_init(tlbt.root, nullptr, "tlb-root", UINT64_MAX);
    tlbt.ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram_nomigrate(tlbt.ram, nullptr, "tlb-ram", RAM_SIZE, &error_abort);
    tlbt.rom = g_new0(MemoryRegion, 1);
    memory_region_init_ram_nomigrate(tlbt.rom, nullptr, "tlb-rom", 0x1000, &error_abort);
    memory_region_set_readonly(tlbt.rom, true);
    tlbt.dev = g_new0(MemoryRegion, 1);
    memory_region_init_io(tlbt.dev, nullptr, &dev_ops, nullptr, "tlb-dev", 0x1000);
    tlbt.romd = g_new0(MemoryRegion, 1);
    memory_region_init_rom_device_nomigrate(tlbt.romd, nullptr, &dev_ops, nullptr, "tlb-romd",
                                            0x1000, &error_abort);
    memory_region_add_subregion(tlbt.root, RAM_BASE, tlbt.ram);
    memory_region_add_subregion(tlbt.root, ROM_BASE, tlbt.rom);
    memory_region_add_subregion(tlbt.root, DEV_BASE, tlbt.dev);
    memory_region_add_subregion(tlbt.root, ROMD_BASE, tlbt.romd);
    tlbt.ram_host = static_cast<uint8_t *>(memory_region_get_ram_ptr(tlbt.ram));

    tlbt.as = g_new0(AddressSpace, 1);
    address_space_init(tlbt.as, tlbt.root, "tlb-test");
    tlbt.cpuas = new CPUAddressSpace{};
    tlbt.cpuas->cpu = tlbt.cpu;
    tlbt.cpuas->as = tlbt.as;
    // The callback and the vCPU's address-space fields must be set before the registration, which
    // already runs a commit.
    tlbt.cpuas->tcg_as_listener.commit = cpu_dispatch_commit;
    tlbt.cpu->cpu_ases = tlbt.cpuas;
    tlbt.cpu->num_ases = 1;
    tlbt.cpu->as = tlbt.as;
    memory_listener_register(&tlbt.cpuas->tcg_as_listener, tlbt.as);
    // The listener's first commit flushed the TLB: every entry is invalid.
    current_cpu = tlbt.cpu;
}

void tlb_fixture_teardown()
{
    current_cpu = nullptr;
    memory_listener_unregister(&tlbt.cpuas->tcg_as_listener);
    delete tlbt.cpuas;
    address_space_destroy(tlbt.as);
    for (MemoryRegion *mr : {tlbt.ram, tlbt.rom, tlbt.dev, tlbt.romd}) {
        memory_region_del_subregion(tlbt.root, mr);
    }
    for (MemoryRegion *mr : {tlbt.ram, tlbt.rom, tlbt.dev, tlbt.romd, tlbt.root}) {
        object_unparent(OBJECT(mr));
    }
    // Views retired above may still refer to the regions until their RCU callbacks have run, so
    // this must come before the g_free calls.
    drain_call_rcu();
    for (MemoryRegion *mr : {tlbt.ram, tlbt.rom, tlbt.dev, tlbt.romd, tlbt.root}) {
        g_free(mr);
    }
    g_free(tlbt.as);
    delete tlbt.tcpu;
    tcg_allowed.store(false);
    zyva_mutex_unlock_iothread();
}
