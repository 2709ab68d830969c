// "chardev-socket": a character device over a stream socket, as a listening
// server that serves one client at a time or as a client that connects once
// or keeps reconnecting, optionally with TLS and with telnet or TN3270
// negotiation.
//
// A connection goes through these states: adopted (ioc set), the TLS
// handshake (ioc the TLS channel over sioc, with "tls-creds" only),
// negotiating (telnet_source armed, server with telnet or tn3270 only), connected
// (connected 1, the opened event sent, input and hang-up watches armed),
// and disconnected again (closed event; the listener's accept callback or
// the reconnect timer re-armed).  Everything runs on the thread of the
// device's main context except writes, which any thread may make under the
// device's write lock.
//
// The telnet parser reads the bytes of one receive and writes what it keeps
// into a separate buffer one byte longer: in TN3270 mode an IAC that ended
// the previous receive makes the first byte of this one come out as two,
// so keeping in place could overwrite bytes not yet read.  The receive after
// such an IAC is one byte shorter, so the front end gets no more than it
// asked for; only a front end that takes one byte at a time can still be
// offered two.  The second is then kept back (the held byte) and handed
// over by a source of its own once the front end has room again; nothing
// more is read meanwhile, so the order stays.  Each new connection starts
// the parser afresh, so a command cut off by one client's close never
// swallows the next client's bytes (a held byte goes with the connection
// too).
#include "util/osdep.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "chardev/char-io.h"
#include "chardev/char.h"
#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "io/channel-tls.h"
#include "io/net-listener.h"
#include "io/task.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "util/oslib.h"
#include "util/sockets.h"
#include "util/tsan.h"
#include "zapi-gen/zapi-visit-sockets.h"
#include "zapi/visitor.h"

namespace {

// Descriptors passed with one request.
constexpr size_t TCP_MAX_FDS = 16;
// The reconnect timer counts milliseconds in a guint.
constexpr int64_t TCP_MAX_RECONNECT_SECONDS = G_MAXUINT / 1000;
// Bytes taken from the socket by one read.
constexpr int TCP_READ_BUF_LEN = 4096;

// Telnet command bytes.
constexpr uint8_t IAC = 255;
constexpr uint8_t BREAK = 243;
constexpr uint8_t EOR = 239;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;
constexpr uint8_t IP = 244;
constexpr uint8_t NOP = 241;

// IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD, IAC WILL BINARY, IAC DO BINARY.
constexpr std::array<uint8_t, 12> kTelnetInit = {0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03,
                                                 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x00};
// IAC DO EOR, IAC WILL EOR, IAC DO BINARY, IAC WILL BINARY, IAC DO
// TERMINAL-TYPE, IAC SB TERMINAL-TYPE SEND IAC SE.
constexpr std::array<uint8_t, 21> kTn3270Init = {0xff, 0xfd, 0x19, 0xff, 0xfb, 0x19, 0xff,
                                                 0xfd, 0x00, 0xff, 0xfb, 0x00, 0xff, 0xfd,
                                                 0x18, 0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0};

// The negotiation bytes still to send.
struct TCPChardevTelnetInit {
    uint8_t buf[21];
    size_t buflen;
};

struct SocketChardev {
    Chardev parent;

    // The channel data goes through, and the connected socket channel
    // itself (one reference each); null while disconnected.
    ZIOChannel *ioc;
    ZIOChannelSocket *sioc;
    // Server mode only.
    ZIONetListener *listener;
    GSource *hup_source;
    // The "tls-creds" object of the device (one reference), or null.
    ZCryptoTLSCreds *tls_creds;
    int connected;
    // The front end's last can-read answer.
    int max_size;
    // Telnet parser state: 0 off, 1 data, 2 after IAC, 3 before an option.
    int do_telnetopt;
    int do_nodelay;
    int *read_msgfds;
    size_t read_msgfds_num;
    int *write_msgfds;
    size_t write_msgfds_num;

    // Flat form; in server mode the listener's actual local address.
    SocketAddress *addr;
    bool is_listen;
    bool is_telnet;
    bool is_tn3270;

    GSource *telnet_source;
    TCPChardevTelnetInit *telnet_init;

    GSource *reconnect_timer;
    int64_t reconnect_time;
    bool connect_err_reported;
    // The machine is complete, as the device's context has heard it: TLS
    // waits for it.
    bool machine_done;

    // While a byte is held back (see the top of the file): the source that
    // delivers it, in the device's main context; else null.
    GSource *held_source;
    uint8_t held_byte;
};

// The source of the held byte: ready while the front end can take a byte.
struct TCPChardevHeldSource {
    GSource parent;
    Chardev *chr;
};

#define SOCKET_CHARDEV(obj) OBJECT_CHECK(SocketChardev, (obj), TYPE_CHARDEV_SOCKET)

void tcp_chr_disconnect(Chardev *chr);
void tcp_chr_disconnect_locked(Chardev *chr);
void tcp_chr_connect_async(Chardev *chr);
void tcp_chr_accept(ZIONetListener *listener, ZIOChannelSocket *cioc, void *opaque);

// Destroys a source the device holds a reference to, and forgets it.
void tcp_chr_drop_source(GSource **source)
{
    if (*source) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
    }
}

// ---- Names and descriptions ----

void tcp_chr_set_client_ioc_name(Chardev *chr, ZIOChannelSocket *sioc)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_autofree char *name = g_strdup_printf("chardev-tcp-%s-%s", s->is_listen ? "server" : "client",
                                            chr->label ? chr->label : "");
    zio_channel_set_name(ZIO_CHANNEL(sioc), name);
}

