// PCI display cards over the VGA core.
//
// "VGA" is the primary card: the legacy window at 0xA0000, the ports
// 0x3B0-0x3DF and 0x1CE/0x1CF, the video memory in BAR 0 and, unless "mmio"
// is off, a register window in BAR 2. "secondary-vga" has no legacy ports
// or window: only BAR 0 and BAR 2.
//
// The register window (4 KiB, little-endian):
//   0x400  VGA ports 0x3C0-0x3DF
//   0x500  VBE registers, two bytes each
//   0x600  extension block (when "zyva-extended-regs" is on): its size at
//          0, the frame buffer byte order at 4
#include "util/osdep.h"

#include "hw/display/vga-pci.h"

#include "exec/ramblock.h"
#include "hw/display/vga.h"
#include "hw/pci/pci.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "zom/object.h"

namespace {

constexpr uint64_t PCI_VGA_MMIO_SIZE = 0x1000;
constexpr hwaddr PCI_VGA_IOPORT_OFFSET = 0x400;
// These 32 bytes leave out the monochrome ports at 0x3B0, so through the window the CRTC answers
// at 0x3D4 and 0x3D5.
constexpr uint64_t PCI_VGA_IOPORT_SIZE = 0x3e0 - 0x3c0;
constexpr hwaddr PCI_VGA_BOCHS_OFFSET = 0x500;
// One slot more than the stored VBE registers, so that the index just past vbe_regs can be reached
// too.
constexpr uint64_t PCI_VGA_BOCHS_SIZE = (VBE_DISPI_INDEX_NB + 1) * 2;
constexpr hwaddr PCI_VGA_EXT_OFFSET = 0x600;
constexpr uint64_t PCI_VGA_EXT_SIZE = 8;

constexpr uint32_t PCI_VGA_FIRST_PORT = 0x3c0;

constexpr hwaddr PCI_VGA_EXT_REG_SIZE = 0;
constexpr hwaddr PCI_VGA_EXT_REG_ENDIAN = 4;
// Each marker repeats a single byte, so it reads and writes the same whatever byte order the guest
// uses.
constexpr uint32_t PCI_VGA_EXT_BIG_ENDIAN = 0xbebebebe;
constexpr uint32_t PCI_VGA_EXT_LITTLE_ENDIAN = 0x1e1e1e1e;

// Put in config space only when the extension block is mapped, so a guest can tell from the
// revision whether offset 0x600 holds registers.
constexpr uint8_t PCI_VGA_EXT_REVISION = 2;

constexpr uint32_t PCI_VGA_VENDOR = 0x1234;
constexpr uint32_t PCI_VGA_DEVICE = 0x1111;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_DISPLAY_OTHER = 0x0380;

constexpr uint32_t PCI_VGA_DEFAULT_VRAM_MB = 16;
// The VGA core's name for the video memory.
constexpr const char *PCI_STD_VGA_VRAM_NAME = "vga.vram";

PciVgaState *pci_vga_state(void *obj)
{
    return OBJECT_CHECK(PciVgaState, obj, TYPE_PCI_VGA);
}

// A word covers the port and the next one, low byte first, so an index
// register and its data register take one write.
uint64_t pci_vga_ioport_read(void *ptr, hwaddr addr, unsigned size)
{
    auto *s = static_cast<VgaCommonState *>(ptr);
    // Offset 0x14 gives port 0x3D4. vga_ioport_invalid still applies: after a reset msr is 0, so
    // 0x3D0-0x3DF read 0xff until the guest sets bit 0 of msr through 0x3C2.
    uint32_t port = PCI_VGA_FIRST_PORT + uint32_t(addr);
    switch (size) {
    case 1:
        return vga_ioport_read(s, port);
    case 2:
        // Both halves run the real port handler with its side effects: a word read at 0x3C8 also
        // advances the palette position.
        return (vga_ioport_read(s, port) & 0xff) | (vga_ioport_read(s, port + 1) & 0xff) << 8;
    default:
        return 0;
    }
}

void pci_vga_ioport_write(void *ptr, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<VgaCommonState *>(ptr);
    uint32_t port = PCI_VGA_FIRST_PORT + uint32_t(addr);
    switch (size) {
    case 1:
        vga_ioport_write(s, port, uint32_t(val & 0xff));
        break;
    case 2:
        // The low byte has to go first: 0x0f02 at offset 4 puts 2 in sr_index, and the second call
        // then stores 0x0f in sr[2].
        vga_ioport_write(s, port, uint32_t(val & 0xff));
        vga_ioport_write(s, port + 1, uint32_t((val >> 8) & 0xff));
        break;
    default:
        break;
    }
}

// Four-byte accesses are allowed, but the memory core passes them on as two of two bytes, so the
// callbacks need no case for size 4.
const MemoryRegionOps pci_vga_ioport_ops = {
    .read = pci_vga_ioport_read,
    .write = pci_vga_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 2},
};

