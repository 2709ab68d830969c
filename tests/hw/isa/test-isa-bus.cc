// The ISA bus: the single bus and its bridge, interrupt bindings (numbers
// that come from guests or properties never stop the machine), port
// registration with the recorded port and the firmware path, the DMA
// controller pair, device creation and the display card choice.
#include "util/osdep.h"

#include "capture-monitor.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "exec/address-spaces.h"
#include "exec/ioport.h"
#include "hw/core/zdev-test.h"
#include "hw/zdev-fw.h"
#include "hw/zdev-properties.h"
#include "hw/isa/isa-fixture.h"
#include "log-capture.h"
#include "monitor/monitor.h"
#include "sysemu/default-devices.h"
#include "util/main-loop.h"

namespace {

#define TYPE_TP_ISA_DEV "tp-isa-dev"
#define TYPE_TP_ISA_DMA "tp-isa-dma"

// A device that registers a one-port region at each non-zero "port1" and
// "port2" (in that order) and binds each "irq1"/"irq2" that is not -1;
// a port read answers the port's tag.
struct TpIsaDev {
    ISADevice parent_obj;
    uint32_t port[2];
    int32_t irq[2];
    MemoryRegion io[2];
    IrqLine *lines[2];
    IrqLine *out[1];
};

#define TP_ISA_DEV(obj) OBJECT_CHECK(TpIsaDev, (obj), TYPE_TP_ISA_DEV)

uint64_t tp_read(void *opaque, hwaddr addr, unsigned size)
{
    return reinterpret_cast<uintptr_t>(opaque);
}

void tp_write(void *opaque, hwaddr addr, uint64_t val, unsigned size) {}

const MemoryRegionOps tp_ops = {
    .read = tp_read,
    .write = tp_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void tp_isa_realize(Device *dev, Error **errp)
{
    TpIsaDev *s = TP_ISA_DEV(dev);
    ISADevice *isa = ISA_DEVICE(dev);

    for (int i = 0; i < 2; i++) {
        if (s->irq[i] != -1) {
            if (!isa_check_irq(s->irq[i], errp)) {
                return;
            }
            isa_init_irq(isa, &s->lines[i], s->irq[i]);
        }
    }
    for (int i = 0; i < 2; i++) {
        if (s->port[i]) {
            memory_region_init_io(&s->io[i], OBJECT(dev), &tp_ops,
                                  reinterpret_cast<void *>(uintptr_t{0xA0u + i}), "tp-isa", 1);
            isa_register_ioport(isa, &s->io[i], static_cast<uint16_t>(s->port[i]));
        }
    }
    zdev_init_gpio_out(dev, s->out, 1);
}

const DeviceProperty tp_isa_props[] = {
    DEFINE_PROP_UINT32("port1", TpIsaDev, port[0], 0),
    DEFINE_PROP_UINT32("port2", TpIsaDev, port[1], 0),
    DEFINE_PROP_INT32("irq1", TpIsaDev, irq[0], -1),
    DEFINE_PROP_INT32("irq2", TpIsaDev, irq[1], -1),
    DEFINE_PROP_END_OF_LIST(),
};

void tp_isa_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = tp_isa_realize;
    device_class_set_props(dc, tp_isa_props);
}

const InterfaceRegistration tp_dma_interfaces[] = {{TYPE_ISA_DMA}, {}};

const TypeRegistration tp_types[] = {
    {
        .name = TYPE_TP_ISA_DEV,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(TpIsaDev),
        .class_init = tp_isa_class_init,
    },
    {
        .name = TYPE_TP_ISA_DMA,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(IsaDma),
        .interfaces = tp_dma_interfaces,
    },
};

void tp_register_types()
{
    type_register_static_array(tp_types, ARRAY_SIZE(tp_types));
}

type_init(tp_register_types)

class IsaBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        bus = isa_fixture_bus();
        isa_fixture_clear_levels();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // A realized "tp-isa-dev" with the properties given; null with the
    // error's message in last_error when its realize fails.
    TpIsaDev *add(std::initializer_list<std::pair<const char *, int64_t>> props)
    {
        ISADevice *dev = isa_create(bus, TYPE_TP_ISA_DEV);
        for (auto &[name, value] : props) {
            object_property_set_int(OBJECT(dev), value, name, &error_abort);
        }
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        if (err) {
            // The failed realize has already unparented (and released)
            // the device it adopted.
            last_error = take_error(err);
            return nullptr;
        }
        return TP_ISA_DEV(dev);
    }

    std::string print_of(Device *dev)
    {
        CaptureMonitor mon;
        isabus_dev_print(mon.get(), dev, 2);
        return mon.lines();
    }

