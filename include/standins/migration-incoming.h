// The incoming migration's record, as far as loading saved state uses it.
//
// Stand-in until incoming migration exists: one record for the process
// with its streams and the event the postcopy listen thread waits on.
#pragma once

#include "util/osdep.h"

#include "util/thread.h"

struct ZYVAFile;

struct MigrationIncomingState {
    ZYVAFile *from_src_file;
    // The return path, or null.
    ZYVAFile *to_src_file;
    // Set once the main thread has loaded its part of the stream.
    ZyvaEvent main_thread_load_event;
};

MigrationIncomingState *migration_incoming_current();
// Closes both streams.
void migration_incoming_destroy();
