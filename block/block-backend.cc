// Block backends (see include/block/block-backend.h).
//
// In-flight accounting: an asynchronous request counts in the backend's
// in_flight from its start until just before its completion runs, whoever
// lowers it kicks the backend's wait record, so a drain polling the main
// loop from another thread wakes.  Requests that a coroutine finished
// before the starting call returned complete from a bottom half.
//
// Under record/replay, a request a device issues while the machine runs
// is numbered as the guest issues it, and its completion is an event of
// the log (replay_block_event): the device sees it at the same
// instruction in both runs, however long the host took.
#include "util/osdep.h"

#include "block/block-backend.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstring>

#include "block/aio.h"
#include "block/block-int.h"
#include "block/blockjob.h"
#include "block/commit.h"
#include "block/blockdev.h"
#include "hw/zdev-core.h"
#include "sysemu/replay.h"
#include "sysemu/runstate.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/id.h"
#include "util/intrusive-tailq.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/option.h"
#include "zapi-gen/zapi-events-block-core.h"
#include "zapi-gen/zapi-events-block.h"
#include "zom/object.h"

#include "trace/trace-block.h"

// Marks a request record that is not done yet.
constexpr int NOT_DONE = 0x7fffffff;

// One pair of context callbacks registered through blk_add_aio_context_notifier. The record
// belongs to the backend rather than to a node, so blk_root_attach can register the pair again on
// whichever node becomes the root later.
struct BlockBackendAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque);
    void (*detach_aio_context)(void *opaque);
    void *opaque;
    IListLink<BlockBackendAioNotifier> list;
};

// A backend joins a device, a root node and the monitor, and each of the three may be absent. It
// is created with one reference by blk_new and freed by blk_delete once the last reference goes.
// By then the name, the device and the notifiers must already be gone, which blk_delete asserts.
struct BlockBackend {
    // Owned string, null unless the monitor holds the backend. A non-null name and membership in
    // monitor_block_backends go together: monitor_add_blk sets both and monitor_remove_blk clears
    // both.
    char *name;
    int refcnt;
    // Link to the root node, null without a medium. Code that may run without a medium goes
    // through blk_bs, which turns a null link into a null node.
    BlockChild *root;
    DriveInfo *legacy_dinfo;
    ITailLink<BlockBackend> link;
    ITailLink<BlockBackend> monitor_link;
    BlockBackendPublic public_;

    // The attached device, which holds one reference to the backend from blk_attach_dev to
    // blk_detach_dev. When legacy_dev is set, the pointer must not be treated as a Device, so the
    // id lookup and the device callbacks assert that it is clear.
    void *dev;
    bool legacy_dev;
    const BlockDevOps *dev_ops;
    void *dev_opaque;
    int guest_block_size;

    // Open flags, read-only state and zero detection of the last root node, copied by
    // blk_update_root_state just before the node goes. They answer blk_is_read_only and
    // blk_get_flags while there is no medium.
    BlockBackendRootState root_state;
    bool enable_write_cache;
    BlockAcctStats stats;

    BlockdevOnError on_read_error, on_write_error;
    bool iostatus_enabled;
    BlockDeviceIoStatus iostatus;

    // The permissions the user of the backend asked for. While disable_perm is set they are only
    // recorded here and not applied to the root link, so they can differ from what the node
    // currently grants.
    uint64_t perm;
    uint64_t shared_perm;
    bool disable_perm;
    bool allow_write_beyond_eof;

    NotifierList remove_bs_notifiers, insert_bs_notifiers;
    IListHead<BlockBackendAioNotifier> aio_notifiers;

    // Number of drained sections open on the root link. They nest, so the device callbacks run on
    // the steps from 0 to 1 and from 1 to 0 and not in between.
    int quiesce_counter;
    // Handler registered by blk_root_activate during an incoming migration, otherwise null. It
    // carries a pointer to this backend, so blk_delete has to remove it.
    VMChangeStateEntry *vmsh;
    bool force_allow_inactivate;

    // Asynchronous requests started and not yet about to complete. It is raised by
    // blk_inc_in_flight and lowered by blk_dec_in_flight, which also kicks wait; lowering it any
    // other way could leave a drain asleep.
    std::atomic<uint32_t> in_flight;
    AioWait wait;
};

namespace {

// Every backend from blk_new to blk_delete, named or not. The list holds no reference, so a walk
// that can drop references must hold one on its current element, as bdrv_next does.
ITailHead<BlockBackend> block_backends;
// The backends that have a name, in the order they were named. blk_next walks this list and
// blk_all_next the other one, so a lookup through blk_next misses anonymous backends.
ITailHead<BlockBackend> monitor_block_backends;

// ---- The root role ----

BlockBackend *root_blk(BlockChild *child)
{
    // The opaque pointer is the backend that blk_new_open or blk_insert_bs passed when attaching
    // the child, so this holds only for children whose role is child_root.
    return static_cast<BlockBackend *>(child->opaque);
}

void blk_root_inherit_options(int *child_flags, ZDict *child_options, int parent_flags,
                              ZDict *parent_options)
{
    // Nothing is ever opened under a backend's root link.
    abort();
}

void blk_root_change_media(BlockChild *child, bool load)
{
    // The role callback has no way to return an error, so a failure to load is dropped here.
    blk_dev_change_media_cb(root_blk(child), load, nullptr);
}

void blk_root_resize(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    if (blk->dev_ops && blk->dev_ops->resize_cb) {
        blk->dev_ops->resize_cb(blk->dev_opaque);
    }
}

const char *blk_root_get_name(BlockChild *child)
{
    return blk_name(root_blk(child));
}

char *blk_root_get_parent_desc(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    // The caller gets an allocated string in every case and must free it. The name is preferred,
    // then the device's id or object path, then a fixed text. The empty id of a backend without a
    // device is freed here rather than returned.
    if (blk->name) {
        return g_strdup(blk->name);
    }
    char *dev_id = blk_get_attached_dev_id(blk);
    if (*dev_id) {
        return dev_id;
    }
    g_free(dev_id);
    return g_strdup("a block device");
}

void blk_root_drained_begin(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    // Only the outermost section tells the device to stop submitting. With two nested drains the
    // counter goes 1, 2, 1, 0, and the device hears one begin and one end.
    if (++blk->quiesce_counter == 1) {
        if (blk->dev_ops && blk->dev_ops->drained_begin) {
            blk->dev_ops->drained_begin(blk->dev_opaque);
        }
    }
    // Waiting requests run without limits during the drain.
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    // io_limits_disabled is a counter too. The step from 0 restarts the queued requests; without
    // that, a drain would wait for requests that are themselves waiting for their throttling
    // delay.
    if (tgm->io_limits_disabled.fetch_add(1) == 0) {
        throttle_group_restart_tgm(tgm);
    }
}

void blk_root_drained_end(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    // Each end must match an earlier begin. The limits come back into force before the device is
    // told to resume, so the requests it then submits are throttled again.
    assert(blk->quiesce_counter);
    [[maybe_unused]] uint32_t old = blk->public_.throttle_group_member.io_limits_disabled.fetch_sub(1);
    assert(old > 0);
    if (--blk->quiesce_counter == 0) {
        if (blk->dev_ops && blk->dev_ops->drained_end) {
            blk->dev_ops->drained_end(blk->dev_opaque);
        }
    }
}

bool blk_can_be_deactivated(BlockBackend *blk)
{
    // A device, a monitor name or the explicit override allows inactivation whatever permissions
    // are held. Any other user, such as an internal one, blocks it while it holds a write
    // permission, since it could still write after the image was handed over.
    if (blk->dev || blk->name || blk->force_allow_inactivate) {
        return true;
    }
    return !(blk->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED));
}

int blk_root_inactivate(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    // Already inactive, so a repeated call succeeds without touching the permissions.
    if (blk->disable_perm) {
        return 0;
    }
    if (!blk_can_be_deactivated(blk)) {
        return -EPERM;
    }
    // The flag goes up first, and the link then drops its permissions through
    // bdrv_child_try_set_perm directly. Going through blk_set_perm would do nothing to the link
    // once the flag is set, and would overwrite the recorded permissions that blk_root_activate
    // needs later.
    blk->disable_perm = true;
    if (blk->root) {
        bdrv_child_try_set_perm(blk->root, 0, BLK_PERM_ALL, &error_abort);
    }
    return 0;
}

