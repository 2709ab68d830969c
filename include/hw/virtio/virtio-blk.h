// The virtio block device: requests parsed from its queues, batched and
// merged reads and writes to a block backend, error policies, flush and
// serial-number requests, and capacity, geometry and topology in its
// configuration space.
#pragma once

#include "block/accounting.h"
#include "hw/block/block.h"
#include "hw/virtio/virtio.h"
#include "util/iov.h"

#define TYPE_VIRTIO_BLK "virtio-blk-device"
#define VIRTIO_BLK(obj) OBJECT_CHECK(VirtioBlock, (obj), TYPE_VIRTIO_BLK)

// Request types, statuses and feature bits.
constexpr uint32_t VIRTIO_BLK_T_IN = 0;
constexpr uint32_t VIRTIO_BLK_T_OUT = 1;
constexpr uint32_t VIRTIO_BLK_T_SCSI_CMD = 2;
constexpr uint32_t VIRTIO_BLK_T_FLUSH = 4;
constexpr uint32_t VIRTIO_BLK_T_GET_ID = 8;
constexpr uint32_t VIRTIO_BLK_T_BARRIER = 0x80000000u;
constexpr uint8_t VIRTIO_BLK_S_OK = 0;
constexpr uint8_t VIRTIO_BLK_S_IOERR = 1;
constexpr uint8_t VIRTIO_BLK_S_UNSUPP = 2;
constexpr unsigned VIRTIO_BLK_F_SIZE_MAX = 1;
constexpr unsigned VIRTIO_BLK_F_SEG_MAX = 2;
constexpr unsigned VIRTIO_BLK_F_GEOMETRY = 4;
constexpr unsigned VIRTIO_BLK_F_RO = 5;
constexpr unsigned VIRTIO_BLK_F_BLK_SIZE = 6;
constexpr unsigned VIRTIO_BLK_F_SCSI = 7;
constexpr unsigned VIRTIO_BLK_F_FLUSH = 9;
constexpr unsigned VIRTIO_BLK_F_TOPOLOGY = 10;
constexpr unsigned VIRTIO_BLK_F_CONFIG_WCE = 11;
constexpr unsigned VIRTIO_BLK_F_MQ = 12;
constexpr unsigned VIRTIO_BLK_ID_BYTES = 20;
constexpr unsigned VIRTIO_BLK_MAX_MERGE_REQS = 32;
constexpr size_t VIRTIO_BLK_CONFIG_SIZE = 36;
constexpr uint32_t VIRTIO_BLK_SEG_MAX = 126;

struct VirtioBlkConf {
    BlockConf conf;
    Object *iothread;
    char *serial;
    uint32_t scsi;
    uint32_t config_wce;
    uint32_t request_merging;
    uint16_t num_queues;
    uint16_t queue_size;
};

struct VirtioBlockReq;
struct BottomHalf;

struct VirtioBlock {
    VirtioDevice parent_obj;
    BlockBackend *blk;
    VirtioBlockReq *rq;
    BottomHalf *bh;
    VirtioBlkConf conf;
    uint16_t sector_mask;
    bool wce_at_realize;
    VMChangeStateEntry *change;
    bool dataplane_disabled;
    bool dataplane_started;
    // A VirtioBlkDataPlane, or null when the transport has no notifiers.
    void *dataplane;
};

struct VirtioBlkOutHdr {
    uint32_t type;
    uint32_t ioprio;
    uint64_t sector;
};
static_assert(sizeof(VirtioBlkOutHdr) == 16);

// An entry of the element's own I/O vector shortened while the header and
// the status byte are cut off the request's data; it is put back before the
// element is unmapped, saved or parsed again, which need it as mapped.
struct VirtioBlkIovCut {
    struct iovec *entry;
    struct iovec saved;
};

struct VirtioBlockReq {
    VirtQueueElement elem;
    VirtioBlock *dev;
    VirtQueue *vq;
    uint8_t *in;
    VirtioBlkOutHdr out;
    size_t in_len;
    int64_t sector_num;
    VirtioBlockReq *next;
    VirtioBlockReq *mr_next;
    IOVector qiov;
    BlockAcctCookie acct;
    VirtioBlkIovCut out_cut;
    VirtioBlkIovCut in_cut;
};

struct MultiReqBuffer {
    VirtioBlockReq *reqs[VIRTIO_BLK_MAX_MERGE_REQS];
    unsigned num_reqs;
    bool is_write;
};

// Takes every request of the queue; whether any was taken.
bool virtio_blk_handle_vq(VirtioBlock *s, VirtQueue *vq);
