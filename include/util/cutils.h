// String, number and size helpers with one set of exact rules that the rest
// of the program depends on.
//
// The number parsers all return 0, -EINVAL (no number, or text left over when
// the caller asked for no end position) or -ERANGE (out of range).  Given an
// end position output, they store the end of the number there and allow any
// text after it.
#pragma once

#include "util/osdep.h"

#include <ctime>

// Bounded strings.

// Copies at most buf_size - 1 bytes of str and always terminates; does
// nothing when buf_size <= 0.
void strcpy_bounded(char *buf, int buf_size, const char *str);
// Appends str into the room left in buf; nothing when buf is already full.
char *strcat_bounded(char *buf, int buf_size, const char *s);
// Copies at most buf_size bytes of str into a fixed field and fills the rest
// with pad; adds no terminator.
void strpadcpy(char *buf, int buf_size, const char *str, char pad);
// The length of s, at most max_len.
int strlen_bounded(const char *s, int max_len);

// 1 when str begins with val (byte for byte, or letters without case for
// stristart); *ptr (when ptr is not NULL) then points just past the prefix.
int strstart(const char *str, const char *val, const char **ptr);
int stristart(const char *str, const char *val, const char **ptr);

// Returns the token at *input and terminates it at the first byte of delim,
// moving *input past that byte; after the last token *input is NULL.  A NULL
// *input returns NULL.
char *zyva_strsep(char **input, const char *delim);

// The 6-byte MAC address as "xx:xx:xx:xx:xx:xx", in a per-thread buffer that
// the next call on the same thread overwrites.
const char *zyva_ether_ntoa(const uint8_t *mac);

// Prints size bytes as lines of "PREFIX: OFFSET: HEX  CHARS", 16 per line.
void zyva_hexdump(const void *bufptr, FILE *fp, const char *prefix, size_t size);

// Numbers.

// Signed 32-bit result, saturated at the 32-bit limits with -ERANGE.
int zyva_strtoint(const char *nptr, const char **endptr, int base, int32_t *result);
// Unsigned 32-bit result.  Values in -2^31..-1 wrap ("-1" gives 0xffffffff);
// anything outside -2^31..2^32-1 gives 0xffffffff and -ERANGE.
int zyva_strtouint(const char *nptr, const char **endptr, int base, uint32_t *result);
// A 32-bit long: saturation and -ERANGE at the 32-bit limits.
int zyva_strtolong(const char *nptr, const char **endptr, int base, int32_t *result);
// A 32-bit unsigned long: a leading minus negates in the 32-bit type; a
// magnitude above 0xffffffff gives 0xffffffff and -ERANGE.
int zyva_strtoul(const char *nptr, const char **endptr, int base, uint32_t *result);
// 64-bit conversions; overflow saturates with -ERANGE.  A leading minus
// negates in the unsigned type for zyva_strtou64 ("-1" gives all ones).
int zyva_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result);
int zyva_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result);

// An unsigned 64-bit number that refuses a leading minus with -ERANGE.  The
// result (0 on any failure) and the end position are always stored.
int parse_uint(const char *s, uint64_t *value, const char **endptr, int base);
// parse_uint over the whole text: text left over is -EINVAL with *value 0.
int parse_uint_full(const char *s, uint64_t *value, int base);

// The descriptor number in param, or -1 unless it is a non-negative decimal
// number with nothing after it.
int zyva_parse_fd(const char *param);

// The decimal number at the start of environment variable name, or def when
// it is unset or does not start with a number.  A value outside 0..max warns
// and gives def.
int env_int_in_range(const char *name, int max, int def);

// Sizes.

// A size: a decimal (or floating-point) number with an optional suffix B, K,
// M, G, T, P or E (any case) in powers of 1024.  A bare number is in bytes
// (zyva_strtosz), in mebibytes (zyva_strtosz_MiB); zyva_strtosz_metric uses
// powers of 1000.  A fraction of a byte is -EINVAL; 2^64 or more, or a
// negative value, is -ERANGE.
int zyva_strtosz(const char *nptr, const char **end, uint64_t *result);
int zyva_strtosz_MiB(const char *nptr, const char **end, uint64_t *result);
int zyva_strtosz_metric(const char *nptr, const char **end, uint64_t *result);

// The byte count as "%0.3g %sB" in the largest binary unit that keeps the
// number below 1000 ("0.977 KiB" for 1000).  Free with g_free().
char *size_to_str(uint64_t val);

// Miscellaneous.

// Seconds since 1970-01-01 00:00:00 UTC of a broken-down UTC time (only
// tm_year, tm_mon, tm_mday, tm_hour, tm_min and tm_sec are read).
int64_t mktime_utc(const struct tm *tm);

// Small unsigned LEB128 numbers of at most two bytes.  encode asserts
// n <= 0x3fff and returns the byte count; decode returns the byte count, or
// -1 when the second byte also has bit 7 set.
int uleb128_encode_small(uint8_t *out, uint32_t n);
int uleb128_decode_small(const uint8_t *in, uint32_t *n);

// Commits the file's data to the disk: 0, or -1 with errno set.
int zyva_sync_file_data(int fd);
