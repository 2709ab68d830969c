// The virtio SCSI host adapter.  Every header, LUN field, tag, size and
// buffer layout here comes from the guest: a header too short for its kind
// breaks the device; a malformed LUN, a command with data both ways or one
// whose buffers do not fit its direction is answered with a response code.
#include "util/osdep.h"

#include "hw/virtio/virtio-scsi.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "hw/virtio/virtio-bus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "sysemu/iothread.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Serves a SCSI host adapter over guest queues and registers it as a device type. A drain pops a
// record, map_req splits its buffers into headers and data, and complete_req writes the response,
// pushes the element and frees the record. Commands also pass through cmd_prepare, which builds
// the SCSI request, and cmd_submit, which runs it until command_complete or bus_cancelled answers.
// The main-loop kick handlers and the data plane share the drains, under the context lock if there
// is a context. Record and SCSI request point at each other through sreq and hba_private, which is
// cleared before a linked record is freed.
void (*virtio_scsi_popped_hook)(VirtioScsi *s);

namespace {

// Byte 2 of a LUN field: 0 for the peripheral form, 0x40-0x7F for the
// flat form.
constexpr uint8_t LUN_FLAT_FORM = 0x40;
constexpr uint8_t LUN_FORM_MASK = 0xC0;
constexpr uint32_t LUN_NUMBER_MASK = 0x3FFF;
// LUNs below this are written in the peripheral form with byte 2 zero, larger ones in the flat
// form.
constexpr unsigned FLAT_LUN_FROM = 256;
constexpr uint8_t TYPE_ROM_DEVICE = 5;

// A context lock that does nothing without a context.
struct AdapterLock {
    explicit AdapterLock(VirtioScsi *s) : ctx(s->ctx)
    {
        if (ctx) {
            aio_context_acquire(ctx);
        }
    }
    ~AdapterLock()
    {
        if (ctx) {
            aio_context_release(ctx);
        }
    }
    // A copy would release the context a second time, so copying is ruled out.
    AdapterLock(const AdapterLock &) = delete;
    AdapterLock &operator=(const AdapterLock &) = delete;
    AioContext *ctx;
};

VirtioDevice *vdev_of(VirtioScsi *s)
{
    return &s->parent_obj.parent_obj;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

uint32_t get_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Copied with memcpy because the tag is a byte array with no promised alignment. The value is only
// compared with other tags read the same way or cut to its low half, so its byte order does not
// matter here.
uint64_t raw_tag(const uint8_t *tag)
{
    uint64_t v;
    memcpy(&v, tag, sizeof(v));
    return v;
}

void init_req(VirtioScsi *s, VirtQueue *vq, VirtioScsiReq *req, uint32_t cdb_size,
              uint32_t sense_size)
{
    size_t from = offsetof(VirtioScsiReq, next);
    // Clearing starts at next so that the queue element filled by the pop or the load survives. It
    // runs to the full record size, which can exceed sizeof(VirtioScsiReq) when the CDB is long,
    // so no stale CDB bytes remain.
    memset(reinterpret_cast<uint8_t *>(req) + from, 0, virtio_scsi_req_size(cdb_size) - from);
    req->dev = s;
    req->vq = vq;
    req->cdb_size = cdb_size;
    req->sense_size = sense_size;
    dma_sglist_init(&req->qsg, DEVICE(s), 8, vdev_of(s)->dma_as);
    zyva_iovec_init(&req->resp_iov, 1);
}

void free_req(VirtioScsiReq *req)
{
    zyva_iovec_destroy(&req->resp_iov);
    dma_sglist_destroy(&req->qsg);
    g_free(req);
}

// Returns null when nothing can be popped. The record is allocated by virtqueue_pop at the size
// computed here, and it later ends in free_req through complete_req, bad_req or cmd_drop.
VirtioScsiReq *next_req(VirtioScsi *s, VirtQueue *vq)
{
    VirtioScsiCommon *vs = &s->parent_obj;
    // Both sizes once: the record, the mapping and the response use these.
    uint32_t cdb_size = vs->cdb_size.load(std::memory_order_relaxed);
    uint32_t sense_size = vs->sense_size.load(std::memory_order_relaxed);
    auto *req = static_cast<VirtioScsiReq *>(virtqueue_pop(vq, virtio_scsi_req_size(cdb_size)));
    if (!req) {
        return nullptr;
    }
    init_req(s, vq, req, cdb_size, sense_size);
    return req;
}

void complete_req(VirtioScsiReq *req)
{
    VirtioScsi *s = req->dev;
    VirtioDevice *vdev = vdev_of(s);
    VirtQueue *vq = req->vq;
    // Writes the response header into the guest buffers that map_req gathered. It must come before
    // the push, after which the driver may reuse those buffers.
    iov_from_buf(req->resp_iov.iov, unsigned(req->resp_iov.niov), 0, &req->resp, req->resp_size);
    virtqueue_push(vq, &req->elem, uint32_t(req->qsg.size + req->resp_iov.size));
    // A fenced adapter also has dataplane_started set, so both flags are needed to tell that the
    // data plane really runs.
    if (s->dataplane_started && !s->dataplane_fenced) {
        virtio_notify_irqfd(vdev, vq);
    } else {
        virtio_notify(vdev, vq);
    }
    if (req->sreq) {
        // The SCSI request can outlive the record if someone else holds a reference. With the
        // pointer cleared, later callbacks and task management walks see null and leave it alone.
        req->sreq->hba_private = nullptr;
        scsi_req_unref(req->sreq);
    }
    free_req(req);
}

void bad_req(VirtioScsi *s, VirtioScsiReq *req)
{
    virtio_device_error(vdev_of(s), "wrong size for virtio-scsi headers");
    // Detached and not pushed: the guest gets no answer for this element, as the device is now
    // marked broken.
    virtqueue_detach(req->vq, &req->elem, 0);
    free_req(req);
}

// Appends the guest segments of the buffers behind their first skip bytes.
void add_segments(DmaSgList *qsg, const uint64_t *addr, const iovec *sg, unsigned num, size_t skip)
{
    // With skip = 51 and buffers of 20, 40 and 100 bytes, the first is passed over and leaves 31,
    // the second adds its last 9 bytes, and the third is added whole: 109 bytes of data.
    for (unsigned i = 0; i < num; i++) {
        size_t len = sg[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        dma_sglist_add(qsg, addr[i] + skip, len - skip);
        skip = 0;
    }
}

// 0, -EINVAL for headers that do not fit, -ENOTSUP for data both ways.
int map_req(VirtioScsiReq *req, size_t req_size, size_t resp_size)
{
    VirtQueueElement *elem = &req->elem;
    // The request header is copied into the record once. Later code reads this copy, so a guest
    // that changes its buffer afterwards has no effect on checks already made.
    if (iov_to_buf(elem->out_sg, elem->out_num, 0, &req->req, req_size) < req_size) {
        return -EINVAL;
    }
    if (zyva_iovec_concat_iov(&req->resp_iov, elem->in_sg, elem->in_num, 0, resp_size) <
        resp_size) {
        return -EINVAL;
    }
    // Set before the direction check so that a command refused with -ENOTSUP can still be
    // answered. The response buffers are already gathered by then.
    req->resp_size = resp_size;
    // Without any layout the headers are the first buffers, whatever their
    // lengths, and the data starts at the second.
    if (!virtio_guest_feature_test(vdev_of(req->dev), VIRTIO_F_ANY_LAYOUT)) {
        if (elem->out_num) {
            // A 51-byte header in a first buffer of 64 bytes makes the data start after all 64, at
            // the second buffer.
            req_size = elem->out_sg[0].iov_len;
        }
        if (elem->in_num) {
            resp_size = elem->in_sg[0].iov_len;
        }
    }
    add_segments(&req->qsg, elem->out_addr, elem->out_sg, elem->out_num, req_size);
    // The outgoing segments go in first, so the size at this point is the outgoing total, and what
    // the second call adds is the incoming total.
    uint64_t out_data = req->qsg.size;
    add_segments(&req->qsg, elem->in_addr, elem->in_sg, elem->in_num, resp_size);
    uint64_t in_data = req->qsg.size - out_data;
    if (out_data && in_data) {
        return -ENOTSUP;
    }
    req->mode = out_data  ? VIRTIO_SCSI_MODE_TO_DEV
                : in_data ? VIRTIO_SCSI_MODE_FROM_DEV
                          : VIRTIO_SCSI_MODE_NONE;
    return 0;
}

SCSIDevice *find_lun_device(VirtioScsi *s, const uint8_t *lun)
{
    if (lun[0] != 1) {
        return nullptr;
    }
    // Accepts byte 2 equal to 0 or from 0x40 to 0x7F. Values 0x01 to 0x3F and 0x80 upwards are
    // refused, so decoding cannot fold them onto an unrelated LUN.
    if (lun[2] != 0 && (lun[2] & LUN_FORM_MASK) != LUN_FLAT_FORM) {
        return nullptr;
    }
    // Callers must not take a hit as an exact match on the LUN: do_tmf compares it afterwards, and
    // cmd_prepare hands the decoded number on to scsi_req_new.
    return scsi_device_find(&s->bus, 0, lun[1], int(virtio_scsi_decode_lun(lun)));
}

// A command's response header is 12 bytes; sense bytes go in separately.
void finish_cmd(VirtioScsiReq *req)
{
    // map_req left resp_size covering the sense area too. With a sense_size of 96 that is 108
    // bytes, cut here to 12, so that complete_req neither reads past the header structure nor
    // overwrites sense already written.
    req->resp_size = sizeof(VirtioScsiCmdResp);
    complete_req(req);
}

void answer_cmd(VirtioScsiReq *req, uint8_t response)
{
    req->resp.cmd.response = response;
    finish_cmd(req);
}

// While the data plane runs, a disk outside its context (one plugged while
// the adapter was fenced) cannot be served from here; it is reported and
// its requests answered as if it were absent rather than raced with.
bool in_context(VirtioScsi *s, SCSIDevice *d)
{
    // Devices without a block backend have no context to disagree with, and a fenced or stopped
    // data plane leaves serving to the main loop, so all those cases pass.
    if (!s->dataplane_started || s->dataplane_fenced || !d->conf.blk ||
        blk_get_aio_context(d->conf.blk) == s->ctx) {
        return true;
    }
    error_report("virtio-scsi: the disk of target %u LUN %u is outside the adapter's context",
                 d->id, d->lun);
    return false;
}

// ---- Control queue ----

struct CancelNotifier {
    // One is allocated for each cancelled request. tmf_cancel_done gets back from this embedded
    // member to the whole structure, and frees it.
    Notifier notifier;
    VirtioScsiReq *tmf_req;
};

void tmf_cancel_done(Notifier *notifier, void *)
{
    CancelNotifier *n = container_of(notifier, CancelNotifier, notifier);
    VirtioScsiReq *req = n->tmf_req;
    // Unlinked before the memory that holds it is freed, or the notifier list would keep a
    // dangling entry.
    notifier_remove(notifier);
    g_free(n);
    // The last cancellation to finish answers the task management request, which may not be
    // touched after that.
    if (--req->remaining == 0) {
        complete_req(req);
    }
}

void cancel_with_notifier(VirtioScsiReq *req, SCSIRequest *r)
{
    CancelNotifier *n = g_new0(CancelNotifier, 1);
    n->notifier.notify = tmf_cancel_done;
    n->tmf_req = req;
    scsi_req_cancel_async(r, &n->notifier);
}

void reset_device(VirtioScsi *s, SCSIDevice *d)
{
    // A counter and not a flag, so resets may nest. While it is above zero, bus_cancelled reports
    // the commands it ends as reset rather than aborted.
    s->resetting++;
    zdev_reset_all(&d->parent_obj);
    s->resetting--;
}

// 0 when answered, -EINPROGRESS while cancellations run.
int do_tmf(VirtioScsi *s, VirtioScsiReq *req)
{
    const VirtioScsiTmfReq &tmf = req->req.tmf;
    SCSIDevice *d = find_lun_device(s, tmf.lun);
    uint32_t lun = virtio_scsi_decode_lun(tmf.lun);
    // The success code is the starting value, and the branches below replace it only where the
    // outcome differs. Aborting a task that is not found is therefore answered as complete.
    req->resp.tmf.response = VIRTIO_SCSI_S_OK;
    uint32_t subtype = get_le32(reinterpret_cast<const uint8_t *>(&tmf.subtype));

    // Every subtype but the nexus reset addresses one logical unit.
    auto addressed = [&]() -> bool {
        if (!d || !in_context(s, d)) {
            req->resp.tmf.response = VIRTIO_SCSI_S_BAD_TARGET;
            return false;
        }
        // The lookup may yield a device whose LUN differs from the one asked for; task management
        // must not act on that one.
        if (d->lun != lun) {
            req->resp.tmf.response = VIRTIO_SCSI_S_INCORRECT_LUN;
            return false;
        }
        return true;
    };

    switch (subtype) {
    case VIRTIO_SCSI_T_TMF_ABORT_TASK:
    case VIRTIO_SCSI_T_TMF_QUERY_TASK: {
        if (!addressed()) {
            return 0;
        }
        uint64_t tag = raw_tag(tmf.tag);
        for (SCSIRequest *r = d->requests.first; r; r = r->next.next) {
            auto *cmd = static_cast<VirtioScsiReq *>(r->hba_private);
            // A null hba_private means the command has already been answered or detached from its
            // record, so there is no tag to compare.
            if (!cmd || raw_tag(cmd->req.cmd.tag) != tag) {
                continue;
            }
            if (subtype == VIRTIO_SCSI_T_TMF_QUERY_TASK) {
                req->resp.tmf.response = VIRTIO_SCSI_S_FUNCTION_SUCCEEDED;
                return 0;
            }
            // No extra count is needed here, unlike for the task set below, because nothing
            // touches the record after this one cancel. If it finishes at once, the request is
            // already completed and freed, which is why the caller only returns on -EINPROGRESS.
            req->remaining = 1;
            cancel_with_notifier(req, r);
            return -EINPROGRESS;
        }
        return 0;
    }
    case VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET:
        if (addressed()) {
            reset_device(s, d);
        }
        return 0;
    case VIRTIO_SCSI_T_TMF_ABORT_TASK_SET:
    case VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET:
    case VIRTIO_SCSI_T_TMF_QUERY_TASK_SET: {
        if (!addressed()) {
            return 0;
        }
        // One count of our own keeps a synchronous cancel from completing
        // the request while the list is walked.
        req->remaining = 1;
        SCSIRequest *next;
        for (SCSIRequest *r = d->requests.first; r; r = next) {
            // Read before the cancel, which can take r off the list or free it.
            next = r->next.next;
            if (!r->hba_private) {
                continue;
            }
            if (subtype == VIRTIO_SCSI_T_TMF_QUERY_TASK_SET) {
                req->resp.tmf.response = VIRTIO_SCSI_S_FUNCTION_SUCCEEDED;
                break;
            }
            req->remaining++;
            cancel_with_notifier(req, r);
        }
        // Drops the extra count. With three commands cancelled, remaining reaches 4; if all three
        // finish at once it is back at 1 and falls to 0 here, so the caller completes. Otherwise
        // the last notifier does.
        return --req->remaining > 0 ? -EINPROGRESS : 0;
    }
    case VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET: {
        uint8_t target = tmf.lun[1];
        s->resetting++;
        BusChildLink *kid = s->bus.parent_obj.children.first;
        while (kid) {
            // The following link is saved first, in case the reset alters the list of children.
            BusChildLink *following = kid->sibling.next;
            SCSIDevice *sd = SCSI_DEVICE(kid->child);
            if (sd->channel == 0 && sd->id == target && in_context(s, sd)) {
                zdev_reset_all(&sd->parent_obj);
            }
            kid = following;
        }
        s->resetting--;
        return 0;
    }
    default:
        req->resp.tmf.response = VIRTIO_SCSI_S_FUNCTION_REJECTED;
        return 0;
    }
}

void ctrl_request(VirtioScsi *s, VirtioScsiReq *req)
{
    uint8_t type_bytes[4];
    // The type is read on its own before any mapping, since it decides how large the two headers
    // must be.
    if (iov_to_buf(req->elem.out_sg, req->elem.out_num, 0, type_bytes, 4) < 4) {
        bad_req(s, req);
        return;
    }
    uint32_t type = get_le32(type_bytes);
    if (type == VIRTIO_SCSI_T_TMF) {
        // Any failure is fatal here, data in both directions included, because these requests
        // carry no data to refuse politely.
        if (map_req(req, sizeof(VirtioScsiTmfReq), sizeof(VirtioScsiTmfResp)) < 0) {
            bad_req(s, req);
            return;
        }
        // The cancellations own the record now, and it may already be gone.
        if (do_tmf(s, req) == -EINPROGRESS) {
            return;
        }
    } else if (type == VIRTIO_SCSI_T_AN_QUERY || type == VIRTIO_SCSI_T_AN_SUBSCRIBE) {
        if (map_req(req, sizeof(VirtioScsiAnReq), sizeof(VirtioScsiAnResp)) < 0) {
            bad_req(s, req);
            return;
        }
        // No asynchronous notification is ever offered.
        req->resp.an.event_actual = 0;
        req->resp.an.response = VIRTIO_SCSI_S_OK;
    }
    // A request of another type arrives here without having been mapped. It has no response
    // buffers gathered, so it is returned to the guest with nothing written.
    complete_req(req);
}

// ---- Command queue ----

// 0 when prepared; else the request is already answered or dropped.
int cmd_prepare(VirtioScsi *s, VirtioScsiReq *req)
{
    int rc = map_req(req, VIRTIO_SCSI_CMD_REQ_HDR + req->cdb_size,
                     sizeof(VirtioScsiCmdResp) + req->sense_size);
    // Tested apart from the other failures: the headers are sound, so the command alone is refused
    // and the queue goes on.
    if (rc == -ENOTSUP) {
        answer_cmd(req, VIRTIO_SCSI_S_FAILURE);
        return -ENOTSUP;
    }
    if (rc < 0) {
        bad_req(s, req);
        return -EINVAL;
    }
    // The command's data would come from, or go to, no memory.
    if (req->elem.unbacked) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("virtio-scsi: a buffer of the command reaches no memory\n");
        }
        answer_cmd(req, VIRTIO_SCSI_S_FAILURE);
        return -EFAULT;
    }
    const VirtioScsiCmdReq &cmd = req->req.cmd;
    SCSIDevice *d = find_lun_device(s, cmd.lun);
    if (!d || !in_context(s, d)) {
        answer_cmd(req, VIRTIO_SCSI_S_BAD_TARGET);
        return -ENOENT;
    }
    // The SCSI request keeps the low half of the tag; task management
    // compares the whole one.
    uint32_t tag = uint32_t(raw_tag(cmd.tag));
    // Passing req as the private pointer lets virtio_scsi_bus_parse_cdb read the buffer totals, so
    // map_req must have run by now.
    req->sreq = scsi_req_new(d, tag, virtio_scsi_decode_lun(cmd.lun), req->req.cmd.cdb, req);
    SCSIRequest *sreq = req->sreq;
    // A command without a data phase accepts any buffers. Otherwise the direction must agree and
    // the buffers must hold the whole transfer: an xfer of 4096 with 2048 bytes mapped is answered
    // as an overrun.
    if (sreq->cmd.mode != SCSI_XFER_NONE &&
        (int(sreq->cmd.mode) != int(req->mode) || sreq->cmd.xfer > req->qsg.size)) {
        // Done before the extra reference and the plug are taken, so complete_req has only the
        // creation's reference to drop.
        answer_cmd(req, VIRTIO_SCSI_S_OVERRUN);
        return -ENOBUFS;
    }
    // Held for cmd_submit, so that the request is still there after completion has dropped the
    // first reference. Every prepared command must go to cmd_submit or cmd_drop, which release
    // this reference and the plug.
    scsi_req_ref(sreq);
    if (d->conf.blk) {
        blk_io_plug(d->conf.blk);
    }
    return 0;
}

void cmd_submit(VirtioScsiReq *req)
{
    // sreq and blk are read up front because req may be freed by the time the plug is released.
    SCSIRequest *sreq = req->sreq;
    BlockBackend *blk = sreq->dev->conf.blk;
    // The request may complete, and its record go, inside these calls.
    if (scsi_req_enqueue(sreq)) {
        scsi_req_continue(sreq);
    }
    if (blk) {
        blk_io_unplug(blk);
    }
    scsi_req_unref(sreq);
}

// Ends the plugged batch and drops a prepared request that will never run.
void cmd_drop(VirtioScsiReq *req)
{
    SCSIRequest *sreq = req->sreq;
    if (sreq->dev->conf.blk) {
        blk_io_unplug(sreq->dev->conf.blk);
    }
    // Cleared before the references go, so that nothing reached through the SCSI request finds the
    // record freed below.
    sreq->hba_private = nullptr;
    // Both the preparation's and the creation's reference.
    scsi_req_unref(sreq);
    scsi_req_unref(sreq);
    virtqueue_detach(req->vq, &req->elem, 0);
    free_req(req);
}

// ---- Queue handlers of the main loop ----

// Whether the main loop leaves this kick to the data plane.
bool handed_to_data_plane(VirtioScsi *s)
{
    if (!s->ctx || s->dataplane_fenced) {
        return false;
    }
    // A successful start sets every queue's notifier, so the kick that led here is served there. A
    // failed start sets the fence, and the caller then has to drain the queue itself.
    virtio_device_start_ioeventfd(vdev_of(s));
    return !s->dataplane_fenced;
}

// All three kick handlers ask for the data plane first and take the context lock only when they
// serve the queue themselves.
void ctrl_kick(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    if (handed_to_data_plane(s)) {
        return;
    }
    AdapterLock lock(s);
    virtio_scsi_drain_ctrl_queue(s, vq);
}

void event_kick(VirtioDevice *vdev, VirtQueue *)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    if (handed_to_data_plane(s)) {
        return;
    }
    AdapterLock lock(s);
    // A kick on this queue means the driver may have added event buffers, which gives a missed
    // event a chance to be reported.
    virtio_scsi_flush_missed_event(s);
}

