// zcow2 images made new: creation from typed options and from the legacy
// option list, the encryption set-up of a new image, the size estimate of
// a conversion, and the facts reported about an image.
#include "util/osdep.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "block/block-backend.h"
#include "block/zcow2.h"
#include "crypto/block.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi-gen/zapi-visit-block-core.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

// Creates an image in two layers: zcow2_co_create_opts turns the legacy list into the typed
// record, checks it, makes the host file and hands over to zcow2_co_create, which repeats the
// check, writes a bare header and refcount structure into the file's node, then opens the driver
// on that node to grow and finish the image. What can be refused is asked for before old contents
// are destroyed, so the order of checks, length probes and truncations matters. Size estimates
// share zcow2_calc_prealloc_size between creation and zcow2_measure. Emptying an image writes the
// same layout that creation does: header, refcount table and refcount block in clusters 0, 1 and
// 2, then the L1 table.
ZyvaOptsList zcow2_create_opts = {
    .name = "zcow2-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "size", .type = ZYVA_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "compat",
             .type = ZYVA_OPT_STRING,
             .help = "Compatibility level (0.10 or 1.1)"},
            {.name = "backing_file", .type = ZYVA_OPT_STRING, .help = "File name of a base image"},
            {.name = "backing_fmt",
             .type = ZYVA_OPT_STRING,
             .help = "Image format of the base image"},
            {.name = "encryption",
             .type = ZYVA_OPT_BOOL,
             .help = "Encrypt the image with format 'aes'. (Deprecated in favor of "
                     "encrypt.format=aes)"},
            {.name = "encrypt.format",
             .type = ZYVA_OPT_STRING,
             .help = "Encrypt the image, format choices: 'aes', 'luks'"},
            {.name = "encrypt.key-secret",
             .type = ZYVA_OPT_STRING,
             .help = "ID of secret providing zcow AES key or LUKS passphrase"},
            {.name = "encrypt.cipher-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of encryption cipher algorithm"},
            {.name = "encrypt.cipher-mode",
             .type = ZYVA_OPT_STRING,
             .help = "Name of encryption cipher mode"},
            {.name = "encrypt.ivgen-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of IV generator algorithm"},
            {.name = "encrypt.ivgen-hash-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of IV generator hash algorithm"},
            {.name = "encrypt.hash-alg",
             .type = ZYVA_OPT_STRING,
             .help = "Name of encryption hash algorithm"},
            {.name = "encrypt.iter-time",
             .type = ZYVA_OPT_NUMBER,
             .help = "Time to spend in PBKDF in milliseconds"},
            {.name = "cluster_size",
             .type = ZYVA_OPT_SIZE,
             .help = "zcow2 cluster size",
             .def_value_str = "65536"},
            {.name = "preallocation",
             .type = ZYVA_OPT_STRING,
             .help = "Preallocation mode (allowed values: off, metadata)"},
            {.name = "lazy_refcounts",
             .type = ZYVA_OPT_BOOL,
             .help = "Postpone refcount updates",
             .def_value_str = "off"},
            {.name = "refcount_bits",
             .type = ZYVA_OPT_NUMBER,
             .help = "Width of a reference count entry in bits",
             .def_value_str = "16"},
            {},
        },
};

namespace {

// Header crypt methods.
constexpr uint32_t ZCOW2_CRYPT_LUKS = 2;

// Later arithmetic leans on this check: cluster sizes are divided by, turned into a bit count with
// ctz32 and cast to int, which holds only for a power of two within these bounds.
bool validate_cluster_size(uint64_t cluster_size, Error **errp)
{
    if (cluster_size < (1u << MIN_CLUSTER_BITS) || cluster_size > (1u << MAX_CLUSTER_BITS) ||
        !is_power_of_2(cluster_size)) {
        // The upper bound is printed in KiB, hence the ten bits taken off the shift; the lower one
        // is printed in bytes.
        error_set_generic(errp, "Cluster size must be a power of two between %d and %dk",
                          1 << MIN_CLUSTER_BITS, 1 << (MAX_CLUSTER_BITS - 10));
        return false;
    }
    return true;
}

// Accepts 1, 2, 4, 8, 16, 32 and 64. The sign is tested before the cast, so a negative width
// cannot turn into a large unsigned one.
bool refcount_bits_valid(int64_t bits)
{
    return bits > 0 && bits <= 64 && is_power_of_2(uint64_t(bits));
}

// Creation refuses what opening refuses ever after: the legacy method
// keeps a 16-byte key cut from the password, with no key derivation.
void refuse_aes(Error **errp)
{
    error_set_generic(errp, "Use of AES-CBC encrypted zcow2 images is no longer "
                            "supported in system emulators");
    error_append_hint(errp, "You can use 'zyva-img convert' to convert your image to an "
                            "alternative supported format, such as unencrypted zcow2, or "
                            "raw with the LUKS format instead.\n");
}

// Options that open the zcow2 driver on top of an already open node, referred to by node name and
// not by file name. Both opens in zcow2_co_create build a fresh dictionary here.
ZDict *zcow2_open_dict(BlockNode *bs)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "zcow2");
    zdict_put_str(options, "file", bdrv_get_node_name(bs));
    return options;
}

} // namespace

