// The zcow2 driver: the header and its extensions, open, reopen and close,
// the dirty and corrupt bits, the runtime options, and the requests.
//
// Open checks every header field that sizes an allocation or an I/O before
// the first use of what it sizes; a dirty image opened read-write is
// repaired first.
//
// Encrypted images (LUKS, crypt method 2) keep their encryption header in
// clusters of the image, named by a header extension.  Guest data of
// normal clusters is encrypted with IVs taken from its host offset; it
// passes through a bounce buffer of at most ZCOW_MAX_CRYPT_CLUSTERS
// clusters per step, so the caller's buffers are never encrypted in place.
#include "util/osdep.h"

#include <zlib.h>

#include <climits>

#include "block/crypto.h"
#include "block/dirty-bitmap.h"
#include "block/zcow2.h"
#include "trace/trace-block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-events-block-core.h"
#include "zapi/util.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"

namespace {

// These names are shared by the option list below, by the code that reads the parsed values and by
// zcow2_join_options, which deletes some of them by name from the old options at a reopen. Use the
// constants in all three places, since a key spelled differently would simply not be found.
constexpr const char *ZCOW2_OPT_LAZY_REFCOUNTS = "lazy-refcounts";
constexpr const char *ZCOW2_OPT_DISCARD_REQUEST = "pass-discard-request";
constexpr const char *ZCOW2_OPT_DISCARD_SNAPSHOT = "pass-discard-snapshot";
constexpr const char *ZCOW2_OPT_DISCARD_OTHER = "pass-discard-other";
constexpr const char *ZCOW2_OPT_OVERLAP = "overlap-check";
constexpr const char *ZCOW2_OPT_OVERLAP_TEMPLATE = "overlap-check.template";
constexpr const char *ZCOW2_OPT_CACHE_SIZE = "cache-size";
constexpr const char *ZCOW2_OPT_L2_CACHE_SIZE = "l2-cache-size";
constexpr const char *ZCOW2_OPT_L2_CACHE_ENTRY_SIZE = "l2-cache-entry-size";
constexpr const char *ZCOW2_OPT_REFCOUNT_CACHE_SIZE = "refcount-cache-size";
constexpr const char *ZCOW2_OPT_CACHE_CLEAN_INTERVAL = "cache-clean-interval";

// Acts as a floor for the default L2 cache, despite the name: read_cache_sizes takes the larger of
// this 1 MiB and eight clusters. With 64 KiB clusters eight clusters are 512 KiB, so 1 MiB is
// used; with 256 KiB clusters the result is 2 MiB.
constexpr uint64_t DEFAULT_L2_CACHE_MAX_SIZE = 1 << 20;
// How many bytes of L2 cache go with one byte of refcount cache when the user leaves the split
// open. A lone cache-size of 10 MiB is divided by 4 + 1, giving 2 MiB for refcount blocks and 8
// MiB for L2 tables.
constexpr int DEFAULT_L2_REFCOUNT_SIZE_RATIO = 4;
// Both minimums count cache entries, not bytes. zcow2_update_options_prepare applies them after
// dividing the byte sizes by the entry size, so a tiny or zero size option still yields a cache
// that works.
constexpr int MIN_L2_CACHE_SIZE = 2;
constexpr int MIN_REFCOUNT_CACHE_SIZE = 4;

// The eight overlap-check bit options, in bit order.
const char *const overlap_bool_option_names[ZCOW2_OL_MAX_BITNR] = {
    "overlap-check.main-header",    "overlap-check.active-l1",
    "overlap-check.active-l2",      "overlap-check.refcount-table",
    "overlap-check.refcount-block", "overlap-check.snapshot-table",
    "overlap-check.inactive-l1",    "overlap-check.inactive-l2",
};

constexpr const char *OVERLAP_HELP =
    "Selects which overlap checks to perform from a range of templates (none, constant, cached, "
    "all)";

// The list gives only names, types and help texts. Defaults are not stored here: they are the last
// argument of the zyva_opt_get_* calls, because several depend on the image header, the open flags
// or the values in force before a reopen. The empty last entry ends the list.
ZyvaOptsList zcow2_runtime_opts = {
    .name = "zcow2",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = ZCOW2_OPT_LAZY_REFCOUNTS,
             .type = ZYVA_OPT_BOOL,
             .help = "Postpone refcount updates"},
            {.name = ZCOW2_OPT_DISCARD_REQUEST,
             .type = ZYVA_OPT_BOOL,
             .help = "Pass guest discard requests to the layer below"},
            {.name = ZCOW2_OPT_DISCARD_SNAPSHOT,
             .type = ZYVA_OPT_BOOL,
             .help = "Generate discard requests when snapshot related space is freed"},
            {.name = ZCOW2_OPT_DISCARD_OTHER,
             .type = ZYVA_OPT_BOOL,
             .help = "Generate discard requests when other clusters are freed"},
            {.name = ZCOW2_OPT_OVERLAP, .type = ZYVA_OPT_STRING, .help = OVERLAP_HELP},
            {.name = ZCOW2_OPT_OVERLAP_TEMPLATE, .type = ZYVA_OPT_STRING, .help = OVERLAP_HELP},
            {.name = "overlap-check.main-header",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into the main zcow2 header"},
            {.name = "overlap-check.active-l1",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into the active L1 table"},
            {.name = "overlap-check.active-l2",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into an active L2 table"},
            {.name = "overlap-check.refcount-table",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into the refcount table"},
            {.name = "overlap-check.refcount-block",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into a refcount block"},
            {.name = "overlap-check.snapshot-table",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into the snapshot table"},
            {.name = "overlap-check.inactive-l1",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into an inactive L1 table"},
            {.name = "overlap-check.inactive-l2",
             .type = ZYVA_OPT_BOOL,
             .help = "Check for unintended writes into an inactive L2 table"},
            {.name = ZCOW2_OPT_CACHE_SIZE,
             .type = ZYVA_OPT_SIZE,
             .help = "Maximum combined metadata (L2 tables and refcount blocks) cache size"},
            {.name = ZCOW2_OPT_L2_CACHE_SIZE,
             .type = ZYVA_OPT_SIZE,
             .help = "Maximum L2 table cache size"},
            {.name = ZCOW2_OPT_L2_CACHE_ENTRY_SIZE,
             .type = ZYVA_OPT_SIZE,
             .help = "Size of each entry in the L2 cache"},
            {.name = ZCOW2_OPT_REFCOUNT_CACHE_SIZE,
             .type = ZYVA_OPT_SIZE,
             .help = "Maximum refcount block cache size"},
            {.name = ZCOW2_OPT_CACHE_CLEAN_INTERVAL,
             .type = ZYVA_OPT_NUMBER,
             .help = "Clean unused cache entries after this time (in seconds)"},
            {.name = "encrypt.key-secret",
             .type = ZYVA_OPT_STRING,
             .help = "ID of secret providing zcow2 AES key or LUKS passphrase"},
            {},
        },
};

// A named preset for the overlap checks. Bit i of the mask belongs to
// overlap_bool_option_names[i], and the boolean option of that name can override the preset's bit.
struct OverlapTemplate {
    const char *name;
    int mask;
};
// zcow2_update_options_prepare searches this table by exact name. The help text and the error
// message for an unknown value spell the names out by hand, so a new row needs both of them
// extended.
constexpr OverlapTemplate overlap_templates[] = {
    {"none", ZCOW2_OL_NONE},
    {"constant", ZCOW2_OL_CONSTANT},
    {"cached", ZCOW2_OL_CACHED},
    {"all", ZCOW2_OL_ALL},
};

// ---- Header ----

int zcow2_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    // The buffer must hold a complete version 3 header, even for a version 2 image. Versions above
    // 3 match as well, so such an image is still recognised as this format and zcow2_do_open can
    // refuse it with a message that names the version.
    if (buf_size >= ZCOW2_HEADER_V3_SIZE && zc_be32(buf + ZH_MAGIC) == ZCOW_MAGIC &&
        zc_be32(buf + ZH_VERSION) >= 2) {
        return 100;
    }
    return 0;
}

// Decodes the big-endian fields without judging them; zcow2_do_open does the checks. The buffer
// must hold ZCOW2_HEADER_V3_SIZE bytes.
void header_from_buf(Zcow2Header *h, const uint8_t *b)
{
    h->magic = zc_be32(b + ZH_MAGIC);
    h->version = zc_be32(b + ZH_VERSION);
    h->backing_file_offset = zc_be64(b + ZH_BACKING_FILE_OFFSET);
    h->backing_file_size = zc_be32(b + ZH_BACKING_FILE_SIZE);
    h->cluster_bits = zc_be32(b + ZH_CLUSTER_BITS);
    h->size = zc_be64(b + ZH_SIZE);
    h->crypt_method = zc_be32(b + ZH_CRYPT_METHOD);
    h->l1_size = zc_be32(b + ZH_L1_SIZE);
    h->l1_table_offset = zc_be64(b + ZH_L1_TABLE_OFFSET);
    h->refcount_table_offset = zc_be64(b + ZH_REFCOUNT_TABLE_OFFSET);
    h->refcount_table_clusters = zc_be32(b + ZH_REFCOUNT_TABLE_CLUSTERS);
    h->nb_snapshots = zc_be32(b + ZH_NB_SNAPSHOTS);
    h->snapshots_offset = zc_be64(b + ZH_SNAPSHOTS_OFFSET);
    // The last five fields exist only from version 3 on. In a version 2 image these bytes belong
    // to whatever follows the shorter header, so zcow2_do_open replaces the decoded values with
    // fixed ones before using them.
    h->incompatible_features = zc_be64(b + ZH_INCOMPATIBLE_FEATURES);
    h->compatible_features = zc_be64(b + ZH_COMPATIBLE_FEATURES);
    h->autoclear_features = zc_be64(b + ZH_AUTOCLEAR_FEATURES);
    h->refcount_order = zc_be32(b + ZH_REFCOUNT_ORDER);
    h->header_length = zc_be32(b + ZH_HEADER_LENGTH);
}

// The bytes used by one extension, or -ENOSPC.
int header_ext_add(uint8_t *buf, uint32_t magic, const void *s, size_t len, size_t buflen)
{
    // An extension is an 8-byte frame followed by its payload padded to a multiple of 8. A 5-byte
    // payload takes 8 + 8 = 16 bytes and an empty one takes 8. The length field holds the unpadded
    // 5, and the padding is not written here, so the caller must pass a zeroed buffer.
    size_t ext_len = 8 + ROUND_UP(len, size_t(8));
    if (buflen < ext_len) {
        return -ENOSPC;
    }
    zc_put_be32(buf, magic);
    zc_put_be32(buf + 4, uint32_t(len));
    // The end marker comes with a null pointer and length 0, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (len) {
        memcpy(buf + 8, s, len);
    }
    return int(ext_len);
}

// Translates the unsupported bits into names with the feature table stored in the image. Each bit
// that gets a name is removed from the mask, and what remains is printed as one hexadecimal
// number. With mask 0x14 and a table naming only bit 2 as "foo", the text is "foo, Unknown
// incompatible feature: 10". A null table leaves the whole mask in hexadecimal.
void report_unsupported_feature(Error **errp, const Zcow2Feature *table, uint64_t mask)
{
    std::string features;
    while (table && table->name[0] != '\0') {
        // The bit number comes from the image, and shifting a 64-bit value by 64 or more is
        // undefined, so larger numbers are skipped.
        if (table->type == ZCOW2_FEAT_TYPE_INCOMPATIBLE && table->bit < 64 &&
            (mask & (1ULL << table->bit))) {
            if (!features.empty()) {
                features += ", ";
            }
            // A name may fill its field without a terminator, so its length is limited by the size
            // of the field.
            features.append(table->name, strnlen(table->name, sizeof(table->name)));
            mask &= ~(1ULL << table->bit);
        }
        table++;
    }
    if (mask) {
        if (!features.empty()) {
            features += ", ";
        }
        char text[64];
        snprintf(text, sizeof(text), "Unknown incompatible feature: %" PRIx64, mask);
        features += text;
    }
    error_set_generic(errp, "Unsupported zcow2 feature(s): %s", features.c_str());
}

// Walks the extensions from start_offset to end_offset (see the header
// comment of the format).  0, or 1, 2, 3 for the failed frame read, too
// long and unreadable backing formats, or a negative errno.
int zcow2_read_extensions(BlockNode *bs, uint64_t start_offset, uint64_t end_offset,
                          Zcow2Feature **p_feature_table, int flags, bool *need_update_header,
                          Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t offset = start_offset;
    int ret;

    if (need_update_header) {
        *need_update_header = false;
    }
    // Each round reads one 8-byte frame, makes sure the payload ends inside the area, handles it
    // and steps over the padded payload. The walk ends at the end marker or when the area is used
    // up, so an image without a marker is accepted too.
    while (offset < end_offset) {
        uint8_t frame[8];
        ret = bdrv_pread(bs->file, int64_t(offset), frame, 8);
        if (ret < 0) {
            error_set_errno(errp, -ret,
                            "zcow2_read_extension: ERROR: pread fail from offset %llu",
                            (unsigned long long)offset);
            return 1;
        }
        uint32_t magic = zc_be32(frame);
        uint32_t len = zc_be32(frame + 4);
        offset += 8;
        // The first comparison keeps the subtraction in the second from wrapping. With end_offset
        // 200 and a payload starting at 192, a length of 8 passes and 9 is refused. Since the area
        // ends within the first cluster, this also keeps the later allocations small and the casts
        // of len to int in range.
        if (offset > end_offset || len > end_offset - offset) {
            error_set_generic(errp, "Header extension too large");
            return -EINVAL;
        }

        switch (magic) {
        case ZCOW2_EXT_MAGIC_END:
            return 0;

        case ZCOW2_EXT_MAGIC_BACKING_FORMAT: {
            // The length must stay below the field size so that the terminator still fits. With a
            // 16-byte field the longest accepted name has 15 characters.
            if (len >= ZCOW2_BACKING_FORMAT_FIELD) {
                error_set_generic(errp, "ERROR: ext_backing_format: len=%u too large (>=%zu)", len,
                                  ZCOW2_BACKING_FORMAT_FIELD);
                return 2;
            }
            char fmt[ZCOW2_BACKING_FORMAT_FIELD] = {};
            ret = bdrv_pread(bs->file, int64_t(offset), fmt, int(len));
            if (ret < 0) {
                error_set_errno(errp, -ret, "ERROR: ext_backing_format: Could not read format name");
                return 3;
            }
            fmt[len] = '\0';
            bs->backing_format = fmt;
            // The name is kept twice: the node's copy is for the block layer, and this one is what
            // zcow2_update_header writes back. The old string is freed first because an image may
            // carry the extension more than once, in which case the last one counts.
            g_free(s->image_backing_format);
            s->image_backing_format = g_strdup(fmt);
            break;
        }

        case ZCOW2_EXT_MAGIC_FEATURE_TABLE:
            // The table is wanted only when zcow2_do_open needs names for unsupported bits. A
            // normal open passes a null pointer and steps over the payload, as zcow2_update_header
            // writes a table of its own. The caller owns the returned table and frees it with
            // g_free.
            if (p_feature_table) {
                // An all-zero entry ends the table.
                auto *feature_table = static_cast<Zcow2Feature *>(g_malloc0(size_t(len) + 96));
                ret = bdrv_pread(bs->file, int64_t(offset), feature_table, int(len));
                if (ret < 0) {
                    error_set_errno(errp, -ret, "ERROR: ext_feature_table: Could not read table");
                    g_free(feature_table);
                    return ret;
                }
                *p_feature_table = feature_table;
            }
            break;

        case ZCOW2_EXT_MAGIC_CRYPTO_HEADER:
            // The method must already have been copied from the header into the state when the
            // walk meets this extension, so zcow2_do_open sets it before the main walk.
            if (s->crypt_method_header != 2) {
                error_set_generic(errp,
                                  "CRYPTO header extension only expected with LUKS encryption "
                                  "method");
                return -EINVAL;
            }
            // The payload is exactly two big-endian 64-bit values, offset and length, as
            // zcow2_update_header writes them.
            if (len != sizeof(Zcow2CryptoHeaderExtension)) {
                error_set_generic(errp, "CRYPTO header extension size %u, but expected size %zu",
                                  len, sizeof(Zcow2CryptoHeaderExtension));
                return -EINVAL;
            }
            {
                uint8_t data[16];
                ret = bdrv_pread(bs->file, int64_t(offset), data, 16);
                if (ret < 0) {
                    error_set_errno(errp, -ret, "Unable to read CRYPTO header extension");
                    return ret;
                }
                s->crypto_header.offset = zc_be64(data);
                s->crypto_header.length = zc_be64(data + 8);
            }
            // zcow2_crypto_hdr_init_func places the header at the start of a cluster, so any other
            // offset is refused. Whether the range lies within what a file can have is checked per
            // access in crypto_hdr_file_offset.
            if ((s->crypto_header.offset % uint64_t(s->cluster_size)) != 0) {
                error_set_generic(errp,
                                  "Encryption header offset '%llu' is not a multiple of cluster "
                                  "size '%u'",
                                  (unsigned long long)s->crypto_header.offset,
                                  unsigned(s->cluster_size));
                return -EINVAL;
            }
            {
                unsigned cflags = 0;
                if (flags & BDRV_O_NO_IO) {
                    cflags |= ZCRYPTO_BLOCK_OPEN_NO_IO;
                }
                // A second pointer replaces the first; its context is not
                // leaked.
                zcrypto_block_free(s->crypto);
                // Opening the context calls back into zcow2_crypto_hdr_read_func with this node,
                // and that function relies on the offset and length stored just above. It also
                // needs s->crypto_opts, so zcow2_update_options has to run before the extension
                // walk.
                s->crypto = zcrypto_block_open(s->crypto_opts, "encrypt.",
                                               zcow2_crypto_hdr_read_func, bs, cflags, errp);
                if (!s->crypto) {
                    return -EINVAL;
                }
            }
            break;

        case ZCOW2_EXT_MAGIC_BITMAPS: {
            // The payload has a fixed layout: a 4-byte count, 4 reserved bytes, an 8-byte
            // directory size and an 8-byte directory offset, 24 bytes in all.
            if (len != 24) {
                error_set_generic(errp, "bitmaps_ext: Invalid extension length");
                return -EINVAL;
            }
            // A program that writes the image without knowing about bitmaps clears this autoclear
            // bit, so a missing bit means the bitmaps may be stale. They are then ignored:
            // nb_bitmaps stays unset, and the header update requested below writes a header
            // without the extension.
            if (!(s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS)) {
                if (s->zcow_version < 3) {
                    warn_report("This zcow2 v2 image contains bitmaps, but they may have been "
                                "modified by a program without persistent bitmap support; so now "
                                "they must all be considered inconsistent");
                } else {
                    warn_report("a program lacking bitmap support modified this file, so all "
                                "bitmaps are now considered inconsistent");
                }
                error_printf("Some clusters may be leaked, run 'zyva-img check -r' on the image "
                             "file to fix.");
                if (need_update_header) {
                    *need_update_header = true;
                }
                break;
            }
            uint8_t data[24];
            ret = bdrv_pread(bs->file, int64_t(offset), data, 24);
            if (ret < 0) {
                error_set_errno(errp, -ret, "bitmaps_ext: Could not read ext header");
                return ret;
            }
            uint32_t nb_bitmaps = zc_be32(data);
            uint32_t reserved = zc_be32(data + 4);
            uint64_t dir_size = zc_be64(data + 8);
            uint64_t dir_offset = zc_be64(data + 16);
            if (reserved != 0) {
                error_set_generic(errp, "bitmaps_ext: Reserved field is not zero");
                return -EINVAL;
            }
            if (nb_bitmaps > ZCOW2_MAX_BITMAPS) {
                error_set_generic(errp,
                                  "bitmaps_ext: Image has %u bitmaps, exceeding the ZYVA "
                                  "supported maximum of %d",
                                  nb_bitmaps, int(ZCOW2_MAX_BITMAPS));
                return -EINVAL;
            }
            // A header without bitmaps carries no such extension, because zcow2_update_header
            // leaves it out when the count is zero. A count of zero is therefore treated as
            // damage.
            if (nb_bitmaps == 0) {
                error_set_generic(errp, "found bitmaps extension with zero bitmaps");
                return -EINVAL;
            }
            if (offset_into_cluster(s, int64_t(dir_offset))) {
                error_set_generic(errp, "bitmaps_ext: invalid bitmap directory offset");
                return -EINVAL;
            }
            if (dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_set_generic(errp,
                                  "bitmaps_ext: bitmap directory size (%llu) exceeds the maximum "
                                  "supported size (%d)",
                                  (unsigned long long)dir_size,
                                  int(ZCOW2_MAX_BITMAP_DIRECTORY_SIZE));
                return -EINVAL;
            }
            // The three values reach the state only after every check on them has passed. From
            // here on zcow2_update_header writes them back, and zcow2_truncate refuses to resize
            // the image.
            s->nb_bitmaps = nb_bitmaps;
            s->bitmap_directory_offset = dir_offset;
            s->bitmap_directory_size = dir_size;
            break;
        }

        // An extension of unknown type is kept with its payload, so that zcow2_update_header,
        // which rebuilds the whole first cluster, can write it back instead of losing it.
        default: {
            auto *uext = static_cast<Zcow2UnknownHeaderExtension *>(
                g_malloc0(sizeof(Zcow2UnknownHeaderExtension) + len));
            uext->magic = magic;
            uext->len = len;
            // The entry is linked before its payload is read, so that after a failed read the list
            // still owns it and zcow2_free_state releases it. Inserting at the head means the next
            // header write puts the unknown extensions in reverse order.
            ilist_insert_head<&Zcow2UnknownHeaderExtension::next>(&s->unknown_header_ext, uext);
            ret = bdrv_pread(bs->file, int64_t(offset), uext->data, int(len));
            if (ret < 0) {
                error_set_errno(errp, -ret, "ERROR: unknown extension: Could not read data");
                return ret;
            }
            break;
        }
        }
        // A 5-byte payload moves the walk on by 8 bytes. The padding of the last extension may
        // carry the offset up to 7 bytes past the end of the area, which just ends the loop.
        offset += ROUND_UP(uint64_t(len), uint64_t(8));
    }
    return 0;
}

void cleanup_unknown_header_ext(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    // The head is read anew in every round, because the entry it pointed to has been unlinked and
    // freed.
    while (Zcow2UnknownHeaderExtension *uext = s->unknown_header_ext.first) {
        ilist_remove<&Zcow2UnknownHeaderExtension::next>(uext);
        g_free(uext);
    }
}

// The file offset of [offset, offset + buflen) of the encryption header,
// or -1 with errp set when the range leaves the header or the file.
int64_t crypto_hdr_file_offset(Zcow2State *s, size_t offset, size_t buflen, Error **errp)
{
    const Zcow2CryptoHeaderExtension &h = s->crypto_header;
    // Testing buflen first keeps the subtraction from wrapping. For a header of 1000 bytes, 100
    // bytes at offset 900 are allowed and at offset 901 they are not.
    if (buflen > h.length || offset > h.length - buflen) {
        error_set_generic(errp, "Request for data outside of extension header");
        return -1;
    }
    // The image names the header's place: it must be one the file can have.
    if (buflen > size_t(INT_MAX) || h.offset > uint64_t(INT64_MAX) ||
        offset + buflen > uint64_t(INT64_MAX) - h.offset) {
        error_set_generic(errp, "Request for data outside of extension header");
        return -1;
    }
    // The sum is known to fit a signed 64-bit value by now, so the result is not negative and
    // cannot be mistaken for the error value -1.
    return int64_t(h.offset + offset);
}

} // namespace

// Read callback for the encryption layer, which addresses its header from zero. The opaque pointer
// is the node, whose state tells where in the file the header lies. It returns the full length
// asked for, or -1 with errp set.
ssize_t zcow2_crypto_hdr_read_func(ZCryptoBlock *block, size_t offset, uint8_t *buf, size_t buflen,
                                   void *opaque, Error **errp)
{
    auto *bs = static_cast<BlockNode *>(opaque);
    int64_t at = crypto_hdr_file_offset(zcow2_state(bs), offset, buflen, errp);
    if (at < 0) {
        return -1;
    }
    // The cast is in range because crypto_hdr_file_offset has refused lengths above INT_MAX.
    int ret = bdrv_pread(bs->file, at, buf, int(buflen));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read encryption header");
        return -1;
    }
    return ssize_t(buflen);
}

// Write counterpart of the read callback, with the same range check. The bounds come from
// s->crypto_header, so while its length is still zero every non-empty write is refused;
// zcow2_crypto_hdr_init_func has to set it first when a new header is made.
ssize_t zcow2_crypto_hdr_write_func(ZCryptoBlock *block, size_t offset, const uint8_t *buf,
                                    size_t buflen, void *opaque, Error **errp)
{
    auto *bs = static_cast<BlockNode *>(opaque);
    int64_t at = crypto_hdr_file_offset(zcow2_state(bs), offset, buflen, errp);
    if (at < 0) {
        return -1;
    }
    int ret = bdrv_pwrite(bs->file, at, buf, int(buflen));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not write encryption header");
        return -1;
    }
    return ssize_t(buflen);
}

// Reserves clusters for a new encryption header and records their place in the state. The image
// header names them only after a later zcow2_update_header writes the extension. It returns 0 on
// success, unlike the read and write callbacks, which return a length.
ssize_t zcow2_crypto_hdr_init_func(ZCryptoBlock *block, size_t headerlen, void *opaque,
                                   Error **errp)
{
    auto *bs = static_cast<BlockNode *>(opaque);
    Zcow2State *s = zcow2_state(bs);
    int64_t ret;
    int64_t clusterlen;

    ret = zcow2_alloc_clusters(bs, headerlen);
    if (ret < 0) {
        error_set_errno(errp, -int(ret), "Cannot allocate cluster for LUKS header size %zu",
                        headerlen);
        return -1;
    }
    // Offset and length must be set before the encryption layer writes its header, because the
    // write callback checks each request against them.
    s->crypto_header.length = headerlen;
    s->crypto_header.offset = uint64_t(ret);

    // Freshly allocated clusters never overlap metadata.
    clusterlen = int64_t(size_to_clusters(s, headerlen)) * s->cluster_size;
    // The whole run of clusters is checked, not just the header's own bytes, since the zero fill
    // below writes up to the end of the last cluster.
    g_assert(zcow2_pre_write_overlap_check(bs, 0, ret, clusterlen) == 0);

    // Zeroes from the header's end to the end of its last cluster.
    if (clusterlen > int64_t(headerlen)) {
        // With 64 KiB clusters a header of 100000 bytes takes two clusters, 131072 bytes, so the
        // last 31072 bytes are zeroed here. They would otherwise keep whatever the file held at
        // that place.
        size_t fill = size_t(clusterlen) - headerlen;
        void *zeroes = g_malloc0(fill);
        int r = bdrv_pwrite(bs->file, ret + int64_t(headerlen), zeroes, int(fill));
        g_free(zeroes);
        if (r < 0) {
            error_set_errno(errp, -r, "Could not zero fill encryption header");
            return -1;
        }
    }
    return 0;
}

// Rebuilds the entire first cluster from memory and writes it in one go: fixed fields, unknown
// header fields, extensions, end marker and backing file name, in this order. Anything not held in
// the state or the node is lost from the header, so the extensions and names must have been loaded
// before this is called. It returns -ENOSPC when the parts do not fit into one cluster.
int zcow2_update_header(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    size_t buflen = size_t(s->cluster_size);
    int ret;
    uint8_t *buf;
    size_t header_length;
    uint64_t total_size;
    uint32_t refcount_table_clusters;

    if (buflen < ZCOW2_HEADER_V3_SIZE) {
        return -ENOSPC;
    }
    // The buffer is aligned to what the file's node asks for, so the write below can go out
    // without another copy.
    buf = static_cast<uint8_t *>(zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs), buflen));
    if (!buf) {
        return -ENOMEM;
    }
    memset(buf, 0, buflen);

    total_size = uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE;
    // The table size in memory counts 8-byte entries, and a cluster holds 2^(cluster_bits - 3) of
    // them. With 64 KiB clusters that is 8192, so 16384 entries give 2 clusters. zcow2_do_open
    // does the opposite conversion.
    refcount_table_clusters = s->refcount_table_size >> (s->cluster_bits - 3);

    zc_put_be32(buf + ZH_MAGIC, ZCOW_MAGIC);
    zc_put_be32(buf + ZH_VERSION, uint32_t(s->zcow_version));
    zc_put_be32(buf + ZH_CLUSTER_BITS, uint32_t(s->cluster_bits));
    zc_put_be64(buf + ZH_SIZE, total_size);
    zc_put_be32(buf + ZH_CRYPT_METHOD, s->crypt_method_header);
    zc_put_be32(buf + ZH_L1_SIZE, uint32_t(s->l1_size));
    zc_put_be64(buf + ZH_L1_TABLE_OFFSET, s->l1_table_offset);
    zc_put_be64(buf + ZH_REFCOUNT_TABLE_OFFSET, s->refcount_table_offset);
    zc_put_be32(buf + ZH_REFCOUNT_TABLE_CLUSTERS, refcount_table_clusters);
    zc_put_be32(buf + ZH_NB_SNAPSHOTS, s->nb_snapshots);
    zc_put_be64(buf + ZH_SNAPSHOTS_OFFSET, s->snapshots_offset);
    zc_put_be64(buf + ZH_INCOMPATIBLE_FEATURES, s->incompatible_features);
    zc_put_be64(buf + ZH_COMPATIBLE_FEATURES, s->compatible_features);
    zc_put_be64(buf + ZH_AUTOCLEAR_FEATURES, s->autoclear_features);
    zc_put_be32(buf + ZH_REFCOUNT_ORDER, uint32_t(s->refcount_order));
    // The stored length includes the unknown fields, so a reader finds the first extension right
    // behind them.
    zc_put_be32(buf + ZH_HEADER_LENGTH,
                uint32_t(ZCOW2_HEADER_V3_SIZE + s->unknown_header_fields_size));

    switch (s->zcow_version) {
    case 2:
        header_length = ZCOW2_HEADER_V2_SIZE;
        // In version 2 the extensions start directly after the shorter header, where the version 3
        // fields were just written. Those bytes are zeroed again so that none of them shows
        // between or behind the extensions.
        memset(buf + ZCOW2_HEADER_V2_SIZE, 0, ZCOW2_HEADER_V3_SIZE - ZCOW2_HEADER_V2_SIZE);
        break;
    case 3:
        header_length = ZCOW2_HEADER_V3_SIZE;
        break;
    default:
        ret = -EINVAL;
        goto fail;
    }

    {
        uint8_t *p = buf + header_length;
        size_t room = buflen - header_length;

        // These are fields of a longer header that zcow2_do_open could not interpret. They go back
        // unchanged, directly after the known fields, to agree with the header length stored
        // above.
        if (s->unknown_header_fields_size) {
            if (room < s->unknown_header_fields_size) {
                ret = -ENOSPC;
                goto fail;
            }
            memcpy(p, s->unknown_header_fields, s->unknown_header_fields_size);
            p += s->unknown_header_fields_size;
            room -= s->unknown_header_fields_size;
        }

        // Appends one extension and moves the write position and the remaining room together, so
        // that their sum stays at the end of the cluster. When the extension does not fit, neither
        // moves and the error goes to the caller.
        auto add = [&](uint32_t magic, const void *data, size_t len) {
            int r = header_ext_add(p, magic, data, len, room);
            if (r < 0) {
                return r;
            }
            p += r;
            room -= size_t(r);
            return 0;
        };

        if (s->image_backing_format) {
            ret = add(ZCOW2_EXT_MAGIC_BACKING_FORMAT, s->image_backing_format,
                      strlen(s->image_backing_format));
            if (ret < 0) {
                goto fail;
            }
        }
        // Offset 0 stands for no encryption header. It cannot be a real place, because the image
        // header itself occupies the first cluster.
        if (s->crypto_header.offset != 0) {
            uint8_t data[16];
            zc_put_be64(data, s->crypto_header.offset);
            zc_put_be64(data + 8, s->crypto_header.length);
            ret = add(ZCOW2_EXT_MAGIC_CRYPTO_HEADER, data, sizeof(data));
            if (ret < 0) {
                goto fail;
            }
        }
        // The table gives names to the feature bits, so that a program lacking one can say which
        // it is, as report_unsupported_feature does. Version 2 headers have no feature fields and
        // get no table.
        if (s->zcow_version >= 3) {
            Zcow2Feature features[3] = {
                {ZCOW2_FEAT_TYPE_INCOMPATIBLE, 0, "dirty bit"},
                {ZCOW2_FEAT_TYPE_INCOMPATIBLE, 1, "corrupt bit"},
                {ZCOW2_FEAT_TYPE_COMPATIBLE, 0, "lazy refcounts"},
            };
            ret = add(ZCOW2_EXT_MAGIC_FEATURE_TABLE, features, sizeof(features));
            if (ret < 0) {
                goto fail;
            }
        }
        if (s->nb_bitmaps > 0) {
            // Starting from zeroes leaves the reserved word at offset 4 zero, which
            // zcow2_read_extensions insists on.
            uint8_t data[24] = {};
            zc_put_be32(data, s->nb_bitmaps);
            zc_put_be64(data + 8, s->bitmap_directory_size);
            zc_put_be64(data + 16, s->bitmap_directory_offset);
            ret = add(ZCOW2_EXT_MAGIC_BITMAPS, data, sizeof(data));
            if (ret < 0) {
                goto fail;
            }
        }
        for (Zcow2UnknownHeaderExtension *uext = s->unknown_header_ext.first; uext;
             uext = uext->next.next) {
            ret = add(uext->magic, uext->data, uext->len);
            if (ret < 0) {
                goto fail;
            }
        }
        // The marker is a bare 8-byte frame. It has to come before the backing file name, or a
        // reader would take the name for another extension.
        ret = add(ZCOW2_EXT_MAGIC_END, nullptr, 0);
        if (ret < 0) {
            goto fail;
        }

        // The name follows the last extension, and its offset in the header also tells
        // zcow2_do_open where the extension area ends. Without a backing file both header fields
        // keep the zeroes from the memset, which means that there is none.
        if (s->image_backing_file) {
            size_t backing_file_len = strlen(s->image_backing_file);
            if (room < backing_file_len) {
                ret = -ENOSPC;
                goto fail;
            }
            // No terminator.
            memcpy(p, s->image_backing_file, backing_file_len);
            zc_put_be64(buf + ZH_BACKING_FILE_OFFSET, uint64_t(p - buf));
            zc_put_be32(buf + ZH_BACKING_FILE_SIZE, uint32_t(backing_file_len));
        }
    }

    // The full cluster is written, zero tail included, so remains of a longer earlier header
    // disappear. There is no flush here; a caller that depends on the order on disk must see to
    // it.
    ret = bdrv_pwrite(bs->file, 0, buf, int(buflen));
    if (ret < 0) {
        goto fail;
    }
    ret = 0;
