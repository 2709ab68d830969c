// The command-line option table and its lookup.
#include "util/osdep.h"
#include "util/error-report.h"
#include "sysemu/options.h"

const ZyvaOption zyva_options[] = {
    {"h", 0, ZYVA_OPTION_h, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-h or -help     display this help and exit\n"},
    {"help", 0, ZYVA_OPTION_h, ZYVA_ARCH_ALL, HelpSection::Standard, nullptr},
    {"version", 0, ZYVA_OPTION_version, ZYVA_ARCH_ALL, HelpSection::Standard,
     "-version        display version information and exit\n"},
    {"d", OPT_TAKES_ARG, ZYVA_OPTION_d, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-d item1,...    enable logging of specified items (use '-d help' for a list of log items)\n"},
    {"D", OPT_TAKES_ARG, ZYVA_OPTION_D, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-D logfile      output log to logfile (default stderr)\n"},
    {"dfilter", OPT_TAKES_ARG, ZYVA_OPTION_dfilter, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-dfilter range,..  filter debug output to range of addresses (useful for -d cpu,exec,etc..)\n"},
    {"trace", OPT_TAKES_ARG, ZYVA_OPTION_trace, ZYVA_ARCH_ALL, HelpSection::Debug,
     "-trace [[enable=]<pattern>][,events=<file>][,file=<file>]\n"
     "                specify tracing options\n"},
    {nullptr, 0, 0, 0, HelpSection::Standard, nullptr},
};

const ZyvaOption *lookup_opt(int argc, char **argv, const char **optarg, int *optind)
{
    int i = *optind;
    const char *r = argv[i];

    loc_set_cmdline(argv, i, 1);
    r++;
    if (r[0] == '-') {
        r++;
    }
    const ZyvaOption *popt = zyva_options;
    for (; popt->name; popt++) {
        if (!strcmp(popt->name, r)) {
            break;
        }
    }
    if (!popt->name) {
        error_report("invalid option");
        exit(1);
    }
    i++;
    if (popt->flags & OPT_TAKES_ARG) {
        if (i >= argc) {
            error_report("requires an argument");
            exit(1);
        }
        *optarg = argv[i++];
        loc_set_cmdline(argv, i - 2, 2);
    } else {
        *optarg = nullptr;
    }
    *optind = i;
    return popt;
}
