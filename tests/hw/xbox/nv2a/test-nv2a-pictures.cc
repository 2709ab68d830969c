// Pictures: a scene pushed through the FIFO as a guest would push it
// (triangles and quads from an inline array, immediate vertices with a
// colour change, vertex arrays with packed normals, inline elements, line
// and point polygon modes, one textured stage), ended by a semaphore the
// test polls in guest RAM.  The colour surface written back to guest RAM
// is compared with the same geometry drawn with plain GL into a
// framebuffer object on the same display.
#include "util/osdep.h"

#include "nv2a-draw-fixture.h"
#include "picture-compare.h"
#include "picture-scene.h"

#include "hw/xbox/nv2a/nv2a-swizzle.h"

#include <bit>
#include <functional>
#include <initializer_list>
#include <ios>
#include <string>
#include <vector>

namespace {

using namespace nv2a_draw;
using nv2a_picture::Picture;

using nv2a_scene::Collect;
using nv2a_scene::CYAN;
using nv2a_scene::H_TEXTURE_DMA;
using nv2a_scene::LINE_MODE;
using nv2a_scene::PH;
using nv2a_scene::Piece;
using nv2a_scene::POINT_MODE;
using nv2a_scene::PPITCH;
using nv2a_scene::PW;
using nv2a_scene::scene;
using nv2a_scene::SceneVertex;
using nv2a_scene::TEX_OFFSET;
using nv2a_scene::texels;
using nv2a_scene::WHITE;

class Nv2aPictureTest : public Nv2aDrawTest {
public:
    void SetUp() override
    {
        Nv2aDrawTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        memset(ram() + COLOR_OFFSET, 0, PPITCH * PH);
        const float w = PW / 2.0f, h = PH / 2.0f;
        const float composite[16] = {w, 0, 0, w, 0, -h, 0, h, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1};
        set_composite(composite);
        memcpy(ram() + TEX_OFFSET, texels, sizeof(texels));
    }

    // The scene's methods, its vertex arrays stored in guest RAM.
    Methods scene_methods()
    {
        std::vector<uint8_t> arrays;
        Methods m = nv2a_scene::scene_methods(&arrays);
        memcpy(ram() + VERTEX_BASE, arrays.data(), arrays.size());
        return m;
    }

    // Methods through a push buffer, the puller and the bound classes:
    // queue() adds methods of one subchannel, run() ends them with a
    // semaphore release the guest would wait for and waits for it.
    // Later pushes go behind the earlier ones, as the next frame.
    void queue(const Methods &m, unsigned subchannel = 0)
    {
        constexpr uint32_t H_KELVIN = 0x00010801;
        if (!frames && pending.empty()) {
            wr(NV_PFIFO + 0x210, 0);
            hash_entry(H_KELVIN, KELVIN_INST, 1, 0);
            hash_entry(H_TEXTURE_DMA, COLOR_DMA, 1, 0);
            wr(NV_PGRAPH + 0x144, 1 << 16);
            wr(NV_PGRAPH + 0x148, 0);
            wr(NV_PGRAPH + 0x720, 1);
            channel_setup(0, PB_INST, PB_BASE, PB_LIMIT);
            wr(NV_PFIFO + 0x1250, 1);
            pending = {1u << 18, H_KELVIN};
        }
        // Runs of one method with several parameters go as one
        // non-increasing header, the rest one header per method.
        for (size_t i = 0; i < m.size();) {
            size_t j = i;
            while (j < m.size() && m[j].first == m[i].first && j - i < 2047) {
                j++;
            }
            pending.push_back((j - i > 1 ? 0x40000000 : 0) | uint32_t(j - i) << 18 |
                              subchannel << 13 | m[i].first);
            for (; i < j; i++) {
                pending.push_back(m[i].second);
            }
        }
    }
    void run()
    {
        const uint32_t release = 0xCAFE0043 + frames;
        queue({{0x1D6C, 0x20}, {0x1D70, release}});
        ASSERT_LT(pushed + pending.size() * 4, PB_LIMIT);
        push_words(PB_BASE + pushed, pending);
        pushed += uint32_t(pending.size() * 4);
        pending.clear();
        frames++;
        ram_write32(SEMAPHORE_BASE + 0x20, 0);
        put(0, pushed);
        ASSERT_TRUE(nv2a_wait_for([&] { return ram_read32(SEMAPHORE_BASE + 0x20) == release; }));
    }
    void push_scene(const std::function<void(Methods &)> &edit = {})
    {
        Methods m = scene_methods();
        if (edit) {
            edit(m);
        }
        queue(m);
        run();
    }
    static constexpr hwaddr PB_INST = 0x10;
    static constexpr uint32_t PB_BASE = 0x400000;
    static constexpr uint32_t PB_LIMIT = 0x10000;
    std::vector<uint32_t> pending;
    uint32_t frames = 0;
    uint32_t pushed = 0;

