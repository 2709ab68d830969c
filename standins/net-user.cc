// Stand-in for the user-mode network back-end (see
// include/standins/net-user.h): the back-end table's row is filled so that
// -netdev user and netdev_add answer an error instead of an unknown type.
#include "util/osdep.h"

#include "net/net.h"
#include "standins/net-user.h"
#include "util/error-report.h"
#include "util/error.h"

const char *legacy_tftp_prefix;
const char *legacy_bootp_filename;

int net_slirp_redir(const char *redir_str)
{
    error_report("user-mode networking is not available in this build");
    return -1;
}

int net_init_user(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    error_set_generic(errp, "the %s back-end is not available in this build yet", "user");
    return -1;
}
