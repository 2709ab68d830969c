// The socket back-end.  Every handler runs on the main thread from the main
// loop's descriptor polling; receive runs on the thread holding the big
// lock.  A client reads its socket while read_poll is set and pauses after a
// frame its peer has queued, until that frame's completion; it watches for
// writability while write_poll is set, after a send that could not finish,
// and flushes its queue when the socket takes bytes again.
//
// A listen= client has no data socket and its link down until a peer
// connects; the end of that connection brings the link down again and
// listens for the next peer.  A connect= client whose connection ends
// stays down.
#include "util/osdep.h"

#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "monitor/monitor.h"
#include "net/stream-reader.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/oslib.h"

struct NetSocketState {
    NetClientState nc;
    int listen_fd;
    int fd;
    StreamReadState rs;
    // Bytes of the outgoing stream frame, its length field included,
    // already written.
    unsigned int send_index;
    struct sockaddr_in dgram_dst;
    void (*send_fn)(void *opaque);
    bool read_poll;
    bool write_poll;
};

namespace {

constexpr uint32_t STREAM_LEN_SIZE = 4;

NetSocketState *as_socket(NetClientState *nc)
{
    return reinterpret_cast<NetSocketState *>(nc);
}

void net_socket_writable(void *opaque);

// A completion may come after the connection ended: there is nothing to
// watch then.
void net_socket_update_handlers(NetSocketState *s)
{
    if (s->fd == -1) {
        return;
    }
    zyva_set_fd_handler(s->fd, s->read_poll ? s->send_fn : nullptr,
                        s->write_poll ? net_socket_writable : nullptr, s);
}

void net_socket_read_poll(NetSocketState *s, bool enable)
{
    s->read_poll = enable;
    net_socket_update_handlers(s);
}

void net_socket_write_poll(NetSocketState *s, bool enable)
{
    s->write_poll = enable;
    net_socket_update_handlers(s);
}

void net_socket_send(void *opaque);
void net_socket_send_dgram(void *opaque);

// Starts reading a stream.
void net_socket_connected(void *opaque)
{
    auto *s = static_cast<NetSocketState *>(opaque);
    s->send_fn = net_socket_send;
    net_socket_read_poll(s, true);
}

void net_socket_writable(void *opaque)
{
    auto *s = static_cast<NetSocketState *>(opaque);
    net_socket_write_poll(s, false);
    // A send while the connection was being made replaced the watch that
    // starts reading: writability now means it is made.
    if (!s->send_fn) {
        net_socket_connected(s);
    }
    net_flush_queued_packets(&s->nc);
}

ssize_t net_socket_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NetSocketState *s = as_socket(nc);
    uint32_t len = htonl(size);
    struct iovec iov[] = {
        {&len, STREAM_LEN_SIZE},
        {const_cast<uint8_t *>(buf), size},
    };
    size_t remaining = STREAM_LEN_SIZE + size - s->send_index;
    ssize_t ret = iov_send_recv(s->fd, iov, 2, s->send_index, remaining, true);
    if (ret == -1 && errno == EAGAIN) {
        ret = 0;
    } else if (ret == -1) {
        s->send_index = 0;
        return -errno;
    }
    if (size_t(ret) < remaining) {
        // Offered again by the flush, which resumes at send_index.
        s->send_index += ret;
        net_socket_write_poll(s, true);
        return 0;
    }
    s->send_index = 0;
    return size;
}

ssize_t net_socket_receive_dgram(NetClientState *nc, const uint8_t *buf, size_t size)
{
    NetSocketState *s = as_socket(nc);
    // An fd= socket has no destination: its own connected peer is meant.
    bool has_dst = s->dgram_dst.sin_family == AF_INET;
    ssize_t ret;
    do {
        ret = has_dst ? sendto(s->fd, buf, size, 0,
                               reinterpret_cast<const struct sockaddr *>(&s->dgram_dst),
                               sizeof(s->dgram_dst))
                      : send(s->fd, buf, size, 0);
    } while (ret == -1 && errno == EINTR);
    if (ret == -1 && errno == EAGAIN) {
        net_socket_write_poll(s, true);
        return 0;
    }
    return ret;
}

void net_socket_send_completed(NetClientState *nc, ssize_t len)
{
    NetSocketState *s = as_socket(nc);
    if (!s->read_poll) {
        net_socket_read_poll(s, true);
    }
}

void net_socket_frame_done(StreamReadState *rs)
{
    auto *s = reinterpret_cast<NetSocketState *>(reinterpret_cast<char *>(rs) -
                                                 offsetof(NetSocketState, rs));
    // An empty frame is dropped: sending it would answer 0, which means
    // "queued", and reading would wait for a completion that never comes.
    if (rs->packet_len == 0) {
        return;
    }
    if (net_send_packet_async(&s->nc, rs->buf, rs->packet_len, net_socket_send_completed) == 0) {
        net_socket_read_poll(s, false);
    }
}

