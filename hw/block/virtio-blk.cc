// The virtio block device.  Every header field, length and sector number
// here comes from the guest; a request that cannot be parsed breaks the
// device, one that asks for sectors outside the medium completes with an
// I/O error.
#include "util/osdep.h"

#include "hw/virtio/virtio-blk.h"

#include "dataplane/virtio-blk.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "block/blockdev.h"
#include "sysemu/bootdevice.h"
#include "sysemu/iothread.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "trace/trace-hw_block.h"
#include "util/iov.h"
#include "util/log.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

constexpr unsigned SECTOR_SIZE = 512;
constexpr uint64_t MAX_REQUEST_SECTORS = 0x3FFFFF;
constexpr uint32_t BLK_QUEUE_MAX = 1024;

struct ContextLock {
    explicit ContextLock(BlockBackend *blk) : ctx(blk_get_aio_context(blk))
    {
        aio_context_acquire(ctx);
    }
    ~ContextLock() { aio_context_release(ctx); }
    AioContext *ctx;
};

void put_le(uint8_t *p, uint64_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

void init_request(VirtioBlock *s, VirtQueue *vq, VirtioBlockReq *req)
{
    req->dev = s;
    req->vq = vq;
    req->next = nullptr;
    req->mr_next = nullptr;
    req->qiov = IOVector{};
    req->in = nullptr;
    req->out_cut = {};
    req->in_cut = {};
}

// Drops bytes from the front of *iov like iov_discard_front, remembering
// the one entry it shortens.
void cut_front(struct iovec **iov, unsigned *cnt, size_t bytes, VirtioBlkIovCut *cut)
{
    while (*cnt && (*iov)->iov_len <= bytes) {
        bytes -= (*iov)->iov_len;
        ++*iov;
        --*cnt;
    }
    if (*cnt && bytes) {
        cut->entry = *iov;
        cut->saved = **iov;
        (*iov)->iov_base = static_cast<uint8_t *>((*iov)->iov_base) + bytes;
        (*iov)->iov_len -= bytes;
    }
}

// Drops bytes from the back like iov_discard_back, remembering the entry.
void cut_back(struct iovec *iov, unsigned *cnt, size_t bytes, VirtioBlkIovCut *cut)
{
    while (*cnt && iov[*cnt - 1].iov_len <= bytes) {
        bytes -= iov[*cnt - 1].iov_len;
        --*cnt;
    }
    if (*cnt && bytes) {
        cut->entry = &iov[*cnt - 1];
        cut->saved = *cut->entry;
        cut->entry->iov_len -= bytes;
    }
}

// The element's vectors as they were mapped: an unmap of a shifted base
// would miss both guest RAM and the bounce buffer.
void restore_vectors(VirtioBlockReq *req)
{
    for (VirtioBlkIovCut *cut : {&req->out_cut, &req->in_cut}) {
        if (cut->entry) {
            *cut->entry = cut->saved;
            cut->entry = nullptr;
        }
    }
}

void free_request(VirtioBlockReq *req)
{
    g_free(req);
}

void req_complete(VirtioBlockReq *req, uint8_t status)
{
    VirtioBlock *s = req->dev;
    VirtioDevice *vdev = &s->parent_obj;
    trace_virtio_blk_req_complete(vdev, req, status);
    *req->in = status;
    restore_vectors(req);
    virtqueue_push(req->vq, &req->elem, uint32_t(req->in_len));
    if (s->dataplane_started && !s->dataplane_disabled) {
        virtio_blk_data_plane_notify(static_cast<VirtioBlkDataPlane *>(s->dataplane), req->vq);
    } else {
        virtio_notify(vdev, req->vq);
    }
}

// Whether the request is done (stop and report); ignore completes it OK.
bool handle_rw_error(VirtioBlockReq *req, int error, bool is_read)
{
    VirtioBlock *s = req->dev;
    BlockErrorAction action = blk_get_error_action(s->blk, is_read, error);
    if (action == BLOCK_ERROR_ACTION_STOP) {
        // Parsed again when the machine resumes, or saved as it is.
        restore_vectors(req);
        req->mr_next = nullptr;
        req->next = s->rq;
        s->rq = req;
    } else if (action == BLOCK_ERROR_ACTION_REPORT) {
        req_complete(req, VIRTIO_BLK_S_IOERR);
        block_acct_failed(blk_get_stats(s->blk), &req->acct);
        free_request(req);
    }
    blk_error_action(s->blk, action, is_read, error);
    return action != BLOCK_ERROR_ACTION_IGNORE;
}

void rw_complete(void *opaque, int ret)
{
    VirtioBlockReq *next = static_cast<VirtioBlockReq *>(opaque);
    ContextLock lock(next->dev->blk);
    while (next) {
        VirtioBlockReq *req = next;
        next = req->mr_next;
        trace_virtio_blk_rw_complete(&req->dev->parent_obj, req, ret);
        if (req->qiov.nalloc != -1) {
            zyva_iovec_destroy(&req->qiov);
        }
        if (ret) {
            bool is_read = !(req->out.type & VIRTIO_BLK_T_OUT);
            if (handle_rw_error(req, -ret, is_read)) {
                continue;
            }
        }
        req_complete(req, VIRTIO_BLK_S_OK);
        block_acct_done(blk_get_stats(req->dev->blk), &req->acct);
        free_request(req);
    }
}

void flush_complete(void *opaque, int ret)
{
    VirtioBlockReq *req = static_cast<VirtioBlockReq *>(opaque);
    ContextLock lock(req->dev->blk);
    if (ret && handle_rw_error(req, -ret, false)) {
        return;
    }
    req_complete(req, VIRTIO_BLK_S_OK);
    block_acct_done(blk_get_stats(req->dev->blk), &req->acct);
    free_request(req);
}

void submit_requests(BlockBackend *blk, MultiReqBuffer *mrb, unsigned start, unsigned num_reqs,
                     int niov)
{
    VirtioBlockReq *first = mrb->reqs[start];
    IOVector *qiov = &first->qiov;
    int64_t sector = first->sector_num;
    if (num_reqs > 1) {
        IOVector merged;
        zyva_iovec_init(&merged, niov);
        for (int i = 0; i < first->qiov.niov; i++) {
            zyva_iovec_add(&merged, first->qiov.iov[i].iov_base, first->qiov.iov[i].iov_len);
        }
        for (unsigned i = start + 1; i < start + num_reqs; i++) {
            zyva_iovec_concat(&merged, &mrb->reqs[i]->qiov, 0, mrb->reqs[i]->qiov.size);
            mrb->reqs[i - 1]->mr_next = mrb->reqs[i];
        }
        *qiov = merged;
        trace_virtio_blk_submit_multireq(&first->dev->parent_obj, mrb, int(start), int(num_reqs),
                                         uint64_t(sector) * SECTOR_SIZE, qiov->size, mrb->is_write);
        block_acct_merge_done(blk_get_stats(blk),
                              mrb->is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ,
                              int(num_reqs) - 1);
    }
    if (mrb->is_write) {
        blk_aio_pwritev(blk, sector * SECTOR_SIZE, qiov, 0, rw_complete, first);
    } else {
        blk_aio_preadv(blk, sector * SECTOR_SIZE, qiov, 0, rw_complete, first);
    }
}

bool by_sector(const VirtioBlockReq *a, const VirtioBlockReq *b)
{
    return a->sector_num < b->sector_num;
}

void submit_multireq(BlockBackend *blk, MultiReqBuffer *mrb)
{
    if (mrb->num_reqs == 1) {
        submit_requests(blk, mrb, 0, 1, -1);
        mrb->num_reqs = 0;
        return;
    }
    uint64_t max_transfer = blk_get_max_transfer(blk);
    int max_iov = blk_get_max_iov(blk);
    std::sort(mrb->reqs, mrb->reqs + mrb->num_reqs, by_sector);
    unsigned start = 0;
    int niov = 0;
    uint64_t nb_sectors = 0;
    int64_t sector_num = 0;
    for (unsigned i = 0; i < mrb->num_reqs; i++) {
        VirtioBlockReq *req = mrb->reqs[i];
        if (i > 0) {
            uint64_t size = req->qiov.size;
            bool joins = sector_num + int64_t(nb_sectors) == req->sector_num &&
                         niov + req->qiov.niov <= max_iov && size <= max_transfer &&
                         nb_sectors <= (max_transfer - size) / SECTOR_SIZE;
            if (!joins) {
                submit_requests(blk, mrb, start, i - start, niov);
                start = i;
                niov = 0;
                nb_sectors = 0;
            }
        }
        if (i == start) {
            sector_num = req->sector_num;
        }
        niov += req->qiov.niov;
        nb_sectors += req->qiov.size / SECTOR_SIZE;
    }
    submit_requests(blk, mrb, start, mrb->num_reqs - start, niov);
    mrb->num_reqs = 0;
}

bool sect_range_ok(VirtioBlock *s, uint64_t sector, size_t size)
{
    uint64_t nb_sectors = size / SECTOR_SIZE;
    uint64_t total = 0;
    if (nb_sectors > MAX_REQUEST_SECTORS) {
        return false;
    }
    if (sector & s->sector_mask) {
        return false;
    }
    if (size % s->conf.conf.logical_block_size) {
        return false;
    }
    blk_get_total_sectors(s->blk, &total);
    return sector <= total && nb_sectors <= total - sector;
}

void handle_scsi_req(VirtioBlockReq *req)
{
    VirtQueueElement *elem = &req->elem;
    uint8_t status = VIRTIO_BLK_S_IOERR;
    if (elem->out_num >= 2 && elem->in_num >= 3) {
        // The errors field, when its buffer can hold it.
        iovec *errors = &elem->in_sg[elem->in_num - 2];
        if (errors->iov_len == 4) {
            uint32_t v = 255;
            memcpy(errors->iov_base, &v, 4);
        }
        status = VIRTIO_BLK_S_UNSUPP;
    }
    req_complete(req, status);
    free_request(req);
}

int handle_request(VirtioBlockReq *req, MultiReqBuffer *mrb)
{
    VirtioBlock *s = req->dev;
    VirtioDevice *vdev = &s->parent_obj;
    iovec *in_iov = req->elem.in_sg;
    iovec *out_iov = req->elem.out_sg;
    unsigned in_num = req->elem.in_num;
    unsigned out_num = req->elem.out_num;
    if (in_num < 1 || out_num < 1) {
        virtio_device_error(vdev, "virtio-blk missing headers");
        return -1;
    }
    if (iov_to_buf(out_iov, out_num, 0, &req->out, sizeof(req->out)) != sizeof(req->out)) {
        virtio_device_error(vdev, "virtio-blk request outhdr too short");
        return -1;
    }
    if (in_iov[in_num - 1].iov_len < 1) {
        virtio_device_error(vdev, "virtio-blk request inhdr too short");
        return -1;
    }
    cut_front(&out_iov, &out_num, sizeof(req->out), &req->out_cut);
    req->in_len = iov_size(in_iov, in_num);
    req->in = static_cast<uint8_t *>(in_iov[in_num - 1].iov_base) + in_iov[in_num - 1].iov_len - 1;
    cut_back(in_iov, &in_num, 1, &req->in_cut);
    // Its header or data would come from, or go to, no memory.
    if (req->elem.unbacked) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("virtio-blk: a buffer of the request reaches no memory\n");
        }
        req_complete(req, VIRTIO_BLK_S_IOERR);
        free_request(req);
        return 0;
    }

    uint32_t type = req->out.type;
    switch (type & ~(VIRTIO_BLK_T_OUT | VIRTIO_BLK_T_BARRIER)) {
    case VIRTIO_BLK_T_IN: {
        bool is_write = type & VIRTIO_BLK_T_OUT;
        req->sector_num = int64_t(req->out.sector);
        if (is_write) {
            zyva_iovec_init_external(&req->qiov, out_iov, int32_t(out_num));
        } else {
            zyva_iovec_init_external(&req->qiov, in_iov, int32_t(in_num));
        }
        if (is_write) {
            trace_virtio_blk_handle_write(vdev, req, req->out.sector, req->qiov.size / SECTOR_SIZE);
        } else {
            trace_virtio_blk_handle_read(vdev, req, req->out.sector, req->qiov.size / SECTOR_SIZE);
        }
        BlockAcctType acct = is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ;
        if (!sect_range_ok(s, req->out.sector, req->qiov.size)) {
            req_complete(req, VIRTIO_BLK_S_IOERR);
            block_acct_invalid(blk_get_stats(s->blk), acct);
            free_request(req);
            return 0;
        }
        block_acct_start(blk_get_stats(s->blk), &req->acct, int64_t(req->qiov.size), acct);
        if (mrb->num_reqs > 0 && (mrb->num_reqs == VIRTIO_BLK_MAX_MERGE_REQS ||
                                  is_write != mrb->is_write || !s->conf.request_merging)) {
            submit_multireq(s->blk, mrb);
        }
        mrb->reqs[mrb->num_reqs++] = req;
        mrb->is_write = is_write;
        return 0;
    }
    case VIRTIO_BLK_T_FLUSH:
        block_acct_start(blk_get_stats(s->blk), &req->acct, 0, BLOCK_ACCT_FLUSH);
        if (mrb->num_reqs > 0 && mrb->is_write) {
            submit_multireq(s->blk, mrb);
        }
        blk_aio_flush(s->blk, flush_complete, req);
        return 0;
    case VIRTIO_BLK_T_SCSI_CMD:
        handle_scsi_req(req);
        return 0;
    case VIRTIO_BLK_T_GET_ID: {
        const char *serial = s->conf.serial ? s->conf.serial : "";
        size_t n =
            std::min({strlen(serial) + 1, iov_size(in_iov, in_num), size_t(VIRTIO_BLK_ID_BYTES)});
        iov_from_buf(in_iov, in_num, 0, serial, n);
        req_complete(req, VIRTIO_BLK_S_OK);
        free_request(req);
        return 0;
    }
    default:
        req_complete(req, VIRTIO_BLK_S_UNSUPP);
        free_request(req);
        return 0;
    }
}

