// The x86 CPU's monitor commands: info tlb and info mem over small page
// tables, machine-check injection with its refusals and its effect on the
// banks, info lapic, the SEV answers and the register names.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture-monitor.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "sysemu/runstate.h"
#include "target/i386/cpu-events.h"
#include "target/i386/cpu-object.h"
#include "target/i386/monitor.h"
#include "target/i386/sev.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zobject/zdict.h"

namespace {

// A human monitor, current while the test runs.
class MonitorScope {
  public:
    // The destructor puts the previous monitor back before mon_ is destroyed, so the current
    // monitor does not point at a dead object, and scopes can nest.
    MonitorScope() { old_ = monitor_set_cur(mon_.get()); }
    ~MonitorScope() { monitor_set_cur(old_); }
    Monitor *mon() { return mon_.get(); }
    // Clears the capture after copying it, so each check sees only what was printed since the last
    // one.
    std::string take()
    {
        std::string out = mon_.lines();
        mon_.clear();
        return out;
    }

  private:
    CaptureMonitor mon_;
    Monitor *old_;
};

// The empty dictionary stands for a command typed without arguments. It is released once the
// command returns, and the captured text is the result.
std::string run_info(void (*cmd)(Monitor *, const ZDict *), MonitorScope &scope)
{
    ZDict *args = zdict_new();
    cmd(scope.mon(), args);
    zobject_unref(args);
    return scope.take();
}

// Stores the low half first, giving the little-endian layout of an 8-byte PAE entry.
void write64(X86Machine &m, uint32_t addr, uint64_t v)
{
    m.write32(addr, uint32_t(v));
    m.write32(addr + 4, uint32_t(v >> 32));
}

// A test writes page tables into guest memory, points the control registers at them through
// paging(), and compares the text a command prints. scope_ is declared after m_, so the monitor is
// restored before the machine goes away.
class X86MonitorTest : public ::testing::Test {
  protected:
    X86Machine m_;
    MonitorScope scope_;