    Picture written_back() const
    {
        Picture p{PW, PH, std::vector<uint32_t>(PW * PH)};
        for (unsigned y = 0; y < PH; y++) {
            for (unsigned x = 0; x < PW; x++) {
                const uint8_t *b = ram() + COLOR_OFFSET + y * PPITCH + x * 4;
                p.px[y * PW + x] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
            }
        }
        return p;
    }

    // The same geometry with plain GL: clip-space positions, the vertex
    // colour or the texel, into an RGBA8 framebuffer object cleared to
    // black, read back with the guest's top row first.
    Picture reference()
    {
        Picture p{PW, PH, std::vector<uint32_t>(PW * PH)};
        on_gl([&] { draw_reference(p); });
        return p;
    }

    static GLuint compile(GLenum type, const char *text)
    {
        GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        GLint ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        EXPECT_TRUE(ok);
        return s;
    }

    static void draw_reference(Picture &out)
    {
        GLint old_fbo = 0, old_program = 0, old_vao = 0, old_viewport[4] = {};
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &old_fbo);
        glGetIntegerv(GL_CURRENT_PROGRAM, &old_program);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &old_vao);
        glGetIntegerv(GL_VIEWPORT, old_viewport);

        GLuint fbo = 0, rb = 0, tex = 0, vao = 0, vbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glGenRenderbuffers(1, &rb);
        glBindRenderbuffer(GL_RENDERBUFFER, rb);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, PW, PH);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        glViewport(0, 0, PW, PH);
        for (GLenum cap : {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE, GL_SCISSOR_TEST,
                           GL_POLYGON_OFFSET_FILL}) {
            glDisable(cap);
        }
        glEnable(GL_PROGRAM_POINT_SIZE);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);

        GLuint prog = glCreateProgram();
        GLuint vs = compile(GL_VERTEX_SHADER, "#version 330\n"
                                              "layout(location = 0) in vec2 pos;\n"
                                              "layout(location = 1) in vec4 col;\n"
                                              "layout(location = 2) in vec2 uv;\n"
                                              "out vec4 c;\n"
                                              "out vec2 t;\n"
                                              "void main() {\n"
                                              "  gl_Position = vec4(pos, 0.0, 1.0);\n"
                                              "  gl_PointSize = 1.0;\n"
                                              "  c = col;\n"
                                              "  t = uv;\n"
                                              "}\n");
        GLuint fs = compile(GL_FRAGMENT_SHADER, "#version 330\n"
                                                "in vec4 c;\n"
                                                "in vec2 t;\n"
                                                "uniform int textured;\n"
                                                "uniform sampler2D s;\n"
                                                "out vec4 o;\n"
                                                "void main() {\n"
                                                "  o = textured != 0 ? texture(s, t) : c;\n"
                                                "}\n");
        glAttachShader(prog, vs);
        glAttachShader(prog, fs);
        glLinkProgram(prog);
        GLint linked = 0;
        glGetProgramiv(prog, GL_LINK_STATUS, &linked);
        EXPECT_TRUE(linked);
        glUseProgram(prog);

        glActiveTexture(GL_TEXTURE0);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                     texels);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glUniform1i(glGetUniformLocation(prog, "s"), 0);

        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        for (GLuint a = 0; a < 3; a++) {
            glEnableVertexAttribArray(a);
        }
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8 * 4, nullptr);
        glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 8 * 4, reinterpret_cast<void *>(2 * 4));
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 8 * 4, reinterpret_cast<void *>(6 * 4));

        for (const Piece &p : scene()) {
            std::vector<SceneVertex> vs;
            if (p.collect == Collect::Elements) {
                for (uint32_t i : p.indices) {
                    vs.push_back(p.vertices[i]);
                }
            } else {
                vs = p.vertices;
            }
            std::vector<float> data;
            for (const SceneVertex &v : vs) {
                auto ch = [&](unsigned shift) { return float((v.color >> shift) & 0xFF) / 255; };
                data.insert(data.end(), {v.x(), v.y(), ch(16), ch(8), ch(0), ch(24), v.u, v.v});
            }
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * 4), data.data(), GL_STREAM_DRAW);
            glUniform1i(glGetUniformLocation(prog, "textured"), p.textured);
            GLsizei n = GLsizei(vs.size());
            if (p.begin == 8 && p.mode == LINE_MODE) {
                glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
                glDrawArrays(GL_LINE_LOOP, 0, n);
            } else {
                glPolygonMode(GL_FRONT_AND_BACK, p.mode == LINE_MODE    ? GL_LINE
                                                 : p.mode == POINT_MODE ? GL_POINT
                                                                        : GL_FILL);
                glDrawArrays(p.begin == 8 ? GL_TRIANGLE_FAN : GL_TRIANGLES, 0, n);
            }
        }
        glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

        std::vector<uint8_t> rgba(PW * PH * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glReadPixels(0, 0, PW, PH, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        for (unsigned y = 0; y < PH; y++) {
            for (unsigned x = 0; x < PW; x++) {
                const uint8_t *b = &rgba[((PH - 1 - y) * PW + x) * 4];
                out.px[y * PW + x] = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
            }
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        glDeleteBuffers(1, &vbo);
        glDeleteVertexArrays(1, &vao);
        glDeleteTextures(1, &tex);
        glDeleteProgram(prog);
        glDeleteShader(vs);
        glDeleteShader(fs);
        glDeleteRenderbuffers(1, &rb);
        glDeleteFramebuffers(1, &fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(old_fbo));
        glUseProgram(GLuint(old_program));
        glBindVertexArray(GLuint(old_vao));
        glViewport(old_viewport[0], old_viewport[1], old_viewport[2], old_viewport[3]);
    }
};

TEST_F(Nv2aPictureTest, SceneThroughTheFifoEqualsThePlainGlPicture)
{
    push_scene();
    Picture got = written_back();
    Picture want = reference();
    std::vector<uint8_t> marks;
    nv2a_picture::Comparison c = nv2a_picture::compare_pictures(got, want, 8, &marks);
    if (!c.ok()) {
        std::string path = testing::TempDir() + "nv2a-scene-difference.ppm";
        if (!nv2a_picture::write_difference_ppm(path, got, want, marks)) {
            path += " (could not be written)";
        }
        ADD_FAILURE() << c.interior_mismatches << " interior and " << c.edge_mismatches
                      << " edge pixels differ; first at " << c.first_x << "," << c.first_y
                      << std::hex << " got 0x" << c.first_got << " want 0x" << c.first_want
                      << "; pictures in " << path;
    }
    // The reference is not empty: most of the pixels compared as interior.
    EXPECT_GT(c.interior_pixels, PW * PH / 2);
    EXPECT_EQ(limits(), 0u);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_SHADER), 0u);
    expect_no_gl_error();
}

