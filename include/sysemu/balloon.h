// Device-independent front end of the memory balloon: one registration slot
// for the active balloon device, the commands that drive it, and a flag
// that keeps the device from releasing pages.
#pragma once

#include "util/osdep.h"

struct Error;
struct BalloonInfo;

// Asks the device to bring the guest to `target` bytes.
typedef void BalloonEventFunc(void *opaque, uint64_t target);
// Fills in what the device reports; `info` arrives zeroed.
typedef void BalloonStatusFunc(void *opaque, BalloonInfo *info);

// 0, or -1 (and nothing changes) while a device is registered.
int balloon_handler_add(BalloonEventFunc *event_func, BalloonStatusFunc *stat_func, void *opaque);
// Clears the registration when it belongs to `opaque`; otherwise nothing.
void balloon_handler_remove(void *opaque);
// False, with a DeviceNotActive error, while no device is registered.
bool have_balloon(Error **errp);

bool balloon_is_inhibited();
void balloon_inhibit(bool state);
