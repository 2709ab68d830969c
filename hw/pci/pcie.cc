// The PCI Express capability, the hot-plug slot of a port and the
// extended-capability list.  Register layouts are those of the PCI Express
// standard; the capability always sits in the conventional space.

#include "util/osdep.h"

#include "hw/pci/pcie.h"

#include <cassert>

#include "hw/hotplug.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "util/error.h"
#include "util/error-report.h"

namespace {

uint8_t *exp_regs(PCIDevice *dev)
{
    assert(dev->exp.exp_cap);
    return dev->config + dev->exp.exp_cap;
}

void set_word_bits(uint8_t *p, uint16_t bits)
{
    pci_set_word(p, pci_get_word(p) | bits);
}
void clear_word_bits(uint8_t *p, uint16_t bits)
{
    pci_set_word(p, pci_get_word(p) & ~bits);
}
void set_long_bits(uint8_t *p, uint32_t bits)
{
    pci_set_long(p, pci_get_long(p) | bits);
}

void pcie_cap_fill(PCIDevice *dev, uint8_t port, uint8_t type, uint8_t version)
{
    uint8_t *exp_cap = exp_regs(dev);
    pci_set_word(exp_cap + PCI_EXP_FLAGS,
                 static_cast<uint16_t>(((type << PCI_EXP_FLAGS_TYPE_SHIFT) & PCI_EXP_FLAGS_TYPE) |
                                       version));
    pci_set_long(exp_cap + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER);
    pci_set_long(exp_cap + PCI_EXP_LNKCAP,
                 (uint32_t{port} << PCI_EXP_LNKCAP_PN_SHIFT) | PCI_EXP_LNKCAP_DEFAULT);
    uint16_t lnksta = PCI_EXP_LNKSTA_DEFAULT;
    if (dev->cap_present & ZYVA_PCIE_LNKSTA_DLLLA) {
        lnksta |= PCI_EXP_LNKSTA_DLLLA;
    }
    pci_set_word(exp_cap + PCI_EXP_LNKSTA, lnksta);
    // The link state is the running machine's, never the saved one's.
    pci_set_word(dev->cmask + dev->exp.exp_cap + PCI_EXP_LNKSTA, 0);
}

bool express_root_bus(PCIDevice *dev)
{
    PCIBus *bus = pci_get_bus(dev);
    return pci_bus_is_express(bus) && pci_bus_is_root(bus);
}

// ---- Hot-plug events ----

bool slot_condition(PCIDevice *dev)
{
    uint8_t *exp_cap = exp_regs(dev);
    uint16_t sltctl = pci_get_word(exp_cap + PCI_EXP_SLTCTL);
    uint16_t sltsta = pci_get_word(exp_cap + PCI_EXP_SLTSTA);
    return (sltctl & PCI_EXP_SLTCTL_HPIE) && (sltctl & sltsta & PCI_EXP_HP_EV_SUPPORTED);
}

void hotplug_notify(PCIDevice *dev)
{
    bool prev = dev->exp.hotplug_notified;
    dev->exp.hotplug_notified = slot_condition(dev);
    if (prev == dev->exp.hotplug_notified) {
        return;
    }
    // With message interrupts a change while they are masked stays pending
    // there and is delivered on unmask.
    if (msix_enabled(dev)) {
        msix_notify(dev, pcie_cap_irq_vector(dev));
    } else if (msi_enabled(dev)) {
        msi_notify(dev, pcie_cap_irq_vector(dev));
    } else {
        pci_set_irq(dev, dev->exp.hotplug_notified);
    }
}

// Sets the event bits; only a first event interrupts.
void hotplug_event(PCIDevice *dev, uint16_t event)
{
    uint8_t *sltsta = exp_regs(dev) + PCI_EXP_SLTSTA;
    uint16_t old = pci_get_word(sltsta);
    pci_set_word(sltsta, old | event);
    if (old & event) {
        return;
    }
    hotplug_notify(dev);
}

bool ranges_overlap(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen)
{
    return a < b + blen && b < a + alen;
}

// The 16-bit register at reg_addr as the guest wrote it: the written bytes
// where the access covered it, the stored ones elsewhere.
uint16_t written_word(const uint8_t *stored, uint32_t reg_addr, uint32_t addr, uint32_t val,
                      int len)
{
    uint16_t word = pci_get_word(stored);
    for (uint32_t i = 0; i < 2; i++) {
        uint32_t a = reg_addr + i;
        if (a >= addr && a < addr + static_cast<uint32_t>(len)) {
            uint16_t byte = static_cast<uint16_t>((val >> ((a - addr) * 8)) & 0xff);
            word = static_cast<uint16_t>((word & ~(0xff << (8 * i))) | (byte << (8 * i)));
        }
    }
    return word;
}

void slot_check_locked(PCIDevice *port, Error **errp)
{
    if (pci_get_word(exp_regs(port) + PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_EIS) {
        error_set_errno(errp, EBUSY, "slot is electromechanically locked");
    }
}

} // namespace

// ---- The capability ----

int pcie_cap_add_v2(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port, Error **errp)
{
    assert(pci_is_express(dev));
    int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER2_SIZEOF, errp);
    if (pos < 0) {
        return pos;
    }
    dev->exp.exp_cap = static_cast<uint8_t>(pos);
    uint8_t *exp_cap = dev->config + pos;
    pcie_cap_fill(dev, port, type, PCI_EXP_FLAGS_VER2);
    pci_set_long(exp_cap + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_EFF | PCI_EXP_DEVCAP2_EETLPP);
    pci_set_word(dev->wmask + pos + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_EETLPPB);
    if (dev->cap_present & ZYVA_PCIE_EXTCAP_INIT) {
        // An empty extended list that the guest cannot fill.
        pci_set_long(dev->wmask + PCI_CONFIG_SPACE_SIZE, 0);
    }
    return pos;
}