// Gives the file length of a fully allocated image: data, header, L2 tables, L1 table and the
// refcounts that cover them. For 1 GiB with 64 KiB clusters, the data takes 16384 clusters, the L2
// tables 2, the L1 table 1 and the header 1, so refcounts are computed for 16388 clusters and
// added on top.
int64_t zcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order)
{
    int64_t meta_size = 0;
    uint64_t nl1e, nl2e;
    int64_t aligned_total_size = ROUND_UP(total_size, int64_t(cluster_size));

    // The header cluster.
    meta_size += int64_t(cluster_size);

    // One L2 entry per data cluster, rounded up to whole tables because an L2 table takes a full
    // cluster. With 64 KiB clusters a table holds 8192 entries, so even a single data cluster
    // costs 65536 bytes here.
    nl2e = uint64_t(aligned_total_size) / cluster_size;
    nl2e = ROUND_UP(nl2e, uint64_t(cluster_size / sizeof(uint64_t)));
    meta_size += int64_t(nl2e * sizeof(uint64_t));

    // One L1 entry per L2 table: the bytes of all L2 tables divided by the cluster size. This too
    // is rounded up to a whole cluster, so 2 tables are counted as 8192 entries, or 65536 bytes.
    nl1e = nl2e * sizeof(uint64_t) / cluster_size;
    nl1e = ROUND_UP(nl1e, uint64_t(cluster_size / sizeof(uint64_t)));
    meta_size += int64_t(nl1e * sizeof(uint64_t));

    // Comes last because the refcounts must cover everything summed so far, data and metadata
    // alike. The sum is a whole number of clusters, as each part was rounded up, so the division
    // loses nothing.
    meta_size += zcow2_refcount_metadata_size((meta_size + aligned_total_size) /
                                                  int64_t(cluster_size),
                                              cluster_size, refcount_order, false, nullptr);
    return meta_size + aligned_total_size;
}

// Expects an image the driver already has open, since the encryption header is written through
// callbacks that get bs. Returns 0 or a negative error number with errp set; the caller drops the
// image on failure.
int zcow2_set_up_encryption(BlockNode *bs, CryptoBlockCreateOptions *cryptoopts, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    switch (cryptoopts->format) {
    case CRYPTO_BLOCK_FORMAT_LUKS:
        // Set in the driver's state first, so that the header update further down sees the new
        // method.
        s->crypt_method_header = ZCOW2_CRYPT_LUKS;
        break;
    case CRYPTO_BLOCK_FORMAT_ZCOW:
        refuse_aes(errp);
        return -ENOSYS;
    default:
        error_set_generic(errp, "Crypto format not supported in zcow2");
        return -EINVAL;
    }

    // The two callbacks place and write the encryption header inside the image. The "encrypt."
    // prefix is the one the legacy options carry, so messages can name options as the user wrote
    // them.
    ZCryptoBlock *crypto = zcrypto_block_create(cryptoopts, "encrypt.", zcow2_crypto_hdr_init_func,
                                                zcow2_crypto_hdr_write_func, bs, errp);
    if (!crypto) {
        return -EINVAL;
    }
    // Follows the creation of the encryption header, because the image header is to describe what
    // the callbacks have set up.
    int ret = zcow2_update_header(bs);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not write encryption header");
    }
    // The object was needed only to produce the header, so it is released on success and on
    // failure alike.
    zcrypto_block_free(crypto);
    return ret < 0 ? ret : 0;
}

