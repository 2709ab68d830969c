// BAR sizing and decoding, the mappings they give in the bus's regions,
// bus mastering, requester IDs and INTx counts.
#include "util/osdep.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "exec/address-spaces.h"
#include "pci-fixture.h"

namespace {

using PciBar = PciTest;

// Each test adds devices to the fixture's bus, programs them through config-space writes as a
// guest would, and then looks at the result from the bus side. For BARs and VGA windows that means
// the decoded address, what memory and port reads return, or the state of the regions. For
// interrupts it means the per-pin counts on the bus and the calls recorded in tp_sink_calls as
// pairs of pin and level. The order of writes matters: an address takes effect only while the
// matching decode bit in the command register is on.
TEST_F(PciBar, SizingReadsBackTheSizeWithTheTypeBits)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    // All six BAR dwords get ones, including the upper half of the 64-bit BAR and the one no
    // region uses. Bits that still read as zero give the size.
    for (uint32_t off = PCI_BASE_ADDRESS_0; off <= PCI_BASE_ADDRESS_5; off += 4) {
        cfg_write(d, off, 0xffffffff, 4);
    }
    // The ROM register does not follow the BARs in config space, so the loop does not reach it.
    cfg_write(d, PCI_ROM_ADDRESS, 0xffffffff, 4);
    // For 4 KiB the low 12 bits stay zero, and the type bits of a plain 32-bit memory BAR are zero
    // too.
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0, 4), 0xfffff000u);
    // Eight bytes leave three address bits clear, giving 0xfffffff8, and bit 0 marks the BAR as
    // I/O.
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0 + 4, 4), 0xfffffff9u);
    // 1 MiB, 64-bit, prefetchable: both halves are address bits.
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0 + 8, 4), 0xfff0000cu);
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0 + 12, 4), 0xffffffffu);
    // No region is registered here, so no bit is writable.
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0 + 16, 4), 0u);
    // A 2 KiB ROM clears the low 11 bits. Bit 0 reads back as one because it is the writable
    // enable bit.
    EXPECT_EQ(cfg_read(d, PCI_ROM_ADDRESS, 4), 0xfffff801u);
}

// One row of the decode table: value is written to the BAR of the given slot, command to the
// command register, and expected is the address the BAR must then decode to.
struct DecodeCase {
    const char *what;
    int slot;
    uint64_t value;
    uint16_t command;
    uint64_t expected;
};

TEST_F(PciBar, DecodeTable)
{
    constexpr uint64_t none = PCI_BAR_UNMAPPED;
    // The limits are inclusive ends. 0xfffff000 + 0xfff is 0xffffffff, the last 32-bit address,
    // and is refused, while 0xffffe000 ends at 0xffffefff and is accepted. The I/O BAR at 0xfff8
    // ends at 0xffff and is still valid. The 64-bit BAR at 0xfffffffffff00000 would end at the
    // last 64-bit address and is refused.
    const DecodeCase cases[] = {
        {"4 KiB memory BAR with memory decoding", 0, 0xe0000000, PCI_COMMAND_MEMORY, 0xe0000000},
        {"memory decoding off", 0, 0xe0000000, PCI_COMMAND_IO, none},
        {"memory BAR at 0", 0, 0, PCI_COMMAND_MEMORY, none},
        {"low bits below the size are ignored", 0, 0xe0000abc, PCI_COMMAND_MEMORY, 0xe0000000},
        {"32-bit BAR ending at the top byte", 0, 0xfffff000, PCI_COMMAND_MEMORY, none},
        {"32-bit BAR just below the top", 0, 0xffffe000, PCI_COMMAND_MEMORY, 0xffffe000},
        {"8-byte I/O BAR at 0xfff8", 1, 0xfff8, PCI_COMMAND_IO, 0xfff8},
        {"I/O BAR at 0", 1, 0, PCI_COMMAND_IO, none},
        {"I/O decoding off", 1, 0xc000, PCI_COMMAND_MEMORY, none},
        {"64-bit BAR above 4 GiB", 2, 0x100000000ull, PCI_COMMAND_MEMORY, 0x100000000ull},
        {"64-bit BAR at the very top", 2, 0xfffffffffff00000ull, PCI_COMMAND_MEMORY, none},
        {"ROM without its enable bit", PCI_ROM_SLOT, 0xfebf0000, PCI_COMMAND_MEMORY, none},
        {"ROM enabled", PCI_ROM_SLOT, 0xfebf0001, PCI_COMMAND_MEMORY, 0xfebf0000},
        {"ROM enabled but memory decoding off", PCI_ROM_SLOT, 0xfebf0001, 0, none},
    };
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Decoding goes off first, because one device serves all rows and the command of the
        // previous row would otherwise map the BAR at a half-written address.
        cfg_write(d, PCI_COMMAND, 0, 2);
        int off = pci_bar_offset(d, c.slot);
        cfg_write(d, off, static_cast<uint32_t>(c.value), 4);
        // Only slot 2 has a second dword. For 0x100000000 the low write is 0 and this one is 1.
        if (c.slot == 2) {
            cfg_write(d, off + 4, static_cast<uint32_t>(c.value >> 32), 4);
        }
        // The command comes last, so the complete address is decoded in one step.
        cfg_write(d, PCI_COMMAND, c.command, 2);
        EXPECT_EQ(pci_get_bar_addr(d, c.slot), c.expected);
    }
}