// Success comes through here as well, with ret set to 0, so the buffer is released in one place.
fail:
    zyva_vfree(buf);
    return ret;
}

// Marks the image as possibly having outdated refcounts, which lets refcount updates be postponed.
// Only the 8-byte feature field is written, not the whole header. Calling it again while the bit
// is set costs nothing, and version 2 images must not get here because they have no such field.
int zcow2_mark_dirty(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    g_assert(s->zcow_version >= 3);
    if (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) {
        return 0;
    }
    uint8_t val[8];
    zc_put_be64(val, s->incompatible_features | ZCOW2_INCOMPAT_DIRTY);
    int ret = bdrv_pwrite(bs->file, ZH_INCOMPATIBLE_FEATURES, val, sizeof(val));
    if (ret < 0) {
        return ret;
    }
    // The bit must be durable before the caller puts off any refcount update. Without the flush,
    // later metadata could reach the disk first, and after a crash the image would look clean with
    // wrong refcounts.
    ret = bdrv_flush(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    // Only once the bit is on disk.
    s->incompatible_features |= ZCOW2_INCOMPAT_DIRTY;
    return 0;
}

// Writes the cached metadata out first and only then the header without the dirty bit. In the
// other order, a crash in between would leave an image that claims to be clean while its refcounts
// are stale. On an image that is not dirty it does nothing.
int zcow2_mark_clean(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    if (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) {
        // Cleared first: a failed flush leaves the image dirty on disk.
        s->incompatible_features &= ~ZCOW2_INCOMPAT_DIRTY;
        int ret = zcow2_flush_caches(bs);
        if (ret < 0) {
            return ret;
        }
        return zcow2_update_header(bs);
    }
    return 0;
}

// The bit is set in memory before the header write, so the node counts as corrupt even if the
// write fails. Once it is on disk, zcow2_do_open refuses to open the image read-write except for a
// check.
int zcow2_mark_corrupt(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    s->incompatible_features |= ZCOW2_INCOMPAT_CORRUPT;
    return zcow2_update_header(bs);
}

// The reverse of zcow2_mark_corrupt. Here the bit stays set until the caches are written out, so a
// failed flush leaves the image marked corrupt both in memory and on disk.
int zcow2_mark_consistent(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    if (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT) {
        int ret = zcow2_flush_caches(bs);
        if (ret < 0) {
            return ret;
        }
        s->incompatible_features &= ~ZCOW2_INCOMPAT_CORRUPT;
        return zcow2_update_header(bs);
    }
    return 0;
}

// Runs the refcount check and, after a repair, clears the dirty and corrupt bits. The callers hold
// s->lock. Leaked clusters do not stand in the way of clearing the bits, since only check errors
// and corruptions are tested. With fix equal to zero the bits are left alone.
int zcow2_check_locked(BlockNode *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    int ret = zcow2_check_refcounts(bs, result, fix);
    if (ret < 0) {
        return ret;
    }
    // A repair that left nothing behind makes the image trustworthy again.
    if (fix && result->check_errors == 0 && result->corruptions == 0) {
        ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            return ret;
        }
        return zcow2_mark_consistent(bs);
    }
    return ret;
}

