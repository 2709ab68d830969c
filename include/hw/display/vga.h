// The VGA core: the register-level model of a VGA adapter with the Bochs
// VBE extensions (index and data ports 0x1ce/0x1cf, a linear frame buffer),
// and the renderer that turns its registers and video memory into the
// picture of a console.
//
// It has no object type of its own: a display device embeds one
// VgaCommonState, sets its size fields, calls vga_common_init, makes a
// graphic console with hw_ops (or a copy) and the record as opaque, stores
// it in con, and maps the legacy window, the ports and the frame buffer
// with vga_init and vga_init_vbe where it has them.
//
// Every entry point runs with the big lock held: port and window accesses
// from vCPU threads, display updates and reset from the main thread.
#pragma once

#include "util/osdep.h"

#include "exec/ioport.h"
#include "exec/memory.h"
#include "ui/console.h"

struct VMStateDescription;

// VBE registers, by index.
enum : int {
    VBE_DISPI_INDEX_ID = 0x0,
    VBE_DISPI_INDEX_XRES = 0x1,
    VBE_DISPI_INDEX_YRES = 0x2,
    VBE_DISPI_INDEX_BPP = 0x3,
    VBE_DISPI_INDEX_ENABLE = 0x4,
    VBE_DISPI_INDEX_BANK = 0x5,
    VBE_DISPI_INDEX_VIRT_WIDTH = 0x6,
    VBE_DISPI_INDEX_VIRT_HEIGHT = 0x7,
    VBE_DISPI_INDEX_X_OFFSET = 0x8,
    VBE_DISPI_INDEX_Y_OFFSET = 0x9,
    // Read-only: video memory in 64 KiB units.
    VBE_DISPI_INDEX_VIDEO_MEMORY_64K = 0xa,
    VBE_DISPI_INDEX_NB = 0xa,
};

inline constexpr uint16_t VBE_DISPI_ID0 = 0xb0c0;
inline constexpr uint16_t VBE_DISPI_ID4 = 0xb0c4;
inline constexpr uint16_t VBE_DISPI_ID5 = 0xb0c5;
inline constexpr int VBE_DISPI_MAX_XRES = 16000;
inline constexpr int VBE_DISPI_MAX_YRES = 12000;
inline constexpr int VBE_DISPI_MAX_BPP = 32;

// ENABLE bits.
inline constexpr uint16_t VBE_DISPI_ENABLED = 0x01;
inline constexpr uint16_t VBE_DISPI_GETCAPS = 0x02;
inline constexpr uint16_t VBE_DISPI_8BIT_DAC = 0x20;
inline constexpr uint16_t VBE_DISPI_NOCLEARMEM = 0x80;

inline constexpr uint16_t VBE_DISPI_IOPORT_INDEX = 0x01ce;
inline constexpr uint16_t VBE_DISPI_IOPORT_DATA = 0x01cf;
inline constexpr uint64_t VBE_DISPI_LFB_PHYSICAL_ADDRESS = 0xe0000000;

// Scan lines that vga_invalidate_scanlines can mark.
inline constexpr int VGA_MAX_HEIGHT = 2048;
// Text cells the renderer caches: 160 x 100.
inline constexpr int CH_ATTR_SIZE = 160 * 100;

struct VgaCommonState;

// Hooks an embedding device may replace.
typedef int VgaGetBpp(VgaCommonState *s);
typedef void VgaGetOffsets(VgaCommonState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                           uint32_t *pline_compare);
typedef void VgaGetResolution(VgaCommonState *s, int *pwidth, int *pheight);
typedef uint8_t VgaRetrace(VgaCommonState *s);
typedef void VgaUpdateRetraceInfo(VgaCommonState *s);

struct VgaPreciseRetrace {
    int64_t ticks_per_char;
    int64_t total_chars;
    int htotal;
    int hstart;
    int hend;
    int vstart;
    int vend;
};