void cmd_kick(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    if (handed_to_data_plane(s)) {
        return;
    }
    AdapterLock lock(s);
    virtio_scsi_drain_cmd_queue(s, vq);
}

// ---- SCSI bus hooks ----

void command_complete(SCSIRequest *sreq, uint32_t status, size_t resid)
{
    auto *req = static_cast<VirtioScsiReq *>(sreq->hba_private);
    // A cancelled request is left to bus_cancelled, so that its record is answered once.
    if (!req || sreq->io_canceled) {
        return;
    }
    VirtioScsiCmdResp &resp = req->resp.cmd;
    resp.response = VIRTIO_SCSI_S_OK;
    resp.status = uint8_t(status);
    if (resp.status == GOOD) {
        resp.resid = uint32_t(resid);
    } else {
        resp.resid = 0;
        uint8_t sense[SCSI_SENSE_BUF_SIZE];
        size_t len = size_t(scsi_req_get_sense(sreq, sense, sizeof(sense)));
        // The sense is cut to the room the guest was told of. With 18 bytes of sense and a
        // sense_size of 10, resp_iov holds 22 bytes, 22 - 12 leaves 10, and sense_len reports 10.
        len = std::min(len, req->resp_iov.size - sizeof(VirtioScsiCmdResp));
        iov_from_buf(req->resp_iov.iov, unsigned(req->resp_iov.niov), sizeof(VirtioScsiCmdResp),
                     sense, len);
        resp.sense_len = uint32_t(len);
    }
    finish_cmd(req);
}

