// The NV2A's saved state: one subsection per register block, each with
// its version, after the PCI header.  The small blocks and the VGA core are
// plain fields; the command FIFO (its pusher and puller positions, the
// channels' pointers and the entries not yet run) and the graphics engine
// (its context, the bound objects and the 3D method state) are written by
// one visitor each, which also reads them back.
//
// Saving needs the puller at rest: it pauses whenever the machine stops
// (the run-state hook), giving the entries it had not finished back to the
// queue and writing what it drew back into guest memory before guest RAM
// is saved.  A load rebuilds what derives from the registers: the display
// redraws from the CRT controller's registers, and the puller, when it
// starts, makes its GL surfaces and textures again from guest memory and
// empties its program and texture caches.
//
// A stream without the NV2A's section (made before it had one) still
// loads; the device then keeps the state it had, and a warning says the
// display was not in the stream.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "block/aio.h"
#include "exec/ram_addr.h"
#include "migration/register.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/main-loop.h"
#include "util/timer.h"

namespace {

NV2AState *dev_of(void *opaque)
{
    return static_cast<NV2AState *>(opaque);
}

// Reads or writes the fields it is shown, in order.
struct Visit {
    ZYVAFile *f;
    bool load;

    void u32(uint32_t &v)
    {
        if (load) {
            v = zyva_file_get_be32(f);
        } else {
            zyva_file_put_be32(f, v);
        }
    }
    void u64(uint64_t &v)
    {
        if (load) {
            v = zyva_file_get_be64(f);
        } else {
            zyva_file_put_be64(f, v);
        }
    }
    void b(bool &v)
    {
        if (load) {
            v = zyva_file_get_byte(f) != 0;
        } else {
            zyva_file_put_byte(f, v ? 1 : 0);
        }
    }
    void u8(uint8_t &v)
    {
        if (load) {
            v = uint8_t(zyva_file_get_byte(f));
        } else {
            zyva_file_put_byte(f, v);
        }
    }
    void f32(float &v)
    {
        uint32_t bits = std::bit_cast<uint32_t>(v);
        u32(bits);
        v = std::bit_cast<float>(bits);
    }
    void words(uint32_t *w, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            u32(w[i]);
        }
    }
    // A length the stream brings, refused above max.
    bool length(uint32_t &n, uint32_t max)
    {
        u32(n);
        return n <= max;
    }
};

// ---- What the registers and methods can leave ----
//
// A saved value is taken only when a register or a method could have
// produced it: anything else would reach the pusher, the draw or the
// guest's reads as a state the device never has.

// Instance addresses: a 16-bit register field or hash-table entry in
// units of 16 bytes.
constexpr uint64_t INSTANCE_MASK = 0xFFFF0;
// Push-buffer pointers are 32-bit registers, and so is every value taken
// from them.
constexpr uint64_t POINTER_MAX = 0xFFFFFFFF;
// Method fields of 16 bits (pitches, clip and blit rectangles), 4 bits
// (formats, type, anti-aliasing) and 8 bits (swizzled sizes).
constexpr uint32_t FIELD16_MAX = 0xFFFF;
constexpr uint32_t FIELD8_MAX = 0xFF;
constexpr uint32_t FIELD4_MAX = 0xF;
// The header's method field, advanced within 14 bits in steps of 4, and
// its 11-bit count, which only counts down.
constexpr uint32_t FIFO_METHOD_MAX = 0x3FFC;
constexpr uint32_t FIFO_METHOD_COUNT_MAX = 0x7FF;
// A hash-table entry's engine field.
constexpr uint32_t FIFO_ENGINE_MAX = 3;
constexpr uint32_t FIFO_ERROR_MAX = 7;
// The trapped-method register's fields.
constexpr uint32_t TRAP_METHOD_MAX = 0x1FFF;
// The 2D surfaces' offset methods keep 27 bits, the vertex arrays' 31.
constexpr uint64_t SURFACES_2D_OFFSET_MAX = 0x07FFFFFF;
constexpr uint64_t VERTEX_OFFSET_MAX = 0x7FFFFFFF;
// The only interrupts the graphics engine raises.
constexpr uint32_t PGRAPH_INTERRUPTS = NV_PGRAPH_INTR_CONTEXT_SWITCH | NV_PGRAPH_INTR_ERROR;

