// Every unit-test program starts with the machine counting as running, as
// after start-up's vm_start, so that vCPU threads run guest code and timers
// that stop with the machine tick without a main loop.  Tests that need
// another state move there themselves.
#include "util/osdep.h"

#include "sysemu/runstate.h"

namespace {

// The run state and its transition table need no initialisation of their
// own, so this may run before any other load-time constructor.
const bool machine_running_at_start = [] {
    runstate_set(RUN_STATE_RUNNING);
    return true;
}();

} // namespace
