// Default devices, the video card and the display options.
#include "util/osdep.h"

#include <cassert>

#include "chardev/char.h"
#include "hw/boards.h"
#include "ui/console.h"
#include "sysemu/default-devices.h"
#include "sysemu/device-lists.h"
#include "util/config-file.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zom/object.h"

// Settles which default devices, video card and display a run gets, from the options and the
// machine class. default_devices holds the flags; default_devices_suppress() clears those that the
// user or the board rules out, so it must run before default_devices_add_chardevs() and
// default_devices_select_vga(), which act on the flags left. parse_display() records the display
// choice in dpy, and display_choose() later fills in a missing one and checks it against the other
// options. An unknown display or card name ends the program.
DefaultDevices default_devices;
VGAInterfaceType vga_interface_type = VGA_NONE;
VGARetraceMethod vga_retrace_method = VGA_RETRACE_DUMB;
DisplayOptions dpy;
int no_frame;
int alt_grab;
int ctrl_grab;
int display_remote;

namespace {

// Maps a driver name to the default it replaces. The flag is a pointer to member, so one loop can
// clear a different field of default_devices for each row.
struct DefaultDriver {
    const char *driver;
    int DefaultDevices::*flag;
};

// Several drivers share a flag: an explicit ide-hd, for example, removes the default CD-ROM just
// as ide-cd does.
constexpr DefaultDriver default_list[] = {
    {"isa-serial", &DefaultDevices::serial},
    {"isa-parallel", &DefaultDevices::parallel},
    {"isa-fdc", &DefaultDevices::floppy},
    {"floppy", &DefaultDevices::floppy},
    {"ide-cd", &DefaultDevices::cdrom},
    {"ide-hd", &DefaultDevices::cdrom},
    {"ide-drive", &DefaultDevices::cdrom},
    {"scsi-cd", &DefaultDevices::cdrom},
    {"scsi-hd", &DefaultDevices::cdrom},
    {"virtio-serial-pci", &DefaultDevices::virtcon},
    {"virtio-serial", &DefaultDevices::virtcon},
    {"VGA", &DefaultDevices::vga},
    {"isa-vga", &DefaultDevices::vga},
    {"cirrus-vga", &DefaultDevices::vga},
    {"isa-cirrus-vga", &DefaultDevices::vga},
    {"vmware-svga", &DefaultDevices::vga},
    {"qxl-vga", &DefaultDevices::vga},
    {"virtio-vga", &DefaultDevices::vga},
};

// The class names are alternatives: one that exists is enough. A row with no class names counts as
// available without any lookup.
struct VGAInterfaceInfo {
    const char *opt_name;
    const char *name;
    const char *class_names[2];
};

// Indexed by VGAInterfaceType, so the rows must keep the order of that enum. select_vgahw() skips
// a row without an option name.
constexpr VGAInterfaceInfo vga_interfaces[VGA_TYPE_MAX] = {
    {"none", nullptr, {nullptr, nullptr}},
    {"std", "standard VGA", {"VGA", "isa-vga"}},
    {"cirrus", "Cirrus VGA", {"cirrus-vga", "isa-cirrus-vga"}},
    {"vmware", "VMWare SVGA", {"vmware-svga", nullptr}},
    {"xenfb", nullptr, {nullptr, nullptr}},
    {"qxl", "QXL VGA", {"qxl-vga", nullptr}},
    {"tcx", "TCX framebuffer", {"SUNW,tcx", nullptr}},
    {"cg3", "CG3 framebuffer", {"cgthree", nullptr}},
    {nullptr, nullptr, {nullptr, nullptr}}, // VGA_DEVICE: not selectable
    {"virtio", "Virtio VGA", {"virtio-vga", nullptr}},
};

// Reads ",name=on" or ",name=off" at *p; advances past it.
bool parse_switch(const char **p, const char *name, bool *value)
{
    size_t n = strlen(name);
    if (strncmp(*p, name, n) != 0) {
        return false;
    }
    const char *v = *p + n;
    // strstart() has matched two characters, so v[2] is at worst the final zero. Testing it
    // refuses longer words such as "once". With ",frame=off,gl=on" and the name ",frame=", the
    // "off" branch below leaves *p at ",gl=on".
    if (strstart(v, "on", nullptr) && (v[2] == ',' || v[2] == '\0')) {
        *value = true;
        *p = v + 2;
        return true;
    }
    if (strstart(v, "off", nullptr) && (v[3] == ',' || v[3] == '\0')) {
        *value = false;
        *p = v + 3;
        return true;
    }
    return false;
}

[[noreturn]] void bad_display(const char *msg)
{
    error_report("%s", msg);
    exit(1);
}

void parse_sdl_options(const char *opts)
{
    // Each match moves opts to the next comma or the end, and text that no switch accepts ends the
    // program, so the loop cannot stall.
    while (*opts) {
        bool v;
        if (parse_switch(&opts, ",frame=", &v)) {
            fprintf(stderr, "The frame= sdl option is deprecated, and will be\n"
                            "removed in a future release.\n");
            no_frame = !v;
        } else if (parse_switch(&opts, ",alt_grab=", &v)) {
            alt_grab = v;
        } else if (parse_switch(&opts, ",ctrl_grab=", &v)) {
            ctrl_grab = v;
        } else if (parse_switch(&opts, ",window_close=", &v)) {
            dpy.has_window_close = true;
            dpy.window_close = v;
        } else if (parse_switch(&opts, ",gl=", &v)) {
            dpy.has_gl = true;
            dpy.gl = v;
        } else {
            bad_display("invalid SDL option string");
        }
    }
}

void parse_gtk_options(const char *opts)
{
    while (*opts) {
        bool v;
        if (parse_switch(&opts, ",grab_on_hover=", &v)) {
            dpy.u.gtk.has_grab_on_hover = true;
            dpy.u.gtk.grab_on_hover = v;
        } else if (parse_switch(&opts, ",gl=", &v)) {
            dpy.has_gl = true;
            dpy.gl = v;
        } else {
            bad_display("invalid GTK option string");
        }
    }
}

} // namespace

