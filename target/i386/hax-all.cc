// The HAX accelerator: the "hax-accel" type and its start-up checks, the
// VM and vCPU records, the run loop of one vCPU with the handling of every
// exit the driver reports, the injection of external interrupts, and the
// register synchronisation that the rest of the program asks for.
//
// What the driver hands back is bounded before use: a port-I/O exit must
// name 1-, 2- or 4-byte elements that lie inside the I/O buffer, and a
// fast-MMIO exit at most 8 bytes.  Exits this program cannot handle (MMIO
// outside the fast form, real-mode emulation, unknown hardware exits, a
// failed run call, malformed exits) are reached by a guest: they print
// their message and the register dump, then stop the machine in the
// internal-error run state instead of ending the process.
#include "util/osdep.h"

#include "hax-i386.h"

#include <atomic>
#include <cstdio>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/core/cpu.h"
#include "hw/i386/pc.h"
#include "hw/reset.h"
#include "hw/i386/apic.h"
#include "target/i386/cpu-events.h"
#include "sysemu/accel.h"
#include "sysemu/cpus.h"
#include "sysemu/hax.h"
#include "sysemu/runstate.h"
#include "util/fprintf-fn.h"
#include "util/main-loop.h"
#include "util/module.h"

std::atomic<bool> hax_allowed{false};

