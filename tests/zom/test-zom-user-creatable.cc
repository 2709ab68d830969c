// User-creatable objects: object-add from value objects and from "-object"
// option sets, object-del, clean-up.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/option.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zom-test.h"
#include "zom/object-interfaces.h"

namespace {

// Checks the life of user-creatable objects: creation from a dictionary or an option set, refusal
// at several stages, deletion and final clean-up. A small backend type records what happens to it:
// setters append to a shared log, the finaliser bumps a shared counter, and two flags make
// completion fail or deletion be refused. Tests create objects through the fixture's helpers, then
// look them up by id in the objects container and compare reference counts and error texts. The
// log and the counter belong to the process, so the fixture resets them before each test.
std::vector<std::string> set_log;
// Tells a released instance from one that was merely detached, which a lookup by id can't show.
int finalized;

// The two strings are owned by the instance and freed in backend_finalize. The flags can be set
// through properties or directly by a test.
struct Backend {
    Object parent_obj;
    char *id;
    char *name;
    bool fail;
    bool busy;
    bool completed;
};

#define BACKEND(obj) OBJECT_CHECK(Backend, (obj), "zu-backend")

char *get_id(Object *obj, Error **errp)
{
    return g_strdup(BACKEND(obj)->id);
}

void set_id(Object *obj, const char *value, Error **errp)
{
    // Logs the id without its value, as the tests care about its place among the other sets.
    set_log.push_back("id");
    g_free(BACKEND(obj)->id);
    BACKEND(obj)->id = g_strdup(value);
}

char *get_name(Object *obj, Error **errp)
{
    return g_strdup(BACKEND(obj)->name);
}

void set_name(Object *obj, const char *value, Error **errp)
{
    set_log.push_back(std::string("name=") + value);
    g_free(BACKEND(obj)->name);
    BACKEND(obj)->name = g_strdup(value);
}

bool get_fail(Object *obj, Error **errp)
{
    return BACKEND(obj)->fail;
}

void set_fail(Object *obj, bool value, Error **errp)
{
    BACKEND(obj)->fail = value;
}

bool get_busy(Object *obj, Error **errp)
{
    return BACKEND(obj)->busy;
}

void set_busy(Object *obj, bool value, Error **errp)
{
    BACKEND(obj)->busy = value;
}

void backend_complete(UserCreatable *uc, Error **errp)
{
    Backend *b = BACKEND(uc);
    // Completion runs after the properties are set, so {'fail': true} in the same request already
    // takes effect here. The early return leaves completed false.
    if (b->fail) {
        error_set_generic(errp, "backend refused to start");
        return;
    }
    b->completed = true;
}

bool backend_can_be_deleted(UserCreatable *uc)
{
    return !BACKEND(uc)->busy;
}

void backend_finalize(Object *obj)
{
    // Counts objects whose creation failed halfway too, which is how the failure tests notice a
    // leak.
    finalized++;
    g_free(BACKEND(obj)->id);
    g_free(BACKEND(obj)->name);
}

void backend_class_init(ObjectClass *klass, void *data)
{
    // The hooks live in the interface's class record, which is reached from the type's own class
    // by this cast.
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = backend_complete;
    ucc->can_be_deleted = backend_can_be_deleted;
    object_class_property_add_str(klass, "id", get_id, set_id, &error_abort);
    object_class_property_add_str(klass, "name", get_name, set_name, &error_abort);
    object_class_property_add_bool(klass, "fail", get_fail, set_fail, &error_abort);
    object_class_property_add_bool(klass, "busy", get_busy, set_busy, &error_abort);
}

// No length goes with the list; the empty entry marks its end.
const InterfaceRegistration uc_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

// The three types cover the outcomes of a type check: one that can be created, one that is
// abstract although it inherits the interface, and one without the interface.
const TypeRegistration test_types[] = {
    {.name = "zu-backend",
     .parent = TYPE_OBJECT,
     .instance_size = sizeof(Backend),
     .instance_finalize = backend_finalize,
     .class_init = backend_class_init,
     .interfaces = uc_interfaces},
    {.name = "zu-abstract", .parent = "zu-backend", .abstract = true},
    {.name = "zu-plain", .parent = TYPE_OBJECT, .instance_size = sizeof(Object)},
};

void register_test_types()
{
    type_register_static_array(test_types, ARRAY_SIZE(test_types));
}

} // namespace