TEST_F(Nv2aPictureTest, ATextureRewrittenBetweenFramesIsDrawnAnew)
{
    // The textured quad's top-left quarter shows texel 0, red.
    auto quarter = [&] { return written_back().px[42 * PW + 102]; };
    push_scene();
    EXPECT_EQ(quarter(), 0xFF0000u);
    auto hashed_bytes = [&] {
        uint64_t n = 0;
        engine_locked([&] { n = d->pgraph.bytes_hashed; });
        return n;
    };
    auto stage_0 = [&] {
        TextureObject *t = nullptr;
        engine_locked([&] { t = d->pgraph.stage_texture[0]; });
        return t;
    };
    uint64_t hashed = hashed_bytes();
    // The guest rewrites texel 0 (a logged store, as a CPU's) between the
    // frames; the registers of the stage stay the same.
    const uint32_t gray = 0xFF808080;
    address_space_rw(mem_as, TEX_OFFSET, MEMTXATTRS_UNSPECIFIED,
                     reinterpret_cast<uint8_t *>(const_cast<uint32_t *>(&gray)), 4, true);
    push_scene();
    EXPECT_EQ(quarter(), 0x808080u);
    EXPECT_GT(hashed_bytes(), hashed);
    // A third frame with nothing written finds the same texture (the
    // scene sets the stage's registers anew, so it is hashed again).
    TextureObject *second = stage_0();
    push_scene();
    EXPECT_EQ(quarter(), 0x808080u);
    EXPECT_EQ(stage_0(), second);
    EXPECT_EQ(limits(), 0u);
}

