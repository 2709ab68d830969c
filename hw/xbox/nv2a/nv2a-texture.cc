// Texture formats and upload.  At each draw every enabled stage gets a GL
// texture holding the guest's texels: swizzled, linear (a rectangle
// texture), S3TC blocks, cube maps and 3D boxes, with three formats
// converted first (palette indices, YUY2 and a signed 6-5-5 format).
// Textures are keyed by their layout and a hash of their bytes in the
// texture cache, so an unchanged texture costs a hash and a lookup.
//
// Whatever the guest describes that cannot be uploaded (an unimplemented
// format, dimensions the engine does not support, texels, a palette or
// YUY2 rows that do not lie in their DMA window, wrap modes past the map)
// binds a 1x1 placeholder texture for the stage.
//
// A clean stage keeps its texture unless the guest wrote into its texels
// or palette since (the generation table of nv2a-surface.cc).
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <epoxy/gl.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hw/xbox/nv2a/lru-cache.h"
#include "hw/xbox/nv2a/nv2a-swizzle.h"
#include "util/tsan-access.h"

namespace {

// These are stage 0's registers; stage i reads each of them 4 * i further on, so the format of
// stage 2 is at 0x1A04 + 8 = 0x1A0C.
constexpr hwaddr PG_BORDERCOLOR0 = 0x180C;
constexpr hwaddr PG_TEXADDRESS0 = 0x19BC;
constexpr hwaddr PG_TEXCTL0_0 = 0x19CC;
constexpr hwaddr PG_TEXCTL1_0 = 0x19DC;
constexpr hwaddr PG_TEXFILTER0 = 0x19F4;
constexpr hwaddr PG_TEXFMT0 = 0x1A04;
constexpr hwaddr PG_TEXIMAGERECT0 = 0x1A14;
constexpr hwaddr PG_TEXOFFSET0 = 0x1A24;
constexpr hwaddr PG_TEXPALETTE0 = 0x1A34;

// Each constant is the mask of a field in place within its register. nv2a_field takes the value
// out, while one-bit flags are tested directly with &.
constexpr uint32_t TEXCTL0_ENABLE = 1u << 30;
constexpr uint32_t TEXCTL0_MAX_LOD_CLAMP = 0x0003FFC0;
constexpr uint32_t TEXCTL0_MIN_LOD_CLAMP = 0x3FFC0000;
constexpr uint32_t TEXCTL1_IMAGE_PITCH = 0xFFFF0000;
constexpr uint32_t TEXFMT_CONTEXT_DMA = 1 << 1;
constexpr uint32_t TEXFMT_CUBEMAPENABLE = 1 << 2;
constexpr uint32_t TEXFMT_BORDER_SOURCE = 1 << 3;
constexpr uint32_t TEXFMT_DIMENSIONALITY = 0x000000C0;
constexpr uint32_t TEXFMT_COLOR = 0x00007F00;
constexpr uint32_t TEXFMT_MIPMAP_LEVELS = 0x000F0000;
constexpr uint32_t TEXFMT_BASE_SIZE_U = 0x00F00000;
constexpr uint32_t TEXFMT_BASE_SIZE_V = 0x0F000000;
constexpr uint32_t TEXFMT_BASE_SIZE_P = 0xF0000000;
constexpr uint32_t TEXADDRESS_U = 0x00000007;
constexpr uint32_t TEXADDRESS_V = 0x00000700;
constexpr uint32_t TEXADDRESS_P = 0x00070000;
constexpr uint32_t TEXFILTER_MIN = 0x003F0000;
constexpr uint32_t TEXFILTER_MAG = 0x0F000000;
constexpr uint32_t IMAGERECT_WIDTH = 0x1FFF0000;
constexpr uint32_t IMAGERECT_HEIGHT = 0x00001FFF;
constexpr uint32_t PALETTE_CONTEXT_DMA = 1 << 0;
constexpr uint32_t PALETTE_LENGTH = 0x0000000C;
constexpr uint32_t PALETTE_OFFSET = 0xFFFFFFC0;

constexpr uint32_t FORMAT_I8_A8R8G8B8 = 0x0B;
constexpr uint32_t FORMAT_DXT1 = 0x0C;
constexpr uint32_t FORMAT_LU_IMAGE_CR8YB8CB8YA8 = 0x24;
constexpr uint32_t FORMAT_R6G5B5 = 0x27;

// How one guest colour format reaches GL. Zeros carry meaning: a pixel size of 0 marks a format
// with no mapping, a gl_format of 0 a compressed one, and an all-zero swizzle mask leaves GL's
// channel order alone.
struct TextureFormatInfo {
    // The size of a texel in guest memory, before conversion. For the compressed formats it just
    // has to be nonzero, since their sizes come from block_size.
    unsigned bytes_per_pixel;
    bool linear;
    GLint gl_internal_format;
    GLenum gl_format;
    GLenum gl_type;
    GLint gl_swizzle_mask[4];
};

// Built at compile time and indexed by the guest's format number, 0 to 0x41. Entries not assigned
// here stay all zero, which prepare_stage turns into the placeholder.
constexpr std::array<TextureFormatInfo, 66> make_format_map()
{
    std::array<TextureFormatInfo, 66> m{};
    constexpr GLint R = GL_RED, G = GL_GREEN, ONE = GL_ONE, ZERO = GL_ZERO;
    m[0x00] = {1, false, GL_R8, GL_RED, GL_UNSIGNED_BYTE, {R, R, R, ONE}};
    m[0x01] = {1, false, GL_R8, GL_RED, GL_UNSIGNED_BYTE, {R, R, R, R}};
    m[0x02] = {2, false, GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, {}};
    m[0x03] = {2, false, GL_RGB5, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, {}};
    m[0x04] = {2, false, GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, {}};
    m[0x05] = {2, false, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, {}};
    m[0x06] = {4, false, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    m[0x07] = {4, false, GL_RGB8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    // One byte is the palette index in guest memory; the GL format and type describe the four-byte
    // colours that texture_convert_data looks up for it.
    m[0x0B] = {1, false, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    m[0x0C] = {4, false, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 0, GL_RGBA, {}};
    m[0x0E] = {4, false, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 0, GL_RGBA, {}};
    m[0x0F] = {4, false, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 0, GL_RGBA, {}};
    m[0x10] = {2, true, GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, {}};
    m[0x11] = {2, true, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, {}};
    m[0x12] = {4, true, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    m[0x13] = {1, true, GL_R8, GL_RED, GL_UNSIGNED_BYTE, {R, R, R, ONE}};
    // An alpha-only texel: the single stored channel goes to alpha and the colour channels read as
    // one.
    m[0x19] = {1, false, GL_R8, GL_RED, GL_UNSIGNED_BYTE, {ONE, ONE, ONE, R}};
    // GL takes the first byte as red and the second as green, so this mask spreads the second byte
    // over the colour and takes alpha from the first.
    m[0x1A] = {2, false, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, {G, G, G, R}};
    m[0x1B] = {1, true, GL_R8, GL_RED, GL_UNSIGNED_BYTE, {R, R, R, R}};
    m[0x1C] = {2, true, GL_RGB5, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, {}};
    m[0x1D] = {2, false, GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, {}};
    m[0x1E] = {4, true, GL_RGB8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    m[0x1F] = {1, true, GL_R8, GL_RED, GL_UNSIGNED_BYTE, {ONE, ONE, ONE, R}};
    m[0x20] = {2, true, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, {G, G, G, R}};
    m[0x24] = {2, true, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    // Two guest bytes become three signed bytes in texture_convert_data, so the GL type matches
    // the converted texels and not the source.
    m[0x27] = {2, false, GL_RGB8_SNORM, GL_RGB, GL_BYTE, {}};
    m[0x28] = {2, false, GL_RG8_SNORM, GL_RG, GL_BYTE, {ZERO, R, G, ONE}};
    m[0x29] = {2, false, GL_RG8_SNORM, GL_RG, GL_BYTE, {R, ZERO, G, ONE}};
    m[0x2E] = {4, true, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, {}};
    m[0x30] = {2, true, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, {}};
    m[0x35] = {2, true, GL_R16, GL_RED, GL_UNSIGNED_SHORT, {R, R, R, ONE}};
    m[0x3A] = {4, false, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    m[0x3C] = {4, false, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, {}};
    m[0x3F] = {4, true, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, {}};
    m[0x40] = {4, true, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, {}};
    m[0x41] = {4, true, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, {}};
    return m;
}
constexpr std::array<TextureFormatInfo, 66> kelvin_color_format_map = make_format_map();

// Map entries of 0 have no GL value: the parameter keeps GL's default.
constexpr GLenum pgraph_texture_min_filter_map[] = {
    0,
    GL_NEAREST,
    GL_LINEAR,
    GL_NEAREST_MIPMAP_NEAREST,
    GL_LINEAR_MIPMAP_NEAREST,
    GL_NEAREST_MIPMAP_LINEAR,
    GL_LINEAR_MIPMAP_LINEAR,
    GL_LINEAR,
};
constexpr GLenum pgraph_texture_mag_filter_map[] = {0, GL_NEAREST, GL_LINEAR, 0, GL_LINEAR};
// Five modes, 0 to 4. prepare_stage checks the guest's value against this size before its wrap
// lambda indexes the array.
constexpr GLenum pgraph_texture_addr_map[] = {0, GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE,
                                              GL_CLAMP_TO_BORDER};

bool is_compressed(const TextureFormatInfo &f)
{
    return f.gl_format == 0;
}

// Bytes per block of 4x4 texels. A 16x8 DXT1 level has 4 * 2 blocks and so takes 64 bytes; the
// other compressed formats take 128.
unsigned block_size(uint32_t color_format)
{
    return color_format == FORMAT_DXT1 ? 8 : 16;
}

// The bytes of one face's level chain (2D and 3D before the depth
// factor).
uint64_t level_chain_length(const TextureLayout &l, const TextureFormatInfo &f)
{
    // Must agree with how far upload_2d_levels advances, as the result places cube faces and
    // bounds the guest memory read. For 8x4 with one byte per texel and four levels it is 32 + 8 +
    // 2 + 1 = 43. The sum is 64-bit because one level of 32768x32768 at four bytes already needs
    // 2^32.
    uint64_t len = 0;
    uint64_t w = l.width, h = l.height;
    for (unsigned level = 0; level < l.levels; level++) {
        if (is_compressed(f)) {
            // A side below 4 still occupies a whole block, so a 2x2 level counts as one block.
            uint64_t bw = std::max<uint64_t>(w, 4), bh = std::max<uint64_t>(h, 4);
            len += (bw / 4) * (bh / 4) * block_size(l.color_format);
        } else {
            // The shorter side reaches 0 by halving before the longer one ends, and then counts as
            // 1.
            len += std::max<uint64_t>(w, 1) * std::max<uint64_t>(h, 1) * f.bytes_per_pixel;
        }
        w /= 2;
        h /= 2;
    }
    return len;
}

// Uploads the level chain of a 2D texture or of one cube face to the bound texture. Levels lie
// back to back in guest memory, so texels moves on by each level's size. Uncompressed levels are
// unswizzled to tight rows, then converted if the format needs it; compressed blocks go to GL as
// they are.
void upload_2d_levels(GLenum target, const TextureLayout &l, const TextureFormatInfo &f,
                      const uint8_t *texels, const uint8_t *palette)
{
    unsigned w = l.width, h = l.height;
    for (unsigned level = 0; level < l.levels; level++) {
        if (is_compressed(f)) {
            // Raising w itself does not upset the later levels: 4 halves to 2 and is raised to 4
            // again, giving the same block counts as level_chain_length.
            w = std::max(w, 4u);
            h = std::max(h, 4u);
            size_t size = size_t(w / 4) * (h / 4) * block_size(l.color_format);
            glCompressedTexImage2D(target, GLint(level), GLenum(f.gl_internal_format), GLsizei(w),
                                   GLsizei(h), 0, GLsizei(size), texels);
            texels += size;
        } else {
            w = std::max(w, 1u);
            h = std::max(h, 1u);
            size_t row = size_t(w) * f.bytes_per_pixel;
            std::vector<uint8_t> unswizzled(row * h);
            unswizzle_rect_copy(texels, w, h, unswizzled.data(), row, f.bytes_per_pixel);
            std::vector<uint8_t> converted =
                texture_convert_data(l, unswizzled.data(), palette, w, h, 1, row);
            // An empty result means the format needs no conversion, so the unswizzled texels are
            // what GL gets.
            const std::vector<uint8_t> &ours = converted.empty() ? unswizzled : converted;
            TsanLibraryRead gl_reads(ours.data(), ours.size());
            glTexImage2D(target, GLint(level), f.gl_internal_format, GLsizei(w), GLsizei(h), 0,
                         f.gl_format, f.gl_type, ours.data());
            // The step is in guest bytes, whatever the size of the converted copy: a palette level
            // of 8x8 advances 64 bytes though 256 were uploaded.
            texels += row * h;
        }
        w /= 2;
        h /= 2;
    }
}

// Fills the texture bound to target, choosing the path by target: a single pitched image for
// rectangles, boxes for 3D, and upload_2d_levels for 2D and each cube face. The caller binds the
// texture first and has checked the format and the extent of the guest memory.
void texture_upload_levels(GLenum target, const TextureLayout &l, const uint8_t *texels,
                           const uint8_t *palette)
{
    const TextureFormatInfo &f = kelvin_color_format_map[l.color_format];
    // The rows handed over are packed. Under GL's default alignment of 4, a row of three one-byte
    // texels would be read as four bytes and shift the rows after it.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    switch (target) {
    case GL_TEXTURE_RECTANGLE: {
        // The guest's pitch is passed in, but the converted copy has tight rows and so needs no GL
        // row length.
        std::vector<uint8_t> converted =
            texture_convert_data(l, texels, palette, l.width, l.height, 1, l.pitch);
        if (converted.empty() && !l.pitch) {
            // GL takes a row length of 0 for tight rows; a pitch of 0 reads
            // the first row for every row.
            size_t row = size_t(l.width) * f.bytes_per_pixel;
            converted.resize(row * l.height);
            for (unsigned y = 0; y < l.height; y++) {
                memcpy(converted.data() + y * row, texels, row);
            }
        } else if (converted.empty()) {
            // GL counts the row length in texels: a pitch of 256 bytes at 4 bytes per texel gives
            // 64. prepare_stage has refused pitches that do not divide evenly.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(l.pitch / f.bytes_per_pixel));
        }
        // Guest memory (texels) is the guest's side; a converted copy is ours.
        TsanLibraryRead gl_reads(converted.data(), converted.size());
        glTexImage2D(target, 0, f.gl_internal_format, GLsizei(l.width), GLsizei(l.height), 0,
                     f.gl_format, f.gl_type, converted.empty() ? texels : converted.data());
        // Unpack state belongs to the context, so a row length left here would skew later uploads
        // of tight rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        break;
    }
    case GL_TEXTURE_3D: {
        unsigned w = l.width, h = l.height, d = l.depth;
        for (unsigned level = 0; level < l.levels; level++) {
            size_t row = size_t(w) * f.bytes_per_pixel, slice = row * h;
            std::vector<uint8_t> unswizzled(slice * d);
            // Swizzling interleaves the z bits with x and y, so a level is unswizzled as a whole
            // box and not slice by slice.
            unswizzle_box_copy(texels, w, h, d, unswizzled.data(), row, slice, f.bytes_per_pixel);
            std::vector<uint8_t> converted =
                texture_convert_data(l, unswizzled.data(), palette, w, h, d, row);
            const std::vector<uint8_t> &ours = converted.empty() ? unswizzled : converted;
            TsanLibraryRead gl_reads(ours.data(), ours.size());
            glTexImage3D(target, GLint(level), f.gl_internal_format, GLsizei(w), GLsizei(h),
                         GLsizei(d), 0, f.gl_format, f.gl_type, ours.data());
            texels += slice * d;
            w /= 2;
            h /= 2;
            d /= 2;
        }
        break;
    }
    default:
        upload_2d_levels(target, l, f, texels, palette);
        break;
    }
    // Puts back GL's default alignment for other uploads in the context.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// The cache calls this on a miss. Marking the key tells prepare_stage that the cache has kept it
// and that it must not be freed there. The texel and palette pointers are read during this call;
// later comparisons use the layout and the hash. The new object's first reference belongs to the
// cache.
gpointer texture_cache_load(gpointer key, gpointer, GError **)
{
    auto *k = static_cast<TextureCacheKey *>(key);
    k->owned_by_cache = true;
    return texture_object_create(k->layout, k->texels, k->palette);
}

guint texture_key_hash_g(gconstpointer key)
{
    return texture_key_hash(key);
}

gboolean texture_key_equal_g(gconstpointer a, gconstpointer b)
{
    return texture_key_equal(a, b);
}

// Clears every target of the active unit, since earlier draws may have bound a different kind of
// texture there. The caller selects the unit first.
void bind_nothing()
{
    for (GLenum t :
         {GL_TEXTURE_CUBE_MAP, GL_TEXTURE_RECTANGLE, GL_TEXTURE_1D, GL_TEXTURE_2D, GL_TEXTURE_3D}) {
        glBindTexture(t, 0);
    }
}

// Takes over the caller's reference to obj and drops the one held on the old texture. A null obj
// just empties the stage. The caller must take its reference beforehand, because the old and new
// objects can be the same.
void set_stage_texture(GraphicsEngine *pg, unsigned i, TextureObject *obj)
{
    if (pg->stage_texture[i]) {
        texture_object_release(pg->stage_texture[i]);
    }
    pg->stage_texture[i] = obj;
}

// The stage cannot be uploaded: the 1x1 placeholder stands in for it.
// The caller has counted the limit.
void bind_placeholder_counted(NV2AState *d, unsigned i)
{
    GraphicsEngine *pg = &d->pgraph;
    // Counted before the swap: if the stage already holds the placeholder, the count goes up by
    // one and down by one and the object survives.
    pg->placeholder_texture->refcnt++;
    set_stage_texture(pg, i, pg->placeholder_texture);
    glBindTexture(GL_TEXTURE_2D, pg->placeholder_texture->gl_texture);
    // A refused stage counts as clean too, and its source record is reset so that the former
    // texture's address ranges are no longer watched.
    pg->stage_dirty[i] = false;
    pg->stage_source[i] = StageSource{};
}

// The same, counting the limit.
void bind_placeholder(NV2AState *d, unsigned i)
{
    nv2a_limit(d, NV2A_LIMIT_TEXTURE);
    bind_placeholder_counted(d, i);
}

// Brings one stage up to date in steps: skip it if disabled, rebind if nothing changed, otherwise
// decode the registers, check them, hash the guest bytes, look the texture up and set its sampling
// parameters. Every refusal returns before the cache key is allocated, so those paths have nothing
// to free.
void prepare_stage(NV2AState *d, unsigned i)
{
    GraphicsEngine *pg = &d->pgraph;
    hwaddr r = 4 * i;
    uint32_t ctl_0 = pg->regs[PG_TEXCTL0_0 + r];
    uint32_t ctl_1 = pg->regs[PG_TEXCTL1_0 + r];
    uint32_t fmt = pg->regs[PG_TEXFMT0 + r];
    uint32_t filter = pg->regs[PG_TEXFILTER0 + r];
    uint32_t address = pg->regs[PG_TEXADDRESS0 + r];
    uint32_t rect = pg->regs[PG_TEXIMAGERECT0 + r];
    uint32_t border = pg->regs[PG_BORDERCOLOR0 + r];
    uint32_t offset = pg->regs[PG_TEXOFFSET0 + r];
    uint32_t palette_reg = pg->regs[PG_TEXPALETTE0 + r];

    if (!(ctl_0 & TEXCTL0_ENABLE)) {
        // Left so by an earlier draw, with nothing bound on it since.
        if (pg->gl_texture_unit_empty[i]) {
            return;
        }
        glActiveTexture(GL_TEXTURE0 + i);
        bind_nothing();
        // Remembered so that a stage that stays disabled costs no GL calls on the following draws.
        pg->gl_texture_unit_empty[i] = true;
        return;
    }
    glActiveTexture(GL_TEXTURE0 + i);
    pg->gl_texture_unit_empty[i] = false;
    StageSource &src = pg->stage_source[i];
    // Both ranges are tested against the generation recorded at the last hash. A write to either
    // sends the stage through the whole path again, which can still end at the same cached texture
    // if the bytes hash alike.
    if (!pg->stage_dirty[i] && pg->stage_texture[i] &&
        !pgraph_written_since(d, src.texel_address, src.texel_len, src.seen_generation) &&
        !pgraph_written_since(d, src.palette_address, src.palette_len, src.seen_generation)) {
        glBindTexture(pg->stage_texture[i]->gl_target, pg->stage_texture[i]->gl_texture);
        return;
    }

    uint32_t color_format = nv2a_field(fmt, TEXFMT_COLOR);
    // An out-of-range number borrows entry 0 so that the reference is valid; the test below then
    // rejects it, along with the unmapped entries.
    const TextureFormatInfo &f = kelvin_color_format_map[color_format < 66 ? color_format : 0];
    if (color_format >= 66 || !f.bytes_per_pixel) {
        nv2a_limit_detail(d, NV2A_LIMIT_TEXTURE, "texture colour format 0x%x", color_format);
        bind_placeholder_counted(d, i);
        return;
    }
    // Starts zeroed because the cache hashes and compares the layout as raw bytes: a field left
    // unset would make equal textures look different.
    TextureLayout l{};
    l.cubemap = fmt & TEXFMT_CUBEMAPENABLE;
    l.dimensionality = nv2a_field(fmt, TEXFMT_DIMENSIONALITY);
    l.color_format = color_format;
    l.levels = nv2a_field(fmt, TEXFMT_MIPMAP_LEVELS);
    l.min_level = nv2a_field(ctl_0, TEXCTL0_MIN_LOD_CLAMP);
    l.max_level = nv2a_field(ctl_0, TEXCTL0_MAX_LOD_CLAMP);
    // Stored for swizzled textures too, where the upload does not use it. As part of the key, a
    // different pitch alone yields a separate texture object.
    l.pitch = nv2a_field(ctl_1, TEXCTL1_IMAGE_PITCH);
    bool converted_format = color_format == FORMAT_I8_A8R8G8B8 ||
                            color_format == FORMAT_LU_IMAGE_CR8YB8CB8YA8 ||
                            color_format == FORMAT_R6G5B5;

    // What the engine supports: 2D and cube textures (cube maps and
    // rectangles only 2D), 3D boxes of uncompressed swizzled texels
    // (converted formats only flat).
    bool supported = l.dimensionality == 2 || l.dimensionality == 3;
    // Cube maps are limited to flat swizzled or compressed faces, because the linear formats go to
    // a rectangle texture, which has no faces.
    supported &= !(l.cubemap && (f.linear || l.dimensionality != 2));
    supported &= !(f.linear && l.dimensionality != 2);
    supported &= !(l.dimensionality == 3 && (is_compressed(f) || f.linear));
    if (!supported) {
        bind_placeholder(d, i);
        return;
    }

    // Linear textures give their size in texels in the rectangle register. The others give powers
    // of two in the format register, so a field of 8 means 256 texels.
    if (f.linear) {
        l.width = nv2a_field(rect, IMAGERECT_WIDTH);
        l.height = nv2a_field(rect, IMAGERECT_HEIGHT);
        l.depth = 1;
    } else {
        unsigned lw = nv2a_field(fmt, TEXFMT_BASE_SIZE_U);
        unsigned lh = nv2a_field(fmt, TEXFMT_BASE_SIZE_V);
        unsigned lp = nv2a_field(fmt, TEXFMT_BASE_SIZE_P);
        l.width = 1u << lw;
        l.height = 1u << lh;
        l.depth = 1u << lp;
        // Levels above the guest's highest LOD are not uploaded.
        l.levels = std::min(l.levels, l.max_level + 1);
        if (!is_compressed(f)) {
            // The chain ends at 1x1: 64x16 has exponents 6 and 4 and so at most seven levels.
            l.levels = std::min(l.levels, std::max(lw, lh) + 1);
        } else if (lw <= 1 || lh <= 1) {
            // The formula below would give 0 for an exponent of 1 and wrap around for 0, so these
            // small textures get their first level alone.
            l.levels = 1;
        } else {
            // Stops where the shorter side is 4, one block. For 64x16 that is 4 - 1 = 3 levels:
            // 64x16, 32x8 and 16x4.
            l.levels = std::min(l.levels, std::min(lw, lh) - 1);
        }
    }
    if (l.dimensionality == 2) {
        // The depth field may hold anything for a flat texture; without this it would multiply the
        // length below.
        l.depth = 1;
    }
    // With no levels, levels - 1 would wrap when the texture is created. Converted formats need a
    // depth of 1 because texture_convert_data returns nothing for deeper boxes.
    if (!l.levels || (converted_format && l.depth > 1)) {
        bind_placeholder(d, i);
        return;
    }

    DmaWindow tex_win = dma_object_map(d, (fmt & TEXFMT_CONTEXT_DMA) ? pg->dma_b : pg->dma_a);
    DmaWindow pal_win =
        dma_object_map(d, (palette_reg & PALETTE_CONTEXT_DMA) ? pg->dma_b : pg->dma_a);
    uint64_t palette_offset = palette_reg & PALETTE_OFFSET;
    static constexpr unsigned palette_lengths[] = {256, 128, 64, 32};
    // The length field has two bits, so the index stays within the four entries.
    unsigned palette_entries = palette_lengths[nv2a_field(palette_reg, PALETTE_LENGTH)];

    uint64_t length;
    if (f.linear) {
        // GL's row length is a whole number of texels, so a pitch that splits a texel cannot be
        // expressed.
        if (l.pitch % f.bytes_per_pixel) {
            bind_placeholder(d, i);
            return;
        }
        length = uint64_t(l.pitch) * l.height;
    } else {
        // Six faces lie one after another in a cube map. For 3D each level is counted with the
        // full depth although deeper levels have fewer slices, so the result is an upper bound.
        length = level_chain_length(l, f) * (l.cubemap ? 6 : 1) * l.depth;
    }
    // The hash covers what the upload reads, and the window must hold it:
    // a rectangle's last row, rows that overlap under a pitch below the
    // row's bytes (0: every row is the first), YUY2's tight rows.
    uint64_t reads = length;
    // A height of 0 is kept out because height - 1 would wrap. With a pitch of 256, width 100,
    // height 4 and 4 bytes per texel, the length is 1024 but the last row ends at 768 + 400 =
    // 1168.
    if (f.linear && l.height) {
        reads = std::max(reads, uint64_t(l.pitch) * (l.height - 1) +
                                    uint64_t(l.width) * f.bytes_per_pixel);
    }
    // The conversion steps by width * 2 and not by the pitch. At pitch 64, width 64 and height 2
    // the rows above end at 192, while the conversion reads 256 bytes.
    if (color_format == FORMAT_LU_IMAGE_CR8YB8CB8YA8) {
        reads = std::max(reads, uint64_t(l.width) * 2 * l.height);
    }
    // Checked before any host pointer is formed from the guest's offset.
    if (offset >= tex_win.limit || !tex_win.covers(offset, reads)) {
        bind_placeholder(d, i);
        return;
    }
    uint64_t palette_len = uint64_t(palette_entries) * 4;
    // All 1024 bytes must fit even if the guest declares 32 entries: the conversion looks up any
    // index byte, and index 255 reads up to 255 * 4 + 4.
    bool palette_fits = palette_offset < pal_win.limit && pal_win.covers(palette_offset, 256 * 4);
    if (color_format == FORMAT_I8_A8R8G8B8 && !palette_fits) {
        bind_placeholder(d, i);
        return;
    }
    if (!pal_win.covers(palette_offset, palette_len)) {
        // Only a palette texture reads its palette.
        palette_len = 0;
    }
    const uint8_t *texels = tex_win.host + offset;
    const uint8_t *palette = palette_len ? pal_win.host + palette_offset : nullptr;
    hwaddr texel_address = tex_win.base + offset;
    // Null when the palette is out of the window, which by now can happen only for formats that do
    // not look colours up.
    hwaddr palette_address = palette ? pal_win.base + palette_offset : 0;
    // Writes before the hash are in what it covers: fold them in now, so
    // the next draw does not take them for new ones.
    pgraph_drain_dirty(d, texel_address, reads);
    if (palette) {
        pgraph_drain_dirty(d, palette_address, palette_len);
    }

    uint32_t addru = nv2a_field(address, TEXADDRESS_U);
    uint32_t addrv = nv2a_field(address, TEXADDRESS_V);
    uint32_t addrp = nv2a_field(address, TEXADDRESS_P);
    // V and R count only for textures that have those dimensions, matching the conditions under
    // which the wrap modes are applied below.
    if (addru >= std::size(pgraph_texture_addr_map) ||
        (l.dimensionality > 1 && addrv >= std::size(pgraph_texture_addr_map)) ||
        (l.dimensionality > 2 && addrp >= std::size(pgraph_texture_addr_map))) {
        bind_placeholder(d, i);
        return;
    }

    auto *key = g_new0(TextureCacheKey, 1);
    key->layout = l;
    // A palette change has to give a new key even when the indices stay the same, so both hashes
    // are combined. With no palette the second call gets length 0 and the texel pointer merely
    // stands in.
    key->content_hash = nv2a_hash_texture_bytes(texels, reads, 5003) ^
                        nv2a_hash_bytes(palette ? palette : texels, palette_len);
    pg->bytes_hashed += reads + palette_len;
    key->texels = texels;
    key->palette = palette ? palette : texels;
    // On a miss this runs texture_cache_load before returning, so the guest pointers in the key
    // must be valid here.
    auto *binding = static_cast<TextureObject *>(g_lru_cache_get(pg->texture_cache, key, nullptr));
    // Still unmarked after the lookup means a hit: the cache kept its own earlier key, and this
    // one is ours to free.
    if (!key->owned_by_cache) {
        g_free(key);
    } else {
        // A miss: the texture was built from these bytes.
        pg->bytes_uploaded += reads + (color_format == FORMAT_I8_A8R8G8B8 ? palette_len : 0);
    }
    // The stage's own reference, so the texture outlives its eviction from the cache while it is
    // bound here.
    binding->refcnt++;
    // A hit has not bound the texture yet, and the parameter calls below act on whatever is bound
    // to the target.
    glBindTexture(binding->gl_target, binding->gl_texture);

    GLenum target = binding->gl_target;
    uint32_t min_filter = nv2a_field(filter, TEXFILTER_MIN);
    // Rectangle textures have no mipmaps and GL refuses mipmap filters on them. The filter within
    // a level is kept: 3 and 5 become nearest, 4 and 6 linear.
    if (f.linear) {
        if (min_filter == 3 || min_filter == 5) {
            min_filter = 1;
        } else if (min_filter == 4 || min_filter == 6) {
            min_filter = 2;
        }
    }
    uint32_t mag_filter = nv2a_field(filter, TEXFILTER_MAG);
    // The field has six bits but the map eight entries, so larger values, like the zero entries,
    // leave the parameter as it is.
    if (min_filter < std::size(pgraph_texture_min_filter_map) &&
        pgraph_texture_min_filter_map[min_filter]) {
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER,
                        GLint(pgraph_texture_min_filter_map[min_filter]));
    }
    if (mag_filter < std::size(pgraph_texture_mag_filter_map) &&
        pgraph_texture_mag_filter_map[mag_filter]) {
        glTexParameteri(target, GL_TEXTURE_MAG_FILTER,
                        GLint(pgraph_texture_mag_filter_map[mag_filter]));
    }
    // Indexes the map without a check of its own, relying on the range test made before the key
    // was built.
    auto wrap = [&](GLenum pname, uint32_t mode) {
        if (pgraph_texture_addr_map[mode]) {
            glTexParameteri(target, pname, GLint(pgraph_texture_addr_map[mode]));
        }
    };
    wrap(GL_TEXTURE_WRAP_S, addru);
    if (l.dimensionality > 1) {
        wrap(GL_TEXTURE_WRAP_T, addrv);
    }
    if (l.dimensionality > 2) {
        wrap(GL_TEXTURE_WRAP_R, addrp);
    }
    if (fmt & TEXFMT_BORDER_SOURCE) {
        // The register packs alpha in the top byte, then red, green and blue, while GL wants RGBA.
        // 0x80FF0000 becomes red 1, green 0, blue 0 and alpha 128 / 255, about 0.5.
        GLfloat color[4] = {
            GLfloat((border >> 16) & 0xFF) / 255.0f,
            GLfloat((border >> 8) & 0xFF) / 255.0f,
            GLfloat(border & 0xFF) / 255.0f,
            GLfloat((border >> 24) & 0xFF) / 255.0f,
        };
        glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, color);
    }

    // Hands over the reference taken after the lookup and releases the previous texture.
    set_stage_texture(pg, i, binding);
    pg->stage_dirty[i] = false;
    // Recorded for the test at the next draw. The length is what was hashed, not the nominal
    // length, so a write into a rectangle's last row is noticed as well.
    src.texel_address = texel_address;
    src.texel_len = reads;
    src.palette_address = palette_address;
    src.palette_len = palette ? palette_len : 0;
    src.seen_generation = pg->write_generation;
}

} // namespace

// Numbers beyond the map and unmapped formats give false, so callers may pass a raw register
// field.
bool texture_format_is_linear(uint32_t color_format)
{
    return color_format < kelvin_color_format_map.size() &&
           kelvin_color_format_map[color_format].linear;
}

uint64_t nv2a_hash_bytes(const void *data, size_t len)
{
    return XXH64(data, len, 0);
}

// Every byte goes into the hash, whatever the third argument is, so the key reflects the whole
// range and not a sample of it.
uint64_t nv2a_hash_texture_bytes(const void *data, size_t len, unsigned)
{
    return XXH64(data, len, 0);
}

// The content hash is already stored in the key, so a lookup hashes just the small layout here and
// folds the two into 32 bits.
unsigned texture_key_hash(const void *key)
{
    auto *k = static_cast<const TextureCacheKey *>(key);
    return unsigned(nv2a_hash_bytes(&k->layout, sizeof(k->layout)) ^ k->content_hash);
}

// Texels are not compared: two textures of one layout count as equal when their 64-bit content
// hashes match.
int texture_key_equal(const void *a, const void *b)
{
    auto *ka = static_cast<const TextureCacheKey *>(a);
    auto *kb = static_cast<const TextureCacheKey *>(b);
    return memcmp(&ka->layout, &kb->layout, sizeof(TextureLayout)) == 0 &&
           ka->content_hash == kb->content_hash;
}

// Frees the key alone; its texel and palette pointers refer to guest memory that it does not own.
void texture_key_free(void *key)
{
    g_free(key);
}

// Turns the three formats GL cannot take directly into tight rows of bytes. An empty result tells
// the caller to use its source as it is, which also happens for any depth other than 1. A palette
// source needs 256 readable entries.
std::vector<uint8_t> texture_convert_data(const TextureLayout &l, const uint8_t *texels,
                                          const uint8_t *palette, unsigned width, unsigned height,
                                          unsigned depth, size_t row_pitch)
{
    std::vector<uint8_t> out;
    if (depth != 1) {
        return out;
    }
    switch (l.color_format) {
    case FORMAT_I8_A8R8G8B8:
        out.resize(size_t(width) * height * 4);
        for (unsigned y = 0; y < height; y++) {
            for (unsigned x = 0; x < width; x++) {
                uint8_t index = texels[y * row_pitch + x];
                // Entries are copied as they stand, since the format map has GL read them as BGRA.
                memcpy(&out[(size_t(y) * width + x) * 4], palette + size_t(index) * 4, 4);
            }
        }
        break;
    case FORMAT_LU_IMAGE_CR8YB8CB8YA8:
        out.resize(size_t(width) * height * 4);
        for (unsigned y = 0; y < height; y++) {
            // Rows are taken as packed at two bytes per pixel regardless of row_pitch;
            // prepare_stage sizes its read range to match.
            const uint8_t *row = texels + size_t(y) * width * 2;
            for (unsigned x = 0; x < width; x++) {
                // Two pixels share four bytes: Y0, U, Y1, V. Pixel 2 takes its Y from byte 4 and
                // pixel 3 from byte 6, and both use U from byte 5 and V from byte 7.
                int yv = row[2 * x];
                int u, v;
                if (x % 2 == 0) {
                    u = row[2 * x + 1];
                    // The last pixel of an odd-width row has no V of its own.
                    v = 2 * x + 3 < 2 * width ? row[2 * x + 3] : 128;
                } else {
                    u = row[2 * x - 1];
                    v = row[2 * x + 1];
                }
                u -= 128;
                v -= 128;
                // Equals 298 * (yv - 16), video-range luma scaled by 256. With neutral chroma, 16
                // gives 0 and 235 gives (65262 + 128) >> 8 = 255. Chroma can push a sum outside a
                // byte, hence the clamps.
                int c = 298 * yv - 4768;
                uint8_t *px = &out[(size_t(y) * width + x) * 4];
                px[0] = uint8_t(clamp_byte((409 * v + c + 128) >> 8));
                px[1] = uint8_t(clamp_byte((c - 208 * v - 100 * u + 128) >> 8));
                px[2] = uint8_t(clamp_byte((516 * u + c + 128) >> 8));
                px[3] = 255;
            }
        }
        break;
    case FORMAT_R6G5B5:
        out.resize(size_t(width) * height * 3);
        for (unsigned y = 0; y < height; y++) {
            for (unsigned x = 0; x < width; x++) {
                const uint8_t *p = texels + y * row_pitch + size_t(x) * 2;
                // Flips the top bit of both 5-bit fields, turning signed values into an ascending
                // 0 to 31: -16 becomes 0 and 15 becomes 31.
                unsigned c = (unsigned(p[0]) | unsigned(p[1]) << 8) ^ 0x0210;
                int8_t *px = reinterpret_cast<int8_t *>(&out[(size_t(y) * width + x) * 3]);
                // The upper six bits are unsigned and fill the positive half: 0 stays 0 and 63
                // becomes 127.
                px[0] = int8_t(((c >> 10) * 127) / 63);
                // The 0 to 31 range stretches over the signed byte, 0 to -128 and 31 to 127. The
                // cast to int comes before the subtraction so that the result can go below zero.
                px[1] = int8_t(int(((c >> 5) & 31) * 255) / 31 - 128);
                px[2] = int8_t(int((c & 31) * 255) / 31 - 128);
            }
        }
        break;
    }
    return out;
}

// Makes the GL texture for a layout that prepare_stage has already checked, as the format indexes
// the map directly. The object comes back with one reference, and its texture stays bound to the
// active unit.
TextureObject *texture_object_create(const TextureLayout &l, const uint8_t *texels,
                                     const uint8_t *palette)
{
    const TextureFormatInfo &f = kelvin_color_format_map[l.color_format];
    GLuint tex;
    glGenTextures(1, &tex);
    GLenum target;
    if (l.cubemap) {
        target = GL_TEXTURE_CUBE_MAP;
    } else if (f.linear) {
        target = GL_TEXTURE_RECTANGLE;
    } else {
        target = l.dimensionality == 3 ? GL_TEXTURE_3D : GL_TEXTURE_2D;
    }
    glBindTexture(target, tex);
    if (target == GL_TEXTURE_CUBE_MAP) {
        uint64_t face = level_chain_length(l, f);
        for (unsigned k = 0; k < 6; k++) {
            // GL numbers the six face targets consecutively from positive X, so face k starts k
            // chains into the guest's texels.
            texture_upload_levels(GL_TEXTURE_CUBE_MAP_POSITIVE_X + k, l, texels + k * face,
                                  palette);
        }
    } else {
        texture_upload_levels(target, l, texels, palette);
    }
    if (!f.linear) {
        glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, GLint(l.min_level));
        // GL expects levels up to 1000 by default, and a mipmap filter on a shorter chain would
        // leave the texture incomplete.
        glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, GLint(l.levels - 1));
    }
    // GL_ZERO is 0, so one zero entry does not mean there is no mask: format 0x28 starts with it.
    // All four must be 0 to skip the call.
    if (f.gl_swizzle_mask[0] || f.gl_swizzle_mask[1] || f.gl_swizzle_mask[2] ||
        f.gl_swizzle_mask[3]) {
        glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, f.gl_swizzle_mask);
    }
    return new TextureObject{target, tex, 1};
}

// Shared by the cache, the stages and the placeholder's owner. The last release deletes the GL
// texture too, so it needs the GL context current.
void texture_object_release(void *object)
{
    auto *obj = static_cast<TextureObject *>(object);
    g_return_if_fail(obj->refcnt > 0);
    if (--obj->refcnt == 0) {
        glDeleteTextures(1, &obj->gl_texture);
        delete obj;
    }
}

// Call before each draw with the GL context current. The active texture unit is left wherever the
// last stage that needed GL calls put it.
void pgraph_prepare_textures(NV2AState *d)
{
    for (unsigned i = 0; i < NV2A_MAX_TEXTURES; i++) {
        prepare_stage(d, i);
    }
}

void pgraph_textures_init(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    // The cache frees its keys with texture_key_free and drops its texture references with
    // texture_object_release, so an evicted texture still held by a stage lives on.
    pg->texture_cache = g_lru_cache_new(G_TYPE_NONE, nullptr, texture_key_free, G_TYPE_NONE,
                                        nullptr, texture_object_release, texture_key_hash_g,
                                        texture_key_equal_g, texture_cache_load, nullptr, nullptr);
    g_lru_cache_set_max_size(pg->texture_cache, 512);

    GLuint tex;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    const uint8_t black[4] = {0, 0, 0, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, black);
    // A single level, declared as such, keeps the texture complete under GL's default minification
    // filter, which uses mipmaps.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The initial reference is the engine's own, so stages dropping the placeholder cannot delete
    // it.
    pg->placeholder_texture = new TextureObject{GL_TEXTURE_2D, tex, 1};
}

// Drops the stages' references, then the cache's, then the engine's hold on the placeholder, each
// texture going with its last reference. The pointers are cleared, so a second call finds nothing
// to release.
void pgraph_textures_destroy(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    for (unsigned i = 0; i < NV2A_MAX_TEXTURES; i++) {
        set_stage_texture(pg, i, nullptr);
    }
    if (pg->texture_cache) {
        g_object_unref(pg->texture_cache);
        pg->texture_cache = nullptr;
    }
    if (pg->placeholder_texture) {
        texture_object_release(pg->placeholder_texture);
        pg->placeholder_texture = nullptr;
    }
}
