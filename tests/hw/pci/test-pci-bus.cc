// Buses and the life of functions on them: devfn allocation and the
// multifunction rules, option ROMs, bus-number lookup, device paths, the
// "query-pci" records and the NIC address texts.
#include "util/osdep.h"

#include "capture-monitor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "hw/loader.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "migration/savevm-registry.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "monitor/monitor.h"
#include "pci-fixture.h"
#include "net/net.h"
#include "sysemu/runstate.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zmp-reply.h"

namespace {

using PciBus = PciTest;

TEST_F(PciBus, AutomaticDevfnsTakeFunctionZeroOfFreeSlots)
{
    PCIDevice *a = add(TYPE_TP_BARE, -1);
    PCIDevice *b = add(TYPE_TP_BARE, -1);
    ASSERT_NE(b, nullptr) << last_error;
    EXPECT_EQ(a->devfn, 0x00);
    EXPECT_EQ(b->devfn, 0x08);

    bus->slot_reserved_mask = 1u << 2;
    PCIDevice *c = add(TYPE_TP_BARE, -1);
    ASSERT_NE(c, nullptr) << last_error;
    EXPECT_EQ(c->devfn, 0x18);
    EXPECT_EQ(add(TYPE_TP_BARE, PCI_DEVFN(2, 0)), nullptr);
    EXPECT_EQ(last_error, "PCI: slot 2 function 0 not available for tp-bare, reserved");
}

TEST_F(PciBus, FullBusRefusesAnAutomaticDevfn)
{
    bus->slot_reserved_mask = 0xffffffff & ~(1u << 31);
    ASSERT_NE(add(TYPE_TP_BARE, -1), nullptr) << last_error;
    EXPECT_EQ(add(TYPE_TP_BARE, -1), nullptr);
    EXPECT_EQ(last_error, "PCI: no slot/function available for tp-bare, all in use or reserved");
}

TEST_F(PciBus, RegistrationMessages)
{
    struct Case {
        const char *what;
        int first_devfn;
        bool first_multifunction;
        int second_devfn;
        bool second_multifunction;
        const char *message;
    } cases[] = {
        {"a taken devfn", 0x08, false, 0x08, false,
         "PCI: slot 1 function 0 not available for tp-dev, in use by tp-bare"},
        {"function 1 beside a single-function function 0", 0x08, false, 0x09, false,
         "PCI: single function device can't be populated in function 1.1"},
        {"a single-function function 0 beside function 1", 0x09, false, 0x08, false,
         "PCI: 1.0 indicates single function, but 1.1 is already populated."},
        {"both multifunction", 0x08, true, 0x09, false, ""},
        {"function 0 multifunction after function 1", 0x0b, false, 0x08, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PCIDevice *first = add(TYPE_TP_BARE, c.first_devfn, nullptr, c.first_multifunction);
        ASSERT_NE(first, nullptr) << last_error;
        PCIDevice *second = add(TYPE_TP_DEV, c.second_devfn, nullptr, c.second_multifunction);
        EXPECT_EQ(last_error, c.message);
        EXPECT_EQ(second == nullptr, *c.message != '\0');
        // A refused function leaves the bus as it was.
        if (!second) {
            EXPECT_EQ(bus->devices[c.second_devfn],
                      c.first_devfn == c.second_devfn ? first : nullptr);
        }
        if (second) {
            object_unparent(OBJECT(second));
        }
        object_unparent(OBJECT(first));
        for (PCIDevice *dev : bus->devices) {
            EXPECT_EQ(dev, nullptr);
        }
    }
}

TEST_F(PciBus, ResetResetsEveryFunctionOfTheBus)
{
    PCIDevice *a = add(TYPE_TP_DEV, -1);
    PCIDevice *b = add(TYPE_TP_DEV, -1);
    ASSERT_NE(b, nullptr) << last_error;
    cfg_write(a, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    cfg_write(b, PCI_INTERRUPT_LINE, 9, 1);
    pci_set_irq(a, 1);
    pci_set_irq(b, 1);
    zbus_reset_all(&bus->zbus);
    EXPECT_EQ(cfg_read(a, PCI_COMMAND, 2), 0u);
    EXPECT_EQ(cfg_read(b, PCI_INTERRUPT_LINE, 1), 0u);
    EXPECT_EQ(bus->irq_count[0], 0);
}

// ---- Saved interrupt counts ----

// The saved state of bus: its pin count, then one count per pin.
std::vector<uint8_t> pcibus_state(std::initializer_list<int32_t> counts)
{
    std::vector<uint8_t> bytes;
    auto put_be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    put_be32(static_cast<uint32_t>(counts.size()));
    for (int32_t count : counts) {
        put_be32(static_cast<uint32_t>(count));
    }
    return bytes;
}

const VMStateDescription *pcibus_vmsd(PCIBus *bus)
{
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->opaque == bus && se->vmsd && strcmp(se->vmsd->name, "PCIBUS") == 0) {
            return se->vmsd;
        }
    }
    return nullptr;
}

std::vector<int32_t> counts_of(PCIBus *bus)
{
    return std::vector<int32_t>(bus->irq_count, bus->irq_count + bus->nirq);
}

TEST_F(PciBus, SavedCountsRoundTrip)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    pci_set_irq(d, 1);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(pcibus_vmsd(bus), bus, &bytes), 0);
    EXPECT_EQ(bytes, pcibus_state({1, 0, 0, 0}));
    ASSERT_EQ(vmstate_load_from_bytes(pcibus_vmsd(bus), bus, bytes), 0);
    EXPECT_EQ(counts_of(bus), (std::vector<int32_t>{1, 0, 0, 0}));
}

