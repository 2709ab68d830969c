// The human monitor's memory dump and instruction display of virtual
// addresses, and its register dump, on a vCPU that has a thread: the page
// walk, the choice of the printer's mode and the dump (all read registers
// a running vCPU's thread writes) run on that thread, never on the
// monitor's, and the answers are those of a vCPU without one.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>

#include "exec/address-spaces.h"
#include "hmp-run.h"
#include "memory/cpu-fixture.h"
#include "memory/physmem-fixture.h"
#include "monitor/disas.h"
#include "sysemu/cpus.h"
#include "util/fprintf-fn.h"
#include "vcpu-serving-thread.h"

namespace {

constexpr uint64_t RAM_SIZE = 0x10000;

// A test vCPU whose page walk, printer choice and register dump count the
// calls made on its own thread and on any other, once it has a thread.
#define TYPE_COUNTING_CPU "hmp-counting-test-cpu"

std::atomic<int> on_thread;
std::atomic<int> elsewhere;
hwaddr (*parent_walk)(CPUState *cpu, uint64_t addr);

void count_call(CPUState *cpu)
{
    if (cpu->thread) {
        (zyva_cpu_is_self(cpu) ? on_thread : elsewhere)++;
    }
}

hwaddr counting_walk(CPUState *cpu, uint64_t addr)
{
    count_call(cpu);
    return parent_walk(cpu, addr);
}

// 32-bit code, as the x86 class picks it from the mode flags.
void counting_disas_set_info(CPUState *cpu, DisasInfo *info)
{
    count_call(cpu);
    disas_set_x86_printer(info, bfd_mach_i386_i386);
}

void counting_dump_state(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    count_call(cpu);
    cpu_fprintf(opaque, "registers, flags %#x\n", unsigned(flags));
}

void counting_cpu_class_init(ObjectClass *klass, void *data)
{
    CPUClass *cc = CPU_CLASS(klass);
    parent_walk = cc->get_phys_page_debug;
    cc->get_phys_page_debug = counting_walk;
    cc->disas_set_info = counting_disas_set_info;
    cc->dump_state = counting_dump_state;
}

const TypeRegistration counting_cpu_type = {
    .name = TYPE_COUNTING_CPU,
    .parent = TYPE_TEST_CPU,
    .instance_size = sizeof(TestCPU),
    .class_init = counting_cpu_class_init,
};

struct LineCase {
    std::string line;
    std::string out;
};

class HmpVcpuThread : public PhysTest {
protected:
    void SetUp() override
    {
        PhysTest::SetUp();
        static std::once_flag registered;
        std::call_once(registered, [] { type_register_static(&counting_cpu_type); });
        static MemoryRegion *ram = [] {
            MemoryRegion *mr = make_ram("hmp-vcpu-ram", RAM_SIZE);
            memory_region_add_subregion(get_system_memory(), 0, mr);
            return mr;
        }();
        uint8_t *bytes = ram_bytes(ram);
        for (uint64_t i = 0; i < RAM_SIZE; i++) {
            bytes[i] = uint8_t(i);
        }
        // At virtual 0x10ffc, on the last bytes of the first page: mov
        // %cr0,%eax; xor $0x10000,%eax across the page end.
        static constexpr uint8_t code[] = {0x0f, 0x20, 0xc0, 0x35, 0x00, 0x00, 0x01, 0x00};
        memcpy(bytes + 0x3ffc, code, 4);
        memcpy(bytes + 0x5000, code + 4, 4);
        cpu_ = test_cpu_new(TYPE_COUNTING_CPU, {get_system_memory()});
        cpu_->pages = pages_;
        cpu_->nr_pages = ARRAY_SIZE(pages_);
        on_thread = 0;
        elsewhere = 0;
    }
    void TearDown() override
    {
        test_cpu_delete(cpu_);
        PhysTest::TearDown();
    }

    // Each line on the monitor, with its vCPU selected first.
    void expect_lines(std::initializer_list<LineCase> cases)
    {
        EXPECT_EQ(run_("cpu " + std::to_string(CPU(cpu_)->cpu_index)), "");
        for (const LineCase &c : cases) {
            EXPECT_EQ(run_(c.line), c.out) << c.line;
        }
    }

    // Virtual 0x10000 is physical 0x3000 and 0x11000 is 0x5000; 0x12000 is
    // unmapped.
    static constexpr TestPage pages_[] = {
        {0x10000, 0x3000, false},
        {0x11000, 0x5000, false},
    };

    TestCPU *cpu_ = nullptr;
    HmpRun run_;
};

const std::initializer_list<LineCase> kLines = {
    // Across the page end, onto a physical page that does not follow.
    {"x /4xw 0x10ff8", "00010ff8: 0xfbfaf9f8 0x35c0200f 0x00010000 0x07060504\n"},
    {"x /3xb 0x10010", "00010010: 0x10 0x11 0x12\n"},
    // The line that reaches the unmapped page stops the dump.
    {"x /8xw 0x11fe8", "00011fe8: 0xebeae9e8 0xefeeedec 0xf3f2f1f0 0xf7f6f5f4\n"
                       "00011ff8: Cannot access memory\n"},
    {"x /4xw 0x12000", "00012000: Cannot access memory\n"},
    {"x /2i 0x10ffc", "0x00010ffc:  mov    %cr0,%eax\n0x00010fff:  xor    $0x10000,%eax\n"},
    {"info registers", "registers, flags 0x20000\n"},
};

TEST_F(HmpVcpuThread, AVcpuWithoutAThreadAnswersOnTheMonitorsThread)
{
    expect_lines(kLines);
}

TEST_F(HmpVcpuThread, TheWalkThePrintersModeAndTheRegisterDumpRunOnTheVcpusThread)
{
    {
        ServingThread thread(CPU(cpu_));
        expect_lines(kLines);
    }
    EXPECT_GT(on_thread.load(), 0);
    EXPECT_EQ(elsewhere.load(), 0);
}

} // namespace
