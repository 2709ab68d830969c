// The i440FX north bridge: host bridge, its PCI function with the
// attribute map and SMRAM, and the board's PCI side built around them.
#include "util/osdep.h"

#include "hw/pci-host/i440fx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hw/boards.h"
#include "hw/i386/pc.h"
#include "hw/isa/isa.h"
#include "hw/southbridge/piix.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// i440fx_init wires the board: host bridge and root bus, the PCI function in slot 0, the overlays
// on system memory, then the PIIX3 with its interrupt routing. The function's config bytes are the
// state that counts, and the memory regions are derived from them by
// i440fx_update_memory_mappings. That runs at the end of the wiring, after a guest write to the
// PAM or SMRAM registers, and after a saved state is loaded. The host bridge serves the
// configuration ports and reports the PCI holes as properties. The pass-through variant differs in
// its realize, which also reads registers of the host machine's own bridge.
constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint16_t I440FX_DEVICE_ID = 0x1237;
constexpr hwaddr SMRAM_BASE = 0xa0000;
constexpr uint64_t SMRAM_SIZE = 0x20000;

// ---- The PCI function ----

void i440fx_update_memory_mappings(I440FXDevice *d)
{
    PCIDevice *pd = &d->parent_obj;
    // One transaction, so that the segments and SMRAM change together and no half-updated map
    // comes into force.
    memory_region_transaction_begin();
    for (int i = 0; i < PAM_REGIONS_NB; i++) {
        // Region 0 has a register byte to itself and the others share one in pairs: regions 1 and
        // 2 use byte 1, regions 3 and 4 byte 2.
        pam_update(&d->pam_regions[i], i, pd->config[I440FX_PAM + (i + 1) / 2]);
    }
    uint8_t smram = pd->config[I440FX_SMRAM];
    // The alias shows PCI space, so opening SMRAM means switching it off and letting the RAM
    // underneath appear.
    memory_region_set_enabled(&d->smram_region, !(smram & I440FX_SMRAM_D_OPEN));
    // This container is the SMM view; without G_SMRAME it adds nothing to normal memory.
    memory_region_set_enabled(&d->smram, smram & I440FX_SMRAM_G_SMRAME);
    memory_region_transaction_commit();
}

bool write_overlaps(uint32_t addr, int len, uint32_t first, uint32_t size)
{
    // Both ranges are half-open, so touching ends do not count. For a one-byte register at 0x10, a
    // 4-byte write at 0x0e matches (0x0e < 0x11 and 0x10 < 0x12), while one at 0x0c does not (0x10
    // < 0x10 fails).
    return addr < first + size && first < addr + uint32_t(len);
}

void i440fx_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    // The bytes must be stored first, because the update reads them back from the config space and
    // not from val.
    pci_default_write_config(dev, address, val, len);
    if (write_overlaps(address, len, I440FX_PAM, I440FX_PAM_SIZE) ||
        write_overlaps(address, len, I440FX_SMRAM, 1)) {
        i440fx_update_memory_mappings(I440FX_PCI_DEVICE(dev));
    }
}

// Saved-state versions 1 and 2: the device, then the former SMM flag;
// version 2 adds four words that are no longer used.
int i440fx_load_old(ZYVAFile *f, void *opaque, int version_id)
{
    I440FXDevice *d = I440FX_PCI_DEVICE(opaque);
    int ret = pci_device_load(&d->parent_obj, f);
    if (ret < 0) {
        return ret;
    }
    // Derives the mappings for the old formats, as i440fx_post_load does for version 3.
    i440fx_update_memory_mappings(d);
    // Read and dropped, to keep the stream position right for what follows.
    zyva_file_get_byte(f);
    if (version_id == 2) {
        for (int i = 0; i < 4; i++) {
            zyva_file_get_be32(f);
        }
    }
    return 0;
}

// Loading fills the config bytes without passing through i440fx_write_config, so the regions still
// reflect the old values until this runs.
int i440fx_post_load(void *opaque, int version_id)
{
    i440fx_update_memory_mappings(I440FX_PCI_DEVICE(opaque));
    return 0;
}

const VMStateField vmstate_i440fx_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, I440FXDevice),
    // The former SMM flag.
    VMSTATE_UNUSED_V(0, 1),
    VMSTATE_END_OF_LIST(),
};

