// Memory modules on a small machine whose hot-plug handler plugs them into
// an 8 GiB area at 4 GiB with a 2 MiB alignment and four slots: address and
// slot choice and their errors, the module list, unplugging, NVDIMM label
// areas.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/hotplug.h"
#include "hw/mem/nvdimm.h"
#include "hw/mem/pc-dimm.h"
#include "sysemu/hostmem.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zom/object-interfaces.h"
#include "zom/object.h"
#include "take-error.h"

namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;
// The area runs from 0x100000000 up to, but not including, 0x300000000 (12 GiB). The error texts
// below quote both bounds.
constexpr uint64_t AREA_BASE = 4 * GiB;
constexpr uint64_t AREA_SIZE = 8 * GiB;
constexpr uint64_t ALIGN = 2 * MiB;
constexpr uint64_t SLOTS = 4;
constexpr uint64_t RAM_SIZE = 1 * GiB;

#define TYPE_DIMM_TEST_MACHINE "dimm-test-machine"

// Shared by the plug and unplug handlers and all tests. SetUp fills it in once, so each test has
// to leave it empty, which TearDown sees to.
MemoryHotplugState hotplug_area;

// Asks the module's class for the region instead of taking the back-end's, because an NVDIMM shows
// the guest less than its whole back-end.
MemoryRegion *module_region(Device *dev, Error **errp)
{
    return PC_DIMM_GET_CLASS(dev)->get_memory_region(PC_DIMM(dev), errp);
}

