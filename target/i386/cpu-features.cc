// The CPUID feature words: where CPUID reports each, the names of their
// flags, what the translator can emulate; the XSAVE components; and the
// expansion and filtering of a CPU's words at realize.
#include "util/osdep.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sysemu/tcg.h"
#include "target/i386/cpu-models.h"
#include "util/error-report.h"
#include "util/error.h"

// Ties x86 CPU flag names to CPUID register bits, and XSAVE state components to the flags that
// enable them, then settles a CPU's feature words from those tables. x86_cpu_realize_features
// drives the path: expand_cpu_features adds supported flags, applies the feature string's lists
// and derives the component words and CPUID levels, and filter_cpu_features then drops what the
// accelerator does not offer. Vendor aliases, address width and machine-check banks are settled
// last, because they read the filtered words. The lookups by name or bit share the same constant
// tables and change no CPU.
const CpuidRegisterName cpuid_register_names[8] = {
    {"EAX", 0}, {"ECX", 2}, {"EDX", 3}, {"EBX", 1}, {"ESP", 4}, {"EBP", 5}, {"ESI", 6}, {"EDI", 7},
};

// clang-format off
const FeatureWordDesc feature_word_info[FEATURE_WORDS] = {
    // FEAT_1_EDX
    {
        .names = {
            "fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce",
            "cx8", "apic", nullptr, "sep", "mtrr", "pge", "mca", "cmov",
            "pat", "pse36", "pn", "clflush", nullptr, "ds", "acpi", "mmx",
            "fxsr", "sse", "sse2", "ss", "ht", "tm", "ia64", "pbe",
        },
        .cpuid_eax = 1, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0x0fcbfbfd, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_1_ECX
    {
        .names = {
            "pni", "pclmulqdq", "dtes64", "monitor", "ds-cpl", "vmx", "smx", "est",
            "tm2", "ssse3", "cid", nullptr, "fma", "cx16", "xtpr", "pdcm",
            nullptr, "pcid", "dca", "sse4.1", "sse4.2", "x2apic", "movbe", "popcnt",
            "tsc-deadline", "aes", "xsave", "osxsave", "avx", "f16c", "rdrand", "hypervisor",
        },
        .cpuid_eax = 1, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_ECX,
        .tcg_supported = 0x86d8220b, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_7_0_EBX
    {
        .names = {
            "fsgsbase", "tsc-adjust", nullptr, "bmi1", "hle", "avx2", nullptr, "smep",
            "bmi2", "erms", "invpcid", "rtm", nullptr, nullptr, "mpx", nullptr,
            "avx512f", "avx512dq", "rdseed", "adx", "smap", "avx512ifma", "pcommit", "clflushopt",
            "clwb", "intel-pt", "avx512pf", "avx512er", "avx512cd", "sha-ni", "avx512bw", "avx512vl",
        },
        .cpuid_eax = 7, .cpuid_needs_ecx = true, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EBX,
        .tcg_supported = 0x01d84389, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_7_0_ECX
    {
        .names = {
            nullptr, "avx512vbmi", "umip", "pku", "ospke", nullptr, "avx512vbmi2", nullptr,
            "gfni", "vaes", "vpclmulqdq", "avx512vnni", "avx512bitalg", nullptr, "avx512-vpopcntdq", nullptr,
            "la57", nullptr, nullptr, nullptr, nullptr, nullptr, "rdpid", nullptr,
        },
        .cpuid_eax = 7, .cpuid_needs_ecx = true, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_ECX,
        .tcg_supported = 0x00010018, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_7_0_EDX
    {
        .names = {
            nullptr, nullptr, "avx512-4vnniw", "avx512-4fmaps", nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, "spec-ctrl", nullptr,
        },
        .cpuid_eax = 7, .cpuid_needs_ecx = true, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_8000_0001_EDX
    {
        .names = {
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, "syscall", nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, "nx", nullptr, "mmxext", nullptr,
            nullptr, "fxsr-opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow",
        },
        .cpuid_eax = 0x80000001, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0xcdd3f3fd, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_8000_0001_ECX
    {
        .names = {
            "lahf-lm", "cmp-legacy", "svm", "extapic", "cr8legacy", "abm", "sse4a", "misalignsse",
            "3dnowprefetch", "osvw", "ibs", "xop", "skinit", "wdt", nullptr, "lwp",
            "fma4", "tce", nullptr, "nodeid-msr", nullptr, "tbm", "topoext", "perfctr-core",
            "perfctr-nb",
        },
        .cpuid_eax = 0x80000001, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_ECX,
        .tcg_supported = 0x00000075, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_8000_0007_EDX
    {
        .names = {
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            "invtsc",
        },
        .cpuid_eax = 0x80000007, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0, .unmigratable = 0x100, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_8000_0008_EBX
    {
        .names = {
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, "ibpb",
        },
        .cpuid_eax = 0x80000008, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EBX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_C000_0001_EDX
    {
        .names = {
            nullptr, nullptr, "xstore", "xstore-en", nullptr, nullptr, "xcrypt", "xcrypt-en",
            "ace2", "ace2-en", "phe", "phe-en", "pmm", "pmm-en",
        },
        .cpuid_eax = 0xc0000001, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_KVM
    {
        .names = {
            "kvmclock", "kvm-nopiodelay", "kvm-mmu", "kvmclock", "kvm-asyncpf", "kvm-steal-time",
            "kvm-pv-eoi", "kvm-pv-unhalt", nullptr, "kvm-pv-tlb-flush", nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, "kvmclock-stable-bit",
        },
        .cpuid_eax = 0, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EAX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_KVM_HINTS
    {
        .names = {"kvm-hint-dedicated"},
        .cpuid_eax = 0, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0xffffffff,
    },
    // FEAT_4000_0003_EAX
    {
        .names = {},
        .cpuid_eax = 0x40000003, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EAX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_4000_0003_EBX
    {
        .names = {},
        .cpuid_eax = 0x40000003, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EBX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_4000_0003_EDX
    {
        .names = {},
        .cpuid_eax = 0x40000003, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_8000_000A_EDX
    {
        .names = {
            "npt", "lbrv", "svm-lock", "nrip-save", "tsc-scale", "vmcb-clean", "flushbyasid",
            "decodeassists", nullptr, nullptr, "pause-filter", nullptr, "pfthreshold",
        },
        .cpuid_eax = 0x8000000a, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_D_1_EAX
    {
        .names = {"xsaveopt", "xsavec", "xgetbv1", "xsaves"},
        .cpuid_eax = 0xd, .cpuid_needs_ecx = true, .cpuid_ecx = 1, .cpuid_reg = CPUID_REG_EAX,
        .tcg_supported = 0x00000005, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_6_EAX
    {
        .names = {nullptr, nullptr, "arat"},
        .cpuid_eax = 6, .cpuid_needs_ecx = false, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EAX,
        .tcg_supported = 0x00000004, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
    // FEAT_D_0_EAX
    {
        .names = {},
        .cpuid_eax = 0xd, .cpuid_needs_ecx = true, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EAX,
        .tcg_supported = 0xffffffff, .unmigratable = 0, .migratable = 0x2ff, .no_autoenable = 0,
    },
    // FEAT_D_0_EDX
    {
        .names = {},
        .cpuid_eax = 0xd, .cpuid_needs_ecx = true, .cpuid_ecx = 0, .cpuid_reg = CPUID_REG_EDX,
        .tcg_supported = 0xffffffff, .unmigratable = 0, .migratable = 0, .no_autoenable = 0,
    },
};

// Indexed by XSAVE component number: the feature word and flag that enable the component, then its
// byte offset and size in the standard save layout. Components 0 and 1 share the first 576 bytes.
// Entry 8 has no enabling bits, so it is never switched on and only keeps PKRU at index 9.
const XsaveComponent x86_ext_save_areas[XSAVE_COMPONENTS] = {
    {FEAT_1_ECX, CPUID_EXT_XSAVE, 0, 576}, // XSTATE_FP_BIT
    {FEAT_1_ECX, CPUID_EXT_XSAVE, 0, 576}, // XSTATE_SSE_BIT
    {FEAT_1_ECX, CPUID_EXT_AVX, 576, 256}, // XSTATE_YMM_BIT
    {FEAT_7_0_EBX, CPUID_7_0_EBX_MPX, 960, 64}, // XSTATE_BNDREGS_BIT
    {FEAT_7_0_EBX, CPUID_7_0_EBX_MPX, 1024, 64}, // XSTATE_BNDCSR_BIT
    {FEAT_7_0_EBX, CPUID_7_0_EBX_AVX512F, 1088, 64}, // XSTATE_OPMASK_BIT
    {FEAT_7_0_EBX, CPUID_7_0_EBX_AVX512F, 1152, 512}, // XSTATE_ZMM_HI256_BIT
    {FEAT_7_0_EBX, CPUID_7_0_EBX_AVX512F, 1664, 1024}, // XSTATE_HI16_ZMM_BIT
    {FEAT_1_EDX, 0, 0, 0}, // 8
    {FEAT_7_0_ECX, CPUID_7_0_ECX_PKU, 2688, 8}, // XSTATE_PKRU_BIT
};
// clang-format on

uint32_t x86_cpu_get_migratable_flags(FeatureWord w)
{
    // A named flag is migratable unless unmigratable lists it; an unnamed bit is migratable only
    // if migratable lists it. FEAT_8000_0007_EDX thus gives 0, since its one name, invtsc at bit
    // 8, is masked by 0x100. FEAT_D_0_EAX has no names and gives 0x2ff, which is components 0 to 7
    // and 9.
    const FeatureWordDesc &wi = feature_word_info[w];
    uint32_t r = wi.migratable;
    for (int i = 0; i < 32; i++) {
        uint32_t f = 1u << i;
        if (wi.names[i] && !(wi.unmigratable & f)) {
            r |= f;
        }
    }
    return r;
}

// The result is a mask of the bits a CPU may keep in word w. expand_cpu_features uses it to add
// flags, honouring the CPU's migratable setting, while filter_cpu_features passes false, so a flag
// that cannot migrate may still be requested explicitly.
uint32_t supported_feature_word(FeatureWord w, bool migratable_only)
{
    if (!tcg_enabled()) {
        // Without TCG the table says nothing about what the accelerator offers, so every bit
        // passes, even when migratable_only is set. Filtering then removes nothing.
        return 0xffffffff;
    }
    uint32_t r = feature_word_info[w].tcg_supported;
    if (migratable_only) {
        // For FEAT_D_0_EAX this cuts 0xffffffff down to 0x2ff.
        r &= x86_cpu_get_migratable_flags(w);
    }
    return r;
}

// Returns the flag name for one bit, or null where the bit has none, so callers must be ready for
// null. The string belongs to the constant table and must not be freed.
const char *feature_word_flag_name(FeatureWord w, int bitnr)
{
    g_assert(bitnr < 32);
    g_assert(w < FEATURE_WORDS);
    // The two component words have no names of their own. Their bits are numbered as one 64-bit
    // component mask, EAX holding 0 to 31 and EDX 32 to 63, and each bit is named after the flag
    // that enables the component.
    int component = -1;
    if (w == FEAT_D_0_EAX) {
        component = bitnr;
    } else if (w == FEAT_D_0_EDX) {
        component = bitnr + 32;
    }
    if (component >= 0) {
        // Testing for empty bits matters as much as the range: countr_zero(0) is 32, which would
        // index past the 32 names below. Bit 8 of FEAT_D_0_EAX ends here.
        if (component >= XSAVE_COMPONENTS || x86_ext_save_areas[component].bits == 0) {
            return nullptr;
        }
        const XsaveComponent &c = x86_ext_save_areas[component];
        // Bit 2 of FEAT_D_0_EAX, for example, leads to the AVX flag of FEAT_1_ECX, bit 28, and so
        // yields "avx".
        return feature_word_info[c.feature].names[std::countr_zero(c.bits)];
    }
    return feature_word_info[w].names[bitnr];
}

// Looks a flag up by exact, case-sensitive name and returns its word and mask. When the name is
// unknown it returns false and leaves *w and *mask as they were.
bool x86_cpu_find_flag(std::string_view name, FeatureWord *w, uint32_t *mask)
{
    for (int wi = 0; wi < FEATURE_WORDS; wi++) {
        uint32_t m = 0;
        for (int b = 0; b < 32; b++) {
            const char *n = feature_word_info[wi].names[b];
            if (n && name == n) {
                // The scan goes on after a match because one name may own several bits of a word:
                // "kvmclock" sits at bits 0 and 3 of FEAT_KVM, giving the mask 0x9.
                m |= 1u << b;
            }
        }
        // The first word with a match wins, so a name repeated in a later word would not be
        // reached.
        if (m) {
            *w = FeatureWord(wi);
            *mask = m;
            return true;
        }
    }
    return false;
}

// Builds the 64-bit component mask from the flags as they stand now, so it has to run after the
// last flag change. With XSAVE and AVX set but no MPX, AVX-512 or PKU, components 0, 1 and 2 are
// on and the mask is 0x7.
uint64_t x86_cpu_xsave_components(const CPUX86State *env)
{
    // AVX or PKU without XSAVE enables no component, since there is no save area to hold the
    // state.
    if (!(env->features[FEAT_1_ECX] & CPUID_EXT_XSAVE)) {
        return 0;
    }
    uint64_t mask = 0;
    for (int i = 0; i < XSAVE_COMPONENTS; i++) {
        const XsaveComponent &c = x86_ext_save_areas[i];
        if (env->features[c.feature] & c.bits) {
            mask |= uint64_t(1) << i;
        }
    }
    return mask;
}

// The size is the furthest end of any enabled component, not the sum of sizes, because offsets in
// the standard layout are fixed and gaps stay. Mask 0x7 gives 576 + 256 = 832; mask 0x203 gives
// 2688 + 8 = 2696 although little between is used. An empty mask gives 0, and bits beyond the
// table are ignored.
uint32_t xsave_area_size(uint64_t mask)
{
    uint32_t size = 0;
    for (int i = 0; i < XSAVE_COMPONENTS; i++) {
        const XsaveComponent &c = x86_ext_save_areas[i];
        if ((mask >> i) & 1) {
            size = std::max(size, c.offset + c.size);
        }
    }
    return size;
}

// The feature string's "+flag" and "-flag" lists (cpu-featurestr.cc).
void x86_cpu_apply_featurestr_lists(X86CPU *cpu, Error **errp);

namespace {

// Raises the minimum level of the range of word w's leaf to that leaf
// when the word has any bit set.
void x86_cpu_adjust_feat_level(CPUX86State *env, FeatureWord w)
{
    const FeatureWordDesc &wi = feature_word_info[w];
    uint32_t leaf = wi.cpuid_eax;
    // A word with no flags set gives no reason to expose its leaf, so the minimum stays put.
    if (!env->features[w]) {
        return;
    }
    // The top four bits pick the CPUID range, each with its own highest-leaf value. Leaf 0xd
    // raises min_level, 0x8000000a raises min_xlevel and 0xc0000001 raises min_xlevel2; a leaf in
    // another range, such as 0x40000003, changes none of them.
    switch (leaf & 0xf0000000) {
    case 0:
        env->min_level = std::max(env->min_level, leaf);
        break;
    case 0x80000000:
        env->min_xlevel = std::max(env->min_xlevel, leaf);
        break;
    case 0xc0000000:
        env->min_xlevel2 = std::max(env->min_xlevel2, leaf);
        break;
    default:
        break;
    }
}

} // namespace

// The order of steps counts: automatic flags first, then the plus and minus lists that override
// them, then the values derived from the final flags. On a bad list entry it returns early through
// errp, with the component words and levels not yet derived.
void expand_cpu_features(X86CPU *cpu, Error **errp)
{
    CPUX86State *env = &cpu->env;
    if (cpu->enable_all_supported) {
        for (int w = 0; w < FEATURE_WORDS; w++) {
            FeatureWord fw = FeatureWord(w);
            // Flags the user set explicitly, on or off, are left alone, and so are those in
            // no_autoenable, which keeps all of FEAT_KVM_HINTS out of automatic enabling. OR only
            // adds, so flags the model already has survive.
            env->features[w] |= supported_feature_word(fw, cpu->migratable) &
                                ~env->explicit_features[w] & ~feature_word_info[w].no_autoenable;
        }
    }
    Error *local_err = nullptr;
    // Collected in a local error because errp may be null, and the test below needs to see a
    // failure either way.
    x86_cpu_apply_featurestr_lists(cpu, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Cleared after the lists so that no KVM flag gets through, whether it came from the model, a
    // property or "+kvmclock".
    env->features[FEAT_KVM] = 0;

    uint64_t mask = x86_cpu_xsave_components(env);
    // The component words follow from the flags and replace whatever they held. Without XSAVE they
    // are not written here.
    if (env->features[FEAT_1_ECX] & CPUID_EXT_XSAVE) {
        env->features[FEAT_D_0_EAX] = uint32_t(mask);
        env->features[FEAT_D_0_EDX] = uint32_t(mask >> 32);
    }

    // Leaf 7 raises the minimum level whatever full_cpuid_auto_level says; the other words do so
    // only when it is set.
    x86_cpu_adjust_feat_level(env, FEAT_7_0_EBX);
    if (cpu->full_cpuid_auto_level) {
        static constexpr FeatureWord words[] = {
            FEAT_1_EDX,         FEAT_1_ECX,         FEAT_6_EAX,         FEAT_7_0_ECX,
            FEAT_8000_0001_EDX, FEAT_8000_0001_ECX, FEAT_8000_0007_EDX, FEAT_8000_0008_EBX,
            FEAT_C000_0001_EDX, FEAT_8000_000A_EDX, FEAT_D_1_EAX,
        };
        for (FeatureWord w : words) {
            x86_cpu_adjust_feat_level(env, w);
        }
        // SVM is reported in leaf 0x80000001 but described in 0x8000000a. The feature word of that
        // second leaf may be empty and so raise nothing by itself, hence the explicit minimum.
        if (env->features[FEAT_8000_0001_ECX] & CPUID_EXT3_SVM) {
            env->min_xlevel = std::max(env->min_xlevel, 0x8000000au);
        }
    }
    // 0xffffffff marks a level nobody chose. A level set by the model or the user is kept even
    // when it is below the minimum, so leaves above it stay hidden.
    if (env->level == 0xffffffff) {
        env->level = env->min_level;
    }
    if (env->xlevel == 0xffffffff) {
        env->xlevel = env->min_xlevel;
    }
    if (env->xlevel2 == 0xffffffff) {
        env->xlevel2 = env->min_xlevel2;
    }
}

// Moves unsupported bits from features to filtered_features and returns whether there were any.
// The cut happens whatever report says; report decides only whether warnings are printed.
bool filter_cpu_features(X86CPU *cpu, bool report)
{
    CPUX86State *env = &cpu->env;
    bool filtered = false;
    for (int w = 0; w < FEATURE_WORDS; w++) {
        uint32_t supported = supported_feature_word(FeatureWord(w), false);
        // The dropped bits must be recorded before the next line clears them. Each word is
        // assigned, not ORed, so results of an earlier run do not linger.
        cpu->filtered_features[w] = env->features[w] & ~supported;
        env->features[w] &= supported;
        if (cpu->filtered_features[w]) {
            filtered = true;
        }
    }
    // Warnings wait for a second pass, so the words are all filtered before anything is printed.
    if (!filtered || !report) {
        return filtered;
    }
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordDesc &wi = feature_word_info[w];
        const char *reg = cpuid_register_names[wi.cpuid_reg].name;
        g_assert(reg);
        for (int b = 0; b < 32; b++) {
            if (!(cpu->filtered_features[w] & (1u << b))) {
                continue;
            }
            const char *name = feature_word_flag_name(FeatureWord(w), b);
            // A dropped "vmx" prints as CPUID.01H:ECX.vmx [bit 5]. A bit without a name loses the
            // dot and the name and prints as CPUID.01H:ECX [bit 16].
            warn_report("%s doesn't support requested feature: CPUID.%02XH:%s%s%s [bit %d]", "TCG",
                        wi.cpuid_eax, reg, name ? "." : "", name ? name : "", b);
        }
    }
    return true;
}

// Returns false with errp set on failure. The CPU's words may already have been expanded and
// filtered by then, since nothing is rolled back.
bool x86_cpu_realize_features(X86CPU *cpu, Error **errp)
{
    CPUX86State *env = &cpu->env;
    Error *local_err = nullptr;
    expand_cpu_features(cpu, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    // The filter stands first in the condition so that it runs for every CPU, even when neither
    // check nor enforce is set. Only enforce turns dropped flags into a failure, and the warnings
    // naming them come out before the error.
    if (filter_cpu_features(cpu, cpu->check_cpuid || cpu->enforce_cpuid) && cpu->enforce_cpuid) {
        error_set_generic(errp, "TCG doesn't support requested features");
        return false;
    }
    // AMD CPUs repeat some FEAT_1_EDX flags at the same bits of the extended word. Copying after
    // the filter keeps both words in agreement, including for flags that were just dropped.
    if (x86_cpu_vendor_is(env, CPUID_VENDOR_AMD)) {
        env->features[FEAT_8000_0001_EDX] =
            (env->features[FEAT_8000_0001_EDX] & ~CPUID_EXT2_AMD_ALIASES) |
            (env->features[FEAT_1_EDX] & CPUID_EXT2_AMD_ALIASES);
    }
    // In long mode 0 means no width was chosen and becomes 36; 36 itself is accepted, and any
    // other width is an error.
    if (env->features[FEAT_8000_0001_EDX] & CPUID_EXT2_LM) {
        if (cpu->phys_bits != 0 && cpu->phys_bits != 36) {
            error_set_generic(errp, "TCG only supports phys-bits=%u", 36);
            return false;
        }
        cpu->phys_bits = 36;
    } else {
        // Without long mode the width follows from the flags, so any value set beforehand is
        // refused.
        if (cpu->phys_bits != 0) {
            error_set_generic(errp, "phys-bits is not user-configurable in 32 bit");
            return false;
        }
        // PSE36 lets 4 MB pages reach 36-bit physical addresses; without it the width is 32.
        cpu->phys_bits = (env->features[FEAT_1_EDX] & CPUID_PSE36) ? 36 : 32;
    }
    // Machine checks: family 6 or later (the base family field) with both
    // "mce" and "mca".
    if (((env->cpuid_version >> 8) & 0xf) >= 6 &&
        (env->features[FEAT_1_EDX] & (CPUID_MCE | CPUID_MCA)) == (CPUID_MCE | CPUID_MCA)) {
        // The low byte of mcg_cap is the bank count, which x86_inject_mce checks bank numbers
        // against. CPUs that fail the test above do not get their banks set up here.
        env->mcg_cap = MCE_CAP_DEF | MCE_BANKS_DEF | (cpu->lmce ? MCG_LMCE_P : 0);
        // All ones enables every error source. do_inject_x86_mce refuses an uncorrected error when
        // mcg_ctl, where present, or the bank's control word holds anything else.
        env->mcg_ctl = ~uint64_t(0);
        for (int bank = 0; bank < MCE_BANKS_DEF; bank++) {
            // Each bank takes four words: control, status, address and misc. Only the control word
            // is set, so bank 1 has index 4 written and 5 to 7 left alone.
            env->mce_banks[bank * 4] = ~uint64_t(0);
        }
    }
    return true;
}
