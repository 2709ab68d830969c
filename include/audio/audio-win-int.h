// Conversion between the audio core's settings and the platform's
// wave-format record, for the "sdl" driver.
#pragma once

#include "util/osdep.h"

#include "audio/audio.h"
#include "host/sound-buffer.h"

// 0, or -1 for a format code that has no wave format.
int wave_format_from_settings(HostWaveFormat *wfx, const AudioSettings *as);
// 0, or -1 for a record that is not 8, 16 or 32-bit PCM of 1 or 2
// channels at a rate above 0; the endianness is left to the caller.
int wave_format_to_settings(const HostWaveFormat *wfx, AudioSettings *as);