namespace {

HaxVcpuState *vcpu_state(CPUState *cpu)
{
    return static_cast<HaxVcpuState *>(cpu->hax_vcpu);
}

X86CPU *x86_cpu(CPUState *cpu)
{
    return reinterpret_cast<X86CPU *>(cpu);
}

// ---- Start-up ----

int hax_check_capability(HaxState *hax)
{
    HaxCapabilityInfo cap = {};
    int ret = hax_query_capability(hax, &cap);
    if (ret != 0) {
        return ret;
    }
    if (!(cap.wstatus & HAX_CAP_STATUS_WORKING)) {
        return -6;
    }
    if (!(cap.winfo & HAX_CAP_UG)) {
        fprintf(stderr, "UG mode is not supported by the hardware.\n");
        return -129;
    }
    hax->supports_64bit_ramblock = cap.winfo & HAX_CAP_64BIT_RAMBLOCK;
    if ((cap.wstatus & HAX_CAP_MEMQUOTA) && cap.mem_quota < hax->mem_quota) {
        fprintf(stderr, "The VM memory needed exceeds the driver limit.\n");
        return -28;
    }
    return 0;
}

int hax_check_version(HaxState *hax)
{
    HaxModuleVersion version = {};
    if (hax_query_version(hax, &version) < 0) {
        return -22;
    }
    if (version.cur_version < HAX_COMPAT_VERSION) {
        fprintf(stderr, "Incompatible HAX module version %d,", int(version.cur_version));
        fprintf(stderr, "requires minimum version %d\n", int(HAX_COMPAT_VERSION));
        return -22;
    }
    if (version.compat_version > HAX_CUR_VERSION) {
        fprintf(stderr, "Incompatible ZYVA HAX API version %x,", HAX_CUR_VERSION);
        fprintf(stderr, "requires minimum HAX API version %x\n", version.compat_version);
        return -22;
    }
    return 0;
}

HaxVm *hax_vm_new(HaxState *hax)
{
    auto *vm = new HaxVm();
    uint32_t id = 0;
    int ret = hax_create_vm_id(hax, &id);
    if (ret < 0) {
        fprintf(stderr, "Failed to create vm %x\n", unsigned(ret));
        delete vm;
        hax->vm = nullptr;
        return nullptr;
    }
    vm->id = int(id);
    vm->fd = hax_open_vm_device(vm->id);
    if (vm->fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Failed to open vm %d\n", vm->id);
        delete vm;
        hax->vm = nullptr;
        return nullptr;
    }
    hax->vm = vm;
    return vm;
}

void hax_interrupt_hook(CPUState *cpu, uint32_t mask)
{
    std::atomic_ref(cpu->interrupt_request).fetch_or(mask);
    if (!zyva_cpu_is_self(cpu)) {
        zyva_cpu_kick(cpu);
    }
}

void hax_cleanup(HaxState *hax)
{
    if (hax->vm) {
        hax_vm_free(hax->vm);
    }
    if (hax->fd != HAX_INVALID_HANDLE) {
        hax_device_close(hax->fd);
        hax->fd = HAX_INVALID_HANDLE;
    }
}

int hax_accel_init_machine(Machine *ms)
{
    return hax_accel_start(ms->ram_size);
}

void hax_accel_class_init(ObjectClass *oc, void *data)
{
    AccelClass *ac = ACCEL_CLASS(oc);
    ac->name = "HAX";
    ac->init_machine = hax_accel_init_machine;
    ac->allowed = &hax_allowed;
}

const TypeRegistration hax_accel_type = {
    .name = ACCEL_CLASS_NAME("hax"),
    .parent = TYPE_ACCEL,
    .class_init = hax_accel_class_init,
};

void hax_type_init()
{
    type_register_static(&hax_accel_type);
}

// ---- vCPUs ----

void hax_vcpu_free(HaxVm *vm, HaxVcpuState *vcpu, int id)
{
    hax_device_close(vcpu->fd);
    if (vm->vcpus[id] == vcpu) {
        vm->vcpus[id] = nullptr;
    }
    delete vcpu;
}

void hax_reset_tunnel_flags(void *opaque)
{
    HaxVm *vm = hax_global.vm;
    if (!vm) {
        return;
    }
    for (HaxVcpuState *vcpu : vm->vcpus) {
        if (vcpu && vcpu->tunnel) {
            vcpu->tunnel->user_event_pending = 0;
            vcpu->tunnel->ready_for_interrupt_injection = 0;
        }
    }
}

// ---- Exits ----

// False when a port-I/O exit names elements of a size no port has, or
// more bytes than the I/O buffer holds.
bool hax_port_io_valid(const HaxVcpuState *vcpu)
{
    const auto &pio = vcpu->tunnel->pio;
    if (pio.size != 1 && pio.size != 2 && pio.size != 4) {
        return false;
    }
    return vcpu->iobuf && uint64_t(pio.size) * pio.count <= vcpu->iobuf_size;
}

int hax_port_io(HaxVcpuState *vcpu)
{
    if (!hax_port_io_valid(vcpu)) {
        const auto &pio = vcpu->tunnel->pio;
        fprintf(stderr, "HAX: invalid port I/O exit: port %#x, %u elements of %u bytes\n",
                pio.port, pio.count, pio.size);
        return -1;
    }
    const auto &pio = vcpu->tunnel->pio;
    const bool is_write = pio.direction == HAX_IO_OUT;
    const int step = pio.df ? -int(pio.size) : int(pio.size);
    unsigned char *p = vcpu->iobuf + (pio.df ? size_t(pio.size) * pio.count - pio.size : 0);
    for (unsigned i = 0; i < pio.count; i++, p += step) {
        address_space_rw(&address_space_io, pio.port, MEMTXATTRS_UNSPECIFIED, p, pio.size,
                         is_write);
    }
    return 0;
}

int hax_fast_mmio(HaxVcpuState *vcpu)
{
    if (!vcpu->iobuf || vcpu->iobuf_size < sizeof(HaxFastMmio)) {
        fprintf(stderr, "HAX: fast MMIO exit without an I/O buffer\n");
        return -1;
    }
    auto *mmio = reinterpret_cast<HaxFastMmio *>(vcpu->iobuf);
    if (mmio->size > 8 || mmio->direction > HAX_MMIO_COPY) {
        fprintf(stderr, "HAX: invalid fast MMIO exit: %u bytes, direction %u\n", mmio->size,
                mmio->direction);
        return -1;
    }
    if (mmio->direction == HAX_MMIO_COPY) {
        uint64_t value = 0;
        address_space_rw(&address_space_memory, mmio->gpa, MEMTXATTRS_UNSPECIFIED,
                         reinterpret_cast<uint8_t *>(&value), mmio->size, false);
        address_space_rw(&address_space_memory, mmio->gpa2, MEMTXATTRS_UNSPECIFIED,
                         reinterpret_cast<uint8_t *>(&value), mmio->size, true);
    } else {
        address_space_rw(&address_space_memory, mmio->gpa, MEMTXATTRS_UNSPECIFIED,
                         reinterpret_cast<uint8_t *>(&mmio->value), mmio->size,
                         mmio->direction == HAX_MMIO_WRITE);
    }
    return 0;
}

void hax_prepare_interrupt(X86CPU *cpu, HaxTunnel *tunnel)
{
    CPUState *cs = &cpu->parent_obj;
    if (tunnel->ready_for_interrupt_injection && (cs->interrupt_request & CPU_INTERRUPT_HARD)) {
        int vector = pc_cpu_get_pic_interrupt(&cpu->env);
        if (vector >= 0) {
            hax_inject_vector(cpu, uint32_t(vector));
            cpu_reset_interrupt(cs, CPU_INTERRUPT_HARD);
        }
    }
    tunnel->request_interrupt_window = (cs->interrupt_request & CPU_INTERRUPT_HARD) ? 1 : 0;
}

void dump_registers(CPUState *cs)
{
    cpu_dump_state(cs, stderr, file_fprintf, 0);
}

// ---- Synchronisation on the vCPU's thread ----

void do_hax_cpu_synchronize_state(CPUState *cpu, RunOnCpuData data)
{
    if (!cpu->vcpu_dirty) {
        hax_state_from_driver(x86_cpu(cpu));
        cpu->vcpu_dirty = true;
    }
}

void do_hax_cpu_synchronize_push(CPUState *cpu, RunOnCpuData data)
{
    hax_state_sync(x86_cpu(cpu), true);
    cpu->vcpu_dirty = false;
}

void do_hax_cpu_synchronize_pre_loadvm(CPUState *cpu, RunOnCpuData data)
{
    cpu->vcpu_dirty = true;
}

} // namespace

