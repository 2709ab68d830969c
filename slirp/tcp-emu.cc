// The TCP service table (type of service and emulation by port) and the
// rewriting of protocols that carry addresses or ports in their data:
// FTP, kshell, IRC DCC, RealAudio and ident.  Only data from the guest is
// examined.  Guest-forward connections find their channel here.
//
// A rewritten line names the address where the host peer reached this
// host (the local address of the connection's own host socket) and the
// port of a one-shot listener that forwards to the guest.
#include "util/osdep.h"

#include <string>

#include "tcp-internal.h"
#include "util/oslib.h"

namespace {

struct TcpService {
    uint16_t lport;
    uint16_t fport;
    uint8_t tos;
    uint8_t emu;
};

constexpr TcpService tcp_service_table[] = {
    {0, 20, 0x08, EMU_NONE},
    {21, 21, 0x10, EMU_FTP},
    {0, 23, 0x10, EMU_NONE},
    {0, 80, 0x08, EMU_NONE},
    {0, 513, 0x10, EMU_RLOGIN | EMU_NOCONNECT},
    {0, 514, 0x10, EMU_RSH | EMU_NOCONNECT},
    {0, 544, 0x10, EMU_KSH},
    {0, 543, 0x10, EMU_NONE},
    {0, 6667, 0x08, EMU_IRC},
    {0, 6668, 0x08, EMU_IRC},
    {0, 7070, 0x10, EMU_REALAUDIO},
    {0, 113, 0x10, EMU_IDENT},
};

constexpr uint16_t RA_PORT_FIRST = 6970;
constexpr uint16_t RA_PORT_LAST = 7070;
constexpr uint16_t RA_PLAYER_MAX = 7170;
constexpr int DCC_NAME_MAX = 256;

// The RealAudio scanner's state, shared by every connection and stack.
int ra_state;

// The address a host peer of so sees for this host, network order: the
// local address of so's own host socket, else the listener's record.
uint32_t peer_facing_addr(SlirpSocket *so, SlirpSocket *listener)
{
    sockaddr_in own = {};
    socklen_t len = sizeof(own);
    if (so->s >= 0 && getsockname_errno(so->s, reinterpret_cast<sockaddr *>(&own), &len) == 0 &&
        own.sin_family == AF_INET && own.sin_addr.s_addr != 0) {
        return own.sin_addr.s_addr;
    }
    return listener->fhost.sin.sin_addr.s_addr;
}

// The data as text: a NUL just past it, with room made for it.
char *data_as_text(mbuf *m)
{
    if (mbuf_room(m) < 1) {
        mbuf_grow(m, m->size + 1);
    }
    m->data[m->len] = '\0';
    return reinterpret_cast<char *>(m->data);
}

// The data from at on becomes text (and its NUL, not counted); the buffer
// grows first when the text does not fit.
void rewrite_from(mbuf *m, char *at, const std::string &text)
{
    int keep = int(at - reinterpret_cast<char *>(m->data));
    int need = int(m->data - mbuf_start(m)) + keep + int(text.size()) + 1;
    if (m->size < need) {
        mbuf_grow(m, need);
    }
    memcpy(m->data + keep, text.data(), text.size());
    m->data[keep + text.size()] = '\0';
    m->len = keep + int(text.size());
}

std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    std::string out(s);
    g_free(s);
    return out;
}

uint32_t addr_of(unsigned h1, unsigned h2, unsigned h3, unsigned h4)
{
    return htonl((h1 & 0xFF) << 24 | (h2 & 0xFF) << 16 | (h3 & 0xFF) << 8 | (h4 & 0xFF));
}

// Bytes [from, to) of the data become text; the buffer grows first when
// the data does not fit.
void replace_span(mbuf *m, int from, int to, const std::string &text)
{
    int tail = m->len - to;
    int len = from + int(text.size()) + tail;
    int need = int(m->data - mbuf_start(m)) + len + 1;
    if (m->size < need) {
        mbuf_grow(m, need);
    }
    memmove(m->data + from + text.size(), m->data + to, tail);
    memcpy(m->data + from, text.data(), text.size());
    m->len = len;
    m->data[len] = '\0';
}

// The six numbers of a PORT command or a passive-mode reply (address
// bytes, port bytes) are replaced; the wording around them stays as it
// came, so servers that word the reply differently are served too.
int emulate_ftp(SlirpSocket *so, mbuf *m)
{
    char *text = data_as_text(m);
    char *at = strstr(text, "ORT ");
    const char *numbers = "%u,%u,%u,%u,%u,%u%n";
    if (at) {
        at += 4;
    } else if ((at = strstr(text, "27 Entering")) && (at = strchr(at, '('))) {
        at++;
    } else {
        return 1;
    }
    unsigned h[4], p[2];
    int used = 0;
    if (sscanf(at, numbers, &h[0], &h[1], &h[2], &h[3], &p[0], &p[1], &used) < 6 || !used) {
        return 1;
    }
    uint32_t laddr = addr_of(h[0], h[1], h[2], h[3]);
    uint16_t lport = htons(uint16_t((p[0] & 0xFF) << 8 | (p[1] & 0xFF)));
    SlirpSocket *listener =
        socket_listen_tcp(so->slirp, INADDR_ANY, 0, laddr, lport, SS_ACCEPT_ONCE);
    if (!listener) {
        return 1;
    }
    uint32_t a = ntohl(peer_facing_addr(so, listener));
    uint16_t port = ntohs(listener->fhost.sin.sin_port);
    std::string line = format("%d,%d,%d,%d,%d,%d", int(a >> 24), int((a >> 16) & 0xFF),
                              int((a >> 8) & 0xFF), int(a & 0xFF), port >> 8, port & 0xFF);
    int from = int(at - text);
    replace_span(m, from, from + used, line);
    return 1;
}

