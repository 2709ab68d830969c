// What joins a vCPU to the memory system: its address spaces, the generic
// part of realize and unrealize with the common saved state, the -cpu
// model text, the debugger's access to guest virtual memory, the fatal
// CPU error and the guest page constants.
#include "util/osdep.h"

#include <atomic>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/exec-all.h"
#include "exec/phys-dispatch.h"
#include "exec/target-page.h"
#include "hw/core/cpu.h"
#include "migration/vmstate.h"
#include "sysemu/replay.h"
#include "sysemu/tcg.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/oslib.h"

namespace {

// The first vCPU realized with the translator in use runs the class's
// translator set-up; later ones, of any class, do not.  Realize runs under
// the big lock.
bool tcg_target_initialized;

// An address space of a vCPU with what frees its storage once readers of
// its last view are gone.
struct CpuAddressSpaceStorage {
    AddressSpace as;
    RcuHead free_rcu;
};

void cpu_address_space_storage_free(RcuHead *head)
{
    g_free(container_of(head, CpuAddressSpaceStorage, free_rcu));
}

int cpu_common_pre_load(void *opaque)
{
    static_cast<CPUState *>(opaque)->exception_index = -1;
    return 0;
}

int cpu_common_post_load(void *opaque, int version_id)
{
    CPUState *cpu = static_cast<CPUState *>(opaque);

    // Bit 0 was the exit request of older saved states; it means nothing
    // once loaded.
    cpu->interrupt_request &= ~0x01u;
    tlb_flush(cpu);
    tb_flush(cpu);
    return 0;
}

bool cpu_common_exception_index_needed(void *opaque)
{
    return tcg_enabled() && static_cast<CPUState *>(opaque)->exception_index != -1;
}

bool cpu_common_crash_occurred_needed(void *opaque)
{
    return static_cast<CPUState *>(opaque)->crash_occurred;
}

const VMStateField vmstate_cpu_common_exception_index_fields[] = {
    VMSTATE_INT32(exception_index, CPUState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_cpu_common_exception_index = {
    .name = "cpu_common/exception_index",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = cpu_common_exception_index_needed,
    .fields = vmstate_cpu_common_exception_index_fields,
};

const VMStateField vmstate_cpu_common_crash_occurred_fields[] = {
    VMSTATE_BOOL(crash_occurred, CPUState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_cpu_common_crash_occurred = {
    .name = "cpu_common/crash_occurred",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = cpu_common_crash_occurred_needed,
    .fields = vmstate_cpu_common_crash_occurred_fields,
};

const VMStateField vmstate_cpu_common_fields[] = {
    VMSTATE_UINT32(halted, CPUState),
    VMSTATE_UINT32(interrupt_request, CPUState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const vmstate_cpu_common_subsections[] = {
    &vmstate_cpu_common_exception_index,
    &vmstate_cpu_common_crash_occurred,
    nullptr,
};

} // namespace

const VMStateDescription vmstate_cpu_common = {
    .name = "cpu_common",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = cpu_common_pre_load,
    .post_load = cpu_common_post_load,
    .fields = vmstate_cpu_common_fields,
    .subsections = vmstate_cpu_common_subsections,
};

// ---- Set-up, realize and unrealize ----

void cpu_exec_initfn(CPUState *cpu)
{
    cpu->as = nullptr;
    cpu->num_ases = 0;
    cpu->thread_id = zyva_get_thread_id();
    cpu->memory = get_system_memory();
    object_ref(OBJECT(cpu->memory));
}

void cpu_exec_realizefn(CPUState *cpu, Error **errp)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    bool own_vmsd = zdev_get_vmsd(DEVICE(cpu)) != nullptr;
    Error *local_err = nullptr;

    cpu_list_add(cpu);
    if (tcg_enabled() && !tcg_target_initialized) {
        tcg_target_initialized = true;
        if (cc->tcg_initialize) {
            cc->tcg_initialize();
        }
    }

    if (!own_vmsd && vmstate_register_with_alias_id(nullptr, cpu->cpu_index, &vmstate_cpu_common,
                                                    cpu, -1, 0, &local_err) < 0) {
        cpu_list_remove(cpu);
        error_propagate(errp, local_err);
        return;
    }
    if (cc->vmsd &&
        vmstate_register_with_alias_id(nullptr, cpu->cpu_index, cc->vmsd, cpu, -1, 0,
                                       &local_err) < 0) {
        if (!own_vmsd) {
            vmstate_unregister(nullptr, &vmstate_cpu_common, cpu);
        }
        cpu_list_remove(cpu);
        error_propagate(errp, local_err);
    }
}

void cpu_exec_unrealizefn(CPUState *cpu)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);

    cpu_list_remove(cpu);
    if (cc->vmsd) {
        vmstate_unregister(nullptr, cc->vmsd, cpu);
    }
    if (!zdev_get_vmsd(DEVICE(cpu))) {
        vmstate_unregister(nullptr, &vmstate_cpu_common, cpu);
    }
}

void cpu_exec_finalizefn(CPUState *cpu)
{
    for (int i = 0; cpu->cpu_ases && i < cpu->num_ases; i++) {
        CPUAddressSpace *cpuas = &cpu->cpu_ases[i];
        if (!cpuas->as) {
            continue;
        }
        memory_listener_unregister(&cpuas->tcg_as_listener);
        address_space_destroy(cpuas->as);
        // Queued after the address space's own teardown, which still uses
        // the storage.
        CpuAddressSpaceStorage *storage = container_of(cpuas->as, CpuAddressSpaceStorage, as);
        call_rcu(&storage->free_rcu, cpu_address_space_storage_free);
    }
    delete[] cpu->cpu_ases;
    cpu->cpu_ases = nullptr;
    cpu->as = nullptr;

    while (CPUBreakpoint *bp = cpu->breakpoints.first) {
        itailq_remove<&CPUBreakpoint::entry>(&cpu->breakpoints, bp);
        g_free(bp);
    }
    while (CPUWatchpoint *wp = cpu->watchpoints.first) {
        itailq_remove<&CPUWatchpoint::entry>(&cpu->watchpoints, wp);
        g_free(wp);
    }
    cpu->watchpoint_hit = nullptr;

    // The reference to `memory` belongs to the "memory" link property,
    // which dropped it before the instance finalizers ran.
    cpu->memory = nullptr;
}

CPUState *cpu_by_index(int index)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (cpu->cpu_index == index) {
            return cpu;
        }
    }
    return nullptr;
}

// ---- Address spaces ----

void cpu_address_space_init(CPUState *cpu, int asidx, const char *prefix, MemoryRegion *mr)
{
    g_assert(mr);
    g_autofree char *as_name = g_strdup_printf("%s-%d", prefix, cpu->cpu_index);
    CpuAddressSpaceStorage *storage = g_new0(CpuAddressSpaceStorage, 1);
    AddressSpace *as = &storage->as;
    address_space_init(as, mr, as_name);

    // The CPU model sets num_ases before its first address space.
    g_assert(asidx >= 0);
    g_assert(asidx < cpu->num_ases);
    if (asidx == 0) {
        cpu->as = as;
    }
    if (!cpu->cpu_ases) {
        cpu->cpu_ases = new CPUAddressSpace[cpu->num_ases]();
    }

    CPUAddressSpace *newas = &cpu->cpu_ases[asidx];
    newas->cpu = cpu;
    newas->as = as;
    if (tcg_enabled()) {
        // Registration runs the commit at once, which fills the dispatch.
        newas->tcg_as_listener.commit = cpu_dispatch_commit;
        memory_listener_register(&newas->tcg_as_listener, as);
    }
}

AddressSpace *cpu_get_address_space(CPUState *cpu, int asidx)
{
    if (asidx < 0 || asidx >= cpu->num_ases || !cpu->cpu_ases) {
        return nullptr;
    }
    return cpu->cpu_ases[asidx].as;
}

int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc && cc->asidx_from_attrs) {
        return cc->asidx_from_attrs(cpu, attrs);
    }
    return 0;
}