void blk_vm_state_changed(void *opaque, int running, RunState state)
{
    auto *blk = static_cast<BlockBackend *>(opaque);
    // Still migrating, so the handler stays registered and waits for the next state change.
    if (state == RUN_STATE_INMIGRATE) {
        return;
    }
    // The handler works once. Clearing vmsh keeps blk_delete from removing it a second time and
    // lets a later activation register a new one. No caller can receive an error here, so it is
    // reported instead.
    zyva_del_vm_change_state_handler(blk->vmsh);
    blk->vmsh = nullptr;
    Error *local_err = nullptr;
    blk_set_perm(blk, blk->perm, blk->shared_perm, &local_err);
    if (local_err) {
        error_report_err(local_err);
    }
}

void blk_root_activate(BlockChild *child, Error **errp)
{
    BlockBackend *blk = root_blk(child);
    if (!blk->disable_perm) {
        return;
    }
    // The flag must be cleared before blk_set_perm, which otherwise records the values without
    // applying them. Each failure below sets it again, so the backend still counts as inactive and
    // activation can be retried.
    blk->disable_perm = false;

    Error *local_err = nullptr;
    blk_set_perm(blk, blk->perm, BLK_PERM_ALL, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        blk->disable_perm = true;
        return;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        // Everything stays shared until the migration ends.
        if (!blk->vmsh) {
            // At most one handler is registered per backend, so activating twice during the same
            // migration does not add another.
            blk->vmsh = zyva_add_vm_change_state_handler(blk_vm_state_changed, blk);
        }
        return;
    }
    blk_set_perm(blk, blk->perm, blk->shared_perm, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        blk->disable_perm = true;
    }
}

void blk_root_attach(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    trace_blk_root_attach(child, blk, child->bs);
    // The new root node learns of every callback pair registered so far, including those added
    // while there was no medium. blk_root_detach removes the same pairs, so nodes do not keep
    // callbacks of a backend they have left.
    for (BlockBackendAioNotifier *n = blk->aio_notifiers.first; n; n = n->list.next) {
        bdrv_add_aio_context_notifier(child->bs, n->attached_aio_context, n->detach_aio_context,
                                      n->opaque);
    }
}

void blk_root_detach(BlockChild *child)
{
    BlockBackend *blk = root_blk(child);
    trace_blk_root_detach(child, blk, child->bs);
    for (BlockBackendAioNotifier *n = blk->aio_notifiers.first; n; n = n->list.next) {
        bdrv_remove_aio_context_notifier(child->bs, n->attached_aio_context, n->detach_aio_context,
                                         n->opaque);
    }
}

// The role also serves as a mark: bdrv_first_blk and bdrv_is_root_node compare a parent link's
// role with the address of this object to tell backends from other parents.
const BlockChildRole child_root = {
    .stay_at_node = false,
    .inherit_options = blk_root_inherit_options,
    .change_media = blk_root_change_media,
    .resize = blk_root_resize,
    .get_name = blk_root_get_name,
    .get_parent_desc = blk_root_get_parent_desc,
    .drained_begin = blk_root_drained_begin,
    .drained_end = blk_root_drained_end,
    .activate = blk_root_activate,
    .inactivate = blk_root_inactivate,
    .attach = blk_root_attach,
    .detach = blk_root_detach,
    .update_filename = nullptr,
};

void drive_info_del(DriveInfo *dinfo)
{
    // Null is accepted, as most callers of blk_new never set drive information. The options, the
    // strings and the record itself are all owned and freed together.
    if (!dinfo) {
        return;
    }
    zyva_opts_del(dinfo->options);
    g_free(dinfo->serial);
    g_free(dinfo->addr);
    g_free(dinfo);
}

void blk_delete(BlockBackend *blk)
{
    // Called from blk_unref after the drain, with the count already at 0. The asserts catch a user
    // that let go of its reference without undoing its registration.
    assert(!blk->refcnt);
    assert(!blk->name);
    assert(!blk->dev);
    // Throttling goes first, while the root is still there: blk_io_limits_disable drains the node
    // around the unregistration, and blk_remove_bs then has no throttle state to move.
    if (blk->public_.throttle_group_member.throttle_state) {
        blk_io_limits_disable(blk);
    }
    if (blk->root) {
        blk_remove_bs(blk);
    }
    if (blk->vmsh) {
        zyva_del_vm_change_state_handler(blk->vmsh);
        blk->vmsh = nullptr;
    }
    assert(!blk->remove_bs_notifiers.head);
    assert(!blk->insert_bs_notifiers.head);
    assert(!blk->aio_notifiers.first);
    itailq_remove<&BlockBackend::link>(&block_backends, blk);
    drive_info_del(blk->legacy_dinfo);
    block_acct_cleanup(&blk->stats);
    delete blk;
}

void blk_inc_in_flight(BlockBackend *blk)
{
    blk->in_flight.fetch_add(1);
}

void blk_dec_in_flight(BlockBackend *blk)
{
    // The count drops before the kick, so a waiter that wakes reads the new value. In the opposite
    // order it could look too early, see the old count and go back to sleep.
    blk->in_flight.fetch_sub(1);
    aio_wait_kick(&blk->wait);
}

int blk_check_byte_request(BlockBackend *blk, int64_t offset, size_t size)
{
    // Sizes are compared as size_t, which also catches negative lengths converted by the callers:
    // a discard of -1 bytes arrives as the largest size_t and yields -EIO.
    if (size > INT_MAX) {
        return -EIO;
    }
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    // With this setting the length check is skipped entirely, so a request may reach past the end
    // of the node. The size, medium and sign checks above still apply.
    if (blk->allow_write_beyond_eof) {
        return 0;
    }
    int64_t len = blk_getlength(blk);
    if (len < 0) {
        return int(len);
    }
    // Written as a subtraction so that offset plus size cannot overflow. With a length of 1000,
    // offset 900 and size 100 pass, since 1000 - 900 is not less than 100; size 101 fails. Offset
    // 1000 passes with size 0 only.
    if (offset > len || len - offset < int64_t(size)) {
        return -EIO;
    }
    return 0;
}

// ---- Synchronous and asynchronous request records ----

struct BlkRwCo {
    // Parameters and result of one request, shared by the synchronous and asynchronous paths. ret
    // holds NOT_DONE until the entry function stores the result, and the waiters test for exactly
    // that value.
    BlockBackend *blk;
    // The byte offset, or the request number for an ioctl.
    int64_t offset;
    // An IOVector for reads and writes. For an asynchronous ioctl it is the caller's plain buffer,
    // and it is null for an asynchronous flush, discard or zero write.
    void *iobuf;
    int ret;
    BlockRequestFlags flags;
};

void blk_read_entry(void *opaque)
{
    // The entries from here to blk_ioctl_entry take a BlkRwCo and belong to blk_prw. Those named
    // blk_aio_ take a BlkAioEmAIOCB and belong to blk_aio_prwv. Both kinds have the same function
    // type, so the compiler does not notice a mix-up.
    auto *rwco = static_cast<BlkRwCo *>(opaque);
    auto *qiov = static_cast<IOVector *>(rwco->iobuf);
    rwco->ret = blk_co_preadv(rwco->blk, rwco->offset, unsigned(qiov->size), qiov, rwco->flags);
}

void blk_write_entry(void *opaque)
{
    auto *rwco = static_cast<BlkRwCo *>(opaque);
    auto *qiov = static_cast<IOVector *>(rwco->iobuf);
    rwco->ret = blk_co_pwritev(rwco->blk, rwco->offset, unsigned(qiov->size), qiov, rwco->flags);
}

void blk_flush_entry(void *opaque)
{
    auto *rwco = static_cast<BlkRwCo *>(opaque);
    rwco->ret = blk_co_flush(rwco->blk);
}

void blk_pdiscard_entry(void *opaque)
{
    auto *rwco = static_cast<BlkRwCo *>(opaque);
    auto *qiov = static_cast<IOVector *>(rwco->iobuf);
    rwco->ret = blk_co_pdiscard(rwco->blk, rwco->offset, int(qiov->size));
}

void blk_ioctl_entry(void *opaque)
{
    auto *rwco = static_cast<BlkRwCo *>(opaque);
    auto *qiov = static_cast<IOVector *>(rwco->iobuf);
    // blk_ioctl passes a length of 0 because the size of an ioctl buffer is unknown here. The
    // pointer still travels in the single iovec element.
    rwco->ret = blk_co_ioctl(rwco->blk, (unsigned long)rwco->offset, qiov->iov[0].iov_base);
}

