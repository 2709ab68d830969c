// The program's main: reads the command line and starts the machine.
//
// Start-up runs in a fixed order: trace events, the big lock, the program
// name, object-model types and option groups are set up before the command
// line is read; the first pass only validates option names, the second
// applies them.
#include "util/osdep.h"

#include <csignal>

#include "chardev/char.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/oslib.h"
#include "hw/core/cpu.h"
#include "sysemu/cpus.h"
#include "sysemu/options.h"
#include "sysemu/numa.h"
#include "sysemu/version.h"
#include "trace/control.h"
#include "trace/trace-opts.h"
#include "util/config-file.h"
#include "util/message-opts.h"
#include "util/option.h"
#include "zom/object-interfaces.h"
#include "hw/zdev-properties.h"
#include "monitor/zdev.h"

#ifndef ZYVA_CONFIG_FILE
#define ZYVA_CONFIG_FILE "/etc/zyva/zyva.conf"
#endif

namespace {

// What the second pass collected for the logging step.
struct LogSettings {
    const char *log_mask = nullptr;
    const char *log_file = nullptr;
    char *trace_file = nullptr;
};

// Reads the default configuration file; a missing one is not an error.
int zyva_read_default_config_file()
{
    int ret = zyva_read_config_file(ZYVA_CONFIG_FILE);
    return ret == -ENOENT ? 0 : ret;
}

void write_config(const char *optarg)
{
    FILE *fp = stdout;
    if (strcmp(optarg, "-") != 0) {
        fp = fopen(optarg, "w");
        if (!fp) {
            error_report("open %s: %s", optarg, strerror(errno));
            exit(1);
        }
    }
    Error *err = nullptr;
    bool ok = zyva_config_write(fp, &err);
    if (fp != stdout) {
        fclose(fp);
    } else {
        fflush(stdout);
    }
    if (!ok) {
        error_report_err(err);
        exit(1);
    }
}

// Objects that must wait until the machine's other back-ends exist are
// created by the second pass over "-object".
bool object_create_initial(const char *type)
{
    static constexpr const char *delayed[] = {
        "rng-egd", "filter-buffer", "filter-dump", "filter-mirror", "filter-redirector",
        "colo-compare", "filter-rewriter", "filter-replay",
    };
    for (const char *name : delayed) {
        if (!strcmp(type, name)) {
            return false;
        }
    }
    return !g_str_has_prefix(type, "pr-manager-") && !g_str_has_prefix(type, "memory-backend-");
}

bool object_create_delayed(const char *type)
{
    return !object_create_initial(type);
}

void create_objects(UserCreatableTypeFilter *filter)
{
    if (zyva_opts_foreach(zyva_find_opts("object"), user_creatable_add_opts_foreach,
                          reinterpret_cast<void *>(filter), nullptr)) {
        exit(1);
    }
}

// One default per "-global" set, in the order given; they come after the
// accelerator's and the machine's compatibility defaults.
// One -chardev set; "backend=help" has listed the kinds and ends the
// program normally.
int chardev_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    Error *local_err = nullptr;
    if (!zyva_chr_new_from_opts(opts, &local_err)) {
        if (!local_err) {
            exit(0);
        }
        error_report_err(local_err);
        return -1;
    }
    return 0;
}

int register_global_property(void *opaque, ZyvaOpts *opts, Error **errp)
{
    auto *g = g_new0(GlobalPropertyDefault, 1);
    g->driver = zyva_opt_get(opts, "driver");
    g->property = zyva_opt_get(opts, "property");
    g->value = zyva_opt_get(opts, "value");
    g->user_provided = true;
    g->errp = &error_fatal;
    zdev_prop_register_global(g);
    return 0;
}

