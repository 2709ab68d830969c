// The monitor rows and register names of a program that brings its own
// target: none.
#include "util/osdep.h"

#include "monitor/hmp.h"
#include "monitor/monitor-reg.h"

namespace {

const HmpCommand no_rows[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

} // namespace

const HmpCommand *target_hmp_commands()
{
    return no_rows;
}

const HmpCommand *target_hmp_info_commands()
{
    return no_rows;
}

// Expressions name no registers.
const MonitorRegisterRow *target_monitor_defs()
{
    return nullptr;
}
