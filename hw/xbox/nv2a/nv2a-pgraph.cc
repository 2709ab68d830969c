// The graphics engine: the PGRAPH registers through which the guest's
// driver services it, the three handshakes in which the puller waits for
// the guest (channel switch, notify interrupt, flip stall), the method
// dispatch into the classes' tables, and the engine's OpenGL set-up.
//
// The engine lock guards everything here.  The puller holds it while it
// runs a batch; every PGRAPH access holds it for its whole duration (with
// the big lock already taken).  To raise an interrupt the puller releases
// the engine lock, takes the big lock, and takes the engine lock again
// before it lets the big lock go, so the order big lock -> engine lock
// holds everywhere.  The waits end on the guest's answer or on shutdown.
// A lockstep puller (record/replay) never takes the big lock: the main
// loop holds it for the whole turn and raises the turn's interrupts after
// it, and the guest's answers ask for the next turn.
#include "util/osdep.h"

#include "hw/xbox/nv2a/nv2a-int.h"
#include "hw/xbox/nv2a/shader-program.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <cstring>

#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "util/error-report.h"
#include "util/main-loop.h"

namespace {

constexpr hwaddr PGRAPH_INTR = 0x100;
constexpr hwaddr PGRAPH_NSOURCE = 0x108;
constexpr hwaddr PGRAPH_INTR_EN = 0x140;
constexpr hwaddr PGRAPH_CTX_CONTROL = 0x144;
constexpr hwaddr PGRAPH_CTX_USER = 0x148;
constexpr hwaddr PGRAPH_TRAPPED_ADDR = 0x704;
constexpr hwaddr PGRAPH_TRAPPED_DATA_LOW = 0x708;
constexpr hwaddr PGRAPH_SURFACE = 0x710;
constexpr hwaddr PGRAPH_INCREMENT = 0x71C;
constexpr hwaddr PGRAPH_FIFO = 0x720;
constexpr hwaddr PGRAPH_CHANNEL_CTX_TABLE = 0x780;
constexpr hwaddr PGRAPH_CHANNEL_CTX_POINTER = 0x784;
constexpr hwaddr PGRAPH_CHANNEL_CTX_TRIGGER = 0x788;

constexpr uint32_t CTX_CONTROL_CHID_VALID = 1 << 16;
constexpr uint32_t CTX_USER_CHANNEL_3D = 0x00000001;
constexpr uint32_t CTX_USER_CHANNEL_3D_VALID = 0x00000010;
constexpr uint32_t CTX_USER_SUBCH = 0x0000E000;
constexpr uint32_t CTX_USER_CHID = 0x1F000000;
constexpr uint32_t TRAPPED_ADDR_MTHD = 0x00001FFF;
constexpr uint32_t TRAPPED_ADDR_SUBCH = 0x00070000;
constexpr uint32_t TRAPPED_ADDR_CHID = 0x01F00000;
constexpr uint32_t SURFACE_WRITE_3D = 0x00700000;
constexpr uint32_t SURFACE_READ_3D = 0x07000000;
constexpr uint32_t SURFACE_MODULO_3D = 0x70000000;
constexpr uint32_t INCREMENT_READ_3D = 1 << 1;
constexpr uint32_t CTX_TRIGGER_READ_IN = 1 << 0;

constexpr uint32_t NOTIFY_METHOD = 0x100;

NV2AState *dev_of(void *opaque)
{
    return static_cast<NV2AState *>(opaque);
}

void load_context_word(GraphicsEngine *pg, uint32_t w)
{
    pg->channel_id = nv2a_field(w, CTX_USER_CHID);
    ChannelContext &ctx = pg->channel_contexts[pg->channel_id];
    ctx.uses_3d = w & CTX_USER_CHANNEL_3D;
    ctx.ctx_subchannel = nv2a_field(w, CTX_USER_SUBCH);
}

// Raises a PGRAPH interrupt from the puller: the big lock comes before
// the engine lock.  set_bits go into pending under the big lock.
void raise_interrupt(NV2AState *d, uint32_t set_bits)
{
    GraphicsEngine *pg = &d->pgraph;
    if (d->pfifo.lockstep) {
        pg->pending_interrupts |= set_bits;
        d->pfifo.irq_due = true;
        return;
    }
    nv2a_mutex_unlock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    nv2a_check_big_lock_order();
    zyva_mutex_lock_iothread();
    pg->pending_interrupts |= set_bits;
    nv2a_update_interrupts(d);
    nv2a_mutex_lock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    zyva_mutex_unlock_iothread();
}

// Ends the wait of an entry because the puller stops.
bool give_up(GraphicsEngine *pg)
{
    pg->entry_abandoned = true;
    return false;
}

// Waits on cond while pending has bit; false when the puller stops first.
bool wait_cleared(NV2AState *d, uint32_t bit)
{
    GraphicsEngine *pg = &d->pgraph;
    while (pg->pending_interrupts & bit) {
        if (d->puller_stop) {
            return give_up(pg);
        }
        pfifo_wait_for_guest(d, &pg->intr_cleared);
    }
    return true;
}

[[noreturn]] void setup_failed(const char *check)
{
    error_report("nv2a: the OpenGL context lacks what the GPU needs: %s", check);
    exit(1);
}

#define SETUP_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            setup_failed(#cond);                                                                   \
        }                                                                                          \
    } while (0)

} // namespace