TEST_F(PciBar, MappedRegionsAnswerInTheBusSpaces)
{
    // What the spaces answer where nothing is mapped.
    const uint32_t no_mem = mem_read(0xd0000000);
    // Reads of empty space are sampled before the device exists, so later checks need not assume a
    // fixed value for unmapped addresses.
    const uint32_t no_io = io_read(0x8000);
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    cfg_write(d, PCI_BASE_ADDRESS_0, 0xe0000000, 4);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 4, 0xc010, 4);
    // The address is programmed but the command register is still zero, so the region must not be
    // visible yet.
    EXPECT_EQ(mem_read(0xe0000004), no_mem);

    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    EXPECT_EQ(mem_read(0xe0000004), TP_MMIO_TAG + 4);
    // Port 0xc013 is offset 3 in the BAR at 0xc010. The port result is compared with the low byte
    // of the tag only.
    EXPECT_EQ(io_read(0xc013), (TP_IO_TAG + 3) & 0xff);

    // Moving the BAR moves the region.
    cfg_write(d, PCI_BASE_ADDRESS_0, 0xe0100000, 4);
    // The command register was not touched, so the BAR write alone has to unmap the old place and
    // map the new one.
    EXPECT_EQ(mem_read(0xe0000004), no_mem);
    EXPECT_EQ(mem_read(0xe0100008), TP_MMIO_TAG + 8);

    // I/O decoding stays on here, which leaves the port region mapped for the unrealize check
    // below.
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(mem_read(0xe0100008), no_mem);

    // Unrealize takes the regions out.
    object_unparent(OBJECT(d));
    EXPECT_EQ(io_read(0xc013), no_io);
}

// The device that registers the VGA regions controls them: its memory bit gates the frame buffer
// and its I/O bit gates both port ranges.
TEST_F(PciBar, VgaWindowsFollowTheDecodeBits)
{
    const uint32_t no_mem = mem_read(0xd0000000);
    PCIDevice *d = add(TYPE_TP_BARE, -1);
    // Its 64-bit BAR's region stands in for the legacy frame buffer.
    auto *frame = reinterpret_cast<TpDev *>(add(TYPE_TP_DEV, -1));
    ASSERT_NE(frame, nullptr) << last_error;
    auto *vga = g_new0(MemoryRegion, 3);
    // Flat views may still point at them after the test: they stay to the end.
    static auto *kept = new std::vector<MemoryRegion *>;
    kept->push_back(vga);
    // The alias starts at offset 0 of the other device's region, so a read at 0xa0010 lands at
    // offset 0x10 and returns that region's tag plus 0x10. The other device needs no decoding of
    // its own for this.
    memory_region_init_alias(&vga[0], OBJECT(d), "tp-vga-mem", &frame->mmio64, 0, PCI_VGA_MEM_SIZE);
    memory_region_init(&vga[1], OBJECT(d), "tp-vga-lo", PCI_VGA_IO_LO_SIZE);
    memory_region_init(&vga[2], OBJECT(d), "tp-vga-hi", PCI_VGA_IO_HI_SIZE);
    pci_register_vga(d, &vga[0], &vga[1], &vga[2]);
    EXPECT_TRUE(d->has_vga);
    EXPECT_EQ(mem_read(0xa0010), no_mem);

    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(mem_read(0xa0010), TP_MMIO64_TAG + 0x10);
    // The port regions are bare containers with nothing to answer a read, so their enabled flags
    // are checked instead.
    EXPECT_FALSE(vga[1].enabled);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(mem_read(0xa0010), no_mem);
    EXPECT_TRUE(vga[1].enabled);
    EXPECT_TRUE(vga[2].enabled);

    // I/O decoding is still on, so the regions are removed while the port ranges are live.
    pci_unregister_vga(d);
    EXPECT_FALSE(d->has_vga);
    EXPECT_FALSE(memory_region_is_mapped(&vga[0]));
    EXPECT_FALSE(memory_region_is_mapped(&vga[2]));
}

