// The NE2000 core on "ne2k_pci" on the PCI test machine, its NIC joined to
// a recording peer of the test's own: identity, the register pages, the
// address PROM and remote DMA, the receive filter and ring, transmit, the
// interrupt line and the saved state.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hw/net/ne2000.h"
#include "hw/pci/pci-fixture.h"
#include "hw/zdev-properties-system.h"
#include "migration/vmstate.h"
#include "migration/vmstate-test-util.h"
#include "ne2000-fixture.h"
#include "program-run.h"
#include "sysemu/datadir.h"
#include "net/hub.h"
#include "net/net.h"
#include "take-error.h"
#include "util/error.h"
#include "zom/object.h"

namespace {

using namespace ne2k_test;

constexpr uint64_t IO_BAR = 0xc000;
constexpr uint8_t MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr const char *MAC_TEXT = "52:54:00:12:34:56";
constexpr uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t OTHER[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};

// An Ethernet frame of size bytes to dst; the payload counts from 0.
std::vector<uint8_t> frame(const uint8_t *dst, size_t size)
{
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; i++) {
        f[i] = uint8_t(i * 7 + 3);
    }
    std::copy(dst, dst + 6, f.begin());
    std::copy(OTHER, OTHER + 6, f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

uint32_t bitrev32(uint32_t x)
{
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) {
        r |= ((x >> i) & 1) << (31 - i);
    }
    return r;
}

// The multicast hash index from zlib's CRC-32 (reflected, inverted), the
// outside reference of the card's own.
unsigned mcast_index(const uint8_t *dst)
{
    uint32_t crc = uint32_t(crc32(0, dst, 6));
    return bitrev32(~crc) >> 26;
}

class Ne2kPci : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        peer_ = reinterpret_cast<RecordingPeer *>(
            net_client_new(&recording_peer_info, nullptr, "test", "peer0"));
        peer_->sent = &sent_;
    }
    void TearDown() override
    {
        for (PCIDevice *d : cards_) {
            object_unparent(OBJECT(d));
        }
        net_client_delete(&peer_->nc);
        PciTest::TearDown();
    }

    // A realized card on the peer with the test's MAC, placed at IO_BAR;
    // null with last_error when realize fails.
    PCIDevice *make(const char *prop = nullptr, const char *value = nullptr)
    {
        PCIDevice *dev = pci_create(bus, -1, TYPE_NE2K_PCI);
        Error *err = nullptr;
        object_property_parse(OBJECT(dev), "", "romfile", &err);
        object_property_parse(OBJECT(dev), MAC_TEXT, "mac", &err);
        EXPECT_EQ(take_error(err), "");
        zdev_prop_set_netdev(DEVICE(dev), "netdev", &peer_->nc);
        if (prop) {
            object_property_parse(OBJECT(dev), value, prop, &err);
            EXPECT_EQ(take_error(err), "") << prop;
        }
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        last_error = take_error(err);
        if (!last_error.empty()) {
            return nullptr;
        }
        cards_.push_back(dev);
        cfg_write(dev, PCI_BASE_ADDRESS_0, uint32_t(IO_BAR), 4);
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
        port.attach(io_as, IO_BAR);
        return dev;
    }

    // What the peer's delivery returned.
    ssize_t deliver(const std::vector<uint8_t> &f)
    {
        return net_send_packet(&peer_->nc, f.data(), int(f.size()));
    }

    // INTA's level as the root bus last saw it (0 when never driven).
    int inta()
    {
        for (auto it = tp_sink_calls.rbegin(); it != tp_sink_calls.rend(); ++it) {
            if (it->first == 0) {
                return it->second;
            }
        }
        return 0;
    }

    Ne2kPort port;
    RecordingPeer *peer_ = nullptr;
    std::vector<std::vector<uint8_t>> sent_;
    std::vector<PCIDevice *> cards_;
};

TEST_F(Ne2kPci, IdentityBarAndDefaults)
{
    PCIDevice *d = make();
    ASSERT_NE(d, nullptr) << last_error;
    EXPECT_EQ(cfg_read(d, PCI_VENDOR_ID, 2), 0x10ecu);
    EXPECT_EQ(cfg_read(d, PCI_DEVICE_ID, 2), 0x8029u);
    EXPECT_EQ(cfg_read(d, PCI_CLASS_DEVICE, 2), 0x0200u);
    EXPECT_EQ(cfg_read(d, PCI_INTERRUPT_PIN, 1), 1u);
    // A 0x100-byte I/O BAR.
    cfg_write(d, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0, 4), 0xffffff01u);
    EXPECT_STREQ(PCI_DEVICE_CLASS(object_class_by_name(TYPE_NE2K_PCI))->romfile,
                 "efi-ne2k_pci.rom");
    EXPECT_EQ(object_property_get_int(OBJECT(d), "bootindex", nullptr), -1);
}

