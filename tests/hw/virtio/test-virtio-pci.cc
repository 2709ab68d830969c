// The virtio PCI transport on the PCI test machine, through a test proxy
// around the test virtio device: identity and BARs, the legacy and modern
// register tables, MSI-X vectors, the configuration window, notify and
// its host notifiers, the refusals of realize and plug, and the checks of
// the transport's loaded state.  Register offsets and capability types
// come from the kernel's virtio PCI header.
#include "util/osdep.h"

#include "block/block-backend.h"
#include "block/recording-driver.h"
#include "hw/pci/msix.h"
#include "hw/virtio/virtio-balloon.h"
#include "hw/virtio/virtio-blk.h"
#include "hw/virtio/virtio-scsi.h"
#include "hw/virtio/virtio-rng.h"
#include "hw/virtio/virtio-serial.h"
#include "hw/zdev-properties-system.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie_regs.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/zdev-properties.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "sysemu/iothread.h"
#include "msi-fixture.h"
#include "pcie-fixture.h"
#include "virtio-test-transport.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <pthread.h>
#include <unistd.h>

// Our values, taken before the kernel's macros of the same names hide them.
namespace ours {
// These arrays copy the values as they stand here. Position matters: entry i is later compared
// with entry i of the kernel's list, so both lists need the same names in the same order.
constexpr uint32_t legacy[] = {
    VIRTIO_PCI_HOST_FEATURES, VIRTIO_PCI_GUEST_FEATURES, VIRTIO_PCI_QUEUE_PFN, VIRTIO_PCI_QUEUE_NUM,
    VIRTIO_PCI_QUEUE_SEL,     VIRTIO_PCI_QUEUE_NOTIFY,   VIRTIO_PCI_STATUS,    VIRTIO_PCI_ISR,
    VIRTIO_MSI_CONFIG_VECTOR, VIRTIO_MSI_QUEUE_VECTOR};
// A name added here has to be added at the same place in kernel_common. A list that is longer on
// one side does not compile, because the comparison takes two arrays of one length.
constexpr uint32_t common[] = {VIRTIO_PCI_COMMON_DFSELECT,  VIRTIO_PCI_COMMON_DF,
                               VIRTIO_PCI_COMMON_GFSELECT,  VIRTIO_PCI_COMMON_GF,
                               VIRTIO_PCI_COMMON_MSIX,      VIRTIO_PCI_COMMON_NUMQ,
                               VIRTIO_PCI_COMMON_STATUS,    VIRTIO_PCI_COMMON_CFGGENERATION,
                               VIRTIO_PCI_COMMON_Q_SELECT,  VIRTIO_PCI_COMMON_Q_SIZE,
                               VIRTIO_PCI_COMMON_Q_MSIX,    VIRTIO_PCI_COMMON_Q_ENABLE,
                               VIRTIO_PCI_COMMON_Q_NOFF,    VIRTIO_PCI_COMMON_Q_DESCLO,
                               VIRTIO_PCI_COMMON_Q_DESCHI,  VIRTIO_PCI_COMMON_Q_AVAILLO,
                               VIRTIO_PCI_COMMON_Q_AVAILHI, VIRTIO_PCI_COMMON_Q_USEDLO,
                               VIRTIO_PCI_COMMON_Q_USEDHI};
constexpr uint32_t caps[] = {VIRTIO_PCI_CAP_COMMON_CFG, VIRTIO_PCI_CAP_NOTIFY_CFG,
                             VIRTIO_PCI_CAP_ISR_CFG, VIRTIO_PCI_CAP_DEVICE_CFG,
                             VIRTIO_PCI_CAP_PCI_CFG};
// These field offsets have no counterpart list of constants below. They are checked against
// offsetof on the kernel's capability structures: bar at 4, offset at 8, length at 12, and the
// window's data right after the 16-byte common part.
constexpr uint32_t cap_fields[] = {VIRTIO_PCI_CAP_BAR, VIRTIO_PCI_CAP_OFFSET, VIRTIO_PCI_CAP_LENGTH,
                                   VIRTIO_PCI_CAP_DATA};
} // namespace ours

#include <linux/virtio_pci.h>

namespace {

// The initializers read the same as in the namespace above, but the kernel header is now included,
// so the same names expand to the kernel's macros. That is what makes the comparison meaningful.
constexpr uint32_t kernel_legacy[] = {
    VIRTIO_PCI_HOST_FEATURES, VIRTIO_PCI_GUEST_FEATURES, VIRTIO_PCI_QUEUE_PFN, VIRTIO_PCI_QUEUE_NUM,
    VIRTIO_PCI_QUEUE_SEL,     VIRTIO_PCI_QUEUE_NOTIFY,   VIRTIO_PCI_STATUS,    VIRTIO_PCI_ISR,
    VIRTIO_MSI_CONFIG_VECTOR, VIRTIO_MSI_QUEUE_VECTOR};
constexpr uint32_t kernel_common[] = {VIRTIO_PCI_COMMON_DFSELECT,  VIRTIO_PCI_COMMON_DF,
                                      VIRTIO_PCI_COMMON_GFSELECT,  VIRTIO_PCI_COMMON_GF,
                                      VIRTIO_PCI_COMMON_MSIX,      VIRTIO_PCI_COMMON_NUMQ,
                                      VIRTIO_PCI_COMMON_STATUS,    VIRTIO_PCI_COMMON_CFGGENERATION,
                                      VIRTIO_PCI_COMMON_Q_SELECT,  VIRTIO_PCI_COMMON_Q_SIZE,
                                      VIRTIO_PCI_COMMON_Q_MSIX,    VIRTIO_PCI_COMMON_Q_ENABLE,
                                      VIRTIO_PCI_COMMON_Q_NOFF,    VIRTIO_PCI_COMMON_Q_DESCLO,
                                      VIRTIO_PCI_COMMON_Q_DESCHI,  VIRTIO_PCI_COMMON_Q_AVAILLO,
                                      VIRTIO_PCI_COMMON_Q_AVAILHI, VIRTIO_PCI_COMMON_Q_USEDLO,
                                      VIRTIO_PCI_COMMON_Q_USEDHI};
constexpr uint32_t kernel_caps[] = {VIRTIO_PCI_CAP_COMMON_CFG, VIRTIO_PCI_CAP_NOTIFY_CFG,
                                    VIRTIO_PCI_CAP_ISR_CFG, VIRTIO_PCI_CAP_DEVICE_CFG,
                                    VIRTIO_PCI_CAP_PCI_CFG};
// VIRTIO_PCI_CAP_DATA is matched with pci_cfg_data, the first field after the common capability.
// The notify capability keeps its multiplier at the same offset, so the tests use the constant for
// both.
constexpr uint32_t kernel_cap_fields[] = {
    offsetof(struct virtio_pci_cap, bar), offsetof(struct virtio_pci_cap, offset),
    offsetof(struct virtio_pci_cap, length), offsetof(struct virtio_pci_cfg_cap, pci_cfg_data)};

// Both parameters share N, so arrays of unequal length fail to compile instead of being compared
// in part. Being constexpr, it runs within the static_asserts below and costs nothing at run time.
template <size_t N> constexpr bool same(const uint32_t (&a)[N], const uint32_t (&b)[N])
{
    for (size_t i = 0; i < N; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}
// From the kernel include on, the register names in the tests mean the kernel's values, while the
// transport's own header defines them for the device. These asserts are what lets the tests use
// one for the other; a difference stops the build.
static_assert(same(ours::legacy, kernel_legacy));
static_assert(same(ours::common, kernel_common));
static_assert(same(ours::caps, kernel_caps));
static_assert(same(ours::cap_fields, kernel_cap_fields));

#define TYPE_VIRTIO_TEST_PCI "virtio-test-pci"

// The proxy with its virtio device embedded in the same allocation. parent_obj has to stay first,
// since the code casts between Object, PCIDevice, VirtioPciProxy and this struct by address alone.
struct VirtioTestPci {
    VirtioPciProxy parent_obj;
    VirtioTestDevice vdev;
    // One counter per queue index, handed to the test device by pointer. The notify test reads it
    // to tell a handler that ran from a notifier that was merely signalled.
    int handled[8];
};

// Runs at creation, before any property is set, so make() can still change the child before
// realize. The 8 configuration bytes fix the size of the legacy BAR: 20 + 8 = 28, rounded up to
// 32.
void test_pci_instance_init(Object *obj)
{
    VirtioTestPci *s = reinterpret_cast<VirtioTestPci *>(obj);
    virtio_proxy_add_backend(obj, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_TEST_DEVICE);
    s->vdev.queues = 3;
    s->vdev.config_size = 8;
    // The counters live in the proxy, so the pointer stays valid for as long as the embedded
    // device does.
    s->vdev.handled = s->handled;
}

// The transport calls this hook to bring up the child. The child has to sit on the proxy's virtio
// bus before it is realized, and a failure of its realize goes back through errp and so fails the
// proxy's own.
void test_pci_realize(VirtioPciProxy *p, Error **errp)
{
    VirtioTestPci *s = reinterpret_cast<VirtioTestPci *>(p);
    // Two steps up from the test device: its first parent is the VirtioDevice, and that one's
    // parent is the Device which the bus and property calls take.
    Device *vdev = &s->vdev.parent_obj.parent_obj;
    zdev_set_parent_bus(vdev, &p->bus.parent_obj);
    object_property_set_bool(OBJECT(vdev), true, "realized", errp);
}

// Four vectors by default means valid numbers 0 to 3; the tests use 4 as the first one beyond the
// table. Host notifiers are on by default, which the notify test relies on.
const DeviceProperty test_pci_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtioPciProxy, flags, VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    DEFINE_PROP_UINT32("vectors", VirtioPciProxy, nvectors, 4),
    DEFINE_PROP_END_OF_LIST(),
};

// The ID a function with a legacy interface shows. A modern-only function shows the 1.0 base plus
// the virtio device number 0x7E instead, and the transitional one carries 0x7E as its subsystem
// ID.
constexpr uint16_t TEST_LEGACY_DEVICE_ID = 0x10FE;

void test_pci_class_init(ObjectClass *klass, void *)
{
    reinterpret_cast<DeviceClass *>(klass)->props = test_pci_properties;
    // The hook goes into the virtio proxy class, not the PCI class, so the transport's own realize
    // still runs around it.
    VIRTIO_PCI_CLASS(klass)->realize = test_pci_realize;
    PCIDeviceClass *k = reinterpret_cast<PCIDeviceClass *>(klass);
    k->device_id = TEST_LEGACY_DEVICE_ID;
}

// instance_size covers the embedded child and the counters as well as the proxy; instance_init
// builds the child inside that space.
const TypeRegistration test_pci_type = {
    .name = TYPE_VIRTIO_TEST_PCI,
    .parent = TYPE_VIRTIO_PCI,
    .instance_size = sizeof(VirtioTestPci),
    .instance_init = test_pci_instance_init,
    .class_init = test_pci_class_init,
};

// Where the fixture places the BARs. The largest modern BAR in these tests is 8 MiB (one page per
// queue), which ends at 0xE0800000 and so stays clear of the MSI-X table at 0xE1000000.
constexpr uint64_t IO_BASE = 0xC000;
constexpr uint64_t MEM_BASE = 0xE0000000;
constexpr uint64_t MSIX_BASE = 0xE1000000;

// Fixture for one proxy at a time. A test calls make(), which fills pci, s and vdev and programs
// the BARs; the register helpers below reach the device through those BARs, so they work only
// after a successful make().
class VirtioPciTest : public MsiTest {
protected:
    void SetUp() override
    {
        MsiTest::SetUp();
        virtio_test_init();
        // Types are registered for the whole process while SetUp runs for each test, so a
        // function-local static limits the registration to the first run. The comma expression
        // only gives it a value to hold.
        static bool once = (type_register_static(&test_pci_type), true);
        (void)once;
        tp_machine_done();
    }

