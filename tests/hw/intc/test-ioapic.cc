// The I/O APIC through its register window, delivering into the two local
// APICs of the fixture: reset values, redirection with edge and level
// entries, remote IRR and its EOI from a local APIC, input 0 on pin 2,
// the read-only bits, access sizes, the EOI register by version, realize
// failures and the monitor dump.
#include "util/osdep.h"

#include "capture-monitor.h"

#include <string>
#include <vector>

#include "apic-fixture.h"
#include "hw/i386/ioapic_internal.h"
#include "hw/irq.h"
#include "hw/sysbus.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "monitor/monitor.h"
#include "take-error.h"

namespace {

constexpr hwaddr IOAPIC_BASE = IO_APIC_DEFAULT_ADDRESS;

class IoapicTest : public ApicFixture {
protected:
    static void SetUpTestSuite()
    {
        ApicFixture::SetUpTestSuite();
        if (ioapic_) {
            return;
        }
        zyva_mutex_lock_iothread();
        // An unsupported version first: the one I/O APIC of the process
        // comes after.
        Device *bad = zdev_create(nullptr, TYPE_IOAPIC);
        object_property_set_uint(OBJECT(bad), 0x12, "version", &error_abort);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(bad), true, "realized", &err);
        bad_version_error_ = take_error(err);

        ioapic_ = zdev_create(nullptr, TYPE_IOAPIC);
        zdev_realize_or_exit(ioapic_);
        sysbus_mmio_map(SYS_BUS_DEVICE(ioapic_), 0, IOAPIC_BASE);

        Device *second = zdev_create(nullptr, TYPE_IOAPIC);
        object_property_set_bool(OBJECT(second), true, "realized", &err);
        second_error_ = take_error(err);
        zyva_mutex_unlock_iothread();
    }

    void SetUp() override
    {
        ApicFixture::SetUp();
        device_reset(ioapic_);
    }

    static IOAPICCommonState *state() { return IOAPIC_COMMON(ioapic_); }

    static uint32_t reg(uint8_t sel)
    {
        stl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_IOREGSEL, sel);
        return ldl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_IOWIN);
    }
    static void set_reg(uint8_t sel, uint32_t value)
    {
        stl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_IOREGSEL, sel);
        stl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_IOWIN, value);
    }
    // Redirection entry of the pin: high half (destination) first.
    static void route(int pin, uint32_t low, uint8_t dest)
    {
        set_reg(uint8_t(0x10 + 2 * pin + 1), uint32_t(dest) << 24);
        set_reg(uint8_t(0x10 + 2 * pin), low);
    }
    static void input(int n, int level) { irq_set_level(zdev_get_gpio_in(ioapic_, n), level); }
    static void clear_irr(int i) { memset(apic(i)->irr, 0, sizeof(apic(i)->irr)); }

    static inline Device *ioapic_;
    static inline std::string bad_version_error_;
    static inline std::string second_error_;
};

TEST_F(IoapicTest, RealizeFailures)
{
    EXPECT_EQ(bad_version_error_, "IOAPIC only supports version 0x11 or 0x20 (default: 0x20).");
    EXPECT_EQ(second_error_, "Only 1 ioapics allowed");
}

TEST_F(IoapicTest, RegistersAfterReset)
{
    EXPECT_EQ(reg(IOAPIC_REG_VER), 0x00170020u);
    EXPECT_EQ(reg(IOAPIC_REG_ID), 0u);
    for (int pin = 0; pin < IOAPIC_NUM_PINS; pin++) {
        EXPECT_EQ(reg(uint8_t(0x10 + 2 * pin)), 0x00010000u) << pin;
        EXPECT_EQ(reg(uint8_t(0x11 + 2 * pin)), 0u) << pin;
    }
    // Selectors beyond the table read 0.
    EXPECT_EQ(reg(0x40), 0u);
    EXPECT_EQ(reg(0x03), 0u);
}

TEST_F(IoapicTest, IdTakesFourBitsAndArbitrationFollowsIt)
{
    set_reg(IOAPIC_REG_ID, 0xab000000);
    EXPECT_EQ(reg(IOAPIC_REG_ID), 0x0b000000u);
    EXPECT_EQ(reg(IOAPIC_REG_ARB), 0x0b000000u);
    set_reg(IOAPIC_REG_VER, 0);
    EXPECT_EQ(reg(IOAPIC_REG_VER), 0x00170020u);
}