namespace {

// Everything a create refuses of its options, checked before the file is
// touched: a refused create leaves whatever the file held.  0 or a
// negative error number (-EFBIG for a size the format cannot hold).
int zcow2_check_create(const BlockdevCreateOptionsZcow2 &zopts, Error **errp)
{
    if (zopts.size % BDRV_SECTOR_SIZE) {
        error_set_generic(errp, "Image size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    // An absent version means 3. The same defaults for version, cluster size, preallocation and
    // refcount width are spelled out again in zcow2_co_create and zcow2_least_length; they must
    // stay equal, or the checks would judge another image than the one written.
    int version = zopts.has_version && zopts.version == BLOCKDEV_ZCOW2_VERSION_V2 ? 2 : 3;
    uint64_t cluster_size = zopts.has_cluster_size ? zopts.cluster_size : 65536;
    if (!validate_cluster_size(cluster_size, errp)) {
        return -EINVAL;
    }
    // The L1 table of the full size must fit the limit the driver opens
    // with; the size itself must fit the header's signed offsets.
    uint64_t l2_tables = DIV_ROUND_UP(DIV_ROUND_UP(zopts.size, cluster_size),
                                      cluster_size / sizeof(uint64_t));
    // Passing this test is what lets later code cast the size to int64_t. A larger cluster helps
    // doubly, as it lowers the number of clusters and raises the entries each table holds, so
    // doubling it cuts the L1 table to about a quarter.
    if (zopts.size > uint64_t(INT64_MAX) || l2_tables > ZCOW_MAX_L1_SIZE / sizeof(uint64_t)) {
        error_set_generic(errp, "The image size is too large (try using a larger cluster size)");
        return -EFBIG;
    }

    PreallocMode prealloc = zopts.has_preallocation ? zopts.preallocation : PREALLOC_MODE_OFF;
    if (zopts.has_backing_file && prealloc != PREALLOC_MODE_OFF) {
        error_set_generic(errp, "Backing file and preallocation cannot be used at the same time");
        return -EINVAL;
    }
    if (zopts.has_backing_fmt && !zopts.has_backing_file) {
        error_set_generic(errp, "Backing format cannot be used without backing file");
        return -EINVAL;
    }
    // Preallocated clusters of an encrypted image would read as the
    // decryption of whatever the file holds there; growth refuses the same.
    if (zopts.has_encrypt && prealloc != PREALLOC_MODE_OFF) {
        error_set_generic(errp, "Preallocation mode '%s' is not supported for encrypted images",
                          zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    if (zopts.has_encrypt) {
        switch (zopts.encrypt->format) {
        case CRYPTO_BLOCK_FORMAT_LUKS:
            // The secret and the algorithms, as the header's creation takes them.
            if (!zcrypto_block_check_create(zopts.encrypt, "encrypt.", errp)) {
                return -EINVAL;
            }
            break;
        case CRYPTO_BLOCK_FORMAT_ZCOW:
            refuse_aes(errp);
            return -ENOSYS;
        default:
            error_set_generic(errp, "Crypto format not supported in zcow2");
            return -EINVAL;
        }
    }

    if (zopts.has_backing_file) {
        // The node keeps 259 bytes of the name: a longer one would be
        // recorded cut, naming another file.  The format keeps 15 bytes.
        size_t name_len = strlen(zopts.backing_file);
        // The field must also hold a terminating zero, so a name as long as the field is refused
        // too.
        if (name_len >= ZCOW2_BACKING_FILE_FIELD) {
            error_set_generic(errp, "Backing file name too long");
            return -EINVAL;
        }
        // Size of one header extension: 8 bytes of type and length, then the data padded to a
        // multiple of 8. A 5-byte format name takes 8 + 8 = 16 bytes, and an extension without
        // data takes 8.
        auto ext = [](size_t len) { return 8 + ROUND_UP(len, size_t(8)); };
        size_t used = version < 3 ? ZCOW2_HEADER_V2_SIZE : ZCOW2_HEADER_V3_SIZE;
        if (zopts.has_backing_fmt) {
            const char *fmt = zapi_enum_lookup(&BlockdevDriver_lookup, zopts.backing_fmt);
            // Counts the format name as it is recorded, cut to the field less its terminator.
            used += ext(std::min(strlen(fmt), ZCOW2_BACKING_FORMAT_FIELD - 1));
        }
        if (zopts.has_encrypt) {
            used += ext(16); // where the encryption header lies
        }
        if (version >= 3) {
            used += ext(3 * sizeof(Zcow2Feature)); // the feature names
        }
        used += ext(0); // the end of the extensions
        // Header, extensions and backing file name share the first cluster, with the name placed
        // after the extensions. This can fail only for small clusters or long names, which is why
        // the message suggests a larger cluster.
        if (used + name_len > cluster_size) {
            error_set_generic(errp, "The backing file name does not fit in the image header "
                                    "(try using a larger cluster size)");
            return -EINVAL;
        }
    }

    if (zopts.has_lazy_refcounts && zopts.lazy_refcounts && version < 3) {
        error_set_generic(errp, "Lazy refcounts only supported with compatibility level 1.1 and "
                                "above (use version=v3 or greater)");
        return -EINVAL;
    }
    // Kept signed until the range test has passed; only then is it converted to the unsigned width
    // that ctz32 turns into an order.
    int64_t refcount_bits = zopts.has_refcount_bits ? zopts.refcount_bits : 16;
    if (!refcount_bits_valid(refcount_bits)) {
        error_set_generic(errp,
                          "Refcount width must be a power of two and may not exceed 64 bits");
        return -EINVAL;
    }
    // A version 2 header has no field for the width, so 16 is the one value such an image can
    // have.
    if (version < 3 && refcount_bits != 16) {
        error_set_generic(errp, "Different refcount widths than 16 bits require compatibility "
                                "level 1.1 or above (use version=v3 or greater)");
        return -EINVAL;
    }
    return 0;
}

// A length the new image's file reaches for certain: the header, the
// refcount table and block, the L1 table, and the L2 tables and data that
// preallocation places.  Short of the refcounts that all of it needs.
uint64_t zcow2_least_length(const BlockdevCreateOptionsZcow2 &zopts)
{
    uint64_t cluster_size = zopts.has_cluster_size ? zopts.cluster_size : 65536;
    PreallocMode prealloc = zopts.has_preallocation ? zopts.preallocation : PREALLOC_MODE_OFF;
    // The same count as in zcow2_check_create, whose limits have passed by the time this runs, so
    // the sums below stay far from overflowing.
    uint64_t l2_tables = DIV_ROUND_UP(DIV_ROUND_UP(zopts.size, cluster_size),
                                      cluster_size / sizeof(uint64_t));
    // The L1 table's last cluster is written only as far as its entries.
    uint64_t length =
        3 * cluster_size + ROUND_UP(l2_tables * sizeof(uint64_t), uint64_t(BDRV_SECTOR_SIZE));
    // Every preallocation mode places the data clusters, up to the last.
    if (prealloc != PREALLOC_MODE_OFF) {
        // For 1 GiB with 64 KiB clusters, the part before this is 3 * 65536 + 512 = 197120 bytes,
        // as two L1 entries round up to one sector. Preallocation adds two L2 tables and the data,
        // 131072 + 1073741824, for 1074070016 bytes in all.
        length += l2_tables * cluster_size + ROUND_UP(zopts.size, cluster_size);
    }
    return length;
}

// Whether the file's driver preallocates in mode at all: asked at the
// file's present length, which changes nothing, before anything is written.
int zcow2_file_takes_prealloc(BlockBackend *blk, PreallocMode mode, Error **errp)
{
    int64_t length = blk_getlength(blk);
    if (length < 0) {
        error_set_errno(errp, int(-length), "Could not get the file length");
        return int(length);
    }
    return blk_truncate(blk, length, mode, errp);
}

} // namespace

// Runs in two phases: raw writes through a BlockBackend on the file's node, then work done by the
// zcow2 driver opened over that node. A failure after the file is emptied leaves a partial image
// behind; removing a newly made file is up to zcow2_co_create_opts. Returns 0 or a negative error
// number.
int zcow2_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    g_assert(create_options->driver == BLOCKDEV_DRIVER_ZCOW2);
    BlockdevCreateOptionsZcow2 *zopts = &create_options->u.zcow2;

    BlockBackend *blk = nullptr;
    BlockNode *bs = nullptr;
    uint8_t *header = nullptr;
    uint64_t *refcount_table = nullptr;
    size_t cluster_size;
    int version, refcount_order;
    uint64_t refcount_bits;
    PreallocMode prealloc;
    int64_t offset;
    Error *local_err = nullptr;
    int ret;

    // Runs before anything is acquired, so a plain return is enough here. The legacy path has
    // checked the same record already, but a caller with typed options reaches this function
    // directly.
    ret = zcow2_check_create(*zopts, errp);
    if (ret < 0) {
        return ret;
    }
    // The reference taken here lasts for the whole function and is dropped at out, which keeps the
    // node alive between the different backends opened on it.
    bs = bdrv_open_blockdev_ref(zopts->file, errp);
    if (!bs) {
        return -EIO;
    }
    version = zopts->has_version && zopts->version == BLOCKDEV_ZCOW2_VERSION_V2 ? 2 : 3;
    cluster_size = zopts->has_cluster_size ? size_t(zopts->cluster_size) : 65536;
    prealloc = zopts->has_preallocation ? zopts->preallocation : PREALLOC_MODE_OFF;
    refcount_bits = zopts->has_refcount_bits ? uint64_t(zopts->refcount_bits) : 16;
    // The header stores the width as a power of two: 16 bits give order 4, 1 bit gives order 0, 64
    // bits give order 6.
    refcount_order = ctz32(uint32_t(refcount_bits));

    blk = blk_new(BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    ret = blk_insert_bs(blk, bs, errp);
    if (ret < 0) {
        goto out;
    }
    // After the truncation to zero, the header and the refcount table are written past the end of
    // the file; without this flag those writes would be refused.
    blk_set_allow_write_beyond_eof(blk, true);
    // Asked while the old contents still stand, since the real preallocation comes only after the
    // file has been emptied. The metadata mode is left out because it asks nothing of the file's
    // driver here.
    if (prealloc == PREALLOC_MODE_FULL || prealloc == PREALLOC_MODE_FALLOC) {
        ret = zcow2_file_takes_prealloc(blk, prealloc, errp);
        if (ret < 0) {
            goto out;
        }
    }
    // Grown to a length the image reaches before it is emptied: a length
    // the file refuses leaves it as it was.
    {
        const uint64_t least = zcow2_least_length(*zopts);
        const int64_t old_length = blk_getlength(blk);
        // A file that is long enough has shown already that it can hold this length. If the length
        // cannot be read, the probe is skipped and the truncation to zero decides.
        if (old_length >= 0 && uint64_t(old_length) < least) {
            ret = blk_truncate(blk, int64_t(least), PREALLOC_MODE_OFF, errp);
            if (ret < 0) {
                goto out;
            }
        }
    }
    // Emptying the file keeps old data from showing through wherever the new image writes nothing,
    // such as tables that are expected to be zero.
    ret = blk_truncate(blk, 0, PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        goto out;
    }
    // The space is reserved before any metadata is written, so the header and tables land inside
    // it. The length is the full estimate, data and metadata together.
    if (prealloc == PREALLOC_MODE_FULL || prealloc == PREALLOC_MODE_FALLOC) {
        int64_t prealloc_size =
            zcow2_calc_prealloc_size(int64_t(zopts->size), cluster_size, refcount_order);
        ret = blk_truncate(blk, prealloc_size, prealloc, errp);
        if (ret < 0) {
            goto out;
        }
    }

    // A minimal header; the full one is written once the driver has the image.
    header = static_cast<uint8_t *>(g_malloc0(cluster_size));
    // Fields are big-endian at fixed offsets. Those not set here stay zero, so the image starts
    // with no size, no L1 table and no backing file; the driver fills them in through the later
    // steps.
    zc_put_be32(header + 0, ZCOW_MAGIC);
    zc_put_be32(header + 4, uint32_t(version));
    zc_put_be32(header + 20, uint32_t(ctz32(uint32_t(cluster_size))));
    // Cluster 1 holds the refcount table and cluster 2 its first block, so with 64 KiB clusters
    // the table lies at 65536 and the block at 131072.
    zc_put_be64(header + 48, cluster_size); // refcount table offset
    zc_put_be32(header + 56, 1);            // refcount table clusters
    zc_put_be32(header + 96, uint32_t(refcount_order));
    zc_put_be32(header + 100, ZCOW2_HEADER_V3_SIZE);
    if (zopts->has_lazy_refcounts && zopts->lazy_refcounts) {
        // zcow2_check_create lets this option through only for version 3, whose header has the
        // feature fields.
        zc_put_be64(header + 80, ZCOW2_COMPAT_LAZY_REFCOUNTS);
    }
    // Writes the whole first cluster, so that everything after the header's fields is zero and no
    // stray extension is read there. The cast to int holds because the cluster size has been
    // checked.
    ret = blk_pwrite(blk, 0, header, int(cluster_size), 0);
    g_free(header);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not write zcow2 header");
        goto out;
    }

    // The refcount table names the refcount block right after it, both empty.
    refcount_table = static_cast<uint64_t *>(g_malloc0(2 * cluster_size));
    // The first entry points at cluster 2, the second half of this same buffer. One write puts
    // down the table and its all-zero block, which makes every cluster, even these three, count as
    // free for now.
    zc_put_be64(refcount_table, 2 * cluster_size);
    ret = blk_pwrite(blk, int64_t(cluster_size), refcount_table, int(2 * cluster_size), 0);
    g_free(refcount_table);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not write refcount table");
        goto out;
    }
    // The raw backend lets go of its write and resize permissions before the driver opens on the
    // same node. Clearing the pointer keeps the exit path from dropping it a second time.
    blk_unref(blk);
    blk = nullptr;

    // The driver counts its own three clusters and writes the full header.
    blk = blk_new_open(nullptr, nullptr, zcow2_open_dict(bs),
                       BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_NO_FLUSH, &local_err);
    if (!blk) {
        error_propagate(errp, local_err);
        ret = -EIO;
        goto out;
    }
    // Must be the first allocation in the new image: the refcounts are all zero, so it gets
    // clusters 0 to 2, exactly those already written. Any allocation made earlier would be handed
    // the header's own cluster.
    offset = zcow2_alloc_clusters(blk_bs(blk), 3 * cluster_size);
    if (offset < 0) {
        ret = int(offset);
        error_set_errno(errp, -ret,
                        "Could not allocate clusters for zcow2 header and refcount table");
        goto out;
    }
    // Any other offset means the refcounts did not start out empty, and the header and tables
    // would remain uncounted and open to being overwritten.
    if (offset != 0) {
        error_set_generic(errp, "Huh, first cluster in empty image is already in use?");
        ret = -EIO;
        goto out;
    }
    ret = zcow2_update_header(blk_bs(blk));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not update zcow2 header");
        goto out;
    }

    // Gives the image its virtual size and with it an L1 table. Preallocation is off because the
    // data clusters are placed further down, by zcow2_preallocate, once the size is known to the
    // driver.
    ret = blk_truncate(blk, int64_t(zopts->size), PREALLOC_MODE_OFF, errp);
    if (ret < 0) {
        error_prepend(errp, "Could not resize image: ");
        goto out;
    }

    if (zopts->has_backing_file) {
        const char *backing_format = nullptr;
        if (zopts->has_backing_fmt) {
            backing_format = zapi_enum_lookup(&BlockdevDriver_lookup, zopts->backing_fmt);
        }
        // The name's length and its fit in the first cluster were tested in zcow2_check_create,
        // before the file was emptied.
        ret = bdrv_change_backing_file(blk_bs(blk), zopts->backing_file, backing_format);
        if (ret < 0) {
            // A format that was not given shows as an empty text.
            error_set_errno(errp, -ret, "Could not assign backing file '%s' with format '%s'",
                            zopts->backing_file, backing_format ? backing_format : "");
            goto out;
        }
    }

    if (zopts->has_encrypt) {
        ret = zcow2_set_up_encryption(blk_bs(blk), zopts->encrypt, errp);
        if (ret < 0) {
            goto out;
        }
    }

    // Covers every mode but off, also full and falloc: those reserved file space earlier, yet the
    // L2 tables must still be made to map it. Encrypted images and images with a backing file
    // never get here, as the check refuses both combinations.
    if (prealloc != PREALLOC_MODE_OFF) {
        BlockNode *zbs = blk_bs(blk);
        Zcow2State *s = zcow2_state(zbs);
        // zcow2_preallocate changes the image's tables and refcounts, so it runs under the
        // driver's lock.
        zyva_co_mutex_lock(&s->lock);
        ret = zcow2_preallocate(zbs, 0, zopts->size);
        zyva_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not preallocate metadata");
            goto out;
        }
    }

