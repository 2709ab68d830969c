// Changing the options of an existing zcow2 image: version upgrade and
// downgrade, refcount width, lazy refcounts, backing file and size, with
// progress reported across the long operations.
#include "util/osdep.h"

#include "block/block-backend.h"
#include "block/zcow2.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"

namespace {

// Names the long steps that report progress. amend_options stores the value for a step just before
// starting it, and zcow2_amend_helper_cb notices the change to tell that the previous step is
// over. ZCOW2_NO_OPERATION marks the time before the first step, so that nothing is counted as
// finished when that one begins.
enum Zcow2AmendOperation : int {
    ZCOW2_NO_OPERATION = 0,
    ZCOW2_CHANGING_REFCOUNT_ORDER = 1,
    ZCOW2_DOWNGRADING = 2,
};

// The state zcow2_amend_helper_cb keeps between calls during one amend. offset_completed is the
// sum of the work sizes of finished operations, and last_work_size is the latest size reported by
// the running one, which gets added to that sum when the next operation starts.
struct Zcow2AmendHelperCBInfo {
    BlockDriverAmendStatusCB *original_status_cb;
    void *original_cb_opaque;
    Zcow2AmendOperation current_operation;
    Zcow2AmendOperation last_operation;
    int total_operations;
    int operations_completed;
    int64_t offset_completed;
    int64_t last_work_size;
};

// Turns the progress of each long operation into progress of the whole
// amend, projecting the remaining operations from the ones done.
void zcow2_amend_helper_cb(BlockNode *bs, int64_t operation_offset, int64_t operation_work_size,
                           void *opaque)
{
    auto *info = static_cast<Zcow2AmendHelperCBInfo *>(opaque);
    // An operation never announces its end, so a changed current_operation stands for it. The work
    // size last reported by the old operation then becomes completed work.
    if (info->current_operation != info->last_operation) {
        if (info->last_operation != ZCOW2_NO_OPERATION) {
            info->offset_completed += info->last_work_size;
            info->operations_completed++;
        }
        info->last_operation = info->current_operation;
    }
    g_assert(info->total_operations > 0);
    g_assert(info->operations_completed < info->total_operations);
    info->last_work_size = operation_work_size;

    // With two operations, the first reporting 50 of 100, the current size is 100 and the
    // projection 100 * 1 / 1 = 100, so the caller sees 50 of 200. When the second then reports 0
    // of 300, the current size is 400 and the projection 0, so the caller sees 100 of 400. The
    // total may thus change between calls.
    int64_t current_work_size = info->offset_completed + operation_work_size;
    // The remaining operations are assumed to be as large as the average.
    int64_t projected_work_size = current_work_size *
                                  (info->total_operations - info->operations_completed - 1) /
                                  (info->operations_completed + 1);
    if (!info->original_status_cb) {
        return;
    }
    info->original_status_cb(bs, info->offset_completed + operation_offset,
                             current_work_size + projected_work_size, info->original_cb_opaque);
}

// Carries the arguments and the result of one amend through the single opaque pointer a coroutine
// entry takes. It lives on the stack of zcow2_amend_options, which therefore must not return
// before ret is set.
struct AmendCo {
    BlockNode *bs;
    ZyvaOpts *opts;
    BlockDriverAmendStatusCB *status_cb;
    void *cb_opaque;
    int ret;
};

int amend_options(BlockNode *bs, ZyvaOpts *opts, BlockDriverAmendStatusCB *status_cb,
                  void *cb_opaque);

void amend_entry(void *opaque)
{
    auto *a = static_cast<AmendCo *>(opaque);
    a->ret = amend_options(a->bs, a->opts, a->status_cb, a->cb_opaque);
}

} // namespace

int zcow2_downgrade(BlockNode *bs, int target_version, BlockDriverAmendStatusCB *status_cb,
                    void *cb_opaque)
{
    Zcow2State *s = zcow2_state(bs);
    int current_version = s->zcow_version;
    int ret;

    if (target_version == current_version) {
        return 0;
    }
    // Only a step down to version 2 exists. A higher target is refused here because upgrades are
    // done in amend_options by rewriting the header.
    if (target_version > current_version || target_version != 2) {
        return -EINVAL;
    }
    // Version 2 knows only 16-bit refcounts.
    if (s->refcount_order != 4) {
        error_report("compat=0.10 requires refcount_bits=16");
        return -ENOTSUP;
    }
    // The dirty bit is itself an incompatible feature, so it is dealt with before the check below,
    // which refuses the downgrade for whatever incompatible bit is still set.
    if (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) {
        ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            return ret;
        }
    }
    // Version 2 has no feature words at all.
    if (s->incompatible_features) {
        return -ENOTSUP;
    }
    s->compatible_features = 0;
    s->autoclear_features = 0;
    s->use_lazy_refcounts = false;

    ret = zcow2_expand_zero_clusters(bs, status_cb, cb_opaque);
    if (ret < 0) {
        return ret;
    }
    // The header names the lower version only after the zero clusters have been expanded. If it
    // can't be written, the version in memory goes back to the old one.
    s->zcow_version = target_version;
    ret = zcow2_update_header(bs);
    if (ret < 0) {
        s->zcow_version = current_version;
        return ret;
    }
    return 0;
}

