// The program's main: turns the command line into a running machine, runs
// the main loop until a shutdown request ends it, and tears the system
// down.
//
// The order of start-up is a contract: option groups exist before the
// command line is read, the machine object before its properties are set,
// back-ends before the devices that use them, devices before the first
// reset.  The first pass over the arguments only validates option names
// (and looks for -nodefconfig); the second applies them.  Every start-up
// failure prints one message and ends the program with status 1; help and
// list requests end it with status 0; an orderly shutdown returns 0 (or
// the status a request asked for, see zyva_system_shutdown_request_status).
#include "util/osdep.h"

#include "audio/audio.h"
#include "block/block.h"
#include "block/blockdev.h"
#include "chardev/char.h"
#include "exec/cpu-common.h"
#include "exec/ramblock.h"
#include "hw/audio/soundhw.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/reset.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "migration/colo.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/global-state.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/snapshot.h"
#include "migration/vmstate-dump.h"
#include "monitor/dump.h"
#include "monitor/gdbstub.h"
#include "monitor/monitor.h"
#include "monitor/zdev.h"
#include "net/net.h"
#include "crypto/init.h"
#include "sysemu/accel.h"
#include "sysemu/bootdevice.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/datadir.h"
#include "sysemu/default-devices.h"
#include "sysemu/device-lists.h"
#include "sysemu/host-glue.h"
#include "sysemu/machine-select.h"
#include "sysemu/numa.h"
#include "sysemu/option-groups.h"
#include "sysemu/options.h"
#include "sysemu/replay.h"
#include "sysemu/rtc-options.h"
#include "sysemu/runstate.h"
#include "sysemu/startup.h"
#include "sysemu/sysemu.h"
#include "sysemu/tcg.h"
#include "sysemu/watchdog.h"
#include "sysemu/ztest.h"
#include "target/i386/cpu-object.h"
#include "trace/control.h"
#include "ui/console.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/fprintf-fn.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "util/oslib.h"
#include "util/startup-fds.h"
#include "zapi-gen/zapi-commands-block-core.h"
#include "zapi-gen/zapi-visit-block-core.h"
#include "zapi/visitor.h"
#include "zapi/zobject-input-visitor.h"
#include "zom/object-interfaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void create_objects(UserCreatableTypeFilter *filter)
{
    if (zyva_opts_foreach(zyva_find_opts("object"), user_creatable_add_opts_foreach,
                          reinterpret_cast<void *>(filter), nullptr)) {
        exit(1);
    }
}

void start_logging(const StartupSettings &s)
{
    if (!trace_init_backends()) {
        exit(1);
    }
    trace_init_file(s.trace_file);
    if (s.log_file) {
        zyva_set_log_filename(s.log_file, &error_fatal);
    }
    if (!s.log_mask) {
        zyva_set_log(0);
        return;
    }
    uint32_t mask = zyva_str_to_log_mask(s.log_mask);
    if (!mask) {
        zyva_print_log_usage(stdout);
        exit(1);
    }
    zyva_set_log(mask);
}

bool is_help_text(const char *s)
{
    return s && (!strcmp(s, "help") || !strcmp(s, "?"));
}

// "order" and "once" of the first "boot-opts" set are checked here; the
// machine class's order applies without one.
const char *configure_boot(MachineClass *mc, const char **boot_once)
{
    const char *order = nullptr;
    *boot_once = nullptr;
    ZyvaOpts *opts = zyva_opts_find(zyva_find_opts("boot-opts"), nullptr);
    if (opts) {
        order = zyva_opt_get(opts, "order");
        if (order) {
            validate_bootdevices(order, &error_fatal);
        }
        *boot_once = zyva_opt_get(opts, "once");
        if (*boot_once) {
            validate_bootdevices(*boot_once, &error_fatal);
        }
        boot_menu = zyva_opt_get_bool(opts, "menu", boot_menu);
        boot_strict = zyva_opt_get_bool(opts, "strict", false);
    }
    return order ? order : mc->default_boot_order;
}

void configure_kernel(Machine *machine, ZyvaOpts *machine_opts)
{
    const char *kernel = zyva_opt_get(machine_opts, "kernel");
    const char *initrd = zyva_opt_get(machine_opts, "initrd");
    const char *append = zyva_opt_get(machine_opts, "append");
    if (const char *firmware = zyva_opt_get(machine_opts, "firmware")) {
        bios_name = firmware;
    }
    if (!append) {
        append = "";
        g_free(machine->kernel_cmdline);
        machine->kernel_cmdline = g_strdup(append);
    }
    if (!kernel && *append) {
        error_report("-append only allowed with -kernel option");
        exit(1);
    }
    if (!kernel && initrd) {
        error_report("-initrd only allowed with -kernel option");
        exit(1);
    }
}

