// The SCSI bus, the abstract "scsi-device", and the life of a request:
// routing, parsing, queueing, data blocks, completion with sense, unit
// attention, cancellation, restart after the machine resumes, the target
// commands that no device model answers, and the saved state of queued
// requests.
#include "util/osdep.h"

#include "hw/scsi/scsi.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "block/aio.h"
#include "block/blockdev.h"
#include "hw/hotplug.h"
#include "hw/zdev-fw.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/zyva-file.h"
#include "sysemu/bootdevice.h"
#include "sysemu/runstate.h"
#include "trace/trace-hw_scsi.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"

static void scsi_req_enqueue_internal(SCSIRequest *req);

namespace {

int next_scsi_bus;

// The sense bytes of the main record; the rest go in a subsection.
constexpr uint32_t SCSI_SENSE_BUF_SIZE_OLD = 96;
// Peripheral qualifier and type of INQUIRY to an empty LUN 0.
constexpr uint8_t TYPE_NOT_PRESENT_QUALIFIER = 0x3f;

const InterfaceRegistration scsi_bus_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {},
};

// ---- Bus ----

const DeviceProperty scsi_props[] = {
    DEFINE_PROP_UINT32("channel", SCSIDevice, channel, 0),
    DEFINE_PROP_UINT32("scsi-id", SCSIDevice, id, uint32_t(-1)),
    DEFINE_PROP_UINT32("lun", SCSIDevice, lun, uint32_t(-1)),
    DEFINE_PROP_END_OF_LIST(),
};

void scsi_bus_class_init(ObjectClass *klass, void *data)
{
    BusClass *k = BUS_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    k->get_dev_path = scsibus_get_dev_path;
    k->get_fw_dev_path = scsibus_get_fw_dev_path;
    hc->unplug = zdev_simple_device_unplug_cb;
}

// The devices of the bus, oldest first.
template <typename F> SCSIDevice *scsi_bus_each_oldest_first(SCSIBus *bus, F &&f)
{
    // The child list is most recent first: collect, then walk backwards.
    std::vector<SCSIDevice *> devs;
    for (BusChildLink *k = bus->parent_obj.children.first; k; k = k->sibling.next) {
        devs.push_back(SCSI_DEVICE(k->child));
    }
    for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
        if (f(*it)) {
            return *it;
        }
    }
    return nullptr;
}

SCSIBus *scsi_bus_of(SCSIDevice *dev)
{
    return SCSI_BUS(zdev_get_parent_bus(DEVICE(dev)));
}

// ---- Device realize and restart ----

void scsi_dma_restart_bh(void *opaque)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(opaque);
    bh_delete(s->bh);
    s->bh = nullptr;

    AioContext *ctx = blk_get_aio_context(s->conf.blk);
    aio_context_acquire(ctx);
    SCSIRequest *req = s->requests.first;
    while (req) {
        SCSIRequest *next = req->next.next;
        scsi_req_ref(req);
        if (req->retry) {
            req->retry = false;
            switch (req->cmd.mode) {
            case SCSI_XFER_FROM_DEV:
            case SCSI_XFER_TO_DEV:
                scsi_req_continue(req);
                break;
            case SCSI_XFER_NONE:
                scsi_req_dequeue(req);
                scsi_req_enqueue(req);
                break;
            }
        }
        scsi_req_unref(req);
        req = next;
    }
    aio_context_release(ctx);
}

void scsi_dma_restart_cb(void *opaque, int running, RunState state)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(opaque);
    if (!running) {
        return;
    }
    if (!s->bh) {
        AioContext *ctx = blk_get_aio_context(s->conf.blk);
        s->bh = aio_bh_new(ctx, scsi_dma_restart_bh, s);
        bh_schedule(s->bh);
    }
}

bool lun_taken(SCSIBus *bus, SCSIDevice *dev, uint32_t id, uint32_t lun)
{
    SCSIDevice *d = scsi_device_find(bus, int(dev->channel), int(id), int(lun));
    return d && d->lun == lun && d != dev;
}

