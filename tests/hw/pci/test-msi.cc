// The MSI capability through the function's configuration handlers: its
// layouts and masks, the guest's enabling, message composition, masking
// with pending bits, and vector numbers the guest did not enable.
#include "util/osdep.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "msi-fixture.h"

namespace {

using Msi = MsiTest;

// One row per shape of the capability. control is the message control word expected straight after
// msi_init, size the capability's full length in bytes, data_off the offset of the data register,
// which 64-bit addressing moves from 8 to 12, and mask_wmask the mask bits the guest may write.
struct LayoutCase {
    unsigned vectors;
    bool is64;
    bool masking;
    uint16_t control;
    uint8_t size;
    uint8_t data_off;
    uint32_t mask_wmask;
};

TEST_F(Msi, LayoutTable)
{
    // The third row, traced: 8 vectors give log2 = 3, stored from bit 1 as 0x6, and masking adds
    // 0x100, so control is 0x0106. With a 32-bit address, data is at 8, the mask at 12 and the
    // pending bits at 16, which makes 20 bytes. Eight vectors leave eight writable mask bits,
    // 0xff. A 64-bit address would add 0x80 and 4 bytes.
    const LayoutCase cases[] = {
        {1, false, false, 0x0000, 10, 8, 0},
        {2, true, false, 0x0082, 14, 12, 0},
        {8, false, true, 0x0106, 20, 8, 0x000000ff},
        {4, true, true, 0x0184, 24, 12, 0x0000000f},
        {32, true, true, 0x018a, 24, 12, 0xffffffff},
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.vectors << " vectors, 64-bit " << c.is64
                                        << ", masking " << c.masking);
        PCIDevice *d = add_master();
        ASSERT_NE(d, nullptr) << last_error;
        Error *err = nullptr;
        ASSERT_EQ(msi_init(d, 0, c.vectors, c.is64, c.masking, &err), 0);
        uint8_t cap = d->msi_cap;
        ASSERT_NE(cap, 0);
        EXPECT_TRUE(msi_present(d));
        EXPECT_FALSE(msi_enabled(d));
        EXPECT_EQ(cfg_read(d, cap, 1), PCI_CAP_ID_MSI);
        EXPECT_EQ(cfg_read(d, cap + PCI_MSI_FLAGS, 2), c.control);
        // The last byte must be claimed in the allocation map, or another capability could be
        // placed over the end of this one.
        EXPECT_NE(d->used[cap + c.size - 1], 0);
        // Writable are the enable bit (0x01) and the three-bit count of enabled vectors (0x70).
        // The number the function offers and its 64-bit and masking flags stay read-only.
        EXPECT_EQ(pci_get_word(d->wmask + cap + PCI_MSI_FLAGS), 0x0071);
        // The two lowest address bits cannot be set, so a message address is dword aligned.
        EXPECT_EQ(pci_get_long(d->wmask + cap + PCI_MSI_ADDRESS_LO), 0xfffffffcu);
        EXPECT_EQ(pci_get_word(d->wmask + cap + c.data_off), 0xffff);
        if (c.masking) {
            EXPECT_EQ(pci_get_long(d->wmask + cap + c.data_off + 4), c.mask_wmask);
            // The pending bits are the function's, never the guest's.
            EXPECT_EQ(pci_get_long(d->wmask + cap + c.data_off + 8), 0u);
        }
        // Besides the present flag, the bytes in the allocation map must be given back.
        msi_uninit(d);
        EXPECT_FALSE(msi_present(d));
        EXPECT_EQ(d->used[cap], 0);
    }
}

TEST_F(Msi, InitWithoutInterruptControllerSupportFails)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    msi_supported = false;
    Error *err = nullptr;
    EXPECT_EQ(msi_init(d, 0, 1, false, false, &err), -ENOTSUP);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "MSI is not supported by interrupt controller");
    error_free(err);
    EXPECT_FALSE(msi_present(d));
}

