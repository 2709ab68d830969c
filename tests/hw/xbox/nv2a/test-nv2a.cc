// The NV2A function through its BARs: PCI identity, the register blocks'
// edge cases, the interrupt summary, the VGA hooks with the framebuffer
// scan-out (also from guest RAM of other sizes), instance memory with DMA
// objects and the hash table, and the value conversions.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "hw/pci/pci_regs.h"
#include "hw/timer/timer-clock.h"
#include "ui/console.h"
#include "util/error.h"
#include "program-run.h"

namespace {

// Drives one emulated device through guest-side reads and writes, then compares what registers,
// the interrupt line, configuration space or the device's own fields show afterwards. The fixture
// supplies the device and a virtual clock that moves when a test warps it, so timer and blank
// results can be compared exactly. Later fixtures program a small graphics mode and compare a
// screendump with guest RAM; the last tests cover DMA objects, the hash table and the pure
// conversions.
class Nv2aRegTest : public Nv2aTest {};

TEST_F(Nv2aRegTest, PciIdentityAndBars)
{
    PCIDevice *pd = &d->parent_obj;
    // A four-byte read at the vendor ID takes in the device ID as well: 0x10DE in the low half,
    // 0x02A0 in the high half.
    EXPECT_EQ(cfg_read(pd, PCI_VENDOR_ID, 4), 0x02A010DEu);
    EXPECT_EQ(cfg_read(pd, PCI_REVISION_ID, 1), 0xA1u);
    EXPECT_EQ(cfg_read(pd, PCI_CLASS_DEVICE, 2), 0x0302u);
    EXPECT_EQ(cfg_read(pd, PCI_INTERRUPT_PIN, 1), 1u);
    // BAR 1 is prefetchable and as large as guest RAM.
    EXPECT_EQ(cfg_read(pd, (PCI_BASE_ADDRESS_0 + 4), 4), uint32_t(NV2A_TEST_BAR1) | 0x8);
    // Writing all ones is the standard PCI size probe: address bits below the BAR's size read back
    // as 0 and the flag bits stay. For 64 MiB that gives 0xFC000000, plus 0x8 for prefetchable.
    cfg_write(pd, (PCI_BASE_ADDRESS_0 + 4), 0xFFFFFFFF, 4);
    EXPECT_EQ(cfg_read(pd, (PCI_BASE_ADDRESS_0 + 4), 4), uint32_t(-NV2A_TEST_RAM_SIZE) | 0x8);
    cfg_write(pd, PCI_BASE_ADDRESS_0, 0xFFFFFFFF, 4);
    // The same probe on BAR 0 leaves the top eight bits, which means 16 MiB, with no flag bits
    // set.
    EXPECT_EQ(cfg_read(pd, PCI_BASE_ADDRESS_0, 4), 0xFF000000u);
}

TEST_F(Nv2aRegTest, ApertureIsGuestRam)
{
    MemTxResult r;
    // The store goes through the guest's address space at 60 MiB into BAR 1 and must arrive at the
    // same offset in RAM.
    address_space_stl(mem_as, NV2A_TEST_BAR1 + 0x03C00000, 0x12345678, MEMTXATTRS_UNSPECIFIED,
                      &r);
    EXPECT_EQ(ram_read32(0x03C00000), 0x12345678u);
}

// One row: an optional write, then a read that may be at another register, so a side effect can be
// checked as well as a read-back.
struct RegCase {
    const char *what;
    hwaddr write_at; // ~0: no write
    uint32_t value;
    hwaddr read_at;
    // Width of the read in bytes; the write uses wr's default width.
    unsigned size;
    uint32_t expect;
};

// All ones rather than 0, so that offset 0 stays usable as a write address.
constexpr hwaddr NONE = ~hwaddr(0);

TEST_F(Nv2aRegTest, RegisterTable)
{
    // The rows share one device and run in order, so a row expecting a reset value must come
    // before any write to that register. The start mask keeps 27 bits: 0xF3C00000 becomes
    // 0x03C00000. Narrow PRAMDAC reads count bytes from the top of the value: 0x00011C01 read as a
    // byte at +1 gives 0x01, where little-endian order would give 0x1C.
    const RegCase cases[] = {
        {"PMC identity", NONE, 0, NV_PMC + 0x000, 4, 0x02A000A2},
        {"PMC identity ignores writes", NV_PMC + 0x000, 0, NV_PMC + 0x000, 4, 0x02A000A2},
        {"PMC other reads 0", NV_PMC + 0x200, 0x1234, NV_PMC + 0x200, 4, 0},
        {"PBUS dword 0", NONE, 0, NV_PBUS + 0x800, 4, 0x02A010DE},
        {"PBUS dword 2", NONE, 0, NV_PBUS + 0x808, 4, 0x030200A1},
        {"PBUS other", NV_PBUS + 0x10, 5, NV_PBUS + 0x10, 4, 0},
        {"PFB 0x200", NV_PFB + 0x200, 7, NV_PFB + 0x200, 4, 3},
        {"PFB RAM size", NONE, 0, NV_PFB + 0x20C, 4, uint32_t(NV2A_TEST_RAM_SIZE)},
        {"PFB 0x410", NV_PFB + 0x410, 9, NV_PFB + 0x410, 4, 0},
        {"PFB cell", NV_PFB + 0x240, 0xCAFE, NV_PFB + 0x240, 4, 0xCAFE},
        {"PFB cells by byte offset", NV_PFB + 0x241, 0xAB, NV_PFB + 0x241, 1, 0xAB},
        {"PCRTC start mask", NV_PCRTC + 0x800, 0xFFFFFFFF, NV_PCRTC + 0x800, 4, 0x07FFFFFF},
        {"PCRTC start aperture", NV_PCRTC + 0x800, 0xF3C00000, NV_PCRTC + 0x800, 4, 0x03C00000},
        {"PCRTC other", NV_PCRTC + 0x10, 1, NV_PCRTC + 0x10, 4, 0},
        {"PRAMDAC core reset value", NONE, 0, NV_PRAMDAC + 0x500, 4, 0x00011C01},
        {"PRAMDAC video reset value", NONE, 0, NV_PRAMDAC + 0x508, 4, 0x0003C20D},
        {"PRAMDAC memory", NV_PRAMDAC + 0x504, 0x1234, NV_PRAMDAC + 0x504, 4, 0x1234},
        {"PRAMDAC 0x514", NONE, 0, NV_PRAMDAC + 0x514, 4, 0xE8000000},
        {"PRAMDAC 0x514 byte", NONE, 0, NV_PRAMDAC + 0x514, 1, 0xE8},
        {"PRAMDAC 0x514 word", NONE, 0, NV_PRAMDAC + 0x514, 2, 0xE800},
        {"PRAMDAC 0x517 byte", NONE, 0, NV_PRAMDAC + 0x517, 1, 0x00},
        {"PRAMDAC 0x501 byte", NONE, 0, NV_PRAMDAC + 0x501, 1, 0x01},
        {"PRAMDAC other", NV_PRAMDAC + 0x600, 3, NV_PRAMDAC + 0x600, 4, 0},
        {"PTIMER numerator", NV_PTIMER + 0x200, 7, NV_PTIMER + 0x200, 4, 7},
        {"PTIMER alarm reads 0", NV_PTIMER + 0x420, 7, NV_PTIMER + 0x420, 4, 0},
        {"PTIMER other", NV_PTIMER + 0x10, 7, NV_PTIMER + 0x10, 4, 0},
        {"PVIDEO 0x704 reads 0", NV_PVIDEO + 0x704, 7, NV_PVIDEO + 0x704, 4, 0},
        {"PVIDEO 0x704 clears 0x700", NV_PVIDEO + 0x704, 7, NV_PVIDEO + 0x700, 4, 0},
        {"PVIDEO cell", NV_PVIDEO + 0x900, 0x55, NV_PVIDEO + 0x900, 4, 0x55},
        {"PFIFO runout status", NV_PFIFO + 0x400, 5, NV_PFIFO + 0x400, 4, 0x10},
        {"PFIFO cell", NV_PFIFO + 0x210, 0x30010, NV_PFIFO + 0x210, 4, 0x30010},
        {"PGRAPH cell", NV_PGRAPH + 0x1804, 0x77, NV_PGRAPH + 0x1804, 4, 0x77},
        {"PRMA stub", 0x007000, 1, 0x007000, 4, 0},
        {"PCOUNTER stub", 0x00A000, 1, 0x00A000, 4, 0},
        {"PVPE stub", 0x00B004, 1, 0x00B004, 4, 0},
        {"PTV stub", 0x00D000, 1, 0x00D000, 4, 0},
        {"PRMFB stub", 0x0A0000, 1, 0x0A0000, 4, 0},
        {"PSTRAPS stub", 0x101000, 1, 0x101000, 4, 0},
        {"PRMDIO stub", 0x681000, 1, 0x681000, 4, 0},
        {"PRAMIN", NV_PRAMIN + 0x1230, 0xDEADBEEF, NV_PRAMIN + 0x1230, 4, 0xDEADBEEF},
        {"PRAMIN top", NV_PRAMIN + 0xFFFFC, 0x11223344, NV_PRAMIN + 0xFFFFC, 4, 0x11223344},
        {"USER reference", NV_USER + 0x30048, 0x99, NV_USER + 0x30048, 4, 0x99},
        {"USER other", NV_USER + 0x30050, 0x99, NV_USER + 0x30050, 4, 0},
    };
    for (const RegCase &c : cases) {
        if (c.write_at != NONE) {
            wr(c.write_at, c.value);
        }
        EXPECT_EQ(rd(c.read_at, c.size), c.expect) << c.what;
    }
}

TEST_F(Nv2aRegTest, EmptyRowIsUnassigned)
{
    // Row 3's place answers as memory that nothing decodes.
    EXPECT_EQ(rd(0x3000), rd(0x00E000));
    // Comparing with another undecoded address, not a constant, keeps the test independent of what
    // unassigned memory reads as.
    EXPECT_EQ(rd(0x3000), mem_read(0xE0000000));
}

TEST_F(Nv2aRegTest, InstanceMemoryIsSeenAtOnce)
{
    wr(NV_PRAMIN + 0x40, 0x0030003D);
    // Looks straight into the host's copy with no device access in between, so a write that was
    // held back would show. The byte is 0x3D because the word is stored little-endian.
    EXPECT_EQ(d->ramin_host[0x40], 0x3D);
    EXPECT_EQ(dma_object_read(d, 0x40).dma_class, 0x3Du);
}

TEST_F(Nv2aRegTest, PbusCommandWriteReachesConfigurationSpace)
{
    // The low half is the command register: 7 turns on I/O, memory and bus mastering. Memory
    // decoding has to stay on for the register read through the BAR below. The high half, the
    // status register, is expected back as written too.
    wr(NV_PBUS + 0x804, 0x02B00007);
    EXPECT_EQ(cfg_read(&d->parent_obj, PCI_COMMAND, 4), 0x02B00007u);
    EXPECT_EQ(rd(NV_PBUS + 0x804), 0x02B00007u);
}

TEST_F(Nv2aRegTest, CoreClockFollowsItsCoefficient)
{
    // N is 0x1C (28), M is 1 and P is 1, so the clock is 13.5 MHz * 28 / 1 / 2 = 189 MHz.
    wr(NV_PRAMDAC + 0x500, 0x00011C01);
    EXPECT_EQ(rd(NV_PRAMDAC + 0x500), 0x00011C01u);
    EXPECT_EQ(d->pramdac.core_clock_freq, 189000000u);
    // M is 0 here; the clock becomes 0 instead of dividing by zero.
    wr(NV_PRAMDAC + 0x500, 0x00011C00);
    EXPECT_EQ(d->pramdac.core_clock_freq, 0u);
    wr(NV_PRAMDAC + 0x500, 0x00000A03); // N 10, M 3, P 0
    EXPECT_EQ(d->pramdac.core_clock_freq, 10u * 13500000 / 3);
}

// The time as the chip computes it, 32-bit products and a wide division.
uint64_t expected_time(uint64_t v, uint32_t num, uint32_t den)
{
    // Both products are cut to 32 bits on purpose, so the wrap is part of the expected result. The
    // caller must pass a denominator whose product does not wrap to 0, since this helper divides
    // by it.
    uint32_t mul = uint32_t(189000000ull * num);
    uint32_t div = uint32_t(uint64_t(den) * 1000000000ull);
    // 64 bits are too few: 123,456,789,012 ns times 189,000,000 is about 2.3e19, past the 1.8e19
    // that fit.
    return uint64_t((unsigned __int128)v * mul / div);
}

TEST_F(Nv2aRegTest, TimerScalesTheVirtualClock)
{
    warp_to(vclock() + 123456789012);
    // Read once for all the cases; the exact comparisons rely on the virtual clock standing still
    // until the next warp.
    uint64_t v = uint64_t(vclock());
    struct {
        uint32_t num, den;
    } cases[] = {{1, 1}, {1, 5}, {3, 7}};
    for (auto c : cases) {
        wr(NV_PTIMER + 0x200, c.num);
        wr(NV_PTIMER + 0x210, c.den);
        uint64_t t = expected_time(v, c.num, c.den);
        // The low register holds the low 27 bits of the time in bits 5 to 31, leaving bits 0 to 4
        // zero; the high register continues with the next 29 bits.
        EXPECT_EQ(rd(NV_PTIMER + 0x400), uint32_t(t << 5)) << c.num << "/" << c.den;
        EXPECT_EQ(rd(NV_PTIMER + 0x410), uint32_t((t >> 27) & 0x1FFFFFFF)) << c.num << "/" << c.den;
    }
    // Denominator 5: 5,000,000,000 wraps to 705,032,704.
    EXPECT_EQ(uint32_t(5ull * 1000000000ull), 705032704u);
}

TEST_F(Nv2aRegTest, TimerWithZeroDivisorReadsZero)
{
    warp_to(vclock() + 1000000);
    wr(NV_PTIMER + 0x200, 1);
    wr(NV_PTIMER + 0x210, 0);
    EXPECT_EQ(rd(NV_PTIMER + 0x400), 0u);
    EXPECT_EQ(rd(NV_PTIMER + 0x410), 0u);
    // Two reads met the zero divisor, one per time register, and each one is counted.
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_TIMER_DIVISOR), 2u);
}

