// The TAP back-end.  Frames from the guest are written to the interface on
// the delivering thread; frames from the host reach the main loop through
// the adapter's reader thread, one frame per count of its semaphore, the
// counts signalled so far handled in one wake-up.  Several tap
// back-ends may exist, each with its own adapter and thread; an interface
// that another holds fails to open (busy).
#include "util/osdep.h"

#include "net/tap.h"

#include "host/tap-linux.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

struct TapClientState {
    NetClientState nc;
    TapAdapter *handle;
};

TapClientState *as_tap(NetClientState *nc)
{
    return reinterpret_cast<TapClientState *>(nc);
}

ssize_t tap_win32_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    // A failed write drops the frame: blocking the client would leave the
    // link dead, since nothing flushes it.
    return tap_adapter_write(as_tap(nc)->handle, buf, size);
}

// Each count of the semaphore stands for one buffer; every count already
// signalled is taken in this run, so a burst costs one main-loop wake-up
// rather than one per frame.  The bound is the number of buffers, which
// keeps the loop from being held by a reader that refills as fast.
void tap_win32_send(void *opaque)
{
    auto *s = static_cast<TapClientState *>(opaque);
    for (int i = 0; i < TAP_NUM_BUFFERS; i++) {
        uint64_t count;
        if (read(tap_adapter_semaphore_fd(s->handle), &count, sizeof(count)) != sizeof(count)) {
            return;
        }
        TapBuffer *buf;
        int size = tap_adapter_read(s->handle, &buf);
        if (size > 0) {
            net_send_packet(&s->nc, buf->data, size);
            tap_adapter_free_buffer(s->handle, buf);
        }
    }
}

void tap_win32_cleanup(NetClientState *nc)
{
    TapClientState *s = as_tap(nc);
    zyva_del_wait_object(tap_adapter_semaphore_fd(s->handle), tap_win32_send, s);
    tap_adapter_close(s->handle);
    s->handle = nullptr;
}

bool tap_has_no(NetClientState *nc)
{
    return false;
}

bool tap_has_no_len(NetClientState *nc, int len)
{
    return false;
}

void tap_using_vnet_hdr(NetClientState *nc, bool enable) {}

void tap_set_offload(NetClientState *nc, int csum, int tso4, int tso6, int ecn, int ufo) {}

void tap_set_vnet_hdr_len(NetClientState *nc, int len)
{
    // The back-end has no vnet header; no device asks for one.
    g_assert_not_reached();
}

const NetClientInfo net_tap_info = {
    .type = NET_CLIENT_DRIVER_TAP,
    .size = sizeof(TapClientState),
    .receive = tap_win32_receive,
    .cleanup = tap_win32_cleanup,
    .has_ufo = tap_has_no,
    .has_vnet_hdr = tap_has_no,
    .has_vnet_hdr_len = tap_has_no_len,
    .using_vnet_hdr = tap_using_vnet_hdr,
    .set_offload = tap_set_offload,
    .set_vnet_hdr_len = tap_set_vnet_hdr_len,
};

// "no" and the empty value ask for no script, which is what this back-end
// runs anyway.
bool asks_for_a_script(bool given, const char *value)
{
    return given && value && *value && strcmp(value, "no") != 0;
}

// The keys this back-end refuses rather than ignores: a user of script=
// must not think it ran.
const char *unsupported_key(const NetdevTapOptions *tap)
{
    const struct {
        bool given;
        const char *name;
    } keys[] = {
        {tap->has_fd, "fd"},
        {tap->has_fds, "fds"},
        {asks_for_a_script(tap->has_script, tap->script), "script"},
        {asks_for_a_script(tap->has_downscript, tap->downscript), "downscript"},
        {tap->has_br, "br"},
        {tap->has_helper, "helper"},
        {tap->has_sndbuf, "sndbuf"},
        {tap->has_vnet_hdr, "vnet_hdr"},
        {tap->has_vhost, "vhost"},
        {tap->has_vhostfd, "vhostfd"},
        {tap->has_vhostfds, "vhostfds"},
        {tap->has_vhostforce, "vhostforce"},
        {tap->has_queues, "queues"},
        {tap->has_poll_us, "poll-us"},
    };
    for (const auto &key : keys) {
        if (key.given) {
            return key.name;
        }
    }
    return nullptr;
}

} // namespace

int net_init_tap(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    g_assert(netdev->type == NET_CLIENT_DRIVER_TAP);
    const NetdevTapOptions *tap = &netdev->u.tap;
    if (const char *key = unsupported_key(tap)) {
        error_set_generic(errp, "tap: option '%s' is not supported", key);
        return -1;
    }
    if (!tap->has_ifname) {
        error_report("tap: no interface name");
        return -1;
    }
    TapAdapter *handle;
    const char *what = "";
    int ret = tap_adapter_open(&handle, tap->ifname, &what);
    if (ret < 0) {
        error_report("tap: %s: %s", what, strerror(-ret));
        printf("tap: Could not open '%s'\n", tap->ifname);
        fflush(stdout);
        return -1;
    }
    NetClientState *nc = net_client_new(&net_tap_info, peer, "tap", name);
    TapClientState *s = as_tap(nc);
    s->handle = handle;
    snprintf(nc->info_text, sizeof(nc->info_text), "tap: ifname=%s", tap_adapter_ifname(handle));
    zyva_add_wait_object(tap_adapter_semaphore_fd(handle), tap_win32_send, s);
    return 0;
}

int tap_win32_probe_vnet_hdr_len(int fd, int len)
{
    return 0;
}

void tap_win32_fd_set_vnet_hdr_len(int fd, int len) {}

int tap_win32_fd_set_vnet_le(int fd, int is_le)
{
    return -EINVAL;
}

int tap_win32_fd_set_vnet_be(int fd, int is_be)
{
    return -EINVAL;
}

struct vhost_net *tap_win32_get_vhost_net(NetClientState *nc)
{
    return nullptr;
}

int tap_win32_queue_enable(NetClientState *nc)
{
    // Multiple queues are not supported; a single-queue device never asks.
    g_assert_not_reached();
}

int tap_win32_queue_disable(NetClientState *nc)
{
    g_assert_not_reached();
}
