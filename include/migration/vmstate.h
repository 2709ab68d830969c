// Saved-state descriptions: field types, field lists, the interpreter that
// saves and loads a described record, and the registration of descriptions.
//
// A device describes its migratable state with a VMStateDescription: a
// name, versions, hooks, a field list ended by VMSTATE_END_OF_LIST() (an
// entry whose name is null) and a null-ended list of subsections.  The
// VMSTATE_* macros below build the field entries; each checks at compile
// time that the member has the type the field type expects.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <cstddef>
#include <type_traits>

struct Device;
struct Error;
struct MemoryRegion;
struct VMStateField;
struct ZJSON;
struct ZYVAFile;

// ---- Field types ----

// How one element of a field is read and written.  get and put return 0 or
// a negative error code; put passes the JSON writer (or null) on to nested
// descriptions.  size is the element size in bytes ("bitmap": bits).
struct VMStateInfo {
    const char *name;
    int (*get)(ZYVAFile *f, void *pv, size_t size, const VMStateField *field);
    int (*put)(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc);
};

extern const VMStateInfo vmstate_info_bool;
extern const VMStateInfo vmstate_info_int8;
extern const VMStateInfo vmstate_info_int16;
extern const VMStateInfo vmstate_info_int32;
// Loaded value must equal the current one; nothing is stored.
extern const VMStateInfo vmstate_info_int32_equal;
// Loaded value must lie in 0..current value.
extern const VMStateInfo vmstate_info_int32_le;
extern const VMStateInfo vmstate_info_int64;
extern const VMStateInfo vmstate_info_uint8;
extern const VMStateInfo vmstate_info_uint16;
extern const VMStateInfo vmstate_info_uint32;
extern const VMStateInfo vmstate_info_uint32_equal;
extern const VMStateInfo vmstate_info_uint64;
// A null element of a pointer array: one marker byte.
extern const VMStateInfo vmstate_info_nullptr;
extern const VMStateInfo vmstate_info_uint64_equal;
extern const VMStateInfo vmstate_info_uint8_equal;
extern const VMStateInfo vmstate_info_uint16_equal;
extern const VMStateInfo vmstate_info_float64;
// A double as its high then low 32-bit halves (CPU_DoubleU).
extern const VMStateInfo vmstate_info_cpudouble;
extern const VMStateInfo vmstate_info_buffer;
// Zeros on save, skipped on load.
extern const VMStateInfo vmstate_info_unused_buffer;
// A temporary record saved with the field's nested description.
extern const VMStateInfo vmstate_info_tmp;
// An array of unsigned long holding size bits.
extern const VMStateInfo vmstate_info_bitmap;
// A tail queue of records (an ITailHead, util/intrusive-tailq.h).
extern const VMStateInfo vmstate_info_ztailq;
// A Timer: its expiry in nanoseconds of its clock, -1 when not armed.
extern const VMStateInfo vmstate_info_timer;
struct Timer;
// The same encoding, for device code outside the field descriptions:
// loading -1 disarms the timer, any other value arms it at that expiry.
void timer_put_expire(ZYVAFile *f, Timer *ts);
void timer_get_expire(ZYVAFile *f, Timer *ts);

// The byte that stands for a null element of a pointer array.
inline constexpr uint8_t VMS_NULLPTR_MARKER = 0x30;

// ---- Field lists ----

enum VMStateFlags : uint32_t {
    // One value.
    VMS_SINGLE = 0x1,
    // The field holds a pointer to the first element.
    VMS_POINTER = 0x2,
    // num elements.
    VMS_ARRAY = 0x4,
    // Each element is the nested description vmsd.
    VMS_STRUCT = 0x8,
    // Element count: the int32_t at num_offset.
    VMS_VARRAY_INT32 = 0x10,
    // A byte buffer.
    VMS_BUFFER = 0x20,
    // Each element is a pointer to the real element.
    VMS_ARRAY_OF_POINTER = 0x40,
    // Element count: the uint16_t at num_offset.
    VMS_VARRAY_UINT16 = 0x80,
    // Element size: the int32_t at size_offset.
    VMS_VBUFFER = 0x100,
    // With VMS_VBUFFER: that value times size.
    VMS_MULTIPLY = 0x200,
    // Element count: the uint8_t at num_offset.
    VMS_VARRAY_UINT8 = 0x400,
    // Element count: the uint32_t at num_offset.
    VMS_VARRAY_UINT32 = 0x800,
    // A field that is absent (version or field_exists) is an error.
    VMS_MUST_EXIST = 0x1000,
    // With VMS_POINTER: the elements are allocated on load.
    VMS_ALLOC = 0x2000,
    // The element count is multiplied by num.
    VMS_MULTIPLY_ELEMENTS = 0x4000,
};

// Sections of a higher priority are saved and loaded first.
enum MigrationPriority : int {
    MIG_PRI_DEFAULT = 0,
    MIG_PRI_IOMMU = 1,
    // PCI buses, ahead of the devices on them.
    MIG_PRI_PCI_BUS = 2,
    MIG_PRI_GICV3_ITS = 3,
    MIG_PRI_GICV3 = 4,
    MIG_PRI_MAX = 5,
};

struct VMStateDescription;

