// The virtio MMIO transport: one virtio device behind a 512-byte register
// window of the legacy layout and one level-triggered interrupt line.  No
// board creates one; it is complete for a board that would.
#pragma once

#include "hw/sysbus.h"
#include "hw/virtio/virtio-bus.h"

#define TYPE_VIRTIO_MMIO "virtio-mmio"
#define TYPE_VIRTIO_MMIO_BUS "virtio-mmio-bus"
#define VIRTIO_MMIO(obj) OBJECT_CHECK(VirtioMmioProxy, (obj), TYPE_VIRTIO_MMIO)

// Register offsets of the window.
constexpr uint32_t VIRTIO_MMIO_MAGIC_VALUE = 0x000;
constexpr uint32_t VIRTIO_MMIO_VERSION = 0x004;
constexpr uint32_t VIRTIO_MMIO_DEVICE_ID = 0x008;
constexpr uint32_t VIRTIO_MMIO_VENDOR_ID = 0x00C;
constexpr uint32_t VIRTIO_MMIO_HOST_FEATURES = 0x010;
constexpr uint32_t VIRTIO_MMIO_HOST_FEATURES_SEL = 0x014;
constexpr uint32_t VIRTIO_MMIO_GUEST_FEATURES = 0x020;
constexpr uint32_t VIRTIO_MMIO_GUEST_FEATURES_SEL = 0x024;
constexpr uint32_t VIRTIO_MMIO_GUEST_PAGE_SIZE = 0x028;
constexpr uint32_t VIRTIO_MMIO_QUEUE_SEL = 0x030;
constexpr uint32_t VIRTIO_MMIO_QUEUE_NUM_MAX = 0x034;
constexpr uint32_t VIRTIO_MMIO_QUEUE_NUM = 0x038;
constexpr uint32_t VIRTIO_MMIO_QUEUE_ALIGN = 0x03C;
constexpr uint32_t VIRTIO_MMIO_QUEUE_PFN = 0x040;
constexpr uint32_t VIRTIO_MMIO_QUEUE_NOTIFY = 0x050;
constexpr uint32_t VIRTIO_MMIO_INTERRUPT_STATUS = 0x060;
constexpr uint32_t VIRTIO_MMIO_INTERRUPT_ACK = 0x064;
constexpr uint32_t VIRTIO_MMIO_STATUS = 0x070;
constexpr uint32_t VIRTIO_MMIO_CONFIG = 0x100;
constexpr uint64_t VIRTIO_MMIO_WINDOW_SIZE = 0x200;

constexpr uint32_t VIRTIO_MMIO_MAGIC = 0x74726976;
constexpr uint32_t VIRTIO_MMIO_VENDOR = 0x4156595A;
constexpr uint32_t VIRTIO_MMIO_TRANSPORT_VERSION = 1;

struct VirtioMmioProxy {
    SysBusDevice parent_obj;
    MemoryRegion iomem;
    IrqLine *irq;
    uint32_t host_features_sel;
    uint32_t guest_features_sel;
    uint32_t guest_page_shift;
    VirtioBus bus;
    bool format_transport_address;
};
