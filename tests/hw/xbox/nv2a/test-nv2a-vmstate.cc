// The NV2A's saved state in-process: what a guest reads back through the
// register blocks comes back from a save into a device changed since, a
// load makes the GL surface again from guest memory, a pause writes the
// drawing back to guest memory, so does the pause of a load run in a
// coroutine, a stream without the device's section leaves it as it was
// with a warning, a state no register can hold is refused, and a machine
// made stopped starts the puller only when it runs.
#include "util/osdep.h"

#include "nv2a-draw-fixture.h"
#include "nv2a-fixture.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#include "block/aio.h"
#include "exec/ram_addr.h"
#include "migration/savevm.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "sysemu/runstate.h"
#include "util/coroutine.h"

namespace {

constexpr hwaddr KELVIN_INST = 0x2020;
constexpr hwaddr COLOR_DMA = 0x3000;
constexpr hwaddr ZETA_DMA = 0x3010;
constexpr uint32_t COLOR_OFFSET = 0x100000;
constexpr uint32_t ZETA_OFFSET = 0x200000;
constexpr unsigned WIDTH = 64, HEIGHT = 32, PITCH = WIDTH * 4;

uint32_t le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

class Nv2aStateTest : public Nv2aTest {
public:
    void SetUp() override
    {
        Nv2aTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        dma_object(COLOR_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        dma_object(ZETA_DMA, NV_DMA_IN_MEMORY_CLASS, 0, uint32_t(NV2A_TEST_RAM_SIZE - 1));
        bind(0, KELVIN_INST, NV_KELVIN_PRIMITIVE);
    }

    // A linear 64x32 surface of B G R A bytes, writes on.
    void set_surfaces()
    {
        uint32_t fmt = 4 | (2u << 4) | (1u << 8) | (6u << 16) | (5u << 24);
        methods(0, {{0x194, uint32_t(COLOR_DMA)},
                    {0x198, uint32_t(ZETA_DMA)},
                    {0x200, WIDTH << 16},
                    {0x204, HEIGHT << 16},
                    {0x208, fmt},
                    {0x20C, PITCH | (PITCH << 16)},
                    {0x210, COLOR_OFFSET},
                    {0x214, ZETA_OFFSET},
                    {0x358, 0x01010101}});
    }

    // Clears the colour surface's rectangle [x0, x1] x [y0, y1]; with
    // sync the drawing is written back to guest memory at once.
    void clear(uint32_t argb, unsigned x0, unsigned x1, unsigned y0, unsigned y1, bool sync)
    {
        std::vector<std::pair<uint32_t, uint32_t>> mp = {
            {0x1D98, x0 | x1 << 16}, {0x1D9C, y0 | y1 << 16}, {0x1D90, argb}, {0x1D94, 0xF0}};
        if (sync) {
            mp.push_back({0x110, 0});
        }
        methods(0, mp);
    }

    uint32_t pixel(unsigned x, unsigned y) const
    {
        return le32(ram() + COLOR_OFFSET + y * PITCH + x * 4);
    }

    std::vector<uint8_t> save()
    {
        std::vector<uint8_t> bytes;
        pfifo_pause(d);
        EXPECT_EQ(vmstate_save_to_bytes(&vmstate_nv2a, d, &bytes), 0);
        return bytes;
    }

    // Loads and starts the puller again, as the machine's start does.
    int load(const std::vector<uint8_t> &bytes)
    {
        int ret = vmstate_load_from_bytes(&vmstate_nv2a, d, bytes);
        pfifo_resume(d);
        return ret;
    }
};

// Offsets in BAR 0 whose value a guest reads back as it wrote it.
struct Reg {
    hwaddr off;
    uint32_t before, after;
};
const Reg read_back[] = {
    {NV_PMC + 0x140, 0x1, 0x0},
    {NV_PTIMER + 0x140, 0x1, 0x0},
    {NV_PTIMER + 0x200, 0x1234, 0x10},
    {NV_PTIMER + 0x210, 0x4321, 0x20},
    {NV_PCRTC + 0x140, 0x1, 0x0},
    {NV_PCRTC + 0x800, 0x00200000, 0x00300000},
    {NV_PRAMDAC + 0x500, 0x00011C02, 0x00011C01},
    {NV_PRAMDAC + 0x504, 0x00022D03, 0x0},
    {NV_PRAMDAC + 0x508, 0x0003C20E, 0x0003C20D},
    {NV_PFB + 0x240, 0x00abcdef, 0x0},
    {NV_PVIDEO + 0x900, 0x11223344, 0x0},
    {NV_PFIFO + 0x140, 0x00001000, 0x0},
    {NV_PFIFO + 0x504, 0x3, 0x0},
    {NV_PFIFO + 0x1204, 0x101, 0x0},
    {NV_PFIFO + 0x122C, 0x0042, 0x0},
    {NV_PFIFO + 0x1240, 0x40, 0x0},
    {NV_PFIFO + 0x1244, 0x20, 0x0},
    {NV_PFIFO + 0x124C, 0x1001, 0x0},
    {NV_PFIFO + 0x12A4, 0x2000, 0x0},
    {NV_PGRAPH + 0x140, 0x00101000, 0x0},
    {NV_PGRAPH + 0x720, 0x1, 0x0},
    {NV_PGRAPH + 0x780, 0x0123, 0x0},
    {NV_PGRAPH + 0x784, 0x0456, 0x0},
    {NV_PGRAPH + 0x194C, 0x3C000000, 0x0},
    {NV_USER + 0x10048, 0x77, 0x0},
};

TEST_F(Nv2aStateTest, WhatTheGuestReadsBackReturnsFromTheSave)
{
    for (const Reg &r : read_back) {
        wr(r.off, r.before);
    }
    // The CRT controller's depth and line offset, through PRMCIO.
    wr(NV_PRMCIO + 0x3D4, 0x28, 1);
    wr(NV_PRMCIO + 0x3D5, 0x03, 1);
    wr(NV_PRMCIO + 0x3D4, 0x13, 1);
    wr(NV_PRMCIO + 0x3D5, 0x40, 1);
    set_surfaces();
    std::vector<uint32_t> want;
    for (const Reg &r : read_back) {
        want.push_back(rd(r.off));
    }
    std::vector<uint8_t> bytes = save();
    pfifo_resume(d);

    for (const Reg &r : read_back) {
        wr(r.off, r.after);
    }
    wr(NV_PRMCIO + 0x3D4, 0x28, 1);
    wr(NV_PRMCIO + 0x3D5, 0x00, 1);
    methods(0, {{0x210, 0x4000}, {0x194, 0}});
    pfifo_pause(d);
    ASSERT_EQ(load(bytes), 0);

    for (size_t i = 0; i < std::size(read_back); i++) {
        EXPECT_EQ(rd(read_back[i].off), want[i]) << std::hex << read_back[i].off;
    }
    wr(NV_PRMCIO + 0x3D4, 0x28, 1);
    EXPECT_EQ(rd(NV_PRMCIO + 0x3D5, 1), 0x03u);
    wr(NV_PRMCIO + 0x3D4, 0x13, 1);
    EXPECT_EQ(rd(NV_PRMCIO + 0x3D5, 1), 0x40u);
    engine_locked([&] {
        EXPECT_EQ(d->pgraph.surface_color.offset, COLOR_OFFSET);
        EXPECT_EQ(d->pgraph.dma_color, COLOR_DMA);
        EXPECT_EQ(d->pgraph.subchannels[0].bound_instance, KELVIN_INST);
    });
}

TEST_F(Nv2aStateTest, PauseWritesTheDrawingBackToGuestMemory)
{
    set_surfaces();
    clear(0xFF102030, 0, WIDTH - 1, 0, HEIGHT - 1, true);
    clear(0xFF405060, 0, WIDTH - 1, 0, HEIGHT - 1, false);
    EXPECT_EQ(pixel(5, 5), 0xFF102030u);
    pfifo_pause(d);
    EXPECT_EQ(pixel(5, 5), 0xFF405060u);
    EXPECT_EQ(pixel(WIDTH - 1, HEIGHT - 1), 0xFF405060u);
    pfifo_resume(d);
}

// During a migration the pages the GPU writes are sent again: its
// drawing written back reaches the migration's dirty log.
TEST_F(Nv2aStateTest, DrawingWrittenBackDuringAMigrationIsSentAgain)
{
    set_surfaces();
    memory_global_dirty_log_start();
    memory_region_reset_dirty(ram_region, COLOR_OFFSET, PITCH * HEIGHT, DIRTY_MEMORY_MIGRATION);
    ASSERT_FALSE(
        memory_region_get_dirty(ram_region, COLOR_OFFSET, PITCH * HEIGHT, DIRTY_MEMORY_MIGRATION));
    clear(0xFF102030, 0, WIDTH - 1, 0, HEIGHT - 1, true);
    bool dirty =
        memory_region_get_dirty(ram_region, COLOR_OFFSET, PITCH * HEIGHT, DIRTY_MEMORY_MIGRATION);
    memory_global_dirty_log_stop();
    EXPECT_EQ(pixel(0, 0), 0xFF102030u);
    EXPECT_TRUE(dirty);
}

TEST_F(Nv2aStateTest, ALoadMakesTheSurfaceAgainFromGuestMemory)
{
    set_surfaces();
    clear(0xFF102030, 0, WIDTH - 1, 0, HEIGHT - 1, true);
    std::vector<uint8_t> saved_ram(ram() + COLOR_OFFSET, ram() + COLOR_OFFSET + PITCH * HEIGHT);
    std::vector<uint8_t> bytes = save();
    pfifo_resume(d);

    // Drawn after the save, then guest RAM goes back to the saved bytes
    // (as the stream's RAM section does, behind the GPU's back).
    clear(0xFF405060, 0, WIDTH - 1, 0, HEIGHT - 1, true);
    pfifo_pause(d);
    memcpy(ram() + COLOR_OFFSET, saved_ram.data(), saved_ram.size());
    ASSERT_EQ(load(bytes), 0);

    // A draw after the load keeps the saved picture around it.
    clear(0xFF708090, 2, 3, 2, 3, true);
    EXPECT_EQ(pixel(2, 2), 0xFF708090u);
    EXPECT_EQ(pixel(10, 10), 0xFF102030u);
    EXPECT_EQ(pixel(WIDTH - 1, 0), 0xFF102030u);
}

// The incoming migration loads in a coroutine on the main loop's thread,
// which holds the big lock, with the puller running since the device was
// made.  The pause before the load ends the puller there (the guest's
// drawing written back first) and the load goes on.
TEST_F(Nv2aStateTest, ALoadInACoroutinePausesTheRunningPuller)
{
    wr(NV_PCRTC + 0x800, 0x00200000);
    std::vector<uint8_t> bytes = save();
    pfifo_resume(d);
    set_surfaces();
    clear(0xFF102030, 0, WIDTH - 1, 0, HEIGHT - 1, false);
    wr(NV_PCRTC + 0x800, 0x00300000);
    ASSERT_TRUE(d->pfifo.puller_started);

    struct Load {
        NV2AState *d;
        const std::vector<uint8_t> *bytes;
        int ret = -1;
        bool done = false;
    } load{d, &bytes};
    Coroutine *co = zyva_coroutine_create(
        [](void *opaque) {
            auto *l = static_cast<Load *>(opaque);
            l->ret = vmstate_load_from_bytes(&vmstate_nv2a, l->d, *l->bytes);
            l->done = true;
        },
        &load);
    zyva_coroutine_enter(co);
    AioContext *ctx = zyva_get_aio_context();
    ASSERT_TRUE(nv2a_wait_for([&] {
        aio_poll(ctx, false);
        return load.done;
    }));
    EXPECT_EQ(load.ret, 0);
    EXPECT_EQ(pixel(5, 5), 0xFF102030u);
    EXPECT_EQ(rd(NV_PCRTC + 0x800), 0x00200000u);
    pfifo_resume(d);
}

// Only a load that succeeds without the device's section warns that the
// picture stays as it was: a stream cut short before the section, or one
// whose section was refused, failed with its own message.
TEST_F(Nv2aStateTest, OnlyALoadThatSucceedsWithoutTheSectionWarns)
{
    wr(NV_PCRTC + 0x800, 0x00200000);
    std::vector<uint8_t> good = save();
    pfifo_resume(d);
    d->pfifo.cache1.channel_id = 40;
    std::vector<uint8_t> refused = save();
    d->pfifo.cache1.channel_id = 0;
    pfifo_resume(d);

    enum class Body { NoSection, CutShort, RefusedSection, GoodSection };
    struct Case {
        const char *what;
        Body body;
        bool warns;
        uint32_t start_after; // the display's start address after the load; 0: not checked
    } cases[] = {
        {"an old stream without the section", Body::NoSection, true, 0x00300000},
        {"a stream cut before the section", Body::CutShort, false, 0x00300000},
        // What a refused section leaves is not checked here.
        {"a refused section", Body::RefusedSection, false, 0},
        {"the section", Body::GoodSection, false, 0x00200000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> none;
        ZYVAFile *f = zyva_file_new_input_buffer(none);
        wr(NV_PCRTC + 0x800, 0x00300000);
        std::string err = capture_stderr([&] {
            ASSERT_EQ(zyva_loadvm_state_setup(f), 0);
            switch (c.body) {
            case Body::NoSection:
                break;
            case Body::CutShort:
                // The loader leaves a failed load's error on its stream.
                zyva_file_set_error(f, -EIO);
                break;
            case Body::RefusedSection:
                EXPECT_NE(vmstate_load_from_bytes(&vmstate_nv2a, d, refused), 0);
                // What the refused section had read is put back: the
                // puller's start must not index with channel 40.
                EXPECT_EQ(d->pfifo.cache1.channel_id, 0u);
                zyva_file_set_error(f, -EINVAL);
                break;
            case Body::GoodSection:
                EXPECT_EQ(vmstate_load_from_bytes(&vmstate_nv2a, d, good), 0);
                break;
            }
            zyva_loadvm_state_cleanup();
        });
        EXPECT_EQ(err.find("nv2a: the saved state holds no display state") != std::string::npos,
                  c.warns)
            << err;
        if (c.start_after) {
            EXPECT_EQ(rd(NV_PCRTC + 0x800), c.start_after);
        }
        pfifo_resume(d);
        zyva_file_close(f);
    }
}

// A saved field a row of the table below changes and reads back.
struct SavedField {
    std::function<void(uint64_t)> set;
    std::function<uint64_t()> get;
};

template <typename T> SavedField saved(T &field)
{
    return {[&field](uint64_t v) { field = T(v); }, [&field] { return uint64_t(field); }};
}

// Every field takes what its register or method can leave and refuses
// the first value past it: a 16-bit method field refuses 0x10000, an
// instance address (a 16-bit field in units of 16 bytes) refuses
// 0x100000 and any address off 16 bytes, a push-buffer pointer (a 32-bit
// register) refuses 2^32.
TEST_F(Nv2aStateTest, StateNoRegisterCanHoldIsRefused)
{
    constexpr uint64_t PAST_32 = uint64_t(1) << 32;
    constexpr uint64_t PAST_INSTANCE = NV2A_RAMIN_SIZE;
    constexpr uint64_t LAST_INSTANCE = NV2A_RAMIN_SIZE - 16;
    Cache1State &c1 = d->pfifo.cache1;
    GraphicsEngine &pg = d->pgraph;
    // An unbound subchannel, so that its records change no draw.
    BoundObject &obj = pg.subchannels[5].bound_object;
    struct Case {
        const char *what;
        SavedField field;
        uint64_t refused, edge;
    } cases[] = {
        {"FIFO channel", saved(c1.channel_id), 40, NV2A_NUM_CHANNELS - 1},
        {"FIFO subchannel", saved(c1.subchannel), 8, 7},
        {"FIFO mode", saved(c1.mode), 2, 1},
        {"FIFO method past 14 bits", saved(c1.method), 0x4000, 0x3FFC},
        {"FIFO method off a word", saved(c1.method), 0x1802, 0x1804},
        {"FIFO method count past 11 bits", saved(c1.method_count), 0x800, 0x7FF},
        {"FIFO method count of all ones", saved(c1.method_count), 0xFFFFFFFF, 0},
        {"FIFO error", saved(c1.error), 8, 7},
        {"push buffer object", saved(c1.pushbuf_object), UINT64_MAX, LAST_INSTANCE},
        {"push buffer object off 16 bytes", saved(c1.pushbuf_object), 0x3008, 0x3010},
        {"subroutine return", saved(c1.return_get), PAST_32, 0xFFFFFFFF},
        {"jump shadow", saved(c1.jump_shadow), PAST_32, 0xFFFFFFFF},
        {"current engine", saved(c1.current_engine), 4, 3},
        {"channel put", saved(d->channel_pointers[7].put), UINT64_MAX - 3, 0xFFFFFFFF},
        {"channel get", saved(d->channel_pointers[31].get), PAST_32, 0xFFFFFFFF},

        {"engine interrupt", saved(pg.pending_interrupts), 0x1,
         NV_PGRAPH_INTR_CONTEXT_SWITCH | NV_PGRAPH_INTR_ERROR},
        {"engine channel", saved(pg.channel_id), 32, NV2A_NUM_CHANNELS - 1},
        {"context subchannel", saved(pg.channel_contexts[3].ctx_subchannel), 9, 7},
        {"resume phase", saved(pg.resume_phase), 7, NV2A_RESUME_SWITCHED},
        {"context pointer", saved(pg.channel_context_addr), PAST_INSTANCE, LAST_INSTANCE},
        {"context table off 16 bytes", saved(pg.channel_table_addr), 0x1008, 0x1010},
        {"trapped method", saved(pg.trap_method), 0x2000, 0x1FFF},
        {"trapped subchannel", saved(pg.trap_subchannel), 8, 7},
        {"trapped channel", saved(pg.trap_channel), 32, 31},
        {"bound instance", saved(pg.subchannels[5].bound_instance), UINT64_MAX, LAST_INSTANCE},
        {"bound instance off 16 bytes", saved(pg.subchannels[5].bound_instance), 0x2028, 0x2030},

        {"2D source DMA", saved(obj.surfaces_2d.source_dma), PAST_INSTANCE, LAST_INSTANCE},
        {"2D destination DMA", saved(obj.surfaces_2d.dest_dma), 0x3004, 0x3000},
        {"2D source pitch", saved(obj.surfaces_2d.source_pitch), 0x10000, 0xFFFF},
        {"2D destination pitch", saved(obj.surfaces_2d.dest_pitch), 0x10000, 0xFFFF},
        {"2D source offset", saved(obj.surfaces_2d.source_offset), 0x08000000, 0x07FFFFFF},
        {"2D destination offset", saved(obj.surfaces_2d.dest_offset), UINT64_MAX, 0x07FFFFFF},
        {"blit surfaces", saved(obj.blit.surfaces_instance), UINT64_MAX, LAST_INSTANCE},
        {"blit source x", saved(obj.blit.in_x), 0x10000, 0xFFFF},
        {"blit source y", saved(obj.blit.in_y), 0x10000, 0xFFFF},
        {"blit destination x", saved(obj.blit.out_x), 0x10000, 0xFFFF},
        {"blit destination y", saved(obj.blit.out_y), 0x10000, 0xFFFF},
        {"blit width", saved(obj.blit.width), 0x10000, 0xFFFF},
        {"blit height", saved(obj.blit.height), 0xFFFFFFFF, 0xFFFF},
        {"3D notifier DMA", saved(obj.kelvin.notifier_dma), PAST_INSTANCE, LAST_INSTANCE},
        {"3D state DMA", saved(obj.kelvin.state_dma), UINT64_MAX, LAST_INSTANCE},
        {"3D semaphore DMA", saved(obj.kelvin.semaphore_dma), 0x3001, 0x3000},

        {"colour DMA", saved(pg.dma_color), UINT64_MAX, LAST_INSTANCE},
        {"colour DMA off 16 bytes", saved(pg.dma_color), 0x3008, 0x3010},
        {"zeta DMA", saved(pg.dma_zeta), PAST_INSTANCE, LAST_INSTANCE},
        {"texture DMA A", saved(pg.dma_a), PAST_INSTANCE, LAST_INSTANCE},
        {"texture DMA B", saved(pg.dma_b), UINT64_MAX, LAST_INSTANCE},
        {"report DMA", saved(pg.report_dma), PAST_INSTANCE, LAST_INSTANCE},
        {"vertex DMA A", saved(pg.vertex_dma_a), PAST_INSTANCE, LAST_INSTANCE},
        {"vertex DMA B", saved(pg.vertex_dma_b), 0x300C, 0x3010},

        // The puller sets it again from the rasteriser's register when it
        // starts, here 0.
        {"depth format", saved(pg.surface_shape.depth_float), 2, 0},
        {"colour format", saved(pg.surface_shape.color_format), 16, 15},
        {"zeta format", saved(pg.surface_shape.zeta_format), 16, 15},
        {"surface type", saved(pg.surface_type), 0xFFFFFFFF, 15},
        {"anti-aliasing", saved(pg.surface_shape.anti_aliasing), 16, 15},
        {"swizzled width", saved(pg.surface_shape.width_log2), 0x100, 0xFF},
        {"swizzled height", saved(pg.surface_shape.height_log2), 0xFFFFFFFF, 0xFF},
        {"clip x", saved(pg.surface_shape.clip_x), 0x10000, 0xFFFF},
        {"clip y", saved(pg.surface_shape.clip_y), 0x10000, 0xFFFF},
        {"clip width", saved(pg.surface_shape.clip_width), 0x10000, 0xFFFF},
        {"clip height", saved(pg.surface_shape.clip_height), 0xFFFFFFFF, 0xFFFF},
        {"colour pitch", saved(pg.surface_color.pitch), 0x10000, 0xFFFF},
        {"zeta pitch", saved(pg.surface_zeta.pitch), 0x10000, 0xFFFF},
        {"colour offset", saved(pg.surface_color.offset), UINT64_MAX - 15, 0xFFFFFFFF},
        {"zeta offset", saved(pg.surface_zeta.offset), PAST_32, 0xFFFFFFFF},
        {"vertex attribute offset", saved(pg.vertex_attributes[3].offset), 0x80000000, 0x7FFFFFFF},

        {"primitive", saved(pg.draw_primitive), 11, 10},
        {"draw ranges", saved(pg.draw_arrays_length), NV2A_MAX_DRAW_RANGES + 1,
         NV2A_MAX_DRAW_RANGES},
    };
    pfifo_pause(d);
    std::vector<uint8_t> before;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_nv2a, d, &before), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pfifo_pause(d);
        std::vector<uint8_t> refused, edge;
        c.field.set(c.refused);
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_nv2a, d, &refused), 0);
        c.field.set(c.edge);
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_nv2a, d, &edge), 0);
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_nv2a, d, before), 0);

        std::string err = capture_stderr(
            [&] { EXPECT_NE(vmstate_load_from_bytes(&vmstate_nv2a, d, refused), 0); });
        EXPECT_NE(err.find("nv2a: saved "), std::string::npos) << err;
        EXPECT_NE(err.find(" out of range"), std::string::npos) << err;

        err =
            capture_stderr([&] { EXPECT_EQ(vmstate_load_from_bytes(&vmstate_nv2a, d, edge), 0); });
        EXPECT_EQ(err, "");
        pfifo_pause(d);
        EXPECT_EQ(c.field.get(), c.edge);
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_nv2a, d, before), 0);
        pfifo_resume(d);
    }
    // The device still runs methods.
    set_surfaces();
    clear(0xFF102030, 0, 1, 0, 1, true);
    EXPECT_EQ(pixel(0, 0), 0xFF102030u);
}

