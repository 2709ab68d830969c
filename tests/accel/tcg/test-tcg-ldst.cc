// Guest memory access in generated code: the inline soft-TLB compare read
// back by the binutils disassembler, and generated loads and stores run on
// the host against a vCPU's soft TLB, through the fast path and the stubs.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cputlb-fixture.h"
#include "exec/exec-all.h"
#include "exec/ram_addr.h"
#include "host-code.h"
#include "tcg/i386/tcg-encoder.h"
#include "tcg/i386/tcg-host-probe.h"
#include "tcg/i386/tcg-ldst.h"
#include "tcg/tcg-code-buffer.h"
#include "util/error.h"
#include "x86-disassembler.h"

namespace {

TCGContext *start_code()
{
    tlb_fixture_tcg_init();
    return start_host_code();
}

// The host-feature mask for one test.
class FeatureMask {
  public:
    explicit FeatureMask(uint32_t mask) { tcg_host_features_mask_for_testing(mask); }
    ~FeatureMask() { tcg_host_features_mask_for_testing(TCG_HOST_ALL); }
};

// A little-endian 32-bit load without alignment requirement, address in
// RBX, result in RAX, MMU index 1: the nine lookup instructions, with the
// entry reached from env in the compare and the addend load, then the
// access from addend + address.
TEST(GuestAccessCode, LoadLookupIsTheNineInstructionsOfSystemV)
{
    TCGContext *s = start_code();
    const TCGArg args[3] = {TCG_REG_EAX, TCG_REG_EBX, make_memop_idx(MO_LE | MO_UL, 1)};
    tcg_out_guest_load(s, args, false);
    size_t n = size_t(s->code_cursor - s->code_start);
    ASSERT_EQ(n, 2u + 3 + 3 + 6 + 6 + 8 + 2 + 6 + 8 + 3);
    const uint8_t *p = s->code_start;
    EXPECT_EQ(hex(p, 30), "8b fb 8d 73 03 c1 ef 07 81 e6 00 f0 ff ff 81 e7 e0 1f 00 00 "
                          "41 3b b4 3e 00 60 00 00 8b f3");
    EXPECT_EQ(hex(p + 30, 2), "0f 85");
    EXPECT_EQ(hex(p + 36, 11), "49 8b bc 3e 10 60 00 00 8b 04 37");
    const std::vector<std::string> want = {
        "mov edi,ebx",
        "lea esi,[rbx+0x3]",
        "shr edi,0x7",
        "and esi,0xfffff000",
        "and edi,0x1fe0",
        "cmp esi,DWORD PTR [r14+rdi*1+0x6000]",
        "mov esi,ebx",
    };
    std::vector<std::string> got = disassemble(p, n);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 7), want);
    EXPECT_EQ(got[7].substr(0, 3), "jne");
    EXPECT_EQ(got[8], "mov rdi,QWORD PTR [r14+rdi*1+0x6010]");
    EXPECT_EQ(got[9], "mov eax,DWORD PTR [rdi+rsi*1]");
    // The stub the JNE is patched to follows the block.
    ASSERT_TRUE(tcg_out_slow_paths(s));
    int32_t rel;
    memcpy(&rel, p + 32, 4);
    EXPECT_EQ(p + 36 + rel, p + n);
}

// Alignment shapes the compared value: a >= s keeps the bits with a plain
// MOV, a < s widens to the last byte with a LEA.
TEST(GuestAccessCode, AlignmentPicksMovOrLea)
{
    struct Case {
        MemOp op;
        const char *second;
        const char *mask;
    };
    const Case cases[] = {
        {MO_UW | MO_ALIGN, "mov esi,ebx", "and esi,0xfffff001"},
        {MO_UL | MO_ALIGN_2, "lea esi,[rbx+0x2]", "and esi,0xfffff001"},
        {MO_UL | MO_ALIGN, "mov esi,ebx", "and esi,0xfffff003"},
        {MO_Q, "lea esi,[rbx+0x7]", "and esi,0xfffff000"},
        {MO_UB, "mov esi,ebx", "and esi,0xfffff000"},
    };
    for (const Case &c : cases) {
        TCGContext *s = start_code();
        const TCGArg args[3] = {TCG_REG_EAX, TCG_REG_EBX, make_memop_idx(c.op, 0)};
        tcg_out_guest_load(s, args, true);
        std::vector<std::string> got = disassemble(s->code_start, s->code_cursor - s->code_start);
        EXPECT_EQ(got[1], c.second) << c.op;
        EXPECT_EQ(got[3], c.mask) << c.op;
    }
}

