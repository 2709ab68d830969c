// The HAX accelerator's records: the wire format between this program and
// the driver (little-endian, offsets exact), the program's own VM and vCPU
// records, and the driver operations built on the host's control call.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <cstdint>

#include "host/hax-driver.h"
#include "target/i386/cpu.h"

// ---- Devices and control codes ----

inline constexpr const char *HAX_DEVICE_NAME = "\\\\.\\HAX";
// VM and vCPU ids above this have no device name.
inline constexpr int HAX_MAX_DEVICE_ID = 64;
inline constexpr int HAX_MAX_VCPU = 16;

// Device I/O control codes: device type 0x4000, buffered, any access.
constexpr uint32_t hax_control_code(uint32_t function)
{
    return (0x4000u << 16) | (function << 2);
}
inline constexpr uint32_t HAX_IOCTL_VERSION = hax_control_code(0x900);
inline constexpr uint32_t HAX_IOCTL_CREATE_VM = hax_control_code(0x901);
inline constexpr uint32_t HAX_IOCTL_CAPABILITY = hax_control_code(0x910);
inline constexpr uint32_t HAX_VM_IOCTL_VCPU_CREATE = hax_control_code(0x902);
inline constexpr uint32_t HAX_VM_IOCTL_ALLOC_RAM = hax_control_code(0x903);
inline constexpr uint32_t HAX_VM_IOCTL_ADD_RAMBLOCK = hax_control_code(0x913);
inline constexpr uint32_t HAX_VM_IOCTL_SET_RAM = hax_control_code(0x904);
inline constexpr uint32_t HAX_VM_IOCTL_NOTIFY_API_VERSION = hax_control_code(0x910);
inline constexpr uint32_t HAX_VCPU_IOCTL_SETUP_TUNNEL = hax_control_code(0x90b);
inline constexpr uint32_t HAX_VCPU_IOCTL_RUN = hax_control_code(0x906);
inline constexpr uint32_t HAX_VCPU_IOCTL_GET_REGS = hax_control_code(0x90e);
inline constexpr uint32_t HAX_VCPU_IOCTL_SET_REGS = hax_control_code(0x90d);
inline constexpr uint32_t HAX_VCPU_IOCTL_GET_FPU = hax_control_code(0x90a);
inline constexpr uint32_t HAX_VCPU_IOCTL_SET_FPU = hax_control_code(0x909);
inline constexpr uint32_t HAX_VCPU_IOCTL_GET_MSRS = hax_control_code(0x908);
inline constexpr uint32_t HAX_VCPU_IOCTL_SET_MSRS = hax_control_code(0x907);
inline constexpr uint32_t HAX_VCPU_IOCTL_INTERRUPT = hax_control_code(0x90c);
static_assert(HAX_IOCTL_VERSION == 0x40002400 && HAX_VCPU_IOCTL_INTERRUPT == 0x40002430);

// The interface version this program speaks.
inline constexpr uint32_t HAX_CUR_VERSION = 4;
inline constexpr uint32_t HAX_COMPAT_VERSION = 4;

// ---- Records ----

struct HaxModuleVersion {
    uint32_t compat_version;
    uint32_t cur_version;
};
static_assert(sizeof(HaxModuleVersion) == 8);

inline constexpr uint16_t HAX_CAP_STATUS_WORKING = 0x1;
inline constexpr uint16_t HAX_CAP_MEMQUOTA = 0x2;
inline constexpr uint16_t HAX_CAP_UG = 0x4;
inline constexpr uint16_t HAX_CAP_64BIT_RAMBLOCK = 0x8;

struct HaxCapabilityInfo {
    uint16_t wstatus;
    uint16_t winfo;
    uint32_t pad;
    uint64_t mem_quota;
};
static_assert(sizeof(HaxCapabilityInfo) == 16);

struct HaxApiVersion {
    uint32_t cur_version;
    uint32_t compat_version;
};
static_assert(sizeof(HaxApiVersion) == 8);

struct HaxAllocRamInfo {
    uint32_t size;
    uint32_t pad;
    uint64_t va;
};
static_assert(sizeof(HaxAllocRamInfo) == 16);

