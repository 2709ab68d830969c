// The "luks" format: a LUKS version 1 volume on the file child, presented
// decrypted.  Guest offset o lies at payload offset + o in the file and is
// encrypted with the IV of guest sector o / 512.  Writes go through a bounce
// buffer of at most 1 MiB per request, so the caller's data is never
// encrypted in place; a read into one contiguous buffer is decrypted where
// it lands, other reads go through a bounce buffer too.  Up to 16 bounce
// buffers are kept between requests, one for each of as many requests in
// flight: a fresh one would be mapped and faulted in page by page each time.
// A chunk of 64 KiB or more is decrypted (or encrypted) on the node's
// thread pool in up to 8 pieces at once, so that neither one large request
// nor many at once wait on the node's own thread.  A request alone on the
// node also works on its pieces itself, taking those no worker has begun:
// its thread has nothing else to do, and a loaded host may be slow to run
// the workers.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/crypto.h"
#include "block/null.h"
#include "block/thread-pool.h"
#include "crypto/block.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zapi-gen/zapi-visit-crypto.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"

namespace {

constexpr uint64_t max_bounce = 1024 * 1024;
constexpr int max_spares = 16;
// Below this a chunk stays on the node's thread: handing it to a worker
// and back costs more than the cipher work.  Pieces are no smaller.
constexpr size_t min_parallel = 64 * 1024;
constexpr size_t max_pieces = 8;

struct BounceBuffer {
    uint8_t *data;
    size_t align;
};

struct BlockCryptoState {
    ZCryptoBlock *block;
    // Free max_bounce buffers kept for the next requests: the first nb_spares.
    BounceBuffer spares[max_spares];
    int nb_spares;
    // Requests running in the driver (the node's thread only).
    int in_flight;
};

BlockCryptoState *state_of(BlockNode *bs)
{
    return static_cast<BlockCryptoState *>(bs->opaque);
}

// A max_bounce buffer aligned as asked, a spare one where there is one.
uint8_t *bounce_get(BlockCryptoState *s, size_t align)
{
    for (int i = s->nb_spares - 1; i >= 0; i--) {
        if (s->spares[i].align == align) {
            uint8_t *data = s->spares[i].data;
            s->spares[i] = s->spares[--s->nb_spares];
            return data;
        }
    }
    return static_cast<uint8_t *>(zyva_try_memalign(align, max_bounce));
}

void bounce_put(BlockCryptoState *s, uint8_t *buf, size_t align)
{
    if (s->nb_spares == max_spares) {
        zyva_vfree(buf);
        return;
    }
    s->spares[s->nb_spares++] = {buf, align};
}

void bounce_free_all(BlockCryptoState *s)
{
    while (s->nb_spares) {
        zyva_vfree(s->spares[--s->nb_spares].data);
    }
}

// The pieces of a chunk in flight; the coroutine waits for the last one.
struct CryptChunk {
    Coroutine *co;
    size_t pending;
    int ret;
};

// One piece of a chunk: its own sectors of the buffer, done by whichever
// thread takes it first.
struct CryptPiece {
    ZCryptoBlock *block;
    bool enc;
    uint64_t offset;
    uint8_t *buf;
    size_t len;
    CryptChunk *chunk;
    std::atomic<bool> taken;
};

// 0 or -EIO, as the node fails a request whose cipher fails.
int crypt_inline(ZCryptoBlock *block, bool enc, uint64_t offset, uint8_t *buf, size_t len)
{
    Error *err = nullptr;
    int ret = enc ? zcrypto_block_encrypt(block, offset, buf, len, &err)
                  : zcrypto_block_decrypt(block, offset, buf, len, &err);
    if (ret < 0) {
        error_free(err);
        return -EIO;
    }
    return 0;
}

// 0 without work when the piece was taken already.
int crypt_piece_take(CryptPiece *p)
{
    if (p->taken.exchange(true, std::memory_order_acq_rel)) {
        return 0;
    }
    return crypt_inline(p->block, p->enc, p->offset, p->buf, p->len);
}

int crypt_piece_work(void *opaque)
{
    return crypt_piece_take(static_cast<CryptPiece *>(opaque));
}

// In the node's thread, once per piece.
void crypt_piece_done(void *opaque, int ret)
{
    CryptChunk *chunk = static_cast<CryptPiece *>(opaque)->chunk;
    if (ret < 0) {
        chunk->ret = -EIO;
    }
    if (--chunk->pending == 0) {
        aio_co_wake(chunk->co);
    }
}

// Encrypts or decrypts one chunk in place: on the calling thread when it
// is small, else in pieces of whole sectors on the node's pool (the caller
// taking the first and any not begun when alone), waiting for every piece
// (a failed piece fails the chunk once all have ended, as they work in its
// buffer).
int crypt_chunk(BlockNode *bs, ZCryptoBlock *block, bool enc, uint64_t offset, uint8_t *buf,
                size_t len, bool alone)
{
    if (len < min_parallel) {
        return crypt_inline(block, enc, offset, buf, len);
    }
    size_t sector_size = size_t(zcrypto_block_get_sector_size(block));
    size_t sectors = len / sector_size;
    size_t npieces = std::min(max_pieces, len / min_parallel);
    size_t per_piece = (sectors + npieces - 1) / npieces * sector_size;
    CryptPiece pieces[max_pieces];
    CryptChunk chunk = {zyva_coroutine_self(), 0, 0};
    ZyvaThreadPool *pool = aio_get_thread_pool(bdrv_get_aio_context(bs));
    size_t n = 0;
    for (size_t done = 0; done < len; n++) {
        CryptPiece &p = pieces[n];
        size_t cur = std::min(per_piece, len - done);
        p.block = block;
        p.enc = enc;
        p.offset = offset + done;
        p.buf = buf + done;
        p.len = cur;
        p.chunk = &chunk;
        p.taken.store(false, std::memory_order_relaxed);
        done += cur;
    }
    // As with thread_pool_submit_co, the completions come from the pool's
    // context once this coroutine has yielded: each sees the whole count.
    size_t first = alone ? 1 : 0;
    chunk.pending = n - first;
    for (size_t i = first; i < n; i++) {
        thread_pool_submit_aio(pool, crypt_piece_work, &pieces[i], crypt_piece_done, &pieces[i]);
    }
    if (alone) {
        // From the far end: the workers take the queue from the front.
        for (size_t i = 0; i < n; i++) {
            if (crypt_piece_take(&pieces[i ? n - i : 0]) < 0) {
                chunk.ret = -EIO;
            }
        }
    }
    if (chunk.pending) {
        zyva_coroutine_yield();
    }
    return chunk.ret;
}

ZyvaOptsList block_crypto_runtime_opts_luks = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "key-secret",
             .type = ZYVA_OPT_STRING,
             .help = "ID of the secret that provides the keyslot passphrase"},
            {},
        },
};

