// Static device properties: installation with defaults, the text forms and
// checks of every kind, the refusal after realize, arrays, links and the
// setters of board code.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "hw/zdev-properties.h"
#include "net/net.h"
#include "util/uuid.h"
#include "zapi-gen/zapi-types-block-core.h"
#include "zapi-gen/zapi-types-block.h"
#include "zapi-gen/zapi-types-common.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zdev-test.h"

namespace {

#define TYPE_ZP_DEV "zp-dev"
#define TYPE_ZP_CHILD "zp-child"

struct ZpDev {
    Device parent_obj;
    uint32_t flags;
    uint64_t flags64;
    bool on;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    uint64_t size;
    char *str;
    void *ptr;
    MacAddr mac;
    OnOffAuto ooa;
    LostTickPolicy ltp;
    BlockdevOnError werror;
    BiosAtaTranslation trans;
    FdcDriveType fdc;
    OffAutoPCIBAR bar;
    int32_t devfn;
    uint16_t blksize;
    PCIHostDeviceAddress host;
    ZyvaUUID uuid;
    ZyvaUUID fixed_uuid;
    uint32_t num_words;
    uint32_t *words;
    uint32_t num_names;
    char **names;
    uint32_t num_big;
    uint64_t *big;
    Device *peer;
};
static_assert(std::is_standard_layout_v<ZpDev> && std::is_trivially_default_constructible_v<ZpDev>);

struct ZpChild {
    ZpDev parent_obj;
    uint8_t extra;
};

#define ZP_DEV(obj) OBJECT_CHECK(ZpDev, (obj), TYPE_ZP_DEV)

const DeviceProperty zp_properties[] = {
    DEFINE_PROP_BIT("bit3", ZpDev, flags, 3, true),
    DEFINE_PROP_BIT("bit33", ZpDev, flags, 33, false),
    DEFINE_PROP_BIT64("bit40", ZpDev, flags64, 40, true),
    DEFINE_PROP_BOOL("on", ZpDev, on, false),
    DEFINE_PROP_UINT8("u8", ZpDev, u8, 7),
    DEFINE_PROP_UINT16("u16", ZpDev, u16, 0x1234),
    DEFINE_PROP_UINT32("u32", ZpDev, u32, UINT32_MAX),
    DEFINE_PROP_INT32("i32", ZpDev, i32, -5),
    DEFINE_PROP_UINT64("u64", ZpDev, u64, UINT64_MAX),
    DEFINE_PROP_INT64("i64", ZpDev, i64, INT64_MIN),
    DEFINE_PROP_SIZE("size", ZpDev, size, 4096),
    DEFINE_PROP_STRING("str", ZpDev, str),
    DEFINE_PROP_PTR("ptr", ZpDev, ptr),
    DEFINE_PROP_MACADDR("mac", ZpDev, mac),
    DEFINE_PROP_ON_OFF_AUTO("ooa", ZpDev, ooa, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_LOSTTICKPOLICY("ltp", ZpDev, ltp, LOST_TICK_POLICY_DELAY),
    DEFINE_PROP_BLOCKDEV_ON_ERROR("werror", ZpDev, werror, BLOCKDEV_ON_ERROR_ENOSPC),
    DEFINE_PROP_BIOS_CHS_TRANS("trans", ZpDev, trans, BIOS_ATA_TRANSLATION_LBA),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdc", ZpDev, fdc, FDC_DRIVE_TYPE_AUTO),
    DEFINE_PROP_OFF_AUTO_PCIBAR("bar", ZpDev, bar, OFF_AUTO_PCIBAR_BAR5),
    DEFINE_PROP_PCI_DEVFN("addr", ZpDev, devfn, -1),
    DEFINE_PROP_BLOCKSIZE("bs", ZpDev, blksize, 512),
    DEFINE_PROP_PCI_HOST_DEVADDR("host", ZpDev, host),
    DEFINE_PROP_UUID("uuid", ZpDev, uuid),
    DEFINE_PROP_UUID_NODEFAULT("fixed-uuid", ZpDev, fixed_uuid),
    DEFINE_PROP_ARRAY("words", ZpDev, num_words, words, zdev_prop_uint32, uint32_t),
    DEFINE_PROP_ARRAY("names", ZpDev, num_names, names, zdev_prop_string, char *),
    DEFINE_PROP_ARRAY("big", ZpDev, num_big, big, zdev_prop_uint64, uint64_t),
    DEFINE_PROP_LINK("peer", ZpDev, peer, TYPE_DEVICE, Device *),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty zp_child_properties[] = {
    DEFINE_PROP_UINT8("extra", ZpChild, extra, 9),
    DEFINE_PROP_END_OF_LIST(),
};

void zp_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), zp_properties);
}

