// Opening nodes: a file name and an options dictionary become a node with
// its file child, its backing chain and, in snapshot mode, a temporary
// overlay on top.
//
// The driver of a node is named by its "driver" option, chosen by the
// protocol prefix of a file name, taken by a host device probe, or found by
// probing the image header.  Options reach children by role (the file
// child inherits the cache options, a backing node defaults to read-only);
// every option must be consumed by someone or the open fails.
#include "util/osdep.h"

#include <string>
#include <sys/stat.h>

#include "block/block-int.h"
#include "block/block-backend.h"
#include "trace/trace-block.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zapi/zobject-output-visitor.h"
#include "zapi-gen/zapi-visit-block-core.h"
#include "zobject/zbool.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/znull.h"
#include "zobject/zstring.h"

// Options that apply to a node whatever its driver. open_common absorbs them, and is_common_option
// uses the same table to leave them out of the options that describe an image, so a new entry
// takes effect in both places.
ZyvaOptsList bdrv_runtime_opts = {
    .name = "bdrv_common",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "node-name",
             .type = ZYVA_OPT_STRING,
             .help = "Node name of the block device node"},
            {.name = "driver", .type = ZYVA_OPT_STRING, .help = "Block driver to use for the node"},
            {.name = BDRV_OPT_CACHE_DIRECT,
             .type = ZYVA_OPT_BOOL,
             .help = "Bypass software writeback cache on the host"},
            {.name = BDRV_OPT_CACHE_NO_FLUSH,
             .type = ZYVA_OPT_BOOL,
             .help = "Ignore flush requests"},
            {.name = BDRV_OPT_READ_ONLY,
             .type = ZYVA_OPT_BOOL,
             .help = "Node is opened in read-only mode"},
            {.name = "detect-zeroes",
             .type = ZYVA_OPT_STRING,
             .help = "try to optimize zero writes (off, on, unmap)"},
            {.name = "discard",
             .type = ZYVA_OPT_STRING,
             .help = "discard operation (ignore/off, unmap/on)"},
            {.name = "force-share",
             .type = ZYVA_OPT_BOOL,
             .help = "always accept other writers (default: off)"},
            {},
        },
};

// ---- Flags and options ----

int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough)
{
    *flags &= ~BDRV_O_CACHE_MASK;
    // A mode name sets two separate things: the cache flags of the node and the writethrough
    // setting handed back. The cache bits are already cleared, so "writeback" adds none, while
    // "directsync" is "none" plus writethrough. For an unknown name the bits stay cleared and
    // writethrough is not written.
    if (!strcmp(mode, "off") || !strcmp(mode, "none")) {
        *writethrough = false;
        *flags |= BDRV_O_NOCACHE;
    } else if (!strcmp(mode, "directsync")) {
        *writethrough = true;
        *flags |= BDRV_O_NOCACHE;
    } else if (!strcmp(mode, "writeback")) {
        *writethrough = false;
    } else if (!strcmp(mode, "unsafe")) {
        *writethrough = false;
        *flags |= BDRV_O_NO_FLUSH;
    } else if (!strcmp(mode, "writethrough")) {
        *writethrough = true;
    } else {
        return -1;
    }
    return 0;
}

int bdrv_parse_discard_flags(const char *mode, int *flags)
{
    *flags &= ~BDRV_O_UNMAP;
    // The flag is already cleared, so "off" needs nothing more; an unknown word also leaves it
    // cleared and returns -1.
    if (!strcmp(mode, "off") || !strcmp(mode, "ignore")) {
        return 0;
    }
    if (!strcmp(mode, "on") || !strcmp(mode, "unmap")) {
        *flags |= BDRV_O_UNMAP;
        return 0;
    }
    return -1;
}

// Turns three flags into options where the option is missing; one already present wins over its
// flag. Flags of 0 and an empty dictionary give direct off, no-flush off and read-only on, the
// last because BDRV_O_RDWR is not set. Afterwards all three keys exist, as
// update_flags_from_options demands.
void update_options_from_flags(ZDict *options, int flags)
{
    if (!zdict_haskey(options, BDRV_OPT_CACHE_DIRECT)) {
        zdict_put_bool(options, BDRV_OPT_CACHE_DIRECT, flags & BDRV_O_NOCACHE);
    }
    if (!zdict_haskey(options, BDRV_OPT_CACHE_NO_FLUSH)) {
        zdict_put_bool(options, BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_O_NO_FLUSH);
    }
    if (!zdict_haskey(options, BDRV_OPT_READ_ONLY)) {
        zdict_put_bool(options, BDRV_OPT_READ_ONLY, !(flags & BDRV_O_RDWR));
    }
}

// The way back: from here on the options decide, and the three flags are rebuilt from them. The
// asserts hold because fill_options or another caller has run update_options_from_flags on the
// dictionary first.
void update_flags_from_options(int *flags, ZyvaOpts *opts)
{
    *flags &= ~(BDRV_O_NOCACHE | BDRV_O_NO_FLUSH | BDRV_O_RDWR);

    g_assert(zyva_opt_find(opts, BDRV_OPT_CACHE_DIRECT));
    if (zyva_opt_get_bool(opts, BDRV_OPT_CACHE_DIRECT, false)) {
        *flags |= BDRV_O_NOCACHE;
    }
    g_assert(zyva_opt_find(opts, BDRV_OPT_CACHE_NO_FLUSH));
    if (zyva_opt_get_bool(opts, BDRV_OPT_CACHE_NO_FLUSH, false)) {
        *flags |= BDRV_O_NO_FLUSH;
    }
    g_assert(zyva_opt_find(opts, BDRV_OPT_READ_ONLY));
    if (!zyva_opt_get_bool(opts, BDRV_OPT_READ_ONLY, false)) {
        *flags |= BDRV_O_RDWR;
    }
}

int bdrv_open_flags(BlockNode *bs, int flags)
{
    // These bits steer the open procedure and mean nothing to a driver, so they are removed from
    // the copy it receives; bs->open_flags is not changed.
    int open_flags = flags & ~(BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_PROTOCOL);
    // A temporary file is written to whatever the node above wants.
    if (open_flags & BDRV_O_TEMPORARY) {
        open_flags |= BDRV_O_RDWR;
    }
    return open_flags;
}

