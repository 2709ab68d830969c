// The machine: the emulated board as one object.
//
// Every board is an instance of a concrete subtype of the abstract type
// "machine", created by start-up as the child "machine" of the object root
// ("/machine").  The class record tells start-up everything it needs before
// the board exists (names, CPU limits, defaults, compatibility defaults for
// devices, hooks for board init, reset, hotplug and CPU topology); the
// instance holds the settings of this run, most of them set from -machine
// through the machine properties.
//
// A concrete machine type is named "<name>-machine"; its class gets `name`
// set to the part before the suffix:
//
//     static void xbox_machine_class_init(ObjectClass *klass, void *data)
//     {
//         MachineClass *mc = MACHINE_CLASS(klass);
//         mc->desc = "Microsoft Xbox";
//         mc->init = xbox_init;
//     }
//     static const TypeRegistration xbox_machine_info = {
//         .name = MACHINE_TYPE_NAME("xbox"), .parent = TYPE_MACHINE,
//         .class_init = xbox_machine_class_init,
//     };
//
// Everything here runs on the main thread at start-up or under the big lock.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "util/notify.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zom/object.h"

struct AccelState;
struct Device;
struct HotplugHandler;
struct Machine;
struct MachineClass;
struct NodeInfo;
struct strList;

#define TYPE_MACHINE_SUFFIX "-machine"
#define MACHINE_TYPE_NAME(machinename) (machinename TYPE_MACHINE_SUFFIX)
#define TYPE_MACHINE "machine"

// The node and socket/core/thread ids of one CPU slot.
typedef CpuInstanceProperties CpuSlotProperties;

// One possible CPU of the board.
struct CpuSlot {
    uint64_t arch_id;
    int64_t vcpus_count;
    CpuSlotProperties props;
    // The CPU object plugged into the slot, or null.
    Object *cpu;
    const char *type;
};

// The board's CPU slots; allocated with room for `len` records.
struct CpuSlotList {
    int32_t len;
    CpuSlot cpus[];
};

struct Machine {
    Object parent_obj;

    // Checks the user-created system-bus devices once machine creation is
    // done.
    Notifier sysbus_notifier;

    char *accel;
    // All three written only by "kernel-irqchip".
    bool kernel_irqchip_allowed;
    bool kernel_irqchip_required;
    bool kernel_irqchip_split;
    int32_t kvm_shadow_mem;
    char *dtb;
    char *dumpdtb;
    int32_t phandle_start;
    char *dt_compatible;
    bool dump_guest_core;
    bool mem_merge;
    bool usb;
    // The inverse of the last value written to "usb"; false until one is.
    bool usb_disabled;
    bool igd_gfx_passthru;
    char *firmware;
    bool suppress_vmdesc;
    bool enforce_config_section;
    bool enable_graphics;
    char *memory_encryption;

    // Set by start-up before board init.
    uint64_t ram_size;
    uint64_t maxram_size;
    uint64_t ram_slots;
    const char *boot_order;
    char *kernel_filename;
    char *kernel_cmdline;
    char *initrd_filename;
    const char *cpu_type;
    AccelState *accelerator;
    // Filled by the class's possible_cpu_arch_ids hook; null until then.
    CpuSlotList *possible_cpus;
};

struct MachineClass {
    ObjectClass parent_class;

    // The machine list groups by it.
    const char *family;
    // The type name without "-machine"; owned.
    char *name;
    // A second name that -machine accepts.
    const char *alias;
    const char *desc;

    void (*init)(Machine *machine);
    // Null: start-up resets by running the reset list.
    void (*reset)();
    void (*hot_add_cpu)(const int64_t id, Error **errp);
    // Not used in this system.
    int (*kvm_type)(const char *arg);