char *tcp_chr_disconnected_name(SocketChardev *s)
{
    constexpr const char *prefix = "disconnected:";
    const char *server = s->is_listen ? ",server" : "";
    switch (s->addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return g_strdup_printf("%s%s:%s:%s%s", prefix, s->is_telnet ? "telnet" : "tcp",
                               s->addr->u.inet.host, s->addr->u.inet.port, server);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return g_strdup_printf("%sunix:%s%s", prefix, s->addr->u.z_unix.path, server);
    case SOCKET_ADDRESS_TYPE_FD:
        return g_strdup_printf("%sfd:%s%s", prefix, s->addr->u.fd.str, server);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return g_strdup_printf("%svsock:%s:%s", prefix, s->addr->u.vsock.cid,
                               s->addr->u.vsock.port);
    default:
        g_assert_not_reached();
    }
}

void update_disconnected_filename(SocketChardev *s)
{
    zyva_chr_set_filename(CHARDEV(s), tcp_chr_disconnected_name(s));
}

// Numeric host and port of a socket address; false for a family other
// than IPv4 and IPv6.
bool tcp_chr_numeric_address(const struct sockaddr_storage *ss, socklen_t len, char *host,
                             size_t hostlen, char *port, size_t portlen)
{
    if (ss->ss_family != AF_INET && ss->ss_family != AF_INET6) {
        return false;
    }
    return getnameinfo(reinterpret_cast<const struct sockaddr *>(ss), len, host,
                       static_cast<socklen_t>(hostlen), port, static_cast<socklen_t>(portlen),
                       NI_NUMERICHOST | NI_NUMERICSERV) == 0;
}

char *tcp_chr_connected_name(SocketChardev *s)
{
    ZIOChannelSocket *sioc = s->sioc;
    if (sioc->local_addr.ss_family == AF_UNIX) {
        // The path is the server's own address, and the client's peer's.
        const auto &ss = s->is_listen ? sioc->local_addr : sioc->remote_addr;
        socklen_t len = s->is_listen ? sioc->local_addr_len : sioc->remote_addr_len;
        const auto *su = reinterpret_cast<const struct sockaddr_un *>(&ss);
        const size_t base = offsetof(struct sockaddr_un, sun_path);
        size_t path_len = len > base ? strnlen(su->sun_path, size_t(len) - base) : 0;
        return g_strdup_printf("unix:%.*s%s", int(path_len), su->sun_path,
                               s->is_listen ? ",server" : "");
    }
    char lhost[NI_MAXHOST], lport[NI_MAXSERV], rhost[NI_MAXHOST], rport[NI_MAXSERV];
    if (!tcp_chr_numeric_address(&sioc->local_addr, sioc->local_addr_len, lhost, sizeof(lhost),
                                 lport, sizeof(lport)) ||
        !tcp_chr_numeric_address(&sioc->remote_addr, sioc->remote_addr_len, rhost, sizeof(rhost),
                                 rport, sizeof(rport))) {
        return g_strdup("unknown");
    }
    bool lv6 = sioc->local_addr.ss_family == AF_INET6;
    bool rv6 = sioc->remote_addr.ss_family == AF_INET6;
    return g_strdup_printf("%s:%s%s%s:%s%s <-> %s%s%s:%s", s->is_telnet ? "telnet" : "tcp",
                           lv6 ? "[" : "", lhost, lv6 ? "]" : "", lport,
                           s->is_listen ? ",server" : "", rv6 ? "[" : "", rhost, rv6 ? "]" : "",
                           rport);
}

// ---- Descriptors received and to send ----

void tcp_chr_close_read_msgfds(SocketChardev *s)
{
    for (size_t i = 0; i < s->read_msgfds_num; i++) {
        if (s->read_msgfds[i] >= 0) {
            close(s->read_msgfds[i]);
        }
    }
    g_free(s->read_msgfds);
    s->read_msgfds = nullptr;
    s->read_msgfds_num = 0;
}

void tcp_chr_forget_write_msgfds(SocketChardev *s)
{
    g_free(s->write_msgfds);
    s->write_msgfds = nullptr;
    s->write_msgfds_num = 0;
}

int tcp_get_msgfds(Chardev *chr, int *fds, int num)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_assert(num <= static_cast<int>(TCP_MAX_FDS) && "num <= TCP_MAX_FDS");
    int to_copy = std::min(static_cast<int>(s->read_msgfds_num), num);
    if (to_copy <= 0) {
        return to_copy;
    }
    memcpy(fds, s->read_msgfds, static_cast<size_t>(to_copy) * sizeof(int));
    // The rest cannot be asked for any more.
    for (size_t i = static_cast<size_t>(to_copy); i < s->read_msgfds_num; i++) {
        if (s->read_msgfds[i] >= 0) {
            close(s->read_msgfds[i]);
        }
    }
    g_free(s->read_msgfds);
    s->read_msgfds = nullptr;
    s->read_msgfds_num = 0;
    return to_copy;
}

int tcp_set_msgfds(Chardev *chr, int *fds, int num)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_forget_write_msgfds(s);
    if (!s->connected || !zio_channel_has_feature(s->ioc, ZIO_FEATURE_FD_PASSING)) {
        return -1;
    }
    if (num > 0) {
        s->write_msgfds = g_new(int, num);
        memcpy(s->write_msgfds, fds, static_cast<size_t>(num) * sizeof(int));
        s->write_msgfds_num = static_cast<size_t>(num);
    }
    return 0;
}

