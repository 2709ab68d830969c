// The PC machine base: the abstract "generic-pc-machine", its CPUs and the
// glue between the x86 CPU and the board's interrupt controller, clock,
// x87 error line and A20 gate.
#include "util/osdep.h"

#include "hw/i386/pc.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/core/cpu.h"
#include "hw/hotplug.h"
#include "hw/i386/acpi-build.h"
#include "hw/i386/apic.h"
#include "hw/i386/x86-iommu.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/intc/i8259.h"
#include "hw/nmi.h"
#include "hw/reset.h"
#include "hw/zdev-core.h"
#include "sysemu/numa.h"
#include "sysemu/sysemu.h"
#include "target/i386/cpu.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

// Written by the board at start-up, read by FWAIT on a vCPU thread.
std::atomic<IrqLine *> ferr_irq{nullptr};

// The topology of -smp: threads per core, cores per socket.
unsigned topo_threads()
{
    return unsigned(std::max(smp_threads, 1));
}

unsigned topo_cores()
{
    return unsigned(std::max(smp_cores, 1));
}

struct TopoIds {
    unsigned socket, core, thread;
};

TopoIds topo_ids_from_index(unsigned cpu_index)
{
    const unsigned threads = topo_threads();
    const unsigned cores = topo_cores();
    return {cpu_index / (cores * threads), (cpu_index / threads) % cores, cpu_index % threads};
}

// The bits that count units take in an APIC id (0 for one unit), as the
// CPU's topology leaves of CPUID count them.  Computed here because the
// board is also linked into programs without the x86 target.
unsigned id_width_for_count(unsigned count)
{
    return unsigned(std::bit_width(count - 1));
}

// Each level of the topology takes the bits its count needs, threads
// lowest.
uint32_t apic_id_from_topo_ids(const TopoIds &ids)
{
    const unsigned thread_bits = id_width_for_count(topo_threads());
    const unsigned core_bits = id_width_for_count(topo_cores());
    return (ids.socket << (core_bits + thread_bits)) | (ids.core << thread_bits) | ids.thread;
}

void set_hard_interrupt(CPUState *cs, int level)
{
    if (level) {
        cpu_interrupt(cs, CPU_INTERRUPT_HARD);
    } else {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD);
    }
}

// The master 8259's output.  A CPU without local APIC takes it directly;
// with local APICs, every APIC that passes the 8259's interrupt through
// takes it on LINT0.
void pic_irq_request(void *opaque, int n, int level)
{
    CPUState *first = first_cpu.load(std::memory_order_acquire);
    if (!first) {
        return;
    }
    if (!X86_CPU(first)->lapic) {
        set_hard_interrupt(first, level);
        return;
    }
    CPUState *cs;
    CPU_FOREACH (cs) {
        DeviceState *lapic = X86_CPU(cs)->lapic;
        if (apic_accept_pic_intr(lapic)) {
            apic_deliver_pic_intr(lapic, level);
        }
    }
}

void pc_a20_line_set(void *opaque, int n, int level)
{
    if (CPUState *cs = first_cpu.load(std::memory_order_acquire)) {
        cpu_set_a20_state(X86_CPU(cs), level != 0);
    }
}

// ---- CPU slots and CPU hot-plug ----

const CpuSlotList *pc_possible_cpu_arch_ids(Machine *machine)
{
    if (machine->possible_cpus) {
        return machine->possible_cpus;
    }
    const int n = std::max(max_cpus, 1);
    auto *list = static_cast<CpuSlotList *>(g_malloc0(sizeof(CpuSlotList) + n * sizeof(CpuSlot)));
    list->len = n;
    for (int i = 0; i < n; i++) {
        CpuSlot &slot = list->cpus[i];
        const TopoIds ids = topo_ids_from_index(unsigned(i));
        slot.type = machine->cpu_type;
        slot.vcpus_count = 1;
        slot.arch_id = apic_id_from_topo_ids(ids);
        slot.props.has_socket_id = true;
        slot.props.socket_id = ids.socket;
        slot.props.has_core_id = true;
        slot.props.core_id = ids.core;
        slot.props.has_thread_id = true;
        slot.props.thread_id = ids.thread;
    }
    machine->possible_cpus = list;
    return list;
}

