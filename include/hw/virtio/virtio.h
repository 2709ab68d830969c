// Virtio devices: the device core (features, status, configuration space,
// interrupts, the broken state, saved state) and its split virtqueues.  A
// device sits alone on a "virtio-bus" owned by its transport, and reaches
// the transport only through the bus class (hw/virtio/virtio-bus.h).
#pragma once

#include "exec/memory.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "util/event-notifier.h"
#include "util/intrusive-list.h"
#include "util/rcu.h"

#include <atomic>
#include <sys/uio.h>

struct AioContext;
struct VMChangeStateEntry;
struct ZYVAFile;
struct VirtioBus;

constexpr unsigned VIRTIO_MAX_QUEUES = 1024;
constexpr unsigned VIRTQUEUE_MAX_ENTRIES = 1024;
constexpr uint16_t VIRTIO_VECTOR_NONE = 0xFFFF;

enum : uint8_t {
    VIRTIO_DEVICE_ENDIAN_UNKNOWN = 0,
    VIRTIO_DEVICE_ENDIAN_LITTLE = 1,
    VIRTIO_DEVICE_ENDIAN_BIG = 2,
};

enum : uint16_t {
    VIRTIO_ID_NET = 1,
    VIRTIO_ID_BLOCK = 2,
    VIRTIO_ID_CONSOLE = 3,
    VIRTIO_ID_RNG = 4,
    VIRTIO_ID_BALLOON = 5,
    VIRTIO_ID_SCSI = 8,
    VIRTIO_ID_GPU = 16,
    VIRTIO_ID_INPUT = 18,
    VIRTIO_ID_CRYPTO = 20,
};

// Device status bits.
constexpr uint8_t VIRTIO_CONFIG_S_ACKNOWLEDGE = 0x01;
constexpr uint8_t VIRTIO_CONFIG_S_DRIVER = 0x02;
constexpr uint8_t VIRTIO_CONFIG_S_DRIVER_OK = 0x04;
constexpr uint8_t VIRTIO_CONFIG_S_FEATURES_OK = 0x08;
constexpr uint8_t VIRTIO_CONFIG_S_NEEDS_RESET = 0x40;
constexpr uint8_t VIRTIO_CONFIG_S_FAILED = 0x80;

// Interrupt status bits.
constexpr uint8_t VIRTIO_ISR_QUEUE = 0x01;
constexpr uint8_t VIRTIO_ISR_CONFIG = 0x02;

// Feature bit numbers owned by the core.
constexpr unsigned VIRTIO_F_NOTIFY_ON_EMPTY = 24;
constexpr unsigned VIRTIO_F_ANY_LAYOUT = 27;
constexpr unsigned VIRTIO_RING_F_INDIRECT_DESC = 28;
constexpr unsigned VIRTIO_RING_F_EVENT_IDX = 29;
constexpr unsigned VIRTIO_F_BAD_FEATURE = 30;
constexpr unsigned VIRTIO_F_VERSION_1 = 32;
constexpr unsigned VIRTIO_F_IOMMU_PLATFORM = 33;

// Split-ring layout (little-endian in guest memory).
constexpr uint16_t VRING_DESC_F_NEXT = 0x1;
constexpr uint16_t VRING_DESC_F_WRITE = 0x2;
constexpr uint16_t VRING_DESC_F_INDIRECT = 0x4;
constexpr uint16_t VRING_AVAIL_F_NO_INTERRUPT = 0x1;
constexpr uint16_t VRING_USED_F_NO_NOTIFY = 0x1;
constexpr unsigned VRING_DESC_SIZE = 16;
constexpr unsigned VRING_USED_ELEM_SIZE = 8;
constexpr uint32_t VIRTIO_PCI_VRING_ALIGN = 4096;

#define TYPE_VIRTIO_DEVICE "virtio-device"
#define VIRTIO_DEVICE(obj) OBJECT_CHECK(VirtioDevice, (obj), TYPE_VIRTIO_DEVICE)
#define VIRTIO_DEVICE_CLASS(klass)                                                                 \
    OBJECT_CLASS_CHECK(VirtioDeviceClass, (klass), TYPE_VIRTIO_DEVICE)
#define VIRTIO_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(VirtioDeviceClass, (obj), TYPE_VIRTIO_DEVICE)

struct VirtioDevice;
struct VirtQueue;

using VirtIOHandleOutput = void(VirtioDevice *vdev, VirtQueue *vq);
using VirtIOHandleAIOOutput = bool(VirtioDevice *vdev, VirtQueue *vq);

// The region caches of one queue's rings; replaced as a whole under RCU.
struct VringCaches {
    RcuHead rcu;
    MemoryRegionCache desc;
    MemoryRegionCache avail;
    MemoryRegionCache used;
};

