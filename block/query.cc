// Questions asked of one node: its length, resize, medium control, driver
// information, block sizes and geometry, the debugging hooks; image
// creation and temporary files; backing references and chain walks.
//
// Most answers come from a slot of the node's driver; a filter that lacks
// the slot hands the question to its file child.
#include "util/osdep.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>

#include "block/block-int.h"
#include "block/dirty-bitmap.h"
#include "trace/trace-block.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "zobject/zdict.h"

namespace {

// Null when the node has no file child, which is what ends the walk in debug_walk().
BlockNode *file_bs(BlockNode *bs)
{
    return bs->file ? bs->file->bs : nullptr;
}

} // namespace

// ---- Length and size ----

namespace {

// The length of a node whose medium may change length is asked again on
// every question, from whichever thread asks (the main loop answering the
// guest, an I/O thread serving a request): the last answer is shared.
std::atomic_ref<int64_t> total_sectors_of(BlockNode *bs)
{
    // Each call wraps the same plain field, so the loads and stores in refresh_total_sectors() and
    // bdrv_nb_sectors() are atomic against each other although the field itself is an ordinary
    // integer.
    return std::atomic_ref<int64_t>(bs->total_sectors);
}

} // namespace

// Stores the node's length in sectors and returns 0 or a negative errno. The hint is what gets
// stored when the driver has no getlength; otherwise the driver's answer replaces it. On an error
// the stored count stays as it was.
int refresh_total_sectors(BlockNode *bs, int64_t hint)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A pass-through device's length is never asked of the driver.
    if (bdrv_is_sg(bs)) {
        // This is a success: the stored count is left alone, and bdrv_nb_sectors() goes on to
        // return it.
        return 0;
    }
    if (drv->getlength) {
        int64_t length = drv->getlength(bs);
        if (length < 0) {
            return int(length);
        }
        // A partial last sector counts as a whole one. With 512-byte sectors, 1000 bytes become 2
        // sectors and bdrv_getlength() then reports 1024.
        hint = DIV_ROUND_UP(length, BDRV_SECTOR_SIZE);
    }
    total_sectors_of(bs).store(hint, std::memory_order_relaxed);
    return 0;
}

// Returns the count of sectors or a negative errno. A driver of fixed length is answered from the
// stored count; one with has_variable_length is asked again first. The current count goes in as
// the hint, so a driver without getlength keeps it.
int64_t bdrv_nb_sectors(BlockNode *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->has_variable_length) {
        int ret = refresh_total_sectors(bs, total_sectors_of(bs).load(std::memory_order_relaxed));
        if (ret < 0) {
            return ret;
        }
    }
    // Read anew because the refresh above may have stored another value. If a second thread
    // refreshed in between, its answer is returned, which is just as current.
    return total_sectors_of(bs).load(std::memory_order_relaxed);
}

