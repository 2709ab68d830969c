// The PCI display cards on the PCI test machine: identity, BARs, the
// register window of BAR 2, the legacy windows of "VGA", the saved state
// and the console of "secondary-vga".
#include "util/osdep.h"

#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hw/display/vga-pci.h"
#include "hw/pci/pci-fixture.h"
#include "migration/vmstate.h"
#include "migration/vmstate-test-util.h"
#include "program-run.h"
#include "sysemu/datadir.h"
#include "sysemu/default-devices.h"
#include "take-error.h"
#include "ui/console.h"
#include "util/error.h"
#include "zom/object.h"

namespace {

// With the default 16 MiB of video memory, BAR 0 covers 0xd0000000 to 0xd0ffffff, so BAR 2 starts
// right behind it and the two don't overlap. A card with more video memory would need other bases.
constexpr uint64_t VRAM_BAR = 0xd0000000;
constexpr uint64_t MMIO_BAR = 0xd1000000;

using Prop = std::pair<const char *, const char *>;

// Fixture for the tests below. make() creates and realizes a card, place() maps its BARs, and only
// then do window_read() and window_write() reach BAR 2. A standard card is listed in std_cards
// until drop() or TearDown() frees the name of its video memory.
class VgaPci : public PciTest {
protected:
    // A "VGA" card's regions and reset handler outlive its unrealize (the
    // board never unplugs one), and so would the machine-wide name of its
    // video memory: the name goes first, so that the next test can make
    // one again.
    void TearDown() override
    {
        for (PciVgaState *d : std_cards) {
            vmstate_unregister_ram(&d->vga.vram, DEVICE(d));
        }
        // The list holds plain pointers, so it is emptied before the base class tears down what
        // they point to.
        std_cards.clear();
        PciTest::TearDown();
    }

    // Removes a card in the middle of a test. The card leaves std_cards first, because TearDown()
    // would otherwise use a pointer to a card that is gone. A secondary card was never in the
    // list, so the erase does nothing for it, and its name needs no unregistering by hand.
    void drop(PciVgaState *d)
    {
        std::erase(std_cards, d);
        if (object_dynamic_cast(OBJECT(d), TYPE_PCI_STD_VGA)) {
            vmstate_unregister_ram(&d->vga.vram, DEVICE(d));
        }
        object_unparent(OBJECT(d));
    }

    // A realized card without option ROM, properties set first; null with
    // last_error when realize fails.
    PciVgaState *make(const char *type, std::initializer_list<Prop> props = {})
    {
        // Slot -1 leaves the choice of a free slot to the bus, so one test can hold several cards.
        PCIDevice *dev = pci_create(bus, -1, type);
        Error *err = nullptr;
        // Must come before realize: the class of the standard card names a default ROM file, and
        // the empty string overrides it.
        object_property_parse(OBJECT(dev), "", "romfile", &err);
        EXPECT_EQ(take_error(err), "");
        for (const Prop &p : props) {
            // The value goes before the name here, while a Prop holds the name first, hence second
            // and then first.
            object_property_parse(OBJECT(dev), p.second, p.first, &err);
            EXPECT_EQ(take_error(err), "") << p.first;
        }
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        last_error = take_error(err);
        // A card that failed to realize stays out of std_cards, so TearDown() never unregisters a
        // memory name on its behalf.
        if (!last_error.empty()) {
            return nullptr;
        }
        // The cast holds only while the PCIDevice is the first member of PciVgaState.
        auto *d = reinterpret_cast<PciVgaState *>(dev);
        if (!strcmp(type, TYPE_PCI_STD_VGA)) {
            std_cards.push_back(d);
        }
        return d;
    }

    // Standard cards whose video memory name is still to be unregistered. Code that makes one
    // without make() has to add it here itself.
    std::vector<PciVgaState *> std_cards;