    // Closes the image that was opened without flushing, before the same node is opened again.
    blk_unref(blk);
    blk = nullptr;

    // Opening again with no I/O flushes everything when the node closes.
    blk = blk_new_open(nullptr, nullptr, zcow2_open_dict(bs),
                       BDRV_O_RDWR | BDRV_O_NO_BACKING | BDRV_O_NO_IO, &local_err);
    if (!blk) {
        error_propagate(errp, local_err);
        ret = -EIO;
        goto out;
    }
    ret = 0;

// Reached on success as well as failure. The zcow2 image is closed first, then the reference to
// the file's node is dropped.
out:
    blk_unref(blk);
    bdrv_unref(bs);
    return ret;
}

namespace {

// The host file that a create of filename makes, when there is none yet:
// a failed create removes it again.  "" for another protocol or a file
// that exists.
std::string file_to_be_made(const char *filename)
{
    Error *local_err = nullptr;
    // The lookup's error is thrown away: an unknown protocol only means there is nothing to
    // remove, and making the file will report the problem itself.
    BlockDriver *drv = bdrv_find_protocol(filename, true, &local_err);
    error_free(local_err);
    if (!drv || strcmp(drv->format_name, "file") != 0) {
        return "";
    }
    const char *path = filename;
    // Moves path past the prefix if there is one, so "file:a.img" gives "a.img", the name that the
    // later unlink needs.
    strstart(filename, "file:", &path);
    struct stat st;
    // lstat does not follow links, so a link whose target is missing counts as existing and is not
    // removed later. Failures other than ENOENT, such as a directory that cannot be searched,
    // leave it unknown whether the file exists and give "" too.
    if (lstat(path, &st) == 0 || errno != ENOENT) {
        return "";
    }
    return path;
}

} // namespace