struct VMStateField {
    // Null ends the list.
    const char *name;
    // Printed after a failed equality check.
    const char *err_hint;
    // Position of the field in the owner record.
    size_t offset;
    // Element size ("bitmap": bits; "tmp": the temporary's size; lists: the
    // record size).
    size_t size;
    // Lists: position of the link inside each record.
    size_t start;
    // Fixed element count, or the factor of VMS_MULTIPLY_ELEMENTS.
    int num;
    // Position of a variable element count in the owner record.
    size_t num_offset;
    // Position of a variable element size (int32_t) in the owner record.
    size_t size_offset;
    const VMStateInfo *info;
    uint32_t flags;
    // Nested description of VMS_STRUCT, "tmp" and list fields.
    const VMStateDescription *vmsd;
    // The first description version that holds the field; for "tmp" and
    // lists, the version at which the nested description is loaded.
    int version_id;
    // Replaces the version test; with VMS_MUST_EXIST a validation hook.
    bool (*field_exists)(void *opaque, int version_id);
    // Bytes the field holds in the record, for fields that lie in the
    // record but whose element count or size comes from the record itself
    // (and so from the stream): a load that would write beyond them fails.
    // 0 means the count or size cannot exceed the field.
    size_t capacity;
};

struct VMStateDescription {
    // Also the prefix of its subsections' names.
    const char *name;
    // Non-zero: the device cannot migrate.
    int unmigratable;
    int version_id;
    // The oldest incoming version that the field list loads.
    int minimum_version_id;
    // The oldest version that load_state_old accepts.
    int minimum_version_id_old;
    MigrationPriority priority;
    int (*load_state_old)(ZYVAFile *f, void *opaque, int version_id);
    // Non-zero aborts the load with that result.
    int (*pre_load)(void *opaque);
    // Its result is the load's result.
    int (*post_load)(void *opaque, int version_id);
    // Non-zero aborts the save with that result.
    int (*pre_save)(void *opaque);
    // Subsections: whether it is sent.  A subsection without one ends the
    // subsection list.
    bool (*needed)(void *opaque);
    // Ended by an entry whose name is null; null for no fields.
    const VMStateField *fields;
    // Null-ended, or null.
    const VMStateDescription *const *subsections;
};

// ---- The interpreter ----

// Loads the record at opaque from f; version_id is the incoming version.
// 0 or a negative error code (the error is latched into f when a field
// fails).
int vmstate_load_state(ZYVAFile *f, const VMStateDescription *vmsd, void *opaque, int version_id);
// Writes the record at opaque to f and, with a JSON writer, describes what
// it wrote.  0 or a hook's or field type's error; the stream's own error
// latch is the caller's to check.
int vmstate_save_state(ZYVAFile *f, const VMStateDescription *vmsd, void *opaque, ZJSON *vmdesc);
// False only when vmsd has a needed hook that says no.
bool vmstate_save_needed(const VMStateDescription *vmsd, void *opaque);

// ---- Registration ----

// Registers the state of opaque under vmsd.  instance_id -1 picks one more
// than the largest in use for the same id string; alias_id -1 means none.
// 0, or -1 with *errp set (a device path too long for the id string).
int vmstate_register_with_alias_id(Device *dev, int instance_id, const VMStateDescription *vmsd,
                                   void *opaque, int alias_id, int required_for_version,
                                   Error **errp);
static inline int vmstate_register(Device *dev, int instance_id, const VMStateDescription *vmsd,
                                   void *opaque)
{
    return vmstate_register_with_alias_id(dev, instance_id, vmsd, opaque, -1, 0, nullptr);
}
// Removes every registration of vmsd with opaque; dev is not used.
void vmstate_unregister(Device *dev, const VMStateDescription *vmsd, void *opaque);
// False when "only-migratable" is on and vmsd is marked unmigratable; true
// for a null vmsd.
bool vmstate_check_only_migratable(const VMStateDescription *vmsd);
// How many registrations of vmsd with opaque exist.
int vmstate_registration_count(const VMStateDescription *vmsd, const void *opaque);
// The instance id of the first registration of vmsd with opaque, or -2
// when there is none.
int vmstate_registration_instance_id(const VMStateDescription *vmsd, const void *opaque);

// Gives the region's RAM block its migration id: the region's name,
// prefixed by the device's path when dev is given.
void vmstate_register_ram(MemoryRegion *mr, Device *dev);
void vmstate_register_ram_global(MemoryRegion *mr);
// Clears the id again.
void vmstate_unregister_ram(MemoryRegion *mr, Device *dev);

// ---- Field macros ----

// Compile-time type checks: the macros take the member's address inside
// sizeof (never evaluated) and accept it only as a pointer to the expected
// type, or to a lock-free std::atomic of it (same size and bytes).
template <typename T> constexpr char vmstate_type_check_(T *)
{
    return 0;
}
template <typename T> constexpr bool vmstate_atomic_like_()
{
    if constexpr (std::is_scalar_v<T>) {
        return std::atomic<T>::is_always_lock_free && sizeof(std::atomic<T>) == sizeof(T);
    } else {
        return false;
    }
}
template <typename T, typename = std::enable_if_t<vmstate_atomic_like_<T>()>>
constexpr char vmstate_type_check_(std::atomic<T> *)
{
    return 0;
}
#define vmstate_check_type_(state, field, type)                                                    \
    (0 * sizeof(vmstate_type_check_<type>(&(static_cast<state *>(nullptr))->field)))

