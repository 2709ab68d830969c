// MSI-X through the configuration handlers and the table and pending-bit
// regions as the guest sees them in the function's BAR: vector counts,
// exclusive-BAR layouts, per-vector and function masking, use counts,
// the poll range and the vector notifiers.
#include "util/osdep.h"

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exec/memory.h"
#include "hw/pci/msix.h"
#include "log-capture.h"
#include "migration/zyva-file-buffer.h"
#include "migration/vmstate-test-util.h"
#include "migration/zyva-file.h"
#include "msi-fixture.h"

namespace {

// add_msix programs a single dword of this BAR, so BAR_ADDR has to fit in 32 bits.
constexpr uint8_t MSIX_BAR = 4;
constexpr uint64_t BAR_ADDR = 0xe0000000;

// Gives each test functions whose MSI-X table and pending bits are reached through guest memory.
// with_msix must list exactly the functions whose exclusive BAR is still set up: a test that tears
// one down itself also has to take it off the list.
class Msix : public MsiTest {
protected:
    // MSI-X is taken down before the base class's clean-up, while the functions in the list still
    // exist.
    void TearDown() override
    {
        for (PCIDevice *d : with_msix) {
            msix_uninit_exclusive_bar(d);
        }
        with_msix.clear();
        MsiTest::TearDown();
    }

