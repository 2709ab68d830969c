// Stand-in for the debugger stub's choice of the vCPU that stopped: there
// is no stub yet, so the choice is only remembered.
#include "util/osdep.h"

#include "standins/gdbstub.h"

namespace {

CPUState *stop_cpu;

} // namespace

void gdb_set_stop_cpu(CPUState *cpu)
{
    stop_cpu = cpu;
}

CPUState *gdb_get_stop_cpu()
{
    return stop_cpu;
}
