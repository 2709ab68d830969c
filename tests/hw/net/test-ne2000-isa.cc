// "ne2k_isa" on the ISA bus of a device test: its ports and line, the
// "iobase" and "irq" values realize refuses, "bootindex", and the saved
// state with the ring values it refuses.  Each test's card keeps its own
// ports and line (ISA cards are never unplugged).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exec/address-spaces.h"
#include "hw/isa/isa-fixture.h"
#include "hw/net/ne2000.h"
#include "hw/zdev-properties-system.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "ne2000-fixture.h"
#include "sysemu/bootdevice.h"
#include "take-error.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"

namespace {

using namespace ne2k_test;

using Props = std::vector<std::pair<const char *, std::string>>;

// Every test gets a new fixture object, but the bus and the cards realized on it last for the
// whole process. Tests therefore choose ports and lines no other test uses, such as 0x300 with 9
// or 0x340 with 11.
class Ne2kIsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        bus_ = isa_fixture_bus();
        isa_fixture_clear_levels();
    }
    void TearDown() override { zyva_mutex_unlock_iothread(); }

    // A card with those properties, realized on a peer of its own; null
    // with the error's message in last_error when realize fails.
    ISADevice *make(const Props &props)
    {
        ISADevice *dev = isa_try_create(bus_, TYPE_NE2K_ISA);
        Error *err = nullptr;
        // Setting a property must succeed even for values the bus cannot take; those are refused
        // only at realize.
        for (const auto &[name, value] : props) {
            object_property_parse(OBJECT(dev), value.c_str(), name, &err);
            EXPECT_EQ(take_error(err), "") << name;
        }
        std::string peer_name = "isa-peer" + std::to_string(peers_made_++);
        // The client is allocated with the size given in recording_peer_info. The cast holds
        // because nc is the first member of RecordingPeer.
        auto *peer = reinterpret_cast<RecordingPeer *>(
            net_client_new(&recording_peer_info, nullptr, "test", peer_name.c_str()));
        peer->sent = &sent_;
        // The card needs its peer before it is realized.
        zdev_prop_set_netdev(DEVICE(dev), "netdev", &peer->nc);
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        last_error = take_error(err);
        // On failure peer_ keeps its former value, and the new peer is deleted here since no card
        // uses it.
        if (!last_error.empty()) {
            // A failed realize has already given up the adopted card.
            net_client_delete(&peer->nc);
            return nullptr;
        }
        peer_ = peer;
        return dev;
    }

    ISABus *bus_ = nullptr;
    // Peer of the card realized last.
    RecordingPeer *peer_ = nullptr;
    std::vector<std::vector<uint8_t>> sent_;
    std::string last_error;
    // Static, so that peer names stay distinct across tests while older peers still exist.
    static inline int peers_made_ = 0;
};

TEST_F(Ne2kIsa, DefaultPortsAndLine)
{
    ISADevice *dev = make({});
    ASSERT_NE(dev, nullptr) << last_error;
    EXPECT_EQ(object_property_get_uint(OBJECT(dev), "iobase", nullptr), 0x300u);
    EXPECT_EQ(object_property_get_uint(OBJECT(dev), "irq", nullptr), 9u);
    EXPECT_EQ(object_property_get_int(OBJECT(dev), "bootindex", nullptr), -1);
    Ne2kPort port;
    port.attach(&address_space_io, 0x300);
    // On page 0 a write to 0x0a and 0x0b sets the remote byte count, but a read gives these two
    // values instead.
    EXPECT_EQ(port.reg(0, 0x0a), 0x50);
    EXPECT_EQ(port.reg(0, 0x0b), 0x43);
    EXPECT_EQ(port.in(0x1f, 1), 0u);
    EXPECT_EQ(port.in(0x20, 1), 0xffu) << "the window is 0x20 ports";

    // Unmasks only the remote DMA complete bit, then clears whatever is pending, so the line
    // starts low.
    port.set(0, IMR, 0x40);
    port.outb(ISR, 0xff);
    EXPECT_EQ(isa_fixture_level(9), 0);
    // A count of zero completes at once, which sets bit 0x40 in ISR and raises the line without
    // any data port access.
    port.dma_begin(0, 0, CR_RD_READ);
    EXPECT_EQ(isa_fixture_level(9), 1);
    // Writing a one to the ISR bit acknowledges it and lets the line fall.
    port.outb(ISR, 0x40);
    EXPECT_EQ(isa_fixture_level(9), 0);
}

