// Objects: initialisation and finalisation order, references, casts and
// their caches, creation with properties.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zapi/visitor.h"
#include "zom-test.h"
#include "zom/object-interfaces.h"

namespace {

// Follows objects from creation to finalisation and checks casts, ownership and creation with
// properties. The hooks of the small test types append a line to the shared life_log, and the
// tests compare its contents to see which hooks ran and in what order. The fixture initialises the
// object system and empties the log before each test, and tests clear it again when only later
// events matter. References decide lifetime: a parent holds one on each child, and the final unref
// releases properties and children before the finalize hooks run.
std::vector<std::string> life_log;

// The parent object must stay the first member, since the hooks and tests cast between Object
// pointers and Life pointers without adjusting the address.
struct Life {
    Object parent_obj;
    uint32_t value;
};

// Extends Life in the same way, with its parent first. Nothing here sets child, so it shows
// whether new instances start out zeroed.
struct LifeChild {
    Life parent_obj;
    Object *child;
};

// Logs the type name the object reports while the parent's init runs. For a zl-child it is already
// "zl-child", not the type whose hook is running.
void life_init(Object *obj)
{
    life_log.push_back(std::string("init zl ") + object_get_type_name(obj));
}

void life_post_init(Object *obj)
{
    life_log.push_back("post zl");
}

void life_finalize(Object *obj)
{
    life_log.push_back("finalize zl");
}

void life_child_init(Object *obj)
{
    life_log.push_back("init zl-child");
}

void life_child_post_init(Object *obj)
{
    life_log.push_back("post zl-child");
}

void life_child_finalize(Object *obj)
{
    life_log.push_back("finalize zl-child");
}

void leaf_finalize(Object *obj)
{
    // Detached by now: the child property has dropped the parent.
    life_log.push_back(obj->parent ? "finalize leaf with parent" : "finalize leaf");
}

// Works as a property's release hook, so the log shows when the property itself goes away.
void logged_release(Object *obj, const char *name, void *opaque)
{
    life_log.push_back(std::string("release ") + name);
}

// Properties for object_new_with_props(): "value" is an unsigned number.
void life_get_value(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    visit_type_uint32(v, name, &reinterpret_cast<Life *>(obj)->value, errp);
}

void life_set_value(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // The call is the same as in the getter: the kind of visitor decides whether the field is read
    // or written.
    visit_type_uint32(v, name, &reinterpret_cast<Life *>(obj)->value, errp);
}

// The property is added to the class, not to each object, and zl-child inherits it: tests set
// "value" on zl-child objects too.
void life_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add(klass, "value", "uint32", life_get_value, life_set_value, nullptr,
                              nullptr, &error_abort);
}

// A user-creatable type whose completion fails for value 13.
void unlucky_complete(UserCreatable *uc, Error **errp)
{
    // Reads the value that the properties have set, so completion has to come after them. Value 13
    // gives a failure at this last step, when the object already exists.
    if (reinterpret_cast<Life *>(uc)->value == 13) {
        error_set_generic(errp, "unlucky");
    }
}

void unlucky_class_init(ObjectClass *klass, void *data)
{
    // The hook lives in the class's record for the interface, which the cast macro finds, and not
    // in the ObjectClass itself.
    USER_CREATABLE_CLASS(klass)->complete = unlucky_complete;
}

// The empty entry ends the list of interfaces.
const InterfaceRegistration uc_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

// Types that give no instance_size rely on their parent's: zl-unlucky has none, yet its instances
// are used as Life. A type that adds fields, as zl-child does, must state its own size.
const TypeRegistration test_types[] = {
    {.name = "zl",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Life),
     .instance_init = life_init,
     .instance_post_init = life_post_init,
     .instance_finalize = life_finalize,
     .class_init = life_class_init},
    {.name = "zl-child",
     .parent = "zl",
     .instance_size = sizeof(LifeChild),
     .instance_init = life_child_init,
     .instance_post_init = life_child_post_init,
     .instance_finalize = life_child_finalize},
    {.name = "zl-leaf",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Object),
     .instance_finalize = leaf_finalize},
    {.name = "zl-abstract", .parent = "zl", .abstract = true},
    {.name = "zl-unlucky",
     .parent = "zl",
     .class_init = unlucky_class_init,
     .interfaces = uc_interfaces},
    // Five levels, for the four-entry cast cache.
    {.name = "zc1", .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
    {.name = "zc2", .parent = "zc1"},
    {.name = "zc3", .parent = "zc2"},
    {.name = "zc4", .parent = "zc3"},
    {.name = "zc5", .parent = "zc4"},
};

