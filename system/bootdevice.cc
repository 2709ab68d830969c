// The legacy boot order and the boot-index list.
#include "util/osdep.h"

#include <cassert>

#include <list>

#include "hw/reset.h"
#include "hw/zdev-core.h"
#include "hw/zdev-fw.h"
#include "sysemu/bootdevice.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zapi/visitor.h"
#include "zom/object.h"

// Keeps two independent boot settings: a string of drive letters, checked here and handed to a
// registered handler, and a list of entries sorted by boot index. Devices reach the list through
// the property made by device_add_bootindex_property(); setting it checks the index and then moves
// the device's entry. get_boot_devices_list() turns the list into text made of firmware paths and
// suffixes, lowest index first.
bool boot_strict;
bool boot_menu;

namespace {

struct BootEntry {
    int32_t bootindex;
    Device *dev;
    char *suffix; // owned, or null
};

// Sorted by increasing index, no index twice.
// Never destroyed: its entries own their suffixes, which stay reachable
// to the end of the program instead of being dropped by an exit-time
// destructor.
std::list<BootEntry> &boot_list()
{
    static auto *list = new std::list<BootEntry>;
    return *list;
}

// Null until zyva_register_boot_set() is called. There is room for one handler, so a later call
// replaces the earlier one.
ZyvaBootSetHandler *boot_set_handler;
void *boot_set_opaque;

// Null equals only null here: an entry without a suffix and one with an empty suffix are
// different.
bool same_suffix(const char *entry_suffix, const char *suffix)
{
    if (!entry_suffix || !suffix) {
        return entry_suffix == suffix;
    }
    return !strcmp(entry_suffix, suffix);
}

// Removes the device's first entry with exactly this suffix.
void remove_entry(Device *dev, const char *suffix, bool any_suffix)
{
    auto &list = boot_list();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->dev == dev && (any_suffix || same_suffix(it->suffix, suffix))) {
            g_free(it->suffix);
            list.erase(it);
            return;
        }
    }
}

// Both bootindex and suffix are borrowed from the caller of device_add_bootindex_property() and
// not copied, so they must outlive the property.
struct BootIndexProp {
    int32_t *bootindex;
    const char *suffix;
    Device *dev;
};

void get_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<BootIndexProp *>(opaque);
    visit_type_int32(v, name, prop->bootindex, errp);
}