struct Vring {
    uint32_t num;
    uint32_t num_default;
    uint32_t align;
    uint64_t desc;
    uint64_t avail;
    uint64_t used;
    std::atomic<VringCaches *> caches;
};

struct VirtQueue {
    Vring vring;
    uint16_t last_avail_idx;
    uint16_t shadow_avail_idx;
    uint16_t used_idx;
    uint16_t signalled_used;
    bool signalled_used_valid;
    bool notification;
    uint16_t queue_index;
    uint32_t inuse;
    uint16_t vector;
    VirtIOHandleOutput *handle_output;
    VirtIOHandleAIOOutput *handle_aio_output;
    VirtioDevice *vdev;
    EventNotifier guest_notifier;
    EventNotifier host_notifier;
    // In vdev->vector_queues[vector] while vector is not none.
    IListLink<VirtQueue> node;
};

using VirtQueueList = IListHead<VirtQueue>;

// One popped request.  Devices put it first in their request record; the
// four arrays follow the record in the same allocation.
struct VirtQueueElement {
    uint32_t index;
    uint32_t out_num;
    uint32_t in_num;
    // Some buffer reaches no memory (nothing is there, or an IOMMU refused
    // it): what it reads is not the guest's and what goes to it is lost, so
    // the device fails the request.
    bool unbacked;
    // What such buffers that the device writes are mapped onto, when there
    // are any: one per element, so that requests served at once on
    // different threads never write the same bytes.  Freed when the element
    // is unmapped.
    uint8_t *sink;
    uint64_t *in_addr;
    uint64_t *out_addr;
    struct iovec *in_sg;
    struct iovec *out_sg;
};

// The fixed form of a saved in-flight element (host order, little-endian).
struct VirtQueueElementRecord {
    uint32_t index;
    uint32_t out_num;
    uint32_t in_num;
    uint32_t pad;
    uint64_t in_addr[VIRTQUEUE_MAX_ENTRIES];
    uint64_t out_addr[VIRTQUEUE_MAX_ENTRIES];
    struct {
        uint64_t iov_base;
        uint64_t iov_len;
    } in_sg[VIRTQUEUE_MAX_ENTRIES], out_sg[VIRTQUEUE_MAX_ENTRIES];
};
static_assert(sizeof(VirtQueueElementRecord) == 49168);
static_assert(offsetof(VirtQueueElementRecord, out_sg) == 32784);

struct VirtioDevice {
    Device parent_obj;
    const char *name;
    uint8_t status;
    // Changed atomically: an I/O thread may set bits.
    std::atomic<uint8_t> isr;
    uint16_t queue_sel;
    uint64_t guest_features;
    uint64_t host_features;
    uint64_t backend_features;
    size_t config_len;
    uint8_t *config;
    uint16_t config_vector;
    uint32_t generation;
    int nvectors;
    VirtQueue *vq;
    MemoryListener listener;
    uint16_t device_id;
    bool vm_running;
    // Set by a guest error on whichever thread serves the queue (an I/O
    // thread too) and read by the others; relaxed, as it guards no data.
    std::atomic<bool> broken;
    VMChangeStateEntry *vmstate;
    char *bus_name;
    uint8_t device_endian;
    bool use_guest_notifier_mask;
    AddressSpace *dma_as;
    // One list per transport vector; null when the transport has none.
    VirtQueueList *vector_queues;
    int vector_queue_count;
};

struct VirtioDeviceClass {
    DeviceClass parent;
    DeviceRealize *realize;
    DeviceUnrealize *unrealize;
    uint64_t (*get_features)(VirtioDevice *vdev, uint64_t requested, Error **errp);
    uint64_t (*bad_features)(VirtioDevice *vdev);
    void (*set_features)(VirtioDevice *vdev, uint64_t val);
    int (*validate_features)(VirtioDevice *vdev);
    void (*get_config)(VirtioDevice *vdev, uint8_t *config);
    void (*set_config)(VirtioDevice *vdev, const uint8_t *config);
    void (*reset)(VirtioDevice *vdev);
    void (*set_status)(VirtioDevice *vdev, uint8_t val);
    uint64_t legacy_features;
    bool (*guest_notifier_pending)(VirtioDevice *vdev, int n);
    void (*guest_notifier_mask)(VirtioDevice *vdev, int n, bool mask);
    int (*start_ioeventfd)(VirtioDevice *vdev);
    void (*stop_ioeventfd)(VirtioDevice *vdev);
    void (*save)(VirtioDevice *vdev, ZYVAFile *f);
    int (*load)(VirtioDevice *vdev, ZYVAFile *f, int version_id);
    const VMStateDescription *vmsd;
};

