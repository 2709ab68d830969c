// The colour and zeta surfaces kept in step with guest memory.  The
// renderer draws into GL textures attached to the engine's framebuffer;
// before a draw a surface whose guest bytes changed (or whose layout
// changed) is uploaded from guest memory, and before the guest can look at
// a surface the GPU drew into it is read back into guest memory and marked
// dirty for the display.
//
// Guest writes reach us through the GPU's dirty-memory client.  Several
// readers want them (the colour surface, the RAM mirror buffer, the
// texture stages), so a drain folds the client's bits into a per-page
// generation table and each reader remembers the generation it last saw.
// A reader drains only the pages it covers, so a draw costs nothing for
// the rest of guest RAM.  What the GPU itself writes (a surface written
// back, a blit) gets a generation of its own the same way, so a texture
// over a render target sees the picture.
//
// A surface the guest describes inconsistently (a window that does not
// hold it, a pitch too small or not a multiple of the pixel size, an
// unknown format or anti-aliasing factor, a size past what GL can hold) is
// not synchronised at all: the guest then sees its memory unchanged.
//
// Everything runs on the puller thread with the engine lock held and the
// GL context current.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "exec/ram_addr.h"
#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "hw/xbox/nv2a/nv2a-swizzle.h"
#include "util/tsan-access.h"

namespace {

// The rows of a linear surface written back, from our buffer into guest
// memory, which guest code may read meanwhile as on the hardware: the
// thread sanitizer's suppressions name this leaf, which only copies.  The
// bytes between rows are the guest's and stay as they are.
ZYVA_TSAN_LEAF void store_rows_to_guest_ram(uint8_t *guest, const uint8_t *rows, size_t pitch,
                                            size_t row_bytes, unsigned height)
{
    for (unsigned y = 0; y < height; y++) {
        memcpy(guest + y * pitch, rows + y * pitch, row_bytes);
    }
}

constexpr hwaddr PAGE_SIZE = 4096;
constexpr hwaddr PGRAPH_CONTROL_0 = 0x194C;
constexpr hwaddr PGRAPH_SETUPRASTER = 0x1990;
constexpr uint32_t CONTROL_0_COLOR_WRITE = 0x3C000000;
constexpr uint32_t CONTROL_0_ZWRITE = 1 << 24;
constexpr uint32_t CONTROL_0_STENCIL_WRITE = 1 << 25;
constexpr uint32_t SETUPRASTER_Z_FORMAT = 1u << 29;
constexpr uint32_t SURFACE_TYPE_SWIZZLE = 2;

struct SurfaceFormatInfo {
    unsigned bytes_per_pixel;
    GLenum internal_format;
    GLenum format;
    GLenum type;
    GLenum attachment;
};

constexpr SurfaceFormatInfo kelvin_surface_color_format_map[9] = {
    {},
    {2, GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, GL_COLOR_ATTACHMENT0},
    {},
    {2, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, GL_COLOR_ATTACHMENT0},
    {4, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, GL_COLOR_ATTACHMENT0},
    {},
    {},
    {},
    {4, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, GL_COLOR_ATTACHMENT0},
};

// The zeta surface's GL form; false for a zeta format the emulation
// does not know (or 24-bit float depth, which it does not support).
bool zeta_format_info(const SurfaceGeometry &shape, SurfaceFormatInfo *f)
{
    switch (shape.zeta_format) {
    case 1:
        *f = shape.depth_float ? SurfaceFormatInfo{2, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT,
                                                   GL_HALF_FLOAT, GL_DEPTH_ATTACHMENT}
                               : SurfaceFormatInfo{2, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT,
                                                   GL_UNSIGNED_SHORT, GL_DEPTH_ATTACHMENT};
        return true;
    case 2:
        if (shape.depth_float) {
            return false;
        }
        *f = {4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8,
              GL_DEPTH_STENCIL_ATTACHMENT};
        return true;
    default:
        return false;
    }
}

bool color_format_info(NV2AState *d, uint32_t format, SurfaceFormatInfo *f)
{
    if (format >= std::size(kelvin_surface_color_format_map) ||
        !kelvin_surface_color_format_map[format].bytes_per_pixel) {
        nv2a_limit_detail(d, NV2A_LIMIT_SURFACE, "colour surface format 0x%x", format);
        return false;
    }
    *f = kelvin_surface_color_format_map[format];
    return true;
}

void detach_zeta()
{
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
}

void drop_gl_surfaces(GraphicsEngine *pg)
{
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    if (pg->gl_color_buffer) {
        glDeleteTextures(1, &pg->gl_color_buffer);
        pg->gl_color_buffer = 0;
    }
    detach_zeta();
    if (pg->gl_zeta_buffer) {
        glDeleteTextures(1, &pg->gl_zeta_buffer);
        pg->gl_zeta_buffer = 0;
    }
}

SurfacePlacement surface_placement(const GraphicsEngine *pg)
{
    SurfacePlacement p{};
    p.dma_color = pg->dma_color;
    p.dma_zeta = pg->dma_zeta;
    p.color_offset = pg->surface_color.offset;
    p.zeta_offset = pg->surface_zeta.offset;
    p.color_pitch = pg->surface_color.pitch;
    p.zeta_pitch = pg->surface_zeta.pitch;
    p.surface_type = pg->surface_type;
    return p;
}

void place_surfaces(GraphicsEngine *pg, const SurfacePlacement &p)
{
    pg->dma_color = p.dma_color;
    pg->dma_zeta = p.dma_zeta;
    pg->surface_color.offset = p.color_offset;
    pg->surface_zeta.offset = p.zeta_offset;
    pg->surface_color.pitch = p.color_pitch;
    pg->surface_zeta.pitch = p.zeta_pitch;
    pg->surface_type = p.surface_type;
}

unsigned log2_limit()
{
    GLint max = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
    unsigned n = 0;
    while ((int64_t(1) << (n + 1)) <= max) {
        n++;
    }
    return n;
}

} // namespace

