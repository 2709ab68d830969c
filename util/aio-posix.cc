// Handlers of an event-loop context and aio_poll, on ppoll.
//
// Every handler watches one descriptor: an event notifier's eventfd or a
// descriptor with read and write handlers.  Each handler's GPollFD is also a
// poll record of the context's event source, so the glib loop wakes for it
// and fills its returned events; aio_poll polls the same descriptors itself
// with one ppoll.  Handlers removed while the list is walked are only marked
// deleted; the last walker frees them.
//
// A context with a polling time (an I/O thread's poll-max-ns) first spins on
// its handlers' poll functions before it sleeps, when every handler has one:
// a request that comes within microseconds is then served without the cost
// of a wake-up.  The time adapts between 0 and the maximum.  While requests
// of the context's thread pools are in flight, a blocking wait spins the
// same time for their completion even where the handlers cannot be polled.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <vector>

#include "block/aio.h"
#include "trace/trace-util.h"

struct AioHandler {
    // The watched notifier; null for a descriptor handler.
    EventNotifier *e = nullptr;
    std::atomic<IOHandler *> io_read{nullptr};
    std::atomic<IOHandler *> io_write{nullptr};
    std::atomic<EventNotifierHandler *> io_notify{nullptr};
    // Busy polling: io_poll looks for work and does it (true on progress);
    // begin and end bracket a polling stretch (a queue stops asking for
    // kicks meanwhile).
    std::atomic<AioPollFn *> io_poll{nullptr};
    std::atomic<EventNotifierHandler *> io_poll_begin{nullptr};
    std::atomic<EventNotifierHandler *> io_poll_end{nullptr};
    // Returned events are written by the polling thread (and cleared on
    // removal); both event fields go through std::atomic_ref.
    GPollFD pfd{};
    std::atomic<int32_t> deleted{0};
    std::atomic<void *> opaque{nullptr};
    std::atomic<bool> is_external{false};
    // List links, changed only with list_lock held and no walker, or (the
    // head) published with a release store.
    AioHandler *next = nullptr;
    AioHandler *prev = nullptr;
};

namespace {

// A handler of descriptors runs its read handler for readable, hung-up or
// failed descriptors, and its write handler for writable or failed ones, so
// a closed peer is seen instead of polled for ever.
constexpr gushort READ_EVENTS = G_IO_IN | G_IO_HUP | G_IO_ERR;
constexpr gushort WRITE_EVENTS = G_IO_OUT | G_IO_ERR;

// Enough for every context the program makes; more spill to the heap.
constexpr size_t POLL_INLINE = 64;

// The first polling time once polling pays off; grown by this factor when
// poll-grow is 0.
constexpr int64_t POLL_START_NS = 4000;
constexpr int64_t POLL_DEFAULT_GROW = 2;

std::atomic_ref<gushort> revents_of(AioHandler *node)
{
    return std::atomic_ref<gushort>(node->pfd.revents);
}

std::atomic_ref<gushort> events_of(AioHandler *node)
{
    return std::atomic_ref<gushort>(node->pfd.events);
}

// The descriptors of one aio_poll, with the node of each.
class PollSet {
public:
    void add(AioHandler *node)
    {
        GPollFD pfd = {.fd = node->pfd.fd, .events = events_of(node).load(), .revents = 0};
        if (count < POLL_INLINE) {
            inline_fds[count] = pfd;
            inline_nodes[count] = node;
        } else {
            if (count == POLL_INLINE) {
                more_fds.assign(inline_fds, inline_fds + POLL_INLINE);
                more_nodes.assign(inline_nodes, inline_nodes + POLL_INLINE);
            }
            more_fds.push_back(pfd);
            more_nodes.push_back(node);
        }
        count++;
    }
    GPollFD *fds() { return count <= POLL_INLINE ? inline_fds : more_fds.data(); }
    AioHandler **nodes() { return count <= POLL_INLINE ? inline_nodes : more_nodes.data(); }