// Derives what a file child gets from its parent. Values are filled in as defaults, so an option
// given for the child itself is kept. BDRV_O_PROTOCOL makes fill_options choose a protocol driver
// by file name where no driver is named, so the child's own contents are not probed for a format.
void bdrv_inherited_options(int *child_flags, ZDict *child_options, int parent_flags,
                            ZDict *parent_options)
{
    int flags = parent_flags | BDRV_O_PROTOCOL;
    zdict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    zdict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    zdict_copy_default(child_options, parent_options, BDRV_OPT_READ_ONLY);
    zdict_copy_default(child_options, parent_options, "force-share");
    // The format layer decides what it discards; the file below follows.
    zdict_set_default_str(child_options, "discard", "unmap");
    // These concern the node on top. If BDRV_O_SNAPSHOT were passed down, the file child would be
    // given a temporary overlay of its own.
    flags &= ~(BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_COPY_ON_READ | BDRV_O_NO_IO);
    *child_flags = flags;
}

// Unlike a file child, a backing node does not have BDRV_O_PROTOCOL added, so it can be an image
// format with a file child of its own. Its read-only option is not copied from the parent but
// defaults to on. bdrv_open_inherit also calls this with one dictionary in both roles, for the
// node below a snapshot overlay.
void bdrv_backing_options(int *child_flags, ZDict *child_options, int parent_flags,
                          ZDict *parent_options)
{
    int flags = parent_flags;
    zdict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    zdict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    zdict_copy_default(child_options, parent_options, "force-share");
    zdict_set_default_str(child_options, BDRV_OPT_READ_ONLY, "on");
    flags &= ~(BDRV_O_COPY_ON_READ | BDRV_O_SNAPSHOT | BDRV_O_TEMPORARY);
    *child_flags = flags;
}

namespace {

// Options for the temporary overlay: flushes are ignored by default, and read-only follows the
// node the caller asked for. BDRV_O_TEMPORARY makes the resulting flags non-zero, which
// bdrv_open_inherit uses as the sign that an overlay is wanted.
void temp_snapshot_options(int *child_flags, ZDict *child_options, int parent_flags,
                           ZDict *parent_options)
{
    *child_flags = (parent_flags & ~BDRV_O_SNAPSHOT) | BDRV_O_TEMPORARY;
    zdict_set_default_str(child_options, BDRV_OPT_CACHE_DIRECT, "off");
    zdict_set_default_str(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
    zdict_copy_default(child_options, parent_options, BDRV_OPT_READ_ONLY);
    *child_flags &= ~BDRV_O_NATIVE_AIO;
}

} // namespace

// ---- File names ----

namespace {

bool is_windows_drive_prefix(const char *filename)
{
    return g_ascii_isalpha(filename[0]) && filename[1] == ':';
}

bool is_windows_drive(const char *filename)
{
    if (is_windows_drive_prefix(filename) && filename[2] == '\0') {
        return true;
    }
    return strstart(filename, "\\\\.\\", nullptr) || strstart(filename, "//./", nullptr);
}

} // namespace

// True if a colon comes before any slash or backslash. "nbd:host" has a protocol; "dir/a:b" has
// none, since the slash ends the search; "c:disk.img" has none, since a single letter counts as a
// drive. Only the form is judged, so the prefix need not belong to a registered driver.
bool path_has_protocol(const char *path)
{
    if (is_windows_drive(path) || is_windows_drive_prefix(path)) {
        return false;
    }
    size_t n = strcspn(path, ":/\\");
    return path[n] == ':';
}

// A name with a protocol prefix is not absolute by this test, so callers that care about both have
// to ask path_has_protocol as well.
bool path_is_absolute(const char *path)
{
    if (is_windows_drive(path) || is_windows_drive_prefix(path)) {
        return true;
    }
    return *path == '/' || *path == '\\';
}

// Replaces the last component of base_path. "/img/a.zcow2" with "b.img" gives "/img/b.img";
// "nbd:a" with "b.img" has no slash to cut at, so the cut falls after the colon and gives
// "nbd:b.img".
std::string path_combine(const char *base_path, const char *filename)
{
    if (path_is_absolute(filename)) {
        return filename;
    }
    const char *p = strchr(base_path, ':');
    if (path_has_protocol(base_path) && p) {
        p++;
    } else {
        p = base_path;
    }
    const char *p1 = strrchr(base_path, '/');
    const char *p2 = strrchr(base_path, '\\');
    // Takes the later of the two separators. If there is no slash, p1 becomes the backslash
    // position, which may itself be null.
    if (!p1 || p2 > p1) {
        p1 = p2;
    }
    p1 = p1 ? p1 + 1 : base_path;
    // The cut goes to the point further right, so a protocol prefix and a directory are both kept:
    // "file:dir/a" is cut after "dir/".
    if (p1 > p) {
        p = p1;
    }
    return std::string(base_path, size_t(p - base_path)) + filename;
}

void bdrv_strip_filename_prefix(const char *filename, const char *prefix, ZDict *options)
{
    // Without the prefix the options stay as they are. With "file:" taken off "file:ab:c", the
    // rest would look like protocol "ab" and is stored as "./ab:c".
    if (!strstart(filename, prefix, &filename)) {
        return;
    }
    // A rest that would read as a protocol name stays a path.
    if (path_has_protocol(filename)) {
        std::string path = std::string("./") + filename;
        zdict_put_str(options, "filename", path.c_str());
    } else {
        zdict_put_str(options, "filename", filename);
    }
}

bool bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                  std::string *dest, Error **errp)
{
    // Such names need no base and are copied as they stand. An empty name is a success with an
    // empty result, which callers have to expect.
    if (backing[0] == '\0' || path_has_protocol(backing) || path_is_absolute(backing)) {
        *dest = backing;
        return true;
    }
    // An empty name or a json: description has no directory that a relative name could be joined
    // to.
    if (backed[0] == '\0' || strstart(backed, "json:", nullptr)) {
        error_set_generic(errp, "Cannot use relative backing file names for '%s'", backed);
        return false;
    }
    *dest = path_combine(backed, backing);
    return true;
}

bool bdrv_get_full_backing_filename(BlockNode *bs, std::string *dest, Error **errp)
{
    // exact_filename is preferred because filename may hold a json: description put there by
    // bdrv_refresh_filename, and relative names cannot be resolved against that.
    const std::string &backed = bs->exact_filename.empty() ? bs->filename : bs->exact_filename;
    return bdrv_get_full_backing_filename_from_filename(backed.c_str(), bs->backing_file.c_str(),
                                                        dest, errp);
}

// ---- Driver choice ----

BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix, Error **errp)
{
    // Device probes are asked before the protocol prefix is looked at. A driver needs a score
    // above 0 and above the best so far, so on a tie the one met first, which is the newer
    // registration, is kept.
    int score_max = 0;
    BlockDriver *device = nullptr;
    for (BlockDriver *drv = bdrv_next_driver(nullptr); drv; drv = bdrv_next_driver(drv)) {
        if (drv->probe_device) {
            int score = drv->probe_device(filename);
            if (score > score_max) {
                score_max = score;
                device = drv;
            }
        }
    }
    if (device) {
        return device;
    }
    // Plain paths belong to the file driver. So does a name with a colon when prefixes are not
    // allowed, which is how fill_options treats a name given as the "filename" option.
    if (!path_has_protocol(filename) || !allow_protocol_prefix) {
        return &bdrv_file;
    }

    constexpr size_t max_protocol = 127;
    // path_has_protocol was true, so strchr finds the colon. At most 127 characters of the prefix
    // are compared.
    size_t len = size_t(strchr(filename, ':') - filename);
    std::string protocol(filename, std::min(len, max_protocol));
    for (BlockDriver *drv = bdrv_next_driver(nullptr); drv; drv = bdrv_next_driver(drv)) {
        if (drv->protocol_name && protocol == drv->protocol_name) {
            return drv;
        }
    }
    error_set_generic(errp, "Unknown protocol '%s'", protocol.c_str());
    return nullptr;
}

// Lets each driver with a probe function rate the first buf_size bytes of an image. Null if none
// scores above 0; on a tie the newer registration is kept.
BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename)
{
    int score_max = 0;
    BlockDriver *best = nullptr;
    for (BlockDriver *drv = bdrv_next_driver(nullptr); drv; drv = bdrv_next_driver(drv)) {
        if (drv->probe) {
            int score = drv->probe(buf, buf_size, filename);
            if (score > score_max) {
                score_max = score;
                best = drv;
            }
        }
    }
    return best;
}

namespace {

// Finds the format driver for an opened file. Success is 0 or the positive number of bytes read,
// so callers must test for less than 0; pdrv is then set, while on failure it is null.
int find_image_format(BlockBackend *file, const char *filename, BlockDriver **pdrv, Error **errp)
{
    BlockNode *bs = blk_bs(file);
    // An empty file is raw: there is no header to read.
    if (bdrv_is_sg(bs) || !bdrv_is_inserted(bs) || bdrv_getlength(bs) == 0) {
        *pdrv = &bdrv_raw;
        return 0;
    }
    uint8_t buf[BDRV_SECTOR_SIZE];
    int ret = blk_pread(file, 0, buf, sizeof(buf));
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not read image for determining its format");
        *pdrv = nullptr;
        return ret;
    }
    // The read may have returned fewer bytes than the buffer holds, so the probes are told the
    // real count.
    BlockDriver *drv = bdrv_probe_all(buf, ret, filename);
    if (!drv) {
        error_set_generic(errp, "Could not determine image format: No compatible driver found");
        ret = -ENOENT;
    }
    *pdrv = drv;
    return ret;
}

// Moves the options of a "json:" name into a flat dictionary.
ZDict *parse_json_filename(const char *filename, Error **errp)
{
    strstart(filename, "json:", &filename);
    Error *local_err = nullptr;
    ZObject *obj = zobject_from_json(filename, &local_err);
    if (!obj) {
        if (local_err) {
            error_propagate(errp, local_err);
            error_prepend(errp, "Could not parse the JSON options: ");
        } else {
            error_set_generic(errp, "Could not parse the JSON options");
        }
        return nullptr;
    }
    ZDict *options = zobject_to<ZDict>(obj);
    // Valid JSON that is not an object, such as a list. The conversion gave nothing back, so obj
    // still has to be released here.
    if (!options) {
        zobject_unref(obj);
        error_set_generic(errp, "Invalid JSON object given");
        return nullptr;
    }
    // Nested objects become dotted keys: {"file": {"driver": "nbd"}} turns into file.driver=nbd,
    // the form that bdrv_open_child_bs splits by prefix.
    zdict_flatten(options);
    return options;
}

// Decides whether this is a protocol or a format node, writes the flag defaults into the options
// and, for a protocol node, settles the driver and lets it split the file name. A format node may
// leave without a driver, to be probed later; its file name is not used here because it belongs to
// the file child.
int fill_options(ZDict *options, const char *filename, int *flags, Error **errp)
{
    bool protocol = *flags & BDRV_O_PROTOCOL;
    BlockDriver *drv = nullptr;

    const char *drvname = zdict_get_try_str(options, "driver");
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_set_generic(errp, "Unknown driver '%s'", drvname);
            return -ENOENT;
        }
        // A named driver overrides the flag that came in: null-co has bdrv_file_open, so it makes
        // a protocol node even if BDRV_O_PROTOCOL was not set.
        protocol = drv->bdrv_file_open != nullptr;
    }
    if (protocol) {
        *flags |= BDRV_O_PROTOCOL;
    } else {
        *flags &= ~BDRV_O_PROTOCOL;
    }

    update_options_from_flags(options, *flags);

    bool parse_filename = false;
    if (protocol && filename) {
        if (zdict_haskey(options, "filename")) {
            error_set_generic(errp, "Can't specify 'file' and 'filename' options at the same time");
            return -EINVAL;
        }
        zdict_put_str(options, "filename", filename);
        // Marks a name that came as the argument. Only such a name may select a driver by its
        // prefix and be parsed by the driver; one given as an option is taken literally.
        parse_filename = true;
    }

    const char *name = zdict_get_try_str(options, "filename");
    // Copied, because the calls below change the dictionary that owns the string.
    std::string fname = name ? name : "";
    if (protocol && !drv) {
        if (!name) {
            error_set_generic(errp, "Must specify either driver or file");
            return -EINVAL;
        }
        drv = bdrv_find_protocol(fname.c_str(), parse_filename, errp);
        if (!drv) {
            return -EINVAL;
        }
        zdict_put_str(options, "driver", drv->format_name);
    }
    g_assert(drv || !protocol);

    if (drv && drv->parse_filename && parse_filename) {
        Error *local_err = nullptr;
        drv->parse_filename(fname.c_str(), options, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        // A driver that does not need the name has taken what it wanted from it. The key would
        // otherwise remain to the end of the open and be reported as unsupported.
        if (!drv->bdrv_needs_filename) {
            zdict_del(options, "filename");
        }
    }
    return 0;
}

