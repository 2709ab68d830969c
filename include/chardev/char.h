// Character devices: named byte-stream back-ends on the host side of the
// machine (sockets, files, pipes, host serial ports, the console, memory
// rings, the multiplexer ...) that device models reach through the front
// end of chardev/char-fe.h.
//
// Every back-end kind is an object-model subtype of the abstract type
// "chardev" named "chardev-" followed by its kind name.  A device created
// with an id is a child of the container "/chardevs", which owns it.
//
// Threads: everything runs on the main loop thread under the big lock,
// except writes, which may come from any thread; write_lock serialises one
// write pass (and its log append) against the other writers of the device.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "util/thread.h"
#include "zapi-gen/zapi-types-char.h"
#include "zom/object.h"

struct CharFrontEnd;
struct ZyvaOpts;
struct ZyvaOptsList;

// Feature bits of Chardev::features, tested and set by bit number.
enum ChardevFeature : int {
    // Set by every socket device at open.
    CHR_FEATURE_RECONNECTABLE = 0,
    // A socket device on a local-socket path.
    CHR_FEATURE_FD_PASS = 1,
    // Set on devices made by zyva_chr_new() while record/replay is on.
    CHR_FEATURE_REPLAY = 2,
};

// Events delivered to front ends; the numbers are fixed.
enum ChrEvent : int32_t {
    // A break condition (telnet break, the multiplexer's break command,
    // chardev-send-break).
    CHR_EVENT_BREAK = 0,
    // The back-end is open (connected).
    CHR_EVENT_OPENED = 1,
    // A multiplexed front end got the focus.
    CHR_EVENT_MUX_IN = 2,
    // A multiplexed front end lost the focus.
    CHR_EVENT_MUX_OUT = 3,
    // The back-end closed (disconnected).
    CHR_EVENT_CLOSED = 4,
};

#define TYPE_CHARDEV "chardev"
#define TYPE_CHARDEV_NULL "chardev-null"
#define TYPE_CHARDEV_MUX "chardev-mux"
#define TYPE_CHARDEV_RINGBUF "chardev-ringbuf"
#define TYPE_CHARDEV_MEMORY "chardev-memory"
#define TYPE_CHARDEV_SOCKET "chardev-socket"
#define TYPE_CHARDEV_UDP "chardev-udp"
#define TYPE_CHARDEV_WIN "chardev-win"
#define TYPE_CHARDEV_FILE "chardev-file"
#define TYPE_CHARDEV_SERIAL "chardev-serial"
#define TYPE_CHARDEV_PIPE "chardev-pipe"
#define TYPE_CHARDEV_CONSOLE "chardev-console"
#define TYPE_CHARDEV_WIN_STDIO "chardev-win-stdio"
#define TYPE_CHARDEV_STDIO "chardev-stdio"
#define TYPE_CHARDEV_MSMOUSE "chardev-msmouse"
#define TYPE_CHARDEV_WCTABLET "chardev-wctablet"
#define TYPE_CHARDEV_TESTDEV "chardev-testdev"
// Defined by other subsystems; named here so that lookups agree.
#define TYPE_CHARDEV_VC "chardev-vc"
#define TYPE_CHARDEV_GDB "chardev-gdb"
#define TYPE_CHARDEV_HCI "chardev-hci"
#define TYPE_CHARDEV_PTY "chardev-pty"

// Every type name begins with this.
inline constexpr char CHARDEV_TYPE_PREFIX[] = "chardev-";
inline constexpr size_t CHARDEV_TYPE_PREFIX_LEN = sizeof(CHARDEV_TYPE_PREFIX) - 1;

struct Chardev {
    Object parent_obj;

