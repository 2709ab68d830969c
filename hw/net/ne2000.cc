// The NE2000 core and its PCI card "ne2k_pci".
//
// The 32-port window: registers 0x00-0x0F in four pages (CR bits 6-7), the
// remote DMA data port at 0x10 and the reset port at 0x1F.  The buffer
// memory is reached only through remote DMA; frames are sent from the
// transmit page within the CR write that asks for it, and received into
// the ring of 256-byte pages between PSTART and PSTOP, each behind a
// 4-byte header (status, next page, length).
#include "util/osdep.h"

#include "hw/net/ne2000.h"

#include <algorithm>
#include <cstring>

#include "hw/pci/pci.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/bootdevice.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Registers of every page.
constexpr unsigned EN0_CR = 0x00;

// Page 0.
constexpr unsigned EN0_STARTPG = 0x01;
constexpr unsigned EN0_STOPPG = 0x02;
constexpr unsigned EN0_BOUNDARY = 0x03;
constexpr unsigned EN0_TSR = 0x04;
constexpr unsigned EN0_TPSR = 0x04;
constexpr unsigned EN0_TCNTLO = 0x05;
constexpr unsigned EN0_TCNTHI = 0x06;
constexpr unsigned EN0_ISR = 0x07;
constexpr unsigned EN0_RSARLO = 0x08;
constexpr unsigned EN0_RSARHI = 0x09;
constexpr unsigned EN0_RCNTLO = 0x0a;
constexpr unsigned EN0_RCNTHI = 0x0b;
constexpr unsigned EN0_RSR = 0x0c;
constexpr unsigned EN0_RXCR = 0x0c;
constexpr unsigned EN0_TXCR = 0x0d;
constexpr unsigned EN0_DCFG = 0x0e;
constexpr unsigned EN0_IMR = 0x0f;

// Page 1.
constexpr unsigned EN1_PHYS = 0x01;
constexpr unsigned EN1_CURPAG = 0x07;
constexpr unsigned EN1_MULT = 0x08;

// Page 2 reads of PSTART and PSTOP.
constexpr unsigned EN2_STARTPG = 0x01;
constexpr unsigned EN2_STOPPG = 0x02;

// Page 3 registers reading the RTL8029's configuration byte.
constexpr unsigned EN3_CONFIG2 = 0x05;
constexpr unsigned EN3_CONFIG3 = 0x06;
constexpr uint8_t RTL8029_CONFIG = 0x40;

// Page 0 registers 0x0A and 0x0B read the RTL8029's ID, "PC".
constexpr uint8_t RTL8029_ID0 = 0x50;
constexpr uint8_t RTL8029_ID1 = 0x43;

constexpr unsigned NE2000_PAGE0 = 0x00;
constexpr unsigned NE2000_PAGE1 = 0x40;
constexpr unsigned NE2000_PAGE2 = 0x80;

// The guest's free-space test of the ring is against a largest Ethernet
// frame with its checksum.
constexpr uint32_t MAX_ETH_FRAME_SIZE = 1518;
// Shorter frames are padded with zeros before they are stored.
constexpr size_t MIN_BUF_SIZE = 60;
constexpr uint32_t RX_HEADER_SIZE = 4;

// The PROM: the MAC, then 0x57 0x57 at bytes 14-15, each byte doubled.
constexpr unsigned PROM_SIGNATURE = 14;
constexpr uint8_t PROM_SIGNATURE_BYTE = 0x57;
constexpr unsigned PROM_BYTES = 16;

constexpr int NE2000_VMSTATE_VERSION = 2;
// Streams before version 2 had no RCR; their guests took broadcasts and
// multicasts.
constexpr uint8_t NE2000_OLD_RXCR = ENRCR_BCAST | ENRCR_MCAST;

void ne2000_update_irq(NE2000State *s)
{
    int isr = s->isr & s->imr & 0x7f;
    irq_set_level(s->irq, isr != 0);
}

