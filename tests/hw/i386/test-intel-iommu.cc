// "intel-iommu" on the Q35 PC, driven over the ztest protocol: the register
// block's reset values and masks, the capabilities each setting gives, the
// settings refused, register and queued invalidation, and the event
// interrupts, whose messages the program's "vtd_irq_generate" trace lines
// show.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

using zyva_test::read_file;
using zyva_test::TempDir;
using zyva_test::ZtestMachine;

constexpr uint64_t VTD = 0xfed90000;
constexpr uint64_t VER = 0x00, CAP = 0x08, ECAP = 0x10, GCMD = 0x18, GSTS = 0x1c,
                   RTADDR = 0x20, CCMD = 0x28, FSTS = 0x34, FECTL = 0x38, FEDATA = 0x3c,
                   FEADDR = 0x40, IQH = 0x80, IQT = 0x88, IQA = 0x90, ICS = 0x9c, IECTL = 0xa0,
                   IEDATA = 0xa4, IEADDR = 0xa8, IVA = 0xf0, IOTLB = 0xf8;

constexpr uint32_t TE = 1u << 31, SRTP = 1u << 30, QIE = 1u << 26;
constexpr uint32_t IQE = 1u << 4;
constexpr uint32_t IM = 1u << 31, IP = 1u << 30;

// Where the tests put the invalidation queue and the status words.
constexpr uint64_t QUEUE = 0x100000;
constexpr uint64_t STATUS = 0x200000;

uint64_t wait_sw(uint32_t data)
{
    return 5 | 1u << 5 | uint64_t(data) << 32;
}
constexpr uint64_t WAIT_IF = 5 | 1u << 4;

std::string hex64(uint64_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
    return b;
}

class IntelIommuTest : public ::testing::Test {
protected:
    // Starts a machine in dir (the test's own when none) with the unit as
    // device gives it; the helpers below drive the machine started last.
    bool start(const std::string &device, ZtestMachine *m = nullptr, TempDir *dir = nullptr)
    {
        cur_ = m ? m : &m_;
        cur_dir_ = dir ? dir : &dir_;
        if (!zyva_test::write_file(cur_dir_->path("bios.bin"), std::string(65536, '\xf4'))) {
            return false;
        }
        return cur_->start(cur_dir_->dir(), "-machine q35 -m 64M -bios bios.bin "
                                            "-trace vtd_irq_generate -device " +
                                                device);
    }
    uint64_t reply_value(const std::string &r)
    {
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? strtoull(r.c_str() + 5, nullptr, 16) : 0xdeadbeef;
    }
    uint32_t readl(uint64_t off)
    {
        return uint32_t(reply_value(cur_->cmd("readl " + std::to_string(VTD + off))));
    }
    uint64_t readq(uint64_t off)
    {
        return reply_value(cur_->cmd("readq " + std::to_string(VTD + off)));
    }
    void writel(uint64_t off, uint32_t v)
    {
        EXPECT_EQ(cur_->cmd("writel " + std::to_string(VTD + off) + " " + std::to_string(v)), "OK");
    }
    void writeq(uint64_t off, uint64_t v)
    {
        EXPECT_EQ(cur_->cmd("writeq " + std::to_string(VTD + off) + " " + std::to_string(v)), "OK");
    }
    uint32_t ram_l(uint64_t addr)
    {
        return uint32_t(reply_value(cur_->cmd("readl " + std::to_string(addr))));
    }
    void put_desc(unsigned index, uint64_t lo, uint64_t hi)
    {
        const uint64_t at = QUEUE + index * 16;
        EXPECT_EQ(cur_->cmd("writeq " + std::to_string(at) + " " + std::to_string(lo)), "OK");
        EXPECT_EQ(cur_->cmd("writeq " + std::to_string(at + 8) + " " + std::to_string(hi)), "OK");
    }
    void enable_queue()
    {
        writeq(IQA, QUEUE);
        writel(GCMD, QIE);
    }
    void set_tail(unsigned index) { writeq(IQT, uint64_t(index) << 4); }
    // The event messages sent so far, as the trace shows them.
    int events(const std::string &data)
    {
        cur_->cmd("readl " + std::to_string(VTD)); // the trace lines before it are out
        const std::string err = read_file(cur_dir_->path("stderr.txt"));
        const std::string line = "vtd_irq_generate addr 0xfee00000 data 0x" + data;
        int n = 0;
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
            n++;
        }
        return n;
    }

    TempDir dir_{"intel-iommu"};
    ZtestMachine m_;
    ZtestMachine *cur_ = &m_;
    TempDir *cur_dir_ = &dir_;
};

