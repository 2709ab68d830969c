// The x86 CPU's register dump and local APIC dump texts, the debugger's
// page walk and its descriptor read.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <ios>
#include <string>

#include "target/i386/cc-op.h"
#include "target/i386/cpu-debug.h"
#include "target/i386/cpu-dump.h"
#include "target/i386/cpu-object.h"
#include "target/i386/x86-fixture.h"

namespace {

// Print callback handed to the dump functions, with a std::string as opaque. A dumper calls it
// many times for one dump; each call formats into a g_strdup_vprintf buffer, appends that and
// frees it, so the string ends up holding the whole text for the tests to compare. Any opaque
// other than a std::string pointer would break the cast. Like printf, it returns the number of
// characters produced.
int append(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    static_cast<std::string *>(opaque)->append(s);
    const int n = int(strlen(s));
    g_free(s);
    return n;
}

// flags selects the optional sections: the tests pass CPU_DUMP_CCOP to get the CCS= line,
// CPU_DUMP_FPU for FCW= and the registers after it, and CPU_DUMP_CODE for Code=. With 0 none of
// these appear.
std::string dump(X86Machine &m, int flags)
{
    std::string out;
    x86_cpu_dump_state(m.cs(), &out, append, flags);
    return out;
}

// The line of the dump that starts with prefix, without its newline.
std::string line(const std::string &text, const std::string &prefix)
{
    // The added newline lets the first line match as well, and it shifts the text by exactly the
    // one character that the newline in the search string takes up. So pos is already the index of
    // the prefix in the unpadded text: a prefix at text[0] is found at 0. A name in the middle of
    // a line, such as DR1=, does not match.
    size_t pos = ("\n" + text).find("\n" + prefix);
    if (pos == std::string::npos) {
        return "<no line " + prefix + ">";
    }
    // For a last line without a newline, end is npos and the count becomes huge; substr then stops
    // at the end of the text.
    size_t end = text.find('\n', pos);
    return text.substr(pos, end - pos);
}

TEST(X86RegisterDump, RealModeStateInFull)
{
    X86Machine m;
    m.enter_real(0x1000, 0x0100);
    CPUX86State *env = m.env();
    for (int r = 0; r < 8; r++) {
        // Each register gets its own digit, so a swapped column shows. The index order is EAX,
        // ECX, EDX, EBX, ESP, EBP, ESI, EDI, while the dump prints EBX second: index 3 gives
        // EBX=33333333.
        env->regs[r] = 0x11111111u * uint32_t(r);
    }
    // 0x202 with ZF (0x40) and CF (0x1) makes the 0x243 expected in EFL, and Z and C are the only
    // letters in the brackets.
    env->eflags = 0x00000202 | X86_EFLAGS_ZF | X86_EFLAGS_CF;
    env->gdt = {0, 0x800, 0x3f, 0};
    env->idt = {0, 0, 0x3ff, 0};
    env->dr[6] = 0xffff0ff0;
    env->dr[7] = 0x400;
    env->efer = 0;
    const std::string text = dump(m, 0);
    const std::string want =
        "EAX=00000000 EBX=33333333 ECX=11111111 EDX=22222222\n"
        "ESI=66666666 EDI=77777777 EBP=55555555 ESP=44444444\n"
        "EIP=00000100 EFL=00000243 [---Z--C] CPL=0 II=0 A20=1 SMM=0 HLT=0\n"
        "ES =0000 00000000 0000ffff 00009300\n"
        "CS =1000 00010000 0000ffff 00009b00\n"
        "SS =0000 00000000 0000ffff 00009300\n"
        "DS =0000 00000000 0000ffff 00009300\n"
        "FS =0000 00000000 0000ffff 00009300\n"
        "GS =0000 00000000 0000ffff 00009300\n";
    // Only the block from EAX to GS is compared as a whole. The lines after it are picked by
    // prefix, so text between them can change without failing this test.
    ASSERT_EQ(text.substr(0, want.size()), want) << text;
    EXPECT_EQ(line(text, "GDT="), "GDT=     00000800 0000003f");
    EXPECT_EQ(line(text, "IDT="), "IDT=     00000000 000003ff");
    EXPECT_EQ(line(text, "DR0="), "DR0=00000000 DR1=00000000 DR2=00000000 DR3=00000000 ");
    EXPECT_EQ(line(text, "DR6="), "DR6=ffff0ff0 DR7=00000400");
    EXPECT_EQ(line(text, "EFER="), "EFER=0000000000000000");
    EXPECT_EQ(text.find("CCS="), std::string::npos);
    EXPECT_EQ(text.find("FCW="), std::string::npos);
    EXPECT_EQ(text.find("Code="), std::string::npos);
}

TEST(X86RegisterDump, ProtectedModeSegmentsShowTheirDescriptors)
{
    X86Machine m;
    m.enter_protected(0x10000);
    const std::string text = dump(m, 0);
    // The fixture's flat code (present, readable, accessed by the load,
    // non-conforming, 32-bit, DPL 0) and data; its TSS is a system
    // descriptor.
    EXPECT_EQ(line(text, "CS ="), "CS =0008 00000000 ffffffff 00cf9b00 DPL=0 CS32 [-RA]");
    EXPECT_EQ(line(text, "SS ="), "SS =0010 00000000 ffffffff 00cf9300 DPL=0 DS   [-WA]");
    EXPECT_EQ(line(text, "TR ="), "TR =0030 00000900 00002068 00008900 DPL=0 TSS32-avl");

    struct Case {
        uint32_t flags;
        const char *text;
    };
    // Bits 8-11 are the type, bit 12 separates code and data from system descriptors, bits 13-14
    // are the DPL and bit 15 is present. For example 0xfa in 0x0020fa00 is present, DPL 3, code,
    // readable and not accessed, hence DPL=3 and [-R-].
    const Case cases[] = {
        {0x00009f00, " DPL=0 CS16 [CRA]"},     // conforming 16-bit code
        {0x0020fa00, " DPL=3 CS64 [-R-]"},     // L bit
        {0x00009400, " DPL=0 DS16 [E--]"},     // expand-down, read-only
        {0x00008200, " DPL=0 LDT"},            // system: LDT
        {0x00008e00, " DPL=0 IntGate32"},      // system: 32-bit interrupt gate
        {0x00001300, ""},                      // not present: no descriptor part
    };
    for (const Case &c : cases) {
        // Writing the cached flags directly skips the checks of a segment load, so FS can show
        // system types and a segment that is not present. Selector, base and limit stay as the
        // fixture loaded them, which is why the head below is fixed.
        m.env()->segs[R_FS].flags = c.flags;
        char head[64];
        snprintf(head, sizeof(head), "FS =0010 00000000 ffffffff %08x", c.flags & 0x00ffff00);
        EXPECT_EQ(line(dump(m, 0), "FS ="), std::string(head) + c.text) << std::hex << c.flags;
    }
}

TEST(X86RegisterDump, ConditionCodeKinds)
{
    X86Machine m;
    m.enter_protected(0x10000);
    CPUX86State *env = m.env();
    env->cc_src = 0x12;
    env->cc_dst = 0x34;
    env->cc_op = CC_OP_SUBL;
    // The kind's name is padded to eight characters, so the trailing spaces are part of the
    // expected text.
    EXPECT_EQ(line(dump(m, CPU_DUMP_CCOP), "CCS="), "CCS=00000012 CCD=00000034 CCO=SUBL    ");
    // The last kind has no name.
    env->cc_op = CC_OP_POPCNT;
    // The expected text below contains the number 50, so a change in the enum fails here first
    // instead of as a puzzling text mismatch.
    ASSERT_EQ(int(CC_OP_POPCNT), 50);
    EXPECT_EQ(line(dump(m, CPU_DUMP_CCOP), "CCS="), "CCS=00000012 CCD=00000034 CCO=[50]    ");
    env->cc_op = CC_OP_EFLAGS;
}

TEST(X86RegisterDump, FpuAndEightXmmRegistersEvenForSixtyFourBitCode)
{
    X86Machine m;
    m.enter_protected(0x10000);
    CPUX86State *env = m.env();
    env->fpuc = 0x037f;
    // The dump takes TOP from fptop: 0x3841 without bits 11-13 is 0x0041, and 6 << 11 is 0x3000,
    // which gives FSW=3041.
    env->fpus = 0x3841; // TOP bits of its own never show
    env->fptop = 6;
    for (int i = 0; i < 8; i++) {
        // A tag of 1 means empty. FTW prints one bit per register in use, the opposite sense, so
        // valid registers 6 and 7 give c0.
        env->fptags[i] = i == 6 || i == 7 ? 0 : 1;
        env->fpregs[i].d.significand = 0x8000000000000000ull + uint64_t(i);
        env->fpregs[i].d.sign_exponent = uint16_t(0x4000 + i);
        // l[0] is the lowest and l[3] the highest 32 bits. The dump prints the highest first, so
        // XMM06 starts with 00000036 and ends with 00000016.
        env->xmm_regs[i].l[0] = 0x10 + uint32_t(i);
        env->xmm_regs[i].l[3] = 0x30 + uint32_t(i);
    }
    env->mxcsr = 0x1f80;
    std::string text = dump(m, CPU_DUMP_FPU);
    EXPECT_EQ(line(text, "FCW="), "FCW=037f FSW=3041 [ST=6] FTW=c0 MXCSR=00001f80");
    EXPECT_EQ(line(text, "FPR0="), "FPR0=8000000000000000 4000 FPR1=8000000000000001 4001");
    EXPECT_EQ(line(text, "XMM06="), "XMM06=00000036000000000000000000000016 "
                                    "XMM07=00000037000000000000000000000017");

    // A loaded or recomputed hflags may say 64-bit code: still 8.
    env->hflags |= X86_HFLAG_CODE64;
    text = dump(m, CPU_DUMP_FPU);
    EXPECT_NE(text.find("XMM07="), std::string::npos);
    EXPECT_EQ(text.find("XMM08"), std::string::npos);
    env->hflags &= ~X86_HFLAG_CODE64;
}

TEST(X86RegisterDump, CodeBytesAroundEipWithUnreadableOnes)
{
    X86Machine m;
    m.enter_protected(0x10000);
    for (uint32_t i = 0; i < 0x40; i++) {
        // Each byte holds its own offset, so a dumped value tells which address it was read from.
        m.write8(0x10000 + i, uint8_t(i));
    }
    // EIP below 20: the bytes start at CS base.
    m.env()->eip = 0x10005;
    m.env()->segs[R_CS].base = 0;
    std::string code = line(dump(m, CPU_DUMP_CODE), "Code=");
    // 20 bytes before EIP, then <byte at EIP>.
    std::string want = "Code=";
    // The window is 50 bytes from EIP - 20 = 0xfff1. Bytes 0-14 lie below the pattern and read 00,
    // byte 15 is 0x10000, byte 20 is the bracketed <05> at EIP, and byte 49 is 0x10022 with the
    // value 22.
    for (int i = 0; i < 50; i++) {
        char b[8];
        const uint32_t a = 0x10005 - 20 + uint32_t(i);
        const uint32_t v = a >= 0x10000 && a < 0x10040 ? a - 0x10000 : 0;
        snprintf(b, sizeof(b), i == 20 ? "<%02x>" : "%02x", v);
        want += (i ? " " : "") + std::string(b);
    }
    EXPECT_EQ(code, want);

    // Past the only mapped page the bytes are unreadable.
    m.write32(0x20000, 0x00000083);
    m.env()->cr[4] |= X86_CR4_PSE;
    m.env()->cr[3] = 0x20000;
    m.env()->cr[0] |= X86_CR0_PG;
    m.env()->eip = 0x3ffff0;
    code = line(dump(m, CPU_DUMP_CODE), "Code=");
    EXPECT_NE(code.find(" <00> 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ?? ??"), std::string::npos)
        << code;
    EXPECT_EQ(code.substr(code.size() - 5), "?? ??");
}

// ---- The local APIC dump ----

TEST(X86LapicDump, RegistersAsTheMonitorShowsThem)
{
    // Zeroed, so fields not set below print as 0, such as APR. lvt[] is in the order of the
    // output: LVT0, LVT1, LVTPC, LVTERR, LVTTHMR and last the timer.
    X86LapicDumpRegs s{};
    s.lvt[0] = 0x00000700;           // ExtINT
    s.lvt[1] = 0x00000400;           // NMI: no vector
    s.lvt[2] = 0x00010000;           // masked
    s.lvt[3] = 0x0000a0fe;           // level, active-lo, vector 0xfe
    s.lvt[4] = 0x00011000;           // masked, pending
    s.lvt[5] = 0x00020030;           // periodic timer
    s.divide_conf = 0xb;             // divide by 1
    s.initial_count = 1000;
    s.spurious_vec = 0x1ff;
    // Bits 18-19 hold a destination shorthand, so the destination in icr[1] is not used and the
    // ICR2 line ends after the raw value.
    s.icr[0] = 0x000c4500;           // INIT to all, assert
    s.icr[1] = 0x01000000;
    s.esr = 0;
    // Each word covers 32 vectors: word 1, bit 1 is 32 + 1 = 33. The trigger mode bits in tmr add
    // "(level)" to a listed vector, here 34 in IRR.
    s.isr[1] = 1u << 1;              // vector 33
    s.irr[1] = (1u << 1) | (1u << 2); // 33 and 34
    s.tmr[1] = 1u << 2;              // 34 level
    s.arb_id = 0;
    s.tpr = 0x20;
    s.dest_mode = 0xf;
    s.log_dest = 0x01;
    s.ppr = 0x20;
    std::string out;
    x86_dump_lapic_regs(s, 0, false, &out, append);
    EXPECT_EQ(out,
              "dumping local APIC state for CPU 0 \n\n"
              "LVT0\t 0x00000700 active-hi edge                              ExtINT (vec 0)\n"
              "LVT1\t 0x00000400 active-hi edge                              NMI   \n"
              "LVTPC\t 0x00010000 active-hi edge  masked                      Fixed  (vec 0)\n"
              "LVTERR\t 0x0000a0fe active-lo level                             Fixed  (vec 254)\n"
              "LVTTHMR\t 0x00011000 active-hi edge  masked pending              Fixed  (vec 0)\n"
              "LVTT\t 0x00020030 active-hi edge                 periodic     Fixed  (vec 48)\n"
              "Timer\t DCR=0xb (divide by 1) initial_count = 1000\n"
              "SPIV\t 0x000001ff APIC enabled, focus=off, spurious vec 255\n"
              "ICR\t 0x000c4500 physical edge assert all\n"
              "ICR2\t 0x01000000\n"
              "ESR\t 0x00000000\n"
              "ISR\t 33 \n"
              "IRR\t 33 34(level) \n"
              "\nAPR 0x00 TPR 0x20 DFR 0x0f LDR 0x01 PPR 0x20\n");
}

TEST(X86LapicDump, IcrDestinations)
{
    struct Case {
        const char *name;
        uint32_t icr_lo;
        uint32_t icr_hi;
        uint8_t dfr;
        bool x2apic;
        const char *icr2_line;
    };
    // Bit 11 of icr_lo selects logical mode and bits 18-19 a shorthand. Without x2APIC the
    // destination is the top byte of icr_hi: 0x35 is cluster 3, mask 0101, in the cluster model
    // (dfr 0), and 0xa5 is a plain mask in the flat one (dfr 0xf). The physical case shows just
    // the low four bits, 0x13 giving cpu 3. With x2APIC all 32 bits count: 0x00020081 is cluster 2
    // with a 16-bit mask. Another model or a shorthand leaves only the raw value.
    const Case cases[] = {
        {"physical", 0x000000fe, 0x13000000, 0xf, false, "ICR2\t 0x13000000 cpu 3 (APIC ID)"},
        {"physical x2apic", 0x000000fe, 0x00000123, 0xf, true,
         "ICR2\t 0x00000123 cpu 291 (X2APIC ID)"},
        {"logical flat", 0x000008fe, 0xa5000000, 0xf, false, "ICR2\t 0xa5000000 mask 10100101 (APIC ID)"},
        {"logical cluster", 0x000008fe, 0x35000000, 0x0, false,
         "ICR2\t 0x35000000 cluster 3 mask 0101 (APIC ID)"},
        {"logical cluster x2apic", 0x000008fe, 0x00020081, 0x0, true,
         "ICR2\t 0x00020081 cluster 2 mask 0000000010000001 (X2APIC ID)"},
        {"logical other model", 0x000008fe, 0x35000000, 0x5, false, "ICR2\t 0x35000000"},
        {"self shorthand", 0x000400fe, 0x35000000, 0xf, false, "ICR2\t 0x35000000"},
    };
    for (const Case &c : cases) {
        X86LapicDumpRegs s{};
        s.icr[0] = c.icr_lo;
        s.icr[1] = c.icr_hi;
        s.dest_mode = c.dfr;
        std::string out;
        x86_dump_lapic_regs(s, 1, c.x2apic, &out, append);
        EXPECT_EQ(line(out, "ICR2"), c.icr2_line) << c.name;
    }
    // Cluster model shows the logical id's parts.
    X86LapicDumpRegs s{};
    s.dest_mode = 0;
    s.log_dest = 0x35;
    std::string out;
    x86_dump_lapic_regs(s, 1, false, &out, append);
    EXPECT_EQ(line(out, "APR"), "APR 0x00 TPR 0x00 DFR 0x00 LDR 0x35(cluster 3: id 5) PPR 0x00");
    EXPECT_EQ(line(out, "ISR"), "ISR\t (none)");
}

TEST(X86LapicDump, ACpuWithoutALocalApic)
{
    X86Machine m(16 << 20, "486");
    // The case depends on the 486 model having no APIC; the dump must then print its one message
    // and not touch the null pointer.
    ASSERT_EQ(m.cpu()->lapic, nullptr);
    std::string out;
    x86_cpu_dump_local_apic_state(m.cs(), &out, append, CPU_DUMP_FPU);
    EXPECT_EQ(out, "local apic state not available\n");
}

// ---- The debugger's page walk ----

TEST(X86DebugWalk, PagingOffMasksA20UnlessInSmm)
{
    X86Machine m;
    CPUX86State *env = m.env();
    m.enter_real(0, 0);
    // With paging off the linear address is the physical one, and the walk returns the page's base
    // without the offset 0x456.
    EXPECT_EQ(x86_cpu_get_phys_page_debug(m.cs(), 0x00123456), 0x00123000u);
    cpu_set_a20_state(m.cpu(), false);
    // A20 off clears bit 20, so 0x00123000 becomes 0x00023000. Setting the SMM flag below lifts
    // the mask although A20 is still off.
    EXPECT_EQ(x86_cpu_get_phys_page_debug(m.cs(), 0x00123456), 0x00023000u);
    env->hflags |= X86_HFLAG_SMM;
    EXPECT_EQ(x86_cpu_get_phys_page_debug(m.cs(), 0x00123456), 0x00123000u);
    env->hflags &= ~X86_HFLAG_SMM;
    cpu_set_a20_state(m.cpu(), true);
}

TEST(X86DebugWalk, ThirtyTwoBitAndPaeTables)
{
    X86Machine m;
    m.enter_protected(0x10000);
    CPUX86State *env = m.env();
    // 32-bit: entry 0 a table at 0x3000 (page 1 at 0x00105000), entry 1 a
    // PSE page with bits 13-20 = 0x01 (physical bit 32), entry 2 absent.
    m.write32(0x2000, 0x3003);
    m.write32(0x3004, 0x00105003);
    m.write32(0x2004, 0x00402083);
    env->cr[3] = 0x2000;
    env->cr[4] = X86_CR4_PSE;
    env->cr[0] |= X86_CR0_PG;
    struct Case {
        uint32_t addr;
        hwaddr phys;
    };
    // 0x00001abc goes through table entry 1; 0x00000abc hits entry 0, which was never written, and
    // -1 reports no mapping. 0x00512345 is offset 0x112345 in the large page at 0x100400000,
    // giving 0x100512000. 0x00800000 needs directory entry 2, which is absent.
    for (Case c : {Case{0x00001abc, 0x00105000}, Case{0x00000abc, hwaddr(-1)},
                   Case{0x00512345, 0x100512000ull}, Case{0x00800000, hwaddr(-1)}}) {
        EXPECT_EQ(x86_cpu_get_phys_page_debug(m.cs(), c.addr), c.phys) << std::hex << c.addr;
    }
    // Without CR4.PSE entry 1 is a page table at 0x400000 (empty).
    env->cr[4] = 0;
    // The same entry 0x00402083 now points to a table at 0x402000. Index 0x112 there is zero, so
    // the walk fails.
    EXPECT_EQ(x86_cpu_get_phys_page_debug(m.cs(), 0x00512345), hwaddr(-1));

    // PAE: pointer table at 0x6000, directory at 0x7000 with a 2 MiB page
    // (entry 1) and a table at 0x8000 (entry 0) whose page 3 has NX set.
    auto w64 = [&](uint32_t a, uint64_t v) {
        m.write32(a, uint32_t(v));
        m.write32(a + 4, uint32_t(v >> 32));
    };
    w64(0x6000, 0x7001);
    w64(0x7000, 0x8003);
    w64(0x7008, 0x00e00083);
    w64(0x8018, 0x8000000000345003ull);
    env->cr[3] = 0x6000;
    env->cr[4] = X86_CR4_PAE;
    // 0x00003123 must give 0x00345000 with NX, bit 63, kept out of the address. 0x00004000 hits
    // the empty table entry 4. 0x00312345 is offset 0x112345 in the 2 MiB page at 0x00e00000,
    // giving 0x00f12000. 0x40000000 needs pointer entry 1, which is absent.
    for (Case c : {Case{0x00003123, 0x00345000}, Case{0x00004000, hwaddr(-1)},
                   Case{0x00312345, 0x00f12000}, Case{0x40000000, hwaddr(-1)}}) {
        EXPECT_EQ(x86_cpu_get_phys_page_debug(m.cs(), c.addr), c.phys) << std::hex << c.addr;
    }
}

TEST(X86DebugDescriptor, ReadsFromTheGdtOrTheLdt)
{
    X86Machine m;
    m.enter_protected(0x10000);
    CPUX86State *env = m.env();
    X86DebugDescriptor d{};
    ASSERT_TRUE(read_descriptor_debug(env, X86_SEL_CODE32, &d));
    EXPECT_EQ(d.base, 0u);
    // The limit is returned in bytes: a descriptor limit of 0xfffff with 4 KiB granularity becomes
    // 0xffffffff.
    EXPECT_EQ(d.limit, 0xffffffffu);
    // Accessed or not, as the fixture's load left it.
    EXPECT_EQ(d.flags & ~X86_DESC_A_MASK, 0x00cf9a00u);

    // An LDT with one byte-granular descriptor: base 0x12345678, limit
    // 0x5432.
    m.write32(0x5008, 0x56785432);
    m.write32(0x500c, 0x12409234);
    env->ldt = {0x48, 0x5000, 0xf, 0x8200};
    // Selector 0x0c is index 1 with the table bit set, so it reads the LDT at 0x5000 + 8. 0x0c | 7
    // is 0x0f, just within the limit 0xf; 0x14 | 7 is 0x17 and fails below.
    ASSERT_TRUE(read_descriptor_debug(env, 0x0c, &d));
    EXPECT_EQ(d.base, 0x12345678u);
    EXPECT_EQ(d.limit, 0x5432u);
    EXPECT_EQ(d.flags, 0x12409234u);

    // (selector | 7) beyond the limit.
    EXPECT_FALSE(read_descriptor_debug(env, 0x14, &d));
    // This is the first selector past the GDT. Clearing the low three bits also clears the table
    // bit, so the GDT is the table checked.
    EXPECT_FALSE(read_descriptor_debug(env, (env->gdt.limit + 1) & ~7u, &d));

    // A table in an unmapped page.
    m.write32(0x2000, 0x00000083);
    env->cr[3] = 0x2000;
    env->cr[4] = X86_CR4_PSE;
    env->cr[0] |= X86_CR0_PG;
    // 0x00800000 falls in directory entry 2, which is absent, as only the first 4 MiB are mapped.
    // Selector 0x0c still passes the limit check, so it is the memory read that fails.
    env->ldt.base = 0x00800000;
    EXPECT_FALSE(read_descriptor_debug(env, 0x0c, &d));
}

} // namespace
