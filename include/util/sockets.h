// Socket addresses and the sockets made from them.
//
// Address texts become SocketAddress records (socket_parse); a record is
// resolved and opened as a listening, connected or datagram socket, trying
// every resolved address and, for listening, every port of a "to=" range
// in turn; a socket's bound or peer address converts back into a record.
// Only internet stream and datagram sockets and descriptors passed in by
// name can be opened: Unix-domain and vsock addresses are refused.
//
// Every failure fills errp and returns -1 or null; nothing stays open.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-sockets.h"

#include <sys/socket.h>

struct Error;

// The network-address family value (NetworkAddressFamily) of a host
// address family.
NetworkAddressFamily inet_netfamily(int family);

// The resolver family (PF_INET, PF_INET6 or PF_UNSPEC) that the ipv4 and
// ipv6 members ask for: both refused is an error ("Cannot disable IPv4 and
// IPv6 at same time"), both asked for is any family, except that a wildcard
// host takes an IPv6 socket, which accepts IPv4 too.
int inet_ai_family_from_address(const InetSocketAddress *addr, Error **errp);

// True when fd is a descriptor whose socket type can be read.
bool fd_is_socket(int fd);

// A new record for "unix:PATH", "fd:NAME", or an internet address
// "HOST:PORT[,OPTIONS]"; vsock addresses are refused.
SocketAddress *socket_parse(const char *str, Error **errp);

// Fills addr (cleared first) from an internet address text:
//   HOST:PORT, :PORT (no host), [IPV6]:PORT
// followed by any of ",to=LASTPORT", ",ipv4[=on|=off]", ",ipv6[=on|=off]".
// Returns 0, or -1 with an error.  The caller frees the members.
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp);

// False, with "port PORT out of range", for a numeric port past 65535 or
// below 0: the resolver would keep only its low 16 bits and quietly use
// another port.  No port and service names pass, for the resolver to judge.
bool inet_port_in_range(const char *port, Error **errp);

// A socket listening on addr: the first port from addr->port up to
// addr->to (when given) that is free, both raised by port_offset.
int inet_listen_saddr(InetSocketAddress *addr, int port_offset, Error **errp);
// A stream socket connected to the first resolved address that accepts.
int inet_connect_saddr(InetSocketAddress *addr, Error **errp);
// inet_parse() then inet_connect_saddr().
int inet_connect(const char *str, Error **errp);

// Always fail: Unix-domain sockets are not opened (errno ENOTSUP).
// unix_listen() reads the path up to the first ',' of str.
int unix_listen(const char *str, Error **errp);
int unix_connect(const char *str, Error **errp);

// Sockets for any kind of address.  An fd address yields the named
// descriptor, which must be a socket.
int socket_connect(SocketAddress *addr, Error **errp);
int socket_listen(SocketAddress *addr, Error **errp);
// A datagram socket bound to local (any address, ephemeral port when null)
// and connected to remote.  Internet addresses only.
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp);
// Removes the file of a Unix listening socket; nothing for other kinds.
void socket_listen_cleanup(int fd, Error **errp);

// New records of a socket's bound or peer address.
SocketAddress *socket_local_address(int fd, Error **errp);
SocketAddress *socket_remote_address(int fd, Error **errp);
// A new internet record (numeric host and port, ipv4 or ipv6 set) of an
// IPv4 or IPv6 host address.
SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp);

// A new flat record with a deep copy of the wrapped record's member; null
// gives null.
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr);