struct HaxRamBlockInfo {
    uint64_t start_va;
    uint64_t size;
    uint64_t reserved;
};
static_assert(sizeof(HaxRamBlockInfo) == 24);

inline constexpr uint8_t HAX_RAM_INFO_ROM = 0x01;
inline constexpr uint8_t HAX_RAM_INFO_INVALID = 0x80;

struct HaxSetRamInfo {
    uint64_t pa_start;
    uint32_t size;
    uint8_t flags;
    uint8_t pad[3];
    uint64_t va;
};
static_assert(sizeof(HaxSetRamInfo) == 24);

struct HaxTunnelInfo {
    uint64_t va;
    uint64_t io_va;
    uint16_t size;
    uint16_t pad[3];
};
static_assert(sizeof(HaxTunnelInfo) == 24);

inline constexpr uint8_t HAX_IO_OUT = 0;
inline constexpr uint8_t HAX_IO_IN = 1;

struct HaxTunnel {
    uint32_t exit_reason;
    uint32_t pad0;
    uint32_t exit_status;
    uint32_t user_event_pending;
    uint32_t ready_for_interrupt_injection;
    uint32_t request_interrupt_window;
    struct {
        uint8_t direction;
        uint8_t df;
        uint16_t size;
        uint16_t port;
        uint16_t count;
    } pio;
    uint8_t unused[16];
};
static_assert(sizeof(HaxTunnel) == 48 && offsetof(HaxTunnel, pio) == 24);
inline constexpr uint16_t HAX_MIN_TUNNEL_SIZE = 48;

inline constexpr uint8_t HAX_MMIO_READ = 0;
inline constexpr uint8_t HAX_MMIO_WRITE = 1;
inline constexpr uint8_t HAX_MMIO_COPY = 2;

struct HaxFastMmio {
    uint64_t gpa;
    union {
        uint64_t value;
        uint64_t gpa2;
    };
    uint8_t size;
    uint8_t direction;
};
static_assert(offsetof(HaxFastMmio, size) == 16 && offsetof(HaxFastMmio, direction) == 17);

// Access rights of a segment descriptor: type 0-3, S 4, DPL 5-6, P 7,
// AVL 12, L 13, D/B 14, G 15.
struct HaxSegmentDesc {
    uint16_t selector;
    uint16_t unused;
    uint32_t limit;
    uint64_t base;
    uint32_t ar;
    uint32_t ipad;
};
static_assert(sizeof(HaxSegmentDesc) == 24);

struct HaxVcpuRegs {
    uint64_t gpr[16]; // RAX RCX RDX RBX RSP RBP RSI RDI R8-R15
    uint64_t rip;
    uint64_t rflags;
    HaxSegmentDesc cs, ss, ds, es, fs, gs, ldt, tr, gdt, idt;
    uint64_t cr0, cr2, cr3, cr4;
    uint8_t further[96];
};
static_assert(sizeof(HaxVcpuRegs) == 512 && offsetof(HaxVcpuRegs, cs) == 144 &&
              offsetof(HaxVcpuRegs, idt) == 360 && offsetof(HaxVcpuRegs, cr0) == 384);

struct HaxFxLayout {
    uint16_t fcw;
    uint16_t fsw;
    uint8_t ftw;
    uint8_t res1;
    uint16_t fop;
    uint64_t fpu_ip;
    uint64_t fpu_dp;
    uint32_t mxcsr;
    uint32_t mxcsr_mask;
    uint8_t st_mm[8][16];
    uint8_t mmx[8][16];
    uint8_t rest[224];
};
static_assert(sizeof(HaxFxLayout) == 512 && offsetof(HaxFxLayout, mxcsr) == 24 &&
              offsetof(HaxFxLayout, st_mm) == 32 && offsetof(HaxFxLayout, mmx) == 160);

inline constexpr int HAX_MAX_MSR_ARRAY = 32;

struct HaxMsrData {
    uint16_t nr_msr;
    uint16_t done;
    uint16_t pad[2];
    struct {
        uint64_t entry;
        uint64_t value;
    } entries[HAX_MAX_MSR_ARRAY];
};
static_assert(sizeof(HaxMsrData) == 520);