// ---- Life cycle ----

void virtio_init(VirtioDevice *vdev, const char *name, uint16_t device_id, size_t config_size);
void virtio_cleanup(VirtioDevice *vdev);
void virtio_proxy_add_backend(Object *proxy, void *data, size_t vdev_size, const char *vdev_name);
void virtio_set_child_bus_name(VirtioDevice *vdev, const char *bus_name);
VirtioBus *virtio_device_bus(VirtioDevice *vdev);

// ---- Features ----

static inline bool virtio_feature_test(uint64_t features, unsigned fbit)
{
    g_assert(fbit < 64);
    return features & (uint64_t(1) << fbit);
}
static inline void virtio_feature_add(uint64_t *features, unsigned fbit)
{
    g_assert(fbit < 64);
    *features |= uint64_t(1) << fbit;
}
static inline void virtio_feature_clear(uint64_t *features, unsigned fbit)
{
    g_assert(fbit < 64);
    *features &= ~(uint64_t(1) << fbit);
}
static inline bool virtio_guest_feature_test(const VirtioDevice *vdev, unsigned fbit)
{
    return virtio_feature_test(vdev->guest_features, fbit);
}
static inline bool virtio_host_feature_test(const VirtioDevice *vdev, unsigned fbit)
{
    return virtio_feature_test(vdev->host_features, fbit);
}

// -EINVAL after FEATURES_OK; -1 when bits outside host_features were dropped.
int virtio_set_features(VirtioDevice *vdev, uint64_t val);
int virtio_set_features_nocheck(VirtioDevice *vdev, uint64_t val);
int virtio_validate_features(VirtioDevice *vdev);

// ---- Status and reset ----

int virtio_set_status(VirtioDevice *vdev, uint8_t val);
void virtio_reset(VirtioDevice *vdev);

// ---- Configuration space: out-of-range reads give all ones ----

