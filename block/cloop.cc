// The "cloop" format (read-only): a shell preamble, the block size and
// count, a table of file offsets and zlib-compressed blocks.  One inflated
// block is cached.
#include "util/osdep.h"

#include <zlib.h>

#include <algorithm>

#include "block/block-int.h"
#include "block/image-format.h"
#include "util/coroutine-lock.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

namespace {

// Serves reads by inflating whole blocks and copying out the sectors asked for. Open checks the
// header and the offsets table before anything relies on them, then sizes the buffers from them,
// so the read path can index and cast without checks of its own. A read turns each sector number
// into a block and a position inside it, has that block inflated unless it is the one already
// held, and copies from the shared buffer. Since the requests of a node share that buffer, the
// compressed one and the zlib stream, the read path runs under the state's lock.
constexpr char CLOOP_PREAMBLE[] =
    "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
constexpr uint32_t CLOOP_MAX_BLOCK_SIZE = 64 * 1024 * 1024;
constexpr uint32_t CLOOP_MAX_BLOCKS = 0x1FFFFFFF;
constexpr uint64_t CLOOP_MAX_OFFSETS_BYTES = 512ULL * 1024 * 1024;
// Twice the largest block size. It also keeps a compressed length within int, which the casts in
// cloop_read_block need.
constexpr uint64_t CLOOP_MAX_COMPRESSED = 0x8000000;

struct CloopState {
    CoMutex lock;
    uint32_t block_size;
    uint32_t n_blocks;
    uint32_t sectors_per_block;
    // Index of the block held in uncompressed_block; n_blocks, which is no valid index, stands for
    // none.
    uint32_t current_block;
    // Holds n_blocks + 1 entries in host byte order: block i occupies the file from offsets[i] up
    // to offsets[i + 1], so the extra entry ends the last block.
    uint64_t *offsets;
    uint8_t *compressed_block;
    uint8_t *uncompressed_block;
    z_stream zstream;
    bool zstream_ready;
};

CloopState *state_of(BlockNode *bs)
{
    return static_cast<CloopState *>(bs->opaque);
}

int cloop_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    (void)filename;
    // The terminating NUL is not part of the match. A buffer shorter than the preamble is compared
    // only as far as it goes, and an empty one scores 0.
    size_t n = std::min(size_t(buf_size), sizeof(CLOOP_PREAMBLE) - 1);
    return n && !memcmp(buf, CLOOP_PREAMBLE, n) ? 2 : 0;
}

// Serves both close and a failed open, so it must cope with a half-built state: members not yet
// set have to be null or false on entry. Clearing them again makes a second call harmless.
void cloop_free(CloopState *s)
{
    g_free(s->offsets);
    g_free(s->compressed_block);
    g_free(s->uncompressed_block);
    s->offsets = nullptr;
    s->compressed_block = nullptr;
    s->uncompressed_block = nullptr;
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
        s->zstream_ready = false;
    }
}