constexpr bool is_instance(uint64_t address)
{
    return !(address & ~INSTANCE_MASK);
}

bool cache1_in_range(const Cache1State &c)
{
    return c.channel_id < NV2A_NUM_CHANNELS && c.subchannel < NV2A_NUM_SUBCHANNELS &&
           c.mode <= FIFO_DMA && c.method <= FIFO_METHOD_MAX && !(c.method & 3) &&
           c.method_count <= FIFO_METHOD_COUNT_MAX && c.error <= FIFO_ERROR_MAX &&
           is_instance(c.pushbuf_object) && c.return_get <= POINTER_MAX &&
           c.jump_shadow <= POINTER_MAX && c.current_engine <= FIFO_ENGINE_MAX;
}

bool channel_pointers_in_range(std::span<const ChannelPointers> channels)
{
    return std::ranges::all_of(channels, [](const ChannelPointers &ch) {
        return ch.put <= POINTER_MAX && ch.get <= POINTER_MAX;
    });
}

// Each class's record as its own methods set it; the handle methods give
// instance addresses.
bool object_in_range(const BoundObject &o)
{
    const Surfaces2DState &s = o.surfaces_2d;
    const BlitState &b = o.blit;
    const Kelvin3DState &k = o.kelvin;
    return is_instance(s.source_dma) && is_instance(s.dest_dma) && s.source_pitch <= FIELD16_MAX &&
           s.dest_pitch <= FIELD16_MAX && s.source_offset <= SURFACES_2D_OFFSET_MAX &&
           s.dest_offset <= SURFACES_2D_OFFSET_MAX && is_instance(b.surfaces_instance) &&
           b.in_x <= FIELD16_MAX && b.in_y <= FIELD16_MAX && b.out_x <= FIELD16_MAX &&
           b.out_y <= FIELD16_MAX && b.width <= FIELD16_MAX && b.height <= FIELD16_MAX &&
           is_instance(k.notifier_dma) && is_instance(k.state_dma) && is_instance(k.semaphore_dma);
}

bool surfaces_in_range(const GraphicsEngine *pg)
{
    const SurfaceGeometry &g = pg->surface_shape;
    bool ok = g.depth_float <= 1 && g.color_format <= FIELD4_MAX && g.zeta_format <= FIELD4_MAX &&
              g.anti_aliasing <= FIELD4_MAX && g.width_log2 <= FIELD8_MAX &&
              g.height_log2 <= FIELD8_MAX && g.clip_x <= FIELD16_MAX && g.clip_y <= FIELD16_MAX &&
              g.clip_width <= FIELD16_MAX && g.clip_height <= FIELD16_MAX &&
              pg->surface_type <= FIELD4_MAX;
    for (const SurfaceTarget *s : {&pg->surface_color, &pg->surface_zeta}) {
        ok &= s->pitch <= FIELD16_MAX && s->offset <= POINTER_MAX;
    }
    return ok;
}

bool engine_in_range(const GraphicsEngine *pg)
{
    // The context pointers address instance memory as their registers
    // mask them.
    bool ok = !(pg->pending_interrupts & ~PGRAPH_INTERRUPTS) &&
              pg->channel_id < NV2A_NUM_CHANNELS && pg->resume_phase <= NV2A_RESUME_SWITCHED &&
              is_instance(pg->channel_table_addr) && is_instance(pg->channel_context_addr) &&
              pg->trap_method <= TRAP_METHOD_MAX && pg->trap_subchannel < NV2A_NUM_SUBCHANNELS &&
              pg->trap_channel < NV2A_NUM_CHANNELS;
    for (const ChannelContext &ctx : pg->channel_contexts) {
        ok &= ctx.ctx_subchannel < NV2A_NUM_SUBCHANNELS;
    }
    for (const SubchannelBinding &s : pg->subchannels) {
        ok &= is_instance(s.bound_instance) && object_in_range(s.bound_object);
    }
    for (uint64_t dma : {pg->dma_color, pg->dma_zeta, pg->dma_a, pg->dma_b, pg->report_dma,
                         pg->vertex_dma_a, pg->vertex_dma_b}) {
        ok &= is_instance(dma);
    }
    return ok && surfaces_in_range(pg);
}

