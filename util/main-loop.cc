// The main loop.
//
// One pass waits in a single ppoll over glib's poll records of the default
// main context, the network stack's sockets and the wait descriptors, with
// the big lock released; then it dispatches what happened and runs the
// expired main-loop timers.  Only the main thread runs the loop and touches
// its tables.
#include "util/osdep.h"

#include <cassert>
#include <vector>

#include "block/aio.h"
#include "net/slirp.h"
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

struct PollingEntry {
    PollingFunc *func;
    void *opaque;
    PollingEntry *next;
};

// In registration order.
PollingEntry *first_polling_entry;

struct WaitObject {
    gushort revents;
    int fd;
    WaitObjectFunc *func;
    void *opaque;
};

std::vector<WaitObject> wait_objects;

// The records of one host wait: glib's first, then the network stack's,
// then the wait descriptors'.
std::vector<GPollFD> poll_fds;

void notify_event_cb(void *opaque)
{
    // Scheduling it is what wakes the loop; there is nothing to do.
}

int64_t soonest_timeout(int64_t a, int64_t b)
{
    // Unsigned, so -1 (no limit) loses to any real time-out.
    return int64_t(std::min(uint64_t(a), uint64_t(b)));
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
    *link = new PollingEntry{func, opaque, nullptr};
    return 0;
}

void zyva_del_polling_cb(PollingFunc *func, void *opaque)
{
    for (PollingEntry **link = &first_polling_entry; *link; link = &(*link)->next) {
        PollingEntry *pe = *link;
        if (pe->func == func && pe->opaque == opaque) {
            *link = pe->next;
            delete pe;
            return;
        }
    }
}

int zyva_add_wait_object(int fd, WaitObjectFunc *func, void *opaque)
{
    wait_objects.push_back(WaitObject{0, fd, func, opaque});
    return 0;
}

void zyva_del_wait_object(int fd, WaitObjectFunc *func, void *opaque)
{
    for (auto it = wait_objects.begin(); it != wait_objects.end(); ++it) {
        if (it->fd == fd) {
            wait_objects.erase(it);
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

    int ret = 0;
    for (PollingEntry *pe = first_polling_entry; pe; pe = pe->next) {
        ret |= pe->func(pe->opaque);
    }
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

    // Lock order: the replay mutex is taken before the big lock.
    zyva_mutex_unlock_iothread();
    replay_mutex_unlock();
    int poll_ret = zyva_poll_ns(poll_fds.data(), guint(poll_fds.size()), timeout);
    replay_mutex_lock();
    zyva_mutex_lock_iothread();

    if (poll_ret > 0) {
        for (size_t i = 0; i < n_slirp; i++) {
            g_array_index(gpollfds, GPollFD, i).revents = slirp_fds[i].revents;
        }
        for (size_t i = 0; i < wait_objects.size(); i++) {
            wait_objects[i].revents = wait_fds[i].revents;
        }
        for (size_t i = 0; i < wait_objects.size(); i++) {
            if (wait_objects[i].revents && wait_objects[i].func) {
                wait_objects[i].func(wait_objects[i].opaque);
            }
        }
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
    slirp_pollfds_fill(gpollfds, &timeout);

    int64_t timeout_ns = timeout == UINT32_MAX ? -1 : int64_t(timeout) * SCALE_MS;
    timeout_ns = soonest_timeout(timeout_ns, timerlistgroup_deadline_ns(&main_loop_tlg));

    int ret = os_host_main_loop_wait(timeout_ns);
    // Only a polling callback's result can be negative.
    slirp_pollfds_poll(gpollfds, ret < 0);

    // A vCPU might otherwise wait for ever after missing the warp.
    zyva_start_warp_timer();
    zyva_clock_run_all_timers();
}
