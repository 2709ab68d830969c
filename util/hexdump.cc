// Hex and character dumps of byte buffers, 16 bytes a line.
#include "util/osdep.h"

#include "util/cutils.h"

#include <algorithm>

void zyva_hexdump(const void *bufptr, FILE *fp, const char *prefix, size_t size)
{
    const auto *buf = static_cast<const uint8_t *>(bufptr);

    for (size_t b = 0; b < size; b += 16) {
        size_t len = std::min<size_t>(size - b, 16);

        fprintf(fp, "%s: %04zx:", prefix, b);
        for (size_t i = 0; i < 16; i++) {
            if (i % 4 == 0) {
                fputc(' ', fp);
            }
            if (i < len) {
                fprintf(fp, " %02x", buf[b + i]);
            } else {
                fputs("   ", fp);
            }
        }
        fputc(' ', fp);
        for (size_t i = 0; i < len; i++) {
            uint8_t c = buf[b + i];
            fputc(c >= ' ' && c <= '~' ? c : '.', fp);
        }
        fputc('\n', fp);
    }
}
