// The 8257 pair through its ports, its "isa-dma" operations and its saved
// state, moving data between a test user's buffers and guest RAM.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ios>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/dma/i8257.h"
#include "hw/isa/isa-fixture.h"
#include "log-capture.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "zom/object.h"

namespace {

// Guest RAM: the low 512 KiB, and 64 KiB that only the high page
// registers reach.
constexpr hwaddr LOW_RAM_SIZE = 0x80000;
constexpr hwaddr HIGH_RAM_BASE = 0x12340000;
constexpr hwaddr HIGH_RAM_SIZE = 0x10000;

// Page-register offsets of channels 0-3 from the page list's base.
constexpr uint32_t PAGE_OFFSET[4] = {7, 3, 1, 2};

std::vector<uint8_t> ram_bytes(hwaddr addr, int len)
{
    std::vector<uint8_t> out(size_t(len), 0);
    cpu_physical_memory_rw(addr, out.data(), len, false);
    return out;
}

void fill_ram(hwaddr addr, const std::vector<uint8_t> &bytes)
{
    auto copy = bytes;
    cpu_physical_memory_rw(addr, copy.data(), int(copy.size()), true);
}

std::vector<uint8_t> pattern(int len, uint8_t start = 1)
{
    std::vector<uint8_t> v(static_cast<size_t>(len));
    std::iota(v.begin(), v.end(), start);
    return v;
}

// A channel user: each call moves up to `step` bytes (0: the rest of the
// block) between `data` and guest memory, as the transfer type asks.
struct TestUser {
    IsaDma *dma = nullptr;
    bool to_memory = true;
    int step = 0;
    bool release_inside = false;
    std::vector<uint8_t> data;
    int calls = 0;
    int last_nchan = -1;
    int last_pos = -1;
    int last_len = -1;
};

int test_transfer(void *opaque, int nchan, int pos, int len)
{
    auto *u = static_cast<TestUser *>(opaque);
    IsaDmaClass *k = ISADMA_GET_CLASS(u->dma);
    u->calls++;
    u->last_nchan = nchan;
    u->last_pos = pos;
    u->last_len = len;
    if (u->data.size() < size_t(len)) {
        u->data.resize(size_t(len));
    }
    int n = len - pos;
    if (u->step && u->step < n) {
        n = u->step;
    }
    if (u->to_memory) {
        k->write_memory(u->dma, nchan, u->data.data() + pos, pos, n);
    } else {
        k->read_memory(u->dma, nchan, u->data.data() + pos, pos, n);
    }
    if (u->release_inside) {
        k->release_DREQ(u->dma, nchan);
    }
    return pos + n;
}

class I8257Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            zyva_init_main_loop(&error_abort);
            zyva_mutex_lock_iothread();
            ISABus *bus = isa_fixture_bus();
            auto *low = new MemoryRegion{};
            memory_region_init_ram(low, nullptr, "dma-test-low", LOW_RAM_SIZE, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0, low);
            auto *high = new MemoryRegion{};
            memory_region_init_ram(high, nullptr, "dma-test-high", HIGH_RAM_SIZE, &error_abort);
            memory_region_add_subregion(get_system_memory(), HIGH_RAM_BASE, high);
            i8257_dma_init(bus, true);
            zyva_mutex_unlock_iothread();
        });
    }

    void SetUp() override
    {
        zyva_mutex_lock_iothread();
        dma8 = isa_get_dma(isa_fixture_bus(), 0);
        dma16 = isa_get_dma(isa_fixture_bus(), 4);
        d8 = I8257(dma8);
        d16 = I8257(dma16);
        k = ISADMA_GET_CLASS(dma8);
        for (I8257State *d : {d8, d16}) {
            device_reset(DEVICE(d));
            for (int ch = 0; ch < 4; ch++) {
                // A reset keeps the pages; the tests' addresses are below
                // 16 MiB unless a test sets a high page.
                d->regs[ch].pageh = 0;
                k->register_channel(ISADMA(d), ch, test_transfer, &users[d == d16][ch]);
                users[d == d16][ch].dma = ISADMA(d);
            }
        }
    }
    void TearDown() override
    {
        // Let a pending pass find nothing to serve.
        device_reset(DEVICE(d8));
        device_reset(DEVICE(d16));
        zyva_mutex_unlock_iothread();
    }

    // Programs a channel (0-7) through the ports: base address (bytes on
    // the 8-bit controller, words on the 16-bit one), base count, mode and
    // page.
    static void program(int nchan, uint16_t addr, uint16_t count, uint8_t mode, uint8_t page)
    {
        int s = nchan > 3 ? 1 : 0;
        int ch = nchan & 3;
        uint32_t base = s ? 0xc0 : 0x00;
        cpu_outb(base + (12u << s), 0);
        cpu_outb(base + (uint32_t(2 * ch) << s), uint8_t(addr));
        cpu_outb(base + (uint32_t(2 * ch) << s), uint8_t(addr >> 8));
        cpu_outb(base + (uint32_t(2 * ch + 1) << s), uint8_t(count));
        cpu_outb(base + (uint32_t(2 * ch + 1) << s), uint8_t(count >> 8));
        cpu_outb(base + (11u << s), uint8_t(mode | ch));
        cpu_outb((s ? 0x88 : 0x80) + PAGE_OFFSET[ch], page);
    }
    static void unmask(int nchan)
    {
        int s = nchan > 3 ? 1 : 0;
        cpu_outb((s ? 0xc0 : 0x00) + (10u << s), uint8_t(nchan & 3));
    }
    static uint16_t read_word(uint32_t port)
    {
        uint8_t lo = cpu_inb(port);
        uint8_t hi = cpu_inb(port);
        return uint16_t(lo | (hi << 8));
    }

    TestUser &user(int nchan) { return users[nchan > 3][nchan & 3]; }

    IsaDma *dma8 = nullptr;
    IsaDma *dma16 = nullptr;
    I8257State *d8 = nullptr;
    I8257State *d16 = nullptr;
    IsaDmaClass *k = nullptr;
    TestUser users[2][4];
};

