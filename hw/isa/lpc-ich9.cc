// The ICH9 LPC bridge: PIRQ routing to the 8259 and the I/O APIC, the SCI
// line, the chipset configuration registers, APM-port SMIs with the SMI
// feature negotiation, and the reset control port.
#include "util/osdep.h"

#include "hw/i386/ich9.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "exec/address-spaces.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/i386/acpi-build.h"
#include "hw/core/cpu.h"
#include "hw/hotplug.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/pci_regs.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

// Compares two half-open ranges, so ranges that merely touch do not count. For a 4-byte register
// at 0x40, a 4-byte write at 0x3e overlaps (0x3e < 0x44 and 0x40 < 0x42), but a 2-byte write there
// ends at 0x40 and does not.
bool write_overlaps(uint32_t addr, int len, uint32_t first, uint32_t size)
{
    return addr < first + size && first < addr + uint32_t(len);
}

// ---- Chipset configuration registers ----

// The slots whose DnnIR word the table follows, with that word's offset.
constexpr struct {
    // Slot 30 has no row because ich9_cc_update gives it a fixed routing.
    int slot;
    uint32_t reg;
} slot_dir[] = {
    {25, ICH9_CC_D25IR}, {26, ICH9_CC_D26IR}, {27, ICH9_CC_D27IR},
    {28, ICH9_CC_D28IR}, {29, ICH9_CC_D29IR}, {31, ICH9_CC_D31IR},
};

// Each pin has a 4-bit field of which the low three bits count, so a result is always 0 to 7. A
// word of 0x3210 sends pins 0 to 3 to PIRQs 0 to 3.
void ich9_cc_update_ir(uint8_t pirq[ICH9_PCI_PINS], uint16_t ir)
{
    for (int intx = 0; intx < ICH9_PCI_PINS; intx++) {
        pirq[intx] = (ir >> (intx * 4)) & 0x7;
    }
}

// slot_pirq is derived from chip_config, so this has to run after the registers change. It touches
// slots 25 to 31 alone; the other rows keep the rotation set by ich9_cc_init.
void ich9_cc_update(ICH9LPCState *lpc)
{
    for (const auto &e : slot_dir) {
        ich9_cc_update_ir(lpc->slot_pirq[e.slot], pci_get_word(&lpc->chip_config[e.reg]));
    }
    // Slot 30 (the PCI bridge) is wired to PIRQE-H whatever D30IR holds.
    for (int intx = 0; intx < ICH9_PCI_PINS; intx++) {
        lpc->slot_pirq[30][intx] = uint8_t(intx + 4);
    }
}

void ich9_cc_init(ICH9LPCState *lpc)
{
    // Until the guest programs the table: PIRQE-H, rotated by slot.
    for (int slot = 0; slot < ICH9_PCI_SLOTS; slot++) {
        for (int intx = 0; intx < ICH9_PCI_PINS; intx++) {
            // For slot 2 the four pins get PIRQs 6, 7, 4 and 5, which spreads neighbouring slots
            // over different lines.
            lpc->slot_pirq[slot][intx] = uint8_t((slot + intx) % 4 + 4);
        }
    }
    // Replaces the rotated rows of the slots the registers govern, so the table agrees with
    // chip_config from the start.
    ich9_cc_update(lpc);
}

void ich9_cc_reset(ICH9LPCState *lpc)
{
    uint8_t *c = lpc->chip_config;
    // Clearing comes first because the defaults below fill in just a few registers; the rest of
    // the block has to read as zero after a reset.
    memset(c, 0, sizeof(lpc->chip_config));
    pci_set_word(c + ICH9_CC_D31IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D30IR, ICH9_D30IR_DEFAULT);
    pci_set_word(c + ICH9_CC_D29IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D28IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D27IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D26IR, ICH9_CC_DIR_DEFAULT);
    pci_set_word(c + ICH9_CC_D25IR, ICH9_CC_DIR_DEFAULT);
    pci_set_long(c + ICH9_CC_GCS, ICH9_CC_GCS_DEFAULT);
    // ich9_lpc_map_irq reads the table and not the registers, so without this the slots would keep
    // their routing from before the reset.
    ich9_cc_update(lpc);
}

// Accesses of 1-4 bytes; one that would run past the block ends at its
// last byte.
uint32_t ich9_cc_span(hwaddr addr, unsigned len)
{
    // The mask wraps the address into the block and relies on the block size being a power of two.
    // A 4-byte access that starts two bytes before the end gives a span of 2.
    uint32_t off = uint32_t(addr) & (ICH9_CC_SIZE - 1);
    return std::min<uint32_t>(len, ICH9_CC_SIZE - off);
}