void handle_output(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    if (s->dataplane) {
        // A driver that kicks before DRIVER_OK is served by the data plane.
        virtio_device_start_ioeventfd(vdev);
        if (!s->dataplane_disabled) {
            return;
        }
    }
    virtio_blk_handle_vq(s, vq);
}

void dma_restart_bh(void *opaque)
{
    VirtioBlock *s = static_cast<VirtioBlock *>(opaque);
    bh_delete(s->bh);
    s->bh = nullptr;
    VirtioBlockReq *req = s->rq;
    s->rq = nullptr;
    ContextLock lock(s->blk);
    MultiReqBuffer mrb{};
    while (req) {
        VirtioBlockReq *next = req->next;
        if (handle_request(req, &mrb)) {
            // This one and every later one are dropped.
            while (req) {
                next = req->next;
                virtqueue_detach(req->vq, &req->elem, 0);
                free_request(req);
                req = next;
            }
            break;
        }
        req = next;
    }
    if (mrb.num_reqs) {
        submit_multireq(s->blk, &mrb);
    }
}

void dma_restart_cb(void *opaque, int running, RunState)
{
    VirtioBlock *s = static_cast<VirtioBlock *>(opaque);
    if (!running || s->bh) {
        return;
    }
    s->bh = aio_bh_new(blk_get_aio_context(s->blk), dma_restart_bh, s);
    bh_schedule(s->bh);
}

