// The Q35 host bridge and its memory controller hub: the configuration
// window (PCIEXBAR), the PAM shadow segments, SMRAM with its high alias
// and TSEG.
#include "util/osdep.h"

#include "hw/pci-host/q35.h"

#include <cassert>

#include "exec/address-spaces.h"
#include "hw/i386/pc.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pcie_host.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// The hub lives inside the host object. q35_host_initfn creates it and offers links for the
// address spaces, q35_host_realize makes the root bus and realizes the hub on it, and mch_realize
// builds the memory regions in provisional states. Reset then loads the register defaults and
// mch_update brings the regions into line. From there mch_write_config sends each guest write to
// the update function of the register it touches, and loading a saved state runs them all. The
// PCIEXBAR update also moves the 32-bit PCI hole that the host's properties report.
constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MiB = uint64_t{1} << 20;

// Whether a write of len bytes at addr touches [first, first + size).
bool write_overlaps(uint32_t addr, int len, uint32_t first, uint32_t size)
{
    // Adjacent ranges do not overlap: for 8 bytes at 0x58, a write at 0x5c matches (0x5c < 0x60
    // and 0x58 < 0x60), and one at 0x60 does not.
    return addr < first + size && first < addr + uint32_t(len);
}

// fmt must contain exactly one 64-bit conversion, as value is the sole argument passed on.
void guest_error(const char *fmt, uint64_t value)
{
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log(fmt, value);
    }
}

// ---- PCIEXBAR ----

void mch_update_pciexbar(MchState *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    // Relies on the hub being a direct child of the host, as q35_host_initfn makes it.
    Q35Host *host = Q35_HOST_DEVICE(OBJECT(pd)->parent);
    PCIExpressHost *pehb = &host->parent_obj;

    // Works from the whole stored register, since the guest may write its two halves separately;
    // each half-write brings the window to whatever the register then says.
    uint64_t pciexbar = pci_get_quad(pd->config + MCH_HOST_BRIDGE_PCIEXBAR);
    bool enable = pciexbar & MCH_HOST_BRIDGE_PCIEXBAREN;
    // These address bits count at every length. A smaller window may sit on a finer boundary, so
    // the cases below add the further bits that then belong to the address.
    uint64_t addr_mask = MCH_HOST_BRIDGE_PCIEXBAR_ADMSK;
    uint32_t length;
    switch (pciexbar & MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_MASK) {
    case MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_256M:
        length = 256 * MiB;
        break;
    case MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_128M:
        length = 128 * MiB;
        addr_mask |= MCH_HOST_BRIDGE_PCIEXBAR_128ADMSK;
        break;
    case MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_64M:
        length = 64 * MiB;
        addr_mask |= MCH_HOST_BRIDGE_PCIEXBAR_128ADMSK | MCH_HOST_BRIDGE_PCIEXBAR_64ADMSK;
        break;
    default:
        // The reserved length: the window goes away as a whole, as if
        // disabled, so nothing answers at a size the guest never chose.
        guest_error("mch: reserved PCIEXBAR length in 0x%" PRIx64 ", window disabled\n", pciexbar);
        pcie_host_mmcfg_update(pehb, 0, 0, PCIE_MMCFG_SIZE_MIN);
        range_set_bounds(&mch->pci_hole,
                         MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT + MCH_HOST_BRIDGE_PCIEXBAR_MAX,
                         MCH_HOST_BRIDGE_PCI_HOLE_END);
        return;
    }
    uint64_t addr = pciexbar & addr_mask;
    // Called for a disabled window too, so that one mapped earlier is taken away.
    pcie_host_mmcfg_update(pehb, enable, addr, length);

    // The 32-bit hole starts past the window; a window that reaches past
    // its end (or lies above 4 GiB) leaves no hole below it.
    if (!enable) {
        // With no window in force the hole falls back to the one q35_host_initfn sets, past the
        // largest window at the default base.
        range_set_bounds(&mch->pci_hole,
                         MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT + MCH_HOST_BRIDGE_PCIEXBAR_MAX,
                         MCH_HOST_BRIDGE_PCI_HOLE_END);
    } else if (addr + length <= MCH_HOST_BRIDGE_PCI_HOLE_END) {
        // A 256 MiB window at 0xb0000000 puts the start of the hole at 0xc0000000. The end bound
        // is the last address inside the hole, not the one after it.
        range_set_bounds(&mch->pci_hole, addr + length, MCH_HOST_BRIDGE_PCI_HOLE_END);
    } else {
        // An empty hole makes both 32-bit hole properties read 0.
        range_make_empty(&mch->pci_hole);
    }
}

