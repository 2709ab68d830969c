// The PCI-to-PCI bridge core through a minimal bridge built on it: the
// windows as the parent bus sees them, the VGA ranges, the secondary-bus
// reset, the bridge reset and the two capabilities.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hw/pci/pci_bridge.h"
#include "pci-fixture.h"
#include "take-error.h"

namespace {

// A small bridge type is built from the bridge core's own functions and realized on the fixture's
// bus with one device behind it. The tests program the bridge's registers and the device's BARs,
// then read from the root bus to see what the bridge lets through. An access gets to the device
// only if its own BAR decodes the address and an enabled window or VGA range of the bridge covers
// it. The remaining tests check the header, pin mapping, resets, capabilities and the removal of
// the bridge.
#define TYPE_TG_BRIDGE "tg-bridge"

// Handed to the tag operations as their opaque value, so a read returns this plus the offset and
// shows which region answered.
constexpr uint64_t VGA_TAG = 0x55000000;

void tg_bridge_realize(PCIDevice *dev, Error **errp)
{
    pci_bridge_initfn(dev, TYPE_PCI_BUS);
}

// The exit, config-write and reset hooks are the core's functions used directly. Without the
// config-write hook, programming the registers would not update the windows.
void tg_bridge_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = tg_bridge_realize;
    k->exit = pci_bridge_exitfn;
    k->config_write = pci_bridge_write_config;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0001;
    k->is_bridge = 1;
    dc->reset = pci_bridge_reset;
    // Lets a device of this type be realized a second time after it was unrealized.
    dc->realizes_again = true;
}

// The empty entry ends the list.
const InterfaceRegistration conventional[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration tg_bridge_type = {
    .name = TYPE_TG_BRIDGE,
    .parent = TYPE_PCI_BRIDGE,
    .class_init = tg_bridge_class_init,
    .interfaces = conventional,
};

void tg_register()
{
    type_register_static(&tg_bridge_type);
}
type_init(tg_register)

int reversed_pins(PCIDevice *dev, int pin)
{
    // Pin 0 becomes 3 and pin 3 becomes 0, unlike the default swizzle, whose result depends on the
    // slot.
    return 3 - pin;
}

// Places the bridge in slot 5 of the root bus, numbers its secondary bus 1 and puts one device in
// slot 0 there. All windows start out unprogrammed, so each test opens what it needs.
class PciBridgeTest : public PciTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first because it provides the bus the bridge is added to.
        PciTest::SetUp();
        bridge_ = add(TYPE_TG_BRIDGE, PCI_DEVFN(5, 0));
        ASSERT_NE(bridge_, nullptr) << last_error;
        br_ = PCI_BRIDGE(bridge_);
        set_bus_numbers(bridge_, 0, 1, 1);
        dev_ = add(TYPE_TP_DEV, PCI_DEVFN(0, 0), &br_->sec_bus);
        ASSERT_NE(dev_, nullptr) << last_error;
    }

    // The registers hold address bits 31 to 20 in their upper 12 bits. A base of 0xe000 means
    // 0xe0000000, and a limit of 0xe0f0 means 0xe0ffffff because the low 20 bits of a limit count
    // as ones. The command is written last, so a window that was off opens with both ends set.
    void bridge_memory_window(uint16_t base, uint16_t limit, uint16_t command)
    {
        cfg_write(bridge_, PCI_MEMORY_BASE, base, 2);
        cfg_write(bridge_, PCI_MEMORY_LIMIT, limit, 2);
        cfg_write(bridge_, PCI_COMMAND, command, 2);
    }
    // BAR 0 of the device behind the bridge at addr, memory decoding on.
    void place_bar0(uint32_t addr)
    {
        cfg_write(dev_, PCI_BASE_ADDRESS_0, addr, 4);
        cfg_write(dev_, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    }

    // Plain pointers into the device tree. A test that unparents one of these objects must not use
    // its pointer afterwards.
    PCIDevice *bridge_ = nullptr;
    PCIBridge *br_ = nullptr;
    PCIDevice *dev_ = nullptr;
};