    void SetUp() override { m_.enter_protected(0x10000); }
    // CR3 and CR4 are replaced whole while CR0 only gains PG, so passing 0 for cr4 also turns off
    // PSE and PAE. The registers are set directly, without any guest instruction.
    void paging(uint32_t cr3, uint32_t cr4)
    {
        m_.env()->cr[3] = cr3;
        m_.env()->cr[4] = cr4;
        m_.env()->cr[0] |= X86_CR0_PG;
    }
    std::string info(void (*cmd)(Monitor *, const ZDict *)) { return run_info(cmd, scope_); }
};

// Directory at 0x20000 (clear of the fixture's TSS).  Entry 0: a page
// table at 0x21000 whose entry 1 is
// global, dirty, accessed, user and writable, with bit 7 (there the
// page-attribute bit) set, and whose entry 5 is writable while the
// directory entry is read-only.  Entries 1 and 2: adjacent 4 MiB
// user-writable pages (entry 2 has bit 21 set).  Entry 1023: a 4 MiB
// supervisor read-only page at the top.
void thirty_two_bit_tables(X86Machine &m)
{
    // The low bits 0x5 are present and user, without writable; this is what makes the pages below
    // it read-only in effect.
    m.write32(0x20000, 0x21000 | 0x5);
    // Entry 1 maps 0x1000 to 0x105000. Its low bits 0x1e7 are present, writable, user, accessed,
    // dirty, bit 7 and global.
    m.write32(0x21000 + 4 * 1, 0x001051e7);
    m.write32(0x21000 + 4 * 5, 0x00106007);
    m.write32(0x20000 + 4 * 1, 0x00400087);
    m.write32(0x20000 + 4 * 2, 0x00a00087);
    // Entry 1023 covers 1023 x 4 MiB = 0xffc00000 up to 4 GiB, the edge case for closing the last
    // range.
    m.write32(0x20000 + 4 * 1023, 0xffc00081);
}

TEST_F(X86MonitorTest, InfoTlbListsThirtyTwoBitPages)
{
    thirty_two_bit_tables(m_);
    paging(0x20000, X86_CR4_PSE);
    // The flags are those of the final entry alone: 0x5000 shows W although its directory entry is
    // read-only. Bit 7 gives P only for large pages, so the row for 0x1000 has none.
    EXPECT_EQ(info(hmp_info_tlb), "0000000000001000: 0000000000105000 -G-DA--UW\n"
                                  "0000000000005000: 0000000000106000 -------UW\n"
                                  "0000000000400000: 0000000000400000 --P----UW\n"
                                  "0000000000800000: 0000000000a00000 --P----UW\n"
                                  "00000000ffc00000: 00000000ffc00000 --P------\n");
}

TEST_F(X86MonitorTest, InfoTlbWithoutPseWalksLargeEntriesAsTables)
{
    thirty_two_bit_tables(m_);
    // The "tables" at 0x400000 and 0xa00000: one entry each.
    m_.write32(0x400000 + 4 * 3, 0x00200001);
    m_.write32(0xa00000, 0x00201003);
    // With PSE off, bit 7 of a directory entry is ignored and 0x00400087 means a table at
    // 0x400000. Its entry 3 maps 0x400000 + 3 x 0x1000 = 0x403000.
    paging(0x20000, 0);
    const std::string out = info(hmp_info_tlb);
    // Rows are searched for instead of comparing the whole output, since entry 1023 now names a
    // table at 0xffc00000 that the test does not fill in. The escape \x2d is a plain hyphen.
    EXPECT_NE(out.find("0000000000403000: 0000000000200000 --------\x2d\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("0000000000800000: 0000000000201000 -------\x2dW\n"), std::string::npos)
        << out;
}

TEST_F(X86MonitorTest, InfoTlbListsPaeTables)
{
    // Pointer table at 0x20000 (entries 0 and 3); directories at 0x21000
    // and 0x22000; a page table at 0x23000.
    write64(m_, 0x20000, 0x21001);
    // Offset 0x18 is entry 3 of the pointer table, which covers the addresses from 3 GiB up.
    write64(m_, 0x20018, 0x22001);
    write64(m_, 0x21000, 0x23003);
    // Bit 63 is no-execute. It is printed as X and also stays in the physical address column.
    write64(m_, 0x23000 + 8 * 2, 0x8000000000300003ull);
    write64(m_, 0x21000 + 8 * 1, 0x00b00083); // bit 20 stays in the value
    // The last directory slot maps 0xc0000000 + 511 x 2 MiB = 0xffe00000.
    write64(m_, 0x22000 + 8 * 511, 0x00c000a3);
    paging(0x20000, X86_CR4_PAE);
    EXPECT_EQ(info(hmp_info_tlb), "0000000000002000: 8000000000300000 X-------W\n"
                                  "0000000000200000: 0000000000b00000 --P-----W\n"
                                  "00000000ffe00000: 0000000000c00000 --P-A---W\n");
}

TEST_F(X86MonitorTest, InfoMemMergesRangesOfOneProtection)
{
    thirty_two_bit_tables(m_);
    // Merging goes by virtual address and protection only: the two 4 MiB pages join into
    // 0x400000-0xc00000 although their physical addresses, 0x400000 and 0xa00000, are not
    // adjacent.
    paging(0x20000, X86_CR4_PSE);
    // The 4 KiB pages under the read-only directory entry are read-only;
    // the two 4 MiB pages make one range; the top one closes at 4 GiB.
    EXPECT_EQ(info(hmp_info_mem),
              "0000000000001000-0000000000002000 0000000000001000 ur-\n"
              "0000000000005000-0000000000006000 0000000000001000 ur-\n"
              "0000000000400000-0000000000c00000 0000000000800000 urw\n"
              "00000000ffc00000-0000000100000000 0000000000400000 -r-\n");
}

TEST_F(X86MonitorTest, InfoMemOverPaeTables)
{
    write64(m_, 0x20000, 0x21001);
    write64(m_, 0x21000, 0x23007);
    write64(m_, 0x23000, 0x00300007);
    write64(m_, 0x23000 + 8, 0x00301007);
    // This 2 MiB page lacks the user bit, so it must form a range of its own.
    write64(m_, 0x21000 + 8 * 1, 0x00a00083);
    paging(0x20000, X86_CR4_PAE);
    // The two 4 KiB pages join into one range that ends at 0x2000, where the next entry is not
    // present.
    EXPECT_EQ(info(hmp_info_mem), "0000000000000000-0000000000002000 0000000000002000 urw\n"
                                  "0000000000200000-0000000000400000 0000000000200000 -rw\n");
}

TEST_F(X86MonitorTest, PagingOffIsReported)
{
    // The fixture enters protected mode without paging, so no table is needed.
    EXPECT_EQ(info(hmp_info_tlb), "PG disabled\n");
    EXPECT_EQ(info(hmp_info_mem), "PG disabled\n");
}

TEST_F(X86MonitorTest, InfoLapicDumpsTheCurrentCpusApicOrTheOneOfAnApicId)
{
    const std::string head = "dumping local APIC state for CPU 0 \n\nLVT0\t";
    // rfind with position 0 is a starts-with test. Only the head is compared, leaving the register
    // values that follow unchecked.
    EXPECT_EQ(info(hmp_info_local_apic).rfind(head, 0), 0u);
    // By APIC id: the CPU's own, and one that names no CPU.
    const int64_t own = CPU_GET_CLASS(m_.cs())->get_arch_id(m_.cs());
    // The machine has a single CPU, so any id other than its own must find nothing.
    for (int64_t id : {own, own + 7}) {
        ZDict *args = zdict_new();
        zdict_put_int(args, "apic-id", id);
        hmp_info_local_apic(scope_.mon(), args);
        zobject_unref(args);
        const std::string out = scope_.take();
        if (id == own) {
            EXPECT_EQ(out.rfind(head, 0), 0u) << out;
        } else {
            EXPECT_EQ(out, "No CPU available\n");
        }
    }
}

// Here a CPU exists but has no local APIC, which must give a different message from the one for a
// missing CPU.
TEST(X86MonitorNoApicTest, InfoLapicOfAModelWithoutALocalApic)
{
    X86Machine m(16 << 20, "486");
    MonitorScope scope;
    EXPECT_EQ(run_info(hmp_info_local_apic, scope), "local apic state not available\n");
}

TEST_F(X86MonitorTest, InfoSevAndTheSevQueries)
{
    EXPECT_EQ(info(hmp_info_sev), "SEV is not enabled\n");
    // The queries return different pointer types, so each is wrapped in a lambda that reports only
    // whether the result was null; all three then fit one function pointer type.
    struct Case {
        const char *name;
        bool (*call)(Error **);
        const char *message;
    };
    const Case cases[] = {
        {"query-sev", [](Error **e) { return zmp_query_sev(e) == nullptr; },
         "SEV feature is not available"},
        {"query-sev-launch-measure",
         [](Error **e) { return zmp_query_sev_launch_measure(e) == nullptr; },
         "Measurement is not available"},
        {"query-sev-capabilities",
         [](Error **e) { return zmp_query_sev_capabilities(e) == nullptr; },
         "SEV feature is not available"},
    };
    for (const Case &c : cases) {
        // Each call needs a pointer that starts out null, and the error it fills in belongs to the
        // test, which frees it after the checks.
        Error *err = nullptr;
        EXPECT_TRUE(c.call(&err)) << c.name;
        ASSERT_NE(err, nullptr) << c.name;
        EXPECT_STREQ(error_get_message(err), c.message) << c.name;
        EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR) << c.name;
        error_free(err);
    }
    // Without SEV the remaining queries must give neutral answers: the override is allowed, and
    // the bit position and address reduction are 0.
    EXPECT_TRUE(hw_accel_irq0_override_allowed());
    EXPECT_FALSE(mem_encryption_enabled());
    EXPECT_EQ(mem_encryption_cbit_position(), 0u);
    EXPECT_EQ(mem_encryption_reduced_phys_bits(), 0u);
}

TEST_F(X86MonitorTest, RegisterNamesReadTheSelectedCpu)
{
    CPUX86State *env = m_.env();
    env->regs[R_ESP] = 0x6ff0;
    env->eip = 0x1234;
    env->segs[R_CS].base = 0x10000;
    env->segs[R_SS].limit = 0xabcd;
    const MonitorRegisterRow *rows = target_monitor_defs();
    // The order is part of the check. An entry such as esp|sp holds two spellings in one string.
    const char *const names[] = {"eax", "ecx", "edx", "ebx", "esp|sp", "ebp|fp", "esi", "edi",
                                 "eflags", "eip", "cs", "cs.base", "cs.limit", "ds", "ds.base",
                                 "ds.limit", "es", "es.base", "es.limit", "ss", "ss.base",
                                 "ss.limit", "fs", "fs.base", "fs.limit", "gs", "gs.base",
                                 "gs.limit", "pc"};
    size_t n = 0;
    while (rows[n].name) {
        // Stops the test before names[n] could be read out of bounds if the table has more rows
        // than expected; the count after the loop catches a table with fewer.
        ASSERT_LT(n, std::size(names));
        EXPECT_STREQ(rows[n].name, names[n]);
        n++;
    }
    EXPECT_EQ(n, std::size(names));

    // Looks a row up by its whole name string, so the stack pointer must be asked for as "esp|sp".
    // A row with a getter is read through it; otherwise four bytes are copied from the row's
    // offset in the CPU state. An unknown name fails the test and yields 0.
    auto value = [&](const char *name) -> uint32_t {
        for (const MonitorRegisterRow *r = rows; r->name; r++) {
            if (strcmp(r->name, name) == 0) {
                if (r->get_value) {
                    return r->get_value(r, m_.cs());
                }
                uint32_t v;
                memcpy(&v, reinterpret_cast<const char *>(env) + r->offset, 4);
                return v;
            }
        }
        ADD_FAILURE() << name;
        return 0;
    };
    EXPECT_EQ(value("esp|sp"), 0x6ff0u);
    EXPECT_EQ(value("cs"), uint32_t(X86_SEL_CODE32));
    EXPECT_EQ(value("ss.limit"), 0xabcdu);
    // The pc row adds the code segment base to EIP: 0x10000 + 0x1234 = 0x11234.
    EXPECT_EQ(value("pc"), 0x11234u);
}

// ---- mce ----

constexpr uint64_t VAL = 1ull << 63;
// No test passes this bit in; it is expected in a bank once a second error meets a status that is
// still valid.
constexpr uint64_t OVER = 1ull << 62;
// Decides the path an injection takes. Without it the error is only recorded in the bank; with it
// the enable checks apply, and delivery raises an interrupt request or a triple fault.
constexpr uint64_t UC = 1ull << 61;

// Dictionary integers are signed, so the 64-bit words are cast and a status with bit 63 set
// travels as a negative number. The broadcast key is added only when wanted, as for an option left
// out. An empty result means the command printed nothing.
std::string run_mce(MonitorScope &scope, int64_t cpu_index, int64_t bank, uint64_t status,
                    bool broadcast = false, uint64_t mcg_status = 5, uint64_t addr = 0x1000,
                    uint64_t misc = 0x8c)
{
    ZDict *args = zdict_new();
    zdict_put_int(args, "cpu_index", cpu_index);
    zdict_put_int(args, "bank", bank);
    zdict_put_int(args, "status", int64_t(status));
    zdict_put_int(args, "mcg_status", int64_t(mcg_status));
    zdict_put_int(args, "addr", int64_t(addr));
    zdict_put_int(args, "misc", int64_t(misc));
    if (broadcast) {
        zdict_put_bool(args, "broadcast", true);
    }
    hmp_mce(scope.mon(), args);
    zobject_unref(args);
    return scope.take();
}

TEST_F(X86MonitorTest, MceRefusals)
{
    CPUX86State *env = m_.env();
    // The cases below take bank 10 as the first invalid one, which holds only for a model with ten
    // banks.
    ASSERT_EQ(env->mcg_cap & 0xff, 10u) << "the model should have 10 banks";
    const int index = m_.cs()->cpu_index;
    struct Case {
        const char *name;
        uint64_t mcg_cap;
        int64_t bank;
        uint64_t status;
        bool broadcast;
        const char *message;
    };
    const uint64_t cap = env->mcg_cap;
    // Each row spoils one thing. The bank 1 << 32 | 1 would become the valid bank 1 if cut to 32
    // bits, so its refusal shows that the full value is checked. With a claimed count of 0xff,
    // bank 10 must still be refused because the array has only 40 words.
    const Case cases[] = {
        {"no banks", cap & ~0xffull, 0, VAL, false, "MCE injection not supported\n"},
        {"bank 10 of 10", cap, 10, VAL, false, "Invalid MCE bank number\n"},
        {"negative bank", cap, -1, VAL, false, "Invalid MCE bank number\n"},
        {"bank wrapping to 1", cap, int64_t(1) << 32 | 1, VAL, false, "Invalid MCE bank number\n"},
        // An mcg_cap naming more banks than the state holds.
        {"bank past the array", (cap & ~0xffull) | 0xff, 10, VAL, false,
         "Invalid MCE bank number\n"},
        {"not valid", cap, 1, UC, false, "Invalid MCE status code\n"},
        {"broadcast on a family 6 model 7", cap, 1, VAL, true,
         "Guest CPU does not support MCA broadcast\n"},
    };
    for (const Case &c : cases) {
        env->mcg_cap = c.mcg_cap;
        // The whole array is saved and compared, so a refused injection that wrote to a different
        // bank would be noticed too.
        uint64_t before[MCE_BANKS_WORDS];
        memcpy(before, env->mce_banks, sizeof(before));
        EXPECT_EQ(run_mce(scope_, index, c.bank, c.status, c.broadcast), c.message) << c.name;
        EXPECT_EQ(memcmp(before, env->mce_banks, sizeof(before)), 0) << c.name;
    }
    env->mcg_cap = cap;
    // An index that names no CPU does nothing and says nothing, also one
    // that would wrap to an existing CPU's.
    EXPECT_EQ(run_mce(scope_, 99, 1, VAL), "");
    // Cut to 32 bits, this index would equal that of the existing CPU.
    EXPECT_EQ(run_mce(scope_, int64_t(1) << 32 | index, 1, VAL), "");
    EXPECT_EQ(env->mce_banks[4 + 1], 0u);
}

TEST_F(X86MonitorTest, MceCorrectedErrors)
{
    CPUX86State *env = m_.env();
    const int index = m_.cs()->cpu_index;
    // A bank is four consecutive words: control, status, address and misc, so bank 2 starts at
    // word 8.
    uint64_t *bank2 = &env->mce_banks[4 * 2];

    EXPECT_EQ(run_mce(scope_, index, 2, VAL | 0x17, false, 0, 0x2000, 0x86), "");
    EXPECT_EQ(bank2[1], VAL | 0x17);
    EXPECT_EQ(bank2[2], 0x2000u);
    EXPECT_EQ(bank2[3], 0x86u);
    // A second one overflows the first.
    EXPECT_EQ(run_mce(scope_, index, 2, VAL | 0x18, false, 0, 0x3000, 0x87), "");
    // The new status replaces the old one and gains the overflow bit. Had the two been OR-ed, the
    // low bits would read 0x1f instead of 0x18.
    EXPECT_EQ(bank2[1], VAL | OVER | 0x18);
    EXPECT_EQ(bank2[2], 0x3000u);

    // Over a valid uncorrected status only the overflow bit is set.
    bank2[1] = VAL | UC | 0x99;
    EXPECT_EQ(run_mce(scope_, index, 2, VAL | 0x19, false, 0, 0x4000, 0x88), "");
    // The uncorrected error keeps its code 0x99, and the address stays at 0x3000 instead of
    // becoming 0x4000.
    EXPECT_EQ(bank2[1], VAL | UC | OVER | 0x99);
    EXPECT_EQ(bank2[2], 0x3000u);
    // None of the corrected errors above may leave a machine-check request pending.
    EXPECT_EQ(m_.cs()->interrupt_request & CPU_INTERRUPT_MCE, 0u);
}

TEST_F(X86MonitorTest, MceUncorrectedErrors)
{
    CPUX86State *env = m_.env();
    CPUState *cs = m_.cs();
    const int index = cs->cpu_index;
    uint64_t *bank1 = &env->mce_banks[4];
    const std::string cpu = "CPU " + std::to_string(index) + ": ";

    // Reporting disabled globally or for the bank: refused with a message.
    env->mcg_ctl = 0;
    EXPECT_EQ(run_mce(scope_, index, 1, VAL | UC), cpu + "Uncorrected error reporting disabled\n");
    env->mcg_ctl = ~uint64_t(0);
    // Some bits are enabled, but reporting counts as on only when the control word is all ones.
    bank1[0] = 0xff;
    EXPECT_EQ(run_mce(scope_, index, 1, VAL | UC),
              cpu + "Uncorrected error reporting disabled for bank 1\n");
    bank1[0] = ~uint64_t(0);
    EXPECT_EQ(bank1[1], 0u);

    // CR4.MCE clear: a triple fault, which resets the machine.
    (void)zyva_reset_requested();
    // The text is the same as for a check in progress, although none is; a clear CR4.MCE takes the
    // same path.
    EXPECT_EQ(run_mce(scope_, index, 1, VAL | UC),
              cpu + "Previous MCE still in progress, raising triple fault\n");
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET);
    // The triple fault is raised without recording the error in the bank.
    EXPECT_EQ(bank1[1], 0u);

    // Delivered: the bank, the global status and the interrupt request.
    env->cr[4] |= X86_CR4_MCE;
    EXPECT_EQ(run_mce(scope_, index, 1, VAL | UC | 0x42, false, 5, 0x5000, 0x8c), "");
    EXPECT_EQ(bank1[1], VAL | UC | 0x42);
    EXPECT_EQ(bank1[2], 0x5000u);
    EXPECT_EQ(bank1[3], 0x8cu);
    // The value 5 includes bit 2, which marks a machine check in progress. It stays set, and the
    // remaining steps of this test depend on it.
    EXPECT_EQ(env->mcg_status, 5u);
    EXPECT_NE(cs->interrupt_request & CPU_INTERRUPT_MCE, 0u);
    // No guest code runs to take the interrupt, so the request is dropped by hand; mcg_status is
    // left alone on purpose for the next steps.
    cpu_reset_interrupt(cs, CPU_INTERRUPT_MCE);

    // Without the unconditional flag a check in progress makes it a no-op;
    // the monitor's command always passes that flag.
    x86_inject_mce(scope_.mon(), m_.cpu(), 3, VAL | UC, 5, 0, 0, 0);
    // Word 13 is the status of bank 3; being 0, it shows that the injection was dropped, and the
    // empty output that this happened silently.
    EXPECT_EQ(env->mce_banks[4 * 3 + 1], 0u);
    EXPECT_EQ(scope_.take(), "");
    // With it, the check in progress escalates to a triple fault.
    EXPECT_EQ(run_mce(scope_, index, 3, VAL | UC),
              cpu + "Previous MCE still in progress, raising triple fault\n");
    EXPECT_EQ(zyva_reset_requested(), SHUTDOWN_CAUSE_GUEST_RESET);
}

TEST(X86MonitorMce, BroadcastOnAFamilySixModelFifteen)
{
    // This model accepts the broadcast option, which the fixture's default model refuses.
    X86Machine m(16 << 20, "core2duo");
    MonitorScope scope;
    m.enter_protected(0x10000);
    CPUX86State *env = m.env();
    env->cr[4] |= X86_CR4_MCE;
    // The only CPU gets the request itself; there is no other to get the
    // broadcast's bank-1 error.
    EXPECT_EQ(run_mce(scope, m.cs()->cpu_index, 4, VAL | UC | 0x7, true, 5, 0x9000, 0), "");
    EXPECT_EQ(env->mce_banks[4 * 4 + 1], VAL | UC | 0x7);
    // Word 5 is the status of bank 1, where a broadcast error would land; the CPU that takes the
    // injected error must not receive that one as well.
    EXPECT_EQ(env->mce_banks[4 * 1 + 1], 0u);
    EXPECT_NE(m.cs()->interrupt_request & CPU_INTERRUPT_MCE, 0u);
    cpu_reset_interrupt(m.cs(), CPU_INTERRUPT_MCE);
}

TEST(X86MonitorRows, TheCommandsAreInTheMonitorsTables)
{
    // Holds what one command's table entry must contain. The function pointer is compared along
    // with the strings, so a name bound to the wrong handler fails.
    struct Row {
        bool info;
        const char *name;
        const char *args_type;
        const char *params;
        const char *help;
        void (*cmd)(Monitor *, const ZDict *);
    };
    const Row rows[] = {
        {true, "lapic", "apic-id:i?", "[apic-id]",
         "show local apic state (apic-id: local apic to read, default is which of current CPU)",
         hmp_info_local_apic},
        {true, "ioapic", "", "", "show io apic state", hmp_info_io_apic},
        {true, "tlb", "", "", "show virtual to physical memory mappings", hmp_info_tlb},
        {true, "mem", "", "", "show the active virtual memory mappings", hmp_info_mem},
        {true, "sev", "", "", "show SEV information", hmp_info_sev},
        {false, "mce", "broadcast:-b,cpu_index:i,bank:i,status:l,mcg_status:l,addr:l,misc:l",
         "[-b] cpu bank status mcgstatus addr misc",
         "inject a MCE on the given CPU [and broadcast to other CPUs with -b option]", hmp_mce},
    };
    for (const Row &r : rows) {
        // Info subcommands and top-level commands are looked up separately, and the flag picks the
        // lookup.
        const HmpCommand *c = r.info ? hmp_find_info_command(r.name) : hmp_find_command(r.name);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_STREQ(c->args_type, r.args_type) << r.name;
        EXPECT_STREQ(c->params, r.params) << r.name;
        EXPECT_STREQ(c->help, r.help) << r.name;
        EXPECT_EQ(c->cmd, r.cmd) << r.name;
    }
    // A name must not be found through the other lookup: tlb exists only under info, and mce only
    // as a command of its own.
    EXPECT_EQ(hmp_find_command("tlb"), nullptr);
    EXPECT_EQ(hmp_find_info_command("mce"), nullptr);
}

TEST(X86MonitorNoCpu, CommandsThatNeedACpuSaySo)
{
    MonitorScope scope;
    // The test builds no machine and depends on the CPU list being empty, so a CPU left over from
    // another test stops it here.
    ASSERT_EQ(first_cpu.load(), nullptr);
    EXPECT_EQ(run_info(hmp_info_tlb, scope), "No CPU available\n");
    EXPECT_EQ(run_info(hmp_info_mem, scope), "No CPU available\n");
    EXPECT_EQ(run_info(hmp_info_local_apic, scope), "No CPU available\n");
}

} // namespace