// ---- Data ----

// Nothing is read while a held byte waits for room.
int tcp_chr_read_poll(void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->connected) {
        return 0;
    }
    s->max_size = s->held_source ? 0 : zyva_chr_be_can_write(chr);
    return s->max_size;
}

gboolean tcp_chr_held_ready(GSource *source)
{
    return zyva_chr_be_can_write(reinterpret_cast<TCPChardevHeldSource *>(source)->chr) > 0;
}

gboolean tcp_chr_held_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return tcp_chr_held_ready(source);
}

gboolean tcp_chr_held_dispatch(GSource *source, GSourceFunc, gpointer)
{
    Chardev *chr = reinterpret_cast<TCPChardevHeldSource *>(source)->chr;
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_drop_source(&s->held_source);
    zyva_chr_be_write(chr, &s->held_byte, 1);
    return G_SOURCE_REMOVE;
}

GSourceFuncs tcp_chr_held_funcs = {
    .prepare = tcp_chr_held_prepare,
    .check = tcp_chr_held_ready,
    .dispatch = tcp_chr_held_dispatch,
    .finalize = nullptr,
};

// (Re)creates the held byte's source in the device's main context.
void tcp_chr_watch_held(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_drop_source(&s->held_source);
    GSource *source = g_source_new(&tcp_chr_held_funcs, sizeof(TCPChardevHeldSource));
    reinterpret_cast<TCPChardevHeldSource *>(source)->chr = chr;
    g_autofree char *name = g_strdup_printf("chardev-tcp-held-%s", chr->label ? chr->label : "");
    g_source_set_name(source, name);
    g_source_attach(source, chr->main_context);
    s->held_source = source;
}

int tcp_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->connected) {
        // Nobody listens: the bytes are dropped.
        return len;
    }
    ssize_t ret = io_channel_send_full(s->ioc, buf, static_cast<size_t>(len), s->write_msgfds,
                                       s->write_msgfds_num);
    int saved_errno = errno;
    tcp_chr_forget_write_msgfds(s);
    if (ret < 0 && saved_errno != EAGAIN) {
        if (tcp_chr_read_poll(chr) <= 0) {
            // No read will notice the closure: drop the connection here.
            tcp_chr_disconnect_locked(chr);
            return len;
        }
        // The read side sees the end of stream and disconnects.
    }
    errno = saved_errno;
    return static_cast<int>(ret);
}

// One receive: -1 with EAGAIN when nothing is there, -1 with EIO on a
// failure.
ssize_t tcp_chr_recv(Chardev *chr, char *buf, size_t len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    struct iovec iov = {.iov_base = buf, .iov_len = len};
    int *msgfds = nullptr;
    size_t msgfds_num = 0;
    ssize_t ret;
    if (zio_channel_has_feature(s->ioc, ZIO_FEATURE_FD_PASSING)) {
        ret = zio_channel_readv_full(s->ioc, &iov, 1, &msgfds, &msgfds_num, nullptr);
    } else {
        ret = zio_channel_readv_full(s->ioc, &iov, 1, nullptr, nullptr, nullptr);
    }
    if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
        errno = EAGAIN;
        ret = -1;
    } else if (ret == -1) {
        errno = EIO;
    }
    // Descriptors belong to the bytes they came with: new ones replace
    // those pending, and a set that arrived cut short leaves none.
    auto *sioc = reinterpret_cast<ZIOChannelSocket *>(
        object_dynamic_cast(OBJECT(s->ioc), TYPE_ZIO_CHANNEL_SOCKET));
    if (msgfds_num || (sioc && sioc->fds_truncated)) {
        tcp_chr_close_read_msgfds(s);
        s->read_msgfds = msgfds;
        s->read_msgfds_num = msgfds_num;
    }
    for (size_t i = 0; i < s->read_msgfds_num; i++) {
        int fd = s->read_msgfds[i];
        if (fd >= 0) {
            zyva_set_block(fd);
            zyva_set_cloexec(fd);
        }
    }
    return ret;
}

// Removes telnet commands from in[0..len) and writes the data bytes to out,
// which has room for len + 1 bytes (see the top of the file).  The count
// written.
int tcp_chr_process_IAC_bytes(Chardev *chr, SocketChardev *s, const uint8_t *in, int len,
                              uint8_t *out)
{
    int j = 0;
    for (int i = 0; i < len; i++) {
        uint8_t b = in[i];
        if (s->do_telnetopt <= 1) {
            if (b == IAC) {
                s->do_telnetopt = 2;
            } else {
                out[j++] = b;
            }
            continue;
        }
        if (s->do_telnetopt == 2 && b == IAC) {
            // IAC IAC is one data byte 0xFF.
            out[j++] = IAC;
            s->do_telnetopt = 1;
            continue;
        }
        if (s->do_telnetopt == 2) {
            if (b == BREAK) {
                zyva_chr_be_event(chr, CHR_EVENT_BREAK);
                s->do_telnetopt++;
            }
            if (s->is_tn3270 && (b == EOR || b == SB || b == SE)) {
                // TN3270 records keep their command in the data.
                out[j++] = IAC;
                out[j++] = b;
                s->do_telnetopt++;
            }
            if (s->is_tn3270 && (b == IP || b == NOP)) {
                s->do_telnetopt++;
            }
        }
        // A two-byte command ends here; any other byte after IAC starts a
        // three-byte one whose option byte is dropped too.
        s->do_telnetopt++;
        if (s->do_telnetopt >= 4) {
            s->do_telnetopt = 1;
        }
    }
    return j;
}

