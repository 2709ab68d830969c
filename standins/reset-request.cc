// Stand-in for the main loop's reset request: it records the cause and
// wakes the main loop, which is where the real one would be performed.  The
// vCPU that asks (a triple fault) leaves its execution loop by itself, so
// nothing here has to stop it.
#include "util/osdep.h"

#include <atomic>

#include "standins/reset-request.h"
#include "util/main-loop.h"

namespace {

std::atomic<int> requested_cause{-1};

} // namespace

void zyva_system_reset_request(int cause)
{
    int none = -1;
    requested_cause.compare_exchange_strong(none, cause);
    zyva_notify_event();
}

int zyva_reset_requested()
{
    return requested_cause.exchange(-1);
}
