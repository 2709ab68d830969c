// The whole console as a user runs it: a flash image (guests/
// xbox-nv2a-triangle.asm) builds instance memory and a push buffer that
// clears a colour surface and draws a triangle, waits for its semaphore,
// and points the scan-out at the surface.  The monitor's screendump, and
// under xvfb-run the SDL window captured with xwd, equal the same picture
// drawn with plain GL in this process.
#include "util/osdep.h"

#include "picture-compare.h"
#include "program-run.h"
#include "gl-probe.h"
#include "xvfb-run.h"

#include <epoxy/gl.h>

#include <sys/wait.h>

#include <cstdlib>
#include <ios>
#include <string>
#include <vector>

namespace {

using nv2a_picture::Picture;
using zyva_test::read_file;

constexpr unsigned W = 128, H = 64;

// A binary PPM as a picture; an empty one when it is not one.
Picture read_ppm(const std::string &path)
{
    std::string data = read_file(path);
    unsigned w = 0, h = 0, max = 0;
    // The header is three lines; the pixels may begin with white space.
    size_t used = 0;
    for (int lines = 0; lines < 3 && used != std::string::npos; lines++) {
        used = data.find('\n', used);
        used += used != std::string::npos;
    }
    if (used == std::string::npos ||
        sscanf(data.substr(0, used).c_str(), "P6 %u %u %u", &w, &h, &max) != 3 || max != 255 ||
        data.size() < used + size_t(w) * h * 3) {
        return {};
    }
    Picture p{w, h, std::vector<uint32_t>(size_t(w) * h)};
    const auto *b = reinterpret_cast<const uint8_t *>(data.data() + used);
    for (size_t i = 0; i < p.px.size(); i++) {
        p.px[i] = uint32_t(b[3 * i]) << 16 | uint32_t(b[3 * i + 1]) << 8 | b[3 * i + 2];
    }
    return p;
}

GLuint compile(GLenum type, const char *text)
{
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    return s;
}

// The guest's picture with plain GL: cleared to 0x202020, the triangle
// of its push buffer in 0x3060C0, the guest's top row first.
Picture reference()
{
    Picture p{W, H, std::vector<uint32_t>(W * H)};
    Error *err = nullptr;
    GloContext *ctx = glo_context_try_new(&err);
    if (!ctx) {
        error_free(err);
        return {};
    }
    glo_make_current(ctx);
    GLuint fbo, rb, vao, vbo;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, W, H);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
    glViewport(0, 0, W, H);
    glClearColor(0x20 / 255.0f, 0x20 / 255.0f, 0x20 / 255.0f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    GLuint prog = glCreateProgram();
    GLuint vs = compile(GL_VERTEX_SHADER, "#version 330\n"
                                          "layout(location = 0) in vec2 pos;\n"
                                          "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n");
    GLuint fs = compile(GL_FRAGMENT_SHADER,
                        "#version 330\n"
                        "out vec4 o;\n"
                        "void main() { o = vec4(48.0, 96.0, 192.0, 255.0) / 255.0; }\n");
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    glUseProgram(prog);
    const float tri[6] = {-0.875f, 0.75f, -0.875f, -0.75f, 0.875f, -0.75f};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(tri), tri, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    std::vector<uint8_t> rgba(W * H * 4);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (unsigned y = 0; y < H; y++) {
        for (unsigned x = 0; x < W; x++) {
            const uint8_t *b = &rgba[((H - 1 - y) * W + x) * 4];
            p.px[y * W + x] = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
        }
    }
    glDeleteBuffers(1, &vbo);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(prog);
    glDeleteShader(vs);
    glDeleteShader(fs);
    glDeleteRenderbuffers(1, &rb);
    glDeleteFramebuffers(1, &fbo);
    glo_context_free(ctx);
    return p;
}

class Nv2aScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZYVA_SKIP_WITHOUT_GL();
        setenv("ZYVA_AUDIO_DRV", "none", 1);
        std::string image = read_file(std::string(XBOX_GUEST_DIR) + "/xbox-nv2a-triangle.bin");
        ASSERT_EQ(image.size(), 65536u);
        zyva_test::write_file(path("triangle.bin"), image);
    }

    std::string path(const std::string &name) const { return tmp.path(name); }

    // A shell script that runs the console with the monitor on its
    // standard input: once the guest says "drawn" (a bounded wait) the
    // screendump is taken, then `after` runs and the program quits.
    std::string script(const std::string &display, const std::string &after) const
    {
        return "cd '" + tmp.dir() +
               "' && ( i=0; while [ $i -lt 1200 ] && ! grep -q drawn out.txt 2>/dev/null; do "
               "sleep 0.1; i=$((i+1)); done; echo 'screendump shot.ppm'; " +
               after + " echo quit ) | timeout -s KILL 180 " + ZYVA_BINARY +
               " -machine xbox -nodefaults " + display +
               " -name nv2a-e2e -debugcon file:out.txt -bios triangle.bin -monitor stdio "
               ">monitor.txt 2>stderr.txt";
    }

    void expect_reference(const Picture &got, const char *what)
    {
        Picture want = reference();
        ASSERT_EQ(want.px.size(), size_t(W * H));
        ASSERT_EQ(got.width, W) << what;
        ASSERT_EQ(got.height, H) << what;
        nv2a_picture::Comparison c = nv2a_picture::compare_pictures(got, want, 8);
        EXPECT_TRUE(c.ok()) << what << ": " << c.interior_mismatches << " interior and "
                            << c.edge_mismatches << " edge pixels differ, first at " << c.first_x
                            << "," << c.first_y << std::hex << " got 0x" << c.first_got
                            << " want 0x" << c.first_want;
        EXPECT_GT(c.interior_pixels, W * H / 2);
    }

    zyva_test::TempDir tmp{"nv2a-screen"};
};

