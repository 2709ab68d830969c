// Block status: what reading a range of a node returns and where its data
// lives, for one layer or down a backing chain, and the allocation
// questions built on it.
//
// A driver answers for its own layer on an aligned range; this file widens
// the question to the node's alignment, follows pass-through answers into
// the file node, refines data answers with the file node's zero status and
// walks the backing chain.
#include "util/osdep.h"

#include <algorithm>

#include "block/block-int.h"

// Returns flags, or a negative error, for the run that starts at offset in this node alone. *pnum
// gets the length of that run, and it is 0 on error, at or past the end, and for an empty request.
// pnum is required, while map and file may be null. The request is cut to the node's size, the
// driver's aligned answer is trimmed back to it, and only then are the allocation, zero and end
// flags worked out.
int bdrv_co_node_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                              int64_t *pnum, int64_t *map, BlockNode **file)
{
    g_assert(pnum);
    *pnum = 0;
    int64_t local_map = 0;
    BlockNode *local_file = nullptr;
    int ret;

    int64_t total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        ret = int(total_size);
        goto early_out;
    }
    if (offset >= total_size) {
        ret = BDRV_BLOCK_AT_EOF;
        goto early_out;
    }
    if (!bytes) {
        ret = 0;
        goto early_out;
    }
    bytes = std::min(bytes, total_size - offset);

    g_assert(bs->drv);
    // A driver without the callback is taken to hold data everywhere. Only one with a protocol
    // name can also give a location, which is the same offset in the node itself.
    if (!bs->drv->co_block_status) {
        *pnum = bytes;
        ret = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_ALLOCATED_HERE;
        if (offset + bytes == total_size) {
            ret |= BDRV_BLOCK_AT_EOF;
        }
        if (bs->drv->protocol_name) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            local_map = offset;
            local_file = bs;
        }
        goto early_out;
    }

    // Raised only from here on, so the exits above jump to early_out and skip the matching
    // decrement.
    bdrv_in_flight_inc(bs);
    {
        // With offset 1000, bytes 100 and alignment 512, the driver is asked for 1024 bytes at
        // 512. If it answers 1024, the 488 bytes before the offset come off and leave 536, which
        // is capped to 100, and the map moves up by 488.
        int64_t align = bs->bl.request_alignment;
        int64_t aligned_offset = ZYVA_ALIGN_DOWN(offset, align);
        int64_t aligned_bytes = ZYVA_ALIGN_UP(offset + bytes, align) - aligned_offset;

        ret = bs->drv->co_block_status(bs, want_zero, aligned_offset, aligned_bytes, pnum,
                                       &local_map, &local_file);
        if (ret < 0) {
            *pnum = 0;
            goto out;
        }
        // A non-zero multiple of the alignment is larger than the part cut off in front, so the
        // subtraction below cannot bring *pnum to zero.
        g_assert(*pnum && ZYVA_IS_ALIGNED(*pnum, align) && align > offset - aligned_offset);
        *pnum -= offset - aligned_offset;
        if (*pnum > bytes) {
            *pnum = bytes;
        }
        if (ret & BDRV_BLOCK_OFFSET_VALID) {
            local_map += offset - aligned_offset;
        }
    }

    // The node named by the driver answers instead, for the mapped offset. *pnum and local_file
    // are passed by value as well as by address, so the inner call reads the old values before it
    // overwrites them. The allocation and zero steps below are skipped, as the inner call has done
    // them.
    if (ret & BDRV_BLOCK_PASSTHROUGH) {
        g_assert((ret & BDRV_BLOCK_OFFSET_VALID) && local_file);
        ret = bdrv_co_node_block_status(local_file, want_zero, local_map, *pnum, pnum, &local_map,
                                        &local_file);
        goto out;
    }

    if (ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_READS_ZERO)) {
        ret |= BDRV_BLOCK_ALLOCATED_HERE;
    } else if (want_zero) {
        // The layer has neither data nor zeroes of its own here. It still reads as zeroes if the
        // node promises so, or if the offset lies at or past the backing node's end. A failed
        // length query just leaves the flag off.
        if (bdrv_unallocated_blocks_are_zero(bs)) {
            ret |= BDRV_BLOCK_READS_ZERO;
        } else if (bs->backing) {
            int64_t size2 = bdrv_getlength(bs->backing->bs);
            if (size2 >= 0 && offset >= size2) {
                ret |= BDRV_BLOCK_READS_ZERO;
            }
        }
    }

    // The format layer says data, but the file below may have a hole there. If the file reports
    // zeroes for 4096 of 65536 bytes, *pnum drops to 4096 and the zero flag is added. An error
    // from the file is ignored, since the first answer still holds.
    if (want_zero && local_file && local_file != bs && (ret & BDRV_BLOCK_HAS_DATA) &&
        (ret & BDRV_BLOCK_OFFSET_VALID) && !(ret & BDRV_BLOCK_READS_ZERO)) {
        int64_t file_pnum;
        int ret2 = bdrv_co_node_block_status(local_file, want_zero, local_map, *pnum, &file_pnum,
                                             nullptr, nullptr);
        if (ret2 >= 0) {
            // Past the end of the file node reads as zeroes.
            if ((ret2 & BDRV_BLOCK_AT_EOF) && (!file_pnum || (ret2 & BDRV_BLOCK_READS_ZERO))) {
                ret |= BDRV_BLOCK_READS_ZERO;
            } else {
                *pnum = file_pnum;
                ret |= ret2 & BDRV_BLOCK_READS_ZERO;
            }
        }
    }