// The blank comes once a frame of the virtual clock; the display's refresh,
// which runs on the host's clock, never raises it, so a recorded run sees
// it at the same instruction when it is replayed.
TEST_F(Nv2aRegTest, VerticalBlankFollowsTheVirtualClock)
{
    // Line up with the blank's own period first.
    warp_to(vclock() + NV2A_VBLANK_PERIOD_NS);
    // Pending bits are cleared by writing 1 to them. The assertion stops the test here because all
    // later steps need a start with nothing pending.
    wr(NV_PCRTC + 0x100, 1);
    ASSERT_EQ(rd(NV_PCRTC + 0x100), 0u);

    graphic_hw_update(d->vga.con);
    EXPECT_EQ(rd(NV_PCRTC + 0x100), 0u) << "a display refresh";
    // One nanosecond short of the period, then exactly that nanosecond more, so the blank's time
    // is pinned to the exact tick.
    warp_to(vclock() + NV2A_VBLANK_PERIOD_NS - 1);
    EXPECT_EQ(rd(NV_PCRTC + 0x100), 0u) << "just short of a frame";
    warp_to(vclock() + 1);
    EXPECT_EQ(rd(NV_PCRTC + 0x100), 1u) << "a frame";
    // It repeats every frame, not once.
    wr(NV_PCRTC + 0x100, 1);
    warp_to(vclock() + NV2A_VBLANK_PERIOD_NS);
    EXPECT_EQ(rd(NV_PCRTC + 0x100), 1u) << "the next frame";
}