    // BAR 0 and BAR 2 placed, memory and I/O decoding on.
    void place(PciVgaState *d)
    {
        cfg_write(&d->dev, PCI_BASE_ADDRESS_0, uint32_t(VRAM_BAR), 4);
        // Each BAR register is 4 bytes wide, so BAR 2 sits 8 bytes after BAR 0. Both addresses are
        // set before decoding is turned on, so the card doesn't answer at a stale address in
        // between.
        cfg_write(&d->dev, PCI_BASE_ADDRESS_0 + 8, uint32_t(MMIO_BAR), 4);
        cfg_write(&d->dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    }

    // An access of size bytes at off in BAR 2.
    MemTxResult window_read(hwaddr off, unsigned size, uint32_t *val)
    {
        // Zeroed so that a 1 or 2 byte read leaves the upper bytes of the result at 0. The bytes
        // are joined lowest first whatever the host's byte order: a word read that fills in 02 0f
        // gives 0x0f02.
        uint8_t buf[4] = {};
        MemTxResult r =
            address_space_rw(mem_as, MMIO_BAR + off, MEMTXATTRS_UNSPECIFIED, buf, size, false);
        *val = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 |
               uint32_t(buf[3]) << 24;
        return r;
    }
    MemTxResult window_write(hwaddr off, unsigned size, uint32_t val)
    {
        // Lowest byte first, the mirror of window_read(). A word write of 0x0f02 at 0x404 thus
        // puts 02 at 0x404 and 0f at 0x405; the bytes beyond size are not sent.
        const uint8_t buf[4] = {uint8_t(val), uint8_t(val >> 8), uint8_t(val >> 16),
                                uint8_t(val >> 24)};
        return address_space_write(mem_as, MMIO_BAR + off, MEMTXATTRS_UNSPECIFIED, buf, size);
    }
    void io_write(uint64_t port, uint8_t val)
    {
        address_space_stb(io_as, port, val, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    void io_write16(uint64_t port, uint16_t val)
    {
        address_space_stw(io_as, port, val, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint16_t io_read16(uint64_t port)
    {
        return uint16_t(address_space_lduw(io_as, port, MEMTXATTRS_UNSPECIFIED, nullptr));
    }

    // Asks the property and not the register at 0x604, so that a test can check one against the
    // other.
    bool big_endian(PciVgaState *d)
    {
        Error *err = nullptr;
        bool v = object_property_get_bool(OBJECT(d), "big-endian-framebuffer", &err);
        EXPECT_EQ(take_error(err), "");
        return v;
    }
};

// The mapped subregion of mr with this name, or null.
MemoryRegion *subregion(MemoryRegion *mr, const char *name)
{
    // Looks at direct children only, not at regions nested deeper, and gives the first match when
    // several share the name.
    for (MemoryRegion *sub = mr->subregions.first; sub; sub = sub->subregions_link.next) {
        if (!strcmp(sub->name, name)) {
            return sub;
        }
    }
    return nullptr;
}

TEST_F(VgaPci, IdentityAndBars)
{
    struct Case {
        const char *type;
        uint16_t class_id;
    };
    const Case cases[] = {
        {TYPE_PCI_STD_VGA, 0x0300},
        {TYPE_PCI_SECONDARY_VGA, 0x0380},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        PciVgaState *d = make(c.type);
        ASSERT_NE(d, nullptr) << last_error;
        EXPECT_EQ(cfg_read(&d->dev, PCI_VENDOR_ID, 2), 0x1234u);
        EXPECT_EQ(cfg_read(&d->dev, PCI_DEVICE_ID, 2), 0x1111u);
        EXPECT_EQ(cfg_read(&d->dev, PCI_CLASS_DEVICE, 2), c.class_id);
        // The extension block is on by default.
        EXPECT_EQ(cfg_read(&d->dev, PCI_REVISION_ID, 1), 2u);
        EXPECT_TRUE(object_class_dynamic_cast(object_get_class_of(OBJECT(d)), TYPE_PCI_VGA));

        // Sizing a BAR: after all ones are written, the address bits below its size read back as
        // 0. 0xff000008 without its four flag bits is 0xff000000, which leaves 0x1000000 bytes, or
        // 16 MiB; flag 8 means prefetchable.
        cfg_write(&d->dev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
        cfg_write(&d->dev, PCI_BASE_ADDRESS_0 + 8, 0xffffffff, 4);
        // 16 MiB, 32-bit, prefetchable; 4 KiB of plain memory.
        EXPECT_EQ(cfg_read(&d->dev, PCI_BASE_ADDRESS_0, 4), 0xff000008u);
        EXPECT_EQ(cfg_read(&d->dev, PCI_BASE_ADDRESS_0 + 8, 4), 0xfffff000u);
        drop(d);
    }
    EXPECT_FALSE(DEVICE_CLASS(object_class_by_name(TYPE_PCI_STD_VGA))->hotpluggable);
    EXPECT_STREQ(PCI_DEVICE_CLASS(object_class_by_name(TYPE_PCI_STD_VGA))->romfile,
                 "vgabios-stdvga.bin");
    EXPECT_TRUE(object_class_is_abstract(object_class_by_name(TYPE_PCI_VGA)));
}

TEST_F(VgaPci, VideoMemorySize)
{
    // 4 MiB is 0x400000 bytes, so the address mask is 0xffc00000, and the prefetchable flag makes
    // it 0xffc00008.
    PciVgaState *d = make(TYPE_PCI_SECONDARY_VGA, {{"vgamem_mb", "4"}});
    ASSERT_NE(d, nullptr) << last_error;
    cfg_write(&d->dev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(&d->dev, PCI_BASE_ADDRESS_0, 4), 0xffc00008u);
}

// Every access of the window, in order on one card: each row may depend on
// the rows above it.
TEST_F(VgaPci, RegisterWindow)
{
    struct Case {
        const char *what;
        bool write;
        hwaddr off;
        unsigned size;
        // Not compared when a read is refused, so such a row just carries 0.
        uint32_t value;  // written, or expected
        bool refused;    // the window refuses the access
        bool big_endian; // "big-endian-framebuffer" after the row
    };
    // Offsets from 0x400 stand for the ports from 0x3c0, so 0x404 and 0x405 are 0x3c4 and 0x3c5.
    // From 0x500 each VBE register takes two bytes: index 1 (XRES) is at 0x502 and index 10 (video
    // memory) at 0x514, where 256 units of 64 KiB make 16 MiB. The extension block begins at 0x600
    // with its size, followed by the byte order at 0x604.
    const Case cases[] = {
        {"word write: sequencer index 2, then 0x0f into it", true, 0x404, 2, 0x0f02, false, false},
        {"word read: index and data", false, 0x404, 2, 0x0f02, false, false},
        {"byte read of the data port", false, 0x405, 1, 0x0f, false, false},
        {"byte write of the index", true, 0x404, 1, 0x00, false, false},
        {"index reads back", false, 0x404, 1, 0x00, false, false},
        {"VBE interface identifier", false, 0x500, 2, VBE_DISPI_ID5, false, false},
        {"VBE XRES write", true, 0x502, 2, 640, false, false},
        {"VBE XRES read", false, 0x502, 2, 640, false, false},
        {"VBE byte access widens to the register", false, 0x502, 1, 640 & 0xff, false, false},
        {"VBE video memory in 64 KiB units", false, 0x514, 2, 256, false, false},
        {"extension block size", false, 0x600, 4, 8, false, false},
        {"extension block refuses a word", false, 0x600, 2, 0, true, false},
        {"little-endian at first", false, 0x604, 4, 0x1e1e1e1e, false, false},
        {"another value changes nothing", true, 0x604, 4, 0x12345678, false, false},
        {"big-endian selected", true, 0x604, 4, 0xbebebebe, false, true},
        {"and read back", false, 0x604, 4, 0xbebebebe, false, true},
        {"a word write is refused", true, 0x604, 2, 0x1e1e, true, true},
        {"writes to the size are ignored", true, 0x600, 4, 0x1e1e1e1e, false, true},
        {"the size still reads 8", false, 0x600, 4, 8, false, true},
        {"little-endian again", true, 0x604, 4, 0x1e1e1e1e, false, false},
    };
    PciVgaState *d = make(TYPE_PCI_STD_VGA);
    ASSERT_NE(d, nullptr) << last_error;
    vga_common_reset(&d->vga); // what the machine's reset does
    place(d);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemTxResult r;
        if (c.write) {
            r = window_write(c.off, c.size, c.value);
        } else {
            uint32_t val = 0;
            r = window_read(c.off, c.size, &val);
            if (!c.refused) {
                EXPECT_EQ(val, c.value);
            }
        }
        // Checked in both directions: a refused access has to fail and an accepted one has to
        // succeed.
        EXPECT_EQ(r != MEMTX_OK, c.refused);
        // Checked after every row, so that a row that should leave the byte order alone is caught
        // if it changes it, such as the refused word write at 0x604.
        EXPECT_EQ(big_endian(d), c.big_endian);
    }
    // The window and the legacy ports reach the same registers.
    io_write(0x3c4, 2);
    // The 0x0f comes from the first row of the table. A later row set the index back to 0, which
    // is why index 2 is selected again through the port.
    EXPECT_EQ(io_read(0x3c5), 0x0fu);
    io_write16(VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_XRES);
    EXPECT_EQ(io_read16(VBE_DISPI_IOPORT_DATA), 640u);
    // The property sets what the register reads.
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "big-endian-framebuffer", &err);
    EXPECT_EQ(take_error(err), "");
    uint32_t val = 0;
    EXPECT_EQ(window_read(0x604, 4, &val), MEMTX_OK);
    EXPECT_EQ(val, 0xbebebebeu);
}

TEST_F(VgaPci, WindowWithoutExtensionsOrWithoutMmio)
{
    PciVgaState *plain = make(TYPE_PCI_STD_VGA, {{"zyva-extended-regs", "off"}});
    ASSERT_NE(plain, nullptr) << last_error;
    EXPECT_EQ(cfg_read(&plain->dev, PCI_REVISION_ID, 1), 0u);
    EXPECT_NE(subregion(&plain->mmio, "vga ioports remapped"), nullptr);
    EXPECT_NE(subregion(&plain->mmio, "bochs dispi interface"), nullptr);
    EXPECT_EQ(subregion(&plain->mmio, "zyva extended regs"), nullptr);
    // The standard card has to go before the next one is made further down, since a second one is
    // refused while the first exists.
    drop(plain);

    PciVgaState *second = make(TYPE_PCI_SECONDARY_VGA, {{"zyva-extended-regs", "off"}});
    ASSERT_NE(second, nullptr) << last_error;
    EXPECT_EQ(cfg_read(&second->dev, PCI_REVISION_ID, 1), 0u);
    EXPECT_EQ(subregion(&second->mmio, "zyva extended regs"), nullptr);
    drop(second);

    PciVgaState *no_mmio = make(TYPE_PCI_STD_VGA, {{"mmio", "off"}});
    ASSERT_NE(no_mmio, nullptr) << last_error;
    cfg_write(&no_mmio->dev, PCI_BASE_ADDRESS_0 + 8, 0xffffffff, 4);
    // A BAR that the card doesn't have ignores the sizing write and reads 0.
    EXPECT_EQ(cfg_read(&no_mmio->dev, PCI_BASE_ADDRESS_0 + 8, 4), 0u);
    // The extension property was left at its default here, yet the revision is 0: revision 2 takes
    // both the window and the extension block.
    EXPECT_EQ(cfg_read(&no_mmio->dev, PCI_REVISION_ID, 1), 0u);

    // The secondary card has its window always.
    EXPECT_EQ(
        object_class_property_find(object_class_by_name(TYPE_PCI_SECONDARY_VGA), "mmio", nullptr),
        nullptr);
}

// The legacy ports and the video memory's saved-state name exist once.
TEST_F(VgaPci, ASecondStandardCardIsRefused)
{
    PciVgaState *first = make(TYPE_PCI_STD_VGA);
    ASSERT_NE(first, nullptr) << last_error;
    // Creating the card works; it is realize that fails, and make() turns that into null with the
    // text in last_error.
    EXPECT_EQ(make(TYPE_PCI_STD_VGA), nullptr);
    EXPECT_EQ(last_error, "only one \"VGA\" card fits a machine");
    // Secondary cards name their memory after themselves: any number fit.
    EXPECT_NE(make(TYPE_PCI_SECONDARY_VGA), nullptr) << last_error;
    EXPECT_NE(make(TYPE_PCI_SECONDARY_VGA), nullptr) << last_error;
    // The first card still answers.
    place(first);
    uint32_t val = 0;
    EXPECT_EQ(window_read(0x600, 4, &val), MEMTX_OK);
    // The size of the extension block. Reading it shows that the failed realize left the first
    // card's window in place.
    EXPECT_EQ(val, 8u);
}

TEST_F(VgaPci, LegacyWindowsOfTheStandardCard)
{
    PciVgaState *d = make(TYPE_PCI_STD_VGA);
    ASSERT_NE(d, nullptr) << last_error;
    MemoryRegion *low = subregion(mem, "vga-lowmem");
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->addr, 0xa0000u);
    // Among overlapping regions of one container the higher priority wins, so the window covers
    // whatever lies there at priority 0.
    EXPECT_EQ(low->priority, 1);
    MemoryRegion *ports = subregion(io, "vga");
    ASSERT_NE(ports, nullptr);
    // Only the range 0x3b0 to 0x3df is required, because subregion() returns whichever region
    // named "vga" it meets first.
    EXPECT_GE(ports->addr, 0x3b0u);
    EXPECT_LT(ports->addr, 0x3e0u);
    MemoryRegion *vbe = subregion(io, "vbe");
    ASSERT_NE(vbe, nullptr);
    EXPECT_EQ(vbe->addr, VBE_DISPI_IOPORT_INDEX);
    // The ROM BAR is there (without a file): no second frame buffer.
    EXPECT_EQ(subregion(mem, "vram.vbe"), nullptr);
}

TEST_F(VgaPci, SecondaryCardHasNoLegacyWindows)
{
    PciVgaState *s = make(TYPE_PCI_SECONDARY_VGA);
    ASSERT_NE(s, nullptr) << last_error;
    // Memory windows are looked up in the memory space and port windows in the I/O space; the
    // names match those the standard card's tests find.
    for (const char *name : {"vga-lowmem", "vram.vbe"}) {
        EXPECT_EQ(subregion(mem, name), nullptr) << name;
    }
    for (const char *name : {"vga", "vbe"}) {
        EXPECT_EQ(subregion(io, name), nullptr) << name;
    }
}

TEST_F(VgaPci, WithoutRomBarTheFrameBufferIsAlsoAtTheVbeAddress)
{
    PciVgaState *d = make(TYPE_PCI_STD_VGA, {{"rombar", "0"}});
    ASSERT_NE(d, nullptr) << last_error;
    MemoryRegion *vbe = subregion(mem, "vram.vbe");
    ASSERT_NE(vbe, nullptr);
    EXPECT_EQ(vbe->addr, VBE_DISPI_LFB_PHYSICAL_ADDRESS);
    // Written through the host pointer, past the bus, so both reads below have to find this very
    // byte in the card's memory.
    d->vga.vram_ptr[0x1234] = 0x5a;
    MemTxResult r;
    // Read before place() is called, so this address works without any BAR set or memory decoding
    // turned on.
    EXPECT_EQ(address_space_ldub(mem_as, VBE_DISPI_LFB_PHYSICAL_ADDRESS + 0x1234,
                                 MEMTXATTRS_UNSPECIFIED, &r),
              0x5au);
    EXPECT_EQ(r, MEMTX_OK);
    // BAR 0 shows the same memory.
    place(d);
    EXPECT_EQ(address_space_ldub(mem_as, VRAM_BAR + 0x1234, MEMTXATTRS_UNSPECIFIED, &r), 0x5au);
}

TEST_F(VgaPci, SavedStateRoundTrip)
{
    PciVgaState *d = make(TYPE_PCI_SECONDARY_VGA);
    ASSERT_NE(d, nullptr) << last_error;
    device_reset(DEVICE(d));
    EXPECT_EQ(d->vga.vbe_regs[VBE_DISPI_INDEX_ID], VBE_DISPI_ID5);
    place(d);
    // The three writes change one value each in the sequencer, the VBE registers and the byte
    // order, all away from what reset leaves. The checks after the load could not tell a restored
    // value from a reset one otherwise.
    ASSERT_EQ(window_write(0x404, 2, 0x0f02), MEMTX_OK);
    ASSERT_EQ(window_write(0x502, 2, 800), MEMTX_OK);
    ASSERT_EQ(window_write(0x604, 4, 0xbebebebe), MEMTX_OK);

    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "vga");
    EXPECT_EQ(vmsd->version_id, 2);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, d, &bytes), 0);

