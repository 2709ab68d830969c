// The resources of an expander root bus read from its functions' BARs and
// bridge windows as the guest programmed them, and what the main root
// bridge keeps around them, read back by acpica's disassembler.
#include "util/osdep.h"

#include <string>

#include "hw/i386/acpi-build.h"

#include <gtest/gtest.h>

#include "hw/acpi/acpi-fixture.h"
#include "hw/pci/pci-fixture.h"
#include "hw/pci/pci_regs.h"

namespace {

constexpr uint64_t TOP = ~uint64_t{0};

class ExpanderCrsTest : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        // Nodes built by a test belong to this allocator, so root_ is usable only until the
        // matching aml_allocator_end() in TearDown().
        root_ = aml_allocator_begin();
    }
    void TearDown() override
    {
        aml_allocator_end();
        PciTest::TearDown();
    }

    // The template as the only object of an SSDT, disassembled and with
    // comments and blanks removed.
    std::string disassemble(Aml *crs)
    {
        aml_append(root_, aml_name_decl("RES0", crs));
        // asl_ keeps the readable text for failure messages, while the result has its blanks
        // removed so that the expected strings do not depend on the disassembler's layout.
        asl_ = acpi_oracle::clean_disassembly(acpi_oracle::linked_ssdt(root_));
        return acpi_oracle::without_blanks(asl_);
    }

    // A function with BARs and a bridge with all three windows, as a
    // guest would program them: the function's memory BAR ends right
    // before the bridge's memory window, and the prefetchable window
    // reaches the top of the address space.
    void program_bus()
    {
        // 0x08 is slot 1, function 0, and the bridge at 0x10 is slot 2.
        // A64BitBarAbove4GibGoesToThe64BitWindow finds the function again by this number.
        PCIDevice *dev = add(TYPE_TP_DEV, 0x08);
        ASSERT_NE(dev, nullptr) << last_error;
        // This BAR covers 4 KiB, up to 0xC00FFFFF, and so touches the bridge window that starts at
        // 0xC0100000. The next one is an 8-byte I/O BAR, followed by a 1 MiB memory BAR made of
        // two registers.
        cfg_write(dev, PCI_BASE_ADDRESS_0, 0xC00FF000, 4);
        cfg_write(dev, (PCI_BASE_ADDRESS_0 + 4), 0x1000, 4);
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 8, 0xD0000000 | PCI_BASE_ADDRESS_MEM_TYPE_64 |
                                                PCI_BASE_ADDRESS_MEM_PREFETCH,
                  4);
        // Upper half of the 64-bit BAR: zero keeps it below 4 GiB, at 0xD0000000.
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 12, 0, 4);
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);

        PCIDevice *bridge = add(TYPE_TP_BRIDGE, 0x10);
        ASSERT_NE(bridge, nullptr) << last_error;
        // The highest bus behind the bridge is 3, which is what makes the expected bus range 0 to
        // 3, four buses, instead of bus 0 alone.
        set_bus_numbers(bridge, 0, 1, 3);
        // I/O windows come in 4 KiB steps and the limit is inclusive, so an equal base and limit
        // of 0x20 still open 0x2000 to 0x2FFF.
        cfg_write(bridge, PCI_IO_BASE, 0x20, 1);
        cfg_write(bridge, PCI_IO_LIMIT, 0x20, 1);
        // Memory windows come in 1 MiB steps: 0xC010 as both base and limit means 0xC0100000 to
        // 0xC01FFFFF.
        cfg_write(bridge, PCI_MEMORY_BASE, 0xC010, 2);
        cfg_write(bridge, PCI_MEMORY_LIMIT, 0xC010, 2);
        // The low bit of base and limit marks a 64-bit window. With the upper halves below, it
        // runs from 0xFFFFFFFF00000000 to 0xFFFFFFFFFFFFFFFF.
        cfg_write(bridge, PCI_PREF_MEMORY_BASE, 0x0001, 2);
        cfg_write(bridge, PCI_PREF_MEMORY_LIMIT, 0xFFF1, 2);
        cfg_write(bridge, PCI_PREF_BASE_UPPER32, 0xFFFFFFFF, 4);
        cfg_write(bridge, PCI_PREF_LIMIT_UPPER32, 0xFFFFFFFF, 4);
    }

    Aml *root_ = nullptr;
    std::string asl_;
};

