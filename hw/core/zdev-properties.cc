// Static device properties: installing a class's table on a new device,
// the kinds and their text forms, lookup, and the setters of board code.
#include "util/osdep.h"

#include <cinttypes>
#include <cstring>

#include "hw/zdev-properties.h"
#include "net/net.h"
#include "util/error.h"
#include "util/uuid.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zapi-gen/zapi-types-block.h"
#include "zapi-gen/zapi-types-common.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi/visitor.h"

static_assert(sizeof(MacAddr) == 6);
static_assert(sizeof(int) == sizeof(int32_t), "enumeration fields are visited as int");

namespace {

const DeviceProperty *prop_of(void *opaque)
{
    return static_cast<const DeviceProperty *>(opaque);
}

template <typename T> T *field_of(Object *obj, void *opaque)
{
    return static_cast<T *>(zdev_get_prop_ptr(DEVICE(obj), prop_of(opaque)));
}

// True (with the error set) when the device is realized.
bool refused_after_realize(Object *obj, const char *name, Error **errp)
{
    Device *dev = DEVICE(obj);
    if (!dev->realized) {
        return false;
    }
    zdev_prop_set_after_realize(dev, name, errp);
    return true;
}

ObjectClass *device_base_class()
{
    static ObjectClass *klass = object_class_by_name(TYPE_DEVICE);
    return klass;
}

// ---- Set-default operations ----

void set_default_value_bool(Object *obj, const DeviceProperty *prop)
{
    object_property_set_bool(obj, prop->defval.u != 0, prop->name, &error_abort);
}

void set_default_value_int(Object *obj, const DeviceProperty *prop)
{
    object_property_set_int(obj, prop->defval.i, prop->name, &error_abort);
}

void set_default_value_uint(Object *obj, const DeviceProperty *prop)
{
    object_property_set_uint(obj, prop->defval.u, prop->name, &error_abort);
}

void set_default_value_enum(Object *obj, const DeviceProperty *prop)
{
    object_property_set_str(obj, zapi_enum_lookup(prop->info->enum_table, int(prop->defval.i)),
                            prop->name, &error_abort);
}

void set_default_uuid_auto(Object *obj, const DeviceProperty *prop)
{
    object_property_set_str(obj, "auto", prop->name, &error_abort);
}

// ---- The "legacy-%s" view ----

void get_legacy_printed(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const DeviceProperty *prop = prop_of(opaque);
    char buffer[1024];
    char *text = buffer;

    prop->info->print(DEVICE(obj), prop, buffer, sizeof(buffer));
    visit_type_str(v, name, &text, errp);
}

// ---- Bits ----
//
// One bit of a 32-bit (zdev_prop_bit) or 64-bit (zdev_prop_bit64) field;
// bitnr counts from the least significant bit, modulo the width.

template <typename Word> Word bit_mask(const DeviceProperty *prop)
{
    constexpr unsigned width = sizeof(Word) * 8;
    static_assert(width == 32 || width == 64);
    g_assert(prop->info == (width == 32 ? &zdev_prop_bit : &zdev_prop_bit64));
    return Word(1) << (prop->bitnr % width);
}

template <typename Word>
void prop_get_bit(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    bool value = (*field_of<Word>(obj, opaque) & bit_mask<Word>(prop_of(opaque))) != 0;
    visit_type_bool(v, name, &value, errp);
}

template <typename Word>
void prop_set_bit(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    bool value;
    if (refused_after_realize(obj, name, errp) || !visit_type_bool(v, name, &value, errp)) {
        return;
    }
    Word *word = field_of<Word>(obj, opaque);
    Word mask = bit_mask<Word>(prop_of(opaque));
    *word = value ? *word | mask : *word & ~mask;
}

template <typename Word> constexpr DevicePropertyKind bit_kind()
{
    return {
        .name = "bool",
        .description = "on/off",
        .set_default_value = set_default_value_bool,
        .get = prop_get_bit<Word>,
        .set = prop_set_bit<Word>,
    };
}

// ---- Booleans and integers ----
//
// The sized visits check the range and leave the field unchanged when the
// value does not fit.

template <typename T> using VisitScalar = bool(Visitor *v, const char *name, T *obj, Error **errp);

template <typename T, VisitScalar<T> *visit>
void prop_get_scalar(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit(v, name, field_of<T>(obj, opaque), errp);
}

template <typename T, VisitScalar<T> *visit>
void prop_set_scalar(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    if (refused_after_realize(obj, name, errp)) {
        return;
    }
    visit(v, name, field_of<T>(obj, opaque), errp);
}

// A byte count may change at any time, also on a realized device.
void prop_set_size(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_size(v, name, field_of<uint64_t>(obj, opaque), errp);
}

// ---- Texts and pointers ----

void prop_get_string(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char **text = field_of<char *>(obj, opaque);
    if (*text) {
        visit_type_str(v, name, text, errp);
        return;
    }
    char empty[] = "";
    char *p = empty;
    visit_type_str(v, name, &p, errp);
}

void prop_set_string(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char *str;
    if (refused_after_realize(obj, name, errp) || !visit_type_str(v, name, &str, errp)) {
        return;
    }
    char **text = field_of<char *>(obj, opaque);
    g_free(*text);
    *text = str;
}

void prop_release_string(Object *obj, const char *name, void *opaque)
{
    char **text = field_of<char *>(obj, opaque);
    g_free(*text);
    *text = nullptr;
}

// ---- MAC addresses ----

// Six groups of exactly two hexadecimal digits, each but the last followed
// by ':' or '-', and nothing after the sixth.
bool parse_macaddr(const char *str, MacAddr *mac)
{
    const char *p = str;
    for (int i = 0; i < 6; i++) {
        int hi = g_ascii_xdigit_value(p[0]);
        int lo = hi < 0 ? -1 : g_ascii_xdigit_value(p[1]);
        if (lo < 0) {
            return false;
        }
        mac->a[i] = uint8_t(hi << 4 | lo);
        p += 2;
        if (i < 5) {
            if (*p != ':' && *p != '-') {
                return false;
            }
            p++;
        }
    }
    return *p == '\0';
}

void prop_get_mac(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const MacAddr *mac = field_of<MacAddr>(obj, opaque);
    char buffer[2 * 6 + 5 + 1];
    char *text = buffer;

    snprintf(buffer, sizeof(buffer), "%02x:%02x:%02x:%02x:%02x:%02x", mac->a[0], mac->a[1],
             mac->a[2], mac->a[3], mac->a[4], mac->a[5]);
    visit_type_str(v, name, &text, errp);
}

// A text that does not parse leaves all six bytes as they were.
void prop_set_mac(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char *str;
    if (refused_after_realize(obj, name, errp) || !visit_type_str(v, name, &str, errp)) {
        return;
    }
    MacAddr parsed;
    if (parse_macaddr(str, &parsed)) {
        *field_of<MacAddr>(obj, opaque) = parsed;
    } else {
        error_set_from_zdev_prop_error(errp, -EINVAL, DEVICE(obj), prop_of(opaque), str);
    }
    g_free(str);
}

// ---- Enumerations ----

void prop_get_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int value;
    memcpy(&value, field_of<int32_t>(obj, opaque), sizeof(value));
    visit_type_enum(v, name, &value, prop_of(opaque)->info->enum_table, errp);
}

