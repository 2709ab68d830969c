// The virtio PCI transport: the legacy register block, the modern
// capabilities and their regions, the configuration window, and the
// operations of the proxy's virtio bus (interrupts, transport saved state,
// host and guest notifiers).  Every register offset, queue index and vector
// below comes from the guest and is checked where it enters.
#include "util/osdep.h"

#include "hw/virtio/virtio-pci.h"

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"

#include <algorithm>
#include <bit>
#include <cerrno>

namespace {

// The plain capability is 16 bytes and the notify form 20, the extra four holding one trailing
// data word. The two legacy bases are where device config starts in the legacy BAR: offset 20, or
// 24 once the two 16-bit MSI-X vector registers are inserted before it.
constexpr uint32_t CAP_LEN = 16;
constexpr uint32_t NOTIFY_CAP_LEN = 20;
constexpr uint32_t LEGACY_CONFIG_BASE = 20;
constexpr uint32_t LEGACY_CONFIG_BASE_MSIX = 24;

VirtioDevice *vdev_of(VirtioPciProxy *p)
{
    return virtio_bus_get_device(&p->bus);
}

bool flag(const VirtioPciProxy *p, unsigned bitnr)
{
    return p->flags & (1u << bitnr);
}

// Distance in bytes between the notify addresses of neighbouring queues. It is published to the
// driver in the notify capability, divides addresses in notify_write and places the eventfds in
// virtio_pci_ioeventfd_assign, so these must all take it from here.
uint32_t queue_mem_mult(const VirtioPciProxy *p)
{
    return flag(p, VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT) ? 4096 : 4;
}

VirtioPciProxy *proxy_of(Device *d)
{
    return VIRTIO_PCI(d);
}

// ---- Shared register semantics ----

void set_vector(VirtioPciProxy *p, uint16_t *slot, uint16_t vector)
{
    // Moves one vector slot from its old vector to a new one, keeping the MSI-X use counts
    // balanced: the old use is dropped before the new one is taken. If the new vector cannot be
    // used, the slot ends up as VIRTIO_VECTOR_NONE, which the driver sees when it reads the
    // register back.
    PCIDevice *pci = &p->pci_dev;
    if (msix_present(pci) && *slot != VIRTIO_VECTOR_NONE) {
        msix_vector_unuse(pci, *slot);
    }
    if (vector != VIRTIO_VECTOR_NONE && msix_vector_use(pci, vector) < 0) {
        vector = VIRTIO_VECTOR_NONE;
    }
    *slot = vector;
}

void set_config_vector(VirtioPciProxy *p, VirtioDevice *vdev, uint16_t vector)
{
    set_vector(p, &vdev->config_vector, vector);
}

void set_queue_vector(VirtioPciProxy *p, VirtioDevice *vdev, uint16_t vector)
{
    // The queue's vector is reached only through accessors here, so set_vector works on a local
    // copy and the outcome, possibly VIRTIO_VECTOR_NONE, is stored afterwards.
    uint16_t v = virtqueue_get_vector(vdev, vdev->queue_sel);
    set_vector(p, &v, vector);
    virtqueue_set_vector(vdev, vdev->queue_sel, v);
}

void write_status(VirtioPciProxy *p, VirtioDevice *vdev, uint32_t val, bool legacy)
{
    // Common to the legacy and modern status registers. Eventfd handling stops before the device
    // sees DRIVER_OK go away and starts only after the device has seen it set, so kicks do not
    // reach the eventfds while the device is not running.
    if (!(val & VIRTIO_CONFIG_S_DRIVER_OK)) {
        virtio_bus_stop_ioeventfd(&p->bus);
    }
    virtio_set_status(vdev, uint8_t(val));
    if (val & VIRTIO_CONFIG_S_DRIVER_OK) {
        virtio_bus_start_ioeventfd(&p->bus);
    }
    // Writing zero is how a driver asks for a reset. The test is on the status the device now
    // holds, and virtio_pci_reset then clears the transport side as well.
    if (vdev->status == 0) {
        virtio_pci_reset(&p->pci_dev.zdev);
    }
    // Old drivers never set bus mastering themselves.
    if (legacy && val == (VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER)) {
        // A one-byte write is enough, as the bus master bit lies in the low byte of the command
        // register. It happens when status is exactly ACKNOWLEDGE plus DRIVER, with no other bit
        // set.
        pci_default_write_config(&p->pci_dev, PCI_COMMAND,
                                 p->pci_dev.config[PCI_COMMAND] | PCI_COMMAND_MASTER, 1);
    }
}

uint8_t read_isr(VirtioPciProxy *p, VirtioDevice *vdev)
{
    // Reading acknowledges the interrupt. The exchange fetches and clears in one atomic step, so a
    // bit set by another thread is either returned now or left for the next read; a separate load
    // and store could drop it.
    uint8_t v = vdev->isr.exchange(0);
    pci_irq_deassert(&p->pci_dev);
    return v;
}

// ---- Legacy register block ----

uint32_t legacy_config_base(VirtioPciProxy *p)
{
    // The base follows whether MSI-X is enabled at this moment, not whether it exists, so the
    // layout shifts when the guest turns it on. Offset 20 is the first device config byte with
    // MSI-X off and the config vector register with it on.
    return msix_enabled(&p->pci_dev) ? LEGACY_CONFIG_BASE_MSIX : LEGACY_CONFIG_BASE;
}

uint32_t ioport_read(VirtioPciProxy *p, VirtioDevice *vdev, uint32_t addr)
{
    switch (addr) {
    case VIRTIO_PCI_HOST_FEATURES:
        return uint32_t(vdev->host_features);
    case VIRTIO_PCI_GUEST_FEATURES:
        return uint32_t(vdev->guest_features);
    case VIRTIO_PCI_QUEUE_PFN:
        // The legacy interface exposes a page frame number, not an address, so the base is shifted
        // down here and back up in ioport_write.
        return uint32_t(virtqueue_get_base(vdev, vdev->queue_sel) >> VIRTIO_PCI_QUEUE_ADDR_SHIFT);
    case VIRTIO_PCI_QUEUE_NUM:
        return uint32_t(virtqueue_get_num(vdev, vdev->queue_sel));
    case VIRTIO_PCI_QUEUE_SEL:
        return vdev->queue_sel;
    case VIRTIO_PCI_STATUS:
        return vdev->status;
    case VIRTIO_PCI_ISR:
        return read_isr(p, vdev);
    case VIRTIO_MSI_CONFIG_VECTOR:
        return vdev->config_vector;
    case VIRTIO_MSI_QUEUE_VECTOR:
        return virtqueue_get_vector(vdev, vdev->queue_sel);
    default:
        return 0xFFFFFFFF;
    }
}

void ioport_write(VirtioPciProxy *p, VirtioDevice *vdev, uint32_t addr, uint32_t val)
{
    switch (addr) {
    case VIRTIO_PCI_GUEST_FEATURES:
        // A driver that sets this bit has acknowledged features without looking at them, since
        // virtio_pci_pre_plugged offers it only as a marker. Its whole feature word is then
        // replaced by the set the device gives for such drivers.
        if (val & (1u << VIRTIO_F_BAD_FEATURE)) {
            val = uint32_t(virtio_bus_get_vdev_bad_features(&p->bus));
        }
        virtio_set_features(vdev, val);
        return;
    case VIRTIO_PCI_QUEUE_PFN:
        // A zero page frame number resets the whole device, not just the selected queue.
        if (val == 0) {
            virtio_pci_reset(&p->pci_dev.zdev);
            return;
        }
        // The value is widened before the shift because the address can exceed 32 bits: with a
        // shift of 12, frame 0x100000 is address 0x100000000, which would become 0 in 32-bit
        // arithmetic.
        virtqueue_set_desc_addr(vdev, vdev->queue_sel,
                                uint64_t(val) << VIRTIO_PCI_QUEUE_ADDR_SHIFT);
        return;
    case VIRTIO_PCI_QUEUE_SEL:
        // An out-of-range selection is dropped and the previous one stays. Other handlers use
        // queue_sel to index p->vqs without a check of their own, so this bound and the one in
        // common_write must hold.
        if (val < VIRTIO_MAX_QUEUES) {
            vdev->queue_sel = uint16_t(val);
        }
        return;
    case VIRTIO_PCI_QUEUE_NOTIFY:
        if (val < VIRTIO_MAX_QUEUES) {
            virtio_queue_notify(vdev, int(val));
        }
        return;
    case VIRTIO_PCI_STATUS:
        write_status(p, vdev, val & 0xFF, true);
        return;
    case VIRTIO_MSI_CONFIG_VECTOR:
        set_config_vector(p, vdev, uint16_t(val));
        return;
    case VIRTIO_MSI_QUEUE_VECTOR:
        set_queue_vector(p, vdev, uint16_t(val));
        return;
    default:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: unexpected address 0x%x value 0x%x\n", "virtio_ioport_write", addr, val);
        }
        return;
    }
}

