// The command-line option table.
//
// One record per option in table order (138 records, 137 options: "h" and
// "help" share one); the index is what the second pass of start-up
// switches on.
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

// The option numbers: what the second pass switches on.
enum ZyvaOptionIndex : uint32_t {
    ZYVA_OPTION_h = 0,
    ZYVA_OPTION_version = 1,
    ZYVA_OPTION_machine = 2,
    ZYVA_OPTION_M = 3,
    ZYVA_OPTION_cpu = 4,
    ZYVA_OPTION_accel = 5,
    ZYVA_OPTION_smp = 6,
    ZYVA_OPTION_numa = 7,
    ZYVA_OPTION_add_fd = 8,
    ZYVA_OPTION_set = 9,
    ZYVA_OPTION_global = 10,
    ZYVA_OPTION_boot = 11,
    ZYVA_OPTION_m = 12,
    ZYVA_OPTION_mempath = 13,
    ZYVA_OPTION_mem_prealloc = 14,
    ZYVA_OPTION_k = 15,
    ZYVA_OPTION_audio_help = 16,
    ZYVA_OPTION_soundhw = 17,
    ZYVA_OPTION_balloon = 18,
    ZYVA_OPTION_device = 19,
    ZYVA_OPTION_name = 20,
    ZYVA_OPTION_uuid = 21,
    ZYVA_OPTION_fda = 22,
    ZYVA_OPTION_fdb = 23,
    ZYVA_OPTION_hda = 24,
    ZYVA_OPTION_hdb = 25,
    ZYVA_OPTION_hdc = 26,
    ZYVA_OPTION_hdd = 27,
    ZYVA_OPTION_cdrom = 28,
    ZYVA_OPTION_blockdev = 29,
    ZYVA_OPTION_drive = 30,
    ZYVA_OPTION_mtdblock = 31,
    ZYVA_OPTION_sd = 32,
    ZYVA_OPTION_pflash = 33,
    ZYVA_OPTION_snapshot = 34,
    ZYVA_OPTION_fsdev = 35,
    ZYVA_OPTION_virtfs = 36,
    ZYVA_OPTION_virtfs_synth = 37,
    ZYVA_OPTION_iscsi = 38,
    ZYVA_OPTION_usb = 39,
    ZYVA_OPTION_usbdevice = 40,
    ZYVA_OPTION_display = 41,
    ZYVA_OPTION_nographic = 42,
    ZYVA_OPTION_curses = 43,
    ZYVA_OPTION_no_frame = 44,
    ZYVA_OPTION_alt_grab = 45,
    ZYVA_OPTION_ctrl_grab = 46,
    ZYVA_OPTION_no_quit = 47,
    ZYVA_OPTION_sdl = 48,
    ZYVA_OPTION_spice = 49,
    ZYVA_OPTION_portrait = 50,
    ZYVA_OPTION_rotate = 51,
    ZYVA_OPTION_vga = 52,
    ZYVA_OPTION_full_screen = 53,
    ZYVA_OPTION_g = 54,
    ZYVA_OPTION_vnc = 55,
    ZYVA_OPTION_win2k_hack = 56,
    ZYVA_OPTION_rtc_td_hack = 57,
    ZYVA_OPTION_no_fd_bootchk = 58,
    ZYVA_OPTION_no_acpi = 59,
    ZYVA_OPTION_no_hpet = 60,
    ZYVA_OPTION_acpitable = 61,
    ZYVA_OPTION_smbios = 62,
    ZYVA_OPTION_tftp = 63,
    ZYVA_OPTION_bootp = 64,
    ZYVA_OPTION_redir = 65,
    ZYVA_OPTION_netdev = 66,
    ZYVA_OPTION_nic = 67,
    ZYVA_OPTION_net = 68,
    ZYVA_OPTION_chardev = 69,
    ZYVA_OPTION_bt = 70,
    ZYVA_OPTION_kernel = 71,
    ZYVA_OPTION_append = 72,
    ZYVA_OPTION_initrd = 73,
    ZYVA_OPTION_dtb = 74,
    ZYVA_OPTION_fwcfg = 75,
    ZYVA_OPTION_serial = 76,
    ZYVA_OPTION_parallel = 77,
    ZYVA_OPTION_monitor = 78,
    ZYVA_OPTION_zmp = 79,
    ZYVA_OPTION_zmp_pretty = 80,
    ZYVA_OPTION_mon = 81,
    ZYVA_OPTION_debugcon = 82,
    ZYVA_OPTION_pidfile = 83,
    ZYVA_OPTION_singlestep = 84,
    ZYVA_OPTION_S = 85,
    ZYVA_OPTION_realtime = 86,
    ZYVA_OPTION_gdb = 87,
    ZYVA_OPTION_s = 88,
    ZYVA_OPTION_d = 89,
    ZYVA_OPTION_D = 90,
    ZYVA_OPTION_dfilter = 91,
    ZYVA_OPTION_L = 92,
    ZYVA_OPTION_bios = 93,
    ZYVA_OPTION_enable_kvm = 94,
    ZYVA_OPTION_enable_hax = 95,
    ZYVA_OPTION_xen_domid = 96,
    ZYVA_OPTION_xen_create = 97,
    ZYVA_OPTION_xen_attach = 98,
    ZYVA_OPTION_xen_domid_restrict = 99,
    ZYVA_OPTION_no_reboot = 100,
    ZYVA_OPTION_no_shutdown = 101,
    ZYVA_OPTION_loadvm = 102,
    ZYVA_OPTION_option_rom = 103,
    ZYVA_OPTION_clock = 104,
    ZYVA_OPTION_localtime = 105,
    ZYVA_OPTION_startdate = 106,
    ZYVA_OPTION_rtc = 107,
    ZYVA_OPTION_icount = 108,
    ZYVA_OPTION_watchdog = 109,
    ZYVA_OPTION_watchdog_action = 110,
    ZYVA_OPTION_echr = 111,
    ZYVA_OPTION_virtiocon = 112,
    ZYVA_OPTION_show_cursor = 113,
    ZYVA_OPTION_tb_size = 114,
    ZYVA_OPTION_incoming = 115,
    ZYVA_OPTION_only_migratable = 116,
    ZYVA_OPTION_nodefaults = 117,
    ZYVA_OPTION_prom_env = 118,
    ZYVA_OPTION_semihosting = 119,
    ZYVA_OPTION_semihosting_config = 120,
    ZYVA_OPTION_old_param = 121,
    ZYVA_OPTION_sandbox = 122,
    ZYVA_OPTION_readconfig = 123,
    ZYVA_OPTION_writeconfig = 124,
    ZYVA_OPTION_nodefconfig = 125,
    ZYVA_OPTION_nouserconfig = 126,
    ZYVA_OPTION_trace = 127,
    ZYVA_OPTION_ztest = 128,
    ZYVA_OPTION_ztest_log = 129,
    ZYVA_OPTION_no_kvm = 130,
    ZYVA_OPTION_no_kvm_pit_reinjection = 131,
    ZYVA_OPTION_no_kvm_irqchip = 132,
    ZYVA_OPTION_tdf = 133,
    ZYVA_OPTION_msg = 134,
    ZYVA_OPTION_dump_vmstate = 135,
    ZYVA_OPTION_object = 136,
    ZYVA_OPTION_COUNT = 137,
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

struct StartupSettings;

// Takes the effect of one option of the second pass (after the arch
// check): settings are written, values that need a living machine are
// recorded in *s.  Help and list options exit 0, errors exit 1.
void apply_option(const ZyvaOption *popt, const char *optarg, StartupSettings *s);
// Where the groups whose options act as they are given (-rtc, -realtime,
// -msg, -icount, -option-rom, -accel, and the check of -global) ended
// before a configuration file was read.
inline constexpr size_t CONFIG_EFFECT_GROUPS = 7;
struct ZyvaOpt;
struct ZyvaOpts;
struct ConfigGroupMarks {
    ZyvaOpts *last_set[CONFIG_EFFECT_GROUPS];
    ZyvaOpt *last_opt[CONFIG_EFFECT_GROUPS]; // the last option of that set
};
ConfigGroupMarks config_groups_mark();
// Gives what a configuration file added to those groups since the mark the
// options' own effects, in the file's order within each group; errors end
// the program with status 1 as the options' do.
void config_groups_apply(const ConfigGroupMarks &mark, StartupSettings *s);
// 0 for none and the virtio forms, -1 for any other text.
int balloon_parse(const char *arg);
