// The gated input watch and whole channel sends of the character devices.
//
// The input watch switches an inner channel watch on and off from its
// prepare step, which glib runs (with the context unlocked) before every
// poll of the context: the inner watch exists exactly while the front end
// can take input.  The outer source itself is never ready, so its dispatch
// cannot run.
#include "util/osdep.h"

#include <sys/uio.h>

#include "chardev/char-io.h"

#include "chardev/char.h"

namespace {

struct IOWatchPoll {
    GSource parent;

    // One reference, dropped at finalization.
    ZIOChannel *ioc;
    // The inner watch while the front end can take input, else null.
    GSource *src;
    IOCanReadHandler *fd_can_read;
    ZIOChannelFunc *fd_read;
    void *opaque;
    GMainContext *context;
};

IOWatchPoll *io_watch_poll_from_source(GSource *source)
{
    return reinterpret_cast<IOWatchPoll *>(source);
}

// Input, error, hang-up and invalid: a closed or broken descriptor must
// reach the read callback, which ends input.
constexpr GIOCondition kInputConditions = GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL);
static_assert(kInputConditions == 57);

gboolean io_watch_poll_prepare(GSource *source, gint *timeout)
{
    IOWatchPoll *iwp = io_watch_poll_from_source(source);
    *timeout = -1;
    bool now_active = iwp->fd_can_read(iwp->opaque) > 0;
    bool was_active = iwp->src != nullptr;
    if (now_active == was_active) {
        return FALSE;
    }
    if (now_active) {
        iwp->src = zio_channel_create_watch(iwp->ioc, kInputConditions);
        g_source_set_callback(
            iwp->src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(iwp->fd_read)),
            iwp->opaque, nullptr);
        g_source_attach(iwp->src, iwp->context);
    } else {
        g_source_destroy(iwp->src);
        g_source_unref(iwp->src);
        iwp->src = nullptr;
    }
    return FALSE;
}

gboolean io_watch_poll_check(GSource *)
{
    return FALSE;
}

gboolean io_watch_poll_dispatch(GSource *, GSourceFunc, gpointer)
{
    g_assert_not_reached();
}

void io_watch_poll_finalize(GSource *source)
{
    IOWatchPoll *iwp = io_watch_poll_from_source(source);
    // io_remove_watch_poll() removes the inner watch first.
    g_assert(iwp->src == nullptr);
    object_unref(OBJECT(iwp->ioc));
}

GSourceFuncs io_watch_poll_funcs = {
    .prepare = io_watch_poll_prepare,
    .check = io_watch_poll_check,
    .dispatch = io_watch_poll_dispatch,
    .finalize = io_watch_poll_finalize,
};

} // namespace

GSource *io_add_watch_poll(Chardev *chr, ZIOChannel *ioc, IOCanReadHandler *fd_can_read,
                           ZIOChannelFunc *fd_read, void *user_data, GMainContext *context)
{
    GSource *source = g_source_new(&io_watch_poll_funcs, sizeof(IOWatchPoll));
    IOWatchPoll *iwp = io_watch_poll_from_source(source);
    object_ref(OBJECT(ioc));
    iwp->ioc = ioc;
    iwp->src = nullptr;
    iwp->fd_can_read = fd_can_read;
    iwp->fd_read = fd_read;
    iwp->opaque = user_data;
    iwp->context = context;

    char *name = g_strdup_printf("chardev-iowatch-%s", chr->label ? chr->label : "");
    g_source_set_name(source, name);
    g_free(name);

    g_source_attach(source, context);
    g_source_unref(source);
    return source;
}

void io_remove_watch_poll(GSource *source)
{
    IOWatchPoll *iwp = io_watch_poll_from_source(source);
    if (iwp->src) {
        g_source_destroy(iwp->src);
        g_source_unref(iwp->src);
        iwp->src = nullptr;
    }
    g_source_destroy(source);
}

void chr_remove_input_watch(Chardev *chr)
{
    if (chr->input_source) {
        io_remove_watch_poll(chr->input_source);
        chr->input_source = nullptr;
    }
}

ssize_t io_channel_send_full(ZIOChannel *ioc, const void *buf, size_t len, int *fds, size_t nfds)
{
    size_t offset = 0;
    while (offset < len) {
        struct iovec iov = {.iov_base = const_cast<char *>(static_cast<const char *>(buf)) + offset,
                            .iov_len = len - offset};
        ssize_t ret = zio_channel_writev_full(ioc, &iov, 1, fds, nfds, nullptr);
        if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
            if (offset) {
                return static_cast<ssize_t>(offset);
            }
            errno = EAGAIN;
            return -1;
        }
        if (ret < 0) {
            errno = EINVAL;
            return -1;
        }
        offset += static_cast<size_t>(ret);
        // The descriptors went with the first bytes.
        fds = nullptr;
        nfds = 0;
    }
    return static_cast<ssize_t>(offset);
}

ssize_t io_channel_send(ZIOChannel *ioc, const void *buf, size_t len)
{
    return io_channel_send_full(ioc, buf, len, nullptr, 0);
}
