// Default devices, the video card choice and the display options.
//
// Each default device is a flag that starts on and is cleared by
// -nodefaults, by the machine class, or by an option that asks for a device
// of the same kind; start-up then creates what is left on.
#pragma once

#include "util/osdep.h"

#include "zapi-gen/zapi-types-ui.h"

struct Error;
struct MachineClass;
struct ZyvaOpts;

struct DefaultDevices {
    int has_defaults = 1; // cleared by -nodefaults
    int serial = 1;
    int parallel = 1;
    int virtcon = 1;
    int sclp = 1;
    int monitor = 1;
    int floppy = 1;
    int cdrom = 1;
    int sdcard = 1;
    int vga = 1;
    int net = 1;
};
extern DefaultDevices default_devices;

enum VGAInterfaceType : int {
    VGA_NONE = 0,
    VGA_STD,
    VGA_CIRRUS,
    VGA_VMWARE,
    VGA_XENFB,
    VGA_QXL,
    VGA_TCX,
    VGA_CG3,
    VGA_DEVICE,
    VGA_VIRTIO,
    VGA_TYPE_MAX,
};
enum VGARetraceMethod : int {
    VGA_RETRACE_DUMB = 0,
    VGA_RETRACE_PRECISE = 1,
};
extern VGAInterfaceType vga_interface_type;
extern VGARetraceMethod vga_retrace_method;

// The -display choice (the schema's record); type default until an option
// or the default choice sets it.
extern DisplayOptions dpy;
// Read by the SDL front end.
extern int no_frame;
extern int alt_grab;
extern int ctrl_grab;
// Remote displays asked for (-spice, which never succeeds here).
extern int display_remote;

// Clears the flags of the driver of a "device" or "global" set; always 0.
int default_driver_check(void *opaque, ZyvaOpts *opts, Error **errp);
bool vga_interface_available(VGAInterfaceType t);
// Sets vga_interface_type (and the retrace method) from a -vga text.
void select_vgahw(const char *p);
// Applies a -display text to dpy.
void parse_display(const char *p);

// The suppression steps before the back-ends exist: the driver check over
// every -device and -global, VGA_DEVICE when a card came from there, and
// the class's and -nodefaults' suppressions.  vga_model is -vga's text.
void default_devices_suppress(MachineClass *mc, const char *vga_model);
// Queues the default serial, parallel, monitor and virtio console devices.
void default_devices_add_chardevs(bool nographic);
// Picks the display type (the first front end built in when none is
// given), runs its checks and its early initialisation.
void display_choose();
// The video card: the class default, cirrus or std when the VGA flag is
// still on; any model (from -vga or this choice) goes to select_vgahw.
// A class default of "none" means the board makes no card: any other
// -vga model exits 1.
void default_devices_select_vga(MachineClass *mc, const char *vga_model);
