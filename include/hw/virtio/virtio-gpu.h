// The 2D virtio GPU: host images ("resources") backed by guest pages,
// shown on up to 16 outputs, each a console of its own, with a pointer
// image per output.  Wire records are little-endian, used as read.
#pragma once

#include "hw/virtio/virtio.h"
#include "ui/console.h"

struct BottomHalf;

#define TYPE_VIRTIO_GPU "virtio-gpu-device"
#define VIRTIO_GPU(obj) OBJECT_CHECK(VirtioGpu, (obj), TYPE_VIRTIO_GPU)

constexpr uint32_t VIRTIO_GPU_MAX_SCANOUTS = 16;
constexpr uint32_t VIRTIO_GPU_MAX_BACKING_ENTRIES = 16384;
constexpr uint32_t VIRTIO_GPU_CURSOR_SIZE = 64;
constexpr uint32_t VIRTIO_GPU_EVENT_DISPLAY = 1;
constexpr uint32_t VIRTIO_GPU_FLAG_FENCE = 1;
constexpr unsigned VIRTIO_GPU_F_VIRGL = 0;

enum : uint32_t {
    VIRTIO_GPU_CMD_GET_DISPLAY_INFO = 0x0100,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_2D = 0x0101,
    VIRTIO_GPU_CMD_RESOURCE_UNREF = 0x0102,
    VIRTIO_GPU_CMD_SET_SCANOUT = 0x0103,
    VIRTIO_GPU_CMD_RESOURCE_FLUSH = 0x0104,
    VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D = 0x0105,
    VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING = 0x0106,
    VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING = 0x0107,
    VIRTIO_GPU_CMD_UPDATE_CURSOR = 0x0300,
    VIRTIO_GPU_CMD_MOVE_CURSOR = 0x0301,
    VIRTIO_GPU_RESP_OK_NODATA = 0x1100,
    VIRTIO_GPU_RESP_OK_DISPLAY_INFO = 0x1101,
    VIRTIO_GPU_RESP_ERR_UNSPEC = 0x1200,
    VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY = 0x1201,
    VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID = 0x1202,
    VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID = 0x1203,
    VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER = 0x1205,
};

struct VirtioGpuCtrlHdr {
    uint32_t type;
    uint32_t flags;
    uint64_t fence_id;
    uint32_t ctx_id;
    uint32_t padding;
};
static_assert(sizeof(VirtioGpuCtrlHdr) == 24);

struct VirtioGpuRect {
    uint32_t x, y, width, height;
};

struct VirtioGpuResourceCreate2d {
    VirtioGpuCtrlHdr hdr;
    uint32_t resource_id, format, width, height;
};
static_assert(sizeof(VirtioGpuResourceCreate2d) == 40);

struct VirtioGpuResourceUnref {
    VirtioGpuCtrlHdr hdr;
    uint32_t resource_id, padding;
};
static_assert(sizeof(VirtioGpuResourceUnref) == 32);

struct VirtioGpuSetScanout {
    VirtioGpuCtrlHdr hdr;
    VirtioGpuRect r;
    uint32_t scanout_id, resource_id;
};
static_assert(sizeof(VirtioGpuSetScanout) == 48);

struct VirtioGpuResourceFlush {
    VirtioGpuCtrlHdr hdr;
    VirtioGpuRect r;
    uint32_t resource_id, padding;
};
static_assert(sizeof(VirtioGpuResourceFlush) == 48);

struct VirtioGpuTransferToHost2d {
    VirtioGpuCtrlHdr hdr;
    VirtioGpuRect r;
    uint64_t offset;
    uint32_t resource_id, padding;
};
static_assert(sizeof(VirtioGpuTransferToHost2d) == 56);

struct VirtioGpuResourceAttachBacking {
    VirtioGpuCtrlHdr hdr;
    uint32_t resource_id, nr_entries;
};
static_assert(sizeof(VirtioGpuResourceAttachBacking) == 32);

struct VirtioGpuMemEntry {
    uint64_t addr;
    uint32_t length, padding;
};
static_assert(sizeof(VirtioGpuMemEntry) == 16);

