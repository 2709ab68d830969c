// "isa-pcspk": the PC speaker port.  It gates the interval timer's counter
// 2 and shows that counter's output, and once -soundhw has opened its voice
// it turns counter 2's square wave into 8-bit samples at 32000 Hz: a
// buffer of the whole periods that fit, rebuilt whenever the count changes,
// played while the gate and the data bit are both on.
//
// Port reads run without the big lock: software times short delays and
// calibrates clocks by polling this port, and the 8254 guards counter 2
// with its own lock.  Writes take the big lock for the gate and the voice.
#include "util/osdep.h"

#include "hw/audio/pcspk.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "audio/audio.h"

#include "hw/timer/i8254.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

constexpr int PCSPK_PIT_CHANNEL = 2;
constexpr uint8_t PORT_GATE = 0x01;
constexpr uint8_t PORT_DATA_ON = 0x02;
constexpr uint8_t PORT_REFRESH = 0x10;
constexpr int PORT_OUT_SHIFT = 5;

constexpr unsigned PCSPK_SAMPLE_RATE = 32000;
constexpr unsigned PCSPK_BUF_LEN = 1792;
// Shorter periods are above what the speaker plays: silence.
constexpr int PCSPK_MIN_COUNT = 75;
constexpr int PCSPK_SQUARE_WAVE_MODE = 3;
constexpr uint8_t PCSPK_SILENCE = 0x80;
constexpr uint8_t PCSPK_HIGH = 0xe0;
constexpr uint8_t PCSPK_LOW = 0x20;

#define AUDIO_CAP "pcspk"

struct PCSpkState {
    ISADevice parent_obj;

    MemoryRegion ioport;
    uint32_t iobase;
    uint8_t sample_buf[PCSPK_BUF_LEN];
    SoundCard card;
    // Null until -soundhw opens it.
    SWVoiceOut *voice;
    ISADevice *pit;
    // The count the buffer was built for (0: silence).
    uint32_t pit_count;
    uint32_t samples;
    uint32_t play_pos;
    // Bit 1 of the port: the speaker data enable.
    uint8_t data_on;
    // Bit 4 of a read, toggled by every read as the memory-refresh clock
    // did; software waits on it to time short delays.
    uint8_t dummy_refresh_clock;
    bool migrate;
};

#define PC_SPEAKER(obj) OBJECT_CHECK(PCSpkState, (obj), TYPE_PC_SPEAKER)

// The speaker pcspk_audio_init opens a voice for: the last one realized.
PCSpkState *pcspk_state;

// The whole square-wave periods of pit_count that fit into the buffer.
void pcspk_calc_sample(PCSpkState *s)
{
    if (!s->pit_count) {
        s->samples = PCSPK_BUF_LEN;
        memset(s->sample_buf, PCSPK_SILENCE, PCSPK_BUF_LEN);
        return;
    }
    uint32_t m = PCSPK_SAMPLE_RATE * s->pit_count;
    s->samples =
        ((PCSPK_BUF_LEN * uint32_t(PIT_FREQ)) / m * m / (uint32_t(PIT_FREQ) >> 1) + 1) >> 1;
    uint64_t step = (uint64_t(PIT_FREQ) << 32) / m;
    for (uint32_t i = 0; i < s->samples; i++) {
        uint32_t phase = uint32_t(step * i);
        s->sample_buf[i] = (phase & 0x80000000u) ? PCSPK_LOW : PCSPK_HIGH;
    }
}

void pcspk_callback(void *opaque, int free)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    PITChannelInfo ch = {};
    pit_get_channel_info(s->pit, PCSPK_PIT_CHANNEL, &ch);
    if (ch.mode != PCSPK_SQUARE_WAVE_MODE) {
        return;
    }
    uint32_t count = ch.initial_count < PCSPK_MIN_COUNT ? 0 : uint32_t(ch.initial_count);
    if (s->pit_count != count) {
        s->pit_count = count;
        s->play_pos = 0;
        pcspk_calc_sample(s);
    }
    while (free > 0) {
        int n = int(std::min<uint32_t>(s->samples - s->play_pos, uint32_t(free)));
        n = AUD_write(s->voice, &s->sample_buf[s->play_pos], n);
        if (!n) {
            break;
        }
        s->play_pos = (s->play_pos + uint32_t(n)) % s->samples;
        free -= n;
    }
}

