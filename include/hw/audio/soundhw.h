// The sound-hardware registry behind -soundhw: sound devices register a
// name, a description and an init for the ISA or the PCI bus; the option
// enables entries while the command line is read, and main initialises
// the enabled ones once the machine is built.
#pragma once

#include "util/osdep.h"

struct ISABus;
struct PCIBus;

// At most eight entries; they list in registration order.
void isa_register_soundhw(const char *name, const char *descr, int (*init_isa)(ISABus *bus));
void pci_register_soundhw(const char *name, const char *descr, int (*init_pci)(PCIBus *bus));

// "help" or "?" lists the entries and exits 0; "all" enables every entry;
// otherwise the comma-separated names enable theirs, and an unknown name
// is reported, the list printed and the program ended with status 1.
void select_soundhw(const char *optarg);
// Runs the init of each enabled entry on the machine's one ISA or PCI bus;
// a missing (or second) bus ends the program with status 1.
void soundhw_init();
