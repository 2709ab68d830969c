// The VGA core through a small display device on the ISA bus: its ports,
// the legacy window and the frame buffer, the renderer's modes into the
// console surface, the text cells, and the saved state.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "temp-file.h"
#include "../../ui/recording-listener.h"
#include "vga-test-device.h"
#include "zapi-gen/zapi-commands-ui.h"

namespace {

// Guest physical base of the linear frame buffer. Writes through it take the guest's path to
// memory, which the dirty-line tests need; plain stores through vram_ptr only change the bytes.
constexpr uint64_t LFB = VBE_DISPI_LFB_PHYSICAL_ADDRESS;

// SetUp takes the iothread lock and TearDown gives it back, so a test body and the base helpers
// run with it held. The device comes from vga_test_device() and is not owned here, so state a test
// changes by hand has to be reset in SetUp or put back.
class VgaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        zyva_mutex_lock_iothread();
        timer_clock_init();
        s = &vga_test_device()->vga;
        // Registers, video memory and byte order are each brought to a known state, so a test
        // starts from black memory whatever ran before it.
        vga_common_reset(s);
        memset(s->vram_ptr, 0, s->vram_size);
        s->big_endian_fb = false;
        // Set before attach(), so that the check is in place when the console first asks which
        // formats the listener takes. The tests that expect a shared surface depend on it.
        listener.ops.dpy_gfx_check_format = zyva_pixman_check_format;
        listener.attach();
        // Colour emulation: the CRTC at 0x3d4.
        cpu_outb(0x3c2, 0x01);
    }
    void TearDown() override
    {
        display_listener_unregister(&listener.dcl);
        zyva_mutex_unlock_iothread();
    }

    // The index port is written first and selects the register that the data port then reaches;
    // vbe_read depends on the same order.
    void vbe(int index, int value)
    {
        cpu_outw(VBE_DISPI_IOPORT_INDEX, uint16_t(index));
        cpu_outw(VBE_DISPI_IOPORT_DATA, uint16_t(value));
    }
    int vbe_read(int index)
    {
        cpu_outw(VBE_DISPI_IOPORT_INDEX, uint16_t(index));
        return cpu_inw(VBE_DISPI_IOPORT_DATA);
    }
    void crtc(int index, int value)
    {
        cpu_outb(0x3d4, uint8_t(index));
        cpu_outb(0x3d5, uint8_t(value));
    }
    void seq(int index, int value)
    {
        cpu_outb(0x3c4, uint8_t(index));
        cpu_outb(0x3c5, uint8_t(value));
    }
    void gfx(int index, int value)
    {
        cpu_outb(0x3ce, uint8_t(index));
        cpu_outb(0x3cf, uint8_t(value));
    }
    // The status read makes the next write to 0x3c0 an index. The indices used here have bit 5
    // clear, so each call also turns the display off: call display_on() after the last one and
    // before update().
    void attr(int index, int value)
    {
        cpu_inb(0x3da);
        cpu_outb(0x3c0, uint8_t(index));
        cpu_outb(0x3c0, uint8_t(value));
    }
    // Leaves the attribute index with bit 5 set: the display is on.
    void display_on()
    {
        // Without this read the 0x20 could be taken as data for the attribute register selected
        // last.
        cpu_inb(0x3da);
        cpu_outb(0x3c0, 0x20);
    }
    // One index write serves three data writes in the order red, green, blue. Components have six
    // bits, so 0x3f is full intensity and shows as 0xff in the surface.
    void dac(int index, int r, int g, int b)
    {
        cpu_outb(0x3c8, uint8_t(index));
        cpu_outb(0x3c9, uint8_t(r));
        cpu_outb(0x3c9, uint8_t(g));
        cpu_outb(0x3c9, uint8_t(b));
    }
    // Enabling is the step that fixes the mode, so it comes last, after a disable and the three
    // sizes. By default memory is kept; pass 0 as flags to have the visible part cleared.
    void vbe_mode(int xres, int yres, int bpp, int flags = VBE_DISPI_NOCLEARMEM)
    {
        vbe(VBE_DISPI_INDEX_ENABLE, 0);
        vbe(VBE_DISPI_INDEX_XRES, xres);
        vbe(VBE_DISPI_INDEX_YRES, yres);
        vbe(VBE_DISPI_INDEX_BPP, bpp);
        vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED | flags);
        display_on();
    }
    void update() { graphic_hw_update(s->con); }
    DisplaySurface *surface() { return zyva_console_surface(s->con); }
    // Reads one pixel of a surface with 32 bits a pixel and drops the top byte, so results compare
    // with 0xRRGGBB. Lines are found by the stride, which need not equal the width times four.
    uint32_t pixel(int x, int y)
    {
        DisplaySurface *d = surface();
        uint32_t v;
        memcpy(&v, static_cast<uint8_t *>(surface_data(d)) + y * surface_stride(d) + x * 4, 4);
        return v & 0xffffff;
    }
    void write_lfb(uint64_t offset, const void *buf, size_t len)
    {
        // The call takes one buffer type for both directions; with the last argument true it only
        // reads from buf, which is why the const can be cast away.
        cpu_physical_memory_rw(LFB + offset, static_cast<uint8_t *>(const_cast<void *>(buf)),
                               int32_t(len), true);
    }

    // 320 x 200 x 256 colours without VBE: chain 4, one byte per pixel,
    // each shown twice across 640 pixels.
    void mode_256_colours(int line_compare = 0x3ff)
    {
        seq(1, 0x01);
        seq(2, 0x0f);
        seq(4, 0x08);
        gfx(5, 0x40);
        gfx(6, 0x05);
        // Clears the write protection of CRTC registers 0 to 7. It has to come before the writes
        // to registers 1 and 7 below, which could otherwise be dropped.
        crtc(0x11, 0x00);
        // The register holds the count of 8-pixel characters less one: (0x4f + 1) * 8 = 640
        // pixels.
        crtc(1, 0x4f);
        crtc(0x12, 199);
        // The line offset counts units of 8 bytes: 40 * 8 = 320 bytes, one for each pixel of a
        // line.
        crtc(0x13, 40);
        crtc(0x17, 0x03);
        crtc(0x18, line_compare & 0xff);
        crtc(7, (line_compare & 0x100) ? 0x10 : 0x00);
        crtc(9, (line_compare & 0x200) ? 0x40 : 0x00);
        crtc(0x0c, 0);
        crtc(0x0d, 0);
        display_on();
    }

    // 80 x 25 text, 9 x 16 cells; palette entry i is attribute colour i.
    void mode_text(int cell9 = 1)
    {
        // Bit 0 picks the cell width: clear gives 9 pixels and a 720-pixel line, set gives 8
        // pixels and 640.
        seq(1, cell9 ? 0x00 : 0x01);
        seq(2, 0x03);
        seq(3, 0x00);
        seq(4, 0x02);
        gfx(5, 0x10);
        gfx(6, 0x0e);
        crtc(0x11, 0x00);
        crtc(1, 79);
        // Bit 1 is bit 8 of the last displayed line, so with 0x8f in register 0x12 that line is
        // 0x18f = 399, giving 400 lines. Bit 4 is bit 8 of the line compare value.
        crtc(7, 0x12);
        // The low five bits are the cell height less one: 15 means 16 scan lines, so 400 lines
        // hold 25 rows. Bit 6 is the top bit of line compare, which is then 0x3ff and out of
        // reach.
        crtc(9, 0x4f);
        crtc(0x12, 0x8f);
        crtc(0x13, 40);
        crtc(0x17, 0xa3);
        crtc(0x18, 0xff);
        for (int i = 0; i < 16; i++) {
            attr(i, i);
        }
        // Bit 2 makes the ninth column repeat the eighth for the line-drawing characters, which
        // the 0xC4 cell relies on.
        attr(0x10, 0x04);
        attr(0x14, 0x00);
        display_on();
    }
    // Each cell takes four bytes of video memory, one for each plane: the character lies in plane
    // 0 and the attribute in plane 1. Cell 2 is therefore bytes 8 and 9.
    void put_cell(int cell, uint8_t ch, uint8_t attribute)
    {
        s->vram_ptr[cell * 4] = ch;
        s->vram_ptr[cell * 4 + 1] = attribute;
    }
    // Glyphs lie in plane 2, hence the 2, with 32 rows reserved for each character: 32 * 4 = 128
    // bytes. Row 3 of 'A' (65) is byte 2 + 8320 + 12 = 8334. Bit 7 of a row is its leftmost pixel.
    void put_glyph_row(int ch, int row, uint8_t bits)
    {
        s->vram_ptr[2 + ch * 128 + row * 4] = bits;
    }

    VgaCommonState *s = nullptr;
    // Logs surface switches and updates as strings. take() hands out the log and leaves it empty,
    // so tests call it once to drop earlier entries and again to see what one update reported.
    RecordingListener listener{nullptr};
};

