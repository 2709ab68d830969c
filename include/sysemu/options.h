// The command-line option table.
//
// One record per option in table order; the index is what the second pass
// of start-up switches on.  Options are added as the subsystems that handle
// them are built.
#pragma once

#include "util/osdep.h"

enum : uint32_t {
    OPT_TAKES_ARG = 1u << 0,
};

enum : uint32_t {
    ZYVA_ARCH_ALL = 0xffffffffu,
    ZYVA_ARCH_I386 = 8,
};

// This program's target.
constexpr uint32_t arch_type = ZYVA_ARCH_I386;

// Sections of the help text, in the order they are printed.
enum class HelpSection : uint8_t {
    Standard,
    Block,
    Usb,
    Display,
    I386,
    Network,
    Chardev,
    Bluetooth,
    Boot,
    Debug,
    Object,
    Count,
};

// The option numbers (fixed: later options slot in between).
enum ZyvaOptionIndex : uint32_t {
    ZYVA_OPTION_h = 0,
    ZYVA_OPTION_version = 1,
    ZYVA_OPTION_numa = 7,
    ZYVA_OPTION_set = 9,
    ZYVA_OPTION_global = 10,
    ZYVA_OPTION_chardev = 69,
    ZYVA_OPTION_d = 89,
    ZYVA_OPTION_D = 90,
    ZYVA_OPTION_dfilter = 91,
    ZYVA_OPTION_readconfig = 123,
    ZYVA_OPTION_writeconfig = 124,
    ZYVA_OPTION_nodefconfig = 125,
    ZYVA_OPTION_nouserconfig = 126,
    ZYVA_OPTION_trace = 127,
    ZYVA_OPTION_msg = 134,
    ZYVA_OPTION_object = 136,
};

struct ZyvaOption {
    const char *name;    // without the leading '-'
    uint32_t flags;      // OPT_TAKES_ARG
    uint32_t index;      // ZyvaOptionIndex
    uint32_t arch_mask;  // targets that accept it
    HelpSection section; // where print_help lists it
    const char *help;    // its help lines, or null
};

// Ends with a record whose name is null.
extern const ZyvaOption zyva_options[];

// Looks up argv[*optind] (one or two leading dashes), stores its value (the
// next argument, for options that take one) in *optarg and advances
// *optind past what it consumed.  An unknown option or a missing value
// ends the program with status 1.
const ZyvaOption *lookup_opt(int argc, char **argv, const char **optarg, int *optind);