    // A bus-mastering "tp-dev" with n vectors in BAR 4 at BAR_ADDR.
    PCIDevice *add_msix(unsigned n)
    {
        PCIDevice *d = add_master();
        if (!d) {
            return nullptr;
        }
        // On failure the message moves to last_error, which the tests print, and the caller gets
        // null.
        Error *err = nullptr;
        if (msix_init_exclusive_bar(d, static_cast<unsigned short>(n), MSIX_BAR, &err) != 0) {
            last_error = error_get_message(err);
            error_free(err);
            return nullptr;
        }
        // Listed only after a successful init, so TearDown does not undo MSI-X on a function that
        // never got it.
        with_msix.push_back(d);
        cfg_write(d, PCI_BASE_ADDRESS_0 + 4 * MSIX_BAR, static_cast<uint32_t>(BAR_ADDR), 4);
        return d;
    }
    // Writes just the upper byte of message control, leaving the table size in the lower bits
    // alone. 0x80 enables MSI-X, 0x40 masks the whole function, so 0xc0 is enabled but held.
    void control(PCIDevice *d, uint8_t high)
    {
        cfg_write(d, d->msix_cap + PCI_MSIX_FLAGS + 1, high, 1);
    }
    void bar_write(uint64_t off, uint32_t val)
    {
        address_space_stl_le(mem_as, BAR_ADDR + off, val, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint32_t bar_read(uint64_t off)
    {
        return mem_read(BAR_ADDR + off);
    }
    // Programs vector v's entry through the BAR, unmasked unless masked.
    void entry(unsigned v, uint32_t data, bool masked = false)
    {
        // An entry is 16 bytes: address low, address high, data, vector control. Control goes last
        // because clearing its mask bit can send a pending signal at once, and that message must
        // already have its address and data.
        bar_write(v * 16 + 0, static_cast<uint32_t>(MSG_WINDOW));
        bar_write(v * 16 + 4, 0);
        bar_write(v * 16 + 8, data);
        bar_write(v * 16 + 12, masked ? 1 : 0);
    }
    uint32_t pba_read(PCIDevice *d, uint64_t off)
    {
        // The low three bits of the register name the BAR and the rest is the offset: 0x804 means
        // offset 0x800 in BAR 4.
        return bar_read((pci_get_long(d->config + d->msix_cap + PCI_MSIX_PBA) & ~7u) + off);
    }
    // A function of n vectors with MSI-X on whose vector v, in use and
    // masked with data, holds a pending signal.
    PCIDevice *add_pending(unsigned n, unsigned v, uint32_t data)
    {
        PCIDevice *d = add_msix(n);
        // The use has to be taken before msix_notify, which ignores a vector nobody uses. Null
        // stands for a failure of either step.
        if (!d || msix_vector_use(d, v) != 0) {
            return nullptr;
        }
        // MSI-X is enabled and the entry written masked before the signal, so the signal is kept
        // as a pending bit and nothing is sent.
        control(d, 0x80);
        entry(v, data, true);
        msix_notify(d, v);
        return d;
    }

    std::vector<PCIDevice *> with_msix;
};

// Tries both ends of the permitted range, 1 and 2048, and the first value outside each.
TEST_F(Msix, VectorCounts)
{
    const std::tuple<unsigned, int> cases[] = {{0, -EINVAL}, {1, 0}, {2048, 0}, {2049, -EINVAL}};
    for (auto [n, expected] : cases) {
        SCOPED_TRACE(n);
        PCIDevice *d = add_master();
        ASSERT_NE(d, nullptr) << last_error;
        Error *err = nullptr;
        int ret = msix_init_exclusive_bar(d, static_cast<unsigned short>(n), MSIX_BAR, &err);
        EXPECT_EQ(ret, expected);
        if (expected) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_message(err), "The number of MSI-X vectors is invalid");
            error_free(err);
            EXPECT_FALSE(msix_present(d));
            // A refused count must leave no BAR registered behind it.
            EXPECT_EQ(d->io_regions[MSIX_BAR].size, 0u);
        } else {
            // This test calls the init function directly, so it has to list the function for
            // TearDown itself.
            with_msix.push_back(d);
            EXPECT_EQ(msix_vector_count(d), n);
            // The size field holds the count minus one, so 2048 vectors read as 0x7ff. The whole
            // word is compared, which also shows enable and function mask clear.
            EXPECT_EQ(cfg_read(d, d->msix_cap + PCI_MSIX_FLAGS, 2), n - 1);
        }
    }
}

TEST_F(Msix, InitWithoutInterruptControllerSupportFails)
{
    PCIDevice *d = add_master();
    ASSERT_NE(d, nullptr) << last_error;
    // Cleared only after the function exists; the init call is what has to notice it.
    msi_supported = false;
    Error *err = nullptr;
    EXPECT_NE(msix_init_exclusive_bar(d, 4, MSIX_BAR, &err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "MSI-X is not supported by interrupt controller");
    error_free(err);
}

TEST_F(Msix, ExclusiveBarLayouts)
{
    const std::tuple<unsigned, uint32_t, uint64_t> cases[] = {
        {2, 2048, 4096}, {200, 3200, 4096}, {256, 4096, 8192}};
    // The table takes 16 bytes a vector, and the pending bits start at 2048 or at the table's end,
    // whichever is higher. 2 vectors need 32 bytes, so 2048; 200 need 3200. 256 fill 4096 bytes,
    // so their pending bits start at 4096 and the BAR grows to 8192.
    for (auto [n, pba, bar_size] : cases) {
        SCOPED_TRACE(n);
        PCIDevice *d = add_msix(n);
        ASSERT_NE(d, nullptr) << last_error;
        EXPECT_EQ(memory_region_size(&d->msix_bar), bar_size);
        EXPECT_EQ(d->io_regions[MSIX_BAR].size, bar_size);
        EXPECT_EQ(cfg_read(d, d->msix_cap, 1), PCI_CAP_ID_MSIX);
        EXPECT_EQ(cfg_read(d, d->msix_cap + PCI_MSIX_TABLE, 4), 0u | MSIX_BAR);
        EXPECT_EQ(cfg_read(d, d->msix_cap + PCI_MSIX_PBA, 4), pba | MSIX_BAR);
        // Right after init MSI-X is still disabled, which counts as the whole function being
        // masked.
        EXPECT_TRUE(d->msix_fully_masked);
        // Undone by hand, so the entry is popped as well; TearDown would otherwise do it a second
        // time.
        msix_uninit_exclusive_bar(d);
        with_msix.pop_back();
        EXPECT_FALSE(msix_present(d));
    }
}

TEST_F(Msix, SharedBarMustNotOverlapAndMustAlign)
{
    // 4 vectors: a 64-byte table and 8 bytes of pending bits in 4 KiB.
    const std::tuple<unsigned, unsigned, bool> cases[] = {
        {0, 0x40, true}, {0, 0x38, false}, {0, 0xff8, true}, {0, 0xffc, false},
        {0xfc8, 0, false}, {4, 0x800, false}};
    // Pending bits at 0x40 start just where the table ends, at 0x38 they overlap its last 8 bytes,
    // and at 0xff8 they end exactly at 0x1000. 0xffc is not a multiple of 8. A table at 0xfc8
    // would run to 0x1008, past the region, and one at 4 is misaligned.
    for (auto [table, pba, ok] : cases) {
        SCOPED_TRACE(testing::Message() << "table " << table << " pba " << pba);
        // A function of its own each: its regions are created once.
        PCIDevice *d = add_master();
        ASSERT_NE(d, nullptr) << last_error;
        auto *s = reinterpret_cast<TpDev *>(d);
        Error *err = nullptr;
        int ret = msix_init(d, 4, &s->mmio, 0, table, &s->mmio, 0, pba, 0, &err);
        if (ok) {
            EXPECT_EQ(ret, 0);
            // These regions belong to the device, not to an exclusive BAR, so with_msix and
            // TearDown do not cover them.
            msix_uninit(d, &s->mmio, &s->mmio);
        } else {
            EXPECT_EQ(ret, -EINVAL);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_message(err),
                         "table & pba overlap, or they don't fit in BARs, or don't align");
            error_free(err);
        }
    }
}

TEST_F(Msix, MaskedVectorIsPendingAndSentOnceOnUnmask)
{
    PCIDevice *d = add_msix(4);
    ASSERT_NE(d, nullptr) << last_error;
    // Without this use the notifications below would be dropped instead of becoming pending.
    ASSERT_EQ(msix_vector_use(d, 1), 0);
    control(d, 0x80);
    EXPECT_TRUE(msix_enabled(d));
    entry(1, 0x51, true);
    EXPECT_EQ(bar_read(16 + 8), 0x51u);
    msix_notify(d, 1);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(pba_read(d, 0), 0x2u);
    // The guest cannot change the pending bits.
    bar_write(pci_get_long(d->config + d->msix_cap + PCI_MSIX_PBA) & ~7u, 0);
    EXPECT_EQ(pba_read(d, 0), 0x2u);
    // Offset 28 is the control dword of entry 1. Clearing its mask bit delivers the held signal
    // and clears the pending bit.
    bar_write(16 + 12, 0);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x51}}));
    EXPECT_EQ(pba_read(d, 0), 0u);
    // With the vector now unmasked, a signal goes straight out.
    msix_notify(d, 1);
    EXPECT_EQ(writes.size(), 2u);
}