void prop_set_enum(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int value;
    if (refused_after_realize(obj, name, errp)) {
        return;
    }
    memcpy(&value, field_of<int32_t>(obj, opaque), sizeof(value));
    if (visit_type_enum(v, name, &value, prop_of(opaque)->info->enum_table, errp)) {
        memcpy(field_of<int32_t>(obj, opaque), &value, sizeof(value));
    }
}

// ---- PCI device and function ----

// A run of hexadecimal digits at *p, after an optional "0x" as C's %x
// takes it, saturated above limit so that a long run cannot overflow; false
// for an empty run.
bool parse_hex_run(const char **p, uint32_t limit, uint32_t *value)
{
    const char *s = *p;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && g_ascii_isxdigit(s[2])) {
        s += 2;
    }
    const char *digits = s;
    uint32_t v = 0;
    int d;
    while ((d = g_ascii_xdigit_value(*s)) >= 0) {
        v = v > limit ? v : v * 16 + uint32_t(d);
        s++;
    }
    if (s == digits) {
        return false;
    }
    *p = s;
    *value = v;
    return true;
}

bool parse_dec_run(const char **p, uint32_t limit, uint32_t *value)
{
    const char *s = *p;
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v > limit ? v : v * 10 + uint32_t(*s - '0');
        s++;
    }
    if (s == *p) {
        return false;
    }
    *p = s;
    *value = v;
    return true;
}

