// The main loop.
//
// One pass waits in a single ppoll over glib's poll records of the default
// main context, the network stack's sockets and the wait descriptors, with
// the big lock released; then it dispatches what happened and runs the
// expired main-loop timers.  Only the main thread runs the loop and touches
// its tables.
#include "util/osdep.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <vector>

#include "block/aio.h"
#include "slirp/slirp.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/replay.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"

namespace {

// Published after its notify bottom half exists, so other threads that see
// it can wake the loop.
std::atomic<AioContext *> main_aio_context{nullptr};
BottomHalf *notify_bh;

// The network stack's poll records, refilled on every pass.
GArray *gpollfds;

// A callback may remove itself or any other entry.  While a walk runs, a
// removed entry is only marked and stays linked (so the walk can step past
// it); the last walk to end frees the marked ones.
struct PollingEntry {
    PollingFunc *func;
    void *opaque;
    PollingEntry *next;
    bool deleted;
};

// In registration order.
PollingEntry *first_polling_entry;
// Walks of the list under way (a callback may run a nested pass).
int polling_walkers;

struct WaitObject {
    gushort revents;
    int fd;
    WaitObjectFunc *func;
    void *opaque;
    // Removed during a walk; dropped when the last walk ends.
    bool deleted;
};

// Slots keep their order: removal is marked during a walk, so the walk's
// indices stay valid and no slot is skipped; slots added during a walk go at
// the end with no returned events, so that pass does not call them.
// Never destroyed: a device may end the program from a vCPU thread while
// this thread still waits on them.
std::vector<WaitObject> &wait_objects = *new std::vector<WaitObject>;
int wait_walkers;

// The records of one host wait: glib's first, then the network stack's,
// then the wait descriptors'.  Never destroyed, as wait_objects.
std::vector<GPollFD> &poll_fds = *new std::vector<GPollFD>;

void notify_event_cb(void *opaque)
{
    // Scheduling it is what wakes the loop; there is nothing to do.
}

int64_t soonest_timeout(int64_t a, int64_t b)
{
    // Unsigned, so -1 (no limit) loses to any real time-out.
    return int64_t(std::min(uint64_t(a), uint64_t(b)));
}

// Calls every live polling callback in list order; returns their results
// ORed.
int run_polling_cbs()
{
    int ret = 0;
    polling_walkers++;
    for (PollingEntry *pe = first_polling_entry; pe; pe = pe->next) {
        if (!pe->deleted) {
            ret |= pe->func(pe->opaque);
        }
    }
    if (--polling_walkers == 0) {
        for (PollingEntry **link = &first_polling_entry; *link;) {
            PollingEntry *pe = *link;
            if (pe->deleted) {
                *link = pe->next;
                delete pe;
            } else {
                link = &pe->next;
            }
        }
    }
    return ret;
}

// Calls the callback of every live wait slot that the last wait found ready.
void run_wait_object_cbs()
{
    wait_walkers++;
    // The size is read again after each call: a slot added by a callback
    // has no returned events and is passed over.
    for (size_t i = 0; i < wait_objects.size(); i++) {
        const WaitObject &w = wait_objects[i];
        if (!w.deleted && w.revents && w.func) {
            // Copied out: a callback that adds a slot may move the table.
            WaitObjectFunc *func = w.func;
            void *opaque = w.opaque;
            func(opaque);
        }
    }
    if (--wait_walkers == 0) {
        std::erase_if(wait_objects, [](const WaitObject &w) { return w.deleted; });
    }
}

} // namespace

int zyva_init_main_loop(Error **errp)
{
    init_clocks(zyva_timer_notify_cb);
    // Host signals need no set-up here.

    AioContext *ctx = aio_context_new(errp);
    if (!ctx) {
        return -EMFILE;
    }
    notify_bh = aio_bh_new(ctx, notify_event_cb, nullptr);
    gpollfds = g_array_new(FALSE, FALSE, sizeof(GPollFD));
    main_aio_context.store(ctx);

    GSource *src = aio_get_g_source(ctx);
    g_source_set_name(src, "aio-context");
    g_source_attach(src, nullptr);
    g_source_unref(src);

    src = iohandler_get_g_source();
    g_source_set_name(src, "io-handler");
    g_source_attach(src, nullptr);
    g_source_unref(src);
    return 0;
}

AioContext *zyva_get_aio_context()
{
    return main_aio_context.load();
}

void zyva_notify_event()
{
    if (!main_aio_context.load()) {
        return;
    }
    bh_schedule(notify_bh);
}

BottomHalf *main_bh_new(void (*cb)(void *opaque), void *opaque)
{
    return aio_bh_new(zyva_get_aio_context(), cb, opaque);
}

int zyva_add_polling_cb(PollingFunc *func, void *opaque)
{
    PollingEntry **link = &first_polling_entry;
    while (*link) {
        link = &(*link)->next;
    }
    *link = new PollingEntry{func, opaque, nullptr, false};
    return 0;
}

