// The virtio MMIO transport: the legacy register window, the interrupt
// line and the operations of its one-device virtio bus.  Selectors, queue
// indexes and page sizes come from the guest and are checked where they
// enter; the transport's three registers travel in the device's state.
#include "util/osdep.h"

#include "hw/virtio/virtio-mmio.h"

#include "hw/irq.h"
#include "hw/zdev-properties.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "virtio-internal.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>

namespace {

// Largest shift that is defined on a 32-bit value. The page-size write and the migration load both
// hold guest_page_shift to 0..31, so the PFN shifts need no check of their own.
constexpr uint32_t MAX_PAGE_SHIFT = 31;

// The argument must be the transport itself. The virtio device plugged into its bus is a Device
// too, but has to be traced back to its transport first, as virtio_mmio_bus_get_dev_path does.
VirtioMmioProxy *proxy_of(Device *d)
{
    return VIRTIO_MMIO(d);
}

// Null while the slot is empty; the register handlers and virtio_mmio_update_irq test for that
// before touching the device.
VirtioDevice *vdev_of(VirtioMmioProxy *p)
{
    return virtio_bus_get_device(&p->bus);
}

// Offsets here count from the start of the configuration space, not of the register window. A
// width other than 1, 2 or 4 reads as 0.
uint64_t config_read(VirtioDevice *vdev, uint32_t off, unsigned size)
{
    switch (size) {
    case 1:
        return virtio_config_readb(vdev, off);
    case 2:
        return virtio_config_readw(vdev, off);
    case 4:
        return virtio_config_readl(vdev, off);
    default:
        return 0;
    }
}

void config_write(VirtioDevice *vdev, uint32_t off, uint32_t value, unsigned size)
{
    switch (size) {
    case 1:
        virtio_config_writeb(vdev, off, value);
        break;
    case 2:
        virtio_config_writew(vdev, off, value);
        break;
    case 4:
        virtio_config_writel(vdev, off, value);
        break;
    default:
        break;
    }
}

// Serves a guest load. Configuration space takes 1, 2 or 4 byte accesses, while the registers
// below it answer only 4-byte ones; a wrong width or an unknown offset reads as 0 and is not
// reported.
uint64_t virtio_mmio_read(void *opaque, hwaddr offset, unsigned size)
{
    VirtioMmioProxy *p = static_cast<VirtioMmioProxy *>(opaque);
    VirtioDevice *vdev = vdev_of(p);
    // A probe of an empty slot still finds the transport, with device id 0.
    if (!vdev) {
        switch (offset) {
        case VIRTIO_MMIO_MAGIC_VALUE:
            return VIRTIO_MMIO_MAGIC;
        case VIRTIO_MMIO_VERSION:
            return VIRTIO_MMIO_TRANSPORT_VERSION;
        case VIRTIO_MMIO_VENDOR_ID:
            return VIRTIO_MMIO_VENDOR;
        default:
            return 0;
        }
    }
    // Tested before the width check below, which would otherwise turn byte and halfword
    // configuration reads into 0.
    if (offset >= VIRTIO_MMIO_CONFIG) {
        return config_read(vdev, uint32_t(offset - VIRTIO_MMIO_CONFIG), size);
    }
    if (size != 4) {
        return 0;
    }
    switch (offset) {
    case VIRTIO_MMIO_MAGIC_VALUE:
        return VIRTIO_MMIO_MAGIC;
    case VIRTIO_MMIO_VERSION:
        return VIRTIO_MMIO_TRANSPORT_VERSION;
    case VIRTIO_MMIO_DEVICE_ID:
        return vdev->device_id;
    case VIRTIO_MMIO_VENDOR_ID:
        return VIRTIO_MMIO_VENDOR;
    case VIRTIO_MMIO_HOST_FEATURES:
        // Bits 32-63 are never offered here: this is a legacy transport.
        return p->host_features_sel ? 0 : uint32_t(vdev->host_features);
    // The size of the selected queue serves only as a sign that the queue exists: the guest sees
    // the general maximum, or 0 for a queue the device lacks.
    case VIRTIO_MMIO_QUEUE_NUM_MAX:
        return virtqueue_get_num(vdev, vdev->queue_sel) ? VIRTQUEUE_MAX_ENTRIES : 0;
    // The inverse of the QueuePFN write: with a shift of 12, a table at 0x80000000 reads back as
    // 0x80000.
    case VIRTIO_MMIO_QUEUE_PFN:
        return uint32_t(virtqueue_get_desc_addr(vdev, vdev->queue_sel) >> p->guest_page_shift);
    case VIRTIO_MMIO_INTERRUPT_STATUS:
        return vdev->isr.load();
    case VIRTIO_MMIO_STATUS:
        return vdev->status;
    default:
        return 0;
    }
}

// The order around virtio_set_status matters. Event handling stops before the device leaves
// DRIVER_OK and starts only after the device has seen it, so kicks are not taken by event files
// while the status says the driver is not ready.
void write_status(VirtioMmioProxy *p, VirtioDevice *vdev, uint32_t value)
{
    bool driver_ok = value & VIRTIO_CONFIG_S_DRIVER_OK;
    if (!driver_ok) {
        virtio_bus_stop_ioeventfd(&p->bus);
    }
    virtio_set_status(vdev, uint8_t(value));
    if (driver_ok) {
        virtio_bus_start_ioeventfd(&p->bus);
    }
    // Looks at the status the device now holds, not at the written word; a guest writing 0 thereby
    // asks for a full reset.
    if (vdev->status == 0) {
        virtio_reset(vdev);
    }
}

// Serves a guest store. With no device plugged in, every write is dropped, including those to the
// transport's own selector registers.
void virtio_mmio_write(void *opaque, hwaddr offset, uint64_t data, unsigned size)
{
    VirtioMmioProxy *p = static_cast<VirtioMmioProxy *>(opaque);
    VirtioDevice *vdev = vdev_of(p);
    uint32_t value = uint32_t(data);
    if (!vdev) {
        return;
    }
    if (offset >= VIRTIO_MMIO_CONFIG) {
        config_write(vdev, uint32_t(offset - VIRTIO_MMIO_CONFIG), value, size);
        return;
    }
    if (size != 4) {
        return;
    }
    switch (offset) {
    case VIRTIO_MMIO_HOST_FEATURES_SEL:
        p->host_features_sel = value;
        break;
    // Only the low feature word is accepted. A write made while the selector is nonzero is
    // dropped, matching the read side, which offers nothing above bit 31.
    case VIRTIO_MMIO_GUEST_FEATURES:
        if (!p->guest_features_sel) {
            virtio_set_features(vdev, value);
        }
        break;
    case VIRTIO_MMIO_GUEST_FEATURES_SEL:
        p->guest_features_sel = value;
        break;
    // Turns the page size into a shift: 4096 has 12 trailing zeros and gives 12. A size of 0 ends
    // up as shift 0, so a PFN is then taken as a plain byte address.
    case VIRTIO_MMIO_GUEST_PAGE_SIZE: {
        // A page size of 0 counts 32 trailing zeros, more than a shift may be.
        uint32_t shift = uint32_t(std::countr_zero(value));
        p->guest_page_shift = shift > MAX_PAGE_SHIFT ? 0 : shift;
        break;
    }
    // An index out of range leaves the earlier selection in place, so queue_sel stays a valid
    // index for the queue registers that use it unchecked.
    case VIRTIO_MMIO_QUEUE_SEL:
        if (value < VIRTIO_MAX_QUEUES) {
            vdev->queue_sel = uint16_t(value);
        }
        break;
    // The clamp keeps the conversion to int from going negative: 0xFFFFFFFF becomes 0x7FFFFFFF.
    // The rings are placed again afterwards because their positions behind the descriptor table
    // depend on the queue size.
    case VIRTIO_MMIO_QUEUE_NUM:
        virtqueue_set_num(vdev, vdev->queue_sel, int(std::min<uint32_t>(value, INT32_MAX)));
        virtqueue_place_rings(vdev, vdev->queue_sel);
        break;
    case VIRTIO_MMIO_QUEUE_ALIGN:
        virtio_queue_set_align(vdev, vdev->queue_sel, int(value));
        break;
    // A PFN of 0 resets the whole device, not just the selected queue. Otherwise the value is
    // widened before the shift: 0x100000 with a shift of 12 is 0x100000000, which would be lost in
    // 32 bits.
    case VIRTIO_MMIO_QUEUE_PFN:
        if (!value) {
            virtio_reset(vdev);
        } else {
            virtqueue_set_desc_addr(vdev, vdev->queue_sel, uint64_t(value) << p->guest_page_shift);
        }
        break;
    case VIRTIO_MMIO_QUEUE_NOTIFY:
        if (value < VIRTIO_MAX_QUEUES) {
            virtio_queue_notify(vdev, int(value));
        }
        break;
    // Clears only the acknowledged bits: with isr 3, an acknowledge of 1 leaves 2 pending. The
    // refresh has to come after the clear, or it would still see the old bits.
    case VIRTIO_MMIO_INTERRUPT_ACK:
        vdev->isr.fetch_and(uint8_t(~value));
        virtio_refresh_irq(vdev);
        break;
    case VIRTIO_MMIO_STATUS:
        write_status(p, vdev, value);
        break;
    default:
        break;
    }
}

// Guest accesses of up to 8 bytes are valid, but the handlers implement at most 4, so the memory
// core splits a wider one and they never see size 8.
const MemoryRegionOps virtio_mmio_ops = {
    .read = virtio_mmio_read,
    .write = virtio_mmio_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Bus operations ----

void virtio_mmio_update_irq(Device *d, uint16_t)
{
    // There is one line for all causes, so the vector argument is ignored and the line is high as
    // long as any isr bit is set.
    VirtioMmioProxy *p = proxy_of(d);
    VirtioDevice *vdev = vdev_of(p);
    if (!vdev) {
        return;
    }
    irq_set_level(p->irq, vdev->isr.load() != 0);
}

// Three big-endian words, in the order virtio_mmio_load_config reads them; changing one side alone
// breaks migration.
void virtio_mmio_save_config(Device *d, ZYVAFile *f)
{
    VirtioMmioProxy *p = proxy_of(d);
    zyva_file_put_be32(f, p->host_features_sel);
    zyva_file_put_be32(f, p->guest_features_sel);
    zyva_file_put_be32(f, p->guest_page_shift);
}

// A stored shift the page-size register could never produce is refused:
// it would move every queue's rings on the next QueuePFN write.
int virtio_mmio_load_config(Device *d, ZYVAFile *f)
{
    // All three words are read into locals first, so a refused stream leaves the proxy's registers
    // as they were.
    VirtioMmioProxy *p = proxy_of(d);
    uint32_t host_sel = zyva_file_get_be32(f);
    uint32_t guest_sel = zyva_file_get_be32(f);
    uint32_t shift = zyva_file_get_be32(f);
    if (shift > MAX_PAGE_SHIFT) {
        return -EINVAL;
    }
    p->host_features_sel = host_sel;
    p->guest_features_sel = guest_sel;
    p->guest_page_shift = shift;
    return 0;
}

// No accelerator here has event files, so kicks are always handled directly.
bool virtio_mmio_ioeventfd_enabled(Device *)
{
    return false;
}

// All queues share one notify register and the guest writes the queue index to it, so each event
// file is matched on a 4-byte write of the value n.
int virtio_mmio_ioeventfd_assign(Device *d, EventNotifier *notifier, int n, bool assign)
{
    VirtioMmioProxy *p = proxy_of(d);
    if (assign) {
        memory_region_add_eventfd(&p->iomem, VIRTIO_MMIO_QUEUE_NOTIFY, 4, true, uint64_t(n),
                                  notifier);
    } else {
        memory_region_del_eventfd(&p->iomem, VIRTIO_MMIO_QUEUE_NOTIFY, 4, true, uint64_t(n),
                                  notifier);
    }
    return 0;
}

// The mask is the inverse of assign: a newly assigned notifier is unmasked, a released one masked.
// If assigning fails, the mask is left alone.
int set_guest_notifier(VirtioMmioProxy *p, int n, bool assign, bool with_irqfd)
{
    VirtioDevice *vdev = vdev_of(p);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    int r = virtqueue_assign_guest_notifier(virtio_queue_at(vdev, n), assign, with_irqfd);
    if (r < 0) {
        return r;
    }
    if (vdc->guest_notifier_mask && vdev->use_guest_notifier_mask) {
        vdc->guest_notifier_mask(vdev, n, !assign);
    }
    return 0;
}

int virtio_mmio_set_guest_notifiers(Device *d, int nvqs, bool assign)
{
    VirtioMmioProxy *p = proxy_of(d);
    VirtioDevice *vdev = vdev_of(p);
    nvqs = std::min(nvqs, int(VIRTIO_MAX_QUEUES));
    // Queues are taken in order up to the first one of size 0. If queue 2 fails, queues 1 and 0
    // are released again and the error is returned; queue 2 itself is not touched again.
    int n = 0;
    for (; n < nvqs && virtqueue_get_num(vdev, n); n++) {
        int r = set_guest_notifier(p, n, assign, false);
        if (r < 0) {
            while (--n >= 0) {
                set_guest_notifier(p, n, false, false);
            }
            return r;
        }
    }
    return 0;
}

char *virtio_mmio_bus_get_dev_path(Device *dev)
{
    // dev is the virtio device, so its parent bus leads to the transport whose address goes into
    // the path.
    Device *proxy_dev = dev->parent_bus->parent;
    VirtioMmioProxy *p = proxy_of(proxy_dev);
    char *proxy_path = zdev_get_dev_path(proxy_dev);
    if (!p->format_transport_address) {
        return proxy_path;
    }
    SysBusDevice *sbd = &p->parent_obj;
    // The path is built from the address of mapping 0, so that must be the only mapping and must
    // be this register window.
    g_assert(sbd->num_mmio == 1);
    g_assert(sbd->mmio[0].memory == &p->iomem);
    unsigned long long base = sbd->mmio[0].addr;
    // The address makes several transports distinguishable: base 0xa000000 without a parent path
    // gives "virtio-mmio@000000000a000000".
    char *path = proxy_path ? g_strdup_printf("%s/virtio-mmio@%016llx", proxy_path, base)
                            : g_strdup_printf("virtio-mmio@%016llx", base);
    g_free(proxy_path);
    return path;
}

void virtio_mmio_bus_class_init(ObjectClass *klass, void *)
{
    BusClass *bc = BUS_CLASS(klass);
    VirtioBusClass *k = VIRTIO_BUS_CLASS(klass);
    bc->max_dev = 1;
    bc->get_dev_path = virtio_mmio_bus_get_dev_path;
    k->notify = virtio_mmio_update_irq;
    k->save_config = virtio_mmio_save_config;
    k->load_config = virtio_mmio_load_config;
    k->set_guest_notifiers = virtio_mmio_set_guest_notifiers;
    k->ioeventfd_enabled = virtio_mmio_ioeventfd_enabled;
    k->ioeventfd_assign = virtio_mmio_ioeventfd_assign;
    // Goes with the QueueAlign register, through which the guest chooses the alignment itself.
    k->has_variable_vring_alignment = true;
}

// ---- The proxy type ----

void virtio_mmio_realizefn(Device *d, Error **)
{
    // The proxy is passed as the opaque pointer that the read and write handlers cast back. The
    // window is registered as the first sysbus mapping, which the device path relies on.
    VirtioMmioProxy *p = proxy_of(d);
    SysBusDevice *sbd = &p->parent_obj;
    zbus_init(&p->bus, sizeof(p->bus), TYPE_VIRTIO_MMIO_BUS, d, nullptr);
    sysbus_init_irq(sbd, &p->irq);
    memory_region_init_io(&p->iomem, OBJECT(d), &virtio_mmio_ops, p, TYPE_VIRTIO_MMIO,
                          VIRTIO_MMIO_WINDOW_SIZE);
    sysbus_init_mmio(sbd, &p->iomem);
}

void virtio_mmio_reset(Device *d)
{
    VirtioMmioProxy *p = proxy_of(d);
    // Event handling stops before the device is reset under it; the transport's registers are
    // cleared last, so the guest must set its page size again.
    virtio_bus_stop_ioeventfd(&p->bus);
    virtio_bus_reset(&p->bus);
    p->host_features_sel = 0;
    p->guest_features_sel = 0;
    p->guest_page_shift = 0;
}

const DeviceProperty virtio_mmio_properties[] = {
    DEFINE_PROP_BOOL("format_transport_address", VirtioMmioProxy, format_transport_address, true),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_mmio_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    dc->realize = virtio_mmio_realizefn;
    dc->reset = virtio_mmio_reset;
    dc->categories |= 1ul << DEVICE_CATEGORY_MISC;
    dc->props = virtio_mmio_properties;
}

const TypeRegistration virtio_mmio_info = {
    .name = TYPE_VIRTIO_MMIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(VirtioMmioProxy),
    .class_init = virtio_mmio_class_init,
};

const TypeRegistration virtio_mmio_bus_info = {
    .name = TYPE_VIRTIO_MMIO_BUS,
    .parent = TYPE_VIRTIO_BUS,
    .instance_size = sizeof(VirtioBus),
    .class_size = sizeof(VirtioBusClass),
    .class_init = virtio_mmio_bus_class_init,
};

void virtio_mmio_register_types()
{
    type_register_static(&virtio_mmio_bus_info);
    type_register_static(&virtio_mmio_info);
}

} // namespace

type_init(virtio_mmio_register_types)