TEST(GuestAccessCode, StoresCompareTheWriteTagAndSwapThroughRdi)
{
    FeatureMask no_movbe(TCG_HOST_ALL & ~TCG_HOST_MOVBE);
    TCGContext *s = start_code();
    const TCGArg args[3] = {TCG_REG_EBP, TCG_REG_EBX, make_memop_idx(MO_BE | MO_UL, 0)};
    tcg_out_guest_store(s, args, false);
    std::vector<std::string> got = disassemble(s->code_start, s->code_cursor - s->code_start);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[5], "cmp esi,DWORD PTR [r14+rdi*1+0x4004]");
    EXPECT_EQ(got[8], "add rsi,QWORD PTR [r14+rdi*1+0x4010]");
    EXPECT_EQ(got[9], "mov edi,ebp");
    EXPECT_EQ(got[10], "bswap edi");
    EXPECT_EQ(got[11], "mov DWORD PTR [rsi],edi");
}

// A read-modify-write pair looks up once: its load compares the write tag
// and keeps the host address, its store writes there unless the load
// missed.
TEST(GuestAccessCode, ReadModifyWritePairLooksUpOnceThroughTheWriteTag)
{
    TCGContext *s = start_code();
    const MemOpIdx oi = make_memop_idx(MO_LE | MO_UL, 1);
    const TCGArg load[4] = {TCG_REG_EAX, TCG_REG_R12, TCG_REG_EBX, oi};
    const TCGArg store[4] = {TCG_REG_EAX, TCG_REG_R12, TCG_REG_EBX, oi};
    tcg_out_guest_load_rmw(s, load);
    const uint8_t *store_start = s->code_cursor;
    tcg_out_guest_store_rmw(s, store);
    const uint8_t *end = s->code_cursor;
    std::vector<std::string> got = disassemble(s->code_start, size_t(end - s->code_start));
    const std::vector<std::string> want = {
        "mov edi,ebx",
        "lea esi,[rbx+0x3]",
        "shr edi,0x7",
        "and esi,0xfffff000",
        "and edi,0x1fe0",
        "cmp esi,DWORD PTR [r14+rdi*1+0x6004]",
        "mov esi,ebx",
    };
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 7), want);
    EXPECT_EQ(got[7].substr(0, 3), "jne");
    EXPECT_EQ(got[8], "mov rdi,QWORD PTR [r14+rdi*1+0x6010]");
    EXPECT_EQ(got[9], "mov eax,DWORD PTR [rdi+rsi*1]");
    EXPECT_EQ(got[10], "lea r12,[rdi+rsi*1]");
    EXPECT_EQ(got[11], "test r12,r12");
    EXPECT_EQ(got[12].substr(0, 2), "je");
    EXPECT_EQ(got[13], "mov DWORD PTR [r12],eax");

    // The stubs follow in reverse order: the store's first, which takes
    // the address itself; then the load's, which zeroes the host address.
    ASSERT_TRUE(tcg_out_slow_paths(s));
    int32_t rel;
    memcpy(&rel, store_start + 5, 4);
    const uint8_t *store_stub = store_start + 9 + rel;
    EXPECT_EQ(store_stub, end);
    EXPECT_EQ(disassemble(store_stub, 2)[0], "mov esi,ebx");
    std::vector<std::string> stubs = disassemble(end, size_t(s->code_cursor - end));
    auto xor_at = std::find(stubs.begin(), stubs.end(), "xor r12d,r12d");
    ASSERT_NE(xor_at, stubs.end());
    EXPECT_EQ((xor_at + 1)->substr(0, 3), "jmp");
}

// ---- Generated code run on the host ----

class GuestAccessRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        tlb_fixture_setup();
        tlbt.map = {{0x1000, 0x1000, PAGE_READ | PAGE_WRITE | PAGE_EXEC},
                    {0x2000, 0x2000, PAGE_READ | PAGE_WRITE | PAGE_EXEC},
                    {0x7000, DEV_BASE, PAGE_READ | PAGE_WRITE}};
    }
    void TearDown() override { tlb_fixture_teardown(); }

    // Runs: rbx = addr; rbp = data; one guest access; return rax.
    uint64_t run(bool is_load, MemOp op, uint32_t addr, uint64_t data = 0)
    {
        TCGContext *s = start_code();
        tcg_out_movi(s, TCG_TYPE_I32, TCG_REG_EBX, int32_t(addr));
        tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EBP, int64_t(data));
        tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EAX, 0x5555);
        const TCGArg args[3] = {is_load ? TCGArg(TCG_REG_EAX) : TCGArg(TCG_REG_EBP),
                                TCG_REG_EBX, make_memop_idx(op, 0)};
        if (is_load) {
            tcg_out_guest_load(s, args, true);
        } else {
            tcg_out_guest_store(s, args, true);
        }
        tcg_out_jump_abs(s, tcg_epilogue_return_addr);
        EXPECT_TRUE(tcg_out_slow_paths(s));
        EXPECT_TRUE(tcg_out_const_pool(s));
        using Enter = uintptr_t (*)(void *env, const void *code);
        auto fn = reinterpret_cast<Enter>(tcg_init_ctx.code_gen_prologue);
        return fn(tlbt.env, s->code_start);
    }
};

// Runs a read-modify-write pair that adds addend to the value at addr,
// host address in host: rbx = addr, r15 = addend, the value in rbp, which
// the store's helper call keeps; returns the sum, or nullopt when the pair
// faulted.
class ReadModifyWriteRun : public GuestAccessRun {
protected:
    std::optional<uint64_t> run_rmw(MemOp op, uint32_t addr, uint32_t addend,
                                    TCGReg host = TCG_REG_R12)
    {
        TCGContext *s = start_code();
        tcg_out_movi(s, TCG_TYPE_I32, TCG_REG_EBX, int32_t(addr));
        tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_R15, int64_t(addend));
        const MemOpIdx oi = make_memop_idx(op, 0);
        const TCGArg load[4] = {TCG_REG_EBP, TCGArg(host), TCG_REG_EBX, oi};
        tcg_out_guest_load_rmw(s, load);
        tcg_out_arith_reg(s, ARITH_ADD, TCG_REG_EBP, TCG_REG_R15);
        const TCGArg store[4] = {TCG_REG_EBP, TCGArg(host), TCG_REG_EBX, oi};
        tcg_out_guest_store_rmw(s, store);
        tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_REG_EBP);
        tcg_out_jump_abs(s, tcg_epilogue_return_addr);
        EXPECT_TRUE(tcg_out_slow_paths(s));
        EXPECT_TRUE(tcg_out_const_pool(s));
        using Enter = uintptr_t (*)(void *env, const void *code);
        auto fn = reinterpret_cast<Enter>(tcg_init_ctx.code_gen_prologue);
        tlbt.cpu->exception_index = -1;
        if (sigsetjmp(tlbt.cpu->jmp_env, 0) == 0) {
            return fn(tlbt.env, s->code_start);
        }
        EXPECT_EQ(tlbt.cpu->exception_index, TEST_FAULT);
        return std::nullopt;
    }
};