bool pgraph_surface_shape_changed(GraphicsEngine *pg)
{
    if (!pg->surface_shape.color_format && !pg->surface_shape.zeta_format) {
        return false;
    }
    SurfacePlacement place = surface_placement(pg);
    return memcmp(&pg->surface_shape, &pg->bound_surface_shape, sizeof(SurfaceGeometry)) != 0 ||
           memcmp(&place, &pg->bound_surface_place, sizeof(SurfacePlacement)) != 0;
}

bool pgraph_color_write_enabled(GraphicsEngine *pg)
{
    return pg->regs[PGRAPH_CONTROL_0] & CONTROL_0_COLOR_WRITE;
}

bool pgraph_zeta_write_enabled(GraphicsEngine *pg)
{
    return pg->regs[PGRAPH_CONTROL_0] & (CONTROL_0_ZWRITE | CONTROL_0_STENCIL_WRITE);
}

void pgraph_mark_surfaces_drawn(GraphicsEngine *pg, bool color, bool zeta)
{
    if (color && pgraph_color_write_enabled(pg)) {
        pg->surface_color.draw_dirty = true;
    }
    if (zeta && pgraph_zeta_write_enabled(pg)) {
        pg->surface_zeta.draw_dirty = true;
    }
}

void pgraph_surface_size(GraphicsEngine *pg, unsigned *width, unsigned *height)
{
    const SurfaceGeometry &s = pg->surface_shape;
    if (pg->surface_type == SURFACE_TYPE_SWIZZLE) {
        // Past 31 the shift has no meaning; the caller's size checks
        // reject such a surface.
        *width = s.width_log2 < 32 ? 1u << s.width_log2 : 0;
        *height = s.height_log2 < 32 ? 1u << s.height_log2 : 0;
        return;
    }
    *width = s.clip_width;
    *height = s.clip_height;
}

bool pgraph_scale_for_antialiasing(GraphicsEngine *pg, unsigned *width, unsigned *height)
{
    switch (pg->surface_shape.anti_aliasing) {
    case 0:
        return true;
    case 1:
        if (width) {
            *width *= 2;
        }
        return true;
    case 2:
        if (width) {
            *width *= 2;
        }
        if (height) {
            *height *= 2;
        }
        return true;
    default:
        return false;
    }
}

void pgraph_surfaces_init(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    pg->num_pages = (d->guest_ram_size + PAGE_SIZE - 1) / PAGE_SIZE;
    pg->page_generation = g_new0(uint64_t, pg->num_pages);
    pg->mirror_generation = g_new0(uint64_t, pg->num_pages);
    pg->write_generation = 0;
}

void pgraph_surfaces_destroy(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    g_free(pg->page_generation);
    g_free(pg->mirror_generation);
    pg->page_generation = pg->mirror_generation = nullptr;
}