uint64_t pcspk_io_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    PITChannelInfo ch = {};
    if (s->pit) {
        pit_get_channel_info(s->pit, PCSPK_PIT_CHANNEL, &ch);
    }
    // fetch_xor gives the level before the toggle.
    uint8_t refresh =
        std::atomic_ref(s->dummy_refresh_clock).fetch_xor(PORT_REFRESH) ^ PORT_REFRESH;
    uint8_t data_on = std::atomic_ref(s->data_on).load(std::memory_order_relaxed);
    return (ch.gate ? PORT_GATE : 0) | (data_on << 1) | refresh | (ch.out << PORT_OUT_SHIFT);
}

void pcspk_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<PCSpkState *>(opaque);
    // The region does not take the big lock for its callers.
    BigLockIfNeeded big_lock;
    int gate = (val & PORT_GATE) ? 1 : 0;
    uint8_t data_on = (val & PORT_DATA_ON) ? 1 : 0;
    std::atomic_ref(s->data_on).store(data_on, std::memory_order_relaxed);
    if (s->pit) {
        pit_set_gate(s->pit, PCSPK_PIT_CHANNEL, gate);
    }
    if (s->voice) {
        if (gate) {
            s->play_pos = 0;
        }
        AUD_set_active_out(s->voice, gate && data_on);
    }
}

const MemoryRegionOps pcspk_io_ops = {
    .read = pcspk_io_read,
    .write = pcspk_io_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void pcspk_initfn(Object *obj)
{
    PCSpkState *s = PC_SPEAKER(obj);
    memory_region_init_io(&s->ioport, obj, &pcspk_io_ops, s, "pcspk", 1);
    memory_region_clear_global_locking(&s->ioport);
}

void pcspk_realizefn(Device *dev, Error **errp)
{
    PCSpkState *s = PC_SPEAKER(dev);
    isa_register_ioport(ISA_DEVICE(dev), &s->ioport, uint16_t(s->iobase));
    pcspk_state = s;
}

bool pcspk_migrate_needed(void *opaque)
{
    return static_cast<PCSpkState *>(opaque)->migrate;
}

const VMStateField vmstate_spk_fields[] = {
    VMSTATE_UINT8(data_on, PCSpkState),
    VMSTATE_UINT8(dummy_refresh_clock, PCSpkState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_spk = {
    .name = "pcspk",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = pcspk_migrate_needed,
    .fields = vmstate_spk_fields,
};

const DeviceProperty pcspk_properties[] = {
    DEFINE_PROP_UINT32("iobase", PCSpkState, iobase, 0xffffffffu),
    DEFINE_PROP_BOOL("migrate", PCSpkState, migrate, true),
    DEFINE_PROP_LINK("pit", PCSpkState, pit, TYPE_PIT_COMMON, ISADevice *),
    DEFINE_PROP_END_OF_LIST(),
};

void pcspk_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = pcspk_realizefn;
    dc->categories |= 1ul << DEVICE_CATEGORY_SOUND;
    dc->vmsd = &vmstate_spk;
    device_class_set_props(dc, pcspk_properties);
    // It needs the board's interval timer.
    dc->user_creatable = false;
}

const TypeRegistration pcspk_type = {
    .name = TYPE_PC_SPEAKER,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PCSpkState),
    .instance_init = pcspk_initfn,
    .class_init = pcspk_class_initfn,
};

void pcspk_register_types()
{
    type_register_static(&pcspk_type);
}

} // namespace

int pcspk_audio_init(ISABus *bus)
{
    PCSpkState *s = pcspk_state;
    if (!s) {
        AUD_log(AUDIO_CAP, "no PC speaker\n");
        return -1;
    }
    AUD_register_card("pcspk", &s->card);
    // The buffer starts as that of count 0: silence.
    pcspk_calc_sample(s);
    AudioSettings as = {int32_t(PCSPK_SAMPLE_RATE), 1, AUDIO_FORMAT_U8, 0};
    s->voice = AUD_open_out(&s->card, s->voice, "pcspk", s, pcspk_callback, &as);
    if (!s->voice) {
        AUD_log(AUDIO_CAP, "Could not open voice\n");
        return -1;
    }
    return 0;
}

ISADevice *pcspk_init(ISABus *bus, ISADevice *pit)
{
    ISADevice *isadev = isa_create(bus, TYPE_PC_SPEAKER);
    Device *dev = DEVICE(isadev);
    zdev_prop_set_uint32(dev, "iobase", 0x61);
    object_property_set_link(OBJECT(dev), OBJECT(pit), "pit", &error_abort);
    zdev_realize_or_exit(dev);
    return isadev;
}

type_init(pcspk_register_types)