uint64_t legacy_read(void *opaque, hwaddr addr, unsigned size)
{
    VirtioPciProxy *p = static_cast<VirtioPciProxy *>(opaque);
    VirtioDevice *vdev = vdev_of(p);
    uint32_t base = legacy_config_base(p);
    if (addr < base) {
        uint32_t v = ioport_read(p, vdev, uint32_t(addr));
        // Narrow reads return the low bytes of the register, so a one-byte read of 0xFFFFFFFF
        // gives 0xFF. Four bytes are handled apart because shifting a 32-bit value by 32 is
        // undefined.
        return size == 4 ? v : v & ((1u << (8 * size)) - 1);
    }
    // Past the registers, offsets count from the start of device config: with MSI-X enabled, BAR
    // offset 30 is config offset 6. The access size picks the accessor, so multi-byte fields go
    // through as one access.
    uint32_t off = uint32_t(addr - base);
    switch (size) {
    case 1:
        return virtio_config_readb(vdev, off);
    case 2:
        return virtio_config_readw(vdev, off);
    default:
        return virtio_config_readl(vdev, off);
    }
}

void legacy_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    VirtioPciProxy *p = static_cast<VirtioPciProxy *>(opaque);
    VirtioDevice *vdev = vdev_of(p);
    uint32_t base = legacy_config_base(p);
    if (addr < base) {
        ioport_write(p, vdev, uint32_t(addr), uint32_t(data));
        return;
    }
    uint32_t off = uint32_t(addr - base);
    switch (size) {
    case 1:
        virtio_config_writeb(vdev, off, uint32_t(data));
        break;
    case 2:
        virtio_config_writew(vdev, off, uint32_t(data));
        break;
    default:
        virtio_config_writel(vdev, off, uint32_t(data));
        break;
    }
}

// Accesses reach the callbacks as one to four bytes, which is why the default branch of both size
// switches can stand for the four-byte case.
const MemoryRegionOps legacy_ops = {
    .read = legacy_read,
    .write = legacy_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Modern regions ----

uint64_t common_read(void *opaque, hwaddr addr, unsigned)
{
    VirtioPciProxy *p = static_cast<VirtioPciProxy *>(opaque);
    VirtioDevice *vdev = vdev_of(p);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    unsigned sel = vdev->queue_sel;
    switch (addr) {
    case VIRTIO_PCI_COMMON_DFSELECT:
        return p->dfselect;
    case VIRTIO_PCI_COMMON_DF:
        if (p->dfselect <= 1) {
            // Features that exist only for the legacy interface are hidden from modern drivers.
            // Select 0 returns bits 0 to 31 and select 1 bits 32 to 63; larger selects read as
            // zero, which also keeps the shift below 64.
            return uint32_t((vdev->host_features & ~vdc->legacy_features) >> (32 * p->dfselect));
        }
        return 0;
    case VIRTIO_PCI_COMMON_GFSELECT:
        return p->gfselect;
    case VIRTIO_PCI_COMMON_GF:
        return p->gfselect <= 1 ? p->guest_features[p->gfselect] : 0;
    case VIRTIO_PCI_COMMON_MSIX:
        return vdev->config_vector;
    case VIRTIO_PCI_COMMON_NUMQ: {
        // Reports the highest queue in use plus one, not how many are in use, so gaps are counted:
        // with queues 0, 1 and 3 sized, the answer is 4.
        uint32_t n = 0;
        for (unsigned i = 0; i < VIRTIO_MAX_QUEUES; i++) {
            if (virtqueue_get_num(vdev, int(i))) {
                n = i + 1;
            }
        }
        return n;
    }
    case VIRTIO_PCI_COMMON_STATUS:
        return vdev->status;
    case VIRTIO_PCI_COMMON_CFGGENERATION:
        return vdev->generation & 0xFF;
    case VIRTIO_PCI_COMMON_Q_SELECT:
        return sel;
    case VIRTIO_PCI_COMMON_Q_SIZE:
        // Reads the size held by the virtqueue itself. A size written by the driver goes to
        // p->vqs[sel].num and shows up here only after the queue is enabled.
        return uint32_t(virtqueue_get_num(vdev, int(sel)));
    case VIRTIO_PCI_COMMON_Q_MSIX:
        return virtqueue_get_vector(vdev, int(sel));
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        return p->vqs[sel].enabled;
    case VIRTIO_PCI_COMMON_Q_NOFF:
        // The notify offset equals the queue index. The driver multiplies it by the published
        // multiplier, so queue 3 is kicked at byte 12 with a stride of 4, and notify_write divides
        // to get 3 back.
        return sel;
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        return p->vqs[sel].desc[0];
    case VIRTIO_PCI_COMMON_Q_DESCHI:
        return p->vqs[sel].desc[1];
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        return p->vqs[sel].avail[0];
    case VIRTIO_PCI_COMMON_Q_AVAILHI:
        return p->vqs[sel].avail[1];
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        return p->vqs[sel].used[0];
    case VIRTIO_PCI_COMMON_Q_USEDHI:
        return p->vqs[sel].used[1];
    default:
        return 0;
    }
}

// Puts a 64-bit value together from two register halves, low half first. The cast comes before the
// shift, since shifting a 32-bit half by 32 would be undefined.
uint64_t join(const uint32_t half[2])
{
    return uint64_t(half[1]) << 32 | half[0];
}

void common_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    VirtioPciProxy *p = static_cast<VirtioPciProxy *>(opaque);
    VirtioDevice *vdev = vdev_of(p);
    unsigned sel = vdev->queue_sel;
    uint32_t val = uint32_t(data);
    switch (addr) {
    case VIRTIO_PCI_COMMON_DFSELECT:
        p->dfselect = val;
        return;
    case VIRTIO_PCI_COMMON_GFSELECT:
        p->gfselect = val;
        return;
    case VIRTIO_PCI_COMMON_GF:
        if (p->gfselect <= 1) {
            p->guest_features[p->gfselect] = val;
            // Each half that arrives passes the full 64-bit set on to the device, so the first of
            // the two writes is applied together with whatever the other half held before.
            virtio_set_features(vdev, join(p->guest_features));
        }
        return;
    case VIRTIO_PCI_COMMON_MSIX:
        set_config_vector(p, vdev, uint16_t(val));
        return;
    case VIRTIO_PCI_COMMON_STATUS:
        write_status(p, vdev, val & 0xFF, false);
        return;
    case VIRTIO_PCI_COMMON_Q_SELECT:
        // Same rule as the legacy select register: a bad index leaves the old selection, and the
        // p->vqs[sel] accesses below rely on it.
        if (val < VIRTIO_MAX_QUEUES) {
            vdev->queue_sel = uint16_t(val);
        }
        return;
    case VIRTIO_PCI_COMMON_Q_SIZE:
        // Size and ring addresses are only collected in p->vqs while the driver writes them piece
        // by piece. The virtqueue gets them in one go when the queue is enabled, so it never works
        // with half an address.
        p->vqs[sel].num = uint16_t(val);
        return;
    case VIRTIO_PCI_COMMON_Q_MSIX:
        set_queue_vector(p, vdev, uint16_t(val));
        return;
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        // Any value enables: there is no way to disable a queue but reset.
        virtqueue_set_num(vdev, int(sel), p->vqs[sel].num);
        // The rings are handed over after the size, and enabled is set last, once the virtqueue
        // holds the complete configuration.
        virtqueue_set_rings(vdev, int(sel), join(p->vqs[sel].desc), join(p->vqs[sel].avail),
                            join(p->vqs[sel].used));
        p->vqs[sel].enabled = true;
        return;
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        p->vqs[sel].desc[0] = val;
        return;
    case VIRTIO_PCI_COMMON_Q_DESCHI:
        p->vqs[sel].desc[1] = val;
        return;
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        p->vqs[sel].avail[0] = val;
        return;
    case VIRTIO_PCI_COMMON_Q_AVAILHI:
        p->vqs[sel].avail[1] = val;
        return;
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        p->vqs[sel].used[0] = val;
        return;
    case VIRTIO_PCI_COMMON_Q_USEDHI:
        p->vqs[sel].used[1] = val;
        return;
    default:
        return;
    }
}