TEST_F(PciBar, SixtyFourBitWindowOfTheBus)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    Range r;
    pci_bus_get_w64_range(bus, &r);
    // No BAR is mapped yet, so there is nothing for the range to cover.
    EXPECT_TRUE(range_is_empty(&r));

    cfg_write(d, PCI_BASE_ADDRESS_0 + 8, 0x00000000, 4);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 12, 0x2, 4);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    pci_bus_get_w64_range(bus, &r);
    // The upper dword 0x2 over a lower dword of 0 gives 0x200000000. The upper bound is inclusive:
    // adding 1 MiB less one gives 0x2000fffff.
    EXPECT_EQ(r.lob, 0x200000000ull);
    EXPECT_EQ(r.upb, 0x2000fffffull);
}

TEST_F(PciBar, BusMasterAliasFollowsTheCommandRegister)
{
    // This comes before the device is added, so that its bus-master alias is already mapped when
    // it is checked.
    tp_machine_done();
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_TRUE(memory_region_is_mapped(&d->bus_master_enable_region));
    EXPECT_FALSE(d->bus_master_enable_region.enabled);
    EXPECT_STREQ(d->bus_master_as.name, TYPE_TP_DEV);

    // The region stays mapped throughout; the bus-master bit only switches its enabled flag.
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MASTER, 2);
    EXPECT_TRUE(d->bus_master_enable_region.enabled);
    cfg_write(d, PCI_COMMAND, 0, 2);
    EXPECT_FALSE(d->bus_master_enable_region.enabled);
}

struct IommuCall {
    PCIBus *bus;
    int devfn;
};
// Filled by tp_iommu and global to the file, so a test has to clear it before counting.
std::vector<IommuCall> iommu_calls;

// Records who asked and returns the address space that was given as opaque when the hook was set.
AddressSpace *tp_iommu(PCIBus *bus, void *opaque, int devfn)
{
    iommu_calls.push_back({bus, devfn});
    return static_cast<AddressSpace *>(opaque);
}

TEST_F(PciBar, DmaGoesThroughTheNearestIommuAbove)
{
    PCIDevice *b = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
    ASSERT_NE(b, nullptr) << last_error;
    PCIDevice *d = add(TYPE_TP_DEV, PCI_DEVFN(5, 1), secondary_bus(b));
    ASSERT_NE(d, nullptr) << last_error;
    // With no hook on any bus above the device, DMA goes to system memory.
    EXPECT_EQ(pci_device_iommu_address_space(d), &address_space_memory);

    iommu_calls.clear();
    // The hook sits on the root bus while the device is behind the bridge, so the lookup has to
    // climb to find it.
    pci_setup_iommu(bus, tp_iommu, mem_as);
    EXPECT_EQ(pci_device_iommu_address_space(d), mem_as);
    // The hook hears the device's own bus and devfn.
    ASSERT_EQ(iommu_calls.size(), 1u);
    EXPECT_EQ(iommu_calls[0].bus, secondary_bus(b));
    EXPECT_EQ(iommu_calls[0].devfn, PCI_DEVFN(5, 1));

    // A function created now gets its alias over the IOMMU's space.
    tp_machine_done();
    PCIDevice *e = add(TYPE_TP_DEV, PCI_DEVFN(6, 0), secondary_bus(b));
    ASSERT_NE(e, nullptr) << last_error;
    EXPECT_EQ(e->bus_master_enable_region.alias, mem);
    // The hook is taken off again so that the root bus no longer refers to the test's address
    // space.
    pci_setup_iommu(bus, nullptr, nullptr);
}