void update_config(VirtioDevice *vdev, uint8_t *config)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    BlockConf *conf = &s->conf.conf;
    uint64_t capacity = 0;
    blk_get_total_sectors(s->blk, &capacity);
    uint32_t blk_size = conf->logical_block_size;
    memset(config, 0, VIRTIO_BLK_CONFIG_SIZE);
    put_le(config, capacity, 8);
    put_le(config + 12, VIRTIO_BLK_SEG_MAX, 4);
    put_le(config + 16, conf->cyls, 2);
    config[18] = uint8_t(conf->heads);
    uint64_t length = capacity * SECTOR_SIZE;
    uint32_t secs = conf->secs;
    if (conf->heads && conf->secs && (length / conf->heads / conf->secs) % blk_size) {
        secs &= ~uint32_t(s->sector_mask);
    }
    config[19] = uint8_t(secs);
    put_le(config + 20, blk_size, 4);
    uint8_t exp = 0;
    for (uint32_t p = conf->physical_block_size; p > blk_size; p >>= 1) {
        exp++;
    }
    config[24] = exp;
    put_le(config + 26, conf->min_io_size / blk_size, 2);
    put_le(config + 28, conf->opt_io_size / blk_size, 4);
    config[32] = blk_enable_write_cache(s->blk) ? 1 : 0;
    put_le(config + 34, s->conf.num_queues, 2);
}

