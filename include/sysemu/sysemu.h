// Process-wide settings that the command line writes before the machine
// exists, and that boards, devices and the run-state code read.
//
// Each holds its start value until an option changes it; everything here
// is written on the main thread during start-up only.
#pragma once

#include "util/osdep.h"

// Guest RAM size in bytes; 0 until -m (or the machine default) is applied.
extern uint64_t ram_size;
// vCPUs created at start and the hotplug limit.
extern int smp_cpus;
extern int max_cpus;
// Cores per socket and threads per core.
extern int smp_cores;
extern int smp_threads;

// autostart, no_shutdown and no_reboot: sysemu/runstate.h; singlestep:
// exec/translator.h.

// Firmware image name (-bios, machine key "firmware"), or null.
extern const char *bios_name;
// Keyboard layout name of -k, or null.
extern const char *keyboard_layout;
// Host file path backing guest RAM, and whether to preallocate it.
extern const char *mem_path;
extern int mem_prealloc;
// Display rotation in degrees (0, 90, 180, 270).
extern int graphic_rotation;
extern int win2k_install_hack;
// Floppy boot-signature check, ACPI and the HPET (PC machines).
extern int fd_bootchk;
extern int acpi_enabled;
extern int no_hpet;
extern int cursor_hide;
// The character that starts a multiplexer command (ctrl-a).
extern int term_escape_char;
// The translation buffer size of -tb-size: tcg_tb_size, sysemu/accel.h.
extern uint8_t zyva_uuid[16];
extern bool zyva_uuid_set;
// The VM name of -name guest=, or null.
extern const char *zyva_name;
// -realtime mlock.
extern bool enable_mlock;

// The -option-rom entries.
inline constexpr int MAX_OPTION_ROMS = 16;
struct ZyvaOptionRom {
    const char *name;
    int32_t bootindex;
};
extern ZyvaOptionRom option_rom[MAX_OPTION_ROMS];
extern int nb_option_roms;
