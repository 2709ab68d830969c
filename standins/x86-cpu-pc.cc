// The x86 CPU model's next-instruction address until that model exists.
// Every vCPU of this build is a test target's, which has no code segment;
// 0 is what a freshly reset x86 vCPU would not answer (it starts at
// 0xfffffff0), so a caller cannot mistake it for a real one.
#include "util/osdep.h"

#include "standins/x86-cpu-pc.h"

uint64_t x86_cpu_linear_pc(CPUState *cpu)
{
    return 0;
}
