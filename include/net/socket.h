// The socket back-end: a link's frames carried over host sockets, as a TCP
// stream (listen=, connect=), as UDP datagrams to a multicast group
// (mcast=) or to one address (udp=), or over a socket handed in (fd=).
// Over a stream every frame is preceded by its 4-byte big-endian length;
// over UDP each datagram is one frame.
#pragma once

#include <netinet/in.h>

#include "net/net.h"

struct NetSocketState;

int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
// A client over an open stream or datagram socket, which it then owns (and
// closes on failure).  A stream that is still connecting starts reading once
// it becomes writable.
NetSocketState *net_socket_fd_init(NetClientState *peer, const char *model, const char *name,
                                   int fd, bool is_connected, Error **errp);
// A non-blocking datagram socket bound to the group's address and port and
// joined to the group on localaddr (any interface when null); -1 after
// reporting.
int net_socket_mcast_create(const struct sockaddr_in *mcastaddr, const struct in_addr *localaddr,
                            Error **errp);
