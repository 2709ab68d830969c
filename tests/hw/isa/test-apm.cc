// The power-management control and status ports on a function of the PCI
// test machine: byte registers, the callback on control writes only, and
// the saved state.
#include "util/osdep.h"

#include <utility>
#include <vector>

#include "exec/memattrs.h"
#include "exec/memory.h"
#include "hw/isa/apm.h"
#include "hw/pci/pci-fixture.h"
#include "migration/vmstate-test-util.h"

namespace {

APMState *kept_apm()
{
    static auto *kept = new std::vector<APMState *>;
    kept->push_back(new APMState{});
    return kept->back();
}

class ApmTest : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        dev = add(TYPE_TP_BARE, 8);
        ASSERT_NE(dev, nullptr);
    }

    static void record(uint32_t val, void *arg)
    {
        auto *t = static_cast<ApmTest *>(arg);
        // The callback sees the value already stored.
        t->calls.emplace_back(val, t->apm.apmc);
    }

    void io_write(hwaddr addr, uint32_t val, unsigned size)
    {
        uint8_t buf[4] = {uint8_t(val), uint8_t(val >> 8), uint8_t(val >> 16), uint8_t(val >> 24)};
        address_space_write(io_as, addr, MEMTXATTRS_UNSPECIFIED, buf, int32_t(size));
    }

    PCIDevice *dev = nullptr;
    // An owner would embed the record.  Here it outlives the test, as the
    // region in it is the device's child and deferred flat-view releases
    // may still reach it after the device is gone.
    APMState &apm = *kept_apm();
    // (value told, apmc at the time)
    std::vector<std::pair<uint32_t, uint8_t>> calls;
};

TEST_F(ApmTest, AControlWriteReachesTheCallback)
{
    apm_init(dev, &apm, record, this);
    io_write(0xb2, 0x5a, 1);
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint8_t>>{{0x5a, 0x5a}}));
    EXPECT_EQ(io_read(0xb2), 0x5au);
    // The status port is storage only.
    io_write(0xb3, 0x77, 1);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(apm.apms, 0x77);
    EXPECT_EQ(io_read(0xb3), 0x77u);
}

TEST_F(ApmTest, AWordWriteSplitsIntoControlThenStatus)
{
    apm_init(dev, &apm, record, this);
    io_write(0xb2, 0x12ab, 2);
    EXPECT_EQ(apm.apmc, 0xab);
    EXPECT_EQ(apm.apms, 0x12);
    EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, uint8_t>>{{0xab, 0xab}}));
    EXPECT_EQ(address_space_lduw_le(io_as, 0xb2, MEMTXATTRS_UNSPECIFIED, nullptr), 0x12abu);
}

TEST_F(ApmTest, WithoutACallbackAControlWriteOnlyStores)
{
    apm_init(dev, &apm, nullptr, nullptr);
    io_write(0xb2, 0xe1, 1);
    EXPECT_EQ(apm.apmc, 0xe1);
    EXPECT_EQ(io_read(0xb2), 0xe1u);
}

TEST_F(ApmTest, SavedStateRestoresBothBytesWithoutTheCallback)
{
    apm_init(dev, &apm, record, this);
    io_write(0xb2, 0x31, 1);
    io_write(0xb3, 0x55, 1);
    calls.clear();
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_apm, &apm, &bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x31, 0x55}));
    apm.apmc = 0;
    apm.apms = 0;
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_apm, &apm, bytes), 0);
    EXPECT_EQ(apm.apmc, 0x31);
    EXPECT_EQ(apm.apms, 0x55);
    EXPECT_TRUE(calls.empty());
}

} // namespace