// Surfaces and textures over each other's memory, all 128x64 A8R8G8B8:
// the colour surface at COLOR_OFFSET, a second surface (or a texture) at
// SECOND, blit sources at SOURCE.
constexpr uint32_t SECOND = 0x140000, SOURCE = 0x180000, REGION_END = 0x1C0000;
constexpr uint32_t LINEAR = 8 | (1u << 8) | (7u << 16) | (6u << 24);
constexpr uint32_t SWIZZLED = 8 | (2u << 8) | (7u << 16) | (6u << 24);
// A DMA object that puts COLOR_OFFSET at SECOND.
constexpr hwaddr OTHER_DMA = 0x3050;
constexpr uint32_t H_OTHER_DMA = 0x00020003;
constexpr uint32_t SURFACE_WORDS = PW * PH;

// Where a surface's pixels lie in guest RAM.
struct Layout {
    hwaddr base;
    uint32_t pitch;
    bool swizzled;
    hwaddr at(unsigned x, unsigned y) const
    {
        return base + (swizzled ? swizzle_offset(x, y, 0, swizzle_masks(PW, PH, 1), 4)
                                : hwaddr(y) * pitch + x * 4);
    }
};
constexpr Layout FIRST_LINEAR{COLOR_OFFSET, PPITCH, false};
constexpr Layout SECOND_SWIZZLED{SECOND, PPITCH, true};

class Nv2aSurfacePictureTest : public Nv2aPictureTest {
public:
    void SetUp() override
    {
        Nv2aPictureTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        memset(ram() + COLOR_OFFSET, FILL, REGION_END - COLOR_OFFSET);
    }

    // The linear surface at COLOR_OFFSET, no zeta, nothing textured yet;
    // textures in the window over all of RAM.
    static Methods first_surface()
    {
        return {{0x184, H_TEXTURE_DMA},
                {0x188, H_TEXTURE_DMA},
                {0x194, H_TEXTURE_DMA},
                {0x208, LINEAR},
                {0x200, PW << 16},
                {0x204, PH << 16},
                {0x20C, PPITCH},
                {0x210, COLOR_OFFSET},
                {0x38C, nv2a_scene::FILL_MODE},
                {0x390, nv2a_scene::FILL_MODE},
                {0x1B0C, 0},
                {0x1E70, 0},
                {0x288, FINAL_ABCD_DIFFUSE},
                {0x28C, FINAL_EFG_DIFFUSE_ALPHA}};
    }
    // Stage 0 over the swizzled 128x64 texture at SECOND, nearest
    // filtered; the final combiner still shows the diffuse colour.
    static Methods texture_at_second()
    {
        return {{0x1B00, SECOND},
                {0x1B04, 1 | (2 << 4) | (6 << 8) | (1 << 16) | (7 << 20) | (6 << 24)},
                {0x1B08, 0x00030303},
                {0x1B0C, (1u << 30) | (0xFFF << 6)},
                {0x1B14, 0x01010000},
                {0x1E70, 1}};
    }
    static Methods show_texture() { return {{0x288, 0x08}, {0x28C, 0x18 << 8}}; }
    static Methods show_diffuse()
    {
        return {{0x288, FINAL_ABCD_DIFFUSE}, {0x28C, FINAL_EFG_DIFFUSE_ALPHA}};
    }