namespace {

int amend_options(BlockNode *bs, ZyvaOpts *opts, BlockDriverAmendStatusCB *status_cb,
                  void *cb_opaque)
{
    Zcow2State *s = zcow2_state(bs);
    // The wanted values start out as the current ones, so an option that isn't given compares
    // equal further down and causes no change.
    int old_version = s->zcow_version, new_version = old_version;
    uint64_t new_size = 0;
    const char *backing_file = nullptr, *backing_format = nullptr;
    bool lazy_refcounts = s->use_lazy_refcounts;
    int refcount_bits = s->refcount_bits;
    int ret;

    // This loop only gathers and checks values. A refused option therefore returns before the
    // image has been touched, whatever other options came with it.
    for (const ZyvaOptDesc *desc = zcow2_create_opts.desc; desc->name; desc++) {
        const char *name = desc->name;
        if (!zyva_opt_find(opts, name)) {
            // Only the options given explicitly change anything.
            continue;
        }
        if (!strcmp(name, "compat")) {
            const char *compat = zyva_opt_get(opts, name);
            if (!strcmp(compat, "0.10")) {
                new_version = 2;
            } else if (!strcmp(compat, "1.1")) {
                new_version = 3;
            } else {
                error_report("Unknown compatibility level %s", compat);
                return -EINVAL;
            }
        } else if (!strcmp(name, "preallocation")) {
            error_report("Cannot change preallocation mode");
            return -ENOTSUP;
        } else if (!strcmp(name, "size")) {
            // Zero doubles as the mark for no resize, so the resize step below runs only for a
            // nonzero size.
            new_size = zyva_opt_get_size(opts, name, 0);
        } else if (!strcmp(name, "backing_file")) {
            backing_file = zyva_opt_get(opts, name);
        } else if (!strcmp(name, "backing_fmt")) {
            backing_format = zyva_opt_get(opts, name);
        } else if (!strcmp(name, "encryption")) {
            // Options that can't be changed are still accepted when they repeat the current
            // setting. The current value also serves as the default here, so only a real
            // difference is an error.
            if (zyva_opt_get_bool(opts, name, s->crypto != nullptr) != (s->crypto != nullptr)) {
                error_report("Changing the encryption flag is not supported");
                return -ENOTSUP;
            }
        } else if (!strcmp(name, "encrypt.format")) {
            // This test has to come before the one for the general "encrypt." prefix, which would
            // otherwise refuse even the format the image already has. An unknown format name
            // becomes a negative number and so ends in the same error as a differing format.
            const char *format = zyva_opt_get(opts, name);
            int method = !strcmp(format, "luks") ? 2 : !strcmp(format, "aes") ? 1 : -EINVAL;
            if (method != int(s->crypt_method_header)) {
                error_report("Changing the encryption format is not supported");
                return -ENOTSUP;
            }
        } else if (g_str_has_prefix(name, "encrypt.")) {
            error_report("Changing the encryption parameters is not supported");
            return -ENOTSUP;
        } else if (!strcmp(name, "cluster_size")) {
            if (zyva_opt_get_size(opts, name, uint64_t(s->cluster_size)) !=
                uint64_t(s->cluster_size)) {
                error_report("Changing the cluster size is not supported");
                return -ENOTSUP;
            }
        } else if (!strcmp(name, "lazy_refcounts")) {
            lazy_refcounts = zyva_opt_get_bool(opts, name, lazy_refcounts);
        } else if (!strcmp(name, "refcount_bits")) {
            uint64_t bits = zyva_opt_get_number(opts, name, uint64_t(refcount_bits));
            // Accepted widths are 1, 2, 4, 8, 16, 32 and 64. A value such as 24 fails the
            // power-of-two test, and the upper bound keeps the value small enough for the cast to
            // int below.
            if (bits == 0 || bits > 64 || !is_power_of_2(bits)) {
                error_report("Refcount width must be a power of two and may not exceed 64 bits");
                return -EINVAL;
            }
            refcount_bits = int(bits);
        } else {
            // A creation option amend does not know.
            abort();
        }
    }

    // total_operations counts the steps that will report through the helper: 0, 1 or 2. For a
    // version 3 image with 64-bit refcounts amended to compat=0.10 and refcount_bits=16 it is 2.
    // The conditions must match those guarding the two steps below, or the assertions in the
    // helper fail.
    Zcow2AmendHelperCBInfo helper_cb_info = {
        .original_status_cb = status_cb,
        .original_cb_opaque = cb_opaque,
        .current_operation = ZCOW2_NO_OPERATION,
        .last_operation = ZCOW2_NO_OPERATION,
        .total_operations = (new_version < old_version) + (s->refcount_bits != refcount_bits),
        .operations_completed = 0,
        .offset_completed = 0,
        .last_work_size = 0,
    };

    // Upgrading comes first: the later changes may need version 3.
    if (new_version > old_version) {
        s->zcow_version = new_version;
        ret = zcow2_update_header(bs);
        if (ret < 0) {
            s->zcow_version = old_version;
            return ret;
        }
    }

    if (s->refcount_bits != refcount_bits) {
        // The target version decides here, not the current one. A downgrade that also sets the
        // width to 16 passes, and the width is then changed before zcow2_downgrade insists on 16
        // bits.
        if (new_version < 3 && refcount_bits != 16) {
            error_report("Different refcount widths than 16 bits require compatibility level "
                         "1.1 or above (use compat=1.1 or greater)");
            return -EINVAL;
        }
        helper_cb_info.current_operation = ZCOW2_CHANGING_REFCOUNT_ORDER;
        Error *local_err = nullptr;
        // No request may touch the refcounts while every block is rewritten.
        zyva_co_mutex_lock(&s->lock);
        // The width is passed as its base-2 logarithm, so 16 bits become order 4 and 64 bits
        // become order 6.
        ret = zcow2_change_refcount_order(bs, ctz32(uint32_t(refcount_bits)),
                                          zcow2_amend_helper_cb, &helper_cb_info, &local_err);
        zyva_co_mutex_unlock(&s->lock);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
    }

    if (backing_file || backing_format) {
        // File name and format are changed together, so whichever of the two wasn't given is
        // filled in from the image's present value.
        ret = bdrv_change_backing_file(bs, backing_file ? backing_file : s->image_backing_file,
                                        backing_format ? backing_format
                                                       : s->image_backing_format);
        if (ret < 0) {
            return ret;
        }
    }

    if (s->use_lazy_refcounts != lazy_refcounts) {
        if (lazy_refcounts) {
            if (new_version < 3) {
                error_report("Lazy refcounts only supported with compatibility level 1.1 and "
                             "above (use compat=1.1 or greater)");
                return -EINVAL;
            }
            // The feature bit has to be set before the header is written from the state, and it is
            // taken back if the write fails. use_lazy_refcounts follows only after the header is
            // written, so refcount updates aren't postponed under a header that lacks the bit.
            s->compatible_features |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = zcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features &= ~ZCOW2_COMPAT_LAZY_REFCOUNTS;
                return ret;
            }
            s->use_lazy_refcounts = true;
        } else {
            // Refcounts must be exact before they stop being postponed.
            ret = zcow2_mark_clean(bs);
            if (ret < 0) {
                return ret;
            }
            s->compatible_features &= ~ZCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = zcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
                return ret;
            }
            s->use_lazy_refcounts = false;
        }
    }

    if (new_size) {
        // Resizing goes through a temporary block backend that asks for the resize permission and
        // shares all others. Each path out of this block drops the reference again.
        BlockBackend *blk = blk_new(BLK_PERM_RESIZE, BLK_PERM_ALL);
        Error *local_err = nullptr;
        ret = blk_insert_bs(blk, bs, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            blk_unref(blk);
            return ret;
        }
        ret = blk_truncate(blk, int64_t(new_size), PREALLOC_MODE_OFF, &local_err);
        blk_unref(blk);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
    }

    // Downgrading comes last: the earlier changes may need version 3.
    if (new_version < old_version) {
        // Changing the value makes the helper count a preceding refcount change as finished on the
        // downgrade's first report.
        helper_cb_info.current_operation = ZCOW2_DOWNGRADING;
        ret = zcow2_downgrade(bs, new_version, zcow2_amend_helper_cb, &helper_cb_info);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

} // namespace

int zcow2_amend_options(BlockNode *bs, ZyvaOpts *opts, BlockDriverAmendStatusCB *status_cb,
                        void *cb_opaque)
{
    // -EINPROGRESS means the coroutine hasn't finished, and the poll below waits for another
    // value. amend_options must therefore never return that code as its own result, or the wait
    // would not end.
    AmendCo a = {.bs = bs, .opts = opts, .status_cb = status_cb, .cb_opaque = cb_opaque,
                 .ret = -EINPROGRESS};
    // A caller already in a coroutine can run the work directly, since it may yield there.
    // Otherwise a new coroutine is entered and the node polled until the result is in.
    if (zyva_in_coroutine()) {
        amend_entry(&a);
        return a.ret;
    }
    Coroutine *co = zyva_coroutine_create(amend_entry, &a);
    bdrv_coroutine_enter(bs, co);
    bdrv_poll_while(bs, [&] { return a.ret == -EINPROGRESS; });
    return a.ret;
}