int emulate_ksh(SlirpSocket *so, mbuf *m)
{
    so->so_emu = EMU_NONE;
    if (m->len < 1) {
        return 1;
    }
    unsigned lport = 0;
    for (int i = 0; i < m->len - 1; i++) {
        uint8_t c = m->data[i];
        if (c < '0' || c > '9') {
            return 1;
        }
        lport = lport * 10 + (c - '0');
        if (lport > 0xFFFF) {
            return 1;
        }
    }
    if (m->data[m->len - 1] != '\0' || lport == 0) {
        return 1;
    }
    SlirpSocket *listener =
        socket_listen_tcp(so->slirp, INADDR_ANY, 0, so->lhost.sin.sin_addr.s_addr,
                          htons(uint16_t(lport)), SS_ACCEPT_ONCE);
    if (!listener) {
        return 1;
    }
    std::string digits = format("%d", ntohs(listener->fhost.sin.sin_port));
    rewrite_from(m, reinterpret_cast<char *>(m->data), digits);
    // The NUL goes with the digits.
    m->len++;
    return 1;
}

int emulate_irc(SlirpSocket *so, mbuf *m)
{
    char *text = data_as_text(m);
    char *at = strstr(text, "DCC");
    if (!at) {
        return 1;
    }
    char name[DCC_NAME_MAX + 1];
    unsigned laddr, lport, size;
    enum { NONE, CHAT, SEND, MOVE } form = NONE;
    if (sscanf(at, "DCC CHAT %256s %u %u", name, &laddr, &lport) == 3) {
        form = CHAT;
    } else if (sscanf(at, "DCC SEND %256s %u %u %u", name, &laddr, &lport, &size) == 4) {
        form = SEND;
    } else if (sscanf(at, "DCC MOVE %256s %u %u %u", name, &laddr, &lport, &size) == 4) {
        form = MOVE;
    }
    if (form == NONE) {
        return 1;
    }
    SlirpSocket *listener = socket_listen_tcp(so->slirp, INADDR_ANY, 0, htonl(laddr),
                                              htons(uint16_t(lport)), SS_ACCEPT_ONCE);
    if (!listener) {
        return 1;
    }
    unsigned long a = ntohl(peer_facing_addr(so, listener));
    unsigned port = ntohs(listener->fhost.sin.sin_port);
    std::string line;
    switch (form) {
    case CHAT:
        line = format("DCC CHAT chat %lu %u%c\n", a, port, 1);
        break;
    case SEND:
        line = format("DCC SEND %s %lu %u %u%c\n", name, a, port, size, 1);
        break;
    default:
        line = format("DCC MOVE %s %lu %u %u%c\n", name, a, port, size, 1);
        break;
    }
    rewrite_from(m, at, line);
    return 1;
}

int emulate_realaudio(SlirpSocket *so, mbuf *m)
{
    uint8_t *p = m->data;
    uint8_t *end = m->data + m->len;
    while (p < end) {
        switch (ra_state) {
        case 0:
            ra_state = *p++ == 0x50 ? 1 : 0;
            break;
        case 1:
            if (*p == 0x50) {
                p++;
                break;
            }
            ra_state = *p++ == 0x4E ? 2 : 0;
            break;
        case 2:
            ra_state = *p++ == 0x41 ? 3 : 0;
            break;
        case 3:
            ra_state = *p++ == 0x00 ? 4 : 0;
            break;
        case 4:
            p++;
            ra_state = 5;
            break;
        case 5:
            // The gap's length depends on the next byte: wait for it.
            if (p + 1 >= end) {
                return 1;
            }
            p += p[1] == 0x02 ? 8 : 4;
            ra_state = 6;
            break;
        case 6: {
            if (p + 1 >= end) {
                // A port cut by the segment's end is left alone.
                ra_state = 0;
                return 1;
            }
            unsigned lport = unsigned(p[0]) << 8 | p[1];
            if (lport < RA_PORT_FIRST) {
                lport += 256;
            }
            if (lport < RA_PORT_FIRST || lport > RA_PLAYER_MAX) {
                return 1;
            }
            unsigned found = 0;
            for (unsigned port = RA_PORT_FIRST; port <= RA_PORT_LAST; port++) {
                if (udp_listen(so->slirp, INADDR_ANY, htons(uint16_t(port)),
                               so->lhost.sin.sin_addr.s_addr, htons(uint16_t(lport)),
                               SS_ACCEPT_ONCE)) {
                    found = port;
                    break;
                }
            }
            p[0] = uint8_t(found >> 8);
            p[1] = uint8_t(found);
            ra_state = 0;
            return 1;
        }
        default:
            ra_state = 0;
            break;
        }
    }
    return 1;
}

