// The Q35 PC ("q35"): the PC board with a PCI Express root bus, the one
// that can carry an IOMMU and publish ACPI tables.
//
// CPUs of model "zyva32" (with local APIC) by default, up to 288; RAM
// below 4 GiB up to 0xb0000000 (the configuration window starts there),
// the rest at 4 GiB; the BIOS placed as on the ISA-only PC.  The root bus
// "pcie.0" of "q35-pcihost" (the machine's child "q35") carries the memory
// controller hub at 00:00.0, the ICH9 LPC bridge at 00:1f.0 and the ICH9
// AHCI controller at 00:1f.2 with the "ide" drives.  The bridge's ISA bus
// holds the 8259 pair, the interval timer, the clock (years from 2000),
// the keyboard controller with the A20 gate, the serial and parallel
// ports and the firmware configuration device at 0x510.  Each of the
// bridge's 24 interrupt outputs drives the I/O APIC input of the same
// number (ISA IRQ 0 goes to input 2, as the usual interrupt override
// says), the first 16 the 8259 input of the same number as well.
#include "util/osdep.h"

#include <algorithm>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/char/parallel.h"
#include "hw/char/serial.h"
#include "hw/i386/ich9.h"
#include "hw/i386/ioapic.h"
#include "hw/i386/pc-bios.h"
#include "hw/i386/pc.h"
#include "hw/ide.h"
#include "hw/ide/ahci.h"
#include "hw/input/i8042.h"
#include "hw/intc/i8259.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci-host/q35.h"
#include "hw/pci/pci.h"
#include "hw/sysbus.h"
#include "hw/timer/i8254.h"
#include "hw/timer/mc146818rtc.h"
#include "hw/zdev-core.h"
#include "block/blockdev.h"
#include "sysemu/device-lists.h"
#include "sysemu/numa.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "util/module.h"

namespace {

constexpr int Q35_RTC_BASE_YEAR = 2000;
// RAM below 4 GiB ends where the PCI Express configuration window starts.
constexpr uint64_t Q35_LOWMEM_END = 0xb0000000;
constexpr uint64_t Q35_4G = uint64_t{1} << 32;
constexpr int Q35_MAX_CPUS = 288;
constexpr int Q35_LPC_DEVFN = PCI_DEVFN(ICH9_LPC_DEV, ICH9_LPC_FUNC);
constexpr int Q35_AHCI_DEVFN = PCI_DEVFN(ICH9_LPC_DEV, 2);
// The I/O APIC input that ISA IRQ 0 drives.
constexpr int Q35_IOAPIC_TIMER_PIN = 2;

// Where the bridge's interrupt outputs go.
struct Q35Gsi {
    IrqLine **i8259;
    IrqLine *ioapic[IOAPIC_NUM_PINS];
};

struct Q35Board {
    Q35Gsi gsi;
    MemoryRegion ram_below_4g;
    MemoryRegion ram_above_4g;
    MemoryRegion pci_memory;
    Notifier machine_done;
};

Q35Board q35_board;

void q35_gsi_handler(void *opaque, int n, int level)
{
    auto *gsi = static_cast<Q35Gsi *>(opaque);
    if (n < ICH9_LPC_PIC_NUM_PINS && gsi->i8259) {
        irq_set_level(gsi->i8259[n], level);
    }
    const int pin = n == 0 ? Q35_IOAPIC_TIMER_PIN : n;
    irq_set_level(gsi->ioapic[pin], level);
}

void q35_memory_init(PCMachine *pcms, Q35Board &b)
{
    Machine *machine = MACHINE(pcms);
    const uint64_t below = std::min<uint64_t>(machine->ram_size, Q35_LOWMEM_END);
    const uint64_t above = machine->ram_size - below;

    auto *ram = g_new0(MemoryRegion, 1);
    memory_region_allocate_system_memory(ram, OBJECT(pcms), "pc.ram", machine->ram_size);
    pcms->ram = ram;
    pcms->below_4g_mem_size = below;
    memory_region_init_alias(&b.ram_below_4g, OBJECT(pcms), "ram-below-4g", ram, 0, below);
    memory_region_add_subregion(get_system_memory(), 0, &b.ram_below_4g);
    if (above) {
        memory_region_init_alias(&b.ram_above_4g, OBJECT(pcms), "ram-above-4g", ram, below, above);
        memory_region_add_subregion(get_system_memory(), Q35_4G, &b.ram_above_4g);
    }
}

PCIBus *q35_host_init(PCMachine *pcms, Q35Board &b)
{
    Machine *machine = MACHINE(pcms);
    // The hub maps the PCI space below RAM (pc_map_pci_memory).
    memory_region_init(&b.pci_memory, OBJECT(pcms), "pci", UINT64_MAX);

    Device *host = zdev_create(nullptr, TYPE_Q35_HOST_DEVICE);
    Object *o = OBJECT(host);
    object_property_add_child(OBJECT(machine), "q35", o, &error_abort);
    object_property_set_link(o, OBJECT(pcms->ram), "ram-mem", &error_abort);
    object_property_set_link(o, OBJECT(&b.pci_memory), "pci-mem", &error_abort);
    object_property_set_link(o, OBJECT(get_system_memory()), "system-mem", &error_abort);
    object_property_set_link(o, OBJECT(get_system_io()), "io-mem", &error_abort);
    object_property_set_int(o, int64_t(pcms->below_4g_mem_size), "below-4g-mem-size",
                            &error_abort);
    object_property_set_int(o, int64_t(machine->ram_size - pcms->below_4g_mem_size),
                            "above-4g-mem-size", &error_abort);
    zdev_realize_or_exit(host);
    // The machine's child property holds the host from here on.
    object_unref(o);
    return PCI_HOST_BRIDGE(host)->bus;
}

ICH9LPCState *q35_lpc_init(PCIBus *bus, Q35Gsi &gsi)
{
    PCIDevice *d = pci_create_multifunction(bus, Q35_LPC_DEVFN, true, TYPE_ICH9_LPC_DEVICE);
    zdev_realize_or_exit(DEVICE(d));
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(d);

    Device *ioapic = zdev_create(nullptr, TYPE_IOAPIC);
    zdev_realize_or_exit(ioapic);
    sysbus_mmio_map(SYS_BUS_DEVICE(ioapic), 0, IO_APIC_DEFAULT_ADDRESS);
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        gsi.ioapic[i] = zdev_get_gpio_in(ioapic, i);
    }
    // Kept for the program's life, as the bridge that drives them.
    static IrqLine **lines;
    lines = irq_allocate_array(q35_gsi_handler, &gsi, ICH9_LPC_IOAPIC_NUM_PINS);
    for (int i = 0; i < ICH9_LPC_IOAPIC_NUM_PINS; i++) {
        zdev_connect_gpio_out_named(DEVICE(d), "gsi", i, lines[i]);
    }
    pci_bus_irqs(bus, ich9_lpc_set_irq, ich9_lpc_map_irq, lpc, ICH9_LPC_NB_PIRQS);
    pci_bus_set_route_irq_fn(bus, ich9_route_intx_pin_to_irq);
    return lpc;
}