// Values the ISA bus cannot take are the user's error, named by property;
// the last ports and line that fit are taken.
TEST_F(Ne2kIsa, IobaseAndIrqOutsideTheBusAreRefused)
{
    // An empty error means that the card must realize. The highest base is 0xffe0 because the
    // window's 0x20 ports then end at 0xffff.
    struct Case {
        Props props;
        const char *error;
    } cases[] = {
        {{{"irq", "16"}}, "ne2k_isa: \"irq\" 16 is not an ISA line (0-15)"},
        {{{"irq", "4294967295"}}, "ne2k_isa: \"irq\" 4294967295 is not an ISA line (0-15)"},
        {{{"iobase", "0x10300"}}, "ne2k_isa: \"iobase\" 0x10300 is above 0xffe0"},
        {{{"iobase", "0xffe1"}}, "ne2k_isa: \"iobase\" 0xffe1 is above 0xffe0"},
        {{{"iobase", "0xffe0"}, {"irq", "15"}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        ISADevice *dev = make(c.props);
        EXPECT_EQ(last_error, c.error);
        EXPECT_EQ(dev != nullptr, !*c.error);
    }
    Ne2kPort port;
    port.attach(&address_space_io, 0xffe0);
    EXPECT_EQ(port.reg(0, 0x0a), 0x50);
    port.set(0, IMR, 0x40);
    port.dma_begin(0, 0, CR_RD_READ);
    EXPECT_EQ(isa_fixture_level(15), 1);
}

TEST_F(Ne2kIsa, BootindexTakenElsewhereIsRefused)
{
    ISADevice *holder = make({{"iobase", "0x320"}, {"irq", "10"}});
    ASSERT_NE(holder, nullptr) << last_error;
    // Index 4 is entered in the boot list directly for the holder, so the conflict below comes
    // from the list and not from another card's property.
    add_boot_device_path(4, DEVICE(holder), nullptr);

    ISADevice *dev = isa_try_create(bus_, TYPE_NE2K_ISA);
    Error *err = nullptr;
    // The refusal comes when the property is set, before any realize, and leaves the old value of
    // -1.
    object_property_set_int(OBJECT(dev), 4, "bootindex", &err);
    EXPECT_EQ(take_error(err), "The bootindex 4 has already been used");
    EXPECT_EQ(object_property_get_int(OBJECT(dev), "bootindex", nullptr), -1);
    object_property_set_int(OBJECT(dev), 5, "bootindex", &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(object_property_get_int(OBJECT(dev), "bootindex", nullptr), 5);
    // This card was never realized, so it can simply be dropped.
    object_unparent(OBJECT(dev));
    // The boot list outlives the test, so the entry is taken out even though the holder stays on
    // the bus.
    del_boot_device_path(DEVICE(holder), nullptr);
}

TEST_F(Ne2kIsa, SavedStateRoundTripMidRingAndRefusedRingValues)
{
    ISADevice *dev = make({{"iobase", "0x340"}, {"irq", "11"}, {"mac", "52:54:00:12:34:60"}});
    ASSERT_NE(dev, nullptr) << last_error;
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "ne2000");
    EXPECT_EQ(vmsd->version_id, 2);
    EXPECT_EQ(vmsd->minimum_version_id, 0);

    Ne2kPort port;
    port.attach(&address_space_io, 0x340);
    // The ring covers pages 0x40 to 0x4f, with the next frame due at page 0x4c.
    port.ring(0x40, 0x50, 0x4c, 0x46, 0x04);
    std::vector<uint8_t> f(900, 0x5a);
    // Makes the destination the broadcast address. The same bytes are looked for in the card's
    // memory after the load.
    std::fill_n(f.begin(), 6, 0xff);
    ASSERT_EQ(net_send_packet(&peer_->nc, f.data(), int(f.size())), 900);
    // A 900-byte frame and its 4-byte header need four 256-byte pages, 0x4c to 0x4f, so CURR
    // reaches the stop page 0x50 and wraps to 0x40.
    ASSERT_EQ(port.reg(1, CURR), 0x40);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, dev, &bytes), 0);

    // Changes both a register and the card's memory after the save, so that the checks pass only
    // if the load restores them.
    port.set(1, CURR, 0x48);
    port.dma_write(0x4c04, {1, 2, 3});
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, dev, bytes), 0);
    EXPECT_EQ(port.reg(1, CURR), 0x40);
    // The frame starts at 0x4c04, behind its header at 0x4c00, so these are the first bytes of the
    // broadcast address.
    EXPECT_EQ(port.dma_read(0x4c04, 3), (std::vector<uint8_t>{0xff, 0xff, 0xff}));
    // Page 2 gives back the ring's stop page, which is write-only on page 0.
    EXPECT_EQ(port.reg(2, 0x02), 0x50);

    // The card's record is the core's: a core state with a bad ring value
    // is refused by the card too.
    struct Case {
        const char *what;
        // Spoils one field of a state whose ring is otherwise 0x4000 to 0x8000. start and stop are
        // byte addresses, while boundary is a page number: 0xc8 stands for 0xc800.
        void (*bend)(NE2000State *);
    } cases[] = {
        {"stop above the memory", [](NE2000State *s) { s->stop = 0xc100; }},
        {"start unaligned", [](NE2000State *s) { s->start = 0x4010; }},
        {"bnry past the memory", [](NE2000State *s) { s->boundary = 0xc8; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = std::make_unique<NE2000State>();
        s->start = 0x4000;
        s->stop = 0x8000;
        c.bend(s.get());
        std::vector<uint8_t> bad;
        // Saving does not check the ring, so the bad value gets into the bytes and it is the load
        // that must refuse it.
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_ne2000, s.get(), &bad), 0);
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, dev, bad), -EINVAL);
    }
}

} // namespace
