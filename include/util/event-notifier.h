// Event notifiers: a wake-up flag that one thread sets and another waits
// for with poll.  On this host each notifier is a non-blocking, close-on-exec
// eventfd; its descriptor is what event loops poll for readability.
#pragma once

#include "util/osdep.h"

struct EventNotifier {
    // The eventfd, or -1 when not initialised.
    int fd = -1;
};

// Returns 0, or a negative errno when the host refuses an eventfd.  The
// notifier starts signalled when `active` is non-zero.
int event_notifier_init(EventNotifier *e, int active);
// Closes the descriptor; the notifier must be initialised again before use.
void event_notifier_cleanup(EventNotifier *e);
// The descriptor to poll (readable while signalled).
int event_notifier_get_handle(const EventNotifier *e);
// Signals the notifier; callable from any thread.  Returns 0.
int event_notifier_set(EventNotifier *e);
// Resets the notifier; true when it was signalled.
bool event_notifier_test_and_clear(EventNotifier *e);
