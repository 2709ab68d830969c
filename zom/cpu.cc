// The CPU base type "cpu": the abstract device that every CPU model derives
// from, the defaults of its class operations, the base reset, realize and
// unrealize, and the small dispatch functions around the class operations.
#include "util/osdep.h"

#include <atomic>

#include "exec/cputlb.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/zdev-properties.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "trace/control.h"
#include "trace/trace-root.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"

void (*cpu_interrupt_handler)(CPUState *cpu, uint32_t mask) = generic_handle_interrupt;

namespace {

// The default feature parser runs once per process: global properties it
// registers stay registered.
bool cpu_globals_initialized;

// ---- Defaults of the class operations ----

bool cpu_common_has_work(CPUState *cpu)
{
    return false;
}

bool cpu_common_virtio_is_big_endian(CPUState *cpu)
{
    // The guest's words are little-endian.
    return false;
}

int64_t cpu_common_get_arch_id(CPUState *cpu)
{
    return cpu->cpu_index;
}

bool cpu_common_get_paging_enabled(const CPUState *cpu)
{
    return false;
}

void cpu_common_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp)
{
    error_set_generic(errp, "Obtaining memory mappings is unsupported on this CPU.");
}

int cpu_common_gdb_read_register(CPUState *cpu, uint8_t *buf, int reg)
{
    return 0;
}

int cpu_common_gdb_write_register(CPUState *cpu, uint8_t *buf, int reg)
{
    return 0;
}

bool cpu_common_debug_check_watchpoint(CPUState *cpu, CPUWatchpoint *wp)
{
    return true;
}

void cpu_common_noop(CPUState *cpu) {}

int cpu_common_write_elf_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque)
{
    return -1;
}

int cpu_common_write_elf_zyvanote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque)
{
    return 0;
}

bool cpu_common_exec_interrupt(CPUState *cpu, int interrupt_request)
{
    return false;
}

uint64_t cpu_common_adjust_watchpoint_address(CPUState *cpu, uint64_t addr, int len)
{
    return addr;
}

// ---- Instance life ----

void cpu_common_initfn(Object *obj)
{
    CPUState *cpu = CPU(obj);
    CPUClass *cc = CPU_GET_CLASS(obj);

    // The storage is zero-filled; these differ from zero.  exception_index
    // and cflags_next_tb already read "none" before the first reset, so
    // that a vCPU run before it has no vector 0 pending and no forced
    // flags.
    cpu->cpu_index = UNASSIGNED_CPU_INDEX;
    cpu->exception_index = -1;
    cpu->cflags_next_tb = UINT32_MAX;
    cpu->gdb_num_regs = cpu->gdb_num_g_regs = cc->gdb_num_core_regs;
    cpu->nr_cores = 1;
    cpu->nr_threads = 1;
    zyva_mutex_init(&cpu->work_mutex);
    cpu_exec_initfn(cpu);
}

void cpu_common_finalize(Object *obj)
{
    CPUState *cpu = CPU(obj);

    // What the memory glue still owns (address spaces, breakpoints); the
    // "memory" link drops its reference itself.
    cpu_exec_finalizefn(cpu);
    zyva_mutex_destroy(&cpu->work_mutex);
}

void cpu_common_realizefn(Device *dev, Error **errp)
{
    CPUState *cpu = CPU(dev);

    // The machine class has no flag that lets memory transaction failures
    // pass, so ignore_memory_transaction_failures stays false.

    if (dev->hotplugged) {
        // Created after the machine started: run it at once.
        cpu_synchronize_post_init(cpu);
        cpu_resume(cpu);
    }
    trace_init_vcpu(cpu);
}

void cpu_common_unrealizefn(Device *dev, Error **errp)
{
    CPUState *cpu = CPU(dev);

    trace_fini_vcpu(cpu);
    cpu_exec_unrealizefn(cpu);
}

const DeviceProperty cpu_common_props[] = {
    DEFINE_PROP_LINK("memory", CPUState, memory, TYPE_MEMORY_REGION, MemoryRegion *),
    DEFINE_PROP_END_OF_LIST(),
};

