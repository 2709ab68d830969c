// The "dirty-bitmap" live section: the named dirty bitmaps of block nodes
// travel with a migration when the dirty-bitmaps capability is on, so that
// the next incremental backup on the destination is still right.  The
// source announces every bitmap at setup and sends the bits in postcopy or
// at completion; the destination creates them disabled, fills them and
// switches them on before its machine runs.
#pragma once

#include "util/osdep.h"

// Program start-up: registers the section.
void dirty_bitmap_mig_init();
// Sets up the receiver's lock; only the first call does anything.
void init_dirty_bitmap_incoming_migration();
// Called by the incoming side before the destination machine starts
// (after a precopy load, and when postcopy starts running): enables the
// received bitmaps, or the successor of one whose bits are still to come.
void dirty_bitmap_mig_before_vm_start();