// Hits and misses on RAM give the same sums, through any host register.
TEST_F(ReadModifyWriteRun, RamPagesAddOnMissAndOnHit)
{
    struct Case {
        MemOp op;
        uint64_t sum;
    };
    const Case cases[] = {
        {MO_UB, 0x81},
        {MO_LE | MO_UW, 0x8181},
        {MO_BE | MO_UW, 0x8082},
        {MO_LE | MO_UL, 0x83828181},
        {MO_BE | MO_UL, 0x80818284},
    };
    for (uint32_t mask : {TCG_HOST_ALL, TCG_HOST_ALL & ~TCG_HOST_MOVBE}) {
        FeatureMask features(mask);
        // R12 and R13 need a SIB byte and a displacement as a base.
        for (TCGReg host : {TCG_REG_R12, TCG_REG_R13, TCG_REG_ECX}) {
            for (const Case &c : cases) {
                tlb_flush(tlbt.cpu);
                int fills = tlbt.fills;
                for (int pass = 0; pass < 2; pass++) { // miss, then hit
                    for (int i = 0; i < 4; i++) {
                        tlbt.ram_host[0x1010 + i] = uint8_t(0x80 + i);
                    }
                    EXPECT_EQ(run_rmw(c.op, 0x1010, 1, host), c.sum) << c.op << " pass " << pass;
                    uint64_t stored = 0;
                    for (int i = 0; i < (1 << (c.op & MO_SIZE)); i++) {
                        unsigned shift = (c.op & MO_BSWAP) ? 8 * ((1 << (c.op & MO_SIZE)) - 1 - i)
                                                           : 8 * i;
                        stored |= uint64_t(tlbt.ram_host[0x1010 + i]) << shift;
                    }
                    EXPECT_EQ(stored, c.sum) << c.op << " pass " << pass;
                }
                // One fill, by the first load: its entry serves the store
                // and the second pass.
                EXPECT_EQ(tlbt.fills, fills + 1) << c.op;
            }
        }
    }
}

// Every page whose store is not a plain RAM write: the load reads as a lone
// load would, the store writes (or faults) as a lone store would.
TEST_F(ReadModifyWriteRun, PagesTheFastPathRefusesBehaveAsTwoAccesses)
{
    tlbt.map.push_back({0x3000, 0x3000, PAGE_READ});          // read-only mapping
    tlbt.map.push_back({0x4000, ROM_BASE, PAGE_READ | PAGE_WRITE});
    tlbt.map.push_back({0x5000, ROMD_BASE, PAGE_READ | PAGE_WRITE});
    tlbt.map.push_back({0x6000, 0x6000, PAGE_WRITE});         // cannot be read
    memset(tlbt.ram_host + 0x3000, 0x11, 4);
    memset(tlbt.ram_host + 0x6000, 0x66, 4);
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        tlbt.dev_log.clear();

        // Read-only: the store faults as a store, nothing written.
        EXPECT_EQ(run_rmw(MO_LE | MO_UL, 0x3000, 1), std::nullopt);
        EXPECT_EQ(tlbt.last_fill_access, ACCESS_STORE);
        EXPECT_EQ(tlbt.last_fill_addr, 0x3000u);
        EXPECT_EQ(tlbt.ram_host[0x3000], 0x11);

        // ROM: read, the write dropped.
        uint8_t *rom = static_cast<uint8_t *>(memory_region_get_ram_ptr(tlbt.rom));
        rom[0x10] = 0x20;
        EXPECT_EQ(run_rmw(MO_UB, 0x4010, 1), 0x21u);
        EXPECT_EQ(rom[0x10], 0x20);

        // A device: one read, then one write of the sum.
        EXPECT_EQ(run_rmw(MO_LE | MO_UW, 0x7010, 1), dev_read_value(0x10, 2) + 1);
        // A ROM device reads its memory and writes to its callbacks.
        uint8_t *romd = static_cast<uint8_t *>(memory_region_get_ram_ptr(tlbt.romd));
        romd[0x20] = 0x30;
        EXPECT_EQ(run_rmw(MO_UB, 0x5020, 2), 0x32u);
        EXPECT_EQ(romd[0x20], 0x30);
        ASSERT_EQ(tlbt.dev_log.size(), 3u);
        EXPECT_FALSE(tlbt.dev_log[0].is_write);
        EXPECT_TRUE(tlbt.dev_log[1].is_write);
        EXPECT_EQ(tlbt.dev_log[1].addr, 0x10u);
        EXPECT_EQ(tlbt.dev_log[1].value, dev_read_value(0x10, 2) + 1);
        EXPECT_TRUE(tlbt.dev_log[2].is_write);
        EXPECT_EQ(tlbt.dev_log[2].addr, 0x20u);
        EXPECT_EQ(tlbt.dev_log[2].value, 0x32u);

        // A page that can be written but not read, its entry made by a
        // store: the load asks the page walk for a read and faults.
        run(false, MO_UB, 0x6001, 0x77);
        EXPECT_EQ(tlbt.ram_host[0x6001], 0x77);
        EXPECT_EQ(run_rmw(MO_LE | MO_UL, 0x6000, 1), std::nullopt);
        EXPECT_EQ(tlbt.last_fill_access, ACCESS_LOAD);
        EXPECT_EQ(tlbt.ram_host[0x6000], 0x66);
    }
}

