// The NV2A's device record and the interfaces between its register blocks,
// its command FIFO, its graphics engine and their tests.
//
// Threads and locks.  Register accesses come on vCPU threads with the big
// lock held; the DMA pusher runs inside the write of a channel's put
// pointer (and, past its word budget, from a main-loop bottom half, also
// under the big lock); the puller thread "nv2a.puller" executes methods and
// owns the OpenGL context.  Lock order: big lock, then the graphics-engine
// lock, then the FIFO queue mutex, then the entry spin lock.  The puller
// releases the graphics-engine lock before it takes the big lock, and every
// wait of the puller also ends when the device shuts down.  The puller
// runs only while the machine runs: when it stops, the thread ends with
// its unfinished entries back in the queue (nv2a-vmstate.cc).
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <span>
#include <type_traits>
#include <vector>

#include "exec/memory.h"
#include "hw/display/vga.h"
#include "hw/pci/pci.h"
#include "hw/xbox/nv2a/nv2a.h"
#include "ui/console.h"
#include "util/thread.h"
#include "util/timer.h"

struct BottomHalf;
struct VMChangeStateEntry;
struct VMStateDescription;
struct GloContext;
struct ShaderProgram;
typedef struct _GHashTable GHashTable;

inline constexpr int NV2A_NUM_CHANNELS = 32;
inline constexpr int NV2A_NUM_SUBCHANNELS = 8;
inline constexpr int NV2A_VERTEXSHADER_ATTRIBUTES = 16;
inline constexpr uint64_t NV2A_RAMIN_SIZE = 0x100000;
inline constexpr uint64_t NV2A_MMIO_SIZE = 0x1000000;
// One frame of the console's 60 Hz video output.
inline constexpr int64_t NV2A_VBLANK_PERIOD_NS = 1000000000 / 60;
inline constexpr hwaddr NV2A_RAMIN_OFFSET = 0x700000;
inline constexpr uint32_t NV2A_PMC_BOOT_0 = 0x02A000A2;
inline constexpr uint32_t NV2A_CRYSTAL_FREQ = 13500000;
// FIFO entries made at realisation; the queue never holds more than
// NV2A_QUEUE_LIMIT, so with the batch in flight and the retired list the
// preallocated ones suffice (the queue may pass the limit by less than
// one run of NV2A_PUSH_RUN).
inline constexpr int NV2A_PREALLOCATED_ENTRIES = 100000;
inline constexpr int NV2A_QUEUE_LIMIT = 32768;
// Words one run of the pusher takes before it yields to the main loop.
inline constexpr int NV2A_PUSH_BUDGET = 1 << 16;
// Entries the pusher hands to the queue at once.
inline constexpr int NV2A_PUSH_RUN = 128;
// Occlusion queries kept pending before their samples are summed.
inline constexpr size_t NV2A_ZPASS_PENDING_QUERIES = 256;

// Register fields by mask: (word & mask) >> (ffs(mask) - 1).
inline constexpr uint32_t nv2a_field(uint32_t word, uint32_t mask)
{
    return (word & mask) >> __builtin_ctz(mask);
}
inline constexpr uint32_t nv2a_set_field(uint32_t word, uint32_t mask, uint32_t value)
{
    return (word & ~mask) | ((value << __builtin_ctz(mask)) & mask);
}

// ---- Emulation limits ----
//
// Requests that the hardware model does not cover.  Each is logged once as
// a guest error, counted (tests read the counts) and answered by its
// site's fallback, named beside it.
enum Nv2aLimit : int {
    NV2A_LIMIT_USER_CHANNEL,   // USER access to a channel >= 32: reads 0, writes ignored
    NV2A_LIMIT_USER_PIO,       // put write to a channel in PIO mode: ignored
    NV2A_LIMIT_PUSH_MODE,      // pusher run in PIO mode: returns
    NV2A_LIMIT_PUSH_ERROR,     // pusher run with an error pending: returns
    NV2A_LIMIT_PUSH_RAM,       // push-buffer word outside guest RAM: error 6
    NV2A_LIMIT_RAMIN_ADDRESS,  // object past instance memory: reads as zeros
    NV2A_LIMIT_HASH_INDEX,     // hash index past the table: invalid entry
    NV2A_LIMIT_HASH_INVALID,   // handle with an invalid entry: method dropped
    NV2A_LIMIT_HASH_CHANNEL,   // handle of another channel: method dropped
    NV2A_LIMIT_ENGINE,         // method for a non-graphics engine: dropped
    NV2A_LIMIT_CHANNEL_INVALID,// method while no channel is loaded: dropped
    NV2A_LIMIT_TIMER_DIVISOR,  // PTIMER divisor 0: the time reads 0
    NV2A_LIMIT_FLIP_COUNT,     // flip with buffer count 0: changes nothing
    NV2A_LIMIT_BLIT,           // blit not fully described or outside its windows: ignored or clipped
    NV2A_LIMIT_SURFACE,        // surface that cannot be kept in step: its synchronisation skipped
    NV2A_LIMIT_METHOD,         // 3D method value or index out of range: method ignored
    NV2A_LIMIT_TEXTURE,        // texture that cannot be uploaded: a 1x1 placeholder
    NV2A_LIMIT_CLEAR,          // clear of a format without a clear value: that part skipped
    NV2A_LIMIT_VERTEX,         // vertex data or collection the emulation cannot take: ignored, or the draw skipped
    NV2A_LIMIT_DRAW,           // draw state beyond what GL is given: the draw skipped
    NV2A_LIMIT_REPORT,         // report or semaphore of an unknown type or outside its window: not written
    NV2A_LIMIT_SHADER,         // shader state no program can be made for: the draw skipped
    NV2A_LIMIT__COUNT,
};