type_init(hax_type_init)

int hax_accel_start(uint64_t ram_size)
{
    int ret = hax_start(ram_size);
    if (ret != 0 && ret != -28) {
        fprintf(stderr, "No accelerator found.\n");
    } else {
        fprintf(stdout, "HAX is %s and emulator runs in %s mode.\n",
                ret == 0 ? "working" : "not working", ret == 0 ? "fast virt" : "emulation");
    }
    return ret;
}

bool hax_enabled()
{
    return hax_allowed.load(std::memory_order_relaxed);
}

int hax_vm_free(HaxVm *vm)
{
    for (HaxVcpuState *vcpu : vm->vcpus) {
        if (vcpu) {
            fprintf(stderr, "VCPU should be cleaned before vm clean\n");
            return -1;
        }
    }
    hax_device_close(vm->fd);
    if (hax_global.vm == vm) {
        hax_global.vm = nullptr;
    }
    delete vm;
    return 0;
}

int hax_start(uint64_t ram_size)
{
    HaxState *hax = &hax_global;
    *hax = HaxState();
    hax->mem_quota = ram_size;

    int ret = 0;
    hax->fd = hax_open_driver();
    if (hax->fd == HAX_INVALID_HANDLE) {
        ret = -19;
        goto cleanup;
    }
    ret = hax_check_capability(hax);
    if (ret != 0) {
        if (ret != -28) {
            ret = -22;
        }
        goto cleanup;
    }
    ret = hax_check_version(hax);
    if (ret != 0) {
        goto cleanup;
    }
    if (!hax_vm_new(hax)) {
        fprintf(stderr, "Failed to create HAX VM\n");
        ret = -22;
        goto cleanup;
    }
    hax_memory_setup();
    {
        HaxApiVersion version = {.cur_version = HAX_CUR_VERSION,
                                 .compat_version = HAX_COMPAT_VERSION};
        hax_notify_api_version(hax->vm->fd, &version);
    }
    cpu_interrupt_handler = hax_interrupt_hook;
    return 0;

cleanup:
    hax_cleanup(hax);
    return ret;
}

int hax_vcpu_new(int id)
{
    HaxVm *vm = hax_global.vm;
    if (!vm) {
        fprintf(stderr, "vcpu %x created failed, vm is null\n", unsigned(id));
        return -1;
    }
    if (id < 0 || id >= HAX_MAX_VCPU) {
        // The VM has 16 slots: a vCPU beyond them cannot run under HAX.
        fprintf(stderr, "vcpu %x: HAX runs at most %d vCPUs\n", unsigned(id), HAX_MAX_VCPU);
        return -1;
    }
    if (vm->vcpus[id]) {
        fprintf(stderr, "vcpu %x allocated already\n", unsigned(id));
        return 0;
    }
    auto *vcpu = new HaxVcpuState();
    if (hax_create_vcpu_id(vm->fd, id) < 0) {
        fprintf(stderr, "Failed to create vcpu %x\n", unsigned(id));
        hax_vcpu_free(vm, vcpu, id);
        return -1;
    }
    vcpu->vcpu_id = id;
    vcpu->fd = hax_open_vcpu_device(vm->id, id);
    if (vcpu->fd == HAX_INVALID_HANDLE) {
        fprintf(stderr, "Failed to open the vcpu\n");
        hax_vcpu_free(vm, vcpu, id);
        return -1;
    }
    vm->vcpus[id] = vcpu;
    if (hax_setup_tunnel(vcpu) < 0) {
        fprintf(stderr, "Invalid hax tunnel size\n");
        hax_vcpu_free(vm, vcpu, id);
        return -1;
    }
    return 0;
}

void hax_vcpu_setup(CPUState *cpu)
{
    if (hax_vcpu_new(cpu->cpu_index) < 0) {
        fprintf(stderr, "Failed to create HAX vcpu\n");
        exit(1);
    }
    cpu->hax_vcpu = hax_global.vm->vcpus[cpu->cpu_index];
    cpu->vcpu_dirty = true;
    reset_handler_register(hax_reset_tunnel_flags, nullptr);
}