// The read-only part is 0x0184: 4 vectors (0x4), 64-bit (0x80), masking (0x100). Writing 0x0050
// puts 5 in the count field and reads back as 0x01d4. With the enable bit the field is cut from 5
// to 2, since 1 << 2 is 4, which gives 0x0184 + 0x20 + 0x1 = 0x01a5.
TEST_F(Msi, MultipleMessageEnableIsClampedOnlyWhenEnabled)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 4, true, true, nullptr), 0);
    uint8_t flags = d->msi_cap + PCI_MSI_FLAGS;
    // 32 vectors asked without the enable bit: kept as written.
    cfg_write(d, flags, 0x0050, 2);
    EXPECT_EQ(cfg_read(d, flags, 2), 0x01d4u);
    // With it: cut to the four the function has.
    cfg_write(d, flags, 0x0051, 2);
    EXPECT_EQ(cfg_read(d, flags, 2), 0x01a5u);
    EXPECT_EQ(msi_nr_vectors_allocated(d), 4u);
    EXPECT_TRUE(msi_enabled(d));
}

class MsiMsg : public MsiTest {
protected:
    // Programs the capability as a guest driver would: address and data first, the flags last, so
    // that the message is complete by the time it is enabled. 1 << log2_enabled vectors are asked
    // for; a value above what the function offers would be clamped.
    void enable(PCIDevice *d, uint16_t data, unsigned log2_enabled)
    {
        uint8_t cap = d->msi_cap;
        // The data register's place depends on the address width, so the width is taken from the
        // function's own flags.
        bool is64 = pci_get_word(d->config + cap + PCI_MSI_FLAGS) & PCI_MSI_FLAGS_64BIT;
        cfg_write(d, cap + PCI_MSI_ADDRESS_LO, static_cast<uint32_t>(MSG_WINDOW), 4);
        cfg_write(d, cap + (is64 ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32), data, 2);
        cfg_write(d, cap + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE | (log2_enabled << 4), 2);
    }
    // Valid only for a function set up with both 64-bit addressing and masking; in the 32-bit
    // layout the mask sits 4 bytes lower.
    uint32_t mask_off(PCIDevice *d)
    {
        return d->msi_cap + PCI_MSI_MASK_64;
    }
};

TEST_F(MsiMsg, VectorNumberReplacesTheLowDataBits)
{
    // With 1 << n vectors enabled, the low n data bits carry the vector number. Four enabled and
    // vector 3 turn 0x4020 into 0x4023. With a single vector no bit is replaced, so the odd value
    // 0x4021 must pass through unchanged.
    struct Case {
        unsigned log2_enabled;
        unsigned vector;
        uint32_t data;
    } cases[] = {
        {2, 3, 0x4023},
        {2, 0, 0x4020},
        {0, 0, 0x4021},
        {1, 1, 0x4021},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (1u << c.log2_enabled) << " enabled, vector " << c.vector);
        PCIDevice *d = add_master();
        ASSERT_NE(d, nullptr) << last_error;
        ASSERT_EQ(msi_init(d, 0, 4, true, false, nullptr), 0);
        enable(d, c.log2_enabled == 0 ? 0x4021 : 0x4020, c.log2_enabled);
        // Drops anything recorded during set-up, so the comparison sees this notification's
        // message alone.
        writes.clear();
        msi_notify(d, c.vector);
        EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, c.data}}));
    }
}

// In the 32-bit layout the dword after the low address holds the data. Were it read as a high
// address word, 0x31 would turn up in the upper half of m.address.
TEST_F(MsiMsg, ThirtyTwoBitAddressIgnoresTheHighWord)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 1, false, false, nullptr), 0);
    enable(d, 0x0031, 0);
    MSIMessage m = msi_get_message(d, 0);
    EXPECT_EQ(m.address, MSG_WINDOW);
    EXPECT_EQ(m.data, 0x31u);
    // The same message through the core's query.
    EXPECT_EQ(pci_get_msi_message(d, 0).data, 0x31u);
}

TEST_F(MsiMsg, MaskedVectorIsPendingAndSentOnceOnUnmask)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 4, true, true, nullptr), 0);
    enable(d, 0x4020, 2);
    // Bit 1 masks vector 1, so the notification below must set the same bit in the pending
    // register.
    cfg_write(d, mask_off(d), 0x2, 4);
    writes.clear();
    msi_notify(d, 1);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0x2u);
    // The guest cannot clear the pending bit itself.
    cfg_write(d, d->msi_cap + PCI_MSI_PENDING_64, 0, 4);
    EXPECT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0x2u);

    // The write to the mask register itself triggers delivery, with vector 1 in the low data bits:
    // 0x4021.
    cfg_write(d, mask_off(d), 0, 4);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x4021}}));
    EXPECT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0u);
    // Unmasking once more with nothing pending must not repeat the message.
    cfg_write(d, mask_off(d), 0, 4);
    EXPECT_EQ(writes.size(), 1u);
}

