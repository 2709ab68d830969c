// The "throttle" filter: a node whose reads, writes, zero writes and
// discards pass a throttle group before they reach its "file" child.
// Flushes go through untouched.  It only joins groups that exist.
#include "util/osdep.h"

#include <atomic>

#include "block/block-int.h"
#include "block/throttle-groups.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"

namespace {

// Key used both in the option table below and in the lookup in throttle_configure_tgm; the two
// must agree or the group name would not be found.
#define THROTTLE_OPT_GROUP "throttle-group"

// Options of the filter itself. The empty last entry ends desc, so a new option has to go before
// it.
ZyvaOptsList throttle_opts = {
    .name = "throttle",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = THROTTLE_OPT_GROUP,
             .type = ZYVA_OPT_STRING,
             .help = "Name of the throttle group"},
            {},
        },
};

// The driver declares instance_size as sizeof(ThrottleGroupMember), which is what makes this cast
// valid. A reopen commit replaces the pointer, so callbacks fetch the member afresh instead of
// keeping it.
ThrottleGroupMember *member_of(BlockNode *bs)
{
    return static_cast<ThrottleGroupMember *>(bs->opaque);
}

// Reads the group name from options and registers tgm with that group. Registration is the last
// step and follows the checks, so a negative return means tgm was not registered and may be freed
// directly; throttle_reopen_prepare relies on this.
int throttle_configure_tgm(BlockNode *bs, ThrottleGroupMember *tgm, ZDict *options, Error **errp)
{
    int ret = -EINVAL;
    ZyvaOpts *opts = zyva_opts_create(&throttle_opts, nullptr, false, &error_abort);
    if (!zyva_opts_absorb_dict(opts, options, errp)) {
        goto out;
    }
    {
        // The inner scope keeps this initialised variable out of the path of the earlier goto,
        // which C++ would otherwise reject. The name comes from opts, so opts is deleted only
        // after registration.
        const char *group_name = zyva_opt_get(opts, THROTTLE_OPT_GROUP);
        if (!group_name) {
            error_set_generic(errp, "Please specify a throttle group");
            goto out;
        }
        if (!throttle_group_exists(group_name)) {
            error_set_generic(errp, "Throttle group '%s' does not exist", group_name);
            goto out;
        }
        throttle_group_register_tgm(tgm, group_name, bdrv_get_aio_context(bs));
    }
    ret = 0;
out:
    zyva_opts_del(opts);
    return ret;
}

// The child is opened first because the flag copies below read through bs->file. Joining the group
// comes last, with the node's own member.
int throttle_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    bs->file = bdrv_open_child(nullptr, options, "file", bs, &child_file, false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // Requests are handed on with their flags unchanged, so the filter offers just what its child
    // supports.
    bs->supported_write_flags = bs->file->bs->supported_write_flags;
    bs->supported_zero_flags = bs->file->bs->supported_zero_flags;
    return throttle_configure_tgm(bs, member_of(bs), options, errp);
}

void throttle_close(BlockNode *bs)
{
    throttle_group_unregister_tgm(member_of(bs));
}

int64_t throttle_getlength(BlockNode *bs)
{
    return bdrv_getlength(bs->file->bs);
}

// The read is accounted to the group before the child sees it; false marks it as a read. A
// 4096-byte read is charged as 4096 bytes.
int throttle_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    throttle_group_co_io_limits_intercept(member_of(bs), unsigned(bytes), false);
    return bdrv_co_preadv(bs->file, int64_t(offset), unsigned(bytes), qiov,
                          BlockRequestFlags(flags));
}

int throttle_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    throttle_group_co_io_limits_intercept(member_of(bs), unsigned(bytes), true);
    return bdrv_co_pwritev(bs->file, int64_t(offset), unsigned(bytes), qiov,
                           BlockRequestFlags(flags));
}