// Runs entry in a coroutine (at once when already in one) and polls until
// it is done.
int blk_prw(BlockBackend *blk, int64_t offset, uint8_t *buf, int64_t bytes,
            CoroutineEntry *co_entry, BlockRequestFlags flags)
{
    // The vector and the record live on this stack frame and the coroutine writes to them. The
    // function therefore must not return before ret has changed, which is why both branches below
    // poll without a way out.
    struct iovec iov = {.iov_base = buf, .iov_len = size_t(bytes)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    BlkRwCo rwco = {.blk = blk, .offset = offset, .iobuf = &qiov, .ret = NOT_DONE, .flags = flags};

    // A coroutine may simply yield inside the entry, so there is nothing to poll for; control
    // comes back here once the request is done.
    if (zyva_in_coroutine()) {
        co_entry(&rwco);
        return rwco.ret;
    }
    Coroutine *co = zyva_coroutine_create(co_entry, &rwco);
    BlockNode *bs = blk_bs(blk);
    // With a node, the request runs and is polled in the node's context. Without one, the
    // availability checks make the entry fail at once, usually with -ENOMEDIUM, so the wait in the
    // other branch finds the result already there.
    if (bs) {
        bdrv_coroutine_enter(bs, co);
        bdrv_poll_while(bs, [&] { return rwco.ret == NOT_DONE; });
    } else {
        zyva_aio_coroutine_enter(zyva_get_aio_context(), co);
        aio_wait_while(&blk->wait, zyva_get_aio_context(), [&] { return rwco.ret == NOT_DONE; });
    }
    return rwco.ret;
}

// ---- Guest requests under record/replay ----

// A request whose completion goes through the log.
struct ReplayedRequest {
    bool on;
    uint64_t id;
    // The completion's event, from the host's completion until it runs.
    BottomHalf *bh;
};

// Requests numbered and not completed yet; under the big lock and the
// replay lock, like the numbering.
uint64_t replayed_outstanding;
// Nothing in the completion path kicks this record. The wait in ReplayedSettle makes progress
// because it polls the main context, where the numbered completions run.
constinit AioWait replayed_wait{};

// Decides whether a request takes part in the log. An empty result has on false, and the request
// then completes the ordinary way.
ReplayedRequest replayed_request(BlockBackend *blk)
{
    // Without record/replay this load is all the request pays.
    if (replay_mode.load(std::memory_order_relaxed) == REPLAY_MODE_NONE) {
        return {};
    }
    // Only a device's requests are the guest's; a thread without the
    // replay lock (an I/O thread) cannot take part in the log's order.
    if (!blk->dev || !replay_events_enabled() || !replay_mutex_locked() ||
        blk_get_aio_context(blk) != zyva_get_aio_context()) {
        return {};
    }
    // The request is counted and numbered together, after every test has passed, so a request that
    // stays outside the log uses up no number. Each one counted here must reach replayed_done, or
    // a ReplayedSettle would wait forever.
    replayed_outstanding++;
    return {.on = true, .id = blkreplay_next_id(), .bh = nullptr};
}

// The completion waits for its event; run runs it (and must call
// replayed_done first).
void replayed_complete(ReplayedRequest *r, BlockBackend *blk, BottomHalfFunc *run, void *acb)
{
    // Called when the host has finished the request. The result is already stored in the control
    // block, and the device learns of it only when the event runs this bottom half.
    r->bh = aio_bh_new(blk_get_aio_context(blk), run, acb);
    replay_block_event(r->bh, r->id);
}

void replayed_done(ReplayedRequest *r)
{
    // The bottom half was made with aio_bh_new and not as a one-shot, so it has to be deleted by
    // hand. This happens before the request's callback, after which the control block may be gone.
    if (r->bh) {
        bh_delete(r->bh);
        r->bh = nullptr;
    }
    replayed_outstanding--;
}

// A synchronous wait for guest requests (a drain, a cancel) under
// record/replay would wait for completions that only a checkpoint runs.
// Instead every numbered request completes within the wait, at the
// instruction that made it, in both runs alike: none of them is in the
// log yet, as the recorder logs at checkpoints only.
class ReplayedSettle {
public:
    // The decision is kept in on_ so that the destructor ends exactly the settling that was begun,
    // even if the conditions have changed by then. Outside record/replay, or in a thread without
    // the replay lock, the object does nothing.
    ReplayedSettle()
        : on_(replay_mode.load(std::memory_order_relaxed) != REPLAY_MODE_NONE &&
              replay_mutex_locked() && zyva_get_current_aio_context() == zyva_get_aio_context())
    {
        if (on_) {
            replay_settle_begin();
        }
    }
    ~ReplayedSettle()
    {
        if (on_) {
            // Also runs what those completions scheduled.
            aio_wait_while(&replayed_wait, zyva_get_aio_context(),
                           [] { return replayed_outstanding > 0; });
            replay_settle_end();
        }
    }
    ReplayedSettle(const ReplayedSettle &) = delete;
    ReplayedSettle &operator=(const ReplayedSettle &) = delete;

private:
    bool on_;
};

// Control block of a request that fails without reaching the node, made by blk_abort_aio_request.
// common must stay the first member, as the callbacks get a BlockAcb pointer and cast it to this
// type.
struct BlockBackendAIOCB {
    BlockAcb common;
    BlockBackend *blk;
    int ret;
    ReplayedRequest replay;
};

AioContext *blk_aiocb_get_aio_context(BlockAcb *acb)
{
    return blk_get_aio_context(reinterpret_cast<BlockBackendAIOCB *>(acb)->blk);
}

const BlockAcbInfo block_backend_aiocb_info = {
    .cancel_async = nullptr,
    .get_aio_context = blk_aiocb_get_aio_context,
    .aiocb_size = sizeof(BlockBackendAIOCB),
};

void error_callback_bh(void *opaque)
{
    auto *acb = static_cast<BlockBackendAIOCB *>(opaque);
    // Reached either from a one-shot bottom half or, for a numbered request, from its event in the
    // log. The one-shot frees itself; the event's bottom half is released by replayed_done.
    if (acb->replay.on) {
        replayed_done(&acb->replay);
    }
    blk_dec_in_flight(acb->blk);
    acb->common.cb(acb->common.opaque, acb->ret);
    aio_unref(acb);
}

// Control block of an asynchronous request that runs in a coroutine. As above, common has to come
// first because of the casts from BlockAcb. The block lives until blk_aio_finish drops it, after
// the callback.
struct BlkAioEmAIOCB {
    BlockAcb common;
    BlkRwCo rwco;
    int bytes;
    // False while blk_aio_prwv is still inside the first run of the coroutine. It decides who
    // completes the request: the entry function if the request outlasts the call, or blk_aio_prwv
    // itself if it does not.
    bool has_returned;
    // The backend, for the wait of a cancel (the node may be absent).
    BlockBackend *blk;
    ReplayedRequest replay;
};

AioContext *blk_aio_em_get_aio_context(BlockAcb *acb)
{
    return blk_get_aio_context(reinterpret_cast<BlkAioEmAIOCB *>(acb)->blk);
}

const BlockAcbInfo blk_aio_em_aiocb_info = {
    .cancel_async = nullptr,
    .get_aio_context = blk_aio_em_get_aio_context,
    .aiocb_size = sizeof(BlkAioEmAIOCB),
};

void blk_aio_finish(BlkAioEmAIOCB *acb)
{
    // The count drops before the callback, so a callback that drains the backend does not wait for
    // its own request. The control block is released last, since the callback and its argument are
    // read from it.
    blk_dec_in_flight(acb->rwco.blk);
    acb->common.cb(acb->common.opaque, acb->rwco.ret);
    aio_unref(acb);
}

void blk_aio_replayed_bh(void *opaque)
{
    auto *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    replayed_done(&acb->replay);
    blk_aio_finish(acb);
}

void blk_aio_complete(BlkAioEmAIOCB *acb)
{
    // The coroutine finished before blk_aio_prwv returned, so the caller does not hold the control
    // block yet. The result stays in rwco.ret, and blk_aio_prwv sees it and arranges the
    // completion.
    if (!acb->has_returned) {
        return;
    }
    if (acb->replay.on) {
        replayed_complete(&acb->replay, acb->blk, blk_aio_replayed_bh, acb);
        return;
    }
    blk_aio_finish(acb);
}

void blk_aio_complete_bh(void *opaque)
{
    auto *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    // blk_aio_prwv schedules this after setting the flag, so blk_aio_complete cannot take its
    // early return and lose the request.
    assert(acb->has_returned);
    blk_aio_complete(acb);
}

BlockAcb *blk_aio_prwv(BlockBackend *blk, int64_t offset, int bytes, void *iobuf,
                       CoroutineEntry *co_entry, BlockRequestFlags flags, BlockCompletionFunc *cb,
                       void *opaque)
{
    // Counted before the coroutine starts. A drain that begins while the request runs, or while
    // its bottom half is pending, therefore waits for it.
    blk_inc_in_flight(blk);
    auto *acb =
        static_cast<BlkAioEmAIOCB *>(aio_get(&blk_aio_em_aiocb_info, blk_bs(blk), cb, opaque));
    // The coroutine reads these fields as soon as it is entered, so the block has to be filled in
    // completely first. NOT_DONE must be in place too, as it is what tells a finished request from
    // a pending one below.
    acb->rwco = {.blk = blk, .offset = offset, .iobuf = iobuf, .ret = NOT_DONE, .flags = flags};
    acb->bytes = bytes;
    acb->has_returned = false;
    acb->blk = blk;
    acb->replay = replayed_request(blk);

    Coroutine *co = zyva_coroutine_create(co_entry, acb);
    BlockNode *bs = blk_bs(blk);
    if (bs) {
        bdrv_coroutine_enter(bs, co);
    } else {
        zyva_aio_coroutine_enter(zyva_get_aio_context(), co);
    }

    // From here on the entry function completes the request itself. For example, a read that
    // yields leaves NOT_DONE behind, the test below fails, and blk_aio_read_entry later calls
    // blk_aio_complete. A read that fails its range check has -EIO stored already and is completed
    // from a bottom half.
    acb->has_returned = true;
    if (acb->rwco.ret != NOT_DONE) {
        if (acb->replay.on) {
            // Never before the caller has the control block: an event
            // runs at a checkpoint or from its context.
            blk_aio_complete(acb);
        } else {
            aio_bh_schedule_oneshot(blk_get_aio_context(blk), blk_aio_complete_bh, acb);
        }
    }
    return &acb->common;
}

void blk_aio_read_entry(void *opaque)
{
    auto *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    auto *qiov = static_cast<IOVector *>(rwco->iobuf);
    // bytes was converted to int from the vector's size. A size of 2 GiB turns negative, and the
    // comparison as size_t then fails, so an oversized vector stops here instead of being cut
    // short.
    assert(qiov->size == size_t(acb->bytes));
    rwco->ret = blk_co_preadv(rwco->blk, rwco->offset, unsigned(acb->bytes), qiov, rwco->flags);
    blk_aio_complete(acb);
}

void blk_aio_write_entry(void *opaque)
{
    auto *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    BlkRwCo *rwco = &acb->rwco;
    auto *qiov = static_cast<IOVector *>(rwco->iobuf);
    // A zero write passes no vector, so a null one is allowed here and the length comes from bytes
    // alone.
    assert(!qiov || qiov->size == size_t(acb->bytes));
    rwco->ret = blk_co_pwritev(rwco->blk, rwco->offset, unsigned(acb->bytes), qiov, rwco->flags);
    blk_aio_complete(acb);
}

void blk_aio_flush_entry(void *opaque)
{
    auto *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    acb->rwco.ret = blk_co_flush(acb->rwco.blk);
    blk_aio_complete(acb);
}

void blk_aio_pdiscard_entry(void *opaque)
{
    auto *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    acb->rwco.ret = blk_co_pdiscard(acb->rwco.blk, acb->rwco.offset, acb->bytes);
    blk_aio_complete(acb);
}

void blk_aio_ioctl_entry(void *opaque)
{
    auto *acb = static_cast<BlkAioEmAIOCB *>(opaque);
    acb->rwco.ret = blk_co_ioctl(acb->rwco.blk, (unsigned long)acb->rwco.offset, acb->rwco.iobuf);
    blk_aio_complete(acb);
}

void send_tray_moved(BlockBackend *blk, bool tray_open)
{
    // The id is an allocated copy and is freed after the event has been sent. It is empty when no
    // device is attached.
    char *id = blk_get_attached_dev_id(blk);
    zapi_event_send_device_tray_moved(blk_name(blk), id, tray_open, &error_abort);
    g_free(id);
}

void send_block_io_error(BlockBackend *blk, BlockErrorAction action, bool is_read, int error)
{
    IoOperationType optype = is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE;
    BlockNode *bs = blk_bs(blk);
    // The node name is optional in the event: the flag says whether there is a node, and the
    // pointer is null when there is none. error is a positive errno value, as strerror expects.
    zapi_event_send_block_io_error(
        blk_name(blk), bs != nullptr, bs ? bdrv_get_node_name(bs) : nullptr, optype, action,
        blk_iostatus_is_enabled(blk), error == ENOSPC, strerror(error), &error_abort);
}

} // namespace