// What -numa cpus= names by CPU index: that slot's ids.
CpuSlotProperties pc_cpu_index_to_props(Machine *machine, unsigned cpu_index)
{
    const CpuSlotList *slots = pc_possible_cpu_arch_ids(machine);
    assert(cpu_index < unsigned(slots->len));
    return slots->cpus[cpu_index].props;
}

// CPUs no -numa option places go to the nodes socket by socket.
int64_t pc_get_default_cpu_node_id(const Machine *machine, int idx)
{
    return int64_t(topo_ids_from_index(unsigned(idx)).socket) % std::max(nb_numa_nodes, 1);
}

CpuSlot *pc_find_cpu_slot(Machine *machine, uint32_t apic_id)
{
    const CpuSlotList *slots = pc_possible_cpu_arch_ids(machine);
    for (int i = 0; i < slots->len; i++) {
        if (slots->cpus[i].arch_id == apic_id) {
            return const_cast<CpuSlot *>(&slots->cpus[i]);
        }
    }
    return nullptr;
}

// A CPU must name a free slot by its APIC id; topology ids it leaves unset
// are taken from the slot, ids it sets must match.
void pc_cpu_pre_plug(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    X86CPU *cpu = X86_CPU(dev);
    CpuSlot *slot = pc_find_cpu_slot(MACHINE(hotplug_dev), cpu->apic_id);
    if (!slot) {
        error_set_generic(errp, "Invalid CPU apic-id %u: no such CPU slot (max_cpus %d)",
                          cpu->apic_id, max_cpus);
        return;
    }
    if (slot->cpu) {
        error_set_generic(errp, "CPU with apic-id %u exists", cpu->apic_id);
        return;
    }
    struct {
        const char *name;
        int32_t *value;
        int64_t expected;
    } ids[] = {
        {"socket-id", &cpu->socket_id, slot->props.socket_id},
        {"core-id", &cpu->core_id, slot->props.core_id},
        {"thread-id", &cpu->thread_id, slot->props.thread_id},
    };
    for (auto &id : ids) {
        if (*id.value != -1 && *id.value != id.expected) {
            error_set_generic(errp, "property %s: %d doesn't match set apic-id %u (%s %" PRId64 ")",
                              id.name, *id.value, cpu->apic_id, id.name, id.expected);
            return;
        }
    }
    for (auto &id : ids) {
        *id.value = int32_t(id.expected);
    }
}

void pc_cpu_plug(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    if (CpuSlot *slot = pc_find_cpu_slot(MACHINE(hotplug_dev), X86_CPU(dev)->apic_id)) {
        slot->cpu = OBJECT(dev);
    }
}

bool is_cpu(Device *dev)
{
    return object_dynamic_cast(OBJECT(dev), TYPE_X86_CPU) != nullptr;
}

void pc_machine_device_pre_plug(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    if (is_cpu(dev)) {
        pc_cpu_pre_plug(hotplug_dev, dev, errp);
    }
}

void pc_machine_device_plug(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    if (is_cpu(dev)) {
        pc_cpu_plug(hotplug_dev, dev, errp);
    }
}

// Removing a CPU is not offered: the request fails rather than leaving a
// vCPU half gone.
void pc_machine_device_unplug_request(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    error_set_generic(errp, "CPU hot-unplug is not supported (%s)",
                      object_get_type_name(OBJECT(dev)));
}

HotplugHandler *pc_get_hotplug_handler(Machine *machine, Device *dev)
{
    return is_cpu(dev) ? HOTPLUG_HANDLER(machine) : nullptr;
}

// ---- NMI ----

// The monitor's NMI goes to every CPU's NMI input, as the board's NMI
// button would.
void pc_machine_nmi(NMIState *n, int cpu_index, Error **errp)
{
    CPUState *cs;
    CPU_FOREACH (cs) {
        cpu_interrupt(cs, CPU_INTERRUPT_NMI);
    }
}

// ---- Type ----

// The reset list first; then every local APIC, which no bus resets and
// whose state must not keep what a device's reset might have sent it.
void pc_machine_reset()
{
    reset_handlers_run();
    CPUState *cs;
    CPU_FOREACH (cs) {
        if (DeviceState *lapic = X86_CPU(cs)->lapic) {
            device_reset(lapic);
        }
    }
}