TEST_F(IntelIommuTest, RegistersResetToTheirValuesAndKeepTheirMasks)
{
    ASSERT_TRUE(start("intel-iommu"));
    EXPECT_EQ(readl(VER), 0x10u);
    EXPECT_EQ(readq(CAP), 0x12008C22260206u);
    EXPECT_EQ(readq(ECAP), 0xF42u);
    EXPECT_EQ(readl(FECTL), 0x80000000u);
    EXPECT_EQ(readl(IECTL), 0x80000000u);
    EXPECT_EQ(readl(GSTS), 0u);

    // Read-only registers keep their value; command bits read 0.
    writeq(CAP, 0);
    EXPECT_EQ(readq(CAP), 0x12008C22260206u);
    writeq(IVA, 0x12345000 | 0x7f);
    EXPECT_EQ(readq(IVA), 0u);
    // FEDATA keeps 16 bits, FEADDR drops its low two.
    writel(FEDATA, 0xabcd1234);
    EXPECT_EQ(readl(FEDATA), 0x1234u);
    writel(FEADDR, 0xfee00003);
    EXPECT_EQ(readl(FEADDR), 0xfee00000u);
    // CCMD's function mask and source id read 0.
    writel(CCMD, 0xffff0001);
    EXPECT_EQ(readl(CCMD), 1u);

    // The root pointer is taken by SRTP only.
    writeq(RTADDR, 0x345000);
    EXPECT_EQ(readq(RTADDR), 0u);
    writel(GCMD, SRTP);
    EXPECT_EQ(readq(RTADDR), 0x345000u);
    EXPECT_EQ(readl(GCMD), 0u);
    EXPECT_EQ(readl(GSTS), SRTP);

    // The last register of the block.
    EXPECT_EQ(readl(0x22c), 0u);
}

TEST_F(IntelIommuTest, ACcmdCommandStartsAfterTheHighHalf)
{
    ASSERT_TRUE(start("intel-iommu"));
    constexpr uint32_t ICC_GLOBAL = 1u << 31 | 1u << 29; // ICC, CIRG 1
    writel(CCMD, 0);
    writel(CCMD + 4, ICC_GLOBAL);
    // ICC cleared, CAIG 1 (global).
    EXPECT_EQ(readl(CCMD + 4), 1u << 27 | 1u << 29);

    // An 8-byte store starts it at once; CIRG 0 reports CAIG 0.
    writeq(CCMD, uint64_t(1u << 31) << 32);
    EXPECT_EQ(readl(CCMD + 4), 0u);
}

TEST_F(IntelIommuTest, RegisterIotlbCommandsReportTheirGranularity)
{
    ASSERT_TRUE(start("intel-iommu"));
    struct Case {
        unsigned iirg;
        uint64_t iva;
        unsigned iaig;
    };
    const Case cases[] = {
        {1, 0, 1},
        {2, 0, 2},
        {3, 0x5000 | 18, 3},
        {3, 0x5000 | 19, 0}, // address mask beyond 18
        {0, 0, 0},
    };
    for (const Case &c : cases) {
        writeq(IVA, c.iva);
        writeq(IOTLB, 1ull << 63 | uint64_t(c.iirg) << 60 | 7ull << 32);
        const uint64_t v = readq(IOTLB);
        EXPECT_EQ(v >> 63, 0u) << c.iirg;
        EXPECT_EQ((v >> 57) & 3, c.iaig) << c.iirg << " " << c.iva;
    }
}

TEST_F(IntelIommuTest, CapabilitiesFollowTheSettings)
{
    struct Case {
        const char *device;
        uint64_t cap, ecap;
    };
    const Case cases[] = {
        {"intel-iommu", 0x12008C22260206, 0xF42},
        {"intel-iommu,caching-mode=on", 0x12008C22260286, 0xF42},
        {"intel-iommu,x-aw-bits=48", 0x12008C222F0606, 0xF42},
        {"intel-iommu,intremap=on", 0x12008C22260206, 0xF00F4A},
        {"intel-iommu,device-iotlb=on,pt=off", 0x12008C22260206, 0xF06},
    };
    for (const Case &c : cases) {
        TempDir dir("intel-iommu-cap");
        ZtestMachine m;
        ASSERT_TRUE(start(c.device, &m, &dir));
        EXPECT_EQ(hex64(readq(CAP)), hex64(c.cap)) << c.device;
        EXPECT_EQ(hex64(readq(ECAP)), hex64(c.ecap)) << c.device;
    }
}