type_init(register_test_types)

namespace {

class ZomUserCreatableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zom_test_init();
        set_log.clear();
        finalized = 0;
    }
    void TearDown() override
    {
        // Leaves an empty "/objects" and no "-object" sets.
        user_creatable_cleanup();
        // Drops the sets a test has parsed, so an id such as "s3" can't reach the next test's
        // start-up pass.
        zyva_opts_reset(&zyva_object_opts);
    }

    // object-add: the keys of the dictionary name the properties, a
    // visitor over it supplies their values.
    Object *add(const char *type, const char *id, const char *json_props, Error **errp)
    {
        // Malformed JSON would be a mistake in the test itself, hence the abort. The failures
        // under test are reported through errp.
        ZDict *props = zobject_to<ZDict>(zobject_from_json(json_props, &error_abort));
        Visitor *v = zobject_input_visitor_new(props);
        // A successful result carries a reference that the caller must drop; a failure gives null.
        Object *obj = user_creatable_add_type(type, id, props, v, errp);
        visit_free(v);
        zobject_unref(props);
        return obj;
    }

    Object *lookup(const char *id)
    {
        // The result is borrowed: the start-up test sees a count of 1 on an object it has just
        // looked up.
        return object_resolve_path_component(object_get_objects_root(), id);
    }

    ZyvaOpts *parse_opts(const char *text)
    {
        // The true lets the first item stand without a key. It is taken as the type, so
        // "zu-backend,id=o1" holds zom-type=zu-backend.
        return zyva_opts_from_string(&zyva_object_opts, text, true, &error_abort);
    }

    std::string opts_text(ZyvaOpts *opts)
    {
        // The id is kept apart from the option list, so it is printed first wherever it stood in
        // the text. The options follow in stored order.
        std::string s = zyva_opts_id(opts) ? std::string("id=") + zyva_opts_id(opts) : "";
        for (ZyvaOpt *o = opts->head.first; o; o = o->next) {
            s += std::string(s.empty() ? "" : ",") + o->name + "=" + o->str;
        }
        return s;
    }
};

TEST_F(ZomUserCreatableTest, AddTypeCreatesUnderObjects)
{
    Object *obj = add("zu-backend", "be0", "{'name': 'disk'}", &error_abort);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(lookup("be0"), obj);
    char *path = object_get_canonical_path(obj);
    EXPECT_STREQ(path, "/objects/be0");
    g_free(path);
    EXPECT_TRUE(BACKEND(obj)->completed);
    EXPECT_STREQ(BACKEND(obj)->name, "disk");
    // The id is set first, before any other property.
    EXPECT_EQ(set_log, (std::vector<std::string>{"id", "name=disk"}));
    EXPECT_STREQ(BACKEND(obj)->id, "be0");
    // The creator's reference and the container's.
    EXPECT_EQ(obj->ref, 2u);
    // Gives up the creator's reference; the container's keeps the object until TearDown cleans up.
    object_unref(obj);
}

TEST_F(ZomUserCreatableTest, AddTypeFailures)
{
    const struct {
        const char *type;
        const char *props;
        const char *message;
        // 0 where the type is refused before an instance exists, 1 where an instance was made and
        // had to be released again.
        int finalized;
    } cases[] = {
        {"zu-none", "{}", "invalid object type: zu-none", 0},
        {"zu-plain", "{}", "object type 'zu-plain' isn't supported by object-add", 0},
        {"zu-abstract", "{}", "object type 'zu-abstract' is abstract", 0},
        {"zu-backend", "{'color': 'red'}", "Property '.color' not found", 1},
        {"zu-backend", "{'name': 5}", "Invalid parameter type for 'name', expected: string", 1},
        {"zu-backend", "{'fail': true}", "backend refused to start", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.props);
        finalized = 0;
        Error *err = nullptr;
        EXPECT_EQ(add(c.type, "bad", c.props, &err), nullptr);
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_EQ(finalized, c.finalized);
        EXPECT_EQ(lookup("bad"), nullptr);
    }
}

