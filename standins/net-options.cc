// Stand-in for networking's command-line pieces (see
// standins/net-options.h).
#include "util/osdep.h"

#include "standins/net-options.h"
#include "util/error-report.h"
#include "util/error.h"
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

namespace {

int refuse_client(void *opaque, ZyvaOpts *opts, Error **errp)
{
    error_report("networking support is not available in this build");
    return -1;
}

// "-net none" and "-nic none" ask for no network, which is what there is.
int refuse_client_but_none(void *opaque, ZyvaOpts *opts, Error **errp)
{
    const char *type = zyva_opt_get(opts, "type");
    return type && !strcmp(type, "none") ? 0 : refuse_client(opaque, opts, errp);
}

} // namespace

int net_init_clients()
{
    if (zyva_opts_foreach(&zyva_netdev_opts, refuse_client, nullptr, nullptr) ||
        zyva_opts_foreach(&zyva_nic_opts, refuse_client_but_none, nullptr, nullptr) ||
        zyva_opts_foreach(&zyva_net_opts, refuse_client_but_none, nullptr, nullptr)) {
        return -1;
    }
    return 0;
}

int net_slirp_redir(const char *redir_str)
{
    error_report("user-mode networking is not available in this build");
    return -1;
}

int net_netdev_add(ZyvaOpts *opts, Error **errp)
{
    error_set_generic(errp, "The command %s is not available in this build yet", "netdev_add");
    return -1;
}
