// A machine reset request with its cause (6: the guest reset the machine,
// as a triple fault does).
//
// Stand-in: the program's main loop will own reset requests (turning them
// into shutdown requests under -no-reboot) and perform them.  Until then
// the request is only recorded and the main loop woken; whoever runs the
// main loop, or a test, reads it back.
#pragma once

#include "util/osdep.h"

inline constexpr int SHUTDOWN_CAUSE_GUEST_RESET = 6;

// Records the request; the first cause is kept until it is taken.  Any
// thread.
void zyva_system_reset_request(int cause);
// The cause of the pending request and forgets it, or -1 when there is
// none.
int zyva_reset_requested();
