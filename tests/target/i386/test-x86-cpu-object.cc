// The x86 CPU object: its properties and their ranges, realize and its
// failures, the local APIC it creates, its address spaces, and the -cpu
// feature string with its warnings.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/reset.h"
#include "hw/i386/apic.h"
#include "target/i386/cpu-object.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "target/i386/x86-fixture.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"

namespace {

// Drives single CPU objects through creation, property access, realize, reset and removal. The
// fixture offers two ways to get one: make realizes the CPU through x86_cpu_new under the iothread
// lock, while create stops after object_new so that a test can still set properties. Both record
// the CPU, and TearDown disposes of the two lists, newest first, then clears the feature-string
// state so the next test can parse its own. The shared machine has to exist before the first CPU
// is made. A parameterized suite reuses the fixture to feed whole feature strings through parse
// and realize.
class X86CpuObjectTest : public ::testing::Test {
protected:
    // The machine brings up the memory system and the translator.
    static void SetUpTestSuite() { machine_ = new X86Machine(1 << 20, "486"); }
    static void TearDownTestSuite()
    {
        delete machine_;
        machine_ = nullptr;
    }
    void TearDown() override
    {
        zyva_mutex_lock_iothread();
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            x86_cpu_delete(*it);
        }
        // These CPUs did not finish realize, so dropping the reference from their creation is
        // enough.
        for (auto it = unrealized_.rbegin(); it != unrealized_.rend(); ++it) {
            object_unref(OBJECT(*it));
        }
        zyva_mutex_unlock_iothread();
        // A process honours only its first feature string unless this state is cleared. Property
        // defaults registered by earlier strings remain, so a later test of the same model still
        // sees them.
        x86_cpu_reset_featurestr_for_test();
    }

    // A failed creation returns null and is not recorded, so TearDown has nothing to delete for
    // it. The default errp is for tests that expect success; a test of a failure passes its own
    // Error pointer.
    X86CPU *make(const char *model, Error **errp = &error_abort, X86CPUOptions options = {})
    {
        zyva_mutex_lock_iothread();
        X86CPU *cpu = x86_cpu_new(model, get_system_memory(), errp, options);
        zyva_mutex_unlock_iothread();
        if (cpu) {
            made_.push_back(cpu);
        }
        return cpu;
    }

    // A CPU of the model that is created but not realized.
    X86CPU *create(const char *model)
    {
        g_autofree char *type = g_strdup_printf("%s" X86_CPU_TYPE_SUFFIX, model);
        X86CPU *cpu = X86_CPU(object_new(type));
        unrealized_.push_back(cpu);
        return cpu;
    }

    // Takes over err: the message is copied before the error is freed, so the caller must not
    // touch err afterwards. A null error gives "(no error)", which turns a missing failure into a
    // readable mismatch.
    static std::string error_text(Error *err)
    {
        std::string s = err ? error_get_message(err) : "(no error)";
        error_free(err);
        return s;
    }

    static X86Machine *machine_;
    std::vector<X86CPU *> made_;
    std::vector<X86CPU *> unrealized_;
};

X86Machine *X86CpuObjectTest::machine_;

// ---- Version, vendor and brand properties ----