gboolean tcp_chr_read(ZIOChannel *, GIOCondition, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->connected || s->max_size <= 0) {
        return TRUE;
    }
    uint8_t buf[TCP_READ_BUF_LEN];
    int len = std::min(TCP_READ_BUF_LEN, s->max_size);
    if (s->is_tn3270 && s->do_telnetopt == 2 && len > 1) {
        // The pending IAC may come out as an extra byte: read one less, so
        // the front end gets no more than it asked for.
        len--;
    }
    ssize_t size = tcp_chr_recv(chr, reinterpret_cast<char *>(buf), static_cast<size_t>(len));
    if (size == 0 || (size == -1 && errno != EAGAIN)) {
        tcp_chr_disconnect(chr);
        return TRUE;
    }
    if (size <= 0) {
        return TRUE;
    }
    if (!s->do_telnetopt) {
        zyva_chr_be_write(chr, buf, static_cast<int>(size));
        return TRUE;
    }
    uint8_t data[TCP_READ_BUF_LEN + 1];
    int kept = tcp_chr_process_IAC_bytes(chr, s, buf, static_cast<int>(size), data);
    int now = std::min(kept, s->max_size);
    if (kept > now) {
        // Only the one-byte read after a pending IAC gives more than asked.
        g_assert(kept == now + 1 && "one byte over at most");
        s->held_byte = data[now];
        tcp_chr_watch_held(chr);
    }
    if (now > 0) {
        zyva_chr_be_write(chr, data, now);
    }
    return TRUE;
}

int tcp_chr_sync_read(Chardev *chr, uint8_t *buf, int len)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->connected) {
        return 0;
    }
    zio_channel_set_blocking(s->ioc, true, nullptr);
    ssize_t size = tcp_chr_recv(chr, reinterpret_cast<char *>(buf), static_cast<size_t>(len));
    int saved_errno = errno;
    if (s->ioc) {
        zio_channel_set_blocking(s->ioc, false, nullptr);
    }
    if (size == 0) {
        tcp_chr_disconnect(chr);
    }
    errno = saved_errno;
    return static_cast<int>(size);
}

GSource *tcp_chr_add_watch(Chardev *chr, GIOCondition cond)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->ioc) {
        return nullptr;
    }
    return zio_channel_create_watch(s->ioc, cond);
}

// ---- Connection ----

void tcp_chr_end_telnet_init(SocketChardev *s)
{
    tcp_chr_drop_source(&s->telnet_source);
    g_free(s->telnet_init);
    s->telnet_init = nullptr;
}

void remove_hup_source(SocketChardev *s)
{
    tcp_chr_drop_source(&s->hup_source);
}

void tcp_chr_free_connection(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_close_read_msgfds(s);
    remove_hup_source(s);
    tcp_chr_forget_write_msgfds(s);
    chr_remove_input_watch(chr);
    tcp_chr_drop_source(&s->held_source);
    // A negotiation cut short must not hand its leftover bytes to the next
    // connection.
    tcp_chr_end_telnet_init(s);
    if (s->ioc) {
        // Closed now, so the peer sees the end at once even while a source
        // being dispatched still holds the channel.
        zio_channel_close(s->ioc, nullptr);
    }
    if (s->sioc) {
        object_unref(OBJECT(s->sioc));
        s->sioc = nullptr;
    }
    if (s->ioc) {
        object_unref(OBJECT(s->ioc));
        s->ioc = nullptr;
    }
    // filename stays: a disconnect replaces it at once and finalization
    // frees it, so query-chardev never sees a device without one.
    s->connected = 0;
}

