// The HAX driver's operations: the three kinds of device and every control
// call of the accelerator, each with its record and its messages.  Nothing
// else in the program talks to the driver.
#include "util/osdep.h"

#include "hax-i386.h"

#include <cstdio>

HaxState hax_global;

namespace {

// The device handle of a vCPU; HAX_INVALID_HANDLE when it has none.
HaxHandle hax_vcpu_get_fd(X86CPU *cpu)
{
    auto *vcpu = static_cast<HaxVcpuState *>(cpu->parent_obj.hax_vcpu);
    return vcpu ? vcpu->fd : HAX_INVALID_HANDLE;
}

bool buffer_too_small(uint32_t error)
{
    return error == HAX_ERROR_INSUFFICIENT_BUFFER || error == HAX_ERROR_MORE_DATA;
}

// A vCPU call with the vCPU's handle: -1 without one, -14 when it fails.
int vcpu_call(X86CPU *cpu, uint32_t code, const void *in, uint32_t in_size, void *out,
              uint32_t out_size)
{
    HaxHandle fd = hax_vcpu_get_fd(cpu);
    if (fd == HAX_INVALID_HANDLE) {
        return -1;
    }
    uint32_t error = 0;
    return hax_device_control(fd, code, in, in_size, out, out_size, &error) ? 0 : -14;
}

} // namespace

HaxHandle hax_open_driver()
{
    uint32_t error = 0;
    HaxHandle fd = hax_device_open(HAX_DEVICE_NAME, &error);
    if (fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Failed to open the HAX device!\n");
        fprintf(stderr, "Open HAX device failed\n");
    }
    return fd;
}

int hax_query_capability(HaxState *hax, HaxCapabilityInfo *cap)
{
    if (hax->fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Invalid fd for hax device!\n");
        return -19;
    }
    uint32_t error = 0;
    if (!hax_device_control(hax->fd, HAX_IOCTL_CAPABILITY, nullptr, 0, cap, sizeof(*cap),
                            &error)) {
        if (buffer_too_small(error)) {
            fprintf(stderr, "hax capability is too long to hold.\n");
        }
        fprintf(stderr, "Failed to get Hax capability:%luu\n", static_cast<unsigned long>(error));
        return -14;
    }
    return 0;
}

int hax_query_version(HaxState *hax, HaxModuleVersion *version)
{
    if (hax->fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Invalid fd for hax device!\n");
        return -19;
    }
    uint32_t error = 0;
    if (!hax_device_control(hax->fd, HAX_IOCTL_VERSION, nullptr, 0, version, sizeof(*version),
                            &error)) {
        if (buffer_too_small(error)) {
            fprintf(stderr, "hax module verion is too long to hold.\n");
        }
        fprintf(stderr, "Failed to get Hax module version:%lu\n",
                static_cast<unsigned long>(error));
        return -14;
    }
    return 0;
}

int hax_create_vm_id(HaxState *hax, uint32_t *vm_id)
{
    if (hax->fd == HAX_INVALID_HANDLE) {
        return -22;
    }
    uint32_t error = 0;
    if (!hax_device_control(hax->fd, HAX_IOCTL_CREATE_VM, nullptr, 0, vm_id, sizeof(*vm_id),
                            &error)) {
        fprintf(stderr, "Failed to create VM. Error code: %lu\n",
                static_cast<unsigned long>(error));
        return -1;
    }
    return 0;
}

char *hax_vm_device_name(int vm_id)
{
    if (vm_id < 0 || vm_id > HAX_MAX_DEVICE_ID) {
        fprintf(stderr, "Too big VM id\n");
        return nullptr;
    }
    return g_strdup_printf("\\\\.\\hax_vm%02d", vm_id);
}

char *hax_vcpu_device_name(int vm_id, int vcpu_id)
{
    if (vm_id < 0 || vm_id > HAX_MAX_DEVICE_ID || vcpu_id < 0 || vcpu_id > HAX_MAX_DEVICE_ID) {
        fprintf(stderr, "Too big vm id %x or vcpu id %x\n", unsigned(vm_id), unsigned(vcpu_id));
        return nullptr;
    }
    return g_strdup_printf("\\\\.\\hax_vm%02d_vcpu%02d", vm_id, vcpu_id);
}

HaxHandle hax_open_vm_device(int vm_id)
{
    g_autofree char *name = hax_vm_device_name(vm_id);
    if (!name) {
        fprintf(stderr, "Failed to open VM. VM name is null\n");
        return HAX_INVALID_HANDLE;
    }
    uint32_t error = 0;
    HaxHandle fd = hax_device_open(name, &error);
    if (fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Open the vm device error:%s, ec:%lu\n", name,
                static_cast<unsigned long>(error));
    }
    return fd;
}

int hax_notify_api_version(HaxHandle vm_fd, HaxApiVersion *version)
{
    if (vm_fd == HAX_INVALID_HANDLE) {
        return -22;
    }
    uint32_t error = 0;
    if (!hax_device_control(vm_fd, HAX_VM_IOCTL_NOTIFY_API_VERSION, version, sizeof(*version),
                            nullptr, 0, &error)) {
        fprintf(stderr, "Failed to notify zyva API version\n");
        return -1;
    }
    return 0;
}