TEST_F(X86CpuObjectTest, TheVersionPropertiesAndTheirRanges)
{
    X86CPU *cpu = create("486");
    Object *obj = OBJECT(cpu);
    EXPECT_EQ(object_property_get_int(obj, "family", &error_abort), 4);
    EXPECT_EQ(object_property_get_int(obj, "model", &error_abort), 8);
    EXPECT_EQ(object_property_get_int(obj, "stepping", &error_abort), 0);

    // The base family field in bits 8-11 holds at most 15 and the excess goes to bits 20-27, so 16
    // is stored as 15 + 1. The largest family is therefore 15 + 255 = 270, the limit in the
    // messages below.
    object_property_set_int(obj, 16, "family", &error_abort);
    EXPECT_EQ((cpu->env.cpuid_version >> 8) & 0xf, 0xfu);
    EXPECT_EQ((cpu->env.cpuid_version >> 20) & 0xff, 1u);
    EXPECT_EQ(object_property_get_int(obj, "family", &error_abort), 16);
    // The model is split by nibble: 0xb into bits 4-7, 0xa into bits 16-19, which caps it at 255.
    object_property_set_int(obj, 0xab, "model", &error_abort);
    EXPECT_EQ((cpu->env.cpuid_version >> 4) & 0xf, 0xbu);
    EXPECT_EQ((cpu->env.cpuid_version >> 16) & 0xf, 0xau);
    EXPECT_EQ(object_property_get_int(obj, "model", &error_abort), 0xab);

    struct Case {
        const char *prop;
        int64_t value;
        const char *message;
    };
    const Case cases[] = {
        {"family", 300, "Property .family doesn't take value 300 (minimum: 0, maximum: 270)"},
        {"family", -1, "Property .family doesn't take value -1 (minimum: 0, maximum: 270)"},
        {"model", 256, "Property .model doesn't take value 256 (minimum: 0, maximum: 255)"},
        {"stepping", 16, "Property .stepping doesn't take value 16 (minimum: 0, maximum: 15)"},
        {"tsc-frequency", -5,
         "Property .tsc-frequency doesn't take value -5 (minimum: 0, maximum: "
         "9223372036854775807)"},
        {"hv-spinlocks", 0xffe,
         "Property 486-i386-cpu.hv-spinlocks doesn't take value 4094 (minimum: 4095, maximum: "
         "4294967295)"},
    };
    for (const Case &c : cases) {
        // Taken before each write, since a refused value must leave the version word exactly as it
        // was.
        uint32_t version = cpu->env.cpuid_version;
        Error *err = nullptr;
        object_property_set_int(obj, c.value, c.prop, &err);
        EXPECT_EQ(error_text(err), c.message) << c.prop;
        EXPECT_EQ(cpu->env.cpuid_version, version) << c.prop;
    }
    EXPECT_EQ(object_property_get_int(obj, "hv-spinlocks", &error_abort), 0xffffffff);
}

TEST_F(X86CpuObjectTest, VendorAndBrandString)
{
    X86CPU *cpu = create("486");
    Object *obj = OBJECT(cpu);
    g_autofree char *vendor = object_property_get_str(obj, "vendor", &error_abort);
    EXPECT_STREQ(vendor, "GenuineIntel");

    Error *err = nullptr;
    // A vendor is exactly 12 characters, four in each of three registers; five are refused and the
    // old value stays.
    object_property_set_str(obj, "AMDxx", "vendor", &err);
    EXPECT_EQ(error_text(err), "Property '.vendor' doesn't take value 'AMDxx'");
    g_autofree char *unchanged = object_property_get_str(obj, "vendor", &error_abort);
    EXPECT_STREQ(unchanged, "GenuineIntel");
    object_property_set_str(obj, "AuthenticAMD", "vendor", &error_abort);
    EXPECT_EQ(cpu->env.cpuid_vendor1, 0x68747541u); // "Auth", lowest byte first

    std::string long_id(60, 'x');
    // Index 47 is the last of the 48 characters that fit, so the marker shows that the cut keeps
    // it and drops the other 12.
    long_id[47] = 'y';
    object_property_set_str(obj, long_id.c_str(), "model-id", &error_abort);
    g_autofree char *cut = object_property_get_str(obj, "model-id", &error_abort);
    EXPECT_EQ(std::string(cut), long_id.substr(0, 48));
    object_property_set_str(obj, "short", "model-id", &error_abort);
    g_autofree char *brand = object_property_get_str(obj, "model-id", &error_abort);
    EXPECT_STREQ(brand, "short");
    EXPECT_EQ(cpu->env.cpuid_model[2], 0u); // the rest is cleared
}

// ---- Flag properties ----

