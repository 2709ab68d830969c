// Stand-in for the local APIC's registers as the monitor dumps them: the
// stand-in local APIC keeps no registers, so there is nothing to dump.
#include "util/osdep.h"

#include "target/i386/cpu-dump.h"

bool apic_get_dump_regs(DeviceState *dev, X86LapicDumpRegs *regs)
{
    return false;
}
