// The misc schema module: vCPU, PCI, memory-device and SEV records on the
// wire, the command run that closes the registration and its argument
// checks, and the DEVICE_DELETED event.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events-misc.h"
#include "zapi-gen/zapi-events.h"
#include "zapi-gen/zapi-visit-misc.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

TEST(MiscSchema, EnumerationsKeepTheirOrder)
{
    // The __MAX enumerator is one past the last value, so ZMP_CAPABILITY__MAX == 1 says that OOB
    // is the only capability. Being a static_assert, a mismatch stops the build and is not left
    // for a test run to find.
    static_assert(ZMP_CAPABILITY_OOB == 0 && ZMP_CAPABILITY__MAX == 1);
    // Not the x86 register numbering: EBX comes second.
    static_assert(X86_CPU_REGISTER32_EAX == 0 && X86_CPU_REGISTER32_EBX == 1 &&
                  X86_CPU_REGISTER32_ECX == 2 && X86_CPU_REGISTER32_EDI == 7);
    static_assert(LOST_TICK_POLICY_SLEW == 3 && CPU_INFO_ARCH_OTHER == 7);
    static_assert(DUMP_GUEST_MEMORY_FORMAT_ELF == 0 && SEV_STATE__MAX == 6);
    // The lookup arrays are indexed by enumerator value, so a string at a fixed index pins both
    // the order of the enumeration and its spelling on the wire.
    EXPECT_STREQ(ACPISlotType_lookup.array[0], "DIMM");
    EXPECT_STREQ(CommandLineParameterType_lookup.array[1], "boolean");
    EXPECT_STREQ(DumpGuestMemoryFormat_lookup.array[3], "kdump-snappy");
}

TEST(MiscSchema, RecordsRoundTrip)
{
    // The outcome holds either "=" or the whole error message, so one comparison covers records
    // that survive the round trip and records that are refused.
    struct Case {
        const char *json;
        const char *outcome; // "=" when written back unchanged
    };
    // The value of 'arch' decides which further members belong to a record: x86 must bring 'pc',
    // s390 brings 'cpu-state' and no 'pc', and an unlisted name fails on the value itself. The
    // first pc, 4294967280, is above the signed 32-bit maximum of 2147483647, so a narrower signed
    // field would not return it unchanged.
    const Case cpus[] = {
        {"[{'CPU': 0, 'current': true, 'halted': false, 'zom_path': '/machine/cpu0', "
         "'thread_id': 42, 'arch': 'x86', 'pc': 4294967280}]",
         "="},
        {"[{'CPU': 1, 'current': false, 'halted': true, 'zom_path': '/c', 'thread_id': 1, "
         "'props': {'socket-id': 1}, 'arch': 's390', 'cpu-state': 'check-stop'}]",
         "="},
        {"[{'CPU': 0, 'current': true, 'halted': false, 'zom_path': '/c', 'thread_id': 1, "
         "'arch': 'x86'}]",
         "Parameter '[0].pc' is missing"},
        {"[{'CPU': 0, 'current': true, 'halted': false, 'zom_path': '/c', 'thread_id': 1, "
         "'arch': 'arm', 'pc': 0}]",
         "Invalid parameter 'arm'"},
    };
    for (const Case &c : cpus) {
        EXPECT_EQ(read_outcome(visit_type_CpuInfoList, zapi_free_CpuInfoList, c.json), c.outcome)
            << c.json;
    }
    // The riscv record keeps its 'pc' here, so the refusal in the last case depends on the
    // architecture and not on the list type.
    const Case fast[] = {
        {"[{'cpu-index': 0, 'zom-path': '/c', 'thread-id': 7, 'arch': 'x86'}]", "="},
        {"[{'cpu-index': 0, 'zom-path': '/c', 'thread-id': 7, 'arch': 'riscv', 'pc': 3}]", "="},
        // No program counter travels in the fast form of an x86 CPU.
        {"[{'cpu-index': 0, 'zom-path': '/c', 'thread-id': 7, 'arch': 'x86', 'pc': 3}]",
         "Parameter '[0].pc' is unexpected"},
    };
    for (const Case &c : fast) {
        EXPECT_EQ(read_outcome(visit_type_CpuInfoFastList, zapi_free_CpuInfoFastList, c.json),
                  c.outcome)
            << c.json;
    }
    // A bridge nests the devices of its secondary bus; freeing the outer list
    // frees them all (the sanitizer build checks).
    EXPECT_EQ(read_outcome(visit_type_PciInfoList, zapi_free_PciInfoList,
                           "[{'bus': 0, 'devices': [{'bus': 0, 'slot': 1, 'function': 0, "
                           "'class_info': {'class': 1540}, 'id': {'device': 1, 'vendor': 2}, "
                           "'zdev_id': '', 'pci_bridge': {'bus': {'number': 0, "
                           "'secondary': 1, 'subordinate': 1, "
                           "'io_range': {'base': 0, 'limit': 4095}, "
                           "'memory_range': {'base': 0, 'limit': 0}, "
                           "'prefetchable_range': {'base': 0, 'limit': 0}}, "
                           "'devices': [{'bus': 1, 'slot': 0, 'function': 0, "
                           "'class_info': {'desc': 'Ethernet controller', 'class': 512}, "
                           "'id': {'device': 4110, 'vendor': 32902}, 'irq': 11, "
                           "'zdev_id': 'nic0', 'regions': [{'bar': 0, 'type': 'memory', "
                           "'address': -1, 'size': 131072, 'prefetch': false, "
                           "'mem_type_64': false}]}]}, 'regions': []}]}]"),
              "=");
    // The device record sits under 'data', beside 'type'. Its addr of 4294967296 is 2 to the power
    // of 32, one more than an unsigned 32-bit field holds.
    EXPECT_EQ(read_outcome(visit_type_MemoryDeviceInfoList, zapi_free_MemoryDeviceInfoList,
                           "[{'type': 'nvdimm', 'data': {'addr': 4294967296, "
                           "'size': 1073741824, 'slot': 0, 'node': 0, "
                           "'memdev': '/objects/m0', 'hotplugged': false, "
                           "'hotpluggable': true}}]"),
              "=");
    // An empty object is a valid record because its member is optional, and the writer adds
    // nothing for what was absent.
    EXPECT_EQ(read_outcome(visit_type_NameInfo, zapi_free_NameInfo, "{}"), "=");
    // 255 is the largest uint8_t and 256 the first value past it, so the message has to name
    // build-id and not api-major.
    EXPECT_EQ(read_outcome(visit_type_SevInfo, zapi_free_SevInfo,
                           "{'enabled': false, 'api-major': 255, 'api-minor': 0, "
                           "'build-id': 256, 'policy': 0, 'state': 'uninit', 'handle': 0}"),
              "Parameter 'build-id' expects uint8_t");
    // NumaOptions is a flat union: 'type' selects the variant, and the members of that variant
    // stand beside it with no 'data' wrapper.
    EXPECT_EQ(read_outcome(visit_type_NumaOptions, zapi_free_NumaOptions,
                           "{'type': 'dist', 'src': 0, 'dst': 1, 'val': 20}"),
              "=");
    EXPECT_EQ(read_outcome(visit_type_NumaOptions, zapi_free_NumaOptions,
                           "{'type': 'cpu', 'node-id': 1, 'core-id': 2}"),
              "=");
}

