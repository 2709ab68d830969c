// The nForce PCI functions of the Xbox board, through the guest's ports:
// configuration space at 0xcf8/0xcfc, the LPC bridge's boot-ROM hide bit,
// its fixed interrupt routing and shared ISA lines, its power-management
// block on the test accelerator's virtual clock, and the SMBus host
// running cycles against the real EEPROM.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>
#include <ios>
#include <mutex>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/acpi/acpi.h"
#include "hw/core/zdev-test.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/nvram/smbus-eeprom.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_regs.h"
#include "hw/timer/timer-clock.h"
#include "hw/xbox/lpc47m157.h"
#include "hw/xbox/xbox-pci.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "hw/pci/pci-port-fixture.h"
#include "sysemu/runstate.h"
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

// One board serves the tests here and in XboxPmTest, so device state outlives a test. SetUp resets
// only the LPC and SMBus functions and clears the two records; TearDown handles the test
// functions' pins, the UARTs' interrupt enables and the run state. A test that changes anything
// beyond these has to restore it itself.
class XboxPciTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One board per process: there is a single ISA bus.
        static std::once_flag once;
        // googletest calls SetUpTestSuite for this suite and again for XboxPmTest, which inherits
        // it; the flag keeps the second call from building a second board.
        std::call_once(once, [] {
            zdev_test_init();
            timer_clock_init();
            zyva_mutex_lock_iothread();
            exec_memory_init();
            auto *pci_mem = g_new0(MemoryRegion, 1);
            memory_region_init(pci_mem, nullptr, "pci", UINT64_MAX);
            // Priority -1 puts the PCI space beneath whatever system memory maps at priority 0, so
            // it answers just the addresses left free there.
            memory_region_add_subregion_overlap(get_system_memory(), 0, pci_mem, -1);
            board = xbox_pci_init(get_system_memory(), get_system_io(), pci_mem, rom_visible,
                                  nullptr);
            xbox_lpc_connect_irqs(board.lpc, irq_allocate_array(isa_line, nullptr, ISA_NUM_IRQS));
            smbus_eeprom_create(board.smbus, 0x54, eeprom);
            // The tests drive these functions' interrupt pins with pci_set_irq. Slots 2 to 6 and
            // the AGP slot each have an ISA line in the board's fixed map; slot 12 has none and
            // serves as the counterexample.
            fn_usb = pci_create_simple(board.bus, PCI_DEVFN(2, 0), TYPE_TEST_INTX_FN);
            fn_usb2 = pci_create_simple(board.bus, PCI_DEVFN(3, 0), TYPE_TEST_INTX_FN);
            fn_net = pci_create_simple(board.bus, PCI_DEVFN(4, 0), TYPE_TEST_INTX_FN);
            fn_apu = pci_create_simple(board.bus, PCI_DEVFN(5, 0), TYPE_TEST_INTX_FN);
            fn_aci = pci_create_simple(board.bus, PCI_DEVFN(6, 0), TYPE_TEST_INTX_FN);
            fn_gpu = pci_create_simple(board.agp_bus, PCI_DEVFN(0, 0), TYPE_TEST_INTX_FN);
            fn_other = pci_create_simple(board.bus, PCI_DEVFN(12, 0), TYPE_TEST_INTX_FN);
            // The board's UARTs, on IRQ 4 and 3 from reset.
            super_io = lpc47m157_init(board.isa_bus);
            zyva_mutex_unlock_iothread();
        });
    }

    // The lock is held from here to the end of TearDown. The resets come before the records are
    // cleared, because resetting the LPC bridge can call the ROM hook; the other way round, a test
    // could start with a stray entry in rom_calls.
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        device_reset(DEVICE(board.lpc));
        device_reset(DEVICE(smbus_fn()));
        rom_calls.clear();
        isa_level.fill(0);
    }

    // SetUp clears just the record of the ISA lines, not the sources behind them. A pin or UART
    // left asking by a test that stopped early has to be silenced here, or it would hold its line
    // up in later tests.
    void TearDown() override
    {
        for (PCIDevice *d : {fn_usb, fn_usb2, fn_net, fn_apu, fn_aci, fn_gpu, fn_other}) {
            pci_set_irq(d, 0);
        }
        for (uint16_t uart : {uint16_t(0x3f8), uint16_t(0x2f8)}) {
            outb(uart + 1, 0);
        }
        pci_port_cfg_write(XBOX_DEVFN_LPC, PCI_COMMAND, 0, 2);
        test_machine_set_running();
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

    // The port helpers pass a null result pointer, so a failed access is not reported; a port
    // nobody decodes shows up only as a value of all ones.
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
        // The base goes in before decoding is switched on, so that decoding starts at 0xc000 and
        // not at an older base. Four bytes past the first BAR is BAR 1.
        cfg_writel(XBOX_DEVFN_SMBUS, PCI_BASE_ADDRESS_0 + 4, SMB);
        cfg_writel(XBOX_DEVFN_SMBUS, PCI_COMMAND, PCI_COMMAND_IO);
    }
    // One cycle; returns the status, which it leaves set.
    static uint16_t smb_cycle(uint8_t addr_byte, uint8_t cmd, uint16_t data, int type,
                              bool irq = false)
    {
        // The address byte holds the 7-bit slave address in its upper bits and the direction in
        // bit 0: for the EEPROM at 0x54, 0xa8 writes and 0xa9 reads.
        outb(SMB + XBOX_SMB_ADDRESS, addr_byte);
        outb(SMB + XBOX_SMB_COMMAND, cmd);
        outw(SMB + XBOX_SMB_DATA, data);
        // The start bit sets the cycle going, so address, command and data have to be in place
        // before this write. The cycle finishes within the write, which is why the status can be
        // read straight afterwards without polling.
        outb(SMB + XBOX_SMB_CONTROL,
             XBOX_SMB_CTL_START | type | (irq ? XBOX_SMB_CTL_IRQ_EN : 0));
        return inw(SMB + XBOX_SMB_STATUS);
    }
    // Status bits clear when a one is written to them, so 0xff clears whichever of the low eight
    // are set, and the interrupt falls with them.
    static void smb_clear() { outw(SMB + XBOX_SMB_STATUS, 0xff); }

    static inline XboxPciBoard board;
    static inline uint8_t eeprom[SMBUS_EEPROM_SIZE];
    static inline PCIDevice *fn_usb, *fn_usb2, *fn_net, *fn_apu, *fn_aci, *fn_gpu, *fn_other;
    static inline ISADevice *super_io;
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
        // This dword holds the revision in its low byte, the programming interface above that and
        // the class code in its upper 16 bits.
        EXPECT_EQ(cfg_readl(c.devfn, PCI_REVISION_ID) >> 16, c.class_id) << c.devfn;
    }
    // Host, LPC and SMBus are one multifunction device each.
    for (int devfn : {XBOX_DEVFN_HOST, XBOX_DEVFN_LPC, XBOX_DEVFN_SMBUS}) {
        // The header type is the third byte of the dword at 0x0c, so the shift by 16 brings it
        // down to bit 0; >> binds tighter than &.
        EXPECT_TRUE(cfg_readl(devfn, PCI_CACHE_LINE_SIZE) >> 16 & PCI_HEADER_TYPE_MULTI_FUNCTION)
            << devfn;
    }
    // An empty slot reads as all ones.
    EXPECT_EQ(cfg_readl(PCI_DEVFN(7, 0), PCI_VENDOR_ID), 0xffffffffu);
}

