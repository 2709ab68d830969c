// The virtio SCSI host adapter: command queues whose requests go to the
// SCSI devices on a bus of its own, a control queue for task management and
// asynchronous-notification queries, an event queue for hot plug and
// parameter changes, and an optional data plane serving the queues from an
// I/O thread's context.
#pragma once

#include "block/dma-helpers.h"
#include "hw/hotplug.h"
#include "hw/scsi/scsi.h"
#include "hw/virtio/virtio.h"
#include "util/iov.h"
#include "util/notify.h"

#include <atomic>

struct AioContext;

#define TYPE_VIRTIO_SCSI_COMMON "virtio-scsi-common"
#define TYPE_VIRTIO_SCSI "virtio-scsi-device"
#define VIRTIO_SCSI_COMMON(obj) OBJECT_CHECK(VirtioScsiCommon, (obj), TYPE_VIRTIO_SCSI_COMMON)
#define VIRTIO_SCSI(obj) OBJECT_CHECK(VirtioScsi, (obj), TYPE_VIRTIO_SCSI)

constexpr uint32_t VIRTIO_SCSI_MAX_QUEUES = 1022;
constexpr uint32_t VIRTIO_SCSI_VQ_SIZE_MAX = 1024;
constexpr uint32_t VIRTIO_SCSI_SENSE_DEFAULT_SIZE = 96;
constexpr uint32_t VIRTIO_SCSI_CDB_DEFAULT_SIZE = 32;
constexpr uint32_t VIRTIO_SCSI_SENSE_SIZE_MAX = 65535;
constexpr uint32_t VIRTIO_SCSI_CDB_SIZE_MAX = 255;
constexpr size_t VIRTIO_SCSI_CONFIG_SIZE = 36;
constexpr uint32_t VIRTIO_SCSI_SEG_MAX = 126;
constexpr uint32_t VIRTIO_SCSI_EVENT_SIZE = 16;
constexpr uint16_t VIRTIO_SCSI_MAX_TARGET = 255;
constexpr uint32_t VIRTIO_SCSI_MAX_LUN = 16383;
// The SCSI layer always reads a CDB of this many bytes.
constexpr uint32_t VIRTIO_SCSI_CDB_MIN_ROOM = 16;

// Queue numbers: control, event, then the command queues.
constexpr int VIRTIO_SCSI_VQ_CTRL = 0;
constexpr int VIRTIO_SCSI_VQ_EVENT = 1;
constexpr int VIRTIO_SCSI_VQ_CMD_BASE = 2;

// Feature bits.
constexpr unsigned VIRTIO_SCSI_F_INOUT = 0;
constexpr unsigned VIRTIO_SCSI_F_HOTPLUG = 1;
constexpr unsigned VIRTIO_SCSI_F_CHANGE = 2;

// Response codes.
constexpr uint8_t VIRTIO_SCSI_S_OK = 0;
constexpr uint8_t VIRTIO_SCSI_S_OVERRUN = 1;
constexpr uint8_t VIRTIO_SCSI_S_ABORTED = 2;
constexpr uint8_t VIRTIO_SCSI_S_BAD_TARGET = 3;
constexpr uint8_t VIRTIO_SCSI_S_RESET = 4;
constexpr uint8_t VIRTIO_SCSI_S_BUSY = 5;
constexpr uint8_t VIRTIO_SCSI_S_TRANSPORT_FAILURE = 6;
constexpr uint8_t VIRTIO_SCSI_S_TARGET_FAILURE = 7;
constexpr uint8_t VIRTIO_SCSI_S_NEXUS_FAILURE = 8;
constexpr uint8_t VIRTIO_SCSI_S_FAILURE = 9;
constexpr uint8_t VIRTIO_SCSI_S_FUNCTION_SUCCEEDED = 10;
constexpr uint8_t VIRTIO_SCSI_S_FUNCTION_REJECTED = 11;
constexpr uint8_t VIRTIO_SCSI_S_INCORRECT_LUN = 12;

// Control request types.
constexpr uint32_t VIRTIO_SCSI_T_TMF = 0;
constexpr uint32_t VIRTIO_SCSI_T_AN_QUERY = 1;
constexpr uint32_t VIRTIO_SCSI_T_AN_SUBSCRIBE = 2;

// Task-management subtypes.
constexpr uint32_t VIRTIO_SCSI_T_TMF_ABORT_TASK = 0;
constexpr uint32_t VIRTIO_SCSI_T_TMF_ABORT_TASK_SET = 1;
constexpr uint32_t VIRTIO_SCSI_T_TMF_CLEAR_ACA = 2;
constexpr uint32_t VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET = 3;
constexpr uint32_t VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET = 4;
constexpr uint32_t VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET = 5;
constexpr uint32_t VIRTIO_SCSI_T_TMF_QUERY_TASK = 6;
constexpr uint32_t VIRTIO_SCSI_T_TMF_QUERY_TASK_SET = 7;

// Events.
constexpr uint32_t VIRTIO_SCSI_T_NO_EVENT = 0;
constexpr uint32_t VIRTIO_SCSI_T_TRANSPORT_RESET = 1;
constexpr uint32_t VIRTIO_SCSI_T_ASYNC_NOTIFY = 2;
constexpr uint32_t VIRTIO_SCSI_T_PARAM_CHANGE = 3;
constexpr uint32_t VIRTIO_SCSI_T_EVENTS_MISSED = 0x80000000u;
constexpr uint32_t VIRTIO_SCSI_EVT_RESET_RESCAN = 1;
constexpr uint32_t VIRTIO_SCSI_EVT_RESET_REMOVED = 2;