namespace {

void zcow2_free_state(BlockNode *bs);

// The state of a node whose driver was dropped: freed at the node's close
// without writing anything.
void zcow2_free_orphaned_state(BlockNode *bs)
{
    // zcow2_free_state does not release these two buffers, so they are freed here, as zcow2_close
    // does for a node that still has its driver.
    Zcow2State *s = zcow2_state(bs);
    g_free(s->cluster_cache);
    zyva_vfree(s->cluster_data);
    zcow2_free_state(bs);
}

} // namespace

// Detaches the driver but leaves the state in place. The caller may be deep inside a request that
// still uses it: zcow2_signal_corruption, for one, writes to the state after this returns. The
// hook set here lets the node's close release it.
void zcow2_drop_driver(BlockNode *bs)
{
    bs->drv = nullptr;
    bs->free_orphaned_state = zcow2_free_orphaned_state;
}

void zcow2_signal_corruption(BlockNode *bs, bool fatal, int64_t offset, int64_t size,
                             const char *fmt, ...)
{
    Zcow2State *s = zcow2_state(bs);
    // A read-only node cannot record the corrupt bit in its header, so for it a fatal event is
    // handled as a non-fatal one and the driver stays attached.
    fatal = fatal && !bdrv_is_read_only(bs);

    // After the first report, further non-fatal events are dropped. A fatal one still gets through
    // once after non-fatal ones, because the image has not been marked yet; as soon as the corrupt
    // bit is set, fatal events are dropped as well.
    if (s->signaled_corruption &&
        (!fatal || (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT))) {
        return;
    }

    va_list ap;
    va_start(ap, fmt);
    char *message = g_strdup_vprintf(fmt, ap);
    va_end(ap);

    if (fatal) {
        fprintf(stderr,
                "zcow2: Marking image as corrupt: %s; further corruption events will be "
                "suppressed\n",
                message);
    } else {
        fprintf(stderr,
                "zcow2: Image is corrupt: %s; further non-fatal corruption events will be "
                "suppressed\n",
                message);
    }

    const char *node_name = bdrv_get_node_name(bs);
    // A negative offset or size means that the caller does not know it, and the event then reports
    // the value as absent.
    zapi_event_send_block_image_corrupted(bdrv_get_device_name(bs), *node_name != '\0', node_name,
                                          message, offset >= 0, offset, size >= 0, size, fatal,
                                          &error_abort);
    g_free(message);

    if (fatal) {
        zcow2_mark_corrupt(bs);
        // No further requests reach the driver.
        zcow2_drop_driver(bs);
    }
    s->signaled_corruption = true;
}

// Checks the place and size of a table that the image names, before anything is allocated or read
// for it. The size limit gives -EFBIG, a bad offset -EINVAL. The offset must be cluster-aligned
// even when the table has no entries.
int zcow2_validate_table(BlockNode *bs, uint64_t offset, uint64_t entries, size_t entry_len,
                         int64_t max_size_bytes, const char *table_name, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    // The limit is divided instead of multiplying the untested count, which could overflow. With a
    // limit of 32 MiB and 8-byte entries, 4194304 entries pass and one more fails. After this the
    // product used below is known to be within the limit.
    if (entries > uint64_t(max_size_bytes) / entry_len) {
        error_set_generic(errp, "%s too large", table_name);
        return -EFBIG;
    }
    // Checked so that offset + size cannot overflow.
    if ((INT64_MAX - entries * entry_len < offset) ||
        (offset_into_cluster(s, int64_t(offset)) != 0)) {
        error_set_generic(errp, "%s offset invalid", table_name);
        return -EINVAL;
    }
    return 0;
}

namespace {

// The active tables lie inside the file: a write to one past its end
// would grow the file to wherever it points.
int validate_table_in_file(BlockNode *bs, uint64_t offset, uint64_t bytes, const char *table_name,
                           Error **errp)
{
    // An empty table occupies no bytes, so its offset may lie anywhere.
    if (!bytes) {
        return 0;
    }
    int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        error_set_errno(errp, -int(file_length), "Could not get the image file's length");
        return int(file_length);
    }
    // The sum cannot wrap, because zcow2_validate_table has accepted the same offset and size
    // before each call. Keep that order.
    if (offset + bytes > uint64_t(file_length)) {
        error_set_generic(errp, "%s lies past the end of the image file", table_name);
        return -EINVAL;
    }
    return 0;
}

// ---- Runtime options ----

void read_cache_sizes(BlockNode *bs, ZyvaOpts *opts, uint64_t *l2_cache_size,
                      uint64_t *l2_cache_entry_size, uint64_t *refcount_cache_size, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t combined_cache_size;
    // Whether an option was given is remembered apart from its value, because 0 is both the
    // default below and something the user may pass.
    bool l2_cache_size_set = zyva_opt_get(opts, ZCOW2_OPT_L2_CACHE_SIZE);
    bool refcount_cache_size_set = zyva_opt_get(opts, ZCOW2_OPT_REFCOUNT_CACHE_SIZE);
    bool combined_cache_size_set = zyva_opt_get(opts, ZCOW2_OPT_CACHE_SIZE);

    combined_cache_size = zyva_opt_get_size(opts, ZCOW2_OPT_CACHE_SIZE, 0);
    *l2_cache_size = zyva_opt_get_size(opts, ZCOW2_OPT_L2_CACHE_SIZE, 0);
    *refcount_cache_size = zyva_opt_get_size(opts, ZCOW2_OPT_REFCOUNT_CACHE_SIZE, 0);
    *l2_cache_entry_size =
        zyva_opt_get_size(opts, ZCOW2_OPT_L2_CACHE_ENTRY_SIZE, uint64_t(s->cluster_size));

    // With a total given, the parts must add up to it. If one part is given, the other gets the
    // rest: cache-size 10 MiB with l2-cache-size 8 MiB leaves 2 MiB for refcount blocks. All three
    // together are refused even if they would add up. The comparisons above the subtraction keep
    // it from going below zero.
    if (combined_cache_size_set) {
        if (l2_cache_size_set && refcount_cache_size_set) {
            error_set_generic(errp, "cache-size, l2-cache-size and refcount-cache-size may not "
                                    "be set the same time");
            return;
        }
        if (*l2_cache_size > combined_cache_size) {
            error_set_generic(errp, "l2-cache-size may not exceed cache-size");
            return;
        }
        if (*refcount_cache_size > combined_cache_size) {
            error_set_generic(errp, "refcount-cache-size may not exceed cache-size");
            return;
        }
        if (l2_cache_size_set) {
            *refcount_cache_size = combined_cache_size - *l2_cache_size;
        } else if (refcount_cache_size_set) {
            *l2_cache_size = combined_cache_size - *refcount_cache_size;
        } else {
            *refcount_cache_size = combined_cache_size / (DEFAULT_L2_REFCOUNT_SIZE_RATIO + 1);
            *l2_cache_size = combined_cache_size - *refcount_cache_size;
        }
    } else {
        // Without a total, a missing part is derived from the other by the fixed ratio. With
        // nothing given and 64 KiB clusters, the sizes are 1 MiB and 256 KiB; with only a refcount
        // cache of 1 MiB, the L2 cache gets 4 MiB.
        if (!l2_cache_size_set && !refcount_cache_size_set) {
            *l2_cache_size = std::max(DEFAULT_L2_CACHE_MAX_SIZE, uint64_t(s->cluster_size) * 8);
            *refcount_cache_size = *l2_cache_size / DEFAULT_L2_REFCOUNT_SIZE_RATIO;
        } else if (!l2_cache_size_set) {
            *l2_cache_size = *refcount_cache_size * DEFAULT_L2_REFCOUNT_SIZE_RATIO;
        } else if (!refcount_cache_size_set) {
            *refcount_cache_size = *l2_cache_size / DEFAULT_L2_REFCOUNT_SIZE_RATIO;
        }
    }

    // An entry holds one slice of an L2 table. A power of two no larger than the cluster makes
    // slices divide the table evenly: entries of 4096 bytes cut a 64 KiB table into 16 slices.
    if (*l2_cache_entry_size < 512 || *l2_cache_entry_size > uint64_t(s->cluster_size) ||
        !is_power_of_2(*l2_cache_entry_size)) {
        error_set_generic(errp,
                          "L2 cache entry size must be a power of two between %d and the cluster "
                          "size (%d)",
                          512, s->cluster_size);
        return;
    }
}