TEST_F(ReadModifyWriteRun, NotDirtyPagesTakeTheStoreSlowPath)
{
    ram_addr_t page = memory_region_get_ram_addr(tlbt.ram) + 0x1000;
    cpu_physical_memory_test_and_clear_dirty(page, 4096, DIRTY_MEMORY_NV2A);
    tlbt.ram_host[0x1008] = 0x40;
    EXPECT_EQ(run_rmw(MO_UB, 0x1008, 1), 0x41u);
    EXPECT_EQ(tlbt.ram_host[0x1008], 0x41);
    // The store went through the not-dirty path, which dirtied the page.
    EXPECT_EQ(tlbt.env->tlb.tlb_table[0][1].addr_write, 0x1000u);
    EXPECT_FALSE(cpu_physical_memory_is_clean(page));
}

TEST_F(ReadModifyWriteRun, PageCrossingPairsSplitAndFaultBeforeWriting)
{
    tlbt.map.push_back({0x3000, 0x3000, PAGE_READ});
    const uint8_t bytes[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xb2, 0xb3};
    memcpy(tlbt.ram_host + 0x1ffc, bytes, 8);
    memcpy(tlbt.ram_host + 0x2ffc, bytes, 8);
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(run_rmw(MO_LE | MO_UL, 0x1ffe, 0x10), 0xb1b0a3b2u);
        EXPECT_EQ(tlbt.ram_host[0x1ffe], 0xb2);
        EXPECT_EQ(tlbt.ram_host[0x2001], 0xb1);
        tlbt.ram_host[0x1ffe] = 0xa2;
        // Into the read-only page: the fault names it, the first page
        // keeps its bytes.
        EXPECT_EQ(run_rmw(MO_LE | MO_UL, 0x2ffe, 0x10), std::nullopt);
        EXPECT_EQ(tlbt.last_fill_access, ACCESS_STORE);
        EXPECT_EQ(tlbt.last_fill_addr, 0x3000u);
        EXPECT_EQ(memcmp(tlbt.ram_host + 0x2ffc, bytes, 8), 0);
    }
}

TEST_F(GuestAccessRun, LoadsMissThenHitWithTheSameValue)
{
    for (int i = 0; i < 8; i++) {
        tlbt.ram_host[0x1010 + i] = uint8_t(0x80 + i);
    }
    struct Case {
        MemOp op;
        uint64_t value;
    };
    const Case cases[] = {
        {MO_UB, 0x80},
        {MO_SB, 0xffffffffffffff80u},
        {MO_LE | MO_UW, 0x8180},
        {MO_LE | MO_SW, 0xffffffffffff8180u},
        {MO_BE | MO_UW, 0x8081},
        {MO_BE | MO_SW, 0xffffffffffff8081u},
        {MO_LE | MO_UL, 0x83828180},
        {MO_LE | MO_SL, 0xffffffff83828180u},
        {MO_BE | MO_UL, 0x80818283},
        {MO_BE | MO_SL, 0xffffffff80818283u},
        {MO_LE | MO_Q, 0x8786858483828180u},
        {MO_BE | MO_Q, 0x8081828384858687u},
    };
    for (uint32_t mask : {TCG_HOST_ALL, TCG_HOST_ALL & ~TCG_HOST_MOVBE}) {
        FeatureMask features(mask);
        for (const Case &c : cases) {
            tlb_flush(tlbt.cpu);
            int fills = tlbt.fills;
            EXPECT_EQ(run(true, c.op, 0x1010), c.value) << c.op << " miss";
            EXPECT_EQ(tlbt.fills, fills + 1);
            EXPECT_EQ(run(true, c.op, 0x1010), c.value) << c.op << " hit";
            EXPECT_EQ(tlbt.fills, fills + 1);
        }
    }
}