void register_test_types()
{
    type_register_static_array(test_types, ARRAY_SIZE(test_types));
}

} // namespace

type_init(register_test_types)

namespace {

class ZomObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zom_test_init();
        // Cleared after the initialisation so that each test starts with an empty log.
        life_log.clear();
    }
};

// The count is atomic; returning it as uint32_t gives the checks a plain number to compare and
// print.
uint32_t refcount(Object *obj)
{
    return obj->ref;
}

TEST_F(ZomObjectTest, InitRunsRootDownAndPostInitOwnFirst)
{
    // Init hooks go from the base type to the derived one, so a child type can build on its
    // parent's state. Post-init hooks go the other way, starting with the object's own type.
    Object *obj = object_new("zl-child");
    const std::vector<std::string> expected = {
        "init zl zl-child", "init zl-child", "post zl-child", "post zl"};
    EXPECT_EQ(life_log, expected);
    EXPECT_EQ(refcount(obj), 1u);
    EXPECT_EQ(obj->parent, nullptr);
    EXPECT_EQ(reinterpret_cast<LifeChild *>(obj)->child, nullptr);
    object_unref(obj);
}

TEST_F(ZomObjectTest, FinalisationReleasesPropertiesAndChildrenBeforeFinalizeHooks)
{
    Object *obj = object_new("zl-child");
    Object *leaf = object_new("zl-leaf");
    object_property_add_child(obj, "leaf", leaf, &error_abort);
    // The parent took its own reference when the child was added, so the test can drop its one and
    // the count is left at 1.
    object_unref(leaf);
    object_property_add(obj, "hooked", "string", nullptr, nullptr, logged_release, nullptr,
                        &error_abort);
    EXPECT_EQ(refcount(leaf), 1u);

    life_log.clear();
    // An extra reference taken and dropped must log nothing; only the unref that reaches zero
    // finalises the object.
    object_ref(obj);
    object_unref(obj);
    EXPECT_TRUE(life_log.empty());
    object_unref(obj);

    // The two property releases come in table order; both come before the
    // type hooks, which run the type's own first.
    ASSERT_EQ(life_log.size(), 4u);
    std::vector<std::string> releases(life_log.begin(), life_log.begin() + 2);
    std::sort(releases.begin(), releases.end());
    EXPECT_EQ(releases, (std::vector<std::string>{"finalize leaf", "release hooked"}));
    EXPECT_EQ(life_log[2], "finalize zl-child");
    EXPECT_EQ(life_log[3], "finalize zl");
}

TEST_F(ZomObjectTest, CallerStorageIsFinalisedWithoutBeingFreed)
{
    // Storage larger than the instance: only the instance part is cleared.
    struct {
        Life life;
        uint32_t guard;
    } storage;
    // The fill pattern makes clearing visible: value must turn to 0 while the guard behind the
    // instance keeps its a5 bytes, even though the size passed in covers the guard too.
    memset(&storage, 0xa5, sizeof(storage));
    object_initialize(&storage, sizeof(storage), "zl");
    Object *obj = &storage.life.parent_obj;
    EXPECT_EQ(storage.life.value, 0u);
    EXPECT_EQ(storage.guard, 0xa5a5a5a5u);
    // With no free function set, the last unref runs the finalize hooks but leaves the memory to
    // its owner, here the stack.
    EXPECT_EQ(obj->free, nullptr);

    object_unref(obj);
    EXPECT_EQ(life_log.back(), "finalize zl");
    EXPECT_EQ(storage.guard, 0xa5a5a5a5u);
}

