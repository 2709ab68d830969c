// The SCSI disk and CD models "scsi-hd", "scsi-cd" and "scsi-disk": the
// device record, the request record, and what the data path
// (hw/scsi/scsi-disk.cc) and the emulated commands
// (hw/scsi/scsi-disk-emulate.cc) share.
#pragma once

#include "util/osdep.h"

#include "hw/scsi/scsi.h"
#include "util/iov.h"

#define TYPE_SCSI_DISK_BASE "scsi-disk-base"
#define TYPE_SCSI_HD "scsi-hd"
#define TYPE_SCSI_CD "scsi-cd"
#define TYPE_SCSI_DISK "scsi-disk"

struct SCSIDiskState;

#define SCSI_DISK_BASE(obj) OBJECT_CHECK(SCSIDiskState, (obj), TYPE_SCSI_DISK_BASE)
#define SCSI_DISK_BASE_CLASS(klass) OBJECT_CLASS_CHECK(SCSIDiskClass, (klass), TYPE_SCSI_DISK_BASE)
#define SCSI_DISK_BASE_GET_CLASS(obj) OBJECT_GET_CLASS(SCSIDiskClass, (obj), TYPE_SCSI_DISK_BASE)

// Data moves through one buffer of this size when the adapter gives no
// scatter-gather list.
inline constexpr uint32_t SCSI_DMA_BUF_SIZE = 131072;
inline constexpr uint32_t SCSI_MAX_INQUIRY_LEN = 256;
inline constexpr uint32_t SCSI_MAX_MODE_LEN = 256;
inline constexpr uint64_t DEFAULT_MAX_UNMAP_SIZE = 1u << 30;
inline constexpr uint64_t DEFAULT_MAX_IO_SIZE = INT32_MAX;
inline constexpr uint32_t SCSI_WRITE_SAME_MAX = 524288;
// Media of more sectors are DVDs.
inline constexpr uint64_t CD_MAX_SECTORS = 1440000;

inline constexpr uint32_t SCSI_DISK_F_REMOVABLE = 0;
inline constexpr uint32_t SCSI_DISK_F_DPOFUA = 1;

struct SCSIDiskClass {
    SCSIDeviceClass parent_class;
    DmaIoFunc *dma_readv;
    DmaIoFunc *dma_writev;
    bool (*need_fua_emulation)(SCSICommand *cmd);
};

struct SCSIDiskReq {
    SCSIRequest req;
    // Both in 512-byte sectors.
    uint64_t sector;
    uint32_t sector_count;
    uint32_t buflen;
    bool started;
    bool need_fua_emulation;
    struct iovec iov;
    IOVector qiov;
    BlockAcctCookie acct;
};

struct SCSIDiskState {
    SCSIDevice dev;
    uint32_t features;
    bool media_changed;
    bool media_event;
    bool eject_request;
    uint16_t port_index;
    uint64_t max_unmap_size;
    uint64_t max_io_size;
    char *version;
    char *serial;
    char *vendor;
    char *product;
    bool tray_open;
    bool tray_locked;
    uint16_t rotation_rate;
};

inline bool scsi_disk_removable(const SCSIDiskState *s)
{
    return s->features & (1u << SCSI_DISK_F_REMOVABLE);
}

// The request kind of the emulated commands (scsi-disk-emulate.cc).
extern const SCSIReqOps scsi_disk_emulate_reqops;

// Shared with the emulated commands: CHECK CONDITION with the sense.
void scsi_check_condition(SCSIDiskReq *r, SCSISense sense);
// A finished block request of r: true when the request's path ends here
// (cancelled, or an error the policy handled); acct_failed closes the
// accounting as failed when the error is reported.
bool scsi_disk_req_check_error(SCSIDiskReq *r, int ret, bool acct_failed);
// The completion of a flush, discard or zero write that ends the command:
// GOOD unless the error policy took it; drops one request reference.
void scsi_aio_complete(void *opaque, int ret);
void scsi_disk_free_request(SCSIRequest *req);
uint8_t *scsi_disk_get_buf(SCSIRequest *req);