int64_t bdrv_getlength(BlockNode *bs)
{
    int64_t ret = bdrv_nb_sectors(bs);
    if (ret < 0) {
        return ret;
    }
    // Checked before multiplying, as signed overflow is undefined. With 512-byte sectors the
    // largest count that passes is 2^54 - 1.
    if (ret > INT64_MAX / BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return ret * BDRV_SECTOR_SIZE;
}

// Folds every error, a missing medium included, into a count of 0, so a caller that must tell an
// empty image from a failing one needs bdrv_nb_sectors().
void bdrv_get_total_sectors(BlockNode *bs, uint64_t *nb_sectors_ptr)
{
    int64_t nb_sectors = bdrv_nb_sectors(bs);
    *nb_sectors_ptr = nb_sectors < 0 ? 0 : uint64_t(nb_sectors);
}

// Resizes the child's node to offset bytes. The caller must hold the resize permission on this
// very child. Once the driver has resized the image, the stored length, the dirty bitmaps and the
// parents are brought in line, in that order.
int bdrv_truncate(BlockChild *child, int64_t offset, PreallocMode prealloc, Error **errp)
{
    BlockNode *bs = child->bs;
    BlockDriver *drv = bs->drv;
    g_assert(child->perm & BLK_PERM_RESIZE);

    if (!drv) {
        error_set_generic(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    // Drivers count on this check: raw_truncate() subtracts the offset from INT64_MAX, which would
    // overflow for a negative one.
    if (offset < 0) {
        error_set_generic(errp, "Image size cannot be negative");
        return -EINVAL;
    }
    if (!drv->truncate) {
        // The recursion goes through bs->file, so the permission is asserted again for that child,
        // and the read-only test below is applied to the node that does the resize.
        if (bs->file && drv->is_filter) {
            return bdrv_truncate(bs->file, offset, prealloc, errp);
        }
        error_set_generic(errp, "Image format driver does not support resize");
        return -ENOTSUP;
    }
    if (bs->read_only) {
        error_set_generic(errp, "Image is read-only");
        return -EACCES;
    }
    // Resizing an inactive node is a mistake of the caller and not a condition to report, hence
    // the assertion.
    g_assert(!(bs->open_flags & BDRV_O_INACTIVE));

    int ret = drv->truncate(bs, offset, prealloc, errp);
    if (ret < 0) {
        return ret;
    }
    ret = refresh_total_sectors(bs, offset >> BDRV_SECTOR_BITS);
    // The image has already been resized, so a failure here sets the error and the return value
    // but does not skip the steps below.
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not refresh total sector count");
    }
    // Done ahead of the callbacks, so a parent that looks at the bitmaps from its resize callback
    // finds them already adjusted.
    bdrv_dirty_bitmap_truncate(bs, offset);
    // Parents whose role has no resize callback are passed over without being told.
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        if (c->role->resize) {
            c->role->resize(c);
        }
    }
    // Also reached when the refresh failed, since the image did change.
    bs->write_gen.fetch_add(1);
    return ret;
}

int64_t bdrv_get_allocated_file_size(BlockNode *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->get_allocated_file_size) {
        return drv->get_allocated_file_size(bs);
    }
    // Unlike the questions that require is_filter, this one goes down for every driver that lacks
    // the slot: the space a format takes is the space of its file. A node with neither slot nor
    // file child ends in -ENOTSUP.
    if (bs->file) {
        return bdrv_get_allocated_file_size(bs->file->bs);
    }
    return -ENOTSUP;
}

// ---- Medium and device ----

bool bdrv_is_inserted(BlockNode *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return false;
    }
    if (drv->is_inserted) {
        return drv->is_inserted(bs);
    }
    // Without a slot of its own a node is inserted when all of its children are; one missing
    // medium anywhere below makes the answer false. A node with no children counts as inserted.
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        if (!bdrv_is_inserted(child->bs)) {
            return false;
        }
    }
    return true;
}

// Has no result: without a driver or an eject slot the request is dropped silently. A driver such
// as raw forwards it to its child from its own slot.
void bdrv_eject(BlockNode *bs, bool eject_flag)
{
    if (bs->drv && bs->drv->eject) {
        bs->drv->eject(bs, eject_flag);
    }
}

// As with bdrv_eject(), a node that cannot lock ignores the request; the trace event is emitted
// either way.
void bdrv_lock_medium(BlockNode *bs, bool locked)
{
    trace_bdrv_lock_medium(bs, locked);
    if (bs->drv && bs->drv->lock_medium) {
        bs->drv->lock_medium(bs, locked);
    }
}

int bdrv_probe_blocksizes(BlockNode *bs, BlockSizes *bsz)
{
    BlockDriver *drv = bs->drv;
    if (drv && drv->probe_blocksizes) {
        return drv->probe_blocksizes(bs, bsz);
    }
    // A driver that is not a filter gets -ENOTSUP here instead of its file's sizes. A node without
    // a driver gets the same answer, not -ENOMEDIUM as in bdrv_get_info().
    if (drv && drv->is_filter && bs->file) {
        return bdrv_probe_blocksizes(bs->file->bs, bsz);
    }
    return -ENOTSUP;
}

