// The "-trace" option group.
#include "util/osdep.h"
#include "trace/trace-opts.h"

#include "trace/control.h"

ZyvaOptsList zyva_trace_opts = {
    .name = "trace",
    .implied_opt_name = "enable",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "enable", .type = ZYVA_OPT_STRING},
        {.name = "events", .type = ZYVA_OPT_STRING},
        {.name = "file", .type = ZYVA_OPT_STRING},
        {},
    },
};

char *trace_opt_parse(const char *optarg)
{
    ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_trace_opts, optarg, true);
    if (!opts) {
        exit(1);
    }
    if (const char *spec = zyva_opt_get(opts, "enable")) {
        trace_apply_event_spec(spec);
    }
    trace_read_event_file(zyva_opt_get(opts, "events"));
    char *file = g_strdup(zyva_opt_get(opts, "file"));
    zyva_opts_del(opts);
    return file;
}