#define vmstate_offset_value(state, field, type)                                                   \
    (offsetof(state, field) + vmstate_check_type_(state, field, type))
#define vmstate_offset_pointer(state, field, type)                                                 \
    (offsetof(state, field) + vmstate_check_type_(state, field, type *))
#define vmstate_offset_array(state, field, type, num)                                              \
    (offsetof(state, field) + vmstate_check_type_(state, field, type[num]))
#define vmstate_offset_2darray(state, field, type, n1, n2)                                         \
    (offsetof(state, field) + vmstate_check_type_(state, field, type[n1][n2]))
#define vmstate_offset_sub_array(state, field, type, start)                                        \
    (offsetof(state, field[start]) + vmstate_check_type_(state, field[0], type))
#define vmstate_offset_buffer(state, field)                                                        \
    vmstate_offset_array(state, field, uint8_t, sizeof((static_cast<state *>(nullptr))->field))
#define vmstate_sizeof_field_(state, field) sizeof((static_cast<state *>(nullptr))->field)

// The end of a field list.
#define VMSTATE_END_OF_LIST()                                                                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = nullptr                                                                            \
    }

// ---- One value ----

#define VMSTATE_SINGLE_TEST(field_, state_, test_, version_, info_, type_)                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, type_),                    \
        .size = sizeof(type_), .info = &(info_), .flags = VMS_SINGLE, .version_id = (version_),    \
        .field_exists = (test_),                                                                   \
    }
#define VMSTATE_SINGLE(field_, state_, version_, info_, type_)                                     \
    VMSTATE_SINGLE_TEST(field_, state_, nullptr, version_, info_, type_)

// A value reached through a pointer member.
#define VMSTATE_POINTER_(field_, state_, test_, version_, info_, type_)                            \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, type_),                    \
        .size = sizeof(*static_cast<type_>(nullptr)), .info = &(info_),                            \
        .flags = VMS_SINGLE | VMS_POINTER, .version_id = (version_), .field_exists = (test_),      \
    }
#define VMSTATE_POINTER_TEST(f, s, test, info, type) VMSTATE_POINTER_(f, s, test, 0, info, type)
#define VMSTATE_POINTER(f, s, v, info, type) VMSTATE_POINTER_(f, s, nullptr, v, info, type)

#define VMSTATE_BOOL_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_bool, bool)
#define VMSTATE_INT8_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_int8, int8_t)
#define VMSTATE_INT16_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_int16, int16_t)
#define VMSTATE_INT32_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_int32, int32_t)
#define VMSTATE_INT64_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_int64, int64_t)
#define VMSTATE_UINT8_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT16_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT32_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_uint32, uint32_t)
#define VMSTATE_UINT64_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_uint64, uint64_t)
#define VMSTATE_FLOAT64_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_float64, double)

#define VMSTATE_BOOL(f, s) VMSTATE_BOOL_V(f, s, 0)
#define VMSTATE_INT8(f, s) VMSTATE_INT8_V(f, s, 0)
#define VMSTATE_INT16(f, s) VMSTATE_INT16_V(f, s, 0)
#define VMSTATE_INT32(f, s) VMSTATE_INT32_V(f, s, 0)
#define VMSTATE_INT64(f, s) VMSTATE_INT64_V(f, s, 0)
#define VMSTATE_UINT8(f, s) VMSTATE_UINT8_V(f, s, 0)
#define VMSTATE_UINT16(f, s) VMSTATE_UINT16_V(f, s, 0)
#define VMSTATE_UINT32(f, s) VMSTATE_UINT32_V(f, s, 0)
#define VMSTATE_UINT64(f, s) VMSTATE_UINT64_V(f, s, 0)
#define VMSTATE_FLOAT64(f, s) VMSTATE_FLOAT64_V(f, s, 0)

#define VMSTATE_BOOL_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_bool, bool)
#define VMSTATE_INT8_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_int8, int8_t)
#define VMSTATE_INT16_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_int16, int16_t)
#define VMSTATE_INT32_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_int32, int32_t)
#define VMSTATE_INT64_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_int64, int64_t)
#define VMSTATE_UINT8_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT16_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT32_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_uint32, uint32_t)
#define VMSTATE_UINT64_TEST(f, s, t) VMSTATE_SINGLE_TEST(f, s, t, 0, vmstate_info_uint64, uint64_t)

// Values both sides must agree on: a different loaded value fails the load
// and prints hint (or nullptr) after the two values.
#define VMSTATE_EQUAL_(f, s, hint_, info_, type_)                                                  \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #f, .err_hint = (hint_), .offset = vmstate_offset_value(s, f, type_),              \
        .size = sizeof(type_), .info = &(info_), .flags = VMS_SINGLE,                              \
    }
#define VMSTATE_UINT8_EQUAL(f, s, hint)                                                            \
    VMSTATE_EQUAL_(f, s, hint, vmstate_info_uint8_equal, uint8_t)
#define VMSTATE_UINT16_EQUAL(f, s, hint)                                                           \
    VMSTATE_EQUAL_(f, s, hint, vmstate_info_uint16_equal, uint16_t)
#define VMSTATE_UINT32_EQUAL(f, s, hint)                                                           \
    VMSTATE_EQUAL_(f, s, hint, vmstate_info_uint32_equal, uint32_t)
