// Legacy drives (see include/block/blockdev.h): the "drive" option groups,
// drive_new and the backend it makes, the lookups the machines use, the
// orphan check at start-up, the automatic deletion of a drive with its
// device, and the monitor's "drive_add" and "drive_del".
//
// A drive's options pass three stages: drive_new takes the legacy options
// (interface, placement, geometry, media...) out of them, blockdev_init the
// common ones (cache, throttling, error policies, statistics...), and the
// rest opens the root node.
#include "util/osdep.h"

#include "block/blockdev.h"

#include <climits>
#include <cstring>

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/blockjob.h"
#include "hw/boards.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "sysemu/runstate.h"
#include "sysemu/ztest.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "util/throttle.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi/util.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"
#include "zom/object.h"

// Names no options itself. drive_new later sorts them with the two lists below, and whatever
// neither list takes is left for the root node.
ZyvaOptsList zyva_drive_opts = {
    .name = "drive",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {{}},
};

// First stage, absorbed by drive_new. Read-only, copy-on-read, rerror and werror appear here and
// in the common list: drive_new takes them out, checks or adjusts them, and puts them back for
// blockdev_init. An option added here does not reach the node unless drive_new passes it on.
ZyvaOptsList drive_legacy_opts = {
    .name = "drive",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "bus", .type = ZYVA_OPT_NUMBER, .help = "bus number"},
            {.name = "unit", .type = ZYVA_OPT_NUMBER, .help = "unit number (i.e. lun for scsi)"},
            {.name = "index", .type = ZYVA_OPT_NUMBER, .help = "index number"},
            {.name = "media", .type = ZYVA_OPT_STRING, .help = "media type (disk, cdrom)"},
            {.name = "if",
             .type = ZYVA_OPT_STRING,
             .help = "interface (ide, scsi, sd, mtd, floppy, pflash, virtio)"},
            {.name = "cyls",
             .type = ZYVA_OPT_NUMBER,
             .help = "number of cylinders (ide disk geometry)"},
            {.name = "heads",
             .type = ZYVA_OPT_NUMBER,
             .help = "number of heads (ide disk geometry)"},
            {.name = "secs",
             .type = ZYVA_OPT_NUMBER,
             .help = "number of sectors (ide disk geometry)"},
            {.name = "trans", .type = ZYVA_OPT_STRING, .help = "chs translation (auto, lba, none)"},
            {.name = "addr", .type = ZYVA_OPT_STRING, .help = "pci address (virtio only)"},
            {.name = "serial", .type = ZYVA_OPT_STRING, .help = "disk serial number"},
            {.name = "file", .type = ZYVA_OPT_STRING, .help = "file name"},
            {.name = BDRV_OPT_READ_ONLY,
             .type = ZYVA_OPT_BOOL,
             .help = "open drive file as read-only"},
            {.name = "rerror", .type = ZYVA_OPT_STRING, .help = "read error action"},
            {.name = "werror", .type = ZYVA_OPT_STRING, .help = "write error action"},
            {.name = "copy-on-read",
             .type = ZYVA_OPT_BOOL,
             .help = "copy read data from backing file into image file"},
            {.name = "locked", .type = ZYVA_OPT_BOOL, .help = "emulate a security locked drive"},
            {},
        },
};

// Second stage, absorbed by blockdev_init. The throttling names must match those that
// extract_common_blockdev_options builds from a base name plus "-max" or "-max-length". Of the
// cache options only writeback is listed, so the direct and no-flush ones stay in the dictionary
// and reach the node.
ZyvaOptsList drive_common_opts = {
    .name = "drive",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "snapshot", .type = ZYVA_OPT_BOOL, .help = "enable/disable snapshot mode"},
            {.name = "aio",
             .type = ZYVA_OPT_STRING,
             .help = "host AIO implementation (threads, native)"},
            {.name = "cache.writeback", .type = ZYVA_OPT_BOOL, .help = "Enable writeback mode"},
            {.name = "format", .type = ZYVA_OPT_STRING, .help = "disk format (raw, zcow2, ...)"},
            {.name = "rerror", .type = ZYVA_OPT_STRING, .help = "read error action"},
            {.name = "werror", .type = ZYVA_OPT_STRING, .help = "write error action"},
            {.name = BDRV_OPT_READ_ONLY,
             .type = ZYVA_OPT_BOOL,
             .help = "open drive file as read-only"},
            {.name = "throttling.iops-total",
             .type = ZYVA_OPT_NUMBER,
             .help = "limit total I/O operations per second"},
            {.name = "throttling.iops-read",
             .type = ZYVA_OPT_NUMBER,
             .help = "limit read operations per second"},
            {.name = "throttling.iops-write",
             .type = ZYVA_OPT_NUMBER,
             .help = "limit write operations per second"},
            {.name = "throttling.bps-total",
             .type = ZYVA_OPT_NUMBER,
             .help = "limit total bytes per second"},
            {.name = "throttling.bps-read",
             .type = ZYVA_OPT_NUMBER,
             .help = "limit read bytes per second"},
            {.name = "throttling.bps-write",
             .type = ZYVA_OPT_NUMBER,
             .help = "limit write bytes per second"},
            {.name = "throttling.iops-total-max",
             .type = ZYVA_OPT_NUMBER,
             .help = "I/O operations burst"},
            {.name = "throttling.iops-read-max",
             .type = ZYVA_OPT_NUMBER,
             .help = "I/O operations read burst"},
            {.name = "throttling.iops-write-max",
             .type = ZYVA_OPT_NUMBER,
             .help = "I/O operations write burst"},
            {.name = "throttling.bps-total-max",
             .type = ZYVA_OPT_NUMBER,
             .help = "total bytes burst"},
            {.name = "throttling.bps-read-max",
             .type = ZYVA_OPT_NUMBER,
             .help = "total bytes read burst"},
            {.name = "throttling.bps-write-max",
             .type = ZYVA_OPT_NUMBER,
             .help = "total bytes write burst"},
            {.name = "throttling.iops-total-max-length",
             .type = ZYVA_OPT_NUMBER,
             .help = "length of the iops-total-max burst period, in seconds"},
            {.name = "throttling.iops-read-max-length",
             .type = ZYVA_OPT_NUMBER,
             .help = "length of the iops-read-max burst period, in seconds"},
            {.name = "throttling.iops-write-max-length",
             .type = ZYVA_OPT_NUMBER,
             .help = "length of the iops-write-max burst period, in seconds"},
            {.name = "throttling.bps-total-max-length",
             .type = ZYVA_OPT_NUMBER,
             .help = "length of the bps-total-max burst period, in seconds"},
            {.name = "throttling.bps-read-max-length",
             .type = ZYVA_OPT_NUMBER,
             .help = "length of the bps-read-max burst period, in seconds"},
            {.name = "throttling.bps-write-max-length",
             .type = ZYVA_OPT_NUMBER,
             .help = "length of the bps-write-max burst period, in seconds"},
            {.name = "throttling.iops-size",
             .type = ZYVA_OPT_NUMBER,
             .help = "when limiting by iops max size of an I/O in bytes"},
            {.name = "throttling.group",
             .type = ZYVA_OPT_STRING,
             .help = "name of the block throttling group"},
            {.name = "copy-on-read",
             .type = ZYVA_OPT_BOOL,
             .help = "copy read data from backing file into image file"},
            {.name = "detect-zeroes",
             .type = ZYVA_OPT_STRING,
             .help = "try to optimize zero writes (off, on, unmap)"},
            {.name = "stats-account-invalid",
             .type = ZYVA_OPT_BOOL,
             .help = "whether to account for invalid I/O operations in the statistics"},
            {.name = "stats-account-failed",
             .type = ZYVA_OPT_BOOL,
             .help = "whether to account for failed I/O operations in the statistics"},
            {},
        },
};