void pc_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    PCMachineClass *pcmc = PC_MACHINE_CLASS(oc);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(oc);
    NMIClass *nc = NMI_CLASS(oc);

    pcmc->save_tsc_khz = true;
    pcmc->rsdp_in_ram = true;
    pcmc->legacy_acpi_table_size = 0;
    pcmc->legacy_cpu_hotplug = false;
    mc->default_cpu_type = PC_DEFAULT_CPU_TYPE;
    mc->possible_cpu_arch_ids = pc_possible_cpu_arch_ids;
    mc->cpu_index_to_instance_props = pc_cpu_index_to_props;
    mc->get_default_cpu_node_id = pc_get_default_cpu_node_id;
    mc->get_hotplug_handler = pc_get_hotplug_handler;
    mc->default_boot_order = "cad";
    mc->reset = pc_machine_reset;
    hc->pre_plug = pc_machine_device_pre_plug;
    hc->plug = pc_machine_device_plug;
    hc->unplug_request = pc_machine_device_unplug_request;
    nc->nmi_monitor_handler = pc_machine_nmi;
}

// These boards have no area for hot-pluggable memory.
void pc_machine_get_hotplug_memory_region_size(Object *obj, Visitor *v, const char *name,
                                               void *opaque, Error **errp)
{
    uint64_t value = 0;
    visit_type_uint64(v, name, &value, errp);
}

void pc_machine_initfn(Object *obj)
{
    PCMachine *pcms = PC_MACHINE(obj);
    pcms->acpi_build_enabled = true;
    object_property_add(obj, "hotplug-memory-region-size", "int",
                        pc_machine_get_hotplug_memory_region_size, nullptr, nullptr, nullptr,
                        &error_abort);
}

void pc_machine_finalize(Object *obj)
{
    Machine *machine = MACHINE(obj);
    PCMachine *pcms = PC_MACHINE(obj);
    g_free(machine->possible_cpus);
    machine->possible_cpus = nullptr;
    g_free(pcms->node_mem);
    pcms->node_mem = nullptr;
}

const InterfaceRegistration pc_machine_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {TYPE_NMI},
    {nullptr},
};

const TypeRegistration pc_machine_info = {
    .name = TYPE_PC_MACHINE,
    .parent = TYPE_MACHINE,
    .instance_size = sizeof(PCMachine),
    .instance_init = pc_machine_initfn,
    .instance_finalize = pc_machine_finalize,
    .abstract = true,
    .class_size = sizeof(PCMachineClass),
    .class_init = pc_machine_class_init,
    .interfaces = pc_machine_interfaces,
};

void pc_machine_register_types()
{
    type_register_static(&pc_machine_info);
}

// xAPIC destinations reach APIC ids up to 255 only.
constexpr uint32_t PC_XAPIC_ID_LIMIT = 255;

} // namespace

type_init(pc_machine_register_types)

// ---- Board helpers ----

void pc_machine_done(Notifier *notifier, void *data)
{
    PCMachine *pcms = PC_MACHINE(zdev_get_machine());
    if (pcms->apic_id_limit > PC_XAPIC_ID_LIMIT) {
        X86IommuDevice *iommu = x86_iommu_default_get();
        Object *o = iommu ? OBJECT(iommu) : nullptr;
        const bool eim_ready = o && object_dynamic_cast(o, "intel-iommu") &&
                               iommu->intr_supported &&
                               object_property_get_bool(o, "eim", nullptr);
        if (!eim_ready) {
            error_report("current -smp configuration requires Extended Interrupt Mode enabled. "
                         "You can add an IOMMU using: -device intel-iommu,intremap=on,eim=on");
            exit(1);
        }
    }
    if (pcms->fw_cfg) {
        // 8 little-endian bytes, owned by fw_cfg; no expander buses exist
        // on these boards, so the count is 0.
        constexpr size_t len = sizeof(uint64_t);
        fw_cfg_add_file(pcms->fw_cfg, "etc/extra-pci-roots", g_malloc0(len), len);
    }
    acpi_setup();
}

uint32_t pc_apic_id_from_cpu_index(unsigned cpu_index)
{
    return apic_id_from_topo_ids(topo_ids_from_index(cpu_index));
}