// ---- PAM ----

void mch_update_pam(MchState *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    memory_region_transaction_begin();
    for (int i = 0; i < MCH_HOST_BRIDGE_PAM_NB; i++) {
        // The first segment has byte 0 to itself; after it two segments share a byte, so 1 and 2
        // read byte 1, and 11 and 12 read byte 6.
        pam_update(&mch->pam_regions[i], i, pd->config[MCH_HOST_BRIDGE_PAM0 + (i + 1) / 2]);
    }
    memory_region_transaction_commit();
}

// ---- SMRAM and TSEG ----

void mch_update_smram(MchState *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    // A pointer, unlike the copy of ESMRAMC below, because locking changes the stored byte.
    uint8_t *smram = &pd->config[MCH_HOST_BRIDGE_SMRAM];
    uint8_t esmramc = pd->config[MCH_HOST_BRIDGE_ESMRAMC];

    // Once locked, only D_CLS moves until the next reset.
    if (*smram & MCH_HOST_BRIDGE_SMRAM_D_LCK) {
        *smram &= uint8_t(~MCH_HOST_BRIDGE_SMRAM_D_OPEN);
        // The narrowed masks make later guest writes to the locked bits have no effect. mch_reset
        // puts the full masks back.
        pd->wmask[MCH_HOST_BRIDGE_SMRAM] = MCH_HOST_BRIDGE_SMRAM_WMASK_LCK;
        pd->wmask[MCH_HOST_BRIDGE_ESMRAMC] = MCH_HOST_BRIDGE_ESMRAMC_WMASK_LCK;
    }
    bool h_smrame = esmramc & MCH_HOST_BRIDGE_ESMRAMC_H_SMRAME;

    // The SMRAM and TSEG changes take effect together at the commit, so no state in between is
    // visible to the guest.
    memory_region_transaction_begin();
    if (*smram & MCH_HOST_BRIDGE_SMRAM_D_OPEN) {
        // Open: ordinary accesses see SMRAM where it lives (the low
        // range, or the high alias with H_SMRAME).
        memory_region_set_enabled(&mch->smram_region, h_smrame);
        memory_region_set_enabled(&mch->open_high_smram, h_smrame);
    } else {
        memory_region_set_enabled(&mch->smram_region, true);
        memory_region_set_enabled(&mch->open_high_smram, false);
    }
    // The view for SMM code, independent of D_OPEN: with G_SMRAME set exactly one of the two
    // aliases is enabled, otherwise neither.
    if (*smram & MCH_HOST_BRIDGE_SMRAM_G_SMRAME) {
        memory_region_set_enabled(&mch->low_smram, !h_smrame);
        memory_region_set_enabled(&mch->high_smram, h_smrame);
    } else {
        memory_region_set_enabled(&mch->low_smram, false);
        memory_region_set_enabled(&mch->high_smram, false);
    }

    uint64_t tseg_size = 0;
    if (esmramc & MCH_HOST_BRIDGE_ESMRAMC_T_EN) {
        switch (esmramc & MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_MASK) {
        case MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_1MB:
            tseg_size = 1 * MiB;
            break;
        case MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_2MB:
            tseg_size = 2 * MiB;
            break;
        case MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_8MB:
            tseg_size = 8 * MiB;
            break;
        default:
            // The remaining size code selects the extended size from the property: 16 gives 16
            // MiB, and 0 leaves TSEG off even with T_EN set.
            tseg_size = uint64_t{mch->ext_tseg_mbytes} * MiB;
            break;
        }
    }
    // TSEG sits at the top of the RAM below 4 GiB; one larger than that
    // RAM would start at a wrapped address.
    if (tseg_size > mch->below_4g_mem_size) {
        guest_error("mch: TSEG of 0x%" PRIx64 " bytes does not fit the RAM below 4 GiB, "
                    "TSEG off\n",
                    tseg_size);
        tseg_size = 0;
    }
    // With 2 GiB below 4 GiB and an 8 MiB TSEG this is 0x80000000 - 0x800000 = 0x7f800000. A size
    // of 0 puts the base at the top of that RAM, with both regions disabled.
    uint64_t tseg_base = mch->below_4g_mem_size - tseg_size;

    // Taken out and added again to move it to the new base; priority 1 puts it over the RAM that
    // ordinary accesses would otherwise reach.
    memory_region_del_subregion(mch->system_memory, &mch->tseg_blackhole);
    memory_region_set_enabled(&mch->tseg_blackhole, tseg_size != 0);
    memory_region_set_size(&mch->tseg_blackhole, tseg_size);
    memory_region_add_subregion_overlap(mch->system_memory, tseg_base, &mch->tseg_blackhole, 1);

    // The counterpart in the SMM view: where ordinary accesses meet the blackhole, SMM code
    // reaches the real RAM.
    memory_region_set_enabled(&mch->tseg_window, tseg_size != 0);
    memory_region_set_size(&mch->tseg_window, tseg_size);
    memory_region_set_address(&mch->tseg_window, tseg_base);
    // The offset into RAM equals the guest address, so moving the window without this would show
    // SMM code the wrong memory.
    memory_region_set_alias_offset(&mch->tseg_window, tseg_base);
    memory_region_transaction_commit();
}