void bus_cancelled(SCSIRequest *sreq)
{
    auto *req = static_cast<VirtioScsiReq *>(sreq->hba_private);
    if (!req) {
        return;
    }
    // Answering also clears hba_private, so a later callback for the same request returns early.
    answer_cmd(req, req->dev->resetting ? VIRTIO_SCSI_S_RESET : VIRTIO_SCSI_S_ABORTED);
}

VirtioScsi *adapter_of_bus(SCSIBus *bus)
{
    return VIRTIO_SCSI(bus->parent_obj.parent);
}

void bus_change(SCSIBus *bus, SCSIDevice *dev, SCSISense sense)
{
    VirtioScsi *s = adapter_of_bus(bus);
    if (!virtio_guest_feature_test(vdev_of(s), VIRTIO_SCSI_F_CHANGE) ||
        dev->type == TYPE_ROM_DEVICE) {
        return;
    }
    AdapterLock lock(s);
    // The low byte of the reason is asc and the next is ascq: 0x2A and 0x09 give 0x092A.
    virtio_scsi_push_event(s, dev, VIRTIO_SCSI_T_PARAM_CHANGE,
                           uint32_t(sense.asc) | uint32_t(sense.ascq) << 8);
}

DmaSgList *bus_sg_list(SCSIRequest *sreq)
{
    auto *req = static_cast<VirtioScsiReq *>(sreq->hba_private);
    return req ? &req->qsg : nullptr;
}