TEST_F(ZomObjectTest, UnparentDropsTheParentsReference)
{
    Object *parent = object_new("zl");
    Object *leaf = object_new("zl-leaf");
    object_property_add_child(parent, "leaf", leaf, &error_abort);
    // One reference is the test's and one the parent's.
    EXPECT_EQ(refcount(leaf), 2u);
    EXPECT_EQ(leaf->parent, parent);

    // Raises the count to 3, so that after unparenting takes away the parent's reference, 2 are
    // left and the leaf can still be inspected.
    object_ref(leaf);
    object_unparent(leaf);
    EXPECT_EQ(refcount(leaf), 2u);
    EXPECT_EQ(leaf->parent, nullptr);
    EXPECT_EQ(object_property_find(parent, "leaf", nullptr), nullptr);
    // A detached object: nothing to do.
    object_unparent(leaf);

    // Goes from 2 to 1 without finalising. The log is then cleared, and the next unref logs the
    // plain line, which shows that the parent link was already gone.
    object_unref(leaf);
    life_log.clear();
    object_unref(leaf);
    EXPECT_EQ(life_log, std::vector<std::string>{"finalize leaf"});
    object_unref(parent);
}

TEST_F(ZomObjectTest, NullIsIgnoredByRefAndUnref)
{
    object_ref(nullptr);
    object_unref(nullptr);
}

TEST_F(ZomObjectTest, TypeNameAndTypeProperty)
{
    Object *obj = object_new("zl-child");
    EXPECT_STREQ(object_get_type_name(obj), "zl-child");
    EXPECT_EQ(object_get_class_of(obj), object_class_by_name("zl-child"));
    char *type = object_property_get_str(obj, "type", &error_abort);
    EXPECT_STREQ(type, "zl-child");
    // The property getter returns an allocated string that the caller frees.
    g_free(type);
    object_unref(obj);
}

TEST_F(ZomObjectTest, PlainCasts)
{
    Object *obj = object_new("zl-child");
    EXPECT_EQ(object_dynamic_cast(obj, "zl"), obj);
    EXPECT_EQ(object_dynamic_cast(obj, TYPE_OBJECT), obj);
    // The plain cast answers with a null pointer, without aborting, for an unrelated type, for a
    // name that was never registered and for an interface the type does not implement.
    EXPECT_EQ(object_dynamic_cast(obj, "zl-leaf"), nullptr);
    EXPECT_EQ(object_dynamic_cast(obj, "zt-no-such-type"), nullptr);
    EXPECT_EQ(object_dynamic_cast(obj, TYPE_USER_CREATABLE), nullptr);
    EXPECT_EQ(object_dynamic_cast(nullptr, "zl"), nullptr);
    EXPECT_EQ(object_class_dynamic_cast(nullptr, "zl"), nullptr);
    object_unref(obj);
}

TEST_F(ZomObjectTest, CheckedCastsPassNullThrough)
{
    // A null pointer is not treated as a failed cast: the checked macros return it instead of
    // aborting.
    EXPECT_EQ(OBJECT_CHECK(Life, nullptr, "zl"), nullptr);
    EXPECT_EQ(OBJECT_CLASS_CHECK(ObjectClass, nullptr, "zl"), nullptr);
}

TEST_F(ZomObjectTest, ObjectCastCacheKeepsTheLastFourNames)
{
    // Same texts, other addresses: the cache compares addresses.
    static const char n1[] = "zc1", n2[] = "zc2", n3[] = "zc3", n4[] = "zc4", n5[] = "zc5";
    // A separate array guarantees a different address for the same text; identical string literals
    // might be merged into one.
    static const char n4_again[] = "zc4";
    Object *obj = object_new("zc5");
    // The cache belongs to the class, so checked casts of any other zc5 object would show up in it
    // as well.
    const char **cache = obj->klass->object_cast_cache;

    // New names enter at the end and push the others towards index 0, so after four casts n1 is
    // the oldest and the first to leave.
    for (const char *n : {n1, n2, n3, n4}) {
        EXPECT_EQ(object_dynamic_cast_assert(obj, n, __FILE__, __LINE__, __func__), obj);
    }
    EXPECT_EQ(std::vector<const char *>(cache, cache + 4),
              (std::vector<const char *>{n1, n2, n3, n4}));

    // A hit does not reorder.
    object_dynamic_cast_assert(obj, n2, __FILE__, __LINE__, __func__);
    EXPECT_EQ(std::vector<const char *>(cache, cache + 4),
              (std::vector<const char *>{n1, n2, n3, n4}));

    // A fifth name evicts the oldest.
    object_dynamic_cast_assert(obj, n5, __FILE__, __LINE__, __func__);
    EXPECT_EQ(std::vector<const char *>(cache, cache + 4),
              (std::vector<const char *>{n2, n3, n4, n5}));

    // An equal text at another address takes its own entry.
    object_dynamic_cast_assert(obj, n4_again, __FILE__, __LINE__, __func__);
    EXPECT_EQ(std::vector<const char *>(cache, cache + 4),
              (std::vector<const char *>{n3, n4, n5, n4_again}));
    object_unref(obj);
}

