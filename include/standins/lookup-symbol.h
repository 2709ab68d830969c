// The guest symbol that covers an address, for the execution and chaining
// logs.
//
// Stand-in until the debugger's symbol tables exist: no guest symbols are
// loaded, so every lookup answers with an empty text.
#pragma once

#include "util/osdep.h"

const char *lookup_symbol(uint64_t addr);