void save_request(ZYVAFile *f, SCSIRequest *sreq)
{
    auto *req = static_cast<VirtioScsiReq *>(sreq->hba_private);
    // Stored relative to the first command queue, the same numbering that indexes cmd_vqs when
    // loading. Only the element follows, as load_request rebuilds headers, data list and direction
    // from it.
    zyva_file_put_be32(f, uint32_t(virtqueue_get_index(req->vq) - VIRTIO_SCSI_VQ_CMD_BASE));
    virtqueue_element_save(f, &req->elem);
}

void *load_request(ZYVAFile *f, SCSIRequest *sreq)
{
    VirtioScsi *s = adapter_of_bus(sreq->bus);
    VirtioScsiCommon *vs = &s->parent_obj;
    uint32_t n = zyva_file_get_be32(f);
    // The number comes from the stream and indexes cmd_vqs below, so it is checked first. With 4
    // queues, 0 to 3 are accepted.
    if (n >= vs->conf.num_queues) {
        error_report("virtio-scsi: saved request on command queue %u of %u", n,
                     vs->conf.num_queues);
        zyva_file_set_error(f, -EINVAL);
        return nullptr;
    }
    uint32_t cdb_size = vs->cdb_size.load(std::memory_order_relaxed);
    uint32_t sense_size = vs->sense_size.load(std::memory_order_relaxed);
    auto *req = static_cast<VirtioScsiReq *>(
        virtqueue_element_load(vdev_of(s), f, virtio_scsi_req_size(cdb_size)));
    if (!req) {
        zyva_file_set_error(f, -EINVAL);
        return nullptr;
    }
    init_req(s, vs->cmd_vqs[n], req, cdb_size, sense_size);
    if (map_req(req, VIRTIO_SCSI_CMD_REQ_HDR + cdb_size, sizeof(VirtioScsiCmdResp) + sense_size) <
        0) {
        error_report("invalid SCSI request migration data");
        exit(1);
    }
    // The direction worked out from the loaded buffers must agree with the one the SCSI request
    // was restored with. The two are not linked yet, so the record is simply detached and freed.
    if (sreq->cmd.mode != SCSI_XFER_NONE && int(sreq->cmd.mode) != int(req->mode)) {
        error_report("virtio-scsi: saved request direction differs from its buffers");
        zyva_file_set_error(f, -EINVAL);
        virtqueue_detach(req->vq, &req->elem, 0);
        free_req(req);
        return nullptr;
    }
    // The reference that complete_req drops through req->sreq. In cmd_prepare the creation's own
    // reference plays that part.
    scsi_req_ref(sreq);
    req->sreq = sreq;
    return req;
}

