// The x86 IOMMU base and the Intel unit's saved state, in-process: the
// shared settings' defaults, the order of the interrupt-entry-cache
// listeners, the refusal of a machine without a PC board's PCI bus, and
// the saved state's round trip and the loaded values it refuses.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "hw/i386/intel_iommu.h"
#include "hw/i386/x86-iommu.h"
#include "hw/zdev-core.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "take-error.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Exercises the IOMMU unit without a guest. The device tests share a fixture that creates a fresh,
// unrealized Intel unit for each test and holds the iothread lock until teardown; they read
// properties, call the base's notifier functions or call the class's remapping hook directly.
// Listener calls are logged in one process-wide vector, so a test has to clear it before it
// triggers a notification. The saved-state tests need no device object: they fill a plain zeroed
// struct, save it, load it into a second one and compare fields or the returned error.
struct IecCall {
    char who;
    bool global;
    uint32_t index, mask;
};

std::vector<IecCall> iec_calls;

// The opaque pointer leads to a one-character tag, which is copied into the log so that the order
// of the calls can be read back.
void iec_listener(void *opaque, bool global, uint32_t index, uint32_t mask)
{
    iec_calls.push_back({*static_cast<const char *>(opaque), global, index, mask});
}

class X86IommuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The suite setup can run more than once in a process, for example with gtest's repeat
        // option, while the type registration must not be repeated.
        static std::once_flag once;
        std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
    }
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        // Creation leaves the device unrealized. Only the refusal test sets "realized"; the others
        // work on the object as created.
        dev_ = zdev_create(nullptr, TYPE_INTEL_IOMMU_DEVICE);
        // A failed realize gives the device up; the test's reference keeps
        // it until the end.
        object_ref(OBJECT(dev_));
    }
    void TearDown() override
    {
        // Unparenting comes first, while the reference taken in SetUp still keeps the object valid
        // for the unref that follows.
        object_unparent(OBJECT(dev_));
        object_unref(OBJECT(dev_));
        zyva_mutex_unlock_iothread();
    }
    Device *dev_ = nullptr;
};

TEST_F(X86IommuTest, SharedSettingsDefaultToPassThroughOnly)
{
    Object *o = OBJECT(dev_);
    EXPECT_FALSE(object_property_get_bool(o, "intremap", &error_abort));
    EXPECT_FALSE(object_property_get_bool(o, "device-iotlb", &error_abort));
    EXPECT_TRUE(object_property_get_bool(o, "pt", &error_abort));
}

TEST_F(X86IommuTest, IecListenersHearInvalidationsNewestFirst)
{
    // The tags' addresses tell the two registrations of the same function apart. The cast only
    // fits the void pointer parameter; the listener just reads through it.
    static const char a = 'A', b = 'B';
    X86IommuDevice *iommu = X86_IOMMU_DEVICE(dev_);
    x86_iommu_add_iec_notifier(iommu, iec_listener, const_cast<char *>(&a));
    x86_iommu_add_iec_notifier(iommu, iec_listener, const_cast<char *>(&b));
    iec_calls.clear();
    x86_iommu_notify_iec(iommu, false, 0x40, 3);
    ASSERT_EQ(iec_calls.size(), 2u);
    EXPECT_EQ(iec_calls[0].who, 'B');
    EXPECT_EQ(iec_calls[1].who, 'A');
    for (const IecCall &c : iec_calls) {
        EXPECT_FALSE(c.global);
        EXPECT_EQ(c.index, 0x40u);
        EXPECT_EQ(c.mask, 3u);
    }
    // Each node is unlinked before it is freed, so the list head never points at freed memory.
    while (IecListener *l = iommu->iec_listeners) {
        iommu->iec_listeners = l->next;
        g_free(l);
    }
}

// This program's machine is no PC board: the unit refuses it and does not
// become the machine's IOMMU.
TEST_F(X86IommuTest, AMachineWithoutAPcBusIsRefused)
{
    Error *err = nullptr;
    object_property_set_bool(OBJECT(dev_), true, "realized", &err);
    const std::string msg = take_error(err);
    EXPECT_NE(msg.find("not supported by IOMMU"), std::string::npos) << msg;
    // A search from the end limited to position 0 matches only a prefix, so the message has to
    // begin with the machine type.
    EXPECT_EQ(msg.rfind("Machine-type '", 0), 0u) << msg;
    EXPECT_EQ(x86_iommu_default_get(), nullptr);
}