// "slot.function" or "slot", both hexadecimal, slot at most 31 and
// function at most 7; -1 when the text is anything else.
int32_t parse_pci_devfn(const char *str)
{
    const char *p = str;
    uint32_t slot, fn = 0;
    if (!parse_hex_run(&p, 0xff, &slot)) {
        return -1;
    }
    if (*p == '.') {
        p++;
        if (!parse_hex_run(&p, 0xff, &fn)) {
            return -1;
        }
    }
    if (*p != '\0' || slot > 31 || fn > 7) {
        return -1;
    }
    return int32_t(slot << 3 | fn);
}

void prop_set_pci_devfn(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int32_t *devfn = field_of<int32_t>(obj, opaque);
    Error *local_err = nullptr;
    char *str;

    if (refused_after_realize(obj, name, errp)) {
        return;
    }
    if (!visit_type_str(v, name, &str, &local_err)) {
        // No text: a plain number.
        error_free(local_err);
        int32_t value;
        if (!visit_type_int32(v, name, &value, errp)) {
            return;
        }
        if (value < -1 || value > 255) {
            error_set_generic(errp, "Parameter '%s' expects %s", name ? name : "null", "pci_devfn");
            return;
        }
        *devfn = value;
        return;
    }

    int32_t value = parse_pci_devfn(str);
    if (value < 0) {
        error_set_from_zdev_prop_error(errp, -EINVAL, DEVICE(obj), prop_of(opaque), str);
    } else {
        *devfn = value;
    }
    g_free(str);
}

int print_pci_devfn(Device *dev, const DeviceProperty *prop, char *dest, size_t len)
{
    int32_t devfn = *static_cast<int32_t *>(zdev_get_prop_ptr(dev, prop));
    if (devfn == -1) {
        return snprintf(dest, len, "<unset>");
    }
    return snprintf(dest, len, "%02x.%x", unsigned(devfn) >> 3, unsigned(devfn) & 7);
}

// ---- Block sizes ----

constexpr int64_t MIN_BLOCK_SIZE = 512;
constexpr int64_t MAX_BLOCK_SIZE = 32768;

void prop_set_blocksize(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    uint16_t value;

    if (refused_after_realize(obj, name, errp) || !visit_type_uint16(v, name, &value, errp)) {
        return;
    }
    // 0 leaves the size to the device.
    if (value != 0) {
        if (value < MIN_BLOCK_SIZE || value > MAX_BLOCK_SIZE) {
            error_set_generic(errp,
                              "Property %s.%s doesn't take value %" PRId64 " (minimum: %" PRId64
                              ", maximum: %" PRId64 ")",
                              dev->id ? dev->id : "", name, int64_t(value), MIN_BLOCK_SIZE,
                              MAX_BLOCK_SIZE);
            return;
        }
        if ((value & (value - 1)) != 0) {
            error_set_generic(
                errp, "Property %s.%s doesn't take value '%" PRId64 "', it's not a power of 2",
                dev->id ? dev->id : "", name, int64_t(value));
            return;
        }
    }
    *field_of<uint16_t>(obj, opaque) = value;
}

// ---- PCI host addresses ----