ZyvaOptsList block_crypto_create_opts_luks = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "key-secret",
             .type = ZYVA_OPT_STRING,
             .help = "ID of the secret that provides the keyslot passphrase"},
            {.name = "cipher-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of encryption cipher algorithm"},
            {.name = "cipher-mode",
             .type = ZYVA_OPT_STRING,
             .help = "Name of encryption cipher mode"},
            {.name = "ivgen-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of IV generator algorithm"},
            {.name = "ivgen-hash-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of IV generator hash algorithm"},
            {.name = "hash-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of encryption hash algorithm"},
            {.name = "iter-time",
             .type = ZYVA_OPT_NUMBER,
             .help = "Time to spend in PBKDF in milliseconds"},
            {},
        },
};

// Reads the members of one format from a dictionary of texts.
template <typename Options, typename Members>
Options *read_crypto_opts(CryptoBlockFormat format, ZDict *opts, Members members, Error **errp)
{
    if (unsigned(format) >= CRYPTO_BLOCK_FORMAT__MAX) {
        error_set_generic(errp, "Unsupported block format %d", format);
        return nullptr;
    }
    auto *ret = g_new0(Options, 1);
    ret->format = format;
    Visitor *v = zobject_input_visitor_new_keyval(opts);
    // The record exists already: the visit fills its members only.
    bool ok = visit_start_struct(v, nullptr, nullptr, 0, errp);
    if (ok) {
        ok = members(v, ret, errp) && visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
    }
    visit_free(v);
    if (!ok) {
        // Release whatever members were read.
        Visitor *d = zapi_dealloc_visitor_new();
        members(d, ret, nullptr);
        visit_free(d);
        g_free(ret);
        return nullptr;
    }
    return ret;
}

} // namespace

