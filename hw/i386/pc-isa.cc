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
// IRQ 14, 0x170/0x376 on IRQ 15) with the drives of "ide" indexes 0 to 3.
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/audio/pcspk.h"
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
#include "hw/nvram/fw_cfg.h"
#include "hw/timer/i8254.h"
#include "hw/timer/mc146818rtc.h"
#include "block/blockdev.h"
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

// The board's pieces that the CMOS set-up needs once every device exists.
struct IsaPcBoard {
    ISADevice *rtc;
    ISADevice *ide[MAX_IDE_BUS];
    Notifier cmos_notifier;
};

IsaPcBoard isa_pc_board;

void isapc_cmos_init(Notifier *notifier, void *data)
{
    IsaPcBoard &b = isa_pc_board;
    ide_cmos_init(b.rtc, isa_ide_bus(b.ide[0]), isa_ide_bus(b.ide[1]));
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

    DriveInfo *hd[MAX_IDE_BUS * MAX_IDE_DEVS];
    ide_drive_get(hd, int(ARRAY_SIZE(hd)));
    for (int i = 0; i < MAX_IDE_BUS; i++) {
        const IsaIdePorts &p = isa_ide_ports[i];
        isa_pc_board.ide[i] = isa_ide_init(bus, p.iobase, p.iobase2, p.irq, hd[MAX_IDE_DEVS * i],
                                           hd[MAX_IDE_DEVS * i + 1]);
    }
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
    // The board has no floppy controller and no card slot; its default
    // CD-ROM drive stays off too.
    mc->no_floppy = 1;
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
