// Stand-in for the socket back-end, until it lands: the back-end table's
// row is filled so that -netdev socket and netdev_add answer an error
// instead of an unknown type.
#include "util/osdep.h"

#include "net/net.h"
#include "util/error.h"

int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    error_set_generic(errp, "the %s back-end is not available in this build yet", "socket");
    return -1;
}
