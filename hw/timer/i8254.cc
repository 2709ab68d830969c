// "isa-pit": the counting of the 8254.
//
// A counter is described by the time its count was loaded; its output
// level, its current count and its next output transition are worked out
// from the virtual clock on demand.  Counter 0's timer fires at each
// transition and drives the output line with the level of the moment it
// was scheduled for, so a late expiry still produces the right edge.
//
// Locking: the channels are guarded by the device's own lock.  Port reads
// come from a vCPU with that lock alone (a calibration loop polls them
// back to back and must not queue behind the main loop for the big lock);
// port writes, the gate, the channel info, the timer and the enable input
// take it inside the big lock, which counter 0's output line and timer
// need.
#include "util/osdep.h"

#include "hw/timer/i8254.h"

#include "hw/irq.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;

// Access states of the read and write paths.
enum : uint8_t {
    RW_STATE_LSB = 1,
    RW_STATE_MSB = 2,
    RW_STATE_WORD0 = 3,
    RW_STATE_WORD1 = 4,
};

// Holds a PIT's channel lock for a scope.
class ChannelLock {
public:
    explicit ChannelLock(PITCommonState *pit) : pit_(pit) { zyva_spin_lock(&pit_->lock); }
    ~ChannelLock() { zyva_spin_unlock(&pit_->lock); }
    ChannelLock(const ChannelLock &) = delete;
    ChannelLock &operator=(const ChannelLock &) = delete;

private:
    PITCommonState *pit_;
};

struct PITClass {
    PITCommonClass parent_class;

    DeviceRealize *parent_realize;
};

#define PIT_CLASS(klass) OBJECT_CLASS_CHECK(PITClass, (klass), TYPE_ISA_PIT)
#define PIT_GET_CLASS(obj) OBJECT_GET_CLASS(PITClass, (obj), TYPE_ISA_PIT)

__int128 floor_div(__int128 num, int64_t den)
{
    __int128 q = num / den;
    if (num % den != 0 && num < 0) {
        q--;
    }
    return q;
}

// Input ticks since the count was loaded.  In 128 bits throughout, as a
// saved state may bring any load time.
int64_t pit_elapsed_ticks(const PITChannelState *s, int64_t now)
{
    return int64_t(floor_div((__int128(now) - s->count_load_time) * PIT_FREQ, NS_PER_SEC));
}

// The first virtual-clock time at which ticks input ticks have elapsed:
// rounded up, so that the output worked out at a transition's time is
// already the new level.
int64_t pit_ticks_to_time(const PITChannelState *s, int64_t ticks)
{
    return int64_t(s->count_load_time +
                   floor_div(__int128(ticks) * NS_PER_SEC + PIT_FREQ - 1, PIT_FREQ));
}

