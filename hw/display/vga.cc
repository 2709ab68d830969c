// The VGA core's registers, video memory access, VBE, retrace emulation,
// set-up, reset and saved state (see hw/display/vga.h).
//
// Register indices are masked where they enter and again where they index
// a table, because a loaded saved state brings them unchecked.
#include "util/osdep.h"

#include "hw/display/vga.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "exec/ram_addr.h"
#include "hw/reset.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "sysemu/default-devices.h"
#include "trace/trace-hw_display.h"
#include "util/error.h"
#include "util/timer.h"

namespace {

// Sequencer, graphics controller and attribute registers used here.
enum : int {
    VGA_SEQ_CLOCK_MODE = 0x01,
    VGA_SEQ_PLANE_WRITE = 0x02,
    VGA_SEQ_MEMORY_MODE = 0x04,
    VGA_GFX_SR_VALUE = 0x00,
    VGA_GFX_SR_ENABLE = 0x01,
    VGA_GFX_COMPARE_VALUE = 0x02,
    VGA_GFX_DATA_ROTATE = 0x03,
    VGA_GFX_PLANE_READ = 0x04,
    VGA_GFX_MODE = 0x05,
    VGA_GFX_MISC = 0x06,
    VGA_GFX_COMPARE_MASK = 0x07,
    VGA_GFX_BIT_MASK = 0x08,
    VGA_CRTC_H_TOTAL = 0x00,
    VGA_CRTC_H_DISP = 0x01,
    VGA_CRTC_H_SYNC_START = 0x04,
    VGA_CRTC_H_SYNC_END = 0x05,
    VGA_CRTC_V_TOTAL = 0x06,
    VGA_CRTC_OVERFLOW = 0x07,
    VGA_CRTC_MAX_SCAN = 0x09,
    VGA_CRTC_V_SYNC_START = 0x10,
    VGA_CRTC_V_SYNC_END = 0x11,
    VGA_CRTC_V_DISP_END = 0x12,
    VGA_CRTC_OFFSET = 0x13,
    VGA_CRTC_MODE = 0x17,
    VGA_CRTC_LINE_COMPARE = 0x18,
    // The number of attribute registers, 0 to 20, rather than an index; reading 0x3C1 with a
    // higher index gives 0.
    VGA_ATT_C = 21,
};

constexpr uint8_t VGA_SR02_ALL_PLANES = 0x0f;
constexpr uint8_t VGA_SR04_CHN_4M = 0x08;
constexpr uint8_t MSR_COLOR_EMULATION = 0x01;
constexpr uint8_t ST01_V_RETRACE = 0x08;
constexpr uint8_t ST01_DISP_ENABLE = 0x01;
constexpr uint8_t CR11_WRITE_PROTECT = 0x80;

// The bits each sequencer register can hold. Registers 5 and 6 have none and stay 0 whatever is
// written.
constexpr uint8_t sr_mask[8] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e, 0x00, 0x00, 0xff};
// Registers 9 to 15 hold no bits, so the 4-bit index may select them without effect.
constexpr uint8_t gr_mask[16] = {0x0f, 0x0f, 0x0f, 0x1f, 0x03, 0x7b, 0x0f, 0x0f,
                                 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// For each set bit n of the index, byte n is 0xff.
constexpr uint32_t mask16[16] = {
    0x00000000, 0x000000ff, 0x0000ff00, 0x0000ffff, 0x00ff0000, 0x00ff00ff, 0x00ffff00, 0x00ffffff,
    0xff000000, 0xff0000ff, 0xff00ff00, 0xff00ffff, 0xffff0000, 0xffff00ff, 0xffffff00, 0xffffffff,
};

// The plane is cut to two bits, so a whole register value can be passed in. Plane 2 of 0x44332211
// is 0x33.
uint32_t get_plane(uint32_t data, int plane)
{
    return (data >> ((plane & 3) * 8)) & 0xff;
}

// Plane words are little-endian, as on the hosts this builds for.
uint32_t vram_read_word(VgaCommonState *s, hwaddr addr)
{
    // The address counts groups of four bytes, one byte per plane, so callers compare addr * 4
    // with vram_size first. memcpy keeps the access free of alignment and aliasing rules.
    uint32_t v;
    memcpy(&v, s->vram_ptr + addr * 4, 4);
    return v;
}

void vram_write_word(VgaCommonState *s, hwaddr addr, uint32_t v)
{
    memcpy(s->vram_ptr + addr * 4, &v, 4);
}

// ---- Retrace ----

uint8_t vga_dumb_retrace(VgaCommonState *s)
{
    // No clock is involved. The port handler stores the result back in st01, so successive reads
    // give 0x00, 0x09, 0x00, and a guest waiting for either level of a bit needs two reads at
    // most.
    return s->st01 ^ (ST01_V_RETRACE | ST01_DISP_ENABLE);
}

// The port handlers call update_retrace_info without a null test, so this method needs an empty
// body.
void vga_dumb_update_retrace_info(VgaCommonState *s) {}

// Turns the timing registers into a frame measured in characters, plus the time one character
// takes, so that vga_precise_retrace can find the beam position from the clock by division.
void vga_precise_update_retrace_info(VgaCommonState *s)
{
    static constexpr int clk_hz[] = {25175000, 28322000, 25175000, 25175000};
    VgaPreciseRetrace *r = &s->retrace_info;
    const uint8_t *cr = s->cr;

    // The register holds the total less 5: 0x5f means 100 characters.
    int htotal_chars = cr[VGA_CRTC_H_TOTAL] + 5;
    const int hretr_start_char = cr[VGA_CRTC_H_SYNC_START];
    const int hretr_skew_chars = (cr[VGA_CRTC_H_SYNC_END] >> 5) & 3;
    const int hretr_end_char = cr[VGA_CRTC_H_SYNC_END] & 0x1f;
    // Bits 8 and 9 come from overflow bits 0 and 5, and the stored value is the total less 2. With
    // 0xbf here and 0x1f in the overflow register, 0x1bf + 2 makes 449 lines.
    const int vtotal_lines = (cr[VGA_CRTC_V_TOTAL] | (((cr[VGA_CRTC_OVERFLOW] & 1) |
                                                       ((cr[VGA_CRTC_OVERFLOW] >> 4) & 2))
                                                      << 8)) +
                             2;
    const int vretr_start_line = cr[VGA_CRTC_V_SYNC_START] |
                                 ((((cr[VGA_CRTC_OVERFLOW] >> 2) & 1) |
                                   ((cr[VGA_CRTC_OVERFLOW] >> 6) & 2))
                                  << 8);
    const int vretr_end_line = cr[VGA_CRTC_V_SYNC_END] & 0xf;
    const int clocking_mode = (vga_sr(s, VGA_SEQ_CLOCK_MODE) >> 3) & 1;
    const int clock_sel = (s->msr >> 2) & 3;
    const int dots = (s->msr & 1) ? 8 : 9;
    const int64_t chars_per_sec = clk_hz[clock_sel] / dots;

    // With the clocking bit set a line counts twice as many characters at an unchanged character
    // time, so it lasts twice as long.
    htotal_chars <<= clocking_mode;
    r->total_chars = int64_t(vtotal_lines) * htotal_chars;
    // Nanoseconds, rounded down: 25175000 / 8 is 3146875 characters a second, or 317 ns each. None
    // of the clocks above brings this to 0, which matters because vga_precise_retrace divides by
    // it.
    r->ticks_per_char = 1000000000 / chars_per_sec;
    r->vstart = vretr_start_line;
    r->vend = r->vstart + vretr_end_line + 1;
    r->hstart = hretr_start_char + hretr_skew_chars;
    r->hend = r->hstart + hretr_end_char + 1;
    r->htotal = htotal_chars;
}

uint8_t vga_precise_retrace(VgaCommonState *s)
{
    const VgaPreciseRetrace *r = &s->retrace_info;
    // After a reset retrace_info is zero until the guest programs the timing. Toggling the bits
    // keeps polling loops moving meanwhile, and returning here avoids dividing by zero.
    if (!r->total_chars) {
        return s->st01 ^ (ST01_V_RETRACE | ST01_DISP_ENABLE);
    }
    const int64_t cur_tick = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    const int64_t cur_char = (cur_tick / r->ticks_per_char) % r->total_chars;
    const int64_t cur_line = cur_char / r->htotal;
    // During vertical retrace both bits are on. On other lines just the display bit can be set, by
    // the horizontal check below.
    if (cur_line >= r->vstart && cur_line <= r->vend) {
        return s->st01 | ST01_V_RETRACE | ST01_DISP_ENABLE;
    }
    uint8_t val = s->st01 & ~(ST01_V_RETRACE | ST01_DISP_ENABLE);
    const int64_t cur_line_char = cur_char % r->htotal;
    if (cur_line_char >= r->hstart && cur_line_char <= r->hend) {
        val |= ST01_DISP_ENABLE;
    }
    return val;
}

// ---- VBE ----

void vbe_fixup_regs(VgaCommonState *s)
{
    // Bends the guest's values into a mode that fits in vbe_size. The order matters: depth and
    // virtual width give the line length, that gives the number of lines, and the start offset is
    // tested last against the final frame. While VBE is off the registers keep what was written,
    // and the enabling write runs this again.
    uint16_t *r = s->vbe_regs;
    if (!vbe_enabled(s)) {
        return;
    }
    uint32_t bits;
    switch (r[VBE_DISPI_INDEX_BPP]) {
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        bits = r[VBE_DISPI_INDEX_BPP];
        break;
    case 15:
        // A 15-bit pixel occupies 16 bits in memory; the register itself goes on saying 15.
        bits = 16;
        break;
    default:
        // An unknown depth is replaced in the register too, so the guest reads 8 back.
        bits = r[VBE_DISPI_INDEX_BPP] = 8;
        break;
    }

    // Widths are whole 8-pixel characters, as the CRTC counts them: 1366 becomes 1360. Raising 0
    // to 8 afterwards also keeps linelength, a divisor below, above 0.
    r[VBE_DISPI_INDEX_XRES] &= ~7u;
    if (r[VBE_DISPI_INDEX_XRES] == 0) {
        r[VBE_DISPI_INDEX_XRES] = 8;
    }
    if (r[VBE_DISPI_INDEX_XRES] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_XRES] = VBE_DISPI_MAX_XRES;
    }
    r[VBE_DISPI_INDEX_VIRT_WIDTH] &= ~7u;
    if (r[VBE_DISPI_INDEX_VIRT_WIDTH] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_VIRT_WIDTH] = VBE_DISPI_MAX_XRES;
    }
    // This comes after both widths are limited: a line in memory is at least as long as the
    // visible one, and a virtual width of 0 takes on the visible width.
    if (r[VBE_DISPI_INDEX_VIRT_WIDTH] < r[VBE_DISPI_INDEX_XRES]) {
        r[VBE_DISPI_INDEX_VIRT_WIDTH] = r[VBE_DISPI_INDEX_XRES];
    }

    const uint32_t linelength = r[VBE_DISPI_INDEX_VIRT_WIDTH] * bits / 8;
    // At 1024 pixels of 32 bits a line takes 4096 bytes, so 16 MiB hold 4096 lines.
    const uint32_t maxy = s->vbe_size / linelength;
    if (r[VBE_DISPI_INDEX_YRES] == 0) {
        r[VBE_DISPI_INDEX_YRES] = 1;
    }
    if (r[VBE_DISPI_INDEX_YRES] > VBE_DISPI_MAX_YRES) {
        r[VBE_DISPI_INDEX_YRES] = VBE_DISPI_MAX_YRES;
    }
    if (r[VBE_DISPI_INDEX_YRES] > maxy) {
        r[VBE_DISPI_INDEX_YRES] = uint16_t(maxy);
    }
    if (r[VBE_DISPI_INDEX_X_OFFSET] > VBE_DISPI_MAX_XRES) {
        r[VBE_DISPI_INDEX_X_OFFSET] = VBE_DISPI_MAX_XRES;
    }
    if (r[VBE_DISPI_INDEX_Y_OFFSET] > VBE_DISPI_MAX_YRES) {
        r[VBE_DISPI_INDEX_Y_OFFSET] = VBE_DISPI_MAX_YRES;
    }

    // The sums are 64 bits wide so that they cannot wrap before the comparison with vbe_size.
    uint64_t offset = uint64_t(r[VBE_DISPI_INDEX_X_OFFSET]) * bits / 8 +
                      uint64_t(r[VBE_DISPI_INDEX_Y_OFFSET]) * linelength;
    const uint64_t frame = uint64_t(r[VBE_DISPI_INDEX_YRES]) * linelength;
    // A frame running past the end first loses its vertical offset, and its horizontal one only if
    // that is not enough.
    if (offset + frame > s->vbe_size) {
        r[VBE_DISPI_INDEX_Y_OFFSET] = 0;
        offset = uint64_t(r[VBE_DISPI_INDEX_X_OFFSET]) * bits / 8;
        if (offset + frame > s->vbe_size) {
            r[VBE_DISPI_INDEX_X_OFFSET] = 0;
            offset = 0;
        }
    }

    // A narrow mode fits more lines in the memory than the 16-bit register
    // can say: it says as many as it can.
    r[VBE_DISPI_INDEX_VIRT_HEIGHT] = uint16_t(std::min<uint32_t>(maxy, 0xffff));
    s->vbe_line_offset = linelength;
    // Counted in groups of four bytes, like the planar addresses: byte offset 4096 becomes 1024.
    s->vbe_start_addr = uint32_t(offset / 4);
}

