// Drained sections: a node made quiet until the section ends.
//
// A begin tells the node's parents to stop issuing requests, lets the
// driver stop its own sources, pauses the external handlers of the node's
// context on the first nesting level, and waits until no request of the
// node or the nodes below is in flight.  A subtree section does the same
// for every descendant, and children linked later inherit it.  Sections
// begun inside a coroutine are carried out in a bottom half, where the
// waits may poll.
#include "util/osdep.h"

#include <atomic>
#include <vector>

#include "block/block-int.h"
#include "block/block-backend.h"
#include "util/main-loop.h"

// Calls the drained_begin hook of each parent link that has one, except ignore, the link through
// which a recursive drain came down. A null ignore leaves no parent out. The next link is read
// before the hook runs, so the walk does not need c afterwards.
void bdrv_parents_drained_begin(BlockNode *bs, BlockChild *ignore)
{
    BlockChild *next;
    for (BlockChild *c = bs->parents.first; c; c = next) {
        next = c->next_parent.next;
        if (c != ignore && c->role->drained_begin) {
            c->role->drained_begin(c);
        }
    }
}

// Mirror of the begin walk: it needs the same ignore link, or one parent's begin and end calls
// would no longer balance.
void bdrv_parents_drained_end(BlockNode *bs, BlockChild *ignore)
{
    BlockChild *next;
    for (BlockChild *c = bs->parents.first; c; c = next) {
        next = c->next_parent.next;
        if (c != ignore && c->role->drained_end) {
            c->role->drained_end(c);
        }
    }
}

namespace {

// Lives on the stack of drain_driver_hooks, which polls until done is set and so outlives the
// hook's use of it.
struct DrainHookCo {
    BlockNode *bs;
    bool begin;
    std::atomic<bool> done;
};

void drain_hook_entry(void *opaque)
{
    auto *data = static_cast<DrainHookCo *>(opaque);
    if (data->begin) {
        data->bs->drv->drain_begin(data->bs);
    } else {
        data->bs->drv->drain_end(data->bs);
    }
    // Set before the kick, so that a poller woken by it finds its condition already false.
    data->done.store(true);
    aio_wait_kick(&data->bs->aio_wait);
}

void drain_driver_hooks(BlockNode *bs, bool begin, bool recursive)
{
    if (!bs->drv || (begin && !bs->drv->drain_begin) || (!begin && !bs->drv->drain_end)) {
        return;
    }
    DrainHookCo data;
    data.bs = bs;
    data.begin = begin;
    data.done.store(false);
    // The hook runs in a coroutine and may yield, so entering it does not mean it has finished;
    // the poll below waits for that.
    Coroutine *co = zyva_coroutine_create(drain_hook_entry, &data);
    bdrv_coroutine_enter(bs, co);
    bdrv_poll_while(bs, [&] { return !data.done.load(); });

    if (recursive) {
        BlockChild *next;
        for (BlockChild *child = bs->children.first; child; child = next) {
            next = child->next.next;
            drain_driver_hooks(child->bs, begin, true);
        }
    }
}

// Waits for this node first and then, depth first, for the nodes below. Returns true if any of
// these waits had to wait, which bdrv_drain_all_begin uses to decide on another round.
bool drain_wait(BlockNode *bs)
{
    bool waited = bdrv_poll_while(bs, [&] { return bs->in_flight.load() > 0; });
    bool main_thread = zyva_get_current_aio_context() == zyva_get_aio_context();

    BlockChild *next;
    for (BlockChild *child = bs->children.first; child; child = next) {
        next = child->next.next;
        BlockNode *child_bs = child->bs;
        g_assert(child_bs->refcnt > 0);
        // The wait may run handlers that drop the child's last link.
        if (main_thread) {
            bdrv_ref(child_bs);
        }
        // The call stands on the right of |=, so the child is drained even when waited is already
        // true.
        waited |= drain_wait(child_bs);
        if (main_thread) {
            bdrv_unref(child_bs);
        }
    }
    return waited;
}

void quiesce_begin(BlockNode *bs, bool recursive, BlockChild *parent);
void quiesce_end(BlockNode *bs, bool recursive, BlockChild *parent);

struct DrainViaBh {
    Coroutine *co;
    BlockNode *bs;
    bool done;
    bool begin;
    bool recursive;
    // The link to leave out when parents are told, or null.
    BlockChild *parent;
};

void drain_bh_cb(void *opaque)
{
    auto *data = static_cast<DrainViaBh *>(opaque);
    BlockNode *bs = data->bs;
    // Drops the count drain_via_bh took. It has to go before quiesce_begin, whose drain_wait would
    // otherwise wait for this very bottom half.
    bdrv_in_flight_dec(bs);
    if (data->begin) {
        quiesce_begin(bs, data->recursive, data->parent);
    } else {
        quiesce_end(bs, data->recursive, data->parent);
    }
    // Must precede the wake: the resumed coroutine asserts done, and data lies in its frame, which
    // may be gone once it runs on.
    data->done = true;
    aio_co_wake(data->co);
}

void drain_via_bh(BlockNode *bs, bool begin, bool recursive, BlockChild *parent)
{
    g_assert(zyva_in_coroutine());
    DrainViaBh data = {.co = zyva_coroutine_self(),
                       .bs = bs,
                       .done = false,
                       .begin = begin,
                       .recursive = recursive,
                       .parent = parent};
    // Counts the scheduled bottom half as a request, so another drain of bs waits until it has
    // started.
    bdrv_in_flight_inc(bs);
    aio_bh_schedule_oneshot(bdrv_get_aio_context(bs), drain_bh_cb, &data);
    zyva_coroutine_yield();
    // Only the bottom half resumes this coroutine.
    g_assert(data.done);
}

void quiesce_begin(BlockNode *bs, bool recursive, BlockChild *parent)
{
    if (zyva_in_coroutine()) {
        drain_via_bh(bs, true, recursive, parent);
        return;
    }
    // Only the step from 0 to 1 disables external handlers. With two nested sections fetch_add
    // returns 0, then 1; on the way out fetch_sub returns 2, then 1, and only that last end
    // enables them again.
    if (bs->quiesce_counter.fetch_add(1) == 0) {
        aio_disable_external(bdrv_get_aio_context(bs));
    }
    // Parents stop before anything below them is touched.
    bdrv_parents_drained_begin(bs, parent);
    // Not recursive here, because the loop below gives each child its own quiesce_begin, hooks
    // included.
    drain_driver_hooks(bs, true, false);
    drain_wait(bs);

    if (recursive) {
        // Remembers how many subtree sections are open here, so that bdrv_subtree_drain_apply can
        // repeat them on a child linked later.
        bs->recursive_quiesce_counter++;
        BlockChild *next;
        for (BlockChild *child = bs->children.first; child; child = next) {
            next = child->next.next;
            // Passes the link itself as the one to ignore, since the parent at its other end is
            // already being drained.
            quiesce_begin(child->bs, true, child);
        }
    }
}

void quiesce_end(BlockNode *bs, bool recursive, BlockChild *parent)
{
    if (zyva_in_coroutine()) {
        drain_via_bh(bs, false, recursive, parent);
        return;
    }
    g_assert(bs->quiesce_counter.load() > 0);
    int32_t old = bs->quiesce_counter.fetch_sub(1);

    // Undoes begin in reverse: the driver resumes before the parents may send requests, and
    // external handlers come last.
    drain_driver_hooks(bs, false, false);
    bdrv_parents_drained_end(bs, parent);
    if (old == 1) {
        aio_enable_external(bdrv_get_aio_context(bs));
    }

    if (recursive) {
        bs->recursive_quiesce_counter--;
        BlockChild *next;
        for (BlockChild *child = bs->children.first; child; child = next) {
            next = child->next.next;
            quiesce_end(child->bs, true, child);
        }
    }
}

} // namespace

