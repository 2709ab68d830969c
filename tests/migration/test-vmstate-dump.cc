// The saved-state description dump over test device types: must-exist
// fields are left out (an empty "Fields" stays), an abstract type with a
// description is listed, a type without one is not, and nested
// descriptions and exists tests show inside their fields.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/boards.h"
#include "hw/zdev-core.h"
#include "migration/vmstate-dump.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zlist.h"
#include "zom/object.h"

namespace {

struct DumpRecord {
    uint32_t a;
    uint32_t b;
};

bool always(void *opaque, int version_id)
{
    return true;
}

const VMStateField checks_only_fields[] = {
    VMStateField{.name = "check", .flags = VMS_MUST_EXIST, .field_exists = always},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_checks_only = {
    .name = "checks-only",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = checks_only_fields,
};

const VMStateField inner_fields[] = {VMSTATE_UINT32(b, DumpRecord), VMSTATE_END_OF_LIST()};

const VMStateDescription vmstate_inner = {
    .name = "inner",
    .version_id = 4,
    .minimum_version_id = 2,
    .fields = inner_fields,
};

const VMStateField outer_fields[] = {
    VMSTATE_UINT32_V(a, DumpRecord, 3),
    VMStateField{.name = "nested",
                 .size = sizeof(DumpRecord),
                 .info = nullptr,
                 .flags = VMS_STRUCT,
                 .vmsd = &vmstate_inner,
                 .field_exists = always},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_outer = {
    .name = "outer",
    .version_id = 5,
    .minimum_version_id = 3,
    .fields = outer_fields,
};

void abstract_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->vmsd = &vmstate_checks_only;
}

void outer_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->vmsd = &vmstate_outer;
}

const TypeRegistration dump_test_types[] = {
    {.name = "dump-test-abstract",
     .parent = TYPE_DEVICE,
     .abstract = true,
     .class_init = abstract_class_init},
    {.name = "dump-test-outer", .parent = TYPE_DEVICE, .class_init = outer_class_init},
    {.name = "dump-test-plain", .parent = TYPE_DEVICE},
};

void dump_test_register_types()
{
    type_register_static_array(dump_test_types, ARRAY_SIZE(dump_test_types));
}

type_init(dump_test_register_types)

    ZDict *dump()
{
    static bool once = (module_call_init(MODULE_INIT_ZOM), true);
    (void)once;
    if (!current_machine) {
        current_machine = MACHINE(object_new(MACHINE_TYPE_NAME("none")));
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    dump_vmstate_json_to_file(out);
    ZObject *doc = zobject_from_json(buf, &error_abort);
    free(buf);
    return zobject_to<ZDict>(doc);
}

ZDict *first_field(ZDict *description)
{
    ZList *fields = zdict_get_zlist(description, "Fields");
    return zobject_to<ZDict>(zlist_peek(fields));
}

TEST(VMStateDumpTest, DevicesWithDescriptionsAreListed)
{
    ZDict *doc = dump();
    EXPECT_STREQ(zdict_get_str(zdict_get_zdict(doc, "vmschkmachine"), "Name"), "none");
    EXPECT_FALSE(zdict_haskey(doc, "dump-test-plain"));

    ZDict *abstract = zdict_get_zdict(doc, "dump-test-abstract");
    ASSERT_NE(abstract, nullptr);
    ZDict *desc = zdict_get_zdict(abstract, "Description");
    EXPECT_STREQ(zdict_get_str(desc, "name"), "checks-only");
    EXPECT_TRUE(zlist_empty(zdict_get_zlist(desc, "Fields")));

    ZDict *outer = zdict_get_zdict(doc, "dump-test-outer");
    ASSERT_NE(outer, nullptr);
    EXPECT_STREQ(zdict_get_str(outer, "Name"), "dump-test-outer");
    EXPECT_EQ(zdict_get_int(outer, "version_id"), 5);
    EXPECT_EQ(zdict_get_int(outer, "minimum_version_id"), 3);
    ZDict *fields_owner = zdict_get_zdict(outer, "Description");
    ZList *fields = zdict_get_zlist(fields_owner, "Fields");
    ASSERT_EQ(zlist_size(fields), 2u);
    ZDict *a = first_field(fields_owner);
    EXPECT_STREQ(zdict_get_str(a, "field"), "a");
    EXPECT_EQ(zdict_get_int(a, "version_id"), 3);
    EXPECT_FALSE(zdict_get_bool(a, "field_exists"));
    EXPECT_EQ(zdict_get_int(a, "size"), 4);
    EXPECT_FALSE(zdict_haskey(a, "Description"));

    ZDict *nested = zobject_to<ZDict>(zlist_entry_obj(zlist_next(zlist_first(fields))));
    EXPECT_TRUE(zdict_get_bool(nested, "field_exists"));
    ZDict *inner = zdict_get_zdict(nested, "Description");
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(zdict_get_str(inner, "name"), "inner");
    EXPECT_EQ(zdict_get_int(inner, "version_id"), 4);
    EXPECT_EQ(zdict_get_int(inner, "minimum_version_id"), 2);
    zobject_unref(doc);
}

} // namespace
