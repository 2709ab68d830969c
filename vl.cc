// The program's main: reads the command line and starts the machine.
//
// Start-up runs in a fixed order: trace events, the big lock, the program
// name, object-model types and option groups are set up before the command
// line is read; the first pass only validates option names, the second
// applies them.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/oslib.h"
#include "sysemu/options.h"
#include "sysemu/version.h"
#include "trace/control.h"

namespace {

// What the second pass collected for the logging step.
struct LogSettings {
    const char *log_mask = nullptr;
    const char *log_file = nullptr;
    const char *trace_spec = nullptr;
};

void apply_option(const ZyvaOption *popt, const char *optarg, LogSettings *log)
{
    switch (popt->index) {
    case ZYVA_OPTION_h:
        print_help(0);
    case ZYVA_OPTION_version:
        print_version();
        exit(0);
    case ZYVA_OPTION_d:
        log->log_mask = optarg;
        break;
    case ZYVA_OPTION_D:
        log->log_file = optarg;
        break;
    case ZYVA_OPTION_dfilter:
        zyva_set_dfilter_ranges(optarg, &error_fatal);
        break;
    case ZYVA_OPTION_trace:
        // Until the "trace" option group exists, the value is taken as an
        // event name or pattern.
        log->trace_spec = optarg;
        trace_apply_event_spec(optarg);
        break;
    default:
        g_assert_not_reached();
    }
}

void start_logging(const LogSettings &log)
{
    if (!trace_init_backends()) {
        exit(1);
    }
    if (log.log_file) {
        zyva_set_log_filename(log.log_file, &error_fatal);
    }
    if (!log.log_mask) {
        zyva_set_log(0);
        return;
    }
    uint32_t mask = zyva_str_to_log_mask(log.log_mask);
    if (!mask) {
        zyva_print_log_usage(stdout);
        exit(1);
    }
    zyva_set_log(mask);
}

} // namespace

int main(int argc, char **argv)
{
    module_call_init(MODULE_INIT_TRACE);
    zyva_mutex_lock_iothread();
    error_set_progname(argv[0]);
    zyva_init_exec_dir(argv[0]);
    module_call_init(MODULE_INIT_ZOM);
    module_call_init(MODULE_INIT_OPTS);

    Location loc;
    loc_push_none(&loc);

    // Pass 1: unknown options and missing values end the program here,
    // before anything takes effect.
    for (int optind = 1; optind < argc;) {
        if (argv[optind][0] != '-') {
            optind++;
            continue;
        }
        const char *optarg;
        lookup_opt(argc, argv, &optarg, &optind);
    }

    // Pass 2.
    LogSettings log;
    const char *disk_image = nullptr;
    for (int optind = 1; optind < argc;) {
        if (argv[optind][0] != '-') {
            loc_set_cmdline(argv, optind, 1);
            disk_image = argv[optind++];
            continue;
        }
        const char *optarg;
        const ZyvaOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        if (!(popt->arch_mask & arch_type)) {
            error_report("Option not supported for this target");
            exit(1);
        }
        apply_option(popt, optarg, &log);
    }
    loc_set_none();

    start_logging(log);

    if (disk_image) {
        error_report("cannot use disk image '%s': no machine can be created yet", disk_image);
    } else {
        error_report("no machine can be created yet; try -h");
    }
    loc_pop(&loc);
    return 1;
}