constexpr int PCI_HOST_ADDR_LEN = 12;

void prop_get_pci_host_devaddr(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    const PCIHostDeviceAddress *addr = field_of<PCIHostDeviceAddress>(obj, opaque);
    char buffer[PCI_HOST_ADDR_LEN + 1] = "ffff:ff:ff.f";
    char *text = buffer;

    if (addr->domain != UINT32_MAX || addr->bus != UINT32_MAX || addr->slot != UINT32_MAX ||
        addr->function != UINT32_MAX) {
        int len = snprintf(buffer, sizeof(buffer), "%04x:%02x:%02x.%0d", addr->domain, addr->bus,
                           addr->slot, int(addr->function));
        g_assert(len == PCI_HOST_ADDR_LEN);
    }
    visit_type_str(v, name, &text, errp);
}

// "domain:bus:slot.function" or "bus:slot.function": domain, bus and slot
// hexadecimal, the function decimal.
bool parse_pci_host_devaddr(const char *str, PCIHostDeviceAddress *addr)
{
    const char *p = str;
    uint32_t first, second, domain = 0, bus, slot, fn;

    if (!parse_hex_run(&p, 0xffff, &first) || *p++ != ':' || !parse_hex_run(&p, 0xffff, &second)) {
        return false;
    }
    if (*p == ':') {
        p++;
        domain = first;
        bus = second;
        if (!parse_hex_run(&p, 0xffff, &slot)) {
            return false;
        }
    } else {
        bus = first;
        slot = second;
    }
    if (*p++ != '.' || !parse_dec_run(&p, 0xffff, &fn) || *p != '\0') {
        return false;
    }
    if (domain > 0xffff || bus > 0xff || slot > 0x1f || fn > 7) {
        return false;
    }
    *addr = {.domain = domain, .bus = bus, .slot = slot, .function = fn};
    return true;
}

void prop_set_pci_host_devaddr(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    char *str;
    if (refused_after_realize(obj, name, errp) || !visit_type_str(v, name, &str, errp)) {
        return;
    }
    PCIHostDeviceAddress parsed;
    if (parse_pci_host_devaddr(str, &parsed)) {
        *field_of<PCIHostDeviceAddress>(obj, opaque) = parsed;
    } else {
        error_set_from_zdev_prop_error(errp, -EINVAL, DEVICE(obj), prop_of(opaque), str);
    }
    g_free(str);
}

// ---- UUIDs ----

void prop_get_uuid(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char buffer[UUID_STR_SIZE];
    char *text = buffer;

    zyva_uuid_unparse(field_of<ZyvaUUID>(obj, opaque), buffer);
    visit_type_str(v, name, &text, errp);
}

void prop_set_uuid(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    char *str;
    if (refused_after_realize(obj, name, errp) || !visit_type_str(v, name, &str, errp)) {
        return;
    }
    ZyvaUUID *uuid = field_of<ZyvaUUID>(obj, opaque);
    ZyvaUUID parsed;
    if (strcmp(str, "auto") == 0) {
        zyva_uuid_generate(uuid);
    } else if (zyva_uuid_parse(str, &parsed) == 0) {
        *uuid = parsed;
    } else {
        error_set_from_zdev_prop_error(errp, -EINVAL, DEVICE(obj), prop_of(opaque), str);
    }
    g_free(str);
}

// ---- Arrays ----

constexpr char ARRAY_LEN_PREFIX[] = "len-";
constexpr size_t ARRAY_LEN_PREFIX_SIZE = sizeof(ARRAY_LEN_PREFIX) - 1;

// The private record of one element: a copy of the element kind's entry
// whose offset leads from the device to the element.
struct ArrayElementProperty {
    DeviceProperty prop;
    char *propname;
};

void **array_slot(Device *dev, const DeviceProperty *prop)
{
    return reinterpret_cast<void **>(reinterpret_cast<uintptr_t>(dev) + prop->arrayoffset);
}

