// Stand-in for the host-code printer of the monitor and debugging layer.
#include "util/osdep.h"

#include "standins/disas-host-code.h"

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
