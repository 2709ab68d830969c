// The emulated host controller (partial: being written).
#include "util/osdep.h"

#include "hw/bt/bt.h"
#include "util/error-report.h"

BtHciInterface *bt_new_hci(BtScatternet *net)
{
    error_report("The emulated Bluetooth HCI is not available in this build");
    return nullptr;
}
