// Stand-in for the firmware's ROM list: records the files and answers
// success, which is what callers of the real list see for a readable file.
#include "util/osdep.h"

#include "standins/rom-list.h"

namespace {

std::vector<RomListEntry> &entries()
{
    static std::vector<RomListEntry> list;
    return list;
}

} // namespace

int rom_add_option(const char *file, int32_t bootindex)
{
    entries().push_back({file, false, bootindex});
    return 0;
}

int rom_add_vga(const char *file)
{
    entries().push_back({file, true, -1});
    return 0;
}

const std::vector<RomListEntry> &rom_list_entries()
{
    return entries();
}