#define VMSTATE_UINT64_EQUAL(f, s, hint)                                                           \
    VMSTATE_EQUAL_(f, s, hint, vmstate_info_uint64_equal, uint64_t)
#define VMSTATE_INT32_EQUAL(f, s) VMSTATE_EQUAL_(f, s, nullptr, vmstate_info_int32_equal, int32_t)
#define VMSTATE_UINT8_EQUAL_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_uint8_equal, uint8_t)
#define VMSTATE_UINT16_EQUAL_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_uint16_equal, uint16_t)
#define VMSTATE_UINT32_EQUAL_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_uint32_equal, uint32_t)
#define VMSTATE_INT32_EQUAL_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_int32_equal, int32_t)
// The loaded value must lie in 0..the current one.
#define VMSTATE_INT32_POSITIVE_LE(f, s) VMSTATE_SINGLE(f, s, 0, vmstate_info_int32_le, int32_t)

// ---- Timers ----

// A Timer * member; the timer must exist when saving and loading.
#define VMSTATE_TIMER_PTR_TEST(f, s, test)                                                         \
    VMSTATE_POINTER_TEST(f, s, test, vmstate_info_timer, Timer *)
#define VMSTATE_TIMER_PTR_V(f, s, v) VMSTATE_POINTER(f, s, v, vmstate_info_timer, Timer *)
#define VMSTATE_TIMER_PTR(f, s) VMSTATE_TIMER_PTR_V(f, s, 0)
// A Timer member.
#define VMSTATE_TIMER_TEST(f, s, test) VMSTATE_SINGLE_TEST(f, s, test, 0, vmstate_info_timer, Timer)
#define VMSTATE_TIMER_V(f, s, v) VMSTATE_SINGLE(f, s, v, vmstate_info_timer, Timer)
#define VMSTATE_TIMER(f, s) VMSTATE_TIMER_V(f, s, 0)
#define VMSTATE_TIMER_PTR_ARRAY(f, s, n)                                                           \
    VMSTATE_ARRAY_OF_POINTER(f, s, n, 0, vmstate_info_timer, Timer *)
#define VMSTATE_TIMER_ARRAY(f, s, n) VMSTATE_ARRAY(f, s, n, 0, vmstate_info_timer, Timer)

// ---- Fixed arrays ----

#define VMSTATE_ARRAY_(field_, state_, num_, test_, version_, info_, type_)                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_array(state_, field_, type_, num_),              \
        .size = sizeof(type_), .num = (num_), .info = &(info_), .flags = VMS_ARRAY,                \
        .version_id = (version_), .field_exists = (test_),                                         \
    }
#define VMSTATE_ARRAY_TEST(f, s, n, test, info, type) VMSTATE_ARRAY_(f, s, n, test, 0, info, type)
#define VMSTATE_ARRAY(f, s, n, v, info, type) VMSTATE_ARRAY_(f, s, n, nullptr, v, info, type)
// num_ elements of field_ from index start_ on.
#define VMSTATE_SUB_ARRAY(field_, state_, start_, num_, version_, info_, type_)                    \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_sub_array(state_, field_, type_, start_),        \
        .size = sizeof(type_), .num = (num_), .info = &(info_), .flags = VMS_ARRAY,                \
        .version_id = (version_),                                                                  \
    }
// A two-dimensional array, saved row after row.
#define VMSTATE_2DARRAY(field_, state_, n1_, n2_, version_, info_, type_)                          \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_2darray(state_, field_, type_, n1_, n2_),        \
        .size = sizeof(type_), .num = (n1_) * (n2_), .info = &(info_), .flags = VMS_ARRAY,         \
        .version_id = (version_),                                                                  \
    }
// num_ pointers (type_ is the pointer type), each to one element; null
// elements are saved as a marker.  The element size is the slot's.
#define VMSTATE_ARRAY_OF_POINTER(field_, state_, num_, version_, info_, type_)                     \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_array(state_, field_, type_, num_),              \
        .size = sizeof(type_), .num = (num_), .info = &(info_),                                    \
        .flags = VMS_ARRAY | VMS_ARRAY_OF_POINTER, .version_id = (version_),                       \
    }

#define VMSTATE_BOOL_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_bool, bool)
#define VMSTATE_BOOL_ARRAY(f, s, n) VMSTATE_BOOL_ARRAY_V(f, s, n, 0)
#define VMSTATE_INT8_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_int8, int8_t)
#define VMSTATE_INT8_ARRAY(f, s, n) VMSTATE_INT8_ARRAY_V(f, s, n, 0)
#define VMSTATE_INT16_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_int16, int16_t)
#define VMSTATE_INT16_ARRAY(f, s, n) VMSTATE_INT16_ARRAY_V(f, s, n, 0)
#define VMSTATE_INT32_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_int32, int32_t)
#define VMSTATE_INT32_ARRAY(f, s, n) VMSTATE_INT32_ARRAY_V(f, s, n, 0)
#define VMSTATE_INT64_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_int64, int64_t)
#define VMSTATE_INT64_ARRAY(f, s, n) VMSTATE_INT64_ARRAY_V(f, s, n, 0)
#define VMSTATE_UINT8_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT8_ARRAY(f, s, n) VMSTATE_UINT8_ARRAY_V(f, s, n, 0)
#define VMSTATE_UINT16_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT16_ARRAY(f, s, n) VMSTATE_UINT16_ARRAY_V(f, s, n, 0)
#define VMSTATE_UINT32_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_uint32, uint32_t)
#define VMSTATE_UINT32_ARRAY(f, s, n) VMSTATE_UINT32_ARRAY_V(f, s, n, 0)
#define VMSTATE_UINT64_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_uint64, uint64_t)
#define VMSTATE_UINT64_ARRAY(f, s, n) VMSTATE_UINT64_ARRAY_V(f, s, n, 0)
#define VMSTATE_FLOAT64_ARRAY_V(f, s, n, v) VMSTATE_ARRAY(f, s, n, v, vmstate_info_float64, double)
#define VMSTATE_FLOAT64_ARRAY(f, s, n) VMSTATE_FLOAT64_ARRAY_V(f, s, n, 0)