    static Methods inline_draw(uint32_t begin, const std::vector<SceneVertex> &vs)
    {
        Methods m = nv2a_scene::inline_layout();
        m.push_back({0x17FC, begin});
        for (const SceneVertex &v : vs) {
            for (uint32_t w : {f(v.x()), f(v.y()), f(0), f(1), v.color, f(v.u), f(v.v)}) {
                m.push_back({0x1818, w});
            }
        }
        m.push_back({0x17FC, 0});
        return m;
    }
    // The whole surface, texel (x, y) on pixel (x, y).
    static Methods full_quad(uint32_t color)
    {
        return inline_draw(8, {{0, 0, color, 0, 0},
                               {0, PH, color, 0, 1},
                               {PW, PH, color, 1, 1},
                               {PW, 0, color, 1, 0}});
    }
    // A picture that is not the same in any layout: green with a blue
    // lower-left half.
    static Methods two_colour_picture()
    {
        Methods m = full_quad(GREEN);
        Methods t = inline_draw(5, {{0, 0, BLUE}, {0, PH, BLUE}, {PW, PH, BLUE}});
        m.insert(m.end(), t.begin(), t.end());
        return m;
    }
    // A small red triangle with its legs on x = 8 and y = 8.
    static Methods small_triangle()
    {
        return inline_draw(5, {{8, 8, RED}, {8, 24, RED}, {24, 8, RED}});
    }
    // 1 inside the small triangle, 0 outside, -1 on its edges.
    static int in_small_triangle(unsigned x, unsigned y)
    {
        float cx = x + 0.5f, cy = y + 0.5f;
        if (cx > 9 && cy > 9 && cx + cy < 31) {
            return 1;
        }
        return cx < 7 || cy < 7 || cx + cy > 33 ? 0 : -1;
    }

    void queue_all(std::initializer_list<Methods> parts)
    {
        for (const Methods &m : parts) {
            queue(m);
        }
    }
    uint32_t word(hwaddr at) const
    {
        uint32_t v;
        memcpy(&v, ram() + at, 4);
        return v;
    }
    std::vector<uint8_t> snapshot() const { return {ram() + COLOR_OFFSET, ram() + REGION_END}; }
    static uint32_t word(const std::vector<uint8_t> &snap, hwaddr at)
    {
        uint32_t v;
        memcpy(&v, snap.data() + (at - COLOR_OFFSET), 4);
        return v;
    }
};

struct SurfaceSwitch {
    const char *what;
    Methods to, back;
    Layout layout;
};

TEST_F(Nv2aSurfacePictureTest, ASwitchToAnotherSurfaceOfTheSameShapeKeepsBothPictures)
{
    dma_object(OTHER_DMA, NV_DMA_IN_MEMORY_CLASS, SECOND - COLOR_OFFSET, 0x1000000);
    const SurfaceSwitch cases[] = {
        {"colour offset", {{0x210, SECOND}}, {{0x210, COLOR_OFFSET}}, {SECOND, PPITCH, false}},
        {"DMA object", {{0x194, H_OTHER_DMA}}, {{0x194, H_TEXTURE_DMA}}, {SECOND, PPITCH, false}},
        {"pitch", {{0x20C, 2 * PPITCH}}, {{0x20C, PPITCH}}, {COLOR_OFFSET, 2 * PPITCH, false}},
        {"surface type", {{0x208, SWIZZLED}}, {{0x208, LINEAR}}, {COLOR_OFFSET, PPITCH, true}},
    };
    // A switch by methods to the surface at layout, and the small
    // triangle on it: it holds what its memory held with the triangle
    // over it, and the surface before, where elsewhere, keeps its bytes.
    auto expect_switch = [&](const Methods &methods, const Layout &layout, const Layout &left) {
        std::vector<uint8_t> before = snapshot();
        queue_all({methods, small_triangle()});
        run();
        int bad = 0;
        for (unsigned y = 0; y < PH && bad < 5; y++) {
            for (unsigned x = 0; x < PW && bad < 5; x++) {
                int in = in_small_triangle(x, y);
                hwaddr at = layout.at(x, y);
                uint32_t want = in ? RED : word(before, at);
                if (in >= 0 && word(at) != want) {
                    ADD_FAILURE() << "pixel " << x << "," << y << std::hex << " got 0x" << word(at)
                                  << " want 0x" << want;
                    bad++;
                }
            }
        }
        if (left.base != layout.base) {
            EXPECT_EQ(
                memcmp(ram() + left.base, before.data() + (left.base - COLOR_OFFSET), PPITCH * PH),
                0);
        }
    };
    for (const SurfaceSwitch &c : cases) {
        SCOPED_TRACE(c.what);
        memset(ram() + COLOR_OFFSET, FILL, REGION_END - COLOR_OFFSET);
        // Pages the GPU has looked at before, as in a running game: only
        // the switch tells that another surface's memory is not what GL
        // holds.
        on_gl([&] { pgraph_drain_dirty(d, COLOR_OFFSET, REGION_END - COLOR_OFFSET); });
        queue_all({first_surface(), two_colour_picture()});
        run();
        if (HasFatalFailure()) {
            return;
        }
        hash_entry(H_OTHER_DMA, OTHER_DMA, 1, 0);
        ASSERT_EQ(word(FIRST_LINEAR.at(PW - 3, 2)) & 0xFFFFFF, GREEN & 0xFFFFFF);
        ASSERT_EQ(word(FIRST_LINEAR.at(2, PH - 3)) & 0xFFFFFF, BLUE & 0xFFFFFF);
        {
            SCOPED_TRACE("there");
            expect_switch(c.to, c.layout, FIRST_LINEAR);
        }
        {
            SCOPED_TRACE("and back");
            expect_switch(c.back, FIRST_LINEAR, c.layout);
        }
    }
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_SURFACE), 0u);
    EXPECT_EQ(limits(), 0u);
}