uint32_t page_addr(uint8_t page)
{
    return uint32_t(page) * NE2000_PAGE_SIZE;
}

// Full when the ring is not set up, or when the space between CURR and
// BNRY is below what the guest expects to hold a largest frame, or does
// not exceed what this frame needs: a frame that took every page up to
// BNRY would leave CURR on BNRY, which reads as an empty ring, and the
// next frame would land on those the guest has not read.
bool ne2000_buffer_full(const NE2000State *s, uint32_t frame_pages)
{
    if (s->stop <= s->start) {
        return true;
    }
    uint32_t index = page_addr(s->curpag);
    uint32_t boundary = page_addr(s->boundary);
    uint32_t avail =
        index < boundary ? boundary - index : (s->stop - s->start) - (index - boundary);
    return avail < MAX_ETH_FRAME_SIZE || avail <= frame_pages;
}

bool ne2000_address_passes(const NE2000State *s, const uint8_t *dst)
{
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (s->rxcr & ENRCR_PROMISC) {
        return true;
    }
    if (!memcmp(dst, broadcast, sizeof(broadcast))) {
        return s->rxcr & ENRCR_BCAST;
    }
    if (dst[0] & 0x01) {
        if (!(s->rxcr & ENRCR_MCAST)) {
            return false;
        }
        unsigned index = net_crc32_be(dst, 6) >> 26;
        return s->mult[index >> 3] & (1u << (index & 7));
    }
    // The PROM's copy of the MAC, not PAR0-5.
    for (unsigned i = 0; i < 6; i++) {
        if (dst[i] != s->mem[2 * i]) {
            return false;
        }
    }
    return true;
}

void ne2000_transmit(NE2000State *s)
{
    uint32_t start = page_addr(s->tpsr);
    if (start >= NE2000_MEM_SIZE) {
        start -= 0x8000;
    }
    if (start + s->tcnt > NE2000_MEM_SIZE) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("ne2000: transmit of %u bytes from 0x%x passes the buffer memory\n", s->tcnt,
                     start);
        }
        s->tsr = ENTSR_ABT;
        s->isr |= ENISR_TX_ERR;
    } else {
        if (s->nic) {
            net_send_packet(net_nic_get_client(s->nic), s->mem + start, s->tcnt);
        }
        s->tsr = ENTSR_PTX;
        s->isr |= ENISR_TX;
    }
    s->cmd &= ~E8390_TRANS;
    ne2000_update_irq(s);
}

void ne2000_command_write(NE2000State *s, uint8_t val)
{
    s->cmd = val;
    if (val & E8390_STOP) {
        return;
    }
    s->isr &= ~ENISR_RESET;
    if ((val & (E8390_RREAD | E8390_RWRITE)) && s->rcnt == 0) {
        s->isr |= ENISR_RDC;
        ne2000_update_irq(s);
    }
    if (val & E8390_TRANS) {
        ne2000_transmit(s);
    }
}

void ne2000_page0_write(NE2000State *s, unsigned reg, uint8_t val)
{
    switch (reg) {
    case EN0_STARTPG:
        if (page_addr(val) <= NE2000_MEM_SIZE) {
            s->start = page_addr(val);
        }
        break;
    case EN0_STOPPG:
        if (page_addr(val) <= NE2000_MEM_SIZE) {
            s->stop = page_addr(val);
        }
        break;
    case EN0_BOUNDARY:
        if (page_addr(val) < NE2000_MEM_SIZE) {
            s->boundary = val;
        }
        break;
    case EN0_TPSR:
        s->tpsr = val;
        break;
    case EN0_TCNTLO:
        s->tcnt = (s->tcnt & 0xff00) | val;
        break;
    case EN0_TCNTHI:
        s->tcnt = (s->tcnt & 0x00ff) | val << 8;
        break;
    case EN0_ISR:
        s->isr &= ~(val & 0x7f);
        ne2000_update_irq(s);
        break;
    case EN0_RSARLO:
        s->rsar = (s->rsar & 0xff00) | val;
        break;
    case EN0_RSARHI:
        s->rsar = (s->rsar & 0x00ff) | val << 8;
        break;
    case EN0_RCNTLO:
        s->rcnt = (s->rcnt & 0xff00) | val;
        break;
    case EN0_RCNTHI:
        s->rcnt = (s->rcnt & 0x00ff) | val << 8;
        break;
    case EN0_RXCR:
        s->rxcr = val;
        break;
    case EN0_TXCR:
        break;
    case EN0_DCFG:
        s->dcfg = val;
        break;
    case EN0_IMR:
        s->imr = val;
        ne2000_update_irq(s);
        break;
    default:
        break;
    }
}