// ---- Creation, references, lists, names ----

BlockBackend *blk_new(uint64_t perm, uint64_t shared_perm)
{
    // The braces zero every field, so only settings with another default are assigned below. The
    // caller owns the single reference; the list entry does not count as one.
    auto *blk = new BlockBackend{};
    blk->refcnt = 1;
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    blk->enable_write_cache = true;
    blk->on_read_error = BLOCKDEV_ON_ERROR_REPORT;
    blk->on_write_error = BLOCKDEV_ON_ERROR_REPORT;
    blk->guest_block_size = 512;
    block_acct_init(&blk->stats);
    notifier_list_init(&blk->remove_bs_notifiers);
    notifier_list_init(&blk->insert_bs_notifiers);
    itailq_insert_tail<&BlockBackend::link>(&block_backends, blk);
    return blk;
}

BlockBackend *blk_new_open(const char *filename, const char *reference, ZDict *options, int flags,
                           Error **errp)
{
    uint64_t perm = 0;
    // Without I/O neither reading nor writing is requested, even if the flags ask for a writable
    // node. For read and write flags together with resize, the result is consistent read, write
    // and resize.
    if (!(flags & BDRV_O_NO_IO)) {
        perm |= BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_O_RDWR) {
            perm |= BLK_PERM_WRITE;
        }
    }
    if (flags & BDRV_O_RESIZE) {
        perm |= BLK_PERM_RESIZE;
    }
    BlockBackend *blk = blk_new(perm, BLK_PERM_ALL);
    BlockNode *bs = bdrv_open(filename, reference, options, flags, errp);
    if (!bs) {
        blk_unref(blk);
        return nullptr;
    }
    // On success the reference from bdrv_open stays with the root link. On failure it is still
    // ours, so both the node and the new backend are released here.
    blk->root = bdrv_root_attach_child(bs, "root", &child_root, perm, BLK_PERM_ALL, blk, errp);
    if (!blk->root) {
        bdrv_unref(bs);
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

void blk_ref(BlockBackend *blk)
{
    blk->refcnt++;
}

void blk_unref(BlockBackend *blk)
{
    if (!blk) {
        return;
    }
    assert(blk->refcnt > 0);
    // The last reference is kept during the drain and dropped after it. If the count fell to 0
    // first, a callback that takes and releases a reference would enter the deletion a second
    // time.
    if (blk->refcnt > 1) {
        blk->refcnt--;
        return;
    }
    // The request drain below may take and drop references of its own.
    blk_drain(blk);
    assert(blk->refcnt == 1);
    blk->refcnt = 0;
    blk_delete(blk);
}

int blk_get_refcnt(BlockBackend *blk)
{
    return blk ? blk->refcnt : 0;
}

bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp)
{
    // A backend can be named once at a time. The name must be well formed and unused by both
    // backends and nodes, as the two share one name space. Nothing is changed when a check fails.
    assert(!blk->name);
    assert(name && name[0]);
    if (!id_wellformed(name)) {
        error_set_generic(errp, "Invalid device name");
        return false;
    }
    if (blk_by_name(name)) {
        error_set_generic(errp, "Device with id '%s' already exists", name);
        return false;
    }
    if (bdrv_find_node(name)) {
        error_set_generic(errp, "Device name '%s' conflicts with an existing node name", name);
        return false;
    }
    blk->name = g_strdup(name);
    itailq_insert_tail<&BlockBackend::monitor_link>(&monitor_block_backends, blk);
    return true;
}

void monitor_remove_blk(BlockBackend *blk)
{
    if (!blk->name) {
        return;
    }
    // Leaves the reference count alone: the caller still has to drop whatever reference the
    // monitor held.
    itailq_remove<&BlockBackend::monitor_link>(&monitor_block_backends, blk);
    g_free(blk->name);
    blk->name = nullptr;
}

const char *blk_name(const BlockBackend *blk)
{
    // Gives an empty string, never null, for an anonymous backend. The pointer is the backend's
    // own and becomes invalid when monitor_remove_blk frees the name.
    return blk->name ? blk->name : "";
}

BlockBackend *blk_by_name(const char *name)
{
    assert(name);
    for (BlockBackend *blk = nullptr; (blk = blk_next(blk));) {
        // No null check is needed, because blk_next visits named backends only.
        if (!strcmp(name, blk->name)) {
            return blk;
        }
    }
    return nullptr;
}