    // Wipes the card between save and load, and the two checks below prove it, so what is found
    // after the load can only come from the saved bytes.
    device_reset(DEVICE(d));
    EXPECT_FALSE(big_endian(d));
    EXPECT_EQ(d->vga.vbe_regs[VBE_DISPI_INDEX_XRES], 0);

    EXPECT_EQ(vmstate_load_from_bytes(vmsd, d, bytes), 0);
    EXPECT_TRUE(big_endian(d));
    // The word 0x0f02 had set both the index (2) and the data behind it (0x0f); the saved state
    // has to bring back the two.
    EXPECT_EQ(d->vga.sr_index, 2);
    EXPECT_EQ(d->vga.sr[2], 0x0f);
    EXPECT_EQ(d->vga.vbe_regs[VBE_DISPI_INDEX_XRES], 800);
    uint32_t val = 0;
    EXPECT_EQ(window_read(0x502, 2, &val), MEMTX_OK);
    EXPECT_EQ(val, 800u);

    // Streams older than version 2 are refused.
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, d, bytes, 1), -EINVAL);
}

// -vga std makes the standard card through pci_vga_init, with its default
// option ROM, found among the data directories.
TEST_F(VgaPci, PciVgaInitMakesTheStandardCardWithItsRom)
{
    zyva_test::TempDir dir("vga-rom");
    std::string rom(2048, '\0');
    // 0x55 0xaa is the signature that opens a PCI option ROM; the rest of the image stays zero.
    rom[0] = char(0x55);
    rom[1] = char(0xaa);
    ASSERT_TRUE(zyva_test::write_file(dir.path("vgabios-stdvga.bin"), rom));
    // Has to come before pci_vga_init(), which realizes the card and so looks for the ROM file by
    // name.
    zyva_add_data_dir(dir.dir().c_str());

    const VGAInterfaceType saved = vga_interface_type;
    vga_interface_type = VGA_NONE;
    EXPECT_EQ(pci_vga_init(bus), nullptr);
    vga_interface_type = VGA_STD;
    PCIDevice *dev = pci_vga_init(bus);
    // The global is put back before the assertion below, which may leave the test early and would
    // otherwise hand VGA_STD on to later tests.
    vga_interface_type = saved;
    ASSERT_NE(dev, nullptr);
    // This card didn't come from make(), so it is listed by hand for TearDown() to free its memory
    // name.
    std_cards.push_back(reinterpret_cast<PciVgaState *>(dev));
    EXPECT_STREQ(object_get_type_name(OBJECT(dev)), TYPE_PCI_STD_VGA);
    EXPECT_TRUE(dev->has_rom);
    cfg_write(dev, PCI_ROM_ADDRESS, 0xffffffff, 4);
    // 2048 bytes is 0x800, which gives the address mask 0xfffff800; bit 0 is the ROM enable bit,
    // which the all-ones write has set.
    EXPECT_EQ(cfg_read(dev, PCI_ROM_ADDRESS, 4), 0xfffff801u);
}