    // Default drive interface of -drive, and when non-zero its units per bus.
    int block_default_type;
    int units_per_default_bus;
    int max_cpus;
    int min_cpus;
    int default_cpus;
    // Default devices that start-up leaves out or adds.
    unsigned int no_serial : 1;
    unsigned int no_parallel : 1;
    unsigned int use_virtcon : 1;
    unsigned int use_sclp : 1;
    unsigned int no_floppy : 1;
    unsigned int no_cdrom : 1;
    unsigned int no_sdcard : 1;
    // Non-zero for the machine used when none is named.
    int is_default;
    // Applied to the "machine" option group before the user's options.
    const char *default_machine_opts;
    const char *default_boot_order;
    const char *default_display;
    // GlobalPropertyDefault pointers, registered in order; may be null.
    GPtrArray *compat_props;
    // When set, the hardware version that devices report.
    const char *hw_version;
    uint64_t default_ram_size;
    const char *default_cpu_type;
    bool option_rom_has_mr;
    bool rom_file_has_mr;
    // When non-zero, log2 of the target page size.
    int minimum_page_bits;
    bool has_hotpluggable_cpus;
    // log2 of the alignment of NUMA node memory.
    int numa_mem_align_shift;
    // Ended by a null entry; null: every CPU type is accepted.
    const char **valid_cpu_types;
    // System-bus device types that -device may create; owned texts.
    strList *allowed_dynamic_sysbus_devices;
    bool auto_enable_numa_with_memhp;
    // Splits RAM between the NUMA nodes that have no size.
    void (*numa_auto_assign_ram)(MachineClass *mc, NodeInfo *nodes, int nb_nodes, uint64_t size);

    HotplugHandler *(*get_hotplug_handler)(Machine *machine, Device *dev);
    CpuSlotProperties (*cpu_index_to_instance_props)(Machine *machine, unsigned cpu_index);
    const CpuSlotList *(*possible_cpu_arch_ids)(Machine *machine);
    int64_t (*get_default_cpu_node_id)(const Machine *machine, int idx);
};

static_assert(std::is_standard_layout_v<Machine> && std::is_trivially_copyable_v<Machine>);
static_assert(std::is_standard_layout_v<MachineClass> &&
              std::is_trivially_default_constructible_v<MachineClass> &&
              std::is_trivially_copyable_v<MachineClass>);
static_assert(offsetof(Machine, parent_obj) == 0 && offsetof(MachineClass, parent_class) == 0);

#define MACHINE(obj) OBJECT_CHECK(Machine, (obj), TYPE_MACHINE)
#define MACHINE_CLASS(klass) OBJECT_CLASS_CHECK(MachineClass, (klass), TYPE_MACHINE)
#define MACHINE_GET_CLASS(obj) OBJECT_GET_CLASS(MachineClass, (obj), TYPE_MACHINE)

// The machine of this run, set by start-up when it creates it; null before.
extern Machine *current_machine;

// Completes the NUMA mapping of the CPU slots, checks the CPU type and runs
// the board's init hook.  A wrong CPU type or a NUMA error ends the program
// with status 1.
void machine_run_board_init(Machine *machine);
// Registers the class's compat_props as global defaults, in array order.
void machine_register_compat_props(Machine *machine);
// Lets -device create system-bus devices of the type on machines of mc.
void machine_class_allow_dynamic_sysbus_dev(MachineClass *mc, const char *type);
// One record for each CPU slot, last slot first; the caller frees the list.
HotpluggableCPUList *machine_query_hotpluggable_cpus(Machine *machine);
// Puts every CPU slot that matches the ids of props (which must carry a
// node-id) on that node.
void machine_set_cpu_numa_node(Machine *machine, const CpuSlotProperties *props, Error **errp);

bool machine_usb_enabled(Machine *machine);
bool machine_kernel_irqchip_allowed(Machine *machine);
bool machine_kernel_irqchip_required(Machine *machine);
bool machine_kernel_irqchip_split(Machine *machine);
int machine_kvm_shadow_mem(Machine *machine);
int machine_phandle_start(Machine *machine);
bool machine_dump_guest_core_enabled(Machine *machine);
bool machine_mem_merge_enabled(Machine *machine);