// ---- The CPU model option ----

const char *parse_cpu_model(const char *cpu_model)
{
    const char *comma = strchr(cpu_model, ',');
    g_autofree char *model =
        comma ? g_strndup(cpu_model, comma - cpu_model) : g_strdup(cpu_model);
    // Absent, not empty, when there is no comma.
    g_autofree char *features = comma ? g_strdup(comma + 1) : nullptr;

    ObjectClass *oc = cpu_class_by_name(CPU_RESOLVING_TYPE, model);
    if (!oc) {
        error_report("unable to find CPU model '%s'", model);
        exit(1);
    }
    const char *cpu_type = object_class_get_name(oc);
    CPUClass *cc = CPU_CLASS(oc);
    if (cc->parse_features) {
        cc->parse_features(cpu_type, features, &error_fatal);
    }
    return cpu_type;
}

// ---- Debugger access ----

hwaddr cpu_get_phys_page_attrs_debug(CPUState *cpu, uint64_t addr, MemTxAttrs *attrs)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);

    if (cc && cc->get_phys_page_attrs_debug) {
        return cc->get_phys_page_attrs_debug(cpu, addr, attrs);
    }
    *attrs = MEMTXATTRS_UNSPECIFIED;
    if (cc && cc->get_phys_page_debug) {
        return cc->get_phys_page_debug(cpu, addr);
    }
    // Without a page walk nothing is mapped.
    return static_cast<hwaddr>(-1);
}

