// Guest memory dumps ("dump-guest-memory"): the guest's RAM with the
// CPUs' registers as an ELF core file or a compressed kdump stream,
// written at once or by a thread of its own.
#pragma once

#include "util/osdep.h"

// A dump is being written; the machine's stop and cont refuse meanwhile.
bool dump_in_progress();
// At the end of the program, before monitors and devices go: waits for a
// detached dump still writing (its writes are bounded), so that its file
// is whole and its completion event is sent.
void dump_join_thread();