void ne2000_page1_write(NE2000State *s, unsigned reg, uint8_t val)
{
    if (reg >= EN1_PHYS && reg < EN1_PHYS + 6) {
        s->phys[reg - EN1_PHYS] = val;
    } else if (reg == EN1_CURPAG) {
        if (page_addr(val) < NE2000_MEM_SIZE) {
            s->curpag = val;
        }
    } else if (reg >= EN1_MULT) {
        s->mult[reg - EN1_MULT] = val;
    }
}

void ne2000_register_write(NE2000State *s, unsigned reg, uint8_t val)
{
    if (reg == EN0_CR) {
        ne2000_command_write(s, val);
        return;
    }
    switch (s->cmd & E8390_PAGE_MASK) {
    case NE2000_PAGE0:
        ne2000_page0_write(s, reg, val);
        break;
    case NE2000_PAGE1:
        ne2000_page1_write(s, reg, val);
        break;
    default:
        // Pages 2 and 3 are read-only here.
        break;
    }
}

uint8_t ne2000_page0_read(const NE2000State *s, unsigned reg)
{
    switch (reg) {
    case EN0_BOUNDARY:
        return s->boundary;
    case EN0_TSR:
        return s->tsr;
    case EN0_ISR:
        return s->isr;
    case EN0_RSARLO:
        return uint8_t(s->rsar);
    case EN0_RSARHI:
        return uint8_t(s->rsar >> 8);
    case EN0_RCNTLO:
        return RTL8029_ID0;
    case EN0_RCNTHI:
        return RTL8029_ID1;
    case EN0_RSR:
        return s->rsr;
    default:
        return 0;
    }
}

uint8_t ne2000_page1_read(const NE2000State *s, unsigned reg)
{
    if (reg >= EN1_PHYS && reg < EN1_PHYS + 6) {
        return s->phys[reg - EN1_PHYS];
    }
    if (reg == EN1_CURPAG) {
        return s->curpag;
    }
    return s->mult[reg - EN1_MULT];
}

// CR reads back on every page.
uint8_t ne2000_register_read(const NE2000State *s, unsigned reg)
{
    if (reg == EN0_CR) {
        return s->cmd;
    }
    switch (s->cmd & E8390_PAGE_MASK) {
    case NE2000_PAGE0:
        return ne2000_page0_read(s, reg);
    case NE2000_PAGE1:
        return ne2000_page1_read(s, reg);
    case NE2000_PAGE2:
        if (reg == EN2_STARTPG) {
            return uint8_t(s->start >> 8);
        }
        return reg == EN2_STOPPG ? uint8_t(s->stop >> 8) : 0;
    default:
        return reg == EN3_CONFIG2 || reg == EN3_CONFIG3 ? RTL8029_CONFIG : 0;
    }
}

// Whether n bytes at addr are backed: the PROM, or the buffer memory.
bool ne2000_mem_backed(uint32_t addr, unsigned n)
{
    if (addr < NE2000_PROM_SIZE) {
        return true;
    }
    return addr >= NE2000_RAM_START && addr <= NE2000_MEM_SIZE - n;
}