uint64_t pgraph_block_read(void *opaque, hwaddr addr, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    GraphicsEngine *pg = &d->pgraph;
    nv2a_mutex_lock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    uint64_t r;
    switch (addr) {
    case PGRAPH_INTR:
        r = pg->pending_interrupts;
        break;
    case PGRAPH_NSOURCE:
        r = pg->trap_source;
        break;
    case PGRAPH_INTR_EN:
        r = pg->interrupt_enable;
        break;
    case PGRAPH_CTX_USER: {
        const ChannelContext &ctx = pg->channel_contexts[pg->channel_id];
        uint32_t w = CTX_USER_CHANNEL_3D_VALID | (ctx.uses_3d ? CTX_USER_CHANNEL_3D : 0);
        w = nv2a_set_field(w, CTX_USER_SUBCH, ctx.ctx_subchannel);
        r = nv2a_set_field(w, CTX_USER_CHID, pg->channel_id);
        break;
    }
    case PGRAPH_TRAPPED_ADDR: {
        uint32_t w = nv2a_set_field(0, TRAPPED_ADDR_MTHD, pg->trap_method);
        w = nv2a_set_field(w, TRAPPED_ADDR_SUBCH, pg->trap_subchannel);
        r = nv2a_set_field(w, TRAPPED_ADDR_CHID, pg->trap_channel);
        break;
    }
    case PGRAPH_TRAPPED_DATA_LOW:
        r = pg->trap_data[0];
        break;
    case PGRAPH_FIFO:
        r = pg->method_access ? 1 : 0;
        break;
    case PGRAPH_CHANNEL_CTX_TABLE:
        r = pg->channel_table_addr >> 4;
        break;
    case PGRAPH_CHANNEL_CTX_POINTER:
        r = pg->channel_context_addr >> 4;
        break;
    default:
        r = pg->regs[addr];
        break;
    }
    nv2a_mutex_unlock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    return r;
}

void pgraph_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState *d = dev_of(opaque);
    GraphicsEngine *pg = &d->pgraph;
    auto v = uint32_t(val);
    nv2a_mutex_lock(&pg->engine_lock, NV2A_LOCK_ENGINE);
    switch (addr) {
    case PGRAPH_INTR:
        pg->pending_interrupts &= ~v;
        zyva_cond_broadcast(&pg->intr_cleared);
        pfifo_request_turn(d);
        break;
    case PGRAPH_INTR_EN:
        pg->interrupt_enable = v;
        break;
    case PGRAPH_CTX_CONTROL:
        pg->channel_valid = v & CTX_CONTROL_CHID_VALID;
        break;
    case PGRAPH_CTX_USER:
        load_context_word(pg, v);
        break;
    case PGRAPH_INCREMENT:
        if (v & INCREMENT_READ_3D) {
            uint32_t surface = pg->regs[PGRAPH_SURFACE];
            uint32_t count = nv2a_field(surface, SURFACE_MODULO_3D);
            if (count == 0) {
                nv2a_limit(d, NV2A_LIMIT_FLIP_COUNT);
                break;
            }
            uint32_t read = (nv2a_field(surface, SURFACE_READ_3D) + 1) % count;
            pg->regs[PGRAPH_SURFACE] = nv2a_set_field(surface, SURFACE_READ_3D, read);
            zyva_cond_broadcast(&pg->flip_advanced);
            pfifo_request_turn(d);
        }
        break;
    case PGRAPH_FIFO:
        pg->method_access = v & 1;
        zyva_cond_broadcast(&pg->access_changed);
        pfifo_request_turn(d);
        break;
    case PGRAPH_CHANNEL_CTX_TABLE:
        pg->channel_table_addr = (uint64_t(v) << 4) & 0xFFFF0;
        break;
    case PGRAPH_CHANNEL_CTX_POINTER:
        pg->channel_context_addr = (uint64_t(v) << 4) & 0xFFFF0;
        break;
    case PGRAPH_CHANNEL_CTX_TRIGGER:
        if (v & CTX_TRIGGER_READ_IN) {
            uint32_t w = 0;
            // The pointer is masked into instance memory; 4 bytes fit.
            memcpy(&w, d->ramin_host + pg->channel_context_addr, 4);
            load_context_word(pg, w);
        }
        break;
    default:
        pg->regs[addr] = v;
        break;
    }
    nv2a_mutex_unlock(&pg->engine_lock, NV2A_LOCK_ENGINE);
}

