// The machine-protocol event DEVICE_DELETED.
//
// Stand-in: the generated event emitters replace it.
#pragma once

#include "util/osdep.h"

struct Error;

// Sends {"event": "DEVICE_DELETED", "data": {"device": id, "path": path}};
// "device" only when has_device.  Nothing until the monitor installed its
// emitter.
void zapi_event_send_device_deleted(bool has_device, const char *device, const char *path,
                                    Error **errp);
