// Key codes: the scancode number of every zcode, the tables that turn
// numbers, USB usages and Linux key codes into zcodes, the bytes of each
// key in the three PS/2 scancode sets, and the scancode sequence of a key.
#include "util/osdep.h"

#include <array>
#include <cassert>

#include "ui/input.h"

namespace {

// Indexed by zcode: the set-1 make code, 0x80 for keys after 0xE0.
constexpr ZcodeTable numbers = {
    0x00, 0x2a, 0x36, 0x38, 0xb8, 0x1d, 0x9d, 0x9e,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
    0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x1b, 0x1c, 0x1e, 0x1f, 0x20, 0x21,
    0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29,
    0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32,
    0x33, 0x34, 0x35, 0x37, 0x39, 0x3a, 0x3b, 0x3c,
    0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x44,
    0x45, 0x46, 0xb5, 0x37, 0x4a, 0x4e, 0x9c, 0x53,
    0x54, 0x52, 0x4f, 0x50, 0x51, 0x4b, 0x4c, 0x4d,
    0x47, 0x48, 0x49, 0x56, 0x57, 0x58, 0x54, 0xc7,
    0xc9, 0xd1, 0xcf, 0xcb, 0xc8, 0xd0, 0xcd, 0xd2,
    0xd3, 0xe8, 0x85, 0x86, 0x87, 0x8c, 0xf8, 0x64,
    0x65, 0xc1, 0xbc, 0x5b, 0xf5, 0xdb, 0xdc, 0xdd,
    0xc6, 0x73, 0x77, 0x79, 0x7d, 0x7b, 0x70, 0x7e,
    0x59, 0xde, 0xdf, 0xe3, 0x99, 0x90, 0xa4, 0xa2,
    0xa0, 0xb0, 0xae, 0xed, 0xec, 0xa1, 0xeb, 0xb2,
    0xea, 0xe9, 0xe7, 0xe6,
};

using NumberTable = std::array<uint8_t, ZCODE_NUMBER_TABLE_LEN>;

// The inverse of the numbers: a number two keys share names the keypad's
// '*' (0x37) and SysRq (0x54); 0xB7 is SysRq too.
constexpr NumberTable make_number_to_zcode()
{
    NumberTable t = {};
    for (size_t z = 1; z < numbers.size(); z++) {
        t[numbers[z]] = uint8_t(z);
    }
    t[0x37] = Z_KEY_CODE_KP_MULTIPLY;
    t[0x54] = Z_KEY_CODE_SYSRQ;
    t[0xb7] = Z_KEY_CODE_SYSRQ;
    return t;
}

constexpr NumberTable number_to_zcode = make_number_to_zcode();

// Set 1 is the numbers themselves, the prefix standing for bit 7.
constexpr ZcodeTable make_atset1()
{
    ZcodeTable t = {};
    for (size_t z = 0; z < t.size(); z++) {
        t[z] = (numbers[z] & 0x80) ? uint16_t(0xe000 | (numbers[z] & 0x7f)) : numbers[z];
    }
    return t;
}

// Indexed by Linux key code (the kernel's KEY_ numbering).
constexpr uint8_t linux_to_zcode[LINUX_ZCODE_TABLE_LEN] = {
      0,   8,   9,  10,  11,  12,  13,  14,  15,  16,  17,  18,
     19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,
     31,  32,  33,  34,  35,   5,  36,  37,  38,  39,  40,  41,
     42,  43,  44,  45,  46,  47,   1,  48,  49,  50,  51,  52,
     53,  54,  55,  56,  57,  58,   2,  75,   3,  60,  61,  62,
     63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  88,
     89,  90,  76,  85,  86,  87,  77,  82,  83,  84,  81,  79,
      0,   0,  91,  92,  93, 121,   0, 122, 123, 126, 125,   0,
     78,   6,  74,  80,   4, 115,  95, 100,  96,  99, 102,  98,
    101,  97, 103, 104,   0, 136, 138, 137, 129, 128,   0, 120,
      0, 127,   0,   0, 124, 117, 118, 119, 105, 106, 107, 108,
    109, 110, 111, 112, 113, 114, 116,   7, 141,   0, 130, 131,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 140,
    147, 142, 144, 145,   0,   0,   0, 132, 135, 133, 134,   0,
      0,   0,   0,   0, 143, 146,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 139,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,
};

constexpr uint8_t PAUSE_PREFIX = 0xe1;
constexpr uint8_t EXTENDED_PREFIX = 0xe0;
constexpr int RELEASE = 0x80;

} // namespace