void vga_update_memory_access(VgaCommonState *s);

// The VGA registers that the renderer reads, from the VBE mode.
void vbe_update_vgaregs(VgaCommonState *s)
{
    // While VBE is on, these fields follow vbe_regs rather than the guest's VGA writes. That is
    // why vga_ioport_write calls this after storing a graphics or CRTC register, which may just
    // have changed one of them.
    if (!vbe_enabled(s)) {
        return;
    }
    const uint16_t *r = s->vbe_regs;
    // Graphics mode, memory map 1.
    s->gr[VGA_GFX_MISC] = (s->gr[VGA_GFX_MISC] & ~0x0c) | 0x05;
    // No CGA address substitution.
    s->cr[VGA_CRTC_MODE] |= 3;
    // The register counts 8 bytes a step in 8 bits, so lines of 2048 bytes or more do not fit;
    // vbe_line_offset keeps the full length.
    s->cr[VGA_CRTC_OFFSET] = uint8_t(s->vbe_line_offset >> 3);
    s->cr[VGA_CRTC_H_DISP] = uint8_t((r[VBE_DISPI_INDEX_XRES] >> 3) - 1);
    // The last line is a 10-bit number with bit 8 in overflow bit 1 and bit 9 in overflow bit 6.
    // For 768 lines h is 0x2ff: 0xff goes to V_DISP_END, and of the two overflow bits just bit 6
    // is set.
    const int h = r[VBE_DISPI_INDEX_YRES] - 1;
    s->cr[VGA_CRTC_V_DISP_END] = uint8_t(h);
    s->cr[VGA_CRTC_OVERFLOW] = uint8_t((s->cr[VGA_CRTC_OVERFLOW] & ~0x42) | ((h >> 7) & 0x02) |
                                       ((h >> 3) & 0x40));
    // Line compare at 1023.
    s->cr[VGA_CRTC_LINE_COMPARE] = 0xff;
    // The ninth bit of the compare value is here and the tenth in MAX_SCAN; the 0x60 mask at the
    // end of the function keeps that one.
    s->cr[VGA_CRTC_OVERFLOW] |= 0x10;
    s->cr[VGA_CRTC_MAX_SCAN] |= 0x40;

    int shift_control;
    if (r[VBE_DISPI_INDEX_BPP] == 4) {
        shift_control = 0;
        s->sr_vbe[VGA_SEQ_CLOCK_MODE] &= ~8;
    } else {
        // Deeper modes are linear, so chain 4 and every plane are switched on. They go into sr_vbe
        // and not sr, so the guest's own sequencer values apply again once VBE is off.
        shift_control = 2;
        s->sr_vbe[VGA_SEQ_MEMORY_MODE] |= VGA_SR04_CHN_4M;
        s->sr_vbe[VGA_SEQ_PLANE_WRITE] |= VGA_SR02_ALL_PLANES;
    }
    s->gr[VGA_GFX_MODE] = uint8_t((s->gr[VGA_GFX_MODE] & ~0x60) | (shift_control << 5));
    // No double scan.
    s->cr[VGA_CRTC_MAX_SCAN] &= 0x60;
}

