// A vCPU's breakpoints and watchpoints, the watchpoint check that runs on
// every access to a watched page, and the operations of the watch region
// through which those accesses arrive.
//
// The lists belong to their vCPU: they are changed by the vCPU's own thread
// or while it is stopped, and the check runs on its thread inside its
// execution loop.
#include "util/osdep.h"

#include "exec/exec-all.h"
#include "exec/phys-dispatch.h"
#include "exec/target-page.h"
#include "hw/core/cpu.h"
#include "sysemu/tcg.h"
#include "util/error-report.h"

namespace {

// Drops translated code at pc, wherever its page is mapped now.
void breakpoint_invalidate(CPUState *cpu, uint64_t pc)
{
    MemTxAttrs attrs;
    hwaddr phys = cpu_get_phys_page_attrs_debug(cpu, pc, &attrs);
    if (phys == static_cast<hwaddr>(-1)) {
        return;
    }
    AddressSpace *as = cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, attrs));
    if (as) {
        tb_invalidate_phys_addr(as, phys | (pc & ~TARGET_PAGE_MASK));
    }
}

// Beyond this many pages one whole flush is cheaper than flushing each.
constexpr uint64_t WATCH_FLUSH_MAX_PAGES = 64;

// Every page the range touches takes its accesses through the watch region
// once refilled, so each cached entry of those pages must go, not only the
// first page's.
void watchpoint_flush_pages(CPUState *cpu, uint64_t addr, uint64_t len)
{
    uint64_t first = addr & TARGET_PAGE_MASK;
    uint64_t last = (addr + len - 1) & TARGET_PAGE_MASK;
    if ((last - first) / TARGET_PAGE_SIZE >= WATCH_FLUSH_MAX_PAGES) {
        tlb_flush(cpu);
        return;
    }
    tlb_flush_page(cpu, addr);
    for (uint64_t page = first; page != last;) {
        page += TARGET_PAGE_SIZE;
        tlb_flush_page(cpu, page);
    }
}

// The address space of an access to the watch region; null when there is
// no vCPU or its class names an address space it does not have.
AddressSpace *watch_access_space(MemTxAttrs attrs)
{
    CPUState *cpu = current_cpu;
    if (!cpu) {
        return nullptr;
    }
    return cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, attrs));
}

// Nothing with a destructor may be live here: a hit leaves by long jump.
MemTxResult watch_mem_read(void *opaque, hwaddr addr, uint64_t *pdata, unsigned size,
                           MemTxAttrs attrs)
{
    AddressSpace *as = watch_access_space(attrs);
    if (!as) {
        return MEMTX_DECODE_ERROR;
    }
    MemTxResult res = MEMTX_OK;

    check_watchpoint(addr & ~TARGET_PAGE_MASK, size, attrs, BP_ACCESS_READ);
    switch (size) {
    case 1:
        *pdata = address_space_ldub(as, addr, attrs, &res);
        break;
    case 2:
        *pdata = address_space_lduw(as, addr, attrs, &res);
        break;
    case 4:
        *pdata = address_space_ldl(as, addr, attrs, &res);
        break;
    case 8:
        *pdata = address_space_ldq(as, addr, attrs, &res);
        break;
    default:
        // The region's access sizes allow no other.
        abort();
    }
    return res;
}

MemTxResult watch_mem_write(void *opaque, hwaddr addr, uint64_t val, unsigned size,
                            MemTxAttrs attrs)
{
    AddressSpace *as = watch_access_space(attrs);
    if (!as) {
        return MEMTX_DECODE_ERROR;
    }
    MemTxResult res = MEMTX_OK;

    check_watchpoint(addr & ~TARGET_PAGE_MASK, size, attrs, BP_ACCESS_WRITE);
    switch (size) {
    case 1:
        address_space_stb(as, addr, val, attrs, &res);
        break;
    case 2:
        address_space_stw(as, addr, val, attrs, &res);
        break;
    case 4:
        address_space_stl(as, addr, val, attrs, &res);
        break;
    case 8:
        address_space_stq(as, addr, val, attrs, &res);
        break;
    default:
        abort();
    }
    return res;
}

} // namespace

const MemoryRegionOps watch_mem_ops = {
    .read_with_attrs = watch_mem_read,
    .write_with_attrs = watch_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = false},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = false},
};

// ---- Breakpoints ----

int cpu_breakpoint_insert(CPUState *cpu, uint64_t pc, int flags, CPUBreakpoint **breakpoint)
{
    CPUBreakpoint *bp = g_new0(CPUBreakpoint, 1);
    bp->pc = pc;
    bp->flags = flags;

    // The debugger's come first.
    if (flags & BP_DEBUGGER) {
        itailq_insert_head<&CPUBreakpoint::entry>(&cpu->breakpoints, bp);
    } else {
        itailq_insert_tail<&CPUBreakpoint::entry>(&cpu->breakpoints, bp);
    }
    breakpoint_invalidate(cpu, pc);
    if (breakpoint) {
        *breakpoint = bp;
    }
    return 0;
}

int cpu_breakpoint_remove(CPUState *cpu, uint64_t pc, int flags)
{
    for (CPUBreakpoint *bp = cpu->breakpoints.first; bp; bp = bp->entry.next) {
        if (bp->pc == pc && bp->flags == flags) {
            cpu_breakpoint_remove_by_ref(cpu, bp);
            return 0;
        }
    }
    return -ENOENT;
}

