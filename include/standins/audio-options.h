// What start-up uses of the audio subsystem: its help text and the
// -soundhw list.
//
// Stand-in: this build has no audio drivers and no sound cards; the audio
// subsystem replaces this file.
#pragma once

#include "util/osdep.h"

// Prints the audio drivers and their options (none here).
void audio_print_help();
// "help" or "?" prints the sound cards and exits 0; any card name is
// unknown and ends the program with status 1.
void select_soundhw(const char *optarg);