TEST_F(Nv2aRegTest, InterruptSummaryDrivesInta)
{
    EXPECT_EQ(irq_level(), 0);
    // A frame has a vertical blank.
    warp_to(vclock() + NV2A_VBLANK_PERIOD_NS);
    EXPECT_EQ(rd(NV_PCRTC + 0x100), 1u);
    // The blank is pending but not enabled in PCRTC, so the summary must not show it. The path is
    // PCRTC pending and enable, then PMC bit 24, then PMC's own enable, then the line.
    EXPECT_EQ(rd(NV_PMC + 0x100), 0u);
    wr(NV_PCRTC + 0x140, 1);
    EXPECT_EQ(rd(NV_PMC + 0x100), 1u << 24);
    EXPECT_EQ(irq_level(), 0);
    wr(NV_PMC + 0x140, 0x80000000); // any enable bit
    EXPECT_EQ(irq_level(), 1);
    wr(NV_PMC + 0x140, 0);
    EXPECT_EQ(irq_level(), 0);
    wr(NV_PMC + 0x140, 1);
    EXPECT_EQ(irq_level(), 1);
    // Acknowledging at the source is enough: the summary bit and the line fall with it, with no
    // write to PMC.
    wr(NV_PCRTC + 0x100, 1);
    EXPECT_EQ(rd(NV_PCRTC + 0x100), 0u);
    EXPECT_EQ(rd(NV_PMC + 0x100), 0u);
    EXPECT_EQ(irq_level(), 0);
    // Each frame raises it again.
    warp_to(vclock() + NV2A_VBLANK_PERIOD_NS);
    // The enables are still set from before, so the next blank raises the line without more
    // writes.
    EXPECT_EQ(irq_level(), 1);
}

