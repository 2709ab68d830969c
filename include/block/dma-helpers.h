// DMA scatter-gather helpers: a device's list of guest-physical pieces for
// one transfer, copies between a device buffer and guest memory along such
// a list, and whole block-backend reads and writes straight between the
// disk and guest memory.
//
// dma_blk_io maps the list piece by piece, issues one vectored backend
// request per round over what it mapped, and completes once through its
// control block (in the transfer's context, with 0 or the first error).
// A piece that reaches no memory (nothing is there, an IOMMU refused it,
// or its region is closed to DMA) ends the transfer with -EFAULT: a round
// that maps it is not issued, and a unit that moves through the
// transfer's own buffer fails when it is copied (for a disk read, after
// the disk has read it).
// Guest ranges that are not RAM go through the memory system's single
// bounce buffer; while that is busy the transfer waits as a map client.
// Every request covers a whole number of align bytes: a round is cut back
// to whole units, and a unit that does not map whole (small pieces in
// device memory) moves through the transfer's own buffer of align bytes.
//
// Device models call these with the big lock held.
#pragma once

#include "util/osdep.h"

#include "block/accounting.h"
#include "block/aio.h"
#include "exec/hwaddr.h"

struct AddressSpace;
struct BlockBackend;
struct Device;
struct IOVector;

enum DMADirection : int {
    // Guest memory is read: data goes to the device (a disk write).
    DMA_TO_DEVICE = 0,
    // Guest memory is written (a disk read).
    DMA_FROM_DEVICE = 1,
};

struct ScatterGatherEntry {
    uint64_t base;
    uint64_t len;
};

struct DmaSgList {
    ScatterGatherEntry *sg;
    int nsg;
    int nalloc;
    uint64_t size;
    // Holds a reference while the list lives.
    Device *dev;
    AddressSpace *as;
};

void dma_sglist_init(DmaSgList *qsg, Device *dev, int alloc_hint, AddressSpace *as);
void dma_sglist_add(DmaSgList *qsg, uint64_t base, uint64_t len);
void dma_sglist_destroy(DmaSgList *qsg);

// One guest-memory access after a full barrier; true when it failed.  A
// range that reaches no memory (include/exec/dma-map.h) is not accessed at
// all: the device reads zeros.
bool dma_memory_copy(AddressSpace *as, hwaddr addr, void *buf, int32_t len, DMADirection dir);
// Null when nothing can be mapped now, or when the range reaches no memory
// (address_space_map_dma); *len shrinks to what is contiguous.
void *dma_memory_map(AddressSpace *as, hwaddr addr, hwaddr *len, DMADirection dir);
void dma_memory_unmap(AddressSpace *as, void *buffer, hwaddr len, DMADirection dir,
                      hwaddr access_len);
// Fills len bytes with c; true when a write failed.
bool dma_memory_set(AddressSpace *as, hwaddr addr, uint8_t c, hwaddr len);

// Copies between the device buffer and guest memory along the list (at
// most its size); the list's bytes the buffer did not cover.  *fault (when
// given) tells whether a piece reached no memory.
uint64_t dma_buf_read(void *ptr, int32_t len, DmaSgList *sg, bool *fault = nullptr);
uint64_t dma_buf_write(void *ptr, int32_t len, DmaSgList *sg, bool *fault = nullptr);

void dma_acct_start(BlockBackend *blk, BlockAcctCookie *cookie, DmaSgList *sg, BlockAcctType type);

// Issues a request over a vector; completes through cb with 0 or -errno.
using DmaIoFunc = BlockAcb *(int64_t offset, IOVector *iov, BlockCompletionFunc *cb,
                             void *cb_opaque, void *opaque);

BlockAcb *dma_blk_io(AioContext *ctx, DmaSgList *sg, uint64_t offset, uint32_t align,
                     DmaIoFunc *io_func, void *io_func_opaque, BlockCompletionFunc *cb,
                     void *opaque, DMADirection dir);
BlockAcb *dma_blk_read(BlockBackend *blk, DmaSgList *sg, uint64_t offset, uint32_t align,
                       BlockCompletionFunc *cb, void *opaque);
BlockAcb *dma_blk_write(BlockBackend *blk, DmaSgList *sg, uint64_t offset, uint32_t align,
                        BlockCompletionFunc *cb, void *opaque);
