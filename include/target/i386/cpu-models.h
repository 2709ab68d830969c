// The x86 CPU configuration tables: the 20 CPUID feature words (where
// CPUID reports each, the names of their flags, what the translator can
// emulate), the XSAVE state components, and the built-in CPU models; and
// the parts of a CPU's realize that turn a model into the CPUID
// configuration (loading, expansion, filtering).
#pragma once

#include "util/osdep.h"

#include <span>
#include <string_view>

#include "target/i386/cpu.h"

struct Error;

// CPUID output registers by number, as feature-word descriptors name them.
inline constexpr int CPUID_REG_EAX = 0;
inline constexpr int CPUID_REG_ECX = 1;
inline constexpr int CPUID_REG_EDX = 2;
inline constexpr int CPUID_REG_EBX = 3;
inline constexpr int CPUID_REG_ESP = 4;
inline constexpr int CPUID_REG_EBP = 5;
inline constexpr int CPUID_REG_ESI = 6;
inline constexpr int CPUID_REG_EDI = 7;

struct CpuidRegisterName {
    const char *name;
    // The register's value in the protocol's register enumeration
    // ("EAX", "EBX", "ECX", "EDX", "ESP", "EBP", "ESI", "EDI").
    int protocol;
};
extern const CpuidRegisterName cpuid_register_names[8];

struct FeatureWordDesc {
    // Flag name of each bit, or null: a bit without a name cannot be set
    // or cleared by name.
    const char *names[32];
    uint32_t cpuid_eax;
    bool cpuid_needs_ecx;
    uint32_t cpuid_ecx;
    int cpuid_reg;
    uint32_t tcg_supported;
    uint32_t unmigratable;
    uint32_t migratable;
    // Bits the "max" model never turns on by itself.
    uint32_t no_autoenable;
};
extern const FeatureWordDesc feature_word_info[FEATURE_WORDS];

struct XsaveComponent {
    FeatureWord feature;
    uint32_t bits; // 0: no feature enables the component
    uint32_t offset;
    uint32_t size;
};
extern const XsaveComponent x86_ext_save_areas[XSAVE_COMPONENTS];

struct X86CPUModelDef {
    const char *name;
    uint32_t level;
    uint32_t xlevel;
    const char *vendor;
    int family;
    int model;
    int stepping;
    FeatureWordArray features;
    const char *model_id;
};

// The built-in models in table order.
std::span<const X86CPUModelDef> x86_cpu_model_defs();
// The entry of a model name, or null.
const X86CPUModelDef *x86_cpu_find_model(std::string_view name);

// The bits of word w that the accelerator can provide: under the
// translator its supported mask (restricted to the migratable set when
// migratable_only), under any other accelerator every bit.
uint32_t supported_feature_word(FeatureWord w, bool migratable_only);
// Named flags except the unmigratable ones, plus the word's migratable mask.
uint32_t x86_cpu_get_migratable_flags(FeatureWord w);
// The name of bit bitnr of word w, or null; the XSAVE component words
// answer with the name of the flag that enables the component.
const char *feature_word_flag_name(FeatureWord w, int bitnr);
// The (word, mask) of a flag name ("sse", "pni" ...), false when unknown.
bool x86_cpu_find_flag(std::string_view name, FeatureWord *w, uint32_t *mask);

// The XSAVE components that the feature words enable (0 without "xsave").
uint64_t x86_cpu_xsave_components(const CPUX86State *env);
// The largest offset + size over the components of mask; 0 when empty.
uint32_t xsave_area_size(uint64_t mask);

// The CPUID version word of family, model and stepping.
uint32_t x86_cpu_version_word(int family, int model, int stepping);
int x86_cpu_family(const CPUX86State *env);
// Vendor: exactly 12 characters, else false and nothing changes.
bool x86_cpu_set_vendor(CPUX86State *env, std::string_view vendor);
bool x86_cpu_vendor_is(const CPUX86State *env, const char *vendor);
// Brand string: the first 48 characters of model_id (null: empty).
void x86_cpu_set_model_id(CPUX86State *env, const char *model_id);

// Realize's feature expansion: the "max" model's supported bits, FEAT_KVM
// cleared, the XSAVE components, the minimum levels raised for the words
// in use, and the unset levels chosen.
void expand_cpu_features(X86CPU *cpu, Error **errp);
// Drops the bits the accelerator cannot provide into filtered_features;
// true when any was dropped.  With report, warns about each.
bool filter_cpu_features(X86CPU *cpu, bool report);
// The rest of realize that the CPUID answers need: expansion, filtering
// ("enforce" fails), the AMD alias bits, the physical-address width and
// the machine-check capability.
bool x86_cpu_realize_features(X86CPU *cpu, Error **errp);
