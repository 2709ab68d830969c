// The read-only TFTP server (RFC 1350, with the blksize and tsize options
// of RFC 2347-2349) over one host directory, for IPv4 and IPv6 clients.
// Replies come from port 69; there is no retransmission timer: a client
// that repeats its acknowledgement gets the block it waits for again,
// unless that repeat can be the client's answer to a copy already resent
// (which would otherwise resend every later block too).
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "slirp-internal.h"

namespace {

constexpr uint16_t TFTP_RRQ = 1;
constexpr uint16_t TFTP_DATA = 3;
constexpr uint16_t TFTP_ACK = 4;
constexpr uint16_t TFTP_ERROR = 5;
constexpr uint16_t TFTP_OACK = 6;

constexpr uint16_t TFTP_ERR_NOT_FOUND = 1;
constexpr uint16_t TFTP_ERR_ACCESS = 2;
constexpr uint16_t TFTP_ERR_MODE = 4;

constexpr int TFTP_FILENAME_MAX = 512;
constexpr uint16_t TFTP_BLOCKSIZE_DEFAULT = 512;
constexpr int TFTP_BLOCKSIZE_MAX = 1428;
constexpr int TFTP_OPTIONS_MAX = 2;
constexpr int TFTP_ERRMSG_MAX = 1427;
constexpr uint32_t TFTP_SESSION_IDLE_MS = 5000;
constexpr int TFTP_HDR = 2;
constexpr int TFTP_DATA_HDR = 4;

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void tftp_session_end(TftpSession *spt)
{
    if (spt->fd >= 0) {
        close(spt->fd);
        spt->fd = -1;
    }
    g_free(spt->filename);
    spt->filename = nullptr;
    spt->slirp = nullptr;
}

uint32_t tftp_session_age(const TftpSession &s)
{
    return uint32_t(curtime - s.timestamp);
}

// A free slot, or one idle past the limit; with every slot busy, the
// oldest session whose last block already went out (it only waits for a
// final acknowledgement that a client may never send). A session still
// mid-transfer is never taken.
TftpSession *tftp_session_alloc(Slirp *slirp, const SlirpSockAddr *srcsas, uint16_t port)
{
    TftpSession *slot = nullptr;
    for (TftpSession &s : slirp->tftp_sessions) {
        if (!s.slirp || tftp_session_age(s) > TFTP_SESSION_IDLE_MS) {
            slot = &s;
            break;
        }
    }
    if (!slot) {
        for (TftpSession &s : slirp->tftp_sessions) {
            if (s.last_sent && (!slot || tftp_session_age(s) > tftp_session_age(*slot))) {
                slot = &s;
            }
        }
    }
    if (!slot) {
        return nullptr;
    }
    if (slot->slirp) {
        tftp_session_end(slot);
    }
    *slot = {};
    slot->client_addr = *srcsas;
    slot->client_port = port;
    slot->fd = -1;
    slot->block_size = TFTP_BLOCKSIZE_DEFAULT;
    slot->slirp = slirp;
    slot->timestamp = curtime;
    return slot;
}

TftpSession *tftp_session_find(Slirp *slirp, const SlirpSockAddr *srcsas, uint16_t port)
{
    for (TftpSession &s : slirp->tftp_sessions) {
        if (s.slirp && sockaddr_equal(&s.client_addr, srcsas) && s.client_port == port) {
            return &s;
        }
    }
    return nullptr;
}

// A zeroed buffer with room in front for the link, IP and UDP headers of
// the client's family; its data is empty.
mbuf *tftp_prep_reply(TftpSession *spt)
{
    mbuf *m = mbuf_get(spt->slirp);
    if (!m) {
        return nullptr;
    }
    memset(mbuf_start(m), 0, size_t(m->size));
    m->data += 16;
    m->data += spt->client_addr.ss.ss_family == AF_INET6 ? IP6_HLEN : int(sizeof(IpHeader));
    m->data += sizeof(UdpHeader);
    return m;
}

// The reply leaves from the port the answered datagram went to.
void tftp_reply_output(TftpSession *spt, mbuf *m, const mbuf *recv)
{
    Slirp *slirp = spt->slirp;
    const uint16_t sport = reinterpret_cast<const UdpHeader *>(recv->data)->uh_dport;
    if (spt->client_addr.ss.ss_family == AF_INET6) {
        sockaddr_in6 sa6 = {};
        sa6.sin6_family = AF_INET6;
        sa6.sin6_addr = slirp->vhost_addr6;
        sa6.sin6_port = sport;
        sockaddr_in6 da6 = spt->client_addr.sin6;
        da6.sin6_port = spt->client_port;
        udp6_output(nullptr, m, &sa6, &da6);
        return;
    }
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = slirp->vhost_addr;
    sa.sin_port = sport;
    sockaddr_in da = spt->client_addr.sin;
    da.sin_port = spt->client_port;
    udp_output(nullptr, m, &sa, &da, IPTOS_LOWDELAY);
}

void tftp_send_error(TftpSession *spt, uint16_t errorcode, const char *msg, const mbuf *recv)
{
    mbuf *m = tftp_prep_reply(spt);
    if (m) {
        put_be16(m->data, TFTP_ERROR);
        put_be16(m->data + 2, errorcode);
        const size_t len = std::min(strlen(msg), size_t(TFTP_ERRMSG_MAX));
        memcpy(m->data + 4, msg, len);
        m->len = int(4 + len + 1);
        tftp_reply_output(spt, m, recv);
    }
    tftp_session_end(spt);
}

// Sends the block of index block_nr (numbered block_nr + 1 on the wire).
void tftp_send_block(TftpSession *spt, uint32_t block_nr, const mbuf *recv)
{
    mbuf *m = tftp_prep_reply(spt);
    if (!m) {
        return;
    }
    put_be16(m->data, TFTP_DATA);
    put_be16(m->data + 2, uint16_t(block_nr + 1));
    // In 64 bits: files beyond 4 GiB have blocks there.
    const off_t offset = off_t(block_nr) * spt->block_size;
    const ssize_t got = pread(spt->fd, m->data + TFTP_DATA_HDR, spt->block_size, offset);
    if (got < 0) {
        mbuf_free(m);
        tftp_send_error(spt, TFTP_ERR_NOT_FOUND, "File not found", recv);
        return;
    }
    m->len = TFTP_DATA_HDR + int(got);
    tftp_reply_output(spt, m, recv);
    if (block_nr == spt->block_nr) {
        // Moving on: each extra copy of the block just acknowledged will
        // draw one more acknowledgement of it.
        spt->echoes = spt->copies > 0 ? spt->copies - 1 : 0;
        spt->copies = 1;
    } else {
        spt->copies++;
    }
    spt->block_nr = block_nr + 1;
    spt->last_sent = got < spt->block_size;
    spt->timestamp = curtime;
}

void tftp_send_oack(TftpSession *spt, const char *const *keys, const uint64_t *values, int n,
                    const mbuf *recv)
{
    mbuf *m = tftp_prep_reply(spt);
    if (!m) {
        return;
    }
    put_be16(m->data, TFTP_OACK);
    int len = TFTP_HDR;
    for (int i = 0; i < n; i++) {
        const int room = mbuf_room(m) - len;
        len += g_snprintf(reinterpret_cast<char *>(m->data) + len, gulong(room), "%s", keys[i]) + 1;
        len += g_snprintf(reinterpret_cast<char *>(m->data) + len, gulong(mbuf_room(m) - len),
                          "%" PRIu64, values[i]) +
               1;
    }
    m->len = len;
    tftp_reply_output(spt, m, recv);
    spt->copies = 1;
}

// A name with a ".." component, or one that names a directory (empty or
// ending in a slash), could reach outside the served directory.
bool tftp_name_refused(const char *name)
{
    const size_t len = strlen(name);
    if (len == 0 || name[len - 1] == '/') {
        return true;
    }
    for (const char *p = name; *p;) {
        const char *end = strchrnul(p, '/');
        if (end - p == 2 && p[0] == '.' && p[1] == '.') {
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

// The file under the served directory, read-only and never blocking; only
// regular files are served.
int tftp_open(const char *dir, const char *name, struct stat *st)
{
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return -1;
    }
    // Leading slashes name the directory itself, as in dir + "/" + name.
    while (*name == '/') {
        name++;
    }
    const int fd = openat(dfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    close(dfd);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, st) < 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void tftp_handle_rrq(Slirp *slirp, const SlirpSockAddr *srcsas, mbuf *m)
{
    const uint16_t port = reinterpret_cast<const UdpHeader *>(m->data)->uh_sport;
    // A repeated request (the client's timeout) starts the transfer again,
    // but the client still acknowledges what the replaced session sent:
    // its copies of the first reply count as copies of the new one.
    uint32_t old_block_nr = UINT32_MAX;
    uint32_t old_copies = 0;
    if (TftpSession *old = tftp_session_find(slirp, srcsas, port)) {
        old_block_nr = old->block_nr;
        old_copies = old->copies;
        tftp_session_end(old);
    }
    TftpSession *spt = tftp_session_alloc(slirp, srcsas, port);
    if (!spt) {
        return;
    }
    if (!slirp->tftp_prefix) {
        tftp_send_error(spt, TFTP_ERR_ACCESS, "Access violation", m);
        return;
    }
    const char *req = reinterpret_cast<const char *>(m->data) + sizeof(UdpHeader) + TFTP_HDR;
    const int req_len = m->len - int(sizeof(UdpHeader)) - TFTP_HDR;
    const int name_max = std::min(req_len, TFTP_FILENAME_MAX);
    const char *nul = static_cast<const char *>(memchr(req, 0, size_t(std::max(name_max, 0))));
    if (!nul) {
        tftp_send_error(spt, TFTP_ERR_ACCESS, "Access violation", m);
        return;
    }
    const char *name = req;
    int k = int(nul - req) + 1;
    if (req_len - k < 6) {
        tftp_send_error(spt, TFTP_ERR_ACCESS, "Access violation", m);
        return;
    }
    if (g_ascii_strncasecmp(req + k, "octet", 6) != 0) {
        tftp_send_error(spt, TFTP_ERR_MODE, "Unsupported transfer mode", m);
        return;
    }
    k += 6;
    if (tftp_name_refused(name)) {
        tftp_send_error(spt, TFTP_ERR_ACCESS, "Access violation", m);
        return;
    }
    spt->filename = g_strdup_printf("%s/%s", slirp->tftp_prefix, name);
    struct stat st;
    spt->fd = tftp_open(slirp->tftp_prefix, name, &st);
    if (spt->fd < 0) {
        tftp_send_error(spt, TFTP_ERR_NOT_FOUND, "File not found", m);
        return;
    }
    if (req[req_len - 1] != 0) {
        tftp_send_error(spt, TFTP_ERR_ACCESS, "Access violation", m);
        return;
    }

    const char *keys[TFTP_OPTIONS_MAX];
    uint64_t values[TFTP_OPTIONS_MAX];
    int nb_options = 0;
    while (k < req_len && nb_options < TFTP_OPTIONS_MAX) {
        const char *key = req + k;
        k += int(strlen(key)) + 1;
        if (k >= req_len) {
            tftp_send_error(spt, TFTP_ERR_ACCESS, "Access violation", m);
            return;
        }
        const char *value = req + k;
        k += int(strlen(value)) + 1;
        if (g_ascii_strcasecmp(key, "tsize") == 0) {
            uint64_t tsize = g_ascii_strtoull(value, nullptr, 10);
            if (tsize == 0) {
                tsize = uint64_t(st.st_size);
            }
            keys[nb_options] = "tsize";
            values[nb_options++] = tsize;
        } else if (g_ascii_strcasecmp(key, "blksize") == 0) {
            const long blksize = strtol(value, nullptr, 10);
            if (blksize > 0) {
                spt->block_size = uint16_t(std::min<long>(blksize, TFTP_BLOCKSIZE_MAX));
                keys[nb_options] = "blksize";
                values[nb_options++] = spt->block_size;
            }
        }
    }
    if (nb_options > 0) {
        tftp_send_oack(spt, keys, values, nb_options, m);
    } else {
        tftp_send_block(spt, 0, m);
    }
    if (spt->slirp && spt->copies > 0 && spt->block_nr == old_block_nr) {
        spt->copies += old_copies;
    }
}

void tftp_handle_ack(Slirp *slirp, const SlirpSockAddr *srcsas, mbuf *m)
{
    const uint16_t port = reinterpret_cast<const UdpHeader *>(m->data)->uh_sport;
    TftpSession *spt = tftp_session_find(slirp, srcsas, port);
    if (!spt || m->len < int(sizeof(UdpHeader)) + TFTP_DATA_HDR) {
        return;
    }
    const uint16_t acked = be16(m->data + sizeof(UdpHeader) + TFTP_HDR);
    if (acked == uint16_t(spt->block_nr)) {
        if (spt->last_sent) {
            // The client has the whole file.
            tftp_session_end(spt);
            return;
        }
        tftp_send_block(spt, spt->block_nr, m);
    } else if (spt->block_nr > 0 && acked == uint16_t(spt->block_nr - 1)) {
        if (spt->echoes > 0) {
            // The client's answer to a copy of that block we resent.
            spt->echoes--;
            return;
        }
        // The block after the acknowledged one was lost (or is late): send
        // it again.
        tftp_send_block(spt, spt->block_nr - 1, m);
    }
}

void tftp_handle_error(Slirp *slirp, const SlirpSockAddr *srcsas, mbuf *m)
{
    const uint16_t port = reinterpret_cast<const UdpHeader *>(m->data)->uh_sport;
    if (TftpSession *spt = tftp_session_find(slirp, srcsas, port)) {
        tftp_session_end(spt);
    }
}

} // namespace

void tftp_input(const SlirpSockAddr *srcsas, mbuf *m)
{
    if (m->len < int(sizeof(UdpHeader)) + TFTP_HDR) {
        return;
    }
    switch (be16(m->data + sizeof(UdpHeader))) {
    case TFTP_RRQ:
        tftp_handle_rrq(m->slirp, srcsas, m);
        break;
    case TFTP_ACK:
        tftp_handle_ack(m->slirp, srcsas, m);
        break;
    case TFTP_ERROR:
        tftp_handle_error(m->slirp, srcsas, m);
        break;
    default:
        break;
    }
}

void tftp_cleanup(Slirp *slirp)
{
    for (TftpSession &s : slirp->tftp_sessions) {
        if (s.slirp) {
            tftp_session_end(&s);
        }
    }
}