// Version 3 is read through the field list; 1 and 2 go to i440fx_load_old, and anything older is
// refused.
const VMStateDescription vmstate_i440fx = {
    .name = "I440FX",
    .version_id = 3,
    .minimum_version_id = 3,
    .minimum_version_id_old = 1,
    .load_state_old = i440fx_load_old,
    .post_load = i440fx_post_load,
    .fields = vmstate_i440fx_fields,
};

void i440fx_realize(PCIDevice *dev, Error **errp)
{
    // Only the register is set here. The SMRAM regions are made later, in i440fx_init, whose
    // closing update applies this value.
    dev->config[I440FX_SMRAM] = 0x02;
    Object *machine = zdev_get_machine();
    // Looked up first because not every machine has the property; a machine with it switched on
    // gets a warning and realize carries on.
    if (machine && object_property_find(machine, "iommu", nullptr) &&
        object_property_get_bool(machine, "iommu", nullptr)) {
        warn_report("i440fx doesn't support emulated iommu");
    }
}

void i440fx_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = i440fx_realize;
    k->config_write = i440fx_write_config;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = I440FX_DEVICE_ID;
    k->revision = 0x02;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    dc->desc = "Host bridge";
    dc->vmsd = &vmstate_i440fx;
    // Part of the board: created by i440fx_init only.
    dc->user_creatable = false;
    dc->hotpluggable = false;
}

// ---- The pass-through variant ----

struct IgdHostRegister {
    // Position in the config space and width in bytes. The width may be at most 4, the size of the
    // read buffer and of the value assembled from it.
    int offset;
    int len;
};

constexpr IgdHostRegister igd_host_registers[] = {
    {0x08, 2}, {0x2c, 2}, {0x2e, 2}, {0x50, 2}, {0x52, 2}, {0xa4, 4}, {0xa8, 4},
};

// Reads len bytes at offset of an open configuration file, retrying reads
// that a signal interrupted or that would block; a short read fails.
bool host_pci_config_read(int fd, int offset, int len, uint8_t *buf)
{
    for (;;) {
        ssize_t r = pread(fd, buf, len, offset);
        // Nothing was transferred in these cases, so the same read is simply issued again.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // False for an error (-1), for end of file (0) and for fewer bytes than asked.
        return r == len;
    }
}

void igd_pt_i440fx_realize(PCIDevice *dev, Error **errp)
{
    // The ordinary set-up comes first; the host's values are then offered on top of it.
    i440fx_realize(dev, errp);
    // Yields the sysfs config file of domain 0, bus 0, device 0, function 0, which is the host's
    // own bridge.
    char *path = g_strdup_printf("/sys/bus/pci/devices/%04x:%02x:%02x.%d/%s", 0, 0, 0, 0, "config");
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        error_set_errno(errp, errno, "Failed to open: %s", path);
        g_free(path);
        return;
    }
    for (const IgdHostRegister &r : igd_host_registers) {
        uint32_t val = 0;
        if (lseek(fd, r.offset, SEEK_SET) != r.offset) {
            error_set_errno(errp, errno, "Failed to seek: %s", path);
            break;
        }
        uint8_t buf[4] = {};
        // Cleared so that a value left by an earlier call is not reported: 0 after a failed read
        // means it was short, and becomes EIO.
        errno = 0;
        if (!host_pci_config_read(fd, r.offset, r.len, buf)) {
            // A short read leaves errno alone.
            error_set_errno(errp, errno ? errno : EIO, "Failed to read: %s", path);
            break;
        }
        for (int i = 0; i < r.len; i++) {
            // Config space is little-endian: bytes 0x86, 0x80 give 0x8086 whatever the byte order
            // of the machine running this.
            val |= uint32_t(buf[i]) << (8 * i);
        }
        // Calls the default writer and not i440fx_write_config, as the memory regions that one may
        // update are not set up during realize.
        pci_default_write_config(dev, r.offset, val, r.len);
    }
    close(fd);
    g_free(path);
}

void igd_pt_i440fx_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    // Replaces the inherited realize; the config write hook, IDs and migration description stay
    // those of the parent class.
    k->realize = igd_pt_i440fx_realize;
    dc->desc = "IGD Passthrough Host bridge";
}

// ---- The host bridge ----

I440FXHost *i440fx_host(void *obj)
{
    return I440FX_PCI_HOST_BRIDGE(obj);
}

