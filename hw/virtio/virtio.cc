// The virtio device core: features, status, configuration space,
// interrupts, the broken state and the common saved state.  The queues are
// in virtqueue.cc.
#include "util/osdep.h"

#include "hw/virtio/virtio.h"

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "sysemu/runstate.h"
#include "trace/trace-hw_virtio.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "virtio-internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

// Keeps the state that virtio devices have in common and links three parties: the guest's driver,
// the device class with its hooks, and the transport, found through the parent bus. Guest changes
// to features, status and configuration go through the class hooks before or after the common
// fields are updated, and interrupts leave through the transport's notify hook. Interrupt and
// error work found on an I/O thread is handed to the main loop by a bottom half. A device is set
// up by virtio_init, stopped by virtio_cleanup and freed at finalize; virtio_load reads back
// exactly the order virtio_save wrote.
VirtioBusClass *bus_class_of(VirtioDevice *vdev, Device **proxy)
{
    Bus *bus = vdev->parent_obj.parent_bus;
    // A device on no bus yields null for both results, so callers test the class before using a
    // hook.
    if (!bus) {
        *proxy = nullptr;
        return nullptr;
    }
    *proxy = bus->parent;
    return VIRTIO_BUS_GET_CLASS(bus);
}

void virtio_vmstate_change(void *opaque, int running, RunState)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    bool backend_run = running && (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK);
    // Updated before the status is sent again, so that a set_status hook reading vm_running sees
    // the new state.
    vdev->vm_running = running;
    if (backend_run) {
        // The value does not change; the call is there to run the class's set_status hook. On a
        // start the device goes first and the transport second, on a stop the other way round.
        virtio_set_status(vdev, vdev->status);
    }
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    if (k && k->vmstate_change) {
        k->vmstate_change(proxy, backend_run);
    }
    if (!backend_run) {
        virtio_set_status(vdev, vdev->status);
    }
}

// Runs when a change of the memory map has been committed. Ring mappings made under the old layout
// may no longer hold, so they are made again.
void virtio_memory_commit(MemoryListener *listener)
{
    VirtioDevice *vdev = container_of(listener, VirtioDevice, listener);
    // Stops at the first queue of size 0, so the queues in use are expected to be contiguous from
    // index 0.
    for (unsigned i = 0; i < VIRTIO_MAX_QUEUES && vdev->vq[i].vring.num; i++) {
        virtqueue_map_rings(vdev, i);
    }
}

void virtio_free_queues(VirtioDevice *vdev)
{
    // Finalize also runs for a device whose realize failed before virtio_init, which has no queue
    // array.
    if (!vdev->vq) {
        return;
    }
    // Every queue, deleted ones too: a device deletes its queues at
    // unrealize, before this runs, and their caches must still go.
    for (unsigned i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        virtqueue_release_rings(&vdev->vq[i]);
    }
    g_free(vdev->vq);
    vdev->vq = nullptr;
}

uint32_t config_read(VirtioDevice *vdev, uint32_t addr, unsigned width)
{
    // The sum is taken in 64 bits: address 0xFFFFFFFF plus width 4 would wrap to 3 in 32 bits and
    // pass the check.
    if (uint64_t(addr) + width > vdev->config_len) {
        return 0xFFFFFFFF;
    }
    // The class refreshes the whole buffer on each read, so the bytes below are current and not
    // those of the last access.
    VIRTIO_DEVICE_GET_CLASS(vdev)->get_config(vdev, vdev->config);
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        // The lowest address gives the lowest bits: bytes 0x34, 0x12 read with width 2 give
        // 0x1234.
        v |= uint32_t(vdev->config[addr + i]) << (8 * i);
    }
    return v;
}

// Writes that do not fit entirely inside the space are dropped whole; no part of them is stored.
void config_write(VirtioDevice *vdev, uint32_t addr, uint32_t data, unsigned width)
{
    if (uint64_t(addr) + width > vdev->config_len) {
        return;
    }
    for (unsigned i = 0; i < width; i++) {
        vdev->config[addr + i] = uint8_t(data >> (8 * i));
    }
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->set_config) {
        // The hook gets the whole buffer with the new bytes already in place, not the address or
        // width that changed.
        k->set_config(vdev, vdev->config);
    }
}

} // namespace

// ---- Life cycle ----

void virtio_init(VirtioDevice *vdev, const char *name, uint16_t device_id, size_t config_size)
{
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    // Without a bus or a query hook the count is 0 and no per-vector queue lists are allocated.
    int nvectors = k && k->query_nvectors ? k->query_nvectors(proxy) : 0;
    if (nvectors > 0) {
        vdev->vector_queues = g_new0(VirtQueueList, nvectors);
        vdev->vector_queue_count = nvectors;
    }
    vdev->device_id = device_id;
    vdev->status = 0;
    vdev->isr.store(0);
    vdev->queue_sel = 0;
    vdev->config_vector = VIRTIO_VECTOR_NONE;
    // The full array is allocated at once, so an index below VIRTIO_MAX_QUEUES can be used even
    // for a queue never added; vring.num of 0 marks such a queue.
    vdev->vq = g_new0(VirtQueue, VIRTIO_MAX_QUEUES);
    for (unsigned i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        VirtQueue *vq = &vdev->vq[i];
        vq->vector = VIRTIO_VECTOR_NONE;
        vq->vdev = vdev;
        vq->queue_index = uint16_t(i);
        // Zero is a valid file descriptor, so the zeroed memory alone would not say that the
        // notifier is closed.
        vq->host_notifier.fd = -1;
        vq->guest_notifier.fd = -1;
    }
    vdev->vm_running = runstate_is_running();
    vdev->broken.store(false, std::memory_order_relaxed);
    vdev->name = name;
    vdev->config_len = config_size;
    // With size 0 the pointer is null, and config_len of 0 makes config_read and config_write
    // return before they would touch it.
    vdev->config = config_size ? static_cast<uint8_t *>(g_malloc0(config_size)) : nullptr;
    // The handler gets a raw pointer to the device, so the class's unrealize has to call
    // virtio_cleanup to remove it.
    vdev->vmstate = zyva_add_vm_change_state_handler(virtio_vmstate_change, vdev);
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    vdev->use_guest_notifier_mask = true;
}