int hax_create_vcpu_id(HaxHandle vm_fd, int vcpu_id)
{
    uint32_t id = uint32_t(vcpu_id);
    uint32_t error = 0;
    if (!hax_device_control(vm_fd, HAX_VM_IOCTL_VCPU_CREATE, &id, sizeof(id), nullptr, 0,
                            &error)) {
        fprintf(stderr, "Failed to create vcpu %x\n", unsigned(vcpu_id));
        return -1;
    }
    return 0;
}

HaxHandle hax_open_vcpu_device(int vm_id, int vcpu_id)
{
    g_autofree char *name = hax_vcpu_device_name(vm_id, vcpu_id);
    if (!name) {
        fprintf(stderr, "Failed to get the devfs\n");
        return HAX_INVALID_HANDLE;
    }
    uint32_t error = 0;
    HaxHandle fd = hax_device_open(name, &error);
    if (fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Failed to open the vcpu devfs\n");
    }
    return fd;
}

int hax_setup_tunnel(HaxVcpuState *vcpu)
{
    HaxTunnelInfo info = {};
    uint32_t error = 0;
    if (!hax_device_control(vcpu->fd, HAX_VCPU_IOCTL_SETUP_TUNNEL, nullptr, 0, &info,
                            sizeof(info), &error)) {
        fprintf(stderr, "Failed to setup the hax tunnel\n");
        return -1;
    }
    if (info.size < HAX_MIN_TUNNEL_SIZE) {
        fprintf(stderr, "Invalid hax tunnel size %x\n", unsigned(info.size));
        return -22;
    }
    vcpu->tunnel = reinterpret_cast<HaxTunnel *>(static_cast<uintptr_t>(info.va));
    vcpu->iobuf = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(info.io_va));
    vcpu->iobuf_size = vcpu->iobuf ? hax_device_io_buffer_size(vcpu->fd) : 0;
    return 0;
}

int hax_run_vcpu(HaxVcpuState *vcpu)
{
    uint32_t error = 0;
    return hax_device_control(vcpu->fd, HAX_VCPU_IOCTL_RUN, nullptr, 0, nullptr, 0, &error) ? 0
                                                                                            : -14;
}

int hax_transfer_regs(X86CPU *cpu, HaxVcpuRegs *regs, int set)
{
    return set ? vcpu_call(cpu, HAX_VCPU_IOCTL_SET_REGS, regs, sizeof(*regs), nullptr, 0)
               : vcpu_call(cpu, HAX_VCPU_IOCTL_GET_REGS, nullptr, 0, regs, sizeof(*regs));
}

int hax_transfer_fpu(X86CPU *cpu, HaxFxLayout *fl, int set)
{
    return set ? vcpu_call(cpu, HAX_VCPU_IOCTL_SET_FPU, fl, sizeof(*fl), nullptr, 0)
               : vcpu_call(cpu, HAX_VCPU_IOCTL_GET_FPU, nullptr, 0, fl, sizeof(*fl));
}

int hax_transfer_msrs(X86CPU *cpu, HaxMsrData *msrs, int set)
{
    // One buffer in and out of both calls.
    return vcpu_call(cpu, set ? HAX_VCPU_IOCTL_SET_MSRS : HAX_VCPU_IOCTL_GET_MSRS, msrs,
                     sizeof(*msrs), msrs, sizeof(*msrs));
}

int hax_inject_vector(X86CPU *cpu, uint32_t vector)
{
    return vcpu_call(cpu, HAX_VCPU_IOCTL_INTERRUPT, &vector, sizeof(vector), nullptr, 0);
}

int hax_register_ram(uint64_t start_va, uint64_t size)
{
    HaxVm *vm = hax_global.vm;
    if (!vm || vm->fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Allocate memory before vm create?\n");
        return -22;
    }
    uint32_t error = 0;
    bool ok;
    if (hax_global.supports_64bit_ramblock) {
        HaxRamBlockInfo info = {.start_va = start_va, .size = size, .reserved = 0};
        ok = hax_device_control(vm->fd, HAX_VM_IOCTL_ADD_RAMBLOCK, &info, sizeof(info), nullptr,
                                0, &error);
    } else {
        // Older drivers take a 32-bit size.
        HaxAllocRamInfo info = {.size = uint32_t(size), .pad = 0, .va = start_va};
        ok = hax_device_control(vm->fd, HAX_VM_IOCTL_ALLOC_RAM, &info, sizeof(info), nullptr, 0,
                                &error);
    }
    if (!ok) {
        fprintf(stderr, "Failed to register RAM block: va=0x%llx, size=0x%llx, method=%s\n",
                static_cast<unsigned long long>(start_va), static_cast<unsigned long long>(size),
                hax_global.supports_64bit_ramblock ? "new" : "legacy");
        return -14;
    }
    return 0;
}

int hax_map_ram(uint64_t start_pa, uint32_t size, uint64_t host_va, uint8_t flags)
{
    HaxVm *vm = hax_global.vm;
    if (!vm) {
        return -22;
    }
    HaxSetRamInfo info = {};
    info.pa_start = start_pa;
    info.size = size;
    info.flags = flags;
    info.va = host_va;
    uint32_t error = 0;
    return hax_device_control(vm->fd, HAX_VM_IOCTL_SET_RAM, &info, sizeof(info), nullptr, 0,
                              &error)
               ? 0
               : -14;
}