void set_config(VirtioDevice *vdev, const uint8_t *config)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    ContextLock lock(s->blk);
    blk_set_enable_write_cache(s->blk, config[32] != 0);
}

uint64_t get_features(VirtioDevice *vdev, uint64_t features, Error **)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    virtio_feature_add(&features, VIRTIO_BLK_F_SEG_MAX);
    virtio_feature_add(&features, VIRTIO_BLK_F_GEOMETRY);
    virtio_feature_add(&features, VIRTIO_BLK_F_TOPOLOGY);
    virtio_feature_add(&features, VIRTIO_BLK_F_BLK_SIZE);
    if (!virtio_feature_test(features, VIRTIO_F_VERSION_1)) {
        virtio_feature_clear(&features, VIRTIO_F_ANY_LAYOUT);
        virtio_feature_add(&features, VIRTIO_BLK_F_SCSI);
    }
    if (s->conf.config_wce) {
        virtio_feature_add(&features, VIRTIO_BLK_F_CONFIG_WCE);
    }
    if (blk_enable_write_cache(s->blk)) {
        virtio_feature_add(&features, VIRTIO_BLK_F_FLUSH);
    }
    if (blk_is_read_only(s->blk)) {
        virtio_feature_add(&features, VIRTIO_BLK_F_RO);
    }
    if (s->conf.num_queues > 1) {
        virtio_feature_add(&features, VIRTIO_BLK_F_MQ);
    }
    return features;
}

