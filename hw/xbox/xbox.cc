// The Xbox and Chihiro machines: the board on the PC machine base.
//
// Memory map: RAM at 0; the PCI memory space under everything else; the
// flash image in the 16 MiB window at 0xFF000000, repeated through it so
// that its last bytes end at 4 GiB; the optional 512-byte boot ROM over
// the window's top 512 bytes until the LPC bridge hides it.
#include "util/osdep.h"

#include "hw/xbox/xbox.h"

#include <string>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/audio/pcspk.h"
#include "hw/i2c/i2c.h"
#include "block/blockdev.h"
#include "hw/i386/pc.h"
#include "hw/ide.h"
#include "hw/intc/i8259.h"
#include "hw/isa/isa.h"
#include "hw/nvram/smbus-eeprom.h"
#include "hw/pci/pci.h"
#include "hw/timer/i8254.h"
#include "hw/timer/mc146818rtc.h"
#include "hw/usb/hcd-ohci.h"
#include "hw/usb/xbox-gamepad.h"
#include "hw/xbox/adm1032.h"
#include "hw/xbox/cx25871.h"
#include "hw/xbox/lpc47m157.h"
#include "hw/xbox/mcpx-aci.h"
#include "hw/xbox/nv2a/nv2a.h"
#include "hw/xbox/xbox-pci.h"
#include "hw/xbox/xbox-smc.h"
#include "hw/zdev-properties.h"
#include "sysemu/datadir.h"
#include "sysemu/default-devices.h"
#include "sysemu/hostmem.h"
#include "sysemu/numa.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

struct XboxMachine {
    PCMachine parent_obj;

    // Properties.
    char *bootrom;
    bool short_animation;

    // The board, built by xbox_init_common.
    PCIBus *pci_bus;
    PCIDevice *ide;
    ISADevice *rtc;
    // Writes the disks' CMOS bytes once every device exists.
    Notifier cmos_notifier;
    I2CBus *smbus;
    MemoryRegion *bootrom_mr;
    uint8_t eeprom[SMBUS_EEPROM_SIZE];
};

struct ChihiroMachine {
    XboxMachine parent_obj;

    char *mediaboard_rom;
    char *mediaboard_filesystem;
};

XboxMachine *xbox_machine(void *obj)
{
    return OBJECT_CHECK(XboxMachine, obj, TYPE_XBOX_MACHINE);
}

ChihiroMachine *chihiro_machine(void *obj)
{
    return OBJECT_CHECK(ChihiroMachine, obj, TYPE_CHIHIRO_MACHINE);
}

[[noreturn]] void board_fail(const char *fmt, const char *arg)
{
    error_report(fmt, arg);
    exit(1);
}

// The whole file named name (searched in the data directories), its size
// in *len; a missing or unreadable file ends the program.
uint8_t *load_firmware(const char *what, const char *name, gsize *len)
{
    char *path = zyva_find_file(ZYVA_FILE_TYPE_BIOS, name);
    if (!path) {
        error_report("Could not find %s '%s'", what, name);
        exit(1);
    }
    gchar *data = nullptr;
    GError *gerr = nullptr;
    if (!g_file_get_contents(path, &data, len, &gerr)) {
        error_report("Could not load %s '%s': %s", what, path, gerr->message);
        exit(1);
    }
    g_free(path);
    return reinterpret_cast<uint8_t *>(data);
}

// The CPU runs code only from whole pages of RAM or ROM, so the boot ROM's
// overlay covers the window's top 4 KiB: the flash's bytes there, then the
// boot ROM in the last 512.  The flash is read-only, so the copy stays
// true.
constexpr uint64_t BOOTROM_OVERLAY = 4096;

// Returns the image's last 4 KiB as the guest sees them.
const uint8_t *map_flash(Machine *machine)
{
    const char *name = bios_name ? bios_name : "bios.bin";
    gsize len = 0;
    uint8_t *image = load_firmware("flash image", name, &len);
    if (len == 0 || len % XBOX_FLASH_GRANULE || len > XBOX_FLASH_WINDOW) {
        board_fail("Flash image '%s' must be a non-zero multiple of 64 KiB of at most 16 MiB",
                   name);
    }

    MemoryRegion *sysmem = get_system_memory();
    auto *flash = g_new0(MemoryRegion, 1);
    memory_region_init_rom(flash, nullptr, "xbox.flash", len, &error_fatal);
    memcpy(memory_region_get_ram_ptr(flash), image, len);
    g_free(image);

    // The top copy is the region itself, the others alias it.
    hwaddr top = XBOX_FLASH_BASE + XBOX_FLASH_WINDOW - len;
    memory_region_add_subregion(sysmem, top, flash);
    int copy = 1;
    for (hwaddr addr = top; addr > XBOX_FLASH_BASE; copy++) {
        addr -= len;
        auto *alias = g_new0(MemoryRegion, 1);
        std::string alias_name = "xbox.flash.copy" + std::to_string(copy);
        memory_region_init_alias(alias, OBJECT(machine), alias_name.c_str(), flash, 0, len);
        memory_region_add_subregion(sysmem, addr, alias);
    }
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(flash)) + len - BOOTROM_OVERLAY;
}

