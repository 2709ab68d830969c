// The option groups of start-up, the default configuration file, the
// "sandbox" and "name" checks, the early/delayed split of -object and the
// semihosting settings.
#include "util/osdep.h"

#include "chardev/char.h"
#include "monitor/monitor.h"
#include "monitor/zdev.h"
#include "block/block.h"
#include "block/blockdev.h"
#include "net/net.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/numa.h"
#include "sysemu/option-groups.h"
#include "sysemu/sysemu.h"
#include "trace/trace-opts.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/message-opts.h"
#include "util/module.h"
#include "util/thread.h"
#include "zom/object-interfaces.h"

#ifndef ZYVA_CONFIG_FILE
// Defines the option groups the command line and configuration file are parsed into, and registers
// them in one pass. That pass has to run before anything looks a group up by name or reads the
// configuration file. The callbacks further down are given single sets or single options and
// return 0 to let a walk continue. Two kinds of state outlive the parsing: the guest name, which
// is published in a global, and the semihosting settings, which are read through accessors.
#define ZYVA_CONFIG_FILE "/etc/zyva/zyva.conf"
#endif

// A group whose sets take any key.
#define ANY_KEY_GROUP(var, gname, implied, merge)                                                \
    ZyvaOptsList var = {                                                                        \
        .name = gname, .implied_opt_name = implied, .merge_lists = merge, .head = {}, .desc = {{}}, \
    }

// Merging makes repeated options add to one set, which is what zyva_get_machine_opts relies on.
// The device and tpmdev groups do not merge, so each option there describes a separate object.
ANY_KEY_GROUP(zyva_machine_opts, "machine", "type", true);
ANY_KEY_GROUP(zyva_device_opts, "device", "driver", false);
ANY_KEY_GROUP(zyva_tpmdev_opts, "tpmdev", "type", false);

// The implied name lets the first value stand without a key, so "kvm" means accel=kvm. The empty
// entry at the end of desc terminates the key list and must stay last.
ZyvaOptsList zyva_accel_opts = {
    .name = "accel",
    .implied_opt_name = "accel",
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "accel", .type = ZYVA_OPT_STRING},
        {.name = "thread", .type = ZYVA_OPT_STRING},
        {},
    },
};

// The keys set_memory_options reads; a plain "512" arrives as size=512. That function also looks
// at the raw text of size to decide on the unit.
ZyvaOptsList zyva_mem_opts = {
    .name = "memory",
    .implied_opt_name = "size",
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "size", .type = ZYVA_OPT_SIZE},
        {.name = "slots", .type = ZYVA_OPT_NUMBER},
        {.name = "maxmem", .type = ZYVA_OPT_SIZE},
        {},
    },
};

// Merged, so there is at most one anonymous set, and machine_apply_smp can simply take the first
// in the list. The key names must match those in smp_parse.
ZyvaOptsList zyva_smp_opts = {
    .name = "smp-opts",
    .implied_opt_name = "cpus",
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "cpus", .type = ZYVA_OPT_NUMBER},
        {.name = "sockets", .type = ZYVA_OPT_NUMBER},
        {.name = "cores", .type = ZYVA_OPT_NUMBER},
        {.name = "threads", .type = ZYVA_OPT_NUMBER},
        {.name = "maxcpus", .type = ZYVA_OPT_NUMBER},
        {},
    },
};

ZyvaOptsList zyva_boot_opts = {
    .name = "boot-opts",
    .implied_opt_name = "order",
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "order", .type = ZYVA_OPT_STRING},
        {.name = "once", .type = ZYVA_OPT_STRING},
        {.name = "menu", .type = ZYVA_OPT_BOOL},
        {.name = "splash", .type = ZYVA_OPT_STRING},
        {.name = "splash-time", .type = ZYVA_OPT_STRING},
        {.name = "reboot-timeout", .type = ZYVA_OPT_STRING},
        {.name = "strict", .type = ZYVA_OPT_BOOL},
        {},
    },
};

// Read by parse_name. Merging lets guest and debug-threads come from separate options.
ZyvaOptsList zyva_name_opts = {
    .name = "name",
    .implied_opt_name = "guest",
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "guest", .type = ZYVA_OPT_STRING},
        {.name = "process", .type = ZYVA_OPT_STRING},
        {.name = "debug-threads", .type = ZYVA_OPT_BOOL},
        {},
    },
};