// The default ROM is looked up among the data directories; without it
// the card works without a ROM.
TEST_F(Ne2kPci, DefaultOptionRomMissingOrFound)
{
    auto realize_default = [&]() -> PCIDevice * {
        PCIDevice *dev = pci_create(bus, -1, TYPE_NE2K_PCI);
        zdev_prop_set_netdev(DEVICE(dev), "netdev", &peer_->nc);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        last_error = take_error(err);
        return last_error.empty() ? dev : nullptr;
    };
    testing::internal::CaptureStderr();
    PCIDevice *bare = realize_default();
    std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_NE(bare, nullptr) << last_error;
    EXPECT_FALSE(bare->has_rom);
    EXPECT_NE(warned.find("no option ROM for ne2k_pci: \"efi-ne2k_pci.rom\" not found"),
              std::string::npos)
        << warned;
    EXPECT_NE(peer_->nc.peer, nullptr);
    object_unparent(OBJECT(bare));
    EXPECT_EQ(peer_->nc.peer, nullptr);

    zyva_test::TempDir dir("ne2k-rom");
    std::string rom(2048, '\0');
    rom[0] = char(0x55);
    rom[1] = char(0xaa);
    ASSERT_TRUE(zyva_test::write_file(dir.path("efi-ne2k_pci.rom"), rom));
    zyva_add_data_dir(dir.dir().c_str());
    PCIDevice *dev = realize_default();
    ASSERT_NE(dev, nullptr) << last_error;
    cards_.push_back(dev);
    EXPECT_TRUE(dev->has_rom);
    EXPECT_NE(peer_->nc.peer, nullptr);
}

TEST_F(Ne2kPci, InfoStringNamesModelAndMac)
{
    ASSERT_NE(make(), nullptr) << last_error;
    ASSERT_NE(peer_->nc.peer, nullptr);
    EXPECT_STREQ(peer_->nc.peer->info_text, "model=ne2k_pci,macaddr=52:54:00:12:34:56");
}

TEST_F(Ne2kPci, NicModelListOffersTheCard)
{
    NICSlot nd{};
    nd.nvectors = -1;
    nd.model = g_strdup("help");
    EXPECT_EXIT(pci_nic_init_nofail(&nd, bus, TYPE_NE2K_PCI, nullptr), testing::ExitedWithCode(0),
                "Supported NIC models: .*ne2k_pci");
    g_free(nd.model);
}

