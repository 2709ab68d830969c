// The 2D classes: class 0x62 names a source and a destination surface,
// class 0x9F copies a rectangle between the surfaces of a class 0x62
// object found by its instance address.  The copy works on guest memory
// directly and leaves the 3D engine's surfaces alone; the pages it wrote
// are marked for the display and for the GPU's own readers.
//
// Every row is clipped to both DMA windows (and so to guest RAM), with
// 64-bit offsets: the guest's rectangle may reach past either.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "util/tsan-access.h"

namespace {

constexpr uint32_t OFFSET_MASK = 0x07FFFFFF;
constexpr uint32_t OPERATION_SRCCOPY = 3;

Surfaces2DState &surfaces_of(NV2AState *d, unsigned subchannel)
{
    return d->pgraph.subchannels[subchannel & 7].bound_object.surfaces_2d;
}

BlitState &blit_of(NV2AState *d, unsigned subchannel)
{
    return d->pgraph.subchannels[subchannel & 7].bound_object.blit;
}

void surfaces_method(NV2AState *d, unsigned subchannel, uint32_t method, uint32_t parameter)
{
    Surfaces2DState &s = surfaces_of(d, subchannel);
    switch (method) {
    case 0x184:
        s.source_dma = parameter;
        break;
    case 0x188:
        s.dest_dma = parameter;
        break;
    case 0x300:
        s.pixel_format = parameter;
        break;
    case 0x304:
        s.source_pitch = parameter & 0xFFFF;
        s.dest_pitch = parameter >> 16;
        break;
    case 0x308:
        s.source_offset = parameter & OFFSET_MASK;
        break;
    case 0x30C:
        s.dest_offset = parameter & OFFSET_MASK;
        break;
    }
}

// One row of the copy, guest memory to guest memory, which guest code
// touches meanwhile as on the hardware: the thread sanitizer's suppressions
// name this leaf, so it touches nothing of ours.
ZYVA_TSAN_LEAF void move_guest_ram_row(uint8_t *dst, const uint8_t *src, size_t n)
{
    memmove(dst, src, n);
}

unsigned blit_bytes_per_pixel(uint32_t format)
{
    switch (format) {
    case 1:
        return 1;
    case 4:
        return 2;
    case 0xA:
        return 4;
    default:
        return 0;
    }
}

void image_blit(NV2AState *d, const BlitState &b)
{
    BoundObject *obj = bound_object_find(&d->pgraph, b.surfaces_instance);
    if (!obj || obj->graphics_class != NV_CONTEXT_SURFACES_2D) {
        nv2a_limit(d, NV2A_LIMIT_BLIT);
        return;
    }
    const Surfaces2DState &s = obj->surfaces_2d;
    unsigned bpp = blit_bytes_per_pixel(s.pixel_format);
    if (!bpp) {
        nv2a_limit_detail(d, NV2A_LIMIT_BLIT, "blit surface format 0x%x", s.pixel_format);
        return;
    }
    DmaWindow src = dma_object_map(d, s.source_dma);
    DmaWindow dst = dma_object_map(d, s.dest_dma);
    if (s.source_offset >= src.limit || s.dest_offset >= dst.limit) {
        nv2a_limit(d, NV2A_LIMIT_BLIT);
        return;
    }
    uint64_t row_len = uint64_t(b.width) * bpp;
    bool clipped = false;
    uint64_t written_lo = UINT64_MAX, written_hi = 0;
    for (uint64_t r = 0; r < b.height; r++) {
        uint64_t from =
            s.source_offset + uint64_t(s.source_pitch) * (b.in_y + r) + uint64_t(b.in_x) * bpp;
        uint64_t to =
            s.dest_offset + uint64_t(s.dest_pitch) * (b.out_y + r) + uint64_t(b.out_x) * bpp;
        if (from >= src.host_len || to >= dst.host_len) {
            clipped = true;
            continue;
        }
        uint64_t n = std::min({row_len, src.host_len - from, dst.host_len - to});
        clipped |= n < row_len;
        move_guest_ram_row(dst.host + to, src.host + from, size_t(n));
        if (n) {
            written_lo = std::min(written_lo, to);
            written_hi = std::max(written_hi, to + n);
        }
    }
    if (written_lo < written_hi) {
        pgraph_mark_written(d, dst.base + written_lo, written_hi - written_lo);
    }
    if (clipped) {
        nv2a_limit(d, NV2A_LIMIT_BLIT);
    }
}

void blit_method(NV2AState *d, unsigned subchannel, uint32_t method, uint32_t parameter)
{
    BlitState &b = blit_of(d, subchannel);
    switch (method) {
    case 0x19C:
        b.surfaces_instance = parameter;
        break;
    case 0x2FC:
        b.operation = parameter;
        break;
    case 0x300:
        b.in_x = parameter & 0xFFFF;
        b.in_y = parameter >> 16;
        break;
    case 0x304:
        b.out_x = parameter & 0xFFFF;
        b.out_y = parameter >> 16;
        break;
    case 0x308:
        b.width = parameter & 0xFFFF;
        b.height = parameter >> 16;
        if (b.operation != OPERATION_SRCCOPY) {
            nv2a_limit(d, NV2A_LIMIT_BLIT);
            break;
        }
        image_blit(d, b);
        break;
    }
}

constexpr PgraphMethod surfaces_2d_table[] = {
    {0x184, 2, 4, surfaces_method},
    {0x300, 4, 4, surfaces_method},
};

constexpr PgraphMethod image_blit_table[] = {
    {0x19C, 1, 4, blit_method},
    {0x2FC, 4, 4, blit_method},
};

} // namespace

std::span<const PgraphMethod> surfaces_2d_methods()
{
    return surfaces_2d_table;
}

std::span<const PgraphMethod> image_blit_methods()
{
    return image_blit_table;
}
