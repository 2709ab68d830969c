/*
 * Supplies a fake transport, bus and device so that virtio core code can run against a plain host
 * buffer standing in for guest memory. Bus callbacks record what the core asked for in a
 * TransportLog or answer from values planted there, and device callbacks do the same with fields
 * of the device. A test creates the transport, then its bus, then the device, sets the device's
 * fields, and only then realizes it; after that it lays out rings, registers them and fills them
 * through the ram helpers. Types, RAM and main loop are set up once per process, so each fixture
 * run clears the RAM instead of allocating it again.
 */
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-test.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "hw/zdev-properties.h"
#include "util/error.h"

#include <cstring>
#include <mutex>

namespace {

MemoryRegion *ram_regions[2];
uint8_t *ram_host;

VirtioTestTransport *transport_of(Device *d)
{
    return reinterpret_cast<VirtioTestTransport *>(d);
}

void t_notify(Device *d, uint16_t vector)
{
    TransportLog *log = transport_of(d)->log;
    // A notification raised outside the main context is counted here and still listed below, so
    // the counter is a subset of the list.
    if (zyva_get_current_aio_context() != zyva_get_aio_context()) {
        log->notified_on_io_thread++;
    }
    log->notified.push_back(vector);
}

int t_query_nvectors(Device *d)
{
    return transport_of(d)->log->nvectors;
}

bool t_ioeventfd_enabled(Device *d)
{
    return transport_of(d)->log->ioeventfd_enabled;
}

int t_ioeventfd_assign(Device *d, EventNotifier *, int n, bool assign)
{
    TransportLog *log = transport_of(d)->log;
    // A refused assign is not logged, and deassign never fails, so a caller can roll back. With
    // assign_fail_at 2, assigning 0, 1, 2 logs (0, true) and (1, true), then returns -EBUSY.
    if (assign && n == log->assign_fail_at) {
        return -EBUSY;
    }
    log->assigned.emplace_back(n, assign);
    return 0;
}

// Real notifiers with nobody reading them: a completion may signal them.
int t_set_guest_notifiers(Device *d, int nvqs, bool assign)
{
    VirtioTestTransport *t = transport_of(d);
    t->log->guest_notifiers.emplace_back(nvqs, assign);
    VirtioDevice *vdev = virtio_bus_get_device(t->bus);
    for (int n = 0; n < nvqs; n++) {
        EventNotifier *e = virtqueue_get_guest_notifier(virtio_queue_at(vdev, n));
        if (assign) {
            // Zero starts the notifier unsignalled. Each assign needs a matching call with assign
            // false and the same nvqs, or descriptors stay open.
            event_notifier_init(e, 0);
        } else {
            event_notifier_cleanup(e);
        }
    }
    return 0;
}

AddressSpace *t_get_dma_as(Device *d)
{
    return transport_of(d)->log->with_dma_as ? &address_space_memory : nullptr;
}

// Class data selects how capable the bus is: null leaves only notify and query_nvectors, any
// string adds the ioeventfd and DMA hooks, and "notifiers" adds guest notifiers on top.
void test_bus_class_init(ObjectClass *klass, void *data)
{
    VirtioBusClass *k = VIRTIO_BUS_CLASS(klass);
    BUS_CLASS(klass)->max_dev = 1;
    k->notify = t_notify;
    k->query_nvectors = t_query_nvectors;
    if (data) {
        k->ioeventfd_enabled = t_ioeventfd_enabled;
        k->ioeventfd_assign = t_ioeventfd_assign;
        k->get_dma_as = t_get_dma_as;
    }
    if (data && strcmp(static_cast<const char *>(data), "notifiers") == 0) {
        k->set_guest_notifiers = t_set_guest_notifiers;
    }
}

VirtioTestDevice *test_dev(VirtioDevice *vdev)
{
    return reinterpret_cast<VirtioTestDevice *>(vdev);
}

void handle(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioTestDevice *d = test_dev(vdev);
    // Counting is optional; when an array is given it needs one slot per queue.
    if (d->handled) {
        d->handled[virtqueue_get_index(vq)]++;
    }
}

void dev_realize(Device *dev, Error **errp)
{
    VirtioTestDevice *d = reinterpret_cast<VirtioTestDevice *>(dev);
    // Checked before virtio_init, so a refused device has nothing to undo: 8 queues pass, 9 fail.
    if (d->queues > 8) {
        error_set_generic(errp, "too many test queues");
        return;
    }
    virtio_init(&d->parent_obj, "virtio-test", 0x7E, d->config_size);
    for (uint32_t i = 0; i < d->queues; i++) {
        virtio_queue_add(&d->parent_obj, 16, handle);
    }
}

void dev_unrealize(Device *dev, Error **)
{
    VirtioTestDevice *d = reinterpret_cast<VirtioTestDevice *>(dev);
    // Reads the same count that realize used, so queues must not change while the device is
    // realized.
    for (uint32_t i = 0; i < d->queues; i++) {
        virtio_queue_del(&d->parent_obj, i);
    }
    virtio_cleanup(&d->parent_obj);
}

uint64_t dev_get_features(VirtioDevice *vdev, uint64_t requested, Error **)
{
    VirtioTestDevice *d = test_dev(vdev);
    // Dropping wins over both other sources: requested 0b0011, device 0b0100 and drop 0b0001 give
    // 0b0110.
    return (requested | d->device_features) & ~d->drop_features;
}

void dev_get_config(VirtioDevice *vdev, uint8_t *config)
{
    VirtioTestDevice *d = test_dev(vdev);
    d->get_config_calls++;
    (void)config;
}

void dev_set_config(VirtioDevice *vdev, const uint8_t *)
{
    test_dev(vdev)->set_config_calls++;
}

int dev_validate(VirtioDevice *vdev)
{
    return test_dev(vdev)->validate_result;
}

void dev_class_init(ObjectClass *klass, void *)
{
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    vdc->realize = dev_realize;
    vdc->unrealize = dev_unrealize;
    vdc->get_features = dev_get_features;
    vdc->get_config = dev_get_config;
    vdc->set_config = dev_set_config;
    vdc->validate_features = dev_validate;
}

const TypeRegistration test_types[] = {
    {.name = "virtio-test-transport",
     .parent = TYPE_SYS_BUS_DEVICE,
     .instance_size = sizeof(VirtioTestTransport)},
    {.name = TYPE_VIRTIO_TEST_BUS,
     .parent = TYPE_VIRTIO_BUS,
     .instance_size = sizeof(VirtioBus),
     .class_size = sizeof(VirtioBusClass),
     .class_init = test_bus_class_init,
     .class_data = const_cast<char *>("full")},
    {.name = TYPE_VIRTIO_TEST_BUS_NOTIFIERS,
     .parent = TYPE_VIRTIO_BUS,
     .instance_size = sizeof(VirtioBus),
     .class_size = sizeof(VirtioBusClass),
     .class_init = test_bus_class_init,
     .class_data = const_cast<char *>("notifiers")},
    {.name = TYPE_VIRTIO_TEST_BUS_PLAIN,
     .parent = TYPE_VIRTIO_BUS,
     .instance_size = sizeof(VirtioBus),
     .class_size = sizeof(VirtioBusClass),
     .class_init = test_bus_class_init},
    {.name = TYPE_VIRTIO_TEST_DEVICE,
     .parent = TYPE_VIRTIO_DEVICE,
     .instance_size = sizeof(VirtioTestDevice),
     .class_init = dev_class_init},
};

// own_machine: the memory map and the big lock are this fixture's; else
// another fixture set them up and holds the lock.
void setup_once(bool own_machine)
{
    static std::once_flag once;
    // The first call decides own_machine for the whole process; a later call with the other value
    // does nothing.
    std::call_once(once, [own_machine] {
        zyva_init_main_loop(&error_abort);
        if (own_machine) {
            // Taken before the memory map is built and still held when setup returns.
            zyva_mutex_lock_iothread();
            zdev_test_init();
            exec_memory_init();
        }
        for (const TypeRegistration &t : test_types) {
            type_register_static(&t);
        }
        // One allocation backs both regions, so guest address and buffer offset are equal. A
        // buffer crossing TEST_RAM_SIZE is contiguous for the ram helpers but spans two memory
        // regions for the device.
        ram_host = static_cast<uint8_t *>(g_malloc0(2 * TEST_RAM_SIZE));
        for (int i = 0; i < 2; i++) {
            ram_regions[i] = g_new0(MemoryRegion, 1);
            memory_region_init_ram_ptr(ram_regions[i], nullptr,
                                       i ? "virtio-test-ram2" : "virtio-test-ram", TEST_RAM_SIZE,
                                       ram_host + i * TEST_RAM_SIZE);
            memory_region_add_subregion(get_system_memory(), i * TEST_RAM_SIZE, ram_regions[i]);
        }
    });
}

} // namespace