uint64_t isr_read(void *opaque, hwaddr, unsigned)
{
    VirtioPciProxy *p = static_cast<VirtioPciProxy *>(opaque);
    return read_isr(p, vdev_of(p));
}

void ignore_write(void *, hwaddr, uint64_t, unsigned) {}

// The opaque pointer here, in device_write and in the notify handlers is the VirtioDevice, while
// the common and ISR handlers get the proxy. virtio_pci_device_plugged must pass the matching one,
// because the casts cannot detect a mix-up.
uint64_t device_read(void *opaque, hwaddr addr, unsigned size)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    switch (size) {
    case 1:
        return virtio_config_modern_readb(vdev, uint32_t(addr));
    case 2:
        return virtio_config_modern_readw(vdev, uint32_t(addr));
    case 4:
        return virtio_config_modern_readl(vdev, uint32_t(addr));
    default:
        return 0;
    }
}

void device_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    switch (size) {
    case 1:
        virtio_config_modern_writeb(vdev, uint32_t(addr), uint32_t(data));
        break;
    case 2:
        virtio_config_modern_writew(vdev, uint32_t(addr), uint32_t(data));
        break;
    case 4:
        virtio_config_modern_writel(vdev, uint32_t(addr), uint32_t(data));
        break;
    default:
        break;
    }
}

uint64_t notify_read(void *, hwaddr, unsigned)
{
    return 0;
}

void notify_write(void *opaque, hwaddr addr, uint64_t, unsigned)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    // The proxy is the parent of the bus the device sits on, and is needed only for the notify
    // stride.
    VirtioPciProxy *p = VIRTIO_PCI(vdev->parent_obj.parent_bus->parent);
    // The address alone names the queue and the written data is ignored. With a stride of 4,
    // offsets 12 to 15 all mean queue 3; with a page per queue, so do offsets 12288 to 16383.
    uint64_t queue = addr / queue_mem_mult(p);
    if (queue < VIRTIO_MAX_QUEUES) {
        virtio_queue_notify(vdev, int(queue));
    }
}

// The port I/O notify register is a single location shared by all queues, so here the written
// value names the queue and the address is ignored.
void notify_write_pio(void *opaque, hwaddr, uint64_t data, unsigned)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    if (data < VIRTIO_MAX_QUEUES) {
        virtio_queue_notify(vdev, int(data));
    }
}

// Builds the operation tables of the modern regions, which differ only in their callbacks: little
// endian, with the implementation taking one to four bytes at a time.
constexpr MemoryRegionOps modern_ops(uint64_t (*read)(void *, hwaddr, unsigned),
                                     void (*write)(void *, hwaddr, uint64_t, unsigned))
{
    MemoryRegionOps ops{};
    ops.read = read;
    ops.write = write;
    ops.endianness = DEVICE_LITTLE_ENDIAN;
    ops.impl.min_access_size = 1;
    ops.impl.max_access_size = 4;
    return ops;
}

const MemoryRegionOps common_ops = modern_ops(common_read, common_write);
const MemoryRegionOps isr_ops = modern_ops(isr_read, ignore_write);
const MemoryRegionOps device_ops = modern_ops(device_read, device_write);
const MemoryRegionOps notify_ops = modern_ops(notify_read, notify_write);
const MemoryRegionOps notify_pio_ops = modern_ops(notify_read, notify_write_pio);

// Writes one vendor-specific capability that tells the driver which BAR, offset and length hold a
// structure. Lack of room in config space is fatal through error_abort, so callers need not check
// the returned position.
int add_cap(VirtioPciProxy *p, uint8_t type, uint8_t bar, uint32_t offset, uint32_t length,
            uint8_t cap_len, uint32_t data)
{
    PCIDevice *pci = &p->pci_dev;
    int at = pci_add_capability(pci, PCI_CAP_ID_VNDR, 0, cap_len, &error_abort);
    uint8_t *cap = pci->config + at;
    cap[2] = cap_len;
    cap[3] = type;
    cap[VIRTIO_PCI_CAP_BAR] = bar;
    pci_set_long(cap + VIRTIO_PCI_CAP_OFFSET, offset);
    pci_set_long(cap + VIRTIO_PCI_CAP_LENGTH, length);
    // Only the 20-byte form has a data word. In a 16-byte capability this store would run into
    // whatever follows it in config space.
    if (cap_len > CAP_LEN) {
        pci_set_long(cap + VIRTIO_PCI_CAP_DATA, data);
    }
    return at;
}

// The region whose own BAR range wholly holds [addr, addr + len), in
// search order; null when none does.
VirtioPciRegion *window_lookup(VirtioPciProxy *p, uint64_t addr, uint64_t len)
{
    for (VirtioPciRegion &r : p->regs) {
        // The common region starts at offset 0 and comes first in the array, so it also wins for
        // offsets 0 to 3, which the port I/O notify entry claims as well.
        if (addr >= r.offset && addr + len <= uint64_t(r.offset) + r.size) {
            return &r;
        }
    }
    return nullptr;
}