const ZcodeTable zcode_to_number = numbers;

// Indexed by USB keyboard usage (the SDL scancode).
const uint8_t usb_to_zcode[USB_ZCODE_TABLE_LEN] = {
      0,   0,   0,   0,  36,  53,  51,  38,  25,  39,  40,  41,
     30,  42,  43,  44,  55,  54,  31,  32,  23,  26,  37,  27,
     29,  52,  24,  50,  28,  49,   9,  10,  11,  12,  13,  14,
     15,  16,  17,  18,  35,   8,  21,  22,  60,  19,  20,  33,
     34,  48,  48,  45,  46,  47,  56,  57,  58,  61,  62,  63,
     64,  65,  66,  67,  68,  69,  70,  71,  92,  93,  80,  73,
    120, 103,  95,  96, 104,  98,  97, 102,  99, 101, 100,  72,
     74,  75,  76,  77,  78,  82,  83,  84,  85,  86,  87,  88,
     89,  90,  81,  79,  91, 119, 129, 128,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0, 111, 116,   7, 109,
    105, 106, 108, 114, 110, 112, 113, 136, 137, 138,   0,   0,
      0, 127,   0, 121, 126, 124, 123, 125,   0,   0,   0,   0,
      0,   0,   0, 122,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   5,   1,   3, 117,
      6,   2,   4, 118, 135, 134, 133, 132,   0, 137, 138, 136,
      0, 144, 145, 105, 113,   0,   0,   0, 130,   0, 146, 141,
};

const ZcodeTable zcode_to_atset1 = make_atset1();

// Set 2 is the byte that the keyboard controller's translation turns into
// the set-1 byte, with the same prefix; set 3 has no prefixes and covers the
// keys of the 101/102-key layout and the three extra keys of the 104/105-key
// one.
const ZcodeTable zcode_to_atset2 = {
    0x0000, 0x0012, 0x0059, 0x0011, 0xe011, 0x0014, 0xe014, 0xe01c,
    0x0076, 0x0016, 0x001e, 0x0026, 0x0025, 0x002e, 0x0036, 0x003d,
    0x003e, 0x0046, 0x0045, 0x004e, 0x0055, 0x0066, 0x000d, 0x0015,
    0x001d, 0x0024, 0x002d, 0x002c, 0x0035, 0x003c, 0x0043, 0x0044,
    0x004d, 0x0054, 0x005b, 0x005a, 0x001c, 0x001b, 0x0023, 0x002b,
    0x0034, 0x0033, 0x003b, 0x0042, 0x004b, 0x004c, 0x0052, 0x000e,
    0x005d, 0x001a, 0x0022, 0x0021, 0x002a, 0x0032, 0x0031, 0x003a,
    0x0041, 0x0049, 0x004a, 0x007c, 0x0029, 0x0058, 0x0005, 0x0006,
    0x0004, 0x000c, 0x0003, 0x000b, 0x0083, 0x000a, 0x0001, 0x0009,
    0x0077, 0x007e, 0xe04a, 0x007c, 0x007b, 0x0079, 0xe05a, 0x0071,
    0x0084, 0x0070, 0x0069, 0x0072, 0x007a, 0x006b, 0x0073, 0x0074,
    0x006c, 0x0075, 0x007d, 0x0061, 0x0078, 0x0007, 0x0084, 0xe06c,
    0xe07d, 0xe07a, 0xe069, 0xe06b, 0xe075, 0xe072, 0xe074, 0xe070,
    0xe071, 0xe028, 0xe025, 0xe02e, 0xe036, 0xe04e, 0xe063, 0x0008,
    0x0010, 0xe083, 0xe006, 0x001f, 0xe05c, 0xe01f, 0xe027, 0xe02f,
    0xe07e, 0x0051, 0x0062, 0x0064, 0x006a, 0x0067, 0x0013, 0x006d,
    0x000f, 0xe037, 0xe03f, 0xe05e, 0xe04d, 0xe015, 0xe03b, 0xe034,
    0xe023, 0xe032, 0xe021, 0xe050, 0xe048, 0xe02b, 0xe040, 0xe03a,
    0xe038, 0xe030, 0xe020, 0xe018,
};