int throttle_co_pwrite_zeroes(BlockNode *bs, int64_t offset, int bytes, BlockRequestFlags flags)
{
    throttle_group_co_io_limits_intercept(member_of(bs), unsigned(bytes), true);
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

// Discards and zero writes are charged at their full length as writes, although they carry no data
// buffer.
int throttle_co_pdiscard(BlockNode *bs, int64_t offset, int bytes)
{
    throttle_group_co_io_limits_intercept(member_of(bs), unsigned(bytes), true);
    return bdrv_co_pdiscard(bs->file->bs, offset, bytes);
}

int throttle_co_flush(BlockNode *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

void throttle_detach_aio_context(BlockNode *bs)
{
    throttle_group_detach_aio_context(member_of(bs));
}

void throttle_attach_aio_context(BlockNode *bs, AioContext *new_context)
{
    throttle_group_attach_aio_context(member_of(bs), new_context);
}

// Builds a second member from the new options while the node keeps using its current one.
// Afterwards exactly one of commit or abort has to dispose of the spare member held in
// reopen_state->opaque.
int throttle_reopen_prepare(BdrvReopenState *reopen_state, BlockReopenQueue *queue, Error **errp)
{
    g_assert(reopen_state != nullptr);
    g_assert(reopen_state->bs != nullptr);
    auto *tgm = g_new0(ThrottleGroupMember, 1);
    reopen_state->opaque = tgm;
    int ret = throttle_configure_tgm(reopen_state->bs, tgm, reopen_state->options, errp);
    if (ret < 0) {
        // Configuration failed before registering, so a plain free is enough.
        g_free(tgm);
        reopen_state->opaque = nullptr;
    }
    return ret;
}

// The old member leaves its group before its memory is freed, since a group must not keep a
// dangling member.
void throttle_reopen_commit(BdrvReopenState *reopen_state)
{
    BlockNode *bs = reopen_state->bs;
    throttle_group_unregister_tgm(member_of(bs));
    g_free(bs->opaque);
    bs->opaque = reopen_state->opaque;
    reopen_state->opaque = nullptr;
}

// Prepare succeeded here, so the new member is registered and has to leave the group before the
// free. The node's own member is untouched.
void throttle_reopen_abort(BdrvReopenState *reopen_state)
{
    auto *tgm = static_cast<ThrottleGroupMember *>(reopen_state->opaque);
    throttle_group_unregister_tgm(tgm);
    g_free(tgm);
    reopen_state->opaque = nullptr;
}

bool throttle_recurse_is_first_non_filter(BlockNode *bs, BlockNode *candidate)
{
    return bdrv_recurse_is_first_non_filter(bs->file->bs, candidate);
}

// Waiting requests run without limits during the drain.
void throttle_drain_begin(BlockNode *bs)
{
    ThrottleGroupMember *tgm = member_of(bs);
    // Drains can nest, so this is a counter. Two begins take it 0, 1, 2, and the first alone
    // restarts the waiting requests.
    if (tgm->io_limits_disabled.fetch_add(1) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

void throttle_drain_end(BlockNode *bs)
{
    ThrottleGroupMember *tgm = member_of(bs);
    // fetch_sub returns the value before the decrement: with two open drains the ends see 2 and
    // then 1. Seeing 0 would mean an end without a begin.
    uint32_t old = tgm->io_limits_disabled.fetch_sub(1);
    g_assert(old > 0);
}

} // namespace

// Callback table of the filter. Block status and child permissions use the generic filter helpers,
// so they need no code here.
BlockDriver bdrv_throttle = {
    .format_name = "throttle",
    .instance_size = sizeof(ThrottleGroupMember),
    .is_filter = true,
    .recurse_is_first_non_filter = throttle_recurse_is_first_non_filter,
    .reopen_prepare = throttle_reopen_prepare,
    .reopen_commit = throttle_reopen_commit,
    .reopen_abort = throttle_reopen_abort,
    .open = throttle_open,
    .close = throttle_close,
    .co_preadv = throttle_co_preadv,
    .co_pwritev = throttle_co_pwritev,
    .co_pwrite_zeroes = throttle_co_pwrite_zeroes,
    .co_pdiscard = throttle_co_pdiscard,
    .co_block_status = bdrv_status_from_file,
    .co_flush = throttle_co_flush,
    .getlength = throttle_getlength,
    .detach_aio_context = throttle_detach_aio_context,
    .attach_aio_context = throttle_attach_aio_context,
    .drain_begin = throttle_drain_begin,
    .drain_end = throttle_drain_end,
    .child_perm = bdrv_filter_default_perms,
};

namespace {

void bdrv_throttle_init()
{
    bdrv_register(&bdrv_throttle);
}

} // namespace

block_init(bdrv_throttle_init);