#define VMSTATE_UINT8_SUB_ARRAY(f, s, start, n)                                                    \
    VMSTATE_SUB_ARRAY(f, s, start, n, 0, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT32_SUB_ARRAY(f, s, start, n)                                                   \
    VMSTATE_SUB_ARRAY(f, s, start, n, 0, vmstate_info_uint32, uint32_t)

#define VMSTATE_UINT8_2DARRAY_V(f, s, n1, n2, v)                                                   \
    VMSTATE_2DARRAY(f, s, n1, n2, v, vmstate_info_uint8, uint8_t)
#define VMSTATE_UINT8_2DARRAY(f, s, n1, n2) VMSTATE_UINT8_2DARRAY_V(f, s, n1, n2, 0)
#define VMSTATE_UINT16_2DARRAY_V(f, s, n1, n2, v)                                                  \
    VMSTATE_2DARRAY(f, s, n1, n2, v, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT16_2DARRAY(f, s, n1, n2) VMSTATE_UINT16_2DARRAY_V(f, s, n1, n2, 0)
#define VMSTATE_UINT32_2DARRAY_V(f, s, n1, n2, v)                                                  \
    VMSTATE_2DARRAY(f, s, n1, n2, v, vmstate_info_uint32, uint32_t)
#define VMSTATE_UINT32_2DARRAY(f, s, n1, n2) VMSTATE_UINT32_2DARRAY_V(f, s, n1, n2, 0)
#define VMSTATE_UINT64_2DARRAY_V(f, s, n1, n2, v)                                                  \
    VMSTATE_2DARRAY(f, s, n1, n2, v, vmstate_info_uint64, uint64_t)
#define VMSTATE_UINT64_2DARRAY(f, s, n1, n2) VMSTATE_UINT64_2DARRAY_V(f, s, n1, n2, 0)

// ---- Variable arrays ----

// Arrays behind a pointer member, their count in another member
// (num_field_, of the type the macro names).  The memory must hold the
// count the stream brings, unless the _ALLOC form allocates it.
#define VMSTATE_VARRAY_POINTER_(field_, state_, num_field_, num_type_, flag_, version_, info_,     \
                                type_)                                                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_pointer(state_, field_, type_),                  \
        .size = sizeof(type_), .num_offset = vmstate_offset_value(state_, num_field_, num_type_),  \
        .info = &(info_), .flags = (flag_) | VMS_POINTER, .version_id = (version_),                \
    }
#define VMSTATE_VARRAY_INT32(f, s, nf, v, info, type)                                              \
    VMSTATE_VARRAY_POINTER_(f, s, nf, int32_t, VMS_VARRAY_INT32, v, info, type)
#define VMSTATE_VARRAY_UINT32(f, s, nf, v, info, type)                                             \
    VMSTATE_VARRAY_POINTER_(f, s, nf, uint32_t, VMS_VARRAY_UINT32, v, info, type)
#define VMSTATE_VARRAY_UINT16(f, s, nf, v, info, type)                                             \
    VMSTATE_VARRAY_POINTER_(f, s, nf, uint16_t, VMS_VARRAY_UINT16, v, info, type)
#define VMSTATE_VARRAY_UINT8(f, s, nf, v, info, type)                                              \
    VMSTATE_VARRAY_POINTER_(f, s, nf, uint8_t, VMS_VARRAY_UINT8, v, info, type)
#define VMSTATE_VARRAY_INT32_ALLOC(f, s, nf, v, info, type)                                        \
    VMSTATE_VARRAY_POINTER_(f, s, nf, int32_t, VMS_VARRAY_INT32 | VMS_ALLOC, v, info, type)
#define VMSTATE_VARRAY_UINT32_ALLOC(f, s, nf, v, info, type)                                       \
    VMSTATE_VARRAY_POINTER_(f, s, nf, uint32_t, VMS_VARRAY_UINT32 | VMS_ALLOC, v, info, type)
#define VMSTATE_VARRAY_UINT16_ALLOC(f, s, nf, v, info, type)                                       \
    VMSTATE_VARRAY_POINTER_(f, s, nf, uint16_t, VMS_VARRAY_UINT16 | VMS_ALLOC, v, info, type)