// Unplugged and plugged again in the same slot: the video memory's name,
// made from the slot, is free again.
TEST_F(VgaPci, SecondaryCardReplugsIntoItsSlot)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // A fixed slot, not -1, so that both rounds ask for the same name; the second realize
        // would fail if the first card had left its name behind.
        PCIDevice *dev = pci_create(bus, PCI_DEVFN(4, 0), TYPE_PCI_SECONDARY_VGA);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        ASSERT_EQ(take_error(err), "");
        object_unparent(OBJECT(dev));
    }
}

TEST_F(VgaPci, SecondaryCardUnrealizedClosesItsConsole)
{
    PciVgaState *d = make(TYPE_PCI_SECONDARY_VGA);
    ASSERT_NE(d, nullptr) << last_error;
    // Fetched while the card still exists, since the lookup goes by device. The pointer is used
    // after the card is removed, when d must no longer be touched.
    ZyvaConsole *con = zyva_console_lookup_by_device(DEVICE(d), 0);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con, d->vga.con);
    EXPECT_EQ(con->hw, &d->vga);
    object_unparent(OBJECT(d));
    // The console stays, showing that the card is gone, and calls nothing.
    EXPECT_EQ(con->device, nullptr);
    // It pointed at the vga member inside the card, so keeping it would leave the console with a
    // pointer into a removed device.
    EXPECT_EQ(con->hw, nullptr);
}

} // namespace