// Transfer types in the mode register.
constexpr uint8_t MODE_WRITE = 0x04; // device to memory
constexpr uint8_t MODE_READ = 0x08;  // memory to device
constexpr uint8_t MODE_AUTOINIT = 0x10;
constexpr uint8_t MODE_DECREMENT = 0x20;
constexpr uint8_t MODE_SINGLE = 0x40;

// ---- Registers ----

TEST_F(I8257Test, AddressBytesGoThroughTheFlipFlopAndReArmTheChannel)
{
    cpu_outb(0x0c, 0);
    cpu_outb(0x00, 0x34);
    cpu_outb(0x00, 0x12);
    EXPECT_EQ(d8->regs[0].base[0], 0x1234);
    EXPECT_EQ(d8->regs[0].now[0], 0x1234);
    EXPECT_EQ(d8->regs[0].now[1], 0);
    EXPECT_EQ(cpu_inb(0x00), 0x34);
    EXPECT_EQ(cpu_inb(0x00), 0x12);

    // A stray byte leaves the flip-flop on the high byte; clearing it puts
    // the next access on the low byte again.
    cpu_outb(0x01, 0xff);
    cpu_outb(0x0c, 0);
    cpu_outb(0x01, 0x0f);
    cpu_outb(0x01, 0x00);
    EXPECT_EQ(d8->regs[0].base[1], 0x000f);
    EXPECT_EQ(read_word(0x01), 0x000f);
}

