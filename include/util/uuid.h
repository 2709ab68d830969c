// 16-byte UUIDs and their 36-character text form.
#pragma once

#include "util/osdep.h"

// The record view of a UUID: a 32-bit and two 16-bit fields, then 8 bytes.
struct ZyvaUUIDFields {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_high_and_version;
    uint8_t clock_seq_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};

struct ZyvaUUID {
    union {
        uint8_t data[16];
        ZyvaUUIDFields fields;
    };
};
static_assert(sizeof(ZyvaUUID) == 16, "a UUID is 16 bytes");

// The text form without its terminator, and the buffer it needs.
#define UUID_STR_LEN 36
#define UUID_STR_SIZE (UUID_STR_LEN + 1)

// A random version 4 UUID with the RFC 4122 variant bits.
void zyva_uuid_generate(ZyvaUUID *out);
bool zyva_uuid_is_null(const ZyvaUUID *uu);
bool zyva_uuid_same(const ZyvaUUID *lhv, const ZyvaUUID *rhv);

// Lower-case text of the bytes in stored order into a buffer of
// UUID_STR_SIZE bytes; the strdup form returns a new text (free with
// g_free()).
void zyva_uuid_unparse(const ZyvaUUID *uuid, char *out);
char *zyva_uuid_unparse_strdup(const ZyvaUUID *uuid);

// True for exactly 36 characters with '-' at 8, 13, 18 and 23 and
// hexadecimal digits of either case elsewhere.
bool zyva_uuid_text_valid(const char *str);
// 0 and the 16 bytes in text order, or -1 when str is not a valid UUID text.
int zyva_uuid_parse(const char *str, ZyvaUUID *uuid);

// Turns the first three fields (32, 16 and 16 bits) between big- and
// little-endian order in place.  uuid must be 4-byte aligned.
void zyva_uuid_bswap(ZyvaUUID *uuid);