struct NV2AState;

// Logs the first time a site is reached, counts every time.
void nv2a_limit(NV2AState *d, Nv2aLimit site);
// The same, the log line carrying what the guest asked for.
void nv2a_limit_detail(NV2AState *d, Nv2aLimit site, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
uint64_t nv2a_limit_count(NV2AState *d, Nv2aLimit site);

// ---- Lock order ----
//
// The NV2A's own locks by rank; a thread takes them in rank order only,
// and none of them while it takes the big lock.  Debug builds check it.
enum Nv2aLockRank : unsigned {
    NV2A_LOCK_ENGINE = 0,
    NV2A_LOCK_QUEUE = 1,
    NV2A_LOCK_ENTRY = 2,
};

#ifdef ZYVA_DEBUG
// The ranks the calling thread holds, one bit each.
extern thread_local unsigned nv2a_locks_held;
void nv2a_lock_order_violation(const char *what);
inline void nv2a_lock_taken(Nv2aLockRank rank)
{
    if (nv2a_locks_held >> rank) {
        nv2a_lock_order_violation("an NV2A lock taken after one of a later rank");
    }
    nv2a_locks_held |= 1u << rank;
}
inline void nv2a_lock_released(Nv2aLockRank rank)
{
    nv2a_locks_held &= ~(1u << rank);
}
// Before the big lock is taken.
inline void nv2a_check_big_lock_order()
{
    if (nv2a_locks_held) {
        nv2a_lock_order_violation("the big lock taken while holding an NV2A lock");
    }
}
#else
inline void nv2a_lock_taken(Nv2aLockRank) {}
inline void nv2a_lock_released(Nv2aLockRank) {}
inline void nv2a_check_big_lock_order() {}
#endif

inline void nv2a_mutex_lock(ZyvaMutex *m, Nv2aLockRank rank)
{
    nv2a_lock_taken(rank);
    zyva_mutex_lock(m);
}
inline void nv2a_mutex_unlock(ZyvaMutex *m, Nv2aLockRank rank)
{
    zyva_mutex_unlock(m);
    nv2a_lock_released(rank);
}
inline void nv2a_spin_lock(ZyvaSpin *s)
{
    nv2a_lock_taken(NV2A_LOCK_ENTRY);
    zyva_spin_lock(s);
}
inline void nv2a_spin_unlock(ZyvaSpin *s)
{
    zyva_spin_unlock(s);
    nv2a_lock_released(NV2A_LOCK_ENTRY);
}

// ---- Instance memory objects ----

inline constexpr uint32_t NV_DMA_IN_MEMORY_CLASS = 0x3D;

struct DmaObject {
    uint32_t dma_class;
    uint32_t target;
    uint64_t address;
    uint32_t limit;
};

// A DMA object's window onto guest memory: the guest-visible base and
// limit, and the host bytes of [base, base + limit] that lie in guest RAM
// (host_len may be shorter than the window, 0 past RAM).
struct DmaWindow {
    uint64_t base;
    uint32_t limit;
    uint8_t *host;
    uint64_t host_len;

    // Whether len bytes at offset lie in the host span.
    bool covers(uint64_t offset, uint64_t len) const
    {
        return offset <= host_len && len <= host_len - offset;
    }
};

struct HashTableEntry {
    uint32_t handle;
    uint64_t instance;
    uint32_t engine;
    uint32_t channel_id;
    bool valid;
};

DmaObject dma_object_read(NV2AState *d, uint64_t address);
DmaWindow dma_object_map(NV2AState *d, uint64_t address);
uint32_t hash_table_index(NV2AState *d, uint32_t handle);
HashTableEntry hash_table_find(NV2AState *d, uint32_t handle);

float half_depth_to_float(uint16_t value);
float f24_depth_to_float(uint32_t value);
int clamp_byte(int value);
void yuy2_pixel_to_rgb(const uint8_t *row, unsigned x, uint8_t *r, uint8_t *g, uint8_t *b);

// ---- Command FIFO ----

enum : uint32_t {
    NV_PFIFO_DMA_ERROR_NONE = 0,
    NV_PFIFO_DMA_ERROR_CALL = 1,
    NV_PFIFO_DMA_ERROR_RETURN = 3,
    NV_PFIFO_DMA_ERROR_RESERVED_CMD = 4,
    NV_PFIFO_DMA_ERROR_PROTECTION = 6,
};
inline constexpr uint32_t NV_PFIFO_INTR_DMA_PUSHER = 1 << 12;
inline constexpr uint32_t FIFO_DMA = 1;
inline constexpr uint32_t ENGINE_GRAPHICS = 1;

struct FifoEntry {
    FifoEntry *next;
    uint32_t method : 14;
    uint32_t subchannel : 3;
    uint32_t nonincreasing : 1;
    uint32_t parameter;
};
static_assert(sizeof(FifoEntry) == 16);

struct FifoList {
    FifoEntry *head;
    FifoEntry *tail;

    bool empty() const { return !head; }
    void push(FifoEntry *e)
    {
        e->next = nullptr;
        if (tail) {
            tail->next = e;
        } else {
            head = e;
        }
        tail = e;
    }
    FifoEntry *pop()
    {
        FifoEntry *e = head;
        if (e) {
            head = e->next;
            if (!head) {
                tail = nullptr;
            }
        }
        return e;
    }
    // Moves every entry of other to the end of this list.
    void splice(FifoList *other)
    {
        if (!other->head) {
            return;
        }
        if (tail) {
            tail->next = other->head;
        } else {
            head = other->head;
        }
        tail = other->tail;
        other->head = other->tail = nullptr;
    }
};

struct Cache1State {
    uint32_t channel_id;
    uint32_t mode;
    bool push_enable;
    bool dma_fetch_enable;
    bool fetch_suspended;
    uint64_t pushbuf_object;
    bool nonincreasing;
    uint32_t method;
    uint32_t subchannel;
    uint32_t method_count;
    uint32_t data_count;
    bool in_subroutine;
    uint64_t return_get;
    uint64_t jump_shadow;
    uint32_t command_shadow;
    uint32_t last_data;
    uint32_t error;

    char pad_pusher[64];
    // Guarded by queue_mutex.
    bool pull_enable;
    // Written under queue_mutex, read by the puller without it.
    std::atomic<uint32_t> subchannel_engine[NV2A_NUM_SUBCHANNELS];
    // The puller's.
    uint32_t current_engine;

    // The pusher's, the puller's and the shared fields lie a cache line
    // apart: the two threads touch them once an entry.  (Padding, not
    // alignment: the device record comes from the plain allocator.)
    char pad0[64];
    ZyvaSpin entry_lock;
    // Guarded by entry_lock.
    FifoList free_entries;
    char pad1[64];
    ZyvaMutex queue_mutex;
    ZyvaCond queue_cond;
    // Guarded by queue_mutex.
    FifoList queue;
    int queued;
    // The pusher stopped at NV2A_QUEUE_LIMIT; the puller restarts it.
    bool push_paused;
    // Entries the puller has finished with (for tests and benchmarks).
    std::atomic<uint64_t> pulled;
    // Lockstep: the main loop has given the puller its turn and waits on
    // turn_cond until the puller ends it.
    bool turn;
    ZyvaCond turn_cond;
    char pad2[64];
    // The puller's alone.
    FifoList pull_batch;
    FifoList done_entries;
    char pad3[64];
};

struct PfifoState {
    uint32_t pending_interrupts;
    uint32_t interrupt_enable;
    ZyvaThread puller;
    bool puller_started;
    // Continues a pusher run that reached its budget or a full queue.
    BottomHalf *push_bh;
    // Under record/replay the puller runs in lockstep with the guest: only
    // in turns that turn_bh gives it at points of the log, while the guest
    // waits, so what it does reaches the guest at the same instruction in
    // every run.  Set at realize.
    bool lockstep;
    BottomHalf *turn_bh;
    // Lockstep: what a turn leaves to the main loop, which holds the big
    // lock; written by the puller in its turn, taken after it.
    bool irq_due;
    bool push_due;
    // The preallocated entries; later ones are allocated one by one.
    FifoEntry *entry_block;
    Cache1State cache1;
    uint32_t regs[0x2000];
};

struct ChannelPointers {
    uint64_t put;
    uint64_t get;
    uint32_t reference;
};

// ---- Graphics engine ----

enum : uint32_t {
    NV_PGRAPH_INTR_CONTEXT_SWITCH = 1 << 12,
    NV_PGRAPH_INTR_ERROR = 1 << 20,
};

// The graphics classes that have method tables.
enum : uint8_t {
    NV_CONTEXT_SURFACES_2D = 0x62,
    NV_KELVIN_PRIMITIVE = 0x97,
    NV_IMAGE_BLIT = 0x9F,
};

// Class 0x62: a source and a destination surface for the blit.
struct Surfaces2DState {
    uint64_t source_dma;
    uint64_t dest_dma;
    uint32_t pixel_format;
    uint32_t source_pitch;
    uint32_t dest_pitch;
    uint64_t source_offset;
    uint64_t dest_offset;
};

// Class 0x9F: a rectangle copy between the surfaces of a class 0x62 object.
struct BlitState {
    uint64_t surfaces_instance;
    uint32_t operation;
    uint32_t in_x, in_y;
    uint32_t out_x, out_y;
    uint32_t width, height;
};

// Class 0x97: the DMA objects the 3D object itself names.
struct Kelvin3DState {
    uint64_t notifier_dma;
    uint64_t state_dma;
    uint64_t semaphore_dma;
    uint32_t semaphore_offset;
};

// The class-specific records of a subchannel's object; each class uses its
// own, and binding another object keeps the records as they were.
struct BoundObject {
    uint8_t graphics_class;
    Surfaces2DState surfaces_2d;
    BlitState blit;
    Kelvin3DState kelvin;
};

struct SubchannelBinding {
    uint64_t bound_instance;
    BoundObject bound_object;
};

struct ChannelContext {
    bool uses_3d;
    uint32_t ctx_subchannel;
};

// The layout of the two surfaces, compared and hashed as bytes: every
// field is 32-bit and the record has no padding.
struct SurfaceGeometry {
    uint32_t depth_float;
    uint32_t color_format;
    uint32_t zeta_format;
    uint32_t width_log2, height_log2;
    uint32_t clip_x, clip_y, clip_width, clip_height;
    uint32_t anti_aliasing;
};
static_assert(sizeof(SurfaceGeometry) == 40);
static_assert(std::is_trivially_copyable_v<SurfaceGeometry>);
static_assert(std::has_unique_object_representations_v<SurfaceGeometry>);

// Where the surfaces lie in guest memory.  With the shape it names the
// surfaces the GL textures hold: a change of any field is another
// surface, written back before and loaded from guest memory after.
struct SurfacePlacement {
    uint64_t dma_color, dma_zeta;
    uint64_t color_offset, zeta_offset;
    uint32_t color_pitch, zeta_pitch;
    uint32_t surface_type;
    uint32_t pad;
};
static_assert(std::has_unique_object_representations_v<SurfacePlacement>);

struct SurfaceTarget {
    // The GPU drew into the GL texture; guest memory is stale.
    bool draw_dirty;
    // The GL texture must be rebuilt from guest memory.
    bool buffer_dirty;
    // Writes were enabled at some point since the last write-back.
    bool write_enabled_cache;
    uint32_t pitch;
    uint64_t offset;
    // The write generation of guest RAM this surface last looked at.
    uint64_t seen_generation;
};

inline constexpr int NV2A_MAX_TRANSFORM_PROGRAM_LENGTH = 136;
inline constexpr int NV2A_VERTEXSHADER_CONSTANTS = 192;
inline constexpr int NV2A_LTCTXA_COUNT = 26;
inline constexpr int NV2A_LTCTXB_COUNT = 52;
inline constexpr int NV2A_LTC1_COUNT = 20;
inline constexpr int NV2A_MAX_LIGHTS = 8;
inline constexpr int NV2A_MAX_TEXTURES = 4;

struct VertexConstant {
    bool dirty;
    uint32_t data[4];
};

// The shape half of a texture's cache key, compared and hashed as bytes
// (zero-filled; the pad bytes are explicit).
struct TextureLayout {
    bool cubemap;
    uint8_t pad[3];
    uint32_t dimensionality;
    uint32_t color_format;
    uint32_t levels;
    uint32_t width, height, depth;
    uint32_t min_level, max_level;
    uint32_t pitch;
};
static_assert(sizeof(TextureLayout) == 40);
static_assert(std::is_trivially_copyable_v<TextureLayout>);
static_assert(std::has_unique_object_representations_v<TextureLayout>);

// A GL texture shared by the texture cache (one reference from creation)
// and the stages that hold it (one each).
struct TextureObject {
    unsigned gl_target;
    unsigned gl_texture;
    int refcnt;
};

struct TextureCacheKey {
    TextureLayout layout;
    uint64_t content_hash;
    // Where the load finds the bytes; not part of the identity.
    const uint8_t *texels;
    const uint8_t *palette;
    // Set when a miss stored this key in the cache, which then owns it.
    bool owned_by_cache;
};

// What a stage's texture was made from, to notice guest rewrites.
struct StageSource {
    hwaddr texel_address;
    uint64_t texel_len;
    hwaddr palette_address;
    uint64_t palette_len;
    uint64_t seen_generation;
};

struct GLruCache;

// Entries a collection of one draw holds at most.
inline constexpr uint32_t NV2A_MAX_BATCH_LENGTH = 0x1FFFF;
inline constexpr uint32_t NV2A_MAX_DRAW_RANGES = 1000;

// One of the 16 vertex attributes: where its data come from in guest
// memory, its constant value, and how GL reads it.  The converted buffers
// are the host copies of formats GL cannot read (packed normals).
struct VertexAttribState {
    bool dma_select;
    uint64_t offset;
    uint32_t inline_offset;
    float inline_value[4];
    uint32_t format;
    uint32_t size;
    uint32_t count;
    uint32_t stride;
    bool needs_conversion;
    uint8_t *converted_buffer;
    uint32_t converted_elements;
    uint32_t converted_size, converted_count;
    float *inline_buffer;
    unsigned gl_count, gl_type;
    bool gl_normalize;
};

// How GL's vertex array reads one attribute: the buffer bound at the
// pointer call and the pointer's arguments.
struct GlAttribPointer {
    unsigned buffer;
    int size;
    unsigned type;
    bool normalize;
    int stride;
    uintptr_t offset;
    bool operator==(const GlAttribPointer &) const = default;
};

// What the draw path last told GL about one attribute, so that a draw
// makes only the calls that change something.  Zero is "unknown": the
// next draw sets it.
struct GlAttribShadow {
    enum Enable : uint8_t { UNKNOWN, DISABLED, ENABLED } enable;
    bool pointer_known;
    GlAttribPointer pointer;
    // The constant; GL may change it while the array is enabled, so it is
    // known only since the last disable.
    bool value_known;
    float value[4];
};

// The registers GL's per-draw state is set from.
struct GlDrawStateInputs {
    uint32_t blend, blend_color, control_0, control_1, control_2, setup_raster;
    uint32_t zoffset_factor, zoffset_bias;
    bool operator==(const GlDrawStateInputs &) const = default;
};

struct GraphicsEngine {
    ZyvaMutex engine_lock;
    uint32_t pending_interrupts;
    uint32_t interrupt_enable;
    ZyvaCond intr_cleared;
    ZyvaCond access_changed;
    ZyvaCond flip_advanced;

    uint64_t channel_table_addr;
    uint64_t channel_context_addr;

    uint32_t trap_method;
    uint32_t trap_subchannel;
    uint32_t trap_channel;
    uint32_t trap_data[2];
    uint32_t trap_source;

    bool method_access;
    uint32_t channel_id;
    bool channel_valid;
    ChannelContext channel_contexts[NV2A_NUM_CHANNELS];

    GloContext *gl_context;
    unsigned gl_fbo;
    unsigned gl_color_buffer;
    unsigned gl_zeta_buffer;
    unsigned gl_vertex_buffers[NV2A_VERTEXSHADER_ATTRIBUTES][2];
    unsigned gl_inline_array_buffer;
    unsigned gl_element_buffer;
    unsigned gl_memory_buffer;
    unsigned gl_vertex_array;

    SubchannelBinding subchannels[NV2A_NUM_SUBCHANNELS];

    uint64_t dma_color, dma_zeta, dma_a, dma_b, report_dma, vertex_dma_a, vertex_dma_b;

    // Surfaces (nv2a-surface.cc).
    SurfaceGeometry surface_shape;
    SurfaceGeometry bound_surface_shape;
    SurfacePlacement bound_surface_place;
    uint32_t surface_type;
    SurfaceTarget surface_color, surface_zeta;

    // Guest writes as the GPU's dirty-memory client reported them: each
    // drain of the client advances write_generation and stamps the pages
    // found dirty with it, so several readers can each ask "written since
    // I last looked" without hiding writes from one another.
    uint64_t write_generation;
    uint64_t *page_generation;
    // Per page, the generation the RAM mirror buffer last copied.
    uint64_t *mirror_generation;
    uint64_t num_pages;
    // Upload and write-back counts, for tests.
    uint64_t surface_uploads;
    uint64_t surface_writebacks;
    // Bytes of guest memory hashed for the texture cache, and bytes handed
    // to GL for textures, surfaces and buffers (texture uploads count the
    // guest bytes they were built from), for the benchmarks.
    uint64_t bytes_hashed;
    uint64_t bytes_uploaded;

    // Textures (nv2a-texture.cc).
    TextureObject *stage_texture[NV2A_MAX_TEXTURES];
    StageSource stage_source[NV2A_MAX_TEXTURES];
    TextureObject *placeholder_texture;
    GLruCache *texture_cache;

    // 3D state kept outside the registers (nv2a-kelvin.cc).
    bool stage_dirty[NV2A_MAX_TEXTURES];
    bool texture_matrix_on[NV2A_MAX_TEXTURES];
    uint32_t bump_matrices[NV2A_MAX_TEXTURES - 1][4];
    uint32_t program_words[NV2A_MAX_TRANSFORM_PROGRAM_LENGTH][4];
    VertexConstant vertex_constants[NV2A_VERTEXSHADER_CONSTANTS];
    VertexConstant ltctxa[NV2A_LTCTXA_COUNT];
    VertexConstant ltctxb[NV2A_LTCTXB_COUNT];
    VertexConstant ltc1[NV2A_LTC1_COUNT];
    // Set with the dirty flag of any row of vertex_constants, or of the
    // three light arrays, and cleared by the draw that scans those rows:
    // a draw finding it clear skips the scan.
    bool vertex_constants_dirty;
    bool light_constants_dirty;
    uint32_t light_infinite_half_vector[NV2A_MAX_LIGHTS][3];
    uint32_t light_infinite_direction[NV2A_MAX_LIGHTS][3];
    uint32_t light_local_position[NV2A_MAX_LIGHTS][3];
    uint32_t light_local_attenuation[NV2A_MAX_LIGHTS][3];
    bool program_constant_writes;

    // Vertex attributes and the collections of the current draw
    // (nv2a-vertex-methods.cc, nv2a-vertex-arrays.cc).
    VertexAttribState vertex_attributes[NV2A_VERTEXSHADER_ATTRIBUTES];
    uint32_t draw_primitive;
    uint32_t inline_array_length;
    uint32_t inline_array[NV2A_MAX_BATCH_LENGTH];
    uint32_t inline_elements_length;
    uint32_t inline_elements[NV2A_MAX_BATCH_LENGTH];
    uint32_t inline_buffer_length;
    uint32_t draw_arrays_length;
    uint32_t draw_arrays_end;
    int32_t gl_draw_arrays_start[NV2A_MAX_DRAW_RANGES];
    int32_t gl_draw_arrays_count[NV2A_MAX_DRAW_RANGES];
    // GL state as the draw path last set it: the attributes of the
    // engine's vertex array and the texture units a disabled stage left
    // with nothing bound.  Forgotten (pgraph_forget_gl_state) wherever
    // other code may have changed it.
    GlAttribShadow gl_attribs[NV2A_VERTEXSHADER_ATTRIBUTES];
    bool gl_texture_unit_empty[NV2A_MAX_TEXTURES];
    // Likewise the per-draw state (set from these registers) and the
    // current program.
    bool gl_draw_state_known;
    GlDrawStateInputs gl_draw_state;
    bool gl_program_known;
    unsigned gl_program;
    // Set by a begin (nv2a-draw.cc): whether its end may draw, with which
    // GL primitive, and whether a samples-passed query is open.
    bool draw_ready;
    unsigned gl_draw_mode;
    bool zpass_query_open;
    // The program cache (shader-cache.cc): ShaderSetup copies to
    // ShaderProgram records, the least recently used forgotten past its
    // bound, and the program the last begin made current.
    GLruCache *program_cache;
    ShaderProgram *shader_binding;

    // Occlusion counting (nv2a-report.cc): one samples-passed query per
    // draw while counting is on, summed into zpass_count at a report or
    // when NV2A_ZPASS_PENDING_QUERIES are pending.
    bool zpass_counting;
    uint32_t zpass_count;
    unsigned *gl_zpass_queries;
    size_t gl_zpass_query_count;
    size_t gl_zpass_query_capacity;

    // The puller's progress through the entry it runs, so that an entry
    // given up at a pause runs again from where it was: set when a wait
    // for the guest ended because the puller stops, and how far the entry
    // had come (saved with the engine's state).
    bool entry_abandoned;
    uint32_t resume_phase;
    // Set by a load: the puller rebuilds its GL objects from the loaded
    // state before it runs anything.
    bool reload_pending;

    // Run by the puller with the engine lock and the GL context (tests).
    void (*gl_hook)(NV2AState *d, void *opaque);
    void *gl_hook_opaque;
    bool gl_hook_done;
    ZyvaCond gl_hook_cond;

    uint32_t regs[0x2000];
};

// A class's methods: rows of count methods from method on, stride bytes
// apart, each handled by fn (called on the puller with the engine lock).
using PgraphMethodFn = void (*)(NV2AState *d, unsigned subchannel, uint32_t method,
                                uint32_t parameter);
struct PgraphMethod {
    uint32_t method;
    uint32_t count;
    uint32_t stride;
    PgraphMethodFn fn;
};
// The method table of a graphics class (empty for classes without one).
std::span<const PgraphMethod> pgraph_class_methods(uint8_t graphics_class);
std::span<const PgraphMethod> surfaces_2d_methods();
std::span<const PgraphMethod> image_blit_methods();
std::span<const PgraphMethod> kelvin_methods();

void pgraph_setup(NV2AState *d);
void pgraph_teardown(NV2AState *d);
// After a load, on the puller with the engine lock and the GL context:
// surfaces and textures come from guest memory again as on first use, the
// program and texture caches are emptied and GL's state is set anew.
void pgraph_reload_gl(NV2AState *d);
// How far the entry the puller runs had come when it was given up.
enum : uint32_t {
    NV2A_RESUME_NONE = 0,
    // The notify interrupt is raised: the entry waits for its answer.
    NV2A_RESUME_NOTIFY_RAISED = 1,
    // The channel switch of a method 0 is answered.
    NV2A_RESUME_SWITCHED = 2,
};

// The handshakes: false when the wait ended because the puller stops (the
// entry is then given up, entry_abandoned set).
bool pgraph_switch_channel(NV2AState *d, uint32_t channel_id);
bool pgraph_await_fifo_access(NV2AState *d);
void pgraph_dispatch_method(NV2AState *d, unsigned subchannel, uint32_t method,
                            uint32_t parameter);
// The notify interrupt and the flip stall of the 3D class; the caller
// holds the engine lock.
void pgraph_notify_interrupt(NV2AState *d, unsigned subchannel, uint32_t parameter);
void pgraph_flip_stall(NV2AState *d);
void graphics_object_read(NV2AState *d, uint64_t instance_address, BoundObject *obj);

// ---- Surfaces (nv2a-surface.cc) ----
//
// All on the puller thread with the engine lock held and the GL context
// current.
void pgraph_sync_surfaces(NV2AState *d, bool upload, bool color, bool zeta);
void pgraph_sync_surface(NV2AState *d, bool upload, bool color);
bool pgraph_surface_shape_changed(GraphicsEngine *pg);
bool pgraph_color_write_enabled(GraphicsEngine *pg);
bool pgraph_zeta_write_enabled(GraphicsEngine *pg);
void pgraph_mark_surfaces_drawn(GraphicsEngine *pg, bool color, bool zeta);
void pgraph_surface_size(GraphicsEngine *pg, unsigned *width, unsigned *height);
// False (sizes unchanged) for a factor the emulation does not know.
bool pgraph_scale_for_antialiasing(GraphicsEngine *pg, unsigned *width, unsigned *height);
void pgraph_sync_memory_buffer(NV2AState *d, hwaddr addr, uint64_t len, bool force);
// Folds the GPU client's dirty pages of [addr, addr + len) into the
// generation table; pages outside the range keep their bits.
void pgraph_drain_dirty(NV2AState *d, hwaddr addr, uint64_t len);
// Whether a page of [addr, addr + len) was written after generation seen
// (drains the range first).
bool pgraph_written_since(NV2AState *d, hwaddr addr, uint64_t len, uint64_t seen);
// Pages of [addr, addr + len) the GPU wrote: dirty for the display, and
// a new generation for the readers above.
void pgraph_mark_written(NV2AState *d, hwaddr addr, uint64_t len);
void pgraph_surfaces_init(NV2AState *d);
void pgraph_surfaces_destroy(NV2AState *d);

// ---- Clears, reports and semaphores (nv2a-clear.cc, nv2a-report.cc) ----
//
// Puller thread, engine lock held, GL context current.
void pgraph_clear_surface(NV2AState *d, uint32_t parameter);
// A new samples-passed query, begun; ended by the caller after its draw.
void pgraph_zpass_query_begin(NV2AState *d);
void pgraph_zpass_reset(NV2AState *d);
// Sums the samples of the finished queries into the count.
void pgraph_zpass_collect(NV2AState *d);
void pgraph_write_report(NV2AState *d, uint32_t parameter);
void pgraph_release_semaphore(NV2AState *d, unsigned subchannel, uint32_t parameter);
void pgraph_reports_destroy(NV2AState *d);

// ---- Vertex attributes (nv2a-vertex-methods.cc, nv2a-vertex-arrays.cc) ----
//
// Puller thread, engine lock held, GL context current.
//
// The vertex-array, immediate-vertex and collection methods of the 3D
// class; true when the method was one of them.
bool pgraph_vertex_method(NV2AState *d, uint32_t method, uint32_t parameter);
// Empties the four collections (at a begin).
void pgraph_reset_collections(GraphicsEngine *pg);
// Points GL attributes 0-15 at the data of n vertices; returns how many
// of them every enabled attribute can supply from inside its window (the
// caller draws no more than that).
uint32_t pgraph_bind_vertex_arrays(NV2AState *d, uint32_t n, bool inline_data,
                                   uint32_t inline_stride);
// Binds the inline array; returns its vertex count (0 when its layout
// cannot be read: no enabled attribute, or an unaligned one).
uint32_t pgraph_bind_inline_vertices(NV2AState *d);
// Attribute i as a constant (its array disabled), or disabled with its
// constant as it is, or reading from GL buffer p.buffer as p says.
void pgraph_attrib_constant(GraphicsEngine *pg, unsigned i, const float value[4]);
void pgraph_attrib_disable(GraphicsEngine *pg, unsigned i);
void pgraph_attrib_array(GraphicsEngine *pg, unsigned i, const GlAttribPointer &p);
// The next draw sets every attribute, texture unit, the per-draw state and
// the program again (after GL calls outside the draw path: surface uploads,
// clears, the GL hook).
void pgraph_forget_gl_state(GraphicsEngine *pg);
// Sets GL's per-draw state (masks, blending, culling, polygon offset,
// depth and stencil tests, dither) from the registers; false, with
// nothing drawable, when a register holds a value outside its map.
bool pgraph_apply_draw_state(NV2AState *d);
// Method 0x17FC: a begin (primitive 1-10) readies GL and empties the
// collections; an end (0) draws the one collection gathered since.
void pgraph_begin_end(NV2AState *d, uint32_t parameter);
// After a load between a begin and its end: readies GL for the end as
// the begin did, keeping what was collected.
void pgraph_redo_begin(NV2AState *d);
// The format method of attribute i (also to restore a loaded format).
void pgraph_set_vertex_format(NV2AState *d, unsigned i, uint32_t parameter);
void pgraph_draw_destroy(NV2AState *d);
// The three floats of a packed normal.
void vertex_unpack_normal(uint32_t packed, float out[3]);
void pgraph_vertex_destroy(NV2AState *d);

// ---- Textures (nv2a-texture.cc) ----

void pgraph_prepare_textures(NV2AState *d);
TextureObject *texture_object_create(const TextureLayout &layout, const uint8_t *texels,
                                     const uint8_t *palette);
void texture_object_release(void *object);
// A new buffer in the form GL takes, or empty when the format needs none.
std::vector<uint8_t> texture_convert_data(const TextureLayout &layout, const uint8_t *texels,
                                          const uint8_t *palette, unsigned width,
                                          unsigned height, unsigned depth, size_t row_pitch);
// Whether a texture format number names a linear (rectangle) format; a
// number past the format table is not one.
bool texture_format_is_linear(uint32_t color_format);
uint64_t nv2a_hash_bytes(const void *data, size_t len);
uint64_t nv2a_hash_texture_bytes(const void *data, size_t len, unsigned samples);
// The texture cache's functions.
unsigned texture_key_hash(const void *key);
int texture_key_equal(const void *a, const void *b);
void texture_key_free(void *key);
void pgraph_textures_init(NV2AState *d);
void pgraph_textures_destroy(NV2AState *d);

// Runs fn on the puller thread with the engine lock held and the GL
// context current, and waits for it (tests; the caller must not hold the
// engine lock, and releases the big lock if the puller may need it).
// False when fn did not run: no puller runs (the machine is stopped, or
// was never started) or it stopped first.
bool pgraph_run_on_gl_thread(NV2AState *d, void (*fn)(NV2AState *d, void *opaque),
                             void *opaque);
BoundObject *bound_object_find(GraphicsEngine *pg, uint64_t instance_address);

// ---- The device ----

struct PmcState {
    uint32_t pending_interrupts;
    uint32_t interrupt_enable;
};

struct PtimerState {
    uint32_t pending_interrupts;
    uint32_t interrupt_enable;
    uint32_t numerator;
    uint32_t denominator;
    uint32_t alarm_time;
};

struct PcrtcState {
    uint32_t pending_interrupts;
    uint32_t interrupt_enable;
    uint64_t start;
};

struct PramdacState {
    uint32_t core_clock_coeff;
    uint64_t core_clock_freq;
    uint32_t memory_clock_coeff;
    uint32_t video_clock_coeff;
};

struct CellBlock {
    uint32_t regs[0x1000];
};

inline constexpr int NV2A_NUM_BLOCKS = 21;

struct NV2AState {
    PCIDevice parent_obj;

    // Set at teardown; ends the puller and its waits.
    std::atomic<bool> shutting_down;
    // Set while the puller is asked to stop (teardown, or the machine
    // stopping); its waits end and it gives its unfinished entries back
    // to the queue.
    std::atomic<bool> puller_stop;
    // Whether the last load brought the device's section (set when the
    // section arrives, whether or not it then loads).
    bool state_loaded;
    // The stream of the load in progress, from its set-up to its clean-up:
    // its error says whether the load failed.
    struct ZYVAFile *loading_file;
    VMChangeStateEntry *vm_change;
    // Starts the puller again after a save of a running machine.
    BottomHalf *resume_bh;
    // Raises the vertical blank once a frame of the virtual clock, so the
    // guest sees it at the same instruction in every run of the machine.
    Timer *vblank_timer;

    VgaCommonState vga;
    GraphicHwOps hw_ops;

    MemoryRegion *guest_ram;
    MemoryRegion ram_aperture;
    uint8_t *guest_ram_host;
    uint64_t guest_ram_size;
    MemoryRegion ramin;
    uint8_t *ramin_host;
    bool ram_bound;

    MemoryRegion register_window;
    MemoryRegion block_regions[NV2A_NUM_BLOCKS];

    PmcState pmc;
    PfifoState pfifo;
    CellBlock pvideo;
    PtimerState ptimer;
    CellBlock pfb;
    GraphicsEngine pgraph;
    PcrtcState pcrtc;
    PramdacState pramdac;

    ChannelPointers channel_pointers[NV2A_NUM_CHANNELS];

    std::atomic<uint64_t> limit_counts[NV2A_LIMIT__COUNT];
    std::atomic<bool> limit_logged[NV2A_LIMIT__COUNT];
};

NV2AState *NV2A_DEVICE(void *obj);

void nv2a_update_interrupts(NV2AState *d);
void nv2a_bind_ram(NV2AState *d, MemoryRegion *guest_ram);

// The register blocks' access functions (offset within the block).
uint64_t pmc_block_read(void *opaque, hwaddr addr, unsigned size);
void pmc_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pbus_block_read(void *opaque, hwaddr addr, unsigned size);
void pbus_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pfifo_block_read(void *opaque, hwaddr addr, unsigned size);
void pfifo_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pvideo_block_read(void *opaque, hwaddr addr, unsigned size);
void pvideo_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t ptimer_block_read(void *opaque, hwaddr addr, unsigned size);
void ptimer_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t prmvio_block_read(void *opaque, hwaddr addr, unsigned size);
void prmvio_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pfb_block_read(void *opaque, hwaddr addr, unsigned size);
void pfb_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pgraph_block_read(void *opaque, hwaddr addr, unsigned size);
void pgraph_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pcrtc_block_read(void *opaque, hwaddr addr, unsigned size);
void pcrtc_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t prmcio_block_read(void *opaque, hwaddr addr, unsigned size);
void prmcio_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pramdac_block_read(void *opaque, hwaddr addr, unsigned size);
void pramdac_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t stub_block_read(void *opaque, hwaddr addr, unsigned size);
void stub_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t user_block_read(void *opaque, hwaddr addr, unsigned size);
void user_block_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);