struct VirtioGpuResourceDetachBacking {
    VirtioGpuCtrlHdr hdr;
    uint32_t resource_id, padding;
};

struct VirtioGpuDisplayOne {
    VirtioGpuRect r;
    uint32_t enabled, flags;
};

struct VirtioGpuRespDisplayInfo {
    VirtioGpuCtrlHdr hdr;
    VirtioGpuDisplayOne pmodes[VIRTIO_GPU_MAX_SCANOUTS];
};
static_assert(sizeof(VirtioGpuRespDisplayInfo) == 408);

struct VirtioGpuCursorPos {
    uint32_t scanout_id, x, y, padding;
};

struct VirtioGpuUpdateCursor {
    VirtioGpuCtrlHdr hdr;
    VirtioGpuCursorPos pos;
    uint32_t resource_id, hot_x, hot_y, padding;
};
static_assert(sizeof(VirtioGpuUpdateCursor) == 56);

struct VirtioGpuConfig {
    uint32_t events_read;
    uint32_t events_clear;
    uint32_t num_scanouts;
    uint32_t reserved;
};
static_assert(sizeof(VirtioGpuConfig) == 16);

struct VirtioGpuResource {
    uint32_t resource_id;
    uint32_t width, height;
    uint32_t format;
    pixman_image_t *image;
    uint64_t hostmem;
    uint32_t iov_cnt;
    uint64_t *addrs;
    struct iovec *iov;
    // Sum of the backing lengths: rows that start at or past it are skipped.
    uint64_t backing_size;
    uint32_t scanout_bitmask;
    VirtioGpuResource *next;
};

struct VirtioGpuScanout {
    ZyvaConsole *con;
    DisplaySurface *ds;
    uint32_t width, height;
    int32_t x, y;
    uint32_t resource_id;
    VirtioGpuUpdateCursor cursor;
    ZyvaCursor *current_cursor;
};

struct VirtioGpuRequestedState {
    uint32_t width, height;
    int32_t x, y;
};

struct VirtioGpuCtrlCommand {
    VirtQueueElement elem;
    VirtQueue *vq;
    VirtioGpuCtrlHdr cmd_hdr;
    uint32_t error;
    bool finished;
    VirtioGpuCtrlCommand *next;
};

struct VirtioGpuConf {
    uint32_t max_outputs;
    uint32_t flags;
    uint64_t max_hostmem;
    uint32_t xres;
    uint32_t yres;
};

struct VirtioGpu {
    VirtioDevice parent_obj;
    VirtQueue *ctrl_vq;
    VirtQueue *cursor_vq;
    BottomHalf *ctrl_bh;
    BottomHalf *cursor_bh;
    VirtioGpuResource *reslist;
    // Pending commands, oldest first.
    VirtioGpuCtrlCommand *cmdq_head;
    VirtioGpuCtrlCommand **cmdq_tail;
    VirtioGpuScanout scanout[VIRTIO_GPU_MAX_SCANOUTS];
    VirtioGpuRequestedState req_state[VIRTIO_GPU_MAX_SCANOUTS];
    VirtioGpuConf conf;
    int32_t enable;
    uint32_t enabled_output_bitmask;
    VirtioGpuConfig virtio_config;
    bool use_virgl_renderer;
    uint64_t hostmem;
};

// Command processing (virtio-gpu.cc).
void virtio_gpu_handle_ctrl(VirtioGpu *g, VirtQueue *vq);
void virtio_gpu_process_cmdq(VirtioGpu *g);
void virtio_gpu_handle_cursor(VirtioGpu *g, VirtQueue *vq);
VirtioGpuResource *virtio_gpu_find_resource(VirtioGpu *g, uint32_t resource_id);
void virtio_gpu_resource_destroy(VirtioGpu *g, VirtioGpuResource *res);
int virtio_gpu_ui_info(void *opaque, uint32_t idx, ZyvaUIInfo *info);
// The pixman format of a virtio format code; 0 for an unknown code.
pixman_format_code_t virtio_gpu_get_pixman_format(uint32_t virtio_format);