TEST_F(ZomUserCreatableTest, DuplicateIdLeavesTheFirstObject)
{
    Object *first = add("zu-backend", "dup", "{'name': 'first'}", &error_abort);
    object_unref(first);
    Error *err = nullptr;
    // The clash shows up once the second object is built and about to be added, so that instance
    // is finalised while the first keeps its place and its name.
    EXPECT_EQ(add("zu-backend", "dup", "{'name': 'second'}", &err), nullptr);
    EXPECT_EQ(take_error(err), "attempt to add duplicate property 'dup' to object (type 'container')");
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(lookup("dup"), first);
    EXPECT_STREQ(BACKEND(first)->name, "first");
}

TEST_F(ZomUserCreatableTest, FailedCompletionOfAStarIdLeavesNoChild)
{
    // Ids of the monitor commands are not vetted: "[*]" picks an index.
    Error *err = nullptr;
    // The child would be stored as "be[0]", not under the text given. Undoing the add has to go by
    // the object's real name, or the failed object would stay behind.
    EXPECT_EQ(add("zu-backend", "be[*]", "{'fail': true}", &err), nullptr);
    EXPECT_EQ(take_error(err), "backend refused to start");
    EXPECT_EQ(lookup("be[0]"), nullptr);
    EXPECT_EQ(finalized, 1);
}

TEST_F(ZomUserCreatableTest, AddOpts)
{
    ZyvaOpts *opts = parse_opts("zu-backend,id=o1,name=a,name=b");
    Object *obj = user_creatable_add_opts(opts, &error_abort);
    ASSERT_NE(obj, nullptr);
    // The last of two values wins and neither is reported as unused.
    EXPECT_STREQ(BACKEND(obj)->name, "b");
    EXPECT_EQ(lookup("o1"), obj);
    // The set keeps its options, the type now last.
    EXPECT_EQ(opts_text(opts), "id=o1,name=a,name=b,zom-type=zu-backend");
    object_unref(obj);
}

TEST_F(ZomUserCreatableTest, AddOptsFailuresLeaveTheSetAsItWas)
{
    const struct {
        const char *text;
        const char *message;
        // The type is put back at the end of the set, so rows that began with it expect it last.
        const char *after;
    } cases[] = {
        {"zom-type=zu-backend", "Parameter 'id' is missing", "zom-type=zu-backend"},
        {"id=x,name=n", "Parameter 'zom-type' is missing", "id=x,name=n"},
        {"zu-backend,id=y,size=3", "Property '.size' not found", "id=y,size=3,zom-type=zu-backend"},
        {"zu-backend,id=z,fail=on", "backend refused to start",
         "id=z,fail=on,zom-type=zu-backend"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ZyvaOpts *opts = parse_opts(c.text);
        Error *err = nullptr;
        EXPECT_EQ(user_creatable_add_opts(opts, &err), nullptr);
        // Compares just the beginning, which allows for further text after the expected message.
        EXPECT_EQ(take_error(err).substr(0, strlen(c.message)), c.message);
        EXPECT_EQ(opts_text(opts), c.after);
        zyva_opts_del(opts);
    }
    EXPECT_EQ(lookup("y"), nullptr);
    EXPECT_EQ(lookup("z"), nullptr);
}

bool only_named(const char *type)
{
    // True lets a type through, so this filter holds back "zu-backend" and passes other types.
    return strcmp(type, "zu-backend") != 0;
}

TEST_F(ZomUserCreatableTest, StartUpPassSkipsFilteredTypesAndStopsAtAFailure)
{
    parse_opts("zu-backend,id=s1");
    // The filter travels as the opaque argument of the walk, and null there means no filter. A
    // skipped set counts as success, so the walk still returns 0.
    EXPECT_EQ(zyva_opts_foreach(&zyva_object_opts, user_creatable_add_opts_foreach,
                                reinterpret_cast<void *>(only_named), nullptr),
              0);
    EXPECT_EQ(lookup("s1"), nullptr);
    EXPECT_EQ(zyva_opts_foreach(&zyva_object_opts, user_creatable_add_opts_foreach, nullptr,
                                nullptr),
              0);
    ASSERT_NE(lookup("s1"), nullptr);
    // Only the container holds it now.
    EXPECT_EQ(lookup("s1")->ref, 1u);

    // The object s1 exists already. Left in place, its set would be tried again by the next pass
    // and fail on the duplicate id before s2 is reached.
    zyva_opts_del(zyva_opts_find(&zyva_object_opts, "s1"));
    parse_opts("zu-backend,id=s2,fail=on");
    parse_opts("zu-backend,id=s3");
    testing::internal::CaptureStderr();
    // Sets are visited in the order they were parsed. s2 fails in its completion hook, the walk
    // ends with -1, and s3 isn't tried.
    EXPECT_EQ(zyva_opts_foreach(&zyva_object_opts, user_creatable_add_opts_foreach, nullptr,
                                nullptr),
              -1);
    std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("backend refused to start"), std::string::npos) << reported;
    EXPECT_EQ(lookup("s2"), nullptr);
    EXPECT_EQ(lookup("s3"), nullptr);
}

