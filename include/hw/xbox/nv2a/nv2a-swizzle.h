// Swizzled layouts: a swizzled box interleaves the bits of x, y and z,
// lowest first, while each coordinate still has bits left (a Z-order
// curve).  Used by the surfaces and the texture upload.
#pragma once

#include "util/osdep.h"

struct SwizzleMasks {
    uint32_t x, y, z;
};

SwizzleMasks swizzle_masks(unsigned width, unsigned height, unsigned depth);
// The low bits of value, in order, in the set bits of mask from the lowest.
uint32_t swizzle_spread(uint32_t mask, uint32_t value);
uint32_t swizzle_offset(unsigned x, unsigned y, unsigned z, SwizzleMasks m,
                        unsigned bytes_per_pixel);

// Swizzled box at src to a linear box at dst with the given pitches.
void unswizzle_box_copy(const uint8_t *src, unsigned width, unsigned height, unsigned depth,
                        uint8_t *dst, size_t row_pitch, size_t slice_pitch,
                        unsigned bytes_per_pixel);
// Linear box at src with the given pitches to a swizzled box at dst.
void swizzle_box_copy(const uint8_t *src, unsigned width, unsigned height, unsigned depth,
                      uint8_t *dst, size_t row_pitch, size_t slice_pitch, unsigned bytes_per_pixel);
void unswizzle_rect_copy(const uint8_t *src, unsigned width, unsigned height, uint8_t *dst,
                         size_t pitch, unsigned bytes_per_pixel);
void swizzle_rect_copy(const uint8_t *src, unsigned width, unsigned height, uint8_t *dst,
                       size_t pitch, unsigned bytes_per_pixel);
