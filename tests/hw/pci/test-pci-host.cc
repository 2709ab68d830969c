// Configuration access through a PCI Express host bridge whose address and
// data registers sit at ports 0xcf8 and 0xcfc of the I/O space and whose
// MMCONFIG window is mapped into system memory, as the guest reaches them.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>
#include <mutex>
#include <string>
#include <utility>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pcie_host.h"
#include "log-capture.h"
#include "pci-fixture.h"
#include "util/main-loop.h"

namespace {

// Reaches the configuration space of two functions the way a guest does, through the address and
// data ports and through the memory-mapped window. The fixture builds a host bridge with a root
// bus, maps its registers into the global I/O and memory spaces and puts a conventional function
// in slot 1 and an Express one in slot 2. The port tests first write the address at 0xcf8 and then
// use the data register at 0xcfc. The window needs no such step, because bus, function and offset
// are part of the memory address. Direct looks at the config arrays tell a dropped write from one
// that arrived.
#define TYPE_TG_PCIE_HOST "tg-pcie-host"

constexpr hwaddr MMCFG_BASE = 0x80000000;
constexpr uint32_t MMCFG_SIZE = PCIE_MMCFG_SIZE_MAX;

void tg_sink(void *opaque, int pin, int level) {}

// Passes the pin number on unchanged, so pins 0 to 3 match the four lines that the root bus is
// registered with.
int tg_map(PCIDevice *dev, int pin)
{
    return pin;
}

const TypeRegistration tg_host_type = {
    .name = TYPE_TG_PCIE_HOST,
    .parent = TYPE_PCIE_HOST_BRIDGE,
    .instance_size = sizeof(PCIExpressHost),
};

void tg_register()
{
    type_register_static(&tg_host_type);
}
type_init(tg_register)

    class PciHostTest : public ::testing::Test {
protected:
    // Takes the iothread lock and keeps it until TearDown releases it, so the test bodies run with
    // it held. The bus exists before the bridge is realized, and the registers are mapped only
    // after that. The address spaces are global to the process, so they are set up once although
    // this runs for each test.
    void SetUp() override
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        static std::once_flag once;
        std::call_once(once, [] { exec_memory_init(); });

        host_ = PCIE_HOST_BRIDGE(zdev_create(nullptr, TYPE_TG_PCIE_HOST));
        PCIHostBridge *h = &host_->pci;
        auto *mem = g_new0(MemoryRegion, 1);
        auto *io = g_new0(MemoryRegion, 1);
        memory_region_init(mem, nullptr, "tg-pci-mem", UINT64_MAX);
        memory_region_init(io, nullptr, "tg-pci-io", 0x10000);
        bus_ = pci_register_root_bus(DEVICE(h), nullptr, tg_sink, tg_map, nullptr, mem, io, 0, 4,
                                     TYPE_PCIE_BUS);
        h->bus = bus_;
        // Both register blocks are 4 bytes long, so mapped at 0xcf8 and 0xcfc they adjoin without
        // overlapping.
        memory_region_init_io(&h->conf_mem, OBJECT(h), &pci_host_conf_le_ops, h, "pci-conf-idx", 4);
        memory_region_init_io(&h->data_mem, OBJECT(h), &pci_host_data_le_ops, h, "pci-conf-data",
                              4);
        zdev_realize_or_exit(DEVICE(h));
        memory_region_add_subregion(get_system_io(), 0xcf8, &h->conf_mem);
        memory_region_add_subregion(get_system_io(), 0xcfc, &h->data_mem);
        pcie_host_mmcfg_update(host_, 1, MMCFG_BASE, MMCFG_SIZE);

        conventional_ = add(TYPE_TP_DEV, PCI_DEVFN(1, 0));
        express_ = add(TYPE_TP_PCIE_DEV, PCI_DEVFN(2, 0));
    }
    // Undoes the mappings before the bridge goes away. The two port regions are part of the bridge
    // object while the spaces that list them outlive the test, so they have to be taken out before
    // object_unparent.
    void TearDown() override
    {
        PCIHostBridge *h = &host_->pci;
        pcie_host_mmcfg_unmap(host_);
        memory_region_del_subregion(get_system_io(), &h->conf_mem);
        memory_region_del_subregion(get_system_io(), &h->data_mem);
        pci_host_bus_unregister(DEVICE(h));
        object_unparent(OBJECT(h));
        zyva_mutex_unlock_iothread();
    }

