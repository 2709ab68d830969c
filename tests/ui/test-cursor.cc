// Pointer cursors: XPM parsing, the monochrome planes and the built-ins.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "ui/console.h"

namespace {

// Builds cursors from XPM text, from bit planes and from the built-in shapes, and checks the
// pixels they store. A pixel is one 32-bit word in row order, with its opacity in the top byte. A
// cursor starts with one reference, and the test that made it drops it with cursor_put.
TEST(Cursor, XpmRowsAndColoursAreStored)
{
    const char *xpm[] = {
        "16 8 3 1", "X c #102030", ". c #ffffff", "  c None",
        "X.              ", "                ", "                ", "                ",
        "                ", "                ", "                ", "               X",
    };
    ZyvaCursor *c = cursor_parse_xpm(xpm);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 16);
    EXPECT_EQ(c->height, 8);
    EXPECT_EQ(c->refcount, 1);
    // The pairs 10, 20, 30 in that order.
    EXPECT_EQ(c->data[0], 0xff302010u);
    EXPECT_EQ(c->data[1], 0xffffffffu);
    EXPECT_EQ(c->data[2], 0u);
    EXPECT_EQ(c->data[7 * 16 + 15], 0xff302010u);
    // The pair takes the count to 2 and back to 1, so the cursor is still alive when refcount is
    // read. The put after that drops the last reference.
    cursor_get(c);
    cursor_put(c);
    EXPECT_EQ(c->refcount, 1);
    cursor_put(c);
    cursor_put(nullptr);
}

TEST(Cursor, ParseErrorsGiveNoCursor)
{
    // In turn: a header with three numbers instead of four, two characters per pixel, and a colour
    // that is neither # with hex digits nor None.
    const char *bad_header[] = {"16 8 1"};
    const char *two_chars[] = {"1 1 1 2", "XX c None", "XX"};
    const char *bad_colour[] = {"1 1 1 1", "X c red", "X"};
    EXPECT_EQ(cursor_parse_xpm(bad_header), nullptr);
    EXPECT_EQ(cursor_parse_xpm(two_chars), nullptr);
    EXPECT_EQ(cursor_parse_xpm(bad_colour), nullptr);
}

TEST(Cursor, MonoPlanesRoundTrip)
{
    ZyvaCursor *c = cursor_alloc(33, 2);
    // 33 pixels need (33 + 7) / 8 = 5 bytes a row, so two rows fill the 10-byte planes. Only the
    // top bit of each row's last byte belongs to a pixel.
    EXPECT_EQ(cursor_get_mono_bpl(c), 5);
    uint8_t image[10] = {0xf0, 0x0f, 0x00, 0xff, 0x80, 0x01, 0x02, 0x03, 0x04, 0x00};
    uint8_t mask[10] = {0xff, 0xff, 0x0f, 0xf0, 0x80, 0xaa, 0x55, 0x00, 0xff, 0x80};
    for (int transparent : {0, 1}) {
        cursor_set_mono(c, 0x00ff00, 0x0000ff, image, transparent, mask);
        uint8_t got[10];
        cursor_get_mono_mask(c, transparent, got);
        EXPECT_EQ(memcmp(got, mask, sizeof(mask)), 0) << transparent;
    }
    // With the flag clear a set mask bit is opaque.
    cursor_set_mono(c, 0x00ff00, 0x0000ff, image, 0, mask);
    // Pixel 0 has its image bit set and takes the foreground; pixel 4 has it clear and takes the
    // background. Pixel 32 is the top bit of the fifth byte.
    EXPECT_EQ(c->data[0], 0xff00ff00u);
    EXPECT_EQ(c->data[4], 0xff0000ffu);
    EXPECT_EQ(c->data[32], 0xff00ff00u);
    uint8_t fg[10];
    cursor_get_mono_image(c, 0x00ff00, fg);
    EXPECT_EQ(fg[0], 0xf0);
    cursor_put(c);
}

TEST(Cursor, BuiltInsAreAnArrowAndNothing)
{
    ZyvaCursor *hidden = cursor_builtin_hidden();
    ZyvaCursor *arrow = cursor_builtin_left_ptr();
    ASSERT_NE(hidden, nullptr);
    ASSERT_NE(arrow, nullptr);
    int opaque = 0;
    for (int i = 0; i < 32 * 32; i++) {
        EXPECT_EQ(hidden->data[i], 0u);
        // Greater than 0xfeffffff means a top byte of 0xff, so this counts the opaque pixels.
        opaque += arrow->data[i] > 0xfeffffffu;
    }
    EXPECT_EQ(arrow->data[0], 0xff000000u);
    EXPECT_EQ(arrow->data[2 * 32 + 1], 0xffffffffu);
    EXPECT_EQ(arrow->data[18 * 32 + 7], 0xff000000u);
    EXPECT_EQ(arrow->data[19 * 32], 0u);
    EXPECT_GT(opaque, 50);
    EXPECT_EQ(arrow->hot_x, 0);
    cursor_put(hidden);
    cursor_put(arrow);
}

} // namespace