void pgraph_drain_dirty(NV2AState *d, hwaddr addr, uint64_t len)
{
    GraphicsEngine *pg = &d->pgraph;
    uint64_t span = pg->num_pages * PAGE_SIZE;
    if (!len || addr >= span) {
        return;
    }
    uint64_t first = addr / PAGE_SIZE;
    uint64_t end = (addr + std::min(len, span - addr) + PAGE_SIZE - 1) / PAGE_SIZE;
    hwaddr start = first * PAGE_SIZE;
    uint64_t size = (end - first) * PAGE_SIZE;
    // Only the pages some reader is about to look at, and only when one of
    // them was written: a clean range costs a look at its bits, without a
    // snapshot or re-arming the vCPUs' write tracking.  Pages outside keep
    // their bits until a reader of theirs drains them, so no reader loses a
    // write to another.
    memory_region_sync_dirty_bitmap(d->guest_ram);
    if (!memory_region_get_dirty(d->guest_ram, start, size, DIRTY_MEMORY_NV2A)) {
        return;
    }
    DirtyBitmapSnapshot *snap =
        memory_region_snapshot_and_clear_dirty(d->guest_ram, start, size, DIRTY_MEMORY_NV2A);
    uint64_t gen = ++pg->write_generation;
    // 32 pages at a time, then page by page where something was written.
    constexpr uint64_t CHUNK = 32;
    for (uint64_t p = first; p < end; p += CHUNK) {
        uint64_t n = std::min(CHUNK, end - p);
        if (!memory_region_snapshot_get_dirty(d->guest_ram, snap, p * PAGE_SIZE, n * PAGE_SIZE)) {
            continue;
        }
        for (uint64_t q = p; q < p + n; q++) {
            if (memory_region_snapshot_get_dirty(d->guest_ram, snap, q * PAGE_SIZE, PAGE_SIZE)) {
                pg->page_generation[q] = gen;
            }
        }
    }
    g_free(snap);
}

bool pgraph_written_since(NV2AState *d, hwaddr addr, uint64_t len, uint64_t seen)
{
    GraphicsEngine *pg = &d->pgraph;
    if (!len || addr >= pg->num_pages * PAGE_SIZE) {
        return false;
    }
    pgraph_drain_dirty(d, addr, len);
    uint64_t first = addr / PAGE_SIZE;
    uint64_t last = std::min((addr + len - 1) / PAGE_SIZE, pg->num_pages - 1);
    for (uint64_t p = first; p <= last; p++) {
        if (pg->page_generation[p] > seen) {
            return true;
        }
    }
    return false;
}

void pgraph_mark_written(NV2AState *d, hwaddr addr, uint64_t len)
{
    GraphicsEngine *pg = &d->pgraph;
    uint64_t span = pg->num_pages * PAGE_SIZE;
    if (!len || addr >= span) {
        return;
    }
    len = std::min(len, span - addr);
    memory_region_set_client_dirty(d->guest_ram, addr, len, DIRTY_MEMORY_VGA);
    // A migration in progress sends the page again.
    if (global_dirty_log) {
        memory_region_set_client_dirty(d->guest_ram, addr, len, DIRTY_MEMORY_MIGRATION);
    }
    uint64_t gen = ++pg->write_generation;
    uint64_t last = (addr + len - 1) / PAGE_SIZE;
    for (uint64_t p = addr / PAGE_SIZE; p <= last; p++) {
        pg->page_generation[p] = gen;
    }
}