bool attributes_in_range(const GraphicsEngine *pg)
{
    return std::ranges::all_of(pg->vertex_attributes, [](const VertexAttribState &a) {
        return a.offset <= VERTEX_OFFSET_MAX;
    });
}

// ---- The command FIFO ----

void visit_cache1(Visit &v, Cache1State *c)
{
    v.u32(c->channel_id);
    v.u32(c->mode);
    v.b(c->push_enable);
    v.b(c->dma_fetch_enable);
    v.b(c->fetch_suspended);
    v.u64(c->pushbuf_object);
    v.b(c->nonincreasing);
    v.u32(c->method);
    v.u32(c->subchannel);
    v.u32(c->method_count);
    v.u32(c->data_count);
    v.b(c->in_subroutine);
    v.u64(c->return_get);
    v.u64(c->jump_shadow);
    v.u32(c->command_shadow);
    v.u32(c->last_data);
    v.u32(c->error);
    v.b(c->pull_enable);
    for (auto &e : c->subchannel_engine) {
        uint32_t engine = e;
        v.u32(engine);
        e = engine & 3;
    }
    v.u32(c->current_engine);
}

// A refused section has already written what it read before the check
// that refused it: the values are put back as the load found them, so that
// none out of range stays in the device for a later run to index with (a
// failed loadvm leaves the machine to go on).
template <typename Fn> std::vector<uint8_t> visit_to_bytes(Fn &&visit)
{
    GByteArray *bytes = g_byte_array_new();
    ZYVAFile *out = zyva_file_new_output_buffer(bytes);
    Visit v{out, false};
    visit(v);
    zyva_file_close(out);
    std::vector<uint8_t> copy(bytes->data, bytes->data + bytes->len);
    g_byte_array_unref(bytes);
    return copy;
}

template <typename Fn> void visit_from_bytes(const std::vector<uint8_t> &bytes, Fn &&visit)
{
    ZYVAFile *in = zyva_file_new_input_buffer(bytes);
    Visit v{in, true};
    visit(v);
    zyva_file_close(in);
}

void visit_pointers(Visit &v, NV2AState *d)
{
    for (ChannelPointers &ch : d->channel_pointers) {
        v.u64(ch.put);
        v.u64(ch.get);
        v.u32(ch.reference);
    }
}

void visit_fifo_registers(Visit &v, NV2AState *d)
{
    visit_cache1(v, &d->pfifo.cache1);
    visit_pointers(v, d);
}

int pfifo_state_put(ZYVAFile *f, void *pv, size_t, const VMStateField *, ZJSON *)
{
    NV2AState *d = dev_of(pv);
    Visit v{f, false};
    visit_fifo_registers(v, d);
    std::vector<uint32_t> words = pfifo_queued_words(d);
    auto n = uint32_t(words.size());
    v.u32(n);
    v.words(words.data(), n);
    return 0;
}

int pfifo_state_get(ZYVAFile *f, void *pv, size_t, const VMStateField *)
{
    NV2AState *d = dev_of(pv);
    Cache1State *c = &d->pfifo.cache1;
    const std::vector<uint8_t> before = visit_to_bytes([&](Visit &s) { visit_fifo_registers(s, d); });
    Visit v{f, true};
    visit_fifo_registers(v, d);
    // The channel indexes the pointers, the subchannel the bindings.
    if (!cache1_in_range(*c) || !channel_pointers_in_range(d->channel_pointers)) {
        visit_from_bytes(before, [&](Visit &s) { visit_fifo_registers(s, d); });
        error_report("nv2a: saved FIFO state out of range");
        return -EINVAL;
    }
    uint32_t n = 0;
    if (!v.length(n, 4 * uint32_t(NV2A_QUEUE_LIMIT + NV2A_PUSH_RUN))) {
        error_report("nv2a: saved FIFO queue of %u words is too long", n);
        return -EINVAL;
    }
    std::vector<uint32_t> words(n);
    v.words(words.data(), n);
    if (zyva_file_get_error(f)) {
        return zyva_file_get_error(f);
    }
    if (!pfifo_load_words(d, words)) {
        error_report("nv2a: saved FIFO queue holds an entry no queue can");
        return -EINVAL;
    }
    return 0;
}

