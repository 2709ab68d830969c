// Stand-in for the firmware's ROM list, until the ROM loader lands: the
// files handed to the firmware are only recorded, so that their callers
// can be checked; no firmware reads them yet.
#pragma once

#include "util/osdep.h"

#include <string>
#include <vector>

// Adds an option ROM file with a boot index (-1: none); 0.
int rom_add_option(const char *file, int32_t bootindex);
// Adds a VGA option ROM file; 0.
int rom_add_vga(const char *file);

struct RomListEntry {
    std::string file;
    bool vga;
    int32_t bootindex;
};
// What the calls above recorded, oldest first.
const std::vector<RomListEntry> &rom_list_entries();