void parent_cb_change_media(BlockNode *bs, bool load)
{
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        if (c->role->change_media) {
            c->role->change_media(c, load);
        }
    }
}

bool is_common_option(const char *key)
{
    return find_desc_by_name(bdrv_runtime_opts.desc, key) != nullptr;
}

bool is_child_option(BlockNode *bs, const char *key)
{
    for (BlockChild *c = bs->children.first; c; c = c->next.next) {
        size_t n = strlen(c->name);
        // Matches the child's name alone or followed by a dot. For a child "file", the keys "file"
        // and "file.driver" match, but "filename" does not, as its fifth character is "n".
        if (!strncmp(key, c->name, n) && (key[n] == '\0' || key[n] == '.')) {
            return true;
        }
    }
    return false;
}

// Puts the node's own options into d; whether there were any.
bool append_open_options(ZDict *d, BlockNode *bs)
{
    bool found = false;
    for (const ZDictEntry *e = zdict_first(bs->options); e; e = zdict_next(bs->options, e)) {
        const char *key = zdict_entry_key(e);
        if (is_child_option(bs, key) || is_common_option(key)) {
            continue;
        }
        // zdict_put_obj takes over a reference while bs->options keeps its own, so one is added.
        zobject_ref(zdict_entry_value(e));
        zdict_put_obj(d, key, zdict_entry_value(e));
        found = true;
    }
    return found;
}

// Gives the node its name, sets up the driver state and calls the driver's open. On failure the
// name may already be set and the node listed; the caller's bdrv_unref takes care of that through
// bdrv_delete.
int open_driver(BlockNode *bs, BlockDriver *drv, const char *node_name, ZDict *options,
                int open_flags, Error **errp)
{
    Error *local_err = nullptr;
    if (bdrv_assign_node_name(bs, node_name, &local_err) < 0) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    bs->drv = drv;
    bs->read_only = !(open_flags & BDRV_O_RDWR);
    // Has to exist before the driver's open runs, since drivers such as the null ones write their
    // settings into it.
    bs->opaque = g_malloc0(size_t(drv->instance_size));

    int ret = 0;
    if (drv->bdrv_file_open) {
        g_assert(!drv->bdrv_needs_filename || !bs->filename.empty());
        ret = drv->bdrv_file_open(bs, options, open_flags, &local_err);
    } else if (drv->open) {
        ret = drv->open(bs, options, open_flags, &local_err);
    }
    if (ret < 0) {
        // A driver may fail with just an error number; the message is then made here from that
        // number.
        if (local_err) {
            error_propagate(errp, local_err);
        } else if (!bs->filename.empty()) {
            error_set_errno(errp, -ret, "Could not open '%s'", bs->filename.c_str());
        } else {
            error_set_errno(errp, -ret, "Could not open image");
        }
        // With drv cleared, bdrv_close does not call the driver's close for an open that did not
        // succeed. What the driver had attached as file, and its state, are released here instead.
        bs->drv = nullptr;
        if (bs->file) {
            bdrv_unref_child(bs, bs->file);
            bs->file = nullptr;
        }
        g_free(bs->opaque);
        bs->opaque = nullptr;
        return ret;
    }

    // From here on the driver is open. The error returns leave drv set, so the driver's close runs
    // when the caller drops the node.
    ret = refresh_total_sectors(bs, bs->total_sectors);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not refresh total sector count");
        return ret;
    }
    bdrv_limits_refresh(bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    // A driver that sets its own limits must keep both memory alignments non-zero and the request
    // alignment a power of two.
    g_assert(bdrv_opt_mem_align(bs) != 0);
    g_assert(bdrv_min_mem_align(bs) != 0);
    g_assert(is_power_of_2(bs->bl.request_alignment));
    return 0;
}

// Applies the common options to the node and passes the rest to open_driver. The file argument is
// the probing backend of a format node, used here for its file name, or null where there is no
// file child.
int open_common(BlockNode *bs, BlockBackend *file, ZDict *options, Error **errp)
{
    g_assert(!bs->file);
    // The open takes entries out of options, while bs->options must keep them for
    // bdrv_refresh_filename, so the two have to be separate dictionaries.
    g_assert(options && bs->options != options);

    Error *local_err = nullptr;
    // The result for each jump to out before the driver is called.
    int ret = -EINVAL;
    ZyvaOpts *opts = zyva_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
    BlockDriver *drv;
    const char *value;
    std::string filename;

    // Takes the common keys out of the dictionary. What remains is for the driver or for the
    // backing child, or is reported as unknown in the end.
    if (!zyva_opts_absorb_dict(opts, options, &local_err)) {
        error_propagate(errp, local_err);
        goto out;
    }
    update_flags_from_options(&bs->open_flags, opts);

    drv = bdrv_find_format(zyva_opt_get(opts, "driver"));
    g_assert(drv);

    bs->force_share = zyva_opt_get_bool(opts, "force-share", false);
    // Tested after the flags were rebuilt from the options, so this sees the final read-only
    // choice.
    if (bs->force_share && (bs->open_flags & BDRV_O_RDWR)) {
        error_set_generic(errp, "force-share=on can only be used with read-only images");
        goto out;
    }

    if (file) {
        filename = blk_bs(file)->filename;
    } else if (const char *name = zdict_get_try_str(options, "filename")) {
        filename = name;
    }
    if (drv->bdrv_needs_filename && filename.empty()) {
        error_set_generic(errp, "The '%s' block driver requires a file name", drv->format_name);
        goto out;
    }

    trace_bdrv_open_common(bs, filename.c_str(), bs->open_flags, drv->format_name);
    bs->read_only = !(bs->open_flags & BDRV_O_RDWR);

    g_assert(bs->copy_on_read.load() == 0);
    if (bs->open_flags & BDRV_O_COPY_ON_READ) {
        if (bs->read_only) {
            error_set_generic(errp, "Can't use copy-on-read on read-only device");
            goto out;
        }
        bdrv_copy_on_read_on(bs);
    }

    // Must come before detect-zeroes, whose "unmap" value depends on the flag set here:
    // discard=unmap with detect-zeroes=unmap passes, while discard=ignore with it is refused.
    value = zyva_opt_get(opts, "discard");
    if (value && bdrv_parse_discard_flags(value, &bs->open_flags) != 0) {
        error_set_generic(errp, "Invalid discard option");
        goto out;
    }

    value = zyva_opt_get(opts, "detect-zeroes");
    if (value) {
        int dz = zapi_enum_parse(&BlockdevDetectZeroesOptions_lookup, value,
                                 BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            goto out;
        }
        if (dz == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP && !(bs->open_flags & BDRV_O_UNMAP)) {
            error_set_generic(errp, "setting detect-zeroes to unmap is not allowed without "
                                    "setting discard operation to unmap");
            goto out;
        }
        bs->detect_zeroes = BlockdevDetectZeroesOptions(dz);
    }

    // Set before open_driver, which checks the name for drivers that need one and uses it in its
    // error message.
    bs->filename = filename;
    bs->exact_filename = filename;

    g_assert(!drv->bdrv_file_open || !file);
    {
        // The node name outlives the option set only as a copy.
        std::string node_name;
        const char *nn = zyva_opt_get(opts, "node-name");
        if (nn) {
            node_name = nn;
        }
        ret = open_driver(bs, drv, nn ? node_name.c_str() : nullptr, options,
                          bdrv_open_flags(bs, bs->open_flags), errp);
    }

out:
    zyva_opts_del(opts);
    return ret;
}

