// The x86 CPU object: its types, the properties through which machines and
// users configure it, instance init (which loads the built-in model), and
// realize, which freezes the CPUID configuration, builds the local APIC
// and the CPU's two address spaces and starts the vCPU.
#include "util/osdep.h"

#include "target/i386/cpu-object.h"

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/reset.h"
#include "hw/zdev-properties.h"
#include "hw/i386/apic.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "sysemu/tcg.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/notify.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi-gen/zapi-types-run-state.h"
#include "zapi-gen/zapi-visit-misc.h"
#include "zapi-gen/zapi-visit-run-state.h"
#include "zapi/visitor.h"

// The translator's global set-up and the debug-register handler.
void tcg_x86_init();
void breakpoint_handler(CPUState *cs);

// The feature-string lists that realize applies (cpu-featurestr.cc).
void x86_cpu_apply_featurestr_lists(X86CPU *cpu, Error **errp);

// The rest of the class operations (cpu-class.cc).
void x86_cpu_install_class_ops(X86CPUClass *xcc);

namespace {

// ---- Range message of the integer properties ----

void set_range_error(Error **errp, const char *obj_name, const char *name, int64_t value,
                     int64_t min, int64_t max)
{
    error_set_generic(errp,
                      "Property %s.%s doesn't take value %" PRId64 " (minimum: %" PRId64
                      ", maximum: %" PRId64 ")",
                      obj_name, name ? name : "null", value, min, max);
}

// ---- Version word: family, model, stepping ----

void x86_cpuid_version_get_family(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    int64_t value = (env->cpuid_version >> 8) & 0xf;
    if (value == 0xf) {
        value += (env->cpuid_version >> 20) & 0xff;
    }
    visit_type_int(v, name, &value, errp);
}

void x86_cpuid_version_set_family(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    constexpr int64_t max = 0xff + 0xf;
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    if (value < 0 || value > max) {
        set_range_error(errp, "", name, value, 0, max);
        return;
    }
    env->cpuid_version &= ~0x0ff00f00u;
    if (value > 0x0f) {
        env->cpuid_version |= 0xf00 | (uint32_t(value - 0x0f) << 20);
    } else {
        env->cpuid_version |= uint32_t(value) << 8;
    }
}

void x86_cpuid_version_get_model(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    int64_t value = ((env->cpuid_version >> 4) & 0xf) | ((env->cpuid_version >> 12) & 0xf0);
    visit_type_int(v, name, &value, errp);
}

void x86_cpuid_version_set_model(Object *obj, Visitor *v, const char *name, void *opaque,
                                 Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    constexpr int64_t max = 0xff;
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    if (value < 0 || value > max) {
        set_range_error(errp, "", name, value, 0, max);
        return;
    }
    env->cpuid_version &= ~0xf00f0u;
    env->cpuid_version |= ((uint32_t(value) & 0xf) << 4) | ((uint32_t(value) >> 4) << 16);
}

void x86_cpuid_version_get_stepping(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    int64_t value = env->cpuid_version & 0xf;
    visit_type_int(v, name, &value, errp);
}

void x86_cpuid_version_set_stepping(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    constexpr int64_t max = 0xf;
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    if (value < 0 || value > max) {
        set_range_error(errp, "", name, value, 0, max);
        return;
    }
    env->cpuid_version = (env->cpuid_version & ~0xfu) | uint32_t(value);
}

// ---- Vendor and brand string ----

char *x86_cpuid_get_vendor(Object *obj, Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    char *value = static_cast<char *>(g_malloc(13));
    const uint32_t words[3] = {env->cpuid_vendor1, env->cpuid_vendor2, env->cpuid_vendor3};
    for (int i = 0; i < 12; i++) {
        value[i] = char(words[i / 4] >> (8 * (i % 4)));
    }
    value[12] = '\0';
    return value;
}

void x86_cpuid_set_vendor(Object *obj, const char *value, Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    if (!value || !x86_cpu_set_vendor(env, value)) {
        error_set_generic(errp, "Property '%s.%s' doesn't take value '%s'", "", "vendor",
                          value ? value : "");
    }
}

char *x86_cpuid_get_model_id(Object *obj, Error **errp)
{
    CPUX86State *env = &X86_CPU(obj)->env;
    char *value = static_cast<char *>(g_malloc(48 + 1));
    for (int i = 0; i < 48; i++) {
        value[i] = char(env->cpuid_model[i / 4] >> (8 * (i % 4)));
    }
    value[48] = '\0';
    return value;
}

void x86_cpuid_set_model_id(Object *obj, const char *model_id, Error **errp)
{
    x86_cpu_set_model_id(&X86_CPU(obj)->env, model_id ? model_id : "");
}

// ---- TSC frequency and the spinlock count ----

void x86_cpuid_get_tsc_freq(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int64_t value = X86_CPU(obj)->env.tsc_khz * 1000;
    visit_type_int(v, name, &value, errp);
}

void x86_cpuid_set_tsc_freq(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    X86CPU *cpu = X86_CPU(obj);
    constexpr int64_t max = INT64_MAX;
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        set_range_error(errp, "", name, value, 0, max);
        return;
    }
    cpu->env.tsc_khz = cpu->env.configured_tsc_khz = value / 1000;
}

