// The system bus: declaring, mapping and moving regions, interrupt outputs,
// the creation shortcuts, the bus hooks and the walk over user-created
// devices.
#include "util/osdep.h"

#include "capture-monitor.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/sysbus.h"
#include "hw/zdev-fw.h"
#include "monitor/monitor.h"
#include "util/main-loop.h"
#include "zdev-test.h"

namespace {

// Puts small test devices on the system bus and checks where their regions and interrupt lines end
// up, by reading guest memory or ports and by recording line levels. The base type sets up two
// regions but declares none of them, so a test can declare what it needs; one subtype declares
// both regions and both outputs, the other supplies a unit address. System memory, the I/O space
// and the object tree are shared by the tests, so a mapped region is taken out again before its
// test ends. The iothread lock is held throughout each test.
#define TYPE_TSB_DEV "tsb-dev"
#define TYPE_TSB_WIRED "tsb-wired"
#define TYPE_TSB_UNIT "tsb-unit"

// Plain: declares nothing itself.
struct TsbDev {
    SysBusDevice parent_obj;
    MemoryRegion regs[2];
    IrqLine *irq[2];
    // Counts the calls of tsb_init, and also decides whether tsb_unit_address gives an address.
    int init_calls;
};

#define TSB_DEV(obj) OBJECT_CHECK(TsbDev, (obj), TYPE_TSB_DEV)

std::vector<IrqLine *> notified;

// For example, offset 0x10 reads as 0x10010 in region 0 and as 0x20010 in region 1.
uint64_t regs_read(void *opaque, hwaddr addr, unsigned size)
{
    // Which device and region answered, and where.
    return reinterpret_cast<uintptr_t>(opaque) + addr;
}

void regs_write(void *opaque, hwaddr addr, uint64_t value, unsigned size) {}

const MemoryRegionOps regs_ops = {
    .read = regs_read,
    .write = regs_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

void tsb_instance_init(Object *obj)
{
    TsbDev *s = TSB_DEV(obj);
    // The opaque values are plain tags and not real pointers; regs_read only adds the offset to
    // them and must never follow them.
    memory_region_init_io(&s->regs[0], obj, &regs_ops, reinterpret_cast<void *>(0x10000), "r0",
                          0x100);
    memory_region_init_io(&s->regs[1], obj, &regs_ops, reinterpret_cast<void *>(0x20000), "r1",
                          0x100);
}

int tsb_init(SysBusDevice *dev)
{
    // Runs at realize, not at creation, so the count is still 0 on a fresh device.
    TSB_DEV(dev)->init_calls++;
    return 0;
}

void tsb_notify(SysBusDevice *dev, IrqLine *irq)
{
    notified.push_back(irq);
}

void tsb_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->fw_name = "tsb";
    SysBusDeviceClass *k = SYS_BUS_DEVICE_CLASS(klass);
    k->init = tsb_init;
    k->connect_irq_notifier = tsb_notify;
}

// Declares both regions and both outputs.
void tsb_wired_init(Object *obj)
{
    // The instance init of the parent type has run by now, so the regions exist and only need
    // declaring. The order of the calls gives each region and output its index.
    TsbDev *s = TSB_DEV(obj);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->regs[0]);
    sysbus_init_mmio(SYS_BUS_DEVICE(obj), &s->regs[1]);
    sysbus_init_irq(SYS_BUS_DEVICE(obj), &s->irq[0]);
    sysbus_init_irq(SYS_BUS_DEVICE(obj), &s->irq[1]);
}

char *tsb_unit_address(const SysBusDevice *dev)
{
    // Null until the device is realized, which the firmware path test uses to get a path without
    // an address part.
    return TSB_DEV(dev)->init_calls ? g_strdup("3,1") : nullptr;
}

void tsb_unit_class_init(ObjectClass *klass, void *data)
{
    SYS_BUS_DEVICE_CLASS(klass)->explicit_ofw_unit_address = tsb_unit_address;
}

// The two subtypes give no instance size and take over that of tsb-dev, which lets TSB_DEV work on
// them as well.
const TypeRegistration tsb_types[] = {
    {
        .name = TYPE_TSB_DEV,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(TsbDev),
        .instance_init = tsb_instance_init,
        .class_init = tsb_class_init,
    },
    {
        .name = TYPE_TSB_WIRED,
        .parent = TYPE_TSB_DEV,
        .instance_init = tsb_wired_init,
    },
    {
        .name = TYPE_TSB_UNIT,
        .parent = TYPE_TSB_DEV,
        .class_init = tsb_unit_class_init,
    },
};

void register_tsb_types()
{
    type_register_static_array(tsb_types, ARRAY_SIZE(tsb_types));
}

