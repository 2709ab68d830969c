// The standard hot-plug controller of a "pci-bridge": its registers through
// the configuration-space window and the BAR, slot commands, plug and
// unplug sequences with their events and interrupt, and the saved state.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/hotplug.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/shpc.h"
#include "migration/vmstate-test-util.h"
#include "msi-fixture.h"
#include "take-error.h"

namespace {

// Working registers the tests look at.
constexpr unsigned CMD_CODE = 0x14;
constexpr unsigned CMD_STATUS = 0x16;
constexpr unsigned INT_LOCATOR = 0x18;
constexpr unsigned SERR_INT = 0x20;
constexpr unsigned slot_reg(int slot)
{
    return 0x24 + 4 * static_cast<unsigned>(slot);
}

constexpr uint32_t CMD_DETECTED = 0x10000;
constexpr uint16_t STATUS_INVALID_CMD = 0x4;
constexpr uint16_t STATUS_INVALID_MODE = 0x8;

// Slot status words: state, power indicator, MRL, presence.
constexpr uint16_t SLOT_EMPTY = 0x3 | (0x3 << 2) | 0x100 | (0x3 << 10);
constexpr uint16_t SLOT_PRESENT_ON = 0x2 | (0x1 << 2);

// Command code of a slot operation.
constexpr uint8_t slot_cmd(uint8_t state, uint8_t power, uint8_t attn = 0)
{
    return static_cast<uint8_t>(state | (power << 2) | (attn << 4));
}

// The machine takes messages, so the bridge has its MSI vector; it stays
// disabled unless a test enables it.
class ShpcTest : public MsiTest {
protected:
    void SetUp() override
    {
        MsiTest::SetUp();
        bridge_ = add_with("pci-bridge", PCI_DEVFN(5, 0), "chassis_nr", "1");
        ASSERT_NE(bridge_, nullptr) << last_error;
        // Only the bridge masters the bus (for its messages): functions
        // behind it get no bus-master view of the bridge, which would
        // keep the bridge alive until the deferred release of theirs.
        pci_init_bus_master(bridge_);
        ASSERT_TRUE(msi_present(bridge_));
        set_bus_numbers(bridge_, 0, 1, 1);
        sec_ = &PCI_BRIDGE(bridge_)->sec_bus;
        cap_ = static_cast<ShpcController *>(bridge_->shpc)->cap;
        tp_sink_calls.clear();
    }

    // The register block through the capability's select and data.
    uint32_t reg_read(unsigned offset)
    {
        cfg_write(bridge_, cap_ + 2, offset / 4, 1);
        uint32_t dword = cfg_read(bridge_, cap_ + 4, 4);
        return dword >> (8 * (offset % 4));
    }
    // A dword write; a narrower one keeps the other bytes (none of the
    // registers the tests write reacts to a rewrite of its old value,
    // except the command, which is written last in its dword).
    void reg_write(unsigned offset, uint32_t value, int len)
    {
        unsigned base = offset & ~3u;
        unsigned shift = 8 * (offset - base);
        uint32_t mask = len == 4 ? ~0u : ((1u << (8 * len)) - 1) << shift;
        uint32_t old = reg_read(base);
        // Write-1-to-clear bits outside the written bytes must not be hit.
        if (base == SERR_INT || (base >= 0x24 && len < 4)) {
            old &= base == SERR_INT ? 0x0000ffffu : 0xff00ffffu;
        }
        cfg_write(bridge_, cap_ + 2, base / 4, 1);
        cfg_write(bridge_, cap_ + 4, (old & ~mask) | ((value << shift) & mask), 4);
    }
    uint16_t slot_status(int slot) { return static_cast<uint16_t>(reg_read(slot_reg(slot))); }
    uint8_t slot_events(int slot) { return static_cast<uint8_t>(reg_read(slot_reg(slot) + 2)); }
    void command(uint8_t code, uint8_t target)
    {
        // Code at 0x14 and target at 0x15 in one write: one command.
        uint32_t status_word = reg_read(0x14) & 0xffff0000u;
        cfg_write(bridge_, cap_ + 2, 0x14 / 4, 1);
        cfg_write(bridge_, cap_ + 4, status_word | code | (uint32_t{target} << 8), 4);
    }
    // Interrupts and every slot's events unmasked.
    void unmask_all()
    {
        for (int slot = 0; slot < 31; ++slot) {
            reg_write(slot_reg(slot) + 3, 0, 1);
        }
        reg_write(SERR_INT, 0, 4);
    }
    void reset_bridge() { DEVICE_GET_CLASS(bridge_)->reset(DEVICE(bridge_)); }
    // A function on the secondary bus, hot-plugged when hotplugged says so.
    PCIDevice *plug(int devfn, bool hotplugged, std::string *error = nullptr)
    {
        PCIDevice *dev = pci_create(sec_, devfn, TYPE_TP_BARE);
        DEVICE(dev)->hotplugged = hotplugged;
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        std::string msg = take_error(err);
        if (error) {
            *error = msg;
        } else {
            EXPECT_EQ(msg, "");
        }
        return msg.empty() ? dev : nullptr;
    }
    // MSI on with the message at the window.
    void enable_msi(uint32_t data)
    {
        unsigned cap = bridge_->msi_cap;
        cfg_write(bridge_, PCI_COMMAND, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY, 2);
        cfg_write(bridge_, cap + 4, static_cast<uint32_t>(MSG_WINDOW), 4);
        cfg_write(bridge_, cap + 8, 0, 4);
        cfg_write(bridge_, cap + 12, data, 2);
        cfg_write(bridge_, cap + 2, 0x1, 2);
        ASSERT_TRUE(msi_enabled(bridge_));
    }
    int last_level() { return tp_sink_calls.empty() ? 0 : tp_sink_calls.back().second; }

