// Stand-in for the audio subsystem's command-line pieces (see
// standins/audio-options.h).
#include "util/osdep.h"

#include "standins/audio-options.h"
#include "util/error-report.h"

void audio_print_help()
{
    printf("Audio drivers: none are available in this build\n");
}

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
