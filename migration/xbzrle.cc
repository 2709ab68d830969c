// XBZRLE delta encoding of pages.
#include "util/osdep.h"

#include "migration/xbzrle.h"

#include <cassert>

namespace {

using Word = unsigned long;
constexpr int WORD = int(sizeof(Word));
constexpr Word LOW_BITS = ~Word(0) / 0xff;
constexpr Word HIGH_BITS = LOW_BITS << 7;

Word load_word(const uint8_t *p)
{
    Word w;
    memcpy(&w, p, sizeof(w));
    return w;
}

// Some byte of w is 0.
constexpr bool has_zero_byte(Word w)
{
    return ((w - LOW_BITS) & ~w & HIGH_BITS) != 0;
}

// One or two bytes, value at most 0x3fff.
int put_length(uint8_t *out, uint32_t n)
{
    if (n < 0x80) {
        out[0] = uint8_t(n);
        return 1;
    }
    out[0] = uint8_t(n | 0x80);
    out[1] = uint8_t(n >> 7);
    return 2;
}

// The bytes read, or -1 when a second byte has bit 7 set; the caller has
// made sure that two bytes are there.
int get_length(const uint8_t *in, uint32_t *n)
{
    if (!(in[0] & 0x80)) {
        *n = in[0];
        return 1;
    }
    if (in[1] & 0x80) {
        return -1;
    }
    *n = uint32_t(in[0] & 0x7f) | uint32_t(in[1]) << 7;
    return 2;
}

} // namespace

int xbzrle_encode_buffer(const uint8_t *old_buf, const uint8_t *new_buf, int page_size,
                         uint8_t *dst, int dlen)
{
    assert(page_size % WORD == 0);
    assert(uintptr_t(old_buf) % WORD == 0 && uintptr_t(new_buf) % WORD == 0);
    int i = 0;
    int d = 0;
    while (i < page_size) {
        if (d + 2 > dlen) {
            return -1;
        }

        int zrun = 0;
        int res = (page_size - i) % WORD;
        while (res && old_buf[i] == new_buf[i]) {
            zrun++;
            i++;
            res--;
        }
        if (!res) {
            while (i < page_size && load_word(old_buf + i) == load_word(new_buf + i)) {
                i += WORD;
                zrun += WORD;
            }
            // The word that differs, byte by byte up to its first change.
            while (i < page_size && old_buf[i] == new_buf[i]) {
                zrun++;
                i++;
            }
        }
        if (zrun == page_size) {
            return 0;
        }
        if (i == page_size) {
            break;
        }
        d += put_length(dst + d, uint32_t(zrun));
        if (d + 2 > dlen) {
            return -1;
        }

        int nzrun = 0;
        int start = i;
        res = (page_size - i) % WORD;
        while (res && old_buf[i] != new_buf[i]) {
            i++;
            nzrun++;
            res--;
        }
        if (!res) {
            while (i < page_size && !has_zero_byte(load_word(old_buf + i) ^ load_word(new_buf + i))) {
                i += WORD;
                nzrun += WORD;
            }
            while (i < page_size && old_buf[i] != new_buf[i]) {
                i++;
                nzrun++;
            }
        }
        d += put_length(dst + d, uint32_t(nzrun));
        if (d + nzrun > dlen) {
            return -1;
        }
        memcpy(dst + d, new_buf + start, size_t(nzrun));
        d += nzrun;
    }
    return d;
}

int xbzrle_decode_buffer(const uint8_t *src, int slen, uint8_t *dst, int dlen)
{
    int i = 0;
    int d = 0;
    while (i < slen) {
        if (slen - i < 2) {
            return -1;
        }
        uint32_t count;
        int ret = get_length(src + i, &count);
        // Only the first pair may start with a change.
        if (ret < 0 || (i && !count)) {
            return -1;
        }
        i += ret;
        d += int(count);
        if (d > dlen) {
            return -1;
        }

        if (slen - i < 2) {
            return -1;
        }
        ret = get_length(src + i, &count);
        if (ret < 0 || !count) {
            return -1;
        }
        i += ret;
        if (d + int(count) > dlen || i + int(count) > slen) {
            return -1;
        }
        memcpy(dst + d, src + i, count);
        d += int(count);
        i += int(count);
    }
    return d;
}