TEST_F(PciBar, RequesterIdIsTheConventionalBridgeAboveTheDevice)
{
    PCIDevice *b = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
    ASSERT_NE(b, nullptr) << last_error;
    set_bus_numbers(b, 0, 1, 1);
    PCIDevice *root_dev = add(TYPE_TP_DEV, PCI_DEVFN(4, 0));
    PCIDevice *behind = add(TYPE_TP_DEV, PCI_DEVFN(5, 0), secondary_bus(b));
    ASSERT_NE(root_dev, nullptr) << last_error;
    ASSERT_NE(behind, nullptr) << last_error;

    // The ID is the bus number in the high byte and devfn in the low one: slot 4 on bus 0 is 4 * 8
    // = 0x20.
    EXPECT_EQ(pci_requester_id(root_dev), 0x0020);
    // Slot 5 on bus 1 would be 0x0128 by itself, but the bridge answers for it with its own ID,
    // slot 2 on bus 0, or 0x10.
    EXPECT_EQ(pci_requester_id(behind), 0x0010);
    EXPECT_EQ(pci_dev_bus_num(behind), 1);
}

// ---- INTx ----

TEST_F(PciBar, RepeatedLevelsChangeNothing)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    pci_set_irq(d, 1);
    pci_set_irq(d, 1);
    // The second raise is dropped before it reaches the bus, so it adds neither a sink call nor a
    // count.
    EXPECT_EQ(tp_sink_calls, (std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_EQ(bus->irq_count[0], 1);
    EXPECT_NE(cfg_read(d, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0u);
    pci_set_irq(d, 0);
    pci_set_irq(d, 0);
    EXPECT_EQ(tp_sink_calls, (std::vector<std::pair<int, int>>{{0, 1}, {0, 0}}));
    EXPECT_EQ(cfg_read(d, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0u);
}

// Both devices drive pin 0 of the root bus. The bus keeps a count per pin and reports a level,
// which falls only when the last source lets go.
TEST_F(PciBar, TwoSourcesOnOnePinAreCounted)
{
    PCIDevice *a = add(TYPE_TP_DEV, -1);
    PCIDevice *b = add(TYPE_TP_DEV, -1);
    ASSERT_NE(b, nullptr) << last_error;
    pci_set_irq(a, 1);
    pci_set_irq(b, 1);
    EXPECT_EQ(bus->irq_count[0], 2);
    EXPECT_EQ(pci_bus_get_irq_level(bus, 0), 1);
    pci_set_irq(a, 0);
    EXPECT_EQ(pci_bus_get_irq_level(bus, 0), 1);
    // One source is left, so the sink's last word on the pin is still high.
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 1));
    pci_set_irq(b, 0);
    EXPECT_EQ(pci_bus_get_irq_level(bus, 0), 0);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 0));
}

// Looks for the call anywhere in the record. A command write reports every pin, so the call of
// interest need not be the last one.
bool called(std::pair<int, int> call)
{
    return std::find(tp_sink_calls.begin(), tp_sink_calls.end(), call) != tp_sink_calls.end();
}

TEST_F(PciBar, InterruptDisableHidesThePinButNotItsStatus)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    pci_set_irq(d, 1);
    tp_sink_calls.clear();
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE, 2);
    EXPECT_EQ(bus->irq_count[0], 0);
    // Every pin is re-evaluated; low pins tell the sink their unchanged
    // count.
    EXPECT_EQ(tp_sink_calls, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    EXPECT_NE(cfg_read(d, PCI_STATUS, 2) & PCI_STATUS_INTERRUPT, 0u);

    // Levels change while disabled without reaching the bus.
    tp_sink_calls.clear();
    pci_set_irq(d, 0);
    // The pin ends high, which is the level that must show up on the bus once the disable bit is
    // cleared.
    pci_set_irq(d, 1);
    EXPECT_EQ(bus->irq_count[0], 0);
    EXPECT_TRUE(tp_sink_calls.empty());

    cfg_write(d, PCI_COMMAND, 0, 2);
    EXPECT_EQ(bus->irq_count[0], 1);
    EXPECT_TRUE(called({0, 1}));
}

