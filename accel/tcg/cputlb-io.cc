// Services built on the soft TLB: the RAM address of fetched code for the
// block cache, the I/O access of the slow paths to pages whose tags carry a
// flag, making a page present for a later store, and the CPU class's
// operations that these call.
//
// All of it runs on the vCPU's own thread.  The big lock is taken around a
// region dispatch only when the region wants it and the thread does not
// hold it already.
#include "util/osdep.h"

#include <atomic>

#include "cputlb-internal.h"
#include "exec/cputlb.h"
#include "exec/exec-all.h"
#include "exec/phys-dispatch.h"
#include "exec/ramblock.h"
#include "exec/target-page.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/main-loop.h"

// ---- The CPU class's operations ----

void cpu_unaligned_access(CPUState *cpu, uint32_t addr, AccessKind access, int mmu_idx,
                          uintptr_t retaddr)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    // Only memory ops that ask for alignment come here; a class whose
    // translator emits them has the hook.
    g_assert(cc && cc->do_unaligned_access);
    cc->do_unaligned_access(cpu, addr, access, mmu_idx, retaddr);
    g_assert_not_reached();
}

void cpu_transaction_failed(CPUState *cpu, hwaddr physaddr, uint32_t addr, unsigned size,
                            AccessKind access, int mmu_idx, MemTxAttrs attrs, MemTxResult response,
                            uintptr_t retaddr)
{
    if (cpu->ignore_memory_transaction_failures) {
        return;
    }
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc && cc->do_transaction_failed) {
        cc->do_transaction_failed(cpu, physaddr, addr, size, access, mmu_idx, attrs, response,
                                  retaddr);
    }
}

uint64_t ram_addr_of_host_ptr(void *ptr)
{
    ram_addr_t ram_addr = ram_addr_from_host(ptr);
    if (ram_addr == RAM_ADDR_INVALID) {
        error_report("Bad ram pointer %p", ptr);
        abort();
    }
    return ram_addr;
}

// ---- Instruction fetch ----

namespace {

void report_code_outside_ram(CPUState *cpu, uint32_t addr)
{
    error_report("Trying to execute code outside RAM or ROM at 0x%08x", addr);
    error_printf(
        "This usually means one of the following happened:\n\n"
        "(1) You told ZYVA to execute a kernel for the wrong machine type, and it crashed on "
        "startup (eg trying to run a raspberry pi kernel on a versatilepb ZYVA machine)\n"
        "(2) You didn't give ZYVA a kernel or BIOS filename at all, and ZYVA executed a ROM "
        "full of no-op instructions until it fell off the end\n"
        "(3) Your guest kernel has a bug and crashed by jumping off into nowhere\n\n"
        "This is almost always one of the first two, so check your command line and that you "
        "are using the right type of kernel for this machine.\n"
        "If you think option (3) is likely then you can try debugging your guest with the -d "
        "debug options; in particular -d guest_errors will cause the log to include a dump of "
        "the guest register state at this point.\n\n"
        "Execution cannot continue; stopping here.\n\n");
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("zyva: fatal: Trying to execute code outside RAM or ROM at 0x%08x\n", addr);
        if (FILE *f = zyva_logfile.load(std::memory_order_acquire)) {
            zyva_log_lock();
            cpu_dump_state(cpu, f, file_fprintf, CPU_DUMP_FPU | CPU_DUMP_CCOP);
            zyva_log_unlock();
        }
    }
}

} // namespace

uint64_t get_page_addr_code(CPUArchState *env, uint32_t addr)
{
    CPUState *cpu = cputlb_env_cpu(env);
    CPUTLB *tlb = env_tlb(env);
    uint32_t page = addr & TLB_PAGE_MASK;

    for (;;) {
        int mmu_idx = cpu_mmu_index(cpu, true);
        unsigned index = tlb_index(addr);
        CPUTLBEntry *e = &tlb->tlb_table[mmu_idx][index];
        if (!tlb_hit(e->addr_code, addr) &&
            !victim_tlb_hit(env, mmu_idx, index, TLB_TAG_CODE, page)) {
            tlb_fill(cpu, addr, 0, ACCESS_FETCH, mmu_idx, 0);
        }
        CPUIOTLBEntry *io = &tlb->iotlb_table[mmu_idx][index];
        MemoryRegion *mr = iotlb_to_region(cpu, io->io_addr, io->attrs);
        // A ROM device in programming mode was installed with TLB_MMIO on
        // its code tag and no host base: it is fetched like a device.
        if (!region_is_unbacked(mr) && !(e->addr_code & TLB_MMIO)) {
            return ram_addr_of_host_ptr(reinterpret_cast<void *>(uintptr_t(addr) + e->addend));
        }

        hwaddr physaddr = (io->io_addr & TARGET_PAGE_MASK) + addr;
        bool mapped;
        {
            BigLockIfNeeded lock;
            mapped = memory_region_request_mmio_ptr(mr, physaddr);
        }
        if (mapped) {
            // The region is now mapped directly: look again.
            continue;
        }
        cpu_transaction_failed(cpu, physaddr, addr, 0, ACCESS_FETCH, mmu_idx, io->attrs,
                               MEMTX_DECODE_ERROR, 0);
        cpu_unassigned_access(cpu, addr, false, true, 0, 4);
        // Both returned: nothing can run here.  The machine shuts down with
        // status 1 from the main loop; this vCPU stops now.
        report_code_outside_ram(cpu, addr);
        // Leaving for the execution loop: the block lock of a translation
        // goes first, since it comes after the big lock.
        tb_lock_reset();
        {
            // One step under the big lock: the main loop never sees the
            // request before this vCPU counts as stopped.
            BigLockIfNeeded lock;
            zyva_system_shutdown_request_status(SHUTDOWN_CAUSE_HOST_ERROR, 1);
            cpu_stop_current();
        }
        cpu_loop_exit(cpu);
    }
}