    // Held for one whole write pass and its log append; the ring buffer
    // also takes it for reads.
    ZyvaMutex write_lock;
    // The single front end bound to this device, or null; a multiplexer
    // keeps its front ends in its own slots.
    CharFrontEnd *frontend;
    // The device id; null for a device created without one.
    char *label;
    // What the device is connected to, for query-chardev.  Once the device
    // is open, replaced and copied only through zyva_chr_set_filename() and
    // zyva_chr_dup_filename().
    char *filename;
    // The log file, or -1.
    int log_fd;
    // 1 after an opened event, 0 after a closed one.
    int be_open;
    // The input watch (io_add_watch_poll()), or null.
    GSource *input_source;
    // Where the device's watches, timers and listeners are attached; null
    // is glib's default context.  Stored with release, so that another
    // thread may acquire-load it (std::atomic_ref).
    GMainContext *main_context;
    // ChardevFeature bits.
    unsigned long features;
};

// Source callback of zyva_chr_timeout_add_ms(): true keeps the timer.
typedef gboolean ChrTimeoutFunc(void *opaque);

struct ChardevClass {
    ObjectClass parent_class;

    // May not be created by name or listed.
    bool internal;
    // Fills the backend description from the option set; without it the
    // generic parse of zyva_chr_parse_opts() runs.
    void (*parse)(ZyvaOpts *opts, ChardevBackend *backend, Error **errp);
    // Opens the back-end.  *be_opened is true on entry; clearing it means
    // that no opened event is sent at creation.
    void (*open)(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp);
    // Bytes taken, or negative with errno set (EAGAIN: retry later).
    int (*chr_write)(Chardev *chr, const uint8_t *buf, int len);
    // Bytes read (0 at end of stream), or negative with errno set.
    int (*chr_sync_read)(Chardev *chr, uint8_t *buf, int len);
    // A new unattached source that fires when cond holds, or null.
    GSource *(*chr_add_watch)(Chardev *chr, GIOCondition cond);
    // Re-creates the input watch after the front end's handlers or the
    // main context changed.
    void (*chr_update_read_handler)(Chardev *chr);
    // 0, or a negative errno value.
    int (*chr_ioctl)(Chardev *chr, int cmd, void *arg);
    // Number of descriptors taken.
    int (*get_msgfds)(Chardev *chr, int *fds, int num);
    // 0, or -1 when descriptors cannot be sent.
    int (*set_msgfds)(Chardev *chr, int *fds, int num);
    // 0, or -1.
    int (*chr_add_client)(Chardev *chr, int fd);
    // 0 once connected, -1 with an error.
    int (*chr_wait_connected)(Chardev *chr, Error **errp);
    // Drops the current connection.
    void (*chr_disconnect)(Chardev *chr);
    // The front end can take input again: deliver what is pending.
    void (*chr_accept_input)(Chardev *chr);
    void (*chr_set_echo)(Chardev *chr, bool echo);
    // The front end opened (1) or closed (0).
    void (*chr_set_fe_open)(Chardev *chr, int fe_open);
    // Delivers an event to the front end(s).
    void (*chr_be_event)(Chardev *chr, ChrEvent event);
    // Runs once when machine creation completes; non-zero is fatal.
    int (*chr_machine_done)(Chardev *chr);
};

static_assert(std::is_standard_layout_v<Chardev>);
static_assert(std::is_standard_layout_v<ChardevClass>);

#define CHARDEV(obj) OBJECT_CHECK(Chardev, (obj), TYPE_CHARDEV)
#define CHARDEV_CLASS(klass) OBJECT_CLASS_CHECK(ChardevClass, (klass), TYPE_CHARDEV)
#define CHARDEV_GET_CLASS(obj) OBJECT_GET_CLASS(ChardevClass, (obj), TYPE_CHARDEV)

#define CHARDEV_IS_MUX(chr) (object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_MUX) != nullptr)

// ---- Core (chardev/char.cc) ----

// The write path: one pass with the whole flag (retry EAGAIN every 100
// microseconds until every byte is taken) or a single attempt; replayed
// and recorded when the device has CHR_FEATURE_REPLAY.  The count taken,
// or the back-end's negative result.
int zyva_chr_write(Chardev *chr, const uint8_t *buf, int len, bool write_all);
// One pass under write_lock; *offset gets the count taken, which is also
// appended to the log.  The last chr_write result.
int zyva_chr_write_buffer(Chardev *chr, const uint8_t *buf, int len, int *offset, bool write_all);

