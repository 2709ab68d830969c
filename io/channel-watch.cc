// Watches over descriptors: glib sources whose GPollFD records carry the
// requested conditions (glib's G_IO_* bits are poll()'s POLL* bits), so
// each main-loop pass decides readiness afresh from poll's result.
//
// A watch is often made in one thread and attached to a context another
// thread runs (a monitor's output watch, made where the output was, polled
// by its I/O thread), and its last reference may go in either.  glib orders
// those threads with its context lock, which the sanitizer cannot see, so
// each callback takes the hand-over from the source's address on entry and
// gives it back on return; the maker gives it once the record is filled.
#include "util/osdep.h"

#include "io/channel-watch.h"

#include "util/oslib.h"
#include "util/tsan.h"

namespace {

// One descriptor: file and socket channels.
struct ZIOChannelFDSource {
    GSource parent;
    GPollFD fd;
    ZIOChannel *ioc;
    GIOCondition condition;
};

// A read and a write descriptor: command channels.
struct ZIOChannelFDPairSource {
    GSource parent;
    GPollFD fdread;
    GPollFD fdwrite;
    ZIOChannel *ioc;
    GIOCondition condition;
};

constexpr unsigned kFaults = G_IO_HUP | G_IO_ERR | G_IO_NVAL;
constexpr unsigned kTransfers = G_IO_IN | G_IO_OUT | G_IO_PRI;

// The hand-over of a watch's record between the threads glib runs its
// callbacks in, for the span of one callback.
class WatchHandOver {
public:
    explicit WatchHandOver(GSource *source) : source_(source) { zyva_tsan_acquire(source_); }
    ~WatchHandOver() { zyva_tsan_release(source_); }
    WatchHandOver(const WatchHandOver &) = delete;
    WatchHandOver &operator=(const WatchHandOver &) = delete;

private:
    GSource *source_;
};

} // namespace

// The conditions to report for one descriptor's poll result.  poll()
// reports hang-up and error whether asked or not; when nothing the callback
// asked for holds but a fault does, the callback gets every bit it asked
// for (transfer bits, G_IO_HUP, G_IO_ERR), so that its next read or write
// meets the end of stream or the failure.  Left out, the loop would wake at
// once on every pass and never dispatch.
static unsigned zio_watch_ready(unsigned revents, unsigned wanted)
{
    unsigned ready = revents & wanted;
    if (!ready && (revents & kFaults)) {
        ready = wanted & (kTransfers | G_IO_HUP | G_IO_ERR);
    }
    return ready;
}

static gboolean zio_watch_prepare(GSource *, gint *timeout)
{
    *timeout = -1;
    return FALSE;
}

static gboolean zio_watch_fd_check(GSource *source)
{
    WatchHandOver hand_over(source);
    auto *s = reinterpret_cast<ZIOChannelFDSource *>(source);
    return zio_watch_ready(s->fd.revents, s->condition) != 0;
}

static gboolean zio_watch_fd_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    WatchHandOver hand_over(source);
    auto *s = reinterpret_cast<ZIOChannelFDSource *>(source);
    auto *func = zio_channel_func_from_source(callback);
    if (!func) {
        return FALSE;
    }
    auto ready = static_cast<GIOCondition>(zio_watch_ready(s->fd.revents, s->condition));
    return func(s->ioc, ready, user_data);
}

static void zio_watch_fd_finalize(GSource *source)
{
    WatchHandOver hand_over(source);
    auto *s = reinterpret_cast<ZIOChannelFDSource *>(source);
    object_unref(OBJECT(s->ioc));
}

static GSourceFuncs zio_watch_fd_funcs = {
    .prepare = zio_watch_prepare,
    .check = zio_watch_fd_check,
    .dispatch = zio_watch_fd_dispatch,
    .finalize = zio_watch_fd_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// The read descriptor answers for reading, the write one for writing;
// hang-up and error count on each for the side it serves.
static unsigned zio_watch_pair_ready(ZIOChannelFDPairSource *s)
{
    unsigned extra = s->condition & kFaults;
    unsigned rd = (s->condition & G_IO_IN) ? (G_IO_IN | extra) : 0;
    unsigned wr = (s->condition & G_IO_OUT) ? (G_IO_OUT | extra) : 0;
    return zio_watch_ready(s->fdread.revents, rd) | zio_watch_ready(s->fdwrite.revents, wr);
}

static gboolean zio_watch_pair_check(GSource *source)
{
    WatchHandOver hand_over(source);
    return zio_watch_pair_ready(reinterpret_cast<ZIOChannelFDPairSource *>(source)) != 0;
}

static gboolean zio_watch_pair_dispatch(GSource *source, GSourceFunc callback,
                                        gpointer user_data)
{
    WatchHandOver hand_over(source);
    auto *s = reinterpret_cast<ZIOChannelFDPairSource *>(source);
    auto *func = zio_channel_func_from_source(callback);
    if (!func) {
        return FALSE;
    }
    return func(s->ioc, static_cast<GIOCondition>(zio_watch_pair_ready(s)), user_data);
}

static void zio_watch_pair_finalize(GSource *source)
{
    WatchHandOver hand_over(source);
    auto *s = reinterpret_cast<ZIOChannelFDPairSource *>(source);
    object_unref(OBJECT(s->ioc));
}

static GSourceFuncs zio_watch_pair_funcs = {
    .prepare = zio_watch_prepare,
    .check = zio_watch_pair_check,
    .dispatch = zio_watch_pair_dispatch,
    .finalize = zio_watch_pair_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

GSource *zio_watch_new_handle(ZIOChannel *ioc, int fd, GIOCondition condition)
{
    GSource *source = g_source_new(&zio_watch_fd_funcs, sizeof(ZIOChannelFDSource));
    auto *s = reinterpret_cast<ZIOChannelFDSource *>(source);

    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->fd.fd = fd;
    s->fd.events = condition;
    s->fd.revents = 0;
    // A record without events would still wake the loop on a hang-up.
    if (condition) {
        g_source_add_poll(source, &s->fd);
    }
    zyva_tsan_release(source);
    return source;
}

GSource *zio_watch_new_socket(ZIOChannel *ioc, int fd, GIOCondition condition)
{
    // A watched socket must never block its reader or writer, as readiness
    // is only a hint by the time the callback runs.
    zyva_set_nonblock(fd);
    return zio_watch_new_handle(ioc, fd, condition);
}

GSource *zio_watch_new_handle_pair(ZIOChannel *ioc, int readfd, int writefd,
                                   GIOCondition condition)
{
    GSource *source = g_source_new(&zio_watch_pair_funcs, sizeof(ZIOChannelFDPairSource));
    auto *s = reinterpret_cast<ZIOChannelFDPairSource *>(source);
    unsigned extra = condition & kFaults;

    s->ioc = ioc;
    object_ref(OBJECT(ioc));
    s->condition = condition;
    s->fdread.fd = readfd;
    s->fdread.events = (condition & G_IO_IN) | ((condition & G_IO_IN) ? extra : 0);
    s->fdread.revents = 0;
    s->fdwrite.fd = writefd;
    s->fdwrite.events = (condition & G_IO_OUT) | ((condition & G_IO_OUT) ? extra : 0);
    s->fdwrite.revents = 0;
    // A descriptor nobody asked about is not polled: its hang-up or error
    // would wake the loop for nothing.
    if (s->fdread.events) {
        g_source_add_poll(source, &s->fdread);
    }
    if (s->fdwrite.events) {
        g_source_add_poll(source, &s->fdwrite);
    }
    zyva_tsan_release(source);
    return source;
}