void scsi_zdev_realize(Device *zdev, Error **errp)
{
    SCSIDevice *dev = SCSI_DEVICE(zdev);
    SCSIBus *bus = scsi_bus_of(dev);
    const SCSIBusInfo *info = bus->info;

    if (dev->channel > uint32_t(info->max_channel)) {
        error_set_generic(errp, "bad scsi channel id: %d", int(dev->channel));
        return;
    }
    if (dev->id != uint32_t(-1) && dev->id > uint32_t(info->max_target)) {
        error_set_generic(errp, "bad scsi device id: %d", int(dev->id));
        return;
    }
    if (dev->lun != uint32_t(-1) && dev->lun > uint32_t(info->max_lun)) {
        error_set_generic(errp, "bad scsi device lun: %d", int(dev->lun));
        return;
    }

    if (dev->id == uint32_t(-1)) {
        if (dev->lun == uint32_t(-1)) {
            dev->lun = 0;
        }
        uint32_t id = 0;
        for (; id <= uint32_t(info->max_target); id++) {
            if (!lun_taken(bus, dev, id, dev->lun)) {
                break;
            }
        }
        if (id > uint32_t(info->max_target)) {
            error_set_generic(errp, "no free target");
            return;
        }
        dev->id = id;
    } else if (dev->lun == uint32_t(-1)) {
        uint32_t lun = 0;
        for (; lun <= uint32_t(info->max_lun); lun++) {
            if (!lun_taken(bus, dev, dev->id, lun)) {
                break;
            }
        }
        if (lun > uint32_t(info->max_lun)) {
            error_set_generic(errp, "no free lun");
            return;
        }
        dev->lun = lun;
    } else {
        SCSIDevice *d = scsi_device_find(bus, int(dev->channel), int(dev->id), int(dev->lun));
        if (d && d->lun == dev->lun && d != dev) {
            error_set_generic(errp, "lun already used by '%s'", DEVICE(d)->id ? DEVICE(d)->id : "");
            return;
        }
    }

    dev->requests.first = nullptr;
    Error *local_err = nullptr;
    scsi_device_realize(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    dev->vmsentry = zyva_add_vm_change_state_handler(scsi_dma_restart_cb, dev);
}

void scsi_zdev_unrealize(Device *zdev, Error **errp)
{
    SCSIDevice *dev = SCSI_DEVICE(zdev);
    if (dev->vmsentry) {
        zyva_del_vm_change_state_handler(dev->vmsentry);
        dev->vmsentry = nullptr;
    }
    scsi_device_purge_requests(dev, sense_code_NO_SENSE);
    blockdev_mark_auto_del(dev->conf.blk);
}

void scsi_dev_instance_init(Object *obj)
{
    SCSIDevice *s = SCSI_DEVICE(obj);
    device_add_bootindex_property(obj, &s->conf.bootindex, "bootindex", nullptr, DEVICE(s),
                                  nullptr);
}

void scsi_device_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->categories |= 1ul << DEVICE_CATEGORY_STORAGE;
    k->bus_type = TYPE_SCSI_BUS;
    k->realize = scsi_zdev_realize;
    k->unrealize = scsi_zdev_unrealize;
    device_class_set_props(k, scsi_props);
}

// ---- Unit attention ----

int ua_precedence(SCSISense sense)
{
    if (sense.key != UNIT_ATTENTION) {
        return INT_MAX;
    }
    if (sense.asc == 0x29 && sense.ascq == 0x04) {
        return 1;
    }
    if (sense.asc == 0x3f && sense.ascq == 0x01) {
        return 2;
    }
    if (sense.asc == 0x29 && (sense.ascq == 0x05 || sense.ascq == 0x06)) {
        return (sense.asc << 8) | sense.ascq;
    }
    if (sense.asc == 0x29 && sense.ascq <= 0x07) {
        return sense.ascq;
    }
    if (sense.asc == 0x2f && sense.ascq == 0x01) {
        return 8;
    }
    return (sense.asc << 8) | sense.ascq;
}

// ---- Plain request kinds ----

