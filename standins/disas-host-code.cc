// Stand-in for the host-code printer of the monitor and debugging layer,
// and for its guest-code printer of the monitor.
#include "util/osdep.h"

#include "standins/disas-host-code.h"

#include "monitor/monitor.h"

void disas_host_code(FILE *out, const void *code, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(code);
    for (size_t i = 0; i < size; i += 16) {
        fprintf(out, "0x%08" PRIxPTR ": ", uintptr_t(p + i));
        for (size_t j = i; j < size && j < i + 16; j++) {
            fprintf(out, " %02x", p[j]);
        }
        fputc('\n', out);
    }
}

void monitor_disas(Monitor *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical)
{
    monitor_printf(mon, "0x%08x: Asm output not supported on this arch\n", unsigned(pc));
}