// Must run before any ram helper, because ram_host is null until then. Unlike SetUp, it does not
// clear RAM on later calls.
void virtio_test_init()
{
    setup_once(false);
}

// The whole access must fit below 2 * TEST_RAM_SIZE.
uint8_t *test_ram(uint64_t addr)
{
    return ram_host + addr;
}
void ram_w16(uint64_t addr, uint16_t v)
{
    // memcpy lets tests use unaligned addresses; the bytes are in host order.
    memcpy(test_ram(addr), &v, 2);
}
void ram_w32(uint64_t addr, uint32_t v)
{
    memcpy(test_ram(addr), &v, 4);
}
void ram_w64(uint64_t addr, uint64_t v)
{
    memcpy(test_ram(addr), &v, 8);
}
uint16_t ram_r16(uint64_t addr)
{
    uint16_t v;
    memcpy(&v, test_ram(addr), 2);
    return v;
}
uint32_t ram_r32(uint64_t addr)
{
    uint32_t v;
    memcpy(&v, test_ram(addr), 4);
    return v;
}

void VirtioTest::SetUp()
{
    setup_once(true);
    memset(ram_host, 0, 2 * TEST_RAM_SIZE);
}

void VirtioTest::TearDown()
{
    // Null when the test built no device. Otherwise the bus and device go down with the transport.
    if (m.transport) {
        object_unparent(OBJECT(m.transport));
    }
    // The device's ring caches and its transport go after a grace period:
    // within the test, however late the RCU thread runs.
    drain_call_rcu();
}

