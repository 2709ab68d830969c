// CPUID of the built-in models: the leaves every model answers from its
// table entry once realize has filtered it for the translator, the
// topology, cache and XSAVE leaves, and the leaf-limit rule.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "target/i386/cpu-object.h"
#include "target/i386/cpu-models.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// Checks what CPUID answers for the built-in CPU models by calling the CPUID function directly on
// a CPU's state and comparing all four result registers as one value. A table drives a sweep over
// the models; the other fixture tests look at single leaves, topologies, cache data and the
// save-area sizes. A machine shared by the suite has to exist before a CPU is made, and every CPU
// a test makes is recorded and deleted at the end of that test. The last two tests call the
// feature, version and vendor helpers without any machine.
struct Regs {
    uint32_t eax, ebx, ecx, edx;
    // The defaulted comparison goes field by field, so one EXPECT_EQ covers all four registers.
    bool operator==(const Regs &) const = default;
};

// gtest prints a failed comparison through this operator, which makes the registers readable as
// hex words.
std::ostream &operator<<(std::ostream &os, const Regs &r)
{
    char buf[80];
    snprintf(buf, sizeof(buf), "{%08x %08x %08x %08x}", r.eax, r.ebx, r.ecx, r.edx);
    return os << buf;
}

// The subleaf is what a guest would pass in ECX. Callers leave it out for leaves where it plays no
// part.
Regs cpuid(X86CPU *cpu, uint32_t leaf, uint32_t subleaf = 0)
{
    Regs r{};
    cpu_x86_cpuid(&cpu->env, leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
    return r;
}

// What each model answers after realize under the translator: the highest
// basic and extended leaves, the version word, leaf 1 EDX and ECX, leaf
// 0x80000001 EDX and ECX, leaf 7 EBX, the physical-address width and the
// brand string.  Derived from the model table: "vme" off, "hypervisor" on,
// the minimum levels raised for the words in use, every word cut to what
// the translator supports, and on AMD vendors the alias bits of leaf 1
// repeated in 0x80000001 EDX.
struct ModelCase {
    const char *name;
    // The two limits also decide which of the other columns the sweep checks. With 486's limits of
    // 1 and 0, leaf 7, the extended words, the width and the brand are skipped; zyva32 stops at
    // 0x80000004, so its brand is checked but its width is not.
    uint32_t level, xlevel, version;
    uint32_t edx1, ecx1, edx_ext, ecx_ext, ebx7;
    uint32_t phys_bits;
    const char *brand;
};

// clang-format off
constexpr ModelCase model_cases[] = {
    {"zyva64", 0xd, 0x8000000a, 0x00000663, 0x078bfbfd, 0x80002001, 0x0193f3fd, 0x00000005, 0x00000000, 36, "ZYVA Virtual CPU version 2.5+"},
    {"phenom", 0x5, 0x8000001a, 0x00100f23, 0x078bfbfd, 0x80802009, 0xcdd3f3fd, 0x00000065, 0x00000000, 36, "AMD Phenom(tm) 9550 Quad-Core Processor"},
    {"core2duo", 0xa, 0x80000008, 0x000006fb, 0x0fcbfbfd, 0x80002209, 0x00100000, 0x00000001, 0x00000000, 36, "Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz"},
    {"kvm64", 0xd, 0x80000008, 0x00000f61, 0x078bfbfd, 0x80002001, 0x00100000, 0x00000000, 0x00000000, 36, "Common KVM processor"},
    {"zyva32", 0x4, 0x80000004, 0x00000663, 0x0781abfd, 0x80000001, 0x00000000, 0x00000000, 0x00000000, 32, "ZYVA Virtual CPU version 2.5+"},
    {"kvm32", 0x5, 0x80000008, 0x00000f61, 0x078bfbfd, 0x80000001, 0x00000000, 0x00000000, 0x00000000, 36, "Common 32-bit KVM processor"},
    {"coreduo", 0xa, 0x80000008, 0x000006e8, 0x0fc9fbfd, 0x80000009, 0x00100000, 0x00000000, 0x00000000, 32, "Genuine Intel(R) CPU           T2600  @ 2.16GHz"},
    {"486", 0x1, 0x0, 0x00000480, 0x00000009, 0x80000000, 0x00000000, 0x00000000, 0x00000000, 32, ""},
    {"pentium", 0x1, 0x0, 0x00000543, 0x008003bd, 0x80000000, 0x00000000, 0x00000000, 0x00000000, 32, ""},
    {"pentium2", 0x2, 0x0, 0x00000652, 0x0183fbfd, 0x80000000, 0x00000000, 0x00000000, 0x00000000, 36, ""},
    {"pentium3", 0x3, 0x0, 0x00000673, 0x0383fbfd, 0x80000000, 0x00000000, 0x00000000, 0x00000000, 36, ""},
    {"athlon", 0x2, 0x80000008, 0x00000623, 0x0783fbfd, 0x80000000, 0xc1c3f3fd, 0x00000000, 0x00000000, 36, "ZYVA Virtual CPU version 2.5+"},
    {"n270", 0xa, 0x80000008, 0x000106c2, 0x0fc9fbfd, 0x80400209, 0x00100000, 0x00000001, 0x00000000, 32, "Intel(R) Atom(TM) CPU N270   @ 1.60GHz"},
    {"Conroe", 0xa, 0x80000008, 0x000006f3, 0x078bfbfd, 0x80000201, 0x00100000, 0x00000001, 0x00000000, 36, "Intel Celeron_4x0 (Conroe/Merom Class Core 2)"},
    {"Penryn", 0xa, 0x80000008, 0x00010673, 0x078bfbfd, 0x80082201, 0x00100000, 0x00000001, 0x00000000, 36, "Intel Core 2 Duo P9xxx (Penryn Class Core 2)"},
    {"Nehalem", 0xb, 0x80000008, 0x000106a3, 0x078bfbfd, 0x80982201, 0x00100000, 0x00000001, 0x00000000, 36, "Intel Core i7 9xx (Nehalem Class Core i7)"},
    {"Nehalem-IBRS", 0xb, 0x80000008, 0x000106a3, 0x078bfbfd, 0x80982201, 0x00100000, 0x00000001, 0x00000000, 36, "Intel Core i7 9xx (Nehalem Core i7, IBRS update)"},
    {"Westmere", 0xb, 0x80000008, 0x000206c1, 0x078bfbfd, 0x82982203, 0x00100000, 0x00000001, 0x00000000, 36, "Westmere E56xx/L56xx/X56xx (Nehalem-C)"},
    {"Westmere-IBRS", 0xb, 0x80000008, 0x000206c1, 0x078bfbfd, 0x82982203, 0x00100000, 0x00000001, 0x00000000, 36, "Westmere E56xx/L56xx/X56xx (IBRS update)"},
    {"SandyBridge", 0xd, 0x80000008, 0x000206a1, 0x078bfbfd, 0x86982203, 0x08100000, 0x00000001, 0x00000000, 36, "Intel Xeon E312xx (Sandy Bridge)"},
    {"SandyBridge-IBRS", 0xd, 0x80000008, 0x000206a1, 0x078bfbfd, 0x86982203, 0x08100000, 0x00000001, 0x00000000, 36, "Intel Xeon E312xx (Sandy Bridge, IBRS update)"},
    {"IvyBridge", 0xd, 0x80000008, 0x000306a9, 0x078bfbfd, 0x86982203, 0x08100000, 0x00000001, 0x00000281, 36, "Intel Xeon E3-12xx v2 (Ivy Bridge)"},
    {"IvyBridge-IBRS", 0xd, 0x80000008, 0x000306a9, 0x078bfbfd, 0x86982203, 0x08100000, 0x00000001, 0x00000281, 36, "Intel Xeon E3-12xx v2 (Ivy Bridge, IBRS)"},
    {"Haswell-noTSX", 0xd, 0x80000008, 0x000306c1, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00000389, 36, "Intel Core Processor (Haswell, no TSX)"},
    {"Haswell-noTSX-IBRS", 0xd, 0x80000008, 0x000306c1, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00000389, 36, "Intel Core Processor (Haswell, no TSX, IBRS)"},
    {"Haswell", 0xd, 0x80000008, 0x000306c4, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00000389, 36, "Intel Core Processor (Haswell)"},
    {"Haswell-IBRS", 0xd, 0x80000008, 0x000306c4, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00000389, 36, "Intel Core Processor (Haswell, IBRS)"},
    {"Broadwell-noTSX", 0xd, 0x80000008, 0x000306d2, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00180389, 36, "Intel Core Processor (Broadwell, no TSX)"},
    {"Broadwell-noTSX-IBRS", 0xd, 0x80000008, 0x000306d2, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00180389, 36, "Intel Core Processor (Broadwell, no TSX, IBRS)"},
    {"Broadwell", 0xd, 0x80000008, 0x000306d2, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00180389, 36, "Intel Core Processor (Broadwell)"},
    {"Broadwell-IBRS", 0xd, 0x80000008, 0x000306d2, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00180389, 36, "Intel Core Processor (Broadwell, IBRS)"},
    {"Skylake-Client", 0xd, 0x80000008, 0x000506e3, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00184389, 36, "Intel Core Processor (Skylake)"},
    {"Skylake-Client-IBRS", 0xd, 0x80000008, 0x000506e3, 0x078bfbfd, 0x86d82203, 0x08100000, 0x00000021, 0x00184389, 36, "Intel Core Processor (Skylake, IBRS)"},
    {"Skylake-Server", 0xd, 0x80000008, 0x00050654, 0x078bfbfd, 0x86d82203, 0x0c100000, 0x00000021, 0x01984389, 36, "Intel Xeon Processor (Skylake)"},
    {"Skylake-Server-IBRS", 0xd, 0x80000008, 0x00050654, 0x078bfbfd, 0x86d82203, 0x0c100000, 0x00000021, 0x01184389, 36, "Intel Xeon Processor (Skylake, IBRS)"},
    {"Opteron_G1", 0x5, 0x80000008, 0x00000f61, 0x078bfbfd, 0x80000001, 0x0193f3fd, 0x00000000, 0x00000000, 36, "AMD Opteron 240 (Gen 1 Class Opteron)"},
    {"Opteron_G2", 0x5, 0x8000000a, 0x00000f61, 0x078bfbfd, 0x80002001, 0x0193f3fd, 0x00000005, 0x00000000, 36, "AMD Opteron 22xx (Gen 2 Class Opteron)"},
    {"Opteron_G3", 0x5, 0x8000000a, 0x00100f23, 0x078bfbfd, 0x80802009, 0x0193f3fd, 0x00000065, 0x00000000, 36, "AMD Opteron 23xx (Gen 3 Class Opteron)"},
    {"Opteron_G4", 0xd, 0x8000001a, 0x00600f12, 0x078bfbfd, 0x86982203, 0x0593f3fd, 0x00000065, 0x00000000, 36, "AMD Opteron 62xx class CPU"},
    {"Opteron_G5", 0xd, 0x8000001a, 0x00600f20, 0x078bfbfd, 0x86982203, 0x0593f3fd, 0x00000065, 0x00000000, 36, "AMD Opteron 63xx class CPU"},
    {"EPYC", 0xd, 0x8000000a, 0x00800f12, 0x078bfbfd, 0x86d8220b, 0x0dd3f3fd, 0x00000075, 0x00980189, 36, "AMD EPYC Processor"},
    {"EPYC-IBPB", 0xd, 0x8000000a, 0x00800f12, 0x078bfbfd, 0x86d8220b, 0x0dd3f3fd, 0x00000075, 0x00980189, 36, "AMD EPYC Processor (with IBPB)"},
};
// clang-format on

class CpuidTest : public ::testing::Test {
protected:
    // The machine brings up the memory system and the translator; the CPUs
    // under test are created beside its own.
    static void SetUpTestSuite() { machine_ = new X86Machine(1 << 20, "486"); }
    static void TearDownTestSuite()
    {
        delete machine_;
        machine_ = nullptr;
    }

    // Topology and APIC ID are given here as options, while cache and leaf switches are changed by
    // the tests on the finished CPU.
    X86CPU *make(const char *model, X86CPUOptions options = {})
    {
        zyva_mutex_lock_iothread();
        X86CPU *cpu = x86_cpu_new(model, get_system_memory(), &error_abort, options);
        zyva_mutex_unlock_iothread();
        made_.push_back(cpu);
        return cpu;
    }

    void TearDown() override
    {
        zyva_mutex_lock_iothread();
        // The CPU list gives out indexes in order: remove the newest first.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            x86_cpu_delete(*it);
        }
        zyva_mutex_unlock_iothread();
    }

    static X86Machine *machine_;
    std::vector<X86CPU *> made_;
};