namespace {

// Indexed by DriveInterface, so the order must follow the enumeration. drive_new searches it for
// the "if" value and also builds default ids from it.
constexpr const char *if_name[IF_COUNT] = {
    "none", "ide", "scsi", "floppy", "pflash", "mtd", "sd", "virtio", "xen",
};

// Units per bus for each interface. Zero means no fixed number: units then count on without moving
// to the next bus. It is writable because override_max_devs can change an entry before drives of
// that type exist.
int if_max_devs[IF_COUNT] = {
    [IF_NONE] = 0, [IF_IDE] = 2, [IF_SCSI] = 7,   [IF_FLOPPY] = 0, [IF_PFLASH] = 0,
    [IF_MTD] = 0,  [IF_SD] = 0,  [IF_VIRTIO] = 0, [IF_XEN] = 0,
};

struct Rename {
    const char *from;
    const char *to;
};

// Short option names and the full names they become. drive_new applies these before anything else,
// so the later stages need to know only the full names.
constexpr Rename drive_option_renames[] = {
    {"iops", "throttling.iops-total"},
    {"iops_rd", "throttling.iops-read"},
    {"iops_wr", "throttling.iops-write"},
    {"bps", "throttling.bps-total"},
    {"bps_rd", "throttling.bps-read"},
    {"bps_wr", "throttling.bps-write"},
    {"iops_max", "throttling.iops-total-max"},
    {"iops_rd_max", "throttling.iops-read-max"},
    {"iops_wr_max", "throttling.iops-write-max"},
    {"bps_max", "throttling.bps-total-max"},
    {"bps_rd_max", "throttling.bps-read-max"},
    {"bps_wr_max", "throttling.bps-write-max"},
    {"iops_size", "throttling.iops-size"},
    {"group", "throttling.group"},
    {"readonly", BDRV_OPT_READ_ONLY},
};

// The interfaces whose drives accept an error policy, record "media=cdrom",
// and take "addr".
bool accepts_error_policy(DriveInterface type)
{
    return type == IF_NONE || type == IF_IDE || type == IF_SCSI || type == IF_VIRTIO;
}

// For the other interfaces media_cdrom stays false in the DriveInfo, though "media=cdrom" still
// makes the drive read-only. Unlike the error policy test, this one includes Xen and leaves out
// virtio.
bool records_cdrom(DriveInterface type)
{
    return type == IF_NONE || type == IF_IDE || type == IF_SCSI || type == IF_XEN;
}

// The per-interface counters of drive_next_unit.
int next_block_unit[IF_COUNT];

// -1 with the error for a text that no policy has.
int parse_block_error_action(const char *buf, bool is_read, Error **errp)
{
    if (!strcmp(buf, "ignore")) {
        return BLOCKDEV_ON_ERROR_IGNORE;
    }
    // "enospc" is a policy for writes only. For reads it falls through to the error at the end.
    if (!is_read && !strcmp(buf, "enospc")) {
        return BLOCKDEV_ON_ERROR_ENOSPC;
    }
    if (!strcmp(buf, "stop")) {
        return BLOCKDEV_ON_ERROR_STOP;
    }
    if (!strcmp(buf, "report")) {
        return BLOCKDEV_ON_ERROR_REPORT;
    }
    error_set_generic(errp, "'%s' invalid %s error action", buf, is_read ? "read" : "write");
    return -1;
}

// Adds one statistics interval for each list entry. A length may come as a string or as a number
// and must lie between 1 and UINT_MAX. A null list is valid and adds nothing. Intervals added
// before a bad entry are not taken back; blockdev_init drops the whole backend in that case.
bool parse_stats_intervals(BlockAcctStats *stats, ZList *intervals, Error **errp)
{
    for (const ZListEntry *entry = intervals ? zlist_first(intervals) : nullptr; entry;
         entry = zlist_next(entry)) {
        ZObject *obj = zlist_entry_obj(entry);
        switch (zobject_type(obj)) {
        case ZTYPE_ZSTRING: {
            const char *str = zstring_get_str(zobject_to<ZString>(obj));
            uint64_t length;
            if (parse_uint_full(str, &length, 10) == 0 && length > 0 && length <= UINT_MAX) {
                block_acct_add_interval(stats, unsigned(length));
            } else {
                error_set_generic(errp, "Invalid interval length: %s", str);
                return false;
            }
            break;
        }
        case ZTYPE_ZNUM: {
            int64_t length = znum_get_int(zobject_to<ZNum>(obj));
            if (length > 0 && length <= UINT_MAX) {
                block_acct_add_interval(stats, unsigned(length));
            } else {
                error_set_generic(errp, "Invalid interval length: %lld", (long long)length);
                return false;
            }
            break;
        }
        default:
            error_set_generic(errp, "The specification of stats-intervals is invalid");
            return false;
        }
    }
    return true;
}

// What the common stage hands back to blockdev_init. The group name points into the option group,
// so it must be used before those options are deleted. Flags are only ever added to bdrv_flags, so
// the struct must start zeroed.
struct CommonOptions {
    int bdrv_flags;
    const char *throttling_group;
    ThrottleConfig throttle_cfg;
    BlockdevDetectZeroesOptions detect_zeroes;
};

// Reads the flags, throttling limits and zero detection out of the absorbed options. On false the
// error is set and out may be partly filled, so the caller must not use it.
bool extract_common_blockdev_options(ZyvaOpts *opts, CommonOptions *out, Error **errp)
{
    if (zyva_opt_get_bool(opts, "copy-on-read", false)) {
        out->bdrv_flags |= BDRV_O_COPY_ON_READ;
    }
    // "threads" is accepted but sets no flag, as it is what a missing option gives too.
    if (const char *aio = zyva_opt_get(opts, "aio")) {
        if (!strcmp(aio, "native")) {
            out->bdrv_flags |= BDRV_O_NATIVE_AIO;
        } else if (strcmp(aio, "threads") != 0) {
            error_set_generic(errp, "invalid aio option");
            return false;
        }
    }

    out->throttling_group = zyva_opt_get(opts, "throttling.group");
    ThrottleConfig *cfg = &out->throttle_cfg;
    throttle_config_init(cfg);
    struct BucketOpt {
        BucketType type;
        const char *name;
    };
    // Base names only. For "throttling.bps-read" the loop reads that name for the average,
    // "throttling.bps-read-max" for the burst and "throttling.bps-read-max-length" for its length.
    static constexpr BucketOpt buckets[] = {
        {THROTTLE_BPS_TOTAL, "throttling.bps-total"}, {THROTTLE_BPS_READ, "throttling.bps-read"},
        {THROTTLE_BPS_WRITE, "throttling.bps-write"}, {THROTTLE_OPS_TOTAL, "throttling.iops-total"},
        {THROTTLE_OPS_READ, "throttling.iops-read"},  {THROTTLE_OPS_WRITE, "throttling.iops-write"},
    };
    for (const BucketOpt &b : buckets) {
        std::string name = b.name;
        // A limit that is not given becomes 0, while the burst length defaults to 1 second.
        cfg->buckets[b.type].avg = zyva_opt_get_number(opts, name.c_str(), 0);
        cfg->buckets[b.type].max = zyva_opt_get_number(opts, (name + "-max").c_str(), 0);
        cfg->buckets[b.type].burst_length =
            zyva_opt_get_number(opts, (name + "-max-length").c_str(), 1);
    }
    cfg->op_size = zyva_opt_get_number(opts, "throttling.iops-size", 0);
    // Checked once all buckets and the operation size are in, since the check takes the
    // configuration as a whole.
    if (!throttle_is_valid(cfg, errp)) {
        return false;
    }

    // The parser returns a plain value even when it fails, so a local error is needed to notice a
    // bad text. A missing option gives "off".
    Error *local_err = nullptr;
    out->detect_zeroes = BlockdevDetectZeroesOptions(
        zapi_enum_parse(&BlockdevDetectZeroesOptions_lookup, zyva_opt_get(opts, "detect-zeroes"),
                        BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, &local_err));
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    return true;
}

void print_format(void *opaque, const char *name)
{
    printf(" %s", name);
}

// Takes over bs_opts; a backend named by its "id", or null with the error
// (or without one after "format=help").
BlockBackend *blockdev_init(const char *file, ZDict *bs_opts, Error **errp)
{
    BlockBackend *blk = nullptr;
    Error *error = nullptr;
    ZList *interval_list = nullptr;
    ZDict *interval_dict = nullptr;
    int on_read_error, on_write_error;
    bool writethrough, read_only, account_invalid, account_failed;
    CommonOptions common = {};

    // May be null. The string belongs to bs_opts, which is why id is read again from opts after
    // the entry has been deleted.
    const char *id = zdict_get_try_str(bs_opts, "id");
    ZyvaOpts *opts = zyva_opts_create(&drive_common_opts, id, true, errp);
    // bs_opts is owned from the start, so it must be released even on this first failure.
    if (!opts) {
        zobject_unref(bs_opts);
        return nullptr;
    }
    if (!zyva_opts_absorb_dict(opts, bs_opts, errp)) {
        goto early_err;
    }
    // The id names the backend and is no option of the root node, so it must not stay in the
    // dictionary.
    if (id) {
        zdict_del(bs_opts, "id");
    }

    // Both accounting options default to true, and the cache defaults to writeback. writethrough
    // is the inverse of the option and is turned round again when it is applied below.
    account_invalid = zyva_opt_get_bool(opts, "stats-account-invalid", true);
    account_failed = zyva_opt_get_bool(opts, "stats-account-failed", true);
    writethrough = !zyva_opt_get_bool(opts, "cache.writeback", true);
    id = zyva_opts_id(opts);

    // Numbered keys such as "stats-intervals.0" move into a list. A key that does not fit that
    // scheme stays behind in interval_dict, and the first such key is reported as invalid.
    zdict_extract_subzdict(bs_opts, &interval_dict, "stats-intervals.");
    zdict_array_split(interval_dict, &interval_list);
    if (zdict_size(interval_dict) != 0) {
        error_set_generic(errp, "Invalid option stats-intervals.%s",
                          zdict_entry_key(zdict_first(interval_dict)));
        goto early_err;
    }

    if (!extract_common_blockdev_options(opts, &common, errp)) {
        goto early_err;
    }

    // "format" is the older way to say "driver", so it is passed on under that name and giving
    // both is an error. "help" or "?" prints the formats and returns null with no error set;
    // drive_new therefore tests local_err before it reports anything.
    if (const char *buf = zyva_opt_get(opts, "format")) {
        if (!strcmp(buf, "help") || !strcmp(buf, "?")) {
            printf("Supported formats:");
            bdrv_iterate_format(print_format, nullptr);
            printf("\n");
            goto early_err;
        }
        if (zdict_haskey(bs_opts, "driver")) {
            error_set_generic(errp, "Cannot specify both 'driver' and 'format'");
            goto early_err;
        }
        zdict_put_str(bs_opts, "driver", buf);
    }

    // Without options, writes stop only for lack of space, as "enospc" names it, and read errors
    // are reported. Both policies are parsed before any node is opened, so a bad text leaves
    // nothing to undo but the options.
    on_write_error = BLOCKDEV_ON_ERROR_ENOSPC;
    if (const char *buf = zyva_opt_get(opts, "werror")) {
        on_write_error = parse_block_error_action(buf, false, &error);
        if (error) {
            error_propagate(errp, error);
            goto early_err;
        }
    }
    on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    if (const char *buf = zyva_opt_get(opts, "rerror")) {
        on_read_error = parse_block_error_action(buf, true, &error);
        if (error) {
            error_propagate(errp, error);
            goto early_err;
        }
    }

    // Read after the other flags were collected; common.bdrv_flags is passed on complete, either
    // to the open call or to the stored root state.
    if (zyva_opt_get_bool(opts, "snapshot", false)) {
        common.bdrv_flags |= BDRV_O_SNAPSHOT;
    }
    read_only = zyva_opt_get_bool(opts, BDRV_OPT_READ_ONLY, false);

    // With no file and nothing left in the dictionary there is no medium to open. An empty backend
    // is made and the settings are kept in its root state. "format=raw" alone does not end up
    // here, because it has put "driver" into the dictionary.
    if ((!file || !*file) && !zdict_size(bs_opts)) {
        blk = blk_new(0, BLK_PERM_ALL);
        BlockBackendRootState *rs = blk_get_root_state(blk);
        rs->open_flags = common.bdrv_flags;
        rs->read_only = read_only;
        rs->detect_zeroes = common.detect_zeroes;
        zobject_unref(bs_opts);
    } else {
        // An empty file name counts as none when other options describe the node.
        if (file && !*file) {
            file = nullptr;
        }
        // The cache modes travel only as options.
        zdict_set_default_str(bs_opts, BDRV_OPT_CACHE_DIRECT, "off");
        // Defaults only: a value the user gave is left in place. Read-only was absorbed into opts
        // above, so it has to be put back here for the node to see it.
        zdict_set_default_str(bs_opts, BDRV_OPT_CACHE_NO_FLUSH, "off");
        zdict_set_default_str(bs_opts, BDRV_OPT_READ_ONLY, read_only ? "on" : "off");
        g_assert((common.bdrv_flags & BDRV_O_CACHE_MASK) == 0);
        // During an incoming migration the image is opened inactive.
        if (runstate_check(RUN_STATE_INMIGRATE)) {
            common.bdrv_flags |= BDRV_O_INACTIVE;
        }
        // bs_opts is handed over here even if the open fails, so from this point on errors must go
        // to err_no_bs_opts. Going to early_err would release the dictionary twice.
        blk = blk_new_open(file, nullptr, bs_opts, common.bdrv_flags, errp);
        if (!blk) {
            goto err_no_bs_opts;
        }
        BlockNode *bs = blk_bs(blk);
        bs->detect_zeroes = common.detect_zeroes;
        block_acct_setup(blk_get_stats(blk), account_invalid, account_failed);
        if (!parse_stats_intervals(blk_get_stats(blk), interval_list, errp)) {
            blk_unref(blk);
            blk = nullptr;
            goto err_no_bs_opts;
        }
    }

    // The group is named after the drive unless given.
    if (throttle_enabled(&common.throttle_cfg)) {
        blk_io_limits_enable(blk, common.throttling_group ? common.throttling_group : id);
        blk_set_io_limits(blk, &common.throttle_cfg);
    }

    // Applies to both branches above, with or without a medium, and comes before the backend gets
    // its name in the monitor.
    blk_set_enable_write_cache(blk, !writethrough);
    blk_set_on_error(blk, BlockdevOnError(on_read_error), BlockdevOnError(on_write_error));

    // Makes the backend findable by id. If that fails, for instance because the name cannot be
    // used, the new backend is dropped and null is returned.
    if (!monitor_add_blk(blk, id, errp)) {
        blk_unref(blk);
        blk = nullptr;
        goto err_no_bs_opts;
    }

// Success falls through to here as well. bs_opts has already been given away or released, so it is
// left alone; blk is null on the failing paths.
err_no_bs_opts:
    zyva_opts_del(opts);
    zobject_unref(interval_dict);
    zobject_unref(interval_list);
    return blk;

// For errors raised while bs_opts is still owned. The interval objects may be null at this point
// if the failure came before they were extracted.
early_err:
    zyva_opts_del(opts);
    zobject_unref(interval_dict);
    zobject_unref(interval_list);
    zobject_unref(bs_opts);
    return nullptr;
}

// Moves "cache" into its three options, each only when not given.
bool apply_cache_mode(ZyvaOpts *all_opts)
{
    // The mode sets writeback, direct and no-flush together, but a finer option given by the user
    // wins. With "cache.direct=on" present, that value stays and only the other two are taken from
    // the mode.
    const char *value = zyva_opt_get(all_opts, "cache");
    if (!value) {
        return true;
    }
    int flags = 0;
    bool writethrough;
    if (bdrv_parse_cache_mode(value, &flags, &writethrough) != 0) {
        error_report("invalid cache option");
        return false;
    }
    if (!zyva_opt_get(all_opts, "cache.writeback")) {
        zyva_opt_set_bool(all_opts, "cache.writeback", !writethrough, &error_abort);
    }
    if (!zyva_opt_get(all_opts, BDRV_OPT_CACHE_DIRECT)) {
        zyva_opt_set_bool(all_opts, BDRV_OPT_CACHE_DIRECT, flags & BDRV_O_NOCACHE, &error_abort);
    }
    if (!zyva_opt_get(all_opts, BDRV_OPT_CACHE_NO_FLUSH)) {
        zyva_opt_set_bool(all_opts, BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_O_NO_FLUSH, &error_abort);
    }
    // Taken out once split up, as no later stage knows "cache" and it would otherwise travel on to
    // the root node.
    zyva_opt_unset(all_opts, "cache");
    return true;
}

} // namespace