TEST_F(PciBridgeTest, RealizeWritesTheType1Header)
{
    const uint8_t *c = bridge_->config;
    EXPECT_EQ(pci_get_word(c + PCI_STATUS) & 0xa0, 0xa0);
    EXPECT_EQ(pci_get_word(c + PCI_CLASS_DEVICE), PCI_CLASS_BRIDGE_PCI);
    // The top bit is the multifunction flag and not part of the header layout, so it is masked
    // out.
    EXPECT_EQ(c[PCI_HEADER_TYPE] & 0x7f, PCI_HEADER_TYPE_BRIDGE);
    EXPECT_EQ(pci_get_word(c + PCI_SEC_STATUS), 0x00a0);
    EXPECT_EQ(br_->sec_bus.parent_dev, bridge_);
    EXPECT_EQ(br_->sec_bus.map_irq, pci_swizzle_map_irq_fn);
    EXPECT_EQ(pci_bridge_get_sec_bus(br_), &br_->sec_bus);
    EXPECT_EQ(pci_bridge_get_device(&br_->sec_bus), bridge_);
    // The root bus hangs off no bridge, so the lookup gives null.
    EXPECT_EQ(pci_bridge_get_device(bus), nullptr);
    EXPECT_EQ(bus->child.first, &br_->sec_bus);
}

TEST_F(PciBridgeTest, TheIdNamesTheSecondaryBusAndAGivenMappingIsKept)
{
    // Created without realizing, unlike add(), because the id has to be in place when realize
    // names the secondary bus.
    PCIDevice *b = pci_create(bus, PCI_DEVFN(6, 0), TYPE_TG_BRIDGE);
    b->zdev.id = g_strdup("br1");
    zdev_realize_or_exit(DEVICE(b));
    EXPECT_STREQ(BUS(&PCI_BRIDGE(b)->sec_bus)->name, "br1");

    PCIDevice *c = pci_create(bus, PCI_DEVFN(7, 0), TYPE_TG_BRIDGE);
    // Set before realize, which must then keep both the name and the mapping function instead of
    // putting in its defaults.
    pci_bridge_map_irq(PCI_BRIDGE(c), "agp", reversed_pins);
    zdev_realize_or_exit(DEVICE(c));
    EXPECT_STREQ(BUS(&PCI_BRIDGE(c)->sec_bus)->name, "agp");
    EXPECT_EQ(PCI_BRIDGE(c)->sec_bus.map_irq, reversed_pins);
}

TEST_F(PciBridgeTest, SecondaryPinsAreSwizzledBySlot)
{
    PCIDevice *slot2 = add(TYPE_TP_DEV, PCI_DEVFN(2, 0), &br_->sec_bus);
    ASSERT_NE(slot2, nullptr) << last_error;
    tp_sink_calls.clear();
    // INTA# of slot 2 behind the bridge is INTC# of the root bus.
    pci_set_irq(slot2, 1);
    // Slot 0 adds nothing to the pin, so this device's INTA# stays pin 0 at the root.
    pci_set_irq(dev_, 1);
    pci_set_irq(slot2, 0);
    EXPECT_EQ(tp_sink_calls, (std::vector<std::pair<int, int>>{{2, 1}, {0, 1}, {2, 0}}));
}

TEST_F(PciBridgeTest, MemoryWindowForwardsOnlyItsRange)
{
    place_bar0(0xe0100000);
    bridge_memory_window(0xe000, 0xe0f0, PCI_COMMAND_MEMORY);
    EXPECT_EQ(pci_bridge_get_base(bridge_, 0), 0xe0000000u);
    // The limit is the last address inside the window, not the first one past it.
    EXPECT_EQ(pci_bridge_get_limit(bridge_, 0), 0xe0ffffffu);
    EXPECT_EQ(mem_read(0xe0100000), TP_MMIO_TAG);
    EXPECT_EQ(mem_read(0xe0100010), TP_MMIO_TAG + 0x10);

    // This is the first address past the limit. The device still decodes it on its own bus, but
    // the bridge does not forward the access.
    place_bar0(0xe1000000);
    EXPECT_NE(mem_read(0xe1000000), TP_MMIO_TAG);
}