void configure_instruction_counting(const StartupSettings &s)
{
    if (s.icount_opts) {
        // Messages name the -icount (or the file section) they are about.
        Location loc;
        loc_push_none(&loc);
        zyva_opts_loc_restore(s.icount_opts);
        if (!tcg_enabled()) {
            error_report("-icount is not allowed with hardware virtualization");
            exit(1);
        }
        configure_icount(s.icount_opts, &error_fatal);
        loc_pop(&loc);
        zyva_opts_del(s.icount_opts);
    }
    if (tcg_enabled()) {
        zyva_tcg_configure(s.accel_opts, &error_fatal);
    }
}

// The -blockdev nodes, in command-line order; the queue is used up.
void create_blockdevs(StartupSettings &s)
{
    Location loc;
    loc_push_none(&loc);
    while (BlockdevQueueEntry *e = s.bdo_queue) {
        loc_restore(&e->loc);
        Visitor *v = zobject_input_visitor_new_str(e->text, "driver", &error_fatal);
        BlockdevOptions *options = nullptr;
        visit_type_BlockdevOptions(v, nullptr, &options, &error_fatal);
        visit_free(v);
        zmp_blockdev_add(options, &error_fatal);
        zapi_free_BlockdevOptions(options);
        s.bdo_queue = e->next;
        g_free(e->text);
        g_free(e);
    }
    s.bdo_tail = &s.bdo_queue;
    loc_pop(&loc);
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything opens a descriptor of the program's own.
    startup_fds_record();
    module_call_init(MODULE_INIT_TRACE);
    zyva_init_cpu_list();
    zyva_init_cpu_loop();
    zyva_mutex_lock_iothread();
    atexit(zyva_run_exit_notifiers);
    error_set_progname(argv[0]);
    zyva_init_exec_dir(argv[0]);
    module_call_init(MODULE_INIT_ZOM);
    zyva_register_option_groups();

    {
        Error *err = nullptr;
        if (zcrypto_init(&err) < 0) {
            error_reportf_err(err, "cannot initialize crypto: ");
            exit(1);
        }
    }
    rtc_clock = ZYVA_CLOCK_HOST;
    os_host_early_init();
    bdrv_init_with_whitelist();
    autostart = 1;

    StartupSettings s;
    Location loc;
    loc_push_none(&loc);

    // Pass 1: an unknown option or a missing value ends the program here,
    // before anything takes effect.
    for (int optind = 1; optind < argc;) {
        if (argv[optind][0] != '-') {
            optind++;
            continue;
        }
        const char *optarg;
        const ZyvaOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        if (popt->index == ZYVA_OPTION_nodefconfig || popt->index == ZYVA_OPTION_nouserconfig) {
            s.userconfig = false;
        }
    }
    if (s.userconfig) {
        ConfigGroupMarks mark = config_groups_mark();
        if (zyva_read_default_config_file() < 0) {
            exit(1);
        }
        config_groups_apply(mark, &s);
    }

    // Pass 2.
    for (int optind = 1; optind < argc;) {
        if (argv[optind][0] != '-') {
            // A lone argument is hard disk 0 of the default interface.
            loc_set_cmdline(argv, optind, 1);
            drive_add_opts(IF_DEFAULT, 0, argv[optind++], "media=disk");
            continue;
        }
        const char *optarg;
        const ZyvaOption *popt = lookup_opt(argc, argv, &optarg, &optind);
        if (!(popt->arch_mask & arch_type)) {
            error_report("Option not supported for this target");
            exit(1);
        }
        apply_option(popt, optarg, &s);
    }
    loc_set_none();
    if (s.watchdog_twice) {
        return 1;
    }
    replay_configure(s.icount_opts);

    MachineClass *mc = select_machine();
    uint64_t ram_slots = 0;
    uint64_t maxram_size = 0;
    set_memory_options(&ram_slots, &maxram_size, mc);

    if (s.pid_file && zyva_create_pidfile(s.pid_file) != 0) {
        error_report("could not acquire pid file: %s", strerror(errno));
        exit(1);
    }

    Error *err = nullptr;
    if (zyva_init_main_loop(&err)) {
        error_report_err(err);
        exit(1);
    }
    if (zyva_opts_foreach(zyva_find_opts("sandbox"), parse_sandbox, nullptr, nullptr) ||
        zyva_opts_foreach(zyva_find_opts("name"), parse_name, nullptr, nullptr)) {
        exit(1);
    }

    current_machine = MACHINE(object_new(object_class_get_name(OBJECT_CLASS(mc))));
    ZyvaOpts *machine_opts = zyva_get_machine_opts();
    if (machine_help_func(machine_opts, current_machine)) {
        exit(0);
    }
    object_property_add_child(object_get_root(), "machine", OBJECT(current_machine),
                              &error_abort);
    // System memory and the I/O space exist from here on.
    exec_memory_init();
    if (mc->hw_version) {
        zyva_set_hw_version(mc->hw_version);
    }
    if (is_help_text(s.cpu_model)) {
        x86_cpu_list_models(stdout, file_fprintf);
        exit(0);
    }

    start_logging(s);
    zyva_add_default_data_dirs(s.list_data_dirs);
    machine_apply_smp(mc);
    if (mc->default_machine_opts) {
        zyva_opts_set_defaults(zyva_find_opts("machine"), mc->default_machine_opts, 0);
    }

    zyva_opts_foreach(zyva_find_opts("device"), default_driver_check, nullptr, nullptr);
    zyva_opts_foreach(zyva_find_opts("global"), default_driver_check, nullptr, nullptr);
    if (!s.vga_model && !default_devices.vga) {
        vga_interface_type = VGA_DEVICE;
    }
    default_devices_suppress(mc, s.vga_model);
    default_devices_add_chardevs(s.nographic);
    display_choose();
    // Before the -chardev back-ends: the text consoles' type.
    zyva_console_early_init();

    page_size_init();
    socket_init();

    if (zyva_opts_foreach(zyva_find_opts("add-fd"), add_fd_init_func, nullptr, nullptr) ||
        zyva_opts_foreach(zyva_find_opts("add-fd"), add_fd_cleanup_func, nullptr, nullptr)) {
        exit(1);
    }
    create_objects(object_create_initial);
    if (zyva_opts_foreach(zyva_find_opts("chardev"), chardev_init_func, nullptr, nullptr)) {
        exit(1);
    }
    if (zyva_opts_foreach(zyva_find_opts("device"), device_help_func, nullptr, nullptr)) {
        exit(0);
    }
    // machine_opts may have gained the class defaults: look it up again.
    machine_opts = zyva_get_machine_opts();
    if (zyva_opt_foreach(machine_opts, machine_set_property, current_machine, nullptr)) {
        object_unref(OBJECT(current_machine));
        exit(1);
    }

    configure_accelerator(current_machine);
    register_global_properties(current_machine);
    migration_object_init();
    if (s.ztest_chrdev) {
        ztest_init(s.ztest_chrdev, s.ztest_log, &error_fatal);
    }

    configure_kernel(current_machine, machine_opts);
    const char *boot_once;
    const char *boot_order = configure_boot(mc, &boot_once);

    os_set_unbuffered_stdio();
    cpu_ticks_init();
    configure_instruction_counting(s);

    if (default_devices.net) {
        net_client_parse(&zyva_net_opts, "nic");
        net_client_parse(&zyva_net_opts, "user");
    }
    colo_info_init();
    // Net clients before the delayed objects: filters attach to them.
    if (net_init_clients(&error_fatal) < 0) {
        exit(1);
    }
    create_objects(object_create_delayed);
    if (foreach_device_config(DEV_BT, bt_parse)) {
        exit(1);
    }
    ram_migration_init();
    dirty_bitmap_mig_init();
    if (mc->units_per_default_bus) {
        override_max_devs(mc->block_default_type, mc->units_per_default_bus);
    }
    create_blockdevs(s);

    if (s.snapshot || replay_mode.load() != REPLAY_MODE_NONE) {
        zyva_opts_foreach(zyva_find_opts("drive"), drive_enable_snapshot, nullptr, nullptr);
    }
    if (zyva_opts_foreach(zyva_find_opts("drive"), drive_init_func, &mc->block_default_type,
                          nullptr)) {
        exit(1);
    }
    default_drive(default_devices.cdrom, s.snapshot, mc->block_default_type, 2, "media=cdrom",
                  "CD-ROM drive");
    default_drive(default_devices.floppy, s.snapshot, IF_FLOPPY, 0, "", "floppy drive");
    default_drive(default_devices.sdcard, s.snapshot, IF_SD, 0, "", "SD card");

    monitor_init_globals();
    if (zyva_opts_foreach(zyva_find_opts("mon"), mon_init_func, nullptr, nullptr)) {
        exit(1);
    }
    if (foreach_device_config(DEV_SERIAL, serial_parse) < 0 ||
        foreach_device_config(DEV_PARALLEL, parallel_parse) < 0 ||
        foreach_device_config(DEV_VIRTCON, virtcon_parse) < 0 ||
        foreach_device_config(DEV_SCLP, sclp_parse) < 0 ||
        foreach_device_config(DEV_DEBUGCON, debugcon_parse) < 0) {
        exit(1);
    }
    default_devices_select_vga(mc, s.vga_model);

    if (s.watchdog) {
        int i = watchdog_select(s.watchdog);
        if (i > 0) {
            exit(i == 1 ? 1 : 0);
        }
    }

    replay_checkpoint(CHECKPOINT_INIT);
    zdev_machine_init();

    current_machine->ram_size = ram_size;
    current_machine->maxram_size = maxram_size;
    current_machine->ram_slots = ram_slots;
    current_machine->boot_order = boot_order;
    current_machine->cpu_type = mc->default_cpu_type;
    if (s.cpu_model) {
        current_machine->cpu_type = parse_cpu_model(s.cpu_model);
    }
    parse_numa_opts(current_machine);
    machine_run_board_init(current_machine);
    // The -soundhw cards, before the -device devices.
    soundhw_init();
    realtime_init();

    if (zyva_opts_foreach(zyva_find_opts("fw_cfg"), parse_fw_cfg, fw_cfg_find(), nullptr)) {
        exit(1);
    }
    if (machine_usb_enabled(current_machine) && foreach_device_config(DEV_USB, usb_parse) < 0) {
        exit(1);
    }
    // Option ROMs of -device devices come after the machine's own files.
    rom_set_order_override(FW_CFG_ORDER_OVERRIDE_DEVICE);
    if (zyva_opts_foreach(zyva_find_opts("device"), device_init_func, nullptr, nullptr)) {
        exit(1);
    }
    cpu_synchronize_all_post_init();
    rom_reset_order_override();
    drive_check_orphaned();

    if (boot_once) {
        zyva_boot_set(boot_once, &error_fatal);
        reset_handler_register(restore_boot_order, g_strdup(boot_order));
    }

    // The consoles made so far get their display, then the front end its
    // windows.
    DisplayState *ds = display_state_init();
    zyva_display_init(ds, &dpy);

    // Debugger stubs, once the vCPUs exist.
    if (foreach_device_config(DEV_GDB, gdbserver_start) < 0) {
        exit(1);
    }
    zdev_machine_creation_done();
    reset_handler_register(zbus_reset_all_fn, sysbus_get_default());
    zyva_run_machine_init_done_notifiers();
    if (rom_check_and_register_reset() != 0) {
        error_report("rom check and register reset failed");
        exit(1);
    }

    replay_start();
    replay_checkpoint(CHECKPOINT_RESET);
    zyva_system_reset(SHUTDOWN_CAUSE_NONE);
    register_global_state();
    if (replay_mode.load() != REPLAY_MODE_NONE) {
        replay_vmstate_init();
    } else if (s.loadvm) {
        Error *local_err = nullptr;
        if (load_snapshot(s.loadvm, &local_err) < 0) {
            if (local_err) {
                error_report_err(local_err);
            }
            autostart = 0;
        }
    }
    zdev_prop_check_globals();
    // A network option switched the default network off: whatever it asked
    // for is checked now that the machine is built.
    if (!default_devices.net) {
        net_check_clients();
    }

    if (s.vmstate_dump_path) {
        FILE *out = fopen(s.vmstate_dump_path, "w");
        if (!out) {
            error_report("open %s: %s", s.vmstate_dump_path, strerror(errno));
            exit(1);
        }
        dump_vmstate_json_to_file(out);
        return 0;
    }
    if (s.incoming) {
        Error *local_err = nullptr;
        zyva_start_incoming_migration(s.incoming, &local_err);
        if (local_err) {
            error_reportf_err(local_err, "-incoming %s: ", s.incoming);
            exit(1);
        }
    } else if (autostart) {
        vm_start();
    }

    main_loop();

    // A detached guest memory dump finishes first: its file is then
    // whole and its completion event goes out.
    dump_join_thread();
    // A connected debugger hears of the end first.
    gdb_exit();
    // A live migration's thread sends from guest RAM and restarts the
    // guest when cancelled: it ends before the machine stops.
    migration_shutdown();
    // The orderly clean-up: the machine stops into "shutdown" without a
    // STOP event, which drains and flushes block I/O.
    vm_shutdown();
    bdrv_close_all();
    net_cleanup();
    // After block devices and net clients, before monitors and character
    // devices.
    audio_cleanup();
    monitor_cleanup();
    zyva_chr_cleanup();
    user_creatable_cleanup();
    migration_object_finalize();
    loc_pop(&loc);

    int status = zyva_shutdown_request_status();
    return status < 0 ? 0 : status;
}