// First half of an option change: parses and checks everything and builds the new caches in r,
// which must be zeroed on entry. The options in force in the state stay as they are, so the caller
// can still go either way: zcow2_update_options_commit after success, zcow2_update_options_abort
// after failure, also when r is only partly filled. Flushing the caches and clearing the dirty bit
// do happen here, since both can fail.
int zcow2_update_options_prepare(BlockNode *bs, Zcow2ReopenState *r, ZDict *options, int flags,
                                 Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    ZyvaOpts *opts = nullptr;
    const char *opt_overlap_check, *opt_overlap_check_template;
    int overlap_check_template = 0;
    uint64_t l2_cache_size, l2_cache_entry_size, refcount_cache_size;
    int i;
    const char *encryptfmt;
    ZDict *encryptopts = nullptr;
    Error *local_err = nullptr;
    int ret;

    // The options under the encrypt prefix are split off for the encryption layer. Their format
    // entry is only compared with what the image header says.
    zdict_extract_subzdict(options, &encryptopts, "encrypt.");
    encryptfmt = zdict_get_try_str(encryptopts, "format");

    opts = zyva_opts_create(&zcow2_runtime_opts, nullptr, false, &error_abort);
    if (!zyva_opts_absorb_dict(opts, options, errp)) {
        ret = -EINVAL;
        goto fail;
    }

    read_cache_sizes(bs, opts, &l2_cache_size, &l2_cache_entry_size, &refcount_cache_size,
                     &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto fail;
    }

    // From here on the size counts cache entries. The default 1 MiB with whole 64 KiB tables gives
    // 16. The upper bound is needed because the count is passed on as an int.
    l2_cache_size /= l2_cache_entry_size;
    if (l2_cache_size < MIN_L2_CACHE_SIZE) {
        l2_cache_size = MIN_L2_CACHE_SIZE;
    }
    if (l2_cache_size > INT_MAX) {
        error_set_generic(errp, "L2 cache size too big");
        ret = -EINVAL;
        goto fail;
    }
    // A refcount cache entry is a whole cluster. The default 256 KiB with 64 KiB clusters gives 4
    // entries, which is just the minimum.
    refcount_cache_size /= uint64_t(s->cluster_size);
    if (refcount_cache_size < MIN_REFCOUNT_CACHE_SIZE) {
        refcount_cache_size = MIN_REFCOUNT_CACHE_SIZE;
    }
    if (refcount_cache_size > INT_MAX) {
        error_set_generic(errp, "Refcount cache size too big");
        ret = -EINVAL;
        goto fail;
    }

    // Written back before they are replaced.
    if (s->l2_table_cache) {
        ret = zcow2_cache_flush(bs, s->l2_table_cache);
        if (ret) {
            error_set_errno(errp, -ret, "Failed to flush the L2 table cache");
            goto fail;
        }
    }
    // At the first open neither cache exists yet, and both flushes are skipped. At a reopen the
    // commit destroys the old caches without writing them, so a failed flush must stop the change
    // here.
    if (s->refcount_block_cache) {
        ret = zcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret) {
            error_set_errno(errp, -ret, "Failed to flush the refcount block cache");
            goto fail;
        }
    }

    // The slice size counts 8-byte L2 entries: 65536 bytes give 8192 entries, 4096 bytes give 512.
    r->l2_slice_size = int(l2_cache_entry_size / sizeof(uint64_t));
    r->l2_table_cache = zcow2_cache_create(bs, int(l2_cache_size), unsigned(l2_cache_entry_size));
    r->refcount_block_cache =
        zcow2_cache_create(bs, int(refcount_cache_size), unsigned(s->cluster_size));
    // One of the two may have been created. It stays in r, and zcow2_update_options_abort destroys
    // it.
    if (!r->l2_table_cache || !r->refcount_block_cache) {
        error_set_generic(errp, "Could not allocate metadata caches");
        ret = -ENOMEM;
        goto fail;
    }

    r->cache_clean_interval =
        zyva_opt_get_number(opts, ZCOW2_OPT_CACHE_CLEAN_INTERVAL, s->cache_clean_interval);
    // No way to give memory back to the host: the cleaning timer is never
    // armed.
    if (r->cache_clean_interval != 0) {
        error_set_generic(errp, "cache-clean-interval not supported on this host");
        ret = -EINVAL;
        goto fail;
    }

    // The default is the compatible feature bit in the image header. The option overrides it for
    // this node only, and the header bit is left unchanged.
    r->use_lazy_refcounts = zyva_opt_get_bool(opts, ZCOW2_OPT_LAZY_REFCOUNTS,
                                              (s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS));
    if (r->use_lazy_refcounts && s->zcow_version < 3) {
        error_set_generic(errp, "Lazy refcounts require a zcow2 image with at least zyva 1.1 "
                                "compatibility level");
        ret = -EINVAL;
        goto fail;
    }
    // Without lazy refcounts nothing postpones updates any more, so the image must be brought to
    // the clean state before the setting changes. The state still holds the old setting at this
    // point. It is done here and not in the commit because it can fail.
    if (s->use_lazy_refcounts && !r->use_lazy_refcounts) {
        ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to disable lazy refcounts");
            goto fail;
        }
    }

    opt_overlap_check = zyva_opt_get(opts, ZCOW2_OPT_OVERLAP);
    opt_overlap_check_template = zyva_opt_get(opts, ZCOW2_OPT_OVERLAP_TEMPLATE);
    // Both options select the same template, so giving both is accepted as long as the values are
    // equal.
    if (opt_overlap_check_template && opt_overlap_check &&
        strcmp(opt_overlap_check_template, opt_overlap_check)) {
        error_set_generic(errp,
                          "Conflicting values for zcow2 options 'overlap-check' ('%s') and "
                          "'overlap-check.template' ('%s')",
                          opt_overlap_check, opt_overlap_check_template);
        ret = -EINVAL;
        goto fail;
    }
    if (!opt_overlap_check) {
        opt_overlap_check = opt_overlap_check_template ? opt_overlap_check_template : "cached";
    }
    {
        bool found = false;
        for (const OverlapTemplate &t : overlap_templates) {
            if (!strcmp(opt_overlap_check, t.name)) {
                overlap_check_template = t.mask;
                found = true;
            }
        }
        if (!found) {
            error_set_generic(errp,
                              "Unsupported value '%s' for zcow2 option 'overlap-check'. Allowed "
                              "are any of the following: none, constant, cached, all",
                              opt_overlap_check);
            ret = -EINVAL;
            goto fail;
        }
    }
    // Each bit takes its value from the template unless the boolean option of its own is given.
    // With template bits 0 and 3 set and the option for bit 3 turned off, only bit 0 remains.
    r->overlap_check = 0;
    for (i = 0; i < ZCOW2_OL_MAX_BITNR; i++) {
        if (zyva_opt_get_bool(opts, overlap_bool_option_names[i],
                              overlap_check_template & (1 << i))) {
            r->overlap_check |= 1 << i;
        }
    }

    // The table is indexed by the reason for which a cluster is freed. The first two entries are
    // fixed; the others can be set by options. Discards from the guest are passed down by default
    // only when the node was opened with BDRV_O_UNMAP, those from snapshots by default, and other
    // ones not.
    r->discard_passthrough[ZCOW2_DISCARD_NEVER] = false;
    r->discard_passthrough[ZCOW2_DISCARD_ALWAYS] = true;
    r->discard_passthrough[ZCOW2_DISCARD_REQUEST] =
        zyva_opt_get_bool(opts, ZCOW2_OPT_DISCARD_REQUEST, flags & BDRV_O_UNMAP);
    r->discard_passthrough[ZCOW2_DISCARD_SNAPSHOT] =
        zyva_opt_get_bool(opts, ZCOW2_OPT_DISCARD_SNAPSHOT, true);
    r->discard_passthrough[ZCOW2_DISCARD_OTHER] =
        zyva_opt_get_bool(opts, ZCOW2_OPT_DISCARD_OTHER, false);

    // The image header decides on the encryption method. A format given in the options may only
    // confirm it, and a different one is an error. Without encryption r->crypto_opts stays null.
    switch (s->crypt_method_header) {
    case 0:
        if (encryptfmt) {
            error_set_generic(errp, "No encryption in image header, but options specified format "
                                    "'%s'",
                              encryptfmt);
            ret = -EINVAL;
            goto fail;
        }
        break;
    case 1:
        if (encryptfmt && strcmp(encryptfmt, "aes")) {
            error_set_generic(errp,
                              "Header reported 'aes' encryption format but options specify '%s'",
                              encryptfmt);
            ret = -EINVAL;
            goto fail;
        }
        // The format is passed as an argument of its own in the next line, so its entry is taken
        // out of the options first.
        zdict_del(encryptopts, "format");
        r->crypto_opts = block_crypto_open_opts_init(CRYPTO_BLOCK_FORMAT_ZCOW, encryptopts, errp);
        break;
    case 2:
        if (encryptfmt && strcmp(encryptfmt, "luks")) {
            error_set_generic(errp,
                              "Header reported 'luks' encryption format but options specify '%s'",
                              encryptfmt);
            ret = -EINVAL;
            goto fail;
        }
        zdict_del(encryptopts, "format");
        r->crypto_opts = block_crypto_open_opts_init(CRYPTO_BLOCK_FORMAT_LUKS, encryptopts, errp);
        break;
    default:
        error_set_generic(errp, "Unsupported encryption method %d", int(s->crypt_method_header));
        ret = -EINVAL;
        goto fail;
    }
    // Catches a failed block_crypto_open_opts_init in either of the two cases above; that call was
    // given errp, so no further message is set.
    if (s->crypt_method_header && !r->crypto_opts) {
        ret = -EINVAL;
        goto fail;
    }
    ret = 0;

// Success also passes here. The parsed options are only temporary, while what r has collected
// stays for the caller to commit or abort.
fail:
    zobject_unref(encryptopts);
    zyva_opts_del(opts);
    return ret;
}

// Second half of an option change, which cannot fail. It destroys the old caches without writing
// them, relying on the flush in zcow2_update_options_prepare; no metadata may be changed in
// between. Ownership of the new caches and encryption options moves to the state, and the pointers
// in r are cleared so that nothing is freed twice.
void zcow2_update_options_commit(BlockNode *bs, Zcow2ReopenState *r)
{
    Zcow2State *s = zcow2_state(bs);
    if (s->l2_table_cache) {
        zcow2_cache_destroy(s->l2_table_cache);
    }
    if (s->refcount_block_cache) {
        zcow2_cache_destroy(s->refcount_block_cache);
    }
    s->l2_table_cache = r->l2_table_cache;
    s->refcount_block_cache = r->refcount_block_cache;
    s->l2_slice_size = r->l2_slice_size;
    s->overlap_check = r->overlap_check;
    s->use_lazy_refcounts = r->use_lazy_refcounts;
    for (int i = 0; i < ZCOW2_DISCARD_MAX; i++) {
        s->discard_passthrough[i] = r->discard_passthrough[i];
    }
    s->cache_clean_interval = unsigned(r->cache_clean_interval);
    r->l2_table_cache = nullptr;
    r->refcount_block_cache = nullptr;
    zapi_free_CryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = r->crypto_opts;
    r->crypto_opts = nullptr;
}

// Undoes a prepare by releasing what r owns. It copes with an r that was filled only in part, and
// it leaves the state and its present caches untouched.
void zcow2_update_options_abort(BlockNode *bs, Zcow2ReopenState *r)
{
    if (r->l2_table_cache) {
        zcow2_cache_destroy(r->l2_table_cache);
    }
    if (r->refcount_block_cache) {
        zcow2_cache_destroy(r->refcount_block_cache);
    }
    r->l2_table_cache = nullptr;
    r->refcount_block_cache = nullptr;
    zapi_free_CryptoBlockOpenOptions(r->crypto_opts);
    r->crypto_opts = nullptr;
}

// Does both halves at once for an open, where no other node has to agree first. The zeroed local r
// lets the abort tell which parts were created.
int zcow2_update_options(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    Zcow2ReopenState r = {};
    int ret = zcow2_update_options_prepare(bs, &r, options, flags, errp);
    if (ret >= 0) {
        zcow2_update_options_commit(bs, &r);
    } else {
        zcow2_update_options_abort(bs, &r);
    }
    return ret;
}

// ---- Open and close ----

void zcow2_free_state(BlockNode *bs)
{
    // Releases everything that hangs on the state except the two cluster buffers, and writes
    // nothing back. It serves the close, a failed open and a node that lost its driver. The
    // pointers it frees are set to null so that a later pass does not free them again.
    Zcow2State *s = zcow2_state(bs);
    g_free(s->unknown_header_fields);
    s->unknown_header_fields = nullptr;
    cleanup_unknown_header_ext(bs);
    zcow2_refcount_close(bs);
    zcow2_free_snapshots(bs);
    // Cleared before the caches go.
    zyva_vfree(s->l1_table);
    s->l1_table = nullptr;
    if (s->l2_table_cache) {
        zcow2_cache_destroy(s->l2_table_cache);
        s->l2_table_cache = nullptr;
    }
    if (s->refcount_block_cache) {
        zcow2_cache_destroy(s->refcount_block_cache);
        s->refcount_block_cache = nullptr;
    }
    g_free(s->image_backing_file);
    s->image_backing_file = nullptr;
    g_free(s->image_backing_format);
    s->image_backing_format = nullptr;
    zcrypto_block_free(s->crypto);
    s->crypto = nullptr;
    zapi_free_CryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = nullptr;
    // Regions still waiting to be discarded are dropped without passing the discards on.
    while (Zcow2DiscardRegion *d = s->discards) {
        s->discards = d->next;
        g_free(d);
    }
}