TEST_F(Nv2aRegTest, TimerInterruptNeverRaisesTheLine)
{
    wr(NV_PMC + 0x140, 0xFFFFFFFF);
    wr(NV_PTIMER + 0x140, 0xFFFFFFFF);
    // Set directly in the device, past the register handlers. The enable is then written again
    // with the same value, so that a handler runs while the interrupt is pending.
    d->ptimer.pending_interrupts = 1;
    wr(NV_PTIMER + 0x140, 0xFFFFFFFF);
    EXPECT_EQ(rd(NV_PTIMER + 0x100), 1u);
    EXPECT_EQ(rd(NV_PMC + 0x100), 0u);
    EXPECT_EQ(irq_level(), 0);
    wr(NV_PTIMER + 0x100, 1);
    EXPECT_EQ(rd(NV_PTIMER + 0x100), 0u);
}

TEST_F(Nv2aRegTest, VgaDepthFromCr28)
{
    // Code 3 means 32 bits, not 24, and 0x83 shows that bit 7 does not take part in the choice.
    const std::pair<uint8_t, int> cases[] = {{0, 0}, {1, 8}, {2, 16}, {3, 32}, {0x83, 32}};
    for (auto [cr28, bpp] : cases) {
        wr(NV_PRMCIO + 0x3D4, 0x28, 1);
        wr(NV_PRMCIO + 0x3D5, cr28, 1);
        EXPECT_EQ(d->vga.get_bpp(&d->vga), bpp) << int(cr28);
    }
}