// Firmware writes all ones and reads back the MiB of TSEG offered.
void mch_update_ext_tseg_mbytes(MchState *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    uint8_t *reg = pd->config + MCH_HOST_BRIDGE_EXT_TSEG_MBYTES;
    // Answers the query value alone; another number written by the guest stays in the register as
    // it is. With the property at 0 no size is offered.
    if (mch->ext_tseg_mbytes > 0 && pci_get_word(reg) == MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_QUERY) {
        pci_set_word(reg, mch->ext_tseg_mbytes);
    }
}

// TSEG hidden from ordinary accesses: all ones, writes dropped.
uint64_t tseg_blackhole_read(void *opaque, hwaddr addr, unsigned size)
{
    return 0xffffffff;
}

void tseg_blackhole_write(void *opaque, hwaddr addr, uint64_t val, unsigned size) {}

// Guest accesses of 1 to 8 bytes reach the handlers as 4-byte ones, so the 32-bit constant in the
// read handler gives all ones at each width.
const MemoryRegionOps tseg_blackhole_ops = {
    .read = tseg_blackhole_read,
    .write = tseg_blackhole_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- The hub as a PCI function ----

void mch_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    MchState *mch = MCH_PCI_DEVICE(d);
    // Stored first, because the update functions take their input from the config bytes.
    pci_default_write_config(d, address, val, len);

    // Separate tests and not a chain, as a single write of up to four bytes can touch more than
    // one of these registers.
    if (write_overlaps(address, len, MCH_HOST_BRIDGE_PAM0, MCH_HOST_BRIDGE_PAM_SIZE)) {
        mch_update_pam(mch);
    }
    if (write_overlaps(address, len, MCH_HOST_BRIDGE_PCIEXBAR, MCH_HOST_BRIDGE_PCIEXBAR_SIZE)) {
        mch_update_pciexbar(mch);
    }
    // Two bytes, for SMRAM and the ESMRAMC byte after it: mch_update_smram works from both.
    if (write_overlaps(address, len, MCH_HOST_BRIDGE_SMRAM, 2)) {
        mch_update_smram(mch);
    }
    if (write_overlaps(address, len, MCH_HOST_BRIDGE_EXT_TSEG_MBYTES, 2)) {
        mch_update_ext_tseg_mbytes(mch);
    }
}

void mch_update(MchState *mch)
{
    mch_update_pciexbar(mch);
    mch_update_pam(mch);
    mch_update_smram(mch);
    mch_update_ext_tseg_mbytes(mch);
}

// A loaded state bypasses mch_write_config, so the regions have to be derived here. This also
// narrows the SMRAM write masks again when the loaded byte has the lock bit set.
int mch_post_load(void *opaque, int version_id)
{
    mch_update(MCH_PCI_DEVICE(opaque));
    return 0;
}

// The unused byte keeps its place in the stream, so the layout must not be shortened.
const VMStateField vmstate_mch_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, MchState),
    VMSTATE_UNUSED(1),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_mch = {
    .name = "mch",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = mch_post_load,
    .fields = vmstate_mch_fields,
};