int bdrv_probe_geometry(BlockNode *bs, HDGeometry *geo)
{
    BlockDriver *drv = bs->drv;
    if (drv && drv->probe_geometry) {
        return drv->probe_geometry(bs, geo);
    }
    // The same rule as for block sizes. Raw fills the slot itself, because it must look at its
    // window before it can pass on the child's geometry.
    if (drv && drv->is_filter && bs->file) {
        return bdrv_probe_geometry(bs->file->bs, geo);
    }
    return -ENOTSUP;
}

// The flag is a property of the node, not of the driver; raw_open() copies it up from the child,
// so the answer holds for a raw node on top of such a device too.
bool bdrv_is_sg(BlockNode *bs)
{
    return bs->scsi_generic;
}

// ---- Driver information ----

int bdrv_get_info(BlockNode *bs, BlockDriverInfo *bdi)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->get_info) {
        if (bs->file && drv->is_filter) {
            return bdrv_get_info(bs->file->bs, bdi);
        }
        return -ENOTSUP;
    }
    // Cleared first so that fields the driver does not fill in read as zero, that is as false for
    // the flags.
    memset(bdi, 0, sizeof(*bdi));
    return drv->get_info(bs, bdi);
}

// Null stands both for a node without a driver and for a driver that has nothing specific to tell.
ImageInfoSpecific *bdrv_get_specific_info(BlockNode *bs)
{
    BlockDriver *drv = bs->drv;
    return drv && drv->get_specific_info ? drv->get_specific_info(bs) : nullptr;
}

// Zero is the cautious answer: the caller may not assume that a new image reads as zeroes. A
// backing file forces it whatever the driver says, because unwritten areas then show the backing
// file's data.
int bdrv_has_zero_init(BlockNode *bs)
{
    if (!bs->drv || bs->backing) {
        return 0;
    }
    if (bs->drv->has_zero_init) {
        return bs->drv->has_zero_init(bs);
    }
    if (bs->file && bs->drv->is_filter) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return 0;
}

// Has the signature of the has_zero_init slot and ignores the node, so a driver whose new images
// read as zeroes can use it directly.
int bdrv_has_zero_init_always(BlockNode *bs)
{
    return 1;
}

bool bdrv_unallocated_blocks_are_zero(BlockNode *bs)
{
    if (bs->backing) {
        return false;
    }
    // Left uninitialized on purpose: it is read after bdrv_get_info() has succeeded and not
    // otherwise. When the question fails, the answer falls back to false.
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) == 0) {
        return bdi.unallocated_blocks_are_zero;
    }
    return false;
}

// Both sides must agree: the node was opened with unmapping allowed, and its driver accepts the
// flag on zero writes. For raw, the second half is inherited from the child in raw_open().
bool bdrv_can_write_zeroes_with_unmap(BlockNode *bs)
{
    return (bs->open_flags & BDRV_O_UNMAP) && (bs->supported_zero_flags & BDRV_REQ_ALLOW_UNMAP);
}

// Looks at the node and its direct backing node; nodes deeper in the chain are not examined.
bool bdrv_is_encrypted(BlockNode *bs)
{
    if (bs->backing && bs->backing->bs->encrypted) {
        return true;
    }
    return bs->encrypted;
}

// The two refusals raised here name the node. From the last line on, both the decision and the
// error text are the driver's.
bool bdrv_can_store_new_dirty_bitmap(BlockNode *bs, const char *name, uint32_t granularity,
                                     Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_set_errno(errp, ENOMEDIUM, "Can't store persistent bitmaps to %s",
                        bdrv_get_device_or_node_name(bs));
        return false;
    }
    if (!drv->can_store_new_dirty_bitmap) {
        error_set_errno(errp, ENOTSUP, "Can't store persistent bitmaps to %s",
                        bdrv_get_device_or_node_name(bs));
        return false;
    }
    return drv->can_store_new_dirty_bitmap(bs, name, granularity, errp);
}