int default_driver_check(void *opaque, ZyvaOpts *opts, Error **errp)
{
    const char *driver = zyva_opt_get(opts, "driver");
    if (!driver) {
        return 0;
    }
    for (const DefaultDriver &d : default_list) {
        if (!strcmp(d.driver, driver)) {
            // Member access binds tighter than the pointer-to-member operator, so d.flag is read
            // first and then picks the field to clear.
            default_devices.*d.flag = 0;
        }
    }
    return 0;
}

bool vga_interface_available(VGAInterfaceType t)
{
    assert(t >= 0 && t < VGA_TYPE_MAX);
    const VGAInterfaceInfo &ti = vga_interfaces[t];
    if (!ti.class_names[0]) {
        return true;
    }
    return object_class_by_name(ti.class_names[0]) ||
           (ti.class_names[1] && object_class_by_name(ti.class_names[1]));
}

void select_vgahw(const char *p)
{
    assert(vga_interface_type == VGA_NONE);
    for (int t = 0; t < VGA_TYPE_MAX; t++) {
        const VGAInterfaceInfo &ti = vga_interfaces[t];
        const char *opts;
        // Matches a prefix and leaves the rest in opts: "std,retrace=precise" matches std with
        // ",retrace=precise" still to parse. No option name in the table is a prefix of another,
        // so the first match decides; a new name must keep to that.
        if (!ti.opt_name || !strstart(p, ti.opt_name, &opts)) {
            continue;
        }
        if (!vga_interface_available(static_cast<VGAInterfaceType>(t))) {
            error_report("%s not available", ti.name);
            exit(1);
        }
        vga_interface_type = static_cast<VGAInterfaceType>(t);
        while (*opts) {
            const char *nextopt;
            if (strstart(opts, ",retrace=", &nextopt)) {
                opts = nextopt;
                if (strstart(opts, "dumb", &nextopt)) {
                    vga_retrace_method = VGA_RETRACE_DUMB;
                } else if (strstart(opts, "precise", &nextopt)) {
                    vga_retrace_method = VGA_RETRACE_PRECISE;
                } else {
                    break;
                }
                opts = nextopt;
            } else {
                break;
            }
        }
        // Anything left over, as in "stdx", falls through to the unknown type error.
        if (!*opts) {
            return;
        }
        break;
    }
    error_report("unknown vga type: %s", p);
    exit(1);
}

void parse_display(const char *p)
{
    const char *opts;
    if (strstart(p, "sdl", &opts)) {
        dpy.type = DISPLAY_TYPE_SDL;
        parse_sdl_options(opts);
    } else if (strstart(p, "vnc", &opts)) {
        if (*opts != '=') {
            bad_display("VNC requires a display argument vnc=<display>");
        }
        // dpy.type is not set on this path, so display_choose() still has to settle it.
        vnc_parse(opts + 1, &error_fatal);
    } else if (strstart(p, "egl-headless", &opts)) {
        dpy.type = DISPLAY_TYPE_EGL_HEADLESS;
    } else if (strstart(p, "curses", &opts)) {
        dpy.type = DISPLAY_TYPE_CURSES;
    } else if (strstart(p, "gtk", &opts)) {
        dpy.type = DISPLAY_TYPE_GTK;
        parse_gtk_options(opts);
    } else if (strstart(p, "none", &opts)) {
        dpy.type = DISPLAY_TYPE_NONE;
    } else {
        bad_display("unknown display type");
    }
}