TEST_F(XboxPciTest, BootRomHideBitIsStickyUntilReset)
{
    // 0x01 makes no hook call and leaves the ROM shown, while 0x03 hides it, so bit 1 is the one
    // that counts.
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
    // A slot outside the board's map lands on a spare pin, which is off:
    // no ISA line moves.
    pci_set_irq(fn_other, 1);
    EXPECT_EQ(isa_level, (std::array<int, ISA_NUM_IRQS>{}));
}

TEST_F(XboxPciTest, RoutingRegistersAreBytesThatLeaveTheBoardsFixedRouting)
{
    // LPC 0x4C-0x51: the values a console firmware writes there, and both
    // extremes.
    constexpr int ROUTING_BYTES = 0x4c;
    struct Route {
        PCIDevice *(*fn)();
        int isairq;
    };
    const Route routes[] = {
        {[] { return fn_usb; }, 1},
        {[] { return fn_usb2; }, 9},
        {[] { return fn_net; }, 4},
        {[] { return fn_apu; }, 5},
        {[] { return fn_aci; }, 6},
        {[] { return smbus_fn(); }, 11},
        // Behind the AGP bridge.
        {[] { return fn_gpu; }, 3},
    };
    // Each value fills 0x4c-0x4f, and its lower half is written again to 0x50-0x51: 0x0000fdde
    // puts 0xfdde there, 0x000f0000 puts 0. Whatever the bytes say, the routes below have to stay
    // the same.
    for (uint32_t value : {0x0000fddeu, 0x000f0000u, 0xffffffffu, 0u}) {
        cfg_writel(XBOX_DEVFN_LPC, ROUTING_BYTES, value);
        pci_port_cfg_write(XBOX_DEVFN_LPC, ROUTING_BYTES + 4, value & 0xffff, 2);
        EXPECT_EQ(cfg_readl(XBOX_DEVFN_LPC, ROUTING_BYTES), value);
        for (const Route &r : routes) {
            PCIDevice *fn = r.fn();
            PCIINTxRoute route = pci_device_route_intx_to_irq(fn, 0);
            EXPECT_EQ(route.mode, PCI_INTX_ENABLED) << std::hex << value;
            EXPECT_EQ(route.irq, r.isairq) << std::hex << value;
            pci_set_irq(fn, 1);
            // The whole array is compared, so a pin that reaches its own line but also moves
            // another one fails.
            std::array<int, ISA_NUM_IRQS> only{};
            only[r.isairq] = 1;
            EXPECT_EQ(isa_level, only) << std::hex << value << " IRQ " << r.isairq;
            pci_set_irq(fn, 0);
            EXPECT_EQ(isa_level, (std::array<int, ISA_NUM_IRQS>{})) << std::hex << value;
        }
    }
}