    PCIDevice *add(const char *type, int devfn) { return pci_create_simple(bus_, devfn, type); }

    // Port accesses of 1, 2 or 4 bytes.
    static void outp(uint16_t port, uint32_t val, int len)
    {
        MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED;
        switch (len) {
        case 1:
            address_space_stb(&address_space_io, port, val, attrs, nullptr);
            break;
        case 2:
            address_space_stw(&address_space_io, port, val, attrs, nullptr);
            break;
        // Lengths other than 1 and 2 end up here as four-byte accesses, and the same holds in inp.
        // The transaction result is not requested, so a refused access shows only in the value
        // read or in the log.
        default:
            address_space_stl(&address_space_io, port, val, attrs, nullptr);
            break;
        }
    }
    static uint32_t inp(uint16_t port, int len)
    {
        MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED;
        switch (len) {
        case 1:
            return address_space_ldub(&address_space_io, port, attrs, nullptr);
        case 2:
            return address_space_lduw(&address_space_io, port, attrs, nullptr);
        default:
            return address_space_ldl(&address_space_io, port, attrs, nullptr);
        }
    }
    static uint32_t mmcfg_read(uint32_t bus, uint32_t devfn, uint32_t offset)
    {
        // A bus takes 1 MiB of the window and a function 4 KiB. Offset 0x100 of slot 2, function 0
        // (devfn 0x10) is therefore at 0x80000000 + 0x10000 + 0x100 = 0x80010100.
        hwaddr addr = MMCFG_BASE + (hwaddr(bus) << 20) + (devfn << 12) + offset;
        return address_space_ldl(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void mmcfg_write(uint32_t bus, uint32_t devfn, uint32_t offset, uint32_t val)
    {
        hwaddr addr = MMCFG_BASE + (hwaddr(bus) << 20) + (devfn << 12) + offset;
        address_space_stl(&address_space_memory, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
    }

    PCIExpressHost *host_ = nullptr;
    PCIBus *bus_ = nullptr;
    PCIDevice *conventional_ = nullptr;
    PCIDevice *express_ = nullptr;
};

TEST_F(PciHostTest, AddressThenDataReadsTheIDs)
{
    // devfn 8 is slot 1, function 0: the conventional function.
    outp(0xcf8, 0x80000800, 4);
    EXPECT_EQ(inp(0xcf8, 4), 0x80000800u);
    EXPECT_EQ(inp(0xcfc, 4), 0x56781234u);
    // Bytes of the data register reach the offsets above the address.
    EXPECT_EQ(inp(0xcfe, 2), 0x5678u);
    EXPECT_EQ(inp(0xcfd, 1), 0x12u);
}

// The data register takes naturally aligned accesses only: others float
// high like an unclaimed port, write nothing and are guest errors; the
// port helpers make the same single accesses.
TEST_F(PciHostTest, UnalignedDataAccessesReadAllOnesAndWriteNothing)
{
    outp(0xcf8, 0x80000800 | PCI_COMMAND, 4);
    // The address points at the command register, so a refused write of ones that got through
    // would change this snapshot.
    const uint32_t command_status = pci_get_long(conventional_->config + PCI_COMMAND);
    LogCapture log(LOG_GUEST_ERROR);
    const std::pair<uint16_t, int> reads[] = {
        {0xcfd, 2}, {0xcff, 2}, {0xcfd, 4}, {0xcfe, 4}, {0xcff, 4}};
    for (auto [port, len] : reads) {
        SCOPED_TRACE(testing::Message() << len << " bytes at " << std::hex << port);
        // The pairs cover accesses that stay inside the register at an odd offset, such as 2 bytes
        // at 0xcfd, and ones that run past its end, such as 2 bytes at 0xcff. A two-byte read
        // gives 0xffff and a four-byte one 0xffffffff.
        EXPECT_EQ(inp(port, len), len == 2 ? 0xffffu : 0xffffffffu);
        outp(port, 0xffffffff, len);
    }
    EXPECT_EQ(cpu_inw(0xcfd), 0xffffu);
    EXPECT_EQ(cpu_inl(0xcff), 0xffffffffu);
    EXPECT_EQ(pci_get_long(conventional_->config + PCI_COMMAND), command_status);
    EXPECT_NE(log.text().find("2-byte read at 0x1 of region pci-conf-data refused: unaligned"),
              std::string::npos)
        << log.text();
    // Aligned ones still reach the function.
    outp(0xcf8, 0x80000800, 4);
    EXPECT_EQ(inp(0xcfe, 2), 0x5678u);
    EXPECT_EQ(cpu_inw(0xcfe), 0x5678u);
}

TEST_F(PciHostTest, TwoByteReadAtDataOffsetTwoReadsTheDeviceID)
{
    outp(0xcf8, 0x80000000 | PCI_DEVFN(2, 0) << 8, 4);
    EXPECT_EQ(inp(0xcfe, 2), 0x5678u);
}

// The one-byte and two-byte writes would change the low and high parts of the address if they were
// merged in. The four-byte read shows that both are dropped.
TEST_F(PciHostTest, OnlyWholeWritesSetTheAddress)
{
    outp(0xcf8, 0x80000800, 4);
    outp(0xcf8, 0x12, 1);
    outp(0xcfa, 0x3456, 2);
    EXPECT_EQ(inp(0xcf8, 4), 0x80000800u);
    // A narrow read gives the bytes of the register that fit.
    EXPECT_EQ(inp(0xcf8, 1), 0x00u);
    EXPECT_EQ(inp(0xcf8, 2), 0x0800u);
}

TEST_F(PciHostTest, DisabledCyclesReadAllOnesAndDropWrites)
{
    // Bit 31 of the address enables the cycle and is clear here, although the rest selects an
    // existing function. The second half repeats the same write with the bit set, which shows that
    // the bit alone makes the difference.
    outp(0xcf8, 0x00000800 | PCI_COMMAND, 4);
    EXPECT_EQ(inp(0xcfc, 4), 0xffffffffu);
    outp(0xcfc, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(pci_get_word(conventional_->config + PCI_COMMAND), 0);

    outp(0xcf8, 0x80000800 | PCI_COMMAND, 4);
    outp(0xcfc, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(pci_get_word(conventional_->config + PCI_COMMAND), PCI_COMMAND_MEMORY);
}

TEST_F(PciHostTest, AbsentFunctionsReadAllOnes)
{
    outp(0xcf8, 0x80000000 | PCI_DEVFN(9, 0) << 8, 4);
    EXPECT_EQ(inp(0xcfc, 4), 0xffffffffu);
    // Bus 5 does not exist.
    outp(0xcf8, 0x80050800, 4);
    EXPECT_EQ(inp(0xcfc, 4), 0xffffffffu);
    // Goes to the bus directly, past the port registers, so the ones come from the failed lookup
    // of bus 5.
    EXPECT_EQ(pci_data_read(bus_, 0x00050800, 4), 0xffffffffu);
}

TEST_F(PciHostTest, AReadAtOffset0xFEIsCutToTwoBytes)
{
    conventional_->config[0xfe] = 0xab;
    conventional_->config[0xff] = 0xcd;
    outp(0xcf8, 0x800008fe, 4);
    // The two bytes that exist arrive in the low half, 0xab first, and the missing ones read as 0.
    // An absent function would give ones instead. Starting at 0xff leaves a single byte, 0xcd.
    EXPECT_EQ(inp(0xcfc, 4), 0x0000cdabu);
    EXPECT_EQ(pci_data_read(bus_, 0x800008ff, 4), 0xcdu);
}

TEST_F(PciHostTest, MmconfigReachesTheWholeSpaceOfExpressFunctionsOnly)
{
    express_->config[0x100] = 0x11;
    express_->config[0x103] = 0x44;
    EXPECT_EQ(mmcfg_read(0, PCI_DEVFN(2, 0), 0), 0x56781234u);
    // Bytes 0x100 to 0x103 hold 0x11, 0, 0 and 0x44, which read as a little-endian dword give
    // 0x44000011. Ports cannot address this offset, as their address has only eight bits for it.
    EXPECT_EQ(mmcfg_read(0, PCI_DEVFN(2, 0), 0x100), 0x44000011u);
    // A conventional function's space ends at 0x100.
    EXPECT_EQ(mmcfg_read(0, PCI_DEVFN(1, 0), 0), 0x56781234u);
    EXPECT_EQ(mmcfg_read(0, PCI_DEVFN(1, 0), 0x100), 0xffffffffu);
    // The port path reaches only the first 256 bytes, also of PCI Express.
    outp(0xcf8, 0x80000000 | PCI_DEVFN(2, 0) << 8 | 0xfc, 4);
    EXPECT_EQ(inp(0xcfc, 4), pci_get_long(express_->config + 0xfc));

    mmcfg_write(0, PCI_DEVFN(1, 0), PCI_COMMAND, PCI_COMMAND_IO);
    EXPECT_EQ(pci_get_word(conventional_->config + PCI_COMMAND), PCI_COMMAND_IO);
}

TEST_F(PciHostTest, MmconfigBusNumbersAbove255FindNoBus)
{
    // If the bus number were cut to eight bits, 0x100 would become bus 0 and the read would return
    // the IDs of the function in slot 1.
    EXPECT_EQ(mmcfg_read(0x100, PCI_DEVFN(1, 0), 0), 0xffffffffu);
    EXPECT_EQ(mmcfg_read(3, PCI_DEVFN(1, 0), 0), 0xffffffffu);
}

TEST_F(PciHostTest, MmconfigWindowMovesAndUnmaps)
{
    EXPECT_EQ(host_->base_addr, MMCFG_BASE);
    EXPECT_EQ(host_->size, MMCFG_SIZE);
    pcie_host_mmcfg_update(host_, 1, 0xb0000000, PCIE_MMCFG_SIZE_MIN);
    EXPECT_EQ(host_->base_addr, 0xb0000000u);
    // Nothing answers at the old place any more.
    EXPECT_NE(mmcfg_read(0, PCI_DEVFN(1, 0), 0), 0x56781234u);
    EXPECT_EQ(address_space_ldl(&address_space_memory, 0xb0000000 + (PCI_DEVFN(1, 0) << 12),
                                MEMTXATTRS_UNSPECIFIED, nullptr),
              0x56781234u);
    pcie_host_mmcfg_update(host_, 0, 0, 0);
    EXPECT_EQ(host_->base_addr, PCIE_BASE_ADDR_UNMAPPED);
    // Maps the window again, so that TearDown finds it in place as it does after the other tests.
    pcie_host_mmcfg_update(host_, 1, MMCFG_BASE, MMCFG_SIZE);
}

TEST_F(PciHostTest, HotPluggedFunctionWithoutFunctionZeroIsHidden)
{
    PCIDevice *fn1 = pci_create_simple_multifunction(bus_, PCI_DEVFN(4, 1), true, TYPE_TP_BARE);
    ASSERT_NE(fn1, nullptr);
    // Marks the function as hot-plugged by hand, since creating it here is not a real hot plug.
    // Function 1 then stays hidden as long as slot 4 has no function 0.
    fn1->zdev.hotplugged = 1;
    uint32_t addr = 0x80000000 | PCI_DEVFN(4, 1) << 8;
    EXPECT_EQ(pci_data_read(bus_, addr, 4), 0xffffffffu);
    EXPECT_EQ(mmcfg_read(0, PCI_DEVFN(4, 1), 0), 0xffffffffu);
    pci_data_write(bus_, addr | PCI_COMMAND, PCI_COMMAND_IO, 2);
    // Looks into the array because a read through the bus gives ones for a hidden function and
    // could not show whether the write was dropped.
    EXPECT_EQ(pci_get_word(fn1->config + PCI_COMMAND), 0);

    // Once function 0 is there, function 1 shows.
    pci_create_simple_multifunction(bus_, PCI_DEVFN(4, 0), true, TYPE_TP_BARE);
    EXPECT_EQ(pci_data_read(bus_, addr, 4), 0x00011234u);
}

} // namespace
