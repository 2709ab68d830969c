// The virtio input device core and its HID kinds.  Events wait in a
// pending array until a sync; a batch goes to the guest whole or not at
// all, so the driver never sees half a report.
#include "util/osdep.h"

#include "hw/virtio/virtio-input.h"

#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_virtio.h"
#include "ui/console.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "zapi/util.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Input the device drops is told under -d guest_errors, the first of each
// kind per device only: a guest (or a host keyboard) repeating it in a loop
// must not flood the log.
__attribute__((format(printf, 3, 4))) void log_dropped(VirtioInputHid *vhid, unsigned kind,
                                                       const char *fmt, ...)
{
    if ((vhid->logged_drops & kind) || !zyva_log_mask_has(LOG_GUEST_ERROR)) {
        return;
    }
    vhid->logged_drops |= kind;
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    zyva_log("virtio-input: %s (further ones not reported)\n", text);
}

constexpr int QUEUE_SIZE = 64;

VirtioInputPending &pending_slot(VirtioInput *vinput)
{
    if (vinput->qindex == vinput->queue->size()) {
        vinput->queue->push_back({});
    }
    return (*vinput->queue)[vinput->qindex++];
}

const virtio_input_config *find_config(VirtioInput *vinput, uint8_t select, uint8_t subsel)
{
    for (const virtio_input_config &cfg : *vinput->cfg_list) {
        if (cfg.select == select && cfg.subsel == subsel) {
            return &cfg;
        }
    }
    return nullptr;
}

void handle_evt(VirtioDevice *, VirtQueue *)
{
    // Buffers are taken when a batch is complete.
}

void handle_sts(VirtioDevice *vdev, VirtQueue *vq)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(vinput);
    for (;;) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        if (!elem) {
            break;
        }
        virtio_input_event event = {};
        size_t len = iov_to_buf(elem->out_sg, elem->out_num, 0, &event, sizeof(event));
        if (vic->handle_status) {
            vic->handle_status(vinput, &event);
        }
        virtqueue_push(vq, elem, unsigned(len));
        g_free(elem);
    }
    virtio_notify(vdev, vq);
}

void get_config(VirtioDevice *vdev, uint8_t *config_data)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    const virtio_input_config *cfg = find_config(vinput, vinput->cfg_select, vinput->cfg_subsel);
    if (!cfg) {
        memset(config_data, 0, vinput->cfg_size);
        return;
    }
    memcpy(config_data, cfg, vinput->cfg_size);
}

void set_config(VirtioDevice *vdev, const uint8_t *config_data)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    vinput->cfg_select = config_data[0];
    vinput->cfg_subsel = config_data[1];
    virtio_notify_config_change(vdev);
}

uint64_t get_features(VirtioDevice *, uint64_t requested, Error **)
{
    return requested;
}

void change_active(VirtioInput *vinput, bool active)
{
    vinput->active = active;
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(vinput);
    if (vic->change_active) {
        vic->change_active(vinput);
    }
}

void set_status(VirtioDevice *vdev, uint8_t val)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    if ((val & VIRTIO_CONFIG_S_DRIVER_OK) && !vinput->active) {
        change_active(vinput, true);
    }
}

void reset(VirtioDevice *vdev)
{
    VirtioInput *vinput = VIRTIO_INPUT(vdev);
    if (vinput->active) {
        change_active(vinput, false);
    }
}

int post_load(void *opaque, int)
{
    VirtioInput *vinput = VIRTIO_INPUT(opaque);
    change_active(vinput, VIRTIO_DEVICE(opaque)->status & VIRTIO_CONFIG_S_DRIVER_OK);
    return 0;
}

