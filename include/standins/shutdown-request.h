// A shutdown request with the program's exit status.
//
// Stand-in: the program's main loop will own shutdown requests and close
// the machine down before it exits with the status.  Until then the request
// is only recorded and the main loop woken; whoever runs the main loop
// reads it back.
#pragma once

#include "util/osdep.h"

// Records a request to shut the machine down and exit with status; the
// first request's status is kept.  Any thread.
void zyva_system_shutdown_request_status(int status);
// The status of the pending request, or -1 when there is none.
int zyva_shutdown_request_status();