// After reset each MAC byte appears twice, and 0x57 at 28-31, read a byte
// or a word at a time.
TEST_F(Ne2kPci, PromThroughRemoteDmaInByteAndWordMode)
{
    ASSERT_NE(make(), nullptr) << last_error;
    std::vector<uint8_t> want(32, 0);
    for (int i = 0; i < 6; i++) {
        want[2 * i] = want[2 * i + 1] = MAC[i];
    }
    for (int i = 28; i < 32; i++) {
        want[size_t(i)] = 0x57;
    }
    struct Case {
        uint8_t dcr;
        unsigned size;
    } cases[] = {{0x48, 1}, {0x49, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        port.set(0, DCR, c.dcr);
        port.dma_begin(0, 32, CR_RD_READ);
        std::vector<uint8_t> got;
        for (unsigned i = 0; i < 32 / c.size; i++) {
            uint32_t v = port.in(0x10, c.size);
            for (unsigned b = 0; b < c.size; b++) {
                got.push_back(uint8_t(v >> (8 * b)));
            }
        }
        EXPECT_EQ(got, want);
        EXPECT_TRUE(port.reg(0, ISR) & 0x40) << "RDC once the count is done";
    }
}

TEST_F(Ne2kPci, RegisterPages)
{
    ASSERT_NE(make(), nullptr) << last_error;
    port.set(0, PSTART, 0x46);
    port.outb(PSTOP, 0x80);
    struct Case {
        unsigned page;
        uint8_t reg;
        uint8_t want;
    } cases[] = {
        {0, 0x0a, 0x50}, {0, 0x0b, 0x43}, {0, 0x01, 0x00}, {0, 0x02, 0x00},
        {0, 0x0d, 0x00}, {2, 0x01, 0x46}, {2, 0x02, 0x80}, {2, 0x03, 0x00},
        {3, 0x05, 0x40}, {3, 0x06, 0x40}, {3, 0x01, 0x00}, {3, 0x0f, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " reg " << int(c.reg));
        EXPECT_EQ(port.reg(c.page, c.reg), c.want);
    }
    // Pages 2 and 3 take no writes; page 1 holds PAR and MAR.
    port.set(2, 0x01, 0x50);
    port.set(3, 0x05, 0x00);
    EXPECT_EQ(port.reg(2, 0x01), 0x46);
    EXPECT_EQ(port.reg(3, 0x05), 0x40);
    for (uint8_t r = 1; r < 16; r++) {
        port.set(1, r, uint8_t(0xa0 + r));
    }
    for (uint8_t r = 1; r < 16; r++) {
        EXPECT_EQ(port.reg(1, r), 0xa0 + r) << int(r);
    }
    // PSTART and PSTOP take pages up to 0xC0, CURR and BNRY below it.
    port.set(0, PSTART, 0xc1);
    port.outb(PSTOP, 0xc0);
    port.outb(BNRY, 0xc0);
    EXPECT_EQ(port.reg(2, 0x01), 0x46);
    EXPECT_EQ(port.reg(2, 0x02), 0xc0);
    EXPECT_EQ(port.reg(0, BNRY), 0x00);
    port.set(1, CURR, 0xc0);
    EXPECT_EQ(port.reg(1, CURR), 0xa7);
}

TEST_F(Ne2kPci, RemoteReadOfNothingCompletesAtOnce)
{
    ASSERT_NE(make(), nullptr) << last_error;
    port.set(0, IMR, 0x40);
    port.outb(ISR, 0xff);
    EXPECT_EQ(inta(), 0);
    port.outb(RBCR0, 0);
    port.outb(RBCR1, 0);
    port.outb(CR, 0x0a);
    EXPECT_EQ(port.inb(ISR) & 0x40, 0x40);
    EXPECT_EQ(inta(), 1);
    port.outb(ISR, 0x40);
    EXPECT_EQ(inta(), 0);
}

// A 4-byte access always moves 4 bytes; 1 and 2 bytes move DCR's width
// (a byte access sees the low byte of a word).
TEST_F(Ne2kPci, DataPortAccessWidths)
{
    ASSERT_NE(make(), nullptr) << last_error;
    port.dma_write(0x4000, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    struct Case {
        uint8_t dcr;
        unsigned size;
        uint32_t want;
        unsigned moved;
    } cases[] = {
        {0x48, 1, 0x22, 1}, {0x48, 2, 0x22, 1},   {0x48, 4, 0x44332211, 4},
        {0x49, 1, 0x11, 2}, {0x49, 2, 0x2211, 2}, {0x49, 4, 0x44332211, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "dcr " << int(c.dcr) << " size " << c.size);
        port.set(0, DCR, c.dcr);
        // Odd addresses round down to even except for single bytes.
        port.dma_begin(0x4001, 16, CR_RD_READ);
        EXPECT_EQ(port.in(0x10, c.size), c.want);
        uint16_t rsar = uint16_t(port.inb(RSAR0) | port.inb(RSAR1) << 8);
        EXPECT_EQ(rsar, 0x4001 + c.moved);
    }
}

TEST_F(Ne2kPci, PortsBesidesRegistersAndDataReadAllOnes)
{
    ASSERT_NE(make(), nullptr) << last_error;
    for (uint64_t off = 0x11; off <= 0x1e; off++) {
        SCOPED_TRACE(off);
        EXPECT_EQ(port.in(off, 1), 0xffu);
    }
    EXPECT_EQ(port.in(0x12, 2), 0xffffu);
    EXPECT_EQ(port.in(0x20, 1), 0xffu);
    EXPECT_EQ(port.in(0xfc, 4), 0xffffffffu);
    // Two-byte register accesses are none.
    EXPECT_EQ(port.in(0x00, 2), 0xffffu);

    // A read of 0x1F resets: RST back in ISR.
    port.outb(CR, 0x22);
    EXPECT_EQ(port.inb(ISR), 0x00);
    EXPECT_EQ(port.in(0x1f, 1), 0u);
    EXPECT_EQ(port.inb(ISR), 0x80);
}

// RST never raises the line; a second reset doubles PROM bytes 6-13 again.
TEST_F(Ne2kPci, ResetStateAndTheLine)
{
    ASSERT_NE(make(), nullptr) << last_error;
    EXPECT_EQ(port.reg(0, ISR), 0x00) << "the CR write of reg() clears RST";
    port.in(0x1f, 1);
    port.outb(IMR, 0xff);
    EXPECT_EQ(inta(), 0);
    EXPECT_EQ(port.inb(ISR), 0x80);
    std::vector<uint8_t> prom = port.dma_read(0, 32);
    const uint8_t quad[4] = {MAC[3], MAC[4], MAC[5], 0};
    for (int i = 12; i < 28; i++) {
        EXPECT_EQ(prom[size_t(i)], quad[(i - 12) / 4]) << i;
    }
}

TEST_F(Ne2kPci, OnlyThePromAndTheBufferMemoryAreBacked)
{
    ASSERT_NE(make(), nullptr) << last_error;
    port.dma_write(0x4000, {1, 2, 3});
    port.dma_write(0xbffd, {4, 5, 6});
    EXPECT_EQ(port.dma_read(0x4000, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(port.dma_read(0xbffd, 3), (std::vector<uint8_t>{4, 5, 6}));
    for (uint16_t addr : {0x20, 0x1000, 0x3fff, 0xc000, 0xffff}) {
        SCOPED_TRACE(addr);
        port.dma_write(addr, {0x12});
        EXPECT_EQ(port.dma_read(addr, 1), std::vector<uint8_t>{0xff});
    }
    // A 4-byte unit must end by 0xC000.
    port.set(0, DCR, 0x48);
    port.dma_begin(0xbffe, 4, CR_RD_READ);
    EXPECT_EQ(port.in(0x10, 4), 0xffffffffu);
    port.dma_begin(0xbffc, 4, CR_RD_READ);
    EXPECT_EQ(port.in(0x10, 4), 0x06050400u);

    // No count left: a write moves nothing and leaves RSAR.
    port.dma_begin(0x4000, 0, CR_RD_WRITE);
    port.out(0x10, 0x99, 1);
    EXPECT_EQ(port.inb(RSAR0), 0x00);
    EXPECT_EQ(port.dma_read(0x4000, 1), std::vector<uint8_t>{1});
}

// ---- Receive ----

struct RxHeader {
    uint8_t status, next;
    uint16_t length;
};

class Ne2kRx : public Ne2kPci {
protected:
    RxHeader header(uint8_t page)
    {
        std::vector<uint8_t> h = port.dma_read(uint16_t(page << 8), 4);
        return {h[0], h[1], uint16_t(h[2] | h[3] << 8)};
    }
    uint8_t curr() { return port.reg(1, CURR); }
    bool received()
    {
        bool prx = port.reg(0, ISR) & 0x01;
        port.outb(ISR, 0x01);
        return prx;
    }
};

TEST_F(Ne2kRx, AddressFilter)
{
    ASSERT_NE(make(), nullptr) << last_error;
    const uint8_t mcast_set[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    uint8_t mcast_clear[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    const unsigned index = mcast_index(mcast_set);
    for (uint8_t b = 3; mcast_index(mcast_clear) == index; b++) {
        mcast_clear[5] = b;
    }
    struct Case {
        uint8_t rcr;
        const uint8_t *dst;
        bool taken;
    } cases[] = {
        {0x04, BROADCAST, true},  {0x04, OTHER, false},      {0x04, mcast_set, false},
        {0x00, MAC, true},        {0x00, BROADCAST, false},  {0x00, OTHER, false},
        {0x00, mcast_set, false}, {0x08, mcast_set, true},   {0x08, mcast_clear, false},
        {0x08, BROADCAST, false}, {0x0c, BROADCAST, true},   {0x10, OTHER, true},
        {0x10, BROADCAST, true},  {0x10, mcast_clear, true}, {0x04, MAC, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "rcr " << int(c.rcr) << " dst " << int(c.dst[0]) << ":" << int(c.dst[5]));
        port.ring(0x40, 0x80, 0x40, 0x40, c.rcr);
        for (int i = 0; i < 8; i++) {
            port.set(1, uint8_t(MAR0 + i), i == int(index >> 3) ? uint8_t(1u << (index & 7)) : 0);
        }
        std::vector<uint8_t> f = frame(c.dst, 64);
        EXPECT_EQ(deliver(f), 64);
        EXPECT_EQ(received(), c.taken);
        EXPECT_EQ(curr(), c.taken ? 0x41 : 0x40);
        if (c.taken) {
            EXPECT_EQ(header(0x40).status, c.dst[0] & 1 ? 0x21 : 0x01);
        }
    }
}

// PAR0-5 do not filter: the PROM's copy of the MAC decides.
TEST_F(Ne2kRx, IndividualAddressIsTheConfiguredMacEvenAfterParChanges)
{
    ASSERT_NE(make(), nullptr) << last_error;
    port.ring(0x40, 0x80, 0x40, 0x40, 0x00);
    for (int i = 0; i < 6; i++) {
        port.set(1, uint8_t(PAR0 + i), OTHER[i]);
    }
    EXPECT_EQ(deliver(frame(OTHER, 64)), 64);
    EXPECT_FALSE(received());
    EXPECT_EQ(deliver(frame(MAC, 64)), 64);
    EXPECT_TRUE(received());
}

TEST_F(Ne2kRx, ShortFrameIsStoredAs60Bytes)
{
    ASSERT_NE(make(), nullptr) << last_error;
    port.ring(0x40, 0x80, 0x46, 0x40, 0x04);
    port.dma_write(0x4600, std::vector<uint8_t>(80, 0xee));
    std::vector<uint8_t> f = frame(BROADCAST, 42);
    EXPECT_EQ(deliver(f), 42);
    RxHeader h = header(0x46);
    EXPECT_EQ(h.status, 0x21);
    EXPECT_EQ(h.next, 0x47);
    EXPECT_EQ(h.length, 64);
    EXPECT_EQ(curr(), 0x47);
    std::vector<uint8_t> stored = port.dma_read(0x4604, 60);
    std::vector<uint8_t> want = f;
    want.resize(60, 0);
    EXPECT_EQ(stored, want);
    EXPECT_TRUE(received());
}

TEST_F(Ne2kRx, FrameTwoPagesBeforeStopWrapsToStart)
{
    ASSERT_NE(make(), nullptr) << last_error;
    port.ring(0x40, 0x80, 0x7e, 0x60, 0x00);
    std::vector<uint8_t> f = frame(MAC, 1514);
    EXPECT_EQ(deliver(f), 1514);
    RxHeader h = header(0x7e);
    EXPECT_EQ(h.length, 1518);
    // Six pages from 0x7E: two before PSTOP, four from PSTART.
    EXPECT_EQ(h.next, 0x44);
    EXPECT_EQ(curr(), 0x44);
    std::vector<uint8_t> first = port.dma_read(0x7e04, 0x200 - 4);
    std::vector<uint8_t> rest = port.dma_read(0x4000, uint16_t(1514 - first.size()));
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, f);
}

TEST_F(Ne2kRx, StoppedCardOrFullRingRefuses)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // Not set up: PSTOP not above PSTART.
    EXPECT_EQ(deliver(frame(MAC, 64)), -1);
    // Five pages free (1280 bytes): below a largest frame.
    port.ring(0x40, 0x80, 0x50, 0x55, 0x00);
    EXPECT_EQ(deliver(frame(MAC, 64)), -1);
    EXPECT_FALSE(received());
    EXPECT_EQ(curr(), 0x50);
    // Six pages free: taken.
    port.ring(0x40, 0x80, 0x50, 0x56, 0x00);
    EXPECT_EQ(deliver(frame(MAC, 64)), 64);
    EXPECT_TRUE(received());
    // Stopped: refused whatever the ring holds.
    port.ring(0x40, 0x80, 0x50, 0x40, 0x00);
    port.outb(CR, CR_STP | CR_RD_ABORT);
    EXPECT_EQ(deliver(frame(MAC, 64)), -1);
    EXPECT_EQ(curr(), 0x50);
}

// A frame of as many pages as lie between CURR and BNRY, or more, is
// refused: it would cover pages the guest has not read, or leave CURR on
// BNRY, where the ring reads as empty.
TEST_F(Ne2kRx, FrameLargerThanTheFreeSpaceIsRefused)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // Seven and eight pages free: enough for 1518 bytes, not for 2000
    // (eight pages).
    for (uint8_t bnry : {uint8_t(0x57), uint8_t(0x58)}) {
        SCOPED_TRACE(bnry);
        port.ring(0x40, 0x80, 0x50, bnry, 0x00);
        port.dma_write(0x5700, {0xab, 0xcd});
        EXPECT_EQ(deliver(frame(MAC, 2000)), -1);
        EXPECT_FALSE(received());
        EXPECT_EQ(curr(), 0x50);
        EXPECT_EQ(port.dma_read(0x5700, 2), (std::vector<uint8_t>{0xab, 0xcd}));
    }

    // Nine pages free: taken.
    port.ring(0x40, 0x80, 0x7c, 0x45, 0x00);
    std::vector<uint8_t> f = frame(MAC, 2000);
    EXPECT_EQ(deliver(f), 2000);
    EXPECT_TRUE(received());
    EXPECT_EQ(header(0x7c).length, 2004);
    EXPECT_EQ(curr(), 0x44);
}

// A frame the whole ring cannot hold with a page to spare is dropped as
// taken, leaving the ring as it was: filling it exactly would bring CURR
// back round onto BNRY.
TEST_F(Ne2kRx, FrameLargerThanTheRingIsDropped)
{
    ASSERT_NE(make(), nullptr) << last_error;
    for (size_t size : {size_t(60000), size_t(0x4000 - 3), size_t(0x4000 - 4),
                        size_t(0x3f00 - 3)}) {
        SCOPED_TRACE(size);
        port.ring(0x40, 0x80, 0x50, 0x50, 0x00);
        port.dma_write(0x5000, {0xab, 0xcd});
        EXPECT_EQ(deliver(frame(MAC, size)), ssize_t(size));
        EXPECT_FALSE(received());
        EXPECT_EQ(curr(), 0x50);
        EXPECT_EQ(port.dma_read(0x5000, 2), (std::vector<uint8_t>{0xab, 0xcd}));
    }
    // One page short of the ring fits an empty one.
    port.ring(0x40, 0x80, 0x50, 0x50, 0x00);
    EXPECT_EQ(deliver(frame(MAC, 0x3f00 - 4)), 0x3f00 - 4);
    EXPECT_TRUE(received());
    EXPECT_EQ(header(0x50).next, 0x4f);
    EXPECT_EQ(curr(), 0x4f);
}

// With six pages free (1536 bytes) a frame whose header ends it in the
// fifth page is taken and leaves CURR a page before BNRY; one that needs
// the sixth page too (1277 bytes on, 1529-1532 among them) is refused.
TEST_F(Ne2kRx, FrameNeverBringsCurrOntoBnry)
{
    ASSERT_NE(make(), nullptr) << last_error;
    for (size_t size : {size_t(1021), size_t(1276)}) {
        SCOPED_TRACE(size);
        port.ring(0x40, 0x80, 0x7d, 0x43, 0x00);
        port.dma_write(0x4200, {0xab, 0xcd});
        std::vector<uint8_t> f = frame(MAC, size);
        EXPECT_EQ(deliver(f), ssize_t(size));
        EXPECT_TRUE(received());
        RxHeader h = header(0x7d);
        EXPECT_EQ(h.length, size + 4);
        EXPECT_EQ(h.next, 0x42);
        EXPECT_EQ(curr(), 0x42);
        std::vector<uint8_t> stored = port.dma_read(0x7d04, 0x300 - 4);
        std::vector<uint8_t> rest = port.dma_read(0x4000, uint16_t(size - stored.size()));
        stored.insert(stored.end(), rest.begin(), rest.end());
        EXPECT_EQ(stored, f);
    }
    for (size_t size : {size_t(1277), size_t(1514), size_t(1528), size_t(1529), size_t(1530),
                        size_t(1531), size_t(1532), size_t(1533)}) {
        SCOPED_TRACE(size);
        port.ring(0x40, 0x80, 0x7d, 0x43, 0x00);
        port.dma_write(0x4200, {0xab, 0xcd});
        EXPECT_EQ(deliver(frame(MAC, size)), -1);
        EXPECT_FALSE(received());
        EXPECT_EQ(curr(), 0x7d);
        EXPECT_EQ(port.dma_read(0x4200, 2), (std::vector<uint8_t>{0xab, 0xcd}));
    }
}

// A ring kept as DP8390 drivers keep it (BNRY the page before the next
// frame to read) filled to its last free page by frames the guest leaves
// unread: the card refuses the frame that would take that page and the
// ones after it, so every header stays where the one before points.
TEST_F(Ne2kRx, FullRingKeepsTheFramesNotRead)
{
    ASSERT_NE(make(), nullptr) << last_error;
    // Read empty: CURR 0x40, BNRY 0x7F, 63 pages for the card.
    port.ring(0x40, 0x80, 0x40, 0x7f, 0x00);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 19; i++) {
        std::vector<uint8_t> f = frame(MAC, 700); // 3 pages
        f[20] = uint8_t(i);
        ASSERT_EQ(deliver(f), 700);
        sent.push_back(f);
    }
    // Six pages left: a 6-page frame is refused, later frames too once the
    // room is below a largest frame.
    EXPECT_EQ(curr(), 0x40 + 19 * 3);
    EXPECT_EQ(deliver(frame(MAC, 1500)), -1);
    EXPECT_EQ(deliver(frame(MAC, 700)), 700);
    sent.push_back(frame(MAC, 700));
    EXPECT_EQ(deliver(frame(MAC, 700)), -1);
    EXPECT_EQ(deliver(frame(MAC, 60)), -1);
    uint8_t page = 0x40;
    for (const std::vector<uint8_t> &f : sent) {
        RxHeader h = header(page);
        ASSERT_EQ(h.length, f.size() + 4) << int(page);
        EXPECT_EQ(port.dma_read(uint16_t(page * 256 + 4), uint16_t(f.size())), f) << int(page);
        page = h.next;
    }
    EXPECT_EQ(page, curr());
    EXPECT_EQ(curr(), 0x7c);
}

// ---- Transmit ----

TEST_F(Ne2kPci, TransmitSendsTheFrameByteForByte)
{
    ASSERT_NE(make(), nullptr) << last_error;
    std::vector<uint8_t> f = frame(OTHER, 300);
    port.dma_write(0x4000, f);
    port.set(0, IMR, 0x02);
    port.outb(ISR, 0xff);
    port.outb(TPSR, 0x40);
    port.outb(TBCR0, uint8_t(f.size()));
    port.outb(TBCR1, uint8_t(f.size() >> 8));
    port.outb(CR, CR_STA | CR_TXP | CR_RD_ABORT);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], f);
    EXPECT_EQ(port.inb(TSR), 0x01);
    EXPECT_EQ(port.inb(ISR), 0x02);
    EXPECT_EQ(port.inb(CR) & CR_TXP, 0);
    EXPECT_EQ(inta(), 1);
}