// Moves every value of an old option name to its new name. Giving both names is an error, whatever
// their values, because neither could be preferred. If the old name is absent nothing changes and
// the result is true.
bool zyva_opt_rename(ZyvaOpts *opts, const char *from, const char *to, Error **errp)
{
    if (zyva_opt_find(opts, from) && zyva_opt_find(opts, to)) {
        error_set_generic(errp, "'%s' and its alias '%s' can't be used at the same time", to, from);
        return false;
    }
    // The occurrence set last moves first.
    while (ZyvaOpt *opt = zyva_opt_find(opts, from)) {
        // Set first and removed after, because the text is read from the old entry. Each round
        // removes one entry, which is what ends the loop.
        zyva_opt_set(opts, to, opt->str, &error_abort);
        zyva_opt_remove(opt);
    }
    return true;
}

// Only parses; no drive exists until the options go through drive_new. Parse errors have been
// printed when null is returned.
ZyvaOpts *drive_def(const char *optstr)
{
    return zyva_opts_parse_noisily(&zyva_drive_opts, optstr, false);
}

// Builds a drive's options from a text plus fixed arguments. IF_DEFAULT leaves "if" out, so that
// drive_new falls back to the default type it is given. A negative index or a null file is left
// out in the same way. Any other type is used as an index into if_name and must be in range.
ZyvaOpts *drive_add_opts(int type, int index, const char *file, const char *optstr)
{
    ZyvaOpts *opts = drive_def(optstr);
    if (!opts) {
        return nullptr;
    }
    if (type != IF_DEFAULT) {
        zyva_opt_set(opts, "if", if_name[type], &error_abort);
    }
    if (index >= 0) {
        zyva_opt_set_number(opts, "index", uint64_t(index), &error_abort);
    }
    if (file) {
        zyva_opt_set(opts, "file", file, &error_abort);
    }
    return opts;
}