// Builds the value byte by byte, lowest address first, so the result does not depend on the host's
// byte order. Bytes 0x34, 0x12 read as 0x1234, and bytes cut off by the span read as zero.
uint64_t ich9_cc_read(void *opaque, hwaddr addr, unsigned len)
{
    auto *lpc = static_cast<ICH9LPCState *>(opaque);
    uint32_t off = uint32_t(addr) & (ICH9_CC_SIZE - 1);
    uint32_t n = ich9_cc_span(addr, len);
    uint64_t val = 0;
    for (uint32_t i = 0; i < n; i++) {
        val |= uint64_t{lpc->chip_config[off + i]} << (8 * i);
    }
    return val;
}

void ich9_cc_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    auto *lpc = static_cast<ICH9LPCState *>(opaque);
    uint32_t off = uint32_t(addr) & (ICH9_CC_SIZE - 1);
    uint32_t n = ich9_cc_span(addr, len);
    for (uint32_t i = 0; i < n; i++) {
        // Bytes are stored as written, with no write mask, and those past the end of the block are
        // dropped.
        lpc->chip_config[off + i] = uint8_t(val >> (8 * i));
    }
    pci_bus_fire_intx_routing_notifier(pci_get_bus(&lpc->d));
    ich9_cc_update(lpc);
}