// ---- Registers ----

TEST_F(VgaTest, AttributeWritesAlternateIndexAndDataUntilTheStatusRead)
{
    cpu_inb(0x3da);
    cpu_outb(0x3c0, 0x10);
    cpu_outb(0x3c0, 0xff);
    // Bit 4 of the mode register is not stored: 0xff becomes 0xef.
    EXPECT_EQ(s->ar[0x10], 0xef);
    // The next write is an index again after a status read.
    cpu_outb(0x3c0, 0x11);
    // Index 0x11 is still waiting for its data here. The status read ends that wait, so 0x12 is
    // taken as an index and register 0x11 keeps its zero.
    cpu_inb(0x3da);
    cpu_outb(0x3c0, 0x12);
    cpu_outb(0x3c0, 0xff);
    EXPECT_EQ(s->ar[0x12], 0x3f);
    EXPECT_EQ(s->ar[0x11], 0x00);
    // The index and data pair above is complete, so this write is an index again; 0x3c1 then reads
    // the register it selects.
    cpu_outb(0x3c0, 0x12);
    EXPECT_EQ(cpu_inb(0x3c1), 0x3f);
}

// Bit 0 of the miscellaneous output register, written at 0x3c2 and read at 0x3cc, moves the CRTC
// between 0x3b4/0x3b5 and 0x3d4/0x3d5. The pair not selected reads as 0xff.
TEST_F(VgaTest, TheColourBitPicksTheCrtcPorts)
{
    cpu_outb(0x3c2, 0x00);
    EXPECT_EQ(cpu_inb(0x3d5), 0xff);
    cpu_outb(0x3d4, 0x0c);
    cpu_outb(0x3b4, 0x0d);
    EXPECT_EQ(s->cr_index, 0x0d);
    cpu_outb(0x3c2, 0x01);
    cpu_outb(0x3d4, 0x0c);
    cpu_outb(0x3d5, 0x42);
    EXPECT_EQ(cpu_inb(0x3d5), 0x42);
    EXPECT_EQ(cpu_inb(0x3b5), 0xff);
    EXPECT_EQ(cpu_inb(0x3cc), 0x01);
}

TEST_F(VgaTest, WriteProtectLeavesOnlyTheLineCompareBitOfRegisterSeven)
{
    crtc(7, 0x00);
    crtc(0, 0x5f);
    crtc(0x11, 0x80);
    crtc(7, 0xff);
    // Register 7 was 0 before the protection, and of the 0xff written only bit 4, which belongs to
    // line compare, gets through. Register 0 keeps its old value, while 0x10 lies outside the
    // protected range 0 to 7.
    EXPECT_EQ(s->cr[7], 0x10);
    crtc(0, 0x12);
    EXPECT_EQ(s->cr[0], 0x5f);
    crtc(0x10, 0x9c);
    EXPECT_EQ(s->cr[0x10], 0x9c);
}