CryptoBlockOpenOptions *block_crypto_open_opts_init(CryptoBlockFormat format, ZDict *opts,
                                                    Error **errp)
{
    return read_crypto_opts<CryptoBlockOpenOptions>(
        format, opts,
        [](Visitor *v, CryptoBlockOpenOptions *o, Error **e) {
            return o->format == CRYPTO_BLOCK_FORMAT_LUKS
                       ? visit_type_CryptoBlockOptionsLUKS_members(v, &o->u.luks, e)
                       : visit_type_CryptoBlockOptionsZcow_members(v, &o->u.zcow, e);
        },
        errp);
}

CryptoBlockCreateOptions *block_crypto_create_opts_init(CryptoBlockFormat format, ZDict *opts,
                                                        Error **errp)
{
    return read_crypto_opts<CryptoBlockCreateOptions>(
        format, opts,
        [](Visitor *v, CryptoBlockCreateOptions *o, Error **e) {
            return o->format == CRYPTO_BLOCK_FORMAT_LUKS
                       ? visit_type_CryptoBlockCreateOptionsLUKS_members(v, &o->u.luks, e)
                       : visit_type_CryptoBlockOptionsZcow_members(v, &o->u.zcow, e);
        },
        errp);
}

ZCryptoBlock *block_crypto_get_context(BlockNode *bs)
{
    g_assert(bs->drv == &bdrv_crypto_luks);
    return state_of(bs)->block;
}

namespace {

ssize_t block_crypto_read_func(ZCryptoBlock *block, size_t offset, uint8_t *buf, size_t buflen,
                               void *opaque, Error **errp)
{
    auto *bs = static_cast<BlockNode *>(opaque);
    if (buflen > size_t(INT_MAX)) {
        error_set_errno(errp, EINVAL, "Could not read encryption header");
        return -EINVAL;
    }
    int ret = bdrv_pread(bs->file, int64_t(offset), buf, int(buflen));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read encryption header");
        return ret;
    }
    return ssize_t(buflen);
}

// The image being made.  A create from the option list makes its file only
// when the header is ready (filename and opts set, blk null until then),
// so that whatever the header refuses leaves the file as it was.
struct BlockCryptoCreateData {
    BlockBackend *blk;
    uint64_t size;
    const char *filename;
    ZyvaOpts *opts;
};

// The file of a create from the option list, made at its final length.
int block_crypto_make_file(BlockCryptoCreateData *data, uint64_t length, Error **errp)
{
    if (!zyva_opt_set_number(data->opts, "size", length, errp)) {
        return -EINVAL;
    }
    int ret = bdrv_create_file(data->filename, data->opts, errp);
    if (ret < 0) {
        return ret;
    }
    BlockNode *bs = bdrv_open(data->filename, nullptr, nullptr,
                              BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
    if (!bs) {
        return -EIO;
    }
    data->blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    ret = blk_insert_bs(data->blk, bs, errp);
    bdrv_unref(bs);
    return ret < 0 ? ret : 0;
}

ssize_t block_crypto_write_func(ZCryptoBlock *block, size_t offset, const uint8_t *buf,
                                size_t buflen, void *opaque, Error **errp)
{
    auto *data = static_cast<BlockCryptoCreateData *>(opaque);
    int ret = blk_pwrite(data->blk, int64_t(offset), buf, int(buflen), 0);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not write encryption header");
        return ret;
    }
    return ssize_t(buflen);
}