// Builds the state from the file; s->lock is held by the callers. Later steps need earlier ones:
// the cluster size is used in all the checks, the options supply the caches and the encryption
// options, and the extension walk opens the encryption header with them. Snapshots, bitmaps and
// the repair of a dirty image come last. Any failure goes to the end, where what has been built is
// freed. The file child is left to the caller.
int zcow2_do_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    Zcow2Header header;
    uint8_t hbuf[ZCOW2_HEADER_V3_SIZE];
    Error *local_err = nullptr;
    uint64_t ext_end;
    uint64_t l1_vm_state_index;
    bool update_header = false;
    int ret;

    // A full version 3 header is read whatever the version, because the version is only known
    // afterwards.
    ret = bdrv_pread(bs->file, 0, hbuf, sizeof(hbuf));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read zcow2 header");
        goto fail;
    }
    header_from_buf(&header, hbuf);

    if (header.magic != ZCOW_MAGIC) {
        error_set_generic(errp, "Image is not in zcow2 format");
        ret = -EINVAL;
        goto fail;
    }
    if (header.version < 2 || header.version > 3) {
        error_set_generic(errp, "Unsupported zcow2 version %u", header.version);
        ret = -ENOTSUP;
        goto fail;
    }
    s->zcow_version = int(header.version);

    // This must come before the shifts below. It keeps the cluster size within an int, and every
    // later check relies on it.
    if (header.cluster_bits < MIN_CLUSTER_BITS || header.cluster_bits > MAX_CLUSTER_BITS) {
        error_set_generic(errp, "Unsupported cluster size: 2^%u", header.cluster_bits);
        ret = -EINVAL;
        goto fail;
    }
    s->cluster_bits = int(header.cluster_bits);
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = 1 << (s->cluster_bits - BDRV_SECTOR_BITS);

    // Version 2 has none of these fields, so they get the values the older format implies: no
    // features and 16-bit refcounts, since 2^4 is 16.
    if (header.version == 2) {
        header.incompatible_features = 0;
        header.compatible_features = 0;
        header.autoclear_features = 0;
        header.refcount_order = 4;
        header.header_length = ZCOW2_HEADER_V2_SIZE;
    } else if (header.header_length < ZCOW2_HEADER_V3_SIZE) {
        error_set_generic(errp, "zcow2 header too short");
        ret = -EINVAL;
        goto fail;
    }

    // The header must lie within the first cluster, as that is all zcow2_update_header rewrites.
    // This also bounds the allocation for unknown fields below.
    if (header.header_length > unsigned(s->cluster_size)) {
        error_set_generic(errp, "zcow2 header exceeds cluster size");
        ret = -EINVAL;
        goto fail;
    }
    // Bytes beyond the known header are kept as they are, so that a header rewrite can put them
    // back.
    if (header.header_length > ZCOW2_HEADER_V3_SIZE) {
        s->unknown_header_fields_size = header.header_length - ZCOW2_HEADER_V3_SIZE;
        s->unknown_header_fields = static_cast<uint8_t *>(g_malloc(s->unknown_header_fields_size));
        ret = bdrv_pread(bs->file, ZCOW2_HEADER_V3_SIZE, s->unknown_header_fields,
                         int(s->unknown_header_fields_size));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not read unknown zcow2 header fields");
            goto fail;
        }
    }

    if (header.backing_file_offset > uint64_t(s->cluster_size)) {
        error_set_generic(errp, "Invalid backing file offset");
        ret = -EINVAL;
        goto fail;
    }
    // The extension area ends where the backing file name begins, or else at the end of the first
    // cluster. The check above makes the cluster size the upper limit in both cases.
    ext_end = header.backing_file_offset ? header.backing_file_offset : uint64_t(s->cluster_size);

    s->incompatible_features = header.incompatible_features;
    s->compatible_features = header.compatible_features;
    s->autoclear_features = header.autoclear_features;

    // An unknown incompatible bit means that the image cannot be interpreted, so the open ends
    // here. The extensions are read only to find names for the bits: the result and any error of
    // that walk are ignored, and a failed walk just leaves the bits to be shown as a number.
    if (s->incompatible_features & ~ZCOW2_INCOMPAT_MASK) {
        Zcow2Feature *feature_table = nullptr;
        zcow2_read_extensions(bs, header.header_length, ext_end, &feature_table, flags, nullptr,
                              nullptr);
        report_unsupported_feature(errp, feature_table,
                                   s->incompatible_features & ~ZCOW2_INCOMPAT_MASK);
        ret = -ENOTSUP;
        g_free(feature_table);
        goto fail;
    }

    // Read-only opens get through with the corrupt bit set, since they do not write to the damaged
    // metadata.
    if (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT) {
        // Checking the image repairs the corruption.
        if ((flags & BDRV_O_RDWR) && !(flags & BDRV_O_CHECK)) {
            error_set_generic(errp, "zcow2: Image is corrupt; cannot be opened read/write");
            ret = -EACCES;
            goto fail;
        }
    }

    if (header.refcount_order > 6) {
        error_set_generic(errp, "Reference count entry width too large; may not exceed 64 bits");
        ret = -EINVAL;
        goto fail;
    }
    s->refcount_order = int(header.refcount_order);
    s->refcount_bits = 1 << s->refcount_order;
    // The largest refcount is 2^bits - 1, computed in two steps because for 64-bit refcounts the
    // shift by 64 would be undefined. For 16 bits it is 32768 + 32767 = 65535.
    s->refcount_max = UINT64_C(1) << (s->refcount_bits - 1);
    s->refcount_max += s->refcount_max - 1;

    s->crypt_method_header = header.crypt_method;
    if (s->crypt_method_header) {
        if (s->crypt_method_header == 1) {
            error_set_generic(errp, "Use of AES-CBC encrypted zcow2 images is no longer "
                                    "supported in system emulators");
            error_append_hint(errp, "You can use 'zyva-img convert' to convert your image to an "
                                    "alternative supported format, such as unencrypted zcow2, or "
                                    "raw with the LUKS format instead.\n");
            ret = -ENOSYS;
            goto fail;
        }
        // The encryption takes its IVs from the host offset, which crypt_iv_offset looks up here.
        // Because of this a cluster's data can be encrypted only once its place in the file is
        // known.
        s->crypt_physical_offset = true;
        bs->encrypted = true;
    }

    // An L2 table is one cluster of 8-byte entries. With 64 KiB clusters that makes 13 bits, or
    // 8192 entries.
    s->l2_bits = s->cluster_bits - 3;
    s->l2_size = 1 << s->l2_bits;
    // A refcount block is one cluster too, but its entries are 2^refcount_order bits wide. With 64
    // KiB clusters, order 4 gives 16 - 1 = 15 bits, 32768 entries; order 0, one bit each, gives 16
    // + 3 = 19 bits, 524288 entries.
    s->refcount_block_bits = s->cluster_bits - (s->refcount_order - 3);
    s->refcount_block_size = 1 << s->refcount_block_bits;
    bs->total_sectors = int64_t(header.size / BDRV_SECTOR_SIZE);
    // The entry of a compressed cluster holds the file offset in its low bits and the compressed
    // size above them, and the border moves with the cluster size. For 64 KiB clusters the shift
    // is 62 - 8 = 54, the size mask is 255, and the offset mask covers the low 54 bits.
    s->csize_shift = (62 - (s->cluster_bits - 8));
    s->csize_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (1ULL << s->csize_shift) - 1;

    s->refcount_table_offset = header.refcount_table_offset;

    // Only an open for checking may go on without a refcount table.
    if (header.refcount_table_clusters == 0 && !(flags & BDRV_O_CHECK)) {
        error_set_generic(errp, "Image does not contain a reference count table");
        ret = -EINVAL;
        goto fail;
    }

    // The table is counted in clusters here, hence the entry length of one cluster. The first
    // check bounds the size and rules out overflow, and the second one relies on that.
    ret = zcow2_validate_table(bs, s->refcount_table_offset, header.refcount_table_clusters,
                               size_t(s->cluster_size), ZCOW_MAX_REFTABLE_SIZE,
                               "Reference count table", errp);
    if (ret >= 0) {
        ret = validate_table_in_file(bs, s->refcount_table_offset,
                                     uint64_t(header.refcount_table_clusters) << s->cluster_bits,
                                     "Reference count table", errp);
    }
    if (ret < 0) {
        goto fail;
    }
    // Bounded by the check above.
    s->refcount_table_size = header.refcount_table_clusters << (s->cluster_bits - 3);

    ret = zcow2_validate_table(bs, header.snapshots_offset, header.nb_snapshots, 40,
                               int64_t(ZCOW_MAX_SNAPSHOTS_SIZE), "Snapshot table", errp);
    if (ret < 0) {
        goto fail;
    }

    ret = zcow2_validate_table(bs, header.l1_table_offset, header.l1_size, sizeof(uint64_t),
                               ZCOW_MAX_L1_SIZE, "Active L1 table", errp);
    if (ret >= 0) {
        ret = validate_table_in_file(bs, header.l1_table_offset,
                                     uint64_t(header.l1_size) * sizeof(uint64_t), "Active L1 table",
                                     errp);
    }
    if (ret < 0) {
        goto fail;
    }
    // The cast is in range because the check above limits the table to ZCOW_MAX_L1_SIZE bytes.
    s->l1_size = int(header.l1_size);
    s->l1_table_offset = header.l1_table_offset;

    {
        // ceil(size / 2^(cluster_bits + l2_bits)) without overflow.
        int shift = s->cluster_bits + s->l2_bits;
        // One L1 entry covers 2^shift bytes of the disk. With 64 KiB clusters the shift is 16 + 13
        // = 29, so an entry covers 512 MiB, and a disk of 1 GiB plus one sector needs 2 + 1 = 3
        // entries. Saved machine state starts behind them.
        l1_vm_state_index = (header.size >> shift) + ((header.size & ((1ULL << shift) - 1)) != 0);
    }
    if (l1_vm_state_index > INT_MAX) {
        error_set_generic(errp, "Image is too big");
        ret = -EFBIG;
        goto fail;
    }
    s->l1_vm_state_index = int(l1_vm_state_index);

    // The table must cover the whole disk. It may be longer, since the entries behind the disk map
    // saved machine state.
    if (uint64_t(s->l1_size) < l1_vm_state_index) {
        error_set_generic(errp, "L1 table is too small");
        ret = -EINVAL;
        goto fail;
    }

    // An image with an empty L1 table keeps a null pointer. Otherwise the buffer is rounded up to
    // 512 bytes, so that 3 entries, 24 bytes, take 512; only the real entries are read and the
    // rest stays zero.
    if (s->l1_size > 0) {
        size_t l1_bytes = ROUND_UP(size_t(s->l1_size) * sizeof(uint64_t), 512);
        s->l1_table =
            static_cast<uint64_t *>(zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs), l1_bytes));
        if (!s->l1_table) {
            error_set_generic(errp, "Could not allocate L1 table");
            ret = -ENOMEM;
            goto fail;
        }
        memset(s->l1_table, 0, l1_bytes);
        ret = bdrv_pread(bs->file, int64_t(s->l1_table_offset), s->l1_table,
                         int(size_t(s->l1_size) * sizeof(uint64_t)));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not read L1 table");
            goto fail;
        }
        // From here on the table in memory is in host byte order, so code that writes entries to
        // the file has to swap them back.
        for (int i = 0; i < s->l1_size; i++) {
            s->l1_table[i] = __builtin_bswap64(s->l1_table[i]);
        }
    }

    // This needs the version, the cluster size, the feature bits and the encryption method from
    // the header. It must come before the extension walk, which uses the encryption options it
    // stores.
    ret = zcow2_update_options(bs, options, flags, errp);
    if (ret) {
        goto fail;
    }

    // No cluster has this offset, so it marks the buffer for decompressed clusters as holding
    // nothing.
    s->cluster_cache_offset = UINT64_MAX;
    s->flags = flags;

    ret = zcow2_refcount_init(bs);
    if (ret != 0) {
        error_set_errno(errp, -ret, "Could not initialize refcount handling");
        goto fail;
    }

    s->cluster_allocs.first = nullptr;
    s->discards = nullptr;

    // The walk reports failures as small positive numbers as well as negative ones, so any value
    // but zero counts, and all become -EINVAL.
    if (zcow2_read_extensions(bs, header.header_length, ext_end, nullptr, flags, &update_header,
                              &local_err)) {
        error_propagate(errp, local_err);
        ret = -EINVAL;
        goto fail;
    }

    // The extension walk opens the LUKS header; the legacy format has none.
    if (s->crypt_method_header && !s->crypto) {
        if (s->crypt_method_header == 1) {
            unsigned cflags = (flags & BDRV_O_NO_IO) ? unsigned(ZCRYPTO_BLOCK_OPEN_NO_IO) : 0u;
            s->crypto =
                zcrypto_block_open(s->crypto_opts, "encrypt.", nullptr, nullptr, cflags, errp);
            if (!s->crypto) {
                ret = -EINVAL;
                goto fail;
            }
        } else if (!(flags & BDRV_O_NO_IO)) {
            // Without its header a LUKS image cannot be decrypted. An open with BDRV_O_NO_IO gets
            // past this point with s->crypto still null, and crypt_ready then turns away reads and
            // writes.
            error_set_generic(errp, "Missing CRYPTO header for crypt method %d",
                              int(s->crypt_method_header));
            ret = -EINVAL;
            goto fail;
        }
    }

    if (header.backing_file_offset != 0) {
        uint32_t len = header.backing_file_size;
        // The name has to end within the first cluster and leave room for the terminator in the
        // buffer; with a 260-byte field the longest one is 259 bytes. The subtraction cannot wrap,
        // because an offset beyond the cluster was refused earlier.
        if (len > std::min<uint64_t>(1023, uint64_t(s->cluster_size) - header.backing_file_offset) ||
            len >= ZCOW2_BACKING_FILE_FIELD) {
            error_set_generic(errp, "Backing file name too long");
            ret = -EINVAL;
            goto fail;
        }
        char name[ZCOW2_BACKING_FILE_FIELD] = {};
        ret = bdrv_pread(bs->file, int64_t(header.backing_file_offset), name, int(len));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not read backing file name");
            goto fail;
        }
        name[len] = '\0';
        bs->backing_file = name;
        // This copy is what zcow2_update_header writes back; the node's own copy is for the block
        // layer.
        s->image_backing_file = g_strdup(name);
    }

    s->snapshots_offset = header.snapshots_offset;
    s->nb_snapshots = header.nb_snapshots;
    ret = zcow2_read_snapshots(bs);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read snapshots");
        goto fail;
    }

    // A writer clears the autoclear bits it does not know: what they
    // vouch for no longer holds once it writes.
    update_header |= (s->autoclear_features & ~ZCOW2_AUTOCLEAR_BITMAPS) != 0;
    // The header is written only by a node that may write at all. A read-only or inactive one
    // leaves the file alone.
    update_header = update_header && !bs->read_only && !(flags & BDRV_O_INACTIVE);
    if (update_header) {
        s->autoclear_features &= ZCOW2_AUTOCLEAR_BITMAPS;
    }

    {
        Error *local_err = nullptr;
        bool header_updated = false;
        // Bitmaps released at inactivation are loaded again.
        if (!s->dirty_bitmaps_loaded || !bdrv_has_readonly_bitmaps(bs)) {
            header_updated = zcow2_load_dirty_bitmaps(bs, &local_err);
            s->dirty_bitmaps_loaded = true;
        } else if (!bs->read_only && !(flags & BDRV_O_INACTIVE)) {
            zcow2_reopen_bitmaps_rw_hint(bs, &header_updated, &local_err);
        }
        // If loading or reopening the bitmaps has already written the header, the change to the
        // autoclear bits went out with it and a second write is not needed.
        update_header = update_header && !header_updated;
        if (local_err) {
            error_propagate(errp, local_err);
            ret = -EINVAL;
            goto fail;
        }
    }

    if (update_header) {
        ret = zcow2_update_header(bs);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Could not update zcow2 header");
            goto fail;
        }
    }

    bs->supported_zero_flags = header.version >= 3 ? uint32_t(BDRV_REQ_ALLOW_UNMAP) : 0u;

    // An image left dirty under lazy refcounts is repaired now.
    if (!(flags & (BDRV_O_CHECK | BDRV_O_INACTIVE)) && !bs->read_only &&
        (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY)) {
        BdrvCheckResult result = {};
        ret = zcow2_check_locked(bs, &result, BdrvCheckMode(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS));
        // A check that ran through but met errors of its own has not repaired the image reliably,
        // so it fails the open as well, with -EIO in place of its non-negative result.
        if (ret < 0 || result.check_errors) {
            if (ret >= 0) {
                ret = -EIO;
            }
            error_set_errno(errp, -ret, "Could not repair dirty image");
            goto fail;
        }
    }
    return 0;

// The state may be filled only partly, which zcow2_free_state allows for by skipping what was not
// created.
fail:
    zcow2_free_state(bs);
    return ret;
}

// Carries the arguments and the result of an open into a coroutine. The result starts as
// -EINPROGRESS, and zcow2_run_co waits until it changes.
struct Zcow2OpenCo {
    BlockNode *bs;
    ZDict *options;
    int flags;
    Error **errp;
    int ret;
};

void zcow2_open_entry(void *opaque)
{
    auto *oc = static_cast<Zcow2OpenCo *>(opaque);
    Zcow2State *s = zcow2_state(oc->bs);
    // The lock is held for the entire open, as the functions that it calls for refcounts, bitmaps
    // and repair expect.
    zyva_co_mutex_lock(&s->lock);
    oc->ret = zcow2_do_open(oc->bs, oc->options, oc->flags, oc->errp);
    zyva_co_mutex_unlock(&s->lock);
}

// Runs fn(opaque) in a coroutine of the node and waits for it.
void zcow2_run_co(BlockNode *bs, CoroutineEntry *fn, void *opaque, const int *ret)
{
    // Inside a coroutine the function is called directly, because polling for another coroutine
    // from there would block the event loop that has to run it.
    if (zyva_in_coroutine()) {
        fn(opaque);
        return;
    }
    Coroutine *co = zyva_coroutine_create(fn, opaque);
    bdrv_coroutine_enter(bs, co);
    // The caller must set the result to -EINPROGRESS beforehand, or the wait ends at once. Since
    // this function returns only after the result has changed, the arguments may live on the
    // caller's stack.
    bdrv_poll_while(bs, [&] { return *ret == -EINPROGRESS; });
}

// Opens the file below first, as everything else reads from it, and prepares the lock before the
// coroutine takes it.
int zcow2_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    Zcow2State *s = zcow2_state(bs);
    zyva_co_mutex_init(&s->lock);
    Zcow2OpenCo oc = {
        .bs = bs, .options = options, .flags = flags, .errp = errp, .ret = -EINPROGRESS};
    zcow2_run_co(bs, zcow2_open_entry, &oc, &oc.ret);
    return oc.ret;
}

// Writes everything held in memory to the file before the node gives it up. A failing step does
// not stop the following ones, so as much as possible is saved, and the last error is returned.
int zcow2_inactivate(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    int ret, result = 0;
    Error *local_err = nullptr;

    zcow2_store_persistent_dirty_bitmaps(bs, &local_err);
    if (local_err) {
        result = -EINVAL;
        error_report_err(local_err);
        error_report("Persistent bitmaps are lost for node '%s'",
                     bdrv_get_device_or_node_name(bs));
    }

    // The caches are flushed after the bitmaps have been stored, so metadata changed by storing
    // them is written out too.
    ret = zcow2_cache_flush(bs, s->l2_table_cache);
    if (ret) {
        result = ret;
        error_report("Failed to flush the L2 table cache: %s", strerror(-ret));
    }
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret) {
        result = ret;
        error_report("Failed to flush the refcount block cache: %s", strerror(-ret));
    }
    // Only when all was written may the dirty bit go. After a failure a dirty image stays marked,
    // and the next read-write open repairs it.
    if (result == 0) {
        zcow2_mark_clean(bs);
    }
    return result;
}

void zcow2_close(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    zyva_vfree(s->l1_table);
    // No write-back touches the L1 table any more.
    s->l1_table = nullptr;

    // An inactive node leaves the file to another user, so nothing may be written back to it here.
    // The flags were recorded by zcow2_do_open.
    if (!(s->flags & BDRV_O_INACTIVE)) {
        zcow2_inactivate(bs);
    }
    g_free(s->cluster_cache);
    s->cluster_cache = nullptr;
    zyva_vfree(s->cluster_data);
    s->cluster_data = nullptr;
    zcow2_free_state(bs);
}

// Discards all cached metadata and opens the image again from the file, for when something else
// may have changed it while this node was inactive. Only the encryption context and the note that
// bitmaps were loaded are carried over. If the reopen fails, the node loses its driver.
void zcow2_co_invalidate_cache(BlockNode *bs, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    int flags = s->flags;
    Error *local_err = nullptr;
    // The unlocked context outlives the reopen.
    ZCryptoBlock *crypto = s->crypto;
    // With the pointer cleared, zcow2_close does not free the context that is put back at the end.
    s->crypto = nullptr;
    bool dirty_bitmaps_loaded = s->dirty_bitmaps_loaded;

    zcow2_close(bs);
    // The memset wipes the lock too, which is why it is initialised again below. The flags had to
    // be saved above for the same reason.
    memset(static_cast<void *>(s), 0, sizeof(Zcow2State));
    s->dirty_bitmaps_loaded = dirty_bitmaps_loaded;
    // The open works on a copy, so that the node's own options are complete for a later reopen.
    ZDict *options = zdict_clone_shallow(bs->options);

    // The node is active again, so this open may write the header, load the bitmaps for writing
    // and repair a dirty image.
    flags &= ~BDRV_O_INACTIVE;
    zyva_co_mutex_init(&s->lock);
    zyva_co_mutex_lock(&s->lock);
    int ret = zcow2_do_open(bs, options, flags, &local_err);
    zyva_co_mutex_unlock(&s->lock);
    zobject_unref(options);
    if (local_err) {
        error_propagate(errp, local_err);
        error_prepend(errp, "Could not reopen zcow2 layer: ");
        zcrypto_block_free(crypto);
        zcow2_drop_driver(bs);
        return;
    }
    // Some failures set only a return value and no error, so both are tested.
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not reopen zcow2 layer");
        zcrypto_block_free(crypto);
        zcow2_drop_driver(bs);
        return;
    }
    // The kept context replaces the one the open made, which is freed.
    zcrypto_block_free(s->crypto);
    s->crypto = crypto;
}

void zcow2_refresh_limits(BlockNode *bs, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    // The cipher works on whole sectors. With this alignment the block layer widens smaller
    // requests, which zcow2_co_preadv and zcow2_co_pwritev would refuse with -EIO.
    if (bs->encrypted) {
        bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    }
    // Makes the block layer cut zero writes and discards at cluster borders.
    // zcow2_co_pwrite_zeroes and zcow2_co_pdiscard assert that an unaligned request stays within
    // one cluster.
    bs->bl.pwrite_zeroes_alignment = uint32_t(s->cluster_size);
    bs->bl.pdiscard_alignment = uint32_t(s->cluster_size);
}

// ---- Reopen ----

