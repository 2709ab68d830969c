// Machine selection, the memory size and the vCPU topology.
#include "util/osdep.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "hw/boards.h"
#include "hw/zdev-properties.h"
#include "sysemu/accel.h"
#include "sysemu/machine-select.h"
#include "sysemu/option-groups.h"
#include "sysemu/replay.h"
#include "sysemu/sysemu.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zom/object.h"

// Settles which machine class runs and how much memory and how many CPUs it gets, and publishes
// the results in the globals below. select_machine resolves the class first, because
// set_memory_options and machine_apply_smp take their defaults and limits from it. User values
// come from merged option sets, and a guard makes the set's location current so that messages
// point at the option. Invalid values end the program instead of returning an error. The remaining
// functions set properties on the machine object, register global defaults and list the known
// classes.
uint64_t ram_size;
int smp_cpus = 1;
int max_cpus = 1;
int smp_cores = 1;
int smp_threads = 1;

namespace {

bool is_help_text(const char *s)
{
    return !strcmp(s, "?") || !strcmp(s, "help");
}

const char *type_name(MachineClass *mc)
{
    return object_class_get_name(OBJECT_CLASS(mc));
}

// Makes the set's location current until the guard goes.
class SetLocation {
  public:
    explicit SetLocation(ZyvaOpts *opts)
    {
        loc_push_none(&loc_);
        if (opts) {
            zyva_opts_loc_restore(opts);
        }
    }
    ~SetLocation() { loc_pop(&loc_); }
    // Not copyable, since a copy would pop the location a second time.
    SetLocation(const SetLocation &) = delete;
    SetLocation &operator=(const SetLocation &) = delete;

  private:
    Location loc_;
};

// Collects the registered classes, leaving out abstract types. Only the list cells are freed; the
// classes belong to the type system and stay valid.
std::vector<MachineClass *> machine_classes()
{
    std::vector<MachineClass *> v;
    GSList *list = object_class_get_list(TYPE_MACHINE, false);
    for (GSList *el = list; el; el = el->next) {
        v.push_back(MACHINE_CLASS(static_cast<ObjectClass *>(el->data)));
    }
    g_slist_free(list);
    return v;
}

// With help set, prints the sorted list to stdout and exits with 0; otherwise prints just a hint
// and exits with 1. A machine with an alias gets two lines, the alias first.
[[noreturn]] void machine_list_and_exit(bool help)
{
    if (!help) {
        error_printf("Use -machine help to list supported machines\n");
        exit(1);
    }
    std::vector<MachineClass *> v = machine_classes();
    std::stable_sort(v.begin(), v.end(),
                     [](MachineClass *a, MachineClass *b) { return machine_class_cmp(a, b) < 0; });
    printf("Supported machines are:\n");
    for (MachineClass *mc : v) {
        if (mc->alias) {
            printf("%-20s %s (alias of %s)\n", mc->alias, mc->desc, mc->name);
        }
        printf("%-20s %s%s\n", mc->name, mc->desc, mc->is_default ? " (default)" : "");
    }
    exit(0);
}

// The product of the three counts, or 0 when it is above INT_MAX; each
// count is at most INT_MAX, so no step wraps.
uint64_t topology_product(uint64_t sockets, uint64_t cores, uint64_t threads)
{
    // The check before the second multiplication keeps p at most INT_MAX, so the next product
    // stays below 2^62. For 65536 * 65536 the first product is 2^32 and the result 0. A zero count
    // gives 0 as well, so callers replace zeros before they treat 0 as too large.
    uint64_t p = sockets * cores;
    if (p > INT_MAX) {
        return 0;
    }
    p *= threads;
    return p > INT_MAX ? 0 : p;
}

[[noreturn]] void topology_too_large(uint64_t sockets, uint64_t cores, uint64_t threads)
{
    error_report("cpu topology: sockets (%" PRIu64 ") * cores (%" PRIu64 ") * threads (%" PRIu64
                 ") is above %d",
                 sockets, cores, threads, INT_MAX);
    exit(1);
}

} // namespace

ZyvaOpts *zyva_get_machine_opts()
{
    return zyva_find_opts_singleton("machine");
}

// Matches the full name or the alias, case-sensitively, and returns nullptr when nothing fits.
MachineClass *find_machine(const char *name)
{
    for (MachineClass *mc : machine_classes()) {
        if (!strcmp(mc->name, name) || (mc->alias && !strcmp(mc->alias, name))) {
            return mc;
        }
    }
    return nullptr;
}

// Returns the first class marked as default, or nullptr, which select_machine turns into an error.
MachineClass *find_default_machine()
{
    for (MachineClass *mc : machine_classes()) {
        if (mc->is_default) {
            return mc;
        }
    }
    return nullptr;
}

