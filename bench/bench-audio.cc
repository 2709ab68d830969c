// Sound on its main road, one second of audio per iteration.
//
// The mixing pass: a 48 kHz S16 stereo voice converted, resampled and mixed
// into a 44.1 kHz hardware voice over 100 passes, whose driver clips the
// mix into host samples; beside it a plain loop that does the same
// conversion and addition of the same samples without resampling.
//
// The AC'97 transfer: one second of 48 kHz stereo PCM out of guest RAM
// through an "AC97" card's descriptor list into its voice, over the same
// 100 passes; beside it the same bytes read from guest RAM with
// address_space_rw in the card's 4096-byte pieces.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_int.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/audio/ac97.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/zdev-core.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Drives the audio layer by hand, with a driver that has no real device behind it, so that time
// passes only through calls of audio_run. The driver's run callback takes at most a hundredth of a
// second of frames, which makes 100 passes one second of sound. The mixing benchmark feeds its
// voice from a callback, the AC'97 one lets the card fetch the same tone from guest RAM. Audio
// setup, the tone and the card are built once on first use and shared by later calls; the
// benchmarks that run passes hold the iothread lock meanwhile.
constexpr int VOICE_RATE = 48000;
constexpr int PASSES_PER_SECOND = 100;
constexpr size_t SECOND_BYTES = size_t(VOICE_RATE) * 4;

// ---- A driver that plays a pass's worth of frames each pass ----

std::vector<uint8_t> host_samples;

// Sizes the shared output buffer for a full 4096-frame voice; S16 stereo has a shift of 2, giving
// 16384 bytes. All output voices clip into this one buffer, whose contents nobody plays.
int bench_init_out(HWVoiceOut *hw, const AudioSettings *as, void *opaque)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 4096;
    host_samples.resize(size_t(hw->samples) << hw->info.shift);
    return 0;
}

void bench_fini_out(HWVoiceOut *hw) {}

int bench_run_out(HWVoiceOut *hw, int live)
{
    // A 44.1 kHz voice gives up at most 441 frames a pass and a 48 kHz one 480, or fewer when less
    // is mixed. Each pass starts at the front of host_samples again.
    int frames = std::min(live, hw->info.freq / PASSES_PER_SECOND);
    return audio_pcm_hw_clip_out(hw, host_samples.data(), frames, 0);
}

int bench_write(SWVoiceOut *sw, const void *buf, int size)
{
    return audio_pcm_sw_write(sw, buf, size);
}

int bench_ctl(HWVoiceOut *hw, int cmd, ...)
{
    return 0;
}

// The card's recording voices record nothing.
int bench_init_in(HWVoiceIn *hw, const AudioSettings *as, void *opaque)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 4096;
    return 0;
}

void bench_fini_in(HWVoiceIn *hw) {}

// Reports no captured frames, so recording voices add no data to the measured passes.
int bench_run_in(HWVoiceIn *hw)
{
    return 0;
}

int bench_read(SWVoiceIn *sw, void *buf, int size)
{
    return audio_pcm_sw_read(sw, buf, size);
}

int bench_ctl_in(HWVoiceIn *hw, int cmd, ...)
{
    return 0;
}

// Only its address matters: bench_audio_init returns it as a non-null driver state that no
// callback here reads.
int bench_state;

void *bench_audio_init()
{
    return &bench_state;
}

void bench_audio_fini(void *opaque) {}

// Filled by position, so the order must follow the fields of AudioPcmOps: five output callbacks,
// then five input ones.
const AudioPcmOps bench_pcm_ops = {
    bench_init_out, bench_fini_out, bench_run_out, bench_write, bench_ctl,
    bench_init_in,  bench_fini_in,  bench_run_in,  bench_read,  bench_ctl_in,
};

// Not eligible as a default, so start_audio names it in ZYVA_AUDIO_DRV. The voice sizes are those
// of the plain structs, as the callbacks keep no state of their own per voice.
AudioDriver bench_driver = {
    .name = "bench",
    .descr = "plays in step with the passes",
    .options = nullptr,
    .init = bench_audio_init,
    .fini = bench_audio_fini,
    .pcm_ops = &bench_pcm_ops,
    .can_be_default = 0,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(HWVoiceOut),
    .voice_size_in = sizeof(HWVoiceIn),
    .ctl_caps = 0,
    .next = {},
};

// A second of a 1 kHz sine, 48 kHz stereo S16.
std::vector<int16_t> &tone()
{
    // One cycle takes 48 frames and the second holds 1000 whole cycles, so playing it in a loop
    // joins without a jump. Frame 12, a quarter cycle in, is the peak of 20000.
    static std::vector<int16_t> t = [] {
        std::vector<int16_t> v(size_t(VOICE_RATE) * 2);
        for (int i = 0; i < VOICE_RATE; i++) {
            auto s = int16_t(20000 * std::sin(2 * M_PI * 1000 * i / VOICE_RATE));
            v[size_t(i) * 2] = s;
            v[size_t(i) * 2 + 1] = s;
        }
        return v;
    }();
    return t;
}