    size_t count = 0;

private:
    GPollFD inline_fds[POLL_INLINE];
    AioHandler *inline_nodes[POLL_INLINE];
    std::vector<GPollFD> more_fds;
    std::vector<AioHandler *> more_nodes;
};

// The caller holds list_lock.
AioHandler *find_aio_handler(AioContext *ctx, int fd, EventNotifier *e)
{
    for (AioHandler *node = ctx->first_handler.load(std::memory_order_relaxed); node;
         node = node->next) {
        if (node->deleted.load()) {
            continue;
        }
        if (e ? node->e == e : (!node->e && node->pfd.fd == fd)) {
            return node;
        }
    }
    return nullptr;
}

// The caller holds list_lock, or is the last walker.
void unlink_node(AioContext *ctx, AioHandler *node)
{
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        ctx->first_handler.store(node->next, std::memory_order_relaxed);
    }
    if (node->next) {
        node->next->prev = node->prev;
    }
}

// A destroyed source (detached, or being finalised) polls nothing more, and
// glib refuses changes to its records.
void source_add_poll(AioContext *ctx, AioHandler *node)
{
    if (!g_source_is_destroyed(&ctx->source)) {
        g_source_add_poll(&ctx->source, &node->pfd);
    }
}

void source_remove_poll(AioContext *ctx, AioHandler *node)
{
    if (!g_source_is_destroyed(&ctx->source)) {
        g_source_remove_poll(&ctx->source, &node->pfd);
    }
}

// The caller holds list_lock.
void insert_node(AioContext *ctx, AioHandler *node, gushort events)
{
    node->pfd.events = events;
    node->next = ctx->first_handler.load(std::memory_order_relaxed);
    if (node->next) {
        node->next->prev = node;
    }
    ctx->first_handler.store(node, std::memory_order_release);
    source_add_poll(ctx, node);
}

// The caller holds list_lock.
void remove_node(AioContext *ctx, AioHandler *node)
{
    source_remove_poll(ctx, node);
    if (zyva_lockcnt_count(&ctx->list_lock)) {
        // Someone walks the list: leave the node for the last walker.
        node->deleted.store(1);
        revents_of(node).store(0);
        return;
    }
    unlink_node(ctx, node);
    delete node;
}

// Changes the events of a node that the event source already polls.  The
// record is taken out of the source and put back, so glib, which reads it
// under its own lock, never sees it change.
void set_events(AioContext *ctx, AioHandler *node, gushort events)
{
    if (events_of(node).load() == events) {
        return;
    }
    source_remove_poll(ctx, node);
    events_of(node).store(events);
    source_add_poll(ctx, node);
}

// The caller holds a walker count: a removed node is freed if that count
// is the only one.
void free_if_deleted(AioContext *ctx, AioHandler *node)
{
    if (node->deleted.load() && zyva_lockcnt_dec_if_lock(&ctx->list_lock)) {
        unlink_node(ctx, node);
        delete node;
        zyva_lockcnt_inc_and_unlock(&ctx->list_lock);
    }
}

// The caller holds a walker count.  Returns progress.
bool aio_dispatch_handlers(AioContext *ctx)
{
    bool progress = false;
    AioHandler *next;
    for (AioHandler *node = ctx->first_handler.load(std::memory_order_acquire); node; node = next) {
        next = node->next;
        gushort revents = revents_of(node).load();

        EventNotifierHandler *io_notify = node->io_notify.load();
        if (!node->deleted.load() && io_notify && revents) {
            revents_of(node).store(0);
            io_notify(node->e);
            // The context's own notifier only wakes the poll.
            if (node->e != &ctx->notifier) {
                progress = true;
            }
        }

        if (!node->deleted.load() && (node->io_read.load() || node->io_write.load())) {
            revents_of(node).store(0);
            // Re-checked before each call: a read handler may remove its
            // own node, whose write handler must then not run.
            IOHandler *io_read = node->io_read.load();
            if ((revents & READ_EVENTS) && io_read) {
                io_read(node->opaque.load());
                progress = true;
            }
            IOHandler *io_write = node->io_write.load();
            if (!node->deleted.load() && (revents & WRITE_EVENTS) && io_write) {
                io_write(node->opaque.load());
                progress = true;
            }
        }

        free_if_deleted(ctx, node);
    }
    return progress;
}