// Each case lets the sources go in both orders: first the UART while the pin holds on, then the
// pin while the UART holds on. A line that merely took the level of its last writer would read 0
// at the "still asks" checks.
TEST_F(XboxPciTest, SharedIsaLineIsTheOrOfTheUartAndThePin)
{
    // The super I/O's UARTs share IRQ 4 and 3 with the network controller
    // and the GPU; a UART asks for an interrupt once its transmitter-empty
    // interrupt is enabled.
    struct Case {
        uint16_t uart;
        PCIDevice *(*fn)();
        int isairq;
    } cases[] = {
        {0x2f8, [] { return fn_gpu; }, 3},
        {0x3f8, [] { return fn_net; }, 4},
    };
    constexpr uint8_t IER_THRE = 0x02;
    for (const Case &c : cases) {
        // The interrupt enable register is one past the UART's base, so for 0x2f8 this writes port
        // 0x2f9. The test sends nothing, so the transmitter is empty and enabling its interrupt
        // raises the line at once.
        auto uart = [&](bool on) { outb(c.uart + 1, on ? IER_THRE : 0); };
        PCIDevice *fn = c.fn();
        uart(true);
        pci_set_irq(fn, 1);
        EXPECT_EQ(isa_level[c.isairq], 1) << c.isairq;
        uart(false);
        EXPECT_EQ(isa_level[c.isairq], 1) << c.isairq << ": the pin still asks";
        pci_set_irq(fn, 0);
        EXPECT_EQ(isa_level[c.isairq], 0) << c.isairq;

        pci_set_irq(fn, 1);
        uart(true);
        pci_set_irq(fn, 0);
        EXPECT_EQ(isa_level[c.isairq], 1) << c.isairq << ": the UART still asks";
        uart(false);
        EXPECT_EQ(isa_level[c.isairq], 0) << c.isairq;
    }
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

    // Read cycles start with 0 in the data register, so the 0x5a and 0xbeef found there afterwards
    // must have come from the EEPROM.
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
    // No slave answers at 0x33 on this bus. Had the read gone through, its byte would have
    // replaced 0x1234.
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
    // The cycle has ended and its status is set, yet the line stays low. The enable bit travels in
    // the control byte that starts a cycle, so the second cycle has to ask for it.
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
    cfg_writeb(XBOX_DEVFN_LPC, 0x4c, 0x97);
    std::vector<uint8_t> hidden;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.lpc, &hidden), 0);

    // The reset shows the ROM again, and clearing the record drops the hook call it made, so the
    // single 0 found afterwards stems from the load.
    device_reset(DEVICE(board.lpc));
    rom_calls.clear();
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board.lpc, hidden), 0);
    EXPECT_EQ(rom_calls, std::vector<int>{0});
    EXPECT_TRUE(xbox_lpc_bootrom_hidden(board.lpc));
    EXPECT_EQ(cfg_readl(XBOX_DEVFN_LPC, 0x4c) & 0xff, 0x97u);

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
    // The reset wipes the registers but leaves the I/O BAR in place, as the port still has to
    // answer with 0 on the next line. Without the wipe, the checks after the load would pass on
    // the old values.
    device_reset(DEVICE(smb));
    ASSERT_EQ(inw(SMB + XBOX_SMB_STATUS), 0u);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, smb, bytes), 0);
    EXPECT_EQ(inw(SMB + XBOX_SMB_STATUS), status);
    EXPECT_EQ(inw(SMB + XBOX_SMB_DATA), data);
    EXPECT_EQ(inb(SMB + XBOX_SMB_ADDRESS), 0xa9u);
    EXPECT_EQ(inb(SMB + XBOX_SMB_COMMAND), 0x10u);
    smb_clear();
}