// Values are translated first, under their old keys, then the keys are renamed, then the flat
// dictionary is nested and read into the typed record. Only when that record passes the check is
// the file touched.
int zcow2_co_create_opts(const char *filename, ZyvaOpts *opts, Error **errp)
{
    BlockdevCreateOptions *create_options = nullptr;
    ZDict *zdict = nullptr;
    ZObject *zobj = nullptr;
    Visitor *v = nullptr;
    BlockNode *bs = nullptr;
    Error *local_err = nullptr;
    const char *val;
    std::string made;
    int ret;

    // Pairs of legacy key and typed key, ended by a null pair. "encryption" becomes
    // "encrypt.format", which is why its on and off values must be turned into a format name or
    // removed beforehand.
    static const ZDictRenames opt_renames[] = {
        {"backing_file", "backing-file"},     {"backing_fmt", "backing-fmt"},
        {"cluster_size", "cluster-size"},     {"lazy_refcounts", "lazy-refcounts"},
        {"refcount_bits", "refcount-bits"},   {"encryption", "encrypt.format"},
        {"compat", "version"},                {nullptr, nullptr},
    };

    // The protocol layer's options stay in opts.
    zdict = zyva_opts_to_dict_filtered(opts, nullptr, &zcow2_create_opts, true);

    val = zdict_get_try_str(zdict, "encryption");
    // "on" stands for the legacy AES method, called "zcow" in the typed options. It is translated
    // and not refused here, so that zcow2_check_create gives the one message for it.
    if (val && !strcmp(val, "on")) {
        zdict_put_str(zdict, "encryption", "zcow");
    } else if (val && !strcmp(val, "off")) {
        // Without this, "off" would be taken for the name of an encryption format after the
        // renaming.
        zdict_del(zdict, "encryption");
    }
    val = zdict_get_try_str(zdict, "encrypt.format");
    if (val && !strcmp(val, "aes")) {
        zdict_put_str(zdict, "encrypt.format", "zcow");
    }
    val = zdict_get_try_str(zdict, "compat");
    // Other values pass through unchanged and are left for the visitor to judge against the
    // version enum.
    if (val && !strcmp(val, "0.10")) {
        zdict_put_str(zdict, "compat", "v2");
    } else if (val && !strcmp(val, "1.1")) {
        zdict_put_str(zdict, "compat", "v3");
    }

    if (!zdict_rename_keys(zdict, opt_renames, errp)) {
        ret = -EINVAL;
        goto finish;
    }

    // The record is read and checked before the file is made: "file" is
    // named once the file is open.
    zdict_put_str(zdict, "driver", "zcow2");
    zdict_put_str(zdict, "file", "");
    // Turns dotted keys into nested dictionaries, so "encrypt.format" becomes the member "format"
    // of "encrypt". The flat dictionary is dropped at once and zdict takes over the nested one,
    // leaving a single reference for the exit path to release.
    zobj = zdict_crumple(zdict, errp);
    zobject_unref(zdict);
    zdict = zobject_to<ZDict>(zobj);
    if (!zdict) {
        ret = -EINVAL;
        goto finish;
    }

    v = zobject_input_visitor_new_keyval(zdict);
    visit_type_BlockdevCreateOptions(v, nullptr, &create_options, &local_err);
    visit_free(v);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto finish;
    }

    // The legacy list rounds the size up to a whole sector.
    create_options->u.zcow2.size =
        ROUND_UP(create_options->u.zcow2.size, uint64_t(BDRV_SECTOR_SIZE));
    ret = zcow2_check_create(create_options->u.zcow2, errp);
    if (ret < 0) {
        goto finish;
    }

    // Must be found out before the file is made, as afterwards it exists in either case.
    made = file_to_be_made(filename);
    // Making the file empties an old one: the preallocation its driver
    // would refuse is asked of the old file first.
    if (made.empty() && create_options->u.zcow2.has_preallocation &&
        (create_options->u.zcow2.preallocation == PREALLOC_MODE_FULL ||
         create_options->u.zcow2.preallocation == PREALLOC_MODE_FALLOC)) {
        // Opened as a plain protocol node and closed again before the file is made anew. If made
        // is not empty there is no old file to protect, and zcow2_co_create does the asking.
        BlockBackend *old_blk = blk_new_open(filename, nullptr, nullptr,
                                             BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
        if (!old_blk) {
            ret = -EIO;
            goto finish;
        }
        ret = zcow2_file_takes_prealloc(old_blk, create_options->u.zcow2.preallocation, errp);
        blk_unref(old_blk);
        if (ret < 0) {
            goto finish;
        }
    }
    // Made at a length the image reaches: one the host refuses leaves an
    // old file as it was.
    if (!zyva_opt_set_number(opts, "size", zcow2_least_length(create_options->u.zcow2), errp)) {
        ret = -EINVAL;
        // Nothing has been made yet, so the exit path must not unlink a file that someone else may
        // have put under this name meanwhile.
        made.clear();
        goto finish;
    }
    ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        // Only a file whose making succeeded is removed at the end.
        made.clear();
        goto finish;
    }
    bs = bdrv_open(filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL,
                   errp);
    if (!bs) {
        ret = -EIO;
        goto finish;
    }
    {
        BlockdevRef *file = create_options->u.zcow2.file;
        // Holds because "file" was put in the dictionary as a string. The old string is freed and
        // replaced by a copy of the node's name, which create_options then owns and frees.
        g_assert(file->type == ZTYPE_ZSTRING);
        g_free(file->u.reference);
        file->u.reference = g_strdup(bdrv_get_node_name(bs));
    }
    // Finds the node by the name just stored and takes its own reference; the one held here is
    // dropped at finish.
    ret = zcow2_co_create(create_options, errp);