void start_audio()
{
    static bool started = [] {
        // Registers the ZOM types, including the PCI host type below, so this must run before
        // card() creates any device.
        module_call_init(MODULE_INIT_ZOM);
        zyva_init_main_loop(&error_abort);
        runstate_set(RUN_STATE_RUNNING);
        audio_driver_register(&bench_driver);
        // Set before the first card is registered or created, so that the bench driver is the one
        // chosen; the last argument overrides a value from the caller's environment.
        setenv("ZYVA_AUDIO_DRV", "bench", 1);
        return true;
    }();
    (void)started;
}

// ---- The mixing pass ----

struct ToneVoice {
    SoundCard card;
    SWVoiceOut *voice;
    size_t pos;
};

// Fills up to free bytes of the voice from the looping tone, splitting the write where the tone
// ends. With pos 190000 and free 4096 it offers 2000 bytes, wraps pos to 0 and then offers 2096.
void tone_callback(void *opaque, int free)
{
    auto *t = static_cast<ToneVoice *>(opaque);
    const auto *bytes = reinterpret_cast<const uint8_t *>(tone().data());
    while (free > 0) {
        int n = int(std::min<size_t>(size_t(free), SECOND_BYTES - t->pos));
        int taken = AUD_write(t->voice, bytes + t->pos, n);
        // A full voice takes nothing; leaving here avoids spinning, and pos stays put for the next
        // callback.
        if (!taken) {
            return;
        }
        t->pos = (t->pos + size_t(taken)) % SECOND_BYTES;
        free -= taken;
    }
}

void BM_MixingPassSecondOf48kStereo(benchmark::State &state)
{
    start_audio();
    zyva_mutex_lock_iothread();
    // Static because the library may call this function several times: the card is registered once
    // and never removed, so it must outlive each call.
    static ToneVoice t{};
    static bool registered = (AUD_register_card("bench-tone", &t.card), true);
    (void)registered;
    if (!t.voice) {
        AudioSettings as = {VOICE_RATE, 2, AUDIO_FORMAT_S16, 0};
        t.voice = AUD_open_out(&t.card, nullptr, "tone", &t, tone_callback, &as);
        AUD_set_active_out(t.voice, 1);
    }
    for (auto _ : state) {
        for (int i = 0; i < PASSES_PER_SECOND; i++) {
            audio_run("bench");
        }
        benchmark::DoNotOptimize(host_samples.data());
    }
    // The other benchmarks play without it.
    AUD_close_out(&t.card, t.voice);
    // Makes the next call open a new voice instead of using the closed one.
    t.voice = nullptr;
    zyva_mutex_unlock_iothread();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SECOND_BYTES));
}
BENCHMARK(BM_MixingPassSecondOf48kStereo);

// The baseline: the conversion into the mixing scale and the addition of
// the same samples, without resampling or clipping.
void BM_PlainConvertAndAddSecond(benchmark::State &state)
{
    std::vector<int16_t> &in = tone();
    static std::vector<MixSample> mix(VOICE_RATE);
    for (auto _ : state) {
        for (int i = 0; i < VOICE_RATE; i++) {
            // Shifting by 16 brings a sample to the mixing scale: 20000 becomes 1310720000. The
            // sums carry over from one iteration to the next, as only the cost of adding counts.
            mix[size_t(i)].l += int64_t(in[size_t(i) * 2]) << 16;
            mix[size_t(i)].r += int64_t(in[size_t(i) * 2 + 1]) << 16;
        }
        benchmark::DoNotOptimize(mix.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SECOND_BYTES));
}
BENCHMARK(BM_PlainConvertAndAddSecond);

// ---- The AC'97 transfer ----

constexpr hwaddr RAM_BASE = 0x100000;
constexpr uint64_t RAM_SIZE = 4 << 20;
constexpr hwaddr LIST = RAM_BASE;
constexpr hwaddr BUFFERS = RAM_BASE + 0x1000;
// Counts samples of single channels, not frames: 9600 samples are 19200 bytes or 4800 stereo
// frames, and ten such buffers make up SECOND_BYTES.
constexpr uint16_t BUFFER_SAMPLES = 9600;
constexpr int BUFFERS_PER_SECOND = 10;
constexpr uint16_t NAM_BASE = 0xc000;
constexpr uint16_t NABM_BASE = 0xc400;
constexpr hwaddr PO = 0x10;

#define TYPE_BENCH_HOST "bench-pci-host"

void bench_host_class_init(ObjectClass *klass, void *data)
{
    DEVICE_CLASS(klass)->user_creatable = false;
}

const TypeRegistration bench_host_type = {
    .name = TYPE_BENCH_HOST,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_size = sizeof(PCIHostBridge),
    .class_init = bench_host_class_init,
};

void bench_register_types()
{
    type_register_static(&bench_host_type);
}

type_init(bench_register_types)

    void no_irq(void *opaque, int pin, int level)
{
}

// Keeps the pin number as the line number, which fits the four lines given to the root bus; no_irq
// then drops every level change.
int map_irq(PCIDevice *dev, int pin)
{
    return pin;
}

struct Card {
    AddressSpace io_as;
    PCIDevice *dev;
};