// ---- The power-management block ----

constexpr uint16_t PM = 0x8000;
constexpr uint64_t PM_HZ = 3579545;
constexpr uint64_t TICKS_32 = uint64_t(1) << 32;
constexpr uint64_t BIT_31 = uint64_t(1) << 31;

// The first virtual time at which the counter has counted tick ticks.
int64_t ns_of_tick(uint64_t tick)
{
    // Rounds up, so that the counter has just reached the tick: tick 1 falls at 279.4 ns and gives
    // 280, where tick_now reads 1, while at 279 it still reads 0. The product needs 128 bits
    // because from five turns on, 5 * 2^32 * 10^9, it no longer fits in 64.
    return int64_t(((unsigned __int128)tick * 1000000000 + PM_HZ - 1) / PM_HZ);
}

uint64_t tick_now()
{
    return uint64_t((unsigned __int128)vclock() * PM_HZ / 1000000000);
}

// Adds a power-management block that is freshly reset and mapped at 0x8000, at a known count. The
// virtual clock is shared by the tests and they only move it forward, so each test takes the next
// whole turn of the counter as its own zero.
class XboxPmTest : public XboxPciTest {
protected:
    void SetUp() override
    {
        XboxPciTest::SetUp();
        // Ticks are counted from a whole turn of the 32-bit counter, so
        // that the counter reads the tick number.
        base_ = (tick_now() / TICKS_32 + 1) * TICKS_32;
        // The division and the + 1 give the next multiple of 2^32: from tick 5 as from 2^32 - 1 it
        // is 2^32. The warp may pass a flip of bit 31, which sets the timer status, so the reset
        // has to follow the warp and not precede it.
        warp_to(ns_of_tick(base_));
        // The block comes out of reset with its overflow armed from now.
        device_reset(DEVICE(board.lpc));
        map_pm(PM);
    }

    // BAR 0 at port, the command register's I/O bit on.
    static void map_pm(uint16_t port)
    {
        cfg_writel(XBOX_DEVFN_LPC, PCI_BASE_ADDRESS_0, port | PCI_BASE_ADDRESS_SPACE_IO);
        pci_port_cfg_write(XBOX_DEVFN_LPC, PCI_COMMAND, PCI_COMMAND_IO, 2);
    }

    // The tick counts from base_, so warp_to_tick(BIT_31) stops exactly where bit 31 of the
    // counter sets.
    void warp_to_tick(uint64_t tick) { warp_to(ns_of_tick(base_ + tick)); }

    static uint32_t in(uint16_t port, int width)
    {
        return width == 1 ? inb(port) : width == 2 ? inw(port) : inl(port);
    }
    static void out(uint16_t port, uint32_t v, int width)
    {
        if (width == 1) {
            outb(port, v);
        } else if (width == 2) {
            outw(port, v);
        } else {
            outl(port, v);
        }
    }

    uint64_t base_ = 0;
};