void zp_child_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), zp_child_properties);
}

const TypeRegistration zp_types[] = {
    {
        .name = TYPE_ZP_DEV,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(ZpDev),
        .class_init = zp_class_init,
    },
    {
        .name = TYPE_ZP_CHILD,
        .parent = TYPE_ZP_DEV,
        .instance_size = sizeof(ZpChild),
        .class_init = zp_child_class_init,
    },
};

void zp_register_types()
{
    type_register_static_array(zp_types, ARRAY_SIZE(zp_types));
}

type_init(zp_register_types)

    // A new, unparented device; realizing it adopts it into "/machine".
    struct DevDeleter {
    void operator()(Object *obj) const
    {
        object_unparent(obj);
        object_unref(obj);
    }
};
using DevPtr = std::unique_ptr<Object, DevDeleter>;

DevPtr new_dev(const char *type = TYPE_ZP_DEV)
{
    zdev_test_init();
    return DevPtr(object_new(type));
}

// The property's text through the string output visitor.
std::string print(Object *obj, const char *name)
{
    char *text = object_property_print(obj, name, false, &error_abort);
    std::string s = text;
    g_free(text);
    return s;
}

// Sets the property from text; the error message, or "".
std::string parse(Object *obj, const char *name, const char *value)
{
    Error *err = nullptr;
    object_property_parse(obj, value, name, &err);
    return take_error(err);
}

void realize(Object *obj)
{
    object_property_set_bool(obj, true, "realized", &error_abort);
}

TEST(ZdevProperties, NewDeviceReadsTheDefaultOfEveryEntry)
{
    struct Case {
        const char *name;
        const char *text;
    };
    const Case cases[] = {
        {"bit3", "true"},
        {"bit33", "false"},
        {"bit40", "true"},
        {"on", "false"},
        {"u8", "7"},
        {"u16", "4660"},
        {"u32", "4294967295"},
        {"i32", "-5"},
        {"u64", "18446744073709551615"},
        {"i64", "-9223372036854775808"},
        {"size", "4096"},
        {"str", ""},
        {"mac", "00:00:00:00:00:00"},
        {"ooa", "auto"},
        {"ltp", "delay"},
        {"werror", "enospc"},
        {"trans", "lba"},
        {"fdc", "auto"},
        {"bar", "bar5"},
        {"addr", "-1"},
        {"bs", "512"},
        {"host", "0000:00:00.0"},
        {"fixed-uuid", "00000000-0000-0000-0000-000000000000"},
        {"len-words", "0"},
        {"legacy-addr", "<unset>"},
    };
    DevPtr dev = new_dev();
    for (const Case &c : cases) {
        EXPECT_EQ(print(dev.get(), c.name), c.text) << c.name;
    }
    // The bit kinds touch only their own bit (33 % 32 == 1).
    EXPECT_EQ(ZP_DEV(dev.get())->flags, 1u << 3);
    EXPECT_EQ(ZP_DEV(dev.get())->flags64, uint64_t(1) << 40);
}