void device_realize(Device *dev, Error **errp)
{
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(dev);
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    VirtioInput *vinput = VIRTIO_INPUT(dev);
    if (vic->realize) {
        Error *local_err = nullptr;
        vic->realize(dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    virtio_input_idstr_config(vinput, VIRTIO_INPUT_CFG_ID_SERIAL, vinput->serial);
    uint32_t largest = 0;
    for (const virtio_input_config &cfg : *vinput->cfg_list) {
        largest = std::max<uint32_t>(largest, cfg.size);
    }
    vinput->cfg_size = largest + offsetof(virtio_input_config, u);
    // Identity strings are cut to fit, so no entry can pass the record.
    assert(vinput->cfg_size <= sizeof(virtio_input_config));
    virtio_init(vdev, "virtio-input", VIRTIO_ID_INPUT, vinput->cfg_size);
    vinput->evt = virtio_queue_add(vdev, QUEUE_SIZE, handle_evt);
    vinput->sts = virtio_queue_add(vdev, QUEUE_SIZE, handle_sts);
}

void device_unrealize(Device *dev, Error **errp)
{
    VirtioInputClass *vic = VIRTIO_INPUT_GET_CLASS(dev);
    if (vic->unrealize) {
        Error *local_err = nullptr;
        vic->unrealize(dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    VirtioDevice *vdev = VIRTIO_DEVICE(dev);
    virtio_queue_del(vdev, 1);
    virtio_queue_del(vdev, 0);
    virtio_cleanup(vdev);
}

void input_init(Object *obj)
{
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    vinput->cfg_list = new std::vector<virtio_input_config>;
    vinput->queue = new std::vector<VirtioInputPending>;
}

void input_finalize(Object *obj)
{
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    delete vinput->cfg_list;
    delete vinput->queue;
}

const VMStateField virtio_input_fields[] = {
    VMSTATE_VIRTIO_DEVICE,
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_virtio_input = {
    .name = "virtio-input",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = post_load,
    .fields = virtio_input_fields,
};

const DeviceProperty virtio_input_properties[] = {
    DEFINE_PROP_STRING("serial", VirtioInput, serial),
    DEFINE_PROP_END_OF_LIST(),
};

void input_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    dc->props = virtio_input_properties;
    dc->vmsd = &vmstate_virtio_input;
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
    vdc->realize = device_realize;
    vdc->unrealize = device_unrealize;
    vdc->get_config = get_config;
    vdc->set_config = set_config;
    vdc->get_features = get_features;
    vdc->set_status = set_status;
    vdc->reset = reset;
}

// ---- HID kinds ----

// Linux key code of each zcode, the inverse of the input layer's table;
// where several Linux codes give one zcode the lowest wins.
const std::array<uint16_t, Z_KEY_CODE__MAX> &zcode_to_linux()
{
    static const std::array<uint16_t, Z_KEY_CODE__MAX> table = [] {
        std::array<uint16_t, Z_KEY_CODE__MAX> t = {};
        for (unsigned lnx = 1; lnx < LINUX_ZCODE_TABLE_LEN; lnx++) {
            ZKeyCode z = input_linux_to_zcode(lnx);
            if (z != Z_KEY_CODE_UNMAPPED && z < Z_KEY_CODE__MAX && t[z] == 0) {
                t[z] = uint16_t(lnx);
            }
        }
        return t;
    }();
    return table;
}

constexpr std::array<uint16_t, INPUT_BUTTON__MAX> button_codes = [] {
    std::array<uint16_t, INPUT_BUTTON__MAX> t = {};
    t[INPUT_BUTTON_LEFT] = VI_BTN_LEFT;
    t[INPUT_BUTTON_MIDDLE] = VI_BTN_MIDDLE;
    t[INPUT_BUTTON_RIGHT] = VI_BTN_RIGHT;
    t[INPUT_BUTTON_WHEEL_UP] = VI_BTN_GEAR_UP;
    t[INPUT_BUTTON_WHEEL_DOWN] = VI_BTN_GEAR_DOWN;
    t[INPUT_BUTTON_SIDE] = VI_BTN_SIDE;
    t[INPUT_BUTTON_EXTRA] = VI_BTN_EXTRA;
    return t;
}();

constexpr uint16_t axis_codes[INPUT_AXIS__MAX] = {VI_REL_X, VI_REL_Y};
static_assert(VI_ABS_X == VI_REL_X && VI_ABS_Y == VI_REL_Y);

void send_event(VirtioInput *vinput, uint16_t type, uint16_t code, int32_t value)
{
    virtio_input_event event = {type, code, uint32_t(value)};
    virtio_input_send(vinput, &event);
}

void handle_event(Object *dev, ZyvaConsole *, InputEvent *evt)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(dev);
    VirtioInput *vinput = VIRTIO_INPUT(dev);
    switch (evt->type) {
    case INPUT_EVENT_KIND_KEY: {
        const InputKeyEvent *key = evt->u.key.data;
        ZKeyCode zcode = input_key_value_to_zcode(key->key);
        uint16_t lnx = zcode < Z_KEY_CODE__MAX ? zcode_to_linux()[zcode] : 0;
        if (lnx == 0) {
            if (key->down) {
                log_dropped(vhid, VIRTIO_INPUT_DROP_KEY, "unmapped key: %d [%s]", int(zcode),
                            zcode < Z_KEY_CODE__MAX ? zapi_enum_lookup(&ZKeyCode_lookup, zcode)
                                                    : "");
            }
            return;
        }
        send_event(vinput, VI_EV_KEY, lnx, key->down ? 1 : 0);
        return;
    }
    case INPUT_EVENT_KIND_BTN: {
        const InputBtnEvent *btn = evt->u.btn.data;
        if (vhid->wheel_axis && btn->down &&
            (btn->button == INPUT_BUTTON_WHEEL_UP || btn->button == INPUT_BUTTON_WHEEL_DOWN)) {
            send_event(vinput, VI_EV_REL, VI_REL_WHEEL, btn->button == INPUT_BUTTON_WHEEL_UP ? 1 : -1);
            return;
        }
        if (btn->button < 0 || btn->button >= INPUT_BUTTON__MAX) {
            if (btn->down) {
                log_dropped(vhid, VIRTIO_INPUT_DROP_BUTTON, "unmapped button: %d",
                            int(btn->button));
            }
            return;
        }
        send_event(vinput, VI_EV_KEY, button_codes[btn->button], btn->down ? 1 : 0);
        return;
    }
    case INPUT_EVENT_KIND_REL:
    case INPUT_EVENT_KIND_ABS: {
        const InputMoveEvent *move =
            evt->type == INPUT_EVENT_KIND_REL ? evt->u.rel.data : evt->u.abs.data;
        if (move->axis < 0 || move->axis >= INPUT_AXIS__MAX) {
            return;
        }
        send_event(vinput, evt->type == INPUT_EVENT_KIND_REL ? VI_EV_REL : VI_EV_ABS,
                   axis_codes[move->axis], int32_t(move->value));
        return;
    }
    default:
        return;
    }
}

void handle_sync(Object *dev)
{
    send_event(VIRTIO_INPUT(dev), VI_EV_SYN, VI_SYN_REPORT, 0);
}

void hid_realize(Device *dev, Error **errp)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(dev);
    vhid->hs = input_handler_register(OBJECT(dev), vhid->handler);
    if (!vhid->display || !vhid->hs) {
        return;
    }
    Error *err = nullptr;
    input_handler_bind(vhid->hs, vhid->display, int(vhid->head), &err);
    if (err) {
        // A refused device gets no unrealize: the handler must not outlive it.
        input_handler_unregister(vhid->hs);
        vhid->hs = nullptr;
        error_propagate(errp, err);
    }
}

void hid_unrealize(Device *dev, Error **)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(dev);
    input_handler_unregister(vhid->hs);
    vhid->hs = nullptr;
}

void hid_change_active(VirtioInput *vinput)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(vinput);
    if (vinput->active) {
        input_handler_activate(vhid->hs);
    } else {
        input_handler_deactivate(vhid->hs);
    }
}