enum class Op {
    Cfg,      // LPC configuration dword at a: v
    CfgIs,    // LPC configuration dword at a reads v
    Command,  // LPC command register: v
    Out,      // port a, width w: v
    In,       // port a, width w reads v
    Tick,     // the clock to tick v
    Second,   // the clock one second on
    Sci,      // IRQ 12 is at level v
    Shutdown, // a power-off request is pending (v = 1) or not
    Reset,    // the LPC bridge resets
};

// a is a port, or for Cfg and CfgIs an offset in the bridge's configuration space. v is a value,
// level or tick depending on op, and is 64 bits wide because ticks go past 2^32. Fields an op does
// not use are 0, and what is just text for failure messages.
struct PmStep {
    Op op;
    uint32_t a;
    uint64_t v;
    int w;
    const char *what;
};

// Status bits are cleared by writing ones: 0xfffe leaves the timer status in bit 0 set, and
// writing TMR_STS clears it.
constexpr uint32_t STS = PM + XBOX_PM_PM1_STS;
constexpr uint32_t EN = PM + XBOX_PM_PM1_EN;
// The sleep type sits from bit 10 up, beside SLP_EN. Type 1 written with SLP_EN is kept but starts
// no sleep; type 0 with SLP_EN asks for power-off. SLP_EN itself reads back as 0 in both cases.
constexpr uint32_t CNT = PM + XBOX_PM_PM1_CNT;
constexpr uint32_t TMR = PM + XBOX_PM_TMR;
// A dword here has the status in its lower half and the enables in its upper, so after all ones it
// reads 0xffff0000. The word 0x5aa5 at GPE + 3 straddles the end of GPE0: 0xa5 goes to the last
// enable byte and 0x5a to the plain byte after it, and the dword from GPE + 2 then reads
// 0x005aa5ff.
constexpr uint32_t GPE = PM + XBOX_PM_GPE0;
constexpr uint64_t SLP_EN = ACPI_BITMASK_SLEEP_ENABLE;
constexpr uint64_t SCI_EN = ACPI_BITMASK_SCI_ENABLE;
constexpr uint64_t TMR_EN = ACPI_BITMASK_TIMER_ENABLE;
constexpr uint64_t TMR_STS = ACPI_BITMASK_TIMER_STATUS;