const ZcodeTable zcode_to_atset3 = {
    0x0000, 0x0012, 0x0059, 0x0019, 0x0039, 0x0011, 0x0058, 0x0000,
    0x0008, 0x0016, 0x001e, 0x0026, 0x0025, 0x002e, 0x0036, 0x003d,
    0x003e, 0x0046, 0x0045, 0x004e, 0x0055, 0x0066, 0x000d, 0x0015,
    0x001d, 0x0024, 0x002d, 0x002c, 0x0035, 0x003c, 0x0043, 0x0044,
    0x004d, 0x0054, 0x005b, 0x005a, 0x001c, 0x001b, 0x0023, 0x002b,
    0x0034, 0x0033, 0x003b, 0x0042, 0x004b, 0x004c, 0x0052, 0x000e,
    0x005c, 0x001a, 0x0022, 0x0021, 0x002a, 0x0032, 0x0031, 0x003a,
    0x0041, 0x0049, 0x004a, 0x0000, 0x0029, 0x0014, 0x0007, 0x000f,
    0x0017, 0x001f, 0x0027, 0x002f, 0x0037, 0x003f, 0x0047, 0x004f,
    0x0076, 0x005f, 0x0077, 0x007e, 0x0084, 0x007c, 0x0079, 0x0071,
    0x0000, 0x0070, 0x0069, 0x0072, 0x007a, 0x006b, 0x0073, 0x0074,
    0x006c, 0x0075, 0x007d, 0x0013, 0x0056, 0x005e, 0x0057, 0x006e,
    0x006f, 0x006d, 0x0065, 0x0061, 0x0063, 0x0060, 0x006a, 0x0067,
    0x0064, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x008b, 0x008c, 0x008d,
    0x0062, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000,
};

int64_t input_key_value_to_number(const KeyValue *value)
{
    if (value->type == KEY_VALUE_KIND_ZCODE) {
        const int z = value->u.zcode.data;
        return z >= 0 && z < Z_KEY_CODE__MAX ? numbers[size_t(z)] : 0;
    }
    assert(value->type == KEY_VALUE_KIND_NUMBER);
    return value->u.number.data;
}

ZKeyCode input_key_number_to_zcode(int64_t nr)
{
    // Compared as 64 bits: a number is never narrowed into the table.
    if (nr < 0 || nr >= ZCODE_NUMBER_TABLE_LEN) {
        return Z_KEY_CODE_UNMAPPED;
    }
    return ZKeyCode(number_to_zcode[size_t(nr)]);
}

ZKeyCode input_key_value_to_zcode(const KeyValue *value)
{
    if (value->type == KEY_VALUE_KIND_ZCODE) {
        return value->u.zcode.data;
    }
    assert(value->type == KEY_VALUE_KIND_NUMBER);
    return input_key_number_to_zcode(value->u.number.data);
}

int input_key_value_to_scancode(const KeyValue *value, bool down, int codes[3])
{
    const int64_t keycode = input_key_value_to_number(value);
    int count = 0;
    if (value->type == KEY_VALUE_KIND_ZCODE && value->u.zcode.data == Z_KEY_CODE_PAUSE) {
        // Pause has its own sequence and no prefix of its own.
        codes[count++] = PAUSE_PREFIX;
        codes[count++] = down ? 0x1d : 0x9d;
        codes[count++] = down ? 0x45 : 0xc5;
        return count;
    }
    const int up = down ? 0 : RELEASE;
    if (keycode & 0x80) {
        codes[count++] = EXTENDED_PREFIX;
    }
    codes[count++] = int(keycode & 0x7f) | up;
    return count;
}

ZKeyCode input_linux_to_zcode(unsigned int lnx)
{
    if (lnx >= LINUX_ZCODE_TABLE_LEN) {
        return Z_KEY_CODE_UNMAPPED;
    }
    return ZKeyCode(linux_to_zcode[lnx]);
}