const char *array_name(const DeviceProperty *prop)
{
    g_assert(strncmp(prop->name, ARRAY_LEN_PREFIX, ARRAY_LEN_PREFIX_SIZE) == 0);
    return prop->name + ARRAY_LEN_PREFIX_SIZE;
}

void array_element_get(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *elem = static_cast<ArrayElementProperty *>(opaque);
    elem->prop.info->get(obj, v, name, &elem->prop, errp);
}

void array_element_set(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    auto *elem = static_cast<ArrayElementProperty *>(opaque);
    elem->prop.info->set(obj, v, name, &elem->prop, errp);
}

void array_element_release(Object *obj, const char *name, void *opaque)
{
    auto *elem = static_cast<ArrayElementProperty *>(opaque);
    if (elem->prop.info->release) {
        elem->prop.info->release(obj, name, &elem->prop);
    }
    g_free(elem->propname);
    g_free(elem);
}

void prop_set_arraylen(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    const DeviceProperty *prop = prop_of(opaque);
    uint32_t *alenptr = field_of<uint32_t>(obj, opaque);
    void **arrayptr = array_slot(dev, prop);
    uint32_t len;

    if (refused_after_realize(obj, name, errp)) {
        return;
    }
    if (*alenptr) {
        error_set_generic(errp, "array size property %s may not be set more than once", name);
        return;
    }
    if (!visit_type_uint32(v, name, &len, errp) || len == 0) {
        return;
    }
    // The block must hold every element: a count whose byte size leaves
    // the 32-bit signed range is refused.
    uint64_t bytes = uint64_t(len) * uint64_t(prop->arrayfieldsize);
    if (bytes > uint64_t(INT32_MAX)) {
        char *text = g_strdup_printf("%" PRIu32, len);
        error_set_from_zdev_prop_error(errp, -EINVAL, dev, prop, text);
        g_free(text);
        return;
    }
    *alenptr = len;
    *arrayptr = g_malloc0(bytes);

    const char *arrayname = array_name(prop);
    for (uint32_t i = 0; i < len; i++) {
        auto *elem = g_new0(ArrayElementProperty, 1);
        void *eltptr = static_cast<char *>(*arrayptr) + size_t(i) * size_t(prop->arrayfieldsize);
        elem->propname = g_strdup_printf("%s[%" PRIu32 "]", arrayname, i);
        elem->prop.name = elem->propname;
        elem->prop.info = prop->arrayinfo;
        elem->prop.offset =
            ptrdiff_t(reinterpret_cast<uintptr_t>(eltptr) - reinterpret_cast<uintptr_t>(dev));
        g_assert(zdev_get_prop_ptr(dev, &elem->prop) == eltptr);

        Error *local_err = nullptr;
        object_property_add(obj, elem->propname, prop->arrayinfo->name,
                            prop->arrayinfo->get ? array_element_get : nullptr,
                            prop->arrayinfo->set ? array_element_set : nullptr,
                            array_element_release, elem, &local_err);
        if (local_err) {
            g_free(elem->propname);
            g_free(elem);
            error_propagate(errp, local_err);
            return;
        }
    }
}

// The elements go first (their kinds may free what the block holds), then
// the block itself.
void prop_release_arraylen(Object *obj, const char *name, void *opaque)
{
    Device *dev = DEVICE(obj);
    const DeviceProperty *prop = prop_of(opaque);
    uint32_t len = *field_of<uint32_t>(obj, opaque);
    void **arrayptr = array_slot(dev, prop);

    for (uint32_t i = 0; i < len; i++) {
        char *elemname = g_strdup_printf("%s[%" PRIu32 "]", array_name(prop), i);
        ObjectProperty *op = object_property_find(obj, elemname, nullptr);
        if (op && op->release == array_element_release) {
            object_property_del(obj, elemname, &error_abort);
        }
        g_free(elemname);
    }
    g_free(*arrayptr);
    *arrayptr = nullptr;
}

// ---- Links ----