// Returns only on a match; a help request, an unknown name and a null name all end in
// machine_list_and_exit. The lookup comes first, so a machine actually named "help" would be
// found.
MachineClass *machine_parse(const char *name)
{
    if (name) {
        if (MachineClass *mc = find_machine(name)) {
            return mc;
        }
    }
    bool help = name && is_help_text(name);
    if (name && !help) {
        error_report("unsupported machine type");
    }
    machine_list_and_exit(help);
}

// Never returns null: an explicit type goes through machine_parse, which exits on failure, and a
// missing default is fatal here.
MachineClass *select_machine()
{
    ZyvaOpts *opts = zyva_get_machine_opts();
    SetLocation at(opts);
    const char *type = zyva_opt_get(opts, "type");
    MachineClass *mc = type ? machine_parse(type) : find_default_machine();
    if (!mc) {
        error_report("No machine specified, and there is no default");
        error_printf("Use -machine help to list supported machines\n");
        exit(1);
    }
    return mc;
}

// Sort order for the machine list: classes with a family come first, grouped by family name, and
// those without follow by type name. Inside a family the type names run in descending text order.
int machine_class_cmp(MachineClass *a, MachineClass *b)
{
    // The negations reduce the pointers to present or absent, so this branch is taken when exactly
    // one class has a family; past it, both have one or neither has.
    if (!a->family != !b->family) {
        return a->family ? -1 : 1;
    }
    if (!a->family) {
        return strcmp(type_name(a), type_name(b));
    }
    int r = strcmp(a->family, b->family);
    if (r) {
        return r;
    }
    // Newest versions first.
    return -strcmp(type_name(a), type_name(b));
}

// Returns 1 after printing help and 0 when none was requested, so the caller can tell whether to
// go on.
int machine_help_func(ZyvaOpts *opts, Machine *machine)
{
    if (!zyva_opt_has_help_opt(opts)) {
        return 0;
    }
    std::vector<ObjectProperty *> props;
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, OBJECT(machine));
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        // Properties without a setter cannot be given on the command line, so they are left out.
        if (prop->set) {
            props.push_back(prop);
        }
    }
    // The tables are hashed: sort, so that the list reads the same each run.
    std::sort(props.begin(), props.end(),
              [](ObjectProperty *a, ObjectProperty *b) { return strcmp(a->name, b->name) < 0; });
    const char *name = MACHINE_GET_CLASS(machine)->name;
    for (ObjectProperty *prop : props) {
        error_printf("%s.%s=%s", name, prop->name, prop->type);
        if (prop->description) {
            error_printf(" (%s)\n", prop->description);
        } else {
            error_printf("\n");
        }
    }
    return 1;
}

// Applies one key of the machine set to the machine object passed as opaque. "type" is skipped
// because select_machine has already used it to choose the class.
int machine_set_property(void *opaque, const char *name, const char *value, Error **errp)
{
    if (!strcmp(name, "type")) {
        return 0;
    }
    Object *obj = OBJECT(opaque);
    std::string key(name);
    // Lets users write either form: "foo_bar" sets the property "foo-bar". The value is left
    // untouched.
    std::replace(key.begin(), key.end(), '_', '-');
    Error *local_err = nullptr;
    object_property_parse(obj, value, key.c_str(), &local_err);
    if (local_err) {
        error_report_err(local_err);
        return -1;
    }
    return 0;
}

