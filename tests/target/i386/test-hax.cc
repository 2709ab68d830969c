// The HAX accelerator on a fake driver: the back-end answers every control
// call from its records, keeps the registers it is given, and hands out
// scripted exits; it runs no guest code.  The x86 test machine provides the
// CPU, its RAM and the I/O ports.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hax-i386.h"
#include "hw/core/cpu.h"
#include "hw/reset.h"
#include "isa-pic-fixture.h"
#include "sysemu/hax.h"
#include "sysemu/runstate.h"
#include "target/i386/x86-fixture.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// Three separate handle values let a recorded call show which device it went to. vCPU handles
// count up from VCPU_FD, so the device of vCPU 7 is opened as 307.
constexpr HaxHandle DRIVER_FD = 100;
constexpr HaxHandle VM_FD = 200;
constexpr HaxHandle VCPU_FD = 300;
// Size of the fake's I/O buffer and the size it reports to the back-end. It sets the limit for
// port data: 1024 elements of 4 bytes fill it exactly, and 1025 need 4100 bytes and must be
// refused.
constexpr uint32_t IOBUF_SIZE = 4096;

// One control call as the fake received it. The input is copied because the caller's buffer may be
// gone or overwritten by the time a test looks at it; same_buffer notes that input and output were
// one non-null buffer.
struct Call {
    HaxHandle fd;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t out_size;
    bool same_buffer;
};

template <class T> std::vector<uint8_t> bytes_of(const T &v)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    return {p, p + sizeof(T)};
}

// Expected records are spelled out byte by byte, so a change in a record's layout shows up as a
// difference. le32(0x1000) gives 00 10 00 00.
std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The low half goes first, so the eight bytes stand as a little-endian 64-bit field would in
// memory.
std::vector<uint8_t> le64(uint64_t v)
{
    std::vector<uint8_t> b = le32(uint32_t(v));
    std::vector<uint8_t> hi = le32(uint32_t(v >> 32));
    b.insert(b.end(), hi.begin(), hi.end());
    return b;
}

// Joins the parts without padding. A test therefore has to write the pad bytes of a record itself,
// as the {0, 0, 0, 0} in the mapping record below.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The fake driver.  One instance is installed at a time.
struct FakeHax {
    // The driver callbacks are plain functions without a context argument, so they reach the
    // instance through this pointer. It is null while no fake is installed.
    static FakeHax *current;

    HaxModuleVersion version = {.compat_version = 4, .cur_version = 4};
    // A driver with which start-up succeeds; failure tests change single fields of it. The quota
    // of 0 does not stop the start as long as HAX_CAP_MEMQUOTA is absent from wstatus.
    HaxCapabilityInfo capability = {.wstatus = HAX_CAP_STATUS_WORKING,
                                    .winfo = HAX_CAP_UG | HAX_CAP_64BIT_RAMBLOCK,
                                    .pad = 0,
                                    .mem_quota = 0};
    // Handed out by the create-VM call. The back-end builds the device name from it: 1 leads to
    // hax_vm01.
    uint32_t vm_id = 1;
    // The smallest tunnel the back-end accepts; a test shows that 47 is refused.
    uint16_t tunnel_size = 48;
    uint32_t iobuf_size = IOBUF_SIZE;
    // Names whose open fails, with the system error.
    std::map<std::string, uint32_t> failing_opens;
    // Control codes that fail on any device, with the system error.
    std::map<uint32_t, uint32_t> failing_codes;
    // How many MSRs a read reports done (-1: all it was asked for).
    int msrs_done = -1;

    std::vector<std::string> opened;
    std::vector<HaxHandle> closed;
    std::vector<Call> calls;

    // Both buffers are read and written as driver records through casts, hence the alignment. The
    // back-end gets their addresses from the tunnel set-up call, so a scripted exit and the run
    // loop work on the same memory and the fake must outlive the vCPU's use of them.
    alignas(8) uint8_t tunnel[64] = {};
    alignas(8) uint8_t iobuf[IOBUF_SIZE] = {};
    // What the last SET_REGS brought, and what the next GET_REGS returns. Tests read it directly
    // to see what was pushed.
    HaxVcpuRegs regs = {};
    HaxFxLayout fpu = {};
    std::map<uint64_t, uint64_t> msrs;
    // The vCPU the run calls are for, when a test runs one.
    CPUState *cpu = nullptr;
    // Run by each run call, in order: fills the tunnel and the I/O buffer.
    std::deque<std::function<void(FakeHax &)>> exits;
    // Run calls made after the script ran out.
    int unscripted_runs = 0;

    HaxTunnel *tunnel_record() { return reinterpret_cast<HaxTunnel *>(tunnel); }

    // The pointer is set before the callbacks are installed, so no callback can run without an
    // instance. The driver that was in place is kept for the destructor to put back.
    FakeHax()
    {
        current = this;
        previous = hax_driver_install(&ops);
    }
    // The reverse of the constructor: the old driver is back in place before the pointer is
    // cleared, so no callback finds it null.
    ~FakeHax()
    {
        hax_driver_install(previous);
        current = nullptr;
    }

    // Returns copies in call order, so the result stays valid after a test clears the record.
    std::vector<Call> calls_with(uint32_t code) const
    {
        std::vector<Call> out;
        for (const Call &c : calls) {
            if (c.code == code) {
                out.push_back(c);
            }
        }
        return out;
    }

  private:
    const HaxDriverOps *previous;

    // Turns a device name into a handle. The name is recorded before the check for failure, so
    // failed attempts show up in opened too.
    static HaxHandle open(const char *name, uint32_t *error)
    {
        FakeHax &f = *current;
        f.opened.push_back(name);
        auto it = f.failing_opens.find(name);
        if (it != f.failing_opens.end()) {
            *error = it->second;
            return HAX_INVALID_HANDLE;
        }
        const std::string n = name;
        if (n == "\\\\.\\HAX") {
            return DRIVER_FD;
        }
        // A vCPU's name also holds its VM's name, as in hax_vm01_vcpu00, so the vCPU part is what
        // is looked for and the VM is what remains. The last two characters are the vCPU number:
        // "07" gives VCPU_FD + 7.
        if (n.find("_vcpu") != std::string::npos) {
            return VCPU_FD + atoi(n.substr(n.size() - 2).c_str());
        }
        return VM_FD;
    }

    static void close(HaxHandle fd) { current->closed.push_back(fd); }

