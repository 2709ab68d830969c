// The program's main: reads the command line and starts the machine.
#include "util/osdep.h"
#include "util/error-report.h"
#include "util/module.h"
#include "sysemu/version.h"

namespace {

// Finds the option at argv[*optind]; "--x" works like "-x".
const char *option_name(const char *arg)
{
    if (arg[0] != '-') {
        return nullptr;
    }
    arg++;
    if (arg[0] == '-') {
        arg++;
    }
    return arg;
}

} // namespace

int main(int argc, char **argv)
{
    error_set_progname(argv[0]);
    module_call_init(MODULE_INIT_TRACE);
    module_call_init(MODULE_INIT_ZOM);
    module_call_init(MODULE_INIT_OPTS);

    Location loc;
    loc_push_none(&loc);
    for (int optind = 1; optind < argc; optind++) {
        loc_set_cmdline(argv, optind, 1);
        const char *name = option_name(argv[optind]);
        if (!name) {
            error_report("no machine can run disk images yet");
            exit(1);
        }
        if (!strcmp(name, "h") || !strcmp(name, "help")) {
            print_help(0);
        } else if (!strcmp(name, "version")) {
            print_version();
            exit(0);
        } else {
            error_report("invalid option");
            exit(1);
        }
    }
    loc_pop(&loc);

    error_report("no machine type is available yet");
    return 1;
}
