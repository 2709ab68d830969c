// The "-msg" option group.
#include "util/osdep.h"
#include "util/message-opts.h"

#include "util/error-report.h"

ZyvaOptsList zyva_msg_opts = {
    .name = "msg",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "timestamp", .type = ZYVA_OPT_BOOL},
        {},
    },
};

void configure_msg(ZyvaOpts *opts)
{
    message_with_timestamp = zyva_opt_get_bool(opts, "timestamp", true);
}