    // Each call is recorded first, then checked against the codes set to fail, and only then
    // answered. A call that fails is therefore still visible in calls, and its output buffer is
    // left untouched.
    static bool control(HaxHandle fd, uint32_t code, const void *in, uint32_t in_size, void *out,
                        uint32_t out_size, uint32_t *error)
    {
        FakeHax &f = *current;
        const auto *p = static_cast<const uint8_t *>(in);
        // A null input of size 0 gives an empty vector. The null test keeps a call with neither
        // input nor output from counting as one that uses a single buffer for both.
        f.calls.push_back({fd, code, std::vector<uint8_t>(p, p + in_size), out_size,
                           in != nullptr && in == out});
        auto it = f.failing_codes.find(code);
        if (it != f.failing_codes.end()) {
            *error = it->second;
            return false;
        }
        switch (code) {
        case HAX_IOCTL_VERSION:
            memcpy(out, &f.version, sizeof(f.version));
            return true;
        case HAX_IOCTL_CREATE_VM:
            memcpy(out, &f.vm_id, sizeof(f.vm_id));
            return true;
        case HAX_IOCTL_CAPABILITY: // also the API-version notice on a VM
            // The same code serves two devices. Without this test the notice sent to the VM would
            // have the 16-byte capability record copied to its output pointer.
            if (fd == DRIVER_FD) {
                memcpy(out, &f.capability, sizeof(f.capability));
            }
            return true;
        case HAX_VCPU_IOCTL_SETUP_TUNNEL: {
            HaxTunnelInfo info = {};
            // The addresses are those of the fake's own buffers in this process, which the
            // back-end then uses directly.
            info.va = reinterpret_cast<uintptr_t>(f.tunnel);
            info.io_va = reinterpret_cast<uintptr_t>(f.iobuf);
            info.size = f.tunnel_size;
            memcpy(out, &info, sizeof(info));
            return true;
        }
        case HAX_VCPU_IOCTL_SET_REGS:
            memcpy(&f.regs, in, sizeof(f.regs));
            return true;
        case HAX_VCPU_IOCTL_GET_REGS:
            memcpy(out, &f.regs, sizeof(f.regs));
            return true;
        case HAX_VCPU_IOCTL_SET_FPU:
            memcpy(&f.fpu, in, sizeof(f.fpu));
            return true;
        case HAX_VCPU_IOCTL_GET_FPU:
            memcpy(out, &f.fpu, sizeof(f.fpu));
            return true;
        case HAX_VCPU_IOCTL_SET_MSRS: {
            const auto *md = static_cast<const HaxMsrData *>(in);
            // Values pile up over several calls: an MSR that this list does not name keeps what an
            // earlier call stored.
            for (int i = 0; i < md->nr_msr; i++) {
                f.msrs[md->entries[i].entry] = md->entries[i].value;
            }
            return true;
        }
        case HAX_VCPU_IOCTL_GET_MSRS: {
            // The count and the MSR numbers are read from the output buffer. That works because
            // the caller passes its filled-in list as both input and output.
            auto *md = static_cast<HaxMsrData *>(out);
            for (int i = 0; i < md->nr_msr; i++) {
                // An MSR that was never set reads as 0, since the map lookup creates the missing
                // entry with that value.
                md->entries[i].value = f.msrs[md->entries[i].entry];
            }
            // With msrs_done at 2 the values of later entries are filled in all the same and just
            // reported as not done. A caller that ignores the count would take them over, which a
            // test can then notice.
            md->done = uint16_t(f.msrs_done < 0 ? md->nr_msr : f.msrs_done);
            return true;
        }
        case HAX_VCPU_IOCTL_RUN:
            // A run call that is set to fail has returned further up, so it takes nothing from the
            // script.
            if (f.exits.empty()) {
                // Out of script: end the pass as a pause of the machine
                // would.
                ADD_FAILURE() << "run call without a scripted exit";
                // A loop that ignores the pause must not spin for ever:
                // the second unscripted call fails like a broken driver.
                if (++f.unscripted_runs > 1) {
                    return false;
                }
                f.tunnel_record()->exit_status = HAX_EXIT_INTERRUPT;
                if (f.cpu) {
                    f.cpu->exit_request.store(true);
                }
                return true;
            }
            // The function is called while it is still in the queue and removed afterwards;
            // removing it first would destroy it before the call.
            f.exits.front()(f);
            f.exits.pop_front();
            return true;
        // Calls with no case of their own, such as mapping RAM, creating a vCPU or injecting an
        // interrupt, just succeed. Tests check them through the record in calls.
        default:
            return true;
        }
    }

    static uint32_t io_buffer_size(HaxHandle vcpu) { return current->iobuf_size; }

    // The table has static storage, so the pointer handed to hax_driver_install stays valid for as
    // long as the driver is installed.
    static constexpr HaxDriverOps ops = {
        .open = open,
        .close = close,
        .control = control,
        .io_buffer_size = io_buffer_size,
    };
};

FakeHax *FakeHax::current = nullptr;

// Frees what a start-up made: vCPU records, the VM, the listener.
void hax_teardown(CPUState *cs)
{
    // Null after a start-up that failed or an earlier teardown. Nothing is freed then, but the
    // globals are still put back, so a second call does no harm.
    HaxVm *vm = hax_global.vm;
    if (vm) {
        // The listener goes first, because taking it out sends unmap calls that still need the VM.
        hax_memory_teardown();
        // Taken by reference so that the slot itself becomes null, and hax_vm_free gets a VM
        // without pointers to deleted records.
        for (HaxVcpuState *&v : vm->vcpus) {
            delete v;
            v = nullptr;
        }
        hax_vm_free(vm);
    }
    if (cs) {
        // The CPU must not keep a pointer to a vCPU record that has just been deleted.
        cs->hax_vcpu = nullptr;
    }
    // The accelerator's state is global to the program, so without this one test's capability
    // flags and VM would carry over into the next.
    hax_global = HaxState();
    hax_allowed.store(false);
}

struct Captured {
    std::string out;
    std::string err;
    int ret;
};

// Runs fn, which has to return something that converts to int, and gathers what it prints.
// Captures must not be nested, as gtest allows one per stream at a time.
template <class F> Captured capture(F &&fn)
{
    // Text still buffered from before would otherwise be written out during the capture and count
    // as fn's output.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int ret = fn();
    fflush(stdout);
    Captured c;
    c.ret = ret;
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
}

// ---- Start-up ----

class HaxStartTest : public ::testing::Test {
  protected:
    X86Machine m{1 << 20};
    // Derived fixtures may have torn down already while their fake driver was alive. hax_teardown
    // then finds no VM and merely resets the globals again.
    ~HaxStartTest() override
    {
        zyva_mutex_lock_iothread();
        hax_teardown(m.cs());
        zyva_mutex_unlock_iothread();
    }

    // Takes and releases the lock itself, so callers must not hold it. ram_size is just the figure
    // given to hax_accel_start; the machine's own RAM stays at 1 MiB, and the failure tests pass 2
    // MiB to exceed a quota.
    Captured start(uint64_t ram_size = 1 << 20)
    {
        zyva_mutex_lock_iothread();
        Captured c = capture([&] { return hax_accel_start(ram_size); });
        zyva_mutex_unlock_iothread();
        return c;
    }
};

TEST_F(HaxStartTest, WithoutADriverNoAcceleratorIsFound)
{
    // No fake is made here, so the program's own default driver answers the open. The expected -19
    // is -ENODEV.
    Captured c = start();
    EXPECT_EQ(c.ret, -19);
    EXPECT_EQ(c.err, "Failed to open the HAX device!\nOpen HAX device failed\nNo accelerator found.\n");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(hax_global.vm, nullptr);
}