void set_bootindex(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *prop = static_cast<BootIndexProp *>(opaque);
    int32_t boot_index;
    if (!visit_type_int32(v, name, &boot_index, errp)) {
        return;
    }
    // The device's own entry does not count against it: setting the same
    // index again keeps its one entry.
    if (boot_index != *prop->bootindex) {
        Error *local_err = nullptr;
        // Asked first because add_boot_device_path() ends the program on a duplicate, while a
        // failure here only refuses the new value.
        check_boot_index(boot_index, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    *prop->bootindex = boot_index;
    add_boot_device_path(*prop->bootindex, prop->dev, prop->suffix);
}

// Takes the entry off the list before freeing the record that identifies it.
void release_bootindex(Object *obj, const char *name, void *opaque)
{
    auto *prop = static_cast<BootIndexProp *>(opaque);
    del_boot_device_path(prop->dev, prop->suffix);
    g_free(prop);
}

} // namespace

void zyva_register_boot_set(ZyvaBootSetHandler *func, void *opaque)
{
    boot_set_handler = func;
    boot_set_opaque = opaque;
}

void validate_bootdevices(const char *devices, Error **errp)
{
    uint32_t seen = 0;
    for (const char *p = devices; *p; p++) {
        // Drive letters a (first floppy) to p.
        if (*p < 'a' || *p > 'p') {
            error_set_generic(errp, "Invalid boot device '%c'", *p);
            return;
        }
        // The range check above keeps the shift at 0 to 15. For "cdc", c sets 4 and d sets 8; the
        // second c finds its 4 in seen, now 12, and is refused. An empty string passes.
        uint32_t bit = 1u << (*p - 'a');
        if (seen & bit) {
            error_set_generic(errp, "Boot device '%c' was given twice", *p);
            return;
        }
        seen |= bit;
    }
}

void zyva_boot_set(const char *boot_order, Error **errp)
{
    if (!boot_set_handler) {
        error_set_generic(errp, "no function defined to set boot device list for this architecture");
        return;
    }
    Error *local_err = nullptr;
    validate_bootdevices(boot_order, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    boot_set_handler(boot_set_opaque, boot_order, errp);
}

// Reset handler that does its work once and then removes itself. opaque is the normal order, a
// GLib-allocated string that is freed here, so nothing else may go on using it.
void restore_boot_order(void *opaque)
{
    // The reset that ends start-up comes first: the one-time order is in
    // force for the boot that follows it.  The next reset restores.
    static int first = 1;
    if (first) {
        first = 0;
        return;
    }
    char *normal_boot_order = static_cast<char *>(opaque);
    if (boot_set_handler) {
        // With error_abort a failure is fatal, so the saved order must already be a valid one.
        zyva_boot_set(normal_boot_order, &error_abort);
    }
    reset_handler_unregister(restore_boot_order, normal_boot_order);
    g_free(normal_boot_order);
}

void check_boot_index(int32_t bootindex, Error **errp)
{
    if (bootindex < 0) {
        return;
    }
    for (const BootEntry &e : boot_list()) {
        if (e.bootindex == bootindex) {
            error_set_generic(errp, "The bootindex %d has already been used", bootindex);
            return;
        }
    }
}

void add_boot_device_path(int32_t bootindex, Device *dev, const char *suffix)
{
    if (bootindex < 0) {
        del_boot_device_path(dev, suffix);
        return;
    }
    assert(dev != nullptr || suffix != nullptr);
    // Dropping the old entry first lets a device move to a new index, or keep its own, without
    // meeting itself as a duplicate.
    remove_entry(dev, suffix, false);

    BootEntry node{bootindex, dev, g_strdup(suffix)};
    auto &list = boot_list();
    auto it = list.begin();
    for (; it != list.end(); ++it) {
        // The list is sorted, so a duplicate is met before any larger index. Adding 1 to a list of
        // 0 and 2 stops at 2 and inserts before it.
        if (it->bootindex == bootindex) {
            error_report("Two devices with same boot index %d", bootindex);
            exit(1);
        }
        if (it->bootindex > bootindex) {
            break;
        }
    }
    list.insert(it, node);
}

void del_boot_device_path(Device *dev, const char *suffix)
{
    if (!dev) {
        return;
    }
    // A null suffix matches the device's first entry whatever its suffix; at most one entry goes
    // per call.
    remove_entry(dev, suffix, suffix == nullptr);
}

char *get_boot_devices_list(size_t *size, bool ignore_suffixes)
{
    GString *text = g_string_new(nullptr);
    size_t lines = 0;
    for (const BootEntry &e : boot_list()) {
        char *devpath = nullptr;
        if (e.dev) {
            devpath = zdev_get_fw_dev_path(e.dev);
            assert(devpath);
        }
        char *suffix = nullptr;
        if (!ignore_suffixes) {
            char *own = e.dev ? zdev_get_own_fw_dev_path_from_handler(e.dev->parent_bus, e.dev)
                              : nullptr;
            // A path from the handler takes the suffix's place; an entry may not have both.
            if (own) {
                assert(!e.suffix);
                suffix = own;
            } else {
                suffix = g_strdup(e.suffix);
            }
        }
        if (lines++) {
            g_string_append_c(text, '\n');
        }
        g_string_append(text, devpath ? devpath : "");
        g_string_append(text, suffix ? suffix : "");
        g_free(devpath);
        g_free(suffix);
    }
    if (boot_strict && text->len) {
        g_string_append(text, "\nHALT");
    }
    // The lines with one byte each for their separators or the final zero:
    // an empty list is 0 bytes.
    *size = lines ? text->len + 1 : 0;
    // The caller owns the text and must free it, also when the size is 0.
    return g_string_free(text, false);
}

void device_add_bootindex_property(Object *obj, int32_t *bootindex, const char *name,
                                   const char *suffix, Device *dev, Error **errp)
{
    auto *prop = g_new0(BootIndexProp, 1);
    prop->bootindex = bootindex;
    prop->suffix = suffix;
    prop->dev = dev;
    Error *local_err = nullptr;
    object_property_add(obj, name, "int32", get_bootindex, set_bootindex, release_bootindex, prop,
                        &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        g_free(prop);
        return;
    }
    // Not on the list until the property is set.
    *bootindex = -1;
}