// The pairs are pin and level. INTA# is asserted first, and the write that enables MSI must bring
// it down; otherwise the line would stay high for a function that now signals by messages.
TEST_F(MsiMsg, EnablingLowersIntx)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 1, false, false, nullptr), 0);
    pci_set_irq(d, 1);
    ASSERT_EQ(tp_sink_calls.back(), std::make_pair(0, 1));
    enable(d, 0, 0);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 0));
    EXPECT_EQ(d->irq_state, 0);
}

TEST_F(MsiMsg, VectorAtOrAboveTheEnabledCountSendsNothing)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 4, true, true, nullptr), 0);
    // The guest took 2 of the 4 vectors.
    enable(d, 0x4020, 1);
    writes.clear();
    // Vectors 2 and 3 exist but were not enabled, and 31 is beyond what the function has; each
    // must be refused without a message.
    std::string log = guest_errors([&] {
        msi_notify(d, 2);
        msi_notify(d, 3);
        msi_notify(d, 31);
    });
    EXPECT_NE(log.find("MSI vector 3 but only 2 enabled"), std::string::npos) << log;
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0u);
    // Asking for such a message gives vector 0's instead of stopping.
    EXPECT_EQ(msi_get_message(d, 3).data, 0x4020u);
    // Masked, it still leaves no pending bit behind.
    cfg_write(d, mask_off(d), 0xf, 4);
    // Checks the order of the tests inside msi_notify: if the mask were looked at before the
    // enabled count, bit 3 would become pending for a vector the guest did not take.
    msi_notify(d, 3);
    EXPECT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0u);
}

TEST_F(MsiMsg, WithoutBusMasteringNothingArrivesAndNothingIsPending)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 4, true, true, nullptr), 0);
    enable(d, 0x4020, 2);
    // Rewrites the command register without the bus master bit. Vector 1 is unmasked, so its
    // message is lost rather than held back as pending.
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    writes.clear();
    msi_notify(d, 1);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0u);
}

TEST_F(MsiMsg, PendingBitsOfVectorsNoLongerEnabledAreDropped)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 4, true, true, nullptr), 0);
    enable(d, 0x4020, 2);
    cfg_write(d, mask_off(d), 0xf, 4);
    msi_notify(d, 3);
    msi_notify(d, 0);
    // Vectors 3 and 0 were signalled while masked: 0x8 + 0x1 = 0x9.
    ASSERT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0x9u);
    // Down to one vector: only vector 0's bit stays.
    cfg_write(d, d->msi_cap + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE, 2);
    // A count field of 0 means one vector, so bit 3 goes and bit 0, still masked, remains.
    EXPECT_EQ(cfg_read(d, d->msi_cap + PCI_MSI_PENDING_64, 4), 0x1u);
}

// Before the reset, the high address, the mask and a pending bit are all made nonzero, so that
// each zero read afterwards shows a real change. What survives is the read-only part of the flags,
// 0x0184: four vectors, 64-bit, masking.
TEST_F(MsiMsg, ResetClearsWhatTheGuestProgrammed)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msi_init(d, 0, 4, true, true, nullptr), 0);
    enable(d, 0x4020, 2);
    cfg_write(d, d->msi_cap + PCI_MSI_ADDRESS_HI, 0x12, 4);
    cfg_write(d, mask_off(d), 0x1, 4);
    msi_notify(d, 0);
    pci_device_reset(d);
    uint8_t cap = d->msi_cap;
    EXPECT_EQ(cfg_read(d, cap + PCI_MSI_FLAGS, 2), 0x0184u);
    EXPECT_EQ(cfg_read(d, cap + PCI_MSI_ADDRESS_LO, 4), 0u);
    EXPECT_EQ(cfg_read(d, cap + PCI_MSI_ADDRESS_HI, 4), 0u);
    EXPECT_EQ(cfg_read(d, cap + PCI_MSI_DATA_64, 2), 0u);
    EXPECT_EQ(cfg_read(d, cap + PCI_MSI_MASK_64, 4), 0u);
    EXPECT_EQ(cfg_read(d, cap + PCI_MSI_PENDING_64, 4), 0u);
    EXPECT_FALSE(msi_enabled(d));
}

} // namespace