TEST_F(HaxStartTest, EveryStartUpCallSendsItsRecord)
{
    FakeHax fake;
    Captured c = start();
    ASSERT_EQ(c.ret, 0) << c.err;
    EXPECT_EQ(c.out, "HAX is working and emulator runs in fast virt mode.\n");
    EXPECT_EQ(fake.opened, (std::vector<std::string>{"\\\\.\\HAX", "\\\\.\\hax_vm01"}));

    // A lower bound, because the number of mapping calls in between is checked separately.
    // Capability, version and VM creation have fixed places at the start, and the notice is found
    // from the end.
    ASSERT_GE(fake.calls.size(), 4u);
    EXPECT_EQ(fake.calls[0].fd, DRIVER_FD);
    EXPECT_EQ(fake.calls[0].code, 0x40002440u);
    EXPECT_EQ(fake.calls[0].out_size, 16u);
    EXPECT_EQ(fake.calls[1].code, 0x40002400u);
    EXPECT_EQ(fake.calls[1].out_size, 8u);
    EXPECT_EQ(fake.calls[2].code, 0x40002404u);
    EXPECT_EQ(fake.calls[2].out_size, 4u);
    // Registering the listener mapped the machine's RAM; then the API
    // version {4, 4} went to the VM.
    const Call &notice = fake.calls.back();
    EXPECT_EQ(notice.fd, VM_FD);
    EXPECT_EQ(notice.code, 0x40002440u);
    EXPECT_EQ(notice.in, cat({le32(4), le32(4)}));
    const auto maps = fake.calls_with(0x40002410);
    ASSERT_EQ(maps.size(), 1u);
    // Guest address 0, size 1 MiB, one flags byte of 0 with three pad bytes, then the host address
    // of the RAM: 8 + 4 + 4 + 8 = 24 bytes.
    EXPECT_EQ(maps[0].in, cat({le64(0), le32(1 << 20), {0, 0, 0, 0},
                               le64(reinterpret_cast<uintptr_t>(m.ram()))}));
    // Follows from HAX_CAP_64BIT_RAMBLOCK in the fake's winfo. The flag chooses between the two
    // RAM registration records.
    EXPECT_TRUE(hax_global.supports_64bit_ramblock);

    // The vCPU: created by id, opened by name, its tunnel set up.
    fake.calls.clear();
    zyva_mutex_lock_iothread();
    ASSERT_EQ(hax_vcpu_new(0), 0);
    zyva_mutex_unlock_iothread();
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].fd, VM_FD);
    EXPECT_EQ(fake.calls[0].code, 0x40002408u);
    EXPECT_EQ(fake.calls[0].in, le32(0));
    // The name ends in 00, so the fake returned VCPU_FD + 0. The tunnel call goes to the vCPU's
    // device, while the creation before it went to the VM's.
    EXPECT_EQ(fake.calls[1].fd, VCPU_FD);
    EXPECT_EQ(fake.calls[1].code, 0x4000242cu);
    EXPECT_EQ(fake.calls[1].out_size, 24u);
    EXPECT_EQ(fake.opened.back(), "\\\\.\\hax_vm01_vcpu00");
    EXPECT_EQ(hax_global.vm->vcpus[0]->iobuf_size, IOBUF_SIZE);
}

TEST_F(HaxStartTest, RamRegistrationRecords)
{
    FakeHax fake;
    ASSERT_EQ(start().ret, 0);
    fake.calls.clear();
    zyva_mutex_lock_iothread();
    EXPECT_EQ(hax_register_ram(0x7f0000001000, 0x123456789), 0);
    // Clearing the flag by hand sends the next registration down the legacy path without a second
    // start-up.
    hax_global.supports_64bit_ramblock = false;
    // The legacy record holds 32 bits of the size: 4 GiB + 4 KiB is 4 KiB.
    EXPECT_EQ(hax_register_ram(0x7f0000002000, 0x100001000), 0);
    zyva_mutex_unlock_iothread();
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].code, 0x4000244cu);
    EXPECT_EQ(fake.calls[0].in, cat({le64(0x7f0000001000), le64(0x123456789), le64(0)}));
    EXPECT_EQ(fake.calls[1].code, 0x4000240cu);
    // The size 0x100001000 leaves 0x1000 in its low 32 bits; 32 zero bits follow, and the address
    // comes last. The 64-bit record above puts the address first.
    EXPECT_EQ(fake.calls[1].in, cat({le32(0x1000), le32(0), le64(0x7f0000002000)}));

    fake.failing_codes[0x4000240c] = 5;
    zyva_mutex_lock_iothread();
    Captured c = capture([] { return hax_register_ram(0x1000, 0x2000); });
    zyva_mutex_unlock_iothread();
    EXPECT_LT(c.ret, 0);
    EXPECT_EQ(c.err, "Failed to register RAM block: va=0x1000, size=0x2000, method=legacy\n");
}

// One way for start-up to fail: setup spoils a working fake, and the rest is what start-up must
// return and print. The texts are compared in full, so added or missing messages count as
// failures.
struct StartFailure {
    const char *name;
    std::function<void(FakeHax &)> setup;
    int ret;
    const char *err;
    const char *out = "";
};

// gtest finds this by argument-dependent lookup and names the case in its output, where it would
// otherwise dump the bytes of the structure.
void PrintTo(const StartFailure &c, std::ostream *os)
{
    *os << c.name;
}

class HaxStartFailureTest : public HaxStartTest,
                            public ::testing::WithParamInterface<StartFailure> {};

TEST_P(HaxStartFailureTest, ReportsAndLeavesNothingOpen)
{
    const StartFailure &f = GetParam();
    FakeHax fake;
    // Has to come before the start, which reads the fake's settings as it makes its calls.
    f.setup(fake);
    // 2 MiB is above the 1 MiB quota of the first row; the other rows do not set a quota.
    Captured c = start(2 << 20);
    EXPECT_EQ(c.ret, f.ret);
    EXPECT_EQ(c.err, f.err);
    EXPECT_EQ(c.out, f.out);
    EXPECT_EQ(hax_global.vm, nullptr);
    // The driver handle was closed by the clean-up.
    EXPECT_NE(std::find(fake.closed.begin(), fake.closed.end(), DRIVER_FD), fake.closed.end());
}

// Each row changes one thing in a driver that otherwise works. Messages stand in the order they
// are printed, from the innermost step outwards to "No accelerator found." The code -22 is -EINVAL
// and -28 is -ENOSPC.
const StartFailure start_failures[] = {
    {"QuotaBelowRam",
     [](FakeHax &f) {
         // The bit is added, not assigned: losing HAX_CAP_STATUS_WORKING would turn this into the
         // DriverNotWorking case.
         f.capability.wstatus |= HAX_CAP_MEMQUOTA;
         f.capability.mem_quota = 1 << 20;
     },
     -28, "The VM memory needed exceeds the driver limit.\n",
     "HAX is not working and emulator runs in emulation mode.\n"},
    {"NoUnrestrictedGuest", [](FakeHax &f) { f.capability.winfo = 0; }, -22,
     "UG mode is not supported by the hardware.\nNo accelerator found.\n"},
    {"DriverNotWorking", [](FakeHax &f) { f.capability.wstatus = 0; }, -22,
     "No accelerator found.\n"},
    {"CapabilityTooLong", [](FakeHax &f) { f.failing_codes[0x40002440] = 122; }, -22,
     "hax capability is too long to hold.\nFailed to get Hax capability:122u\nNo accelerator found.\n"},
    {"CapabilityCallFails", [](FakeHax &f) { f.failing_codes[0x40002440] = 31; }, -22,
     "Failed to get Hax capability:31u\nNo accelerator found.\n"},
    {"VersionTooLong", [](FakeHax &f) { f.failing_codes[0x40002400] = 234; }, -22,
     "hax module verion is too long to hold.\nFailed to get Hax module version:234\n"
     "No accelerator found.\n"},
    {"ModuleVersion3", [](FakeHax &f) { f.version.cur_version = 3; }, -22,
     "Incompatible HAX module version 3,requires minimum version 4\nNo accelerator found.\n"},
    {"DriverNeedsNewerProgram", [](FakeHax &f) { f.version = {5, 6}; }, -22,
     "Incompatible ZYVA HAX API version 4,requires minimum HAX API version 5\n"
     "No accelerator found.\n"},
    {"VmCreationFails", [](FakeHax &f) { f.failing_codes[0x40002404] = 8; }, -22,
     "Failed to create VM. Error code: 8\nFailed to create vm ffffffff\nFailed to create HAX VM\n"
     "No accelerator found.\n"},
    {"VmDeviceMissing", [](FakeHax &f) { f.failing_opens["\\\\.\\hax_vm01"] = 2; }, -22,
     "Open the vm device error:\\\\.\\hax_vm01, ec:2\nFailed to open vm 1\n"
     "Failed to create HAX VM\nNo accelerator found.\n"},
    {"VmIdAbove64", [](FakeHax &f) { f.vm_id = 65; }, -22,
     "Too big VM id\nFailed to open VM. VM name is null\nFailed to open vm 65\n"
     "Failed to create HAX VM\nNo accelerator found.\n"},
};

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Hax, HaxStartFailureTest, ::testing::ValuesIn(start_failures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HaxDeviceNames, IdsUpTo64HaveTwoDigitNames)
{
    g_autofree char *vm64 = hax_vm_device_name(64);
    EXPECT_STREQ(vm64, "\\\\.\\hax_vm64");
    g_autofree char *vcpu = hax_vcpu_device_name(64, 7);
    EXPECT_STREQ(vcpu, "\\\\.\\hax_vm64_vcpu07");
    // capture passes on a single int, so the two null checks are folded into one result.
    Captured c = capture([] {
        g_autofree char *a = hax_vm_device_name(65);
        g_autofree char *b = hax_vcpu_device_name(1, 65);
        return int(a == nullptr && b == nullptr);
    });
    EXPECT_EQ(c.ret, 1);
    // The ids are printed in hexadecimal: vCPU 65 appears as 41.
    EXPECT_EQ(c.err, "Too big VM id\nToo big vm id 1 or vcpu id 41\n");
}