void default_devices_suppress(MachineClass *mc, const char *vga_model)
{
    // A driver named in either option group switches its default off; a global property for that
    // driver is enough.
    zyva_opts_foreach(zyva_find_opts("device"), default_driver_check, nullptr, nullptr);
    zyva_opts_foreach(zyva_find_opts("global"), default_driver_check, nullptr, nullptr);

    // This must come before the missing has_defaults clears the vga flag below; otherwise a run
    // without defaults would be taken for one whose card comes from a device option.
    if (!vga_model && !default_devices.vga) {
        vga_interface_type = VGA_DEVICE;
    }
    DefaultDevices &d = default_devices;
    if (!d.has_defaults || mc->no_serial) {
        d.serial = 0;
    }
    if (!d.has_defaults || mc->no_parallel) {
        d.parallel = 0;
    }
    // virtcon and sclp work the other way round from the rest: the board must ask for them.
    if (!d.has_defaults || !mc->use_virtcon) {
        d.virtcon = 0;
    }
    if (!d.has_defaults || !mc->use_sclp) {
        d.sclp = 0;
    }
    if (!d.has_defaults || mc->no_floppy) {
        d.floppy = 0;
    }
    if (!d.has_defaults || mc->no_cdrom) {
        d.cdrom = 0;
    }
    if (!d.has_defaults || mc->no_sdcard) {
        d.sdcard = 0;
    }
    if (!d.has_defaults) {
        d.monitor = 0;
        d.net = 0;
        d.vga = 0;
    }
}

void default_devices_add_chardevs(bool nographic)
{
    DefaultDevices &d = default_devices;
    if (nographic) {
        if (d.parallel) {
            add_device_config(DEV_PARALLEL, "null");
        }
        // Serial, virtcon and sclp are tried in that order, and the first one enabled shares stdio
        // with the monitor. The ones after it then get no back end here, even if their flags are
        // set.
        if (d.serial && d.monitor) {
            add_device_config(DEV_SERIAL, "mon:stdio");
        } else if (d.virtcon && d.monitor) {
            add_device_config(DEV_VIRTCON, "mon:stdio");
        } else if (d.sclp && d.monitor) {
            add_device_config(DEV_SCLP, "mon:stdio");
        } else {
            if (d.serial) {
                add_device_config(DEV_SERIAL, "stdio");
            }
            if (d.virtcon) {
                add_device_config(DEV_VIRTCON, "stdio");
            }
            if (d.sclp) {
                add_device_config(DEV_SCLP, "stdio");
            }
            // Reached with the monitor on only if serial, virtcon and sclp are all off, so the
            // monitor has stdio to itself.
            if (d.monitor) {
                monitor_parse("stdio", "readline", false);
            }
        }
        return;
    }
    if (d.serial) {
        add_device_config(DEV_SERIAL, "vc:80Cx24C");
    }
    if (d.parallel) {
        add_device_config(DEV_PARALLEL, "vc:80Cx24C");
    }
    if (d.monitor) {
        monitor_parse("vc:80Cx24C", "readline", false);
    }
    if (d.virtcon) {
        add_device_config(DEV_VIRTCON, "vc:80Cx24C");
    }
    if (d.sclp) {
        add_device_config(DEV_SCLP, "vc:80Cx24C");
    }
}

void display_choose()
{
    if (dpy.type == DISPLAY_TYPE_DEFAULT && !display_remote) {
        zyva_display_find_default(&dpy);
    }
    // Still the default after a search that found nothing, or because a remote display made the
    // search needless.
    if (dpy.type == DISPLAY_TYPE_DEFAULT) {
        dpy.type = DISPLAY_TYPE_NONE;
    }
    if ((no_frame || alt_grab || ctrl_grab) && dpy.type != DISPLAY_TYPE_SDL) {
        error_report("-no-frame, -alt-grab and -ctrl-grab are only valid for SDL, ignoring option");
    }
    if (dpy.has_window_close && dpy.type != DISPLAY_TYPE_GTK && dpy.type != DISPLAY_TYPE_SDL) {
        error_report("-no-quit is only valid for GTK and SDL, ignoring option");
    }
    zyva_display_early_init(&dpy);
    if (dpy.has_gl && dpy.gl) {
        error_report("OpenGL support is disabled");
        exit(1);
    }
}

void default_devices_select_vga(MachineClass *mc, const char *vga_model)
{
    // While the default is in force it replaces the vga_model passed in: the board's own choice
    // first, then cirrus, then std. If the board names none and neither card is available, the
    // passed model stands.
    if (default_devices.vga) {
        if (mc->default_display) {
            vga_model = mc->default_display;
        } else if (vga_interface_available(VGA_CIRRUS)) {
            vga_model = "cirrus";
        } else if (vga_interface_available(VGA_STD)) {
            vga_model = "std";
        }
    }
    // A board whose default card is "none" has no slot for one: an
    // explicit model would be accepted and then never made.
    if (vga_model && strcmp(vga_model, "none") && mc->default_display &&
        !strcmp(mc->default_display, "none")) {
        error_report("-vga %s: this machine makes no VGA card; add one with -device", vga_model);
        exit(1);
    }
    // Null means neither a default nor a model: vga_interface_type then keeps what
    // default_devices_suppress() left, which is VGA_DEVICE for a card added as a device.
    if (vga_model) {
        select_vgahw(vga_model);
    }
}