TEST_F(PciBridgeTest, EmptyWindowsForwardNothing)
{
    place_bar0(0xe0100000);
    struct Case {
        const char *name;
        uint16_t base, limit, command;
    };
    for (Case c : {Case{"limit below base", 0xe000, 0xd000, PCI_COMMAND_MEMORY},
                   Case{"memory space off", 0xe000, 0xe0f0, 0},
                   Case{"I/O space only", 0xe000, 0xe0f0, PCI_COMMAND_IO}}) {
        bridge_memory_window(c.base, c.limit, c.command);
        EXPECT_NE(mem_read(0xe0100000), TP_MMIO_TAG) << c.name;
    }
    // The same device answers once the window is valid, which proves that the misses above came
    // from the bridge and not from the BAR.
    bridge_memory_window(0xe000, 0xe0f0, PCI_COMMAND_MEMORY);
    EXPECT_EQ(mem_read(0xe0100000), TP_MMIO_TAG);
}

TEST_F(PciBridgeTest, IoWindowDecoding)
{
    // Stored straight into config space so that the low nibble, which gives the decoding width,
    // takes the value the case needs. The upper nibble 1 is 0x1000, and the upper register adds
    // 0x10000, giving 0x11000.
    bridge_->config[PCI_IO_BASE] = 0x11;
    pci_set_word(bridge_->config + PCI_IO_BASE_UPPER16, 0x0001);
    bridge_->config[PCI_IO_LIMIT] = 0x21;
    pci_set_word(bridge_->config + PCI_IO_LIMIT_UPPER16, 0x0001);
    EXPECT_EQ(pci_bridge_get_base(bridge_, PCI_BASE_ADDRESS_SPACE_IO), 0x11000u);
    // A limit covers its whole 4 KiB block: 0x2000 with the low 12 bits set, plus 0x10000, is
    // 0x12fff.
    EXPECT_EQ(pci_bridge_get_limit(bridge_, PCI_BASE_ADDRESS_SPACE_IO), 0x12fffu);
    // 16-bit decoding ignores the upper registers.
    bridge_->config[PCI_IO_BASE] = 0x10;
    EXPECT_EQ(pci_bridge_get_base(bridge_, PCI_BASE_ADDRESS_SPACE_IO), 0x1000u);
}