void x86_get_hv_spinlocks(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    int64_t value = X86_CPU(obj)->hyperv_spinlock_attempts;
    visit_type_int(v, name, &value, errp);
}

void x86_set_hv_spinlocks(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    constexpr int64_t min = 0xfff;
    constexpr int64_t max = UINT32_MAX;
    X86CPU *cpu = X86_CPU(obj);
    Device *dev = DEVICE(obj);
    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    if (value < min || value > max) {
        set_range_error(errp, object_get_type_name(obj), name ? name : "null", value, min, max);
        return;
    }
    cpu->hyperv_spinlock_attempts = uint32_t(value);
}

const DevicePropertyKind zdev_prop_spinlocks = {
    .name = "int",
    .get = x86_get_hv_spinlocks,
    .set = x86_set_hv_spinlocks,
};

// ---- The feature-word lists ----

void x86_cpu_get_feature_words(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    const uint32_t *array = static_cast<const uint32_t *>(opaque);
    X86CPUFeatureWordInfo words[FEATURE_WORDS] = {};
    X86CPUFeatureWordInfoList list_entries[FEATURE_WORDS] = {};
    X86CPUFeatureWordInfoList *list = nullptr;
    for (int w = 0; w < FEATURE_WORDS; w++) {
        const FeatureWordDesc &wi = feature_word_info[w];
        X86CPUFeatureWordInfo *qwi = &words[w];
        qwi->cpuid_input_eax = wi.cpuid_eax;
        qwi->has_cpuid_input_ecx = wi.cpuid_needs_ecx;
        qwi->cpuid_input_ecx = wi.cpuid_ecx;
        qwi->cpuid_register = X86CPURegister32(cpuid_register_names[wi.cpuid_reg].protocol);
        qwi->features = array[w];
        // Each record goes in front: the list runs from the last word.
        list_entries[w].value = qwi;
        list_entries[w].next = list;
        list = &list_entries[w];
    }
    visit_type_X86CPUFeatureWordInfoList(v, "feature-words", &list, errp);
}

// ---- Flag properties ----

struct BitProperty {
    FeatureWord w;
    uint32_t mask;
};

// One entry per distinct flag name in word and bit order; a name given to
// two bits of one word covers both.
struct FlagProperty {
    const char *name;
    BitProperty bits;
};

const std::vector<FlagProperty> &flag_properties()
{
    static const std::vector<FlagProperty> table = [] {
        std::vector<FlagProperty> t;
        for (int w = 0; w < FEATURE_WORDS; w++) {
            for (int b = 0; b < 32; b++) {
                const char *name = feature_word_info[w].names[b];
                if (!name) {
                    continue;
                }
                g_assert(!strchr(name, '_'));
                g_assert(!strchr(name, '|'));
                FlagProperty *found = nullptr;
                for (FlagProperty &fp : t) {
                    if (strcmp(fp.name, name) == 0) {
                        found = &fp;
                    }
                }
                if (found) {
                    g_assert(found->bits.w == w);
                    found->bits.mask |= 1u << b;
                } else {
                    t.push_back({name, {FeatureWord(w), 1u << b}});
                }
            }
        }
        return t;
    }();
    return table;
}

void x86_cpu_get_bit_prop(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const BitProperty *fp = static_cast<const BitProperty *>(opaque);
    uint32_t f = X86_CPU(obj)->env.features[fp->w];
    bool value = (f & fp->mask) == fp->mask;
    visit_type_bool(v, name, &value, errp);
}