// Turns an option group into a backend with a DriveInfo attached, or reports the error and returns
// null. On success the DriveInfo keeps all_opts; on failure the caller still owns them, as
// add_init_drive shows. The order matters: aliases and cache first, then the legacy options, then
// placement and id, and blockdev_init last, since it takes over bs_opts.
DriveInfo *drive_new(ZyvaOpts *all_opts, int block_default_type)
{
    DriveInfo *dinfo = nullptr;
    ZDict *bs_opts = nullptr;
    Error *local_err = nullptr;
    ZyvaOpts *legacy_opts = nullptr;
    DriveInterface type;
    bool media_cdrom = false;
    bool read_only, copy_on_read, locked;
    int cyls, heads, secs, translation;
    int bus_id, unit_id, index, max_devs;
    const char *value, *filename, *serial, *werror, *rerror;
    char *new_id = nullptr;
    BlockBackend *blk;

    // Old names first.
    for (const Rename &r : drive_option_renames) {
        if (!zyva_opt_rename(all_opts, r.from, r.to, &local_err)) {
            error_report_err(local_err);
            return nullptr;
        }
    }
    if (!apply_cache_mode(all_opts)) {
        return nullptr;
    }

    // all_opts is copied into a dictionary and stays intact. The legacy options are then absorbed
    // out of the copy, and the rest goes to blockdev_init.
    bs_opts = zdict_new();
    zyva_opts_to_dict(all_opts, bs_opts);
    legacy_opts = zyva_opts_create(&drive_legacy_opts, nullptr, false, &error_abort);
    if (!zyva_opts_absorb_dict(legacy_opts, bs_opts, &local_err)) {
        error_report_err(local_err);
        goto fail;
    }

    // The warning is left out under the test harness. These options still work in spite of it.
    if (!ztest_enabled()) {
        for (const char *name : {"serial", "trans", "secs", "heads", "cyls", "addr"}) {
            if (zyva_opt_get(legacy_opts, name)) {
                error_report("'%s' is deprecated, please use the corresponding option of "
                             "'-device' instead",
                             name);
            }
        }
    }

    value = zyva_opt_get(legacy_opts, "media");
    if (value) {
        if (!strcmp(value, "disk")) {
            media_cdrom = false;
        } else if (!strcmp(value, "cdrom")) {
            media_cdrom = true;
        } else {
            error_report("'%s' invalid media", value);
            goto fail;
        }
    }

    // A CD-ROM is read-only whatever the option says. Copy-on-read has to write to the image, so
    // on a read-only drive it is switched off with a warning instead of failing.
    read_only = zyva_opt_get_bool(legacy_opts, BDRV_OPT_READ_ONLY, false) || media_cdrom;
    copy_on_read = zyva_opt_get_bool(legacy_opts, "copy-on-read", false);
    if (read_only && copy_on_read) {
        warn_report("disabling copy-on-read on read-only drive");
        copy_on_read = false;
    }
    // Both were absorbed into legacy_opts, so the adjusted values are put back for blockdev_init
    // to read.
    zdict_put_str(bs_opts, BDRV_OPT_READ_ONLY, read_only ? "on" : "off");
    zdict_put_str(bs_opts, "copy-on-read", copy_on_read ? "on" : "off");

    value = zyva_opt_get(legacy_opts, "if");
    if (value) {
        int t = 0;
        while (t < IF_COUNT && strcmp(value, if_name[t]) != 0) {
            t++;
        }
        // Reaching IF_COUNT means no name matched. The test must come before t is used as a type.
        if (t == IF_COUNT) {
            error_report("unsupported bus type '%s'", value);
            goto fail;
        }
        type = DriveInterface(t);
    } else {
        type = DriveInterface(block_default_type);
    }

    cyls = int(zyva_opt_get_number(legacy_opts, "cyls", 0));
    heads = int(zyva_opt_get_number(legacy_opts, "heads", 0));
    secs = int(zyva_opt_get_number(legacy_opts, "secs", 0));
    // Geometry is all or nothing: once one of the three numbers is given, each must be at least 1.
    // "cyls=100" alone fails on heads.
    if (cyls || heads || secs) {
        if (cyls < 1) {
            error_report("invalid physical cyls number");
            goto fail;
        }
        if (heads < 1) {
            error_report("invalid physical heads number");
            goto fail;
        }
        if (secs < 1) {
            error_report("invalid physical secs number");
            goto fail;
        }
    }

    translation = 0;
    value = zyva_opt_get(legacy_opts, "trans");
    if (value) {
        // cyls alone is enough for this test, because the check above has made sure that all three
        // are set or none is.
        if (!cyls) {
            error_report("'%s' trans must be used with cyls, heads and secs", value);
            goto fail;
        }
        if (!strcmp(value, "none")) {
            translation = 1;
        } else if (!strcmp(value, "lba")) {
            translation = 2;
        } else if (!strcmp(value, "large")) {
            translation = 3;
        } else if (!strcmp(value, "rechs")) {
            translation = 4;
        } else if (!strcmp(value, "auto")) {
            translation = 0;
        } else {
            error_report("'%s' invalid translation type", value);
            goto fail;
        }
    }

    if (media_cdrom && (cyls || secs || heads)) {
        error_report("CHS can't be set with media=cdrom");
        goto fail;
    }

    bus_id = int(zyva_opt_get_number(legacy_opts, "bus", 0));
    // The default of -1 survives the narrowing to int and stands for "not given", which tells it
    // apart from an explicit 0.
    unit_id = int(zyva_opt_get_number(legacy_opts, "unit", uint64_t(-1)));
    index = int(zyva_opt_get_number(legacy_opts, "index", uint64_t(-1)));
    max_devs = if_max_devs[type];

    // A single index is split by the units per bus. For IDE with 2 units, index 3 becomes bus 1,
    // unit 1; for SCSI with 7, index 9 becomes bus 1, unit 2. Without a fixed number the index is
    // the unit on bus 0.
    if (index != -1) {
        if (bus_id != 0 || unit_id != -1) {
            error_report("index cannot be used with bus and unit");
            goto fail;
        }
        bus_id = max_devs ? index / max_devs : 0;
        unit_id = max_devs ? index % max_devs : index;
    }

    // No unit was named, so the first free place from bus_id on is taken. If both units of IDE bus
    // 0 are in use, unit 2 wraps to 0 and the bus moves on to 1. Without a fixed number per bus
    // only the unit grows.
    if (unit_id == -1) {
        unit_id = 0;
        while (drive_get(type, bus_id, unit_id) != nullptr) {
            unit_id++;
            if (max_devs && unit_id >= max_devs) {
                unit_id -= max_devs;
                bus_id++;
            }
        }
    }

    // Catches an explicit unit only, as the two ways of deriving one above stay below the limit.
    // IDE with 2 units refuses unit 2 and names 1 as the maximum.
    if (max_devs && unit_id >= max_devs) {
        error_report("unit %d too big (max is %d)", unit_id, max_devs - 1);
        goto fail;
    }

    // A unit picked by the search is free, so this fires for a place given by bus and unit or by
    // index.
    if (drive_get(type, bus_id, unit_id) != nullptr) {
        error_report("drive with bus=%d, unit=%d (index=%d) exists", bus_id, unit_id, index);
        goto fail;
    }

    locked = zyva_opt_get_bool(legacy_opts, "locked", false);
    serial = zyva_opt_get(legacy_opts, "serial");

    // A drive without an id is named after its place: "ide0-hd1" for an IDE disk, "scsi0-cd2" for
    // a SCSI CD-ROM. Interfaces without a fixed number per bus leave the bus out, as in "virtio3".
    if (!zyva_opts_id(all_opts)) {
        const char *mediastr = "";
        if (type == IF_IDE || type == IF_SCSI) {
            mediastr = media_cdrom ? "-cd" : "-hd";
        }
        if (max_devs) {
            new_id = g_strdup_printf("%s%i%s%i", if_name[type], bus_id, mediastr, unit_id);
        } else {
            new_id = g_strdup_printf("%s%s%i", if_name[type], mediastr, unit_id);
        }
        zdict_put_str(bs_opts, "id", new_id);
        g_free(new_id);
    }

    value = zyva_opt_get(legacy_opts, "addr");
    if (value) {
        if (type != IF_VIRTIO) {
            error_report("addr is not supported by this bus type");
            goto fail;
        }
        // "addr" is served by adding a "-device" style option group that refers to the drive by
        // id. That is why it comes after the id has been settled, and before blockdev_init takes
        // bs_opts.
        ZyvaOpts *devopts =
            zyva_opts_create(zyva_find_opts("device"), nullptr, false, &error_abort);
        zyva_opt_set(devopts, "driver", "virtio-blk-pci", &error_abort);
        zyva_opt_set(devopts, "drive", zdict_get_str(bs_opts, "id"), &error_abort);
        zyva_opt_set(devopts, "addr", value, &error_abort);
    }

    filename = zyva_opt_get(legacy_opts, "file");

    // Passed on only for interfaces that accept a policy. On the others the option is refused
    // instead of being dropped in silence.
    werror = zyva_opt_get(legacy_opts, "werror");
    if (werror) {
        if (!accepts_error_policy(type)) {
            error_report("werror is not supported by this bus type");
            goto fail;
        }
        zdict_put_str(bs_opts, "werror", werror);
    }
    rerror = zyva_opt_get(legacy_opts, "rerror");
    if (rerror) {
        if (!accepts_error_policy(type)) {
            error_report("rerror is not supported by this bus type");
            goto fail;
        }
        zdict_put_str(bs_opts, "rerror", rerror);
    }

    blk = blockdev_init(filename, bs_opts, &local_err);
    // blockdev_init has taken the dictionary, on failure too. Clearing the pointer keeps the
    // cleanup below from releasing it again.
    bs_opts = nullptr;
    if (!blk) {
        // "format=help" returns null without an error, and then there is nothing to report.
        if (local_err) {
            error_report_err(local_err);
        }
        goto fail;
    }

    // Zeroed, so auto_delete and created_by_default start out false. Strings that come from
    // legacy_opts are duplicated because those options are deleted below.
    dinfo = g_new0(DriveInfo, 1);
    dinfo->options = all_opts;
    dinfo->cyls = cyls;
    dinfo->heads = heads;
    dinfo->secs = secs;
    dinfo->trans = translation;
    dinfo->interface = type;
    dinfo->bus = bus_id;
    dinfo->unit = unit_id;
    dinfo->serial = g_strdup(serial);
    dinfo->locked = locked;
    dinfo->addr = g_strdup(zyva_opt_get(legacy_opts, "addr"));
    blk_set_legacy_dinfo(blk, dinfo);
    if (records_cdrom(type)) {
        dinfo->media_cdrom = media_cdrom;
    }

// Reached on success as well, with dinfo set. Before blockdev_init has run, bs_opts is still ours
// and is released here.
fail:
    zyva_opts_del(legacy_opts);
    zobject_unref(bs_opts);
    return dinfo;
}