TEST_F(HaxStartTest, TunnelOf47BytesIsRefused)
{
    // The two sizes lie on either side of the limit. Each pass has its own fake, which is gone
    // before the next one is installed.
    for (uint16_t size : {uint16_t(47), uint16_t(48)}) {
        SCOPED_TRACE(size);
        FakeHax fake;
        fake.tunnel_size = size;
        // No start-up is needed: hax_setup_tunnel is given a record made by hand, with just the
        // handle filled in.
        HaxVcpuState vcpu;
        vcpu.fd = VCPU_FD;
        Captured c = capture([&] { return hax_setup_tunnel(&vcpu); });
        if (size == 47) {
            EXPECT_EQ(c.ret, -22);
            // 47 in hexadecimal is 2f.
            EXPECT_EQ(c.err, "Invalid hax tunnel size 2f\n");
            EXPECT_EQ(vcpu.tunnel, nullptr);
        } else {
            EXPECT_EQ(c.ret, 0);
            EXPECT_EQ(vcpu.tunnel, fake.tunnel_record());
        }
    }
}

TEST_F(HaxStartTest, VcpuBeyondTheSixteenSlotsIsRefused)
{
    FakeHax fake;
    ASSERT_EQ(start().ret, 0);
    zyva_mutex_lock_iothread();
    // The slots are numbered 0 to 15, so 16 is the first id beyond them; the message shows it in
    // hexadecimal as 10. The refusal has to come before any call to the driver.
    Captured c = capture([] { return hax_vcpu_new(16); });
    zyva_mutex_unlock_iothread();
    EXPECT_EQ(c.ret, -1);
    EXPECT_EQ(c.err, "vcpu 10: HAX runs at most 16 vCPUs\n");
    EXPECT_TRUE(fake.calls_with(HAX_VM_IOCTL_VCPU_CREATE).empty());
}

// A vCPU that cannot be had ends the program with status 1, not 255.
TEST_F(HaxStartTest, VcpuThatCannotBeCreatedEndsTheProgramWithStatusOne)
{
    // In this style the death test's child process starts the test program anew and runs this test
    // up to the EXPECT_EXIT, instead of forking from a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeHax fake;
    ASSERT_EQ(start().ret, 0);
    zyva_mutex_lock_iothread();
    CPUState *cs = m.cs();
    const int index = cs->cpu_index;
    // An index beyond the slots makes the creation fail in the child. The parent restores the real
    // index before the fixture tears the machine down.
    cs->cpu_index = 16;
    EXPECT_EXIT(hax_vcpu_setup(cs), ::testing::ExitedWithCode(1), "Failed to create HAX vcpu\n");
    cs->cpu_index = index;
    zyva_mutex_unlock_iothread();
}

// ---- Guest-memory mapping ----

struct SetRam {
    uint64_t start;
    uint32_t size;
    uint8_t flags;
    uint64_t va;
    // Compares the four fields, so whole vectors of calls can be checked with one EXPECT_EQ.
    bool operator==(const SetRam &) const = default;
};

std::ostream &operator<<(std::ostream &os, const SetRam &s)
{
    // The flags are converted to int because a uint8_t would be printed as a character. The stream
    // is set back to decimal for whatever gtest prints next.
    return os << "{0x" << std::hex << s.start << " +0x" << s.size << " flags " << int(s.flags)
              << " va 0x" << s.va << std::dec << "}";
}

// Starts the accelerator and then holds the lock for the whole test, so each change of the address
// space reaches the listener and its mapping calls can be read back with set_ram_calls.
class HaxMemoryTest : public HaxStartTest {
  protected:
    FakeHax fake;
    MemoryRegion *sys = get_system_memory();

    HaxMemoryTest()
    {
        // EXPECT, because gtest's ASSERT macros contain a return statement that a constructor does
        // not accept.
        EXPECT_EQ(start().ret, 0);
        fake.calls.clear();
        // Taken after start(), which locks and unlocks by itself. The destructor releases it so
        // that the base destructor can take it again.
        zyva_mutex_lock_iothread();
    }
    ~HaxMemoryTest() override
    {
        // Before the fake goes: unregistering the listener unmaps.
        hax_teardown(m.cs());
        zyva_mutex_unlock_iothread();
    }

    // Decodes the mapping calls made since the last use and empties the record, so each check sees
    // just the effect of the latest change. A bare call throws away calls that are of no interest.
    std::vector<SetRam> set_ram_calls()
    {
        std::vector<SetRam> out;
        for (const Call &c : fake.calls_with(HAX_VM_IOCTL_SET_RAM)) {
            HaxSetRamInfo info;
            EXPECT_EQ(c.in.size(), sizeof(info));
            memcpy(&info, c.in.data(), sizeof(info));
            EXPECT_EQ(info.pad[0] | info.pad[1] | info.pad[2], 0);
            out.push_back({info.pa_start, info.size, info.flags, info.va});
        }
        fake.calls.clear();
        return out;
    }

    uint64_t va(MemoryRegion *mr, uint64_t offset = 0)
    {
        return reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(mr)) + offset;
    }

    MemoryRegion *ram(const char *name, uint64_t size)
    {
        auto *mr = g_new0(MemoryRegion, 1);
        memory_region_init_ram(mr, nullptr, name, size, &error_abort);
        return mr;
    }
};

// 256 MiB, far above the machine's 1 MiB of RAM, so the test regions do not overlap it.
constexpr uint64_t BASE = 0x10000000;

TEST_F(HaxMemoryTest, HolePunchedIntoAMappingUnmapsOnlyTheHole)
{
    MemoryRegion *r = ram("hax-test-1m", 1 << 20);
    memory_region_add_subregion(sys, BASE, r);
    EXPECT_EQ(set_ram_calls(), (std::vector<SetRam>{{BASE, 1 << 20, 0, va(r)}}));

    auto *head = g_new0(MemoryRegion, 1);
    auto *tail = g_new0(MemoryRegion, 1);
    // Each alias sits at the same offset in the region as in the guest range. Both ends therefore
    // keep their host addresses, and the 512 KiB between 256 KiB and 768 KiB is the sole
    // difference.
    memory_region_init_alias(head, nullptr, "hax-test-head", r, 0, 256 << 10);
    memory_region_init_alias(tail, nullptr, "hax-test-tail", r, 768 << 10, 256 << 10);
    // Grouped into one transaction, the removal and the additions reach the listener as a single
    // step from old to new layout. Outside a transaction, removing the region would unmap the
    // whole MiB first.
    memory_region_transaction_begin();
    memory_region_del_subregion(sys, r);
    memory_region_add_subregion(sys, BASE, head);
    memory_region_add_subregion(sys, BASE + (768 << 10), tail);
    memory_region_transaction_commit();
    EXPECT_EQ(set_ram_calls(),
              (std::vector<SetRam>{{BASE + (256 << 10), 512 << 10, HAX_RAM_INFO_INVALID, 0}}));

    memory_region_transaction_begin();
    memory_region_del_subregion(sys, head);
    memory_region_del_subregion(sys, tail);
    memory_region_transaction_commit();
}