X86Machine *CpuidTest::machine_ = nullptr;

// Reads the three brand leaves, 0x80000002 to 0x80000004, at 16 characters each. The 49th byte
// stays zero, so a brand filling all 48 characters is still terminated, and padding after a
// shorter one falls away.
std::string brand_of(X86CPU *cpu)
{
    char s[49] = {};
    for (uint32_t k = 0; k < 3; k++) {
        Regs r = cpuid(cpu, 0x80000002 + k);
        // The copy relies on Regs holding EAX, EBX, ECX and EDX next to each other in this order,
        // which is the order of the text.
        memcpy(s + 16 * k, &r, 16);
    }
    return s;
}

TEST_F(CpuidTest, EveryModelAnswersFromItsTableEntry)
{
    // A model added to the definitions without a row in the table fails here.
    ASSERT_EQ(std::size(model_cases), x86_cpu_model_defs().size());
    for (const ModelCase &m : model_cases) {
        SCOPED_TRACE(m.name);
        X86CPU *cpu = make(m.name);
        const X86CPUModelDef *def = x86_cpu_find_model(m.name);
        ASSERT_NE(def, nullptr);
        // A scratch state turns the vendor string into its three register words, independently of
        // the CPU under test.
        CPUX86State probe{};
        x86_cpu_set_vendor(&probe, def->vendor);

        Regs l0 = cpuid(cpu, 0);
        // CPUID returns the vendor text in the order EBX, EDX, ECX, so the third word is expected
        // before the second.
        EXPECT_EQ(l0,
                  (Regs{m.level, probe.cpuid_vendor1, probe.cpuid_vendor3, probe.cpuid_vendor2}));
        Regs l1 = cpuid(cpu, 1);
        // EBX 0x800 is a CLFLUSH size of 8 units of 8 bytes, or 64 bytes, with APIC ID 0 in the
        // top byte.
        EXPECT_EQ(l1, (Regs{m.version, 0x800, m.ecx1, m.edx1}));
        // Above the limit, CPUID answers as another leaf, so the column would be compared with
        // unrelated data.
        if (m.level >= 7) {
            EXPECT_EQ(cpuid(cpu, 7).ebx, m.ebx7);
        }
        if (m.xlevel >= 0x80000001) {
            EXPECT_EQ(cpuid(cpu, 0x80000000).eax, m.xlevel);
            Regs e1 = cpuid(cpu, 0x80000001);
            EXPECT_EQ(e1, (Regs{m.version, 0, m.ecx_ext, m.edx_ext}));
        }
        if (m.xlevel >= 0x80000004) {
            EXPECT_EQ(brand_of(cpu), m.brand);
        }
        if (m.xlevel >= 0x80000008) {
            // EAX carries just the physical width; the field for the linear address width is
            // expected to be 0, and ECX is 0 for a single logical processor.
            EXPECT_EQ(cpuid(cpu, 0x80000008), (Regs{m.phys_bits, 0, 0, 0}));
        }
        // Nothing the translator cannot do survives realize.
        for (int w = 0; w < FEATURE_WORDS; w++) {
            // Passing false includes the flags that can't migrate, so this is the widest mask that
            // realize may leave.
            EXPECT_EQ(cpu->env.features[w] & ~supported_feature_word(FeatureWord(w), false), 0u)
                << "word " << w;
        }
    }
}

