// Draining and flushing all block devices, as the machine's stop needs.
//
// Stand-in until the block layer exists: nothing to drain, every flush
// succeeds.
#pragma once

#include "util/osdep.h"

// Waits until no block request is in flight.
void bdrv_drain_all();
// 0, or the first negative errno of a device's flush.
int bdrv_flush_all();