const SCSIBusInfo virtio_scsi_scsi_info = {
    .tcq = true,
    .max_channel = 0,
    .max_target = VIRTIO_SCSI_MAX_TARGET,
    .max_lun = int(VIRTIO_SCSI_MAX_LUN),
    .parse_cdb = virtio_scsi_bus_parse_cdb,
    .complete = command_complete,
    .cancel = bus_cancelled,
    .change = bus_change,
    .get_sg_list = bus_sg_list,
    .save_request = save_request,
    .load_request = load_request,
};

// ---- Device operations ----

void get_config(VirtioDevice *vdev, uint8_t *config)
{
    VirtioScsiCommon *vs = VIRTIO_SCSI_COMMON(vdev);
    // Cleared first, so the bytes not written below, such as 28, 29 and 31, read as zero.
    memset(config, 0, VIRTIO_SCSI_CONFIG_SIZE);
    put_le32(config + 0, vs->conf.num_queues);
    put_le32(config + 4, VIRTIO_SCSI_SEG_MAX);
    put_le32(config + 8, vs->conf.max_sectors);
    put_le32(config + 12, vs->conf.cmd_per_lun);
    put_le32(config + 16, VIRTIO_SCSI_EVENT_SIZE);
    put_le32(config + 20, vs->sense_size.load(std::memory_order_relaxed));
    put_le32(config + 24, vs->cdb_size.load(std::memory_order_relaxed));
    config[30] = uint8_t(VIRTIO_SCSI_MAX_TARGET);
    put_le32(config + 32, VIRTIO_SCSI_MAX_LUN);
}