// Takes a driver and not a node, so it can be asked before an image exists. The input node may be
// null; raw_measure() then works from the size option.
BlockMeasureInfo *bdrv_measure(BlockDriver *drv, ZyvaOpts *opts, BlockNode *in_bs, Error **errp)
{
    if (!drv->measure) {
        error_set_generic(errp, "Block driver '%s' does not support size measurement",
                          drv->format_name);
        return nullptr;
    }
    return drv->measure(opts, in_bs, errp);
}

// ---- Debugging hooks ----

void bdrv_debug_event(BlockNode *bs, int event)
{
    // There is no walk down here, unlike in the functions below: the event reaches the given node
    // or nobody. That is why raw raises its events on the child and not on itself.
    if (bs && bs->drv && bs->drv->debug_event) {
        bs->drv->debug_event(bs, event);
    }
}

namespace {

// Down the file children while the driver lacks the hook.
template <typename Has> BlockNode *debug_walk(BlockNode *bs, Has has, bool pass_no_driver)
{
    // Stops at a node with the hook, past the last file child, or at a node without a driver
    // unless pass_no_driver is set. The return line sorts these cases out. Raw fills in no debug
    // slot, so a breakpoint asked of a raw node is set on its file child if that driver has the
    // hook.
    while (bs && (bs->drv || pass_no_driver) && !(bs->drv && has(bs->drv))) {
        bs = file_bs(bs);
    }
    return bs && bs->drv && has(bs->drv) ? bs : nullptr;
}

} // namespace

int bdrv_debug_breakpoint(BlockNode *bs, const char *event, const char *tag)
{
    bs = debug_walk(
        bs, [](BlockDriver *d) { return d->debug_breakpoint != nullptr; }, false);
    return bs ? bs->drv->debug_breakpoint(bs, event, tag) : -ENOTSUP;
}

int bdrv_debug_remove_breakpoint(BlockNode *bs, const char *tag)
{
    bs = debug_walk(
        bs, [](BlockDriver *d) { return d->debug_remove_breakpoint != nullptr; }, false);
    return bs ? bs->drv->debug_remove_breakpoint(bs, tag) : -ENOTSUP;
}

int bdrv_debug_resume(BlockNode *bs, const char *tag)
{
    // Passing true lets resume go on past a node without a driver, where the other three give up.
    bs = debug_walk(
        bs, [](BlockDriver *d) { return d->debug_resume != nullptr; }, true);
    return bs ? bs->drv->debug_resume(bs, tag) : -ENOTSUP;
}

bool bdrv_debug_is_suspended(BlockNode *bs, const char *tag)
{
    bs = debug_walk(
        bs, [](BlockDriver *d) { return d->debug_is_suspended != nullptr; }, false);
    // When nobody has the hook, nothing can be suspended, so this is false and not an error.
    return bs ? bs->drv->debug_is_suspended(bs, tag) : false;
}

// ---- Image creation ----

namespace {

// Must differ from each result a driver can give, as the wait in bdrv_create() lasts while ret
// holds it. Drivers answer with 0 or a negative errno.
constexpr int NOT_DONE = INT_MAX;

// What bdrv_create() and its coroutine share. It lives on the stack of bdrv_create(), which
// therefore may not return before the coroutine has finished. The filename is a copy freed there;
// opts is borrowed from the caller.
struct CreateCo {
    BlockDriver *drv;
    char *filename;
    ZyvaOpts *opts;
    int ret;
    Error *err;
};

void create_co_entry(void *opaque)
{
    auto *cco = static_cast<CreateCo *>(opaque);
    Error *local_err = nullptr;
    int ret = cco->drv->co_create_opts(cco->filename, cco->opts, &local_err);
    error_propagate(&cco->err, local_err);
    // Stored last: this ends the wait in bdrv_create(), which then reads err.
    cco->ret = ret;
}

} // namespace