// Whether bytes the peer sent are still unread in the socket.
bool tcp_chr_has_unread(SocketChardev *s)
{
    if (!s->sioc || s->sioc->fd < 0) {
        return false;
    }
    char c;
    ssize_t n;
    do {
        n = recv(s->sioc->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// A peer that wrote and closed at once hangs up with its bytes unread: the
// read side takes them first and disconnects at the end of the stream.
gboolean tcp_chr_hup(ZIOChannel *, GIOCondition, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (tcp_chr_has_unread(s)) {
        remove_hup_source(s);
        return G_SOURCE_REMOVE;
    }
    tcp_chr_disconnect(chr);
    return G_SOURCE_REMOVE;
}

void update_ioc_handlers(SocketChardev *s)
{
    Chardev *chr = CHARDEV(s);
    if (!s->connected) {
        return;
    }
    chr_remove_input_watch(chr);
    chr->input_source =
        io_add_watch_poll(chr, s->ioc, tcp_chr_read_poll, tcp_chr_read, chr, chr->main_context);
    if (s->held_source) {
        tcp_chr_watch_held(chr);
    }
    remove_hup_source(s);
    s->hup_source = zio_channel_create_watch(s->ioc, G_IO_HUP);
    g_source_set_callback(s->hup_source,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(tcp_chr_hup)),
                          chr, nullptr);
    g_source_attach(s->hup_source, chr->main_context);
}

// Announces the connection.
void tcp_chr_connect(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    zyva_chr_set_filename(chr, tcp_chr_connected_name(s));
    s->connected = 1;
    update_ioc_handlers(s);
    zyva_chr_be_event(chr, CHR_EVENT_OPENED);
}

gboolean tcp_chr_telnet_init_io(ZIOChannel *ioc, GIOCondition, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    TCPChardevTelnetInit *init = s->telnet_init;
    g_assert(init);

    ssize_t ret =
        zio_channel_write(ioc, reinterpret_cast<char *>(init->buf), init->buflen, nullptr);
    if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
        ret = 0;
    } else if (ret < 0) {
        // Ends the negotiation with the connection.
        tcp_chr_disconnect(chr);
        return G_SOURCE_REMOVE;
    }
    init->buflen -= static_cast<size_t>(ret);
    if (init->buflen == 0) {
        tcp_chr_end_telnet_init(s);
        tcp_chr_connect(chr);
        return G_SOURCE_REMOVE;
    }
    memmove(init->buf, init->buf + ret, init->buflen);
    return G_SOURCE_CONTINUE;
}

// Starts (or, after a context change, restarts) sending the negotiation;
// bytes still to send are kept.
void tcp_chr_telnet_init(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    tcp_chr_drop_source(&s->telnet_source);
    if (!s->telnet_init) {
        auto *init = g_new0(TCPChardevTelnetInit, 1);
        if (s->is_tn3270) {
            std::copy(kTn3270Init.begin(), kTn3270Init.end(), init->buf);
            init->buflen = kTn3270Init.size();
        } else {
            std::copy(kTelnetInit.begin(), kTelnetInit.end(), init->buf);
            init->buflen = kTelnetInit.size();
        }
        s->telnet_init = init;
    }
    s->telnet_source = zio_channel_add_watch_source(s->ioc, G_IO_OUT, tcp_chr_telnet_init_io, chr,
                                                    nullptr, chr->main_context);
}

// The handshake's end.  The task holds the device; a handshake whose
// connection was dropped meanwhile ends here unheard.
void tcp_chr_tls_handshake(ZIOTask *task, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    Error *err = nullptr;
    bool failed = zio_task_propagate_error(task, &err);
    error_free(err);
    if (s->ioc != ZIO_CHANNEL(zio_task_get_source(task))) {
        return;
    }
    if (failed) {
        tcp_chr_disconnect(chr);
    } else if (s->do_telnetopt) {
        tcp_chr_telnet_init(chr);
    } else {
        tcp_chr_connect(chr);
    }
}

void tcp_chr_tls_release(void *opaque)
{
    object_unref(OBJECT(opaque));
}

// Wraps the adopted channel in TLS and starts the handshake; before the
// machine is complete the machine-done hook starts it.
void tcp_chr_tls_init(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (!s->machine_done) {
        return;
    }
    Error *err = nullptr;
    ZIOChannelTLS *tioc;
    if (s->is_listen) {
        tioc = zio_channel_tls_new_server(s->ioc, s->tls_creds, nullptr, &err);
    } else {
        const char *host =
            s->addr->type == SOCKET_ADDRESS_TYPE_INET ? s->addr->u.inet.host : nullptr;
        tioc = zio_channel_tls_new_client(s->ioc, s->tls_creds, host, &err);
    }
    if (!tioc) {
        error_free(err);
        tcp_chr_disconnect(chr);
        return;
    }
    g_autofree char *name = g_strdup_printf("chardev-tls-%s-%s", s->is_listen ? "server" : "client",
                                            chr->label ? chr->label : "");
    zio_channel_set_name(ZIO_CHANNEL(tioc), name);
    object_unref(OBJECT(s->ioc));
    s->ioc = ZIO_CHANNEL(tioc);
    object_ref(OBJECT(chr));
    zio_channel_tls_handshake(tioc, tcp_chr_tls_handshake, chr, tcp_chr_tls_release,
                              chr->main_context);
}

// Adopts a connected channel; -1 when a connection is already up (the
// caller drops the channel, which closes it).
int tcp_chr_new_client(Chardev *chr, ZIOChannelSocket *sioc)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->ioc) {
        return -1;
    }
    object_ref(OBJECT(sioc));
    s->ioc = ZIO_CHANNEL(sioc);
    object_ref(OBJECT(sioc));
    s->sioc = sioc;

    zio_channel_set_blocking(s->ioc, false, nullptr);
    if (s->do_nodelay) {
        zio_channel_set_delay(s->ioc, false);
    }
    if (s->listener) {
        zio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr,
                                              chr->main_context);
    }
    if (s->do_telnetopt) {
        s->do_telnetopt = 1;
    }
    if (s->tls_creds) {
        tcp_chr_tls_init(chr);
    } else if (s->do_telnetopt) {
        tcp_chr_telnet_init(chr);
    } else {
        tcp_chr_connect(chr);
    }
    return 0;
}

int tcp_chr_add_client(Chardev *chr, int fd)
{
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fd, nullptr);
    if (!sioc) {
        return -1;
    }
    tcp_chr_set_client_ioc_name(chr, sioc);
    int ret = tcp_chr_new_client(chr, sioc);
    object_unref(OBJECT(sioc));
    return ret;
}

void tcp_chr_accept(ZIONetListener *, ZIOChannelSocket *cioc, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    tcp_chr_set_client_ioc_name(chr, cioc);
    tcp_chr_new_client(chr, cioc);
}

void tcp_chr_set_accept_func(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    zio_net_listener_set_client_func_full(s->listener, tcp_chr_accept, chr, nullptr,
                                          chr->main_context);
}