// Decides whether a config space access touches the data word of the config window and, if so,
// which region, offset and size the window points at. The outputs are set only when it returns
// true.
bool window_access(VirtioPciProxy *p, uint32_t address, int len, VirtioPciRegion **region,
                   hwaddr *at, unsigned *size)
{
    // config_cap stays zero until the modern capabilities are built, so a legacy-only device has
    // no window.
    if (!p->config_cap) {
        return false;
    }
    uint32_t data = uint32_t(p->config_cap) + VIRTIO_PCI_CAP_DATA;
    // This is an overlap test, not an exact match. With the data word at 0x94, four bytes at 0x92
    // reach into it and count, while two bytes at 0x92 end just before it and do not.
    if (!(address < data + 4 && address + uint32_t(len) > data)) {
        return false;
    }
    const uint8_t *cap = p->pci_dev.config + p->config_cap;
    uint32_t off = pci_get_long(cap + VIRTIO_PCI_CAP_OFFSET);
    uint32_t length = pci_get_long(cap + VIRTIO_PCI_CAP_LENGTH);
    // The capability is created with length zero, so the window does nothing until the driver
    // programs a valid size. The mask below also needs a power of two.
    if (length != 1 && length != 2 && length != 4) {
        return false;
    }
    // Rounds the offset down to the access size: offset 0x3006 with length 4 becomes 0x3004, which
    // is byte 4 of the notify region and so queue 1 at a stride of 4.
    off &= ~(length - 1);
    // 64-bit sums: an offset near 2^32 reaches no region.
    VirtioPciRegion *r = window_lookup(p, off, length);
    if (!r) {
        return false;
    }
    *region = r;
    *at = off - r->offset;
    *size = length;
    return true;
}

void virtio_write_config(PCIDevice *pci, uint32_t address, uint32_t val, int len)
{
    VirtioPciProxy *p = VIRTIO_PCI(pci);
    VirtioDevice *vdev = vdev_of(p);
    // The default write comes first because everything after it reads the result back from config
    // space: the command register, the window's offset and length, and the data word.
    pci_default_write_config(pci, address, val, len);
    // When a write that covers the command register leaves bus mastering off, the device may no
    // longer access guest memory, so the eventfds are stopped and DRIVER_OK is taken away. vdev is
    // tested as well because there may be no device on the bus.
    if (address <= PCI_COMMAND && address + uint32_t(len) > PCI_COMMAND &&
        !(pci->config[PCI_COMMAND] & PCI_COMMAND_MASTER) && vdev) {
        virtio_bus_stop_ioeventfd(&p->bus);
        virtio_set_status(vdev, vdev->status & ~VIRTIO_CONFIG_S_DRIVER_OK);
    }
    VirtioPciRegion *r;
    hwaddr at;
    unsigned size;
    if (!window_access(p, address, len, &r, &at, &size)) {
        return;
    }
    // The value comes from the stored data word, not from val, as the access may have covered only
    // part of it. It is then cut to the window size: a stored 0x12345678 with length 2 writes
    // 0x5678.
    uint32_t data = pci_get_long(pci->config + p->config_cap + VIRTIO_PCI_CAP_DATA);
    data &= size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    memory_region_dispatch_write(&r->mr, at, data, size, MEMTXATTRS_UNSPECIFIED);
}

uint32_t virtio_read_config(PCIDevice *pci, uint32_t address, int len)
{
    VirtioPciProxy *p = VIRTIO_PCI(pci);
    VirtioPciRegion *r;
    hwaddr at;
    unsigned size;
    // The region is read first and its bytes are placed in the data word, lowest first, so that
    // the default read below returns fresh data. Only size bytes change; the rest of the word
    // keeps its old content. Reads with side effects, such as the ISR, take effect here too.
    if (window_access(p, address, len, &r, &at, &size)) {
        uint64_t v = 0;
        memory_region_dispatch_read(&r->mr, at, &v, size, MEMTXATTRS_UNSPECIFIED);
        uint8_t *data = pci->config + p->config_cap + VIRTIO_PCI_CAP_DATA;
        for (unsigned i = 0; i < size; i++) {
            data[i] = uint8_t(v >> (8 * i));
        }
    }
    return pci_default_read_config(pci, address, len);
}

// ---- Bus operations ----

void virtio_pci_notify(Device *d, uint16_t vector)
{
    VirtioPciProxy *p = proxy_of(d);
    // With MSI-X enabled, only messages are sent, and a source without a vector stays silent.
    // Otherwise the interrupt line follows bit 0 of the ISR and is lowered again by read_isr.
    if (msix_enabled(&p->pci_dev)) {
        if (vector != VIRTIO_VECTOR_NONE) {
            msix_notify(&p->pci_dev, vector);
        }
        return;
    }
    VirtioDevice *vdev = vdev_of(p);
    pci_set_irq(&p->pci_dev, vdev->isr.load() & 1);
}

void virtio_pci_save_config(Device *d, ZYVAFile *f)
{
    VirtioPciProxy *p = proxy_of(d);
    // The order is the stream format: PCI state, MSI-X state, then the config vector if MSI-X is
    // present. virtio_pci_load_config reads in the same order, so both must change together.
    pci_device_save(&p->pci_dev, f);
    msix_save(&p->pci_dev, f);
    if (msix_present(&p->pci_dev)) {
        zyva_file_put_be16(f, vdev_of(p)->config_vector);
    }
}

void virtio_pci_save_queue(Device *d, int n, ZYVAFile *f)
{
    VirtioPciProxy *p = proxy_of(d);
    if (msix_present(&p->pci_dev)) {
        zyva_file_put_be16(f, virtqueue_get_vector(vdev_of(p), n));
    }
}

// A loaded vector is checked against the table before anything keeps it.
int use_loaded_vector(VirtioPciProxy *p, uint16_t vector)
{
    // No vector means no use count to take. Unlike set_vector, which falls back to no vector, a
    // bad value here is an error that makes the load fail.
    if (vector == VIRTIO_VECTOR_NONE) {
        return 0;
    }
    if (!msix_present(&p->pci_dev) || vector >= msix_vector_count(&p->pci_dev)) {
        return -EINVAL;
    }
    return msix_vector_use(&p->pci_dev, vector);
}

int virtio_pci_load_config(Device *d, ZYVAFile *f)
{
    VirtioPciProxy *p = proxy_of(d);
    VirtioDevice *vdev = vdev_of(p);
    int ret = pci_device_load(&p->pci_dev, f);
    if (ret) {
        return ret;
    }
    // Uses taken before the load are dropped first, so that those taken again from the stream,
    // here and in virtio_pci_load_queue, are not added on top of old ones.
    msix_unuse_all_vectors(&p->pci_dev);
    msix_load(&p->pci_dev, f);
    uint16_t vector = VIRTIO_VECTOR_NONE;
    if (msix_present(&p->pci_dev)) {
        vector = uint16_t(zyva_file_get_be16(f));
    }
    ret = use_loaded_vector(p, vector);
    if (ret < 0) {
        return ret;
    }
    // Stored only after the vector's use was taken, so a failed load leaves the old config vector
    // in place.
    vdev->config_vector = vector;
    return 0;
}

