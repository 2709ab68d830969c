// Properties, children, links, canonical and partial paths, containers.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "zapi/string-input-visitor.h"
#include "zapi/visitor.h"
#include "zom-test.h"

namespace {

// Instance layout of zp-node. The Object must stay the first member, because the tests
// reinterpret_cast an Object pointer to Node. target is the storage that the link properties read
// and write through its address, so its value can be compared directly with what the property
// reports.
struct Node {
    Object parent_obj;
    Object *target;
};

// Written by the unparent hook. SetUp resets the count but not the seen parent, so
// unparent_parent_seen only means something once the count shows that the hook ran in this test.
int unparent_calls;
Object *unparent_parent_seen;

// Saves the parent pointer as it is at the moment of the call. That is how a test can tell whether
// the hook runs before or after the child is detached.
void node_unparent(Object *obj)
{
    unparent_calls++;
    unparent_parent_seen = obj->parent;
}

// Runs when the zp-node class is built, so "class-prop" lives in that class's table and not in any
// instance. zp-sub has no class_init of its own and gets both the hook and the property by
// inheritance.
void node_class_init(ObjectClass *klass, void *data)
{
    klass->unparent = node_unparent;
    object_class_property_add(klass, "class-prop", "string", nullptr, nullptr, nullptr, nullptr,
                              &error_abort);
}

// zp-sub gives no instance size and takes that of zp-node, so its instances can be cast to Node as
// well. zp-other is a sibling outside that chain, which makes it the wrong type for a
// link<zp-node>.
const TypeRegistration test_types[] = {
    {.name = "zp-node",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Node),
     .class_init = node_class_init},
    {.name = "zp-sub", .parent = "zp-node"},
    {.name = "zp-other", .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
    // Only ever instantiated where a test wants it to be unique.
    {.name = "zp-rare", .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
};

void register_test_types()
{
    type_register_static_array(test_types, ARRAY_SIZE(test_types));
}

} // namespace

type_init(register_test_types)

namespace {

// The last value offered to recording_check. Null is both the reset state and the value seen when
// a link is cleared, so a test must first see a real target here before a null proves anything.
Object *check_seen;
int check_calls;

// Leaves errp untouched, which lets the link change go ahead.
void recording_check(const Object *obj, const char *name, Object *val, Error **errp)
{
    check_calls++;
    check_seen = val;
}

// Setting an error is what vetoes the change; the hook has no return value.
void refusing_check(const Object *obj, const char *name, Object *val, Error **errp)
{
    error_set_generic(errp, "refused");
}

// Each test builds its tree below its own node "/zp-test".
class ZomPropertyTest : public ::testing::Test {
protected:
    // The child property takes its own reference, so the one from object_new is dropped at once
    // and top stays valid until TearDown. The counter is cleared here because the previous test's
    // TearDown unparents a zp-node too and so runs the hook.
    void SetUp() override
    {
        zom_test_init();
        top = object_new("zp-node");
        object_property_add_child(object_get_root(), "zp-test", top, &error_abort);
        object_unref(top);
        unparent_calls = 0;
        check_calls = 0;
        check_seen = nullptr;
    }
    // Frees the name "zp-test" for the next SetUp. If it were still taken, the add there would
    // fail as a duplicate and error_abort would end the run.
    void TearDown() override { object_unparent(top); }

    // A new child of parent, owned by the child property.
    Object *add(Object *parent, const char *name, const char *type = "zp-node")
    {
        // The returned pointer is borrowed: after the unref the child property holds the only
        // reference, so the object lives no longer than that property unless something else refers
        // to it. Callers must not unref it.
        Object *obj = object_new(type);
        object_property_add_child(parent, name, obj, &error_abort);
        object_unref(obj);
        return obj;
    }

    // Copies the path so that callers have nothing to free. The object must be reachable from the
    // root, since object_get_canonical_path asserts on a tree that does not end there.
    std::string path_of(Object *obj)
    {
        char *p = object_get_canonical_path(obj);
        std::string s = p;
        g_free(p);
        return s;
    }

    // Sets a property from text through a string visitor and returns the error message, or an
    // empty string on success. Tests therefore compare with "" to check that a set worked.
    std::string set_text(Object *obj, const char *name, const char *text)
    {
        Error *err = nullptr;
        Visitor *v = string_input_visitor_new(text);
        object_property_set(obj, v, name, &err);
        visit_free(v);
        return take_error(err);
    }

