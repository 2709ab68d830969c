// Shared pieces of the physical-access, accessor and port tests: one-time
// set-up of the memory system, a fixture that holds the big lock, regions
// whose storage lives to the end of the program (views freed after a grace
// period may still look at them), and a device whose registers are a byte
// array.
//
// The device is the oracle of every callback access: whatever sizes and
// byte order its callbacks implement, a little-endian guest must see its
// bytes in memory order.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <vector>

#include "exec/memory.h"

// Object types, translated code in use (so RAM tracks the code client),
// the special regions and the global address spaces; once per process.
void physmem_test_init();

// Every change of the memory map runs with the big lock held.
class PhysTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

struct DeviceAccess {
    bool is_write;
    hwaddr addr;
    unsigned size;
    bool operator==(const DeviceAccess &) const = default;
};

struct ByteDevice {
    MemoryRegionOps ops;
    MemoryRegion mr;
    std::vector<uint8_t> mem;
    std::vector<DeviceAccess> log;
    // What the callbacks answer.
    MemTxResult result;
    // Whether the calling thread held the big lock at the last callback.
    bool saw_big_lock;
};

struct ByteDeviceConfig {
    DeviceEndian endianness = DEVICE_LITTLE_ENDIAN;
    unsigned valid_max = 0;
    unsigned impl_min = 0;
    unsigned impl_max = 0;
    bool unaligned = false;
    // valid.accepts refuses writes.
    bool read_only = false;
};

// Filled with 0x80 + (offset & 0x7f) so that stray bytes show.
ByteDevice *make_device(const char *name, uint64_t size, const ByteDeviceConfig &config = {});
MemoryRegion *make_container(const char *name, uint64_t size);
MemoryRegion *make_ram(const char *name, uint64_t size);
MemoryRegion *make_rom(const char *name, uint64_t size);
MemoryRegion *make_alias(const char *name, MemoryRegion *orig, hwaddr offset, uint64_t size);
AddressSpace *make_address_space(MemoryRegion *root, const char *name);

// The host bytes of a RAM-backed region.
uint8_t *ram_bytes(MemoryRegion *mr);