void set_status(VirtioDevice *vdev, uint8_t status)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    if (!(status & VIRTIO_CONFIG_S_DRIVER_OK) ||
        virtio_guest_feature_test(vdev, VIRTIO_BLK_F_CONFIG_WCE)) {
        return;
    }
    ContextLock lock(s->blk);
    blk_set_enable_write_cache(s->blk, virtio_guest_feature_test(vdev, VIRTIO_BLK_F_FLUSH));
}

void reset(VirtioDevice *vdev)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    ContextLock lock(s->blk);
    blk_drain(s->blk);
    // After the drain, which can add requests.
    while (s->rq) {
        VirtioBlockReq *req = s->rq;
        s->rq = req->next;
        virtqueue_detach(req->vq, &req->elem, 0);
        free_request(req);
    }
    blk_set_enable_write_cache(s->blk, s->wce_at_realize);
}

void save_device(VirtioDevice *vdev, ZYVAFile *f)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    for (VirtioBlockReq *req = s->rq; req; req = req->next) {
        zyva_file_put_byte(f, 1);
        if (s->conf.num_queues > 1) {
            zyva_file_put_be32(f, uint32_t(virtqueue_get_index(req->vq)));
        }
        virtqueue_element_save(f, &req->elem);
    }
    zyva_file_put_byte(f, 0);
}