TEST_F(Msix, UnusedOrOutOfRangeVectorDoesNothing)
{
    PCIDevice *d = add_msix(4);
    ASSERT_NE(d, nullptr) << last_error;
    control(d, 0x80);
    entry(0, 0x10);
    // Vector 0 is unmasked but was not taken into use, and 4 is one past the last; neither may
    // send or become pending.
    msix_notify(d, 0);
    msix_notify(d, 4);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(pba_read(d, 0), 0u);
    EXPECT_EQ(msix_vector_use(d, 4), -EINVAL);
    // Use counts: the last unuse clears a pending bit.
    ASSERT_EQ(msix_vector_use(d, 2), 0);
    ASSERT_EQ(msix_vector_use(d, 2), 0);
    // The function mask makes the next signal pend, which gives the use count something to clear.
    control(d, 0xc0);
    msix_notify(d, 2);
    EXPECT_EQ(pba_read(d, 0), 0x4u);
    // Two uses were taken, so after the first release one remains and bit 2 stays; the second
    // brings the count to zero and drops it.
    msix_vector_unuse(d, 2);
    EXPECT_EQ(pba_read(d, 0), 0x4u);
    msix_vector_unuse(d, 2);
    EXPECT_EQ(pba_read(d, 0), 0u);
}

TEST_F(Msix, FunctionMaskHoldsEveryVectorWithoutTouchingEntries)
{
    PCIDevice *d = add_msix(4);
    ASSERT_NE(d, nullptr) << last_error;
    for (unsigned v = 0; v < 4; ++v) {
        ASSERT_EQ(msix_vector_use(d, v), 0);
    }
    // The function mask is on before the entries are written, so unmasking entries 0 and 3 does
    // not let anything through.
    control(d, 0xc0);
    entry(0, 0x20);
    entry(3, 0x23);
    entry(2, 0x22, true);
    msix_notify(d, 0);
    msix_notify(d, 3);
    msix_notify(d, 2);
    EXPECT_TRUE(writes.empty());
    // Vectors 0, 2 and 3 are pending: 0x1 + 0x4 + 0x8 = 0xd.
    EXPECT_EQ(pba_read(d, 0), 0xdu);
    // The function mask must not show up in an entry's own control dword.
    EXPECT_EQ(bar_read(0 + 12), 0u);
    // Lifting the function mask sends what is pending for entries that are not masked themselves.
    control(d, 0x80);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x20}, {MSG_WINDOW, 0x23}}));
    // Vector 2 has its own mask: still pending.
    EXPECT_EQ(pba_read(d, 0), 0x4u);
}