// Messages that cannot name an entry are refused before any table read.
TEST_F(X86IommuTest, RemappingRefusesBadMessagesBeforeReadingTheTable)
{
    IntelIommuDevice *s = INTEL_IOMMU_DEVICE(dev_);
    X86IommuDevice *iommu = X86_IOMMU_DEVICE(dev_);
    X86IommuDeviceClass *klass = X86_IOMMU_GET_CLASS(dev_);
    ASSERT_NE(klass->remap_interrupt, nullptr);
    struct Case {
        const char *what;
        bool enabled;
        uint64_t addr;
        uint32_t data;
        int result;
        uint64_t out_addr;
    };
    // A row with result 0 expects the message to come out unchanged. In the last row the address
    // has handle 0 and the subhandle-valid bit set, so the data is added: 0 + 16 = 16, one past
    // the last index, 15, of a 16-entry table.
    const Case cases[] = {
        {"remapping off", false, 0x1fee00010, 7, 0, 0x1fee00010},
        {"address bits 63:32", true, 0x1fee00010, 0, -32, 0},
        {"address bits 31:20", true, 0xfed00010, 0, -32, 0},
        {"compatibility format", true, 0xfee01004, 0x30, 0, 0xfee01004},
        {"index at the table's length", true, 0xfee00018, 16, -32, 0},
    };
    s->intr_size = 16;
    for (const Case &c : cases) {
        s->intr_enabled = c.enabled;
        MSIMessage src = {c.addr, c.data}, dst = {};
        EXPECT_EQ(klass->remap_interrupt(iommu, &src, &dst, 0x00fa), c.result) << c.what;
        // The output message is checked only on success; out_addr is just a filler in the refused
        // rows.
        if (c.result == 0) {
            EXPECT_EQ(dst.address, c.out_addr) << c.what;
            EXPECT_EQ(dst.data, c.data) << c.what;
        }
    }
}

// ---- Saved state ----

IntelIommuDevice *saved_state_fixture()
{
    // Zeroed allocation leaves unset fields, such as root_extended, at 0 or false. The caller owns
    // the struct and frees it with g_free, here through g_autofree.
    auto *s = g_new0(IntelIommuDevice, 1);
    s->root = 0x345000;
    s->intr_root = 0x678000;
    s->iq = 0x100000;
    s->intr_size = 256;
    s->iq_head = 3;
    s->iq_tail = 5;
    s->iq_size = 256;
    s->next_frcd_reg = 0;
    // The product is cut to a byte, so register 37 holds 259 - 256 = 3. Neighbouring bytes differ,
    // which makes a copy shifted by one byte fail the comparison.
    for (unsigned i = 0; i < DMAR_REG_SIZE; i++) {
        s->csr[i] = uint8_t(i * 7);
    }
    s->iq_last_desc_type = 5;
    s->dmar_enabled = true;
    s->qi_enabled = true;
    s->intr_enabled = true;
    s->intr_eime = true;
    return s;
}

TEST(VtdSavedStateTest, ARoundTripKeepsTheRegistersAndTheQueue)
{
    g_autofree IntelIommuDevice *src = saved_state_fixture();
    // The destination starts zeroed, so a nonzero source field that the state did not carry would
    // show up as a mismatch.
    g_autofree IntelIommuDevice *dst = g_new0(IntelIommuDevice, 1);
    ASSERT_EQ(vmstate_save_then_load(&vmstate_vtd, src, dst), 0);
    EXPECT_EQ(dst->root, src->root);
    EXPECT_EQ(dst->intr_root, src->intr_root);
    EXPECT_EQ(dst->iq, src->iq);
    EXPECT_EQ(dst->intr_size, src->intr_size);
    EXPECT_EQ(dst->iq_head, src->iq_head);
    EXPECT_EQ(dst->iq_tail, src->iq_tail);
    EXPECT_EQ(dst->iq_size, src->iq_size);
    EXPECT_EQ(memcmp(dst->csr, src->csr, DMAR_REG_SIZE), 0);
    EXPECT_EQ(dst->iq_last_desc_type, 5);
    EXPECT_TRUE(dst->dmar_enabled && dst->qi_enabled && dst->intr_enabled && dst->intr_eime);
    EXPECT_FALSE(dst->root_extended);
}

// Values the running unit never produces would index past the one fault
// recording register or walk descriptors outside the ring.
TEST(VtdSavedStateTest, OutOfRangeIndexesAreRefused)
{
    struct Case {
        const char *what;
        uint16_t next_frcd_reg, iq_head, iq_size;
        int result;
    };
    // A head must lie below the queue size, so 255 would be the last good one for 256; size 0
    // allows only head 0. Other fields, the tail of 5 included, keep the fixture's values in each
    // row.
    const Case cases[] = {
        {"as saved", 0, 3, 256, 0},
        {"fault register 1", 1, 3, 256, -EINVAL},
        {"head 300 of 256", 0, 300, 256, -EINVAL},
        {"head 256 of 256", 0, 256, 256, -EINVAL},
        {"no queue, head 0", 0, 0, 0, 0},
        {"no queue, head 1", 0, 1, 0, -EINVAL},
    };
    for (const Case &c : cases) {
        // A new pair for each row keeps one row's changes, or a load that stopped partway, from
        // affecting the next.
        g_autofree IntelIommuDevice *src = saved_state_fixture();
        g_autofree IntelIommuDevice *dst = g_new0(IntelIommuDevice, 1);
        src->next_frcd_reg = c.next_frcd_reg;
        src->iq_head = c.iq_head;
        src->iq_size = c.iq_size;
        EXPECT_EQ(vmstate_save_then_load(&vmstate_vtd, src, dst), c.result) << c.what;
    }
}

} // namespace