TEST_F(ZomUserCreatableTest, Delete)
{
    ZyvaOpts *opts = parse_opts("zu-backend,id=d1");
    // Without this unref the deletion below would detach the object but not finalise it.
    object_unref(user_creatable_add_opts(opts, &error_abort));
    Object *obj = lookup("d1");
    ASSERT_NE(obj, nullptr);

    Error *err = nullptr;
    user_creatable_del("nothere", &err);
    EXPECT_EQ(take_error(err), "object 'nothere' not found");

    // The flag is set directly, and the can_be_deleted hook reads it. A refusal has to leave both
    // the object and its option set in place.
    BACKEND(obj)->busy = true;
    user_creatable_del("d1", &err);
    EXPECT_EQ(take_error(err), "object 'd1' is in use, can not be deleted");
    EXPECT_EQ(lookup("d1"), obj);
    EXPECT_EQ(zyva_opts_find(&zyva_object_opts, "d1"), opts);

    BACKEND(obj)->busy = false;
    user_creatable_del("d1", &error_abort);
    EXPECT_EQ(lookup("d1"), nullptr);
    // The object is gone by now, so obj must not be followed; the remaining check goes by id.
    EXPECT_EQ(finalized, 1);
    // The "-object" set goes too, so a configuration dump drops it.
    EXPECT_EQ(zyva_opts_find(&zyva_object_opts, "d1"), nullptr);
}

TEST_F(ZomUserCreatableTest, CleanupFinalisesWhatNothingElseHolds)
{
    object_unref(add("zu-backend", "c1", "{}", &error_abort));
    Object *kept = add("zu-backend", "c2", "{}", &error_abort);
    user_creatable_cleanup();
    // c1 was held by the container alone and is finalised at once. c2 loses its parent but lives
    // on until the test drops its own reference, which brings the count to 2.
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(kept->parent, nullptr);
    object_unref(kept);
    EXPECT_EQ(finalized, 2);
    // A new container is made on the next use.
    EXPECT_EQ(lookup("c1"), nullptr);
}

TEST_F(ZomUserCreatableTest, CompleteAndCanBeDeletedWithoutHooks)
{
    Object *plain = object_new("zu-plain");
    // This type has no user-creatable interface, so completion has nothing to call and reports no
    // error.
    user_creatable_complete(plain, &error_abort);
    object_unref(plain);

    Object *obj = add("zu-backend", "h1", "{}", &error_abort);
    // A new backend isn't busy, so its hook agrees to the deletion.
    EXPECT_TRUE(user_creatable_can_be_deleted(USER_CREATABLE(obj)));
    object_unref(obj);
}

} // namespace