void set_config(VirtioDevice *vdev, const uint8_t *config)
{
    VirtioScsiCommon *vs = VIRTIO_SCSI_COMMON(vdev);
    uint32_t sense_size = get_le32(config + 20);
    uint32_t cdb_size = get_le32(config + 24);
    // Both sizes are checked before either is stored, so a bad write changes neither. They bound
    // the record size and the response mapping of every later command.
    if (sense_size > VIRTIO_SCSI_SENSE_SIZE_MAX || cdb_size > VIRTIO_SCSI_CDB_SIZE_MAX) {
        virtio_device_error(vdev, "bad data written to virtio-scsi configuration space");
        return;
    }
    // Requests already popped keep the sizes saved in their records; only later pops see the new
    // ones.
    vs->sense_size.store(sense_size, std::memory_order_relaxed);
    vs->cdb_size.store(cdb_size, std::memory_order_relaxed);
}

uint64_t get_features(VirtioDevice *vdev, uint64_t requested, Error **)
{
    // The hotplug and param_change properties set bits in host_features. With one switched off the
    // adapter does not add that bit itself, and the matching events depend on the guest having the
    // feature.
    return requested | VIRTIO_SCSI(vdev)->host_features;
}

void device_reset(VirtioDevice *vdev)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    VirtioScsiCommon *vs = &s->parent_obj;
    // The bus stops only a data plane it saw start: a failed start leaves
    // the fence for this one to clear.
    if (s->dataplane_started) {
        virtio_scsi_dataplane_stop(vdev);
    }
    // Raised around the bus reset so that the commands it cancels are answered as reset. The data
    // plane has been stopped by then and takes no new ones.
    s->resetting++;
    zbus_reset_all(&s->bus.parent_obj);
    s->resetting--;
    // The guest may have changed both sizes through set_config; a driver that starts after the
    // reset must find the defaults.
    vs->sense_size.store(VIRTIO_SCSI_SENSE_DEFAULT_SIZE, std::memory_order_relaxed);
    vs->cdb_size.store(VIRTIO_SCSI_CDB_DEFAULT_SIZE, std::memory_order_relaxed);
    s->events_dropped = false;
}

void device_realize(Device *dev, Error **errp)
{
    VirtioScsi *s = VIRTIO_SCSI(dev);
    Error *err = nullptr;
    // On failure the common part has cleaned up after itself, so nothing is undone here. After a
    // failure of the data plane setup below, by contrast, the handler and the queues have to be
    // taken down.
    virtio_scsi_common_realize(dev, ctrl_kick, event_kick, cmd_kick, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    scsi_bus_new(&s->bus, sizeof(s->bus), dev, &virtio_scsi_scsi_info, vdev_of(s)->bus_name);
    // Makes the adapter its own bus's hotplug handler, so that disks plugged there reach hotplug
    // and hotunplug.
    zbus_set_hotplug_handler(&s->bus.parent_obj, OBJECT(dev), &error_abort);
    virtio_scsi_dataplane_setup(s, &err);
    if (err) {
        error_propagate(errp, err);
        zbus_set_hotplug_handler(&s->bus.parent_obj, nullptr, &error_abort);
        virtio_scsi_common_unrealize(dev, nullptr);
    }
}

void device_unrealize(Device *dev, Error **errp)
{
    VirtioScsi *s = VIRTIO_SCSI(dev);
    // A failed start leaves it counted as started; the bus does not stop
    // what it never saw start.
    virtio_scsi_dataplane_stop(vdev_of(s));
    zbus_set_hotplug_handler(&s->bus.parent_obj, nullptr, &error_abort);
    virtio_scsi_common_unrealize(dev, errp);
}

void hotplug(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    VirtioScsi *s = VIRTIO_SCSI(hotplug_dev);
    SCSIDevice *sd = SCSI_DEVICE(dev);
    // The disk joins the adapter's context before the guest is told of it below. Otherwise
    // in_context would refuse its first commands once the data plane runs.
    if (s->ctx && !s->dataplane_fenced && sd->conf.blk) {
        if (blk_op_is_blocked(sd->conf.blk, BLOCK_OP_TYPE_DATAPLANE, errp)) {
            return;
        }
        AdapterLock lock(s);
        blk_join_aio_context(sd->conf.blk, s->ctx);
    }
    if (virtio_guest_feature_test(vdev_of(s), VIRTIO_SCSI_F_HOTPLUG)) {
        AdapterLock lock(s);
        virtio_scsi_push_event(s, sd, VIRTIO_SCSI_T_TRANSPORT_RESET, VIRTIO_SCSI_EVT_RESET_RESCAN);
    }
}

void hotunplug(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    VirtioScsi *s = VIRTIO_SCSI(hotplug_dev);
    SCSIDevice *sd = SCSI_DEVICE(dev);
    if (virtio_guest_feature_test(vdev_of(s), VIRTIO_SCSI_F_HOTPLUG)) {
        // The event goes out while dev still exists, since its target and LUN are read to fill it
        // in.
        AdapterLock lock(s);
        virtio_scsi_push_event(s, sd, VIRTIO_SCSI_T_TRANSPORT_RESET, VIRTIO_SCSI_EVT_RESET_REMOVED);
    }
    zdev_simple_device_unplug_cb(hotplug_dev, dev, errp);
}

// Only the generic device state is described here; commands in flight travel through save_request
// and load_request.
const VMStateField virtio_scsi_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_scsi = {
    .name = "virtio-scsi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtio_scsi_fields,
};

const DeviceProperty virtio_scsi_properties[] = {
    DEFINE_PROP_UINT32("num_queues", VirtioScsi, parent_obj.conf.num_queues, 1),
    DEFINE_PROP_UINT32("virtqueue_size", VirtioScsi, parent_obj.conf.virtqueue_size, 128),
    DEFINE_PROP_UINT32("max_sectors", VirtioScsi, parent_obj.conf.max_sectors, 0xFFFF),
    DEFINE_PROP_UINT32("cmd_per_lun", VirtioScsi, parent_obj.conf.cmd_per_lun, 128),
    DEFINE_PROP_BIT("hotplug", VirtioScsi, host_features, VIRTIO_SCSI_F_HOTPLUG, true),
    DEFINE_PROP_BIT("param_change", VirtioScsi, host_features, VIRTIO_SCSI_F_CHANGE, true),
    DEFINE_PROP_LINK("iothread", VirtioScsi, parent_obj.conf.iothread, TYPE_IOTHREAD, Object *),
    DEFINE_PROP_END_OF_LIST(),
};

void common_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    vdc->get_config = get_config;
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
}

