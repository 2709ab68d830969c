// The Service Discovery Protocol server of emulated L2CAP devices: PSM
// 0x0001 with three service records (the server itself, the HID keyboard
// and PnP information), answering ServiceSearch, ServiceAttribute and
// ServiceSearchAttribute requests.  Each channel gets its own server;
// continuation offsets carry all state between requests.
#pragma once

#include "hw/bt/l2cap.h"

inline constexpr int BT_PSM_SDP = 0x0001;

// Offers the SDP server on dev.
void bt_l2cap_sdp_register(BtL2capDevice *dev);
