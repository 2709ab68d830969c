// What the guest reads back from the 3D class: occlusion reports (the
// samples that passed the draws since counting was reset) and semaphore
// releases, both written into guest memory through a DMA object.  A write
// that does not fit whole in its window and in guest RAM is dropped (a
// limit): the window's limit and the end of RAM both bound it.
#include "util/osdep.h"

#include <algorithm>

#include "hw/xbox/nv2a/nv2a-int.h"

#include <epoxy/gl.h>
#include <glib.h>

#include "exec/memory.h"
#include "exec/ram_addr.h"
#include "util/tsan-access.h"

namespace {

constexpr uint32_t REPORT_TYPE_ZPASS_PIXEL_CNT = 1;
// Stands in for the timestamp; guests ignore it.
constexpr uint64_t REPORT_TIMESTAMP = 0x0011223344556677;

// The store into guest memory itself, which guest code polls meanwhile as
// it would the hardware's: the thread sanitizer's suppressions name this
// leaf, so it touches nothing of ours.
ZYVA_TSAN_LEAF void store_le32_to_guest_ram(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// The host bytes of len bytes at offset of the DMA object, or null.
uint8_t *window_bytes(NV2AState *d, uint64_t dma, uint64_t offset, uint64_t len)
{
    DmaWindow win = dma_object_map(d, dma);
    if (!win.host || !win.covers(offset, len)) {
        nv2a_limit(d, NV2A_LIMIT_REPORT);
        return nullptr;
    }
    return win.host + offset;
}

// The guest's CPU and display see the write; the GPU's own RAM mirror
// reloads those pages before it next reads them.
void written(NV2AState *d, uint8_t *host, uint64_t len)
{
    hwaddr addr = hwaddr(host - d->guest_ram_host);
    memory_region_set_client_dirty(d->guest_ram, addr, len, DIRTY_MEMORY_VGA);
    memory_region_set_client_dirty(d->guest_ram, addr, len, DIRTY_MEMORY_NV2A);
    // A migration in progress sends the page again.
    if (global_dirty_log) {
        memory_region_set_client_dirty(d->guest_ram, addr, len, DIRTY_MEMORY_MIGRATION);
    }
}

void delete_queries(GraphicsEngine *pg)
{
    if (pg->gl_zpass_query_count) {
        glDeleteQueries(GLsizei(pg->gl_zpass_query_count), pg->gl_zpass_queries);
    }
    pg->gl_zpass_query_count = 0;
}

// Waits for the pending queries and adds their samples to the count.
void collect_queries(GraphicsEngine *pg)
{
    // The count wraps as the 32-bit field it is written to.
    for (size_t i = 0; i < pg->gl_zpass_query_count; i++) {
        GLuint samples = 0;
        glGetQueryObjectuiv(pg->gl_zpass_queries[i], GL_QUERY_RESULT, &samples);
        pg->zpass_count += samples;
    }
    delete_queries(pg);
}

} // namespace

void pgraph_zpass_query_begin(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    // A guest that counts without reporting holds no more than the bound:
    // the pending samples are summed early, as the report would.
    if (pg->gl_zpass_query_count >= NV2A_ZPASS_PENDING_QUERIES) {
        collect_queries(pg);
    }
    if (pg->gl_zpass_query_count == pg->gl_zpass_query_capacity) {
        pg->gl_zpass_query_capacity = std::max<size_t>(16, pg->gl_zpass_query_capacity * 2);
        pg->gl_zpass_queries = g_renew(unsigned, pg->gl_zpass_queries, pg->gl_zpass_query_capacity);
    }
    GLuint q = 0;
    glGenQueries(1, &q);
    pg->gl_zpass_queries[pg->gl_zpass_query_count++] = q;
    glBeginQuery(GL_SAMPLES_PASSED, q);
}

void pgraph_zpass_collect(NV2AState *d)
{
    collect_queries(&d->pgraph);
}

void pgraph_zpass_reset(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    delete_queries(pg);
    pg->zpass_count = 0;
}

void pgraph_write_report(NV2AState *d, uint32_t parameter)
{
    GraphicsEngine *pg = &d->pgraph;
    if (parameter >> 24 != REPORT_TYPE_ZPASS_PIXEL_CNT) {
        nv2a_limit(d, NV2A_LIMIT_REPORT);
        return;
    }
    uint32_t offset = parameter & 0xFFFFFF;

    collect_queries(pg);

    uint8_t *p = window_bytes(d, pg->report_dma, offset, 16);
    if (!p) {
        return;
    }
    store_le32_to_guest_ram(p, uint32_t(REPORT_TIMESTAMP));
    store_le32_to_guest_ram(p + 4, uint32_t(REPORT_TIMESTAMP >> 32));
    store_le32_to_guest_ram(p + 8, pg->zpass_count);
    store_le32_to_guest_ram(p + 12, 0);
    written(d, p, 16);
}

void pgraph_release_semaphore(NV2AState *d, unsigned subchannel, uint32_t parameter)
{
    GraphicsEngine *pg = &d->pgraph;
    const Kelvin3DState &k = pg->subchannels[subchannel & 7].bound_object.kelvin;
    // Drawing so far reaches guest memory before the guest may look.
    pgraph_sync_surfaces(d, false, true, true);
    uint8_t *p = window_bytes(d, k.semaphore_dma, k.semaphore_offset, 4);
    if (!p) {
        return;
    }
    store_le32_to_guest_ram(p, parameter);
    written(d, p, 4);
}

void pgraph_reports_destroy(NV2AState *d)
{
    GraphicsEngine *pg = &d->pgraph;
    delete_queries(pg);
    g_free(pg->gl_zpass_queries);
    pg->gl_zpass_queries = nullptr;
    pg->gl_zpass_query_capacity = 0;
}