TEST_F(VgaTest, DacReadsWalkTheComponentsAndEntries)
{
    dac(5, 1, 2, 3);
    dac(6, 4, 5, 6);
    cpu_outb(0x3c7, 5);
    // Reading 0x3c7 gives the DAC's state, not the index: 3 means it was last set up for reading.
    EXPECT_EQ(cpu_inb(0x3c7), 3);
    std::vector<int> got;
    for (int i = 0; i < 6; i++) {
        // Each read moves on to the next component, and after blue to the red of the next entry,
        // so six reads cover entries 5 and 6.
        got.push_back(cpu_inb(0x3c9));
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(VgaTest, VbeIdentityAndCapabilities)
{
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ID), 0xb0c5);
    vbe(VBE_DISPI_INDEX_ID, 0xb0c2);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ID), 0xb0c2);
    // The register starts out as 0xb0c5 but does not accept that value when written, so the id
    // chosen above stays.
    vbe(VBE_DISPI_INDEX_ID, 0xb0c5);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_ID), 0xb0c2);
    // While this flag is set, the size and depth registers read as the device's limits instead of
    // the current mode; it is cleared again before the other registers are read.
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_GETCAPS);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 16000);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_YRES), 12000);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BPP), 32);
    vbe(VBE_DISPI_INDEX_ENABLE, 0);
    // Memory is counted in units of 64 KiB: 256 of them are 16 MiB.
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIDEO_MEMORY_64K), 256);
    EXPECT_EQ(vbe_read(11), 0);
}

TEST_F(VgaTest, VbeEnableFixesTheModeAndClearsTheVisibleMemory)
{
    memset(s->vram_ptr, 0x5a, 300000);
    vbe(VBE_DISPI_INDEX_XRES, 1021);
    vbe(VBE_DISPI_INDEX_YRES, 100);
    vbe(VBE_DISPI_INDEX_BPP, 15);
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);
    // The width is rounded down to a multiple of 8: 1021 becomes 1016. A pixel of 15 bits takes
    // two bytes, so a line is 2032 bytes.
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 1016);
    EXPECT_EQ(s->vbe_line_offset, 2032u);
    EXPECT_EQ(s->vram_ptr[0], 0);
    // Exactly the visible part is cleared: 100 lines of 2032 bytes are 203200. The pattern was
    // laid over 300000 bytes so that the first byte after that can show it was left alone.
    EXPECT_EQ(s->vram_ptr[100 * 2032 - 1], 0);
    EXPECT_EQ(s->vram_ptr[100 * 2032], 0x5a);
    // With "do not clear" the memory stays.
    memset(s->vram_ptr, 0x5a, 16);
    // The mode is turned off first so that the next write enables it anew, which is when the
    // clearing would happen.
    vbe(VBE_DISPI_INDEX_ENABLE, 0);
    vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
    EXPECT_EQ(s->vram_ptr[0], 0x5a);
}

// The virtual height is the lines the memory holds at the virtual width,
// as far as the 16-bit register can say it.
TEST_F(VgaTest, VbeVirtualHeightIsTheLinesTheMemoryHoldsClampedToSixteenBits)
{
    struct Case {
        int xres, bpp, virt_height;
    };
    const uint32_t lines_32 = s->vbe_size / (1024 * 4);
    // The 1024-pixel case has to give a height that fits the register, or it would test the clamp
    // like the others. With 16 MiB it is 16777216 / 4096 = 4096 lines.
    ASSERT_LT(lines_32, 0x10000u);
    const Case cases[] = {
        {8, 32, 0xffff},  // 16 MiB / 32 bytes does not fit
        {8, 4, 0xffff},   // 16 MiB / 4 bytes
        {1024, 32, int(lines_32)},
        {8, 8, int(std::min<uint32_t>(s->vbe_size / 8, 0xffff))},
    };
    for (const Case &c : cases) {
        vbe(VBE_DISPI_INDEX_ENABLE, 0);
        vbe(VBE_DISPI_INDEX_XRES, c.xres);
        vbe(VBE_DISPI_INDEX_YRES, 8);
        // Drops the virtual width of the case before, so that the line length follows the new
        // xres.
        vbe(VBE_DISPI_INDEX_VIRT_WIDTH, 0);
        vbe(VBE_DISPI_INDEX_BPP, c.bpp);
        vbe(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED | VBE_DISPI_NOCLEARMEM);
        EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_VIRT_HEIGHT), c.virt_height)
            << c.xres << "x" << c.bpp;
    }
    vbe(VBE_DISPI_INDEX_ENABLE, 0);
}

TEST_F(VgaTest, BankWritesAreMaskedAndPlaceTheWindow)
{
    vbe_mode(640, 480, 8);
    vbe(VBE_DISPI_INDEX_BANK, 0xffff);
    // 16 MiB holds 256 banks of 64 KiB, so the bank number is masked with 255. The window at
    // 0xa0000 then shows memory from 255 << 16, and address 0xa0007 reads byte 7 of that bank.
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_BANK), 255);
    EXPECT_EQ(s->bank_offset, 255 << 16);
    s->vram_ptr[(255 << 16) + 7] = 0x77;
    uint8_t b = 0;
    cpu_physical_memory_rw(0xa0007, &b, 1, false);
    EXPECT_EQ(b, 0x77);
}

// Without chain 4 an address in the window stands for four bytes of video memory, one for each
// plane: 0xa000a is bytes 40 to 43 and 0xa0014 bytes 80 to 83. The read has to come first, as it
// fills the latches. Write mode 1 then stores them unchanged, so neither the zero bit mask nor the
// zero written may show in the result.
TEST_F(VgaTest, PlanarWriteModeOneCopiesTheLatchesWhateverTheBitMask)
{
    seq(2, 0x0f);
    seq(4, 0x06);
    gfx(5, 0x00);
    gfx(6, 0x04);
    const uint32_t word = 0x44332211;
    memcpy(s->vram_ptr + 4 * 10, &word, 4);
    uint8_t b;
    cpu_physical_memory_rw(0xa000a, &b, 1, false); // loads the latches
    gfx(8, 0x00);
    gfx(5, 0x01);
    b = 0;
    cpu_physical_memory_rw(0xa0014, &b, 1, true);
    uint32_t copied;
    memcpy(&copied, s->vram_ptr + 4 * 0x14, 4);
    EXPECT_EQ(copied, word);
}

// Read mode 1 returns a set bit for each pixel whose selected planes match the compare colour.
// Register 7 selects no plane, so nothing can differ and the result is 0xff whatever memory holds.
// The addresses are the first, an inner and the last of the 64 KiB window.
TEST_F(VgaTest, ReadModeOneWithNoPlaneComparedIsAllOnes)
{
    seq(4, 0x06);
    gfx(5, 0x08);
    gfx(6, 0x04);
    gfx(7, 0x00);
    for (uint64_t a : {0xa0000ull, 0xa1234ull, 0xaffffull}) {
        uint8_t b = 0;
        cpu_physical_memory_rw(a, &b, 1, false);
        EXPECT_EQ(b, 0xff) << std::hex << a;
    }
}

