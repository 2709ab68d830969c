// NMI requests: delivered to every "nmi" object of the tree, refused when
// there is none.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/nmi.h"
#include "zdev-test.h"

namespace {

// Drives nmi_monitor_handle against a small type whose handler notes the CPU index it is given and
// can be told to fail. The handler sits in the class, so objects differ only in their fail flag.
// Results come back by two ways: the shared list of handled calls and the Error passed in by the
// test. Tests that add objects hang them below the global root and unparent them at the end,
// because the request walks that same tree in the other tests.
struct ZtNmi {
    // Has to stay first: the handler and add() cast between the base pointer and ZtNmi without
    // adjusting the address.
    Object parent_obj;
    bool fail;
};

std::vector<std::string> handled;

void zt_nmi_handler(NMIState *n, int cpu_index, Error **errp)
{
    auto *self = reinterpret_cast<ZtNmi *>(n);
    // Noted before the fail check, so a refusing handler still counts as called.
    handled.push_back(std::to_string(cpu_index));
    if (self->fail) {
        error_set_generic(errp, "nmi refused on %d", cpu_index);
    }
}

void zt_nmi_class_init(ObjectClass *klass, void *data)
{
    NMI_CLASS(klass)->nmi_monitor_handler = zt_nmi_handler;
}

// The empty entry ends the list, which is passed on without a count.
const InterfaceRegistration nmi_interfaces[] = {{TYPE_NMI}, {}};

const TypeRegistration nmi_type = {
    .name = "zt-nmi",
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ZtNmi),
    .class_init = zt_nmi_class_init,
    .interfaces = nmi_interfaces,
};

void register_nmi_type()
{
    type_register_static(&nmi_type);
}

type_init(register_nmi_type)

    class NmiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        handled.clear();
    }

    // A new "zt-nmi" as child name of parent.
    ZtNmi *add(Object *parent, const char *name, bool fail = false)
    {
        Object *obj = object_new("zt-nmi");
        object_property_add_child(parent, name, obj, &error_abort);
        // The parent now holds the object, so the pointer returned below stays valid until the
        // object is unparented.
        object_unref(obj);
        auto *n = reinterpret_cast<ZtNmi *>(obj);
        n->fail = fail;
        return n;
    }
};

TEST_F(NmiTest, WithoutAnNmiObjectTheRequestIsRefused)
{
    Error *err = nullptr;
    nmi_monitor_handle(0, &err);
    EXPECT_EQ(take_error(err), "this feature or command is not currently supported");
}

TEST_F(NmiTest, EveryNmiObjectBelowTheRootTakesTheRequest)
{
    Object *top = OBJECT(add(object_get_root(), "zt-nmi-top"));
    // The second object sits below the first, so the two entries show that the walk goes on
    // beneath an object that has already handled the request.
    add(top, "inner");

    nmi_monitor_handle(2, &error_abort);
    EXPECT_EQ(handled, (std::vector<std::string>{"2", "2"}));
    object_unparent(top);
}

TEST_F(NmiTest, AFailingHandlerReportsItsError)
{
    Object *box = container_get(object_get_root(), "/zt-nmi-box");
    // Two failing handlers in separate subtrees: the first error is kept.
    add(container_get(box, "/a"), "n", true);
    add(container_get(box, "/b"), "n", true);

    Error *err = nullptr;
    nmi_monitor_handle(1, &err);
    std::string msg = take_error(err);
    EXPECT_EQ(msg, "nmi refused on 1");
    // Two entries mean that the first failure does not stop the walk.
    EXPECT_EQ(handled.size(), 2u);
    object_unparent(box);
}

} // namespace
