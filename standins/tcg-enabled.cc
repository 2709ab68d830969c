// The translator-in-use flag until accelerator configuration lands.
#include "util/osdep.h"

#include "sysemu/tcg.h"

std::atomic<bool> tcg_allowed{false};