// Writes the low len bytes of v to the card's ports, lowest first; len may be at most 4. LIST,
// 0x100000, goes out as 00 00 10 00.
void io_write(Card *c, hwaddr addr, uint32_t v, int len)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    address_space_rw(&c->io_as, addr, MEMTXATTRS_UNSPECIFIED, b, len, true);
}

Card *card()
{
    static Card *c = [] {
        start_audio();
        auto *c = new Card();
        exec_memory_init();
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "bench-ram", RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), RAM_BASE, ram);
        auto *mem = g_new0(MemoryRegion, 1);
        auto *io = g_new0(MemoryRegion, 1);
        memory_region_init(mem, nullptr, "bench-pci-mem", UINT64_MAX);
        memory_region_init(io, nullptr, "bench-pci-io", 0x10000);
        address_space_init(&c->io_as, io, "bench-pci-io");
        auto *host = PCI_HOST_BRIDGE(zdev_create(nullptr, TYPE_BENCH_HOST));
        host->bus = pci_register_root_bus(DEVICE(host), nullptr, no_irq, map_irq, nullptr, mem, io,
                                          0, 4, TYPE_PCI_BUS);
        zdev_realize_or_exit(DEVICE(host));
        zyva_run_machine_init_done_notifiers();
        c->dev = pci_create_simple(host->bus, 3 << 3, TYPE_AC97);
        // Both BARs and I/O decoding must be set up before the mixer writes below can reach the
        // card; bus mastering lets it fetch descriptors and samples.
        c->dev->config_write(c->dev, PCI_BASE_ADDRESS_0, NAM_BASE, 4);
        c->dev->config_write(c->dev, PCI_BASE_ADDRESS_0 + 4, NABM_BASE, 4);
        c->dev->config_write(c->dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
        // Zero means unmuted and without attenuation.
        io_write(c, NAM_BASE + AC97_MASTER_VOLUME, 0, 2);
        io_write(c, NAM_BASE + AC97_PCM_OUT_VOLUME, 0, 2);
        // A second of tone in ten descriptors.
        const auto *bytes = reinterpret_cast<const uint8_t *>(tone().data());
        address_space_write(&address_space_memory, BUFFERS, MEMTXATTRS_UNSPECIFIED, bytes,
                            int32_t(SECOND_BYTES));
        for (int k = 0; k < BUFFERS_PER_SECOND; k++) {
            // The first word is the buffer's address, the second its sample count with the flag
            // bits left clear. Descriptor 3 points to 0x101000 + 3 * 19200 = 0x10f100.
            uint32_t d[2] = {uint32_t(BUFFERS + hwaddr(k) * BUFFER_SAMPLES * 2), BUFFER_SAMPLES};
            address_space_write(&address_space_memory, LIST + hwaddr(k) * 8, MEMTXATTRS_UNSPECIFIED,
                                reinterpret_cast<uint8_t *>(d), sizeof(d));
        }
        return c;
    }();
    return c;
}

void BM_Ac97TransferSecondOf48kStereo(benchmark::State &state)
{
    zyva_mutex_lock_iothread();
    Card *c = card();
    for (auto _ : state) {
        // The reset returns the channel to its start after the previous second. List base and last
        // valid index (9, the tenth descriptor) must be in place before the run bit starts the
        // transfer.
        io_write(c, NABM_BASE + PO + AC97_BM_CR, AC97_CR_RR, 1);
        io_write(c, NABM_BASE + PO + AC97_BM_BDBAR, uint32_t(LIST), 4);
        io_write(c, NABM_BASE + PO + AC97_BM_LVI, BUFFERS_PER_SECOND - 1, 1);
        io_write(c, NABM_BASE + PO + AC97_BM_CR, AC97_CR_RPBM, 1);
        for (int i = 0; i < PASSES_PER_SECOND; i++) {
            audio_run("bench");
        }
        benchmark::DoNotOptimize(host_samples.data());
    }
    zyva_mutex_unlock_iothread();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SECOND_BYTES));
}
BENCHMARK(BM_Ac97TransferSecondOf48kStereo);

// The baseline: the same bytes out of guest RAM in the card's pieces.
void BM_GuestRamReadSecondOf48kStereo(benchmark::State &state)
{
    zyva_mutex_lock_iothread();
    // Called for its side effect: it maps guest RAM and puts the tone at BUFFERS, also when this
    // benchmark runs alone.
    card();
    alignas(64) static uint8_t piece[4096];
    for (auto _ : state) {
        for (size_t off = 0; off < SECOND_BYTES; off += sizeof(piece)) {
            // 192000 bytes are 46 full pieces and a last one of 3584.
            int len = int(std::min(sizeof(piece), SECOND_BYTES - off));
            address_space_rw(&address_space_memory, BUFFERS + off, MEMTXATTRS_UNSPECIFIED, piece,
                             len, false);
            benchmark::DoNotOptimize(piece);
        }
        benchmark::ClobberMemory();
    }
    zyva_mutex_unlock_iothread();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SECOND_BYTES));
}
BENCHMARK(BM_GuestRamReadSecondOf48kStereo);

} // namespace