TEST(ZdevProperties, TypeTextsAndDescriptionsComeFromTheKind)
{
    struct Case {
        const char *name;
        const char *type;
        const char *description;
    };
    const Case cases[] = {
        {"bit3", "bool", "on/off"},
        {"on", "bool", nullptr},
        {"u16", "uint16", nullptr},
        {"str", "str", nullptr},
        {"size", "size", nullptr},
        {"mac", "str", "Ethernet 6-byte MAC Address, example: 52:54:00:12:34:56"},
        {"ooa", "OnOffAuto", "on/off/auto"},
        {"ltp", "LostTickPolicy", nullptr},
        {"werror", "BlockdevOnError", "Error handling policy, report/ignore/enospc/stop/auto"},
        {"trans", "BiosAtaTranslation",
         "Logical CHS translation algorithm, auto/none/lba/large/rechs"},
        {"fdc", "FdcDriveType", "FDC drive type, 144/288/120/none/auto"},
        {"bar", "OffAutoPCIBAR", "off/auto/bar0/bar1/bar2/bar3/bar4/bar5"},
        {"addr", "int32", "Slot and optional function number, example: 06.0 or 06"},
        {"bs", "uint16", "A power of two between 512 and 32768"},
        {"host", "str", "Address (bus/device/function) of the host device, example: 04:10.0"},
        {"uuid", "str", "UUID (aka GUID) or \"auto\" for random value (default)"},
        {"len-words", "uint32", nullptr},
        {"peer", "link<device>", nullptr},
        {"legacy-addr", "str", nullptr},
        {"legacy-ptr", "str", nullptr},
    };
    DevPtr dev = new_dev();
    for (const Case &c : cases) {
        ObjectProperty *op = object_property_find(dev.get(), c.name, nullptr);
        ASSERT_NE(op, nullptr) << c.name;
        EXPECT_STREQ(op->type, c.type) << c.name;
        if (c.description) {
            EXPECT_STREQ(op->description, c.description) << c.name;
        } else {
            EXPECT_EQ(op->description, nullptr) << c.name;
        }
    }
}

TEST(ZdevProperties, LegacyViewsOnlyForPrintedAndPointerKinds)
{
    DevPtr dev = new_dev();
    for (const char *name : {"legacy-u8", "legacy-str", "legacy-mac", "legacy-peer",
                             "legacy-len-words", "legacy-ooa", "ptr"}) {
        EXPECT_EQ(object_property_find(dev.get(), name, nullptr), nullptr) << name;
    }
    // The pointer is visible by name but cannot be read or written.
    ObjectProperty *op = object_property_find(dev.get(), "legacy-ptr", nullptr);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->get, nullptr);
    EXPECT_EQ(op->set, nullptr);
    // Read only.
    EXPECT_EQ(object_property_find(dev.get(), "legacy-addr", nullptr)->set, nullptr);
}

struct TextCase {
    const char *name;
    const char *input;
    // What the property reads afterwards.
    const char *reads;
    // The error message, "" for success.
    const char *error;
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.name << "=" << c.input;
}

