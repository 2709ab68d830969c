// The OHCI controller's schedule on the test accelerator's virtual clock.
//
// BM_OhciFrames: one second of virtual time (1000 frames) with four game
// controllers on the root ports, each polled through an interrupt ED on
// the periodic list (unchanged input: every poll NAKs, as in a game's
// steady state), beside the same number of plain guest-RAM reads of the
// HCCA, the EDs and the TDs, timed in the same run.
//
// BM_OhciGetDescriptor: a GET_DESCRIPTOR control transfer (setup, data,
// status) through the control list and one frame, beside the same three
// packets handed to usb_handle_packet directly.
//
// Counters:
//   virtual_per_host     virtual seconds run per host second
//   ns_per_frame         host time per frame
//   plain_ns_per_frame   the guest-RAM reads of one frame, done by hand
//   ratio_to_plain       ns_per_frame / plain_ns_per_frame
//   ns_per_transfer      host time per control transfer
//   direct_ns            the same three packets through usb_handle_packet
//   ratio_to_direct      ns_per_transfer / direct_ns
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "block/dma-helpers.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/pci/pci.h"
#include "hw/usb/desc.h"
#include "hw/usb/hcd-ohci.h"
#include "hw/usb/xbox-gamepad.h"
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

constexpr hwaddr RAM = 0x00100000;
constexpr hwaddr BAR = 0xe0000000;
constexpr uint32_t HCCA = 0x00100000;
constexpr uint32_t EDS = 0x00101000;
constexpr uint32_t TDS = 0x00102000;
constexpr uint32_t BUFS = 0x00110000;
constexpr int PADS = 4;
constexpr int FRAMES = 1000;
constexpr int64_t FRAME_NS = 1000000;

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

void reg(hwaddr off, uint32_t v)
{
    wr32(BAR + off, v);
}

struct Rig {
    PCIDevice *ohci;
    USBDevice *pads[PADS];
};

// The board's PCI side with one controller at 0:02.0, four game
// controllers enumerated (port reset, address, configuration) and the
// controller operational.
Rig &rig()
{
    static Rig *r = [] {
        auto *rr = new Rig;
        module_call_init(MODULE_INIT_ZOM);
        zyva_mutex_lock_iothread();
        exec_memory_init();
        XboxPciBoard board = xbox_pci_side_init();
        static Machine *m = g_new0(Machine, 1);
        accel_init_machine(accel_find("ztest"), m);
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
        runstate_set(RUN_STATE_RUNNING);
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "bench-ram", 4 << 20, &error_abort);
        memory_region_add_subregion(get_system_memory(), RAM, ram);

        PCIDevice *dev = pci_create(board.bus, 2 << 3, TYPE_PCI_OHCI);
        zdev_prop_set_uint32(DEVICE(dev), "num-ports", 4);
        zdev_realize_or_exit(DEVICE(dev));
        zyva_run_machine_init_done_notifiers();
        device_reset(DEVICE(dev));
        dev->config_write(dev, PCI_BASE_ADDRESS_0, uint32_t(BAR), 4);
        dev->config_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        rr->ohci = dev;
        USBBus *bus = pci_ohci_bus(dev);
        for (int i = 0; i < PADS; i++) {
            Device *pad = zdev_create(&bus->parent_obj, TYPE_USB_XBOX_GAMEPAD);
            char port[4];
            snprintf(port, sizeof(port), "%d", i + 1);
            zdev_prop_set_string(pad, "port", port);
            zdev_realize_or_exit(pad);
            rr->pads[i] = USB_DEVICE(pad);
            // What a driver's enumeration leaves: enabled port, address,
            // configuration 1.
            reg(OHCI_HC_RH_PORT_STATUS + 4 * hwaddr(i), OHCI_PORT_PRS);
            rr->pads[i]->addr = uint8_t(i + 1);
            usb_desc_set_config(rr->pads[i], 1);
        }
        // Interrupt EDs, one IN TD each before its tail, chained.
        for (int i = 0; i < PADS; i++) {
            uint32_t ed = EDS + 16 * uint32_t(i);
            uint32_t td = TDS + 32 * uint32_t(i);
            wr32(td, (2u << 19) | (1u << 18) | (0xfu << 28));
            wr32(td + 4, BUFS + 64 * uint32_t(i));
            wr32(td + 8, td + 16);
            wr32(td + 12, BUFS + 64 * uint32_t(i) + 19);
            wr32(ed, uint32_t(i + 1) | 1u << 7 | 2u << 11 | 32u << 16);
            wr32(ed + 4, td + 16);
            wr32(ed + 8, td);
            wr32(ed + 12, i + 1 < PADS ? ed + 16 : 0);
        }
        for (int i = 0; i < 32; i++) {
            wr32(HCCA + 4 * uint32_t(i), EDS);
        }
        reg(OHCI_HC_HCCA, HCCA);
        reg(OHCI_HC_CONTROL, OHCI_CTL_PLE | OHCI_CTL_CLE | OHCI_USB_OPERATIONAL);
        // The first reports go out; from then on every poll NAKs.
        ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 2 * FRAME_NS);
        for (int i = 0; i < PADS; i++) {
            uint32_t td = TDS + 32 * uint32_t(i);
            wr32(td, (2u << 19) | (1u << 18) | (0xfu << 28));
            wr32(td + 4, BUFS + 64 * uint32_t(i));
            wr32(td + 8, td + 16);
            wr32(EDS + 16 * uint32_t(i) + 8, td);
        }
        zyva_mutex_unlock_iothread();
        return rr;
    }();
    return *r;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What a frame reads of guest RAM, by hand: the HCCA's 136 bytes and each
