// The user-mode TCP/IP stack: a private virtual network (10.0.2.0/24 by
// default) whose gateway, DNS forwarder, DHCP server and NC-SI responder
// live in the stack, and whose TCP, UDP and ICMP traffic leaves through
// ordinary host sockets.  One Slirp per "user" net client.
//
// Everything runs on the main thread with the big lock held; the stack
// takes no lock of its own.  Addresses and ports are in network order
// unless a comment says otherwise.
#pragma once

#include "util/osdep.h"

#include <netinet/in.h>

#include <glib.h>

struct Monitor;
struct Slirp;
struct CharFrontEnd;

// Frames for the guest; the owner (the "user" net client) defines it.
void usernet_output(void *owner, const uint8_t *frame, int len);

// The DHCP server's pool: this many addresses from vdhcp_start, none of
// which may be past the network's last host address.
inline constexpr int NB_BOOTP_CLIENTS = 16;

// names: null-ended, or null.  Texts may be null.
Slirp *slirp_new(int restricted, bool in_enabled, struct in_addr vnetwork, struct in_addr vnetmask,
                 struct in_addr vhost, bool in6_enabled, struct in6_addr vprefix_addr6,
                 uint8_t vprefix_len, struct in6_addr vhost6, const char *vhostname,
                 const char *tftp_path, const char *bootfile, struct in_addr vdhcp_start,
                 struct in_addr vnameserver, struct in6_addr vnameserver6, const char **vdnssearch,
                 void *owner);
void slirp_free(Slirp *slirp);

// One Ethernet frame from the guest.
void slirp_input(Slirp *slirp, const uint8_t *pkt, int pkt_len);

// The main loop's hooks: add the stacks' host sockets to pollfds (GPollFD
// records) and lower *timeout (ms, UINT32_MAX = none); after the wait,
// run the timers, serve the ready sockets and flush the output queues.
// Both do nothing while no stack exists.
void slirp_fill_pollfds(GArray *pollfds, uint32_t *timeout);
void slirp_process_pollfds(GArray *pollfds, int select_error);

// Whether addr is an address of the stack's virtual network.
bool slirp_in_network(const Slirp *slirp, struct in_addr addr);
// Whether addr is a host address of the virtual network: in it, and
// neither the network's own address nor its broadcast address.
bool slirp_is_host_address(const Slirp *slirp, struct in_addr addr);
// How many addresses the DHCP server can offer: the pool's slots that are
// host addresses of the network and neither the host's nor the DNS
// server's.
int slirp_dhcp_pool_size(const Slirp *slirp);

// Ports in host order.  0, or -1.
int slirp_hostfwd_add(Slirp *slirp, int is_udp, struct in_addr host_addr, int host_port,
                      struct in_addr guest_addr, int guest_port);
int slirp_hostfwd_remove(Slirp *slirp, int is_udp, struct in_addr host_addr, int host_port);

enum GuestFwdKind {
    GUESTFWD_KIND_COMMAND = 0,
    GUESTFWD_KIND_CHARDEV = 3,
};
// *guest_addr in/out (0.0.0.0 picks network + 0.0.2.4); port in host order.
int slirp_guestfwd_add(Slirp *slirp, GuestFwdKind kind, const void *target,
                       struct in_addr *guest_addr, int guest_port);
// The data path of a guest-forward channel; port in network order.
int slirp_guestfwd_can_recv(Slirp *slirp, struct in_addr guest_addr, int guest_port);
void slirp_guestfwd_recv(Slirp *slirp, struct in_addr guest_addr, int guest_port,
                         const uint8_t *buf, int size);

void slirp_print_connections(Slirp *slirp, Monitor *mon);

// The stack's clock, milliseconds of the realtime clock modulo 2^32; tests
// replace it.
uint32_t slirp_clock_ms();

// The resolver configuration whose first nameserver lines give the host's
// DNS servers; "/etc/resolv.conf" unless a test sets another (null
// restores it).  The cached answer is forgotten.
void slirp_set_resolv_conf(const char *path);