TEST_F(HaxMemoryTest, RemovedAndAddedBackUnchangedSendsNothing)
{
    MemoryRegion *r = ram("hax-test-same", 64 << 10);
    memory_region_add_subregion(sys, BASE, r);
    set_ram_calls();
    memory_region_transaction_begin();
    memory_region_del_subregion(sys, r);
    memory_region_add_subregion(sys, BASE, r);
    memory_region_transaction_commit();
    EXPECT_EQ(set_ram_calls(), std::vector<SetRam>{});

    // Made read-only: one map with the ROM flag over the range.
    memory_region_set_readonly(r, true);
    EXPECT_EQ(set_ram_calls(), (std::vector<SetRam>{{BASE, 64 << 10, HAX_RAM_INFO_ROM, va(r)}}));
    memory_region_del_subregion(sys, r);
}

TEST_F(HaxMemoryTest, PartialPagesAreNotMapped)
{
    MemoryRegion *r = ram("hax-test-unaligned", 0x3000);
    // The region covers BASE + 0x800 to BASE + 0x3800. Whole pages lie from BASE + 0x1000 to BASE
    // + 0x3000, which is 0x2000 bytes beginning 0x800 into the host memory.
    memory_region_add_subregion(sys, BASE + 0x800, r);
    // 0x800 bytes lost at the start, the partial page at the end as well.
    EXPECT_EQ(set_ram_calls(), (std::vector<SetRam>{{BASE + 0x1000, 0x2000, 0, va(r, 0x800)}}));
    memory_region_del_subregion(sys, r);
    set_ram_calls();

    MemoryRegion *small = ram("hax-test-no-page", 0x1000);
    // From 0x800 to 0x1800 the region touches two pages and fills neither, so nothing can be
    // mapped although it is a page long.
    memory_region_add_subregion(sys, BASE + 0x800, small);
    EXPECT_EQ(set_ram_calls(), std::vector<SetRam>{});
    memory_region_del_subregion(sys, small);
}

TEST_F(HaxMemoryTest, HugeSectionIsSentInPiecesOfTheSizeLimit)
{
    // Too large for the 32-bit size field of one call. Two pieces of 0xfffff000 bytes leave 0x2000
    // for the third.
    constexpr uint64_t size = uint64_t(8) << 30;
    // Address space only: nothing here touches the memory.
    void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto *r = g_new0(MemoryRegion, 1);
    memory_region_init_ram_ptr(r, nullptr, "hax-test-8g", size, p);
    memory_region_add_subregion(sys, uint64_t(1) << 40, r);
    const auto calls = set_ram_calls();
    ASSERT_EQ(calls.size(), 3u);
    uint64_t at = uint64_t(1) << 40;
    uint64_t total = 0;
    // The pieces must join without gap or overlap in the guest and in the host, so both addresses
    // are followed along with the running total.
    for (const SetRam &c : calls) {
        EXPECT_LE(c.size, 0xfffff000u);
        EXPECT_EQ(c.start, at);
        EXPECT_EQ(c.va, reinterpret_cast<uintptr_t>(p) + (at - (uint64_t(1) << 40)));
        at += c.size;
        total += c.size;
    }
    // The largest multiple of 4 KiB that fits in 32 bits; a size of 0xffffffff would not end on a
    // page boundary.
    EXPECT_EQ(calls[0].size, 0xfffff000u);
    EXPECT_EQ(total, size);
    memory_region_del_subregion(sys, r);
}

const MemoryRegionOps romd_ops = {};