// A transmit of 0 bytes puts nothing on the wire and keeps nothing from
// following it.
TEST_F(Ne2kPci, AnEmptyTransmitDoesNotStallTheFramesAfterIt)
{
    ASSERT_NE(make(), nullptr) << last_error;
    std::vector<uint8_t> f = frame(OTHER, 100);
    port.dma_write(0x4000, f);
    for (uint16_t count : {uint16_t(0), uint16_t(f.size()), uint16_t(0), uint16_t(f.size())}) {
        port.set(0, TPSR, 0x40);
        port.outb(TBCR0, uint8_t(count));
        port.outb(TBCR1, uint8_t(count >> 8));
        port.outb(CR, CR_STA | CR_TXP | CR_RD_ABORT);
        EXPECT_EQ(port.inb(CR) & CR_TXP, 0);
    }
    EXPECT_EQ(sent_, (std::vector<std::vector<uint8_t>>{f, f}));
}

// TPSR pages from 0xC0 count 0x80 pages lower; a frame that would pass the
// end of the memory is aborted, not sent.
TEST_F(Ne2kPci, TransmitPastTheMemoryEndIsAborted)
{
    ASSERT_NE(make(), nullptr) << last_error;
    struct Case {
        uint8_t tpsr;
        uint16_t count;
        bool sent;
    } cases[] = {
        {0xbf, 0x100, true},  {0xbf, 0x101, false},  {0xff, 0x100, true},
        {0x40, 0x8000, true}, {0x40, 0x8001, false}, {0xc0, 0x8001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tpsr " << int(c.tpsr) << " count " << c.count);
        sent_.clear();
        port.set(0, IMR, 0x08);
        port.outb(ISR, 0xff);
        port.outb(TPSR, c.tpsr);
        port.outb(TBCR0, uint8_t(c.count));
        port.outb(TBCR1, uint8_t(c.count >> 8));
        port.outb(CR, CR_STA | CR_TXP | CR_RD_ABORT);
        EXPECT_EQ(sent_.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(port.inb(TSR), c.sent ? 0x01 : 0x08);
        EXPECT_EQ(port.inb(ISR), c.sent ? 0x02 : 0x08);
        EXPECT_EQ(inta(), c.sent ? 0 : 1);
        EXPECT_EQ(port.inb(CR) & CR_TXP, 0);
    }
}

// ---- Saved state ----

TEST_F(Ne2kRx, SavedStateRoundTripMidRing)
{
    PCIDevice *d = make();
    ASSERT_NE(d, nullptr) << last_error;
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "ne2000");
    EXPECT_EQ(vmsd->version_id, 3);
    EXPECT_EQ(vmsd->minimum_version_id, 3);

    port.ring(0x40, 0x60, 0x5c, 0x48, 0x04);
    std::vector<uint8_t> f = frame(BROADCAST, 1200);
    ASSERT_EQ(deliver(f), 1200);
    port.set(0, IMR, 0x01);
    const uint8_t curr_saved = curr();
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, d, &bytes), 0);

    // Another frame and other registers, then back.
    ASSERT_EQ(deliver(frame(BROADCAST, 100)), 100);
    port.set(0, PSTART, 0x50);
    port.outb(IMR, 0x00);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, d, bytes), 0);
    EXPECT_EQ(curr(), curr_saved);
    EXPECT_EQ(port.reg(2, 0x01), 0x40);
    EXPECT_EQ(port.reg(2, 0x02), 0x60);
    EXPECT_EQ(port.reg(0, BNRY), 0x48);
    EXPECT_EQ(port.reg(0, ISR) & 0x01, 0x01);
    RxHeader h = header(0x5c);
    EXPECT_EQ(h.length, 1204);
    std::vector<uint8_t> first = port.dma_read(0x5c04, 0x400 - 4);
    std::vector<uint8_t> rest = port.dma_read(0x4000, uint16_t(1200 - first.size()));
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, f);
    // The ring goes on from the restored CURR.
    ASSERT_EQ(deliver(frame(BROADCAST, 60)), 60);
    EXPECT_EQ(header(curr_saved).length, 64);
}