void x86_cpu_set_bit_prop(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    Device *dev = DEVICE(obj);
    X86CPU *cpu = X86_CPU(obj);
    const BitProperty *fp = static_cast<const BitProperty *>(opaque);
    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    if (value) {
        cpu->env.features[fp->w] |= fp->mask;
    } else {
        cpu->env.features[fp->w] &= ~fp->mask;
    }
    cpu->env.explicit_features[fp->w] |= fp->mask;
}

constexpr const char *flag_aliases[][2] = {
    {"sse3", "pni"},
    {"pclmuldq", "pclmulqdq"},
    {"sse4-1", "sse4.1"},
    {"sse4-2", "sse4.2"},
    {"xd", "nx"},
    {"ffxsr", "fxsr-opt"},
    {"i64", "lm"},
    {"ds_cpl", "ds-cpl"},
    {"tsc_adjust", "tsc-adjust"},
    {"fxsr_opt", "fxsr-opt"},
    {"lahf_lm", "lahf-lm"},
    {"cmp_legacy", "cmp-legacy"},
    {"nodeid_msr", "nodeid-msr"},
    {"perfctr_core", "perfctr-core"},
    {"perfctr_nb", "perfctr-nb"},
    {"kvm_nopiodelay", "kvm-nopiodelay"},
    {"kvm_mmu", "kvm-mmu"},
    {"kvm_asyncpf", "kvm-asyncpf"},
    {"kvm_steal_time", "kvm-steal-time"},
    {"kvm_pv_eoi", "kvm-pv-eoi"},
    {"kvm_pv_unhalt", "kvm-pv-unhalt"},
    {"svm_lock", "svm-lock"},
    {"nrip_save", "nrip-save"},
    {"tsc_scale", "tsc-scale"},
    {"vmcb_clean", "vmcb-clean"},
    {"pause_filter", "pause-filter"},
    {"sse4_1", "sse4.1"},
    {"sse4_2", "sse4.2"},
};
static_assert(std::size(flag_aliases) == 28);

// The reader of "crash-information" (cpu-class.cc has the record).
void x86_cpu_get_crash_info_zom(Object *obj, Visitor *v, const char *name, void *opaque,
                                Error **errp)
{
    CPUState *cs = CPU(obj);
    if (!cs->crash_occurred) {
        error_set_generic(errp, "No crash occured");
        return;
    }
    GuestPanicInformation *panic_info = x86_cpu_get_crash_info(cs);
    if (!panic_info) {
        error_set_generic(errp, "No crash information");
        return;
    }
    visit_type_GuestPanicInformation(v, "crash-information", &panic_info, errp);
    zapi_free_GuestPanicInformation(panic_info);
}

// ---- Instance init ----

// The translator cannot emulate the virtual-8086 mode extensions: every
// model loaded under it has "vme" off, as if the user had said so.
struct PropValue {
    const char *prop;
    const char *value;
};
constexpr PropValue tcg_default_props[] = {
    {"vme", "off"},
};

void x86_cpu_load_def(X86CPU *cpu, const X86CPUModelDef *def)
{
    Object *obj = OBJECT(cpu);
    object_property_set_uint(obj, def->level, "min-level", &error_abort);
    object_property_set_uint(obj, def->xlevel, "min-xlevel", &error_abort);
    object_property_set_int(obj, def->family, "family", &error_abort);
    object_property_set_int(obj, def->model, "model", &error_abort);
    object_property_set_int(obj, def->stepping, "stepping", &error_abort);
    object_property_set_str(obj, def->model_id, "model-id", &error_abort);
    // The words themselves; explicit_features stays as it is.
    memcpy(cpu->env.features, def->features, sizeof(cpu->env.features));
    if (tcg_enabled()) {
        for (const PropValue &pv : tcg_default_props) {
            object_property_parse(obj, pv.value, pv.prop, &error_abort);
        }
    }
    cpu->env.features[FEAT_1_ECX] |= CPUID_EXT_HYPERVISOR;
    object_property_set_str(obj, def->vendor, "vendor", &error_abort);
}

