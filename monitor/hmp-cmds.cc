// The human monitor's control commands: run control, CPU selection,
// memory saves, keys, screen dumps, network links, the balloon, devices,
// network back-ends, objects, descriptors, character devices and ring
// buffers, remote-display passwords, the object tree's properties and
// guest memory dumps.  Each calls the machine-protocol command that does
// the work and reports its error.
#include "util/osdep.h"

#include "chardev/char.h"
#include "hmp-internal.h"
#include "monitor/monitor-internal.h"
#include "monitor/zdev.h"
#include "net/net.h"
#include "util/config-file.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-char.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-commands-net.h"
#include "zapi-gen/zapi-commands-ui.h"
#include "zapi/util.h"
#include "zobject/zdict.h"
#include "zom/object-interfaces.h"
#include "zom/object.h"

// ---- Run control ----

void hmp_quit(Monitor *mon, const ZDict *args)
{
    // Reads nothing more while the program ends.
    monitor_suspend(mon);
    zmp_quit(nullptr);
}

// Null for the error pointer means that no error is wanted, so this command prints nothing of its
// own. Reset, powerdown and wakeup below work the same way.
void hmp_stop(Monitor *mon, const ZDict *args)
{
    zmp_stop(nullptr);
}

// Shows the pattern that many commands here share: err starts null, the machine-protocol command
// fills it on failure, and hmp_handle_error is called either way, so it has to accept a null error
// as success.
void hmp_cont(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_cont(&err);
    hmp_handle_error(mon, &err);
}

void hmp_system_reset(Monitor *mon, const ZDict *args)
{
    zmp_system_reset(nullptr);
}

void hmp_system_powerdown(Monitor *mon, const ZDict *args)
{
    zmp_system_powerdown(nullptr);
}

void hmp_x_colo_lost_heartbeat(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_x_colo_lost_heartbeat(&err);
    hmp_handle_error(mon, &err);
}

void hmp_system_wakeup(Monitor *mon, const ZDict *args)
{
    zmp_system_wakeup(nullptr);
}

void hmp_nmi(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_inject_nmi(&err);
    hmp_handle_error(mon, &err);
}

// Failure comes back as a negative result rather than an Error object, so the message is printed
// here instead of through hmp_handle_error.
void hmp_cpu(Monitor *mon, const ZDict *args)
{
    if (monitor_set_cpu(int(zdict_get_int(args, "index"))) < 0) {
        monitor_printf(mon, "invalid CPU index\n");
    }
}

void hmp_cpu_add(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_cpu_add(int32_t(zdict_get_int(args, "id")), &err);
    hmp_handle_error(mon, &err);
}

// ---- Memory ----

void hmp_memsave(Monitor *mon, const ZDict *args)
{
    // The index is fetched first because the save needs a CPU to work with; a negative one ends
    // the command before any file is named to zmp_memsave.
    const int cpu_index = monitor_get_cpu_index();
    if (cpu_index < 0) {
        monitor_printf(mon, "No CPU available\n");
        return;
    }
    Error *err = nullptr;
    zmp_memsave(zdict_get_int(args, "val"), uint32_t(zdict_get_int(args, "size")),
                zdict_get_str(args, "filename"), true, cpu_index, &err);
    hmp_handle_error(mon, &err);
}