void test_machine_plug(HotplugHandler *handler, Device *dev, Error **errp)
{
    // The error is collected locally because errp may be null, and the region may be used only
    // when the lookup succeeded. An error passed on here or by the plug call makes the module's
    // realize fail.
    Error *local_err = nullptr;
    MemoryRegion *mr = module_region(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    pc_dimm_memory_plug(dev, &hotplug_area, mr, ALIGN, errp);
}

void test_machine_unplug(HotplugHandler *handler, Device *dev, Error **errp)
{
    // The module must be unmapped while it still exists, since its region is reached through it.
    // Unparenting then drops the reference its parent held, so callers must not use dev afterwards
    // unless they hold one of their own.
    pc_dimm_memory_unplug(dev, &hotplug_area, module_region(dev, &error_abort));
    object_unparent(OBJECT(dev));
}

HotplugHandler *test_machine_get_hotplug_handler(Machine *machine, Device *dev)
{
    // Only memory modules are routed to this machine's plug and unplug handlers. For other devices
    // the machine offers no handler.
    return object_dynamic_cast(OBJECT(dev), TYPE_PC_DIMM) ? HOTPLUG_HANDLER(machine) : nullptr;
}

void test_machine_class_init(ObjectClass *oc, void *data)
{
    MACHINE_CLASS(oc)->get_hotplug_handler = test_machine_get_hotplug_handler;
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(oc);
    hc->plug = test_machine_plug;
    hc->unplug = test_machine_unplug;
}

const InterfaceRegistration test_machine_interfaces[] = {
    {TYPE_HOTPLUG_HANDLER},
    {nullptr},
};

const TypeRegistration test_machine_info = {
    .name = TYPE_DIMM_TEST_MACHINE,
    .parent = TYPE_MACHINE,
    .class_init = test_machine_class_init,
    .interfaces = test_machine_interfaces,
};

void register_test_types()
{
    type_register_static(&test_machine_info);
}

// This only queues the registration. The type exists once SetUp has run module_call_init, which
// therefore comes before object_new.
type_init(register_test_types)

    Machine *test_machine;

class PcDimmTest : public ::testing::Test {
protected:
    // Builds the machine and the hot-plug area once per process, then takes the lock for the whole
    // test and resets the machine's limits. TearDown gives the lock back.
    void SetUp() override
    {
        static std::once_flag once;
        std::call_once(once, [] {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            module_call_init(MODULE_INIT_ZOM);
            zyva_mutex_lock_iothread();
            // The machine must be "/machine" before anything asks for it
            // (the system memory regions live below it).
            test_machine = MACHINE(object_new(TYPE_DIMM_TEST_MACHINE));
            object_property_add_child(object_get_root(), "machine", OBJECT(test_machine),
                                      &error_abort);
            // The "machine" child property now holds the reference that keeps the machine alive,
            // so the one from object_new is dropped.
            object_unref(OBJECT(test_machine));
            current_machine = test_machine;
            exec_memory_init();
            hotplug_area.base = AREA_BASE;
            memory_region_init(&hotplug_area.mr, OBJECT(test_machine), "hotplug-memory", AREA_SIZE);
            // The area becomes a window in system memory, so an address that a module reports can
            // be looked up there directly by mapped_at().
            memory_region_add_subregion(get_system_memory(), AREA_BASE, &hotplug_area.mr);
            zyva_mutex_unlock_iothread();
        });
        zyva_mutex_lock_iothread();
        // Tests lower maxram_size and ram_slots, so all three values are set afresh each time. The
        // difference of the first two, 8 GiB here, is the hot-pluggable total.
        test_machine->ram_size = RAM_SIZE;
        test_machine->maxram_size = RAM_SIZE + AREA_SIZE;
        test_machine->ram_slots = SLOTS;
    }

    void TearDown() override
    {
        // Modules go before the back-ends they link to, newest first. A realized module is
        // unplugged, which also unparents it. One whose realize failed or never ran was not
        // plugged, so it is only unparented.
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
            if (DEVICE(*it)->realized) {
                hotplug_handler_unplug(HOTPLUG_HANDLER(test_machine), DEVICE(*it), &error_abort);
            } else {
                object_unparent(*it);
            }
        }
        for (Object *backend : backends_) {
            object_unparent(backend);
        }
        // A plugged backend's RAM goes with the last view that maps it:
        // within the test, however late the RCU thread runs.
        drain_call_rcu();
        zyva_mutex_unlock_iothread();
    }

    // Makes a RAM back-end below "/objects" and records it, so backends_ is in order of creation
    // and tests can index it. The id must be unused there. The size is set before
    // user_creatable_complete, which finishes the object with the properties it has by then.
    Object *backend(const char *id, uint64_t size)
    {
        Object *obj = object_new(TYPE_MEMORY_BACKEND_RAM);
        object_property_set_uint(obj, size, "size", &error_abort);
        object_property_add_child(container_get(object_get_root(), "/objects"), id, obj,
                                  &error_abort);
        object_unref(obj);
        user_creatable_complete(obj, &error_abort);
        backends_.push_back(obj);
        return obj;
    }

    // A module below "/machine/peripheral", not yet realized.
    Device *module(const char *type, const char *id, Object *memdev)
    {
        Object *obj = object_new(type);
        Device *dev = DEVICE(obj);
        // The id is copied because callers may pass the text of a temporary string.
        dev->id = g_strdup(id);
        object_property_add_child(container_get(zdev_get_machine(), "/peripheral"), id, obj,
                                  &error_abort);
        object_unref(obj);
        // A null memdev leaves the link unset, which is how a test gets a module without a
        // back-end.
        if (memdev) {
            object_property_set_link(obj, memdev, PC_DIMM_MEMDEV_PROP, &error_abort);
        }
        devices_.push_back(obj);
        return dev;
    }

    // Plugging happens inside this property write, so the text returned may come from the module's
    // own checks or from the machine's plug handler. It is empty on success. The module stays in
    // devices_ either way.
    static std::string realize(Device *dev)
    {
        Error *err = nullptr;
        object_property_set_bool(OBJECT(dev), true, "realized", &err);
        return take_error(err);
    }

    // The value is parsed from text, so "0x200000000", "-2" and "on" all go through the same call.
    // The result is the setter's error, or "" when the value was accepted.
    static std::string set(Device *dev, const char *name, const char *value)
    {
        Error *err = nullptr;
        object_property_parse(OBJECT(dev), value, name, &err);
        return take_error(err);
    }

    // A realized 1 GiB module on its own back-end.
    Device *plugged(const char *id, const char *backend_id)
    {
        Device *dev = module(TYPE_PC_DIMM, id, backend(backend_id, 1 * GiB));
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function
        // returning a pointer does not allow.
        EXPECT_EQ(realize(dev), "");
        return dev;
    }

    // Gives the region that answers at addr, or null where nothing is mapped. memory_region_find
    // takes a reference on the region it finds, which is dropped at once. The pointer is therefore
    // good for comparing, not for keeping.
    static MemoryRegion *mapped_at(hwaddr addr)
    {
        MemoryRegionSection sec = memory_region_find(get_system_memory(), addr, 1);
        if (sec.mr) {
            memory_region_unref(sec.mr);
        }
        return sec.mr;
    }

    static uint64_t uint_prop(Device *dev, const char *name)
    {
        return object_property_get_uint(OBJECT(dev), name, &error_abort);
    }

    // Neither list owns its objects: the object tree holds the references. A test that unplugs a
    // module itself has to take it out of devices_ first, or TearDown would touch it again.
    std::vector<Object *> devices_;
    std::vector<Object *> backends_;
};