TEST_F(Nv2aRegTest, AttributeIndexKeepsTheDisplayOn)
{
    // Reading 0x3DA resets the flip-flop that decides whether the next write to 0x3C0 is an index
    // or data; without it the outcome would depend on earlier accesses.
    rd(NV_PRMCIO + 0x3DA, 1); // index phase
    EXPECT_EQ(d->vga.ar_flip_flop, 0);
    wr(NV_PRMCIO + 0x3C0, 0x10, 1);
    // Index 0x10 comes back with bit 0x20 added, the bit that keeps the VGA display showing. The
    // data write after it still lands in entry 0x10.
    EXPECT_EQ(d->vga.ar_index, 0x30);
    wr(NV_PRMCIO + 0x3C0, 0x01, 1); // data phase: unchanged
    EXPECT_EQ(d->vga.ar[0x10], 0x01);
    // PRMVIO reaches the sequencer.
    wr(NV_PRMVIO + 0x3C4, 0x02, 1);
    wr(NV_PRMVIO + 0x3C5, 0x0F, 1);
    EXPECT_EQ(rd(NV_PRMVIO + 0x3C5, 1), 0x0Fu);
}

TEST_F(Nv2aRegTest, OverlayInvalidatesItsScanLines)
{
    // Cleared first, since lines marked earlier would hide which ones the overlay marks.
    memset(d->vga.invalidated_y_table, 0, sizeof(d->vga.invalidated_y_table));
    wr(NV_PVIDEO + 0x948, 40u << 16);
    wr(NV_PVIDEO + 0x950, 8u << 16);
    // Position and height have to be written before this, as this write is what starts the overlay
    // and marks its lines.
    wr(NV_PVIDEO + 0x700, 1);
    EXPECT_EQ(rd(NV_PVIDEO + 0x700), 1u);
    EXPECT_EQ(d->vga.invalidated_y_table[1], 0xFFu << 8);
    EXPECT_EQ(d->vga.invalidated_y_table[0], 0u);
}

// Adds VGA register helpers, a test picture and a screendump. A test sets the mode, fills RAM at
// the address it expects to be shown, then compares screendump() with frame_rgb() of that address.
class Nv2aDisplayTest : public Nv2aTest {
protected:
    void cr(uint8_t idx, uint8_t v)
    {
        wr(NV_PRMCIO + 0x3D4, idx, 1);
        wr(NV_PRMCIO + 0x3D5, v, 1);
    }
    void gr(uint8_t idx, uint8_t v)
    {
        wr(NV_PRMVIO + 0x3CE, idx, 1);
        wr(NV_PRMVIO + 0x3CF, v, 1);
    }