TEST_F(PciBus, NegativeSavedCountIsRefusedAndResetMendsIt)
{
    testing::internal::CaptureStderr();
    int ret = vmstate_load_from_bytes(pcibus_vmsd(bus), bus, pcibus_state({0, -1, 0, 0}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PCIBUS: pin 1 has a negative interrupt count -1\n");
    ASSERT_EQ(ret, -EINVAL);
    zbus_reset_all(&bus->zbus);
    EXPECT_EQ(counts_of(bus), (std::vector<int32_t>{0, 0, 0, 0}));
}

// Functions asserting INTA# at slot 1 of the root bus (pin 0) and at slot 1
// behind a bridge (the root's pin 1), with loaded counts that disagree.
class PciBusLoadedCounts : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        root_dev = add(TYPE_TP_DEV, PCI_DEVFN(1, 0));
        bridge = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
        ASSERT_NE(bridge, nullptr) << last_error;
        behind = add(TYPE_TP_DEV, PCI_DEVFN(1, 0), secondary_bus(bridge));
        ASSERT_NE(behind, nullptr) << last_error;
        pci_set_irq(root_dev, 1);
        pci_set_irq(behind, 1);
        ASSERT_EQ(counts_of(bus), (std::vector<int32_t>{1, 1, 0, 0}));
        // Pins 0 and 1 lost their sources, pin 2 has one too many, pin 3
        // has two for none.
        ASSERT_EQ(vmstate_load_from_bytes(pcibus_vmsd(bus), bus, pcibus_state({0, 0, 1, 2})), 0);
        tp_sink_calls.clear();
    }

    PCIDevice *root_dev = nullptr;
    PCIDevice *bridge = nullptr;
    PCIDevice *behind = nullptr;
};