class ZdevPropertyText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ZdevPropertyText, ParsesChecksAndReadsBack)
{
    const TextCase &c = GetParam();
    DevPtr dev = new_dev();
    std::string before = print(dev.get(), c.name);
    EXPECT_EQ(parse(dev.get(), c.name, c.input), c.error);
    // A refused text changes nothing.
    EXPECT_EQ(print(dev.get(), c.name), *c.error ? before : std::string(c.reads));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ZdevPropertyText,
    ::testing::Values(
        TextCase{"bit3", "off", "false", ""}, TextCase{"bit40", "no", "false", ""},
        TextCase{"on", "yes", "true", ""},
        TextCase{"on", "maybe", "", "Invalid parameter type for 'on', expected: boolean"},
        TextCase{"u8", "255", "255", ""},
        TextCase{"u8", "256", "", "Parameter 'u8' expects uint8_t"},
        TextCase{"u16", "65536", "", "Parameter 'u16' expects uint16_t"},
        TextCase{"u32", "0x100000000", "", "Parameter 'u32' expects uint32_t"},
        TextCase{"i32", "-2147483648", "-2147483648", ""},
        TextCase{"i32", "2147483648", "", "Parameter 'i32' expects int32_t"},
        TextCase{"i64", "9223372036854775807", "9223372036854775807", ""},
        TextCase{"size", "1M", "1048576", ""}, TextCase{"str", "hello", "hello", ""},
        TextCase{"mac", "52:54:00:12:34:56", "52:54:00:12:34:56", ""},
        TextCase{"mac", "52-54-00:AB:cd:EF", "52:54:00:ab:cd:ef", ""},
        TextCase{"mac", "52:54:00:12:34:5", "",
                 "Property 'zp-dev.mac' doesn't take value '52:54:00:12:34:5'"},
        TextCase{"mac", "52:54:00:12:34:56:", "",
                 "Property 'zp-dev.mac' doesn't take value '52:54:00:12:34:56:'"},
        TextCase{"mac", "52:54:00:12:3:456", "",
                 "Property 'zp-dev.mac' doesn't take value '52:54:00:12:3:456'"},
        TextCase{"mac", "52.54.00.12.34.56", "",
                 "Property 'zp-dev.mac' doesn't take value '52.54.00.12.34.56'"},
        TextCase{"ooa", "off", "off", ""}, TextCase{"ltp", "slew", "slew", ""},
        TextCase{"werror", "stop", "stop", ""}, TextCase{"trans", "rechs", "rechs", ""},
        TextCase{"fdc", "288", "288", ""}, TextCase{"bar", "bar0", "bar0", ""},
        TextCase{"ooa", "On", "", "Invalid parameter 'On'"}, TextCase{"addr", "06", "48", ""},
        TextCase{"addr", "6.0", "48", ""}, TextCase{"addr", "1f.7", "255", ""},
        TextCase{"addr", "0a.3", "83", ""}, TextCase{"addr", "0x0c", "96", ""},
        TextCase{"addr", "0x1f.0x7", "255", ""},
        TextCase{"addr", "0x", "", "Property 'zp-dev.addr' doesn't take value '0x'"},
        TextCase{"addr", "20.0", "", "Property 'zp-dev.addr' doesn't take value '20.0'"},
        TextCase{"addr", "6.8", "", "Property 'zp-dev.addr' doesn't take value '6.8'"},
        TextCase{"addr", "6.0z", "", "Property 'zp-dev.addr' doesn't take value '6.0z'"},
        TextCase{"addr", "6.", "", "Property 'zp-dev.addr' doesn't take value '6.'"},
        TextCase{"addr", "", "", "Property 'zp-dev.addr' doesn't take value ''"},
        TextCase{"addr", "0000000000000006", "48", ""}, TextCase{"bs", "0", "0", ""},
        TextCase{"bs", "4096", "4096", ""},
        TextCase{"bs", "256", "",
                 "Property .bs doesn't take value 256 (minimum: 512, maximum: 32768)"},
        TextCase{"bs", "65535", "",
                 "Property .bs doesn't take value 65535 (minimum: 512, maximum: 32768)"},
        TextCase{"bs", "1536", "", "Property .bs doesn't take value '1536', it's not a power of 2"},
        TextCase{"bs", "65536", "", "Parameter 'bs' expects uint16_t"},
        TextCase{"host", "0000:04:10.0", "0000:04:10.0", ""},
        TextCase{"host", "04:10.0", "0000:04:10.0", ""},
        TextCase{"host", "ffff:ff:1f.7", "ffff:ff:1f.7", ""},
        TextCase{"host", "04:10.8", "", "Property 'zp-dev.host' doesn't take value '04:10.8'"},
        TextCase{"host", "04:10", "", "Property 'zp-dev.host' doesn't take value '04:10'"},
        TextCase{"host", "04:20.0", "", "Property 'zp-dev.host' doesn't take value '04:20.0'"},
        TextCase{"host", "10000:04:10.0", "",
                 "Property 'zp-dev.host' doesn't take value '10000:04:10.0'"},
        TextCase{"host", "04:10.0 ", "", "Property 'zp-dev.host' doesn't take value '04:10.0 '"},
        TextCase{"fixed-uuid", "550E8400-e29b-41d4-a716-446655440000",
                 "550e8400-e29b-41d4-a716-446655440000", ""},
        TextCase{"fixed-uuid", "550e8400-e29b-41d4-a716-44665544000", "",
                 "Property 'zp-dev.fixed-uuid' doesn't take value "
                 "'550e8400-e29b-41d4-a716-44665544000'"}));