    // 32 bits per pixel, a W x H graphics mode, the pitch in 8-byte units,
    // scanned out from start.
    void graphics_mode(uint32_t start)
    {
        // Has to come first: with the lock on, the writes to CR1 and CR7 below would not take full
        // effect.
        cr(0x11, 0x00); // unlock CR0-7
        // The width counts in characters of 8 pixels, less one: 64 pixels give 7. W must therefore
        // be a multiple of 8.
        cr(0x01, W / 8 - 1);
        cr(0x12, H - 1);
        // Line compare at its largest (no split screen), no CGA
        // interleave: every row follows the one before.
        cr(0x07, 0x10);
        // Bit 6 here is bit 9 of the line compare, CR7's bit 4 is bit 8 and CR18 holds the low
        // eight: together 0x3FF, far below the 16 rows shown.
        cr(0x09, 0x40);
        cr(0x18, 0xFF);
        cr(0x17, 0x03);
        cr(0x13, uint8_t((PITCH / 8) & 0xFF));
        // Pitch bits 8 to 10 go into bits 5 to 7, and CR25 takes bit 11. A pitch of 320 bytes is
        // 40 units, so both are 0 here.
        cr(0x19, uint8_t(((PITCH / 8) >> 8) << 5));
        cr(0x25, 0x00);
        cr(0x28, 0x03);
        gr(0x05, 0x40);
        gr(0x06, 0x01);
        // Puts the attribute port into its index phase, so the 0x00 written next is taken as an
        // index, to which the device adds the display-on bit.
        rd(NV_PRMCIO + 0x3DA, 1);
        wr(NV_PRMCIO + 0x3C0, 0x00, 1); // palette address source on
        wr(NV_PCRTC + 0x800, start);
    }

    // A frame of distinct pixels at addr (salt tells frames apart).
    void fill_frame(uint32_t addr, uint32_t salt = 0)
    {
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                // Blue alone tells columns apart (1 to 190) and green alone tells rows apart (0 to
                // 135); neither overflows its byte. The 64 bytes between the end of a row and the
                // pitch are left unwritten.
                ram_write32(
                    addr + y * PITCH + x * 4,
                    (uint32_t(x * 3 + 1) | (uint32_t(y * 9) << 8) | (uint32_t(x ^ y) << 16)) ^
                        salt);
            }
        }
    }

    // The frame at addr as the screendump's RGB bytes.
    std::string frame_rgb(uint32_t addr)
    {
        std::string rgb;
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                uint32_t p = ram_read32(addr + y * PITCH + x * 4);
                rgb += char((p >> 16) & 0xFF);
                rgb += char((p >> 8) & 0xFF);
                rgb += char(p & 0xFF);
            }
        }
        return rgb;
    }

    // Two refreshes, then the screendump's pixels (its header checked).
    std::string screendump()
    {
        zyva_test::TempDir tmp("nv2a-dump");
        std::string file = tmp.path("dump.ppm");
        graphic_hw_update(d->vga.con);
        graphic_hw_update(d->vga.con);
        Error *err = nullptr;
        ppm_save(file.c_str(), zyva_console_surface(d->vga.con), &err);
        EXPECT_EQ(err, nullptr);
        std::string ppm = zyva_test::read_file(file);
        std::string header = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
        EXPECT_EQ(ppm.substr(0, header.size()), header);
        // substr throws when the start lies past the end, so the minimum turns a short or empty
        // file into an empty string and an ordinary test failure.
        return ppm.substr(std::min(header.size(), ppm.size()));
    }

    static constexpr int W = 64, H = 16;
    static constexpr uint32_t PITCH = 320; // bytes; wider than a row
};

TEST_F(Nv2aDisplayTest, FramebufferComesBackFromScreendump)
{
    constexpr uint32_t START = 0x00100000;
    graphics_mode(START);
    fill_frame(START);
    // Compared as a bool, so a mismatch does not print two strings of 3072 raw bytes.
    EXPECT_TRUE(screendump() == frame_rgb(START));
    // Drawing the picture is no vertical blank.
    EXPECT_EQ(rd(NV_PCRTC + 0x100) & 1, 0u);
}