// The node is released before the file is unlinked. A file that existed before, or one made by
// another protocol, stays in place even on failure.
finish:
    zobject_unref(zdict);
    bdrv_unref(bs);
    zapi_free_BlockdevCreateOptions(create_options);
    if (ret < 0 && !made.empty()) {
        unlink(made.c_str());
    }
    return ret;
}

// Estimates two lengths without writing anything: the file with all data allocated, and the file
// as a conversion of in_bs would need it. The options it reads are removed from opts. Returns a
// structure the caller owns, or null with errp set.
BlockMeasureInfo *zcow2_measure(ZyvaOpts *opts, BlockNode *in_bs, Error **errp)
{
    Error *local_err = nullptr;
    BlockMeasureInfo *info;
    uint64_t required = 0;
    uint64_t virtual_size;
    uint64_t refcount_bits;
    uint64_t l2_tables;
    size_t cluster_size;
    int version;
    char *optstr;
    PreallocMode prealloc;
    bool has_backing_file;

    cluster_size = size_t(zyva_opt_get_size_del(opts, "cluster_size", 65536));
    if (!validate_cluster_size(cluster_size, errp)) {
        return nullptr;
    }

    optstr = zyva_opt_get_del(opts, "compat");
    if (!optstr || !strcmp(optstr, "1.1")) {
        version = 3;
    } else if (!strcmp(optstr, "0.10")) {
        version = 2;
    } else {
        error_set_generic(errp, "Invalid compatibility level: '%s'", optstr);
        g_free(optstr);
        return nullptr;
    }
    g_free(optstr);

    refcount_bits = zyva_opt_get_number_del(opts, "refcount_bits", 16);
    if (refcount_bits > 64 || !is_power_of_2(refcount_bits)) {
        error_set_generic(errp,
                          "Refcount width must be a power of two and may not exceed 64 bits");
        return nullptr;
    }
    if (version < 3 && refcount_bits != 16) {
        error_set_generic(errp, "Different refcount widths than 16 bits require compatibility "
                                "level 1.1 or above (use compat=1.1 or greater)");
        return nullptr;
    }

    optstr = zyva_opt_get_del(opts, "preallocation");
    prealloc = PreallocMode(
        zapi_enum_parse(&PreallocMode_lookup, optstr, PREALLOC_MODE_OFF, &local_err));
    g_free(optstr);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }

    // Only the presence of a backing file matters to the estimate; its name is not opened or
    // checked.
    optstr = zyva_opt_get_del(opts, "backing_file");
    has_backing_file = optstr != nullptr;
    g_free(optstr);

    virtual_size = zyva_opt_get_size_del(opts, "size", 0);
    virtual_size = ROUND_UP(virtual_size, uint64_t(cluster_size));

    // The L1 table must hold an entry for every L2 table.
    l2_tables = DIV_ROUND_UP(virtual_size / cluster_size, cluster_size / sizeof(uint64_t));
    if (l2_tables * sizeof(uint64_t) > ZCOW_MAX_L1_SIZE) {
        error_set_generic(errp, "The image size is too large (try using a larger cluster size)");
        return nullptr;
    }

    // With an input image its length replaces the size option, and required gathers the bytes of
    // data clusters to be written. Without one, required stays zero unless preallocation raises
    // it.
    if (in_bs) {
        int64_t ssize = bdrv_getlength(in_bs);
        if (ssize < 0) {
            error_set_errno(errp, -int(ssize), "Unable to get image virtual_size");
            return nullptr;
        }
        virtual_size = ROUND_UP(uint64_t(ssize), uint64_t(cluster_size));

        if (has_backing_file) {
            // Everything may differ from the new backing file.
            required = virtual_size;
        } else {
            int64_t offset;
            int64_t pnum = 0;
            for (offset = 0; offset < ssize; offset += pnum) {
                int ret = bdrv_block_status_above(in_bs, nullptr, offset, ssize - offset, &pnum,
                                                  nullptr, nullptr);
                if (ret < 0) {
                    error_set_errno(errp, -ret, "Unable to get block status");
                    return nullptr;
                }
                // A step of zero bytes would repeat the same query forever.
                if (pnum <= 0) {
                    break;
                }
                if (ret & BDRV_BLOCK_READS_ZERO) {
                    // Zero clusters cost nothing.
                } else if ((ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_ALLOCATED_HERE)) ==
                           (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_ALLOCATED_HERE)) {
                    // Whole clusters are allocated, from the first to the last touched.
                    pnum = ROUND_UP(offset + pnum, int64_t(cluster_size)) - offset;
                    required += uint64_t(offset % int64_t(cluster_size) + pnum);
                }
            }
        }
    }

    // These modes write or reserve all data clusters whatever the input holds. Metadata
    // preallocation does not count here, as it leaves the estimate of data alone.
    if (prealloc == PREALLOC_MODE_FULL || prealloc == PREALLOC_MODE_FALLOC) {
        required = virtual_size;
    }

    info = g_new0(BlockMeasureInfo, 1);
    info->fully_allocated =
        zcow2_calc_prealloc_size(int64_t(virtual_size), cluster_size, ctz32(uint32_t(refcount_bits)));
    // Takes the full data size out of the total, which leaves the metadata, and adds only the data
    // needed. The metadata is thus counted for the whole virtual size in both figures.
    info->required = info->fully_allocated - int64_t(virtual_size) + int64_t(required);
    return info;
}