void net_socket_accept(void *opaque);

// What a stream peer left behind is dropped: the half-written frame (the
// next peer starts at a length field) and the packets queued for the
// socket, which the flush completes now that the link is down.
void net_socket_end_connection(NetSocketState *s)
{
    s->read_poll = false;
    s->write_poll = false;
    net_socket_update_handlers(s);
    if (s->listen_fd != -1) {
        zyva_set_fd_handler(s->listen_fd, net_socket_accept, nullptr, s);
    }
    close(s->fd);
    s->fd = -1;
    net_stream_reader_init(&s->rs, net_socket_frame_done, false);
    s->nc.link_down = 1;
    s->nc.info_text[0] = '\0';
    s->send_index = 0;
    net_flush_queued_packets(&s->nc);
}

void net_socket_send(void *opaque)
{
    auto *s = static_cast<NetSocketState *>(opaque);
    uint8_t buf[NET_BUFSIZE];
    ssize_t size = recv(s->fd, buf, sizeof(buf), 0);
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // A connect= client is not connected again.
    if (size <= 0 || net_stream_reader_fill(&s->rs, buf, size) == -1) {
        net_socket_end_connection(s);
    }
}

// True when the socket is shut down for reading: then it reads 0 for ever,
// where an empty datagram reads 0 once.
bool net_socket_read_shut(int fd)
{
    struct pollfd pfd = {.fd = fd, .events = POLLRDHUP, .revents = 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLRDHUP);
}

void net_socket_send_dgram(void *opaque)
{
    auto *s = static_cast<NetSocketState *>(opaque);
    ssize_t size = recv(s->fd, s->rs.buf, sizeof(s->rs.buf), 0);
    if (size < 0) {
        return;
    }
    if (size == 0) {
        // Any host program may send an empty datagram to the port or the
        // group; it must not end the link.
        if (net_socket_read_shut(s->fd)) {
            s->read_poll = false;
            s->write_poll = false;
            net_socket_update_handlers(s);
        }
        return;
    }
    if (net_send_packet_async(&s->nc, s->rs.buf, size, net_socket_send_completed) == 0) {
        net_socket_read_poll(s, false);
    }
}

void net_socket_cleanup(NetClientState *nc)
{
    NetSocketState *s = as_socket(nc);
    if (s->fd != -1) {
        s->read_poll = false;
        s->write_poll = false;
        net_socket_update_handlers(s);
        close(s->fd);
        s->fd = -1;
    }
    if (s->listen_fd != -1) {
        zyva_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
        close(s->listen_fd);
        s->listen_fd = -1;
    }
}

const NetClientInfo net_socket_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetSocketState),
    .receive = net_socket_receive,
    .cleanup = net_socket_cleanup,
};

const NetClientInfo net_dgram_socket_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(NetSocketState),
    .receive = net_socket_receive_dgram,
    .cleanup = net_socket_cleanup,
};

NetSocketState *net_socket_new(const NetClientInfo *info, NetClientState *peer, const char *model,
                               const char *name, int fd)
{
    NetClientState *nc = net_client_new(info, peer, model, name);
    NetSocketState *s = as_socket(nc);
    snprintf(nc->info_text, sizeof(nc->info_text), "socket: fd=%d", fd);
    s->fd = fd;
    s->listen_fd = -1;
    net_stream_reader_init(&s->rs, net_socket_frame_done, false);
    return s;
}

NetSocketState *net_socket_fd_init_dgram(NetClientState *peer, const char *model, const char *name,
                                         int fd, bool is_connected)
{
    NetSocketState *s = net_socket_new(&net_dgram_socket_info, peer, model, name, fd);
    s->send_fn = net_socket_send_dgram;
    net_socket_read_poll(s, true);
    return s;
}

NetSocketState *net_socket_fd_init_stream(NetClientState *peer, const char *model, const char *name,
                                          int fd, bool is_connected)
{
    NetSocketState *s = net_socket_new(&net_socket_info, peer, model, name, fd);
    socket_set_nodelay(fd);
    if (is_connected) {
        net_socket_connected(s);
    } else {
        zyva_set_fd_handler(fd, nullptr, net_socket_connected, s);
    }
    return s;
}