    Object *top = nullptr;
};

// Adds an instance property with no accessors or release hook. The result is null on failure, and
// its name can differ from the one asked for when that ends in "[*]".
ObjectProperty *add_plain(Object *obj, const char *name, Error **errp)
{
    return object_property_add(obj, name, "string", nullptr, nullptr, nullptr, nullptr, errp);
}

TEST_F(ZomPropertyTest, StarNamesTakeTheFirstFreeIndex)
{
    EXPECT_STREQ(add_plain(top, "slot[*]", &error_abort)->name, "slot[0]");
    EXPECT_STREQ(add_plain(top, "slot[*]", &error_abort)->name, "slot[1]");
    EXPECT_STREQ(add_plain(top, "slot[*]", &error_abort)->name, "slot[2]");
    // Opens a gap at index 1 while 0 and 2 stay in use. The next add fills the gap and the one
    // after skips to 3, so the index comes from a search for a free name and not from a running
    // counter.
    object_property_del(top, "slot[1]", &error_abort);
    EXPECT_STREQ(add_plain(top, "slot[*]", &error_abort)->name, "slot[1]");
    EXPECT_STREQ(add_plain(top, "slot[*]", &error_abort)->name, "slot[3]");
}

TEST_F(ZomPropertyTest, DuplicatesAndClassProperties)
{
    Error *err = nullptr;
    add_plain(top, "foo", &error_abort);
    EXPECT_EQ(add_plain(top, "foo", &err), nullptr);
    EXPECT_EQ(take_error(err), "attempt to add duplicate property 'foo' to object (type 'zp-node')");

    // A class property, also an inherited one, blocks an instance property.
    Object *sub = add(top, "sub", "zp-sub");
    // The clash is with a property registered on zp-node, yet the message names the type of the
    // object being changed, zp-sub.
    EXPECT_EQ(add_plain(sub, "class-prop", &err), nullptr);
    EXPECT_EQ(take_error(err),
              "attempt to add duplicate property 'class-prop' to object (type 'zp-sub')");
    // The class form looks up the parent classes as well: zp-sub's own table has no "class-prop",
    // but the inherited one is enough to refuse it.
    EXPECT_EQ(object_class_property_add(object_get_class_of(sub), "class-prop", "string",
                                        nullptr, nullptr, nullptr, nullptr, &err),
              nullptr);
    EXPECT_EQ(take_error(err),
              "attempt to add duplicate property 'class-prop' to object (type 'zp-sub')");

    // A class property added after an instance property of the same name
    // is not refused; lookups then see the class property first.
    add_plain(sub, "late", &error_abort);
    // This changes the zp-sub class itself, and a class is built once per process. The property
    // outlives the test's objects, so tests that run later find "late" on their zp-sub instances
    // too.
    ObjectProperty *late = object_class_property_add(object_get_class_of(sub), "late", "bool",
                                                     nullptr, nullptr, nullptr, nullptr,
                                                     &error_abort);
    EXPECT_EQ(object_property_find(sub, "late", nullptr), late);

    // Only the object's own table can be deleted from.
    EXPECT_NE(object_property_find(sub, "class-prop", nullptr), nullptr);
    object_property_del(sub, "class-prop", &err);
    EXPECT_EQ(take_error(err), "Property '.class-prop' not found");
    object_property_del(sub, "no-such", &err);
    EXPECT_EQ(take_error(err), "Property '.no-such' not found");
    EXPECT_EQ(object_property_find(sub, "no-such", &err), nullptr);
    EXPECT_EQ(take_error(err), "Property '.no-such' not found");
}

// With no get or set hook the property exists but can be neither read nor written. The last check
// shows that an unknown name gives a different error, so the permission message implies that the
// lookup succeeded.
TEST_F(ZomPropertyTest, AccessWithoutHooksIsRefused)
{
    add_plain(top, "mute", &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(set_text(top, "mute", "x"), "Insufficient permission to perform this operation");
    EXPECT_EQ(object_property_print(top, "mute", false, &err), nullptr);
    EXPECT_EQ(take_error(err), "Insufficient permission to perform this operation");
    EXPECT_EQ(set_text(top, "absent", "x"), "Property '.absent' not found");
}

TEST_F(ZomPropertyTest, Descriptions)
{
    add_plain(top, "described", &error_abort);
    object_property_set_description(top, "described", "first", &error_abort);
    // A second description replaces the first instead of being refused.
    object_property_set_description(top, "described", "second", &error_abort);
    EXPECT_STREQ(object_property_find(top, "described", nullptr)->description, "second");

    Error *err = nullptr;
    // Only the class's own table counts for the class form.
    object_class_property_set_description(object_class_by_name("zp-sub"), "class-prop", "x",
                                          &err);
    EXPECT_EQ(take_error(err), "Property '.class-prop' not found");
}

TEST_F(ZomPropertyTest, IterationVisitsOwnThenClassTables)
{
    Object *sub = add(top, "sub", "zp-sub");
    add_plain(sub, "own1", &error_abort);
    add_plain(sub, "own2", &error_abort);

    std::vector<std::string> names;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, sub);
    // The iterator returns null once the object's table and the class tables are used up.
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        names.push_back(prop->name);
    }
    // Own properties (type is added by "object" to every instance), then
    // the class chain's; each exactly once.
    ASSERT_GE(names.size(), 4u);
    // Compared as a set because the order inside one table is not relied on, only that the first
    // three entries come from the object's own table.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 3),
              (std::set<std::string>{"own1", "own2", "type"}));
    EXPECT_EQ(std::count(names.begin(), names.end(), "class-prop"), 1);
    // Equal sizes mean that no name came up twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

