// The user-mode network stack, until it exists: no instance, so no sockets.
#include "util/osdep.h"

#include "net/slirp.h"

void slirp_pollfds_fill(GArray *pollfds, uint32_t *timeout) {}

void slirp_pollfds_poll(GArray *pollfds, int select_error) {}
