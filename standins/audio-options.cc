// Stand-in for the sound-hardware registry's -soundhw (see
// standins/audio-options.h).
#include "util/osdep.h"

#include "standins/audio-options.h"
#include "util/error-report.h"

void select_soundhw(const char *optarg)
{
    if (!strcmp(optarg, "help") || !strcmp(optarg, "?")) {
        printf("Machine has no user-selectable audio hardware "
               "(it may or may not have always-present audio hardware).\n");
        exit(0);
    }
    error_report("Unknown sound card name `%s'", optarg);
    exit(1);
}