void hid_handle_status(VirtioInput *vinput, const virtio_input_event *event)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(vinput);
    if (event->type != VI_EV_LED) {
        log_dropped(vhid, VIRTIO_INPUT_DROP_STATUS, "status of unknown type %d", int(event->type));
        return;
    }
    int bit = 0;
    switch (event->code) {
    case VI_LED_NUML:
        bit = ZYVA_NUM_LOCK_LED;
        break;
    case VI_LED_CAPSL:
        bit = ZYVA_CAPS_LOCK_LED;
        break;
    case VI_LED_SCROLLL:
        bit = ZYVA_SCROLL_LOCK_LED;
        break;
    default:
        break;
    }
    if (event->value) {
        vhid->ledstate |= bit;
    } else {
        vhid->ledstate &= ~bit;
    }
    input_keyboard_leds_notify(vhid->ledstate);
}

const DeviceProperty virtio_input_hid_properties[] = {
    DEFINE_PROP_STRING("display", VirtioInputHid, display),
    DEFINE_PROP_UINT32("head", VirtioInputHid, head, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void hid_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioInputClass *vic = VIRTIO_INPUT_CLASS(klass);
    dc->props = virtio_input_hid_properties;
    vic->realize = hid_realize;
    vic->unrealize = hid_unrealize;
    vic->change_active = hid_change_active;
    vic->handle_status = hid_handle_status;
}

const InputHandler keyboard_handler = {
    .name = "ZYVA Virtio Keyboard",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = handle_event,
    .sync = handle_sync,
};

const InputHandler mouse_handler = {
    .name = "ZYVA Virtio Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = handle_event,
    .sync = handle_sync,
};

const InputHandler tablet_handler = {
    .name = "ZYVA Virtio Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = handle_event,
    .sync = handle_sync,
};

virtio_input_config make_entry(uint8_t select, uint8_t subsel, uint8_t size)
{
    virtio_input_config cfg = {};
    cfg.select = select;
    cfg.subsel = subsel;
    cfg.size = size;
    return cfg;
}

void add_name(VirtioInput *vinput, const char *name)
{
    size_t len = strlen(name) + 1;
    virtio_input_config cfg = make_entry(VIRTIO_INPUT_CFG_ID_NAME, 0, uint8_t(len));
    memcpy(cfg.u.string, name, len);
    virtio_input_add_config(vinput, &cfg);
}

void add_ids(VirtioInput *vinput, uint16_t product, uint16_t version)
{
    virtio_input_config cfg =
        make_entry(VIRTIO_INPUT_CFG_ID_DEVIDS, 0, sizeof(virtio_input_devids));
    cfg.u.ids = {0x0006, 0x0627, product, version};
    virtio_input_add_config(vinput, &cfg);
}

void add_bits(VirtioInput *vinput, uint16_t type, std::initializer_list<uint8_t> bytes)
{
    virtio_input_config cfg = make_entry(VIRTIO_INPUT_CFG_EV_BITS, uint8_t(type),
                                         uint8_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), cfg.u.bitmap);
    virtio_input_add_config(vinput, &cfg);
}