void mch_reset(Device *dev)
{
    MchState *mch = MCH_PCI_DEVICE(dev);
    PCIDevice *d = &mch->parent_obj;

    pci_set_quad(d->config + MCH_HOST_BRIDGE_PCIEXBAR, MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT);
    d->config[MCH_HOST_BRIDGE_SMRAM] = MCH_HOST_BRIDGE_SMRAM_DEFAULT;
    d->config[MCH_HOST_BRIDGE_ESMRAMC] = MCH_HOST_BRIDGE_ESMRAMC_DEFAULT;
    // Lifts a lock from the previous run. It belongs before mch_update, which narrows the masks
    // again if it finds the lock bit set.
    d->wmask[MCH_HOST_BRIDGE_SMRAM] = MCH_HOST_BRIDGE_SMRAM_WMASK;
    d->wmask[MCH_HOST_BRIDGE_ESMRAMC] = MCH_HOST_BRIDGE_ESMRAMC_WMASK;
    // Plants the query value, which mch_update then replaces with the size. With the default
    // property the register reads 16 right after reset, without the guest having asked.
    if (mch->ext_tseg_mbytes > 0) {
        pci_set_word(d->config + MCH_HOST_BRIDGE_EXT_TSEG_MBYTES,
                     MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_QUERY);
    }
    mch_update(mch);
}