// The chain-4 fast path: where the plane write mask enables every plane
// and chain 4 is on, an alias of video memory over the window lets the
// guest reach it as RAM.
void vga_update_memory_access(VgaCommonState *s)
{
    // vga_init sets this pointer. The secondary card does not call vga_init and has no legacy
    // window to put an alias in.
    if (!s->legacy_address_space) {
        return;
    }
    // The old alias goes first, whatever follows: its bank or range may be out of date, or the new
    // mode may not permit one.
    if (s->has_chain4_alias) {
        memory_region_del_subregion(s->legacy_address_space, &s->chain4_alias);
        // Unparenting releases the embedded region from its owner, so that the same storage can be
        // initialised again below.
        object_unparent(OBJECT(&s->chain4_alias));
        s->has_chain4_alias = false;
        // Guest writes through the alias did not pass vga_mem_writeb and so were not noted in
        // plane_updated; all four planes are taken as touched.
        s->plane_updated = 0xf;
    }
    // RAM cannot apply a plane mask or the latches, so unless both conditions hold the accesses
    // must stay with the handlers.
    if ((vga_sr(s, VGA_SEQ_PLANE_WRITE) & VGA_SR02_ALL_PLANES) != VGA_SR02_ALL_PLANES ||
        !(vga_sr(s, VGA_SEQ_MEMORY_MODE) & VGA_SR04_CHN_4M)) {
        return;
    }
    hwaddr base, offset = 0, size;
    // Bases, sizes and the use of the bank have to agree with vga_window_offset. Otherwise the
    // same guest address would reach different bytes with and without the alias.
    switch ((s->gr[VGA_GFX_MISC] >> 2) & 3) {
    case 0:
        base = 0xa0000;
        size = 0x20000;
        break;
    case 1:
        base = 0xa0000;
        size = 0x10000;
        offset = hwaddr(s->bank_offset);
        break;
    case 2:
        base = 0xb0000;
        size = 0x8000;
        break;
    default:
        base = 0xb8000;
        size = 0x8000;
        break;
    }
    // This holds because the bank is masked to the memory size, which is at least 1 MiB: with 16
    // MiB the last bank starts at 0xff0000 and ends exactly at the size.
    assert(offset + size <= s->vram_size);
    memory_region_init_alias(&s->chain4_alias, memory_region_owner(&s->vram), "vga.chain4",
                             &s->vram, offset, size);
    // Priority 2 covers the I/O region that vga_init maps at priority 1, and removing the alias
    // uncovers those handlers again.
    memory_region_add_subregion_overlap(s->legacy_address_space, base, &s->chain4_alias, 2);
    s->has_chain4_alias = true;
}