// Creates a temporary zcow2 image as large as bs, opens it and puts it on top of bs. It consumes
// snapshot_options on success and failure alike. On success the caller receives a reference to the
// overlay.
BlockNode *append_temp_snapshot(BlockNode *bs, int flags, ZDict *snapshot_options, Error **errp)
{
    BlockNode *bs_snapshot = nullptr;
    Error *local_err = nullptr;
    std::string tmp_filename;
    BlockDriver *drv;
    ZyvaOpts *opts;

    int64_t total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        // A negative length is an error number with its sign turned.
        error_set_errno(errp, -int(total_size), "Could not get image size");
        goto out;
    }
    if (int ret = get_tmp_filename(&tmp_filename); ret < 0) {
        error_set_errno(errp, -ret, "Could not get temporary filename");
        goto out;
    }

    drv = bdrv_find_format("zcow2");
    if (!drv || !drv->create_opts) {
        // The creation error of an image format that cannot create yet.
        error_set_generic(errp,
                          "Could not create temporary overlay '%s': Driver '%s' does not "
                          "support image creation",
                          tmp_filename.c_str(), "zcow2");
        unlink(tmp_filename.c_str());
        goto out;
    }
    opts = zyva_opts_create(drv->create_opts, nullptr, false, &error_abort);
    zyva_opt_set_number(opts, "size", uint64_t(total_size), &error_abort);
    if (bdrv_create(drv, tmp_filename.c_str(), opts, &local_err) < 0) {
        zyva_opts_del(opts);
        error_propagate(errp, local_err);
        error_prepend(errp, "Could not create temporary overlay '%s': ", tmp_filename.c_str());
        goto out;
    }
    zyva_opts_del(opts);

    // Naming the driver and passing the path as an option keeps the temporary name from being
    // searched for a protocol prefix.
    zdict_put_str(snapshot_options, "file.driver", "file");
    zdict_put_str(snapshot_options, "file.filename", tmp_filename.c_str());
    zdict_put_str(snapshot_options, "driver", "zcow2");
    bs_snapshot = bdrv_open(nullptr, nullptr, snapshot_options, flags, errp);
    // bdrv_open has consumed the dictionary whatever its result, so the pointer is cleared to keep
    // the unref at out from releasing it again.
    snapshot_options = nullptr;
    if (!bs_snapshot) {
        goto out;
    }
    // bdrv_append consumes a reference even on success.
    bdrv_ref(bs_snapshot);
    bdrv_append(bs_snapshot, bs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        bdrv_unref(bs_snapshot);
        bs_snapshot = nullptr;
    }

out:
    zobject_unref(snapshot_options);
    return bs_snapshot;
}