void bootrom_visible(void *opaque, bool visible)
{
    XboxMachine *xms = xbox_machine(opaque);
    if (xms->bootrom_mr) {
        memory_region_set_enabled(xms->bootrom_mr, visible);
    }
}

void map_bootrom(XboxMachine *xms, const uint8_t *flash_top)
{
    if (!xms->bootrom || !*xms->bootrom) {
        return;
    }
    gsize len = 0;
    uint8_t *image = load_firmware("boot ROM", xms->bootrom, &len);
    if (len != XBOX_BOOTROM_SIZE) {
        board_fail("Boot ROM '%s' must be 512 bytes", xms->bootrom);
    }
    auto *rom = g_new0(MemoryRegion, 1);
    memory_region_init_rom(rom, nullptr, "xbox.bootrom", BOOTROM_OVERLAY, &error_fatal);
    auto *p = static_cast<uint8_t *>(memory_region_get_ram_ptr(rom));
    memcpy(p, flash_top, BOOTROM_OVERLAY - XBOX_BOOTROM_SIZE);
    memcpy(p + BOOTROM_OVERLAY - XBOX_BOOTROM_SIZE, image, XBOX_BOOTROM_SIZE);
    g_free(image);
    memory_region_add_subregion_overlap(get_system_memory(),
                                        XBOX_FLASH_BASE + XBOX_FLASH_WINDOW - BOOTROM_OVERLAY, rom,
                                        1);
    xms->bootrom_mr = rom;
}

// ---- Properties ----

char *xbox_get_bootrom(Object *obj, Error **errp)
{
    return g_strdup(xbox_machine(obj)->bootrom);
}

void xbox_set_bootrom(Object *obj, const char *value, Error **errp)
{
    XboxMachine *xms = xbox_machine(obj);
    g_free(xms->bootrom);
    xms->bootrom = g_strdup(value);
}

bool xbox_get_short_animation(Object *obj, Error **errp)
{
    return xbox_machine(obj)->short_animation;
}

void xbox_set_short_animation(Object *obj, bool value, Error **errp)
{
    xbox_machine(obj)->short_animation = value;
}

char *chihiro_get_mediaboard_rom(Object *obj, Error **errp)
{
    return g_strdup(chihiro_machine(obj)->mediaboard_rom);
}

void chihiro_set_mediaboard_rom(Object *obj, const char *value, Error **errp)
{
    ChihiroMachine *cms = chihiro_machine(obj);
    g_free(cms->mediaboard_rom);
    cms->mediaboard_rom = g_strdup(value);
}

char *chihiro_get_mediaboard_filesystem(Object *obj, Error **errp)
{
    return g_strdup(chihiro_machine(obj)->mediaboard_filesystem);
}

void chihiro_set_mediaboard_filesystem(Object *obj, const char *value, Error **errp)
{
    ChihiroMachine *cms = chihiro_machine(obj);
    g_free(cms->mediaboard_filesystem);
    cms->mediaboard_filesystem = g_strdup(value);
}

void xbox_machine_finalize(Object *obj)
{
    g_free(xbox_machine(obj)->bootrom);
}

void chihiro_machine_finalize(Object *obj)
{
    ChihiroMachine *cms = chihiro_machine(obj);
    g_free(cms->mediaboard_rom);
    g_free(cms->mediaboard_filesystem);
}

// ---- Boards ----

// The default CPU model without its local APIC; -cpu may still ask for it.
GlobalPropertyDefault xbox_cpu_no_apic = {
    .driver = XBOX_DEFAULT_CPU_TYPE,
    .property = "apic",
    .value = "off",
};