void create_link(Object *obj, const DeviceProperty *prop, Error **errp)
{
    Object **target = static_cast<Object **>(zdev_get_prop_ptr(DEVICE(obj), prop));
    object_property_add_link(obj, prop->name, prop->link_type, target,
                             zdev_prop_allow_set_link_before_realize,
                             OBJ_PROP_LINK_UNREF_ON_RELEASE, errp);
}

} // namespace

// ---- Kinds ----

#define ZDEV_SCALAR_ACCESSORS(type_, visit_)                                                       \
    .get = prop_get_scalar<type_, visit_>, .set = prop_set_scalar<type_, visit_>

constinit const DevicePropertyKind zdev_prop_bit = bit_kind<uint32_t>();
constinit const DevicePropertyKind zdev_prop_bit64 = bit_kind<uint64_t>();

const DevicePropertyKind zdev_prop_bool = {
    .name = "bool",
    .set_default_value = set_default_value_bool,
    ZDEV_SCALAR_ACCESSORS(bool, visit_type_bool),
};

const DevicePropertyKind zdev_prop_uint8 = {
    .name = "uint8",
    .set_default_value = set_default_value_uint,
    ZDEV_SCALAR_ACCESSORS(uint8_t, visit_type_uint8),
};

const DevicePropertyKind zdev_prop_uint16 = {
    .name = "uint16",
    .set_default_value = set_default_value_uint,
    ZDEV_SCALAR_ACCESSORS(uint16_t, visit_type_uint16),
};

const DevicePropertyKind zdev_prop_uint32 = {
    .name = "uint32",
    .set_default_value = set_default_value_uint,
    ZDEV_SCALAR_ACCESSORS(uint32_t, visit_type_uint32),
};

const DevicePropertyKind zdev_prop_int32 = {
    .name = "int32",
    .set_default_value = set_default_value_int,
    ZDEV_SCALAR_ACCESSORS(int32_t, visit_type_int32),
};

const DevicePropertyKind zdev_prop_uint64 = {
    .name = "uint64",
    .set_default_value = set_default_value_uint,
    ZDEV_SCALAR_ACCESSORS(uint64_t, visit_type_uint64),
};

const DevicePropertyKind zdev_prop_int64 = {
    .name = "int64",
    .set_default_value = set_default_value_int,
    ZDEV_SCALAR_ACCESSORS(int64_t, visit_type_int64),
};

const DevicePropertyKind zdev_prop_string = {
    .name = "str",
    .get = prop_get_string,
    .set = prop_set_string,
    .release = prop_release_string,
};

const DevicePropertyKind zdev_prop_ptr = {
    .name = "ptr",
};

const DevicePropertyKind zdev_prop_macaddr = {
    .name = "str",
    .description = "Ethernet 6-byte MAC Address, example: 52:54:00:12:34:56",
    .get = prop_get_mac,
    .set = prop_set_mac,
};

#define ZDEV_ENUM_KIND(name_, description_, lookup_)                                               \
    {                                                                                              \
        .name = (name_), .description = (description_), .enum_table = &(lookup_),                  \
        .set_default_value = set_default_value_enum, .get = prop_get_enum, .set = prop_set_enum,   \
    }

const DevicePropertyKind zdev_prop_on_off_auto =
    ZDEV_ENUM_KIND("OnOffAuto", "on/off/auto", OnOffAuto_lookup);
const DevicePropertyKind zdev_prop_losttickpolicy =
    ZDEV_ENUM_KIND("LostTickPolicy", nullptr, LostTickPolicy_lookup);
const DevicePropertyKind zdev_prop_blockdev_on_error =
    ZDEV_ENUM_KIND("BlockdevOnError", "Error handling policy, report/ignore/enospc/stop/auto",
                   BlockdevOnError_lookup);
const DevicePropertyKind zdev_prop_bios_chs_trans = ZDEV_ENUM_KIND(
    "BiosAtaTranslation", "Logical CHS translation algorithm, auto/none/lba/large/rechs",
    BiosAtaTranslation_lookup);