// Bit 0 of msr decides whether the CRTC and status ports answer at 0x3Bx or at 0x3Dx. Ports
// 0x3C0-0x3CF pass either way.
bool vga_ioport_invalid(VgaCommonState *s, uint32_t addr)
{
    if (s->msr & MSR_COLOR_EMULATION) {
        return addr >= 0x3b0 && addr <= 0x3bf;
    }
    return addr >= 0x3d0 && addr <= 0x3df;
}

// ---- The legacy window ----

// The offset within video memory that a window offset reaches, or false
// where the memory map leaves it unmapped.
bool vga_window_offset(VgaCommonState *s, hwaddr *addr)
{
    *addr &= 0x1ffff;
    // In the last two maps an offset below the base wraps round to a huge unsigned number, so a
    // single comparison rejects both sides. In map 3, 0x18010 becomes 0x10 while 0x17fff is
    // refused.
    switch ((s->gr[VGA_GFX_MISC] >> 2) & 3) {
    case 0:
        return true;
    case 1:
        if (*addr >= 0x10000) {
            return false;
        }
        *addr += hwaddr(s->bank_offset);
        return true;
    case 2:
        *addr -= 0x10000;
        return *addr < 0x8000;
    default:
        *addr -= 0x18000;
        return *addr < 0x8000;
    }
}

uint64_t vga_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    return vga_mem_readb(static_cast<VgaCommonState *>(opaque), addr);
}

void vga_mem_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    vga_mem_writeb(static_cast<VgaCommonState *>(opaque), addr, uint32_t(data));
}

// With the implementation fixed at one byte, the memory core splits wider guest accesses, which is
// why the two callbacks can ignore size.
const MemoryRegionOps vga_mem_ops = {
    .read = vga_mem_read,
    .write = vga_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Offsets count from 0x3B0, where vga_init adds the list. The gaps leave the ports in between
// unclaimed.
const MemoryRegionPortio vga_portio_list[] = {
    {0x04, 2, 1, vga_ioport_read, vga_ioport_write}, // 3b4
    {0x0a, 1, 1, vga_ioport_read, vga_ioport_write}, // 3ba
    {0x10, 16, 1, vga_ioport_read, vga_ioport_write}, // 3c0
    {0x24, 2, 1, vga_ioport_read, vga_ioport_write}, // 3d4
    {0x2a, 1, 1, vga_ioport_read, vga_ioport_write}, // 3da
    PORTIO_END_OF_LIST(),
};

// The data register answers at both addresses following the index port. Accesses are 16 bits wide,
// the size of a VBE register.
const MemoryRegionPortio vbe_portio_list[] = {
    {0, 1, 2, vbe_ioport_read_index, vbe_ioport_write_index},
    {1, 1, 2, vbe_ioport_read_data, vbe_ioport_write_data},
    {2, 1, 2, vbe_ioport_read_data, vbe_ioport_write_data},
    PORTIO_END_OF_LIST(),
};

void vga_reset(void *opaque)
{
    vga_common_reset(static_cast<VgaCommonState *>(opaque));
}

// ---- Saved state ----

bool vga_endian_state_needed(void *opaque)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    // The subsection is sent only when the byte order differs from the default, so the usual case
    // adds nothing to the stream.
    return s->default_endian_fb != s->big_endian_fb;
}

const VMStateField vmstate_vga_endian_fields[] = {
    VMSTATE_BOOL(big_endian_fb, VgaCommonState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_vga_endian = {
    .name = "vga.endian",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = vga_endian_state_needed,
    .fields = vmstate_vga_endian_fields,
};

const VMStateDescription *const vmstate_vga_subsections[] = {
    &vmstate_vga_endian,
    nullptr,
};

// The stream brings the DAC sub-index (an index into the 3-byte cache),
// the bank offset (which places the chain-4 alias) and the VBE mode's
// derived values unchecked: refuse what the registers cannot hold and
// derive the rest again.
int vga_common_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    // The mask in the stream was made for the sender's memory size, so it is computed again from
    // the local size before bank_offset is tested against it.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    if (s->dac_sub_index > 2) {
        return -EINVAL;
    }
    // A bank starts on a 64 KiB boundary inside the memory. With 16 MiB the mask is 0xff, so
    // 0x1000000, bank 256, is refused; it could otherwise trip the assertion in
    // vga_update_memory_access.
    if (s->bank_offset < 0 || (s->bank_offset & 0xffff) ||
        (uint32_t(s->bank_offset) >> 16) & ~s->vbe_bank_mask) {
        return -EINVAL;
    }
    vbe_fixup_regs(s);
    s->graphic_mode = -1;
    // The order counts here: the VGA registers need the line length from vbe_fixup_regs, and the
    // alias needs the registers. sr_vbe is not among the saved fields, so this call is what
    // rebuilds it.
    vbe_update_vgaregs(s);
    vga_update_memory_access(s);
    return 0;
}