void xbox_cmos_init(Notifier *notifier, void *data)
{
    XboxMachine *xms = reinterpret_cast<XboxMachine *>(reinterpret_cast<char *>(notifier) -
                                                       offsetof(XboxMachine, cmos_notifier));
    ide_cmos_init(xms->rtc, pci_ide_bus(xms->ide, 0), pci_ide_bus(xms->ide, 1));
}

void xbox_usb_init(PCIBus *bus)
{
    PCIDevice *ohci[2];
    const int devfn[2] = {XBOX_DEVFN_OHCI1, XBOX_DEVFN_OHCI0};
    for (int i = 0; i < 2; i++) {
        ohci[i] = pci_create(bus, devfn[i], TYPE_PCI_OHCI);
        zdev_prop_set_uint32(DEVICE(ohci[i]), "num-ports", XBOX_OHCI_PORTS);
        zdev_realize_or_exit(DEVICE(ohci[i]));
    }
    // One keyboard-driven game controller in the first controller port,
    // unless the defaults are off.
    if (default_devices.has_defaults) {
        USBDevice *pad = usb_create(pci_ohci_bus(ohci[1]), TYPE_USB_XBOX_GAMEPAD);
        zdev_prop_set_string(DEVICE(pad), "port", "1");
        zdev_realize_or_exit(DEVICE(pad));
    }
}

// The board routes only some slots' interrupt pins to a line: a NIC that
// -nic places past them (the third takes slot 7) would work but never
// interrupt its driver, so say so.
void warn_nics_without_interrupt_line(PCIBus *bus)
{
    for (PCIDevice *dev : bus->devices) {
        if (!dev || pci_get_word(dev->config + PCI_CLASS_DEVICE) != PCI_CLASS_NETWORK_ETHERNET) {
            continue;
        }
        const uint8_t pin = pci_get_byte(dev->config + PCI_INTERRUPT_PIN);
        if (pin && pci_device_route_intx_to_irq(dev, pin - 1).mode == PCI_INTX_DISABLED) {
            warn_report("the NIC %s in PCI slot %d has no interrupt line on this board: its "
                        "driver gets no interrupts",
                        object_get_type_name(OBJECT(dev)), PCI_SLOT(dev->devfn));
        }
    }
}

void xbox_init(Machine *machine)
{
    xbox_init_common(machine);
}

// The media board's files must exist; the board has no use for their
// contents yet.
void check_mediaboard_file(const char *what, const char *name)
{
    if (!name || !*name) {
        return;
    }
    char *path = zyva_find_file(ZYVA_FILE_TYPE_BIOS, name);
    if (!path) {
        error_report("Could not find %s '%s'", what, name);
        exit(1);
    }
    g_free(path);
}

void chihiro_init(Machine *machine)
{
    ChihiroMachine *cms = chihiro_machine(machine);
    check_mediaboard_file("media board ROM", cms->mediaboard_rom);
    check_mediaboard_file("media board filesystem", cms->mediaboard_filesystem);
    xbox_init_common(machine);
    isa_create_simple(xbox_machine_isa_bus(machine), TYPE_CHIHIRO_LPC);
}

void xbox_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "Microsoft Xbox";
    mc->init = xbox_init;
    mc->max_cpus = 1;
    mc->default_ram_size = XBOX_RAM_SIZE;
    mc->default_cpu_type = XBOX_DEFAULT_CPU_TYPE;
    // The console's interrupts go through the 8259 pair alone.
    mc->compat_props = g_ptr_array_new();
    g_ptr_array_add(mc->compat_props, &xbox_cpu_no_apic);
    mc->no_floppy = 1;
    mc->no_parallel = 1;
    // The hard disk and the DVD drive sit on the IDE function.
    mc->block_default_type = IF_IDE;
    // The picture is the NV2A's; a PCI display card comes only from -device.
    mc->default_display = "none";

    object_class_property_add_str(oc, "bootrom", xbox_get_bootrom, xbox_set_bootrom,
                                  &error_abort);
    object_class_property_set_description(oc, "bootrom", "Xbox boot ROM file", &error_abort);
    object_class_property_add_bool(oc, "short-animation", xbox_get_short_animation,
                                   xbox_set_short_animation, &error_abort);
    object_class_property_set_description(oc, "short-animation",
                                          "Skip Xbox boot animation", &error_abort);
}

