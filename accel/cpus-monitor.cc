// The machine-protocol commands that inspect and feed the vCPUs:
// "query-cpus", "query-cpus-fast", "memsave", "pmemsave" and "inject-nmi".
// The human monitor's commands call the same functions.  They run on the
// main thread under the big lock.  Also the reader of guest-virtual memory
// that memsave shares with the memory dump and the instruction display.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "exec/ramblock.h"
#include "exec/target-page.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/nmi.h"
#include "monitor/monitor.h"
#include "target/i386/cpu-object.h"
#include "sysemu/cpus.h"
#include "sysemu/cpus-monitor.h"
#include "sysemu/replay.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "util/tsan-access.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

// Each step moves at most this many bytes.
constexpr int64_t MEMSAVE_CHUNK = 1024;

// The instance properties of the vCPU's slot, when the machine class can
// tell them.  A vCPU added later may fill any free slot, whatever its
// index: the slot that holds it says where it is.
CpuInstanceProperties *cpu_props(Machine *ms, CPUState *cpu)
{
    MachineClass *mc = ms ? MACHINE_GET_CLASS(ms) : nullptr;
    if (!mc) {
        return nullptr;
    }
    if (mc->possible_cpu_arch_ids) {
        const CpuSlotList *slots = mc->possible_cpu_arch_ids(ms);
        for (int i = 0; slots && i < slots->len; i++) {
            if (slots->cpus[i].cpu == OBJECT(cpu)) {
                CpuInstanceProperties *props = g_new0(CpuInstanceProperties, 1);
                *props = slots->cpus[i].props;
                return props;
            }
        }
    }
    if (!mc->cpu_index_to_instance_props) {
        return nullptr;
    }
    CpuInstanceProperties *props = g_new0(CpuInstanceProperties, 1);
    *props = mc->cpu_index_to_instance_props(ms, unsigned(cpu->cpu_index));
    return props;
}

// Opens path for writing, or sets the file-open error.
FILE *memsave_open(const char *filename, Error **errp)
{
    FILE *f = fopen(filename, "wb");
    if (!f) {
        error_set_file_open(errp, errno, filename);
    }
    return f;
}

// Sizes are signed in the protocol; a negative one is refused before any
// file is created.
bool memsave_size_ok(int64_t size, Error **errp)
{
    if (size < 0) {
        error_set_generic(errp, "Parameter '%s' expects %s", "size", "a non-negative size");
        return false;
    }
    return true;
}

// Writes size bytes to a new file, chunk by chunk as read(offset, buf,
// length) fills them; a read that fails has set the error and ends the
// file where it stopped.  A negative size creates no file.
template <typename Read>
void memsave_to_file(const char *filename, int64_t size, Error **errp, Read read)
{
    if (!memsave_size_ok(size, errp)) {
        return;
    }
    FILE *f = memsave_open(filename, errp);
    if (!f) {
        return;
    }
    uint8_t buf[MEMSAVE_CHUNK];
    for (int64_t done = 0; done < size;) {
        int32_t l = int32_t(std::min(size - done, MEMSAVE_CHUNK));
        if (!read(uint64_t(done), buf, l)) {
            break;
        }
        if (fwrite(buf, 1, size_t(l), f) != size_t(l)) {
            error_set_generic(errp, "An IO error has occurred");
            break;
        }
        done += l;
    }
    fclose(f);
}

void read_linear_pc(CPUState *cpu, RunOnCpuData data)
{
    *static_cast<uint64_t *>(data.host_ptr) = x86_cpu_linear_pc(cpu);
}

uint64_t vcpu_linear_pc(CPUState *cpu)
{
    uint64_t pc = 0;
    run_on_vcpu_thread(cpu, read_linear_pc, RunOnCpuData{.host_ptr = &pc});
    return pc;
}

