// Devices and back-ends named on the command line whose creation waits for
// the machine, and the creation of -chardev, -device, -drive, -mon and
// -fw_cfg entries.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <vector>

#include "chardev/char.h"
#include "hw/boards.h"
#include "hw/bt/bt.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/usb/usb.h"
#include "monitor/monitor.h"
#include "monitor/zdev.h"
#include "block/blockdev.h"
#include "sysemu/device-lists.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zom/object.h"

// Queues command-line texts with the place they came from, and later replays them by type through
// parsers sharing the signature int(const char *). A parser either creates its back-end at once,
// often in a numbered slot, or adds a set to an option group such as "device" or "mon". The
// functions taking a ZyvaOpts turn such sets into live objects, so queued entries must be replayed
// before the groups they fill are walked. File-level counters number the slots and labels across
// calls. Failures are reported here and come back as a nonzero result or end the program.
Chardev *serial_hds[MAX_SERIAL_PORTS];
Chardev *parallel_hds[MAX_PARALLEL_PORTS];
Chardev *virtcon_hds[MAX_VIRTIO_CONSOLES];

namespace {

// One queued option. Allocated with g_new0 and released with g_free, so it must stay a plain
// struct without constructors or owning members.
struct DeviceConfig {
    int type;
    // The caller's pointer, not a copy: the text must outlive the record, and device_config_reset
    // does not free it.
    const char *cmdline;
    Location loc;
};

// A function-local static, so the list exists from the first call, whatever the order of static
// initialisation.
std::vector<DeviceConfig *> &device_configs()
{
    // Never destroyed: the records stay reachable when a device ends the
    // program.
    static auto *list = new std::vector<DeviceConfig *>;
    return *list;
}

// For serial, parallel and virtcon the counter is both the next free index and the number in the
// next label. It moves on only once the back-end exists, so a failed entry leaves no gap.
int serial_count;
int parallel_count;
int virtcon_count;
int monitor_count;

// Longest character device name that "chardev:" may name.
constexpr size_t MAX_MONITOR_CHARDEV_NAME = 31;

constexpr int MAX_HCI = 8;
// Works as a queue: bt_hci_parse appends at nb_hcis and zyva_next_hci takes from cur_hci, which
// keeps 0 <= cur_hci <= nb_hcis <= MAX_HCI.
BtHciInterface *hci_table[MAX_HCI];
int nb_hcis;
int cur_hci;

int bt_hci_parse(const char *str)
{
    // Checked before creation, so a full table never leaves a controller behind that no slot
    // holds.
    if (nb_hcis >= MAX_HCI) {
        error_report("too many bluetooth HCIs (max %i)", MAX_HCI);
        return -1;
    }
    BtHciInterface *hci = bt_hci_create_from_option(str);
    if (!hci) {
        return -1;
    }
    // Controller n answers to 52:54:00:12:34:(0x56 + n); the null one
    // refuses an address, which changes nothing.
    const uint8_t bdaddr[6] = {0x52, 0x54, 0x00, 0x12, 0x34,
                               static_cast<uint8_t>(0x56 + nb_hcis)};
    hci->bdaddr_set(hci, bdaddr);
    hci_table[nb_hcis++] = hci;
    return 0;
}

// The scatternet number of a ",vlan=N" tail, which must end the text.
bool parse_vlan(const char *p, int *vlan)
{
    char *end;
    // Base 0 takes decimal, 0x and leading-0 octal: "0x10" is 16 and "010" is 8. An empty tail
    // gives end == p, and "3x" leaves *end set; both are refused.
    long v = strtol(p, &end, 0);
    if (end == p || *end || v < 0 || v > INT_MAX) {
        return false;
    }
    *vlan = static_cast<int>(v);
    return true;
}

// Splits "name,vlan=N" and accepts only the name "keyboard". Without a tail the whole text is the
// name and vlan stays 0.
bool bt_device_add(const char *opt)
{
    // Room for one character more than "keyboard" has, so a longer name cut to fit still differs.
    // For "keyboard,vlan=3", len is 8 and the copy size 9: eight characters and the terminator.
    char devname[10];
    const char *vlan_tail = strstr(opt, ",vlan=");
    size_t len = vlan_tail ? static_cast<size_t>(vlan_tail - opt) : strlen(opt);
    // At most 9 characters of the name are kept.
    g_strlcpy(devname, opt, std::min(sizeof(devname), len + 1));
    int vlan = 0;
    if (vlan_tail && !parse_vlan(vlan_tail + 6, &vlan)) {
        error_report("unrecognised bluetooth vlan Id");
        return false;
    }
    if (strcmp(devname, "keyboard") != 0) {
        error_report("unsupported bluetooth device '%s'", devname);
        return false;
    }
    return bt_keyboard_create(bt_scatternet_find(vlan)) != nullptr;
}

} // namespace