ZyvaOptsList zyva_rtc_opts = {
    .name = "rtc",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "base", .type = ZYVA_OPT_STRING},
        {.name = "clock", .type = ZYVA_OPT_STRING},
        {.name = "driftfix", .type = ZYVA_OPT_STRING},
        {},
    },
};

ZyvaOptsList zyva_option_rom_opts = {
    .name = "option-rom",
    .implied_opt_name = "romfile",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "bootindex", .type = ZYVA_OPT_NUMBER},
        {.name = "romfile", .type = ZYVA_OPT_STRING},
        {},
    },
};

ZyvaOptsList zyva_sandbox_opts = {
    .name = "sandbox",
    .implied_opt_name = "enable",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "enable", .type = ZYVA_OPT_BOOL},
        {.name = "obsolete", .type = ZYVA_OPT_STRING},
        {.name = "elevateprivileges", .type = ZYVA_OPT_STRING},
        {.name = "spawn", .type = ZYVA_OPT_STRING},
        {.name = "resourcecontrol", .type = ZYVA_OPT_STRING},
        {},
    },
};

// Not merged: each option describes one descriptor, and add_fd_init_func is written to handle one
// set at a time.
ZyvaOptsList zyva_add_fd_opts = {
    .name = "add-fd",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "fd", .type = ZYVA_OPT_NUMBER},
        {.name = "set", .type = ZYVA_OPT_NUMBER},
        {.name = "opaque", .type = ZYVA_OPT_STRING},
        {},
    },
};

ZyvaOptsList zyva_realtime_opts = {
    .name = "realtime",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "mlock", .type = ZYVA_OPT_BOOL},
        {},
    },
};

// Usually several "arg" entries share one set; they are collected by walking the options, since a
// lookup by key yields a single value.
ZyvaOptsList zyva_semihosting_config_opts = {
    .name = "semihosting-config",
    .implied_opt_name = "enable",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "enable", .type = ZYVA_OPT_BOOL},
        {.name = "target", .type = ZYVA_OPT_STRING},
        {.name = "arg", .type = ZYVA_OPT_STRING},
        {},
    },
};

// "file" and "string" are both accepted by the parser; parse_fw_cfg enforces that just one is
// used.
ZyvaOptsList zyva_fw_cfg_opts = {
    .name = "fw_cfg",
    .implied_opt_name = "name",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "name", .type = ZYVA_OPT_STRING},
        {.name = "file", .type = ZYVA_OPT_STRING},
        {.name = "string", .type = ZYVA_OPT_STRING},
        {},
    },
};

// Fills two separate registries: zyva_add_opts for groups found by name, and zyva_add_drive_opts
// for the descriptions of drive options. A new group must be added here, or lookups by its name
// will not find it.
void zyva_register_option_groups()
{
    zyva_add_opts(&zyva_drive_opts);
    // What -drive options are checked against.
    zyva_add_drive_opts(&drive_legacy_opts);
    zyva_add_drive_opts(&drive_common_opts);
    zyva_add_drive_opts(&zyva_drive_opts);
    zyva_add_drive_opts(&bdrv_runtime_opts);
    zyva_add_opts(&zyva_chardev_opts);
    zyva_add_opts(&zyva_device_opts);
    zyva_add_opts(&zyva_netdev_opts);
    zyva_add_opts(&zyva_nic_opts);
    zyva_add_opts(&zyva_net_opts);
    zyva_add_opts(&zyva_rtc_opts);
    zyva_add_opts(&zyva_global_opts);
    zyva_add_opts(&zyva_mon_opts);
    zyva_add_opts(&zyva_trace_opts);
    zyva_add_opts(&zyva_option_rom_opts);
    zyva_add_opts(&zyva_machine_opts);
    zyva_add_opts(&zyva_accel_opts);
    zyva_add_opts(&zyva_mem_opts);
    zyva_add_opts(&zyva_smp_opts);
    zyva_add_opts(&zyva_boot_opts);
    zyva_add_opts(&zyva_sandbox_opts);
    zyva_add_opts(&zyva_add_fd_opts);
    zyva_add_opts(&zyva_object_opts);
    zyva_add_opts(&zyva_tpmdev_opts);
    zyva_add_opts(&zyva_realtime_opts);
    zyva_add_opts(&zyva_msg_opts);
    zyva_add_opts(&zyva_name_opts);
    zyva_add_opts(&zyva_numa_opts);
    zyva_add_opts(&zyva_icount_opts);
    zyva_add_opts(&zyva_semihosting_config_opts);
    zyva_add_opts(&zyva_fw_cfg_opts);
    // Runs the initialisers that modules registered for this stage, after the built-in groups are
    // in place.
    module_call_init(MODULE_INIT_OPTS);
}

