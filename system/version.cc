// Version and help texts of the zyva program.
#include "util/osdep.h"
#include "util/error-report.h"
#include "sysemu/version.h"
#include "sysemu/options.h"

#ifndef ZYVA_VERSION
// Prints the version and the usage text. The help output joins fixed section titles with the
// option table, filtered by target. The version and build id can be set by the build, with
// fallbacks here.
#define ZYVA_VERSION "0.0.0"
#endif
#ifndef ZYVA_BUILD_ID
#define ZYVA_BUILD_ID "zyva"
#endif

namespace {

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
// Titles are indexed by HelpSection value. This checks only their number, so a new title must also
// stand at its enumerator's position.
static_assert(ARRAY_SIZE(help_sections) == static_cast<size_t>(HelpSection::Count));

} // namespace

const char *zyva_build_id()
{
    return ZYVA_BUILD_ID;
}

void print_version()
{
    printf("ZYVA emulator version " ZYVA_VERSION " (" ZYVA_BUILD_ID ")\n"
           "Copyright (c) the zyva developers; free software, see the source for terms.\n");
}

// Does not return: it ends the program with exitcode, which also runs the atexit handlers.
void print_help(int exitcode)
{
    print_version();
    const char *prog = error_get_progname();
    printf("usage: %s [options] [disk_image]\n\n"
           "'disk_image' is a raw hard disk image for IDE hard disk 0\n\n",
           prog ? prog : "zyva");
    for (size_t s = 0; s < ARRAY_SIZE(help_sections); s++) {
        printf("%s\n", help_sections[s]);
        // The table is walked once per section up to the entry with a null name, so options print
        // under their title whatever their order in the table. An option in section 2 appears only
        // when s is 2.
        for (const ZyvaOption *o = zyva_options; o->name; o++) {
            if (static_cast<size_t>(o->section) == s && o->help && (o->arch_mask & arch_type)) {
                // The text is printed as it stands, so a percent sign needs no escaping, and it
                // must bring its own newline.
                fputs(o->help, stdout);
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
