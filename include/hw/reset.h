// The machine's reset list: handlers that machine reset runs in
// registration order.
#pragma once

#include "util/osdep.h"

typedef void ResetHandler(void *opaque);

// Appends a record; the same pair may be registered more than once.
void reset_handler_register(ResetHandler *func, void *opaque);
// Removes the first record with both the handler and the opaque pointer;
// nothing when none matches.
void reset_handler_unregister(ResetHandler *func, void *opaque);
// Calls every handler in registration order; a handler may unregister
// itself while it runs.
void reset_handlers_run();