void bdrv_drained_begin(BlockNode *bs)
{
    quiesce_begin(bs, false, nullptr);
}

void bdrv_drained_end(BlockNode *bs)
{
    quiesce_end(bs, false, nullptr);
}

void bdrv_subtree_drained_begin(BlockNode *bs)
{
    quiesce_begin(bs, true, nullptr);
}

void bdrv_subtree_drained_end(BlockNode *bs)
{
    quiesce_end(bs, true, nullptr);
}

// Begins one section on the child per open subtree section of new_parent: with a counter of 2 the
// child's quiesce_counter rises by 2, and unapply must see the same 2 to balance it.
void bdrv_subtree_drain_apply(BlockChild *child, BlockNode *new_parent)
{
    for (int i = 0; i < new_parent->recursive_quiesce_counter; i++) {
        quiesce_begin(child->bs, true, child);
    }
}

void bdrv_subtree_drain_unapply(BlockChild *child, BlockNode *old_parent)
{
    for (int i = 0; i < old_parent->recursive_quiesce_counter; i++) {
        quiesce_end(child->bs, true, child);
    }
}

// Waits for current requests only; once it returns, new ones may start.
void bdrv_drain(BlockNode *bs)
{
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

void bdrv_co_drain(BlockNode *bs)
{
    g_assert(zyva_in_coroutine());
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

// Works in two passes: the first silences every node's sources without waiting for requests, the
// second waits context by context. Must run in the main context.
void bdrv_drain_all_begin()
{
    g_assert(zyva_get_current_aio_context() == zyva_get_aio_context());
    std::vector<AioContext *> contexts;
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *ctx = bdrv_get_aio_context(bs);
        aio_context_acquire(ctx);
        // Called once per node, not once per context, to match bdrv_drain_all_end: three nodes
        // sharing a context disable it three times and enable it three times.
        aio_disable_external(ctx);
        bdrv_parents_drained_begin(bs, nullptr);
        drain_driver_hooks(bs, true, true);
        aio_context_release(ctx);
        bool seen = false;
        for (AioContext *c : contexts) {
            seen |= c == ctx;
        }
        // Keeps each context once, so a round acquires it once and then visits just the nodes that
        // belong to it.
        if (!seen) {
            contexts.insert(contexts.begin(), ctx);
        }
    }

    // Requests of one context may start requests of another: round after
    // round until one finds nothing to wait for.
    bool waited = true;
    while (waited) {
        waited = false;
        for (AioContext *ctx : contexts) {
            aio_context_acquire(ctx);
            for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
                if (ctx == bdrv_get_aio_context(bs)) {
                    waited |= drain_wait(bs);
                }
            }
            aio_context_release(ctx);
        }
    }
}

// Must follow a bdrv_drain_all_begin over the same nodes, as each node gives back one disable and
// one parent begin.
void bdrv_drain_all_end()
{
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *ctx = bdrv_get_aio_context(bs);
        aio_context_acquire(ctx);
        drain_driver_hooks(bs, false, true);
        bdrv_parents_drained_end(bs, nullptr);
        aio_enable_external(ctx);
        aio_context_release(ctx);
    }
}

void bdrv_drain_all()
{
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
}