// The order of the fields is the stream format. Of sr and gr just the 8 and 16 entries that the
// masked indices can select are saved, and a stream whose is_vbe_vmstate differs from the local
// value is rejected.
const VMStateField vmstate_vga_common_fields[] = {
    VMSTATE_UINT32(latch, VgaCommonState),
    VMSTATE_UINT8(sr_index, VgaCommonState),
    VMSTATE_PARTIAL_BUFFER(sr, VgaCommonState, 8),
    VMSTATE_UINT8(gr_index, VgaCommonState),
    VMSTATE_PARTIAL_BUFFER(gr, VgaCommonState, 16),
    VMSTATE_UINT8(ar_index, VgaCommonState),
    VMSTATE_BUFFER(ar, VgaCommonState),
    VMSTATE_INT32(ar_flip_flop, VgaCommonState),
    VMSTATE_UINT8(cr_index, VgaCommonState),
    VMSTATE_BUFFER(cr, VgaCommonState),
    VMSTATE_UINT8(msr, VgaCommonState),
    VMSTATE_UINT8(fcr, VgaCommonState),
    VMSTATE_UINT8(st00, VgaCommonState),
    VMSTATE_UINT8(st01, VgaCommonState),
    VMSTATE_UINT8(dac_state, VgaCommonState),
    VMSTATE_UINT8(dac_sub_index, VgaCommonState),
    VMSTATE_UINT8(dac_read_index, VgaCommonState),
    VMSTATE_UINT8(dac_write_index, VgaCommonState),
    VMSTATE_BUFFER(dac_cache, VgaCommonState),
    VMSTATE_BUFFER(palette, VgaCommonState),
    VMSTATE_INT32(bank_offset, VgaCommonState),
    VMSTATE_UINT8_EQUAL(is_vbe_vmstate, VgaCommonState, nullptr),
    VMSTATE_UINT16(vbe_index, VgaCommonState),
    VMSTATE_UINT16_ARRAY(vbe_regs, VgaCommonState, VBE_DISPI_INDEX_NB),
    VMSTATE_UINT32(vbe_start_addr, VgaCommonState),
    VMSTATE_UINT32(vbe_line_offset, VgaCommonState),
    VMSTATE_UINT32(vbe_bank_mask, VgaCommonState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_vga_common = {
    .name = "vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = vga_common_post_load,
    .fields = vmstate_vga_common_fields,
    .subsections = vmstate_vga_subsections,
};

bool vbe_enabled(VgaCommonState *s)
{
    return s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED;
}

uint8_t vga_sr(VgaCommonState *s, int idx)
{
    // With VBE on, guest writes through 0x3C5 are still stored in sr but do not affect memory
    // access until VBE is switched off.
    return vbe_enabled(s) ? s->sr_vbe[idx] : s->sr[idx];
}

// ---- Ports ----

uint32_t vga_ioport_read(void *opaque, uint32_t addr)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    uint32_t val;
    if (vga_ioport_invalid(s, addr)) {
        val = 0xff;
        trace_vga_std_read_io(addr, val);
        return val;
    }
    switch (addr) {
    case 0x3c0:
        // The port doubles as index and data, so the index can be read only while the flip-flop
        // expects an index.
        val = s->ar_flip_flop == 0 ? s->ar_index : 0;
        break;
    case 0x3c1: {
        const int index = s->ar_index & 0x1f;
        val = index < VGA_ATT_C ? s->ar[index] : 0;
        break;
    }
    case 0x3c2:
        val = s->st00;
        break;
    case 0x3c4:
        val = s->sr_index;
        break;
    case 0x3c5:
        val = s->sr[s->sr_index];
        break;
    case 0x3c7:
        val = s->dac_state;
        break;
    case 0x3c8:
        val = s->dac_write_index;
        break;
    case 0x3c9:
        // Three reads return one colour and then move to the next entry. The index is 8 bits wide,
        // so entry 0 follows entry 255.
        val = s->palette[s->dac_read_index * 3 + s->dac_sub_index];
        if (++s->dac_sub_index == 3) {
            s->dac_sub_index = 0;
            s->dac_read_index++;
        }
        break;
    case 0x3ca:
        val = s->fcr;
        break;
    case 0x3cc:
        val = s->msr;
        break;
    case 0x3ce:
        val = s->gr_index;
        break;
    case 0x3cf:
        val = s->gr[s->gr_index];
        break;
    case 0x3b4:
    case 0x3d4:
        val = s->cr_index;
        break;
    case 0x3b5:
    case 0x3d5:
        val = s->cr[s->cr_index];
        break;
    case 0x3ba:
    case 0x3da:
        // The result is stored because the simple retrace method flips the previous value.
        s->st01 = s->retrace(s);
        // After this read the next write to 0x3C0 is taken as an index, which gives a guest a
        // known starting point.
        s->ar_flip_flop = 0;
        val = s->st01;
        break;
    default:
        val = 0;
        break;
    }
    trace_vga_std_read_io(addr, val);
    return val;
}

void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    if (vga_ioport_invalid(s, addr)) {
        return;
    }
    trace_vga_std_write_io(addr, val);
    switch (addr) {
    case 0x3c0:
        // Writes alternate between index and data. An index from 0x15 up stores no data, but the
        // flip-flop still turns.
        if (s->ar_flip_flop == 0) {
            s->ar_index = uint8_t(val & 0x3f);
        } else {
            const int index = s->ar_index & 0x1f;
            if (index <= 0x0f || index == 0x12) {
                s->ar[index] = uint8_t(val & 0x3f);
            } else if (index == 0x10) {
                s->ar[index] = uint8_t(val & 0xef);
            } else if (index == 0x11) {
                s->ar[index] = uint8_t(val);
            } else if (index == 0x13 || index == 0x14) {
                s->ar[index] = uint8_t(val & 0x0f);
            }
        }
        s->ar_flip_flop ^= 1;
        break;
    case 0x3c2:
        // Bit 4 is not kept. Bits 2 and 3 pick the clock and bit 0 the character width, so the
        // retrace timing is worked out again.
        s->msr = uint8_t(val & 0xef);
        s->update_retrace_info(s);
        break;
    case 0x3c4:
        s->sr_index = uint8_t(val & 7);
        break;
    case 0x3c5:
        s->sr[s->sr_index] = uint8_t(val & sr_mask[s->sr_index & 7]);
        if (s->sr_index == VGA_SEQ_CLOCK_MODE) {
            s->update_retrace_info(s);
        }
        // The plane mask and the chain-4 bit decide whether the alias may exist, so it is
        // reconsidered after a sequencer write.
        vga_update_memory_access(s);
        break;
    case 0x3c7:
        s->dac_read_index = uint8_t(val);
        s->dac_sub_index = 0;
        s->dac_state = 3;
        break;
    case 0x3c8:
        s->dac_write_index = uint8_t(val);
        s->dac_sub_index = 0;
        s->dac_state = 0;
        break;
    case 0x3c9:
        // A colour is collected here and copied as a whole on its third byte, so the palette does
        // not hold half-written entries. Selecting an index through 0x3C7 or 0x3C8 drops a partial
        // colour.
        s->dac_cache[s->dac_sub_index] = uint8_t(val);
        if (++s->dac_sub_index == 3) {
            memcpy(&s->palette[s->dac_write_index * 3], s->dac_cache, 3);
            s->dac_sub_index = 0;
            s->dac_write_index++;
        }
        break;
    case 0x3ce:
        s->gr_index = uint8_t(val & 0x0f);
        break;
    case 0x3cf:
        s->gr[s->gr_index] = uint8_t(val & gr_mask[s->gr_index & 0x0f]);
        // With VBE on, this restores the memory map the mode needs if the write just changed it,
        // and it must do so before the alias is placed from that field.
        vbe_update_vgaregs(s);
        vga_update_memory_access(s);
        break;
    case 0x3b4:
    case 0x3d4:
        s->cr_index = uint8_t(val);
        break;
    case 0x3b5:
    case 0x3d5:
        // Registers 0-7 are write-protected, but for the line-compare bit.
        if ((s->cr[VGA_CRTC_V_SYNC_END] & CR11_WRITE_PROTECT) && s->cr_index <= VGA_CRTC_OVERFLOW) {
            if (s->cr_index == VGA_CRTC_OVERFLOW) {
                // Just bit 4 changes: with 0x1f stored and 0 written, the register becomes 0x0f.
                s->cr[VGA_CRTC_OVERFLOW] = uint8_t((s->cr[VGA_CRTC_OVERFLOW] & ~0x10) |
                                                   (val & 0x10));
                vbe_update_vgaregs(s);
            }
            return;
        }
        s->cr[s->cr_index] = uint8_t(val);
        // This comes before the timing update, which then reads the registers as VBE leaves them.
        vbe_update_vgaregs(s);
        switch (s->cr_index) {
        case VGA_CRTC_H_TOTAL:
        case VGA_CRTC_H_SYNC_START:
        case VGA_CRTC_H_SYNC_END:
        case VGA_CRTC_V_TOTAL:
        case VGA_CRTC_OVERFLOW:
        case VGA_CRTC_V_SYNC_END:
        case VGA_CRTC_MODE:
            s->update_retrace_info(s);
            break;
        }
        break;
    case 0x3ba:
    case 0x3da:
        s->fcr = uint8_t(val & 0x10);
        break;
    }
}

