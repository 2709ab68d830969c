// The abstract "machine" type: its class and instance records, the machine
// properties, board init with its checks and the check of user-created
// system-bus devices.
#include "util/osdep.h"

#include <string_view>

#include "hw/boards.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "machine-internal.h"
#include "sysemu/runstate.h"
#include "sysemu/numa.h"
#include "util/error-report.h"
#include "util/error.h"
#include "zapi-gen/zapi-builtin-types.h"
#include "zapi-gen/zapi-visit-common.h"
#include "zapi/visitor.h"

namespace {

// ---- Property accessors ----
//
// One accessor pair per field kind, instantiated for each field, so that the
// property table below can name them directly.

template <char *Machine::*field>
void text_get(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    char *value = g_strdup(MACHINE(obj)->*field);
    visit_type_str(v, name, &value, errp);
    g_free(value);
}

template <char *Machine::*field>
void text_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    char *value;
    if (!visit_type_str(v, name, &value, errp)) {
        return;
    }
    Machine *ms = MACHINE(obj);
    g_free(ms->*field);
    ms->*field = value;
}

template <bool Machine::*field>
void bool_get(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    bool value = MACHINE(obj)->*field;
    visit_type_bool(v, name, &value, errp);
}

template <bool Machine::*field>
void bool_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    MACHINE(obj)->*field = value;
}

// Values outside 32 bits are refused rather than cut to their low half.
template <int32_t Machine::*field>
void int32_get(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    int32_t value = MACHINE(obj)->*field;
    visit_type_int32(v, name, &value, errp);
}

template <int32_t Machine::*field>
void int32_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    int32_t value;
    if (!visit_type_int32(v, name, &value, errp)) {
        return;
    }
    MACHINE(obj)->*field = value;
}

void usb_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    bool value;
    if (!visit_type_bool(v, name, &value, errp)) {
        return;
    }
    Machine *ms = MACHINE(obj);
    ms->usb = value;
    ms->usb_disabled = !value;
}

// Write-only: the three flags it sets cannot be read back as one value.
void kernel_irqchip_set(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    OnOffSplit mode;
    if (!visit_type_OnOffSplit(v, name, &mode, errp)) {
        return;
    }
    Machine *ms = MACHINE(obj);
    switch (mode) {
    case ON_OFF_SPLIT_ON:
        ms->kernel_irqchip_allowed = true;
        ms->kernel_irqchip_required = true;
        ms->kernel_irqchip_split = false;
        break;
    case ON_OFF_SPLIT_OFF:
        ms->kernel_irqchip_allowed = false;
        ms->kernel_irqchip_required = false;
        ms->kernel_irqchip_split = false;
        break;
    case ON_OFF_SPLIT_SPLIT:
        ms->kernel_irqchip_allowed = true;
        ms->kernel_irqchip_required = true;
        ms->kernel_irqchip_split = true;
        break;
    default:
        g_assert_not_reached();
    }
}

struct MachinePropertyInfo {
    const char *name;
    const char *type;
    ObjectPropertyAccessor *get; // null: write-only
    ObjectPropertyAccessor *set;
    const char *description;
};

template <char *Machine::*field>
constexpr MachinePropertyInfo text_prop(const char *name, const char *description)
{
    return {name, "string", text_get<field>, text_set<field>, description};
}

template <bool Machine::*field>
constexpr MachinePropertyInfo bool_prop(const char *name, const char *description)
{
    return {name, "bool", bool_get<field>, bool_set<field>, description};
}

template <int32_t Machine::*field>
constexpr MachinePropertyInfo int32_prop(const char *name, const char *description)
{
    return {name, "int", int32_get<field>, int32_set<field>, description};
}

