// Printing generated host code to the log.
//
// Stand-in: the monitor and debugging layer will own this service.
#pragma once

#include "util/osdep.h"

// Writes size bytes of host code at code to out as hex bytes: the system
// has no host-code decoder.
void disas_host_code(FILE *out, const void *code, size_t size);