BlockBackend *blk_all_next(BlockBackend *blk)
{
    // Null starts the walk and null ends it, so a loop begins with a null pointer. The current
    // element must still be linked when the next one is asked for.
    return blk ? blk->link.next : block_backends.first;
}

BlockBackend *blk_next(BlockBackend *blk)
{
    return blk ? blk->monitor_link.next : monitor_block_backends.first;
}

DriveInfo *blk_legacy_dinfo(BlockBackend *blk)
{
    return blk->legacy_dinfo;
}

DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo)
{
    assert(!blk->legacy_dinfo);
    return blk->legacy_dinfo = dinfo;
}

BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo)
{
    // Searches named backends only. The caller must know that the record belongs to one of them,
    // as a miss aborts.
    for (BlockBackend *blk = nullptr; (blk = blk_next(blk));) {
        if (blk->legacy_dinfo == dinfo) {
            return blk;
        }
    }
    abort();
}

BlockNode *blk_bs(BlockBackend *blk)
{
    return blk->root ? blk->root->bs : nullptr;
}

BlockBackendPublic *blk_get_public(BlockBackend *blk)
{
    return &blk->public_;
}

BlockBackend *blk_by_public(BlockBackendPublic *public_)
{
    // Steps back from the embedded member to the backend around it, so the pointer must come from
    // blk_get_public or the same field.
    return reinterpret_cast<BlockBackend *>(reinterpret_cast<char *>(public_) -
                                            offsetof(BlockBackend, public_));
}

void blk_remove_all_bs()
{
    for (BlockBackend *blk = nullptr; (blk = blk_all_next(blk));) {
        // The context is read once and kept. After blk_remove_bs the backend has no node, and
        // blk_get_aio_context would return the main context, so releasing through a second lookup
        // could release the wrong one.
        AioContext *ctx = blk_get_aio_context(blk);
        aio_context_acquire(ctx);
        if (blk->root) {
            blk_remove_bs(blk);
        }
        aio_context_release(ctx);
    }
}

// ---- Medium and node ----

int blk_insert_bs(BlockBackend *blk, BlockNode *bs, Error **errp)
{
    // The root link needs a reference of its own, so the caller keeps the one it has. It is taken
    // before attaching and given back if the attach is refused.
    bdrv_ref(bs);
    blk->root =
        bdrv_root_attach_child(bs, "root", &child_root, blk->perm, blk->shared_perm, blk, errp);
    if (!blk->root) {
        bdrv_unref(bs);
        return -EPERM;
    }
    // The listeners run after the root is set, so they can already use the new node. The throttle
    // timers then move to the node's context, where its requests will run.
    notifier_list_notify(&blk->insert_bs_notifiers, blk);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, bdrv_get_aio_context(bs));
    }
    return 0;
}

void blk_remove_bs(BlockBackend *blk)
{
    assert(blk->root);
    // The listeners hear of the removal while the node is still attached and usable.
    notifier_list_notify(&blk->remove_bs_notifiers, blk);
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        BlockNode *bs = blk_bs(blk);
        // No request may be waiting in the throttle group while its timers move back to the main
        // context, so the node is drained around the switch.
        bdrv_drained_begin(bs);
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, zyva_get_aio_context());
        bdrv_drained_end(bs);
    }
    // The state has to be saved while the root is still set. The link is then cleared before it is
    // released, so anything called during the release sees a backend without a medium.
    blk_update_root_state(blk);
    BlockChild *root = blk->root;
    blk->root = nullptr;
    bdrv_root_unref_child(root);
}

bool blk_is_inserted(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    return bs && bdrv_is_inserted(bs);
}

bool blk_is_available(BlockBackend *blk)
{
    // An open tray counts as no medium, even though a node is attached. Most requests and queries
    // check this and fail with -ENOMEDIUM.
    return blk_is_inserted(blk) && !blk_dev_is_tray_open(blk);
}

bool blk_is_read_only(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    return bs ? bdrv_is_read_only(bs) : blk->root_state.read_only;
}

bool blk_is_sg(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    return bs && bdrv_is_sg(bs);
}

int blk_get_flags(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    return bs ? bdrv_get_flags(bs) : blk->root_state.open_flags;
}

void blk_lock_medium(BlockBackend *blk, bool locked)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_lock_medium(bs, locked);
    }
}

void blk_eject(BlockBackend *blk, bool eject_flag)
{
    assert(!blk->legacy_dev);
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_eject(bs, eject_flag);
    }
    // The event is sent whether or not there is a node, since the tray moves even when it is
    // empty.
    send_tray_moved(blk, eject_flag);
}

void blk_invalidate_cache(BlockBackend *blk, Error **errp)
{
    BlockNode *bs = blk_bs(blk);
    if (!bs) {
        error_set_generic(errp, "Device '%s' has no medium", blk_name(blk));
        return;
    }
    bdrv_invalidate_cache(bs, errp);
}

int blk_truncate(BlockBackend *blk, int64_t offset, PreallocMode prealloc, Error **errp)
{
    if (!blk_is_available(blk)) {
        error_set_generic(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    return bdrv_truncate(blk->root, offset, prealloc, errp);
}

int64_t blk_getlength(BlockBackend *blk)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_getlength(blk_bs(blk));
}

int64_t blk_nb_sectors(BlockBackend *blk)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_nb_sectors(blk_bs(blk));
}

void blk_get_total_sectors(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    BlockNode *bs = blk_bs(blk);
    if (!bs) {
        *nb_sectors_ptr = 0;
        return;
    }
    bdrv_get_total_sectors(bs, nb_sectors_ptr);
}

int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_blocksizes(blk_bs(blk), bsz);
}

int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_geometry(blk_bs(blk), geo);
}

uint32_t blk_get_max_transfer(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    uint32_t max = bs ? bs->bl.max_transfer : 0;
    // A limit of 0 means that the node sets none. So 0 and a missing node give INT_MAX, 65536
    // stays 65536, and anything above INT_MAX is cut to it, the largest size
    // blk_check_byte_request accepts.
    return std::min<uint32_t>(max ? max : INT_MAX, INT_MAX);
}

int blk_get_max_iov(BlockBackend *blk)
{
    // Needs a root node, unlike blk_get_max_transfer; callers must have a medium.
    return blk->root->bs->bl.max_iov;
}

void *blk_try_blockalign(BlockBackend *blk, size_t size)
{
    return bdrv_try_blockalign(blk_bs(blk), size);
}

void *blk_blockalign(BlockBackend *blk, size_t size)
{
    return bdrv_blockalign(blk_bs(blk), size);
}

bool blk_op_is_blocked(BlockBackend *blk, BlockOpType op, Error **errp)
{
    BlockNode *bs = blk_bs(blk);
    return bs && bdrv_op_is_blocked(bs, op, errp);
}

void blk_op_unblock(BlockBackend *blk, BlockOpType op, Error *reason)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_op_unblock(bs, op, reason);
    }
}

void blk_op_block_all(BlockBackend *blk, Error *reason)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_op_block_all(bs, reason);
    }
}

void blk_op_unblock_all(BlockBackend *blk, Error *reason)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_op_unblock_all(bs, reason);
    }
}

void blk_io_plug(BlockBackend *blk)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_io_plug(bs);
    }
}

void blk_io_unplug(BlockBackend *blk)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_io_unplug(bs);
    }
}

void blk_register_buf(BlockBackend *blk, void *host, size_t size)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_register_buf(bs, host, size);
    }
}

void blk_unregister_buf(BlockBackend *blk, void *host)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_unregister_buf(bs, host);
    }
}

int blk_commit_all()
{
    for (BlockBackend *blk = nullptr; (blk = blk_all_next(blk));) {
        AioContext *ctx = blk_get_aio_context(blk);
        aio_context_acquire(ctx);
        // Nodes without a backing file have nothing to commit and are skipped. The first failure
        // ends the walk, so backends later in the list are left as they were while earlier ones
        // stay committed.
        if (blk_is_inserted(blk) && blk->root->bs->backing) {
            int ret = bdrv_commit(blk->root->bs);
            if (ret < 0) {
                aio_context_release(ctx);
                return ret;
            }
        }
        aio_context_release(ctx);
    }
    return 0;
}

void blk_update_root_state(BlockBackend *blk)
{
    assert(blk->root);
    blk->root_state.open_flags = blk->root->bs->open_flags;
    blk->root_state.read_only = blk->root->bs->read_only;
    blk->root_state.detect_zeroes = blk->root->bs->detect_zeroes;
}

BlockBackendRootState *blk_get_root_state(BlockBackend *blk)
{
    return &blk->root_state;
}