    // A test proxy with the properties set, BARs placed and decoding on.
    VirtioTestPci *make(std::vector<std::pair<const char *, const char *>> props = {})
    {
        // Created but not yet realized: the properties and dropped features below have to be in
        // place before realize settles the interfaces, the offered features and the BARs.
        PCIDevice *d = pci_create(bus, -1, TYPE_VIRTIO_TEST_PCI);
        for (auto &[name, value] : props) {
            Error *err = nullptr;
            // Values are parsed from text, as a command line gives them. A property that fails to
            // parse marks the test as failed but does not end make().
            object_property_parse(OBJECT(d), value, name, &err);
            EXPECT_EQ(take_error(err), "");
        }
        // The cast is repeated here because the member s still points at an earlier device, or at
        // nothing, until realize has succeeded.
        reinterpret_cast<VirtioTestPci *>(d)->vdev.drop_features = drop_features;
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        // The printed form is taken first and from a copy, so err is still whole when take_error
        // turns it into last_error on the next line.
        last_report = err ? reported(err) : "";
        last_error = take_error(err);
        // On a refusal the caller gets null with the reason in last_error, while pci, s and vdev
        // keep what they held before. They must not be used as if they belonged to the refused
        // device.
        if (!last_error.empty()) {
            return nullptr;
        }
        pci = d;
        s = reinterpret_cast<VirtioTestPci *>(d);
        vdev = &s->vdev.parent_obj;
        // BAR 0 is the legacy I/O BAR, BAR 1 the MSI-X table and BAR 4 the modern memory BAR. BAR
        // 4 is 64 bits wide, so it takes the registers at +16 and +20, and the upper half is zero
        // for an address below 4 GiB.
        cfg_write(d, PCI_BASE_ADDRESS_0, uint32_t(IO_BASE), 4);
        cfg_write(d, PCI_BASE_ADDRESS_0 + 4, uint32_t(MSIX_BASE), 4);
        cfg_write(d, PCI_BASE_ADDRESS_0 + 16, uint32_t(MEM_BASE), 4);
        cfg_write(d, PCI_BASE_ADDRESS_0 + 20, 0, 4);
        // Decoding is switched on after the addresses are in place. Bus mastering is left off on
        // purpose of the tests that watch the transport turn it on; a test that needs it sets it
        // itself.
        cfg_write(d, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
        return s;
    }

    // Reads a legacy register through the I/O space, so BAR decoding is exercised too. v starts at
    // zero and the bytes land at its low end, which makes a narrow read come back zero-extended on
    // a little-endian host.
    uint32_t io_rd(uint32_t off, unsigned size)
    {
        uint64_t v = 0;
        address_space_read_full(io_as, IO_BASE + off, MEMTXATTRS_UNSPECIFIED,
                                reinterpret_cast<uint8_t *>(&v), int32_t(size));
        return uint32_t(v);
    }
    void io_wr(uint32_t off, uint32_t v, unsigned size)
    {
        address_space_write(io_as, IO_BASE + off, MEMTXATTRS_UNSPECIFIED,
                            reinterpret_cast<const uint8_t *>(&v), int32_t(size));
    }
    // off counts from the start of the modern BAR. The common configuration sits at offset 0
    // there, so the VIRTIO_PCI_COMMON_* offsets can be passed as they are; ISR, device and notify
    // regions follow at 0x1000, 0x2000 and 0x3000.
    uint32_t mem_rd(uint32_t off, unsigned size)
    {
        uint64_t v = 0;
        address_space_read_full(mem_as, MEM_BASE + off, MEMTXATTRS_UNSPECIFIED,
                                reinterpret_cast<uint8_t *>(&v), int32_t(size));
        return uint32_t(v);
    }
    // The size is part of what is tested: a two-byte write to the notify region and a four-byte
    // one at the same address take different paths.
    void mem_wr(uint32_t off, uint32_t v, unsigned size)
    {
        address_space_write(mem_as, MEM_BASE + off, MEMTXATTRS_UNSPECIFIED,
                            reinterpret_cast<const uint8_t *>(&v), int32_t(size));
    }
    // The first vendor capability of cfg_type, 0 when none.
    int find_cap(uint8_t type)
    {
        // Each capability holds its ID at +0 and the next offset at +1, and an offset of 0 ends
        // the list. Reading the config array directly avoids side effects, which a configuration
        // read of the window's data field would have.
        for (int at = pci->config[PCI_CAPABILITY_LIST]; at; at = pci->config[at + 1]) {
            // The ID is checked before the type, because the byte at +3 is the virtio type only in
            // a vendor capability.
            if (pci->config[at] == PCI_CAP_ID_VNDR && pci->config[at + 3] == type) {
                return at;
            }
        }
        return 0;
    }
    // Message control is the 16-bit word at +2 of the capability and its enable flag is bit 15, so
    // it is 0x80 in the high byte at +3. The same write leaves the function mask, bit 14, clear.
    void enable_msix() { cfg_write(pci, pci->msix_cap + 3, 0x80, 1); }

    // What the program prints for err on the terminal: the message, then
    // its hint.
    static std::string reported(const Error *err)
    {
        testing::internal::CaptureStderr();
        // error_report_err consumes the error it prints, hence the copy; the caller goes on to use
        // the original.
        error_report_err(error_copy(err));
        fflush(stderr);
        return testing::internal::GetCapturedStderr();
    }

    // A test that unplugs the device sets this back to null, since a derived fixture's TearDown
    // unplugs whatever it still points at.
    PCIDevice *pci = nullptr;
    VirtioTestPci *s = nullptr;
    VirtioDevice *vdev = nullptr;
    // Features the test device drops from its offer, set before realize.
    uint64_t drop_features = 0;
    // The terminal text of the last refusal, message and hint together; empty after a successful
    // make(). last_error holds the message without the hint.
    std::string last_report;
};

// With no MSI-X the legacy configuration starts at 20 and the vector count drops to 0 although the
// property asks for 4. The function offers both interfaces: legacy identity and BAR along with
// VERSION_1 and the modern capabilities.
TEST_F(VirtioPciTest, TransitionalIdentityAndBars)
{
    msi_supported = false; // as on the Xbox: no local APIC
    ASSERT_NE(make(), nullptr) << last_error;
    EXPECT_EQ(cfg_read(pci, PCI_VENDOR_ID, 2), PCI_VENDOR_ID_REDHAT_QUMRANET);
    EXPECT_EQ(cfg_read(pci, PCI_DEVICE_ID, 2), TEST_LEGACY_DEVICE_ID);
    EXPECT_EQ(cfg_read(pci, PCI_REVISION_ID, 1), 0u);
    EXPECT_EQ(cfg_read(pci, PCI_SUBSYSTEM_ID, 2), 0x7Eu);
    EXPECT_EQ(cfg_read(pci, PCI_SUBSYSTEM_VENDOR_ID, 2), PCI_VENDOR_ID_REDHAT_QUMRANET);
    EXPECT_EQ(cfg_read(pci, PCI_INTERRUPT_PIN, 1), 1u);
    EXPECT_FALSE(msix_present(pci)) << "no MSI-X without an interrupt controller for it";
    EXPECT_EQ(s->parent_obj.nvectors, 0u);
    EXPECT_EQ(memory_region_size(&s->parent_obj.bar), 32u) << "20 + 8 configuration bytes";
    // Four regions of 0x1000 bytes each: common, ISR, device and notify, at the offsets checked
    // below.
    EXPECT_EQ(memory_region_size(&s->parent_obj.modern_bar), 0x4000u);
    EXPECT_TRUE(virtio_host_feature_test(vdev, VIRTIO_F_VERSION_1));
    EXPECT_TRUE(virtio_host_feature_test(vdev, VIRTIO_F_BAD_FEATURE));

    // types and offsets are read in step, so an entry moved in one has to move in the other. The
    // order is that of the regions within the BAR, which has notify last.
    const uint8_t types[] = {VIRTIO_PCI_CAP_COMMON_CFG, VIRTIO_PCI_CAP_ISR_CFG,
                             VIRTIO_PCI_CAP_DEVICE_CFG, VIRTIO_PCI_CAP_NOTIFY_CFG};
    const uint32_t offsets[] = {0, 0x1000, 0x2000, 0x3000};
    for (unsigned i = 0; i < 4; i++) {
        int at = find_cap(types[i]);
        ASSERT_NE(at, 0) << int(types[i]);
        EXPECT_EQ(pci->config[at + VIRTIO_PCI_CAP_BAR], 4);
        EXPECT_EQ(pci_get_long(pci->config + at + VIRTIO_PCI_CAP_OFFSET), offsets[i]);
    }
    int notify = find_cap(VIRTIO_PCI_CAP_NOTIFY_CFG);
    // The notify capability is four bytes longer than the common form, because the offset
    // multiplier follows it. With a multiplier of 4, queue n is notified at 0x3000 + 4 * n.
    EXPECT_EQ(pci->config[notify + 2], sizeof(struct virtio_pci_notify_cap));
    EXPECT_EQ(pci_get_long(pci->config + notify + VIRTIO_PCI_CAP_DATA), 4u);
    EXPECT_NE(find_cap(VIRTIO_PCI_CAP_PCI_CFG), 0);
}

// Without the legacy interface the ID becomes 0x1040 + 0x7E = 0x10BE, the revision rises to 1, and
// the subsystem ID no longer carries the virtio device number.
TEST_F(VirtioPciTest, DisableLegacyGivesAModernOnlyFunction)
{
    ASSERT_NE(make({{"disable-legacy", "on"}}), nullptr) << last_error;
    EXPECT_EQ(cfg_read(pci, PCI_DEVICE_ID, 2), PCI_DEVICE_ID_VIRTIO_10_BASE + 0x7Eu);
    EXPECT_EQ(cfg_read(pci, PCI_REVISION_ID, 1), 1u);
    EXPECT_EQ(cfg_read(pci, PCI_SUBSYSTEM_ID, 2), PCI_SUBSYSTEM_ID_VIRTIO_DEFAULT);
    EXPECT_EQ(pci->io_regions[0].size, 0u) << "no legacy BAR";
}

TEST_F(VirtioPciTest, PagePerVqWidensTheNotifyRegion)
{
    ASSERT_NE(make({{"page-per-vq", "on"}}), nullptr) << last_error;
    // One page for each of 1024 possible queues makes a notify region of 4 MiB. With the three
    // regions before it that is more than 4 MiB, and a BAR is a power of two, so it becomes 8 MiB.
    EXPECT_EQ(memory_region_size(&s->parent_obj.modern_bar), 8u << 20);
    int notify = find_cap(VIRTIO_PCI_CAP_NOTIFY_CFG);
    EXPECT_EQ(pci_get_long(pci->config + notify + VIRTIO_PCI_CAP_DATA), 4096u);
    EXPECT_EQ(pci_get_long(pci->config + notify + VIRTIO_PCI_CAP_LENGTH), 4096u * 1024);
}

// Two refusals from one fixture: each make() creates a new proxy and replaces last_error. The
// substring search checks the message alone; the exact text and the hints are checked by the table
// in the next test.
TEST_F(VirtioPciTest, RealizeAndPlugRefusals)
{
    EXPECT_EQ(make({{"disable-legacy", "on"}, {"disable-modern", "on"}}), nullptr);
    EXPECT_NE(last_error.find("device cannot work as neither modern nor legacy mode is enabled"),
              std::string::npos)
        << last_error;
    EXPECT_EQ(make({{"iommu_platform", "on"}}), nullptr);
    EXPECT_NE(last_error.find("VIRTIO_F_IOMMU_PLATFORM was supported by neither legacy nor "
                              "transitional device"),
              std::string::npos)
        << last_error;
}

// One refused configuration and the text it must produce. without_version_1 is applied through
// drop_features, because the device's own offer is not a property of the proxy.
struct RefusalRow {
    const char *what;
    std::vector<std::pair<const char *, const char *>> props;
    bool without_version_1;
    const char *message;
    const char *hint; // null: none
};

TEST_F(VirtioPciTest, RefusalsPrintTheirMessageAndHint)
{
    const RefusalRow rows[] = {
        {"neither interface",
         {{"disable-legacy", "on"}, {"disable-modern", "on"}},
         false,
         "device cannot work as neither modern nor legacy mode is enabled",
         "Set either disable-modern or disable-legacy to off\n"},
        {"a device without VERSION_1 and legacy disabled",
         {{"disable-legacy", "on"}},
         true,
         "Device doesn't support modern mode, and legacy mode is disabled",
         "Set disable-legacy to off\n"},
        {"IOMMU on a transitional device",
         {{"iommu_platform", "on"}},
         false,
         "VIRTIO_F_IOMMU_PLATFORM was supported by neither legacy nor transitional device",
         nullptr},
    };
    for (const RefusalRow &row : rows) {
        SCOPED_TRACE(row.what);
        // Set afresh for each row, back to 0 where the device keeps its features. The shift needs
        // a 64-bit operand since VERSION_1 is bit 32.
        drop_features = row.without_version_1 ? uint64_t(1) << VIRTIO_F_VERSION_1 : 0;
        EXPECT_EQ(make(row.props), nullptr);
        EXPECT_EQ(last_error, row.message);
        // The expected end of the output: message, newline, then the hint if there is one.
        // Comparing the end leaves room for whatever prefix the program prints before the message,
        // while a missing or extra hint still fails.
        std::string tail = std::string(row.message) + "\n" + (row.hint ? row.hint : "");
        // Guards the subtraction in the next line: with a shorter report the start position would
        // wrap to a huge unsigned value and substr would throw.
        ASSERT_GE(last_report.size(), tail.size()) << last_report;
        EXPECT_EQ(last_report.substr(last_report.size() - tail.size()), tail) << last_report;
    }
}

// modern, device_id and revision are the expected outcome; props is the input. In these rows a
// modern function is also one without a legacy BAR, so one flag serves for both BAR checks.
struct BackendModeRow {
    const char *what;
    std::vector<std::pair<const char *, const char *>> props;
    bool modern;
    uint16_t device_id;
    uint8_t revision;
};

TEST_F(VirtioPciTest, ADeviceWithoutVersion1IsLegacyOnlyUnlessItsFeaturesAreIgnored)
{
    // Applies to both rows. In the first the transport falls back to legacy on its own; in the
    // second it is told to ignore what the device offers, and then stays modern even with legacy
    // disabled.
    drop_features = uint64_t(1) << VIRTIO_F_VERSION_1;
    const BackendModeRow rows[] = {
        {"legacy allowed", {}, false, TEST_LEGACY_DEVICE_ID, 0},
        {"backend features ignored",
         {{"disable-legacy", "on"}, {"x-ignore-backend-features", "on"}},
         true,
         uint16_t(PCI_DEVICE_ID_VIRTIO_10_BASE + 0x7E),
         1},
    };
    for (const BackendModeRow &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(make(row.props), nullptr) << last_error;
        // In the first row no property asked for this: the transport set the flag itself when it
        // found the device without VERSION_1.
        EXPECT_EQ(s->parent_obj.disable_modern, !row.modern);
        // Ignoring the backend's features keeps the modern interface but does not add the missing
        // bit to the offer.
        EXPECT_FALSE(virtio_host_feature_test(vdev, VIRTIO_F_VERSION_1));
        EXPECT_EQ(cfg_read(pci, PCI_DEVICE_ID, 2), row.device_id);
        EXPECT_EQ(cfg_read(pci, PCI_REVISION_ID, 1), row.revision);
        EXPECT_EQ(find_cap(VIRTIO_PCI_CAP_COMMON_CFG) != 0, row.modern);
        EXPECT_EQ(pci->io_regions[4].size != 0, row.modern) << "the modern BAR";
        EXPECT_EQ(pci->io_regions[0].size != 0, !row.modern) << "the legacy BAR";
        // Unplugged before the next row, whose device is given the same BAR addresses. s and vdev
        // dangle from here until the next make().
        object_unparent(OBJECT(pci));
        pci = nullptr;
    }
}

TEST_F(VirtioPciTest, LegacyRegisterTable)
{
    msi_supported = false;
    ASSERT_NE(make(), nullptr) << last_error;
    // The legacy register is 32 bits wide, so it shows the low half of the offer; VERSION_1, bit
    // 32, cannot be seen through it.
    EXPECT_EQ(io_rd(VIRTIO_PCI_HOST_FEATURES, 4), uint32_t(vdev->host_features));
    EXPECT_EQ(io_rd(1, 1), 0xFFu) << "an unlisted offset";
    EXPECT_EQ(io_rd(VIRTIO_PCI_QUEUE_NOTIFY, 2), 0xFFFFu);
    EXPECT_EQ(io_rd(VIRTIO_PCI_QUEUE_NUM, 2), 16u);

    // The queue size is read-only for a legacy driver, so the write is logged as a guest error.
    // Address 0xc in the message is the offset of the register, 12.
    std::string log = guest_errors([&] { io_wr(VIRTIO_PCI_QUEUE_NUM, 8, 2); });
    EXPECT_NE(log.find("virtio_ioport_write: unexpected address 0xc value 0x8"), std::string::npos)
        << log;

    // Selecting queue 2 first gives the register a value that the refused write can be seen to
    // leave alone. Queue numbers run from 0 to 1023.
    io_wr(VIRTIO_PCI_QUEUE_SEL, 2, 2);
    io_wr(VIRTIO_PCI_QUEUE_SEL, 1024, 2);
    EXPECT_EQ(io_rd(VIRTIO_PCI_QUEUE_SEL, 2), 2u) << "1024 is no queue";

    // A bad-feature write takes the device's bad set (none here).
    io_wr(VIRTIO_PCI_GUEST_FEATURES, 1u << VIRTIO_F_BAD_FEATURE | 1u << 28, 4);
    // The write had bit 28 set as well, but with the bad-feature bit present the driver's value is
    // thrown away as a whole, so nothing is left.
    EXPECT_EQ(vdev->guest_features, 0u);
    io_wr(VIRTIO_PCI_GUEST_FEATURES, 1u << 28, 4);
    EXPECT_EQ(io_rd(VIRTIO_PCI_GUEST_FEATURES, 4), 1u << 28);

    // Queue addresses, then address 0 resets every queue.
    io_wr(VIRTIO_PCI_QUEUE_SEL, 0, 2);
    // The register takes a page number: 0x10 * 4096 = 0x10000. The available ring follows the 16
    // descriptors of 16 bytes each, at 0x10000 + 0x100.
    io_wr(VIRTIO_PCI_QUEUE_PFN, 0x10, 4);
    io_wr(VIRTIO_PCI_QUEUE_SEL, 1, 2);
    io_wr(VIRTIO_PCI_QUEUE_PFN, 0x20, 4);
    EXPECT_EQ(io_rd(VIRTIO_PCI_QUEUE_PFN, 4), 0x20u);
    EXPECT_EQ(virtqueue_get_desc_addr(vdev, 0), 0x10000u);
    EXPECT_EQ(virtqueue_get_avail_addr(vdev, 0), 0x10000u + 16 * 16);
    // Queue 1 is selected at this point, yet queue 0 loses its address too and the accepted
    // features go: address 0 is a device reset, not a change of one queue.
    io_wr(VIRTIO_PCI_QUEUE_PFN, 0, 4);
    EXPECT_EQ(virtqueue_get_desc_addr(vdev, 0), 0u);
    EXPECT_EQ(virtqueue_get_desc_addr(vdev, 1), 0u);
    EXPECT_EQ(vdev->guest_features, 0u);

    // Device configuration starts at 20 without MSI-X, over the vectors.
    vdev->config[0] = 0xA5;
    // The vector register's offset is 20, the same place where the device's first configuration
    // byte shows while MSI-X is off.
    EXPECT_EQ(io_rd(VIRTIO_MSI_CONFIG_VECTOR, 1), 0xA5u);

    // Without MSI-X every vector reads back as none.
    mem_wr(VIRTIO_PCI_COMMON_MSIX, 1, 2);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_MSIX, 2), 0xFFFFu);
    mem_wr(VIRTIO_PCI_COMMON_Q_MSIX, 0, 2);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_MSIX, 2), 0xFFFFu);
}