void pc_cpus_init(PCMachine *pcms)
{
    Machine *machine = MACHINE(pcms);
    const char *type = machine->cpu_type ? machine->cpu_type : PC_DEFAULT_CPU_TYPE;
    for (int i = 0; i < smp_cpus; i++) {
        const TopoIds ids = topo_ids_from_index(unsigned(i));
        Object *cpu = object_new(type);
        object_property_set_uint(cpu, apic_id_from_topo_ids(ids), "apic-id", &error_fatal);
        object_property_set_int(cpu, ids.socket, "socket-id", &error_fatal);
        object_property_set_int(cpu, ids.core, "core-id", &error_fatal);
        object_property_set_int(cpu, ids.thread, "thread-id", &error_fatal);
        object_property_set_bool(cpu, true, "realized", &error_fatal);
        // The CPU list holds the CPU from realize on.
        object_unref(cpu);
    }
}

void pc_memory_init_ram(PCMachine *pcms)
{
    Machine *machine = MACHINE(pcms);
    auto *ram = g_new0(MemoryRegion, 1);
    memory_region_allocate_system_memory(ram, OBJECT(pcms), "pc.ram", machine->ram_size);
    memory_region_add_subregion(get_system_memory(), 0, ram);
    pcms->ram = ram;
    pcms->below_4g_mem_size = machine->ram_size;
}

IrqLine *pc_allocate_cpu_irq(PCMachine *pcms)
{
    IrqLine *line = zyva_allocate_irq(pic_irq_request, nullptr, 0);
    if (pcms) {
        pcms->cpu_irq = line;
    }
    return line;
}

int pc_cpu_get_pic_interrupt(CPUX86State *env)
{
    X86CPU *cpu = x86_env_get_cpu(env);
    if (cpu && cpu->lapic) {
        const int intno = apic_get_interrupt(cpu->lapic);
        if (intno >= 0) {
            return intno;
        }
        // An APIC that keeps the 8259 out answers 0 here.
        if (!apic_accept_pic_intr(cpu->lapic)) {
            return -1;
        }
    }
    if (!pic_master_device) {
        return -1;
    }
    return pic_read_irq(pic_master_device);
}

uint64_t pc_tsc_of_ns(int64_t ns)
{
    // The product needs up to 94 bits.
    const unsigned __int128 t = uint64_t(std::max<int64_t>(ns, 0));
    return uint64_t(t * PC_TSC_HZ / 1000000000u);
}

uint64_t pc_cpu_get_tsc(CPUX86State *env)
{
    return pc_tsc_of_ns(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
}

void pc_register_ferr_irq(IrqLine *irq)
{
    ferr_irq.store(irq);
}

void pc_register_ferr_isa_irq(IrqLine **isa_irqs)
{
    pc_register_ferr_irq(isa_irqs ? isa_irqs[13] : nullptr);
}

// FWAIT runs on the vCPU thread without the big lock, which the
// interrupt controller behind the line needs.
void cpu_set_ferr(CPUX86State *env)
{
    IrqLine *line = ferr_irq.load();
    if (!line) {
        return;
    }
    const bool locked = zyva_mutex_iothread_locked();
    if (!locked) {
        zyva_mutex_lock_iothread();
    }
    irq_raise(line);
    if (!locked) {
        zyva_mutex_unlock_iothread();
    }
}

IrqLine *pc_allocate_a20_line()
{
    return zyva_allocate_irq(pc_a20_line_set, nullptr, 0);
}

void pc_map_pci_memory(Object *owner, MemoryRegion *system_memory, MemoryRegion *pci_memory)
{
    // Below RAM and ROM: the PCI space shows only where nothing else is.
    memory_region_add_subregion_overlap(system_memory, 0, pci_memory, -1);
}

uint64_t pc_pci_hole64_start()
{
    constexpr uint64_t GiB = uint64_t{1} << 30;
    uint64_t start = uint64_t{1} << 32;
    // There is no hot-pluggable memory area on these boards: the hole
    // starts above the RAM mapped above 4 GiB, if any.
    Object *m = zdev_get_machine();
    if (m && object_dynamic_cast(m, TYPE_PC_MACHINE)) {
        PCMachine *pcms = PC_MACHINE(m);
        uint64_t ram = MACHINE(m)->ram_size;
        if (pcms->below_4g_mem_size && ram > pcms->below_4g_mem_size) {
            start += ram - pcms->below_4g_mem_size;
        }
    }
    return ROUND_UP(start, GiB);
}
