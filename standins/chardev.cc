// Stand-in for the character devices: a registry of labels, single
// front-end binding, and a listening TCP socket device for the test
// protocol.
#include "util/osdep.h"

#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "standins/chardev.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

std::vector<Chardev *> &chardevs()
{
    static auto *list = new std::vector<Chardev *>;
    return *list;
}

Chardev *chardev_alloc(const char *label)
{
    Chardev *chr = g_new0(Chardev, 1);
    chr->label = g_strdup(label);
    chr->listen_fd = -1;
    chr->conn_fd = -1;
    chardevs().push_back(chr);
    return chr;
}

void chr_event(Chardev *chr, ChrEvent event)
{
    CharFrontEnd *fe = chr->fe;
    if (fe && fe->chr_event) {
        fe->chr_event(fe->opaque, event);
    }
}

void chr_disconnect(Chardev *chr)
{
    if (chr->conn_fd < 0) {
        return;
    }
    zyva_set_fd_handler(chr->conn_fd, nullptr, nullptr, nullptr);
    close(chr->conn_fd);
    chr->conn_fd = -1;
    chr_event(chr, CHR_EVENT_CLOSED);
}

void chr_readable(void *opaque)
{
    auto *chr = static_cast<Chardev *>(opaque);
    CharFrontEnd *fe = chr->fe;
    uint8_t buf[4096];
    size_t want = sizeof(buf);
    if (fe && fe->chr_can_read) {
        want = std::min<size_t>(want, size_t(std::max(0, fe->chr_can_read(fe->opaque))));
        if (want == 0) {
            return;
        }
    }
    ssize_t n = recv(chr->conn_fd, buf, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        chr_disconnect(chr);
        return;
    }
    if (fe && fe->chr_read) {
        fe->chr_read(fe->opaque, buf, int(n));
    }
}

void chr_accept(void *opaque)
{
    auto *chr = static_cast<Chardev *>(opaque);
    int fd = accept4(chr->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (chr->conn_fd >= 0) {
        // One client at a time, as a server socket device serves them.
        close(fd);
        return;
    }
    chr->conn_fd = fd;
    zyva_set_fd_handler(fd, chr_readable, nullptr, chr);
    if (chr->fe && chr->fe->fe_open) {
        chr_event(chr, CHR_EVENT_OPENED);
    }
}

// "tcp:HOST:PORT,server[,nowait]" with any further options ignored.
bool parse_tcp_server(const char *filename, std::string *host, std::string *port)
{
    if (!g_str_has_prefix(filename, "tcp:")) {
        return false;
    }
    g_auto(GStrv) parts = g_strsplit(filename + 4, ",", -1);
    const char *addr = parts[0];
    const char *colon = strrchr(addr, ':');
    if (!colon) {
        return false;
    }
    bool server = false;
    for (int i = 1; parts[i]; i++) {
        server |= strcmp(parts[i], "server") == 0;
    }
    if (!server) {
        return false;
    }
    *host = std::string(addr, colon);
    *port = colon + 1;
    return !port->empty();
}

int tcp_listen(const std::string &host, const std::string &port)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0 || listen(fd, 1) < 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

} // namespace

Chardev *zyva_chr_find(const char *label)
{
    for (Chardev *chr : chardevs()) {
        if (strcmp(chr->label, label) == 0) {
            return chr;
        }
    }
    return nullptr;
}

bool zyva_chr_fe_init(CharFrontEnd *fe, Chardev *chr, Error **errp)
{
    if (chr) {
        if (chr->fe) {
            error_set_generic(errp, "Device '%s' is in use", chr->label);
            return false;
        }
        chr->fe = fe;
    }
    fe->tag = 0;
    fe->chr = chr;
    return true;
}

void zyva_chr_fe_deinit(CharFrontEnd *fe, bool del)
{
    Chardev *chr = fe->chr;
    if (!chr) {
        return;
    }
    if (chr->fe == fe) {
        chr->fe = nullptr;
    }
    fe->chr = nullptr;
    if (del) {
        auto &list = chardevs();
        std::erase(list, chr);
        if (chr->conn_fd >= 0) {
            zyva_set_fd_handler(chr->conn_fd, nullptr, nullptr, nullptr);
            close(chr->conn_fd);
        }
        if (chr->listen_fd >= 0) {
            zyva_set_fd_handler(chr->listen_fd, nullptr, nullptr, nullptr);
            close(chr->listen_fd);
        }
        g_free(chr->label);
        g_free(chr);
    }
}

Chardev *zyva_chr_standin_new(const char *label)
{
    g_assert(label && !zyva_chr_find(label));
    return chardev_alloc(label);
}

Chardev *zyva_chr_new(const char *label, const char *filename)
{
    std::string host, port;
    if (!parse_tcp_server(filename, &host, &port)) {
        error_report("chardev: unsupported backend '%s'", filename);
        return nullptr;
    }
    if (zyva_chr_find(label)) {
        error_report("attempt to add duplicate property '%s' to object (type 'container')", label);
        return nullptr;
    }
    int fd = tcp_listen(host, port);
    if (fd < 0) {
        error_report("Failed to bind socket: %s", strerror(errno));
        return nullptr;
    }
    Chardev *chr = chardev_alloc(label);
    chr->listen_fd = fd;
    zyva_set_fd_handler(fd, chr_accept, nullptr, chr);
    return chr;
}

void zyva_chr_fe_set_handlers(CharFrontEnd *b, IOCanReadHandler *fd_can_read,
                              IOReadHandler *fd_read, IOEventHandler *fd_event,
                              BackendChangeHandler *be_change, void *opaque, GMainContext *context,
                              bool set_open)
{
    g_assert(!context);
    b->chr_can_read = fd_can_read;
    b->chr_read = fd_read;
    b->chr_event = fd_event;
    b->chr_be_change = be_change;
    b->opaque = opaque;
    if (set_open) {
        b->fe_open = (fd_can_read || fd_read || fd_event || opaque) ? 1 : 0;
    }
    if (b->fe_open && b->chr && b->chr->conn_fd >= 0) {
        chr_event(b->chr, CHR_EVENT_OPENED);
    }
}

int zyva_chr_fe_write_all(CharFrontEnd *be, const uint8_t *buf, int len)
{
    Chardev *chr = be->chr;
    if (!chr || chr->conn_fd < 0) {
        return 0;
    }
    int done = 0;
    while (done < len) {
        ssize_t n = send(chr->conn_fd, buf + done, size_t(len - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd p = {chr->conn_fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        return -1;
    }
    return done;
}

bool zyva_chr_fe_has_chardev(CharFrontEnd *be)
{
    return be->chr != nullptr;
}

void zyva_chr_fe_set_echo(CharFrontEnd *be, bool echo)
{
    if (be->chr) {
        be->chr->echo = echo;
    }
}

int zyva_chr_standin_port(Chardev *chr)
{
    if (chr->listen_fd < 0) {
        return -1;
    }
    sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    if (getsockname(chr->listen_fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0) {
        return -1;
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}