void chihiro_machine_class_init(ObjectClass *oc, void *data)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "Sega Chihiro";
    mc->init = chihiro_init;
    mc->default_ram_size = CHIHIRO_RAM_SIZE;

    // -machine turns '_' into '-' in its keys, so each name has a dashed
    // twin over the same setting.
    for (const char *name : {"mediaboard_rom", "mediaboard-rom"}) {
        object_class_property_add_str(oc, name, chihiro_get_mediaboard_rom,
                                      chihiro_set_mediaboard_rom, &error_abort);
        object_class_property_set_description(oc, name, "Chihiro media board ROM",
                                              &error_abort);
    }
    for (const char *name : {"mediaboard_filesystem", "mediaboard-filesystem"}) {
        object_class_property_add_str(oc, name, chihiro_get_mediaboard_filesystem,
                                      chihiro_set_mediaboard_filesystem, &error_abort);
        object_class_property_set_description(oc, name, "Chihiro media board filesystem",
                                              &error_abort);
    }
}

// ---- The Chihiro media board's port window ----

// Stands at the media board's 256 ports: what the guest writes reads back.
// The media board itself is not emulated.
struct ChihiroLPCState {
    ISADevice parent_obj;
    MemoryRegion io;
    uint8_t regs[CHIHIRO_LPC_SIZE];
};

ChihiroLPCState *chihiro_lpc(void *obj)
{
    return OBJECT_CHECK(ChihiroLPCState, obj, TYPE_CHIHIRO_LPC);
}

uint64_t chihiro_lpc_read(void *opaque, hwaddr addr, unsigned size)
{
    return chihiro_lpc(opaque)->regs[addr % CHIHIRO_LPC_SIZE];
}

void chihiro_lpc_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    chihiro_lpc(opaque)->regs[addr % CHIHIRO_LPC_SIZE] = uint8_t(val);
}

const MemoryRegionOps chihiro_lpc_ops = {
    .read = chihiro_lpc_read,
    .write = chihiro_lpc_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void chihiro_lpc_realize(Device *dev, Error **errp)
{
    ChihiroLPCState *s = chihiro_lpc(dev);
    memory_region_init_io(&s->io, OBJECT(dev), &chihiro_lpc_ops, s, "chihiro-lpc",
                          CHIHIRO_LPC_SIZE);
    isa_register_ioport(&s->parent_obj, &s->io, CHIHIRO_LPC_BASE);
}

void chihiro_lpc_reset(Device *dev)
{
    memset(chihiro_lpc(dev)->regs, 0, CHIHIRO_LPC_SIZE);
}

void chihiro_lpc_class_init(ObjectClass *oc, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = chihiro_lpc_realize;
    dc->reset = chihiro_lpc_reset;
    dc->desc = "Chihiro media board ports";
    dc->user_creatable = false;
}

const TypeRegistration xbox_machine_types[] = {
    {
        .name = TYPE_XBOX_MACHINE,
        .parent = TYPE_PC_MACHINE,
        .instance_size = sizeof(XboxMachine),
        .instance_finalize = xbox_machine_finalize,
        .class_init = xbox_machine_class_init,
    },
    {
        .name = TYPE_CHIHIRO_MACHINE,
        .parent = TYPE_XBOX_MACHINE,
        .instance_size = sizeof(ChihiroMachine),
        .instance_finalize = chihiro_machine_finalize,
        .class_init = chihiro_machine_class_init,
    },
    {
        .name = TYPE_CHIHIRO_LPC,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(ChihiroLPCState),
        .class_init = chihiro_lpc_class_init,
    },
};

void xbox_machine_register_types()
{
    type_register_static_array(xbox_machine_types, ARRAY_SIZE(xbox_machine_types));
}

} // namespace

type_init(xbox_machine_register_types)

namespace {

// The board has one RAM block, which the graphics processor shares with
// the CPU; several -numa back-ends would split RAM into blocks it cannot
// see as one.
void xbox_check_numa(Machine *machine)
{
    int memdevs = 0;
    for (int i = 0; i < nb_numa_nodes; i++) {
        memdevs += numa_info[i].node_memdev != nullptr;
    }
    if (memdevs > 1) {
        error_report("machine '%s' has one RAM block, shared with its graphics processor: "
                     "at most one -numa node can have a memdev",
                     MACHINE_GET_CLASS(machine)->name);
        exit(1);
    }
}

// The RAM block itself: the RAM region or, when RAM comes from a -numa
// back-end, that back-end's block inside the region.
MemoryRegion *xbox_ram_block(PCMachine *pcms)
{
    for (int i = 0; i < nb_numa_nodes; i++) {
        if (numa_info[i].node_memdev) {
            return host_memory_backend_get_region(numa_info[i].node_memdev);
        }
    }
    return pcms->ram;
}

} // namespace