    PCIDevice *bridge_ = nullptr;
    PCIBus *sec_ = nullptr;
    int cap_ = 0;
};

TEST_F(ShpcTest, AResetShowsThePresentDeviceAndEmptySlotsElsewhere)
{
    plug(PCI_DEVFN(3, 0), false);
    reset_bridge();
    // Device number 3 is slot index 2.
    EXPECT_EQ(slot_status(2), SLOT_PRESENT_ON);
    for (int slot : {0, 1, 3, 30}) {
        EXPECT_EQ(slot_status(slot), SLOT_EMPTY) << slot;
    }
    EXPECT_EQ(reg_read(slot_reg(2) + 3) & 0xff, 0x7fu);
    EXPECT_EQ(reg_read(SERR_INT), 0x0fu);
    EXPECT_EQ(reg_read(INT_LOCATOR), 0u);
}

TEST_F(ShpcTest, TheDataWindowShowsTheSelectedDword)
{
    // Slots 31, first device 1, physical slot 0xE001.
    EXPECT_EQ(reg_read(0x0c), 0xe001011fu);
    EXPECT_EQ(reg_read(0x04), 31u);
    EXPECT_EQ(reg_read(0x10), 0x01000000u); // programming interface 1 at 0x13
    // Past the block: zero.
    EXPECT_EQ(reg_read(0xa0), 0u);
    EXPECT_EQ(reg_read(0xfc), 0u);
}

TEST_F(ShpcTest, TheBlockIsReachableThroughBarZero)
{
    cfg_write(bridge_, PCI_BASE_ADDRESS_0, 0xe0000000, 4);
    cfg_write(bridge_, PCI_BASE_ADDRESS_0 + 4, 0, 4);
    cfg_write(bridge_, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(mem_read(0xe0000000), 0u); // base offset
    EXPECT_EQ(mem_read(0xe000000c), 0xe001011fu);
    // The rest of the 256-byte BAR reads as zero.
    EXPECT_EQ(mem_read(0xe00000a0), 0u);
}

struct CommandCase {
    const char *name;
    bool slot1_enabled;
    uint8_t code;
    uint8_t target;
    uint16_t status;
};

constexpr CommandCase command_cases[] = {
    {"EnableSlot", false, slot_cmd(2, 1), 1, 0},
    {"TargetZero", false, slot_cmd(2, 1), 0, STATUS_INVALID_CMD},
    {"PowerOnlyOnAnEnabledSlot", true, slot_cmd(1, 0), 1, STATUS_INVALID_CMD},
    {"BusMode33Conventional", false, 0x40, 0, 0},
    {"BusMode66", false, 0x41, 0, STATUS_INVALID_MODE},
    {"PowerOnlyAllWithOneEnabled", true, 0x48, 0, STATUS_INVALID_CMD},
    {"EnableAllWithOneEnabled", true, 0x49, 0, STATUS_INVALID_CMD},
    {"EnableAllWithNoneEnabled", false, 0x49, 0, 0},
    {"UnknownCode", false, 0x4a, 0, STATUS_INVALID_CMD},
    {"TopCode", false, 0xff, 0, STATUS_INVALID_CMD},
};

class ShpcCommandTest : public ShpcTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ShpcCommandTest, SetsTheStatusAndCommandDetected)
{
    const CommandCase &c = GetParam();
    if (c.slot1_enabled) {
        command(slot_cmd(2, 1), 1);
        ASSERT_EQ(reg_read(CMD_STATUS) & 0xffff, 0u);
        reg_write(SERR_INT + 2, 0x1, 1); // clear command detected
        ASSERT_EQ(reg_read(SERR_INT) & CMD_DETECTED, 0u);
    }
    std::vector<uint16_t> before;
    for (int slot = 0; slot < 31; ++slot) {
        before.push_back(slot_status(slot));
    }
    command(c.code, c.target);
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, c.status);
    EXPECT_EQ(reg_read(SERR_INT) & CMD_DETECTED, CMD_DETECTED);
    if (c.status & STATUS_INVALID_CMD) {
        for (int slot = 0; slot < 31; ++slot) {
            EXPECT_EQ(slot_status(slot), before[static_cast<size_t>(slot)]) << slot;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, ShpcCommandTest, ::testing::ValuesIn(command_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShpcTest, EnableAllPowersOnlySlotsWithTheMrlClosed)
{
    // Hot-plugged: MRL closed, the slot still disabled.
    plug(PCI_DEVFN(2, 0), true);
    ASSERT_EQ(slot_status(1) & 0x3, 0x3);
    command(0x49, 0);
    EXPECT_EQ(reg_read(CMD_STATUS) & 0xffff, 0u);
    // MRL closed: enabled, power indicator on.
    EXPECT_EQ(slot_status(1) & 0xf, SLOT_PRESENT_ON);
    // MRL open: state "none" is no change, power indicator off.
    EXPECT_EQ(slot_status(0), SLOT_EMPTY);
}

TEST_F(ShpcTest, AHotPlugLatchesEventsAndRaisesOneInterrupt)
{
    unmask_all();
    tp_sink_calls.clear();
    PCIDevice *dev = plug(PCI_DEVFN(4, 0), true);
    ASSERT_NE(dev, nullptr);
    // Slot index 3: MRL closed, presence 7.5 W, still disabled.
    EXPECT_EQ(slot_status(3) & 0xd03, 0x3);
    EXPECT_EQ(slot_events(3), 0x0d);
    EXPECT_EQ(reg_read(INT_LOCATOR), 1u << 4);
    EXPECT_EQ(last_level(), 1);

    // The guest acknowledges: the level drops.
    reg_write(slot_reg(3) + 2, 0x0d, 1);
    EXPECT_EQ(slot_events(3), 0);
    EXPECT_EQ(reg_read(INT_LOCATOR), 0u);
    EXPECT_EQ(last_level(), 0);
}

TEST_F(ShpcTest, WithInterruptsDisabledTheLevelStaysLow)
{
    for (int slot = 0; slot < 31; ++slot) {
        reg_write(slot_reg(slot) + 3, 0, 1);
    }
    plug(PCI_DEVFN(4, 0), true);
    EXPECT_EQ(reg_read(INT_LOCATOR), 1u << 4);
    EXPECT_EQ(last_level(), 0);
    // Masked events show nowhere.
    reg_write(slot_reg(3) + 3, 0x7f, 1);
    EXPECT_EQ(reg_read(INT_LOCATOR), 0u);
}

TEST_F(ShpcTest, TheCommandInterruptFollowsItsDisableBit)
{
    reg_write(SERR_INT, 0x4 /* command interrupt disabled */, 4);
    command(0x40, 0);
    EXPECT_EQ(reg_read(INT_LOCATOR), 0u);
    reg_write(SERR_INT, 0, 2);
    EXPECT_EQ(reg_read(INT_LOCATOR), 1u);
    EXPECT_EQ(last_level(), 1);
}

TEST_F(ShpcTest, ARemovalCompletesWhenTheGuestPowersTheSlotDown)
{
    ASSERT_NE(add(TYPE_TP_BARE, PCI_DEVFN(6, 0), sec_, true), nullptr) << last_error;
    PCIDevice *second = add(TYPE_TP_BARE, PCI_DEVFN(6, 1), sec_, true);
    ASSERT_NE(second, nullptr);
    reset_bridge();
    unmask_all();
    constexpr int slot = 5;
    ASSERT_EQ(slot_status(slot), SLOT_PRESENT_ON);

    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(bridge_), DEVICE(sec_->devices[PCI_DEVFN(6, 0)]),
                                   &err);
    EXPECT_EQ(take_error(err), "");
    // Only the attention button: the functions stay until the guest acts.
    EXPECT_EQ(slot_events(slot), 0x04);
    EXPECT_NE(sec_->devices[PCI_DEVFN(6, 0)], nullptr);
    EXPECT_EQ(last_level(), 1);
    reg_write(slot_reg(slot) + 2, 0x04, 1);

    // Disabling with the power indicator still on removes nothing.
    command(slot_cmd(3, 0), 6);
    EXPECT_NE(sec_->devices[PCI_DEVFN(6, 0)], nullptr);
    command(slot_cmd(2, 0), 6);
    // Power indicator off and disable: every function of the slot goes.
    command(slot_cmd(3, 3), 6);
    EXPECT_EQ(sec_->devices[PCI_DEVFN(6, 0)], nullptr);
    EXPECT_EQ(sec_->devices[PCI_DEVFN(6, 1)], nullptr);
    EXPECT_EQ(slot_status(slot), SLOT_EMPTY);
    EXPECT_EQ(slot_events(slot), 0x0d);
}

TEST_F(ShpcTest, AnUnplugRequestOnAPoweredDownSlotRemovesAtOnce)
{
    PCIDevice *dev = plug(PCI_DEVFN(7, 0), true);
    ASSERT_NE(dev, nullptr);
    reg_write(slot_reg(6) + 2, 0x1f, 1);
    // The slot is still disabled with its power indicator off.
    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(bridge_), DEVICE(dev), &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(sec_->devices[PCI_DEVFN(7, 0)], nullptr);
    EXPECT_EQ(slot_status(6), SLOT_EMPTY);
    EXPECT_EQ(slot_events(6), 0x0d);
}

TEST_F(ShpcTest, APlugDuringARemovalCancelsIt)
{
    PCIDevice *dev = plug(PCI_DEVFN(8, 0), true);
    ASSERT_NE(dev, nullptr);
    command(slot_cmd(2, 1), 8);
    reg_write(slot_reg(7) + 2, 0x1f, 1);
    Error *err = nullptr;
    hotplug_handler_unplug_request(HOTPLUG_HANDLER(bridge_), DEVICE(dev), &err);
    EXPECT_EQ(take_error(err), "");
    reg_write(slot_reg(7) + 2, 0x1f, 1);
    // The same function plugged again while the MRL is closed.
    hotplug_handler_plug(HOTPLUG_HANDLER(bridge_), DEVICE(dev), &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(slot_events(7), 0x04);
    EXPECT_EQ(slot_status(7) & 0xf, SLOT_PRESENT_ON);
}

TEST_F(ShpcTest, DeviceNumberZeroHasNoSlot)
{
    std::string error;
    EXPECT_EQ(plug(PCI_DEVFN(0, 0), true, &error), nullptr);
    EXPECT_EQ(error, "Unsupported PCI slot 0 for standard hotplug controller. Valid slots are "
                     "between 1 and 31.");
    EXPECT_EQ(sec_->devices[0], nullptr);
}

TEST_F(ShpcTest, WritesHonourTheMasks)
{
    // Read-only: slots available; writable: the command target's low 5 bits.
    reg_write(0x04, 0x12345678, 4);
    EXPECT_EQ(reg_read(0x04), 31u);
    reg_write(SERR_INT, 0xffffffff, 4);
    EXPECT_EQ(reg_read(SERR_INT), 0x0fu);
    // A write past the block changes nothing and does not crash.
    cfg_write(bridge_, cap_ + 2, 0xff, 1);
    cfg_write(bridge_, cap_ + 4, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(bridge_, cap_ + 4, 4), 0u);
}

TEST_F(ShpcTest, ALoadedPendingInterruptIsSignalledAgain)
{
    unmask_all();
    plug(PCI_DEVFN(4, 0), true);
    ASSERT_EQ(last_level(), 1);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(bridge_)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, bridge_, &bytes), 0);

    reg_write(slot_reg(3) + 2, 0x0d, 1);
    ASSERT_EQ(last_level(), 0);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, bridge_, bytes), 0);
    EXPECT_EQ(slot_events(3), 0x0d);
    EXPECT_EQ(reg_read(INT_LOCATOR), 1u << 4);
    EXPECT_EQ((bridge_->irq_state & 1), 1);

    // A short stream fails the load.
    bytes.resize(bytes.size() - 10);
    EXPECT_NE(vmstate_load_from_bytes(vmsd, bridge_, bytes), 0);
}

