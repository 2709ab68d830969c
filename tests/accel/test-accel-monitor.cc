// The vCPU monitor commands: query-cpus and query-cpus-fast over the CPU
// list, memsave through a vCPU's page walk (on the vCPU's own thread when
// it has one) and pmemsave of physical memory into real files, and
// inject-nmi without an NMI handler.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "memory/cpu-fixture.h"
#include "memory/physmem-fixture.h"
#include "sysemu/cpus.h"
#include "take-error.h"
#include "vcpu-serving-thread.h"
#include "zapi-gen/zapi-commands-misc.h"

namespace {

constexpr uint64_t RAM_SIZE = 0x10000;

// A test vCPU whose page walk counts the calls made on its own thread and
// on any other, once it has a thread.
#define TYPE_THREAD_TEST_CPU "monitor-thread-test-cpu"

std::atomic<int> walks_on_thread;
std::atomic<int> walks_elsewhere;
hwaddr (*parent_walk)(CPUState *cpu, uint64_t addr);

hwaddr counting_walk(CPUState *cpu, uint64_t addr)
{
    if (cpu->thread) {
        (zyva_cpu_is_self(cpu) ? walks_on_thread : walks_elsewhere)++;
    }
    return parent_walk(cpu, addr);
}

void thread_test_cpu_class_init(ObjectClass *klass, void *data)
{
    CPUClass *cc = CPU_CLASS(klass);
    parent_walk = cc->get_phys_page_debug;
    cc->get_phys_page_debug = counting_walk;
}

const TypeRegistration thread_test_cpu_type = {
    .name = TYPE_THREAD_TEST_CPU,
    .parent = TYPE_TEST_CPU,
    .instance_size = sizeof(TestCPU),
    .class_init = thread_test_cpu_class_init,
};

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

// The running guest changes the registers the walk reads on the vCPU's
// thread, so the walk runs there; the copy follows it across more pages
// than one trip to the thread translates.
TEST_F(MonitorCpuTest, MemsaveWalksThePagesOnTheVcpusOwnThread)
{
    static std::once_flag registered;
    std::call_once(registered, [] { type_register_static(&thread_test_cpu_type); });
    // 40 virtual pages from 0x40000 over the 16 physical pages, in turn.
    static const std::vector<TestPage> pages = [] {
        std::vector<TestPage> v;
        for (uint64_t i = 0; i < 40; i++) {
            v.push_back({0x40000 + i * 0x1000, (i % 16) * 0x1000, false});
        }
        return v;
    }();
    TestCPU *t = test_cpu_new(TYPE_THREAD_TEST_CPU, {get_system_memory()});
    t->pages = pages.data();
    t->nr_pages = pages.size();
    walks_on_thread = 0;
    walks_elsewhere = 0;
    std::string f = path("threaded");
    Error *err = nullptr;
    {
        ServingThread thread(CPU(t));
        zmp_memsave(0x40800, 39 * 0x1000, f.c_str(), true, CPU(t)->cpu_index, &err);
    }
    EXPECT_EQ(take_error(err), "");
    std::vector<uint8_t> want = ram_at(0x800, 0x800);
    for (uint64_t i = 1; i < 39; i++) {
        std::vector<uint8_t> page = ram_at((i % 16) * 0x1000, 0x1000);
        want.insert(want.end(), page.begin(), page.end());
    }
    std::vector<uint8_t> last = ram_at((39 % 16) * 0x1000, 0x800);
    want.insert(want.end(), last.begin(), last.end());
    EXPECT_EQ(contents(f), want);
    EXPECT_EQ(walks_on_thread.load(), 40);
    EXPECT_EQ(walks_elsewhere.load(), 0);
    test_cpu_delete(t);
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

// RAM bytes come from its host memory, a device's through its callbacks.
TEST_F(MonitorCpuTest, PmemsaveReadsOnFromRamIntoADevice)
{
    static ByteDevice *dev = [] {
        ByteDevice *d = make_device("monitor-dev", 0x100);
        memory_region_add_subregion(get_system_memory(), RAM_SIZE, &d->mr);
        return d;
    }();
    dev->log.clear();
    std::string f = path("ram-and-device");
    Error *err = nullptr;
    zmp_pmemsave(RAM_SIZE - 16, 32, f.c_str(), &err);
    EXPECT_EQ(take_error(err), "");
    std::vector<uint8_t> want = ram_at(RAM_SIZE - 16, 16);
    want.insert(want.end(), dev->mem.begin(), dev->mem.begin() + 16);
    EXPECT_EQ(contents(f), want);
    EXPECT_FALSE(dev->log.empty());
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
