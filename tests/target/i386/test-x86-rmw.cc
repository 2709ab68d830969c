// Read-modify-write instructions on memory the translated code must not
// write straight through the soft TLB: read-only and absent pages, a page
// crossing into one, translated code, a device, ROM and a data
// breakpoint.  Each runs a few times, so that the later runs meet a
// filled TLB entry and a translated block.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-snippet.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

constexpr uint32_t kEnd = 0x80; // offset of the closing UD2
// Paged: kWritable is writable, kReadOnly after it read-only (CR0.WP
// set), kAbsent after that not present.
constexpr uint32_t kWritable = 0x1f000;
constexpr uint32_t kReadOnly = 0x20000;
constexpr uint32_t kAbsent = 0x21000;
// Physical, above the RAM: a device that records its accesses, and ROM.
constexpr uint32_t kDevice = 0x40000000;
constexpr uint32_t kRom = 0x40010000;

const char *kPaging =
    "mov eax, 0x100000\nmov cr3, eax\nmov eax, cr0\nor eax, 0x80010000\nmov cr0, eax\n";

void map_pages(X86Machine &m)
{
    m.write32(0x100000, 0x101000 | 3);
    for (uint32_t i = 0; i < 1024; i++) {
        uint32_t page = i << 12;
        uint32_t pte = page == kAbsent ? 0 : page | (page == kReadOnly ? 1 : 3);
        m.write32(0x101000 + 4 * i, pte);
    }
}

struct DevAccess {
    uint32_t offset;
    unsigned size;
    bool is_write;
    uint64_t value;
};

struct TestDevice {
    MemoryRegionOps ops{};
    MemoryRegion mr{};
    MemoryRegion rom{};
    std::vector<DevAccess> log;
};

// Byte i of the device reads 0x40 + i.
uint64_t device_value(uint32_t offset, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        v |= uint64_t(uint8_t(0x40 + offset + i)) << (8 * i);
    }
    return v;
}

// Made once, after the first machine registered the object types.
TestDevice *test_device()
{
    static TestDevice *d = [] {
        auto *dev = new TestDevice();
        dev->ops.read = [](void *opaque, hwaddr addr, unsigned size) {
            uint64_t v = device_value(uint32_t(addr), size);
            static_cast<TestDevice *>(opaque)->log.push_back({uint32_t(addr), size, false, v});
            return v;
        };
        dev->ops.write = [](void *opaque, hwaddr addr, uint64_t data, unsigned size) {
            static_cast<TestDevice *>(opaque)->log.push_back({uint32_t(addr), size, true, data});
        };
        dev->ops.endianness = DEVICE_LITTLE_ENDIAN;
        dev->ops.valid.min_access_size = 1;
        dev->ops.valid.max_access_size = 4;
        dev->ops.impl.min_access_size = 1;
        dev->ops.impl.max_access_size = 4;
        zyva_mutex_lock_iothread();
        memory_region_init_io(&dev->mr, nullptr, &dev->ops, dev, "test-rmw-device", 0x1000);
        memory_region_add_subregion(get_system_memory(), kDevice, &dev->mr);
        memory_region_init_rom(&dev->rom, nullptr, "test-rmw-rom", 0x1000, &error_abort);
        memory_region_add_subregion(get_system_memory(), kRom, &dev->rom);
        zyva_mutex_unlock_iothread();
        return dev;
    }();
    return d;
}

// Runs setup, then body at offset 0x40 three times (ECX counts down), then
// UD2 at kEnd; exceptions trapped.
X86RunResult run_body(X86Machine &m, const std::string &setup, const std::string &body)
{
    std::string src = setup + "mov ecx, 3\nmov ebx, 0x11\ncmp eax, eax\nAT 0x40\n" + body +
                      "\ndec ecx\njnz near $$ + 0x40\nAT " + std::to_string(kEnd) + "\nud2\n";
    ::testing::AssertionResult started = x86_start_snippet(m, X86Mode::Kernel, src);
    EXPECT_TRUE(started) << body;
    m.trap_exceptions(true);
    return m.run();
}

uint32_t arith_flags(X86Machine &m)
{
    return m.eflags() & 0x8d5;
}

// A write fault on the first run, at the instruction, before anything
// changed: the error code of a supervisor write to a present page, CR2,
// the memory, the flags of the CMP before and the registers.
TEST(ReadModifyWrite, OnAReadOnlyPageFaultsAsAWriteWithNothingChanged)
{
    struct Case {
        const char *body;
        uint32_t cr2;
    };
    const Case cases[] = {
        {"add dword [0x20010], ebx", kReadOnly + 0x10},
        {"add byte [0x20010], bl", kReadOnly + 0x10},
        {"sub word [0x20011], 7", kReadOnly + 0x11},
        {"inc dword [0x20010]", kReadOnly + 0x10},
        {"not byte [0x20010]", kReadOnly + 0x10},
        {"xchg [0x20010], ebx", kReadOnly + 0x10},
        {"lock add [0x20010], ebx", kReadOnly + 0x10},
        {"lock or word [0x20012], bx", kReadOnly + 0x12},
        // The same after a read of the page filled its TLB entry.
        {"mov edx, [0x20010]\nadd [0x20010], ebx", kReadOnly + 0x10},
        // Crossing from the writable page: the fault names the second
        // page, the bytes of the first stay.
        {"add dword [0x1fffe], ebx", kReadOnly},
        {"mov edx, [0x1fffe]\nlock add dword [0x1fffe], ebx", kReadOnly},
        // Into an absent page: a read fault, as of the load.
        {"add dword [0x20ffe], ebx", kAbsent},
    };
    for (const Case &c : cases) {
        X86Machine m;
        map_pages(m);
        m.write32(kReadOnly + 0x10, 0x01020304);
        m.write32(kReadOnly + 0x14, 0x05060708);
        m.write32(kWritable + 0xffc, 0x0a0b0c0d);
        X86RunResult r = run_body(m, kPaging, c.body);
        EXPECT_EQ(r.vector, 14) << c.body;
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40) +
                             (std::string(c.body).starts_with("mov edx") ? 6 : 0))
            << c.body;
        EXPECT_EQ(r.error_code, c.cr2 == kAbsent ? 0 : 3) << c.body;
        EXPECT_EQ(m.env()->cr[2], c.cr2) << c.body;
        EXPECT_EQ(m.read32(kReadOnly + 0x10), 0x01020304u) << c.body;
        EXPECT_EQ(m.read32(kReadOnly + 0x14), 0x05060708u) << c.body;
        EXPECT_EQ(m.read32(kWritable + 0xffc), 0x0a0b0c0du) << c.body;
        EXPECT_EQ(m.reg(3), 0x11u) << c.body;
        EXPECT_EQ(m.reg(1), 3u) << c.body;
        EXPECT_EQ(arith_flags(m), 0x44u) << c.body;
    }
}

