// A test transport for virtio devices: a free-standing device owning a
// virtio bus whose class operations record what the core asks of them,
// and a test virtio device with a configuration space and a few queues.
// Guest memory is two adjacent RAM regions of system memory, so a buffer
// can straddle a region boundary.
#pragma once

#include "hw/sysbus.h"
#include "hw/virtio/virtio-bus.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

constexpr uint64_t TEST_RAM_SIZE = 0x200000;
// The second region starts where the first ends.
constexpr uint64_t TEST_RAM2_BASE = TEST_RAM_SIZE;

#define TYPE_VIRTIO_TEST_DEVICE "virtio-test-device"
// Bus kinds: every operation; no host-notifier binding.
#define TYPE_VIRTIO_TEST_BUS "virtio-test-bus"
#define TYPE_VIRTIO_TEST_BUS_PLAIN "virtio-test-bus-plain"
// Every operation and guest notifiers too, as a data plane needs.
#define TYPE_VIRTIO_TEST_BUS_NOTIFIERS "virtio-test-bus-notifiers"

struct TransportLog {
    std::vector<uint16_t> notified;
    // Notifies made on an I/O thread rather than under the big lock.
    int notified_on_io_thread = 0;
    // (queue, assign) of each ioeventfd_assign call.
    std::vector<std::pair<int, bool>> assigned;
    int assign_fail_at = -1;
    // (queue count, assign) of each set_guest_notifiers call.
    std::vector<std::pair<int, bool>> guest_notifiers;
    int nvectors = 0;
    bool ioeventfd_enabled = true;
    bool with_dma_as = false;
};

struct VirtioTestTransport {
    SysBusDevice parent_obj;
    VirtioBus *bus;
    TransportLog *log;
};

struct VirtioTestDevice {
    VirtioDevice parent_obj;
    uint32_t queues;
    uint32_t config_size;
    uint64_t device_features;
    // Dropped from the offered set by get_features.
    uint64_t drop_features;
    int validate_result;
    int get_config_calls;
    int set_config_calls;
    int *handled;
};

struct VirtioTestMachine {
    TransportLog log;
    VirtioTestTransport *transport = nullptr;
    VirtioTestDevice *dev = nullptr;
    VirtioDevice *vdev = nullptr;
    int handled[8] = {};
};

// Registers the test types and maps the test RAM, once per process, on a
// machine whose memory map and big lock another fixture set up.
void virtio_test_init();

// Guest RAM access for building rings.
uint8_t *test_ram(uint64_t addr);
void ram_w16(uint64_t addr, uint16_t v);
void ram_w32(uint64_t addr, uint32_t v);
void ram_w64(uint64_t addr, uint64_t v);
uint16_t ram_r16(uint64_t addr);
uint32_t ram_r32(uint64_t addr);

class VirtioTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // A transport of bus_type with a realized test device on it; false with
    // realize_error set when the device refuses.
    bool make(const char *bus_type = TYPE_VIRTIO_TEST_BUS, uint32_t queues = 1,
              uint32_t config_size = 8);
    // A fresh transport with an unrealized device of type on its bus.
    Device *make_unrealized(const char *type, const char *bus_type = TYPE_VIRTIO_TEST_BUS);
    // Realizes d, then m.vdev is d; false with realize_error set when it refuses.
    bool realize(Device *d);
    VirtQueue *vq(int n = 0) { return virtio_queue_at(m.vdev, n); }

    // A split ring of num entries laid out at base (descriptors, available
    // ring, then used ring 4 KiB aligned).
    struct Ring {
        uint64_t desc;
        uint64_t avail;
        uint64_t used;
        unsigned num;
    };
    Ring ring_at(uint64_t base, unsigned num);
    void set_rings(int n, const Ring &r);
    void put_desc(const Ring &r, unsigned i, uint64_t addr, uint32_t len, uint16_t flags,
                  uint16_t next = 0);
    void put_desc_at(uint64_t table, unsigned i, uint64_t addr, uint32_t len, uint16_t flags,
                     uint16_t next = 0);
    // Publishes head as the next available chain.
    void publish(const Ring &r, uint16_t head);
    void negotiate(uint64_t features);

    // Set on the device before realize.
    bool iommu_platform = false;
    uint64_t drop_features = 0;

    VirtioTestMachine m;
    std::string realize_error;
    uint16_t avail_idx = 0;
};