// Status is one register behind two interfaces. The modern write already brings it to 3, so the
// final legacy write changes no status bit and still turns bus mastering on: it is the legacy path
// with value 3 that counts.
TEST_F(VirtioPciTest, OnlyALegacyStatusOfThreeSetsBusMastering)
{
    ASSERT_NE(make(), nullptr) << last_error;
    io_wr(VIRTIO_PCI_STATUS, 1, 1);
    EXPECT_FALSE(pci->config[PCI_COMMAND] & PCI_COMMAND_MASTER);
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 3, 1);
    EXPECT_FALSE(pci->config[PCI_COMMAND] & PCI_COMMAND_MASTER) << "a modern write never does";
    io_wr(VIRTIO_PCI_STATUS, 3, 1);
    EXPECT_TRUE(pci->config[PCI_COMMAND] & PCI_COMMAND_MASTER);
    EXPECT_EQ(io_rd(VIRTIO_PCI_STATUS, 1), 3u);
}

// Once the driver set DRIVER_OK the queues are served (on an I/O thread for
// some devices, which reads their layout without a lock): a later change of
// a queue's size or rings or of the features is a guest error and leaves
// them as they were; after a reset the driver sets them up again.
TEST_F(VirtioPciTest, LayoutAndFeaturesStayAsSetUpOnceTheDriverIsOk)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // Runs the write while collecting guest errors and looks for the refusal naming what was
    // changed. The callers then check that the old value is still there, since the message alone
    // does not prove that.
    auto expect_refused = [&](const char *what, const std::function<void()> &write) {
        std::string log = guest_errors(write);
        EXPECT_NE(log.find(std::string(what) + " changed after DRIVER_OK: ignored"),
                  std::string::npos)
            << log;
    };

    // A modern driver.
    mem_wr(VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    mem_wr(VIRTIO_PCI_COMMON_Q_SIZE, 8, 2);
    mem_wr(VIRTIO_PCI_COMMON_Q_DESCLO, 0x1000, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_AVAILLO, 0x1100, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_USEDLO, 0x2000, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    // ACKNOWLEDGE 1, DRIVER 2 and DRIVER_OK 4, without FEATURES_OK 8. Leaving that bit out matters
    // for the feature check below, which must be refused because of DRIVER_OK and nothing else.
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0x07, 1);
    // Size and addresses are staged, so these writes raise no error by themselves. Writing the
    // enable register is what would apply them, and that is where the refusal is expected.
    mem_wr(VIRTIO_PCI_COMMON_Q_SIZE, 4, 2);
    mem_wr(VIRTIO_PCI_COMMON_Q_DESCLO, 0x3000, 4);
    expect_refused("a queue's size", [&] { mem_wr(VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2); });
    // Still the values from before DRIVER_OK: size 8 rather than 4, and the descriptors at 0x1000
    // rather than 0x3000.
    EXPECT_EQ(virtqueue_get_num(vdev, 0), 8);
    EXPECT_EQ(virtqueue_get_desc_addr(vdev, 0), 0x1000u);
    mem_wr(VIRTIO_PCI_COMMON_GFSELECT, 0, 4);
    expect_refused("the features", [&] { mem_wr(VIRTIO_PCI_COMMON_GF, 1u << 28, 4); });
    EXPECT_EQ(vdev->guest_features, 0u) << "no FEATURES_OK: only DRIVER_OK refuses it";

    // A legacy driver, after a reset.
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0, 1);
    io_wr(VIRTIO_PCI_QUEUE_SEL, 0, 2);
    io_wr(VIRTIO_PCI_QUEUE_PFN, 0x10, 4);
    io_wr(VIRTIO_PCI_GUEST_FEATURES, 1u << 28, 4);
    io_wr(VIRTIO_PCI_STATUS, 0x07, 1);
    expect_refused("a queue's rings", [&] { io_wr(VIRTIO_PCI_QUEUE_PFN, 0x20, 4); });
    EXPECT_EQ(virtqueue_get_desc_addr(vdev, 0), 0x10000u);
    expect_refused("the features", [&] { io_wr(VIRTIO_PCI_GUEST_FEATURES, 0, 4); });
    EXPECT_EQ(vdev->guest_features, 1u << 28);
    // Address 0 still resets.
    io_wr(VIRTIO_PCI_QUEUE_PFN, 0, 4);
    // The status is back to 0, so DRIVER_OK no longer holds and the next ring address is accepted:
    // 0x20 * 4096 = 0x20000.
    EXPECT_EQ(vdev->status, 0);
    io_wr(VIRTIO_PCI_QUEUE_PFN, 0x20, 4);
    EXPECT_EQ(virtqueue_get_desc_addr(vdev, 0), 0x20000u);
}

TEST_F(VirtioPciTest, ClearingBusMasteringClearsDriverOk)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // This legacy write of 3 turns bus mastering on, so that the configuration write below really
    // takes it away. Without it there would be no change from on to off to react to.
    io_wr(VIRTIO_PCI_STATUS, 3, 1);
    io_wr(VIRTIO_PCI_STATUS, 7, 1);
    // The command word without the master bit. A device that cannot reach memory cannot serve its
    // queues, so status 7 loses DRIVER_OK (4) and becomes 3.
    cfg_write(pci, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(vdev->status, 3);
}