TEST_F(CpuidTest, TheConsoleModel)
{
    X86CPU *cpu = make("486");
    // The words are the little-endian text "Genu", "ntel" and "ineI", which reads GenuineIntel in
    // the order EBX, EDX, ECX.
    EXPECT_EQ(cpuid(cpu, 0), (Regs{1, 0x756e6547, 0x6c65746e, 0x49656e69}));
    // ECX holds only the hypervisor bit, bit 31; EDX 0x9 is the FPU and page-size-extension bits.
    EXPECT_EQ(cpuid(cpu, 1), (Regs{0x480, 0x800, 0x80000000, 0x9}));
    // Leaf 2 and the extended range lie above the 486's limits: answered
    // as leaf 1.
    EXPECT_EQ(cpuid(cpu, 2), cpuid(cpu, 1));
    EXPECT_EQ(cpuid(cpu, 0x80000000), cpuid(cpu, 1));
    EXPECT_EQ(cpuid(cpu, 0xc0000001), cpuid(cpu, 1));
    // The hypervisor range has its own limit.
    EXPECT_EQ(cpuid(cpu, 0x40000000), (Regs{0x40000001, 0x54474354, 0x43544743, 0x47435447}));
    EXPECT_EQ(cpuid(cpu, 0x40000001), (Regs{0, 0, 0, 0}));
    // One leaf past the hypervisor limit of 0x40000001, the answer falls back to the highest basic
    // leaf, which is leaf 1 on this model.
    EXPECT_EQ(cpuid(cpu, 0x40000002), cpuid(cpu, 1));
    char sig[13] = {};
    Regs h = cpuid(cpu, 0x40000000);
    // Each register holds four characters, lowest byte first: 0x54474354 in EBX is "TCGT". The
    // 13th byte of the buffer ends the string.
    memcpy(sig, &h.ebx, 4);
    memcpy(sig + 4, &h.ecx, 4);
    memcpy(sig + 8, &h.edx, 4);
    EXPECT_STREQ(sig, "TCGTCGTCGTCG");
    EXPECT_EQ(cpu->phys_bits, 32u);
    EXPECT_EQ(cpu->env.mcg_cap, 0u); // family 4: no machine-check banks
    EXPECT_EQ(cpu->lapic, nullptr);
    EXPECT_EQ(cpu->filtered_features[FEAT_1_EDX], 0u);
}