TEST_F(I8257Test, PageRegistersMapToTheirChannels)
{
    struct Case {
        uint32_t port;
        bool sixteen;
        int ch;
    } cases[] = {
        {0x81, false, 2}, {0x82, false, 3}, {0x83, false, 1}, {0x87, false, 0},
        {0x89, true, 2},  {0x8a, true, 3},  {0x8b, true, 1},  {0x8f, true, 0},
    };
    uint8_t value = 0x40;
    for (const Case &c : cases) {
        cpu_outb(c.port, value);
        EXPECT_EQ((c.sixteen ? d16 : d8)->regs[c.ch].page, value) << std::hex << c.port;
        EXPECT_EQ(cpu_inb(c.port), value) << std::hex << c.port;
        value++;
    }
    // The high pages: the same table above 0x480.
    cpu_outb(0x483, 0x7e);
    EXPECT_EQ(d8->regs[1].pageh, 0x7e);
    EXPECT_EQ(cpu_inb(0x483), 0x7e);
}

TEST_F(I8257Test, PortsOutsideThePageListsAreNotServed)
{
    for (uint32_t port : {0x80u, 0x84u, 0x85u, 0x86u}) {
        EXPECT_EQ(cpu_inb(port), 0xff) << std::hex << port;
    }
    // Offset 8 of the high list is mapped but names no channel: a guest
    // error.
    for (uint32_t mask : {0u, uint32_t(LOG_GUEST_ERROR)}) {
        SCOPED_TRACE(mask);
        uint8_t read = 0xff;
        std::string log = log_under(mask, [&] {
            cpu_outb(0x488, 0x12);
            read = cpu_inb(0x488);
        });
        EXPECT_EQ(read, 0);
        EXPECT_EQ(log, mask ? "dma: invalid channel 0x488 0x12\n"
                              "dma: invalid channel read 0x488\n"
                            : "");
    }
}

TEST_F(I8257Test, OnlyTheDisableCommandIsTaken)
{
    cpu_outb(0x08, 0x04);
    EXPECT_EQ(d8->command, 0x04);
    for (uint32_t mask : {0u, uint32_t(LOG_GUEST_ERROR)}) {
        SCOPED_TRACE(mask);
        EXPECT_EQ(log_under(mask, [&] { cpu_outb(0x08, 0x10); }),
                  mask ? "dma: command 10 not supported\n" : "");
    }
    EXPECT_EQ(d8->command, 0x04);
    cpu_outb(0x08, 0);
    EXPECT_EQ(d8->command, 0);
}

TEST_F(I8257Test, MaskRegisterWrites)
{
    // Master clear masks all channels.
    EXPECT_EQ(cpu_inb(0x09), 0xff);
    struct Case {
        uint32_t port;
        uint8_t value;
        uint8_t mask;
    } cases[] = {
        {0x0e, 0x00, 0x00}, // clear all
        {0x0a, 0x06, 0x04}, // set channel 2
        {0x0a, 0x05, 0x06}, // set channel 1
        {0x0a, 0x02, 0x02}, // clear channel 2
        {0x0f, 0x09, 0x09}, // write all
        {0x0d, 0x00, 0xff}, // master clear
    };
    for (const Case &c : cases) {
        cpu_outb(c.port, c.value);
        EXPECT_EQ(cpu_inb(0x09), c.mask) << std::hex << c.port << " " << unsigned(c.value);
    }
    EXPECT_EQ(d8->mask, 0xff);
}

TEST_F(I8257Test, MasterClearKeepsTheChannelRegisters)
{
    program(3, 0x1000, 0x00ff, MODE_WRITE, 0x05);
    cpu_outb(0x0f, 0x00);
    cpu_outb(0x00, 0x11); // flip-flop on the high byte
    cpu_outb(0x0d, 0);
    EXPECT_EQ(d8->flip_flop, 0);
    EXPECT_EQ(d8->mask, 0xff);
    EXPECT_EQ(d8->status, 0);
    EXPECT_EQ(d8->regs[3].base[0], 0x1000);
    EXPECT_EQ(d8->regs[3].page, 0x05);
    EXPECT_EQ(d8->regs[3].mode, MODE_WRITE | 3);
}