using MiscCommands = SchemaCommands;

TEST_F(MiscCommands, CloseTheRegistrationAndCheckTheirArguments)
{
    // The limit of 100 exceeds what is left from zmp_capabilities on, so the run stops at the end
    // of the registration and its size counts the remaining commands. The size must be asserted
    // first, since the fixed indexes and back() below would otherwise reach outside a shorter
    // vector.
    std::vector<std::string> run = run_from("zmp_capabilities", 100);
    ASSERT_EQ(run.size(), 65u);
    // Positions count from zmp_capabilities at 0, so a command added or removed in between shifts
    // the entries behind it, and these numbers must move with it.
    EXPECT_EQ(run[12], "query-pci");
    EXPECT_EQ(run[33], "device_del"); // "device_add" is the monitor's own
    EXPECT_EQ(run.back(), "x-oob-test");

    struct Case {
        const char *request;
        const char *error;
    };
    // The requests cover a command that takes no arguments, a bad element inside a list, a bad
    // enumeration value and missing mandatory members. For device_del an empty 'arguments' object
    // still has to report the missing id.
    const Case cases[] = {
        {"{'execute': 'query-version', 'arguments': {'x': 1}}", "Parameter 'x' is unexpected"},
        {"{'execute': 'zmp_capabilities', 'arguments': {'enable': ['oob', 'fast']}}",
         "Invalid parameter 'fast'"},
        {"{'execute': 'dump-guest-memory', "
         "'arguments': {'paging': false, 'protocol': 'file:/x', 'format': 'raw'}}",
         "Invalid parameter 'raw'"},
        {"{'execute': 'memsave', 'arguments': {'val': 0, 'size': 1}}",
         "Parameter 'filename' is missing"},
        {"{'execute': 'device_del', 'arguments': {}}", "Parameter 'id' is missing"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

using MiscEvents = EventRecorder;

TEST_F(MiscEvents, DeviceDeletedLeavesOutAnAbsentDevice)
{
    // Event numbers depend on position, so an event inserted ahead of these two breaks the build
    // here.
    static_assert(ZAPI_EVENT_DEVICE_DELETED == 33 && ZAPI_EVENT_COMMAND_DROPPED == 38);
    // The leading false is the presence flag for the device name that follows it; the flag, not
    // the pointer, says that the name is absent.
    zapi_event_send_device_deleted(false, nullptr, "/machine/peripheral-anon/device[0]",
                                   &error_abort);
    ASSERT_EQ(emitted().size(), 1u);
    EXPECT_EQ(emitted()[0].event, ZAPI_EVENT_DEVICE_DELETED);
    EXPECT_STREQ(zdict_get_str(emitted()[0].dict, "event"), "DEVICE_DELETED");
    // The whole 'data' object is compared, so a 'device' key written with an empty or null value
    // would fail the test too.
    EXPECT_TRUE(equals_json(zdict_get(emitted()[0].dict, "data"),
                            "{'path': '/machine/peripheral-anon/device[0]'}"))
        << json_text(emitted()[0].dict);
}

} // namespace