uint32_t virtio_config_readb(VirtioDevice *vdev, uint32_t addr);
uint32_t virtio_config_readw(VirtioDevice *vdev, uint32_t addr);
uint32_t virtio_config_readl(VirtioDevice *vdev, uint32_t addr);
void virtio_config_writeb(VirtioDevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_writew(VirtioDevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_writel(VirtioDevice *vdev, uint32_t addr, uint32_t data);
uint32_t virtio_config_modern_readb(VirtioDevice *vdev, uint32_t addr);
uint32_t virtio_config_modern_readw(VirtioDevice *vdev, uint32_t addr);
uint32_t virtio_config_modern_readl(VirtioDevice *vdev, uint32_t addr);
void virtio_config_modern_writeb(VirtioDevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writew(VirtioDevice *vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writel(VirtioDevice *vdev, uint32_t addr, uint32_t data);

// ---- Interrupts ----

void virtio_notify_vector(VirtioDevice *vdev, uint16_t vector);
void virtio_refresh_irq(VirtioDevice *vdev);
void virtio_isr_set(VirtioDevice *vdev, uint8_t bits);
void virtio_notify_config_change(VirtioDevice *vdev);
void virtio_notify(VirtioDevice *vdev, VirtQueue *vq);
// Any thread: signals the queue's guest notifier instead of the transport.
void virtio_notify_irqfd(VirtioDevice *vdev, VirtQueue *vq);

// Reports the guest error, asks a version-1 driver for a reset and leaves
// the device inert until then.
void virtio_device_error(VirtioDevice *vdev, const char *fmt, ...) ZYVA_PRINTF(2, 3);

// ---- Host notifiers at device level ----

int virtio_device_start_ioeventfd(VirtioDevice *vdev);
void virtio_device_stop_ioeventfd(VirtioDevice *vdev);
int virtio_device_grab_ioeventfd(VirtioDevice *vdev);
void virtio_device_release_ioeventfd(VirtioDevice *vdev);
bool virtio_device_ioeventfd_enabled(VirtioDevice *vdev);

// ---- Saved state ----

extern const VMStateInfo virtio_vmstate_info;
int virtio_save(VirtioDevice *vdev, ZYVAFile *f);
int virtio_load(VirtioDevice *vdev, ZYVAFile *f, int version_id);

#define VMSTATE_VIRTIO_DEVICE                                                                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "virtio", .info = &virtio_vmstate_info, .flags = VMS_SINGLE,                       \
    }

// ---- Queue set-up ----

VirtQueue *virtio_queue_add(VirtioDevice *vdev, int queue_size, VirtIOHandleOutput *handle_output);
void virtio_queue_del(VirtioDevice *vdev, int n);
void virtqueue_set_num(VirtioDevice *vdev, int n, int num);
int virtqueue_get_num(VirtioDevice *vdev, int n);
int virtqueue_get_max_num(VirtioDevice *vdev, int n);
void virtqueue_set_desc_addr(VirtioDevice *vdev, int n, uint64_t addr);
uint64_t virtqueue_get_base(VirtioDevice *vdev, int n);
void virtqueue_set_rings(VirtioDevice *vdev, int n, uint64_t desc, uint64_t avail, uint64_t used);
void virtio_queue_set_align(VirtioDevice *vdev, int n, int align);
uint64_t virtqueue_get_desc_addr(VirtioDevice *vdev, int n);
uint64_t virtqueue_get_avail_addr(VirtioDevice *vdev, int n);
uint64_t virtqueue_get_used_addr(VirtioDevice *vdev, int n);
uint64_t virtqueue_get_desc_size(VirtioDevice *vdev, int n);
uint64_t virtqueue_get_avail_size(VirtioDevice *vdev, int n);
uint64_t virtqueue_get_used_size(VirtioDevice *vdev, int n);
uint16_t virtqueue_get_vector(VirtioDevice *vdev, int n);
void virtqueue_set_vector(VirtioDevice *vdev, int n, uint16_t vector);
VirtQueue *virtio_vector_queue_first(VirtioDevice *vdev, uint16_t vector);
VirtQueue *virtio_vector_queue_next(VirtQueue *vq);
VirtQueue *virtio_queue_at(VirtioDevice *vdev, int n);
int virtqueue_get_index(VirtQueue *vq);
int virtio_count_queues(VirtioDevice *vdev);
uint16_t virtqueue_get_last_avail_idx(VirtioDevice *vdev, int n);
void virtqueue_set_last_avail_idx(VirtioDevice *vdev, int n, uint16_t idx);
void virtqueue_restore_last_avail_idx(VirtioDevice *vdev, int n);
void virtqueue_update_used_idx(VirtioDevice *vdev, int n);
void virtqueue_invalidate_signalled_used(VirtioDevice *vdev, int n);
void virtqueue_map_rings(VirtioDevice *vdev, int n);
void virtqueue_release_rings(VirtQueue *vq);

// ---- Request path ----

void *virtqueue_alloc_element(size_t sz, unsigned out_num, unsigned in_num);
// A new element of sz bytes (freed by the caller with g_free), or null.
void *virtqueue_pop(VirtQueue *vq, size_t sz);
void virtqueue_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned len, unsigned idx);
void virtqueue_flush(VirtQueue *vq, unsigned count);
void virtqueue_push(VirtQueue *vq, const VirtQueueElement *elem, unsigned len);
void virtqueue_detach(VirtQueue *vq, const VirtQueueElement *elem, unsigned len);
void virtqueue_unpop(VirtQueue *vq, const VirtQueueElement *elem, unsigned len);
bool virtqueue_rewind(VirtQueue *vq, unsigned num);
unsigned virtqueue_discard_all(VirtQueue *vq);
// Either result pointer may be null.
void virtqueue_count_avail_bytes(VirtQueue *vq, unsigned *in_bytes, unsigned *out_bytes,
                                 unsigned max_in_bytes, unsigned max_out_bytes);
bool virtqueue_has_avail_bytes(VirtQueue *vq, unsigned in_bytes, unsigned out_bytes);
bool virtqueue_is_empty(VirtQueue *vq);
bool virtio_queue_ready(VirtQueue *vq);
void virtqueue_set_notification(VirtQueue *vq, bool enable);
void virtqueue_raise_irq(VirtQueue *vq);

// ---- Kicks and notifiers ----

void virtio_queue_notify(VirtioDevice *vdev, int n);
EventNotifier *virtqueue_get_host_notifier(VirtQueue *vq);
EventNotifier *virtqueue_get_guest_notifier(VirtQueue *vq);
void virtqueue_set_guest_notifier_handler(VirtQueue *vq, bool assign, bool with_irqfd);
// Makes or drops vq's guest notifier with its handler; negative errno when
// the notifier cannot be made.
int virtqueue_assign_guest_notifier(VirtQueue *vq, bool assign, bool with_irqfd);
void virtqueue_set_aio_host_notifier_handler(VirtQueue *vq, AioContext *ctx,
                                             VirtIOHandleAIOOutput *handle_output);
void virtqueue_host_notifier_read(EventNotifier *n);

// ---- Saved elements ----

void virtqueue_element_save(ZYVAFile *f, const VirtQueueElement *elem);
// Null when the stored counts exceed the element limit.
void *virtqueue_element_load(VirtioDevice *vdev, ZYVAFile *f, size_t sz);

// Whether vhost can take another memory slot; this build has no vhost.
bool vhost_has_free_slot_stub();