// Each read of the status port flips the display-disabled bit (0x01) and the vertical retrace bit
// (0x08), so a guest polling for either sees it change without any timing behind it.
TEST_F(VgaTest, DumbRetraceTogglesBitsZeroAndThree)
{
    const int first = cpu_inb(0x3da);
    const int second = cpu_inb(0x3da);
    EXPECT_EQ(first ^ second, 0x09);
}

// ---- The picture ----

TEST_F(VgaTest, TwoHundredFiftySixColoursWithoutVbeShowEachByteTwice)
{
    mode_256_colours();
    dac(1, 0x3f, 0x00, 0x00);
    dac(2, 0x00, 0x20, 0x01);
    const uint8_t row[4] = {1, 2, 0, 1};
    // Row 3 starts at 320 * 3, since chain 4 makes window addresses and pixels run one to one.
    cpu_physical_memory_rw(0xa0000 + 320 * 3, const_cast<uint8_t *>(row), 4, true);
    update();
    ASSERT_EQ(surface_width(surface()), 640);
    ASSERT_EQ(surface_height(surface()), 200);
    EXPECT_FALSE(is_buffer_shared(surface()));
    // Six-bit components widen to eight by a shift of two with the lowest bit repeated below: 0x3f
    // gives 0xff, 0x20 gives 0x80 and 0x01 gives 0x07.
    const uint32_t want[4] = {0xff0000, 0x008007, 0x000000, 0xff0000};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pixel(2 * i, 3), want[i]) << i;
        EXPECT_EQ(pixel(2 * i + 1, 3), want[i]) << i;
    }
}

TEST_F(VgaTest, SixteenColoursFromFourPlanes)
{
    seq(1, 0x01);
    seq(2, 0x0f);
    seq(4, 0x06);
    gfx(5, 0x00);
    gfx(6, 0x05);
    crtc(0x11, 0x00);
    crtc(1, 79);
    // With bit 1 of register 7 as bit 8, the last line is 0x1df = 479, so 480 lines are shown.
    crtc(0x12, 0xdf);
    crtc(7, 0x12);
    crtc(9, 0x40);
    crtc(0x13, 40);
    crtc(0x17, 0xe3);
    crtc(0x18, 0xff);
    for (int i = 0; i < 16; i++) {
        attr(i, i);
    }
    attr(0x10, 0x01);
    attr(0x12, 0x0f);
    dac(5, 0x3f, 0x00, 0x00);
    dac(10, 0x00, 0x3f, 0x00);
    dac(1, 0x00, 0x00, 0x3f);
    // Pixel 0 has planes 0 and 2 set: colour 5; pixel 1 planes 1 and 3: 10.
    const uint8_t planes[4] = {0x80, 0x40, 0x80, 0x40};
    // A line is 640 pixels of 4 bits, 320 bytes, so this is the start of row 2. The four bytes are
    // planes 0 to 3 of its first eight pixels, with bit 7 the leftmost.
    memcpy(s->vram_ptr + 320 * 2, planes, 4);
    display_on();
    update();
    ASSERT_EQ(surface_width(surface()), 640);
    ASSERT_EQ(surface_height(surface()), 480);
    EXPECT_EQ(pixel(0, 2), 0xff0000u);
    EXPECT_EQ(pixel(1, 2), 0x00ff00u);
    EXPECT_EQ(pixel(2, 2), 0u);
    // A disabled plane drops out of the colour.
    attr(0x12, 0x0b);
    // Writing the plane register left the attribute index without bit 5, so the display has to be
    // turned on again or the next frame would be blank.
    display_on();
    update();
    EXPECT_EQ(pixel(0, 2), 0x0000ffu); // colour 1: plane 0 alone
}

TEST_F(VgaTest, LineCompareRestartsTheDisplayAtAddressZero)
{
    mode_256_colours(100);
    dac(9, 0x3f, 0x3f, 0x3f);
    const uint8_t px = 9;
    cpu_physical_memory_rw(0xa0000, const_cast<uint8_t *>(&px), 1, true);
    update();
    EXPECT_EQ(pixel(0, 0), 0xffffffu);
    EXPECT_EQ(pixel(0, 100), 0u);
    EXPECT_EQ(pixel(0, 101), 0xffffffu);
}

TEST_F(VgaTest, VbeThirtyTwoBitsSharesVideoMemoryAndFollowsTheStart)
{
    vbe_mode(64, 32, 32);
    update();
    ASSERT_TRUE(is_buffer_shared(surface()));
    EXPECT_EQ(surface_data(surface()), s->vram_ptr);
    listener.take();
    vbe(VBE_DISPI_INDEX_Y_OFFSET, 1);
    update();
    // One line of 64 pixels is 256 bytes. A shared surface points into video memory, so a new
    // start address needs a new surface: the listener sees a switch and then an update of the
    // whole picture.
    EXPECT_EQ(surface_data(surface()), s->vram_ptr + 64 * 4);
    const std::vector<std::string> log = listener.take();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "switch 64x32");
    EXPECT_EQ(log[1], "update 0 0 64 32");
}

TEST_F(VgaTest, BigEndianSixteenBitsIsConvertedIntoAnAllocatedSurface)
{
    s->big_endian_fb = true;
    vbe_mode(16, 4, 16);
    const uint8_t be_red[2] = {0xf8, 0x00};
    write_lfb(0, be_red, 2);
    update();
    EXPECT_FALSE(is_buffer_shared(surface()));
    // The bytes f8 00 read big-endian are 0xf800, full red in 5-6-5. The five bits are only
    // shifted up, 31 << 3 = 0xf8, without filling the low bits.
    EXPECT_EQ(pixel(0, 0), 0xf80000u);
    s->big_endian_fb = false;
}

TEST_F(VgaTest, OnlyDirtyLinesAreConvertedAfterTheFirstFrame)
{
    // 8 bits a pixel through the palette: never shared.
    vbe_mode(64, 16, 8);
    update();
    // The second frame still sees what earlier writes left dirty.
    update();
    listener.take();
    update();
    EXPECT_TRUE(listener.take().empty());
    const uint8_t px = 1;
    write_lfb(64 * 5, &px, 1);
    update();
    EXPECT_EQ(listener.take(), std::vector<std::string>{"update 0 0 64 16"});
}