// Records the option and the current location. Entries keep command-line order, which decides the
// port number each one gets on replay.
void add_device_config(int type, const char *cmdline)
{
    auto *conf = g_new0(DeviceConfig, 1);
    conf->type = type;
    conf->cmdline = cmdline;
    loc_save(&conf->loc);
    device_configs().push_back(conf);
}

// Calls func for the entries of one type, in the order they were added, and stops at the first
// nonzero result, which it returns; 0 means none failed or none matched. func must not call
// add_device_config, since growing the vector would invalidate this loop's iterator.
int foreach_device_config(int type, int (*func)(const char *cmdline))
{
    for (DeviceConfig *conf : device_configs()) {
        if (conf->type != type) {
            continue;
        }
        Location at;
        // Makes the option's own place current while func runs, so that its messages point there.
        // The pop comes before the early return, so the location stack stays balanced on failure
        // too.
        loc_push_none(&at);
        loc_restore(&conf->loc);
        int rc = func(conf->cmdline);
        loc_pop(&at);
        if (rc) {
            return rc;
        }
    }
    return 0;
}

// Empties the queue and rewinds both HCI counters, so old table entries are no longer handed out.
// Pointers to records are invalid afterwards.
void device_config_reset()
{
    for (DeviceConfig *conf : device_configs()) {
        g_free(conf);
    }
    device_configs().clear();
    nb_hcis = 0;
    cur_hci = 0;
}

// "none" succeeds without using up a port: "none" followed by "stdio" puts the latter in slot 0 as
// "serial0". A full table ends the program, while a back-end that fails returns -1.
int serial_parse(const char *devname)
{
    if (!strcmp(devname, "none")) {
        return 0;
    }
    if (serial_count == MAX_SERIAL_PORTS) {
        error_report("too many serial ports");
        exit(1);
    }
    char label[32];
    snprintf(label, sizeof(label), "serial%d", serial_count);
    serial_hds[serial_count] = zyva_chr_new(label, devname);
    if (!serial_hds[serial_count]) {
        error_report("could not connect serial device to character backend '%s'", devname);
        return -1;
    }
    serial_count++;
    return 0;
}

// Same scheme as serial_parse, with its own table, limit and "parallelN" labels.
int parallel_parse(const char *devname)
{
    if (!strcmp(devname, "none")) {
        return 0;
    }
    if (parallel_count == MAX_PARALLEL_PORTS) {
        error_report("too many parallel ports");
        exit(1);
    }
    char label[32];
    snprintf(label, sizeof(label), "parallel%d", parallel_count);
    parallel_hds[parallel_count] = zyva_chr_new(label, devname);
    if (!parallel_hds[parallel_count]) {
        error_report("could not connect parallel device to character backend '%s'", devname);
        return -1;
    }
    parallel_count++;
    return 0;
}

// Besides creating the back-end, queues two "device" sets, a virtio-serial bus and a virtconsole.
// They become devices only when that group is walked, so this has to run before device_init_func
// does.
int virtcon_parse(const char *devname)
{
    if (!strcmp(devname, "none")) {
        return 0;
    }
    if (virtcon_count == MAX_VIRTIO_CONSOLES) {
        error_report("too many virtio consoles");
        exit(1);
    }
    ZyvaOptsList *device = zyva_find_opts("device");
    // The bus set is created before the console set, so a walk in creation order has a bus ready
    // for the console.
    ZyvaOpts *bus_opts = zyva_opts_create(device, nullptr, false, &error_abort);
    zyva_opt_set(bus_opts, "driver", "virtio-serial", &error_abort);
    ZyvaOpts *dev_opts = zyva_opts_create(device, nullptr, false, &error_abort);
    zyva_opt_set(dev_opts, "driver", "virtconsole", &error_abort);

    char label[32];
    snprintf(label, sizeof(label), "virtcon%d", virtcon_count);
    virtcon_hds[virtcon_count] = zyva_chr_new(label, devname);
    if (!virtcon_hds[virtcon_count]) {
        error_report("could not connect virtio console to character backend '%s'", devname);
        return -1;
    }
    // The label is the only link between the console device and its back-end, so it must equal the
    // name given to zyva_chr_new.
    zyva_opt_set(dev_opts, "chardev", label, &error_abort);
    virtcon_count++;
    return 0;
}