void pgraph_sync_memory_buffer(NV2AState *d, hwaddr addr, uint64_t len, bool force)
{
    GraphicsEngine *pg = &d->pgraph;
    glBindBuffer(GL_ARRAY_BUFFER, pg->gl_memory_buffer);
    uint64_t end = (addr + len + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    uint64_t start = addr & ~(PAGE_SIZE - 1);
    // A range ending in the last page of RAM is mirrored too.
    if (end > d->guest_ram_size || start >= end) {
        if (end > d->guest_ram_size) {
            nv2a_limit(d, NV2A_LIMIT_SURFACE);
        }
        return;
    }
    uint64_t first = start / PAGE_SIZE, last = end / PAGE_SIZE;
    bool dirty = force;
    if (!force) {
        pgraph_drain_dirty(d, start, end - start);
        for (uint64_t p = first; p < last && !dirty; p++) {
            dirty = pg->page_generation[p] > pg->mirror_generation[p];
        }
    }
    if (!dirty) {
        return;
    }
    glBufferSubData(GL_ARRAY_BUFFER, GLintptr(start), GLsizeiptr(end - start),
                    d->guest_ram_host + start);
    pg->bytes_uploaded += end - start;
    for (uint64_t p = first; p < last; p++) {
        pg->mirror_generation[p] = pg->write_generation;
    }
}

void pgraph_sync_surface(NV2AState *d, bool upload, bool color)
{
    GraphicsEngine *pg = &d->pgraph;
    unsigned width, height;
    pgraph_surface_size(pg, &width, &height);
    if (!pgraph_scale_for_antialiasing(pg, &width, &height)) {
        nv2a_limit(d, NV2A_LIMIT_SURFACE);
        return;
    }

    // Zeta format 0 is "no zeta surface": nothing to keep in step.
    if (!color && !pg->surface_shape.zeta_format) {
        return;
    }
    SurfaceFormatInfo f;
    if (color ? !color_format_info(d, pg->surface_shape.color_format, &f)
              : !zeta_format_info(pg->surface_shape, &f)) {
        if (!color) {
            nv2a_limit(d, NV2A_LIMIT_SURFACE);
        }
        return;
    }
    SurfaceTarget &surface = color ? pg->surface_color : pg->surface_zeta;
    unsigned &gl_buffer = color ? pg->gl_color_buffer : pg->gl_zeta_buffer;
    uint64_t dma = color ? pg->dma_color : pg->dma_zeta;
    bool swizzled = pg->surface_type == SURFACE_TYPE_SWIZZLE;

    DmaObject obj = dma_object_read(d, dma);
    DmaWindow win = dma_object_map(d, dma);
    uint64_t pitch = surface.pitch;
    uint64_t len = pitch * height;
    unsigned max_log2 = log2_limit();
    bool fits = obj.dma_class == NV_DMA_IN_MEMORY_CLASS && win.base + surface.offset != 0 &&
                surface.offset <= obj.limit && surface.offset + len <= uint64_t(obj.limit) + 1 &&
                win.covers(surface.offset, len);
    bool sane = width && height && pitch % f.bytes_per_pixel == 0 &&
                pitch >= uint64_t(width) * f.bytes_per_pixel &&
                (!swizzled || (pg->surface_shape.width_log2 <= max_log2 &&
                               pg->surface_shape.height_log2 <= max_log2)) &&
                width <= (1u << max_log2) && height <= (1u << max_log2);
    if (!fits || !sane) {
        nv2a_limit(d, NV2A_LIMIT_SURFACE);
        return;
    }
    hwaddr address = win.base + surface.offset;
    uint8_t *guest = win.host + surface.offset;

    // The surface in linear order: guest memory itself for an upload of a
    // linear surface, else a buffer of ours (every byte of it is written
    // before it is read).
    std::unique_ptr<uint8_t[]> linear_buf;
    uint8_t *linear = guest;
    if (swizzled) {
        linear_buf = std::make_unique_for_overwrite<uint8_t[]>(len);
        linear = linear_buf.get();
    }

    bool dirty = surface.buffer_dirty;
    if (color) {
        dirty |= pgraph_written_since(d, address, len, surface.seen_generation);
        surface.seen_generation = pg->write_generation;
    }

    if (upload && dirty) {
        if (surface.draw_dirty) {
            // The guest wrote into a surface the GPU drew into and has not
            // looked at since; the drawing is kept.
            nv2a_limit(d, NV2A_LIMIT_SURFACE);
            return;
        }
        if (swizzled) {
            unswizzle_rect_copy(guest, width, height, linear, pitch, f.bytes_per_pixel);
        }
        if (!color) {
            detach_zeta();
        }
        glFramebufferTexture2D(GL_FRAMEBUFFER, f.attachment, GL_TEXTURE_2D, 0, 0);
        if (gl_buffer) {
            glDeleteTextures(1, &gl_buffer);
        }
        glGenTextures(1, &gl_buffer);
        // On whichever unit is active.
        glBindTexture(GL_TEXTURE_2D, gl_buffer);
        pgraph_forget_gl_state(pg);
        size_t row = size_t(width) * f.bytes_per_pixel;
        std::vector<uint8_t> flipped(row * height);
        for (unsigned i = 0; i < height; i++) {
            memcpy(flipped.data() + size_t(height - 1 - i) * row, linear + size_t(i) * pitch, row);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        TsanLibraryRead gl_reads(flipped.data(), flipped.size());
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(f.internal_format), GLsizei(width), GLsizei(height), 0,
                     f.format, f.type, flipped.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        pg->bytes_uploaded += flipped.size();
        glFramebufferTexture2D(GL_FRAMEBUFFER, f.attachment, GL_TEXTURE_2D, gl_buffer, 0);
        // Only the zeta surface may be attached for now (no colour
        // buffer yet); the next attachment completes it.
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE && gl_buffer &&
            pg->gl_color_buffer) {
            nv2a_limit(d, NV2A_LIMIT_SURFACE);
        }
        if (color) {
            pgraph_sync_memory_buffer(d, address, len, true);
        }
        surface.buffer_dirty = false;
        pg->surface_uploads++;
    }

    if (!upload && surface.draw_dirty) {
        // The pixels are read into a buffer of ours and only then stored
        // into guest memory, which guest code may read meanwhile: the
        // store is a leaf of its own for the thread sanitizer, and the GL
        // library's write and the flip of the rows touch our buffer alone.
        if (!swizzled) {
            linear_buf = std::make_unique_for_overwrite<uint8_t[]>(len);
            linear = linear_buf.get();
        }
        glo_read_pixels_flipped(f.format, f.type, int(f.bytes_per_pixel), int(pitch), int(width),
                                int(height), linear);
        // The GL library, built without the thread sanitizer, filled it.
        zyva_tsan_write_range(linear, len);
        // An error left by earlier GL calls is not the read's; the read
        // itself cannot fail for a format of the tables above.
        if (glGetError() != GL_NO_ERROR) {
            nv2a_limit(d, NV2A_LIMIT_SURFACE);
        }
        if (swizzled) {
            swizzle_rect_copy(linear, width, height, guest, pitch, f.bytes_per_pixel);
        } else {
            store_rows_to_guest_ram(guest, linear, pitch, size_t(width) * f.bytes_per_pixel,
                                    height);
        }
        pgraph_mark_written(d, address, len);
        if (color) {
            pgraph_sync_memory_buffer(d, address, len, true);
            // Its own bytes are no guest write to take back in.
            surface.seen_generation = pg->write_generation;
        }
        surface.draw_dirty = false;
        surface.write_enabled_cache = false;
        pg->surface_writebacks++;
    }
}

void pgraph_sync_surfaces(NV2AState *d, bool upload, bool color, bool zeta)
{
    GraphicsEngine *pg = &d->pgraph;
    pg->surface_shape.depth_float = (pg->regs[PGRAPH_SETUPRASTER] & SETUPRASTER_Z_FORMAT) ? 1 : 0;
    bool color_write = color && pgraph_color_write_enabled(pg);
    bool zeta_write = zeta && pgraph_zeta_write_enabled(pg);

    if (upload && pgraph_surface_shape_changed(pg)) {
        if (pg->surface_color.draw_dirty || pg->surface_zeta.draw_dirty) {
            // The layout changed under a drawn surface without a method
            // that writes back (a direct register write): the drawing goes
            // back in the layout it was drawn in.
            SurfaceGeometry now = pg->surface_shape;
            SurfacePlacement now_place = surface_placement(pg);
            pg->surface_shape = pg->bound_surface_shape;
            place_surfaces(pg, pg->bound_surface_place);
            pgraph_sync_surface(d, false, true);
            pgraph_sync_surface(d, false, false);
            pg->surface_shape = now;
            place_surfaces(pg, now_place);
            pg->surface_color.draw_dirty = pg->surface_zeta.draw_dirty = false;
        }
        pg->surface_color.buffer_dirty = true;
        pg->surface_zeta.buffer_dirty = true;
        drop_gl_surfaces(pg);
        pg->bound_surface_shape = pg->surface_shape;
        pg->bound_surface_place = surface_placement(pg);
    }

    if ((color_write || (!upload && pg->surface_color.write_enabled_cache)) &&
        (upload || pg->surface_color.draw_dirty)) {
        pgraph_sync_surface(d, upload, true);
    }
    if ((zeta_write || (!upload && pg->surface_zeta.write_enabled_cache)) &&
        (upload || pg->surface_zeta.draw_dirty)) {
        pgraph_sync_surface(d, upload, false);
    }
}
