// Stand-in for the user interface's key-code tables: the symbolic key codes
// (zcodes) and the PC scancode numbers that the monitor and the devices
// speak, and the scancode bytes of each zcode in the three keyboard
// scancode sets.  The key-code service of the user interface replaces this
// file.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-ui.h"

// Scancode numbers are set-1 make codes, with bit 7 for keys that carry
// the 0xE0 prefix; numbers from this one on map to no zcode.
inline constexpr int ZCODE_NUMBER_TABLE_LEN = 254;

// Per zcode, 16-bit entries: a non-zero high byte is a prefix byte (0xE0)
// sent before the low byte; 0 is a key that the set has no code for.
// Pause and Print Screen hold their plain codes here: the sets that send
// longer sequences for them build those themselves.
extern const uint16_t zcode_to_atset1[Z_KEY_CODE__MAX];
extern const uint16_t zcode_to_atset2[Z_KEY_CODE__MAX];
extern const uint16_t zcode_to_atset3[Z_KEY_CODE__MAX];
inline constexpr size_t zcode_to_atset_len = Z_KEY_CODE__MAX;

// The zcode of a scancode number; Z_KEY_CODE_UNMAPPED for numbers that
// name no key and for those out of the table (negative ones too).
ZKeyCode input_key_number_to_zcode(int nr);
// A key value's zcode: zcode values are themselves, numbers go through
// input_key_number_to_zcode.
ZKeyCode input_key_value_to_zcode(const KeyValue *value);
