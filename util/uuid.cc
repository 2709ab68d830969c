// UUIDs: random generation, comparison and the 36-character text form.
#include "util/osdep.h"

#include "util/uuid.h"

#include <utility>

namespace {

// Offsets of the dashes in the text form.
constexpr int uuid_dash_pos[] = {8, 13, 18, 23};

bool is_dash_pos(int i)
{
    for (int d : uuid_dash_pos) {
        if (i == d) {
            return true;
        }
    }
    return false;
}

} // namespace

void zyva_uuid_generate(ZyvaUUID *out)
{
    // Four 32-bit random values fill the 16 bytes; the version and variant bits are then stamped
    // over them, so this order matters.
    for (int i = 0; i < 4; i++) {
        uint32_t r = g_random_int();
        memcpy(out->data + 4 * i, &r, sizeof(r));
    }
    // The RFC 4122 variant (bits 10) and version 4 (random).
    out->data[8] = (out->data[8] & 0x3f) | 0x80;
    // Only the high half of the byte is replaced: 0xab becomes 0x4b.
    out->data[6] = (out->data[6] & 0x0f) | 0x40;
}

bool zyva_uuid_is_null(const ZyvaUUID *uu)
{
    static const ZyvaUUID null_uuid = {};
    return memcmp(uu->data, null_uuid.data, sizeof(uu->data)) == 0;
}

bool zyva_uuid_same(const ZyvaUUID *lhv, const ZyvaUUID *rhv)
{
    return memcmp(lhv->data, rhv->data, sizeof(lhv->data)) == 0;
}

void zyva_uuid_unparse(const ZyvaUUID *uuid, char *out)
{
    static const char hex[] = "0123456789abcdef";
    const uint8_t *b = uuid->data;
    char *q = out;

    // Each byte uses up two text positions, one stepped here and one at the end of the body. The
    // dashes fall between whole bytes, so a digit pair never straddles one. `out` needs room for
    // 36 characters and the terminator.
    for (int i = 0; i < UUID_STR_LEN; i++) {
        if (is_dash_pos(i)) {
            *q++ = '-';
            continue;
        }
        *q++ = hex[*b >> 4];
        *q++ = hex[*b & 0xf];
        b++;
        i++;
    }
    *q = '\0';
}

// The caller owns the returned string and releases it with g_free().
char *zyva_uuid_unparse_strdup(const ZyvaUUID *uuid)
{
    char *buf = static_cast<char *>(g_malloc(UUID_STR_SIZE));
    zyva_uuid_unparse(uuid, buf);
    return buf;
}

bool zyva_uuid_text_valid(const char *str)
{
    int i;
    for (i = 0; str[i] && i < UUID_STR_LEN; i++) {
        if (is_dash_pos(i) ? str[i] != '-' : !g_ascii_isxdigit(str[i])) {
            return false;
        }
    }
    // Both a short string and one with trailing text fail here.
    return i == UUID_STR_LEN && str[i] == '\0';
}

// Validating first means that `uuid` stays untouched on failure and that each digit read below has
// a partner.
int zyva_uuid_parse(const char *str, ZyvaUUID *uuid)
{
    if (!zyva_uuid_text_valid(str)) {
        return -1;
    }
    uint8_t *b = uuid->data;
    for (int i = 0; i < UUID_STR_LEN; i++) {
        if (is_dash_pos(i)) {
            continue;
        }
        *b++ = (g_ascii_xdigit_value(str[i]) << 4) | g_ascii_xdigit_value(str[i + 1]);
        i++;
    }
    return 0;
}

// Reverses the first three fields, of 4, 2 and 2 bytes: 00 11 22 33 44 55 66 77 becomes 33 22 11
// 00 55 44 77 66. The last eight bytes stay, and a second call restores the original.
void zyva_uuid_bswap(ZyvaUUID *uuid)
{
    g_assert(ZYVA_PTR_IS_ALIGNED(uuid, sizeof(uint32_t)));
    uint8_t *b = uuid->data;
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[5]);
    std::swap(b[6], b[7]);
}