// The core record alone, on a state of the test's own.
class Ne2kCoreState : public ::testing::Test {
protected:
    std::unique_ptr<NE2000State> make_state()
    {
        auto s = std::make_unique<NE2000State>();
        s->start = 0x4000;
        s->stop = 0xc000;
        s->curpag = 0x46;
        s->boundary = 0x45;
        s->rxcr = 0x10;
        s->mem[0x4600] = 0x77;
        return s;
    }
};

TEST_F(Ne2kCoreState, RingValuesOutsideTheMemoryAreRefused)
{
    struct Case {
        const char *what;
        void (*bend)(NE2000State *);
        int ret;
    } cases[] = {
        {"as saved", [](NE2000State *) {}, 0},
        {"stop 0xC000, start 0", [](NE2000State *s) { s->start = 0; }, 0},
        {"start above", [](NE2000State *s) { s->start = 0xc100; }, -EINVAL},
        {"stop above", [](NE2000State *s) { s->stop = 0xc100; }, -EINVAL},
        {"start unaligned", [](NE2000State *s) { s->start = 0x4080; }, -EINVAL},
        {"stop unaligned", [](NE2000State *s) { s->stop = 0xbf01; }, -EINVAL},
        {"curr 0xC0", [](NE2000State *s) { s->curpag = 0xc0; }, -EINVAL},
        {"curr 0xFF", [](NE2000State *s) { s->curpag = 0xff; }, -EINVAL},
        {"bnry 0xC0", [](NE2000State *s) { s->boundary = 0xc0; }, -EINVAL},
        {"curr 0xBF", [](NE2000State *s) { s->curpag = 0xbf; }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto src = make_state();
        c.bend(src.get());
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ne2000, src.get(), &bytes), 0);
        auto dst = std::make_unique<NE2000State>();
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ne2000, dst.get(), bytes), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(dst->mem[0x4600], 0x77);
            EXPECT_EQ(dst->rxcr, 0x10);
        }
    }
}