// How much the bound front end can take now; 0 without one.
int zyva_chr_be_can_write(Chardev *chr);
// Hands received bytes to the front end (through the replay layer when
// the device has CHR_FEATURE_REPLAY).
void zyva_chr_be_write(Chardev *chr, const uint8_t *buf, int len);
// The delivery itself: the front end's chr_read.
void zyva_chr_be_write_impl(Chardev *chr, const uint8_t *buf, int len);
// Records the open state (opened / closed) and calls the class's
// chr_be_event.
void zyva_chr_be_event(Chardev *chr, ChrEvent event);
// Stores the main context and lets the device re-create its input watch.
void zyva_chr_be_update_read_handlers(Chardev *chr, GMainContext *context);

// Replaces filename, taking the new text (may be null), and copies it out.
// A device served in an I/O thread's context connects and disconnects
// there while the monitor lists it, so both sides take one lock.
void zyva_chr_set_filename(Chardev *chr, char *filename);
char *zyva_chr_dup_filename(Chardev *chr);

// chr_add_client's result; -1 when the class has none.
int zyva_chr_add_client(Chardev *chr, int fd);
// chr_wait_connected's result; 0 when the class has none.
int zyva_chr_wait_connected(Chardev *chr, Error **errp);

bool zyva_chr_has_feature(Chardev *chr, ChardevFeature feature);
void zyva_chr_set_feature(Chardev *chr, ChardevFeature feature);

// A multiplexer is always busy; another device while a front end is bound.
bool zyva_chr_is_busy(Chardev *chr);

// "/chardevs", created on first use.
Object *zyva_chr_get_chardevs_root();
// The child id of "/chardevs", or null.
Chardev *zyva_chr_find(const char *id);

// Creates a device of the type (whose name begins with "chardev-"), opens
// it with the description (may be null) and, when id is given, adds it to
// "/chardevs", which then owns it.  Null with *errp set on failure, with
// nothing left behind.  A device without id carries the caller's
// reference.
Chardev *zyva_chardev_new(const char *id, const char *typename_, ChardevBackend *backend,
                          Error **errp);
// Opens the log file named by the description's common members, then the
// back-end.
void zyva_char_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp);

// A timeout source attached to the device's main context, returned with a
// reference for the caller (g_source_destroy + g_source_unref to stop it).
GSource *zyva_chr_timeout_add_ms(Chardev *chr, guint ms, ChrTimeoutFunc *func, void *opaque);

// At exit: removes "/chardevs", finalizing every device that nothing else
// holds.
void zyva_chr_cleanup();

// ---- Options and creation (chardev/char-opts.cc) ----

// The option group "chardev".
extern ZyvaOptsList zyva_chardev_opts;

// The option set of a legacy one-string description, with label as id;
// null when the text matches no form (the caller reports its own failure).
ZyvaOpts *zyva_chr_parse_compat(const char *label, const char *filename);
// Fills the common members "logfile" and "logappend".
void zyva_chr_parse_common(ZyvaOpts *opts, ChardevCommon *backend);
// A new internet address of host and port; with opts, the "ipv4" and "ipv6"
// members are filled from the options of those names when they are given.
SocketAddressLegacy *zyva_chr_parse_inet(ZyvaOpts *opts, const char *host, const char *port);
// The backend description of an option set.
ChardevBackend *zyva_chr_parse_opts(ZyvaOpts *opts, Error **errp);
// The class serving a kind name; the messages of the three refusals.
ChardevClass *char_get_class(const char *driver, Error **errp);
// Creates the device of a "chardev" option set, wrapped in a multiplexer
// when "mux" is on.  "backend=help" lists the kinds and returns null
// without an error.
Chardev *zyva_chr_new_from_opts(ZyvaOpts *opts, Error **errp);
// A device from a legacy string ("chardev:ID" finds an existing one);
// failures are reported, the result is then null.
Chardev *zyva_chr_new_noreplay(const char *label, const char *filename);
// The same, registered for record/replay.
Chardev *zyva_chr_new(const char *label, const char *filename);
// Calls fn with every creatable kind name, then with each alias ("tty").
void chardev_name_foreach(void (*fn)(const char *name, void *opaque), void *opaque);