// Blocks until a socket is accepted or connected; the negotiation that
// may follow is not waited for.
int tcp_chr_wait_connected(Chardev *chr, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    while (!s->ioc) {
        ZIOChannelSocket *sioc;
        if (s->is_listen) {
            info_report("ZYVA waiting for connection on: %s", chr->filename);
            // A shutdown signal ends the wait, so that start-up fails.
            sioc = zio_net_listener_wait_client(s->listener, zyva_shutdown_pending);
            if (!sioc) {
                error_set_generic(errp, "Shutdown requested while waiting for a connection on %s",
                                  chr->filename);
                return -1;
            }
            tcp_chr_set_client_ioc_name(chr, sioc);
        } else {
            sioc = zio_channel_socket_new();
            tcp_chr_set_client_ioc_name(chr, sioc);
            if (zio_channel_socket_connect_sync(sioc, s->addr, errp) < 0) {
                object_unref(OBJECT(sioc));
                return -1;
            }
        }
        tcp_chr_new_client(chr, sioc);
        object_unref(OBJECT(sioc));
    }
    return 0;
}

// ---- Reconnection ----

void tcp_chr_reconn_timer_cancel(SocketChardev *s)
{
    tcp_chr_drop_source(&s->reconnect_timer);
}

gboolean socket_reconnect_timeout(void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_source_unref(s->reconnect_timer);
    s->reconnect_timer = nullptr;
    if (chr->be_open) {
        return G_SOURCE_REMOVE;
    }
    tcp_chr_connect_async(chr);
    return G_SOURCE_REMOVE;
}

void zyva_chr_socket_restart_timer(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    g_assert(s->connected == 0 && "s->connected == 0");
    s->reconnect_timer = zyva_chr_timeout_add_ms(chr, static_cast<guint>(s->reconnect_time * 1000),
                                                 socket_reconnect_timeout, chr);
    g_autofree char *name =
        g_strdup_printf("chardev-socket-reconnect-%s", chr->label ? chr->label : "");
    g_source_set_name(s->reconnect_timer, name);
}

void zyva_chr_socket_connected(ZIOTask *task, void *opaque)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    SocketChardev *s = SOCKET_CHARDEV(chr);
    auto *sioc = ZIO_CHANNEL_SOCKET(zio_task_get_source(task));
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        if (!s->connect_err_reported) {
            error_report("Unable to connect character device %s: %s", chr->label ? chr->label : "",
                         error_get_message(err));
            s->connect_err_reported = true;
        }
        error_free(err);
        if (!s->reconnect_timer) {
            zyva_chr_socket_restart_timer(chr);
        }
    } else {
        s->connect_err_reported = false;
        tcp_chr_new_client(chr, sioc);
    }
    // The reference of tcp_chr_connect_async(); the task holds its own.
    object_unref(OBJECT(sioc));
}

void tcp_chr_release_device(void *opaque)
{
    object_unref(OBJECT(opaque));
}

// The completion holds a device reference, so removing the device while a
// connect is under way cannot leave the completion a freed device.
void tcp_chr_connect_async(Chardev *chr)
{
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    tcp_chr_set_client_ioc_name(chr, sioc);
    object_ref(OBJECT(chr));
    zio_channel_socket_connect_async(sioc, SOCKET_CHARDEV(chr)->addr, zyva_chr_socket_connected,
                                     chr, tcp_chr_release_device, chr->main_context);
}

// Ends the connection; true when there was one.  The caller holds the
// write lock: writers on other threads (the monitor's output goes out from
// wherever an event was raised) use the connection under it.
bool tcp_chr_end_connection(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    bool was_connected = s->connected;
    tcp_chr_free_connection(chr);
    if (s->listener) {
        tcp_chr_set_accept_func(chr);
    }
    update_disconnected_filename(s);
    return was_connected;
}

void tcp_chr_after_disconnect(Chardev *chr, bool emit_close)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (emit_close) {
        zyva_chr_be_event(chr, CHR_EVENT_CLOSED);
    }
    if (s->reconnect_time && !s->reconnect_timer) {
        zyva_chr_socket_restart_timer(chr);
    }
}

// The front end hears of the end once the lock is given back, so that it
// may write (a monitor greets or says goodbye) from its event handler.
void tcp_chr_disconnect(Chardev *chr)
{
    zyva_mutex_lock(&chr->write_lock);
    bool emit_close = tcp_chr_end_connection(chr);
    zyva_mutex_unlock(&chr->write_lock);
    tcp_chr_after_disconnect(chr, emit_close);
}

// From a write, which holds the write lock already.
void tcp_chr_disconnect_locked(Chardev *chr)
{
    tcp_chr_after_disconnect(chr, tcp_chr_end_connection(chr));
}

void tcp_chr_update_read_handler(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    if (s->listener) {
        // Also while connected: a second client is then accepted and
        // dropped at once.
        tcp_chr_set_accept_func(chr);
    }
    if (s->telnet_source) {
        tcp_chr_telnet_init(chr);
    }
    update_ioc_handlers(s);
}

void tcp_chr_machine_done(Chardev *chr)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    s->machine_done = true;
    if (s->reconnect_time) {
        tcp_chr_connect_async(chr);
    }
    // A connection adopted before the machine was complete waited for TLS.
    if (s->ioc && s->tls_creds && s->ioc == ZIO_CHANNEL(s->sioc)) {
        tcp_chr_tls_init(chr);
    }
}

gboolean tcp_chr_machine_done_dispatch(gpointer opaque)
{
    zyva_tsan_acquire(opaque);
    tcp_chr_machine_done(static_cast<Chardev *>(opaque));
    return G_SOURCE_REMOVE;
}