TEST_F(I8257Test, ReadsOfTheWriteOnlyControllerPortsGiveZero)
{
    for (uint32_t port = 0x0a; port <= 0x0f; port++) {
        EXPECT_EQ(cpu_inb(port), 0) << std::hex << port;
    }
}

// ---- Transfers ----

TEST_F(I8257Test, AFullBlockToMemorySetsTerminalCountWhichAStatusReadClears)
{
    TestUser &u = user(2);
    u.data = pattern(4096);
    program(2, 0x2000, 0x0fff, MODE_WRITE | MODE_SINGLE, 0x03);
    unmask(2);
    k->hold_DREQ(dma8, 2);

    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(u.last_nchan, 2);
    EXPECT_EQ(u.last_pos, 0);
    EXPECT_EQ(u.last_len, 4096);
    EXPECT_EQ(ram_bytes(0x32000, 4096), u.data);

    // A finished 8-bit block reads a count of 0xFFFF; the address reads
    // past the block.
    EXPECT_EQ(read_word(0x05), 0xffff);
    EXPECT_EQ(read_word(0x04), 0x3000);
    EXPECT_EQ(cpu_inb(0x08), 0x44); // terminal count 2, request 2
    EXPECT_EQ(cpu_inb(0x08), 0x40);
    k->release_DREQ(dma8, 2);
    EXPECT_EQ(cpu_inb(0x08), 0x00);
}

TEST_F(I8257Test, AMaskedOrUnrequestedChannelIsNotServed)
{
    TestUser &u = user(1);
    program(1, 0x0000, 0x000f, MODE_WRITE, 0x01);
    k->hold_DREQ(dma8, 1);
    EXPECT_EQ(u.calls, 0); // masked since the reset
    unmask(1);
    EXPECT_EQ(u.calls, 1); // unmasking runs a pass
    k->release_DREQ(dma8, 1);
    cpu_outb(0x0e, 0);
    EXPECT_EQ(u.calls, 1);
}

TEST_F(I8257Test, TheRequestRegisterStartsAndStopsAChannel)
{
    TestUser &u = user(0);
    u.step = 4;
    program(0, 0x0100, 0x000f, MODE_WRITE, 0x00);
    cpu_outb(0x0e, 0);
    cpu_outb(0x09, 0x04); // request channel 0
    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(d8->status & 0x10, 0x10);
    cpu_outb(0x09, 0x00); // withdraw it
    EXPECT_EQ(d8->status & 0x10, 0);
    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(d8->regs[0].now[1], 4);
}

TEST_F(I8257Test, AHeldRequestIsServedOnEveryMainLoopPass)
{
    TestUser &u = user(3);
    u.step = 16;
    u.data = pattern(64, 0x80);
    program(3, 0x4000, 0x003f, MODE_WRITE, 0x00);
    unmask(3);
    k->hold_DREQ(dma8, 3);
    EXPECT_EQ(u.calls, 1);
    EXPECT_TRUE(d8->dma_bh_scheduled);
    for (int pass = 0; pass < 20 && u.calls < 6; pass++) {
        main_loop_wait(true);
    }
    // The block ended at the fourth call; the channel is not stopped there.
    EXPECT_GE(u.calls, 6);
    EXPECT_EQ(u.last_pos, 64);
    EXPECT_EQ(d8->status & 0x08, 0x08);
    EXPECT_EQ(ram_bytes(0x4000, 64), u.data);
    k->release_DREQ(dma8, 3);
    int calls = u.calls;
    main_loop_wait(true);
    main_loop_wait(true);
    EXPECT_EQ(u.calls, calls);
}