uint32_t vbe_ioport_read_index(void *opaque, uint32_t addr)
{
    return static_cast<VgaCommonState *>(opaque)->vbe_index;
}

uint32_t vbe_ioport_read_data(void *opaque, uint32_t addr)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    uint32_t val;
    if (s->vbe_index < VBE_DISPI_INDEX_NB) {
        val = s->vbe_regs[s->vbe_index];
        // With this flag set the three mode registers report their limits; the current values stay
        // stored and return when the flag is cleared.
        if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_GETCAPS) {
            switch (s->vbe_index) {
            case VBE_DISPI_INDEX_XRES:
                val = VBE_DISPI_MAX_XRES;
                break;
            case VBE_DISPI_INDEX_YRES:
                val = VBE_DISPI_MAX_YRES;
                break;
            case VBE_DISPI_INDEX_BPP:
                val = VBE_DISPI_MAX_BPP;
                break;
            }
        }
    } else if (s->vbe_index == VBE_DISPI_INDEX_VIDEO_MEMORY_64K) {
        // The size is in units of 64 KiB: 16 MiB reads as 256.
        val = s->vbe_size >> 16;
    } else {
        val = 0;
    }
    trace_vga_vbe_read(s->vbe_index, val);
    return val;
}

void vbe_ioport_write_index(void *opaque, uint32_t addr, uint32_t val)
{
    static_cast<VgaCommonState *>(opaque)->vbe_index = uint16_t(val);
}