// Removes only the run state handler. The queue array and the configuration stay until finalize,
// because the memory listener is still registered and walks the queues. A second call does
// nothing.
void virtio_cleanup(VirtioDevice *vdev)
{
    if (vdev->vmstate) {
        zyva_del_vm_change_state_handler(vdev->vmstate);
        vdev->vmstate = nullptr;
    }
}

// Builds the device in memory the caller provides and makes it a child of the proxy. Once the
// initial reference is dropped, the child property is what keeps it alive. Its properties are
// aliased, so setting one on the proxy sets it on the device.
void virtio_proxy_add_backend(Object *proxy, void *data, size_t vdev_size, const char *vdev_name)
{
    object_initialize(data, vdev_size, vdev_name);
    object_property_add_child(proxy, "virtio-backend", OBJECT(data), &error_abort);
    object_unref(OBJECT(data));
    zdev_alias_all_properties(static_cast<Device *>(data), proxy);
}

// Keeps a copy of the name, which unrealize frees, and replaces an earlier one.
void virtio_set_child_bus_name(VirtioDevice *vdev, const char *bus_name)
{
    g_free(vdev->bus_name);
    vdev->bus_name = g_strdup(bus_name);
}

// Gives null while the device is not on a bus.
VirtioBus *virtio_device_bus(VirtioDevice *vdev)
{
    Bus *bus = vdev->parent_obj.parent_bus;
    return bus ? VIRTIO_BUS(bus) : nullptr;
}

namespace {

// The class's realize comes first, since it calls virtio_init as virtio-rng does; then the
// transport is told, and last the memory listener is added.
void virtio_device_realize(Device *dev, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(dev);
    // virtio_load would run both, so a class may describe its state in one way only.
    g_assert(!vdc->vmsd || !vdc->load);
    Error *err = nullptr;
    if (vdc->realize) {
        vdc->realize(dev, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    virtio_bus_device_plugged(vdev, &err);
    if (err) {
        error_propagate(errp, err);
        if (vdc->unrealize) {
            // The class part had succeeded and has to be undone. Passing null drops a second
            // error, as the plug error is the one reported.
            vdc->unrealize(dev, nullptr);
        }
        return;
    }
    vdev->listener = MemoryListener{};
    vdev->listener.commit = virtio_memory_commit;
    // Registered last: its commit callback walks vdev->vq, which must exist by then.
    memory_listener_register(&vdev->listener, vdev->dma_as);
}

void virtio_device_unrealize(Device *dev, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(dev);
    // The transport lets go of the device before the class deletes the queues.
    virtio_bus_device_unplugged(vdev);
    if (vdc->unrealize) {
        Error *err = nullptr;
        vdc->unrealize(dev, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    g_free(vdev->bus_name);
    vdev->bus_name = nullptr;
}

void virtio_device_instance_finalize(Object *obj)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(obj);
    // A set commit pointer also serves as the mark that the listener was registered; realize may
    // have failed before that. It must be gone before the queues are freed, because its callback
    // reads them.
    if (vdev->listener.commit) {
        memory_listener_unregister(&vdev->listener);
        vdev->listener.commit = nullptr;
    }
    virtio_free_queues(vdev);
    g_free(vdev->config);
    g_free(vdev->vector_queues);
}

} // namespace

// ---- Features ----

int virtio_set_features_nocheck(VirtioDevice *vdev, uint64_t val)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Unsupported bits do not stop the call: host 0x6 and val 0xE store 0x6 and return -1, and the
    // caller decides whether that is an error.
    bool bad = (val & ~vdev->host_features) != 0;
    val &= vdev->host_features;
    if (k->set_features) {
        // The hook gets the new set as its argument while guest_features still holds the old one.
        k->set_features(vdev, val);
    }
    // Must be worked out before guest_features is overwritten; the exclusive or leaves a bit set
    // only where old and new differ.
    bool event_idx_changed =
        virtio_feature_test(vdev->guest_features ^ val, VIRTIO_RING_F_EVENT_IDX);
    vdev->guest_features = val;
    // The event fields join or leave the mapped ring ranges.
    if (event_idx_changed && vdev->vq) {
        for (unsigned i = 0; i < VIRTIO_MAX_QUEUES && vdev->vq[i].vring.num; i++) {
            virtqueue_map_rings(vdev, i);
        }
    }
    return bad ? -1 : 0;
}

// Returns true when the change has to be refused. A false result has a side effect: the data plane
// has been stopped.
bool virtio_change_after_driver_ok(VirtioDevice *vdev, const char *what)
{
    if (vdev->status & VIRTIO_CONFIG_S_DRIVER_OK) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: %s changed after DRIVER_OK: ignored\n", vdev->name, what);
        }
        return true;
    }
    // A driver that kicked before DRIVER_OK may have started the data
    // plane: it stops (its thread done with the queues) before the change,
    // and the next kick starts it again.
    VirtioBus *bus = virtio_device_bus(vdev);
    if (bus && bus->ioeventfd_active) {
        virtio_bus_stop_ioeventfd(bus);
    }
    return false;
}

