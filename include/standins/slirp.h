// What the "user" back-end asks of stack services that are not built yet:
// TFTP (with IPv6).
#pragma once

#include "util/osdep.h"

struct Error;

// Refuses a TFTP directory: -1 with "TFTP is not available in this build
// yet"; 0 for null.
int usernet_tftp_check(const char *tftp_dir, Error **errp);