TEST_F(PciBar, WritingTheCommandHighByteAloneReevaluatesInterruptDisable)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    pci_set_irq(d, 1);
    // The disable bit is bit 10 of the command register, so it is bit 2 of the byte at PCI_COMMAND
    // + 1. A one-byte write there must have the same effect as a full word.
    cfg_write(d, PCI_COMMAND + 1, PCI_COMMAND_INTX_DISABLE >> 8, 1);
    EXPECT_EQ(bus->irq_count[0], 0);
    cfg_write(d, PCI_COMMAND + 1, 0, 1);
    EXPECT_EQ(bus->irq_count[0], 1);
    // The count follows the pin down again instead of below zero.
    pci_set_irq(d, 0);
    EXPECT_EQ(bus->irq_count[0], 0);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 0));
}

TEST_F(PciBar, PinsAreSwizzledThroughABridge)
{
    PCIDevice *b = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
    ASSERT_NE(b, nullptr) << last_error;
    PCIDevice *d = add(TYPE_TP_DEV, PCI_DEVFN(1, 0), secondary_bus(b));
    PCIDevice *e = add(TYPE_TP_DEV, PCI_DEVFN(3, 0), secondary_bus(b));
    ASSERT_NE(e, nullptr) << last_error;

    // INTA# of slot 1 is the bridge's INTB#; the root maps pins 1:1.
    pci_set_irq(d, 1);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(1, 1));
    // Slot 3: (0 + 3) mod 4.
    pci_set_irq(e, 1);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(3, 1));
    EXPECT_EQ(bus->irq_count[1], 1);
    EXPECT_EQ(bus->irq_count[3], 1);

    PCIINTxRoute route = pci_device_route_intx_to_irq(d, 0);
    // This root bus has no route hook.
    EXPECT_EQ(route.mode, PCI_INTX_DISABLED);
    EXPECT_EQ(route.irq, -1);

    // Removing a device lowers its pins first.
    object_unparent(OBJECT(e));
    EXPECT_EQ(bus->irq_count[3], 0);
    pci_set_irq(d, 0);
}

// Adds 16 to the root bus pin, so the resulting number shows which pin arrived after swizzling.
PCIINTxRoute route_to_16_plus(void *opaque, int pin)
{
    return PCIINTxRoute{PCI_INTX_ENABLED, 16 + pin};
}

int notified;

void count_notify(PCIDevice *dev)
{
    notified++;
}

TEST_F(PciBar, RouteQueriesAndNotifiers)
{
    pci_bus_set_route_irq_fn(bus, route_to_16_plus);
    PCIDevice *b = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
    ASSERT_NE(b, nullptr) << last_error;
    PCIDevice *d = add(TYPE_TP_DEV, PCI_DEVFN(1, 0), secondary_bus(b));
    ASSERT_NE(d, nullptr) << last_error;

    PCIINTxRoute route = pci_device_route_intx_to_irq(d, 0);
    EXPECT_EQ(route.mode, PCI_INTX_ENABLED);
    // Pin 0 of slot 1 becomes pin 1 at the bridge, and the root's hook turns that into 16 + 1.
    EXPECT_EQ(route.irq, 17);
    PCIINTxRoute other{PCI_INTX_ENABLED, 18};
    EXPECT_TRUE(pci_intx_route_changed(&route, &other));
    EXPECT_FALSE(pci_intx_route_changed(&route, &route));

    notified = 0;
    pci_device_set_intx_routing_notifier(d, count_notify);
    pci_device_set_intx_routing_notifier(b, count_notify);
    // Fired on the root bus only, it must reach the bridge there and also the device on the bus
    // below, hence two calls.
    pci_bus_fire_intx_routing_notifier(bus);
    EXPECT_EQ(notified, 2);
}

TEST_F(PciBar, BarSizeMustBeAPowerOfTwo)
{
    PCIDevice *d = add(TYPE_TP_BARE, -1);
    ASSERT_NE(d, nullptr) << last_error;
    MemoryRegion *odd = g_new0(MemoryRegion, 1);
    memory_region_init(odd, nullptr, "odd", 0x3000);
    // Registering the region ends the process, so the death test runs it in a child and matches
    // its error output. 0x3000 has two bits set and is no power of two.
    EXPECT_EXIT(pci_register_bar(d, 0, 0, odd), testing::ExitedWithCode(1),
                "ERROR: PCI region size must be pow2 type=0x0, size=0x3000");
}

} // namespace
