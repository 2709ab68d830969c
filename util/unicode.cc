// Decoding of modified UTF-8, where U+0000 may appear as the two bytes C0 80.
#include "util/osdep.h"

#include "util/unicode.h"

namespace {

// Noncharacters: U+FDD0..U+FDEF and the last two code points of every plane.
bool is_noncharacter(uint32_t cp)
{
    return (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
}

bool is_surrogate(uint32_t cp)
{
    return cp >= 0xd800 && cp <= 0xdfff;
}

} // namespace

int mod_utf8_codepoint(const char *s, size_t n, const char **end)
{
    // The smallest code point that needs 2, 3, 4, 5 and 6 bytes.
    static constexpr uint32_t min_cp[5] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    const auto *start = reinterpret_cast<const uint8_t *>(s);
    const uint8_t *p = start;
    int cp;

    if (n == 0 || *p == 0) {
        cp = -1;
        goto out;
    }
    {
        unsigned byte = *p++;
        if (byte < 0x80) {
            cp = byte;
            goto out;
        }
        if (byte >= 0xfe || (byte & 0xc0) == 0x80) {
            // Not a first byte at all.
            cp = -1;
            goto out;
        }
        int len = __builtin_clz(~byte << 24);
        g_assert(len > 1 && len < 7);
        uint32_t val = byte & (0x7f >> len);
        for (int i = 1; i < len; i++) {
            // A byte past the given length reads as 0, which ends the
            // sequence there.
            byte = static_cast<size_t>(p - start) < n ? *p : 0;
            if ((byte & 0xc0) != 0x80) {
                cp = -1;
                goto out;
            }
            p++;
            val = (val << 6) | (byte & 0x3f);
        }
        if (val > 0x10ffff || is_noncharacter(val) || is_surrogate(val)) {
            cp = -1;
        } else if (val < min_cp[len - 2] && !(len == 2 && val == 0)) {
            // Overlong, except the two-byte form of U+0000.
            cp = -1;
        } else {
            cp = static_cast<int>(val);
        }
    }
out:
    *end = reinterpret_cast<const char *>(p);
    return cp;
}