int sclp_parse(const char *devname)
{
    // No machine of this build has an SCLP console, so nothing queues one.
    return 0;
}

// Uses the fixed name "debugcon" both for the back-end and as the id of the device set, so at most
// one can exist.
int debugcon_parse(const char *devname)
{
    if (!zyva_chr_new("debugcon", devname)) {
        error_report("could not connect debugcon device to character backend '%s'", devname);
        return -1;
    }
    // The true argument makes a duplicate id fail; the null error pointer leaves the message to
    // the check below.
    ZyvaOpts *opts = zyva_opts_create(zyva_find_opts("device"), "debugcon", true, nullptr);
    if (!opts) {
        error_report("already have a debugcon device");
        exit(1);
    }
    zyva_opt_set(opts, "driver", "isa-debugcon", &error_abort);
    zyva_opt_set(opts, "chardev", "debugcon", &error_abort);
    return 0;
}

// Turns one monitor option into a "mon" set for mon_init_func. "chardev:NAME" refers to a back-end
// defined elsewhere; other text is parsed as a back-end of its own under a generated label.
void monitor_parse(const char *optarg, const char *mode, bool pretty)
{
    char label[32];
    const char *name;
    // On a match, name points just past the prefix, into optarg itself.
    if (strstart(optarg, "chardev:", &name)) {
        // A longer name would be cut to a different one: refuse it.
        if (strlen(name) > MAX_MONITOR_CHARDEV_NAME) {
            error_report("character device name '%s' is too long (at most %zu characters)", name,
                         MAX_MONITOR_CHARDEV_NAME);
            exit(1);
        }
        snprintf(label, sizeof(label), "%s", name);
    } else {
        // The number counts all monitors, not just those with generated labels: "stdio",
        // "chardev:foo", "vc" give compat_monitor0, foo and compat_monitor2.
        snprintf(label, sizeof(label), "compat_monitor%d", monitor_count);
        if (!zyva_chr_parse_compat(label, optarg)) {
            error_report("parse error: %s", optarg);
            exit(1);
        }
    }
    // The label is also the set's id and must be unique, so naming the same character device for
    // two monitors ends the program here.
    ZyvaOpts *opts = zyva_opts_create(zyva_find_opts("mon"), label, true, &error_fatal);
    zyva_opt_set(opts, "mode", mode, &error_abort);
    zyva_opt_set(opts, "chardev", label, &error_abort);
    zyva_opt_set_bool(opts, "pretty", pretty, &error_abort);
    monitor_count++;
}

// Starts one monitor from its "mon" set. An unknown mode, a missing character device or a failed
// start ends the program, so 0 is the only value returned.
int mon_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    int flags;
    const char *mode = zyva_opt_get(opts, "mode");
    if (!mode) {
        mode = "readline";
    }
    if (!strcmp(mode, "readline")) {
        flags = MONITOR_USE_READLINE;
    } else if (!strcmp(mode, "control")) {
        flags = MONITOR_USE_CONTROL;
    } else {
        error_report("unknown monitor mode \"%s\"", mode);
        exit(1);
    }
    if (zyva_opt_get_bool(opts, "pretty", false)) {
        flags |= MONITOR_USE_PRETTY;
    }
    // Both flags are added whatever the mode is; whether the combination is acceptable is left to
    // monitor_init.
    if (zyva_opt_get_bool(opts, "x-oob", false)) {
        flags |= MONITOR_USE_OOB;
    }
    const char *chardev = zyva_opt_get(opts, "chardev");
    Chardev *chr = chardev ? zyva_chr_find(chardev) : nullptr;
    if (!chr) {
        error_report("chardev \"%s\" not found", chardev ? chardev : "");
        exit(1);
    }
    Error *local_err = nullptr;
    if (!monitor_init(chr, flags, &local_err)) {
        error_report_err(local_err);
        exit(1);
    }
    return 0;
}