TEST_F(HaxMemoryTest, RomDeviceInRomdModeIsIgnoredWithAWarning)
{
    auto *r = g_new0(MemoryRegion, 1);
    memory_region_init_rom_device_nomigrate(r, nullptr, &romd_ops, nullptr, "hax-test-romd",
                                            0x2000, &error_abort);
    Captured c = capture([&] {
        memory_region_add_subregion(sys, BASE, r);
        return 0;
    });
    // The end address is exclusive: 0x10000000 plus the size of 0x2000.
    EXPECT_NE(c.err.find("Ignoring ROMD region 0x0000000010000000->0x0000000010002000"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(set_ram_calls(), std::vector<SetRam>{});
    memory_region_del_subregion(sys, r);
}

TEST_F(HaxMemoryTest, FailedMappingIsReportedAndTheCommitGoesOn)
{
    fake.failing_codes[HAX_VM_IOCTL_SET_RAM] = 5;
    MemoryRegion *a = ram("hax-test-a", 0x1000);
    MemoryRegion *b = ram("hax-test-b", 0x1000);
    Captured c = capture([&] {
        // Both regions arrive in one commit. Two messages show that the failure of the first
        // mapping does not keep the second from being tried.
        memory_region_transaction_begin();
        memory_region_add_subregion(sys, BASE, a);
        memory_region_add_subregion(sys, BASE + 0x10000, b);
        memory_region_transaction_commit();
        return 0;
    });
    EXPECT_EQ(c.err, "hax_transaction_commit: Failed mapping @0x0000000010000000+0x1000 flags 00\n"
                     "hax_transaction_commit: Failed mapping @0x0000000010010000+0x1000 flags 00\n");
    // Lets the unmap calls of the removals below succeed.
    fake.failing_codes.clear();
    memory_region_del_subregion(sys, a);
    memory_region_del_subregion(sys, b);
}

// ---- Registers and the run loop ----

class HaxVcpuTest : public HaxStartTest {
  protected:
    FakeHax fake;
    CPUState *cs = m.cs();
    CPUX86State *env = m.env();

    HaxVcpuTest()
    {
        EXPECT_EQ(start().ret, 0);
        zyva_mutex_lock_iothread();
        // Switched on for these tests and set back by hax_teardown. The test's own thread plays
        // the vCPU thread, which is why current_cpu is set as well.
        hax_allowed.store(true);
        current_cpu = cs;
        hax_vcpu_setup(cs);
        // Machine creation may have asked the vCPU to leave its loop.
        cs->exit_request.store(false);
        // Lets a run call without a scripted exit ask this CPU to leave its loop.
        fake.cpu = cs;
        // Drops the calls of start-up and vCPU set-up, so a test counts just the calls it causes
        // itself.
        fake.calls.clear();
    }
    ~HaxVcpuTest() override
    {
        // Runs while the fake is still installed, since members are destroyed after this body.
        hax_teardown(cs);
        current_cpu = nullptr;
        cs->stop = false;
        zyva_mutex_unlock_iothread();
    }

    HaxTunnel *tunnel() { return fake.tunnel_record(); }

    void script(std::function<void(FakeHax &)> fn) { fake.exits.push_back(std::move(fn)); }
    // Writes just the status. Other tunnel fields keep what an earlier exit left in them.
    void script_status(uint32_t status)
    {
        script([status](FakeHax &f) { f.tunnel_record()->exit_status = status; });
    }
};

TEST_F(HaxVcpuTest, PushThenFetchGivesTheStateBack)
{
    m.enter_protected(0x12345, 0);
    for (int r = 0; r < 8; r++) {
        // Each register gets its own value, from 0x11111111 to 0x88888888, so two registers
        // swapped on the way would be noticed.
        env->regs[r] = 0x11111111u * uint32_t(r + 1);
    }
    env->eflags = 0x246;
    env->cr[2] = 0xdeadb000;
    env->cr[3] = 0x3000;
    // A top of stack other than 0 shows whether registers and tags are rotated alike in both
    // directions. The status word below is given with its own TOP bits clear.
    env->fptop = 5;
    env->fpus = 0x4001;
    env->fpuc = 0x27f;
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = i & 1;
        env->fpregs[i].d = Float80{0x8000000000000000ull | uint64_t(i), uint16_t(0x3fff + i)};
        env->xmm_regs[i].q[0] = 0x0102030405060708ull * uint64_t(i + 1);
        env->xmm_regs[i].q[1] = ~env->xmm_regs[i].q[0];
    }
    env->mxcsr = 0x1fa0;
    env->sysenter_cs = 0x08;
    env->sysenter_esp = 0x7000;
    env->sysenter_eip = 0xc0001000;
    env->tsc = 0x123456789abcull;
    // The expected values, kept aside because env is wiped between the push and the fetch.
    struct {
        uint32_t regs[8];
        uint32_t cr[5];
        X86SegmentCache segs[6], tr, gdt;
        FpuRegister fpregs[8];
        VectorRegister xmm_regs[8];
    } before;
    memcpy(before.regs, env->regs, sizeof(before.regs));
    memcpy(before.cr, env->cr, sizeof(before.cr));
    memcpy(before.segs, env->segs, sizeof(before.segs));
    before.tr = env->tr;
    before.gdt = env->gdt;
    memcpy(before.fpregs, env->fpregs, sizeof(before.fpregs));
    memcpy(before.xmm_regs, env->xmm_regs, sizeof(before.xmm_regs));

    ASSERT_EQ(hax_state_to_driver(m.cpu()), 0);
    // The MSR list goes in and comes back in one buffer.
    for (const Call &c : fake.calls_with(HAX_VCPU_IOCTL_SET_MSRS)) {
        EXPECT_TRUE(c.same_buffer);
        EXPECT_EQ(c.in.size(), 520u);
        EXPECT_EQ(c.out_size, 520u);
    }
    // 0x9b is a present, accessed, readable code segment with DPL 0. The 0xc in bits 12 to 15
    // stands for 4 KiB granularity and 32-bit default size.
    EXPECT_EQ(fake.regs.cs.ar & 0xff, 0x9bu);
    EXPECT_EQ(fake.regs.cs.ar >> 12, 0xcu);

    // Without this wipe a fetch that did nothing would still pass the comparisons below.
    memset(env->regs, 0, sizeof(env->regs));
    memset(env->segs, 0, sizeof(env->segs));
    memset(env->fpregs, 0, sizeof(env->fpregs));
    memset(env->xmm_regs, 0, sizeof(env->xmm_regs));
    env->eip = env->eflags = env->cr[0] = env->cr[2] = env->cr[3] = 0;
    env->fptop = env->fpus = env->fpuc = env->mxcsr = 0;
    env->sysenter_cs = env->sysenter_esp = env->sysenter_eip = 0;
    env->tsc = 0;
    env->gdt = env->idt = env->tr = {};
    ASSERT_EQ(hax_state_from_driver(m.cpu()), 0);

    EXPECT_EQ(0, memcmp(env->regs, before.regs, sizeof(env->regs)));
    EXPECT_EQ(env->eip, 0x12345u);
    EXPECT_EQ(env->eflags, 0x246u);
    for (int cr : {0, 2, 3, 4}) {
        EXPECT_EQ(env->cr[cr], before.cr[cr]) << "CR" << cr;
    }
    for (int s = 0; s < 6; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(env->segs[s].selector, before.segs[s].selector);
        EXPECT_EQ(env->segs[s].base, before.segs[s].base);
        EXPECT_EQ(env->segs[s].limit, before.segs[s].limit);
        // The DPL the driver keeps is the selector's RPL.
        const uint32_t expect = (before.segs[s].flags & ~X86_DESC_DPL_MASK & 0x00f0ff00) |
                                ((before.segs[s].selector & 3) << X86_DESC_DPL_SHIFT);
        // The mask 0x00f0ff00 leaves out the descriptor bits that hold parts of base and limit,
        // which are compared on their own above.
        EXPECT_EQ(env->segs[s].flags, expect);
    }
    EXPECT_EQ(env->tr.selector, before.tr.selector);
    EXPECT_EQ(env->gdt.base, before.gdt.base);
    EXPECT_EQ(env->gdt.limit, before.gdt.limit);
    EXPECT_EQ(env->fptop, 5u);
    // Bits 11 to 13 hold the top of stack, which may come back merged into the status word as
    // 0x2800 for 5. It is checked through fptop instead.
    EXPECT_EQ(env->fpus & ~0x3800, 0x4001);
    EXPECT_EQ(env->fpuc, 0x27f);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(env->fptags[i], i & 1);
        EXPECT_EQ(env->fpregs[i].d.significand, before.fpregs[i].d.significand);
        EXPECT_EQ(env->fpregs[i].d.sign_exponent, before.fpregs[i].d.sign_exponent);
        EXPECT_EQ(env->xmm_regs[i].q[0], before.xmm_regs[i].q[0]);
        EXPECT_EQ(env->xmm_regs[i].q[1], before.xmm_regs[i].q[1]);
    }
    EXPECT_EQ(env->mxcsr, 0x1fa0u);
    EXPECT_EQ(env->sysenter_cs, 0x08u);
    EXPECT_EQ(env->sysenter_esp, 0x7000u);
    EXPECT_EQ(env->sysenter_eip, 0xc0001000u);
    EXPECT_EQ(env->tsc, 0x123456789abcull);
    // The hidden flags follow the fetched state.
    EXPECT_TRUE(env->hflags & X86_HFLAG_CODE32);
}

TEST_F(HaxVcpuTest, ProtectedModeStackTakesTheCodePrivilege)
{
    m.enter_protected(0x10000, 3);
    env->segs[R_SS].selector = 0x10; // RPL 0 under a CPL 3 CS
    ASSERT_EQ(hax_state_to_driver(m.cpu()), 0);
    EXPECT_EQ(fake.regs.ss.selector & 3, 3);
    // The DPL is in bits 5 and 6 of the access rights. SS has to match the CPL of 3 in both
    // places, its selector's RPL and its DPL.
    EXPECT_EQ((fake.regs.ss.ar >> 5) & 3, 3u);
    EXPECT_EQ((fake.regs.cs.ar >> 5) & 3, 3u);
}

TEST_F(HaxVcpuTest, Vm86SegmentsArePushedAsWritableDataAtDpl3)
{
    m.enter_vm86(0x1234, 0x10);
    env->segs[R_DS].flags = 0; // whatever the cache holds
    ASSERT_EQ(hax_state_to_driver(m.cpu()), 0);
    for (const HaxSegmentDesc *d :
         {&fake.regs.cs, &fake.regs.ds, &fake.regs.es, &fake.regs.fs, &fake.regs.gs, &fake.regs.ss}) {
        // 0xf3 is present, DPL 3, writable and accessed data, with no bits set above the access
        // byte. The same is expected of CS.
        EXPECT_EQ(d->ar, 0xf3u);
    }
    EXPECT_EQ(fake.regs.cs.selector, 0x1234);
    // In virtual-8086 mode a segment's base is its selector times 16.
    EXPECT_EQ(fake.regs.cs.base, 0x12340u);
}

