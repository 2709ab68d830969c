// Socket addresses: parsing the address texts, resolving them, opening
// listening, connected and datagram sockets, and turning a socket's bound
// or peer address back into a record.
#include "util/osdep.h"

#include "util/sockets.h"

#include "monitor/monitor.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/oslib.h"
#include "zapi/clone-visitor.h"
#include "zapi-gen/zapi-visit-common.h"
#include "zapi-gen/zapi-visit-sockets.h"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Longest host and port texts of the internet address syntax.
constexpr size_t kHostMax = 64;
constexpr size_t kPortMax = 32;
// Buffers of the numeric form of a host address.
constexpr size_t kNumericHostMax = 1025;
constexpr size_t kNumericServMax = 32;
constexpr int kPortLast = 65535;

static_assert(sizeof(struct sockaddr_storage) == 128,
              "a socket's address is read into 128 bytes");

// ---------------------------------------------------------------------------
// Address texts

// Takes the text before the first `stop` (or the end) when it is 1 to max
// characters long.
bool take_field(std::string_view &rest, char stop, size_t max, std::string_view *field)
{
    // Without a `stop`, find() returns npos, and the minimum turns that into the whole rest.
    size_t n = std::min(rest.find(stop), rest.size());
    if (n == 0 || n > max) {
        return false;
    }
    *field = rest.substr(0, n);
    // The stop character itself stays in rest for take_char() or the option parser. On failure
    // rest is left untouched.
    rest.remove_prefix(n);
    return true;
}

// Consumes c when it comes next; otherwise rest stays as it was, which lets inet_parse() try one
// form after another.
bool take_char(std::string_view &rest, char c)
{
    if (rest.empty() || rest.front() != c) {
        return false;
    }
    rest.remove_prefix(1);
    return true;
}

// optstr is the text right after the flag's name: empty or "=on" up to the
// next ',' is true, "=off" false.
int inet_parse_flag(const char *flagname, const char *optstr, bool *val, Error **errp)
{
    // The flag's value ends at the next comma, so for ",ipv4=off,ipv6" the text handed in is
    // "=off,ipv6" and the value compared is "=off".
    const char *end = strchr(optstr, ',');
    size_t len;
    if (end) {
        // An empty option after the flag ("ipv6,,x") is refused.
        if (end[1] == ',') {
            error_set_generic(errp, "error parsing '%s' flag '%s'", flagname, optstr);
            return -1;
        }
        len = static_cast<size_t>(end - optstr);
    } else {
        len = strlen(optstr);
    }
    std::string_view value(optstr, len);
    // Both accepted spellings are compared whole: "=yes" is an error, and so is the "x" left over
    // from "ipv4x".
    if (value.empty() || value == "=on") {
        *val = true;
    } else if (value == "=off") {
        *val = false;
    } else {
        error_set_generic(errp, "error parsing '%s' flag '%s'", flagname, optstr);
        return -1;
    }
    return 0;
}