// FEATURES_OK is tested first, so a request refused for that reason does not stop the data plane.
int virtio_set_features(VirtioDevice *vdev, uint64_t val)
{
    // A legacy driver has no FEATURES_OK.
    if (vdev->status & VIRTIO_CONFIG_S_FEATURES_OK ||
        virtio_change_after_driver_ok(vdev, "the features")) {
        return -EINVAL;
    }
    return virtio_set_features_nocheck(vdev, val);
}

int virtio_validate_features(VirtioDevice *vdev)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // When the host offers this feature the driver must accept it, as its addresses would
    // otherwise not be meant for translation.
    if (virtio_host_feature_test(vdev, VIRTIO_F_IOMMU_PLATFORM) &&
        !virtio_guest_feature_test(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
        return -EFAULT;
    }
    return k->validate_features ? k->validate_features(vdev) : 0;
}

// ---- Status and reset ----

int virtio_set_status(VirtioDevice *vdev, uint8_t val)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    trace_virtio_set_status(vdev, val);
    // Checked only on the step that sets FEATURES_OK. On failure the old status stays, so a driver
    // that reads it back finds the bit clear and knows its features were refused.
    if (virtio_guest_feature_test(vdev, VIRTIO_F_VERSION_1) &&
        !(vdev->status & VIRTIO_CONFIG_S_FEATURES_OK) && (val & VIRTIO_CONFIG_S_FEATURES_OK)) {
        int ret = virtio_validate_features(vdev);
        if (ret) {
            return ret;
        }
    }
    if (k->set_status) {
        // Called before the new value is stored, so the hook can compare vdev->status with val.
        k->set_status(vdev, val);
    }
    vdev->status = val;
    return 0;
}

// Returns the device to its state before any driver touched it. The queues keep their default
// sizes and vdev->vq must have been allocated.
void virtio_reset(VirtioDevice *vdev)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    // Comes first so that the class can stop its work while rings and features are still in place.
    // It cannot fail, since 0 does not ask for FEATURES_OK.
    virtio_set_status(vdev, 0);
    // Both a vCPU's byte order and the target's are little on this guest.
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    if (k->reset) {
        k->reset(vdev);
    }
    // Must precede the notification below, which is swallowed while the device is broken.
    vdev->broken.store(false, std::memory_order_relaxed);
    vdev->guest_features = 0;
    vdev->queue_sel = 0;
    vdev->status = 0;
    vdev->isr.store(0);
    vdev->config_vector = VIRTIO_VECTOR_NONE;
    // With isr at 0 and no vector, this lets the transport bring its interrupt state up to date.
    virtio_notify_vector(vdev, vdev->config_vector);
    for (unsigned i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        VirtQueue *vq = &vdev->vq[i];
        vq->vring.desc = 0;
        vq->vring.avail = 0;
        vq->vring.used = 0;
        vq->last_avail_idx = 0;
        vq->shadow_avail_idx = 0;
        vq->used_idx = 0;
        virtqueue_set_vector(vdev, i, VIRTIO_VECTOR_NONE);
        vq->signalled_used = 0;
        vq->signalled_used_valid = false;
        vq->notification = true;
        // A driver may have chosen another ring size; the next one starts from the default again.
        vq->vring.num = vq->vring.num_default;
        vq->inuse = 0;
        // The cached mappings belong to ring addresses that have just been cleared.
        virtqueue_release_rings(vq);
    }
}

// ---- Configuration space ----

uint32_t virtio_config_readb(VirtioDevice *vdev, uint32_t addr)
{
    // Results are widened to 32 bits with zeros, but an address out of range gives 0xFFFFFFFF at
    // any width, not 0xFF.
    return config_read(vdev, addr, 1);
}
uint32_t virtio_config_readw(VirtioDevice *vdev, uint32_t addr)
{
    return config_read(vdev, addr, 2);
}
uint32_t virtio_config_readl(VirtioDevice *vdev, uint32_t addr)
{
    return config_read(vdev, addr, 4);
}
void virtio_config_writeb(VirtioDevice *vdev, uint32_t addr, uint32_t data)
{
    // Only the low byte counts: data 0x1234 stores 0x34.
    config_write(vdev, addr, data, 1);
}
void virtio_config_writew(VirtioDevice *vdev, uint32_t addr, uint32_t data)
{
    config_write(vdev, addr, data, 2);
}
void virtio_config_writel(VirtioDevice *vdev, uint32_t addr, uint32_t data)
{
    config_write(vdev, addr, data, 4);
}
// The guest is little-endian, so both families read the same bytes.
uint32_t virtio_config_modern_readb(VirtioDevice *vdev, uint32_t addr)
{
    return config_read(vdev, addr, 1);
}
uint32_t virtio_config_modern_readw(VirtioDevice *vdev, uint32_t addr)
{
    return config_read(vdev, addr, 2);
}
uint32_t virtio_config_modern_readl(VirtioDevice *vdev, uint32_t addr)
{
    return config_read(vdev, addr, 4);
}
void virtio_config_modern_writeb(VirtioDevice *vdev, uint32_t addr, uint32_t data)
{
    // Each access runs set_config on its own, so a field written in four byte accesses reaches the
    // hook four times, partly updated at first.
    config_write(vdev, addr, data, 1);
}
void virtio_config_modern_writew(VirtioDevice *vdev, uint32_t addr, uint32_t data)
{
    config_write(vdev, addr, data, 2);
}
void virtio_config_modern_writel(VirtioDevice *vdev, uint32_t addr, uint32_t data)
{
    config_write(vdev, addr, data, 4);
}

// ---- Interrupts ----