int virtio_pci_load_queue(Device *d, int n, ZYVAFile *f)
{
    VirtioPciProxy *p = proxy_of(d);
    uint16_t vector = VIRTIO_VECTOR_NONE;
    if (msix_present(&p->pci_dev)) {
        vector = uint16_t(zyva_file_get_be16(f));
    }
    int ret = use_loaded_vector(p, vector);
    if (ret < 0) {
        return ret;
    }
    virtqueue_set_vector(vdev_of(p), n, vector);
    return 0;
}

bool modern_state_needed(void *opaque)
{
    return virtio_pci_modern(static_cast<VirtioPciProxy *>(opaque));
}

// These fields are the stream layout of one queue. The unused byte is part of that layout, and
// removing it would shift all the fields after it.
const VMStateField modern_queue_fields[] = {
    VMSTATE_UINT16(num, VirtioPciQueue),
    VMSTATE_UNUSED(1),
    VMSTATE_BOOL(enabled, VirtioPciQueue),
    VMSTATE_UINT32_ARRAY(desc, VirtioPciQueue, 2),
    VMSTATE_UINT32_ARRAY(avail, VirtioPciQueue, 2),
    VMSTATE_UINT32_ARRAY(used, VirtioPciQueue, 2),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_modern_queue = {
    .name = "virtio_pci/modern_queue_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = modern_queue_fields,
};

const VMStateField modern_state_fields[] = {
    VMSTATE_UINT32(dfselect, VirtioPciProxy),
    VMSTATE_UINT32(gfselect, VirtioPciProxy),
    VMSTATE_UINT32_ARRAY(guest_features, VirtioPciProxy, 2),
    VMSTATE_STRUCT_ARRAY(vqs, VirtioPciProxy, VIRTIO_MAX_QUEUES, 0, vmstate_modern_queue,
                         VirtioPciQueue),
    VMSTATE_END_OF_LIST(),
};

// Sent as a subsection only when modern mode is on, as the selectors and collected queue settings
// have no meaning for a legacy-only device.
const VMStateDescription vmstate_modern_state = {
    .name = "virtio_pci/modern_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = modern_state_needed,
    .fields = modern_state_fields,
};

const VMStateDescription *const virtio_pci_subsections[] = {&vmstate_modern_state, nullptr};
const VMStateField no_fields[] = {VMSTATE_END_OF_LIST()};

const VMStateDescription vmstate_virtio_pci = {
    .name = "virtio_pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = no_fields,
    .subsections = virtio_pci_subsections,
};

void virtio_pci_save_extra_state(Device *d, ZYVAFile *f)
{
    vmstate_save_state(f, &vmstate_virtio_pci, proxy_of(d), nullptr);
}

int virtio_pci_load_extra_state(Device *d, ZYVAFile *f)
{
    return vmstate_load_state(f, &vmstate_virtio_pci, proxy_of(d), 1);
}

bool virtio_pci_has_extra_state(Device *d)
{
    return flag(proxy_of(d), VIRTIO_PCI_FLAG_MIGRATE_EXTRA_BIT);
}

bool virtio_pci_query_guest_notifiers(Device *d)
{
    // Guest notifiers are offered only while the guest has MSI-X enabled.
    return msix_enabled(&proxy_of(d)->pci_dev);
}

int set_guest_notifier(VirtioPciProxy *p, int n, bool assign)
{
    VirtioDevice *vdev = vdev_of(p);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    int r = virtqueue_assign_guest_notifier(virtio_queue_at(vdev, n), assign, false);
    if (r < 0) {
        return r;
    }
    // Without MSI-X no vector handler will ever mask or unmask the queue, so it is done here:
    // assigning unmasks and removing masks. With MSI-X, vector_unmask and vector_mask do this.
    if (!msix_enabled(&p->pci_dev) && vdev->use_guest_notifier_mask && vdc->guest_notifier_mask) {
        vdc->guest_notifier_mask(vdev, n, !assign);
    }
    return 0;
}

int vector_unmask(PCIDevice *pci, unsigned vector, MSIMessage)
{
    VirtioPciProxy *p = VIRTIO_PCI(pci);
    VirtioDevice *vdev = vdev_of(p);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    for (VirtQueue *vq = virtio_vector_queue_first(vdev, uint16_t(vector)); vq;
         vq = virtio_vector_queue_next(vq)) {
        int n = virtqueue_get_index(vq);
        // The walk over the queues sharing this vector ends at the first one of size zero, which
        // is treated as the end of the queues in use.
        if (!virtqueue_get_num(vdev, n)) {
            break;
        }
        if (n >= p->nvqs_with_notifiers || !vdev->use_guest_notifier_mask) {
            continue;
        }
        // Unmasking comes before the pending check. In the opposite order, an event arriving
        // between the two steps would be seen by neither. An event found pending is signalled
        // through the notifier, so the guest gets the interrupt it missed while masked.
        vdc->guest_notifier_mask(vdev, n, false);
        if (vdc->guest_notifier_pending && vdc->guest_notifier_pending(vdev, n)) {
            event_notifier_set(virtqueue_get_guest_notifier(vq));
        }
    }
    return 0;
}

void vector_mask(PCIDevice *pci, unsigned vector)
{
    VirtioPciProxy *p = VIRTIO_PCI(pci);
    VirtioDevice *vdev = vdev_of(p);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    for (VirtQueue *vq = virtio_vector_queue_first(vdev, uint16_t(vector)); vq;
         vq = virtio_vector_queue_next(vq)) {
        int n = virtqueue_get_index(vq);
        if (!virtqueue_get_num(vdev, n)) {
            break;
        }
        if (n < p->nvqs_with_notifiers && vdev->use_guest_notifier_mask) {
            vdc->guest_notifier_mask(vdev, n, true);
        }
    }
}

void vector_poll(PCIDevice *pci, unsigned first, unsigned end)
{
    VirtioPciProxy *p = VIRTIO_PCI(pci);
    VirtioDevice *vdev = vdev_of(p);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    for (int n = 0; n < p->nvqs_with_notifiers; n++) {
        if (!virtqueue_get_num(vdev, n)) {
            break;
        }
        uint16_t vector = virtqueue_get_vector(vdev, n);
        // Only vectors in the half-open range from first to end that are masked matter here, since
        // unmasked ones are delivered directly. A queue without a vector is left out by the range
        // check.
        if (vector < first || vector >= end || !msix_is_masked(pci, vector)) {
            continue;
        }
        VirtQueue *vq = virtio_queue_at(vdev, n);
        // If the device cannot report pending events itself, the notifier is tested and cleared.
        // The event consumed that way is not lost, because it is kept as the vector's MSI-X
        // pending bit.
        bool pending = vdc->guest_notifier_pending
                           ? vdc->guest_notifier_pending(vdev, n)
                           : event_notifier_test_and_clear(virtqueue_get_guest_notifier(vq));
        if (pending) {
            msix_set_pending(pci, vector);
        }
    }
}

int virtio_pci_set_guest_notifiers(Device *d, int nvqs, bool assign)
{
    VirtioPciProxy *p = proxy_of(d);
    VirtioDevice *vdev = vdev_of(p);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    nvqs = std::min(nvqs, int(VIRTIO_MAX_QUEUES));
    // Removal must name the same number of queues as the assignment did, after clamping. The count
    // is stored before the vector handlers are installed, because they use it as their bound.
    g_assert(assign || nvqs == p->nvqs_with_notifiers);
    p->nvqs_with_notifiers = nvqs;
    // The vector handlers use the queues' guest notifiers, so they are removed before the
    // notifiers go and, further down, installed only once all the notifiers exist.
    if (!assign && vdc->guest_notifier_mask && msix_present(&p->pci_dev)) {
        msix_unset_vector_notifiers(&p->pci_dev);
    }
    int n = 0;
    int r = 0;
    for (; n < nvqs; n++) {
        if (!virtqueue_get_num(vdev, n)) {
            break;
        }
        r = set_guest_notifier(p, n, assign);
        if (r < 0) {
            break;
        }
    }
    if (r >= 0 && assign && vdc->guest_notifier_mask && msix_present(&p->pci_dev)) {
        r = msix_set_vector_notifiers(&p->pci_dev, vector_unmask, vector_mask, vector_poll);
    }
    if (r < 0 && assign) {
        // n is the number of queues already assigned, in both failure cases. If queue 2 fails, the
        // loop undoes 1 and then 0; if installing the vector handlers fails, every assigned queue
        // is undone.
        while (--n >= 0) {
            set_guest_notifier(p, n, false);
        }
        return r;
    }
    return 0;
}

void virtio_pci_vmstate_change(Device *d, bool running)
{
    VirtioPciProxy *p = proxy_of(d);
    VirtioDevice *vdev = vdev_of(p);
    if (!running) {
        virtio_bus_stop_ioeventfd(&p->bus);
        return;
    }
    // Repairs incoming state in which a driver is active but bus mastering is off. This is
    // optional, and happens before the eventfds are started.
    if (flag(p, VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT) &&
        (vdev->status & VIRTIO_CONFIG_S_DRIVER) &&
        !(p->pci_dev.config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
        pci_default_write_config(&p->pci_dev, PCI_COMMAND,
                                 p->pci_dev.config[PCI_COMMAND] | PCI_COMMAND_MASTER, 1);
    }
    virtio_bus_start_ioeventfd(&p->bus);
}

int virtio_pci_query_nvectors(Device *d)
{
    return int(proxy_of(d)->nvectors);
}

bool virtio_pci_ioeventfd_enabled(Device *d)
{
    return flag(proxy_of(d), VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT);
}

int virtio_pci_ioeventfd_assign(Device *d, EventNotifier *notifier, int n, bool assign)
{
    VirtioPciProxy *p = proxy_of(d);
    // Adds or removes one two-byte eventfd. Removal has to repeat exactly the address, size and
    // match data used when adding, so both go through this one place.
    auto bind = [assign, notifier](MemoryRegion *mr, hwaddr addr, bool match, uint64_t data) {
        if (assign) {
            memory_region_add_eventfd(mr, addr, 2, match, data, notifier);
        } else {
            memory_region_del_eventfd(mr, addr, 2, match, data, notifier);
        }
    };
    if (virtio_pci_modern(p)) {
        // The eventfds mirror the handlers they bypass. In the modern memory region the address
        // identifies the queue, so any data matches; the port I/O and legacy registers are shared
        // by all queues, so there the data must equal n.
        bind(&p->regs[VIRTIO_PCI_REGION_NOTIFY].mr, hwaddr(queue_mem_mult(p)) * n, false, n);
        if (flag(p, VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT)) {
            bind(&p->regs[VIRTIO_PCI_REGION_NOTIFY_PIO].mr, 0, true, n);
        }
    }
    if (virtio_pci_legacy(p)) {
        bind(&p->bar, VIRTIO_PCI_QUEUE_NOTIFY, true, n);
    }
    return 0;
}

AddressSpace *virtio_pci_get_dma_as(Device *d)
{
    return pci_get_address_space(&proxy_of(d)->pci_dev);
}

void virtio_pci_pre_plugged(Device *d, Error **)
{
    VirtioPciProxy *p = proxy_of(d);
    VirtioDevice *vdev = vdev_of(p);
    // VERSION_1 is offered here before the backend has its say. If it is gone by the time
    // virtio_pci_device_plugged runs, the backend does not support modern mode.
    if (virtio_pci_modern(p)) {
        virtio_feature_add(&vdev->host_features, VIRTIO_F_VERSION_1);
    }
    virtio_feature_add(&vdev->host_features, VIRTIO_F_BAD_FEATURE);
}

void virtio_pci_device_plugged(Device *d, Error **errp)
{
    VirtioPciProxy *p = proxy_of(d);
    PCIDevice *pci = &p->pci_dev;
    VirtioDevice *vdev = vdev_of(p);
    uint8_t *config = pci->config;

    // Falls back to legacy when the backend lacks VERSION_1. This must come before modern and
    // legacy are read below, and disabling modern permanently keeps unplug, eventfd setup and
    // saved state in agreement with what was built.
    if (!p->ignore_backend_features && !virtio_host_feature_test(vdev, VIRTIO_F_VERSION_1)) {
        p->disable_modern = true;
        if (!virtio_pci_legacy(p)) {
            error_set_generic(errp,
                              "Device doesn't support modern mode, and legacy mode is disabled");
            error_append_hint(errp, "Set disable-legacy to off\n");
            return;
        }
    }
    bool modern = virtio_pci_modern(p);
    bool legacy = virtio_pci_legacy(p);
    if (p->class_code) {
        pci_config_set_class(config, uint16_t(p->class_code));
    }
    if (legacy) {
        // Legacy drivers see only the low 32 feature bits and could never accept this one, so the
        // combination is refused instead of being offered.
        if (virtio_host_feature_test(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
            error_set_generic(errp, "VIRTIO_F_IOMMU_PLATFORM was supported by neither legacy nor "
                                    "transitional device");
            return;
        }
        // A device with legacy support carries its virtio type in the subsystem ID. A modern-only
        // device has it in the PCI device ID instead, as a fixed base plus the type, with revision
        // 1.
        pci_set_word(config + PCI_SUBSYSTEM_ID, virtio_bus_get_vdev_id(&p->bus));
    } else {
        pci_config_set_vendor_id(config, PCI_VENDOR_ID_REDHAT_QUMRANET);
        pci_config_set_device_id(config,
                                 PCI_DEVICE_ID_VIRTIO_10_BASE + virtio_bus_get_vdev_id(&p->bus));
        pci_config_set_revision(config, 1);
    }
    config[PCI_INTERRUPT_PIN] = 1;

    if (modern) {
        static const char *const names[] = {"virtio-pci-common", "virtio-pci-isr",
                                            "virtio-pci-device", "virtio-pci-notify",
                                            "virtio-pci-notify-pio"};
        const MemoryRegionOps *ops[] = {&common_ops, &isr_ops, &device_ops, &notify_ops,
                                        &notify_pio_ops};
        for (unsigned i = 0; i < 5; i++) {
            // The first two regions get the proxy and the others the virtio device, as their
            // handlers expect.
            void *opaque = i <= VIRTIO_PCI_REGION_ISR ? static_cast<void *>(p) : vdev;
            memory_region_init_io(&p->regs[i].mr, OBJECT(p), ops[i], opaque, names[i],
                                  p->regs[i].size);
        }
        for (unsigned i = 0; i <= VIRTIO_PCI_REGION_NOTIFY; i++) {
            VirtioPciRegion &r = p->regs[i];
            memory_region_add_subregion(&p->modern_bar, r.offset, &r.mr);
            bool notify = i == VIRTIO_PCI_REGION_NOTIFY;
            add_cap(p, uint8_t(r.type), uint8_t(p->modern_mem_bar_idx), r.offset, r.size,
                    notify ? NOTIFY_CAP_LEN : CAP_LEN, notify ? queue_mem_mult(p) : 0);
        }
        // The port I/O notify region lives in a BAR of its own, so it is not mapped in the loop
        // above. Its capability has a multiplier of zero, which puts all queues at the same
        // address.
        if (flag(p, VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT)) {
            memory_region_init(&p->io_bar, OBJECT(p), "virtio-pci-io", 4);
            pci_register_bar(pci, int(p->modern_io_bar_idx), PCI_BASE_ADDRESS_SPACE_IO, &p->io_bar);
            memory_region_add_subregion(&p->io_bar, 0, &p->regs[VIRTIO_PCI_REGION_NOTIFY_PIO].mr);
            add_cap(p, VIRTIO_PCI_CAP_NOTIFY_CFG, uint8_t(p->modern_io_bar_idx), 0, 4,
                    NOTIFY_CAP_LEN, 0);
        }
        pci_register_bar(pci, int(p->modern_mem_bar_idx),
                         PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_PREFETCH |
                             PCI_BASE_ADDRESS_MEM_TYPE_64,
                         &p->modern_bar);
        p->config_cap = add_cap(p, VIRTIO_PCI_CAP_PCI_CFG, 0, 0, 0, NOTIFY_CAP_LEN, 0);
        // The driver steers the window by writing the capability's BAR, offset, length and data
        // fields, so these are made writable; the default config write would otherwise leave them
        // unchanged.
        uint8_t *wmask = pci->wmask + p->config_cap;
        wmask[VIRTIO_PCI_CAP_BAR] = 0xFF;
        pci_set_long(wmask + VIRTIO_PCI_CAP_OFFSET, 0xFFFFFFFF);
        pci_set_long(wmask + VIRTIO_PCI_CAP_LENGTH, 0xFFFFFFFF);
        pci_set_long(wmask + VIRTIO_PCI_CAP_DATA, 0xFFFFFFFF);
    }

    // Failure to set up MSI-X does not fail the plug: nvectors becomes zero and the device works
    // with the interrupt line. Only failures other than lack of support are reported.
    if (p->nvectors) {
        Error *err = nullptr;
        int r = msix_init_exclusive_bar(pci, uint16_t(p->nvectors), uint8_t(p->msix_bar_idx), &err);
        if (r < 0) {
            if (r != -ENOTSUP) {
                error_report("unable to init msix vectors to %u", p->nvectors);
            }
            error_free(err);
            p->nvectors = 0;
        }
    }
    pci->config_write = virtio_write_config;
    pci->config_read = virtio_read_config;

    if (legacy) {
        // Runs after the MSI-X setup because its result decides the size. MSI-X being present is
        // enough to reserve the larger layout, as the guest may enable it later. The size is a
        // power of two, as BARs require: 24 plus 60 config bytes gives 84, rounded up to 128.
        uint32_t base = msix_present(pci) ? LEGACY_CONFIG_BASE_MSIX : LEGACY_CONFIG_BASE;
        uint64_t size = std::bit_ceil(uint64_t(base) + vdev->config_len);
        memory_region_init_io(&p->bar, OBJECT(p), &legacy_ops, p, "virtio-pci", size);
        pci_register_bar(pci, int(p->legacy_io_bar_idx), PCI_BASE_ADDRESS_SPACE_IO, &p->bar);
    }
}

void virtio_pci_device_unplugged(Device *d)
{
    VirtioPciProxy *p = proxy_of(d);
    virtio_bus_stop_ioeventfd(&p->bus);
    // The subregions are removed under the same conditions that mapped them in
    // virtio_pci_device_plugged.
    if (!virtio_pci_modern(p)) {
        return;
    }
    for (unsigned i = 0; i <= VIRTIO_PCI_REGION_NOTIFY; i++) {
        memory_region_del_subregion(&p->modern_bar, &p->regs[i].mr);
    }
    if (flag(p, VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT)) {
        memory_region_del_subregion(&p->io_bar, &p->regs[VIRTIO_PCI_REGION_NOTIFY_PIO].mr);
    }
}

void virtio_pci_bus_class_init(ObjectClass *klass, void *)
{
    BusClass *bc = BUS_CLASS(klass);
    VirtioBusClass *k = VIRTIO_BUS_CLASS(klass);
    bc->max_dev = 1;
    k->notify = virtio_pci_notify;
    k->save_config = virtio_pci_save_config;
    k->load_config = virtio_pci_load_config;
    k->save_queue = virtio_pci_save_queue;
    k->load_queue = virtio_pci_load_queue;
    k->save_extra_state = virtio_pci_save_extra_state;
    k->load_extra_state = virtio_pci_load_extra_state;
    k->has_extra_state = virtio_pci_has_extra_state;
    k->query_guest_notifiers = virtio_pci_query_guest_notifiers;
    k->set_guest_notifiers = virtio_pci_set_guest_notifiers;
    k->vmstate_change = virtio_pci_vmstate_change;
    k->pre_plugged = virtio_pci_pre_plugged;
    k->device_plugged = virtio_pci_device_plugged;
    k->device_unplugged = virtio_pci_device_unplugged;
    k->query_nvectors = virtio_pci_query_nvectors;
    k->ioeventfd_enabled = virtio_pci_ioeventfd_enabled;
    k->ioeventfd_assign = virtio_pci_ioeventfd_assign;
    k->get_dma_as = virtio_pci_get_dma_as;
}

// ---- The proxy type ----

bool on_express_port(PCIDevice *pci)
{
    // True only below an express port. A device directly on the root bus does not count, even if
    // that bus is express.
    PCIBus *bus = pci_get_bus(pci);
    return pci_bus_is_express(bus) && !pci_bus_is_root(bus);
}

void virtio_pci_realize(PCIDevice *pci, Error **errp)
{
    VirtioPciProxy *p = VIRTIO_PCI(pci);
    VirtioPciClass *k = VIRTIO_PCI_GET_CLASS(pci);
    bool express_port = on_express_port(pci);

    p->legacy_io_bar_idx = 0;
    p->msix_bar_idx = 1;
    p->modern_io_bar_idx = 2;
    p->modern_mem_bar_idx = 4;
    uint32_t mult = queue_mem_mult(p);
    const VirtioPciRegion layout[] = {
        {{}, 0x0000, 0x1000, VIRTIO_PCI_CAP_COMMON_CFG},
        {{}, 0x1000, 0x1000, VIRTIO_PCI_CAP_ISR_CFG},
        {{}, 0x2000, 0x1000, VIRTIO_PCI_CAP_DEVICE_CFG},
        {{}, 0x3000, mult * VIRTIO_MAX_QUEUES, VIRTIO_PCI_CAP_NOTIFY_CFG},
        {{}, 0, 4, VIRTIO_PCI_CAP_NOTIFY_CFG},
    };
    for (unsigned i = 0; i < 5; i++) {
        p->regs[i].offset = layout[i].offset;
        p->regs[i].size = layout[i].size;
        p->regs[i].type = layout[i].type;
    }
    // The BAR must hold three 4 KiB regions plus the notify area, rounded up to a power of two. If
    // there were 1024 queues, a stride of 4 would need 0x4000 bytes, while a page per queue would
    // need 0x403000, rounded up to 0x800000.
    uint64_t modern_size = std::bit_ceil(uint64_t(0x3000) + mult * VIRTIO_MAX_QUEUES);
    memory_region_init(&p->modern_bar, OBJECT(p), "virtio-pci", modern_size);

    // Automatic means modern only below an express port and both modes elsewhere. It has to be
    // settled before virtio_pci_legacy is asked in the check below.
    if (p->disable_legacy == ON_OFF_AUTO_AUTO) {
        p->disable_legacy = express_port ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
    }
    if (!virtio_pci_modern(p) && !virtio_pci_legacy(p)) {
        error_set_generic(errp, "device cannot work as neither modern nor legacy mode is enabled");
        error_append_hint(errp, "Set either disable-modern or disable-legacy to off\n");
        return;
    }

    if (express_port && pci_is_express(pci)) {
        int pos = pcie_endpoint_cap_init(pci, 0);
        g_assert(pos > 0);
        pos = pci_add_capability(pci, PCI_CAP_ID_PM, 0, 8, errp);
        if (pos < 0) {
            return;
        }
        p->pm_cap = uint16_t(pos);
        // Offset 2 in the power management capability holds its version, here 3. Offset 4 is the
        // control register, whose low two bits select the power state and become writable only
        // with the PM flag set.
        pci_set_word(pci->config + pos + 2, 0x3);
        if (flag(p, VIRTIO_PCI_FLAG_INIT_DEVERR_BIT)) {
            pcie_cap_deverr_init(pci);
        }
        if (flag(p, VIRTIO_PCI_FLAG_INIT_LNKCTL_BIT)) {
            pcie_cap_lnkctl_init(pci);
        }
        if (flag(p, VIRTIO_PCI_FLAG_INIT_PM_BIT)) {
            pci_set_word(pci->wmask + pos + 4, 0x3);
        }
        if (flag(p, VIRTIO_PCI_FLAG_ATS_BIT)) {
            pcie_ats_init(pci, 0x100);
        }
    } else {
        // virtio_pci_dc_realize marked the device as express without knowing its slot. On any
        // other bus the mark is taken back, and virtio_pci_reset then skips the express registers.
        pci->cap_present &= ~ZYVA_PCI_CAP_EXPRESS;
    }

    // The bus must exist before the subclass realize hook runs, since that is where its virtio
    // device can be attached.
    virtio_pci_bus_new(&p->bus, sizeof(p->bus), p);
    if (k->realize) {
        k->realize(p, errp);
    }
}

void virtio_pci_exit(PCIDevice *pci)
{
    msix_uninit_exclusive_bar(pci);
}

void virtio_pci_dc_realize(Device *d, Error **errp)
{
    VirtioPciClass *k = VIRTIO_PCI_GET_CLASS(d);
    VirtioPciProxy *p = VIRTIO_PCI(d);
    PCIDevice *pci = &p->pci_dev;
    // Set before the parent's realize, so that this already treats the device as express.
    // Legacy-only devices and those with the disable flag stay conventional PCI.
    if (!flag(p, VIRTIO_PCI_FLAG_DISABLE_PCIE_BIT) && virtio_pci_modern(p)) {
        pci->cap_present |= ZYVA_PCI_CAP_EXPRESS;
    }
    k->parent_dc_realize(d, errp);
}

const DeviceProperty virtio_pci_properties[] = {
    DEFINE_PROP_BIT("virtio-pci-bus-master-bug-migration", VirtioPciProxy, flags,
                    VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT, false),
    DEFINE_PROP_BIT("migrate-extra", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_MIGRATE_EXTRA_BIT,
                    true),
    DEFINE_PROP_BIT("modern-pio-notify", VirtioPciProxy, flags,
                    VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT, false),
    DEFINE_PROP_BIT("x-disable-pcie", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_DISABLE_PCIE_BIT,
                    false),
    DEFINE_PROP_BIT("page-per-vq", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT, false),
    DEFINE_PROP_BIT("ats", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_ATS_BIT, false),
    DEFINE_PROP_BIT("x-pcie-deverr-init", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_INIT_DEVERR_BIT,
                    true),
    DEFINE_PROP_BIT("x-pcie-lnkctl-init", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_INIT_LNKCTL_BIT,
                    true),
    DEFINE_PROP_BIT("x-pcie-pm-init", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_INIT_PM_BIT, true),
    DEFINE_PROP_ON_OFF_AUTO("disable-legacy", VirtioPciProxy, disable_legacy, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_BOOL("disable-modern", VirtioPciProxy, disable_modern, false),
    DEFINE_PROP_BOOL("x-ignore-backend-features", VirtioPciProxy, ignore_backend_features, false),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    PCIDeviceClass *k = reinterpret_cast<PCIDeviceClass *>(klass);
    VirtioPciClass *vpciklass = VIRTIO_PCI_CLASS(klass);
    dc->props = virtio_pci_properties;
    k->realize = virtio_pci_realize;
    k->exit = virtio_pci_exit;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->revision = 0;
    k->class_id = 0x00FF;
    // Puts virtio_pci_dc_realize in front of the inherited realize and keeps the inherited one in
    // parent_dc_realize, which the new function has to call.
    device_class_set_parent_realize(dc, virtio_pci_dc_realize, &vpciklass->parent_dc_realize);
    dc->reset = virtio_pci_reset;
}

// The device may sit on either kind of bus, which is why the express mark is decided per instance.
// The empty entry ends the list.
const InterfaceRegistration virtio_pci_interfaces[] = {
    {INTERFACE_PCIE_DEVICE},
    {INTERFACE_CONVENTIONAL_PCI_DEVICE},
    {},
};

} // namespace

// Registered with the proxy types, in their order (virtio-pci-proxies.cc).
const TypeRegistration virtio_pci_bus_info = {
    .name = TYPE_VIRTIO_PCI_BUS,
    .parent = TYPE_VIRTIO_BUS,
    .instance_size = sizeof(VirtioBus),
    .class_size = sizeof(VirtioBusClass),
    .class_init = virtio_pci_bus_class_init,
};

const TypeRegistration virtio_pci_info = {
    .name = TYPE_VIRTIO_PCI,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(VirtioPciProxy),
    .abstract = true,
    .class_size = sizeof(VirtioPciClass),
    .class_init = virtio_pci_class_init,
    .interfaces = virtio_pci_interfaces,
};

void virtio_pci_bus_new(VirtioBus *bus, size_t bus_size, VirtioPciProxy *dev)
{
    zbus_init(bus, bus_size, TYPE_VIRTIO_PCI_BUS, &dev->pci_dev.zdev, "virtio-bus");
}

void virtio_pci_reset(Device *dev)
{
    VirtioPciProxy *p = VIRTIO_PCI(dev);
    PCIDevice *pci = &p->pci_dev;
    // Eventfds are stopped before the device behind them is reset. Vector uses and collected queue
    // settings are then cleared, so the next driver starts without enabled queues or leftover ring
    // addresses.
    virtio_bus_stop_ioeventfd(&p->bus);
    virtio_bus_reset(&p->bus);
    msix_unuse_all_vectors(pci);
    for (VirtioPciQueue &q : p->vqs) {
        q = VirtioPciQueue{};
    }
    if (pci_is_express(pci)) {
        pcie_cap_deverr_reset(pci);
        pcie_cap_lnkctl_reset(pci);
        if (p->pm_cap) {
            // Clearing the control register returns the device to power state D0. A zero pm_cap
            // means the capability was never added.
            pci_set_word(pci->config + p->pm_cap + 4, 0);
        }
    }
}