void mch_realize(PCIDevice *d, Error **errp)
{
    MchState *mch = MCH_PCI_DEVICE(d);

    // Checked before anything is built, so this return has nothing to undo.
    if (mch->ext_tseg_mbytes > MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_MAX) {
        error_set_generic(errp, "invalid extended-tseg-mbytes value: %u",
                          unsigned{mch->ext_tseg_mbytes});
        return;
    }

    // The registers the guest programs.
    pci_set_quad(d->wmask + MCH_HOST_BRIDGE_PCIEXBAR, ~uint64_t{0});
    // A segment has two writable bits. Byte 0 serves one segment, in its upper half, and the
    // following bytes serve two each, hence 0x30 and 0x33.
    d->wmask[MCH_HOST_BRIDGE_PAM0] = 0x30;
    for (uint32_t i = 1; i < MCH_HOST_BRIDGE_PAM_SIZE; i++) {
        d->wmask[MCH_HOST_BRIDGE_PAM0 + i] = 0x33;
    }
    pci_set_word(d->wmask + MCH_HOST_BRIDGE_EXT_TSEG_MBYTES, 0xffff);

    // Needs the address space links, which must therefore be set on the host before it is
    // realized.
    pc_map_pci_memory(OBJECT(mch), mch->system_memory, mch->pci_space);

    // The legacy SMRAM range: closed, it shows the PCI space (VGA).
    memory_region_init_alias(&mch->smram_region, OBJECT(mch), "smram-region", mch->pci_space,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    memory_region_add_subregion_overlap(mch->system_memory, MCH_HOST_BRIDGE_SMRAM_C_BASE,
                                        &mch->smram_region, 1);
    memory_region_set_enabled(&mch->smram_region, true);

    // Points at the RAM of the low SMRAM range but is mapped at the high base, so one piece of
    // memory has two possible addresses.
    memory_region_init_alias(&mch->open_high_smram, OBJECT(mch), "smram-open-high", mch->ram_memory,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    memory_region_add_subregion_overlap(mch->system_memory, MCH_HOST_BRIDGE_SMRAM_HIGH_BASE,
                                        &mch->open_high_smram, 1);
    memory_region_set_enabled(&mch->open_high_smram, false);

    // What SMM code sees on top of the ordinary view.
    memory_region_init(&mch->smram, OBJECT(mch), "smram", uint64_t{1} << 32);
    memory_region_set_enabled(&mch->smram, true);
    memory_region_init_alias(&mch->low_smram, OBJECT(mch), "smram-low", mch->ram_memory,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    memory_region_set_enabled(&mch->low_smram, true);
    memory_region_add_subregion(&mch->smram, MCH_HOST_BRIDGE_SMRAM_C_BASE, &mch->low_smram);
    memory_region_init_alias(&mch->high_smram, OBJECT(mch), "smram-high", mch->ram_memory,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    // Both aliases start enabled; mch_update_smram settles which of them stays so, first at reset.
    memory_region_set_enabled(&mch->high_smram, true);
    memory_region_add_subregion(&mch->smram, MCH_HOST_BRIDGE_SMRAM_HIGH_BASE, &mch->high_smram);

    // Size 0 at the top of the low RAM is a placeholder. It has to be mapped all the same, because
    // mch_update_smram begins by removing it from system memory.
    memory_region_init_io(&mch->tseg_blackhole, OBJECT(mch), &tseg_blackhole_ops, nullptr,
                          "tseg-blackhole", 0);
    memory_region_set_enabled(&mch->tseg_blackhole, false);
    memory_region_add_subregion_overlap(mch->system_memory, mch->below_4g_mem_size,
                                        &mch->tseg_blackhole, 1);
    memory_region_init_alias(&mch->tseg_window, OBJECT(mch), "tseg-window", mch->ram_memory,
                             mch->below_4g_mem_size, 0);
    memory_region_set_enabled(&mch->tseg_window, false);
    memory_region_add_subregion(&mch->smram, mch->below_4g_mem_size, &mch->tseg_window);

    object_property_add_const_link(zdev_get_machine(), "smram", OBJECT(&mch->smram), errp);
    // The call reports failure through errp, so that is what gets tested before going on.
    if (errp && *errp) {
        return;
    }

    pam_init(OBJECT(mch), mch->ram_memory, mch->system_memory, mch->pci_space, &mch->pam_regions[0],
             PAM_BIOS_BASE, PAM_BIOS_SIZE);
    // Segment i + 1 starts i sizes above the expansion base: segment 1 right at it, segment 3 two
    // sizes higher.
    for (int i = 0; i < MCH_HOST_BRIDGE_PAM_NB - 1; i++) {
        pam_init(OBJECT(mch), mch->ram_memory, mch->system_memory, mch->pci_space,
                 &mch->pam_regions[i + 1], PAM_EXPAN_BASE + uint32_t(i) * PAM_EXPAN_SIZE,
                 PAM_EXPAN_SIZE);
    }
}

// The machine's link goes with the hub.
void mch_exit(PCIDevice *d)
{
    object_property_del(zdev_get_machine(), "smram", nullptr);
}

// In MiB; mch_realize refuses values above the maximum.
const DeviceProperty mch_props[] = {
    DEFINE_PROP_UINT16("extended-tseg-mbytes", MchState, ext_tseg_mbytes, 16),
    DEFINE_PROP_END_OF_LIST(),
};

void mch_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = mch_realize;
    k->exit = mch_exit;
    k->config_write = mch_write_config;
    dc->reset = mch_reset;
    device_class_set_props(dc, mch_props);
    dc->categories |= 1ul << DEVICE_CATEGORY_BRIDGE;
    dc->desc = "Host bridge";
    dc->vmsd = &vmstate_mch;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_INTEL_Q35_MCH;
    k->revision = 0;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    // Part of the board, never created on its own.
    dc->user_creatable = false;
}

// ---- The host ----

void q35_host_realize(Device *dev, Error **errp)
{
    PCIHostBridge *pci = PCI_HOST_BRIDGE(dev);
    Q35Host *s = Q35_HOST_DEVICE(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);

    // The "MCFG" property only names a base for the tables; the window
    // itself is mapped by the hub's PCIEXBAR.
    if (!memory_region_is_mapped(&s->parent_obj.mmio)) {
        s->parent_obj.base_addr = PCIE_BASE_ADDR_UNMAPPED;
    }

    memory_region_add_subregion(get_system_io(), 0xcf8, &pci->conf_mem);
    sysbus_init_ioports(sbd, 0xcf8, 4);
    memory_region_add_subregion(get_system_io(), 0xcfc, &pci->data_mem);
    sysbus_init_ioports(sbd, 0xcfc, 4);

    // The memory and I/O spaces come from the hub's links, though the hub itself is not realized
    // yet.
    pci->bus = pci_root_bus_new(DEVICE(s), "pcie.0", s->mch.pci_space, s->mch.address_space_io, 0,
                                TYPE_PCIE_BUS);
    // The hub must sit on the root bus before it is realized, and the bus did not exist when
    // q35_host_initfn created the hub.
    zdev_set_parent_bus(DEVICE(&s->mch), BUS(pci->bus));
    zdev_realize_or_exit(DEVICE(&s->mch));
}

const char *q35_host_root_bus_path(PCIHostBridge *host_bridge, PCIBus *rootbus)
{
    Q35Host *s = Q35_HOST_DEVICE(host_bridge);
    // The older machines named the root bus without its number.
    return s->mch.short_root_bus ? "0000" : "0000:00";
}

void q35_host_get_pci_hole_start(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    Q35Host *s = Q35_HOST_DEVICE(obj);
    // 0 stands for an empty hole, as when the configuration window leaves no room below the hole's
    // end.
    uint64_t val64 = range_is_empty(&s->mch.pci_hole) ? 0 : range_lob(&s->mch.pci_hole);
    uint32_t value = uint32_t(val64);
    assert(value == val64);
    visit_type_uint32(v, name, &value, errp);
}

void q35_host_get_pci_hole_end(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    Q35Host *s = Q35_HOST_DEVICE(obj);
    // The stored bound is the last address, so 1 is added to give an exclusive end; an empty hole
    // is caught first and reads 0.
    uint64_t val64 = range_is_empty(&s->mch.pci_hole) ? 0 : range_upb(&s->mch.pci_hole) + 1;
    uint32_t value = uint32_t(val64);
    assert(value == val64);
    visit_type_uint32(v, name, &value, errp);
}

// The 64-bit hole: where the 64-bit BARs below the root bus lie, widened
// (with the fix) to cover the machine's whole 64-bit window.
uint64_t q35_host_hole64_start(Q35Host *s)
{
    PCIHostBridge *h = PCI_HOST_BRIDGE(s);
    Range w64;
    pci_bus_get_w64_range(h->bus, &w64);
    uint64_t value = range_is_empty(&w64) ? 0 : range_lob(&w64);
    // A start of 0 means that no 64-bit BAR was found. With the fix off it is reported as it
    // stands.
    if (!value && s->pci_hole64_fix) {
        value = pc_pci_hole64_start();
    }
    return value;
}

void q35_host_get_pci_hole64_start(Object *obj, Visitor *v, const char *name, void *opaque,
                                   Error **errp)
{
    uint64_t value = q35_host_hole64_start(Q35_HOST_DEVICE(obj));
    visit_type_uint64(v, name, &value, errp);
}

void q35_host_get_pci_hole64_end(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    Q35Host *s = Q35_HOST_DEVICE(obj);
    PCIHostBridge *h = PCI_HOST_BRIDGE(obj);
    Range w64;
    pci_bus_get_w64_range(h->bus, &w64);
    uint64_t value = range_is_empty(&w64) ? 0 : range_upb(&w64) + 1;
    // Counted from the machine's own 64-bit start, even when the BARs begin elsewhere. A start of
    // 4.5 GiB and a size of 32 GiB give 36.5, rounded up to 37 GiB.
    uint64_t hole64_end = ROUND_UP(pc_pci_hole64_start() + s->mch.pci_hole64_size, GiB);
    // BARs that end beyond the configured window keep their higher end.
    if (s->pci_hole64_fix && value < hole64_end) {
        value = hole64_end;
    }
    visit_type_uint64(v, name, &value, errp);
}

void q35_host_get_mmcfg_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    PCIExpressHost *e = PCIE_HOST_BRIDGE(obj);
    uint64_t value = e->size;
    visit_type_uint64(v, name, &value, errp);
}

void q35_host_initfn(Object *obj)
{
    Q35Host *s = Q35_HOST_DEVICE(obj);
    PCIHostBridge *phb = PCI_HOST_BRIDGE(obj);

    memory_region_init_io(&phb->conf_mem, obj, &pci_host_conf_le_ops, phb, "pci-conf-idx", 4);
    memory_region_init_io(&phb->data_mem, obj, &pci_host_data_le_ops, phb, "pci-conf-data", 4);

    // Built in place inside the host, so the hub has no storage of its own to free.
    object_initialize(&s->mch, sizeof(s->mch), TYPE_MCH_PCI_DEVICE);
    object_property_add_child(obj, "mch", OBJECT(&s->mch), &error_abort);
    // The host holds the hub in place: the child property keeps the only
    // reference that counts.
    object_unref(OBJECT(&s->mch));
    // Pins the hub to device 0, function 0 of the root bus that q35_host_realize makes later.
    zdev_prop_set_int32(DEVICE(&s->mch), "addr", PCI_DEVFN(0, 0));
    zdev_prop_set_bit(DEVICE(&s->mch), "multifunction", false);

    s->mch.pci_hole64_size = Q35_PCI_HOST_HOLE64_SIZE_DEFAULT;

    object_property_add(obj, "pci-hole-start", "uint32", q35_host_get_pci_hole_start, nullptr,
                        nullptr, nullptr, &error_abort);
    object_property_add(obj, "pci-hole-end", "uint32", q35_host_get_pci_hole_end, nullptr, nullptr,
                        nullptr, &error_abort);
    object_property_add(obj, "pci-hole64-start", "uint64", q35_host_get_pci_hole64_start, nullptr,
                        nullptr, nullptr, &error_abort);
    object_property_add(obj, "pci-hole64-end", "uint64", q35_host_get_pci_hole64_end, nullptr,
                        nullptr, nullptr, &error_abort);
    object_property_add(obj, "mcfg_size", "uint64", q35_host_get_mmcfg_size, nullptr, nullptr,
                        nullptr, &error_abort);

    // The four links write straight into the hub's fields and can be set only before realize. Both
    // realize functions use these regions, so the board has to supply them first.
    object_property_add_link(obj, "ram-mem", TYPE_MEMORY_REGION,
                             reinterpret_cast<Object **>(&s->mch.ram_memory),
                             zdev_prop_allow_set_link_before_realize, 0, &error_abort);
    object_property_add_link(obj, "pci-mem", TYPE_MEMORY_REGION,
                             reinterpret_cast<Object **>(&s->mch.pci_space),
                             zdev_prop_allow_set_link_before_realize, 0, &error_abort);
    object_property_add_link(obj, "system-mem", TYPE_MEMORY_REGION,
                             reinterpret_cast<Object **>(&s->mch.system_memory),
                             zdev_prop_allow_set_link_before_realize, 0, &error_abort);
    object_property_add_link(obj, "io-mem", TYPE_MEMORY_REGION,
                             reinterpret_cast<Object **>(&s->mch.address_space_io),
                             zdev_prop_allow_set_link_before_realize, 0, &error_abort);

    // The default window's end: the hole starts past the largest window
    // at the default base.
    range_set_bounds(&s->mch.pci_hole,
                     MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT + MCH_HOST_BRIDGE_PCIEXBAR_MAX,
                     MCH_HOST_BRIDGE_PCI_HOLE_END);
}

// Several of these live in the embedded hub, so the board sets them on the host and mch_realize
// finds them already in place.
const DeviceProperty q35_host_props[] = {
    DEFINE_PROP_UINT64("MCFG", Q35Host, parent_obj.base_addr, MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT),
    DEFINE_PROP_SIZE("pci-hole64-size", Q35Host, mch.pci_hole64_size,
                     Q35_PCI_HOST_HOLE64_SIZE_DEFAULT),
    DEFINE_PROP_UINT32("short_root_bus", Q35Host, mch.short_root_bus, 0),
    DEFINE_PROP_SIZE("below-4g-mem-size", Q35Host, mch.below_4g_mem_size, 0),
    DEFINE_PROP_SIZE("above-4g-mem-size", Q35Host, mch.above_4g_mem_size, 0),
    DEFINE_PROP_BOOL("x-pci-hole64-fix", Q35Host, pci_hole64_fix, true),
    DEFINE_PROP_END_OF_LIST(),
};

void q35_host_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);

    // Gives the root bus its path name, with the bus number left out when "short_root_bus" is set.
    hc->root_bus_path = q35_host_root_bus_path;
    dc->realize = q35_host_realize;
    device_class_set_props(dc, q35_host_props);
    // Created and wired by the board only.
    dc->user_creatable = false;
    dc->categories |= 1ul << DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "pci";
}

const InterfaceRegistration mch_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// The hub is a type of its own because q35_host_initfn initializes it by type name inside the
// host.
const TypeRegistration q35_types[] = {
    {
        .name = TYPE_MCH_PCI_DEVICE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(MchState),
        .class_init = mch_class_init,
        .interfaces = mch_interfaces,
    },
    {
        .name = TYPE_Q35_HOST_DEVICE,
        .parent = TYPE_PCIE_HOST_BRIDGE,
        .instance_size = sizeof(Q35Host),
        .instance_init = q35_host_initfn,
        .class_init = q35_host_class_init,
    },
};

void q35_register_types()
{
    type_register_static_array(q35_types, ARRAY_SIZE(q35_types));
}

} // namespace

type_init(q35_register_types)