TEST_F(HaxVcpuTest, FetchWithFewerMsrsDoneChangesOnlyThose)
{
    fake.msrs = {{0x174, 0x1b}, {0x175, 0x8000}, {0x176, 0x9000}, {0x10, 77}};
    fake.msrs_done = 2;
    ASSERT_EQ(hax_state_to_driver(m.cpu()), 0); // registers for the fetch
    // The push just made stored the CPU's own values in the fake, so the list has to be set up
    // again for the fetch.
    fake.msrs = {{0x174, 0x1b}, {0x175, 0x8000}, {0x176, 0x9000}, {0x10, 77}};
    // These two differ from the driver's values. With two MSRs reported done, the SYSENTER CS and
    // ESP are taken over, while EIP and the TSC must stay as set here.
    env->sysenter_eip = 0x42;
    env->tsc = 5;
    ASSERT_EQ(hax_state_from_driver(m.cpu()), 0);
    EXPECT_EQ(env->sysenter_cs, 0x1bu);
    EXPECT_EQ(env->sysenter_esp, 0x8000u);
    EXPECT_EQ(env->sysenter_eip, 0x42u);
    EXPECT_EQ(env->tsc, 5u);
}

TEST_F(HaxVcpuTest, FailedPushNamesWhatFailed)
{
    fake.failing_codes[HAX_VCPU_IOCTL_SET_FPU] = 1;
    Captured c = capture([&] { return hax_state_to_driver(m.cpu()); });
    EXPECT_LT(c.ret, 0);
    EXPECT_EQ(c.err, "FPU failed\n");
}

TEST_F(HaxVcpuTest, DownwardStringOutWritesTheLastElementFirst)
{
    script([](FakeHax &f) {
        HaxTunnel *t = f.tunnel_record();
        t->exit_status = HAX_EXIT_PORT_IO;
        t->pio = {.direction = HAX_IO_OUT, .df = 1, .size = 2, .port = X86_REPORT_PORT, .count = 4};
        // The buffer holds the elements by rising address. With DF set the guest starts at the
        // highest one, so 0xa3 must reach the port first.
        const uint16_t elements[] = {0xa0, 0xa1, 0xa2, 0xa3};
        memcpy(f.iobuf, elements, sizeof(elements));
    });
    script_status(HAX_EXIT_HALT);
    EXPECT_EQ(hax_run_until_exit(cs), EXCP_HLT);
    EXPECT_EQ(m.reports(), (std::vector<uint32_t>{0xa3, 0xa2, 0xa1, 0xa0}));
    EXPECT_TRUE(cs->halted);
    EXPECT_TRUE(env->eflags & X86_EFLAGS_IF);
    EXPECT_EQ(cs->exception_index, -1);
}

TEST_F(HaxVcpuTest, StringInFillsTheBufferUpwards)
{
    script([](FakeHax &f) {
        f.tunnel_record()->exit_status = HAX_EXIT_PORT_IO;
        f.tunnel_record()->pio = {.direction = HAX_IO_IN, .df = 0, .size = 1, .port = 0x5555,
                                  .count = 3};
        // Cleared first, so the 0xff bytes can come from nowhere but the port reads. The fourth
        // byte, beyond the count of 3, has to stay 0.
        memset(f.iobuf, 0, 3);
    });
    script_status(HAX_EXIT_HALT);
    EXPECT_EQ(hax_run_until_exit(cs), EXCP_HLT);
    // Nothing claims the port: every element reads all ones.
    EXPECT_EQ(fake.iobuf[0], 0xff);
    EXPECT_EQ(fake.iobuf[2], 0xff);
    EXPECT_EQ(fake.iobuf[3], 0);
}

TEST_F(HaxVcpuTest, HaltWithPendingInterruptRunsAgainAndInjects)
{
    cs->interrupt_request |= CPU_INTERRUPT_HARD;
    test_pic::request_vector(0x31);
    tunnel()->ready_for_interrupt_injection = 0;
    // First run: not ready, so nothing is injected and the window is asked
    // for; the halt does not stop the vCPU with an interrupt pending.
    script([](FakeHax &f) {
        EXPECT_EQ(f.tunnel_record()->request_interrupt_window, 1u);
        f.tunnel_record()->exit_status = HAX_EXIT_HALT;
        f.tunnel_record()->ready_for_interrupt_injection = 1;
    });
    // Second run: the vector was injected before it; an exit request ends
    // the pass.
    script([this](FakeHax &f) {
        EXPECT_EQ(f.tunnel_record()->request_interrupt_window, 0u);
        f.tunnel_record()->exit_status = HAX_EXIT_INTERRUPT;
        cs->exit_request.store(true);
    });
    EXPECT_EQ(hax_run_until_exit(cs), EXCP_INTERRUPT);
    EXPECT_FALSE(cs->halted);
    // Leaving the loop uses up the exit request; otherwise the next pass would end at once.
    EXPECT_FALSE(cs->exit_request.load());
    EXPECT_FALSE(cs->interrupt_request & CPU_INTERRUPT_HARD);
    const auto injected = fake.calls_with(HAX_VCPU_IOCTL_INTERRUPT);
    ASSERT_EQ(injected.size(), 1u);
    // The vector travels as a 32-bit record.
    EXPECT_EQ(injected[0].in, le32(0x31));
    EXPECT_EQ(injected[0].fd, VCPU_FD);
}

// An exit the run loop cannot handle, with the start of the message it must print. With run_fails
// the run call itself fails and the exit function is not called.
struct FatalExit {
    const char *name;
    std::function<void(FakeHax &)> exit;
    const char *message;
    bool run_fails = false;
};

void PrintTo(const FatalExit &c, std::ostream *os)
{
    *os << c.name;
}

class HaxFatalExitTest : public HaxVcpuTest, public ::testing::WithParamInterface<FatalExit> {};

TEST_P(HaxFatalExitTest, StopsTheMachineInInternalError)
{
    const FatalExit &f = GetParam();
    script(f.exit);
    if (f.run_fails) {
        fake.failing_codes[HAX_VCPU_IOCTL_RUN] = 1;
    }
    RunState state;
    zyva_vmstop_requested(&state); // an earlier test's request
    Captured c = capture([&] { return hax_run_until_exit(cs); });
    EXPECT_EQ(c.ret, EXCP_INTERRUPT);
    // Searching backwards from position 0 can match there alone, so this tests that the output
    // begins with the message.
    EXPECT_EQ(c.err.rfind(f.message, 0), 0u) << c.err;
    // The register dump follows the message.
    EXPECT_NE(c.err.find("EIP="), std::string::npos) << c.err;
    ASSERT_TRUE(zyva_vmstop_requested(&state));
    EXPECT_EQ(state, RUN_STATE_INTERNAL_ERROR);
    // A failing run call leaves its scripted exit in the queue.
    fake.exits.clear();
}

// Size and count go into the tunnel unchecked, so a test can describe an exit that a working
// driver would not produce.
void pio_exit(FakeHax &f, uint16_t size, uint16_t count)
{
    f.tunnel_record()->exit_status = HAX_EXIT_PORT_IO;
    f.tunnel_record()->pio = {.direction = HAX_IO_OUT, .df = 0, .size = size, .port = 0xf0,
                              .count = count};
}

