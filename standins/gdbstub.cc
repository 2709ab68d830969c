// Stand-in for the debugger stub (see standins/gdbstub.h): there is no stub
// yet, so none starts and the choice of the vCPU that stopped is only
// remembered.
#include "util/osdep.h"

#include "standins/gdbstub.h"
#include "util/error-report.h"

namespace {

CPUState *stop_cpu;

} // namespace

int gdbserver_start(const char *device)
{
    if (!strcmp(device, "none")) {
        return 0;
    }
    error_report("GDB stub support is not available in this build");
    return -1;
}

void gdb_set_stop_cpu(CPUState *cpu)
{
    stop_cpu = cpu;
}

CPUState *gdb_get_stop_cpu()
{
    return stop_cpu;
}