void q35_ahci_init(PCIBus *bus)
{
    PCIDevice *ahci = pci_create_simple_multifunction(bus, Q35_AHCI_DEVFN, true, TYPE_ICH9_AHCI);
    DriveInfo *hd[32] = {};
    const int ports = std::min(ahci_get_num_ports(ahci), int(ARRAY_SIZE(hd)));
    ide_drive_get(hd, ports);
    ahci_ide_create_devs(ahci, hd);
}

void q35_numa_init(PCMachine *pcms)
{
    pcms->numa_nodes = nb_numa_nodes;
    if (!nb_numa_nodes) {
        return;
    }
    pcms->node_mem = g_new0(uint64_t, nb_numa_nodes);
    for (int i = 0; i < nb_numa_nodes; i++) {
        pcms->node_mem[i] = numa_info[i].node_mem;
    }
}

void pc_init_q35(Machine *machine)
{
    PCMachine *pcms = PC_MACHINE(machine);
    Q35Board &b = q35_board;

    pcms->apic_id_limit = pc_apic_id_from_cpu_index(unsigned(std::max(max_cpus, 1) - 1)) + 1;
    q35_numa_init(pcms);
    pc_cpus_init(pcms);
    q35_memory_init(pcms, b);
    pc_system_firmware_init(bios_name ? bios_name : PC_BIOS_DEFAULT_NAME);

    // The LPC bridge publishes its SMI feature files at init.
    pcms->fw_cfg = fw_cfg_init_io(FW_CFG_IO_BASE);
    rom_set_fw(pcms->fw_cfg);

    PCIBus *bus = q35_host_init(pcms, b);
    pcms->bus = bus;
    ICH9LPCState *lpc = q35_lpc_init(bus, b.gsi);
    pcms->acpi_dev = OBJECT(lpc);
    ISABus *isa_bus = lpc->isa_bus;
    pcms->isa_bus = isa_bus;
    pcms->isa_irqs = lpc->gsi;
    b.gsi.i8259 = i8259_init(isa_bus, pc_allocate_cpu_irq(pcms));
    pc_register_ferr_isa_irq(lpc->gsi);

    mc146818_rtc_init(isa_bus, Q35_RTC_BASE_YEAR, nullptr);
    pit_init(isa_bus, 0x40, 0, nullptr);
    serial_hds_isa_init(isa_bus, 0, MAX_SERIAL_PORTS);
    parallel_hds_isa_init(isa_bus, MAX_PARALLEL_PORTS);
    ISADevice *i8042 = isa_create_simple(isa_bus, TYPE_I8042);
    i8042_setup_a20_line(i8042, pc_allocate_a20_line());

    ich9_lpc_pm_init(PCI_DEVICE(lpc), true);
    q35_ahci_init(bus);
    // The board has no NIC of its own: a slot without a model stays empty.
    pci_nics_init(bus, nullptr);

    b.machine_done.notify = pc_machine_done;
    zyva_add_machine_init_done_notifier(&b.machine_done);
}

void q35_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "Standard PC (Q35 + ICH9, 2009)";
    mc->init = pc_init_q35;
    mc->default_cpu_type = "zyva32-i386-cpu";
    mc->max_cpus = Q35_MAX_CPUS;
    mc->default_ram_size = 128 * 1024 * 1024;
    mc->block_default_type = IF_IDE;
    mc->rom_file_has_mr = true;
    // No floppy controller and no card slot; no default CD-ROM drive.
    mc->no_floppy = 1;
    mc->no_cdrom = 1;
    mc->no_sdcard = 1;
    machine_class_allow_dynamic_sysbus_dev(mc, "intel-iommu");
    machine_class_allow_dynamic_sysbus_dev(mc, "amd-iommu");
}

const TypeRegistration q35_machine_info = {
    .name = MACHINE_TYPE_NAME("q35"),
    .parent = TYPE_PC_MACHINE,
    .class_init = q35_machine_class_init,
};

void q35_register_types()
{
    type_register_static(&q35_machine_info);
}

} // namespace

type_init(q35_register_types)