TEST_F(IntelIommuTest, RefusedSettingsAndMachinesEndStartUp)
{
    struct Case {
        const char *args;
        const char *message;
    };
    const Case cases[] = {
        {"-machine q35 -device intel-iommu,x-aw-bits=40",
         "Supported values for x-aw-bits are: 39, 48"},
        {"-machine q35 -device intel-iommu,eim=on",
         "eim=on cannot be selected without intremap=on"},
        {"-machine q35 -device intel-iommu,intremap=on,eim=on",
         "eim=on requires accel=kvm,kernel-irqchip=split"},
        {"-machine q35 -device intel-iommu -device intel-iommu",
         "ZYVA does not support multiple vIOMMUs for x86 yet."},
        {"-machine isapc -device intel-iommu",
         "Machine-type 'isapc-machine' not supported by IOMMU"},
        {"-machine xbox -device intel-iommu", "Machine-type 'xbox-machine' not supported by IOMMU"},
    };
    ASSERT_TRUE(zyva_test::write_file(dir_.path("bios.bin"), std::string(65536, '\xf4')));
    for (const Case &c : cases) {
        const zyva_test::ProgramRun r = zyva_test::run_program(
            dir_.dir(), std::string("-nodefaults -display none -S -bios bios.bin ") + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

// The board's reset (through its reset control port) resets the unit.
TEST_F(IntelIommuTest, ResetClearsTheGlobalStatus)
{
    ASSERT_TRUE(start("intel-iommu"));
    writeq(RTADDR, 0x345000);
    writel(GCMD, SRTP);
    writel(GCMD, TE);
    ASSERT_EQ(readl(GSTS), TE | SRTP);
    cur_->outb(0xcf9, 0x06);
    EXPECT_EQ(readl(GSTS), 0u);
    EXPECT_EQ(readq(RTADDR), 0u);
}

TEST_F(IntelIommuTest, QueueSizeZeroHolds256DescriptorsAndATailBeyondRaisesIqe)
{
    ASSERT_TRUE(start("intel-iommu"));
    // 256 wait descriptors, each writing its index.
    std::vector<uint8_t> ring(256 * 16);
    for (unsigned i = 0; i < 256; i++) {
        const uint64_t lo = wait_sw(i), hi = STATUS;
        memcpy(&ring[i * 16], &lo, 8);
        memcpy(&ring[i * 16 + 8], &hi, 8);
    }
    cur_->write_mem(QUEUE, ring);
    enable_queue();
    EXPECT_EQ(readl(GSTS), QIE);
    set_tail(255);
    EXPECT_EQ(ram_l(STATUS), 254u);
    EXPECT_EQ(readq(IQH), 255u << 4);
    // Index 255 is the last: the head wraps to 0.
    set_tail(0);
    EXPECT_EQ(ram_l(STATUS), 255u);
    EXPECT_EQ(readq(IQH), 0u);
    EXPECT_EQ(readl(FSTS) & IQE, 0u);
    set_tail(256);
    EXPECT_EQ(readl(FSTS) & IQE, IQE);
    EXPECT_EQ(readq(IQH), 0u);
    // Writing 1 clears it.
    writel(FSTS, IQE);
    EXPECT_EQ(readl(FSTS) & IQE, 0u);
}

TEST_F(IntelIommuTest, ATailWrittenBeforeEnablingRunsAtOnce)
{
    ASSERT_TRUE(start("intel-iommu"));
    put_desc(0, wait_sw(0x1234), STATUS);
    set_tail(1);
    EXPECT_EQ(ram_l(STATUS), 0u);
    enable_queue();
    EXPECT_EQ(ram_l(STATUS), 0x1234u);
    EXPECT_EQ(readq(IQH), 0x10u);
}

TEST_F(IntelIommuTest, WaitDescriptorsWriteStatusAndRaiseTheCompletionEvent)
{
    ASSERT_TRUE(start("intel-iommu"));
    writel(IEADDR, 0xfee00000);
    writel(IEDATA, 0x41);
    enable_queue();

    // IM is set from reset: IWC and IP are set, nothing is sent.
    put_desc(0, WAIT_IF, 0);
    set_tail(1);
    EXPECT_EQ(readl(ICS), 1u);
    EXPECT_EQ(readl(IECTL), IM | IP);
    EXPECT_EQ(events("41"), 0);
    // Clearing IM sends the pending event.
    writel(IECTL, 0);
    EXPECT_EQ(readl(IECTL), 0u);
    EXPECT_EQ(events("41"), 1);

    // A second IF wait while IWC is still set sends nothing.
    put_desc(1, WAIT_IF, 0);
    set_tail(2);
    EXPECT_EQ(events("41"), 1);
    // Cleared IWC: the next one goes out.
    writel(ICS, 1);
    put_desc(2, WAIT_IF, 0);
    set_tail(3);
    EXPECT_EQ(events("41"), 2);

    // SW and IF together: the status first, then the event.
    writel(ICS, 1);
    put_desc(3, wait_sw(0xbeef) | 1u << 4, STATUS);
    set_tail(4);
    EXPECT_EQ(ram_l(STATUS), 0xbeefu);
    EXPECT_EQ(events("41"), 3);
}

TEST_F(IntelIommuTest, DisablingTheQueueNeedsAnIdleQueueAfterAWait)
{
    ASSERT_TRUE(start("intel-iommu"));
    enable_queue();
    put_desc(0, 2 | 1u << 4, 0); // global IOTLB invalidation
    set_tail(1);
    writel(GCMD, 0);
    EXPECT_EQ(readl(GSTS), QIE) << "the last descriptor was no wait";
    put_desc(1, wait_sw(1), STATUS);
    set_tail(2);
    writel(GCMD, 0);
    EXPECT_EQ(readl(GSTS), 0u);
    EXPECT_EQ(readq(IQH), 0u);
}

// A descriptor the unit refuses stops the queue on it, with IQE and the
// fault event.
TEST_F(IntelIommuTest, AnInvalidDescriptorRaisesIqeWithTheHeadOnIt)
{
    struct Case {
        const char *what;
        uint64_t lo, hi;
    };
    const Case cases[] = {
        {"context-cache, high bit", 1 | 1u << 4, 1ull << 40},
        {"context-cache, granularity 0", 1, 0},
        {"iotlb, page mask 19", 2 | 3u << 4, 19},
        {"device-iotlb, reserved bit", 3 | 1u << 3, 0},
        {"wait, neither SW nor IF", 5, 0},
        {"wait, reserved status address bits", wait_sw(1), STATUS | 1},
        {"wait, status where nothing answers", wait_sw(1), 0xe0000000},
        {"wait, status on the unit's own registers", wait_sw(1), VTD + FEADDR},
        {"unknown type", 7, 0},
    };
    for (const Case &c : cases) {
        TempDir dir("intel-iommu-desc");
        ZtestMachine m;
        ASSERT_TRUE(start("intel-iommu", &m, &dir));
        writel(FEADDR, 0xfee00000);
        writel(FEDATA, 0x42);
        enable_queue();
        put_desc(0, wait_sw(7), STATUS);
        put_desc(1, c.lo, c.hi);
        put_desc(2, wait_sw(9), STATUS);
        set_tail(3);
        EXPECT_EQ(ram_l(STATUS), 7u) << c.what;
        EXPECT_EQ(readl(FSTS) & IQE, IQE) << c.what;
        EXPECT_EQ(readq(IQH), 0x10u) << c.what;
        // Cleared IQE and a new tail: the queue stays on the bad one.
        writel(FSTS, IQE);
        set_tail(3);
        EXPECT_EQ(readq(IQH), 0x10u) << c.what;
        EXPECT_EQ(readl(FSTS) & IQE, IQE) << c.what;
    }
}

// The unit does not decode DMA to its own registers: a wait whose status
// write would land on IQT fails as a write into a hole does, so the queue
// stops on it with IQE and the tail stays where software put it.
TEST_F(IntelIommuTest, AWaitWritingTheTailIsRefusedAndTheTailStays)
{
    ASSERT_TRUE(start("intel-iommu"));
    enable_queue();
    put_desc(0, wait_sw(0x11), STATUS);
    put_desc(1, wait_sw(3 << 4), VTD + IQT);
    put_desc(2, wait_sw(0x22), STATUS + 4);
    put_desc(3, wait_sw(0x33), STATUS + 8);
    set_tail(3);
    EXPECT_EQ(readq(IQH), 1u << 4);
    EXPECT_EQ(readq(IQT), 3u << 4);
    EXPECT_EQ(ram_l(STATUS), 0x11u);
    EXPECT_EQ(ram_l(STATUS + 4), 0u);
    EXPECT_EQ(ram_l(STATUS + 8), 0u);
    EXPECT_EQ(readl(FSTS), IQE);
}

// An 8-byte store at a 32-bit control register acts on its low half.
TEST_F(IntelIommuTest, WideStoresAtControlRegistersActOnTheLowHalf)
{
    ASSERT_TRUE(start("intel-iommu"));
    writeq(IEADDR, 0x12345678fee00000);
    EXPECT_EQ(readl(IEADDR), 0xfee00000u);
    EXPECT_EQ(readl(IEADDR + 4), 0u);
    writel(IEDATA, 0x43);
    enable_queue();
    put_desc(0, WAIT_IF, 0);
    set_tail(1);
    writeq(IECTL, 0xffffffff00000000);
    EXPECT_EQ(readl(IECTL), 0u);
    EXPECT_EQ(events("43"), 1);
}

} // namespace