out:
    bdrv_in_flight_dec(bs);
    // Tested last because *pnum may have been trimmed or replaced above.
    if (ret >= 0 && offset + *pnum == total_size) {
        ret |= BDRV_BLOCK_AT_EOF;
    }
early_out:
    if (file) {
        *file = local_file;
    }
    if (map) {
        *map = local_map;
    }
    return ret;
}

// Asks each layer from bs down to base, base excluded, and stops at the first that has data or
// zeroes or fails. A null base means the whole chain. The flags, map and file are those of the
// last layer asked. bs and base must differ, or no layer would be asked and *pnum would stay
// unset.
int bdrv_co_chain_block_status(BlockNode *bs, BlockNode *base, bool want_zero, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map, BlockNode **file)
{
    g_assert(bs != base);
    int ret = 0;
    bool first = true;
    for (BlockNode *p = bs; p != base; p = p->backing ? p->backing->bs : nullptr) {
        if (!p) {
            break;
        }
        ret = bdrv_co_node_block_status(p, want_zero, offset, bytes, pnum, map, file);
        if (ret < 0) {
            break;
        }
        // The end flag is needed too: a zero run that stops before the layer's end keeps its own
        // length.
        if ((ret & BDRV_BLOCK_READS_ZERO) && (ret & BDRV_BLOCK_AT_EOF) && !first) {
            // Reading past the end of a lower layer gives zeroes for the
            // whole range asked.
            *pnum = bytes;
        }
        if (ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_READS_ZERO)) {
            break;
        }
        // A lower layer counts only where the layers above have nothing. If the top is unallocated
        // for 4096 of 65536 bytes, the next one is asked about 4096 only.
        bytes = std::min(bytes, *pnum);
        first = false;
    }
    return ret;
}