// A missing file is normal and counts as success; other results, such as a parse or permission
// error, are passed on unchanged.
int zyva_read_default_config_file()
{
    int ret = zyva_read_config_file(ZYVA_CONFIG_FILE);
    return ret == -ENOENT ? 0 : ret;
}

// Tells whether an object of this type belongs to the first creation pass. "rng-random" does;
// "rng-egd" is refused by exact name and "memory-backend-ram" by prefix. Types not mentioned here
// count as early.
bool object_create_initial(const char *type)
{
    // These need the network clients or a memory back-end's users first.
    static constexpr const char *delayed[] = {
        "rng-egd", "filter-buffer", "filter-dump", "filter-mirror", "filter-redirector",
        "colo-compare", "filter-rewriter", "filter-replay",
    };
    for (const char *name : delayed) {
        if (!strcmp(type, name)) {
            return false;
        }
    }
    return !g_str_has_prefix(type, "pr-manager-") && !g_str_has_prefix(type, "memory-backend-");
}

// Defined as the exact opposite, so a type belongs to one pass and never to both or neither.
bool object_create_delayed(const char *type)
{
    return !object_create_initial(type);
}

// Accepts a set that leaves the sandbox off, explicitly or by default, and fails only when it is
// asked for.
int parse_sandbox(void *opaque, ZyvaOpts *opts, Error **errp)
{
    if (zyva_opt_get_bool(opts, "enable", false)) {
        error_report("seccomp support is disabled");
        return -1;
    }
    return 0;
}

int parse_name(void *opaque, ZyvaOpts *opts, Error **errp)
{
    // Checks for presence first, so thread naming keeps its current setting when the option is not
    // given.
    if (zyva_opt_get(opts, "debug-threads")) {
        zyva_thread_naming(zyva_opt_get_bool(opts, "debug-threads", false));
    }
    // Not a copy: the pointer comes from the option set, which must stay alive as long as the name
    // is used.
    zyva_name = zyva_opt_get(opts, "guest");
    // "process" names the host process elsewhere; nothing to do here.
    return 0;
}

namespace {

// Process-wide settings, reached from outside through the accessors below.
struct SemihostingConfig {
    bool enabled = false;
    int target = 0; // auto
    // Created by the first argument; null means there are none, which semihosting_get_argc reports
    // as 0.
    GPtrArray *argv = nullptr;
};

SemihostingConfig semihosting;

} // namespace

bool semihosting_enabled()
{
    return semihosting.enabled;
}

int semihosting_get_target()
{
    return semihosting.target;
}

int semihosting_get_argc()
{
    return semihosting.argv ? static_cast<int>(semihosting.argv->len) : 0;
}

// Returns nullptr for an index outside 0 to argc - 1, also when no argument was ever added. The
// string remains owned by the array and must not be freed.
const char *semihosting_get_arg(int i)
{
    if (i < 0 || i >= semihosting_get_argc()) {
        return nullptr;
    }
    return static_cast<const char *>(g_ptr_array_index(semihosting.argv, i));
}

// Callback for a walk over the options of one set: it picks out each "arg" in order and ignores
// other keys, so repeated arguments all arrive. Returning 0 keeps the walk going.
int add_semihosting_arg(void *opaque, const char *name, const char *val, Error **errp)
{
    if (strcmp(name, "arg") == 0) {
        if (!semihosting.argv) {
            semihosting.argv = g_ptr_array_new();
        }
        // Duplicated because the caller's string may be short-lived; semihosting_arg_fallback
        // frees its words right after the call.
        g_ptr_array_add(semihosting.argv, g_strdup(val));
    }
    return 0;
}

// Builds the arguments from a file name and a command line: "k.elf" with "a  b" gives k.elf, a, b.
// It appends without looking at what is there, so call it only when no explicit arguments were
// given.
void semihosting_arg_fallback(const char *file, const char *cmd)
{
    add_semihosting_arg(nullptr, "arg", file, nullptr);
    gchar **words = g_strsplit(cmd ? cmd : "", " ", -1);
    for (gchar **w = words; *w; w++) {
        // Two spaces in a row make g_strsplit return an empty word, which is dropped. Quotes have
        // no special meaning.
        if (**w) {
            add_semihosting_arg(nullptr, "arg", *w, nullptr);
        }
    }
    g_strfreev(words);
}
