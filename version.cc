// Version and help texts of the zyva program.
#include "util/osdep.h"
#include "util/error-report.h"
#include "sysemu/version.h"

#ifndef ZYVA_VERSION
#define ZYVA_VERSION "0.0.0"
#endif
#ifndef ZYVA_BUILD_ID
#define ZYVA_BUILD_ID "zyva " __DATE__
#endif

namespace {

// The sections of the help text, in the order they are printed.  Each
// option of the command-line table names its section; options land in the
// table as the subsystems that handle them are built.
constexpr const char *help_sections[] = {
    "Standard options:",
    "Block device options:",
    "USB options:",
    "Display options:",
    "i386 target only:",
    "Network options:",
    "Character device options:",
    "Bluetooth(R) options:",
    "Linux/Multiboot boot specific:",
    "Debug/Expert options:",
    "Generic object creation:",
};

struct OptionHelp {
    int section;      // index into help_sections
    const char *text; // the option's help lines
};

constexpr OptionHelp option_help[] = {
    {0, "-h or -help     display this help and exit\n"},
    {0, "-version        display version information and exit\n"},
    {9, "-d item1,...    enable logging of specified items (use '-d help' for a list of log items)\n"},
    {9, "-D logfile      output log to logfile (default stderr)\n"},
    {9, "-dfilter range,..  filter debug output to range of addresses (useful for -d cpu,exec,etc..)\n"},
    {9, "-trace [[enable=]<pattern>][,events=<file>][,file=<file>]\n"
        "                specify tracing options\n"},
    {9, "-msg timestamp[=on|off]\n"
        "                change the format of messages\n"
        "                on|off controls leading timestamps (default:on)\n"},
};

} // namespace

void print_version()
{
    printf("ZYVA emulator version " ZYVA_VERSION " (" ZYVA_BUILD_ID ")\n"
           "Copyright (c) the zyva developers; free software, see the source for terms.\n");
}

void print_help(int exitcode)
{
    print_version();
    const char *prog = error_get_progname();
    printf("usage: %s [options] [disk_image]\n\n"
           "'disk_image' is a raw hard disk image for IDE hard disk 0\n\n",
           prog ? prog : "zyva");
    for (size_t s = 0; s < ARRAY_SIZE(help_sections); s++) {
        printf("%s\n", help_sections[s]);
        for (const OptionHelp &o : option_help) {
            if (o.section == static_cast<int>(s)) {
                fputs(o.text, stdout);
            }
        }
        printf("\n");
    }
    printf("\n"
           "During emulation, the following keys are useful:\n"
           "ctrl-alt-f      toggle full screen\n"
           "ctrl-alt-n      switch to virtual console 'n'\n"
           "ctrl-alt        toggle mouse and keyboard grab\n"
           "\n"
           "When using -nographic, press 'ctrl-a h' to get some help.\n"
           "\n"
           "Report bugs in the zyva issue tracker.\n"
           "More information is in the README of the zyva source tree.\n");
    exit(exitcode);
}
