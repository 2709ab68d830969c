// Devices from the command line and the monitor: "-global".
#include "util/osdep.h"
#include "monitor/zdev.h"

#include "util/error.h"
#include "util/error-report.h"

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

bool zyva_global_check(ZyvaOpts *opts, Error **errp)
{
    // A global default without one of them names nothing to set.
    for (const char *name : {"driver", "property", "value"}) {
        if (!zyva_opt_get(opts, name)) {
            error_set_generic(errp, "Parameter '%s' is missing", name);
            return false;
        }
    }
    return true;
}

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
    ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_global_opts, str, false);
    if (!opts) {
        return -1;
    }
    Error *err = nullptr;
    if (!zyva_global_check(opts, &err)) {
        error_report_err(err);
        zyva_opts_del(opts);
        return -1;
    }
    return 0;
}