int pcie_cap_add_v1(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port)
{
    assert(pci_is_express(dev));
    Error *local_err = nullptr;
    int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER1_SIZEOF, &local_err);
    if (pos < 0) {
        error_report_err(local_err);
        return pos;
    }
    dev->exp.exp_cap = static_cast<uint8_t>(pos);
    pcie_cap_fill(dev, port, type, PCI_EXP_FLAGS_VER1);
    return pos;
}

int pcie_endpoint_cap_init(PCIDevice *dev, uint8_t offset)
{
    uint8_t type = express_root_bus(dev) ? PCI_EXP_TYPE_RC_END : PCI_EXP_TYPE_ENDPOINT;
    Error *local_err = nullptr;
    int ret = pcie_cap_add_v2(dev, offset, type, 0, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
    }
    return ret;
}

int pcie_endpoint_cap_init_v1(PCIDevice *dev, uint8_t offset)
{
    uint8_t type = express_root_bus(dev) ? PCI_EXP_TYPE_RC_END : PCI_EXP_TYPE_ENDPOINT;
    return pcie_cap_add_v1(dev, offset, type, 0);
}

void pcie_cap_remove_v2(PCIDevice *dev)
{
    pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER2_SIZEOF);
    dev->exp.exp_cap = 0;
}

void pcie_cap_remove_v1(PCIDevice *dev)
{
    pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER1_SIZEOF);
    dev->exp.exp_cap = 0;
}

uint8_t pcie_cap_port_type(PCIDevice *dev)
{
    uint32_t pos = dev->exp.exp_cap;
    assert(pos > 0);
    return static_cast<uint8_t>((pci_get_word(dev->config + pos + PCI_EXP_FLAGS) &
                                 PCI_EXP_FLAGS_TYPE) >> PCI_EXP_FLAGS_TYPE_SHIFT);
}

void pcie_cap_set_irq_vector(PCIDevice *dev, uint8_t vector)
{
    assert(vector < 32);
    uint8_t *flags = exp_regs(dev) + PCI_EXP_FLAGS;
    pci_set_word(flags, static_cast<uint16_t>((pci_get_word(flags) & ~PCI_EXP_FLAGS_IRQ) |
                                              (vector << PCI_EXP_FLAGS_IRQ_SHIFT)));
}

uint8_t pcie_cap_irq_vector(PCIDevice *dev)
{
    return static_cast<uint8_t>((pci_get_word(exp_regs(dev) + PCI_EXP_FLAGS) &
                                 PCI_EXP_FLAGS_IRQ) >> PCI_EXP_FLAGS_IRQ_SHIFT);
}