int cloop_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    (void)flags;
    CloopState *s = state_of(bs);
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    if (!bdrv_is_read_only(bs)) {
        error_report("Opening cloop images without an explicit read-only=on option is "
                     "deprecated. Future versions will refuse to open the image instead of "
                     "automatically marking the image read-only.");
        int ret = bdrv_set_read_only(bs, true, errp);
        if (ret < 0) {
            return ret;
        }
    }
    uint8_t b4[4];
    int ret = bdrv_pread(bs->file, 128, b4, 4);
    if (ret < 0) {
        return ret;
    }
    s->block_size = img_be32(b4);
    if (s->block_size % 512) {
        error_set_generic(errp, "block_size %u must be a multiple of 512", s->block_size);
        return -EINVAL;
    }
    // Zero passes the multiple-of-512 test, as 0 % 512 is 0, and would later make
    // sectors_per_block a zero divisor.
    if (s->block_size == 0) {
        error_set_generic(errp, "block_size cannot be zero");
        return -EINVAL;
    }
    if (s->block_size > CLOOP_MAX_BLOCK_SIZE) {
        error_set_generic(errp, "block_size %u must be %u MB or less", s->block_size,
                          CLOOP_MAX_BLOCK_SIZE / (1024 * 1024));
        return -EINVAL;
    }
    ret = bdrv_pread(bs->file, 132, b4, 4);
    if (ret < 0) {
        return ret;
    }
    s->n_blocks = img_be32(b4);
    if (s->n_blocks > CLOOP_MAX_BLOCKS) {
        error_set_generic(errp, "n_blocks %u must be %zu or less", s->n_blocks,
                          size_t(CLOOP_MAX_BLOCKS));
        return -EINVAL;
    }
    // Widened before the arithmetic: the largest accepted count gives 0x20000000 * 8 = 4 GiB,
    // which would wrap to 0 in 32 bits. The limit below is the tighter one, and keeps the size
    // within int for the read of the table.
    uint64_t offsets_size = (uint64_t(s->n_blocks) + 1) * 8;
    if (offsets_size > CLOOP_MAX_OFFSETS_BYTES) {
        error_set_generic(errp, "image requires too many offsets, try increasing block size");
        return -EINVAL;
    }
    // The table is sized from the header: it must be in the file first.
    if (!img_range_in_file(bs->file, 136, uint64_t(s->n_blocks) + 1, 8, &ret)) {
        // Zero here means the table does not fit in the file; another value is an error to pass on
        // as it is.
        if (ret == 0) {
            error_set_generic(errp, "offsets table (%u entries) lies past the file end",
                              s->n_blocks + 1);
            ret = -EINVAL;
        }
        return ret;
    }
    // Starts at 1 so that the buffer has a size even for an image with no blocks.
    uint64_t max_compressed = 1;
    s->offsets = static_cast<uint64_t *>(g_try_malloc(offsets_size));
    if (!s->offsets) {
        error_set_generic(errp, "Could not allocate offsets table");
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, 136, s->offsets, int(offsets_size));
    if (ret < 0) {
        goto fail;
    }
    for (uint32_t i = 0; i <= s->n_blocks; i++) {
        // Converted in place and in ascending order, so entry i - 1 is already in host order when
        // it is compared below.
        s->offsets[i] = img_be64(reinterpret_cast<uint8_t *>(&s->offsets[i]));
        if (i == 0) {
            continue;
        }
        // Must come before the subtraction, which is unsigned and would wrap to a huge size. Equal
        // offsets pass, as a block of zero compressed bytes.
        if (s->offsets[i] < s->offsets[i - 1]) {
            error_set_generic(errp,
                              "offsets not monotonically increasing at index %u, image file is "
                              "corrupt",
                              i);
            ret = -EINVAL;
            goto fail;
        }
        uint64_t size = s->offsets[i] - s->offsets[i - 1];
        if (size > CLOOP_MAX_COMPRESSED) {
            error_set_generic(
                errp, "invalid compressed block size at index %u, image file is corrupt", i);
            ret = -EINVAL;
            goto fail;
        }
        max_compressed = std::max(max_compressed, size);
    }
    s->compressed_block = static_cast<uint8_t *>(g_try_malloc(max_compressed + 1));
    if (!s->compressed_block) {
        error_set_generic(errp, "Could not allocate compressed_block");
        ret = -ENOMEM;
        goto fail;
    }
    s->uncompressed_block = static_cast<uint8_t *>(g_try_malloc(s->block_size));
    if (!s->uncompressed_block) {
        error_set_generic(errp, "Could not allocate uncompressed_block");
        ret = -ENOMEM;
        goto fail;
    }
    // Null allocator members make zlib use its own default allocation functions.
    memset(&s->zstream, 0, sizeof(s->zstream));
    if (inflateInit(&s->zstream) != Z_OK) {
        ret = -EINVAL;
        goto fail;
    }
    s->zstream_ready = true;
    // No request within the image maps to this index, so the first read has to inflate its block.
    s->current_block = s->n_blocks;
    s->sectors_per_block = s->block_size / 512;
    // Widened first, as the product can exceed 32 bits. Ten blocks of 65536 bytes give 10 * 128 =
    // 1280 sectors.
    bs->total_sectors = int64_t(s->n_blocks) * s->sectors_per_block;
    zyva_co_mutex_init(&s->lock);
    return 0;