// This is one script, not a set of independent cases: each step acts on the state the earlier ones
// left, so a step added or moved can upset those after it. Ticks count from the fixture's base_
// and rise from step to step. The timer event comes whenever bit 31 flips, at 2^31, 2^32, 2^32 +
// 2^31 and so on, so the status set by one flip is cleared before the next is looked for. The
// reset near the end comes ten ticks after a flip, and the next flip is due at 3 * 2^32.
const PmStep pm_steps[] = {
    // Placement: hidden while the I/O bit is off, moved with BAR 0.
    {Op::Command, 0, 0, 0, "I/O decoding off"},
    {Op::In, PM + 0x49, 0xff, 1, "nothing answers"},
    {Op::Out, PM + 0x49, 0x08, 1, "a write goes nowhere"},
    {Op::Command, 0, PCI_COMMAND_IO, 0, "I/O decoding on"},
    {Op::In, PM + 0x49, 0, 1, "the byte was never written"},
    {Op::Out, PM + 0x49, 0x08, 1, "a firmware byte"},
    {Op::Cfg, PCI_BASE_ADDRESS_0, 0x9001, 0, "BAR 0 to 0x9000"},
    {Op::In, PM + 0x49, 0xff, 1, "left 0x8000"},
    {Op::In, 0x9049, 0x08, 1, "found at 0x9000"},
    {Op::In, 0x9000 + XBOX_PM_PM1_CNT, 0, 2, "registers moved too"},
    {Op::Cfg, PCI_BASE_ADDRESS_0, 0x8001, 0, "BAR 0 back"},
    {Op::CfgIs, PCI_BASE_ADDRESS_0, 0x8001, 0, "BAR 0 reads its place"},
    {Op::Cfg, 0x84, 0x9001, 0, "the firmware's other write of the base"},
    {Op::CfgIs, 0x84, 0x9001, 0, "a plain register"},
    {Op::In, PM + 0x49, 0x08, 1, "that places nothing"},

    // PM1 event and control.
    {Op::Out, EN, 0x0120, 2, "enable"},
    {Op::In, EN, 0x0120, 2, "enable reads back"},
    {Op::Out, EN, 0, 2, "enable off"},
    {Op::Tick, 0, BIT_31, 0, "bit 31 of the counter sets"},
    {Op::In, STS, TMR_STS, 2, "the timer status comes without its enable"},
    {Op::Sci, 0, 0, 0, "but no SCI"},
    {Op::Out, STS, 0xfffe, 2, "ones elsewhere"},
    {Op::In, STS, TMR_STS, 2, "leave it"},
    {Op::Out, STS, TMR_STS, 2, "a one on it"},
    {Op::In, STS, 0, 2, "clears it"},
    {Op::Out, CNT, 1 << 10 | SLP_EN | SCI_EN, 2, "S3 is refused"},
    {Op::In, CNT, 1 << 10 | SCI_EN, 2, "SLP_EN reads 0"},
    {Op::Shutdown, 0, 0, 0, "no sleep"},
    {Op::Out, CNT, XBOX_PM_S4_VAL << 10 | SLP_EN, 2, "S4 is refused"},
    {Op::Shutdown, 0, 0, 0, "no sleep"},
    {Op::Out, CNT, SLP_EN | SCI_EN, 2, "sleep type 0"},
    {Op::Shutdown, 0, 1, 0, "powers off"},
    {Op::In, CNT, SCI_EN, 2, "SLP_EN reads 0"},

    // The timer: 3,579,545 a second, 32 bits, overflow at bit 31.
    {Op::Tick, 0, TICKS_32, 0, "a whole turn"},
    {Op::In, TMR, 0, 4, "the counter wrapped"},
    {Op::Second, 0, 0, 0, ""},
    {Op::In, TMR, PM_HZ, 4, "one second"},
    {Op::Tick, 0, TICKS_32 + 0x00ffffff, 0, ""},
    {Op::In, TMR, 0x00ffffff, 4, "past 24 bits"},
    {Op::Tick, 0, TICKS_32 + 0x01000000, 0, ""},
    {Op::In, TMR, 0x01000000, 4, "it goes on"},
    {Op::In, STS, TMR_STS, 2, "bit 31 fell at the wrap"},
    {Op::Out, STS, TMR_STS, 2, ""},
    {Op::Out, EN, TMR_EN, 2, "the timer event on"},
    {Op::Sci, 0, 0, 0, "nothing pending"},
    {Op::Tick, 0, TICKS_32 + BIT_31 - 1, 0, "one tick before bit 31"},
    {Op::Sci, 0, 0, 0, "bit 23 flipping is no event"},
    {Op::In, STS, 0, 2, ""},
    {Op::Tick, 0, TICKS_32 + BIT_31, 0, "bit 31 sets"},
    {Op::Sci, 0, 1, 0, "the SCI on IRQ 12"},
    {Op::In, STS, TMR_STS, 2, ""},
    {Op::In, TMR, BIT_31, 4, ""},
    {Op::Out, STS, TMR_STS, 2, "written back"},
    {Op::Sci, 0, 0, 0, "the SCI goes down"},
    {Op::Tick, 0, 2 * TICKS_32 - 1, 0, ""},
    {Op::In, TMR, 0xffffffff, 4, "the top of the counter"},
    {Op::Sci, 0, 0, 0, ""},
    {Op::Tick, 0, 2 * TICKS_32, 0, "the counter wraps"},
    {Op::Sci, 0, 1, 0, "bit 31 falling is an event too"},
    {Op::Out, EN, 0, 2, "the event off"},
    {Op::Sci, 0, 0, 0, "the SCI follows the enable"},
    {Op::Out, STS, TMR_STS, 2, ""},

    // GPE0: status 0x20-0x21 (nothing raises it), enable 0x22-0x23.
    {Op::Out, GPE, 0xffffffff, 4, "status is written back, enable kept"},
    {Op::In, GPE, 0xffff0000, 4, ""},
    {Op::Out, GPE + 3, 0x5aa5, 2, "the firmware's word at 0x23"},
    {Op::In, GPE + 3, 0xa5, 1, "GPE0's last enable byte"},
    {Op::In, GPE + 4, 0x5a, 1, "the plain byte behind it"},
    {Op::In, GPE + 2, 0x005aa5ff, 4, ""},
    {Op::Sci, 0, 0, 0, "enables alone raise nothing"},

    // Plain bytes.
    {Op::In, PM + 0x26, 0, 1, "0 after reset"},
    {Op::Out, PM + 0x26, 0x01, 1, ""},
    {Op::Out, PM + 0xd3, 0x80, 1, ""},
    {Op::In, PM + 0x26, 0x01, 1, ""},
    {Op::In, PM + 0xd3, 0x80, 1, ""},
    {Op::Out, PM + 0xb4, 0x12345678, 4, "the firmware's dword"},
    {Op::In, PM + 0xb4, 0x78, 1, ""},
    {Op::In, PM + 0xb5, 0x3456, 2, ""},
    {Op::In, PM + 0xb7, 0x12, 1, ""},
    {Op::In, PM + 0xb4, 0x12345678, 4, ""},
    {Op::In, PM + 0x06, 0, 2, "behind PM1 control"},
    {Op::Out, PM + 0xff, 0xaabbccdd, 4, "runs past the block"},
    {Op::In, PM + 0xff, 0xdd, 1, "its first byte stays"},

    // Reset clears the block and re-arms the overflow from now.
    {Op::Out, EN, TMR_EN | 0x0100, 2, ""},
    {Op::Tick, 0, 3 * TICKS_32 - BIT_31, 0, "an overflow pending"},
    {Op::Sci, 0, 1, 0, ""},
    {Op::Tick, 0, 3 * TICKS_32 - BIT_31 + 10, 0, ""},
    {Op::Reset, 0, 0, 0, ""},
    {Op::Sci, 0, 0, 0, "the SCI is down"},
    {Op::In, STS, 0, 2, "the old overflow is forgotten"},
    {Op::In, EN, 0, 2, ""},
    {Op::In, CNT, 0, 2, ""},
    {Op::In, GPE, 0, 4, ""},
    {Op::In, PM + 0x26, 0, 1, ""},
    {Op::In, PM + 0xb4, 0, 4, ""},
    {Op::Out, EN, TMR_EN, 2, ""},
    {Op::Tick, 0, 3 * TICKS_32 - 1, 0, ""},
    {Op::Sci, 0, 0, 0, ""},
    {Op::Tick, 0, 3 * TICKS_32, 0, "the next overflow"},
    {Op::Sci, 0, 1, 0, ""},
    {Op::Out, STS, TMR_STS, 2, ""},
};