TEST_F(X86CpuObjectTest, FlagPropertiesAliasesAndExplicitBits)
{
    X86CPU *cpu = create("pentium3");
    Object *obj = OBJECT(cpu);
    EXPECT_TRUE(object_property_get_bool(obj, "sse", &error_abort));
    EXPECT_FALSE(object_property_get_bool(obj, "sse4.1", &error_abort));
    object_property_set_bool(obj, true, "sse4_1", &error_abort); // an alias
    EXPECT_NE(cpu->env.features[FEAT_1_ECX] & CPUID_EXT_SSE41, 0u);
    EXPECT_NE(cpu->env.explicit_features[FEAT_1_ECX] & CPUID_EXT_SSE41, 0u);
    object_property_set_bool(obj, false, "sse", &error_abort);
    EXPECT_EQ(cpu->env.features[FEAT_1_EDX] & CPUID_SSE, 0u);
    // The explicit mask records that the bit was set by hand, not its value, so turning sse off
    // marks it too.
    EXPECT_NE(cpu->env.explicit_features[FEAT_1_EDX] & CPUID_SSE, 0u);

    // "kvmclock" names two bits of one word; the property covers both.
    cpu->env.features[FEAT_KVM] = 1;
    // With bit 0 alone set the property reads false: it needs both of its bits. Writing it true
    // sets bits 0 and 3, which is 0x9.
    EXPECT_FALSE(object_property_get_bool(obj, "kvmclock", &error_abort));
    object_property_set_bool(obj, true, "kvmclock", &error_abort);
    EXPECT_EQ(cpu->env.features[FEAT_KVM], 0x9u);

    Error *err = nullptr;
    object_property_set_bool(obj, true, "no-such-flag", &err);
    EXPECT_EQ(error_text(err), "Property '.no-such-flag' not found");
}

TEST_F(X86CpuObjectTest, FlagsAreFrozenByRealize)
{
    X86CPU *cpu = make("pentium3");
    Error *err = nullptr;
    object_property_set_bool(OBJECT(cpu), false, "sse", &err);
    EXPECT_NE(err, nullptr);
    error_free(err);
    EXPECT_NE(cpu->env.features[FEAT_1_EDX] & CPUID_SSE, 0u);
}

TEST_F(X86CpuObjectTest, TheFeatureWordLists)
{
    X86CPU *cpu = make("zyva64");
    ZObject *out = object_property_get_as_value(OBJECT(cpu), "feature-words", &error_abort);
    ZList *list = zobject_to<ZList>(out);
    ASSERT_NE(list, nullptr);
    std::vector<ZDict *> entries;
    for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e)) {
        entries.push_back(zobject_to<ZDict>(zlist_entry_obj(e)));
    }
    ASSERT_EQ(entries.size(), size_t(FEATURE_WORDS));
    // Word 19 first, word 0 last.
    EXPECT_EQ(zdict_get_int(entries.back(), "cpuid-input-eax"), 1);
    EXPECT_FALSE(zdict_haskey(entries.back(), "cpuid-input-ecx"));
    EXPECT_STREQ(zdict_get_str(entries.back(), "cpuid-register"), "EDX");
    EXPECT_EQ(zdict_get_int(entries.back(), "features"), cpu->env.features[FEAT_1_EDX]);
    // The list runs backwards, so word w sits at index FEATURE_WORDS - 1 - w and word 0 is last.
    // Leaf 7 is split into subleaves, hence the ECX input that leaf 1 lacks.
    ZDict *w7 = entries[FEATURE_WORDS - 1 - FEAT_7_0_EBX];
    EXPECT_EQ(zdict_get_int(w7, "cpuid-input-eax"), 7);
    EXPECT_EQ(zdict_get_int(w7, "cpuid-input-ecx"), 0);
    zobject_unref(out);

    // Filtered features are bits the model asks for and the target cannot provide; for zyva64 here
    // the long-mode bit is among them.
    out = object_property_get_as_value(OBJECT(cpu), "filtered-features", &error_abort);
    list = zobject_to<ZList>(out);
    ZDict *ext = nullptr;
    int index = 0;
    for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e), index++) {
        if (index == FEATURE_WORDS - 1 - FEAT_8000_0001_EDX) {
            ext = zobject_to<ZDict>(zlist_entry_obj(e));
        }
    }
    ASSERT_NE(ext, nullptr);
    EXPECT_NE(zdict_get_int(ext, "features") & CPUID_EXT2_LM, 0);
    zobject_unref(out);
}