// A stream before version 2 has no RCR; the card then takes broadcasts and
// multicasts.
TEST_F(Ne2kCoreState, OlderStreamsTakeBroadcastAndMulticast)
{
    auto src = make_state();
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ne2000, src.get(), &bytes), 0);
    bytes.erase(bytes.begin());
    auto dst = std::make_unique<NE2000State>();
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_ne2000, dst.get(), bytes, 1), 0);
    EXPECT_EQ(dst->rxcr, 0x0c);
    EXPECT_EQ(dst->curpag, 0x46);
    EXPECT_EQ(dst->mem[0x4600], 0x77);
}

// "vlan" puts the card on a hub port, as "netdev" names a back-end.
TEST_F(Ne2kPci, VlanJoinsAHub)
{
    PCIDevice *dev = pci_create(bus, -1, TYPE_NE2K_PCI);
    Error *err = nullptr;
    object_property_parse(OBJECT(dev), "", "romfile", &err);
    object_property_parse(OBJECT(dev), "7", "vlan", &err);
    object_property_set_bool(OBJECT(dev), true, "realized", &err);
    ASSERT_EQ(take_error(err), "");
    cards_.push_back(dev);
    NetClientState *port7 = nullptr;
    int id = -1;
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next.next) {
        if (nc->info->type == NET_CLIENT_DRIVER_HUBPORT && net_hub_id_of_client(nc, &id) == 0) {
            port7 = nc;
        }
    }
    ASSERT_NE(port7, nullptr);
    EXPECT_EQ(id, 7);
    ASSERT_NE(port7->peer, nullptr);
    EXPECT_STREQ(port7->peer->model, TYPE_NE2K_PCI);
}

} // namespace
