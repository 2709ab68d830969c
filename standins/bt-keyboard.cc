// Stand-in for the Bluetooth HID keyboard: this build has no L2CAP layer
// yet, so "-bt device:keyboard" reports that and fails.  The keyboard's own
// file replaces this one.
#include "util/osdep.h"

#include "hw/bt/bt.h"
#include "util/error-report.h"

BtDevice *bt_keyboard_create(BtScatternet *net)
{
    error_report("The Bluetooth keyboard is not available in this build");
    return nullptr;
}