void net_socket_accept(void *opaque)
{
    auto *s = static_cast<NetSocketState *>(opaque);
    struct sockaddr_in saddr;
    int fd;
    do {
        socklen_t len = sizeof(saddr);
        fd = zyva_accept(s->listen_fd, reinterpret_cast<struct sockaddr *>(&saddr), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return;
    }
    // One connection at a time.
    zyva_set_fd_handler(s->listen_fd, nullptr, nullptr, nullptr);
    // Linux does not pass the listener's non-blocking mode on, and a
    // blocking stream would stall the main loop behind a slow peer.
    zyva_set_nonblock(fd);
    s->fd = fd;
    s->nc.link_down = 0;
    net_socket_connected(s);
    snprintf(s->nc.info_text, sizeof(s->nc.info_text), "socket: connection from %s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
}

// A non-blocking stream socket for host_str, whose address goes to *saddr;
// -1 with errp set if the address does not parse or the socket cannot be made.
int open_stream_socket(struct sockaddr_in *saddr, const char *host_str, Error **errp)
{
    if (parse_host_port(saddr, host_str, errp) < 0) {
        return -1;
    }
    int fd = zyva_socket(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error_set_errno(errp, errno, "can't create stream socket");
        return -1;
    }
    zyva_set_nonblock(fd);
    return fd;
}

int net_socket_listen_init(NetClientState *peer, const char *model, const char *name,
                           const char *host_str, Error **errp)
{
    struct sockaddr_in saddr;
    int fd = open_stream_socket(&saddr, host_str, errp);
    if (fd < 0) {
        return -1;
    }
    socket_set_fast_reuse(fd);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof(saddr)) < 0) {
        error_set_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(saddr.sin_addr));
        close(fd);
        return -1;
    }
    if (listen(fd, 0) < 0) {
        error_set_errno(errp, errno, "can't listen on socket");
        close(fd);
        return -1;
    }
    NetClientState *nc = net_client_new(&net_socket_info, peer, model, name);
    NetSocketState *s = as_socket(nc);
    s->fd = -1;
    s->listen_fd = fd;
    nc->link_down = 1;
    nc->info_text[0] = '\0';
    net_stream_reader_init(&s->rs, net_socket_frame_done, false);
    zyva_set_fd_handler(s->listen_fd, net_socket_accept, nullptr, s);
    return 0;
}

int net_socket_connect_init(NetClientState *peer, const char *model, const char *name,
                            const char *host_str, Error **errp)
{
    struct sockaddr_in saddr;
    int fd = open_stream_socket(&saddr, host_str, errp);
    if (fd < 0) {
        return -1;
    }
    bool connected = true;
    while (connect(fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof(saddr)) < 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EINPROGRESS || errno == EAGAIN || errno == EALREADY) {
            connected = false;
            break;
        }
        error_set_errno(errp, errno, "can't connect socket");
        close(fd);
        return -1;
    }
    NetSocketState *s = net_socket_fd_init(peer, model, name, fd, connected, errp);
    if (!s) {
        return -1;
    }
    snprintf(s->nc.info_text, sizeof(s->nc.info_text), "socket: connect to %s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return 0;
}

int net_socket_mcast_init(NetClientState *peer, const char *model, const char *name,
                          const char *host_str, const char *localaddr_str, Error **errp)
{
    struct sockaddr_in saddr;
    if (parse_host_port(&saddr, host_str, errp) < 0) {
        return -1;
    }
    struct in_addr localaddr;
    if (localaddr_str && inet_pton(AF_INET, localaddr_str, &localaddr) != 1) {
        error_set_generic(errp, "localaddr '%s' is not a valid IPv4 address", localaddr_str);
        return -1;
    }
    int fd = net_socket_mcast_create(&saddr, localaddr_str ? &localaddr : nullptr, errp);
    if (fd < 0) {
        return -1;
    }
    NetSocketState *s = net_socket_fd_init(peer, model, name, fd, false, errp);
    if (!s) {
        return -1;
    }
    s->dgram_dst = saddr;
    snprintf(s->nc.info_text, sizeof(s->nc.info_text), "socket: mcast=%s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return 0;
}

int net_socket_udp_init(NetClientState *peer, const char *model, const char *name,
                        const char *rhost, const char *lhost, Error **errp)
{
    struct sockaddr_in laddr, raddr;
    if (parse_host_port(&laddr, lhost, errp) < 0 || parse_host_port(&raddr, rhost, errp) < 0) {
        return -1;
    }
    int fd = zyva_socket(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        error_set_errno(errp, errno, "can't create datagram socket");
        return -1;
    }
    if (socket_set_fast_reuse(fd) < 0) {
        error_set_errno(errp, errno, "can't set socket option SO_REUSEADDR");
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&laddr), sizeof(laddr)) < 0) {
        error_set_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(laddr.sin_addr));
        close(fd);
        return -1;
    }
    zyva_set_nonblock(fd);
    NetSocketState *s = net_socket_fd_init(peer, model, name, fd, false, errp);
    if (!s) {
        return -1;
    }
    s->dgram_dst = raddr;
    snprintf(s->nc.info_text, sizeof(s->nc.info_text), "socket: udp=%s:%d",
             inet_ntoa(raddr.sin_addr), ntohs(raddr.sin_port));
    return 0;
}

} // namespace