TEST_F(VirtioPciTest, ModernCommonConfigurationTable)
{
    ASSERT_NE(make(), nullptr) << last_error;
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    // The select register picks which 32 bits of the feature set the data register shows. With 1
    // it is bits 32 to 63, so VERSION_1 appears as bit 0.
    mem_wr(VIRTIO_PCI_COMMON_DFSELECT, 1, 4);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_DF, 4), 1u) << "VERSION_1 is bit 32";
    mem_wr(VIRTIO_PCI_COMMON_DFSELECT, 0, 4);
    // A modern driver is not offered the bits that belong to the legacy interface, so the low half
    // is the offer with those masked out.
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_DF, 4),
              uint32_t(vdev->host_features & ~vdc->legacy_features));
    mem_wr(VIRTIO_PCI_COMMON_DFSELECT, 2, 4);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_DF, 4), 0u);

    mem_wr(VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    mem_wr(VIRTIO_PCI_COMMON_GF, 1, 4);
    // A 1 written to the upper half lands at bit 32. Writing one half keeps the other.
    EXPECT_EQ(vdev->guest_features, uint64_t(1) << 32);
    mem_wr(VIRTIO_PCI_COMMON_GFSELECT, 2, 4);
    mem_wr(VIRTIO_PCI_COMMON_GF, 0xFFFFFFFF, 4);
    EXPECT_EQ(vdev->guest_features, uint64_t(1) << 32) << "gfselect 2 is ignored";
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_GF, 4), 0u);

    // num_queues counts to the highest existing queue, gaps included.
    virtio_queue_del(vdev, 1);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_NUMQ, 2), 3u);

    // The staged size shows only once the queue is enabled, by any value.
    mem_wr(VIRTIO_PCI_COMMON_Q_SELECT, 2, 2);
    mem_wr(VIRTIO_PCI_COMMON_Q_SIZE, 8, 2);
    // The old size, 16, while 8 is merely staged.
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_SIZE, 2), 16u);
    mem_wr(VIRTIO_PCI_COMMON_Q_DESCLO, 0x1000, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_DESCHI, 0, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_AVAILLO, 0x1100, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_USEDLO, 0x2000, 4);
    // Writes 0, and the queue is enabled all the same: the write itself is the trigger, not its
    // value.
    mem_wr(VIRTIO_PCI_COMMON_Q_ENABLE, 0, 2);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_ENABLE, 2), 1u);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_SIZE, 2), 8u);
    EXPECT_EQ(virtqueue_get_avail_addr(vdev, 2), 0x1100u);
    // The notify offset equals the queue number, which kick() multiplies by the capability's
    // multiplier to find the queue's address.
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_NOFF, 2), 2u);
    // Beyond the range of queue numbers, so the selector stays at 2.
    mem_wr(VIRTIO_PCI_COMMON_Q_SELECT, 4096, 2);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_SELECT, 2), 2u);
    // Offset 2 lies inside the four-byte dfselect register but is no register of its own. An
    // unlisted read gives 0 here, where the legacy table gives all ones.
    EXPECT_EQ(mem_rd(2, 2), 0u) << "an unlisted offset";
}

TEST_F(VirtioPciTest, MsixMovesTheLegacyConfigurationAndRefusesVectorsBeyondTheTable)
{
    ASSERT_NE(make(), nullptr) << last_error;
    ASSERT_TRUE(msix_present(pci));
    // The size is taken for the layout with MSI-X, although it is not enabled yet, so the BAR need
    // not grow when the driver switches it on.
    EXPECT_EQ(memory_region_size(&s->parent_obj.bar), 32u) << "24 + 8 rounded up";
    vdev->config[0] = 0x5A;
    EXPECT_EQ(io_rd(20, 1), 0x5Au);
    // Enabling MSI-X makes the two 16-bit vector registers appear at 20 to 23, which pushes the
    // device configuration from 20 to 24. The same byte is read before and after to show the move.
    enable_msix();
    EXPECT_EQ(io_rd(24, 1), 0x5Au);
    io_wr(VIRTIO_MSI_CONFIG_VECTOR, 3, 2);
    EXPECT_EQ(io_rd(VIRTIO_MSI_CONFIG_VECTOR, 2), 3u);
    // Vector 3 is the last of the table. Writing 4 does not keep the 3 set before: the register
    // then reads as no vector, which is how a driver learns that the assignment failed.
    io_wr(VIRTIO_MSI_CONFIG_VECTOR, 4, 2);
    EXPECT_EQ(io_rd(VIRTIO_MSI_CONFIG_VECTOR, 2), 0xFFFFu) << "the table has 4 vectors";
}

TEST_F(VirtioPciTest, MaskedVectorSetsItsPendingBit)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // An MSI-X message is a memory write by the device, so bus mastering is turned on. Otherwise
    // an empty list of writes would prove nothing about the mask.
    cfg_write(pci, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    enable_msix();
    mem_wr(VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    mem_wr(VIRTIO_PCI_COMMON_Q_MSIX, 1, 2);
    ASSERT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_MSIX, 2), 1u);
    // Mask vector 1 (control word of entry 1).
    address_space_stl_le(mem_as, MSIX_BASE + 16 + 12, 1, MEMTXATTRS_UNSPECIFIED, nullptr);
    // Raises the interrupt as a completed request would. Queue 0 was given vector 1 above, the
    // entry that has just been masked.
    virtqueue_raise_irq(virtio_queue_at(vdev, 0));
    EXPECT_TRUE(writes.empty());
    // The pending bits start at 0x800 of the MSI-X BAR, one bit per vector, so vector 1 is the
    // value 2. The message is held there instead of being sent.
    uint32_t pba = address_space_ldl_le(mem_as, MSIX_BASE + 0x800, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(pba & 2, 2u);
}

TEST_F(VirtioPciTest, IntxFollowsIsrBitZeroWithoutMsix)
{
    msi_supported = false;
    ASSERT_NE(make(), nullptr) << last_error;
    // Drops the line changes that came with setting up the device, so the last entry belongs to
    // the interrupt raised next.
    tp_sink_calls.clear();
    virtqueue_raise_irq(virtio_queue_at(vdev, 0));
    // Fatal on purpose: back() on an empty list is undefined.
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 1);
    EXPECT_EQ(io_rd(VIRTIO_PCI_ISR, 1), 1u);
    EXPECT_EQ(tp_sink_calls.back().second, 0) << "reading ISR lowers the line";
    // The first read cleared the bit as well as lowering the line, so a handler on a shared line
    // sees that the device has nothing more to report.
    EXPECT_EQ(io_rd(VIRTIO_PCI_ISR, 1), 0u);
}

// One access through the window in configuration space: the offset into the modern BAR, the
// length, and whether the access should arrive at dfselect.
struct WindowRow {
    const char *what;
    uint32_t offset;
    uint32_t length;
    bool reaches;
};

TEST_F(VirtioPciTest, ConfigurationWindowReachesOnlyWholeRegionAccesses)
{
    // Length 0 and 3 are no access sizes. Offset 2 with length 4 is rounded down to 0, which is
    // dfselect again. 0x4000 is the first byte after the last region. 0xFFFFFFFC + 4 wraps to 0 in
    // 32 bits, so a range check on the plain sum would let it through.
    const WindowRow rows[] = {
        {"4 bytes of dfselect", VIRTIO_PCI_COMMON_DFSELECT, 4, true},
        {"length 0", VIRTIO_PCI_COMMON_DFSELECT, 0, false},
        {"length 3", VIRTIO_PCI_COMMON_DFSELECT, 3, false},
        {"rounded down to the length", 0x2, 4, true},
        {"past the last region", 0x4000, 4, false},
        {"offset near 2^32", 0xFFFFFFFC, 4, false},
    };
    ASSERT_NE(make(), nullptr) << last_error;
    int cap = find_cap(VIRTIO_PCI_CAP_PCI_CFG);
    ASSERT_NE(cap, 0);
    for (const WindowRow &row : rows) {
        SCOPED_TRACE(row.what);
        // Cleared for each row, so a value left by an earlier one cannot pass for a write that
        // arrived.
        s->parent_obj.dfselect = 0;
        // Offset and length have to be set before the data field is touched, because the access to
        // the data field is what carries out the transfer.
        cfg_write(pci, cap + VIRTIO_PCI_CAP_OFFSET, row.offset, 4);
        cfg_write(pci, cap + VIRTIO_PCI_CAP_LENGTH, row.length, 4);
        cfg_write(pci, cap + VIRTIO_PCI_CAP_DATA, 0x1234, 4);
        EXPECT_EQ(s->parent_obj.dfselect, row.reaches ? 0x1234u : 0u);
        // A new value put straight into the register tells the two outcomes of the read apart:
        // 0x77 comes from the BAR, while 0x1234 is what the write above left in the configuration
        // bytes.
        s->parent_obj.dfselect = 0x77;
        uint32_t read = cfg_read(pci, cap + VIRTIO_PCI_CAP_DATA, 4);
        EXPECT_EQ(read, row.reaches ? 0x77u : 0x1234u);
    }
}

TEST_F(VirtioPciTest, TwoByteNotifySignalsTheBoundNotifierAndFourBytesReachTheRegister)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // Queue 0 gets its rings before DRIVER_OK, so that it is a set-up queue when the host
    // notifiers are bound.
    virtqueue_set_rings(vdev, 0, 0x1000, 0x1100, 0x2000);
    mem_wr(VIRTIO_PCI_COMMON_STATUS, VIRTIO_CONFIG_S_DRIVER_OK, 1);
    ASSERT_TRUE(s->parent_obj.bus.ioeventfd_active);
    EventNotifier *n = virtqueue_get_host_notifier(virtio_queue_at(vdev, 0));
    // Clears a signal that may come from starting the notifiers, so the next check sees the
    // guest's write alone.
    event_notifier_test_and_clear(n);
    int before = s->handled[0];
    // Queue 0's notify address. The two-byte write matches the bound notifier and just signals it;
    // the handler has not run, because nothing here runs the main loop.
    mem_wr(0x3000, 0, 2);
    EXPECT_TRUE(event_notifier_test_and_clear(n));
    EXPECT_EQ(s->handled[0], before);
    // The same address with four bytes does not match the binding, falls through to the register
    // and calls the queue's handler at once, leaving the notifier unsignalled.
    mem_wr(0x3000, 0, 4);
    EXPECT_EQ(s->handled[0], before + 1);
    EXPECT_FALSE(event_notifier_test_and_clear(n));

    // The legacy notify register is bound too.
    io_wr(VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
    EXPECT_TRUE(event_notifier_test_and_clear(n));
}

TEST_F(VirtioPciTest, LoadedQueueVectorBeyondTheTableFailsAndChangesNothing)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // Loading goes through the bus class, the way the virtio device reaches its transport without
    // knowing its type.
    VirtioBusClass *k = VIRTIO_BUS_GET_CLASS(&s->parent_obj.bus);
    // The table has 4 entries, so 4 is the first number outside it and 0x7FFF lies far outside.
    // Neither is VIRTIO_VECTOR_NONE, the value that stands for no vector.
    for (uint16_t vector : {uint16_t(4), uint16_t(0x7FFF)}) {
        SCOPED_TRACE(vector);
        // The stream holds the vector as a big-endian 16-bit number, high byte first.
        const uint8_t bytes[] = {uint8_t(vector >> 8), uint8_t(vector)};
        ZYVAFile *f = zyva_file_new_input_buffer(bytes);
        EXPECT_EQ(k->load_queue(&pci->zdev, 0, f), -EINVAL);
        zyva_file_close(f);
        // Checked after each failure: the refused number must not have been stored, as it would
        // later index the vector table.
        EXPECT_EQ(virtqueue_get_vector(vdev, 0), VIRTIO_VECTOR_NONE);
    }
    const uint8_t ok[] = {0, 2};
    ZYVAFile *f = zyva_file_new_input_buffer(ok);
    // Vector 2 is within the table. The next checks also look the queue up by its vector, because
    // loading has to enter it into that list and not merely store the number.
    EXPECT_EQ(k->load_queue(&pci->zdev, 0, f), 0);
    zyva_file_close(f);
    EXPECT_EQ(virtqueue_get_vector(vdev, 0), 2);
    EXPECT_EQ(virtio_vector_queue_first(vdev, 2), virtio_queue_at(vdev, 0));
}

