// The offscreen OpenGL context: made without a window, moved between
// threads, and its flipped read-back against plain glReadPixels of the
// same framebuffer.  Skips where no context can be made.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <thread>
#include <vector>

#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "nv2a-fixture.h"

namespace {

// Checks a GL context that has no window: its version and extensions, its use from a second
// thread, and a read-back that turns the rows over. Each test gets its own context from SetUp and
// calls GL on it directly, so it relies on that context being current on the test's thread once
// created. Where GL is unavailable SetUp skips before creating anything.
class GloTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nv2a_test_have_gl()) {
            GTEST_SKIP() << "no OpenGL context can be made here";
        }
        ctx = glo_context_new();
        ASSERT_NE(ctx, nullptr);
    }
    // Runs after a skipped SetUp too, and ctx is still null then.
    void TearDown() override { glo_context_free(ctx); }

    GloContext *ctx = nullptr;
};

TEST_F(GloTest, ContextIsThreeThreeCoreWithWhatTheGpuNeeds)
{
    GLint major = 0, minor = 0, mask = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    // Folds the version into one number, so 3.3 gives 33 and 4.1 gives 41.
    EXPECT_GE(major * 10 + minor, 33);
    EXPECT_TRUE(mask & GL_CONTEXT_CORE_PROFILE_BIT);
    EXPECT_TRUE(glo_check_extension("GL_EXT_texture_compression_s3tc"));
    EXPECT_TRUE(glo_check_extension("GL_ARB_ES2_compatibility"));
    EXPECT_FALSE(glo_check_extension("GL_ZYVA_no_such_extension"));
}

TEST_F(GloTest, ContextMovesToAnotherThread)
{
    // A context can be current in only one thread at a time, so this thread lets go first, and the
    // worker does the same before it ends.
    glo_make_current(nullptr);
    const GLubyte *renderer = nullptr;
    std::thread t([&] {
        glo_make_current(ctx);
        renderer = glGetString(GL_RENDERER);
        glo_make_current(nullptr);
    });
    t.join();
    EXPECT_NE(renderer, nullptr);
    // A second context beside the first.
    GloContext *other = glo_context_new();
    EXPECT_NE(other, nullptr);
    glo_context_free(other);
    glo_make_current(ctx);
}

TEST_F(GloTest, ReadPixelsFlippedSwapsRowsAndKeepsThePadding)
{
    // One row has nothing to swap, three leave the middle row in place, and four swap every row.
    for (int height : {1, 3, 4}) {
        constexpr int W = 5;
        constexpr int BPP = 4;
        // 20 bytes of pixels and 12 of padding make a pitch of 32, or 8 whole pixels.
        constexpr int PITCH = W * BPP + 12;
        GLuint fbo = 0, tex = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        std::vector<uint8_t> pattern(size_t(W) * height * BPP);
        for (size_t i = 0; i < pattern.size(); i++) {
            // At most 80 bytes are filled, and steps of 7 modulo 256 do not repeat that soon, so a
            // misplaced row or pixel shows.
            pattern[i] = uint8_t(i * 7 + 1);
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pattern.data());
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));

        std::vector<uint8_t> plain(size_t(W) * height * BPP);
        // Rows of 20 bytes are already multiples of 4, so plain has no gaps. The check of the
        // restored alignment below expects this same value.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, W, height, GL_RGBA, GL_UNSIGNED_BYTE, plain.data());

        std::vector<uint8_t> flipped(size_t(PITCH) * height, 0xAA);
        glo_read_pixels_flipped(GL_RGBA, GL_UNSIGNED_BYTE, BPP, PITCH, W, height,
                                flipped.data());
        for (int k = 0; k < height; k++) {
            // With height 3, output row 0 must equal row 2 of the plain read.
            const uint8_t *src = plain.data() + size_t(height - 1 - k) * W * BPP;
            const uint8_t *row = flipped.data() + size_t(k) * PITCH;
            EXPECT_EQ(std::vector<uint8_t>(row, row + W * BPP),
                      std::vector<uint8_t>(src, src + W * BPP))
                << "height " << height << " row " << k;
            for (int i = W * BPP; i < PITCH; i++) {
                EXPECT_EQ(row[i], 0xAA) << "padding, height " << height << " row " << k;
            }
        }
        // The pack state is restored.
        GLint row_length = -1, alignment = -1;
        glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
        glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
        EXPECT_EQ(row_length, 0);
        EXPECT_EQ(alignment, 4);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        glDeleteTextures(1, &tex);
        glDeleteFramebuffers(1, &fbo);
    }
}

} // namespace
