// The machine of this run, created by start-up.
#include "util/osdep.h"

#include "hw/boards.h"

Machine *current_machine;
