// "pit-common": the register state of the 8254 and its saved form, shared
// by the concrete timers, and the calls through which the PC speaker port
// reaches counter 2.
#include "util/osdep.h"

#include "hw/timer/i8254.h"

#include <cerrno>

#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Counting divides by the count (modes 2, 3, 6 and 7), so a stream that
// brings anything outside the hardware's range is refused.
bool pit_counts_valid(const PITCommonState *s)
{
    for (const PITChannelState &c : s->channels) {
        if (c.count < 1 || c.count > 0x10000) {
            error_report("i8254: saved count %d outside 1..65536", c.count);
            return false;
        }
    }
    return true;
}

int pit_dispatch_pre_save(void *opaque)
{
    auto *s = static_cast<PITCommonState *>(opaque);
    PITCommonClass *c = PIT_COMMON_GET_CLASS(s);
    if (c->pre_save) {
        c->pre_save(s);
    }
    return 0;
}

int pit_dispatch_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<PITCommonState *>(opaque);
    if (!pit_counts_valid(s)) {
        return -EINVAL;
    }
    PITCommonClass *c = PIT_COMMON_GET_CLASS(s);
    if (c->post_load) {
        c->post_load(s);
    }
    return 0;
}

// The first saved form: the fields one after the other, big-endian.
int pit_load_old(ZYVAFile *f, void *opaque, int version_id)
{
    if (version_id != 1) {
        return -EINVAL;
    }
    auto *s = static_cast<PITCommonState *>(opaque);
    for (int i = 0; i < 3; i++) {
        PITChannelState *c = &s->channels[i];
        c->count = int32_t(zyva_file_get_be32(f));
        c->latched_count = uint16_t(zyva_file_get_be16(f));
        c->count_latched = uint8_t(zyva_file_get_byte(f));
        c->status_latched = uint8_t(zyva_file_get_byte(f));
        c->status = uint8_t(zyva_file_get_byte(f));
        c->read_state = uint8_t(zyva_file_get_byte(f));
        c->write_state = uint8_t(zyva_file_get_byte(f));
        c->write_latch = uint8_t(zyva_file_get_byte(f));
        c->rw_mode = uint8_t(zyva_file_get_byte(f));
        c->mode = uint8_t(zyva_file_get_byte(f));
        c->bcd = uint8_t(zyva_file_get_byte(f));
        c->gate = uint8_t(zyva_file_get_byte(f));
        c->count_load_time = int64_t(zyva_file_get_be64(f));
        c->irq_disabled = 0;
        if (i == 0) {
            c->next_transition_time = int64_t(zyva_file_get_be64(f));
        }
    }
    if (!pit_counts_valid(s)) {
        return -EINVAL;
    }
    PITCommonClass *k = PIT_COMMON_GET_CLASS(s);
    if (k->post_load) {
        k->post_load(s);
    }
    return 0;
}

const VMStateField vmstate_pit_channel_fields[] = {
    VMSTATE_INT32(count, PITChannelState),
    VMSTATE_UINT16(latched_count, PITChannelState),
    VMSTATE_UINT8(count_latched, PITChannelState),
    VMSTATE_UINT8(status_latched, PITChannelState),
    VMSTATE_UINT8(status, PITChannelState),
    VMSTATE_UINT8(read_state, PITChannelState),
    VMSTATE_UINT8(write_state, PITChannelState),
    VMSTATE_UINT8(write_latch, PITChannelState),
    VMSTATE_UINT8(rw_mode, PITChannelState),
    VMSTATE_UINT8(mode, PITChannelState),
    VMSTATE_UINT8(bcd, PITChannelState),
    VMSTATE_UINT8(gate, PITChannelState),
    VMSTATE_INT64(count_load_time, PITChannelState),
    VMSTATE_INT64(next_transition_time, PITChannelState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pit_channel = {
    .name = "pit channel",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_pit_channel_fields,
};

const VMStateField vmstate_pit_common_fields[] = {
    VMSTATE_UINT32_V(channels[0].irq_disabled, PITCommonState, 3),
    VMSTATE_STRUCT_ARRAY(channels, PITCommonState, 3, 2, vmstate_pit_channel, PITChannelState),
    VMSTATE_INT64(channels[0].next_transition_time, PITCommonState),
    VMSTATE_END_OF_LIST(),
};

void pit_common_realize(Device *dev, Error **errp)
{
    PITCommonState *pit = PIT_COMMON(dev);
    ISADevice *isadev = ISA_DEVICE(dev);

    isa_register_ioport(isadev, &pit->ioports, uint16_t(pit->iobase));
    zdev_set_vmstate_alias_id(dev, int(pit->iobase), 2);
}

void pit_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = pit_common_realize;
    dc->vmsd = &vmstate_pit_common;
    // The board wires it: the output and the speaker need the machine.
    dc->user_creatable = false;
}

const TypeRegistration pit_common_type = {
    .name = TYPE_PIT_COMMON,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(PITCommonState),
    .abstract = true,
    .class_size = sizeof(PITCommonClass),
    .class_init = pit_common_class_init,
};

void pit_common_register_types()
{
    type_register_static(&pit_common_type);
}

} // namespace

const VMStateDescription vmstate_pit_common = {
    .name = "i8254",
    .version_id = 3,
    .minimum_version_id = 2,
    .minimum_version_id_old = 1,
    .load_state_old = pit_load_old,
    .post_load = pit_dispatch_post_load,
    .pre_save = pit_dispatch_pre_save,
    .fields = vmstate_pit_common_fields,
};

void pit_set_gate(ISADevice *dev, int channel, int val)
{
    g_assert(channel >= 0 && channel < 3);
    PITCommonState *pit = PIT_COMMON(dev);
    PIT_COMMON_GET_CLASS(pit)->set_channel_gate(pit, &pit->channels[channel], val);
}

void pit_get_channel_info(ISADevice *dev, int channel, PITChannelInfo *info)
{
    g_assert(channel >= 0 && channel < 3);
    PITCommonState *pit = PIT_COMMON(dev);
    PIT_COMMON_GET_CLASS(pit)->get_channel_info(pit, &pit->channels[channel], info);
}

type_init(pit_common_register_types)