Device *VirtioTest::make_unrealized(const char *type, const char *bus_type)
{
    Device *t = zdev_create(nullptr, "virtio-test-transport");
    m.transport = transport_of(t);
    // Set before the bus exists, because the bus callbacks dereference log without a check.
    m.transport->log = &m.log;
    zdev_realize_or_exit(t);
    m.transport->bus = VIRTIO_BUS(zbus_create(bus_type, t, "virtio-bus"));
    return zdev_create(&m.transport->bus->parent_obj, type);
}

bool VirtioTest::make(const char *bus_type, uint32_t queues, uint32_t config_size)
{
    Device *d = make_unrealized(TYPE_VIRTIO_TEST_DEVICE, bus_type);
    m.dev = reinterpret_cast<VirtioTestDevice *>(d);
    m.vdev = &m.dev->parent_obj;
    // These fields must be in place before realize, which reads queues and config_size to build
    // the device.
    m.dev->queues = queues;
    m.dev->config_size = config_size;
    m.dev->handled = m.handled;
    m.dev->device_features = uint64_t(1) << VIRTIO_F_VERSION_1;
    m.dev->drop_features = drop_features;
    if (iommu_platform) {
        zdev_prop_set_bit(d, "iommu_platform", true);
    }
    return realize(d);
}

bool VirtioTest::realize(Device *d)
{
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    if (err) {
        realize_error = error_get_message(err);
        // The message has to be read before this releases the error.
        error_free(err);
        return false;
    }
    // Serves devices that came from make_unrealized directly; a failed realize leaves m.vdev as it
    // was.
    m.vdev = VIRTIO_DEVICE(d);
    return true;
}

VirtioTest::Ring VirtioTest::ring_at(uint64_t base, unsigned num)
{
    Ring r;
    r.num = num;
    r.desc = base;
    r.avail = base + 16 * num;
    // The available ring takes 6 bytes of fixed fields plus 2 per entry, and the used ring starts
    // on the next 4096 boundary. For base 0 and num 16, avail is 256, its end is 294 and used is
    // 4096.
    r.used = (r.avail + 6 + 2 * num + 4095) & ~uint64_t(4095);
    return r;
}

void VirtioTest::set_rings(int n, const Ring &r)
{
    // Size goes in before the addresses because the length of each ring depends on it.
    virtqueue_set_num(m.vdev, n, int(r.num));
    virtqueue_set_rings(m.vdev, n, r.desc, r.avail, r.used);
}

void VirtioTest::put_desc_at(uint64_t table, unsigned i, uint64_t addr, uint32_t len,
                             uint16_t flags, uint16_t next)
{
    // Descriptors are 16 bytes each: entry 3 of a table at 0x1000 starts at 0x1030, with len at
    // 0x1038, flags at 0x103c and next at 0x103e. Taking a table address lets this fill indirect
    // tables too.
    uint64_t p = table + 16 * uint64_t(i);
    ram_w64(p, addr);
    ram_w32(p + 8, len);
    ram_w16(p + 12, flags);
    ram_w16(p + 14, next);
}

void VirtioTest::put_desc(const Ring &r, unsigned i, uint64_t addr, uint32_t len, uint16_t flags,
                          uint16_t next)
{
    put_desc_at(r.desc, i, addr, len, flags, next);
}

void VirtioTest::publish(const Ring &r, uint16_t head)
{
    // The entry is written before the index that exposes it. The index runs freely and only the
    // slot wraps: with num 16 and avail_idx 17, head goes to slot 1 and the index becomes 18. The
    // counter belongs to the fixture, not the ring, so a second ring continues from the current
    // count unless the test resets it.
    ram_w16(r.avail + 4 + 2 * (avail_idx % r.num), head);
    avail_idx++;
    ram_w16(r.avail + 2, avail_idx);
}

// Changes only the feature bits; a test that depends on device status has to set that itself.
void VirtioTest::negotiate(uint64_t features)
{
    virtio_set_features(m.vdev, features);
}
