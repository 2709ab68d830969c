// The atomic helpers through the soft TLB: byte orders and widths, the
// exits to exclusive execution, the read check, and atomicity between host
// threads.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <thread>

#include "cputlb-fixture.h"
#include "exec/cpu-exec.h"
#include "exec/cpu_ldst.h"

namespace {

constexpr int RWX = PAGE_READ | PAGE_WRITE | PAGE_EXEC;

// Guest page 0x1000 is ordinary RAM, seen from the host through mem; 0x2000 is the device, for the
// exits; 0x3000 can be written but not read, for the read check.
class AtomicHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        tlb_fixture_setup();
        tlbt.map = {{0x1000, 0x1000, RWX}, {0x2000, DEV_BASE, RWX}, {0x3000, 0x3000, PAGE_WRITE}};
        mem = tlbt.ram_host + 0x1000;
    }
    void TearDown() override { tlb_fixture_teardown(); }
    static MemOpIdx oi(MemOp op) { return make_memop_idx(op, 0); }
    uint8_t *mem;
};

// The helpers take 32-bit operands but use the low byte: 0x1ff matches the stored 0xff, and 0x142
// is stored as 0x42. The second call expects 0xff, finds 0x42, returns it and stores nothing.
TEST_F(AtomicHelpers, ByteCompareExchangeComparesTheLowByteOnly)
{
    mem[0] = 0xff;
    EXPECT_EQ(helper_atomic_cmpxchgb(tlbt.env, 0x1000, 0x1ff, 0x142, oi(MO_UB)), 0xffu);
    EXPECT_EQ(mem[0], 0x42);
    EXPECT_EQ(helper_atomic_cmpxchgb(tlbt.env, 0x1000, 0xff, 0x01, oi(MO_UB)), 0x42u);
    EXPECT_EQ(mem[0], 0x42);
}

TEST_F(AtomicHelpers, BigEndianAdditionWrapsInGuestOrder)
{
    mem[0] = mem[1] = 0xff;
    EXPECT_EQ(helper_atomic_fetch_addw_be(tlbt.env, 0x1000, 1, oi(MO_BE | MO_UW)), 0xffffu);
    EXPECT_EQ(mem[0], 0);
    EXPECT_EQ(mem[1], 0);
    mem[0] = mem[1] = 0xff;
    EXPECT_EQ(helper_atomic_add_fetchw_be(tlbt.env, 0x1000, 1, oi(MO_BE | MO_UW)), 0u);
    // Bytes 00 ff are 0x00ff to a big-endian guest, so adding 1 carries into the first byte. An
    // addition in little-endian host order would see 0xff00 and leave 01 ff instead.
    mem[0] = 0x00;
    mem[1] = 0xff;
    EXPECT_EQ(helper_atomic_add_fetchw_be(tlbt.env, 0x1000, 1, oi(MO_BE | MO_UW)), 0x100u);
    EXPECT_EQ(mem[0], 0x01);
    EXPECT_EQ(mem[1], 0x00);
}

// The guest value runs from 0x12345678 through 0x12005600 after the AND to 0x120056ff after the
// OR. Its lowest byte is mem[3], the highest mem[0].
TEST_F(AtomicHelpers, BigEndianBitwiseOpsWorkOnGuestOrder)
{
    const uint8_t init[] = {0x12, 0x34, 0x56, 0x78};
    memcpy(mem, init, 4);
    EXPECT_EQ(helper_atomic_and_fetchl_be(tlbt.env, 0x1000, 0xff00ff00, oi(MO_BE | MO_UL)), 0x12005600u);
    const uint8_t want[] = {0x12, 0x00, 0x56, 0x00};
    EXPECT_EQ(memcmp(mem, want, 4), 0);
    EXPECT_EQ(helper_atomic_fetch_orl_be(tlbt.env, 0x1000, 0x000000ff, oi(MO_BE | MO_UL)), 0x12005600u);
    EXPECT_EQ(mem[3], 0xff);
    EXPECT_EQ(helper_atomic_xchgl_be(tlbt.env, 0x1000, 0xa1b2c3d4, oi(MO_BE | MO_UL)), 0x120056ffu);
    EXPECT_EQ(mem[0], 0xa1);
}

