// The 2D virtio GPU: the control-queue commands over resources and
// scanouts, the cursor queue, the configuration space, the consoles of the
// outputs, reset and the saved state.  Every id, rectangle, size, offset
// and entry count below comes from the guest (or a stream) and is checked
// before anything is allocated or copied.
#include "util/osdep.h"

#include "hw/virtio/virtio-gpu.h"

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/dma-map.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "trace/trace-hw_display.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/main-loop.h"

#include <cerrno>
#include <cstring>

// The arguments are evaluated only when guest-error logging is on, so nothing with a side effect
// may be passed. The do/while wrapper makes the macro one statement, usable under an if that has
// an else.
#define GPU_LOG(...)                                                                               \
    do {                                                                                           \
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {                                                  \
            zyva_log(__VA_ARGS__);                                                                 \
        }                                                                                          \
    } while (0)

namespace {

// In bytes, and used only as the default of the max_hostmem property below; the checks themselves
// read conf.max_hostmem.
constexpr uint64_t DEFAULT_MAX_HOSTMEM = 256 * 1024 * 1024;
constexpr int CTRL_QUEUE_SIZE = 64;
constexpr int CURSOR_QUEUE_SIZE = 16;

struct FormatRow {
    // The format number as the guest sends it. A resource keeps this number too, and gpu_save
    // writes it to the stream, so a load looks it up here again.
    uint32_t virtio;
    pixman_format_code_t pixman;
};

// Every pixman format listed has 32 bits per pixel. update_cursor_image relies on that when it
// copies 4 bytes per pixel without looking at the format, so a narrower format added here would
// need a change there.
constexpr FormatRow formats[] = {
    {1, PIXMAN_a8r8g8b8},   {2, PIXMAN_x8r8g8b8},   {3, PIXMAN_b8g8r8a8},
    {4, PIXMAN_b8g8r8x8},   {67, PIXMAN_a8b8g8r8},  {68, PIXMAN_r8g8b8x8},
    {121, PIXMAN_r8g8b8a8}, {134, PIXMAN_x8b8g8r8},
};

// The bytes of the image pixman allocates, in 64 bits: wrapped in 32 a
// 65536x65536 image would be charged nothing.  UINT64_MAX stands for a size
// no limit admits.
uint64_t resource_charge(pixman_format_code_t format, uint32_t width, uint32_t height)
{
    uint64_t bpp = PIXMAN_FORMAT_BPP(format);
    // Rows are rounded up to whole 32-bit words. For a 32-bit format, width 1024 gives a stride of
    // 4096 bytes, and 768 rows make a charge of 3145728.
    uint64_t stride = ((uint64_t(width) * bpp + 31) / 32) * 4;
    uint64_t bytes;
    // The largest 32-bit width has a stride near 2^34, which times a large height passes 2^64, so
    // the product needs the overflow check.
    return __builtin_mul_overflow(stride, uint64_t(height), &bytes) ? UINT64_MAX : bytes;
}

// Whether one more image of charge bytes stays under the device's limit.
bool charge_fits(const VirtioGpu *g, uint64_t charge)
{
    // The first comparison keeps the subtraction from going below zero, and subtracting instead of
    // adding hostmem and charge keeps a huge charge from wrapping. The limit itself is not
    // reachable: with 256 MiB allowed and nothing in use, an 8192x8192 image of 4-byte pixels is
    // exactly 256 MiB and is refused.
    return g->hostmem < g->conf.max_hostmem && charge < g->conf.max_hostmem - g->hostmem;
}

// Both the rectangle's origin and its far corner inside the resource.
bool rect_inside(const VirtioGpuRect &r, const VirtioGpuResource *res)
{
    // Each value is compared alone before the sums because the sums are 32-bit: x = 0xffffffff
    // with width 2 would wrap to 1 and pass. Once both are at most res->width, which creation and
    // loading hold to INT32_MAX, the sum cannot wrap. Empty rectangles are accepted, even at the
    // far edge.
    return r.x <= res->width && r.y <= res->height && r.width <= res->width &&
           r.height <= res->height && r.x + r.width <= res->width &&
           r.y + r.height <= res->height;
}

// Copies the whole request from byte 0; short: logged, no error set.
template <typename T> bool fill_cmd(VirtioGpuCtrlCommand *cmd, T *out, const char *func)
{
    // The header is part of T, so each handler reads it a second time here; simple_process_cmd has
    // already copied it into cmd_hdr to choose the handler.
    size_t s = iov_to_buf(cmd->elem.out_sg, cmd->elem.out_num, 0, out, sizeof(T));
    if (s != sizeof(T)) {
        GPU_LOG("%s: command size incorrect %zu vs %zu\n", func, s, sizeof(T));
        return false;
    }
    return true;
}

// Sends the one answer a command gets and gives its element back to the guest. Handlers with data
// to return call it themselves; for the others simple_process_cmd does so through
// ctrl_response_nodata.
void ctrl_response(VirtioGpu *g, VirtioGpuCtrlCommand *cmd, VirtioGpuCtrlHdr *resp, size_t len)
{
    // A fenced command gets its fence id and context back in the answer. As handlers finish their
    // work before they return, the answer also tells the guest that the work is done.
    if (cmd->cmd_hdr.flags & VIRTIO_GPU_FLAG_FENCE) {
        resp->flags |= VIRTIO_GPU_FLAG_FENCE;
        resp->fence_id = cmd->cmd_hdr.fence_id;
        resp->ctx_id = cmd->cmd_hdr.ctx_id;
    }
    size_t s = iov_from_buf(cmd->elem.in_sg, cmd->elem.in_num, 0, resp, len);
    if (s != len) {
        GPU_LOG("%s: response size incorrect %zu vs %zu\n", "virtio_gpu_ctrl_response", s, len);
    }
    // The length reported is what was really written, which is less than len when the guest's
    // buffers are too small.
    virtqueue_push(cmd->vq, &cmd->elem, unsigned(s));
    virtio_notify(&g->parent_obj, cmd->vq);
    // Keeps simple_process_cmd from answering, and pushing the same element, a second time.
    cmd->finished = true;
}

void ctrl_response_nodata(VirtioGpu *g, VirtioGpuCtrlCommand *cmd, uint32_t type)
{
    VirtioGpuCtrlHdr resp{};
    resp.type = type;
    ctrl_response(g, cmd, &resp, sizeof(resp));
}

void get_display_info(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    trace_virtio_gpu_cmd_get_display_info();
    VirtioGpuRespDisplayInfo info{};
    info.hdr.type = VIRTIO_GPU_RESP_OK_DISPLAY_INFO;
    // The slot number is the output number. Disabled outputs keep their slot, zeroed by the
    // initialiser, so that the guest can still match slots to scanout ids. The index stays within
    // pmodes because device_realize limits max_outputs.
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        if (g->enabled_output_bitmask & (1u << i)) {
            info.pmodes[i].enabled = 1;
            info.pmodes[i].r.width = g->req_state[i].width;
            info.pmodes[i].r.height = g->req_state[i].height;
        }
    }
    ctrl_response(g, cmd, &info.hdr, sizeof(info));
}