void xbox_init_common(Machine *machine)
{
    PCMachine *pcms = PC_MACHINE(machine);
    XboxMachine *xms = xbox_machine(machine);

    // Firmware first: a bad image ends the program before anything runs.
    map_bootrom(xms, map_flash(machine));
    xbox_check_numa(machine);

    pc_cpus_init(pcms);
    pc_memory_init_ram(pcms);

    // PCI memory lies under RAM and firmware.
    auto *pci_memory = g_new0(MemoryRegion, 1);
    memory_region_init(pci_memory, OBJECT(machine), "pci", UINT64_MAX);
    memory_region_add_subregion_overlap(get_system_memory(), 0, pci_memory, -1);

    XboxPciBoard board = xbox_pci_init(get_system_memory(), get_system_io(), pci_memory,
                                       bootrom_visible, xms);
    xms->pci_bus = board.bus;
    xms->smbus = board.smbus;
    pcms->isa_bus = board.isa_bus;

    // The 8259 pair drives the CPU; the LPC bridge drives its 16 inputs
    // with the ISA lines, the PCI pins and the SCI.
    IrqLine **pic_irqs = i8259_init(board.isa_bus, pc_allocate_cpu_irq(pcms));
    xbox_lpc_connect_irqs(board.lpc, pic_irqs);
    pcms->isa_irqs = board.isa_bus->irqs;
    pc_register_ferr_isa_irq(pcms->isa_irqs);

    xms->rtc = mc146818_rtc_init(board.isa_bus, 2000, nullptr);
    ISADevice *pit = pit_init(board.isa_bus, 0x40, 0, nullptr);
    pcspk_init(board.isa_bus, pit);

    lpc47m157_init(board.isa_bus);

    // The two USB controllers of the board, the second function first as
    // the board's firmware numbers them; the slot map routes 0:02.0 to
    // IRQ 1 and 0:03.0 to IRQ 9.
    xbox_usb_init(board.bus);

    // The graphics processor behind the AGP bridge; INTA goes through the
    // bridge's slot to IRQ 3.
    nv2a_init(board.agp_bus, 0, xbox_ram_block(pcms));

    // The audio codec interface; INTA goes through the slot map to IRQ 6.
    pci_create_simple(board.bus, XBOX_DEVFN_ACI, TYPE_MCPX_ACI);
    // The hard disk is the master of "ide.0", the DVD drive sits on
    // "ide.1": drives of "ide" indexes 0 to 3.
    DriveInfo *hd[MAX_IDE_BUS * MAX_IDE_DEVS];
    ide_drive_get(hd, int(ARRAY_SIZE(hd)));
    xms->ide = pci_piix3_ide_init(board.bus, hd, XBOX_IDE_DEVFN);
    // The board's function always decodes both channels; firmware may
    // write 0 to its timing registers, and drivers that honour their
    // decode bits would then find no channel.
    piix_ide_set_always_decodes(xms->ide);
    xms->cmos_notifier.notify = xbox_cmos_init;
    zyva_add_machine_init_done_notifier(&xms->cmos_notifier);

    xbox_smc_init(board.smbus, XBOX_SMBUS_SMC);
    cx25871_init(board.smbus, XBOX_SMBUS_ENCODER);
    adm1032_init(board.smbus, XBOX_SMBUS_TEMP);
    smbus_eeprom_create(board.smbus, XBOX_SMBUS_EEPROM, xms->eeprom);

    // The board's own network controller is an nForce one, which comes
    // later; a PCI NIC that the command line names takes the first free
    // slot, the network slot 0:04.0 with its IRQ 4.
    pci_nics_init(board.bus, "nvnet");
    warn_nics_without_interrupt_line(board.bus);
}

PCIBus *xbox_machine_pci_bus(Machine *machine)
{
    return xbox_machine(machine)->pci_bus;
}

ISABus *xbox_machine_isa_bus(Machine *machine)
{
    return PC_MACHINE(machine)->isa_bus;
}

I2CBus *xbox_machine_smbus(Machine *machine)
{
    return xbox_machine(machine)->smbus;
}

uint8_t *xbox_machine_eeprom(Machine *machine)
{
    return xbox_machine(machine)->eeprom;
}

bool xbox_machine_short_animation(Machine *machine)
{
    return xbox_machine(machine)->short_animation;
}