// Arrays in the record itself (type_ field_[N]) whose count is another
// member: a loaded count beyond N fails the load.
#define VMSTATE_VARRAY_INPLACE_(field_, state_, num_field_, num_type_, flag_, version_, info_,     \
                                type_)                                                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_,                                                                           \
        .offset = offsetof(state_, field_) + vmstate_check_type_(state_, field_[0], type_),        \
        .size = sizeof(type_), .num_offset = vmstate_offset_value(state_, num_field_, num_type_),  \
        .info = &(info_), .flags = (flag_), .version_id = (version_),                              \
        .capacity = vmstate_sizeof_field_(state_, field_),                                         \
    }
#define VMSTATE_VARRAY_INT32_INPLACE(f, s, nf, v, info, type)                                      \
    VMSTATE_VARRAY_INPLACE_(f, s, nf, int32_t, VMS_VARRAY_INT32, v, info, type)
#define VMSTATE_VARRAY_UINT32_INPLACE(f, s, nf, v, info, type)                                     \
    VMSTATE_VARRAY_INPLACE_(f, s, nf, uint32_t, VMS_VARRAY_UINT32, v, info, type)
#define VMSTATE_VARRAY_UINT16_INPLACE(f, s, nf, v, info, type)                                     \
    VMSTATE_VARRAY_INPLACE_(f, s, nf, uint16_t, VMS_VARRAY_UINT16, v, info, type)
#define VMSTATE_VARRAY_UINT8_INPLACE(f, s, nf, v, info, type)                                      \
    VMSTATE_VARRAY_INPLACE_(f, s, nf, uint8_t, VMS_VARRAY_UINT8, v, info, type)
// The usual element types of in-record variable arrays.
#define VMSTATE_UINT8_VARRAY_INT32(f, s, nf)                                                       \
    VMSTATE_VARRAY_INT32_INPLACE(f, s, nf, 0, vmstate_info_uint8, uint8_t)
#define VMSTATE_INT32_VARRAY_INT32(f, s, nf)                                                       \
    VMSTATE_VARRAY_INT32_INPLACE(f, s, nf, 0, vmstate_info_int32, int32_t)
#define VMSTATE_UINT16_VARRAY_UINT16(f, s, nf)                                                     \
    VMSTATE_VARRAY_UINT16_INPLACE(f, s, nf, 0, vmstate_info_uint16, uint16_t)
#define VMSTATE_UINT32_VARRAY_UINT32(f, s, nf)                                                     \
    VMSTATE_VARRAY_UINT32_INPLACE(f, s, nf, 0, vmstate_info_uint32, uint32_t)

// ---- Buffers ----

// size_ bytes of the member field_ from byte start_ on.
#define VMSTATE_STATIC_BUFFER(field_, state_, version_, test_, start_, size_)                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_buffer(state_, field_) + (start_),               \
        .size = (size_) - (start_), .info = &vmstate_info_buffer, .flags = VMS_BUFFER,             \
        .version_id = (version_), .field_exists = (test_),                                         \
    }
#define VMSTATE_BUFFER_V(f, s, v)                                                                  \
    VMSTATE_STATIC_BUFFER(f, s, v, nullptr, 0, vmstate_sizeof_field_(s, f))
#define VMSTATE_BUFFER(f, s) VMSTATE_BUFFER_V(f, s, 0)
#define VMSTATE_BUFFER_TEST(f, s, test)                                                            \
    VMSTATE_STATIC_BUFFER(f, s, 0, test, 0, vmstate_sizeof_field_(s, f))
// The first size bytes of a member.
#define VMSTATE_PARTIAL_BUFFER(f, s, size) VMSTATE_STATIC_BUFFER(f, s, 0, nullptr, 0, size)
// A member from byte start to its end.
#define VMSTATE_BUFFER_START_MIDDLE_V(f, s, start, v)                                              \
    VMSTATE_STATIC_BUFFER(f, s, v, nullptr, start, vmstate_sizeof_field_(s, f))
#define VMSTATE_BUFFER_START_MIDDLE(f, s, start) VMSTATE_BUFFER_START_MIDDLE_V(f, s, start, 0)
// size_ bytes at the member's place, whatever its type.
#define VMSTATE_BUFFER_UNSAFE_INFO_TEST(field_, state_, test_, version_, info_, size_)             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .size = (size_), .info = &(info_),    \
        .flags = VMS_BUFFER, .version_id = (version_), .field_exists = (test_),                    \
    }
#define VMSTATE_BUFFER_UNSAFE_INFO(f, s, v, info, size)                                            \
    VMSTATE_BUFFER_UNSAFE_INFO_TEST(f, s, nullptr, v, info, size)
#define VMSTATE_BUFFER_UNSAFE(f, s, v, size)                                                       \
    VMSTATE_BUFFER_UNSAFE_INFO(f, s, v, vmstate_info_buffer, size)
// size_ bytes behind a uint8_t * member.
#define VMSTATE_BUFFER_POINTER_UNSAFE(field_, state_, version_, size_)                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, uint8_t *),                \
        .size = (size_), .info = &vmstate_info_buffer, .flags = VMS_BUFFER | VMS_POINTER,          \
        .version_id = (version_),                                                                  \
    }