void i440fx_pcihost_get_pci_hole_start(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    I440FXHost *s = i440fx_host(obj);
    // An empty hole reads as 0. The property is 32 bits wide, so the assertion below insists that
    // nothing was cut off.
    uint64_t val64 = range_is_empty(&s->pci_hole) ? 0 : range_lob(&s->pci_hole);
    uint32_t value = uint32_t(val64);
    g_assert(value == val64);
    visit_type_uint32(v, name, &value, errp);
}

void i440fx_pcihost_get_pci_hole_end(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    I440FXHost *s = i440fx_host(obj);
    // The range stores its last address, and the property gives the first one past it: with a last
    // byte of 0xfebfffff it reads 0xfec00000.
    uint64_t val64 = range_is_empty(&s->pci_hole) ? 0 : range_upb(&s->pci_hole) + 1;
    uint32_t value = uint32_t(val64);
    g_assert(value == val64);
    visit_type_uint32(v, name, &value, errp);
}

// The start of the 64-bit hole: where the 64-bit BARs below the root bus
// begin, or, with none and the fix on, the machine's 64-bit hole.
uint64_t i440fx_pcihost_hole64_start(I440FXHost *s)
{
    Range w64;
    pci_bus_get_w64_range(s->parent_obj.bus, &w64);
    // 0 stands for "no 64-bit BARs" here, which is what the test below relies on.
    uint64_t value = range_is_empty(&w64) ? 0 : range_lob(&w64);
    if (!value && s->pci_hole64_fix) {
        value = pc_pci_hole64_start();
    }
    return value;
}

void i440fx_pcihost_get_pci_hole64_start(Object *obj, Visitor *v, const char *name, void *opaque,
                                         Error **errp)
{
    uint64_t value = i440fx_pcihost_hole64_start(i440fx_host(obj));
    visit_type_uint64(v, name, &value, errp);
}

// The end of the 64-bit hole: where the 64-bit BARs end, raised with the
// fix to cover the configured hole size from its start, in whole GiB.
void i440fx_pcihost_get_pci_hole64_end(Object *obj, Visitor *v, const char *name, void *opaque,
                                       Error **errp)
{
    I440FXHost *s = i440fx_host(obj);
    uint64_t hole64_start = i440fx_pcihost_hole64_start(s);
    Range w64;
    pci_bus_get_w64_range(s->parent_obj.bus, &w64);
    uint64_t value = range_is_empty(&w64) ? 0 : range_upb(&w64) + 1;
    // A size property that would carry the end past 2^64 stops at the last
    // whole GiB instead of wrapping to a small limit.
    uint64_t limit = ~(GiB - 1);
    // Comparing the size with the room left avoids forming a sum that wraps. For a start no higher
    // than the limit, a sum that passes also rounds up to at most the limit. A start of 4 GiB and
    // a size of 1.5 GiB give 5.5, rounded to 6 GiB.
    if (s->pci_hole64_size <= limit - hole64_start) {
        limit = ROUND_UP(hole64_start + s->pci_hole64_size, GiB);
    }
    // Only ever raises the end: BARs that reach beyond the configured size keep theirs.
    if (s->pci_hole64_fix && value < limit) {
        value = limit;
    }
    visit_type_uint64(v, name, &value, errp);
}

void i440fx_pcihost_initfn(Object *obj)
{
    PCIHostBridge *h = PCI_HOST_BRIDGE(obj);
    memory_region_init_io(&h->conf_mem, obj, &pci_host_conf_le_ops, h, "pci-conf-idx", 4);
    memory_region_init_io(&h->data_mem, obj, &pci_host_data_le_ops, h, "pci-conf-data", 4);
    // Stays empty until i440fx_init knows the RAM size, so the 32-bit hole properties read 0
    // before that.
    range_make_empty(&i440fx_host(obj)->pci_hole);

    // These four have a getter and no setter, and are worked out anew on each read.
    object_property_add(obj, "pci-hole-start", "uint32", i440fx_pcihost_get_pci_hole_start, nullptr,
                        nullptr, nullptr, nullptr);
    object_property_add(obj, "pci-hole-end", "uint32", i440fx_pcihost_get_pci_hole_end, nullptr,
                        nullptr, nullptr, nullptr);
    object_property_add(obj, "pci-hole64-start", "uint64", i440fx_pcihost_get_pci_hole64_start,
                        nullptr, nullptr, nullptr, nullptr);
    object_property_add(obj, "pci-hole64-end", "uint64", i440fx_pcihost_get_pci_hole64_end, nullptr,
                        nullptr, nullptr, nullptr);
}