bool pgraph_switch_channel(NV2AState *d, uint32_t channel_id)
{
    GraphicsEngine *pg = &d->pgraph;
    if (pg->channel_valid && pg->channel_id == channel_id) {
        return true;
    }
    pg->trap_channel = channel_id;
    raise_interrupt(d, NV_PGRAPH_INTR_CONTEXT_SWITCH);
    return wait_cleared(d, NV_PGRAPH_INTR_CONTEXT_SWITCH);
}

bool pgraph_await_fifo_access(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    while (!pg->method_access) {
        if (d->puller_stop) {
            return give_up(pg);
        }
        pfifo_wait_for_guest(d, &pg->access_changed);
    }
    return true;
}

void pgraph_notify_interrupt(NV2AState *d, unsigned subchannel, uint32_t parameter)
{
    GraphicsEngine *pg = &d->pgraph;
    // Run again after a pause that found the interrupt raised, the entry
    // only waits for the guest's answer.
    if (pg->resume_phase != NV2A_RESUME_NOTIFY_RAISED) {
        // A second notify before the guest answered the first waits for it.
        if (!wait_cleared(d, NV_PGRAPH_INTR_ERROR)) {
            return;
        }
        pg->trap_channel = pg->channel_id;
        pg->trap_subchannel = subchannel;
        pg->trap_method = NOTIFY_METHOD;
        pg->trap_data[0] = parameter;
        pg->trap_source = 1;
        raise_interrupt(d, NV_PGRAPH_INTR_ERROR);
        pg->resume_phase = NV2A_RESUME_NOTIFY_RAISED;
    }
    if (wait_cleared(d, NV_PGRAPH_INTR_ERROR)) {
        pg->resume_phase = NV2A_RESUME_NONE;
    }
}

void pgraph_flip_stall(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    for (;;) {
        uint32_t s = pg->regs[PGRAPH_SURFACE];
        if (nv2a_field(s, SURFACE_WRITE_3D) != nv2a_field(s, SURFACE_READ_3D)) {
            return;
        }
        if (d->puller_stop) {
            give_up(pg);
            return;
        }
        pfifo_wait_for_guest(d, &pg->flip_advanced);
    }
}

void pgraph_dispatch_method(NV2AState *d, unsigned subchannel, uint32_t method,
                            uint32_t parameter)
{
    GraphicsEngine *pg = &d->pgraph;
    if (!pg->channel_valid) {
        nv2a_limit(d, NV2A_LIMIT_CHANNEL_INVALID);
        return;
    }
    SubchannelBinding &binding = pg->subchannels[subchannel & 7];
    if (method == 0) {
        binding.bound_instance = parameter;
        graphics_object_read(d, parameter, &binding.bound_object);
        return;
    }
    for (const PgraphMethod &m : pgraph_class_methods(binding.bound_object.graphics_class)) {
        if (method < m.method) {
            continue;
        }
        uint32_t delta = method - m.method;
        uint32_t stride = m.stride ? m.stride : 4;
        if (delta % stride == 0 && delta / stride < m.count) {
            m.fn(d, subchannel, method, parameter);
            return;
        }
    }
}