TEST_F(X86CpuObjectTest, TheCrashInformation)
{
    X86CPU *cpu = create("486");
    Error *err = nullptr;
    object_property_get_as_value(OBJECT(cpu), "crash-information", &err);
    EXPECT_EQ(error_text(err), "No crash occured");
    CPU(cpu)->crash_occurred = true;
    // No property offers the crash registers to the guest.
    err = nullptr;
    object_property_get_as_value(OBJECT(cpu), "crash-information", &err);
    EXPECT_EQ(error_text(err), "No crash information");

    // Written straight into the word; with this bit set the same query yields a dictionary instead
    // of an error.
    cpu->env.features[FEAT_4000_0003_EDX] |= 1u << 10;
    cpu->env.msr_hv_crash_params[4] = 0x55;
    ZObject *info = object_property_get_as_value(OBJECT(cpu), "crash-information", &error_abort);
    ZDict *d = zobject_to<ZDict>(info);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(zdict_get_str(d, "type"), "hyper-v");
    // The arguments are numbered from 1, so register index 4 is arg5.
    EXPECT_EQ(zdict_get_int(d, "arg5"), 0x55);
    zobject_unref(info);
}

// ---- Realize ----

TEST_F(X86CpuObjectTest, RealizeNeedsAnApicId)
{
    X86CPU *cpu = create("486");
    Error *err = nullptr;
    zyva_mutex_lock_iothread();
    object_property_set_bool(OBJECT(cpu), true, "realized", &err);
    zyva_mutex_unlock_iothread();
    EXPECT_EQ(error_text(err), "apic-id property was not initialized properly");
}

TEST_F(X86CpuObjectTest, TheLocalApicAndTheSecondProcessor)
{
    X86CPU *bsp = make("zyva32");
    ASSERT_NE(bsp->lapic, nullptr);
    EXPECT_EQ(object_property_get_link(OBJECT(bsp), "lapic", &error_abort), OBJECT(bsp->lapic));
    EXPECT_EQ(object_property_get_uint(OBJECT(bsp->lapic), "id", &error_abort), 0u);
    EXPECT_TRUE(DEVICE(bsp->lapic)->realized);
    // The register page is mapped into system memory, above what lies there.
    zyva_mutex_lock_iothread();
    // The section comes back holding a reference to its region, which is why it is dropped once
    // the owner has been checked.
    MemoryRegionSection section = memory_region_find(get_system_memory(), 0xfee00000, 4);
    zyva_mutex_unlock_iothread();
    ASSERT_NE(section.mr, nullptr);
    EXPECT_STREQ(memory_region_name(section.mr), "apic-msi");
    // The window of the first CPU's APIC that realized in this program.
    EXPECT_NE(object_dynamic_cast(section.mr->owner, "apic"), nullptr);
    memory_region_unref(section.mr);

    X86CPUOptions second;
    second.apic_id = 1;
    X86CPU *ap = make("zyva32", &error_abort, second);
    ASSERT_NE(ap->lapic, nullptr);
    EXPECT_EQ(object_property_get_uint(OBJECT(ap->lapic), "id", &error_abort), 1u);
    // Which index the CPU gets depends on what already exists in the process, so the expectations
    // are derived from it: index 0 makes it the bootstrap processor.
    const bool ap_is_bsp = CPU(ap)->cpu_index == 0;
    // The default base 0xfee00000 plus the enable bit 0x800, with the bootstrap bit added only for
    // that processor.
    EXPECT_EQ(cpu_get_apic_base(ap->lapic), 0xfee00800u | (ap_is_bsp ? MSR_IA32_APICBASE_BSP : 0));
    // A processor that is not the bootstrap one waits for a startup IPI.
    EXPECT_EQ(CPU(ap)->halted, ap_is_bsp ? 0u : 1u);
    EXPECT_EQ(cpu_is_bootstrap_processor(ap), ap_is_bsp);

    // The 486 has no "apic": no device, and it counts as the bootstrap
    // processor.
    X86CPU *plain = make("486");
    EXPECT_EQ(plain->lapic, nullptr);
    EXPECT_TRUE(cpu_is_bootstrap_processor(plain));
    EXPECT_EQ(CPU(plain)->halted, 0u);
}

TEST_F(X86CpuObjectTest, MachineResetResetsTheCpuUntilItGoes)
{
    zyva_mutex_lock_iothread();
    // Created directly rather than with make, because the test deletes the CPU itself and TearDown
    // would delete it a second time.
    X86CPU *cpu = x86_cpu_new("486", get_system_memory(), &error_abort);
    cpu->env.eip = 0x1234;
    cpu->env.regs[R_EAX] = 7;
    reset_handlers_run();
    EXPECT_EQ(cpu->env.eip, 0xfff0u);
    EXPECT_EQ(cpu->env.regs[R_EAX], 0u);
    // Unrealize takes its handler off the list: the machine reset after
    // the CPU is gone touches nothing of it.
    x86_cpu_delete(cpu);
    reset_handlers_run();
    zyva_mutex_unlock_iothread();
}