int zcow2_reopen_prepare(BdrvReopenState *state, BlockReopenQueue *queue, Error **errp)
{
    // Must be zeroed, because zcow2_update_options_abort frees whatever is not null. It is kept in
    // state->opaque until the commit or the abort of the reopen.
    auto *r = g_new0(Zcow2ReopenState, 1);
    state->opaque = r;
    int ret = zcow2_update_options_prepare(state->bs, r, state->options, state->flags, errp);
    if (ret < 0) {
        goto fail;
    }
    // Going read-only: everything on disk, the image clean.
    if (!(state->flags & BDRV_O_RDWR)) {
        // The bitmaps come first because storing them changes the image, then the flush, and last
        // the header without the dirty bit. After the switch to read-only nothing could be written
        // any more.
        ret = zcow2_bitmaps_to_readonly(state->bs, errp);
        if (ret < 0) {
            goto fail;
        }
        ret = bdrv_flush(state->bs);
        if (ret < 0) {
            goto fail;
        }
        ret = zcow2_mark_clean(state->bs);
        if (ret < 0) {
            goto fail;
        }
    }
    return 0;

// A failed prepare releases its own work and clears the pointer, so nothing is left in the reopen
// state.
fail:
    zcow2_update_options_abort(state->bs, r);
    g_free(r);
    state->opaque = nullptr;
    return ret;
}

// Puts the prepared options and caches into force. Their contents now belong to the node's state,
// so only the empty carrier is freed.
void zcow2_reopen_commit(BdrvReopenState *state)
{
    auto *r = static_cast<Zcow2ReopenState *>(state->opaque);
    zcow2_update_options_commit(state->bs, r);
    g_free(r);
    state->opaque = nullptr;
}

// Called for a prepared reopen that is given up; the node goes on with its present options and
// caches.
void zcow2_reopen_abort(BdrvReopenState *state)
{
    auto *r = static_cast<Zcow2ReopenState *>(state->opaque);
    zcow2_update_options_abort(state->bs, r);
    g_free(r);
    state->opaque = nullptr;
}

// Merges the options of the running node into those of a reopen. An old option that a new one
// makes obsolete is deleted first, because it would otherwise come back in the merge.
void zcow2_join_options(ZDict *options, ZDict *old_options)
{
    // Either spelling sets the template, so one of them is enough to drop the old template under
    // both names and the old single checks.
    bool has_new_overlap_template = zdict_haskey(options, ZCOW2_OPT_OVERLAP) ||
                                    zdict_haskey(options, ZCOW2_OPT_OVERLAP_TEMPLATE);
    bool has_new_total_cache_size = zdict_haskey(options, ZCOW2_OPT_CACHE_SIZE);

    // New overlap template overrides all old overlap options.
    if (has_new_overlap_template) {
        zdict_del(old_options, ZCOW2_OPT_OVERLAP);
        zdict_del(old_options, ZCOW2_OPT_OVERLAP_TEMPLATE);
        for (const char *name : overlap_bool_option_names) {
            zdict_del(old_options, name);
        }
    }
    // New total cache size overrides all old options.
    if (has_new_total_cache_size) {
        zdict_del(old_options, ZCOW2_OPT_L2_CACHE_SIZE);
        zdict_del(old_options, ZCOW2_OPT_REFCOUNT_CACHE_SIZE);
    }
    zdict_join(options, old_options, false);

    // An old cache-size is not carried into the reopen.
    if (!has_new_total_cache_size) {
        // Suppose the node runs with cache-size and l2-cache-size, and the reopen gives
        // refcount-cache-size. With the old total kept, all three would be set and
        // read_cache_sizes would refuse them.
        zdict_del(options, ZCOW2_OPT_CACHE_SIZE);
    }
}

// ---- Requests ----

int zcow2_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t count,
                          int64_t *pnum, int64_t *map, BlockNode **file)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t cluster_offset;
    int index_in_cluster, ret;
    unsigned int bytes;
    int status = 0;

    bytes = unsigned(std::min<int64_t>(INT_MAX, count));
    zyva_co_mutex_lock(&s->lock);
    // The call returns the kind of cluster and shortens bytes to the run for which that kind and a
    // continuous mapping hold. That run is what the caller gets as its count.
    ret = zcow2_get_cluster_offset(bs, uint64_t(offset), &bytes, &cluster_offset);
    zyva_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    *pnum = bytes;

    // Encrypted data is no use to a reader of the file.
    if (cluster_offset != 0 && ret != ZCOW2_CLUSTER_COMPRESSED && !s->crypto) {
        // The cluster's offset in the file has zeroes where the position inside the cluster goes,
        // so the two can be joined with an or: 0x50000 and 0x1200 give 0x51200.
        index_in_cluster = int(offset & (s->cluster_size - 1));
        *map = int64_t(cluster_offset) | index_in_cluster;
        *file = bs->file->bs;
        status |= BDRV_BLOCK_OFFSET_VALID;
    }
    // Both kinds of zero cluster read as zeroes, whether or not space is reserved for them. An
    // unallocated cluster gets neither flag, which leaves the answer to the backing chain.
    if (ret == ZCOW2_CLUSTER_ZERO_PLAIN || ret == ZCOW2_CLUSTER_ZERO_ALLOC) {
        status |= BDRV_BLOCK_READS_ZERO;
    } else if (ret != ZCOW2_CLUSTER_UNALLOCATED) {
        status |= BDRV_BLOCK_HAS_DATA;
    }
    return status;
}

} // namespace

namespace {

// The per-request bounce buffer of an encrypted node, made on first need.
uint8_t *crypt_bounce(BlockNode *bs, uint8_t **buf)
{
    Zcow2State *s = zcow2_state(bs);
    // The buffer is made for the largest step at once, so later steps of the same request reuse
    // it. The request owns it and frees it at its end; a null result means that there was no
    // memory.
    if (!*buf) {
        *buf = static_cast<uint8_t *>(
            zyva_try_memalign(bdrv_opt_mem_align(bs->file->bs),
                              size_t(ZCOW_MAX_CRYPT_CLUSTERS) * size_t(s->cluster_size)));
    }
    return *buf;
}

// Whether requests may go through: an encrypted node opened without I/O
// has no key, so its data can be neither decrypted nor encrypted.
bool crypt_ready(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    // An unencrypted node is ready at all times. An encrypted one needs both a context, which can
    // be missing after an open without I/O, and a cipher in it.
    return !bs->encrypted || (s->crypto && zcrypto_block_get_cipher(s->crypto));
}

// Where the IV of the data at guest offset / host offset is taken from.
uint64_t crypt_iv_offset(const Zcow2State *s, uint64_t guest_offset, uint64_t host_offset)
{
    return s->crypt_physical_offset ? host_offset : guest_offset;
}

} // namespace

// Works through the request in steps, each covering a run of clusters of one kind. The lock
// protects the lookup of the mapping and is released around reads from the file or the backing
// node, so that other requests can go on meanwhile.
int zcow2_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    Zcow2State *s = zcow2_state(bs);
    int offset_in_cluster;
    int ret;
    unsigned int cur_bytes;
    uint64_t cluster_offset = 0;
    uint64_t bytes_done = 0;
    IOVector hd_qiov;
    uint8_t *cluster_data = nullptr;

    // Whole sectors only: the block layer aligns requests to them, and the
    // cipher works on nothing else.
    if (!crypt_ready(bs) || (s->crypto && ((offset | bytes) & (BDRV_SECTOR_SIZE - 1)))) {
        return -EIO;
    }
    zyva_iovec_init(&hd_qiov, qiov->niov);
    zyva_co_mutex_lock(&s->lock);

    while (bytes != 0) {
        cur_bytes = unsigned(std::min<uint64_t>(bytes, INT_MAX));
        if (s->crypto) {
            // An encrypted step has to fit the bounce buffer, so it is cut before the lookup,
            // which can only shorten it further.
            cur_bytes = unsigned(std::min<uint64_t>(
                cur_bytes, uint64_t(ZCOW_MAX_CRYPT_CLUSTERS) * uint64_t(s->cluster_size)));
        }
        ret = zcow2_get_cluster_offset(bs, offset, &cur_bytes, &cluster_offset);
        if (ret < 0) {
            goto fail;
        }
        offset_in_cluster = int(offset_into_cluster(s, int64_t(offset)));

        zyva_iovec_reset(&hd_qiov);
        // Builds a vector that points into the caller's buffers for this step; no data is copied.
        zyva_iovec_concat(&hd_qiov, qiov, bytes_done, cur_bytes);

        switch (ret) {
        case ZCOW2_CLUSTER_UNALLOCATED:
            if (bs->backing) {
                zcow2_debug_event(bs->file, BLKDBG_READ_BACKING_AIO);
                zyva_co_mutex_unlock(&s->lock);
                ret = bdrv_co_preadv(bs->backing, int64_t(offset), cur_bytes, &hd_qiov,
                                     BlockRequestFlags(0));
                zyva_co_mutex_lock(&s->lock);
                if (ret < 0) {
                    goto fail;
                }
            } else {
                // Without a backing file, clusters that were not written yet read as zeroes.
                zyva_iovec_memset(&hd_qiov, 0, 0, cur_bytes);
            }
            break;
        case ZCOW2_CLUSTER_ZERO_PLAIN:
        case ZCOW2_CLUSTER_ZERO_ALLOC:
            zyva_iovec_memset(&hd_qiov, 0, 0, cur_bytes);
            break;
        case ZCOW2_CLUSTER_COMPRESSED:
            // The cluster is unpacked into s->cluster_cache, which all requests share. The lock
            // must be held until the copy below is done, or another request could replace the
            // contents.
            ret = zcow2_decompress_cluster(bs, cluster_offset);
            if (ret < 0) {
                goto fail;
            }
            zyva_iovec_from_buf(&hd_qiov, 0, s->cluster_cache + offset_in_cluster, cur_bytes);
            break;
        case ZCOW2_CLUSTER_NORMAL:
            // Normal clusters start at sector borders. Anything else means a damaged L2 entry and
            // ends the read with an error.
            if ((cluster_offset & 511) != 0) {
                ret = -EIO;
                goto fail;
            }
            if (s->crypto) {
                if (!crypt_bounce(bs, &cluster_data)) {
                    ret = -ENOMEM;
                    goto fail;
                }
                g_assert(cur_bytes <= unsigned(ZCOW_MAX_CRYPT_CLUSTERS) * unsigned(s->cluster_size));
                // For an encrypted node the step is read into the bounce buffer instead, so the
                // caller's buffers do not see undecrypted data.
                zyva_iovec_reset(&hd_qiov);
                zyva_iovec_add(&hd_qiov, cluster_data, cur_bytes);
            }
            zcow2_debug_event(bs->file, BLKDBG_READ_AIO);
            zyva_co_mutex_unlock(&s->lock);
            ret = bdrv_co_preadv(bs->file, int64_t(cluster_offset) + offset_in_cluster, cur_bytes,
                                 &hd_qiov, BlockRequestFlags(0));
            zyva_co_mutex_lock(&s->lock);
            if (ret < 0) {
                goto fail;
            }
            if (s->crypto) {
                Error *err = nullptr;
                // The run lies in one piece in the file, so the IV offset of its first byte serves
                // the whole call. The plain data is copied to the caller only after the decryption
                // has succeeded.
                if (zcrypto_block_decrypt(s->crypto,
                                          crypt_iv_offset(s, offset,
                                                          cluster_offset + offset_in_cluster),
                                          cluster_data, cur_bytes, &err) < 0) {
                    error_free(err);
                    ret = -EIO;
                    goto fail;
                }
                zyva_iovec_from_buf(qiov, bytes_done, cluster_data, cur_bytes);
            }
            break;
        default:
            g_assert_not_reached();
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
        bytes_done += cur_bytes;
    }
    ret = 0;

// Reached with the lock held on success and on failure; the branches that release it take it again
// before they test the result.
fail:
    zyva_co_mutex_unlock(&s->lock);
    zyva_iovec_destroy(&hd_qiov);
    zyva_vfree(cluster_data);
    return ret;
}

namespace {

// Whether the step's data can go out with the copy-on-write regions of one
// allocation in a single write.
bool merge_cow(uint64_t offset, unsigned bytes, IOVector *hd_qiov, ZCowL2Meta *l2meta)
{
    // The regions must join without a gap: the one before the data ends where the data starts, and
    // the one after it starts where the data ends. For 4096 bytes at offset 8192 of a new 64 KiB
    // cluster, these are bytes 0 to 8191 and 12288 to 65535. If they do, the vector is stored in
    // the allocation, and the caller must leave the data write to zcow2_alloc_cluster_link_l2.
    for (ZCowL2Meta *m = l2meta; m != nullptr; m = m->next) {
        // With nothing to copy there is nothing to merge, and the data goes out in a write of its
        // own.
        if (m->cow_start.nb_bytes == 0 && m->cow_end.nb_bytes == 0) {
            continue;
        }
        if (l2meta_cow_start(m) + m->cow_start.nb_bytes != offset) {
            continue;
        }
        if (m->offset + m->cow_end.offset != offset + bytes) {
            continue;
        }
        // The platform's vector limit, less the two regions.
        if (hd_qiov->niov > 1024 - 2) {
            continue;
        }
        m->data_qiov = hd_qiov;
        return true;
    }
    return false;
}

void free_l2meta_chain(Zcow2State *s, ZCowL2Meta *l2meta)
{
    // Gives up allocations that were not linked, after a failed step. An empty chain is fine, so
    // the write path can call this on success as well.
    while (l2meta != nullptr) {
        ZCowL2Meta *next;
        if (l2meta->nb_clusters != 0) {
            zcow2_l2meta_unlist(s, l2meta);
        } else {
            zyva_co_queue_restart_all(&l2meta->dependent_requests);
        }
        // The successor is read before the entry is freed.
        next = l2meta->next;
        g_free(l2meta);
        l2meta = next;
    }
}

} // namespace

// Each step finds or allocates clusters, encrypts if needed, checks the target against the
// metadata, writes the data and links the clusters into the L2 table last. In this order an L2
// entry does not point to a cluster whose data is still missing. The lock is held except during
// the data write.
int zcow2_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    Zcow2State *s = zcow2_state(bs);
    int offset_in_cluster;
    int ret;
    unsigned int cur_bytes;
    uint64_t cluster_offset;
    IOVector hd_qiov;
    uint64_t bytes_done = 0;
    ZCowL2Meta *l2meta = nullptr;
    uint8_t *cluster_data = nullptr;

    trace_zcow2_writev_start_req(zyva_coroutine_self(), int64_t(offset), int(bytes));
    if (!crypt_ready(bs) || (s->crypto && ((offset | bytes) & (BDRV_SECTOR_SIZE - 1)))) {
        return -EIO;
    }
    zyva_iovec_init(&hd_qiov, qiov->niov);
    // The write may replace or free the compressed cluster that was unpacked last, so the buffer
    // no longer counts as valid.
    s->cluster_cache_offset = UINT64_MAX;

    zyva_co_mutex_lock(&s->lock);

    while (bytes != 0) {
        // Cleared in every step, so that a failure before the allocation does not hand an old
        // chain to the cleanup.
        l2meta = nullptr;
        trace_zcow2_writev_start_part(zyva_coroutine_self());
        offset_in_cluster = int(offset_into_cluster(s, int64_t(offset)));
        cur_bytes = unsigned(std::min<uint64_t>(bytes, INT_MAX));
        if (s->crypto) {
            // The start within the first cluster is subtracted, so that the step ends at a cluster
            // border at the latest. A write that starts 4096 bytes into a cluster gets a limit
            // 4096 bytes lower and touches no more than ZCOW_MAX_CRYPT_CLUSTERS clusters.
            cur_bytes = unsigned(std::min<uint64_t>(
                cur_bytes, uint64_t(ZCOW_MAX_CRYPT_CLUSTERS) * uint64_t(s->cluster_size) -
                               uint64_t(offset_in_cluster)));
        }

        // May shorten cur_bytes and returns the file offset of the cluster. For newly allocated
        // clusters it also returns a chain of descriptions that must be linked or freed before the
        // step is over.
        ret = zcow2_alloc_cluster_offset(bs, offset, &cur_bytes, &cluster_offset, &l2meta);
        if (ret < 0) {
            goto fail;
        }
        g_assert((cluster_offset & 511) == 0);

        zyva_iovec_reset(&hd_qiov);
        zyva_iovec_concat(&hd_qiov, qiov, bytes_done, cur_bytes);

        // The step is written from the bounce buffer, encrypted there.
        if (s->crypto) {
            if (!crypt_bounce(bs, &cluster_data)) {
                ret = -ENOMEM;
                goto fail;
            }
            g_assert(hd_qiov.size <= size_t(ZCOW_MAX_CRYPT_CLUSTERS) * size_t(s->cluster_size));
            zyva_iovec_to_buf(&hd_qiov, 0, cluster_data, hd_qiov.size);
            Error *err = nullptr;
            // The IV depends on the place in the file, so the encryption has to wait until the
            // allocation has fixed it.
            if (zcrypto_block_encrypt(s->crypto,
                                      crypt_iv_offset(s, offset, cluster_offset + offset_in_cluster),
                                      cluster_data, cur_bytes, &err) < 0) {
                error_free(err);
                ret = -EIO;
                goto fail;
            }
            zyva_iovec_reset(&hd_qiov);
            zyva_iovec_add(&hd_qiov, cluster_data, cur_bytes);
        }

        // A damaged image can map guest data onto its own metadata. The check stops such a write
        // before it reaches the file, and comes under the lock, before the data goes out by either
        // path below.
        ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(cluster_offset) + offset_in_cluster,
                                            cur_bytes);
        if (ret < 0) {
            goto fail;
        }

        // The data may go out with the COW regions of its allocation.
        if (!merge_cow(offset, cur_bytes, &hd_qiov, l2meta)) {
            // While the lock is released the allocation remains on the in-flight list, where zero
            // writes and discards find it through allocation_in_flight.
            zyva_co_mutex_unlock(&s->lock);
            zcow2_debug_event(bs->file, BLKDBG_WRITE_AIO);
            trace_zcow2_writev_data(zyva_coroutine_self(), cluster_offset + offset_in_cluster);
            ret = bdrv_co_pwritev(bs->file, int64_t(cluster_offset) + offset_in_cluster, cur_bytes,
                                  &hd_qiov, BlockRequestFlags(0));
            zyva_co_mutex_lock(&s->lock);
            if (ret < 0) {
                goto fail;
            }
        }

        // The head moves on only after an entry has been linked and freed. If linking fails, the
        // chain still starts with the failed entry, and the cleanup gets exactly those that are
        // left.
        while (l2meta != nullptr) {
            ZCowL2Meta *next;
            ret = zcow2_alloc_cluster_link_l2(bs, l2meta);
            if (ret < 0) {
                goto fail;
            }
            // Taken off the in-flight list only when it covers clusters.
            if (l2meta->nb_clusters != 0) {
                zcow2_l2meta_unlist(s, l2meta);
            }
            zyva_co_queue_restart_all(&l2meta->dependent_requests);
            next = l2meta->next;
            g_free(l2meta);
            l2meta = next;
        }

        bytes -= cur_bytes;
        offset += cur_bytes;
        bytes_done += cur_bytes;
        trace_zcow2_writev_done_part(zyva_coroutine_self(), int(cur_bytes));
    }
    ret = 0;

