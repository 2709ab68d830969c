// The core machine-protocol commands through the dispatcher, as a client's
// requests reach them: one row per request with the state it needs and
// the reply it gets.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "hw/i386/ich9.h"
#include "sysemu/runstate.h"
#include "sysemu/version.h"
#include "util/module.h"
#include "zmp-reply.h"
#include "zom/object.h"

namespace {

std::string error(const char *klass, const std::string &desc)
{
    return std::string("{'error': {'class': '") + klass + "', 'desc': \"" + desc + "\"}}";
}

std::string generic(const std::string &desc)
{
    return error("GenericError", desc);
}

// Two objects named "dup" below the root: a partial path is ambiguous.
void two_of_a_name()
{
    for (const char *parent : {"zmp-test-a", "zmp-test-b"}) {
        Object *p = object_new("container");
        object_property_add_child(object_get_root(), parent, p, &error_abort);
        object_unref(p);
        Object *c = object_new("container");
        object_property_add_child(p, "dup", c, &error_abort);
        object_unref(c);
    }
}

void with_ich9_lpc()
{
    Object *lpc = object_new(TYPE_ICH9_LPC_DEVICE);
    object_property_add_child(object_get_root(), "zmp-test-lpc", lpc, &error_abort);
    object_unref(lpc);
}

void after_an_internal_error()
{
    runstate_set(RUN_STATE_INTERNAL_ERROR);
}

void waiting_for_a_migration()
{
    runstate_set(RUN_STATE_PRELAUNCH);
    runstate_set(RUN_STATE_INMIGRATE);
    autostart = 1;
}

TEST(ZmpCommands, RepliesToTheCoreCommands)
{
    module_call_init(MODULE_INIT_ZOM);
    const std::string version = std::string("{'return': {'zyva': {'major': 2, 'minor': 12, "
                                            "'micro': 0}, 'package': '") +
                                zyva_build_id() + "'}}";
    const std::string no_vnc = generic("The feature 'vnc' is not enabled");
    const struct Row {
        void (*before)();
        const char *request;
        std::string want;
    } rows[] = {
        {nullptr, "{'execute': 'query-version'}", version},
        {nullptr, "{'execute': 'query-kvm'}", "{'return': {'enabled': false, 'present': false}}"},
        {nullptr, "{'execute': 'query-name'}", "{'return': {}}"},
        {nullptr, "{'execute': 'query-uuid'}",
         "{'return': {'UUID': '00000000-0000-0000-0000-000000000000'}}"},

        {two_of_a_name, "{'execute': 'zom-list', 'arguments': {'path': 'dup'}}",
         generic("Path 'dup' is ambiguous")},
        {nullptr, "{'execute': 'zom-list', 'arguments': {'path': '/no/such'}}",
         error("DeviceNotFound", "Device '/no/such' not found")},
        {nullptr,
         "{'execute': 'zom-get', 'arguments': {'path': '/zmp-test-a/dup', "
         "'property': 'type'}}",
         "{'return': 'container'}"},
        {nullptr,
         "{'execute': 'zom-set', 'arguments': {'path': 'nowhere', 'property': 'x', "
         "'value': 1}}",
         error("DeviceNotFound", "Device 'nowhere' not found")},
        {nullptr, "{'execute': 'device-list-properties', 'arguments': {'typename': 'object'}}",
         generic("Parameter 'typename' expects device")},
        {nullptr, "{'execute': 'device-list-properties', 'arguments': {'typename': 'device'}}",
         generic("Parameter 'typename' expects non-abstract device type")},
        {nullptr, "{'execute': 'device-list-properties', 'arguments': {'typename': 'nope'}}",
         error("DeviceNotFound", "Device 'nope' not found")},
        {nullptr, "{'execute': 'zom-list-properties', 'arguments': {'typename': 'nope'}}",
         error("DeviceNotFound", "Class 'nope' not found")},
        {nullptr,
         "{'execute': 'zom-list-properties', "
         "'arguments': {'typename': 'acpi-device-interface'}}",
         generic("Parameter 'typename' expects object")},
        {nullptr,
         "{'execute': 'object-add', 'arguments': {'zom-type': 'container', 'id': 'p', "
         "'props': 'text'}}",
         generic("Invalid parameter type for 'props', expected: dict")},
        {nullptr, "{'execute': 'object-add', 'arguments': {'zom-type': 'nope', 'id': 'p'}}",
         generic("invalid object type: nope")},
        {nullptr, "{'execute': 'object-del', 'arguments': {'id': 'p'}}",
         generic("object 'p' not found")},
        {nullptr, "{'execute': 'query-vm-generation-id'}",
         generic("VM Generation ID device not found")},

        {nullptr,
         "{'execute': 'expire_password', 'arguments': {'protocol': 'vnc', "
         "'time': '+60'}}",
         generic("Could not set password")},
        {nullptr,
         "{'execute': 'expire_password', 'arguments': {'protocol': 'xyz', "
         "'time': 'never'}}",
         generic("Invalid parameter 'protocol'")},
        {nullptr,
         "{'execute': 'expire_password', 'arguments': {'protocol': 'spice', "
         "'time': 'now'}}",
         error("DeviceNotActive", "SPICE is not in use")},
        {nullptr,
         "{'execute': 'set_password', 'arguments': {'protocol': 'vnc', "
         "'password': 'p', 'connected': 'fail'}}",
         generic("Invalid parameter 'connected'")},
        {nullptr,
         "{'execute': 'set_password', 'arguments': {'protocol': 'spice', "
         "'password': 'p', 'connected': 'often'}}",
         generic("Invalid parameter 'connected'")},
        {nullptr,
         "{'execute': 'set_password', 'arguments': {'protocol': 'vnc', "
         "'password': 'p', 'connected': 'keep'}}",
         generic("Could not set password")},
        {nullptr, "{'execute': 'change', 'arguments': {'device': 'vnc', 'target': 'x'}}", no_vnc},
        {nullptr, "{'execute': 'change', 'arguments': {'device': 'ide0', 'target': 'x'}}",
         error("DeviceNotFound", "Device 'ide0' not found")},
        {nullptr, "{'execute': 'query-vnc'}", no_vnc},
        {nullptr, "{'execute': 'query-vnc-servers'}", no_vnc},
        {nullptr, "{'execute': 'change-vnc-password', 'arguments': {'password': 'p'}}", no_vnc},
        {nullptr, "{'execute': 'query-spice'}", error("DeviceNotActive", "SPICE is not in use")},
        {nullptr,
         "{'execute': 'client_migrate_info', 'arguments': {'protocol': 'vnc', "
         "'hostname': 'h'}}",
         generic("Parameter 'protocol' expects spice")},
        {nullptr,
         "{'execute': 'client_migrate_info', 'arguments': {'protocol': 'spice', "
         "'hostname': 'h', 'port': 1}}",
         error("DeviceNotActive", "SPICE is not in use")},
        {nullptr,
         "{'execute': 'add_client', 'arguments': {'protocol': 'vnc', "
         "'fdname': 'nope'}}",
         generic("File descriptor named 'nope' has not been found")},
        {nullptr, "{'execute': 'getfd', 'arguments': {'fdname': 'f'}}",
         generic("No file descriptor supplied via SCM_RIGHTS")},
        {nullptr, "{'execute': 'closefd', 'arguments': {'fdname': 'f'}}",
         generic("File descriptor named 'f' not found")},

        {nullptr, "{'execute': 'query-acpi-ospm-status'}",
         generic("command is not supported, missing ACPI device")},
        {with_ich9_lpc, "{'execute': 'query-acpi-ospm-status'}", "{'return': []}"},
        {nullptr,
         "{'execute': 'query-cpu-model-baseline', 'arguments': {'modela': {'name': "
         "'a'}, 'modelb': {'name': 'b'}}}",
         generic("this feature or command is not currently supported")},
        {nullptr,
         "{'execute': 'query-cpu-model-comparison', 'arguments': {'modela': {'name': "
         "'a'}, 'modelb': {'name': 'b'}}}",
         generic("this feature or command is not currently supported")},
        {nullptr, "{'execute': 'dump-skeys', 'arguments': {'filename': 'f'}}",
         generic("The feature 'dump-skeys' is not enabled")},
        {nullptr, "{'execute': 'query-gic-capabilities'}",
         generic("The feature 'query-gic-capabilities' is not enabled")},
        {nullptr, "{'execute': 'cpu-add', 'arguments': {'id': 1}}", generic("Not supported")},
        // A post first, so the wait returns at once.
        {nullptr, "{'execute': 'x-oob-test', 'arguments': {'lock': false}}", "{'return': {}}"},
        {nullptr, "{'execute': 'x-oob-test', 'arguments': {'lock': true}}", "{'return': {}}"},
        // Nothing is posted and no monitor runs requests out of band.
        {nullptr, "{'execute': 'x-oob-test', 'arguments': {'lock': true}}",
         generic("No monitor has the 'oob' capability enabled: nothing could release the lock")},
        {nullptr, "{'execute': 'human-monitor-command', 'arguments': {'command-line': 'x'}}",
         "{'return': 'unexpected end of expression\\r\\nTry \"help x\" for more information\\r\\n'}"},
        {nullptr, "{'execute': 'zmp_capabilities'}",
         error("CommandNotFound", "Capabilities negotiation is already complete, command "
                                  "ignored")},

        {after_an_internal_error, "{'execute': 'cont'}",
         generic("Resetting the Virtual Machine is required")},
        // Waiting for a migration, stop and cont only say whether the machine
        // starts when it ends.
        {waiting_for_a_migration, "{'execute': 'stop'}", "{'return': {}}"},
    };
    for (const Row &r : rows) {
        if (r.before) {
            r.before();
        }
        EXPECT_TRUE(zmp_reply_is(r.request, r.want.c_str())) << r.request;
    }
    EXPECT_EQ(object_resolve_path("/objects/p", nullptr), nullptr);
    EXPECT_EQ(autostart, 0);
    EXPECT_TRUE(zmp_reply_is("{'execute': 'cont'}", "{'return': {}}"));
    EXPECT_EQ(autostart, 1);
    EXPECT_TRUE(runstate_check(RUN_STATE_INMIGRATE));
}

} // namespace