// The file below a node's file children, as device and inode; false
// for one that is no host file.
bool node_file_identity(const BlockNode *bs, dev_t *dev, ino_t *ino)
{
    // Goes down through the file children to the lowest node, whose name can be a host path; a
    // format node has the same identity as the file it is stored in.
    while (bs->file) {
        bs = bs->file->bs;
    }
    struct stat st;
    // A name that stat cannot resolve, such as one with a network protocol, has no identity, so it
    // cannot be matched with another node.
    if (bs->filename.empty() || stat(bs->filename.c_str(), &st) < 0) {
        return false;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// Whether the backing node's file is that of a node it is opened for
// (parent, its own parent, ...).  Each open of a backing file makes a node
// of its own, so a chain that loops through a file would open without end.
bool backing_file_in_chain(const BlockNode *bs, const BlockNode *parent)
{
    dev_t dev, parent_dev;
    ino_t ino, parent_ino;
    if (!node_file_identity(bs, &dev, &ino)) {
        return false;
    }
    // Take image A backed by B, which names A again. The second open of A has B as its parent and
    // the first A above that; B differs in inode, the first A matches, and the result is true.
    for (const BlockNode *p = parent; p; p = p->inherits_from) {
        if (node_file_identity(p, &parent_dev, &parent_ino) && parent_dev == dev &&
            parent_ino == ino) {
            return true;
        }
    }
    return false;
}

// The option can be a string from a caller or a default, or a bool written by
// update_options_from_flags. Among strings only "on" counts as read-only.
bool reads_as_read_only(ZObject *value)
{
    if (ZString *s = zobject_to<ZString>(value)) {
        return !strcmp(zstring_get_str(s), "on");
    }
    if (ZBool *b = zobject_to<ZBool>(value)) {
        return zbool_get_bool(b);
    }
    return false;
}

} // namespace

// The node's own options without the common ones and those of its children. The caller owns the
// dictionary, which may be empty.
ZDict *bdrv_own_open_options(BlockNode *bs)
{
    ZDict *d = zdict_new();
    append_open_options(d, bs);
    return d;
}

// ---- The open of a node ----

BlockNode *bdrv_open_inherit(const char *filename, const char *reference, ZDict *options, int flags,
                             BlockNode *parent, const BlockChildRole *child_role, Error **errp)
{
    // A child's flags come from its role's inherit_options, so none may be passed in, and a role
    // makes sense only together with a parent.
    g_assert(!child_role || !flags);
    g_assert(!child_role == !parent);

    if (reference) {
        // Read before the unref, which may free the dictionary. The options are consumed on this
        // path too.
        bool options_non_empty = options && zdict_size(options);
        zobject_unref(options);
        if (filename || options_non_empty) {
            error_set_generic(errp, "Cannot reference an existing block device with additional "
                                    "options or a new filename");
            return nullptr;
        }
        BlockNode *bs = bdrv_lookup_bs(reference, reference, errp);
        if (bs) {
            // The caller thus owns one reference whether the node was found or newly opened, and
            // can release it the same way.
            bdrv_ref(bs);
        }
        return bs;
    }

    Error *local_err = nullptr;
    BlockBackend *file = nullptr;
    ZDict *snapshot_options = nullptr;
    int snapshot_flags = 0;
    BlockDriver *drv = nullptr;
    std::string fname;

    BlockNode *bs = bdrv_new();
    if (!options) {
        options = zdict_new();
    }
    if (filename && g_str_has_prefix(filename, "json:")) {
        ZDict *json_options = parse_json_filename(filename, &local_err);
        if (local_err) {
            goto fail;
        }
        // Options given directly win over those in the name.
        zdict_join(options, json_options, false);
        // The join leaves the JSON dictionary with this function, so it is released here. The name
        // has been turned into options completely, hence the null file name.
        zobject_unref(json_options);
        filename = nullptr;
    }
    if (filename) {
        fname = filename;
        filename = fname.c_str();
    }

    // Copied before inheritance and defaults are mixed in, so explicit_options shows just what was
    // asked for, including what came from a json: name.
    bs->explicit_options = zdict_clone_shallow(options);

    // Runs before fill_options, so that inherited values are already present when the missing ones
    // are derived from the flags.
    if (child_role) {
        bs->inherits_from = parent;
        child_role->inherit_options(&flags, options, parent->open_flags, parent->options);
    }

    if (fill_options(options, filename, &flags, &local_err) < 0) {
        goto fail;
    }

    if (!reads_as_read_only(zdict_get(options, BDRV_OPT_READ_ONLY))) {
        flags |= BDRV_O_RDWR | BDRV_O_ALLOW_RDWR;
    } else {
        // BDRV_O_ALLOW_RDWR is left as it came. A read-only backing node whose parent passed the
        // flag down can therefore be made writable later through bdrv_set_read_only.
        flags &= ~BDRV_O_RDWR;
    }

    if (flags & BDRV_O_SNAPSHOT) {
        snapshot_options = zdict_new();
        // The overlay's options are taken first, while the requested read-only value is still
        // there. Then the key is removed, as bdrv_backing_options sets its "on" only where none is
        // present. The result is an overlay that follows the request above a read-only node.
        temp_snapshot_options(&snapshot_flags, snapshot_options, flags, options);
        // The node under the overlay is opened like a backing node.
        zdict_del(options, BDRV_OPT_READ_ONLY);
        bdrv_backing_options(&flags, options, flags, options);
    }

    bs->open_flags = flags;
    bs->options = options;
    // bs->options keeps the complete set. The clone is used up by the steps below, and what is
    // left in it at the end is an option nobody knew.
    options = zdict_clone_shallow(options);

    if (const char *drvname = zdict_get_try_str(options, "driver")) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_set_generic(&local_err, "Unknown driver: '%s'", drvname);
            goto fail;
        }
    }
    g_assert(drv || !(flags & BDRV_O_PROTOCOL));

    {
        ZObject *backing = zdict_get(options, "backing");
        ZString *backing_str = zobject_to<ZString>(backing);
        // An explicit null means no backing node, even if the image header names a backing file.
        // The key is removed here because nobody else would consume it.
        if (zobject_to<ZNull>(backing) || (backing_str && !*zstring_get_str(backing_str))) {
            if (backing_str) {
                warn_report(
                    "Use of \"backing\": \"\" is deprecated; use \"backing\": null instead");
            }
            flags |= BDRV_O_NO_BACKING;
            zdict_del(options, "backing");
        }
    }

    if (!(flags & BDRV_O_PROTOCOL)) {
        // A format node needs its file before its own driver is known, so the file is opened as a
        // separate node. allow_none is true: null without an error means no file was given, which
        // is acceptable if a driver was named.
        BlockNode *file_bs =
            bdrv_open_child_bs(filename, options, "file", bs, &child_file, true, &local_err);
        if (local_err) {
            goto fail;
        }
        if (file_bs) {
            // The probe reads through a user that holds nothing and shares
            // all, and may read past the end of a short file.
            file = blk_new(0, BLK_PERM_ALL);
            int ret = blk_insert_bs(file, file_bs, &local_err);
            // After a successful insert the backend holds a reference of its own, so file_bs
            // remains valid below although this one is dropped.
            bdrv_unref(file_bs);
            if (ret < 0) {
                goto fail;
            }
            blk_set_allow_write_beyond_eof(file, true);
            // The driver finds its child by this node name, so the node opened here is used and
            // the file is not opened a second time.
            zdict_put_str(options, "file", bdrv_get_node_name(file_bs));
        }
    }

    bs->probed = !drv;
    if (!drv && file) {
        if (find_image_format(file, filename, &drv, &local_err) < 0) {
            goto fail;
        }
        // Stored in both dictionaries: bs->options records the probed format, and open_common
        // reads the driver from the clone.
        zdict_put_str(bs->options, "driver", drv->format_name);
        zdict_put_str(options, "driver", drv->format_name);
    } else if (!drv) {
        error_set_generic(&local_err, "Must specify either driver or file");
        goto fail;
    }
    // The flag and the kind of driver have to agree, and a protocol node has no file below it that
    // was opened here.
    g_assert(!!(flags & BDRV_O_PROTOCOL) == !!drv->bdrv_file_open);
    g_assert(!(flags & BDRV_O_PROTOCOL) || !file);

    if (open_common(bs, file, options, &local_err) < 0) {
        goto fail;
    }
    if (file) {
        // The backend was needed only for probing and for the file name; a driver that uses the
        // file has attached it as its child by now.
        blk_unref(file);
        file = nullptr;
    }

    // The file name is known only once the node is open, and the check has to come before the
    // node's own backing file is opened, which is the step that would continue a loop.
    if (child_role == &child_backing && backing_file_in_chain(bs, parent)) {
        error_set_generic(&local_err, "Backing file '%s' is already in its own backing chain",
                          bs->filename.c_str());
        goto close_and_fail;
    }
    if (!(flags & BDRV_O_NO_BACKING)) {
        if (bdrv_open_backing_file(bs, options, "backing", &local_err) < 0) {
            goto close_and_fail;
        }
    }

    bdrv_refresh_filename(bs);

    // Common options were absorbed, and the driver and the child opens took theirs. Anything still
    // here would be ignored silently, so the first such key fails the open.
    if (zdict_size(options)) {
        const char *key = zdict_entry_key(zdict_first(options));
        if (flags & BDRV_O_PROTOCOL) {
            error_set_generic(&local_err, "Block protocol '%s' doesn't support the option '%s'",
                              drv->format_name, key);
        } else {
            error_set_generic(&local_err, "Block format '%s' does not support the option '%s'",
                              drv->format_name, key);
        }
        goto close_and_fail;
    }

    parent_cb_change_media(bs, true);
    zobject_unref(options);

    if (snapshot_flags) {
        BlockNode *snapshot_bs =
            append_temp_snapshot(bs, snapshot_flags, snapshot_options, &local_err);
        snapshot_options = nullptr;
        if (local_err) {
            // The dictionary was released just above; clearing the pointer keeps close_and_fail
            // from releasing it again.
            options = nullptr;
            goto close_and_fail;
        }
        // The node stays alive as the overlay's backing node.
        bdrv_unref(bs);
        bs = snapshot_bs;
    }
    return bs;

