// Stand-in for the Bluetooth core (see standins/bluetooth.h).
#include "util/osdep.h"

#include "standins/bluetooth.h"
#include "util/error-report.h"

namespace {

void unavailable()
{
    error_report("Bluetooth(R) support is not available in this build");
}

} // namespace

HCIInfo *hci_init(const char *str)
{
    unavailable();
    return nullptr;
}

HCIInfo *bt_null_hci()
{
    return nullptr;
}

bool bt_vhci_attach(int vlan)
{
    unavailable();
    return false;
}

bool bt_device_attach(const char *name, int vlan)
{
    unavailable();
    return false;
}
