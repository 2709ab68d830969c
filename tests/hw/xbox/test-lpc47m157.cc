// The Xbox super I/O through its ports: the configuration protocol, the
// serial ports it places and moves, their interrupt lines, the back-ends
// it binds and its saved state.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "chardev/char.h"
#include "exec/ioport.h"
#include "hw/isa/isa-fixture.h"
#include "hw/xbox/lpc47m157.h"
#include "hw/zdev-core.h"
#include "log-capture.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "sysemu/device-lists.h"
#include "util/main-loop.h"

namespace {

constexpr uint16_t INDEX = 0x2e;
constexpr uint16_t DATA = 0x2f;
// A UART's scratch register: what is written there reads back, so it
// shows where a port answers.
constexpr uint16_t SCR = 7;
constexpr uint16_t IER = 1;

// Built before the object that removes the file at exit, so destroyed
// after it.
const std::string com1_file = "/tmp/test-lpc47m157-com1-" + std::to_string(getpid());

const std::string &com1_path()
{
    return com1_file;
}

struct RemoveCom1File {
    ~RemoveCom1File() { unlink(com1_file.c_str()); }
} remove_com1_file;

ISADevice *super_io()
{
    static ISADevice *dev;
    static std::once_flag once;
    std::call_once(once, [] {
        ISABus *bus = isa_fixture_bus();
        // The first port gets a back-end of its own, the second none.
        unlink(com1_path().c_str());
        serial_hds[0] = zyva_chr_new("sio-com1", ("file:" + com1_path()).c_str());
        serial_hds[1] = nullptr;
        dev = lpc47m157_init(bus);
    });
    return dev;
}

class Lpc47m157Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        dev_ = super_io();
        device_reset(DEVICE(dev_));
        isa_fixture_clear_levels();
    }
    void TearDown() override
    {
        device_reset(DEVICE(dev_));
        zyva_mutex_unlock_iothread();
    }

    static void enter() { cpu_outb(INDEX, 0x55); }
    static void leave() { cpu_outb(INDEX, 0xaa); }
    static void set(uint8_t reg, uint8_t val)
    {
        cpu_outb(INDEX, reg);
        cpu_outb(DATA, val);
    }
    static uint8_t get(uint8_t reg)
    {
        cpu_outb(INDEX, reg);
        return cpu_inb(DATA);
    }
    // Whether a UART answers at base: its scratch register keeps a value.
    static bool uart_at(uint16_t base)
    {
        cpu_outb(base + SCR, 0xa5);
        return cpu_inb(base + SCR) == 0xa5;
    }

    ISADevice *dev_ = nullptr;
};

TEST_F(Lpc47m157Test, BothPortsAnswerFromResetAtTheirUsualPlaces)
{
    EXPECT_TRUE(uart_at(0x3f8));
    EXPECT_TRUE(uart_at(0x2f8));
    // Each holds one of the device's two IRQ slots.
    EXPECT_EQ(dev_->nirqs, 2);
    EXPECT_EQ(dev_->isairq[0], 4);
    EXPECT_EQ(dev_->isairq[1], 3);
}

TEST_F(Lpc47m157Test, ConfigurationRegistersShowTheDefaults)
{
    struct Case {
        uint8_t ldn, reg, value;
    } cases[] = {
        {4, 0x30, 1}, {4, 0x60, 0x03}, {4, 0x61, 0xf8}, {4, 0x70, 4},
        {5, 0x30, 1}, {5, 0x60, 0x02}, {5, 0x61, 0xf8}, {5, 0x70, 3},
    };
    enter();
    for (const Case &c : cases) {
        set(0x07, c.ldn);
        EXPECT_EQ(get(c.reg), c.value) << int(c.ldn) << ":" << int(c.reg);
    }
    leave();
}

TEST_F(Lpc47m157Test, TheDataPortAnswersOnlyInConfigurationMode)
{
    // Without the key, writes select nothing and change nothing.
    cpu_outb(INDEX, 0x07);
    cpu_outb(DATA, 4);
    cpu_outb(INDEX, 0x30);
    cpu_outb(DATA, 0);
    EXPECT_EQ(cpu_inb(DATA), 0xff);
    EXPECT_EQ(cpu_inb(INDEX), 0xff);
    EXPECT_TRUE(uart_at(0x3f8));

    enter();
    EXPECT_EQ(get(0x07), 0);
    set(0x07, 5);
    EXPECT_EQ(cpu_inb(INDEX), 0x07);
    EXPECT_EQ(cpu_inb(DATA), 5);
    leave();
    EXPECT_EQ(cpu_inb(DATA), 0xff);
}

TEST_F(Lpc47m157Test, ABaseTheGuestProgramsMovesThePort)
{
    enter();
    set(0x07, 4);
    set(0x60, 0x03);
    set(0x61, 0xe8);
    leave();
    EXPECT_TRUE(uart_at(0x3e8));
    EXPECT_EQ(cpu_inb(0x3f8 + SCR), 0xff);
    EXPECT_TRUE(uart_at(0x2f8));
}