// For failures up to and including open_common. The node's dictionaries are released and cleared
// before bdrv_unref, because bdrv_close would otherwise release them once more. A pointer that was
// not set yet is null.
fail:
    blk_unref(file);
    zobject_unref(snapshot_options);
    zobject_unref(bs->explicit_options);
    zobject_unref(bs->options);
    zobject_unref(options);
    bs->options = nullptr;
    bs->explicit_options = nullptr;
    bdrv_unref(bs);
    error_propagate(errp, local_err);
    return nullptr;

// For failures after open_common. The node still owns its dictionaries and bdrv_close releases
// them, so just the local clone and the overlay's options are left to drop.
close_and_fail:
    bdrv_unref(bs);
    zobject_unref(snapshot_options);
    zobject_unref(options);
    error_propagate(errp, local_err);
    return nullptr;
}

// Opens a node without a parent, the case in which flags are taken from the caller. The options
// dictionary is consumed on success and failure.
BlockNode *bdrv_open(const char *filename, const char *reference, ZDict *options, int flags,
                     Error **errp)
{
    return bdrv_open_inherit(filename, reference, options, flags, nullptr, nullptr, errp);
}

BlockNode *bdrv_open_child_bs(const char *filename, ZDict *options, const char *bdref_key,
                              BlockNode *parent, const BlockChildRole *child_role, bool allow_none,
                              Error **errp)
{
    // For the key "file", an entry file.driver=nbd becomes driver=nbd in the child's dictionary,
    // while a plain "file" entry is the name of an existing node. If both are given,
    // bdrv_open_inherit refuses the combination.
    std::string prefix = std::string(bdref_key) + ".";
    ZDict *image_options;
    zdict_extract_subzdict(options, &image_options, prefix.c_str());

    const char *ref = zdict_get_try_str(options, bdref_key);
    // A copy, so the name does not depend on the parent's dictionary while the child is being
    // opened.
    std::string reference = ref ? ref : "";
    BlockNode *bs = nullptr;
    if (!filename && !ref && !zdict_size(image_options)) {
        if (!allow_none) {
            error_set_generic(errp, "A block device must be specified for \"%s\"", bdref_key);
        }
        zobject_unref(image_options);
    } else {
        bs = bdrv_open_inherit(filename, ref ? reference.c_str() : nullptr, image_options, 0,
                               parent, child_role, errp);
    }
    // Removed whatever the result, since the parent's open would report the key as unsupported.
    zdict_del(options, bdref_key);
    return bs;
}

BlockChild *bdrv_open_child(const char *filename, ZDict *options, const char *bdref_key,
                            BlockNode *parent, const BlockChildRole *child_role, bool allow_none,
                            Error **errp)
{
    BlockNode *bs =
        bdrv_open_child_bs(filename, options, bdref_key, parent, child_role, allow_none, errp);
    // Covers a failure and, with allow_none, a child that was not given; errp tells the two apart.
    if (!bs) {
        return nullptr;
    }
    BlockChild *c = bdrv_attach_child(parent, bs, bdref_key, child_role, errp);
    if (!c) {
        // A successful attach takes over the reference from the open. On failure it is still ours
        // and has to be dropped.
        bdrv_unref(bs);
    }
    return c;
}

int bdrv_open_backing_file(BlockNode *bs, ZDict *parent_options, const char *bdref_key,
                           Error **errp)
{
    // A backing node that is already attached is kept, and the call counts as a success.
    if (bs->backing) {
        return 0;
    }
    bs->open_flags &= ~BDRV_O_NO_BACKING;

    ZDict *options;
    std::string prefix = std::string(bdref_key) + ".";
    if (parent_options) {
        zdict_extract_subzdict(parent_options, &options, prefix.c_str());
    } else {
        options = zdict_new();
    }
    const char *ref = parent_options ? zdict_get_try_str(parent_options, bdref_key) : nullptr;
    std::string reference = ref ? ref : "";
    std::string backing_filename;
    bool use_filename = true;

    // A reference or an explicit file name takes the place of the name in the image header. Other
    // options, for example just backing.driver, are combined with the header's name.
    if (ref || zdict_haskey(options, "file.filename")) {
        use_filename = false;
    } else if (bs->backing_file.empty() && !zdict_size(options)) {
        // Neither the header nor the options name a backing file, so there is nothing to open and
        // this is no error.
        zobject_unref(options);
        return 0;
    } else if (!bdrv_get_full_backing_filename(bs, &backing_filename, errp)) {
        zobject_unref(options);
        return -EINVAL;
    }

    if (!bs->drv || !bs->drv->supports_backing) {
        error_set_generic(errp, "Driver doesn't support backing files");
        zobject_unref(options);
        return -EINVAL;
    }
    // The format noted in the image serves as a default. It is not added to a reference, because
    // bdrv_open_inherit refuses a reference that comes with options.
    if (!ref && !bs->backing_format.empty() && !zdict_haskey(options, "driver")) {
        zdict_put_str(options, "driver", bs->backing_format.c_str());
    }

    BlockNode *backing_hd = bdrv_open_inherit(
        use_filename && !backing_filename.empty() ? backing_filename.c_str() : nullptr,
        ref ? reference.c_str() : nullptr, options, 0, bs, &child_backing, errp);
    if (!backing_hd) {
        // The flag was cleared on entry and is set again, so the node is marked as having no
        // backing file after the failure.
        bs->open_flags |= BDRV_O_NO_BACKING;
        error_prepend(errp, "Could not open backing file: ");
        return -EINVAL;
    }

    AioContext *ctx = bdrv_get_aio_context(bs);
    AioContext *backing_ctx = bdrv_get_aio_context(backing_hd);
    // Both nodes have to be in one AioContext before they are linked, so the backing node is moved
    // to that of the node above it.
    if (backing_ctx != ctx) {
        if (ctx == zyva_get_aio_context()) {
            // A node of the main loop is being opened by the main thread,
            // which holds no context here.
            aio_context_acquire(backing_ctx);
            bdrv_set_aio_context(backing_hd, ctx);
            aio_context_release(backing_ctx);
        } else {
            // A node outside the main loop opens its backing file under its
            // context (a mirror's target at completion).
            bdrv_join_aio_context(backing_hd, ctx);
        }
    }
    Error *local_err = nullptr;
    bdrv_set_backing_hd(bs, backing_hd, &local_err);
    // The link holds its own reference. The one from the open is dropped whether linking worked or
    // not; after a failure this can delete the backing node.
    bdrv_unref(backing_hd);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (parent_options) {
        // The reference has been used, and the key must not remain for the check on leftover
        // options in bdrv_open_inherit.
        zdict_del(parent_options, bdref_key);
    }
    return 0;
}