void zyva_del_polling_cb(PollingFunc *func, void *opaque)
{
    for (PollingEntry **link = &first_polling_entry; *link; link = &(*link)->next) {
        PollingEntry *pe = *link;
        if (!pe->deleted && pe->func == func && pe->opaque == opaque) {
            if (polling_walkers) {
                pe->deleted = true;
            } else {
                *link = pe->next;
                delete pe;
            }
            return;
        }
    }
}

int zyva_add_wait_object(int fd, WaitObjectFunc *func, void *opaque)
{
    wait_objects.push_back(WaitObject{0, fd, func, opaque, false});
    return 0;
}

void zyva_del_wait_object(int fd, WaitObjectFunc *func, void *opaque)
{
    for (auto it = wait_objects.begin(); it != wait_objects.end(); ++it) {
        if (!it->deleted && it->fd == fd) {
            if (wait_walkers) {
                it->deleted = true;
            } else {
                wait_objects.erase(it);
            }
            return;
        }
    }
}

void zyva_socket_register(int fd)
{
    // A socket is an ordinary descriptor here: whoever waits for it
    // registers a handler, which the loop polls.
}

int os_host_main_loop_wait(int64_t timeout)
{
    GMainContext *context = g_main_context_default();
    g_main_context_acquire(context);

    int ret = run_polling_cbs();
    if (ret != 0) {
        g_main_context_release(context);
        return ret;
    }

    gint max_priority;
    g_main_context_prepare(context, &max_priority);
    gint glib_timeout;
    if (poll_fds.size() < 16) {
        poll_fds.resize(16);
    }
    // Query until the records fit.
    gint n_glib;
    for (;;) {
        n_glib = g_main_context_query(context, max_priority, &glib_timeout, poll_fds.data(),
                                      gint(poll_fds.size()));
        if (size_t(n_glib) <= poll_fds.size()) {
            break;
        }
        poll_fds.resize(n_glib);
    }

    size_t n_slirp = gpollfds->len;
    poll_fds.resize(size_t(n_glib) + n_slirp + wait_objects.size());
    GPollFD *slirp_fds = poll_fds.data() + n_glib;
    for (size_t i = 0; i < n_slirp; i++) {
        const GPollFD &rec = g_array_index(gpollfds, GPollFD, i);
        slirp_fds[i] = GPollFD{.fd = rec.fd, .events = rec.events, .revents = 0};
    }
    GPollFD *wait_fds = slirp_fds + n_slirp;
    for (size_t i = 0; i < wait_objects.size(); i++) {
        wait_fds[i] = GPollFD{.fd = wait_objects[i].fd, .events = G_IO_IN, .revents = 0};
    }

    int64_t glib_ns = glib_timeout < 0 ? -1 : int64_t(glib_timeout) * SCALE_MS;
    timeout = soonest_timeout(glib_ns, timeout);

    // While thread-pool requests of the main context run, their completion
    // is spun for before the wait (without the locks), which then does not
    // sleep if it came.
    AioContext *ctx = zyva_get_aio_context();
    AioPoolSpin pool_spin = aio_pool_spin_prepare(ctx, timeout);

    // Lock order: the replay mutex is taken before the big lock.
    zyva_mutex_unlock_iothread();
    replay_mutex_unlock();
    if (aio_pool_spin_run(ctx, &pool_spin)) {
        timeout = 0;
    } else if (timeout > 0) {
        timeout = std::max<int64_t>(timeout - pool_spin.spin_ns, 0);
    }
    int poll_ret = zyva_poll_ns(poll_fds.data(), guint(poll_fds.size()), timeout);
    replay_mutex_lock();
    zyva_mutex_lock_iothread();
    aio_pool_spin_finish(ctx, pool_spin);

    if (poll_ret > 0) {
        for (size_t i = 0; i < n_slirp; i++) {
            g_array_index(gpollfds, GPollFD, i).revents = slirp_fds[i].revents;
        }
        for (size_t i = 0; i < wait_objects.size(); i++) {
            wait_objects[i].revents = wait_fds[i].revents;
        }
        run_wait_object_cbs();
    }

    if (g_main_context_check(context, max_priority, poll_fds.data(), n_glib)) {
        g_main_context_dispatch(context);
    }
    g_main_context_release(context);
    return poll_ret != 0;
}

void main_loop_wait(int nonblocking)
{
    uint32_t timeout = nonblocking ? 0 : UINT32_MAX;
    g_array_set_size(gpollfds, 0);
    slirp_fill_pollfds(gpollfds, &timeout);

    int64_t timeout_ns = timeout == UINT32_MAX ? -1 : int64_t(timeout) * SCALE_MS;
    timeout_ns = soonest_timeout(timeout_ns, timerlistgroup_deadline_ns(&main_loop_tlg));

    int ret = os_host_main_loop_wait(timeout_ns);
    // Only a polling callback's result can be negative.
    slirp_process_pollfds(gpollfds, ret < 0);

    // A vCPU might otherwise wait for ever after missing the warp.
    zyva_start_warp_timer();
    zyva_clock_run_all_timers();
    replay_main_loop_round(notify_bh);
}
