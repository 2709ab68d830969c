// The PC speaker port 0x61 ("isa-pcspk"): bit 0 is the gate of the
// interval timer's counter 2, bit 1 the speaker data enable; a read also
// shows counter 2's output (bit 5) and a refresh bit (bit 4) that toggles
// on every read.  No sound is produced: the playback voice stays closed.
#pragma once

#include "util/osdep.h"

#include "hw/isa/isa.h"

#define TYPE_PC_SPEAKER "isa-pcspk"

// Creates and realizes the speaker at port 0x61 on bus over the interval
// timer pit.
ISADevice *pcspk_init(ISABus *bus, ISADevice *pit);