TEST_F(CpuidTest, WhatRealizeDropsForTheTranslator)
{
    X86CPU *z64 = make("zyva64");
    // The filtered word records the flags that the model asked for and realize removed.
    EXPECT_EQ(z64->filtered_features[FEAT_8000_0001_EDX], CPUID_EXT2_SYSCALL | CPUID_EXT2_LM);
    EXPECT_EQ(z64->filtered_features[FEAT_1_EDX], 0u);

    X86CPU *hsw = make("Haswell");
    // The comparison is exact, so a flag the translator newly supports has to be removed from this
    // list.
    EXPECT_EQ(hsw->filtered_features[FEAT_1_ECX],
              CPUID_EXT_FMA | CPUID_EXT_PCID | CPUID_EXT_X2APIC | CPUID_EXT_TSC_DEADLINE_TIMER |
                  CPUID_EXT_AVX | CPUID_EXT_F16C | CPUID_EXT_RDRAND);
    EXPECT_EQ(hsw->filtered_features[FEAT_7_0_EBX],
              CPUID_7_0_EBX_HLE | CPUID_7_0_EBX_AVX2 | CPUID_7_0_EBX_INVPCID | CPUID_7_0_EBX_RTM);
    EXPECT_EQ(hsw->filtered_features[FEAT_8000_0001_EDX], CPUID_EXT2_SYSCALL | CPUID_EXT2_LM);

    // These models ask for nothing the translator lacks. VME is off in them all the same and is
    // not recorded as filtered.
    for (const char *name : {"486", "pentium", "pentium2", "pentium3", "zyva32"}) {
        X86CPU *cpu = make(name);
        for (int w = 0; w < FEATURE_WORDS; w++) {
            EXPECT_EQ(cpu->filtered_features[w], 0u) << name << " word " << w;
        }
        EXPECT_EQ(cpu->env.features[FEAT_1_EDX] & CPUID_VME, 0u) << name;
    }

    // "acpi" lies inside the translator's mask, "ds" and "pn" do not.
    X86CPU *c2d = make("core2duo");
    EXPECT_NE(c2d->env.features[FEAT_1_EDX] & CPUID_ACPI, 0u);
    EXPECT_EQ(supported_feature_word(FEAT_1_EDX, false) & (CPUID_ACPI | CPUID_DTS | CPUID_PN),
              CPUID_ACPI);
}

