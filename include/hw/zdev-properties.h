// Static device properties: the kinds of configuration that device classes
// declare in tables, the setters board code uses, and the global property
// defaults (-global and compatibility defaults).
//
// A device type lists its configuration once, as a table ended by
// DEFINE_PROP_END_OF_LIST(), and hands it to device_class_set_props() in its
// class init:
//
//     static const DeviceProperty foo_properties[] = {
//         DEFINE_PROP_UINT32("irq-count", Foo, irq_count, 4),
//         DEFINE_PROP_BOOL("fast", Foo, fast, false),
//         DEFINE_PROP_STRING("serial", Foo, serial),
//         DEFINE_PROP_END_OF_LIST(),
//     };
//
// Every new device then gets one object property per entry of its class and
// of each ancestor class, set to the entry's default.  The macros check at
// compile time that the field has the kind's type and that the default fits
// the field, so a default is never cut to the field's width.  All kinds but
// "size" refuse to change once the device is realized.
//
// Properties and defaults take no locks: they are used on the main thread
// or under the big lock.
#pragma once

#include "util/osdep.h"

#include <type_traits>
#include <utility>

#include "hw/zdev-core.h"

struct MacAddr;
struct ZyvaUUID;

// Enumerations of the machine-protocol schema stored by the enumeration
// kinds; 32-bit signed fields.
enum OnOffAuto : int32_t;
enum LostTickPolicy : int32_t;
enum BlockdevOnError : int32_t;
enum BiosAtaTranslation : int32_t;
enum FdcDriveType : int32_t;
enum OffAutoPCIBAR : int32_t;

// A PCI function of the host, for pass-through: all-ones in every field
// prints as "ffff:ff:ff.f".
struct PCIHostDeviceAddress {
    uint32_t domain;
    uint32_t bus;
    uint32_t slot;
    uint32_t function;
};

// ---- Kinds ----

// Bit bitnr % 32 of a uint32_t word.
extern const DevicePropertyKind zdev_prop_bit;
// Bit bitnr % 64 of a uint64_t word.
extern const DevicePropertyKind zdev_prop_bit64;
extern const DevicePropertyKind zdev_prop_bool;
extern const DevicePropertyKind zdev_prop_uint8;
extern const DevicePropertyKind zdev_prop_uint16;
extern const DevicePropertyKind zdev_prop_uint32;
extern const DevicePropertyKind zdev_prop_int32;
extern const DevicePropertyKind zdev_prop_uint64;
extern const DevicePropertyKind zdev_prop_int64;
// An owned text (char *), null until set; read as "" while null.
extern const DevicePropertyKind zdev_prop_string;
// A pointer only board code sets, with zdev_prop_set_ptr().
extern const DevicePropertyKind zdev_prop_ptr;
// Six bytes, "52:54:00:12:34:56" or with '-' separators.
extern const DevicePropertyKind zdev_prop_macaddr;
extern const DevicePropertyKind zdev_prop_on_off_auto;
extern const DevicePropertyKind zdev_prop_losttickpolicy;
extern const DevicePropertyKind zdev_prop_blockdev_on_error;
extern const DevicePropertyKind zdev_prop_bios_chs_trans;
extern const DevicePropertyKind zdev_prop_fdc_drive_type;
extern const DevicePropertyKind zdev_prop_off_auto_pcibar;
// Slot * 8 + function in an int32_t, -1 for unset; "06.0" or "06".
extern const DevicePropertyKind zdev_prop_pci_devfn;
// A uint16_t: 0 (unset) or a power of two from 512 to 32768.
extern const DevicePropertyKind zdev_prop_blocksize;
// A PCIHostDeviceAddress, "0000:04:10.0" or "04:10.0".
extern const DevicePropertyKind zdev_prop_pci_host_devaddr;
// A ZyvaUUID; "auto" stores a fresh random one.
extern const DevicePropertyKind zdev_prop_uuid;
// The uint32_t count of an array property; see DEFINE_PROP_ARRAY.
extern const DevicePropertyKind zdev_prop_arraylen;
// A uint64_t byte count with size suffixes; settable after realize.
extern const DevicePropertyKind zdev_prop_size;
// An Object * link to an object of the entry's link_type.
extern const DevicePropertyKind zdev_prop_link;

// ---- Table macros ----

// Compile-time checks of the macros below: the field must have exactly the
// kind's type, and the default must be a value of that type.
template <typename Expected, typename Field>
consteval ptrdiff_t zdev_prop_check_field(size_t offset)
{
    static_assert(std::is_same_v<Expected, Field>,
                  "the field's type does not match the property kind");
    return ptrdiff_t(offset);
}

// Not constexpr: calling it makes a default that does not fit a compile
// error.
void zdev_prop_default_out_of_range();

template <typename T, typename V> consteval int64_t zdev_prop_check_default(V value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_same_v<V, bool>) {
        return zdev_prop_check_default<T>(int(value));
    } else if constexpr (std::is_enum_v<V>) {
        return zdev_prop_check_default<T>(static_cast<std::underlying_type_t<V>>(value));
    } else if constexpr (std::is_enum_v<T>) {
        return zdev_prop_check_default<std::underlying_type_t<T>>(value);
    } else {
        if (!std::in_range<T>(value)) {
            zdev_prop_default_out_of_range();
        }
        return int64_t(T(value));
    }
}