// Sets ram_size and *maxram_size. *ram_slots is written only when both maxmem and slots are given,
// so the caller must initialise it.
void set_memory_options(uint64_t *ram_slots, uint64_t *maxram_size, MachineClass *mc)
{
    const uint64_t default_ram_size = mc->default_ram_size;
    ZyvaOpts *opts = zyva_find_opts_singleton("memory");
    SetLocation at(opts);

    uint64_t sz = 0;
    if (const char *text = zyva_opt_get(opts, "size")) {
        if (!*text) {
            error_report("missing 'size' option value");
            exit(1);
        }
        sz = zyva_opt_get_size(opts, "size", ram_size);
        // A bare number counts MiB.
        if (g_ascii_isdigit(text[strlen(text) - 1])) {
            // "512" ends in a digit and becomes 512 << 20 bytes, while "512M" was already scaled
            // by the size parser. The check keeps the shift from pushing bits out at the top.
            if (sz > (UINT64_MAX >> 20)) {
                error_report("too large 'size' option value");
                exit(1);
            }
            sz <<= 20;
        }
    }
    // Reached with 0 both when no size was given and for an explicit 0; either way the machine's
    // default applies.
    if (sz == 0) {
        sz = default_ram_size;
    }
    // Rounded up to 8 KiB; a size that would wrap is refused.
    if (sz > UINT64_MAX - 8191) {
        error_report("too large 'size' option value");
        exit(1);
    }
    // 8193 becomes 16384, while 8192 stays as it is.
    sz = (sz + 8191) & ~static_cast<uint64_t>(8191);
    ram_size = sz;
    // Written back so that later readers of the set see the final byte count, not the user's text.
    zyva_opt_set_number(opts, "size", ram_size, &error_abort);
    *maxram_size = ram_size;

    bool has_maxmem = zyva_opt_get(opts, "maxmem") != nullptr;
    bool has_slots = zyva_opt_get(opts, "slots") != nullptr;
    // The two options are valid only together. Extra room above ram_size needs at least one slot,
    // and slots need extra room; maxmem equal to ram_size with 0 slots is accepted and changes
    // nothing.
    if (has_maxmem && has_slots) {
        uint64_t maxmem = zyva_opt_get_size(opts, "maxmem", 0);
        uint64_t slots = zyva_opt_get_number(opts, "slots", 0);
        if (maxmem < ram_size) {
            error_report("invalid value of -m option maxmem: maximum memory size (0x%" PRIx64
                         ") must be at least the initial memory size (0x%" PRIx64 ")",
                         maxmem, ram_size);
            exit(1);
        }
        if (maxmem > ram_size && slots == 0) {
            error_report("invalid value of -m option: maxmem was specified, but no hotplug slots "
                         "were specified");
            exit(1);
        }
        if (maxmem == ram_size && slots) {
            error_report("invalid value of -m option maxmem: memory slots were specified but "
                         "maximum memory size (0x%" PRIx64
                         ") is equal to the initial memory size (0x%" PRIx64 ")",
                         maxmem, ram_size);
            exit(1);
        }
        *maxram_size = maxmem;
        *ram_slots = slots;
    } else if (has_maxmem || has_slots) {
        error_report("invalid -m option value: missing '%s' option", has_maxmem ? "slots" : "maxmem");
        exit(1);
    }
}

// Reads the counts, fills in missing ones and stores the result in the globals. With a null set
// the globals keep what machine_apply_smp put there. A count given as 0 is treated like a missing
// one, except for maxcpus.
void smp_parse(ZyvaOpts *opts)
{
    if (opts) {
        static constexpr const char *keys[] = {"cpus", "sockets", "cores", "threads", "maxcpus"};
        uint64_t v[5];
        for (int i = 0; i < 5; i++) {
            v[i] = zyva_opt_get_number(opts, keys[i], 0);
            // Every count must be an int, so that no product below wraps.
            if (v[i] > INT_MAX) {
                error_report("cpu topology: %s (%" PRIu64 ") is above %d", keys[i], v[i], INT_MAX);
                exit(1);
            }
        }
        uint64_t cpus = v[0], sockets = v[1], cores = v[2], threads = v[3];

        if (cpus == 0 || sockets == 0) {
            sockets = sockets ? sockets : 1;
            cores = cores ? cores : 1;
            threads = threads ? threads : 1;
            // The CPU count follows from the topology: sockets=2,cores=4 with no threads gives 2 *
            // 4 * 1 = 8.
            if (cpus == 0) {
                cpus = topology_product(sockets, cores, threads);
                if (!cpus) {
                    topology_too_large(sockets, cores, threads);
                }
            }
        } else if (cores == 0) {
            threads = threads ? threads : 1;
            uint64_t div = topology_product(sockets, 1, threads);
            if (!div) {
                topology_too_large(sockets, cores, threads);
            }
            // For cpus=8,sockets=2,threads=2, div is 4 and cores 2. With cpus=2,sockets=4 the
            // division gives 0, which is raised to 1; the product 4 is then refused below unless
            // maxcpus is at least 4.
            cores = std::max<uint64_t>(cpus / div, 1);
        } else if (threads == 0) {
            uint64_t div = topology_product(sockets, cores, 1);
            if (!div) {
                topology_too_large(sockets, cores, threads);
            }
            threads = std::max<uint64_t>(cpus / div, 1);
        }
        uint64_t product = topology_product(sockets, cores, threads);
        if (!product) {
            topology_too_large(sockets, cores, threads);
        }
        // Only a fully given topology can fall short of the CPU count; the
        // derived ones never do.
        if (v[0] && v[1] && v[2] && v[3] && product < cpus) {
            error_report("cpu topology: sockets (%" PRIu64 ") * cores (%" PRIu64
                         ") * threads (%" PRIu64 ") < smp_cpus (%" PRIu64 ")",
                         sockets, cores, threads, cpus);
            exit(1);
        }
        // Asks for the text rather than the number, so an explicit maxcpus=0 is not taken as
        // missing: it is below cpus and is refused.
        uint64_t maxcpus = zyva_opt_get(opts, "maxcpus") ? v[4] : cpus;
        if (maxcpus < cpus) {
            error_report("maxcpus must be equal to or greater than smp");
            exit(1);
        }
        if (product > maxcpus) {
            error_report("cpu topology: sockets (%" PRIu64 ") * cores (%" PRIu64
                         ") * threads (%" PRIu64 ") > maxcpus (%" PRIu64 ")",
                         sockets, cores, threads, maxcpus);
            exit(1);
        }
        // The casts cannot truncate: the counts were read as at most INT_MAX, and derived ones
        // never exceed that.
        max_cpus = static_cast<int>(maxcpus);
        smp_cpus = static_cast<int>(cpus);
        smp_cores = static_cast<int>(cores);
        smp_threads = static_cast<int>(threads);
    }
    // Tests the global, so a machine whose default is more than one CPU blocks record/replay even
    // without an option.
    if (smp_cpus > 1) {
        Error *blocker = nullptr;
        error_set_generic(&blocker, "Record/replay feature is not supported for '%s'", "smp");
        replay_add_blocker(blocker);
    }
}