TEST_F(PciBridgeTest, IoWindowForwardsPorts)
{
    cfg_write(dev_, PCI_BASE_ADDRESS_0 + 4, 0x1000, 4);
    cfg_write(dev_, PCI_COMMAND, PCI_COMMAND_IO, 2);
    cfg_write(bridge_, PCI_IO_BASE, 0x10, 1);
    // Equal base and limit registers do not make an empty window. They cover one block, 0x1000 to
    // 0x1fff.
    cfg_write(bridge_, PCI_IO_LIMIT, 0x10, 1);
    // Both ends are programmed, but the bridge's I/O space bit is still off.
    EXPECT_NE(io_read(0x1003), (TP_IO_TAG + 3) & 0xff);
    cfg_write(bridge_, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(io_read(0x1003), (TP_IO_TAG + 3) & 0xff);
}

TEST_F(PciBridgeTest, PrefetchableWindowAbove4G)
{
    // BAR 2 is 64-bit prefetchable, 1 MiB.
    cfg_write(dev_, PCI_BASE_ADDRESS_0 + 8, 0x00100000, 4);
    cfg_write(dev_, PCI_BASE_ADDRESS_0 + 12, 0x1, 4);
    cfg_write(dev_, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    cfg_write(bridge_, PCI_PREF_MEMORY_BASE, 0x0000, 2);
    cfg_write(bridge_, PCI_PREF_MEMORY_LIMIT, 0x00f0, 2);
    cfg_write(bridge_, PCI_PREF_BASE_UPPER32, 1, 4);
    // The upper registers supply bits 63 to 32 of each end, so the window runs from 0x100000000 to
    // 0x100ffffff and holds the BAR at 0x100100000.
    cfg_write(bridge_, PCI_PREF_LIMIT_UPPER32, 1, 4);
    cfg_write(bridge_, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    // The type bits of the prefetchable registers say 64-bit (read-only).
    ASSERT_EQ(bridge_->config[PCI_PREF_MEMORY_BASE] & PCI_PREF_RANGE_TYPE_MASK,
              PCI_PREF_RANGE_TYPE_64);
    EXPECT_EQ(pci_bridge_get_base(bridge_, PCI_BASE_ADDRESS_MEM_PREFETCH), 0x100000000u);
    EXPECT_EQ(pci_bridge_get_limit(bridge_, PCI_BASE_ADDRESS_MEM_PREFETCH), 0x100ffffffu);
    EXPECT_EQ(mem_read(0x100100000), TP_MMIO64_TAG);
}

TEST_F(PciBridgeTest, VgaEnableMapsTheLegacyRanges)
{
    // Flat views keep pointing at a region until they are released later:
    // it lives as long as its owner.
    auto *vga = g_new0(MemoryRegion, 1);
    static auto *kept = new std::vector<MemoryRegion *>;
    kept->push_back(vga);
    memory_region_init_io(vga, OBJECT(dev_), &tp_tag_ops, reinterpret_cast<void *>(VGA_TAG),
                          "tg-vga", PCI_VGA_MEM_SIZE);
    // Mapped in the secondary bus's own space, so the root bus can see it only through the bridge.
    // The read at 0xa0010 is offset 0x10 of the region.
    memory_region_add_subregion(&br_->address_space_mem, PCI_VGA_MEM_BASE, vga);
    // The memory windows' reset range 0-0xfffff covers the VGA range.
    pci_bridge_disable_base_limit(bridge_);
    cfg_write(bridge_, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    EXPECT_NE(mem_read(0xa0010), VGA_TAG + 0x10);

    // All windows are closed now, so a hit after this write can come only from the VGA bit.
    cfg_write(bridge_, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_VGA, 2);
    EXPECT_TRUE(bridge_->has_vga);
    EXPECT_EQ(mem_read(0xa0010), VGA_TAG + 0x10);

    cfg_write(bridge_, PCI_BRIDGE_CONTROL, 0, 2);
    EXPECT_FALSE(bridge_->has_vga);
    EXPECT_NE(mem_read(0xa0010), VGA_TAG + 0x10);
    // The region belongs to the device but sits in the bridge's space, so the test takes it out
    // itself before either is torn down.
    memory_region_del_subregion(&br_->address_space_mem, vga);
}

TEST_F(PciBridgeTest, SecondaryResetRunsOnTheRisingEdgeOnly)
{
    // Reads config space afresh on each call. A reset shows as the device's command register
    // falling back to zero.
    auto command = [&] { return pci_get_word(dev_->config + PCI_COMMAND); };
    cfg_write(dev_, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    cfg_write(bridge_, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(command(), 0);

    cfg_write(dev_, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    // The bit is already one, so writing it again is no edge and the command set just before
    // survives.
    cfg_write(bridge_, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(command(), PCI_COMMAND_MEMORY);
    cfg_write(bridge_, PCI_BRIDGE_CONTROL, 0, 2);
    EXPECT_EQ(command(), PCI_COMMAND_MEMORY);
    // The bit was cleared in between, so this is a new rising edge and resets the bus again.
    cfg_write(bridge_, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(command(), 0);
}

TEST_F(PciBridgeTest, UnprogrammedBusNumbersNeverReachTheSecondaryBus)
{
    // A secondary number of 0 is also the number of the root bus. A plain comparison would then
    // find the device behind the bridge at bus 0.
    set_bus_numbers(bridge_, 0, 0, 0);
    EXPECT_EQ(pci_find_device(bus, 0, PCI_DEVFN(0, 0)), nullptr);
    // The address has the enable bit set and selects bus 0, slot 0, register 0. All ones is the
    // answer for an absent device.
    EXPECT_EQ(pci_data_read(bus, 0x80000000, 4), 0xffffffffu);
    EXPECT_EQ(pci_find_device(bus, 0, PCI_DEVFN(5, 0)), bridge_);

    set_bus_numbers(bridge_, 0, 1, 1);
    EXPECT_EQ(pci_find_device(bus, 1, PCI_DEVFN(0, 0)), dev_);
    // The bus number sits in bits 16 to 23, so this selects bus 1. The dword holds the vendor ID
    // 0x1234 in its low half and the device ID 0x5678 in its high half.
    EXPECT_EQ(pci_data_read(bus, 0x80010000, 4), 0x56781234u);
}

TEST_F(PciBridgeTest, ResetClearsNumbersWindowsAndControlButKeepsTypeBits)
{
    uint8_t *c = bridge_->config;
    // The values go directly into config space, past the write hook, so only the stored bytes
    // change before the reset.
    c[PCI_SEC_LATENCY_TIMER] = 0x40;
    c[PCI_IO_BASE] = 0xf1;
    c[PCI_IO_LIMIT] = 0xf1;
    pci_set_word(c + PCI_MEMORY_BASE, 0xfff0);
    pci_set_word(c + PCI_PREF_MEMORY_BASE, 0xfff1);
    pci_set_word(c + PCI_PREF_MEMORY_LIMIT, 0xfff1);
    pci_set_long(c + PCI_PREF_BASE_UPPER32, 7);
    pci_set_long(c + PCI_PREF_LIMIT_UPPER32, 7);
    pci_set_word(c + PCI_BRIDGE_CONTROL, 0x0048);
    pci_bridge_reset(DEVICE(bridge_));
    EXPECT_EQ(c[PCI_PRIMARY_BUS] | c[PCI_SECONDARY_BUS] | c[PCI_SUBORDINATE_BUS], 0);
    EXPECT_EQ(c[PCI_SEC_LATENCY_TIMER], 0);
    // From 0xf1 the address nibble is cleared, while the low nibble stays because it describes
    // what the bridge can decode.
    EXPECT_EQ(c[PCI_IO_BASE], 0x01);
    EXPECT_EQ(c[PCI_IO_LIMIT], 0x01);
    EXPECT_EQ(pci_get_word(c + PCI_MEMORY_BASE), 0);
    EXPECT_EQ(pci_get_word(c + PCI_PREF_MEMORY_BASE), 0x0001);
    EXPECT_EQ(pci_get_word(c + PCI_PREF_MEMORY_LIMIT), 0x0001);
    EXPECT_EQ(pci_get_long(c + PCI_PREF_BASE_UPPER32), 0u);
    EXPECT_EQ(pci_get_long(c + PCI_PREF_LIMIT_UPPER32), 0u);
    EXPECT_EQ(pci_get_word(c + PCI_BRIDGE_CONTROL), 0);
}

TEST_F(PciBridgeTest, DisabledBaseLimitPutsEveryBaseAboveItsLimit)
{
    pci_bridge_disable_base_limit(bridge_);
    for (uint8_t type :
         {uint8_t(PCI_BASE_ADDRESS_SPACE_IO), uint8_t(0), uint8_t(PCI_BASE_ADDRESS_MEM_PREFETCH)}) {
        // A base above its limit is how a window is closed, since zero in both would still cover
        // the first block. The cast in the message prints the type as a number and not as a
        // character.
        EXPECT_GT(pci_bridge_get_base(bridge_, type), pci_bridge_get_limit(bridge_, type))
            << int(type);
    }
}

TEST_F(PciBridgeTest, SubsystemVendorCapability)
{
    Error *err = nullptr;
    // On success the return value is the offset of the capability, here the one asked for.
    int pos = pci_bridge_ssvid_init(bridge_, 0x50, 0xabcd, 0x1234, &err);
    ASSERT_EQ(pos, 0x50) << take_error(err);
    EXPECT_EQ(bridge_->config[pos], PCI_CAP_ID_SSVID);
    EXPECT_EQ(pci_get_word(bridge_->config + pos + 4), 0xabcd);
    EXPECT_EQ(pci_get_word(bridge_->config + pos + 6), 0x1234);
}

// One refused request: the amounts to reserve and the exact error text expected. A field holding
// the "none" value makes no request.
struct ReserveCase {
    const char *name;
    uint32_t bus;
    uint64_t io, mem, pref32, pref64;
    const char *error;
};

TEST_F(PciBridgeTest, ResourceReserveCapability)
{
    // Two constants are needed because the bus count is 32 bits wide and the other amounts are 64.
    constexpr uint64_t N = PCI_BRIDGE_RES_RESERVE_NONE;
    constexpr uint32_t N32 = PCI_BRIDGE_RES_RESERVE_NONE32;
    // 1ull << 32 is exactly 4 GiB, the smallest amount refused for a 32-bit field. The double
    // space in the last message is part of the expected text.
    const ReserveCase refused[] = {
        {"both prefetchable", N32, N, N, 1, 2,
         "PCI resource reserve cap: PREF32 and PREF64 conflict"},
        {"memory above 4G", N32, N, 1ull << 32, N, N,
         "PCI resource reserve cap: mem-reserve must be less than 4G"},
        {"pref32 above 4G", N32, N, N, 1ull << 32, N,
         "PCI resource reserve cap: pref32-reserve  must be less than 4G"},
    };
    for (const ReserveCase &c : refused) {
        Error *err = nullptr;
        EXPECT_EQ(pci_bridge_zyva_reserve_cap_init(bridge_, 0, c.bus, c.io, c.mem, c.pref32,
                                                   c.pref64, &err),
                  -EINVAL)
            << c.name;
        EXPECT_EQ(take_error(err), c.error) << c.name;
    }
    Error *err = nullptr;
    // A request for nothing succeeds but adds no capability, as the lookup after it shows.
    EXPECT_EQ(pci_bridge_zyva_reserve_cap_init(bridge_, 0, N32, N, N, N, N, &err), 0);
    EXPECT_EQ(pci_find_capability(bridge_, PCI_CAP_ID_VNDR), 0);

    EXPECT_EQ(
        pci_bridge_zyva_reserve_cap_init(bridge_, 0x60, 2, 0x1000, N, N, 0x200000000ull, &err), 0)
        << take_error(err);
    const uint8_t *cap = bridge_->config + 0x60;
    EXPECT_EQ(cap[0], PCI_CAP_ID_VNDR);
    // The length is 4 bytes of header, 4 for buses, 8 for I/O, 4 each for memory and 32-bit
    // prefetchable, and 8 for 64-bit prefetchable: 32 in all.
    EXPECT_EQ(cap[2], 32);
    EXPECT_EQ(cap[3], 1);
    EXPECT_EQ(pci_get_long(cap + 4), 2u);
    EXPECT_EQ(pci_get_quad(cap + 8), 0x1000u);
    // The amount was passed as a 64-bit "none", but the field is a dword, so it is stored as 32
    // ones.
    EXPECT_EQ(pci_get_long(cap + 16), 0xffffffffu);
    EXPECT_EQ(pci_get_long(cap + 20), 0xffffffffu);
    EXPECT_EQ(pci_get_quad(cap + 24), 0x200000000ull);
}

TEST_F(PciBridgeTest, UnplugRemovesTheWindows)
{
    place_bar0(0xe0100000);
    bridge_memory_window(0xe000, 0xe0f0, PCI_COMMAND_MEMORY);
    ASSERT_EQ(mem_read(0xe0100000), TP_MMIO_TAG);
    // Unplugged while its memory window is open. The device behind goes with the bridge, so
    // neither pointer is used after this.
    object_unparent(OBJECT(bridge_));
    EXPECT_NE(mem_read(0xe0100000), TP_MMIO_TAG);
    EXPECT_EQ(bus->child.first, nullptr);
}

} // namespace

namespace {

// Unrealizing a bridge would take the devices behind it: it is refused
// while there are any, and the bridge and its devices stay as they were.
TEST_F(PciBridgeTest, UnrealizeIsRefusedWhileDevicesAreBehindTheBridge)
{
    place_bar0(0xe0100000);
    bridge_memory_window(0xe000, 0xe0f0, PCI_COMMAND_MEMORY);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(bridge_), false, "realized", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(take_error(err), "Device 'tg-bridge' has devices behind it: remove them before "
                               "unrealizing it");
    // A refused unrealize must not have undone anything: both devices stay realized, and the
    // window still forwards to the BAR.
    EXPECT_TRUE(DEVICE(bridge_)->realized);
    EXPECT_TRUE(DEVICE(dev_)->realized);
    EXPECT_EQ(mem_read(0xe0100000), TP_MMIO_TAG);
}

// Once empty, the bridge unrealizes and realizes again.
TEST_F(PciBridgeTest, AnEmptyBridgeUnrealizesAndRealizesAgain)
{
    // The device has to go first, since the bridge refuses to unrealize while its bus is occupied.
    object_unparent(OBJECT(dev_));
    dev_ = nullptr;
    Error *err = nullptr;
    object_property_set_bool(OBJECT(bridge_), false, "realized", &err);
    ASSERT_EQ(err, nullptr) << take_error(err);
    EXPECT_FALSE(DEVICE(bridge_)->realized);
    object_property_set_bool(OBJECT(bridge_), true, "realized", &err);
    ASSERT_EQ(err, nullptr) << take_error(err);
    EXPECT_TRUE(DEVICE(bridge_)->realized);
    // The second realize must link the secondary bus into the root bus's list of children again.
    EXPECT_NE(bus->child.first, nullptr);
}

} // namespace