TEST_F(ExpanderCrsTest, BarsAndWindowsBecomeMergedRangesAndTheBusRange)
{
    program_bus();
    CrsRangeSet set;
    const std::string asl = disassemble(expander_bus_crs(bus, set));

    // The memory BAR and the bridge window come out as one range, 0xC00FF000 to 0xC01FFFFF, of
    // length 0x1000 + 0x100000 = 0x101000. The I/O ranges have a gap between them and stay apart.
    const std::string want =
        "WordIO(ResourceProducer,MinFixed,MaxFixed,PosDecode,EntireRange,0x0000,0x1000,0x1007,"
        "0x0000,0x0008,,,,TypeStatic,DenseTranslation)"
        "WordIO(ResourceProducer,MinFixed,MaxFixed,PosDecode,EntireRange,0x0000,0x2000,0x2FFF,"
        "0x0000,0x1000,,,,TypeStatic,DenseTranslation)"
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x00000000,0xC00FF000,0xC01FFFFF,0x00000000,0x00101000,,,,AddressRangeMemory,TypeStatic)"
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x00000000,0xD0000000,0xD00FFFFF,0x00000000,0x00100000,,,,AddressRangeMemory,TypeStatic)"
        "QWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x0000000000000000,0xFFFFFFFF00000000,0xFFFFFFFFFFFFFFFF,0x0000000000000000,"
        "0x0000000100000000,,,,AddressRangeMemory,TypeStatic)"
        "WordBusNumber(ResourceProducer,MinFixed,MaxFixed,PosDecode,0x0000,0x0000,0x0003,0x0000,"
        "0x0004,,,)";
    EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;

    // The set carries the same ranges out to the caller, with inclusive ends. build_pci0_crs()
    // needs them to cut these areas out of the main root bridge.
    EXPECT_EQ(set.io_ranges, (CrsRangeList{{0x1000, 0x1007}, {0x2000, 0x2FFF}}));
    EXPECT_EQ(set.mem_ranges, (CrsRangeList{{0xC00FF000, 0xC01FFFFF}, {0xD0000000, 0xD00FFFFF}}));
    EXPECT_EQ(set.mem_64bit_ranges, (CrsRangeList{{0xFFFFFFFF00000000, TOP}}));
}

// The 64-bit BAR moved above 4 GiB: a 32-bit descriptor would cut its
// address to 0xD0000000.
TEST_F(ExpanderCrsTest, A64BitBarAbove4GibGoesToThe64BitWindow)
{
    program_bus();
    // Only the upper half changes, so the BAR moves from 0xD0000000 to 0x8D0000000.
    cfg_write(bus->devices[0x08], PCI_BASE_ADDRESS_0 + 12, 0x8, 4);
    CrsRangeSet set;
    const std::string asl = disassemble(expander_bus_crs(bus, set));

    const std::string want =
        "QWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x0000000000000000,0x00000008D0000000,0x00000008D00FFFFF,0x0000000000000000,"
        "0x0000000000100000,,,,AddressRangeMemory,TypeStatic)";
    EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
    // The range must also leave the 32-bit list; left there, it would take 0xD0000000 away from
    // the root bridge for nothing.
    EXPECT_EQ(set.mem_ranges, (CrsRangeList{{0xC00FF000, 0xC01FFFFF}}));
    EXPECT_EQ(set.mem_64bit_ranges,
              (CrsRangeList{{0x8D0000000, 0x8D00FFFFF}, {0xFFFFFFFF00000000, TOP}}));
}

TEST_F(ExpanderCrsTest, RootBridgeKeepsOnlyWhatTheExpanderLeaves)
{
    program_bus();
    CrsRangeSet set;
    // Called for the ranges it puts into set; the template it returns is not needed here.
    expander_bus_crs(bus, set);
    const std::string asl =
        disassemble(build_pci0_crs(0xFF, set, CrsRange{0xC0000000, 0xFEBFFFFF},
                                   CrsRange{0x800000000, TOP}, false));
    // The 32-bit hole 0xC0000000 to 0xFEBFFFFF loses two expander ranges and leaves three pieces,
    // for example 0xC0200000 to 0xCFFFFFFF between them. The 64-bit hole ends just below
    // 0xFFFFFFFF00000000. As that expander range reaches the last address, no piece may follow it,
    // which the closing brace in the expected text checks.
    const std::string want =
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x00000000,0xC0000000,0xC00FEFFF,0x00000000,0x000FF000,,,,AddressRangeMemory,TypeStatic)"
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x00000000,0xC0200000,0xCFFFFFFF,0x00000000,0x0FE00000,,,,AddressRangeMemory,TypeStatic)"
        "DWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,NonCacheable,ReadWrite,"
        "0x00000000,0xD0100000,0xFEBFFFFF,0x00000000,0x2EB00000,,,,AddressRangeMemory,TypeStatic)"
        "QWordMemory(ResourceProducer,PosDecode,MinFixed,MaxFixed,Cacheable,ReadWrite,"
        "0x0000000000000000,0x0000000800000000,0xFFFFFFFEFFFFFFFF,0x0000000000000000,"
        "0xFFFFFFF700000000,,,,AddressRangeMemory,TypeStatic)})";
    EXPECT_NE(asl.find(want), std::string::npos) << want << "\n" << asl_;
}

} // namespace