ssize_t block_crypto_init_func(ZCryptoBlock *block, size_t headerlen, void *opaque, Error **errp)
{
    auto *data = static_cast<BlockCryptoCreateData *>(opaque);
    if (data->size > uint64_t(INT64_MAX) || headerlen > uint64_t(INT64_MAX) - data->size) {
        error_set_generic(errp, "The requested file size is too large");
        return -EFBIG;
    }
    if (!data->blk) {
        int ret = block_crypto_make_file(data, data->size + headerlen, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // The header, then the payload's space.
    return blk_truncate(data->blk, int64_t(data->size + headerlen), PREALLOC_MODE_OFF, errp);
}

int block_crypto_open_luks(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    bs->supported_write_flags = BDRV_REQ_FUA & bs->file->bs->supported_write_flags;

    ZyvaOpts *opts =
        zyva_opts_create(&block_crypto_runtime_opts_luks, nullptr, false, &error_abort);
    ZDict *cryptoopts = nullptr;
    CryptoBlockOpenOptions *open_opts = nullptr;
    unsigned cflags = 0;
    int ret = -EINVAL;
    if (!zyva_opts_absorb_dict(opts, options, errp)) {
        goto cleanup;
    }
    cryptoopts = zyva_opts_to_dict(opts, nullptr);
    open_opts = block_crypto_open_opts_init(CRYPTO_BLOCK_FORMAT_LUKS, cryptoopts, errp);
    if (!open_opts) {
        goto cleanup;
    }
    if (flags & BDRV_O_NO_IO) {
        cflags |= ZCRYPTO_BLOCK_OPEN_NO_IO;
    }
    state_of(bs)->block =
        zcrypto_block_open(open_opts, nullptr, block_crypto_read_func, bs, cflags, errp);
    if (!state_of(bs)->block) {
        ret = -EIO;
        goto cleanup;
    }
    bs->encrypted = true;
    ret = 0;

cleanup:
    zobject_unref(cryptoopts);
    zapi_free_CryptoBlockOpenOptions(open_opts);
    zyva_opts_del(opts);
    return ret;
}

void block_crypto_close(BlockNode *bs)
{
    zcrypto_block_free(state_of(bs)->block);
    state_of(bs)->block = nullptr;
    bounce_free_all(state_of(bs));
}

int block_crypto_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    return 0;
}

void block_crypto_refresh_limits(BlockNode *bs, Error **errp)
{
    ZCryptoBlock *block = state_of(bs)->block;
    // Inspection-only opens have no sector size; whole sectors all the same.
    uint64_t sector = block && zcrypto_block_get_sector_size(block)
                          ? zcrypto_block_get_sector_size(block)
                          : BDRV_SECTOR_SIZE;
    bs->bl.request_alignment = uint32_t(sector);
}

// Runs the request one chunk of at most max_bounce bytes at a time.
int block_crypto_rw(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags,
                    bool is_write)
{
    ZCryptoBlock *block = state_of(bs)->block;
    if (!block || !zcrypto_block_get_cipher(block)) {
        return -EIO;
    }
    uint64_t payload_offset = zcrypto_block_get_payload_offset(block);
    uint64_t sector_size = zcrypto_block_get_sector_size(block);
    g_assert(payload_offset < uint64_t(INT64_MAX));
    g_assert(offset % sector_size == 0 && bytes % sector_size == 0);

    size_t align = bdrv_opt_mem_align(bs->file->bs);
    // A file node that leaves a read buffer as it is gets zeroes decrypted,
    // not an earlier request's bytes; every other read fills what it uses.
    bool clear = !is_write && !bdrv_reads_fill_buffer(bs->file->bs);
    uint8_t *direct = !is_write && qiov->niov == 1 && qiov->iov[0].iov_len >= bytes
                          ? static_cast<uint8_t *>(qiov->iov[0].iov_base)
                          : nullptr;
    uint8_t *bounce = direct ? nullptr : bounce_get(state_of(bs), align);
    if (!direct && !bounce) {
        return -ENOMEM;
    }
    IOVector hd_qiov;
    zyva_iovec_init(&hd_qiov, 1);
    int ret = 0;
    uint64_t done = 0;
    state_of(bs)->in_flight++;
    while (bytes) {
        size_t cur = size_t(std::min<uint64_t>(bytes, max_bounce));
        uint8_t *cipher_data = direct ? direct + done : bounce;
        zyva_iovec_reset(&hd_qiov);
        zyva_iovec_add(&hd_qiov, cipher_data, cur);
        if (is_write) {
            zyva_iovec_to_buf(qiov, done, cipher_data, cur);
            ret = crypt_chunk(bs, block, true, offset + done, cipher_data, cur,
                              state_of(bs)->in_flight == 1);
            if (ret < 0) {
                break;
            }
            ret = bdrv_co_pwritev(bs->file, int64_t(payload_offset + offset + done), unsigned(cur),
                                  &hd_qiov, BlockRequestFlags(flags));
            if (ret < 0) {
                break;
            }
        } else {
            if (clear) {
                memset(cipher_data, 0, cur);
            }
            ret = bdrv_co_preadv(bs->file, int64_t(payload_offset + offset + done), unsigned(cur),
                                 &hd_qiov, BlockRequestFlags(0));
            if (ret < 0) {
                break;
            }
            ret = crypt_chunk(bs, block, false, offset + done, cipher_data, cur,
                              state_of(bs)->in_flight == 1);
            if (ret < 0) {
                break;
            }
            if (!direct) {
                zyva_iovec_from_buf(qiov, done, cipher_data, cur);
            }
        }
        bytes -= cur;
        done += cur;
    }
    state_of(bs)->in_flight--;
    zyva_iovec_destroy(&hd_qiov);
    if (bounce) {
        bounce_put(state_of(bs), bounce, align);
    }
    return ret < 0 ? ret : 0;
}

int block_crypto_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov,
                           int flags)
{
    g_assert(flags == 0);
    return block_crypto_rw(bs, offset, bytes, qiov, 0, false);
}