// ---- I/O access ----

namespace {

bool io_region_tracks_ram(MemoryRegion *mr)
{
    return mr == &io_mem_rom || mr == &io_mem_notdirty;
}

} // namespace

uint64_t tlb_io_read(CPUArchState *env, CPUIOTLBEntry *iotlbentry, int mmu_idx, uint32_t addr,
                     uintptr_t retaddr, int size)
{
    CPUState *cpu = cputlb_env_cpu(env);
    MemoryRegion *mr = iotlb_to_region(cpu, iotlbentry->io_addr, iotlbentry->attrs);
    hwaddr physaddr = (iotlbentry->io_addr & TARGET_PAGE_MASK) + addr;

    cpu->mem_io_pc = retaddr;
    if (!io_region_tracks_ram(mr) && !cpu->can_do_io) {
        cpu_io_recompile(cpu, retaddr);
    }
    cpu->mem_io_vaddr = addr;

    bool locked = false;
    if (mr->global_locking && !zyva_mutex_iothread_locked()) {
        zyva_mutex_lock_iothread();
        locked = true;
    }
    uint64_t val = 0;
    MemTxResult r = memory_region_dispatch_read(mr, physaddr, &val, unsigned(size),
                                                iotlbentry->attrs);
    if (r != MEMTX_OK) {
        cpu_transaction_failed(cpu, physaddr, addr, unsigned(size), ACCESS_LOAD, mmu_idx,
                               iotlbentry->attrs, r, retaddr);
    }
    if (locked) {
        zyva_mutex_unlock_iothread();
    }
    return val;
}

void tlb_io_write(CPUArchState *env, CPUIOTLBEntry *iotlbentry, int mmu_idx, uint64_t val,
                  uint32_t addr, uintptr_t retaddr, int size)
{
    CPUState *cpu = cputlb_env_cpu(env);
    MemoryRegion *mr = iotlb_to_region(cpu, iotlbentry->io_addr, iotlbentry->attrs);
    hwaddr physaddr = (iotlbentry->io_addr & TARGET_PAGE_MASK) + addr;

    if (!io_region_tracks_ram(mr) && !cpu->can_do_io) {
        cpu_io_recompile(cpu, retaddr);
    }
    // The not-dirty and watch regions read both.
    cpu->mem_io_vaddr = addr;
    cpu->mem_io_pc = retaddr;

    bool locked = false;
    if (mr->global_locking && !zyva_mutex_iothread_locked()) {
        zyva_mutex_lock_iothread();
        locked = true;
    }
    MemTxResult r = memory_region_dispatch_write(mr, physaddr, val, unsigned(size),
                                                 iotlbentry->attrs);
    if (r != MEMTX_OK) {
        cpu_transaction_failed(cpu, physaddr, addr, unsigned(size), ACCESS_STORE, mmu_idx,
                               iotlbentry->attrs, r, retaddr);
    }
    if (locked) {
        zyva_mutex_unlock_iothread();
    }
}

void tlb_probe_write(CPUArchState *env, uint32_t addr, int size, int mmu_idx, uintptr_t retaddr)
{
    unsigned index = tlb_index(addr);
    CPUTLBEntry *e = &env_tlb(env)->tlb_table[mmu_idx][index];

    if (!tlb_hit(tlb_read_write_tag(e), addr) &&
        !victim_tlb_hit(env, mmu_idx, index, TLB_TAG_WRITE, addr & TLB_PAGE_MASK)) {
        tlb_fill(cputlb_env_cpu(env), addr, size, ACCESS_STORE, mmu_idx, retaddr);
    }
}