const MemoryRegionOps rcrb_mmio_ops = {
    .read = ich9_cc_read,
    .write = ich9_cc_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// rcba_old must be the register as it was before the change, since its enable bit is the record of
// whether the window is mapped. A wrong value would remove a region that is not there or add one
// twice. When both values are enabled the window is taken down and mapped again at the new base.
void ich9_lpc_rcba_update(ICH9LPCState *lpc, uint32_t rcba_old)
{
    uint32_t rcba = pci_get_long(lpc->d.config + ICH9_LPC_RCBA);
    if (rcba_old & ICH9_LPC_RCBA_EN) {
        memory_region_del_subregion(get_system_memory(), &lpc->rcrb_mem);
    }
    if (rcba & ICH9_LPC_RCBA_EN) {
        // Priority 1 places the window above regions of priority 0 that cover the same addresses.
        memory_region_add_subregion_overlap(get_system_memory(), rcba & ICH9_LPC_RCBA_BA_MASK,
                                            &lpc->rcrb_mem, 1);
    }
}

// ---- Interrupt routing ----

ICH9LPCState *lpc_of(void *opaque)
{
    return ICH9_LPC_DEVICE(opaque);
}

// The routing registers lie in two groups of four: PIRQs 0 to 3 count from PIRQA_ROUT and 4 to 7
// from PIRQE_ROUT, so PIRQ 5 is the second byte of the second group. The whole byte is returned,
// and callers separate the IRQEN bit from the line number.
uint8_t pirq_route(ICH9LPCState *lpc, int pirq)
{
    assert(0 <= pirq && pirq < ICH9_LPC_NB_PIRQS);
    uint32_t reg = pirq < 4 ? ICH9_LPC_PIRQA_ROUT + pirq : ICH9_LPC_PIRQE_ROUT + (pirq - 4);
    return lpc->d.config[reg];
}

// Several PIRQs and the SCI may share one 8259 line. The level is therefore worked out afresh from
// all of them, so that one source going low does not drop a line that another still holds up.
void ich9_lpc_update_pic(ICH9LPCState *lpc, int gsi)
{
    assert(gsi < ICH9_LPC_PIC_NUM_PINS && "gsi < ICH9_LPC_PIC_NUM_PINS");
    PCIBus *bus = pci_get_bus(&lpc->d);
    int level = 0;
    for (int pirq = 0; pirq < ICH9_LPC_NB_PIRQS; pirq++) {
        uint8_t r = pirq_route(lpc, pirq);
        // A set IRQEN bit takes the PIRQ away from the 8259, and its line number is then ignored.
        if (!(r & ICH9_LPC_PIRQ_ROUT_IRQEN) && (r & ICH9_LPC_PIRQ_ROUT_MASK) == gsi) {
            level |= pci_bus_get_irq_level(bus, pirq);
        }
    }
    if (gsi == lpc->sci_gsi) {
        level |= int(lpc->sci_level);
    }
    irq_set_level(lpc->gsi[gsi], level);
}

// On the I/O APIC side each PIRQ has a pin of its own, found by subtracting the number of 8259
// pins, and no routing register is consulted. The SCI can share such a pin, so its level is ORed
// in.
void ich9_lpc_update_apic(ICH9LPCState *lpc, int gsi)
{
    assert(gsi >= ICH9_LPC_PIC_NUM_PINS && "gsi >= ICH9_LPC_PIC_NUM_PINS");
    int level = pci_bus_get_irq_level(pci_get_bus(&lpc->d), gsi - ICH9_LPC_PIC_NUM_PINS);
    if (gsi == lpc->sci_gsi) {
        level |= int(lpc->sci_level);
    }
    irq_set_level(lpc->gsi[gsi], level);
}

// Needed for the SCI, whose selectable lines lie on both sides of the boundary: 9 to 11 belong to
// the 8259, 20 and 21 to the I/O APIC.
void ich9_lpc_update_by_gsi(ICH9LPCState *lpc, int gsi)
{
    if (gsi < ICH9_LPC_PIC_NUM_PINS) {
        ich9_lpc_update_pic(lpc, gsi);
    } else {
        ich9_lpc_update_apic(lpc, gsi);
    }
}

// ---- SCI ----

uint8_t ich9_lpc_sci_irq(ICH9LPCState *lpc)
{
    switch (lpc->d.config[ICH9_LPC_ACPI_CTRL] & ICH9_LPC_ACPI_CTRL_SCI_IRQ_SEL_MASK) {
    case 0:
        return 9;
    case 1:
        return 10;
    case 2:
        return 11;
    case 4:
        return 20;
    case 5:
        return 21;
    default:
        // Reserved selections route the SCI nowhere.
        return ICH9_SCI_NONE;
    }
}

void ich9_set_sci(void *opaque, int irq_num, int level)
{
    assert(irq_num == 0 && "irq_num == 0");
    ICH9LPCState *lpc = lpc_of(opaque);
    // Any nonzero level becomes 1, so the comparison below sees a real change and the value can be
    // ORed into a line level.
    uint32_t l = level ? 1 : 0;
    if (l == lpc->sci_level) {
        return;
    }
    // Stored before the update, because the update functions read sci_level and not an argument.
    // It is stored even when the SCI has no route, so that ich9_lpc_pmbase_sci_update can raise
    // the line once a route is chosen.
    lpc->sci_level = l;
    if (lpc->sci_gsi != ICH9_SCI_NONE) {
        ich9_lpc_update_by_gsi(lpc, lpc->sci_gsi);
    }
}

void ich9_lpc_pmbase_sci_update(ICH9LPCState *lpc)
{
    uint32_t pm_io_base = pci_get_long(lpc->d.config + ICH9_LPC_PMBASE);
    pm_io_base &= ICH9_LPC_PMBASE_BASE_ADDRESS_MASK;
    uint8_t acpi_cntl = lpc->d.config[ICH9_LPC_ACPI_CTRL];
    // With ACPI_EN clear the base is passed as 0 whatever PMBASE holds, so both registers have to
    // be looked at together when either one changes.
    ich9_pm_iospace_update(&lpc->pm, (acpi_cntl & ICH9_LPC_ACPI_CTRL_ACPI_EN) ? pm_io_base : 0);

    uint8_t new_gsi = ich9_lpc_sci_irq(lpc);
    // ich9_set_sci acts on the current sci_gsi, so the field has to change between the two calls.
    // Going from 9 to 20 with the SCI raised lowers 9, switches, then raises 20. If either side is
    // ICH9_SCI_NONE, that call just records the level.
    if (lpc->sci_level && new_gsi != lpc->sci_gsi) {
        // Move a raised SCI: down on the old line, up on the new one.
        ich9_set_sci(lpc, 0, 0);
        lpc->sci_gsi = new_gsi;
        ich9_set_sci(lpc, 0, 1);
    }
    lpc->sci_gsi = new_gsi;
}

// ---- SMI lock ----

void ich9_lpc_pmcon_update(ICH9LPCState *lpc)
{
    uint16_t gen_pmcon_1 = pci_get_word(lpc->d.config + ICH9_LPC_GEN_PMCON_1);
    // The lock works in one direction: once the guest has set the bit, the bit leaves its own
    // write mask, and later configuration writes cannot clear it.
    if (gen_pmcon_1 & ICH9_LPC_GEN_PMCON_1_SMI_LOCK) {
        uint16_t wmask = pci_get_word(lpc->d.wmask + ICH9_LPC_GEN_PMCON_1);
        pci_set_word(lpc->d.wmask + ICH9_LPC_GEN_PMCON_1,
                     uint16_t(wmask & ~ICH9_LPC_GEN_PMCON_1_SMI_LOCK));
        // The same lock freezes the global SMI enable in the power management block, so the guest
        // can no longer change that bit there.
        lpc->pm.smi_en_wmask &= ~ICH9_PMIO_SMI_EN_GBL_SMI_EN;
    }
}

// ---- APM and SMI ----

void ich9_apm_ctrl_changed(uint32_t val, void *arg)
{
    ICH9LPCState *lpc = lpc_of(arg);

    // For values other than the two ACPI commands both flags are false. The enable and disable
    // commands are completed by this call and return below without an SMI.
    acpi_pm1_cnt_update(&lpc->pm.acpi_regs, val == ICH9_APM_ACPI_ENABLE,
                        val == ICH9_APM_ACPI_DISABLE);
    if (val == ICH9_APM_ACPI_ENABLE || val == ICH9_APM_ACPI_DISABLE) {
        return;
    }
    // The guest has to enable SMIs for APM writes first; until then a command raises nothing.
    if (!(lpc->pm.smi_en & ICH9_PMIO_SMI_EN_APMC_EN)) {
        return;
    }
    // Interrupting each CPU needs the negotiated feature. Without it the SMI goes to the CPU that
    // wrote the port.
    if (lpc->smi_negotiated_features & (uint64_t{1} << ICH9_LPC_SMI_F_BROADCAST_BIT)) {
        CPUState *cs;
        CPU_FOREACH(cs)
        {
            cpu_interrupt(cs, CPU_INTERRUPT_SMI);
        }
    } else if (current_cpu) {
        cpu_interrupt(current_cpu, CPU_INTERRUPT_SMI);
    } else {
        // A write from outside any vCPU (the monitor): the SMI goes to the
        // first one, as an SMI the chipset raises itself does.
        ich9_generate_smi();
    }
}

void smi_features_ok_callback(void *opaque)
{
    ICH9LPCState *lpc = lpc_of(opaque);
    if (lpc->smi_features_ok) {
        // Negotiated already: locked until reset.
        return;
    }
    uint64_t guest_features;
    // The request bytes are little-endian whatever the host, so they are copied out of the byte
    // array and then converted.
    memcpy(&guest_features, lpc->smi_guest_features_le, sizeof guest_features);
    guest_features = GUINT64_FROM_LE(guest_features);
    // The request is accepted whole or not at all. With host features 0x2 and a request of 0x3,
    // bit 0 is left over, so nothing is negotiated and smi_features_ok stays 0 for the guest to
    // see.
    if (guest_features & ~lpc->smi_host_features) {
        return;
    }
    lpc->smi_negotiated_features = guest_features;
    // This byte is both the answer the guest reads and the lock tested at the top. Once it is 1,
    // later changes to the request bytes have no effect on the negotiated set.
    lpc->smi_features_ok = 1;
}

// The watchdog reboots only when neither the strap nor GCS forbid it.
bool ich9_lpc_no_reboot(void *opaque)
{
    ICH9LPCState *lpc = lpc_of(opaque);
    // Either source is enough on its own. GCS is read on each call, so a guest's change to it
    // counts from the next query.
    return lpc->pin_strap_noreboot ||
           (pci_get_long(lpc->chip_config + ICH9_CC_GCS) & ICH9_CC_GCS_NO_REBOOT);
}

// ---- Reset control ----

void ich9_rst_cnt_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    ICH9LPCState *lpc = lpc_of(opaque);
    // The reset bit takes precedence: the write asks for a reset and returns, and the other bits
    // of the same write are not stored. That bit therefore never reads back as set.
    if (val & ICH9_RST_CNT_RST_CPU) {
        zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return;
    }
    lpc->rst_cnt = uint8_t(val & (ICH9_RST_CNT_SYS_RST | ICH9_RST_CNT_FULL_RST));
}