type_init(register_tsb_types)

    class SysBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::once_flag once;
        zdev_test_init();
        zyva_mutex_lock_iothread();
        // The memory setup is global and SetUp runs before each test, so it may happen only once
        // in the process, and with the lock held.
        std::call_once(once, [] { exec_memory_init(); });
        notified.clear();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }
};

SysBusDevice *new_dev(const char *type)
{
    // The device is created but not realized; a test that needs its init call has to realize it.
    return SYS_BUS_DEVICE(zdev_create(nullptr, type));
}

// What a 4-byte read of guest physical memory at addr gives; 0 with a
// decode error where nothing is mapped.
uint64_t probe(hwaddr addr)
{
    MemTxResult r;
    uint32_t v = address_space_ldl(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &r);
    // The value read has 32 bits, so UINT64_MAX cannot be mistaken for one and marks a failed
    // read.
    return r == MEMTX_OK ? v : UINT64_MAX;
}

TEST_F(SysBus, MappingTwiceAtOneAddressKeepsOneMappingAndElsewhereMovesIt)
{
    SysBusDevice *s = new_dev(TYPE_TSB_WIRED);
    zdev_realize_or_exit(DEVICE(s));
    MemoryRegion *r0 = sysbus_mmio_get_region(s, 0);

    sysbus_mmio_map(s, 0, 0xe0000000);
    sysbus_mmio_map(s, 0, 0xe0000000);
    EXPECT_EQ(r0->container, get_system_memory());
    EXPECT_EQ(r0->addr, 0xe0000000u);
    EXPECT_EQ(s->mmio[0].addr, 0xe0000000u);
    EXPECT_EQ(probe(0xe0000010), 0x10010u);
    // Walks the list of system memory itself, because a region added twice would read the same as
    // one added once.
    int mappings = 0;
    for (MemoryRegion *sub = get_system_memory()->subregions.first; sub;
         sub = sub->subregions_link.next) {
        mappings += sub == r0;
    }
    EXPECT_EQ(mappings, 1);

    sysbus_mmio_map(s, 0, 0xe1000000);
    // The move has to take the region away from its old address as well.
    EXPECT_EQ(probe(0xe0000010), UINT64_MAX);
    EXPECT_EQ(probe(0xe1000010), 0x10010u);

    // An overlapping region with a higher priority wins where they meet.
    sysbus_mmio_map_overlap(s, 1, 0xe1000080, 1);
    // Both regions cover this address: it is offset 0x90 in region 0 and 0x10 in region 1, and the
    // answer 0x20010 comes from region 1. At offset 0x70 region 0 is still alone.
    EXPECT_EQ(probe(0xe1000090), 0x20010u);
    EXPECT_EQ(probe(0xe1000070), 0x10070u);

    // The device is not destroyed here, so its regions would otherwise stay in system memory for
    // later tests.
    memory_region_del_subregion(get_system_memory(), &TSB_DEV(s)->regs[0]);
    memory_region_del_subregion(get_system_memory(), &TSB_DEV(s)->regs[1]);
}