TEST_F(PciBusLoadedCounts, StartRebuildsThemFromThePins)
{
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_EQ(counts_of(bus), (std::vector<int32_t>{1, 1, 0, 0}));
    EXPECT_EQ(tp_sink_calls, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 0}, {3, 0}}));

    // A second start finds nothing to mend; the pins then count as ever.
    tp_sink_calls.clear();
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_TRUE(tp_sink_calls.empty());
    pci_set_irq(root_dev, 0);
    pci_set_irq(behind, 0);
    EXPECT_EQ(counts_of(bus), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(tp_sink_calls, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
}

TEST_F(PciBusLoadedCounts, AStopLeavesThem)
{
    vm_state_notify(0, RUN_STATE_PAUSED);
    EXPECT_EQ(counts_of(bus), (std::vector<int32_t>{0, 0, 1, 2}));
    EXPECT_TRUE(tp_sink_calls.empty());
}

TEST_F(PciBusLoadedCounts, ResetZeroesThemAndLowersEveryLine)
{
    zbus_reset_all(&bus->zbus);
    EXPECT_EQ(counts_of(bus), (std::vector<int32_t>{0, 0, 0, 0}));
    // Whatever a line went through, each ends low.
    for (int pin = 0; pin < 4; pin++) {
        SCOPED_TRACE(pin);
        auto last = std::find_if(tp_sink_calls.rbegin(), tp_sink_calls.rend(),
                                 [pin](const std::pair<int, int> &c) { return c.first == pin; });
        if (last != tp_sink_calls.rend()) {
            EXPECT_EQ(last->second, 0);
        }
    }
    EXPECT_TRUE(std::any_of(tp_sink_calls.begin(), tp_sink_calls.end(),
                            [](const std::pair<int, int> &c) { return c == std::make_pair(3, 0); }));
}

// ---- Option ROMs ----

// A file in the test's temporary directory with the given bytes.
class RomFile {
public:
    explicit RomFile(const std::vector<uint8_t> &bytes)
    {
        char tmpl[] = "/tmp/zyva-pci-rom-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path_ = tmpl;
    }
    ~RomFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// An option ROM image with a PCI data structure at 0x1c naming vendor and
// device, whose bytes sum to 0.
std::vector<uint8_t> rom_image(size_t size, uint16_t vendor, uint16_t device)
{
    std::vector<uint8_t> img(size);
    img[0] = 0x55;
    img[1] = 0xaa;
    img[2] = static_cast<uint8_t>(size / 512);
    img[0x18] = 0x1c;
    memcpy(&img[0x1c], "PCIR", 4);
    pci_set_word(&img[0x20], vendor);
    pci_set_word(&img[0x22], device);
    for (size_t i = 0x40; i < size; i++) {
        img[i] = static_cast<uint8_t>(i * 7);
    }
    uint8_t sum = std::accumulate(img.begin(), img.end(), uint8_t{0});
    img[6] = static_cast<uint8_t>(-sum);
    return img;
}

uint8_t byte_sum(const uint8_t *p, size_t n)
{
    return std::accumulate(p, p + n, uint8_t{0});
}

const uint8_t *rom_bytes(PCIDevice *d)
{
    return static_cast<const uint8_t *>(memory_region_get_ram_ptr(&d->rom));
}

TEST_F(PciBus, RomFileBecomesAPowerOfTwoBarSix)
{
    RomFile f(rom_image(0x8000 + 0x200, 0x1111, 0x2222));
    PCIDevice *d = add_with(TYPE_TP_BARE, -1, "romfile", f.path());
    ASSERT_NE(d, nullptr) << last_error;
    EXPECT_TRUE(d->has_rom);
    EXPECT_EQ(memory_region_size(&d->rom), 0x10000u);
    EXPECT_STREQ(memory_region_name(&d->rom), "tp-bare.rom");
    EXPECT_EQ(d->io_regions[PCI_ROM_SLOT].size, 0x10000u);
    // A ROM the user chose keeps its IDs.
    EXPECT_EQ(pci_get_word(rom_bytes(d) + 0x20), 0x1111);
    EXPECT_EQ(rom_bytes(d)[0x8200], 0);

    cfg_write(d, PCI_ROM_ADDRESS, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(d, PCI_ROM_ADDRESS, 4), 0xffff0001u);
    cfg_write(d, PCI_ROM_ADDRESS, 0xfebe0001, 4);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(mem_read(0xfebe0000), pci_get_long(rom_bytes(d)));
    EXPECT_EQ(mem_read(0xfebe0000) & 0xffff, 0xaa55u);
}

TEST_F(PciBus, RomFailures)
{
    RomFile empty(std::vector<uint8_t>{});
    EXPECT_EQ(add_with(TYPE_TP_BARE, -1, "romfile", empty.path()), nullptr);
    EXPECT_EQ(last_error, std::string("romfile \"") + empty.path() + "\" is empty");
    EXPECT_EQ(add_with(TYPE_TP_BARE, -1, "romfile", "/nonexistent/zyva.rom"), nullptr);
    EXPECT_EQ(last_error, "failed to find romfile \"/nonexistent/zyva.rom\"");
    // The failed functions are gone again.
    EXPECT_NE(add(TYPE_TP_BARE, 0), nullptr) << last_error;
}

TEST_F(PciBus, WithoutRomBarTheFirmwareGetsTheFile)
{
    rom_list_reset();
    RomFile image(std::vector<uint8_t>(512, 0x5a));
    PCIDevice *d = pci_create(bus, -1, TYPE_TP_BARE);
    zdev_prop_set_string(DEVICE(d), "romfile", image.path());
    zdev_prop_set_uint32(DEVICE(d), "rombar", 0);
    zdev_realize_or_exit(DEVICE(d));
    EXPECT_FALSE(d->has_rom);
    // The firmware's option ROM, named by the file's base name.
    static std::vector<std::string> files;
    files.clear();
    rom_foreach(
        [](const RomInfo &rom, void *) {
            files.push_back(std::string(rom.fw_dir ? rom.fw_dir : "-") + "/" +
                            (rom.fw_file ? rom.fw_file : "-") + " " +
                            std::to_string(rom.datasize) + (rom.has_addr ? " fixed" : ""));
        },
        nullptr);
    std::string base = strrchr(image.path(), '/') + 1;
    EXPECT_EQ(files, std::vector<std::string>{"genroms/" + base + " 512"});
    rom_list_reset();
}

// The option ROMs the function's firmware was handed.
size_t firmware_rom_count()
{
    size_t n = 0;
    rom_foreach([](const RomInfo &, void *opaque) { ++*static_cast<size_t *>(opaque); }, &n);
    return n;
}

struct DefaultRomCase {
    const char *what;
    uint32_t rombar;
    bool hotplugged;
};

// A default that is not found leaves a working function without a ROM (no
// BAR 6, nothing for the firmware) and says so once; hot plug and a
// function without a ROM BAR follow the same rule.
TEST_F(PciBus, DefaultRomThatIsNotFoundMeansNoRom)
{
    const DefaultRomCase cases[] = {
        {"ROM BAR", 1, false},
        {"no ROM BAR", 0, false},
        {"hot plugged", 1, true},
        {"hot plugged without ROM BAR", 0, true},
    };
    auto *pc = PCI_DEVICE_CLASS(object_class_by_name(TYPE_TP_BARE));
    for (const DefaultRomCase &c : cases) {
        SCOPED_TRACE(c.what);
        rom_list_reset();
        PCIDevice *d = pci_create(bus, -1, TYPE_TP_BARE);
        zdev_prop_set_uint32(DEVICE(d), "rombar", c.rombar);
        DEVICE(d)->hotplugged = c.hotplugged;
        pc->romfile = "zyva-no-such-default.rom";
        testing::internal::CaptureStderr();
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        std::string warned = testing::internal::GetCapturedStderr();
        pc->romfile = nullptr;
        ASSERT_EQ(take_error(err), "");
        EXPECT_FALSE(d->has_rom);
        EXPECT_EQ(d->io_regions[PCI_ROM_SLOT].size, 0u);
        cfg_write(d, PCI_ROM_ADDRESS, 0xffffffff, 4);
        EXPECT_EQ(cfg_read(d, PCI_ROM_ADDRESS, 4), 0u);
        EXPECT_EQ(firmware_rom_count(), 0u);
        EXPECT_NE(warned.find("warning: no option ROM for tp-bare: \"zyva-no-such-default.rom\" "
                              "not found; an incoming migration or a saved state from a "
                              "machine that has the file will be refused\n"),
                  std::string::npos)
            << warned;
        EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
        object_unparent(OBJECT(d));
    }
    rom_list_reset();
}

// The same name given by the user is the user's: still an error.  An
// empty name over a default means no ROM, silently.
TEST_F(PciBus, NamedRomStaysAnErrorAndAnEmptyNameMeansNone)
{
    auto *pc = PCI_DEVICE_CLASS(object_class_by_name(TYPE_TP_BARE));
    pc->romfile = "zyva-no-such-default.rom";
    EXPECT_EQ(add_with(TYPE_TP_BARE, -1, "romfile", "zyva-no-such-default.rom"), nullptr);
    EXPECT_EQ(last_error, "failed to find romfile \"zyva-no-such-default.rom\"");

    testing::internal::CaptureStderr();
    PCIDevice *d = add_with(TYPE_TP_BARE, -1, "romfile", "");
    std::string warned = testing::internal::GetCapturedStderr();
    pc->romfile = nullptr;
    ASSERT_NE(d, nullptr) << last_error;
    EXPECT_FALSE(d->has_rom);
    EXPECT_FALSE(d->romfile_is_default);
    EXPECT_EQ(warned, "");
}

struct PatchCase {
    const char *what;
    std::vector<uint8_t> image;
    bool patched;
};

TEST_F(PciBus, DefaultRomIdPatch)
{
    std::vector<uint8_t> other = rom_image(0x800, 0x1111, 0x2222);
    std::vector<uint8_t> same_vendor = rom_image(0x800, 0x1234, 0x2222);
    std::vector<uint8_t> no_pcir = other;
    no_pcir[0x1c] = 'X';
    std::vector<uint8_t> far_pcir = other;
    far_pcir[0x18] = 0xfc;
    far_pcir[0x19] = 0x07;
    // Shorter than the pointer word: its high byte would lie past the
    // image; nothing may be read there.
    std::vector<uint8_t> short_image(other.begin(), other.begin() + 0x19);
    short_image[0x18] = 0x08;
    memcpy(&short_image[0x08], "PCIR", 4);

    const PatchCase cases[] = {
        {"other vendor and device", other, true},
        {"same vendor, other device", same_vendor, true},
        {"no PCIR signature", no_pcir, false},
        {"structure past the image", far_pcir, false},
        {"image too short for the pointer", short_image, false},
    };
    auto *pc = PCI_DEVICE_CLASS(object_class_by_name(TYPE_TP_BARE));
    for (const PatchCase &c : cases) {
        SCOPED_TRACE(c.what);
        RomFile f(c.image);
        pc->romfile = f.path();
        PCIDevice *d = add(TYPE_TP_BARE, -1);
        pc->romfile = nullptr;
        ASSERT_NE(d, nullptr) << last_error;
        const uint8_t *rom = rom_bytes(d);
        size_t n = memory_region_size(&d->rom);
        if (c.patched) {
            EXPECT_EQ(pci_get_word(rom + 0x20), 0x1234);
            EXPECT_EQ(pci_get_word(rom + 0x22), 0x0001);
        } else {
            EXPECT_EQ(std::vector<uint8_t>(rom, rom + c.image.size()), c.image);
        }
        // Patching keeps the image's byte sum.
        EXPECT_EQ(byte_sum(rom, n), byte_sum(c.image.data(), c.image.size()));
        object_unparent(OBJECT(d));
    }
}

// ---- Bus numbers, paths, query ----

TEST_F(PciBus, FindBusNumberBehindTwoBridges)
{
    PCIDevice *outer = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
    ASSERT_NE(outer, nullptr) << last_error;
    PCIDevice *inner = add(TYPE_TP_BRIDGE, PCI_DEVFN(4, 0), secondary_bus(outer));
    ASSERT_NE(inner, nullptr) << last_error;
    PCIDevice *leaf = add(TYPE_TP_DEV, PCI_DEVFN(6, 0), secondary_bus(inner));
    ASSERT_NE(leaf, nullptr) << last_error;
    set_bus_numbers(outer, 0, 1, 2);
    set_bus_numbers(inner, 1, 2, 2);

    EXPECT_EQ(pci_find_bus_nr(bus, 0), bus);
    EXPECT_EQ(pci_find_bus_nr(bus, 1), secondary_bus(outer));
    EXPECT_EQ(pci_find_bus_nr(bus, 2), secondary_bus(inner));
    EXPECT_EQ(pci_find_bus_nr(bus, 3), nullptr);
    EXPECT_EQ(pci_find_device(bus, 2, PCI_DEVFN(6, 0)), leaf);
    EXPECT_EQ(pci_device_root_bus(leaf), bus);

    std::string root = bus->zbus.name;
    char *path = zdev_get_dev_path(DEVICE(leaf));
    EXPECT_EQ(std::string(path), root + ":02.0:04.0:06.0");
    g_free(path);

    cfg_write(outer, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_BUS_RESET, 2);
    EXPECT_EQ(pci_find_bus_nr(bus, 2), nullptr);
    EXPECT_EQ(pci_find_device(bus, 2, PCI_DEVFN(6, 0)), nullptr);
}

TEST_F(PciBus, WalksVisitDevicesAndBusesInOrder)
{
    PCIDevice *b = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
    ASSERT_NE(b, nullptr) << last_error;
    add(TYPE_TP_BARE, PCI_DEVFN(5, 0));
    add(TYPE_TP_BARE, PCI_DEVFN(1, 0));
    std::vector<int> order;
    auto collect = [](PCIBus *, PCIDevice *dev, void *opaque) {
        static_cast<std::vector<int> *>(opaque)->push_back(dev->devfn);
    };
    pci_for_each_device_under_bus(bus, collect, &order);
    EXPECT_EQ(order, (std::vector<int>{0x08, 0x10, 0x28}));
    order.clear();
    pci_for_each_device_under_bus_reverse(bus, collect, &order);
    EXPECT_EQ(order, (std::vector<int>{0x28, 0x10, 0x08}));

    std::vector<PCIBus *> seen;
    pci_for_each_bus_depth_first(
        bus, nullptr,
        [](PCIBus *b, void *state) { static_cast<std::vector<PCIBus *> *>(state)->push_back(b); },
        &seen);
    EXPECT_EQ(seen, (std::vector<PCIBus *>{secondary_bus(b), bus}));
}

TEST_F(PciBus, FirmwarePathNames)
{
    PCIDevice *nic = add(TYPE_TP_DEV, PCI_DEVFN(3, 0), nullptr, true);
    PCIDevice *other = add(TYPE_TP_BARE, PCI_DEVFN(3, 2));
    ASSERT_NE(other, nullptr) << last_error;
    char *p = BUS_GET_CLASS(&bus->zbus)->get_fw_dev_path(DEVICE(nic));
    EXPECT_STREQ(p, "ethernet@3");
    g_free(p);
    // No firmware name for the class: the IDs.
    p = BUS_GET_CLASS(&bus->zbus)->get_fw_dev_path(DEVICE(other));
    EXPECT_STREQ(p, "pci1234,0001@3,2");
    g_free(p);
}

TEST_F(PciBus, MonitorDeviceLines)
{
    PCIDevice *d = add(TYPE_TP_DEV, PCI_DEVFN(3, 0));
    PCIDevice *other = add(TYPE_TP_BARE, PCI_DEVFN(5, 0));
    ASSERT_NE(other, nullptr) << last_error;
    cfg_write(d, PCI_BASE_ADDRESS_0, 0xe0000000, 4);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    CaptureMonitor mon;
    BUS_GET_CLASS(&bus->zbus)->print_dev(mon.get(), DEVICE(d), 2);
    EXPECT_EQ(mon.lines(),
              "  class Ethernet controller, addr 00:03.0, pci id 1234:5678 (sub 1af4:1100)\n"
              "  bar 0: mem at 0xe0000000 [0xe0000fff]\n"
              "  bar 1: i/o at 0xffffffffffffffff [0x6]\n"
              "  bar 2: mem at 0xffffffffffffffff [0xffffe]\n"
              "  bar 6: mem at 0xffffffffffffffff [0x7fe]\n");
    CaptureMonitor mon2;
    BUS_GET_CLASS(&bus->zbus)->print_dev(mon2.get(), DEVICE(other), 0);
    EXPECT_EQ(mon2.lines(), "class Class 0880, addr 00:05.0, pci id 1234:0001 (sub abcd:0042)\n");
}

TEST_F(PciBus, HotPluggedFunctionRules)
{
    PCIDevice *f0 = add(TYPE_TP_BARE, PCI_DEVFN(4, 0), nullptr, true);
    ASSERT_NE(f0, nullptr) << last_error;

    // A new function of a slot whose function 0 the guest already saw
    // would never be found.
    PCIDevice *d = pci_create(bus, PCI_DEVFN(4, 1), TYPE_TP_BARE);
    DEVICE(d)->hotplugged = 1;
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    EXPECT_EQ(take_error(err), "PCI: slot 4 function 0 already ocuppied by tp-bare, new func "
                               "tp-bare cannot be exposed to guest.");
    // The failed realize unparented it, and it is gone.

    d = pci_create(bus, PCI_DEVFN(6, 0), TYPE_TP_BARE);
    DEVICE(d)->hotplugged = 1;
    zdev_prop_set_string(DEVICE(d), "romfile", "tp.rom");
    zdev_prop_set_uint32(DEVICE(d), "rombar", 0);
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    EXPECT_EQ(take_error(err), "Hot-plugged device without ROM bar can't have an option ROM");
    // The failed ROM undid the whole realize.
    EXPECT_EQ(bus->devices[PCI_DEVFN(6, 0)], nullptr);
}

// The device records of a list, by slot.
std::vector<int64_t> slots(PciDeviceInfoList *list)
{
    std::vector<int64_t> out;
    for (; list; list = list->next) {
        out.push_back(list->value->slot);
    }
    return out;
}

TEST_F(PciBus, QueryRecords)
{
    PCIDevice *d = add(TYPE_TP_DEV, PCI_DEVFN(3, 0));
    PCIDevice *b = add(TYPE_TP_BRIDGE, PCI_DEVFN(4, 0));
    ASSERT_NE(b, nullptr) << last_error;
    PCIDevice *behind = add(TYPE_TP_BARE, PCI_DEVFN(7, 0), secondary_bus(b));
    ASSERT_NE(behind, nullptr) << last_error;
    set_bus_numbers(b, 0, 1, 1);
    cfg_write(d, PCI_INTERRUPT_LINE, 11, 1);
    cfg_write(d, PCI_BASE_ADDRESS_0, 0xe0000000, 4);
    cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);

    Error *err = nullptr;
    PciInfoList *all = pci_query_info(&err);
    ASSERT_EQ(take_error(err), "");
    // Other hosts of earlier tests are off the list again.
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->next, nullptr);
    PciInfo *info = all->value;
    EXPECT_EQ(info->bus, 0);
    ASSERT_EQ(slots(info->devices), (std::vector<int64_t>{3, 4}));

    PciDeviceInfo *dev = info->devices->value;
    EXPECT_EQ(dev->id->vendor, 0x1234);
    EXPECT_EQ(dev->id->device, 0x5678);
    EXPECT_EQ(dev->class_info->z_class, 0x0200);
    ASSERT_TRUE(dev->class_info->has_desc);
    EXPECT_STREQ(dev->class_info->desc, "Ethernet controller");
    EXPECT_TRUE(dev->has_irq);
    EXPECT_EQ(dev->irq, 11);
    EXPECT_STREQ(dev->zdev_id, "");
    EXPECT_FALSE(dev->has_pci_bridge);
    ASSERT_NE(dev->regions, nullptr);
    PciMemoryRegion *r = dev->regions->value;
    EXPECT_EQ(r->bar, 0);
    EXPECT_STREQ(r->type, "memory");
    EXPECT_EQ(r->address, 0xe0000000);
    EXPECT_EQ(r->size, 0x1000);
    EXPECT_TRUE(r->has_prefetch);
    EXPECT_FALSE(r->prefetch);
    PciMemoryRegion *io_region = dev->regions->next->value;
    EXPECT_STREQ(io_region->type, "io");
    EXPECT_EQ(io_region->address, -1);
    EXPECT_FALSE(io_region->has_prefetch);
    EXPECT_TRUE(dev->regions->next->next->value->mem_type_64);

    PciDeviceInfo *bridge = info->devices->next->value;
    EXPECT_FALSE(bridge->has_irq);
    ASSERT_TRUE(bridge->has_pci_bridge);
    EXPECT_EQ(bridge->pci_bridge->bus->secondary, 1);
    EXPECT_EQ(bridge->pci_bridge->bus->subordinate, 1);
    EXPECT_EQ(bridge->pci_bridge->bus->io_range->limit, 0xfff);
    ASSERT_TRUE(bridge->pci_bridge->has_devices);
    EXPECT_EQ(slots(bridge->pci_bridge->devices), (std::vector<int64_t>{7}));
    EXPECT_EQ(bridge->pci_bridge->devices->value->bus, 1);
    EXPECT_FALSE(bridge->pci_bridge->devices->value->class_info->has_desc);
    zapi_free_PciInfoList(all);
}