// A machine made stopped, to load a saved state or an incoming migration,
// has no puller until it runs: a load finds none to end while it holds its
// locks.  Once the machine runs, the puller does.
class Nv2aStoppedMachineTest : public Nv2aTest {
public:
    void SetUp() override
    {
        runstate_set(RUN_STATE_PAUSED);
        Nv2aTest::SetUp();
    }
    void TearDown() override
    {
        runstate_set(RUN_STATE_RUNNING);
        Nv2aTest::TearDown();
    }
};

TEST_F(Nv2aStoppedMachineTest, ThePullerStartsWhenTheMachineRuns)
{
    EXPECT_FALSE(d->pfifo.puller_started);
    wr(NV_PCRTC + 0x800, 0x00200000);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_nv2a, d, &bytes), 0);
    wr(NV_PCRTC + 0x800, 0x00300000);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_nv2a, d, bytes), 0);
    EXPECT_EQ(rd(NV_PCRTC + 0x800), 0x00200000u);
    EXPECT_FALSE(d->pfifo.puller_started);

    runstate_set(RUN_STATE_RUNNING);
    vm_state_notify(1, RUN_STATE_RUNNING);
    EXPECT_TRUE(d->pfifo.puller_started);
    bool ran = false;
    on_gl([&] { ran = true; });
    EXPECT_TRUE(ran);
}

class Nv2aDrawSaveTest : public nv2a_draw::Nv2aDrawTest {};

// The machine stops between a begin and its end: what was collected is in
// the saved state, and after a load (GL made again) the end draws it.
TEST_F(Nv2aDrawSaveTest, ADrawSavedBetweenItsBeginAndItsEndIsDrawnAfterTheLoad)
{
    nv2a_draw::Methods m = {{0x17FC, 5}};
    for (uint32_t w : words(nv2a_draw::triangle)) {
        m.push_back({0x1818, w});
    }
    methods(0, m);
    pfifo_pause(d);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_nv2a, d, &bytes), 0);
    pfifo_resume(d);
    // What came after the save goes with the load: another begin.
    methods(0, {{0x17FC, 5}});
    pfifo_pause(d);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_nv2a, d, bytes), 0);
    pfifo_resume(d);
    methods(0, {{0x17FC, 0}, {0x110, 0}});
    expect_triangle(nv2a_draw::BLUE & 0xFFFFFF);
    expect_no_gl_error();
    EXPECT_EQ(limits(), 0u);
}

} // namespace
