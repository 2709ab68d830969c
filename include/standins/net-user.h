// What start-up uses of the user-mode network before it lands: the legacy
// TFTP prefix and boot file, and -redir.
//
// Stand-in: the user and socket back-ends are not built; their init
// functions refuse with "the %s back-end is not available in this build
// yet".
#pragma once

#include "util/osdep.h"

extern const char *legacy_tftp_prefix;
extern const char *legacy_bootp_filename;

// A legacy host-to-guest redirection; -1 after reporting an error.
int net_slirp_redir(const char *redir_str);