// Walks all backends and compares type, bus and unit. Backends without a DriveInfo are passed
// over. Null means the place is free, which is what drive_new relies on.
DriveInfo *drive_get(DriveInterface type, int bus, int unit)
{
    for (BlockBackend *blk = nullptr; (blk = blk_next(blk));) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->interface == type && dinfo->bus == bus && dinfo->unit == unit) {
            return dinfo;
        }
    }
    return nullptr;
}

// Splits the index in the same way as drive_new, so a drive added with "index=3" on IDE is found
// at bus 1, unit 1. Both must change together.
DriveInfo *drive_get_by_index(DriveInterface type, int index)
{
    int max_devs = drive_get_units_per_bus(type);
    if (max_devs <= 0) {
        return drive_get(type, 0, index);
    }
    return drive_get(type, index / max_devs, index % max_devs);
}

// Returns -1 if there is no drive of the type, so adding 1 gives the number of buses in use
// counted from 0.
int drive_highest_bus(DriveInterface type)
{
    int max_bus = -1;
    for (BlockBackend *blk = nullptr; (blk = blk_next(blk));) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->interface == type && dinfo->bus > max_bus) {
            max_bus = dinfo->bus;
        }
    }
    return max_bus;
}

// Hands out the drives on bus 0 in unit order, one for each call. The counter moves on even when
// the unit is empty and null is returned, so an empty unit is not asked for again.
DriveInfo *drive_next_unit(DriveInterface type)
{
    return drive_get(type, 0, next_block_unit[type]++);
}