uint64_t ich9_rst_cnt_read(void *opaque, hwaddr addr, unsigned len)
{
    return lpc_of(opaque)->rst_cnt;
}

const MemoryRegionOps ich9_rst_cnt_ops = {
    .read = ich9_rst_cnt_read,
    .write = ich9_rst_cnt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// ---- Configuration space, reset, realize ----

void ich9_lpc_config_write(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(d);
    // Has to be read before the default handler stores the new bytes, because ich9_lpc_rcba_update
    // needs the earlier enable bit to know whether the window is mapped.
    uint32_t rcba_old = pci_get_long(d->config + ICH9_LPC_RCBA);

    // The default handler applies the write masks, so the helpers below take their values from the
    // configuration space and not from val.
    pci_default_write_config(d, addr, val, len);
    // The tests are independent and not an else chain, because one write may cover more than one
    // register.
    if (write_overlaps(addr, len, ICH9_LPC_PMBASE, 4) ||
        write_overlaps(addr, len, ICH9_LPC_ACPI_CTRL, 1)) {
        ich9_lpc_pmbase_sci_update(lpc);
    }
    if (write_overlaps(addr, len, ICH9_LPC_RCBA, 4)) {
        ich9_lpc_rcba_update(lpc, rcba_old);
    }
    if (write_overlaps(addr, len, ICH9_LPC_PIRQA_ROUT, 4)) {
        // Routes handed out earlier by ich9_route_intx_pin_to_irq may be out of date, so listeners
        // are told once the new bytes are in place.
        pci_bus_fire_intx_routing_notifier(pci_get_bus(d));
    }
    if (write_overlaps(addr, len, ICH9_LPC_PIRQE_ROUT, 4)) {
        pci_bus_fire_intx_routing_notifier(pci_get_bus(d));
    }
    // The range is the same 8 bytes that the realize makes writable from GEN_PMCON_1 on.
    if (write_overlaps(addr, len, ICH9_LPC_GEN_PMCON_1, 8)) {
        ich9_lpc_pmcon_update(lpc);
    }
}

void ich9_lpc_reset(Device *dev)
{
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(dev);
    PCIDevice *d = &lpc->d;
    // Saved before the register is overwritten, so that a window the guest had mapped can be taken
    // down below.
    uint32_t rcba_old = pci_get_long(d->config + ICH9_LPC_RCBA);

    for (int i = 0; i < 4; i++) {
        d->config[ICH9_LPC_PIRQA_ROUT + i] = ICH9_LPC_PIRQ_ROUT_DEFAULT;
        d->config[ICH9_LPC_PIRQE_ROUT + i] = ICH9_LPC_PIRQ_ROUT_DEFAULT;
    }
    d->config[ICH9_LPC_ACPI_CTRL] = 0;
    pci_set_long(d->config + ICH9_LPC_PMBASE, ICH9_LPC_PMBASE_DEFAULT);
    pci_set_long(d->config + ICH9_LPC_RCBA, ICH9_LPC_RCBA_DEFAULT);

    ich9_cc_reset(lpc);
    // Runs after the configuration bytes have been set, since the helper derives the port base and
    // the SCI line from them.
    ich9_lpc_pmbase_sci_update(lpc);
    ich9_lpc_rcba_update(lpc, rcba_old);

    lpc->sci_level = 0;
    lpc->rst_cnt = 0;
    memset(lpc->smi_guest_features_le, 0, sizeof lpc->smi_guest_features_le);
    // Clearing this flag lifts the lock in smi_features_ok_callback, so firmware can negotiate
    // again after each reset.
    lpc->smi_features_ok = 0;
    lpc->smi_negotiated_features = 0;
}

int ich9_lpc_post_load(void *opaque, int version_id)
{
    ICH9LPCState *lpc = lpc_of(opaque);
    // The SCI line and the port range are worked out again from the loaded configuration bytes;
    // sci_gsi itself is not among the saved fields.
    ich9_lpc_pmbase_sci_update(lpc);
    // Loaded into a freshly reset bridge: the window was not mapped.
    ich9_lpc_rcba_update(lpc, 0);
    // Applies the write-mask changes again if the loaded state has the SMI lock set.
    ich9_lpc_pmcon_update(lpc);
    return 0;
}

void ich9_lpc_machine_ready(Notifier *n, void *opaque)
{
    // The notifier is embedded in the bridge's state, so the bridge is found from its address.
    // This runs after the machine is built, when devices created later than the bridge have
    // claimed their ports.
    ICH9LPCState *lpc = container_of(n, ICH9LPCState, machine_ready);
    MemoryRegion *io = pci_address_space_io(&lpc->d);
    uint8_t *decode = &lpc->d.config[ICH9_LPC_DECODE];
    *decode = 0;
    // Each bit reports that something answers at the port. With devices at 0x3f8 and 0x378 alone,
    // the register ends up as 0x05.
    constexpr struct {
        hwaddr port;
        uint8_t bit;
    } decodes[] = {{0x3f8, 0x01}, {0x2f8, 0x02}, {0x378, 0x04}, {0x3f2, 0x08}};
    for (const auto &e : decodes) {
        if (memory_region_present(io, e.port)) {
            *decode |= e.bit;
        }
    }
}

void ich9_lpc_realize(PCIDevice *d, Error **errp)
{
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(d);

    // Comes first so that a failure returns with errp set before any region or notifier has been
    // registered.
    ISABus *isa_bus = isa_bus_new(DEVICE(d), get_system_memory(), get_system_io(), errp);
    if (!isa_bus) {
        return;
    }

    // The write masks name the bits the guest may change; pci_default_write_config leaves the
    // others as they are.
    pci_set_long(d->wmask + ICH9_LPC_PMBASE, ICH9_LPC_PMBASE_BASE_ADDRESS_MASK);
    d->wmask[ICH9_LPC_ACPI_CTRL] = ICH9_LPC_ACPI_CTRL_ACPI_EN | ICH9_LPC_ACPI_CTRL_SCI_IRQ_SEL_MASK;
    for (int i = 0; i < 4; i++) {
        d->wmask[ICH9_LPC_PIRQA_ROUT + i] = 0xff;
        d->wmask[ICH9_LPC_PIRQE_ROUT + i] = 0xff;
    }
    d->wmask[ICH9_LPC_DECODE] = 0xff;
    for (int i = 0; i < 8; i++) {
        d->wmask[ICH9_LPC_GEN_PMCON_1 + i] = 0xff;
    }
    pci_set_long(d->wmask + ICH9_LPC_RCBA, 0xffffffff);

    memory_region_init_io(&lpc->rcrb_mem, OBJECT(d), &rcrb_mmio_ops, lpc, "lpc-rcrb-mmio",
                          ICH9_CC_SIZE);
    lpc->isa_bus = isa_bus;
    ich9_cc_init(lpc);
    // Hands APM control writes to ich9_apm_ctrl_changed, with the bridge as its argument.
    apm_init(d, &lpc->apm, ich9_apm_ctrl_changed, lpc);

    lpc->machine_ready.notify = ich9_lpc_machine_ready;
    // The list now points into the device's state, so ich9_lpc_exit has to take the notifier out
    // again.
    zyva_add_machine_init_done_notifier(&lpc->machine_ready);

    memory_region_init_io(&lpc->rst_cnt_mem, OBJECT(d), &ich9_rst_cnt_ops, lpc, "lpc-reset-control",
                          1);
    // Priority 1 lets this single port win over a region of priority 0 that also covers it.
    memory_region_add_subregion_overlap(pci_address_space_io(d), ICH9_RST_CNT_IOPORT,
                                        &lpc->rst_cnt_mem, 1);

    zdev_init_gpio_out_named(DEVICE(d), lpc->gsi, "gsi", ICH9_LPC_IOAPIC_NUM_PINS);
    // The ISA bus gets the same array as the named outputs, so ISA IRQ n and GSI n are one line.
    // The outputs are set up first for that reason.
    isa_bus_irqs(isa_bus, lpc->gsi);
}

void ich9_lpc_exit(PCIDevice *d)
{
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(d);
    notifier_remove(&lpc->machine_ready);
}

// A value of 0 is what a reset leaves, so the subsection is left out then and the destination
// keeps its own 0.
bool ich9_rst_cnt_needed(void *opaque)
{
    return lpc_of(opaque)->rst_cnt != 0;
}

bool ich9_smi_feat_needed(void *opaque)
{
    ICH9LPCState *lpc = lpc_of(opaque);
    static const uint8_t zero[8] = {};
    // The two tests cover different states. Request bytes may be written before the negotiation is
    // finished, and a guest may also have finished with an empty request, which leaves the bytes
    // zero but the flag set.
    return memcmp(lpc->smi_guest_features_le, zero, sizeof zero) != 0 || lpc->smi_features_ok;
}

const VMStateField vmstate_ich9_rst_cnt_fields[] = {
    VMSTATE_UINT8(rst_cnt, ICH9LPCState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ich9_rst_cnt = {
    .name = "ICH9LPC/rst_cnt",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ich9_rst_cnt_needed,
    .fields = vmstate_ich9_rst_cnt_fields,
};

// The negotiated set travels apart from the request bytes, as the guest may have changed those
// after the lock.
const VMStateField vmstate_ich9_smi_feat_fields[] = {
    VMSTATE_UINT8_ARRAY(smi_guest_features_le, ICH9LPCState, 8),
    VMSTATE_UINT8(smi_features_ok, ICH9LPCState),
    VMSTATE_UINT64(smi_negotiated_features, ICH9LPCState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ich9_smi_feat = {
    .name = "ICH9LPC/smi_feat",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ich9_smi_feat_needed,
    .fields = vmstate_ich9_smi_feat_fields,
};

const VMStateField vmstate_ich9_lpc_fields[] = {
    VMSTATE_PCI_DEVICE(d, ICH9LPCState),
    VMSTATE_STRUCT(apm, ICH9LPCState, 0, vmstate_apm, APMState),
    VMSTATE_STRUCT(pm, ICH9LPCState, 0, vmstate_ich9_pm, ICH9LPCPMRegs),
    VMSTATE_UINT8_ARRAY(chip_config, ICH9LPCState, ICH9_CC_SIZE),
    VMSTATE_UINT32(sci_level, ICH9LPCState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const vmstate_ich9_lpc_subsections[] = {
    &vmstate_ich9_rst_cnt,
    &vmstate_ich9_smi_feat,
    nullptr,
};

const VMStateDescription vmstate_ich9_lpc = {
    .name = "ICH9LPC",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ich9_lpc_post_load,
    .fields = vmstate_ich9_lpc_fields,
    .subsections = vmstate_ich9_lpc_subsections,
};

// Reports the line in use, or ICH9_SCI_NONE while the SCI has no route. The copy widens the stored
// field to the 32 bits that the visitor expects.
void ich9_lpc_get_sci_int(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t value = ICH9_LPC_DEVICE(obj)->sci_gsi;
    visit_type_uint32(v, name, &value, errp);
}

void ich9_lpc_get_cmd(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // The command value is carried in the pointer itself, so opaque must not be dereferenced. One
    // getter can thus serve both command properties.
    uint8_t value = uint8_t(reinterpret_cast<uintptr_t>(opaque));
    visit_type_uint8(v, name, &value, errp);
}

void ich9_lpc_initfn(Object *obj)
{
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(obj);
    // Zero would be a valid line number, so the field is set to "no route" before an SCI can
    // arrive.
    lpc->sci_gsi = ICH9_SCI_NONE;
    object_property_add(obj, "sci_int", "uint32", ich9_lpc_get_sci_int, nullptr, nullptr, nullptr,
                        &error_abort);
    object_property_add(obj, "acpi_enable_cmd", "uint8", ich9_lpc_get_cmd, nullptr, nullptr,
                        reinterpret_cast<void *>(uintptr_t{ICH9_APM_ACPI_ENABLE}), &error_abort);
    object_property_add(obj, "acpi_disable_cmd", "uint8", ich9_lpc_get_cmd, nullptr, nullptr,
                        reinterpret_cast<void *>(uintptr_t{ICH9_APM_ACPI_DISABLE}), &error_abort);
    ich9_pm_add_properties(obj, &lpc->pm, &error_abort);
}

// Both properties default to true: the watchdog does not reboot and SMI broadcast is on offer
// unless the board or user says otherwise.
const DeviceProperty ich9_lpc_properties[] = {
    DEFINE_PROP_BOOL("noreboot", ICH9LPCState, pin_strap_noreboot, true),
    DEFINE_PROP_BIT64("x-smi-broadcast", ICH9LPCState, smi_host_features,
                      ICH9_LPC_SMI_F_BROADCAST_BIT, true),
    DEFINE_PROP_END_OF_LIST(),
};

// Passes an ACPI event to ich9_send_gpe, after turning the interface pointer back into the bridge.
void ich9_lpc_send_event(AcpiDeviceIf *adev, AcpiEventStatusBits ev)
{
    ich9_send_gpe(ICH9_LPC_DEVICE(adev), ev);
}

void ich9_lpc_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);

    dc->categories |= 1ul << DEVICE_CATEGORY_BRIDGE;
    dc->reset = ich9_lpc_reset;
    k->realize = ich9_lpc_realize;
    k->exit = ich9_lpc_exit;
    dc->vmsd = &vmstate_ich9_lpc;
    device_class_set_props(dc, ich9_lpc_properties);
    k->config_write = ich9_lpc_config_write;
    dc->desc = "ICH9 LPC bridge";
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_INTEL_ICH9_8;
    k->revision = ICH9_A2_LPC_REVISION;
    k->class_id = PCI_CLASS_BRIDGE_ISA;
    // Wired into the board; never created by the user.
    dc->user_creatable = false;
    // Hotplug requests sent to the bridge are passed straight to the power management code.
    hc->plug = ich9_pm_device_plug_cb;
    hc->unplug_request = ich9_pm_device_unplug_request_cb;
    hc->unplug = ich9_pm_device_unplug_cb;
    AcpiDeviceIfClass *adevc = ACPI_DEVICE_IF_CLASS(klass);
    adevc->ospm_status = ich9_pm_ospm_status;
    adevc->send_event = ich9_lpc_send_event;
    adevc->madt_cpu = pc_acpi_madt_cpu_entry;
}

const InterfaceRegistration ich9_lpc_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {TYPE_ACPI_DEVICE_IF},
    {INTERFACE_CONVENTIONAL_PCI_DEVICE},
    {},
};

const TypeRegistration ich9_lpc_info = {
    .name = TYPE_ICH9_LPC_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(ICH9LPCState),
    .instance_init = ich9_lpc_initfn,
    .class_init = ich9_lpc_class_init,
    .interfaces = ich9_lpc_interfaces,
};

void ich9_lpc_register()
{
    type_register_static(&ich9_lpc_info);
}

} // namespace

type_init(ich9_lpc_register)

    int ich9_lpc_map_irq(PCIDevice *pci_dev, int intx)
{
    PCIBus *bus = pci_get_bus(pci_dev);
    // The bridge is looked up on the bus of the device that asks, at its fixed slot and function,
    // and its type is checked before the cast.
    PCIDevice *lpc_pdev = pci_find_device(bus, 0, PCI_DEVFN(ICH9_LPC_DEV, ICH9_LPC_FUNC));
    if (!lpc_pdev || !object_dynamic_cast(OBJECT(lpc_pdev), TYPE_ICH9_LPC_DEVICE)) {
        // The board always has one; without it every pin is PIRQA.
        return 0;
    }
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(lpc_pdev);
    // A pin outside the table is answered with PIRQ 0, so the index below stays within its row.
    if (intx < 0 || intx >= ICH9_PCI_PINS) {
        return 0;
    }
    // With the rotation from ich9_cc_init, pin 0 of a device in slot 2 gives PIRQ 6.
    return lpc->slot_pirq[PCI_SLOT(pci_dev->devfn)][intx];
}

void ich9_lpc_set_irq(void *opaque, int pirq, int level)
{
    assert(0 <= pirq && "0 <= pirq");
    assert(pirq < ICH9_LPC_NB_PIRQS && "pirq < ICH9_LPC_NB_PIRQS");
    ICH9LPCState *lpc = lpc_of(opaque);
    // Levels come from the bus; the argument is its news only.
    ich9_lpc_update_apic(lpc, ICH9_LPC_PIC_NUM_PINS + pirq);
    // The PIRQ's I/O APIC pin is fixed, but its 8259 line depends on the routing byte. The call is
    // made even when IRQEN is set, because ich9_lpc_update_pic leaves such a PIRQ out of the level
    // by itself.
    ich9_lpc_update_pic(lpc, pirq_route(lpc, pirq) & ICH9_LPC_PIRQ_ROUT_MASK);
}

PCIINTxRoute ich9_route_intx_pin_to_irq(void *opaque, int pirq_pin)
{
    assert(0 <= pirq_pin && "0 <= pirq_pin");
    assert(pirq_pin < ICH9_LPC_NB_PIRQS && "pirq_pin < ICH9_LPC_NB_PIRQS");
    ICH9LPCState *lpc = lpc_of(opaque);
    uint8_t r = pirq_route(lpc, pirq_pin);
    PCIINTxRoute route;
    route.mode = PCI_INTX_ENABLED;
    // IRQEN set means the I/O APIC pin, which for PIRQ 5 is five past the last 8259 line.
    // Otherwise the low bits of the byte name the 8259 line.
    if (r & ICH9_LPC_PIRQ_ROUT_IRQEN) {
        route.irq = ICH9_LPC_PIC_NUM_PINS + pirq_pin;
    } else {
        route.irq = r & ICH9_LPC_PIRQ_ROUT_MASK;
    }
    return route;
}

void ich9_lpc_pm_init(PCIDevice *lpc_pci, bool smm_enabled)
{
    ICH9LPCState *lpc = ICH9_LPC_DEVICE(lpc_pci);
    // Allocated with number 0, the value that ich9_set_sci asserts on. Power management code
    // raises the SCI through this line.
    IrqLine *sci_irq = zyva_allocate_irq(ich9_set_sci, lpc, 0);
    ich9_pm_init(lpc_pci, &lpc->pm, smm_enabled, sci_irq);
    // The watchdog asks through this callback, so it sees the strap and the GCS register as they
    // are at that moment.
    lpc->pm.tco_regs.no_reboot = ich9_lpc_no_reboot;
    lpc->pm.tco_regs.opaque = lpc;

    // With no host features to offer, or no fw_cfg device, the three files do not exist and
    // firmware has nothing to negotiate.
    if (lpc->smi_host_features) {
        if (FWCfgState *fw_cfg = fw_cfg_find()) {
            uint64_t le = GUINT64_TO_LE(lpc->smi_host_features);
            // The little-endian copy is kept in the device's state because fw_cfg is given its
            // address and not a temporary.
            memcpy(lpc->smi_host_features_le, &le, sizeof le);
            fw_cfg_add_file_callback(fw_cfg, "etc/smi/supported-features", nullptr, nullptr,
                                     nullptr, lpc->smi_host_features_le,
                                     sizeof lpc->smi_host_features_le, true);
            // This is the one writable file of the three. Writing it changes nothing by itself;
            // the request is judged when firmware selects "features-ok".
            fw_cfg_add_file_callback(fw_cfg, "etc/smi/requested-features", nullptr, nullptr,
                                     nullptr, lpc->smi_guest_features_le,
                                     sizeof lpc->smi_guest_features_le, false);
            // The callback runs as the file is selected, before the byte is read, so the guest
            // reads the result of its own request.
            fw_cfg_add_file_callback(fw_cfg, "etc/smi/features-ok", smi_features_ok_callback,
                                     nullptr, lpc, &lpc->smi_features_ok,
                                     sizeof lpc->smi_features_ok, true);
        }
    }
    // Comes last because the reset updates the power management port range, which ich9_pm_init
    // must have set up first.
    ich9_lpc_reset(DEVICE(lpc));
}

void ich9_generate_smi()
{
    // Before any CPU exists the pointer is null and the SMI is dropped.
    if (CPUState *cs = first_cpu.load(std::memory_order_acquire)) {
        cpu_interrupt(cs, CPU_INTERRUPT_SMI);
    }
}

Object *ich9_lpc_find()
{
    bool ambig = false;
    Object *o = object_resolve_path_type("", TYPE_ICH9_LPC_DEVICE, &ambig);
    // Null means either no bridge or more than one, so callers cannot tell the two cases apart.
    return ambig ? nullptr : o;
}

void ich9_send_gpe(ICH9LPCState *lpc, uint8_t event_bits)
{
    // The event uses the SCI line given to ich9_pm_init, so it reaches the guest by way of
    // ich9_set_sci.
    acpi_send_gpe_event(&lpc->pm.acpi_regs, lpc->pm.irq, event_bits);
}