TEST(ZdevProperties, PciDevfnAsNumber)
{
    DevPtr dev = new_dev();
    Error *err = nullptr;
    object_property_set_int(dev.get(), 0x31, "addr", &error_abort);
    EXPECT_EQ(print(dev.get(), "legacy-addr"), "06.1");
    object_property_set_int(dev.get(), -1, "addr", &error_abort);
    EXPECT_EQ(print(dev.get(), "legacy-addr"), "<unset>");
    for (int64_t bad : {int64_t(-2), int64_t(256)}) {
        object_property_set_int(dev.get(), bad, "addr", &err);
        EXPECT_EQ(take_error(err), "Parameter 'addr' expects pci_devfn");
    }
    EXPECT_EQ(ZP_DEV(dev.get())->devfn, -1);
}

TEST(ZdevProperties, AllOnesHostAddressPrintsFixedText)
{
    DevPtr dev = new_dev();
    ZP_DEV(dev.get())->host = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    EXPECT_EQ(print(dev.get(), "host"), "ffff:ff:ff.f");
}

TEST(ZdevProperties, UuidDefaultIsFreshAndRandomPerDevice)
{
    DevPtr a = new_dev();
    DevPtr b = new_dev();
    std::string ua = print(a.get(), "uuid");
    EXPECT_TRUE(zyva_uuid_text_valid(ua.c_str())) << ua;
    EXPECT_NE(ua, print(b.get(), "uuid"));
    EXPECT_EQ(parse(a.get(), "uuid", "auto"), "");
    EXPECT_NE(print(a.get(), "uuid"), ua);
}

// A MAC address text that fails part-way leaves every byte as it was.
TEST(ZdevProperties, RefusedMacAddressKeepsTheOldBytes)
{
    DevPtr dev = new_dev();
    ASSERT_EQ(parse(dev.get(), "mac", "02:00:00:00:00:01"), "");
    EXPECT_NE(parse(dev.get(), "mac", "52:54:00:12:34:zz"), "");
    const MacAddr &mac = ZP_DEV(dev.get())->mac;
    const uint8_t expected[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(mac.a, expected, 6), 0);
}

TEST(ZdevProperties, EveryKindButSizeRefusesAfterRealize)
{
    struct Case {
        const char *name;
        const char *value;
    };
    const Case cases[] = {
        {"bit3", "off"},
        {"bit40", "off"},
        {"on", "on"},
        {"u8", "1"},
        {"u16", "1"},
        {"u32", "1"},
        {"i32", "1"},
        {"u64", "1"},
        {"i64", "1"},
        {"str", "x"},
        {"mac", "02:00:00:00:00:02"},
        {"ooa", "on"},
        {"ltp", "merge"},
        {"werror", "report"},
        {"trans", "none"},
        {"fdc", "144"},
        {"bar", "auto"},
        {"addr", "5.0"},
        {"bs", "1024"},
        {"host", "01:02.3"},
        {"uuid", "auto"},
        {"len-words", "2"},
    };
    for (bool with_id : {false, true}) {
        DevPtr dev = new_dev();
        if (with_id) {
            DEVICE(dev.get())->id = g_strdup("d0");
        }
        realize(dev.get());
        for (const Case &c : cases) {
            std::string before = print(dev.get(), c.name);
            std::string expected =
                with_id ? std::string("Attempt to set property '") + c.name +
                              "' on device 'd0' (type 'zp-dev') after it was realized"
                        : std::string("Attempt to set property '") + c.name +
                              "' on anonymous device (type 'zp-dev') after it was realized";
            EXPECT_EQ(parse(dev.get(), c.name, c.value), expected);
            EXPECT_EQ(print(dev.get(), c.name), before) << c.name;
        }
        EXPECT_EQ(parse(dev.get(), "size", "64k"), "");
        EXPECT_EQ(print(dev.get(), "size"), "65536");
    }
}

