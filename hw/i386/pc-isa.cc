// The ISA-only PC ("isapc"): the machine used when no -machine is given.
//
// One CPU (default model "486-i386-cpu"), RAM at 0, the BIOS image (or the
// pflash drives as CFI flash) at the top of 4 GiB with its last 128 KiB
// repeated just below 1 MiB, and an ISA
// bus with the 8259 pair, the interval timer at 0x40 (IRQ 0) with the PC
// speaker at 0x61, the DMA controller pair (0x00 and 0xC0, pages at 0x80
// and 0x88), the real-time clock (IRQ 8), the serial and parallel ports of
// the command line, the keyboard controller (0x60/0x64, IRQ 1 and 12, its
// output port on the A20 gate), the firmware configuration device at 0x510,
// the x87 error line on IRQ 13, and two IDE controllers (0x1F0/0x3F6 on
// IRQ 14, 0x170/0x376 on IRQ 15) with the drives of "ide" indexes 0 to 3,
// the floppy controller (0x3F0, IRQ 6, DMA 2) when a floppy drive is
// configured, and one "ne2k_isa" per NIC of the command line (at most six,
// on the ports and lines of ne2k_isa_slots).
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/audio/pcspk.h"
#include "hw/block/fdc.h"
#include "hw/char/parallel.h"
#include "hw/char/serial.h"
#include "hw/dma/i8257.h"
#include "hw/i386/pc.h"
#include "hw/i386/pc-bios.h"
#include "hw/ide.h"
#include "hw/input/i8042.h"
#include "hw/intc/i8259.h"
#include "hw/isa/isa.h"
#include "hw/loader.h"
#include "hw/net/ne2000.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/timer/i8254.h"
#include "hw/timer/mc146818rtc.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "block/blockdev.h"
#include "net/net.h"
#include "sysemu/device-lists.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"