    std::vector<std::string> class_names;
    // Starting from a class walks only class tables, so the inherited class-prop appears and an
    // instance's own1 does not.
    object_class_property_iter_init(&iter, object_class_by_name("zp-sub"));
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        class_names.push_back(prop->name);
    }
    EXPECT_EQ(std::count(class_names.begin(), class_names.end(), "class-prop"), 1);
    EXPECT_EQ(std::count(class_names.begin(), class_names.end(), "own1"), 0);
}

TEST_F(ZomPropertyTest, ChildrenOwnTheirObjects)
{
    Object *kid = add(top, "kid");
    EXPECT_STREQ(object_property_get_type(top, "kid", &error_abort), "child<zp-node>");
    EXPECT_EQ(kid->parent, top);
    // The single reference is the child property's; add has already dropped the creator's.
    EXPECT_EQ(kid->ref, 1u);
    EXPECT_EQ(path_of(kid), "/zp-test/kid");
    char *component = object_get_canonical_path_component(kid);
    EXPECT_STREQ(component, "kid");
    g_free(component);

    // Reading a child property gives the child's path; it cannot be set.
    char *text = object_property_print(top, "kid", false, &error_abort);
    EXPECT_STREQ(text, "/zp-test/kid");
    g_free(text);
    EXPECT_EQ(set_text(top, "kid", "/"), "Insufficient permission to perform this operation");

    Error *err = nullptr;
    // The new name is free, so the refusal comes from kid already having a parent. An object can
    // be the child of one parent only.
    object_property_add_child(top, "again", kid, &err);
    EXPECT_EQ(take_error(err), "child object is already parented");

    // A failed add takes no reference and leaves the child detached.
    Object *loose = object_new("zp-node");
    object_property_add_child(top, "kid", loose, &err);
    EXPECT_EQ(take_error(err), "attempt to add duplicate property 'kid' to object (type 'zp-node')");
    EXPECT_EQ(loose->parent, nullptr);
    EXPECT_EQ(loose->ref, 1u);
    // The failed add left ownership with the test, so the test has to drop the reference itself.
    object_unref(loose);

    // Deleting the property runs the class's unparent hook while the
    // child still has its parent.
    object_property_del(top, "kid", &error_abort);
    // A count of exactly one also shows that dropping loose above, which never had a parent, did
    // not run the hook. kid must not be used from here on, since its last reference went with the
    // property.
    EXPECT_EQ(unparent_calls, 1);
    EXPECT_EQ(unparent_parent_seen, top);
}