void i440fx_pcihost_realize(Device *dev, Error **errp)
{
    PCIHostBridge *h = PCI_HOST_BRIDGE(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    // The standard PCI configuration ports: the address goes to 0xcf8 and the data passes through
    // 0xcfc, four bytes each.
    sysbus_add_io(sbd, 0xcf8, &h->conf_mem);
    sysbus_init_ioports(sbd, 0xcf8, 4);
    sysbus_add_io(sbd, 0xcfc, &h->data_mem);
    sysbus_init_ioports(sbd, 0xcfc, 4);
}

const char *i440fx_pcihost_root_bus_path(PCIHostBridge *host_bridge, PCIBus *rootbus)
{
    I440FXHost *s = i440fx_host(host_bridge);
    // The root bus's number is 0: no need to put it into the path.
    return s->short_root_bus ? "0000" : "0000:00";
}

// "x-pci-hole64-fix" switches the fallback start and the raised end together; with it off, the
// 64-bit hole is just the span of the BARs.
const DeviceProperty i440fx_props[] = {
    DEFINE_PROP_SIZE("pci-hole64-size", I440FXHost, pci_hole64_size,
                     I440FX_PCI_HOLE64_SIZE_DEFAULT),
    DEFINE_PROP_UINT32("short_root_bus", I440FXHost, short_root_bus, 0),
    DEFINE_PROP_BOOL("x-pci-hole64-fix", I440FXHost, pci_hole64_fix, true),
    DEFINE_PROP_END_OF_LIST(),
};

void i440fx_pcihost_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);
    hc->root_bus_path = i440fx_pcihost_root_bus_path;
    dc->realize = i440fx_pcihost_realize;
    dc->fw_name = "pci";
    device_class_set_props(dc, i440fx_props);
    // Created by i440fx_init only.
    dc->user_creatable = false;
}

const InterfaceRegistration conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// The pass-through function adds no fields, hence the same instance size as its parent.
const TypeRegistration i440fx_types[] = {
    {
        .name = TYPE_I440FX_PCI_DEVICE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(I440FXDevice),
        .class_init = i440fx_class_init,
        .interfaces = conventional_pci,
    },
    {
        .name = TYPE_IGD_PASSTHROUGH_I440FX_PCI_DEVICE,
        .parent = TYPE_I440FX_PCI_DEVICE,
        .instance_size = sizeof(I440FXDevice),
        .class_init = igd_pt_i440fx_class_init,
    },
    {
        .name = TYPE_I440FX_PCI_HOST_BRIDGE,
        .parent = TYPE_PCI_HOST_BRIDGE,
        .instance_size = sizeof(I440FXHost),
        .instance_init = i440fx_pcihost_initfn,
        .class_init = i440fx_pcihost_class_init,
    },
};

void i440fx_register_types()
{
    type_register_static_array(i440fx_types, ARRAY_SIZE(i440fx_types));
}

} // namespace