TEST_F(X86CpuObjectTest, TheMachineCheckCapability)
{
    struct Case {
        const char *model;
        bool lmce;
        uint64_t mcg_cap;
    };
    const Case cases[] = {
        {"486", false, 0},
        {"pentium3", false, 0x0100010a},
        {"pentium3", true, 0x0900010a},
    };
    for (const Case &c : cases) {
        X86CPU *cpu = create(c.model);
        object_property_set_bool(OBJECT(cpu), c.lmce, "lmce", &error_abort);
        object_property_set_uint(OBJECT(cpu), 0, "apic-id", &error_abort);
        Error *err = nullptr;
        // The streamed error_text runs only when the assertion fails, so err is not consumed on
        // success.
        ASSERT_TRUE(x86_cpu_realize_features(cpu, &err)) << error_text(err);
        // The low byte 0x0a counts ten banks, and lmce adds bit 27 (0x08000000). The 486 has no
        // machine check, so its value is 0.
        EXPECT_EQ(cpu->env.mcg_cap, c.mcg_cap) << c.model;
        if (c.mcg_cap) {
            EXPECT_EQ(cpu->env.mcg_ctl, ~uint64_t(0));
            // Each bank takes four entries; bank 9 is the last of ten, and its control word, at
            // index 36, starts with all bits on.
            EXPECT_EQ(cpu->env.mce_banks[9 * 4], ~uint64_t(0));
        }
    }
}

TEST_F(X86CpuObjectTest, TheTwoAddressSpacesUnderTheTranslator)
{
    X86CPU *cpu = make("486");
    CPUState *cs = CPU(cpu);
    ASSERT_EQ(cs->num_ases, 2);
    ASSERT_NE(cpu->smm_root, nullptr);
    EXPECT_EQ(cpu_get_address_space(cs, 0)->root, get_system_memory());
    EXPECT_EQ(cpu_get_address_space(cs, 1)->root, cpu->smm_root);
    MemTxAttrs secure = {};
    // The secure attribute marks accesses made in SMM and selects address space 1, rooted at
    // smm_root; without it space 0 and plain system memory are used.
    secure.secure = 1;
    EXPECT_EQ(x86_asidx_from_attrs(cs, secure), 1);
    EXPECT_EQ(x86_asidx_from_attrs(cs, MEMTXATTRS_UNSPECIFIED), 0);
    // Without a machine SMRAM region the machine-done hook adds nothing.
    EXPECT_EQ(cpu->smram_alias, nullptr);
}

// ---- The feature string ----

struct FeatureStringCase {
    const char *text;
    // Empty: realize succeeds.
    const char *realize_error;
    // Pieces of text that must turn up in the captured stderr; those in not_warned must be absent.
    std::vector<const char *> warnings;
    std::vector<const char *> not_warned;
    // Property read back after a successful realize; null skips the check.
    const char *flag;
    bool flag_value;
};

// Adds a parameter to the fixture, so each case gets make and a TearDown that clears the parser
// state for the next string.
class X86FeatureStringTest : public X86CpuObjectTest,
                             public ::testing::WithParamInterface<FeatureStringCase> {};

// Each case uses a model of its own: the global property defaults a
// feature string registers stay for the whole process.
const FeatureStringCase feature_string_cases[] = {
    {"486,+vme",
     "",
     {"TCG doesn't support requested feature: CPUID.01H:EDX.vme [bit 1]"},
     {},
     "vme",
     false},
    {"kvm32,+vme,enforce",
     "TCG doesn't support requested features",
     {"TCG doesn't support requested feature: CPUID.01H:EDX.vme [bit 1]"},
     {},
     nullptr,
     false},
    {"pentium3,+sse,sse=off",
     "",
     {"Ambiguous CPU model string. Don't mix both \"+sse\" and \"sse=off\"",
      "Compatibility of ambiguous CPU model strings won't be kept on future ZYVA versions"},
     {},
     "sse",
     true},
    {"pentium3,sse=off,+sse", "", {}, {"Ambiguous", "Compatibility"}, "sse", true},
    {"kvm64,-pse,,full_cpuid_auto_level=off",
     "",
     {},
     {"Ambiguous"},
     "full-cpuid-auto-level",
     false},
    {"zyva64,phys-bits=40", "phys-bits is not user-configurable in 32 bit", {}, {}, nullptr, false},
    {"pentium2,+no-such-flag", "Property '.no-such-flag' not found", {}, {}, nullptr, false},
};