TEST_F(ZomPropertyTest, LinksSetByPath)
{
    Object *holder = add(top, "holder");
    Object *a = add(top, "zp-link-a", "zp-sub");
    Object *b = add(top, "zp-link-b", "zp-sub");
    auto *node = reinterpret_cast<Node *>(holder);
    // The property keeps the address of node->target, so that storage must last as long as the
    // property; here both belong to holder. The targets are zp-sub objects, which a link to
    // zp-node accepts as a subtype.
    object_property_add_link(holder, "peer", "zp-node", &node->target, recording_check,
                             OBJ_PROP_LINK_UNREF_ON_RELEASE, &error_abort);
    EXPECT_STREQ(object_property_get_type(holder, "peer", nullptr), "link<zp-node>");

    // Absolute, then partial.
    EXPECT_EQ(set_text(holder, "peer", "/zp-test/zp-link-a"), "");
    EXPECT_EQ(node->target, a);
    EXPECT_EQ(check_seen, a);
    // One reference from the child property and one from the link.
    EXPECT_EQ(a->ref, 2u);
    EXPECT_EQ(object_resolve_path_component(holder, "peer"), a);
    // A bare name works because it occurs once in the tree. Moving the link gives back the
    // reference on a and takes one on b, so the counts swap.
    EXPECT_EQ(set_text(holder, "peer", "zp-link-b"), "");
    EXPECT_EQ(node->target, b);
    EXPECT_EQ(a->ref, 1u);
    EXPECT_EQ(b->ref, 2u);

    char *text = object_property_print(holder, "peer", false, &error_abort);
    EXPECT_STREQ(text, "/zp-test/zp-link-b");
    g_free(text);

    // The empty text clears the link; the hook sees no target.
    EXPECT_EQ(set_text(holder, "peer", ""), "");
    EXPECT_EQ(node->target, nullptr);
    // check_seen last held b, so null here proves that the hook was called for the clear.
    EXPECT_EQ(check_seen, nullptr);
    EXPECT_EQ(b->ref, 1u);
    text = object_property_print(holder, "peer", false, &error_abort);
    EXPECT_STREQ(text, "");
    g_free(text);

    // Released with the flag: the target's reference goes with it.
    EXPECT_EQ(set_text(holder, "peer", "zp-link-a"), "");
    EXPECT_EQ(a->ref, 2u);
    object_property_del(holder, "peer", &error_abort);
    EXPECT_EQ(a->ref, 1u);
}

TEST_F(ZomPropertyTest, LinkErrorsLeaveTheTargetUnchanged)
{
    Object *holder = add(top, "holder");
    Object *a = add(top, "zp-err-a", "zp-sub");
    add(top, "zp-err-other", "zp-other");
    // Puts the same name at /zp-test/twin and /zp-test/zp-err-a/twin, so the partial path "twin"
    // has two matches.
    add(top, "twin");
    add(a, "twin");
    auto *node = reinterpret_cast<Node *>(holder);
    object_property_add_link(holder, "peer", "zp-node", &node->target, recording_check,
                             OBJ_PROP_LINK_UNREF_ON_RELEASE, &error_abort);
    // Gives the link a known target, against which each failing set below is compared.
    ASSERT_EQ(set_text(holder, "peer", "zp-err-a"), "");

    const struct {
        const char *path;
        const char *message;
        ErrorClass err_class;
    } cases[] = {
        {"zp-err-other", "Invalid parameter type for 'peer', expected: zp-node",
         ERROR_CLASS_GENERIC_ERROR},
        {"/zp-test/nowhere", "Device '/zp-test/nowhere' not found", ERROR_CLASS_DEVICE_NOT_FOUND},
        {"twin", "Path 'twin' does not uniquely identify an object", ERROR_CLASS_GENERIC_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Error *err = nullptr;
        // set_text is not used here because it returns only the message and the error class is
        // needed too. The class must be read before take_error consumes the error. The visitor is
        // freed before the ASSERT, which can leave the test early.
        Visitor *v = string_input_visitor_new(c.path);
        object_property_set(holder, v, "peer", &err);
        visit_free(v);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_class(err), c.err_class);
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_EQ(node->target, a);
    }

    // A refusing check leaves the link too.
    object_property_add_link(holder, "picky", "zp-node", &node->target, refusing_check, 0,
                             &error_abort);
    EXPECT_EQ(set_text(holder, "picky", ""), "refused");
    EXPECT_EQ(node->target, a);
}

TEST_F(ZomPropertyTest, ReadOnlyAndConstantLinks)
{
    Object *holder = add(top, "holder");
    Object *a = add(top, "ro-target");
    auto *node = reinterpret_cast<Node *>(holder);
    // Stored directly, so no reference is taken. That matches the flags of 0 below: releasing the
    // link must not drop a reference that it never had.
    node->target = a;
    // The null check hook is what makes this link read-only. It can still be resolved and read.
    object_property_add_link(holder, "ro", "zp-node", &node->target, nullptr, 0, &error_abort);
    EXPECT_EQ(set_text(holder, "ro", ""), "Insufficient permission to perform this operation");
    EXPECT_EQ(object_resolve_path_component(holder, "ro"), a);

    object_property_add_const_link(holder, "fixed", a, &error_abort);
    EXPECT_STREQ(object_property_get_type(holder, "fixed", nullptr), "link<zp-node>");
    EXPECT_EQ(object_resolve_path_component(holder, "fixed"), a);
    char *text = object_property_print(holder, "fixed", false, &error_abort);
    EXPECT_STREQ(text, "/zp-test/ro-target");
    g_free(text);
    // Neither link holds a reference, so the target has to outlive them by other means, here its
    // child property under top.
    EXPECT_EQ(a->ref, 1u);

    // Released without the flag: no reference is dropped.
    object_property_del(holder, "ro", &error_abort);
    EXPECT_EQ(a->ref, 1u);
}