TEST_F(IoapicTest, RegistersRepeatEvery256BytesAndNeedFullWords)
{
    stl_le_phys(&address_space_memory, IOAPIC_BASE + 0x300, IOAPIC_REG_VER);
    EXPECT_EQ(ldl_le_phys(&address_space_memory, IOAPIC_BASE + 0x310), 0x00170020u);
    EXPECT_EQ(ldub_phys(&address_space_memory, IOAPIC_BASE), IOAPIC_REG_VER);
    // A 16-bit read of the window is 0; a 16-bit write does nothing.
    EXPECT_EQ(lduw_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_IOWIN), 0u);
    set_reg(0x10, 0x10000);
    stw_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_IOWIN, 0x30);
    EXPECT_EQ(reg(0x10), 0x10000u);
}

TEST_F(IoapicTest, EdgeEntryDeliversToItsDestination)
{
    route(5, 0x35, 1);
    input(5, 1);
    EXPECT_TRUE(irr_has(1, 0x35));
    EXPECT_FALSE(tmr_has(1, 0x35));
    EXPECT_FALSE(irr_has(0, 0x35));
    EXPECT_EQ(state()->irr, 0u);
    // Falling edge: nothing.
    clear_irr(1);
    input(5, 0);
    EXPECT_FALSE(irr_has(1, 0x35));
    // Logical destination mode (bit 11) to the APIC with LDR bit 1.
    write(0, APIC_LDR, 0x02u << 24);
    route(6, 0x800 | 0x36, 0x02);
    input(6, 1);
    EXPECT_TRUE(irr_has(0, 0x36));
    EXPECT_FALSE(irr_has(1, 0x36));
}

TEST_F(IoapicTest, InputZeroArrivesOnPinTwo)
{
    route(2, 0x30, 0);
    route(0, 0x31, 0);
    input(0, 1);
    EXPECT_TRUE(irr_has(0, 0x30));
    EXPECT_FALSE(irr_has(0, 0x31));
}

TEST_F(IoapicTest, EdgeRequestOnAMaskedEntryIsLost)
{
    route(7, 0x10000 | 0x37, 0);
    input(7, 1);
    EXPECT_EQ(state()->irr, 0u);
    route(7, 0x37, 0);
    EXPECT_FALSE(irr_has(0, 0x37));
}

TEST_F(IoapicTest, LevelEntryWaitsForTheEoiOfItsVector)
{
    route(9, 0x8000 | 0x59, 0);
    input(9, 1);
    EXPECT_TRUE(irr_has(0, 0x59));
    EXPECT_TRUE(tmr_has(0, 0x59));
    EXPECT_EQ(reg(0x10 + 18) & 0x4000, 0x4000u); // remote IRR
    // Asserted again before the EOI: no second message.
    clear_irr(0);
    input(9, 0);
    input(9, 1);
    EXPECT_FALSE(irr_has(0, 0x59));

    // The local APIC's EOI of the level vector reaches the I/O APIC, and
    // the input still asserted sends again at once.
    apic_deliver_irq(0, 0, APIC_DM_FIXED, 0x59, APIC_TRIGGER_LEVEL);
    ASSERT_EQ(acknowledge(0), 0x59);
    clear_irr(0);
    write(0, APIC_EOI_REG, 0);
    EXPECT_TRUE(irr_has(0, 0x59));
    EXPECT_EQ(reg(0x10 + 18) & 0x4000, 0x4000u);

    // Lowered, then the EOI: remote IRR clears and nothing is sent.
    input(9, 0);
    ASSERT_EQ(acknowledge(0), 0x59);
    clear_irr(0);
    write(0, APIC_EOI_REG, 0);
    EXPECT_FALSE(irr_has(0, 0x59));
    EXPECT_EQ(reg(0x10 + 18) & 0x4000, 0u);
}