TEST_F(GuestAccessRun, StoresReachRamInTheirByteOrder)
{
    for (uint32_t mask : {TCG_HOST_ALL, TCG_HOST_ALL & ~TCG_HOST_MOVBE}) {
        FeatureMask features(mask);
        for (int pass = 0; pass < 2; pass++) {  // miss, then hit
            run(false, MO_BE | MO_UL, 0x1020, 0x11223344);
            run(false, MO_LE | MO_Q, 0x1028, 0x0102030405060708u);
            run(false, MO_BE | MO_UW, 0x1030, 0xaabb);
            run(false, MO_UB, 0x1032, 0xcc);
            const uint8_t want[] = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 8, 7, 6, 5,
                                    4, 3, 2, 1, 0xaa, 0xbb, 0xcc};
            EXPECT_EQ(memcmp(tlbt.ram_host + 0x1020, want, sizeof(want)), 0) << pass;
            memset(tlbt.ram_host + 0x1020, 0, sizeof(want));
        }
    }
}

TEST_F(GuestAccessRun, PageCrossingAccessesGoToTheSlowPathAndSplit)
{
    const uint8_t bytes[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xb2, 0xb3};
    memcpy(tlbt.ram_host + 0x1ffc, bytes, 8);
    run(true, MO_LE | MO_UL, 0x1ffc);
    run(true, MO_LE | MO_UL, 0x2000);
    // Both pages are present, yet the compare fails for the crossing load.
    EXPECT_EQ(run(true, MO_LE | MO_UL, 0x1ffe), 0xb1b0a3a2u);
    run(false, MO_LE | MO_UW, 0x1fff, 0x1234);
    EXPECT_EQ(tlbt.ram_host[0x1fff], 0x34);
    EXPECT_EQ(tlbt.ram_host[0x2000], 0x12);
}

TEST_F(GuestAccessRun, DeviceAccessesFromGeneratedCode)
{
    EXPECT_EQ(run(true, MO_LE | MO_UL, 0x7010), dev_read_value(0x10, 4));
    run(false, MO_LE | MO_UW, 0x7020, 0xbeef);
    ASSERT_EQ(tlbt.dev_log.size(), 2u);
    EXPECT_FALSE(tlbt.dev_log[0].is_write);
    EXPECT_TRUE(tlbt.dev_log[1].is_write);
    EXPECT_EQ(tlbt.dev_log[1].addr, 0x20u);
    EXPECT_EQ(tlbt.dev_log[1].size, 2u);
    EXPECT_EQ(tlbt.dev_log[1].value, 0xbeefu);
    // The return address the slow path saw lies in the generated code.
    EXPECT_GE(tlbt.cpu->mem_io_pc, uintptr_t(tcg_init_ctx.code_start));
    EXPECT_LT(tlbt.cpu->mem_io_pc, uintptr_t(tcg_init_ctx.code_cursor));
}

TEST_F(GuestAccessRun, NotDirtyPageStoresAlwaysTakeTheStubLoadsHit)
{
    ram_addr_t page = memory_region_get_ram_addr(tlbt.ram) + 0x1000;
    cpu_physical_memory_test_and_clear_dirty(page, 4096, DIRTY_MEMORY_NV2A);
    run(true, MO_UB, 0x1000);
    EXPECT_EQ(tlbt.env->tlb.tlb_table[0][1].addr_write, 0x1000u | TLB_NOTDIRTY);
    int fills = tlbt.fills;
    run(true, MO_UB, 0x1001);
    EXPECT_EQ(tlbt.fills, fills);
    run(false, MO_UB, 0x1001, 0x42);
    EXPECT_EQ(tlbt.ram_host[0x1001], 0x42);
    EXPECT_EQ(tlbt.env->tlb.tlb_table[0][1].addr_write, 0x1000u);
}

} // namespace