TEST_F(I8257Test, AHandlerThatReleasesItsRequestOnlySchedulesAnotherPass)
{
    TestUser &u = user(0);
    TestUser &other = user(1);
    u.step = 8;
    u.release_inside = true;
    program(0, 0x5000, 0x000f, MODE_WRITE, 0x00);
    program(1, 0x6000, 0x000f, MODE_WRITE, 0x00);
    cpu_outb(0x0e, 0);
    cpu_outb(0x09, 0x05); // channel 1 stays requested throughout
    other.calls = 0;
    k->hold_DREQ(dma8, 0);
    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(d8->status & 0x10, 0);
    main_loop_wait(true);
    EXPECT_EQ(u.calls, 1);
}

TEST_F(I8257Test, DecrementModeReadsTheBlockBelowTheAddressHighestFirst)
{
    fill_ram(0x7000 - 16, pattern(16, 0x10)); // 0x10 at 0x6FF0 ... 0x1F at 0x6FFF
    TestUser &u = user(1);
    u.to_memory = false;
    u.step = 8;
    program(1, 0x7000, 0x000f, MODE_READ | MODE_DECREMENT, 0x00);
    unmask(1);
    k->hold_DREQ(dma8, 1);
    k->release_DREQ(dma8, 1);
    ASSERT_EQ(u.calls, 1);
    // The first 8 bytes: 0x6FF8 .. 0x6FFF, highest first.
    EXPECT_EQ(std::vector<uint8_t>(u.data.begin(), u.data.begin() + 8),
              (std::vector<uint8_t>{0x1f, 0x1e, 0x1d, 0x1c, 0x1b, 0x1a, 0x19, 0x18}));
    // The address register counts down.
    EXPECT_EQ(read_word(0x02), 0x7000 - 8);
}

TEST_F(I8257Test, DecrementModeWritesTheFirstByteHighest)
{
    TestUser &u = user(2);
    u.data = {0xa1, 0xa2, 0xa3, 0xa4};
    auto kept = u.data;
    program(2, 0x0804, 0x0003, MODE_WRITE | MODE_DECREMENT, 0x00);
    unmask(2);
    k->hold_DREQ(dma8, 2);
    k->release_DREQ(dma8, 2);
    EXPECT_EQ(ram_bytes(0x0800, 4), (std::vector<uint8_t>{0xa4, 0xa3, 0xa2, 0xa1}));
    EXPECT_EQ(u.data, kept);
}

TEST_F(I8257Test, IncrementModeReadsGuestMemoryInOrder)
{
    auto bytes = pattern(32, 0x40);
    fill_ram(0x1a100, bytes);
    TestUser &u = user(3);
    u.to_memory = false;
    program(3, 0xa100, 0x001f, MODE_READ, 0x01);
    unmask(3);
    k->hold_DREQ(dma8, 3);
    k->release_DREQ(dma8, 3);
    EXPECT_EQ(u.data, bytes);
}

TEST_F(I8257Test, TheHighPageReachesAboveSixteenMegabytes)
{
    TestUser &u = user(0);
    u.data = pattern(8, 0xc0);
    program(0, 0x0010, 0x0007, MODE_WRITE, 0x34);
    // Bit 7 of the high page is ignored.
    cpu_outb(0x487, 0x92);
    unmask(0);
    k->hold_DREQ(dma8, 0);
    k->release_DREQ(dma8, 0);
    EXPECT_EQ(ram_bytes(HIGH_RAM_BASE + 0x10, 8), u.data);
}

TEST_F(I8257Test, TheSixteenBitControllerCountsWords)
{
    TestUser &u = user(5);
    u.data = pattern(0x20, 0x01);
    // Base address 0x8000 words: byte 0x10000, whose bit 16 overlaps bit 0
    // of page 0x03.
    program(5, 0x8000, 0x000f, MODE_WRITE, 0x03);
    EXPECT_EQ(d16->regs[1].now[0], 0x10000);
    unmask(5);
    k->hold_DREQ(dma16, 5);
    EXPECT_EQ(u.last_nchan, 5);
    EXPECT_EQ(u.last_len, 0x20);
    EXPECT_EQ(ram_bytes(0x30000, 0x20), u.data);
    // Counts and addresses read back in words; the odd port aliases the even.
    EXPECT_EQ(read_word(0xc6), 0xffff);
    EXPECT_EQ(read_word(0xc5), 0x8010);
    EXPECT_EQ(cpu_inb(0xd0), 0x22);
    k->release_DREQ(dma16, 5);
}