TEST_F(AtomicHelpers, EveryOperationOnLittleEndianQuads)
{
    struct Case {
        const char *name;
        uint64_t (*fn)(CPUArchState *, uint32_t, uint64_t, uint32_t);
        uint64_t result, memory;
    };
    // The two values overlap in some bits only, so their sum, AND, OR and XOR all differ and a
    // helper wired to the wrong operation shows. The sum also carries out of bit 63, which must be
    // dropped.
    const uint64_t m0 = 0xf0f0f0f0f0f0f0f0u, v = 0x0ff0000000000011u;
    const Case cases[] = {
        {"fetch_add", helper_atomic_fetch_addq_le, m0, m0 + v},
        {"add_fetch", helper_atomic_add_fetchq_le, m0 + v, m0 + v},
        {"fetch_and", helper_atomic_fetch_andq_le, m0, m0 & v},
        {"and_fetch", helper_atomic_and_fetchq_le, m0 & v, m0 & v},
        {"fetch_or", helper_atomic_fetch_orq_le, m0, m0 | v},
        {"or_fetch", helper_atomic_or_fetchq_le, m0 | v, m0 | v},
        {"fetch_xor", helper_atomic_fetch_xorq_le, m0, m0 ^ v},
        {"xor_fetch", helper_atomic_xor_fetchq_le, m0 ^ v, m0 ^ v},
        {"xchg", helper_atomic_xchgq_le, m0, v},
    };
    for (const Case &c : cases) {
        memcpy(mem + 8, &m0, 8);
        EXPECT_EQ(c.fn(tlbt.env, 0x1008, v, oi(MO_LE | MO_Q)), c.result) << c.name;
        uint64_t got;
        memcpy(&got, mem + 8, 8);
        EXPECT_EQ(got, c.memory) << c.name;
    }
    memcpy(mem + 8, &m0, 8);
    // This leaves v in memory in little-endian order, so the big-endian helper below must be given
    // the byte-swapped v to match. The 1 it stores then ends in the last byte, mem[15].
    EXPECT_EQ(helper_atomic_cmpxchgq_le_mmu(tlbt.env, 0x1008, m0, v, oi(MO_LE | MO_Q), 0), m0);
    EXPECT_EQ(helper_atomic_cmpxchgq_be(tlbt.env, 0x1008, __builtin_bswap64(v), 1, oi(MO_BE | MO_Q)),
              __builtin_bswap64(v));
    EXPECT_EQ(mem[15], 1);
}

// What cannot be done on host memory atomically leaves for exclusive
// execution: a misaligned operand (even inside one page) and an operand on
// a device page.  Nothing is changed.
// Whether the helper left through the execution loop.
bool atomic_add_leaves(uint32_t addr)
{
    // The direct call returns 0, and a jump out of the helper arrives here again with a nonzero
    // value. jmp_env is valid only until this function returns.
    if (sigsetjmp(tlbt.cpu->jmp_env, 0) == 0) {
        helper_atomic_fetch_addl_le(tlbt.env, addr, 1, make_memop_idx(MO_LE | MO_UL, 0));
        return false;
    }
    return true;
}

TEST_F(AtomicHelpers, MisalignedAndDeviceOperandsLeaveWithExcpAtomic)
{
    struct Case {
        const char *name;
        uint32_t addr;
    };
    for (const Case &c : {Case{"misaligned", 0x1002}, Case{"device", 0x2000}}) {
        memset(mem, 0x5a, 8);
        // Reset for each case, so that EXCP_ATOMIC left by the first cannot satisfy the check of
        // the second.
        tlbt.cpu->exception_index = -1;
        tlbt.dev_log.clear();
        EXPECT_TRUE(atomic_add_leaves(c.addr)) << c.name;
        EXPECT_EQ(tlbt.cpu->exception_index, EXCP_ATOMIC) << c.name;
        // The operand at 0x1002 begins at mem[2], which an addition that went ahead would have
        // turned into 0x5b.
        EXPECT_EQ(mem[2], 0x5a) << c.name;
        EXPECT_TRUE(tlbt.dev_log.empty()) << c.name;
    }
}

TEST_F(AtomicHelpers, WriteOnlyPageAsksThePageWalkForARead)
{
    // An exchange also reads, so it must ask for ACCESS_LOAD although the page is writable. The
    // mapping lacks PAGE_READ, so tlb_fill finds no match and faults before the byte changes.
    tlbt.cpu->exception_index = -1;
    if (sigsetjmp(tlbt.cpu->jmp_env, 0) == 0) {
        helper_atomic_xchgb(tlbt.env, 0x3000, 1, oi(MO_UB));
        ADD_FAILURE() << "returned";
    }
    EXPECT_EQ(tlbt.last_fill_access, ACCESS_LOAD);
    EXPECT_EQ(tlbt.cpu->exception_index, TEST_FAULT);
    EXPECT_EQ(tlbt.ram_host[0x3000], 0);
}

TEST_F(AtomicHelpers, ConcurrentAddsFromTwoThreadsAreAllCounted)
{
    memset(mem, 0, 8);
    // Fill the page first so that the other thread only reads the TLB.
    helper_atomic_fetch_addl_le(tlbt.env, 0x1000, 0, oi(MO_LE | MO_UL));
    // Being constexpr, n can be used in the lambda without a capture.
    constexpr int n = 200000;
    std::thread other([] {
        for (int i = 0; i < n; i++) {
            helper_atomic_fetch_addl_le(tlbt.env, 0x1000, 1, make_memop_idx(MO_LE | MO_UL, 0));
        }
    });
    for (int i = 0; i < n; i++) {
        helper_atomic_fetch_addl_le(tlbt.env, 0x1000, 1, oi(MO_LE | MO_UL));
    }
    other.join();
    uint32_t total;
    memcpy(&total, mem, 4);
    // One addition lost between the threads would leave the total below 400000.
    EXPECT_EQ(total, 2u * n);
}

} // namespace
