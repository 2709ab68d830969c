/*
 * Runs SCSI commands from test code without a guest. scsi_test_start queues a request whose
 * hba_private points to the caller's TestReq, and the bus callbacks move data between the device's
 * buffer and that record. Completion and cancellation both set done, detach the record and drop
 * the adapter's reference, so each request ends through one of them. scsi_test_wait polls the main
 * context until then.
 */
#include "util/osdep.h"

#include "scsi-test-hba.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "block/aio.h"
#include "util/main-loop.h"

namespace {

uint32_t next_tag;

void hba_transfer_data(SCSIRequest *req, uint32_t len)
{
    TestReq *t = static_cast<TestReq *>(req->hba_private);
    uint8_t *buf = scsi_req_get_buf(req);
    t->chunks.push_back(len);
    if (req->cmd.mode == SCSI_XFER_FROM_DEV) {
        t->in.insert(t->in.end(), buf, buf + len);
    } else {
        // out_pos advances by the full len and can pass the end of out, so the inner min keeps the
        // subtraction from wrapping. With 600 bytes and chunks of 512, the second chunk copies 88
        // bytes and zeroes 424, and a third copies none.
        size_t n = std::min<size_t>(len, t->out.size() - std::min(t->out_pos, t->out.size()));
        // An empty out vector has no data pointer: copy only what there is.
        if (n > 0) {
            memcpy(buf, t->out.data() + t->out_pos, n);
        }
        if (len > n) {
            memset(buf + n, 0, len - n);
        }
        t->out_pos += len;
    }
    if (t->auto_continue) {
        scsi_req_continue(req);
    }
}

void hba_complete(SCSIRequest *req, uint32_t status, size_t resid)
{
    TestReq *t = static_cast<TestReq *>(req->hba_private);
    if (!t) {
        return;
    }
    t->done = true;
    t->status = status;
    t->resid = resid;
    uint8_t sense[SCSI_SENSE_BUF_SIZE];
    // The sense must be copied before the unref below, which may free the request.
    int n = scsi_req_get_sense(req, sense, sizeof(sense));
    t->sense.assign(sense, sense + n);
    req->hba_private = nullptr;
    scsi_req_unref(req);
}

void hba_cancel(SCSIRequest *req)
{
    TestReq *t = static_cast<TestReq *>(req->hba_private);
    // A request rebuilt by a load has no TestReq and no adapter reference.
    if (t) {
        t->cancelled = true;
        t->done = true;
        req->hba_private = nullptr;
        scsi_req_unref(req);
    }
}

DmaSgList *hba_get_sg_list(SCSIRequest *req)
{
    TestReq *t = static_cast<TestReq *>(req->hba_private);
    return t ? t->sg : nullptr;
}

const SCSIBusInfo test_hba_info = {
    .tcq = false,
    .max_channel = 0,
    .max_target = 7,
    .max_lun = 7,
    .transfer_data = hba_transfer_data,
    .complete = hba_complete,
    .cancel = hba_cancel,
    .get_sg_list = hba_get_sg_list,
};

const SCSIBusInfo test_hba_info_tcq = [] {
    SCSIBusInfo i = test_hba_info;
    i.tcq = true;
    return i;
}();

const TypeRegistration test_hba_type = {
    .name = TYPE_SCSI_TEST_HBA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(ScsiTestHba),
};

} // namespace

ScsiTestHba *scsi_test_hba_new(bool tcq)
{
    static std::once_flag once;
    std::call_once(once, [] { type_register_static(&test_hba_type); });
    Device *dev = zdev_create(nullptr, TYPE_SCSI_TEST_HBA);
    zdev_realize_or_exit(dev);
    ScsiTestHba *h = reinterpret_cast<ScsiTestHba *>(dev);
    scsi_bus_new(&h->bus, sizeof(h->bus), dev, tcq ? &test_hba_info_tcq : &test_hba_info, nullptr);
    return h;
}

SCSIRequest *scsi_test_start(SCSIDevice *d, TestReq *t, std::vector<uint8_t> cdb, uint32_t lun)
{
    cdb.resize(16);
    SCSIRequest *req = scsi_req_new(d, next_tag++, lun, cdb.data(), t);
    int32_t len = scsi_req_enqueue(req);
    // Any nonzero length means a data phase, and this call starts its first transfer.
    if (len != 0) {
        scsi_req_continue(req);
    }
    // The command may already have completed and dropped the adapter's reference, so use the
    // pointer only while t->done is false.
    return req;
}

bool scsi_test_wait(TestReq *t)
{
    for (int i = 0; i < 200000 && !t->done; i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    return t->done;
}

std::unique_ptr<TestReq> scsi_test_cmd(SCSIDevice *d, std::vector<uint8_t> cdb,
                                       std::vector<uint8_t> out, uint32_t lun)
{
    auto t = std::make_unique<TestReq>();
    t->out = std::move(out);
    scsi_test_start(d, t.get(), std::move(cdb), lun);
    // A command that never finishes keeps status 0xffffffff, so a check for GOOD fails.
    scsi_test_wait(t.get());
    return t;
}
