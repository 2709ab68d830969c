// The vCPU monitor commands: query-cpus and query-cpus-fast over the CPU
// list, memsave through a vCPU's page walk and pmemsave of physical memory
// into real files, and inject-nmi without an NMI handler.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "memory/cpu-fixture.h"
#include "memory/physmem-fixture.h"
#include "take-error.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

constexpr uint64_t RAM_SIZE = 0x10000;

class MonitorCpuTest : public PhysTest {
protected:
    void SetUp() override
    {
        PhysTest::SetUp();
        static MemoryRegion *ram = [] {
            MemoryRegion *mr = make_ram("monitor-ram", RAM_SIZE);
            memory_region_add_subregion(get_system_memory(), 0, mr);
            for (uint64_t i = 0; i < RAM_SIZE; i++) {
                ram_bytes(mr)[i] = uint8_t(i * 13 + 5);
            }
            return mr;
        }();
        ram_ = ram;
        cpu0_ = test_cpu_new(TYPE_TEST_CPU, {get_system_memory()});
        cpu0_->pages = pages_;
        cpu0_->nr_pages = ARRAY_SIZE(pages_);
        cpu1_ = test_cpu_new(TYPE_TEST_CPU, {get_system_memory()});
        dir_ = g_dir_make_tmp("test-accel-monitor-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override
    {
        test_cpu_delete(cpu1_);
        test_cpu_delete(cpu0_);
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir_);
        EXPECT_EQ(system(cmd), 0);
        g_free(dir_);
        PhysTest::TearDown();
    }

    std::string path(const char *name) { return std::string(dir_) + "/" + name; }

    static bool exists(const std::string &p) { return g_file_test(p.c_str(), G_FILE_TEST_EXISTS); }

    static std::vector<uint8_t> contents(const std::string &p)
    {
        g_autofree char *text = nullptr;
        gsize len = 0;
        EXPECT_TRUE(g_file_get_contents(p.c_str(), &text, &len, nullptr));
        return std::vector<uint8_t>(text, text + len);
    }

    std::vector<uint8_t> ram_at(hwaddr addr, size_t len)
    {
        uint8_t *p = ram_bytes(ram_) + addr;
        return std::vector<uint8_t>(p, p + len);
    }

    // Guest virtual 0x10000-0x11fff is physical 0x3000-0x4fff; 0x12000 is
    // unmapped.
    static constexpr TestPage pages_[] = {
        {0x10000, 0x3000, false},
        {0x11000, 0x4000, false},
    };

    MemoryRegion *ram_ = nullptr;
    TestCPU *cpu0_ = nullptr;
    TestCPU *cpu1_ = nullptr;
    char *dir_ = nullptr;
};

TEST_F(MonitorCpuTest, MemsaveFollowsThePageWalkAcrossPages)
{
    std::string f = path("virt");
    Error *err = nullptr;
    zmp_memsave(0x10800, 0x1000, f.c_str(), false, 0, &err);
    EXPECT_EQ(take_error(err), "");
    std::vector<uint8_t> want = ram_at(0x3800, 0x800);
    std::vector<uint8_t> second = ram_at(0x4000, 0x800);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(contents(f), want);
}

TEST_F(MonitorCpuTest, MemsaveStopsAtAnUnmappedChunkAndKeepsWhatItWrote)
{
    std::string f = path("partial");
    Error *err = nullptr;
    zmp_memsave(0x11c00, 2048, f.c_str(), true, 0, &err);
    EXPECT_EQ(take_error(err), "Invalid addr 0x0000000000011c00/size 2048 specified");
    EXPECT_EQ(contents(f), ram_at(0x4c00, 1024));
}

TEST_F(MonitorCpuTest, MemsaveOfSizeZeroCreatesAnEmptyFile)
{
    std::string f = path("empty");
    Error *err = nullptr;
    zmp_memsave(0x10000, 0, f.c_str(), false, 0, &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_TRUE(exists(f));
    EXPECT_TRUE(contents(f).empty());
}

TEST_F(MonitorCpuTest, RefusedRequestsCreateNoFile)
{
    struct Case {
        const char *name;
        int64_t size;
        bool has_cpu_index;
        int64_t cpu_index;
        const char *error;
    };
    const Case cases[] = {
        {"nocpu", 16, true, 7, "Parameter 'cpu-index' expects a CPU number"},
        {"hugecpu", 16, true, int64_t(1) << 40, "Parameter 'cpu-index' expects a CPU number"},
        {"negative", -1, false, 0, "Parameter 'size' expects a non-negative size"},
        {"minimum", INT64_MIN, true, 1, "Parameter 'size' expects a non-negative size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = path(c.name);
        Error *err = nullptr;
        zmp_memsave(0x10000, c.size, f.c_str(), c.has_cpu_index, c.cpu_index, &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_FALSE(exists(f));
    }
    std::string f = path("pnegative");
    Error *err = nullptr;
    zmp_pmemsave(0, -1024, f.c_str(), &err);
    EXPECT_EQ(take_error(err), "Parameter 'size' expects a non-negative size");
    EXPECT_FALSE(exists(f));
}

TEST_F(MonitorCpuTest, MemsaveOnAnotherVcpuUsesItsWalk)
{
    // The second vCPU maps nothing.
    std::string f = path("cpu1");
    Error *err = nullptr;
    zmp_memsave(0x10000, 16, f.c_str(), true, CPU(cpu1_)->cpu_index, &err);
    EXPECT_EQ(take_error(err), "Invalid addr 0x0000000000010000/size 16 specified");
    EXPECT_TRUE(contents(f).empty());
}

TEST_F(MonitorCpuTest, PmemsaveCopiesPhysicalMemoryInChunks)
{
    std::string f = path("phys");
    Error *err = nullptr;
    zmp_pmemsave(0x123, 3000, f.c_str(), &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(contents(f), ram_at(0x123, 3000));
}

TEST_F(MonitorCpuTest, AFileThatCannotBeOpenedIsReported)
{
    std::string f = path("missing-dir/file");
    Error *err = nullptr;
    zmp_pmemsave(0, 16, f.c_str(), &err);
    EXPECT_THAT(take_error(err), ::testing::StartsWith("Could not open '" + f + "'"));
    zmp_memsave(0x10000, 16, f.c_str(), false, 0, &err);
    EXPECT_THAT(take_error(err), ::testing::StartsWith("Could not open '" + f + "'"));
}

TEST_F(MonitorCpuTest, QueryCpusListsTheVcpusInListOrder)
{
    Error *err = nullptr;
    CpuInfoList *list = zmp_query_cpus(&err);
    EXPECT_EQ(take_error(err), "");
    std::vector<CpuInfo *> infos;
    for (CpuInfoList *l = list; l; l = l->next) {
        infos.push_back(l->value);
    }
    ASSERT_GE(infos.size(), 2u);
    // Exactly the first vCPU of the list is "current".
    int current = 0;
    for (CpuInfo *i : infos) {
        current += i->current;
        EXPECT_EQ(i->arch, CPU_INFO_ARCH_X86);
        EXPECT_FALSE(i->has_props);
    }
    EXPECT_EQ(current, 1);
    EXPECT_TRUE(infos[0]->current);
    CpuInfo *last = infos.back();
    EXPECT_EQ(last->CPU, CPU(cpu1_)->cpu_index);
    g_autofree char *p1 = object_get_canonical_path(OBJECT(cpu1_));
    EXPECT_STREQ(last->zom_path, p1);
    EXPECT_EQ(last->thread_id, CPU(cpu1_)->thread_id);
    EXPECT_EQ(infos[infos.size() - 2]->CPU, CPU(cpu0_)->cpu_index);
    zapi_free_CpuInfoList(list);
}

TEST_F(MonitorCpuTest, QueryCpusFastSendsNoPropsWithoutTheMachineHook)
{
    CPU(cpu1_)->halted = 1;
    Error *err = nullptr;
    CpuInfoFastList *list = zmp_query_cpus_fast(&err);
    EXPECT_EQ(take_error(err), "");
    CpuInfoFast *last = nullptr;
    for (CpuInfoFastList *l = list; l; l = l->next) {
        last = l->value;
        EXPECT_FALSE(last->has_props);
        EXPECT_EQ(last->arch, CPU_INFO_ARCH_X86);
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->cpu_index, CPU(cpu1_)->cpu_index);
    zapi_free_CpuInfoFastList(list);

    CpuInfoList *full = zmp_query_cpus(&err);
    CpuInfo *full_last = nullptr;
    for (CpuInfoList *l = full; l; l = l->next) {
        full_last = l->value;
    }
    ASSERT_NE(full_last, nullptr);
    EXPECT_TRUE(full_last->halted);
    zapi_free_CpuInfoList(full);
}

TEST_F(MonitorCpuTest, InjectNmiWithoutAHandlerFails)
{
    Error *err = nullptr;
    zmp_inject_nmi(&err);
    EXPECT_EQ(take_error(err), "this feature or command is not currently supported");
}

} // namespace
