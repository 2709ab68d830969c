// The sound-hardware registry (include/hw/audio/soundhw.h).
#include "util/osdep.h"

#include "hw/audio/soundhw.h"

#include <cstring>

#include "hw/audio/ac97.h"
#include "hw/audio/pcspk.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci.h"
#include "util/error-report.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

struct SoundHw {
    const char *name;
    const char *descr;
    int enabled;
    int isa;
    union {
        int (*init_isa)(ISABus *bus);
        int (*init_pci)(PCIBus *bus);
    } init;
};

constexpr size_t MAX_SOUNDHW = 8;
constexpr size_t LONGEST_NAME_SHOWN = 80;

// A zero entry ends the table.
SoundHw soundhw[MAX_SOUNDHW + 1];
size_t soundhw_count;

SoundHw *next_entry(const char *name, const char *descr)
{
    g_assert(soundhw_count < ARRAY_SIZE(soundhw) - 1);
    SoundHw *c = &soundhw[soundhw_count++];
    c->name = name;
    c->descr = descr;
    c->enabled = 0;
    return c;
}

bool is_help(const char *arg)
{
    return strcmp(arg, "?") == 0 || strcmp(arg, "help") == 0;
}

[[noreturn]] void show_valid_cards(int status)
{
    if (soundhw_count) {
        printf("Valid sound card names (comma separated):\n");
        for (SoundHw *c = soundhw; c->name; c++) {
            printf("%-11s %s\n", c->name, c->descr);
        }
        printf("\n-soundhw all will enable all of the above\n");
    } else {
        printf("Machine has no user-selectable audio hardware (it may or may not have "
               "always-present audio hardware).\n");
    }
    exit(status);
}

// The single bus of the type in the object tree, or null when there is
// none or more than one.
// The machine's one bus of type; nullptr when it has none or several, and
// then *several (when asked) says which.
Object *single_bus(const char *type, bool *several = nullptr)
{
    bool ambiguous = false;
    Object *bus = object_resolve_path_type("", type, &ambiguous);
    if (several) {
        *several = ambiguous;
    }
    return ambiguous ? nullptr : bus;
}

// In the order they list.
void soundhw_register_cards()
{
    pci_register_soundhw("ac97", "Intel 82801AA AC97 Audio", ac97_init);
    isa_register_soundhw("pcspk", "PC speaker", pcspk_audio_init);
}

} // namespace

void isa_register_soundhw(const char *name, const char *descr, int (*init_isa)(ISABus *bus))
{
    SoundHw *c = next_entry(name, descr);
    c->isa = 1;
    c->init.init_isa = init_isa;
}

void pci_register_soundhw(const char *name, const char *descr, int (*init_pci)(PCIBus *bus))
{
    SoundHw *c = next_entry(name, descr);
    c->isa = 0;
    c->init.init_pci = init_pci;
}

void select_soundhw(const char *optarg)
{
    if (is_help(optarg)) {
        show_valid_cards(0);
    }
    if (strcmp(optarg, "all") == 0) {
        for (SoundHw *c = soundhw; c->name; c++) {
            c->enabled = 1;
        }
        return;
    }
    bool bad_card = false;
    for (const char *p = optarg; *p;) {
        const char *e = strchr(p, ',');
        size_t l = e ? size_t(e - p) : strlen(p);
        SoundHw *c = soundhw;
        while (c->name && !(strncmp(c->name, p, l) == 0 && !c->name[l])) {
            c++;
        }
        if (c->name) {
            c->enabled = 1;
        } else if (l > LONGEST_NAME_SHOWN) {
            error_report("Unknown sound card name (too big to show)");
            bad_card = true;
        } else {
            error_report("Unknown sound card name `%.*s'", int(l), p);
            bad_card = true;
        }
        p += l + (e != nullptr);
    }
    if (bad_card) {
        show_valid_cards(1);
    }
}

void soundhw_init()
{
    bool several_pci = false;
    auto *isa_bus = reinterpret_cast<ISABus *>(single_bus(TYPE_ISA_BUS));
    auto *pci_bus = reinterpret_cast<PCIBus *>(single_bus(TYPE_PCI_BUS, &several_pci));
    for (SoundHw *c = soundhw; c->name; c++) {
        if (!c->enabled) {
            continue;
        }
        // Init results are not checked: a card without sound stays silent.
        if (c->isa) {
            if (!isa_bus) {
                error_report("ISA bus not available for %s", c->name);
                exit(1);
            }
            c->init.init_isa(isa_bus);
        } else {
            // A board with several PCI buses (the console's PCI and AGP
            // buses) leaves the choice to -device, which takes bus=.
            if (!pci_bus && several_pci) {
                error_report("PCI bus not available for %s: the board has more than one PCI "
                             "bus; use -device instead",
                             c->name);
                exit(1);
            }
            if (!pci_bus) {
                error_report("PCI bus not available for %s", c->name);
                exit(1);
            }
            c->init.init_pci(pci_bus);
        }
    }
}

type_init(soundhw_register_cards)