int pit_current_count(const PITChannelState *s)
{
    int64_t d = pit_elapsed_ticks(s, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
    int64_t n = s->count;
    switch (s->mode) {
    case 0:
    case 1:
    case 4:
    case 5:
        return int((uint64_t(n) - uint64_t(d)) & 0xffff);
    case 3:
        // Counts down by two each tick, through the period twice.
        return int(n - int64_t((2 * __int128(d)) % n));
    default:
        return int(n - (d % n));
    }
}

int pit_channel_output(const PITChannelState *s, int64_t now)
{
    int64_t d = pit_elapsed_ticks(s, now);
    int64_t n = s->count;
    switch (s->mode) {
    case 1:
        return d < n;
    case 2:
        return (d % n) == 0 && d != 0;
    case 3:
        return (d % n) < ((n + 1) >> 1);
    case 4:
    case 5:
        return d == n;
    default:
        return d >= n;
    }
}

// The virtual-clock time of the first output transition after now, or -1.
int64_t pit_next_transition(const PITChannelState *s, int64_t now)
{
    int64_t d = pit_elapsed_ticks(s, now);
    int64_t n = s->count;
    int64_t next;
    switch (s->mode) {
    case 1:
    case 0:
    case 6:
    case 7:
        if (d >= n) {
            return -1;
        }
        next = n;
        break;
    case 2: {
        // High for the one tick at each later multiple of the count; a
        // count of 1 stays high from the first tick on.
        if (n == 1 && d >= 1) {
            return -1;
        }
        int64_t base = (d / n) * n;
        next = (d == base && d != 0) ? d + 1 : base + n;
        break;
    }
    case 3: {
        // A count of 1 holds the output high.
        if (n == 1) {
            return -1;
        }
        int64_t base = (d / n) * n;
        int64_t half = (n + 1) >> 1;
        next = (d - base < half) ? base + half : base + n;
        break;
    }
    default:
        // Modes 4 and 5: one pulse of one tick at the terminal count.
        if (d < n) {
            next = n;
        } else if (d == n) {
            next = n + 1;
        } else {
            return -1;
        }
        break;
    }
    int64_t t = pit_ticks_to_time(s, next);
    return t <= now ? now + 1 : t;
}

void pit_channel_timer_update(PITChannelState *s, int64_t now)
{
    if (!s->irq_timer || s->irq_disabled) {
        return;
    }
    int64_t next = pit_next_transition(s, now);
    irq_set_level(s->irq, pit_channel_output(s, now));
    s->next_transition_time = next;
    if (next == -1) {
        timer_del(s->irq_timer);
    } else {
        timer_mod(s->irq_timer, next);
    }
}

void pit_channel_timer_fire(void *opaque)
{
    auto *pit = static_cast<PITCommonState *>(opaque);
    ChannelLock lock(pit);
    PITChannelState *s = &pit->channels[0];
    pit_channel_timer_update(s, s->next_transition_time);
}

void pit_channel_load(PITChannelState *s, int val)
{
    if (val == 0) {
        val = 0x10000;
    }
    s->count_load_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    s->count = val;
    pit_channel_timer_update(s, s->count_load_time);
}

void pit_channel_latch(PITChannelState *s)
{
    // A second latch before the first value is read changes nothing.
    if (s->count_latched) {
        return;
    }
    s->latched_count = uint16_t(pit_current_count(s));
    s->count_latched = s->rw_mode;
}

void pit_channel_set_gate(PITCommonState *pit, PITChannelState *s, int val)
{
    ChannelLock lock(pit);
    switch (s->mode) {
    case 1:
    case 2:
    case 3:
    case 5:
        // A rising gate restarts counting.
        if (s->gate < val) {
            s->count_load_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
            pit_channel_timer_update(s, s->count_load_time);
        }
        break;
    default:
        // Modes 0, 4, 6 and 7: the gate does not change the count.
        break;
    }
    s->gate = uint8_t(val);
}

void pit_fill_channel_info(PITCommonState *pit, PITChannelState *s, PITChannelInfo *info)
{
    ChannelLock lock(pit);
    info->gate = s->gate;
    info->mode = s->mode;
    info->initial_count = s->count;
    info->out = pit_channel_output(s, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
}

void pit_port_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    auto *pit = static_cast<PITCommonState *>(opaque);
    auto val = uint8_t(value);
    addr &= 3;
    // The region does not take the big lock for its callers.
    BigLockIfNeeded big_lock;
    ChannelLock lock(pit);

    if (addr == 3) {
        int channel = val >> 6;
        if (channel == 3) {
            // Read-back: the counters whose bits 1-3 are set.
            int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
            for (int i = 0; i < 3; i++) {
                PITChannelState *s = &pit->channels[i];
                if (!(val & (2 << i))) {
                    continue;
                }
                if (!(val & 0x20)) {
                    pit_channel_latch(s);
                }
                if (!(val & 0x10) && !s->status_latched) {
                    // The null-count bit 6 is always clear.
                    s->status = uint8_t((pit_channel_output(s, now) << 7) | (s->rw_mode << 4) |
                                        (s->mode << 1) | s->bcd);
                    s->status_latched = 1;
                }
            }
            return;
        }
        PITChannelState *s = &pit->channels[channel];
        int access = (val >> 4) & 3;
        if (access == 0) {
            pit_channel_latch(s);
            return;
        }
        // The counter goes on with its old count: the output moves with
        // the next count written, not with the new mode.
        s->rw_mode = uint8_t(access);
        s->read_state = uint8_t(access);
        s->write_state = uint8_t(access);
        s->mode = (val >> 1) & 7;
        s->bcd = val & 1;
        return;
    }

    PITChannelState *s = &pit->channels[addr];
    switch (s->write_state) {
    case RW_STATE_MSB:
        pit_channel_load(s, val << 8);
        break;
    case RW_STATE_WORD0:
        s->write_latch = val;
        s->write_state = RW_STATE_WORD1;
        break;
    case RW_STATE_WORD1:
        pit_channel_load(s, s->write_latch | (val << 8));
        s->write_state = RW_STATE_WORD0;
        break;
    default:
        pit_channel_load(s, val);
        break;
    }
}

uint64_t pit_port_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *pit = static_cast<PITCommonState *>(opaque);
    addr &= 3;
    if (addr == 3) {
        return 0;
    }
    ChannelLock lock(pit);

    PITChannelState *s = &pit->channels[addr];
    if (s->status_latched) {
        s->status_latched = 0;
        return s->status;
    }
    if (s->count_latched) {
        switch (s->count_latched) {
        case RW_STATE_MSB:
            s->count_latched = 0;
            return s->latched_count >> 8;
        case RW_STATE_WORD0:
            s->count_latched = RW_STATE_MSB;
            return s->latched_count & 0xff;
        default:
            s->count_latched = 0;
            return s->latched_count & 0xff;
        }
    }
    // A count of 65536 right at the start of a period reads as 0.
    int count = pit_current_count(s);
    switch (s->read_state) {
    case RW_STATE_MSB:
        return (count >> 8) & 0xff;
    case RW_STATE_WORD0:
        s->read_state = RW_STATE_WORD1;
        return count & 0xff;
    case RW_STATE_WORD1:
        s->read_state = RW_STATE_WORD0;
        return (count >> 8) & 0xff;
    default:
        return count & 0xff;
    }
}