// Empty components are skipped, so a doubled or trailing slash still reaches leaf. The type is a
// filter on the result: leaf is a zp-sub, so it passes for zp-node but gives null for zp-other.
TEST_F(ZomPropertyTest, AbsolutePaths)
{
    Object *mid = add(top, "mid");
    Object *leaf = add(mid, "leaf", "zp-sub");
    const struct {
        const char *path;
        const char *type;
        Object *result;
    } cases[] = {
        {"/", TYPE_OBJECT, object_get_root()},
        {"/zp-test/mid/leaf", "zp-node", leaf},
        {"/zp-test//mid/leaf", "zp-node", leaf},
        {"/zp-test/mid/leaf/", "zp-sub", leaf},
        {"/zp-test/mid/leaf", "zp-other", nullptr},
        {"/zp-test/mid/nothere", TYPE_OBJECT, nullptr},
        // A property that stands for no object.
        {"/zp-test/mid/type", TYPE_OBJECT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Starts as true so that a stray write of false would show.
        bool ambiguous = true;
        EXPECT_EQ(object_resolve_path_type(c.path, c.type, &ambiguous), c.result);
        // Absolute paths leave the flag alone.
        EXPECT_TRUE(ambiguous);
    }
    EXPECT_EQ(path_of(object_get_root()), "/");
    EXPECT_EQ(path_of(leaf), "/zp-test/mid/leaf");
}

TEST_F(ZomPropertyTest, PartialPaths)
{
    Object *mid = add(top, "zp-mid");
    Object *leaf = add(mid, "zp-leaf", "zp-sub");
    Object *holder = add(top, "zp-holder");
    // Left uninitialised, so the checks below rely on each partial lookup writing the flag, also
    // when it finds nothing.
    bool ambiguous;

    // A unique child name anywhere in the tree.
    EXPECT_EQ(object_resolve_path("zp-leaf", &ambiguous), leaf);
    EXPECT_FALSE(ambiguous);
    EXPECT_EQ(object_resolve_path("zp-mid/zp-leaf", &ambiguous), leaf);
    // The name matches but the type does not. A null result with a false flag means not found,
    // while null with true means more than one match.
    EXPECT_EQ(object_resolve_path_type("zp-leaf", "zp-other", &ambiguous), nullptr);
    EXPECT_FALSE(ambiguous);

    // Reaching the same object from a second node through a link is
    // ambiguous: the path counts starting nodes, not objects.
    object_property_add_const_link(holder, "zp-leaf", leaf, &error_abort);
    EXPECT_EQ(object_resolve_path("zp-leaf", &ambiguous), nullptr);
    EXPECT_TRUE(ambiguous);
    // The flag destination is optional.
    EXPECT_EQ(object_resolve_path("zp-leaf", nullptr), nullptr);
    object_property_del(holder, "zp-leaf", &error_abort);
    EXPECT_EQ(object_resolve_path("zp-leaf", &ambiguous), leaf);

    // The empty path: every node is a match for its own type.
    EXPECT_EQ(object_resolve_path_type("", "zp-rare", &ambiguous), nullptr);
    EXPECT_FALSE(ambiguous);
    Object *rare = add(mid, "zp-rare-1", "zp-rare");
    EXPECT_EQ(object_resolve_path_type("", "zp-rare", &ambiguous), rare);
    EXPECT_FALSE(ambiguous);
    add(holder, "zp-rare-2", "zp-rare");
    EXPECT_EQ(object_resolve_path_type("", "zp-rare", &ambiguous), nullptr);
    EXPECT_TRUE(ambiguous);
}

// Shared state for walk_fn. With stop_at left empty no child name in these tests matches it, so
// the walk runs to its end.
struct Walk {
    std::vector<std::string> seen;
    std::string stop_at;
};

// Records the child's name and returns nonzero to stop at stop_at. The 7 has no meaning beyond
// being recognisable when the walk hands it back to its caller.
int walk_fn(Object *child, void *opaque)
{
    auto *w = static_cast<Walk *>(opaque);
    char *c = object_get_canonical_path_component(child);
    w->seen.push_back(c);
    g_free(c);
    return w->seen.back() == w->stop_at ? 7 : 0;
}

TEST_F(ZomPropertyTest, ChildWalks)
{
    Object *a = add(top, "a");
    add(top, "b");
    add(a, "a1");
    add_plain(top, "not-a-child", &error_abort);

    Walk w;
    // Only direct children are visited: a1 lies one level deeper, and "not-a-child" is a property
    // without an object behind it.
    EXPECT_EQ(object_child_foreach(top, walk_fn, &w), 0);
    EXPECT_EQ(std::set<std::string>(w.seen.begin(), w.seen.end()),
              (std::set<std::string>{"a", "b"}));

    // Clears both the recorded names and stop_at.
    w = {};
    EXPECT_EQ(object_child_foreach_recursive(top, walk_fn, &w), 0);
    EXPECT_EQ(std::set<std::string>(w.seen.begin(), w.seen.end()),
              (std::set<std::string>{"a", "a1", "b"}));

    // A stop inside a nested walk ends only that walk.
    w = {};
    w.stop_at = "a1";
    // The walk below a stops at a1, but its 7 is not passed up, so the outer walk still visits b
    // and returns 0. That makes three names, whichever order a and b come in.
    EXPECT_EQ(object_child_foreach_recursive(top, walk_fn, &w), 0);
    EXPECT_EQ(w.seen.size(), 3u);
    w = {};
    w.stop_at = "a";
    // In a flat walk the callback's value becomes the result. How many names were seen is not
    // checked, since b may come before or after a.
    EXPECT_EQ(object_child_foreach(top, walk_fn, &w), 7);
}

TEST_F(ZomPropertyTest, ContainerGetMakesMissingContainers)
{
    // The path is taken relative to top despite its leading slash, and both missing levels are
    // created.
    Object *c = container_get(top, "/one/two");
    EXPECT_STREQ(object_get_type_name(c), TYPE_CONTAINER);
    EXPECT_EQ(path_of(c), "/zp-test/one/two");
    // Only the child property's reference is left, so the caller gets a borrowed pointer and must
    // not unref it.
    EXPECT_EQ(c->ref, 1u);
    EXPECT_EQ(container_get(top, "/one/two"), c);
    EXPECT_EQ(container_get(top, "/one"), c->parent);

    // An existing object of another type is returned as it is.
    Object *mid = add(top, "mid");
    EXPECT_EQ(container_get(top, "/mid"), mid);

    // Empty components name nothing: no container without a name.
    EXPECT_EQ(container_get(top, "//one//two/"), c);
    EXPECT_EQ(object_property_find(top, "", nullptr), nullptr);
    EXPECT_EQ(object_property_find(c, "", nullptr), nullptr);
    // With no components left, the starting object itself is returned.
    EXPECT_EQ(container_get(top, "/"), top);
}

TEST_F(ZomPropertyTest, Anchors)
{
    EXPECT_EQ(path_of(object_get_objects_root()), "/objects");
    EXPECT_EQ(object_get_objects_root(), object_get_objects_root());
    EXPECT_EQ(object_get_root()->parent, nullptr);

    // The internal root is a separate tree with no path to the main root. The last component of a
    // name needs only the direct parent and works there, but a full path asserts when it runs out
    // of parents, and a partial search from the main root does not find the object.
    Object *internal = object_get_internal_root();
    EXPECT_NE(internal, object_get_root());
    Object *hidden = object_new("zp-rare");
    object_property_add_child(internal, "zp-hidden", hidden, &error_abort);
    object_unref(hidden);
    char *component = object_get_canonical_path_component(hidden);
    EXPECT_STREQ(component, "zp-hidden");
    g_free(component);
    EXPECT_EQ(object_resolve_path("zp-hidden", nullptr), nullptr);
    // The death test runs its statement in a child process, so hidden is still intact here and has
    // to be detached below.
    EXPECT_DEATH(g_free(object_get_canonical_path(hidden)), "parent != NULL");
    // The internal root is not under top, so TearDown would not remove this child.
    object_unparent(hidden);
}

} // namespace