TEST_F(ShpcTest, WithMsiEveryChangeOfTheLevelSendsVectorZero)
{
    enable_msi(0x4321);
    unmask_all();
    ASSERT_TRUE(writes.empty());
    plug(PCI_DEVFN(4, 0), true);
    const MsgWrite msg{MSG_WINDOW, 0x4321};
    EXPECT_EQ(writes, std::vector<MsgWrite>{msg});
    // A second event while the level is already up sends nothing.
    command(slot_cmd(2, 1), 4);
    EXPECT_EQ(writes.size(), 1u);
    // Down: one more message; INTx is never raised.
    reg_write(slot_reg(3) + 2, 0x0d, 1);
    reg_write(SERR_INT + 2, 0x1, 1);
    EXPECT_EQ(reg_read(INT_LOCATOR), 0u);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{msg, msg}));
    EXPECT_EQ((bridge_->irq_state & 1), 0);
}

TEST_F(ShpcTest, WithMsiALoadedPendingInterruptSendsItAgain)
{
    enable_msi(0x21);
    unmask_all();
    plug(PCI_DEVFN(4, 0), true);
    ASSERT_EQ(writes.size(), 1u);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(bridge_)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, bridge_, &bytes), 0);
    writes.clear();
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, bridge_, bytes), 0);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x21}}));
}

} // namespace