void pgraph_setup(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    zyva_mutex_init(&pg->engine_lock);
    zyva_cond_init(&pg->intr_cleared);
    zyva_cond_init(&pg->access_changed);
    zyva_cond_init(&pg->flip_advanced);

    pg->gl_context = glo_context_new();
    SETUP_CHECK(glo_check_extension("GL_EXT_texture_compression_s3tc"));
    SETUP_CHECK(glo_check_extension("GL_ARB_ES2_compatibility"));
    GLint max_vertex_attributes = 0;
    glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &max_vertex_attributes);
    SETUP_CHECK(max_vertex_attributes >= NV2A_VERTEXSHADER_ATTRIBUTES);

    glGenFramebuffers(1, &pg->gl_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, pg->gl_fbo);
    glGenTextures(1, &pg->gl_color_buffer);
    glBindTexture(GL_TEXTURE_2D, pg->gl_color_buffer);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 640, 480, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           pg->gl_color_buffer, 0);
    SETUP_CHECK(glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE);

    pgraph_surfaces_init(d);
    pgraph_textures_init(d);
    pgraph_shader_cache_init(d);
    // The shaders write gl_PointSize, which a core context otherwise
    // ignores.
    glEnable(GL_PROGRAM_POINT_SIZE);
    for (auto &buffers : pg->gl_vertex_buffers) {
        glGenBuffers(2, buffers);
    }
    glGenBuffers(1, &pg->gl_inline_array_buffer);
    glGenBuffers(1, &pg->gl_element_buffer);
    glGenBuffers(1, &pg->gl_memory_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, pg->gl_memory_buffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(d->guest_ram_size), nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    glGenVertexArrays(1, &pg->gl_vertex_array);
    glBindVertexArray(pg->gl_vertex_array);
    SETUP_CHECK(glGetError() == GL_NO_ERROR);
    // A new context: the first draw sets everything.
    pgraph_forget_gl_state(pg);

    // The puller makes it current when it starts.
    glo_make_current(nullptr);
}

void pgraph_teardown(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    zyva_mutex_destroy(&pg->engine_lock);
    zyva_cond_destroy(&pg->intr_cleared);
    zyva_cond_destroy(&pg->access_changed);
    zyva_cond_destroy(&pg->flip_advanced);

    glo_make_current(pg->gl_context);
    pgraph_reports_destroy(d);
    pgraph_draw_destroy(d);
    pgraph_vertex_destroy(d);
    pgraph_textures_destroy(d);
    pgraph_surfaces_destroy(d);
    if (pg->gl_color_buffer) {
        glDeleteTextures(1, &pg->gl_color_buffer);
    }
    if (pg->gl_zeta_buffer) {
        glDeleteTextures(1, &pg->gl_zeta_buffer);
    }
    glDeleteFramebuffers(1, &pg->gl_fbo);
    for (auto &buffers : pg->gl_vertex_buffers) {
        glDeleteBuffers(2, buffers);
    }
    glDeleteBuffers(1, &pg->gl_inline_array_buffer);
    glDeleteBuffers(1, &pg->gl_element_buffer);
    glDeleteBuffers(1, &pg->gl_memory_buffer);
    glDeleteVertexArrays(1, &pg->gl_vertex_array);
    glo_make_current(nullptr);
    glo_context_free(pg->gl_context);
    pg->gl_context = nullptr;
}

void pgraph_reload_gl(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    pg->reload_pending = false;
    pgraph_textures_destroy(d);
    pgraph_textures_init(d);
    pgraph_shader_cache_destroy(d);
    pgraph_shader_cache_init(d);
    // Queries of the drawing before the load are not this state's.
    pgraph_reports_destroy(d);
    pg->zpass_query_open = false;
    for (unsigned i = 0; i < NV2A_MAX_TEXTURES; i++) {
        pg->stage_dirty[i] = true;
        pg->stage_source[i] = StageSource{};
    }
    for (VertexAttribState &a : pg->vertex_attributes) {
        a.converted_elements = 0;
    }
    // No surface is bound: the next draw makes them from guest memory.
    pg->bound_surface_shape = SurfaceGeometry{};
    pg->bound_surface_place = SurfacePlacement{};
    for (SurfaceTarget *s : {&pg->surface_color, &pg->surface_zeta}) {
        s->draw_dirty = false;
        s->buffer_dirty = true;
        s->write_enabled_cache = false;
        s->seen_generation = 0;
    }
    pgraph_forget_gl_state(pg);
    if (pg->draw_ready) {
        pgraph_redo_begin(d);
    }
}
