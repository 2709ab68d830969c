// The PCI display cards, each beside a baseline of the same run:
//
// - BM_VbeWriteThroughBar2: one VBE register write as one 16-bit store in
//   the register window of "secondary-vga"; BM_VbeWriteThroughPorts writes
//   the same register through the index and data ports of the ISA display
//   device of the VGA core's tests (the "VGA" card's ports are the same
//   port lists of the core; the two cannot share a process, having one
//   machine-wide video-memory name).
// - BM_SecondaryVgaUpdateFull: a full display update of a 640x480x32 frame
//   of "secondary-vga"; BM_VgaTestDeviceUpdateFull the same frame of the
//   ISA display device of the VGA core's tests.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/display/vga-pci.h"
#include "hw/core/zdev-test.h"
#include "hw/display/vga-test-device.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/zdev-core.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

#include "pci-bench-fixture.h"

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr size_t FRAME = size_t(WIDTH) * HEIGHT * 4;

constexpr uint64_t SEC_VRAM_BAR = 0xd2000000;
constexpr uint64_t SEC_MMIO_BAR = 0xd3000000;
constexpr hwaddr VBE_WINDOW = 0x500;

// A front end that shows no format directly, so every line is converted.
DisplayChangeListenerOps listener_ops = {
    .dpy_name = "bench",
    .dpy_gfx_check_format = [](DisplayChangeListener *, pixman_format_code_t) { return false; },
};

struct Bench {
    // The PCI bus's own memory space.
    AddressSpace *mem_as;
    PciVgaState *secondary;
    VgaTestDevice *test_device;
};

PciVgaState *add_card(PCIBus *bus, const char *type, uint64_t vram_bar, uint64_t mmio_bar)
{
    PCIDevice *dev = pci_create(bus, -1, type);
    object_property_parse(OBJECT(dev), "", "romfile", &error_abort);
    zdev_realize_or_exit(DEVICE(dev));
    dev->config_write(dev, PCI_BASE_ADDRESS_0, uint32_t(vram_bar), 4);
    dev->config_write(dev, PCI_BASE_ADDRESS_0 + 8, uint32_t(mmio_bar), 4);
    dev->config_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    return reinterpret_cast<PciVgaState *>(dev);
}

// 640x480x32 through the VBE registers, the display on, a pattern in
// the frame, and a listener on the console.
void set_mode(VgaCommonState *s)
{
    vga_common_reset(s);
    const uint16_t regs[][2] = {{VBE_DISPI_INDEX_XRES, WIDTH},
                                {VBE_DISPI_INDEX_YRES, HEIGHT},
                                {VBE_DISPI_INDEX_BPP, 32},
                                {VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED}};
    for (auto &r : regs) {
        vbe_ioport_write_index(s, 0, r[0]);
        vbe_ioport_write_data(s, 0, r[1]);
    }
    vga_ioport_read(s, 0x3da);
    vga_ioport_write(s, 0x3c0, 0x20);
    for (size_t i = 0; i < FRAME; i++) {
        s->vram_ptr[i] = uint8_t(i * 13);
    }
    auto *dcl = g_new0(DisplayChangeListener, 1);
    dcl->ops = &listener_ops;
    dcl->con = s->con;
    display_listener_register(dcl);
    vga_update_display(s);
    vga_update_display(s);
}

Bench &bench()
{
    static Bench *b = [] {
        // Once per process, shared with the test device's ISA bus.
        zdev_test_init();
        // The process is the main thread of a program: it holds the big lock.
        zyva_mutex_lock_iothread();
        exec_memory_init();
        zyva_init_main_loop(&error_abort);

        auto *mem = g_new0(MemoryRegion, 1);
        auto *io = g_new0(MemoryRegion, 1);
        memory_region_init(mem, nullptr, "bench-pci-mem", UINT64_MAX);
        memory_region_init(io, nullptr, "bench-pci-io", 0x10000);
        auto *r = new Bench{};
        r->mem_as = g_new0(AddressSpace, 1);
        address_space_init(r->mem_as, mem, "bench-pci-mem");
        PCIBus *bus = pci_bench::own_root_bus(mem, io);

        r->secondary = add_card(bus, TYPE_PCI_SECONDARY_VGA, SEC_VRAM_BAR, SEC_MMIO_BAR);
        set_mode(&r->secondary->vga);
        r->test_device = vga_test_device();
        set_mode(&r->test_device->vga);
        return r;
    }();
    return *b;
}

void BM_VbeWriteThroughBar2(benchmark::State &state)
{
    Bench &b = bench();
    uint32_t v = 0;
    for (auto _ : state) {
        address_space_stw(b.mem_as, SEC_MMIO_BAR + VBE_WINDOW + 2 * VBE_DISPI_INDEX_X_OFFSET,
                          v++ & 0xff, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    benchmark::DoNotOptimize(b.secondary->vga.vbe_regs[VBE_DISPI_INDEX_X_OFFSET]);
}
BENCHMARK(BM_VbeWriteThroughBar2);

void BM_VbeWriteThroughPorts(benchmark::State &state)
{
    Bench &b = bench();
    uint32_t v = 0;
    for (auto _ : state) {
        address_space_stw(&address_space_io, VBE_DISPI_IOPORT_INDEX, VBE_DISPI_INDEX_X_OFFSET,
                          MEMTXATTRS_UNSPECIFIED, nullptr);
        address_space_stw(&address_space_io, VBE_DISPI_IOPORT_DATA, v++ & 0xff,
                          MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    benchmark::DoNotOptimize(b.test_device->vga.vbe_regs[VBE_DISPI_INDEX_X_OFFSET]);
}
BENCHMARK(BM_VbeWriteThroughPorts);

void update_full(benchmark::State &state, VgaCommonState *s)
{
    for (auto _ : state) {
        // A mode change makes the next update a full one.
        s->graphic_mode = -1;
        vga_update_display(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FRAME));
}

void BM_SecondaryVgaUpdateFull(benchmark::State &state)
{
    update_full(state, &bench().secondary->vga);
}
BENCHMARK(BM_SecondaryVgaUpdateFull);

void BM_VgaTestDeviceUpdateFull(benchmark::State &state)
{
    update_full(state, &bench().test_device->vga);
}
BENCHMARK(BM_VgaTestDeviceUpdateFull);

} // namespace
