// The virtio bus: plugging a device into its transport and the counted
// switch of queue kicks onto host notifiers.
#include "util/osdep.h"

#include "hw/virtio/virtio-bus.h"

#include "exec/address-spaces.h"
#include "sysemu/replay.h"
#include "util/error-report.h"
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace {

// Joins a virtio device to the transport that carries it, calling each side's optional hooks on
// behalf of the other. The transport is the bus's parent device, called proxy here, and the bus
// serves one device, its first child. The later functions move queue kicks onto event notifiers,
// with two bus fields as shared state. ioeventfd_active says that the device's handlers run or are
// to run again, and ioeventfd_grabbed counts users who have taken the notifiers over. While that
// count is above zero, start and stop only change the flag and leave the device's handlers alone.
VirtioBus *bus_of(VirtioDevice *vdev)
{
    return VIRTIO_BUS(vdev->parent_obj.parent_bus);
}

VirtioDeviceClass *device_class(VirtioDevice *vdev)
{
    return VIRTIO_DEVICE_GET_CLASS(vdev);
}

Device *proxy_of(VirtioBus *bus)
{
    return bus->parent_obj.parent;
}

// For callers that make no sense on an empty bus. virtio_bus_get_device is the variant that may
// return null.
VirtioDevice *plugged(VirtioBus *bus)
{
    VirtioDevice *vdev = virtio_bus_get_device(bus);
    g_assert(vdev != nullptr);
    return vdev;
}

// A virtio device is known by its proxy's path; a bus without a parent device gives null.
char *virtio_bus_get_dev_path(Device *dev)
{
    Device *proxy = dev->parent_bus->parent;
    return proxy ? zdev_get_dev_path(proxy) : nullptr;
}

char *virtio_bus_get_fw_dev_path(Device *)
{
    return nullptr;
}

void virtio_bus_class_init(ObjectClass *klass, void *)
{
    BusClass *bc = BUS_CLASS(klass);
    bc->get_dev_path = virtio_bus_get_dev_path;
    bc->get_fw_dev_path = virtio_bus_get_fw_dev_path;
}

const TypeRegistration virtio_bus_info = {
    .name = TYPE_VIRTIO_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(VirtioBus),
    .abstract = true,
    .class_size = sizeof(VirtioBusClass),
    .class_init = virtio_bus_class_init,
};

void virtio_bus_register_types()
{
    type_register_static(&virtio_bus_info);
}

} // namespace

type_init(virtio_bus_register_types)

    VirtioDevice *virtio_bus_get_device(VirtioBus *bus)
{
    BusChildLink *kid = bus->parent_obj.children.first;
    return kid ? VIRTIO_DEVICE(kid->child) : nullptr;
}

void virtio_bus_reset(VirtioBus *bus)
{
    VirtioDevice *vdev = virtio_bus_get_device(bus);
    if (vdev) {
        virtio_reset(vdev);
    }
}

uint16_t virtio_bus_get_vdev_id(VirtioBus *bus)
{
    return plugged(bus)->device_id;
}

size_t virtio_bus_get_vdev_config_len(VirtioBus *bus)
{
    return plugged(bus)->config_len;
}

uint64_t virtio_bus_get_vdev_bad_features(VirtioBus *bus)
{
    VirtioDevice *vdev = plugged(bus);
    VirtioDeviceClass *k = device_class(vdev);
    // A device class without the hook declares no bad features, hence 0.
    return k->bad_features ? k->bad_features(vdev) : 0;
}

void virtio_bus_get_vdev_config(VirtioBus *bus, uint8_t *config)
{
    VirtioDevice *vdev = plugged(bus);
    VirtioDeviceClass *k = device_class(vdev);
    // Without a hook the caller's buffer is left exactly as it was passed in.
    if (k->get_config) {
        k->get_config(vdev, config);
    }
}

void virtio_bus_set_vdev_config(VirtioBus *bus, uint8_t *config)
{
    VirtioDevice *vdev = plugged(bus);
    VirtioDeviceClass *k = device_class(vdev);
    if (k->set_config) {
        k->set_config(vdev, config);
    }
}

