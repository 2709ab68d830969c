// The JSON text that describes the machine type and the saved-state
// description of every device type, for comparing two builds' formats.
#pragma once

#include "util/osdep.h"

// Writes the whole text and closes out.
void dump_vmstate_json_to_file(FILE *out);
