// The process-wide settings that options write (see sysemu/sysemu.h), at
// their start values.
#include "util/osdep.h"

#include "sysemu/sysemu.h"

const char *bios_name;
const char *keyboard_layout;
const char *mem_path;
int mem_prealloc;
int graphic_rotation;
int win2k_install_hack;
int fd_bootchk = 1;
int acpi_enabled = 1;
int no_hpet;
int cursor_hide = 1;
int term_escape_char = 0x01;
uint8_t zyva_uuid[16];
bool zyva_uuid_set;
const char *zyva_name;
bool enable_mlock;
ZyvaOptionRom option_rom[MAX_OPTION_ROMS];
int nb_option_roms;
