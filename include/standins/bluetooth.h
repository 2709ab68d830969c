// What start-up uses of the Bluetooth core: host controllers, the host's
// virtual HCI and the emulated devices on a scatternet.
//
// Stand-in: this build has no Bluetooth core, so each of these reports that
// and fails; the Bluetooth core replaces this file.
#pragma once

#include "util/osdep.h"

struct HCIInfo;

// A controller from an "hci" text; null after reporting.
HCIInfo *hci_init(const char *str);
// The null controller that devices get when all controllers are taken.
HCIInfo *bt_null_hci();
// Connects the host's virtual HCI to scatternet vlan; false after
// reporting.
bool bt_vhci_attach(int vlan);
// A device of that name on scatternet vlan; false after reporting.
bool bt_device_attach(const char *name, int vlan);