TEST_F(PciBus, QueryEndsForABridgeWhoseSecondaryIsItsOwnBus)
{
    PCIDevice *outer = add(TYPE_TP_BRIDGE, PCI_DEVFN(2, 0));
    ASSERT_NE(outer, nullptr) << last_error;
    PCIDevice *inner = add(TYPE_TP_BRIDGE, PCI_DEVFN(4, 0), secondary_bus(outer));
    ASSERT_NE(inner, nullptr) << last_error;
    set_bus_numbers(outer, 0, 1, 1);
    // The guest names the inner bridge's own bus as its secondary.
    set_bus_numbers(inner, 1, 1, 1);

    Error *err = nullptr;
    PciInfoList *all = pci_query_info(&err);
    ASSERT_NE(all, nullptr);
    PciDeviceInfo *outer_info = all->value->devices->value;
    ASSERT_TRUE(outer_info->pci_bridge->has_devices);
    PciDeviceInfo *inner_info = outer_info->pci_bridge->devices->value;
    ASSERT_TRUE(inner_info->has_pci_bridge);
    EXPECT_EQ(inner_info->pci_bridge->bus->secondary, 1);
    EXPECT_FALSE(inner_info->pci_bridge->has_devices);
    zapi_free_PciInfoList(all);
}

TEST_F(PciBus, QueryOnTheWire)
{
    add(TYPE_TP_BARE, PCI_DEVFN(2, 0));
    PCIDevice *b = add(TYPE_TP_BRIDGE, PCI_DEVFN(3, 0));
    ASSERT_NE(b, nullptr) << last_error;
    cfg_write(b, PCI_INTERRUPT_LINE, 5, 1);

    EXPECT_TRUE(zmp_reply_is("{'execute': 'query-pci'}",
                             "{'return': [{'bus': 0, 'devices': ["
                             "  {'bus': 0, 'slot': 2, 'function': 0, 'class_info': {'class': 2176},"
                             "   'id': {'device': 1, 'vendor': 4660}, 'zdev_id': '', 'regions': []},"
                             "  {'bus': 0, 'slot': 3, 'function': 0,"
                             "   'class_info': {'desc': 'PCI bridge', 'class': 1540},"
                             "   'id': {'device': 1, 'vendor': 6966}, 'zdev_id': '',"
                             "   'pci_bridge': {'bus': {'number': 0, 'secondary': 0, 'subordinate': 0,"
                             "     'io_range': {'base': 0, 'limit': 4095},"
                             "     'memory_range': {'base': 0, 'limit': 1048575},"
                             "     'prefetchable_range': {'base': 0, 'limit': 1048575}}},"
                             "   'regions': []}]}]}"));
}

