// Stand-in for start-up's record of the machine it created.
#include "util/osdep.h"

#include "hw/boards.h"

Machine *current_machine;