TEST_F(Msix, EnablingLowersIntx)
{
    PCIDevice *d = add_msix(2);
    ASSERT_NE(d, nullptr) << last_error;
    pci_set_irq(d, 1);
    ASSERT_EQ(tp_sink_calls.back(), std::make_pair(0, 1));
    // The write that enables MSI-X must drop the asserted INTA#, as the function signals by
    // messages from here on.
    control(d, 0x80);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 0));
}

TEST_F(Msix, ResetMasksEveryVectorAgain)
{
    PCIDevice *d = add_msix(2);
    ASSERT_NE(d, nullptr) << last_error;
    control(d, 0x80);
    entry(0, 0x30);
    pci_device_reset(d);
    EXPECT_FALSE(msix_enabled(d));
    // Looks into the table memory directly, because the reset also takes away the BAR address and
    // memory decoding that bar_read needs.
    EXPECT_EQ(d->msix_table[8], 0);
    // The mask bit must come back set, although entry 0 had been unmasked.
    EXPECT_EQ(pci_get_long(d->msix_table + 12), PCI_MSIX_ENTRY_CTRL_MASKBIT);
}

// The arrays take aligned dwords and qwords only: byte and word accesses
// from the guest reach neither, read as unassigned memory and are guest
// errors.
TEST_F(Msix, ByteAndWordAccessesToTheArraysAreRefused)
{
    PCIDevice *d = add_pending(4, 3, 0xa1b2c3d4);
    ASSERT_NE(d, nullptr) << last_error;
    const uint64_t pba = pci_get_long(d->config + d->msix_cap + PCI_MSIX_PBA) & ~7u;
    const uint64_t table_end = 4 * PCI_MSIX_ENTRY_SIZE;
    // One page past the start of a 4 KiB BAR, so nothing answers there. What a read returns here
    // serves as the expected value for the refused ones.
    const uint64_t unclaimed = BAR_ADDR + 0x1000;
    const MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED;
    struct Case {
        uint64_t off;
        unsigned size;
        const char *region;
    };
    // Covers the data and control of entry 3, then the last byte and last word of each array, so
    // that a check on offset alone would not pass.
    const Case cases[] = {
        {3 * 16 + 8, 1, "msix-table"},
        {3 * 16 + 8, 2, "msix-table"},
        {3 * 16 + 12, 1, "msix-table"},
        {table_end - 1, 1, "msix-table"},
        {table_end - 2, 2, "msix-table"},
        {pba, 1, "msix-pba"},
        {pba, 2, "msix-pba"},
        {pba + 7, 1, "msix-pba"},
        {pba + 6, 2, "msix-pba"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.off);
        // Opened anew for each case, so a refusal logged for an earlier one cannot satisfy the
        // search below.
        LogCapture log(LOG_GUEST_ERROR);
        MemTxResult r;
        uint32_t got = c.size == 1 ? address_space_ldub(mem_as, BAR_ADDR + c.off, attrs, &r)
                                   : address_space_lduw(mem_as, BAR_ADDR + c.off, attrs, &r);
        EXPECT_EQ(r, MEMTX_DECODE_ERROR);
        uint32_t want = c.size == 1 ? address_space_ldub(mem_as, unclaimed, attrs, nullptr)
                                    : address_space_lduw(mem_as, unclaimed, attrs, nullptr);
        EXPECT_EQ(got, want);
        if (c.size == 1) {
            // If this zero reached the control byte of entry 3, it would unmask the vector and
            // send its pending signal; the checks after the loop would show that.
            address_space_stb(mem_as, BAR_ADDR + c.off, 0, attrs, &r);
        } else {
            address_space_stw(mem_as, BAR_ADDR + c.off, 0, attrs, &r);
        }
        EXPECT_EQ(r, MEMTX_DECODE_ERROR);
        std::string text = log.text();
        EXPECT_NE(text.find(std::string("region ") + c.region + " refused"), std::string::npos)
            << text;
    }
    // Nothing changed: the entry, its mask and the pending bit.
    EXPECT_EQ(bar_read(3 * 16 + 8), 0xa1b2c3d4u);
    EXPECT_EQ(bar_read(3 * 16 + 12), 1u);
    EXPECT_EQ(pba_read(d, 0), 0x8u);
    EXPECT_TRUE(writes.empty());
}