// Checks on data from the driver are taken just past their limits: an element of 3 bytes, 1025 × 4
// = 4100 bytes for a buffer of 4096, and an MMIO access of 9 bytes.
const FatalExit fatal_exits[] = {
    {"Mmio", [](FakeHax &f) { f.tunnel_record()->exit_status = HAX_EXIT_MMIO; },
     "HAX: unsupported MMIO emulation\n"},
    {"RealMode", [](FakeHax &f) { f.tunnel_record()->exit_status = HAX_EXIT_REAL_MODE; },
     "HAX: unimplemented real mode emulation\n"},
    {"UnknownVmxExit",
     [](FakeHax &f) {
         f.tunnel_record()->exit_status = HAX_EXIT_UNKNOWN_VMEXIT;
         f.tunnel_record()->exit_reason = 0x30;
     },
     "Unknown VMX exit 30 from guest\n"},
    {"RunCallFails", [](FakeHax &f) {}, "vcpu run failed for vcpu  0\n", true},
    {"PortElementOfThreeBytes", [](FakeHax &f) { pio_exit(f, 3, 1); },
     "HAX: invalid port I/O exit: port 0xf0, 1 elements of 3 bytes\n"},
    {"PortDataBeyondTheBuffer", [](FakeHax &f) { pio_exit(f, 4, IOBUF_SIZE / 4 + 1); },
     "HAX: invalid port I/O exit: port 0xf0, 1025 elements of 4 bytes\n"},
    {"FastMmioOfNineBytes",
     [](FakeHax &f) {
         f.tunnel_record()->exit_status = HAX_EXIT_FAST_MMIO;
         auto *mmio = reinterpret_cast<HaxFastMmio *>(f.iobuf);
         *mmio = {};
         // One more than the 8 bytes the value field holds. The direction stays 0 from the zeroed
         // record, as the message shows.
         mmio->size = 9;
     },
     "HAX: invalid fast MMIO exit: 9 bytes, direction 0\n"},
};

INSTANTIATE_TEST_SUITE_P(Hax, HaxFatalExitTest, ::testing::ValuesIn(fatal_exits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HaxVcpuTest, WholeBufferOfPortDataIsAccepted)
{
    // 1024 elements of 4 bytes fill the 4096 bytes exactly, the largest transfer that must pass.
    // One report per element shows that none was dropped.
    script([](FakeHax &f) { pio_exit(f, 4, IOBUF_SIZE / 4); });
    script_status(HAX_EXIT_HALT);
    EXPECT_EQ(hax_run_until_exit(cs), EXCP_HLT);
    EXPECT_EQ(m.reports().size(), IOBUF_SIZE / 4);
}

TEST_F(HaxVcpuTest, FastMmioReadsWritesAndCopiesGuestMemory)
{
    m.write32(0x3000, 0xcafef00d);
    // Each scripted function runs at the next run call, so it sees the result of the exit before
    // it. The ones that follow leave the exit status as set here and change just the request.
    script([](FakeHax &f) {
        f.tunnel_record()->exit_status = HAX_EXIT_FAST_MMIO;
        auto *mmio = reinterpret_cast<HaxFastMmio *>(f.iobuf);
        *mmio = {};
        mmio->gpa = 0x3000;
        mmio->size = 4;
        mmio->direction = HAX_MMIO_READ;
    });
    script([](FakeHax &f) {
        auto *mmio = reinterpret_cast<HaxFastMmio *>(f.iobuf);
        // The read has been carried out by now, and the record must hold the value before it is
        // reused for the write.
        EXPECT_EQ(mmio->value, 0xcafef00du);
        mmio->gpa = 0x3004;
        mmio->value = 0x1122334455667788ull;
        mmio->size = 8;
        mmio->direction = HAX_MMIO_WRITE;
    });
    script([](FakeHax &f) {
        auto *mmio = reinterpret_cast<HaxFastMmio *>(f.iobuf);
        mmio->gpa = 0x3000;
        mmio->gpa2 = 0x3010;
        mmio->size = 2;
        mmio->direction = HAX_MMIO_COPY;
    });
    script_status(HAX_EXIT_HALT);
    EXPECT_EQ(hax_run_until_exit(cs), EXCP_HLT);
    // The 8-byte write is little-endian: its low half lands at 0x3004 and its high half at 0x3008.
    // The copy then moves 2 bytes, the low half of 0xcafef00d.
    EXPECT_EQ(m.read32(0x3004), 0x55667788u);
    EXPECT_EQ(m.read32(0x3008), 0x11223344u);
    EXPECT_EQ(m.read32(0x3010), 0xf00du);
}

TEST_F(HaxVcpuTest, InitIsHandledHereAndPushedBeforeTheRun)
{
    // Starting in protected mode makes the final check meaningful: INIT has to clear CR0.PE.
    m.enter_protected(0x10000);
    cs->interrupt_request |= CPU_INTERRUPT_INIT;
    script([](FakeHax &f) {
        // The driver already holds the state INIT left.
        EXPECT_EQ(f.regs.rip, 0xfff0u);
        EXPECT_EQ(f.regs.cs.selector, 0xf000);
        // Base 0xffff0000 plus 0xfff0 is 0xfffffff0, the address where an x86 CPU starts after
        // INIT.
        EXPECT_EQ(f.regs.cs.base, 0xffff0000u);
        f.tunnel_record()->exit_status = HAX_EXIT_HALT;
    });
    EXPECT_EQ(hax_run_until_exit(cs), EXCP_HLT);
    // One push in all: the changed state goes to the driver before the run and is not sent again.
    EXPECT_EQ(fake.calls_with(HAX_VCPU_IOCTL_SET_REGS).size(), 1u);
    EXPECT_FALSE(env->cr[0] & X86_CR0_PE);
}

TEST_F(HaxVcpuTest, StateChangeRequestsShutdown)
{
    // The main loop then pauses the vCPU, which asks it to leave.
    script([this](FakeHax &f) {
        f.tunnel_record()->exit_status = HAX_EXIT_STATE_CHANGE;
        cs->exit_request.store(true);
    });
    Captured c = capture([&] { return hax_run_until_exit(cs); });
    EXPECT_EQ(c.ret, EXCP_INTERRUPT);
    EXPECT_EQ(c.out, "VCPU shutdown request\n");
}

TEST_F(HaxVcpuTest, MachineResetClearsTheTunnelFlags)
{
    // Set to non-zero first, so the zeros seen afterwards must come from the reset handlers.
    tunnel()->user_event_pending = 1;
    tunnel()->ready_for_interrupt_injection = 1;
    reset_handlers_run();
    EXPECT_EQ(tunnel()->user_event_pending, 0u);
    EXPECT_EQ(tunnel()->ready_for_interrupt_injection, 0u);
}

TEST_F(HaxVcpuTest, SynchronisationFetchesOnlyWhenTheDriverIsNewer)
{
    // After set-up the CPU record is newer: nothing is fetched.
    EXPECT_TRUE(cs->vcpu_dirty);
    hax_cpu_synchronize_state(cs);
    EXPECT_TRUE(fake.calls_with(HAX_VCPU_IOCTL_GET_REGS).empty());
    // Hands the state over: the registers are pushed once and the dirty mark is cleared, so the
    // driver's copy counts from here on. The next synchronisation therefore has to fetch.
    hax_cpu_synchronize_post_init(cs);
    EXPECT_FALSE(cs->vcpu_dirty);
    EXPECT_EQ(fake.calls_with(HAX_VCPU_IOCTL_SET_REGS).size(), 1u);
    hax_cpu_synchronize_state(cs);
    EXPECT_EQ(fake.calls_with(HAX_VCPU_IOCTL_GET_REGS).size(), 1u);
    EXPECT_TRUE(cs->vcpu_dirty);
    hax_cpu_synchronize_post_reset(cs);
    // Must leave the CPU record marked as the newer one, so that a later synchronisation does not
    // fetch over the state about to be loaded into it.
    hax_cpu_synchronize_pre_loadvm(cs);
    EXPECT_TRUE(cs->vcpu_dirty);
}

} // namespace