int query_bus_count()
{
    Error *err = nullptr;
    PciInfoList *all = pci_query_info(&err);
    int n = 0;
    for (PciInfoList *l = all; l; l = l->next) {
        n++;
    }
    zapi_free_PciInfoList(all);
    return n;
}

TEST_F(PciBus, AHostThatGoesLeavesTheQuery)
{
    ASSERT_EQ(query_bus_count(), 1);
    auto *second = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_TP_HOST));
    second->bus = pci_root_bus_new(DEVICE(second), "tp-second", mem, io, 0, TYPE_PCI_BUS);
    zdev_realize_or_exit(DEVICE(second));
    EXPECT_EQ(query_bus_count(), 2);
    object_unparent(OBJECT(second));
    EXPECT_EQ(query_bus_count(), 1);
}

TEST_F(PciBus, FindDeviceById)
{
    PCIDevice *d = pci_create(bus, -1, TYPE_TP_BARE);
    DEVICE(d)->id = g_strdup("tp0");
    zdev_realize_or_exit(DEVICE(d));
    PCIDevice *found = nullptr;
    EXPECT_EQ(pci_find_device_by_id("tp0", &found), 0);
    EXPECT_EQ(found, d);
    EXPECT_EQ(pci_find_device_by_id("absent", &found), -ENODEV);
}