// On success the chain is empty here, so the call that frees it does nothing.
fail:
    free_l2meta_chain(s, l2meta);
    zyva_co_mutex_unlock(&s->lock);
    zyva_iovec_destroy(&hd_qiov);
    zyva_vfree(cluster_data);
    trace_zcow2_writev_done_req(zyva_coroutine_self(), ret);
    return ret;
}

namespace {

// Whether [offset, offset + bytes) reads as zeroes through the chain.
bool is_zero(BlockNode *bs, int64_t offset, int64_t bytes)
{
    int64_t nr;
    int res;

    // Clamp to the image length, before checking status of underlying sectors.
    if (offset + bytes > bs->total_sectors * BDRV_SECTOR_SIZE) {
        bytes = bs->total_sectors * BDRV_SECTOR_SIZE - offset;
    }
    // Nothing is left when the range is empty or lies behind the disk's end, and such a range
    // counts as zero. The caller relies on this for an aligned head or tail.
    if (bytes <= 0) {
        return true;
    }
    res = bdrv_block_status_above(bs, nullptr, offset, bytes, &nr, nullptr, nullptr);
    // The answer must cover the whole range in one piece. Two neighbouring zero runs reported
    // separately count as not zero, which only costs the shortcut, and so does a failed query.
    return res >= 0 && (res & BDRV_BLOCK_READS_ZERO) && nr == bytes;
}

// Whether an allocation made but not yet linked covers a cluster of
// [offset, offset + bytes).
bool allocation_in_flight(Zcow2State *s, uint64_t offset, uint64_t bytes)
{
    // The range is widened to whole clusters, since an allocation concerns whole clusters. With 64
    // KiB clusters, 1000 bytes at offset 70000 become 65536 to 131072. The ends are exclusive, so
    // ranges that merely touch do not count. The list may only be walked under the lock.
    uint64_t first = uint64_t(start_of_cluster(s, int64_t(offset)));
    uint64_t last = ROUND_UP(offset + bytes, uint64_t(s->cluster_size));
    for (ZCowL2Meta *m = s->cluster_allocs.first; m; m = m->next_in_flight.next) {
        uint64_t start = m->offset;
        uint64_t end = m->offset + (uint64_t(m->nb_clusters) << s->cluster_bits);
        if (start < last && first < end) {
            return true;
        }
    }
    return false;
}

int zcow2_co_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, BlockRequestFlags flags)
{
    int ret;
    Zcow2State *s = zcow2_state(bs);

    // These are the bytes of the first cluster before the request and of the last cluster up to
    // its end. With 64 KiB clusters, 8192 bytes at offset 4096 give a head of 4096 and a tail of
    // 12288.
    uint32_t head = uint32_t(offset % s->cluster_size);
    uint32_t tail = uint32_t((offset + bytes) % s->cluster_size);

    trace_zcow2_pwrite_zeroes_start_req(zyva_coroutine_self(), offset, bytes);
    // No guest data follows the end of the disk, so the rest of the last cluster does not matter
    // and the request counts as aligned there.
    if (offset + bytes == bs->total_sectors * BDRV_SECTOR_SIZE) {
        tail = 0;
    }

    if (head || tail) {
        uint64_t off;
        unsigned int nr;

        // The alignment set in zcow2_refresh_limits makes the block layer split requests so that
        // an unaligned one stays within a single cluster.
        g_assert(head + uint32_t(bytes) <= uint32_t(s->cluster_size));

        // The rest of the cluster must read as zeroes already.
        if (!(is_zero(bs, offset - head, head) &&
              is_zero(bs, offset + bytes, tail ? s->cluster_size - tail : 0))) {
            return -ENOTSUP;
        }
        zyva_co_mutex_lock(&s->lock);
        // A write may have come since the check above: the cluster's type
        // is asked again under the lock.
        offset = offset - head;
        // From here on the request covers the whole cluster, which is allowed because the rest of
        // it reads as zeroes anyway.
        bytes = s->cluster_size;
        nr = unsigned(s->cluster_size);
        ret = zcow2_get_cluster_offset(bs, uint64_t(offset), &nr, &off);
        // Any other kind may hold data. A failed lookup gives a negative value that matches none
        // of the three and takes the same way out.
        if (ret != ZCOW2_CLUSTER_UNALLOCATED && ret != ZCOW2_CLUSTER_ZERO_PLAIN &&
            ret != ZCOW2_CLUSTER_ZERO_ALLOC) {
            zyva_co_mutex_unlock(&s->lock);
            return -ENOTSUP;
        }
    } else {
        zyva_co_mutex_lock(&s->lock);
    }
    // A write into these clusters that has allocated (or taken over a
    // preallocated cluster) but not yet linked would find its cluster
    // freed or its entry replaced: such a request writes zero bytes through
    // the normal write path, which waits for the allocation.
    if (allocation_in_flight(s, uint64_t(offset), uint64_t(bytes))) {
        zyva_co_mutex_unlock(&s->lock);
        return -ENOTSUP;
    }

    trace_zcow2_pwrite_zeroes(zyva_coroutine_self(), offset, bytes);
    // A request ending at the disk end may stop inside the last cluster.
    if (offset + bytes > bs->total_sectors * BDRV_SECTOR_SIZE) {
        bytes = int(bs->total_sectors * BDRV_SECTOR_SIZE - offset);
    }
    ret = zcow2_cluster_zeroize(bs, uint64_t(offset), uint64_t(bytes), int(flags));
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

int zcow2_co_pdiscard(BlockNode *bs, int64_t offset, int bytes)
{
    int ret;
    Zcow2State *s = zcow2_state(bs);

    // One test covers both values, since the or has a low bit set if either has one. Discarding a
    // part of a cluster is not possible without losing the rest, so such requests are turned down.
    if (!ZYVA_IS_ALIGNED(offset | bytes, s->cluster_size)) {
        g_assert(bytes < s->cluster_size);
        // Only the tail of the last, partial cluster may be discarded.
        if (!ZYVA_IS_ALIGNED(offset, s->cluster_size) ||
            offset + bytes != bs->total_sectors * BDRV_SECTOR_SIZE) {
            return -ENOTSUP;
        }
    }
    zyva_co_mutex_lock(&s->lock);
    // Freeing clusters that an unlinked allocation writes would leave its
    // entry pointing at a free cluster; a discard may be skipped.
    if (allocation_in_flight(s, uint64_t(offset), uint64_t(bytes))) {
        zyva_co_mutex_unlock(&s->lock);
        return -ENOTSUP;
    }
    // The reason given here is looked up in s->discard_passthrough, which decides whether the
    // freed space is also discarded in the file below.
    ret = zcow2_cluster_discard(bs, uint64_t(offset), uint64_t(bytes), ZCOW2_DISCARD_REQUEST,
                                false);
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

// Raw deflate of one cluster: the compressed size, -ENOSPC when it does
// not shrink, or -EINVAL.
ssize_t zcow2_compress(void *dest, size_t dest_size, const void *src, size_t src_size)
{
    z_stream strm = {};
    ssize_t ret;
    // Negative window bits ask zlib for a raw stream without header or checksum, here with a
    // window of 2^12 = 4096 bytes. Whatever unpacks the cluster needs a window at least as large.
    ret = deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        return -EINVAL;
    }
    strm.avail_in = unsigned(src_size);
    strm.next_in = static_cast<Bytef *>(const_cast<void *>(src));
    strm.avail_out = unsigned(dest_size);
    strm.next_out = static_cast<Bytef *>(dest);
    // A single call with Z_FINISH either completes the stream or runs out of output space, which
    // zlib reports as Z_OK. That is no fault but means that the data did not fit into dest_size.
    ret = deflate(&strm, Z_FINISH);
    if (ret == Z_STREAM_END) {
        ret = ssize_t(dest_size - strm.avail_out);
    } else {
        ret = (ret == Z_OK ? -ENOSPC : -EINVAL);
    }
    deflateEnd(&strm);
    return ret;
}

// Writes one compressed cluster per call, starting at a cluster border. Data that does not shrink
// and data of encrypted images take the normal write path instead. A call with zero bytes writes
// no data and only adjusts the file's length.
int zcow2_co_pwritev_compressed(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov)
{
    Zcow2State *s = zcow2_state(bs);
    IOVector hd_qiov;
    int ret;
    ssize_t out_len;
    uint8_t *buf, *out_buf;
    uint64_t cluster_offset;

    if (bytes == 0) {
        // Pads the file to a whole number of sectors.
        int64_t len = bdrv_getlength(bs->file->bs);
        if (len < 0) {
            return int(len);
        }
        return bdrv_truncate(bs->file, len, PREALLOC_MODE_OFF, nullptr);
    }
    if (offset_into_cluster(s, int64_t(offset))) {
        return -EINVAL;
    }
    // Compressed clusters are stored as they are: on an encrypted image the
    // data goes to a normal, encrypted cluster instead.
    if (s->crypto) {
        return zcow2_co_pwritev(bs, offset, bytes, qiov, 0);
    }

    buf = static_cast<uint8_t *>(zyva_try_memalign(bdrv_opt_mem_align(bs), size_t(s->cluster_size)));
    if (!buf) {
        return -ENOMEM;
    }
    // Less than a cluster is accepted only when the data ends exactly at the end of the disk.
    if (bytes != uint64_t(s->cluster_size)) {
        if (bytes > uint64_t(s->cluster_size) ||
            offset + bytes != uint64_t(bs->total_sectors) << BDRV_SECTOR_BITS) {
            zyva_vfree(buf);
            return -EINVAL;
        }
        // The rest of the last cluster reads as zeroes.
        memset(buf + bytes, 0, size_t(s->cluster_size) - bytes);
    }
    zyva_iovec_to_buf(qiov, 0, buf, bytes);

    out_buf = static_cast<uint8_t *>(g_malloc(size_t(s->cluster_size)));
    // The output may be at most one byte less than a cluster, so a success saves at least one
    // byte; everything else comes back as -ENOSPC.
    out_len = zcow2_compress(out_buf, size_t(s->cluster_size) - 1, buf, size_t(s->cluster_size));
    if (out_len == -ENOSPC) {
        // Could not compress it: store it as a normal cluster.
        ret = zcow2_co_pwritev(bs, offset, bytes, qiov, 0);
        goto fail;
    }
    if (out_len < 0) {
        ret = -EINVAL;
        goto fail;
    }

    zyva_co_mutex_lock(&s->lock);
    // Returns 0 on failure without a reason, so the error is reported as -EIO.
    cluster_offset = zcow2_alloc_compressed_cluster_offset(bs, offset, int(out_len));
    if (!cluster_offset) {
        zyva_co_mutex_unlock(&s->lock);
        ret = -EIO;
        goto fail;
    }
    // The value also carries the compressed size in its upper bits. Only the low csize_shift bits
    // are the place in the file.
    cluster_offset &= s->cluster_offset_mask;
    ret = zcow2_pre_write_overlap_check(bs, 0, int64_t(cluster_offset), out_len);
    zyva_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        goto fail;
    }

    {
        struct iovec iov = {.iov_base = out_buf, .iov_len = size_t(out_len)};
        // The vector only refers to the local iovec and owns nothing, so it needs no destroy call.
        zyva_iovec_init_external(&hd_qiov, &iov, 1);
        zcow2_debug_event(bs->file, BLKDBG_WRITE_COMPRESSED);
        ret = bdrv_co_pwritev(bs->file, int64_t(cluster_offset), unsigned(out_len), &hd_qiov,
                              BlockRequestFlags(0));
    }
    if (ret < 0) {
        goto fail;
    }
    ret = 0;
fail:
    zyva_vfree(buf);
    g_free(out_buf);
    return ret;
}

// Hands the cached metadata to the file when the block layer flushes the node. It takes the lock
// itself, so nobody may flush the node while holding it; zcow2_truncate releases it for that
// reason.
int zcow2_co_flush_to_os(BlockNode *bs)
{
    Zcow2State *s = zcow2_state(bs);
    zyva_co_mutex_lock(&s->lock);
    int ret = zcow2_write_caches(bs);
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

} // namespace

