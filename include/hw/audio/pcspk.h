// The PC speaker port 0x61 ("isa-pcspk"): bit 0 is the gate of the
// interval timer's counter 2, bit 1 the speaker data enable; a read also
// shows counter 2's output (bit 5) and a refresh bit (bit 4) that toggles
// on every read.  The speaker sounds once pcspk_audio_init (-soundhw
// pcspk) has opened its voice: counter 2 in square-wave mode, played while
// gate and data are both on.
#pragma once

#include "util/osdep.h"

#include "hw/isa/isa.h"

#define TYPE_PC_SPEAKER "isa-pcspk"

// Creates and realizes the speaker at port 0x61 on bus over the interval
// timer pit.
ISADevice *pcspk_init(ISABus *bus, ISADevice *pit);
// The registry's init for "pcspk": opens the voice of the speaker the
// machine realized; -1 (logged) without a speaker or a voice.
int pcspk_audio_init(ISABus *bus);