// ---- NIC address texts ----

TEST(PciDevaddr, ParseTable)
{
    struct Case {
        const char *text;
        int ret, dom, bus;
        unsigned slot;
    } cases[] = {
        {"3", 0, 0, 0, 3},           {"0:3", 0, 0, 0, 3},      {"1:0:1f", 0, 1, 0, 0x1f},
        {"ff:1f", 0, 0, 0xff, 0x1f}, {"20", -1, 0, 0, 0},      {"100:3", -1, 0, 0, 0},
        {"10000:0:3", -1, 0, 0, 0},  {"3.1", -1, 0, 0, 0},     {"", -1, 0, 0, 0},
        {"1:", -1, 0, 0, 0},         {"0:0:0:3", -1, 0, 0, 0}, {"g", -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int dom = -1, b = -1;
        unsigned slot = ~0u;
        EXPECT_EQ(pci_parse_devaddr(c.text, &dom, &b, &slot), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(dom, c.dom);
            EXPECT_EQ(b, c.bus);
            EXPECT_EQ(slot, c.slot);
        }
    }
}

TEST_F(PciBus, NicAtSlotThree)
{
    for (const char *addr : {"3", "0:3"}) {
        SCOPED_TRACE(addr);
        NICSlot nd{};
        nd.nvectors = -1;
        nd.model = g_strdup(TYPE_TP_NIC);
        nd.devaddr = g_strdup(addr);
        PCIDevice *nic = pci_nic_init_nofail(&nd, bus, TYPE_TP_NIC, nullptr);
        EXPECT_EQ(nic->devfn, 0x18);
        EXPECT_TRUE(nd.instantiated);
        object_unparent(OBJECT(nic));
        g_free(nd.model);
        g_free(nd.devaddr);
    }
}

TEST_F(PciBus, NicFailuresEndTheProgram)
{
    NICSlot nd{};
    nd.nvectors = -1;
    nd.devaddr = g_strdup("1:0:3");
    EXPECT_EXIT(pci_nic_init_nofail(&nd, bus, TYPE_TP_NIC, nullptr), testing::ExitedWithCode(1),
                "No support for non-zero PCI domains\n.*Invalid PCI device address 1:0:3 for "
                "device tp-nic");
    nd.model = g_strdup("no-such-nic");
    EXPECT_EXIT(pci_nic_init_nofail(&nd, bus, TYPE_TP_NIC, nullptr), testing::ExitedWithCode(1),
                "Unsupported NIC model: no-such-nic");
    g_free(nd.model);
    nd.model = g_strdup("help");
    EXPECT_EXIT(pci_nic_init_nofail(&nd, bus, TYPE_TP_NIC, nullptr), testing::ExitedWithCode(0),
                "zyva: Supported NIC models: ne2k_pci,tp-nic,virtio-net-pci\n");
    g_free(nd.model);
    g_free(nd.devaddr);
}

} // namespace
