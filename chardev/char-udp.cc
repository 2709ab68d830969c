// "chardev-udp": every write is one datagram to the remote address;
// datagrams received on the local address go to the front end, a large one
// in pieces as the front end drains.  The device never announces itself
// open.
//
// An empty datagram is data of length 0, and an error that a connected
// datagram socket reports for an earlier send (ECONNREFUSED while the peer
// is not listening yet, or an unreachable host or network) is consumed by
// the failed read: neither ends the input.  Other read failures do.
#include "util/osdep.h"

#include <algorithm>

#include "chardev/char-io.h"
#include "chardev/char.h"
#include "io/channel-socket.h"
#include "util/error.h"
#include "util/option.h"
#include "util/sockets.h"

namespace {

constexpr int UDP_BUF_LEN = 4096;

struct UdpChardev {
    Chardev parent;

    // The datagram socket channel.
    ZIOChannel *ioc;
    // The last datagram read, bufptr bytes of it delivered.
    uint8_t buf[UDP_BUF_LEN];
    int bufcnt;
    int bufptr;
    // The front end's last can-read answer.
    int max_size;
};

#define UDP_CHARDEV(obj) OBJECT_CHECK(UdpChardev, (obj), TYPE_CHARDEV_UDP)

int udp_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    UdpChardev *s = UDP_CHARDEV(chr);
    return static_cast<int>(zio_channel_write(s->ioc, reinterpret_cast<const char *>(buf),
                                              static_cast<size_t>(len), nullptr));
}

void udp_chr_flush_buffer(UdpChardev *s)
{
    Chardev *chr = CHARDEV(s);
    while (s->max_size > 0 && s->bufptr < s->bufcnt) {
        int n = std::min(s->max_size, s->bufcnt - s->bufptr);
        zyva_chr_be_write(chr, &s->buf[s->bufptr], n);
        s->bufptr += n;
        s->max_size = zyva_chr_be_can_write(chr);
    }
}

int udp_chr_read_poll(void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    UdpChardev *s = UDP_CHARDEV(chr);
    s->max_size = zyva_chr_be_can_write(chr);
    // A held datagram goes first; while part of it is left, max_size is 0
    // and no new one is read.
    udp_chr_flush_buffer(s);
    return s->max_size;
}

// Errors of earlier sends that a connected datagram socket reports on the
// next read, which clears them.
bool udp_chr_transient_error(int err)
{
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
           err == ENETDOWN;
}

gboolean udp_chr_read(ZIOChannel *, GIOCondition, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    UdpChardev *s = UDP_CHARDEV(chr);
    if (s->max_size == 0) {
        return TRUE;
    }
    ssize_t ret =
        zio_channel_read(s->ioc, reinterpret_cast<char *>(s->buf), sizeof(s->buf), nullptr);
    // The error layer keeps errno, so it is recv's here.
    int err = errno;
    if (ret == ZIO_CHANNEL_WOULD_BLOCK || ret == 0) {
        return TRUE;
    }
    if (ret < 0) {
        if (udp_chr_transient_error(err)) {
            return TRUE;
        }
        chr_remove_input_watch(chr);
        return FALSE;
    }
    s->bufcnt = static_cast<int>(ret);
    s->bufptr = 0;
    udp_chr_flush_buffer(s);
    return TRUE;
}

void udp_chr_update_read_handler(Chardev *chr)
{
    UdpChardev *s = UDP_CHARDEV(chr);
    chr_remove_input_watch(chr);
    if (s->ioc) {
        chr->input_source =
            io_add_watch_poll(chr, s->ioc, udp_chr_read_poll, udp_chr_read, chr, chr->main_context);
    }
}

void char_udp_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    UdpChardev *s = UDP_CHARDEV(obj);
    chr_remove_input_watch(chr);
    if (s->ioc) {
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
    }
    zyva_chr_be_event(chr, CHR_EVENT_CLOSED);
}

bool udp_chr_empty(const char *text)
{
    return !text || !*text;
}

void zyva_chr_parse_udp(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *host = zyva_opt_get(opts, "host");
    const char *port = zyva_opt_get(opts, "port");
    const char *localaddr = zyva_opt_get(opts, "localaddr");
    const char *localport = zyva_opt_get(opts, "localport");

    if (udp_chr_empty(host)) {
        host = "localhost";
    }
    if (udp_chr_empty(port)) {
        error_set_generic(errp, "chardev: udp: remote port not specified");
        return;
    }
    bool has_local = !udp_chr_empty(localaddr) || !udp_chr_empty(localport);
    if (udp_chr_empty(localport)) {
        localport = "0";
    }
    if (!localaddr) {
        localaddr = "";
    }

    ChardevUdp *udp = g_new0(ChardevUdp, 1);
    backend->type = CHARDEV_BACKEND_KIND_UDP;
    backend->u.udp.data = udp;
    zyva_chr_parse_common(opts, udp);
    udp->remote = zyva_chr_parse_inet(opts, host, port);
    if (has_local) {
        udp->has_local = true;
        // The local address takes no family options.
        udp->local = zyva_chr_parse_inet(nullptr, localaddr, localport);
    }
}

void zmp_chardev_open_udp(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevUdp *udp = backend->u.udp.data;
    SocketAddress *local_addr = udp->has_local ? socket_address_flatten(udp->local) : nullptr;
    SocketAddress *remote_addr = socket_address_flatten(udp->remote);

    ZIOChannelSocket *sioc = zio_channel_socket_new();
    int ret = zio_channel_socket_dgram_sync(sioc, local_addr, remote_addr, errp);
    zapi_free_SocketAddress(local_addr);
    zapi_free_SocketAddress(remote_addr);
    if (ret < 0) {
        object_unref(OBJECT(sioc));
        return;
    }
    g_autofree char *name = g_strdup_printf("chardev-udp-%s", chr->label ? chr->label : "");
    zio_channel_set_name(ZIO_CHANNEL(sioc), name);
    UDP_CHARDEV(chr)->ioc = ZIO_CHANNEL(sioc);
    *be_opened = false;
}

void char_udp_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = zyva_chr_parse_udp;
    cc->open = zmp_chardev_open_udp;
    cc->chr_write = udp_chr_write;
    cc->chr_update_read_handler = udp_chr_update_read_handler;
}

const TypeRegistration char_udp_type_info = {
    .name = TYPE_CHARDEV_UDP,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(UdpChardev),
    .instance_finalize = char_udp_finalize,
    .class_size = sizeof(ChardevClass),
    .class_init = char_udp_class_init,
};

void register_types()
{
    type_register_static(&char_udp_type_info);
}

} // namespace

type_init(register_types)