fail:
    cloop_free(s);
    return ret;
}

// Makes uncompressed_block hold the given block, returning 0 or -1. The caller must hold the lock
// and pass a block below n_blocks, because offsets[block + 1] is read.
int cloop_read_block(BlockNode *bs, uint32_t block)
{
    CloopState *s = state_of(bs);
    if (s->current_block == block) {
        return 0;
    }
    uint64_t bytes = s->offsets[block + 1] - s->offsets[block];
    int ret = bdrv_pread(bs->file, int64_t(s->offsets[block]), s->compressed_block, int(bytes));
    if (ret != int(bytes)) {
        return -1;
    }
    s->zstream.next_in = s->compressed_block;
    s->zstream.avail_in = uInt(bytes);
    s->zstream.next_out = s->uncompressed_block;
    s->zstream.avail_out = s->block_size;
    // Reuses the stream set up at open instead of allocating a new one per block. It also zeroes
    // total_out, so the check below counts this block alone.
    if (inflateReset(&s->zstream) != Z_OK) {
        return -1;
    }
    ret = inflate(&s->zstream, Z_FINISH);
    // The stream must end and yield exactly one full block; a shorter result counts as damage, for
    // the last block too.
    if (ret != Z_STREAM_END || s->zstream.total_out != s->block_size) {
        return -1;
    }
    s->current_block = block;
    return 0;
}

int cloop_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    CloopState *s = state_of(bs);
    uint64_t sector_num = offset >> BDRV_SECTOR_BITS;
    uint64_t nb = bytes >> BDRV_SECTOR_BITS;
    int ret = 0;
    // Held until the copying is done: another request could otherwise replace the inflated block
    // while this one waits for the file or copies.
    zyva_co_mutex_lock(&s->lock);
    // Sector by sector, the sectors of one block copied at once.
    for (uint64_t i = 0; i < nb;) {
        uint64_t sector = sector_num + i;
        uint32_t block = uint32_t(sector / s->sectors_per_block);
        uint32_t in_block = uint32_t(sector % s->sectors_per_block);
        if (cloop_read_block(bs, block) != 0) {
            ret = -EIO;
            break;
        }
        // Stops at the end of the request or of the block, whichever comes first. With 128 sectors
        // per block, 4 sectors from sector 126 take 2 from block 0 at position 126, then 2 from
        // block 1 at position 0.
        uint64_t n = std::min<uint64_t>(nb - i, s->sectors_per_block - in_block);
        zyva_iovec_from_buf(qiov, i * 512, s->uncompressed_block + uint64_t(in_block) * 512,
                            n * 512);
        i += n;
    }
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

void cloop_refresh_limits(BlockNode *bs, Error **errp)
{
    (void)errp;
    // Whole-sector requests are what let cloop_co_preadv shift offset and length down to sectors
    // without losing a remainder.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

void cloop_close(BlockNode *bs)
{
    cloop_free(state_of(bs));
}

BlockDriver bdrv_cloop = {
    .format_name = "cloop",
    .instance_size = sizeof(CloopState),
    .probe = cloop_probe,
    .open = cloop_open,
    .close = cloop_close,
    .co_preadv = cloop_co_preadv,
    .refresh_limits = cloop_refresh_limits,
    .child_perm = bdrv_format_default_perms,
};

void bdrv_cloop_init()
{
    bdrv_register(&bdrv_cloop);
}

} // namespace

block_init(bdrv_cloop_init);