// Builds a newly allocated description that the caller owns. Zeroed allocation matters: a has_
// flag that is not set below reads as false, so the field is reported as absent.
ImageInfoSpecific *zcow2_get_specific_info(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    ImageInfoSpecificZcow2Encryption *encrypt_info = nullptr;

    if (s->crypto) {
        // A failure to describe an open crypto object aborts the program, as this function has no
        // way to report an error.
        CryptoBlockInfo *cinfo = zcrypto_block_get_info(s->crypto, &error_abort);
        encrypt_info = g_new0(ImageInfoSpecificZcow2Encryption, 1);
        switch (cinfo->format) {
        case CRYPTO_BLOCK_FORMAT_ZCOW:
            encrypt_info->format = BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_AES;
            break;
        case CRYPTO_BLOCK_FORMAT_LUKS:
            encrypt_info->format = BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_LUKS;
            // The luks details move over; the emptied description is freed.
            encrypt_info->u.luks = cinfo->u.luks;
            // Without this, freeing cinfo would also free what encrypt_info now points to.
            memset(&cinfo->u.luks, 0, sizeof(cinfo->u.luks));
            break;
        default:
            abort();
        }
        zapi_free_CryptoBlockInfo(cinfo);
    }

    auto *spec_info = g_new0(ImageInfoSpecific, 1);
    spec_info->type = IMAGE_INFO_SPECIFIC_KIND_ZCOW2;
    auto *z = g_new0(ImageInfoSpecificZcow2, 1);
    spec_info->u.zcow2.data = z;
    z->refcount_bits = s->refcount_bits;
    // Version 2 images have no feature bits, so lazy refcounts and the corrupt mark are left out
    // for them and not reported as false.
    if (s->zcow_version == 2) {
        z->compat = g_strdup("0.10");
    } else {
        z->compat = g_strdup("1.1");
        z->has_lazy_refcounts = true;
        z->lazy_refcounts = (s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS) != 0;
        z->has_corrupt = true;
        z->corrupt = (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT) != 0;
    }
    if (encrypt_info) {
        z->has_encrypt = true;
        z->encrypt = encrypt_info;
    }
    return spec_info;
}

