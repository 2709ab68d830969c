// Live and old-style saved-state handlers: code that writes its state in
// several passes while the machine runs (guest RAM, dirty bitmaps, the
// user-mode network stack) or through its own functions, registered
// without a field description.
#pragma once

#include "util/osdep.h"

struct Device;
struct ZYVAFile;

// Each operation may be absent.
struct SaveVMHandlers {
    // Old-style handler: writes the whole state into a FULL section.
    void (*save_state)(ZYVAFile *f, void *opaque);
    // At the end of every save, whatever its outcome.
    void (*save_cleanup)(void *opaque);
    // The handler's last END section when postcopy completes.
    int (*save_live_complete_postcopy)(ZYVAFile *f, void *opaque);
    // The handler's last END section when precopy completes.
    int (*save_live_complete_precopy)(ZYVAFile *f, void *opaque);
    // An inactive handler is skipped by setup, iterate, completion,
    // pending and load_setup.
    bool (*is_active)(void *opaque);
    // The handler goes on iterating in postcopy.
    bool (*has_postcopy)(void *opaque);
    // An inactive one is skipped by iterate only.
    bool (*is_active_iterate)(void *opaque);
    // One PART section: above 0 when done with this stage, 0 with more to
    // send, below 0 on error.
    int (*save_live_iterate)(ZYVAFile *f, void *opaque);
    // The START section's payload.
    int (*save_setup)(ZYVAFile *f, void *opaque);
    // Adds the bytes still to send to the three counters.
    void (*save_live_pending)(ZYVAFile *f, void *opaque, uint64_t threshold_size,
                              uint64_t *res_precopy_only, uint64_t *res_compatible,
                              uint64_t *res_postcopy_only);
    // A section's payload for a handler without field description.
    int (*load_state)(ZYVAFile *f, void *opaque, int version_id);
    int (*load_setup)(ZYVAFile *f, void *opaque);
    int (*load_cleanup)(void *opaque);
};

// Registers a handler under idstr (prefixed by dev's path when dev has
// one); instance_id -1 picks one more than the largest in use for the id
// string.  0, or -1 after reporting a device path too long for it.
int register_savevm_live(Device *dev, const char *idstr, int instance_id, int version_id,
                         const SaveVMHandlers *ops, void *opaque);
// Removes the entries with that id string and opaque.
void unregister_savevm(Device *dev, const char *idstr, void *opaque);