TEST_F(Nv2aScreenTest, ScreendumpOfTheFlippedSurfaceEqualsThePlainGlPicture)
{
    int st = system(script("-display none", "").c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(path("stderr.txt"));
    ASSERT_EQ(read_file(path("out.txt")), "drawn\n");
    expect_reference(read_ppm(path("shot.ppm")), "screendump");
}

// With RAM from a -numa node's back-end the graphics processor still
// fetches the push buffer from RAM, releases the semaphore there and
// scans the surface out of it.
TEST_F(Nv2aScreenTest, ScreendumpWithRamFromAMemoryBackEndIsTheSamePicture)
{
    int st = system(script("-display none -object memory-backend-ram,id=m0,size=64M "
                           "-numa node,memdev=m0",
                           "")
                        .c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(path("stderr.txt"));
    ASSERT_EQ(read_file(path("out.txt")), "drawn\n");
    expect_reference(read_ppm(path("shot.ppm")), "screendump");
}

TEST_F(Nv2aScreenTest, SdlWindowUnderXvfbShowsTheSamePicture)
{
    if (system("command -v xvfb-run xwd xwininfo >/dev/null 2>&1") != 0) {
        GTEST_FAIL() << "xvfb-run, xwd or xwininfo is missing (Debian packages xvfb, x11-apps, "
                        "x11-utils; scripts/install-deps)";
    }
    // The window's caption carries the build's revision: found by its
    // class, then captured by name until it equals the screendump (the
    // server shows the frame once the window is mapped and exposed; a
    // bounded number of tries).
    const std::string capture =
        "name=$(xwininfo -root -tree | sed -n 's/^ *0x[0-9a-f]* \"\\(.*\\)\": (\"zyva\" "
        "\"zyva\").*/\\1/p' | head -n 1); n=0; while [ $n -lt 100 ]; do "
        "xwd -silent -name \"$name\" -out window.xwd && python3 '" ZYVA_XWD_COMPARE
        "' window.xwd shot.ppm >/dev/null 2>&1 && break; sleep 0.2; n=$((n+1)); done;";
    zyva_test::write_file(path("run.sh"), script("-display sdl", capture) + "\n");
    const std::string cmd =
        "cd '" + tmp.dir() + "' && SDL_VIDEODRIVER=x11 timeout -s KILL 240 " +
        xvfb_run_command() + " sh run.sh";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(path("stderr.txt"));
    ASSERT_EQ(read_file(path("out.txt")), "drawn\n");
    expect_reference(read_ppm(path("shot.ppm")), "screendump");
    const std::string compare =
        "python3 '" ZYVA_XWD_COMPARE "' '" + path("window.xwd") + "' '" + path("shot.ppm") + "'";
    EXPECT_EQ(system(compare.c_str()), 0) << compare;
}

} // namespace