TEST_F(Lpc47m157Test, DeactivatingAPortRemovesItAndActivatingBringsItBack)
{
    enter();
    set(0x07, 5);
    set(0x30, 0);
    EXPECT_EQ(cpu_inb(0x2f8 + SCR), 0xff);
    set(0x30, 1);
    leave();
    EXPECT_TRUE(uart_at(0x2f8));
}

TEST_F(Lpc47m157Test, AnIrqChangeRebindsThePortsLineAndItsPendingInterrupt)
{
    // THR empty: enabling its interrupt raises the line at once.
    cpu_outb(0x3f8 + IER, 0x02);
    ASSERT_EQ(isa_fixture_level(4), 1);

    enter();
    set(0x07, 4);
    set(0x70, 5);
    EXPECT_EQ(isa_fixture_level(4), 0);
    EXPECT_EQ(isa_fixture_level(5), 1);

    // A number the bus has not leaves the port unconnected.
    {
        LogCapture log(LOG_GUEST_ERROR);
        set(0x70, 16);
        EXPECT_NE(log.text().find("no ISA IRQ 16, left unconnected"), std::string::npos)
            << log.text();
    }
    EXPECT_EQ(isa_fixture_level(5), 0);
    // IRQ 0 selects no line.
    set(0x70, 7);
    EXPECT_EQ(isa_fixture_level(7), 1);
    set(0x70, 0);
    EXPECT_EQ(isa_fixture_level(7), 0);
    leave();

    // Rebinding never takes a third IRQ slot.
    EXPECT_EQ(dev_->nirqs, 2);
    cpu_outb(0x3f8 + IER, 0);
}

TEST_F(Lpc47m157Test, ABadLogicalDeviceOrBaseIsAGuestErrorThatChangesNothing)
{
    LogCapture log(LOG_GUEST_ERROR);
    enter();
    set(0x07, 0x20);
    set(0x30, 0);
    EXPECT_EQ(get(0x30), 0xff);
    EXPECT_NE(log.text().find("logical device 32"), std::string::npos) << log.text();
    // A base whose eight ports do not fit below 64 KiB switches the port
    // off rather than wrapping it.
    set(0x07, 5);
    set(0x60, 0xff);
    set(0x61, 0xfc);
    leave();
    EXPECT_NE(log.text().find("base 0xfffc leaves the I/O space"), std::string::npos) << log.text();
    EXPECT_EQ(cpu_inb(0xffff), 0xff);
    EXPECT_EQ(cpu_inb(0x2f8 + SCR), 0xff);
    EXPECT_TRUE(uart_at(0x3f8));
}

TEST_F(Lpc47m157Test, APortMovedOverTheConfigurationPortLeavesItReachable)
{
    for (uint8_t base : {0x2e, 0x2f}) {
        SCOPED_TRACE(int(base));
        LogCapture log(LOG_GUEST_ERROR);
        enter();
        set(0x07, 5);
        set(0x60, 0x00);
        set(0x61, base);
        EXPECT_EQ(get(0x61), base);
        EXPECT_NE(log.text().find("overlaps the configuration port"), std::string::npos)
            << log.text();
        // The port's registers past the configuration port are its own.
        leave();
        EXPECT_TRUE(uart_at(base));
        // The way back still works.
        enter();
        EXPECT_EQ(get(0x07), 5);
        set(0x60, 0x02);
        set(0x61, 0xf8);
        leave();
        EXPECT_TRUE(uart_at(0x2f8));
        EXPECT_EQ(cpu_inb(DATA), 0xff);
    }
}

TEST_F(Lpc47m157Test, TheFirstPortWritesToSerialHds0AndTheSecondHasANullBackEnd)
{
    ASSERT_NE(serial_hds[0], nullptr);
    EXPECT_NE(serial_hds[0]->frontend, nullptr);
    Chardev *discard = zyva_chr_find("discarding-serial1");
    ASSERT_NE(discard, nullptr);
    EXPECT_NE(discard->frontend, nullptr);
    EXPECT_EQ(zyva_chr_find("discarding-serial0"), nullptr);

    for (char c : std::string("ok\n")) {
        cpu_outb(0x3f8, uint8_t(c));
    }
    std::ifstream in(com1_path(), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "ok\n");
}

TEST_F(Lpc47m157Test, SavedStateKeepsTheConfigurationAndPlacesThePortsOnLoad)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(DEVICE(dev_))->vmsd;
    enter();
    set(0x07, 4);
    set(0x61, 0xe8);
    set(0x70, 6);
    leave();
    cpu_outb(0x3e8 + SCR, 0x42);

    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev_, &bytes), 0);
    device_reset(DEVICE(dev_));
    ASSERT_TRUE(uart_at(0x3f8));
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, dev_, bytes), 0);

    EXPECT_EQ(cpu_inb(0x3e8 + SCR), 0x42);
    EXPECT_EQ(cpu_inb(0x3f8 + SCR), 0xff);
    cpu_outb(0x3e8 + IER, 0x02);
    EXPECT_EQ(isa_fixture_level(6), 1);
    cpu_outb(0x3e8 + IER, 0);
}

} // namespace