const DevicePropertyKind zdev_prop_fdc_drive_type =
    ZDEV_ENUM_KIND("FdcDriveType", "FDC drive type, 144/288/120/none/auto", FdcDriveType_lookup);
const DevicePropertyKind zdev_prop_off_auto_pcibar =
    ZDEV_ENUM_KIND("OffAutoPCIBAR", "off/auto/bar0/bar1/bar2/bar3/bar4/bar5", OffAutoPCIBAR_lookup);

const DevicePropertyKind zdev_prop_pci_devfn = {
    .name = "int32",
    .description = "Slot and optional function number, example: 06.0 or 06",
    .print = print_pci_devfn,
    .set_default_value = set_default_value_int,
    .get = prop_get_scalar<int32_t, visit_type_int32>,
    .set = prop_set_pci_devfn,
};

const DevicePropertyKind zdev_prop_blocksize = {
    .name = "uint16",
    .description = "A power of two between 512 and 32768",
    .set_default_value = set_default_value_uint,
    .get = prop_get_scalar<uint16_t, visit_type_uint16>,
    .set = prop_set_blocksize,
};

const DevicePropertyKind zdev_prop_pci_host_devaddr = {
    .name = "str",
    .description = "Address (bus/device/function) of the host device, example: 04:10.0",
    .get = prop_get_pci_host_devaddr,
    .set = prop_set_pci_host_devaddr,
};

const DevicePropertyKind zdev_prop_uuid = {
    .name = "str",
    .description = "UUID (aka GUID) or \"auto\" for random value (default)",
    .set_default_value = set_default_uuid_auto,
    .get = prop_get_uuid,
    .set = prop_set_uuid,
};

const DevicePropertyKind zdev_prop_arraylen = {
    .name = "uint32",
    .set_default_value = set_default_value_uint,
    .get = prop_get_scalar<uint32_t, visit_type_uint32>,
    .set = prop_set_arraylen,
    .release = prop_release_arraylen,
};

const DevicePropertyKind zdev_prop_size = {
    .name = "size",
    .set_default_value = set_default_value_uint,
    .get = prop_get_scalar<uint64_t, visit_type_size>,
    .set = prop_set_size,
};

const DevicePropertyKind zdev_prop_link = {
    .name = "link",
    .create = create_link,
};

// ---- Installation and lookup ----

