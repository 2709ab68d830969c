// Devices and back-ends named on the command line whose creation waits for
// the machine: the queue of serial, parallel, virtio console, debug
// console, debugger, USB and Bluetooth entries, the port tables they fill,
// the monitor options and the creation of -chardev, -device, -drive and
// -fw_cfg entries.
//
// Every entry keeps the command-line location of its option, which is
// current again while it is replayed, so that messages point at it.
#pragma once

#include "util/osdep.h"

struct Chardev;
struct Error;
struct BtHciInterface;
struct ZyvaOpts;

enum DeviceConfigKind : int {
    DEV_USB = 0,
    DEV_BT = 1,
    DEV_SERIAL = 2,
    DEV_PARALLEL = 3,
    DEV_VIRTCON = 4,
    DEV_DEBUGCON = 5,
    DEV_GDB = 6,
    DEV_SCLP = 7,
};

inline constexpr int MAX_SERIAL_PORTS = 4;
inline constexpr int MAX_PARALLEL_PORTS = 3;
inline constexpr int MAX_VIRTIO_CONSOLES = 1;

extern Chardev *serial_hds[MAX_SERIAL_PORTS];
extern Chardev *parallel_hds[MAX_PARALLEL_PORTS];
extern Chardev *virtcon_hds[MAX_VIRTIO_CONSOLES];

// Appends an entry with the current location.
void add_device_config(int type, const char *cmdline);
// Calls func with every entry of the kind, in order, with its location
// current; the first non-zero result stops and is returned.
int foreach_device_config(int type, int (*func)(const char *cmdline));
// Forgets every entry and the -bt controllers (for tests).
void device_config_reset();

int serial_parse(const char *devname);
int parallel_parse(const char *devname);
int virtcon_parse(const char *devname);
int sclp_parse(const char *devname);
int debugcon_parse(const char *devname);
// Makes the "mon" set (and, unless the text is "chardev:NAME", its
// character device set) of a -monitor or -zmp text.
void monitor_parse(const char *optarg, const char *mode, bool pretty);
int mon_init_func(void *opaque, ZyvaOpts *opts, Error **errp);
// An "add-fd" set: a close-on-exec duplicate of the inherited descriptor
// "fd" joins descriptor set "set"; -1 after reporting a bad set.
int add_fd_init_func(void *opaque, ZyvaOpts *opts, Error **errp);
// Closes the set's original descriptor once every set was read.
int add_fd_cleanup_func(void *opaque, ZyvaOpts *opts, Error **errp);
int chardev_init_func(void *opaque, ZyvaOpts *opts, Error **errp);
int device_help_func(void *opaque, ZyvaOpts *opts, Error **errp);
int device_init_func(void *opaque, ZyvaOpts *opts, Error **errp);
int usb_parse(const char *cmdline);
int bt_parse(const char *opt);
// The next -bt controller in creation order, then the null controller.
BtHciInterface *zyva_next_hci();
// opaque: the firmware configuration device, or null when there is none.
int parse_fw_cfg(void *opaque, ZyvaOpts *opts, Error **errp);
int drive_enable_snapshot(void *opaque, ZyvaOpts *opts, Error **errp);
// opaque: a pointer to the machine class's default interface (an int).
int drive_init_func(void *opaque, ZyvaOpts *opts, Error **errp);
// A default drive of the interface at index, unless one is there already;
// what names it in the message that ends the program when it cannot be
// made.
void default_drive(int enable, int snapshot, int type, int index, const char *optstr,
                   const char *what);