// Exit statuses of the tunnel.
enum HaxExitStatus : uint32_t {
    HAX_EXIT_PORT_IO = 1,
    HAX_EXIT_MMIO = 2,
    HAX_EXIT_REAL_MODE = 3,
    HAX_EXIT_INTERRUPT = 4,
    HAX_EXIT_UNKNOWN_VMEXIT = 5,
    HAX_EXIT_HALT = 6,
    HAX_EXIT_STATE_CHANGE = 7,
    HAX_EXIT_PAUSED = 8,
    HAX_EXIT_FAST_MMIO = 9,
};

// ---- The program's records ----

struct HaxVcpuState {
    HaxHandle fd = HAX_INVALID_HANDLE;
    int vcpu_id = 0;
    HaxTunnel *tunnel = nullptr;
    unsigned char *iobuf = nullptr;
    // What the back-end reports of the I/O buffer: exits are checked
    // against it before their data is touched.
    uint32_t iobuf_size = 0;
};

struct HaxVm {
    HaxHandle fd = HAX_INVALID_HANDLE;
    int id = 0;
    HaxVcpuState *vcpus[HAX_MAX_VCPU] = {};
};

struct HaxState {
    HaxHandle fd = HAX_INVALID_HANDLE;
    HaxVm *vm = nullptr;
    uint64_t mem_quota = 0;
    bool supports_64bit_ramblock = false;
};

extern HaxState hax_global;

// ---- Driver operations: 0 on success, negative otherwise ----

HaxHandle hax_open_driver();
int hax_query_capability(HaxState *hax, HaxCapabilityInfo *cap);
int hax_query_version(HaxState *hax, HaxModuleVersion *version);
int hax_create_vm_id(HaxState *hax, uint32_t *vm_id);
// Device names, freed by the caller; null for an id above 64.
char *hax_vm_device_name(int vm_id);
char *hax_vcpu_device_name(int vm_id, int vcpu_id);
HaxHandle hax_open_vm_device(int vm_id);
int hax_notify_api_version(HaxHandle vm_fd, HaxApiVersion *version);
int hax_create_vcpu_id(HaxHandle vm_fd, int vcpu_id);
HaxHandle hax_open_vcpu_device(int vm_id, int vcpu_id);
int hax_setup_tunnel(HaxVcpuState *vcpu);
int hax_run_vcpu(HaxVcpuState *vcpu);
// Direction 0 reads from the driver, 1 writes to it.
int hax_transfer_regs(X86CPU *cpu, HaxVcpuRegs *regs, int set);
int hax_transfer_fpu(X86CPU *cpu, HaxFxLayout *fl, int set);
int hax_transfer_msrs(X86CPU *cpu, HaxMsrData *msrs, int set);
int hax_inject_vector(X86CPU *cpu, uint32_t vector);
int hax_register_ram(uint64_t start_va, uint64_t size);
int hax_map_ram(uint64_t start_pa, uint32_t size, uint64_t host_va, uint8_t flags);

// ---- Accelerator pieces ----

// The accelerator's allowed flag: set while "-accel hax" starts and kept
// when it succeeds.
extern std::atomic<bool> hax_allowed;

// The machine start of the accelerator for ram_size bytes of RAM, with its
// closing message: "No accelerator found." or which mode runs.
int hax_accel_start(uint64_t ram_size);

// The start-up of the accelerator for a machine of ram_size bytes: 0, or
// the negative result the start-up messages are printed for.
int hax_start(uint64_t ram_size);
// The VM's vCPU record of cpu_index (creating it in the driver); 0 or -1.
int hax_vcpu_new(int cpu_index);
// Frees the VM when every vCPU slot is empty; -1 otherwise.
int hax_vm_free(HaxVm *vm);
// One pass of runs until an exit that leaves the loop: 1 when the exit was
// fatal, else 0.
int hax_vcpu_hax_exec(X86CPU *cpu);

// Guest-memory mapping: registers the listener and the RAM-block notifier.
void hax_memory_setup();
// Stops listening (for tests that build more than one VM).
void hax_memory_teardown();

// Register synchronisation.
int hax_state_from_driver(X86CPU *cpu);
int hax_state_to_driver(X86CPU *cpu);
// Nothing unless HAX is enabled; push set: to the driver, else from it.
void hax_state_sync(X86CPU *cpu, bool push);
