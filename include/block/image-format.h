// Helpers that the image format drivers share: little- and big-endian
// fields of on-disk records, and the check that a table sized from a
// header lies inside its file.
#pragma once

#include "util/osdep.h"

#include <cstring>

#include "block/block-int.h"

inline uint16_t img_le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t img_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t img_le64(const uint8_t *p)
{
    return uint64_t(img_le32(p)) | uint64_t(img_le32(p + 4)) << 32;
}
inline void img_st_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void img_st_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
inline void img_st_le64(uint8_t *p, uint64_t v)
{
    img_st_le32(p, uint32_t(v));
    img_st_le32(p + 4, uint32_t(v >> 32));
}
inline uint16_t img_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t img_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t img_be64(const uint8_t *p)
{
    return uint64_t(img_be32(p)) << 32 | img_be32(p + 4);
}
inline void img_st_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void img_st_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (24 - 8 * i));
    }
}
inline void img_st_be64(uint8_t *p, uint64_t v)
{
    img_st_be32(p, uint32_t(v >> 32));
    img_st_be32(p + 4, uint32_t(v));
}

// True when count entries of entry_size bytes from offset lie inside the
// file below child (checked 64-bit arithmetic, no wrap).  A file whose
// length cannot be had gives false with *ret set to the error, else *ret
// is 0.
bool img_range_in_file(BlockChild *child, uint64_t offset, uint64_t count, uint64_t entry_size,
                       int *ret);

// Refuses live migration while a node of a format that cannot carry its
// state across one is open: sets *blocker and registers it.  On failure
// *blocker is left empty and the error returned.
int img_add_migration_blocker(BlockNode *bs, const char *format, Error **blocker, Error **errp);
// Takes the blocker of img_add_migration_blocker back, if there is one.
void img_del_migration_blocker(Error **blocker);
