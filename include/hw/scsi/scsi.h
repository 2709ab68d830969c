// The SCSI layer between a host adapter and its devices: the "SCSI" bus,
// the abstract "scsi-device" with its channel/id/LUN address, and the
// request that carries one command from its CDB through parsing, queueing,
// data transfer and completion, cancellation, restart after the machine
// resumes and the saved state of queued requests.  The target-level
// commands (REPORT LUNS, INQUIRY and REQUEST SENSE of absent LUNs) and the
// device's unit attention live here too.
//
// Everything runs under the big lock; block completions take the backend's
// context lock (the device models do).
#pragma once

#include "util/osdep.h"

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/dma-helpers.h"
#include "hw/block/block.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "scsi/utils.h"
#include "util/intrusive-list.h"
#include "util/notify.h"

struct BottomHalf;
struct SCSIBus;
struct SCSIDevice;
struct SCSIRequest;
struct VMChangeStateEntry;
struct ZYVAFile;

#define TYPE_SCSI_BUS "SCSI"
#define TYPE_SCSI_DEVICE "scsi-device"
#define SCSI_BUS(obj) OBJECT_CHECK(SCSIBus, (obj), TYPE_SCSI_BUS)
#define SCSI_DEVICE(obj) OBJECT_CHECK(SCSIDevice, (obj), TYPE_SCSI_DEVICE)
#define SCSI_DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(SCSIDeviceClass, (klass), TYPE_SCSI_DEVICE)
#define SCSI_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(SCSIDeviceClass, (obj), TYPE_SCSI_DEVICE)

enum SCSIXferMode : int {
    SCSI_XFER_NONE = 0,
    SCSI_XFER_FROM_DEV = 1,
    SCSI_XFER_TO_DEV = 2,
};

struct SCSICommand {
    uint8_t buf[16];
    int len;
    size_t xfer;
    uint64_t lba;
    SCSIXferMode mode;
};

// A request kind; the kind's record begins with SCSIRequest.
struct SCSIReqOps {
    size_t size;
    void (*free_req)(SCSIRequest *req);
    // > 0: bytes for the host; < 0: bytes wanted from it; 0: no data.
    int32_t (*send_command)(SCSIRequest *req, uint8_t *buf);
    void (*read_data)(SCSIRequest *req);
    void (*write_data)(SCSIRequest *req);
    uint8_t *(*get_buf)(SCSIRequest *req);
    void (*save_request)(ZYVAFile *f, SCSIRequest *req);
    // 0, or a negative errno that refuses the load.
    int (*load_request)(ZYVAFile *f, SCSIRequest *req);
};

struct SCSIRequest {
    SCSIBus *bus;
    SCSIDevice *dev;
    const SCSIReqOps *ops;
    int32_t refcount;
    uint32_t tag;
    uint32_t lun;
    int32_t status;
    void *hba_private;
    size_t resid;
    SCSICommand cmd;
    NotifierList cancel_notifiers;
    uint8_t sense[SCSI_SENSE_BUF_SIZE];
    // Everything from here on is zeroed at allocation.
    int32_t sense_len;
    bool enqueued;
    bool io_canceled;
    bool retry;
    bool dma_started;
    BlockAcb *aiocb;
    DmaSgList *sg;
    IListLink<SCSIRequest> next;
};

// What the host adapter gives its bus; every callback but complete may be
// null.
struct SCSIBusInfo {
    bool tcq;
    int max_channel, max_target, max_lun;
    int (*parse_cdb)(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, void *hba_private);
    void (*transfer_data)(SCSIRequest *req, uint32_t arg);
    void (*complete)(SCSIRequest *req, uint32_t arg, size_t resid);
    void (*cancel)(SCSIRequest *req);
    void (*change)(SCSIBus *bus, SCSIDevice *dev, SCSISense sense);
    DmaSgList *(*get_sg_list)(SCSIRequest *req);
    void (*save_request)(ZYVAFile *f, SCSIRequest *req);
    void *(*load_request)(ZYVAFile *f, SCSIRequest *req);
    void (*free_request)(SCSIBus *bus, void *priv);
};

struct SCSIBus {
    Bus parent_obj;
    int busnr;
    const SCSIBusInfo *info;
};