TEST_F(CpuidTest, OneCoreOneThread)
{
    X86CPU *cpu = make("Nehalem", {.nr_cores = 1, .nr_threads = 1, .apic_id = 5});
    Regs l1 = cpuid(cpu, 1);
    // The APIC ID sits in the top byte, so ID 5 gives 0x05000800.
    EXPECT_EQ(l1.ebx, (5u << 24) | 0x800);
    EXPECT_EQ(l1.edx & CPUID_HT, 0u);
    EXPECT_EQ(cpuid(cpu, 0x80000008).ecx, 0u);
    for (uint32_t sub = 0; sub < 4; sub++) {
        // Bits 14 to 25 hold the number of sharing threads minus one and bits 26 to 31 the cores
        // minus one, so zero means one of each.
        EXPECT_EQ(cpuid(cpu, 4, sub).eax >> 14, 0u) << sub;
    }
    // EAX 0x121 is a level 1 data cache. EBX and ECX store values minus one: 8 ways, 64-byte lines
    // and 64 sets make 32 KiB.
    EXPECT_EQ(cpuid(cpu, 4, 0), (Regs{0x121, 0x01c0003f, 0x3f, 1}));
    EXPECT_EQ(cpuid(cpu, 4, 1), (Regs{0x122, 0x01c0003f, 0x3f, 1}));
    // Type 3 at level 2 is a unified cache: 16 ways of 64 bytes in 4096 sets make 4 MiB. The next
    // check has 16384 sets, so 16 MiB.
    EXPECT_EQ(cpuid(cpu, 4, 2), (Regs{0x143, 0x03c0003f, 0xfff, 1}));
    EXPECT_EQ(cpuid(cpu, 4, 3), (Regs{0x163, 0x03c0003f, 0x3fff, 6}));
    // Cache type 0 ends the list for software that walks the subleaves.
    EXPECT_EQ(cpuid(cpu, 4, 4), (Regs{0, 0, 0, 0}));
    // EAX is the shift to the next level, EBX the logical processors, ECX the level type above the
    // subleaf number, and EDX the APIC ID. Type 1 is threads and type 2 is cores.
    EXPECT_EQ(cpuid(cpu, 0xb, 0), (Regs{0, 1, 0x100, 5}));
    EXPECT_EQ(cpuid(cpu, 0xb, 1), (Regs{0, 1, 0x201, 5}));
    // Level type 0 ends the list, while the low byte still echoes subleaf 2.
    EXPECT_EQ(cpuid(cpu, 0xb, 2), (Regs{0, 0, 2, 5}));
}

TEST_F(CpuidTest, TwoCoresOfTwoThreads)
{
    X86CPU *intel = make("Nehalem", {.nr_cores = 2, .nr_threads = 2});
    Regs l1 = cpuid(intel, 1);
    // Bits 16 to 23 count the logical processors: 2 cores of 2 threads make 4.
    EXPECT_EQ((l1.ebx >> 16) & 0xff, 4u);
    EXPECT_NE(l1.edx & CPUID_HT, 0u);
    // The level 2 cache is shared by the 2 threads of a core, stored as 1. The level 3 cache below
    // is shared by all 4, stored as 3; the core field is 1 in both.
    EXPECT_EQ(cpuid(intel, 4, 2).eax, 0x143u | 1u << 14 | 1u << 26);
    EXPECT_EQ(cpuid(intel, 4, 3).eax, 0x163u | 3u << 14 | 1u << 26);
    EXPECT_EQ(cpuid(intel, 4, 0).eax, 0x121u | 1u << 26);
    // Two threads need 1 ID bit. At the core level the shift is 2, one bit each for thread and
    // core, and the count is 4.
    EXPECT_EQ(cpuid(intel, 0xb, 0), (Regs{1, 2, 0x100, 0}));
    EXPECT_EQ(cpuid(intel, 0xb, 1), (Regs{2, 4, 0x201, 0}));
    // ECX holds the number of logical processors minus one, 4 - 1 = 3.
    EXPECT_EQ(cpuid(intel, 0x80000008).ecx, 3u);
    // Intel reports no legacy multi-core flag.
    EXPECT_EQ(cpuid(intel, 0x80000001).ecx & CPUID_EXT3_CMP_LEG, 0u);

    // The legacy flag depends on the vendor as well as the count, so the same topology sets it on
    // an AMD model.
    X86CPU *amd = make("Opteron_G3", {.nr_cores = 2, .nr_threads = 2});
    EXPECT_NE(cpuid(amd, 0x80000001).ecx & CPUID_EXT3_CMP_LEG, 0u);
}