// Adds a recording block node under a backend and the helpers that play a modern guest driver. The
// usual order is make_blk, negotiate, enable_queue, a status write of 0x0F, publish, kick, then
// one of the waits. make_blk sets pci and vdev but not s.
class VirtioBlkPciTest : public VirtioPciTest {
protected:
    void serve_in_iothread(int64_t poll_max_ns);
    void SetUp() override
    {
        VirtioPciTest::SetUp();
        // The block layer and the recording driver are registered for the process, hence once,
        // while the node and its backend are made anew for each test.
        static bool once = (bdrv_init(), recording_driver_register(), true);
        (void)once;
        recording_reset_config();
        node = recording_open();
        backend = blk_new(0, BLK_PERM_ALL);
        // Backend and node are held separately, so TearDown gives up each of them.
        blk_insert_bs(backend, node, &error_abort);
    }
    void TearDown() override
    {
        // The device goes first because it still uses the backend, then the backend and last the
        // node under it. A test that has already unplugged its device left pci null.
        if (pci) {
            object_unparent(OBJECT(pci));
            pci = nullptr;
        }
        blk_unref(backend);
        bdrv_unref(node);
        VirtioPciTest::TearDown();
    }
    // Runs the main loop until the used index of the ring at used reaches n.
    bool wait_used(uint64_t used, uint16_t n)
    {
        // The used index is the 16-bit word at +2 of the used ring. The passes do not block, so
        // the loop is bounded by their number; the tests complete too few requests for the index
        // to wrap.
        for (int i = 0; i < 100000 && ram_r16(used + 2) < n; i++) {
            main_loop_wait(true);
        }
        return ram_r16(used + 2) >= n;
    }

    // Long enough for a slow host, as a passing test returns on the completion. It is spent in
    // full only when the completion never comes.
    static constexpr int64_t USED_WAIT_MS = 30000;
    static constexpr int64_t USED_TICK_MS = 10;

    // Like wait_used, for a queue an I/O thread serves: blocking passes,
    // woken by the completion's guest notifier however long the thread
    // takes, until USED_WAIT_MS have passed.  A timer ends each pass within
    // USED_TICK_MS, so the deadline is seen when nothing else comes.
    static bool wait_used_blocking(uint64_t used, uint16_t n)
    {
        return wait_blocking([&] { return ram_r16(used + 2) >= n; });
    }

    template <typename Done> static bool wait_blocking(Done done)
    {
        // The callback does nothing: the timer exists to make a blocking main loop pass return.
        Timer *tick = timer_new_ms(
            ZYVA_CLOCK_REALTIME, [](void *) {}, nullptr);
        const int64_t deadline = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + USED_WAIT_MS;
        while (!done() && zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) < deadline) {
            // Armed again for each pass, since a timer fires once.
            timer_mod(tick, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + USED_TICK_MS);
            main_loop_wait(false);
        }
        timer_del(tick);
        timer_free(tick);
        // Asked once more instead of returning the loop's reason, so a condition met just as the
        // deadline passed still counts.
        return done();
    }

    // A realized virtio-blk-pci with the properties, its modern BAR placed
    // and bus mastering on; null with last_error when it refuses.
    VirtioBlock *make_blk(std::vector<std::pair<const char *, const char *>> props = {},
                          IOThread *iothread = nullptr, PCIBus *on = nullptr, int devfn = -1)
    {
        // A bus other than the fixture's can be given, with a fixed address, for the Express
        // tests. With -1 the bus assigns the address.
        PCIDevice *d = pci_create(on ? on : bus, devfn, "virtio-blk-pci");
        zdev_prop_set_drive(&d->zdev, "drive", backend, &error_abort);
        for (auto &[name, value] : props) {
            Error *err = nullptr;
            object_property_parse(OBJECT(d), value, name, &err);
            EXPECT_EQ(take_error(err), "");
        }
        if (iothread) {
            // As the link property stores it: with a reference of its own.
            Object *child = object_resolve_path_component(OBJECT(d), "virtio-backend");
            object_ref(OBJECT(iothread));
            VIRTIO_BLK(child)->conf.iothread = OBJECT(iothread);
        }
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        last_error = take_error(err);
        if (!last_error.empty()) {
            // A refused device is removed right away, which frees the backend for another attempt;
            // pci and vdev are not touched.
            object_unparent(OBJECT(d));
            return nullptr;
        }
        pci = d;
        // Places the modern BAR alone, so mem_rd and mem_wr work on this device and the legacy I/O
        // helpers do not. Bus mastering is on from the start because the device reads its rings
        // from guest memory.
        cfg_write(d, PCI_BASE_ADDRESS_0 + 16, uint32_t(MEM_BASE), 4);
        cfg_write(d, PCI_BASE_ADDRESS_0 + 20, 0, 4);
        cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        vdev = virtio_bus_get_device(&VIRTIO_PCI(d)->bus);
        return VIRTIO_BLK(vdev);
    }

    // A modern driver's feature negotiation, with or without event index.
    void negotiate(bool event_idx)
    {
        // The low half carries the event index bit or nothing, the high half VERSION_1. Both have
        // to be written before FEATURES_OK closes the negotiation.
        mem_wr(VIRTIO_PCI_COMMON_GFSELECT, 0, 4);
        mem_wr(VIRTIO_PCI_COMMON_GF, event_idx ? 1u << VIRTIO_RING_F_EVENT_IDX : 0u, 4);
        mem_wr(VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
        mem_wr(VIRTIO_PCI_COMMON_GF, 1, 4);
        // Gives 0x0B. The tests write 0x0F later, adding DRIVER_OK once their queues are enabled,
        // as the layout is fixed from then on.
        mem_wr(VIRTIO_PCI_COMMON_STATUS,
               VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK,
               1);
    }

    // A queue of 16 entries laid out from base: descriptors, available and
    // used rings, request headers, data buffers.
    struct Queue {
        uint16_t index;
        uint64_t base;
        // Counts the requests placed in memory, while published counts those the device has been
        // told of. A gap between them lets a test prepare a request before the device may see it.
        uint16_t laid_out = 0;
        uint16_t published = 0;
        // 16 descriptors of 16 bytes fill exactly 0x100. The available ring needs 38 bytes and the
        // used ring 134, so both fit in front of the headers at 0x400.
        uint64_t desc() const { return base; }
        uint64_t avail() const { return base + 0x100; }
        uint64_t used() const { return base + 0x200; }
        // 32 bytes for each request: the 16-byte header, then the status byte at +16. Sixteen of
        // them end at 0x600, below the buffers at 0x800.
        uint64_t hdr(unsigned j) const { return base + 0x400 + 32 * j; }
        uint64_t buf(unsigned j) const { return base + 0x800 + 512 * j; }
    };
    // Five requests of three descriptors fit.
    static constexpr unsigned QUEUE_SIZE = 16;
    // 0x800 + 512 * 16 = 0x2800 bytes, so queues whose bases are at least 0x4000 apart do not
    // overlap.
    static constexpr size_t QUEUE_BYTES = 0x800 + 512 * QUEUE_SIZE;

    // The rings start zeroed, as a driver hands them over: an earlier test
    // of the process may have left its own there.
    void enable_queue(const Queue &q)
    {
        memset(test_ram(q.base), 0, QUEUE_BYTES);
        // The registers that follow act on the selected queue, so the selection comes first and
        // the enable, which applies the staged values, last. The high address halves stay at 0, as
        // the bases lie below 4 GiB.
        mem_wr(VIRTIO_PCI_COMMON_Q_SELECT, q.index, 2);
        mem_wr(VIRTIO_PCI_COMMON_Q_SIZE, QUEUE_SIZE, 2);
        mem_wr(VIRTIO_PCI_COMMON_Q_DESCLO, uint32_t(q.desc()), 4);
        mem_wr(VIRTIO_PCI_COMMON_Q_AVAILLO, uint32_t(q.avail()), 4);
        mem_wr(VIRTIO_PCI_COMMON_Q_USEDLO, uint32_t(q.used()), 4);
        mem_wr(VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    }

    // Lays out the next request on q without publishing it: a header of
    // type, a writable buffer of len bytes and the status byte, and its
    // entry in the available ring.
    void lay_out(Queue &q, uint32_t type, uint32_t len)
    {
        // Request j takes descriptors 3j to 3j + 2: the first 0 to 2, the fifth 12 to 14. A sixth
        // would need 15 to 17 and run off the ring.
        unsigned j = q.laid_out++;
        unsigned d = 3 * j;
        // The block request header: the type at 0, a reserved word at 4 and the sector at 8. Reads
        // therefore start at sector 0.
        ram_w32(q.hdr(j), type);
        ram_w32(q.hdr(j) + 4, 0);
        ram_w64(q.hdr(j) + 8, 0);
        // A value the device does not write as a status, so a request that was never completed can
        // be told from a successful one, whose status is 0.
        test_ram(q.hdr(j) + 16)[0] = 0xEE;
        put(q.desc() + 16 * d, q.hdr(j), 16, VRING_DESC_F_NEXT, uint16_t(d + 1));
        put(q.desc() + 16 * (d + 1), q.buf(j), len, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE,
            uint16_t(d + 2));
        put(q.desc() + 16 * (d + 2), q.hdr(j) + 16, 1, VRING_DESC_F_WRITE, 0);
        // The ring entries start after the flags and index words, two bytes each, and hold the
        // number of the chain's first descriptor.
        ram_w16(q.avail() + 4 + 2 * (j % QUEUE_SIZE), uint16_t(d));
    }

    // Publishes every request laid out on q: the index moves last.
    static void publish_laid_out(Queue &q)
    {
        q.published = q.laid_out;
        // This store is what hands the requests over: the device reads the ring entries up to this
        // index.
        ram_w16(q.avail() + 2, q.published);
    }

    void publish(Queue &q, uint32_t type, uint32_t len)
    {
        lay_out(q, type, len);
        publish_laid_out(q);
    }

    // Writes one descriptor of 16 bytes: address at 0, length at 8, flags at 12 and next at 14.
    // next has a meaning only with the NEXT flag.
    static void put(uint64_t at, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next)
    {
        ram_w64(at, addr);
        ram_w32(at + 8, len);
        ram_w16(at + 12, flags);
        ram_w16(at + 14, next);
    }

    // A two-byte write to q's notify address, which signals its notifier.
    void kick(const Queue &q)
    {
        // The address is found the way a driver finds it, from the capability and the queue's
        // notify offset. For queue 35 with a multiplier of 4 it is 0x3000 + 35 * 4 = 0x308C. The
        // queue stays selected afterwards.
        int cap = find_cap(VIRTIO_PCI_CAP_NOTIFY_CFG);
        ASSERT_NE(cap, 0);
        uint32_t offset = cfg_read(pci, uint32_t(cap) + 8, 4);
        uint32_t multiplier = cfg_read(pci, uint32_t(cap) + 16, 4);
        mem_wr(VIRTIO_PCI_COMMON_Q_SELECT, q.index, 2);
        uint32_t noff = mem_rd(VIRTIO_PCI_COMMON_Q_NOFF, 2);
        mem_wr(offset + noff * multiplier, q.index, 2);
    }

    // Runs only the main context, where the data plane serves its queues
    // and its bottom half; guest notifiers wait in the main loop's other
    // handlers, so their counts can be read.
    bool serve(std::initializer_list<const Queue *> queues)
    {
        // Done when each queue's used index has reached the number of requests published on it, so
        // publish has to come before serve.
        auto done = [&] {
            for (const Queue *q : queues) {
                if (ram_r16(q->used() + 2) < q->published) {
                    return false;
                }
            }
            return true;
        };
        // Bounded, so that a request that is never completed makes the test fail instead of hang.
        for (int i = 0; i < 100000 && !done(); i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        // The bottom half scheduled by the last completion.
        for (int i = 0; i < 10; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        return done();
    }

    // How often queue n's guest notifier was signalled since it was last
    // read; reading clears it.
    uint64_t interrupts(int n)
    {
        uint64_t count = 0;
        // The guest notifier is an eventfd: a read returns how many signals have gathered and sets
        // it back to zero. If there were none the read fails, which is reported as 0.
        int fd = event_notifier_get_handle(virtqueue_get_guest_notifier(virtio_queue_at(vdev, n)));
        if (read(fd, &count, sizeof(count)) != ssize_t(sizeof(count))) {
            return 0;
        }
        return count;
    }

    BlockNode *node = nullptr;
    BlockBackend *backend = nullptr;
};

// class_word is the 16-bit class at PCI_CLASS_DEVICE, base class in the high byte: 0x0100 is SCSI
// storage, 0x0180 other mass storage.
struct BlkIdentityRow {
    const char *what;
    std::vector<std::pair<const char *, const char *>> props;
    uint16_t device_id;
    uint8_t revision;
    uint16_t subsystem;
    uint16_t class_word;
    bool legacy;
    bool modern;
};

TEST_F(VirtioBlkPciTest, IdentityFollowsTheInterfacesAndTheClassOverride)
{
    // The virtio device number of a block device is 2. It shows as the subsystem ID of a function
    // with a legacy interface and in 0x1040 + 2 = 0x1042 for a modern-only one. The class override
    // affects neither.
    const BlkIdentityRow rows[] = {
        {"transitional", {}, 0x1001, 0, 2, 0x0100, true, true},
        {"modern only", {{"disable-legacy", "on"}}, 0x1042, 1, 0x1100, 0x0100, false, true},
        {"legacy only", {{"disable-modern", "on"}}, 0x1001, 0, 2, 0x0100, true, false},
        {"class override", {{"class", "0x0180"}}, 0x1001, 0, 2, 0x0180, true, true},
        {"class override, modern only",
         {{"class", "0x0180"}, {"disable-legacy", "on"}},
         0x1042,
         1,
         0x1100,
         0x0180,
         false,
         true},
    };
    for (const BlkIdentityRow &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(make_blk(row.props), nullptr) << last_error;
        EXPECT_EQ(cfg_read(pci, PCI_VENDOR_ID, 2), 0x1AF4u);
        EXPECT_EQ(cfg_read(pci, PCI_DEVICE_ID, 2), row.device_id);
        EXPECT_EQ(cfg_read(pci, PCI_REVISION_ID, 1), row.revision);
        EXPECT_EQ(cfg_read(pci, PCI_SUBSYSTEM_VENDOR_ID, 2), 0x1AF4u);
        EXPECT_EQ(cfg_read(pci, PCI_SUBSYSTEM_ID, 2), row.subsystem);
        EXPECT_EQ(cfg_read(pci, PCI_CLASS_DEVICE, 2), row.class_word);
        EXPECT_EQ(pci->io_regions[0].size != 0, row.legacy) << "the legacy BAR";
        EXPECT_EQ(pci->io_regions[4].size != 0, row.modern) << "the modern BAR";
        EXPECT_EQ(find_cap(VIRTIO_PCI_CAP_COMMON_CFG) != 0, row.modern);
        EXPECT_EQ(virtio_host_feature_test(vdev, VIRTIO_F_VERSION_1), row.modern);
        object_unparent(OBJECT(pci));
        pci = nullptr;
    }
}

TEST_F(VirtioBlkPciTest, WithoutEventIndexThreeCompletionsRaiseOneInterrupt)
{
    VirtioBlock *vb = make_blk({{"serial", "zyva-disk0"}});
    ASSERT_NE(vb, nullptr) << last_error;
    negotiate(false);
    Queue q{0, 0x10000};
    enable_queue(q);
    // DRIVER_OK on top of the 0x0B from negotiate. The write starts the data plane before it
    // returns, which the two asserts rely on.
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0x0F, 1);
    ASSERT_TRUE(vb->dataplane_started);
    ASSERT_FALSE(vb->dataplane_disabled);
    // All three are published before the one kick, so a single pass over the ring finds them
    // together and their completions share an interrupt.
    for (int i = 0; i < 3; i++) {
        publish(q, VIRTIO_BLK_T_GET_ID, 20);
    }
    kick(q);
    ASSERT_TRUE(serve({&q}));
    for (unsigned j = 0; j < 3; j++) {
        EXPECT_EQ(test_ram(q.hdr(j) + 16)[0], VIRTIO_BLK_S_OK) << j;
    }
    // Without the event index nothing lets the guest thin out its interrupts, so the count shows
    // the device's own merging.
    EXPECT_EQ(interrupts(0), 1u);

    // The next pass raises its own.
    publish(q, VIRTIO_BLK_T_GET_ID, 20);
    kick(q);
    ASSERT_TRUE(serve({&q}));
    EXPECT_EQ(interrupts(0), 1u);
}

// 35 is 3 + 32, so the two queues share a bit position in 32-bit words. Notifying them at once
// shows that they are kept apart, and the neighbours and word edges checked at the end must stay
// silent.
TEST_F(VirtioBlkPciTest, QueuesThreeAndThirtyFiveOfFortyEachRaiseTheirInterrupt)
{
    VirtioBlock *vb = make_blk({{"serial", "zyva-disk0"}, {"num-queues", "40"}});
    ASSERT_NE(vb, nullptr) << last_error;
    // One vector for each of the 40 queues and one for configuration changes.
    EXPECT_EQ(VIRTIO_PCI(pci)->nvectors, 41u);
    negotiate(false);
    Queue q3{3, 0x10000};
    Queue q35{35, 0x20000};
    enable_queue(q3);
    enable_queue(q35);
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0x0F, 1);
    ASSERT_TRUE(vb->dataplane_started);
    ASSERT_FALSE(vb->dataplane_disabled);
    publish(q3, VIRTIO_BLK_T_GET_ID, 20);
    publish(q35, VIRTIO_BLK_T_GET_ID, 20);
    publish(q35, VIRTIO_BLK_T_GET_ID, 20);
    // Kicked in the reverse order of publishing, and queue 35 has two requests. Each queue must
    // still end up with exactly one interrupt.
    kick(q35);
    kick(q3);
    ASSERT_TRUE(serve({&q3, &q35}));
    // Eleven bytes: the ten characters of the serial number and the zero after them.
    EXPECT_EQ(memcmp(test_ram(q3.buf(0)), "zyva-disk0", 11), 0);
    EXPECT_EQ(memcmp(test_ram(q35.buf(1)), "zyva-disk0", 11), 0);
    EXPECT_EQ(interrupts(3), 1u);
    EXPECT_EQ(interrupts(35), 1u);
    for (int n : {0, 2, 4, 31, 32, 34, 36, 39}) {
        EXPECT_EQ(interrupts(n), 0u) << n;
    }
}

// The queue served in an I/O thread, which sleeps between kicks or, with a
// polling time, first polls the ring.
void VirtioBlkPciTest::serve_in_iothread(int64_t poll_max_ns)
{
    IOThread *io = iothread_create("io0", &error_abort);
    // With 0 the thread sleeps until a kick wakes it. A positive value is the longest time in
    // nanoseconds it may spin on the ring before it sleeps.
    object_property_set_int(OBJECT(io), poll_max_ns, "poll-max-ns", &error_abort);
    VirtioBlock *vb = make_blk({}, io);
    ASSERT_NE(vb, nullptr) << last_error;
    RecordingState *rec = recording_state(node);
    // Realize read the partition table in this thread.
    rec->log.clear();
    // A pattern over the first sector that differs from the zeroed guest buffer, so the comparison
    // below fails unless the data really was read.
    for (size_t i = 0; i < 512; i++) {
        rec->data[i] = uint8_t(i ^ 0x5A);
    }
    negotiate(true);
    Queue q{0, 0x10000};
    enable_queue(q);
    // The request is in guest RAM before the thread can look at the ring,
    // so only its index is stored while the thread polls.
    lay_out(q, VIRTIO_BLK_T_IN, 512);
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0x0F, 1);
    ASSERT_TRUE(vb->dataplane_started);
    ASSERT_FALSE(vb->dataplane_disabled);
    // Starting the data plane moved the backend into the thread's context; the reset below has to
    // bring it back to the main one.
    EXPECT_EQ(blk_get_aio_context(backend), iothread_get_aio_context(io));
    publish_laid_out(q);
    kick(q);
    ASSERT_TRUE(wait_used_blocking(q.used(), 1));

    // Stopping waits for the thread, so its record is complete.
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0, 1);
    EXPECT_FALSE(vb->dataplane_started);
    EXPECT_EQ(blk_get_aio_context(backend), zyva_get_aio_context());
    EXPECT_EQ(test_ram(q.hdr(0) + 16)[0], VIRTIO_BLK_S_OK);
    EXPECT_EQ(memcmp(test_ram(q.buf(0)), rec->data.data(), 512), 0);
    // Counts one read because the log was cleared after realize. A second entry would mean that
    // the request was served twice.
    ASSERT_EQ(recording_count(node, REC_READ), 1);
    // The thread is compared by its ID as well as by name, and both while it still exists:
    // iothread_destroy comes last, after the device that refers to it is gone.
    EXPECT_TRUE(pthread_equal(rec->last_thread, io->thread.thread));
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(rec->last_thread, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "IO io0");
    object_unparent(OBJECT(pci));
    pci = nullptr;
    iothread_destroy(io);
}

