// The introspect schema module and the whole schema's totals: the
// description that "query-zmp-schema" returns reads back through the
// module's own types unchanged, and the schema has the commands, events and
// entities that the machine protocol promises.
#include "util/osdep.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events.h"
#include "zapi-gen/zapi-introspect.h"
#include "zapi-gen/zapi-visit-introspect.h"
#include "zapi-schema-test.h"
#include "zobject/zlit.h"

namespace {

using namespace zapi_schema_test;

// Each test gets a fresh object tree built from the schema literal, plus a flat vector of its
// entities for access by index. The vector only borrows from the tree, so its pointers are valid
// until TearDown drops the tree's reference.
class SchemaDescription : public testing::Test {
protected:
    void SetUp() override
    {
        tree_ = zobject_from_zlit(&zmp_schema_zlit);
        for (const ZListEntry *e = zlist_first(zobject_to<ZList>(tree_)); e; e = zlist_next(e)) {
            entities_.push_back(zobject_to<ZDict>(zlist_entry_obj(e)));
        }
    }
    void TearDown() override { zobject_unref(tree_); }
    // The index of the entity with that name, or -1.
    int index_of(const char *name) const
    {
        for (size_t i = 0; i < entities_.size(); i++) {
            if (zdict_get_str(entities_[i], "name") == std::string(name)) {
                return int(i);
            }
        }
        // Callers must test for -1 before they use the result as an index.
        return -1;
    }
    ZObject *tree_ = nullptr;
    std::vector<const ZDict *> entities_;
};

TEST_F(SchemaDescription, HasTheTotalsOfTheWholeSchema)
{
    std::map<std::string, int> kinds;
    for (const ZDict *d : entities_) {
        // The map creates a missing kind with a count of zero, so an unexpected meta-type appears
        // as an extra entry and fails the comparison below.
        kinds[zdict_get_str(d, "meta-type")]++;
    }
    EXPECT_EQ(entities_.size(), 742u);
    // The kinds must add up to the total: 167 + 39 + 381 + 83 + 62 + 4 + 6 = 742. A schema change
    // therefore needs both figures updated.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"command", 167},
                                                 {"event", 39},
                                                 {"object", 381},
                                                 {"enum", 83},
                                                 {"array", 62},
                                                 {"alternate", 4},
                                                 {"builtin", 6}}));
    static_assert(ZAPI_EVENT__MAX == 39);

    ASSERT_FALSE(entities_.empty());
    // Types are referred to by numeric names. The argument type '0' of query-status is itself an
    // entity, looked up next, and it turns out to be an object without members.
    EXPECT_TRUE(equals_json(entities_[0], "{'allow-oob': false, 'arg-type': '0', "
                                          "'meta-type': 'command', 'name': 'query-status', "
                                          "'ret-type': '1'}"))
        << json_text(entities_[0]);
    int zero = index_of("0");
    ASSERT_GE(zero, 0);
    EXPECT_TRUE(
        equals_json(entities_[zero], "{'members': [], 'meta-type': 'object', 'name': '0'}"));

    // The three commands the monitor registers itself stand at their places.
    struct After {
        const char *before, *name;
    };
    const After places[] = {
        {"set_link", "netdev_add"},
        {"trace-event-set-state", "query-zmp-schema"},
        {"xen-set-global-dirty-log", "device_add"},
        {"device_del", "DEVICE_DELETED"},
        {"query-sev-capabilities", "COMMAND_DROPPED"},
    };
    for (const After &p : places) {
        int at = index_of(p.before);
        ASSERT_GE(at, 0) << p.before;
        // Since at is 0 or more, the expected index is at least 1, so a name that is not found and
        // yields -1 fails here as well.
        EXPECT_EQ(index_of(p.name), at + 1) << p.name;
    }
    int oob = index_of("x-oob-test");
    ASSERT_GE(oob, 0);
    EXPECT_EQ(zdict_get_bool(entities_[oob], "allow-oob"), true);
    // The entry right after x-oob-test is already a type description, which shows that the
    // commands and events end there.
    EXPECT_EQ(zdict_get_str(entities_[oob + 1], "meta-type"), std::string("object"))
        << "x-oob-test is the last command";
}

TEST_F(SchemaDescription, ReadsBackThroughItsOwnTypes)
{
    Error *err = nullptr;
    Visitor *v = zobject_input_visitor_new(tree_);
    SchemaInfoList *list = nullptr;
    visit_type_SchemaInfoList(v, nullptr, &list, &err);
    // The visitor is finished once the list is built. The list does not depend on it and is used
    // until the end of the test.
    visit_free(v);
    ASSERT_NE(list, nullptr) << take_message(&err);
    size_t n = 0;
    for (SchemaInfoList *l = list; l; l = l->next) {
        n++;
    }
    EXPECT_EQ(n, 742u);
    EXPECT_EQ(list->value->meta_type, SCHEMA_META_TYPE_COMMAND);
    ZObject *out = write_json(visit_type_SchemaInfoList, list);
    // Comparing the rewritten tree with the original covers each member of each entity, so a
    // member that the types cannot hold would show up as a difference.
    EXPECT_TRUE(zobject_is_equal(out, tree_));
    zobject_unref(out);
    zapi_free_SchemaInfoList(list);
}

using WholeSchemaCommands = SchemaCommands;

TEST_F(WholeSchemaCommands, RegistersAllButTheMonitorsOwn)
{
    size_t n = 0;
    for (ZmpCommand *c = cmds_.first; c; c = c->next) {
        n++;
    }
    // The description lists 167 commands, and the three looked up below are not registered here,
    // which leaves 164.
    EXPECT_EQ(n, 164u);
    for (const char *own : {"query-zmp-schema", "device_add", "netdev_add"}) {
        // A null result means the name is not in the command list, although the schema description
        // does contain it.
        EXPECT_EQ(zmp_find_command(&cmds_, own), nullptr) << own;
    }
}

} // namespace
