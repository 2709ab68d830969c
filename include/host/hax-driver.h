// The host's side of the HAX hardware-acceleration driver: devices opened
// by name, one synchronous control call per request with fixed records in
// and out, and the shared areas (tunnel and I/O buffer) of a vCPU device.
//
// The driver is a kernel driver of another operating system: a Linux host
// has none, so the default back-end finds no device (opening fails as a
// missing device does) and every call on a handle fails.  A test installs a
// back-end of its own that answers the calls from their records.
#pragma once

#include "util/osdep.h"

#include <cstdint>

// An open device; HAX_INVALID_HANDLE when none.
using HaxHandle = intptr_t;
inline constexpr HaxHandle HAX_INVALID_HANDLE = -1;

// System error codes the callers look at.
inline constexpr uint32_t HAX_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t HAX_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t HAX_ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t HAX_ERROR_MORE_DATA = 234;

struct HaxDriverOps {
    // Opens the device of this name for reading and writing, unshared; on
    // failure HAX_INVALID_HANDLE and the system error in *error.
    HaxHandle (*open)(const char *name, uint32_t *error);
    void (*close)(HaxHandle handle);
    // One synchronous control call with code; in and out may be the same
    // buffer.  False with the system error in *error on failure.
    bool (*control)(HaxHandle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                    uint32_t out_size, uint32_t *error);
    // The size in bytes of the I/O buffer that the tunnel set-up of this
    // vCPU device handed out; 0 when it has none.
    uint32_t (*io_buffer_size)(HaxHandle vcpu);
};

// Makes ops the back-end of every later call (null: the default, which
// finds no driver); returns the one it replaces.
const HaxDriverOps *hax_driver_install(const HaxDriverOps *ops);

HaxHandle hax_device_open(const char *name, uint32_t *error);
void hax_device_close(HaxHandle handle);
bool hax_device_control(HaxHandle handle, uint32_t code, const void *in, uint32_t in_size,
                        void *out, uint32_t out_size, uint32_t *error);
uint32_t hax_device_io_buffer_size(HaxHandle vcpu);
