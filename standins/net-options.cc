// Stand-in for networking's command-line pieces (see
// standins/net-options.h).
#include "util/osdep.h"

#include "standins/net-options.h"
#include "util/error-report.h"
#include "util/option.h"

ZyvaOptsList zyva_netdev_opts = {
    .name = "netdev", .implied_opt_name = "type", .merge_lists = false, .head = {}, .desc = {{}},
};
ZyvaOptsList zyva_nic_opts = {
    .name = "nic", .implied_opt_name = "type", .merge_lists = false, .head = {}, .desc = {{}},
};
ZyvaOptsList zyva_net_opts = {
    .name = "net", .implied_opt_name = "type", .merge_lists = false, .head = {}, .desc = {{}},
};

const char *legacy_tftp_prefix;
const char *legacy_bootp_filename;

int net_client_parse(ZyvaOptsList *list, const char *optarg)
{
    if (!list || !zyva_opts_parse_noisily(list, optarg, true)) {
        return -1;
    }
    return 0;
}

int net_slirp_redir(const char *redir_str)
{
    error_report("user-mode networking is not available in this build");
    return -1;
}