void x86_cpu_initfn(Object *obj)
{
    X86CPU *cpu = X86_CPU(obj);
    X86CPUClass *xcc = X86_CPU_GET_CLASS(obj);
    cpu->parent_obj.env_ptr = &cpu->env;

    object_property_add(obj, "family", "int", x86_cpuid_version_get_family,
                        x86_cpuid_version_set_family, nullptr, nullptr, &error_abort);
    object_property_add(obj, "model", "int", x86_cpuid_version_get_model,
                        x86_cpuid_version_set_model, nullptr, nullptr, &error_abort);
    object_property_add(obj, "stepping", "int", x86_cpuid_version_get_stepping,
                        x86_cpuid_version_set_stepping, nullptr, nullptr, &error_abort);
    object_property_add_str(obj, "vendor", x86_cpuid_get_vendor, x86_cpuid_set_vendor,
                            &error_abort);
    object_property_add_str(obj, "model-id", x86_cpuid_get_model_id, x86_cpuid_set_model_id,
                            &error_abort);
    object_property_add(obj, "tsc-frequency", "int", x86_cpuid_get_tsc_freq, x86_cpuid_set_tsc_freq,
                        nullptr, nullptr, &error_abort);
    object_property_add(obj, "feature-words", "X86CPUFeatureWordInfo", x86_cpu_get_feature_words,
                        nullptr, nullptr, cpu->env.features, &error_abort);
    object_property_add(obj, "filtered-features", "X86CPUFeatureWordInfo",
                        x86_cpu_get_feature_words, nullptr, nullptr, cpu->filtered_features,
                        &error_abort);
    object_property_add(obj, "crash-information", "GuestPanicInformation",
                        x86_cpu_get_crash_info_zom, nullptr, nullptr, nullptr, &error_abort);
    cpu->hyperv_spinlock_attempts = 0xffffffff;

    for (const FlagProperty &fp : flag_properties()) {
        object_property_add(obj, fp.name, "bool", x86_cpu_get_bit_prop, x86_cpu_set_bit_prop,
                            nullptr, const_cast<BitProperty *>(&fp.bits), &error_abort);
    }
    for (const auto &alias : flag_aliases) {
        object_property_add_alias(obj, alias[0], obj, alias[1], &error_abort);
    }

    if (xcc->model) {
        x86_cpu_load_def(cpu, xcc->model);
    }
}

void max_x86_cpu_initfn(Object *obj)
{
    X86CPU *cpu = X86_CPU(obj);
    cpu->enable_all_supported = true;
    object_property_set_str(obj, CPUID_VENDOR_AMD, "vendor", &error_abort);
    object_property_set_int(obj, 6, "family", &error_abort);
    object_property_set_int(obj, 6, "model", &error_abort);
    object_property_set_int(obj, 3, "stepping", &error_abort);
    object_property_set_str(obj, "ZYVA TCG CPU version 2.5+", "model-id", &error_abort);
    object_property_set_bool(obj, true, "pmu", &error_abort);
}

// ---- Static properties ----