void ne2000_dma_update(NE2000State *s, unsigned n)
{
    s->rsar += n;
    if (s->rsar == s->stop) {
        s->rsar = s->start;
    }
    if (n >= s->rcnt) {
        s->rcnt = 0;
        s->isr |= ENISR_RDC;
        ne2000_update_irq(s);
    } else {
        s->rcnt -= n;
    }
}

// How many bytes one access of the data port moves, from where.
unsigned ne2000_dma_unit(const NE2000State *s, unsigned size, uint32_t *addr)
{
    if (size == 4) {
        *addr = s->rsar & ~1u;
        return 4;
    }
    if (s->dcfg & ENDCFG_WTS) {
        *addr = s->rsar & ~1u;
        return 2;
    }
    *addr = s->rsar;
    return 1;
}

uint32_t ne2000_data_read(NE2000State *s, unsigned size)
{
    uint32_t addr;
    unsigned n = ne2000_dma_unit(s, size, &addr);
    uint32_t val = UINT32_MAX >> (32 - 8 * n);
    if (ne2000_mem_backed(addr, n)) {
        val = 0;
        for (unsigned i = 0; i < n; i++) {
            val |= uint32_t(s->mem[addr + i]) << (8 * i);
        }
    }
    ne2000_dma_update(s, n);
    return val;
}

// Nothing moves while no bytes are left to write.
void ne2000_data_write(NE2000State *s, uint32_t val, unsigned size)
{
    if (s->rcnt == 0) {
        return;
    }
    uint32_t addr;
    unsigned n = ne2000_dma_unit(s, size, &addr);
    if (ne2000_mem_backed(addr, n)) {
        for (unsigned i = 0; i < n; i++) {
            s->mem[addr + i] = uint8_t(val >> (8 * i));
        }
    }
    ne2000_dma_update(s, n);
}

uint64_t ne2000_ioport_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<NE2000State *>(opaque);
    if (addr < NE2000_DATA_PORT && size == 1) {
        return ne2000_register_read(s, unsigned(addr));
    }
    if (addr == NE2000_DATA_PORT) {
        return ne2000_data_read(s, size);
    }
    if (addr == NE2000_RESET_PORT && size == 1) {
        ne2000_reset(s);
        return 0;
    }
    return UINT64_MAX >> (64 - 8 * size);
}

void ne2000_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<NE2000State *>(opaque);
    if (addr < NE2000_DATA_PORT && size == 1) {
        ne2000_register_write(s, unsigned(addr), uint8_t(val));
    } else if (addr == NE2000_DATA_PORT) {
        ne2000_data_write(s, uint32_t(val), size);
    }
}

// The frame's size when taken or filtered out, -1 when refused.
ssize_t ne2000_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = static_cast<NE2000State *>(net_client_get_nic_opaque(nc));
    const size_t delivered = size;

    uint8_t padded[MIN_BUF_SIZE];
    if (size < MIN_BUF_SIZE) {
        memcpy(padded, buf, size);
        memset(padded + size, 0, MIN_BUF_SIZE - size);
        buf = padded;
        size = MIN_BUF_SIZE;
    }
    // What the frame and its header take of the ring.
    const uint64_t frame_pages =
        (uint64_t(size) + RX_HEADER_SIZE + NE2000_PAGE_SIZE - 1) & ~uint64_t(NE2000_PAGE_SIZE - 1);

    if ((s->cmd & E8390_STOP) || s->stop <= s->start) {
        return -1;
    }
    // It would never fit (even an empty ring keeps CURR off BNRY):
    // waiting for room cannot help.
    if (frame_pages >= s->stop - s->start) {
        return ssize_t(delivered);
    }
    if (ne2000_buffer_full(s, uint32_t(frame_pages))) {
        return -1;
    }
    if (!ne2000_address_passes(s, buf)) {
        return ssize_t(delivered);
    }

    uint32_t index = page_addr(s->curpag);
    if (index >= NE2000_MEM_SIZE) {
        index = s->start;
    }
    const uint32_t total = uint32_t(size) + RX_HEADER_SIZE;
    // CURR moves by the pages the free-space test admitted: any more and
    // it would pass BNRY.
    uint32_t next = index + uint32_t(frame_pages);
    if (next >= s->stop) {
        next -= s->stop - s->start;
    }

    s->rsr = ENRSR_RXOK;
    if (buf[0] & 0x01) {
        s->rsr |= ENRSR_PHY;
    }
    uint8_t *p = s->mem + index;
    p[0] = s->rsr;
    p[1] = uint8_t(next >> 8);
    p[2] = uint8_t(total);
    p[3] = uint8_t(total >> 8);

    uint32_t pos = index + RX_HEADER_SIZE;
    while (size > 0 && pos <= s->stop) {
        size_t len = std::min<size_t>(size, s->stop - pos);
        memcpy(s->mem + pos, buf, len);
        buf += len;
        size -= len;
        pos += uint32_t(len);
        if (pos == s->stop) {
            pos = s->start;
        }
    }

    s->curpag = uint8_t(next >> 8);
    s->isr |= ENISR_RX;
    ne2000_update_irq(s);
    return ssize_t(delivered);
}