// Needs no CPU index, unlike hmp_memsave, so it has no early exit when no CPU is available.
void hmp_pmemsave(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_pmemsave(zdict_get_int(args, "val"), uint32_t(zdict_get_int(args, "size")),
                 zdict_get_str(args, "filename"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_balloon(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_balloon(zdict_get_int(args, "value"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_dump_guest_memory(Monitor *mon, const ZDict *args)
{
    const bool zlib = zdict_get_try_bool(args, "zlib", false);
    const bool lzo = zdict_get_try_bool(args, "lzo", false);
    const bool snappy = zdict_get_try_bool(args, "snappy", false);
    Error *err = nullptr;
    // Adding the flags as integers counts the formats requested: -z together with -s gives 2 and
    // is refused, while 0 or 1 goes on.
    if (int(zlib) + int(lzo) + int(snappy) > 1) {
        error_set_generic(&err, "only one of '-z|-l|-s' can be set");
        hmp_handle_error(mon, &err);
        return;
    }
    // At most one flag is set by now, so the order of the tests does not matter. With none set,
    // the dump falls back to ELF.
    DumpGuestMemoryFormat format = snappy ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY
                                   : lzo  ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO
                                   : zlib ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB
                                          : DUMP_GUEST_MEMORY_FORMAT_ELF;
    const bool has_begin = zdict_haskey(args, "begin");
    const bool has_length = zdict_haskey(args, "length");
    // Turns a plain file name into the protocol form, so vmcore becomes file:vmcore. The string is
    // freed automatically when the function returns, after the call that uses it.
    g_autofree char *protocol = g_strconcat("file:", zdict_get_str(args, "filename"), nullptr);
    // Each literal true is a presence flag, so detach and format are always passed explicitly. The
    // keys begin and length are fetched only when they exist; otherwise a zero fills the place
    // beside a false flag.
    zmp_dump_guest_memory(zdict_get_try_bool(args, "paging", false), protocol, true,
                          zdict_get_try_bool(args, "detach", false), has_begin,
                          has_begin ? zdict_get_int(args, "begin") : 0, has_length,
                          has_length ? zdict_get_int(args, "length") : 0, true, format, &err);
    hmp_handle_error(mon, &err);
}

// ---- Devices, network back-ends, objects ----

void hmp_set_link(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_set_link(zdict_get_str(args, "name"), zdict_get_bool(args, "up"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_device_add(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    // The cast is there because the command's signature takes a non-const dictionary, while
    // monitor handlers receive a const one.
    zmp_device_add(const_cast<ZDict *>(args), nullptr, &err);
    hmp_handle_error(mon, &err);
}

void hmp_device_del(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_device_del(zdict_get_str(args, "id"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_netdev_add(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_from_dict(zyva_find_opts("netdev"), args, &err);
    // On success the options are left in place and must not be deleted here; only a failed
    // creation removes them. If the dictionary could not be converted, opts is null and err
    // already holds the reason.
    if (opts && net_netdev_add(opts, &err) < 0) {
        zyva_opts_del(opts);
    }
    hmp_handle_error(mon, &err);
}

void hmp_netdev_del(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_netdev_del(zdict_get_str(args, "id"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_object_add(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_from_dict(zyva_find_opts("object"), args, &err);
    if (!opts) {
        hmp_handle_error(mon, &err);
        return;
    }
    Object *obj = user_creatable_add_opts(opts, &err);
    // The options are needed only while the object is being created, so they are deleted on
    // success and failure alike, in contrast to hmp_netdev_add.
    zyva_opts_del(opts);
    hmp_handle_error(mon, &err);
    if (obj) {
        // It lives on under the objects container.
        object_unref(obj);
    }
}

void hmp_object_del(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    user_creatable_del(zdict_get_str(args, "id"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_getfd(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_getfd(zdict_get_str(args, "fdname"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_closefd(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_closefd(zdict_get_str(args, "fdname"), &err);
    hmp_handle_error(mon, &err);
}

// ---- Character devices ----

void hmp_chardev_add(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    ZyvaOpts *opts =
        zyva_opts_parse_noisily(zyva_find_opts("chardev"), zdict_get_str(args, "args"), true);
    // The parser takes no Error pointer, so a null result has to be turned into one here for the
    // common report at the end.
    if (!opts) {
        error_set_generic(&err, "Parsing chardev args failed");
    } else {
        zyva_chr_new_from_opts(opts, &err);
        zyva_opts_del(opts);
    }
    hmp_handle_error(mon, &err);
}

void hmp_chardev_change(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    ChardevBackend *backend = nullptr;
    ChardevReturn *ret = nullptr;
    // Parsing, the check for an id, conversion to a backend and the change itself run in that
    // order, each only if the one before succeeded. All outcomes meet at the shared cleanup, which
    // is why the pointers start as null.
    ZyvaOpts *opts =
        zyva_opts_parse_noisily(zyva_find_opts("chardev"), zdict_get_str(args, "args"), true);
    if (!opts) {
        error_set_generic(&err, "Parsing chardev args failed");
    } else if (zyva_opts_id(opts)) {
        // The device is named by the separate argument.
        error_set_generic(&err, "Unexpected 'id' parameter");
    } else {
        backend = zyva_chr_parse_opts(opts, &err);
        if (backend) {
            ret = zmp_chardev_change(zdict_get_str(args, "id"), backend, &err);
        }
    }
    // Either pointer may still be null here, after an early failure; the free functions accept
    // that. The options need their own test below.
    zapi_free_ChardevReturn(ret);
    zapi_free_ChardevBackend(backend);
    if (opts) {
        zyva_opts_del(opts);
    }
    hmp_handle_error(mon, &err);
}

void hmp_chardev_remove(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_chardev_remove(zdict_get_str(args, "id"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_chardev_send_break(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_chardev_send_break(zdict_get_str(args, "id"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_ringbuf_write(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    // False says that no format was given, so the zero cast to DataFormat is a filler.
    // hmp_ringbuf_read does the same.
    zmp_ringbuf_write(zdict_get_str(args, "device"), zdict_get_str(args, "data"), false,
                      DataFormat(0), &err);
    hmp_handle_error(mon, &err);
}

void hmp_ringbuf_read(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    char *data =
        zmp_ringbuf_read(zdict_get_str(args, "device"), uint32_t(zdict_get_int(args, "size")),
                         false, DataFormat(0), &err);
    if (err) {
        hmp_handle_error(mon, &err);
        return;
    }
    for (const char *p = data; *p; p++) {
        // Where plain char is signed, bytes from 0x80 up would be negative and pass the test for
        // values below 0x20, so they are made unsigned first.
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (ch == '\\') {
            monitor_printf(mon, "\\\\");
        } else if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f) {
            monitor_printf(mon, "\\u%04X", ch);
        } else {
            monitor_printf(mon, "%c", ch);
        }
    }
    monitor_printf(mon, "\n");
    // The returned string belongs to this function and is released once it has been printed.
    g_free(data);
}

// ---- Remote display and the object tree ----

void hmp_set_password(Monitor *mon, const ZDict *args)
{
    const char *connected = zdict_get_try_str(args, "connected");
    Error *err = nullptr;
    // The connected argument is optional: its presence flag comes from the pointer test, and the
    // pointer itself may be null.
    zmp_set_password(zdict_get_str(args, "protocol"), zdict_get_str(args, "password"),
                     connected != nullptr, connected, &err);
    hmp_handle_error(mon, &err);
}

void hmp_expire_password(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_expire_password(zdict_get_str(args, "protocol"), zdict_get_str(args, "time"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_zom_list(Monitor *mon, const ZDict *args)
{
    const char *path = zdict_get_try_str(args, "path");
    // With no path given, only the root is printed, as a starting point for further listing, and
    // the object tree is not queried.
    if (!path) {
        monitor_printf(mon, "/\n");
        return;
    }
    Error *err = nullptr;
    ObjectPropertyInfoList *list = zmp_zom_list(path, &err);
    for (ObjectPropertyInfoList *e = list; e; e = e->next) {
        monitor_printf(mon, "%s (%s)\n", e->value->name, e->value->type);
    }
    // A failed query leaves nothing to print, so the loop, this release and the error report can
    // run in the same order for both outcomes.
    zapi_free_ObjectPropertyInfoList(list);
    hmp_handle_error(mon, &err);
}

void hmp_zom_set(Monitor *mon, const ZDict *args)
{
    const char *path = zdict_get_str(args, "path");
    Error *err = nullptr;
    bool ambiguous = false;
    Object *obj = object_resolve_path(path, &ambiguous);
    if (!obj) {
        // Sets a specific error class rather than the generic one, and leaves the report to the
        // shared call at the end.
        error_set(&err, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
    } else {
        if (ambiguous) {
            monitor_printf(mon, "Warning: Path '%s' is ambiguous\n", path);
        }
        // The value is handed over as text and parsed for the property, so one command serves
        // properties of different types; a bad value or an unknown property comes back through
        // err.
        object_property_parse(obj, zdict_get_str(args, "value"), zdict_get_str(args, "property"),
                              &err);
    }
    hmp_handle_error(mon, &err);
}
