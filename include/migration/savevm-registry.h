// The registry of saved-state handlers: one entry per registered field
// description or live handler, in the order in which they are saved
// (priority, highest first, then registration order).
#pragma once

#include "util/osdep.h"

#include "util/intrusive-tailq.h"

struct Error;
struct SaveVMHandlers;
struct VMStateDescription;

// The bare name of an entry registered under a device path: a section
// with this id string and instance id loads into the entry too.
struct CompatEntry {
    char idstr[256];
    int instance_id;
};

struct SaveStateEntry {
    ITailLink<SaveStateEntry> entry;
    // The device path, "/" and the name, or the bare name.
    char idstr[256];
    int instance_id;
    // A second instance id under which the entry is found on load; -1
    // none (0 for live handlers).
    int alias_id;
    int version_id;
    // The version the stream being loaded announced.
    int load_version_id;
    // The registration number.
    int section_id;
    // The section id the stream being loaded announced; 0 until set.
    // Accessed atomically (std::atomic_ref): a postcopy listen thread
    // reads it while the main thread loads a package.
    int load_section_id;
    const SaveVMHandlers *ops;
    const VMStateDescription *vmsd;
    void *opaque;
    CompatEntry *compat;
    // A live handler with save_setup.
    int is_ram;
};

struct SaveState {
    ITailHead<SaveStateEntry> handlers;
    // The next section id; never reused.
    int global_section_id;
    // The configuration record of the stream.
    uint32_t len;
    const char *name;
    uint32_t target_page_bits;
};

extern SaveState savevm_state;

// The entry a START or FULL section with idstr and instance_id loads
// into, or null.
SaveStateEntry *savevm_find_entry(const char *idstr, int instance_id);
// True, with *errp set, when a registered description is unmigratable.
bool zyva_savevm_state_blocked(Error **errp);