int block_crypto_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov,
                            int flags)
{
    g_assert(!(flags & ~BDRV_REQ_FUA));
    return block_crypto_rw(bs, offset, bytes, qiov, flags, true);
}

int64_t block_crypto_getlength(BlockNode *bs)
{
    int64_t len = bdrv_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    uint64_t offset = zcrypto_block_get_payload_offset(state_of(bs)->block);
    g_assert(offset < uint64_t(INT64_MAX));
    if (uint64_t(len) < offset) {
        return -EIO;
    }
    return len - int64_t(offset);
}

int block_crypto_truncate(BlockNode *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    uint64_t payload_offset = zcrypto_block_get_payload_offset(state_of(bs)->block);
    if (offset < 0 || payload_offset > uint64_t(INT64_MAX) - uint64_t(offset)) {
        error_set_generic(errp, "The requested file size is too large");
        return -EFBIG;
    }
    return bdrv_truncate(bs->file, offset + int64_t(payload_offset), prealloc, errp);
}

int block_crypto_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    BlockDriverInfo subbdi = {};
    int ret = bdrv_get_info(bs->file->bs, &subbdi);
    if (ret != 0) {
        return ret;
    }
    bdi->unallocated_blocks_are_zero = false;
    bdi->cluster_size = subbdi.cluster_size;
    return 0;
}

ImageInfoSpecific *block_crypto_get_specific_info(BlockNode *bs)
{
    Error *err = nullptr;
    CryptoBlockInfo *info = zcrypto_block_get_info(state_of(bs)->block, &err);
    if (!info) {
        error_free(err);
        return nullptr;
    }
    if (info->format != CRYPTO_BLOCK_FORMAT_LUKS) {
        zapi_free_CryptoBlockInfo(info);
        return nullptr;
    }
    auto *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_LUKS;
    spec->u.luks.data = g_new(CryptoBlockInfoLUKS, 1);
    // The luks details move over; the emptied description is freed.
    *spec->u.luks.data = info->u.luks;
    memset(&info->u.luks, 0, sizeof(info->u.luks));
    zapi_free_CryptoBlockInfo(info);
    return spec;
}