uint64_t pci_vga_bochs_read(void *ptr, hwaddr addr, unsigned size)
{
    // The offset selects the register: 0x506 is index 3. vbe_index is shared with the ports, so an
    // access here also moves the index they use.
    vbe_ioport_write_index(ptr, 0, uint32_t(addr >> 1));
    return vbe_ioport_read_data(ptr, 0);
}

void pci_vga_bochs_write(void *ptr, hwaddr addr, uint64_t val, unsigned size)
{
    vbe_ioport_write_index(ptr, 0, uint32_t(addr >> 1));
    // This has the full effect of a port write: setting a resolution runs vbe_fixup_regs, so the
    // value read back may differ from the one written.
    vbe_ioport_write_data(ptr, 0, uint32_t(val));
}

const MemoryRegionOps pci_vga_bochs_ops = {
    .read = pci_vga_bochs_read,
    .write = pci_vga_bochs_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

uint64_t pci_vga_ext_read(void *ptr, hwaddr addr, unsigned size)
{
    auto *s = static_cast<VgaCommonState *>(ptr);
    switch (addr) {
    case PCI_VGA_EXT_REG_SIZE:
        return PCI_VGA_EXT_SIZE;
    case PCI_VGA_EXT_REG_ENDIAN:
        return s->big_endian_fb ? PCI_VGA_EXT_BIG_ENDIAN : PCI_VGA_EXT_LITTLE_ENDIAN;
    default:
        return 0;
    }
}

void pci_vga_ext_write(void *ptr, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<VgaCommonState *>(ptr);
    if (addr != PCI_VGA_EXT_REG_ENDIAN) {
        return;
    }
    // Any other value leaves the byte order as it was, and reading the register back shows which
    // of the two is in force.
    if (val == PCI_VGA_EXT_BIG_ENDIAN) {
        s->big_endian_fb = true;
    } else if (val == PCI_VGA_EXT_LITTLE_ENDIAN) {
        s->big_endian_fb = false;
    }
}

const MemoryRegionOps pci_vga_ext_ops = {
    .read = pci_vga_ext_read,
    .write = pci_vga_ext_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// One stretch of the register window. The offset counts from the start of BAR 2, while the
// callbacks see addresses relative to their own part.
struct WindowPart {
    const MemoryRegionOps *ops;
    const char *name;
    hwaddr offset;
    uint64_t size;
};

// Entry i is set up in mmio_subregions[i], so both arrays keep one length and one order.
constexpr WindowPart pci_vga_window[PCI_VGA_MMIO_SUBREGIONS] = {
    {&pci_vga_ioport_ops, "vga ioports remapped", PCI_VGA_IOPORT_OFFSET, PCI_VGA_IOPORT_SIZE},
    {&pci_vga_bochs_ops, "bochs dispi interface", PCI_VGA_BOCHS_OFFSET, PCI_VGA_BOCHS_SIZE},
    {&pci_vga_ext_ops, "zyva extended regs", PCI_VGA_EXT_OFFSET, PCI_VGA_EXT_SIZE},
};

// The extension block is the window's last part.
void pci_vga_mmio_region_init(VgaCommonState *s, Object *owner, MemoryRegion *parent,
                              MemoryRegion *subs, bool ext)
{
    size_t parts = ext ? PCI_VGA_MMIO_SUBREGIONS : PCI_VGA_MMIO_SUBREGIONS - 1;
    for (size_t i = 0; i < parts; i++) {
        const WindowPart &p = pci_vga_window[i];
        // The handlers cast their opaque pointer to VgaCommonState, so s must be what is passed
        // here.
        memory_region_init_io(&subs[i], owner, p.ops, s, p.name, p.size);
        memory_region_add_subregion(parent, p.offset, &subs[i]);
    }
}

void pci_vga_window_init(PciVgaState *d)
{
    bool ext = d->flags & (1u << PCI_VGA_FLAG_EXT_REGS);
    memory_region_init(&d->mmio, OBJECT(d), "vga.mmio", PCI_VGA_MMIO_SIZE);
    if (ext) {
        pci_set_byte(&d->dev.config[PCI_REVISION_ID], PCI_VGA_EXT_REVISION);
    }
    pci_vga_mmio_region_init(&d->vga, OBJECT(d), &d->mmio, d->mmio_subregions, ext);
    // Not prefetchable, unlike the video memory in BAR 0, because reads have side effects: reading
    // port 0x3DA resets the attribute flip-flop.
    pci_register_bar(&d->dev, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &d->mmio);
}

void pci_std_vga_realize(PCIDevice *dev, Error **errp)
{
    PciVgaState *d = pci_vga_state(dev);
    VgaCommonState *s = &d->vga;

    // Its video memory has one machine-wide saved-state name and its
    // legacy ports one place: a second card could have neither.
    rcu_read_lock();
    // This runs before any set-up, so refusing the card leaves nothing to undo. Just the fact that
    // a block was found is kept past the RCU section.
    bool taken = ram_block_by_name(PCI_STD_VGA_VRAM_NAME);
    rcu_read_unlock();
    if (taken) {
        error_set_generic(errp, "only one \"%s\" card fits a machine", TYPE_PCI_STD_VGA);
        return;
    }
    // Passing true registers the memory without a device, which gives it the plain name that the
    // lookup above searches for.
    vga_common_init(s, OBJECT(dev), true);
    vga_init(s, OBJECT(dev), pci_address_space(dev), pci_address_space_io(dev), true);
    // This must follow vga_common_init, which sets hw_ops and creates the vram region that becomes
    // BAR 0.
    s->con = graphic_console_init(DEVICE(dev), 0, s->hw_ops, s);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram);

    if (d->flags & (1u << PCI_VGA_FLAG_MMIO)) {
        pci_vga_window_init(d);
    }
    // Without a ROM BAR the firmware finds the frame buffer at the VBE
    // address instead.
    if (!dev->rom_bar) {
        vga_init_vbe(s, OBJECT(dev), pci_address_space(dev));
    }
}

void pci_secondary_vga_realize(PCIDevice *dev, Error **errp)
{
    PciVgaState *d = pci_vga_state(dev);
    VgaCommonState *s = &d->vga;

    // Several of them may exist: the video memory's id names the device.
    vga_common_init(s, OBJECT(dev), false);
    s->con = graphic_console_init(DEVICE(dev), 0, s->hw_ops, s);
    // No flag is tested: without legacy ports the window is this card's way to its registers.
    pci_vga_window_init(d);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram);
}