const VMStateInfo pfifo_state_info = {
    .name = "nv2a-fifo",
    .get = pfifo_state_get,
    .put = pfifo_state_put,
};

// ---- The graphics engine ----

void visit_object(Visit &v, BoundObject &o)
{
    v.u8(o.graphics_class);
    Surfaces2DState &s = o.surfaces_2d;
    v.u64(s.source_dma);
    v.u64(s.dest_dma);
    v.u32(s.pixel_format);
    v.u32(s.source_pitch);
    v.u32(s.dest_pitch);
    v.u64(s.source_offset);
    v.u64(s.dest_offset);
    BlitState &b = o.blit;
    v.u64(b.surfaces_instance);
    v.u32(b.operation);
    v.u32(b.in_x);
    v.u32(b.in_y);
    v.u32(b.out_x);
    v.u32(b.out_y);
    v.u32(b.width);
    v.u32(b.height);
    Kelvin3DState &k = o.kelvin;
    v.u64(k.notifier_dma);
    v.u64(k.state_dma);
    v.u64(k.semaphore_dma);
    v.u32(k.semaphore_offset);
}

void visit_constants(Visit &v, VertexConstant *c, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        v.words(c[i].data, 4);
        // Every row goes to the next draw's program again.
        c[i].dirty = true;
    }
}

// Everything but the collections of a draw in progress.
void visit_engine(Visit &v, GraphicsEngine *pg)
{
    v.u32(pg->pending_interrupts);
    v.u32(pg->interrupt_enable);
    v.u64(pg->channel_table_addr);
    v.u64(pg->channel_context_addr);
    v.u32(pg->trap_method);
    v.u32(pg->trap_subchannel);
    v.u32(pg->trap_channel);
    v.words(pg->trap_data, 2);
    v.u32(pg->trap_source);
    v.b(pg->method_access);
    v.u32(pg->channel_id);
    v.b(pg->channel_valid);
    for (ChannelContext &ctx : pg->channel_contexts) {
        v.b(ctx.uses_3d);
        v.u32(ctx.ctx_subchannel);
    }
    v.u32(pg->resume_phase);
    for (SubchannelBinding &s : pg->subchannels) {
        v.u64(s.bound_instance);
        visit_object(v, s.bound_object);
    }
    for (uint64_t *dma : {&pg->dma_color, &pg->dma_zeta, &pg->dma_a, &pg->dma_b, &pg->report_dma,
                          &pg->vertex_dma_a, &pg->vertex_dma_b}) {
        v.u64(*dma);
    }
    SurfaceGeometry &g = pg->surface_shape;
    for (uint32_t *w :
         {&g.depth_float, &g.color_format, &g.zeta_format, &g.width_log2, &g.height_log2, &g.clip_x,
          &g.clip_y, &g.clip_width, &g.clip_height, &g.anti_aliasing}) {
        v.u32(*w);
    }
    v.u32(pg->surface_type);
    for (SurfaceTarget *s : {&pg->surface_color, &pg->surface_zeta}) {
        v.u32(s->pitch);
        v.u64(s->offset);
    }

    for (bool &on : pg->texture_matrix_on) {
        v.b(on);
    }
    for (auto &m : pg->bump_matrices) {
        v.words(m, 4);
    }
    for (auto &w : pg->program_words) {
        v.words(w, 4);
    }
    visit_constants(v, pg->vertex_constants, NV2A_VERTEXSHADER_CONSTANTS);
    visit_constants(v, pg->ltctxa, NV2A_LTCTXA_COUNT);
    visit_constants(v, pg->ltctxb, NV2A_LTCTXB_COUNT);
    visit_constants(v, pg->ltc1, NV2A_LTC1_COUNT);
    pg->vertex_constants_dirty = pg->light_constants_dirty = true;
    for (auto *lights : {pg->light_infinite_half_vector, pg->light_infinite_direction,
                         pg->light_local_position, pg->light_local_attenuation}) {
        for (int i = 0; i < NV2A_MAX_LIGHTS; i++) {
            v.words(lights[i], 3);
        }
    }
    v.b(pg->program_constant_writes);
    v.b(pg->zpass_counting);
    v.u32(pg->zpass_count);
}