    std::string fw_path_of(Device *dev)
    {
        char *p = isabus_get_fw_dev_path(dev);
        std::string s = p;
        g_free(p);
        return s;
    }

    ISABus *bus = nullptr;
    std::string last_error;
};

TEST_F(IsaBusTest, TheBusHangsBelowANewBridgeAndASecondOneIsRefused)
{
    Device *bridge = BUS(bus)->parent;
    ASSERT_NE(bridge, nullptr);
    EXPECT_STREQ(object_get_type_name(OBJECT(bridge)), TYPE_ISABUS_BRIDGE);
    EXPECT_TRUE(bridge->realized);
    EXPECT_STREQ(BUS(bus)->name, "isa.0");
    EXPECT_STREQ(zdev_fw_name(bridge), "isa");
    EXPECT_EQ(bus->address_space, get_system_memory());
    EXPECT_EQ(bus->address_space_io, get_system_io());

    static MemoryRegion other;
    memory_region_init(&other, nullptr, "other-io", 0x10000);
    Error *err = nullptr;
    EXPECT_EQ(isa_bus_new(nullptr, &other, &other, &err), nullptr);
    EXPECT_EQ(take_error(err), "Can't create a second ISA bus");
    // Nothing changed: the first bus still serves every device.
    EXPECT_EQ(isa_address_space_io(nullptr), get_system_io());
    EXPECT_EQ(isa_get_irq(nullptr, 0), isa_fixture_lines()[0]);
}

TEST_F(IsaBusTest, LinesOutsideTheSixteenDriveNothingAndNeverStop)
{
    EXPECT_EQ(isa_get_irq(nullptr, 15), isa_fixture_lines()[15]);
    {
        LogCapture log(LOG_GUEST_ERROR);
        for (int bad : {16, -1, 255, INT32_MIN}) {
            EXPECT_EQ(isa_get_irq(nullptr, bad), nullptr) << bad;
        }
        EXPECT_EQ(log.text(), "isa irq 16 invalid\nisa irq -1 invalid\nisa irq 255 invalid\n"
                              "isa irq -2147483648 invalid\n");
    }
    // Driving such a line is harmless.
    irq_raise(isa_get_irq(nullptr, 16));
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        EXPECT_EQ(isa_fixture_level(i), -1);
    }

    Error *err = nullptr;
    EXPECT_TRUE(isa_check_irq(0, &err));
    EXPECT_TRUE(isa_check_irq(15, &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_FALSE(isa_check_irq(16, &err));
    EXPECT_EQ(take_error(err), "isa irq 16 invalid");
    EXPECT_FALSE(isa_check_irq(-1, &err));
    EXPECT_EQ(take_error(err), "isa irq -1 invalid");
}

TEST_F(IsaBusTest, APropertyIrqOutsideTheSixteenFailsTheRealize)
{
    EXPECT_EQ(add({{"irq1", 16}}), nullptr);
    EXPECT_EQ(last_error, "isa irq 16 invalid");
}

TEST_F(IsaBusTest, BindingsPrintInBindingOrderAndReachTheirLines)
{
    TpIsaDev *pair = add({{"irq1", 4}, {"irq2", 3}});
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(print_of(DEVICE(pair)), "  isa irqs 4,3\n");
    EXPECT_EQ(pair->parent_obj.nirqs, 2);
    irq_raise(pair->lines[0]);
    irq_set_level(pair->lines[1], 0);
    EXPECT_EQ(isa_fixture_level(4), 1);
    EXPECT_EQ(isa_fixture_level(3), 0);

    TpIsaDev *one = add({{"irq1", 7}});
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(print_of(DEVICE(one)), "  isa irq 7\n");

    TpIsaDev *none = add({});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(print_of(DEVICE(none)), "");
    EXPECT_EQ(none->parent_obj.isairq[0], -1);
    EXPECT_EQ(none->parent_obj.isairq[1], -1);

    // A rebinding the guest asks for goes through isa_get_irq and leaves
    // the bindings alone.
    pair->lines[0] = isa_get_irq(ISA_DEVICE(pair), 9);
    irq_raise(pair->lines[0]);
    EXPECT_EQ(isa_fixture_level(9), 1);
    EXPECT_EQ(pair->parent_obj.nirqs, 2);
}

TEST_F(IsaBusTest, AnOutputLineConnectsToItsIsaIrq)
{
    TpIsaDev *dev = add({});
    ASSERT_NE(dev, nullptr);
    isa_connect_gpio_out(ISA_DEVICE(dev), 0, 11);
    irq_raise(dev->out[0]);
    EXPECT_EQ(isa_fixture_level(11), 1);
    EXPECT_EQ(print_of(DEVICE(dev)), "  isa irq 11\n");
}

TEST_F(IsaBusTest, PortsAreMappedAndTheLowestIsRecorded)
{
    TpIsaDev *dev = add({{"port1", 0x3F8}, {"port2", 0x2F8}});
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->parent_obj.ioport_id, 0x2F8);
    EXPECT_EQ(cpu_inb(0x3F8), 0xA0);
    EXPECT_EQ(cpu_inb(0x2F8), 0xA1);
    EXPECT_EQ(fw_path_of(DEVICE(dev)), "tp-isa-dev@02f8");

    TpIsaDev *quiet = add({});
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(fw_path_of(DEVICE(quiet)), "tp-isa-dev");

    // Port 0 reads as "none": a higher port then takes its place.
    isa_init_ioport(ISA_DEVICE(quiet), 0);
    EXPECT_EQ(quiet->parent_obj.ioport_id, 0);
    isa_init_ioport(ISA_DEVICE(quiet), 0x378);
    isa_init_ioport(ISA_DEVICE(quiet), 0x3BC);
    EXPECT_EQ(quiet->parent_obj.ioport_id, 0x378);
    isa_init_ioport(nullptr, 0x10);
}

