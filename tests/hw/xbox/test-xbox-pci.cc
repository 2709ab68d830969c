// The nForce PCI functions of the Xbox board, through the guest's ports:
// configuration space at 0xcf8/0xcfc, the LPC bridge's boot-ROM hide bit
// and interrupt routing, and the SMBus host running cycles against the
// real EEPROM.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/core/zdev-test.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/nvram/smbus-eeprom.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_regs.h"
#include "hw/xbox/xbox-pci.h"
#include "migration/vmstate-test-util.h"
#include "hw/pci/pci-port-fixture.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

// The board's ISA lines, as the LPC bridge drives them.
std::array<int, ISA_NUM_IRQS> isa_level;

void isa_line(void *opaque, int n, int level)
{
    isa_level[n] = level;
}

// Calls of the boot-ROM hook, newest last: 1 shown, 0 hidden.
std::vector<int> rom_calls;

void rom_visible(void *opaque, bool visible)
{
    rom_calls.push_back(visible);
}

constexpr uint16_t SMB = 0xc000;

class XboxPciTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One board per process: there is a single ISA bus.
        static std::once_flag once;
        std::call_once(once, [] {
            zdev_test_init();
            zyva_mutex_lock_iothread();
            exec_memory_init();
            auto *pci_mem = g_new0(MemoryRegion, 1);
            memory_region_init(pci_mem, nullptr, "pci", UINT64_MAX);
            memory_region_add_subregion_overlap(get_system_memory(), 0, pci_mem, -1);
            board = xbox_pci_init(get_system_memory(), get_system_io(), pci_mem, rom_visible,
                                  nullptr);
            isa_bus_irqs(board.isa_bus, irq_allocate_array(isa_line, nullptr, ISA_NUM_IRQS));
            smbus_eeprom_create(board.smbus, 0x54, eeprom);
            fn_usb = pci_create_simple(board.bus, PCI_DEVFN(2, 0), TYPE_TEST_INTX_FN);
            fn_net = pci_create_simple(board.bus, PCI_DEVFN(4, 0), TYPE_TEST_INTX_FN);
            fn_gpu = pci_create_simple(board.agp_bus, PCI_DEVFN(0, 0), TYPE_TEST_INTX_FN);
            fn_other = pci_create_simple(board.bus, PCI_DEVFN(12, 0), TYPE_TEST_INTX_FN);
            zyva_mutex_unlock_iothread();
        });
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        device_reset(DEVICE(board.lpc));
        device_reset(DEVICE(smbus_fn()));
        rom_calls.clear();
        isa_level.fill(0);
    }

    void TearDown() override
    {
        for (PCIDevice *d : {fn_usb, fn_net, fn_gpu, fn_other}) {
            pci_set_irq(d, 0);
        }
        zyva_mutex_unlock_iothread();
    }

    static PCIDevice *smbus_fn() { return pci_find_device(board.bus, 0, XBOX_DEVFN_SMBUS); }

    static uint32_t cfg_readl(int devfn, int offset) { return pci_port_cfg_read(devfn, offset, 4); }
    static void cfg_writeb(int devfn, int offset, uint8_t v)
    {
        pci_port_cfg_write(devfn, offset, v, 1);
    }
    static void cfg_writel(int devfn, int offset, uint32_t v)
    {
        pci_port_cfg_write(devfn, offset, v, 4);
    }

    static uint32_t inl(uint16_t port)
    {
        return address_space_ldl(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static uint32_t inw(uint16_t port)
    {
        return address_space_lduw(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static uint32_t inb(uint16_t port)
    {
        return address_space_ldub(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void outl(uint16_t port, uint32_t v)
    {
        address_space_stl(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void outw(uint16_t port, uint32_t v)
    {
        address_space_stw(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    static void outb(uint16_t port, uint32_t v)
    {
        address_space_stb(&address_space_io, port, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    }

    // The SMBus host's I/O BAR at 0xc000 with I/O decoding on.
    static void map_smbus()
    {
        cfg_writel(XBOX_DEVFN_SMBUS, PCI_BASE_ADDRESS_0 + 4, SMB);
        cfg_writel(XBOX_DEVFN_SMBUS, PCI_COMMAND, PCI_COMMAND_IO);
    }
    // One cycle; returns the status, which it leaves set.
    static uint16_t smb_cycle(uint8_t addr_byte, uint8_t cmd, uint16_t data, int type,
                              bool irq = false)
    {
        outb(SMB + XBOX_SMB_ADDRESS, addr_byte);
        outb(SMB + XBOX_SMB_COMMAND, cmd);
        outw(SMB + XBOX_SMB_DATA, data);
        outb(SMB + XBOX_SMB_CONTROL,
             XBOX_SMB_CTL_START | type | (irq ? XBOX_SMB_CTL_IRQ_EN : 0));
        return inw(SMB + XBOX_SMB_STATUS);
    }
    static void smb_clear() { outw(SMB + XBOX_SMB_STATUS, 0xff); }

    static inline XboxPciBoard board;
    static inline uint8_t eeprom[SMBUS_EEPROM_SIZE];
    static inline PCIDevice *fn_usb, *fn_net, *fn_gpu, *fn_other;
};

TEST_F(XboxPciTest, ConfigurationSpaceAnswersTheBoardsFunctions)
{
    struct Case {
        int devfn;
        uint32_t id;
        uint16_t class_id;
    } cases[] = {
        {XBOX_DEVFN_HOST, 0x02a510de, PCI_CLASS_BRIDGE_HOST},
        {XBOX_DEVFN_LPC, 0x01b210de, PCI_CLASS_BRIDGE_ISA},
        {XBOX_DEVFN_SMBUS, 0x01b410de, PCI_CLASS_SERIAL_SMBUS},
        {XBOX_DEVFN_AGP, 0x01b710de, PCI_CLASS_BRIDGE_PCI},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cfg_readl(c.devfn, PCI_VENDOR_ID), c.id) << c.devfn;
        EXPECT_EQ(cfg_readl(c.devfn, PCI_REVISION_ID) >> 16, c.class_id) << c.devfn;
    }
    // Host, LPC and SMBus are one multifunction device each.
    for (int devfn : {XBOX_DEVFN_HOST, XBOX_DEVFN_LPC, XBOX_DEVFN_SMBUS}) {
        EXPECT_TRUE(cfg_readl(devfn, PCI_CACHE_LINE_SIZE) >> 16 & PCI_HEADER_TYPE_MULTI_FUNCTION)
            << devfn;
    }
    // An empty slot reads as all ones.
    EXPECT_EQ(cfg_readl(PCI_DEVFN(7, 0), PCI_VENDOR_ID), 0xffffffffu);
}

TEST_F(XboxPciTest, BootRomHideBitIsStickyUntilReset)
{
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_BOOTROM_CTRL, 0x01);
    EXPECT_TRUE(rom_calls.empty());
    EXPECT_FALSE(xbox_lpc_bootrom_hidden(board.lpc));

    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_BOOTROM_CTRL, 0x03);
    EXPECT_EQ(rom_calls, std::vector<int>{0});
    EXPECT_TRUE(xbox_lpc_bootrom_hidden(board.lpc));

    // Clearing the bit again does not bring the ROM back.
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_BOOTROM_CTRL, 0x00);
    EXPECT_EQ(rom_calls, std::vector<int>{0});
    EXPECT_TRUE(xbox_lpc_bootrom_hidden(board.lpc));

    device_reset(DEVICE(board.lpc));
    EXPECT_EQ(rom_calls, (std::vector<int>{0, 1}));
    EXPECT_FALSE(xbox_lpc_bootrom_hidden(board.lpc));
    EXPECT_EQ(cfg_readl(XBOX_DEVFN_LPC, XBOX_LPC_BOOTROM_CTRL) & 0xff, 0u);
}

TEST_F(XboxPciTest, PinsReachTheirDefaultIsaLines)
{
    struct Case {
        PCIDevice **fn;
        int isairq;
    } cases[] = {
        {&fn_usb, 1},
        {&fn_net, 4},
        // Behind the AGP bridge: its own pin, routed to IRQ 3.
        {&fn_gpu, 3},
    };
    for (const Case &c : cases) {
        pci_set_irq(*c.fn, 1);
        EXPECT_EQ(isa_level[c.isairq], 1) << c.isairq;
        pci_set_irq(*c.fn, 0);
        EXPECT_EQ(isa_level[c.isairq], 0) << c.isairq;
    }
    // A slot outside the board's map lands on a spare pin, which starts
    // unrouted: no ISA line moves.
    pci_set_irq(fn_other, 1);
    EXPECT_EQ(isa_level, (std::array<int, ISA_NUM_IRQS>{}));
}

TEST_F(XboxPciTest, ReroutingMovesALevelAndSharedLinesOrTheirPins)
{
    pci_set_irq(fn_usb, 1);
    ASSERT_EQ(isa_level[1], 1);

    // Pin 0 (low nibble of the first routing byte) to IRQ 10; pin 1 keeps 9.
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_IRQ_ROUTE, 0x9a);
    EXPECT_EQ(isa_level[1], 0);
    EXPECT_EQ(isa_level[10], 1);

    // Pin 2 (network) onto the same line: the line follows both pins.
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_IRQ_ROUTE + 1, 0x5a);
    pci_set_irq(fn_net, 1);
    pci_set_irq(fn_usb, 0);
    EXPECT_EQ(isa_level[10], 1);
    pci_set_irq(fn_net, 0);
    EXPECT_EQ(isa_level[10], 0);

    // A line the pins share with an ISA device moves only when the pins'
    // level does: rerouting idle pins leaves the device's level alone.
    isa_level[4] = 1;
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_IRQ_ROUTE + 1, 0x54);
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_IRQ_ROUTE + 1, 0x5a);
    EXPECT_EQ(isa_level[4], 1);
    isa_level[4] = 0;

    // Routing to 0 turns a pin off.
    pci_set_irq(fn_usb, 1);
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_IRQ_ROUTE, 0x90);
    EXPECT_EQ(isa_level[10], 0);
    EXPECT_EQ(isa_level[1], 0);
}

TEST_F(XboxPciTest, SmbusHostRunsEepromCycles)
{
    map_smbus();
    memset(eeprom, 0, sizeof(eeprom));

    EXPECT_EQ(smb_cycle(0x54 << 1, 0x10, 0x5a, XBOX_SMB_CYCLE_BYTE_DATA), XBOX_SMB_ST_DONE);
    EXPECT_EQ(eeprom[0x10], 0x5a);
    smb_clear();
    EXPECT_EQ(inw(SMB + XBOX_SMB_STATUS), 0u);

    EXPECT_EQ(smb_cycle(0x54 << 1, 0x20, 0xbeef, XBOX_SMB_CYCLE_WORD_DATA), XBOX_SMB_ST_DONE);
    EXPECT_EQ(eeprom[0x20], 0xef);
    EXPECT_EQ(eeprom[0x21], 0xbe);
    smb_clear();

    EXPECT_EQ(smb_cycle(0x54 << 1 | 1, 0x10, 0, XBOX_SMB_CYCLE_BYTE_DATA), XBOX_SMB_ST_DONE);
    EXPECT_EQ(inw(SMB + XBOX_SMB_DATA), 0x5au);
    smb_clear();
    EXPECT_EQ(smb_cycle(0x54 << 1 | 1, 0x20, 0, XBOX_SMB_CYCLE_WORD_DATA), XBOX_SMB_ST_DONE);
    EXPECT_EQ(inw(SMB + XBOX_SMB_DATA), 0xbeefu);
    // The high byte of a register reads on its own.
    EXPECT_EQ(inb(SMB + XBOX_SMB_DATA + 1), 0xbeu);
    smb_clear();
}

TEST_F(XboxPciTest, SmbusHostReportsAnAbsentSlaveAndAbort)
{
    map_smbus();
    outw(SMB + XBOX_SMB_DATA, 0x1234);
    EXPECT_EQ(smb_cycle(0x33 << 1 | 1, 0, 0x1234, XBOX_SMB_CYCLE_BYTE_DATA), XBOX_SMB_ST_PRERR);
    // The failed read leaves the data register alone.
    EXPECT_EQ(inw(SMB + XBOX_SMB_DATA), 0x1234u);
    smb_clear();

    outb(SMB + XBOX_SMB_CONTROL, XBOX_SMB_CTL_ABORT);
    EXPECT_EQ(inw(SMB + XBOX_SMB_STATUS), XBOX_SMB_ST_ABORT);
    smb_clear();
    // An unknown cycle type fails like a missing slave.
    EXPECT_EQ(smb_cycle(0x54 << 1, 0, 0, 5), XBOX_SMB_ST_PRERR);
    smb_clear();
}

TEST_F(XboxPciTest, SmbusHostInterruptFollowsTheStatus)
{
    map_smbus();
    // Without the enable bit no interrupt; with it, until the status is
    // written back.  The SMBus pin is routed to IRQ 11.
    smb_cycle(0x54 << 1 | 1, 0, 0, XBOX_SMB_CYCLE_BYTE_DATA);
    EXPECT_EQ(isa_level[11], 0);
    smb_clear();
    smb_cycle(0x54 << 1 | 1, 0, 0, XBOX_SMB_CYCLE_BYTE_DATA, true);
    EXPECT_EQ(isa_level[11], 1);
    smb_clear();
    EXPECT_EQ(isa_level[11], 0);
}

TEST_F(XboxPciTest, LoadedLpcStateDecidesTheBootRomsVisibility)
{
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(board.lpc));
    ASSERT_NE(vmsd, nullptr);
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_BOOTROM_CTRL, XBOX_LPC_BOOTROM_HIDE);
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_IRQ_ROUTE, 0x97);
    std::vector<uint8_t> hidden;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.lpc, &hidden), 0);

    device_reset(DEVICE(board.lpc));
    rom_calls.clear();
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board.lpc, hidden), 0);
    EXPECT_EQ(rom_calls, std::vector<int>{0});
    EXPECT_TRUE(xbox_lpc_bootrom_hidden(board.lpc));
    EXPECT_EQ(cfg_readl(XBOX_DEVFN_LPC, XBOX_LPC_IRQ_ROUTE) & 0xff, 0x97u);

    // And a state saved with the ROM shown shows it again.
    device_reset(DEVICE(board.lpc));
    std::vector<uint8_t> shown;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.lpc, &shown), 0);
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_BOOTROM_CTRL, XBOX_LPC_BOOTROM_HIDE);
    rom_calls.clear();
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board.lpc, shown), 0);
    EXPECT_EQ(rom_calls, std::vector<int>{1});
    EXPECT_FALSE(xbox_lpc_bootrom_hidden(board.lpc));
}

TEST_F(XboxPciTest, SmbusRegistersSurviveSaveAndLoad)
{
    map_smbus();
    smb_cycle(0x54 << 1 | 1, 0x10, 0, XBOX_SMB_CYCLE_BYTE_DATA);
    uint16_t status = inw(SMB + XBOX_SMB_STATUS);
    uint16_t data = inw(SMB + XBOX_SMB_DATA);
    PCIDevice *smb = smbus_fn();
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(smb));
    ASSERT_NE(vmsd, nullptr);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, smb, &bytes), 0);
    device_reset(DEVICE(smb));
    ASSERT_EQ(inw(SMB + XBOX_SMB_STATUS), 0u);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, smb, bytes), 0);
    EXPECT_EQ(inw(SMB + XBOX_SMB_STATUS), status);
    EXPECT_EQ(inw(SMB + XBOX_SMB_DATA), data);
    EXPECT_EQ(inb(SMB + XBOX_SMB_ADDRESS), 0xa9u);
    EXPECT_EQ(inb(SMB + XBOX_SMB_COMMAND), 0x10u);
    smb_clear();
}

} // namespace