// Every pixel of the first surface shows the texel of the swizzled
// texture at SECOND at its place.
void expect_texture_shown(const Nv2aSurfacePictureTest &t)
{
    int bad = 0;
    for (unsigned y = 0; y < PH && bad < 5; y++) {
        for (unsigned x = 0; x < PW && bad < 5; x++) {
            uint32_t got = t.word(FIRST_LINEAR.at(x, y)) & 0xFFFFFF;
            uint32_t want = t.word(SECOND_SWIZZLED.at(x, y)) & 0xFFFFFF;
            if (got != want) {
                ADD_FAILURE() << "pixel " << x << "," << y << std::hex << " got 0x" << got
                              << " want 0x" << want;
                bad++;
            }
        }
    }
}

TEST_F(Nv2aSurfacePictureTest, ASurfaceWrittenBackIsSeenByATextureOverItsMemory)
{
    for (unsigned i = 0; i < SURFACE_WORDS; i++) {
        ram_write32(SECOND + 4 * i, CYAN);
    }
    // The texture as it first is, drawn over the whole first surface.
    queue_all({first_surface(), texture_at_second(), show_texture(), full_quad(WHITE)});
    run();
    ASSERT_EQ(word(FIRST_LINEAR.at(5, 5)), CYAN);

    // Drawn into as a swizzled surface (the stage keeps its registers),
    // then back to the first surface, which shows the texture again.
    queue_all({show_diffuse(),
               {{0x208, SWIZZLED}, {0x210, SECOND}},
               two_colour_picture(),
               {{0x208, LINEAR}, {0x210, COLOR_OFFSET}},
               show_texture(),
               full_quad(WHITE)});
    run();
    EXPECT_EQ(word(SECOND_SWIZZLED.at(PW - 3, 2)) & 0xFFFFFF, GREEN & 0xFFFFFF);
    EXPECT_EQ(word(SECOND_SWIZZLED.at(2, PH - 3)) & 0xFFFFFF, BLUE & 0xFFFFFF);
    expect_texture_shown(*this);
    EXPECT_EQ(limits(), 0u);
}

TEST_F(Nv2aSurfacePictureTest, ABlitIntoATexturesMemoryIsSeenByTheNextDraw)
{
    constexpr hwaddr SURFACES_2D_INST = 0x2000, BLIT_INST = 0x2010;
    constexpr uint32_t H_SURFACES_2D = 0x00030001, H_BLIT = 0x00030002;
    for (unsigned i = 0; i < SURFACE_WORDS; i++) {
        ram_write32(SECOND + 4 * i, CYAN);
        ram_write32(SOURCE + 4 * i, 0xFF000000 | (i * 0x9E3779B1u >> 8));
    }
    queue_all({first_surface(), texture_at_second(), show_texture(), full_quad(WHITE)});
    run();
    ASSERT_EQ(word(FIRST_LINEAR.at(5, 5)), CYAN);

    graphics_object(SURFACES_2D_INST, NV_CONTEXT_SURFACES_2D);
    graphics_object(BLIT_INST, NV_IMAGE_BLIT);
    hash_entry(H_SURFACES_2D, SURFACES_2D_INST, 1, 0);
    hash_entry(H_BLIT, BLIT_INST, 1, 0);
    // The source's 64 rows of 128 pixels over the texture, then the same
    // draw with the stage's registers as they were.
    queue({{0, H_SURFACES_2D},
           {0x184, H_TEXTURE_DMA},
           {0x188, H_TEXTURE_DMA},
           {0x300, 0xA},
           {0x304, PPITCH | (PPITCH << 16)},
           {0x308, SOURCE},
           {0x30C, SECOND}},
          1);
    queue({{0, H_BLIT},
           {0x19C, H_SURFACES_2D},
           {0x2FC, 3},
           {0x300, 0},
           {0x304, 0},
           {0x308, PW | (PH << 16)}},
          2);
    queue(full_quad(WHITE));
    run();
    ASSERT_EQ(memcmp(ram() + SECOND, ram() + SOURCE, PPITCH * PH), 0);
    expect_texture_shown(*this);
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_BLIT), 0u);
    EXPECT_EQ(limits(), 0u);
}