const MemoryRegionOps ne2000_ops = {
    .read = ne2000_ioport_read,
    .write = ne2000_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

int ne2000_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<NE2000State *>(opaque);
    if (version_id < NE2000_VMSTATE_VERSION) {
        s->rxcr = NE2000_OLD_RXCR;
    }
    // Receive writes between start and stop from CURR on: all three must
    // lie within the memory, on page boundaries.
    for (uint32_t addr : {s->start, s->stop}) {
        if (addr > NE2000_MEM_SIZE || addr % NE2000_PAGE_SIZE) {
            return -EINVAL;
        }
    }
    if (page_addr(s->curpag) >= NE2000_MEM_SIZE || page_addr(s->boundary) >= NE2000_MEM_SIZE) {
        return -EINVAL;
    }
    return 0;
}

const VMStateField vmstate_ne2000_fields[] = {
    VMSTATE_UINT8_V(rxcr, NE2000State, 2), VMSTATE_UINT8(cmd, NE2000State),
    VMSTATE_UINT32(start, NE2000State),    VMSTATE_UINT32(stop, NE2000State),
    VMSTATE_UINT8(boundary, NE2000State),  VMSTATE_UINT8(tsr, NE2000State),
    VMSTATE_UINT8(tpsr, NE2000State),      VMSTATE_UINT16(tcnt, NE2000State),
    VMSTATE_UINT16(rcnt, NE2000State),     VMSTATE_UINT32(rsar, NE2000State),
    VMSTATE_UINT8(rsr, NE2000State),       VMSTATE_UINT8(isr, NE2000State),
    VMSTATE_UINT8(dcfg, NE2000State),      VMSTATE_UINT8(imr, NE2000State),
    VMSTATE_BUFFER(phys, NE2000State),     VMSTATE_UINT8(curpag, NE2000State),
    VMSTATE_BUFFER(mult, NE2000State),     VMSTATE_UNUSED(4),
    VMSTATE_BUFFER(mem, NE2000State),      VMSTATE_END_OF_LIST(),
};

// ---- "ne2k_pci" ----

struct PCINE2000State {
    PCIDevice dev;
    NE2000State ne2000;
};

PCINE2000State *ne2k_pci(void *obj)
{
    return OBJECT_CHECK(PCINE2000State, obj, TYPE_NE2K_PCI);
}

constexpr uint16_t PCI_VENDOR_ID_REALTEK = 0x10ec;
constexpr uint16_t PCI_DEVICE_ID_REALTEK_8029 = 0x8029;

