// One bulk-IN transfer of 1 MiB a second of virtual time through the
// UHCI and the EHCI schedules, beside copying the same bytes into guest
// RAM with address_space_rw in the same run.
//
// The device is a bulk source of this program: every IN packet is filled
// to its size.  UHCI carries the transfer in 64-byte TDs under one queue
// head (its frame budget spreads it over about 820 frames); EHCI in qTDs
// of 20 KiB on the asynchronous list.
//
// Counters:
//   ns_per_mib        host time per 1 MiB transfer (one virtual second)
//   plain_ns_per_mib  address_space_rw of 1 MiB
//   ratio_to_plain    ns_per_mib / plain_ns_per_mib
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/pci/pci.h"
#include "hw/usb/hcd-ehci.h"
#include "hw/usb/hcd-uhci.h"
#include "hw/zdev-properties.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/runstate.h"
#include "sysemu/ztest.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "xbox-pci-side.h"
#include "zom/object.h"

namespace {

// Times a one-mebibyte bulk read from an emulated USB device through two host controllers on the
// test accelerator's virtual clock. rig() builds the machine once, with one bulk source on each
// controller, and both benchmarks reuse it. Each iteration writes a fresh schedule into guest RAM,
// lets the controller work through it while the clock is warped one virtual second, then reads the
// descriptors back to see that it was consumed. The two schedules occupy the same RAM, so each
// benchmark stops its controller before it ends. The plain copy is timed last, into the same data
// area.
constexpr hwaddr RAM = 0x00100000;
// Guest RAM spans 0x00100000 to 0x00900000, so the structures and the data at 0x00400000 to
// 0x00500000 all lie inside it.
constexpr uint64_t RAM_SIZE = 8 << 20;
constexpr uint32_t UHCI_IO = 0xc000;
constexpr hwaddr EHCI_BAR = 0xe0000000;
// The frame list's 1024 words fill 0x1000 bytes and end exactly where QHS begins.
constexpr uint32_t FL = 0x00100000;
constexpr uint32_t QHS = 0x00101000;
// The UHCI TDs are the largest table: 16384 * 16 bytes reach from 0x00110000 to 0x00150000, still
// below DATA.
constexpr uint32_t TDS = 0x00110000;
constexpr uint32_t DATA = 0x00400000;
constexpr uint32_t MIB = 1 << 20;
constexpr int64_t MS = 1000000;

#define TYPE_BENCH_BULK "bench-bulk-source"

void bulk_handle_data(USBDevice *dev, USBPacket *p)
{
    (void)dev;
    // As large as the biggest qTD in ehci_schedule, so a packet covering a whole qTD can be
    // filled. A smaller array would shorten it, because the copy is capped at this size.
    static uint8_t fill[20480];
    if (p->pid == USB_TOKEN_IN) {
        size_t n = std::min(sizeof(fill), usb_packet_size(p));
        usb_packet_copy(p, fill, n);
    }
}

void bulk_realize(USBDevice *dev, Error **errp)
{
    (void)errp;
    dev->speed = USB_SPEED_HIGH;
    // One device type serves both controllers: full speed for UHCI, high speed for EHCI.
    dev->speedmask = USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH;
    usb_ep_set_type(dev, USB_TOKEN_IN, 1, USB_ENDPOINT_XFER_BULK);
}

void bulk_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = bulk_realize;
    uc->product_desc = "bench bulk source";
    uc->handle_data = bulk_handle_data;
}

const TypeRegistration bulk_type = {
    .name = TYPE_BENCH_BULK,
    .parent = TYPE_USB_DEVICE,
    .instance_size = sizeof(USBDevice),
    .class_init = bulk_class_init,
};

void wr32(hwaddr addr, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, 4);
}