// Returns -1 for IF_NONE and for types out of range, and 0 for an interface without a fixed number
// per bus. Callers have to test for both before they divide.
int drive_get_units_per_bus(int type)
{
    if (type <= IF_NONE || type >= IF_COUNT) {
        return -1;
    }
    return if_max_devs[type];
}

// Replaces the units per bus of an interface; zero or less leaves it as it is. It must run before
// any drive of that type is created, since places already worked out from an index would no longer
// match. Breaking that order ends the program.
void override_max_devs(int type, int max_devs)
{
    if (max_devs <= 0) {
        return;
    }
    for (BlockBackend *blk = nullptr; (blk = blk_next(blk));) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->interface == type) {
            fprintf(stderr,
                    "Cannot override units-per-bus property of the %s interface, because a "
                    "drive of that type has already been added.\n",
                    if_name[type]);
            g_assert_not_reached();
        }
    }
    if_max_devs[type] = max_devs;
}

// Reports each drive that was asked for on an interface but that no device took up, then exits
// once all have been listed. Drives with "if=none" are meant to be attached by hand and default
// drives were not asked for, so both are left out.
void drive_check_orphaned()
{
    bool orphans = false;
    for (BlockBackend *blk = nullptr; (blk = blk_next(blk));) {
        DriveInfo *dinfo = blk_legacy_dinfo(blk);
        if (!blk_get_attached_dev(blk) && dinfo && !dinfo->created_by_default &&
            dinfo->interface != IF_NONE) {
            Location loc;
            loc_push_none(&loc);
            // Makes the message point at the place where the drive's options were given. The
            // location is pushed and popped around each report so that it does not leak into later
            // ones.
            zyva_opts_loc_restore(dinfo->options);
            error_report("machine type does not support if=%s,bus=%d,unit=%d",
                         if_name[dinfo->interface], dinfo->bus, dinfo->unit);
            loc_pop(&loc);
            orphans = true;
        }
    }
    if (orphans) {
        exit(1);
    }
}