// 4 bits a pixel at 8 pixels a line reaches 12000 lines, more than the
// invalidation table holds: a clean frame reports nothing.
TEST_F(VgaTest, LinesBeyondTheInvalidationTableAreNotMarkedByOtherState)
{
    vbe_mode(8, 12000, 4);
    ASSERT_EQ(vbe_read(VBE_DISPI_INDEX_YRES), 12000);
    for (int i = 0; i < 16; i++) {
        attr(i, i);
        dac(i, 0x3f, 0x3f, 0x3f);
    }
    // The attr() calls above turned the display off.
    display_on();
    update();
    ASSERT_EQ(surface_height(surface()), 12000);
    update();
    listener.take();
    update();
    EXPECT_TRUE(listener.take().empty());
    vga_invalidate_scanlines(s, 10, 12000);
    update();
    EXPECT_EQ(listener.take(), std::vector<std::string>{"update 0 10 8 2038"});
}

TEST_F(VgaTest, TextCellsUseTheAttributeColoursAndNinePixelCells)
{
    mode_text();
    dac(1, 0x3f, 0x00, 0x00); // colour 1: red
    dac(2, 0x00, 0x00, 0x3f); // colour 2: blue
    // 0x81 lights the first and eighth pixel of a cell, 0x01 only the eighth. The two glyphs
    // therefore show both what the eighth pixel is and what the ninth column makes of it.
    for (int r = 0; r < 16; r++) {
        put_glyph_row('A', r, 0x81);
        put_glyph_row(0xc4, r, 0x01);
    }
    put_cell(1, 'A', 0x21);    // red on blue
    put_cell(2, 0xc4, 0x21);
    // The cursor address is 0x07d0 = 2000 = 80 * 25, the first cell past the screen.
    crtc(0x0e, 0x07);          // the cursor far away
    crtc(0x0f, 0xd0);
    update();
    ASSERT_EQ(surface_width(surface()), 720);
    ASSERT_EQ(surface_height(surface()), 400);
    // Cell 1 starts at pixel 9.
    EXPECT_EQ(pixel(9, 3), 0xff0000u);
    EXPECT_EQ(pixel(10, 3), 0x0000ffu);
    EXPECT_EQ(pixel(16, 3), 0xff0000u);
    // The ninth column: background for 'A', the eighth repeated for 0xC4.
    EXPECT_EQ(pixel(17, 3), 0x0000ffu);
    // Cell 2 starts at pixel 18, so its eighth pixel is 25 and its ninth is 26.
    EXPECT_EQ(pixel(18 + 7, 3), 0xff0000u);
    EXPECT_EQ(pixel(18 + 8, 3), 0xff0000u);
}

TEST_F(VgaTest, TheTextCursorCoversRowsFourteenAndFifteenAndBlinks)
{
    mode_text();
    dac(7, 0x3f, 0x3f, 0x3f);
    put_cell(0, ' ', 0x07);
    crtc(0x0a, 0x0e);
    crtc(0x0b, 0x0f);
    crtc(0x0e, 0);
    crtc(0x0f, 0);
    // The first update flips the phase, so starting from false makes the cursor visible in that
    // frame.
    s->cursor_visible_phase = false;
    update();
    EXPECT_EQ(pixel(3, 13), 0u);
    EXPECT_EQ(pixel(3, 14), 0xffffffu);
    // The cursor block also covers the ninth column of the cell.
    EXPECT_EQ(pixel(8, 15), 0xffffffu);
    // Half a period later the cell is drawn without it.
    warp_to(vclock() + 266 * 1000000);
    update();
    EXPECT_EQ(pixel(3, 14), 0u);
}

TEST_F(VgaTest, CrtcSixOfOneHundredGivesOneHundredTextRows)
{
    // With 8-pixel cells a line is 640 pixels. A value of 100 in CRTC register 6 sets the row
    // count directly, so the height is 100 * 16 = 1600 and not the 400 lines that mode_text
    // programs.
    mode_text(0);
    crtc(6, 100);
    update();
    EXPECT_EQ(surface_height(surface()), 1600);
    EXPECT_EQ(surface_width(surface()), 640);
    crtc(6, 0);
}

TEST_F(VgaTest, BlankModeClearsOnceAndTellsTextFrontEnds)
{
    vbe_mode(16, 8, 8);
    update();
    // Attribute index bit 5 clear: blank.
    cpu_inb(0x3da);
    cpu_outb(0x3c0, 0x00);
    vbe(VBE_DISPI_INDEX_ENABLE, 0);
    listener.take();
    update();
    // The first blank frame clears the surface and reports all of it; later ones have nothing to
    // change and stay silent.
    EXPECT_EQ(listener.take(), std::vector<std::string>{"update 0 0 16 8"});
    update();
    EXPECT_TRUE(listener.take().empty());

    uint32_t cells[60 * 3];
    // No real mode has this value, so the text update sees a change of mode and writes its cells
    // again.
    s->graphic_mode = -1;
    vga_update_text(s, cells);
    const std::string msg = "VGA Blank mode";
    // The grid is 60 by 3 and the message stands in the middle row. It has 14 characters, so it
    // starts at column (60 - 14) / 2 = 23, cell 83.
    const int col = (60 - int(msg.size())) / 2;
    EXPECT_EQ(cells[0], uint32_t(' '));
    for (size_t i = 0; i < msg.size(); i++) {
        EXPECT_EQ(cells[60 + col + int(i)], uint32_t(uint8_t(msg[i])) | 0x200100u);
    }
    EXPECT_EQ(cells[60 + col - 1], uint32_t(' '));
}

TEST_F(VgaTest, TextCellsForTextFrontEnds)
{
    mode_text();
    put_cell(0, 'x', 0x1e); // yellow on blue, intense
    s->graphic_mode = -1;
    // Together with graphic_mode, an impossible last width makes the call fill in all cells
    // instead of only those that changed.
    s->last_width = -1;
    std::vector<uint32_t> cells(80 * 25);
    vga_update_text(s, cells.data());
    // Character, foreground bits 0-2, background, intensity in bit 21.
    EXPECT_EQ(cells[0], uint32_t('x') | (6u << 8) | (1u << 11) | (1u << 21));
}