void add_key_bits(VirtioInput *vinput, const uint16_t *codes, size_t count)
{
    virtio_input_config cfg = make_entry(VIRTIO_INPUT_CFG_EV_BITS, VI_EV_KEY, 0);
    for (size_t i = 0; i < count; i++) {
        uint16_t code = codes[i];
        if (code == 0 || code / 8 >= sizeof(cfg.u.bitmap)) {
            continue;
        }
        cfg.u.bitmap[code / 8] |= uint8_t(1u << (code % 8));
        cfg.size = std::max<uint8_t>(cfg.size, uint8_t(code / 8 + 1));
    }
    virtio_input_add_config(vinput, &cfg);
}

void add_abs(VirtioInput *vinput, uint16_t axis)
{
    virtio_input_config cfg =
        make_entry(VIRTIO_INPUT_CFG_ABS_INFO, uint8_t(axis), sizeof(virtio_input_absinfo));
    cfg.u.abs.min = uint32_t(INPUT_EVENT_ABS_MIN);
    cfg.u.abs.max = uint32_t(INPUT_EVENT_ABS_MAX);
    virtio_input_add_config(vinput, &cfg);
}

void keyboard_init(Object *obj)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(obj);
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    vhid->handler = &keyboard_handler;
    add_name(vinput, "ZYVA Virtio Keyboard");
    add_ids(vinput, 0x0001, 0x0001);
    add_bits(vinput, VI_EV_REP, {0x00});
    add_bits(vinput, VI_EV_LED, {0x07});
    const auto &keys = zcode_to_linux();
    add_key_bits(vinput, keys.data(), keys.size());
}

// The mouse and tablet choose their entries from wheel-axis's default.
void pointer_init(Object *obj, const InputHandler *handler, const char *name, uint16_t product)
{
    VirtioInputHid *vhid = VIRTIO_INPUT_HID(obj);
    VirtioInput *vinput = VIRTIO_INPUT(obj);
    vhid->handler = handler;
    vhid->wheel_axis = true;
    add_name(vinput, name);
    add_ids(vinput, product, vhid->wheel_axis ? 0x0002 : 0x0001);
    if (handler == &mouse_handler) {
        if (vhid->wheel_axis) {
            add_bits(vinput, VI_EV_REL, {0x03, 0x01});
        } else {
            add_bits(vinput, VI_EV_REL, {0x03});
        }
    } else {
        add_bits(vinput, VI_EV_ABS, {0x03});
        if (vhid->wheel_axis) {
            add_bits(vinput, VI_EV_REL, {0x00, 0x01});
        }
        add_abs(vinput, VI_ABS_X);
        add_abs(vinput, VI_ABS_Y);
    }
    add_key_bits(vinput, button_codes.data(), button_codes.size());
}

void mouse_init(Object *obj)
{
    pointer_init(obj, &mouse_handler, "ZYVA Virtio Mouse", 0x0002);
}

void tablet_init(Object *obj)
{
    pointer_init(obj, &tablet_handler, "ZYVA Virtio Tablet", 0x0003);
}