void vbe_ioport_write_data(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<VgaCommonState *>(opaque);
    if (s->vbe_index > VBE_DISPI_INDEX_NB) {
        return;
    }
    trace_vga_vbe_write(s->vbe_index, val);
    uint16_t *r = s->vbe_regs;
    switch (s->vbe_index) {
    case VBE_DISPI_INDEX_ID:
        if (val >= VBE_DISPI_ID0 && val <= VBE_DISPI_ID4) {
            r[VBE_DISPI_INDEX_ID] = uint16_t(val);
        }
        break;
    case VBE_DISPI_INDEX_XRES:
    case VBE_DISPI_INDEX_YRES:
    case VBE_DISPI_INDEX_BPP:
    case VBE_DISPI_INDEX_VIRT_WIDTH:
    case VBE_DISPI_INDEX_X_OFFSET:
    case VBE_DISPI_INDEX_Y_OFFSET:
        r[s->vbe_index] = uint16_t(val);
        // The fixup looks at the mode as a whole, so one write may change other registers as well:
        // widening XRES past VIRT_WIDTH raises that too.
        vbe_fixup_regs(s);
        vbe_update_vgaregs(s);
        break;
    case VBE_DISPI_INDEX_BANK:
        // The mask wraps the number into the memory: 16 MiB has 256 banks, so 257 selects bank 1.
        val &= s->vbe_bank_mask;
        r[VBE_DISPI_INDEX_BANK] = uint16_t(val);
        s->bank_offset = int32_t(val << 16);
        vga_update_memory_access(s);
        break;
    case VBE_DISPI_INDEX_ENABLE:
        // Just the step from off to on sets up a mode. Repeating the enable or switching off only
        // returns the window to bank 0.
        if ((val & VBE_DISPI_ENABLED) && !(r[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED)) {
            r[VBE_DISPI_INDEX_VIRT_WIDTH] = 0;
            r[VBE_DISPI_INDEX_X_OFFSET] = 0;
            r[VBE_DISPI_INDEX_Y_OFFSET] = 0;
            // The bit has to be set early because both calls below return at once while VBE is
            // off. The whole value is stored further down.
            r[VBE_DISPI_INDEX_ENABLE] |= VBE_DISPI_ENABLED;
            vbe_fixup_regs(s);
            vbe_update_vgaregs(s);
            if (!(val & VBE_DISPI_NOCLEARMEM)) {
                // At 640 by 480 in 8 bits this clears 307200 bytes from the start of the memory,
                // where the zeroed offsets place the picture.
                const size_t visible = size_t(r[VBE_DISPI_INDEX_YRES]) * s->vbe_line_offset;
                memset(s->vram_ptr, 0, std::min<size_t>(visible, s->vram_size));
            }
        } else {
            s->bank_offset = 0;
        }
        s->dac_8bit = (val & VBE_DISPI_8BIT_DAC) != 0;
        r[VBE_DISPI_INDEX_ENABLE] = uint16_t(val);
        // This follows the store to the enable register, which vga_sr uses to choose between sr
        // and sr_vbe.
        vga_update_memory_access(s);
        break;
    default:
        break;
    }
}

// ---- Video memory through the window ----

uint32_t vga_mem_readb(VgaCommonState *s, hwaddr addr)
{
    if (!vga_window_offset(s, &addr)) {
        return 0xff;
    }
    if (vga_sr(s, VGA_SEQ_MEMORY_MODE) & VGA_SR04_CHN_4M) {
        // The window map yields at most 0x1ffff, or the masked bank plus 0xffff, both below the
        // memory size of at least 1 MiB.
        assert(addr < s->vram_size);
        return s->vram_ptr[addr];
    }
    if (s->gr[VGA_GFX_MODE] & 0x10) {
        // Odd/even: the text-mode mapping.
        const int plane = (s->gr[VGA_GFX_PLANE_READ] & 2) | (addr & 1);
        // Address bit 0 picks a plane within the pair that PLANE_READ selects: window offset 5
        // with the lower pair is plane 1, at byte 9.
        addr = ((addr & ~hwaddr(1)) << 1) | hwaddr(plane);
        return addr < s->vram_size ? s->vram_ptr[addr] : 0xff;
    }
    if (addr * 4 >= s->vram_size) {
        return 0xff;
    }
    // The latch keeps all four planes of this read for later planar writes, so a guest reads an
    // address first when it wants a write to merge with it. The two paths above leave the latch
    // alone.
    s->latch = vram_read_word(s, addr);
    if (!(s->gr[VGA_GFX_MODE] & 0x08)) {
        return get_plane(s->latch, s->gr[VGA_GFX_PLANE_READ]);
    }
    // Read mode 1: 1 where every selected plane equals the colour compare.
    uint32_t ret = (s->latch ^ mask16[s->gr[VGA_GFX_COMPARE_VALUE] & 0xf]) &
                   mask16[s->gr[VGA_GFX_COMPARE_MASK] & 0xf];
    // Folding the word gives 1 for a pixel that differs in some compared plane, and the inversion
    // turns that into 1 for a match. With a compare mask of 0 nothing can differ and the result is
    // 0xff.
    ret |= ret >> 16;
    ret |= ret >> 8;
    return (~ret) & 0xff;
}

void vga_mem_writeb(VgaCommonState *s, hwaddr addr, uint32_t val)
{
    if (!vga_window_offset(s, &addr)) {
        return;
    }
    const uint8_t plane_write = vga_sr(s, VGA_SEQ_PLANE_WRITE);
    if (vga_sr(s, VGA_SEQ_MEMORY_MODE) & VGA_SR04_CHN_4M) {
        // The low two address bits are the plane: with a plane mask of 0x5, offsets 0 and 2 are
        // stored while 1 and 3 are dropped.
        const uint32_t mask = 1u << (addr & 3);
        if (plane_write & mask) {
            assert(addr < s->vram_size);
            s->vram_ptr[addr] = uint8_t(val);
            s->plane_updated |= mask;
            // The byte was stored through the host pointer, which the memory core does not see, so
            // the change has to be reported for the dirty log.
            memory_region_set_dirty(&s->vram, addr, 1);
        }
        return;
    }
    if (s->gr[VGA_GFX_MODE] & 0x10) {
        const int plane = (s->gr[VGA_GFX_PLANE_READ] & 2) | (addr & 1);
        const uint32_t mask = 1u << plane;
        if (plane_write & mask) {
            addr = ((addr & ~hwaddr(1)) << 1) | hwaddr(plane);
            if (addr >= s->vram_size) {
                return;
            }
            s->vram_ptr[addr] = uint8_t(val);
            s->plane_updated |= mask;
            memory_region_set_dirty(&s->vram, addr, 1);
        }
        return;
    }

    // Planar, through the latches.
    const int rotate = s->gr[VGA_GFX_DATA_ROTATE] & 7;
    // The write mode first builds a word with one byte per plane. The logic function and the bit
    // mask then merge it with the latch, and the plane mask finally selects which bytes reach
    // memory.
    uint32_t bit_mask = 0;
    bool raw_latch = false;
    switch (s->gr[VGA_GFX_MODE] & 3) {
    case 0: {
        // The rotation stays within 8 bits: 0x81 turned by 1 is 0xc0. The byte is then copied to
        // each plane, and the set/reset value replaces it in the planes enabled for that.
        val = ((val >> rotate) | (val << (8 - rotate))) & 0xff;
        val |= val << 8;
        val |= val << 16;
        const uint32_t set_mask = mask16[s->gr[VGA_GFX_SR_ENABLE] & 0xf];
        val = (val & ~set_mask) | (mask16[s->gr[VGA_GFX_SR_VALUE] & 0xf] & set_mask);
        bit_mask = s->gr[VGA_GFX_BIT_MASK];
        break;
    }
    case 1:
        // This mode stores the latch unchanged, which copies four planes at once; the logic
        // function and bit mask are skipped.
        val = s->latch;
        raw_latch = true;
        break;
    case 2:
        // Each of the low four data bits fills one plane: 0x5 becomes 0x00ff00ff.
        val = mask16[val & 0x0f];
        bit_mask = s->gr[VGA_GFX_BIT_MASK];
        break;
    default:
        val = (val >> rotate) | (val << (8 - rotate));
        // The rotated data serves to narrow the bit mask, whose 8 bits also cut off what the
        // rotation leaves above bit 7. The colour comes from the set/reset register.
        bit_mask = s->gr[VGA_GFX_BIT_MASK] & val;
        val = mask16[s->gr[VGA_GFX_SR_VALUE] & 0xf];
        break;
    }
    if (!raw_latch) {
        switch ((s->gr[VGA_GFX_DATA_ROTATE] >> 3) & 3) {
        case 1:
            val &= s->latch;
            break;
        case 2:
            val |= s->latch;
            break;
        case 3:
            val ^= s->latch;
            break;
        }
        bit_mask &= 0xff;
        bit_mask |= bit_mask << 8;
        bit_mask |= bit_mask << 16;
        // Bits outside the mask come from the latch and not from memory, so they hold what the
        // last planar read saw.
        val = (val & bit_mask) | (s->latch & ~bit_mask);
    }
    const uint32_t mask = plane_write & 0xf;
    s->plane_updated |= mask;
    const uint32_t write_mask = mask16[mask];
    if (addr * 4 >= s->vram_size) {
        return;
    }
    // Planes outside the mask keep their own bytes in memory, hence the read before the write. A
    // plane mask of 0x2 changes just the second byte of the group.
    const uint32_t old = vram_read_word(s, addr);
    vram_write_word(s, addr, (old & ~write_mask) | (val & write_mask));
    memory_region_set_dirty(&s->vram, addr << 2, 4);
}

// ---- Set-up and reset ----

void vga_dirty_log_start(VgaCommonState *s)
{
    memory_region_set_log(&s->vram, true, DIRTY_MEMORY_VGA);
}

void vga_dirty_log_stop(VgaCommonState *s)
{
    memory_region_set_log(&s->vram, false, DIRTY_MEMORY_VGA);
}

// Clears registers and drawing state but leaves the video memory and the sizes alone.
// vga_common_init must have run, since the bank mask is derived from vram_size.
void vga_common_reset(VgaCommonState *s)
{
    s->sr_index = 0;
    memset(s->sr, 0, sizeof(s->sr));
    memset(s->sr_vbe, 0, sizeof(s->sr_vbe));
    s->gr_index = 0;
    memset(s->gr, 0, sizeof(s->gr));
    s->ar_index = 0;
    memset(s->ar, 0, sizeof(s->ar));
    s->ar_flip_flop = 0;
    s->cr_index = 0;
    memset(s->cr, 0, sizeof(s->cr));
    s->msr = 0;
    s->fcr = 0;
    s->st00 = 0;
    s->st01 = 0;
    s->dac_state = 0;
    s->dac_sub_index = 0;
    s->dac_read_index = 0;
    s->dac_write_index = 0;
    memset(s->dac_cache, 0, sizeof(s->dac_cache));
    s->dac_8bit = 0;
    memset(s->palette, 0, sizeof(s->palette));
    s->bank_offset = 0;
    s->vbe_index = 0;
    memset(s->vbe_regs, 0, sizeof(s->vbe_regs));
    s->vbe_regs[VBE_DISPI_INDEX_ID] = VBE_DISPI_ID5;
    s->vbe_start_addr = 0;
    s->vbe_line_offset = 0;
    // One less than the number of 64 KiB banks. It works as a bit mask because the size is a power
    // of two: 16 MiB gives 0xff.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    memset(s->font_offsets, 0, sizeof(s->font_offsets));
    s->graphic_mode = -1;
    s->shift_control = 0;
    s->double_scan = 0;
    s->line_offset = 0;
    s->line_compare = 0;
    s->start_addr = 0;
    s->plane_updated = 0;
    s->last_cw = 0;
    s->last_ch = 0;
    s->last_width = 0;
    s->last_height = 0;
    s->last_scr_width = 0;
    s->last_scr_height = 0;
    s->cursor_start = 0;
    s->cursor_end = 0;
    s->cursor_offset = 0;
    s->big_endian_fb = s->default_endian_fb;
    memset(s->invalidated_y_table, 0, sizeof(s->invalidated_y_table));
    memset(s->last_palette, 0, sizeof(s->last_palette));
    memset(s->last_ch_attr, 0, sizeof(s->last_ch_attr));
    if (vga_retrace_method == VGA_RETRACE_PRECISE) {
        // A zero total_chars sends vga_precise_retrace to its toggling fallback until the timing
        // is programmed again.
        memset(&s->retrace_info, 0, sizeof(s->retrace_info));
    }
    // This comes last because it reads the registers cleared above: chain 4 is now off, so an
    // alias still mapped is taken away.
    vga_update_memory_access(s);
}

void vga_common_init(VgaCommonState *s, Object *obj, bool global_vmstate)
{
    // Limiting comes before rounding. As 512 is itself a power of two, the result stays within it,
    // and the size in bytes fits 32 bits.
    uint32_t mb = std::clamp<uint32_t>(s->vram_size_mb, 1, 512);
    s->vram_size_mb = std::bit_ceil(mb);
    s->vram_size = s->vram_size_mb << 20;
    // A size set beforehand is kept; 0 stands for the whole video memory.
    if (!s->vbe_size) {
        s->vbe_size = s->vram_size;
    }
    s->vbe_size_mask = s->vbe_size - 1;
    s->is_vbe_vmstate = 1;

    // The nomigrate form leaves saved-state registration to the call below, which chooses between
    // a machine-wide name and one tied to the device.
    memory_region_init_ram_nomigrate(&s->vram, obj, "vga.vram", s->vram_size, &error_fatal);
    auto *dev = reinterpret_cast<Device *>(object_dynamic_cast(obj, TYPE_DEVICE));
    vmstate_register_ram(&s->vram, global_vmstate ? nullptr : dev);
    s->vram_ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vram));

    s->get_bpp = vga_get_bpp;
    s->get_offsets = vga_get_offsets;
    s->get_resolution = vga_get_resolution;
    s->hw_ops = &vga_ops;
    // Both pointers must be set before the guest touches a port, because reading 0x3DA and writing
    // 0x3C2 call them unchecked.
    switch (vga_retrace_method) {
    case VGA_RETRACE_DUMB:
        s->retrace = vga_dumb_retrace;
        s->update_retrace_info = vga_dumb_update_retrace_info;
        break;
    case VGA_RETRACE_PRECISE:
        s->retrace = vga_precise_retrace;
        s->update_retrace_info = vga_precise_update_retrace_info;
        break;
    }
    s->default_endian_fb = false;
    vga_dirty_log_start(s);
}