namespace {

// Calls the hook directly, so it has to run in the main loop; other threads come here through
// io_thread_notify_bh. A device without a bus raises nothing.
void transport_notify(VirtioDevice *vdev, uint16_t vector)
{
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    if (k && k->notify) {
        k->notify(proxy, vector);
    }
}

// Carries one interrupt from an I/O thread to the main loop. It is on the heap because the sender
// returns before the bottom half runs, which frees it.
struct IoThreadNotify {
    VirtioDevice *vdev;
    uint16_t vector;
};

void io_thread_notify_bh(void *opaque)
{
    auto *n = static_cast<IoThreadNotify *>(opaque);
    // The device may have been unrealized since this was scheduled. The reference keeps its memory
    // valid, but there is nothing left to interrupt.
    if (n->vdev->parent_obj.realized) {
        transport_notify(n->vdev, n->vector);
    }
    // Matches the reference taken in virtio_notify_vector and may free the device, so it follows
    // the last use of it.
    object_unref(OBJECT(n->vdev));
    g_free(n);
}

} // namespace

void virtio_notify_vector(VirtioDevice *vdev, uint16_t vector)
{
    // A broken device sends no more interrupts until it is reset; needs_reset_bh has to clear the
    // flag to get its one through.
    if (vdev->broken.load(std::memory_order_relaxed)) {
        return;
    }
    // An I/O thread does not hold the big lock the transport's interrupt
    // state (the INTx level, the MSI-X table, the interrupt controller)
    // belongs to: the main loop raises the interrupt for it.  Queue
    // interrupts take the guest notifier instead; this is the rest, as the
    // configuration interrupt of a device an I/O thread found broken.
    if (zyva_get_current_aio_context() != zyva_get_aio_context()) {
        auto *n = g_new(IoThreadNotify, 1);
        n->vdev = vdev;
        n->vector = vector;
        object_ref(OBJECT(vdev));
        aio_bh_schedule_oneshot(zyva_get_aio_context(), io_thread_notify_bh, n);
        return;
    }
    transport_notify(vdev, vector);
}

// No event is signalled here; the transport only looks at isr again.
void virtio_refresh_irq(VirtioDevice *vdev)
{
    virtio_notify_vector(vdev, VIRTIO_VECTOR_NONE);
}

void virtio_isr_set(VirtioDevice *vdev, uint8_t bits)
{
    // Skips the atomic write when all bits are already there. With isr 1 and bits 3 the test fails
    // and the result is 3; bits other threads set in between survive the or.
    if ((vdev->isr.load() & bits) == bits) {
        return;
    }
    vdev->isr.fetch_or(bits);
}

void virtio_notify_config_change(VirtioDevice *vdev)
{
    // Before DRIVER_OK the driver does not expect interrupts, so the change is not announced and
    // the generation stays.
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    virtio_isr_set(vdev, VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG);
    // Raised before the interrupt, so that a driver reacting to it already sees a new generation.
    vdev->generation++;
    virtio_notify_vector(vdev, vdev->config_vector);
}

namespace {

// A version 1 driver is told that the device needs a reset.
void set_needs_reset(VirtioDevice *vdev)
{
    if (virtio_guest_feature_test(vdev, VIRTIO_F_VERSION_1)) {
        // Set directly and not through virtio_set_status, so the class's set_status hook does not
        // run.
        vdev->status |= VIRTIO_CONFIG_S_NEEDS_RESET;
        virtio_notify_config_change(vdev);
    }
}

// The status belongs to the main loop: an error an I/O thread found sets
// it there, unless a reset came first.
void needs_reset_bh(void *opaque)
{
    auto *vdev = static_cast<VirtioDevice *>(opaque);
    // A reset clears broken, so a clear flag means the error belongs to a session that has ended
    // and the new driver must not see it.
    if (vdev->parent_obj.realized && vdev->broken.load(std::memory_order_relaxed)) {
        // Cleared for a moment only, because virtio_notify_vector drops interrupts of a broken
        // device.
        vdev->broken.store(false, std::memory_order_relaxed);
        set_needs_reset(vdev);
        vdev->broken.store(true, std::memory_order_relaxed);
    }
    object_unref(OBJECT(vdev));
}

} // namespace

// Reports the error and takes the device out of service until a reset.
void virtio_device_error(VirtioDevice *vdev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vreport(fmt, ap);
    va_end(ap);
    if (zyva_get_current_aio_context() != zyva_get_aio_context()) {
        // On an I/O thread the flag is set at once, ahead of the status and interrupt, which have
        // to wait for the main loop. The reference is dropped by needs_reset_bh.
        vdev->broken.store(true, std::memory_order_relaxed);
        object_ref(OBJECT(vdev));
        aio_bh_schedule_oneshot(zyva_get_aio_context(), needs_reset_bh, vdev);
        return;
    }
    // Here the order is reversed: once broken is set, the interrupt would be dropped.
    set_needs_reset(vdev);
    vdev->broken.store(true, std::memory_order_relaxed);
}

// ---- Host notifiers ----

int virtio_device_start_ioeventfd(VirtioDevice *vdev)
{
    // This and the next four calls go through the bus rather than to the class hooks, and expect
    // the device to be plugged into one.
    return virtio_bus_start_ioeventfd(virtio_device_bus(vdev));
}
void virtio_device_stop_ioeventfd(VirtioDevice *vdev)
{
    virtio_bus_stop_ioeventfd(virtio_device_bus(vdev));
}
int virtio_device_grab_ioeventfd(VirtioDevice *vdev)
{
    return virtio_bus_grab_ioeventfd(virtio_device_bus(vdev));
}
void virtio_device_release_ioeventfd(VirtioDevice *vdev)
{
    virtio_bus_release_ioeventfd(virtio_device_bus(vdev));
}
bool virtio_device_ioeventfd_enabled(VirtioDevice *vdev)
{
    return virtio_bus_ioeventfd_enabled(virtio_device_bus(vdev));
}