// +sse wins over sse=off in either order, but the ambiguity warnings appear only when the plus
// item comes first. An empty item between two commas is skipped, and underscores in a name are
// read as dashes, so full_cpuid_auto_level=off reaches full-cpuid-auto-level.
TEST_P(X86FeatureStringTest, ParsesAndRealizes)
{
    const FeatureStringCase &c = GetParam();
    // Capture starts before the parse because parse and realize may both warn, and it ends before
    // the checks so that the log can be searched.
    testing::internal::CaptureStderr();
    zyva_mutex_lock_iothread();
    const char *type = parse_cpu_model(c.text);
    zyva_mutex_unlock_iothread();
    // Strips the suffix from the type name, as x86_cpu_new wants the model: "486-i386-cpu" less 9
    // characters is "486".
    std::string model(type, strlen(type) - strlen(X86_CPU_TYPE_SUFFIX));
    Error *err = nullptr;
    X86CPU *cpu = make(model.c_str(), &err);
    std::string log = testing::internal::GetCapturedStderr();
    if (*c.realize_error) {
        EXPECT_EQ(cpu, nullptr);
        EXPECT_EQ(error_text(err), c.realize_error);
    } else {
        ASSERT_NE(cpu, nullptr) << error_text(err);
        if (c.flag) {
            EXPECT_EQ(object_property_get_bool(OBJECT(cpu), c.flag, &error_abort), c.flag_value);
        }
    }
    // Checked for failures as well: with enforce the warning names the flag, while the error only
    // says that features are missing.
    for (const char *w : c.warnings) {
        EXPECT_NE(log.find(w), std::string::npos) << "missing: " << w << "\nlog:\n" << log;
    }
    for (const char *w : c.not_warned) {
        EXPECT_EQ(log.find(w), std::string::npos) << "unexpected: " << w << "\nlog:\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, X86FeatureStringTest, ::testing::ValuesIn(feature_string_cases));

TEST_F(X86CpuObjectTest, TheTscFrequencyItem)
{
    zyva_mutex_lock_iothread();
    parse_cpu_model("pentium,tsc-freq=733M");
    zyva_mutex_unlock_iothread();
    X86CPU *cpu = make("pentium");
    // M is decimal: 733M is 733,000,000 Hz, or 733000 kHz.
    EXPECT_EQ(object_property_get_int(OBJECT(cpu), "tsc-frequency", &error_abort), 733000000);
    EXPECT_EQ(cpu->env.configured_tsc_khz, 733000);
    // Only the first feature string of a process counts.
    zyva_mutex_lock_iothread();
    parse_cpu_model("pentium,tsc-freq=1G");
    zyva_mutex_unlock_iothread();
    X86CPU *again = make("pentium");
    // 1G would have given 1000000 kHz; the first string's default is still in force.
    EXPECT_EQ(again->env.tsc_khz, 733000);
}

TEST_F(X86CpuObjectTest, ABadTscFrequencyEndsTheParse)
{
    for (const char *value : {"-1", "7x", "fast"}) {
        // Without this reset the second and third strings would be ignored and err would stay
        // null.
        x86_cpu_reset_featurestr_for_test();
        g_autofree char *text = g_strdup_printf("lm=on,tsc-freq=%s,pmu=on", value);
        Error *err = nullptr;
        x86_cpu_parse_featurestr("coreduo-i386-cpu", text, &err);
        EXPECT_EQ(error_text(err), std::string("bad numerical value ") + value);
    }
    // The item before the bad one was registered, the one after not.
    X86CPU *cpu = create("coreduo");
    EXPECT_TRUE(object_property_get_bool(OBJECT(cpu), "lm", &error_abort));
    EXPECT_FALSE(object_property_get_bool(OBJECT(cpu), "pmu", &error_abort));
}

} // namespace