void virtio_bus_device_plugged(VirtioDevice *vdev, Error **errp)
{
    VirtioBus *bus = bus_of(vdev);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    VirtioDeviceClass *vdc = device_class(vdev);
    Device *proxy = proxy_of(bus);
    // Read before get_features runs, because its result replaces host_features and may lack this
    // bit.
    bool iommu = virtio_host_feature_test(vdev, VIRTIO_F_IOMMU_PLATFORM);
    Error *err = nullptr;
    if (k->pre_plugged) {
        k->pre_plugged(proxy, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    g_assert(vdc->get_features != nullptr);
    vdev->host_features = vdc->get_features(vdev, vdev->host_features, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // Comes after get_features, so the transport sees the features the device settled on. Any
    // error up to here returns before dma_as is chosen.
    if (k->device_plugged) {
        k->device_plugged(proxy, &err);
        if (err) {
            error_propagate(errp, err);
            return;
        }
    }
    // The saved request counts only if the transport can supply an address space. The bit is then
    // put back into the offer; in every other case the device's DMA goes straight to system
    // memory.
    if (k->get_dma_as && iommu) {
        virtio_feature_add(&vdev->host_features, VIRTIO_F_IOMMU_PLATFORM);
        vdev->dma_as = k->get_dma_as(proxy);
    } else {
        vdev->dma_as = &address_space_memory;
    }
}

void virtio_bus_device_unplugged(VirtioDevice *vdev)
{
    VirtioBus *bus = bus_of(vdev);
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    if (k->device_unplugged) {
        k->device_unplugged(proxy_of(bus));
    }
}

bool virtio_bus_ioeventfd_enabled(VirtioBus *bus)
{
    // Under record/replay a kick is handled at the guest's write: through
    // an event file the main loop would take it at another instruction in
    // each run.
    if (replay_mode.load() != REPLAY_MODE_NONE) {
        return false;
    }
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    // Both hooks are optional, and without ioeventfd_assign there is no way to wire up a notifier
    // at all.
    return k->ioeventfd_assign && k->ioeventfd_enabled && k->ioeventfd_enabled(proxy_of(bus));
}

// Returns 0 when already active, -ENOSYS when notifiers cannot be used, or the device's own error.
// During a grab it only records the wish, which the last release then carries out.
int virtio_bus_start_ioeventfd(VirtioBus *bus)
{
    if (!virtio_bus_ioeventfd_enabled(bus)) {
        return -ENOSYS;
    }
    if (bus->ioeventfd_active) {
        return 0;
    }
    if (!bus->ioeventfd_grabbed) {
        VirtioDevice *vdev = plugged(bus);
        int r = device_class(vdev)->start_ioeventfd(vdev);
        if (r < 0) {
            error_report("%s: failed. Fallback to userspace (slower).",
                         "virtio_bus_start_ioeventfd");
            return r;
        }
    }
    bus->ioeventfd_active = true;
    return 0;
}

// During a grab the handlers are already stopped, so clearing the flag merely cancels the restart
// at the last release.
void virtio_bus_stop_ioeventfd(VirtioBus *bus)
{
    if (!bus->ioeventfd_active) {
        return;
    }
    if (!bus->ioeventfd_grabbed) {
        VirtioDevice *vdev = plugged(bus);
        device_class(vdev)->stop_ioeventfd(vdev);
    }
    bus->ioeventfd_active = false;
}

int virtio_bus_grab_ioeventfd(VirtioBus *bus)
{
    if (!VIRTIO_BUS_GET_CLASS(bus)->ioeventfd_assign) {
        return -ENOSYS;
    }
    // Only the first grab finds the device's handlers running; later ones just raise the count.
    if (!bus->ioeventfd_grabbed && bus->ioeventfd_active) {
        virtio_bus_stop_ioeventfd(bus);
        // Remembered, so that the last release starts them again.
        bus->ioeventfd_active = true;
    }
    bus->ioeventfd_grabbed++;
    return 0;
}

void virtio_bus_release_ioeventfd(VirtioBus *bus)
{
    g_assert(bus->ioeventfd_grabbed != 0);
    // With two users the first release only lowers the count to 1; the second reaches 0 and
    // restarts the handlers.
    if (--bus->ioeventfd_grabbed == 0 && bus->ioeventfd_active) {
        // Start returns early when the flag is set, so it has to be cleared for the restart to
        // happen.
        bus->ioeventfd_active = false;
        virtio_bus_start_ioeventfd(bus);
    }
}

int virtio_bus_set_host_notifier(VirtioBus *bus, int n, bool assign)
{
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(bus);
    if (!k->ioeventfd_assign) {
        return -ENOSYS;
    }
    VirtioDevice *vdev = plugged(bus);
    EventNotifier *notifier = virtqueue_get_host_notifier(virtio_queue_at(vdev, n));
    // Unassigning leaves the notifier open. The caller ends with virtio_bus_cleanup_host_notifier,
    // which drains and closes it; a failed assign below does that by itself.
    if (!assign) {
        k->ioeventfd_assign(proxy_of(bus), notifier, n, false);
        return 0;
    }
    int r = event_notifier_init(notifier, 0);
    if (r < 0) {
        error_report("%s: unable to init event notifier: %s (%d)", "virtio_bus_set_host_notifier",
                     strerror(-r), r);
        return r;
    }
    r = k->ioeventfd_assign(proxy_of(bus), notifier, n, true);
    if (r < 0) {
        error_report("%s: unable to assign ioeventfd: %d", "virtio_bus_set_host_notifier", r);
        virtio_bus_cleanup_host_notifier(bus, n);
    }
    return r;
}

void virtio_bus_cleanup_host_notifier(VirtioBus *bus, int n)
{
    VirtioDevice *vdev = plugged(bus);
    EventNotifier *notifier = virtqueue_get_host_notifier(virtio_queue_at(vdev, n));
    // A pending kick is handled, not lost.
    virtqueue_host_notifier_read(notifier);
    event_notifier_cleanup(notifier);
}