void resource_create_2d(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    const char *func = "virtio_gpu_resource_create_2d";
    VirtioGpuResourceCreate2d c2d;
    if (!fill_cmd(cmd, &c2d, func)) {
        return;
    }
    trace_virtio_gpu_cmd_res_create_2d(c2d.resource_id, c2d.format, c2d.width, c2d.height);
    // Id 0 is taken as "no resource": set_scanout uses it to switch an output off, and in the
    // saved state it marks the end of the resource list.
    if (c2d.resource_id == 0) {
        GPU_LOG("%s: resource id 0 is not allowed\n", func);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // Ids must be unique, since virtio_gpu_find_resource stops at the first match and a second
    // resource of the same id would hide the older one.
    if (virtio_gpu_find_resource(g, c2d.resource_id)) {
        GPU_LOG("%s: resource already exists %d\n", func, c2d.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    pixman_format_code_t pformat = virtio_gpu_get_pixman_format(c2d.format);
    if (!pformat) {
        GPU_LOG("%s: host couldn't handle guest format %d\n", func, c2d.format);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    // The limit is tested before pixman is called, so that an oversized request allocates nothing.
    // Both a refusal here and a failure in pixman leave image null and end in the same
    // out-of-memory answer.
    uint64_t charge = resource_charge(pformat, c2d.width, c2d.height);
    pixman_image_t *image = nullptr;
    // pixman takes int sizes: larger ones fail as pixman's own refusals do.
    if (charge_fits(g, charge) && c2d.width <= INT32_MAX && c2d.height <= INT32_MAX) {
        image = pixman_image_create_bits(pformat, int(c2d.width), int(c2d.height), nullptr, 0);
    }
    if (!image) {
        GPU_LOG("%s: resource creation failed %d %d %d\n", func, c2d.resource_id, c2d.width,
                c2d.height);
        cmd->error = VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY;
        return;
    }
    VirtioGpuResource *res = g_new0(VirtioGpuResource, 1);
    res->resource_id = c2d.resource_id;
    res->width = c2d.width;
    res->height = c2d.height;
    res->format = c2d.format;
    res->image = image;
    // The charge is kept with the resource so that virtio_gpu_resource_destroy gives back exactly
    // what was added to g->hostmem here.
    res->hostmem = charge;
    res->next = g->reslist;
    g->reslist = res;
    g->hostmem += charge;
}

// Unmaps the first count entries and frees the array. count may be smaller than the array:
// map_entries passes the index of the entry that failed, so that only the entries mapped before it
// are released.
void cleanup_mapping_iov(struct iovec *iov, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        cpu_physical_memory_unmap(iov[i].iov_base, iov[i].iov_len, true, iov[i].iov_len);
    }
    g_free(iov);
}

// Puts the resource back to having no backing. It also works on one that never had any: the count
// is then 0 and g_free ignores null, which virtio_gpu_resource_destroy depends on.
void cleanup_mapping(VirtioGpuResource *res)
{
    cleanup_mapping_iov(res->iov, res->iov_cnt);
    res->iov = nullptr;
    res->iov_cnt = 0;
    res->backing_size = 0;
    g_free(res->addrs);
    res->addrs = nullptr;
}

// Maps count entries for writing; on a missing or short mapping releases
// everything mapped so far (the short one too).
bool map_entries(const VirtioGpuMemEntry *ents, uint32_t count, uint32_t resource_id,
                 uint64_t **addrs_out, struct iovec **iov_out)
{
    // With a count of 0, g_new0 returns null. Such a mapping succeeds but leaves the resource's
    // iov null, and the rest of the code treats that as no backing at all.
    uint64_t *addrs = addrs_out ? g_new0(uint64_t, count) : nullptr;
    struct iovec *iov = g_new0(struct iovec, count);
    for (uint32_t i = 0; i < count; i++) {
        // A fresh copy for each entry, because the mapping call receives its address and may
        // shorten it; the comparison below then detects a partial mapping.
        hwaddr len = ents[i].length;
        if (addrs) {
            addrs[i] = ents[i].addr;
        }
        DmaMapRefusal refusal;
        void *p = address_space_map_dma(&address_space_memory, ents[i].addr, &len, true, &refusal);
        if (!p || len != ents[i].length) {
            GPU_LOG("%s: failed to map MMIO memory for resource %d element %d\n",
                    "virtio_gpu_create_mapping_iov", resource_id, i);
            if (p) {
                // This entry is not in iov yet, so the cleanup of the first i entries would miss
                // it. It is released by its shortened length, with 0 bytes reported as accessed.
                cpu_physical_memory_unmap(p, len, true, 0);
            }
            cleanup_mapping_iov(iov, i);
            g_free(addrs);
            return false;
        }
        iov[i].iov_base = p;
        iov[i].iov_len = ents[i].length;
    }
    // The outputs are written only on success. After a failure the caller's pointers are
    // unchanged, so a resource without backing stays without one.
    if (addrs_out) {
        *addrs_out = addrs;
    }
    *iov_out = iov;
    return true;
}

int create_mapping_iov(const VirtioGpuResourceAttachBacking &ab, VirtioGpuCtrlCommand *cmd,
                       uint64_t **addrs, struct iovec **iov)
{
    const char *func = "virtio_gpu_create_mapping_iov";
    // The count comes from the guest and sizes both the copy and the allocations below, so it is
    // limited before either.
    if (ab.nr_entries > VIRTIO_GPU_MAX_BACKING_ENTRIES) {
        GPU_LOG("%s: nr_entries is too big (%d > %d)\n", func, ab.nr_entries,
                VIRTIO_GPU_MAX_BACKING_ENTRIES);
        return -1;
    }
    size_t esize = sizeof(VirtioGpuMemEntry) * ab.nr_entries;
    VirtioGpuMemEntry *ents = g_new0(VirtioGpuMemEntry, ab.nr_entries);
    // The entries follow directly after the fixed part of the request, hence the offset of
    // sizeof(ab). A request holding fewer entries than it announces is refused whole.
    size_t s = iov_to_buf(cmd->elem.out_sg, cmd->elem.out_num, sizeof(ab), ents, esize);
    if (s != esize) {
        GPU_LOG("%s: command data size incorrect %zu vs %zu\n", func, s, esize);
        g_free(ents);
        return -1;
    }
    bool ok = map_entries(ents, ab.nr_entries, ab.resource_id, addrs, iov);
    g_free(ents);
    return ok ? 0 : -1;
}

void resource_unref(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    VirtioGpuResourceUnref unref;
    if (!fill_cmd(cmd, &unref, "virtio_gpu_resource_unref")) {
        return;
    }
    trace_virtio_gpu_cmd_res_unref(unref.resource_id);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, unref.resource_id);
    if (!res) {
        GPU_LOG("%s: illegal resource specified %d\n", "virtio_gpu_resource_unref",
                unref.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    virtio_gpu_resource_destroy(g, res);
}

// Runs when the last reference to a scanout's rectangle image goes, and gives up the reference
// that set_scanout took on the resource image whose pixels the rectangle shares.
void drop_parent_image(pixman_image_t *, void *data)
{
    pixman_image_unref(static_cast<pixman_image_t *>(data));
}

// Points an output at a rectangle of a resource, or switches it off when the resource id is 0. The
// surface shares the resource's pixels instead of copying them, so later transfers into the
// resource change what the surface holds, and resource_flush tells the console which part to
// redraw.
void set_scanout(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    const char *func = "virtio_gpu_set_scanout";
    VirtioGpuSetScanout ss;
    if (!fill_cmd(cmd, &ss, func)) {
        return;
    }
    trace_virtio_gpu_cmd_set_scanout(ss.scanout_id, ss.resource_id, ss.r.width, ss.r.height,
                                     ss.r.x, ss.r.y);
    if (ss.scanout_id >= g->conf.max_outputs) {
        GPU_LOG("%s: illegal scanout id specified %d", func, ss.scanout_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID;
        return;
    }
    g->enable = 1;
    VirtioGpuScanout *scanout = &g->scanout[ss.scanout_id];
    if (ss.resource_id == 0) {
        // The scanout may hold id 0, or the id of a resource destroyed since; the lookup then
        // finds nothing and there is no bit to clear.
        VirtioGpuResource *old = virtio_gpu_find_resource(g, scanout->resource_id);
        if (old) {
            old->scanout_bitmask &= ~(1u << ss.scanout_id);
        }
        // Output 0 cannot be switched off.
        if (ss.scanout_id == 0) {
            GPU_LOG("%s: illegal scanout id specified %d", func, ss.scanout_id);
            cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID;
            return;
        }
        console_replace_surface(scanout->con, nullptr);
        scanout->ds = nullptr;
        scanout->width = 0;
        scanout->height = 0;
        return;
    }
    VirtioGpuResource *res = virtio_gpu_find_resource(g, ss.resource_id);
    if (!res) {
        GPU_LOG("%s: illegal resource specified %d\n", func, ss.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    if (!rect_inside(ss.r, res)) {
        GPU_LOG("%s: illegal scanout %d bounds for resource %d, (%d,%d)+%d,%d vs %d %d\n", func,
                ss.scanout_id, ss.resource_id, ss.r.x, ss.r.y, ss.r.width, ss.r.height,
                res->width, res->height);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    pixman_format_code_t format = pixman_image_get_format(res->image);
    uint32_t bpp = (PIXMAN_FORMAT_BPP(format) + 7) / 8;
    uint32_t stride = uint32_t(pixman_image_get_stride(res->image));
    // The byte position of the rectangle's top left pixel. In a 1024 pixel wide image of 4-byte
    // pixels, x = 10 and y = 2 give 10 * 4 + 2 * 4096 = 8232.
    size_t offset = size_t(ss.r.x) * bpp + size_t(ss.r.y) * stride;
    uint8_t *data = reinterpret_cast<uint8_t *>(pixman_image_get_data(res->image)) + offset;
    // The surface is kept when it already shows the same pixels at the same size, so a guest that
    // repeats the command does not cause a new one each time. The start address stands for both
    // the resource and the origin within it.
    if (!scanout->ds || surface_data(scanout->ds) != data || scanout->width != ss.r.width ||
        scanout->height != ss.r.height) {
        // The new image has the size of the rectangle but the stride of the whole resource, so
        // that each of its rows starts one resource row further on.
        pixman_image_t *rect = pixman_image_create_bits(
            format, int(ss.r.width), int(ss.r.height), reinterpret_cast<uint32_t *>(data),
            int(stride));
        if (!rect) {
            cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
            return;
        }
        // The rectangle image does not own its pixels. This extra reference keeps the resource
        // image alive for as long as the rectangle exists, even after the guest has destroyed the
        // resource.
        pixman_image_ref(res->image);
        pixman_image_set_destroy_function(rect, drop_parent_image, res->image);
        scanout->ds = display_surface_create_pixman(rect);
        // Drops only the creator's reference. If the surface could not be made, this is the last
        // one, and the destroy function then releases the parent image as well.
        pixman_image_unref(rect);
        if (!scanout->ds) {
            cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
            return;
        }
        console_replace_surface(scanout->con, scanout->ds);
    }
    // resource_flush looks only at this mask to find the outputs to redraw. The fields below are
    // the ones it uses to place the redraw, and they also go into the saved state.
    res->scanout_bitmask |= 1u << ss.scanout_id;
    scanout->resource_id = ss.resource_id;
    scanout->x = int32_t(ss.r.x);
    scanout->y = int32_t(ss.r.y);
    scanout->width = ss.r.width;
    scanout->height = ss.r.height;
}

// Copies no pixels: it tells each console that shows the resource which part of its surface has
// changed.
void resource_flush(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    const char *func = "virtio_gpu_resource_flush";
    VirtioGpuResourceFlush rf;
    if (!fill_cmd(cmd, &rf, func)) {
        return;
    }
    trace_virtio_gpu_cmd_res_flush(rf.resource_id, rf.r.width, rf.r.height, rf.r.x, rf.r.y);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, rf.resource_id);
    if (!res) {
        GPU_LOG("%s: illegal resource specified %d\n", func, rf.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    if (!rect_inside(rf.r, res)) {
        GPU_LOG("%s: flush bounds outside resource bounds for resource %d: %d %d %d %d vs %d %d\n",
                func, rf.resource_id, rf.r.x, rf.r.y, rf.r.width, rf.r.height, res->width,
                res->height);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    pixman_region16_t flush_region;
    pixman_region_init_rect(&flush_region, int(rf.r.x), int(rf.r.y), rf.r.width, rf.r.height);
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        if (!(res->scanout_bitmask & (1u << i))) {
            continue;
        }
        VirtioGpuScanout *scanout = &g->scanout[i];
        pixman_region16_t region, finalregion;
        pixman_region_init(&finalregion);
        pixman_region_init_rect(&region, scanout->x, scanout->y, scanout->width, scanout->height);
        // Both regions are in resource coordinates. The overlap is then moved by the scanout's
        // origin, because the console counts from its own corner. With a scanout at (100,0) of
        // 800x600, a flush of 50x10 at (150,20) becomes an update of 50x10 at (50,20).
        pixman_region_intersect(&finalregion, &flush_region, &region);
        pixman_region_translate(&finalregion, -scanout->x, -scanout->y);
        const pixman_box16_t *e = pixman_region_extents(&finalregion);
        display_gfx_update(scanout->con, e->x1, e->y1, e->x2 - e->x1, e->y2 - e->y1);
        pixman_region_fini(&region);
        pixman_region_fini(&finalregion);
    }
    pixman_region_fini(&flush_region);
}

// Copies pixels from the guest's backing into the host image. Nothing is shown by this alone; the
// guest follows it with a flush.
void transfer_to_host_2d(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    const char *func = "virtio_gpu_transfer_to_host_2d";
    VirtioGpuTransferToHost2d t2d;
    if (!fill_cmd(cmd, &t2d, func)) {
        return;
    }
    trace_virtio_gpu_cmd_res_xfer_toh_2d(t2d.resource_id);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, t2d.resource_id);
    // A resource without backing is answered in the same way as one that does not exist, since
    // there is nothing to copy from.
    if (!res || !res->iov) {
        GPU_LOG("%s: illegal resource specified %d\n", func, t2d.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    if (!rect_inside(t2d.r, res)) {
        GPU_LOG("%s: transfer bounds outside resource bounds for resource %d: %d %d %d %d vs %d "
                "%d\n",
                func, t2d.resource_id, t2d.r.x, t2d.r.y, t2d.r.width, t2d.r.height, res->width,
                res->height);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    pixman_format_code_t format = pixman_image_get_format(res->image);
    uint32_t bpp = (PIXMAN_FORMAT_BPP(format) + 7) / 8;
    uint32_t stride = uint32_t(pixman_image_get_stride(res->image));
    uint8_t *img = reinterpret_cast<uint8_t *>(pixman_image_get_data(res->image));
    // A full-width transfer from the origin has its rows back to back on both sides, so one copy
    // replaces the loop. It covers all res->height rows, whatever height the rectangle gives, as
    // far as the backing reaches.
    if (t2d.offset == 0 && t2d.r.x == 0 && t2d.r.y == 0 && t2d.r.width == res->width) {
        if (res->backing_size) {
            iov_to_buf(res->iov, res->iov_cnt, 0, img, size_t(stride) * res->height);
        }
        return;
    }
    // Rows in the backing are one image stride apart even when the rectangle is narrow. With a
    // stride of 4096, a rectangle at (10,2) and offset 8232, row k = 1 is read from 8232 + 4096 =
    // 12328 and written to 3 * 4096 + 40 = 12328.
    for (uint32_t k = 0; k < t2d.r.height; k++) {
        uint32_t src = uint32_t(t2d.offset) + stride * k;
        uint32_t dst = (t2d.r.y + k) * stride + t2d.r.x * bpp;
        // A row starting past the backing is skipped; later ones may not be.
        if (src >= res->backing_size) {
            continue;
        }
        iov_to_buf(res->iov, res->iov_cnt, src, img + dst, size_t(t2d.r.width) * bpp);
    }
}

void resource_attach_backing(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    const char *func = "virtio_gpu_resource_attach_backing";
    VirtioGpuResourceAttachBacking ab;
    if (!fill_cmd(cmd, &ab, func)) {
        return;
    }
    trace_virtio_gpu_cmd_res_back_attach(ab.resource_id);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, ab.resource_id);
    if (!res) {
        GPU_LOG("%s: illegal resource specified %d\n", func, ab.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // The old mapping must be detached first. Replacing the pointers here would lose the only
    // record of what has to be unmapped.
    if (res->iov) {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        return;
    }
    if (create_mapping_iov(ab, cmd, &res->addrs, &res->iov) != 0) {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        return;
    }
    // The count and size are set only after the mapping has succeeded, so that they always
    // describe the array in res->iov.
    res->iov_cnt = ab.nr_entries;
    res->backing_size = iov_size(res->iov, res->iov_cnt);
}

void resource_detach_backing(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    const char *func = "virtio_gpu_resource_detach_backing";
    VirtioGpuResourceDetachBacking detach;
    if (!fill_cmd(cmd, &detach, func)) {
        return;
    }
    trace_virtio_gpu_cmd_res_back_detach(detach.resource_id);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, detach.resource_id);
    if (!res || !res->iov) {
        GPU_LOG("%s: illegal resource specified %d\n", func, detach.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // Only the guest memory is let go. The host image stays, so an output showing the resource
    // keeps its picture.
    cleanup_mapping(res);
}

using CommandHandler = void(VirtioGpu *, VirtioGpuCtrlCommand *);

struct CommandRow {
    uint32_t type;
    CommandHandler *handler;
};

// The rows may stand in any order, as the lookup compares types. A new command needs only a
// handler and a row here; a type without a row is answered with VIRTIO_GPU_RESP_ERR_UNSPEC.
constexpr CommandRow commands[] = {
    {VIRTIO_GPU_CMD_GET_DISPLAY_INFO, get_display_info},
    {VIRTIO_GPU_CMD_RESOURCE_CREATE_2D, resource_create_2d},
    {VIRTIO_GPU_CMD_RESOURCE_UNREF, resource_unref},
    {VIRTIO_GPU_CMD_SET_SCANOUT, set_scanout},
    {VIRTIO_GPU_CMD_RESOURCE_FLUSH, resource_flush},
    {VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D, transfer_to_host_2d},
    {VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING, resource_attach_backing},
    {VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING, resource_detach_backing},
};

// False when the header was short: the command is not answered.
bool simple_process_cmd(VirtioGpu *g, VirtioGpuCtrlCommand *cmd)
{
    size_t s = iov_to_buf(cmd->elem.out_sg, cmd->elem.out_num, 0, &cmd->cmd_hdr,
                          sizeof(cmd->cmd_hdr));
    if (s != sizeof(cmd->cmd_hdr)) {
        GPU_LOG("%s: command size incorrect %zu vs %zu\n", "virtio_gpu_simple_process_cmd", s,
                sizeof(cmd->cmd_hdr));
        return false;
    }
    CommandHandler *handler = nullptr;
    for (const CommandRow &row : commands) {
        if (row.type == cmd->cmd_hdr.type) {
            handler = row.handler;
        }
    }
    if (handler) {
        handler(g, cmd);
    } else {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
    }
    // Most handlers only set cmd->error or leave it at 0, and the answer is sent here.
    // get_display_info has already sent its own, longer answer.
    if (!cmd->finished) {
        ctrl_response_nodata(g, cmd, cmd->error ? cmd->error : VIRTIO_GPU_RESP_OK_NODATA);
    }
    return true;
}

// ---- Cursor ----

void update_cursor_image(VirtioGpu *g, VirtioGpuScanout *s, const VirtioGpuUpdateCursor &c)
{
    // Allocated on first use and then reused for every later image of this output, until
    // device_unrealize releases it.
    if (!s->current_cursor) {
        s->current_cursor = cursor_alloc(VIRTIO_GPU_CURSOR_SIZE, VIRTIO_GPU_CURSOR_SIZE);
    }
    ZyvaCursor *cur = s->current_cursor;
    cur->hot_x = int(c.hot_x);
    cur->hot_y = int(c.hot_y);
    VirtioGpuResource *res = c.resource_id ? virtio_gpu_find_resource(g, c.resource_id) : nullptr;
    // The pixels are taken only when the resource has exactly the cursor's size, which makes the
    // flat memcpy fit both sides. Otherwise the earlier pixels stay, while the hot spot is still
    // updated.
    if (res && res->width == uint32_t(cur->width) && res->height == uint32_t(cur->height)) {
        memcpy(cur->data, pixman_image_get_data(res->image), size_t(cur->width) * cur->height * 4);
    }
    display_cursor_define(s->con, cur);
    // The whole request is remembered because the saved state takes the cursor's resource id, hot
    // spot and position from it, and gpu_load rebuilds the cursor from those.
    s->cursor = c;
}

// Shared by the guest's cursor queue and gpu_load. The output is passed apart from c because the
// saved state does not hold c.pos.scanout_id. idx must already be below max_outputs.
void apply_cursor(VirtioGpu *g, uint32_t idx, const VirtioGpuUpdateCursor &c, bool move)
{
    VirtioGpuScanout *s = &g->scanout[idx];
    trace_virtio_gpu_update_cursor(idx, c.pos.x, c.pos.y, move ? "move" : "update",
                                   c.resource_id);
    // A move changes only the remembered position; the remembered image and hot spot stay, so a
    // later save still describes the cursor on display.
    if (move) {
        s->cursor.pos.x = c.pos.x;
        s->cursor.pos.y = c.pos.y;
    } else {
        update_cursor_image(g, s, c);
    }
    // Visibility follows the request in both cases: a resource id of 0 hides the cursor.
    display_mouse_set(s->con, int(c.pos.x), int(c.pos.y), c.resource_id ? 1 : 0);
}

void update_cursor(VirtioGpu *g, const VirtioGpuUpdateCursor &c)
{
    if (c.pos.scanout_id >= g->conf.max_outputs) {
        return;
    }
    // Any type other than a move is handled as a full update.
    apply_cursor(g, c.pos.scanout_id, c, c.hdr.type == VIRTIO_GPU_CMD_MOVE_CURSOR);
}

// ---- Virtio device operations ----

VirtioGpu *gpu_of(void *p)
{
    return static_cast<VirtioGpu *>(p);
}

void handle_ctrl_cb(VirtioDevice *vdev, VirtQueue *)
{
    // The queue is not read here. The bottom half runs later in the main loop and drains whatever
    // has arrived by then, so several notifications may be served by one run.
    bh_schedule(VIRTIO_GPU(vdev)->ctrl_bh);
}

void handle_cursor_cb(VirtioDevice *vdev, VirtQueue *)
{
    bh_schedule(VIRTIO_GPU(vdev)->cursor_bh);
}

void ctrl_bh(void *opaque)
{
    VirtioGpu *g = gpu_of(opaque);
    virtio_gpu_handle_ctrl(g, g->ctrl_vq);
}

void cursor_bh(void *opaque)
{
    VirtioGpu *g = gpu_of(opaque);
    virtio_gpu_handle_cursor(g, g->cursor_vq);
}

uint64_t get_features(VirtioDevice *, uint64_t features, Error **)
{
    return features;
}

void set_features(VirtioDevice *vdev, uint64_t features)
{
    VirtioGpu *g = VIRTIO_GPU(vdev);
    g->use_virgl_renderer = features & (uint64_t(1) << VIRTIO_GPU_F_VIRGL);
    trace_virtio_gpu_features(g->use_virgl_renderer);
}

void get_config(VirtioDevice *vdev, uint8_t *config)
{
    memcpy(config, &VIRTIO_GPU(vdev)->virtio_config, sizeof(VirtioGpuConfig));
}

void set_config(VirtioDevice *vdev, const uint8_t *config)
{
    VirtioGpu *g = VIRTIO_GPU(vdev);
    VirtioGpuConfig c;
    memcpy(&c, config, sizeof(c));
    // The guest clears events by writing their bits: with events_read at 1, writing 1 gives 0. The
    // other fields it writes are ignored.
    if (c.events_clear) {
        g->virtio_config.events_read &= ~c.events_clear;
    }
}

void notify_event(VirtioGpu *g, uint32_t event_type)
{
    // Bits add up until the guest clears them through set_config, so an event raised twice before
    // that is seen once.
    g->virtio_config.events_read |= event_type;
    virtio_notify_config_change(&g->parent_obj);
}

// The refresh callbacks do nothing because the device pushes its updates itself, from
// resource_flush. Only the report of a changed window size is acted on.
const GraphicHwOps virtio_gpu_ops = {
    .invalidate = [](void *) {},
    .gfx_update = [](void *) {},
    .text_update = [](void *, uint32_t *) {},
    .update_interval = nullptr,
    .ui_info = virtio_gpu_ui_info,
    .gl_block = nullptr,
};

void device_realize(Device *dev, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioGpu *g = VIRTIO_GPU(dev);
    // Backing pages are mapped straight from address_space_memory, by the addresses the guest
    // gives, with no translation in between.
    if (virtio_host_feature_test(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
        error_set_generic(errp, "virtio-gpu does not support vIOMMU yet");
        return;
    }
    // This check bounds every later loop over the outputs and every index into scanout, req_state
    // and pmodes, so it has to come before any of them is used.
    if (g->conf.max_outputs > VIRTIO_GPU_MAX_SCANOUTS) {
        error_set_generic(errp, "invalid max_outputs > %d", VIRTIO_GPU_MAX_SCANOUTS);
        return;
    }
    g->conf.flags = 0;
    g->virtio_config.num_scanouts = g->conf.max_outputs;
    virtio_init(vdev, "virtio-gpu", VIRTIO_ID_GPU, sizeof(VirtioGpuConfig));
    g->req_state[0].width = g->conf.xres;
    g->req_state[0].height = g->conf.yres;
    g->ctrl_vq = virtio_queue_add(vdev, CTRL_QUEUE_SIZE, handle_ctrl_cb);
    g->cursor_vq = virtio_queue_add(vdev, CURSOR_QUEUE_SIZE, handle_cursor_cb);
    g->ctrl_bh = main_bh_new(ctrl_bh, g);
    g->cursor_bh = main_bh_new(cursor_bh, g);
    g->reslist = nullptr;
    g->cmdq_head = nullptr;
    // The tail points at the link where the next command goes: the head itself when the queue is
    // empty, otherwise the next field of the last command.
    g->cmdq_tail = &g->cmdq_head;
    // Only output 0 starts enabled, with the configured size. The others are switched on when
    // virtio_gpu_ui_info reports a size for them.
    g->enabled_output_bitmask = 1;
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        g->scanout[i].con = graphic_console_init(dev, i, &virtio_gpu_ops, g);
        if (i > 0) {
            console_replace_surface(g->scanout[i].con, nullptr);
        }
    }
}

// Not hot-pluggable; only the cursor images are the device's own to free.
void device_unrealize(Device *dev, Error **)
{
    VirtioGpu *g = VIRTIO_GPU(dev);
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        if (g->scanout[i].current_cursor) {
            cursor_put(g->scanout[i].current_cursor);
            g->scanout[i].current_cursor = nullptr;
        }
    }
}

void reset(VirtioDevice *vdev)
{
    VirtioGpu *g = VIRTIO_GPU(vdev);
    g->enable = 0;
    // Each call unlinks the resource it destroys, so the head moves on and the loop ends with an
    // empty list and all charges given back.
    while (g->reslist) {
        virtio_gpu_resource_destroy(g, g->reslist);
    }
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        VirtioGpuScanout *s = &g->scanout[i];
        s->resource_id = 0;
        s->width = 0;
        s->height = 0;
        s->x = 0;
        s->y = 0;
        // With no remembered surface, the next set_scanout builds a new one even if the pixel
        // address and size happen to match. The sizes requested by the host's windows are not
        // touched by a reset.
        s->ds = nullptr;
    }
}

// ---- Saved state ----

const VMStateField one_scanout_fields[] = {
    VMSTATE_UINT32(resource_id, VirtioGpuScanout),
    VMSTATE_UINT32(width, VirtioGpuScanout),
    VMSTATE_UINT32(height, VirtioGpuScanout),
    VMSTATE_INT32(x, VirtioGpuScanout),
    VMSTATE_INT32(y, VirtioGpuScanout),
    VMSTATE_UINT32(cursor.resource_id, VirtioGpuScanout),
    VMSTATE_UINT32(cursor.hot_x, VirtioGpuScanout),
    VMSTATE_UINT32(cursor.hot_y, VirtioGpuScanout),
    VMSTATE_UINT32(cursor.pos.x, VirtioGpuScanout),
    VMSTATE_UINT32(cursor.pos.y, VirtioGpuScanout),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_gpu_scanout = {
    .name = "virtio-gpu-one-scanout",
    .version_id = 1,
    .fields = one_scanout_fields,
};

// The order and types of these fields are the stream's layout. max_outputs must equal this
// device's own value, as it is also the number of scanouts that follow.
const VMStateField scanouts_fields[] = {
    VMSTATE_INT32(enable, VirtioGpu),
    VMSTATE_UINT32_EQUAL(conf.max_outputs, VirtioGpu, nullptr),
    VMSTATE_STRUCT_VARRAY_UINT32(scanout, VirtioGpu, conf.max_outputs, 1,
                                 vmstate_virtio_gpu_scanout, VirtioGpuScanout),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_gpu_scanouts = {
    .name = "virtio-gpu-scanouts",
    .version_id = 1,
    .fields = scanouts_fields,
};

// Writes each resource as id, width, height, format, entry count, entries and pixels, then a 0 and
// the scanouts. load_resource and gpu_load must read in the same order. The charges and scanout
// masks are not written, because loading works them out again.
int gpu_save(ZYVAFile *f, void *opaque, size_t, const VMStateField *, ZJSON *vmdesc)
{
    VirtioGpu *g = static_cast<VirtioGpu *>(opaque);
    for (VirtioGpuResource *res = g->reslist; res; res = res->next) {
        zyva_file_put_be32(f, res->resource_id);
        zyva_file_put_be32(f, res->width);
        zyva_file_put_be32(f, res->height);
        zyva_file_put_be32(f, res->format);
        zyva_file_put_be32(f, res->iov_cnt);
        for (uint32_t i = 0; i < res->iov_cnt; i++) {
            // The guest address is saved, not the host pointer in iov, which would mean nothing in
            // another process. This is the reason for keeping addrs beside iov.
            zyva_file_put_be64(f, res->addrs[i]);
            zyva_file_put_be32(f, uint32_t(res->iov[i].iov_len));
        }
        // The length of the pixels is not stored. The loading side gets it from its own image's
        // stride, so both sides must compute the same stride for a given format and width.
        size_t bytes = size_t(pixman_image_get_stride(res->image)) * res->height;
        zyva_file_put_buffer(f, reinterpret_cast<uint8_t *>(pixman_image_get_data(res->image)),
                             bytes);
    }
    // No resource has id 0, so it can mark the end of the list.
    zyva_file_put_be32(f, 0);
    return vmstate_save_state(f, &vmstate_virtio_gpu_scanouts, g, vmdesc);
}

// One resource of the stream; its id was read.  Sizes, counts and the
// charge are checked before anything is allocated for them.
int load_resource(VirtioGpu *g, ZYVAFile *f, uint32_t resource_id)
{
    uint32_t width = zyva_file_get_be32(f);
    uint32_t height = zyva_file_get_be32(f);
    uint32_t format = zyva_file_get_be32(f);
    uint32_t count = zyva_file_get_be32(f);
    pixman_format_code_t pformat = virtio_gpu_get_pixman_format(format);
    if (!pformat || count > VIRTIO_GPU_MAX_BACKING_ENTRIES || width > INT32_MAX ||
        height > INT32_MAX || zyva_file_get_error(f)) {
        return -EINVAL;
    }
    uint64_t charge = resource_charge(pformat, width, height);
    if (!charge_fits(g, charge)) {
        return -EINVAL;
    }
    pixman_image_t *image =
        pixman_image_create_bits(pformat, int(width), int(height), nullptr, 0);
    if (!image) {
        return -EINVAL;
    }
    VirtioGpuMemEntry *ents = g_new0(VirtioGpuMemEntry, count);
    for (uint32_t i = 0; i < count; i++) {
        ents[i].addr = zyva_file_get_be64(f);
        ents[i].length = zyva_file_get_be32(f);
    }
    size_t bytes = size_t(pixman_image_get_stride(image)) * height;
    zyva_file_get_buffer(f, reinterpret_cast<uint8_t *>(pixman_image_get_data(image)), bytes);
    uint64_t *addrs = nullptr;
    struct iovec *iov = nullptr;
    // Guest memory is mapped last, after the pixels have been read, so a broken stream leaves
    // nothing to unmap. map_entries undoes its own partial work, which leaves only the entries and
    // the image to free here.
    if (zyva_file_get_error(f) || !map_entries(ents, count, resource_id, &addrs, &iov)) {
        g_free(ents);
        pixman_image_unref(image);
        return -EINVAL;
    }
    g_free(ents);
    VirtioGpuResource *res = g_new0(VirtioGpuResource, 1);
    res->resource_id = resource_id;
    res->width = width;
    res->height = height;
    res->format = format;
    res->image = image;
    res->hostmem = charge;
    res->addrs = addrs;
    res->iov = iov;
    res->iov_cnt = count;
    res->backing_size = iov_size(iov, count);
    // The resource is linked and charged only once it is complete. Putting each at the head
    // reverses the saved order, which does not matter because lookups go by id.
    res->next = g->reslist;
    g->reslist = res;
    g->hostmem += charge;
    return 0;
}

int gpu_load(ZYVAFile *f, void *opaque, size_t, const VMStateField *)
{
    VirtioGpu *g = static_cast<VirtioGpu *>(opaque);
    g->hostmem = 0;
    // An id of 0 ends the list. The error check after the loop keeps a failed read from passing as
    // that end.
    for (uint32_t id = zyva_file_get_be32(f); id; id = zyva_file_get_be32(f)) {
        int r = load_resource(g, f, id);
        if (r < 0) {
            return r;
        }
    }
    if (zyva_file_get_error(f) ||
        vmstate_load_state(f, &vmstate_virtio_gpu_scanouts, g, 1) != 0) {
        return -EINVAL;
    }
    // The stream holds only numbers for each output. Surfaces, cursor images and scanout masks are
    // rebuilt here, which needs all resources loaded first.
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        VirtioGpuScanout *scanout = &g->scanout[i];
        if (!scanout->resource_id) {
            continue;
        }
        VirtioGpuResource *res = virtio_gpu_find_resource(g, scanout->resource_id);
        if (!res) {
            return -EINVAL;
        }
        scanout->ds = display_surface_create_pixman(res->image);
        if (!scanout->ds) {
            return -EINVAL;
        }
        console_replace_surface(scanout->con, scanout->ds);
        display_gfx_update(scanout->con, 0, 0, int(scanout->width), int(scanout->height));
        if (scanout->cursor.resource_id) {
            // A copy, because apply_cursor assigns to the same scanout->cursor that a reference
            // would point at.
            VirtioGpuUpdateCursor c = scanout->cursor;
            apply_cursor(g, i, c, false);
        }
        // Without this bit a flush of the resource after loading would skip this output.
        res->scanout_bitmask |= 1u << i;
    }
    return 0;
}

const VMStateInfo vmstate_virtio_gpu_info = {
    .name = "virtio-gpu",
    .get = gpu_load,
    .put = gpu_save,
};

// The common virtio state comes first, then the device's own part. That part goes through gpu_save
// and gpu_load because a linked list of resources with pixels does not fit a table of fields.
const VMStateField virtio_gpu_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMStateField{
        .name = "virtio-gpu",
        .offset = 0,
        .size = 0,
        .info = &vmstate_virtio_gpu_info,
        .flags = VMS_SINGLE,
    },
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_gpu = {
    .name = "virtio-gpu",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtio_gpu_fields,
};

const DeviceProperty virtio_gpu_properties[] = {
    DEFINE_PROP_UINT32("max_outputs", VirtioGpu, conf.max_outputs, 1),
    DEFINE_PROP_SIZE("max_hostmem", VirtioGpu, conf.max_hostmem, DEFAULT_MAX_HOSTMEM),
    DEFINE_PROP_UINT32("xres", VirtioGpu, conf.xres, 1024),
    DEFINE_PROP_UINT32("yres", VirtioGpu, conf.yres, 768),
    DEFINE_PROP_END_OF_LIST(),
};

void class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->get_features = get_features;
    vdc->set_features = set_features;
    vdc->get_config = get_config;
    vdc->set_config = set_config;
    vdc->reset = reset;
    dc->categories |= 1ul << DEVICE_CATEGORY_DISPLAY;
    dc->props = virtio_gpu_properties;
    dc->vmsd = &vmstate_virtio_gpu;
    dc->hotpluggable = false;
}

const TypeRegistration virtio_gpu_info = {
    .name = TYPE_VIRTIO_GPU,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioGpu),
    .class_init = class_init,
};

void virtio_gpu_register_types()
{
    type_register_static(&virtio_gpu_info);
}

} // namespace

type_init(virtio_gpu_register_types)

pixman_format_code_t virtio_gpu_get_pixman_format(uint32_t virtio_format)
{
    // A result of 0 means the format is unknown; both callers test for it before they compute a
    // size.
    for (const FormatRow &row : formats) {
        if (row.virtio == virtio_format) {
            return row.pixman;
        }
    }
    return pixman_format_code_t(0);
}

// A linear search that returns null for an unknown id. The pointer is borrowed and becomes invalid
// once the resource is destroyed.
VirtioGpuResource *virtio_gpu_find_resource(VirtioGpu *g, uint32_t resource_id)
{
    for (VirtioGpuResource *res = g->reslist; res; res = res->next) {
        if (res->resource_id == resource_id) {
            return res;
        }
    }
    return nullptr;
}

// Frees one resource and all it holds. res must be on g->reslist with its charge counted in
// g->hostmem, and must not be used afterwards.
void virtio_gpu_resource_destroy(VirtioGpu *g, VirtioGpuResource *res)
{
    // A scanout still showing it keeps its picture: its surface holds a
    // reference of its own.
    pixman_image_unref(res->image);
    cleanup_mapping(res);
    // p points at the link that leads to the current resource, so removing the first one needs no
    // special case.
    for (VirtioGpuResource **p = &g->reslist; *p; p = &(*p)->next) {
        if (*p == res) {
            *p = res->next;
            break;
        }
    }
    g->hostmem -= res->hostmem;
    g_free(res);
}

void virtio_gpu_process_cmdq(VirtioGpu *g)
{
    while (g->cmdq_head) {
        VirtioGpuCtrlCommand *cmd = g->cmdq_head;
        // The command leaves the queue before it is handled. When it was the last one, the tail
        // has to return to the head, or it would point into the memory freed below.
        g->cmdq_head = cmd->next;
        if (!g->cmdq_head) {
            g->cmdq_tail = &g->cmdq_head;
        }
        // A short header is never answered; the element goes back unused
        // so that nothing holds it.
        if (!simple_process_cmd(g, cmd)) {
            virtqueue_detach(cmd->vq, &cmd->elem, 0);
        }
        g_free(cmd);
    }
}

void virtio_gpu_handle_ctrl(VirtioGpu *g, VirtQueue *vq)
{
    if (!virtio_queue_ready(vq)) {
        return;
    }
    // The element is allocated at the start of the larger command structure, and the fields behind
    // it are set here. cmd_hdr stays unset until simple_process_cmd reads it.
    while (auto *cmd = static_cast<VirtioGpuCtrlCommand *>(
               virtqueue_pop(vq, sizeof(VirtioGpuCtrlCommand)))) {
        cmd->vq = vq;
        cmd->error = 0;
        cmd->finished = false;
        // Must be null before the command is linked in, since it becomes the end of the list.
        cmd->next = nullptr;
        *g->cmdq_tail = cmd;
        g->cmdq_tail = &cmd->next;
    }
    // Commands run in the order they arrived, and only after the queue has been emptied.
    virtio_gpu_process_cmdq(g);
}

void virtio_gpu_handle_cursor(VirtioGpu *g, VirtQueue *vq)
{
    if (!virtio_queue_ready(vq)) {
        return;
    }
    while (auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)))) {
        VirtioGpuUpdateCursor c;
        size_t s = iov_to_buf(elem->out_sg, elem->out_num, 0, &c, sizeof(c));
        if (s != sizeof(c)) {
            GPU_LOG("%s: cursor size incorrect %zu vs %zu\n", "virtio_gpu_handle_cursor", s,
                    sizeof(c));
        } else {
            update_cursor(g, c);
        }
        // The element goes back even when the request was short. Cursor requests get no answer, so
        // the written length is 0.
        virtqueue_push(vq, elem, 0);
        virtio_notify(&g->parent_obj, vq);
        g_free(elem);
    }
}

int virtio_gpu_ui_info(void *opaque, uint32_t idx, ZyvaUIInfo *info)
{
    VirtioGpu *g = gpu_of(opaque);
    if (idx >= g->conf.max_outputs) {
        return -1;
    }
    g->req_state[idx].x = info->xoff;
    g->req_state[idx].y = info->yoff;
    g->req_state[idx].width = info->width;
    g->req_state[idx].height = info->height;
    // A width or height of 0 means that the output is not shown, so get_display_info will report
    // it as disabled.
    if (info->width && info->height) {
        g->enabled_output_bitmask |= 1u << idx;
    } else {
        g->enabled_output_bitmask &= ~(1u << idx);
    }
    // Sent for enabling, resizing and disabling alike. The guest learns only that something
    // changed and asks for the new sizes with the display info command.
    notify_event(g, VIRTIO_GPU_EVENT_DISPLAY);
    return 0;
}
