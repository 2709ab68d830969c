// Host memory back-ends made the way "-object" makes them: properties,
// allocation at completion, the mapped flag and deletion.
#include "util/osdep.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "exec/memory.h"
#include "exec/ramblock.h"
#include "sysemu/sysemu.h"
#include "sysemu/hostmem.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zom/object-interfaces.h"
#include "take-error.h"

namespace {

class HostMemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::once_flag once;
        std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
        // Regions are made and finalised under the big lock.
        zyva_mutex_lock_iothread();
    }

    void TearDown() override
    {
        user_creatable_cleanup();
        zyva_opts_reset(&zyva_object_opts);
        mem_prealloc = 0;
        zyva_mutex_unlock_iothread();
    }

    // As "-object TEXT" does; null with the message in err on failure.
    Object *create(const char *text, std::string *err_msg = nullptr)
    {
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_object_opts, text, true, &error_abort);
        Error *err = nullptr;
        Object *obj = user_creatable_add_opts(opts, &err);
        if (err_msg) {
            *err_msg = take_error(err);
        } else {
            EXPECT_EQ(take_error(err), "");
        }
        if (!obj) {
            zyva_opts_del(opts);
            return nullptr;
        }
        // "/objects" keeps it alive.
        object_unref(obj);
        return obj;
    }

    static std::string set_error(Object *obj, const char *name, const char *value)
    {
        Error *err = nullptr;
        object_property_parse(obj, value, name, &err);
        return take_error(err);
    }
};

TEST_F(HostMemTest, CompletionAllocatesNamedRamOfTheSize)
{
    Object *obj = create("memory-backend-ram,id=m0,size=2M");
    ASSERT_NE(obj, nullptr);
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    EXPECT_TRUE(host_memory_backend_mr_inited(backend));
    MemoryRegion *mr = host_memory_backend_get_region(backend);
    ASSERT_EQ(mr, &backend->mr);
    EXPECT_EQ(memory_region_size(mr), 2u * 1024 * 1024);
    EXPECT_TRUE(memory_region_is_ram(mr));
    EXPECT_STREQ(memory_region_name(mr), "m0");
    EXPECT_FALSE(memory_region_is_mapped(mr));
    // The host memory is there to use, up to the last byte.
    auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
    host[0] = 0x5a;
    host[2 * 1024 * 1024 - 1] = 0xa5;
    EXPECT_EQ(host[0], 0x5a);
    EXPECT_EQ(object_property_get_uint(obj, "size", &error_abort), 2u * 1024 * 1024);
    char *id = object_property_get_str(obj, "id", &error_abort);
    EXPECT_STREQ(id, "m0");
    g_free(id);
}

TEST_F(HostMemTest, Defaults)
{
    Object *obj = create("memory-backend-ram,id=m0,size=1M");
    ASSERT_NE(obj, nullptr);
    // No machine exists: its defaults apply.
    EXPECT_TRUE(object_property_get_bool(obj, "merge", &error_abort));
    EXPECT_TRUE(object_property_get_bool(obj, "dump", &error_abort));
    EXPECT_FALSE(object_property_get_bool(obj, "prealloc", &error_abort));
    EXPECT_EQ(object_property_get_enum(obj, "policy", "HostMemPolicy", &error_abort),
              HOST_MEM_POLICY_DEFAULT);
    uint16List *nodes = nullptr;
    object_property_get_uint16_list(obj, "host-nodes", &nodes, &error_abort);
    EXPECT_EQ(nodes, nullptr);
    EXPECT_FALSE(host_memory_backend_is_mapped(MEMORY_BACKEND(obj)));
}

TEST_F(HostMemTest, MemPreallocMakesNewBackendsPreallocate)
{
    mem_prealloc = 1;
    Object *obj = create("memory-backend-ram,id=m0,size=1M");
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(object_property_get_bool(obj, "prealloc", &error_abort));
}

TEST_F(HostMemTest, CreationErrors)
{
    struct Case {
        const char *text;
        const char *message;
    };
    static constexpr Case cases[] = {
        {"memory-backend-ram,id=m0", "can't create backend with size 0"},
        {"memory-backend-ram,id=m0,size=0",
         "Property 'memory-backend-ram.size' doesn't take value '0'"},
        {"memory-backend-ram,id=m0,size=1M,policy=bind",
         "NUMA policies are not supported by this ZYVA"},
        {"memory-backend-ram,id=m0,size=1M,host-nodes=0",
         "NUMA node binding are not supported by this ZYVA"},
        {"memory-backend,id=m0,size=1M", "object type 'memory-backend' is abstract"},
    };
    for (const Case &c : cases) {
        std::string msg;
        EXPECT_EQ(create(c.text, &msg), nullptr) << c.text;
        EXPECT_EQ(msg, c.message) << c.text;
        // Nothing is left behind under "/objects".
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "m0"), nullptr);
    }
}

TEST_F(HostMemTest, SizeIsFixedOnceAllocatedButMergeAndDumpMayChange)
{
    Object *obj = create("memory-backend-ram,id=m0,size=1M");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(set_error(obj, "size", "2M"), "cannot change property value");
    EXPECT_EQ(object_property_get_uint(obj, "size", &error_abort), 1u * 1024 * 1024);
    EXPECT_EQ(set_error(obj, "merge", "off"), "");
    EXPECT_FALSE(object_property_get_bool(obj, "merge", &error_abort));
    EXPECT_EQ(set_error(obj, "dump", "off"), "");
    EXPECT_FALSE(object_property_get_bool(obj, "dump", &error_abort));
}