// _field may name a member of a member ("conf.macaddr") or an array
// element.
#define DEFINE_PROP_FIELD_(_state, _field, _type)                                                  \
    zdev_prop_check_field<                                                                         \
        _type, std::remove_reference_t<decltype(static_cast<_state *>(nullptr)->_field)>>(         \
        offsetof(_state, _field))

// A kind over a field of type _type with a default.
#define DEFINE_PROP_DEFAULT(_name, _state, _field, _defval, _kind, _type)                          \
    DeviceProperty                                                                                 \
    {                                                                                              \
        .name = (_name), .info = &(_kind), .offset = DEFINE_PROP_FIELD_(_state, _field, _type),    \
        .set_default = true, .defval = {.i = zdev_prop_check_default<_type>(_defval)},             \
    }

// A kind over a field of type _type, left as instance init made it.
#define DEFINE_PROP(_name, _state, _field, _kind, _type)                                           \
    DeviceProperty                                                                                 \
    {                                                                                              \
        .name = (_name), .info = &(_kind), .offset = DEFINE_PROP_FIELD_(_state, _field, _type),    \
    }

#define DEFINE_PROP_BIT(_name, _state, _field, _bit, _defval)                                      \
    DeviceProperty                                                                                 \
    {                                                                                              \
        .name = (_name), .info = &zdev_prop_bit,                                                   \
        .offset = DEFINE_PROP_FIELD_(_state, _field, uint32_t), .bitnr = (_bit),                   \
        .set_default = true, .defval = {.i = zdev_prop_check_default<bool>(_defval)},              \
    }
#define DEFINE_PROP_BIT64(_name, _state, _field, _bit, _defval)                                    \
    DeviceProperty                                                                                 \
    {                                                                                              \
        .name = (_name), .info = &zdev_prop_bit64,                                                 \
        .offset = DEFINE_PROP_FIELD_(_state, _field, uint64_t), .bitnr = (_bit),                   \
        .set_default = true, .defval = {.i = zdev_prop_check_default<bool>(_defval)},              \
    }

#define DEFINE_PROP_BOOL(_n, _s, _f, _d) DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_bool, bool)
#define DEFINE_PROP_UINT8(_n, _s, _f, _d)                                                          \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_uint8, uint8_t)
#define DEFINE_PROP_UINT16(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_uint16, uint16_t)
#define DEFINE_PROP_UINT32(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_uint32, uint32_t)
#define DEFINE_PROP_INT32(_n, _s, _f, _d)                                                          \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_int32, int32_t)
#define DEFINE_PROP_UINT64(_n, _s, _f, _d)                                                         \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_uint64, uint64_t)
#define DEFINE_PROP_INT64(_n, _s, _f, _d)                                                          \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_int64, int64_t)
#define DEFINE_PROP_SIZE(_n, _s, _f, _d)                                                           \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_size, uint64_t)
#define DEFINE_PROP_PCI_DEVFN(_n, _s, _f, _d)                                                      \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_pci_devfn, int32_t)
#define DEFINE_PROP_BLOCKSIZE(_n, _s, _f, _d)                                                      \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_blocksize, uint16_t)
#define DEFINE_PROP_ON_OFF_AUTO(_n, _s, _f, _d)                                                    \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_on_off_auto, OnOffAuto)
#define DEFINE_PROP_LOSTTICKPOLICY(_n, _s, _f, _d)                                                 \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_losttickpolicy, LostTickPolicy)
#define DEFINE_PROP_BLOCKDEV_ON_ERROR(_n, _s, _f, _d)                                              \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_blockdev_on_error, BlockdevOnError)
#define DEFINE_PROP_BIOS_CHS_TRANS(_n, _s, _f, _d)                                                 \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_bios_chs_trans, BiosAtaTranslation)
#define DEFINE_PROP_FDC_DRIVE_TYPE(_n, _s, _f, _d)                                                 \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_fdc_drive_type, FdcDriveType)
#define DEFINE_PROP_OFF_AUTO_PCIBAR(_n, _s, _f, _d)                                                \
    DEFINE_PROP_DEFAULT(_n, _s, _f, _d, zdev_prop_off_auto_pcibar, OffAutoPCIBAR)

#define DEFINE_PROP_STRING(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_string, char *)
#define DEFINE_PROP_PTR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_ptr, void *)
#define DEFINE_PROP_MACADDR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_macaddr, MacAddr)
#define DEFINE_PROP_PCI_HOST_DEVADDR(_n, _s, _f)                                                   \
    DEFINE_PROP(_n, _s, _f, zdev_prop_pci_host_devaddr, PCIHostDeviceAddress)