void class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    device_class_set_props(dc, virtio_scsi_properties);
    dc->vmsd = &vmstate_virtio_scsi;
    dc->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->set_config = set_config;
    vdc->get_features = get_features;
    vdc->reset = device_reset;
    // The start hook is what handed_to_data_plane reaches through virtio_device_start_ioeventfd.
    // device_reset and device_unrealize call the stop function directly.
    vdc->start_ioeventfd = virtio_scsi_dataplane_start;
    vdc->stop_ioeventfd = virtio_scsi_dataplane_stop;
    hc->plug = hotplug;
    hc->unplug = hotunplug;
}

const InterfaceRegistration virtio_scsi_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {},
};

const TypeRegistration virtio_scsi_common_info = {
    .name = TYPE_VIRTIO_SCSI_COMMON,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioScsiCommon),
    .abstract = true,
    .class_init = common_class_init,
};

const TypeRegistration virtio_scsi_info = {
    .name = TYPE_VIRTIO_SCSI,
    .parent = TYPE_VIRTIO_SCSI_COMMON,
    .instance_size = sizeof(VirtioScsi),
    .class_init = class_init,
    .interfaces = virtio_scsi_interfaces,
};

void virtio_scsi_register_types()
{
    type_register_static(&virtio_scsi_common_info);
    type_register_static(&virtio_scsi_info);
}

} // namespace

type_init(virtio_scsi_register_types)

    size_t virtio_scsi_req_size(uint32_t cdb_size)
{
    // Room for the CDB never falls below the minimum, even when the guest sets a smaller cdb_size,
    // because virtio_scsi_bus_parse_cdb may copy that many bytes. The outer maximum keeps the
    // whole structure valid for the other kinds of request.
    size_t cdb_room = std::max(cdb_size, VIRTIO_SCSI_CDB_MIN_ROOM);
    return std::max(sizeof(VirtioScsiReq),
                    offsetof(VirtioScsiReq, req) + VIRTIO_SCSI_CMD_REQ_HDR + cdb_room);
}

uint32_t virtio_scsi_decode_lun(const uint8_t *lun)
{
    // The mask removes the form bits, so both forms decode alike: bytes 0x41 and 0x2C give 0x412C,
    // masked to 0x012C, which is LUN 300. The form itself is checked in find_lun_device.
    return ((uint32_t(lun[2]) << 8) | lun[3]) & LUN_NUMBER_MASK;
}

void virtio_scsi_common_realize(Device *dev, VirtIOHandleOutput *ctrl, VirtIOHandleOutput *evt,
                                VirtIOHandleOutput *cmd, Error **errp)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioScsiCommon *s = VIRTIO_SCSI_COMMON(dev);
    virtio_init(vdev, "virtio-scsi", VIRTIO_ID_SCSI, VIRTIO_SCSI_CONFIG_SIZE);
    // Checked before any allocation, so these early returns only have to undo virtio_init.
    if (s->conf.num_queues == 0 || s->conf.num_queues > VIRTIO_SCSI_MAX_QUEUES) {
        error_set_generic(errp,
                          "Invalid number of queues (= %u), must be a positive integer less "
                          "than %d.",
                          s->conf.num_queues, int(VIRTIO_SCSI_MAX_QUEUES));
        virtio_cleanup(vdev);
        return;
    }
    if (s->conf.virtqueue_size > VIRTIO_SCSI_VQ_SIZE_MAX) {
        error_set_generic(errp, "Invalid virtqueue_size (= %u), must be at most %d.",
                          s->conf.virtqueue_size, int(VIRTIO_SCSI_VQ_SIZE_MAX));
        virtio_cleanup(vdev);
        return;
    }
    s->cmd_vqs = g_new0(VirtQueue *, s->conf.num_queues);
    s->sense_size.store(VIRTIO_SCSI_SENSE_DEFAULT_SIZE, std::memory_order_relaxed);
    s->cdb_size.store(VIRTIO_SCSI_CDB_DEFAULT_SIZE, std::memory_order_relaxed);
    int size = int(s->conf.virtqueue_size);
    // The order of these calls fixes the queue numbers: control, event, then the commands from
    // VIRTIO_SCSI_VQ_CMD_BASE on. The data plane chooses its handlers by the same numbers.
    s->ctrl_vq = virtio_queue_add(vdev, size, ctrl);
    s->event_vq = virtio_queue_add(vdev, size, evt);
    for (uint32_t i = 0; i < s->conf.num_queues; i++) {
        s->cmd_vqs[i] = virtio_queue_add(vdev, size, cmd);
    }
}