namespace {

// Rewrites the metadata of an image that has nothing but the active
// tables: header, one refcount table and block, an empty L1 table.
int make_completely_empty(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t cs = s->cluster_size;
    // L1 entries take 8 bytes, so a cluster of 64 KiB holds 8192 of them; a table of 2 entries
    // still takes one cluster.
    int64_t l1_clusters = int64_t(DIV_ROUND_UP(uint64_t(s->l1_size), uint64_t(cs) / 8));
    int64_t offset;
    uint64_t *new_reftable = nullptr;
    uint8_t l1_ofs_rt_ofs_cls[20];
    uint8_t rt_entry[8];
    int ret;

    // Both caches go first, since a cached table written back later would land at an offset that
    // belongs to the new layout. A failure up to the dirty mark leaves the structure as it was,
    // hence the plain fail label.
    ret = zcow2_cache_empty(bs, s->l2_table_cache);
    if (ret < 0) {
        goto fail;
    }
    ret = zcow2_cache_empty(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }
    // Until the new structure stands, the next open repairs the image.
    ret = zcow2_mark_dirty(bs);
    if (ret < 0) {
        goto fail;
    }

    // From here on the refcounts on disk and in memory disagree: a failure
    // leaves the node unusable.
    ret = bdrv_pwrite_zeroes(bs->file, int64_t(s->l1_table_offset), int(l1_clusters * cs), BlockRequestFlags(0));
    if (ret < 0) {
        goto fail_broken;
    }
    memset(s->l1_table, 0, size_t(s->l1_size) * sizeof(uint64_t));
    // The refcount table, its block and the L1 table's new place.
    ret = bdrv_pwrite_zeroes(bs->file, cs, int((l1_clusters + 2) * cs), BlockRequestFlags(0));
    if (ret < 0) {
        goto fail_broken;
    }

    // Three neighbouring header fields go out in one write at offset 40: L1 table offset, refcount
    // table offset at 48 and refcount table clusters at 56. Written separately, a stop in between
    // could leave the header pointing partly at the old layout.
    zc_put_be64(l1_ofs_rt_ofs_cls, uint64_t(3 * cs));
    zc_put_be64(l1_ofs_rt_ofs_cls + 8, uint64_t(cs));
    zc_put_be32(l1_ofs_rt_ofs_cls + 16, 1);
    ret = bdrv_pwrite_sync(bs->file, 40, l1_ofs_rt_ofs_cls, int(sizeof(l1_ofs_rt_ofs_cls)));
    if (ret < 0) {
        goto fail_broken;
    }
    s->l1_table_offset = uint64_t(3 * cs);

    // Allocated with the variant that can fail, so running short of memory gives -ENOMEM and not
    // an abort. One cluster of zeroed bytes matches the single table cluster on disk.
    new_reftable = static_cast<uint64_t *>(g_try_malloc0(size_t(cs)));
    if (!new_reftable) {
        ret = -ENOMEM;
        goto fail_broken;
    }
    s->refcount_table_offset = uint64_t(cs);
    s->refcount_table_size = uint32_t(cs / 8);
    s->max_refcount_table_index = 0;
    g_free(s->refcount_table);
    s->refcount_table = new_reftable;
    // The state owns the table now; clearing the pointer keeps the fail label from freeing it.
    new_reftable = nullptr;

    // The first entry names cluster 2 as the refcount block. It is written to disk before the copy
    // in memory changes, and both must be in place before the allocation below, which counts
    // clusters in that block.
    zc_put_be64(rt_entry, uint64_t(2 * cs));
    ret = bdrv_pwrite_sync(bs->file, cs, rt_entry, int(sizeof(rt_entry)));
    if (ret < 0) {
        goto fail_broken;
    }
    s->refcount_table[0] = uint64_t(2 * cs);
    // Sends the next search for free clusters back to the start of the file, as the allocation has
    // to return offset 0.
    s->free_cluster_index = 0;

    // Counts header, table, block and L1 table in one run. For 2 L1 entries and 64 KiB clusters
    // that is 196608 + 16 bytes, which takes 4 clusters.
    offset = zcow2_alloc_clusters(bs, uint64_t(3 * cs) + uint64_t(s->l1_size) * 8);
    if (offset < 0) {
        ret = int(offset);
        goto fail_broken;
    }
    if (offset) {
        // The block just written counts nothing else.
        error_report("First cluster in emptied image is in use");
        ret = -EIO;
        goto fail_broken;
    }

    // The new structure is complete and counted, so from here a failure goes to fail, which keeps
    // the driver usable.
    ret = zcow2_mark_clean(bs);
    if (ret < 0) {
        goto fail;
    }
    {
        Error *err = nullptr;
        // Cuts off the old data and tables behind the L1 table. Done last, since until then the
        // file merely carries clusters that nothing refers to.
        ret = bdrv_truncate(bs->file, (3 + l1_clusters) * cs, PREALLOC_MODE_OFF, &err);
        if (ret < 0) {
            error_report_err(err);
            goto fail;
        }
    }
    return 0;

// Falls through to fail, so the table that was not handed over is freed here as well.
fail_broken:
    zcow2_drop_driver(bs);
fail:
    g_free(new_reftable);
    return ret;
}

// Carries the argument and the result between zcow2_make_empty and its coroutine. It lives on the
// caller's stack, which is sound because the caller waits until ret has changed.
struct MakeEmptyCo {
    BlockNode *bs;
    int ret;
};

// Chooses between rebuilding the metadata in one go and discarding cluster by cluster. Works on an
// open image and takes the driver's lock itself, so the caller must not hold it.
void make_empty_entry(void *opaque)
{
    auto *m = static_cast<MakeEmptyCo *>(opaque);
    BlockNode *bs = m->bs;
    Zcow2State *s = zcow2_state(bs);
    uint64_t l1_clusters = DIV_ROUND_UP(uint64_t(s->l1_size), uint64_t(s->cluster_size) / 8);

    zyva_co_mutex_lock(&s->lock);
    // The quick way forgets every cluster outside the active tables, so snapshots, bitmaps and a
    // LUKS header, which own clusters of their own, rule it out. The last condition makes sure
    // that the one new refcount block can count the header, table, block and whole L1 table.
    if (s->zcow_version >= 3 && !s->nb_snapshots && !s->nb_bitmaps &&
        s->crypt_method_header != ZCOW2_CRYPT_LUKS &&
        3 + l1_clusters <= uint64_t(s->refcount_block_size)) {
        m->ret = make_completely_empty(bs);
        zyva_co_mutex_unlock(&s->lock);
        return;
    }
    zyva_co_mutex_unlock(&s->lock);

    // Otherwise every cluster is discarded, in requests the block layer takes.
    int64_t end = bs->total_sectors * BDRV_SECTOR_SIZE;
    // The largest multiple of the cluster size that fits an int, so each request starts on a
    // cluster boundary: 2147418112 bytes for 64 KiB clusters.
    int64_t step = int64_t(INT_MAX) & ~int64_t(s->cluster_size - 1);
    int ret = 0;
    for (int64_t offset = 0; offset < end; offset += step) {
        // Taken anew for each step, so other requests can get in between the steps. The first
        // failure ends the loop, and what was discarded before it stays discarded.
        zyva_co_mutex_lock(&s->lock);
        ret = zcow2_cluster_discard(bs, uint64_t(offset),
                                    uint64_t(std::min(step, end - offset)),
                                    ZCOW2_DISCARD_SNAPSHOT, true);
        zyva_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            break;
        }
    }
    m->ret = ret;
}

} // namespace

// Can be called inside a coroutine, where the work runs directly, or outside one, where a
// coroutine is started and polled for. -EINPROGRESS marks work not yet finished, so the entry
// function must store some other value for the wait to end.
int zcow2_make_empty(BlockNode *bs)
{
    MakeEmptyCo m = {.bs = bs, .ret = -EINPROGRESS};
    if (zyva_in_coroutine()) {
        make_empty_entry(&m);
        return m.ret;
    }
    Coroutine *co = zyva_coroutine_create(make_empty_entry, &m);
    bdrv_coroutine_enter(bs, co);
    bdrv_poll_while(bs, [&] { return m.ret == -EINPROGRESS; });
    return m.ret;
}
