// The machine-protocol commands that inspect and feed the vCPUs:
// "query-cpus", "query-cpus-fast", "memsave", "pmemsave" and "inject-nmi".
// The human monitor's commands call the same functions.  They run on the
// main thread under the big lock.
#include "util/osdep.h"

#include "exec/cpu-common.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/nmi.h"
#include "monitor/monitor.h"
#include "target/i386/cpu-object.h"
#include "sysemu/cpus.h"
#include "sysemu/replay.h"
#include "util/error.h"
#include "util/main-loop.h"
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

// A running vCPU changes its registers on its own thread, so they are read
// there, between two blocks; a halted or stopped vCPU's thread serves the
// request too.  A vCPU with no thread serving it runs no guest code.
uint64_t vcpu_linear_pc(CPUState *cpu)
{
    if (!cpu->thread || !cpu->created.load(std::memory_order_acquire)) {
        return x86_cpu_linear_pc(cpu);
    }
    uint64_t pc = 0;
    // The vCPU threads take the replay lock before they reach their work;
    // it comes before the big lock.
    const bool replay_locked = replay_mutex_locked();
    if (replay_locked) {
        replay_mutex_unlock();
    }
    run_on_cpu(cpu, read_linear_pc, RunOnCpuData{.host_ptr = &pc});
    if (replay_locked) {
        zyva_mutex_unlock_iothread();
        replay_mutex_lock();
        zyva_mutex_lock_iothread();
    }
    return pc;
}

} // namespace

CpuInfoList *zmp_query_cpus(Error **errp)
{
    Machine *ms = current_machine;
    CpuInfoList *head = nullptr;
    CpuInfoList **tail = &head;
    CPUState *cpu;
    CPU_FOREACH (cpu) {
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
    CPU_FOREACH (cpu) {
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
    CPUState *cpu = cpu_index >= INT32_MIN && cpu_index <= INT32_MAX
                        ? cpu_by_index(int(cpu_index))
                        : nullptr;
    if (!cpu) {
        error_set_generic(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        return;
    }
    // Guest virtual addresses are 32 bits wide.
    uint64_t vaddr = uint32_t(addr);
    memsave_to_file(filename, size, errp, [&](uint64_t offset, uint8_t *buf, int32_t l) {
        if (cpu_memory_rw_debug(cpu, vaddr + offset, buf, l, false) != 0) {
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
        cpu_physical_memory_rw(paddr + offset, buf, l, false);
        return true;
    });
}

void zmp_inject_nmi(Error **errp)
{
    nmi_monitor_handle(monitor_get_cpu_index(), errp);
}