// Frees what was removed while the list was walked, when no other walker
// is left.  The caller holds a walker count.
void sweep_deleted(AioContext *ctx)
{
    AioHandler *next;
    for (AioHandler *node = ctx->first_handler.load(std::memory_order_acquire); node; node = next) {
        next = node->next;
        free_if_deleted(ctx, node);
    }
}

int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What io_poll is called with: the notifier for a notifier handler, the
// registered opaque for a descriptor's.
void *poll_opaque(AioHandler *node)
{
    return node->e ? static_cast<void *>(node->e) : node->opaque.load();
}

// The enabled handlers, into set; whether all of them can be polled.  The
// caller holds a walker count.
bool collect_handlers(AioContext *ctx, PollSet &set)
{
    bool pollable = true;
    for (AioHandler *node = ctx->first_handler.load(std::memory_order_acquire); node;
         node = node->next) {
        if (!node->deleted.load() && aio_handler_enabled(ctx, node->is_external.load())) {
            set.add(node);
            pollable &= node->io_poll.load() != nullptr;
        }
    }
    return pollable;
}

// One pass over the polled handlers; true when one made progress.
bool run_poll_handlers_once(AioContext *ctx, PollSet &set)
{
    bool progress = false;
    AioHandler **nodes = set.nodes();
    for (size_t i = 0; i < set.count; i++) {
        AioHandler *node = nodes[i];
        AioPollFn *io_poll = node->io_poll.load();
        if (!node->deleted.load() && io_poll && aio_handler_enabled(ctx, node->is_external.load()) &&
            io_poll(poll_opaque(node))) {
            // The context's own notifier never counts as work.
            progress |= node->e != &ctx->notifier;
        }
    }
    return progress;
}

void poll_begin(PollSet &set)
{
    AioHandler **nodes = set.nodes();
    for (size_t i = 0; i < set.count; i++) {
        AioHandler *node = nodes[i];
        EventNotifierHandler *begin = node->io_poll_begin.load();
        if (!node->deleted.load() && begin) {
            begin(node->e);
        }
    }
}

// Ends a polling stretch.  A queue asks for kicks again and is looked at
// once more, since work that came while it asked for none would wait for
// the next kick.  Its poll function turns kicks off after working, so they
// are turned on again after it; work that came in that window is looked
// for by the next round (ctx->poll_recheck), which keeps a guest that
// never stops queueing from holding this one.  Returns progress.
bool poll_end(AioContext *ctx, PollSet &set)
{
    bool progress = false;
    AioHandler **nodes = set.nodes();
    for (size_t i = 0; i < set.count; i++) {
        AioHandler *node = nodes[i];
        EventNotifierHandler *end = node->io_poll_end.load();
        AioPollFn *io_poll = node->io_poll.load();
        if (node->deleted.load() || !end) {
            continue;
        }
        end(node->e);
        if (io_poll && aio_handler_enabled(ctx, node->is_external.load()) &&
            io_poll(poll_opaque(node))) {
            progress = true;
            if (!node->deleted.load()) {
                end(node->e);
            }
        }
    }
    ctx->poll_recheck = progress;
    return progress;
}

// Spins for at most the context's polling time, before the caller raises
// notify_me (so other threads' notifications cost no eventfd write while it
// spins).  Stops early when a bottom half or a timer is due.  Returns
// progress.
bool run_poll_handlers(AioContext *ctx, PollSet &set, int64_t deadline)
{
    poll_begin(set);
    bool progress = false;
    do {
        progress = run_poll_handlers_once(ctx, set);
    } while (!progress && aio_compute_timeout(ctx) != 0 && monotonic_ns() < deadline);
    return poll_end(ctx, set) || progress;
}

// Adapts the polling time to how long this round waited: a wait the
// maximum would have covered grows it, a longer one shrinks it.
void adjust_poll_time(AioContext *ctx, int64_t waited_ns, int64_t max_ns)
{
    if (waited_ns <= ctx->poll_ns) {
        // A lowered maximum applies from the next round.
        ctx->poll_ns = std::min(ctx->poll_ns, max_ns);
        return;
    }
    if (waited_ns > max_ns) {
        int64_t shrink = ctx->poll_shrink.load(std::memory_order_relaxed);
        ctx->poll_ns = shrink ? std::min(ctx->poll_ns / shrink, max_ns) : 0;
        return;
    }
    int64_t grow = ctx->poll_grow.load(std::memory_order_relaxed);
    if (!grow) {
        grow = POLL_DEFAULT_GROW;
    }
    if (!ctx->poll_ns) {
        ctx->poll_ns = std::min(POLL_START_NS, max_ns);
        return;
    }
    // Checked before multiplying, so a large factor cannot overflow.
    ctx->poll_ns = ctx->poll_ns > max_ns / grow ? max_ns : ctx->poll_ns * grow;
}

} // namespace