// The vertex attributes: where their data lie, their format and their
// current value.
void visit_attributes(Visit &v, NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    for (unsigned i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++) {
        VertexAttribState &a = pg->vertex_attributes[i];
        v.b(a.dma_select);
        v.u64(a.offset);
        for (float &x : a.inline_value) {
            v.f32(x);
        }
        uint32_t format = a.format | a.count << 4 | a.stride << 8;
        v.u32(format);
        if (v.load) {
            // As the format method took it, with its checks.
            pgraph_set_vertex_format(d, i, format);
        }
    }
}

// The collections of a draw between its begin and its end.
bool visit_collections(Visit &v, GraphicsEngine *pg)
{
    v.b(pg->draw_ready);
    v.u32(pg->draw_primitive);
    if (pg->draw_primitive > 10) {
        return false;
    }
    if (!v.length(pg->inline_array_length, NV2A_MAX_BATCH_LENGTH)) {
        return false;
    }
    v.words(pg->inline_array, pg->inline_array_length);
    if (!v.length(pg->inline_elements_length, NV2A_MAX_BATCH_LENGTH)) {
        return false;
    }
    v.words(pg->inline_elements, pg->inline_elements_length);
    if (!v.length(pg->inline_buffer_length, NV2A_MAX_BATCH_LENGTH)) {
        return false;
    }
    for (VertexAttribState &a : pg->vertex_attributes) {
        bool has = a.inline_buffer != nullptr;
        v.b(has);
        if (v.load) {
            g_free(a.inline_buffer);
            a.inline_buffer = has ? g_new0(float, size_t(NV2A_MAX_BATCH_LENGTH) * 4) : nullptr;
        }
        if (has) {
            for (size_t k = 0; k < size_t(pg->inline_buffer_length) * 4; k++) {
                v.f32(a.inline_buffer[k]);
            }
        }
    }
    if (!v.length(pg->draw_arrays_length, NV2A_MAX_DRAW_RANGES)) {
        return false;
    }
    v.u32(pg->draw_arrays_end);
    for (uint32_t r = 0; r < pg->draw_arrays_length; r++) {
        auto start = uint32_t(pg->gl_draw_arrays_start[r]);
        auto count = uint32_t(pg->gl_draw_arrays_count[r]);
        v.u32(start);
        v.u32(count);
        pg->gl_draw_arrays_start[r] = int32_t(start);
        pg->gl_draw_arrays_count[r] = int32_t(count);
    }
    return true;
}

void visit_engine_state(Visit &v, NV2AState *d)
{
    visit_engine(v, &d->pgraph);
    visit_attributes(v, d);
    visit_collections(v, &d->pgraph);
}

int pgraph_state_put(ZYVAFile *f, void *pv, size_t, const VMStateField *, ZJSON *)
{
    NV2AState *d = dev_of(pv);
    Visit v{f, false};
    visit_engine_state(v, d);
    return 0;
}

int pgraph_state_get(ZYVAFile *f, void *pv, size_t, const VMStateField *)
{
    NV2AState *d = dev_of(pv);
    GraphicsEngine *pg = &d->pgraph;
    const std::vector<uint8_t> before = visit_to_bytes([&](Visit &s) { visit_engine_state(s, d); });
    auto refuse = [&](const char *what) {
        visit_from_bytes(before, [&](Visit &s) { visit_engine_state(s, d); });
        if (what) {
            error_report("nv2a: saved %s out of range", what);
        }
        return zyva_file_get_error(f) ? zyva_file_get_error(f) : -EINVAL;
    };
    Visit v{f, true};
    visit_engine(v, pg);
    if (zyva_file_get_error(f)) {
        return refuse(nullptr);
    }
    if (!engine_in_range(pg)) {
        return refuse("graphics engine state");
    }
    visit_attributes(v, d);
    if (zyva_file_get_error(f)) {
        return refuse(nullptr);
    }
    if (!attributes_in_range(pg)) {
        return refuse("vertex attributes");
    }
    if (!visit_collections(v, pg)) {
        return refuse("draw collections");
    }
    if (zyva_file_get_error(f)) {
        return refuse(nullptr);
    }
    return 0;
}