const DeviceProperty x86_cpu_properties[] = {
    DEFINE_PROP_UINT32("apic-id", X86CPU, apic_id, 0xffffffff),
    DEFINE_PROP_INT32("thread-id", X86CPU, thread_id, -1),
    DEFINE_PROP_INT32("core-id", X86CPU, core_id, -1),
    DEFINE_PROP_INT32("socket-id", X86CPU, socket_id, -1),
    DEFINE_PROP_INT32("node-id", X86CPU, node_id, -1),
    DEFINE_PROP_BOOL("pmu", X86CPU, enable_pmu, false),
    DeviceProperty{
        .name = "hv-spinlocks",
        .info = &zdev_prop_spinlocks,
    },
    DEFINE_PROP_BOOL("hv-relaxed", X86CPU, hyperv_relaxed_timing, false),
    DEFINE_PROP_BOOL("hv-vapic", X86CPU, hyperv_vapic, false),
    DEFINE_PROP_BOOL("hv-time", X86CPU, hyperv_time, false),
    DEFINE_PROP_BOOL("hv-crash", X86CPU, hyperv_crash, false),
    DEFINE_PROP_BOOL("hv-reset", X86CPU, hyperv_reset, false),
    DEFINE_PROP_BOOL("hv-vpindex", X86CPU, hyperv_vpindex, false),
    DEFINE_PROP_BOOL("hv-runtime", X86CPU, hv_runtime, false),
    DEFINE_PROP_BOOL("hv-synic", X86CPU, hyperv_synic, false),
    DEFINE_PROP_BOOL("hv-stimer", X86CPU, hyperv_stimer, false),
    DEFINE_PROP_BOOL("hv-frequencies", X86CPU, hyperv_frequencies, false),
    DEFINE_PROP_BOOL("check", X86CPU, check_cpuid, true),
    DEFINE_PROP_BOOL("enforce", X86CPU, enforce_cpuid, false),
    DEFINE_PROP_BOOL("kvm", X86CPU, expose_kvm, true),
    DEFINE_PROP_UINT32("phys-bits", X86CPU, phys_bits, 0),
    DEFINE_PROP_BOOL("host-phys-bits", X86CPU, host_phys_bits, false),
    DEFINE_PROP_BOOL("fill-mtrr-mask", X86CPU, fill_mtrr_mask, true),
    DEFINE_PROP_UINT32("level", X86CPU, env.level, 0xffffffff),
    DEFINE_PROP_UINT32("xlevel", X86CPU, env.xlevel, 0xffffffff),
    DEFINE_PROP_UINT32("xlevel2", X86CPU, env.xlevel2, 0xffffffff),
    DEFINE_PROP_UINT32("min-level", X86CPU, env.min_level, 0),
    DEFINE_PROP_UINT32("min-xlevel", X86CPU, env.min_xlevel, 0),
    DEFINE_PROP_UINT32("min-xlevel2", X86CPU, env.min_xlevel2, 0),
    DEFINE_PROP_BOOL("full-cpuid-auto-level", X86CPU, full_cpuid_auto_level, true),
    DEFINE_PROP_STRING("hv-vendor-id", X86CPU, hyperv_vendor_id),
    DEFINE_PROP_BOOL("cpuid-0xb", X86CPU, cpuid_0xb, true),
    DEFINE_PROP_BOOL("lmce", X86CPU, lmce, false),
    DEFINE_PROP_BOOL("l3-cache", X86CPU, l3_cache, true),
    DEFINE_PROP_BOOL("kvm-no-smi-migration", X86CPU, kvm_no_smi_migration, false),
    DEFINE_PROP_BOOL("vmware-cpuid-freq", X86CPU, vmware_cpuid_freq, true),
    DEFINE_PROP_BOOL("tcg-cpuid", X86CPU, tcg_cpuid, true),
    DEFINE_PROP_INT32("x-hv-max-vps", X86CPU, hv_max_vps, -1),
    DEFINE_PROP_END_OF_LIST(),
};

const DeviceProperty max_x86_cpu_properties[] = {
    DEFINE_PROP_BOOL("migratable", X86CPU, migratable, true),
    DEFINE_PROP_BOOL("host-cache-info", X86CPU, host_cache_info, false),
    DEFINE_PROP_END_OF_LIST(),
};

// ---- Realize ----

// The process-wide once-only steps of realize.
std::once_flag ht_warning_once;
bool apic_mmio_mapped;

// Set while x86_cpu_new realizes a CPU whose thread the caller provides.
thread_local bool defer_vcpu_start;

void x86_cpu_machine_reset_cb(void *opaque)
{
    cpu_reset(CPU(opaque));
}

// The regions of the SMM address spaces.  They have no owner: an owned
// root would make the CPU's own address space hold the CPU alive.  They
// are never freed, since a view freed after a grace period may still look
// at them; the list keeps them reachable.
MemoryRegion *new_smm_region()
{
    static std::vector<MemoryRegion *> regions;
    regions.push_back(g_new0(MemoryRegion, 1));
    return regions.back();
}

void x86_cpu_machine_done(Notifier *n, void *unused)
{
    X86CPU *cpu = container_of(n, X86CPU, machine_done);
    Object *smram = object_resolve_path("/machine/smram", nullptr);
    MemoryRegion *mr =
        smram ? reinterpret_cast<MemoryRegion *>(object_dynamic_cast(smram, TYPE_MEMORY_REGION))
              : nullptr;
    if (!mr) {
        return;
    }
    cpu->smram_alias = new_smm_region();
    memory_region_init_alias(cpu->smram_alias, nullptr, "smram", mr, 0, 1ull << 32);
    memory_region_set_enabled(cpu->smram_alias, true);
    memory_region_add_subregion_overlap(cpu->smm_root, 0, cpu->smram_alias, 1);
}

