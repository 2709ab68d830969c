// Saved-state descriptions and their registration.
//
// Stand-in: only what the device layer needs until migration lands.  The
// registry keeps the registrations so that their presence can be checked;
// nothing is ever saved or loaded.
#pragma once

#include "util/osdep.h"

struct Device;
struct Error;

// How one field's value is saved.
struct VMStateInfo {
    const char *name;
};

extern const VMStateInfo vmstate_info_bool;
extern const VMStateInfo vmstate_info_int32;
extern const VMStateInfo vmstate_info_uint32;
extern const VMStateInfo vmstate_info_int64;
// A timer pointer field: the timer's expiry is what is saved.
extern const VMStateInfo vmstate_info_timer;

enum VMStateFlags : uint32_t {
    VMS_SINGLE = 0x001,
    // `num` elements of `size` bytes each.
    VMS_ARRAY = 0x004,
    VMS_END = 0x10000,
};

struct VMStateField {
    const char *name;
    size_t offset;
    size_t size;
    // Elements of an array field.
    int num;
    const VMStateInfo *info;
    uint32_t flags;
    // The first version of the description that has the field.
    int version_id;
};

struct VMStateDescription {
    const char *name;
    int version_id;
    int minimum_version_id;
    int (*pre_load)(void *opaque);
    int (*post_load)(void *opaque, int version_id);
    bool (*needed)(void *opaque);
    // Ended by a field whose flags hold VMS_END.
    const VMStateField *fields;
    // Ended by a null entry.
    const VMStateDescription *const *subsections;
};

#define VMSTATE_BOOL_ARRAY(field, state, n)                                                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field, .offset = offsetof(state, field), .size = sizeof(bool), .num = (n),        \
        .info = &vmstate_info_bool, .flags = VMS_ARRAY,                                            \
    }
#define VMSTATE_SINGLE_(field, state, kind, info_)                                                \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field, .offset = offsetof(state, field), .size = sizeof(kind), .num = 1,          \
        .info = &(info_), .flags = VMS_SINGLE,                                                     \
    }
#define VMSTATE_BOOL(field, state) VMSTATE_SINGLE_(field, state, bool, vmstate_info_bool)
#define VMSTATE_INT32(field, state) VMSTATE_SINGLE_(field, state, int32_t, vmstate_info_int32)
#define VMSTATE_UINT32(field, state) VMSTATE_SINGLE_(field, state, uint32_t, vmstate_info_uint32)
#define VMSTATE_INT64(field, state) VMSTATE_SINGLE_(field, state, int64_t, vmstate_info_int64)
#define VMSTATE_INT64_V(field, state, version)                                                     \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field, .offset = offsetof(state, field), .size = sizeof(int64_t), .num = 1,       \
        .info = &vmstate_info_int64, .flags = VMS_SINGLE, .version_id = (version),                 \
    }
#define VMSTATE_TIMER_PTR(field, state) VMSTATE_SINGLE_(field, state, void *, vmstate_info_timer)
#define VMSTATE_END_OF_LIST()                                                                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .flags = VMS_END                                                                           \
    }

// Registers the state of opaque under vmsd; instance_id -1 picks the next
// free one, alias_id -1 means none.  Negative on failure with *errp set.
int vmstate_register_with_alias_id(Device *dev, int instance_id, const VMStateDescription *vmsd,
                                   void *opaque, int alias_id, int required_for_version,
                                   Error **errp);
// Removes every registration of vmsd with opaque.
void vmstate_unregister(Device *dev, const VMStateDescription *vmsd, void *opaque);
// False only in "only migratable" mode for an unmigratable description.
bool vmstate_only_migratable_ok(const VMStateDescription *vmsd);
// How many registrations of vmsd with opaque exist.
int vmstate_registration_count(const VMStateDescription *vmsd, const void *opaque);
// The instance id of the first registration of vmsd with opaque, or -2 when
// there is none.
int vmstate_registration_instance_id(const VMStateDescription *vmsd, const void *opaque);

struct MemoryRegion;
// Gives the region's RAM block its migration id: the region's name,
// prefixed by the device's path when dev is given (standins/vmstate-ram.cc).
void vmstate_register_ram(MemoryRegion *mr, Device *dev);
void vmstate_register_ram_global(MemoryRegion *mr);