// A buffer behind a uint8_t * member whose byte count is the int32_t
// member size_field_ (times multiply_ for the _MULTIPLY form).
#define VMSTATE_VBUFFER_(field_, state_, version_, test_, size_field_, multiply_, flags_)          \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_pointer(state_, field_, uint8_t),                \
        .size = (multiply_), .size_offset = vmstate_offset_value(state_, size_field_, int32_t),    \
        .info = &vmstate_info_buffer, .flags = VMS_VBUFFER | VMS_POINTER | (flags_),               \
        .version_id = (version_), .field_exists = (test_),                                         \
    }
#define VMSTATE_VBUFFER_MULTIPLY(f, s, v, test, size_field, multiply)                              \
    VMSTATE_VBUFFER_(f, s, v, test, size_field, multiply, VMS_MULTIPLY)
#define VMSTATE_VBUFFER(f, s, v, test, size_field) VMSTATE_VBUFFER_(f, s, v, test, size_field, 0, 0)
// The same, allocated on load.
#define VMSTATE_VBUFFER_ALLOC(f, s, v, test, size_field)                                           \
    VMSTATE_VBUFFER_(f, s, v, test, size_field, 0, VMS_ALLOC)
// The first size_field_ bytes of an in-record buffer member: a loaded size
// beyond the member fails the load.
#define VMSTATE_PARTIAL_VBUFFER(field_, state_, size_field_)                                       \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_buffer(state_, field_),                          \
        .size_offset = vmstate_offset_value(state_, size_field_, int32_t),                         \
        .info = &vmstate_info_buffer, .flags = VMS_VBUFFER,                                        \
        .capacity = vmstate_sizeof_field_(state_, field_),                                         \
    }

// size_ bytes that are no longer used: zeros on save, skipped on load.
#define VMSTATE_UNUSED_BUFFER(test_, version_, size_)                                              \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "unused", .size = (size_), .info = &vmstate_info_unused_buffer,                    \
        .flags = VMS_BUFFER, .version_id = (version_), .field_exists = (test_),                    \
    }
#define VMSTATE_UNUSED_V(v, size) VMSTATE_UNUSED_BUFFER(nullptr, v, size)
#define VMSTATE_UNUSED(size) VMSTATE_UNUSED_V(0, size)
#define VMSTATE_UNUSED_TEST(test, size) VMSTATE_UNUSED_BUFFER(test, 0, size)

// ---- Nested records ----

#define VMSTATE_STRUCT_TEST(field_, state_, test_, version_, vmsd_, type_)                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, type_),                    \
        .size = sizeof(type_), .flags = VMS_STRUCT, .vmsd = &(vmsd_), .version_id = (version_),    \
        .field_exists = (test_),                                                                   \
    }
#define VMSTATE_STRUCT(f, s, v, vmsd, type) VMSTATE_STRUCT_TEST(f, s, nullptr, v, vmsd, type)
// A record behind a type_ * member.
#define VMSTATE_STRUCT_POINTER_TEST_V(field_, state_, test_, version_, vmsd_, type_)               \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_pointer(state_, field_, type_),                  \
        .size = sizeof(type_), .flags = VMS_STRUCT | VMS_POINTER, .vmsd = &(vmsd_),                \
        .version_id = (version_), .field_exists = (test_),                                         \
    }
#define VMSTATE_STRUCT_POINTER_V(f, s, v, vmsd, type)                                              \
    VMSTATE_STRUCT_POINTER_TEST_V(f, s, nullptr, v, vmsd, type)
#define VMSTATE_STRUCT_POINTER(f, s, vmsd, type) VMSTATE_STRUCT_POINTER_V(f, s, 0, vmsd, type)
#define VMSTATE_STRUCT_POINTER_TEST(f, s, test, vmsd, type)                                        \
    VMSTATE_STRUCT_POINTER_TEST_V(f, s, test, 0, vmsd, type)

#define VMSTATE_STRUCT_ARRAY_TEST(field_, state_, num_, test_, version_, vmsd_, type_)             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_array(state_, field_, type_, num_),              \
        .size = sizeof(type_), .num = (num_), .flags = VMS_STRUCT | VMS_ARRAY, .vmsd = &(vmsd_),   \
        .version_id = (version_), .field_exists = (test_),                                         \
    }
#define VMSTATE_STRUCT_ARRAY(f, s, n, v, vmsd, type)                                               \
    VMSTATE_STRUCT_ARRAY_TEST(f, s, n, nullptr, v, vmsd, type)
#define VMSTATE_STRUCT_2DARRAY(field_, state_, n1_, n2_, version_, vmsd_, type_)                   \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_2darray(state_, field_, type_, n1_, n2_),        \
        .size = sizeof(type_), .num = (n1_) * (n2_), .flags = VMS_STRUCT | VMS_ARRAY,              \
        .vmsd = &(vmsd_), .version_id = (version_),                                                \
    }
// num_ pointers to records; null entries are saved as a marker.
#define VMSTATE_ARRAY_OF_POINTER_TO_STRUCT(field_, state_, num_, version_, vmsd_, type_)           \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_array(state_, field_, type_ *, num_),            \
        .size = sizeof(type_ *), .num = (num_),                                                    \
        .flags = VMS_ARRAY | VMS_STRUCT | VMS_ARRAY_OF_POINTER, .vmsd = &(vmsd_),                  \
        .version_id = (version_),                                                                  \
    }

