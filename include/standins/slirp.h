// What the "user" back-end asks of stack services that are not built yet:
// guest forwarding (with TCP).
#pragma once

#include "util/osdep.h"

struct Error;

// Refuses: -1 with "guest forwarding is not available in this build yet".
int usernet_guestfwd_unavailable(const char *rule, Error **errp);