const VMStateInfo pgraph_state_info = {
    .name = "nv2a-graphics",
    .get = pgraph_state_get,
    .put = pgraph_state_put,
};

// A field the visitor above writes: the whole record.
constexpr VMStateField visited(const char *name, const VMStateInfo *info)
{
    VMStateField f{};
    f.name = name;
    f.offset = 0;
    f.size = 1;
    f.info = info;
    f.flags = VMS_SINGLE;
    return f;
}

// ---- The descriptions ----

bool always(void *)
{
    return true;
}

const VMStateField pmc_fields[] = {
    VMSTATE_UINT32(pmc.pending_interrupts, NV2AState),
    VMSTATE_UINT32(pmc.interrupt_enable, NV2AState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_pmc = {
    .name = "nv2a/pmc",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = pmc_fields,
};

const VMStateField ptimer_fields[] = {
    VMSTATE_UINT32(ptimer.pending_interrupts, NV2AState),
    VMSTATE_UINT32(ptimer.interrupt_enable, NV2AState),
    VMSTATE_UINT32(ptimer.numerator, NV2AState),
    VMSTATE_UINT32(ptimer.denominator, NV2AState),
    VMSTATE_UINT32(ptimer.alarm_time, NV2AState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_ptimer = {
    .name = "nv2a/ptimer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = ptimer_fields,
};

const VMStateField pfb_fields[] = {
    VMSTATE_UINT32_ARRAY(pfb.regs, NV2AState, 0x1000),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_pfb = {
    .name = "nv2a/pfb",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = pfb_fields,
};

const VMStateField pvideo_fields[] = {
    VMSTATE_UINT32_ARRAY(pvideo.regs, NV2AState, 0x1000),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_pvideo = {
    .name = "nv2a/pvideo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = pvideo_fields,
};

const VMStateField pcrtc_fields[] = {
    VMSTATE_UINT32(pcrtc.pending_interrupts, NV2AState),
    VMSTATE_UINT32(pcrtc.interrupt_enable, NV2AState),
    VMSTATE_UINT64(pcrtc.start, NV2AState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_pcrtc = {
    .name = "nv2a/pcrtc",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = pcrtc_fields,
};

const VMStateField pramdac_fields[] = {
    VMSTATE_UINT32(pramdac.core_clock_coeff, NV2AState),
    VMSTATE_UINT64(pramdac.core_clock_freq, NV2AState),
    VMSTATE_UINT32(pramdac.memory_clock_coeff, NV2AState),
    VMSTATE_UINT32(pramdac.video_clock_coeff, NV2AState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_pramdac = {
    .name = "nv2a/pramdac",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = pramdac_fields,
};

// The VGA-compatible registers behind PRMCIO and PRMVIO.
const VMStateField vga_fields[] = {
    VMSTATE_STRUCT(vga, NV2AState, 0, vmstate_vga_common, VgaCommonState),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_nv2a_vga = {
    .name = "nv2a/vga",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = vga_fields,
};

const VMStateField vblank_fields[] = {
    VMSTATE_TIMER_PTR(vblank_timer, NV2AState),
    VMSTATE_END_OF_LIST(),
};

// A stream without it keeps the blank that realize armed.
const VMStateDescription vmstate_nv2a_vblank = {
    .name = "nv2a/vblank",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = vblank_fields,
};

const VMStateField pfifo_fields[] = {
    VMSTATE_UINT32(pfifo.pending_interrupts, NV2AState),
    VMSTATE_UINT32(pfifo.interrupt_enable, NV2AState),
    VMSTATE_UINT32_ARRAY(pfifo.regs, NV2AState, 0x2000),
    visited("cache1", &pfifo_state_info),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_pfifo = {
    .name = "nv2a/pfifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = pfifo_fields,
};

const VMStateField pgraph_fields[] = {
    VMSTATE_UINT32_ARRAY(pgraph.regs, NV2AState, 0x2000),
    visited("engine", &pgraph_state_info),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_pgraph = {
    .name = "nv2a/pgraph",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = always,
    .fields = pgraph_fields,
};

const VMStateDescription *const nv2a_subsections[] = {
    &vmstate_pmc,     &vmstate_ptimer,   &vmstate_pfb,   &vmstate_pvideo, &vmstate_pcrtc,
    &vmstate_pramdac, &vmstate_nv2a_vga, &vmstate_pfifo, &vmstate_pgraph, &vmstate_nv2a_vblank,
    nullptr,
};

const VMStateField nv2a_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, NV2AState),
    VMSTATE_END_OF_LIST(),
};

void resume_if_running(void *opaque)
{
    if (runstate_is_running()) {
        pfifo_resume(dev_of(opaque));
    }
}

int nv2a_pre_save(void *opaque)
{
    NV2AState *d = dev_of(opaque);
    // The machine is normally stopped, and so is the puller; a save of a
    // running machine pauses it for the save.
    if (d->pfifo.puller_started) {
        pfifo_pause(d);
        bh_schedule(d->resume_bh);
    }
    return 0;
}

int nv2a_pre_load(void *opaque)
{
    NV2AState *d = dev_of(opaque);
    d->state_loaded = true;
    pfifo_pause(d);
    // Even a load that fails half-way leaves GL's objects behind.
    d->pgraph.reload_pending = true;
    return 0;
}

int nv2a_post_load(void *opaque, int)
{
    NV2AState *d = dev_of(opaque);
    d->pcrtc.start &= 0x07FFFFFF;
    d->state_loaded = true;
    // Every page is new to the GPU's readers and to the display.
    if (d->guest_ram) {
        memory_region_set_client_dirty(d->guest_ram, 0, d->guest_ram_size, DIRTY_MEMORY_NV2A);
        memory_region_set_client_dirty(d->guest_ram, 0, d->guest_ram_size, DIRTY_MEMORY_VGA);
    }
    vga_invalidate_scanlines(&d->vga, 0, INT32_MAX);
    d->pgraph.reload_pending = true;
    nv2a_update_interrupts(d);
    if (runstate_is_running()) {
        pfifo_resume(d);
    }
    return 0;
}

// A stream without the device's section leaves the device as it was.
int load_setup(ZYVAFile *f, void *opaque)
{
    NV2AState *d = dev_of(opaque);
    d->state_loaded = false;
    d->loading_file = f;
    return 0;
}

// Only a load that succeeded without the section is worth the warning: a
// failed one (a stream cut short, a cancelled migration, a section refused)
// has said why already, and the device is as it was anyway.
int load_cleanup(void *opaque)
{
    NV2AState *d = dev_of(opaque);
    const bool failed = d->loading_file && zyva_file_get_error(d->loading_file) != 0;
    d->loading_file = nullptr;
    if (!d->state_loaded && !failed) {
        warn_report("nv2a: the saved state holds no display state (made by a version without "
                    "it): the picture stays as it was until the guest sets it again");
    }
    d->state_loaded = true;
    return 0;
}

const SaveVMHandlers load_check_handlers = {
    .load_setup = load_setup,
    .load_cleanup = load_cleanup,
};

void run_state_changed(void *opaque, int running, RunState)
{
    NV2AState *d = dev_of(opaque);
    if (running) {
        pfifo_resume(d);
    } else {
        pfifo_pause(d);
    }
}

} // namespace

const VMStateDescription vmstate_nv2a = {
    .name = "nv2a",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = nv2a_pre_load,
    .post_load = nv2a_post_load,
    .pre_save = nv2a_pre_save,
    .fields = nv2a_fields,
    .subsections = nv2a_subsections,
};

void nv2a_vmstate_init(NV2AState *d)
{
    d->state_loaded = true;
    d->resume_bh = main_bh_new(resume_if_running, d);
    register_savevm_live(DEVICE(d), "nv2a-loaded", 0, 1, &load_check_handlers, d);
    d->vm_change = zyva_add_vm_change_state_handler(run_state_changed, d);
}

void nv2a_vmstate_cleanup(NV2AState *d)
{
    if (d->vm_change) {
        zyva_del_vm_change_state_handler(d->vm_change);
        d->vm_change = nullptr;
    }
    unregister_savevm(DEVICE(d), "nv2a-loaded", d);
    if (d->resume_bh) {
        bh_delete(d->resume_bh);
        d->resume_bh = nullptr;
    }
}
