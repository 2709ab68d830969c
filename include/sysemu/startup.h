// What start-up keeps of its own while it runs: the values that the second
// pass over the command line records for the steps after it.  The
// process-wide settings are in sysemu/sysemu.h, sysemu/runstate.h and the
// headers of their services.
#pragma once

#include "util/osdep.h"
#include "util/error-report.h"

struct ZyvaOpts;

// One queued -blockdev: its option text and where it was given.
struct BlockdevQueueEntry {
    char *text;
    Location loc;
    BlockdevQueueEntry *next;
};

struct StartupSettings {
    // Cleared by -nodefconfig and -no-user-config (first pass).
    bool userconfig = true;
    const char *cpu_model = nullptr;
    bool snapshot = false;
    const char *vga_model = nullptr;
    bool nographic = false;
    const char *loadvm = nullptr;
    const char *incoming = nullptr;
    const char *pid_file = nullptr;
    const char *log_mask = nullptr;
    const char *log_file = nullptr;
    // Owned.
    char *trace_file = nullptr;
    const char *ztest_chrdev = nullptr;
    const char *ztest_log = nullptr;
    ZyvaOpts *accel_opts = nullptr;
    ZyvaOpts *icount_opts = nullptr;
    // -L help.
    bool list_data_dirs = false;
    // -dump-vmstate's file, opened when the machine is built, so that a
    // start-up that fails leaves no empty file behind.
    const char *vmstate_dump_path = nullptr;
    const char *watchdog = nullptr;
    // A second -watchdog was given: start-up ends with status 1 after the
    // second pass.
    bool watchdog_twice = false;
    // Queued -blockdev entries, in command-line order.
    BlockdevQueueEntry *bdo_queue = nullptr;
    BlockdevQueueEntry **bdo_tail = &bdo_queue;
};