int cpu_memory_rw_debug(CPUState *cpu, uint64_t addr, uint8_t *buf, int32_t len, bool is_write)
{
    cpu_synchronize_state(cpu);
    while (len > 0) {
        uint64_t page = addr & TARGET_PAGE_MASK;
        MemTxAttrs attrs;
        hwaddr phys_addr = cpu_get_phys_page_attrs_debug(cpu, page, &attrs);
        if (phys_addr == static_cast<hwaddr>(-1)) {
            return -1;
        }
        // Null when the class names an address space the vCPU lacks.
        AddressSpace *as = cpu_get_address_space(cpu, cpu_asidx_from_attrs(cpu, attrs));
        if (!as) {
            return -1;
        }
        int32_t l = static_cast<int32_t>(MIN(page + TARGET_PAGE_SIZE - addr, uint64_t(len)));
        phys_addr += addr & ~TARGET_PAGE_MASK;
        if (is_write) {
            cpu_physical_memory_write_rom(as, phys_addr, buf, l);
        } else {
            address_space_rw(as, phys_addr, MEMTXATTRS_UNSPECIFIED, buf, l, false);
        }
        len -= l;
        buf += l;
        addr += l;
    }
    return 0;
}

// ---- Fatal CPU error ----

void cpu_abort(CPUState *cpu, const char *fmt, ...)
{
    va_list ap;
    va_list ap2;

    va_start(ap, fmt);
    va_copy(ap2, ap);
    fprintf(stderr, "zyva: fatal: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    cpu_dump_state(cpu, stderr, file_fprintf, CPU_DUMP_FPU | CPU_DUMP_CCOP);

    FILE *log = zyva_logfile.load(std::memory_order_relaxed);
    if (log && log != stderr) {
        zyva_log("zyva: fatal: ");
        zyva_log_vprintf(fmt, ap2);
        zyva_log("\n");
        cpu_dump_state(cpu, log, file_fprintf, CPU_DUMP_FPU | CPU_DUMP_CCOP);
        zyva_log_flush();
        zyva_log_close();
    }
    va_end(ap2);
    va_end(ap);
    replay_finish();
    abort();
}

// ---- Guest pages ----

size_t target_page_size()
{
    return TARGET_PAGE_SIZE;
}

int target_page_bits()
{
    return TARGET_PAGE_BITS;
}

int target_page_bits_min()
{
    return TARGET_PAGE_BITS;
}

bool target_words_bigendian()
{
    return false;
}

bool target_page_bits_prefer(int bits)
{
    return true;
}

void target_page_bits_finalize() {}