TEST_F(VirtioBlkPciTest, WithAnIothreadTheQueueIsServedInThreadIoIo0)
{
    serve_in_iothread(0);
}

TEST_F(VirtioBlkPciTest, APollingIothreadServesTheQueueToo)
{
    serve_in_iothread(32768);
}

// The I/O thread breaks the device on a chain whose next link is past the
// ring while the main thread keeps reading the broken state; a reset, which
// stops the thread first, mends it.
TEST_F(VirtioBlkPciTest, AnIothreadBreaksTheDeviceWhileTheMainThreadWatches)
{
    IOThread *io = iothread_create("io0", &error_abort);
    VirtioBlock *vb = make_blk({}, io);
    ASSERT_NE(vb, nullptr) << last_error;
    negotiate(false);
    Queue q{0, 0x10000};
    enable_queue(q);
    lay_out(q, VIRTIO_BLK_T_IN, 512);
    // Overwrites the chain's first descriptor so that it points to entry 20 of a ring whose last
    // entry is 15. This happens before DRIVER_OK, so the thread cannot read the old one.
    put(q.desc(), q.hdr(0), 16, VRING_DESC_F_NEXT, uint16_t(QUEUE_SIZE + 4));
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0x0F, 1);
    ASSERT_TRUE(vb->dataplane_started);
    ASSERT_FALSE(vdev->broken);
    publish_laid_out(q);
    kick(q);
    // The flag is atomic, since the I/O thread sets it while this thread reads it. A relaxed load
    // is enough: nothing else is read on the strength of it before the reset.
    EXPECT_TRUE(wait_blocking([&] { return vdev->broken.load(std::memory_order_relaxed); }));

    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0, 1);
    EXPECT_FALSE(vb->dataplane_started);
    EXPECT_FALSE(vdev->broken);
    // The bad chain was not returned to the driver either: no used entry, and the status byte
    // below is still the one lay_out put there.
    EXPECT_EQ(ram_r16(q.used() + 2), 0u);
    EXPECT_EQ(test_ram(q.hdr(0) + 16)[0], 0xEE) << "no status was written";
    object_unparent(OBJECT(pci));
    pci = nullptr;
    iothread_destroy(io);
}