const char *drive_interface_name(DriveInterface type)
{
    return type >= 0 && type < IF_COUNT ? if_name[type] : nullptr;
}

// First half of removing a drive along with its device: it cancels a block job on the node and
// marks the drive. Nothing is freed until blockdev_auto_del runs. A backend without a DriveInfo
// was not made by drive_new and is left alone.
void blockdev_mark_auto_del(BlockBackend *blk)
{
    DriveInfo *dinfo = blk_legacy_dinfo(blk);
    if (!dinfo) {
        return;
    }
    BlockNode *bs = blk_bs(blk);
    if (bs) {
        aio_context_acquire(bdrv_get_aio_context(bs));
        if (bs->job) {
            block_job_cancel(static_cast<BlockJob *>(bs->job), false);
        }
        aio_context_release(bdrv_get_aio_context(bs));
    }
    dinfo->auto_delete = 1;
}

// Second half: acts only on a drive that was marked before. The backend leaves the monitor's list
// first, so its name is gone before the reference is dropped.
void blockdev_auto_del(BlockBackend *blk)
{
    DriveInfo *dinfo = blk_legacy_dinfo(blk);
    if (dinfo && dinfo->auto_delete) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}

// Parses and creates a drive with the current machine's default interface. If drive_new fails, the
// options are still ours and are deleted; after success they belong to the DriveInfo.
DriveInfo *add_init_drive(const char *optstr)
{
    ZyvaOpts *opts = drive_def(optstr);
    if (!opts) {
        return nullptr;
    }
    MachineClass *mc = MACHINE_GET_CLASS(current_machine);
    DriveInfo *dinfo = drive_new(opts, mc->block_default_type);
    if (!dinfo) {
        zyva_opts_del(opts);
        return nullptr;
    }
    return dinfo;
}