int load_device(VirtioDevice *vdev, ZYVAFile *f, int)
{
    VirtioBlock *s = VIRTIO_BLK(vdev);
    while (zyva_file_get_byte(f)) {
        uint32_t n = 0;
        if (s->conf.num_queues > 1) {
            n = zyva_file_get_be32(f);
            if (n >= s->conf.num_queues) {
                error_report("Invalid virtqueue index in request list: %#x", n);
                return -EINVAL;
            }
        }
        auto *req =
            static_cast<VirtioBlockReq *>(virtqueue_element_load(vdev, f, sizeof(VirtioBlockReq)));
        if (!req) {
            return -EINVAL;
        }
        init_request(s, virtio_queue_at(vdev, int(n)), req);
        req->next = s->rq;
        s->rq = req;
    }
    return 0;
}

void resize(void *opaque)
{
    virtio_notify_config_change(static_cast<VirtioDevice *>(opaque));
}

const BlockDevOps virtio_block_ops = {
    .resize_cb = resize,
};

void device_realize(Device *dev, Error **errp)
{
    VirtioBlock *s = VIRTIO_BLK(dev);
    VirtioDevice *vdev = &s->parent_obj;
    VirtioBlkConf *conf = &s->conf;
    if (!conf->conf.blk) {
        error_set_generic(errp, "drive property not set");
        return;
    }
    if (!blk_is_inserted(conf->conf.blk)) {
        error_set_generic(errp, "Device needs media, but drive is empty");
        return;
    }
    if (!conf->num_queues) {
        error_set_generic(errp, "num-queues property must be larger than 0");
        return;
    }
    if (!std::has_single_bit(uint32_t(conf->queue_size)) || conf->queue_size > BLK_QUEUE_MAX) {
        error_set_generic(errp, "invalid queue-size property (%u), must be a power of 2 (max %d)",
                          conf->queue_size, int(BLK_QUEUE_MAX));
        return;
    }
    blkconf_serial(&conf->conf, &conf->serial);
    if (!blkconf_apply_backend_options(&conf->conf, blk_is_read_only(conf->conf.blk), true, errp)) {
        return;
    }
    s->wce_at_realize = blk_enable_write_cache(conf->conf.blk);
    if (!blkconf_geometry(&conf->conf, nullptr, 65535, 255, 255, errp)) {
        return;
    }
    blkconf_blocksizes(&conf->conf);
    if (conf->conf.logical_block_size > conf->conf.physical_block_size) {
        error_set_generic(errp, "logical_block_size > physical_block_size not supported");
        return;
    }
    virtio_init(vdev, "virtio-blk", VIRTIO_ID_BLOCK, VIRTIO_BLK_CONFIG_SIZE);
    s->blk = conf->conf.blk;
    s->rq = nullptr;
    s->sector_mask = uint16_t(conf->conf.logical_block_size / SECTOR_SIZE - 1);
    for (unsigned i = 0; i < conf->num_queues; i++) {
        virtio_queue_add(vdev, conf->queue_size, handle_output);
    }
    Error *err = nullptr;
    VirtioBlkDataPlane *dataplane = nullptr;
    virtio_blk_data_plane_create(vdev, conf, &dataplane, &err);
    if (err) {
        error_propagate(errp, err);
        for (unsigned i = 0; i < conf->num_queues; i++) {
            virtio_queue_del(vdev, int(i));
        }
        virtio_cleanup(vdev);
        return;
    }
    s->dataplane = dataplane;
    s->change = zyva_add_vm_change_state_handler(dma_restart_cb, s);
    blk_set_dev_ops(s->blk, &virtio_block_ops, s);
    blk_set_guest_block_size(s->blk, conf->conf.logical_block_size);
    blk_iostatus_enable(s->blk);
}