// Spells out what make_blk and the queue helpers do, with a ring of 8 entries and the main loop
// doing the work. Here the data plane runs in the main context, so wait_used polls the loop
// itself.
TEST_F(VirtioBlkPciTest, QueueRunsThroughTheDataPlaneAndStopsAtReset)
{
    PCIDevice *d = pci_create(bus, -1, "virtio-blk-pci");
    zdev_prop_set_drive(&d->zdev, "drive", backend, &error_abort);
    zdev_prop_set_string(&d->zdev, "serial", "zyva-disk0");
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    ASSERT_EQ(take_error(err), "");
    pci = d;
    VirtioPciProxy *p = VIRTIO_PCI(d);
    EXPECT_EQ(p->nvectors, 2u) << "num-queues + 1";
    EXPECT_EQ(cfg_read(d, PCI_DEVICE_ID, 2), PCI_DEVICE_ID_VIRTIO_BLOCK);
    EXPECT_EQ(cfg_read(d, PCI_CLASS_DEVICE, 2), 0x0100u);
    EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_ID, 2), 2u);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 16, uint32_t(MEM_BASE), 4);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 20, 0, 4);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    VirtioDevice *vd = virtio_bus_get_device(&p->bus);
    VirtioBlock *vb = VIRTIO_BLK(vd);

    // A modern driver: features, one queue, DRIVER_OK.
    constexpr uint64_t desc = 0x1000, avail = 0x1800, used = 0x2000, hdr = 0x3000, buf = 0x4000;
    mem_wr(VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    mem_wr(VIRTIO_PCI_COMMON_GF, 1, 4);
    mem_wr(VIRTIO_PCI_COMMON_STATUS,
           VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK, 1);
    mem_wr(VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    mem_wr(VIRTIO_PCI_COMMON_Q_SIZE, 8, 2);
    mem_wr(VIRTIO_PCI_COMMON_Q_DESCLO, desc, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_AVAILLO, avail, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_USEDLO, used, 4);
    mem_wr(VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0x0F, 1);
    ASSERT_TRUE(vb->dataplane_started);
    ASSERT_FALSE(vb->dataplane_disabled);

    // GET_ID through a two-byte notify, which only signals the notifier.
    memset(test_ram(0), 0, 0x5000);
    // The request goes into memory after DRIVER_OK, which does no harm as nothing has been
    // published or kicked yet.
    ram_w32(hdr, VIRTIO_BLK_T_GET_ID);
    auto put = [](uint64_t at, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) {
        ram_w64(at, addr);
        ram_w32(at + 8, len);
        ram_w16(at + 12, flags);
        ram_w16(at + 14, next);
    };
    // A chain of three: the header the device reads, a 20-byte buffer it fills and the status byte
    // it writes right behind the header.
    put(desc, hdr, 16, VRING_DESC_F_NEXT, 1);
    put(desc + 16, buf, 20, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, 2);
    put(desc + 32, hdr + 16, 1, VRING_DESC_F_WRITE, 0);
    ram_w16(avail + 4, 0);
    // The index is stored after the ring entry and the descriptors, as it is what makes them
    // visible to the device.
    ram_w16(avail + 2, 1);
    mem_wr(0x3000, 0, 2);
    ASSERT_TRUE(wait_used(used, 1));
    EXPECT_EQ(memcmp(test_ram(buf), "zyva-disk0", 11), 0);
    EXPECT_EQ(test_ram(hdr + 16)[0], VIRTIO_BLK_S_OK);
    // The length field of the first used entry, at 4 for the ring's header plus 4 for the id. It
    // counts the bytes the device wrote: 20 of the serial number and 1 of status.
    EXPECT_EQ(ram_r32(used + 8), 21u);

    // Reset stops the data plane and gives the backend back.
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0, 1);
    EXPECT_FALSE(vb->dataplane_started);
    EXPECT_FALSE(p->bus.ioeventfd_active);
    EXPECT_EQ(mem_rd(VIRTIO_PCI_COMMON_Q_ENABLE, 2), 0u);
}

// ---- On PCI Express ----

// virtio-blk-pci behind a root port (a non-root Express bus) or on an
// Express root bus, where it is an integrated endpoint.
class VirtioBlkPcieTest : public PcieTestOf<VirtioBlkPciTest> {
public:
    // Public because the row type of the test table below names it from outside the class.
    enum Where { PORT, EXPRESS_ROOT };

protected:
    PCIBus *bus_at(Where where)
    {
        if (where == EXPRESS_ROOT) {
            // A host bridge of its own, as a root bus names its function
            // paths after its host.
            express_host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_TP_HOST));
            // The bus is attached to the host bridge before the bridge is realized; drop() takes
            // the two down in the opposite order, bus first.
            express_host->bus =
                pci_register_root_bus(DEVICE(express_host), "tq-pcie.0", nullptr, nullptr, nullptr,
                                      mem, io, 0, 0, TYPE_PCIE_BUS);
            zdev_realize_or_exit(DEVICE(express_host));
            return express_host->bus;
        }
        // Each at a slot and bus number of its own.
        ports++;
        PCIDevice *port = add_root_port(PCI_DEVFN(2 + ports, 0), uint8_t(ports), uint16_t(ports));
        return pci_bridge_get_sec_bus(PCI_BRIDGE(port));
    }
    int ports = 0;

    // Unplugs the function, and the Express root bus with its host.
    void drop()
    {
        // The function has to leave the bus before the bus itself is unregistered.
        object_unparent(OBJECT(pci));
        pci = nullptr;
        if (express_host) {
            pci_host_bus_unregister(DEVICE(express_host));
            object_unparent(OBJECT(express_host));
            express_host = nullptr;
        }
    }
    void TearDown() override
    {
        // Runs before the base class's TearDown, which would unplug the function but knows nothing
        // of the Express host. drop() sets pci to null, so the base class does not unplug it
        // again.
        if (pci) {
            drop();
        }
        PcieTestOf<VirtioBlkPciTest>::TearDown();
    }
    // Null unless bus_at built an Express root bus; drop() uses that to tell whether there is a
    // host to take down.
    PCIHostBridge *express_host = nullptr;

    // The power-management capability's offset, 0 when none.
    uint8_t pm_cap() { return pci_find_capability(pci, PCI_CAP_ID_PM); }
};

// Offsets within the power-management capability: the capabilities word at 2 and the control word
// at 4, whose two low bits hold the power state. D3 is the value 3.
constexpr uint32_t PM_PMC = 2;
constexpr uint32_t PM_CTRL = 4;
constexpr uint32_t PM_STATE_D3 = 3;

// where and props are the input; express, device_id and legacy are what the function must turn out
// to be.
struct ExpressRow {
    const char *what;
    VirtioBlkPcieTest::Where where;
    std::vector<std::pair<const char *, const char *>> props;
    bool express;
    uint16_t device_id;
    bool legacy;
};

TEST_F(VirtioBlkPcieTest, OnAPortTheFunctionIsExpressAndModernOnly)
{
    // disable-legacy is left to depend on the bus: behind a port it defaults to on, on a root bus
    // to off. Express in turn needs a port and the modern interface, so the legacy-only row stays
    // conventional with 256 bytes of configuration space.
    const ExpressRow rows[] = {
        {"port, legacy by default", PORT, {}, true, 0x1042, false},
        {"port, legacy asked for", PORT, {{"disable-legacy", "off"}}, true, 0x1001, true},
        {"port, Express disabled", PORT, {{"x-disable-pcie", "on"}}, false, 0x1042, false},
        {"port, legacy only",
         PORT,
         {{"disable-modern", "on"}, {"disable-legacy", "off"}},
         false,
         0x1001,
         true},
        {"Express root bus", EXPRESS_ROOT, {}, false, 0x1001, true},
    };
    for (const ExpressRow &row : rows) {
        SCOPED_TRACE(row.what);
        PCIBus *on = bus_at(row.where);
        ASSERT_NE(make_blk(row.props, nullptr, on, PCI_DEVFN(0, 0)), nullptr) << last_error;
        EXPECT_EQ(pci_is_express(pci), row.express);
        EXPECT_EQ(pci_config_size(pci), row.express ? 4096u : 256u);
        EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_EXP) != 0, row.express);
        EXPECT_EQ(cfg_read(pci, PCI_DEVICE_ID, 2), row.device_id);
        // Follows the legacy interface and not Express: the second row is an Express function and
        // still has revision 0.
        EXPECT_EQ(cfg_read(pci, PCI_REVISION_ID, 1), row.legacy ? 0u : 1u);
        EXPECT_EQ(pci->io_regions[0].size != 0, row.legacy) << "the legacy BAR";
        EXPECT_EQ(pm_cap() != 0, row.express);
        if (row.express) {
            // The low three bits give the version of the power-management interface, 3; no other
            // capability bit is set.
            EXPECT_EQ(cfg_read(pci, pm_cap() + PM_PMC, 2), 3u);
            EXPECT_EQ(pcie_cap_port_type(pci), PCI_EXP_TYPE_ENDPOINT);
        }
        drop();
    }
}

// reads is what the control word returns after D3 has been written: 3 if the state bits are
// writable, 0 if the write is dropped.
struct PowerStateRow {
    const char *pm_init;
    uint32_t reads;
};

TEST_F(VirtioBlkPcieTest, PowerStateIsWritableWithPmInitAndResetClearsIt)
{
    const PowerStateRow rows[] = {{"on", PM_STATE_D3}, {"off", 0}};
    for (const PowerStateRow &row : rows) {
        SCOPED_TRACE(row.pm_init);
        PCIBus *on = bus_at(PORT);
        ASSERT_NE(make_blk({{"x-pcie-pm-init", row.pm_init}}, nullptr, on, PCI_DEVFN(0, 0)),
                  nullptr)
            << last_error;
        ASSERT_NE(pm_cap(), 0);
        cfg_write(pci, pm_cap() + PM_CTRL, PM_STATE_D3, 2);
        EXPECT_EQ(cfg_read(pci, pm_cap() + PM_CTRL, 2), row.reads);
        // In the first row the reset has to bring the state from D3 back to D0. In the second it
        // was 0 all along.
        device_reset(DEVICE(pci));
        EXPECT_EQ(cfg_read(pci, pm_cap() + PM_CTRL, 2), 0u);
        drop();
    }
}

TEST_F(VirtioBlkPcieTest, AtsAddsItsExtendedCapabilityAt0x100)
{
    PCIBus *on = bus_at(PORT);
    ASSERT_NE(make_blk({{"ats", "on"}}, nullptr, on, PCI_DEVFN(0, 0)), nullptr) << last_error;
    // Extended capabilities start at 0x100, right after the conventional space, with the ID in the
    // low 16 bits of the first word. A zero word there, as checked below, means an empty list.
    EXPECT_EQ(PCI_EXT_CAP_ID(pci_get_long(pci->config + 0x100)), PCI_EXT_CAP_ID_ATS);
    drop();

    on = bus_at(PORT);
    ASSERT_NE(make_blk({}, nullptr, on, PCI_DEVFN(0, 0)), nullptr) << last_error;
    EXPECT_EQ(pci_get_long(pci->config + 0x100), 0u) << "no extended capability without it";
}

// The SCSI proxy row: 4 vectors for one command queue, the child's bus
// named after the proxy; with an I/O thread the command queue is served
// there and the disk lives in the thread's context.
// The same machine and recording node under a SCSI disk.
class VirtioScsiPciTest : public VirtioBlkPciTest {
protected:
    void serve_in_iothread(int64_t poll_max_ns);
};