// Writable pages, crossing or not: three additions of 0x11.
TEST(ReadModifyWrite, OnWritablePagesAddsEachTime)
{
    struct Case {
        const char *body;
        uint32_t addr;
        uint32_t before, after;
    };
    const Case cases[] = {
        {"add dword [0x1f010], ebx", kWritable + 0x10, 0xfffffff0, 0x23},
        {"add byte [0x1f010], bl", kWritable + 0x10, 0x12345678, 0x123456ab},
        {"lock add dword [0x1f010], ebx", kWritable + 0x10, 0x100, 0x133},
        {"add dword [0x1effe], ebx", kWritable - 2, 0x8000ffff, 0x80010032},
    };
    for (const Case &c : cases) {
        X86Machine m;
        map_pages(m);
        m.write32(c.addr, c.before);
        X86RunResult r = run_body(m, kPaging, c.body);
        EXPECT_EQ(r.vector, 6) << c.body;
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, kEnd)) << c.body;
        EXPECT_EQ(m.read32(c.addr), c.after) << c.body;
    }
}

// The instruction rewrites the immediate of the MOV after it in the same
// block: each pass runs the new value.
TEST(ReadModifyWrite, OnTranslatedCodeRunsTheNewCode)
{
    X86Machine m;
    const std::string body = "add dword [patch + 1], ebx\n"
                             "patch: mov eax, 0x100\n"
                             "add esi, eax";
    m.reg(6) = 0;
    X86RunResult r = run_body(m, "xor esi, esi\n", body);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, kEnd));
    // 0x111 + 0x122 + 0x133.
    EXPECT_EQ(m.reg(6), 0x366u);
    EXPECT_EQ(m.reg(0), 0x133u);
}

// A device sees one read and one write of the sum per instruction.
TEST(ReadModifyWrite, OnADeviceReadsThenWritesTheDevice)
{
    X86Machine m;
    TestDevice *dev = test_device();
    dev->log.clear();
    X86RunResult r = run_body(m, "", "add word [0x40000010], bx");
    EXPECT_EQ(r.vector, 6);
    uint64_t v = device_value(0x10, 2);
    ASSERT_EQ(dev->log.size(), 6u);
    for (size_t i = 0; i < 6; i += 2) {
        EXPECT_FALSE(dev->log[i].is_write);
        EXPECT_EQ(dev->log[i].offset, 0x10u);
        EXPECT_EQ(dev->log[i].size, 2u);
        EXPECT_TRUE(dev->log[i + 1].is_write);
        EXPECT_EQ(dev->log[i + 1].size, 2u);
        EXPECT_EQ(dev->log[i + 1].value, v + 0x11);
    }
}

// ROM reads its contents and ignores the write.
TEST(ReadModifyWrite, OnRomLeavesTheRom)
{
    X86Machine m;
    TestDevice *dev = test_device();
    auto *rom = static_cast<uint8_t *>(memory_region_get_ram_ptr(&dev->rom));
    memcpy(rom + 0x20, "\x01\x02\x03\x04", 4);
    X86RunResult r =
        run_body(m, "xor esi, esi\n", "add dword [0x40010020], ebx\nadd esi, [0x40010020]");
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(memcmp(rom + 0x20, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(m.reg(6), 3u * 0x04030201);
}

// A data breakpoint on the operand: the instruction completes, then #DB.
TEST(ReadModifyWrite, UnderADataBreakpointTrapsAfterTheWrite)
{
    struct Case {
        const char *what;
        uint32_t dr7;
    };
    const Case cases[] = {
        {"write", 0x000d0001},         // L0, write, 4 bytes
        {"read or write", 0x000f0001}, // L0, read/write, 4 bytes
    };
    for (const Case &c : cases) {
        X86Machine m;
        map_pages(m);
        m.write32(kWritable + 0x40, 0x1000);
        std::string setup = std::string(kPaging) + "mov eax, 0x1f040\nmov dr0, eax\nmov eax, " +
                            std::to_string(c.dr7) + "\nmov dr7, eax\n";
        X86RunResult r = run_body(m, setup, "add dword [0x1f040], ebx");
        EXPECT_EQ(r.vector, 1) << c.what;
        // After the instruction (6 bytes), with its write done.
        EXPECT_EQ(r.eip, x86_snippet_eip(X86Mode::Kernel, 0x40 + 6)) << c.what;
        EXPECT_EQ(m.read32(kWritable + 0x40), 0x1011u) << c.what;
        EXPECT_EQ(m.env()->dr[6] & 1, 1u) << c.what;
    }
}

} // namespace