TEST_F(IoapicTest, SuppressedEoiBroadcastLeavesRemoteIrr)
{
    route(10, 0x8000 | 0x5a, 0);
    input(10, 1);
    ASSERT_EQ(acknowledge(0), 0x5a);
    input(10, 0);
    // SVR bit 12: the local APIC keeps its EOIs to itself.  The register
    // keeps bits 8:0 only, so the bit comes with a loaded state.
    write(0, APIC_SVR, 0x11ff);
    EXPECT_EQ(read(0, APIC_SVR), 0x1ffu);
    apic(0)->spurious_vec |= APIC_SV_DIRECTED_IO;
    write(0, APIC_EOI_REG, 0);
    EXPECT_FALSE(isr_has(0, 0x5a));
    EXPECT_EQ(reg(0x10 + 20) & 0x4000, 0x4000u);
    // The I/O APIC's own EOI register (version 0x20) clears it.
    stl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_EOI, 0x5a);
    EXPECT_EQ(reg(0x10 + 20) & 0x4000, 0u);
}

TEST_F(IoapicTest, EoiRegisterOnlyFromVersion0x20)
{
    route(11, 0x8000 | 0x5b, 0);
    input(11, 1);
    ASSERT_EQ(reg(0x10 + 22) & 0x4000, 0x4000u);
    state()->version = 0x11;
    stl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_EOI, 0x5b);
    EXPECT_EQ(reg(0x10 + 22) & 0x4000, 0x4000u);
    state()->version = 0x20;
    // A write of another vector leaves it too.
    stl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_EOI, 0x5c);
    EXPECT_EQ(reg(0x10 + 22) & 0x4000, 0x4000u);
}

TEST_F(IoapicTest, ReadOnlyBitsSurviveAWrite)
{
    route(12, 0x8000 | 0x5c, 0);
    input(12, 1);
    ASSERT_EQ(reg(0x10 + 24) & 0x5000, 0x4000u);
    // All ones into the low half: delivery status and remote IRR as they
    // were (masked now, so nothing more is sent).
    clear_irr(0);
    set_reg(0x10 + 24, 0xffffffff);
    EXPECT_EQ(reg(0x10 + 24), 0xffffefffu);
    // An edge entry drops a remote IRR it held.
    set_reg(0x10 + 24, 0x5c);
    EXPECT_EQ(reg(0x10 + 24) & 0x4000, 0u);
}

TEST_F(IoapicTest, SavedStateRoundTripAndTheFirstVersion)
{
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(ioapic_)->vmsd;
    route(4, 0x10000 | 0x8000 | 0x44, 1);
    input(4, 1);
    set_reg(IOAPIC_REG_ID, 0x03000000);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, state(), &bytes), 0);
    device_reset(ioapic_);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, state(), bytes), 0);
    EXPECT_EQ(state()->id, 3);
    EXPECT_EQ(state()->irr, 1u << 4);
    EXPECT_EQ(state()->ioredtbl[4], (1ull << 56) | 0x18044);

    // Version 1: id, selector and the table, no IRR.
    std::vector<uint8_t> v1 = {5, 0x12};
    for (int pin = 0; pin < IOAPIC_NUM_PINS; pin++) {
        const uint64_t entry = pin == 1 ? 0x21 : 0x10000;
        for (int shift = 56; shift >= 0; shift -= 8) {
            v1.push_back(uint8_t(entry >> shift));
        }
    }
    device_reset(ioapic_);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, state(), v1, 1), 0);
    EXPECT_EQ(state()->id, 5);
    EXPECT_EQ(state()->ioregsel, 0x12);
    EXPECT_EQ(state()->irr, 0u);
    EXPECT_EQ(reg(0x12), 0x21u);
}

TEST_F(IoapicTest, MonitorDump)
{
    route(3, 0x8000 | 0x2000 | 0x43, 1);
    input(3, 1);
    stl_le_phys(&address_space_memory, IOAPIC_BASE + IOAPIC_IOREGSEL, 0x17);
    CaptureMonitor mon;
    ioapic_print_info(state(), mon.get());
    const std::string &text = mon.lines();
    EXPECT_NE(text.find("ioapic ver=0x20 id=0x00 sel=0x17 (redir[3])\n"), std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "pin 3  0x010000000000e043 dest=1 vec=67  active-lo level        fixed  physical\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Remote IRR 3  \n"), std::string::npos) << text;
    EXPECT_NE(text.find("IRR        3  \n"), std::string::npos) << text;
}

} // namespace