int blk_get_open_flags_from_root_state(BlockBackend *blk)
{
    // The write bit comes from read_only and not from the saved flags, as the two can disagree. If
    // the saved flags contain BDRV_O_RDWR but read_only is set, the mask removes the bit and
    // nothing puts it back.
    int bs_flags = blk->root_state.read_only ? 0 : BDRV_O_RDWR;
    return bs_flags | (blk->root_state.open_flags & ~BDRV_O_RDWR);
}

bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk)
{
    return blk->root_state.detect_zeroes != BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
}

// ---- Devices ----

int blk_attach_dev(BlockBackend *blk, void *dev)
{
    // One device at a time. The reference taken below belongs to the device and is dropped by
    // blk_detach_dev.
    if (blk->dev) {
        return -EBUSY;
    }
    // Incoming migration: the source still writes until it is done.
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        blk->disable_perm = true;
    }
    blk_ref(blk);
    blk->dev = dev;
    blk->legacy_dev = false;
    blk_iostatus_reset(blk);
    return 0;
}

void blk_attach_dev_legacy(BlockBackend *blk, void *dev)
{
    if (blk_attach_dev(blk, dev) < 0) {
        abort();
    }
    // Set after the attach, which clears it. The drive information path has no error to return, so
    // a second device aborts.
    blk->legacy_dev = true;
}

void blk_detach_dev(BlockBackend *blk, void *dev)
{
    assert(blk->dev == dev);
    // The device is cleared before the reference is dropped, because blk_delete asserts that there
    // is none. Releasing the permissions cannot be refused, hence error_abort. The backend may be
    // gone after the last line.
    blk->dev = nullptr;
    blk->dev_ops = nullptr;
    blk->dev_opaque = nullptr;
    blk->guest_block_size = 512;
    blk_set_perm(blk, 0, BLK_PERM_ALL, &error_abort);
    blk_unref(blk);
}

void *blk_get_attached_dev(BlockBackend *blk)
{
    return blk->dev;
}

char *blk_get_attached_dev_id(BlockBackend *blk)
{
    auto *dev = static_cast<Device *>(blk->dev);
    assert(!blk->legacy_dev);
    // The result is allocated in every case: an empty string without a device, the device's id if
    // it has one, otherwise its path in the object tree.
    if (!dev) {
        return g_strdup("");
    }
    if (dev->id) {
        return g_strdup(dev->id);
    }
    return object_get_canonical_path(OBJECT(dev));
}

BlockBackend *blk_by_dev(void *dev)
{
    assert(dev);
    // Walks all backends, as a device may sit on one that has no name.
    for (BlockBackend *blk = nullptr; (blk = blk_all_next(blk));) {
        if (blk->dev == dev) {
            return blk;
        }
    }
    return nullptr;
}

void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque)
{
    assert(!blk->legacy_dev);
    blk->dev_ops = ops;
    blk->dev_opaque = opaque;
    // A device attached inside a drained section hears of it at once.
    if (blk->quiesce_counter && ops && ops->drained_begin) {
        ops->drained_begin(opaque);
    }
}

void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp)
{
    if (!blk->dev_ops || !blk->dev_ops->change_media_cb) {
        return;
    }
    assert(!blk->legacy_dev);
    // The device's callback may open or close the tray. Comparing the state before and after sends
    // the event only for a real movement, so loading a medium into a closed tray reports nothing.
    bool tray_was_open = blk_dev_is_tray_open(blk);
    Error *local_err = nullptr;
    blk->dev_ops->change_media_cb(blk->dev_opaque, load, &local_err);
    if (local_err) {
        // A device may refuse to load a medium but not to give one up.
        assert(load);
        error_propagate(errp, local_err);
        return;
    }
    bool tray_is_open = blk_dev_is_tray_open(blk);
    if (tray_was_open != tray_is_open) {
        send_tray_moved(blk, tray_is_open);
    }
}

void blk_dev_eject_request(BlockBackend *blk, bool force)
{
    if (blk->dev_ops && blk->dev_ops->eject_request_cb) {
        blk->dev_ops->eject_request_cb(blk->dev_opaque, force);
    }
}

bool blk_dev_has_removable_media(BlockBackend *blk)
{
    // Without a device nothing prevents a change of medium. With one, the device must provide the
    // callback that tells it about the change.
    return !blk->dev || (blk->dev_ops && blk->dev_ops->change_media_cb);
}

bool blk_dev_has_tray(BlockBackend *blk)
{
    return blk->dev_ops && blk->dev_ops->is_tray_open;
}

bool blk_dev_is_tray_open(BlockBackend *blk)
{
    if (blk_dev_has_tray(blk)) {
        return blk->dev_ops->is_tray_open(blk->dev_opaque);
    }
    return false;
}

bool blk_dev_is_medium_locked(BlockBackend *blk)
{
    if (blk->dev_ops && blk->dev_ops->is_medium_locked) {
        return blk->dev_ops->is_medium_locked(blk->dev_opaque);
    }
    return false;
}

void blk_set_guest_block_size(BlockBackend *blk, int align)
{
    blk->guest_block_size = align;
}

// ---- Requests ----

int blk_co_preadv(BlockBackend *blk, int64_t offset, unsigned int bytes, IOVector *qiov,
                  BlockRequestFlags flags)
{
    BlockNode *bs = blk_bs(blk);
    trace_blk_co_preadv(blk, bs, (long long)offset, bytes, flags);
    // The check comes before the node is used, since it also fails when bs is null.
    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    // Counted on the node before the throttle may suspend the coroutine, so that a drain of the
    // node also waits for requests held back by the limits.
    bdrv_in_flight_inc(bs);
    if (blk->public_.throttle_group_member.throttle_state) {
        throttle_group_co_io_limits_intercept(&blk->public_.throttle_group_member, bytes, false);
    }
    ret = bdrv_co_preadv(blk->root, offset, bytes, qiov, flags);
    bdrv_in_flight_dec(bs);
    return ret;
}

int blk_co_pwritev(BlockBackend *blk, int64_t offset, unsigned int bytes, IOVector *qiov,
                   BlockRequestFlags flags)
{
    BlockNode *bs = blk_bs(blk);
    trace_blk_co_pwritev(blk, bs, (long long)offset, bytes, flags);
    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_in_flight_inc(bs);
    if (blk->public_.throttle_group_member.throttle_state) {
        throttle_group_co_io_limits_intercept(&blk->public_.throttle_group_member, bytes, true);
    }
    // With the guest's write cache off, each write must be on stable storage when it completes.
    // The FUA flag asks for that, so the guest needs no flush of its own.
    if (!blk->enable_write_cache) {
        flags = BlockRequestFlags(flags | BDRV_REQ_FUA);
    }
    ret = bdrv_co_pwritev(blk->root, offset, bytes, qiov, flags);
    bdrv_in_flight_dec(bs);
    return ret;
}

int blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, BlockRequestFlags flags)
{
    return blk_co_pwritev(blk, offset, unsigned(bytes), nullptr,
                          BlockRequestFlags(flags | BDRV_REQ_ZERO_WRITE));
}

int blk_co_pdiscard(BlockBackend *blk, int64_t offset, int bytes)
{
    int ret = blk_check_byte_request(blk, offset, size_t(bytes));
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(blk_bs(blk), offset, bytes);
}

int blk_co_flush(BlockBackend *blk)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_flush(blk_bs(blk));
}

int blk_co_ioctl(BlockBackend *blk, unsigned long req, void *buf)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_ioctl(blk_bs(blk), int(req), buf);
}

int blk_pread(BlockBackend *blk, int64_t offset, void *buf, int count)
{
    int ret = blk_prw(blk, offset, static_cast<uint8_t *>(buf), count, blk_read_entry,
                      BlockRequestFlags(0));
    // On success the caller gets the byte count instead of the request's own result, so any value
    // below 0 is an error and anything else is count. blk_pwrite does the same.
    return ret < 0 ? ret : count;
}

int blk_pwrite(BlockBackend *blk, int64_t offset, const void *buf, int count, int flags)
{
    int ret = blk_prw(blk, offset, static_cast<uint8_t *>(const_cast<void *>(buf)), count,
                      blk_write_entry, BlockRequestFlags(flags));
    return ret < 0 ? ret : count;
}

int blk_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, int flags)
{
    // Returns the request's result as it is, unlike blk_pwrite, which returns the count. The
    // buffer is null because the flag tells the layers below not to read the data.
    return blk_prw(blk, offset, nullptr, bytes, blk_write_entry,
                   BlockRequestFlags(flags | BDRV_REQ_ZERO_WRITE));
}

