// The audio codec interface "mcpx-aci" at 0:06.0 of the Xbox board's PCI
// side, through the guest's ports: its identity and BARs, the addresses
// the console's firmware gives them, the same registers through the I/O
// BARs and the memory BAR, and its interrupt pin routed to ISA IRQ 6.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "hw/audio/ac97.h"
#include "hw/core/zdev-test.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci-port-fixture.h"
#include "hw/pci/pci.h"
#include "hw/timer/timer-clock.h"
#include "hw/xbox/mcpx-aci.h"
#include "hw/xbox/xbox-pci.h"

namespace {

std::array<int, ISA_NUM_IRQS> isa_level;

void isa_line(void *opaque, int n, int level)
{
    isa_level[n] = level;
}

void rom_visible(void *opaque, bool visible) {}

// Where the console's firmware puts the BARs.
constexpr uint16_t NAM_PORTS = 0xd000;
constexpr uint16_t NABM_PORTS = 0xd200;
constexpr uint32_t MMIO = 0xfec00000;

class McpxAciTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            zdev_test_init();
            zyva_mutex_lock_iothread();
            exec_memory_init();
            timer_clock_init();
            setenv("ZYVA_AUDIO_DRV", "none", 1);
            auto *pci_mem = g_new0(MemoryRegion, 1);
            memory_region_init(pci_mem, nullptr, "pci", UINT64_MAX);
            memory_region_add_subregion_overlap(get_system_memory(), 0, pci_mem, -1);
            XboxPciBoard board =
                xbox_pci_init(get_system_memory(), get_system_io(), pci_mem, rom_visible, nullptr);
            // The LPC bridge drives the 8259 inputs, as on the board.
            xbox_lpc_connect_irqs(board.lpc, irq_allocate_array(isa_line, nullptr, ISA_NUM_IRQS));
            // As the board makes it.
            aci = pci_create_simple(board.bus, XBOX_DEVFN_ACI, TYPE_MCPX_ACI);
            zyva_mutex_unlock_iothread();
        });
    }
    void SetUp() override { zyva_mutex_lock_iothread(); }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    static uint32_t cfg(uint32_t offset, int len = 4)
    {
        return pci_port_cfg_read(XBOX_DEVFN_ACI, offset, len);
    }
    static void set_cfg(uint32_t offset, uint32_t v, int len = 4)
    {
        pci_port_cfg_write(XBOX_DEVFN_ACI, offset, v, len);
    }
    static void place_bars()
    {
        set_cfg(PCI_BASE_ADDRESS_0, NAM_PORTS);
        set_cfg(PCI_BASE_ADDRESS_0 + 4, NABM_PORTS);
        set_cfg(PCI_BASE_ADDRESS_0 + 8, MMIO);
        set_cfg(PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    }
    static uint32_t mem(uint32_t addr, int len)
    {
        uint8_t b[4] = {};
        address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, len);
        return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    }
    static void set_mem(uint32_t addr, uint32_t v, int len)
    {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, len);
    }

    static PCIDevice *aci;
};

PCIDevice *McpxAciTest::aci;

TEST_F(McpxAciTest, IdentityAndPin)
{
    EXPECT_EQ(cfg(PCI_VENDOR_ID, 2), 0x10deu);
    EXPECT_EQ(cfg(PCI_DEVICE_ID, 2), 0x01b1u);
    EXPECT_EQ(cfg(PCI_INTERRUPT_PIN, 1), 1u);
    // The firmware writes this dword back as it reads it.
    EXPECT_EQ(cfg(PCI_REVISION_ID), 0x040100b1u);
    set_cfg(PCI_REVISION_ID, 0x040100b1);
    EXPECT_EQ(cfg(PCI_REVISION_ID), 0x040100b1u);
}

TEST_F(McpxAciTest, BarTypesAndSizes)
{
    struct Case {
        int bar;
        uint32_t sized;
    };
    // 256 and 128 ports, then 4 KiB of 32-bit memory.
    const Case cases[] = {{0, 0xffffff01}, {1, 0xffffff81}, {2, 0xfffff000}};
    for (const Case &c : cases) {
        uint32_t reg = PCI_BASE_ADDRESS_0 + 4 * c.bar;
        uint32_t old = cfg(reg);
        set_cfg(reg, 0xffffffff);
        EXPECT_EQ(cfg(reg), c.sized) << c.bar;
        set_cfg(reg, old);
    }
}

TEST_F(McpxAciTest, TheFirmwaresAddressesShowTheSameRegistersThroughBothKindsOfBar)
{
    place_bars();
    EXPECT_EQ(cpu_inw(NAM_PORTS + AC97_VENDOR_ID1), 0x8384u);
    EXPECT_EQ(mem(MMIO + AC97_VENDOR_ID1, 2), 0x8384u);
    EXPECT_EQ(cpu_inl(NABM_PORTS + AC97_GLOB_STA), 0x100u);
    EXPECT_EQ(mem(MMIO + MCPX_ACI_NABM_OFFSET + AC97_GLOB_STA, 4), 0x100u);

    // Written through one, read through the other.
    cpu_outw(NAM_PORTS + AC97_MASTER_VOLUME, 0x0a0b);
    EXPECT_EQ(mem(MMIO + AC97_MASTER_VOLUME, 2), 0x0a0bu);
    set_mem(MMIO + MCPX_ACI_NABM_OFFSET + 0x10 + AC97_BM_BDBAR, 0x00123450, 4);
    EXPECT_EQ(cpu_inl(NABM_PORTS + 0x10 + AC97_BM_BDBAR), 0x00123450u);
}

TEST_F(McpxAciTest, ItsPinIsIsaIrqSix)
{
    isa_level.fill(0);
    pci_set_irq(aci, 1);
    EXPECT_EQ(isa_level[6], 1);
    pci_set_irq(aci, 0);
    EXPECT_EQ(isa_level[6], 0);
}

} // namespace
