// An HCI command round trip through "chardev-hci" (Read BD_ADDR: four
// bytes in, the fourteen-byte Command Complete out, one byte per
// nanosecond of the test accelerator's virtual clock) beside the same
// bytes through a plain ring-buffer character device: the four written by
// the front end, the fourteen delivered to it.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include "chardev/char-fe.h"
#include "chardev/char-serial-ioctl.h"
#include "chardev/char.h"
#include "hw/boards.h"
#include "hw/bt/hci-csr.h"
#include "hw/irq.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/device-lists.h"
#include "sysemu/ztest.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

constexpr uint8_t READ_BD_ADDR[] = {0x01, 0x09, 0x10, 0x00};
constexpr int ANSWER_LEN = 14;

struct Sink {
    CharFrontEnd fe{};
    size_t received = 0;

    static int can_read(void *) { return 4096; }
    static void read(void *opaque, const uint8_t *, int size)
    {
        static_cast<Sink *>(opaque)->received += static_cast<size_t>(size);
    }
    void bind(Chardev *chr)
    {
        zyva_chr_fe_init(&fe, chr, &error_abort);
        zyva_chr_fe_set_handlers(&fe, can_read, read, nullptr, nullptr, this, nullptr, true);
    }
};

void init_once()
{
    static bool done = [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        static Machine *m = g_new0(Machine, 1);
        accel_init_machine(accel_find("ztest"), m);
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
        return true;
    }();
    (void)done;
}

void BM_HciRoundTrip(benchmark::State &state)
{
    init_once();
    device_config_reset();
    bt_parse("hci");
    Chardev *chr = csrhci_chardev_create();
    Sink sink;
    sink.bind(chr);
    IrqLine **pins = csrhci_get_pins(chr);
    irq_set_level(pins[CSRHCI_PIN_WAKEUP], 1);
    irq_set_level(pins[CSRHCI_PIN_RESET], 1);
    ZyvaSerialSetParams params = {1000000000, 'N', 8, 1};
    zyva_chr_fe_ioctl(&sink.fe, CHR_IOCTL_SERIAL_SET_PARAMS, &params);
    for (auto _ : state) {
        zyva_chr_fe_write(&sink.fe, READ_BD_ADDR, sizeof(READ_BD_ADDR));
        ztest_clock_warp(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + ANSWER_LEN);
    }
    if (sink.received != size_t(state.iterations()) * ANSWER_LEN) {
        state.SkipWithError("answers went missing");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (sizeof(READ_BD_ADDR) + ANSWER_LEN));
    zyva_chr_fe_deinit(&sink.fe, false);
    object_unref(OBJECT(chr));
}
BENCHMARK(BM_HciRoundTrip);

void BM_RingbufSameBytes(benchmark::State &state)
{
    init_once();
    Chardev *chr = zyva_chardev_new(nullptr, TYPE_CHARDEV_RINGBUF, nullptr, &error_abort);
    Sink sink;
    sink.bind(chr);
    uint8_t answer[ANSWER_LEN] = {0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10};
    for (auto _ : state) {
        zyva_chr_fe_write(&sink.fe, READ_BD_ADDR, sizeof(READ_BD_ADDR));
        zyva_chr_be_write(chr, answer, sizeof(answer));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (sizeof(READ_BD_ADDR) + ANSWER_LEN));
    zyva_chr_fe_deinit(&sink.fe, false);
    object_unref(OBJECT(chr));
}
BENCHMARK(BM_RingbufSameBytes);

} // namespace