TEST_F(Msix, QwordAccessesReachTheTable)
{
    PCIDevice *d = add_msix(2);
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msix_vector_use(d, 1), 0);
    control(d, 0x80);
    const MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED;
    // One 8-byte write covers both halves of entry 1's address.
    address_space_stq_le(mem_as, BAR_ADDR + 16, MSG_WINDOW, attrs, nullptr);
    // Data and vector control in one write: unmasked with it.
    address_space_stq_le(mem_as, BAR_ADDR + 16 + 8, 0x77, attrs, nullptr);
    EXPECT_EQ(address_space_ldq_le(mem_as, BAR_ADDR + 16, attrs, nullptr), MSG_WINDOW);
    // The upper half of this qword is vector control, and its zero is what unmasked the vector.
    EXPECT_EQ(address_space_ldq_le(mem_as, BAR_ADDR + 16 + 8, attrs, nullptr), 0x77u);
    msix_notify(d, 1);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x77}}));
}

// Whatever the core lets through, the handlers stay inside their arrays.
TEST_F(Msix, ArrayHandlersRefuseAccessesPastTheirEnd)
{
    PCIDevice *d = add_msix(4);
    ASSERT_NE(d, nullptr) << last_error;
    // The handlers are called through the regions' operation tables, past the memory core and its
    // size checks, so only their own bounds checks are at work.
    const MemoryRegionOps *table = d->msix_table_mmio.ops;
    const MemoryRegionOps *pba = d->msix_pba_mmio.ops;
    const hwaddr table_end = 4 * PCI_MSIX_ENTRY_SIZE;
    LogCapture log(LOG_GUEST_ERROR);
    // Offset 62 plus 4 bytes is 66, beyond the 64-byte table. This is the 0x3e looked for in the
    // log.
    EXPECT_EQ(table->read(d, table_end - 2, 4), 0u);
    EXPECT_EQ(table->read(d, table_end, 4), 0u);
    table->write(d, table_end - 1, 0xffffffff, 4);
    // The write began on the last valid byte, yet not even that byte may change.
    EXPECT_EQ(pci_get_long(d->msix_table + table_end - 4), PCI_MSIX_ENTRY_CTRL_MASKBIT);
    EXPECT_EQ(pba->read(d, 6, 4), 0u);
    // Offset plus length wraps around here, so a bounds check that simply adds the two would let
    // this through.
    EXPECT_EQ(pba->read(d, HWADDR_MAX - 1, 4), 0u);
    std::string text = log.text();
    EXPECT_NE(text.find("MSI-X 4-byte access at 0x3e beyond the table of 64 bytes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("beyond the pending bits of 8 bytes"), std::string::npos) << text;
    // Narrow accesses inside the arrays touch only their own bytes.
    table->write(d, 8, 0xab, 1);
    // A one-byte write leaves the other three bytes of the zeroed data dword as they were.
    EXPECT_EQ(pci_get_long(d->msix_table + 8), 0xabu);
    EXPECT_EQ(table->read(d, 8, 2), 0xabu);
}

// A reset leaves MSI-X disabled and every vector masked, but the device
// model's uses stand: once the guest sets MSI-X up again its signals
// arrive, the one raised in between as pending.
TEST_F(Msix, ResetKeepsTheVectorUsesForTheNextSetUp)
{
    PCIDevice *d = add_msix(2);
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msix_vector_use(d, 1), 0);
    control(d, 0x80);
    entry(1, 0x31);
    pci_device_reset(d);
    // The reset cleared the BAR address and the command register, so both are programmed again
    // before the table can be reached or a message sent.
    cfg_write(d, PCI_BASE_ADDRESS_0 + 4 * MSIX_BAR, static_cast<uint32_t>(BAR_ADDR), 4);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY, 2);

    // An unmasked entry is not enough while MSI-X is off.
    entry(1, 0x32);
    // Raised while MSI-X is off: the vector's use survived the reset, so the signal is recorded in
    // bit 1 instead of being ignored.
    msix_notify(d, 1);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(pba_read(d, 0), 0x2u);
    // Enabling MSI-X is what sends it, with the data programmed after the reset.
    control(d, 0x80);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x32}}));
    msix_notify(d, 1);
    EXPECT_EQ(writes.size(), 2u);
}