// The video memory goes only once the last view of it is gone: its name,
// made from the slot, is given up now so that a card plugged into the same
// slot can take it.
void pci_secondary_vga_exit(PCIDevice *dev)
{
    PciVgaState *d = pci_vga_state(dev);
    graphic_console_close(d->vga.con);
    // The device has to be the one vga_common_init registered the memory under when global_vmstate
    // is false.
    vmstate_unregister_ram(&d->vga.vram, DEVICE(dev));
}

void pci_secondary_vga_reset(Device *dev)
{
    // The primary card is reset by the handler that vga_init registers. This card does not call
    // vga_init, so it needs the device hook.
    vga_common_reset(&pci_vga_state(dev)->vga);
}

bool pci_vga_get_big_endian_fb(Object *obj, Error **errp)
{
    return pci_vga_state(obj)->vga.big_endian_fb;
}

void pci_vga_set_big_endian_fb(Object *obj, bool value, Error **errp)
{
    // This is the field that the register at 0x604 changes, and vga_common_reset overwrites it
    // with default_endian_fb.
    pci_vga_state(obj)->vga.big_endian_fb = value;
}

void pci_vga_instance_init(Object *obj)
{
    object_property_add_bool(obj, "big-endian-framebuffer", pci_vga_get_big_endian_fb,
                             pci_vga_set_big_endian_fb, nullptr);
}