// ---- screendump ----

TEST_F(VgaTest, ScreendumpOfAThirtyTwoBitFrameIsThePatternByteForByte)
{
    vbe_mode(640, 480, 32);
    std::vector<uint8_t> frame(640 * 480 * 4);
    for (size_t i = 0; i < frame.size(); i++) {
        // The second term changes every 2048 bytes while a line has 2560, so lines differ from
        // each other and a wrong stride or start shows up as mismatches.
        frame[i] = uint8_t(i * 7 + (i >> 11));
    }
    write_lfb(0, frame.data(), frame.size());
    zyva_test::TempFile out("vga-dump", "");
    Error *err = nullptr;
    zmp_screendump(out.path().c_str(), true, "vga0", false, 0, &err);
    ASSERT_EQ(err, nullptr) << error_get_message(err);
    std::ifstream in(out.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    const std::string header = "P6\n640 480\n255\n";
    // Checked before the loop, which reads three bytes for each pixel straight from the string.
    ASSERT_EQ(data.size(), header.size() + 640 * 480 * 3);
    EXPECT_EQ(data.substr(0, header.size()), header);
    size_t mismatches = 0;
    for (size_t p = 0; p < 640 * 480; p++) {
        const uint8_t *px = &frame[p * 4];
        const auto *got = reinterpret_cast<const uint8_t *>(data.data() + header.size() + p * 3);
        // Frame memory holds blue, green, red and an unused byte; the file holds red, green, blue.
        // Mismatches are counted so that a bad picture gives one failure, not one for each pixel.
        mismatches += got[0] != px[2] || got[1] != px[1] || got[2] != px[0];
    }
    EXPECT_EQ(mismatches, 0u);
}

// The path lies in a directory that does not exist, yet the error names the device and head, so
// the console is looked up before the file is opened. The caller owns the error and frees it.
TEST_F(VgaTest, ScreendumpFindsTheConsoleByDeviceAndHead)
{
    Error *err = nullptr;
    zmp_screendump("/nonexistent/x.ppm", true, "vga0", true, 1, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Device vga0 (head 1) is not bound to a ZyvaConsole");
    error_free(err);
}

// A front end as a window is one: it keeps its own copy of the picture
// and takes from the surface only what switches and updates report.
struct WindowListener {
    // Has to stay the first member: of() turns a pointer to it into a pointer to the whole
    // listener.
    DisplayChangeListener dcl = {};
    DisplayChangeListenerOps ops = {};
    DisplaySurface *surface = nullptr;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> shown;

    WindowListener()
    {
        ops.dpy_name = "window";
        ops.dpy_gfx_check_format = zyva_pixman_check_format;
        // A switch starts a new copy at the new size and fills it from the surface at once. After
        // that, pixels change only through dpy_gfx_update, so a change that is not reported leaves
        // the copy stale.
        ops.dpy_gfx_switch = [](DisplayChangeListener *d, DisplaySurface *surf) {
            WindowListener *w = of(d);
            w->surface = surf;
            w->width = surf ? surface_width(surf) : 0;
            w->height = surf ? surface_height(surf) : 0;
            w->shown.assign(size_t(w->width) * size_t(w->height), 0);
            w->copy(0, 0, w->width, w->height);
        };
        ops.dpy_gfx_update = [](DisplayChangeListener *d, int x, int y, int w, int h) {
            of(d)->copy(x, y, w, h);
        };
        dcl.ops = &ops;
        // Registered last, when the callbacks and the fields they use are ready, as the console
        // can call them from here on.
        display_listener_register(&dcl);
    }
    ~WindowListener() { display_listener_unregister(&dcl); }
    static WindowListener *of(DisplayChangeListener *d)
    {
        return reinterpret_cast<WindowListener *>(d);
    }
    // The limits are those of the last switch, so a report reaching outside the surface fails here
    // before anything is read. The assertions leave only this function; the test itself goes on.
    void copy(int x, int y, int w, int h)
    {
        ASSERT_EQ(surface_bits_per_pixel(surface), 32);
        ASSERT_LE(x + w, width);
        ASSERT_LE(y + h, height);
        const auto *data = static_cast<const uint8_t *>(surface_data(surface));
        for (int row = y; row < y + h; row++) {
            for (int col = x; col < x + w; col++) {
                uint32_t v;
                memcpy(&v, data + row * surface_stride(surface) + col * 4, 4);
                shown[size_t(row) * size_t(width) + size_t(col)] = v & 0xffffff;
            }
        }
    }
};
static_assert(offsetof(WindowListener, dcl) == 0);

// The console's picture as the screendump writes it, one 0xRRGGBB a pixel.
std::vector<uint32_t> screendump_pixels(int *width, int *height)
{
    zyva_test::TempFile out("vga-dump", "");
    Error *err = nullptr;
    zmp_screendump(out.path().c_str(), true, "vga0", false, 0, &err);
    EXPECT_EQ(err, nullptr) << error_get_message(err);
    std::ifstream in(out.path(), std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> *width >> *height >> maxval;
    // One whitespace byte separates the header from the pixels; left in place it would shift every
    // component by one.
    in.get();
    EXPECT_EQ(magic, "P6");
    std::vector<uint32_t> pixels(size_t(*width) * size_t(*height));
    for (uint32_t &p : pixels) {
        uint8_t rgb[3] = {};
        in.read(reinterpret_cast<char *>(rgb), 3);
        p = uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
    }
    // Fails when the file held fewer bytes than its header promised.
    EXPECT_TRUE(in.good());
    return pixels;
}

// 32 bits a pixel from the VGA registers, as a device that supplies the
// depth itself (the NV2A) shows them: 256 x 480, 1024 bytes a line.
class VgaDirectColourTest : public VgaTest {
protected:
    void SetUp() override
    {
        VgaTest::SetUp();
        // The hook belongs to the device, which is used by other tests too, so TearDown puts it
        // back before the base class lets go of the lock.
        saved_get_bpp = s->get_bpp;
        s->get_bpp = [](VgaCommonState *) { return 32; };
    }
    void TearDown() override
    {
        s->get_bpp = saved_get_bpp;
        VgaTest::TearDown();
    }
    // crtc_mode goes into CRTC register 0x17 whole. max_scan is the part of register 9 beside line
    // compare: bit 7 for double scan and the low bits for scan lines a row, less one. The width is
    // (31 + 1) * 8 = 256 pixels and the line offset 128 * 8 = 1024 bytes.
    void mode(uint8_t crtc_mode, uint8_t max_scan, int line_compare)
    {
        seq(1, 0x01);
        gfx(5, 0x40);
        gfx(6, 0x05);
        crtc(0x11, 0x00);
        crtc(1, 31);
        crtc(0x12, 0xdf);
        crtc(7, 0x02 | ((line_compare & 0x100) ? 0x10 : 0x00));
        crtc(9, max_scan | ((line_compare & 0x200) ? 0x40 : 0x00));
        crtc(0x13, 128);
        crtc(0x17, crtc_mode);
        crtc(0x18, line_compare & 0xff);
        crtc(0x0c, 0);
        crtc(0x0d, 0);
        display_on();
    }
    // Every 32-bit word of the first 512 KiB its own colour.
    void fill(uint32_t seed)
    {
        std::vector<uint32_t> words(128 * 1024);
        for (size_t i = 0; i < words.size(); i++) {
            // The multiplier is odd, so the low 24 bits differ for all 131072 indices. A pixel
            // taken from a wrong address then cannot match by chance.
            words[i] = (uint32_t(i) * 2654435761u + seed) & 0xffffff;
        }
        write_lfb(0, words.data(), words.size() * 4);
    }
    VgaGetBpp *saved_get_bpp = nullptr;
};

TEST_F(VgaDirectColourTest, TheWindowShowsWhatTheScreendumpShowsInEveryAddressingMode)
{
    struct Case {
        const char *name;
        uint8_t crtc_mode;
        uint8_t max_scan;
        int line_compare;
        bool shared;
    };
    const Case cases[] = {
        {"linear", 0xe3, 0x00, 0x3ff, true},
        {"line counter bit 0 in address bit 15", 0xe2, 0x00, 0x3ff, false},
        {"line counter bit 1 in address bit 15", 0xa1, 0x00, 0x3ff, false},
        {"line compare inside the frame", 0xe3, 0x00, 100, false},
        {"double scan", 0xe3, 0x80, 0x3ff, false},
        {"two scan lines a row", 0xe3, 0x01, 0x3ff, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Forces a full redraw, so that nothing shown for the case before is taken as current.
        vga_invalidate_display(s);
        mode(c.crtc_mode, c.max_scan, c.line_compare);
        fill(1);
        WindowListener window;
        update();
        ASSERT_EQ(window.width, 256);
        ASSERT_EQ(window.height, 480);
        // Video memory can be shown directly only when its lines lie one after another as
        // displayed; the other cases need a converted copy.
        EXPECT_EQ(is_buffer_shared(surface()), c.shared);
        // A clean frame, then one where only some lines changed: what the
        // window took from the reports must still be the whole picture.
        update();
        const uint32_t changed[] = {0x00ff00, 0x0000ff};
        write_lfb(1024 * 10 + 16, &changed[0], 4);
        write_lfb(1024 * 300, &changed[1], 4);
        update();
        int width = 0, height = 0;
        const std::vector<uint32_t> dump = screendump_pixels(&width, &height);
        ASSERT_EQ(width, 256);
        ASSERT_EQ(height, 480);
        size_t mismatches = 0;
        for (size_t i = 0; i < dump.size(); i++) {
            mismatches += dump[i] != window.shown[i];
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// What the shadow surface shows: scan lines as the CRTC walks them.
TEST_F(VgaDirectColourTest, DoubleScanAndLineCompareShowTheLinesTheCrtcWalks)
{
    fill(7);
    const uint32_t row0 = 0x112233, row1 = 0x445566;
    write_lfb(0, &row0, 4);
    write_lfb(1024, &row1, 4);
    mode(0xe3, 0x80, 0x3ff);
    update();
    EXPECT_EQ(pixel(0, 2), row1);
    EXPECT_EQ(pixel(0, 3), row1);
    vga_invalidate_display(s);
    mode(0xe3, 0x00, 100);
    update();
    EXPECT_EQ(pixel(0, 1), row1);
    EXPECT_EQ(pixel(0, 101), row0);
    EXPECT_EQ(pixel(0, 102), row1);
}

// A scan line that runs past the end of the address mask wraps to the start
// of memory.  The same bytes laid out without the wrap, under a mask that
// reaches past them, must show the same picture in every direct depth.  No
// format is taken directly, so both frames are converted.
int wrap_test_depth = 32;

TEST_F(VgaDirectColourTest, ALineAcrossTheEndOfTheMaskShowsWhatTheUnwrappedBytesShow)
{
    struct Case {
        int depth;
        bool big_endian;
    };
    const Case cases[] = {{8, false},  {15, false}, {16, false}, {16, true},
                          {24, false}, {24, true},  {32, false}, {32, true}};
    // Size of the wrapped range, a power of two so that size less one serves as the mask. At 200
    // bytes before its end, 24-bit pixels split: 66 of them take 198 bytes, and the next has two
    // bytes before the end and one after.
    constexpr uint32_t MASKED = 256 * 1024;
    // Line 10 starts 200 bytes before the end: a 24-bit pixel is split.
    constexpr uint32_t START = MASKED - 10 * 1024 - 200;
    // A lambda that captures nothing is needed for a plain function pointer, so the depth passes
    // through a variable at namespace scope.
    s->get_bpp = [](VgaCommonState *) { return wrap_test_depth; };
    listener.ops.dpy_gfx_check_format = [](DisplayChangeListener *, pixman_format_code_t) {
        return false;
    };
    // At 8 bits what lies past the mask would show red.
    dac(0x5a, 63, 0, 0);
    // SetUp does not set these two, so they are kept here and put back after the last case.
    const uint32_t saved_size = s->vbe_size;
    const uint32_t saved_mask = s->vbe_size_mask;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << (c.big_endian ? " big-endian" : ""));
        wrap_test_depth = c.depth;
        s->big_endian_fb = c.big_endian;
        fill(uint32_t(c.depth));
        // Behind the masked range, the bytes the wrap reaches, unmasked.
        memcpy(s->vram_ptr + MASKED, s->vram_ptr, MASKED);
        // Two copies are needed: the frame starts at 251704 and takes 480 * 1024 bytes, so it ends
        // at 743224, past 2 * MASKED = 524288. The masked frame wraps twice.
        memcpy(s->vram_ptr + 2 * MASKED, s->vram_ptr, MASKED);
        std::vector<uint32_t> pictures[2];
        // The plain layout is drawn first, because the wrapped pass overwrites the copies it
        // reads.
        for (int wrapped = 0; wrapped < 2; wrapped++) {
            if (wrapped) {
                // What lies past the mask must not be shown.
                memset(s->vram_ptr + MASKED, 0x5a, 2 * MASKED);
            }
            s->vbe_size = wrapped ? MASKED : saved_size;
            s->vbe_size_mask = wrapped ? MASKED - 1 : saved_mask;
            vga_invalidate_display(s);
            mode(0xe3, 0x00, 0x3ff);
            // The start address counts units of four bytes: 251704 / 4 = 62926 = 0xf5ce, so the
            // high register gets 0xf5 and the low one 0xce.
            crtc(0x0c, int(START / 4 >> 8));
            crtc(0x0d, int(START / 4 & 0xff));
            update();
            int width = 0, height = 0;
            pictures[wrapped] = screendump_pixels(&width, &height);
            ASSERT_EQ(width, 256);
            ASSERT_EQ(height, 480);
            EXPECT_FALSE(is_buffer_shared(surface()));
        }
        size_t mismatches = 0;
        for (size_t i = 0; i < pictures[0].size(); i++) {
            mismatches += pictures[0][i] != pictures[1][i];
        }
        EXPECT_EQ(mismatches, 0u);
    }
    s->vbe_size = saved_size;
    s->vbe_size_mask = saved_mask;
    s->big_endian_fb = false;
}

// ---- Saved state ----

class VgaStateTest : public VgaTest {
protected:
    // Saves the device's state as it was at the first call, with one field
    // changed, and loads it back: a refused load leaves the device in the
    // state it was loading.
    template <typename F> int load_changed(F change)
    {
        if (!saved) {
            // A plain byte copy of the structure: pointers in it still lead to the device's own
            // memory, so g_free releases only the structure itself.
            saved = static_cast<VgaCommonState *>(g_memdup2(s, sizeof(*s)));
        }
        auto *copy = static_cast<VgaCommonState *>(g_memdup2(saved, sizeof(*s)));
        // The change is made to a fresh copy each time, so the changes of one case do not carry
        // over to the next.
        change(copy);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(vmstate_save_to_bytes(&vmstate_vga_common, copy, &bytes), 0);
        g_free(copy);
        return vmstate_load_from_bytes(&vmstate_vga_common, s, bytes);
    }
    void TearDown() override
    {
        // g_free accepts null, which is what a test without a load_changed call leaves here.
        g_free(saved);
        VgaTest::TearDown();
    }
    VgaCommonState *saved = nullptr;
};

TEST_F(VgaStateTest, ARoundTripKeepsTheRegisters)
{
    vbe_mode(320, 200, 16);
    dac(3, 1, 2, 3);
    crtc(0x0c, 0x12);
    EXPECT_EQ(load_changed([](VgaCommonState *) {}), 0);
    EXPECT_EQ(vbe_read(VBE_DISPI_INDEX_XRES), 320);
    // The palette holds three bytes an entry, so the red of entry 3 is at index 9.
    EXPECT_EQ(s->palette[9], 1);
    EXPECT_EQ(s->cr[0x0c], 0x12);
    // A load forgets the mode that was drawn last, so the next update draws the whole picture
    // again.
    EXPECT_EQ(s->graphic_mode, -1);
}

TEST_F(VgaStateTest, ImpossibleIndicesAndBanksAreRefused)
{
    struct Case {
        const char *what;
        void (*change)(VgaCommonState *);
    };
    // The sub-index counts the components 0 to 2. A bank offset has to be a multiple of 64 KiB
    // inside the 16 MiB of memory: 256 << 16 is the first value past the end, and 0x1234 is inside
    // but not a multiple.
    const Case cases[] = {
        {"dac sub-index 3", [](VgaCommonState *c) { c->dac_sub_index = 3; }},
        {"dac sub-index 255", [](VgaCommonState *c) { c->dac_sub_index = 255; }},
        {"bank offset past memory", [](VgaCommonState *c) { c->bank_offset = 256 << 16; }},
        {"bank offset not a bank", [](VgaCommonState *c) { c->bank_offset = 0x1234; }},
        {"negative bank offset", [](VgaCommonState *c) { c->bank_offset = -65536; }},
    };
    vbe_mode(640, 480, 8);
    seq(2, 0x0f);
    for (const Case &c : cases) {
        EXPECT_EQ(load_changed(c.change), -EINVAL) << c.what;
    }
    // The saved bank mask is not believed either.
    EXPECT_EQ(load_changed([](VgaCommonState *c) { c->vbe_bank_mask = 0xffff; }), 0);
    // The mask is worked out again from the memory size, so the load succeeds and the saved 0xffff
    // has no effect.
    EXPECT_EQ(s->vbe_bank_mask, 255u);
}

TEST_F(VgaStateTest, VbeValuesAreDerivedAgainFromTheMode)
{
    vbe_mode(64, 32, 32);
    vbe(VBE_DISPI_INDEX_Y_OFFSET, 2);
    const uint32_t start = s->vbe_start_addr;
    // The start address is in units of four bytes: two lines of 64 pixels at four bytes each are
    // 512 bytes, or 128 units.
    ASSERT_EQ(start, 64u * 2);
    EXPECT_EQ(load_changed([](VgaCommonState *c) {
                  c->vbe_start_addr = 0x7fffffff;
                  c->vbe_line_offset = 0xffffffff;
              }),
              0);
    // Both saved values were nonsense and the load still succeeded: they are computed again from
    // the mode registers, and the surface starts 128 * 4 = 512 bytes into video memory.
    EXPECT_EQ(s->vbe_start_addr, start);
    EXPECT_EQ(s->vbe_line_offset, 256u);
    update();
    EXPECT_EQ(surface_data(surface()), s->vram_ptr + start * 4);
}

} // namespace