// Scan-out with guest RAM of another size than the console's.
struct RamSizeCase {
    const char *what;
    uint64_t ram_size;
    uint32_t start;
    // Where the frame comes from: start, wrapped at the size of RAM.
    uint32_t shown;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// bytes.
void PrintTo(const RamSizeCase &c, std::ostream *os)
{
    *os << c.what;
}

class Nv2aRamSizeDisplayTest : public Nv2aDisplayTest,
                               public testing::WithParamInterface<RamSizeCase> {
public:
    // GoogleTest runs the constructor before SetUp, so the size is already in place when SetUp
    // starts.
    Nv2aRamSizeDisplayTest() { ram_size = GetParam().ram_size; }
};

TEST_P(Nv2aRamSizeDisplayTest, TheFrameComesFromGuestRamOfItsSize)
{
    const RamSizeCase &c = GetParam();
    graphics_mode(c.start);
    fill_frame(c.shown);
    // What a 64 MiB mask would show instead, where that lies in RAM.
    uint32_t low = c.start & ((64u << 20) - 1);
    // With 128 MiB, 0x04100000 masked to 64 MiB is 0x00100000, so a frame with inverted colours
    // goes there and a wrong mask shows it. With 16 and 32 MiB the masked address lies past RAM
    // and nothing is written.
    if (low != c.shown && low < c.ram_size) {
        fill_frame(low, 0x00FFFFFF);
    }
    EXPECT_TRUE(screendump() == frame_rgb(c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Nv2aRamSizeDisplayTest,
    testing::Values(RamSizeCase{"16 MiB, frame at 60 MiB", 16 << 20, 0x03C00000, 0x00C00000},
                    RamSizeCase{"32 MiB, frame at 60 MiB", 32 << 20, 0x03C00000, 0x01C00000},
                    RamSizeCase{"128 MiB, frame above 64 MiB", uint64_t(128) << 20, 0x04100000,
                                0x04100000}),
    [](const testing::TestParamInfo<RamSizeCase> &info) {
        std::string name = info.param.what;
        for (char &ch : name) {
            // The cast matters because isalnum is undefined for negative char values. Test names
            // may not hold spaces or commas, so each becomes an underscore.
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST_F(Nv2aDisplayTest, LineOffsetAndStartFromTheCrtc)
{
    cr(0x13, 0x34);
    cr(0x19, 0xA0); // bits 5-7 -> 8-10
    cr(0x25, 0x20); // bit 5 -> 11
    wr(NV_PCRTC + 0x800, 0x1000);
    uint32_t off, start, compare;
    d->vga.get_offsets(&d->vga, &off, &start, &compare);
    // The three registers join to 0xD34 units of 8 bytes, which is 0x69A0 bytes. The start is
    // returned in 4-byte units, hence the shift by 2.
    EXPECT_EQ(off, uint32_t(0x34 | (0x5 << 8) | (1 << 11)) << 3);
    EXPECT_EQ(start, 0x1000u >> 2);
}

// ---- Instance memory ----

TEST_F(Nv2aRegTest, DmaObjectDecodesAndMaps)
{
    // An object is three words: class and flags, limit, and address. The 3 at the top of the first
    // word and the 3 at the bottom of the third count once: the address is 0x1003, not 0x1006.
    ramin_write32(0x100, 0x0030003D);
    ramin_write32(0x104, 0x03FFFFFF);
    ramin_write32(0x108, 0x00001003);
    DmaObject o = dma_object_read(d, 0x100);
    EXPECT_EQ(o.dma_class, 0x3Du);
    EXPECT_EQ(o.target, 0u);
    EXPECT_EQ(o.address, 0x1003u);
    EXPECT_EQ(o.limit, 0x03FFFFFFu);
    DmaWindow w = dma_object_map(d, 0x100);
    EXPECT_EQ(w.host, ram() + 0x1003);
    // The limit would let the window run past the end of RAM from this base, so the length stops
    // at RAM's end.
    EXPECT_EQ(w.host_len, NV2A_TEST_RAM_SIZE - 0x1003);
}

TEST_F(Nv2aRegTest, DmaWindowIsClampedToGuestRam)
{
    // Base inside RAM, limit far past it.
    dma_object(0x200, 0x3D, 0x03FFF000, 0xFFFFFFFF);
    DmaWindow w = dma_object_map(d, 0x200);
    // The limit keeps the guest's value and host_len alone is clamped. The limit is also the
    // largest 32-bit value, so adding 1 to it in 32 bits would wrap to 0.
    EXPECT_EQ(w.limit, 0xFFFFFFFFu);
    EXPECT_EQ(w.host_len, 0x1000u);
    // Four bytes at 0xFFC end exactly at the window's length of 0x1000; one byte later they would
    // cross it.
    EXPECT_TRUE(w.covers(0xFFC, 4));
    EXPECT_FALSE(w.covers(0xFFD, 4));
    // Base past RAM: nothing maps.
    dma_object(0x210, 0x3D, 0x05000000, 0x1000);
    w = dma_object_map(d, 0x210);
    EXPECT_EQ(w.host_len, 0u);
    EXPECT_FALSE(w.covers(0, 1));
}

TEST_F(Nv2aRegTest, ObjectPastInstanceMemoryReadsAsZeros)
{
    // Eight bytes before the end, the third word falls outside. The whole object then reads as
    // zeros and the failure is counted once.
    DmaObject o = dma_object_read(d, NV2A_RAMIN_SIZE - 8);
    EXPECT_EQ(o.limit, 0u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_RAMIN_ADDRESS), 1u);
}

TEST_F(Nv2aRegTest, HashTableExamples)
{
    wr(NV_PFIFO + 0x210, 0);
    EXPECT_EQ(hash_table_index(d, 0x00000001), 1u);
    // The handle is folded in pieces of 11 bits for a 4 KiB table: 0x801 splits into 1 and 1,
    // whose XOR is 0.
    EXPECT_EQ(hash_table_index(d, 0x00000801), 0u);
    // Entries are 8 bytes, so index 1 starts at byte 8 with the handle. In the word after it, bit
    // 31 marks the entry valid, bit 16 starts the engine, and the low half is the instance in
    // 16-byte units: 0x0123 gives 0x1230.
    ramin_write32(8, 0x00000001);
    ramin_write32(12, 0x80000000 | (1 << 16) | 0x0123);
    HashTableEntry e = hash_table_find(d, 1);
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.handle, 1u);
    EXPECT_EQ(e.instance, 0x1230u);
    EXPECT_EQ(e.engine, 1u);
    EXPECT_EQ(e.channel_id, 0u);
    // The channel goes in at bit n - 5; base and size from 0x210.
    wr(NV_PFIFO + 0x1204, 3 | 0x100);
    wr(NV_PFIFO + 0x210, (2 << 4) | (1 << 16)); // base 8 KiB, 8 KiB table
    // For 8 KiB n is 13, so channel 3 moves up by 8 and the index is 0x301. The 0x100 written
    // beside the channel number must not reach the hash.
    EXPECT_EQ(hash_table_index(d, 0x00000001), 1u ^ (3u << 8));
}

TEST_F(Nv2aRegTest, HashIndexPastTheTableIsAnInvalidEntry)
{
    wr(NV_PFIFO + 0x210, 0);
    // 0x7FF folds to an index past the 512 entries of a 4 KiB table.
    EXPECT_EQ(hash_table_index(d, 0x7FF), 0x7FFu);
    ramin_write32(0x7FF * 8 - 0x1000, 0); // nothing there matters
    // The lookup must refuse the index instead of reading beyond the table, and count the refusal.
    HashTableEntry e = hash_table_find(d, 0x7FF);
    EXPECT_FALSE(e.valid);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_HASH_INDEX), 1u);
}

TEST(Nv2aConversions, DepthAndColour)
{
    EXPECT_EQ(half_depth_to_float(0), 0.0f);
    EXPECT_EQ(half_depth_to_float(0x8000), 2.0f);
    // The top 4 bits are an exponent biased by 7 and the low 12 a fraction: (1 + 4095/4096) * 2^8
    // = 511.9375. Zero is an exception and gives 0, not 2^-7.
    EXPECT_EQ(half_depth_to_float(0xFFFF), 511.9375f);
    EXPECT_EQ(f24_depth_to_float(0), 0.0f);
    EXPECT_EQ(std::bit_cast<uint32_t>(f24_depth_to_float(0x800000)), 0x40000000u);
    // Compared as bits because this pattern, 0x7FFFFF80, is a NaN, which is unequal even to
    // itself.
    EXPECT_EQ(std::bit_cast<uint32_t>(f24_depth_to_float(0xFFFFFF)), 0xFFFFFFu << 7);
    EXPECT_EQ(clamp_byte(-1), 0);
    EXPECT_EQ(clamp_byte(256), 255);
    EXPECT_EQ(clamp_byte(77), 77);
    // The four bytes are Y0, U, Y1, V for two pixels. Luma runs from 16 to 235, so these ends must
    // stretch to exactly 0 and 255, with 128 as neutral chroma.
    const uint8_t white[] = {235, 128, 235, 128};
    const uint8_t black[] = {16, 128, 16, 128};
    uint8_t r, g, b;
    for (unsigned x : {0u, 1u}) {
        yuy2_pixel_to_rgb(white, x, &r, &g, &b);
        EXPECT_EQ(std::make_tuple(r, g, b), std::make_tuple(255, 255, 255)) << x;
        yuy2_pixel_to_rgb(black, x, &r, &g, &b);
        EXPECT_EQ(std::make_tuple(r, g, b), std::make_tuple(0, 0, 0)) << x;
    }
    // Odd pixels take the pair's U and V: pure red-ish chroma.
    const uint8_t red[] = {82, 90, 82, 240};
    yuy2_pixel_to_rgb(red, 1, &r, &g, &b);
    // With the usual integer BT.601 weights red comes to 256, so this also checks that the result
    // is clamped to 255 and does not wrap to 0.
    EXPECT_EQ(std::make_tuple(r, g, b), std::make_tuple(255, 1, 0));
}

} // namespace
