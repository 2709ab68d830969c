// "isa-serial" on the ISA bus: defaults by index, the configured back-end
// list, port and IRQ wiring, and the realize errors.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "exec/ioport.h"
#include "hw/char/serial.h"
#include "hw/core/zdev-test.h"
#include "hw/isa/isa-fixture.h"
#include "isa-chardev-device.h"
#include "hw/zdev-properties-system.h"
#include "sysemu/device-lists.h"
#include "uart-chardev.h"
#include "uart-clock.h"
#include "util/main-loop.h"

namespace {

class SerialIsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zdev_test_init();
        register_line_chardev();
    }
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        uart_clock_init();
        bus = isa_fixture_bus();
        isa_fixture_clear_levels();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // A realized port with the properties given (a chardev named chr_id
    // unless it is null); null with the message in last_error on failure.
    Device *add(const char *chr_id, std::initializer_list<std::pair<const char *, int64_t>> props)
    {
        return isa_add_chardev_device(
            bus, TYPE_ISA_SERIAL, chr_id ? CHARDEV(line_new(chr_id)) : nullptr, props, &last_error);
    }

    // Whether a UART answers at base (its scratch register keeps a value)
    // and drives isairq (the THR-empty interrupt).
    void expect_uart_at(uint16_t base, int isairq)
    {
        SCOPED_TRACE(base);
        cpu_outb(base + 7, 0xA5);
        EXPECT_EQ(cpu_inb(base + 7), 0xA5);
        EXPECT_EQ(cpu_inb(base + 5), 0x60);
        isa_fixture_clear_levels();
        cpu_outb(base + 1, 0x02);
        EXPECT_EQ(isa_fixture_level(isairq), 1);
        cpu_outb(base + 1, 0x00);
        EXPECT_EQ(isa_fixture_level(isairq), 0);
    }

    ISABus *bus = nullptr;
    std::string last_error;
};

TEST_F(SerialIsaTest, PortsByIndexAndTheConfiguredBackEnds)
{
    // Only the configured entries of the list get a port.
    LineChardev *hds1 = line_new("hds1");
    serial_hds[1] = CHARDEV(hds1);
    serial_hds_isa_init(bus, 0, 2);
    serial_hds[1] = nullptr;
    EXPECT_EQ(cpu_inb(0x3F8 + 5), 0xFF);
    expect_uart_at(0x2F8, 3);
    cpu_outb(0x2F8, 'k');
    EXPECT_EQ(*hds1->out, "k");

    ASSERT_NE(add("idx0", {{"index", 0}}), nullptr);
    expect_uart_at(0x3F8, 4);
    ASSERT_NE(add("idx2", {{"index", 2}}), nullptr);
    expect_uart_at(0x3E8, 4);
    ASSERT_NE(add("idx3", {{"index", 3}}), nullptr);
    expect_uart_at(0x2E8, 3);
}

TEST_F(SerialIsaTest, ExplicitBaseAndIrq)
{
    Device *dev = add("explicit", {{"index", 0}, {"iobase", 0x1000}, {"irq", 11}});
    ASSERT_NE(dev, nullptr);
    expect_uart_at(0x1000, 11);
    // Older streams name the port by its base.
    EXPECT_EQ(dev->instance_id_alias, 0x1000);
    EXPECT_STREQ(zdev_get_vmsd(dev)->name, "serial");
}

TEST_F(SerialIsaTest, RealizeErrors)
{
    struct Case {
        const char *chr;
        std::initializer_list<std::pair<const char *, int64_t>> props;
        const char *message;
    };
    const Case cases[] = {
        {"e-index", {{"index", 4}}, "Max. supported number of ISA serial ports is 4."},
        {"e-irq16", {{"index", 0}, {"iobase", 0x1010}, {"irq", 16}}, "isa irq 16 invalid"},
        {"e-irqbig",
         {{"index", 0}, {"iobase", 0x1010}, {"irq", 0x80000000}},
         "isa irq -2147483648 invalid"},
        {nullptr,
         {{"index", 0}, {"iobase", 0x1010}},
         "Can't create serial device, empty char device"},
        // Not cut to 16 bits (0x2345).
        {"e-base17",
         {{"index", 0}, {"iobase", 0x12345}},
         "isa-serial: a window of 0x8 ports at 0x12345 does not fit the I/O space"},
        {"e-baseend",
         {{"index", 0}, {"iobase", 0xFFF9}},
         "isa-serial: a window of 0x8 ports at 0xfff9 does not fit the I/O space"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(add(c.chr, c.props), nullptr);
        EXPECT_EQ(last_error, c.message);
    }
    // Nothing was left at the ports.
    for (uint16_t base : {0x1010, 0x2345, 0xFFF9}) {
        EXPECT_EQ(cpu_inb(base + 5), 0xFF) << base;
    }
}

TEST_F(SerialIsaTest, TheLastEightPortsTakeAUart)
{
    ASSERT_NE(add("lastports", {{"index", 0}, {"iobase", 0xFFF8}, {"irq", 10}}), nullptr)
        << last_error;
    expect_uart_at(0xFFF8, 10);
}

TEST_F(SerialIsaTest, PortsWithoutAnIndexTakeTheNextOneUpToFour)
{
    // The count of realized ports is the process's: other tests of this
    // program may have used some of the four already.
    int last = -1;
    for (int i = 0; i < 5; i++) {
        const std::string id = "noindex" + std::to_string(i);
        Device *dev = add(id.c_str(), {{"iobase", 0x1100 + 8 * i}, {"irq", 5}});
        if (!dev) {
            break;
        }
        const int index = int(object_property_get_uint(OBJECT(dev), "index", &error_abort));
        if (last >= 0) {
            EXPECT_EQ(index, last + 1);
        }
        last = index;
    }
    EXPECT_TRUE(last == -1 || last == 3) << last;
    EXPECT_EQ(last_error, "Max. supported number of ISA serial ports is 4.");
}

} // namespace