void pci_ne2000_realize(PCIDevice *pci_dev, Error **errp)
{
    PCINE2000State *d = ne2k_pci(pci_dev);
    NE2000State *s = &d->ne2000;

    pci_dev->config[PCI_INTERRUPT_PIN] = 1;
    ne2000_setup_io(s, OBJECT(d), NE2000_PCI_IO_SIZE);
    pci_register_bar(pci_dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    s->irq = pci_allocate_irq(pci_dev);

    net_macaddr_default_if_unset(&s->conf.macaddr);
    ne2000_reset(s);
    s->nic =
        net_nic_new(&ne2000_net_info, &s->conf, object_get_type_name(OBJECT(d)), DEVICE(d)->id, s);
    net_nic_format_info_str(net_nic_get_client(s->nic), s->conf.macaddr.a);
}

void pci_ne2000_exit(PCIDevice *pci_dev)
{
    NE2000State *s = &ne2k_pci(pci_dev)->ne2000;
    net_nic_delete(s->nic);
    s->nic = nullptr;
    irq_free(s->irq);
    s->irq = nullptr;
}

void pci_ne2000_instance_init(Object *obj)
{
    PCINE2000State *d = ne2k_pci(obj);
    device_add_bootindex_property(obj, &d->ne2000.conf.bootindex, "bootindex", "/ethernet-phy@0",
                                  DEVICE(obj), nullptr);
}

const VMStateField vmstate_pci_ne2000_fields[] = {
    VMSTATE_PCI_DEVICE(dev, PCINE2000State),
    VMSTATE_STRUCT(ne2000, PCINE2000State, 0, vmstate_ne2000, NE2000State),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pci_ne2000 = {
    .name = "ne2000",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = vmstate_pci_ne2000_fields,
};

// "vlan" and "netdev" name the same peer.
const DeviceProperty ne2000_properties[] = {
    DEFINE_PROP_MACADDR("mac", PCINE2000State, ne2000.conf.macaddr),
    DEFINE_PROP_VLAN("vlan", PCINE2000State, ne2000.conf.peers.backends[0]),
    DEFINE_PROP_NETDEV("netdev", PCINE2000State, ne2000.conf.peers),
    DEFINE_PROP_END_OF_LIST(),
};

void ne2000_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = pci_ne2000_realize;
    k->exit = pci_ne2000_exit;
    k->romfile = "efi-ne2k_pci.rom";
    k->vendor_id = PCI_VENDOR_ID_REALTEK;
    k->device_id = PCI_DEVICE_ID_REALTEK_8029;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->vmsd = &vmstate_pci_ne2000;
    device_class_set_props(dc, ne2000_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_NETWORK;
}

const InterfaceRegistration ne2000_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration ne2000_info = {
    .name = TYPE_NE2K_PCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(PCINE2000State),
    .instance_init = pci_ne2000_instance_init,
    .class_init = ne2000_class_init,
    .interfaces = ne2000_interfaces,
};

void ne2000_register_types()
{
    type_register_static(&ne2000_info);
}

} // namespace

const VMStateDescription vmstate_ne2000 = {
    .name = "ne2000",
    .version_id = NE2000_VMSTATE_VERSION,
    .minimum_version_id = 0,
    .post_load = ne2000_post_load,
    .fields = vmstate_ne2000_fields,
};

const NetClientInfo ne2000_net_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = ne2000_receive,
};

void ne2000_setup_io(NE2000State *s, Object *owner, uint64_t size)
{
    memory_region_init_io(&s->io, owner, &ne2000_ops, s, "ne2000", size);
}

void ne2000_reset(NE2000State *s)
{
    s->isr = ENISR_RESET;
    memcpy(s->mem, s->conf.macaddr.a, 6);
    s->mem[PROM_SIGNATURE] = PROM_SIGNATURE_BYTE;
    s->mem[PROM_SIGNATURE + 1] = PROM_SIGNATURE_BYTE;
    // From the top down, so that each byte is read before it is covered.
    for (int i = PROM_BYTES - 1; i >= 0; i--) {
        s->mem[2 * i] = s->mem[i];
        s->mem[2 * i + 1] = s->mem[i];
    }
}

type_init(ne2000_register_types)
