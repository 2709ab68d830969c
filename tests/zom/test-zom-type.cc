// Type registry: lazy class building, interfaces, abstract types, class
// lists.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zom-test.h"
#include "zom/object-interfaces.h"

namespace {

std::vector<std::string> class_log;

// A class that records its own slots, to see what is copied from parents.
struct LogClass {
    ObjectClass parent_class;
    int depth;
    const char *base_seen;
};

void log_class_init(ObjectClass *klass, void *data)
{
    auto *lc = reinterpret_cast<LogClass *>(klass);
    lc->depth++;
    class_log.push_back(std::string("init ") + object_class_get_name(klass) + " " +
                        static_cast<const char *>(data));
}

void log_class_base_init(ObjectClass *klass, void *data)
{
    reinterpret_cast<LogClass *>(klass)->base_seen = static_cast<const char *>(data);
    class_log.push_back(std::string("base ") + object_class_get_name(klass) + " " +
                        static_cast<const char *>(data));
}

// zt-a <- zt-b <- zt-c; zt-a's base init runs for b and c only.
const TypeRegistration chain_types[] = {
    {.name = "zt-a",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Object),
     .class_size = sizeof(LogClass),
     .class_init = log_class_init,
     .class_base_init = log_class_base_init,
     .class_data = const_cast<char *>("data-a")},
    {.name = "zt-b",
     .parent = "zt-a",
     .class_init = log_class_init,
     .class_data = const_cast<char *>("data-b")},
    {.name = "zt-c",
     .parent = "zt-b",
     .class_init = log_class_init,
     .class_data = const_cast<char *>("data-c")},
};

// Interfaces: zt-if-b derives from zt-if-a.  Each carries one slot.
struct ZtIfClass {
    InterfaceClass parent_class;
    int slot;
};

const InterfaceRegistration if_a_only[] = {{"zt-if-a"}, {}};
const InterfaceRegistration if_b_then_a[] = {{"zt-if-b"}, {"zt-if-a"}, {}};
const InterfaceRegistration if_a_then_b[] = {{"zt-if-a"}, {"zt-if-b"}, {}};

void impl_class_init(ObjectClass *klass, void *data)
{
    auto *ic = OBJECT_CLASS_CHECK(ZtIfClass, klass, "zt-if-a");
    ic->slot = 42;
}

const TypeRegistration interface_types[] = {
    {.name = "zt-if-a", .parent = TYPE_INTERFACE, .class_size = sizeof(ZtIfClass)},
    {.name = "zt-if-b", .parent = "zt-if-a"},
    {.name = "zt-impl",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Object),
     .class_init = impl_class_init,
     .interfaces = if_a_only},
    // Lists the interface its parent already has.
    {.name = "zt-impl-again", .parent = "zt-impl", .interfaces = if_a_only},
    {.name = "zt-impl-ba",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Object),
     .interfaces = if_b_then_a},
    {.name = "zt-impl-ab",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Object),
     .interfaces = if_a_then_b},
    // Not abstract by its record, but nothing up the chain gives a size.
    {.name = "zt-sizeless", .parent = "zt-if-a"},
};

// Names chosen to show the case-folded order; all implement zt-if-sort.
const InterfaceRegistration if_sort[] = {{"zt-if-sort"}, {}};
const TypeRegistration sort_types[] = {
    {.name = "zt-if-sort", .parent = TYPE_INTERFACE},
    {.name = "abd", .parent = TYPE_OBJECT, .instance_size = sizeof(Object), .interfaces = if_sort},
    {.name = "Abc", .parent = TYPE_OBJECT, .instance_size = sizeof(Object), .interfaces = if_sort},
    {.name = "aB", .parent = TYPE_OBJECT, .instance_size = sizeof(Object), .interfaces = if_sort},
    {.name = "a_b", .parent = TYPE_OBJECT, .instance_size = sizeof(Object), .interfaces = if_sort},
    {.name = "abstract-sorted",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Object),
     .abstract = true,
     .interfaces = if_sort},
};

void register_test_types()
{
    type_register_static_array(chain_types, ARRAY_SIZE(chain_types));
    type_register_static_array(interface_types, ARRAY_SIZE(interface_types));
    type_register_static_array(sort_types, ARRAY_SIZE(sort_types));
}

} // namespace

type_init(register_test_types)