TEST_F(CpuidTest, ThreeCoresRoundTheFieldsUp)
{
    // The result is the number of bits needed to number that many items from zero. Three items
    // have IDs 0 to 2 and need 2 bits, and a fifth item needs a third bit.
    EXPECT_EQ(apicid_bitwidth_for_count(1), 0u);
    EXPECT_EQ(apicid_bitwidth_for_count(2), 1u);
    EXPECT_EQ(apicid_bitwidth_for_count(3), 2u);
    EXPECT_EQ(apicid_bitwidth_for_count(4), 2u);
    EXPECT_EQ(apicid_bitwidth_for_count(5), 3u);
    X86CPU *cpu = make("Nehalem", {.nr_cores = 3, .nr_threads = 1});
    EXPECT_EQ(cpuid(cpu, 0xb, 0), (Regs{0, 1, 0x100, 0}));
    // The shift is rounded up to 2 bits, but EBX gives the real count of 3.
    EXPECT_EQ(cpuid(cpu, 0xb, 1), (Regs{2, 3, 0x201, 0}));
    // The sharing field is rounded up to four IDs and stored as 3, while the core field keeps the
    // exact count, 3 - 1 = 2.
    EXPECT_EQ(cpuid(cpu, 4, 3).eax, 0x163u | 3u << 14 | 2u << 26);
}

TEST_F(CpuidTest, LeavesAboveTheLimitAnswerAsTheHighestBasicLeaf)
{
    X86CPU *cpu = make("SandyBridge");
    // The comparisons below name leaf 0xd, so they hold only if it is this model's highest basic
    // leaf.
    ASSERT_EQ(cpu->env.level, 0xdu);
    for (uint32_t sub : {0u, 1u, 2u}) {
        // The subleaf is kept when the leaf is replaced, so each one has to match its own
        // counterpart.
        EXPECT_EQ(cpuid(cpu, 0x14, sub), cpuid(cpu, 0xd, sub)) << sub;
    }
    // An extended leaf past the limit falls back to the highest basic leaf too, not to the highest
    // extended one.
    EXPECT_EQ(cpuid(cpu, 0x80000009), cpuid(cpu, 0xd));
    // Inside the limits, leaves without an answer are zeros.
    for (uint32_t leaf : {3u, 8u, 9u, 0xau, 0xcu}) {
        EXPECT_EQ(cpuid(cpu, leaf), (Regs{0, 0, 0, 0})) << leaf;
    }
    EXPECT_EQ(cpuid(cpu, 7, 1), (Regs{0, 0, 0, 0}));
    EXPECT_EQ(cpuid(cpu, 5), (Regs{0, 0, 3, 0}));
    EXPECT_EQ(cpuid(cpu, 6), (Regs{CPUID_6_EAX_ARAT, 0, 0, 0}));
    // The low byte of EAX is the fixed value 1. ECX describes the level 3 cache and becomes zero
    // when that cache is switched off.
    EXPECT_EQ(cpuid(cpu, 2), (Regs{1, 0, 0x4d, 0x002c307d}));
    // ECX gives the level 2 size in KiB in its upper half, 0x200 = 512. EDX gives the level 3 size
    // in units of 512 KiB from bit 18 up: 32 units are 16 MiB.
    EXPECT_EQ(cpuid(cpu, 0x80000006), (Regs{0, 0x42004200, 0x02008140, 0x00808140}));
    X86CPU *phenom = make("phenom");
    // The cache registers read 64 KiB, 2 ways, one line per tag and 64-byte lines, from the top
    // byte down, the same for data and instructions.
    EXPECT_EQ(cpuid(phenom, 0x80000005), (Regs{0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140}));
    // "svm" (also filtered "npt"): the SVM leaf answers revision 1.
    EXPECT_EQ(cpuid(phenom, 0x8000000a), (Regs{1, 0x10, 0, 0}));
    X86CPU *n270 = make("n270");
    EXPECT_EQ(cpuid(n270, 0x8000000a), cpuid(n270, 0xa)); // above xlevel 0x80000008
}

TEST_F(CpuidTest, WithoutTheL3Cache)
{
    X86CPU *cpu = make("Nehalem");
    // The switch is changed on the finished CPU, because the leaves are computed on each call. All
    // three leaves that describe the level 3 cache have to drop it together.
    cpu->l3_cache = false;
    EXPECT_EQ(cpuid(cpu, 4, 3), (Regs{0, 0, 0, 0}));
    EXPECT_EQ(cpuid(cpu, 2).ecx, 0u);
    EXPECT_EQ(cpuid(cpu, 0x80000006).edx, 0u);
}