struct VgaCommonState {
    // The container that holds the legacy window; null when the embedding
    // device maps none (the chain-4 alias is then never made).
    MemoryRegion *legacy_address_space;
    uint8_t *vram_ptr;
    MemoryRegion vram;
    MemoryRegion vram_vbe;
    uint32_t vram_size;
    // Set by the embedding device before vga_common_init.
    uint32_t vram_size_mb;
    // 0 before set-up means vram_size.
    uint32_t vbe_size;
    uint32_t vbe_size_mask;
    uint32_t latch;
    bool has_chain4_alias;
    MemoryRegion chain4_alias;
    uint8_t sr_index;
    uint8_t sr[256];
    // The sequencer values the core reads while VBE is on.
    uint8_t sr_vbe[256];
    uint8_t gr_index;
    uint8_t gr[256];
    uint8_t ar_index;
    uint8_t ar[21];
    int32_t ar_flip_flop;
    uint8_t cr_index;
    uint8_t cr[256];
    uint8_t msr;
    uint8_t fcr;
    uint8_t st00;
    uint8_t st01;
    uint8_t dac_state;
    uint8_t dac_sub_index;
    uint8_t dac_read_index;
    uint8_t dac_write_index;
    uint8_t dac_cache[3];
    int32_t dac_8bit;
    uint8_t palette[768];
    int32_t bank_offset;
    VgaGetBpp *get_bpp;
    VgaGetOffsets *get_offsets;
    VgaGetResolution *get_resolution;
    PortioList vga_port_list;
    PortioList vbe_port_list;
    uint16_t vbe_index;
    uint16_t vbe_regs[VBE_DISPI_INDEX_NB];
    uint32_t vbe_start_addr;
    uint32_t vbe_line_offset;
    uint32_t vbe_bank_mask;
    ZyvaConsole *con;

    // The display update's state (hw/display/vga-draw.cc).
    uint32_t font_offsets[2];
    int32_t graphic_mode;
    uint8_t shift_control;
    uint8_t double_scan;
    uint32_t line_offset;
    uint32_t line_compare;
    uint32_t start_addr;
    uint32_t plane_updated;
    uint32_t last_line_offset;
    uint8_t last_cw, last_ch;
    int32_t last_width, last_height;
    uint32_t last_scr_width, last_scr_height;
    uint32_t last_depth;
    bool last_byteswap;
    uint8_t cursor_start, cursor_end;
    bool cursor_visible_phase;
    int64_t cursor_blink_time;
    uint32_t cursor_offset;
    bool full_update_text;
    bool full_update_gfx;
    uint32_t invalidated_y_table[VGA_MAX_HEIGHT / 32];
    uint32_t last_palette[256];
    uint32_t last_ch_attr[CH_ATTR_SIZE];

    const GraphicHwOps *hw_ops;
    bool big_endian_fb;
    bool default_endian_fb;
    VgaRetrace *retrace;
    VgaUpdateRetraceInfo *update_retrace_info;
    VgaPreciseRetrace retrace_info;
    uint8_t is_vbe_vmstate;
};

// The saved state "vga", embedded by the device's own description.
extern const VMStateDescription vmstate_vga_common;
// invalidate, gfx_update and text_update of the core.
extern const GraphicHwOps vga_ops;

// With global_vmstate the video memory's migration id is the bare region
// name, else it is prefixed by the owner device's path.
void vga_common_init(VgaCommonState *s, Object *obj, bool global_vmstate);
void vga_init(VgaCommonState *s, Object *obj, MemoryRegion *address_space,
              MemoryRegion *address_space_io, bool init_vga_ports);
void vga_init_vbe(VgaCommonState *s, Object *obj, MemoryRegion *system_memory);
void vga_common_reset(VgaCommonState *s);

uint32_t vga_ioport_read(void *opaque, uint32_t addr);
void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val);
uint32_t vbe_ioport_read_index(void *opaque, uint32_t addr);
uint32_t vbe_ioport_read_data(void *opaque, uint32_t addr);
void vbe_ioport_write_index(void *opaque, uint32_t addr, uint32_t val);
void vbe_ioport_write_data(void *opaque, uint32_t addr, uint32_t val);
uint32_t vga_mem_readb(VgaCommonState *s, hwaddr addr);
void vga_mem_writeb(VgaCommonState *s, hwaddr addr, uint32_t val);

void vga_dirty_log_start(VgaCommonState *s);
void vga_dirty_log_stop(VgaCommonState *s);
// Marks scan lines y1 to y2 - 1 (those below VGA_MAX_HEIGHT) for redraw.
void vga_invalidate_scanlines(VgaCommonState *s, int y1, int y2);

// The hooks' defaults.
int vga_get_bpp(VgaCommonState *s);
void vga_get_offsets(VgaCommonState *s, uint32_t *pline_offset, uint32_t *pstart_addr,
                     uint32_t *pline_compare);
void vga_get_resolution(VgaCommonState *s, int *pwidth, int *pheight);

// The display update (vga_ops).
void vga_update_display(void *opaque);
void vga_invalidate_display(void *opaque);
void vga_update_text(void *opaque, uint32_t *chardata);

// Sequencer register index as the core reads it: from sr_vbe while VBE is on.
uint8_t vga_sr(VgaCommonState *s, int idx);
bool vbe_enabled(VgaCommonState *s);