BlockNode *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp)
{
    const char *reference = nullptr;
    ZDict *dict = nullptr;

    if (ref->type == ZTYPE_ZSTRING) {
        reference = ref->u.reference;
    } else {
        BlockdevOptions *options = &ref->u.definition;
        ZObject *obj = nullptr;
        Visitor *v = zobject_output_visitor_new(&obj);
        Error *local_err = nullptr;
        visit_type_BlockdevOptions(v, nullptr, &options, &local_err);
        if (local_err) {
            visit_free(v);
            error_propagate(errp, local_err);
            return nullptr;
        }
        visit_complete(v, &obj);
        visit_free(v);
        dict = zobject_to<ZDict>(obj);
        zdict_flatten(dict);
        // The open below gets flags of 0, from which update_options_from_flags would derive
        // read-only on. Setting the defaults here makes a definition that leaves the option out
        // open writable; values the caller gave are kept.
        zdict_set_default_str(dict, BDRV_OPT_CACHE_DIRECT, "off");
        zdict_set_default_str(dict, BDRV_OPT_CACHE_NO_FLUSH, "off");
        zdict_set_default_str(dict, BDRV_OPT_READ_ONLY, "off");
    }
    return bdrv_open_inherit(nullptr, reference, dict, 0, nullptr, nullptr, errp);
}

// Opens a node for a driver the caller already has, with no file name, parent or user options.
// That is why bs->options itself goes to the driver: there are no leftovers to look for
// afterwards.
BlockNode *bdrv_new_open_driver(BlockDriver *drv, const char *node_name, int flags, Error **errp)
{
    BlockNode *bs = bdrv_new();
    bs->open_flags = flags;
    bs->explicit_options = zdict_new();
    bs->options = zdict_new();
    update_options_from_flags(bs->options, flags);

    if (open_driver(bs, drv, node_name, bs->options, flags, errp) < 0) {
        // Released and cleared before bdrv_unref, since bdrv_close also drops these two.
        zobject_unref(bs->explicit_options);
        zobject_unref(bs->options);
        bs->explicit_options = nullptr;
        bs->options = nullptr;
        bdrv_unref(bs);
        return nullptr;
    }
    return bs;
}

// ---- File name refresh ----

void bdrv_refresh_filename(BlockNode *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    if (bs->file) {
        // The file child goes first, because this node's name and options are built from the
        // child's refreshed values.
        bdrv_refresh_filename(bs->file->bs);
    }

    if (drv->refresh_filename) {
        bs->exact_filename.clear();
        zobject_unref(bs->full_open_options);
        bs->full_open_options = nullptr;
        // The driver sets exact_filename and full_open_options from these options. It needs its
        // own reference to keep the dictionary, as the one held here is dropped right after.
        ZDict *opts = bdrv_own_open_options(bs);
        drv->refresh_filename(bs, opts);
        zobject_unref(opts);
    } else if (bs->file) {
        BlockNode *file = bs->file->bs;
        bs->exact_filename.clear();
        zobject_unref(bs->full_open_options);
        bs->full_open_options = nullptr;

        ZDict *opts = zdict_new();
        bool has_open_options = append_open_options(opts, bs);
        // The child's plain name stands for this node only if the node has no options of its own.
        // Otherwise reopening by that name would lose them, so exact_filename stays empty and a
        // json: name is used where possible.
        if (!file->exact_filename.empty() && !has_open_options) {
            bs->exact_filename = file->exact_filename;
        }
        if (file->full_open_options) {
            zdict_put_str(opts, "driver", drv->format_name);
            // The child's dictionary is now shared by two nodes: it sits under "file" in this
            // node's description, with a reference of its own.
            zobject_ref(file->full_open_options);
            zdict_put_obj(opts, "file", file->full_open_options);
            bs->full_open_options = opts;
        } else {
            // Without a full description of the child none can be given for this node, so
            // full_open_options stays null.
            zobject_unref(opts);
        }
    } else if (!bs->full_open_options && bs->options && zdict_size(bs->options)) {
        // There is no file child and the driver has no callback, so the description is the node's
        // own options plus the driver and, if known, the file name. It is built just once, as a
        // later call finds full_open_options set.
        ZDict *opts = zdict_new();
        append_open_options(opts, bs);
        zdict_put_str(opts, "driver", drv->format_name);
        if (!bs->exact_filename.empty()) {
            zdict_put_str(opts, "filename", bs->exact_filename.c_str());
        }
        bs->full_open_options = opts;
    }

    // A plain name is preferred. Otherwise the options become the name, for example
    // json:{"driver": "null-co", "read-zeroes": true}, which parse_json_filename can read back. If
    // neither exists, the old filename stays.
    if (!bs->exact_filename.empty()) {
        bs->filename = bs->exact_filename;
    } else if (bs->full_open_options) {
        ZString *json = zobject_to_json(bs->full_open_options);
        bs->filename = std::string("json:") + zstring_get_str(json);
        zobject_unref(json);
    }
}