void virtio_scsi_common_unrealize(Device *dev, Error **)
{
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioScsiCommon *s = VIRTIO_SCSI_COMMON(dev);
    // Must cover the same queues that realize added, the two fixed ones included.
    int queues = int(s->conf.num_queues) + VIRTIO_SCSI_VQ_CMD_BASE;
    for (int i = 0; i < queues; i++) {
        virtio_queue_del(vdev, i);
    }
    g_free(s->cmd_vqs);
    s->cmd_vqs = nullptr;
    virtio_cleanup(vdev);
}

// The result tells the caller whether anything was popped. ctrl_request consumes the record in
// every case, so req is not used after it.
bool virtio_scsi_drain_ctrl_queue(VirtioScsi *s, VirtQueue *vq)
{
    bool progress = false;
    while (VirtioScsiReq *req = next_req(s, vq)) {
        progress = true;
        ctrl_request(s, req);
    }
    return progress;
}

bool virtio_scsi_drain_cmd_queue(VirtioScsi *s, VirtQueue *vq)
{
    VirtioScsiReq *first = nullptr;
    // tail points at the link to fill next, so commands are appended without a special case for
    // the first and are submitted in the order they were popped.
    VirtioScsiReq **tail = &first;
    bool progress = false;
    bool invalid = false;
    // Until the ring is empty; a broken device pops nothing, however full
    // its ring is.
    do {
        // Notifications are off while the ring is being emptied, as this loop will see new buffers
        // anyway.
        virtqueue_set_notification(vq, false);
        while (VirtioScsiReq *req = next_req(s, vq)) {
            progress = true;
            // Null by default; when set, it runs after the pop and before the headers are copied
            // from guest memory.
            if (virtio_scsi_popped_hook) {
                virtio_scsi_popped_hook(s);
            }
            int rc = cmd_prepare(s, req);
            // Other negative results need nothing here: the request was answered with a response
            // code, and the loop goes on to the next.
            if (rc == 0) {
                *tail = req;
                tail = &req->next;
            } else if (rc == -EINVAL) {
                invalid = true;
                // The device has just been marked broken, so commands prepared earlier in this
                // batch are dropped without running. Each still holds a plug and two references
                // that cmd_drop gives back.
                while (first) {
                    VirtioScsiReq *next = first->next;
                    cmd_drop(first);
                    first = next;
                }
                // The list is empty again; tail would otherwise point into a freed record.
                tail = &first;
                break;
            }
        }
        // Turned on before the ring is tested again. A buffer added between the last pop and this
        // call raised no kick, and only the test in the loop condition finds it.
        virtqueue_set_notification(vq, true);
    } while (!invalid && !vdev_of(s)->broken && !virtqueue_is_empty(vq));
    while (first) {
        // next is read before the submit, which may free the record.
        VirtioScsiReq *next = first->next;
        cmd_submit(first);
        first = next;
    }
    return progress;
}

void virtio_scsi_push_event(VirtioScsi *s, SCSIDevice *dev, uint32_t event, uint32_t reason)
{
    VirtioDevice *vdev = vdev_of(s);
    // A driver that is not ready has no event buffers to offer, so the event is discarded without
    // being counted as missed.
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    VirtioScsiReq *req = next_req(s, s->parent_obj.event_vq);
    if (!req) {
        // The event itself is lost. Only the fact is kept, and the next event that finds a buffer
        // carries the missed bit.
        s->events_dropped = true;
        return;
    }
    if (s->events_dropped) {
        event |= VIRTIO_SCSI_T_EVENTS_MISSED;
        s->events_dropped = false;
    }
    // An event has no request header, hence the size of 0; the buffer must only have room to write
    // the event.
    if (map_req(req, 0, sizeof(VirtioScsiEvent)) < 0) {
        bad_req(s, req);
        return;
    }
    VirtioScsiEvent &evt = req->resp.event;
    memset(&evt, 0, sizeof(evt));
    evt.event = event;
    evt.reason = reason;
    if (dev) {
        evt.lun[0] = 1;
        evt.lun[1] = uint8_t(dev->id);
        // LUN 5 is written as bytes 0 and 5. LUN 300 is 0x012C, so byte 2 becomes 0x01 | 0x40 =
        // 0x41 and byte 3 is 0x2C, which virtio_scsi_decode_lun turns back into 300.
        if (dev->lun >= FLAT_LUN_FROM) {
            evt.lun[2] = uint8_t((dev->lun >> 8) | LUN_FLAT_FORM);
        }
        evt.lun[3] = uint8_t(dev->lun & 0xFF);
    }
    complete_req(req);
}

bool virtio_scsi_flush_missed_event(VirtioScsi *s)
{
    if (!s->events_dropped) {
        return false;
    }
    // There is no device and no event of its own to report; virtio_scsi_push_event adds the missed
    // bit because events_dropped is still set. If there is still no buffer, the flag stays set for
    // the next kick.
    virtio_scsi_push_event(s, nullptr, VIRTIO_SCSI_T_NO_EVENT, 0);
    return true;
}

int virtio_scsi_bus_parse_cdb(SCSIDevice *, SCSICommand *cmd, uint8_t *buf, void *hba_private)
{
    auto *req = static_cast<VirtioScsiReq *>(hba_private);
    // A zero length means that the CDB has not been copied yet, so a fixed number of bytes is
    // passed on as it stands. The record has room for them whatever cdb_size is.
    if (cmd->len == 0) {
        cmd->len = int(VIRTIO_SCSI_CDB_MIN_ROOM);
        memcpy(cmd->buf, buf, VIRTIO_SCSI_CDB_MIN_ROOM);
    }
    // Length and direction come from the guest's buffers and not from the CDB, so a command whose
    // opcode is not known can still move its data. The cast relies on both enumerations using the
    // same values, as the comparison in cmd_prepare does.
    cmd->xfer = req->qsg.size;
    cmd->mode = SCSIXferMode(req->mode);
    return 0;
}