namespace {

struct IsaIdePorts {
    int iobase;
    int iobase2;
    int irq;
};

constexpr IsaIdePorts isa_ide_ports[MAX_IDE_BUS] = {
    {0x1f0, 0x3f6, 14},
    {0x170, 0x376, 15},
};

struct IsaNicSlot {
    uint32_t iobase;
    uint32_t irq;
};

// The places of the command line's NICs, in their order.
constexpr IsaNicSlot ne2k_isa_slots[] = {
    {0x300, 9}, {0x320, 10}, {0x340, 11}, {0x360, 3}, {0x280, 4}, {0x380, 5},
};

// "ne2k_isa" is the only model; "help" lists it.
void isapc_nics_init(ISABus *bus)
{
    for (int i = 0; i < nic_slot_count; i++) {
        net_nic_model_check_or_exit(&nic_slot_table[i], TYPE_NE2K_ISA);
    }
    if (nic_slot_count > int(ARRAY_SIZE(ne2k_isa_slots))) {
        error_report("the ISA-only PC takes at most %zu NICs", ARRAY_SIZE(ne2k_isa_slots));
        exit(1);
    }
    for (int i = 0; i < nic_slot_count; i++) {
        ISADevice *dev = isa_create(bus, TYPE_NE2K_ISA);
        zdev_prop_set_uint32(DEVICE(dev), "iobase", ne2k_isa_slots[i].iobase);
        zdev_prop_set_uint32(DEVICE(dev), "irq", ne2k_isa_slots[i].irq);
        zdev_set_nic_properties(DEVICE(dev), &nic_slot_table[i]);
        zdev_realize_or_exit(DEVICE(dev));
    }
}

// The board's pieces that the CMOS set-up needs once every device exists.
struct IsaPcBoard {
    ISADevice *rtc;
    ISADevice *ide[MAX_IDE_BUS];
    // Null without floppy drives.
    ISADevice *fdc;
    Notifier cmos_notifier;
};

IsaPcBoard isa_pc_board;

constexpr int CMOS_FLOPPY_TYPES = 0x10;
constexpr int CMOS_EQUIPMENT = 0x14;
constexpr uint8_t CMOS_EQUIPMENT_FLOPPY = 0x01;
// The sum of bytes 0x10-0x2D, high byte first.
constexpr int CMOS_CHECKSUM_FIRST = 0x10;
constexpr int CMOS_CHECKSUM_LAST = 0x2d;
constexpr int CMOS_CHECKSUM_HI = 0x2e;
constexpr int CMOS_CHECKSUM_LO = 0x2f;

// The CMOS nibble of a floppy drive type.
uint8_t cmos_floppy_type(FdcDriveType type)
{
    switch (type) {
    case FDC_DRIVE_TYPE_144:
        return 4;
    case FDC_DRIVE_TYPE_288:
        return 5;
    case FDC_DRIVE_TYPE_120:
        return 2;
    default:
        return 0;
    }
}

void isapc_cmos_init(Notifier *notifier, void *data)
{
    IsaPcBoard &b = isa_pc_board;
    ide_cmos_init(b.rtc, isa_ide_bus(b.ide[0]), isa_ide_bus(b.ide[1]));

    uint8_t types[2] = {};
    int drives = 0;
    for (int i = 0; b.fdc && i < 2; i++) {
        types[i] = cmos_floppy_type(isa_fdc_get_drive_type(b.fdc, i));
        drives += types[i] != 0;
    }
    rtc_set_memory(b.rtc, CMOS_FLOPPY_TYPES, types[0] << 4 | types[1]);
    // Bits 7-6: drives less one.
    int equipment = rtc_get_memory(b.rtc, CMOS_EQUIPMENT) & ~(0xc0 | CMOS_EQUIPMENT_FLOPPY);
    if (drives) {
        equipment |= CMOS_EQUIPMENT_FLOPPY | (drives - 1) << 6;
    }
    rtc_set_memory(b.rtc, CMOS_EQUIPMENT, equipment);

    int sum = 0;
    for (int i = CMOS_CHECKSUM_FIRST; i <= CMOS_CHECKSUM_LAST; i++) {
        sum += rtc_get_memory(b.rtc, i);
    }
    rtc_set_memory(b.rtc, CMOS_CHECKSUM_HI, sum >> 8);
    rtc_set_memory(b.rtc, CMOS_CHECKSUM_LO, sum & 0xff);
}

// The clock's years count from 2000, so that its century byte carries the
// century.
constexpr int PC_RTC_BASE_YEAR = 2000;
// RAM ends below the top 512 MiB of the 32-bit space, where the BIOS and
// device windows sit; the board maps no RAM above 4 GiB.
constexpr uint64_t PC_ISA_MAX_RAM = 0xe0000000;

void pc_init_isa(Machine *machine)
{
    PCMachine *pcms = PC_MACHINE(machine);

    if (machine->ram_size > PC_ISA_MAX_RAM) {
        error_report("the ISA-only PC takes at most %" PRIu64 " MiB of RAM", PC_ISA_MAX_RAM >> 20);
        exit(1);
    }
    pc_cpus_init(pcms);
    pc_memory_init_ram(pcms);
    if (!pc_system_flash_init(bios_name)) {
        pc_system_firmware_init(bios_name ? bios_name : PC_BIOS_DEFAULT_NAME);
    }

    ISABus *bus = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
    pcms->isa_bus = bus;
    IrqLine **isa_irqs = i8259_init(bus, pc_allocate_cpu_irq(pcms));
    isa_bus_irqs(bus, isa_irqs);
    pcms->isa_irqs = isa_irqs;
    pc_register_ferr_isa_irq(isa_irqs);

    isa_pc_board.rtc = mc146818_rtc_init(bus, PC_RTC_BASE_YEAR, nullptr);
    ISADevice *pit = pit_init(bus, 0x40, 0, nullptr);
    pcspk_init(bus, pit);
    i8257_dma_init(bus, false);
    serial_hds_isa_init(bus, 0, MAX_SERIAL_PORTS);
    parallel_hds_isa_init(bus, MAX_PARALLEL_PORTS);
    ISADevice *i8042 = isa_create_simple(bus, TYPE_I8042);
    i8042_setup_a20_line(i8042, pc_allocate_a20_line());
    isapc_nics_init(bus);

    DriveInfo *hd[MAX_IDE_BUS * MAX_IDE_DEVS];
    ide_drive_get(hd, int(ARRAY_SIZE(hd)));
    for (int i = 0; i < MAX_IDE_BUS; i++) {
        const IsaIdePorts &p = isa_ide_ports[i];
        isa_pc_board.ide[i] = isa_ide_init(bus, p.iobase, p.iobase2, p.irq, hd[MAX_IDE_DEVS * i],
                                           hd[MAX_IDE_DEVS * i + 1]);
    }
    DriveInfo *fd[2] = {drive_get(IF_FLOPPY, 0, 0), drive_get(IF_FLOPPY, 0, 1)};
    isa_pc_board.fdc = fd[0] || fd[1] ? fdctrl_init_isa(bus, fd) : nullptr;

    isa_pc_board.cmos_notifier.notify = isapc_cmos_init;
    zyva_add_machine_init_done_notifier(&isa_pc_board.cmos_notifier);

    pcms->fw_cfg = fw_cfg_init_io(FW_CFG_IO_BASE);
    rom_set_fw(pcms->fw_cfg);
}

void isapc_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "ISA-only PC";
    mc->init = pc_init_isa;
    mc->max_cpus = 1;
    mc->is_default = 1;
    mc->default_ram_size = 128 * 1024 * 1024;
    mc->block_default_type = IF_IDE;
    // The board has no card slot; its default CD-ROM drive stays off too.
    mc->no_cdrom = 1;
    mc->no_sdcard = 1;
    // There is no ISA display card type to make.
    mc->default_display = "none";
}

const TypeRegistration isapc_machine_info = {
    .name = MACHINE_TYPE_NAME("isapc"),
    .parent = TYPE_PC_MACHINE,
    .class_init = isapc_machine_class_init,
};

void isapc_register_types()
{
    type_register_static(&isapc_machine_info);
}

} // namespace

type_init(isapc_register_types)