void vga_init(VgaCommonState *s, Object *obj, MemoryRegion *address_space,
              MemoryRegion *address_space_io, bool init_vga_ports)
{
    // The handler keeps the bare pointer, so s has to live as long as the registration.
    reset_handler_register(vga_reset, s);
    s->bank_offset = 0;
    s->legacy_address_space = address_space;

    auto *vga_io_memory = g_new(MemoryRegion, 1);
    // The region spans 0xA0000-0xBFFFF whatever the memory map says; vga_window_offset decides on
    // each access which part is live.
    memory_region_init_io(vga_io_memory, obj, &vga_mem_ops, s, "vga-lowmem", 0x20000);
    memory_region_set_flush_coalesced(vga_io_memory);
    memory_region_add_subregion_overlap(address_space, 0xa0000, vga_io_memory, 1);
    if (init_vga_ports) {
        portio_list_init(&s->vga_port_list, obj, vga_portio_list, s, "vga");
        portio_list_set_flush_coalesced(&s->vga_port_list);
        portio_list_add(&s->vga_port_list, address_space_io, 0x3b0);
    }
    portio_list_init(&s->vbe_port_list, obj, vbe_portio_list, s, "vbe");
    // The VBE ports are added even when init_vga_ports is false.
    portio_list_add(&s->vbe_port_list, address_space_io, VBE_DISPI_IOPORT_INDEX);
}

void vga_init_vbe(VgaCommonState *s, Object *obj, MemoryRegion *system_memory)
{
    // An alias is a second view of the same bytes and not a copy, so vga_common_init must already
    // have created vram.
    memory_region_init_alias(&s->vram_vbe, obj, "vram.vbe", &s->vram, 0,
                             memory_region_size(&s->vram));
    memory_region_add_subregion(system_memory, VBE_DISPI_LFB_PHYSICAL_ADDRESS, &s->vram_vbe);
}