// Puts an inherited descriptor into a descriptor set. The checks come before the duplication, so a
// refused option leaves no extra descriptor open.
int add_fd_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    // A missing number reads as -1, and a value above INT64_MAX turns negative in the cast, so the
    // sign checks below catch both.
    int64_t fd = int64_t(zyva_opt_get_number(opts, "fd", uint64_t(-1)));
    int64_t fdset_id = int64_t(zyva_opt_get_number(opts, "set", uint64_t(-1)));
    const char *opaque_text = zyva_opt_get(opts, "opaque");

    if (fd < 0 || fd > INT_MAX) {
        error_report("fd option is required and must be non-negative");
        return -1;
    }
    if (fd <= STDERR_FILENO) {
        error_report("fd cannot be a standard I/O stream");
        return -1;
    }
    // An inherited descriptor is open and survived exec; one of our own
    // would be close-on-exec.
    int fd_flags = fcntl(int(fd), F_GETFD);
    if (fd_flags == -1 || (fd_flags & FD_CLOEXEC)) {
        error_report("fd is not valid or already in use");
        return -1;
    }
    if (fdset_id < 0) {
        error_report("set option is required and must be non-negative");
        return -1;
    }
    // The set gets the duplicate, and the original stays open and without close-on-exec. Another
    // add-fd option may therefore name the same fd and still pass the check above.
    int dupfd = fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
    if (dupfd == -1) {
        error_report("error duplicating fd: %s", strerror(errno));
        return -1;
    }
    zapi_free_AddFdInfo(monitor_fdset_add_fd(dupfd, true, fdset_id, opaque_text != nullptr,
                                             opaque_text, &error_abort));
    return 0;
}

// Closes the inherited original. Run it only after add_fd_init_func has seen all the sets; closing
// earlier would make a second option with the same fd fail.
int add_fd_cleanup_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    // The set holds a close-on-exec duplicate.
    close(int(zyva_opt_get_number(opts, "fd", uint64_t(-1))));
    return 0;
}

// A null result has two meanings, told apart by local_err: set for a failure, unset for a help
// request that has been answered.
int chardev_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    Error *local_err = nullptr;
    if (!zyva_chr_new_from_opts(opts, &local_err)) {
        if (!local_err) {
            // The set only asked for the list of back-ends.
            exit(0);
        }
        error_report_err(local_err);
        return -1;
    }
    return 0;
}

int device_help_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    return zdev_device_help(opts);
}

int device_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    Error *err = nullptr;
    Device *dev = zdev_device_add(opts, &err);
    if (!dev) {
        error_report_err(err);
        return -1;
    }
    // The device lives on through its parent.
    object_unref(OBJECT(dev));
    return 0;
}

int usb_parse(const char *cmdline)
{
    if (usbdevice_create(cmdline)) {
        return 0;
    }
    error_report("could not add USB device '%s'", cmdline);
    return -1;
}

// Handles "hci[,...]", "vhci[,vlan=N]" and "device:name[,vlan=N]", returning 0 on success and 1 on
// failure. A prefix followed by anything but the end or a comma, such as "hcix", falls through to
// the final error.
int bt_parse(const char *opt)
{
    const char *endp;
    if (strstart(opt, "hci", &endp)) {
        if (!*endp || *endp == ',') {
            // "hci,foo" passes on just "foo", while "hci" and "hci,vlan=3" are passed on whole,
            // since there the text after the comma names no controller.
            if (*endp && !strstart(endp, ",vlan=", nullptr)) {
                opt = endp + 1;
            }
            return bt_hci_parse(opt) ? 1 : 0;
        }
    } else if (strstart(opt, "vhci", &endp)) {
        if (!*endp || *endp == ',') {
            int vlan = 0;
            if (*endp) {
                const char *p;
                if (strstart(endp, ",vlan=", &p)) {
                    if (!parse_vlan(p, &vlan)) {
                        error_report("bad scatternet '%s'", p);
                        return 1;
                    }
                } else {
                    error_report("bad parameter '%s'", endp + 1);
                    return 1;
                }
            }
            bt_vhci_init(bt_new_hci(bt_scatternet_find(vlan)));
            return 0;
        }
    } else if (strstart(opt, "device:", &endp)) {
        return bt_device_add(endp) ? 0 : 1;
    }
    error_report("bad bluetooth parameter '%s'", opt);
    return 1;
}