namespace {

constexpr int NOT_DONE = 0x7fffffff;

// Arguments and result of one query, kept on the caller's stack. The caller must not return before
// done is set, as the coroutine writes through this struct.
struct BlockStatusCo {
    BlockNode *bs;
    BlockNode *base;
    bool want_zero;
    int64_t offset;
    int64_t bytes;
    int64_t *pnum;
    int64_t *map;
    BlockNode **file;
    int ret;
    bool done;
};

// ret is stored before done, and done before the kick, so that a woken waiter finds the condition
// true and the result ready.
void block_status_entry(void *opaque)
{
    auto *data = static_cast<BlockStatusCo *>(opaque);
    data->ret = bdrv_co_chain_block_status(data->bs, data->base, data->want_zero, data->offset,
                                           data->bytes, data->pnum, data->map, data->file);
    data->done = true;
    aio_wait_kick(&data->bs->aio_wait);
}

// Lets the coroutine query be called from any context. Inside a coroutine it runs directly;
// outside, a new coroutine is entered and the caller polls the node until done is set.
int common_block_status_above(BlockNode *bs, BlockNode *base, bool want_zero, int64_t offset,
                              int64_t bytes, int64_t *pnum, int64_t *map, BlockNode **file)
{
    BlockStatusCo data = {.bs = bs,
                          .base = base,
                          .want_zero = want_zero,
                          .offset = offset,
                          .bytes = bytes,
                          .pnum = pnum,
                          .map = map,
                          .file = file,
                          .ret = NOT_DONE,
                          .done = false};
    if (zyva_in_coroutine()) {
        block_status_entry(&data);
    } else {
        Coroutine *co = zyva_coroutine_create(block_status_entry, &data);
        bdrv_coroutine_enter(bs, co);
        bdrv_poll_while(bs, [&] { return !data.done; });
    }
    return data.ret;
}

} // namespace

int bdrv_block_status_above(BlockNode *bs, BlockNode *base, int64_t offset, int64_t bytes,
                            int64_t *pnum, int64_t *map, BlockNode **file)
{
    return common_block_status_above(bs, base, true, offset, bytes, pnum, map, file);
}

// Stops at the direct backing node, so only the layer bs itself is asked.
int bdrv_block_status(BlockNode *bs, int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map,
                      BlockNode **file)
{
    return bdrv_block_status_above(bs, bs->backing ? bs->backing->bs : nullptr, offset, bytes, pnum,
                                   map, file);
}

// Returns 1, 0 or a negative error for this layer alone. Zero status is not wanted, which skips
// the extra query to the file node. pnum may be null.
int bdrv_is_allocated(BlockNode *bs, int64_t offset, int64_t bytes, int64_t *pnum)
{
    int64_t dummy;
    int ret = common_block_status_above(bs, bs->backing ? bs->backing->bs : nullptr, false, offset,
                                        bytes, pnum ? pnum : &dummy, nullptr, nullptr);
    if (ret < 0) {
        return ret;
    }
    return !!(ret & BDRV_BLOCK_ALLOCATED_HERE);
}

// Returns 1 with the run of the first layer, top down to base exclusive, that has the offset
// allocated. If none has, it returns 0 and *pnum is the shortest unallocated run met.
int bdrv_is_allocated_above(BlockNode *top, BlockNode *base, int64_t offset, int64_t bytes,
                            int64_t *pnum)
{
    int64_t n = bytes;
    for (BlockNode *intermediate = top; intermediate && intermediate != base;
         intermediate = intermediate->backing ? intermediate->backing->bs : nullptr) {
        int64_t pnum_inter;
        int ret = bdrv_is_allocated(intermediate, offset, bytes, &pnum_inter);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            *pnum = pnum_inter;
            return 1;
        }
        // With offset 0 and n 65536, a lower layer of 1000 bytes answers 1000. That run ends at
        // its size, so n stays 65536. The same answer from the top layer would cut n to 1000.
        int64_t size_inter = bdrv_getlength(intermediate);
        if (size_inter < 0) {
            return int(size_inter);
        }
        // A lower layer that ends sooner does not shorten the answer.
        if (n > pnum_inter && (intermediate == top || offset + pnum_inter < size_inter)) {
            n = pnum_inter;
        }
    }
    *pnum = n;
    return 0;
}

// Ready-made driver answer for nodes that map one to one onto their file node. The pass-through
// flag makes bdrv_co_node_block_status repeat the question there, so the full length given here is
// no claim about data.
int bdrv_status_from_file(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                          int64_t *pnum, int64_t *map, BlockNode **file)
{
    g_assert(bs->file && bs->file->bs);
    *pnum = bytes;
    *map = offset;
    *file = bs->file->bs;
    return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
}

// The same one-to-one answer, for nodes whose data comes from the backing node.
int bdrv_status_from_backing(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                             int64_t *pnum, int64_t *map, BlockNode **file)
{
    g_assert(bs->backing && bs->backing->bs);
    *pnum = bytes;
    *map = offset;
    *file = bs->backing->bs;
    return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
}
