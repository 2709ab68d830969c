// The "user" net back-end: a NIC's peer that is a user-mode network stack
// (slirp/), its options and forwarding rules, -redir, and the monitor's
// hostfwd_add, hostfwd_remove and info usernet.
#pragma once

#include "util/osdep.h"

#include "net/net.h"

// The deprecated -tftp and -bootp texts, defaults of the "tftp" and
// "bootfile" options.
extern const char *legacy_tftp_prefix;
extern const char *legacy_bootp_filename;

// The row of type "user" in the back-end initialiser table.
int net_init_user(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// -redir: installed on the first "user" client at once, or kept for the
// next one made.  -1 after reporting an error.
int usernet_redir_option(const char *redir_str);
