// Devices from the command line and the monitor: "-global".
#include "util/osdep.h"
#include "monitor/zdev.h"

#include "util/error.h"

ZyvaOptsList zyva_global_opts = {
    .name = "global",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "driver", .type = ZYVA_OPT_STRING},
        {.name = "property", .type = ZYVA_OPT_STRING},
        {.name = "value", .type = ZYVA_OPT_STRING},
        {},
    },
};

int zyva_global_parse(const char *str)
{
    char driver[64];
    char property[64];
    int pos = 0;
    // DRIVER.PROPERTY=VALUE, each name at most 63 characters.
    if (sscanf(str, "%63[^.=].%63[^=]%n", driver, property, &pos) == 2 && str[pos] == '=') {
        ZyvaOpts *opts = zyva_opts_create(&zyva_global_opts, nullptr, false, &error_abort);
        zyva_opt_set(opts, "driver", driver, &error_abort);
        zyva_opt_set(opts, "property", property, &error_abort);
        zyva_opt_set(opts, "value", str + pos + 1, &error_abort);
        return 0;
    }
    return zyva_opts_parse_noisily(&zyva_global_opts, str, false) ? 0 : -1;
}
