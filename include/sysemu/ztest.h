// The ztest protocol: an outside harness drives I/O ports, guest physical
// memory and intercepted interrupt lines over a character device, and, when
// the ztest accelerator runs the machine, the virtual clock.
#pragma once

#include "util/osdep.h"

struct Error;

#define TYPE_ZTEST_ACCEL "ztest-accel"

// The longest reply line in bytes, line feed included: enough for "read" of
// 128 MiB of guest memory (the largest default RAM) in hex.  Requests whose
// reply would be longer get "ERR reply too long ...".
constexpr uint64_t ZTEST_MAX_REPLY = uint64_t(512) << 20;

// Creates the character device "ztest" from chr_spec (the legacy back-end
// syntax) and serves the protocol on it.  log_path: null logs to stderr,
// "none" logs nothing, anything else is opened "w+".  A log that cannot be
// opened fails with "Could not open the ztest log '%s': <reason>" before the
// device is created; a device that cannot be created fails with
// "Failed to initialize device for ztest: \"%s\"".
void ztest_init(const char *chr_spec, const char *log_path, Error **errp);
// True once ztest_init bound the protocol to a device.
bool ztest_has_device();
// True when the ztest accelerator runs the machine: the harness owns the
// virtual clock.
bool ztest_enabled();