// Hands out the controllers in the order they were given, each once. When they run out, or none
// was given, callers get the null controller rather than a null pointer.
BtHciInterface *zyva_next_hci()
{
    if (cur_hci == nb_hcis) {
        return bt_null_hci();
    }
    return hci_table[cur_hci++];
}

// Adds one named blob, taken from a file or a literal string, to the fw_cfg device passed as
// opaque. Exactly one non-empty source is required; an empty "file=" or "string=" counts as
// absent.
int parse_fw_cfg(void *opaque, ZyvaOpts *opts, Error **errp)
{
    auto *fw_cfg = static_cast<FWCfgState *>(opaque);
    if (!fw_cfg) {
        error_report("fw_cfg device not available");
        return -1;
    }
    const char *name = zyva_opt_get(opts, "name");
    const char *file = zyva_opt_get(opts, "file");
    const char *str = zyva_opt_get(opts, "string");
    bool has_file = file && *file;
    bool has_str = str && *str;
    if (!name || !*name || (!has_file && !has_str)) {
        error_report("invalid argument(s)");
        return -1;
    }
    if (has_file && has_str) {
        error_report("file and string are mutually exclusive");
        return -1;
    }
    // One byte of the limit is kept for the terminator, so a name of FW_CFG_MAX_FILE_PATH - 1
    // characters still passes.
    if (strlen(name) > FW_CFG_MAX_FILE_PATH - 1) {
        error_report("name too long (max. %d char)", static_cast<int>(FW_CFG_MAX_FILE_PATH - 1));
        return -1;
    }
    if (strncmp(name, "opt/", 4) != 0) {
        warn_report("externally provided fw_cfg item names should be prefixed with \"opt/\"");
    }
    void *buf;
    size_t size;
    if (has_str) {
        // The terminator is not part of the item: "abc" is stored as three bytes.
        size = strlen(str);
        buf = g_memdup2(str, size);
    } else {
        gchar *contents;
        gsize len;
        if (!g_file_get_contents(file, &contents, &len, nullptr)) {
            error_report("can't load %s", file);
            return -1;
        }
        buf = contents;
        size = len;
    }
    // The override applies to this one item; without the reset, items added later would be ordered
    // as user entries too.
    fw_cfg_set_order_override(fw_cfg, FW_CFG_ORDER_OVERRIDE_USER);
    fw_cfg_add_file(fw_cfg, name, buf, size);
    fw_cfg_reset_order_override(fw_cfg);
    return 0;
}

// Fills in the option only where it is missing, so an explicit "snapshot=off" on a drive wins over
// the global request.
int drive_enable_snapshot(void *opaque, ZyvaOpts *opts, Error **errp)
{
    if (!zyva_opt_get(opts, "snapshot")) {
        zyva_opt_set(opts, "snapshot", "on", &error_abort);
    }
    return 0;
}

// opaque points to the machine's default interface type and must not be null. Nonzero reports
// failure to the walk.
int drive_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    int *block_default_type = static_cast<int *>(opaque);
    // drive_new says why it refused.
    return drive_new(opts, *block_default_type) ? 0 : 1;
}

// Adds a drive the user did not ask for, unless defaults are off or that interface and index are
// already taken. User drives must therefore be created first, or the check finds the place free.
void default_drive(int enable, int snapshot, int type, int index, const char *optstr,
                   const char *what)
{
    if (!enable || drive_get_by_index(DriveInterface(type), index)) {
        return;
    }
    ZyvaOpts *opts = drive_add_opts(type, index, nullptr, optstr);
    if (!opts) {
        exit(1);
    }
    // This set is made here, after any walk over the user's drives, so the snapshot request has to
    // be applied to it separately.
    if (snapshot) {
        drive_enable_snapshot(nullptr, opts, nullptr);
    }
    DriveInfo *dinfo = drive_new(opts, type);
    if (!dinfo) {
        // drive_new said why; the user asked for no drive: say how to go
        // without.
        error_report("the default %s cannot be added; use -nodefaults to start without it", what);
        exit(1);
    }
    dinfo->created_by_default = true;
}