constexpr MachinePropertyInfo machine_properties[] = {
    text_prop<&Machine::accel>("accel", "Accelerator list"),
    {"kernel-irqchip", "on|off|split", nullptr, kernel_irqchip_set,
     "Configure KVM in-kernel irqchip"},
    int32_prop<&Machine::kvm_shadow_mem>("kvm-shadow-mem", "KVM shadow MMU size"),
    text_prop<&Machine::kernel_filename>("kernel", "Linux kernel image file"),
    text_prop<&Machine::initrd_filename>("initrd", "Linux initial ramdisk file"),
    text_prop<&Machine::kernel_cmdline>("append", "Linux kernel command line"),
    text_prop<&Machine::dtb>("dtb", "Linux kernel device tree file"),
    text_prop<&Machine::dumpdtb>("dumpdtb", "Dump current dtb to a file and quit"),
    int32_prop<&Machine::phandle_start>("phandle-start",
                                        "The first phandle ID we may generate dynamically"),
    text_prop<&Machine::dt_compatible>("dt-compatible",
                                       "Overrides the \"compatible\" property of the dt root node"),
    bool_prop<&Machine::dump_guest_core>("dump-guest-core", "Include guest memory in  a core dump"),
    bool_prop<&Machine::mem_merge>("mem-merge", "Enable/disable memory merge support"),
    {"usb", "bool", bool_get<&Machine::usb>, usb_set, "Set on/off to enable/disable usb"},
    bool_prop<&Machine::enable_graphics>("graphics",
                                         "Set on/off to enable/disable graphics emulation"),
    bool_prop<&Machine::igd_gfx_passthru>("igd-passthru",
                                          "Set on/off to enable/disable igd passthrou"),
    text_prop<&Machine::firmware>("firmware", "Firmware image"),
    bool_prop<&Machine::suppress_vmdesc>("suppress-vmdesc",
                                         "Set on to disable self-describing migration"),
    bool_prop<&Machine::enforce_config_section>(
        "enforce-config-section", "Set on to enforce configuration section migration"),
    text_prop<&Machine::memory_encryption>("memory-encryption",
                                           "Set memory encyption object to use"),
};

// ---- User-created system-bus devices ----

void validate_sysbus_device(SysBusDevice *sbdev, void *opaque)
{
    auto *mc = static_cast<MachineClass *>(opaque);
    for (strList *wl = mc->allowed_dynamic_sysbus_devices; wl; wl = wl->next) {
        if (object_dynamic_cast(OBJECT(sbdev), wl->value)) {
            return;
        }
    }
    error_report("Option '-device %s' cannot be handled by this machine",
                 object_class_get_name(object_get_class_of(OBJECT(sbdev))));
    exit(1);
}

void machine_init_notify(Notifier *notifier, void *)
{
    Machine *machine = container_of(notifier, Machine, sysbus_notifier);
    foreach_dynamic_sysbus_device(validate_sysbus_device, MACHINE_GET_CLASS(machine));
}

// ---- Type hooks ----

void machine_class_init(ObjectClass *oc, void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);

    mc->default_ram_size = 128 * 1024 * 1024;
    mc->rom_file_has_mr = true;
    mc->numa_mem_align_shift = 23;
    mc->numa_auto_assign_ram = numa_default_auto_assign_ram;

    for (const MachinePropertyInfo &p : machine_properties) {
        object_class_property_add(oc, p.name, p.type, p.get, p.set, nullptr, nullptr, &error_abort);
        object_class_property_set_description(oc, p.name, p.description, &error_abort);
    }
}

void machine_class_base_init(ObjectClass *oc, void *)
{
    if (object_class_is_abstract(oc)) {
        return;
    }
    MachineClass *mc = MACHINE_CLASS(oc);
    std::string_view cname = object_class_get_name(oc);
    constexpr std::string_view suffix = TYPE_MACHINE_SUFFIX;
    g_assert(cname.ends_with(suffix));
    mc->name = g_strndup(cname.data(), cname.size() - suffix.size());
}

// Classes are never finalised; kept for the record of what a class owns.
void machine_class_finalize(ObjectClass *oc, void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    if (mc->compat_props) {
        g_ptr_array_free(mc->compat_props, true);
    }
    g_free(mc->name);
}