int blk_pwrite_compressed(BlockBackend *blk, int64_t offset, const void *buf, int count)
{
    return blk_prw(blk, offset, static_cast<uint8_t *>(const_cast<void *>(buf)), count,
                   blk_write_entry, BDRV_REQ_COMPRESSED);
}

int blk_pdiscard(BlockBackend *blk, int64_t offset, int bytes)
{
    return blk_prw(blk, offset, nullptr, bytes, blk_pdiscard_entry, BlockRequestFlags(0));
}

int blk_flush(BlockBackend *blk)
{
    return blk_prw(blk, 0, nullptr, 0, blk_flush_entry, BlockRequestFlags(0));
}

int blk_ioctl(BlockBackend *blk, unsigned long req, void *buf)
{
    return blk_prw(blk, int64_t(req), static_cast<uint8_t *>(buf), 0, blk_ioctl_entry,
                   BlockRequestFlags(0));
}

int blk_pread_unthrottled(BlockBackend *blk, int64_t offset, void *buf, int count)
{
    // The check runs first because the root is used directly below, and it is null without a
    // medium.
    int ret = blk_check_byte_request(blk, offset, size_t(count));
    if (ret < 0) {
        return ret;
    }
    // Opening a drained section on this link alone raises io_limits_disabled, so the read passes
    // the throttle at once. The device is also told to pause until the section ends.
    blk_root_drained_begin(blk->root);
    ret = blk_pread(blk, offset, buf, count);
    blk_root_drained_end(blk->root);
    return ret;
}

int blk_make_zero(BlockBackend *blk, int flags)
{
    return bdrv_zero_fill_node(blk->root, BlockRequestFlags(flags));
}

BlockAcb *blk_aio_preadv(BlockBackend *blk, int64_t offset, IOVector *qiov, int flags,
                         BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, int(qiov->size), qiov, blk_aio_read_entry,
                        BlockRequestFlags(flags), cb, opaque);
}

BlockAcb *blk_aio_pwritev(BlockBackend *blk, int64_t offset, IOVector *qiov, int flags,
                          BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, int(qiov->size), qiov, blk_aio_write_entry,
                        BlockRequestFlags(flags), cb, opaque);
}

BlockAcb *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int bytes, int flags,
                                BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, bytes, nullptr, blk_aio_write_entry,
                        BlockRequestFlags(flags | BDRV_REQ_ZERO_WRITE), cb, opaque);
}

BlockAcb *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, 0, 0, nullptr, blk_aio_flush_entry, BlockRequestFlags(0), cb, opaque);
}

BlockAcb *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int bytes, BlockCompletionFunc *cb,
                           void *opaque)
{
    return blk_aio_prwv(blk, offset, bytes, nullptr, blk_aio_pdiscard_entry, BlockRequestFlags(0),
                        cb, opaque);
}

BlockAcb *blk_aio_ioctl(BlockBackend *blk, unsigned long req, void *buf, BlockCompletionFunc *cb,
                        void *opaque)
{
    return blk_aio_prwv(blk, int64_t(req), 0, buf, blk_aio_ioctl_entry, BlockRequestFlags(0), cb,
                        opaque);
}

BlockAcb *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque, int ret)
{
    // Counts like a real request, so blk_drain waits for the callback to be due. The callback does
    // not run before this function has returned the control block.
    blk_inc_in_flight(blk);
    auto *acb =
        static_cast<BlockBackendAIOCB *>(blk_aio_get(&block_backend_aiocb_info, blk, cb, opaque));
    acb->blk = blk;
    acb->ret = ret;
    acb->replay = replayed_request(blk);
    if (acb->replay.on) {
        replayed_complete(&acb->replay, blk, error_callback_bh, acb);
    } else {
        aio_bh_schedule_oneshot(blk_get_aio_context(blk), error_callback_bh, acb);
    }
    return &acb->common;
}

void blk_aio_cancel(BlockAcb *acb)
{
    // Declared first so that its destructor runs after the cancel. Numbered requests are then
    // completed before the caller goes on. acb may already be freed when the cancel returns.
    ReplayedSettle settle;
    bdrv_acb_cancel(acb);
}

void blk_aio_cancel_async(BlockAcb *acb)
{
    bdrv_acb_cancel_async(acb);
}

void *blk_aio_get(const BlockAcbInfo *aiocb_info, BlockBackend *blk, BlockCompletionFunc *cb,
                  void *opaque)
{
    return aio_get(aiocb_info, blk_bs(blk), cb, opaque);
}

int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_save_vmstate(blk_bs(blk), buf, pos, size);
    if (ret < 0) {
        return ret;
    }
    // A full write with the write cache off has to be flushed before it counts as saved. The flush
    // returns 0 on success, so the size is put back in the return value.
    if (ret == size && !blk->enable_write_cache) {
        ret = bdrv_flush(blk_bs(blk));
    }
    return ret < 0 ? ret : size;
}

int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size)
{
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_load_vmstate(blk_bs(blk), buf, pos, size);
}

// ---- Error policy and I/O status ----

void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error)
{
    blk->on_read_error = on_read_error;
    blk->on_write_error = on_write_error;
}

BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read)
{
    return is_read ? blk->on_read_error : blk->on_write_error;
}

BlockErrorAction blk_get_error_action(BlockBackend *blk, bool is_read, int error)
{
    BlockdevOnError on_err = blk_get_on_error(blk, is_read);
    switch (on_err) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
        // Only a full host disk stops the machine under this policy. With it, ENOSPC gives stop
        // and EIO gives report.
        return error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_STOP:
        return BLOCK_ERROR_ACTION_STOP;
    case BLOCKDEV_ON_ERROR_REPORT:
        return BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_IGNORE:
        return BLOCK_ERROR_ACTION_IGNORE;
    default:
        // The device configuration resolves "auto" before it sets a policy.
        abort();
    }
}

void blk_error_action(BlockBackend *blk, BlockErrorAction action, bool is_read, int error)
{
    assert(error >= 0);
    if (action != BLOCK_ERROR_ACTION_STOP) {
        // Report and ignore send the event and leave both the I/O status and the machine alone.
        send_block_io_error(blk, action, is_read, error);
        return;
    }
    // The status is set before the event and the event goes before the
    // machine stops.
    blk_iostatus_set_err(blk, error);
    zyva_system_vmstop_request_prepare();
    send_block_io_error(blk, action, is_read, error);
    zyva_system_vmstop_request(RUN_STATE_IO_ERROR);
}

void blk_iostatus_enable(BlockBackend *blk)
{
    blk->iostatus_enabled = true;
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

void blk_iostatus_disable(BlockBackend *blk)
{
    blk->iostatus_enabled = false;
}

bool blk_iostatus_is_enabled(const BlockBackend *blk)
{
    // The status is meaningful only if an error can stop the machine, so turning it on is not
    // enough. With report set for both directions this is false; with stop for reads alone it is
    // true.
    return blk->iostatus_enabled && (blk->on_write_error == BLOCKDEV_ON_ERROR_ENOSPC ||
                                     blk->on_write_error == BLOCKDEV_ON_ERROR_STOP ||
                                     blk->on_read_error == BLOCKDEV_ON_ERROR_STOP);
}

BlockDeviceIoStatus blk_iostatus(const BlockBackend *blk)
{
    return blk->iostatus;
}

void blk_iostatus_reset(BlockBackend *blk)
{
    if (!blk_iostatus_is_enabled(blk)) {
        return;
    }
    blk->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
    BlockNode *bs = blk_bs(blk);
    // A job on the node keeps a status of its own, which is cleared along with this one.
    if (bs && bs->job) {
        block_job_iostatus_reset(static_cast<BlockJob *>(bs->job));
    }
}

void blk_iostatus_set_err(BlockBackend *blk, int error)
{
    // The first error sticks until a reset. If ENOSPC is followed by EIO, the status stays at no
    // space, as that is what stopped the machine.
    if (blk_iostatus_is_enabled(blk) && blk->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        blk->iostatus =
            error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
    }
}

// ---- Settings and hooks ----

bool blk_enable_write_cache(BlockBackend *blk)
{
    return blk->enable_write_cache;
}

void blk_set_enable_write_cache(BlockBackend *blk, bool wce)
{
    blk->enable_write_cache = wce;
}

void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow)
{
    blk->allow_write_beyond_eof = allow;
}

BlockAcctStats *blk_get_stats(BlockBackend *blk)
{
    return &blk->stats;
}