// The walk reads the control registers and mode flags that the vCPU's
// thread writes as the guest runs: it runs on that thread.
void vcpu_walk_pages(CPUState *cpu, RunOnCpuData data)
{
    auto *w = static_cast<VcpuPageWalk *>(data.host_ptr);
    w->count = 0;
    for (int i = 0; i < w->want; i++) {
        MemTxAttrs attrs;
        hwaddr phys =
            cpu_get_phys_page_attrs_debug(cpu, w->first + uint64_t(i) * TARGET_PAGE_SIZE, &attrs);
        if (phys == hwaddr(-1)) {
            return;
        }
        // Null when the class names an address space the vCPU lacks.
        AddressSpace *as = cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, attrs));
        if (!as) {
            return;
        }
        w->phys[i] = phys;
        w->as[i] = as;
        w->count = i + 1;
    }
}

// The copy out of guest RAM, which the running guest and devices may store
// to meanwhile, as a debugger reading a live machine sees it; no state of
// the emulator is read (the thread sanitizer's suppressions name it).  Our
// buffer is declared to the sanitizer by the caller, outside this leaf.
ZYVA_TSAN_LEAF void memsave_copy_guest_ram(uint8_t *dst, const void *src, size_t len)
{
    memcpy(dst, src, len);
}

// Reads len bytes of as at addr as the CPU would: RAM and ROM straight from
// their host memory, devices through their callbacks (under the big lock,
// which the caller holds).
void memsave_read(AddressSpace *as, hwaddr addr, uint8_t *buf, int32_t len)
{
    rcu_read_lock();
    while (len > 0) {
        hwaddr xlat;
        hwaddr l = hwaddr(len);
        MemoryRegion *mr = address_space_translate(as, addr, &xlat, &l, false);
        if (l == 0 || l > hwaddr(len)) {
            l = hwaddr(len);
        }
        const void *host = nullptr;
        if (memory_access_is_direct(mr, false)) {
            host = ram_block_host_range(mr->ram_block, xlat, &l);
        }
        if (host) {
            zyva_tsan_write_range(buf, l);
            memsave_copy_guest_ram(buf, host, l);
        } else {
            // A device's bytes, or a hole: what a read of them returns.
            address_space_read_full(as, addr, MEMTXATTRS_UNSPECIFIED, buf, int32_t(l));
        }
        len -= int32_t(l);
        buf += l;
        addr += l;
    }
    rcu_read_unlock();
}

} // namespace

// A running vCPU changes its registers on its own thread, so what depends
// on them is computed there, between two blocks; a halted or stopped
// vCPU's thread serves the request too.  A vCPU with no thread serving it
// runs no guest code: func runs here.
void run_on_vcpu_thread(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data)
{
    if (!cpu->thread || !cpu->created.load(std::memory_order_acquire)) {
        func(cpu, data);
        return;
    }
    // The vCPU threads take the replay lock before they reach their work;
    // it comes before the big lock.
    const bool replay_locked = replay_mutex_locked();
    if (replay_locked) {
        replay_mutex_unlock();
    }
    run_on_cpu(cpu, func, data);
    if (replay_locked) {
        zyva_mutex_unlock_iothread();
        replay_mutex_lock();
        zyva_mutex_lock_iothread();
    }
}

// Only a page that the cached run lacks costs a trip to the vCPU's thread,
// which then translates ahead up to last.
bool vcpu_read_virtual(CPUState *cpu, VcpuPageWalk *w, uint64_t vaddr, uint8_t *buf, int32_t len,
                       uint64_t last)
{
    while (len > 0) {
        uint64_t page = vaddr & TARGET_PAGE_MASK;
        uint64_t i = (page - w->first) / TARGET_PAGE_SIZE;
        if (page < w->first || i >= uint64_t(w->count)) {
            w->first = page;
            w->want =
                int(std::min<uint64_t>((last - page) / TARGET_PAGE_SIZE + 1, VCPU_WALK_PAGES));
            run_on_vcpu_thread(cpu, vcpu_walk_pages, RunOnCpuData{.host_ptr = w});
            i = 0;
            if (w->count == 0) {
                return false;
            }
        }
        int32_t l = int32_t(std::min<uint64_t>(page + TARGET_PAGE_SIZE - vaddr, uint64_t(len)));
        memsave_read(w->as[i], w->phys[i] + (vaddr & ~TARGET_PAGE_MASK), buf, l);
        len -= l;
        buf += l;
        vaddr += uint64_t(l);
    }
    return true;
}