TEST_F(XboxPmTest, BlockBehindBarZero)
{
    int n = 0;
    for (const PmStep &st : pm_steps) {
        // n goes up on each step, whether it checks something or not, so the number in a message
        // is the row's index in pm_steps, counted from 0. It is the only way to find a row whose
        // text is empty.
        std::string where = "step " + std::to_string(n++) + " " + st.what;
        switch (st.op) {
        case Op::Cfg:
            cfg_writel(XBOX_DEVFN_LPC, int(st.a), uint32_t(st.v));
            break;
        case Op::Command:
            pci_port_cfg_write(XBOX_DEVFN_LPC, PCI_COMMAND, uint32_t(st.v), 2);
            break;
        case Op::Out:
            out(uint16_t(st.a), uint32_t(st.v), st.w);
            break;
        case Op::CfgIs:
            EXPECT_EQ(cfg_readl(XBOX_DEVFN_LPC, int(st.a)), st.v) << where;
            break;
        case Op::In:
            EXPECT_EQ(in(uint16_t(st.a), st.w), st.v) << where;
            break;
        case Op::Tick:
            warp_to_tick(st.v);
            break;
        case Op::Second:
            // The clock stands at a time that ns_of_tick gave, so 10^9 ns more moves the counter
            // by exactly PM_HZ; the fraction of a nanosecond rounded up there is too small to add
            // a tick.
            warp_to(vclock() + 1000000000);
            break;
        case Op::Sci:
            EXPECT_EQ(isa_level[XBOX_PM_SCI_IRQ], int(st.v)) << where;
            break;
        case Op::Shutdown:
            // The machine is set running after each look, so the next Shutdown step sees just what
            // was requested after this one.
            EXPECT_EQ(main_loop_should_exit(), st.v != 0) << where;
            test_machine_set_running();
            break;
        case Op::Reset:
            device_reset(DEVICE(board.lpc));
            break;
        }
    }
}

