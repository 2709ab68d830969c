// Stand-in for IPv6 and TFTP of the user-mode stack until they are built:
// IPv6 packets from the guest are dropped and none are sent (no neighbour
// is ever known); TFTP requests go unanswered and a TFTP directory is
// refused at set-up, so nothing is served by accident.
#include "util/osdep.h"

#include "slirp-internal.h"
#include "standins/slirp.h"
#include "util/error.h"

void ip6_init(Slirp *slirp) {}

void ip6_cleanup(Slirp *slirp) {}

void ip6_input(mbuf *m)
{
    mbuf_free(m);
}

void icmp6_send_error(mbuf *m, uint8_t type, uint8_t code) {}

void tftp_input(mbuf *m) {}

int usernet_tftp_check(const char *tftp_dir, Error **errp)
{
    if (!tftp_dir) {
        return 0;
    }
    error_set_generic(errp, "TFTP is not available in this build yet");
    return -1;
}