int hax_vcpu_hax_exec(X86CPU *cpu)
{
    CPUState *cs = &cpu->parent_obj;
    HaxVcpuState *vcpu = vcpu_state(cs);
    if (!hax_enabled() || !vcpu) {
        return 0;
    }
    HaxTunnel *tunnel = vcpu->tunnel;

    cs->halted = 0;
    if (cs->interrupt_request & CPU_INTERRUPT_POLL) {
        cpu_reset_interrupt(cs, CPU_INTERRUPT_POLL);
        apic_poll_irq(cpu->lapic);
    }
    if (cs->interrupt_request & CPU_INTERRUPT_INIT) {
        do_cpu_init(cpu);
        hax_state_to_driver(cpu);
    }
    if (cs->interrupt_request & CPU_INTERRUPT_SIPI) {
        hax_state_from_driver(cpu);
        do_cpu_sipi(cpu);
        hax_state_to_driver(cpu);
    }

    int ret = 0;
    do {
        if (cs->exit_request.load()) {
            ret = 1;
            break;
        }
        hax_prepare_interrupt(cpu, tunnel);

        zyva_mutex_unlock_iothread();
        cpu_exec_start(cs);
        const int run = hax_run_vcpu(vcpu);
        cpu_exec_end(cs);
        zyva_mutex_lock_iothread();

        if (run < 0) {
            fprintf(stderr, "vcpu run failed for vcpu  %x\n", unsigned(vcpu->vcpu_id));
            ret = -1;
            break;
        }

        switch (tunnel->exit_status) {
        case HAX_EXIT_PORT_IO:
            ret = hax_port_io(vcpu);
            break;
        case HAX_EXIT_FAST_MMIO:
            ret = hax_fast_mmio(vcpu);
            break;
        case HAX_EXIT_MMIO:
            fprintf(stderr, "HAX: unsupported MMIO emulation\n");
            ret = -1;
            break;
        case HAX_EXIT_REAL_MODE:
            fprintf(stderr, "HAX: unimplemented real mode emulation\n");
            ret = -1;
            break;
        case HAX_EXIT_INTERRUPT:
        case HAX_EXIT_PAUSED:
            ret = 0;
            break;
        case HAX_EXIT_UNKNOWN_VMEXIT:
            fprintf(stderr, "Unknown VMX exit %x from guest\n", tunnel->exit_reason);
            ret = -1;
            break;
        case HAX_EXIT_HALT:
            if (!(cs->interrupt_request & CPU_INTERRUPT_HARD) &&
                !(cs->interrupt_request & CPU_INTERRUPT_NMI)) {
                // A halt the driver does not wait out: the vCPU thread
                // sleeps until an interrupt arrives.
                cpu->env.eflags |= X86_EFLAGS_IF;
                cs->halted = 1;
                cs->exception_index = EXCP_HLT;
                ret = 1;
            }
            break;
        case HAX_EXIT_STATE_CHANGE:
            fprintf(stdout, "VCPU shutdown request\n");
            zyva_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
            hax_state_from_driver(cpu);
            ret = 1;
            break;
        default:
            fprintf(stderr, "Unknown exit %x from HAX\n", tunnel->exit_status);
            zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            hax_state_from_driver(cpu);
            dump_registers(cs);
            ret = 1;
            break;
        }
    } while (ret == 0);

    if (ret < 0) {
        // An exit the program cannot handle: the state the guest reached,
        // for whoever looks at the stopped machine.
        hax_state_from_driver(cpu);
        dump_registers(cs);
    }

    if (cs->exit_request.load()) {
        cs->exit_request.store(false);
        cs->exception_index = EXCP_INTERRUPT;
    }
    return ret < 0 ? 1 : 0;
}

int hax_run_until_exit(CPUState *cpu)
{
    for (;;) {
        if (cpu->exception_index >= EXCP_INTERRUPT) {
            int ret = cpu->exception_index;
            cpu->exception_index = -1;
            return ret;
        }
        if (hax_vcpu_hax_exec(x86_cpu(cpu))) {
            // The guest reached an exit this program cannot handle: the
            // machine stops where it is, for the monitor to look at.
            vm_stop(RUN_STATE_INTERNAL_ERROR);
            cpu->exception_index = -1;
            return EXCP_INTERRUPT;
        }
    }
}

void hax_cpu_synchronize_state(CPUState *cpu)
{
    run_on_cpu(cpu, do_hax_cpu_synchronize_state, RunOnCpuData{});
}

void hax_cpu_synchronize_post_reset(CPUState *cpu)
{
    run_on_cpu(cpu, do_hax_cpu_synchronize_push, RunOnCpuData{});
}

void hax_cpu_synchronize_post_init(CPUState *cpu)
{
    run_on_cpu(cpu, do_hax_cpu_synchronize_push, RunOnCpuData{});
}

void hax_cpu_synchronize_pre_loadvm(CPUState *cpu)
{
    run_on_cpu(cpu, do_hax_cpu_synchronize_pre_loadvm, RunOnCpuData{});
}