const MemoryRegionOps pit_ioport_ops = {
    .read = pit_port_read,
    .write = pit_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void pit_irq_enable_input(void *opaque, int n, int level)
{
    auto *pit = static_cast<PITCommonState *>(opaque);
    ChannelLock lock(pit);
    PITChannelState *s = &pit->channels[0];
    if (level) {
        s->irq_disabled = 0;
        pit_channel_timer_update(s, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
        return;
    }
    // The output keeps its last level while it is held off.
    s->irq_disabled = 1;
    timer_del(s->irq_timer);
}

void pit_post_load_timer(PITCommonState *pit)
{
    ChannelLock lock(pit);
    PITChannelState *s = &pit->channels[0];
    if (s->next_transition_time == -1) {
        timer_del(s->irq_timer);
    } else {
        timer_mod(s->irq_timer, s->next_transition_time);
    }
}

void pit_reset(Device *dev)
{
    PITCommonState *pit = PIT_COMMON(dev);
    ChannelLock lock(pit);
    int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    // Access modes, latches and the BCD flag survive a reset.
    for (int i = 0; i < 3; i++) {
        PITChannelState *s = &pit->channels[i];
        s->mode = 3;
        s->gate = i != 2;
        s->count_load_time = now;
        s->count = 0x10000;
        if (i == 0 && !s->irq_disabled) {
            s->next_transition_time = pit_next_transition(s, now);
        }
    }
    // The output line is first driven when the timer fires.
    PITChannelState *s = &pit->channels[0];
    if (!s->irq_disabled) {
        timer_mod(s->irq_timer, s->next_transition_time);
    }
}

void pit_realizefn(Device *dev, Error **errp)
{
    PITCommonState *pit = PIT_COMMON(dev);
    PITChannelState *s = &pit->channels[0];

    zyva_spin_init(&pit->lock);
    s->irq_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, pit_channel_timer_fire, pit);
    zdev_init_gpio_out(dev, &s->irq, 1);
    memory_region_init_io(&pit->ioports, OBJECT(pit), &pit_ioport_ops, pit, "pit", 4);
    memory_region_clear_global_locking(&pit->ioports);
    zdev_init_gpio_in(dev, pit_irq_enable_input, 1);

    PIT_GET_CLASS(dev)->parent_realize(dev, errp);
}

void pit_unrealizefn(Device *dev, Error **errp)
{
    PITChannelState *s = &PIT_COMMON(dev)->channels[0];
    if (s->irq_timer) {
        timer_free(s->irq_timer);
        s->irq_timer = nullptr;
    }
}

const DeviceProperty pit_properties[] = {
    DEFINE_PROP_UINT32("iobase", PITCommonState, iobase, 0xffffffffu),
    DEFINE_PROP_END_OF_LIST(),
};

void pit_class_initfn(ObjectClass *klass, void *data)
{
    PITClass *pc = PIT_CLASS(klass);
    PITCommonClass *k = PIT_COMMON_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);

    pc->parent_realize = dc->realize;
    dc->realize = pit_realizefn;
    dc->unrealize = pit_unrealizefn;
    dc->reset = pit_reset;
    k->set_channel_gate = pit_channel_set_gate;
    k->get_channel_info = pit_fill_channel_info;
    k->post_load = pit_post_load_timer;
    device_class_set_props(dc, pit_properties);
}

const TypeRegistration pit_type = {
    .name = TYPE_ISA_PIT,
    .parent = TYPE_PIT_COMMON,
    .instance_size = sizeof(PITCommonState),
    .class_size = sizeof(PITClass),
    .class_init = pit_class_initfn,
};

void pit_register_types()
{
    type_register_static(&pit_type);
}

} // namespace

ISADevice *pit_init(ISABus *bus, int base, int isa_irq, IrqLine *alt_irq)
{
    ISADevice *d = isa_create(bus, TYPE_ISA_PIT);
    Device *dev = DEVICE(d);
    zdev_prop_set_uint32(dev, "iobase", uint32_t(base));
    zdev_realize_or_exit(dev);
    if (alt_irq) {
        zdev_connect_gpio_out(dev, 0, alt_irq);
    } else {
        isa_connect_gpio_out(d, 0, isa_irq);
    }
    return d;
}

type_init(pit_register_types)