void zdev_property_add_static(Device *dev, const DeviceProperty *prop, Error **errp)
{
    Object *obj = OBJECT(dev);
    const DevicePropertyKind *info = prop->info;
    void *opaque = const_cast<DeviceProperty *>(prop);
    Error *local_err = nullptr;

    // The "legacy-%s" view shows the printed form of kinds that have one
    // and makes the pointer kind visible by name.
    if (!info->create && (!info->get || info->print)) {
        char *legacy_name = g_strdup_printf("legacy-%s", prop->name);
        object_property_add(obj, legacy_name, "str", info->print ? get_legacy_printed : info->get,
                            nullptr, nullptr, opaque, &local_err);
        g_free(legacy_name);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    if (info->create) {
        info->create(obj, prop, &local_err);
    } else if (info->get || info->set) {
        object_property_add(obj, prop->name, info->name, info->get, info->set, info->release,
                            opaque, &local_err);
    } else {
        return;
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    object_property_set_description(obj, prop->name, info->description, &error_abort);
    if (prop->set_default && info->set_default_value) {
        info->set_default_value(obj, prop);
    }
}

void *zdev_get_prop_ptr(Device *dev, const DeviceProperty *prop)
{
    // The elements of an array live outside the device record.
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(dev) + uintptr_t(prop->offset));
}

const DeviceProperty *zdev_prop_find(Device *dev, const char *name)
{
    for (ObjectClass *klass = object_get_class_of(OBJECT(dev)); klass != device_base_class();
         klass = object_class_get_parent(klass)) {
        for (const DeviceProperty *prop = DEVICE_CLASS(klass)->props; prop && prop->name; prop++) {
            if (strcmp(prop->name, name) == 0) {
                return prop;
            }
        }
    }
    return nullptr;
}

void zdev_prop_set_after_realize(Device *dev, const char *name, Error **errp)
{
    if (dev->id) {
        error_set_generic(errp,
                          "Attempt to set property '%s' on device '%s' (type '%s') after it "
                          "was realized",
                          name, dev->id, object_get_type_name(OBJECT(dev)));
    } else {
        error_set_generic(errp,
                          "Attempt to set property '%s' on anonymous device (type '%s') after "
                          "it was realized",
                          name, object_get_type_name(OBJECT(dev)));
    }
}

void zdev_prop_allow_set_link_before_realize(const Object *obj, const char *name, Object *val,
                                             Error **errp)
{
    Device *dev = DEVICE(obj);
    if (dev->realized) {
        // A device without id shows as "(null)", as the host's printf has
        // always written it.
        error_set_generic(errp,
                          "Attempt to set link property '%s' on device '%s' (type '%s') "
                          "after it was realized",
                          name, dev->id ? dev->id : "(null)", object_get_type_name(obj));
    }
}

void error_set_from_zdev_prop_error(Error **errp, int ret, Device *dev, const DeviceProperty *prop,
                                    const char *value)
{
    const char *type = object_get_type_name(OBJECT(dev));
    switch (ret) {
    case 0:
        break;
    case -EEXIST:
        error_set_generic(errp, "Property '%s.%s' can't take value '%s', it's in use", type,
                          prop->name, value);
        break;
    case -ENOENT:
        error_set_generic(errp, "Property '%s.%s' can't find value '%s'", type, prop->name, value);
        break;
    default:
        error_set_generic(errp, "Property '%s.%s' doesn't take value '%s'", type, prop->name,
                          value);
        break;
    }
}

// ---- Setters of board code ----

void zdev_prop_set_bit(Device *dev, const char *name, bool value)
{
    object_property_set_bool(OBJECT(dev), value, name, &error_abort);
}

void zdev_prop_set_uint8(Device *dev, const char *name, uint8_t value)
{
    object_property_set_int(OBJECT(dev), value, name, &error_abort);
}

void zdev_prop_set_uint16(Device *dev, const char *name, uint16_t value)
{
    object_property_set_int(OBJECT(dev), value, name, &error_abort);
}

void zdev_prop_set_uint32(Device *dev, const char *name, uint32_t value)
{
    object_property_set_int(OBJECT(dev), value, name, &error_abort);
}

void zdev_prop_set_int32(Device *dev, const char *name, int32_t value)
{
    object_property_set_int(OBJECT(dev), value, name, &error_abort);
}

void zdev_prop_set_uint64(Device *dev, const char *name, uint64_t value)
{
    object_property_set_int(OBJECT(dev), int64_t(value), name, &error_abort);
}

void zdev_prop_set_string(Device *dev, const char *name, const char *value)
{
    object_property_set_str(OBJECT(dev), value, name, &error_abort);
}

void zdev_prop_set_macaddr(Device *dev, const char *name, const uint8_t *value)
{
    char text[2 * 6 + 5 + 1];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", value[0], value[1], value[2],
             value[3], value[4], value[5]);
    object_property_set_str(OBJECT(dev), text, name, &error_abort);
}

void zdev_prop_set_enum(Device *dev, const char *name, int value)
{
    const DeviceProperty *prop = zdev_prop_find(dev, name);
    g_assert(prop && prop->info->enum_table);
    object_property_set_str(OBJECT(dev), zapi_enum_lookup(prop->info->enum_table, value), name,
                            &error_abort);
}

void zdev_prop_set_ptr(Device *dev, const char *name, void *value)
{
    const DeviceProperty *prop = zdev_prop_find(dev, name);
    g_assert(prop && prop->info == &zdev_prop_ptr);
    *static_cast<void **>(zdev_get_prop_ptr(dev, prop)) = value;
}