TEST_F(HostMemTest, PreallocAfterAllocationOnlyTurnsOn)
{
    Object *obj = create("memory-backend-ram,id=m0,size=1M");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(set_error(obj, "prealloc", "on"), "");
    EXPECT_TRUE(object_property_get_bool(obj, "prealloc", &error_abort));
    EXPECT_EQ(set_error(obj, "prealloc", "off"), "");
    EXPECT_TRUE(object_property_get_bool(obj, "prealloc", &error_abort));
}

TEST_F(HostMemTest, RefusedPolicyStaysStored)
{
    Object *obj = create("memory-backend-ram,id=m0,size=1M");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(set_error(obj, "policy", "bind"), "NUMA policies are not supported by this ZYVA");
    EXPECT_EQ(object_property_get_enum(obj, "policy", "HostMemPolicy", &error_abort),
              HOST_MEM_POLICY_BIND);
    EXPECT_EQ(set_error(obj, "policy", "default"), "");
}

TEST_F(HostMemTest, IdIsSetOnce)
{
    Object *obj = create("memory-backend-ram,id=m0,size=1M");
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(set_error(obj, "id", "other"), "cannot change property value");
    char *id = object_property_get_str(obj, "id", &error_abort);
    EXPECT_STREQ(id, "m0");
    g_free(id);
}

TEST_F(HostMemTest, MappedBackendCannotBeDeleted)
{
    Object *obj = create("memory-backend-ram,id=m0,size=1M");
    ASSERT_NE(obj, nullptr);
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    host_memory_backend_set_mapped(backend, true);
    EXPECT_TRUE(host_memory_backend_is_mapped(backend));
    Error *err = nullptr;
    user_creatable_del("m0", &err);
    EXPECT_EQ(take_error(err), "object 'm0' is in use, can not be deleted");
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "m0"), obj);

    host_memory_backend_set_mapped(backend, false);
    user_creatable_del("m0", &error_abort);
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "m0"), nullptr);
}

// The VmFlags of the host mapping that holds addr, from /proc/self/smaps.
std::string vm_flags(const void *addr)
{
    auto a = reinterpret_cast<uintptr_t>(addr);
    FILE *f = fopen("/proc/self/smaps", "r");
    EXPECT_NE(f, nullptr);
    if (!f) {
        return "";
    }
    char line[512];
    bool inside = false;
    std::string flags;
    while (fgets(line, sizeof(line), f)) {
        unsigned long start, end;
        if (sscanf(line, "%lx-%lx ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' ')) {
            inside = a >= start && a < end;
            continue;
        }
        if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    fclose(f);
    return " " + flags;
}

bool has_flag(const std::string &flags, const char *flag)
{
    return flags.find(std::string(" ") + flag + " ") != std::string::npos ||
           flags.find(std::string(" ") + flag + "\n") != std::string::npos;
}

TEST_F(HostMemTest, ShareIsFixedAtAllocationAndReachesTheRamBlock)
{
    Object *shared = create("memory-backend-ram,id=sh0,size=2M,share=on");
    ASSERT_NE(shared, nullptr);
    MemoryRegion *mr = host_memory_backend_get_region(MEMORY_BACKEND(shared));
    ASSERT_NE(mr, nullptr);
    EXPECT_TRUE(ram_block_is_shared(mr->ram_block));
    EXPECT_EQ(set_error(shared, "share", "off"), "cannot change property value");

    Object *priv = create("memory-backend-ram,id=sh1,size=2M");
    ASSERT_NE(priv, nullptr);
    EXPECT_FALSE(
        ram_block_is_shared(host_memory_backend_get_region(MEMORY_BACKEND(priv))->ram_block));
}

TEST_F(HostMemTest, MergeAndDumpAfterAllocationGiveTheirAdvice)
{
    Object *obj = create("memory-backend-ram,id=adv0,size=2M,merge=off,dump=on");
    ASSERT_NE(obj, nullptr);
    void *host = memory_region_get_ram_ptr(host_memory_backend_get_region(MEMORY_BACKEND(obj)));
    EXPECT_FALSE(has_flag(vm_flags(host), "dd"));
    EXPECT_EQ(set_error(obj, "dump", "off"), "");
    EXPECT_TRUE(has_flag(vm_flags(host), "dd")) << vm_flags(host);
    EXPECT_EQ(set_error(obj, "dump", "on"), "");
    EXPECT_FALSE(has_flag(vm_flags(host), "dd"));

    // Merging needs the host's same-page merging.
    if (access("/sys/kernel/mm/ksm", F_OK) != 0) {
        GTEST_SKIP() << "no same-page merging on this host";
    }
    EXPECT_EQ(set_error(obj, "merge", "on"), "");
    EXPECT_TRUE(has_flag(vm_flags(host), "mg")) << vm_flags(host);
    EXPECT_EQ(set_error(obj, "merge", "off"), "");
    EXPECT_FALSE(has_flag(vm_flags(host), "mg")) << vm_flags(host);
}

TEST_F(HostMemTest, CompletionAdvisesDontDumpWhenDumpIsOff)
{
    Object *obj = create("memory-backend-ram,id=adv1,size=2M,dump=off");
    ASSERT_NE(obj, nullptr);
    void *host = memory_region_get_ram_ptr(host_memory_backend_get_region(MEMORY_BACKEND(obj)));
    EXPECT_TRUE(has_flag(vm_flags(host), "dd")) << vm_flags(host);
}

} // namespace