TEST_F(CpuidTest, WithoutTheTopologyLeafOrTheSignature)
{
    X86CPU *cpu = make("Nehalem", {.nr_cores = 2, .nr_threads = 1});
    // Leaf 0xb is within this model's limit, so switching it off gives zeros and not the fallback
    // answer.
    cpu->cpuid_0xb = false;
    EXPECT_EQ(cpuid(cpu, 0xb, 0), (Regs{0, 0, 0, 0}));
    // With the signature off, even the limit of the hypervisor range in EAX reads as zero.
    cpu->tcg_cpuid = false;
    EXPECT_EQ(cpuid(cpu, 0x40000000), (Regs{0, 0, 0, 0}));
}

TEST_F(CpuidTest, TheMaxModelAndItsSaveArea)
{
    X86CPU *cpu = make("max");
    CPUX86State *env = &cpu->env;
    // Everything the translator supports, migratable flags only.
    EXPECT_EQ(env->features[FEAT_1_EDX], supported_feature_word(FEAT_1_EDX, true));
    EXPECT_TRUE(x86_cpu_vendor_is(env, CPUID_VENDOR_AMD));
    EXPECT_EQ(brand_of(cpu), "ZYVA TCG CPU version 2.5+");
    // x87 + SSE, the two MPX components and the protection keys.
    uint64_t mask = XSTATE_FP_MASK | XSTATE_SSE_MASK | XSTATE_BNDREGS_MASK | XSTATE_BNDCSR_MASK |
                    XSTATE_PKRU_MASK;
    // The bits are 0, 1, 3, 4 and 9, or 0x21b. This is an ASSERT because the sizes below follow
    // from the mask.
    ASSERT_EQ(env->features[FEAT_D_0_EAX], uint32_t(mask));
    EXPECT_EQ(env->level, 0xdu);
    // The area ends with the protection keys, 8 bytes at offset 2688, so its size is 2696. EDX is
    // the upper half of the mask, which is empty.
    EXPECT_EQ(cpuid(cpu, 0xd, 0), (Regs{uint32_t(mask), 2696, 2696, 0}));
    EXPECT_EQ(cpuid(cpu, 0xd, 1), (Regs{env->features[FEAT_D_1_EAX], 0, 0, 0}));
    EXPECT_EQ(cpuid(cpu, 0xd, 2), (Regs{0, 0, 0, 0})); // no AVX
    // For a single component EAX is the size and EBX the offset. Offsets are fixed by the standard
    // layout, so the absent AVX state does not move the later components down.
    EXPECT_EQ(cpuid(cpu, 0xd, 3), (Regs{64, 960, 0, 0}));
    EXPECT_EQ(cpuid(cpu, 0xd, 4), (Regs{64, 1024, 0, 0}));
    EXPECT_EQ(cpuid(cpu, 0xd, 8), (Regs{0, 0, 0, 0}));
    EXPECT_EQ(cpuid(cpu, 0xd, 9), (Regs{8, 2688, 0, 0}));
    EXPECT_EQ(cpuid(cpu, 0xd, 10), (Regs{0, 0, 0, 0}));

    // OSXSAVE and OSPKE follow CR4 (the max model has "ospke" among its
    // own flags: take it away to see CR4's part).
    env->features[FEAT_7_0_ECX] &= ~CPUID_7_0_ECX_OSPKE;
    EXPECT_EQ(cpuid(cpu, 1).ecx & CPUID_EXT_OSXSAVE, 0u);
    EXPECT_EQ(cpuid(cpu, 7).ecx & CPUID_7_0_ECX_OSPKE, 0u);
    // CR4 is written directly into the state; asking the same leaves again shows that both bits
    // are worked out at the time of the call.
    env->cr[4] = X86_CR4_OSXSAVE | X86_CR4_PKE;
    EXPECT_NE(cpuid(cpu, 1).ecx & CPUID_EXT_OSXSAVE, 0u);
    EXPECT_NE(cpuid(cpu, 7).ecx & CPUID_7_0_ECX_OSPKE, 0u);

    // Without "xsave" the leaf is zeros even when asked.
    X86CPU *sb = make("Nehalem");
    EXPECT_EQ(sb->env.features[FEAT_1_ECX] & CPUID_EXT_XSAVE, 0u);
    // This model's own limit is 0xb, so leaf 0xd would be answered by the fallback. Raising the
    // limit shows that the zeros come from the missing "xsave" flag.
    sb->env.level = 0xd;
    EXPECT_EQ(cpuid(sb, 0xd, 0), (Regs{0, 0, 0, 0}));
}