uint32_t rd32(hwaddr addr)
{
    uint8_t b[4];
    address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void io16(uint32_t port, uint16_t v)
{
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    address_space_rw(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, b, 2, true);
}

struct Rig {
    PCIDevice *uhci;
    PCIDevice *ehci;
};

// The address is stored directly in place of a SET_ADDRESS request. It comes after the reset
// because a USB reset puts a device back at address 0, and it must match the address in the
// schedule: 2 for UHCI, 3 for EHCI.
USBDevice *plug(USBBus *bus, uint8_t addr)
{
    Device *d = zdev_create(&bus->parent_obj, TYPE_BENCH_BULK);
    zdev_realize_or_exit(d);
    USBDevice *dev = USB_DEVICE(d);
    usb_device_reset(dev);
    dev->addr = addr;
    return dev;
}

// The static initialiser runs the setup on the first call only, and later calls return the same
// machine. It takes and releases the iothread lock itself, so callers lock after calling it.
Rig &rig()
{
    static Rig *r = [] {
        auto *rr = new Rig;
        // The bulk source has to be registered before plug() creates a device by its type name.
        type_register_static(&bulk_type);
        module_call_init(MODULE_INIT_ZOM);
        zyva_mutex_lock_iothread();
        exec_memory_init();
        XboxPciBoard board = xbox_pci_side_init();
        static Machine *m = g_new0(Machine, 1);
        accel_init_machine(accel_find("ztest"), m);
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
        runstate_set(RUN_STATE_RUNNING);
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "bench-ram", RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), RAM, ram);

        PCIDevice *u = pci_create(board.bus, 3 << 3, "piix3-usb-uhci");
        zdev_realize_or_exit(DEVICE(u));
        PCIDevice *e = pci_create(board.bus, 4 << 3, TYPE_EHCI);
        zdev_realize_or_exit(DEVICE(e));
        zyva_run_machine_init_done_notifiers();
        device_reset(DEVICE(u));
        device_reset(DEVICE(e));
        // The offset of 16 selects BAR 4, where UHCI keeps its I/O registers. The BARs are set
        // before decoding is turned on, and bus mastering lets the controllers read their
        // schedules from guest RAM.
        u->config_write(u, PCI_BASE_ADDRESS_0 + 16, UHCI_IO | PCI_BASE_ADDRESS_SPACE_IO, 4);
        u->config_write(u, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
        e->config_write(e, PCI_BASE_ADDRESS_0, uint32_t(EHCI_BAR), 4);
        e->config_write(e, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        rr->uhci = u;
        rr->ehci = e;

        plug(uhci_bus(u), 2);
        io16(UHCI_IO + UHCI_PORTSC1, UHCI_PORT_EN);
        USBDevice *hs = plug(&PCI_EHCI(e)->ehci.bus, 3);
        (void)hs;
        // Operational registers start at 0x20 and the first port register is 0x44 beyond that.
        // Raising and then dropping the reset bit performs the port reset. The device is then
        // reset and given address 3 again, since a reset loses the address.
        wr32(EHCI_BAR + 0x20 + 0x44, EHCI_PORT_PPOWER | EHCI_PORT_PRESET);
        wr32(EHCI_BAR + 0x20 + 0x44, EHCI_PORT_PPOWER);
        usb_device_reset(hs);
        hs->addr = 3;
        zyva_mutex_unlock_iothread();
        return rr;
    }();
    return *r;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double plain_copy_seconds()
{
    static std::vector<uint8_t> src(MIB, 0x5a);
    constexpr int N = 20;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; i++) {
        address_space_rw(&address_space_memory, DATA, MEMTXATTRS_UNSPECIFIED, src.data(), MIB,
                         true);
    }
    return seconds_since(t0) / N;
}

// 16384 IN TDs of 64 bytes, depth first under one QH.
void uhci_schedule()
{
    // 1048576 / 64 = 16384 descriptors.
    constexpr uint32_t n = MIB / 64;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t td = TDS + 16 * i;
        // Depth-first links let the controller go on to the next TD in the same frame instead of
        // moving to the next queue head.
        wr32(td, i + 1 < n ? (td + 16) | UHCI_LINK_DEPTH : UHCI_LINK_TERM);
        wr32(td + 4, UHCI_TD_ACTIVE | 3u << UHCI_TD_ERROR_SHIFT);
        // The token holds the PID, device address 2 from bit 8, endpoint 1 from bit 15 and the
        // length less one from bit 21, so 63 means 64 bytes.
        wr32(td + 8, USB_TOKEN_IN | 2u << 8 | 1u << 15 | 63u << 21);
        wr32(td + 12, DATA + 64 * i);
    }
    wr32(QHS, UHCI_LINK_TERM);
    // The controller advances this element pointer as TDs complete. After the last one it takes
    // over that TD's terminate link, which BM_UhciBulkMiB tests for. It must be set again for each
    // transfer.
    wr32(QHS + 4, TDS);
}

void BM_UhciBulkMiB(benchmark::State &state)
{
    rig();
    zyva_mutex_lock_iothread();
    // Every frame entry leads to the same queue head, so the transfer continues in whichever frame
    // comes next.
    for (uint32_t i = 0; i < 1024; i++) {
        wr32(FL + 4 * i, QHS | UHCI_LINK_QH);
    }
    io16(UHCI_IO + UHCI_FLBASEADD, uint16_t(FL & 0xffff));
    // The 32-bit frame list base goes out as two 16-bit port writes, low half first.
    io16(UHCI_IO + UHCI_FLBASEADD + 2, uint16_t(FL >> 16));
    io16(UHCI_IO + UHCI_USBCMD, UHCI_CMD_RS);
    double host = 0;
    bool complete = true;
    for (auto _ : state) {
        state.PauseTiming();
        uhci_schedule();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 1000 * MS);
        host += seconds_since(t0);
        // One unfinished iteration is enough to clear the flag for the whole run.
        complete = complete && (rd32(QHS + 4) & UHCI_LINK_TERM);
    }
    // Stops the schedule before the plain copy is timed and before the EHCI benchmark reuses this
    // RAM.
    io16(UHCI_IO + UHCI_USBCMD, 0);
    if (!complete) {
        state.SkipWithError("the transfer did not finish within a virtual second");
    }
    double plain = plain_copy_seconds();
    zyva_mutex_unlock_iothread();
    double per = host / double(state.iterations());
    state.counters["ns_per_mib"] = per * 1e9;
    state.counters["plain_ns_per_mib"] = plain * 1e9;
    state.counters["ratio_to_plain"] = per / plain;
}
BENCHMARK(BM_UhciBulkMiB)->Unit(benchmark::kMillisecond);