TEST(ZdevProperties, LinkCheckedAgainstRealize)
{
    DevPtr dev = new_dev();
    DevPtr target = new_dev();
    object_property_add_child(zdev_get_machine(), "zp-target", target.get(), &error_abort);

    object_property_set_link(dev.get(), target.get(), "peer", &error_abort);
    EXPECT_EQ(ZP_DEV(dev.get())->peer, DEVICE(target.get()));
    EXPECT_EQ(print(dev.get(), "peer"), "/machine/zp-target");

    realize(dev.get());
    Error *err = nullptr;
    object_property_set_link(dev.get(), nullptr, "peer", &err);
    EXPECT_EQ(take_error(err), "Attempt to set link property 'peer' on device '(null)' (type "
                               "'zp-dev') after it was realized");
    EXPECT_EQ(ZP_DEV(dev.get())->peer, DEVICE(target.get()));
}

TEST(ZdevProperties, ArrayLengthAddsOneElementPropertyEach)
{
    DevPtr dev = new_dev();
    ZpDev *s = ZP_DEV(dev.get());
    ASSERT_EQ(parse(dev.get(), "len-words", "3"), "");
    ASSERT_NE(s->words, nullptr);
    EXPECT_EQ(s->num_words, 3u);
    for (const char *name : {"words[0]", "words[1]", "words[2]"}) {
        EXPECT_EQ(print(dev.get(), name), "0") << name;
        EXPECT_STREQ(object_property_get_type(dev.get(), name, nullptr), "uint32");
    }
    EXPECT_EQ(object_property_find(dev.get(), "words[3]", nullptr), nullptr);
    EXPECT_EQ(parse(dev.get(), "words[2]", "77"), "");
    EXPECT_EQ(s->words[2], 77u);
    EXPECT_EQ(parse(dev.get(), "words[0]", "0x100000000"), "Parameter 'words[0]' expects uint32_t");

    // Owned element values are released with the device.
    ASSERT_EQ(parse(dev.get(), "len-names", "2"), "");
    EXPECT_EQ(parse(dev.get(), "names[1]", "second"), "");
    EXPECT_STREQ(s->names[1], "second");
    EXPECT_EQ(print(dev.get(), "names[0]"), "");
}

TEST(ZdevProperties, ArrayLengthIsSetOnlyOnceButZeroAnyNumberOfTimes)
{
    DevPtr dev = new_dev();
    EXPECT_EQ(parse(dev.get(), "len-words", "0"), "");
    EXPECT_EQ(parse(dev.get(), "len-words", "0"), "");
    EXPECT_EQ(parse(dev.get(), "len-words", "2"), "");
    for (const char *again : {"2", "0"}) {
        EXPECT_EQ(parse(dev.get(), "len-words", again),
                  "array size property len-words may not be set more than once");
    }
    EXPECT_EQ(ZP_DEV(dev.get())->num_words, 2u);
}

// 2^28 eight-byte elements are 2 GiB, past what a block may hold.
TEST(ZdevProperties, ArrayLengthWhoseByteSizeOverflowsIsRefused)
{
    DevPtr dev = new_dev();
    EXPECT_EQ(parse(dev.get(), "len-big", "268435456"),
              "Property 'zp-dev.len-big' doesn't take value '268435456'");
    ZpDev *s = ZP_DEV(dev.get());
    EXPECT_EQ(s->num_big, 0u);
    EXPECT_EQ(s->big, nullptr);
    EXPECT_EQ(object_property_find(dev.get(), "big[0]", nullptr), nullptr);
    // One element less fits, and the length can still be set.
    EXPECT_EQ(parse(dev.get(), "len-big", "4"), "");
    EXPECT_EQ(s->num_big, 4u);
}