// An in-record array of records whose count is another member; a loaded
// count beyond the array fails the load.
#define VMSTATE_STRUCT_VARRAY_(field_, state_, num_field_, num_type_, flag_, version_, vmsd_,      \
                               type_)                                                              \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_,                                                                           \
        .offset = offsetof(state_, field_) + vmstate_check_type_(state_, field_[0], type_),        \
        .size = sizeof(type_), .num_offset = vmstate_offset_value(state_, num_field_, num_type_),  \
        .flags = (flag_) | VMS_STRUCT, .vmsd = &(vmsd_), .version_id = (version_),                 \
        .capacity = vmstate_sizeof_field_(state_, field_),                                         \
    }
#define VMSTATE_STRUCT_VARRAY_INT32(f, s, nf, v, vmsd, type)                                       \
    VMSTATE_STRUCT_VARRAY_(f, s, nf, int32_t, VMS_VARRAY_INT32, v, vmsd, type)
#define VMSTATE_STRUCT_VARRAY_UINT32(f, s, nf, v, vmsd, type)                                      \
    VMSTATE_STRUCT_VARRAY_(f, s, nf, uint32_t, VMS_VARRAY_UINT32, v, vmsd, type)
#define VMSTATE_STRUCT_VARRAY_UINT16(f, s, nf, v, vmsd, type)                                      \
    VMSTATE_STRUCT_VARRAY_(f, s, nf, uint16_t, VMS_VARRAY_UINT16, v, vmsd, type)
#define VMSTATE_STRUCT_VARRAY_UINT8(f, s, nf, v, vmsd, type)                                       \
    VMSTATE_STRUCT_VARRAY_(f, s, nf, uint8_t, VMS_VARRAY_UINT8, v, vmsd, type)
// Records behind a type_ * member, their count in another member.
#define VMSTATE_STRUCT_VARRAY_POINTER_(field_, state_, num_field_, num_type_, flag_, vmsd_, type_) \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_pointer(state_, field_, type_),                  \
        .size = sizeof(type_), .num_offset = vmstate_offset_value(state_, num_field_, num_type_),  \
        .flags = (flag_) | VMS_STRUCT | VMS_POINTER, .vmsd = &(vmsd_),                             \
    }
#define VMSTATE_STRUCT_VARRAY_POINTER_INT32(f, s, nf, vmsd, type)                                  \
    VMSTATE_STRUCT_VARRAY_POINTER_(f, s, nf, int32_t, VMS_VARRAY_INT32, vmsd, type)
#define VMSTATE_STRUCT_VARRAY_POINTER_UINT32(f, s, nf, vmsd, type)                                 \
    VMSTATE_STRUCT_VARRAY_POINTER_(f, s, nf, uint32_t, VMS_VARRAY_UINT32, vmsd, type)
#define VMSTATE_STRUCT_VARRAY_POINTER_UINT16(f, s, nf, vmsd, type)                                 \
    VMSTATE_STRUCT_VARRAY_POINTER_(f, s, nf, uint16_t, VMS_VARRAY_UINT16, vmsd, type)
#define VMSTATE_STRUCT_VARRAY_ALLOC(field_, state_, num_field_, version_, vmsd_, type_)            \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_pointer(state_, field_, type_),                  \
        .size = sizeof(type_), .num_offset = vmstate_offset_value(state_, num_field_, int32_t),    \
        .flags = VMS_VARRAY_INT32 | VMS_STRUCT | VMS_POINTER | VMS_ALLOC, .vmsd = &(vmsd_),        \
        .version_id = (version_),                                                                  \
    }

// The members of a temporary record tmp_type_, whose first member is a
// pointer to the parent (state_ *) and whose nested description's hooks
// move values between the temporary and the parent.
#define VMSTATE_WITH_TMP(state_, tmp_type_, vmsd_)                                                 \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "tmp",                                                                             \
        .size =                                                                                    \
            sizeof(tmp_type_) +                                                                    \
            0 * sizeof(vmstate_type_check_<state_ *>(&static_cast<tmp_type_ *>(nullptr)->parent)), \
        .info = &vmstate_info_tmp, .flags = VMS_SINGLE, .vmsd = &(vmsd_),                          \
    }

// An unsigned long * bitmap whose bit count is the int32_t member
// size_field_.
#define VMSTATE_BITMAP(field_, state_, version_, size_field_)                                      \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, unsigned long *),          \
        .size_offset = vmstate_offset_value(state_, size_field_, int32_t),                         \
        .info = &vmstate_info_bitmap, .flags = VMS_VBUFFER | VMS_POINTER,                          \
        .version_id = (version_),                                                                  \
    }

// An ITailHead<obj_type_> member head_ of records linked through their
// ITailLink member next_, each saved with vmsd_ (loaded at version_).
#define VMSTATE_ZTAILQ_V(head_, state_, version_, vmsd_, obj_type_, next_)                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #head_, .offset = offsetof(state_, head_), .size = sizeof(obj_type_),              \
        .start = offsetof(obj_type_, next_), .info = &vmstate_info_ztailq, .vmsd = &(vmsd_),       \
        .version_id = (version_),                                                                  \
    }

// A check that must hold for the load to go on: test_ (opaque, version) is
// called in the field's place; false fails the load.
#define VMSTATE_VALIDATE(name_, test_)                                                             \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = (name_), .flags = VMS_ARRAY | VMS_MUST_EXIST, .field_exists = (test_),             \
    }