// Guest layouts; every field little-endian.
struct __attribute__((packed)) VirtioScsiCmdReq {
    uint8_t lun[8];
    uint8_t tag[8];
    uint8_t task_attr;
    uint8_t prio;
    uint8_t crn;
    // The first bytes of the CDB area; the record has room for the rest.
    uint8_t cdb[VIRTIO_SCSI_CDB_MIN_ROOM];
};
constexpr size_t VIRTIO_SCSI_CMD_REQ_HDR = 19;
static_assert(offsetof(VirtioScsiCmdReq, cdb) == VIRTIO_SCSI_CMD_REQ_HDR);

struct __attribute__((packed)) VirtioScsiCmdResp {
    uint32_t sense_len;
    uint32_t resid;
    uint16_t status_qualifier;
    uint8_t status;
    uint8_t response;
};
static_assert(sizeof(VirtioScsiCmdResp) == 12);

struct __attribute__((packed)) VirtioScsiTmfReq {
    uint32_t type;
    uint32_t subtype;
    uint8_t lun[8];
    uint8_t tag[8];
};
static_assert(sizeof(VirtioScsiTmfReq) == 24);

struct __attribute__((packed)) VirtioScsiTmfResp {
    uint8_t response;
};

struct __attribute__((packed)) VirtioScsiAnReq {
    uint32_t type;
    uint8_t lun[8];
    uint32_t event_requested;
};
static_assert(sizeof(VirtioScsiAnReq) == 16);

struct __attribute__((packed)) VirtioScsiAnResp {
    uint32_t event_actual;
    uint8_t response;
};
static_assert(sizeof(VirtioScsiAnResp) == 5);

struct __attribute__((packed)) VirtioScsiEvent {
    uint32_t event;
    uint8_t lun[8];
    uint32_t reason;
};
static_assert(sizeof(VirtioScsiEvent) == VIRTIO_SCSI_EVENT_SIZE);

struct VirtioScsiConf {
    uint32_t num_queues;
    uint32_t virtqueue_size;
    uint32_t max_sectors;
    uint32_t cmd_per_lun;
    Object *iothread;
};

struct VirtioScsiCommon {
    VirtioDevice parent_obj;
    VirtioScsiConf conf;
    // Written by configuration writes on a vCPU, read by the queue work,
    // which may run in an I/O thread; a request takes both once, at pop.
    std::atomic<uint32_t> sense_size;
    std::atomic<uint32_t> cdb_size;
    VirtQueue *ctrl_vq;
    VirtQueue *event_vq;
    VirtQueue **cmd_vqs;
};

struct VirtioScsi {
    VirtioScsiCommon parent_obj;
    SCSIBus bus;
    int resetting;
    bool events_dropped;
    AioContext *ctx;
    bool dataplane_started;
    bool dataplane_starting;
    bool dataplane_stopping;
    bool dataplane_fenced;
    uint32_t host_features;
};

enum VirtioScsiMode : int {
    VIRTIO_SCSI_MODE_NONE = 0,
    VIRTIO_SCSI_MODE_FROM_DEV = 1,
    VIRTIO_SCSI_MODE_TO_DEV = 2,
};

struct VirtioScsiReq {
    VirtQueueElement elem;
    VirtioScsi *dev;
    VirtQueue *vq;
    DmaSgList qsg;
    IOVector resp_iov;
    // Zeroed from here to the end of the record, CDB area included.
    union {
        VirtioScsiReq *next;
        int remaining;
    };
    SCSIRequest *sreq;
    size_t resp_size;
    VirtioScsiMode mode;
    // Taken at pop (or load) and used for the record, the mapping and the
    // response, whatever the guest writes meanwhile.
    uint32_t cdb_size;
    uint32_t sense_size;
    union {
        VirtioScsiCmdResp cmd;
        VirtioScsiTmfResp tmf;
        VirtioScsiAnResp an;
        VirtioScsiEvent event;
    } resp;
    // Last: a command's CDB runs on into the bytes behind the record.
    union {
        VirtioScsiCmdReq cmd;
        VirtioScsiTmfReq tmf;
        VirtioScsiAnReq an;
    } req;
};

// The record size for a CDB of cdb_size bytes: room for at least the 16
// bytes the SCSI layer reads.
size_t virtio_scsi_req_size(uint32_t cdb_size);

void virtio_scsi_common_realize(Device *dev, VirtIOHandleOutput *ctrl, VirtIOHandleOutput *evt,
                                VirtIOHandleOutput *cmd, Error **errp);
void virtio_scsi_common_unrealize(Device *dev, Error **errp);

// Queue drains shared with the data plane; whether they found work.
bool virtio_scsi_drain_ctrl_queue(VirtioScsi *s, VirtQueue *vq);
bool virtio_scsi_drain_cmd_queue(VirtioScsi *s, VirtQueue *vq);
bool virtio_scsi_flush_missed_event(VirtioScsi *s);

void virtio_scsi_push_event(VirtioScsi *s, SCSIDevice *dev, uint32_t event, uint32_t reason);
uint32_t virtio_scsi_decode_lun(const uint8_t *lun);

int virtio_scsi_bus_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, void *hba_private);

// Data plane.
void virtio_scsi_dataplane_setup(VirtioScsi *s, Error **errp);
int virtio_scsi_dataplane_start(VirtioDevice *vdev);
void virtio_scsi_dataplane_stop(VirtioDevice *vdev);

// Test fixtures set this to act between a command's pop and its mapping.
extern void (*virtio_scsi_popped_hook)(VirtioScsi *s);