namespace {

class ZomTypeTest : public ::testing::Test {
protected:
    void SetUp() override { zom_test_init(); }
};

TEST_F(ZomTypeTest, ClassesAreBuiltLazilyParentFirst)
{
    class_log.clear();
    ObjectClass *c = object_class_by_name("zt-c");
    ASSERT_NE(c, nullptr);
    // Each ancestor's class is built before its descendant's; the base
    // init of zt-a runs for each descendant with that descendant's data,
    // before its class_init, and never for zt-a itself.
    const std::vector<std::string> expected = {
        "init zt-a data-a", "base zt-b data-b", "init zt-b data-b",
        "base zt-c data-c", "init zt-c data-c",
    };
    EXPECT_EQ(class_log, expected);

    // The parent's class record was copied before class_init ran.
    EXPECT_EQ(reinterpret_cast<LogClass *>(c)->depth, 3);
    EXPECT_STREQ(reinterpret_cast<LogClass *>(c)->base_seen, "data-c");
    EXPECT_EQ(reinterpret_cast<LogClass *>(object_class_by_name("zt-a"))->base_seen, nullptr);

    // Built once.
    class_log.clear();
    EXPECT_EQ(object_class_by_name("zt-c"), c);
    EXPECT_TRUE(class_log.empty());

    EXPECT_EQ(object_class_get_parent(c), object_class_by_name("zt-b"));
    EXPECT_EQ(object_class_get_parent(object_class_by_name(TYPE_OBJECT)), nullptr);
    EXPECT_STREQ(object_class_get_name(c), "zt-c");
}

TEST_F(ZomTypeTest, SizesAreInherited)
{
    EXPECT_EQ(type_class_get_size(type_get_by_name("zt-c")), sizeof(LogClass));
    EXPECT_EQ(type_object_get_size(type_get_by_name("zt-c")), sizeof(Object));
    EXPECT_EQ(type_class_get_size(type_get_by_name(TYPE_OBJECT)), sizeof(ObjectClass));
    EXPECT_EQ(type_class_get_size(type_get_by_name(TYPE_USER_CREATABLE)),
              sizeof(UserCreatableClass));
    EXPECT_EQ(object_type_get_instance_size(TYPE_CONTAINER), sizeof(Object));
    EXPECT_EQ(type_get_parent(type_get_by_name("zt-b")), type_get_by_name("zt-a"));
    EXPECT_FALSE(type_has_parent(type_get_by_name(TYPE_OBJECT)));
}

TEST_F(ZomTypeTest, UnknownNamesGiveNothing)
{
    EXPECT_EQ(type_get_by_name(nullptr), nullptr);
    EXPECT_EQ(type_get_by_name("zt-no-such-type"), nullptr);
    EXPECT_EQ(object_class_by_name("zt-no-such-type"), nullptr);
}

TEST_F(ZomTypeTest, AbstractTypes)
{
    const struct {
        const char *name;
        bool abstract;
    } cases[] = {
        {TYPE_OBJECT, true},
        {TYPE_INTERFACE, true},
        {TYPE_USER_CREATABLE, true},
        {TYPE_CONTAINER, false},
        {"zt-c", false},
        // Abstract through its zero size, not through its record.
        {"zt-sizeless", true},
        {"abstract-sorted", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(object_class_is_abstract(object_class_by_name(c.name)), c.abstract);
    }
}

TEST_F(ZomTypeTest, InterfaceRecords)
{
    const struct {
        const char *type;
        unsigned records;
        bool casts_to_a;
        bool casts_to_b;
    } cases[] = {
        {"zt-impl", 1, true, false},
        // The inherited record is the only one.
        {"zt-impl-again", 1, true, false},
        // B first: A is then already covered by B's record.
        {"zt-impl-ba", 1, true, true},
        // A first, then B: two records descend from A, so a cast to A is
        // ambiguous.
        {"zt-impl-ab", 2, false, true},
        {"zt-c", 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        ObjectClass *k = object_class_by_name(c.type);
        EXPECT_EQ(g_slist_length(k->interfaces), c.records);
        EXPECT_EQ(object_class_dynamic_cast(k, "zt-if-a") != nullptr, c.casts_to_a);
        EXPECT_EQ(object_class_dynamic_cast(k, "zt-if-b") != nullptr, c.casts_to_b);
    }
}

TEST_F(ZomTypeTest, InterfaceCastReachesThePerClassRecord)
{
    ObjectClass *impl = object_class_by_name("zt-impl");
    ObjectClass *again = object_class_by_name("zt-impl-again");
    auto *impl_if = reinterpret_cast<ZtIfClass *>(object_class_dynamic_cast(impl, "zt-if-a"));
    auto *again_if = reinterpret_cast<ZtIfClass *>(object_class_dynamic_cast(again, "zt-if-a"));
    ASSERT_NE(impl_if, nullptr);
    ASSERT_NE(again_if, nullptr);

    // Each class has its own copy, filled from the parent's.
    EXPECT_NE(impl_if, again_if);
    EXPECT_EQ(impl_if->slot, 42);
    EXPECT_EQ(again_if->slot, 42);
    EXPECT_EQ(impl_if->parent_class.concrete_class, impl);
    EXPECT_EQ(again_if->parent_class.concrete_class, again);
    EXPECT_EQ(impl_if->parent_class.interface_type, type_get_by_name("zt-if-a"));

    // The hidden record types cannot be found by name.
    EXPECT_EQ(type_get_by_name("zt-impl::zt-if-a"), nullptr);
    // The interface record casts to its own interface.
    EXPECT_EQ(object_class_dynamic_cast(&impl_if->parent_class.parent_class, "zt-if-a"),
              &impl_if->parent_class.parent_class);
}

TEST_F(ZomTypeTest, ClassListsFilterAndSort)
{
    GSList *list = object_class_get_list_sorted("zt-if-sort", false);
    std::vector<std::string> names;
    for (GSList *e = list; e; e = e->next) {
        names.push_back(object_class_get_name(static_cast<ObjectClass *>(e->data)));
    }
    g_slist_free(list);
    const std::vector<std::string> expected = {"a_b", "aB", "Abc", "abd"};
    EXPECT_EQ(names, expected);

    // With abstract classes: the abstract implementer and the interface
    // itself.
    list = object_class_get_list("zt-if-sort", true);
    EXPECT_EQ(g_slist_length(list), 6u);
    EXPECT_NE(g_slist_find(list, object_class_by_name("zt-if-sort")), nullptr);
    g_slist_free(list);

    // Without a filter every class is visited.
    list = object_class_get_list(nullptr, true);
    EXPECT_NE(g_slist_find(list, object_class_by_name(TYPE_INTERFACE)), nullptr);
    EXPECT_NE(g_slist_find(list, object_class_by_name("zt-c")), nullptr);
    g_slist_free(list);
}

TEST_F(ZomTypeTest, TypeIsAncestor)
{
    TypeRecord *c = type_get_by_name("zt-c");
    EXPECT_TRUE(type_is_ancestor(c, c));
    EXPECT_TRUE(type_is_ancestor(c, type_get_by_name(TYPE_OBJECT)));
    EXPECT_FALSE(type_is_ancestor(type_get_by_name("zt-a"), c));
    EXPECT_FALSE(type_is_ancestor(c, type_get_by_name(TYPE_INTERFACE)));
}

using ZomTypeDeathTest = ZomTypeTest;

TEST_F(ZomTypeDeathTest, DuplicateNameAborts)
{
    static const TypeRegistration dup = {
        .name = TYPE_CONTAINER, .parent = TYPE_OBJECT, .instance_size = sizeof(Object)};
    EXPECT_DEATH(type_register_static(&dup), "^Registering `container' which already exists\n");
}

TEST_F(ZomTypeDeathTest, UnregisteredParentAsserts)
{
    static const TypeRegistration orphan = {
        .name = "zt-orphan", .parent = "zt-no-such-parent", .instance_size = sizeof(Object)};
    EXPECT_DEATH(
        {
            type_register_static(&orphan);
            object_class_by_name("zt-orphan");
        },
        "parent_type != NULL");
}

TEST_F(ZomTypeDeathTest, RegisteringWhileEnumeratingAsserts)
{
    static const TypeRegistration late = {
        .name = "zt-late", .parent = TYPE_OBJECT, .instance_size = sizeof(Object)};
    EXPECT_DEATH(object_class_foreach([](ObjectClass *, void *) { type_register_static(&late); },
                                      nullptr, true, nullptr),
                 "!enumerating_types");
}

} // namespace