// Fields are streamed in this order. The nested description brings its own post_load, which checks
// the VGA part.
const VMStateField vmstate_vga_pci_fields[] = {
    VMSTATE_PCI_DEVICE(dev, PciVgaState),
    VMSTATE_STRUCT(vga, PciVgaState, 0, vmstate_vga_common, VgaCommonState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_vga_pci = {
    .name = "vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_vga_pci_fields,
};

// The memory size is a request: vga_common_init limits it to 1-512 and rounds it up to a power of
// two, so 20 becomes 32.
const DeviceProperty pci_std_vga_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", PciVgaState, vga.vram_size_mb, PCI_VGA_DEFAULT_VRAM_MB),
    DEFINE_PROP_BIT("mmio", PciVgaState, flags, PCI_VGA_FLAG_MMIO, true),
    DEFINE_PROP_BIT("zyva-extended-regs", PciVgaState, flags, PCI_VGA_FLAG_EXT_REGS, true),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty pci_secondary_vga_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", PciVgaState, vga.vram_size_mb, PCI_VGA_DEFAULT_VRAM_MB),
    DEFINE_PROP_BIT("zyva-extended-regs", PciVgaState, flags, PCI_VGA_FLAG_EXT_REGS, true),
    DEFINE_PROP_END_OF_LIST(),
};

void pci_vga_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = PCI_VGA_VENDOR;
    k->device_id = PCI_VGA_DEVICE;
    dc->vmsd = &vmstate_vga_pci;
    dc->categories |= 1ul << DEVICE_CATEGORY_DISPLAY;
}

void pci_std_vga_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_std_vga_realize;
    k->romfile = "vgabios-stdvga.bin";
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    device_class_set_props(dc, pci_std_vga_properties);
    // vga_init registers a reset handler and maps the legacy window, and this class has no exit
    // hook to take them back, so the card has to stay for the machine's lifetime.
    dc->hotpluggable = false;
}

void pci_secondary_vga_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_secondary_vga_realize;
    k->exit = pci_secondary_vga_exit;
    k->class_id = PCI_CLASS_DISPLAY_OTHER;
    device_class_set_props(dc, pci_secondary_vga_properties);
    dc->reset = pci_secondary_vga_reset;
}

const InterfaceRegistration pci_vga_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration pci_vga_type = {
    .name = TYPE_PCI_VGA,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PciVgaState),
    .abstract = true,
    .class_init = pci_vga_class_init,
    .interfaces = pci_vga_interfaces,
};

const TypeRegistration pci_std_vga_type = {
    .name = TYPE_PCI_STD_VGA,
    .parent = TYPE_PCI_VGA,
    .instance_init = pci_vga_instance_init,
    .class_init = pci_std_vga_class_init,
};

const TypeRegistration pci_secondary_vga_type = {
    .name = TYPE_PCI_SECONDARY_VGA,
    .parent = TYPE_PCI_VGA,
    .instance_init = pci_vga_instance_init,
    .class_init = pci_secondary_vga_class_init,
};

void pci_vga_register_types()
{
    type_register_static(&pci_vga_type);
    type_register_static(&pci_std_vga_type);
    type_register_static(&pci_secondary_vga_type);
}

} // namespace

type_init(pci_vga_register_types)