// Allocates and links clusters for the guest range from offset to new_length without writing guest
// data. zcow2_truncate calls it with the lock held. An empty range succeeds at once.
int zcow2_preallocate(BlockNode *bs, uint64_t offset, uint64_t new_length)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t bytes;
    uint64_t host_offset = 0;
    unsigned int cur_bytes;
    int ret;
    ZCowL2Meta *meta;

    g_assert(offset <= new_length);
    bytes = new_length - offset;
    while (bytes) {
        cur_bytes = unsigned(std::min<uint64_t>(bytes, INT_MAX));
        ret = zcow2_alloc_cluster_offset(bs, offset, &cur_bytes, &host_offset, &meta);
        if (ret < 0) {
            return ret;
        }
        // The chain is empty when the clusters exist already. No data has to be written before
        // linking, so each entry can be linked straight away.
        while (meta) {
            ZCowL2Meta *next = meta->next;
            ret = zcow2_alloc_cluster_link_l2(bs, meta);
            if (ret < 0) {
                // The clusters of the failed entry are in no L2 table, so they are given back.
                // Entries linked before it stay in place.
                zcow2_free_any_clusters(bs, meta->alloc_offset, meta->nb_clusters,
                                        ZCOW2_DISCARD_NEVER);
                free_l2meta_chain(s, meta);
                return ret;
            }
            zcow2_l2meta_unlist(s, meta);
            g_free(meta);
            meta = next;
        }
        bytes -= cur_bytes;
        offset += cur_bytes;
    }

    // The image file covers every allocated cluster.
    if (host_offset != 0) {
        uint8_t data = 0;
        // Both variables still describe the last step. For a run at 0x50000 with 65536 bytes, one
        // byte is written at 0x5ffff, which makes the file long enough for all of it.
        ret = bdrv_pwrite(bs->file, int64_t(host_offset + cur_bytes - 1), &data, 1);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

namespace {

// Changes the tables first and writes the new disk size to the header last, so a failure on the
// way leaves the old size on disk. Shrinking frees clusters, then L2 tables, then refcount blocks;
// growing enlarges the L1 table and may preallocate.
int zcow2_truncate(BlockNode *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t old_length;
    int64_t new_l1_size;
    int ret;

    if (prealloc != PREALLOC_MODE_OFF && prealloc != PREALLOC_MODE_METADATA &&
        prealloc != PREALLOC_MODE_FALLOC && prealloc != PREALLOC_MODE_FULL) {
        error_set_generic(errp, "Unsupported preallocation mode '%s'",
                          zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    if (offset & 511) {
        error_set_generic(errp, "The new size must be a multiple of 512");
        return -EINVAL;
    }
    if (s->nb_snapshots) {
        error_set_generic(errp, "Can't resize an image which has snapshots");
        return -ENOTSUP;
    }
    if (s->nb_bitmaps) {
        error_set_generic(errp, "Can't resize an image which has bitmaps");
        return -ENOTSUP;
    }
    // Preallocated clusters hold no encrypted zeroes: they would read as
    // the decryption of whatever the file has there.
    if (bs->encrypted && prealloc != PREALLOC_MODE_OFF) {
        error_set_generic(errp, "Preallocation mode '%s' is not supported for encrypted images",
                          zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }

    old_length = uint64_t(bs->total_sectors) * 512;
    // One L1 entry covers an L2 table's worth of clusters, 512 MiB with 64 KiB clusters, so a disk
    // of 1.25 GiB needs 3 entries.
    new_l1_size = int64_t(DIV_ROUND_UP(uint64_t(offset), uint64_t(s->cluster_size) << s->l2_bits));

    zyva_co_mutex_lock(&s->lock);
    if (uint64_t(offset) < old_length) {
        int64_t last_cluster, old_file_size;
        if (prealloc != PREALLOC_MODE_OFF) {
            error_set_generic(errp, "Preallocation can't be used for shrinking an image");
            ret = -EINVAL;
            goto fail;
        }
        // Both ends may lie in the last, partial cluster: nothing to drop.
        uint64_t first_dropped = ROUND_UP(uint64_t(offset), uint64_t(s->cluster_size));
        // With 64 KiB clusters, shrinking from 102400 to 70144 bytes stays inside the second
        // cluster: the rounded start is 131072, beyond the old end, and nothing is freed. Without
        // the comparison the length would wrap below zero.
        ret = first_dropped < old_length
                  ? zcow2_cluster_discard(bs, first_dropped, old_length - first_dropped,
                                          ZCOW2_DISCARD_ALWAYS, true)
                  : 0;
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to discard cropped clusters");
            goto fail;
        }
        // The L2 tables at the end map nothing any more after the discard and can be given up. The
        // refcount table follows, because freeing clusters is what empties refcount blocks.
        ret = zcow2_shrink_l1_table(bs, uint64_t(new_l1_size));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to reduce the number of L2 tables");
            goto fail;
        }
        ret = zcow2_shrink_reftable(bs);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to discard unused refblocks");
            goto fail;
        }
        old_file_size = bdrv_getlength(bs->file->bs);
        if (old_file_size < 0) {
            ret = int(old_file_size);
            error_set_errno(errp, -ret, "Failed to inquire current file length");
            goto fail;
        }
        last_cluster = zcow2_get_last_cluster(bs, old_file_size);
        if (last_cluster < 0) {
            ret = int(last_cluster);
            error_set_errno(errp, -ret, "Failed to find the last cluster");
            goto fail;
        }
        // Everything behind the last cluster in use can be cut off. If that is cluster 9, the file
        // is cut to 10 clusters. A failure only gives a warning, since the image is complete
        // without this step and merely keeps a longer file.
        if ((last_cluster + 1) * s->cluster_size < old_file_size) {
            Error *local_err = nullptr;
            bdrv_truncate(bs->file, (last_cluster + 1) * s->cluster_size, PREALLOC_MODE_OFF,
                          &local_err);
            if (local_err) {
                warn_reportf_err(local_err, "Failed to truncate the tail of the image: ");
            }
        }
    } else {
        // An unchanged size takes this branch as well.
        ret = zcow2_grow_l1_table(bs, uint64_t(new_l1_size), true);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to grow the L1 table");
            goto fail;
        }
    }

    switch (prealloc) {
    case PREALLOC_MODE_OFF:
        break;
    case PREALLOC_MODE_METADATA:
        ret = zcow2_preallocate(bs, old_length, uint64_t(offset));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Preallocation failed");
            goto fail;
        }
        break;
    case PREALLOC_MODE_FALLOC:
    // The new data clusters are taken as one run behind the present end of the file, so that the
    // file below can reserve or fill them in a single call. The order is: refcounts for the area,
    // the clusters, the file's length, and then the L2 entries.
    case PREALLOC_MODE_FULL: {
        int64_t allocation_start, host_offset, guest_offset;
        int64_t clusters_allocated;
        int64_t old_file_size, new_file_size;
        uint64_t nb_new_data_clusters, nb_new_l2_tables;

        old_file_size = bdrv_getlength(bs->file->bs);
        if (old_file_size < 0) {
            error_set_errno(errp, -int(old_file_size), "Failed to inquire current file length");
            ret = int(old_file_size);
            goto fail;
        }
        // New clusters must start at a cluster border, while the file may end inside a cluster.
        old_file_size = ROUND_UP(old_file_size, int64_t(s->cluster_size));

        // Growing by 1 GiB with 64 KiB clusters takes 16384 data clusters. An L2 table maps 8192,
        // so 2 + 1 = 3 tables are planned for.
        nb_new_data_clusters =
            DIV_ROUND_UP(uint64_t(offset) - old_length, uint64_t(s->cluster_size));
        // One more for an unaligned head or tail.
        nb_new_l2_tables = DIV_ROUND_UP(nb_new_data_clusters, uint64_t(s->cluster_size) / 8) + 1;

        // Makes sure that refcount blocks exist for the whole area in advance, the L2 tables
        // included, and returns where the data clusters are to start.
        allocation_start = zcow2_refcount_area(bs, uint64_t(old_file_size),
                                               nb_new_data_clusters + nb_new_l2_tables, true, 0, 0);
        if (allocation_start < 0) {
            error_set_errno(errp, -int(allocation_start), "Failed to resize refcount structures");
            ret = int(allocation_start);
            goto fail;
        }
        clusters_allocated = zcow2_alloc_clusters_at(bs, uint64_t(allocation_start),
                                                     int64_t(nb_new_data_clusters));
        if (clusters_allocated < 0) {
            error_set_errno(errp, -int(clusters_allocated), "Failed to allocate data clusters");
            ret = int(clusters_allocated);
            goto fail;
        }
        // The area lies behind the old end of the file, where no cluster is in use, so the run
        // cannot come out shorter than requested.
        g_assert(uint64_t(clusters_allocated) == nb_new_data_clusters);

        new_file_size = allocation_start + int64_t(nb_new_data_clusters) * s->cluster_size;
        // The mode is passed down, so the file below does the reserving or filling. If it fails,
        // the clusters are given back, because no L2 entry refers to them yet.
        ret = bdrv_truncate(bs->file, new_file_size, prealloc, errp);
        if (ret < 0) {
            error_prepend(errp, "Failed to resize underlying file: ");
            zcow2_free_clusters(bs, allocation_start,
                                int64_t(nb_new_data_clusters) * s->cluster_size,
                                ZCOW2_DISCARD_OTHER);
            goto fail;
        }

        guest_offset = int64_t(old_length);
        host_offset = allocation_start;
        while (nb_new_data_clusters) {
            // Linking works within one L2 slice, so each round stops at the end of the slice. With
            // 8192 entries per slice and a start at index 8000, the first round links 192
            // clusters.
            int64_t nb_clusters =
                std::min<int64_t>(int64_t(nb_new_data_clusters),
                                  s->l2_slice_size - offset_to_l2_slice_index(s, guest_offset));
            // The zeroed description has empty copy-on-write regions, so linking copies nothing.
            // It lives on the stack and is on no list, so it needs no removal afterwards.
            ZCowL2Meta allocation = {};
            allocation.offset = uint64_t(guest_offset);
            allocation.alloc_offset = uint64_t(host_offset);
            allocation.nb_clusters = int(nb_clusters);
            zyva_co_queue_init(&allocation.dependent_requests);
            ret = zcow2_alloc_cluster_link_l2(bs, &allocation);
            if (ret < 0) {
                error_set_errno(errp, -ret, "Failed to update L2 tables");
                // Only the clusters from here on are freed. The ones before are linked already and
                // belong to the image.
                zcow2_free_clusters(bs, host_offset,
                                    int64_t(nb_new_data_clusters) * s->cluster_size,
                                    ZCOW2_DISCARD_OTHER);
                goto fail;
            }
            guest_offset += nb_clusters * s->cluster_size;
            host_offset += nb_clusters * s->cluster_size;
            nb_new_data_clusters -= uint64_t(nb_clusters);
        }
        break;
    }
    default:
        g_assert_not_reached();
    }

    if (prealloc != PREALLOC_MODE_OFF) {
        // Flushing the node ends up in zcow2_co_flush_to_os, which takes this lock, so holding it
        // here would deadlock.
        zyva_co_mutex_unlock(&s->lock);
        ret = bdrv_flush(bs);
        zyva_co_mutex_lock(&s->lock);
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to flush the preallocated area to disk");
            goto fail;
        }
    }

    {
        uint8_t data[8];
        zc_put_be64(data, uint64_t(offset));
        // Writes only the size field and waits until it is on disk. By now the tables fit the new
        // size, which makes this the step that puts the change into force.
        ret = bdrv_pwrite_sync(bs->file, ZH_SIZE, data, sizeof(data));
        if (ret < 0) {
            error_set_errno(errp, -ret, "Failed to update the image size");
            goto fail;
        }
    }
    // Saved machine state is placed behind the disk, so its first L1 entry moves with the size.
    s->l1_vm_state_index = int(new_l1_size);
    ret = 0;
fail:
    zyva_co_mutex_unlock(&s->lock);
    return ret;
}

// Arguments and result of a resize on their way into a coroutine; the result starts as
// -EINPROGRESS, as for Zcow2OpenCo.
struct TruncateCo {
    BlockNode *bs;
    int64_t offset;
    PreallocMode prealloc;
    Error **errp;
    int ret;
};

void truncate_entry(void *opaque)
{
    // The lock is not taken here, unlike in zcow2_open_entry, because zcow2_truncate takes it
    // itself.
    auto *t = static_cast<TruncateCo *>(opaque);
    t->ret = zcow2_truncate(t->bs, t->offset, t->prealloc, t->errp);
}

// The truncate slot is called outside coroutines too.
int zcow2_truncate_slot(BlockNode *bs, int64_t offset, PreallocMode prealloc, Error **errp)
{
    TruncateCo t = {.bs = bs, .offset = offset, .prealloc = prealloc, .errp = errp,
                    .ret = -EINPROGRESS};
    zcow2_run_co(bs, truncate_entry, &t, &t.ret);
    return t.ret;
}

int zcow2_save_vmstate(BlockNode *bs, IOVector *qiov, int64_t pos)
{
    Zcow2State *s = zcow2_state(bs);
    zcow2_debug_event(bs->file, BLKDBG_WRITE_AIO);
    // Machine state is stored as if it were guest data behind the end of the disk, so the usual
    // write path allocates and encrypts it. The position is relative to the start of that area.
    return bs->drv->co_pwritev(bs, uint64_t(zcow2_vm_state_offset(s) + pos), qiov->size, qiov, 0);
}

int zcow2_load_vmstate(BlockNode *bs, IOVector *qiov, int64_t pos)
{
    Zcow2State *s = zcow2_state(bs);
    zcow2_debug_event(bs->file, BLKDBG_READ_AIO);
    // Reads back through the usual read path from the same place that zcow2_save_vmstate writes
    // to.
    return bs->drv->co_preadv(bs, uint64_t(zcow2_vm_state_offset(s) + pos), qiov->size, qiov, 0);
}

struct CheckCo {
    BlockNode *bs;
    BdrvCheckResult *result;
    BdrvCheckMode fix;
    int ret;
};

void check_entry(void *opaque)
{
    auto *c = static_cast<CheckCo *>(opaque);
    Zcow2State *s = zcow2_state(c->bs);
    // zcow2_check_locked leaves the locking to its callers. The open calls it with the lock held
    // already, so only this way in takes it.
    zyva_co_mutex_lock(&s->lock);
    c->ret = zcow2_check_locked(c->bs, c->result, c->fix);
    zyva_co_mutex_unlock(&s->lock);
}

int zcow2_check(BlockNode *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    // The check may be asked for outside a coroutine, so it goes through zcow2_run_co like the
    // open.
    CheckCo c = {.bs = bs, .result = result, .fix = fix, .ret = -EINPROGRESS};
    zcow2_run_co(bs, check_entry, &c, &c.ret);
    return c.ret;
}

// What the block layer and blk-tool ask of any format.
int zcow2_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    Zcow2State *s = zcow2_state(bs);
    bdi->unallocated_blocks_are_zero = true;
    bdi->cluster_size = s->cluster_size;
    bdi->vm_state_offset = zcow2_vm_state_offset(s);
    bdi->is_dirty = (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) != 0;
    return 0;
}

int zcow2_change_backing_file(BlockNode *bs, const char *backing_file, const char *backing_fmt)
{
    Zcow2State *s = zcow2_state(bs);
    // 1023 bytes is also the limit that zcow2_do_open applies to the name in the header.
    if (backing_file && strlen(backing_file) > 1023) {
        return -EINVAL;
    }
    // The node's fields are 260 and 16 bytes with their terminators.
    bs->backing_file = std::string(backing_file ? backing_file : "")
                           .substr(0, ZCOW2_BACKING_FILE_FIELD - 1);
    bs->backing_format = std::string(backing_fmt ? backing_fmt : "")
                             .substr(0, ZCOW2_BACKING_FORMAT_FIELD - 1);
    g_free(s->image_backing_file);
    g_free(s->image_backing_format);
    // zcow2_update_header looks only at these copies, not at the node's fields. A null name here
    // makes it leave the backing file's offset and size at zero, which removes the link from the
    // image.
    s->image_backing_file = backing_file ? g_strdup(bs->backing_file.c_str()) : nullptr;
    s->image_backing_format = backing_fmt ? g_strdup(bs->backing_format.c_str()) : nullptr;
    return zcow2_update_header(bs);
}

// The cleaning timer is never armed on this host (see the options):
// nothing to move between contexts.
void zcow2_detach_aio_context(BlockNode *bs) {}
void zcow2_attach_aio_context(BlockNode *bs, AioContext *new_context) {}

} // namespace

// Connects the block layer to the functions here and in the driver's other sources. The instance
// size tells it how much state to provide per node. The truncate slot holds the wrapper and not
// zcow2_truncate, since that one must run in a coroutine.
BlockDriver bdrv_zcow2 = {
    .format_name = "zcow2",
    .instance_size = sizeof(Zcow2State),
    .probe = zcow2_probe,
    .supports_backing = true,
    .reopen_prepare = zcow2_reopen_prepare,
    .reopen_commit = zcow2_reopen_commit,
    .reopen_abort = zcow2_reopen_abort,
    .join_options = zcow2_join_options,
    .open = zcow2_open,
    .close = zcow2_close,
    .co_create = zcow2_co_create,
    .co_create_opts = zcow2_co_create_opts,
    .make_empty = zcow2_make_empty,
    .co_preadv = zcow2_co_preadv,
    .co_pwritev = zcow2_co_pwritev,
    .co_pwrite_zeroes = zcow2_co_pwrite_zeroes,
    .co_pdiscard = zcow2_co_pdiscard,
    .co_block_status = zcow2_co_block_status,
    .co_invalidate_cache = zcow2_co_invalidate_cache,
    .inactivate = zcow2_inactivate,
    .co_flush_to_os = zcow2_co_flush_to_os,
    .truncate = zcow2_truncate_slot,
    .measure = zcow2_measure,
    .co_pwritev_compressed = zcow2_co_pwritev_compressed,
    .snapshot_create = zcow2_snapshot_create,
    .snapshot_goto = zcow2_snapshot_goto,
    .snapshot_delete = zcow2_snapshot_delete,
    .snapshot_list = zcow2_snapshot_list,
    .snapshot_load_tmp = zcow2_snapshot_load_tmp,
    .get_info = zcow2_get_info,
    .get_specific_info = zcow2_get_specific_info,
    .save_vmstate = zcow2_save_vmstate,
    .load_vmstate = zcow2_load_vmstate,
    .change_backing_file = zcow2_change_backing_file,
    .create_opts = &zcow2_create_opts,
    .check = zcow2_check,
    .amend_options = zcow2_amend_options,
    .refresh_limits = zcow2_refresh_limits,
    .has_zero_init = bdrv_has_zero_init_always,
    .detach_aio_context = zcow2_detach_aio_context,
    .attach_aio_context = zcow2_attach_aio_context,
    .child_perm = bdrv_format_default_perms,
    .reopen_bitmaps_rw = zcow2_reopen_bitmaps_rw,
    .can_store_new_dirty_bitmap = zcow2_can_store_new_dirty_bitmap,
    .remove_persistent_dirty_bitmap = zcow2_remove_persistent_dirty_bitmap,
};

namespace {

// Registration makes the format available to the block layer, both by its name and by probing.
void bdrv_zcow2_init()
{
    bdrv_register(&bdrv_zcow2);
}

} // namespace

block_init(bdrv_zcow2_init);