void device_unrealize(Device *dev, Error **)
{
    VirtioBlock *s = VIRTIO_BLK(dev);
    VirtioDevice *vdev = &s->parent_obj;
    if (s->dataplane) {
        // A failed start leaves it counted as started; the bus does not
        // stop what it never saw start.
        virtio_blk_data_plane_stop(vdev);
    }
    virtio_blk_data_plane_destroy(static_cast<VirtioBlkDataPlane *>(s->dataplane));
    s->dataplane = nullptr;
    for (unsigned i = 0; i < s->conf.num_queues; i++) {
        virtio_queue_del(vdev, int(i));
    }
    zyva_del_vm_change_state_handler(s->change);
    blockdev_mark_auto_del(s->blk);
    virtio_cleanup(vdev);
}

void instance_init(Object *obj)
{
    VirtioBlock *s = VIRTIO_BLK(obj);
    device_add_bootindex_property(obj, &s->conf.conf.bootindex, "bootindex", "/disk@0,0",
                                  reinterpret_cast<Device *>(obj), nullptr);
}

const VMStateField virtio_blk_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_blk = {
    .name = "virtio-blk",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = virtio_blk_fields,
};

const DeviceProperty virtio_blk_properties[] = {
    DEFINE_BLOCK_PROPERTIES(VirtioBlock, conf.conf),
    DEFINE_BLOCK_ERROR_PROPERTIES(VirtioBlock, conf.conf),
    DEFINE_BLOCK_CHS_PROPERTIES(VirtioBlock, conf.conf),
    DEFINE_PROP_STRING("serial", VirtioBlock, conf.serial),
    DEFINE_PROP_BIT("config-wce", VirtioBlock, conf.config_wce, 0, true),
    DEFINE_PROP_BIT("request-merging", VirtioBlock, conf.request_merging, 0, true),
    DEFINE_PROP_UINT16("num-queues", VirtioBlock, conf.num_queues, 1),
    DEFINE_PROP_UINT16("queue-size", VirtioBlock, conf.queue_size, 128),
    DEFINE_PROP_LINK("iothread", VirtioBlock, conf.iothread, TYPE_IOTHREAD, Object *),
    DEFINE_PROP_END_OF_LIST(),
};

void class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = reinterpret_cast<DeviceClass *>(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->props = virtio_blk_properties;
    dc->vmsd = &vmstate_virtio_blk;
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->get_config = update_config;
    vdc->set_config = set_config;
    vdc->get_features = get_features;
    vdc->set_status = set_status;
    vdc->reset = reset;
    vdc->save = save_device;
    vdc->load = load_device;
    vdc->start_ioeventfd = virtio_blk_data_plane_start;
    vdc->stop_ioeventfd = virtio_blk_data_plane_stop;
}

const TypeRegistration virtio_blk_info = {
    .name = TYPE_VIRTIO_BLK,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioBlock),
    .instance_init = instance_init,
    .class_init = class_init,
};

void virtio_blk_register_types()
{
    type_register_static(&virtio_blk_info);
}

} // namespace

type_init(virtio_blk_register_types)

    bool virtio_blk_handle_vq(VirtioBlock *s, VirtQueue *vq)
{
    VirtioDevice *vdev = &s->parent_obj;
    ContextLock lock(s->blk);
    MultiReqBuffer mrb{};
    bool progress = false;
    blk_io_plug(s->blk);
    do {
        virtqueue_set_notification(vq, false);
        VirtioBlockReq *req;
        while ((req = static_cast<VirtioBlockReq *>(virtqueue_pop(vq, sizeof(VirtioBlockReq))))) {
            progress = true;
            init_request(s, vq, req);
            if (handle_request(req, &mrb)) {
                virtqueue_detach(req->vq, &req->elem, 0);
                free_request(req);
                break;
            }
        }
        virtqueue_set_notification(vq, true);
        // A broken device pops nothing more: stop rather than spin.
    } while (!virtqueue_is_empty(vq) && !vdev->broken);
    if (mrb.num_reqs) {
        submit_multireq(s->blk, &mrb);
    }
    blk_io_unplug(s->blk);
    return progress;
}