TEST(ZdevProperties, DerivedClassGetsItsOwnAndItsAncestorsEntries)
{
    DevPtr dev = new_dev(TYPE_ZP_CHILD);
    EXPECT_EQ(print(dev.get(), "extra"), "9");
    EXPECT_EQ(print(dev.get(), "u8"), "7");
    Device *d = DEVICE(dev.get());
    EXPECT_EQ(zdev_prop_find(d, "extra")->info, &zdev_prop_uint8);
    EXPECT_EQ(zdev_prop_find(d, "mac")->info, &zdev_prop_macaddr);
    // Properties of "device" itself are not static entries.
    EXPECT_EQ(zdev_prop_find(d, "realized"), nullptr);
    EXPECT_EQ(zdev_prop_find(d, "nope"), nullptr);
}

TEST(ZdevProperties, BoardCodeSetters)
{
    DevPtr dev = new_dev();
    Device *d = DEVICE(dev.get());
    ZpDev *s = ZP_DEV(dev.get());
    zdev_prop_set_bit(d, "bit3", false);
    zdev_prop_set_uint8(d, "u8", 200);
    zdev_prop_set_uint16(d, "u16", 65535);
    zdev_prop_set_uint32(d, "u32", 0x80000000u);
    zdev_prop_set_int32(d, "i32", INT32_MIN);
    zdev_prop_set_uint64(d, "u64", UINT64_MAX - 1);
    zdev_prop_set_string(d, "str", "text");
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
    zdev_prop_set_macaddr(d, "mac", mac);
    zdev_prop_set_enum(d, "werror", BLOCKDEV_ON_ERROR_IGNORE);
    int token;
    zdev_prop_set_ptr(d, "ptr", &token);

    EXPECT_EQ(s->flags & (1u << 3), 0u);
    EXPECT_EQ(s->u8, 200);
    EXPECT_EQ(s->u16, 65535);
    EXPECT_EQ(s->u32, 0x80000000u);
    EXPECT_EQ(s->i32, INT32_MIN);
    EXPECT_EQ(s->u64, UINT64_MAX - 1);
    EXPECT_STREQ(s->str, "text");
    EXPECT_EQ(print(dev.get(), "mac"), "52:54:00:ab:cd:ef");
    EXPECT_EQ(s->werror, BLOCKDEV_ON_ERROR_IGNORE);
    EXPECT_EQ(s->ptr, &token);
}

TEST(ZdevPropertiesDeath, BoardCodeSettersAbortOnErrors)
{
    DevPtr dev = new_dev();
    Device *d = DEVICE(dev.get());
    EXPECT_DEATH(zdev_prop_set_string(d, "mac", "bad"),
                 "Property 'zp-dev.mac' doesn't take value 'bad'");
    EXPECT_DEATH(zdev_prop_set_ptr(d, "u8", nullptr), "prop && prop->info == &zdev_prop_ptr");
    EXPECT_DEATH(zdev_prop_set_uint8(d, "nope", 1), "Property '.nope' not found");
}

TEST(ZdevProperties, ErrorTextsOfPropertyErrorCodes)
{
    DevPtr dev = new_dev();
    const DeviceProperty *prop = zdev_prop_find(DEVICE(dev.get()), "str");
    struct Case {
        int code;
        const char *message;
    };
    const Case cases[] = {
        {-EEXIST, "Property 'zp-dev.str' can't take value 'v', it's in use"},
        {-ENOENT, "Property 'zp-dev.str' can't find value 'v'"},
        {-EINVAL, "Property 'zp-dev.str' doesn't take value 'v'"},
        {-EBUSY, "Property 'zp-dev.str' doesn't take value 'v'"},
        {0, ""},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        error_set_from_zdev_prop_error(&err, c.code, DEVICE(dev.get()), prop, "v");
        EXPECT_EQ(take_error(err), c.message) << c.code;
    }
}

} // namespace