// The connection belongs to the device's context: in an I/O thread's, that
// thread may be adopting a client right now, so the work is handed to it.
// Without one, the default context is this thread's.
int tcp_chr_machine_done_hook(Chardev *chr)
{
    GMainContext *context = std::atomic_ref(chr->main_context).load(std::memory_order_acquire);
    if (!context) {
        tcp_chr_machine_done(chr);
        return 0;
    }
    object_ref(OBJECT(chr));
    GSource *idle = g_idle_source_new();
    // At the default priority: a context busy on every pass never runs an
    // idle-priority source.
    g_source_set_priority(idle, G_PRIORITY_DEFAULT);
    g_source_set_callback(idle, tcp_chr_machine_done_dispatch, chr, tcp_chr_release_device);
    // The hand-over goes through glib.
    zyva_tsan_release(chr);
    zyva_source_attach_from_any_thread(idle, context);
    g_source_unref(idle);
    return 0;
}

// ---- Options and open ----

void zyva_chr_parse_socket(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    bool is_listen = zyva_opt_get_bool(opts, "server", false);
    bool is_waitconnect = is_listen && zyva_opt_get_bool(opts, "wait", true);
    bool is_telnet = zyva_opt_get_bool(opts, "telnet", false);
    bool is_tn3270 = zyva_opt_get_bool(opts, "tn3270", false);
    bool do_nodelay = !zyva_opt_get_bool(opts, "delay", true);
    int64_t reconnect = static_cast<int64_t>(zyva_opt_get_number(opts, "reconnect", 0));
    const char *path = zyva_opt_get(opts, "path");
    const char *host = zyva_opt_get(opts, "host");
    const char *port = zyva_opt_get(opts, "port");
    const char *fd = zyva_opt_get(opts, "fd");
    const char *tls_creds = zyva_opt_get(opts, "tls-creds");

    if ((!!path + !!fd + !!host) != 1) {
        error_set_generic(errp, "Exactly one of 'path', 'fd' or 'host' required");
        return;
    }
    if (path && tls_creds) {
        error_set_generic(errp, "TLS can only be used over TCP socket");
        return;
    }
    if (host && !port) {
        error_set_generic(errp, "chardev: socket: no port given");
        return;
    }
    if (fd && tls_creds && !is_listen) {
        error_set_generic(errp, "TLS can not be used with pre-opened client FD");
        return;
    }

    ChardevSocket *sock = g_new0(ChardevSocket, 1);
    backend->type = CHARDEV_BACKEND_KIND_SOCKET;
    backend->u.socket.data = sock;
    zyva_chr_parse_common(opts, sock);

    sock->has_nodelay = true;
    sock->nodelay = do_nodelay;
    sock->has_server = true;
    sock->server = is_listen;
    sock->has_telnet = true;
    sock->telnet = is_telnet;
    sock->has_tn3270 = true;
    sock->tn3270 = is_tn3270;
    sock->has_wait = true;
    sock->wait = is_waitconnect;
    sock->has_reconnect = true;
    sock->reconnect = reconnect;
    if (tls_creds) {
        sock->has_tls_creds = true;
        sock->tls_creds = g_strdup(tls_creds);
    }

    SocketAddressLegacy *addr;
    if (path) {
        addr = g_new0(SocketAddressLegacy, 1);
        addr->type = SOCKET_ADDRESS_LEGACY_KIND_UNIX;
        addr->u.z_unix.data = g_new0(UnixSocketAddress, 1);
        addr->u.z_unix.data->path = g_strdup(path);
    } else if (host) {
        addr = zyva_chr_parse_inet(opts, host, port);
        InetSocketAddress *inet = addr->u.inet.data;
        if (zyva_opt_get(opts, "to")) {
            inet->has_to = true;
            inet->to = static_cast<uint16_t>(zyva_opt_get_number(opts, "to", 0));
        }
    } else {
        addr = g_new0(SocketAddressLegacy, 1);
        addr->type = SOCKET_ADDRESS_LEGACY_KIND_FD;
        addr->u.fd.data = g_new0(String, 1);
        addr->u.fd.data->str = g_strdup(fd);
    }
    sock->addr = addr;
}

// TLS credentials: an object of type "tls-creds" under "/objects" for the
// device's end of the connection; the device keeps a reference.
bool tcp_chr_check_tls_creds(SocketChardev *s, const char *id, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_objects_root(), id);
    if (!obj) {
        error_set_generic(errp, "No TLS credentials with id '%s'", id);
        return false;
    }
    Object *creds = object_dynamic_cast(obj, TYPE_ZCRYPTO_TLS_CREDS);
    if (!creds) {
        error_set_generic(errp, "Object with id '%s' is not TLS credentials", id);
        return false;
    }
    CryptoTLSCredsEndpoint want =
        s->is_listen ? CRYPTO_TLS_CREDS_ENDPOINT_SERVER : CRYPTO_TLS_CREDS_ENDPOINT_CLIENT;
    if (ZCRYPTO_TLS_CREDS(creds)->endpoint != want) {
        error_set_generic(errp, "%s",
                          s->is_listen ? "Expected TLS credentials for server endpoint"
                                       : "Expected TLS credentials for client endpoint");
        return false;
    }
    object_ref(creds);
    s->tls_creds = ZCRYPTO_TLS_CREDS(creds);
    return true;
}