// Creation runs in a coroutine. A caller already inside one calls the driver directly; any other
// caller starts a coroutine and polls until it has left a result.
int bdrv_create(BlockDriver *drv, const char *filename, ZyvaOpts *opts, Error **errp)
{
    if (!drv->co_create_opts) {
        error_set_generic(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    CreateCo cco = {
        .drv = drv, .filename = g_strdup(filename), .opts = opts, .ret = NOT_DONE, .err = nullptr};
    if (zyva_in_coroutine()) {
        create_co_entry(&cco);
    } else {
        Coroutine *co = zyva_coroutine_create(create_co_entry, &cco);
        zyva_coroutine_enter(co);
        // If the driver never yielded, ret is set already and the loop is skipped. Otherwise each
        // blocking poll runs the handlers that let the coroutine continue.
        while (cco.ret == NOT_DONE) {
            aio_poll(zyva_get_aio_context(), true);
        }
    }
    int ret = cco.ret;
    if (ret < 0) {
        // A driver may fail without an error text; the errno then supplies one, so that the caller
        // finds errp set after a failure.
        if (cco.err) {
            error_propagate(errp, cco.err);
        } else {
            error_set_errno(errp, -ret, "Could not create image");
        }
    }
    g_free(cco.filename);
    return ret;
}

// Chooses the driver from the protocol in the filename. Raw's own creation slot ends up here to
// make the containing file. A failed lookup gives -ENOENT for every cause, with the details in
// errp.
int bdrv_create_file(const char *filename, ZyvaOpts *opts, Error **errp)
{
    BlockDriver *drv = bdrv_find_protocol(filename, true, errp);
    if (!drv) {
        return -ENOENT;
    }
    return bdrv_create(drv, filename, opts, errp);
}

// Leaves an empty file behind under the returned name, and removing it is up to the caller. An
// empty TMPDIR counts as unset. The output string is written on success only.
int get_tmp_filename(std::string *filename)
{
    const char *tmpdir = getenv("TMPDIR");
    std::string name = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zyvXXXXXX";
    // Fills in the X's in place, hence the writable buffer, and creates the file, so the name is
    // taken from here on.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        return -errno;
    }
    if (close(fd) != 0) {
        // Saved first, since unlink() may overwrite errno.
        int err = errno;
        unlink(name.c_str());
        return -err;
    }
    *filename = name;
    return 0;
}

// Creates an image and reports through errp alone. An img_size of UINT64_MAX means that no size
// was given; it then has to come from the options string or from the length of the backing file.
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, const char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp)
{
    Error *local_err = nullptr;
    ZyvaOptsList *create_opts = nullptr;
    ZyvaOpts *opts = nullptr;
    BlockDriver *drv = bdrv_find_format(fmt);
    BlockDriver *proto_drv;
    const char *backing_file;
    const char *backing_fmt;
    int ret;

    if (!drv) {
        error_set_generic(errp, "Unknown file format '%s'", fmt);
        return;
    }
    proto_drv = bdrv_find_protocol(filename, true, errp);
    if (!proto_drv) {
        return;
    }
    if (!drv->create_opts) {
        error_set_generic(errp, "Format driver '%s' does not support image creation",
                          drv->format_name);
        return;
    }
    if (!proto_drv->create_opts) {
        error_set_generic(errp, "Protocol driver '%s' does not support image creation",
                          proto_drv->format_name);
        return;
    }

    // The options of format and protocol are joined, so one options string can address both. The
    // options object is built on this list, which is why it is deleted before the list at the end.
    create_opts = zyva_opts_append(create_opts, drv->create_opts);
    create_opts = zyva_opts_append(create_opts, proto_drv->create_opts);
    opts = zyva_opts_create(create_opts, nullptr, false, &error_abort);
    // Set before the string is parsed so that a size given there takes precedence.
    zyva_opt_set_number(opts, "size", img_size, &error_abort);

    if (options && !zyva_opts_do_parse(opts, options, nullptr, &local_err)) {
        // The parser's own message is printed here, while errp gets the general one. The pointer
        // is cleared because it is used again further down.
        error_report_err(local_err);
        local_err = nullptr;
        error_set_generic(errp, "Invalid options for file format '%s'", fmt);
        goto out;
    }
    // Applied after the options string, so an explicit base filename wins over one in the string.
    if (base_filename && !zyva_opt_set(opts, "backing_file", base_filename, nullptr)) {
        error_set_generic(errp, "Backing file not supported for file format '%s'", fmt);
        goto out;
    }
    if (base_fmt && !zyva_opt_set(opts, "backing_fmt", base_fmt, nullptr)) {
        error_set_generic(errp, "Backing file format not supported for file format '%s'", fmt);
        goto out;
    }

    // Read back from the options because the name may have come from either source; the same goes
    // for the format and the size below.
    backing_file = zyva_opt_get(opts, "backing_file");
    if (backing_file && !strcmp(filename, backing_file)) {
        error_set_generic(errp, "Error: Trying to create an image with the same filename as the "
                                "backing file");
        goto out;
    }
    backing_fmt = zyva_opt_get(opts, "backing_fmt");

    img_size = zyva_opt_get_size(opts, "size", img_size);
    if (backing_file && !(flags & BDRV_O_NO_BACKING)) {
        std::string full_backing;
        if (!bdrv_get_full_backing_filename_from_filename(filename, backing_file, &full_backing,
                                                          &local_err)) {
            error_propagate(errp, local_err);
            goto out;
        }
        // The backing file is merely inspected, so write access and the temporary snapshot are
        // dropped, and force-share is requested so that an image in use elsewhere can still be
        // opened.
        int back_flags = flags & ~(BDRV_O_RDWR | BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING);
        ZDict *backing_options = zdict_new();
        zdict_put_bool(backing_options, "force-share", true);
        if (backing_fmt) {
            zdict_put_str(backing_options, "driver", backing_fmt);
        }
        BlockNode *bs =
            bdrv_open(full_backing.c_str(), nullptr, backing_options, back_flags, &local_err);
        // With a known size the backing file is not needed to go on, so failing to open it is just
        // a warning. Without one its length is the last source left, and the failure is fatal.
        if (!bs && img_size != UINT64_MAX) {
            warn_reportf_err(local_err,
                             "Could not verify backing image. This may become an error in future "
                             "versions.\n");
            local_err = nullptr;
        } else if (!bs) {
            error_append_hint(&local_err, "Could not open backing image to determine size.\n");
            error_propagate(errp, local_err);
            goto out;
        } else {
            if (img_size == UINT64_MAX) {
                int64_t size = bdrv_getlength(bs);
                if (size < 0) {
                    error_set_errno(errp, -int(size), "Could not get size of '%s'", backing_file);
                    bdrv_unref(bs);
                    goto out;
                }
                // Written back into the options too, since the driver gets those and not img_size.
                // Over a backing file of 1 GiB, an image created without a size is thus 1 GiB
                // long.
                img_size = uint64_t(size);
                zyva_opt_set_number(opts, "size", img_size, &error_abort);
            }
            bdrv_unref(bs);
        }
    }

    // Reached without a size when there is no backing file or when the flags forbid opening it.
    if (img_size == UINT64_MAX) {
        error_set_generic(errp, "Image creation needs a size parameter");
        goto out;
    }

    if (!quiet) {
        printf("Formatting '%s', fmt=%s ", filename, fmt);
        zyva_opts_print(opts, " ");
        puts("");
    }

    ret = bdrv_create(drv, filename, opts, &local_err);
    if (ret == -EFBIG) {
        const char *cluster_size_hint = "";
        if (zyva_opt_get_size(opts, "cluster_size", 0)) {
            cluster_size_hint = " (try using a larger cluster size)";
        }
        // The driver's text is replaced by a more useful one. Clearing the pointer keeps the
        // propagation below from handing on a freed error.
        error_free(local_err);
        local_err = nullptr;
        error_set_generic(errp, "The image size is too large for file format '%s'%s", fmt,
                          cluster_size_hint);
    }
    error_propagate(errp, local_err);

out:
    zyva_opts_del(opts);
    zyva_opts_free(create_opts);
}

