// Stand-in for the main loop's shutdown request: it records the status and
// wakes the main loop, which is where the real one would be handled.
#include "util/osdep.h"

#include <atomic>

#include "standins/shutdown-request.h"
#include "util/main-loop.h"

namespace {

std::atomic<int> requested_status{-1};

} // namespace

void zyva_system_shutdown_request_status(int status)
{
    int none = -1;
    requested_status.compare_exchange_strong(none, status);
    zyva_notify_event();
}

int zyva_shutdown_request_status()
{
    return requested_status.load();
}