TEST_F(PcDimmTest, ModulesWithoutHintsTakeTheNextAlignedAddressAndTheLowestFreeSlot)
{
    Object *m0 = backend("m0", 1 * GiB);
    Device *d0 = module(TYPE_PC_DIMM, "d0", m0);
    ASSERT_EQ(realize(d0), "");
    EXPECT_EQ(uint_prop(d0, PC_DIMM_ADDR_PROP), AREA_BASE);
    EXPECT_EQ(object_property_get_int(OBJECT(d0), PC_DIMM_SLOT_PROP, &error_abort), 0);
    EXPECT_TRUE(host_memory_backend_is_mapped(MEMORY_BACKEND(m0)));

    Device *d1 = plugged("d1", "m1");
    // The first module fills 0x100000000 to 0x13fffffff, so the next aligned address is
    // 0x140000000, 5 GiB.
    EXPECT_EQ(uint_prop(d1, PC_DIMM_ADDR_PROP), 0x140000000u);
    EXPECT_EQ(object_property_get_int(OBJECT(d1), PC_DIMM_SLOT_PROP, &error_abort), 1);
    EXPECT_EQ(uint_prop(d1, PC_DIMM_SIZE_PROP), 1 * GiB);

    // The first byte of d0 and the last byte of d1 are probed. backends_[1] is "m1", the second
    // back-end made.
    EXPECT_EQ(mapped_at(0x100000000), host_memory_backend_get_region(MEMORY_BACKEND(m0)));
    EXPECT_EQ(mapped_at(0x17fffffff), host_memory_backend_get_region(MEMORY_BACKEND(backends_[1])));
    EXPECT_EQ(pc_existing_dimms_capacity(&error_abort), 2 * GiB);

    // A gap left by a hinted module is filled before the space after it.
    Device *d2 = module(TYPE_PC_DIMM, "d2", backend("m2", 1 * GiB));
    // d2 at 8 GiB leaves 6 to 8 GiB free behind d1, and its slot 3 leaves slot 2 free. d3 must
    // take 0x180000000 and slot 2.
    ASSERT_EQ(set(d2, PC_DIMM_ADDR_PROP, "0x200000000"), "");
    ASSERT_EQ(set(d2, PC_DIMM_SLOT_PROP, "3"), "");
    ASSERT_EQ(realize(d2), "");
    Device *d3 = plugged("d3", "m3");
    EXPECT_EQ(uint_prop(d3, PC_DIMM_ADDR_PROP), 0x180000000u);
    EXPECT_EQ(object_property_get_int(OBJECT(d3), PC_DIMM_SLOT_PROP, &error_abort), 2);
}