// The root container of the SMM address space: all of system memory, and
// the machine's SMRAM above it once the machine is done.
void x86_cpu_build_smm_space(X86CPU *cpu)
{
    CPUState *cs = CPU(cpu);
    cpu->smm_root = new_smm_region();
    memory_region_init(cpu->smm_root, nullptr, "memory", UINT64_MAX);
    memory_region_set_enabled(cpu->smm_root, true);
    cpu->smm_ram_alias = new_smm_region();
    memory_region_init_alias(cpu->smm_ram_alias, nullptr, "memory", get_system_memory(), 0,
                             UINT64_MAX);
    memory_region_set_enabled(cpu->smm_ram_alias, true);
    memory_region_add_subregion_overlap(cpu->smm_root, 0, cpu->smm_ram_alias, 0);

    cs->num_ases = 2;
    cpu_address_space_init(cs, 0, "cpu-memory", cs->memory);
    cpu_address_space_init(cs, 1, "cpu-smm", cpu->smm_root);

    cpu->machine_done.notify = x86_cpu_machine_done;
    zyva_add_machine_init_done_notifier(&cpu->machine_done);
}

void x86_cpu_realizefn(Device *dev, Error **errp)
{
    CPUState *cs = CPU(dev);
    X86CPU *cpu = X86_CPU(dev);
    X86CPUClass *xcc = X86_CPU_GET_CLASS(dev);
    CPUX86State *env = &cpu->env;
    Error *local_err = nullptr;

    if (cpu->apic_id == 0xffffffff) {
        error_set_generic(errp, "apic-id property was not initialized properly");
        return;
    }
    // Expansion, filtering (with its warnings; "enforce" fails), the AMD
    // aliases, the physical-address width and the machine checks.
    if (!x86_cpu_realize_features(cpu, errp)) {
        return;
    }

    cpu_exec_realizefn(cs, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    reset_handler_register(x86_cpu_machine_reset_cb, cpu);

    bool smp = cs->nr_cores * cs->nr_threads > 1 || smp_cpus > 1;
    if ((env->features[FEAT_1_EDX] & CPUID_APIC) || smp) {
        x86_cpu_apic_create(cpu, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    if (tcg_enabled()) {
        x86_cpu_build_smm_space(cpu);
    }

    if (defer_vcpu_start) {
        if (!cs->as) {
            cs->num_ases = 1;
            cpu_address_space_init(cs, 0, "cpu-memory", cs->memory);
        }
    } else {
        zyva_init_vcpu(cs);
    }

    if (!x86_cpu_vendor_is(env, CPUID_VENDOR_INTEL) && cs->nr_threads > 1) {
        std::call_once(ht_warning_once, [] {
            error_report("AMD CPU doesn't support hyperthreading. Please configure -smp "
                         "options properly.");
        });
    }

    if (cpu->lapic) {
        x86_cpu_apic_realize(cpu, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        if (!apic_mmio_mapped) {
            apic_mmio_mapped = true;
            memory_region_add_subregion_overlap(
                get_system_memory(), cpu_get_apic_base(cpu->lapic) & MSR_IA32_APICBASE_BASE,
                x86_cpu_apic_window(cpu), 0x1000);
        }
    }

    cpu_reset(cs);
    if (xcc->parent_realize) {
        xcc->parent_realize(dev, errp);
    }
}

void x86_cpu_unrealizefn(Device *dev, Error **errp)
{
    X86CPU *cpu = X86_CPU(dev);
    X86CPUClass *xcc = X86_CPU_GET_CLASS(dev);
    CPUState *cs = CPU(dev);

    if (cs->thread && !defer_vcpu_start && cs->created.load()) {
        cpu_remove_sync(cs);
    }
    reset_handler_unregister(x86_cpu_machine_reset_cb, cpu);
    // The notifier lives in the CPU record, which goes with the CPU.
    if (cpu->machine_done.notify) {
        zyva_remove_machine_init_done_notifier(&cpu->machine_done);
        cpu->machine_done.notify = nullptr;
    }
    if (cpu->lapic) {
        object_unparent(OBJECT(cpu->lapic));
        cpu->lapic = nullptr;
    }
    if (xcc->parent_unrealize) {
        xcc->parent_unrealize(dev, errp);
    }
}

// ---- Class inits ----

void x86_cpu_common_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = X86_CPU_CLASS(oc);
    DeviceClass *dc = DEVICE_CLASS(oc);

    xcc->parent_realize = dc->realize;
    xcc->parent_unrealize = dc->unrealize;
    dc->realize = x86_cpu_realizefn;
    dc->unrealize = x86_cpu_unrealizefn;
    device_class_set_props(dc, x86_cpu_properties);
    x86_cpu_install_class_ops(xcc);
    dc->user_creatable = true;
}

void x86_cpu_cpudef_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = X86_CPU_CLASS(oc);
    xcc->model = static_cast<const X86CPUModelDef *>(data);
    xcc->migration_safe = true;
}

void max_x86_cpu_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = X86_CPU_CLASS(oc);
    DeviceClass *dc = DEVICE_CLASS(oc);
    xcc->ordering = 9;
    xcc->description = "Enables all features supported by the accelerator in the current host";
    device_class_set_props(dc, max_x86_cpu_properties);
}

void x86_cpu_base_class_init(ObjectClass *oc, void *data)
{
    X86CPUClass *xcc = X86_CPU_CLASS(oc);
    xcc->static_model = true;
    xcc->migration_safe = true;
    xcc->description = "base CPU model type with no features enabled";
    xcc->ordering = 8;
}

// Type names live as long as the process.
std::vector<std::string> &model_type_names()
{
    static std::vector<std::string> names;
    return names;
}

} // namespace