CpuInfoList *zmp_query_cpus(Error **errp)
{
    Machine *ms = current_machine;
    CpuInfoList *head = nullptr;
    CpuInfoList **tail = &head;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        cpu_synchronize_state(cpu);
        CpuInfo *info = g_new0(CpuInfo, 1);
        info->CPU = cpu->cpu_index;
        info->current = cpu == first_cpu.load();
        // The vCPU thread sets it without the big lock.
        info->halted = std::atomic_ref(cpu->halted).load(std::memory_order_relaxed) != 0;
        info->zom_path = object_get_canonical_path(OBJECT(cpu));
        info->thread_id = cpu->thread_id;
        info->props = cpu_props(ms, cpu);
        info->has_props = info->props != nullptr;
        info->arch = CPU_INFO_ARCH_X86;
        info->u.x86.pc = int64_t(vcpu_linear_pc(cpu));
        *tail = g_new0(CpuInfoList, 1);
        (*tail)->value = info;
        tail = &(*tail)->next;
    }
    return head;
}

CpuInfoFastList *zmp_query_cpus_fast(Error **errp)
{
    Machine *ms = current_machine;
    CpuInfoFastList *head = nullptr;
    CpuInfoFastList **tail = &head;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        CpuInfoFast *info = g_new0(CpuInfoFast, 1);
        info->cpu_index = cpu->cpu_index;
        info->zom_path = object_get_canonical_path(OBJECT(cpu));
        info->thread_id = cpu->thread_id;
        info->props = cpu_props(ms, cpu);
        info->has_props = info->props != nullptr;
        info->arch = CPU_INFO_ARCH_X86;
        *tail = g_new0(CpuInfoFastList, 1);
        (*tail)->value = info;
        tail = &(*tail)->next;
    }
    return head;
}

void zmp_memsave(int64_t addr, int64_t size, const char *filename, bool has_cpu_index,
                 int64_t cpu_index, Error **errp)
{
    if (!has_cpu_index) {
        cpu_index = 0;
    }
    CPUState *cpu =
        cpu_index >= INT32_MIN && cpu_index <= INT32_MAX ? cpu_by_index(int(cpu_index)) : nullptr;
    if (!cpu) {
        error_set_generic(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        return;
    }
    // Guest virtual addresses are 32 bits wide.
    uint64_t vaddr = uint32_t(addr);
    uint64_t last = size > 0 ? (vaddr + uint64_t(size) - 1) & TARGET_PAGE_MASK : 0;
    VcpuPageWalk walk;
    cpu_synchronize_state(cpu);
    memsave_to_file(filename, size, errp, [&](uint64_t offset, uint8_t *buf, int32_t l) {
        if (!vcpu_read_virtual(cpu, &walk, vaddr + offset, buf, l, last)) {
            error_set_generic(errp, "Invalid addr 0x%016llx/size %lld specified",
                              (unsigned long long)addr, (long long)size);
            return false;
        }
        return true;
    });
}

void zmp_pmemsave(int64_t addr, int64_t size, const char *filename, Error **errp)
{
    uint64_t paddr = uint64_t(addr);
    memsave_to_file(filename, size, errp, [&](uint64_t offset, uint8_t *buf, int32_t l) {
        memsave_read(&address_space_memory, paddr + offset, buf, l);
        return true;
    });
}

void zmp_inject_nmi(Error **errp)
{
    nmi_monitor_handle(monitor_get_cpu_index(), errp);
}