type_init(i440fx_register_types)

    PCIBus *i440fx_init(const char *host_type, const char *pci_type, I440FXDevice **pi440fx_state,
                        int *piix_devfn, ISABus **isa_bus, IrqLine **pic,
                        MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                        uint64_t ram_size, uint64_t below_4g_mem_size, uint64_t above_4g_mem_size,
                        MemoryRegion *pci_address_space, MemoryRegion *ram_memory)
{
    // Created here but realized only once its root bus is attached and it has its place under the
    // machine.
    Device *dev = zdev_create(nullptr, host_type);
    PCIHostBridge *s = PCI_HOST_BRIDGE(dev);
    PCIBus *b =
        pci_root_bus_new(dev, nullptr, pci_address_space, address_space_io, 0, TYPE_PCI_BUS);
    s->bus = b;
    // The name matters: find_i440fx looks the bridge up under /machine/i440fx.
    object_property_add_child(zdev_get_machine(), "i440fx", OBJECT(dev), nullptr);
    zdev_realize_or_exit(dev);

    PCIDevice *d = pci_create_simple(b, 0, pci_type);
    I440FXDevice *f = I440FX_PCI_DEVICE(d);
    *pi440fx_state = f;
    // Filled in after the function has been realized, so i440fx_realize must not use these
    // pointers.
    f->system_memory = address_space_mem;
    f->pci_address_space = pci_address_space;
    f->ram_memory = ram_memory;

    I440FXHost *i440fx = i440fx_host(dev);
    // Both bounds are inclusive, hence the - 1. With 3 GiB of RAM below 4 GiB the hole starts at
    // 0xc0000000.
    range_set_bounds(&i440fx->pci_hole, below_4g_mem_size, I440FX_PCI_HOLE_END - 1);

    // The PCI space lies below RAM and ROM.
    pc_map_pci_memory(OBJECT(d), address_space_mem, f->pci_address_space);

    // Ordinary accesses to the SMRAM range reach the PCI space while SMRAM
    // is closed.
    memory_region_init_alias(&f->smram_region, OBJECT(d), "smram-region", f->pci_address_space,
                             SMRAM_BASE, SMRAM_SIZE);
    // The higher priority lets the alias hide the RAM at 0xa0000 to 0xbffff for as long as it is
    // enabled.
    memory_region_add_subregion_overlap(f->system_memory, SMRAM_BASE, &f->smram_region, 1);
    memory_region_set_enabled(&f->smram_region, true);

    // What SMM code sees on top of normal memory: RAM at the SMRAM range.
    memory_region_init(&f->smram, OBJECT(d), "smram", uint64_t{1} << 32);
    memory_region_set_enabled(&f->smram, true);
    memory_region_init_alias(&f->low_smram, OBJECT(d), "smram-low", f->ram_memory, SMRAM_BASE,
                             SMRAM_SIZE);
    memory_region_set_enabled(&f->low_smram, true);
    memory_region_add_subregion(&f->smram, SMRAM_BASE, &f->low_smram);
    // Publishes the SMM view on the machine, where other code can find it by name.
    object_property_add_const_link(zdev_get_machine(), "smram", OBJECT(&f->smram), nullptr);

    // Region 0 is the BIOS segment, with a base and size of its own; the loop below sets up the
    // equal-sized rest.
    pam_init(OBJECT(dev), f->ram_memory, f->system_memory, f->pci_address_space, &f->pam_regions[0],
             PAM_BIOS_BASE, PAM_BIOS_SIZE);
    for (int i = 0; i < PAM_REGIONS_NB - 1; i++) {
        pam_init(OBJECT(dev), f->ram_memory, f->system_memory, f->pci_address_space,
                 &f->pam_regions[i + 1], PAM_EXPAN_BASE + uint32_t(i) * PAM_EXPAN_SIZE,
                 PAM_EXPAN_SIZE);
    }

    // Slot -1 lets the bus choose a free one, so the caller learns the result through piix_devfn.
    // Multifunction leaves room for other functions in the same slot.
    PCIDevice *pci_dev = pci_create_simple_multifunction(b, -1, true, TYPE_PIIX3_DEVICE);
    Piix3State *piix3 = PIIX3_PCI_DEVICE(pci_dev);
    pci_bus_irqs(b, piix3_set_irq, piix3_slot_pirq, piix3, PIIX_NUM_PIRQS);
    pci_bus_set_route_irq_fn(b, piix3_route_intx_pin);
    piix3->pic = pic;
    *isa_bus = ISA_BUS(zdev_get_child_bus(DEVICE(piix3), "isa.0"));
    *piix_devfn = piix3->dev.devfn;

    // The register counts units of 8 MiB in one byte: 128 MiB gives 16, and 4 GiB would give 512
    // and is held at 255.
    uint64_t units = ram_size >> 23;
    f->parent_obj.config[I440FX_RAM_SIZE] = units > 255 ? 255 : uint8_t(units);

    // Must come after the aliases and PAM regions are set up, since it switches them on and off.
    i440fx_update_memory_mappings(f);
    return b;
}

PCIBus *find_i440fx()
{
    // Null on a machine that has no such bridge, which the caller has to expect.
    Object *o = object_resolve_path_type("/machine/i440fx", TYPE_PCI_HOST_BRIDGE, nullptr);
    return o ? PCI_HOST_BRIDGE(o)->bus : nullptr;
}