void zmp_chardev_open_socket(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(chr);
    ChardevSocket *sock = backend->u.socket.data;
    bool do_nodelay = sock->has_nodelay ? sock->nodelay : false;
    bool is_listen = sock->has_server ? sock->server : true;
    bool is_telnet = sock->has_telnet ? sock->telnet : false;
    bool is_tn3270 = sock->has_tn3270 ? sock->tn3270 : false;
    bool is_waitconnect = sock->has_wait ? sock->wait : false;
    int64_t reconnect = sock->has_reconnect ? sock->reconnect : 0;

    if (reconnect < 0 || reconnect > TCP_MAX_RECONNECT_SECONDS) {
        error_set_generic(errp,
                          "Parameter 'reconnect' expects a number of seconds from 0 to %" PRId64,
                          TCP_MAX_RECONNECT_SECONDS);
        return;
    }

    // Before the context is handed to another thread.
    s->machine_done = machine_init_done;
    s->is_listen = is_listen;
    s->is_telnet = is_telnet;
    s->is_tn3270 = is_tn3270;
    s->do_nodelay = do_nodelay;

    if (sock->has_tls_creds && !tcp_chr_check_tls_creds(s, sock->tls_creds, errp)) {
        return;
    }

    s->addr = socket_address_flatten(sock->addr);
    zyva_chr_set_feature(chr, CHR_FEATURE_RECONNECTABLE);
    if (s->addr->type == SOCKET_ADDRESS_TYPE_UNIX) {
        zyva_chr_set_feature(chr, CHR_FEATURE_FD_PASS);
    }

    // Opened when a connection is up.
    *be_opened = false;
    update_disconnected_filename(s);

    if (is_listen) {
        if (is_telnet || is_tn3270) {
            s->do_telnetopt = 1;
        }
    } else if (reconnect > 0) {
        s->reconnect_time = reconnect;
    }

    if (s->reconnect_time) {
        // The first attempt is the machine-done hook's; a device created
        // after that point makes it now.
        if (machine_init_done) {
            tcp_chr_connect_async(chr);
        }
        return;
    }

    if (s->is_listen) {
        s->listener = zio_net_listener_new();
        g_autofree char *name =
            g_strdup_printf("chardev-tcp-listener-%s", chr->label ? chr->label : "");
        zio_net_listener_set_name(s->listener, name);
        if (zio_net_listener_open_sync(s->listener, s->addr, errp) < 0) {
            object_unref(OBJECT(s->listener));
            s->listener = nullptr;
            return;
        }
        SocketAddress *local =
            zio_channel_socket_get_local_address(s->listener->sockets[0], nullptr);
        if (local) {
            zapi_free_SocketAddress(s->addr);
            s->addr = local;
        }
        update_disconnected_filename(s);
        if (is_waitconnect && tcp_chr_wait_connected(chr, errp) < 0) {
            return;
        }
        if (!s->ioc) {
            tcp_chr_set_accept_func(chr);
        }
        return;
    }
    tcp_chr_wait_connected(chr, errp);
}

// ---- Type ----

void char_socket_get_addr(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    SocketChardev *s = SOCKET_CHARDEV(obj);
    visit_type_SocketAddress(v, name, &s->addr, errp);
}

bool char_socket_get_connected(Object *obj, Error **)
{
    return SOCKET_CHARDEV(obj)->connected != 0;
}

void char_socket_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    SocketChardev *s = SOCKET_CHARDEV(obj);

    tcp_chr_free_connection(chr);
    tcp_chr_reconn_timer_cancel(s);
    zapi_free_SocketAddress(s->addr);
    s->addr = nullptr;
    tcp_chr_end_telnet_init(s);
    if (s->listener) {
        zio_net_listener_set_client_func_full(s->listener, nullptr, nullptr, nullptr,
                                              chr->main_context);
        object_unref(OBJECT(s->listener));
        s->listener = nullptr;
    }
    if (s->tls_creds) {
        object_unref(OBJECT(s->tls_creds));
        s->tls_creds = nullptr;
    }
    zyva_chr_be_event(chr, CHR_EVENT_CLOSED);
}

void char_socket_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = zyva_chr_parse_socket;
    cc->open = zmp_chardev_open_socket;
    cc->chr_wait_connected = tcp_chr_wait_connected;
    cc->chr_write = tcp_chr_write;
    cc->chr_sync_read = tcp_chr_sync_read;
    cc->chr_disconnect = tcp_chr_disconnect;
    cc->get_msgfds = tcp_get_msgfds;
    cc->set_msgfds = tcp_set_msgfds;
    cc->chr_add_client = tcp_chr_add_client;
    cc->chr_add_watch = tcp_chr_add_watch;
    cc->chr_update_read_handler = tcp_chr_update_read_handler;
    cc->chr_machine_done = tcp_chr_machine_done_hook;

    object_class_property_add(oc, "addr", "SocketAddress", char_socket_get_addr, nullptr, nullptr,
                              nullptr, &error_abort);
    object_class_property_add_bool(oc, "connected", char_socket_get_connected, nullptr,
                                   &error_abort);
}

const TypeRegistration char_socket_type_info = {
    .name = TYPE_CHARDEV_SOCKET,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(SocketChardev),
    .instance_finalize = char_socket_finalize,
    .class_size = sizeof(ChardevClass),
    .class_init = char_socket_class_init,
};

void register_types()
{
    type_register_static(&char_socket_type_info);
}

} // namespace

type_init(register_types)