// ---- "isa-dma" operations ----

TEST_F(I8257Test, TransferModeAndAutoinitialisationComeFromTheModeRegister)
{
    struct Case {
        uint8_t mode;
        IsaDmaTransferMode type;
        bool autoinit;
    } cases[] = {
        {0x00, ISADMA_TRANSFER_VERIFY, false},
        {MODE_WRITE, ISADMA_TRANSFER_WRITE, false},
        {MODE_READ | MODE_AUTOINIT, ISADMA_TRANSFER_READ, true},
        {0x0c | MODE_DECREMENT | 0xc0, ISADMA_TRANSFER_ILLEGAL, false},
    };
    for (const Case &c : cases) {
        cpu_outb(0xd6, uint8_t(c.mode | 2)); // channel 6
        // The controller takes the channel modulo 4.
        EXPECT_EQ(k->get_transfer_mode(dma16, 6), c.type) << unsigned(c.mode);
        EXPECT_EQ(k->get_transfer_mode(dma16, 2), c.type) << unsigned(c.mode);
        EXPECT_EQ(k->has_autoinitialization(dma16, 6), c.autoinit) << unsigned(c.mode);
    }
}

// A third controller, off the bus's pair, at free ports.
I8257State *spare_controller()
{
    static I8257State *spare = [] {
        ISADevice *isa = isa_create(isa_fixture_bus(), TYPE_I8257);
        zdev_prop_set_int32(DEVICE(isa), "base", 0x300);
        zdev_prop_set_int32(DEVICE(isa), "page-base", 0x310);
        zdev_prop_set_int32(DEVICE(isa), "pageh-base", -1);
        zdev_realize_or_exit(DEVICE(isa));
        return I8257(isa);
    }();
    return spare;
}

TEST_F(I8257Test, AnUnregisteredChannelKeepsItsPosition)
{
    I8257State *d = spare_controller();
    device_reset(DEVICE(d));
    cpu_outb(0x300 + 12, 0);
    cpu_outb(0x300 + 2, 0x00);
    cpu_outb(0x300 + 2, 0x10);
    cpu_outb(0x300 + 3, 0x0f);
    cpu_outb(0x300 + 3, 0x00);
    cpu_outb(0x300 + 14, 0);
    ISADMA_GET_CLASS(ISADMA(d))->hold_DREQ(ISADMA(d), 1);
    EXPECT_EQ(d->regs[1].now[1], 0);
    EXPECT_EQ(d->status, 0x20); // requested, no terminal count
    device_reset(DEVICE(d));
}

TEST_F(I8257Test, AShiftOtherThanZeroOrOneFailsTheRealize)
{
    for (int dshift : {2, -1}) {
        ISADevice *isa = isa_create(isa_fixture_bus(), TYPE_I8257);
        zdev_prop_set_int32(DEVICE(isa), "base", 0x340);
        zdev_prop_set_int32(DEVICE(isa), "page-base", 0x350);
        zdev_prop_set_int32(DEVICE(isa), "pageh-base", -1);
        zdev_prop_set_int32(DEVICE(isa), "dshift", dshift);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(isa), true, "realized", &err);
        ASSERT_NE(err, nullptr) << dshift;
        EXPECT_NE(std::string(error_get_message(err)).find("dshift"), std::string::npos);
        error_free(err);
    }
}

// ---- Saved state ----

const VMStateDescription *vmsd_of(I8257State *d)
{
    return zdev_get_vmsd(DEVICE(d));
}