// Without a default the UUID stays all zeros until set.
#define DEFINE_PROP_UUID_NODEFAULT(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_uuid, ZyvaUUID)
// A fresh random UUID on every new device.
#define DEFINE_PROP_UUID(_n, _s, _f)                                                               \
    DeviceProperty                                                                                 \
    {                                                                                              \
        .name = (_n), .info = &zdev_prop_uuid, .offset = DEFINE_PROP_FIELD_(_s, _f, ZyvaUUID),     \
        .set_default = true,                                                                       \
    }

// A link property "_n" to objects of type _linktype, stored in the
// _ptrtype * field _f; the link drops its reference when it goes.
#define DEFINE_PROP_LINK(_n, _s, _f, _linktype, _ptrtype)                                          \
    DeviceProperty                                                                                 \
    {                                                                                              \
        .name = (_n), .info = &zdev_prop_link, .offset = DEFINE_PROP_FIELD_(_s, _f, _ptrtype),     \
        .link_type = (_linktype),                                                                  \
    }

// An array property: setting "len-" _n to a count allocates _arrayfield
// (a _arraytype * field, zero-filled) and adds one property "_n[i]" of
// kind _arrayinfo per element.  The count may be set once.
#define DEFINE_PROP_ARRAY(_n, _s, _lenfield, _arrayfield, _arrayinfo, _arraytype)                  \
    DeviceProperty                                                                                 \
    {                                                                                              \
        .name = ("len-" _n), .info = &zdev_prop_arraylen,                                          \
        .offset = DEFINE_PROP_FIELD_(_s, _lenfield, uint32_t), .set_default = true,                \
        .defval = {.u = 0},                                                                        \
        .arrayoffset = int32_t(DEFINE_PROP_FIELD_(_s, _arrayfield, _arraytype *)),                 \
        .arrayinfo = &(_arrayinfo), .arrayfieldsize = int32_t(sizeof(_arraytype)),                 \
    }

#define DEFINE_PROP_END_OF_LIST()                                                                  \
    DeviceProperty {}

// ---- Helpers for kinds ----

// The address of the property's field in dev.
void *zdev_get_prop_ptr(Device *dev, const DeviceProperty *prop);

// The entry of that name in the tables of the device's class and its
// ancestors below "device", or null.
const DeviceProperty *zdev_prop_find(Device *dev, const char *name);

// Sets the error for a write to a realized device.
void zdev_prop_set_after_realize(Device *dev, const char *name, Error **errp);

// The check of the link kind: refuses any change once the device is
// realized.
void zdev_prop_allow_set_link_before_realize(const Object *obj, const char *name, Object *val,
                                             Error **errp);

// Reports a failed write of value: -EEXIST "...it's in use", -ENOENT
// "...can't find value...", 0 nothing, others "...doesn't take value...".
void error_set_from_zdev_prop_error(Error **errp, int ret, Device *dev, const DeviceProperty *prop,
                                    const char *value);

// ---- Setters of board code ----
//
// All abort on any error; the device must not be realized.

void zdev_prop_set_bit(Device *dev, const char *name, bool value);
void zdev_prop_set_uint8(Device *dev, const char *name, uint8_t value);
void zdev_prop_set_uint16(Device *dev, const char *name, uint16_t value);
void zdev_prop_set_uint32(Device *dev, const char *name, uint32_t value);
void zdev_prop_set_int32(Device *dev, const char *name, int32_t value);
void zdev_prop_set_uint64(Device *dev, const char *name, uint64_t value);
void zdev_prop_set_string(Device *dev, const char *name, const char *value);
// value points to six bytes.
void zdev_prop_set_macaddr(Device *dev, const char *name, const uint8_t *value);
// value must be a value of the property's enumeration.
void zdev_prop_set_enum(Device *dev, const char *name, int value);
// The property must be of the ptr kind.
void zdev_prop_set_ptr(Device *dev, const char *name, void *value);

// ---- Global property defaults ----

// "driver.property=value" for every new device of type driver (or derived
// from it, or implementing it).  Records live for the whole process.
struct GlobalPropertyDefault {
    const char *driver;
    const char *property;
    const char *value;
    // True for -global.
    bool user_provided;
    // Set once the default applied to a device.
    bool used;
    // Where an error on a cold-plugged device goes: &error_fatal for
    // -global, &error_abort for compatibility defaults.  Null: a warning.
    Error **errp;
};
static_assert(std::is_standard_layout_v<GlobalPropertyDefault> &&
              std::is_trivially_copyable_v<GlobalPropertyDefault>);

// Appends the record itself (not a copy).
void zdev_prop_register_global(GlobalPropertyDefault *prop);
// Appends a new compatibility record over the texts (not copied).
void zdev_prop_register_compat(const char *driver, const char *property, const char *value);
// zdev_prop_register_compat() for each record up to one without driver;
// props may be null.
void zdev_prop_register_global_list(const GlobalPropertyDefault *props);
// Appends each record itself, up to one without driver.
void zdev_prop_register_global_array(GlobalPropertyDefault *props);
// Applies the defaults in registration order, so the latest wins.
void zdev_prop_set_globals(Device *dev);
// Warns about each -global that applied to no device and no longer can;
// true when it warned.
bool zdev_prop_check_globals();