// The query waits in so_rcv's storage (read and write pointers together,
// nothing held) until its line ends.
int emulate_ident(SlirpSocket *so, mbuf *m)
{
    sbuf *sb = &so->so_rcv;
    int room = int(sb->sb_data + sb->sb_datalen - sb->sb_wptr);
    int n = m->len < room ? m->len : room;
    bool line_end = memchr(m->data, '\r', n) || memchr(m->data, '\n', n);
    memcpy(sb->sb_wptr, m->data, n);
    sb->sb_wptr += n;
    sb->sb_rptr += n;
    mbuf_free(m);
    if (!line_end) {
        // A query that fills the storage without ending is no query.
        return sb->sb_wptr == sb->sb_data + sb->sb_datalen ? -1 : 0;
    }
    std::string query(reinterpret_cast<char *>(sb->sb_data), sb->sb_wptr - sb->sb_data);
    unsigned n1, n2;
    if (sscanf(query.c_str(), "%u%*[ ,]%u", &n1, &n2) != 2) {
        // Passed on as it came.
        sb->sb_cc = uint32_t(query.size());
        sb->sb_rptr = sb->sb_data;
        return 0;
    }
    Slirp *slirp = so->slirp;
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb; l = l->next) {
        SlirpSocket *t = socket_of(l);
        if (t->lhost.ss.ss_family != AF_INET || t->fhost.ss.ss_family != AF_INET ||
            t->lhost.sin.sin_addr.s_addr != so->lhost.sin.sin_addr.s_addr ||
            t->lhost.sin.sin_port != htons(uint16_t(n2)) ||
            t->fhost.sin.sin_addr.s_addr != so->fhost.sin.sin_addr.s_addr ||
            t->fhost.sin.sin_port != htons(uint16_t(n1))) {
            continue;
        }
        sockaddr_in own = {};
        socklen_t len = sizeof(own);
        if (t->s >= 0 && getsockname_errno(t->s, reinterpret_cast<sockaddr *>(&own), &len) == 0) {
            n2 = ntohs(own.sin_port);
        }
        break;
    }
    std::string line = format("%d,%d\r\n", int(n1), int(n2));
    uint32_t w = uint32_t(line.size()) < sb->sb_datalen ? uint32_t(line.size()) : sb->sb_datalen;
    memcpy(sb->sb_data, line.data(), w);
    sb->sb_cc = w;
    sb->sb_rptr = sb->sb_data;
    sb->sb_wptr = sb->sb_data + w;
    return 0;
}

} // namespace

int tcp_tos_lookup(SlirpSocket *so)
{
    uint16_t fport = ntohs(so->fhost.sin.sin_port);
    uint16_t lport = ntohs(so->lhost.sin.sin_port);
    if (so->fhost.ss.ss_family == AF_INET6) {
        fport = ntohs(so->fhost.sin6.sin6_port);
        lport = ntohs(so->lhost.sin6.sin6_port);
    }
    for (const TcpService &s : tcp_service_table) {
        if ((s.fport && s.fport == fport) || (s.lport && s.lport == lport)) {
            so->so_emu = s.emu;
            return s.tos;
        }
    }
    return 0;
}

int tcp_emulate(SlirpSocket *so, mbuf *m)
{
    switch (so->so_emu) {
    case EMU_FTP:
        return emulate_ftp(so, m);
    case EMU_KSH:
        return emulate_ksh(so, m);
    case EMU_IRC:
        return emulate_irc(so, m);
    case EMU_REALAUDIO:
        return emulate_realaudio(so, m);
    case EMU_IDENT:
        return emulate_ident(so, m);
    default:
        so->so_emu = EMU_NONE;
        return 1;
    }
}

int tcp_control(SlirpSocket *so)
{
    Slirp *slirp = so->slirp;
    if (so->fhost.sin.sin_addr.s_addr != slirp->vhost_addr.s_addr) {
        for (GuestFwdRule *r = slirp->guestfwd_list; r; r = r->next) {
            if (r->port != so->fhost.sin.sin_port ||
                r->addr.s_addr != so->fhost.sin.sin_addr.s_addr) {
                continue;
            }
            if (r->kind == GUESTFWD_KIND_CHARDEV) {
                so->s = -1;
                so->chardev = static_cast<CharFrontEnd *>(const_cast<void *>(r->chardev));
                return 1;
            }
            return guestfwd_spawn(so, r->cmd, r->kind);
        }
    }
    static constexpr char msg[] = "Error: No application configured.\r\n";
    sbuf *sb = &so->so_snd;
    uint32_t room = uint32_t(sb->sb_data + sb->sb_datalen - sb->sb_wptr);
    uint32_t n = sizeof(msg) - 1 < room ? sizeof(msg) - 1 : room;
    memcpy(sb->sb_wptr, msg, n);
    sb->sb_cc = n;
    sb->sb_wptr += n;
    return 0;
}