namespace {

// Binds a host notifier to each queue that has a size, or to none at all: a failure undoes the
// earlier ones and returns the negative result. With no such queue it succeeds.
int virtio_device_start_ioeventfd_impl(VirtioDevice *vdev)
{
    VirtioBus *bus = virtio_device_bus(vdev);
    int n = 0;
    int r = 0;
    // Groups the memory region changes of all queues, so that they take effect together at the
    // commit.
    memory_region_transaction_begin();
    for (n = 0; n < int(VIRTIO_MAX_QUEUES); n++) {
        VirtQueue *vq = &vdev->vq[n];
        if (!vq->vring.num) {
            continue;
        }
        r = virtio_bus_set_host_notifier(bus, n, true);
        if (r < 0) {
            // Leaves n at the queue that failed. If that is queue 2, the undo loops treat 1 and 0
            // and leave 2 alone.
            break;
        }
        event_notifier_set_handler(&vq->host_notifier, virtqueue_host_notifier_read);
    }
    if (r >= 0) {
        for (n = 0; n < int(VIRTIO_MAX_QUEUES); n++) {
            if (vdev->vq[n].vring.num) {
                // Signals each queue once by hand, so that buffers made available before the
                // handlers were set are not left waiting for another kick.
                event_notifier_set(&vdev->vq[n].host_notifier);
            }
        }
        memory_region_transaction_commit();
        return 0;
    }
    for (int i = n - 1; i >= 0; i--) {
        VirtQueue *vq = &vdev->vq[i];
        if (!vq->vring.num) {
            continue;
        }
        event_notifier_set_handler(&vq->host_notifier, nullptr);
        int rr = virtio_bus_set_host_notifier(bus, i, false);
        // There is no way back from a failed unbind, so it is treated as a fatal error.
        g_assert(rr >= 0);
    }
    memory_region_transaction_commit();
    // Closed only once they are no longer bound.
    for (int i = n - 1; i >= 0; i--) {
        if (vdev->vq[i].vring.num) {
            virtio_bus_cleanup_host_notifier(bus, i);
        }
    }
    return r;
}

// Undoes a successful start in two passes over the same queues, so the ring sizes must not change
// to or from 0 in between.
void virtio_device_stop_ioeventfd_impl(VirtioDevice *vdev)
{
    VirtioBus *bus = virtio_device_bus(vdev);
    memory_region_transaction_begin();
    for (unsigned n = 0; n < VIRTIO_MAX_QUEUES; n++) {
        VirtQueue *vq = &vdev->vq[n];
        if (!vq->vring.num) {
            continue;
        }
        event_notifier_set_handler(&vq->host_notifier, nullptr);
        int r = virtio_bus_set_host_notifier(bus, n, false);
        g_assert(r >= 0);
    }
    memory_region_transaction_commit();
    // As in the failed start, the notifiers are closed only after the commit has unbound them.
    for (unsigned n = 0; n < VIRTIO_MAX_QUEUES; n++) {
        if (vdev->vq[n].vring.num) {
            virtio_bus_cleanup_host_notifier(bus, n);
        }
    }
}

// ---- Saved state ----

bool device_endian_needed(void *opaque)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    // UNKNOWN exists only while virtio_load runs, so it must never be saved.
    g_assert(vdev->device_endian != VIRTIO_DEVICE_ENDIAN_UNKNOWN);
    // Little is what virtio_load assumes when this subsection is absent, so only another order
    // needs saving.
    return vdev->device_endian != VIRTIO_DEVICE_ENDIAN_LITTLE;
}

bool features_64bit_needed(void *opaque)
{
    // The main stream holds just the low 32 feature bits. The host's set decides, not the guest's,
    // and virtio_load makes the same test.
    return static_cast<VirtioDevice *>(opaque)->host_features >> 32;
}

bool virtqueues_needed(void *opaque)
{
    // Such a driver places the available and used rings freely, while a legacy ring has them at
    // places that follow from the descriptor address.
    return virtio_host_feature_test(static_cast<VirtioDevice *>(opaque), VIRTIO_F_VERSION_1);
}

bool ringsize_needed(void *opaque)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    for (unsigned i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        // One queue whose size differs from its default is enough to send the defaults of all
        // queues.
        if (vdev->vq[i].vring.num != vdev->vq[i].vring.num_default) {
            return true;
        }
    }
    return false;
}

bool broken_needed(void *opaque)
{
    return static_cast<VirtioDevice *>(opaque)->broken.load(std::memory_order_relaxed);
}

bool extra_state_needed(void *opaque)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(opaque);
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    return k && k->has_extra_state && k->has_extra_state(proxy);
}

int get_extra_state(ZYVAFile *f, void *pv, size_t, const VMStateField *)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(pv);
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    // The source sent transport state that this transport cannot read, so the load has to fail.
    if (!k || !k->load_extra_state) {
        return -1;
    }
    return k->load_extra_state(proxy, f);
}

int put_extra_state(ZYVAFile *f, void *pv, size_t, const VMStateField *, ZJSON *)
{
    VirtioDevice *vdev = static_cast<VirtioDevice *>(pv);
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    if (k && k->save_extra_state) {
        k->save_extra_state(proxy, f);
    }
    return 0;
}

const VMStateInfo vmstate_info_virtqueue_extra_state = {
    .name = "virtqueue_extra_state",
    .get = get_extra_state,
    .put = put_extra_state,
};