TEST_F(ZomObjectTest, ClassCastCachesOnlyTheClassItself)
{
    static const char uc[] = TYPE_USER_CREATABLE;
    static const char zl[] = "zl";
    ObjectClass *k = object_class_by_name("zl-unlucky");
    ObjectClass *iface = object_class_dynamic_cast_assert(k, uc, __FILE__, __LINE__, __func__);
    // Casting to an interface yields a separate class record, not k. If such a name were cached, a
    // later hit would wrongly return k itself.
    EXPECT_NE(iface, k);
    EXPECT_EQ(iface, object_class_dynamic_cast(k, TYPE_USER_CREATABLE));
    EXPECT_EQ(object_class_dynamic_cast_assert(k, zl, __FILE__, __LINE__, __func__), k);
    // Index 3 is the newest slot. It holds zl, whose cast gives back the same class, and the slot
    // before it shows that the interface name was not stored.
    EXPECT_EQ(k->class_cast_cache[3], zl);
    EXPECT_NE(k->class_cast_cache[2], uc);
    // Asked again, the interface record still comes back.
    EXPECT_EQ(object_class_dynamic_cast_assert(k, uc, __FILE__, __LINE__, __func__), iface);
}

TEST_F(ZomObjectTest, NewWithPropsMakesAChildAndSetsProperties)
{
    Object *parent = object_new("zl");
    Error *err = nullptr;
    // Names and values come as strings in pairs, and a null pointer ends the list. "0x20" is read
    // as hexadecimal, giving 32.
    Object *obj = object_new_with_props("zl-child", parent, "kid", &err, "value", "0x20",
                                        nullptr);
    ASSERT_NE(obj, nullptr) << take_error(err);
    EXPECT_EQ(reinterpret_cast<Life *>(obj)->value, 0x20u);
    EXPECT_EQ(obj->parent, parent);
    // Only the parent's reference is left.
    EXPECT_EQ(refcount(obj), 1u);
    EXPECT_EQ(object_resolve_path_component(parent, "kid"), obj);
    // The kid's only reference is the parent's, so this releases both objects.
    object_unref(parent);
}

TEST_F(ZomObjectTest, NewWithPropsFailuresLeaveNothingBehind)
{
    // The first two rows fail before an object exists, so nothing is finalised. The last two fail
    // after creation, one while setting the property and one at completion, so the unfinished
    // object must be finalised exactly once.
    const struct {
        const char *type;
        const char *value;
        const char *message;
        int finalized;
    } cases[] = {
        {"zt-no-such-type", "1", "invalid object type: zt-no-such-type", 0},
        {"zl-abstract", "1", "object type 'zl-abstract' is abstract", 0},
        {"zl", "x", "Parameter 'value' expects ", 1},
        {"zl-unlucky", "13", "unlucky", 1},
    };
    Object *parent = object_new("zl-leaf");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        life_log.clear();
        Error *err = nullptr;
        EXPECT_EQ(object_new_with_props(c.type, parent, "kid", &err, "value", c.value, nullptr),
                  nullptr);
        // Position 0 means that the error starts with the expected text, so a row may give only
        // the beginning of a message.
        EXPECT_EQ(take_error(err).find(c.message), 0u);
        EXPECT_EQ(std::count(life_log.begin(), life_log.end(), "finalize zl"), c.finalized);
        // The failed object must not stay behind as a child either, or the next round would find
        // the name "kid" taken.
        EXPECT_EQ(object_property_find(parent, "kid", nullptr), nullptr);
    }
    object_unref(parent);
}