int32_t scsi_invalid_field(SCSIRequest *req, uint8_t *buf)
{
    scsi_req_build_sense(req, sense_code_INVALID_FIELD);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

int32_t scsi_invalid_command(SCSIRequest *req, uint8_t *buf)
{
    scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

int32_t scsi_unit_attention(SCSIRequest *req, uint8_t *buf)
{
    if (req->dev->unit_attention.key == UNIT_ATTENTION) {
        scsi_req_build_sense(req, req->dev->unit_attention);
    }
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

// ---- Target emulation ----

struct SCSITargetReq {
    SCSIRequest req;
    int len;
    uint8_t *buf;
    int buf_len;
};

bool scsi_target_emulate_report_luns(SCSITargetReq *r)
{
    if (r->req.cmd.xfer < 16) {
        return false;
    }
    if (r->req.cmd.buf[2] > 2) {
        return false;
    }
    SCSIBus *bus = r->req.bus;
    SCSIDevice *me = r->req.dev;
    int n = 0;
    bool found_lun0 = false;
    std::vector<SCSIDevice *> matching;
    for (BusChildLink *k = bus->parent_obj.children.first; k; k = k->sibling.next) {
        SCSIDevice *d = SCSI_DEVICE(k->child);
        if (d->channel == me->channel && d->id == me->id) {
            if (d->lun == 0) {
                found_lun0 = true;
            }
            matching.push_back(d);
            n += 8;
        }
    }
    if (!found_lun0) {
        n += 8;
    }
    int total = n + 8;
    r->buf = static_cast<uint8_t *>(g_malloc0(size_t(total)));
    r->buf_len = total;
    size_t cap = r->req.cmd.xfer & ~size_t(7);
    r->len = int(std::min<size_t>(size_t(total), cap));
    r->buf[0] = uint8_t(n >> 24);
    r->buf[1] = uint8_t(n >> 16);
    r->buf[2] = uint8_t(n >> 8);
    r->buf[3] = uint8_t(n);
    int i = found_lun0 ? 8 : 16;
    for (SCSIDevice *d : matching) {
        if (d->lun >= 256) {
            r->buf[i] = uint8_t((d->lun >> 8) | 0x40);
        }
        r->buf[i + 1] = uint8_t(d->lun);
        i += 8;
    }
    return true;
}

bool scsi_target_emulate_inquiry(SCSITargetReq *r)
{
    assert(r->req.dev->lun != r->req.lun);
    r->buf = static_cast<uint8_t *>(g_malloc0(36));
    r->buf_len = 36;
    const uint8_t *cdb = r->req.cmd.buf;
    if (cdb[1] & 0x2) {
        return false;
    }
    if (cdb[1] & 0x1) {
        if (cdb[2] != 0x00) {
            return false;
        }
        r->buf[0] = 0;
        r->buf[1] = 0;
        r->buf[2] = 0;
        r->buf[3] = 1;
        r->len = int(std::min<size_t>(r->req.cmd.xfer, 4));
        return true;
    }
    if (cdb[2] != 0) {
        return false;
    }
    r->len = int(std::min<size_t>(r->req.cmd.xfer, 36));
    memset(r->buf, 0, size_t(r->len));
    if (r->req.lun != 0) {
        r->buf[0] = TYPE_NO_LUN;
    } else {
        r->buf[0] = TYPE_NOT_PRESENT_QUALIFIER;
        r->buf[2] = 5;
        r->buf[3] = 2 | 0x10;
        r->buf[4] = uint8_t(r->len - 5);
        r->buf[7] = r->req.bus->info->tcq ? 0x12 : 0x10;
        memcpy(&r->buf[8], "ZYVA    ", 8);
        memcpy(&r->buf[16], "ZYVA TARGET     ", 16);
        char ver[4] = {};
        g_strlcpy(ver, zyva_hw_version(), sizeof(ver));
        memcpy(&r->buf[32], ver, 4);
    }
    return true;
}

int32_t scsi_target_send_command(SCSIRequest *req, uint8_t *buf)
{
    SCSITargetReq *r = reinterpret_cast<SCSITargetReq *>(req);
    bool fixed_sense = (req->cmd.buf[1] & 1) == 0;

    if (req->lun != 0 && buf[0] != INQUIRY && buf[0] != REQUEST_SENSE) {
        scsi_req_build_sense(req, sense_code_LUN_NOT_SUPPORTED);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }
    switch (buf[0]) {
    case REPORT_LUNS:
        if (!scsi_target_emulate_report_luns(r)) {
            goto illegal_request;
        }
        break;
    case INQUIRY:
        if (!scsi_target_emulate_inquiry(r)) {
            goto illegal_request;
        }
        break;
    case REQUEST_SENSE: {
        int sz = req->dev->type == TYPE_SCANNER ? SCSI_SENSE_LEN_SCANNER : SCSI_SENSE_LEN;
        r->buf = static_cast<uint8_t *>(g_malloc0(size_t(sz)));
        r->buf_len = sz;
        int len = int(std::min<size_t>(req->cmd.xfer, size_t(sz)));
        if (req->lun != 0) {
            r->len = scsi_build_sense_buf(r->buf, size_t(len), sense_code_LUN_NOT_SUPPORTED,
                                          fixed_sense);
        } else {
            r->len = scsi_device_get_sense(req->dev, r->buf, len, fixed_sense);
        }
        if (req->dev->sense_is_ua) {
            scsi_device_unit_attention_reported(req->dev);
            req->dev->sense_len = 0;
            req->dev->sense_is_ua = false;
        }
        break;
    }
    case TEST_UNIT_READY:
        break;
    default:
        scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    illegal_request:
        scsi_req_build_sense(req, sense_code_INVALID_FIELD);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }
    if (!r->len) {
        scsi_req_complete(req, GOOD);
    }
    return r->len;
}

void scsi_target_read_data(SCSIRequest *req)
{
    SCSITargetReq *r = reinterpret_cast<SCSITargetReq *>(req);
    uint32_t n = uint32_t(r->len);
    if (n > 0) {
        r->len = 0;
        scsi_req_data(req, int(n));
    } else {
        scsi_req_complete(req, GOOD);
    }
}

uint8_t *scsi_target_get_buf(SCSIRequest *req)
{
    return reinterpret_cast<SCSITargetReq *>(req)->buf;
}

void scsi_target_free_buf(SCSIRequest *req)
{
    g_free(reinterpret_cast<SCSITargetReq *>(req)->buf);
}

// ---- Saved state of queued requests ----

int put_scsi_requests(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(pv);
    SCSIBus *bus = scsi_bus_of(s);
    for (SCSIRequest *req = s->requests.first; req; req = req->next.next) {
        assert(!req->io_canceled);
        assert(req->status == -1);
        assert(req->enqueued);
        zyva_file_put_byte(f, req->retry ? 1 : 2);
        zyva_file_put_buffer(f, req->cmd.buf, sizeof(req->cmd.buf));
        zyva_file_put_be32(f, req->tag);
        zyva_file_put_be32(f, req->lun);
        if (bus->info->save_request) {
            bus->info->save_request(f, req);
        }
        if (req->ops->save_request) {
            req->ops->save_request(f, req);
        }
    }
    zyva_file_put_byte(f, 0);
    return 0;
}

int get_scsi_requests(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(pv);
    SCSIBus *bus = scsi_bus_of(s);
    int8_t sbyte;
    while ((sbyte = int8_t(zyva_file_get_byte(f))) > 0) {
        uint8_t buf[16];
        zyva_file_get_buffer(f, buf, sizeof(buf));
        uint32_t tag = zyva_file_get_be32(f);
        uint32_t lun = zyva_file_get_be32(f);
        if (int err = zyva_file_get_error(f)) {
            return err;
        }
        SCSIRequest *req = scsi_req_new(s, tag, lun, buf, nullptr);
        req->retry = (sbyte == 1);
        if (bus->info->load_request) {
            req->hba_private = bus->info->load_request(f, req);
        }
        if (req->ops->load_request) {
            int ret = req->ops->load_request(f, req);
            if (ret < 0) {
                scsi_req_unref(req);
                return ret;
            }
        }
        // Queued without sending: the restart runs it.
        scsi_req_enqueue_internal(req);
        scsi_req_unref(req);
    }
    return zyva_file_get_error(f);
}

bool scsi_sense_state_needed(void *opaque)
{
    return static_cast<SCSIDevice *>(opaque)->sense_len > SCSI_SENSE_BUF_SIZE_OLD;
}

int scsi_device_post_load(void *opaque, int version_id)
{
    SCSIDevice *s = static_cast<SCSIDevice *>(opaque);
    // A stored length beyond the array would later copy past it.
    if (s->sense_len > SCSI_SENSE_BUF_SIZE) {
        return -EINVAL;
    }
    return 0;
}

const VMStateInfo vmstate_info_scsi_requests = {
    .name = "scsi-requests",
    .get = get_scsi_requests,
    .put = put_scsi_requests,
};

const VMStateField vmstate_scsi_sense_fields[] = {
    VMSTATE_BUFFER_START_MIDDLE_V(sense, SCSIDevice, SCSI_SENSE_BUF_SIZE_OLD, 0),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_scsi_sense_state = {
    .name = "SCSIDevice/sense",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = scsi_sense_state_needed,
    .fields = vmstate_scsi_sense_fields,
};

const VMStateDescription *const vmstate_scsi_device_subsections[] = {
    &vmstate_scsi_sense_state,
    nullptr,
};

const VMStateField vmstate_scsi_device_fields[] = {
    VMSTATE_UINT8(unit_attention.key, SCSIDevice),
    VMSTATE_UINT8(unit_attention.asc, SCSIDevice),
    VMSTATE_UINT8(unit_attention.ascq, SCSIDevice),
    VMSTATE_BOOL(sense_is_ua, SCSIDevice),
    VMSTATE_PARTIAL_BUFFER(sense, SCSIDevice, SCSI_SENSE_BUF_SIZE_OLD),
    VMSTATE_UINT32(sense_len, SCSIDevice),
    VMStateField{
        .name = "requests",
        .offset = 0,
        .size = 0,
        .info = &vmstate_info_scsi_requests,
        .flags = VMS_SINGLE,
    },
    VMSTATE_END_OF_LIST(),
};

const TypeRegistration scsi_types[] = {
    {
        .name = TYPE_SCSI_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(SCSIBus),
        .class_init = scsi_bus_class_init,
        .interfaces = scsi_bus_interfaces,
    },
    {
        .name = TYPE_SCSI_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SCSIDevice),
        .instance_init = scsi_dev_instance_init,
        .abstract = true,
        .class_size = sizeof(SCSIDeviceClass),
        .class_init = scsi_device_class_init,
    },
};

void scsi_register_types()
{
    type_register_static_array(scsi_types, ARRAY_SIZE(scsi_types));
}

} // namespace

const VMStateDescription vmstate_scsi_device = {
    .name = "SCSIDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = scsi_device_post_load,
    .fields = vmstate_scsi_device_fields,
    .subsections = vmstate_scsi_device_subsections,
};

const SCSIReqOps reqops_invalid_field = {
    .size = sizeof(SCSIRequest),
    .send_command = scsi_invalid_field,
};

const SCSIReqOps reqops_invalid_opcode = {
    .size = sizeof(SCSIRequest),
    .send_command = scsi_invalid_command,
};

const SCSIReqOps reqops_unit_attention = {
    .size = sizeof(SCSIRequest),
    .send_command = scsi_unit_attention,
};

const SCSIReqOps reqops_target_command = {
    .size = sizeof(SCSITargetReq),
    .free_req = scsi_target_free_buf,
    .send_command = scsi_target_send_command,
    .read_data = scsi_target_read_data,
    .get_buf = scsi_target_get_buf,
};

// ---- Bus and device services ----

void scsi_bus_new(SCSIBus *bus, size_t bus_size, Device *host, const SCSIBusInfo *info,
                  const char *bus_name)
{
    zbus_init(bus, bus_size, TYPE_SCSI_BUS, host, bus_name);
    bus->busnr = next_scsi_bus++;
    bus->info = info;
    zbus_set_hotplug_handler_self(&bus->parent_obj, &error_abort);
}

SCSIDevice *scsi_device_find(SCSIBus *bus, int channel, int id, int lun)
{
    SCSIDevice *target_dev = nullptr;
    SCSIDevice *exact = scsi_bus_each_oldest_first(bus, [&](SCSIDevice *dev) {
        if (dev->channel == uint32_t(channel) && dev->id == uint32_t(id)) {
            if (dev->lun == uint32_t(lun)) {
                return true;
            }
            target_dev = dev;
        }
        return false;
    });
    return exact ? exact : target_dev;
}

SCSIRequest *scsi_device_alloc_req(SCSIDevice *s, uint32_t tag, uint32_t lun, uint8_t *buf,
                                   void *hba_private)
{
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(s);
    if (sc->alloc_req) {
        return sc->alloc_req(s, tag, lun, buf, hba_private);
    }
    return nullptr;
}

void scsi_device_unit_attention_reported(SCSIDevice *s)
{
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(s);
    if (sc->unit_attention_reported) {
        sc->unit_attention_reported(s);
    }
}

void scsi_device_realize(SCSIDevice *s, Error **errp)
{
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(s);
    if (sc->realize) {
        sc->realize(s, errp);
    }
}

void scsi_device_set_ua(SCSIDevice *sdev, SCSISense sense)
{
    if (sense.key != UNIT_ATTENTION) {
        return;
    }
    trace_scsi_device_set_ua(int(sdev->id), int(sdev->lun), sense.key, sense.asc, sense.ascq);
    if (ua_precedence(sense) < ua_precedence(sdev->unit_attention)) {
        sdev->unit_attention = sense;
    }
}

void scsi_device_report_change(SCSIDevice *dev, SCSISense sense)
{
    SCSIBus *bus = scsi_bus_of(dev);
    scsi_device_set_ua(dev, sense);
    if (bus->info->change) {
        bus->info->change(bus, dev, sense);
    }
}

void scsi_device_purge_requests(SCSIDevice *sdev, SCSISense sense)
{
    AioContext *ctx = blk_get_aio_context(sdev->conf.blk);
    aio_context_acquire(ctx);
    while (sdev->requests.first) {
        scsi_req_cancel_async(sdev->requests.first, nullptr);
    }
    if (sdev->conf.blk) {
        blk_drain(sdev->conf.blk);
    }
    aio_context_release(ctx);
    scsi_device_set_ua(sdev, sense);
}

int scsi_device_get_sense(SCSIDevice *dev, uint8_t *buf, int len, bool fixed)
{
    return scsi_convert_sense(dev->sense, int(dev->sense_len), buf, len, fixed);
}

SCSIDevice *scsi_bus_legacy_add_drive(SCSIBus *bus, BlockBackend *blk, int unit, bool removable,
                                      int bootindex, bool share_rw, const char *serial,
                                      Error **errp)
{
    const char *driver = blk_is_sg(blk) ? "scsi-generic" : "scsi-disk";
    Device *dev = zdev_try_create(&bus->parent_obj, driver);
    if (!dev) {
        error_set_generic(errp, "'%s' is not a valid device model name", driver);
        return nullptr;
    }
    char *name = g_strdup_printf("legacy[%d]", unit);
    object_property_add_child(OBJECT(bus), name, OBJECT(dev), nullptr);
    g_free(name);

    Error *err = nullptr;
    zdev_prop_set_uint32(dev, "scsi-id", uint32_t(unit));
    if (bootindex >= 0) {
        object_property_set_int(OBJECT(dev), bootindex, "bootindex", &err);
    }
    if (!err && object_property_find(OBJECT(dev), "removable", nullptr)) {
        zdev_prop_set_bit(dev, "removable", removable);
    }
    if (!err && serial && object_property_find(OBJECT(dev), "serial", nullptr)) {
        zdev_prop_set_string(dev, "serial", serial);
    }
    if (!err) {
        zdev_prop_set_drive(dev, "drive", blk, &err);
    }
    if (!err) {
        object_property_set_bool(OBJECT(dev), share_rw, "share-rw", &err);
    }
    if (!err) {
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
    }
    if (err) {
        error_propagate(errp, err);
        object_unparent(OBJECT(dev));
        return nullptr;
    }
    return SCSI_DEVICE(dev);
}

void scsi_bus_legacy_handle_cmdline(SCSIBus *bus)
{
    Location loc;
    loc_push_none(&loc);
    for (int unit = 0; unit <= bus->info->max_target; unit++) {
        DriveInfo *dinfo = drive_get(IF_SCSI, bus->busnr, unit);
        if (!dinfo) {
            continue;
        }
        zyva_opts_loc_restore(dinfo->options);
        scsi_bus_legacy_add_drive(bus, blk_by_legacy_dinfo(dinfo), unit, false, -1, false, nullptr,
                                  &error_fatal);
    }
    loc_pop(&loc);
}

int scsi_bus_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, void *hba_private)
{
    SCSIBus *bus = scsi_bus_of(dev);
    int rc = scsi_req_parse_cdb(dev, cmd, buf);
    if (bus->info->parse_cdb) {
        rc = bus->info->parse_cdb(dev, cmd, buf, hba_private);
    }
    return rc;
}

char *scsibus_get_dev_path(Device *dev)
{
    SCSIDevice *d = SCSI_DEVICE(dev);
    Device *hba = zdev_get_parent_bus(dev)->parent;
    char *path = hba ? zdev_get_dev_path(hba) : nullptr;
    char *id;
    if (path) {
        id = g_strdup_printf("%s/%d:%d:%d", path, int(d->channel), int(d->id), int(d->lun));
    } else {
        id = g_strdup_printf("%d:%d:%d", int(d->channel), int(d->id), int(d->lun));
    }
    g_free(path);
    return id;
}

char *scsibus_get_fw_dev_path(Device *dev)
{
    SCSIDevice *d = SCSI_DEVICE(dev);
    return g_strdup_printf("channel@%x/%s@%x,%x", d->channel, zdev_fw_name(dev), d->id, d->lun);
}

// ---- Requests ----

SCSIRequest *scsi_req_alloc(const SCSIReqOps *reqops, SCSIDevice *d, uint32_t tag, uint32_t lun,
                            void *hba_private)
{
    SCSIBus *bus = scsi_bus_of(d);
    Device *hba = bus->parent_obj.parent;
    SCSIRequest *req = static_cast<SCSIRequest *>(g_malloc(reqops->size));
    size_t from = offsetof(SCSIRequest, sense_len);
    memset(reinterpret_cast<uint8_t *>(req) + from, 0, reqops->size - from);
    req->refcount = 1;
    req->bus = bus;
    req->dev = d;
    req->tag = tag;
    req->lun = lun;
    req->hba_private = hba_private;
    req->status = -1;
    req->ops = reqops;
    req->resid = 0;
    memset(&req->cmd, 0, sizeof(req->cmd));
    object_ref(OBJECT(d));
    if (hba) {
        object_ref(OBJECT(hba));
    }
    notifier_list_init(&req->cancel_notifiers);
    trace_scsi_req_alloc(int(d->id), int(req->lun), int(req->tag));
    return req;
}

SCSIRequest *scsi_req_new(SCSIDevice *d, uint32_t tag, uint32_t lun, uint8_t *buf,
                          void *hba_private)
{
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(d);
    const SCSIReqOps *ops;
    if (d->unit_attention.key == UNIT_ATTENTION && buf[0] != INQUIRY && buf[0] != REPORT_LUNS &&
        buf[0] != GET_CONFIGURATION && buf[0] != GET_EVENT_STATUS_NOTIFICATION &&
        !(buf[0] == REQUEST_SENSE && d->sense_is_ua)) {
        ops = &reqops_unit_attention;
    } else if (lun != d->lun || buf[0] == REPORT_LUNS ||
               (buf[0] == REQUEST_SENSE && d->sense_len)) {
        ops = &reqops_target_command;
    } else {
        ops = nullptr;
    }

    SCSICommand cmd = {};
    cmd.len = 0;
    int ret;
    if (ops != nullptr || !sc->parse_cdb) {
        ret = scsi_req_parse_cdb(d, &cmd, buf);
    } else {
        ret = sc->parse_cdb(d, &cmd, buf, hba_private);
    }

    SCSIRequest *req;
    if (ret != 0) {
        trace_scsi_req_parse_bad(int(d->id), int(lun), int(tag), buf[0]);
        req = scsi_req_alloc(&reqops_invalid_opcode, d, tag, lun, hba_private);
        memset(&req->cmd, 0, sizeof(req->cmd));
        req->cmd.lba = ~uint64_t(0);
        req->cmd.mode = SCSI_XFER_NONE;
    } else {
        assert(cmd.len != 0);
        trace_scsi_req_parsed(int(d->id), int(lun), int(tag), buf[0], int(cmd.mode), int(cmd.xfer));
        if (cmd.lba != ~uint64_t(0)) {
            trace_scsi_req_parsed_lba(int(d->id), int(lun), int(tag), buf[0],
                                      (unsigned long long)cmd.lba);
        }
        if (cmd.xfer > INT32_MAX) {
            req = scsi_req_alloc(&reqops_invalid_field, d, tag, lun, hba_private);
        } else if (ops) {
            req = scsi_req_alloc(ops, d, tag, lun, hba_private);
        } else {
            req = scsi_device_alloc_req(d, tag, lun, buf, hba_private);
        }
        req->cmd = cmd;
    }
    req->resid = req->cmd.xfer;

    switch (buf[0]) {
    case INQUIRY:
        trace_scsi_inquiry(int(d->id), int(lun), int(tag), buf[1], buf[2]);
        break;
    case TEST_UNIT_READY:
        trace_scsi_test_unit_ready(int(d->id), int(lun), int(tag));
        break;
    case REPORT_LUNS:
        trace_scsi_report_luns(int(d->id), int(lun), int(tag));
        break;
    case REQUEST_SENSE:
        trace_scsi_request_sense(int(d->id), int(lun), int(tag));
        break;
    default:
        break;
    }
    return req;
}

uint8_t *scsi_req_get_buf(SCSIRequest *req)
{
    return req->ops->get_buf(req);
}

int scsi_req_get_sense(SCSIRequest *req, uint8_t *buf, int len)
{
    assert(len >= 14);
    if (!req->sense_len) {
        return 0;
    }
    int ret = scsi_convert_sense(req->sense, req->sense_len, buf, len, true);
    // A unit attention stored as sense and now reported: the device forgets
    // it, as if REQUEST SENSE had been sent.
    if (req->dev->sense_is_ua) {
        scsi_device_unit_attention_reported(req->dev);
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
    }
    return ret;
}

void scsi_req_build_sense(SCSIRequest *req, SCSISense sense)
{
    trace_scsi_req_build_sense(int(req->dev->id), int(req->lun), int(req->tag), sense.key,
                               sense.asc, sense.ascq);
    req->sense_len = scsi_build_sense(req->sense, sense);
}

static void scsi_req_enqueue_internal(SCSIRequest *req)
{
    assert(!req->enqueued);
    scsi_req_ref(req);
    if (req->bus->info->get_sg_list) {
        req->sg = req->bus->info->get_sg_list(req);
    } else {
        req->sg = nullptr;
    }
    req->enqueued = true;
    ilist_insert_tail<&SCSIRequest::next>(&req->dev->requests, req);
}

int32_t scsi_req_enqueue(SCSIRequest *req)
{
    assert(!req->retry);
    scsi_req_enqueue_internal(req);
    scsi_req_ref(req);
    int32_t rc = req->ops->send_command(req, req->cmd.buf);
    scsi_req_unref(req);
    return rc;
}

void scsi_req_dequeue(SCSIRequest *req)
{
    trace_scsi_req_dequeue(int(req->dev->id), int(req->lun), int(req->tag));
    req->retry = false;
    if (req->enqueued) {
        ilist_remove<&SCSIRequest::next>(req);
        req->enqueued = false;
        scsi_req_unref(req);
    }
}

SCSIRequest *scsi_req_ref(SCSIRequest *req)
{
    assert(req->refcount > 0);
    req->refcount++;
    return req;
}

void scsi_req_unref(SCSIRequest *req)
{
    assert(req->refcount > 0);
    if (--req->refcount == 0) {
        SCSIBus *bus = req->bus;
        SCSIDevice *dev = req->dev;
        Device *hba = bus->parent_obj.parent;
        if (bus->info->free_request && req->hba_private) {
            bus->info->free_request(bus, req->hba_private);
        }
        if (req->ops->free_req) {
            req->ops->free_req(req);
        }
        object_unref(OBJECT(dev));
        if (hba) {
            object_unref(OBJECT(hba));
        }
        g_free(req);
    }
}

void scsi_req_continue(SCSIRequest *req)
{
    if (req->io_canceled) {
        trace_scsi_req_continue_canceled(int(req->dev->id), int(req->lun), int(req->tag));
        return;
    }
    trace_scsi_req_continue(int(req->dev->id), int(req->lun), int(req->tag));
    if (req->cmd.mode == SCSI_XFER_TO_DEV) {
        req->ops->write_data(req);
    } else {
        req->ops->read_data(req);
    }
}

void scsi_req_data(SCSIRequest *req, int len)
{
    if (req->io_canceled) {
        trace_scsi_req_data_canceled(int(req->dev->id), int(req->lun), int(req->tag), len);
        return;
    }
    trace_scsi_req_data(int(req->dev->id), int(req->lun), int(req->tag), len);
    assert(req->cmd.mode != SCSI_XFER_NONE);
    if (!req->sg) {
        req->resid -= size_t(len);
        req->bus->info->transfer_data(req, uint32_t(len));
        return;
    }
    // One transfer through the adapter's list.
    assert(!req->dma_started);
    req->dma_started = true;
    uint8_t *buf = scsi_req_get_buf(req);
    if (req->cmd.mode == SCSI_XFER_FROM_DEV) {
        req->resid = size_t(dma_buf_read(buf, len, req->sg));
    } else {
        req->resid = size_t(dma_buf_write(buf, len, req->sg));
    }
    scsi_req_continue(req);
}

void scsi_req_print(SCSIRequest *req)
{
    fprintf(stderr, "[%s id=%d] %s", req->dev->parent_obj.parent_bus->name, int(req->dev->id),
            scsi_command_name(req->cmd.buf[0]));
    for (int i = 1; i < req->cmd.len; i++) {
        fprintf(stderr, " 0x%02x", req->cmd.buf[i]);
    }
    switch (req->cmd.mode) {
    case SCSI_XFER_NONE:
        fprintf(stderr, " - none\n");
        break;
    case SCSI_XFER_FROM_DEV:
        fprintf(stderr, " - from-dev len=%zd\n", req->cmd.xfer);
        break;
    case SCSI_XFER_TO_DEV:
        fprintf(stderr, " - to-dev len=%zd\n", req->cmd.xfer);
        break;
    default:
        fprintf(stderr, " - Oops\n");
        break;
    }
}

void scsi_req_complete(SCSIRequest *req, int status)
{
    assert(req->status == -1);
    req->status = status;
    assert(req->sense_len <= int(sizeof(req->sense)));
    if (status == GOOD) {
        req->sense_len = 0;
    }
    if (req->sense_len) {
        memcpy(req->dev->sense, req->sense, size_t(req->sense_len));
        req->dev->sense_len = uint32_t(req->sense_len);
        req->dev->sense_is_ua = (req->ops == &reqops_unit_attention);
    } else {
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
    }

    // Commands that report the unit attention, or may not, leave it.
    if (req->cmd.buf[0] != INQUIRY && req->cmd.buf[0] != GET_CONFIGURATION &&
        req->cmd.buf[0] != GET_EVENT_STATUS_NOTIFICATION) {
        if (req->cmd.buf[0] != REPORT_LUNS ||
            (req->dev->unit_attention.asc == 0x3f && req->dev->unit_attention.ascq == 0x0e)) {
            req->dev->unit_attention = sense_code_NO_SENSE;
        }
    }

    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->bus->info->complete(req, uint32_t(req->status), req->resid);
    // Cancellation may be an early completion.
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

void scsi_req_cancel_complete(SCSIRequest *req)
{
    assert(req->io_canceled);
    if (req->bus->info->cancel) {
        req->bus->info->cancel(req);
    }
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

void scsi_req_cancel_async(SCSIRequest *req, Notifier *notifier)
{
    trace_scsi_req_cancel(int(req->dev->id), int(req->lun), int(req->tag));
    if (notifier) {
        notifier_list_add(&req->cancel_notifiers, notifier);
    }
    if (req->io_canceled) {
        // A block request is pending; its end completes the cancel.
        assert(req->aiocb);
        return;
    }
    // Dropped by scsi_req_cancel_complete.
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->io_canceled = true;
    if (req->aiocb) {
        blk_aio_cancel_async(req->aiocb);
    } else {
        scsi_req_cancel_complete(req);
    }
}

void scsi_req_cancel(SCSIRequest *req)
{
    trace_scsi_req_cancel(int(req->dev->id), int(req->lun), int(req->tag));
    if (!req->enqueued) {
        return;
    }
    assert(!req->io_canceled);
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->io_canceled = true;
    if (req->aiocb) {
        blk_aio_cancel(req->aiocb);
    } else {
        scsi_req_cancel_complete(req);
    }
}

void scsi_req_retry(SCSIRequest *req)
{
    req->retry = true;
}

type_init(scsi_register_types)