// Loads the machine's defaults before smp_parse, which overwrites them if the user gave a set, and
// then checks the outcome against the class limits. Limits left at 0 are changed to 1 in the class
// itself, so later readers see 1.
void machine_apply_smp(MachineClass *mc)
{
    if (!mc->max_cpus) {
        mc->max_cpus = 1;
    }
    if (!mc->min_cpus) {
        mc->min_cpus = 1;
    }
    if (!mc->default_cpus) {
        mc->default_cpus = 1;
    }
    smp_cpus = mc->default_cpus;
    max_cpus = mc->default_cpus;
    ZyvaOptsList *list = zyva_find_opts("smp-opts");
    ZyvaOpts *opts = list ? list->head.first : nullptr;
    {
        SetLocation at(opts);
        smp_parse(opts);
    }
    // The lower limit applies to the CPUs present at start, the upper one to max_cpus, which also
    // counts CPUs that may be added later.
    if (smp_cpus < mc->min_cpus) {
        error_report("Invalid SMP CPUs %d. The min CPUs supported by machine '%s' is %d", smp_cpus,
                     mc->name, mc->min_cpus);
        exit(1);
    }
    if (max_cpus > mc->max_cpus) {
        error_report("Invalid SMP CPUs %d. The max CPUs supported by machine '%s' is %d", max_cpus,
                     mc->name, mc->max_cpus);
        exit(1);
    }
}

namespace {

// Registers one "global" set as a property default. The strings are not copied here, so the sets
// should stay alive, and the record is not freed after registration.
int global_init_func(void *opaque, ZyvaOpts *opts, Error **errp)
{
    auto *g = g_new0(GlobalPropertyDefault, 1);
    g->driver = zyva_opt_get(opts, "driver");
    g->property = zyva_opt_get(opts, "property");
    g->value = zyva_opt_get(opts, "value");
    g->user_provided = true;
    g->errp = &error_fatal;
    zdev_prop_register_global(g);
    return 0;
}

} // namespace

// User settings are registered after the accelerator's and the machine's compatibility defaults;
// keep this order, since it places them last in the sequence.
void register_global_properties(Machine *machine)
{
    accel_register_compat_props(machine->accelerator);
    machine_register_compat_props(machine);
    zyva_opts_foreach(zyva_find_opts("global"), global_init_func, nullptr, nullptr);
}

// Builds a list the caller owns, with names duplicated so that it can be freed independently of
// the classes. Entries are prepended, so they come out in reverse order of machine_classes.
MachineInfoList *zmp_query_machines(Error **errp)
{
    MachineInfoList *head = nullptr;
    for (MachineClass *mc : machine_classes()) {
        auto *info = g_new0(MachineInfo, 1);
        info->name = g_strdup(mc->name);
        if (mc->alias) {
            info->has_alias = true;
            info->alias = g_strdup(mc->alias);
        }
        if (mc->is_default) {
            info->has_is_default = true;
            info->is_default = true;
        }
        // Reports an unset limit as 1, as machine_apply_smp would treat it, but without changing
        // the class.
        info->cpu_max = mc->max_cpus ? mc->max_cpus : 1;
        info->hotpluggable_cpus = mc->has_hotpluggable_cpus;
        auto *entry = g_new0(MachineInfoList, 1);
        entry->value = info;
        entry->next = head;
        head = entry;
    }
    return head;
}