// The fields of a stream from before the block.
struct LpcV1 {
    // lpc_v1 is applied to the real bridge object, so this works only as long as that object also
    // begins with its PCIDevice.
    PCIDevice parent_obj;
};

const VMStateField lpc_v1_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, LpcV1),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription lpc_v1 = {
    .name = "xbox-lpc",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = lpc_v1_fields,
};

TEST_F(XboxPmTest, SavedStateKeepsTheBlockAndTheCountRunsOn)
{
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(board.lpc));
    ASSERT_NE(vmsd, nullptr);
    EXPECT_EQ(vmsd->version_id, 2);
    outw(EN, TMR_EN | 0x0100);
    outw(CNT, SCI_EN);
    outb(GPE + 2, 0x81);
    outb(PM + 0xc5, 0x45);
    warp_to_tick(0x12345678);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, board.lpc, &bytes), 0);

    device_reset(DEVICE(board.lpc));
    // Both ticks lie below 2^31, so no flip of bit 31 falls between save and load. The counter has
    // to read 0x23456789, the time of the load, and not the saved 0x12345678.
    warp_to_tick(0x23456789);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board.lpc, bytes), 0);
    EXPECT_EQ(inw(EN), TMR_EN | 0x0100);
    EXPECT_EQ(inw(CNT), SCI_EN);
    EXPECT_EQ(inb(GPE + 2), 0x81u);
    EXPECT_EQ(inb(PM + 0xc5), 0x45u);
    EXPECT_EQ(inl(TMR), 0x23456789u) << "the count is the clock's";
    // The loaded overflow time still raises the SCI at bit 31.
    EXPECT_EQ(isa_level[XBOX_PM_SCI_IRQ], 0);
    // The SCI needs the loaded TMR_EN as well as the loaded overflow time; one tick before the
    // flip the line must still be low.
    warp_to_tick(BIT_31 - 1);
    EXPECT_EQ(isa_level[XBOX_PM_SCI_IRQ], 0);
    warp_to_tick(BIT_31);
    EXPECT_EQ(isa_level[XBOX_PM_SCI_IRQ], 1);
    outw(STS, TMR_STS);
    EXPECT_EQ(isa_level[XBOX_PM_SCI_IRQ], 0);
}

TEST_F(XboxPmTest, StreamFromBeforeTheBlockLoadsItAsAfterReset)
{
    const VMStateDescription *vmsd = zdev_get_vmsd(DEVICE(board.lpc));
    ASSERT_NE(vmsd, nullptr);
    // The hide bit lies in configuration space, which the version 1 stream does carry, so it has
    // to come back with the load while the block's registers do not.
    cfg_writeb(XBOX_DEVFN_LPC, XBOX_LPC_BOOTROM_CTRL, XBOX_LPC_BOOTROM_HIDE);
    std::vector<uint8_t> v1;
    ASSERT_EQ(vmstate_save_to_bytes(&lpc_v1, board.lpc, &v1), 0);

    // All of this is set after the stream was saved, and five ticks past the flip the SCI is up.
    // The load therefore has to wipe live registers and lower the line, not merely find a block
    // still at reset.
    outw(EN, TMR_EN);
    outw(CNT, SCI_EN);
    outb(GPE + 3, 0x10);
    outb(PM + 0x49, 0x08);
    warp_to_tick(BIT_31 + 5);
    ASSERT_EQ(isa_level[XBOX_PM_SCI_IRQ], 1);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, board.lpc, v1, 1), 0);
    EXPECT_TRUE(xbox_lpc_bootrom_hidden(board.lpc));
    // BAR 0 comes out of the stream's configuration space, so the block answers at 0x8000 for the
    // reads that follow.
    EXPECT_EQ(cfg_readl(XBOX_DEVFN_LPC, PCI_BASE_ADDRESS_0), 0x8001u);
    EXPECT_EQ(inw(STS), 0u);
    EXPECT_EQ(inw(EN), 0u);
    EXPECT_EQ(inw(CNT), 0u);
    EXPECT_EQ(inl(GPE), 0u);
    EXPECT_EQ(inb(PM + 0x49), 0u);
    EXPECT_EQ(isa_level[XBOX_PM_SCI_IRQ], 0);
}

} // namespace
