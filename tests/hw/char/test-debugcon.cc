// "isa-debugcon": every byte written to its port reaches a file back-end
// unchanged; reads return the "readback" value.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>

#include "chardev/char.h"
#include "exec/ioport.h"
#include "hw/char/debugcon.h"
#include "hw/core/zdev-test.h"
#include "hw/isa/isa-fixture.h"
#include "isa-chardev-device.h"
#include "hw/zdev-properties-system.h"
#include "util/main-loop.h"

namespace {

// Checks the ISA debug console through port reads and writes. Each test holds the iothread lock
// from SetUp to TearDown, makes a back-end and realizes a device on the fixture's bus with add().
// The tests do not remove their devices, so each uses a port of its own: 0xE9, 0x402 or 0x404.
class DebugconTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zdev_test_init(); }
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        bus = isa_fixture_bus();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // A realized console; null with the message in last_error.
    Device *add(Chardev *chr, std::initializer_list<std::pair<const char *, int64_t>> props)
    {
        return isa_add_chardev_device(bus, TYPE_ISA_DEBUGCON_DEVICE, chr, props, &last_error);
    }

    ISABus *bus = nullptr;
    std::string last_error;
};

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as empty.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(DebugconTest, BytesGoToAFileUnchanged)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/debugcon-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.txt";
    Chardev *chr = zyva_chr_new("debugcon-file", ("file:" + path).c_str());
    ASSERT_NE(chr, nullptr);
    ASSERT_NE(add(chr, {}), nullptr);

    // The length is given because the zero byte would otherwise end the string after "ok".
    const std::string bytes("ok\0\xff\n", 5);
    for (char c : bytes) {
        cpu_outb(0xE9, uint8_t(c));
    }
    EXPECT_EQ(read_file(path), bytes);
    // No properties were set, so 0xE9 is the default for both the port and the value read.
    EXPECT_EQ(cpu_inb(0xE9), 0xE9);

    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(DebugconTest, PortAndReadbackProperties)
{
    Chardev *chr = zyva_chr_new("debugcon-null", "null");
    ASSERT_NE(chr, nullptr);
    ASSERT_NE(add(chr, {{"iobase", 0x402}, {"readback", 0x42}}), nullptr);
    EXPECT_EQ(cpu_inb(0x402), 0x42);
    // Only the one port.
    EXPECT_EQ(cpu_inb(0x403), 0xFF);
}

TEST_F(DebugconTest, RealizeNeedsABackEnd)
{
    EXPECT_EQ(add(nullptr, {{"iobase", 0x404}}), nullptr);
    EXPECT_EQ(last_error, "Can't create debugcon device, empty char device");
    // A failed realize must leave the port unclaimed, reading 0xFF like the one beside the console
    // above.
    EXPECT_EQ(cpu_inb(0x404), 0xFF);
}

} // namespace