TEST_F(I8257Test, SavedStateRoundTripsAndRunsAPass)
{
    TestUser &u = user(2);
    program(2, 0x1234, 0x00ff, MODE_WRITE | MODE_AUTOINIT, 0x07);
    cpu_outb(0x0f, 0x0b); // only channel 2 unmasked
    cpu_outb(0x08, 0x04);
    cpu_outb(0x00, 0x01); // flip-flop on the high byte
    d8->regs[2].dack = 1;
    d8->regs[2].eop = 1;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd_of(d8), d8, &bytes), 0);
    I8257Regs before = d8->regs[2];

    // Master clear, another channel setup, then the load.
    program(2, 0x4321, 0x0001, MODE_READ, 0x01);
    cpu_outb(0x0d, 0);
    // The request is not in the saved state: it stays as the device has it.
    d8->status = 0x40;
    ASSERT_EQ(vmstate_load_from_bytes(vmsd_of(d8), d8, bytes), 0);
    EXPECT_EQ(d8->command, 0x04);
    EXPECT_EQ(d8->mask, 0x0b);
    EXPECT_EQ(d8->flip_flop, 1);
    EXPECT_EQ(d8->regs[2].base[0], before.base[0]);
    EXPECT_EQ(d8->regs[2].base[1], before.base[1]);
    EXPECT_EQ(d8->regs[2].now[0], before.now[0]);
    EXPECT_EQ(d8->regs[2].mode, before.mode);
    EXPECT_EQ(d8->regs[2].page, 0x07);
    EXPECT_EQ(d8->regs[2].dack, 1);
    EXPECT_EQ(d8->regs[2].eop, 1);
    // The load ran a pass, which served the requested, unmasked channel.
    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(u.last_len, 0x100);
    d8->status = 0;
}

TEST_F(I8257Test, ASavedShiftThatIsNotTheControllersOwnIsRefused)
{
    std::vector<uint8_t> bytes8;
    std::vector<uint8_t> bytes16;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd_of(d8), d8, &bytes8), 0);
    ASSERT_EQ(vmstate_save_to_bytes(vmsd_of(d16), d16, &bytes16), 0);
    // command, mask, flip_flop, then the shift as a big-endian int32.
    auto with_shift = [&](int32_t v) {
        auto b = bytes8;
        for (int i = 0; i < 4; i++) {
            b[size_t(3 + i)] = uint8_t(uint32_t(v) >> (24 - 8 * i));
        }
        return b;
    };
    struct Case {
        const char *what;
        bool sixteen;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"16-bit state into the 8-bit controller", false, bytes16},
        {"8-bit state into the 16-bit controller", true, bytes8},
        {"shift 2", false, with_shift(2)},
        {"shift -1", false, with_shift(-1)},
        {"shift 0x100", false, with_shift(0x100)},
    };
    for (const Case &c : cases) {
        I8257State *d = c.sixteen ? d16 : d8;
        int32_t own = d->dshift;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vmstate_load_from_bytes(vmsd_of(d), d, c.bytes), -EINVAL) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(d->dshift, own) << c.what;
    }
    // The controller's own state still loads.
    EXPECT_EQ(vmstate_load_from_bytes(vmsd_of(d8), d8, with_shift(0)), 0);
}

TEST_F(I8257Test, ResetIsAMasterClear)
{
    cpu_outb(0x0f, 0x0f);
    cpu_outb(0x08, 0x04);
    cpu_outb(0x09, 0x06); // a request on a masked channel
    cpu_outb(0x00, 0x01);
    EXPECT_EQ(d8->status, 0x40);
    device_reset(DEVICE(d8));
    EXPECT_EQ(d8->mask, 0xff);
    EXPECT_EQ(d8->status, 0);
    EXPECT_EQ(d8->command, 0);
    EXPECT_EQ(d8->flip_flop, 0);
}

} // namespace