void apply_option(const ZyvaOption *popt, const char *optarg, LogSettings *log)
{
    switch (popt->index) {
    case ZYVA_OPTION_h:
        print_help(0);
    case ZYVA_OPTION_version:
        print_version();
        exit(0);
    case ZYVA_OPTION_global:
        if (zyva_global_parse(optarg) != 0) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_d:
        log->log_mask = optarg;
        break;
    case ZYVA_OPTION_D:
        log->log_file = optarg;
        break;
    case ZYVA_OPTION_dfilter:
        zyva_set_dfilter_ranges(optarg, &error_fatal);
        break;
    case ZYVA_OPTION_set:
        if (zyva_set_option(optarg) != 0) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_readconfig: {
        int ret = zyva_read_config_file(optarg);
        if (ret < 0) {
            error_report("read config %s: %s", optarg, strerror(-ret));
            exit(1);
        }
        break;
    }
    case ZYVA_OPTION_writeconfig:
        write_config(optarg);
        break;
    case ZYVA_OPTION_nodefconfig:
    case ZYVA_OPTION_nouserconfig:
        // Taken by the first pass.
        break;
    case ZYVA_OPTION_trace:
        g_free(log->trace_file);
        log->trace_file = trace_opt_parse(optarg);
        break;
    case ZYVA_OPTION_object:
        if (!zyva_opts_parse_noisily(zyva_find_opts("object"), optarg, true)) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_chardev:
        if (!zyva_opts_parse_noisily(zyva_find_opts("chardev"), optarg, true)) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_numa:
        // Applied by parse_numa_opts() once the machine exists.
        if (!zyva_opts_parse_noisily(zyva_find_opts("numa"), optarg, true)) {
            exit(1);
        }
        break;
    case ZYVA_OPTION_msg: {
        ZyvaOpts *opts = zyva_opts_parse_noisily(zyva_find_opts("msg"), optarg, false);
        if (!opts) {
            exit(1);
        }
        configure_msg(opts);
        break;
    }
    default:
        g_assert_not_reached();
    }
}

void start_logging(const LogSettings &log)
{
    if (!trace_init_backends()) {
        exit(1);
    }
    trace_init_file(log.trace_file);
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
    // A gone peer, pipe reader or terminal is a failed write (EPIPE) for
    // the device that wrote, never the end of the program.
    signal(SIGPIPE, SIG_IGN);
    zyva_init_cpu_list();
    zyva_init_cpu_loop();
    zyva_mutex_lock_iothread();
    error_set_progname(argv[0]);
    zyva_init_exec_dir(argv[0]);
    module_call_init(MODULE_INIT_ZOM);
    // The option groups that exist so far, in start-up order.
    zyva_add_opts(&zyva_chardev_opts);
    zyva_add_opts(&zyva_global_opts);
    zyva_add_opts(&zyva_trace_opts);
    zyva_add_opts(&zyva_object_opts);
    zyva_add_opts(&zyva_msg_opts);
    zyva_add_opts(&zyva_numa_opts);
    module_call_init(MODULE_INIT_OPTS);

    Location loc;
    loc_push_none(&loc);

    // Pass 1: unknown options and missing values end the program here,
    // before anything takes effect.
    bool userconfig = true;
    for (int optind = 1; optind < argc;) {
        if (argv[optind][0] != '-') {
            optind++;
            continue;
        }
        const char *optarg;
        const ZyvaOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        if (popt->index == ZYVA_OPTION_nodefconfig || popt->index == ZYVA_OPTION_nouserconfig) {
            userconfig = false;
        }
    }
    if (userconfig && zyva_read_default_config_file() < 0) {
        exit(1);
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

    // Back-ends other objects depend on come first; the rest once the
    // character devices and network clients exist.
    create_objects(object_create_initial);
    if (zyva_opts_foreach(zyva_find_opts("chardev"), chardev_init_func, nullptr, nullptr)) {
        exit(1);
    }
    create_objects(object_create_delayed);
    zyva_opts_foreach(zyva_find_opts("global"), register_global_property, nullptr, nullptr);

    if (disk_image) {
        error_report("cannot use disk image '%s': no machine can be created yet", disk_image);
    } else {
        error_report("no machine can be created yet; try -h");
    }
    loc_pop(&loc);
    zyva_chr_cleanup();
    return 1;
}