void cpu_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    CPUClass *cc = CPU_CLASS(klass);

    cc->parse_features = cpu_common_parse_features;
    cc->reset = cpu_common_reset;
    cc->has_work = cpu_common_has_work;
    cc->virtio_is_big_endian = cpu_common_virtio_is_big_endian;
    cc->get_arch_id = cpu_common_get_arch_id;
    cc->get_paging_enabled = cpu_common_get_paging_enabled;
    cc->get_memory_mapping = cpu_common_get_memory_mapping;
    cc->gdb_read_register = cpu_common_gdb_read_register;
    cc->gdb_write_register = cpu_common_gdb_write_register;
    cc->debug_check_watchpoint = cpu_common_debug_check_watchpoint;
    cc->debug_excp_handler = cpu_common_noop;
    cc->write_elf64_note = cpu_common_write_elf_note;
    cc->write_elf64_zyvanote = cpu_common_write_elf_zyvanote;
    cc->write_elf32_note = cpu_common_write_elf_note;
    cc->write_elf32_zyvanote = cpu_common_write_elf_zyvanote;
    cc->cpu_exec_enter = cpu_common_noop;
    cc->cpu_exec_exit = cpu_common_noop;
    cc->cpu_exec_interrupt = cpu_common_exec_interrupt;
    cc->adjust_watchpoint_address = cpu_common_adjust_watchpoint_address;

    dc->categories |= 1ul << DEVICE_CATEGORY_CPU;
    dc->realize = cpu_common_realizefn;
    dc->unrealize = cpu_common_unrealizefn;
    device_class_set_props(dc, cpu_common_props);
    // Made by the machine from -cpu and -smp only.
    dc->user_creatable = false;
}

const TypeRegistration cpu_type_info = {
    .name = TYPE_CPU,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(CPUState),
    .instance_init = cpu_common_initfn,
    .instance_finalize = cpu_common_finalize,
    .abstract = true,
    .class_size = sizeof(CPUClass),
    .class_init = cpu_class_init,
};

void cpu_register_types()
{
    type_register_static(&cpu_type_info);
}

} // namespace

type_init(cpu_register_types)

// ---- Creation and model lookup ----

CPUState *cpu_create(const char *type_name)
{
    Error *err = nullptr;
    CPUState *cpu = CPU(object_new(type_name));
    object_property_set_bool(OBJECT(cpu), true, "realized", &err);
    if (err) {
        error_report_err(err);
        object_unref(OBJECT(cpu));
        exit(EXIT_FAILURE);
    }
    return cpu;
}

ObjectClass *cpu_class_by_name(const char *type_name, const char *cpu_model)
{
    ObjectClass *oc = object_class_by_name(type_name);
    if (!oc || !object_class_dynamic_cast(oc, TYPE_CPU)) {
        return nullptr;
    }
    CPUClass *cc = CPU_CLASS(oc);
    g_assert(cpu_model && cc->class_by_name);
    return cc->class_by_name(cpu_model);
}

void cpu_common_parse_features(const char *type_name, char *features, Error **errp)
{
    g_assert(!cpu_globals_initialized);
    cpu_globals_initialized = true;
    if (!features) {
        return;
    }
    for (char *item = features, *next; item; item = next) {
        next = strchr(item, ',');
        if (next) {
            *next++ = '\0';
        }
        char *value = strchr(item, '=');
        if (!value) {
            error_set_generic(errp, "Expected key=value format, found %s.", item);
            return;
        }
        *value++ = '\0';
        // Global properties live as long as the program.
        GlobalPropertyDefault *prop = g_new0(GlobalPropertyDefault, 1);
        prop->driver = type_name;
        prop->property = g_strdup(item);
        prop->value = g_strdup(value);
        prop->errp = &error_fatal;
        zdev_prop_register_global(prop);
    }
}

// ---- Reset ----

void cpu_reset(CPUState *cpu)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc && cc->reset) {
        cc->reset(cpu);
    }
    trace_guest_cpu_reset(cpu);
}