TEST_F(CpuidTest, TheHostCacheInformation)
{
    X86CPU *cpu = make("max", {.nr_cores = 2, .nr_threads = 1});
    cpu->host_cache_info = true;
    Regs host{};
    // The host is asked directly, so the expected values follow the machine the test runs on.
    host_cpuid(4, 0, &host.eax, &host.ebx, &host.ecx, &host.edx);
    Regs leaf4 = cpuid(cpu, 4, 0);
    EXPECT_EQ(leaf4.ebx, host.ebx);
    // The low five bits are the cache type. Zero means the host has no cache at this index, and
    // then there is no EAX to compare.
    if (host.eax & 31) {
        // Bits 0 to 25 are the host's own. The core field above them is replaced by the guest's 2
        // cores minus one.
        EXPECT_EQ(leaf4.eax, (host.eax & 0x3ffffff) | 1u << 26);
    }
    host_cpuid(0x80000006, 0, &host.eax, &host.ebx, &host.ecx, &host.edx);
    // Unlike leaf 4, this leaf is passed on unchanged in all four registers.
    EXPECT_EQ(cpuid(cpu, 0x80000006), host);
}

TEST(CpuFeatures, FlagNamesAndComponents)
{
    EXPECT_STREQ(feature_word_flag_name(FEAT_1_EDX, 1), "vme");
    // A bit without a name gives null, which code that prints flag names has to expect.
    EXPECT_EQ(feature_word_flag_name(FEAT_1_EDX, 10), nullptr);
    EXPECT_STREQ(feature_word_flag_name(FEAT_D_0_EAX, 1), "xsave");
    EXPECT_STREQ(feature_word_flag_name(FEAT_D_0_EAX, 7), "avx512f");
    EXPECT_STREQ(feature_word_flag_name(FEAT_D_0_EAX, 9), "pku");
    EXPECT_EQ(feature_word_flag_name(FEAT_D_0_EAX, 8), nullptr);
    EXPECT_EQ(feature_word_flag_name(FEAT_D_0_EDX, 1), nullptr);
    FeatureWord w;
    uint32_t mask;
    ASSERT_TRUE(x86_cpu_find_flag("kvmclock", &w, &mask));
    EXPECT_EQ(w, FEAT_KVM);
    // One name can stand for several bits: "kvmclock" covers bits 0 and 3, and the mask returns
    // both.
    EXPECT_EQ(mask, 0x9u);
    // The lookup does not turn underscores into the punctuation used in the table, so this
    // spelling is unknown.
    EXPECT_FALSE(x86_cpu_find_flag("sse4_1", &w, &mask));
    // Names carry neither '_' nor '|'.
    for (int wi = 0; wi < FEATURE_WORDS; wi++) {
        for (const char *n : feature_word_info[wi].names) {
            if (n) {
                EXPECT_EQ(strpbrk(n, "_|"), nullptr) << n;
            }
        }
    }
    // Every named flag migrates but "invtsc"; components 0-7 and 9 too.
    EXPECT_EQ(x86_cpu_get_migratable_flags(FEAT_8000_0007_EDX), 0u);
    // Components 0 to 7 are 0xff and component 9 is 0x200, together 0x2ff; component 8 has no name
    // and is left out.
    EXPECT_EQ(x86_cpu_get_migratable_flags(FEAT_D_0_EAX), 0x2ffu);
    EXPECT_EQ(xsave_area_size(0), 0u);
    // The legacy area of 512 bytes and the 64-byte header make 576. The AVX part adds 256 at that
    // offset, giving 832.
    EXPECT_EQ(xsave_area_size(XSTATE_FP_MASK | XSTATE_SSE_MASK), 576u);
    EXPECT_EQ(xsave_area_size(XSTATE_FP_MASK | XSTATE_SSE_MASK | XSTATE_YMM_MASK), 832u);
}

TEST(CpuFeatures, VersionWordAndVendor)
{
    EXPECT_EQ(x86_cpu_version_word(4, 8, 0), 0x480u);
    // A family above 15 is split: 0xf in the base field and the remaining 1 from bit 20 up.
    EXPECT_EQ(x86_cpu_version_word(16, 2, 3), 0x100f23u);
    // Model 94 is 0x5e: the low digit goes to bits 4 to 7 and the 5 to the extended field at bit
    // 16.
    EXPECT_EQ(x86_cpu_version_word(6, 94, 3), 0x506e3u);
    CPUX86State env{};
    env.cpuid_version = x86_cpu_version_word(16, 0, 0);
    // Reading the family back adds the two fields again, 15 + 1 = 16.
    EXPECT_EQ(x86_cpu_family(&env), 16);
    // A vendor ID fills three registers and so has 12 characters; a shorter string is refused.
    EXPECT_FALSE(x86_cpu_set_vendor(&env, "Intel"));
    EXPECT_TRUE(x86_cpu_set_vendor(&env, "GenuineIntel"));
    EXPECT_EQ(env.cpuid_vendor1, CPUID_VENDOR_INTEL_1);
    EXPECT_EQ(env.cpuid_vendor2, CPUID_VENDOR_INTEL_2);
    EXPECT_EQ(env.cpuid_vendor3, CPUID_VENDOR_INTEL_3);
    // The brand field takes 48 characters and the rest of the 60 is cut off. A full field has no
    // terminator, so it is compared with memcmp.
    std::string long_id(60, 'x');
    x86_cpu_set_model_id(&env, long_id.c_str());
    EXPECT_EQ(memcmp(env.cpuid_model, std::string(48, 'x').data(), 48), 0);
}

} // namespace