struct SCSIDevice {
    Device parent_obj;
    VMChangeStateEntry *vmsentry;
    BottomHalf *bh;
    uint32_t id;
    BlockConf conf;
    SCSISense unit_attention;
    bool sense_is_ua;
    uint8_t sense[SCSI_SENSE_BUF_SIZE];
    uint32_t sense_len;
    IListHead<SCSIRequest> requests;
    uint32_t channel;
    uint32_t lun;
    int blocksize;
    int type;
    uint64_t max_lba;
    uint64_t wwn;
    uint64_t port_wwn;
    int scsi_version;
    int default_scsi_version;
};

struct SCSIDeviceClass {
    DeviceClass parent_class;
    void (*realize)(SCSIDevice *dev, Error **errp);
    int (*parse_cdb)(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, void *hba_private);
    SCSIRequest *(*alloc_req)(SCSIDevice *s, uint32_t tag, uint32_t lun, uint8_t *buf,
                              void *hba_private);
    void (*unit_attention_reported)(SCSIDevice *s);
};

extern const VMStateDescription vmstate_scsi_device;
#define VMSTATE_SCSI_DEVICE(field_, state_)                                                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, SCSIDevice),               \
        .size = sizeof(SCSIDevice), .flags = VMS_STRUCT, .vmsd = &vmstate_scsi_device,             \
    }

// ---- Bus and devices ----

void scsi_bus_new(SCSIBus *bus, size_t bus_size, Device *host, const SCSIBusInfo *info,
                  const char *bus_name);
SCSIDevice *scsi_device_find(SCSIBus *bus, int channel, int target, int lun);
void scsi_device_realize(SCSIDevice *dev, Error **errp);
SCSIRequest *scsi_device_alloc_req(SCSIDevice *s, uint32_t tag, uint32_t lun, uint8_t *buf,
                                   void *hba_private);
void scsi_device_unit_attention_reported(SCSIDevice *dev);
void scsi_device_set_ua(SCSIDevice *sdev, SCSISense sense);
void scsi_device_report_change(SCSIDevice *dev, SCSISense sense);
void scsi_device_purge_requests(SCSIDevice *sdev, SCSISense sense);
int scsi_device_get_sense(SCSIDevice *dev, uint8_t *buf, int len, bool fixed);
SCSIDevice *scsi_bus_legacy_add_drive(SCSIBus *bus, BlockBackend *blk, int unit, bool removable,
                                      int bootindex, bool share_rw, const char *serial,
                                      Error **errp);
void scsi_bus_legacy_handle_cmdline(SCSIBus *bus);
int scsi_bus_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf, void *hba_private);
char *scsibus_get_dev_path(Device *dev);
char *scsibus_get_fw_dev_path(Device *dev);

// ---- Command parsing ----

// The generic parse of a CDB for a device of this type and block size; 0
// or -1.  scsi_req_parse_cdb applies it with the device's values.
int scsi_cdb_parse(int type, int blocksize, SCSICommand *cmd, const uint8_t *buf);
int scsi_req_parse_cdb(SCSIDevice *dev, SCSICommand *cmd, uint8_t *buf);
uint64_t scsi_cmd_lba(const SCSICommand *cmd);

// ---- Requests ----

SCSIRequest *scsi_req_alloc(const SCSIReqOps *reqops, SCSIDevice *d, uint32_t tag, uint32_t lun,
                            void *hba_private);
SCSIRequest *scsi_req_new(SCSIDevice *d, uint32_t tag, uint32_t lun, uint8_t *buf,
                          void *hba_private);
int32_t scsi_req_enqueue(SCSIRequest *req);
SCSIRequest *scsi_req_ref(SCSIRequest *req);
void scsi_req_unref(SCSIRequest *req);
void scsi_req_build_sense(SCSIRequest *req, SCSISense sense);
void scsi_req_print(SCSIRequest *req);
void scsi_req_continue(SCSIRequest *req);
void scsi_req_data(SCSIRequest *req, int len);
void scsi_req_complete(SCSIRequest *req, int status);
uint8_t *scsi_req_get_buf(SCSIRequest *req);
int scsi_req_get_sense(SCSIRequest *req, uint8_t *buf, int len);
void scsi_req_cancel_complete(SCSIRequest *req);
void scsi_req_cancel(SCSIRequest *req);
void scsi_req_cancel_async(SCSIRequest *req, Notifier *notifier);
void scsi_req_retry(SCSIRequest *req);
void scsi_req_dequeue(SCSIRequest *req);

extern const SCSIReqOps reqops_invalid_field;
extern const SCSIReqOps reqops_invalid_opcode;
extern const SCSIReqOps reqops_unit_attention;
extern const SCSIReqOps reqops_target_command;
