// The bus between a virtio device and its transport: the transport's
// operations that the core calls, and the transport's ways into the device,
// including the switch of queue kicks onto host notifiers.
#pragma once

#include "hw/virtio/virtio.h"

#define TYPE_VIRTIO_BUS "virtio-bus"
#define VIRTIO_BUS(obj) OBJECT_CHECK(VirtioBus, (obj), TYPE_VIRTIO_BUS)
#define VIRTIO_BUS_CLASS(klass) OBJECT_CLASS_CHECK(VirtioBusClass, (klass), TYPE_VIRTIO_BUS)
#define VIRTIO_BUS_GET_CLASS(obj) OBJECT_GET_CLASS(VirtioBusClass, (obj), TYPE_VIRTIO_BUS)

struct VirtioBus {
    Bus parent_obj;
    bool ioeventfd_active;
    int ioeventfd_grabbed;
};

// Each operation takes the transport proxy device first.
struct VirtioBusClass {
    BusClass parent;
    void (*notify)(Device *d, uint16_t vector);
    void (*save_config)(Device *d, ZYVAFile *f);
    void (*save_queue)(Device *d, int n, ZYVAFile *f);
    void (*save_extra_state)(Device *d, ZYVAFile *f);
    int (*load_config)(Device *d, ZYVAFile *f);
    int (*load_queue)(Device *d, int n, ZYVAFile *f);
    int (*load_done)(Device *d, ZYVAFile *f);
    int (*load_extra_state)(Device *d, ZYVAFile *f);
    bool (*has_extra_state)(Device *d);
    bool (*query_guest_notifiers)(Device *d);
    int (*set_guest_notifiers)(Device *d, int nvqs, bool assign);
    void (*vmstate_change)(Device *d, bool running);
    void (*pre_plugged)(Device *d, Error **errp);
    void (*device_plugged)(Device *d, Error **errp);
    void (*device_unplugged)(Device *d);
    int (*query_nvectors)(Device *d);
    bool (*ioeventfd_enabled)(Device *d);
    int (*ioeventfd_assign)(Device *d, EventNotifier *notifier, int n, bool assign);
    bool has_variable_vring_alignment;
    AddressSpace *(*get_dma_as)(Device *d);
};

VirtioDevice *virtio_bus_get_device(VirtioBus *bus);
void virtio_bus_reset(VirtioBus *bus);
uint16_t virtio_bus_get_vdev_id(VirtioBus *bus);
size_t virtio_bus_get_vdev_config_len(VirtioBus *bus);
uint64_t virtio_bus_get_vdev_bad_features(VirtioBus *bus);
void virtio_bus_get_vdev_config(VirtioBus *bus, uint8_t *config);
void virtio_bus_set_vdev_config(VirtioBus *bus, uint8_t *config);

void virtio_bus_device_plugged(VirtioDevice *vdev, Error **errp);
void virtio_bus_device_unplugged(VirtioDevice *vdev);

bool virtio_bus_ioeventfd_enabled(VirtioBus *bus);
// -ENOSYS when the transport cannot bind notifiers.
int virtio_bus_start_ioeventfd(VirtioBus *bus);
void virtio_bus_stop_ioeventfd(VirtioBus *bus);
int virtio_bus_grab_ioeventfd(VirtioBus *bus);
void virtio_bus_release_ioeventfd(VirtioBus *bus);
int virtio_bus_set_host_notifier(VirtioBus *bus, int n, bool assign);
void virtio_bus_cleanup_host_notifier(VirtioBus *bus, int n);