void cpu_breakpoint_remove_by_ref(CPUState *cpu, CPUBreakpoint *breakpoint)
{
    itailq_remove<&CPUBreakpoint::entry>(&cpu->breakpoints, breakpoint);
    breakpoint_invalidate(cpu, breakpoint->pc);
    g_free(breakpoint);
}

void cpu_breakpoint_remove_all(CPUState *cpu, int mask)
{
    for (CPUBreakpoint *bp = cpu->breakpoints.first, *next; bp; bp = next) {
        next = bp->entry.next;
        if (bp->flags & mask) {
            cpu_breakpoint_remove_by_ref(cpu, bp);
        }
    }
}

// ---- Watchpoints ----

int cpu_watchpoint_insert(CPUState *cpu, uint64_t addr, uint64_t len, int flags,
                          CPUWatchpoint **watchpoint)
{
    // Empty ranges and ranges that run off the end of the address space.
    if (len == 0 || addr + len - 1 < addr) {
        error_report("tried to set invalid watchpoint at %llx, len=%llu",
                     static_cast<unsigned long long>(addr), static_cast<unsigned long long>(len));
        return -EINVAL;
    }
    CPUWatchpoint *wp = g_new0(CPUWatchpoint, 1);
    wp->vaddr = addr;
    wp->len = len;
    wp->flags = flags;

    if (flags & BP_DEBUGGER) {
        itailq_insert_head<&CPUWatchpoint::entry>(&cpu->watchpoints, wp);
    } else {
        itailq_insert_tail<&CPUWatchpoint::entry>(&cpu->watchpoints, wp);
    }
    // The next access refills the entries and finds the watch region.
    watchpoint_flush_pages(cpu, addr, len);
    if (watchpoint) {
        *watchpoint = wp;
    }
    return 0;
}

int cpu_watchpoint_remove(CPUState *cpu, uint64_t addr, uint64_t len, int flags)
{
    for (CPUWatchpoint *wp = cpu->watchpoints.first; wp; wp = wp->entry.next) {
        if (wp->vaddr == addr && wp->len == len && (wp->flags & ~BP_HIT) == flags) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
            return 0;
        }
    }
    return -ENOENT;
}

void cpu_watchpoint_remove_by_ref(CPUState *cpu, CPUWatchpoint *watchpoint)
{
    itailq_remove<&CPUWatchpoint::entry>(&cpu->watchpoints, watchpoint);
    watchpoint_flush_pages(cpu, watchpoint->vaddr, watchpoint->len);
    // Whoever looks at the hit next must not find freed memory.
    if (cpu->watchpoint_hit == watchpoint) {
        cpu->watchpoint_hit = nullptr;
    }
    g_free(watchpoint);
}

void cpu_watchpoint_remove_all(CPUState *cpu, int mask)
{
    for (CPUWatchpoint *wp = cpu->watchpoints.first, *next; wp; wp = next) {
        next = wp->entry.next;
        if (wp->flags & mask) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
        }
    }
}

void check_watchpoint(int offset, int len, MemTxAttrs attrs, int flags)
{
    CPUState *cpu = current_cpu;

    g_assert(tcg_enabled());
    if (!cpu) {
        return;
    }
    if (cpu->watchpoint_hit) {
        // Back after the block was replaced: the debug interrupt follows
        // the one instruction that now completes the access.
        cpu_interrupt(cpu, CPU_INTERRUPT_DEBUG);
        return;
    }

    CPUClass *cc = CPU_GET_CLASS(cpu);
    uint64_t vaddr = (cpu->mem_io_vaddr & TARGET_PAGE_MASK) + offset;
    if (cc && cc->adjust_watchpoint_address) {
        vaddr = cc->adjust_watchpoint_address(cpu, vaddr, len);
    }
    for (CPUWatchpoint *wp = cpu->watchpoints.first; wp; wp = wp->entry.next) {
        if (!cpu_watchpoint_address_matches(wp, vaddr, len) || !(wp->flags & flags)) {
            wp->flags &= ~BP_HIT;
            continue;
        }
        wp->flags |= flags == BP_ACCESS_READ ? BP_HIT_READ : BP_HIT_WRITE;
        wp->hitaddr = vaddr;
        wp->hitattrs = attrs;
        if ((wp->flags & BP_CPU_OWNED) && cc && cc->debug_check_watchpoint &&
            !cc->debug_check_watchpoint(cpu, wp)) {
            wp->flags &= ~BP_HIT;
            continue;
        }
        cpu->watchpoint_hit = wp;

        // The execution loop drops the lock after the jump.
        tb_lock();
        tb_check_watchpoint(cpu);
        if (wp->flags & BP_STOP_BEFORE_ACCESS) {
            cpu->exception_index = EXCP_DEBUG;
            cpu_loop_exit(cpu);
        }
        // Run the access again in a block of exactly one instruction.
        cpu->cflags_next_tb = 1 | curr_cflags();
        cpu_loop_exit_noexc(cpu);
    }
}

void cpu_single_step(CPUState *cpu, int enabled)
{
    if (cpu->singlestep_enabled == enabled) {
        return;
    }
    cpu->singlestep_enabled = enabled;
    // Blocks compiled for the other mode must not run.
    tb_flush(cpu);
}