// The notifiers receive no pointer to the test, so what they see is kept at file scope: polled
// ranges, and 'u' or 'r' with the vector for each use and release.
std::vector<std::pair<unsigned, unsigned>> polls;
std::vector<std::pair<char, unsigned>> notes;
// ~0u matches no vector, so use succeeds until a test picks one to fail.
unsigned failing_vector = ~0u;

// The range is half open: end is one past the last vector polled.
void poll(PCIDevice *, unsigned first, unsigned end)
{
    polls.emplace_back(first, end);
}
// Notes the call before deciding its result, so failed attempts appear in notes as well.
int use(PCIDevice *, unsigned v, MSIMessage)
{
    notes.emplace_back('u', v);
    return v == failing_vector ? -ENOSPC : 0;
}
void release(PCIDevice *, unsigned v)
{
    notes.emplace_back('r', v);
}

// The recorded calls and failing_vector outlive a single test, so they are put back before each
// one.
class MsixNotifiers : public Msix {
protected:
    void SetUp() override
    {
        Msix::SetUp();
        polls.clear();
        notes.clear();
        failing_vector = ~0u;
    }
};

TEST_F(MsixNotifiers, PbaReadPollsTheVectorsItReturns)
{
    PCIDevice *d = add_msix(40);
    ASSERT_NE(d, nullptr) << last_error;
    // Setting the notifiers polls all 40 vectors once, which is why polls is cleared before the
    // reads.
    ASSERT_EQ(msix_set_vector_notifiers(d, use, release, poll), 0);
    EXPECT_EQ(polls, (std::vector<std::pair<unsigned, unsigned>>{{0, 40}}));
    polls.clear();
    pba_read(d, 0);
    // A dword at offset 4 would cover vectors 32 to 63, but the range is cut at the function's 40.
    pba_read(d, 4);
    EXPECT_EQ(polls, (std::vector<std::pair<unsigned, unsigned>>{{0, 32}, {32, 40}}));
    msix_unset_vector_notifiers(d);
}

TEST_F(MsixNotifiers, MaskChangesReachTheNotifiers)
{
    PCIDevice *d = add_msix(4);
    ASSERT_NE(d, nullptr) << last_error;
    // No entry is unmasked yet, so setting the notifiers calls neither of them.
    ASSERT_EQ(msix_set_vector_notifiers(d, use, release, nullptr), 0);
    control(d, 0x80);
    entry(1, 0x41);
    EXPECT_EQ(notes, (std::vector<std::pair<char, unsigned>>{{'u', 1}}));
    // The function mask counts as a change for vector 1, released here and used again by the next
    // write. The other vectors are masked on their own and cause no calls.
    control(d, 0xc0);
    control(d, 0x80);
    bar_write(16 + 12, 1);
    EXPECT_EQ(notes, (std::vector<std::pair<char, unsigned>>{{'u', 1}, {'r', 1}, {'u', 1}, {'r', 1}}));
    msix_unset_vector_notifiers(d);
}

TEST_F(MsixNotifiers, FailingUseOnSetReleasesTheEarlierVectors)
{
    PCIDevice *d = add_msix(4);
    ASSERT_NE(d, nullptr) << last_error;
    control(d, 0x80);
    entry(0, 0x40);
    entry(1, 0x41, true);
    entry(2, 0x42);
    entry(3, 0x43);
    // Set before the notifiers are installed, since that call walks the entries already unmasked.
    failing_vector = 3;
    EXPECT_EQ(msix_set_vector_notifiers(d, use, release, poll), -ENOSPC);
    // Vector 1 is masked and skipped. When 3 fails, 2 and 0 are released in reverse order; 3 gets
    // no release because its use did not succeed.
    EXPECT_EQ(notes, (std::vector<std::pair<char, unsigned>>{
                         {'u', 0}, {'u', 2}, {'u', 3}, {'r', 2}, {'r', 0}}));
    EXPECT_EQ(d->msix_vector_use_notifier, nullptr);
    EXPECT_EQ(d->msix_vector_release_notifier, nullptr);
    EXPECT_EQ(d->msix_vector_poll_notifier, poll);
    // The failure comes before the first poll, so none may be recorded.
    EXPECT_TRUE(polls.empty());
}

