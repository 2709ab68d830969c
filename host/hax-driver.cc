// The HAX driver's devices on this host: the default back-end finds no
// driver, a test may install its own.
#include "util/osdep.h"

#include "host/hax-driver.h"

#include <atomic>

namespace {

HaxHandle absent_open(const char *name, uint32_t *error)
{
    *error = HAX_ERROR_FILE_NOT_FOUND;
    return HAX_INVALID_HANDLE;
}

void absent_close(HaxHandle handle) {}

bool absent_control(HaxHandle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                    uint32_t out_size, uint32_t *error)
{
    *error = HAX_ERROR_INVALID_HANDLE;
    return false;
}

uint32_t absent_io_buffer_size(HaxHandle vcpu)
{
    return 0;
}

constexpr HaxDriverOps absent_driver = {
    .open = absent_open,
    .close = absent_close,
    .control = absent_control,
    .io_buffer_size = absent_io_buffer_size,
};

std::atomic<const HaxDriverOps *> driver{&absent_driver};

} // namespace

const HaxDriverOps *hax_driver_install(const HaxDriverOps *ops)
{
    return driver.exchange(ops ? ops : &absent_driver);
}

HaxHandle hax_device_open(const char *name, uint32_t *error)
{
    return driver.load()->open(name, error);
}

void hax_device_close(HaxHandle handle)
{
    if (handle != HAX_INVALID_HANDLE) {
        driver.load()->close(handle);
    }
}

bool hax_device_control(HaxHandle handle, uint32_t code, const void *in, uint32_t in_size,
                        void *out, uint32_t out_size, uint32_t *error)
{
    if (handle == HAX_INVALID_HANDLE) {
        *error = HAX_ERROR_INVALID_HANDLE;
        return false;
    }
    return driver.load()->control(handle, code, in, in_size, out, out_size, error);
}

uint32_t hax_device_io_buffer_size(HaxHandle vcpu)
{
    return vcpu == HAX_INVALID_HANDLE ? 0 : driver.load()->io_buffer_size(vcpu);
}