void pcie_cap_deverr_init(PCIDevice *dev)
{
    uint32_t pos = dev->exp.exp_cap;
    constexpr uint16_t enables =
        PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE | PCI_EXP_DEVCTL_URRE;
    constexpr uint16_t detected =
        PCI_EXP_DEVSTA_CED | PCI_EXP_DEVSTA_NFED | PCI_EXP_DEVSTA_FED | PCI_EXP_DEVSTA_URD;
    set_long_bits(dev->config + pos + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER);
    set_word_bits(dev->wmask + pos + PCI_EXP_DEVCTL, enables);
    set_word_bits(dev->w1cmask + pos + PCI_EXP_DEVSTA, detected);
}

void pcie_cap_deverr_reset(PCIDevice *dev)
{
    clear_word_bits(exp_regs(dev) + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE |
                                                        PCI_EXP_DEVCTL_FERE | PCI_EXP_DEVCTL_URRE);
}

void pcie_cap_lnkctl_init(PCIDevice *dev)
{
    set_word_bits(dev->wmask + dev->exp.exp_cap + PCI_EXP_LNKCTL,
                  PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_lnkctl_reset(PCIDevice *dev)
{
    clear_word_bits(exp_regs(dev) + PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_root_ctl_init(PCIDevice *dev)
{
    pci_set_word(dev->wmask + dev->exp.exp_cap + PCI_EXP_RTCTL,
                 PCI_EXP_RTCTL_SECEE | PCI_EXP_RTCTL_SENFEE | PCI_EXP_RTCTL_SEFEE);
}

void pcie_cap_root_ctl_reset(PCIDevice *dev)
{
    pci_set_word(exp_regs(dev) + PCI_EXP_RTCTL, 0);
}

void pcie_cap_flr_init(PCIDevice *dev)
{
    set_long_bits(exp_regs(dev) + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR);
    set_word_bits(dev->wmask + dev->exp.exp_cap + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
}

void pcie_cap_flr_write_config(PCIDevice *dev, uint32_t, uint32_t, int)
{
    uint8_t *devctl = exp_regs(dev) + PCI_EXP_DEVCTL;
    if (pci_get_word(devctl) & PCI_EXP_DEVCTL_BCR_FLR) {
        // The request bit reads back clear once the reset is done.
        pci_device_reset(dev);
        clear_word_bits(devctl, PCI_EXP_DEVCTL_BCR_FLR);
    }
}

void pcie_cap_ari_forwarding_init(PCIDevice *dev)
{
    set_long_bits(exp_regs(dev) + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_ARI);
    set_word_bits(dev->wmask + dev->exp.exp_cap + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
}

void pcie_cap_ari_forwarding_reset(PCIDevice *dev)
{
    clear_word_bits(exp_regs(dev) + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
}

bool pcie_cap_ari_forwarding_enabled(PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return false;
    }
    return pci_get_word(exp_regs(dev) + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI;
}

// ---- Slots ----

void pcie_cap_slot_init(PCIDevice *dev, uint16_t slot)
{
    uint32_t pos = dev->exp.exp_cap;
    uint8_t *exp_cap = exp_regs(dev);
    set_word_bits(exp_cap + PCI_EXP_FLAGS, PCI_EXP_FLAGS_SLOT);

    uint32_t sltcap = pci_get_long(exp_cap + PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_PSN;
    sltcap |= (uint32_t{slot} << PCI_EXP_SLTCAP_PSN_SHIFT) | PCI_EXP_SLTCAP_EIP |
              PCI_EXP_SLTCAP_HPS | PCI_EXP_SLTCAP_HPC | PCI_EXP_SLTCAP_PIP | PCI_EXP_SLTCAP_AIP |
              PCI_EXP_SLTCAP_ABP;
    pci_set_long(exp_cap + PCI_EXP_SLTCAP, sltcap);

    if (dev->cap_present & ZYVA_PCIE_SLTCAP_PCP) {
        set_long_bits(exp_cap + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_PCP);
        clear_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
        set_word_bits(dev->wmask + pos + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
    }

    clear_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC);
    set_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PIC_OFF | PCI_EXP_SLTCTL_AIC_OFF);
    set_word_bits(dev->wmask + pos + PCI_EXP_SLTCTL,
                  PCI_EXP_SLTCTL_WRITABLE | PCI_EXP_SLTCTL_EIC);
    set_word_bits(dev->w1cmask + pos + PCI_EXP_SLTSTA, PCI_EXP_HP_EV_SUPPORTED);

    dev->exp.hotplug_notified = false;
    zbus_set_hotplug_handler(&pci_bridge_get_sec_bus(PCI_BRIDGE(dev))->zbus, OBJECT(dev),
                             &error_abort);
}

void pcie_cap_slot_reset(PCIDevice *dev)
{
    uint8_t *exp_cap = exp_regs(dev);
    [[maybe_unused]] uint8_t port_type = pcie_cap_port_type(dev);
    assert(port_type == PCI_EXP_TYPE_DOWNSTREAM || port_type == PCI_EXP_TYPE_ROOT_PORT);

    clear_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_RESET_CLEAR);
    set_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_AIC_OFF);
    if (dev->cap_present & ZYVA_PCIE_SLTCAP_PCP) {
        PCIBus *sec_bus = pci_bridge_get_sec_bus(PCI_BRIDGE(dev));
        clear_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_PCC);
        if (sec_bus->devices[0]) {
            set_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PIC_ON);
        } else {
            set_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PIC_OFF | PCI_EXP_SLTCTL_PCC);
        }
    }
    clear_word_bits(exp_cap + PCI_EXP_SLTSTA,
                    PCI_EXP_SLTSTA_EIS | PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_PDC |
                        PCI_EXP_SLTSTA_ABP);
    dev->exp.hotplug_notified = slot_condition(dev);
}

void pcie_cap_slot_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    uint32_t pos = dev->exp.exp_cap;
    uint8_t *exp_cap = exp_regs(dev);
    uint16_t sltsta = pci_get_word(exp_cap + PCI_EXP_SLTSTA);

    if (ranges_overlap(addr, len, pos + PCI_EXP_SLTSTA, 2)) {
        dev->exp.hotplug_notified = slot_condition(dev);
        if (!msix_enabled(dev) && !msi_enabled(dev) && !dev->exp.hotplug_notified) {
            pci_irq_deassert(dev);
        }
    }
    if (!ranges_overlap(addr, len, pos + PCI_EXP_SLTCTL, 2)) {
        return;
    }
    uint16_t sltctl = written_word(exp_cap + PCI_EXP_SLTCTL, pos + PCI_EXP_SLTCTL, addr, val, len);
    if (sltctl & PCI_EXP_SLTCTL_EIC) {
        // The interlock control is a push: it toggles the interlock and
        // always reads back as 0.
        clear_word_bits(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_EIC);
        sltsta ^= PCI_EXP_SLTSTA_EIS;
        pci_set_word(exp_cap + PCI_EXP_SLTSTA, sltsta);
    }
    // Power off with the power indicator off: the guest ejects the device.
    if ((sltsta & PCI_EXP_SLTSTA_PDS) && (sltctl & PCI_EXP_SLTCTL_PCC) &&
        (sltctl & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PIC_OFF) {
        PCIBus *sec_bus = pci_bridge_get_sec_bus(PCI_BRIDGE(dev));
        for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
            if (PCIDevice *child = sec_bus->devices[devfn]) {
                object_unparent(OBJECT(child));
            }
        }
        clear_word_bits(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
        set_word_bits(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC);
    }
    hotplug_notify(dev);
    // Every command completes at once.
    hotplug_event(dev, PCI_EXP_SLTSTA_CC);
}

void pcie_cap_slot_hotplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    uint8_t *exp_cap = exp_regs(port);
    slot_check_locked(port, errp);

    // A device of the machine as built is simply present.
    if (!dev->hotplugged) {
        set_word_bits(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
        return;
    }
    // A multi-function device is announced when its function 0 is there.
    if (pci_get_function_0(PCI_DEVICE(dev))) {
        set_word_bits(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
        hotplug_event(port, PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP);
    }
}

void pcie_cap_slot_hot_unplug_request_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    PCIDevice *pci_dev = PCI_DEVICE(dev);
    slot_check_locked(port, errp);

    // A multi-function add that never got its function 0 goes at once.
    if (PCI_FUNC(pci_dev->devfn) && !pci_get_bus(pci_dev)->devices[0]) {
        object_unparent(OBJECT(dev));
        return;
    }
    pcie_cap_slot_push_button(port);
}

void pcie_cap_slot_push_button(PCIDevice *dev)
{
    hotplug_event(dev, PCI_EXP_SLTSTA_ABP);
}

// ---- Extended capabilities ----

uint16_t pcie_ext_cap_find_with_prev(PCIDevice *dev, uint16_t cap_id, uint16_t *prev_p)
{
    uint16_t prev = 0;
    uint16_t next = PCI_CONFIG_SPACE_SIZE;
    uint32_t header = pci_get_long(dev->config + next);
    if (!header) {
        if (prev_p) {
            *prev_p = 0;
        }
        return 0;
    }
    for (;;) {
        assert(next >= PCI_CONFIG_SPACE_SIZE);
        assert(next <= PCIE_CONFIG_SPACE_SIZE - 8);
        header = pci_get_long(dev->config + next);
        if (PCI_EXT_CAP_ID(header) == cap_id) {
            break;
        }
        prev = next;
        next = static_cast<uint16_t>(PCI_EXT_CAP_NEXT(header));
        if (!next) {
            break;
        }
    }
    if (prev_p) {
        *prev_p = prev;
    }
    return next;
}

uint16_t pcie_ext_cap_find(PCIDevice *dev, uint16_t cap_id)
{
    return pcie_ext_cap_find_with_prev(dev, cap_id, nullptr);
}

void pcie_ext_cap_set_next(PCIDevice *dev, uint16_t pos, uint16_t next)
{
    assert(!(next & (PCI_EXT_CAP_ALIGN - 1)));
    uint32_t header = pci_get_long(dev->config + pos);
    pci_set_long(dev->config + pos, (header & 0xfffff) | (uint32_t{next} << 20));
}

void pcie_ext_cap_add(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                      uint16_t size)
{
    assert(pci_is_express(dev));
    assert(offset >= PCI_CONFIG_SPACE_SIZE);
    assert(size >= 8);
    assert(uint32_t{offset} + size <= PCIE_CONFIG_SPACE_SIZE);
    assert(offset < offset + size);

    if (offset != PCI_CONFIG_SPACE_SIZE) {
        uint16_t prev;
        // No capability has ID 0xffff: this finds the last entry.
        pcie_ext_cap_find_with_prev(dev, 0xffff, &prev);
        assert(prev >= PCI_CONFIG_SPACE_SIZE);
        pcie_ext_cap_set_next(dev, prev, offset);
    }
    pci_set_long(dev->config + offset, PCI_EXT_CAP(cap_id, cap_ver, 0));
    memset(dev->wmask + offset, 0, size);
    memset(dev->w1cmask + offset, 0, size);
    memset(dev->cmask + offset, 0xff, size);
}

void pcie_serial_number_init(PCIDevice *dev, uint16_t offset, uint64_t ser_num)
{
    pcie_ext_cap_add(dev, PCI_EXT_CAP_ID_DSN, 1, offset, PCI_EXT_CAP_DSN_SIZEOF);
    pci_set_quad(dev->config + offset + 4, ser_num);
}

void pcie_ari_init(PCIDevice *dev, uint16_t offset, uint16_t nextfn)
{
    pcie_ext_cap_add(dev, PCI_EXT_CAP_ID_ARI, 1, offset, PCI_EXT_CAP_ARI_SIZEOF);
    pci_set_long(dev->config + offset + PCI_ARI_CAP, uint32_t(nextfn & 0xff) << 8);
}

void pcie_ats_init(PCIDevice *dev, uint16_t offset)
{
    pcie_ext_cap_add(dev, PCI_EXT_CAP_ID_ATS, 1, offset, PCI_EXT_CAP_ATS_SIZEOF);
    dev->exp.ats_cap_offset = offset;
    pci_set_word(dev->config + offset + PCI_ATS_CAP, 0);
    pci_set_word(dev->config + offset + PCI_ATS_CTRL, 0);
    pci_set_word(dev->wmask + offset + PCI_ATS_CTRL, PCI_ATS_CTRL_WRITABLE);
}