TEST_F(MsixNotifiers, FailingUseOnGuestUnmaskLeavesTheVectorReleased)
{
    PCIDevice *d = add_msix(4);
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(msix_set_vector_notifiers(d, use, release, nullptr), 0);
    // This use count is separate from the use notifier: it lets msix_notify act on vector 2 even
    // though the notifier fails for it.
    ASSERT_EQ(msix_vector_use(d, 2), 0);
    control(d, 0x80);
    failing_vector = 2;
    // The guest unmasks a vector the device cannot take up: no stop.
    std::string log = guest_errors([&] { entry(2, 0x42); });
    EXPECT_NE(log.find("MSI-X vector 2 could not be put to use"), std::string::npos) << log;
    // No release follows the failed use.
    EXPECT_EQ(notes, (std::vector<std::pair<char, unsigned>>{{'u', 2}}));
    // Unmasked all the same: its signals still arrive.
    msix_notify(d, 2);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x42}}));
    // Masking it again is a mask change like any other.
    bar_write(2 * 16 + 12, 1);
    EXPECT_EQ(notes.back(), std::make_pair('r', 2u));
    msix_unset_vector_notifiers(d);
}

TEST_F(Msix, SavedStateRestoresTableAndDeliversPending)
{
    PCIDevice *d = add_pending(4, 0, 0x60);
    ASSERT_NE(d, nullptr) << last_error;
    // The saved state holds the vector unmasked and pending.
    pci_set_long(d->msix_table + 12, 0);
    // The mask bit above was cleared straight in the table memory: doing it through the BAR would
    // run the write handler and send the pending signal before it could be saved.
    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    msix_save(d, f);
    zyva_file_close(f);
    // Four 16-byte entries plus one byte, enough for four pending bits: 65.
    ASSERT_EQ(out->len, 4 * 16 + 1u);

    // Masks the vector again, so that finding it unmasked afterwards proves the entry came from
    // the saved state.
    pci_set_long(d->msix_table + 12, 1);
    ZYVAFile *in = zyva_file_new_input_buffer({out->data, out->len});
    msix_load(d, in);
    zyva_file_close(in);
    // The input file reads from this array, so it is freed only once that file is closed.
    g_byte_array_free(out, TRUE);
    EXPECT_EQ(bar_read(8), 0x60u);
    EXPECT_EQ(pci_get_long(d->msix_table + 12), 0u);
    // The device model's use survives the load: the pending signal goes
    // out, and so do later ones.
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x60}}));
    EXPECT_EQ(pba_read(d, 0), 0u);
    // Checks that the vector is still in use after the load and not merely drained once.
    msix_notify(d, 0);
    EXPECT_EQ(writes.size(), 2u);
}

// Takes the PCIDevice inside TpDev; the test passes the device pointer itself, so parent_obj has
// to be TpDev's first member.
const VMStateField tp_msix_fields[] = {
    VMSTATE_MSIX(parent_obj, TpDev),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription tp_msix_vmsd = {
    .name = "tp-msix",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = tp_msix_fields,
};

// Vector 9 is chosen because its bit falls in the second pending byte; a save that rounded ten
// vectors down to one byte would lose it.
TEST_F(Msix, SavedStateFieldCarriesTableAndPendingBits)
{
    PCIDevice *d = add_pending(10, 9, 0x99);
    ASSERT_NE(d, nullptr) << last_error;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&tp_msix_vmsd, d, &bytes), 0);
    // Ten entries and two bytes of pending bits.
    EXPECT_EQ(bytes.size(), 10 * 16 + 2u);

    // Wipes both arrays in memory, so whatever is read afterwards came from the saved bytes. The
    // pending array is cleared over its full 8 bytes, though only 2 of them are saved.
    memset(d->msix_table, 0, 10 * 16);
    memset(d->msix_pba, 0, 8);
    EXPECT_EQ(vmstate_load_from_bytes(&tp_msix_vmsd, d, bytes), 0);
    EXPECT_EQ(bar_read(9 * 16 + 8), 0x99u);
    // Entry 9 was saved masked, so after the load the signal stays pending instead of being sent.
    EXPECT_EQ(pba_read(d, 0), 1u << 9);
}

} // namespace