TEST_F(ZomObjectTest, SetPropsStopsAtTheFirstError)
{
    Object *obj = object_new("zl");
    Error *err = nullptr;
    // Pairs are applied from left to right without undoing earlier ones: 7 is stored, the unknown
    // name stops the call, and the later 9 is never reached.
    EXPECT_EQ(object_set_props(obj, &err, "value", "7", "nothere", "1", "value", "9", nullptr),
              -1);
    EXPECT_EQ(take_error(err), "Property '.nothere' not found");
    EXPECT_EQ(reinterpret_cast<Life *>(obj)->value, 7u);
    EXPECT_EQ(object_set_props(obj, &err, "value", "9", nullptr), 0);
    EXPECT_EQ(reinterpret_cast<Life *>(obj)->value, 9u);
    object_unref(obj);
}

using ZomObjectDeathTest = ZomObjectTest;

TEST_F(ZomObjectDeathTest, FailedCastNamesTheCallSite)
{
    Object *obj = object_new("zl");
    // The + 2 counts from this line to the cast below, so the number must change if lines are
    // added or removed in between. The leading ^ ties the file name to the start of a line of
    // output.
    std::string expected = std::string("^") + __FILE__ + ":" + std::to_string(__LINE__ + 2) +
                           ":TestBody: Object 0x[0-9a-f]+ is not an instance of type zl-leaf\n";
    EXPECT_DEATH(OBJECT_CHECK(Object, obj, "zl-leaf"), expected);
    object_unref(obj);
}

TEST_F(ZomObjectDeathTest, FailedClassCastNamesTheCallSite)
{
    ObjectClass *k = object_class_by_name("zl");
    // Refers to the next line, where the cast must stay for the expected call site to match.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(OBJECT_CLASS_CHECK(ObjectClass, k, "zl-leaf"),
                 std::string(__FILE__) + ":" + std::to_string(line) +
                     ":TestBody: Object 0x[0-9a-f]+ is not an instance of type zl-leaf\n");
}

TEST_F(ZomObjectDeathTest, AmbiguousInterfaceCastAborts)
{
    // zl-if-b derives from zl-if-a, so zl-ab reaches zl-if-a through two interface records. With
    // no single answer, the plain cast returns a null pointer and the checked cast aborts.
    static const InterfaceRegistration ab[] = {{"zl-if-a"}, {"zl-if-b"}, {}};
    static const TypeRegistration types[] = {
        {.name = "zl-if-a", .parent = TYPE_INTERFACE},
        {.name = "zl-if-b", .parent = "zl-if-a"},
        {.name = "zl-ab", .parent = TYPE_OBJECT, .instance_size = sizeof(Object), .interfaces = ab},
    };
    type_register_static_array(types, ARRAY_SIZE(types));
    ObjectClass *k = object_class_by_name("zl-ab");
    EXPECT_EQ(object_class_dynamic_cast(k, "zl-if-a"), nullptr);
    EXPECT_DEATH(OBJECT_CLASS_CHECK(ObjectClass, k, "zl-if-a"),
                 "is not an instance of type zl-if-a");
}

TEST_F(ZomObjectDeathTest, AbstractTypesCannotBeInstantiated)
{
    EXPECT_DEATH(object_new("zl-abstract"), "abstract == false");
    // Interface types cannot be instantiated either, and they stop at the same assertion.
    EXPECT_DEATH(object_new(TYPE_USER_CREATABLE), "abstract == false");
}

TEST_F(ZomObjectDeathTest, SmallStorageAsserts)
{
    // A bare Object has no room for the value field that Life adds, so the size check must fail
    // before anything is written.
    Object storage;
    EXPECT_DEATH(object_initialize(&storage, sizeof(storage), "zl"), "size >= type->instance_size");
}

TEST_F(ZomObjectDeathTest, UnrefBelowZeroAsserts)
{
    // Storage on the stack is still there after finalisation, so the second unref can read the
    // zero count and reach the assertion. An object from object_new would already have been freed.
    Life storage;
    object_initialize(&storage, sizeof(storage), "zl");
    object_unref(&storage.parent_obj);
    EXPECT_DEATH(object_unref(&storage.parent_obj), "ref.load\\(\\) > 0");
}

} // namespace