TEST_F(SysBus, FirmwarePathElement)
{
    struct Case {
        const char *what;
        const char *type;
        int mmio;
        // HWADDR_MAX stands for "leave it unmapped", which is also the address an unmapped region
        // reports in its path.
        hwaddr map_at;
        int ports;
        bool realize;
        const char *path;
    };
    // The first case has ports as well, and the region wins. With ports alone the path names just
    // the first of them, 0x60. A unit address is used where there is neither, and without one the
    // path is the bare firmware name.
    const Case cases[] = {
        {"mapped region", TYPE_TSB_DEV, 1, 0xfed00000, 2, false, "tsb@00000000fed00000"},
        {"unmapped region", TYPE_TSB_DEV, 1, HWADDR_MAX, 0, false, "tsb@ffffffffffffffff"},
        {"ports only", TYPE_TSB_DEV, 0, 0, 2, false, "tsb@i0060"},
        {"unit address", TYPE_TSB_UNIT, 0, 0, 0, true, "tsb@3,1"},
        {"no unit address", TYPE_TSB_UNIT, 0, 0, 0, false, "tsb"},
        {"nothing", TYPE_TSB_DEV, 0, 0, 0, false, "tsb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SysBusDevice *s = new_dev(c.type);
        for (int i = 0; i < c.mmio; i++) {
            // Declaring comes before mapping, which refers to the region by its index.
            sysbus_init_mmio(s, &TSB_DEV(s)->regs[i]);
        }
        if (c.ports) {
            sysbus_init_ioports(s, 0x60, c.ports);
        }
        if (c.realize) {
            zdev_realize_or_exit(DEVICE(s));
        }
        if (c.mmio && c.map_at != HWADDR_MAX) {
            sysbus_mmio_map(s, 0, c.map_at);
        }
        char *path = bus_get_fw_dev_path(sysbus_get_default(), DEVICE(s));
        EXPECT_STREQ(path, c.path);
        g_free(path);
        if (c.mmio && c.map_at != HWADDR_MAX) {
            memory_region_del_subregion(get_system_memory(), &TSB_DEV(s)->regs[0]);
        }
    }
}

// Indexed by the number a line was allocated with. It is not cleared between tests, so they use
// different numbers: 0 and 1 in one, 2 in the other.
int irq_levels[4];

void record_level(void *opaque, int n, int level)
{
    irq_levels[n] = level;
}

TEST_F(SysBus, CreateVarargsRealizesWiresAndMapsRegionZero)
{
    IrqLine **lines = irq_allocate_array(record_level, nullptr, 2);

    // HWADDR_MAX asks for no mapping, and the null ends the list of lines, which has no count.
    Device *dev = sysbus_create_varargs(TYPE_TSB_WIRED, HWADDR_MAX, lines[0], lines[1], nullptr);
    SysBusDevice *s = SYS_BUS_DEVICE(dev);
    EXPECT_TRUE(dev->realized);
    EXPECT_EQ(TSB_DEV(s)->init_calls, 1);
    EXPECT_EQ(s->mmio[0].addr, HWADDR_MAX);
    EXPECT_EQ(TSB_DEV(s)->regs[0].container, nullptr);
    EXPECT_EQ(sysbus_get_connected_irq(s, 0), lines[0]);
    EXPECT_EQ(sysbus_get_connected_irq(s, 1), lines[1]);
    EXPECT_EQ(notified, (std::vector<IrqLine *>{lines[0], lines[1]}));
    // Raises the device's own output; the level arrives at entry 1 because that output was wired
    // to lines[1].
    irq_raise(TSB_DEV(s)->irq[1]);
    EXPECT_EQ(irq_levels[1], 1);

    dev = sysbus_create_varargs(TYPE_TSB_WIRED, 0xe2000000, lines[0], nullptr);
    s = SYS_BUS_DEVICE(dev);
    EXPECT_EQ(probe(0xe2000004), 0x10004u);
    EXPECT_TRUE(sysbus_is_irq_connected(s, 0));
    // Only one line was passed, so the second output stays unconnected.
    EXPECT_FALSE(sysbus_is_irq_connected(s, 1));
    memory_region_del_subregion(get_system_memory(), &TSB_DEV(s)->regs[0]);

    // The "try" form returns null for an unknown type, so the caller can carry on.
    EXPECT_EQ(sysbus_try_create_varargs("tsb-no-such-type", 0, nullptr), nullptr);
    // The lines belong to the outputs now.
    g_free(lines);
}

TEST_F(SysBus, InterruptOutputsAndTheirPassing)
{
    SysBusDevice *outer = new_dev(TYPE_TSB_DEV);
    SysBusDevice *inner = new_dev(TYPE_TSB_WIRED);
    IrqLine *line = zyva_allocate_irq(record_level, nullptr, 2);

    EXPECT_FALSE(sysbus_has_irq(outer, 0));
    EXPECT_TRUE(sysbus_has_irq(inner, 0));
    EXPECT_TRUE(sysbus_has_irq(inner, 1));
    EXPECT_FALSE(sysbus_has_irq(inner, 2));
    EXPECT_EQ(sysbus_get_connected_irq(inner, 0), nullptr);

    // After this the outputs of inner count as outputs of outer, so a line connected to outer is
    // driven when inner raises its own output.
    sysbus_pass_irq(outer, inner);
    EXPECT_TRUE(sysbus_has_irq(outer, 1));
    sysbus_connect_irq(outer, 1, line);
    // One entry: the notifier ran for the connection, though it was made through outer.
    EXPECT_EQ(notified, std::vector<IrqLine *>{line});
    irq_raise(TSB_DEV(inner)->irq[1]);
    EXPECT_EQ(irq_levels[2], 1);
    irq_set_level(TSB_DEV(inner)->irq[1], 0);
    EXPECT_EQ(irq_levels[2], 0);
}

TEST_F(SysBus, DeclarationLimits)
{
    SysBusDevice *s = new_dev(TYPE_TSB_DEV);
    EXPECT_FALSE(sysbus_has_mmio(s, 0));
    sysbus_init_mmio(s, &TSB_DEV(s)->regs[0]);
    EXPECT_TRUE(sysbus_has_mmio(s, 0));
    EXPECT_FALSE(sysbus_has_mmio(s, 1));
    // The largest unsigned index must not pass as a valid one by wrapping round.
    EXPECT_FALSE(sysbus_has_mmio(s, unsigned(-1)));

    // Starts at 1 because one slot is already taken. The same region can fill the rest, since only
    // the number of declarations is limited.
    for (int i = 1; i < ZDEV_MAX_MMIO; i++) {
        sysbus_init_mmio(s, &TSB_DEV(s)->regs[1]);
    }
    // Dies in a child process, so the device here keeps its full but valid table and the test can
    // go on to the ports.
    EXPECT_DEATH(sysbus_init_mmio(s, &TSB_DEV(s)->regs[1]), "num_mmio < ZDEV_MAX_MMIO");
    sysbus_init_ioports(s, 0x100, ZDEV_MAX_PIO);
    // Ports are stored one by one, so the last slot holds the base plus ZDEV_MAX_PIO - 1.
    EXPECT_EQ(s->pio[ZDEV_MAX_PIO - 1], 0x100u + ZDEV_MAX_PIO - 1);
    EXPECT_DEATH(sysbus_init_ioports(s, 0x200, 1), "num_pio < ZDEV_MAX_PIO");
}

TEST_F(SysBus, TheBusAndTheDeviceBaseType)
{
    Bus *bus = sysbus_get_default();
    EXPECT_EQ(bus, sysbus_get_default());
    EXPECT_STREQ(bus->name, "main-system-bus");
    EXPECT_STREQ(object_get_type_name(OBJECT(bus)), TYPE_SYSTEM_BUS);
    bool ambiguous;
    EXPECT_EQ(object_resolve_path("/machine/unattached/sysbus", &ambiguous), OBJECT(bus));

    auto *dc = reinterpret_cast<DeviceClass *>(object_class_by_name(TYPE_SYS_BUS_DEVICE));
    EXPECT_FALSE(dc->user_creatable);
    EXPECT_STREQ(dc->bus_type, TYPE_SYSTEM_BUS);
    EXPECT_EQ(dc->init, sysbus_device_init);
    EXPECT_EQ(sysbus_address_space(new_dev(TYPE_TSB_DEV)), get_system_memory());
}

TEST_F(SysBus, DevicePrintListsTheRegions)
{
    SysBusDevice *s = new_dev(TYPE_TSB_WIRED);
    sysbus_mmio_map(s, 0, 0xe3000000);
    CaptureMonitor mon;
    // The 4 is the indent of each line. Region 1 was never mapped, so it prints with an address of
    // all ones.
    BUS_GET_CLASS(sysbus_get_default())->print_dev(mon.get(), DEVICE(s), 4);
    EXPECT_EQ(mon.lines(), "    mmio 00000000e3000000/0000000000000100\n"
                       "    mmio ffffffffffffffff/0000000000000100\n");
    memory_region_del_subregion(get_system_memory(), &TSB_DEV(s)->regs[0]);
}

TEST_F(SysBus, IoPortsAreAddedToTheSystemIoSpace)
{
    SysBusDevice *s = new_dev(TYPE_TSB_DEV);
    sysbus_add_io(s, 0x700, &TSB_DEV(s)->regs[1]);
    // Port 0x704 is offset 4 in region 1, hence 0x20000 + 4. Once the region is removed, the port
    // reads as all ones.
    EXPECT_EQ(cpu_inl(0x704), 0x20004u);
    memory_region_del_subregion(get_system_io(), &TSB_DEV(s)->regs[1]);
    EXPECT_EQ(cpu_inl(0x704), 0xffffffffu);
}

void collect(SysBusDevice *dev, void *opaque)
{
    // Builds a string from the id, so each device visited needs one; the add helper below sets it.
    static_cast<std::vector<std::string> *>(opaque)->push_back(DEVICE(dev)->id);
}

TEST_F(SysBus, DynamicDeviceWalkCoversPeripheralsThenAnonymousOnes)
{
    Object *peripheral = container_get(zdev_get_machine(), "/peripheral");
    Object *anon = container_get(zdev_get_machine(), "/peripheral-anon");
    auto add = [](Object *parent, const char *name, const char *type) {
        Device *dev = zdev_create(nullptr, type);
        dev->id = g_strdup(name);
        object_property_add_child(parent, name, OBJECT(dev), nullptr);
        return dev;
    };
    // Added first, so its place at the end of the result comes from the walk and not from the
    // order of creation.
    add(anon, "anon0", TYPE_TSB_DEV);
    add(peripheral, "p0", TYPE_TSB_DEV);
    // A plain container between the peripherals and the device: the walk has to go down through
    // it.
    Object *nested = container_get(peripheral, "/group");
    add(nested, "nested", TYPE_TSB_DEV);

    std::vector<std::string> seen;
    foreach_dynamic_sysbus_device(collect, &seen);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back(), "anon0");
    // The order among the peripherals is left open, so these two are searched for rather than
    // compared by position.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "p0"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "nested"), seen.end());
}

} // namespace