// Not an override but a function of its own that hides the base class's: the SCSI request layout
// and the disk on the proxy's bus need their own set-up.
void VirtioScsiPciTest::serve_in_iothread(int64_t poll_max_ns)
{
    IOThread *io = iothread_create("io0", &error_abort);
    object_property_set_int(OBJECT(io), poll_max_ns, "poll-max-ns", &error_abort);
    PCIDevice *d = pci_create(bus, -1, "virtio-scsi-pci");
    // Set before realize, because the child's bus takes its name from it. The string is allocated,
    // as the device owns its id.
    d->zdev.id = g_strdup("vs");
    Object *child = object_resolve_path_component(OBJECT(d), "virtio-backend");
    object_ref(OBJECT(io));
    VIRTIO_SCSI(child)->parent_obj.conf.iothread = OBJECT(io);
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    ASSERT_EQ(take_error(err), "");
    pci = d;
    // One command queue plus the control queue, the event queue and configuration changes.
    EXPECT_EQ(VIRTIO_PCI(d)->nvectors, 4u) << "num_queues + 3";
    EXPECT_EQ(cfg_read(d, PCI_DEVICE_ID, 2), PCI_DEVICE_ID_VIRTIO_SCSI);
    EXPECT_EQ(cfg_read(d, PCI_CLASS_DEVICE, 2), 0x0100u);
    EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_ID, 2), 8u);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 16, uint32_t(MEM_BASE), 4);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 20, 0, 4);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    vdev = virtio_bus_get_device(&VIRTIO_PCI(d)->bus);
    // Hides the fixture's s, which has not been set for this device.
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    EXPECT_STREQ(s->bus.parent_obj.name, "vs.0");

    Device *hd = zdev_create(&s->bus.parent_obj, "scsi-hd");
    zdev_prop_set_drive(hd, "drive", backend, &error_abort);
    // The same number goes into the address bytes of the requests below; with another target they
    // would not reach the disk.
    zdev_prop_set_uint32(hd, "scsi-id", 1);
    zdev_realize_or_exit(hd);
    device_reset(hd);
    EXPECT_EQ(blk_get_aio_context(backend), iothread_get_aio_context(io)) << "moved at its plug";
    RecordingState *rec = recording_state(node);
    rec->log.clear();
    // The second 512 bytes of the medium, which is block 1, the one the READ asks for.
    for (size_t i = 0; i < 512; i++) {
        rec->data[512 + i] = uint8_t(i ^ 0x5A);
    }

    negotiate(false);
    // Queue 0 is the control queue, 1 the event queue and 2 the first command queue. The bases are
    // 0x4000 apart and each queue uses 0x2800 bytes.
    Queue queues[3] = {{0, 0x10000}, {1, 0x14000}, {2, 0x18000}};
    for (const Queue &q : queues) {
        enable_queue(q);
    }

    // A TEST UNIT READY for the unit attention, then a READ(10) of block 1,
    // laid out in guest RAM before the thread can look at the ring, so
    // only their index is stored while the thread polls.
    Queue &q = queues[2];
    // Places of its own within the queue's area, in front of the data buffers: 0x80 bytes for each
    // header (51 used) and for each response (108 used).
    const uint64_t hdr[2] = {q.base + 0x400, q.base + 0x480};
    const uint64_t resp[2] = {q.base + 0x500, q.base + 0x580};
    const uint64_t data = q.base + 0x800;
    // An all-zero command block is TEST UNIT READY. 0x28 is READ(10), with the block address 1 in
    // bytes 2 to 5 and a length of 1 block in bytes 7 and 8.
    const uint8_t cdbs[2][10] = {{0x00}, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}};
    for (unsigned j = 0; j < 2; j++) {
        // The request header is 51 bytes: 8 of address, 8 of tag, 3 more fields of one byte, then
        // 32 for the command block, which therefore starts at 19.
        memset(test_ram(hdr[j]), 0, 51);
        // The address format: a fixed 1, then the target, which is the disk's scsi-id.
        test_ram(hdr[j])[0] = 1;
        test_ram(hdr[j])[1] = 1;
        // The low byte of the tag, 1 and 2, so the two requests can be told apart.
        test_ram(hdr[j])[8] = uint8_t(j + 1);
        memcpy(test_ram(hdr[j] + 19), cdbs[j], 10);
        // 108 bytes are a response of 12 and sense data of 96. The filling is not zero, so the
        // zeros checked at the end must have been written by the device.
        memset(test_ram(resp[j]), 0xCC, 108);
        unsigned dsc = 3 * j;
        put(q.desc() + 16 * dsc, hdr[j], 51, VRING_DESC_F_NEXT, uint16_t(dsc + 1));
        // The first command has no data, so its chain ends at the response and its third
        // descriptor is never reached. The READ links on to the data buffer.
        put(q.desc() + 16 * (dsc + 1), resp[j], 108,
            uint16_t(VRING_DESC_F_WRITE | (j ? VRING_DESC_F_NEXT : 0)), uint16_t(dsc + 2));
        put(q.desc() + 16 * (dsc + 2), data, 512, VRING_DESC_F_WRITE, 0);
        ram_w16(q.avail() + 4 + 2 * j, uint16_t(dsc));
        q.laid_out++;
    }
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0x0F, 1);
    ASSERT_TRUE(s->dataplane_started);
    ASSERT_FALSE(s->dataplane_fenced);
    // One at a time: the first command takes up the unit attention, and the READ is handed over
    // only after that is completed, so it does not fail with it.
    for (unsigned j = 0; j < 2; j++) {
        q.published++;
        ram_w16(q.avail() + 2, q.published);
        kick(q);
        ASSERT_TRUE(wait_used_blocking(q.used(), q.published)) << j;
    }

    // Stopping waits for the thread, so its record is complete.
    mem_wr(VIRTIO_PCI_COMMON_STATUS, 0, 1);
    EXPECT_FALSE(s->dataplane_started);
    // Byte 11 is the response of the transport and byte 10 the SCSI status. Both are needed: a
    // request can be delivered properly and still end in an error of the disk.
    EXPECT_EQ(test_ram(resp[1])[11], VIRTIO_SCSI_S_OK);
    EXPECT_EQ(test_ram(resp[1])[10], 0) << "GOOD";
    EXPECT_EQ(memcmp(test_ram(data), rec->data.data() + 512, 512), 0);
    ASSERT_EQ(recording_count(node, REC_READ), 1);
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(rec->last_thread, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "IO io0");
    // The disk goes first. The backend, which was moved into the thread's context when the disk
    // was plugged, is then brought back to the main one while holding the context it is leaving.
    // Proxy and thread follow, so nothing refers to the thread when it is destroyed.
    object_unparent(OBJECT(hd));
    aio_context_acquire(iothread_get_aio_context(io));
    blk_set_aio_context(backend, zyva_get_aio_context());
    aio_context_release(iothread_get_aio_context(io));
    object_unparent(OBJECT(pci));
    pci = nullptr;
    iothread_destroy(io);
}

TEST_F(VirtioScsiPciTest, ProxyServesItsCommandQueueInThreadIoIo0)
{
    serve_in_iothread(0);
}

TEST_F(VirtioScsiPciTest, APollingIothreadServesTheCommandQueueToo)
{
    serve_in_iothread(32768);
}

// id is null where the device gets none; class_word and vectors are the expected results after
// realize has adjusted the properties.
struct SerialPciRow {
    const char *what;
    const char *id;
    std::vector<std::pair<const char *, const char *>> props;
    uint32_t class_word;
    uint32_t vectors;
};

TEST_F(VirtioPciTest, SerialProxyClassVectorsAndBusName)
{
    // The proxy accepts a few classes as given and replaces others with 0x0780. The vector count
    // 0xffffffff means unspecified and is worked out as the number of ports plus one: 4 + 1 = 5.
    const SerialPciRow rows[] = {
        {"defaults", nullptr, {}, 0x0780, 2},
        {"display class kept", nullptr, {{"class", "0x0380"}}, 0x0380, 2},
        {"unclassified kept", nullptr, {{"class", "0x00ff"}}, 0x00FF, 2},
        {"other class replaced", "vser", {{"class", "0x0123"}}, 0x0780, 2},
        {"unspecified vectors",
         nullptr,
         {{"vectors", "0xffffffff"}, {"max_ports", "4"}},
         0x0780,
         5},
    };
    for (const SerialPciRow &row : rows) {
        SCOPED_TRACE(row.what);
        PCIDevice *d = pci_create(bus, -1, "virtio-serial-pci");
        if (row.id) {
            d->zdev.id = g_strdup(row.id);
        }
        Object *child = object_resolve_path_component(OBJECT(d), "virtio-backend");
        for (auto &[name, value] : row.props) {
            // max_ports belongs to the serial device, not to its proxy. strcmp returns 0 for that
            // name, so the child is chosen for it and the proxy for the rest.
            Object *target = strcmp(name, "max_ports") ? OBJECT(d) : child;
            Error *err = nullptr;
            object_property_parse(target, value, name, &err);
            EXPECT_EQ(take_error(err), "");
        }
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        ASSERT_EQ(take_error(err), "");
        EXPECT_EQ(cfg_read(d, PCI_DEVICE_ID, 2), PCI_DEVICE_ID_VIRTIO_CONSOLE);
        EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_ID, 2), 3u);
        EXPECT_EQ(cfg_read(d, PCI_CLASS_DEVICE, 2), row.class_word);
        EXPECT_EQ(VIRTIO_PCI(d)->nvectors, row.vectors);
        VirtioSerial *vser = VIRTIO_SERIAL(child);
        // With an id the bus is named after it; without one it has to get some other name,
        // whatever that is.
        if (row.id) {
            EXPECT_STREQ(vser->bus.parent_obj.name, "vser.0");
        } else {
            EXPECT_STRNE(vser->bus.parent_obj.name, "vser.0");
        }
        object_unparent(OBJECT(d));
    }
}

TEST_F(VirtioPciTest, RngProxyShowsTheChildsDefaultBackEnd)
{
    PCIDevice *d = pci_create(bus, -1, "virtio-rng-pci");
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    ASSERT_EQ(take_error(err), "");
    EXPECT_EQ(cfg_read(d, PCI_DEVICE_ID, 2), PCI_DEVICE_ID_VIRTIO_RNG);
    EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_ID, 2), 4u);
    EXPECT_EQ(cfg_read(d, PCI_CLASS_DEVICE, 2), 0x00FFu);
    EXPECT_EQ(VIRTIO_PCI(d)->nvectors, 0u) << "no MSI-X";
    Object *child = object_resolve_path_component(OBJECT(d), "virtio-backend");
    Object *def = object_resolve_path_component(child, "default-backend");
    ASSERT_NE(def, nullptr);
    // The link is read on the proxy although the back end was made by the child during realize, so
    // the proxy has to pass the property through rather than keep a value of its own.
    Object *rng = object_property_get_link(OBJECT(d), "rng", &error_abort);
    EXPECT_EQ(rng, def);
    object_unparent(OBJECT(d));
}

struct BalloonPciRow {
    const char *class_value;
    uint32_t class_word;
};

TEST_F(VirtioPciTest, BalloonProxyClassAndStatisticsAliases)
{
    // The memory controller class 0x0500 is kept, while 0x0780, which the serial proxy above uses,
    // is replaced with the default 0x00FF.
    const BalloonPciRow rows[] = {
        {nullptr, 0x00FF},
        {"0x0500", 0x0500},
        {"0x0780", 0x00FF},
    };
    for (const BalloonPciRow &row : rows) {
        SCOPED_TRACE(row.class_value ? row.class_value : "default");
        PCIDevice *d = pci_create(bus, -1, "virtio-balloon-pci");
        if (row.class_value) {
            object_property_parse(OBJECT(d), row.class_value, "class", &error_abort);
        }
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        ASSERT_EQ(take_error(err), "");
        EXPECT_EQ(cfg_read(d, PCI_DEVICE_ID, 2), PCI_DEVICE_ID_VIRTIO_BALLOON);
        EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_ID, 2), 5u);
        EXPECT_EQ(cfg_read(d, PCI_CLASS_DEVICE, 2), row.class_word);
        EXPECT_EQ(VIRTIO_PCI(d)->nvectors, 0u) << "no MSI-X";
        // Set on the proxy after realize and then looked up in the child: the write has to arrive
        // in the device's own field, and reading it back through the proxy has to give the same
        // number.
        object_property_parse(OBJECT(d), "7", "guest-stats-polling-interval", &error_abort);
        Object *child = object_resolve_path_component(OBJECT(d), "virtio-backend");
        EXPECT_EQ(VIRTIO_BALLOON(child)->stats_poll_interval, 7);
        EXPECT_EQ(object_property_get_int(OBJECT(d), "guest-stats-polling-interval", &error_abort),
                  7);
        object_unparent(OBJECT(d));
    }
}

struct InputPciRow {
    const char *type;
    uint32_t class_word;
    const char *child_type;
};

// 0x1052 is 0x1040 + 18, the virtio number of an input device. The three types share it and differ
// in their class word and in the child they build.
TEST_F(VirtioPciTest, InputProxiesAreModernOnly)
{
    const InputPciRow rows[] = {
        {"virtio-keyboard-pci", 0x0900, "virtio-keyboard-device"},
        {"virtio-mouse-pci", 0x0902, "virtio-mouse-device"},
        {"virtio-tablet-pci", 0x0980, "virtio-tablet-device"},
    };
    for (const InputPciRow &row : rows) {
        SCOPED_TRACE(row.type);
        PCIDevice *d = pci_create(bus, -1, row.type);
        // Asking for a transitional device changes nothing.
        object_property_parse(OBJECT(d), "off", "disable-legacy", &error_abort);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        ASSERT_EQ(take_error(err), "");
        EXPECT_EQ(cfg_read(d, PCI_VENDOR_ID, 2), 0x1AF4u);
        EXPECT_EQ(cfg_read(d, PCI_DEVICE_ID, 2), 0x1052u);
        EXPECT_EQ(cfg_read(d, PCI_REVISION_ID, 1), 1u);
        EXPECT_EQ(cfg_read(d, PCI_CLASS_DEVICE, 2), row.class_word);
        EXPECT_EQ(VIRTIO_PCI(d)->nvectors, 2u);
        // Asked of the proxy itself, as the property above said off: realize must have overruled
        // it, not merely hidden the legacy ID.
        EXPECT_FALSE(virtio_pci_legacy(VIRTIO_PCI(d)));
        Object *child = object_resolve_path_component(OBJECT(d), "virtio-backend");
        ASSERT_NE(child, nullptr);
        EXPECT_STREQ(object_get_type_name(child), row.child_type);
        object_unparent(OBJECT(d));
    }
}

} // namespace