const DeviceProperty virtio_pointer_properties[] = {
    DEFINE_PROP_BOOL("wheel-axis", VirtioInputHid, wheel_axis, true),
    DEFINE_PROP_END_OF_LIST(),
};

void pointer_class_init(ObjectClass *klass, void *)
{
    DEVICE_CLASS(klass)->props = virtio_pointer_properties;
}

const TypeRegistration virtio_input_types[] = {
    {
        .name = TYPE_VIRTIO_INPUT,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtioInput),
        .instance_init = input_init,
        .instance_finalize = input_finalize,
        .abstract = true,
        .class_size = sizeof(VirtioInputClass),
        .class_init = input_class_init,
    },
    {
        .name = TYPE_VIRTIO_INPUT_HID,
        .parent = TYPE_VIRTIO_INPUT,
        .instance_size = sizeof(VirtioInputHid),
        .abstract = true,
        .class_init = hid_class_init,
    },
    {
        .name = TYPE_VIRTIO_KEYBOARD,
        .parent = TYPE_VIRTIO_INPUT_HID,
        .instance_size = sizeof(VirtioInputHid),
        .instance_init = keyboard_init,
    },
    {
        .name = TYPE_VIRTIO_MOUSE,
        .parent = TYPE_VIRTIO_INPUT_HID,
        .instance_size = sizeof(VirtioInputHid),
        .instance_init = mouse_init,
        .class_init = pointer_class_init,
    },
    {
        .name = TYPE_VIRTIO_TABLET,
        .parent = TYPE_VIRTIO_INPUT_HID,
        .instance_size = sizeof(VirtioInputHid),
        .instance_init = tablet_init,
        .class_init = pointer_class_init,
    },
};

void virtio_input_register_types()
{
    for (const TypeRegistration &t : virtio_input_types) {
        type_register_static(&t);
    }
}

} // namespace

void virtio_input_send(VirtioInput *vinput, const virtio_input_event *event)
{
    if (!vinput->active) {
        return;
    }
    pending_slot(vinput) = {*event, nullptr};
    if (event->type != VI_EV_SYN || event->code != VI_SYN_REPORT) {
        return;
    }
    for (uint32_t i = 0; i < vinput->qindex; i++) {
        auto *elem =
            static_cast<VirtQueueElement *>(virtqueue_pop(vinput->evt, sizeof(VirtQueueElement)));
        if (!elem) {
            // Give back what was taken, newest first, and lose the batch.
            while (i-- > 0) {
                VirtQueueElement *taken = (*vinput->queue)[i].elem;
                virtqueue_unpop(vinput->evt, taken, 0);
                g_free(taken);
                (*vinput->queue)[i].elem = nullptr;
            }
            vinput->qindex = 0;
            trace_virtio_input_queue_full();
            return;
        }
        (*vinput->queue)[i].elem = elem;
    }
    for (uint32_t i = 0; i < vinput->qindex; i++) {
        VirtioInputPending &p = (*vinput->queue)[i];
        size_t len = iov_from_buf(p.elem->in_sg, p.elem->in_num, 0, &p.event, sizeof(p.event));
        virtqueue_push(vinput->evt, p.elem, unsigned(len));
        g_free(p.elem);
        p.elem = nullptr;
    }
    virtio_notify(VIRTIO_DEVICE(vinput), vinput->evt);
    vinput->qindex = 0;
}

void virtio_input_add_config(VirtioInput *vinput, const virtio_input_config *config)
{
    if (find_config(vinput, config->select, config->subsel)) {
        fprintf(stderr, "%s: duplicate config: %d/%d\n", "virtio_input_add_config",
                config->select, config->subsel);
        abort();
    }
    vinput->cfg_list->push_back(*config);
}

void virtio_input_init_config(VirtioInput *vinput, const virtio_input_config *config)
{
    vinput->cfg_list->clear();
    for (; config->select != VIRTIO_INPUT_CFG_UNSET; config++) {
        virtio_input_add_config(vinput, config);
    }
}

void virtio_input_idstr_config(VirtioInput *vinput, uint8_t select, const char *string)
{
    if (!string) {
        return;
    }
    size_t len = std::min(strlen(string), VIRTIO_INPUT_MAX_IDSTR);
    virtio_input_config cfg = make_entry(select, 0, uint8_t(len));
    memcpy(cfg.u.string, string, len);
    virtio_input_add_config(vinput, &cfg);
}

type_init(virtio_input_register_types)
