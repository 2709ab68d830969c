// The bridge between a host controller and the host's virtual-HCI device
// file (Linux's /dev/vhci): H4 packets in both directions.
#pragma once

#include "util/osdep.h"

// Opens a device file for reading and writing: a descriptor, or -1 with
// errno set.  Tests put a socketpair in place of the device files.
using BtVhciOpenFn = int (*)(const char *path);
// Replaces the opener of bt_vhci_init (null: the real files again).
void bt_vhci_set_open_hook(BtVhciOpenFn open_fn);
