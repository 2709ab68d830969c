// Swizzle arithmetic.  The copies walk a row at a time: the x part of the
// offset steps through the x mask by the carry trick ((v | ~mask) + 1) &
// mask, the y and z parts are spread once per row and slice.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-swizzle.h"

#include "util/tsan-access.h"

#include <cassert>
#include <cstring>

SwizzleMasks swizzle_masks(unsigned width, unsigned height, unsigned depth)
{
    SwizzleMasks m{};
    uint32_t bit = 1;
    bool done;
    uint64_t i = 1;
    do {
        done = true;
        if (i < width) {
            m.x |= bit;
            bit <<= 1;
            done = false;
        }
        if (i < height) {
            m.y |= bit;
            bit <<= 1;
            done = false;
        }
        if (i < depth) {
            m.z |= bit;
            bit <<= 1;
            done = false;
        }
        i <<= 1;
    } while (!done);
    assert((m.x ^ m.y ^ m.z) == bit - 1);
    return m;
}

uint32_t swizzle_spread(uint32_t mask, uint32_t value)
{
    uint32_t out = 0;
    for (uint32_t b = 1; mask && value; b <<= 1) {
        if (!(mask & b)) {
            continue;
        }
        if (value & 1) {
            out |= b;
        }
        value >>= 1;
        mask &= ~b;
    }
    return out;
}

uint32_t swizzle_offset(unsigned x, unsigned y, unsigned z, SwizzleMasks m,
                        unsigned bytes_per_pixel)
{
    return bytes_per_pixel *
           (swizzle_spread(m.x, x) | swizzle_spread(m.y, y) | swizzle_spread(m.z, z));
}

namespace {

enum class Direction { Unswizzle, Swizzle };

// bpp_const is the pixel size when it is known at compile time (the
// common 1, 2 and 4), 0 for any other.
template <Direction dir, unsigned bpp_const>
void box_copy(const uint8_t *src, unsigned width, unsigned height, unsigned depth, uint8_t *dst,
              size_t row_pitch, size_t slice_pitch, unsigned bpp_arg)
{
    const unsigned bpp = bpp_const ? bpp_const : bpp_arg;
    SwizzleMasks m = swizzle_masks(width, height, depth);
    for (unsigned z = 0; z < depth; z++) {
        uint32_t zs = swizzle_spread(m.z, z);
        for (unsigned y = 0; y < height; y++) {
            uint32_t yz = swizzle_spread(m.y, y) | zs;
            uint8_t *lin = (dir == Direction::Unswizzle ? dst : const_cast<uint8_t *>(src)) +
                           z * slice_pitch + y * row_pitch;
            uint32_t xs = 0;
            for (unsigned x = 0; x < width; x++) {
                size_t sw = size_t(xs | yz) * bpp;
                if constexpr (dir == Direction::Unswizzle) {
                    memcpy(lin + size_t(x) * bpp, src + sw, bpp);
                } else {
                    memcpy(dst + sw, lin + size_t(x) * bpp, bpp);
                }
                xs = ((xs | ~m.x) + 1) & m.x;
            }
        }
    }
}

template <Direction dir>
void box_copy_any(const uint8_t *src, unsigned width, unsigned height, unsigned depth, uint8_t *dst,
                  size_t row_pitch, size_t slice_pitch, unsigned bpp)
{
    switch (bpp) {
    case 1:
        return box_copy<dir, 1>(src, width, height, depth, dst, row_pitch, slice_pitch, bpp);
    case 2:
        return box_copy<dir, 2>(src, width, height, depth, dst, row_pitch, slice_pitch, bpp);
    case 4:
        return box_copy<dir, 4>(src, width, height, depth, dst, row_pitch, slice_pitch, bpp);
    default:
        return box_copy<dir, 0>(src, width, height, depth, dst, row_pitch, slice_pitch, bpp);
    }
}

// The bytes of a linear box: the last row of the last slice ends it.
size_t linear_box_len(unsigned width, unsigned height, unsigned depth, size_t row_pitch,
                      size_t slice_pitch, unsigned bpp)
{
    if (!width || !height || !depth) {
        return 0;
    }
    return (depth - 1) * slice_pitch + (height - 1) * row_pitch + size_t(width) * bpp;
}

// The swizzled side is the guest's memory when a surface is written back,
// which guest code reads concurrently as on the hardware: the thread
// sanitizer's suppressions name this leaf, which only copies.
ZYVA_TSAN_LEAF void swizzle_box_to_guest_ram(const uint8_t *src, unsigned width, unsigned height,
                                             unsigned depth, uint8_t *dst, size_t row_pitch,
                                             size_t slice_pitch, unsigned bpp)
{
    box_copy_any<Direction::Swizzle>(src, width, height, depth, dst, row_pitch, slice_pitch, bpp);
}

} // namespace

void unswizzle_box_copy(const uint8_t *src, unsigned width, unsigned height, unsigned depth,
                        uint8_t *dst, size_t row_pitch, size_t slice_pitch,
                        unsigned bytes_per_pixel)
{
    box_copy_any<Direction::Unswizzle>(src, width, height, depth, dst, row_pitch, slice_pitch,
                                       bytes_per_pixel);
}

void swizzle_box_copy(const uint8_t *src, unsigned width, unsigned height, unsigned depth,
                      uint8_t *dst, size_t row_pitch, size_t slice_pitch, unsigned bytes_per_pixel)
{
    // The linear box is ours: a race on it is still reported.
    zyva_tsan_read_range(
        src, linear_box_len(width, height, depth, row_pitch, slice_pitch, bytes_per_pixel));
    swizzle_box_to_guest_ram(src, width, height, depth, dst, row_pitch, slice_pitch,
                             bytes_per_pixel);
}

void unswizzle_rect_copy(const uint8_t *src, unsigned width, unsigned height, uint8_t *dst,
                         size_t pitch, unsigned bytes_per_pixel)
{
    unswizzle_box_copy(src, width, height, 1, dst, pitch, 0, bytes_per_pixel);
}

void swizzle_rect_copy(const uint8_t *src, unsigned width, unsigned height, uint8_t *dst,
                       size_t pitch, unsigned bytes_per_pixel)
{
    swizzle_box_copy(src, width, height, 1, dst, pitch, 0, bytes_per_pixel);
}