// ---- Backing references and chains ----

int bdrv_change_backing_file(BlockNode *bs, const char *backing_file, const char *backing_fmt)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A format without a name makes no sense. Both null is allowed and stands for removing the
    // reference.
    if (backing_fmt && !backing_file) {
        return -EINVAL;
    }
    if (!drv->change_backing_file) {
        return -ENOTSUP;
    }
    int ret = drv->change_backing_file(bs, backing_file, backing_fmt);
    // The node's strings follow after the driver has succeeded, so they keep matching the image.
    // The opened backing child is not exchanged here.
    if (ret == 0) {
        bs->backing_file = backing_file ? backing_file : "";
        bs->backing_format = backing_fmt ? backing_fmt : "";
    }
    return ret;
}

// A node contains itself, so equal arguments give true. A null base gives false, as the walk then
// runs off the end.
bool bdrv_chain_contains(BlockNode *top, BlockNode *base)
{
    while (top && top != base) {
        top = top->backing ? top->backing->bs : nullptr;
    }
    return top != nullptr;
}

// Returns the node directly above bs in the chain, or null when bs is not below active, which
// includes bs being active itself. With a null bs it returns the bottom node.
BlockNode *bdrv_find_overlay(BlockNode *active, BlockNode *bs)
{
    while (active && bs != (active->backing ? active->backing->bs : nullptr)) {
        active = active->backing ? active->backing->bs : nullptr;
    }
    return active;
}