void x86_cpu_types_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::span<const X86CPUModelDef> defs = x86_cpu_model_defs();
        std::vector<std::string> &names = model_type_names();
        names.reserve(defs.size());
        static std::vector<TypeRegistration> types;
        types.push_back(TypeRegistration{
            .name = TYPE_X86_CPU,
            .parent = TYPE_CPU,
            .instance_size = sizeof(X86CPU),
            .instance_init = x86_cpu_initfn,
            .abstract = true,
            .class_size = sizeof(X86CPUClass),
            .class_init = x86_cpu_common_class_init,
        });
        for (const X86CPUModelDef &def : defs) {
            g_assert(!(def.features[FEAT_8000_0001_EDX] & CPUID_EXT2_AMD_ALIASES));
            g_assert(def.model_id && strlen(def.model_id) <= 48);
            names.push_back(std::string(def.name) + X86_CPU_TYPE_SUFFIX);
        }
        for (size_t i = 0; i < defs.size(); i++) {
            types.push_back(TypeRegistration{
                .name = names[i].c_str(),
                .parent = TYPE_X86_CPU,
                .class_init = x86_cpu_cpudef_class_init,
                .class_data = const_cast<X86CPUModelDef *>(&defs[i]),
            });
        }
        types.push_back(TypeRegistration{
            .name = X86_CPU_TYPE_NAME("max"),
            .parent = TYPE_X86_CPU,
            .instance_init = max_x86_cpu_initfn,
            .class_init = max_x86_cpu_class_init,
        });
        types.push_back(TypeRegistration{
            .name = X86_CPU_TYPE_NAME("base"),
            .parent = TYPE_X86_CPU,
            .class_init = x86_cpu_base_class_init,
        });
        type_register_static_array(types.data(), int(types.size()));
    });
}

type_init(x86_cpu_types_init)

    const char *const *x86_cpu_model_names()
{
    static const std::vector<const char *> list = [] {
        std::vector<const char *> v;
        for (const X86CPUModelDef &def : x86_cpu_model_defs()) {
            v.push_back(def.name);
        }
        v.push_back(nullptr);
        return v;
    }();
    return list.data();
}

X86CPU *x86_cpu_new(const char *model, MemoryRegion *root, Error **errp,
                    const X86CPUOptions &options)
{
    x86_cpu_types_init();
    ObjectClass *oc = x86_cpu_class_by_name(model);
    if (!oc) {
        error_set_generic(errp, "unable to find CPU model '%s'", model);
        return nullptr;
    }
    Object *obj = object_new(object_class_get_name(oc));
    CPUState *cs = CPU(obj);
    X86CPU *cpu = X86_CPU(obj);
    cs->nr_cores = options.nr_cores;
    cs->nr_threads = options.nr_threads;
    cpu->apic_id = options.apic_id;
    if (root && root != cs->memory) {
        object_property_set_link(obj, OBJECT(root), "memory", &error_abort);
    }
    Error *local_err = nullptr;
    // The caller runs the vCPU on its own thread.
    defer_vcpu_start = true;
    object_property_set_bool(obj, true, "realized", &local_err);
    defer_vcpu_start = false;
    if (local_err) {
        error_propagate(errp, local_err);
        object_unref(obj);
        return nullptr;
    }
    object_unref(obj);
    return cpu;
}

void x86_cpu_delete(X86CPU *cpu)
{
    defer_vcpu_start = true;
    object_unparent(OBJECT(cpu));
    defer_vcpu_start = false;
}
