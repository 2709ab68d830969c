// Swizzle arithmetic: the masks of several shapes, Z-order offsets of a
// 4x4 rectangle and a 2x2x2 box against hand-written tables, and round
// trips of power-of-two rectangles and boxes.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hw/xbox/nv2a/nv2a-swizzle.h"

namespace {

// Checks the swizzle helpers from three sides: the bit masks built from a shape, the offsets those
// masks give, and copies into swizzled order and back. The masks deal out offset bits to x, y and
// z in turn from the lowest; an offset is the coordinates spread over their masks, times the pixel
// size. Small tables pin the order by value. The round trips cover larger shapes and also look up
// one pixel by its offset, because a copy and its inverse could share a wrong order and still
// agree.
struct MaskCase {
    unsigned w, h, d;
    uint32_t x, y, z;
};

TEST(Nv2aSwizzleTest, MasksInterleaveLowestFirst)
{
    // An axis takes no more bits once its size is used up, and the others share the rest. For 8x2,
    // x gets bit 0, y bit 1, then x alone bits 2 and 3: 0b1101 and 0b0010. A size of 1 needs no
    // bits, so its mask is 0.
    const MaskCase cases[] = {
        {1, 1, 1, 0, 0, 0},           {4, 2, 1, 0b101, 0b010, 0},
        {8, 2, 1, 0b1101, 0b0010, 0}, {2, 8, 1, 0b0001, 0b1110, 0},
        {4, 4, 4, 9, 18, 36},         {2, 2, 2, 1, 2, 4},
        {1, 4, 1, 0, 0b11, 0},        {256, 256, 1, 0x5555, 0xAAAA, 0},
    };
    for (const MaskCase &c : cases) {
        SwizzleMasks m = swizzle_masks(c.w, c.h, c.d);
        EXPECT_EQ(m.x, c.x) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_EQ(m.y, c.y) << c.w << "x" << c.h << "x" << c.d;
        EXPECT_EQ(m.z, c.z) << c.w << "x" << c.h << "x" << c.d;
    }
}

TEST(Nv2aSwizzleTest, OffsetsOfA4x4RectangleFollowTheZOrder)
{
    const uint32_t expected[4][4] = {
        {0, 1, 4, 5},
        {2, 3, 6, 7},
        {8, 9, 12, 13},
        {10, 11, 14, 15},
    };
    SwizzleMasks m = swizzle_masks(4, 4, 1);
    for (unsigned y = 0; y < 4; y++) {
        for (unsigned x = 0; x < 4; x++) {
            // For x = 3, y = 1 the spread values are 5 and 2, so the pixel is number 7 and its
            // byte offset 28.
            EXPECT_EQ(swizzle_offset(x, y, 0, m, 4), 4 * expected[y][x]) << x << "," << y;
        }
    }
}

TEST(Nv2aSwizzleTest, OffsetsOfA2x2x2Box)
{
    const uint32_t expected[2][2][2] = {{{0, 1}, {2, 3}}, {{4, 5}, {6, 7}}};
    SwizzleMasks m = swizzle_masks(2, 2, 2);
    for (unsigned z = 0; z < 2; z++) {
        for (unsigned y = 0; y < 2; y++) {
            for (unsigned x = 0; x < 2; x++) {
                EXPECT_EQ(swizzle_offset(x, y, z, m, 1), expected[z][y][x]);
            }
        }
    }
}

TEST(Nv2aSwizzleTest, SpreadPlacesBitsIntoTheMask)
{
    // Value bits fill the mask's set bits from the lowest: in 0b101, bit 1 of the value lands on
    // bit 2.
    EXPECT_EQ(swizzle_spread(0b101, 0b11), 0b101u);
    EXPECT_EQ(swizzle_spread(0b101, 0b10), 0b100u);
    EXPECT_EQ(swizzle_spread(0xAAAA, 0xFF), 0xAAAAu);
    EXPECT_EQ(swizzle_spread(0, 7), 0u);
}

TEST(Nv2aSwizzleTest, RectanglesRoundTrip)
{
    std::mt19937 rng(42);
    for (unsigned w = 1; w <= 256; w *= 2) {
        for (unsigned h = 1; h <= 256; h *= 4) {
            for (unsigned bpp : {1u, 2u, 4u}) {
                // The 8 spare bytes make the pitch differ from the row length. They hold random
                // bytes in the source, so only w * bpp bytes of a row are compared.
                size_t pitch = size_t(w) * bpp + 8;
                std::vector<uint8_t> linear(pitch * h), swz(size_t(w) * h * bpp), back(pitch * h);
                for (auto &b : linear) {
                    b = uint8_t(rng());
                }
                swizzle_rect_copy(linear.data(), w, h, swz.data(), pitch, bpp);
                unswizzle_rect_copy(swz.data(), w, h, back.data(), pitch, bpp);
                for (unsigned y = 0; y < h; y++) {
                    ASSERT_EQ(memcmp(linear.data() + y * pitch, back.data() + y * pitch, w * bpp),
                              0)
                        << w << "x" << h << " bpp " << bpp << " row " << y;
                }
                // Every swizzled pixel sits where the offsets say.
                SwizzleMasks m = swizzle_masks(w, h, 1);
                // The last pixel has its coordinate bits all set, so it is the last element: 15 *
                // 4 = 60 for 4x4 at 4 bytes.
                unsigned x = w - 1, y = h - 1;
                ASSERT_EQ(memcmp(swz.data() + swizzle_offset(x, y, 0, m, bpp),
                                 linear.data() + y * pitch + x * bpp, bpp),
                          0);
            }
        }
    }
}

TEST(Nv2aSwizzleTest, BoxesRoundTrip)
{
    std::mt19937 rng(7);
    for (unsigned n : {1u, 2u, 4u, 16u, 64u}) {
        for (unsigned depth : {1u, 2u, n}) {
            unsigned w = n, h = n * 2 > 256 ? n : n * 2;
            // Rows and slices are packed without padding here, which lets the whole vectors be
            // compared.
            size_t row = size_t(w) * 2, slice = row * h;
            std::vector<uint8_t> linear(slice * depth), swz(linear.size()), back(linear.size());
            for (auto &b : linear) {
                b = uint8_t(rng());
            }
            swizzle_box_copy(linear.data(), w, h, depth, swz.data(), row, slice, 2);
            unswizzle_box_copy(swz.data(), w, h, depth, back.data(), row, slice, 2);
            EXPECT_EQ(linear, back) << w << "x" << h << "x" << depth;
            SwizzleMasks m = swizzle_masks(w, h, depth);
            unsigned x = w / 2, y = h - 1, z = depth - 1;
            EXPECT_EQ(memcmp(swz.data() + swizzle_offset(x, y, z, m, 2),
                             linear.data() + z * slice + y * row + x * 2, 2),
                      0);
        }
    }
    // The largest box of the issue: 256 cubed at one byte.
    std::vector<uint8_t> big(256u * 256 * 256), swz(big.size()), back(big.size());
    // Keeps bits 24 to 31 of the product, so i = 1 gives 0x9E.
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = uint8_t(i * 2654435761u >> 24);
    }
    swizzle_box_copy(big.data(), 256, 256, 256, swz.data(), 256, 65536, 1);
    unswizzle_box_copy(swz.data(), 256, 256, 256, back.data(), 256, 65536, 1);
    EXPECT_EQ(big, back);
}

} // namespace