// 52 qTDs of up to 20 KiB under one queue head at the head of the list.
void ehci_schedule()
{
    // A qTD has five page pointers, so 5 * 4096 = 20480 bytes is the most it carries from a
    // page-aligned buffer. The mebibyte makes 51 full chunks and a last one of 4096 bytes, which
    // uses only its first pointer.
    constexpr uint32_t chunk = 20480;
    uint32_t left = MIB;
    uint32_t buf = DATA;
    uint32_t q = TDS;
    while (left) {
        uint32_t n = std::min(left, chunk);
        left -= n;
        // A value of 1 is the terminate bit. It ends the chain in the last qTD and marks every
        // alternate pointer as unused.
        wr32(q, left ? q + 32 : 1);
        wr32(q + 4, 1);
        // Byte count from bit 16, three allowed errors, PID code 1 for IN, and the active bit that
        // the controller clears on completion.
        wr32(q + 8, n << 16 | 3u << 10 | 1u << 8 | QTD_TOKEN_ACTIVE);
        for (uint32_t i = 0; i < 5; i++) {
            wr32(q + 12 + 4 * i, buf + 0x1000 * i);
        }
        buf += n;
        q += 32;
    }
    // The queue head links to itself, making a ring of one; the 2 marks the link as a queue head.
    wr32(QHS, QHS | 2);
    // Device address 3, endpoint 1, high speed, 512-byte packets. DTC takes the data toggle from
    // the qTDs, and H marks the head of the ring.
    wr32(QHS + 4, 3u | 1u << 8 | EHCI_QH_EPS_HIGH << 12 | QH_EPCHAR_DTC | QH_EPCHAR_H | 512u << 16);
    wr32(QHS + 8, 1u << 30);
    wr32(QHS + 12, 0);
    wr32(QHS + 16, TDS);
    wr32(QHS + 20, 1);
    // Clears the overlay's token and buffer pointers left by the previous transfer. With the token
    // inactive, the controller fetches the qTD at the next pointer.
    for (uint32_t i = 24; i < 48; i += 4) {
        wr32(QHS + i, 0);
    }
}

void BM_EhciBulkMiB(benchmark::State &state)
{
    rig();
    zyva_mutex_lock_iothread();
    const hwaddr op = EHCI_BAR + 0x20;
    double host = 0;
    bool complete = true;
    // The division rounds 51.2 down to 51, the index of the last of 52 qTDs.
    const uint32_t last = TDS + 32 * (MIB / 20480);
    for (auto _ : state) {
        state.PauseTiming();
        ehci_schedule();
        wr32(op + EHCI_ASYNCLISTADDR, QHS);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        wr32(op + EHCI_USBCMD, 8u << EHCI_CMD_ITC_SH | EHCI_CMD_RUNSTOP | EHCI_CMD_ASE);
        // Warping one millisecond at a time, with a non-blocking poll before each step, lets work
        // queued on the AIO context run between frames. The polls count towards the host time.
        for (int ms = 0; ms < 1000; ms++) {
            aio_poll(zyva_get_aio_context(), false);
            ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + MS);
        }
        aio_poll(zyva_get_aio_context(), false);
        host += seconds_since(t0);
        complete = complete && !(rd32(last + 8) & QTD_TOKEN_ACTIVE);
        state.PauseTiming();
        // Clears the run and async enable bits and gives the controller three milliseconds to wind
        // down, outside the timed part, before the next iteration rewrites the queue head and list
        // address.
        wr32(op + EHCI_USBCMD, 8u << EHCI_CMD_ITC_SH);
        for (int i = 0; i < 3; i++) {
            aio_poll(zyva_get_aio_context(), false);
            ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + MS);
        }
        state.ResumeTiming();
    }
    if (!complete) {
        state.SkipWithError("the transfer did not finish within a virtual second");
    }
    double plain = plain_copy_seconds();
    zyva_mutex_unlock_iothread();
    double per = host / double(state.iterations());
    state.counters["ns_per_mib"] = per * 1e9;
    state.counters["plain_ns_per_mib"] = plain * 1e9;
    state.counters["ratio_to_plain"] = per / plain;
}
BENCHMARK(BM_EhciBulkMiB)->Unit(benchmark::kMillisecond);

} // namespace