// The descriptor address is not here because virtio_save writes it in the main stream.
const VMStateField virtqueue_state_fields[] = {
    {.name = "vring.avail",
     .offset = offsetof(VirtQueue, vring.avail),
     .size = sizeof(uint64_t),
     .info = &vmstate_info_uint64,
     .flags = VMS_SINGLE},
    {.name = "vring.used",
     .offset = offsetof(VirtQueue, vring.used),
     .size = sizeof(uint64_t),
     .info = &vmstate_info_uint64,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtqueue = {
    .name = "virtqueue_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtqueue_state_fields,
};

// Only the default is needed, as the current size is in the main stream too.
const VMStateField ringsize_state_fields[] = {
    {.name = "vring.num_default",
     .offset = offsetof(VirtQueue, vring.num_default),
     .size = sizeof(uint32_t),
     .info = &vmstate_info_uint32,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_ringsize = {
    .name = "ringsize_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = ringsize_state_fields,
};

// The flags say that vq is a pointer to an array of structures. All VIRTIO_MAX_QUEUES entries are
// described, used or not, so both sides need the same maximum.
constexpr VMStateField queue_array_field(const VMStateDescription *vmsd)
{
    return {.name = "vq",
            .offset = offsetof(VirtioDevice, vq),
            .size = sizeof(VirtQueue),
            .num = VIRTIO_MAX_QUEUES,
            .flags = VMS_STRUCT | VMS_ARRAY | VMS_POINTER,
            .vmsd = vmsd};
}

const VMStateField device_endian_fields[] = {
    VMSTATE_UINT8(device_endian, VirtioDevice),
    VMSTATE_END_OF_LIST(),
};
// Loads the full 64-bit value over the 32-bit one that virtio_load stored earlier.
const VMStateField features_64bit_fields[] = {
    VMSTATE_UINT64(guest_features, VirtioDevice),
    VMSTATE_END_OF_LIST(),
};
const VMStateField virtqueues_fields[] = {
    queue_array_field(&vmstate_virtqueue),
    VMSTATE_END_OF_LIST(),
};
const VMStateField ringsize_fields[] = {
    queue_array_field(&vmstate_ringsize),
    VMSTATE_END_OF_LIST(),
};
const VMStateField broken_fields[] = {
    VMSTATE_BOOL(broken, VirtioDevice),
    VMSTATE_END_OF_LIST(),
};
// No offset is given, so the handlers get the VirtioDevice itself as their pointer.
const VMStateField extra_state_fields[] = {
    {.name = "extra_state", .info = &vmstate_info_virtqueue_extra_state, .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_device_endian = {.name = "virtio/device_endian",
                                                         .version_id = 1,
                                                         .minimum_version_id = 1,
                                                         .needed = device_endian_needed,
                                                         .fields = device_endian_fields};
const VMStateDescription vmstate_virtio_64bit_features = {.name = "virtio/64bit_features",
                                                          .version_id = 1,
                                                          .minimum_version_id = 1,
                                                          .needed = features_64bit_needed,
                                                          .fields = features_64bit_fields};
const VMStateDescription vmstate_virtio_virtqueues = {.name = "virtio/virtqueues",
                                                      .version_id = 1,
                                                      .minimum_version_id = 1,
                                                      .needed = virtqueues_needed,
                                                      .fields = virtqueues_fields};
const VMStateDescription vmstate_virtio_ringsize = {.name = "virtio/ringsize",
                                                    .version_id = 1,
                                                    .minimum_version_id = 1,
                                                    .needed = ringsize_needed,
                                                    .fields = ringsize_fields};
const VMStateDescription vmstate_virtio_broken = {.name = "virtio/broken",
                                                  .version_id = 1,
                                                  .minimum_version_id = 1,
                                                  .needed = broken_needed,
                                                  .fields = broken_fields};
const VMStateDescription vmstate_virtio_extra_state = {.name = "virtio/extra_state",
                                                       .version_id = 1,
                                                       .minimum_version_id = 1,
                                                       .needed = extra_state_needed,
                                                       .fields = extra_state_fields};

// Each entry is sent only if its needed function says so; the list ends at the null pointer.
const VMStateDescription *const virtio_subsections[] = {
    &vmstate_virtio_device_endian,
    &vmstate_virtio_64bit_features,
    &vmstate_virtio_virtqueues,
    &vmstate_virtio_ringsize,
    &vmstate_virtio_broken,
    &vmstate_virtio_extra_state,
    nullptr,
};

// Everything in the common description is optional and sits in subsections, so the list of plain
// fields is empty.
const VMStateField virtio_no_fields[] = {VMSTATE_END_OF_LIST()};

const VMStateDescription vmstate_virtio = {
    .name = "virtio",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtio_no_fields,
    .subsections = virtio_subsections,
};

int virtio_device_put(ZYVAFile *f, void *opaque, size_t, const VMStateField *, ZJSON *)
{
    return virtio_save(VIRTIO_DEVICE(opaque), f);
}

int virtio_device_get(ZYVAFile *f, void *opaque, size_t, const VMStateField *)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(opaque);
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(VIRTIO_DEVICE_GET_CLASS(vdev));
    // The version comes from the outer description in DeviceClass. The vmsd in VirtioDeviceClass
    // is another one, which virtio_load reads in the middle of the stream.
    return virtio_load(vdev, f, dc->vmsd ? dc->vmsd->version_id : 1);
}

// A loaded queue size is bounded like a created one.
bool ring_size_ok(uint32_t num)
{
    // Zero passes, since it marks an unused queue.
    return num <= VIRTQUEUE_MAX_ENTRIES;
}

} // namespace

const VMStateInfo virtio_vmstate_info = {
    .name = "virtio",
    .get = virtio_device_get,
    .put = virtio_device_put,
};

// Writes a fixed layout without tags: transport, common fields, queues, class state, then
// subsections. A change of order or width here must be matched in virtio_load.
int virtio_save(VirtioDevice *vdev, ZYVAFile *f)
{
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    if (k && k->save_config) {
        k->save_config(proxy, f);
    }
    zyva_file_put_byte(f, vdev->status);
    zyva_file_put_byte(f, vdev->isr.load());
    zyva_file_put_be16(f, vdev->queue_sel);
    // The upper half travels in the 64-bit features subsection, if the host offers such bits.
    zyva_file_put_be32(f, uint32_t(vdev->guest_features));
    zyva_file_put_be32(f, uint32_t(vdev->config_len));
    zyva_file_put_buffer(f, vdev->config, vdev->config_len);
    int n = virtio_count_queues(vdev);
    zyva_file_put_be32(f, n);
    for (int i = 0; i < n; i++) {
        VirtQueue *vq = &vdev->vq[i];
        zyva_file_put_be32(f, vq->vring.num);
        // Presence of this word depends on the transport class, so both sides must agree on
        // has_variable_vring_alignment.
        if (k && k->has_variable_vring_alignment) {
            zyva_file_put_be32(f, vq->vring.align);
        }
        zyva_file_put_be64(f, vq->vring.desc);
        // The used index is not written, because virtio_load finds it in guest memory.
        zyva_file_put_be16(f, vq->last_avail_idx);
        if (k && k->save_queue) {
            k->save_queue(proxy, i, f);
        }
    }
    if (vdc->save) {
        vdc->save(vdev, f);
    }
    if (vdc->vmsd) {
        int ret = vmstate_save_state(f, vdc->vmsd, vdev, nullptr);
        if (ret) {
            return ret;
        }
    }
    return vmstate_save_state(f, &vmstate_virtio, vdev, nullptr);
}

// Reads what virtio_save wrote. Sizes and counts are checked before use, and rings are mapped only
// at the end, when addresses, sizes and features are all known. An error return leaves the device
// partly loaded.
int virtio_load(VirtioDevice *vdev, ZYVAFile *f, int version_id)
{
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    Device *proxy;
    VirtioBusClass *k = bus_class_of(vdev, &proxy);
    // Marks the byte order as not yet received, so that the end of the load can tell whether the
    // subsection came.
    vdev->device_endian = VIRTIO_DEVICE_ENDIAN_UNKNOWN;
    if (k && k->load_config) {
        int ret = k->load_config(proxy, f);
        if (ret) {
            return ret;
        }
    }
    vdev->status = uint8_t(zyva_file_get_byte(f));
    vdev->isr.store(uint8_t(zyva_file_get_byte(f)));
    vdev->queue_sel = uint16_t(zyva_file_get_be16(f));
    // The value selects an entry in vdev->vq, so one past the array must not get in.
    if (vdev->queue_sel >= VIRTIO_MAX_QUEUES) {
        return -1;
    }
    uint32_t features = zyva_file_get_be32(f);
    // Provisional: the subsection may replace it, and the checked set is stored further down.
    vdev->guest_features = features;

    // A length with the top bit set is no length a device ever saved.
    uint32_t config_len = zyva_file_get_be32(f);
    if (config_len & 0x80000000u) {
        error_report("Invalid config length 0x%x", config_len);
        return -EINVAL;
    }
    // The two sizes may differ. With 60 bytes in the stream and 40 here, 40 are kept and 20
    // skipped; with 20 in the stream, the last 20 here keep their values.
    size_t take = std::min<size_t>(config_len, vdev->config_len);
    zyva_file_get_buffer(f, vdev->config, take);
    // The surplus has to be read, or the queue count would be taken from the middle of the
    // configuration.
    for (size_t left = config_len - take; left > 0; left--) {
        zyva_file_get_byte(f);
    }

    uint32_t num = zyva_file_get_be32(f);
    // Bounds the index into vdev->vq in the loops below. The count is unsigned, so a negative one
    // also fails here.
    if (num > VIRTIO_MAX_QUEUES) {
        error_report("Invalid number of virtqueues: 0x%x", num);
        return -1;
    }
    for (uint32_t i = 0; i < num; i++) {
        VirtQueue *vq = &vdev->vq[i];
        uint32_t size = zyva_file_get_be32(f);
        if (!ring_size_ok(size)) {
            error_report("VQ %u size 0x%x exceeds the maximum 0x%x", i, size,
                         VIRTQUEUE_MAX_ENTRIES);
            return -EINVAL;
        }
        vq->vring.num = size;
        if (k && k->has_variable_vring_alignment) {
            vq->vring.align = zyva_file_get_be32(f);
        }
        vq->vring.desc = zyva_file_get_be64(f);
        vq->last_avail_idx = uint16_t(zyva_file_get_be16(f));
        // The last signalled index is not in the stream, so it is marked as unknown rather than
        // trusted for leaving out an interrupt.
        vq->signalled_used_valid = false;
        vq->notification = true;
        // A queue without a ring address cannot have taken any buffers.
        if (!vq->vring.desc && vq->last_avail_idx) {
            error_report("VQ %u address 0x0 inconsistent with Host index 0x%x", i,
                         vq->last_avail_idx);
            return -1;
        }
        if (k && k->load_queue) {
            int ret = k->load_queue(proxy, i, f);
            if (ret) {
                return ret;
            }
        }
    }
    // The isr value is now loaded, so the transport can bring its interrupt in line with it.
    virtio_notify_vector(vdev, VIRTIO_VECTOR_NONE);
    if (vdc->load) {
        int ret = vdc->load(vdev, f, version_id);
        if (ret) {
            return ret;
        }
    }
    if (vdc->vmsd) {
        int ret = vmstate_load_state(f, vdc->vmsd, vdev, version_id);
        if (ret) {
            return ret;
        }
    }
    // Read last, as it was written; it may overwrite guest_features, num_default, broken and the
    // byte order.
    int ret = vmstate_load_state(f, &vmstate_virtio, vdev, 1);
    if (ret) {
        return ret;
    }
    for (unsigned i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        // The ring size subsection may have replaced the defaults, and virtio_reset copies them
        // into vring.num, so they get the same bound.
        if (!ring_size_ok(vdev->vq[i].vring.num_default)) {
            error_report("VQ %u default size 0x%x exceeds the maximum 0x%x", i,
                         vdev->vq[i].vring.num_default, VIRTQUEUE_MAX_ENTRIES);
            return -EINVAL;
        }
    }
    if (vdev->device_endian == VIRTIO_DEVICE_ENDIAN_UNKNOWN) {
        vdev->device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    }
    if (vdev->host_features >> 32) {
        uint64_t loaded = vdev->guest_features;
        // The variant without checks is needed, because the loaded status may already have
        // FEATURES_OK or DRIVER_OK and virtio_set_features would then refuse. A copy is passed
        // since the call changes guest_features.
        if (virtio_set_features_nocheck(vdev, loaded) < 0) {
            error_report("Features 0x%" PRIx64 " unsupported. Allowed features: 0x%" PRIx64, loaded,
                         vdev->host_features);
            return -1;
        }
    } else if (virtio_set_features_nocheck(vdev, features) < 0) {
        error_report("Features 0x%x unsupported. Allowed features: 0x%" PRIx64, features,
                     vdev->host_features);
        return -1;
    }

    // Held while the mapped rings are read below, so that a mapping replaced meanwhile is not
    // freed under the reader.
    rcu_read_lock();
    int result = 0;
    for (uint32_t i = 0; i < num && result == 0; i++) {
        VirtQueue *vq = &vdev->vq[i];
        if (!vq->vring.desc) {
            continue;
        }
        if (virtio_host_feature_test(vdev, VIRTIO_F_VERSION_1)) {
            // The three ring addresses were all loaded; in the other branch the available and used
            // addresses are derived from the descriptor address.
            virtqueue_map_rings(vdev, i);
        } else {
            virtqueue_place_rings(vdev, i);
        }
        // Without a mapping the indexes in guest memory cannot be read, so the load fails.
        if (!vq->vring.caches.load()) {
            result = -1;
            break;
        }
        uint16_t avail = vring_avail_idx(vq);
        // The indexes run freely over 16 bits, and the cast keeps the difference right across the
        // wrap: available 2 and last 65534 give 4 waiting heads. More than the ring holds means
        // they do not fit together.
        uint16_t nheads = uint16_t(avail - vq->last_avail_idx);
        if (nheads > vq->vring.num) {
            error_report("VQ %u size 0x%x Guest index 0x%x inconsistent with Host index 0x%x: "
                         "delta 0x%x",
                         i, vq->vring.num, avail, vq->last_avail_idx, nheads);
            result = -1;
            break;
        }
        vq->used_idx = vring_used_idx(vq);
        vq->shadow_avail_idx = avail;
        // Buffers taken but not yet returned: last_avail_idx 10 and used_idx 7 leave 3 in use.
        vq->inuse = uint16_t(vq->last_avail_idx - vq->used_idx);
        if (vq->inuse > vq->vring.num) {
            error_report("VQ %u size 0x%x < last_avail_idx 0x%x - used_idx 0x%x", i, vq->vring.num,
                         vq->last_avail_idx, vq->used_idx);
            result = -1;
        }
    }
    rcu_read_unlock();
    return result;
}

// ---- Type ----

namespace {

// Each switch is one bit of host_features, so a property turned off is masked out when the driver
// negotiates.
const DeviceProperty virtio_properties[] = {
    DEFINE_PROP_BIT64("indirect_desc", VirtioDevice, host_features, VIRTIO_RING_F_INDIRECT_DESC,
                      true),
    DEFINE_PROP_BIT64("event_idx", VirtioDevice, host_features, VIRTIO_RING_F_EVENT_IDX, true),
    DEFINE_PROP_BIT64("notify_on_empty", VirtioDevice, host_features, VIRTIO_F_NOTIFY_ON_EMPTY,
                      true),
    DEFINE_PROP_BIT64("any_layout", VirtioDevice, host_features, VIRTIO_F_ANY_LAYOUT, true),
    DEFINE_PROP_BIT64("iommu_platform", VirtioDevice, host_features, VIRTIO_F_IOMMU_PLATFORM,
                      false),
    DEFINE_PROP_END_OF_LIST(),
};

void virtio_device_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    // These wrap the realize and unrealize of the concrete class, which sets its own in
    // VirtioDeviceClass.
    dc->realize = virtio_device_realize;
    dc->unrealize = virtio_device_unrealize;
    dc->bus_type = TYPE_VIRTIO_BUS;
    dc->props = virtio_properties;
    // A class that sets neither hook, as virtio-rng does not, is served by these two.
    vdc->start_ioeventfd = virtio_device_start_ioeventfd_impl;
    vdc->stop_ioeventfd = virtio_device_stop_ioeventfd_impl;
    vdc->legacy_features |= (uint64_t(1) << VIRTIO_F_NOTIFY_ON_EMPTY) |
                            (uint64_t(1) << VIRTIO_F_ANY_LAYOUT) |
                            (uint64_t(1) << VIRTIO_F_BAD_FEATURE);
}

// Abstract, so only derived types can be created; the finalizer releases what virtio_init
// allocated for them.
const TypeRegistration virtio_device_info = {
    .name = TYPE_VIRTIO_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(VirtioDevice),
    .instance_finalize = virtio_device_instance_finalize,
    .abstract = true,
    .class_size = sizeof(VirtioDeviceClass),
    .class_init = virtio_device_class_init,
};

} // namespace

void virtio_register_types()
{
    type_register_static(&virtio_device_info);
}

type_init(virtio_register_types)