// Reads the options that follow the port; unknown text there is ignored.
int inet_parse_options(InetSocketAddress *addr, const char *optstr, Error **errp)
{
    // The options are searched by name, so their order does not matter and the first occurrence
    // counts. The leading comma in the pattern ties the match to the start of an option.
    if (const char *h = strstr(optstr, ",to=")) {
        h += strlen(",to=");
        const char *end;
        int32_t to;
        // The number must be followed by the end of the text or by another option, so "to=59x" is
        // refused. The range check comes before the cast to 16 bits, which would otherwise turn
        // 65537 into 1.
        if (zyva_strtoint(h, &end, 10, &to) < 0 || (*end != '\0' && *end != ',') ||
            to < 0 || to > kPortLast) {
            error_set_generic(errp, "error parsing to= argument");
            return -1;
        }
        addr->has_to = true;
        addr->to = static_cast<uint16_t>(to);
    }
    if (const char *h = strstr(optstr, ",ipv4")) {
        if (inet_parse_flag("ipv4", h + strlen(",ipv4"), &addr->ipv4, errp) < 0) {
            return -1;
        }
        // Marks the flag as given. A has_ flag that stays false means "not specified", which
        // inet_ai_family_from_address() treats differently from "off".
        addr->has_ipv4 = true;
    }
    if (const char *h = strstr(optstr, ",ipv6")) {
        if (inet_parse_flag("ipv6", h + strlen(",ipv6"), &addr->ipv6, errp) < 0) {
            return -1;
        }
        addr->has_ipv6 = true;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Resolution

int inet_ai_family_from_address(const InetSocketAddress *addr, Error **errp)
{
    bool v4_on = addr->has_ipv4 && addr->ipv4;
    bool v4_off = addr->has_ipv4 && !addr->ipv4;
    bool v6_on = addr->has_ipv6 && addr->ipv6;
    bool v6_off = addr->has_ipv6 && !addr->ipv6;
    if (v4_off && v6_off) {
        error_set_generic(errp, "Cannot disable IPv4 and IPv6 at same time");
        return PF_UNSPEC;
    }
    if (v4_on && v6_on) {
        // A wildcard IPv6 socket takes IPv4 too, in one port.
        return !addr->host || !addr->host[0] ? PF_INET6 : PF_UNSPEC;
    }
    // Reached with at most one family on and one off, so wanting IPv6 and refusing IPv4 come to
    // the same thing.
    if (v6_on || v4_off) {
        return PF_INET6;
    }
    if (v4_on || v6_off) {
        return PF_INET;
    }
    return PF_UNSPEC;
}

// Checks numeric ports only. A missing port passes, and so does text that is not a number, such as
// "http", which is left for getaddrinfo() to look up as a service name.
bool inet_port_in_range(const char *port, Error **errp)
{
    if (!port) {
        return true;
    }
    int64_t value;
    int rc = zyva_strtoi64(port, nullptr, 10, &value);
    if (rc < 0 && rc != -ERANGE) {
        return true;
    }
    // -ERANGE means a number too large even for 64 bits, so it is out of range as well and not a
    // service name.
    if (rc == -ERANGE || value < 0 || value > kPortLast) {
        error_set_generic(errp, "port %s out of range", port);
        return false;
    }
    return true;
}

namespace {

// Resolution results, freed when they go out of scope.
struct AddrInfoList {
    struct addrinfo *head = nullptr;

    AddrInfoList() = default;
    // Copying is disabled because two owners would free the same list.
    AddrInfoList(const AddrInfoList &) = delete;
    AddrInfoList &operator=(const AddrInfoList &) = delete;
    ~AddrInfoList()
    {
        if (head) {
            // The destructor runs after a return statement has been evaluated, so without this the
            // errno meant for the caller could be overwritten by freeaddrinfo().
            int saved_errno = errno;
            freeaddrinfo(head);
            errno = saved_errno;
        }
    }
};

// Resolves host and port, reporting a failure under shown_host.
bool resolve(const char *host, const char *port, const struct addrinfo &hints,
             const char *shown_host, AddrInfoList *out, Error **errp)
{
    // host and port may each be null, in the way getaddrinfo() allows. The message needs a text
    // even then, which is why shown_host is passed separately.
    if (!inet_port_in_range(port, errp)) {
        out->head = nullptr;
        return false;
    }
    int rc = getaddrinfo(host, port, &hints, &out->head);
    if (rc != 0) {
        // After a failure the output pointer is not to be relied on; null keeps the destructor
        // from freeing it.
        out->head = nullptr;
        error_set_generic(errp, "address resolution failed for %s:%s: %s", shown_host,
                          port ? port : "", gai_strerror(rc));
        return false;
    }
    return true;
}

// Closes fd keeping errno, for failure paths that report it.
void close_keep_errno(int fd)
{
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
}

// ---------------------------------------------------------------------------
// Listening

int inet_getport(const struct addrinfo *e)
{
    switch (e->ai_family) {
    case PF_INET6:
        return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(e->ai_addr)->sin6_port);
    case PF_INET:
        return ntohs(reinterpret_cast<const struct sockaddr_in *>(e->ai_addr)->sin_port);
    default:
        return 0;
    }
}

// Rewrites the port inside the resolved address, so that one getaddrinfo() result can serve a
// whole range of ports.
void inet_setport(struct addrinfo *e, int port)
{
    switch (e->ai_family) {
    case PF_INET6:
        reinterpret_cast<struct sockaddr_in6 *>(e->ai_addr)->sin6_port = htons(port);
        break;
    case PF_INET:
        reinterpret_cast<struct sockaddr_in *>(e->ai_addr)->sin_port = htons(port);
        break;
    }
}

// Binds s to e.  An IPv6 socket also takes IPv4 unless the address asks
// for one family only; when the IPv4 side of the port is taken it settles
// for IPv6 alone.
int try_bind(int s, const InetSocketAddress *saddr, const struct addrinfo *e)
{
    // "Both" means that neither flag was given or that both are on. A single flag, whether on or
    // off, narrows the socket to one family.
    bool both = (!saddr->has_ipv4 && !saddr->has_ipv6) ||
                (saddr->has_ipv4 && saddr->ipv4 && saddr->has_ipv6 && saddr->ipv6);
    int v6only = both ? 0 : 1;
    for (;;) {
        if (e->ai_family == PF_INET6) {
            // Has to come before bind(), which fixes the socket's address. It is set on each pass
            // because the retry below changes the value.
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
        }
        int rc = bind(s, e->ai_addr, e->ai_addrlen);
        if (rc == 0) {
            return 0;
        }
        // The retry happens once at most: it needs v6only to be 0 and sets it to 1. If IPv4 port
        // 5900 is taken, the first bind fails with EADDRINUSE and the second asks for the IPv6
        // side alone. errno is still that of the last bind, which inet_listen_saddr() reads.
        if (e->ai_family != PF_INET6 || errno != EADDRINUSE || v6only) {
            return rc;
        }
        v6only = 1;
    }
}

// ---------------------------------------------------------------------------
// Connecting

int inet_connect_addr(const struct addrinfo *addr, Error **errp)
{
    int sock = zyva_socket(addr->ai_family, addr->ai_socktype, addr->ai_protocol);
    if (sock < 0) {
        error_set_generic(errp, "Failed to create socket");
        return -1;
    }
    int rc;
    do {
        rc = connect(sock, addr->ai_addr, addr->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error_set_generic(errp, "Failed to connect socket");
        // The socket is of no use after a failed connect and would leak if it stayed open.
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

// ---------------------------------------------------------------------------
// Unix-domain addresses

// The files of the Unix listeners this process bound.  A channel that is
// closed removes its own; the rest go when the process exits through
// exit(), e.g. after a failed start-up, so no file is left behind.
struct ListenerFile {
    // The path is where to look, while device and inode tell whether the file found there is still
    // the one that was bound.
    std::string path;
    dev_t dev;
    ino_t ino;
};

// Guards both the list and listener_files_pid.
std::mutex listener_files_lock;
std::vector<ListenerFile> listener_files;
// The process the list belongs to; 0 until the first file is recorded.
pid_t listener_files_pid;

// Runs as an atexit handler. A path is removed only if it still names a socket with the recorded
// device and inode, so a socket that a newer process has bound under the same name survives.
void listener_files_remove_at_exit()
{
    std::lock_guard guard(listener_files_lock);
    // A forked child that calls exit() leaves its parent's files alone.
    if (getpid() != listener_files_pid) {
        return;
    }
    for (const ListenerFile &f : listener_files) {
        // Only the socket this process made: another may have replaced it.
        struct stat st;
        if (lstat(f.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == f.dev &&
            st.st_ino == f.ino) {
            unlink(f.path.c_str());
        }
    }
    listener_files.clear();
}

// Records a file once its socket is listening. The identity is read from the file system at this
// moment; if the file has already gone, there is nothing to remove later and nothing is recorded.
void listener_file_add(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        return;
    }
    std::lock_guard guard(listener_files_lock);
    // True for the first file of a process, including a forked child that inherited a filled list.
    // The child drops its parent's entries and starts its own.
    if (listener_files_pid != getpid()) {
        // Registered once, because a forked child inherits the handlers of its parent and a second
        // registration would run the removal twice.
        if (!listener_files_pid) {
            atexit(listener_files_remove_at_exit);
        }
        listener_files.clear();
        listener_files_pid = getpid();
    }
    listener_files.push_back({path, st.st_dev, st.st_ino});
}

// Takes a path off the list once its listener is cleaned up, so the exit handler does not look at
// it again. A path that was not recorded, such as that of a listener passed in as a descriptor, is
// ignored.
void listener_file_forget(const std::string &path)
{
    std::lock_guard guard(listener_files_lock);
    auto it = std::find_if(listener_files.begin(), listener_files.end(),
                           [&](const ListenerFile &f) { return f.path == path; });
    if (it != listener_files.end()) {
        listener_files.erase(it);
    }
}

// Fills su with path; false with an error when it does not fit sun_path
// with its terminating zero.
bool unix_sockaddr(const char *path, struct sockaddr_un *su, Error **errp)
{
    // The zeroes also supply the terminator, since the copy below leaves it out.
    memset(su, 0, sizeof(*su));
    su->sun_family = AF_UNIX;
    // sun_path has 108 bytes on Linux, so the longest path accepted there has 107 characters.
    if (strlen(path) >= sizeof(su->sun_path)) {
        error_set_generic(errp, "UNIX socket path '%s' is too long", path);
        error_append_hint(errp, "Path must be less than %zu bytes\n", sizeof(su->sun_path));
        return false;
    }
    memcpy(su->sun_path, path, strlen(path));
    return true;
}

// Binds and listens in an order that matters for the file: a stale socket goes first, bind()
// creates the new file, and the path is recorded for removal at exit only after listen() has
// succeeded.
int unix_listen_saddr(const UnixSocketAddress *saddr, Error **errp)
{
    struct sockaddr_un su;
    if (!unix_sockaddr(saddr->path, &su, errp)) {
        return -1;
    }
    // A socket left behind by an earlier run is replaced; any other file
    // stays and the bind fails on it.
    struct stat st;
    // lstat() does not follow links, so a symbolic link counts as "any other file" even when it
    // points to a socket. The unlink is reached only if both tests before it hold.
    if (lstat(saddr->path, &st) == 0 && S_ISSOCK(st.st_mode) && unlink(saddr->path) < 0) {
        error_set_errno(errp, errno, "Failed to unlink socket %s", saddr->path);
        return -1;
    }
    int sock = zyva_socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error_set_errno(errp, errno, "Failed to create Unix socket");
        return -1;
    }
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&su), sizeof(su)) < 0) {
        error_set_errno(errp, errno, "Failed to bind socket to %s", saddr->path);
        close_keep_errno(sock);
        return -1;
    }
    if (listen(sock, 1) < 0) {
        error_set_errno(errp, errno, "Failed to listen on socket");
        close_keep_errno(sock);
        // bind() has already created the file, and no one else would remove it, because it is not
        // yet on the list.
        unlink(saddr->path);
        return -1;
    }
    listener_file_add(saddr->path);
    return sock;
}

// Creates no file and records none; the listener at the other end owns the path.
int unix_connect_saddr(const UnixSocketAddress *saddr, Error **errp)
{
    struct sockaddr_un su;
    if (!unix_sockaddr(saddr->path, &su, errp)) {
        return -1;
    }
    int sock = zyva_socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error_set_errno(errp, errno, "Failed to create socket");
        return -1;
    }
    int rc;
    do {
        rc = connect(sock, reinterpret_cast<struct sockaddr *>(&su), sizeof(su));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error_set_errno(errp, errno, "Failed to connect socket %s", saddr->path);
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

// The path of a legacy text: everything before the first ','.
std::string unix_path_of(const char *str)
{
    const char *comma = strchr(str, ',');
    return comma ? std::string(str, size_t(comma - str)) : std::string(str);
}

SocketAddress *socket_sockaddr_to_address_unix(struct sockaddr_storage *sa, socklen_t salen)
{
    const auto *su = reinterpret_cast<const struct sockaddr_un *>(sa);
    const size_t base = offsetof(struct sockaddr_un, sun_path);
    // The kernel's length may cover a path without a terminator, so the scan is limited both by
    // salen and by the size of sun_path. An unnamed socket has salen equal to base, which gives
    // length 0 and an empty path.
    size_t len = salen > base ? strnlen(su->sun_path, std::min(size_t(salen) - base,
                                                               sizeof(su->sun_path)))
                              : 0;
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_UNIX;
    addr->u.z_unix.path = g_strndup(su->sun_path, len);
    return addr;
}

// Shared by parsing, connecting and listening; the -1 lets the latter two return it directly as
// their failed descriptor.
int vsock_unsupported(Error **errp)
{
    error_set_generic(errp, "socket family AF_VSOCK unsupported");
    return -1;
}

// ---------------------------------------------------------------------------
// Descriptors passed in by name

int socket_get_fd(const char *fdstr, Error **errp)
{
    int fd;
    if (Monitor *mon = monitor_cur()) {
        fd = monitor_get_fd(mon, fdstr, errp);
        if (fd < 0) {
            return -1;
        }
    } else {
        int32_t n;
        int rc = zyva_strtoint(fdstr, nullptr, 10, &n);
        if (rc < 0) {
            error_set_errno(errp, -rc, "Unable to parse FD number %s", fdstr);
            return -1;
        }
        fd = n;
    }
    // The descriptor is taken over in both cases: one that is not a socket is closed here, and
    // after success the caller holds it.
    if (!fd_is_socket(fd)) {
        error_set_generic(errp, "File descriptor '%s' is not a socket", fdstr);
        close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Addresses of a socket

SocketAddress *socket_sockaddr_to_address_inet(struct sockaddr_storage *sa, socklen_t salen,
                                               Error **errp)
{
    char host[kNumericHostMax];
    char serv[kNumericServMax];
    // The numeric flags avoid a name lookup, so the call does not wait for a name server and the
    // text gives the address itself.
    int rc = getnameinfo(reinterpret_cast<struct sockaddr *>(sa), salen, host, sizeof(host),
                         serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        error_set_generic(errp, "Cannot format numeric socket address: %s", gai_strerror(rc));
        return nullptr;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_INET;
    addr->u.inet.host = g_strdup(host);
    addr->u.inet.port = g_strdup(serv);
    // Setting the flag pins the family, so resolving the record again gives an address of the same
    // kind.
    if (sa->ss_family == AF_INET) {
        addr->u.inet.has_ipv4 = addr->u.inet.ipv4 = true;
    } else {
        addr->u.inet.has_ipv6 = addr->u.inet.ipv6 = true;
    }
    return addr;
}

using NameQuery = int (*)(int, struct sockaddr *, socklen_t *);

// Both getsockname() and getpeername() have the NameQuery signature, so one body serves the local
// and the peer address; `what` only fills in the message.
SocketAddress *socket_query_address(int fd, NameQuery query, const char *what, Error **errp)
{
    struct sockaddr_storage ss;
    // Goes in as the room available and comes back as the length of the address, which the Unix
    // conversion needs to find the end of the path.
    socklen_t sslen = sizeof(ss);
    if (query(fd, reinterpret_cast<struct sockaddr *>(&ss), &sslen) < 0) {
        error_set_errno(errp, errno, "Unable to query %s socket address", what);
        return nullptr;
    }
    return socket_sockaddr_to_address(&ss, sslen, errp);
}

} // namespace

// Takes a system family constant; a family not listed here comes back as UNKNOWN rather than as an
// error.
NetworkAddressFamily inet_netfamily(int family)
{
    switch (family) {
    case PF_INET6:
        return NETWORK_ADDRESS_FAMILY_IPV6;
    case PF_INET:
        return NETWORK_ADDRESS_FAMILY_IPV4;
    case PF_UNIX:
        return NETWORK_ADDRESS_FAMILY_UNIX;
    default:
        return NETWORK_ADDRESS_FAMILY_UNKNOWN;
    }
}

// SO_TYPE can be read from a socket of whatever kind, while the call fails for a closed descriptor
// or another sort of file. The type itself is not used.
bool fd_is_socket(int fd)
{
    int optval;
    socklen_t optlen = sizeof(optval);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &optval, &optlen) == 0;
}

// Accepts ":port", "[host]:port" and "host:port", each followed by options. An IPv6 address needs
// the brackets because the plain form splits at the first ':'. On success the caller owns
// addr->host and addr->port; earlier contents of addr are overwritten without being freed.
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp)
{
    memset(addr, 0, sizeof(*addr));

    std::string_view rest(str);
    std::string_view host;
    std::string_view port;
    // A port longer than its limit is refused rather than cut short, so a
    // long text never names another port.
    if (take_char(rest, ':')) {
        if (!take_field(rest, ',', kPortMax, &port)) {
            error_set_generic(errp, "error parsing port in address '%s'", str);
            return -1;
        }
    } else if (take_char(rest, '[')) {
        if (!take_field(rest, ']', kHostMax, &host) || !take_char(rest, ']') ||
            !take_char(rest, ':') || !take_field(rest, ',', kPortMax, &port)) {
            error_set_generic(errp, "error parsing IPv6 address '%s'", str);
            return -1;
        }
    } else if (!take_field(rest, ':', kHostMax, &host) || !take_char(rest, ':') ||
               !take_field(rest, ',', kPortMax, &port)) {
        error_set_generic(errp, "error parsing address '%s'", str);
        return -1;
    }
    // The views are not zero-terminated at their ends, so they pass through a std::string before
    // the copy.
    addr->host = g_strdup(std::string(host).c_str());
    addr->port = g_strdup(std::string(port).c_str());

    // rest is the tail of str, so it ends where str does.
    if (inet_parse_options(addr, rest.data(), errp) < 0) {
        g_free(addr->host);
        g_free(addr->port);
        // Clears the freed pointers as well: socket_parse() frees the whole record after a failure
        // and would otherwise free them a second time.
        memset(addr, 0, sizeof(*addr));
        return -1;
    }
    return 0;
}

// The prefix selects the type, and a text without a known prefix is read as an internet address.
// The result belongs to the caller, who frees it with zapi_free_SocketAddress(); null means that
// errp has been set.
SocketAddress *socket_parse(const char *str, Error **errp)
{
    // Zeroed, so the shared failure path can free the record at whatever stage parsing stopped.
    SocketAddress *addr = g_new0(SocketAddress, 1);
    const char *rest;
    if (strstart(str, "unix:", &rest)) {
        if (!*rest) {
            error_set_generic(errp, "invalid Unix socket address");
            goto fail;
        }
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        addr->u.z_unix.path = g_strdup(rest);
    } else if (strstart(str, "fd:", &rest)) {
        if (!*rest) {
            error_set_generic(errp, "invalid file descriptor address");
            goto fail;
        }
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        // The text is stored unchecked; socket_get_fd() interprets it when the address is used.
        addr->u.fd.str = g_strdup(rest);
    } else if (strstart(str, "vsock:", nullptr)) {
        vsock_unsupported(errp);
        goto fail;
    } else {
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        if (inet_parse(&addr->u.inet, str, errp) < 0) {
            goto fail;
        }
    }
    return addr;

fail:
    zapi_free_SocketAddress(addr);
    return nullptr;
}

// Tries the resolved addresses in order, and for each one its ports from lowest to highest, until
// a socket listens. port_offset is added to the port and to the end of the range: port 5900 with
// to=5910 and offset 1 tries 5901 to 5911.
int inet_listen_saddr(InetSocketAddress *saddr, int port_offset, Error **errp)
{
    struct addrinfo hints = {};
    // Together with a null host this asks getaddrinfo() for the wildcard address, which accepts
    // connections on the host's interfaces.
    hints.ai_flags = AI_PASSIVE;
    if (saddr->has_numeric && saddr->numeric) {
        hints.ai_flags |= AI_NUMERICHOST;
    }
    // A local error is needed because the family returned on failure is also a valid one, and errp
    // itself may be null.
    Error *err = nullptr;
    hints.ai_family = inet_ai_family_from_address(saddr, &err);
    hints.ai_socktype = SOCK_STREAM;
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    if (!saddr->host) {
        error_set_generic(errp, "host not specified");
        return -1;
    }

    std::string port = saddr->port ? saddr->port : "";
    if (port_offset != 0) {
        // An offset needs a number to start from, so an empty port or a service name is refused
        // here, though either may be used with offset 0.
        if (port.empty()) {
            error_set_generic(errp, "port not specified");
            return -1;
        }
        int32_t base;
        if (zyva_strtoint(port.c_str(), nullptr, 10, &base) < 0) {
            error_set_generic(errp, "can't convert to a number: %s", port.c_str());
            return -1;
        }
        // Added in 64 bits, since the base has not been checked yet and a sum of two large 32-bit
        // values would overflow.
        int64_t sum = int64_t{base} + port_offset;
        // A negative port is refused too, even when the offset would lift
        // it into range.
        if (base < 0 || base > kPortLast || sum < 0 || sum > kPortLast) {
            error_set_generic(errp, "port %s out of range", port.c_str());
            return -1;
        }
        port = std::to_string(sum);
    }

    AddrInfoList res;
    // An empty host or port becomes null, which getaddrinfo() reads as "not given"; it needs at
    // least one of the two. Without a port the address carries port 0, and bind() lets the system
    // choose a free one.
    if (!resolve(saddr->host[0] ? saddr->host : nullptr, port.empty() ? nullptr : port.c_str(),
                 hints, saddr->host, &res, errp)) {
        return -1;
    }

    // The error number of the last failed attempt, reported at the end.
    int last_errno = 0;
    bool addr_in_use = false;
    for (struct addrinfo *e = res.head; e; e = e->ai_next) {
        // Read back from the resolved address, so a service name has become a number by now and
        // the offset is already included.
        int port_min = inet_getport(e);
        int port_max = saddr->has_to ? saddr->to + port_offset : port_min;
        // A range raised by the offset still ends at the last port.
        port_max = std::min(port_max, kPortLast);
        for (int p = port_min; p <= port_max; p++) {
            inet_setport(e, p);
            // A fresh socket for each port, because a failed attempt may have left the previous
            // one bound.
            int s = zyva_socket(e->ai_family, e->ai_socktype, e->ai_protocol);
            if (s < 0) {
                last_errno = errno;
                // The host cannot open this kind of address at all (no
                // IPv6, say): try the next address.
                if (p == port_min) {
                    break;
                }
                error_set_errno(errp, errno, "Failed to recreate failed listening socket");
                return -1;
            }
            // Connections of an earlier run still in TIME_WAIT must not keep
            // a server from its port; a live listener still refuses the bind.
            socket_set_fast_reuse(s);
            if (try_bind(s, saddr, e) < 0) {
                // A port in use is the one failure that the next port can cure; another error ends
                // the search at once.
                if (errno != EADDRINUSE) {
                    error_set_errno(errp, errno, "Failed to bind socket");
                    close_keep_errno(s);
                    return -1;
                }
            } else {
                if (listen(s, 1) == 0) {
                    return s;
                }
                if (errno != EADDRINUSE) {
                    error_set_errno(errp, errno, "Failed to listen on socket");
                    close_keep_errno(s);
                    return -1;
                }
            }
            // Taken, perhaps by someone who bound it between our bind and
            // listen: a bound socket cannot try another port, so make a
            // new one.
            last_errno = errno;
            addr_in_use = true;
            close(s);
        }
    }
    if (addr_in_use) {
        // Name what was tried: a user with several listeners must know which
        // one found its port taken.
        std::string tried = port;
        const std::string last =
            saddr->has_to ? std::to_string(std::min(saddr->to + port_offset, kPortLast)) : port;
        if (last != port) {
            tried += "-" + last;
        }
        error_set_errno(errp, last_errno, "Failed to find an available port (%s:%s)",
                        saddr->host, tried.c_str());
    } else {
        error_set_errno(errp, last_errno, "Failed to create a socket");
    }
    // Set again because building the message may have changed errno. The destructor of res keeps
    // it intact on the way out.
    errno = last_errno;
    return -1;
}

// Tries the resolved addresses in order and returns the first connection that succeeds. Unlike
// listening, it needs both a host and a port.
int inet_connect_saddr(InetSocketAddress *saddr, Error **errp)
{
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    Error *err = nullptr;
    hints.ai_family = inet_ai_family_from_address(saddr, &err);
    hints.ai_socktype = SOCK_STREAM;
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    if (!saddr->host || !saddr->port) {
        error_set_generic(errp, "host and/or port not specified");
        return -1;
    }
    AddrInfoList res;
    if (!resolve(saddr->host, saddr->port, hints, saddr->host, &res, errp)) {
        return -1;
    }

    int sock = -1;
    for (struct addrinfo *e = res.head; e; e = e->ai_next) {
        // Only the last address's failure is reported.
        error_free(err);
        err = nullptr;
        sock = inet_connect_addr(e, &err);
        if (sock >= 0) {
            break;
        }
    }
    if (sock < 0) {
        error_propagate(errp, err);
    }
    return sock;
}

// Parses, connects and frees the two strings that inet_parse() allocated. The record itself lives
// on the stack, so it must not be handed to zapi_free_SocketAddress().
int inet_connect(const char *str, Error **errp)
{
    InetSocketAddress addr;
    if (inet_parse(&addr, str, errp) < 0) {
        return -1;
    }
    int sock = inet_connect_saddr(&addr, errp);
    g_free(addr.host);
    g_free(addr.port);
    return sock;
}

int unix_listen(const char *str, Error **errp)
{
    std::string path = unix_path_of(str);
    UnixSocketAddress saddr = {};
    // saddr borrows the string's buffer, so path has to outlive the call below; nothing here is to
    // be freed through saddr.
    saddr.path = path.data();
    return unix_listen_saddr(&saddr, errp);
}

int unix_connect(const char *str, Error **errp)
{
    std::string path = unix_path_of(str);
    UnixSocketAddress saddr = {};
    saddr.path = path.data();
    return unix_connect_saddr(&saddr, errp);
}

// Returns a connected descriptor that the caller closes, or -1 with errp set. For a descriptor
// address no connect() is made: the socket is handed over as it is.
int socket_connect(SocketAddress *addr, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_connect_saddr(&addr->u.inet, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_connect_saddr(&addr->u.z_unix, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return vsock_unsupported(errp);
    case SOCKET_ADDRESS_TYPE_FD:
        return socket_get_fd(addr->u.fd.str, errp);
    // The type is an internal value, so one outside the list is a programming error and not bad
    // input.
    default:
        abort();
    }
}

// The counterpart of socket_connect(). A descriptor address is returned without a listen() call,
// so its socket has to be in that state already.
int socket_listen(SocketAddress *addr, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_listen_saddr(&addr->u.inet, 0, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_listen_saddr(&addr->u.z_unix, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return vsock_unsupported(errp);
    case SOCKET_ADDRESS_TYPE_FD:
        return socket_get_fd(addr->u.fd.str, errp);
    default:
        abort();
    }
}

// Opens a datagram socket bound to local and connected to remote. local may be null, and its host
// and port may each be missing; remote needs a port, while its host falls back to "localhost".
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp)
{
    // The local address is read as an internet record too, so it must be one.
    if (remote->type != SOCKET_ADDRESS_TYPE_INET ||
        (local && local->type != SOCKET_ADDRESS_TYPE_INET)) {
        error_set_generic(errp, "socket type unsupported for datagram");
        return -1;
    }
    const InetSocketAddress *sraddr = &remote->u.inet;
    const InetSocketAddress *sladdr = local ? &local->u.inet : nullptr;

    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    Error *err = nullptr;
    hints.ai_family = inet_ai_family_from_address(sraddr, &err);
    hints.ai_socktype = SOCK_DGRAM;
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    const char *host = sraddr->host && sraddr->host[0] ? sraddr->host : "localhost";
    const char *port = sraddr->port;
    if (!port || !port[0]) {
        error_set_generic(errp, "remote port not specified");
        return -1;
    }
    AddrInfoList peer;
    if (!resolve(host, port, hints, host, &peer, errp)) {
        return -1;
    }

    hints = {};
    hints.ai_flags = AI_PASSIVE;
    // The local side is resolved in the family of the first remote result, since a socket cannot
    // be bound in one family and connected in another.
    hints.ai_family = peer.head->ai_family;
    hints.ai_socktype = SOCK_DGRAM;
    const char *lhost = sladdr && sladdr->host && sladdr->host[0] ? sladdr->host : nullptr;
    // Port 0 lets the system pick a free local port.
    const char *lport = sladdr && sladdr->port && sladdr->port[0] ? sladdr->port : "0";
    AddrInfoList self;
    // The wildcard host is null and cannot be printed, so the message gets an empty text instead.
    if (!resolve(lhost, lport, hints, lhost ? lhost : "", &self, errp)) {
        return -1;
    }

    int sock = zyva_socket(peer.head->ai_family, peer.head->ai_socktype, 0);
    if (sock < 0) {
        error_set_generic(errp, "Failed to create socket");
        return -1;
    }
    // Binding comes first because connect() would give an unbound socket a local address of the
    // system's choosing.
    if (bind(sock, self.head->ai_addr, self.head->ai_addrlen) < 0) {
        error_set_generic(errp, "Failed to bind socket");
        close_keep_errno(sock);
        return -1;
    }
    // On a datagram socket this sends nothing. It sets the default destination and limits
    // reception to datagrams from that peer.
    if (connect(sock, peer.head->ai_addr, peer.head->ai_addrlen) < 0) {
        error_set_generic(errp, "Failed to connect socket");
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

// Reads the host address directly, so that a Unix listener that arrived as
// "fd:" loses its file too.
void socket_listen_cleanup(int fd, Error **errp)
{
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &sslen) < 0) {
        error_set_errno(errp, errno, "Unable to query local socket address");
        return;
    }
    if (ss.ss_family != AF_UNIX) {
        return;
    }
    const auto *su = reinterpret_cast<const struct sockaddr_un *>(&ss);
    // An abstract name begins with a zero byte, so strnlen() gives 0 for it; an unnamed socket is
    // already caught by the length.
    size_t path_len = sslen > offsetof(struct sockaddr_un, sun_path)
                          ? strnlen(su->sun_path, sslen - offsetof(struct sockaddr_un, sun_path))
                          : 0;
    // Unnamed and abstract sockets have no file.
    if (path_len == 0) {
        return;
    }
    std::string path(su->sun_path, path_len);
    listener_file_forget(path);
    // A file that is already gone is the wanted result and not an error.
    if (unlink(path.c_str()) < 0 && errno != ENOENT) {
        error_set_errno(errp, errno, "Failed to unlink socket %s", path.c_str());
    }
}

// Chooses the conversion by the family stored in the address. The new record belongs to the
// caller; null means that errp has been set.
SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp)
{
    switch (sa->ss_family) {
    case AF_INET:
    case AF_INET6:
        return socket_sockaddr_to_address_inet(sa, salen, errp);
    case AF_UNIX:
        return socket_sockaddr_to_address_unix(sa, salen);
    default:
        error_set_generic(errp, "socket family %d unsupported", sa->ss_family);
        return nullptr;
    }
}

// Useful after listening on port 0, since it shows the port that the system chose.
SocketAddress *socket_local_address(int fd, Error **errp)
{
    return socket_query_address(fd, getsockname, "local", errp);
}

// Fails with errp set when the socket has no peer, as with a listening one.
SocketAddress *socket_remote_address(int fd, Error **errp)
{
    return socket_query_address(fd, getpeername, "remote", errp);
}

// Converts the legacy form, whose variants sit behind a data pointer, into the form that holds
// them in place. The source is only read, null gives null, and the new record belongs to the
// caller.
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr_legacy)
{
    if (!addr_legacy) {
        return nullptr;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    switch (addr_legacy->type) {
    case SOCKET_ADDRESS_LEGACY_KIND_INET:
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        // Target, size and visitor have to name the same record type, because the visitor decides
        // which members are gone through.
        zapi_clone_members(&addr->u.inet, addr_legacy->u.inet.data, sizeof(addr->u.inet),
                           visit_type_InetSocketAddress_members);
        break;
    case SOCKET_ADDRESS_LEGACY_KIND_UNIX:
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        zapi_clone_members(&addr->u.z_unix, addr_legacy->u.z_unix.data, sizeof(addr->u.z_unix),
                           visit_type_UnixSocketAddress_members);
        break;
    case SOCKET_ADDRESS_LEGACY_KIND_VSOCK:
        addr->type = SOCKET_ADDRESS_TYPE_VSOCK;
        zapi_clone_members(&addr->u.vsock, addr_legacy->u.vsock.data, sizeof(addr->u.vsock),
                           visit_type_VsockSocketAddress_members);
        break;
    case SOCKET_ADDRESS_LEGACY_KIND_FD:
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        // The descriptor variant is a plain String record, hence the String visitor here.
        zapi_clone_members(&addr->u.fd, addr_legacy->u.fd.data, sizeof(addr->u.fd),
                           visit_type_String_members);
        break;
    default:
        abort();
    }
    return addr;
}