// ED and TD.
void plain_frame_reads(AddressSpace *as)
{
    uint8_t hcca[136];
    dma_memory_copy(as, HCCA, hcca, sizeof(hcca), DMA_TO_DEVICE);
    for (int i = 0; i < PADS; i++) {
        uint32_t w[4];
        dma_memory_copy(as, EDS + 16 * uint32_t(i), w, sizeof(w), DMA_TO_DEVICE);
        dma_memory_copy(as, TDS + 32 * uint32_t(i), w, sizeof(w), DMA_TO_DEVICE);
        benchmark::DoNotOptimize(w);
    }
    benchmark::DoNotOptimize(hcca);
}

void BM_OhciFrames(benchmark::State &state)
{
    Rig &r = rig();
    zyva_mutex_lock_iothread();
    double host = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + FRAMES * FRAME_NS);
        host += seconds_since(t0);
    }
    // Every poll NAKed: the TDs are where they were.
    if (rd32(EDS + 8) != TDS) {
        state.SkipWithError("a poll did not NAK");
    }
    AddressSpace *as = pci_get_address_space(r.ohci);
    auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < FRAMES; f++) {
        plain_frame_reads(as);
    }
    double plain = seconds_since(t0) / FRAMES;
    zyva_mutex_unlock_iothread();
    double per_frame = host / (double(state.iterations()) * FRAMES);
    state.counters["virtual_per_host"] = double(state.iterations()) / host;
    state.counters["ns_per_frame"] = per_frame * 1e9;
    state.counters["plain_ns_per_frame"] = plain * 1e9;
    state.counters["ratio_to_plain"] = per_frame / plain;
}
BENCHMARK(BM_OhciFrames)->Unit(benchmark::kMillisecond);

void put_td(uint32_t addr, uint32_t flags, uint32_t cbp, uint32_t be, uint32_t next)
{
    wr32(addr, flags | 0xfu << 28);
    wr32(addr + 4, cbp);
    wr32(addr + 8, next);
    wr32(addr + 12, be);
}

// GET_DESCRIPTOR (device, 18 bytes) of pad 1 through the control list.
void schedule_transfer()
{
    const uint32_t ed = EDS + 0x200, t0 = TDS + 0x400, t1 = t0 + 16, t2 = t1 + 16, tail = t2 + 16;
    const uint32_t buf = BUFS + 0x800;
    wr32(buf, 0x01000680);
    wr32(buf + 4, 0x00120000);
    put_td(t0, 0 << 19 | 7u << 21, buf, buf + 7, t1);
    put_td(t1, 2u << 19 | 1u << 18 | 7u << 21, buf + 8, buf + 25, t2);
    put_td(t2, 1u << 19 | 7u << 21, 0, 0, tail);
    wr32(ed, 1u | 8u << 16);
    wr32(ed + 4, tail);
    wr32(ed + 8, t0);
    wr32(ed + 12, 0);
    reg(OHCI_HC_CONTROL_HEAD_ED, ed);
    reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + FRAME_NS);
}

void direct_transfer(USBDevice *dev, USBPacket *p, uint8_t *buf)
{
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    memcpy(buf, setup, 8);
    usb_packet_setup(p, USB_TOKEN_SETUP, &dev->ep_ctl, 0, 1, false, false);
    usb_packet_addbuf(p, buf, 8);
    usb_handle_packet(dev, p);
    usb_packet_setup(p, USB_TOKEN_IN, &dev->ep_ctl, 0, 2, false, false);
    usb_packet_addbuf(p, buf, 18);
    usb_handle_packet(dev, p);
    usb_packet_setup(p, USB_TOKEN_OUT, &dev->ep_ctl, 0, 3, false, false);
    usb_handle_packet(dev, p);
}

void BM_OhciGetDescriptor(benchmark::State &state)
{
    Rig &r = rig();
    const uint32_t buf = BUFS + 0x800;
    zyva_mutex_lock_iothread();
    double host = 0;
    for (auto _ : state) {
        wr32(buf + 8, 0);
        auto t0 = std::chrono::steady_clock::now();
        schedule_transfer();
        host += seconds_since(t0);
    }
    if ((rd32(buf + 8) & 0xffff) != 0x0112) {
        state.SkipWithError("no device descriptor");
    }
    USBPacket p{};
    usb_packet_init(&p);
    uint8_t b[32];
    constexpr int N = 100000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; i++) {
        direct_transfer(r.pads[1], &p, b);
    }
    double direct = seconds_since(t0) / N;
    usb_packet_cleanup(&p);
    zyva_mutex_unlock_iothread();
    double per = host / double(state.iterations());
    state.counters["ns_per_transfer"] = per * 1e9;
    state.counters["direct_ns"] = direct * 1e9;
    state.counters["ratio_to_direct"] = per / direct;
}
BENCHMARK(BM_OhciGetDescriptor)->Unit(benchmark::kMicrosecond);

} // namespace
