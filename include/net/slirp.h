// What the main loop uses of the user-mode network stack.
#pragma once

#include "util/osdep.h"

#include <glib.h>

// Appends a GPollFD for each socket the stack watches and may lower the
// millisecond time-out; nothing without a stack instance.
void slirp_pollfds_fill(GArray *pollfds, uint32_t *timeout);
// Handles the sockets whose records returned events and runs the stack's
// periodic work; with select_error set it skips the sockets.
void slirp_pollfds_poll(GArray *pollfds, int select_error);
