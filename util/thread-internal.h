// Shared by the sources of the thread layer only.
#pragma once

#include "util/osdep.h"

// The host refused something the program cannot go on without: prints
// "zyva: <func>: <host message for err>" and aborts.
ZYVA_NORETURN void zyva_thread_fatal(int err, const char *func);