TEST_F(Nv2aPictureTest, ALinearTextureWithPitchZeroInTheLastPageOfRamRepeatsItsFirstRow)
{
    // The textured quad samples a 1024 x 1024 A8R8G8B8 rectangle whose
    // pitch is 0, at the last 4 KiB of RAM (the page after RAM faults):
    // that one row, red then green, is every row.
    constexpr unsigned SIZE = 1024;
    constexpr uint32_t offset = uint32_t(NV2A_TEST_RAM_SIZE - SIZE * 4);
    for (unsigned x = 0; x < SIZE; x++) {
        ram_write32(offset + x * 4, x < SIZE / 2 ? 0xFFFF0000 : 0xFF00FF00);
    }
    push_scene([&](Methods &m) {
        // Rectangle coordinates are in texels; the inline vertices of the
        // textured piece carry u and v as their last two words.
        bool textured = false;
        unsigned word = 0;
        for (size_t i = 0; i < m.size(); i++) {
            auto &[method, p] = m[i];
            if (method == 0x1B00) {
                textured = true;
                p = offset;
            } else if (method == 0x1B04) {
                p = 1 | (2 << 4) | (0x12 << 8) | (1 << 16);
                m.insert(m.begin() + ptrdiff_t(i) + 1, {{0x1B10, 0}, {0x1B1C, SIZE << 16 | SIZE}});
            } else if (method == 0x1818 && textured && word++ % 7 >= 5) {
                p = nv2a_scene::f(std::bit_cast<float>(p) * SIZE);
            }
        }
    });
    Picture got = written_back();
    for (unsigned y : {38u, 58u}) {
        EXPECT_EQ(got.px[y * PW + 98], 0xFF0000u) << y;
        EXPECT_EQ(got.px[y * PW + 122], 0x00FF00u) << y;
    }
    EXPECT_EQ(nv2a_limit_count(d, NV2A_LIMIT_TEXTURE), 0u);
    expect_no_gl_error();
}

TEST(PictureCompareTest, InteriorIsExactAndEdgesMatchANeighbour)
{
    // A 6x6 picture with a 2x2 square: a shifted edge passes, an interior
    // change or a missing square does not.
    auto square = [](unsigned x0, unsigned y0, uint32_t inner) {
        Picture p{6, 6, std::vector<uint32_t>(36, 0)};
        for (unsigned y = y0; y < y0 + 2; y++) {
            for (unsigned x = x0; x < x0 + 2; x++) {
                p.px[y * 6 + x] = inner;
            }
        }
        return p;
    };
    Picture want = square(2, 2, 0xFF0000);
    EXPECT_TRUE(nv2a_picture::compare_pictures(want, want, 0).ok());
    EXPECT_TRUE(nv2a_picture::compare_pictures(square(3, 2, 0xFF0000), want, 0).ok());
    EXPECT_FALSE(nv2a_picture::compare_pictures(square(2, 2, 0x00FF00), want, 8).ok());
    Picture empty{6, 6, std::vector<uint32_t>(36, 0)};
    EXPECT_FALSE(nv2a_picture::compare_pictures(empty, want, 8).ok());
    Picture dot = empty;
    dot.px[0] = 0x010101;
    nv2a_picture::Comparison c = nv2a_picture::compare_pictures(dot, empty, 8);
    EXPECT_EQ(c.interior_mismatches, 1u);
}

} // namespace