// ---- The monitor's commands ----

namespace {

// Creates the drive first and checks it afterwards, since the interface and address are known only
// once the options are processed. Only a drive with "if=none" and no address is kept, because no
// device is plugged in here.
void hmp_drive_add(Monitor *mon, const ZDict *args)
{
    const char *optstr = zdict_get_str(args, "opts");
    if (zdict_get_try_bool(args, "node", false)) {
        ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_drive_opts, optstr, false);
        if (!opts) {
            return;
        }
        ZDict *zdict = zyva_opts_to_dict(opts, nullptr);
        if (!zdict_get_try_str(zdict, "node-name")) {
            error_report("'node-name' needs to be specified");
        } else {
            // Opening nodes from the monitor comes with the block commands.
            error_report("drive_add -n: opening block nodes from the monitor is not available "
                         "yet");
        }
        zobject_unref(zdict);
        zyva_opts_del(opts);
        return;
    }

    DriveInfo *dinfo = add_init_drive(optstr);
    if (!dinfo) {
        return;
    }
    if (dinfo->addr) {
        monitor_printf(mon, "Parameter addr not supported\n");
    } else if (dinfo->interface != IF_NONE) {
        monitor_printf(mon, "Can't hot-add drive to type %d\n", dinfo->interface);
    } else {
        monitor_printf(mon, "OK\n");
        return;
    }
    // Undoes the creation of a refused drive: it leaves the monitor's list and then loses its
    // reference.
    BlockBackend *blk = blk_by_legacy_dinfo(dinfo);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

void hmp_drive_del(Monitor *mon, const ZDict *args)
{
    const char *id = zdict_get_str(args, "id");
    Error *local_err = nullptr;

    // Node names are tried first, so an id that names a node is deleted as a node and never looked
    // up as a drive.
    if (bdrv_find_node(id)) {
        zmp_blockdev_del(id, &local_err);
        if (local_err) {
            error_report_err(local_err);
        }
        return;
    }

    BlockBackend *blk = blk_by_name(id);
    if (!blk) {
        error_report("Device '%s' not found", id);
        return;
    }
    if (!blk_legacy_dinfo(blk)) {
        error_report("Deleting device added with blockdev-add is not supported");
        return;
    }

    // Held over the blocker check, the removal of the node and the release of the backend, so the
    // early return must release it too.
    AioContext *ctx = blk_get_aio_context(blk);
    aio_context_acquire(ctx);
    if (BlockNode *bs = blk_bs(blk)) {
        // Something else may be using the node, and then the command fails before anything has
        // been changed.
        if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, &local_err)) {
            error_report_err(local_err);
            aio_context_release(ctx);
            return;
        }
        // The medium goes at once, even when a device stays attached to the backend.
        blk_remove_bs(blk);
    }
    // The drive goes from the monitor's list; a device still using it
    // keeps it, but its errors can no longer stop the guest.
    monitor_remove_blk(blk);
    // Only a backend that no device uses loses its reference here. With a device attached it
    // stays, now without a medium, and its errors are set to be reported.
    if (blk_get_attached_dev(blk)) {
        blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT);
    } else {
        blk_unref(blk);
    }
    aio_context_release(ctx);
}

// Each row gives the name, the argument types, the usage text, the help and the handler. The keys
// in the argument string, such as "opts" and "id", must match those the handlers read. The row of
// nulls ends the table.
const HmpCommand blockdev_hmp_rows[] = {
    {"drive_add", "node:-n,pci_addr:s,opts:s",
     "[-n] [[<domain>:]<bus>:]<slot>\n"
     "[file=file][,if=type][,bus=n]\n"
     "[,unit=m][,media=d][,index=i]\n"
     "[,snapshot=on|off][,cache=on|off]\n"
     "[,readonly=on|off][,copy-on-read=on|off]",
     "add drive to PCI storage controller", hmp_drive_add},
    {"drive_del", "id:B", "device", "remove host block device", hmp_drive_del},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

[[maybe_unused]] const bool hmp_rows_registered = (hmp_register_commands(blockdev_hmp_rows), true);

} // namespace
