// XBZRLE: a page as the runs of bytes that changed against an older copy.
//
// The encoding is a list of pairs: the length of an unchanged run, the
// length of the changed run that follows (never 0) and its new bytes.
// Lengths are unsigned LEB128 of one or two bytes (at most 0x3fff); runs
// cover the page from its start, only the first unchanged run may be 0
// long, and a trailing unchanged run is left out.
#pragma once

#include "util/osdep.h"

// The pages' addresses and page_size are multiples of the word size.  The
// encoded length, 0 when the pages are equal, or -1 when the encoding does
// not fit in dlen bytes.
int xbzrle_encode_buffer(const uint8_t *old_buf, const uint8_t *new_buf, int page_size,
                         uint8_t *dst, int dlen);
// Applies an encoding to dst, which holds the older copy: the bytes of dst
// covered, or -1 for a malformed encoding or one that runs past dlen.
int xbzrle_decode_buffer(const uint8_t *src, int slen, uint8_t *dst, int dlen);