void aio_set_fd_handler(AioContext *ctx, int fd, bool is_external, IOHandler *io_read,
                        IOHandler *io_write, AioPollFn *io_poll, void *opaque)
{
    zyva_lockcnt_lock(&ctx->list_lock);
    AioHandler *node = find_aio_handler(ctx, fd, nullptr);
    if (!io_read && !io_write) {
        if (node) {
            remove_node(ctx, node);
        }
    } else {
        gushort events = (io_read ? READ_EVENTS : 0) | (io_write ? WRITE_EVENTS : 0);
        bool fresh = !node;
        if (fresh) {
            node = new AioHandler();
            node->pfd.fd = fd;
        }
        node->opaque.store(opaque);
        node->io_read.store(io_read);
        node->io_write.store(io_write);
        node->io_poll.store(io_poll);
        node->is_external.store(is_external);
        if (fresh) {
            insert_node(ctx, node, events);
        } else {
            set_events(ctx, node, events);
        }
    }
    zyva_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_event_notifier(AioContext *ctx, EventNotifier *notifier, bool is_external,
                            EventNotifierHandler *io_notify, AioPollFn *io_poll)
{
    zyva_lockcnt_lock(&ctx->list_lock);
    AioHandler *node = find_aio_handler(ctx, -1, notifier);
    if (!io_notify) {
        if (node) {
            remove_node(ctx, node);
        }
    } else {
        if (!node) {
            node = new AioHandler();
            node->e = notifier;
            node->pfd.fd = event_notifier_get_handle(notifier);
            node->is_external.store(is_external);
            node->io_notify.store(io_notify);
            insert_node(ctx, node, G_IO_IN);
        }
        node->io_notify.store(io_notify);
        node->io_poll.store(io_poll);
    }
    zyva_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *notifier,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end)
{
    zyva_lockcnt_lock(&ctx->list_lock);
    AioHandler *node = find_aio_handler(ctx, -1, notifier);
    if (node) {
        node->io_poll_begin.store(io_poll_begin);
        node->io_poll_end.store(io_poll_end);
    }
    zyva_lockcnt_unlock(&ctx->list_lock);
}

void aio_free_deleted_handlers(AioContext *ctx)
{
    zyva_lockcnt_inc(&ctx->list_lock);
    sweep_deleted(ctx);
    zyva_lockcnt_dec(&ctx->list_lock);
}

bool aio_prepare_sockets(AioContext *ctx)
{
    return false;
}

bool aio_handlers_pending(AioContext *ctx)
{
    bool pending = false;
    zyva_lockcnt_inc(&ctx->list_lock);
    for (AioHandler *node = ctx->first_handler.load(std::memory_order_acquire); node;
         node = node->next) {
        gushort revents = revents_of(node).load();
        if ((revents && node->io_notify.load()) ||
            ((revents & READ_EVENTS) && node->io_read.load()) ||
            ((revents & WRITE_EVENTS) && node->io_write.load())) {
            pending = true;
            break;
        }
    }
    zyva_lockcnt_dec(&ctx->list_lock);
    return pending;
}

void aio_dispatch(AioContext *ctx)
{
    zyva_lockcnt_inc(&ctx->list_lock);
    aio_bh_poll(ctx);
    aio_dispatch_handlers(ctx);
    zyva_lockcnt_dec(&ctx->list_lock);
    timerlistgroup_run_timers(&ctx->tlg);
}

AioPoolSpin aio_pool_spin_prepare(AioContext *ctx, int64_t timeout_ns)
{
    if (timeout_ns == 0 || ctx->pool_requests.load(std::memory_order_relaxed) == 0) {
        return {};
    }
    int64_t max_ns = ctx->pool_poll_max_ns.load(std::memory_order_relaxed);
    if (max_ns <= 0) {
        return {};
    }
    int64_t spin_ns = std::min(ctx->poll_ns, max_ns);
    if (timeout_ns > 0) {
        spin_ns = std::min(spin_ns, timeout_ns);
    }
    return AioPoolSpin{.max_ns = max_ns, .spin_ns = spin_ns, .start_ns = 0};
}

bool aio_pool_spin_run(AioContext *ctx, AioPoolSpin *spin)
{
    if (!spin->max_ns) {
        return false;
    }
    spin->start_ns = monotonic_ns();
    int64_t deadline = spin->start_ns + spin->spin_ns;
    bool came = false;
    do {
        if (aio_compute_timeout(ctx) == 0) {
            came = true;
            break;
        }
    } while (monotonic_ns() < deadline);
    trace_aio_poll_pool_spin(ctx, spin->spin_ns, came);
    return came;
}

void aio_pool_spin_finish(AioContext *ctx, const AioPoolSpin &spin)
{
    if (spin.max_ns) {
        adjust_poll_time(ctx, monotonic_ns() - spin.start_ns, spin.max_ns);
    }
}

bool aio_poll(AioContext *ctx, bool blocking)
{
    bool progress = false;

    zyva_lockcnt_inc(&ctx->list_lock);
    bool polling = blocking && ctx->poll_max_ns.load(std::memory_order_relaxed) > 0;
    int64_t poll_start = 0;
    if (polling || (blocking && ctx->poll_recheck)) {
        PollSet spun;
        // Polling only pays when every handler can be polled: one that
        // cannot would wait out the spin.
        polling = collect_handlers(ctx, spun) && polling;
        poll_start = monotonic_ns();
        int64_t spin_ns = std::min(ctx->poll_ns, ctx->poll_max_ns.load(std::memory_order_relaxed));
        bool found = polling ? run_poll_handlers(ctx, spun, poll_start + spin_ns)
                             : ctx->poll_recheck && poll_end(ctx, spun);
        if (found) {
            progress = true;
            blocking = false;
        }
    }
    // Every handler was looked at by its poll function, so a round that
    // found work through them leaves the descriptors to the next one,
    // without a system call.
    bool skip_wait = progress && polling;

    // Where the handlers could not all be polled (or polling is off), a
    // wait for thread-pool requests still spins for their completion,
    // before notify_me is raised: the worker then writes no notifier.
    AioPoolSpin pool_spin{};
    if (blocking && !polling) {
        pool_spin = aio_pool_spin_prepare(ctx, -1);
        aio_pool_spin_run(ctx, &pool_spin);
    }

    // Raised before the handlers are collected and the time-out is
    // computed, so a handler added or work scheduled from now on either
    // shows here or signals the notifier.
    if (blocking) {
        ctx->notify_me.fetch_add(2);
    }
    bool have_select_revents = aio_prepare_sockets(ctx);

    PollSet set;
    collect_handlers(ctx, set);
    // The context's own notifier is always there.
    assert(set.count > 0);

    int64_t timeout = blocking && !have_select_revents ? aio_compute_timeout(ctx) : 0;
    GPollFD *fds = set.fds();
    int ret = skip_wait ? 0 : zyva_poll_ns(fds, guint(set.count), timeout);
    if (blocking) {
        ctx->notify_me.fetch_sub(2);
    }
    if (polling) {
        adjust_poll_time(ctx, monotonic_ns() - poll_start,
                         ctx->poll_max_ns.load(std::memory_order_relaxed));
    } else {
        aio_pool_spin_finish(ctx, pool_spin);
    }

    aio_notify_accept(ctx);
    progress |= aio_bh_poll(ctx);

    if (ret > 0) {
        AioHandler **nodes = set.nodes();
        for (size_t i = 0; i < set.count; i++) {
            revents_of(nodes[i]).store(fds[i].revents);
        }
        progress |= aio_dispatch_handlers(ctx);
    } else {
        // A polling thread may go long without a descriptor event.
        sweep_deleted(ctx);
    }

    zyva_lockcnt_dec(&ctx->list_lock);
    progress |= timerlistgroup_run_timers(&ctx->tlg);
    return progress;
}
