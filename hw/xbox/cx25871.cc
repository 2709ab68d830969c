// The board's video encoder: a register file on the SMBus.
#include "util/osdep.h"

#include "hw/i2c/smbus.h"
#include "hw/xbox/cx25871.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Keeps 256 byte-wide registers that the guest writes and reads back over the SMBus; no register
// has a side effect. Block transfers address registers from their command byte, while send byte
// and receive byte work through the pointer, which block transfers also set. Reset clears the
// registers and the pointer, and migration carries both.
struct Cx25871Device {
    SMBusDevice smbusdev;

    uint8_t regs[256];
    // The last command or sent byte.
    uint8_t pointer;
};

#define CX25871(obj) OBJECT_CHECK(Cx25871Device, (obj), TYPE_CX25871)

void cx_quick_cmd(SMBusDevice *dev, uint8_t read) {}

void cx_send_byte(SMBusDevice *dev, uint8_t val)
{
    CX25871(dev)->pointer = val;
}

uint8_t cx_receive_byte(SMBusDevice *dev)
{
    Cx25871Device *cx = CX25871(dev);
    // An 8-bit pointer cannot leave the 256-entry array, so no range check is needed.
    return cx->regs[cx->pointer];
}

void cx_write_data(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    Cx25871Device *cx = CX25871(dev);

    // The pointer stays at the first register of the block: after four bytes written at 0x10, a
    // receive byte reads 0x10, not 0x14.
    cx->pointer = cmd;
    // The register numbers are 8 bits wide: a long write wraps to 0.
    for (int i = 0; i < len; i++) {
        // The cast does the wrapping: four bytes written at 0xfe land in 0xfe, 0xff, 0x00 and
        // 0x01.
        cx->regs[uint8_t(cmd + i)] = buf[i];
    }
}

uint8_t cx_read_data(SMBusDevice *dev, uint8_t cmd, int n)
{
    Cx25871Device *cx = CX25871(dev);

    cx->pointer = cmd;
    // n is the byte's offset from the command: command 0x20 with n = 2 reads 0x22, and 0xff with n
    // = 1 wraps to 0x00.
    return cx->regs[uint8_t(cmd + n)];
}

int cx_initfn(SMBusDevice *dev)
{
    return 0;
}

void cx_reset(Device *dev)
{
    Cx25871Device *cx = CX25871(dev);
    memset(cx->regs, 0, sizeof(cx->regs));
    cx->pointer = 0;
}

// The array length must match regs, and the field order is the stream's format.
const VMStateField vmstate_cx25871_fields[] = {
    VMSTATE_I2C_SLAVE(smbusdev.i2c, Cx25871Device),
    VMSTATE_UINT8_ARRAY(regs, Cx25871Device, 256),
    VMSTATE_UINT8(pointer, Cx25871Device),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_cx25871 = {
    .name = TYPE_CX25871,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_cx25871_fields,
};

void cx_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SMBusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);

    sc->init = cx_initfn;
    sc->quick_cmd = cx_quick_cmd;
    sc->send_byte = cx_send_byte;
    sc->receive_byte = cx_receive_byte;
    sc->write_data = cx_write_data;
    sc->read_data = cx_read_data;
    dc->reset = cx_reset;
    dc->vmsd = &vmstate_cx25871;
    // Part of the board.
    dc->user_creatable = false;
}

const TypeRegistration cx25871_info = {
    .name = TYPE_CX25871,
    .parent = TYPE_SMBUS_DEVICE,
    .instance_size = sizeof(Cx25871Device),
    .class_init = cx_class_init,
};

void cx25871_register_types()
{
    type_register_static(&cx25871_info);
}

} // namespace

Device *cx25871_init(I2CBus *bus, uint8_t address)
{
    Device *dev = zdev_create(BUS(bus), TYPE_CX25871);
    zdev_prop_set_uint8(dev, "address", address);
    zdev_realize_or_exit(dev);
    return dev;
}

type_init(cx25871_register_types)