NetSocketState *net_socket_fd_init(NetClientState *peer, const char *model, const char *name,
                                   int fd, bool is_connected, Error **errp)
{
    int so_type = -1;
    socklen_t optlen = sizeof(so_type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &so_type, &optlen) < 0) {
        error_set_errno(errp, errno, "can't get socket option SO_TYPE");
        close(fd);
        return nullptr;
    }
    switch (so_type) {
    case SOCK_DGRAM:
        return net_socket_fd_init_dgram(peer, model, name, fd, is_connected);
    case SOCK_STREAM:
        return net_socket_fd_init_stream(peer, model, name, fd, is_connected);
    default:
        error_set_generic(errp, "socket type=%d for fd=%d must be either SOCK_DGRAM or SOCK_STREAM",
                          so_type, fd);
        close(fd);
        return nullptr;
    }
}

int net_socket_mcast_create(const struct sockaddr_in *mcastaddr, const struct in_addr *localaddr,
                            Error **errp)
{
    if (!IN_MULTICAST(ntohl(mcastaddr->sin_addr.s_addr))) {
        error_set_generic(errp,
                          "specified mcastaddr %s (0x%08x) does not contain a multicast address",
                          inet_ntoa(mcastaddr->sin_addr), ntohl(mcastaddr->sin_addr.s_addr));
        return -1;
    }
    int fd = zyva_socket(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        error_set_errno(errp, errno, "can't create datagram socket");
        return -1;
    }
    // Every instance on the host binds the same group and port.
    int val = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof(val)) < 0) {
        error_set_errno(errp, errno, "can't set socket option SO_REUSEADDR");
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(mcastaddr), sizeof(*mcastaddr)) < 0) {
        error_set_errno(errp, errno, "can't bind ip=%s to socket", inet_ntoa(mcastaddr->sin_addr));
        close(fd);
        return -1;
    }
    struct ip_mreq imr = {};
    imr.imr_multiaddr = mcastaddr->sin_addr;
    imr.imr_interface.s_addr = localaddr ? localaddr->s_addr : htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &imr, sizeof(imr)) < 0) {
        error_set_errno(errp, errno, "can't add socket to multicast group %s",
                        inet_ntoa(imr.imr_multiaddr));
        close(fd);
        return -1;
    }
    // Instances on the same host see each other.
    uint8_t loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        error_set_errno(errp, errno, "can't force multicast message to loopback");
        close(fd);
        return -1;
    }
    if (localaddr &&
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, localaddr, sizeof(*localaddr)) < 0) {
        error_set_errno(errp, errno, "can't set the default network send interface");
        close(fd);
        return -1;
    }
    zyva_set_nonblock(fd);
    return fd;
}

int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    g_assert(netdev->type == NET_CLIENT_DRIVER_SOCKET);
    const NetdevSocketOptions *sock = &netdev->u.socket;
    if (sock->has_fd + sock->has_listen + sock->has_connect + sock->has_mcast + sock->has_udp !=
        1) {
        error_set_generic(errp, "exactly one of listen=, connect=, mcast= or udp= is required");
        return -1;
    }
    if (sock->has_localaddr && !sock->has_mcast && !sock->has_udp) {
        error_set_generic(errp, "localaddr= is only valid with mcast= or udp=");
        return -1;
    }
    if (sock->has_fd) {
        int fd = monitor_fd_param(monitor_cur(), sock->fd, errp);
        if (fd == -1) {
            return -1;
        }
        zyva_set_nonblock(fd);
        return net_socket_fd_init(peer, "socket", name, fd, true, errp) ? 0 : -1;
    }
    if (sock->has_listen) {
        return net_socket_listen_init(peer, "socket", name, sock->listen, errp);
    }
    if (sock->has_connect) {
        return net_socket_connect_init(peer, "socket", name, sock->connect, errp);
    }
    if (sock->has_mcast) {
        return net_socket_mcast_init(peer, "socket", name, sock->mcast,
                                     sock->has_localaddr ? sock->localaddr : nullptr, errp);
    }
    if (!sock->has_localaddr) {
        error_set_generic(errp, "localaddr= is mandatory with udp=");
        return -1;
    }
    return net_socket_udp_init(peer, "socket", name, sock->udp, sock->localaddr, errp);
}
