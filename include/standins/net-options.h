// What start-up uses of networking: the "netdev", "nic" and "net" groups,
// the legacy user-mode network settings and port redirections.
//
// Stand-in: sets are parsed into their groups, but no network client can
// be created yet (net_init_clients refuses every set but "none", and
// net_netdev_add says the command is not available); the network
// subsystem replaces this file.
#pragma once

#include "util/osdep.h"

struct Error;
struct ZyvaOpts;
struct ZyvaOptsList;

extern ZyvaOptsList zyva_netdev_opts;
extern ZyvaOptsList zyva_nic_opts;
extern ZyvaOptsList zyva_net_opts;

// The legacy TFTP prefix and boot file of the user-mode network.
extern const char *legacy_tftp_prefix;
extern const char *legacy_bootp_filename;

// Parses a set into the group; -1 after reporting an error.
int net_client_parse(ZyvaOptsList *list, const char *optarg);
// Creates the clients of the netdev, nic and net sets; -1 after reporting an
// error at the set's location.
int net_init_clients();
// A legacy host-to-guest redirection; -1 after reporting an error.
int net_slirp_redir(const char *redir_str);

// Creates the back-end of a "netdev" set for the monitors' netdev_add;
// 0, or -1 with the error.
int net_netdev_add(ZyvaOpts *opts, Error **errp);