void machine_initfn(Object *obj)
{
    Machine *ms = MACHINE(obj);

    ms->kernel_irqchip_allowed = true;
    ms->kvm_shadow_mem = -1;
    ms->dump_guest_core = true;
    ms->mem_merge = true;
    ms->enable_graphics = true;

    ms->sysbus_notifier.notify = machine_init_notify;
    zyva_add_machine_init_done_notifier(&ms->sysbus_notifier);
}

void machine_finalize(Object *obj)
{
    Machine *ms = MACHINE(obj);

    // The list would otherwise keep a pointer into the freed machine.
    notifier_remove(&ms->sysbus_notifier);

    g_free(ms->accel);
    g_free(ms->kernel_filename);
    g_free(ms->initrd_filename);
    g_free(ms->kernel_cmdline);
    g_free(ms->dtb);
    g_free(ms->dumpdtb);
    g_free(ms->dt_compatible);
    g_free(ms->firmware);
    g_free(ms->memory_encryption);
}

const TypeRegistration machine_info = {
    .name = TYPE_MACHINE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Machine),
    .instance_init = machine_initfn,
    .instance_finalize = machine_finalize,
    .abstract = true,
    .class_size = sizeof(MachineClass),
    .class_init = machine_class_init,
    .class_base_init = machine_class_base_init,
    .class_finalize = machine_class_finalize,
};

void machine_register_types()
{
    type_register_static(&machine_info);
}

} // namespace

type_init(machine_register_types)

// ---- Operations ----

void machine_class_allow_dynamic_sysbus_dev(MachineClass *mc, const char *type)
{
    auto *item = g_new0(strList, 1);
    item->value = g_strdup(type);
    item->next = mc->allowed_dynamic_sysbus_devices;
    mc->allowed_dynamic_sysbus_devices = item;
}

void machine_register_compat_props(Machine *machine)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    if (!mc->compat_props) {
        return;
    }
    for (guint i = 0; i < mc->compat_props->len; i++) {
        auto *p = static_cast<GlobalPropertyDefault *>(g_ptr_array_index(mc->compat_props, i));
        // A board's own defaults must never fail.
        p->errp = &error_abort;
        zdev_prop_register_global(p);
    }
}

void machine_run_board_init(Machine *machine)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);

    if (nb_numa_nodes) {
        machine_numa_finish_cpu_init(machine);
    }

    if (mc->valid_cpu_types && machine->cpu_type) {
        ObjectClass *cpu_class = object_class_by_name(machine->cpu_type);
        bool valid = false;
        for (int i = 0; cpu_class && mc->valid_cpu_types[i]; i++) {
            if (object_class_dynamic_cast(cpu_class, mc->valid_cpu_types[i])) {
                valid = true;
                break;
            }
        }
        if (!valid) {
            error_report("Invalid CPU type: %s", machine->cpu_type);
            error_printf("The valid types are: ");
            for (int i = 0; mc->valid_cpu_types[i]; i++) {
                error_printf(i ? ", %s" : "%s", mc->valid_cpu_types[i]);
            }
            error_printf("\n");
            exit(1);
        }
    }

    mc->init(machine);
}

bool machine_usb_enabled(Machine *machine)
{
    return machine->usb;
}

bool machine_kernel_irqchip_allowed(Machine *machine)
{
    return machine->kernel_irqchip_allowed;
}

bool machine_kernel_irqchip_required(Machine *machine)
{
    return machine->kernel_irqchip_required;
}

bool machine_kernel_irqchip_split(Machine *machine)
{
    return machine->kernel_irqchip_split;
}

int machine_kvm_shadow_mem(Machine *machine)
{
    return machine->kvm_shadow_mem;
}

int machine_phandle_start(Machine *machine)
{
    return machine->phandle_start;
}

bool machine_dump_guest_core_enabled(Machine *machine)
{
    return machine->dump_guest_core;
}

bool machine_mem_merge_enabled(Machine *machine)
{
    return machine->mem_merge;
}