// Needs a valid node; one without a backing file is its own base.
BlockNode *bdrv_find_base(BlockNode *bs)
{
    while (bs->backing) {
        bs = bs->backing->bs;
    }
    return bs;
}

// Matches the name against what each overlay records and returns the node below that overlay. With
// top over mid over base, the name recorded in top finds mid; the name of top itself is not
// considered.
BlockNode *bdrv_find_backing_image(BlockNode *bs, const char *backing_file)
{
    if (!bs || !bs->drv || !backing_file) {
        return nullptr;
    }
    bool is_protocol = path_has_protocol(backing_file);
    for (BlockNode *curr = bs; curr->backing; curr = curr->backing->bs) {
        // If either name carries a protocol, joining it to a directory would make no sense, so the
        // names are compared as they stand, first the recorded one and then the full one.
        if (is_protocol || path_has_protocol(curr->backing_file.c_str())) {
            if (curr->backing_file == backing_file) {
                return curr->backing->bs;
            }
            std::string full;
            if (bdrv_get_full_backing_filename(curr, &full, nullptr) && full == backing_file) {
                return curr->backing->bs;
            }
            continue;
        }
        // Both names relative to the overlay's directory, made absolute.
        auto absolute = [&](const char *name) {
            std::string combined = path_combine(curr->filename.c_str(), name);
            std::error_code ec;
            return std::filesystem::absolute(combined, ec).lexically_normal().string();
        };
        // Worked out per overlay, as the directory may change down the chain. If /vm/top.img
        // records base.img, then ../vm/base.img matches, since both become /vm/base.img. The
        // normalizing is textual and does not resolve symbolic links.
        if (absolute(backing_file) == absolute(curr->backing_file.c_str())) {
            return curr->backing->bs;
        }
    }
    return nullptr;
}