TEST_F(PcDimmTest, TheListHasOneRecordPerModuleAscendingByAddress)
{
    EXPECT_EQ(zmp_pc_dimm_device_list(), nullptr);

    Device *high = module(TYPE_PC_DIMM, "high", backend("mh", 1 * GiB));
    // The higher module is plugged first and so gets slot 0, while "low" gets slot 1 at the area's
    // base. Order by plugging, by slot and by address thus differ, and only the last one gives the
    // expected list.
    ASSERT_EQ(set(high, PC_DIMM_ADDR_PROP, "0x180000000"), "");
    ASSERT_EQ(realize(high), "");
    plugged("low", "ml");

    MemoryDeviceInfoList *list = zmp_pc_dimm_device_list();
    std::vector<PCDIMMDeviceInfo *> seen;
    for (MemoryDeviceInfoList *e = list; e; e = e->next) {
        ASSERT_EQ(e->value->type, MEMORY_DEVICE_INFO_KIND_DIMM);
        // These pointers borrow from the list, so it is freed only after the last check.
        seen.push_back(e->value->u.dimm.data);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_STREQ(seen[0]->id, "low");
    EXPECT_EQ(seen[0]->addr, int64_t(AREA_BASE));
    EXPECT_EQ(seen[0]->size, int64_t(1 * GiB));
    EXPECT_EQ(seen[0]->slot, 1);
    EXPECT_EQ(seen[0]->node, 0);
    EXPECT_STREQ(seen[0]->memdev, "/objects/ml");
    EXPECT_TRUE(seen[0]->hotpluggable);
    EXPECT_STREQ(seen[1]->id, "high");
    EXPECT_EQ(seen[1]->addr, 0x180000000);
    EXPECT_EQ(seen[1]->slot, 0);
    zapi_free_MemoryDeviceInfoList(list);
}

// Each plug error fails the realize and leaves nothing mapped and the
// back-end free.
TEST_F(PcDimmTest, HintsThatDoNotFitAreRefused)
{
    plugged("d0", "m0");
    struct Case {
        const char *addr;
        const char *slot;
        uint64_t size;
        const char *error;
    };
    // With d0 in slot 0 at 0x100000000 to 0x13fffffff, each case breaks one rule. 0x120000000 lies
    // inside d0, 0x140100000 is 1 MiB off the alignment, and 0x2e0000000 plus 1 GiB ends at
    // 0x320000000, past the area. The cases without an address get a free one, so the size or the
    // slot is what fails.
    const Case cases[] = {
        {"0x120000000", nullptr, 1 * GiB, "address range conflicts with 'd0'"},
        {"0x140100000", nullptr, 1 * GiB, "address must be aligned to 0x200000 bytes"},
        {nullptr, nullptr, 1 * GiB + 1 * MiB, "backend memory size must be multiple of 0x200000"},
        {"0x80000000", nullptr, 1 * GiB, "can't add memory [0x80000000:0x40000000] at 0x100000000"},
        {"0x2e0000000", nullptr, 1 * GiB,
         "can't add memory [0x2e0000000:0x40000000] beyond 0x300000000"},
        // Its end passes 2^64: refused by the area check, not wrapped past it.
        {"0xffffffffffe00000", nullptr, 1 * GiB,
         "can't add memory [0xffffffffffe00000:0x40000000] beyond 0x300000000"},
        {nullptr, "4", 1 * GiB, "invalid slot# 4, should be less than 4"},
        {nullptr, "-2", 1 * GiB, "invalid slot# -2, should be less than 4"},
        {nullptr, "0", 1 * GiB, "slot 0 is busy"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // Refused modules and their back-ends stay in the tree until TearDown, so each case needs
        // names of its own, such as "bad0" and "mbbad0".
        std::string id = "bad" + std::to_string(n++);
        Object *memdev = backend(("mb" + id).c_str(), c.size);
        Device *dev = module(TYPE_PC_DIMM, id.c_str(), memdev);
        if (c.addr) {
            ASSERT_EQ(set(dev, PC_DIMM_ADDR_PROP, c.addr), "");
        }
        if (c.slot) {
            ASSERT_EQ(set(dev, PC_DIMM_SLOT_PROP, c.slot), "");
        }
        EXPECT_EQ(realize(dev), c.error);
        EXPECT_FALSE(dev->realized);
        // Two separate things are checked: the back-end's mark of being in use, and whether its
        // region really sits in a container.
        EXPECT_FALSE(host_memory_backend_is_mapped(MEMORY_BACKEND(memdev)));
        EXPECT_FALSE(
            memory_region_is_mapped(host_memory_backend_get_region(MEMORY_BACKEND(memdev))));
    }
    EXPECT_EQ(pc_existing_dimms_capacity(&error_abort), 1 * GiB);
}

TEST_F(PcDimmTest, TheMachineLimitsTheHotPluggableSizeAndTheSlots)
{
    plugged("d0", "m0");
    // The hot-pluggable total becomes 1.5 GiB, 0x60000000. With 1 GiB in use, another 1 GiB does
    // not fit, although the area itself has room.
    test_machine->maxram_size = RAM_SIZE + 1 * GiB + 512 * MiB;
    Device *big = module(TYPE_PC_DIMM, "big", backend("mbig", 1 * GiB));
    EXPECT_EQ(realize(big),
              "not enough space, currently 0x40000000 in use of total hot pluggable 0x60000000");

    // The size limit is lifted again so that the slot limit is the one reached: d0 and d1 fill
    // slots 0 and 1. The refused module holds no slot.
    test_machine->maxram_size = RAM_SIZE + AREA_SIZE;
    test_machine->ram_slots = 2;
    plugged("d1", "m1");
    Device *third = module(TYPE_PC_DIMM, "third", backend("m3", 1 * GiB));
    EXPECT_EQ(realize(third), "no free slots available");

    Error *err = nullptr;
    // Called directly with an area size of 0, because the test machine always has an area.
    pc_dimm_get_free_addr(AREA_BASE, 0, std::nullopt, ALIGN, 1 * GiB, &err);
    EXPECT_EQ(take_error(err), "memory hotplug is not enabled, please add maxmem option");
}

TEST_F(PcDimmTest, RealizeChecksTheBackendAndTheNode)
{
    Device *bare = module(TYPE_PC_DIMM, "bare", nullptr);
    Error *err = nullptr;
    // Reading the size and realizing both need the back-end, and each reports its absence in its
    // own words.
    object_property_get_uint(OBJECT(bare), PC_DIMM_SIZE_PROP, &err);
    EXPECT_EQ(take_error(err), "'memdev' property must be set");
    EXPECT_EQ(realize(bare), "'memdev' property is not set");

    Object *m0 = backend("m0", 1 * GiB);
    ASSERT_EQ(realize(module(TYPE_PC_DIMM, "first", m0)), "");
    EXPECT_EQ(realize(module(TYPE_PC_DIMM, "second", m0)), "can't use already busy memdev: m0");
    // The refused second module must not clear the mark that the first one set on the shared
    // back-end.
    EXPECT_TRUE(host_memory_backend_is_mapped(MEMORY_BACKEND(m0)));

    Device *far = module(TYPE_PC_DIMM, "far", backend("m1", 1 * GiB));
    // With one node only node 0 exists, so 1 is the smallest value that is out of range.
    ASSERT_EQ(set(far, PC_DIMM_NODE_PROP, "1"), "");
    EXPECT_EQ(realize(far), "'DIMM property node has value 1' which exceeds the number of numa "
                            "nodes: 1");
}

TEST_F(PcDimmTest, UnplugUnmapsFreesTheBackendAndTheSlot)
{
    Device *d0 = plugged("d0", "m0");
    plugged("d1", "m1");
    Object *m0 = backends_[0];
    // The unplug below unparents d0, so it is taken off the list before TearDown could visit it.
    // The back-end stays listed and can be used again.
    std::erase(devices_, OBJECT(d0));
    hotplug_handler_unplug(HOTPLUG_HANDLER(test_machine), d0, &error_abort);

    EXPECT_FALSE(host_memory_backend_is_mapped(MEMORY_BACKEND(m0)));
    EXPECT_EQ(mapped_at(AREA_BASE), nullptr);
    MemoryDeviceInfoList *list = zmp_pc_dimm_device_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_STREQ(list->value->u.dimm.data->id, "d1");
    zapi_free_MemoryDeviceInfoList(list);

    // The freed range and slot are chosen again, and the back-end is usable.
    Device *again = module(TYPE_PC_DIMM, "again", m0);
    ASSERT_EQ(realize(again), "");
    EXPECT_EQ(uint_prop(again, PC_DIMM_ADDR_PROP), AREA_BASE);
    EXPECT_EQ(object_property_get_int(OBJECT(again), PC_DIMM_SLOT_PROP, &error_abort), 0);
}

TEST_F(PcDimmTest, AnNvdimmShowsItsAlignedPersistentPartAndKeepsItsLabelAtTheEnd)
{
    // Taking the label off leaves 0x100000 bytes, which rounds down to no whole 2 MiB unit, so no
    // persistent part remains.
    Device *small = module(TYPE_NVDIMM, "small", backend("n0", 0x100000 + 0x20000));
    ASSERT_EQ(set(small, NVDIMM_LABEL_SIZE_PROP, "0x20000"), "");
    EXPECT_EQ(realize(small), "the size of memdev n0 (0x120000) is too small to contain nvdimm "
                              "label (0x20000) and aligned PMEM (0x200000)");

    // Here exactly one 2 MiB unit remains in front of the label, the smallest back-end that works
    // with this label size.
    Object *n1 = backend("n1", 0x200000 + 0x20000);
    Device *nv = module(TYPE_NVDIMM, "nv", n1);
    EXPECT_EQ(set(nv, NVDIMM_LABEL_SIZE_PROP, "0x10000"),
              "Property 'nvdimm.label-size' (0x10000) is required at least 0x20000");
    ASSERT_EQ(set(nv, NVDIMM_LABEL_SIZE_PROP, "0x20000"), "");
    ASSERT_EQ(realize(nv), "");
    EXPECT_EQ(uint_prop(nv, PC_DIMM_SIZE_PROP), 0x200000u);
    EXPECT_EQ(object_property_get_int(OBJECT(nv), NVDIMM_LABEL_SIZE_PROP, &error_abort), 0x20000);
    // Both properties are fixed once the module is realized, even for a label size that is large
    // enough.
    EXPECT_EQ(set(nv, NVDIMM_UNARMED_PROP, "on"), "cannot change property value");
    EXPECT_EQ(set(nv, NVDIMM_LABEL_SIZE_PROP, "0x40000"), "cannot change property value");

    // The guest sees the persistent part only; the label area follows it in
    // the back-end.
    const uint64_t addr = uint_prop(nv, PC_DIMM_ADDR_PROP);
    // The last byte of the persistent part is mapped and the byte after it, where the label area
    // starts in the back-end, is not.
    EXPECT_NE(mapped_at(addr + 0x1fffff), nullptr);
    EXPECT_EQ(mapped_at(addr + 0x200000), nullptr);

    NVDIMMClass *nvc = NVDIMM_GET_CLASS(nv);
    const uint8_t label[4] = {0xde, 0xad, 0xbe, 0xef};
    // The offset counts from the start of the label area: 0x1fffc + 4 = 0x20000, so the write ends
    // exactly at its end. In the back-end that is 0x200000 + 0x1fffc = 0x21fffc, the place
    // compared below.
    nvc->write_label_data(NVDIMM(nv), label, sizeof(label), 0x1fffc);
    uint8_t back[4] = {};
    nvc->read_label_data(NVDIMM(nv), back, sizeof(back), 0x1fffc);
    EXPECT_EQ(memcmp(back, label, sizeof(label)), 0);
    MemoryRegion *mr = host_memory_backend_get_region(MEMORY_BACKEND(n1));
    const auto *ram = static_cast<const uint8_t *>(memory_region_get_ram_ptr(mr));
    EXPECT_EQ(memcmp(ram + 0x220000 - 4, label, sizeof(label)), 0);

    MemoryDeviceInfoList *list = zmp_pc_dimm_device_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value->type, MEMORY_DEVICE_INFO_KIND_NVDIMM);
    EXPECT_EQ(list->value->u.nvdimm.data->size, 0x200000);
    zapi_free_MemoryDeviceInfoList(list);
}

TEST_F(PcDimmTest, TheMonitorListsTheModulesAndSplitsBaseFromPluggedMemory)
{
    // The global is set as well as the machine's field, which SetUp fills, so that the base memory
    // has a known size.
    ram_size = RAM_SIZE;
    plugged("d0", "m0");
    Device *nv = module(TYPE_NVDIMM, "nv", backend("n0", 0x200000 + 0x20000));
    ASSERT_EQ(set(nv, NVDIMM_LABEL_SIZE_PROP, "0x20000"), "");
    ASSERT_EQ(realize(nv), "");

    Error *err = nullptr;
    MemoryDeviceInfoList *list = zmp_query_memory_devices(&err);
    ASSERT_EQ(take_error(err), "");
    ASSERT_NE(list, nullptr);
    // The first module sits at the area's base and the NVDIMM behind it, so the kinds come in this
    // order.
    EXPECT_EQ(list->value->type, MEMORY_DEVICE_INFO_KIND_DIMM);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->value->type, MEMORY_DEVICE_INFO_KIND_NVDIMM);
    zapi_free_MemoryDeviceInfoList(list);

    MemoryInfo *info = zmp_query_memory_size_summary(&err);
    ASSERT_EQ(take_error(err), "");
    EXPECT_EQ(info->base_memory, RAM_SIZE);
    EXPECT_TRUE(info->has_plugged_memory);
    // The NVDIMM counts with its persistent part only; its 0x20000 bytes of label are left out.
    EXPECT_EQ(info->plugged_memory, 1 * GiB + 0x200000);
    zapi_free_MemoryInfo(info);
}

} // namespace