int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp)
{
    // Without a root, or while inactive, the values are only recorded; they are applied when a
    // node is attached or the backend is activated. If the node refuses them, the recorded ones
    // stay unchanged, so they keep matching the link.
    if (blk->root && !blk->disable_perm) {
        int ret = bdrv_child_try_set_perm(blk->root, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm)
{
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

void blk_set_force_allow_inactivate(BlockBackend *blk)
{
    blk->force_allow_inactivate = true;
}

void blk_drain(BlockBackend *blk)
{
    // Declared first so that its destructor runs last, after the drained section has ended.
    ReplayedSettle settle;
    // The node is remembered so that begin and end act on the same one, even if a completion
    // changes the root in between.
    BlockNode *bs = blk_bs(blk);
    if (bs) {
        bdrv_drained_begin(bs);
    }
    // Aborted requests count here even without a node.
    aio_wait_while(&blk->wait, blk_get_aio_context(blk), [&] { return blk->in_flight.load() > 0; });
    if (bs) {
        bdrv_drained_end(bs);
    }
}

void blk_drain_all()
{
    ReplayedSettle settle;
    // Quiesces every node first, so no new requests come from below while the backends are waited
    // for one by one. Each wait holds that backend's context.
    bdrv_drain_all_begin();
    for (BlockBackend *blk = nullptr; (blk = blk_all_next(blk));) {
        AioContext *ctx = blk_get_aio_context(blk);
        aio_context_acquire(ctx);
        aio_wait_while(&blk->wait, ctx, [&] { return blk->in_flight.load() > 0; });
        aio_context_release(ctx);
    }
    bdrv_drain_all_end();
}

AioContext *blk_get_aio_context(BlockBackend *blk)
{
    BlockNode *bs = blk_bs(blk);
    // A backend without a node belongs to the main context, which is where its aborted requests
    // complete.
    return bs ? bdrv_get_aio_context(bs) : zyva_get_aio_context();
}

void blk_set_aio_context(BlockBackend *blk, AioContext *new_context)
{
    BlockNode *bs = blk_bs(blk);
    if (!bs) {
        return;
    }
    ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
    if (tgm->throttle_state) {
        // The throttle timers must not fire in the old context while the node moves, so the group
        // is drained, detached and attached to the new context before the node itself changes.
        bdrv_drained_begin(bs);
        throttle_group_detach_aio_context(tgm);
        throttle_group_attach_aio_context(tgm, new_context);
        bdrv_drained_end(bs);
    }
    bdrv_set_aio_context(bs, new_context);
}

void blk_join_aio_context(BlockBackend *blk, AioContext *ctx)
{
    AioContext *old = blk_get_aio_context(blk);
    // Entered and left with ctx held. The old context must be held for the move, and ctx is
    // released first so that the two are not held together, which could deadlock with a thread
    // that takes them in the other order.
    if (old == ctx) {
        blk_set_aio_context(blk, ctx);
        return;
    }
    aio_context_release(ctx);
    aio_context_acquire(old);
    blk_set_aio_context(blk, ctx);
    aio_context_release(old);
    aio_context_acquire(ctx);
}

void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque)
{
    auto *notifier = g_new0(BlockBackendAioNotifier, 1);
    notifier->attached_aio_context = attached_aio_context;
    notifier->detach_aio_context = detach_aio_context;
    notifier->opaque = opaque;
    // Kept in the backend's list for future nodes and also registered on the current one, if any.
    // The caller must remove it before the last reference goes, as blk_delete asserts an empty
    // list.
    ilist_insert_head<&BlockBackendAioNotifier::list>(&blk->aio_notifiers, notifier);
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_add_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
}

void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque)
{
    if (BlockNode *bs = blk_bs(blk)) {
        bdrv_remove_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
    for (BlockBackendAioNotifier *n = blk->aio_notifiers.first; n; n = n->list.next) {
        // An entry is found by all three values, so removal needs the same ones as registration.
        // Asking for one that was not registered aborts.
        if (n->attached_aio_context == attached_aio_context &&
            n->detach_aio_context == detach_aio_context && n->opaque == opaque) {
            ilist_remove<&BlockBackendAioNotifier::list>(n);
            g_free(n);
            return;
        }
    }
    abort();
}

void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    notifier_list_add(&blk->remove_bs_notifiers, notify);
}

void blk_add_insert_bs_notifier(BlockBackend *blk, Notifier *notify)
{
    notifier_list_add(&blk->insert_bs_notifiers, notify);
}

void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg)
{
    throttle_group_config(&blk->public_.throttle_group_member, cfg);
}

void blk_io_limits_enable(BlockBackend *blk, const char *group)
{
    assert(!blk->public_.throttle_group_member.throttle_state);
    throttle_group_register_tgm(&blk->public_.throttle_group_member, group,
                                blk_get_aio_context(blk));
}

void blk_io_limits_disable(BlockBackend *blk)
{
    assert(blk->public_.throttle_group_member.throttle_state);
    BlockNode *bs = blk_bs(blk);
    // Draining lets queued requests leave the group before the member is unregistered. Without a
    // node there is nothing to drain.
    if (bs) {
        bdrv_drained_begin(bs);
    }
    throttle_group_unregister_tgm(&blk->public_.throttle_group_member);
    if (bs) {
        bdrv_drained_end(bs);
    }
}

void blk_io_limits_update_group(BlockBackend *blk, const char *group)
{
    if (!blk->public_.throttle_group_member.throttle_state) {
        return;
    }
    // Already in that group, so leaving and joining again would only cost a drain.
    if (!g_strcmp0(throttle_group_get_name(&blk->public_.throttle_group_member), group)) {
        return;
    }
    blk_io_limits_disable(blk);
    blk_io_limits_enable(blk, group);
}

// ---- Nodes through backends ----

BlockBackend *bdrv_first_blk(BlockNode *bs)
{
    // Several backends can share a root node. The first one among its parents stands for all of
    // them, which bdrv_next uses to return such a node once.
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        if (c->role == &child_root) {
            return root_blk(c);
        }
    }
    return nullptr;
}

bool bdrv_has_blk(BlockNode *bs)
{
    return bdrv_first_blk(bs) != nullptr;
}

bool bdrv_is_root_node(BlockNode *bs)
{
    // True when each parent is a backend, and so also for a node without parents.
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        if (c->role != &child_root) {
            return false;
        }
    }
    return true;
}

BlockNode *bdrv_next(BdrvNextIterator *it)
{
    // For the main thread only, as the global lists are walked. The iterator holds references to
    // its current backend and node, so the caller may drop its own or poll between steps.
    assert(zyva_get_current_aio_context() == zyva_get_aio_context());
    BlockNode *bs = nullptr;
    if (it->phase == 0) {
        BlockBackend *old = it->blk;
        do {
            it->blk = blk_all_next(it->blk);
            // Skips backends without a node and those that are not the first on theirs. If A and B
            // share a node and A is its first parent, A yields the node and B is passed over.
            bs = it->blk ? blk_bs(it->blk) : nullptr;
        } while (it->blk && (!bs || bdrv_first_blk(bs) != it->blk));
        if (it->blk) {
            blk_ref(it->blk);
        }
        // The old backend is released only after its successor has been read and referenced,
        // because dropping the last reference unlinks and frees it.
        blk_unref(old);
        if (bs) {
            bdrv_ref(bs);
            bdrv_unref(it->bs);
            it->bs = bs;
            return bs;
        }
        // The first phase has run out of backends. Clearing the node makes the second phase start
        // at the head of the monitor's list.
        bdrv_unref(it->bs);
        it->bs = nullptr;
        it->phase = 1;
    }

    // Then the nodes the monitor owns that no backend has as its root.
    BlockNode *old_bs = it->bs;
    bs = old_bs ? old_bs->monitor_list.next : monitor_bdrv_states.first;
    // Nodes that are some backend's root were returned in the first phase, so they are passed over
    // here.
    while (bs && bdrv_has_blk(bs)) {
        bs = bs->monitor_list.next;
    }
    if (bs) {
        bdrv_ref(bs);
    }
    it->bs = bs;
    // The old node goes last: its list link was needed to find the next one, and releasing it
    // could free it.
    bdrv_unref(old_bs);
    return bs;
}

BlockNode *bdrv_first(BdrvNextIterator *it)
{
    *it = {.phase = 0, .blk = nullptr, .bs = nullptr};
    return bdrv_next(it);
}

void bdrv_next_cleanup(BdrvNextIterator *it)
{
    // For a walk left before its end, where the iterator still holds references. A walk that ran
    // until null holds none. In the second phase blk is already null, so the node is all there is
    // to release.
    if (it->phase == 0) {
        blk_unref(it->blk);
    }
    bdrv_unref(it->bs);
    *it = {.phase = 0, .blk = nullptr, .bs = nullptr};
}