uint32_t portio_read(void *opaque, uint32_t addr)
{
    return addr & 0xff;
}

void portio_write(void *opaque, uint32_t addr, uint32_t data)
{
    *static_cast<uint32_t *>(opaque) = (addr << 16) | data;
}

TEST_F(IsaBusTest, APortListIsMappedAtItsStartPort)
{
    static const MemoryRegionPortio ports[] = {
        {0, 2, 1, portio_read, portio_write},
        PORTIO_END_OF_LIST(),
    };
    TpIsaDev *dev = add({{"port1", 0x2A0}});
    ASSERT_NE(dev, nullptr);
    static PortioList *list = new PortioList{};
    static uint32_t written;
    isa_register_portio_list(ISA_DEVICE(dev), list, 0x290, ports, &written, "tp-portio");
    EXPECT_EQ(dev->parent_obj.ioport_id, 0x290);
    EXPECT_EQ(cpu_inb(0x291), 0x91);
    cpu_outb(0x290, 0x5A);
    EXPECT_EQ(written, (0x290u << 16) | 0x5A);
    EXPECT_EQ(list->owner, OBJECT(dev));
}

TEST_F(IsaBusTest, DmaChannelsBelowFourUseTheEightBitController)
{
    auto *dma8 = reinterpret_cast<IsaDma *>(object_new(TYPE_TP_ISA_DMA));
    auto *dma16 = reinterpret_cast<IsaDma *>(object_new(TYPE_TP_ISA_DMA));
    isa_bus_dma(bus, dma8, dma16);
    for (int chan : {0, 3}) {
        EXPECT_EQ(isa_get_dma(bus, chan), dma8) << chan;
    }
    for (int chan : {4, 7}) {
        EXPECT_EQ(isa_get_dma(bus, chan), dma16) << chan;
    }
}

TEST_F(IsaBusTest, CreationOfUnknownTypes)
{
    EXPECT_EQ(isa_try_create(bus, "no-such-isa-device"), nullptr);
    ISADevice *dev = isa_try_create(bus, TYPE_TP_ISA_DEV);
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(DEVICE(dev)->realized);
    EXPECT_EQ(isa_bus_from_device(dev), bus);
    object_unparent(OBJECT(dev));

    EXPECT_DEATH(isa_create(bus, "no-such-isa-device"), "Unknown device 'no-such-isa-device'");
}

TEST_F(IsaBusTest, TheDisplayCardOfAMachineWithoutPci)
{
    struct Case {
        VGAInterfaceType type;
        const char *message;
    };
    const Case cases[] = {
        {VGA_NONE, ""},
        {VGA_VMWARE, "isa_vga_init: vmware_vga: no PCI bus\n"},
        {VGA_QXL, "isa_vga_init: qxl: no PCI bus\n"},
        {VGA_VIRTIO, "isa_vga_init: virtio-vga: no PCI bus\n"},
        {VGA_XENFB, ""},
        // The ISA cards are not built: the machine goes on without one.
        {VGA_STD, "isa_vga_init: isa-vga: no such display card\n"},
        {VGA_CIRRUS, "isa_vga_init: isa-cirrus-vga: no such display card\n"},
    };
    VGAInterfaceType saved = vga_interface_type;
    for (const Case &c : cases) {
        vga_interface_type = c.type;
        testing::internal::CaptureStderr();
        EXPECT_EQ(isa_vga_init(bus), nullptr) << c.type;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.type;
    }
    vga_interface_type = saved;
}

} // namespace