void cpu_common_reset(CPUState *cpu)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);

    if (zyva_log_mask_has(CPU_LOG_RESET)) {
        zyva_log("CPU Reset (CPU %d)\n", cpu->cpu_index);
        FILE *log = zyva_logfile.load(std::memory_order_relaxed);
        if (log) {
            cpu_dump_state(cpu, log, file_fprintf, cc ? cc->reset_dump_flags : 0);
        }
    }

    cpu->interrupt_request = 0;
    // The vCPU thread stores it outside the big lock.
    std::atomic_ref(cpu->halted).store(0, std::memory_order_relaxed);
    cpu->mem_io_pc = 0;
    cpu->mem_io_vaddr = 0;
    cpu->icount_extra = 0;
    std::atomic_ref<uint32_t>(cpu->icount_decr.u32).store(0, std::memory_order_relaxed);
    cpu->can_do_io = 1;
    cpu->exception_index = -1;
    cpu->crash_occurred = false;
    cpu->cflags_next_tb = UINT32_MAX;

    if (tcg_enabled()) {
        for (auto &entry : cpu->tb_jmp_cache) {
            entry.store(nullptr, std::memory_order_relaxed);
        }
        tlb_flush(cpu);
    }
}

// ---- Interrupts and exits ----

void generic_handle_interrupt(CPUState *cpu, uint32_t mask)
{
    std::atomic_ref<uint32_t>(cpu->interrupt_request).fetch_or(mask);
    if (!zyva_cpu_is_self(cpu)) {
        zyva_cpu_kick(cpu);
    }
}

void cpu_interrupt(CPUState *cpu, uint32_t mask)
{
    cpu_interrupt_handler(cpu, mask);
}

void cpu_reset_interrupt(CPUState *cpu, uint32_t mask)
{
    bool need_lock = !zyva_mutex_iothread_locked();
    if (need_lock) {
        zyva_mutex_lock_iothread();
    }
    std::atomic_ref<uint32_t>(cpu->interrupt_request).fetch_and(~mask);
    if (need_lock) {
        zyva_mutex_unlock_iothread();
    }
}

void cpu_exit(CPUState *cpu)
{
    cpu->exit_request.store(true, std::memory_order_relaxed);
    // A vCPU that sees the exit marker also sees the request.
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<uint16_t>(cpu->icount_decr.u16.high).store(0xffff, std::memory_order_relaxed);
}

bool cpu_has_work(CPUState *cpu)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    g_assert(cc && cc->has_work);
    return cc->has_work(cpu);
}

// ---- Forwarders to the class ----

void cpu_dump_state(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc && cc->dump_state) {
        cpu_synchronize_state(cpu);
        cc->dump_state(cpu, opaque, cpu_fprintf, flags);
    }
}

void cpu_dump_statistics(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc && cc->dump_statistics) {
        cc->dump_statistics(cpu, opaque, cpu_fprintf, flags);
    }
}

bool cpu_paging_enabled(const CPUState *cpu)
{
    return CPU_GET_CLASS(cpu)->get_paging_enabled(cpu);
}

void cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp)
{
    CPU_GET_CLASS(cpu)->get_memory_mapping(cpu, list, errp);
}

int cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque)
{
    return CPU_GET_CLASS(cpu)->write_elf64_note(f, cpu, cpuid, opaque);
}

int cpu_write_elf64_zyvanote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque)
{
    return CPU_GET_CLASS(cpu)->write_elf64_zyvanote(f, cpu, opaque);
}

int cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque)
{
    return CPU_GET_CLASS(cpu)->write_elf32_note(f, cpu, cpuid, opaque);
}

int cpu_write_elf32_zyvanote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque)
{
    return CPU_GET_CLASS(cpu)->write_elf32_zyvanote(f, cpu, opaque);
}

GuestPanicInformation *cpu_get_crash_info(CPUState *cpu)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    return cc->get_crash_info ? cc->get_crash_info(cpu) : nullptr;
}

CPUState *cpu_by_arch_id(int64_t id)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        CPUClass *cc = CPU_GET_CLASS(cpu);
        if (cc && cc->get_arch_id && cc->get_arch_id(cpu) == id) {
            return cpu;
        }
    }
    return nullptr;
}