int block_crypto_create_format(BlockNode *bs, uint64_t size, CryptoBlockCreateOptions *opts,
                               Error **errp)
{
    BlockBackend *blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    int ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        blk_unref(blk);
        return ret;
    }
    BlockCryptoCreateData data = {blk, size, nullptr, nullptr};
    ZCryptoBlock *crypto = zcrypto_block_create(opts, nullptr, block_crypto_init_func,
                                                block_crypto_write_func, &data, errp);
    ret = crypto ? 0 : -EIO;
    zcrypto_block_free(crypto);
    blk_unref(blk);
    return ret;
}

int block_crypto_co_create_luks(BlockdevCreateOptions *create_options, Error **errp)
{
    g_assert(create_options->driver == BLOCKDEV_DRIVER_LUKS);
    BlockdevCreateOptionsLUKS *luks_opts = &create_options->u.luks;
    BlockNode *bs = bdrv_open_blockdev_ref(luks_opts->file, errp);
    if (!bs) {
        return -EIO;
    }
    CryptoBlockCreateOptions opts = {};
    opts.format = CRYPTO_BLOCK_FORMAT_LUKS;
    opts.u.luks = *static_cast<CryptoBlockCreateOptionsLUKS *>(luks_opts);
    int ret = block_crypto_create_format(bs, luks_opts->size, &opts, errp);
    bdrv_unref(bs);
    return ret;
}

int block_crypto_co_create_opts_luks(const char *filename, ZyvaOpts *opts, Error **errp)
{
    uint64_t size = ROUND_UP(zyva_opt_get_size_del(opts, "size", 0), uint64_t(BDRV_SECTOR_SIZE));
    ZDict *cryptoopts =
        zyva_opts_to_dict_filtered(opts, nullptr, &block_crypto_create_opts_luks, true);
    CryptoBlockCreateOptions *create_opts = nullptr;
    int ret;

    create_opts = block_crypto_create_opts_init(CRYPTO_BLOCK_FORMAT_LUKS, cryptoopts, errp);
    if (!create_opts) {
        ret = -EINVAL;
    } else {
        BlockCryptoCreateData data = {nullptr, size, filename, opts};
        ZCryptoBlock *crypto = zcrypto_block_create(create_opts, nullptr, block_crypto_init_func,
                                                    block_crypto_write_func, &data, errp);
        ret = crypto ? 0 : -EIO;
        zcrypto_block_free(crypto);
        blk_unref(data.blk);
    }
    zapi_free_CryptoBlockCreateOptions(create_opts);
    zobject_unref(cryptoopts);
    return ret;
}

int block_crypto_probe_luks(const uint8_t *buf, int buf_size, const char *filename)
{
    return zcrypto_block_has_format(CRYPTO_BLOCK_FORMAT_LUKS, buf, size_t(buf_size)) ? 100 : 0;
}

} // namespace

BlockDriver bdrv_crypto_luks = {
    .format_name = "luks",
    .instance_size = sizeof(BlockCryptoState),
    .probe = block_crypto_probe_luks,
    .reopen_prepare = block_crypto_reopen_prepare,
    .open = block_crypto_open_luks,
    .close = block_crypto_close,
    .co_create = block_crypto_co_create_luks,
    .co_create_opts = block_crypto_co_create_opts_luks,
    .co_preadv = block_crypto_co_preadv,
    .co_pwritev = block_crypto_co_pwritev,
    .truncate = block_crypto_truncate,
    .getlength = block_crypto_getlength,
    .get_info = block_crypto_get_info,
    .get_specific_info = block_crypto_get_specific_info,
    .create_opts = &block_crypto_create_opts_luks,
    .refresh_limits = block_crypto_refresh_limits,
    .child_perm = bdrv_format_default_perms,
};

namespace {

void block_crypto_init()
{
    bdrv_register(&bdrv_crypto_luks);
}

} // namespace

block_init(block_crypto_init);