// The FIFO's life: set-up at realisation, the puller thread, teardown.
void pfifo_init(NV2AState *d);
void pfifo_start_puller(NV2AState *d);
void pfifo_stop_puller(NV2AState *d);
void pfifo_destroy(NV2AState *d);
void pfifo_push(NV2AState *d);
// Asks for a turn of the lockstep puller (see PfifoState::lockstep) after
// the guest changed what it waits for; does nothing otherwise.
void pfifo_request_turn(NV2AState *d);
// The puller's wait for the guest inside a method: in lockstep it ends its
// turn and waits for the next one instead of waiting on cond.  The caller
// holds the engine lock.
void pfifo_wait_for_guest(NV2AState *d, ZyvaCond *cond);
// Entries on the free list, the queue and in the puller's hands (tests).
int pfifo_free_count(NV2AState *d);
// Stops the puller thread, if it runs, with every unfinished entry back in
// the queue and the drawing written back to guest memory; starts it again
// (rebuilding GL objects after a load) and continues the pusher.  Both
// under the big lock; a pause releases it while the thread ends.
void pfifo_pause(NV2AState *d);
void pfifo_resume(NV2AState *d);
// The queued entries, two words each (method, subchannel and kind; the
// parameter), for the saved state; the puller is paused.
std::vector<uint32_t> pfifo_queued_words(NV2AState *d);
// Replaces the queue by such words; false for a word no entry can hold.
bool pfifo_load_words(NV2AState *d, std::span<const uint32_t> words);

// ---- Saved state (nv2a-vmstate.cc) ----

extern const VMStateDescription vmstate_nv2a;
// Registers the run-state and load hooks at realisation.
void nv2a_vmstate_init(NV2AState *d);
void nv2a_vmstate_cleanup(NV2AState *d);
